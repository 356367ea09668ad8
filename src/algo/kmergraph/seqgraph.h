// The assembly graphs: the k-mer graph that reads are threaded into and the
// sequence graph made from it, one class family over a Boost adjacency list
// whose vertex handles stay valid while other vertices come and go, and
// whose vertex and edge lists keep creation order (dot output and every
// first-match search depend on it). Errors: std::runtime_error with the fixed
// texts of the graph model.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/graph/adjacency_list.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/blockcache.h"

namespace plx::GRAPH {

// Storage selectors: Boost's vecS and listS with their nodes and arrays
// taken from the thread's block caches.
struct cachedVecS {};
struct cachedListS {};

}  // namespace plx::GRAPH

namespace boost {
template <class T>
struct container_gen<plx::GRAPH::cachedVecS, T> {
    using type = std::vector<T, plx::CachedBlockAllocator<T>>;
};
template <class T>
struct container_gen<plx::GRAPH::cachedListS, T> {
    using type = std::list<T, plx::CachedBlockAllocator<T>>;
};
template <>
struct parallel_edge_traits<plx::GRAPH::cachedVecS> {
    using type = allow_parallel_edge_tag;
};
template <>
struct parallel_edge_traits<plx::GRAPH::cachedListS> {
    using type = allow_parallel_edge_tag;
};
}  // namespace boost

namespace plx {

struct Kmer;

namespace GRAPH {

// Property tags of the vertex and edge records.
struct vertex_data_t {
    using kind = boost::vertex_property_tag;
};
struct edge_data_t {
    using kind = boost::edge_property_tag;
};

// Vertex record of the k-mer graph.
struct MultiSampleKmerVertex {
    const Kmer* kmer = nullptr;  // owned by the build's KMerFactory
    char marker = 0;             // '+' on registered unique-k-mer vertices
    bool isRef = false;          // a reference edge touches the vertex
    int32_t id = -1;
    int32_t kmerIndex = -1;
};

// Vertex record of the sequence graph.
struct SeqStringVertex {
    std::string sequence;
    char marker = 0;
    bool isRef = false;
    int32_t id = -1;
};

class SimpleEdge {
  public:
    SimpleEdge() = default;
    SimpleEdge(bool isRef, int32_t multiplicity) : multiplicity(multiplicity), isRef(isRef) {}
    SimpleEdge(const SimpleEdge&) = default;
    SimpleEdge& operator=(const SimpleEdge&) = default;
    virtual ~SimpleEdge() = default;

    // The multiplicity in decimal.
    virtual std::string dotLabel() const;

    int32_t multiplicity = 0;  // summed weight of the sequences that used the edge
    bool isRef = false;
};

// An edge that also keeps the largest per-sample counts, the smallest of
// which decides whether pruning keeps it.
class MultiSampleEdge : public SimpleEdge {
  public:
    // A capacity below 1 fails with "singleSampleCapacity <= 0".
    MultiSampleEdge(bool isRef, int32_t multiplicity, int64_t capacity);
    // Takes isRef, multiplicity and capacity only; the per-sample counts
    // start again from the multiplicity.
    MultiSampleEdge(const MultiSampleEdge& other);
    MultiSampleEdge& operator=(const MultiSampleEdge& other);

    void reset(bool isRef, int32_t multiplicity, int64_t capacity);
    // One more pass of a sequence of weight w.
    void addWeight(int32_t w) {
        multiplicity += w;
        currentSampleCount += uint64_t(int64_t(w));
    }
    // Ends the current sample: its count joins the retained counts, of which
    // the singleSampleCapacity largest are kept.
    void finishSample();
    uint64_t pruningCount() const { return retainedCounts.front(); }
    // Multiplicity, "/", pruning count.
    std::string dotLabel() const override;

    uint64_t currentSampleCount = 0;
    uint64_t singleSampleCapacity = 1;
    // Min-heap: the smallest retained count on top. Capacity 1 (every
    // assembler) needs no allocation.
    boost::container::small_vector<uint64_t, 2> retainedCounts;
};

template <class V, class E>
using GraphStorage = boost::adjacency_list<
    cachedVecS, cachedListS, boost::bidirectionalS,
    boost::property<boost::vertex_color_t, boost::default_color_type,
                    boost::property<boost::vertex_index1_t, uint64_t, boost::property<vertex_data_t, V>>>,
    boost::property<boost::edge_color_t, boost::default_color_type, boost::property<edge_data_t, E>>,
    boost::no_property, cachedListS>;

template <class V, class E>
class DirectedGraph : public GraphStorage<V, E> {
  public:
    using Storage = GraphStorage<V, E>;
    using VertexHandle = typename boost::graph_traits<Storage>::vertex_descriptor;
    using EdgeHandle = typename boost::graph_traits<Storage>::edge_descriptor;

    static VertexHandle nullVertex() { return boost::graph_traits<Storage>::null_vertex(); }

    DirectedGraph() = default;
    // Copying would go through Boost's vertex copy, which takes its records
    // from plain new; clone() copies instead.
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;
    virtual ~DirectedGraph();

    // Removes v with every edge that touches it; false for a null handle.
    virtual bool removeVertex(VertexHandle v);

