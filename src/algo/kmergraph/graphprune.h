// Whole-graph clean-ups between threading and haplotype extraction: the cycle
// test, pruning of low-weight chains, removal of what lies off the reference
// paths, and the check that the reference path spells the reference. Errors:
// std::runtime_error with the fixed texts below; a failing operation leaves
// the graph as it was.
#pragma once

#include <cstdint>
#include <string_view>

#include "algo/kmergraph/seqgraph.h"

namespace plx::GRAPH {

// Removes every chain (a run of one-in, one-out vertices between chain
// starts) of which no edge is a reference edge or has a pruning count of at
// least pruneFactor, and every edge no chain reaches; then every vertex left
// without edges but the reference source. pruneFactor below 1: no change.
void pruneLowWeightChains(int32_t pruneFactor, SeqKmerGraph& graph);

// Keeps exactly the vertices on some path from the reference source to the
// reference sink; "must have ref source and sink" when either is missing.
void removeVerticesOffRefPaths(SeqKmerGraph& graph);
void removeVerticesOffRefPaths(SequenceGraph& graph);

// One depth-first visit from the white vertex start over the vertex colours
// (grey while on the search path, black when finished); sets cycle when an
// edge leads to a grey vertex.
void visitForCycle(SeqKmerGraph& graph, KmerVertex start, bool& cycle);
// The whole-graph test. Leaves the vertices' marks (vertex_index1) changed.
bool hasCycle(SeqKmerGraph& graph);

// Returns when the reference path (from the source, always the first
// outgoing reference edge, up to the sink) begins with refBases; otherwise
// "Mismatch between the reference haplotype and the reference path. ...",
// and "reference source vertex is NULL_Vertex" or "reference sink vertex is
// NULL_Vertex" without a reference end.
void checkReferencePath(const SequenceGraph& graph, std::string_view refBases);

}  // namespace plx::GRAPH
