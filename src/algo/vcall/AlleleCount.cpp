/*
 * Turns per-sample genotype likelihoods and log10 priors into the likelihood and posterior of no
 * ALT copy against at least one. The two solvers walk the total ALT count k up from 0, add one
 * sample at a time within each k, and stop early once the likelihood has dropped far enough;
 * finishBiallelic then fills the result. With one ALT the models call a solver directly. With
 * more, computeMultiAllelic folds the genotypes to two alleles per ALT, solves each, ranks the
 * ALTs, and last folds REF against all ALTs for the site values.
 */
#include "algo/vcall/AlleleCount.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/check.h"
#include "stats/log10math.h"

namespace plx {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Stands for log10 0 where a finite value is needed.
constexpr double kLog10Zero = -1000000.0;
// The recursion stops once the likelihood has fallen this far below its best.
constexpr double kMaxLikelihoodDrop = 6.0;

bool informative(const GenotypeLikelihoods& g) {
    return !g.gl.empty() && !isUninformative(g.gl);
}

void normalizePair(double& a, double& b) {
    // normalizeFromLog10 works in place on a range, so the two values pass through an array.
    double pair[2] = {a, b};
    normalizeFromLog10(pair, pair + 2, true, false);
    a = pair[0];
    b = pair[1];
}

// The parts shared by both solvers once L(0..K) is known.
void finishBiallelic(const std::vector<double>& L, int lastK, int mle, int map,
                     const std::vector<double>& log10Priors, AlleleCountResult& result) {
    result.log10LikelihoodAC0 = L[0];
    // The walk cannot stop at k = 0, so lastK is 0 only when no sample was usable.
    result.log10LikelihoodACgt0 =
        lastK == 0 ? kLog10Zero : log10SumLog10(L.data() + 1, L.data() + lastK + 1);
    result.log10PriorAC0 = log10Priors[0];
    // Sums the priors of all counts above 0, including those the walk never reached.
    result.log10PriorACgt0 = log10SumLog10(log10Priors, 1);
    // The likelihoods are not normalised yet; an offset shared by both cancels in normalizePair.
    result.log10PosteriorAC0 = result.log10LikelihoodAC0 + result.log10PriorAC0;
    result.log10PosteriorACgt0 = result.log10LikelihoodACgt0 + result.log10PriorACgt0;
    normalizePair(result.log10LikelihoodAC0, result.log10LikelihoodACgt0);
    normalizePair(result.log10PosteriorAC0, result.log10PosteriorACgt0);
    result.mleAlleleCounts.push_back(mle);
    // A yes or no taken from the MAP count: 0 is probability 1, kLog10Zero stands for probability
    // 0. computeMultiAllelic ignores it and has rankAlleles work out a graded value.
    result.log10PAlleleAbsent.push_back(map == 0 ? 0.0 : kLog10Zero);
}

// Tracks the best likelihood (MLE) and posterior (MAP) over k; ties keep the
// smaller k. True when the walk over k may stop.
struct BestCount {
    double bestL = kNegInf, bestPost = kNegInf;
    int mle = 0, map = 0;

    bool update(int k, double l, double prior) {
        if (l > bestL) {
            bestL = l;
            mle = k;
        }
        if (l + prior > bestPost) {
            bestPost = l + prior;
            map = k;
        }
        // Judged on the likelihood alone, without the prior: with a best of -2 the walk ends at
        // the first k below -8.
        return l < bestL - kMaxLikelihoodDrop;
    }
};

}  // namespace

void roundToPLUnits(std::vector<double>& values) {
    if (values.empty()) return;
    double m = *std::max_element(values.begin(), values.end());
    // If every entry is minus infinity, subtracting the maximum would give NaN, so the values stay
    // as they are.
    if (!std::isfinite(m)) return;
    // For {-1.26, -3.0} the second entry becomes -1.74, is rounded from 17.4 to 17 and ends as
    // -1.7.
    for (double& x : values) x = -0.1 * std::round(-10.0 * (x - m));
}