    Storage& storage() { return *this; }
    const Storage& storage() const { return *this; }

    V& vertexData(VertexHandle v) { return boost::get(vertex_data_t(), storage(), v); }
    const V& vertexData(VertexHandle v) const { return boost::get(vertex_data_t(), storage(), v); }
    E& edgeData(const EdgeHandle& e) { return boost::get(edge_data_t(), storage(), e); }
    const E& edgeData(const EdgeHandle& e) const { return boost::get(edge_data_t(), storage(), e); }

  protected:
    // A default-initialised vertex appended to the vertex list. Boost's list
    // storage takes each vertex record from plain new; these come from the
    // thread's block caches like the edges, and only these functions and
    // the destructor create and free them.
    VertexHandle newVertex();
};

template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
  public:
    using typename DirectedGraph<V, E>::VertexHandle;
    using typename DirectedGraph<V, E>::EdgeHandle;
    using DirectedGraph<V, E>::nullVertex;

    // An empty graph; a kmerSize below 1 fails with "kmerSize must >= 1".
    SeqBaseGraph(int32_t kmerSize, int32_t* vertexIdCounter);

    // Also forgets a cached reference end that is removed.
    bool removeVertex(VertexHandle v) override;

    // Appends a copy of value with isRef cleared (a reference edge sets it).
    VertexHandle addVertex(const V& value = V());
    // The counter's current value, which then advances.
    int32_t takeVertexId() { return (*vertexIdCounter)++; }

    // The edge source -> target with the template's multiplicity and isRef:
    // an existing one grows by the multiplicity (and becomes a reference edge
    // with a reference template), else a copy of the template is appended.
    // A reference template marks both vertices isRef.
    EdgeHandle addEdge(VertexHandle source, VertexHandle target, const E& edge);

    // The cached reference end, else the first vertex with no incoming
    // reference edge and an outgoing one (for the sink: the mirror), or the
    // only vertex of the graph; null when none qualifies.
    VertexHandle referenceSource() const;
    VertexHandle referenceSink() const;
    // Whether v is that end: the cached one when there is one, else a vertex
    // with no incoming reference edge and an outgoing one (the sink: the
    // mirror), or the only vertex of the graph.
    bool isReferenceSource(VertexHandle v) const;
    bool isReferenceSink(VertexHandle v) const;

    // A new graph over the same k-mer size and id counter: the vertices
    // copied in list order (same sequence, marker and id; isRef from the
    // reference edges), then the edges in edge-list order. The cached
    // reference ends are not copied.
    std::unique_ptr<SeqBaseGraph> clone() const
        requires std::is_same_v<V, SeqStringVertex>;
    // With debug: the name and a newline, then the dot text with its header,
    // on standard error.
    void dumpGraph(const std::string& name, bool debug) const
        requires std::is_same_v<V, SeqStringVertex>;

    int32_t kmerSize;
    VertexHandle refSource = nullVertex();
    VertexHandle refSink = nullVertex();
    int32_t* vertexIdCounter;  // owned by the caller, shared by its graphs
};

using SequenceGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
  public:
    SeqKmerGraph(int32_t kmerSize, int32_t* vertexIdCounter, int32_t singleSampleCapacity);

    // A new edge record with the graph's per-sample capacity, not attached
    // to any vertex pair; callers add a copy of it.
    virtual std::unique_ptr<MultiSampleEdge> createEdge(bool isRef, int32_t multiplicity) const;

    // Ends the current sample on every edge, in edge-list order.
    void finishSample();

    int32_t singleSampleCapacity;
    int32_t refSourceKmerIndex = -1;  // table index of the reference's first k-mer
    int32_t refSinkKmerIndex = -1;    // and of its last
};

using KmerVertex = SeqKmerGraph::VertexHandle;
using KmerEdge = SeqKmerGraph::EdgeHandle;
using SeqVertex = SequenceGraph::VertexHandle;
using SeqEdge = SequenceGraph::EdgeHandle;

// The outcome of one graph-building attempt: status 0 means no graph.
struct GraphBuildResult {
    // A non-zero status without a graph fails with "graph is NULL, status
    // is <status>".
    GraphBuildResult(int32_t status, std::unique_ptr<SequenceGraph> graph);

    int32_t status;
    std::unique_ptr<SequenceGraph> graph;
};

// The sequence graph of a k-mer graph: one vertex per k-mer vertex, holding
// the whole k-mer where nothing leads in and its last base elsewhere, ids from
// vertexIdCounter; edges keep multiplicity and isRef only.
std::unique_ptr<SequenceGraph> toSequenceGraph(const SeqKmerGraph& kmerGraph, int32_t* vertexIdCounter);

// What a k-mer vertex spells in the sequence graph and in dot labels: the
// whole k-mer without in-edges, else its last base.
std::string kmerVertexText(const SeqKmerGraph& graph, KmerVertex v);

extern template class DirectedGraph<SeqStringVertex, SimpleEdge>;
extern template class DirectedGraph<MultiSampleKmerVertex, MultiSampleEdge>;
extern template class SeqBaseGraph<SeqStringVertex, SimpleEdge>;
extern template class SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;

}  // namespace GRAPH
}  // namespace plx
