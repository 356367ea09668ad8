// The evidence statistics of ZAvuzevuredoNovo (see novostats.h).
#include "algo/zavuzevuredo/novostats.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/vcall/readclip.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/settings.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "stats/fisher.h"
#include "stats/log10math.h"

namespace plx {

namespace {

const double kLog10Two = std::log10(2.0);
// Likelihood gap below which a read speaks for neither allele.
constexpr double kMinGap = 0.1;

bool ofSample(const Read& read, int32_t index) {
    return index >= 0 && read.readGroup && read.readGroup->sampleIndex == index;
}

std::string formatBound(const char* format, int value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string formatBound(const char* format, double value) {
    // "%f" of the largest double has 316 characters.
    char text[400];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The range reason: one-sided when only one bound is a real limit.
template <class T>
std::string rangeReason(const char* kind, const char* format, T low, T high, T lowest, T largest) {
    // With low 1 and high INT_MAX the reason reads "not an integer >= 1". Two real limits, or
    // none, give the range form.
    if (high == largest && low != lowest) {
        return std::string("not ") + kind + " >= " + formatBound(format, low);
    }
    if (low == lowest && high != largest) {
        return std::string("not ") + kind + " <= " + formatBound(format, high);
    }
    return "out of range [" + formatBound(format, low) + ", " + formatBound(format, high) + "]";
}

[[noreturn]] void invalidOptionValue(const char* algo, const std::string& option,
                                     const std::string& value) {
    PLX_THROW(std::runtime_error, "%s: Invalid %s value %s\n", algo, option, value);
}

[[noreturn]] void optionOutOfRange(const char* algo, const std::string& option,
                                   const std::string& value, const std::string& reason) {
    PLX_THROW(std::runtime_error, "%s: %s val %s is %s\n", algo, option, value, reason);
}

}  // namespace

int parseIntOption(const std::string& value, const std::string& option, const char* algo,
                   const int& low, const int& high) {
    int32_t out = 0;
    const int rc = parseIntInRange(value.c_str(), low, high, &out);
    if (rc == EINVAL) invalidOptionValue(algo, option, value);
    if (rc == ERANGE) {
        optionOutOfRange(algo, option, value,
                         rangeReason("an integer", "%d", low, high, INT_MIN, INT_MAX));
    }
    return out;
}

double parseDoubleOption(const std::string& value, const std::string& option, const char* algo,
                         const double& low, const double& high) {
    double out = 0;
    const int rc = parseDoubleInRange(value.c_str(), low, high, &out);
    if (rc == EINVAL) invalidOptionValue(algo, option, value);
    if (rc == ERANGE) {
        optionOutOfRange(algo, option, value,
                         rangeReason("a double", "%f", low, high, -DBL_MAX, DBL_MAX));
    }
    return out;
}

// The setting overrides the parameter when its whole text is a decimal number from 0 to 4. "3"
// gives 3, while " 3", "3x", "-1" and "5" leave the given mode in place without a message.
int32_t synModeFromSetting(int32_t synMode) {
    const char* text = settingValue(Setting::kSyndbgmode);
    if (!text) return synMode;
    const char* end = text + std::strlen(text);
    int value = -1;
    const auto [stop, ec] = std::from_chars(text, end, value, 10);
    if (ec != std::errc() || stop != end || value < 0 || value > 4) return synMode;
    return value;
}

const char* const kSynClassPrefixes[kSynClasses] = {"snv:", "snv:chrx:", "indel:", "indel:chrx:"};

// The order must match the columns of kSynStart: the third name belongs to the third number of
// each row, 0.45 in the snv row.
const char* const kSynThresholdSuffixes[kSynThresholds] = {
    "syn_min_tlod_lowmq",
    "syn_min_taf_lowmq",
    "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",
    "syn_max_pv",
    "syn_max_pv2",
    "syn_alt_in_normal_qss",
    "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",
    "syn_cluster_min_ed",
    "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt",
    "syn_multievents_alt_in_normal_nhc_lowmq",
};

namespace {

// Columns snv, snv chrX, indel, indel chrX; the last two slots are spare.
// Wrapped so that the live tables copy their starting values.
struct SynTables {
    SynThresholdTable table[kSynClasses];
};
// Several count limits end in .5, so a whole count cannot equal them: above 1.5 means 2 or more,
// at least 2.5 means 3 or more.
constexpr SynTables kSynStart = {{
    {16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0.0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5},
    {12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5},
    {20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0.0, 0.02, 1.5, 0.5, 17.0, 7.5, 2.5, 3.5},
    {20.3, 0.0, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 0.0, 4.5, 1.5, 0.5},
}};
// Process-wide state: a value changed through synThresholds holds for every later reader until
// resetSynTables copies the starting values back.
SynTables gSynTables = kSynStart;

}  // namespace

SynThresholdTable& synThresholds(SynClass cls) {
    return gSynTables.table[cls];
}

void resetSynTables() {
    gSynTables = kSynStart;
}

// The lengths decide, so a substitution of 2 bases by 2 falls into the snv class and 2 by 1 into
// the indel class. The contig match takes these four spellings; others, such as CHRX, count as not
// chrX.
SynClass synClassOf(std::string_view contig, int32_t refLength, int32_t firstAltLength) {
    const bool chrx = contig == "X" || contig == "x" || contig == "chrX" || contig == "chrx";
    if (refLength == firstAltLength) return chrx ? kSynSnvChrx : kSynSnv;
    return chrx ? kSynIndelChrx : kSynIndel;
}

// For k alternatives the fractions and counts have k entries and the likelihoods k + 1, with the
// reference at 0. A negative number leaves them all empty, while 0 still gives a reference entry.
TNInfo::TNInfo(int alternatives) {
    const size_t k = alternatives < 0 ? 0 : size_t(alternatives);
    const size_t alleles = alternatives < 0 ? 0 : k + 1;
    fraction.assign(k, 0.0);
    refCount.assign(k, 0);
    altCount.assign(k, 0);
    tumorGL.assign(alleles, 0.0);
    normalGL.assign(alleles, 0.0);
    normalGLAtTumorFraction.assign(alleles, 0.0);
}

// The steps build on each other: the normal's best genotype comes first, in syn modes it then
// replaces the reference column, the tumor's read counts give each allele's fraction, and the
// likelihoods are summed last with those fractions. A read takes part when it has all bits of
// mask, and a participant that is not of the tumor counts as normal. out is reset, so nothing
// carries over from an earlier call.
void calcTNInfo(const TNSiteEvidence& site, int mask, TNInfo& out, int debugFlags) {
    const std::vector<ReadClip>& clips = *site.clips;
    const std::vector<int>& flags = *site.flags;
    std::vector<double>& L = *site.likelihoods;
    const size_t columns = size_t(site.columns);
    const size_t K = columns - 1;
    const ZAvuzevuredoNovoParam& p = *site.param;
    auto takesPart = [&](size_t r) { return (flags[r] & mask) == mask; };
    auto tumor = [&](size_t r) { return ofSample(*clips[r].read, site.tumorIndex); };
    // The log10 of the mean of two likelihoods, the model for a read from a genotype with two
    // alleles. Two inputs of -3 give about -3.
    auto halfSum = [](double a, double b) {
        return approximateLog10SumLog10(a - kLog10Two, b - kLog10Two);
    };

    out = TNInfo(int(K));

    // The normal's best genotype over every pair of alleles.
    int besti = 0, bestj = 0;
    double bestL = 0;
    for (size_t i = 0; i < columns; ++i) {
        for (size_t j = i; j < columns; ++j) {
            double sum = 0;
            for (size_t r = 0; r < clips.size(); ++r) {
                if (!takesPart(r) || tumor(r)) continue;
                const double* l = L.data() + r * columns;
                sum += halfSum(l[i], l[j]);
            }
            // The first pair is taken unconditionally, as the sums can be negative and would lose
            // against the initial 0. A tie keeps the earlier pair, so without normal reads all
            // sums are 0 and the genotype stays 0/0.
            if ((i == 0 && j == 0) || sum > bestL) {
                besti = int(i);
                bestj = int(j);
                bestL = sum;
            }
        }
    }
    out.normalGenotype[0] = besti;
    out.normalGenotype[1] = bestj;
    if (debugFlags & 0x100) {
        std::fprintf(site.debugOut, "besti=%d bestj=%d bestL=%f\n", besti, bestj, bestL);
    }

    // With syn calling the reference column becomes the normal's genotype,
    // so every later comparison at this site is against the germline.
    if (p.syn_mode >= 1 && p.syn_mode <= 4 && (besti != 0 || bestj != 0)) {
        for (size_t r = 0; r < clips.size(); ++r) {
            if (!takesPart(r)) continue;
            // This writes to the caller's matrix and lasts beyond the call. For a normal of 1/1
            // column 0 becomes column 1, so allele 1 has a gap of 0 and these reads no longer
            // count for it.
            double* l = L.data() + r * columns;
            l[0] = besti == bestj ? l[besti] : halfSum(l[besti], l[bestj]);
        }
    }

    for (size_t r = 0; r < clips.size(); ++r) {
        if (!takesPart(r) || !tumor(r)) continue;
        const double* l = L.data() + r * columns;
        for (size_t k = 1; k <= K; ++k) {
            // Each alternative is compared with the reference on its own, so a read may count for
            // several. Values of -4.00 and -4.05 differ by less than 0.1 and count for neither
            // side; the negated test also skips NaN.
            if (!(std::fabs(l[0] - l[k]) >= kMinGap)) continue;
            if (l[0] > l[k]) {
                ++out.refCount[k - 1];
            } else {
                ++out.altCount[k - 1];
            }
        }
    }
    for (size_t k = 0; k < K; ++k) {
        const uint32_t sum = out.altCount[k] + out.refCount[k];
        out.fraction[k] = sum > 0 ? double(out.altCount[k]) / sum : 0.0;
    }

    for (size_t r = 0; r < clips.size(); ++r) {
        if (!takesPart(r)) continue;
        const double* l = L.data() + r * columns;
        const double b = l[0];
        if (tumor(r)) {
            out.tumorGL[0] += b;
            for (size_t k = 1; k <= K; ++k) {
                // A positive floor keeps log10(f) finite when no read supports the allele. The
                // term is the log of f * 10^l[k] + (1 - f) * 10^b: f = 0.1, l[k] = -1 and b = -3
                // give 0.0109, or about -1.96. Reads too close to count in the fraction still
                // contribute here.
                const double f = std::max(out.fraction[k - 1], p.tumor_frac_floor);
                out.tumorGL[k] +=
                    approximateLog10SumLog10(std::log10(f) + l[k], std::log10(1 - f) + b);
            }
            continue;
        }
        out.normalGLAtTumorFraction[0] += b;
        for (size_t k = 1; k <= K; ++k) {
            const double f = std::max(out.fraction[k - 1], p.normal_frac_floor);
            out.normalGLAtTumorFraction[k] +=
                approximateLog10SumLog10(std::log10(f) + l[k], std::log10(1 - f) + b);
        }
        // Normal reads of mapping quality 0 have entered normalGLAtTumorFraction above but stay
        // out of normalGL, whichever class is being measured.
        if (clips[r].read->mapq == 0) continue;
        out.normalGL[0] += b;
        for (size_t k = 1; k <= K; ++k) {
            out.normalGL[k] += approximateLog10SumLog10(l[k], b) - kLog10Two;
        }
    }

    if (debugFlags & 0x100) {
        auto list = [&](const char* title, const std::vector<double>& values) {
            std::fputs(title, site.debugOut);
            for (const double v : values) std::fprintf(site.debugOut, "\t%.6f", v);
            std::fputc('\n', site.debugOut);
        };
        list("Calculated allelic fraction :", out.fraction);
        list("Calculated tumorGLs :", out.tumorGL);
        list("Calculated normalGLs :", out.normalGL);
        list("Calculated normalGLFs :", out.normalGLAtTumorFraction);
    }
}

// alt is the index into the site's alleles, so its likelihoods are in column alt + 1. In syn modes
// this has to run after calcTNInfo, as the gaps are taken against the reference column that
// calcTNInfo may replace.
void calcAltRefCnt(const TNSiteEvidence& site, int mask, int alt, std::vector<int>& counts,
                   int debugFlags) {
    const std::vector<ReadClip>& clips = *site.clips;
    const std::vector<int>& flags = *site.flags;
    const std::vector<double>& L = *site.likelihoods;
    const size_t columns = size_t(site.columns);
    const size_t c = size_t(alt) + 1;
    const bool debug = (debugFlags & 0x100) != 0;
    FILE* const out = site.debugOut;
    counts.assign(6, 0);
    auto tumor = [&](size_t r) { return ofSample(*clips[r].read, site.tumorIndex); };
    auto dumpRow = [&](const char* what, size_t r) {
        const ReadClip& clip = clips[r];
        std::fprintf(out, "%s %s\t%u\t%d\t%s\t%c\n", what, clip.read->name, unsigned(clip.rbeg + 1),
                     clip.qend - clip.qbeg, clip.read->getCigarString().c_str(),
                     ofSample(*clip.read, site.normalIndex) ? 'N' : 'T');
        const double* l = L.data() + r * columns;
        for (size_t a = 0; a < columns; ++a) std::fprintf(out, "\t%f", l[a]);
        std::fputc('\n', out);
    };

    // The high-confidence threshold: a share of the tumor's mean alt gap.
    int n = 0;
    double sum = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!tumor(r)) continue;
        const double* l = L.data() + r * columns;
        const double g = l[c] - l[0];
        if (g >= kMinGap) {
            ++n;
            sum += g;
        }
    }
    const double mean = n > 0 ? sum / n : 0.0;
    // Tumor gaps of 2.0 and 4.0 have a mean of 3.0; with a factor of 0.5 the threshold is 1.5. The
    // lower limit of 0.1 applies when no tumor read favours the allele, so a read with equal
    // likelihoods is not counted.
    const double s = std::max(mean * site.param->high_conf_factor, kMinGap);
    if (debug) std::fprintf(out, "call_alt_idx = %d sig_thresh = %f\n", alt, s);

