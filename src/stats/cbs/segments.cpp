/*
 * Splits one sample's signal into stretches of constant level and labels each one loss, neutral or
 * gain. prepare must run first: it fills the contig runs, noise level and stopping table that
 * segmentAll reads. Per contig, segmentRecursively centres a range, takes the best arc from
 * maxStatistic, tests it in significant and its edges in edgePValue, and recurses on the parts.
 * prune or sdUndo may rejoin parts, then callSegments sets the labels that mergeNeutralSegments
 * relies on. The permutations draw from one shared generator, so the order of the tests is part of
 * the result.
 */
#include "stats/cbs/segments.h"

#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/erf.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "stats/cnvmath/debuglevel.h"
#include "stats/cnvmath/orderstats.h"

namespace plx {

namespace {

// Uses erfc so that the lower tail keeps its relative precision for very negative z, where 1 minus
// the upper tail would cancel to 0.
double normalCdf(double z) {
    if (std::isinf(z)) return z > 0 ? 1 : 0;
    return boost::math::erfc(-z / std::sqrt(2.0)) / 2;
}

// Cumulative sums S_i = y_0 + ... + y_i.
void cumulate(const std::vector<double>& y, std::vector<double>& s) {
    s.resize(y.size());
    double sum = 0;
    for (size_t i = 0; i < y.size(); ++i) s[i] = sum += y[i];
}

// Turns the between-arc sum of squares o into the ratio to the residual variance: o = 9, tss = 19,
// n = 12 gives 9 / (10 / 10) = 9. When almost no residual is left, it counts as 1 so that the
// quotient cannot blow up. The two callers differ only in how equality and NaN fall.
double statisticOf(double o, double tss, int n, bool shortArcs) {
    const double nf = static_cast<float>(n);
    if (shortArcs ? tss < o + 0.0001 : !(tss > o + 0.0001)) return o * (nf - 2);
    return o / ((tss - o) / (nf - 2));
}

// Sums a series for the logarithm of the overshoot correction used by tailProbability. Small x
// would need very many terms, so a linear approximation answers there.
double lnNu(double x, double tolerance) {
    if (x <= 0.01) return -0.583 * x;
    double lnv = std::log(2.0) - 2 * std::log(x);
    double previous = lnv;
    int terms = 0;
    auto addTerms = [&](int upTo) {
        for (int k = terms + 1; k <= upTo; ++k) lnv -= 2 * normalCdf(-x * std::sqrt(k) / 2) / k;
        terms = upTo;
    };
    addTerms(2);
    // The number of terms doubles each round (2, 4, 8, ...) until a whole doubling changes the sum
    // by no more than the relative tolerance.
    while (std::fabs((lnv - previous) / lnv) > tolerance) {
        previous = lnv;
        addTerms(terms * 2);
    }
    return lnv;
}

}  // namespace

// Works on differences of neighbours, so a level shift affects one difference only and the largest
// ones can be trimmed away. trim must lie strictly between 0 and 0.5 for the quantile and the
// divisor below to be usable.
double robustStandardDeviation(const double* values, int n, double trim) {
    boost::math::normal_distribution<double> standard;
    const double q = boost::math::quantile(standard, 1 - trim);
    double s = 0;
    for (int j = 0; j < 10000; ++j) {
        const double x = -q + (2 * j + 1) * q / 10000;
        s += x * x * boost::math::pdf(standard, x);
    }
    // The midpoint sum becomes the variance of a normal truncated at -q and q; its inverse
    // corrects for the spread lost by trimming.
    s = s / (1 - 2 * trim) * 2 * q / 10000;
    const double factor = 1 / s;
    std::vector<double> d;
    for (int i = 0; i + 1 < n; ++i) d.push_back(std::fabs(values[i + 1] - values[i]));
    std::sort(d.begin(), d.end());
    // Of the n - 1 sorted squared differences the k smallest count: n = 101 with trim 0.025 keeps
    // 95 of 100.
    const int k = static_cast<int>(std::lround((n - 1) * (1 - 2 * trim)));
    double sum = 0;
    for (int i = 0; i < k && i < static_cast<int>(d.size()); ++i) sum += d[i] * d[i];
    // A difference of two independent values has twice their variance, hence the 2 in the divisor.
    return std::sqrt(factor * sum / (2 * k));
}

// Integrates over arc fractions from 0.5 to 1 - delta in gridSize equal steps. delta must be above
// 0 and below 0.5, since F has a pole at y = 0.5.
double tailProbability(double b, int n, double delta, int gridSize, double tolerance) {
    const double dincr = (0.5 - delta) / gridSize;
    // F is the exact antiderivative of 1 / (t(1 - t))^2 with t = 0.5 + y, so only the slowly
    // varying nu is approximated, by its value at the middle of each step.
    auto F = [](double y) { return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y)); };
    double sum = 0;
    for (int g = 1; g <= gridSize; ++g) {
        const double t = 0.5 + (g - 0.5) * dincr;
        const double x = (b / std::sqrt(static_cast<double>(n))) / std::sqrt(t * (1 - t));
        const double nu = std::exp(lnNu(x, tolerance));
        sum += nu * nu * (F(g * dincr) - F((g - 1) * dincr));
    }
    return 0.19947114 * b * b * b * std::exp(-b * b / 2) * sum;
}

