// The best haplotype paths of a sequence graph: from the reference source to
// the reference sink, scored by the log10 share of the multiplicity that each
// step takes of what leaves its vertex towards the sink.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/kmergraph/pathentry.h"
#include "algo/kmergraph/seqgraph.h"

namespace plx::GRAPH {

// Fills out (replaced) with at most pathLimit best paths, descending score;
// renumbers the vertex ids 0..n-1 in list order. Each vertex keeps its
// pathLimit best paths to the sink, merged from its successors' lists. No
// paths without a reference source or a reachable sink, or for a pathLimit
// below 1. A cycle reachable from the source does not recurse: a vertex
// reached again while its own paths are being found contributes no paths to
// that step. With debug each vertex's list goes to standard error.
void findBestPaths(SequenceGraph& graph, int32_t pathLimit, std::vector<PathEntry>& out,
                   bool debug);

}  // namespace plx::GRAPH
