// The somatic calculation of one trimmed region: the haplotypes' events as
// candidate sites, every read scored against every haplotype and realigned
// to its best one, the area statistics, and per site the tumor and normal
// likelihoods (TLOD, NLOD), the somatic FILTER rules, the per-sample fields
// and the region-level event counts and phasing.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/hapcall/assemblystages.h"
#include "algo/hapcall/readlikelihoods.h"
#include "algo/vcall/phaser.h"
#include "algo/zavuzevuredo/region.h"
#include "algo/zavuzevuredo/tnannotators.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"
#include "base/check.h"
#include "base/profile.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/vcf/vcfcache.h"
#include "stats/log10math.h"

namespace plx {

namespace {

// Starting value for searches of a largest log10 likelihood: whatever finite value comes first
// replaces it, and if it survives, nothing explained the read or supported the allele.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// A read supports its best allele when it beats the second by more.
constexpr double kSupportMargin = 0.2;
// Slack of the site cover test on either side.
constexpr Locus kCoverSlack = 2;
// A read stays with the first of haplotypes that score within 1e-4 of each
// other, and keeps an insertion at either end as an insertion.
constexpr RealignRule kSomaticRealign{1e-4, false};
// Subtracted in log10 space to halve a sum, which gives the even mix of two alleles assumed for a
// heterozygous normal in somaticSiteLikelihoods.
const double kLog10Two = std::log10(2.0);

// Per-read lines of the site annotations: switched on by the first debug
// site and then left on for every walker, so they are atomic.
struct SiteDebugSwitches {
    std::atomic<bool> qss{false}, ad{false}, position{false};
};
// The function-local static is built once, on first use, even when several walkers arrive
// together. Writers and readers share this one object, so a debug site met by one walker also
// turns on lines for the others.
SiteDebugSwitches& siteDebug() {
    static SiteDebugSwitches switches;
    return switches;
}

void dumpAlleleRow(FILE* out, const char* prefix, size_t index, const ReadClip& clip,
                   int32_t normalIndex, const double* row, int columns);

// A negative index stands for an absent sample and matches no read, and neither does a read
// without a read group. Much of the code below tests only for the tumor and takes whatever fails
// the test as normal, so such reads land on the normal side there. annotateSampleFields asks for
// the exact sample and leaves them out.
bool ofSample(const Read& read, int32_t index) {
    return index >= 0 && read.readGroup && read.readGroup->sampleIndex == index;
}

// The best allele of a row when it beats the second by more than the
// support margin, else -1.
int supportedAllele(const double* row, int columns) {
    // Rows are log10, so the margin of 0.2 asks for a likelihood about 1.6 times that of the
    // runner-up. A row of -1.0 and -1.1 differs by 0.1 and supports nothing, while -1.0 and -3.0
    // supports the first. With no second allele to compare, the best one stands unchallenged.
    const auto [best, second] = bestTwoAlleles(row, columns);
    if (best < 0) return -1;
    if (second < 0) return best;
    return row[best] - row[second] > kSupportMargin ? best : -1;
}

// "<prefix>R<index> <name>\t<start+1>\t<kept length>\t<CIGAR>\t<N|T>\n", then
// the row's values.
void dumpAlleleRow(FILE* out, const char* prefix, size_t index, const ReadClip& clip,
                   int32_t normalIndex, const double* row, int columns) {
    std::fprintf(out, "%sR%d %s\t%u\t%d\t%s\t%c\n", prefix, int(index), clip.read->name,
                 unsigned(clip.rbeg + 1), clip.qend - clip.qbeg,
                 clip.read->getCigarString().c_str(), ofSample(*clip.read, normalIndex) ? 'N' : 'T');
    // The lists of filtered reads pass a null row, which leaves just the header line.
    if (!row) return;
    for (int a = 0; a < columns; ++a) std::fprintf(out, "\t%f", row[a]);
    std::fputc('\n', out);
}

// Median (mean of the middle two for an even count) and median absolute
// deviation; both -1 for no values.
void medianAndMad(std::vector<int>& values, double& median, double& mad) {
    // Stays -1 when there are no values. The offsets fed in are never negative, so callers can
    // tell this from a real median of 0. For 10, 12, 14, 20 the median is 13, the deviations are
    // 3, 1, 1, 7, and their median is 2.
    median = mad = -1;
    if (values.empty()) return;
    auto mid = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    // Works on a copy in double, so the caller's order survives and an even count can give a half.
    std::vector<double> v(values.begin(), values.end());
    median = mid(v);
    for (double& x : v) x = std::fabs(x - median);
    mad = mid(v);
}

// The read offset of reference position pos (the first aligned base at or
// after it); 0 when pos lies at or before the read start, -1 past it.
int32_t readOffsetAt(const Read& read, Locus pos) {
    // Compared as 64-bit signed values so that the two position types do not mix signedness.
    if (int64_t(pos) <= int64_t(read.pos)) return 0;
    AlignmentBlockIter it;
    read.beginBlocks(it, read.pos, read.end, kBlockMatch | kBlockDeletion);
    while (read.nextBlock(it)) {
        if (Locus(it.refEnd) <= pos) continue;
        // No read base is aligned to a position inside a deletion, so the query offset held by the
        // deletion block stands in for it.
        if (it.type == kBlockDeletion) return it.queryBegin;
        return it.queryBegin + int32_t(pos - Locus(it.refBegin));
    }
    return -1;
}

}  // namespace

// Assigns each informative read to one haplotype and describes how the reads spread over them. The
// rows of likelihoods, clips and readFlags share one read index, and order decides who wins a near
// tie. Returns false and leaves info untouched when no read of the chosen samples was scored, so a
// caller that divides by info.total must check the result first.
bool calcAreaInfo(size_t nHaps, const std::vector<int32_t>& order,
                  const std::vector<double>& likelihoods, const std::vector<ReadClip>& clips,
                  const std::vector<int>& readFlags, int32_t tumorIndex, bool tumor, bool normal,
                  AreaInfo& info) {
    std::vector<int32_t> counts(nHaps, 0);
    int32_t total = 0, placed = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        const bool isTumor = ofSample(*clips[r].read, tumorIndex);
        if (isTumor ? !tumor : !normal) continue;
        const double* row = likelihoods.data() + r * nHaps;
        // A NaN in the first column marks a read that was never scored. It stays out of the total,
        // unlike a scored but uninformative read.
        if (nHaps == 0 || std::isnan(row[0])) continue;
        ++total;
        if (!(readFlags[r] & CLIP_INFORMATIVE)) continue;
        int32_t best = -1;
        double bestValue = kNegInf;
        for (const int32_t h : order) {
            // The 1e-6 makes a later haplotype win only by a real gain. As order runs from the
            // best assembly score down, rounding noise cannot move a read from a better haplotype
            // to a worse one.
            if (row[h] - 1e-6 > bestValue) {
                best = h;
                bestValue = row[h];
            }
        }
        // All minus infinity: no haplotype explains it.
        if (best < 0) continue;
        ++counts[size_t(best)];
        ++placed;
    }
    if (total == 0) return false;
    info.total = total;
    // Holds both the reads without the informative flag and those that no haplotype explained.
    info.uninformative = total - placed;
    info.haplotypes = int32_t(nHaps);
    double entropy = 0;
    for (const int32_t c : counts) {
        if (c > 0) {
            const double p = double(c) / total;
            entropy -= p * std::log(p);
        }
    }
    // Each unplaced read counts as a group of its own, which raises the entropy. With 10 reads
    // placed 6 and 2 and 2 left over, the natural-log terms are 0.306 + 0.322 + 2 * 0.230, about
    // 1.089.
    if (info.uninformative > 0) {
        const double p = 1.0 / total;
        entropy += info.uninformative * -(p * std::log(p));
    }
    info.entropy = entropy;
    // With one or two haplotypes every placed read is in the top two. The branch also keeps
    // partial_sort from being asked for two elements of a shorter vector.
    if (nHaps < 3) {
        info.topTwo = placed;
    } else {
        std::vector<int32_t> sorted = counts;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        info.topTwo = sorted[0] + sorted[1];
    }
    return true;
}