// The range is half-open and indexes the owner's targets. With a null source the working values
// stay empty and the caller has to fill them, as maxStatistic and significant do.
CnvSegment::CnvSegment(std::string contigName, int from, int to, Segments* segmentsOwner, const double* source)
    : contig(std::move(contigName)), owner(segmentsOwner), start(from), end(to), n(to - from) {
    if (source) values.assign(source + from, source + to);
}

void CnvSegment::setRange(int newStart, int newEnd) {
    // Cutting the tail keeps the present working values, which may be centred on the parent's
    // mean; segmentRecursively centres them again. In the other cases the values come fresh from
    // the owner, so the new range must lie within the owner's values.
    if (newStart != start || newEnd > end) {
        values.assign(owner->values.begin() + newStart, owner->values.begin() + newEnd);
    } else {
        values.resize(newEnd - newStart);
    }
    start = newStart;
    end = newEnd;
    n = newEnd - newStart;
}

// source must hold one value per target. If it is null, values stays empty while n still counts
// the targets.
Segments::Segments(const std::vector<const IntervalEntry*>& targetList, const double* source)
    : n(static_cast<int>(targetList.size())), targets(targetList), sourceValues(source) {
    if (source) values.assign(source, source + n);
}

// Call this before prepare, which uses trim, nperm, alpha and eta to build the noise level and the
// stopping table. The method setting is left as it is.
void Segments::setParameters(int minWidth, int nperm, int kmax, int nmin, const std::string& undo, double alpha,
                             double eta, double trim, double undoPrune, double undoSD) {
    settings.minWidth = minWidth;
    settings.nperm = nperm;
    settings.kmax = kmax;
    settings.nmin = nmin;
    undoSplits = undo;
    settings.alpha = alpha;
    settings.eta = eta;
    settings.trim = trim;
    settings.undoPrune = undoPrune;
    // The factor is kept as a whole number, so 2.5 becomes 2.
    settings.undoSD = static_cast<int>(undoSD);
}

// The order matters: dropping values changes the contig runs, smoothing needs those runs, and the
// noise level has to be measured on the smoothed values.
void Segments::prepare(bool smooth, bool logTransform) {
    if (logTransform) {
        if (std::all_of(values.begin(), values.end(), [](double v) { return v > 0; })) {
            for (double& v : values) v = std::log2(v);
        } else {
            std::vector<double> kept;
            std::vector<const IntervalEntry*> keptTargets;
            // Values and targets are filtered together because they are matched by index
            // throughout. The test also drops NaN.
            for (int i = 0; i < n; ++i) {
                if (values[i] > 0) {
                    kept.push_back(std::log2(values[i]));
                    keptTargets.push_back(targets[i]);
                }
            }
            values = std::move(kept);
            targets = std::move(keptTargets);
            n = static_cast<int>(values.size());
        }
    }
    contigRuns.clear();
    for (int i = 0; i < n; ++i) {
        // Runs are made of adjacent targets, so a contig that reappears later in the list gets a
        // second run and is segmented separately.
        if (contigRuns.empty() || contigRuns.back().contig != targets[i]->contig)
            contigRuns.push_back({targets[i]->contig, 0});
        ++contigRuns.back().count;
    }
    if (smooth) smoothOutliers();
    robustSD = robustStandardDeviation(values.data(), n, settings.trim);
    boundary_ = boundaryTable(settings.nperm, settings.alpha, settings.eta);
}

