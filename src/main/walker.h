// The execute phase's threads: one Walker per pool thread drives one engine
// per algo over the shards the scheduler deals it and hands their results
// in; one Merger thread gives the results to the algos in genome order. Also
// the task wrappers through which the driver runs its phases.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/algo.h"

namespace plx {

class Sharder;
class thread_coop;
struct DriverOptions;

class Walker {
  public:
    // Takes shards until the scheduler has none left. Throws
    // std::invalid_argument without a reference and an input, and
    // std::runtime_error for a shard on a contig it cannot find.
    void run();

    Sharder* scheduler = nullptr;
    const std::vector<Contig>* contigs = nullptr;
    const std::map<std::string, int>* contigIndex = nullptr;
    const DriverOptions* options = nullptr;
    std::vector<Algo*> algos;  // command-line order
    thread_coop* pool = nullptr;
    int32_t index = 0;  // 0 to N-1
};

class Merger {
  public:
    // Until every shard is cut, handed in and merged.
    void operator()();

    Sharder* scheduler = nullptr;
    std::vector<Algo*> algos;  // command-line order
};

// Each wrapper prints what an escaping std::exception says and ends the run
// with status 255 through endRunAfterFailure (main/runend.h); an input
// refused in an algo's init ends it with 1, as a set-up error.
void runAlgoInit(Algo* algo);
void runAlgoDone(Algo* algo);
void runWalker(Walker* walker);
void runMerger(Merger* merger);

}  // namespace plx
