// The merge of the two segmentations and the folding of weak pieces.
#include "algo/tncnv/segmentmerge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_set>

#include "base/errorformat.h"
#include "stats/cnvmath/orderstats.h"

namespace plx {

namespace {

// Cuts the genome at the borders of two segmentations and then folds pieces that are too weak to
// stand alone into a neighbour. addEvents turns each segmentation into border events;
// mergeSnpAndCopyRatioSegments sorts them, sweeps over neighbouring pairs and keeps the open
// segment of each kind. mergeSmallSegments is a separate pass over a finished list. Both ask
// splitProportions which neighbour takes a middle piece; it tries allele fractions, then copy
// ratios, then distance. Events point into the callers' segment vectors, which must stay unchanged
// during the sweep.
struct SegmentEvent {
    const std::string* contig;
    uint32_t pos;
    int32_t kind;  // 0 copy number, 1 SNP
    bool opens;
    const SegmentRun* segment;  // the segment starting here; null for a pure end
};

// Appends the borders of one segmentation, whose runs must each hold at least one target. Touching
// segments 100-200 and 200-300 give three events, at 100, 200 and 300. Passing keys also records
// each segment's extent.
void addEvents(const std::vector<SegmentRun>& runs, int32_t kind, std::vector<SegmentEvent>& events,
               std::unordered_set<std::string>* keys) {
    const SegmentRun* previous = nullptr;
    for (const SegmentRun& run : runs) {
        const uint32_t start = (*run.targets)[size_t(run.first)]->start;
        const uint32_t end = (*run.targets)[size_t(run.end - 1)]->end;
        // A segment that starts where the previous one ended shares its event.
        if (previous && previous->contig == run.contig && !events.empty() &&
            events.back().pos == start) {
            // The last event is the previous segment's end. Giving it the new segment lets the
            // sweep switch from one to the other in a single step.
            events.back().opens = true;
            events.back().segment = &run;
        } else {
            events.push_back({&run.contig, start, kind, true, &run});
        }
        events.push_back({&run.contig, end, kind, false, nullptr});
        if (keys) keys->insert(segmentKey(run.contig, start, end));
        previous = &run;
    }
}

void printSegments(const char* title, const std::vector<ACNVSegment>& list) {
    std::fprintf(stderr, "%s\n", title);
    for (size_t i = 0; i < list.size(); ++i) {
        std::fprintf(stderr, "%u: %s %u -> %u\n", unsigned(i + 1), list[i].contig.c_str(),
                     list[i].start, list[i].end);
    }
}

// Whether the left neighbour takes the middle: the smaller weight loses, a
// tie goes to the generator.
bool leftTakes(AllelicFraction& model, const SplitWeights& w) {
    // The first weight belongs to the left neighbour, the second to the right. A tie uses up a
    // draw of the model's generator, so it shifts the draws that follow.
    if (w.second < w.first) return true;
    if (w.first < w.second) return false;
    return model.random.nextBoolean();
}

std::vector<double> targetValues(const ACNVSegment& s) {
    return std::vector<double>(s.targetValues + s.firstTarget, s.targetValues + s.endTarget);
}

}  // namespace

std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end) {
    // Two colons, two numbers of up to ten digits and the terminator need 23 bytes.
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, ":%u:%u", start, end);
    return contig + numbers;
}