void Segments::smoothOutliers() {
    const double sd = robustStandardDeviation(values.data(), n, 0.025);
    const double outlierSD = outlierSDScale * sd;
    const double smoothSD = smoothSDScale * sd;
    const int k = smoothRegion;
    // Results go to a copy so that a corrected value does not influence the test of its
    // neighbours.
    std::vector<double> smoothed = values;
    std::vector<double> window;
    int runStart = 0;
    for (const ContigRun& run : contigRuns) {
        const int runEnd = runStart + run.count;
        for (int i = runStart; i < runEnd; ++i) {
            const int from = std::max(runStart, i - k), to = std::min(runEnd - 1, i + k);
            // A target alone on its contig has nothing to be an outlier against.
            if (from == to) continue;
            // lo ends up positive only if the value is above all its neighbours, hi only if it is
            // below all of them. A zero sd starts both at 0, so nothing is smoothed.
            double lo = 100 * outlierSD, hi = 100 * outlierSD;
            bool close = false;
            for (int j = from; j <= to && !close; ++j) {
                if (j == i) continue;
                if (std::fabs(values[i] - values[j]) <= outlierSD) {
                    close = true;
                } else {
                    lo = std::min(lo, values[i] - values[j]);
                    hi = std::min(hi, values[j] - values[i]);
                }
            }
            // One neighbour within outlierSD, or neighbours on both sides of the value, is enough
            // to leave it alone.
            if (close || (lo <= 0 && hi <= 0)) continue;
            window.assign(values.begin() + from, values.begin() + to + 1);
            const double med = median(window.data(), static_cast<int>(window.size()), true);
            if (lo > 0) smoothed[i] = med + smoothSD;
            if (hi > 0) smoothed[i] = med - smoothSD;
        }
        runStart = runEnd;
    }
    values = std::move(smoothed);
}

// Needs prepare to have run. Reseeding at the start makes repeated runs on the same data take the
// same draws.
void Segments::segmentAll() {
    random.seed(-1);
    std::vector<int> offsets(contigRuns.size());
    for (size_t r = 1; r < contigRuns.size(); ++r) offsets[r] = offsets[r - 1] + contigRuns[r - 1].count;
    std::vector<size_t> order(contigRuns.size());
    std::iota(order.begin(), order.end(), 0);
    // Byte-wise name order decides which draws each contig's tests take.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::strcmp(contigRuns[a].contig.c_str(), contigRuns[b].contig.c_str()) < 0;
    });
    // Results are stored by run index, so the final list follows the target order although the
    // contigs are processed in name order.
    std::vector<SegmentList> results(contigRuns.size());
    for (size_t r : order) {
        const ContigRun& run = contigRuns[r];
        if (cnvDebugLevel) std::fprintf(stderr, "Perform segmentation on contig %s.\n", run.contig.c_str());
        auto whole = std::make_unique<CnvSegment>(run.contig, offsets[r], offsets[r] + run.count, this,
                                                  values.data());
        SegmentList list = segmentRecursively(std::move(whole));
        // Another value of undoSplits leaves the splits as they were found.
        if (undoSplits == "prune") {
            prune(list);
        } else if (undoSplits == "sdundo") {
            sdUndo(list);
        }
        if (cnvDebugLevel)
            std::fprintf(stderr, "Contig %s: number of segments: %lu.\n", run.contig.c_str(),
                         static_cast<unsigned long>(list.size()));
        results[r] = std::move(list);
    }
    segments.clear();
    for (SegmentList& list : results)
        for (auto& s : list) segments.push_back(std::move(s));
    // Sums the prepared values, since a segment's working values may be centred. The mean is taken
    // on the log2 scale and converted back, so log2 values of 1 and 3 give 2^2 = 4.
    for (auto& s : segments) {
        double sum = 0;
        for (int i = s->start; i < s->end; ++i) sum += values[i];
        s->mean = std::exp2(sum / s->n);
    }
    if (cnvDebugLevel)
        std::fprintf(stderr, "Total number of segments: %lu.\n", static_cast<unsigned long>(segments.size()));
}

