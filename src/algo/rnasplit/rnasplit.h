// The algo "RNASplitReadsAtJunction": rewrites the reads to one BAM or CRAM
// output with every read that has N operations replaced by its exon pieces,
// mismatching overhangs over junctions clipped, and optionally one mapping
// quality replaced by another. It counts reads and junctions per step and
// can write those counts as histogram files. Option and argument errors
// throw std::invalid_argument at construction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/rnasplit/splitread.h"
#include "algo/readwriteralgo.h"

namespace plx {

class Read;

// Steps counted by a per-step figure (reads or junctions): figure -> steps.
using StepCounts = std::map<int32_t, int32_t>;

class RNASplitReadsAtJunction : public ReadWriterAlgo {
  public:
    class Result : public ReadWriterAlgo::Result {
      public:
        StepCounts readsPerStep;
        StepCounts splicesPerStep;
        bool hasShardFile = false;  // the shard wrote reads
    };

    class Engine : public ReadWriterAlgo::Engine {
      public:
        Engine(AlgoContext* context, RNASplitReadsAtJunction* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;
        // Splits and clips the reads of the step written over [low, high)
        // and fills out with the pieces that may be written there, in full
        // record order. The pieces stay the engine's until the next step.
        void splitStep(int64_t low, int64_t high, const std::list<Read*>& reads,
                       std::vector<const ReadPiece*>& out);

        // The step's reference bases [refStart, refEnd) of the shard's contig.
        std::vector<char> refBases;
        int64_t refStart = 0;
        int64_t refEnd = 0;
        StepCounts readsPerStep;
        StepCounts splicesPerStep;

      private:
        RNASplitReadsAtJunction* splitter() const {
            return static_cast<RNASplitReadsAtJunction*>(algo);
        }
        // Hands the pieces' reads back for reuse.
        void dropPieces(std::vector<ReadPiece>& pieces);
        // Sets the MD and NM of read, converted into record, to those of its
        // own alignment.
        void refreshPieceMdNm(const BAMRead& read);

        PieceMaker maker;
        OverhangFixer fixer{maker};
        std::vector<ReadPiece> pieces;  // the step's pieces in order
        std::vector<const ReadPiece*> sorted;
        std::list<Read*> stepReads;
        std::vector<char> mdRef;  // the reference of a piece beyond refBases
        std::string mdText;
    };

    RNASplitReadsAtJunction(AlgoContext* context, int argc, char** argv);
    ~RNASplitReadsAtJunction() override;

    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* engineContext) override;
    std::vector<std::string> outputs() const override;

    int32_t readbehind = 600;
    int32_t readahead = 300;
    bool ignoreOverhang = false;
    int32_t overhangMaxBases = 40;
    int32_t overhangMaxMismatches = 1;
    int32_t mapqFrom = -1;  // -1: no replacement
    int32_t mapqTo = -1;
    std::string readsHistPath;
    std::string splicesHistPath;
    StepCounts readsPerStep;
    StepCounts splicesPerStep;
};

// The step counts binned so that the largest figure K gives about twenty
// bins: width 1, 2 or 5 (by the first digit of (K + 10) / 20) times a power
// of ten, 1 below ten. One "<bin start> <steps>" line per bin from 0 up to
// K; nothing for no counts.
void writeStepHistogram(const StepCounts& counts, FILE* out);

// "from:to" of two mapping qualities in [0, 255]; throws
// std::invalid_argument with the algo name otherwise.
void parseMapqMapping(const std::string& algo, const char* text, int32_t& from, int32_t& to);

}  // namespace plx