std::vector<ACNVSegment> mergeSnpAndCopyRatioSegments(AllelicFraction& model,
                                                      const std::vector<SegmentRun>& copyNumber,
                                                      const std::vector<SegmentRun>& snp,
                                                      int debugLevel) {
    std::vector<SegmentEvent> events;
    std::unordered_set<std::string> copyNumberKeys;
    addEvents(copyNumber, 0, events, &copyNumberKeys);
    addEvents(snp, 1, events, nullptr);
    // Contigs are ordered as strings, so chr10 comes before chr2, and the output keeps that order.
    // The stable sort leaves a copy-number event ahead of an SNP event at the same position.
    std::stable_sort(events.begin(), events.end(), [](const SegmentEvent& a, const SegmentEvent& b) {
        const int c = a.contig->compare(*b.contig);
        return c != 0 ? c < 0 : a.pos < b.pos;
    });

    std::vector<ACNVSegment> out;
    const SegmentRun* open[2] = {nullptr, nullptr};
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        const SegmentEvent& e = events[i];
        const SegmentEvent& n = events[i + 1];
        // Here e is the last event of its contig, so nothing may stay open across the border.
        if (*e.contig != *n.contig) {
            open[0] = open[1] = nullptr;
            continue;
        }
        open[e.kind] = e.segment;
        // Two events at one position enclose no piece. Both slots are brought up to date and the
        // piece starts from n in the next turn.
        if (e.pos == n.pos) {
            open[n.kind] = n.segment;
            continue;
        }
        // A gap that neither segmentation covers.
        if (!open[0] && !open[1]) continue;
        ACNVSegment m(*e.contig, e.pos, n.pos, open[0], open[1]);
        if (m.numTargets == 0 && m.numSnps == 0) continue;
        if (open[0] && !open[1]) {
            // A copy-number segment 100-500 around an SNP segment 200-400 shows both special
            // cases: 100-200 is merged with 200-400 here, and 400-500 is added to that result by
            // the branch below.
            if (e.kind == 0 && n.kind == 1 && i + 2 < events.size() && events[i + 2].pos != n.pos &&
                *events[i + 2].contig == *n.contig) {
                // A piece before the first sites of an SNP segment goes with it.
                const ACNVSegment m2(*e.contig, n.pos, events[i + 2].pos, open[0], n.segment);
                // The extra step of i skips event n, so the SNP segment it opens has to be
                // recorded here.
                open[1] = n.segment;
                out.push_back(mergeSegments(m, m2));
                ++i;
                continue;
            }
            // An event n that also opens the next copy-number segment does not qualify; such a
            // piece stays separate until the loop over middles below.
            if (e.kind == 1 && n.kind == 0 && !n.segment && !out.empty() &&
                out.back().contig == m.contig) {
                // A piece after the last sites of an SNP segment joins it.
                out.back() = mergeSegments(out.back(), m);
                continue;
            }
        }
        out.push_back(std::move(m));
    }
    if (debugLevel) printSegments("Merged segments:", out);

    // Pieces without sites that are no copy-number segment of their own.
    for (size_t f = 1; f + 1 < out.size();) {
        ACNVSegment& p = out[f - 1];
        ACNVSegment& m = out[f];
        ACNVSegment& nx = out[f + 1];
        // A piece needs neighbours on both sides within its contig, so the first and last of a
        // contig stay. The key lookup spares a piece whose extent is exactly that of an input
        // copy-number segment.
        if (p.contig == m.contig && m.contig == nx.contig && m.numSnps == 0 &&
            !copyNumberKeys.count(segmentKey(m.contig, m.start, m.end))) {
            if (leftTakes(model, splitProportions(model, p, m, nx))) {
                p = mergeSegments(p, m);
                out.erase(out.begin() + std::ptrdiff_t(f));
                // Steps back so that the enlarged left piece is itself tested as a middle.
                if (f > 1) --f;
            } else {
                nx = mergeSegments(m, nx);
                // Index f now holds the enlarged right piece, which is tested next.
                out.erase(out.begin() + std::ptrdiff_t(f));
            }
            continue;
        }
        ++f;
    }
    if (debugLevel) printSegments("Merged segments after removing spurious middles:", out);
    return out;
}

// Each turn either moves on or shortens the list, so the loop ends. After a merge to the right,
// index a holds the merged segment, which is checked again and can go on growing until it has
// minTargets targets.
std::vector<ACNVSegment> mergeSmallSegments(AllelicFraction& model, std::vector<ACNVSegment> list,
                                            int32_t minTargets, int debugLevel) {
    for (size_t a = 0; a < list.size();) {
        ACNVSegment& s = list[a];
        if (s.numTargets >= minTargets) {
            ++a;
            continue;
        }
        const bool hasNext = a + 1 < list.size() && list[a + 1].contig == s.contig;
        // The first of its contig, also after it took its right neighbour in:
        // it must never reach into the previous contig.
        if (a == 0 || list[a - 1].contig != s.contig) {
            // The only segment of a contig stays, however few targets it has.
            if (!hasNext) {
                ++a;
                continue;
            }
            list[a + 1] = mergeSegments(s, list[a + 1]);
            list.erase(list.begin() + std::ptrdiff_t(a));
            continue;
        }
        if (!hasNext) {
            list[a - 1] = mergeSegments(list[a - 1], s);
            list.erase(list.begin() + std::ptrdiff_t(a));
            continue;
        }
        if (leftTakes(model, splitProportions(model, list[a - 1], s, list[a + 1]))) {
            list[a - 1] = mergeSegments(list[a - 1], s);
            list.erase(list.begin() + std::ptrdiff_t(a));
            --a;
        } else {
            list[a + 1] = mergeSegments(s, list[a + 1]);
            list.erase(list.begin() + std::ptrdiff_t(a));
        }
    }
    if (debugLevel) printSegments("After merging small segments:", list);
    return list;
}

// Returns the left and right claims on the middle. A source of evidence decides only if one side
// gets more than 0.55; the (-1, -1) of a source that lacks data fails that check and passes the
// choice on.
SplitWeights splitProportions(const AllelicFraction& model, const ACNVSegment& left,
                              const ACNVSegment& middle, const ACNVSegment& right) {
    const SplitWeights af = splitByAlleleFraction(model, left, middle, right);
    if (std::max(af.first, af.second) > 0.55) return af;
    const SplitWeights cr = splitByCopyRatio(left, middle, right);
    if (std::max(cr.first, cr.second) > 0.55) return cr;
    // The nearer neighbour gets the larger weight: gaps of 11 on the left and 40 on the right give
    // about 0.78 and 0.22. Adding 1 keeps the total above zero for touching segments, which tie.
    // The subtraction is unsigned, so left.end must not exceed middle.start + 1.
    const uint32_t gl = middle.start + 1 - left.end;
    const uint32_t gr = right.start + 1 - middle.end;
    const double total = double(gl) + double(gr);
    return {gr / total, gl / total};
}