// Finds the arc whose mean differs most from the rest. seg.values must be centred and seg.tss set,
// because the formulas rely on the cumulative sum ending at 0. An arc (i, j] then scores n / (k(n
// - k)) * (S_j - S_i)^2 with k = j - i. Bounds on pairs of blocks avoid looking at all index
// pairs.
std::unique_ptr<CnvSegment> Segments::maxStatistic(CnvSegment& seg) const {
    const int n = seg.n;
    const int a = settings.minWidth;
    std::vector<double> S;
    cumulate(seg.values, S);
    // About sqrt(n) blocks balance the number of block pairs against the work within a pair: n =
    // 100 gives 10 blocks of 10 values. Short segments use a single block.
    const int nb = n <= 49 ? 1 : static_cast<int>(std::roundf(std::sqrt(static_cast<float>(n))));
    std::vector<int> bs(nb), be(nb), maxPos(nb), minPos(nb);
    std::vector<double> bmax(nb), bmin(nb);
    for (int b = 0; b < nb; ++b) {
        // Rounding the scaled borders spreads a remainder over the blocks, and the last block ends
        // exactly at n - 1.
        be[b] = static_cast<int>(std::round(static_cast<double>(b + 1) * n / nb)) - 1;
        bs[b] = b == 0 ? 0 : be[b - 1] + 1;
        bmax[b] = bmin[b] = S[bs[b]];
        maxPos[b] = minPos[b] = bs[b];
        for (int l = bs[b] + 1; l <= be[b]; ++l) {
            if (S[l] > bmax[b]) {
                bmax[b] = S[l];
                maxPos[b] = l;
            }
            if (S[l] < bmin[b]) {
                bmin[b] = S[l];
                minPos[b] = l;
            }
        }
    }
    // The extremes start at 0 at position n - 1, where the sum of centred values ends. A flat
    // segment keeps range 0 and returns an empty arc with statistic 0, which ends the recursion.
    double gmax = 0, gmin = 0;
    int gmaxPos = n - 1, gminPos = n - 1;
    for (int b = 0; b < nb; ++b) {
        if (bmin[b] < gmin) {
            gmin = bmin[b];
            gminPos = minPos[b];
        }
        if (bmax[b] > gmax) {
            gmax = bmax[b];
            gmaxPos = maxPos[b];
        }
    }
    int bestI = std::min(gminPos, gmaxPos), bestJ = std::max(gminPos, gmaxPos);
    const double range = gmax - gmin;
    const double dn = n;
    double o = 0;
    if (range > 0) {
        const double k = bestJ - bestI;
        // The arc between the global extremes gives a good first score, so that many block pairs
        // can be discarded at once.
        o = dn / (k * (dn - k)) * range * range;
        struct Pair {
            int bi, bk, lmin, lmax, h;
            double bound, estimate;
        };
        std::vector<Pair> pairs;
        for (int bi = 0; bi < nb; ++bi) {
            for (int bk = bi; bk < nb; ++bk) {
                const int lmax = std::min(n - a, be[bk] - bs[bi]);
                const int lmin = std::max(a, bi == bk ? 1 : bs[bk] - be[bi]);
                const double e1 = std::fabs(bmax[bi] - bmin[bk]), e2 = std::fabs(bmax[bk] - bmin[bi]);
                const double e = std::max(e1, e2);
                // No arc of this block pair can score higher: e is the largest possible
                // difference, and len * (n - len) is smallest at one end of the length range.
                const double bound =
                    dn / std::min((dn - lmax) * lmax, (dn - lmin) * static_cast<double>(lmin)) * e * e;
                if (o <= bound) {
                    const int h = e1 < e2 ? std::abs(maxPos[bk] - minPos[bi]) : std::abs(minPos[bk] - maxPos[bi]);
                    pairs.push_back({bi, bk, lmin, lmax, h, bound, e * e * dn / ((dn - h) * h)});
                }
            }
        }
        // Sorted by estimate and walked from the back, so the most promising pairs raise o early
        // and later pairs fail the bound test.
        std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.estimate < y.estimate; });
        auto scan = [&](const Pair& p, int len) {
            // Limits l so that l stays in the first block and l + len in the second.
            const int from = std::max(bs[p.bi], bs[p.bk] - len), to = std::min(be[p.bi], be[p.bk] - len);
            double best = 0;
            int bestL = -1;
            for (int l = from; l <= to; ++l) {
                const double d = std::fabs(S[l + len] - S[l]);
                if (bestL < 0 || d > best) {
                    best = d;
                    bestL = l;
                }
            }
            const double score = dn / ((dn - len) * len) * best * best;
            if (bestL >= 0 && score > o) {
                o = score;
                bestI = bestL;
                bestJ = bestL + len;
            }
        };
        for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
            const Pair& p = *it;
            if (p.bound < o) continue;
            // An arc of length h already reaches the largest difference e. Lengths between f and n
            // - f have a larger divisor and cannot beat it, so only the short and the long ends
            // are scanned.
            const int f = std::min(p.h, n - p.h);
            if (p.lmin <= n / 2 && f >= p.lmin)
                for (int len = p.lmin; len <= f; ++len) scan(p, len);
            if (p.lmax >= n / 2 && p.lmax >= n - f)
                for (int len = p.lmax; len >= n - f; --len) scan(p, len);
        }
    }
    // The sums at bestI and bestJ enclose the values bestI + 1 to bestJ, hence the shift by one.
    // With seg.start 100, bestI 9 and bestJ 29 the arc is the range 110 to 130 with 20 values.
    auto best = std::make_unique<CnvSegment>(seg.contig, seg.start + bestI + 1, seg.start + bestJ + 1,
                                             seg.owner, nullptr);
    best->values.assign(seg.values.begin() + bestI + 1, seg.values.begin() + bestJ + 1);
    best->statistic = statisticOf(o, seg.tss, n, false);
    return best;
}

