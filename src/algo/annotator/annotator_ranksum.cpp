/*
 * Compares reads supporting an ALT allele with reads supporting REF and writes rank sum z-scores
 * for the differences. annotate sorts reads into ALT and REF lists, from clips or else from a
 * pileup, and rankSumZ scores each pair of lists. Allele-specific scores go through one histogram
 * per allele, which gVCF mode writes as raw text; a merged record brings no reads, so its
 * histograms are read back from that text. The lists live in per-thread scratch that has to be
 * cleared for each site.
 */
#include "algo/annotator/annotator_ranksum.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "stats/ranksum.h"

namespace plx {

namespace {

// The closing row of nulls marks the end of the table. Each AS_ measure appears twice, as a
// per-ALT Float and as a raw String.
const AnnotationDef kRankSumDefs[] = {
    {kAnnotationInfo, "BaseQRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {kAnnotationInfo, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {kAnnotationInfo, "MQRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {kAnnotationInfo, "ReadPosRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {kAnnotationInfo, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {kAnnotationInfo, "NBQ", "1", "Float",
     "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {kAnnotationInfo, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {kAnnotationInfo, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping "
     "qualities\""},
    {kAnnotationInfo, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {kAnnotationInfo, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {kAnnotationInfo, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping "
     "qualities\""},
    {kAnnotationInfo, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

TemplateAnnotatorBuilder<RankSumAnnotator> rankSumBuilder(kRankSumDefs);

// The allele-specific measures in output order: plain name, raw name.
struct ASMeasure {
    const char* plain;
    const char* raw;
};
// These values index kASNames and the raw array in annotate, so the order here and the order of
// the names must change together.
enum { kASMapq, kASReadPos, kASBaseQual, kASMeasures };
constexpr ASMeasure kASNames[kASMeasures] = {
    {"AS_MQRankSum", "AS_RAW_MQRankSum"},
    {"AS_ReadPosRankSum", "AS_RAW_ReadPosRankSum"},
    {"AS_BaseQRankSum", "AS_RAW_BaseQRankSum"},
};

// Indexes the alt and ref lists of SiteValues and kMeasureNames; the same order is needed in both.
enum { kBaseQual, kClipping, kMapq, kReadPos, kMeasures };
constexpr const char* kMeasureNames[kMeasures] = {"BaseQRankSum", "ClippingRankSum", "MQRankSum",
                                                  "ReadPosRankSum"};

bool usableMapq(const Read* read) {
    // Leaves out 0 and 255, the latter being the value for an unavailable mapping quality.
    return read->mapq >= 1 && read->mapq <= 254;
}

// Distance of a read offset from the nearer read end.
int endDistance(int offset, int length) {
    // In a read of 100 bases, offset 10 gives 10, offset 90 gives 9, and the middle offsets 49 and
    // 50 both give 49.
    return offset < length / 2 ? offset : length - offset - 1;
}

// One site's values; kept per thread so that steady state allocates no
// lists (annotators are shared and const).
struct SiteValues {
    std::vector<int> alt[kMeasures];
    std::vector<int> ref[kMeasures];
    int64_t endDistSum = 0;
    int endDistCount = 0;
    int64_t nbqSum = 0;
    int nbqCount = 0;
    // Maps a full allele index to its place among the active alleles, and activeList maps back.
    // With three ALTs of which the second has length zero, activeIndex is {0, 1, -1, 2} and
    // activeList is {0, 1, 3}.
    std::vector<int> activeIndex;  // per allele; -1 for inactive ALTs
    std::vector<int> activeList;   // full indexes of the active alleles, REF first
    std::vector<uint8_t> qualBuffer;
    std::vector<int> asAlt, asRef;

    // Clearing keeps the vectors' capacity for the next site. asAlt and asRef are not reset here
    // because expandHistogram overwrites them on each use.
    void clear() {
        for (int m = 0; m < kMeasures; ++m) {
            alt[m].clear();
            ref[m].clear();
        }
        endDistSum = 0;
        endDistCount = 0;
        nbqSum = 0;
        nbqCount = 0;
        activeIndex.clear();
        activeList.clear();
    }

    std::vector<int>* side(bool isAlt) { return isAlt ? alt : ref; }

    // Base quality and read position of a read's base at the site, and the
    // ALT reads' qualities around it. qualAt(offset) gives a quality.
    template <class Q>
    void addBase(bool isAlt, int offset, int length, Q&& qualAt, ASKVRawData* asBaseQual,
                 ASKVRawData* asReadPos, int activeAllele) {
        const int q = qualAt(offset);
        const int d = endDistance(offset, length);
        side(isAlt)[kBaseQual].push_back(q);
        side(isAlt)[kReadPos].push_back(d);
        // activeAllele is used only when a histogram is given, so callers without histograms may
        // pass any index.
        if (asBaseQual) ++asBaseQual->maps[size_t(activeAllele)][q];
        if (asReadPos) ++asReadPos->maps[size_t(activeAllele)][d];
        if (isAlt) {
            // The window is cut at the read ends and includes the site's own base: offset 2 in a
            // read of 100 covers offsets 0 to 7, eight qualities, where a full window has eleven.
            const int first = std::max(offset - 5, 0), last = std::min(offset + 5, length - 1);
            for (int o = first; o <= last; ++o) nbqSum += qualAt(o);
            nbqCount += last - first + 1;
        }
        // The end distance is averaged over REF and ALT reads alike, unlike the neighbouring
        // qualities above.
        endDistSum += d;
        ++endDistCount;
    }
};

// Each value repeated by its count, in ascending value order.
void expandHistogram(const std::map<int, int>& histogram, std::vector<int>& out) {
    out.clear();
    // {20: 2, 30: 1} becomes 20, 20, 30. A count below zero adds nothing; converted to size_t
    // unclamped, it would become a huge length.
    for (const auto& [value, count] : histogram)
        out.insert(out.end(), size_t(std::max(count, 0)), value);
}

}  // namespace

// Sorts copies of both lists and walks them together, making one group per distinct value with its
// number of ALT and REF entries. ALT {30, 30, 20} and REF {30, 10} give the groups (0,1), (1,0)
// and (2,1) for 10, 20 and 30. The inputs stay unchanged, and a null direction means 0.
double rankSumZ(const int* direction, const std::vector<int>& alt, const std::vector<int>& ref) {
    // Per-thread scratch: called for every measure of every site.
    thread_local std::vector<int> a, r;
    // Must be emptied on each call, since groups of the previous measure would otherwise be ranked
    // along with the new ones.
    thread_local RankTieGroups groups;
    a.assign(alt.begin(), alt.end());
    r.assign(ref.begin(), ref.end());
    std::sort(a.begin(), a.end());
    std::sort(r.begin(), r.end());
    groups.clear();
    size_t i = 0, j = 0;
    while (i < a.size() || j < r.size()) {
        int value;
        // Takes the smaller head of the two lists, or the only one left; the loops below then
        // consume every equal entry on both sides, so a tie always ends up in a single group.
        if (j == r.size() || (i < a.size() && a[i] <= r[j]))
            value = a[i];
        else
            value = r[j];
        int inAlt = 0, inRef = 0;
        for (; i < a.size() && a[i] == value; ++i) ++inAlt;
        for (; j < r.size() && r[j] == value; ++j) ++inRef;
        groups.emplace_back(inAlt, inRef);
    }
    RankSumTest test;
    test.direction = direction ? *direction : 0;
    return test.mannWhitneyZ(int(alt.size()), int(ref.size()), groups);
}

std::unique_ptr<Annotator::RawData> RankSumAnnotator::createRawData(const char* key) {
    // Only the allele-specific raw keys carry histograms that can be merged exactly; the
    // site-level scores are merged through createMedianRawData.
    if (std::strncmp(key, "AS_RAW_", 7) == 0) return std::make_unique<ASKVRawData>(key);
    return createMedianRawData(key);
}

void RankSumAnnotator::addHeaderLines(VCFHeader& header) {
    for (const ASMeasure& m : kASNames) {
        const char* from = gvcf ? m.plain : m.raw;
        const char* to = gvcf ? m.raw : m.plain;
        // Only the allele-specific names differ between the modes; the others are requested and
        // written under one name. The swap comes before the base class call so that it works on
        // the final names.
        if (infoNames.erase(from)) infoNames.insert(to);
    }
    Annotator::addHeaderLines(header);
}

void RankSumAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
    // With neither reads nor a pileup, the input is a merged record, and only its INFO text is
    // available.
    const bool merged = !ctx.clips && !ctx.pileup;
    // No allele type is set, so there is nothing to compare. A merged record still carries values
    // from its inputs, and these are removed so that they do not outlive the ALT alleles.
    if (ctx.alleleTypeMask == 0) {
        if (merged) {
            for (const char* key : kMeasureNames) record.removeInfo(key);
            for (const ASMeasure& m : kASNames) record.removeInfo(m.raw);
            record.removeInfo("ReadPosEndDist");
            record.removeInfo("NBQ");
        }
        return;
    }

    thread_local SiteValues site;
    site.clear();
    const std::vector<Allele>& alts = *ctx.alts;
    const size_t alleles = alts.size() + 1;
    site.activeIndex.assign(alleles, -1);
    // REF is active at index 0, which lets the final loop take maps[0] as the reference side.
    site.activeIndex[0] = 0;
    site.activeList.push_back(0);
    for (size_t j = 0; j < alts.size(); ++j) {
        if (alts[j].length == 0) continue;
        site.activeIndex[j + 1] = int(site.activeList.size());
        site.activeList.push_back(int(j + 1));
    }

    std::unique_ptr<ASKVRawData> raw[kASMeasures];
    for (int m = 0; m < kASMeasures; ++m) {
        // Either name will do, since addHeaderLines has kept only the one that fits the mode.
        // Measures not requested stay null, and the code below tests for that.
        if (!hasInfo(kASNames[m].plain) && !hasInfo(kASNames[m].raw)) continue;
        raw[m] = std::make_unique<ASKVRawData>(kASNames[m].raw);
        // Sized for all alleles, so every active index fits even when some ALTs are inactive.
        raw[m]->maps.resize(alleles);
    }

    // Clips take precedence when both sources are given, the reverse of the order in
    // CoverageAnnotator::annotate.
    if (ctx.clips) {
        const std::vector<ReadClip>& clips = *ctx.clips;
        for (size_t c = 0; c < clips.size(); ++c) {
            const ReadClip& clip = clips[c];
            Read* read = clip.read;
            if (!usableMapq(read)) continue;
            double gap = 0;
            const int allele = bestAllele(alts, ctx.readRow(c), gap);
            // Written as a negated comparison so that a NaN gap is rejected as well.
            if (allele < 0 || !(gap > 0.2)) continue;
            const bool isAlt = allele != 0;
            const int active = site.activeIndex[size_t(allele)];

            // Allowing deletions gives an offset also to a read whose deletion covers the site. A
            // read without a usable offset skips addBase but still adds its mapping quality below.
            const int offset = readOffsetAt(read, ctx.pos, kBlockMatch | kBlockDeletion);
            // A deletion closing the CIGAR would name the offset past the end.
            if (offset >= 0 && offset < read->length) {
                const uint8_t* own = read->quals();
                const uint8_t* adjusted = nullptr;
                // With an overlapping mate only the kept part [qbeg, qend) has
                // adjusted qualities; the site and its window may reach beyond
                // it, where the read's own qualities are the best we have.
                if (clip.mate) adjusted = clip.getQuals(site.qualBuffer);
                auto qualAt = [&](int o) -> int {
                    // Adjusted qualities start at qbeg, so the read offset is shifted: with qbeg
                    // 10, offset 12 reads adjusted[2].
                    if (adjusted && o >= clip.qbeg && o < clip.qend) return adjusted[o - clip.qbeg];
                    return own[o];
                };
                site.addBase(isAlt, offset, read->length, qualAt, raw[kASBaseQual].get(),
                             raw[kASReadPos].get(), active);
            }
            if (!ctx.pileup)
                site.side(isAlt)[kClipping].push_back(read->length - (clip.qend - clip.qbeg));
            site.side(isAlt)[kMapq].push_back(read->mapq);
            if (raw[kASMapq]) ++raw[kASMapq]->maps[size_t(active)][read->mapq];
        }
    } else if (ctx.pileup) {
        const char refBase = ctx.ref->bases[0];
        for (Read* read : *ctx.pileup) {
            // Relies on the pileup being sorted by start, as every later read then begins past the
            // site too.
            if (read->pos > int64_t(ctx.pos)) break;
            if (read->end <= int64_t(ctx.pos) || !usableMapq(read)) continue;
            const int offset = readOffsetAt(read, ctx.pos, kBlockMatch);
            if (offset < 0) continue;
            const uint8_t* quals = read->quals();
            // A base of quality 5 or less drops the whole read, its mapping quality included.
            if (quals[offset] <= 5) continue;
            const char base = read->bases()[offset];
            bool isAlt = false;
            if (base != refBase) {
                for (const Allele& alt : alts) {
                    if (alt.length == 1 && alt.bases[0] == base) isAlt = true;
                }
                // Without per-allele rows, the base itself decides. It must equal the REF base or
                // a single-base ALT; a read showing another base belongs to neither side.
                if (!isAlt) continue;
            }
            // The ALT alleles are pooled here, so no histogram is passed and the allele index 0 is
            // a filler.
            site.addBase(
                isAlt, offset, read->length, [&](int o) -> int { return quals[o]; }, nullptr,
                nullptr, 0);
            site.side(isAlt)[kMapq].push_back(read->mapq);
        }
    } else {
        for (int m = 0; m < kASMeasures; ++m) {
            if (!raw[m]) continue;
            const std::vector<std::string>& values = record.getInfo(kASNames[m].raw);
            // Malformed text keeps what was read before the fault.
            if (!values.empty())
                raw[m]->accumulate(site.activeList, values[0].data(), values[0].size());
        }
        // Runs after the text has been parsed and before output, so in gVCF mode the old raw value
        // is gone when the new one is written.
        for (const ASMeasure& m : kASNames) record.removeInfo(m.raw);
    }

    for (int m = 0; m < kMeasures; ++m) {
        const double z = rankSumZ(&direction, site.alt[m], site.ref[m]);
        // A score that cannot be computed comes back as NaN, and its key is left out.
        if (!std::isnan(z)) addInfo(record, kMeasureNames[m], "%.3f", z);
    }
    if (site.endDistCount)
        addInfo(record, "ReadPosEndDist", "%.3f", double(site.endDistSum) / site.endDistCount);
    if (site.nbqCount) addInfo(record, "NBQ", "%.3f", double(site.nbqSum) / site.nbqCount);

    for (int m = 0; m < kASMeasures; ++m) {
        if (!raw[m]) continue;
        if (gvcf) {
            std::string key, value;
            if (raw[m]->format(key, value)) addInfo(record, kASNames[m].raw, "%s", value.c_str());
        } else if (!raw[m]->maps.empty()) {
            expandHistogram(raw[m]->maps[0], site.asRef);
            // k counts active alleles, the index under which the histograms were filled, and
            // starts at 1 to skip REF. Every active ALT gets a value without a NaN test, because
            // these are per-ALT lists in which a gap would shift the later entries.
            for (size_t k = 1; k < site.activeList.size(); ++k) {
                expandHistogram(raw[m]->maps[k], site.asAlt);
                addInfo(record, kASNames[m].plain, "%.3f",
                        rankSumZ(&direction, site.asAlt, site.asRef));
            }
        }
    }
}

}  // namespace plx