// Lets one read of an overlapping pair speak at a site, by setting CLIP_ALLELE_PASS_OVERLAP on the
// reads that may count. Needs CLIP_KEPT set beforehand. It uses links as working space and
// restores the pairing at the end, so the same vector serves the next site.
void removeOverlappingMates(Locus locus, const std::vector<ReadClip>& clips,
                            const std::vector<double>& likelihoods, int columns,
                            int32_t tumorIndex, std::vector<int>& links, std::vector<int>& flags) {
    const int n = int(clips.size());
    if (n == 0) return;
    // Clears links that point forward or to the read itself, including the self links left by the
    // previous site. Only a later mate still points back, so the main loop meets a pair once, at
    // its second read.
    for (int i = 0; i < n; ++i) {
        if (links[size_t(i)] >= i) links[size_t(i)] = -1;
    }
    auto covers = [locus](const ReadClip& c) { return c.rbeg <= locus && locus < c.rend; };
    for (int i = 0; i < n; ++i) {
        if (!(flags[size_t(i)] & CLIP_KEPT)) continue;
        const double* row = likelihoods.data() + size_t(i) * size_t(columns);
        PLX_ASSERT(!std::isnan(*row));
        flags[size_t(i)] |= CLIP_ALLELE_PASS_OVERLAP;
        const int m = links[size_t(i)];
        if (m < 0) {
            // The self link says that this read was kept, so its later mate can find it through
            // links.
            links[size_t(i)] = i;
            continue;
        }
        // The earlier mate's slot names the kept read to compare with. If it is still -1 the
        // earlier mate was not kept, so the present read takes the slot and passes unopposed.
        const int b = links[size_t(m)];
        if (b < 0) {
            links[size_t(m)] = i;
            continue;
        }
        // Both mates must cover the locus to be two readings of one base. If either does not, both
        // keep their pass mark.
        if (!(flags[size_t(b)] & CLIP_KEPT) || !covers(clips[size_t(i)]) || !covers(clips[size_t(b)])) {
            continue;
        }
        const double* other = likelihoods.data() + size_t(b) * size_t(columns);
        const int g = bestTwoAlleles(row, columns).first;
        const int h = bestTwoAlleles(other, columns).first;
        auto unmark = [&flags](int k) { flags[size_t(k)] &= ~CLIP_ALLELE_PASS_OVERLAP; };
        if (g == h) {
            // The mates agree, so the one with the higher likelihood stays. On a tie the earlier
            // read is dropped.
            unmark(other[g] > row[g] ? i : b);
        } else if (ofSample(*clips[size_t(i)].read, tumorIndex)) {
            unmark(i);
            unmark(b);
        } else {
            // In the normal a disagreement is settled for the alternate: the earlier mate stays if
            // its best allele is not the reference, otherwise the later one stays. Evidence
            // against a somatic call is thus not lost.
            unmark(h != 0 ? i : b);
        }
    }
    // Rebuilds two-way links. A later read j that points to i makes i point to j again, and a read
    // without a mate keeps a self link or -1.
    for (int j = 0; j < n; ++j) {
        if (links[size_t(j)] >= 0) links[size_t(links[size_t(j)])] = j;
    }
}

// Measures how far allele counts are from a clean genotype: the first term is 0 when one allele
// has all reads, the second when two alleles share them evenly. Counts 45 and 5 give min(5, 40) =
// 5, while 25 and 25 give min(25, 0) = 0. Needs at least two counts.
int contaminationScore(std::vector<int> counts, int total) {
    std::sort(counts.begin(), counts.end());
    const int m1 = counts[counts.size() - 1];
    const int m2 = counts[counts.size() - 2];
    return std::min(total - m1, total - 2 * m2);
}

// Marks the reads of one sample side that survive with CLIP_KEPT. It first finds the removal that
// brings the allele counts closest to a clean genotype, then drops that many reads per allele.
// Reads that support no allele are not counted and stay. The second member of each alleles entry
// is its column in likelihoods, so the list may be sorted freely while the counts follow the
// columns.
void contaminationDownsample(const std::vector<ReadClip>& clips, std::vector<int>& flags, int mask,
                             bool tumor, int32_t tumorIndex, double fraction, int32_t mode,
                             const std::vector<double>& likelihoods,
                             const std::vector<std::pair<std::string, int>>& alleles) {
    const size_t nAlleles = alleles.size();
    PLX_ASSERT(likelihoods.size() == clips.size() * nAlleles);
    std::vector<int> best(clips.size(), -1);
    std::vector<int> counts(nAlleles, 0);
    int total = 0;
    auto eligible = [&](size_t r) {
        return (flags[r] & mask) == mask && ofSample(*clips[r].read, tumorIndex) == tumor;
    };
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!eligible(r)) continue;
        const int a = supportedAllele(likelihoods.data() + r * nAlleles, int(nAlleles));
        if (a < 0) continue;
        best[r] = a;
        ++counts[size_t(a)];
        ++total;
    }
    // Truncated, so a shallow site may lose nothing: 9 supporting reads at a fraction of 0.1 give
    // 0.
    const int numToRemove = int(total * fraction);
    std::vector<int> target = counts;
    if (numToRemove > 0 && nAlleles >= 2) {
        int score = contaminationScore(counts, total);
        // Tries to take the whole amount from one allele or half from each of two. With counts 45
        // and 5 and 5 reads to remove, emptying the second allele lowers the score from 5 to 0 and
        // becomes the target. Only a strict gain replaces the target, so among equal choices the
        // order of alleles decides.
        for (const auto& [ti, ai] : alleles) {
            for (const auto& [tj, aj] : alleles) {
                std::vector<int> q = counts;
                int newTotal;
                if (ai == aj) {
                    q[size_t(ai)] = std::max(0, q[size_t(ai)] - numToRemove);
                    newTotal = total - counts[size_t(ai)] + q[size_t(ai)];
                } else {
                    // An odd amount loses one read here: 5 takes 2 from each allele.
                    const int h = numToRemove / 2;
                    q[size_t(ai)] = std::max(0, q[size_t(ai)] - h);
                    q[size_t(aj)] = std::max(0, q[size_t(aj)] - h);
                    newTotal = total - counts[size_t(ai)] - counts[size_t(aj)] + q[size_t(ai)] +
                               q[size_t(aj)];
                }
                const int s = contaminationScore(q, newTotal);
                if (s < score) {
                    target = q;
                    score = s;
                }
            }
        }
    }
    std::vector<int> remove(nAlleles), left(counts), seed(nAlleles);
    for (size_t a = 0; a < nAlleles; ++a) {
        // The number of reads still to drop for each allele, never negative because the target
        // only lowers counts.
        remove[a] = counts[a] - target[a];
        // Wraps like the 32-bit generator it reproduces.
        seed[a] = int32_t(uint32_t(counts[a]) * 32719u + uint32_t(remove[a]));
    }
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!eligible(r)) continue;
        const int a = best[r];
        bool stays = true;
        if (a >= 0 && remove[size_t(a)] > 0) {
            if (mode != 0) {
                const int32_t k = int32_t(uint32_t(seed[size_t(a)]) * 32719u + 32722u) % 32749;
                // Compares a draw below the number of reads left with the number still to drop, so
                // each read's chance follows the remaining quota. When the two numbers are equal
                // the draw is always below the quota and the read goes, hence exactly the planned
                // number is dropped. The reduced draw is also the seed of the next one.
                seed[size_t(a)] = k % left[size_t(a)];
                stays = seed[size_t(a)] >= remove[size_t(a)];
            } else {
                // Mode 0 draws nothing and drops the first supporting reads in clip order until
                // the quota is used up.
                stays = false;
            }
            if (!stays) --remove[size_t(a)];
            --left[size_t(a)];
        } else if (a >= 0) {
            --left[size_t(a)];
        }
        if (stays) flags[r] |= CLIP_KEPT;
    }
}

