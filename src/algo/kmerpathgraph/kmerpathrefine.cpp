// Conversion of a k-mer graph into a k-mer path graph, and the refinement
// step from k-mer size k to k + 1.
#include "algo/kmerpathgraph/kmerpathrefine.h"

#include <algorithm>
#include <cstdio>

#include "base/check.h"
#include "base/profile.h"

namespace plx::GRAPH {

namespace {

// Index of a base in the by-base tables: A, C, G, T, then any other letter.
inline int baseSlot(char base) {
    const int slot = successorSlot(base);
    return slot < 0 ? 4 : slot;
}

}  // namespace

void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& graph,
                                     KmerPathGraph& kmerPathGraph, const ReadSequenceKmerGraphBuilder& builder) {
    const auto& g = graph.storage();
    const int32_t k = graph.kmerSize;
    // Compared by k-mer index: the graph has one vertex per k-mer.
    const auto isPathVertex = [&](KmerVertex v) {
        const int32_t index = graph.vertexData(v).kmerIndex;
        return boost::in_degree(v, g) == 1 && boost::out_degree(v, g) == 1 && index != graph.refSourceKmerIndex &&
               index != graph.refSinkKmerIndex;
    };
    std::vector<int32_t> idMap(factory.size(), -1);
    std::vector<KmerVertex> nodes;
    for (auto [it, end] = boost::vertices(g); it != end; ++it) {
        if (isPathVertex(*it)) continue;
        idMap[size_t(graph.vertexData(*it).kmerIndex)] = int32_t(nodes.size());
        nodes.push_back(*it);
    }
    const int32_t non_path_vertex_num = int32_t(nodes.size());
    PLX_ASSERT(non_path_vertex_num > 0);
    const int32_t n = non_path_vertex_num;

    kmerPathGraph.reset(k, 5 * n, 5 * n);
    for (int32_t v = 0; v < n; ++v) kmerPathGraph.addVertex();
    // The evidence lists of node v are v and n + v: a graph used before
    // keeps at most 2n lists, which allocateSlot then hands out with the
    // new ones, so the 2n lists are exactly 0 .. 2n - 1.
    if (kmerPathGraph.evidenceLists.size() > 2 * size_t(n)) {
        kmerPathGraph.evidenceLists.resize(2 * size_t(n));
        kmerPathGraph.lastEvidenceIndex = 2 * n - 1;
    }
    for (int32_t i = 0; i < 2 * n; ++i) kmerPathGraph.allocateSlot(k);
    builder.collectKmerEvidence(idMap, kmerPathGraph.evidenceLists, n);
    for (int32_t v = 0; v < n; ++v) {
        KmerNode& node = kmerPathGraph.kmers[size_t(v)];
        node.isRef = graph.vertexData(nodes[size_t(v)]).isRef;
        node.refEvidence = node.isRef ? v : -1;
        node.readEvidence = n + v;
    }
    kmerPathGraph.ref_source = graph.refSourceKmerIndex >= 0 ? idMap[size_t(graph.refSourceKmerIndex)] : -1;
    kmerPathGraph.ref_sink = graph.refSinkKmerIndex >= 0 ? idMap[size_t(graph.refSinkKmerIndex)] : -1;
    PLX_ASSERT(kmerPathGraph.ref_source>=0);
    PLX_ASSERT(kmerPathGraph.ref_sink>=0);

    // One edge per out-edge of a node, through the unbranched vertices
    // behind it (each has its only in-edge from the one before, so the walk
    // ends at a node).
    std::string seq;
    for (int32_t d = 0; d < n; ++d) {
        const KmerVertex from = nodes[size_t(d)];
        for (auto [it, end] = boost::out_edges(from, g); it != end; ++it) {
            seq.assign(graph.vertexData(from).kmer->bases, size_t(k));
            KmerVertex h = boost::target(*it, g);
            for (;;) {
                seq.push_back(graph.vertexData(h).kmer->bases[k - 1]);
                if (!isPathVertex(h)) break;
                h = boost::target(*boost::out_edges(h, g).first, g);
            }
            kmerPathGraph.addPath(d, idMap[size_t(graph.vertexData(h).kmerIndex)], seq, graph.edgeData(*it).isRef);
        }
    }
    kmerPathGraph.set_refidx_start_end();
}

