// Chain extension of read threading and path spelling.
#include "algo/kmergraph/kmerchain.h"

#include "algo/kmergraph/graphdot.h"
#include "base/errorformat.h"

namespace plx::GRAPH {

// Extends a threaded sequence by one k-mer and spells vertex paths back into bases. The extension
// step reuses the vertex registered as unique for the k-mer id, or else creates one, then links it
// to the previous vertex and returns it as the next call's starting point. The spelling functions
// rely on neighbouring k-mers overlapping in all but one base.
KmerVertex ReadSequenceKmerGraphBuilder::extendChainByOne(SeqKmerGraph& graph, KmerVertex previous,
                                                          const SequenceForKmers& context, uint64_t kmerId) {
    KmerVertex chosen = SeqKmerGraph::nullVertex();
    // Here a new vertex is made even if a unique one exists, so the sequence does not loop back to
    // it. The sign test must precede the cast, since a negative index would turn into a huge id.
    const bool reentersRefSource = !refMayJoinExisting && refSourceKmerIndex >= 0 &&
                                   kmerId == uint64_t(refSourceKmerIndex);
    if (!reentersRefSource) {
        const KmerVertex unique = uniqueKmerVertex[kmerId];
        if (unique != SeqKmerGraph::nullVertex()) {
            if (context.isRef && !refMayJoinExisting)
                throwUntranslated<std::runtime_error>("unique vertex merged into the reference graph " +
                                                      kmerVertexName(graph, previous) + " -> " +
                                                      kmerVertexName(graph, unique));
            chosen = unique;
        }
    }
    if (chosen == SeqKmerGraph::nullVertex()) {
        MultiSampleKmerVertex record;
        record.kmer = factory->kmer(kmerId);
        record.id = graph.takeVertexId();
        record.kmerIndex = int32_t(kmerId);
        chosen = graph.addVertex(record);
        // Only a k-mer not counted as non-unique is registered, and an earlier registration stays,
        // so later sequences join the first vertex.
        if (nonUniqueCount[kmerId] == 0 && uniqueKmerVertex[kmerId] == SeqKmerGraph::nullVertex())
            uniqueKmerVertex[kmerId] = chosen;
    }
    // The record createEdge would give, made in place: one per threaded
    // k-mer, and most only grow an existing edge.
    const MultiSampleEdge edge(context.isRef, context.weight, graph.singleSampleCapacity);
    graph.addEdge(previous, chosen, edge);
    return chosen;
}

void appendPathSuffixBases(const SeqKmerGraph& graph, const std::vector<KmerVertex>& path, std::string& out) {
    // For ACG, CGT, GTA this appends "GTA"; the leading "AC" is left to the caller.
    for (const KmerVertex v : path) {
        const Kmer* kmer = graph.vertexData(v).kmer;
        out += kmer->bases[kmer->length - 1];
    }
}

void appendPathBasesBackward(const SeqKmerGraph& graph, const std::vector<KmerVertex>& path, std::string& out) {
    for (const KmerVertex v : path) {
        const Kmer* kmer = graph.vertexData(v).kmer;
        // For GTA, CGT, ACG, where ACG has no in-edge, the output is A, T, then GCA: "ATGCA", the
        // reverse of "ACGTA".
        if (boost::in_degree(v, graph.storage()) > 0) {
            out += kmer->bases[kmer->length - 1];
        } else {
            for (uint64_t i = kmer->length; i-- > 0;) out += kmer->bases[i];
        }
    }
}

}  // namespace plx::GRAPH
