/*
 * Turns genotype likelihoods over a site's alleles into called genotypes and VCF fields, and
 * brings given records into a trimmed allele form. An ALT of length 0 is a dropped one: it keeps
 * its place in the allele list and in the likelihood order, but is left out of the calls and of
 * the output. GenotypeIndex walks the genotypes in likelihood order, and callSampleGenotype makes
 * one pass with it to find the best and another to collect the PLs. The resulting
 * SampleGenotypeCall is then written by writeSampleGenotype, whose allele numbers match the ALT
 * column that formatSite fills.
 */
#include "algo/vcall/genotype.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/check.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

bool operator==(const Allele& a, const Allele& b) {
    if (a.length != b.length) return false;
    // Zero-length alleles compare equal without their bases being read, and a shared pointer
    // spares the byte comparison.
    return a.length <= 0 || a.bases == b.bases ||
           std::memcmp(a.bases, b.bases, size_t(a.length)) == 0;
}

int findAllele(const std::vector<Allele>& alleles, const Allele& a) {
    for (size_t i = 0; i < alleles.size(); ++i)
        if (alleles[i] == a) return int(i);
    return -1;
}

// A const object at namespace scope would be local to this unit; the extern declaration in the
// header gives it external linkage.
const std::vector<Allele> emptyAlleleList;

bool givenRecordPasses(const VCFRecordView& record) {
    const char* filter = record.column(VCFRecordView::kFilter);
    return std::strcmp(filter, ".") == 0 || std::strcmp(filter, "PASS") == 0;
}

bool isPlainBase(char c) {
    switch (c) {
        case 'A':
        case 'C':
        case 'G':
        case 'T':
        case 'N':
        case 'a':
        case 'c':
        case 'g':
        case 't':
        case 'n':
            return true;
        default:
            return false;
    }
}

bool isBreakendAllele(const Allele& allele) {
    return allele.length > 0 &&
           (allele.bases[0] == '.' || allele.bases[allele.length - 1] == '.');
}

void normaliseGivenRecord(const VCFRecordView& record, GivenAlleles& out) {
    out.pos = record.pos;
    out.alts.clear();
    const char* refText = record.column(VCFRecordView::kRef);
    const int32_t refLength = int32_t(std::strlen(refText));
    // The length test keeps a bare "<>" out, so there is at least one character between the
    // brackets. The symbolic code has length 1, which also stops both trimming loops below.
    if (refLength > 2 && refText[0] == '<' && refText[refLength - 1] == '>') {
        out.ref = Allele{symbolicAllele(refText, int(refLength)), 1, 0};
    } else {
        out.ref = Allele{refText, refLength, 0};
    }
    const char* altText = record.column(VCFRecordView::kAlt);
    if (std::strcmp(altText, ".") != 0) {
        for (const char* a = altText;;) {
            const char* comma = std::strchr(a, ',');
            const size_t length = comma ? size_t(comma - a) : std::strlen(a);
            // Symbolic, spanning-deletion and breakend ALTs hold other bytes.
            if (length > 0 && std::all_of(a, a + length, isPlainBase)) {
                out.alts.push_back(Allele{a, int32_t(length), 0});
            }
            if (!comma) break;
            a = comma + 1;
        }
    }
    Allele& ref = out.ref;
    std::vector<Allele>& alts = out.alts;
    if (ref.length == 0 || alts.empty()) return;
    // Whether REF and every ALT would keep a base after n more go.
    const auto allLonger = [&](int32_t n) {
        return ref.length > n && std::all_of(alts.begin(), alts.end(),
                                             [n](const Allele& alt) { return alt.length > n; });
    };
    // Trailing bases go first so that the position stays as far left as possible: CAA to CA at 100
    // becomes CA to C at 100. Taking the leading C first would have moved it to 101.
    while (allLonger(1)) {
        const char c = ref.bases[ref.length - 1];
        if (!std::all_of(alts.begin(), alts.end(),
                         [c](const Allele& alt) { return alt.bases[alt.length - 1] == c; })) {
            break;
        }
        --ref.length;
        for (Allele& alt : alts) --alt.length;
    }
    // Each shared leading base moves the position by one: CAG to CATT at 100 becomes G to TT at
    // 102, where REF is down to its last base.
    while (allLonger(1)) {
        const char c = ref.bases[0];
        if (!std::all_of(alts.begin(), alts.end(),
                         [c](const Allele& alt) { return alt.bases[0] == c; }))
            break;
        ++ref.bases;
        --ref.length;
        for (Allele& alt : alts) {
            ++alt.bases;
            --alt.length;
        }
        ++out.pos;
    }
}

