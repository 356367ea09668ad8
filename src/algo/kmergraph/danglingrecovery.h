// Dangling head and tail recovery: branches of a k-mer graph that leave the
// reference path and never return (tails) or start off it and join it later
// (heads) are aligned against the reference path and, when their end matches
// cleanly, joined to it by one new edge. Errors: std::runtime_error with the
// fixed texts of the three unreachable-by-the-passes checks; every other
// failure leaves the graph unchanged for that branch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/kmergraph/kmerfactory.h"
#include "algo/kmergraph/seqgraph.h"
#include "algo/smithwaterman/smithwaterman.h"

namespace plx::GRAPH {

// Edge s -> t: the existing one unchanged, else a new one carrying the
// template's isRef, multiplicity and per-sample capacity; a reference
// template marks both ends isRef.
KmerEdge addEdgeIfAbsent(SeqKmerGraph& graph, KmerVertex s, KmerVertex t,
                         const MultiSampleEdge& templ);

// The walk of one dangling branch and its alignment to the reference path.
struct DanglingBranchMatch {
    // Tails: branch point down to the tail; heads: the reference vertex
    // reached up to the head.
    std::vector<KmerVertex> danglingPath;
    std::vector<KmerVertex> referencePath;  // from the same first vertex
    std::string danglingSequence;           // the alternate of the alignment
    std::string referenceSequence;          // its reference
    std::vector<uint32_t> cigar;

    void clear();
};

class DanglingBranchRecovery {
  public:
    // maxMismatches below 1 lets each head alignment set its own limit.
    DanglingBranchRecovery(KMerFactory& factory, SeqKmerGraph& graph, int32_t maxMismatches = -1);

    // The two passes over the graph: every vertex without out-edges (in-edges)
    // that is not the reference sink (source) is tried once.
    void recoverDanglingTails(int32_t pruneFactor, int32_t minBranchLength);
    void recoverDanglingHeads(int32_t pruneFactor, int32_t minBranchLength);
    // One branch; true when an edge was added. recoverTail fails with
    // "recover dangling tail for vertex out-degree > 0" for a vertex with
    // out-edges.
    bool recoverTail(KmerVertex v, int32_t pruneFactor, int32_t minBranchLength);
    bool recoverHead(KmerVertex v, int32_t pruneFactor, int32_t minBranchLength);

    // The join of an aligned branch; true when an edge was added. A tail
    // joins where the match at its end starts, a head where its last
    // mismatch ends (its path first extended with reference bases when that
    // lies beyond it). "The last cigar is not M" unless a tail's CIGAR ends
    // in M, "The first Cigar element is not M" unless a head's starts with M.
    bool attachTailToReference(const DanglingBranchMatch& match);
    bool attachHeadToReference(DanglingBranchMatch& match);

    // The reference end tests: the graph's recorded end, else a vertex with
    // reference edges on one side only, or the graph's only vertex.
    bool isReferenceSource(KmerVertex v) const;
    bool isReferenceSink(KmerVertex v) const;

    int32_t maxMismatches;
    KMerFactory* factory;
    SeqKmerGraph* graph;

  private:
    bool alignTailBranch(KmerVertex v, int32_t pruneFactor, int32_t minBranchLength,
                         DanglingBranchMatch& match);
    bool alignHeadBranch(KmerVertex v, int32_t pruneFactor, int32_t minBranchLength,
                         DanglingBranchMatch& match);
    void align(DanglingBranchMatch& match);
    // Replaces the head at the end of danglingPath by n vertices spelling its
    // k-mer preceded by reference bases, so that the path reaches n - 1
    // vertices further up; false when the reference path is too short.
    bool extendHeadPath(DanglingBranchMatch& match, int32_t n);

    // Reused from branch to branch: the aligner's matrices and the record.
    SMITHWATERMAN::SWPairwiseAlignment aligner_;
    DanglingBranchMatch match_;
};

}  // namespace plx::GRAPH
