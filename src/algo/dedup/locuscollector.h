// The algo "LocusCollector", the first pass of duplicate marking: every
// engine writes the score-file lines of its shard to a temporary file; the
// merger hands those files in shard order to the external VCF sorter, which
// writes the sorted, indexed score file when the run is done. Option and
// argument errors throw std::invalid_argument at construction; engine and
// merger failures throw std::runtime_error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/dedup/scorefile.h"

namespace plx {

class Read;
class VcfSorter;

class LocusCollector : public Algo {
  public:
    // One shard's temporary file of lines.
    class Result : public Algo::Result {
      public:
        std::string path;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, LocusCollector* algo);
        ~Engine() override;

        // Widens the read window by readbehind and readahead and opens the
        // shard's temporary file.
        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;
        // Writes the lines of the reads at positions [low, high).
        virtual void collect(uint32_t low, uint32_t high, const std::list<Read*>& reads);

      private:
        LocusCollector* owner() const { return static_cast<LocusCollector*>(algo); }

        std::string outputPath;
        std::string tempPath;
        FILE* tempFile = nullptr;
        std::list<Read*> reads;
        std::vector<ScoreCandidate> scratch;
    };

    // "LocusCollector [options] score.txt[.gz]"; in help mode prints the
    // usage instead.
    LocusCollector(AlgoContext* context, int argc, char** argv);
    ~LocusCollector() override;

    // Gives the sorter the run's temporary directory, which the driver
    // makes after the algos are built.
    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* engineContext) override;
    std::vector<std::string> outputs() const override;

    ScoreInfoParams params;  // pair_start_dist_thr, score_info_reduce
    int32_t readbehind = 0;
    int32_t readahead = 600;
    int32_t function = 0;    // 0 "score_info", 1 "fixmate"
    int32_t includeAll = 0;  // bit 0: option fixmate; bit 1: function fixmate
    int32_t blockSize = 1000000;
    std::string outputPath;
    std::unique_ptr<VcfSorter> sorter;
};

}  // namespace plx