// Counts how often the inserted or deleted unit repeats in the reference and in the alternate.
// Both alleles start with the anchor base, and following starts just after it, so it includes the
// reference allele's own bases. For CAA to C on C followed by five A, with unit A, the counts are
// 5 and 3. unitLength is set only when both counts are non-zero.
TandemRepeat tandemRepeat(const Allele& ref, const Allele& alt, const char* following,
                          int32_t followingLength) {
    TandemRepeat out;
    const int32_t lRef = ref.length - 1, lAlt = alt.length - 1;
    // Alleles of equal length are no indel, and an empty allele has no anchor base to skip.
    if (lRef == lAlt || lRef < 0 || lAlt < 0) return out;
    // The longer allele holds the inserted or deleted bases, so the unit is taken from it.
    const char* s = lRef > lAlt ? ref.bases + 1 : alt.bases + 1;
    const int32_t sLength = std::max(lRef, lAlt);
    const int32_t u = shortestRepeatUnit(s, sLength);
    const std::string unit(s, size_t(u));
    auto leading = [&](const char* x, int32_t l) {
        int32_t m = 0;
        while (m < l && x[m] == unit[size_t(m % u)]) ++m;
        return m;
    };
    auto following_ = [&](int32_t l) {
        // Starts at phase l, as if the following bases came after an allele of l bases, so the
        // match is right even where l is no multiple of the unit.
        int32_t c = 0;
        while (c < followingLength && following[c] == unit[size_t((l + c) % u)]) ++c;
        return c;
    };
    const int32_t mRef = leading(ref.bases + 1, lRef), mAlt = leading(alt.bases + 1, lAlt);
    const int32_t cRef = following_(lRef), cAlt = following_(lAlt);
    // The allele's own units are added for the phase and taken off again, since following already
    // holds them. Inserting AT before ATAT gives (4 + 0) / 2 - 0 = 2 for the reference.
    const int32_t refUnits = mRef == lRef ? (cRef + lRef) / u - lRef / u : 0;
    const int32_t altTotal = mAlt == lAlt ? cAlt + lAlt : mAlt;
    // The alternate replaces the reference allele, whose units are therefore subtracted. In the
    // same example the alternate has (4 + 2) / 2 - 0 = 3 units.
    const int32_t altUnits = altTotal / u - mRef / u;
    out.refUnits = refUnits;
    out.altUnits = altUnits;
    if (refUnits != 0 && altUnits != 0) {
        out.unitLength = u;
        out.unit = unit;
    }
    return out;
}

// Turns the allele rows of the reads that passed the overlap step into one log10 likelihood per
// allele and sample. Column 0 is the reference. The tumor is modelled with the allele fraction
// seen in the reads and the normal with a fixed half, so the caller gets TLOD as tumor[k] -
// tumor[0] and NLOD as normal[0] - normal[k].
void somaticSiteLikelihoods(const std::vector<ReadClip>& clips, const std::vector<int>& flags,
                            const std::vector<int>& links, const std::vector<double>& L,
                            int columns, int32_t tumorIndex, SiteLikelihoods& out) {
    const size_t nReads = clips.size();
    const size_t nColumns = size_t(columns);
    out.tumorCounts.assign(nColumns, 0);
    out.normalCounts.assign(nColumns, 0);
    out.fraction.assign(nColumns, 0.0);
    out.tumor.assign(nColumns, 0.0);
    out.normal.assign(nColumns, 0.0);
    std::vector<int>& c = out.tumorCounts;
    for (size_t r = 0; r < nReads; ++r) {
        if (!(flags[r] & CLIP_ALLELE_PASS_OVERLAP)) continue;
        const int a = supportedAllele(L.data() + r * nColumns, columns);
        if (a < 0) continue;
        if (ofSample(*clips[r].read, tumorIndex)) {
            // Tumor reads of mapping quality 0 do not shape the allele fraction, though they still
            // enter the tumor sums below.
            if (clips[r].read->mapq != 0) ++c[size_t(a)];
        } else {
            ++out.normalCounts[size_t(a)];
        }
    }
    for (size_t k = 1; k < nColumns; ++k) {
        // The fraction is taken against the reference alone, so reads of other alternates do not
        // dilute it. Counts of 45 and 5 give 0.1.
        const int sum = c[0] + c[k];
        out.fraction[k] = sum > 0 ? double(c[k]) / sum : 0.0;
    }
    for (size_t r = 0; r < nReads; ++r) {
        if (!(flags[r] & CLIP_ALLELE_PASS_OVERLAP)) continue;
        const double* row = L.data() + r * nColumns;
        const Read& read = *clips[r].read;
        if (ofSample(read, tumorIndex)) {
            out.tumor[0] += row[0];
            for (size_t k = 1; k < nColumns; ++k) {
                const double fk = out.fraction[k];
                // Adds log10(f * P(read|alt) + (1 - f) * P(read|ref)). Without a supporting read f
                // is 0, its logarithm is minus infinity and only the reference term is left, so
                // the allele gains nothing over the reference.
                out.tumor[k] += approximateLog10SumLog10(std::log10(fk) + row[k],
                                                         std::log10(1 - fk) + row[0]);
            }
        } else {
            // A later mate that was scored speaks for the pair's mapping.
            int mapq = read.mapq;
            const int m = links[r];
            // Relies on removeOverlappingMates having restored the links. The comparison with r
            // picks out the later mate and passes over -1 and self links.
            if (m > int(r) && (flags[size_t(m)] & CLIP_PASS_BASE_FILTER)) {
                mapq = clips[size_t(m)].read->mapq;
            }
            if (mapq == 0) continue;
            out.normal[0] += row[0];
            for (size_t k = 1; k < nColumns; ++k) {
                // The even mix of both alleles. A read with 0 for the reference and -4 for the
                // alternate adds about -0.301 here and 0 to normal[0], so each clear reference
                // read raises NLOD by about 0.3.
                out.normal[k] += approximateLog10SumLog10(row[k], row[0]) - kLog10Two;
            }
        }
    }
}

std::vector<int32_t> haplotypeOrder(const std::vector<const Haplotype*>& haplotypes) {
    std::vector<int32_t> order(haplotypes.size());
    std::iota(order.begin(), order.end(), 0);
    // The stable sort starts from ascending indices, which is what keeps equal scores in index
    // order.
    std::stable_sort(order.begin(), order.end(), [&haplotypes](int32_t a, int32_t b) {
        return haplotypes[size_t(a)]->score > haplotypes[size_t(b)]->score;
    });
    return order;
}

// The pointer refers to a literal or to the name string held by algo_, so it must not outlive that
// string.
const char* ZAvuzevuredo::Engine::sampleKey(bool tumor) const {
    if (!algo_->useRealSampleName_) return tumor ? "TUMOR" : "NORMAL";
    return tumor ? algo_->tumorSample_.c_str() : algo_->normalSample_.c_str();
}

namespace {

// The query also returns records that start earlier and reach over pos, such as a long deletion.
// Only one that starts at pos counts. The cache must already hold the region, which calcRegion
// sees to.
bool hasRecordAt(VCFCache& cache, Locus pos) {
    std::vector<const VCFRecordView*> records;
    cache.getOverlapping(pos, pos + 1, records);
    return std::any_of(records.begin(), records.end(),
                       [pos](const VCFRecordView* r) { return r->pos == pos; });
}

// A REF or ALT text of a known-sites file as the caller's alleles hold it:
// a symbolic one ("<NON_REF>") by its one-byte code, empty when unknown.
std::string_view knownAlleleText(const char* text, size_t length) {
    // The length test leaves an empty "<>" as plain text. The result views the input or the
    // symbolic code and copies nothing.
    if (length > 2 && text[0] == '<' && text[length - 1] == '>') {
        const char* code = symbolicAllele(text, int(length));
        return std::string_view(code, code[0] ? 1 : 0);
    }
    return std::string_view(text, length);
}

}  // namespace

// A null dbsnp counts as no hit. The databases are asked about the position only, so an entry with
// different alleles is still a hit.
KnownSiteHits knownSiteHits(VCFCache* dbsnp, const std::vector<std::unique_ptr<VCFCache>>& cosmic,
                            Locus pos) {
    KnownSiteHits hits;
    hits.dbsnp = dbsnp && hasRecordAt(*dbsnp, pos);
    for (const auto& c : cosmic) hits.cosmic = hits.cosmic || hasRecordAt(*c, pos);
    return hits;
}