namespace {

// Moves the evidence of one src node one base outward: each occurrence that
// has a base before its k-mer goes to the in-edge whose new K-mer starts with
// that base, each with a base after it to the out-edge whose new K-mer ends
// with it, and an occurrence with both links that pair with linkBit. The
// lists that receive anything become the new vertices' evidence. The
// reference also sets dst's reference ends where it starts or ends here.
class EvidenceSpreader {
  public:
    EvidenceSpreader(const KmerPathGraph& src, KmerPathGraph& dst, const char* kmerBases)
        : src_(src), dst_(dst), bases_(kmerBases), k_(src.k), K_(src.k + 1) {}

    const char* kmerOf(int32_t dstVertex) const { return bases_ + size_t(dstVertex) * size_t(K_); }

    void beginNode(const KmerNode& node) {
        in_ = &node.inEdges;
        out_ = &node.outEdges;
        std::fill(std::begin(inByBase_), std::end(inByBase_), -1);
        std::fill(std::begin(outByBase_), std::end(outByBase_), -1);
        // The first base of an incoming K-mer is the one before the node's
        // k-mer, the last base of an outgoing K-mer the one after; a later
        // edge with the same base replaces an earlier one.
        for (size_t i = 0; i < in_->size(); ++i) inByBase_[baseSlot(kmerOf(second((*in_)[i]))[0])] = int32_t(i);
        for (size_t j = 0; j < out_->size(); ++j) outByBase_[baseSlot(kmerOf(first((*out_)[j]))[K_ - 1])] = int32_t(j);
        links().assign(in_->size() * out_->size(), 0);
    }

    void spread(int32_t slotIndex, uint8_t linkBit, bool reference) {
        const size_t nI = in_->size(), nO = out_->size();
        std::vector<int32_t>& inSlots = dst_.scratch.inSlots;
        std::vector<int32_t>& outSlots = dst_.scratch.outSlots;
        inSlots.resize(nI);
        outSlots.resize(nO);
        for (size_t i = 0; i < nI; ++i) inSlots[i] = dst_.allocateSlot(K_);
        for (size_t j = 0; j < nO; ++j) outSlots[j] = dst_.allocateSlot(K_);
        std::vector<EvidenceSlot>& lists = dst_.evidenceLists;
        std::vector<uint8_t>& m = links();
        for (const KmerEvidence& entry : src_.evidenceLists[size_t(slotIndex)].entries) {
            const SequenceForKmers& seq = *entry.sequence;
            const int32_t p = entry.position;
            if (p < seq.start || p + k_ > seq.stop) continue;
            int32_t i = -1;
            if (seq.start < p) {
                i = inByBase_[baseSlot(seq.bases[p - 1])];
                if (i >= 0) lists[size_t(inSlots[size_t(i)])].entries.push_back(KmerEvidence{&seq, p - 1});
            }
            if (p + k_ < seq.stop) {
                const int32_t j = outByBase_[baseSlot(seq.bases[p + k_])];
                if (j >= 0) {
                    lists[size_t(outSlots[size_t(j)])].entries.push_back(KmerEvidence{&seq, p});
                    if (i >= 0) m[size_t(i) * nO + size_t(j)] |= linkBit;
                }
            }
            if (!reference) continue;
            // Where the reference is only this k-mer long it has no K-mer:
            // nothing starts or ends here (and no base beyond it is read).
            if (p == seq.start && p + k_ < seq.stop) {
                const int32_t out_idx = outByBase_[baseSlot(seq.bases[p + k_])];
                PLX_ASSERT(out_idx >= 0);
                dst_.ref_source = first((*out_)[size_t(out_idx)]);
            }
            if (p + k_ == seq.stop && seq.start < p) {
                const int32_t in_idx = inByBase_[baseSlot(seq.bases[p - 1])];
                PLX_ASSERT(in_idx >= 0);
                dst_.ref_sink = second((*in_)[size_t(in_idx)]);
            }
        }
        for (size_t i = 0; i < nI; ++i)
            if (!lists[size_t(inSlots[i])].entries.empty())
                attach(dst_.kmers[size_t(second((*in_)[i]))], inSlots[i], reference);
        for (size_t j = 0; j < nO; ++j)
            if (!lists[size_t(outSlots[j])].entries.empty())
                attach(dst_.kmers[size_t(first((*out_)[j]))], outSlots[j], reference);
    }