// T_j(k) is the log10 likelihood of the first j samples when their chromosomes carry k ALT copies
// in total. Sample j takes m of these, weighted by the chance C(k,m) * C(Wj-k,P-m) / C(Wj,P) that
// its P chromosomes out of Wj hold exactly m. The last entry of column k is L(k).
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls,
                                 const std::vector<double>& log10Priors, AlleleCountResult& result,
                                 bool /*skipUninformative*/) {
    result.mleAlleleCounts.clear();
    result.log10PAlleleAbsent.clear();

    std::vector<const GenotypeLikelihoods*> used;
    int numChr = 0, maxPloidy = 0;
    for (const GenotypeLikelihoods& g : gls) {
        // Skipped samples add no chromosomes, so numChr counts the used samples only.
        if (!informative(g)) continue;
        const std::vector<double>& gl = g.gl;
        int ploidy = g.ploidy;
        // The expression text is the assertion's message.
        // clang-format off
        PLX_ASSERT((int)gl.size() == ploidy+1);
        // clang-format on
        used.push_back(&g);
        numChr += ploidy;
        maxPloidy = std::max(maxPloidy, ploidy);
    }
    // The expression text is the assertion's message.
    // clang-format off
    PLX_ASSERT((int)log10Priors.size() >= numChr+1);
    // clang-format on

    // Columns k, k-1, ..., k-maxPloidy of T_j, j = 0..N, in a ring.
    const size_t rows = used.size() + 1;
    const int ring = maxPloidy + 1;
    std::vector<double> cols(size_t(ring) * rows);
    // The slot for k still holds column k - ring, which no m can reach any more, so it may be
    // overwritten.
    auto col = [&](int k) { return cols.data() + size_t(k % ring) * rows; };
    std::vector<double> L(size_t(numChr) + 1, kNegInf);

    BestCount best;
    int lastK = 0;
    for (int k = 0; k <= numChr; ++k) {
        double* T = col(k);
        // Before the first sample there are no chromosomes, so only a count of 0 is possible.
        T[0] = k == 0 ? 0.0 : kNegInf;
        int W = 0;  // chromosomes of the samples before j
        // j must rise: with m = 0 the sum reads entry j-1 of the column being filled.
        for (size_t j = 1; j < rows; ++j) {
            const GenotypeLikelihoods& g = *used[j - 1];
            int P = g.ploidy, Wj = W + P;
            if (k == 0) {
                T[j] = col(0)[j - 1] + g.gl[0];
            } else {
                double sum = kNegInf;
                // The bounds keep k-m within the W earlier chromosomes and m within P and k. With
                // W = 2, P = 2 and k = 3, m runs from 1 to 2, each weighted 3/6. For k above Wj
                // the range is empty and T[j] is minus infinity.
                for (int m = std::max(0, k - W); m <= std::min(P, k); ++m)
                    sum = approximateLog10SumLog10(
                        sum, col(k - m)[j - 1] + g.gl[m] + log10BinomialCoefficient(k, m) +
                                 log10BinomialCoefficient(Wj - k, P - m));
                T[j] = sum == kNegInf ? kNegInf : sum - log10BinomialCoefficient(Wj, P);
            }
            W = Wj;
        }
        L[k] = T[rows - 1];
        lastK = k;
        // L[k] and lastK are set before this test, so the count that ends the walk still enters
        // the sum.
        if (best.update(k, L[k], log10Priors[k])) break;
    }
    finishBiallelic(L, lastK, best.mle, best.map, log10Priors, result);
}

