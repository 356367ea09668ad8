#include "algo/partialvcfs.h"

#include <memory>
#include <stdexcept>

#include "algo/algo.h"
#include "base/errorformat.h"
#include "readdata/regions/shardcover.h"
#include "readdata/vcf/vcfwriter.h"

namespace plx {

PartialVcfMerge::PartialVcfMerge(const std::string& name, const std::vector<std::string>& paths)
    : name_(name), set_(orderPartialVcfs(name, paths)) {
    const size_t n = set_.paths.size();
    std::vector<ShardRecord> records(n);
    std::vector<PartialCover> covers(n);
    // Whether every file records its ranges, and whether the first one does.
    bool known = true, firstKnown = false;
    for (size_t i = 0; i < n; ++i) {
        PartialCover& cover = covers[i];
        cover.path = set_.paths[i];
        const std::string& text = set_.shardRecords[i];
        bool ranges = false;
        if (text == kUnknownShards) {
            // A merged file of files that did not all record their ranges.
            ranges = true;
            known = false;
        } else if (!text.empty()) {
            if (!parseShardRecord(text, records[i])) {
                PLX_THROW(std::runtime_error,
                          "%s: partial file %s records shard ranges that cannot be read\n", name,
                          cover.path);
            }
            cover.record = &records[i];
            ranges = true;
        } else {
            // A file of an earlier release records its command line alone.
            cover.commandLine = set_.commandLines[i];
            ShardMap map;
            const int found = recordedShardsOfPartial(name, cover.path, cover.commandLine, map);
            ranges = found > 0;
            if (ranges) records[i] = shardRecordOfRun(map, nullptr, set_.contigs, false);
            known = known && ranges;
        }
        if (i == 0) firstKnown = ranges;
    }
    if (known) {
        // Overlaps are the records' to show: ranges that overlap without
        // records in common join nothing twice.
        refuseShardGaps(name, covers, set_.contigs, false,
                        [&](const std::string& stretch, const std::string& list) {
                            warnUnknownWork(name, stretch, list);
                        });
        std::vector<const ShardRecord*> joined;
        for (const ShardRecord& record : records) joined.push_back(&record);
        if (n > 0) record_ = formatShardRecord(joinShardRecords(joined, set_.contigs));
    } else if (firstKnown) {
        // The output takes the first file's header: its ranges must not pass
        // for the ranges of them all.
        record_ = kUnknownShards;
    }
}

VCFHeader PartialVcfMerge::header() const {
    VCFHeader header;
    if (set_.paths.empty()) return header;
    std::unique_ptr<IOHandle> first = openPartialFile(name_, set_.paths.front());
    if (first) header.read(first.get());
    header.removeMeta(std::string(kShardRecordKey).c_str());
    if (!record_.empty()) header.metaLines.push_back(std::string(kShardRecordKey) + "=" + record_);
    return header;
}

void PartialVcfMerge::appendTo(VCFWriter& writer, bool headerWritten) const {
    appendPartialVcfs(name_, set_, record_, writer, headerWritten);
}

void addShardRecord(VCFHeader& header, const AlgoContext* context) {
    if (!context || !context->shardRecord) return;
    // A VCF names its contigs in its own header lines.
    ShardRecord record = *context->shardRecord;
    record.contigs.clear();
    header.removeMeta(std::string(kShardRecordKey).c_str());
    header.metaLines.push_back(std::string(kShardRecordKey) + "=" + formatShardRecord(record));
}

}  // namespace plx
