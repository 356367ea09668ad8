// The algo "Realigner": rewrites every read in coordinate order to one BAM
// or CRAM output, the reads around indels realigned first so that all reads
// of a locus agree on one placement of the indel. Each engine works over a
// read window reaching max_isize_for_matefix + 500 bases past both ends of
// its shard, so neighbouring shards see the same reads near their boundary
// and decide alike; each read is written by the shard holding its final
// position. Option and argument errors throw std::invalid_argument at
// construction.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/realign/consensus.h"
#include "algo/realign/matefixer.h"
#include "algo/realign/targets.h"
#include "algo/readwriteralgo.h"

namespace plx {

class Read;
class VCFCache;
struct Interval;

class Realigner : public ReadWriterAlgo {
  public:
    class Engine : public ReadWriterAlgo::Engine {
      public:
        Engine(AlgoContext* context, Realigner* algo);
        ~Engine() override;
        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;

        // Hands the reads of the step list after the last emitted one to the
        // mate fixer, in list order, up to the first that ends past limit
        // (-1: no limit).
        void emitReadsUpTo(uint32_t limit);
        // Takes the target's reads out of the list, cleans them when the
        // target is realignable and writes them all.
        void separateReadsToClean(const TargetEvent& target);
        // Every read of a target, realigned or not, to the mate fixer in
        // read order.
        void outputCleanedReads(const std::vector<Read*>& readsToClean,
                                const std::vector<Read*>& readsNotToClean,
                                CleanedMap& cleaned);

      private:
        Realigner* realigner() const { return static_cast<Realigner*>(algo); }
        // Drops the list's head up to and including the last emitted read.
        void dropEmitted();
        // The read becomes the last emitted one and leaves the list head.
        Read* takeFront();

        RealignMateFixer mateFixer;
        std::vector<LocusMark> locusMarks;
        Locus targetFrontier = 0;
        std::vector<TargetEvent> pendingTargets;
        std::vector<std::unique_ptr<VCFCache>> knownSites;  // own copies
        TargetScan scan;          // contig, intervals and cursor of the shard
        std::list<Read*> stepReads;  // the step's reads, the read cache's
        Read* lastEmitted = nullptr;
        int32_t lastEmittedPos = -1;  // its position; -1 before the first
        CleaningSetup cleaning;       // what cleanReads reads of the engine
    };

    // "Realigner [options] output"; in help mode prints the usage instead.
    Realigner(AlgoContext* context, int argc, char** argv);
    ~Realigner() override;

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<AlgoInput> inputs() const override;

    std::vector<std::string> knownSitesPaths;
    std::string intervalListPath;
    std::vector<std::unique_ptr<VCFCache>> knownSites;
    int32_t chunkSize = 10000;  // <= 0: serial consensus search
    bool hasIntervalList = false;
    std::map<std::string, std::vector<Interval>> targetIntervals;
    // Every read group is 454 or Ion Torrent: nothing is cleaned.
    bool skipAllReads = true;
    // Some read group is: each read's platform is tested.
    bool checkReadPlatform = false;
    int32_t maxIsizeForMatefix = 3000;
};

}  // namespace plx
