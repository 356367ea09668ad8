// Fuzz entry point: interval text. The input is taken as an --interval
// value, a --shard value and an interval file (BED, SQ-header list or plain
// list, detected from the content); each list is then padded, split,
// merged, checked against contigs and turned into shard maps as the driver
// and the algos use it. Its lines are also taken as the command lines that
// the partial files of a merge record, whose --shard ranges are checked for
// gaps and overlaps.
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

const std::vector<plx::Contig> kContigs = {{"chr1", 0, 1000}, {"chr2", 0, 4294967295u}};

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
        if (list.parse(value.c_str())) use(list, padding);
    }
    {
        std::string spec = value;
        plx::ShardMap map;
        (void)plx::parseShardSpec(spec.data(), map);
        (void)plx::normalizeShards(map);
    }
    // As the command lines of partial files, one a line.
    {
        std::vector<std::string> paths, commandLines;
        for (size_t from = 0; from <= text.size() && commandLines.size() < 64;) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            commandLines.push_back(text.substr(from, end - from));
            paths.push_back("part" + std::to_string(paths.size()));
            from = end + 1;
        }
        for (const std::vector<plx::Contig>& contigs : {kContigs, std::vector<plx::Contig>{}}) {
            for (bool refuseOverlaps : {false, true}) {
                try {
                    plx::refuseShardGaps("fuzz", paths, commandLines, contigs, refuseOverlaps);
                } catch (const std::exception&) {
                    // Gaps, overlaps and values that are no ranges are refused.
                }
            }
        }
    }
    // As a file, through load and through each reader on its own.
    plx::fuzz::MemoryFile file(text);
    {
        plx::IntervalList list;
        if (list.load(file.path().c_str())) use(list, padding);
    }
    using Reader = bool (plx::IntervalList::*)(FILE*);
    for (Reader reader : {&plx::IntervalList::loadBed, &plx::IntervalList::loadPicard,
                          &plx::IntervalList::loadPlainList}) {
        FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        if (!in) continue;  // fmemopen refuses an empty buffer on some libcs
        plx::IntervalList list;
        if ((list.*reader)(in)) use(list, padding);
        std::fclose(in);
    }
    return 0;
}
