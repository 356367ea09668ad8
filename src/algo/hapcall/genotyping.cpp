// The genotyping of one position of an active region.
#include "algo/hapcall/genotyping.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algo/hapcall/readlikelihoods.h"
#include "algo/vcall/phaser.h"
#include "stats/log10math.h"
#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

// Turns log10 read-versus-haplotype likelihoods into genotype likelihoods for one position.
// readAlleleLikelihoods reduces haplotype columns to allele columns, limitAltAlleles may then
// narrow the rows in place, and genotypeLikelihoodsOf sums the rows per sample. The steps share
// one flat row-major matrix, so each needs the column count left by the step before. A NaN in the
// first cell of a row takes that read out of the genotype sums.
constexpr double kLog10Of2 = 0.3010299956639812;
// The log10 of probability zero, used as the start of the maxima and log sums below.
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

}  // namespace

size_t sampleOfRead(const Read& read) {
    // A negative index also falls back to sample 0, since the cast would turn it into a huge
    // size_t.
    return read.readGroup != nullptr && read.readGroup->sampleIndex > 0
               ? size_t(read.readGroup->sampleIndex)
               : 0;
}

void readAlleleLikelihoods(std::span<const ReadClip> clips, std::span<const double> matrix,
                           size_t nHaps, const std::vector<std::vector<int32_t>>& support,
                           size_t columns, Locus pos, int32_t maxRef, bool nonRefLast,
                           std::vector<double>& out, std::vector<double>& scores) {
    const size_t nReads = clips.size();
    const size_t n = columns - 1;
    out.resize(nReads * columns);
    scores.assign(columns, 0.0);
    const Locus spanEnd = pos + Locus(maxRef) + 2;
    for (size_t r = 0; r < nReads; ++r) {
        const ReadClip& clip = clips[r];
        const double* hapRow = matrix.data() + r * nHaps;
        double* row = out.data() + r * columns;
        const Locus readTail = Locus(clip.read->length - clip.qend);
        // Compares the read's unclipped span, with two positions of slack on either side. With pos
        // 100 and maxRef 1, spanEnd is 103, so a clip at rbeg 105 is outside with qbeg 2 but not
        // with qbeg 3.
        const bool outside =
            clip.rbeg >= spanEnd + Locus(clip.qbeg) || pos >= clip.rend + 2 + readTail;
        for (size_t c = 0; c <= n; ++c) {
            if (outside) {
                row[c] = kPoorRead;
            } else if (std::isnan(hapRow[0])) {
                // Copying the NaN itself keeps its sign bit, which tells an excluded read from a
                // poor one.
                row[c] = hapRow[0];
            } else if (nonRefLast && c == n) {
                double top = kMinusInf, second = kMinusInf;
                // Reads the cells this row has just been given, so <NON_REF> must be the last
                // column filled.
                for (size_t k = 0; k < n; ++k) {
                    const double v = row[k];
                    if (v > top) {
                        second = top;
                        top = v;
                    } else if (v > second) {
                        second = v;
                    }
                }
                // Works out to the second best value: -2 and -5 give -5. With only one other
                // column, second is still minus infinity and so is the result.
                row[c] = top > kMinusInf ? top - (top - second)
                                         : std::numeric_limits<double>::quiet_NaN();
            } else {
                double v = kMinusInf;
                // A column without supporting haplotypes stays at minus infinity, and so does its
                // score.
                for (const int32_t h : support[c]) v = std::max(v, hapRow[h]);
                row[c] = v;
                scores[c] += v;
            }
        }
    }
    // Log10 likelihoods at or below 0 give sums at or below 0, so a 0 ranks the reference at the
    // top. The <NON_REF> column is never added to scores and stays at 0 as well.
    scores[0] = 0.0;
}

