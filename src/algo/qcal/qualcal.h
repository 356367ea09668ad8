// The algo "QualCal": counts base-quality covariates of the reads outside
// known variant sites and writes the recalibration table (in sharded
// traversal a partial table file). Non-traversal runs merge partial files
// (--merge) or write the plot file of up to three tables (--plot). Option,
// argument and mode errors throw std::invalid_argument at construction.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/qcal/alignqualbase.h"

namespace plx {

class Read;
class VCFCache;
struct VCFRecordView;

class QualCal : public Algo {
  public:
    // Counts stay in the engines until they end: a shard hands in nothing.
    class Result : public Algo::Result {};

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, QualCal* algo);
        ~Engine() override;
        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

        // The engine's own counts, added into the algo's when it ends.
        AlignQualBase recalCounts;
        // Merged read-group index -> read-group index of recalCounts; -1:
        // not counted.
        std::vector<int32_t> groupMap;

      private:
        // The known-site intervals of the current step, relative to its
        // window start.
        std::vector<KnownSite> knownSites;
        std::vector<std::unique_ptr<VCFCache>> knownSitesReaders;
        // Reused across steps.
        std::list<Read*> reads;
        std::vector<const VCFRecordView*> records;
        std::vector<char> refBases;
    };

    // "QualCal [options] output [partial files...]"; in help mode prints the
    // usage instead.
    QualCal(AlgoContext* context, int argc, char** argv);
    ~QualCal() override;

    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* engineContext) override;
    void destroyEngine(std::unique_ptr<Algo::Engine> engine) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;

    // Guards recalCounts while engines add theirs.
    std::mutex mutex;
    AlignQualBase recalCounts;
    std::vector<std::string> knownSitesPaths;
    std::string outputPath;
    // Plot mode: {table path, label} in plotting order.
    std::vector<std::pair<std::string, std::string>> plotInputs;
    std::vector<std::unique_ptr<VCFCache>> knownSitesReaders;
    std::vector<std::string> mergePartials;
};

}  // namespace plx