// Sets the ID and the DB flag from the first entry that has the same start, the same REF and the
// record's first ALT among its alternates. The texts must be equal as written, so the same change
// with more reference bases around it does not match.
void annotateKnownSite(VCFCache& dbsnp, Locus pos, VCFRecord& record) {
    if (record.alts.empty()) return;
    std::vector<const VCFRecordView*> records;
    dbsnp.getOverlapping(pos, pos + 1, records);
    const std::string_view ref(record.ref.bases, size_t(record.ref.length));
    const std::string_view alt(record.alts[0].bases, size_t(record.alts[0].length));
    for (const VCFRecordView* r : records) {
        if (r->pos != pos) continue;
        const char* refText = r->column(VCFRecordView::kRef);
        if (knownAlleleText(refText, std::strlen(refText)) != ref) continue;
        const char* alts = r->column(VCFRecordView::kAlt);
        // Walks the comma-separated ALT column in place. The last entry has no comma and ends at
        // the terminator.
        for (const char* p = alts;;) {
            const char* comma = std::strchr(p, ',');
            const size_t n = comma ? size_t(comma - p) : std::strlen(p);
            if (knownAlleleText(p, n) == alt) {
                record.id = r->column(VCFRecordView::kId);
                record.setInfoFlag("DB", true);
                return;
            }
            if (!comma) break;
            p = comma + 1;
        }
    }
}

// Decides which NLOD threshold callRegion applies at the site.
bool ZAvuzevuredo::Engine::isGermlineRiskSite(Locus pos, int32_t debugFlags) const {
    const KnownSiteHits hits = knownSiteHits(snpDb_.get(), cosmic_, pos);
    if (debugFlags & 0x100) {
        std::fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", hits.dbsnp ? 't' : 'f',
                     hits.cosmic ? 't' : 'f', hits.germlineRisk() ? 't' : 'f');
    }
    return hits.germlineRisk();
}

// Matches by start position alone. An entry with any alleles there puts the site in the panel.
bool ZAvuzevuredo::Engine::inPanelOfNormals(Locus pos) const {
    std::vector<const VCFRecordView*> records;
    for (const auto& p : pon_) {
        records.clear();
        p->getOverlapping(pos, pos + 1, records);
        for (const VCFRecordView* r : records) {
            if (r->pos == pos) return true;
        }
    }
    return false;
}

void ZAvuzevuredo::Engine::annotateDbsnp(Locus pos, VCFRecord& record) const {
    if (snpDb_) annotateKnownSite(*snpDb_, pos, record);
}

// Does the costly part of a region: events, clips, read likelihoods, realignment and area figures,
// all left in region.scores for calcRegion. It may run as a pool job ahead of the walker, so it
// does not touch the known-site caches. It runs once per region, and sc.debug must be set before
// the call.
void ZAvuzevuredo::Engine::scoreRegion(RegionData& region) {
    const Interval& callable = region.callable;
    const Interval& extended = region.extended;
    RegionData::Scores& sc = region.scores;

    // With given alleles only their sites are called.
    const bool givenOnly = givenAlleles != nullptr;
    // Empties region.given, so a second scoring would start without the given sites.
    sc.varMap = std::move(region.given);
    {
        static ProfileCounter* const counter = getProfileCounter("build_variants");
        ProfileTimer timer(counter);
        sc.ref = addHaplotypeEvents(region.haplotypes, kAlleleSNP | kAlleleIndel, givenOnly,
                                    sc.varMap, sc.hapAlleles, sc.hapList);
    }
    const size_t nHaps = sc.hapList.size();

    std::vector<ReadClip>& clips = sc.clips;
    std::vector<int>& links = sc.links;
    {
        static ProfileCounter* const counter = getProfileCounter("clip_region");
        ProfileTimer timer(counter);
        if (param_.clip_by_minbq) {
            // Quality-trimmed clips, mates paired by name.
            makeReadClips(extended.start, extended.end, uint8_t(param_.min_base_qual2), region.reads,
                          clips, kClipOverhang);
            // The index into clips identifies a read from here on: links, flags, the matrix rows,
            // working and realigned all use it, so nothing may reorder or erase clips later.
            links.assign(clips.size(), -1);
            std::unordered_map<std::string_view, int> seen(10);
            for (int i = 0; i < int(clips.size()); ++i) {
                // When the name is already there, emplace returns the earlier entry, and the two
                // reads are linked both ways. The keys view the read names and are needed only
                // within this block.
                const auto [at, fresh] = seen.emplace(clips[size_t(i)].read->name, i);
                if (!fresh) {
                    links[size_t(i)] = at->second;
                    links[size_t(at->second)] = i;
                }
            }
        } else {
            makeRegionClips(extended.start, extended.end, region.reads, clips, links);
        }
    }
    const int32_t debug = sc.debug;
    if (debug & 0x20) dumpReadClips(stderr, clips);

    std::vector<int>& flags = sc.flags;
    std::vector<double>& matrix = sc.matrix;
    const PairHmmTrace trace{stderr, &callable, debug, algo_->normalIndex_};
    // Fills flags and one matrix row per clip with a column per haplotype. Later code takes NaN in
    // the first column as not scored.
    tumorNormalLikelihoods(*algo_->pairHMM_, clips, sc.hapAlleles, algo_->normalIndex_,
                           param_.min_map_qual, param_.phmm_chunk_size, context->pool, 0, flags,
                           matrix, debug ? &trace : nullptr, region.screenTumor);

    std::vector<ReadClip>& working = sc.working;
    // Realignment changes the clips, and the original ones are still needed below for their
    // lengths.
    working = clips;
    std::vector<int32_t> best(clips.size(), -1);
    sc.realigned.resize(clips.size());
    // Timed as "realign" per chunk by the realignment itself.
    realignReads(sc.hapList, matrix, *sc.ref, working, best, sc.realigned, context->pool,
                 debug & 0x10, kSomaticRealign);

    // Informative: some haplotype explains the read within its error allowance.
    for (size_t r = 0; r < working.size(); ++r) {
        const double* row = matrix.data() + r * nHaps;
        if (nHaps == 0 || std::isnan(row[0])) continue;
        // Allows one error per 50 bases, rounded up and capped, at 4 log10 units each. A clip of
        // 151 bases gives ceil(3.02) = 4 errors and a floor of -16, if the cap permits 4.
        const double errors = std::min(std::ceil(0.02 * (clips[r].qend - clips[r].qbeg)),
                                       param_.max_error_per_read);
        const double k = -4 * errors;
        if (std::any_of(row, row + nHaps, [k](double v) { return v >= k; })) {
            flags[r] |= CLIP_INFORMATIVE;
        }
    }

    // Haplotypes by score, best first; ties by index so the area figures
    // do not depend on the sort.
    const std::vector<int32_t> order = haplotypeOrder(sc.hapList);
    // haveArea stays false when no read was scored, which later suppresses the area line and its
    // divisions by the total.
    if (!algo_->areaInfoPath_.empty()) {
        sc.haveArea = calcAreaInfo(nHaps, order, matrix, working, flags, algo_->tumorIndex_, true,
                                   true, sc.both);
    }
    if (param_.ann_entropy) {
        // The results may be ignored here: without scored reads of a sample its AreaInfo keeps its
        // initial values.
        calcAreaInfo(nHaps, order, matrix, working, flags, algo_->tumorIndex_, true, false,
                     sc.tumorArea);
        calcAreaInfo(nHaps, order, matrix, working, flags, algo_->tumorIndex_, false, true,
                     sc.normalArea);
    }
    // Tells calcRegion to use these results and not to score again.
    region.scored = true;
}

