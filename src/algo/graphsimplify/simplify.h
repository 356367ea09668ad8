// Sequence-graph simplification: local rewrites, repeated until the graph
// stops changing, that turn the graph into fewer and longer vertices while
// keeping the strings its paths spell. Every new vertex takes its id from the
// graph's shared counter. Errors: std::runtime_error with the fixed texts
// below.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/kmergraph/seqgraph.h"

namespace plx::GRAPH {

// Zips the linear chains, then runs simplification cycles until one changes
// nothing, maxCycles have run (none when it is 0 or less), or from the
// seventh cycle on a cycle gives the graph the cycle before gave. 101 cycles
// that all change the graph fail with "Infinite loop detected in
// simplification routines for kmer graph <k>"; with debug the graph is then
// also written to the debug file namePrefix + "debugMeMark.dot" in the
// temporary directory. With debug every cycle dumps its stages to standard
// error.
void simplifyGraph(bool debug, SequenceGraph& graph, const std::string& namePrefix,
                   int32_t maxCycles);

// One cycle: the diamond, tail, suffix-split and suffix-merge rules, then
// zipping. Without debug the first rule that changes the graph ends the
// cycle; with debug every rule runs once, each followed by a dump. True when
// the graph changed.
bool simplifyGraphOnce(SequenceGraph& graph, int32_t cycle, const std::string& namePrefix,
                       bool debug);

// Merges every linear chain (chain starts collected first) into one vertex.
bool zipLinearChains(SequenceGraph& graph);
// The chain from start: each next vertex is the single successor of the
// last, has that single predecessor and the same isRef as start.
std::vector<SeqVertex> traceLinearChain(const SequenceGraph& graph, SeqVertex start);
// One vertex spelling the chain, with the last vertex's out-edges and the
// first one's in-edges; false for fewer than two vertices.
bool mergeLinearChain(SequenceGraph& graph, const std::vector<SeqVertex>& chain);

// top -> middles -> bottom, every middle with top as its only predecessor
// and bottom as its only successor: their shared bases factored out. A
// diamond without any still takes two ids from the counter.
bool mergeDiamonds(SequenceGraph& graph, SeqVertex top);
// Tails of top (no successors, at most one predecessor) sharing at least 10
// bases at their start or end: those bases factored out.
bool mergeTails(SequenceGraph& graph, SeqVertex top);
// The suffix shared by v's predecessors, each of which leads only to v, split
// off into one suffix vertex per predecessor. v null fails with "v is
// NULL_Vertex". Always takes one id from the counter once the predecessors
// qualify.
bool splitCommonSuffix(SequenceGraph& graph, SeqVertex v);
// splitCommonSuffix on every vertex whose id is not in visitedIds (each is
// added), starting over after each split.
bool splitCommonSuffices(SequenceGraph& graph, std::unordered_set<int32_t>& visitedIds);
// Identical predecessors that lead only to v, merged with v into one vertex.
bool mergeCommonSuffix(SequenceGraph& graph, SeqVertex v);

// Equal k-mer sizes, vertex and edge counts, ids vertex by vertex in list
// order, and edges in list order with equal multiplicity and isRef between
// vertices at the same list positions. Sequences are not compared.
bool graphsEqual(const SequenceGraph& a, const SequenceGraph& b);

}  // namespace plx::GRAPH
