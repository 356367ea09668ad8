// The local assemblers: they turn the reads of one active region into
// candidate haplotypes, the reference haplotype first, in the region's
// AssemblyResultSet. HCLocalAssembler builds one read-threading graph per
// k-mer size and takes the best paths of each cleaned sequence graph;
// MultiKmerAssembler builds one graph at the smallest size and refines its
// k-mer path graph up to the read length. An assembler serves one region on
// one thread. Errors inside one graph attempt are caught and the attempt is
// skipped; errors of the region's set-up reach the caller as std exceptions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/hapalign.h"
#include "algo/assembler/hapselect.h"
#include "algo/haplotype/haplotype.h"
#include "algo/haplotype/paddedalignment.h"
#include "algo/kmergraph/graphdot.h"
#include "algo/kmergraph/readsequencelist.h"
#include "algo/kmergraph/seqgraph.h"

namespace plx {

class KMerFactory;
struct ReadClip;

namespace GRAPH {
class KmerPathGraph;
class SeqKmerGraph;
class ReadSequenceKmerGraphBuilder;
}  // namespace GRAPH

class AssemblerBase {
  public:
    using HapCoverInfo = plx::HapCoverInfo;

    AssemblerBase() = default;
    AssemblerBase(const AssemblerBase&) = delete;
    AssemblerBase& operator=(const AssemblerBase&) = delete;
    virtual ~AssemblerBase();

    // Adds the reference and every assembled haplotype to set. list and ref
    // stay the caller's.
    virtual void assemble(GRAPH::ReadSequenceList* list, const Haplotype& ref, AssemblyResultSet* set) = 0;

    // Ranks haplotypes by the sequences of reads only they explain.
    static void evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                             std::vector<HapCoverInfo>& out) {
        plx::evaluateHaps(reads, haps, out);
    }

    // The haplotype aligner's workspace: the caller's, kept from region to
    // region since it only grows, or the assembler's own when null.
    AlignmentWorkspace* sharedWorkspace = nullptr;
    int32_t iterativeThreshold = 16;        // above this many haplotypes: anchored alignment
    bool dumpGraphs = false;                // write the dump points' dot files
    // Nonzero: swallowed errors are logged; bit value 4: traces and dumps on
    // standard error.
    int32_t debugFlags = 0;
    int32_t minBaseQual = 0;  // read bases below it are cut out of the sequences
    int32_t pruneFactor = 2;
    int32_t maxPruneFactor = 15;

  protected:
    AlignmentWorkspace& alignmentWorkspace() {
        return sharedWorkspace ? *sharedWorkspace : ownWorkspace_;
    }
    bool traceOn() const { return (debugFlags & 4) != 0; }
    bool dumpPointActive() const { return dumpGraphs || traceOn(); }
    GRAPH::GraphDumpSwitches dumpSwitches() const { return {dumpGraphs, debugFlags, pruneFactor}; }
    // The region's new sequence list: the reference, the given alleles, then
    // the read clips' usable segments. cleanNocall (with locusValues)
    // zeroes the qualities of read bases that differ from the reference at
    // loci whose value reaches nocallThreshold.
    std::unique_ptr<GRAPH::ReadSequenceList> buildSequenceList(
        const std::vector<ReadClip>& clips, const Haplotype& ref, const std::vector<const Haplotype*>& alleles,
        FILE* debug, int32_t minSegmentLength, const std::vector<double>* locusValues, double nocallThreshold,
        bool cleanNocall) const;

  private:
    AlignmentWorkspace ownWorkspace_;
};

class HCLocalAssembler : public AssemblerBase {
  public:
    ~HCLocalAssembler() override;

    std::unique_ptr<GRAPH::ReadSequenceList> addReads(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                      const std::vector<const Haplotype*>& alleles, FILE* debug,
                                                      int32_t minSegmentLength);

    void assemble(GRAPH::ReadSequenceList* list, const Haplotype& ref, AssemblyResultSet* set) override;

    // One k-mer size: null when the graph is rejected, else status 0 (the
    // reference is shorter than k), 1 (no reference source or sink after
    // cleanup) or 2 (ready).
    std::unique_ptr<GRAPH::GraphBuildResult> createGraph(GRAPH::ReadSequenceList* list, const Haplotype& ref,
                                                         int32_t k, bool acceptLowComplexity,
                                                         bool allowRepeatedRefKmers);
    // Zips, drops what is not connected to the reference source, simplifies;
    // 1 or 2 as createGraph.
    int32_t cleanupSeqGraph(GRAPH::SequenceGraph& graph);
    void findBestHaplotypes(const std::vector<GRAPH::GraphBuildResult*>& graphs, const Haplotype& ref,
                            AssemblyResultSet* set);

