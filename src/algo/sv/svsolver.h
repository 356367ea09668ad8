// SVSolver: joins the single breakends of a structural-variant call set into
// adjacencies. Two breakends are mates when their assembled haplotypes
// overlap as reverse complements; each joined ALT is rewritten as a
// mate-bracket BND allele naming its partner. All the work happens in done.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/algo.h"

namespace plx {

class SVSolver : public Algo {
  public:
    struct Breakend {
        std::string contig;
        uint32_t pos = 0;  // POS - 1
        uint32_t end = 0;  // exclusive
        std::string alt;   // '.' then bases, or bases then '.'
        std::string hap;   // inserted bases away from the anchor, then the assembly
        std::string cigar;
        int altIndex = 0;
        int orientation = 0;  // 1: the ALT starts with a base
        int depth = -1;
        int support = -1;  // AD values are added to this
        double mapq = -1.0;

        int insertedLength() const { return int(alt.size()) - 2; }
        // Reference span reached after n haplotype bases along cigar,
        // negated for orientation 1.
        int refOffset(int n) const;
    };

    struct BreakendLess {
        bool operator()(const Breakend& a, const Breakend& b) const;
    };

    struct Adjacency {
        int overlap = 0;
        int offset = 0;
        int refOffset1 = 0;
        int refOffset2 = 0;
        const Breakend* b1 = nullptr;
        const Breakend* b2 = nullptr;
    };

    using BreakendMap = std::map<Breakend, Adjacency*, BreakendLess>;

    class Engine : public Algo::Engine {
      public:
        using Algo::Engine::Engine;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;
    };

    SVSolver(AlgoContext* context, int argc, char** argv);
    ~SVSolver() override;

    // Refuses an input whose contig lines do not fit the reference.
    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;

    void load();
    void solve();
    void save();
    // Adjacencies whose first breakend lies in [first, last); the second
    // runs from the first to the end of the map.
    void solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                    BreakendMap::const_iterator last) const;
    std::string formatMateAlt(const Adjacency& adjacency, const Breakend& self) const;

    static bool isLowComplexity(std::string_view s);
    static char complementBase(char c);
    static std::string reverseComplement(std::string_view s);

    int64_t repeatCopies = 3;
    int64_t repeatSpan = 20;
    int64_t repeatUnit = 6;
    int64_t minSupport = 2;
    int64_t minMatch = 20;
    int64_t seedCap = 20;
    int64_t maxInsertion = 30;
    int64_t maxOverlap = 50;
    int64_t chunkSize = 100;
    bool dumpMatches = false;
    std::string inputPath;
    std::string outputPath;
    BreakendMap breakends;
    std::vector<Adjacency> adjacencies;

  private:
    struct SeedTable;
    // The seed-length pieces of every haplotype that some search window
    // holds, so each first breakend looks up its seed instead of scanning
    // the windows of every later breakend.
    SeedTable buildSeedTable(BreakendMap::const_iterator from) const;
    void solveRange(std::vector<Adjacency>& out, const SeedTable& table, size_t first,
                    size_t last) const;
};

}  // namespace plx
