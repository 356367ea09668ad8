// The chain-extension step of read threading, which adds the next k-mer of a
// sequence to the k-mer graph (a member of the builder in readthreading.h),
// and the spelling of k-mer vertex paths. Errors: std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/kmergraph/readthreading.h"
#include "algo/kmergraph/seqgraph.h"

namespace plx::GRAPH {

// Appends the last base of each vertex's k-mer, in path order.
void appendPathSuffixBases(const SeqKmerGraph& graph, const std::vector<KmerVertex>& path, std::string& out);
// The same for a path collected walking backwards: a vertex without in-edges
// contributes its whole k-mer, last base first.
void appendPathBasesBackward(const SeqKmerGraph& graph, const std::vector<KmerVertex>& path, std::string& out);

}  // namespace plx::GRAPH
