// Building and refining the k-mer path graph: the conversion of a pruned
// k-mer graph, the step that raises a path graph's k-mer size by one base
// using the sequence evidence kept at its branch nodes, and the size at which
// the next change of topology can happen. Broken invariants stop the process
// (PLX_ASSERT); nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/kmergraph/kmerfactory.h"
#include "algo/kmergraph/pathentry.h"
#include "algo/kmergraph/readthreading.h"
#include "algo/kmergraph/seqgraph.h"
#include "algo/kmerpathgraph/kmerpathgraph.h"

namespace plx::GRAPH {

// Fills kmerPathGraph from graph: one node per vertex that does not have
// exactly one in-edge and one out-edge, and per reference end, in vertex
// order; the reference and read occurrences of each node's k-mer from the
// builder's sequences as its two evidence lists; one edge per out-edge of
// a node, running through the unbranched vertices behind it. The builder's
// sequences must outlive the graph (the evidence points at them).
void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& graph,
                                     KmerPathGraph& kmerPathGraph, const ReadSequenceKmerGraphBuilder& builder);

// Rebuilds dst as src at k-mer size src.k + 1: every edge keeps its bases
// between one or two new nodes, and at every node of src each in-edge is
// linked to each out-edge that a reference or read occurrence spans (or, with
// connectSingle, every link through a node with a single in- or out-edge off
// the reference ends). Nodes that then no longer branch are folded; k-mers
// left without any edge are dropped, and with collectIsolated appended to
// pieces first. trace writes each stage to standard error. The edges of src
// give their bases to dst (src's are left empty). reference is not used.
// When the reference no longer holds a k-mer of the new size, dst keeps no
// reference ends (ref_source and ref_sink -1).
void fixupKmerPathGraph(KmerPathGraph& src, KmerPathGraph& dst, std::vector<PathEntry>& pieces,
                        const std::string& reference, bool collectIsolated, bool trace, bool connectSingle);

// graph.k when some node has two or more in-edges and out-edges each;
// otherwise the shortest edge from a node with several in-edges to one with
// several out-edges, at most maxKmerSize.
int32_t nextKmerSizeTopChange(const KmerPathGraph& graph, int32_t maxKmerSize);

}  // namespace plx::GRAPH
