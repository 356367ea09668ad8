// VariantEvaluator: call sets (eval tracks) against comparison call sets
// (comp tracks) over the traversed genome. Each walker pairs the eval and
// comp records that start at one position, sorts every pair into strata
// (comp track, eval track, expression, novelty) and lets eight modules count
// it into one cell per module and combination of strata; the merger adds the
// shards' cells up and the done phase writes one table per module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vareval/variantsite.h"
#include "base/tempfile.h"

namespace plx {

class VCFCache;

class VariantEvaluator : public Algo {
  public:
    // One column of a module's table and the format its header names.
    struct Column {
        const char* name;
        const char* format;
    };

    // The counters of one module in one cell.
    class Evaluation {
      public:
        virtual ~Evaluation() = default;
    };

    using Cell = std::unique_ptr<Evaluation>;

    // One evaluation module. Modules are shared by every engine: update
    // only touches the cell it is given.
    class Evaluator {
      public:
        virtual ~Evaluator() = default;
        virtual const char* name() const = 0;
        virtual const char* description() const = 0;
        // Counts a pair, creating the counters in an empty cell first; a
        // pair the module does not count leaves an empty cell empty.
        virtual void update(Cell& cell, const SitePair& pair) const = 0;
        // Adds from into into (both hold this module's counters); what from
        // holds afterwards is the caller's to delete.
        virtual void merge(Cell& into, Cell& from) const = 0;
        virtual const std::vector<Column>& columns() const = 0;
        virtual int rowsPerCell() const { return 1; }
        // The values of one row, each after a tab.
        virtual void printRow(FILE* out, const Evaluation& cell, int row) const = 0;
    };

    class Stratifier {
      public:
        virtual ~Stratifier() = default;
        virtual const char* name() const = 0;
        virtual const std::vector<std::string>& states() const = 0;
        // mask := one flag per state, set for the states the pair is in.
        virtual void stratify(const SitePair& pair, std::vector<bool>& mask) const = 0;
    };

    // The combinations of one state per stratifier that the masks allow,
    // in ascending flat index (the last stratifier fastest).
    class StrataIterator {
      public:
        // Every state of every list allowed.
        explicit StrataIterator(const std::vector<std::vector<std::string>>& stateLists);
        // Reads the masks, which must outlive it, at every first(): one
        // iterator serves every pair of an engine.
        explicit StrataIterator(const std::vector<std::vector<bool>>* masks);
        StrataIterator(const StrataIterator&) = delete;
        StrataIterator& operator=(const StrataIterator&) = delete;
        // The flat index of the first allowed combination, -1 when none.
        int32_t first();
        int32_t next();

      private:
        int32_t flatIndex() const;

        int32_t index_ = -1;
        std::vector<int32_t> states_;
        std::vector<std::vector<bool>> ownMasks_;
        const std::vector<std::vector<bool>>* masks_;
    };

    class Result : public Algo::Result {
      public:
        uint64_t processedLoci = 0;
        std::vector<Cell> cells;  // combination index x modules + module index
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, VariantEvaluator* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

      private:
        // One record of the window, in reading order.
        struct Entry {
            uint32_t pos;
            uint32_t order;
            bool comp;
            VariantSite site;
        };

        void readTrack(VCFCache& cache, int32_t track, bool comp, uint32_t start, uint32_t end);
        // The eval and comp records of one position, [first, last) of entries_.
        void evaluatePosition(size_t first, size_t last);
        void count(const SitePair& pair);

        VariantEvaluator* evaluator_;
        std::vector<std::unique_ptr<VCFCache>> evalCaches_;
        std::vector<std::unique_ptr<VCFCache>> compCaches_;
        std::vector<Cell> cells_;
        uint64_t processedLoci_ = 0;
        // Reused from window to window.
        std::vector<const VCFRecordView*> views_;
        std::vector<Entry> entries_;
        std::vector<SitePair> evalPairs_;
        std::vector<SitePair> compPairs_;
        std::vector<std::vector<bool>> masks_;
        StrataIterator combinations_{&masks_};
    };

    VariantEvaluator(AlgoContext* context, int argc, char** argv);
    ~VariantEvaluator() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;
    size_t filesPerEngine() const override;

    // The report of the total's cells.
    void writeReport(FILE* out) const;

    std::vector<std::string> evalPaths;
    std::vector<std::string> evalNames;
    std::vector<std::string> compPaths;
    std::vector<std::string> compNames;
    std::set<int32_t> knownCompTracks;
    std::string outputPath;
    std::vector<std::unique_ptr<Evaluator>> evaluators;
    std::vector<std::unique_ptr<Stratifier>> stratifiers;
    std::vector<std::vector<std::string>> stateLists;
    int32_t cellCount = 0;
    Result total;
    std::vector<std::unique_ptr<VCFCache>> evalCaches;
    std::vector<std::unique_ptr<VCFCache>> compCaches;

  private:
    PartOutput report_;  // opened at set-up, committed by done
};

// The CompRod state of every pair when no comp track is given.
inline constexpr char kNoCompTrack[] = "none";

}  // namespace plx
