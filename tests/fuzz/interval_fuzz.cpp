// Fuzz entry point: interval text. The input is taken as an --interval
// value, a --shard value and an interval file (BED, SQ-header list or plain
// list, detected from the content); each list is then padded, split,
// merged, checked against contigs and turned into shard maps as the driver
// and the algos use it. Its lines are also taken as the shard records, or
// else the command lines, that the partial files of a merge hold, whose
// ranges are checked for gaps and overlaps and joined; and as the ranges and
// interval list of a sharded run, whose record is made.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "readdata/regions/interval.h"
#include "readdata/regions/shardcover.h"

namespace {

// Two contigs that one text may name either way.
const std::vector<plx::Contig> kContigs = {
    {"chr1", 0, 1000}, {"chr2", 0, 4294967295u}, {"HLA", 0, 20}, {"HLA:1", 0, 30}};
const plx::ContigLengths kLengths = plx::contigLengthsOf(kContigs);

// What happens to a loaded list; padding comes from the input.
void use(plx::IntervalList& list, int padding) {
    try {
        (void)list.getTargets();
    } catch (const std::exception&) {
        // Lists without target information say so.
    }
    (void)list.checkContigs(kContigs, false);
    (void)list.checkContigs(kContigs, true);
    list.splitOverlaps();
    list.pad(padding);
    list.merge();
    plx::ShardMap map;
    list.toShardMap(map);
    (void)plx::normalizeShards(map);
    for (const auto& [name, intervals] : map) {
        for (const plx::Interval& iv : intervals) (void)plx::formatInterval(iv);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return -1;
    const std::string text(plx::fuzz::asText(data, size));
    int padding = 0;
    if (size >= 4) std::memcpy(&padding, data + size - 4, 4);

    // As option values: up to the first NUL, as a command line gives them.
    const std::string value(text.c_str());
    {
        plx::IntervalList list;
        if (list.parse(value.c_str(), kLengths)) use(list, padding);
    }
    {
        std::string spec = value;
        plx::ShardMap map;
        (void)plx::parseShardSpec(spec.data(), kLengths, map);
        (void)plx::normalizeShards(map);
    }
    // As the shard records, or else the command lines, of partial files, one
    // a line; a command line's interval list would be read from the disk.
    {
        std::vector<plx::ShardRecord> records(64);
        std::vector<plx::PartialCover> files;
        for (size_t from = 0; from <= text.size() && files.size() < records.size();) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(from, end - from);
            from = end + 1;
            plx::PartialCover file{"part" + std::to_string(files.size()), nullptr, "", std::nullopt, ""};
            if (plx::parseShardRecord(line, records[files.size()])) {
                file.record = &records[files.size()];
                (void)plx::formatShardRecord(*file.record);
            } else if (line.find("--interval") == std::string::npos) {
                file.commandLine = line;
            }
            files.push_back(std::move(file));
        }
        std::vector<const plx::ShardRecord*> recorded;
        for (const plx::PartialCover& file : files) {
            if (file.record) recorded.push_back(file.record);
        }
        for (const std::vector<plx::Contig>& contigs : {kContigs, std::vector<plx::Contig>{}}) {
            (void)plx::formatShardRecord(plx::joinShardRecords(recorded, contigs));
            for (bool refuseOverlaps : {false, true}) {
                try {
                    // Seams of unlike runs judged where overlaps are not.
                    (void)plx::refuseShardGaps("fuzz", files, contigs, refuseOverlaps,
                                               !refuseOverlaps);
                } catch (const std::exception&) {
                    // Gaps, overlaps, seams and values that are no ranges are
                    // refused.
                }
            }
            try {
                plx::refuseReadSeams("fuzz", files, contigs);
            } catch (const std::exception&) {
                // Read starts that overlap or leave a hole are refused.
            }
        }
        // The spans of a run over the text's ranges, with its interval list.
        plx::ShardMap shards, work;
        std::string spec = value, intervals = value;
        if (plx::parseShardSpec(spec.data(), kLengths, shards) &&
            plx::parseShardSpec(intervals.data(), {}, work)) {
            (void)plx::formatShardRecord(plx::shardRecordOfRun(shards, &work, kContigs, true));
        }
    }
    // As a file, through load and through each reader on its own.
    plx::fuzz::MemoryFile file(text);
    {
        plx::IntervalList list;
        if (list.load(file.path().c_str(), kLengths)) use(list, padding);
    }
    for (int reader = 0; reader < 3; ++reader) {
        FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        if (!in) continue;  // fmemopen refuses an empty buffer on some libcs
        plx::IntervalList list;
        const bool ok = reader == 0   ? list.loadBed(in)
                        : reader == 1 ? list.loadPicard(in)
                                      : list.loadPlainList(in, kLengths);
        if (ok) use(list, padding);
        std::fclose(in);
    }
    return 0;
}