// Finishes a region by loading the known-site caches, scoring it if no job has done so, calling
// its sites and writing the area line. The fetch must come first, because the lookups by position
// during calling read from these caches.
void ZAvuzevuredo::Engine::calcRegion(RegionData& region) {
    const Interval& callable = region.callable;
    const Interval& extended = region.extended;
    if (snpDb_) snpDb_->fetch(extended.start, extended.end);
    for (auto& c : cosmic_) c->fetch(extended.start, extended.end);
    for (auto& p : pon_) p->fetch(extended.start, extended.end);

    RegionData::Scores& sc = region.scores;
    if (!region.scored) {
        // scoreRegion reads this level, so it is set before the call.
        sc.debug = algo_->debug_.levelIn(callable.contig, callable.start, callable.end);
        scoreRegion(region);
    }
    const int32_t debug = sc.debug;
    const size_t nHaps = sc.hapList.size();
    const std::vector<ReadClip>& working = sc.working;
    const std::vector<double>& matrix = sc.matrix;
    std::vector<int>& flags = sc.flags;

    if (debug & 0x10) {
        for (const Haplotype* h : sc.hapList) {
            std::fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP",
                         int(h->location.start + 1), static_cast<unsigned long>(h->length),
                         cigarToString(h->cigar).c_str());
            std::fwrite(h->bases, 1, size_t(h->length), stderr);
            std::fputc('\n', stderr);
        }
        // Prints the tumor reads first, then the others.
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t r = 0; r < working.size(); ++r) {
                if (!(flags[r] & CLIP_INFORMATIVE)) continue;
                if (ofSample(*working[r].read, algo_->tumorIndex_) != (pass == 0)) continue;
                const ReadClip& c = working[r];
                std::fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c", int(r), c.read->name,
                             unsigned(c.rbeg + 1), c.qend - c.qbeg,
                             c.read->getCigarString().c_str(),
                             ofSample(*c.read, algo_->normalIndex_) ? 'N' : 'T');
                for (size_t h = 0; h < nHaps; ++h) std::fprintf(stderr, "\t%f", matrix[r * nHaps + h]);
                std::fputc('\n', stderr);
            }
        }
    }

    int32_t phased = 0;
    {
        static ProfileCounter* const counter = getProfileCounter("call_region");
        ProfileTimer timer(counter);
        // Passes pointers into region.scores, with no copies. callRegion rewrites the flags and
        // links at every site, so neither holds region-wide results once it has run.
        CallInput in{&sc.varMap, &sc.hapAlleles, &sc.working, &sc.links, &sc.flags, &sc.matrix,
                     nHaps, debug};
        callRegion(region, in, sc.tumorArea, sc.normalArea, phased);
    }

    // Comes after callRegion because the line includes the phased length. haveArea also ensures a
    // total above zero for the two ratios.
    if (sc.haveArea && area_) {
        AreaInfo& both = sc.both;
        both.phased = phased;
        std::fprintf(area_, "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", callable.contig,
                     int(callable.start + 1), int(callable.end), both.total, both.topTwo,
                     both.uninformative, double(both.topTwo) / both.total,
                     double(both.uninformative) / both.total, both.entropy, both.haplotypes,
                     both.phased);
    }
}

// Adds one sample's allele depths, quality sums and read-count fields for alternate k, and hands
// the alternate's quality sum and depth back for the normal-evidence filter. CLIP_ANNOTATE must
// already be set for the site.
void ZAvuzevuredo::Engine::annotateSampleFields(VCFRecord& record,
                                                const std::vector<ReadClip>& clips,
                                                const std::vector<int>& flags,
                                                const std::vector<double>& L, int columns, int k,
                                                Locus p, bool tumor, int& altQualSum,
                                                int& altCount) const {
    const int32_t index = tumor ? algo_->tumorIndex_ : algo_->normalIndex_;
    const char* key = sampleKey(tumor);
    // This helper and the rank sums take the number of alternates and a zero-based alternate,
    // hence the two subtractions from column numbers.
    addOxoGReadCounts(record, clips, flags, L, columns - 1, k - 1, index, key, !tumor);
    int qss[2] = {0, 0}, ad[2] = {0, 0};
    for (size_t r = 0; r < clips.size(); ++r) {
        const double* row = L.data() + r * size_t(columns);
        if (std::isnan(row[0]) || !(flags[r] & CLIP_ANNOTATE)) continue;
        const Read& read = *clips[r].read;
        if (!ofSample(read, index)) continue;
        // AD compares only the reference and the called allele, so a read that fits a third allele
        // best can still count. QSS below asks for the best of all columns.
        if (row[0] - row[k] > kSupportMargin) ++ad[0];
        if (row[k] - row[0] > kSupportMargin) {
            ++ad[1];
            if (siteDebug().ad) {
                std::fprintf(stderr, "AD alt for %s : R%d %s \n", key, int(r), read.name);
            }
        }
        // This test follows the AD counts, so tumor reads of mapping quality 0 or 255 count in AD
        // but not in QSS. Normal reads are not held to it.
        if (tumor && (read.mapq < 1 || read.mapq > 254)) continue;
        const int a = supportedAllele(row, columns);
        // The read must reach past the site and support the reference or the called allele.
        // Support for another alternate adds to neither sum.
        if (a < 0 || int64_t(read.end) <= int64_t(p) || (a != 0 && a != k)) continue;
        const int32_t offset = readOffsetAt(read, p);
        if (offset < 0 || offset >= read.length) continue;
        const int q = const_cast<Read&>(read).quals()[offset];
        qss[a == 0 ? 0 : 1] += q;
        if (a != 0 && siteDebug().qss) std::fprintf(stderr, "QSS alt : %s %d\n", read.name, q);
    }
    record.appendFormat(key, "QSS", "%d,%d", qss[0], qss[1]);
    record.appendFormat(key, "AD", "%d,%d", ad[0], ad[1]);
    if (param_.per_sample_rank_sums) {
        addPerSampleRankSums(record, clips, flags, L, columns - 1, k - 1, index, key, !tumor);
    }
    altQualSum = qss[1];
    altCount = ad[1];
}

// Gives the shared annotators the site as if only the called alternate existed. The edited copies
// go into member buffers, so the caller's data stays intact, and ctx points to them only for the
// duration of the call. One engine must therefore not run this twice at the same time.
void ZAvuzevuredo::Engine::runAnnotators(VCFRecord& record, Locus p,
                                         const std::vector<Allele>& alternates, int k,
                                         const std::vector<ReadClip>& clips,
                                         const std::vector<int>& flags,
                                         const std::vector<double>& L) {
    const std::vector<Annotator*>& annotators = algo_->annotators();
    if (annotators.empty()) return;
    const size_t columns = alternates.size() + 1;
    annotationAlts_.assign(alternates.begin(), alternates.end());
    for (size_t a = 0; a < annotationAlts_.size(); ++a) {
        // Other alternates are blanked by length and not erased, so that allele positions still
        // match the likelihood columns.
        if (int(a) != k - 1) annotationAlts_[a].length = 0;
    }
    annotationLikelihoods_.assign(L.begin(), L.end());
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!(flags[r] & CLIP_ANNOTATE)) {
            // NaN in the first column is the mark of an unscored read, used here to hide reads
            // that are not for annotation.
            annotationLikelihoods_[r * columns] = std::numeric_limits<double>::quiet_NaN();
        }
    }
    AnnotationContext ctx;
    ctx.pos = p;
    ctx.ref = &record.ref;
    ctx.alts = &annotationAlts_;
    ctx.clips = &clips;
    ctx.readLikelihoods = annotationLikelihoods_.data();
    // Computed after the blanking, from the edited list.
    ctx.alleleTypeMask = alleleTypeMask(record.ref, annotationAlts_);
    ctx.header = header;
    ctx.contig = record.chrom.c_str();
    for (const Annotator* annotator : annotators) annotator->annotate(record, ctx);
}

// Gives the half-open reference range whose reads count for the site. Without given alleles it is
// the longest reference allele: position 100 with three bases covers 100 to 103, the end excluded.
RefStretch ZAvuzevuredo::Engine::siteSpan(std::span<const VarMapEntry> entries, Locus p,
                                          const SiteAlleles& site, const RegionData& region) const {
    if (!givenAlleles) return RefStretch{p, p + Locus(site.maxRef)};
    const Locus refStart = region.padded.start;
    return givenSiteSpan(entries, p, region.ref.data(), refStart,
                         refStart + Locus(region.ref.size()));
}

