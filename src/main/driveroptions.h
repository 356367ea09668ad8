// The driver's option record: what the global options set, the inputs the
// driver opened, and the numbers the scheduler and the walkers run by. Filled
// on the main thread during set-up; read-only once the walkers start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/readqualcal.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"
#include "readdata/reads/readcache.h"
#include "readdata/reads/readfilter.h"

namespace plx {

// Victim queue of a steal.
enum InterStealPolicy : int32_t { kStealLeast = 0, kStealMost = 1, kStealRandomQueue = 2 };
// Shard taken from the victim.
enum IntraStealPolicy : int32_t { kStealFirst = 0, kStealLast = 1, kStealRandomShard = 2 };

struct DriverOptions {
    std::string referencePath;
    std::vector<std::string> inputPaths;
    std::vector<std::string> tablePaths;
    int32_t mode = -1;  // -1: not decided yet
    uint32_t shardSize = 1000000;
    uint32_t step = 1000;
    int32_t groupRefLen = 1000000;  // bases per queue refill
    int32_t groupChrNum = 10;       // contigs per queue refill
    int32_t intraPolicy = kStealLast;
    int32_t interPolicy = kStealRandomQueue;
    std::unique_ptr<IntervalList> intervals;
    int32_t intervalPadding = 0;
    ShardMap traversalIntervals;  // from the interval list
    ShardMap shards;              // from --shard
    int32_t threads = 1;
    uint32_t schedulerCapacity = 1000000;
    int64_t schedulerMemoryCapacity = int64_t(6) << 30;
    int32_t showReadCounts = 1;  // 0 with a CRAM input
    bool skipNoCoor = false;
    std::unique_ptr<FAHandle> reference;
    std::vector<std::unique_ptr<BAMHandle>> inputs;
    // The --qual_cal tables, then those of the QualCalFilter filters, in
    // load order. Ahead of the read cache and the filters, which point to
    // them, so that they go last.
    std::vector<std::unique_ptr<ReadQualCal>> tables;
    std::unique_ptr<ReadCache> readCache;
    std::vector<std::unique_ptr<ReadFilter>> readFilters;
    std::map<std::string, std::string> cramReadOptions;
    std::string tempDir;      // empty: none
    std::string commandLine;  // argv[0] and the global options
};

}  // namespace plx