size_t limitAltAlleles(size_t maxAlts, size_t nReads, std::span<const double> scores,
                       std::vector<double>& likelihoods, std::vector<Allele>& alleles,
                       std::vector<std::vector<int32_t>>& support, std::vector<double>& ranked,
                       std::vector<size_t>& keptColumns) {
    const size_t n = alleles.size();
    const size_t columns = n + 1;
    if (maxAlts == 0 || n <= maxAlts) return columns;
    ranked.assign(scores.begin(), scores.end());
    // NaN ranks lowest.
    std::sort(ranked.begin(), ranked.end(), [](double a, double b) {
        // std::sort needs a strict weak ordering, which a plain a < b does not give once NaN is
        // present.
        return std::isnan(b) ? false : std::isnan(a) ? true : a < b;
    });
    // The lowest score that still gets a place, counting maxAlts alternates plus the reference.
    // For scores 0, -5, -3, -5, -9 and maxAlts 2, the sorted entry 2 is -5.
    const double thr = ranked[n - maxAlts];
    int64_t ties = 0;
    // Counts the places open to scores equal to the threshold. In the example it is one, so column
    // 1 is kept and column 3, with the same -5, is dropped.
    for (size_t k = n - maxAlts; k <= n; ++k) ties += ranked[k] == thr;
    keptColumns.assign(1, 0);
    for (size_t c = 1; c <= n; ++c) {
        if (scores[c] > thr) {
            keptColumns.push_back(c);
        } else if (scores[c] == thr) {
            if (ties > 0) keptColumns.push_back(c);
            --ties;
        }
    }
    // When the threshold equals the reference's own score, ties counts the reference too and could
    // admit one alternate too many.
    keptColumns.resize(std::min(keptColumns.size(), maxAlts + 1));
    const size_t packed = keptColumns.size();
    for (size_t r = 0; r < nReads; ++r) {
        const double* from = likelihoods.data() + r * columns;
        // The vector keeps its old size; only the first nReads * packed values are meaningful
        // afterwards, so callers must go on with the returned width.
        double* to = likelihoods.data() + r * packed;
        // Rows only move down and columns only left: in place is safe.
        for (size_t k = 0; k < packed; ++k) to[k] = from[keptColumns[k]];
    }
    for (size_t k = 1; k < packed; ++k) {
        alleles[k - 1] = alleles[keptColumns[k] - 1];
        // keptColumns rises and keptColumns[k] is at least k, so a swap never displaces a list
        // that a later k still needs.
        support[k].swap(support[keptColumns[k]]);
    }
    alleles.resize(packed - 1);
    support.resize(packed);
    return packed;
}

void genotypeLikelihoodsOf(std::span<const ReadClip> clips, std::span<const double> likelihoods,
                           size_t columns, int32_t ploidy, std::vector<GenotypeLikelihoods>& out) {
    // out must hold at least one entry, because reads are directed to index nSamples - 1 at the
    // latest.
    const size_t nReads = clips.size();
    const size_t nSamples = out.size();
    const size_t n = columns - 1;
    for (GenotypeLikelihoods& g : out) {
        g.ploidy = ploidy;
        g.gl.assign(size_t(genotypeCount(int(columns), ploidy)), 0.0);
    }
    if (ploidy == 2) {
        for (size_t r = 0; r < nReads; ++r) {
            const double* m = likelihoods.data() + r * columns;
            if (std::isnan(m[0])) continue;
            double* gl = out[std::min(sampleOfRead(*clips[r].read), nSamples - 1)].gl.data();
            // Runs through the genotypes as 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, so a1/a2 lands at a2 *
            // (a2 + 1) / 2 + a1; 1/2 is entry 4.
            for (size_t a2 = 0; a2 <= n; ++a2) {
                for (size_t a1 = 0; a1 <= a2; ++a1) {
                    *gl++ += approximateLog10SumLog10(m[a2], m[a1]) - kLog10Of2;
                }
            }
        }
    } else {
        const double log10Ploidy = log10Int(ploidy);
        GenotypeIndex genotype(n, ploidy);
        for (size_t r = 0; r < nReads; ++r) {
            const double* m = likelihoods.data() + r * columns;
            if (std::isnan(m[0])) continue;
            double* gl = out[std::min(sampleOfRead(*clips[r].read), nSamples - 1)].gl.data();
            genotype.reset(ploidy);
            for (; genotype.index >= 0; genotype.next()) {
                double sum = kMinusInf;
                for (size_t a = 0; a <= n; ++a) {
                    const int count = genotype.counts[a];
                    // Weights each allele by its copies: at ploidy 3, genotype 0/0/1 gives
                    // log10((2 * 10^m[0] + 10^m[1]) / 3) once log10Ploidy is taken off.
                    if (count > 0) sum = approximateLog10SumLog10(sum, m[a] + log10Int(count));
                }
                gl[genotype.index] += sum - log10Ploidy;
            }
        }
    }
    for (GenotypeLikelihoods& g : out) {
        double top = kMinusInf;
        for (const double v : g.gl) top = std::max(top, v);
        // Rounds to whole phred steps: -12.34 against a best of -10 gives 23.4, then 23, then
        // -2.3. A sample without reads keeps all zeros.
        for (double& v : g.gl) v = std::round((v - top) * -10.0) * -0.1;
    }
}

void markReadsOffRecord(std::span<const ReadClip> clips, Locus from, Locus to, size_t columns,
                        std::vector<double>& likelihoods) {
    for (size_t r = 0; r < clips.size(); ++r) {
        // Marking the first cell is enough, as readers of a row test only that one. An excluded
        // row that misses the record becomes poor too.
        if (fullSpanMisses(clips[r], from, to)) likelihoods[r * columns] = kPoorRead;
    }
}

std::unique_ptr<Phaser> makePhaser(PhasingMethod method, const std::vector<Allele>& haplotypes,
                                   std::vector<VCFRecord>& records) {
    // Every other method value falls through to the pairwise phaser, so a new one needs its own
    // branch here.
    if (method == PhasingMethod::kGraph) return std::make_unique<GraphPhaser>(haplotypes, records);
    return std::make_unique<BuggyPhaser>(haplotypes, records);
}

}  // namespace plx
