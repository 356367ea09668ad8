// What one region piece carries from its fetch to its records.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "algo/haplotype/haplotype.h"
#include "algo/vcall/readclip.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"
#include "readdata/regions/interval.h"

namespace plx {

// Region debug lines of all engines print under it.
std::mutex& zavuDebugMutex();

struct ZAvuzevuredo::Engine::RegionData {
    Interval active;    // the piece
    Interval padded;    // 100 bases around it, within the contig
    Interval callable;  // after trimming
    Interval extended;  // the callable span with its padding
    std::vector<char> ref;  // bases of padded
    std::list<Read*> reads;
    std::vector<ReadClip> clips;  // of padded, for assembly
    int32_t depth = 0;
    int32_t debug = 0;
    Haplotype refHaplotype;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;  // trimmed
};

}  // namespace plx
