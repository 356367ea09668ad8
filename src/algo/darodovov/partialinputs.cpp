// Partial gVCFs among the inputs of a joint run: the files of a sharded
// calling run stand for a sample's whole gVCF only inside what their run
// covered, and not at an edge where another run took over (a reference
// block cut there, records that ran on past it, a start after it). A run
// that would genotype such a stretch from them is refused at set-up; the
// reference blocks that such a file holds only as edge lines are read into
// the records they stand for.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/darodovov/darodovov.h"
#include "base/errorformat.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/shardcover.h"
#include "readdata/vcf/partialfiles.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfinput.h"

namespace plx {

namespace {

// Where an item of a partial file's contig lies first.
Locus itemStart(const GvcfEdgeItem& item) {
    return item.edge ? std::min(item.block.start, item.block.end) : item.start;
}

std::string stretchText(const std::string& contig, const Range& range) {
    return formatInterval(Interval{contig.c_str(), range.start, range.end});
}

std::string stretchesText(const std::string& contig, const std::vector<Range>& ranges) {
    std::string text;
    for (const Range& range : ranges) {
        if (!text.empty()) text += ',';
        text += stretchText(contig, range);
    }
    return text;
}

}  // namespace

std::vector<Range> seamStretches(const std::vector<Range>& covered,
                                 const std::vector<Range>& ranges, Locus length,
                                 const std::vector<GvcfEdgeItem>& items) {
    std::vector<Range> seams;
    size_t next = 0;
    for (size_t k = 0; k < covered.size(); ++k) {
        const Range& stretch = covered[k];
        // An edge where the stretch reaches past the run's ranges lies in a
        // stretch without work, which no run's calls cross: no seam.
        const Range* firstRange = nullptr;
        const Range* lastRange = nullptr;
        for (const Range& range : ranges) {
            if (range.end <= stretch.start || range.start >= stretch.end) continue;
            if (!firstRange) firstRange = &range;
            lastRange = &range;
        }
        const bool startSeam =
            stretch.start > 0 && firstRange && firstRange->start <= stretch.start;
        const bool endSeam = stretch.end < length && lastRange && lastRange->end >= stretch.end;
        const Locus following = k + 1 < covered.size() ? covered[k + 1].start : kContigEnd;
        // The items of this stretch: those that begin in it or after it,
        // before the next one (the records it ran on with past its end).
        while (next < items.size() && itemStart(items[next]) < stretch.start) ++next;
        const size_t first = next;
        while (next < items.size() && itemStart(items[next]) < following) ++next;
        const size_t last = next;  // one past

        if (first == last) {
            // Nothing of its own: another run called all of it.
            if (startSeam || endSeam) seams.push_back(stretch);
            continue;
        }
        if (startSeam) {
            const GvcfEdgeItem& lead = items[first];
            // Up to where its own calls begin, and over the block there,
            // which may continue the one before the edge.
            Locus own = itemStart(lead);
            if (lead.holdsBlock()) own = lead.block.end;
            if (own > stretch.start) seams.push_back(Range{stretch.start, own});
        }
        if (endSeam) {
            Locus reach = 0;
            for (size_t i = first; i < last; ++i) reach = std::max(reach, items[i].reach());
            const GvcfEdgeItem& trail = items[last - 1];
            if (trail.holdsBlock()) {
                // A block cut at the edge, whose rest the next run holds.
                seams.push_back(
                    Range{std::min(trail.block.start, stretch.end), std::max(reach, stretch.end)});
            } else if (reach > stretch.end) {
                // Calls that ran on past the edge, where the next run begins
                // after them.
                seams.push_back(Range{stretch.end, reach});
            }
        }
    }
    std::sort(seams.begin(), seams.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<Range> joined;
    for (const Range& seam : seams) {
        if (!joined.empty() && joined.back().end >= seam.start) {
            joined.back().end = std::max(joined.back().end, seam.end);
        } else {
            joined.push_back(seam);
        }
    }
    return joined;
}

// What the run genotypes: its --shard ranges (else every contig) within its
// interval list, if any.
RangeMap DAROdovov::calledStretches(const std::vector<Contig>& contigs) const {
    RangeMap called;
    const bool sharded = context->mode == kModeSharded && context->shardRecord;
    for (const Contig& contig : contigs) {
        if (!sharded) {
            called[contig.name].push_back(Range{0, contig.length});
            continue;
        }
        const auto found = context->shardRecord->ranges.find(contig.name);
        if (found == context->shardRecord->ranges.end()) continue;
        for (Range range : found->second) {
            range.end = std::min(range.end, contig.length);
            if (range.start < range.end) called[contig.name].push_back(range);
        }
    }
    if (!context->intervals) return called;
    ShardMap intervals;
    context->intervals->toShardMap(intervals);
    const RangeMap listed = rangesOf(intervals);
    RangeMap within;
    for (auto& [contig, ranges] : called) {
        const auto found = listed.find(contig);
        if (found == listed.end()) continue;
        std::vector<Range> both = rangesWithin(ranges, found->second);
        if (!both.empty()) within[contig] = std::move(both);
    }
    return within;
}

void DAROdovov::checkPartialInputs() {
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    const RangeMap called = calledStretches(contigs);
    edgeRecords.clear();
    edgeRecords.resize(inputFiles.size());

    const auto refuse = [this](const std::string& path, const std::string& why) {
        throwUntranslated<std::invalid_argument>(
            name + ": " + path + " is a partial gVCF of a sharded run " + why +
            "; merge each sample's partial gVCFs first (--merge of the algo that wrote them) "
            "and genotype the merged files");
    };

    for (size_t i = 0; i < inputFiles.size(); ++i) {
        const std::string& path = inputFiles[i];
        VCFHeader header;
        {
            // One that cannot be opened is refused, named, as the inputs are.
            std::unique_ptr<IOHandle> handle = openVcfInput(path.c_str());
            if (!handle) continue;
            header.read(handle.get());
        }
        size_t cursor = 0;
        const char* value = header.getMeta(std::string(kShardRecordKey).c_str(), cursor);
        // A whole gVCF, or a merged one whose ranges cannot be told.
        if (!value || kUnknownShards == value) continue;
        ShardRecord record;
        if (!parseShardRecord(value, record)) {
            throwUntranslated<std::invalid_argument>(name + ": " + path +
                                                     " records shard ranges that cannot be read");
        }
        const RangeMap covered = coveredStretches(record, contigs);

        std::unique_ptr<VCFCache> reader;
        for (const auto& [contig, stretches] : covered) {
            const auto calledOn = called.find(contig);
            if (contig == kNoCoor || calledOn == called.end()) continue;
            const auto found = contigIndex.find(contig);
            if (found == contigIndex.end()) continue;
            const Locus length = contigs[size_t(found->second)].length;

            const std::vector<Range> outside = rangesWithout(calledOn->second, stretches);
            if (!outside.empty()) {
                refuse(path, "that holds the records of " + stretchesText(contig, stretches) +
                                 " only, not those of " + stretchText(contig, outside.front()) +
                                 ", which this run genotypes");
            }
            const bool seams = std::any_of(stretches.begin(), stretches.end(), [&](const Range& r) {
                return r.start > 0 || r.end < length;
            });
            const auto ranges = record.ranges.find(contig);
            const size_t rangeCount = ranges == record.ranges.end() ? 0 : ranges->second.size();
            // A file of one range per contig holds its edge lines around its
            // records; one of several ranges also among them.
            VCFCache::EdgeReading reading = VCFCache::EdgeReading::kLeading;
            if (rangeCount > 1) {
                reading = VCFCache::EdgeReading::kWhole;
            } else if (seams) {
                reading = VCFCache::EdgeReading::kEnds;
            }
            if (!reader) reader = std::make_unique<VCFCache>(path.c_str());
            std::vector<GvcfEdgeItem> items = reader->readEdgeItems(contig.c_str(), reading);
            // Without its trailing line the kEnds reading cannot tell where
            // its calls ended.
            if (reading == VCFCache::EdgeReading::kEnds && (items.empty() || !items.back().edge))
                items = reader->readEdgeItems(contig.c_str(), VCFCache::EdgeReading::kWhole);

            std::vector<Range> unsure;
            if (seams) {
                const std::vector<Range> none;
                unsure =
                    seamStretches(stretches, ranges == record.ranges.end() ? none : ranges->second,
                                  length, items);
                const std::vector<Range> both = rangesWithin(calledOn->second, unsure);
                if (!both.empty()) {
                    const Range& at = *std::find_if(
                        unsure.begin(), unsure.end(),
                        [&](const Range& u) { return !rangesWithin({u}, {both.front()}).empty(); });
                    refuse(path, "that does not hold the sample's records over " +
                                     stretchText(contig, at) +
                                     " as its whole gVCF does, which this run genotypes: its run "
                                     "covered " +
                                     stretchesText(contig, stretches) +
                                     ", and another run what lies beside that edge");
                }
            }
            // The blocks it holds only as edge lines, where they are whole,
            // as the records a whole gVCF holds; a block is one sample's.
            if (header.samples.size() != 1) continue;
            for (GvcfEdgeItem& item : items) {
                if (!item.holdsBlock()) continue;
                const Range span{item.block.start, item.block.end};
                if (!rangesWithin({span}, unsure).empty()) continue;
                EdgeRecord& edge = edgeRecords[i].emplace_back();
                edge.contig = contig;
                const std::string line = gqBlockRecordLine(item.block, contig, header.samples[0]);
                edge.text = std::make_unique<char[]>(line.size() + 1);
                std::memcpy(edge.text.get(), line.c_str(), line.size() + 1);
                if (parseVcfLine(edge.view, edge.text.get()) != 0) {
                    throwUntranslated<std::invalid_argument>(
                        name + ": " + path + " holds a reference block that cannot be read");
                }
            }
        }
        std::sort(edgeRecords[i].begin(), edgeRecords[i].end(),
                  [](const EdgeRecord& a, const EdgeRecord& b) {
                      return a.contig != b.contig ? a.contig < b.contig : a.view.pos < b.view.pos;
                  });
    }
}

}  // namespace plx