// Reduces the haplotype scores to one score per allele for a site and lists the alleles for
// downsampling. It also resets the per-site flags, so it has to run before the other steps of the
// site.
void ZAvuzevuredo::Engine::siteAlleleLikelihoods(
    const CallInput& in, const SiteAlleles& site, RefStretch over, const char* siteRef,
    std::vector<double>& L, std::vector<std::pair<std::string, int>>& display) {
    const std::vector<ReadClip>& clips = *in.clips;
    std::vector<int>& flags = *in.flags;
    const std::vector<double>& matrix = *in.matrix;
    const size_t nHaps = in.nHaps;
    const size_t nReads = clips.size();
    const size_t n = site.alleles.size();
    const int columns = int(n + 1);

    L.assign(nReads * size_t(columns), std::numeric_limits<double>::quiet_NaN());
    for (size_t r = 0; r < nReads; ++r) {
        // Keeps the two marks that hold for the whole region and clears the rest. Otherwise the
        // kept, overlap and annotation marks of the previous site would carry over.
        flags[r] &= CLIP_PASS_BASE_FILTER | CLIP_INFORMATIVE;
        const ReadClip& c = clips[r];
        // Extends the clip over its clipped bases. With rbeg 1000 and qbeg 5 the read reaches back
        // to 995. Near the contig start the difference would fall below zero, so it is held at 0.
        const Locus fullStart = c.rbeg > Locus(c.qbeg) ? c.rbeg - Locus(c.qbeg) : 0;
        const Locus fullEnd = c.rend + Locus(c.read->length - c.qend);
        if (!(fullStart < over.end + kCoverSlack && over.start < fullEnd + kCoverSlack)) continue;
        flags[r] |= CLIP_COVERS_SITE;
        const double* row = matrix.data() + r * nHaps;
        // These reads keep their NaN row although they are marked as covering the site.
        if ((flags[r] & 3) != 3 || std::isnan(row[0])) continue;
        double* out = L.data() + r * size_t(columns);
        for (int a = 0; a < columns; ++a) {
            double v = kNegInf;
            // An allele is as likely as the best haplotype that carries it. One without a
            // supporting haplotype stays at minus infinity.
            for (const int32_t h : site.support[size_t(a)]) v = std::max(v, row[h]);
            out[a] = v;
        }
    }
    display.clear();
    display.emplace_back(std::string(siteRef, size_t(site.maxRef)), 0);
    for (size_t k = 0; k < n; ++k) {
        display.emplace_back(std::string(site.alleles[k].bases, size_t(site.alleles[k].length)),
                             int(k + 1));
    }
    // The reference stays first and the alternates are sorted by text. Each entry keeps its column
    // number, so the downsampling tries alleles in a fixed order yet still addresses the right
    // columns.
    std::sort(display.begin() + 1, display.end());
}