// The same recursion with ploidy 2 written out. Over n = 2j chromosomes the weights are
// (n-k)(n-k-1), 2k(n-k) and k(k-1), divided by n(n-1). With n = 4 and k = 1 they are 6, 6 and 0
// over 12: the single ALT copy lies in the last sample half the time.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls,
                               const std::vector<double>& log10Priors, AlleleCountResult& result,
                               bool skipUninformative) {
    result.mleAlleleCounts.clear();
    result.log10PAlleleAbsent.clear();

    std::vector<const double*> used;
    for (const GenotypeLikelihoods& g : gls) {
        // With the flag unset, uninformative samples stay in and add two chromosomes each, which
        // also raises the number of priors needed.
        if (g.gl.empty() || (skipUninformative && isUninformative(g.gl))) continue;
        PLX_ASSERT(g.gl.size() == 3);
        used.push_back(g.gl.data());
    }
    int numChr = 2 * int(used.size());
    // The expression text is the assertion's message.
    // clang-format off
    PLX_ASSERT((int)log10Priors.size() >= numChr+1);
    // clang-format on

    const size_t rows = used.size() + 1;
    std::vector<double> cols(3 * rows);
    auto col = [&](int k) { return cols.data() + size_t(k % 3) * rows; };
    std::vector<double> L(size_t(numChr) + 1, kNegInf);
    auto lg = [](int x) { return log10Int(x); };

    BestCount best;
    int lastK = 0;
    for (int k = 0; k <= numChr; ++k) {
        double* T = col(k);
        T[0] = k == 0 ? 0.0 : kNegInf;
        for (size_t j = 1; j < rows; ++j) {
            const double* gl = used[j - 1];
            int n = 2 * int(j);
            if (k == 0) {
                T[j] = col(0)[j - 1] + gl[0];
                continue;
            }
            // The guards keep the arguments of lg above 0: at k = n-1 too few REF chromosomes are
            // left for a 0/0 sample, at k = n none for a 0/1.
            double homRef = k < n - 1 ? lg(n - k) + lg(n - k - 1) + col(k)[j - 1] + gl[0] : kNegInf;
            double het = k < n ? lg(2) + lg(k) + lg(n - k) + col(k - 1)[j - 1] + gl[1] : kNegInf;
            double homAlt = k >= 2 ? lg(k) + lg(k - 1) + col(k - 2)[j - 1] + gl[2] : kNegInf;
            // At k = 1 homAlt is minus infinity and adds nothing.
            double sum = k == 1 ? approximateLog10SumLog10(homRef, het)
                                : approximateLog10SumLog10(homRef, het, homAlt);
            T[j] = sum - (lg(n) + lg(n - 1));
        }
        L[k] = T[rows - 1];
        lastK = k;
        if (best.update(k, L[k], log10Priors[k])) break;
    }
    finishBiallelic(L, lastK, best.mle, best.map, log10Priors, result);
}