// Compares the middle's sites with each neighbour's, by the distance between their allele-fraction
// distributions or, where that says little, by the shifts between the model's estimates.
// cachedEstimates must be in step with orderedSites, since one index serves both.
SplitWeights splitByAlleleFraction(const AllelicFraction& model, const ACNVSegment& left,
                                   const ACNVSegment& middle, const ACNVSegment& right) {
    const ACNVSegment* parts[3] = {&left, &middle, &right};
    for (const ACNVSegment* p : parts) {
        if (p->numSnps == 0) return {-1, -1};
    }
    std::vector<double> fractions[3], reciprocals[3];
    for (int k = 0; k < 3; ++k) {
        for (int32_t i = parts[k]->firstSnp; i < parts[k]->endSnp; ++i) {
            const HetSite& s = model.orderedSites[size_t(i)];
            if (s.altCount == 0 && s.refCount == 0) {
                PLX_THROW(std::runtime_error, "Failed to estimate Alt allele fraction.");
            }
            fractions[k].push_back(double(s.altCount) / (double(s.altCount) + s.refCount));
            reciprocals[k].push_back(1 / model.cachedEstimates[size_t(i)]);
        }
    }
    // With a single site on any side the distributions are too coarse to compare.
    if (left.numSnps <= 1 || middle.numSnps <= 1 || right.numSnps <= 1) {
        return hodgesLehmannSplit(reciprocals[0], reciprocals[1], reciprocals[2]);
    }
    const double dL = ksStatistic(fractions[0], fractions[1]);
    const double dR = ksStatistic(fractions[1], fractions[2]);
    if (std::fabs(dL) < 1e-8 && std::fabs(dR) < 1e-8) return {0.5, 0.5};
    // The distances decide only if they differ clearly and are not both close to their maximum of
    // 1.
    if (std::fabs(dL - dR) > 0.05 && (dL < 0.95 || dR < 0.95)) {
        const double nL = left.numSnps, nM = middle.numSnps, nR = right.numSnps;
        // Each distance is scaled by its pair's sample sizes, so that one based on few sites
        // counts less. With 4, 4 and 12 sites and distances 0.5 and 0.25, the scaled values are
        // about 0.71 and 0.43, the weights 0.38 and 0.62, and the right side wins.
        const double sL = std::sqrt(nL * nM / (nL + nM));
        const double sR = std::sqrt(nM * nR / (nM + nR));
        const double total = dL * sL + dR * sR;
        return {dR * sR / total, dL * sL / total};
    }
    return hodgesLehmannSplit(reciprocals[0], reciprocals[1], reciprocals[2]);
}

// All three segments need targets, as a median of differences has no meaning for an empty list.
SplitWeights splitByCopyRatio(const ACNVSegment& left, const ACNVSegment& middle,
                              const ACNVSegment& right) {
    if (left.numTargets == 0 || middle.numTargets == 0 || right.numTargets == 0) return {-1, -1};
    return hodgesLehmannSplit(targetValues(left), targetValues(middle), targetValues(right));
}

SplitWeights hodgesLehmannSplit(std::vector<double> left, std::vector<double> middle,
                                std::vector<double> right) {
    const double dL = medianOfDifferences(left, middle);
    const double dR = medianOfDifferences(middle, right);
    if (dL == 0 && dR == 0) return {0.5, 0.5};
    // Opposite signs mean that the middle lies above or below both neighbours, so the closer one
    // takes it whole; equal distances go to the right.
    if (dL * dR < 0) return std::fabs(dR) > std::fabs(dL) ? SplitWeights{1, 0} : SplitWeights{0, 1};
    // The middle lies between its neighbours or level with one. For single values 1, 2 and 5 the
    // differences are -1 and -3, which gives 0.75 to the left and 0.25 to the right.
    return {std::fabs(dR / (dL + dR)), std::fabs(dL / (dL + dR))};
}

// Builds all pairs, so time and memory grow with the product of the two sizes. Both lists must
// have members.
double medianOfDifferences(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> d;
    d.reserve(x.size() * y.size());
    for (double a : x) {
        for (double b : y) d.push_back(a - b);
    }
    return median(d.data(), int(d.size()), true);
}

// Largest gap between the two cumulative distributions, looked up at the members of both samples.
// For {1, 2} and {2, 3} it is 0.5. The arguments are copies because they get sorted, and neither
// may be empty, since the sizes are divisors.
double ksStatistic(std::vector<double> x, std::vector<double> y) {
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    const double nx = double(x.size()), ny = double(y.size());
    // The count of the other sample up to and including an equal member.
    auto rank = [](const std::vector<double>& sorted, double v) {
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), v);
        const size_t k = size_t(it - sorted.begin());
        return it != sorted.end() && *it == v ? k + 1 : k;
    };
    double d = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        d = std::max(d, std::fabs(double(i + 1) / nx - double(rank(y, x[i])) / ny));
    }
    for (size_t j = 0; j < y.size(); ++j) {
        d = std::max(d, std::fabs(double(rank(x, y[j])) / nx - double(j + 1) / ny));
    }
    return d;
}

}  // namespace plx
