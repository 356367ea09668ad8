/*
 * Links features through the reads that span them and merges the links into colours, each a
 * candidate choice of alleles. A scaffold holds one allele index per feature, with -1 for
 * undecided; buildScaffolds counts equal scaffolds, and colourScaffolds joins those that do not
 * contradict each other, then ranks and caps the result. fillUndecided runs last, because merging
 * and the coverage print both treat -1 as fitting any allele.
 */
#include "algo/featureassembler/scaffold.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "base/errorformat.h"

namespace plx {

using featureassembler_detail::ClipQualities;

// Undecided entries sort after decided ones: [0,-1] comes before [1,0], and both before [-1,0].
// Scaffolds thus line up by the first feature they decide, which the run scan in colourScaffolds
// depends on.
bool ScaffoldLess::operator()(const Scaffold& a, const Scaffold& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (a[i] < 0) return false;
        if (b[i] < 0) return true;
        return a[i] < b[i];
    }
    return a.size() < b.size();
}

void setScaffoldAllele(Scaffold& scaffold, const std::vector<int32_t>& featureAt,
                       const std::vector<PositionAlleles>& features, Locus regionStart,
                       Locus position, std::string_view allele) {
    // The position must lie inside the region. Positions without a feature and alleles that
    // selectFeatures dropped leave the entry as it was; a later accepted allele overwrites an
    // earlier one.
    const int32_t f = featureAt[position - regionStart];
    if (f < 0) return;
    const int32_t index = features[size_t(f)].indexOf(allele);
    if (index >= 0) scaffold[size_t(f)] = index;
}

namespace {

// The placed alleles of the first group whose reads hold read.
const std::vector<PlacedAllele>* placedAllelesOf(const std::vector<SoftClipExtension>& groups,
                                                 const Read* read) {
    for (const SoftClipExtension& g : groups)
        if (std::binary_search(g.reads.begin(), g.reads.end(), read, std::less<const Read*>()))
            return &g.alleles;
    return nullptr;
}

}  // namespace

void buildScaffolds(Locus regionStart, Locus regionEnd, const std::vector<ReadClip>& clips,
                    int32_t minBaseQual, const std::vector<PositionAlleles>& features,
                    const std::vector<SoftClipExtensions>& extensions,
                    ScaffoldCounts& scaffoldCounts, int32_t minScaffoldSupport,
                    bool extendSoftClips, int32_t minClipLength, int32_t minMapQual) {
    if (regionStart >= regionEnd) return;
    // Maps a region offset to its feature, or to -1, so each allele from the walk finds its
    // feature without a search.
    std::vector<int32_t> featureAt(regionEnd - regionStart, -1);
    for (size_t f = 0; f < features.size(); ++f)
        featureAt[features[f].pos - regionStart] = int32_t(f);
    Scaffold s(features.size(), -1);
    // Closes the current read's scaffold. A read that decided no feature is not counted, so each
    // stored scaffold has at least one decided entry.
    auto flush = [&] {
        if (std::any_of(s.begin(), s.end(), [](int32_t e) { return e >= 0; })) ++scaffoldCounts[s];
        std::fill(s.begin(), s.end(), -1);
    };
    auto set = [&](Locus pos, std::string_view allele) {
        setScaffoldAllele(s, featureAt, features, regionStart, pos, allele);
    };
    auto setPlaced = [&](const std::vector<SoftClipExtension>& groups, const Read* read) {
        if (const auto* placed = placedAllelesOf(groups, read))
            for (const PlacedAllele& a : *placed) set(Locus(a.pos), a.allele);
    };

    std::vector<uint8_t> qualBuffer;
    std::string cur;
    const Read* previous = nullptr;
    for (const ReadClip& clip : clips) {
        if (!acceptFeatureClip(clip, regionStart, regionEnd, minClipLength, minMapQual)) continue;
        // A read may have several clips, and they all write into one scaffold. They must be
        // adjacent in clips, or the read would be counted once for each separate run.
        if (previous && clip.read != previous) flush();
        previous = clip.read;
        const ClipQualities q{clip, clip.getQuals(qualBuffer), minBaseQual};
        Locus anchor = 0, hi = 0;
        if (extendSoftClips &&
            featureassembler_detail::leadingClipAnchor(clip, regionStart, regionEnd, anchor))
            setPlaced(extensions[anchor - regionStart].leading, clip.read);
        // Within a clip the order is leading soft clip, aligned blocks, trailing soft clip; where
        // two of them name a kept allele for the same feature, the later one stands.
        featureassembler_detail::walkClipAlleles(clip, q, regionStart, regionEnd, cur, set);
        if (extendSoftClips &&
            featureassembler_detail::trailingClipAnchor(clip, regionStart, regionEnd, anchor, hi))
            setPlaced(extensions[anchor - regionStart].trailing, clip.read);
    }
    // The loop flushes only when the read changes, so the last read is still pending here.
    if (previous) flush();

    for (auto it = scaffoldCounts.begin(); it != scaffoldCounts.end();)
        it = it->second < minScaffoldSupport ? scaffoldCounts.erase(it) : std::next(it);
}

