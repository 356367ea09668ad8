// The read-threading builder's k-mer state and its chain-extension step,
// which adds the next k-mer of a sequence to the k-mer graph, and the
// spelling of k-mer vertex paths. Errors: std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/kmergraph/kmerfactory.h"
#include "algo/kmergraph/readsequencelist.h"
#include "algo/kmergraph/seqgraph.h"

namespace plx::GRAPH {

class ReadSequenceKmerGraphBuilder {
  public:
    // A kmerSize of 0 or less fails with "bad minkKmerSize".
    ReadSequenceKmerGraphBuilder(int32_t kmerSize, KMerFactory* factory, int32_t sampleCapacity = 1);

    // Sizes the per-k-mer tables to the factory's k-mers: all unique (0), no
    // vertex registered.
    void resetKmerTables();

    // The vertex for k-mer kmerId after previous, for the sequence being
    // threaded (context: its weight and reference flag), with the edge
    // previous -> vertex added or grown. A reference sequence meeting a
    // registered vertex fails with "unique vertex merged into the reference
    // graph <previous> -> <vertex>" unless refMayJoinExisting is set.
    KmerVertex extendChainByOne(SeqKmerGraph& graph, KmerVertex previous, const SequenceForKmers& context,
                                uint64_t kmerId);

    int32_t kmerSize;
    int32_t sampleCapacity;
    KMerFactory* factory;  // not owned
    // Per k-mer id: in how many sequences it repeats (0: unique), and the one
    // vertex of a unique k-mer once made.
    std::vector<int32_t> nonUniqueCount;
    std::vector<KmerVertex> uniqueKmerVertex;
    int32_t refSourceKmerIndex = -1;  // the reference's first k-mer once threaded
    // Relaxed threading: the reference may join an existing unique vertex,
    // and sequences may re-enter the reference source's k-mer.
    bool refMayJoinExisting = false;
};

// Appends the last base of each vertex's k-mer, in path order.
void appendPathSuffixBases(const SeqKmerGraph& graph, const std::vector<KmerVertex>& path, std::string& out);
// The same for a path collected walking backwards: a vertex without in-edges
// contributes its whole k-mer, last base first.
void appendPathBasesBackward(const SeqKmerGraph& graph, const std::vector<KmerVertex>& path, std::string& out);

}  // namespace plx::GRAPH
