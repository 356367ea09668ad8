// Fuzz entry point: interval text. The input is taken as an --interval
// value, a --shard value and an interval file (BED, SQ-header list or plain
// list, detected from the content); each list is then padded, split,
// merged, checked against contigs and turned into shard maps as the driver
// and the algos use it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "readdata/regions/interval.h"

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
