// HsMetricAlgo: per-read bait and target classification, per-target depths,
// and the capture summary row and coverage histogram of its report.
#include "algo/metrics/hsmetrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <strings.h>
#include <utility>

#include "algo/metrics/metricsreads.h"
#include "algo/optiontable.h"
#include "base/errorformat.h"
#include "base/settings.h"
#include "base/tempfile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"

namespace plx {

namespace {

// These names must stay in step with the bindings in the HsMetricAlgo constructor, which attach a
// setting to each of them. The all-null row closes the table.
const OptionSpec kHsOptions[] = {
    {"targets_list", 1, 0, "Targets location interval list file"},
    {"baits_list", 1, 0, "Baits location interval list file"},
    {"clip_overlapping_reads", 1, 0, "Clip overlapping reads (default: true)"},
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<HsMetricAlgo> hsMetricBuilder("HsMetricAlgo", "Metrics");

// Every value a quality byte holds has a bin.
constexpr size_t kHsQualityBins = 256;
// Depths behind the eight PCT_TARGET_BASES columns. finalize() fills atLeast and pctTargetBases by
// index, so the order here has to follow the column order in kHsColumns.
constexpr int kThresholds[8] = {1, 2, 10, 20, 30, 40, 50, 100};
// Target depths for the six HS_PENALTY columns, again matched to kHsColumns by index alone.
constexpr int kPenaltyLevels[6] = {10, 20, 30, 40, 50, 100};

// getLines() appends its values by position, with nothing tying a value to its title. A column
// added, removed or moved here needs the same change there, or the figures after it land under the
// wrong heading.
const char* const kHsColumns[50] = {
    "BAIT_SET",
    "GENOME_SIZE",
    "BAIT_TERRITORY",
    "TARGET_TERRITORY",
    "BAIT_DESIGN_EFFICIENCY",
    "TOTAL_READS",
    "PF_READS",
    "PF_UNIQUE_READS",
    "PCT_PF_READS",
    "PCT_PF_UQ_READS",
    "PF_UQ_READS_ALIGNED",
    "PCT_PF_UQ_READS_ALIGNED",
    "PF_BASES_ALIGNED",
    "PF_UQ_BASES_ALIGNED",
    "ON_BAIT_BASES",
    "NEAR_BAIT_BASES",
    "OFF_BAIT_BASES",
    "ON_TARGET_BASES",
    "PCT_SELECTED_BASES",
    "PCT_OFF_BAIT",
    "ON_BAIT_VS_SELECTED",
    "MEAN_BAIT_COVERAGE",
    "MEAN_TARGET_COVERAGE",
    "PCT_USABLE_BASES_ON_BAIT",
    "PCT_USABLE_BASES_ON_TARGET",
    "FOLD_ENRICHMENT",
    "ZERO_CVG_TARGETS_PCT",
    "PCT_EXC_DUPE",
    "PCT_EXC_MAPQ",
    "PCT_EXC_BASEQ",
    "PCT_EXC_OVERLAP",
    "PCT_EXC_OFF_TARGET",
    "FOLD_80_BASE_PENALTY",
    "PCT_TARGET_BASES_1X",
    "PCT_TARGET_BASES_2X",
    "PCT_TARGET_BASES_10X",
    "PCT_TARGET_BASES_20X",
    "PCT_TARGET_BASES_30X",
    "PCT_TARGET_BASES_40X",
    "PCT_TARGET_BASES_50X",
    "PCT_TARGET_BASES_100X",
    "HS_LIBRARY_SIZE",
    "HS_PENALTY_10X",
    "HS_PENALTY_20X",
    "HS_PENALTY_30X",
    "HS_PENALTY_40X",
    "HS_PENALTY_50X",
    "HS_PENALTY_100X",
    "AT_DROPOUT",
    "GC_DROPOUT",
};

// Depth counters stop at this value instead of wrapping, both while counting and while merging, so
// a very deep base can't fall back to a small depth.
constexpr uint32_t kMaxDepth = std::numeric_limits<uint32_t>::max();

// Six significant digits, as a default-formatted stream writes a double.
void appendValue(std::string& row, double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g\t", v);
    row += text;
}

// The two overloads are picked by argument type: counts go through this one and are printed in
// full, while a double is rounded to six digits.
void appendValue(std::string& row, int64_t v) {
    row += std::to_string(v);
    row += '\t';
}

using TargetMap = std::map<std::string, std::vector<IntervalEntry>>;

}  // namespace

// --- layout ---

void HsTargetLayout::build(const TargetMap& targetIntervals, const TargetMap& baitIntervals,
                           const std::vector<std::string>& contigNames, const BaitSetInfo& info) {
    // The layout keeps pointers into the caller's maps and copies no interval. Both maps have to
    // outlive it and stay unmodified, since a reallocated list would leave targets and byContig
    // dangling.
    targetMap = &targetIntervals;
    baitMap = &baitIntervals;
    targets.clear();
    targetGc.clear();
    std::map<std::string, uint32_t> firstOf;
    for (const auto& [contig, list] : targetIntervals) {
        // Targets are numbered in one run across contigs, in the map's name order. With three
        // targets on chr1 and two on chr2, chr2 starts at 3 and its second target has ordinal 4.
        // These ordinals are the keys of TargetMetric::coverage.
        firstOf[contig] = uint32_t(targets.size());
        const auto gc = info.gcMap.find(contig);
        for (size_t j = 0; j < list.size(); ++j) {
            targets.push_back(&list[j]);
            // targetGc runs parallel to targets, so something is pushed for each target. One
            // without a computed GC share gets the neutral 0.5.
            targetGc.push_back(gc != info.gcMap.end() && j < gc->second.size() ? gc->second[j]
                                                                              : 0.5);
        }
    }
    // Indexed by a read's tid, so contigNames must be in the order of the read header. A contig
    // without targets or baits keeps a null pointer there, which handleReadWithMate() tests before
    // searching.
    byContig.assign(contigNames.size(), ContigIntervals{});
    for (size_t i = 0; i < contigNames.size(); ++i) {
        const auto t = targetIntervals.find(contigNames[i]);
        if (t != targetIntervals.end()) {
            byContig[i].targets = &t->second;
            byContig[i].firstTarget = firstOf[t->first];
        }
        const auto b = baitIntervals.find(contigNames[i]);
        if (b != baitIntervals.end()) byContig[i].baits = &b->second;
    }
}

// --- counting ---

TargetMetric::TargetMetric(const HsMetricSettings* settings, const BaitSetInfo* info,
                           const HsTargetLayout* layout)
    : settings(settings),
      info(info),
      layout(layout),
      baseQualityHistogram(kHsQualityBins, 0),
      coverageHistogram(size_t(settings->coverageCap) + 1, 0) {}

void TargetMetric::handleRead(BAMRead& read, const std::string& reference, Locus refStart) {
    handleReadWithMate(read, nullptr, reference, refStart);
}

// Collects the intervals of v that overlap [a, b) after widening both of their ends by w. The list
// must be sorted by position and the reads must arrive in ascending start order, because the
// cursor moves forward only. Each read thus starts near its own position instead of at the head of
// the list.
void TargetMetric::searchIntervals(const std::vector<IntervalEntry>& v, int64_t a, int64_t b,
                                   int64_t w, int32_t& cursor,
                                   std::vector<const IntervalEntry*>& out) {
    const int64_t n = int64_t(v.size());
    int64_t i = cursor;
    // Intervals this far behind are behind every later read too.
    while (i < n && int64_t(v[size_t(i)].end) + w < a) cursor = int32_t(++i);
    for (int64_t j = i; j < n; ++j) {
        const int64_t start = int64_t(v[size_t(j)].start) - w;
        const int64_t end = int64_t(v[size_t(j)].end) + w;
        // With w = 100, a bait at [1000, 1100) is widened to [900, 1200), so a read at [1150,
        // 1250) hits it although it touches no base of the bait. Such a hit makes the read near
        // bait rather than off bait.
        if (std::max(a, start) < std::min(b, end)) {
            out.push_back(&v[size_t(j)]);
        } else if (start > b) {
            break;
        }
    }
}

// Gives the number of bases this read must yield because its mate covers them as well. Only one
// read of a pair yields any: the one that starts first, or, when both start at the same position,
// the one not flagged first of pair.
int64_t TargetMetric::countOverlappingBases(const Read& read) {
    using namespace metricsreads;
    if (!(read.flag & kPaired) || (read.flag & kMateUnmapped)) return 0;
    // A mate on another contig shares no bases with the read.
    if (read.mateTid != read.tid) return 0;
    const int64_t p = read.pos, m = read.matePos;
    if (p > m || (p == m && (read.flag & kFirstOfPair))) return 0;
    int64_t sum = 0;
    AlignmentBlockIter it;
    read.beginBlocks(it, Locus(read.pos), Locus(read.end),
                     kBlockMatch | kBlockInsertion | kBlockDeletion);
    while (read.nextBlock(it)) {
        if (it.refEnd < m) continue;
        if (it.type == kBlockMatch) {
            // Only the part from the mate's start onwards counts. A read matching [100, 200) with
            // its mate at 150 gives 200 - 150 = 50.
            sum += it.refEnd - std::max<int64_t>(it.refBegin, m);
        } else if (it.type == kBlockDeletion) {
            sum += it.refEnd - it.refBegin;
        }
    }
    return sum;
}

// Sorts one record into the counters by a chain of early exits, so the order of the steps decides
// which totals a read reaches. Read counts come first, then bait totals that still include
// duplicates and low mapping qualities, and last the target depths, which take only what passed
// every filter.
void TargetMetric::handleReadWithMate(BAMRead& read, const BAMRead* mate,
                                      const std::string& reference, Locus refStart) {
    (void)mate;
    (void)reference;
    (void)refStart;
    using namespace metricsreads;
    const uint16_t flag = read.flag;
    if (flag & kSecondary) return;
    const bool supplementary = flag & kSupplementary;
    const bool duplicate = flag & kDuplicate;
    // A supplementary record is another piece of a read that has its own primary record. It is
    // kept out of the read and pair counts, but its aligned bases still count below.
    if (!supplementary) {
        ++totalReads;
        if (!(flag & kQcFail)) {
            ++pfReads;
            pfBases += read.length;
            if (!duplicate) ++pfUniqueReads;
        }
    }
    // A record without a position is unmapped whatever its flag says.
    if ((flag & (kQcFail | kUnmapped)) || read.pos < 0) return;

    const HsTargetLayout::ContigIntervals* contig = nullptr;
    if (read.tid >= 0 && size_t(read.tid) < layout->byContig.size())
        contig = &layout->byContig[size_t(read.tid)];
    // The cursors are positions in one contig's lists, so they mean nothing on another contig and
    // restart from zero.
    if (read.tid != cursorContig_) {
        cursorContig_ = read.tid;
        targetCursor_ = baitCursor_ = 0;
    }
    targetHits_.clear();
    baitHits_.clear();
    if (contig && contig->targets)
        searchIntervals(*contig->targets, read.pos, read.end, 0, targetCursor_, targetHits_);
    if (contig && contig->baits)
        searchIntervals(*contig->baits, read.pos, read.end, settings->nearBaitDistance,
                        baitCursor_, baitHits_);

    // The pair is counted through its first read only, so that it counts once. Hits within
    // nearBaitDistance are enough to make it selected. These two totals feed the library size
    // estimate.
    if (!supplementary && (flag & (kPaired | kUnmapped | kMateUnmapped | kFirstOfPair)) ==
                              (kPaired | kFirstOfPair) &&
        !baitHits_.empty()) {
        ++selectedPairs;
        if (!duplicate) ++selectedUniquePairs;
    }

    blocks_.clear();
    int64_t aligned = 0;
    AlignmentBlockIter it;
    // Only match blocks are requested, so inserted and deleted bases are in none of the base
    // totals. The blocks are kept because the bait and target counts both walk them.
    read.beginBlocks(it, Locus(read.pos), Locus(read.end), kBlockMatch);
    while (read.nextBlock(it)) {
        blocks_.push_back({it.refBegin, it.refEnd, it.queryBegin});
        aligned += it.refEnd - it.refBegin;
    }
    pfBasesAligned += aligned;
    if (duplicate) {
        excDupe += double(aligned);
    } else {
        pfUqBasesAligned += aligned;
    }

    if (baitHits_.empty()) {
        // Near-bait distance decides for the read as a whole: with no hit all its bases are off
        // bait, with a hit none are.
        offBaitBases += aligned;
    } else {
        // Bases inside a bait are on bait and the rest of the read is near bait. A read of 100
        // aligned bases with 30 inside a bait adds 30 and 70. Baits must not overlap one another,
        // or a shared base would be counted twice and the near-bait share would shrink by as much.
        int64_t onBait = 0;
        for (const IntervalEntry* bait : baitHits_) {
            // The hits were found with widened ends, so some may lie wholly before or after the
            // read. As they are in ascending order, the first one past the read ends the search.
            if (int64_t(bait->end) <= read.pos) continue;
            if (int64_t(bait->start) >= read.end) break;
            for (const Block& b : blocks_) {
                const int64_t overlap = std::min<int64_t>(b.refEnd, bait->end) -
                                        std::max<int64_t>(b.refBegin, bait->start);
                if (overlap > 0) onBait += overlap;
            }
        }
        onBaitBases += onBait;
        nearBaitBases += aligned - onBait;
    }

    // Duplicates leave here, after the bait totals and before anything that builds depth. Their
    // bases were already booked in excDupe.
    if (duplicate) return;
    if (!supplementary) ++pfUqReadsAligned;
    // The whole read is booked under one exclusion. Returning before the overlap and quality
    // checks keeps its bases from being excluded a second time.
    if (int(read.mapq) < settings->minMappingQuality) {
        excMapq += double(aligned);
        return;
    }
    int64_t usableEnd = read.end;
    if (settings->clipOverlappingReads) {
        const int64_t overlap = countOverlappingBases(read);
        excOverlap += double(overlap);
        // Of mates that start together the second gives up the shared part
        // too, so that no base is counted as excluded and covered at once.
        if (overlap > 0) usableEnd = read.end - overlap;
    }
    // For mates that both match [100, 200), the second one has an overlap of 100, which puts
    // usableEnd at 100, and nothing is left to count.
    if (usableEnd <= read.pos) return;
    // Stands in when the read's contig is unknown to the layout. targetHits_ is empty then, so
    // countTargetBases() never follows its targets pointer and books the bases as off target or
    // low quality.
    static const HsTargetLayout::ContigIntervals none;
    countTargetBases(read, contig ? *contig : none, usableEnd,
                     (flag & (kPaired | kMateUnmapped)) == kPaired);
}

// Splits each match block into runs that lie wholly inside or wholly outside a target, so that the
// target lookup is done per run and not per base. It relies on blocks_ and targetHits_ as
// handleReadWithMate() left them for this same read, both in ascending order.
void TargetMetric::countTargetBases(BAMRead& read, const HsTargetLayout::ContigIntervals& contig,
                                    int64_t usableEnd, bool pairedMateMapped) {
    const uint8_t* quals = read.quals();
    // A record without bases (SEQ "*") has no qualities for its CIGAR: its
    // bases count as stored without qualities.
    const int32_t queryEnd = blocks_.empty() ? 0
                                             : blocks_.back().queryBegin + blocks_.back().refEnd -
                                                   blocks_.back().refBegin;
    if (queryEnd > read.length) {
        noQualities_.assign(size_t(queryEnd), 0xFF);
        quals = noQualities_.data();
    }
    const int minBaseQuality = settings->minBaseQuality;
    const std::vector<const IntervalEntry*>& targets = targetHits_;
    int64_t baseq = 0, offTarget = 0, onTarget = 0;
    // Kept across blocks: both sequences ascend, so a target left behind by one block can't matter
    // to a later one.
    size_t k = 0;
    for (const Block& b : blocks_) {
        const int64_t high = std::min<int64_t>(b.refEnd, usableEnd);
        for (int64_t i = b.refBegin; i < high;) {
            while (k < targets.size() && int64_t(targets[k]->end) <= i) ++k;
            const IntervalEntry* t =
                k < targets.size() && int64_t(targets[k]->start) <= i ? targets[k] : nullptr;
            // A block [100, 200) over a target [150, 180) is cut into [100, 150) outside, [150,
            // 180) inside and [180, 200) outside. Every run holds at least one base, because
            // passed targets were skipped above, and so the loop advances.
            const int64_t runEnd =
                t ? std::min<int64_t>(high, t->end)
                  : (k < targets.size() ? std::min<int64_t>(high, targets[k]->start) : high);
            const uint8_t* q = quals + b.queryBegin + (i - b.refBegin);
            const int64_t n = runEnd - i;
            if (!t) {
                // Quality 0 to 2 marks a base of no use at all.
                for (int64_t j = 0; j < n; ++j) {
                    if (q[j] <= 2) {
                        ++baseq;
                    } else {
                        ++offTarget;
                    }
                }
            } else {
                uint32_t* depth = nullptr;
                for (int64_t j = 0; j < n; ++j) {
                    const uint8_t qv = q[j];
                    if (qv <= 2) {
                        ++baseq;
                        continue;
                    }
                    // Counted before the min_base_qual check, so the histogram also shows
                    // on-target bases that are then excluded. Qualities up to 2 never reach it.
                    ++baseQualityHistogram[qv];
                    if (qv < minBaseQuality) {
                        // Excluded for its quality only: the base lies on a
                        // target, so it is not also off target.
                        ++baseq;
                        continue;
                    }
                    // The depth vector is created at the first base that passes all filters.
                    // Targets without such a base get no entry in coverage, which finalize() reads
                    // as uncovered.
                    if (!depth) {
                        // The subtraction gives the target's index within its contig, which holds
                        // only because the hit pointers lead into this same vector. firstTarget
                        // then turns it into the ordinal used across contigs.
                        const uint32_t ordinal =
                            contig.firstTarget + uint32_t(t - contig.targets->data());
                        std::vector<uint32_t>& v = coverage[ordinal];
                        if (v.empty()) v.assign(t->end - t->start, 0);
                        depth = v.data() - t->start;
                    }
                    ++onTarget;
                    uint32_t& d = depth[i + j];
                    if (d != kMaxDepth) ++d;
                }
            }
            i = runEnd;
        }
    }
    excBaseq += double(baseq);
    excOffTarget += double(offTarget);
    onTargetBases += onTarget;
    // Kept apart from onTargetBases because computeHsPenalty() takes its mean depth from bases of
    // reads whose mate is mapped.
    if (pairedMateMapped) pairedOnTargetBases += onTarget;
}

// Adds the raw counts of another instance, which must share this one's layout, since depths are
// matched by target ordinal. Ratios and the coverage histogram are not merged: finalize() derives
// them, so all merging has to come before it. Passing an object that isn't a TargetMetric throws
// std::bad_cast.
void TargetMetric::merge(const ReadMetrics& other) {
    const auto& from = dynamic_cast<const TargetMetric&>(other);
    totalReads += from.totalReads;
    pfReads += from.pfReads;
    pfBases += from.pfBases;
    pfUniqueReads += from.pfUniqueReads;
    selectedPairs += from.selectedPairs;
    selectedUniquePairs += from.selectedUniquePairs;
    pfUqReadsAligned += from.pfUqReadsAligned;
    pfUqBasesAligned += from.pfUqBasesAligned;
    onBaitBases += from.onBaitBases;
    nearBaitBases += from.nearBaitBases;
    offBaitBases += from.offBaitBases;
    onTargetBases += from.onTargetBases;
    pairedOnTargetBases += from.pairedOnTargetBases;
    pfBasesAligned += from.pfBasesAligned;
    excDupe += from.excDupe;
    excMapq += from.excMapq;
    excBaseq += from.excBaseq;
    excOverlap += from.excOverlap;
    excOffTarget += from.excOffTarget;
    for (const auto& [ordinal, depths] : from.coverage) {
        std::vector<uint32_t>& mine = coverage[ordinal];
        if (mine.empty()) {
            mine = depths;
            continue;
        }
        // The sum is formed in 64 bits so that it can be cut at kMaxDepth before it is narrowed.
        for (size_t i = 0; i < mine.size() && i < depths.size(); ++i)
            mine[i] = uint32_t(std::min<uint64_t>(uint64_t(mine[i]) + depths[i], kMaxDepth));
    }
    for (size_t q = 0; q < baseQualityHistogram.size() && q < from.baseQualityHistogram.size(); ++q)
        baseQualityHistogram[q] += from.baseQualityHistogram[q];
}

void TargetMetric::reset() {
    totalReads = pfReads = pfBases = pfUniqueReads = 0;
    selectedPairs = selectedUniquePairs = pfUqReadsAligned = 0;
    pfUqBasesAligned = onBaitBases = nearBaitBases = offBaitBases = 0;
    onTargetBases = pairedOnTargetBases = pfBasesAligned = 0;
    excDupe = excMapq = excBaseq = excOverlap = excOffTarget = 0;
    coverage.clear();
    std::fill(baseQualityHistogram.begin(), baseQualityHistogram.end(), 0);
    std::fill(coverageHistogram.begin(), coverageHistogram.end(), 0);
    pctPfReads = pctPfUqReads = pctPfUqReadsAligned = 0;
    pctSelectedBases = pctOffBait = onBaitVsSelected = 0;
    meanBaitCoverage = foldEnrichment = meanTargetCoverage = 0;
    zeroCvgTargetsPct = fold80BasePenalty = 0;
    std::fill(std::begin(pctTargetBases), std::end(pctTargetBases), 0.0);
    atDropout = gcDropout = 0;
    // Without this a new pass over the reads would start from the old positions and miss the
    // intervals before them.
    targetCursor_ = baitCursor_ = 0;
    cursorContig_ = -1;
}

// Turns the counts into the reported ratios, once, after the last merge. A second call would go
// wrong: the exclusion totals are divided in place, and the coverage histogram and dropouts are
// added to.
void TargetMetric::finalize() {
    // With no reads all ratios and the coverage histogram stay at their reset values, so
    // ZERO_CVG_TARGETS_PCT is 0 in that case and not 1.
    if (totalReads == 0) return;
    pctPfReads = double(pfReads) / double(totalReads);
    pctPfUqReads = double(pfUniqueReads) / double(totalReads);
    if (pfUniqueReads > 0) pctPfUqReadsAligned = double(pfUqReadsAligned) / double(pfUniqueReads);

    const int64_t selected = onBaitBases + nearBaitBases;
    const int64_t counted = selected + offBaitBases;
    if (counted > 0) {
        pctSelectedBases = double(selected) / double(counted);
        pctOffBait = double(offBaitBases) / double(counted);
    }
    if (selected > 0) onBaitVsSelected = double(onBaitBases) / double(selected);
    if (info->baitTerritory > 0) {
        meanBaitCoverage = double(onBaitBases) / double(info->baitTerritory);
        // Share of bases on bait against the share of the genome that the baits cover. If half of
        // the bases fall on baits that make up 1% of the genome, the enrichment is 0.5 / 0.01 =
        // 50.
        if (info->genomeSize > 0 && counted > 0) {
            foldEnrichment = (double(onBaitBases) / double(counted)) /
                             (double(info->baitTerritory) / double(info->genomeSize));
        }
    }

    if (settingIsSet(Setting::kDebugDump)) {
        for (size_t ordinal = 0; ordinal < layout->targets.size(); ++ordinal) {
            const auto found = coverage.find(uint32_t(ordinal));
            if (found == coverage.end()) continue;
            int64_t sum = 0;
            for (uint32_t d : found->second) sum += d;
            if (sum <= 0) continue;
            const IntervalEntry& t = *layout->targets[ordinal];
            // Intervals are held zero-based with an exclusive end, so adding 1 to the start alone
            // prints the usual one-based inclusive range.
            std::string line = std::string(t.contig ? t.contig : "") + ":" +
                               std::to_string(t.start + 1) + "-" + std::to_string(t.end) + ":" +
                               std::to_string(sum) + ":";
            for (size_t i = 0; i < found->second.size(); ++i) {
                if (i) line += ", ";
                line += std::to_string(found->second[i]);
            }
            line += '\n';
            std::fputs(line.c_str(), stderr);
        }
        std::fflush(stderr);
    }

    if (pfBasesAligned > 0) {
        const double aligned = double(pfBasesAligned);
        // From here on the exclusions are fractions of all aligned bases, duplicates included, and
        // no longer base counts.
        excDupe /= aligned;
        excMapq /= aligned;
        excBaseq /= aligned;
        excOverlap /= aligned;
        excOffTarget /= aligned;
    }

    // Target coverage, walked in report order.
    const int64_t cap = settings->coverageCap;
    // Grows to the deepest base seen and ignores the cap, because the fold-80 search below needs
    // true depths. Bases of uncovered targets are left out of it and go only into bin 0 of the
    // coverage histogram.
    std::vector<int64_t> depthCount(1, 0);
    int64_t nTargets = 0, territory = 0, coveredTerritory = 0, zeroTargets = 0;
    int64_t sumDepth = 0;
    int64_t atLeast[8] = {};
    for (size_t ordinal = 0; ordinal < layout->targets.size(); ++ordinal) {
        const IntervalEntry& t = *layout->targets[ordinal];
        const int64_t length = int64_t(t.end) - int64_t(t.start);
        ++nTargets;
        territory += length;
        const auto found = coverage.find(uint32_t(ordinal));
        const bool covered =
            found != coverage.end() &&
            std::any_of(found->second.begin(), found->second.end(), [](uint32_t d) { return d > 0; });
        if (!covered) {
            ++zeroTargets;
            coverageHistogram[0] += length;
            continue;
        }
        coveredTerritory += length;
        for (uint32_t d : found->second) {
            if (d >= depthCount.size()) depthCount.resize(size_t(d) + 1, 0);
            ++depthCount[d];
            // Everything deeper than coverage_cap is gathered in the last bin, so the bins still
            // add up to the whole target territory.
            ++coverageHistogram[size_t(std::min<int64_t>(d, cap))];
            sumDepth += d;
            for (int k = 0; k < 8; ++k) atLeast[k] += d >= uint32_t(kThresholds[k]);
        }
    }
    if (coveredTerritory > 0 && info->targetTerritory > 0)
        meanTargetCoverage = double(sumDepth) / double(info->targetTerritory);
    int64_t total = 0;
    for (int64_t c : depthCount) total += c;
    // Looks for the depth that about 80% of the bases in covered targets reach. With 1000 such
    // bases h is 200. If the running count gets to 200 at depth 20 and the mean is 30, the penalty
    // is 30 / 20 = 1.5.
    const auto h = std::max<int64_t>(0, int64_t(std::floor(0.2 * double(total))));
    // When a fifth or more of these bases have no depth, the depth sought is 0 and can't be
    // divided by, so the penalty stays 0. The same goes for no covered target at all, where h is
    // 0.
    if (depthCount[0] < h) {
        int64_t running = depthCount[0];
        for (size_t d = 1; d < depthCount.size(); ++d) {
            running += depthCount[d];
            if (running >= h) {
                fold80BasePenalty = meanTargetCoverage / double(d);
                break;
            }
        }
    }
    if (nTargets > 0) zeroCvgTargetsPct = double(zeroTargets) / double(nTargets);
    if (territory > 0) {
        // Uncovered targets are part of the divisor, unlike in the fold-80 search.
        for (int k = 0; k < 8; ++k) pctTargetBases[k] = double(atLeast[k]) / double(territory);
    }

    // AT and GC dropout: share of coverage against share of territory per GC
    // percentage.
    double gcTerritory[101] = {}, gcCoverage[101] = {};
    for (size_t ordinal = 0; ordinal < layout->targets.size(); ++ordinal) {
        const IntervalEntry& t = *layout->targets[ordinal];
        // A GC share of 0.456 falls into bin 46. The clamp keeps the index inside the two arrays.
        const long bin = std::clamp(std::lround(layout->targetGc[ordinal] * 100), 0L, 100L);
        gcTerritory[bin] += double(std::max<int64_t>(0, int64_t(t.end) - int64_t(t.start)));
        const auto found = coverage.find(uint32_t(ordinal));
        if (found == coverage.end()) continue;
        int64_t sum = 0;
        for (uint32_t d : found->second) sum += d;
        gcCoverage[bin] += double(sum);
    }
    double terrTotal = 0, covTotal = 0;
    for (int k = 0; k <= 100; ++k) {
        terrTotal += gcTerritory[k];
        covTotal += gcCoverage[k];
    }
    if (terrTotal > 0 && covTotal > 0) {
        for (int k = 0; k <= 100; ++k) {
            // Percentage points by which a GC bin's coverage falls short of its territory. A bin
            // at 30% GC with 10% of the territory and 7% of the coverage gives -3 and adds 3 to
            // the AT dropout. Surpluses are ignored, and bin 50 counts towards both dropouts.
            const double o = (gcCoverage[k] / covTotal - gcTerritory[k] / terrTotal) * 100;
            if (o >= 0) continue;
            if (k <= 50) atDropout -= o;
            if (k >= 50) gcDropout -= o;
        }
    }
}

// --- hybrid-selection part ---

void HsMetric::reset() {
    TargetMetric::reset();
    baitDesignEfficiency = pctUsableBasesOnBait = pctUsableBasesOnTarget = 0;
    hsLibrarySize = 0;
    std::fill(std::begin(hsPenalty), std::end(hsPenalty), 0.0);
}

// The base class has to go first: computeHsPenalty() reads fold80BasePenalty, which is set there.
// The library size must likewise be known before the penalties.
void HsMetric::finalize() {
    TargetMetric::finalize();
    if (info->baitTerritory > 0)
        baitDesignEfficiency = double(info->targetTerritory) / double(info->baitTerritory);
    if (pfBases > 0) {
        pctUsableBasesOnBait = double(onBaitBases) / double(pfBases);
        pctUsableBasesOnTarget = double(onTargetBases) / double(pfBases);
    }
    hsLibrarySize = estimateHsLibrarySize(selectedPairs, selectedUniquePairs);
    for (int i = 0; i < 6; ++i) hsPenalty[i] = computeHsPenalty(hsLibrarySize, kPenaltyLevels[i]);
}

// Estimates how many distinct molecules x the library holds from n selected pairs, c of them
// unique, by solving c / x = 1 - exp(-n / x) through bisection. For n = 1000 and c = 800 the
// result is about 2150. Without duplicates there is nothing to estimate from, and 0 is returned.
int64_t HsMetric::estimateHsLibrarySize(int64_t n, int64_t c) {
    if (n - c <= 0 || n <= 0) return 0;
    const double pairs = double(n), unique = double(c);
    auto f = [&](double x) { return unique / x - 1 + std::exp(-pairs / x); };
    // The bounds are multiples of the unique count. At 1 the function is positive for any positive
    // count, since the library can't be smaller than what was seen, and the upper bound is raised
    // until the sign changes.
    double lo = 1, hi = 100;
    // f tends to 0 from below; once rounding hides the difference the bound
    // would grow for ever.
    while (f(hi * unique) >= 0 && hi < 1e300) hi *= 10;
    // Forty halvings shrink the starting width of 99 to below one part in a billion, far finer
    // than the whole number returned.
    for (int step = 0; step < 40; ++step) {
        const double mid = (lo + hi) / 2;
        const double u = f(mid * unique);
        if (u == 0) break;
        if (u > 0) {
            lo = mid;
        } else if (u < 0) {
            hi = mid;
        }
    }
    return int64_t(unique * (lo + hi) / 2);
}

// Estimates how many aligned bases must be sequenced per target base to bring most targets to
// depth n. It searches for the factor m by which the number of pairs has to grow. 0 means there
// was no library estimate to work from, and -1 that no usable factor was found.
double HsMetric::computeHsPenalty(int64_t librarySize, int n) const {
    if (librarySize <= 0) return 0;
    const double mean = info->targetTerritory > 0
                            ? double(pairedOnTargetBases) / double(info->targetTerritory)
                            : 0;
    const double frac =
        pfUqBasesAligned > 0 ? double(onTargetBases) / double(pfUqBasesAligned) : 0;
    const double fold80 = fold80BasePenalty;
    const double pairs = double(selectedPairs), unique = double(selectedUniquePairs);
    const double library = double(librarySize);
    // The growth in unique pairs that is needed. For n = 20 with a mean of 40 and a fold-80
    // penalty of 2 it is 20 / 40 * 2 = 1, that is, the present amount just suffices.
    const double goal = mean > 0 ? n / mean * fold80 : 0;
    bool upward = mean > 0 && goal >= 1;
    double m = goal, step = 1;
    bool converged = false;
    for (int i = 0; i < 10000; ++i) {
        // Unique pairs expected from m times the sequencing, relative to those seen now. It levels
        // off at library / unique, so a goal clearly above that is never met and the loop runs
        // out, giving -1.
        const double t = library * (1 - std::exp(-(pairs * m) / library)) / unique;
        if (std::fabs(t - goal) <= 0.001 * goal) {
            converged = true;
            break;
        }
        // The step is halved only when the direction turns, so the search strides towards the goal
        // first and then closes in on it from both sides.
        if (t > goal) {
            if (upward) {
                upward = false;
                step /= 2;
            }
            m -= step;
        } else if (t < goal) {
            if (!upward) {
                upward = true;
                step /= 2;
            }
            m += step;
        } else {
            m += upward ? step : -step;
        }
    }
    if (!converged) return -1;
    // A goal of 0, from no mean depth or no fold-80 penalty, converges at once with m = 0 and is
    // turned into -1 here. The check also keeps zeros out of the divisors below.
    if (m == -1 || pairs * m <= 0 || goal * unique / (pairs * m) <= 0 || frac <= 0) return -1;
    // With 1000 pairs, 800 unique, goal 1 and m = 1, the pairs needed per unique pair are 1.25. A
    // fold-80 penalty of 2 and half of the bases on target give 1.25 * 2 / 0.5 = 5.
    return (pairs * m) / (goal * unique) * fold80 / frac;
}

void HsMetric::getTitles(std::vector<std::string>& titles) const {
    std::string title;
    for (const char* column : kHsColumns) {
        title += column;
        title += '\t';
    }
    // The two titles belong, in this order, to the two groups of lines that getLines() adds.
    titles.push_back(std::move(title));
    titles.push_back("coverage\tcount\tbaseq_count");
}

void HsMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
    // The values below follow kHsColumns one by one, and each is followed by a tab, as in the
    // title row.
    std::string row = info->baitSetName + '\t';
    appendValue(row, info->genomeSize);
    appendValue(row, info->baitTerritory);
    appendValue(row, info->targetTerritory);
    appendValue(row, baitDesignEfficiency);
    appendValue(row, totalReads);
    appendValue(row, pfReads);
    appendValue(row, pfUniqueReads);
    appendValue(row, pctPfReads);
    appendValue(row, pctPfUqReads);
    appendValue(row, pfUqReadsAligned);
    appendValue(row, pctPfUqReadsAligned);
    appendValue(row, pfBasesAligned);
    appendValue(row, pfUqBasesAligned);
    appendValue(row, onBaitBases);
    appendValue(row, nearBaitBases);
    appendValue(row, offBaitBases);
    appendValue(row, onTargetBases);
    appendValue(row, pctSelectedBases);
    appendValue(row, pctOffBait);
    appendValue(row, onBaitVsSelected);
    appendValue(row, meanBaitCoverage);
    appendValue(row, meanTargetCoverage);
    appendValue(row, pctUsableBasesOnBait);
    appendValue(row, pctUsableBasesOnTarget);
    appendValue(row, foldEnrichment);
    appendValue(row, zeroCvgTargetsPct);
    appendValue(row, excDupe);
    appendValue(row, excMapq);
    appendValue(row, excBaseq);
    appendValue(row, excOverlap);
    appendValue(row, excOffTarget);
    appendValue(row, fold80BasePenalty);
    for (double v : pctTargetBases) appendValue(row, v);
    appendValue(row, hsLibrarySize);
    for (double v : hsPenalty) appendValue(row, v);
    appendValue(row, atDropout);
    appendValue(row, gcDropout);
    lines.push_back({std::move(row)});