int alleleTypeMask(const Allele& ref, const std::vector<Allele>& alts) {
    int mask = 0;
    for (const Allele& alt : alts) {
        if (alt.length == 0 || alt == ref) continue;
        // Tested before the lengths, since a breakend such as "G." against "G" would otherwise
        // count as an indel.
        if (isBreakendAllele(alt)) {
            mask |= kAlleleBreakend;
        } else if (alt.length == 1 && ref.length == 1) {
            mask |= kAlleleSNP;
        } else if (alt.length == ref.length) {
            mask |= kAlleleMNP;
        } else {
            mask |= kAlleleIndel;
        }
    }
    return mask;
}

// The sum is not relative to the best genotype: {-0.01, -0.02, -0.03} adds up to -0.06 and is
// uninformative, {0, -3, -30} is not.
bool isUninformative(const std::vector<double>& gl) {
    double sum = 0;
    for (double v : gl) sum += v;
    return sum >= -0.1;
}

// Binomial coefficient of m over k; 0 when k > m.
static int64_t binomial(int64_t m, int64_t k) {
    if (k < 0 || k > m) return 0;
    // The coefficient is symmetric in k, so the smaller side gives the shorter loop.
    if (k > m - k) k = m - k;
    int64_t r = 1;
    // After step i, r is itself the binomial coefficient of m - k + i over i, so the division
    // leaves no remainder. For 4 over 2 it goes 1, 3, 6. Multiplying has to come before dividing.
    for (int64_t i = 1; i <= k; ++i) r = r * (m - k + i) / i;
    return r;
}

int64_t genotypeCount(int nAlleles, int ploidy) {
    if (nAlleles <= 0 || ploidy < 0) return 0;
    // Counts multisets of alleles: three alleles at ploidy 2 give 4 over 2, which is 6 genotypes.
    return binomial(int64_t(nAlleles) + ploidy - 1, ploidy);
}

GenotypeIndex::GenotypeIndex(size_t nAlts, int ploidy) : counts(nAlts + 1, 0) {
    reset(ploidy);
}

void GenotypeIndex::reset(int p) {
    std::fill(counts.begin(), counts.end(), 0);
    counts[0] = p;
    ploidy = p;
    // Ploidy 0 starts out exhausted, so a loop that runs while index >= 0 does not enter its body.
    index = p == 0 ? -1 : 0;
}

// Steps the counts so that index follows VCF order. With two ALTs and ploidy 2 they run (2,0,0),
// (1,1,0), (0,2,0), (1,0,1), (0,1,1), (0,0,2), which are indexes 0 to 5.
void GenotypeIndex::next() {
    // With REF alone there is one genotype and nowhere to move a copy.
    if (counts[0] > 0 && counts.size() > 1) {
        --counts[0];
        ++counts[1];
        ++index;
        return;
    }
    size_t n = counts.size();
    // With no REF copy left, one copy of the lowest ALT present moves up an allele and the rest of
    // that ALT's copies return to REF: (0,2,0) becomes (1,0,1).
    for (size_t j = 1; j + 1 < n; ++j) {
        if (counts[j] > 0) {
            counts[0] = counts[j] - 1;
            counts[j] = 0;
            ++counts[j + 1];
            ++index;
            return;
        }
    }
    // All copies sat on the last allele, so this was the last genotype. The counts are now all
    // zero, and reset is needed before another walk.
    counts[n - 1] = 0;
    index = -1;
}