// Goes through the region's sites in order and keeps at most one record for each, for the
// alternate with the highest TLOD. Within a site the order is fixed: likelihoods, downsampling,
// mate overlap, sample likelihoods, then annotations and filters. Records are held back until the
// end, because event counts and phasing need all of them. The phased length is added to phasedOut,
// not assigned.
void ZAvuzevuredo::Engine::callRegion(RegionData& region, const CallInput& in,
                                      const AreaInfo& tumorArea, const AreaInfo& normalArea,
                                      int32_t& phasedOut) {
    const Interval& callable = region.callable;
    const VarMap& varMap = *in.varMap;
    const std::vector<ReadClip>& clips = *in.clips;
    std::vector<int>& flags = *in.flags;
    std::vector<int>& links = *in.links;
    const size_t nHaps = in.nHaps;
    const size_t nReads = clips.size();
    const int32_t debug = in.debug;
    const int32_t tumorIndex = algo_->tumorIndex_, normalIndex = algo_->normalIndex_;
    const bool haveNormal = normalIndex >= 0;
    const char* const tumorKey = sampleKey(true);
    const char* const normalKey = sampleKey(false);
    const char* const refBases = region.ref.data();
    const Locus refStart = region.padded.start;
    const Locus refEnd = refStart + Locus(region.ref.size());

    const auto firstPos = varMap.lower_bound(callable.start);
    // The callable span is half-open, so a site exactly at its end is left out.
    const auto lastPos = varMap.lower_bound(callable.end);
    // Sized up front for all sites, because the site alleles are written through cursor and point
    // into this buffer. Growing it would leave them dangling.
    std::vector<char> alleleBytes(normalisedAlleleBytes(firstPos, lastPos) + 1);
    char* cursor = alleleBytes.data();
    // Bases of records whose alleles were shortened, kept in place.
    std::vector<std::string> recordBases;
    // Records point at the characters of these strings, and a short string keeps its characters
    // inside itself. Were the vector to reallocate, those pointers would dangle. At most one
    // string is added per site, so the reserve is enough.
    recordBases.reserve(size_t(std::distance(firstPos, lastPos)) * 2);

    std::vector<VCFRecord> records;
    records.reserve(size_t(std::distance(firstPos, lastPos)));
    struct CallRecord {
        int32_t normalAltCount = 0;
        std::set<std::string> filters;
    };
    std::vector<CallRecord> calls;
    std::unique_ptr<BuggyPhaser> phaser;
    if (param_.phasing) phaser = std::make_unique<BuggyPhaser>(*in.hapAlleles, records);

    std::vector<uint8_t> hapSeen(nHaps, 0);
    SiteAlleles site;
    std::vector<double> L;
    std::vector<std::pair<std::string, int>> display;

    for (auto it = firstPos; it != lastPos; ++it) {
        const Locus p = it->first;
        // The reference buffer ends at the padded span, and indexing it for a site outside would
        // read past it.
        if (p < refStart || p >= refEnd) continue;
        collectSiteAlleles(it->second, refBases + (p - refStart), givenAlleles != nullptr, hapSeen,
                           cursor, site);
        const size_t n = site.alleles.size();
        if (n == 0) continue;
        const int columns = int(n + 1);

        // Reads over the site, and their allele likelihoods; a given
        // indel's reads count alike wherever along its repeat it was given.
        const RefStretch over = siteSpan(it->second, p, site, region);
        siteAlleleLikelihoods(in, site, over, refBases + (p - refStart), L, display);
        if (debug & 0x100) {
            SiteDebugSwitches& sw = siteDebug();
            sw.qss = sw.ad = sw.position = true;
            std::fprintf(stderr, "Events at loc %d\n", int(p + 1));
            std::fprintf(stderr, "[%s*", display[0].first.c_str());
            for (size_t a = 0; a < n; ++a) {
                std::fprintf(stderr, ", %.*s", int(site.alleles[a].length), site.alleles[a].bases);
            }
            std::fputs("]\n", stderr);
            for (const std::vector<int32_t>& haps : site.support) {
                for (size_t h = 0; h < haps.size(); ++h) std::fprintf(stderr, h ? " %d" : "%d", haps[h]);
                std::fputc('\n', stderr);
            }
            std::fputs("org read likelihoods per allele\n", stderr);
            for (int pass = 0; pass < 2; ++pass) {
                for (size_t r = 0; r < nReads; ++r) {
                    if ((flags[r] & 7) != 7 || ofSample(*clips[r].read, tumorIndex) != (pass == 0)) continue;
                    dumpAlleleRow(stderr, "", r, clips[r], normalIndex, L.data() + r * size_t(columns),
                                  columns);
                }
            }
        }

        // Contamination downsampling, then one read per overlapping pair.
        for (int pass = 0; pass < 2; ++pass) {
            const bool tumor = pass == 1;
            const double fraction =
                tumor ? param_.tumor_contamination_frac : param_.normal_contamination_frac;
            if (fraction > 0) {
                contaminationDownsample(clips, flags, 7, tumor, tumorIndex, fraction,
                                        param_.contamination_downsample_mode, L, display);
            } else {
                for (size_t r = 0; r < nReads; ++r) {
                    if ((flags[r] & 7) == 7 && ofSample(*clips[r].read, tumorIndex) == tumor) {
                        flags[r] |= CLIP_KEPT;
                    }
                }
            }
        }
        if (debug & 0x100) {
            std::fputs("read filtered by contamination downsample\n", stderr);
            for (size_t r = 0; r < nReads; ++r) {
                if ((flags[r] & 7) == 7 && !(flags[r] & CLIP_KEPT)) {
                    dumpAlleleRow(stderr, "", r, clips[r], normalIndex, nullptr, 0);
                }
            }
        }
        // Has to follow the downsampling: a read whose mate was dropped there then counts alone
        // instead of competing with it.
        removeOverlappingMates(over.start, clips, L, columns, tumorIndex, links, flags);
        if (debug & 0x100) {
            for (int pass = 0; pass < 2; ++pass) {
                std::fputs(pass == 0 ? "tumor read filtered by overlapping reads\n"
                                     : "normal read filtered by overlapping reads\n",
                           stderr);
                for (size_t r = 0; r < nReads; ++r) {
                    if (ofSample(*clips[r].read, tumorIndex) != (pass == 0)) continue;
                    if ((flags[r] & CLIP_KEPT) && !(flags[r] & CLIP_ALLELE_PASS_OVERLAP)) {
                        dumpAlleleRow(stderr, "", r, clips[r], normalIndex, nullptr, 0);
                    }
                }
            }
        }

        SiteLikelihoods lik;
        somaticSiteLikelihoods(clips, flags, links, L, columns, tumorIndex, lik);
        const std::vector<int>& d = lik.normalCounts;
        const std::vector<double>& f = lik.fraction;
        const std::vector<double>& T = lik.tumor;
        const std::vector<double>& N = lik.normal;
        // Without a normal the threshold can never fail. A known germline site gets its own NLOD
        // threshold in place of the usual one.
        const double threshold = !haveNormal                    ? std::numeric_limits<double>::lowest()
                                 : isGermlineRiskSite(p, debug) ? double(param_.min_dbsnp_normal_lod)
                                                                : param_.min_normal_lod;
        int numPass = 0, k = -1;
        // Counts the alternates that pass the initial thresholds and picks the one with the
        // highest TLOD, the first on a tie. k is a likelihood column, so its allele is number k -
        // 1.
        for (int a = 1; a < columns; ++a) {
            const double tlod = T[size_t(a)] - T[0];
            const double nlod = N[0] - N[size_t(a)];
            if (tlod >= double(param_.min_init_tumor_lod) &&
                (!haveNormal || nlod >= param_.min_init_normal_lod)) {
                ++numPass;
                if (k < 0 || tlod > T[size_t(k)] - T[0]) k = a;
            }
        }
        if (debug & 0x100) {
            std::fputs("Calculated allelic fraction :", stderr);
            for (int a = 1; a < columns; ++a) std::fprintf(stderr, "\t%.6f", f[size_t(a)]);
            std::fputs("\nCalculated tumorGLs :", stderr);
            for (const double v : T) std::fprintf(stderr, "\t%.6f", v);
            std::fputs("\nCalculated normalGLs :", stderr);
            for (const double v : N) std::fprintf(stderr, "\t%.6f", v);
            std::fprintf(stderr, "\nNORMAL_LOD_THRESHOLD %.6f\n", threshold);
            std::fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, k - 1);
        }
        // Here k is still -1 and nothing may be indexed by it.
        if (numPass == 0) continue;
        const double tlod = T[size_t(k)] - T[0];
        const double nlod = N[0] - N[size_t(k)];

        // The record, its alleles without the reference bases normalisation
        // appended.
        const Allele& called = site.alleles[size_t(k - 1)];
        // At a site with both CAA to C and C to T, the second is held as CAA to TAA with a tail of
        // 2. Taking off the tail gives lengths 3 - 2 = 1 on both sides, so the record reads C to
        // T.
        const int32_t refLength = site.maxRef - called.tail;
        records.emplace_back();
        calls.emplace_back();
        VCFRecord& record = records.back();
        CallRecord& call = calls.back();
        record.chrom = callable.contig;
        record.pos = p;
        record.end = p + Locus(refLength);
        // Points into the region's reference bases, so the region must live until the records are
        // written.
        record.ref = Allele{refBases + (p - refStart), refLength, 0};
        recordBases.emplace_back(called.bases, size_t(called.length - called.tail));
        record.alts.push_back(Allele{recordBases.back().data(), called.length - called.tail, 0});
        if (param_.ann_entropy) {
            record.appendFormat(tumorKey, "HENTROPY", "%0.3f", tumorArea.entropy);
            if (haveNormal) record.appendFormat(normalKey, "HENTROPY", "%0.3f", normalArea.entropy);
        }
        if (haveNormal && nlod < threshold) call.filters.insert("germline_risk");
        // Alternates below the initial thresholds do not count, so a site with several candidates
        // but one passing is not marked.
        if (numPass != 1) call.filters.insert("triallelic_site");
        record.appendInfoInt("HCNT", int(site.support[size_t(k)].size()));
        if (haveNormal) record.appendInfoFloat("NLOD", nlod);
        record.appendInfoFloat("TLOD", tlod);

        // Recomputes the tumor evidence for each strand with that strand's own allele fraction.
        // Only sites with a single passing alternate are tested.
        if (param_.flag(Param::kFilterStrandBias) && numPass == 1) {
            int depth[2] = {0, 0}, refCount[2] = {0, 0}, altCount[2] = {0, 0};
            for (size_t r = 0; r < nReads; ++r) {
                if (!(flags[r] & CLIP_ALLELE_PASS_OVERLAP)) continue;
                const Read& read = *clips[r].read;
                if (!ofSample(read, tumorIndex) || read.mapq == 0) continue;
                // Bit 0x10 of the SAM flag marks a read aligned to the reverse strand.
                const int s = (read.flag & 0x10) ? 1 : 0;
                ++depth[s];
                const int a = supportedAllele(L.data() + r * size_t(columns), columns);
                if (a == 0) ++refCount[s];
                if (a == k) ++altCount[s];
            }
            double af[2], lod[2] = {0, 0}, power[2];
            for (int s = 0; s < 2; ++s) {
                const int sum = refCount[s] + altCount[s];
                af[s] = sum > 0 ? double(altCount[s]) / sum : 0.0;
                // Power uses the strand's depth but the allele fraction of both strands together:
                // it asks whether the allele, if present at that fraction, should have shown up on
                // this strand.
                power[s] = algo_->strandPower_.power(depth[s], f[size_t(k)]);
            }
            if (debug) {
                for (int s = 0; s < 2; ++s) {
                    std::fprintf(stderr, s == 0 ? "tumorLOD_FWD depth=%d\n" : "tumorLOD_REV depth=%d\n",
                                 depth[s]);
                    std::fprintf(stderr, "ref_cnt=%d alt_cnt=%d af=%f\n", refCount[s], altCount[s], af[s]);
                }
                std::fprintf(stderr, "AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", f[size_t(k)],
                             power[0], power[1]);
            }
            for (size_t r = 0; r < nReads; ++r) {
                if (!(flags[r] & CLIP_ALLELE_PASS_OVERLAP)) continue;
                const Read& read = *clips[r].read;
                if (!ofSample(read, tumorIndex)) continue;
                const int s = (read.flag & 0x10) ? 1 : 0;
                const double* row = L.data() + r * size_t(columns);
                // The gain of the mix over the reference alone, summed over reads. A strand
                // without alternate reads has a fraction of 0 and gains nothing.
                lod[s] += approximateLog10SumLog10(std::log10(af[s]) + row[k],
                                                   std::log10(1 - af[s]) + row[0]) -
                          row[0];
            }
            record.appendInfoFloat("TLOD_FWD", lod[0]);
            record.appendInfoFloat("TLOD_REV", lod[1]);
            record.appendInfo("TUMOR_SB_POWER_FWD", "%.3f", power[0]);
            record.appendInfo("TUMOR_SB_POWER_REV", "%.3f", power[1]);
            const double minPower = double(param_.min_strand_bias_power);
            const double minLod = double(param_.min_strand_bias_lod);
            // Fails the site when a strand had enough power to show the allele but gave too little
            // evidence. A strand of low depth lacks the power and cannot fail it.
            if ((power[0] > minPower && lod[0] < minLod) || (power[1] > minPower && lod[1] < minLod)) {
                call.filters.insert("strand_artifact");
            }
        }

        // Reads used for the annotations.
        for (size_t r = 0; r < nReads; ++r) {
            const int fl = flags[r];
            const ReadClip& cl = clips[r];
            // Uses the read's real alignment against the site, without the slack and the clipped
            // bases allowed in the cover test. A marked read may still have a NaN row, so the
            // users of this flag also test for that.
            if ((fl & CLIP_COVERS_SITE) && (!(fl & 1) || (fl & 2)) &&
                int64_t(cl.read->pos) < int64_t(over.end) &&
                int64_t(cl.read->end) > int64_t(over.start)) {
                flags[r] |= CLIP_ANNOTATE;
            }
        }
        record.appendFormat(tumorKey, "GT", "0/1");
        record.appendFormat(tumorKey, "AF", "%0.3f", f[size_t(k)]);
        const double tumorAF = f[size_t(k)];
        double normalAF = 0;
        if (haveNormal) {
            record.appendFormat(normalKey, "GT", "0/0");
            // With neither reference nor alternate support there is no fraction to report. The AF
            // field is left out and normalAF stays 0 for the filter.
            if (d[0] + d[size_t(k)] > 0) {
                normalAF = double(d[size_t(k)]) / (d[0] + d[size_t(k)]);
                record.appendFormat(normalKey, "AF", "%0.3f", normalAF);
            }
        }

        // Per-sample fields, repeats and read positions.
        int normalAltQualSum = 0, normalAltCount = 0;
        auto sampleFields = [&](bool tumor) {
            int qualSum = 0, count = 0;
            annotateSampleFields(record, clips, flags, L, columns, k, p, tumor, qualSum, count);
            // Only the normal's totals are needed later, by the filters.
            if (!tumor) {
                normalAltQualSum = qualSum;
                normalAltCount = count;
            }
        };
        sampleFields(true);
        // Uses the full site reference with the untrimmed called allele, so both carry the same
        // appended bases.
        const Allele siteRef{refBases + (p - refStart), site.maxRef, 0};
        // Starts after the anchor base. The length passed below ends with the reference buffer, so
        // a repeat that runs beyond it is counted only up to there.
        const char* following = refBases + (p - refStart) + 1;
        const TandemRepeat repeat =
            tandemRepeat(siteRef, called, following, int32_t(refEnd - p) - 1);
        if (repeat.unitLength > 0) {
            record.appendInfo("RU", "%s", repeat.unit.c_str());
            record.setInfoFlag("STR", true);
            record.appendInfo("RPA", "%d,%d", repeat.refUnits, repeat.altUnits);
        }
        if (haveNormal) sampleFields(false);
        call.normalAltCount = normalAltCount;
        double medianLeft = -1, medianRight = -1, madLeft = -1, madRight = -1;
        if (param_.flag(Param::kFilterClusteredReadPosition)) {
            std::vector<int> left, right;
            for (size_t r = 0; r < nReads; ++r) {
                const double* row = L.data() + r * size_t(columns);
                if (std::isnan(row[0]) || !(flags[r] & CLIP_ANNOTATE)) continue;
                const Read& read = *clips[r].read;
                if (!ofSample(read, tumorIndex) || read.mapq < 1 || read.mapq > 254) continue;
                const int a = supportedAllele(row, columns);
                // Takes support for any alternate, not just the called one.
                if (a <= 0) continue;
                const int32_t l = readOffsetAt(read, p);
                if (l < 0) continue;
                left.push_back(l);
                // Distance from the other end of the read: offset 5 in a read of 100 bases gives
                // 94.
                const int32_t rt = read.length - 1 - l;
                if (rt >= 0) right.push_back(rt);
                if (siteDebug().position) {
                    std::fprintf(stderr, "LEFT_PIR add read %s value %d\n", read.name, l);
                    if (rt >= 0) std::fprintf(stderr, "RIGHT_PIR add read %s value %d\n", read.name, rt);
                }
            }
            if (!left.empty()) {
                medianAndMad(left, medianLeft, madLeft);
                record.appendInfoFloat("MEDIAN_LEFT_OFFSET", medianLeft);
                record.appendInfoFloat("MAD_LEFT_OFFSET", madLeft);
            }
            if (!right.empty()) {
                medianAndMad(right, medianRight, madRight);
                record.appendInfoFloat("MEDIAN_RIGHT_OFFSET", medianRight);
                record.appendInfoFloat("MAD_RIGHT_OFFSET", madRight);
            }
        }

        // Needs the CLIP_ANNOTATE marks set above and the record's REF, which the annotation
        // context points to.
        runAnnotators(record, p, site.alleles, k, clips, flags, L);

        if (double(param_.min_tumor_lod) > tlod) call.filters.insert("t_lod_fstar");
        if (param_.filter_t_alt_frac > tumorAF) call.filters.insert("low_t_alt_frac");
        // When a panel of normals is being made, the filters that would reject what the normals
        // show are skipped.
        if (!param_.detect_pon) {
            if (inPanelOfNormals(p)) call.filters.insert("panel_of_normals");
            // Many alternate reads or a high fraction in the normal are not enough by themselves.
            // Their summed base quality must exceed its limit too.
            if ((normalAltCount > param_.max_normal_alt_cnt || normalAF > param_.max_normal_alt_frac) &&
                normalAltQualSum > param_.max_normal_alt_qsum) {
                call.filters.insert("alt_allele_in_normal");
            }
            // Marks the loss of exactly one unit, such as 5 repeats becoming 4. Units of one base
            // are not tested here.
            if (param_.flag(Param::kFilterStrContraction) && repeat.unitLength > 1 &&
                repeat.refUnits - repeat.altUnits == 1) {
                call.filters.insert("str_contraction");
            }
            if (param_.flag(Param::kFilterClusteredReadPosition)) {
                auto clustered = [this](double median, double mad) {
                    // The tests for zero or more exclude the -1 that means no values. A small
                    // median with a small spread says that the alternate sits near the same read
                    // end in most supporting reads.
                    return median >= 0 && median <= param_.min_pir_median && mad >= 0 &&
                           mad <= param_.min_pir_mad;
                };
                if (clustered(medianLeft, madLeft) || clustered(medianRight, madRight)) {
                    call.filters.insert("clustered_read_position");
                }
            }
        }
        annotateDbsnp(p, record);

        if (phaser) {
            // The other alternates are blanked but keep their places, so they still line up with
            // site.support. One add follows each new record, in the same order.
            std::vector<Allele> alts = site.alleles;
            for (size_t a = 0; a < n; ++a) {
                if (int(a) != k - 1) alts[a].length = 0;
            }
            phaser->add(alts, site.support);
        }
    }

    // The distances below start from the first record, so there must be one.
    if (records.empty()) return;
    if (phaser) {
        // Runs before the write loop, after which nothing could still change the output.
        if (tumorIndex >= 0) phaser->phase(tumorKey);
        if (haveNormal) phaser->phase(normalKey);
        phasedOut += phaser->phasedLength();
        phaser.reset();
    }
    const int ecnt = int(records.size());
    int minEd = 0, maxEd = 0;
    // Distances are measured from the first record, not between neighbours. Records are in
    // position order, so events at 100, 104 and 130 give a minimum of 4 and a maximum of 30.
    for (int j = 1; j < ecnt; ++j) {
        const int dj = int(records[size_t(j)].pos - records[0].pos);
        minEd = j == 1 ? dj : std::min(minEd, dj);
        maxEd = std::max(maxEd, dj);
    }
    // Events within two bases of the first do not count as a cluster: positions 100 and 102 pass,
    // 100 and 103 do not.
    const bool clustered = ecnt > 1 && maxEd > 2;
    for (size_t j = 0; j < records.size(); ++j) {
        VCFRecord& record = records[j];
        // calls grows together with records, so one index fits both.
        CallRecord& call = calls[j];
        record.appendInfoInt("ECNT", ecnt);
        if (ecnt == 1) {
            record.appendInfo("MIN_ED", ".");
            record.appendInfo("MAX_ED", ".");
        } else {
            record.appendInfoInt("MIN_ED", minEd);
            record.appendInfoInt("MAX_ED", maxEd);
        }
        if (!param_.detect_pon) {
            // With several events in the region, any alternate read in the normal marks the
            // record. If the normal shows none, it takes three or more events to suggest reads
            // from a similar sequence elsewhere. A record already marked for its normal evidence
            // gets neither filter.
            if (!call.filters.count("alt_allele_in_normal") && ecnt >= 2) {
                if (call.normalAltCount > 0) {
                    call.filters.insert("multi_event_alt_allele_in_normal");
                } else if (ecnt > 2) {
                    call.filters.insert("homologous_mapping_event");
                }
            }
            if (clustered) call.filters.insert("clustered_events");
        }
        if (call.filters.empty()) {
            record.addFilter("PASS");
        } else {
            // The set gives the names in alphabetical order and without repeats, whatever order
            // the tests ran in.
            for (const std::string& f : call.filters) record.addFilter(f.c_str());
        }
        writeRecord(record);
    }
}

}  // namespace plx