    int32_t maxPathsPerGraph = 128;
    bool recoverDangling = true;
    int32_t minDanglingLength = 4;
    const std::vector<int32_t>* kmerSizes = nullptr;  // the caller's, tried in order; never empty
    bool acceptLowComplexity = false;
    int32_t sampleCapacity = 1;
    bool cleanKmerGraph = true;
    bool returnRawSeqGraph = false;
    bool allowRepeatedRefKmers = false;
    int32_t kmerVertexCounter = 0;
    int32_t seqVertexCounter = 0;

  private:
    // A dump point of the k-mer graph, which also prints the graph's
    // k-mer path form on standard error.
    void dumpKmerPoint(const GRAPH::SeqKmerGraph& graph, const KMerFactory& factory,
                       const GRAPH::ReadSequenceKmerGraphBuilder& builder, const std::string& name) const;
    void createGraphs(GRAPH::ReadSequenceList* list, const Haplotype& ref,
                      std::vector<std::unique_ptr<GRAPH::GraphBuildResult>>& results);
};

// The outcome of the multi-k-mer graph build: status 0 nothing, 2 ready.
struct PathGraphBuildResult {
    int32_t status = 0;
    std::unique_ptr<GRAPH::KmerPathGraph> graph;
    std::vector<HaplotypeInfo> pieces;  // isolated k-mers collected by the refinement

    PathGraphBuildResult();
    PathGraphBuildResult(PathGraphBuildResult&&) noexcept;
    PathGraphBuildResult& operator=(PathGraphBuildResult&&) noexcept;
    ~PathGraphBuildResult();
};

class MultiKmerAssembler : public AssemblerBase {
  public:
    ~MultiKmerAssembler() override;

    // Sets the process-wide thresholds of parameter estimation; called at
    // set-up, before region tasks run. The last call wins.
    static void initParameters(int32_t k, int32_t pruneFactor, double af, double rate, double readLength);
    void setMinDepth(int32_t depth) { minDp = depth; }
    // Raises minKmerSize and pruneFactor for a deep region with reads of
    // average length avgReadLen.
    void estimateParameter(int32_t avgReadLen);

    // As HCLocalAssembler::addReads; locusValues[i] belongs to reference
    // position ref.location.start + i.
    std::unique_ptr<GRAPH::ReadSequenceList> addReads(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                      const std::vector<const Haplotype*>& alleles, FILE* debug,
                                                      int32_t minSegmentLength,
                                                      const std::vector<double>& locusValues);

    void assemble(GRAPH::ReadSequenceList* list, const Haplotype& ref, AssemblyResultSet* set) override {
        runLocalAssembly_(list, ref, set);
    }
    void runLocalAssembly_(GRAPH::ReadSequenceList* list, const Haplotype& ref, AssemblyResultSet* set);

    PathGraphBuildResult buildPathGraph(GRAPH::ReadSequenceList* list, const Haplotype& ref);
    void findHaplotypes(PathGraphBuildResult& result, const Haplotype& ref, AssemblyResultSet* set,
                        GRAPH::ReadSequenceList* list);
    // Keeps the maxHaplotypes records that explain the most read sequences.
    void selectHaplotype(std::vector<HaplotypeInfo>& records, const Haplotype& ref,
                         const GRAPH::ReadSequenceList& list) const;

    int32_t minKmerSize = 10;
    int32_t maxKmerSize = 10;
    int32_t longIndelLimit = 100;
    int32_t maxHaplotypes = 16;
    int32_t maxNonPathVertices = 100000;
    int32_t minDp = 10;
    double nocallQualThreshold = 0.0;
    bool cleanNocallBase = false;
    bool alignFlag = true;
};

// The process-wide thresholds of MultiKmerAssembler::estimateParameter.
struct MultiKmerThresholds {
    double af = 0.2;
    double rate = 1e-9;
    double log10Rate = -9.0;
    int32_t minDepth = 200;
    double z = 3.0;
};
const MultiKmerThresholds& multiKmerThresholds();

// The smallest count whose cumulative probability under n draws of
// probability p reaches rate (Poisson below an expectation of 100, else the
// normal estimate with quantile z).
int32_t kmerCoverageQuantile(int32_t n, double p, double rate, double z);

// log10 of the probability of fewer than successes hits in depth trials of
// probability 10^log10p.
double log10LowerTail(int32_t depth, int32_t successes, double log10p);

// Sequence-graph clean-ups of the single-graph assembler.
void cleanNonRefPaths(GRAPH::SequenceGraph& graph);
void removeSingletonOrphanVertices(GRAPH::SequenceGraph& graph);

// Read segments' average length; 0 without any.
inline int32_t avgReadLen(const GRAPH::ReadSequenceList& list) {
    return list.segmentCount > 0 ? int32_t(list.totalLength / list.segmentCount) : 0;
}

}  // namespace plx