std::vector<ScaffoldSpan> scaffoldSpans(const ScaffoldCounts& scaffoldCounts) {
    std::vector<ScaffoldSpan> spans;
    spans.reserve(scaffoldCounts.size());
    for (const auto& [scaffold, count] : scaffoldCounts) {
        ScaffoldSpan& span = spans.emplace_back();
        span.alleles = scaffold;
        span.count = count;
        // The span is half-open and may contain undecided entries: [-1,2,-1,0,-1] gives first 1
        // and last 4. These starting values make a scaffold with nothing decided an empty range.
        span.first = int32_t(scaffold.size());
        span.last = 0;
        for (size_t k = 0; k < scaffold.size(); ++k) {
            if (scaffold[k] < 0) continue;
            span.first = std::min(span.first, int32_t(k));
            span.last = int32_t(k) + 1;
        }
    }
    return spans;
}

namespace {

// Only a feature decided on both sides can conflict, and the scaffold decides nothing outside its
// span. A scaffold sharing no decided feature with a colour is therefore compatible with it.
bool compatible(const ScaffoldSpan& span, const Colour& colour) {
    for (int32_t k = span.first; k < span.last; ++k) {
        const int32_t a = span.alleles[size_t(k)], c = colour.alleles[size_t(k)];
        if (a >= 0 && c >= 0 && a != c) return false;
    }
    return true;
}

}  // namespace

std::vector<Colour> colourScaffolds(const ScaffoldCounts& scaffoldCounts,
                                    const std::vector<PositionAlleles>& features,
                                    int32_t maxHaplotypes) {
    std::vector<ScaffoldSpan> spans = scaffoldSpans(scaffoldCounts);
    // Within a run of spans of one first feature: heavier first, then the
    // larger vector (as signed integers) first.
    size_t cursor = 0;
    for (int32_t g = 0; g < int32_t(features.size()); ++g) {
        const size_t begin = cursor;
        while (cursor < spans.size() && spans[cursor].first == g) ++cursor;
        std::sort(spans.begin() + std::ptrdiff_t(begin), spans.begin() + std::ptrdiff_t(cursor),
                  [](const ScaffoldSpan& a, const ScaffoldSpan& b) {
                      if (a.count != b.count) return a.count > b.count;
                      return a.alleles > b.alleles;
                  });
    }

    std::vector<Colour> colours;
    // Greedy merging: each scaffold joins the heaviest colour it fits, the earliest on a tie, or
    // starts a new one. Take [0,0,-1] with 10 reads, [1,1,-1] with 8, [-1,0,1] with 5 and [-1,1,0]
    // with 4. The first two conflict and start colours; the third joins the first, giving [0,0,1]
    // with weight 15, and the fourth fits only the second, giving [1,1,0] with weight 12.
    for (const ScaffoldSpan& span : spans) {
        Colour* best = nullptr;
        double bestWeight = -1.0;
        for (Colour& c : colours) {
            if (c.weight > bestWeight && compatible(span, c)) {
                // The pointer stays valid because colours grows only when no colour was found.
                best = &c;
                bestWeight = c.weight;
            }
        }
        if (!best) {
            colours.push_back({span.alleles, double(span.count)});
            continue;
        }
        for (int32_t k = span.first; k < span.last; ++k) {
            const int32_t a = span.alleles[size_t(k)];
            if (a < 0) continue;
            int32_t& entry = best->alleles[size_t(k)];
            // compatible has already excluded this; the check guards that agreement before the
            // entry is written.
            if (entry >= 0 && entry != a)
                throwUntranslated<std::runtime_error>("coloring result is not compatiable");
            entry = a;
        }
        best->weight += span.count;
    }

    // Heavier colours come first, so the cap below drops the lightest. Equal weights go in reverse
    // ScaffoldLess order, which makes the choice repeatable.
    std::sort(colours.begin(), colours.end(), [](const Colour& a, const Colour& b) {
        if (a.weight != b.weight) return a.weight > b.weight;
        return ScaffoldLess()(b.alleles, a.alleles);
    });
    // Zero keeps no colours, while a negative limit converts to a huge unsigned value: -1 becomes
    // 4294967295.
    const uint32_t keep = uint32_t(maxHaplotypes);
    if (colours.size() > keep) colours.resize(keep);
    return colours;
}