// Covers only the short arcs in hybrid mode, where tailProbability accounts for the longer ones.
// It expects centred values and a set tss, like maxStatistic.
double Segments::maxShortArcStatistic(const CnvSegment& seg) const {
    const int n = seg.n;
    const double dn = n;
    std::vector<double> S;
    cumulate(seg.values, S);
    double o = 0;
    // Every circular arc of length minWidth..kmax: the ones inside the
    // segment and the ones that wrap around its ends.
    for (int len = settings.minWidth; len <= settings.kmax && len < n; ++len) {
        const double factor = dn / (static_cast<double>(len) * (dn - len));
        double widest = 0;
        for (int i = 0; i < n; ++i) {
            // The total is 0, so the difference of two sums is also right for a wrapped arc: n =
            // 10, len = 3, i = 8 gives j = 1, the arc of values 9, 0 and 1.
            const int j = i + len < n ? i + len : i + len - n;
            widest = std::max(widest, std::fabs(S[j] - S[i]));
        }
        o = std::max(o, factor * widest * widest);
    }
    return statisticOf(o, seg.tss, n, true);
}

// Permutation p-value for one breakpoint: x holds the left part followed directly by the right
// part. The smaller part is the one sampled, which saves draws.
double Segments::edgePValue(int left, int right, const double* x) {
    // A part with a single value cannot support a breakpoint, so its edge is rejected without
    // using a draw.
    if (left == 1 || right == 1) return 1;
    const int n = left + right;
    double sum = 0, squares = 0;
    for (int i = 0; i < n; ++i) {
        sum += x[i];
        squares += x[i] * x[i];
    }
    const double xbar = sum / n;
    const double tss = squares - n * xbar * xbar;
    const bool second = right < left;
    const int m1 = second ? right : left;
    double s1 = 0;
    for (int i = second ? left : 0, e = second ? n : left; i < e; ++i) s1 += x[i];
    // The slight reduction lets permutations that tie with the observed difference count despite
    // rounding.
    const double ostat = 0.99999 * std::fabs(s1 / m1 - xbar);
    double tstat = ostat * ostat * m1 * n / (n - m1);
    tstat = tstat / ((tss - tstat) / (n - 2));
    // A squared t statistic this large, with enough values on the smaller side, is taken as
    // significant without permutations and without draws.
    if (tstat > 25 && m1 >= 10) return 0;
    std::vector<double> copy(x, x + n);
    int rejections = 0;
    for (int p = 0; p < settings.nperm; ++p) {
        double partial = 0;
        // A partial shuffle: only the last m1 places are drawn, as only their sum is needed. The
        // copy need not be restored, since shuffling from any arrangement is equally random.
        for (int i = n - 1; i >= n - m1; --i) {
            const int j = static_cast<int>(random.next() * (i + 1));
            std::swap(copy[i], copy[j]);
            partial += copy[i];
        }
        if (std::fabs(partial / m1 - xbar) >= ostat) ++rejections;
    }
    return static_cast<double>(rejections) / settings.nperm;
}