namespace {

// Per-ALT absence from each ALT's own bi-allelic solution: the ALT most
// likely present gets the prior of AC > 0, the next twice it, and so on.
void rankAlleles(const std::vector<double>& sortKeys, const std::vector<double>& lik0,
                 const std::vector<double>& lik1, const std::vector<double>& log10Priors,
                 AlleleCountResult& result) {
    double p = log10SumLog10(log10Priors, 1);
    std::vector<int> order(sortKeys.size());
    std::iota(order.begin(), order.end(), 0);
    // The keys are negated posteriors of AC > 0, so ascending order puts the likeliest ALT first;
    // ties keep ALT order.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return sortKeys[a] < sortKeys[b]; });
    for (size_t r = 1; r <= order.size(); ++r) {
        int a = order[r - 1];
        // Multiplying in log10 space raises the prior to the power r: with p = -3, ranks 1 and 2
        // get 0.001 and 0.000001.
        double present = double(r) * p;
        double absent = std::log10(1.0 - std::pow(10.0, present));
        normalizePair(absent, present);
        // lik0 and lik1 carry no prior, so the ranked prior enters just once.
        double post0 = absent + lik0[a], post1 = present + lik1[a];
        normalizePair(post0, post1);
        // Indexed by ALT, not by rank; the caller must have made one entry per ALT.
        result.log10PAlleleAbsent[a] = post0;
    }
}

void copySiteValues(const AlleleCountResult& from, AlleleCountResult& to) {
    to.log10LikelihoodAC0 = from.log10LikelihoodAC0;
    to.log10LikelihoodACgt0 = from.log10LikelihoodACgt0;
    to.log10PriorAC0 = from.log10PriorAC0;
    to.log10PriorACgt0 = from.log10PriorACgt0;
    to.log10PosteriorAC0 = from.log10PosteriorAC0;
    to.log10PosteriorACgt0 = from.log10PosteriorACgt0;
}

// Shared plan of the multi-allelic models: fold and solve per ALT, rank,
// then fold REF against all ALTs for the site values.
template <typename FoldAlt, typename Solve, typename FoldRef>
void computeMultiAllelic(int alts, const std::vector<GenotypeLikelihoods>& gls,
                         const std::vector<double>& log10Priors, AlleleCountResult& result,
                         FoldAlt foldAlt, Solve solve, FoldRef foldRef) {
    result.mleAlleleCounts.clear();
    result.log10PAlleleAbsent.clear();
    // One buffer serves every fold: tag and ploidy are set once, only gl is rewritten.
    std::vector<GenotypeLikelihoods> folded(gls.size());
    for (size_t s = 0; s < gls.size(); ++s) {
        folded[s].tag = gls[s].tag;
        folded[s].ploidy = gls[s].ploidy;
    }
    std::vector<double> sortKeys, lik0, lik1;
    AlleleCountResult temp;
    for (int a = 1; a <= alts; ++a) {
        for (size_t s = 0; s < gls.size(); ++s) foldAlt(gls[s], a, folded[s].gl);
        solve(folded, temp);
        // The solvers clear their vectors on entry, so entry 0 belongs to this ALT although temp
        // is reused.
        result.mleAlleleCounts.push_back(temp.mleAlleleCounts[0]);
        // Makes the entry that rankAlleles then overwrites.
        result.log10PAlleleAbsent.push_back(-temp.log10PosteriorACgt0);
        sortKeys.push_back(-temp.log10PosteriorACgt0);
        lik0.push_back(temp.log10LikelihoodAC0);
        lik1.push_back(temp.log10LikelihoodACgt0);
    }
    rankAlleles(sortKeys, lik0, lik1, log10Priors, result);
    // This must follow the ranking inputs, as it reuses folded and temp. copySiteValues leaves the
    // per-ALT vectors alone.
    for (size_t s = 0; s < gls.size(); ++s) foldRef(gls[s], folded[s].gl);
    solve(folded, temp);
    copySiteValues(temp, result);
}

// Adds gl of every genotype into the entry given by copies(counts).
template <typename Copies>
void foldByCopies(const GenotypeLikelihoods& g, int alts, std::vector<double>& out, Copies copies) {
    out.assign(size_t(g.ploidy) + 1, kNegInf);
    GenotypeIndex cursor(size_t(alts), g.ploidy);
    for (; cursor.index >= 0; cursor.next()) {
        PLX_ASSERT(size_t(cursor.index) < g.gl.size());
        // With two ALTs, ploidy 2 and copies of ALT 1, entry 0 gathers 0/0, 0/2 and 2/2, entry 1
        // gathers 0/1 and 1/2, and entry 2 holds 1/1.
        double& e = out[size_t(copies(cursor.counts))];
        e = approximateLog10SumLog10(e, g.gl[size_t(cursor.index)]);
    }
    roundToPLUnits(out);
}

}  // namespace

