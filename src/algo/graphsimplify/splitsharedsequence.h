// The shared-sequence splitter: factors the bases that a set of sibling
// vertices of a sequence graph share at their start and at their end out into
// one prefix and one suffix vertex, leaving one middle vertex per sibling
// with bases of its own. Errors: std::runtime_error with the fixed texts
// below.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/kmergraph/seqgraph.h"

namespace plx::GRAPH {

class SplitSharedSequence {
  public:
    // Computes prefix and suffix; fewer than two siblings fail with "number
    // of toSplits < 2".
    SplitSharedSequence(SequenceGraph& outer, const std::vector<SeqVertex>& toSplit);
    virtual ~SplitSharedSequence() = default;
    SplitSharedSequence(const SplitSharedSequence&) = delete;
    SplitSharedSequence& operator=(const SplitSharedSequence&) = delete;

    // Builds splitGraph: prefix -> one middle per sibling with bases between
    // prefix and suffix -> suffix, and prefix -> suffix for the others, the
    // edges weighted from each sibling's own single in- and out-edge.
    void split();
    // Replaces the siblings in outer by splitGraph's vertices, hung between
    // top and bottom (either may be null). Before split: "splitGraph is
    // NULL", outer unchanged.
    void updateGraph(SeqVertex top, SeqVertex bottom);

    SequenceGraph& outer;
    std::string prefix;  // shared by every sibling
    std::string suffix;  // shared too, never overlapping prefix in the shortest sibling
    SeqVertex prefixVertex = SequenceGraph::nullVertex();  // in splitGraph
    SeqVertex suffixVertex = SequenceGraph::nullVertex();
    std::vector<SeqVertex> toSplit;  // vertices of outer
    std::unique_ptr<SequenceGraph> splitGraph;
    std::vector<SeqVertex> middles;  // of splitGraph, in creation order

  private:
    void computePrefixAndSuffix();
};

}  // namespace plx::GRAPH