// Decides whether the best arc of s is real. b is the root of the statistic, and s must already be
// centred with tss, hybrid and delta set. Permutations stop early, either on too many rejections
// or on reaching the stopping boundary.
bool Segments::significant(CnvSegment& s, const CnvSegment& best, double b) {
    const int n = s.n;
    if (b >= 7 && std::min(best.n, n - best.n) >= 10) return true;
    const std::vector<int>& table = *boundary_;
    int nrejc;
    const char* mode;
    if (s.hybrid) {
        // The long arcs use up p of the allowed error and the permutations of short arcs get the
        // rest. If p alone exceeds alpha, no permutation can help.
        const double p = tailProbability(b, n, s.delta);
        if (settings.alpha < p) return false;
        nrejc = static_cast<int>(settings.nperm * (settings.alpha - p));
        mode = "Hybrid";
    } else {
        nrejc = static_cast<int>(settings.nperm * settings.alpha);
        mode = "Brute-force";
    }
    // The table is triangular, and the row for nrejc rejections starts after 1 + 2 + ... + nrejc
    // entries: nrejc = 60 starts at 1830. Each rejection moves one entry on, at most nrejc times,
    // so the index stays in its row.
    size_t index = static_cast<size_t>(nrejc) * (nrejc + 1) / 2;
    CnvSegment shuffled(s.contig, s.start, s.end, this, nullptr);
    // Shuffling does not change the sum of squares, so it is copied once.
    shuffled.tss = s.tss;
    int rejections = 0;
    for (int np = 0; np < settings.nperm;) {
        shuffled.values = s.values;
        // Each permutation takes exactly n draws, even where no swap follows. Skipping a draw
        // would shift the sequence for all later tests.
        for (int i = n - 1; i >= 0; --i) {
            const int j = static_cast<int>(random.next() * (i + 1));
            if (j < i) std::swap(shuffled.values[i], shuffled.values[j]);
        }
        const double x = s.hybrid ? maxShortArcStatistic(shuffled) : maxStatistic(shuffled)->statistic;
        const bool rejected = x >= best.statistic;
        if (rejected) ++rejections;
        if (rejections > nrejc) {
            if (cnvDebugLevel >= 2) std::fprintf(stderr, "nrej reached %d with np = %d in %s mode.\n", nrejc, np, mode);
            return false;
        }
        if (rejected) ++index;
        ++np;
        // The entry is the number of permutations after which this few rejections suffice to
        // accept the split.
        if (np >= table[index]) {
            if (cnvDebugLevel >= 2)
                std::fprintf(stderr, "seg bdry reached %d with np = %d in %s mode.\n", table[index], np - 1, mode);
            return true;
        }
    }
    return true;
}