// The "alts == 1" text is the name the callers know this check by.
#define PLX_CHECK_ALTS(alts)            \
    ((alts) >= 1 ? static_cast<void>(0) \
                 : plxAssertFail("alts == 1", __FILE__, __LINE__, __PRETTY_FUNCTION__))

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                               const std::vector<double>& log10Priors, AlleleCountResult& result) {
    PLX_CHECK_ALTS(alts);
    if (alts == 1) {
        // A single ALT needs no folding, so its likelihoods go in without rounding to PL units.
        biallelic_omniploid_compute(gls, log10Priors, result, true);
        return;
    }
    auto fold = [&](const GenotypeLikelihoods& g, std::vector<double>& out, auto copies) {
        if (g.gl.empty()) {
            out.clear();
        } else if (isUninformative(g.gl)) {
            // Writes a flat result at once, without visiting the genotypes.
            out.assign(size_t(g.ploidy) + 1, 0.0);
        } else {
            foldByCopies(g, alts, out, copies);
        }
    };
    computeMultiAllelic(
        alts, gls, log10Priors, result,
        [&](const GenotypeLikelihoods& g, int a, std::vector<double>& out) {
            fold(g, out, [a](const std::vector<int>& c) { return c[size_t(a)]; });
        },
        [&](const std::vector<GenotypeLikelihoods>& f, AlleleCountResult& r) {
            biallelic_omniploid_compute(f, log10Priors, r, true);
        },
        [&](const GenotypeLikelihoods& g, std::vector<double>& out) {
            int ploidy = g.ploidy;
            // Copies of any ALT: 0/2 counts 1, 1/2 counts 2.
            fold(g, out, [ploidy](const std::vector<int>& c) { return ploidy - c[0]; });
        });
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                      const std::vector<double>& log10Priors,
                                      AlleleCountResult& result) {
    PLX_CHECK_ALTS(alts);
    if (alts == 1) {
        biallelic_diploid_compute(gls, log10Priors, result, true);
        return;
    }
    // Unordered pairs of alts + 1 alleles: 6 for two ALTs.
    const size_t genotypes = size_t(alts + 1) * size_t(alts + 2) / 2;
    std::vector<double> without, withOne;
    auto sumOf = [](const std::vector<double>& v) {
        return log10SumLog10(v.data(), v.data() + v.size());
    };
    computeMultiAllelic(
        alts, gls, log10Priors, result,
        [&](const GenotypeLikelihoods& g, int a, std::vector<double>& out) {
            out.clear();
            // The empty result makes the diploid solver skip the sample even with its flag unset.
            if (!informative(g)) return;
            PLX_ASSERT(g.gl.size() == genotypes);
            without.clear();
            withOne.clear();
            for (int k = 0; k <= alts; ++k)
                for (int j = 0; j <= k; ++j) {
                    // Genotype j/k with j <= k sits at k(k+1)/2 + j: 0/2 at 3, 1/2 at 4, 2/2 at 5.
                    double v = g.gl[size_t(k * (k + 1) / 2 + j)];
                    int copies = (j == a) + (k == a);
                    if (copies == 0) without.push_back(v);
                    if (copies == 1) withOne.push_back(v);
                }
            out = {sumOf(without), sumOf(withOne), g.gl[size_t(a * (a + 1) / 2 + a)]};
            roundToPLUnits(out);
        },
        [&](const std::vector<GenotypeLikelihoods>& f, AlleleCountResult& r) {
            // With the flag unset, the zeros that the REF fold writes take part in the solve.
            biallelic_diploid_compute(f, log10Priors, r, false);
        },
        [&](const GenotypeLikelihoods& g, std::vector<double>& out) {
            out.clear();
            if (g.gl.empty()) return;
            if (isUninformative(g.gl)) {
                // Unlike in the per-ALT folds, the sample stays in and keeps its two chromosomes.
                out.assign(3, 0.0);
                return;
            }
            PLX_ASSERT(g.gl.size() == genotypes);
            without.clear();  // genotypes 0/x, x > 0
            withOne.clear();  // genotypes x/y, x, y > 0
            for (int k = 1; k <= alts; ++k)
                for (int j = 0; j <= k; ++j)
                    (j == 0 ? without : withOne).push_back(g.gl[size_t(k * (k + 1) / 2 + j)]);
            // With two ALTs this takes index 0, then 1 and 3, then 2, 4 and 5.
            out = {g.gl[0], sumOf(without), sumOf(withOne)};
            roundToPLUnits(out);
        });
}

}  // namespace plx