    std::vector<std::string> histogram;
    const size_t bins = std::min(size_t(settings->coverageCap) + 1, coverageHistogram.size());
    for (size_t i = 0; i < bins; ++i) {
        // Two unrelated histograms share the row number: i is a depth in the second column and a
        // base quality in the third. Rows stop at coverage_cap, so with a small cap the higher
        // qualities are not listed.
        const int64_t baseq = i < baseQualityHistogram.size() ? baseQualityHistogram[i] : 0;
        histogram.push_back(std::to_string(i) + '\t' + std::to_string(coverageHistogram[i]) +
                            '\t' + std::to_string(baseq));
    }
    lines.push_back(std::move(histogram));
}

// --- factory and algo ---

HsMetricBuilder::HsMetricBuilder(HsMetricSettings settings, std::unique_ptr<IntervalList> targets,
                                 std::unique_ptr<IntervalList> baits,
                                 std::unique_ptr<BaitSetInfo> info,
                                 const std::vector<std::string>& contigNames)
    : settings_(settings),
      targets_(std::move(targets)),
      baits_(std::move(baits)),
      info_(std::move(info)) {
    // Built from the members, as the parameters have been moved from by now. Moving the unique_ptr
    // leaves the lists where they are, so the pointers in the layout hold for as long as this
    // builder does.
    layout_.build(targets_->getTargets(), baits_->getTargets(), contigNames, *info_);
}

std::unique_ptr<ReadMetrics> HsMetricBuilder::create() const {
    // The metric gets plain pointers to the builder's settings, bait info and layout, which all
    // instances share. The builder must therefore outlive every metric it creates.
    return std::make_unique<HsMetric>(&settings_, info_.get(), &layout_);
}

// Drops the directory and the last extension, so "lists/panel.v2.txt" becomes "panel.v2".
std::string HsMetricAlgo::baitSetName(const std::string& path) {
    std::string name = path;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    return name;
}

std::vector<AlgoInput> HsMetricAlgo::inputs() const {
    std::vector<AlgoInput> files;
    if (!targetsPath.empty()) files.push_back({"--targets_list file", targetsPath});
    // When one option was left out, the constructor set both paths to the same file, which is then
    // listed once.
    if (!baitsPath.empty() && baitsPath != targetsPath)
        files.push_back({"--baits_list file", baitsPath});
    return files;
}

HsMetricAlgo::HsMetricAlgo(AlgoContext* context, int argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
    OptionTable options({kHsOptions});
    if (printHelp(options, kDriverReadsAndReference,
                  "--targets_list targets --baits_list baits \\\n         hs_metrics.txt"))
        return;
    HsMetricSettings settings;
    const std::string header = headerLine(*context, argc, argv);

    OptionBindings bindings(name);
    bindings.whenUnknown(optiontext::kInvalidOption)
        .text("targets_list", targetsPath)
        .text("baits_list", baitsPath)
        .on("clip_overlapping_reads",
            [&](const char* value) {
                if (strcasecmp(value, "true") == 0) {
                    settings.clipOverlappingReads = true;
                } else if (strcasecmp(value, "false") == 0) {
                    settings.clipOverlappingReads = false;
                } else {
                    throwUntranslated<std::invalid_argument>(
                        name + ": clip_overlapping_reads possible values: {true, false} ");
                }
            })
        .integer("min_map_qual", settings.minMappingQuality, 0, 255)
        .integer("min_base_qual", settings.minBaseQuality, 0, 255)
        .integer("coverage_cap", settings.coverageCap, 0, 32767);
    options.parse(argc, argv, bindings);
    requireOutputAndInputs(argc, argv, optind);
    if (targetsPath.empty() && baitsPath.empty()) {
        throwUntranslated<std::invalid_argument>(name +
                                                 ": missing options --targets_list and --baits_list");
    }
    // A single list serves as both targets and baits. The check above makes sure that at least one
    // path is there to copy.
    if (targetsPath.empty()) targetsPath = baitsPath;
    if (baitsPath.empty()) baitsPath = targetsPath;

    outputPath = argv[optind];
    output = openReport(outputPath, name + ": ");
    std::fprintf(output, "%s\n", header.c_str());

    auto loadList = [&](const std::string& path) {
        auto list = std::make_unique<IntervalList>();
        if (!list->load(path.c_str(), referenceContigs()))
            throwUntranslated<std::invalid_argument>(name + ": cannot open interval list file " +
                                                     path);
        if (list->kind != IntervalList::kPicard)
            throwUntranslated<std::invalid_argument>(name + ": invalid interval list file " +
                                                     path);
        // Done before territories, GC shares and ordinals are worked out, as all of them depend on
        // the final number and order of intervals.
        list->merge();
        return list;
    };
    auto targets = loadList(targetsPath);
    auto baits = loadList(baitsPath);

    std::vector<Contig> refContigs;
    std::map<std::string, int> refIndex;
    context->reference->getContigs(refContigs, refIndex);
    if (!targets->checkContigs(refContigs, false)) {
        throwUntranslated<std::runtime_error>(
            name + ": the contig lists in target list and reference file are not matched");
    }
    if (!baits->checkContigs(refContigs, false)) {
        throwUntranslated<std::runtime_error>(
            name + ": the contig lists in baits list and reference file are not matched");
    }

    auto info = std::make_unique<BaitSetInfo>();
    info->baitSetName = baitSetName(baitsPath);
    // The genome size comes from the contigs in the header of the bait list, not from the
    // reference.
    for (const Contig& c : baits->headerContigs) info->genomeSize += c.length;
    for (const auto& [contig, list] : baits->getTargets())
        for (const IntervalEntry& e : list) info->baitTerritory += int64_t(e.end) - int64_t(e.start);
    std::string bases;
    for (const auto& [contig, list] : targets->getTargets()) {
        for (const IntervalEntry& e : list)
            info->targetTerritory += int64_t(e.end) - int64_t(e.start);
        if (list.empty()) continue;
        std::vector<double>& gc = info->gcMap[contig];
        // Entry j belongs to interval j of the same contig, which is how HsTargetLayout::build()
        // picks it up. Intervals skipped below, because the contig is not found, they lie past its
        // end or the fetch yields nothing, keep 0.5.
        gc.assign(list.size(), 0.5);
        const auto ref = refIndex.find(contig);
        if (ref == refIndex.end()) continue;
        const Locus length = refContigs[size_t(ref->second)].length;
        for (size_t j = 0; j < list.size(); ++j) {
            const Locus from = list[j].start;
            const Locus to = std::min(list[j].end, length);
            if (from >= to) continue;
            bases.resize(to - from);
            const int n = context->reference->fetch(contig.c_str(), from, to, bases.data());
            if (n <= 0) continue;
            // Only the n bases really delivered are looked at, since fetch may return fewer than
            // asked for. 45 of C or G among 100 bases give 0.45.
            const auto strong = std::count_if(bases.begin(), bases.begin() + n,
                                              [](char b) { return b == 'C' || b == 'G'; });
            gc[j] = double(strong) / double(n);
        }
    }

    std::vector<std::string> contigNames;
    if (context->reads->mergedHeader) {
        // Names are taken in header order, so that their index equals the tid by which reads look
        // up their contig in the layout.
        for (const Contig& c : context->reads->mergedHeader->contigs) contigNames.push_back(c.name);
    }
    // Comes last because it gives up ownership of both lists and the bait info. contigNames is
    // only read while the builder is constructed.
    addFactory(std::make_unique<HsMetricBuilder>(settings, std::move(targets), std::move(baits),
                                                 std::move(info), contigNames));
}

}  // namespace plx
