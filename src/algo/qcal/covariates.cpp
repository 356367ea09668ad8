// Base-quality recalibration covariates: tables, key encodings and the
// empirical-quality estimate.
#include "algo/qcal/covariates.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "base/check.h"
#include "base/errorformat.h"
#include "stats/log10math.h"

namespace plx {

namespace {

// Maps read bases, qualities and sequencing cycles to small integer keys, and finds the most
// probable quality for a set of counts. The byte and log tables are filled before use and then
// only read, so the functions share no changing state and write to arrays the caller owns. Context
// keys come from one rolling pass over the read. Cycle keys depend on the platform id: discrete
// platforms copy a slice of the table that buildCycleKeyTable must have filled for the same m and
// cycle range, while flow platforms replay the flows base by base.
constexpr std::array<uint8_t, 256> makeBaseCode() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 4;
    t['A'] = t['a'] = t['*'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}

constexpr std::array<char, 256> makeComplement() {
    std::array<char, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = char(i);
    t['A'] = t['a'] = 'T';
    t['C'] = t['c'] = 'G';
    t['G'] = t['g'] = 'C';
    t['T'] = t['t'] = 'A';
    return t;
}

// An infinite log becomes the most negative finite double so that sums stay
// comparable.
double finiteOrLowest(double v) {
    return std::isfinite(v) ? v : -DBL_MAX;
}

// From d = 20 on, exp(-2 d^2) underflows to 0 and its log is minus infinity, so those entries hold
// the lowest finite double.
std::array<double, 41> makeQualityPrior() {
    std::array<double, 41> t{};
    for (int d = 0; d <= 40; ++d) t[d] = finiteOrLowest(std::log10(0.9 * std::exp(-2.0 * d * d)));
    return t;
}

std::array<double, 61> makeLog10Error() {
    std::array<double, 61> t{};
    for (int q = 0; q <= 60; ++q) t[q] = -q / 10.0;
    return t;
}

// Entry 0 is log10(0), minus infinity; estimateEmpiricalQuality has to catch it.
std::array<double, 61> makeLog10Correct() {
    std::array<double, 61> t{};
    for (int q = 0; q <= 60; ++q) t[q] = std::log10(1.0 - std::pow(10.0, -q / 10.0));
    return t;
}

// The strict comparison also rejects a name listed twice.
constexpr bool platformsInByteOrder() {
    for (size_t i = 1; i < kQualCalPlatforms.size(); ++i)
        if (!(std::string_view(kQualCalPlatforms[i - 1].name) <
              std::string_view(kQualCalPlatforms[i].name)))
            return false;
    return true;
}
static_assert(platformsInByteOrder(), "platform matching takes the first name in byte order");

// '*' has no complement and codes 0 on both strands, whereas 'A' turns into 'T' and codes 3.
uint8_t complementCode(char base) {
    return kQualCalBaseCode[uint8_t(kQualCalComplement[uint8_t(base)])];
}

}  // namespace

constinit const std::array<uint8_t, 256> kQualCalBaseCode = makeBaseCode();
constinit const std::array<char, 256> kQualCalComplement = makeComplement();
const std::array<double, 41> kQualityPrior = makeQualityPrior();
const std::array<double, 61> kLog10Error = makeLog10Error();
const std::array<double, 61> kLog10Correct = makeLog10Correct();

std::string readGroupKey(const char* rgName, const char* pu) {
    if (pu) return std::string(kReadGroupKeyPrefixPU) + pu;
    return std::string(kReadGroupKeyPrefixRG) + rgName;
}

int32_t platformIdOf(const char* pl) {
    if (!pl) return kPlatformNone;
    std::string upper(pl);
    // The cast keeps bytes above 127 from reaching toupper as negative values, which is undefined.
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    // Table order decides, not the position in the text: "pacbio illumina" gives the Illumina id.
    for (const PlatformName& p : kQualCalPlatforms)
        if (upper.find(p.name) != std::string::npos) return p.id;
    return kPlatformNone;
}

void computeContextKeys(const char* bases, const uint8_t* quals, int32_t l, int32_t k, bool reverse,
                        uint8_t tailQuality, int32_t* keys) {
    // Keys take 2k bits and 4^k itself must fit in int32_t: k = 15 gives 2^30, k = 16 would shift
    // past the type.
    PLX_ASSERT(k >= 1 && k <= 15);
    const int32_t none = noContextKey(k);
    // Filled up front, so the early return and every skipped position below already hold the
    // missing key.
    for (int32_t p = 0; p < l; ++p) keys[p] = none;
    int32_t lo = 0;
    while (lo < l && quals[lo] <= tailQuality) ++lo;
    int32_t hi = l - 1;
    while (hi >= lo && quals[hi] <= tailQuality) --hi;
    // When every base is of low quality, lo ends at l and hi at l - 1, so the length is 0 and the
    // read stops here.
    if (hi - lo + 1 < k) return;

    const uint32_t mask = uint32_t(none) - 1;
    uint32_t key = 0;
    int32_t run = 0;  // consecutive bases of code 0..3 ending at the newest
    if (!reverse) {
        // Window p-k+1..p: the newest base enters the top two bits.
        const int32_t top = 2 * (k - 1);
        for (int32_t p = lo; p <= hi; ++p) {
            const uint8_t code = kQualCalBaseCode[uint8_t(bases[p])];
            // The key need not be cleared: run holds back output until k new bases have shifted
            // all the older bits out.
            if (code > 3) {
                run = 0;
                continue;
            }
            // With k = 2, "CG" gives 1 << 2 = 4 for C, then (4 >> 2) | (2 << 2) = 9, stored at G.
            key = (key >> 2) | (uint32_t(code) << top);
            if (++run >= k) keys[p] = int32_t(key);
        }
    } else {
        // Window p..p+k-1 read backwards on the other strand: walking up the
        // read, each new base is the window's oldest and enters the bottom.
        for (int32_t j = lo; j <= hi; ++j) {
            const uint8_t code = complementCode(bases[j]);
            if (code > 3) {
                run = 0;
                continue;
            }
            // With k = 2, a stored "CG" is read as G then C: 2, then (2 << 2) | 1 = 9, stored at
            // C, the newest base in sequencing order. The mask drops bases older than the window.
            key = ((key << 2) | code) & mask;
            if (++run >= k) keys[j - k + 1] = int32_t(key);
        }
    }
}

void buildCycleKeyTable(int32_t m, int32_t cycleMin, int32_t cycleMax,
                        std::vector<int32_t>& table) {
    table.resize(4 * size_t(m));
    int32_t* firstForward = table.data();
    int32_t* firstReverse = firstForward + m;
    int32_t* secondForward = firstReverse + m;
    int32_t* secondReverse = secondForward + m;
    // The reverse blocks count down to cycle 1 or -1 at their last entry, so the last l entries
    // fit a reverse read of any length l up to m.
    for (int32_t j = 0; j < m; ++j) {
        firstForward[j] = cycleKey(j + 1, cycleMin, cycleMax);
        firstReverse[j] = cycleKey(m - j, cycleMin, cycleMax);
        secondForward[j] = cycleKey(-(j + 1), cycleMin, cycleMax);
        secondReverse[j] = cycleKey(-(m - j), cycleMin, cycleMax);
    }
}

namespace {

// Indel events are not trusted this close to either end of a read.
constexpr int32_t kIndelEndMargin = 4;

void discreteCycleKeys(int32_t l, bool second, bool reverse, int32_t cycleMin, int32_t cycleMax,
                       const int32_t* table, int32_t m, int32_t* mismatchKeys, int32_t* indelKeys) {
    // A longer read would run past its block, and m - l would turn negative.
    if (l > m) {
        char text[256];
        std::snprintf(
            text, sizeof text,
            "Error: cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max "
            "argument "
            "to increase the maximum allowed value, which will increase the memory consumption",
            l, m);
        throwUntranslated<std::invalid_argument>(text);
    }
    // For m = 500, a reverse first-of-pair read of 100 bases starts at 500 + 400, the key of cycle
    // 100, and ends at that of cycle 1.
    const int32_t* keys =
        table + size_t(int(reverse) + 2 * int(second)) * m + (reverse ? m - l : 0);
    std::memcpy(mismatchKeys, keys, sizeof(int32_t) * size_t(l));
    const int32_t missing = missingCycleKey(cycleMin, cycleMax);
    // Reads of 8 bases or fewer get no indel cycle at all; with l = 10 only positions 4 and 5 keep
    // theirs.
    for (int32_t i = 0; i < l; ++i)
        indelKeys[i] = i < kIndelEndMargin || i >= l - kIndelEndMargin ? missing : keys[i];
}

// Each cycle offers the flows T, A, C, G in turn, and a flow takes a whole run of its base.
// Forward "TTGA" gets cycles 1, 1, 1, 2, because A comes before G in the flow order and must wait
// for the next round.
void flowCycleKeys(const char* bases, int32_t l, bool second, bool reverse, int32_t cycleMin,
                   int32_t cycleMax, int32_t* keys) {
    const int32_t step = second ? -1 : 1;
    int32_t cycle = step;
    int32_t done = 0;  // bases visited, in sequencing order
    auto at = [&](int32_t i) { return reverse ? l - 1 - i : i; };
    while (done < l) {
        for (char flow : {'T', 'A', 'C', 'G'}) {
            while (done < l && bases[at(done)] == flow)
                keys[at(done++)] = cycleKey(cycle, cycleMin, cycleMax);
        }
        // Must come before the look at the next base, which would otherwise index outside the
        // read.
        if (done == l) break;
        cycle += step;
        // A base no flow reads (code 4) takes the new cycle. Other bytes
        // outside the four flows (lower case, '*') could never be consumed by
        // a flow and would cycle forever: they are taken the same way.
        const char next = bases[at(done)];
        // The flows then start again at T within the same cycle: "TNT" gets cycles 1, 2, 2.
        if (next != 'T' && next != 'A' && next != 'C' && next != 'G')
            keys[at(done++)] = cycleKey(cycle, cycleMin, cycleMax);
    }
}

}  // namespace

void computeCycleKeys(const char* bases, int32_t l, int32_t platformId, bool second, bool reverse,
                      int32_t cycleMin, int32_t cycleMax, const int32_t* table, int32_t m,
                      int32_t* mismatchKeys, int32_t* indelKeys) {
    // Ids outside both ranges, kPlatformNone among them, end in the exception, so callers must
    // leave out read groups without a platform.
    if (platformId >= kPlatformIllumina && platformId <= kPlatformCompleteGenomics) {
        discreteCycleKeys(l, second, reverse, cycleMin, cycleMax, table, m, mismatchKeys,
                          indelKeys);
    } else if (platformId >= kPlatformLS454 && platformId <= kPlatformHelicos) {
        // Flow reads have no length limit: a cycle outside the range gets the missing key from
        // cycleKey.
        flowCycleKeys(bases, l, second, reverse, cycleMin, cycleMax, mismatchKeys);
        std::memcpy(indelKeys, mismatchKeys, sizeof(int32_t) * size_t(l));
    } else {
        char text[256];
        std::snprintf(text, sizeof text, "Error: the specified platform index %d is not supported",
                      platformId);
        throwUntranslated<std::invalid_argument>(text);
    }
}

// Scores each q by binomial log-likelihood plus log prior and keeps the highest. One error and one
// correct base are added first, so empty cells still work with n = 2, k = 1. For 998 observations,
// 9 errors and prior 20, n = 1000 and k = 10, a rate of 0.01, which gives 20.
EmpiricalQuality estimateEmpiricalQuality(int64_t observations, int32_t maxQuality, double prior,
                                          double errors) {
    // One below the int32_t maximum, since the binomial coefficient takes 32-bit counts.
    constexpr int64_t kMaxTrials = 2147483646;
    int64_t n = observations + 2;
    int64_t k = int64_t(errors + 0.5) + 1;
    if (n > kMaxTrials) {
        // Scale both so that the error rate k / n stays.
        k = int64_t(double(kMaxTrials) / double(n) * double(k) + 0.5);
        n = kMaxTrials;
    }
    // With k above n there is no coefficient; the NaN makes each likelihood fail the finite test
    // below.
    const double coefficient = k > n ? std::numeric_limits<double>::quiet_NaN()
                                     : log10BinomialCoefficient(int32_t(n), int32_t(k));
    int32_t best = 0;
    double bestPosterior = 0.0;
    for (int32_t q = 0; q <= 60; ++q) {
        // Truncation puts both neighbours of a fractional prior in bin 0: for 20.5, q = 20 and q =
        // 21 alike. Distances of 40 or more share the last entry.
        const double distance = std::fabs(std::trunc(double(q) - prior));
        const int32_t d = distance < 40.0 ? int32_t(distance) : 40;
        double likelihood =
            double(k) * kLog10Error[q] + coefficient + double(n - k) * kLog10Correct[q];
        // At q = 0 the infinite log gives minus infinity, or NaN when n equals k, and a NaN would
        // spoil the comparison.
        if (!std::isfinite(likelihood)) likelihood = -DBL_MAX;
        const double posterior = likelihood + kQualityPrior[d];
        // The first q is taken unconditionally because log scores lie below the initial 0.0; on a
        // tie the lower quality stays.
        if (q == 0 || posterior > bestPosterior) {
            best = q;
            bestPosterior = posterior;
        }
    }
    // The cap applies after the search, so the uncapped result does not depend on maxQuality.
    return {double(std::min(best, maxQuality)), double(best)};
}

}  // namespace plx