// Leaves ploidy as it was and marks the index unknown; call recalc once all counts are set.
void GenotypeIndex::set(size_t allele, int c) {
    PLX_ASSERT(c >= 0);
    counts[allele] = c;
    index = -1;
}

void GenotypeIndex::recalc() {
    int p = 0;
    for (int c : counts) p += c;
    ploidy = p;
    if (p == 0) return;
    // Alleles sorted ascending a1 <= ... <= aP: the index is the sum over k of
    // B(a_k + k - 1, k).
    int64_t sum = 0;
    int k = 1;
    // Running k on across alleles visits the copies in ascending order. Counts (1,0,1) are alleles
    // 0 and 2, adding 0 and then 3 over 2, so the index is 3, as next would reach it.
    for (size_t a = 0; a < counts.size(); ++a)
        for (int c = 0; c < counts[a]; ++c, ++k) sum += binomial(int64_t(a) + k - 1, k);
    index = sum > std::numeric_limits<int>::max() ? -1 : int(sum);
    PLX_ASSERT(index >= 0);
}

int32_t phredScaledLikelihood(double log10Likelihood) {
    double v = -10.0 * log10Likelihood;
    // The range checks come before the cast because converting an out-of-range double to an
    // integer is undefined. The result for -0.25 is 2.5 rounded to 3.
    if (std::isnan(v) || v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return int32_t(std::round(v));
}

// A genotype that puts a copy on a dropped ALT is not considered.
static bool onActiveAlleles(const std::vector<int>& counts, const std::vector<Allele>& alts) {
    for (size_t a = 0; a < alts.size(); ++a)
        if (alts[a].length == 0 && counts[a + 1] > 0) return false;
    return true;
}

void callSampleGenotype(std::vector<double>& gl, int ploidy, const std::vector<Allele>& alts,
                        int alleleMask, bool readsDiploid, GenotypeIndex& cursor,
                        SampleGenotypeCall& call) {
    call.noCall = true;
    call.counts.clear();
    call.pl.clear();
    call.hasGQ = false;
    call.gq = 0;
    if (gl.empty()) return;
    PLX_ASSERT(cursor.counts.size() == alts.size() + 1);

    // A saturated PL equals this start value and is not below it, so such a genotype cannot become
    // the best.
    constexpr int64_t kStart = std::numeric_limits<int32_t>::max();
    int64_t best = kStart, second = kStart;
    int64_t sum = 0;  // 64 bits: saturated PLs overflow an int
    int64_t considered = 0;
    for (cursor.reset(ploidy); cursor.index >= 0; cursor.next()) {
        if (!onActiveAlleles(cursor.counts, alts)) continue;
        PLX_ASSERT(size_t(cursor.index) < gl.size());
        int64_t pl = phredScaledLikelihood(gl[cursor.index]);
        // On a tie the earlier genotype stays the call and the later one becomes the second best,
        // which gives GQ 0.
        if (pl < best) {
            second = best;
            best = pl;
            call.counts = cursor.counts;
        } else if (pl < second) {
            second = pl;
        }
        sum += pl;
        ++considered;
    }
    // Every considered genotype saturated (or none considered): nothing to
    // call, so the sample is written as a no-call rather than an empty GT.
    bool called = !call.counts.empty();
    // With genotypes left out, the best of the rest may lie well above 0, so the sum is taken
    // relative to it: PLs 30, 40, 50 give 120 - 90 = 30. Without this, equally likely remaining
    // genotypes could pass for a clear call.
    if (called && considered < int64_t(gl.size())) sum -= considered * best;
    // A sum below 1 means the likelihoods do not separate the genotypes. At a site without
    // variation, where the mask is 0, the genotype is still called, but without PL and GQ.
    if (!called || (sum < 1 && alleleMask != 0)) {
        gl.clear();
        call.counts.clear();
        return;
    }
    call.noCall = false;
    if (alleleMask == 0) return;

    // The limit applies to genotypes on active alleles: 13 alleles at ploidy 2 give 91 and are
    // written, 14 give 105 and need readsDiploid.
    if (considered <= 100 || readsDiploid) {
        call.pl.reserve(size_t(considered));
        // Skipping genotypes on dropped ALTs keeps the others in VCF order for the alleles that
        // remain, so the PLs fit the written ALT column.
        for (cursor.reset(ploidy); cursor.index >= 0; cursor.next()) {
            if (!onActiveAlleles(cursor.counts, alts)) continue;
            // The difference is taken in 64 bits because a likelihood above 1 gives a negative
            // best, and a saturated PL minus that exceeds int32.
            int64_t rel = int64_t(phredScaledLikelihood(gl[cursor.index])) - best;
            call.pl.push_back(int32_t(std::min<int64_t>(rel, std::numeric_limits<int32_t>::max())));
        }
    }
    call.hasGQ = true;
    // With a single genotype considered, second still holds its start value, so the quality is
    // huge until writing caps it.
    call.gq = second - best;
}

std::string noCallGenotypeText(int ploidy) {
    std::string text;
    for (int i = 0; i < ploidy; ++i) {
        if (i) text += '/';
        text += '.';
    }
    return text;
}

std::string genotypeText(const std::vector<int>& counts, const std::vector<Allele>& alts) {
    std::string text;
    int number = 0;
    for (size_t a = 0; a < counts.size(); ++a) {
        // Dropped ALTs do not use up a number. If the first of two ALTs is dropped, counts (1,0,1)
        // give "0/1".
        if (a > 0 && alts[a - 1].length == 0) continue;
        for (int c = 0; c < counts[a]; ++c) {
            if (!text.empty()) text += '/';
            text += std::to_string(number);
        }
        ++number;
    }
    return text;
}

void writeSampleGenotype(VCFRecord& record, const char* sample, int ploidy,
                         const std::vector<Allele>& alts, const SampleGenotypeCall& call) {
    if (call.noCall) {
        record.appendFormat(sample, "GT", "%s", noCallGenotypeText(ploidy).c_str());
        return;
    }
    for (int32_t pl : call.pl) record.appendFormatInt(sample, "PL", pl);
    record.appendFormat(sample, "GT", "%s", genotypeText(call.counts, alts).c_str());
    // Capping happens in 64 bits, before the value is narrowed to int.
    if (call.hasGQ) record.appendFormatInt(sample, "GQ", int(std::min<int64_t>(call.gq, 99)));
}

void GQStatistics::add(int64_t gq) {
    sum += gq;
    sumOfSquares += double(gq) * double(gq);
    ++count;
}

double GQStatistics::mean() const {
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    return double(sum) / double(count);
}

double GQStatistics::stdDev() const {
    if (count <= 1) return std::numeric_limits<double>::quiet_NaN();
    double m = mean();
    // Sample deviation with n - 1 from the running sums: GQs 10, 20, 30 give (1400 - 20 * 60) / 2
    // = 100, hence 10.
    return std::sqrt((sumOfSquares - m * double(sum)) / double(count - 1));
}

void formatSite(VCFRecord& record, const std::string& contig, uint32_t pos, const Allele& ref,
                const std::vector<Allele>& alts, double qual, int alleleMask) {
    record.chrom = contig;
    record.pos = pos;
    // The end is exclusive: a REF of three bases at 100 ends at 103.
    record.end = pos + uint32_t(ref.length);
    record.ref = ref;
    record.alts.clear();
    for (const Allele& alt : alts)
        if (alt.length != 0) record.alts.push_back(alt);
    record.qual = qual;
    if (alleleMask & kAlleleBreakend) record.appendInfo("SVTYPE", "%s", "BND");
}

}  // namespace plx