// Takes ownership of s and returns its final parts in ascending order. Parts are handled left to
// right, which fixes both the list order and the sequence of draws. Each part is shorter than s,
// so the recursion ends.
SegmentList Segments::segmentRecursively(std::unique_ptr<CnvSegment> s) {
    if (cnvDebugLevel)
        std::fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", s->start, s->end, s->n);
    SegmentList result;
    const int n = s->n;
    // Two parts of minWidth would not fit: with a width of 2, three values stay together.
    if (n < 2 * settings.minWidth) {
        result.push_back(std::move(s));
        return result;
    }
    const double mean = std::accumulate(s->values.begin(), s->values.end(), 0.0) / n;
    s->tss = 0;
    for (double& v : s->values) {
        v -= mean;
        s->tss += v * v;
    }
    s->hybrid = settings.method == "hybrid" && settings.nmin < n;
    // The fraction from which arcs count as long: kmax 25 and n = 260 give 0.1.
    if (s->hybrid) s->delta = (settings.kmax + 1.0) / n;
    std::unique_ptr<CnvSegment> best = maxStatistic(*s);
    const double b = std::sqrt(best->statistic);
    // The negated comparison also stops on NaN. The statistic is lowered a little before the test
    // so that permutations equal to it count despite rounding; b keeps the unreduced value.
    if (!(b > 0.1) || (best->statistic *= 0.99999, !significant(*s, *best, b))) {
        result.push_back(std::move(s));
        return result;
    }
    auto append = [&](std::unique_ptr<CnvSegment> part) {
        for (auto& piece : segmentRecursively(std::move(part))) result.push_back(std::move(piece));
    };
    auto announce = [](int from, int to) {
        if (cnvDebugLevel) std::fprintf(stderr, "Identified new segment: %d -> %d.\n", from, to);
    };
    const int bs = best->start, be = best->end;
    // An arc that reaches the end has a single breakpoint, which the test above has already
    // confirmed, so no edge test is needed.
    if (be == s->end) {
        s->setRange(s->start, bs);
        append(std::move(s));
        append(std::move(best));
        return result;
    }
    if (bs == s->start) {
        s->setRange(be, s->end);
        append(std::move(best));
        append(std::move(s));
        return result;
    }
    // An inner arc has two breakpoints, and each is tested only against the part next to it. For s
    // = 0 to 100 and an arc 30 to 50, pL compares 0-30 with 30-50 and pR compares 30-50 with
    // 50-100.
    const double pL = edgePValue(bs - s->start, best->n, s->values.data());
    const double pR = edgePValue(best->n, s->end - be, s->values.data() + (bs - s->start));
    if (pR <= settings.alpha) {
        // Must be built before s is narrowed, because it needs the old s->end.
        auto right = std::make_unique<CnvSegment>(s->contig, be, s->end, this, values.data());
        announce(be, s->end);
        if (pL <= settings.alpha) {
            s->setRange(s->start, bs);
            announce(s->start, bs);
            announce(bs, be);
            append(std::move(s));
            append(std::move(best));
        } else {
            s->setRange(s->start, be);
            announce(s->start, be);
            append(std::move(s));
        }
        append(std::move(right));
        return result;
    }
    if (pL <= settings.alpha) {
        // Only the left edge holds, so the arc absorbs everything to its right. This too has to
        // happen before s loses its old end.
        best->setRange(bs, s->end);
        s->setRange(s->start, bs);
        announce(bs, best->end);
        announce(s->start, bs);
        append(std::move(s));
        append(std::move(best));
        return result;
    }
    // Neither edge holds on its own, so the segment stays whole.
    result.push_back(std::move(s));
    return result;
}

// Measures how much the residual sum of squares grows when j neighbouring breakpoints are removed,
// compared with the full split. The list must hold adjoining segments in order, as one contig's
// recursion returns them.
void Segments::prune(SegmentList& list) const {
    const int k = static_cast<int>(list.size());
    if (k < 2) return;
    const double b = settings.undoPrune;
    double ss = 0;
    for (int i = list.front()->start; i < list.back()->end; ++i) ss += values[i] * values[i];
    double sse0 = ss;
    // Each segment's own mean explains sum^2 / n of the total; what remains is the residual of the
    // full split.
    for (auto& s : list) {
        s->sum = 0;
        for (int i = s->start; i < s->end; ++i) s->sum += values[i];
        sse0 -= s->sum * s->sum / s->n;
    }
    int recordedP = -1, recordedJ = -1;
    bool stopped = false;
    for (int j = 1; j <= k - 1; ++j) {
        // The search starts at twice the tolerated increase: sse0 = 100 and undoPrune 0.05 start
        // at 110, while the loop stops above 105.
        double best = (1 + 2 * b) * sse0;
        for (int p = 0; p <= k - 1 - j; ++p) {
            double sse = ss;
            for (int q = 0; q < k; ++q) {
                // Segments p to p + j are treated as one group with a common mean, and q jumps
                // past them.
                if (q == p) {
                    double groupSum = 0;
                    int groupN = 0;
                    for (int g = p; g <= p + j; ++g) {
                        groupSum += list[g]->sum;
                        groupN += list[g]->n;
                    }
                    sse -= groupSum * groupSum / groupN;
                    q = p + j;
                } else {
                    sse -= list[q]->sum * list[q]->sum / list[q]->n;
                }
            }
            if (sse < best) {
                best = sse;
                recordedP = p;
                recordedJ = j;
            }
        }
        if (best / sse0 > 1 + b) {
            stopped = true;
            break;
        }
    }
    if (!stopped || recordedP < 0) return;
    if (cnvDebugLevel) std::fprintf(stderr, "Skip segments %d - %d.\n", recordedP + 1, recordedP + recordedJ);
    CnvSegment& first = *list[recordedP];
    // The new end is read from the last merged segment, so this has to come before the erase.
    first.setRange(first.start, list[recordedP + recordedJ]->end);
    list.erase(list.begin() + recordedP + 1, list.begin() + recordedP + recordedJ + 1);
}