void fillUndecided(std::vector<Colour>& colours, const std::vector<PositionAlleles>& features) {
    for (size_t f = 0; f < features.size(); ++f) {
        const auto& alleles = features[f].alleles;
        // The fallback is the last listed allele with a positive count, or index 0 if no later one
        // has any. A feature without alleles keeps -1, which buildFeatureHaplotype reads as the
        // reference base.
        int32_t fallback = -1;
        if (!alleles.empty()) {
            fallback = 0;
            for (size_t j = alleles.size() - 1; j >= 1; --j) {
                if (alleles[j].count > 0) {
                    fallback = int32_t(j);
                    break;
                }
            }
        }
        for (Colour& c : colours)
            if (c.alleles[f] < 0) c.alleles[f] = fallback;
    }
}

void printColourCoverage(const ScaffoldCounts& scaffoldCounts, const std::vector<Colour>& colours,
                         const std::vector<PositionAlleles>& features, const std::string& contig) {
    std::vector<std::vector<int64_t>> cov(features.size());
    for (size_t f = 0; f < features.size(); ++f) cov[f].assign(features[f].alleles.size(), 0);
    for (const ScaffoldSpan& span : scaffoldSpans(scaffoldCounts)) {
        for (const Colour& c : colours) {
            if (!compatible(span, c)) continue;
            for (int32_t k = span.first; k < span.last; ++k) {
                const int32_t a = span.alleles[size_t(k)];
                if (a >= 0) cov[size_t(k)][size_t(a)] += span.count;
            }
            // Each scaffold counts once, for the first colour it fits in the given order, which
            // need not be the one it was merged into. A scaffold that fits none of the kept
            // colours adds nothing.
            break;
        }
    }
    std::string text = "Features covered by color:\n";
    char buf[64];
    for (size_t f = 0; f < features.size(); ++f) {
        const PositionAlleles& p = features[f];
        text += "Features at " + contig;
        // Only the numbers and the base go through the fixed buffer; the contig name has no length
        // limit and is appended directly.
        std::snprintf(buf, sizeof buf, ":%u(%c,%d) ", unsigned(p.pos), p.refBase, p.depth);
        text += buf;
        for (size_t j = 0; j < p.alleles.size(); ++j) {
            text += p.alleles[j].allele.empty() ? "-" : p.alleles[j].allele;
            text += "(" + std::to_string(cov[f][j]) + ") ";
        }
        text += '\n';
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string scaffoldText(const Scaffold& scaffold, const std::vector<PositionAlleles>& features) {
    std::string text;
    for (size_t i = 0; i < scaffold.size(); ++i) {
        if (scaffold[i] < 0) continue;
        const PositionAlleles& f = features[i];
        const std::string& allele = f.alleles[size_t(scaffold[i])].allele;
        // Undecided features are left out. Allele A of feature 0 at position 1005 and a deletion
        // of feature 2 at 1010 give 0:1005_A+2:1010_-+.
        text += std::to_string(i) + ":" + std::to_string(f.pos) + "_" +
                (allele.empty() ? std::string("-") : allele) + "+";
    }
    return text;
}

}  // namespace plx