    for (size_t r = 0; r < clips.size(); ++r) {
        if (!tumor(r)) continue;
        const double* l = L.data() + r * columns;
        if (debug && std::fabs(l[0] - l[c]) >= kMinGap && l[0] <= l[c]) dumpRow("tumorAlt", r);
        if (!(std::fabs(l[c] - l[0]) >= s)) continue;
        ++counts[l[c] > l[0] ? 0 : 1];
    }
    if (debug) {
        std::fprintf(out, "high confidence tumor alt cnt = %d, depth = %d\n", counts[0],
                     counts[0] + counts[1]);
    }

    if (site.normalIndex < 0) return;
    for (size_t r = 0; r < clips.size(); ++r) {
        if ((flags[r] & mask) != mask || tumor(r)) continue;
        const double* l = L.data() + r * columns;
        if (!(std::fabs(l[0] - l[c]) >= kMinGap)) continue;
        if (l[0] > l[c]) {
            ++counts[3];
        } else {
            ++counts[2];
            if (debug) dumpRow("normalAlt", r);
        }
        // s is at least 0.1, so the high-confidence counts are a subset of entries 2 and 3.
        if (std::fabs(l[c] - l[0]) >= s) ++counts[l[c] > l[0] ? 4 : 5];
    }
    if (debug) {
        std::fprintf(out, "high confidence normal alt cnt = %d, depth = %d\n", counts[4],
                     counts[4] + counts[5]);
    }
}

// The matrix has one row per read and one column per haplotype. First come the haplotypes that are
// the sole best for at least minSupport reads, then greedily those that explain the most reads
// still uncovered. selected is enlarged if needed but not cleared, so a fresh choice needs zeros.
void selectSupportedHaplotypes(int nReads, int nHaps, const double* likelihoods,
                               std::vector<int>& selected, int minSupport) {
    if (nReads <= 0 || nHaps <= 0) return;
    const size_t H = size_t(nHaps);
    if (selected.size() < H) selected.resize(H, 0);
    std::vector<std::vector<int>> readsOf(H);
    std::vector<std::vector<int>> bestOf(static_cast<size_t>(nReads));
    std::vector<int> support(H, 0), unique(H, 0);
    std::vector<char> covered(size_t(nReads), 0);
    for (size_t r = 0; r < size_t(nReads); ++r) {
        const double* row = likelihoods + r * H;
        if (std::isnan(row[0])) continue;
        double best = row[0];
        for (size_t h = 1; h < H; ++h) best = std::max(best, row[h]);
        for (size_t h = 0; h < H; ++h) {
            // Haplotypes within 1e-6 of the best share the read, so one read can support several.
            if (!(best - row[h] <= 1e-6)) continue;
            readsOf[h].push_back(int(r));
            bestOf[r].push_back(int(h));
            ++support[h];
        }
        if (bestOf[r].size() == 1) ++unique[size_t(bestOf[r][0])];
    }

    auto select = [&](size_t h) {
        selected[h] = 1;
        for (const int r : readsOf[h]) {
            if (covered[size_t(r)]) continue;
            // The read is explained now: it no longer argues for the others.
            for (const int other : bestOf[size_t(r)]) {
                if (!selected[size_t(other)]) --support[size_t(other)];
            }
            covered[size_t(r)] = 1;
        }
    };
    for (size_t h = 0; h < H; ++h) {
        if (!selected[h] && unique[h] >= minSupport) select(h);
    }
    // With minSupport 2, let A and B tie on reads 1 to 3 and B alone be best for read 4. Neither
    // passes the first stage; B leads here with 4 against 3, its selection covers all four reads,
    // A falls to 0 and the loop ends. Equal support goes to the lower index.
    for (;;) {
        int pick = -1;
        for (size_t h = 0; h < H; ++h) {
            if (!selected[h] && (pick < 0 || support[h] > support[size_t(pick)])) pick = int(h);
        }
        if (pick < 0 || support[size_t(pick)] < minSupport) break;
        select(size_t(pick));
    }
}

// The result is one-sided: the observed table plus the tables no more probable than it in one
// direction. The caller's table is changed in place when its total exceeds 4000: 3000, 3000, 60
// and 40 become 983, 983, 19 and 13.
double fisherTailPValue(int /*targetSize*/, int table[4]) {
    const int64_t n = int64_t(table[0]) + table[1] + table[2] + table[3];
    if (n > 4000) {
        for (int i = 0; i < 4; ++i) table[i] = int(double(table[i]) * 2000.0 / double(n));
    }
    const int a = table[0], b = table[1], c = table[2], d = table[3];
    const double p0 = hypergeometricProb(table);
    const double t = p0 * (1 + 1e-10);
    // Moves one count at a time through tables with the same row and column sums until a cell
    // would turn negative. monotone becomes false once a table more probable than the observed one
    // turns up, which means the peak lies that way.
    auto walk = [&](int step, bool& monotone) {
        double sum = 0;
        monotone = true;
        for (int x = a + step, y = b - step, z = c - step, w = d + step;
             x >= 0 && y >= 0 && z >= 0 && w >= 0; x += step, y -= step, z -= step, w += step) {
            const double q = std::pow(
                10.0, log10Factorial(x + y) + log10Factorial(z + w) + log10Factorial(x + z) +
                          log10Factorial(y + w) - log10Factorial(x) - log10Factorial(y) -
                          log10Factorial(z) - log10Factorial(w) - log10Factorial(x + y + z + w));
            if (q <= t) {
                sum += q;
            } else {
                monotone = false;
            }
        }
        return sum;
    };
    bool mono1 = true, mono2 = true;
    const double s1 = walk(-1, mono1);
    const double s2 = walk(+1, mono2);
    double p;
    // The tail leading away from the peak is added. For 3, 1, 1, 3 the walk down meets a more
    // probable table (36/70 against 16/70), so the upper tail of 1/70 is used and p = 17/70, about
    // 0.243. If the observed table is itself the peak, the smaller tail is taken.
    if (!mono1) {
        p = p0 + s2;
    } else if (mono2) {
        p = p0 + std::min(s1, s2);
    } else {
        p = p0 + s1;
    }
    return std::min(p, 1.0);
}

}  // namespace plx