// Repeatedly joins the two neighbours with the closest medians until the smallest gap reaches
// undoSD noise units, for example 3 * 0.2 = 0.6. On ties the leftmost pair goes first.
void Segments::sdUndo(SegmentList& list) const {
    const double limit = settings.undoSD * robustSD;
    // Medians of the prepared values: the working values of a split part may
    // still be centred on its parent's mean.
    auto rangeMedian = [this](const CnvSegment& s) { return median(values.data() + s.start, s.n); };
    for (auto& s : list) s->median = rangeMedian(*s);
    while (list.size() > 1) {
        size_t at = 0;
        double smallest = std::fabs(list[0]->median - list[1]->median);
        for (size_t i = 1; i + 1 < list.size(); ++i) {
            const double d = std::fabs(list[i]->median - list[i + 1]->median);
            if (d < smallest) {
                smallest = d;
                at = i;
            }
        }
        if (!(smallest < limit)) break;
        CnvSegment& first = *list[at];
        // The joined median must be recomputed after the range has grown, as the next round
        // compares it with both neighbours.
        first.setRange(first.start, list[at + 1]->end);
        first.median = rangeMedian(first);
        list.erase(list.begin() + at + 1);
    }
}

// Run this after callSegments: call starts at 0, so uncalled segments would all look neutral and
// each contig would collapse into one.
void Segments::mergeNeutralSegments() {
    for (size_t i = 0; i + 1 < segments.size();) {
        CnvSegment& a = *segments[i];
        const CnvSegment& b = *segments[i + 1];
        if (a.contig == b.contig && a.call == 0 && b.call == 0) {
            a.values.insert(a.values.end(), b.values.begin(), b.values.end());
            a.end = b.end;
            a.n += b.n;
            segments.erase(segments.begin() + i + 1);
        } else {
            // Advances only when nothing was joined, so a whole row of neutral segments folds into
            // the first one.
            ++i;
        }
    }
}

// Derives the calling threshold from the sample itself. Values of segments below the cutoff are
// collected, those far from their mean are removed, and the spread tau of the rest becomes the
// limit. It uses the means set by segmentAll.
void Segments::callSegments(double outlierCutoff, double neutralThreshold) {
    std::vector<double> neutral;
    for (const auto& s : segments) {
        if (std::log2(s->mean) < outlierCutoff)
            for (int i = s->start; i < s->end; ++i) neutral.push_back(sourceValues[i]);
    }
    const int c = static_cast<int>(neutral.size());
    double mu = 0;
    for (double v : neutral) mu += v;
    mu /= c;
    const double sigma = standardDeviation(neutral.data(), c);
    std::vector<double> kept;
    for (double v : neutral)
        if (std::fabs(v - mu) < neutralThreshold * sigma) kept.push_back(v);
    const double tau = standardDeviation(kept.data(), static_cast<int>(kept.size()));
    if (cnvDebugLevel >= 2) std::fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", c, mu, sigma);
    if (cnvDebugLevel) std::fprintf(stderr, "Filtering threshold to call variant: %g.\n", tau);
    for (auto& s : segments) {
        const double l = std::log2(s->mean);
        // With tau = 0.2 a log2 mean of -0.3 is a loss, 0.1 is neutral and 0.5 is a gain. A mean
        // of exactly tau stays neutral.
        s->call = l < -tau ? -1 : l > tau ? 1 : 0;
    }
}

}  // namespace plx
