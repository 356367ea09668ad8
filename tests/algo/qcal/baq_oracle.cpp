// Base alignment quality against htslib's probaln_glocal on seeded random
// cases: references and reads with substitutions, insertions, deletions, N,
// lower-case reference bases and repeats, at many lengths and band widths.
// htslib is linked into this test only; without it the test skips (fails
// under CI=true).
#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/qcal/baq.h"
#include "support/testsupport.h"

#ifdef PLX_HAVE_HTSLIB
#include <htslib/hts.h>
#endif

namespace plx {
namespace {

#ifdef PLX_HAVE_HTSLIB

struct OracleCase {
    std::string ref, query;
    std::vector<uint8_t> qual;
};

uint8_t code(char c) {
    switch (c) {
        case 'A':
        case 'a':
            return 0;
        case 'C':
        case 'c':
            return 1;
        case 'G':
        case 'g':
            return 2;
        case 'T':
        case 't':
            return 3;
        default:
            return 4;
    }
}

// A window of reference and a read drawn from it with errors; some windows
// are repeats, some reads come from elsewhere.
OracleCase makeCase(std::mt19937& rng, bool outOfRangeQualities) {
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    OracleCase c;
    const int kind = uni(0, 9);
    const int len = kind == 0 ? uni(1, 8) : uni(20, 160);
    const double nRate = chance(0.3) ? 0.03 : 0.;
    auto randomBase = [&](std::string& s, bool repeat) {
        if (repeat && s.size() >= 2 && chance(0.9)) {
            s += s[s.size() - 2];
        } else {
            s += chance(nRate) ? 'N' : "ACGT"[uni(0, 3)];
        }
    };
    const bool repeat = kind == 1;
    const int flank = uni(0, 12);
    std::string source;
    for (int k = 0; k < len + 2 * flank + 20; ++k) randomBase(source, repeat);
    if (kind == 2) {  // a read from somewhere else
        for (int k = 0; k < len; ++k) randomBase(c.query, false);
    } else {
        const double sub = chance(0.5) ? 0.02 : 0.1;
        int k = flank;
        while (int(c.query.size()) < len && k < int(source.size())) {
            if (chance(0.02)) {
                k += uni(1, 6);  // deletion
                continue;
            }
            if (chance(0.02)) {  // insertion
                for (int n = uni(1, 5); n > 0; --n) c.query += "ACGTN"[uni(0, 4)];
                continue;
            }
            c.query += chance(sub) ? "ACGTN"[uni(0, 4)] : source[size_t(k)];
            ++k;
        }
        if (c.query.empty()) c.query = "A";
    }
    c.ref = source.substr(
        0, size_t(std::min<int>(int(source.size()), int(c.query.size()) + 2 * flank + uni(-3, 8))));
    if (c.ref.empty()) c.ref = "C";
    if (chance(0.2))
        for (char& b : c.ref) b = char(std::tolower(b));
    const int qLow = uni(0, 40);
    for (size_t k = 0; k < c.query.size(); ++k) {
        c.qual.push_back(
            uint8_t(outOfRangeQualities && chance(0.3) ? uni(94, 255) : uni(qLow, 93)));
    }
    return c;
}

TEST(BaseAlignQualityOracle, EqualsProbalnGlocalOnRandomCases) {
    std::mt19937 rng(20261213);
    BaseAlignQuality baq;
    const probaln_par_t par = {float(BaseAlignQuality::kGapOpen),
                               float(BaseAlignQuality::kGapExtend), BaseAlignQuality::kBandWidth};
    constexpr int kCases = 12000;
    int64_t bases = 0, compared = 0, certain = 0, endColumnCases = 0, floorTies = 0, diffs = 0;
    std::ostringstream firstDiffs;
    int reported = 0;
    for (int n = 0; n < kCases; ++n) {
        const OracleCase c = makeCase(rng, n % 10 == 9);
        const int lr = int(c.ref.size()), lq = int(c.query.size());
        bases += lq;
        // htslib sizes its rows for a window no wider than the band and then
        // leaves the window's last column out of the end state whenever the
        // read is no longer than the band half-width (l_query <= bw and
        // l_ref <= 2 bw + 1): a read cannot end on the last window base
        // there. The model here has no such hole; those cases are counted,
        // not compared.
        const int w =
            std::max(std::min(BaseAlignQuality::kBandWidth, std::max(lr, lq)), std::abs(lr - lq));
        if (lq <= w && lr <= 2 * w + 1) {
            ++endColumnCases;
            continue;
        }
        std::vector<int32_t> ours(static_cast<size_t>(lq));
        std::vector<uint8_t> oursBaq(static_cast<size_t>(lq));
        baq.computeBaq(c.ref.data(), lr, c.query.data(), lq, c.qual.data(), ours.data(),
                       oursBaq.data());

        // htslib reads every quality as given: hand it the floored and
        // clamped one the model uses, and floor its BAQ the same way.
        std::vector<uint8_t> r(static_cast<size_t>(lr)), q(static_cast<size_t>(lq)),
            hq(static_cast<size_t>(lq)), hb(static_cast<size_t>(lq));
        std::vector<int> hs(static_cast<size_t>(lq));
        for (int k = 0; k < lr; ++k) r[size_t(k)] = code(c.ref[size_t(k)]);
        for (int k = 0; k < lq; ++k) {
            q[size_t(k)] = code(c.query[size_t(k)]);
            hq[size_t(k)] =
                uint8_t(std::clamp<int>(c.qual[size_t(k)], BaseAlignQuality::kMinBaseQuality,
                                        BaseAlignQuality::kMaxEmissionQuality));
        }
        probaln_glocal(r.data(), lr, q.data(), lq, hq.data(), &par, hs.data(), hb.data());
        for (int k = 0; k < lq; ++k) {
            int expectBaq = std::max<int>(hb[size_t(k)], BaseAlignQuality::kMinBaseQuality);
            // A base whose best state holds all the posterior mass: htslib
            // converts the infinite Phred value to int (INT_MIN on x86, stored
            // as 0); here it is above 100 and so 99. A finite value that
            // htslib truncates to 0 is a posterior below 0.21, which gives 4
            // here, never 99.
            if (hb[size_t(k)] == 0 && oursBaq[size_t(k)] == 99) {
                ++certain;
                expectBaq = 99;
            }
            ++compared;
            // In long repeats several cells hold posteriors equal up to
            // rounding, and the two implementations round differently. Where
            // both BAQs are the floor 4 the state cannot change the capped
            // quality (4 either way for qualities >= 4): counted, and bounded
            // below, but not a difference.
            if (ours[size_t(k)] != hs[size_t(k)] && oursBaq[size_t(k)] == expectBaq &&
                expectBaq == BaseAlignQuality::kMinBaseQuality) {
                ++floorTies;
                continue;
            }
            if (ours[size_t(k)] != hs[size_t(k)] || oursBaq[size_t(k)] != expectBaq) {
                ++diffs;
                if (reported++ < 10)
                    firstDiffs << "case " << n << " base " << k << ": state " << ours[size_t(k)]
                               << " vs " << hs[size_t(k)] << ", BAQ " << int(oursBaq[size_t(k)])
                               << " vs " << expectBaq << " (ref " << c.ref << ", query " << c.query
                               << ")\n";
            }
        }
    }
    RecordProperty("bases", std::to_string(bases));
    RecordProperty("certain", std::to_string(certain));
    RecordProperty("end_column_cases", std::to_string(endColumnCases));
    RecordProperty("floor_ties", std::to_string(floorTies));
    EXPECT_LT(floorTies * 10000, compared) << floorTies << " state differences at BAQ 4";
    EXPECT_GE(kCases - endColumnCases, 10000);
    EXPECT_EQ(diffs, 0) << "of " << compared << " bases compared\n" << firstDiffs.str();
}

#else

TEST(BaseAlignQualityOracle, EqualsProbalnGlocalOnRandomCases) {
    REQUIRE_AVAILABLE(false, "htslib (libhts-dev) is missing: no base-alignment-quality oracle");
}

#endif

}  // namespace
}  // namespace plx