    std::vector<uint8_t>& links() { return dst_.scratch.links; }
    int32_t first(int32_t srcEdge) const { return dst_.scratch.edgeFirst[size_t(srcEdge)]; }
    int32_t second(int32_t srcEdge) const { return dst_.scratch.edgeSecond[size_t(srcEdge)]; }

  private:
    static void attach(KmerNode& node, int32_t slot, bool reference) {
        (reference ? node.refEvidence : node.readEvidence) = slot;
    }

    const KmerPathGraph& src_;
    KmerPathGraph& dst_;
    const char* bases_;
    const int32_t k_, K_;
    const PathEdgeIds* in_ = nullptr;
    const PathEdgeIds* out_ = nullptr;
    int32_t inByBase_[5];
    int32_t outByBase_[5];
};

void traceGraph(const char* title, const KmerPathGraph& graph) {
    std::fputs(title, stderr);
    graph.print(stderr);
}

}  // namespace

void fixupKmerPathGraph(KmerPathGraph& src, KmerPathGraph& dst, std::vector<PathEntry>& pieces,
                        const std::string& /*reference*/, bool collectIsolated, bool trace, bool connectSingle) {
    PLX_ASSERT(&src != &dst);
    const int32_t K = src.k + 1;
    if (trace) traceGraph("prev kmerpath graph:\n", src);
    dst.reset(K, int32_t(src.kmers.size()), int32_t(src.edges.size()));
    KmerPathGraph::RefineScratch& scratch = dst.scratch;
    scratch.edgeFirst.assign(src.edges.size(), -1);
    scratch.edgeSecond.assign(src.edges.size(), -1);
    // The K bases of every new vertex, in vertex order.
    std::string& kmerBases = scratch.kmerBases;
    kmerBases.clear();

    {
        static ProfileCounter* const counter = getProfileCounter("\"kmerpath_add_lower_path\"");
        ProfileTimer timer(counter);
        for (size_t id = 0; id < src.edges.size(); ++id) {
            PathEdge& e = src.edges[id];
            if (e.not_valid) continue;
            const KmerNode& from = src.kmers[size_t(e.start)];
            const KmerNode& to = src.kmers[size_t(e.end)];
            int32_t first, second;
            if (e.seq.size() == size_t(K)) {
                first = second = dst.addVertex();
                KmerNode& v = dst.kmers[size_t(first)];
                v.isRef = e.isRef;
                v.isRefStart = from.isRefStart;
                v.isRefEnd = to.isRefEnd;
                kmerBases.append(e.seq);
            } else {
                first = dst.addVertex();
                second = dst.addVertex();
                KmerNode& s = dst.kmers[size_t(first)];
                s.isRef = e.isRef;
                s.isRefStart = from.isRefStart;
                KmerNode& t = dst.kmers[size_t(second)];
                t.isRef = e.isRef;
                t.isRefEnd = to.isRefEnd;
                kmerBases.append(e.seq, 0, size_t(K));
                kmerBases.append(e.seq, e.seq.size() - size_t(K), size_t(K));
                dst.addPath(first, second, e.seq, e.isRef);
            }
            scratch.edgeFirst[id] = first;
            scratch.edgeSecond[id] = second;
            if (e.isRef) {
                if (e.start == src.ref_source) dst.ref_source = first;
                if (e.end == src.ref_sink) dst.ref_sink = second;
            }
        }
        if (trace) traceGraph("After kmerpth add path:\n", dst);
    }

    EvidenceSpreader spreader(src, dst, kmerBases.data());
    {
        static ProfileCounter* const counter = getProfileCounter("\"kmerpath_connect\"");
        ProfileTimer timer(counter);
        std::vector<std::string>& spare = scratch.spareSeqs;
        std::string seq;
        for (size_t v = 0; v < src.kmers.size(); ++v) {
            const KmerNode& node = src.kmers[v];
            if (node.not_valid) continue;
            const size_t nI = node.inEdges.size(), nO = node.outEdges.size();
            spreader.beginNode(node);
            if (node.isRef && node.refEvidence >= 0) spreader.spread(node.refEvidence, 2, true);
            if (node.readEvidence >= 0) spreader.spread(node.readEvidence, 1, false);
            std::vector<uint8_t>& links = spreader.links();
            if (connectSingle && int32_t(v) != src.ref_source && int32_t(v) != src.ref_sink) {
                if (nI == 1)
                    for (size_t j = 0; j < nO; ++j) links[j] |= 4;
                if (nO == 1)
                    for (size_t i = 0; i < nI; ++i) links[i * nO] |= 4;
            }
            for (size_t i = 0; i < nI; ++i) {
                for (size_t j = 0; j < nO; ++j) {
                    const uint8_t flag = links[i * nO + j];
                    if (flag == 0) continue;
                    const int32_t from = spreader.second(node.inEdges[i]);
                    const int32_t to = spreader.first(node.outEdges[j]);
                    if (!spare.empty()) {
                        seq = std::move(spare.back());
                        spare.pop_back();
                    }
                    seq.assign(spreader.kmerOf(from), size_t(K));
                    seq.push_back(spreader.kmerOf(to)[K - 1]);
                    dst.addPath(from, to, seq, (flag & 2) != 0);
                    if (trace) std::fprintf(stderr, "link vertex %d to %d with flag %d\n", from, to, int(flag));
                }
            }
        }
        // Without a reference K-mer (the k-mer size has outgrown the
        // reference) there are no reference ends to place.
        if (dst.ref_source >= 0 && dst.ref_sink >= 0) dst.set_refidx_start_end();
        if (trace) traceGraph("After kmerpath add connect path:\n", dst);
    }

    {
        static ProfileCounter* const counter = getProfileCounter("\"kmerpath_merge\"");
        ProfileTimer timer(counter);
        dst.mergeUnaryKmers();
        for (size_t v = 0; v < dst.kmers.size(); ++v) {
            KmerNode& node = dst.kmers[v];
            if (node.not_valid || !node.inEdges.empty() || !node.outEdges.empty()) continue;
            const char* bases = spreader.kmerOf(int32_t(v));
            if (collectIsolated) {
                PathEntry piece;
                piece.bases.assign(bases, size_t(K));
                piece.startsAtRef = false;
                piece.endsAtRef = false;
                pieces.push_back(std::move(piece));
            }
            if (trace) std::fprintf(stderr, "remove iso kmer : %.*s\n", int(K), bases);
            node.not_valid = 1;
        }
        if (trace) traceGraph("After kmerpth merge path:\n", dst);
    }
}

int32_t nextKmerSizeTopChange(const KmerPathGraph& graph, int32_t maxKmerSize) {
    for (const KmerNode& node : graph.kmers)
        if (!node.not_valid && node.inEdges.size() >= 2 && node.outEdges.size() >= 2) return graph.k;
    int32_t result = maxKmerSize;
    for (const PathEdge& e : graph.edges) {
        if (e.not_valid) continue;
        if (graph.kmers[size_t(e.start)].inEdges.size() >= 2 && graph.kmers[size_t(e.end)].outEdges.size() >= 2)
            result = std::min(result, int32_t(e.seq.size()));
    }
    return result;
}

}  // namespace plx::GRAPH
