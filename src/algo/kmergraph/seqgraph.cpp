// The graph model: edge records and their per-sample counts, the basic graph
// operations, the reference-end lookup, the sequence graph's copy and debug
// dump, and the k-mer to sequence graph conversion.
#include "algo/kmergraph/seqgraph.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <unordered_map>

#include "algo/kmergraph/graphdot.h"
#include "algo/kmergraph/kmerfactory.h"
#include "base/errorformat.h"

namespace plx::GRAPH {

namespace {

// Keeps k-mer graphs and sequence graphs on a Boost adjacency list and turns the first kind into
// the second. Vertices are appended with addVertex and then joined with addEdge, which folds
// repeated edges into one and marks reference vertices; clone and toSequenceGraph rebuild a graph
// through the same two calls, so isRef flags are derived again instead of copied. Vertex records
// come from the block cache, so newVertex, removeVertex and the destructor have to agree on how
// they are made and freed. On k-mer edges, finishSample turns the running count into a retained
// one, which pruningCount reads.
void checkCapacity(int64_t capacity) {
    if (capacity < 1) throwUntranslated<std::runtime_error>("singleSampleCapacity <= 0");
}

}  // namespace

std::string SimpleEdge::dotLabel() const { return std::to_string(multiplicity); }

MultiSampleEdge::MultiSampleEdge(bool isRef, int32_t multiplicity, int64_t capacity)
    : SimpleEdge(isRef, multiplicity) {
    reset(isRef, multiplicity, capacity);
}

// Copying drops the sample history: an edge with multiplicity 7 and a retained count of 4 gives a
// copy whose retained and running counts are both 7. The copy that addEdge stores follows the same
// rule.
MultiSampleEdge::MultiSampleEdge(const MultiSampleEdge& other) : SimpleEdge(other) {
    reset(other.isRef, other.multiplicity, int64_t(other.singleSampleCapacity));
}

MultiSampleEdge& MultiSampleEdge::operator=(const MultiSampleEdge& other) {
    // Self-assignment is skipped because reset would wipe the edge's own per-sample counts.
    if (this != &other) reset(other.isRef, other.multiplicity, int64_t(other.singleSampleCapacity));
    return *this;
}

void MultiSampleEdge::reset(bool ref, int32_t mult, int64_t capacity) {
    checkCapacity(capacity);
    isRef = ref;
    multiplicity = mult;
    singleSampleCapacity = uint64_t(capacity);
    // The starting multiplicity seeds both the retained list and the running count, so
    // pruningCount has a front element to read before the first sample ends.
    retainedCounts.assign(1, uint64_t(int64_t(mult)));
    currentSampleCount = uint64_t(int64_t(mult));
}

// With capacity 2, an edge made with multiplicity 1 retains {1}. A sample ending at 3 gives {1,
// 3}; the next, ending at 5, gives {1, 3, 5}, drops the 1 and leaves {3, 5}, so pruningCount goes
// from 1 to 3.
void MultiSampleEdge::finishSample() {
    // Capacity 1 (every assembler): the larger of the two is kept.
    if (singleSampleCapacity == 1 && retainedCounts.size() == 1) {
        retainedCounts.front() = std::max(retainedCounts.front(), currentSampleCount);
        currentSampleCount = 0;
        return;
    }
    retainedCounts.push_back(currentSampleCount);
    // std::greater makes this a min-heap; the push and the pop must use the same comparator, or
    // front() is no longer the smallest count.
    std::push_heap(retainedCounts.begin(), retainedCounts.end(), std::greater<uint64_t>());
    if (retainedCounts.size() == singleSampleCapacity + 1) {
        std::pop_heap(retainedCounts.begin(), retainedCounts.end(), std::greater<uint64_t>());
        retainedCounts.pop_back();
    }
    currentSampleCount = 0;
}

std::string MultiSampleEdge::dotLabel() const {
    return std::to_string(multiplicity) + "/" + std::to_string(pruningCount());
}

// Boost would free vertex records with plain delete, which does not match the block cache they
// came from, so they are destroyed and handed back here first. The edge records stay in Boost's
// edge list and go with the base class.
template <class V, class E>
DirectedGraph<V, E>::~DirectedGraph() {
    using Record = typename Storage::stored_vertex;
    CachedBlockAllocator<Record> records;
    for (void* v : this->m_vertices) {
        Record* record = static_cast<Record*>(v);
        record->~Record();
        records.deallocate(record, 1);
    }
    // Boost's destructor then finds no vertex to delete.
    this->m_vertices.clear();
}

template <class V, class E>
auto DirectedGraph<V, E>::newVertex() -> VertexHandle {
    using Record = typename Storage::stored_vertex;
    CachedBlockAllocator<Record> records;
    Record* record = records.allocate(1);
    try {
        ::new (static_cast<void*>(record)) Record;
    } catch (...) {
        records.deallocate(record, 1);
        throw;
    }
    // The list insertion allocates a node and can throw; the record is then already constructed,
    // so it needs its destructor run as well as its memory returned.
    try {
        record->m_position = this->m_vertices.insert(this->m_vertices.end(), record);
    } catch (...) {
        record->~Record();
        records.deallocate(record, 1);
        throw;
    }
    return record;
}

// Edges go first, because removing one also edits the lists of the vertex at its other end, which
// would otherwise keep entries for a freed record.
template <class V, class E>
bool DirectedGraph<V, E>::removeVertex(VertexHandle v) {
    if (v == nullVertex()) return false;
    Storage& g = storage();
    // A self-loop sits in both lists; taking it out of one takes it out of both.
    while (boost::out_degree(v, g) > 0) boost::remove_edge(*boost::out_edges(v, g).first, g);
    while (boost::in_degree(v, g) > 0) boost::remove_edge(*boost::in_edges(v, g).first, g);
    using Record = typename Storage::stored_vertex;
    Record* record = static_cast<Record*>(v);
    // The list position is stored inside the record, so it has to be used before the record is
    // destroyed.
    this->m_vertices.erase(record->m_position);
    record->~Record();
    CachedBlockAllocator<Record>().deallocate(record, 1);
    return true;
}

template <class V, class E>
SeqBaseGraph<V, E>::SeqBaseGraph(int32_t kmerSize, int32_t* vertexIdCounter)
    : kmerSize(kmerSize), vertexIdCounter(vertexIdCounter) {
    if (kmerSize < 1) throwUntranslated<std::runtime_error>("kmerSize must >= 1");
}

template <class V, class E>
bool SeqBaseGraph<V, E>::removeVertex(VertexHandle v) {
    if (v != nullVertex()) {
        // A cached end is cleared before its record is freed. Otherwise the reference lookups
        // would keep returning a dead handle; with null they go back to scanning the edges.
        if (v == refSource) refSource = nullVertex();
        if (v == refSink) refSink = nullVertex();
    }
    return DirectedGraph<V, E>::removeVertex(v);
}

// The id is copied from value as it stands; a caller that wants a fresh one calls takeVertexId
// itself, as toSequenceGraph does.
template <class V, class E>
auto SeqBaseGraph<V, E>::addVertex(const V& value) -> VertexHandle {
    // Colour (white) and mark (0) start value-initialised.
    const VertexHandle v = this->newVertex();
    V& record = this->vertexData(v);
    record = value;
    record.isRef = false;
    return v;
}

// The storage permits parallel edges, so this linear search over the source's out-edges is what
// keeps one edge per ordered pair. Adding multiplicity 2 and then 3 between the same vertices
// leaves one edge with 5.
template <class V, class E>
auto SeqBaseGraph<V, E>::addEdge(VertexHandle source, VertexHandle target, const E& edge) -> EdgeHandle {
    auto& g = this->storage();
    EdgeHandle found;
    bool exists = false;
    for (auto [it, end] = boost::out_edges(source, g); it != end; ++it) {
        if (boost::target(*it, g) == target) {
            found = *it;
            exists = true;
            break;
        }
    }
    if (exists) {
        E& record = this->edgeData(found);
        // Only multiplicity and isRef change on a merge; the per-sample counts of a k-mer edge
        // stay as they were. isRef can turn true here but not back to false.
        record.multiplicity += edge.multiplicity;
        if (edge.isRef) record.isRef = true;
    } else {
        using EdgeProperty = typename DirectedGraph<V, E>::Storage::edge_property_type;
        found = boost::add_edge(source, target,
                                EdgeProperty(boost::white_color, typename EdgeProperty::next_type(edge)), g)
                    .first;
    }
    if (edge.isRef) {
        this->vertexData(source).isRef = true;
        this->vertexData(target).isRef = true;
    }
    return found;
}

namespace {

// Takes the iterator pair from in_edges or out_edges; an empty range gives false.
template <class Graph, class Range>
bool anyReferenceEdge(const Graph& graph, Range edges) {
    for (auto [it, end] = edges; it != end; ++it)
        if (graph.edgeData(*it).isRef) return true;
    return false;
}

}  // namespace

// Without a cached end, v must be a real vertex, since its edge lists are read. The single-vertex
// case covers a graph with no edges, where no reference edge could identify the end.
template <class V, class E>
bool SeqBaseGraph<V, E>::isReferenceSource(VertexHandle v) const {
    if (refSource != nullVertex()) return v == refSource;
    const auto& g = this->storage();
    if (anyReferenceEdge(*this, boost::in_edges(v, g))) return false;
    return anyReferenceEdge(*this, boost::out_edges(v, g)) || boost::num_vertices(g) == 1;
}

template <class V, class E>
bool SeqBaseGraph<V, E>::isReferenceSink(VertexHandle v) const {
    if (refSink != nullVertex()) return v == refSink;
    const auto& g = this->storage();
    if (anyReferenceEdge(*this, boost::out_edges(v, g))) return false;
    return anyReferenceEdge(*this, boost::in_edges(v, g)) || boost::num_vertices(g) == 1;
}

// The result of the scan is not stored in refSource, so each call without a cached end scans
// again. If several vertices qualify, the oldest wins: with the reference A, B, C, D, E added in
// that order and C removed, both A and D qualify and A is returned.
template <class V, class E>
auto SeqBaseGraph<V, E>::referenceSource() const -> VertexHandle {
    if (refSource != nullVertex()) return refSource;
    for (auto [vi, vend] = boost::vertices(this->storage()); vi != vend; ++vi)
        if (isReferenceSource(*vi)) return *vi;
    return nullVertex();
}

// The scan also runs from the oldest vertex, so in the same example B and E both qualify and B is
// returned.
template <class V, class E>
auto SeqBaseGraph<V, E>::referenceSink() const -> VertexHandle {
    if (refSink != nullVertex()) return refSink;
    for (auto [vi, vend] = boost::vertices(this->storage()); vi != vend; ++vi)
        if (isReferenceSink(*vi)) return *vi;
    return nullVertex();
}

template <class V, class E>
auto SeqBaseGraph<V, E>::clone() const -> std::unique_ptr<SeqBaseGraph>
    requires std::is_same_v<V, SeqStringVertex>
{
    // The id counter is shared but not advanced, because the copied records bring their ids along.
    auto copy = std::make_unique<SeqBaseGraph>(kmerSize, vertexIdCounter);
    const auto& g = this->storage();
    std::unordered_map<VertexHandle, VertexHandle> mapped;
    mapped.reserve(boost::num_vertices(g));
    // All vertices must be mapped before the edges are replayed, because an edge may lead to a
    // vertex later in the list.
    for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi)
        mapped.emplace(*vi, copy->addVertex(this->vertexData(*vi)));
    for (auto [it, end] = boost::edges(g); it != end; ++it)
        copy->addEdge(mapped.at(boost::source(*it, g)), mapped.at(boost::target(*it, g)),
                      this->edgeData(*it));
    return copy;
}

template <class V, class E>
void SeqBaseGraph<V, E>::dumpGraph(const std::string& name, bool debug) const
    requires std::is_same_v<V, SeqStringVertex>
{
    // Clang also instantiates this member for the k-mer graph's explicit
    // instantiation below, where the print has no overload.
    if constexpr (std::is_same_v<V, SeqStringVertex>) {
        if (!debug) return;
        std::ostringstream text;
        text << name << '\n';
        printSequenceGraph(*this, text, 0, true);
        const std::string out = text.str();
        std::fwrite(out.data(), 1, out.size(), stderr);
        std::fflush(stderr);
    }
}

// The template bodies live in this file and the header declares these instantiations extern, so a
// new vertex and edge pairing needs a line in both places to link.
template class DirectedGraph<SeqStringVertex, SimpleEdge>;
template class DirectedGraph<MultiSampleKmerVertex, MultiSampleEdge>;
template class SeqBaseGraph<SeqStringVertex, SimpleEdge>;
template class SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;

// The capacity is stored unchecked; a value below 1 fails only when createEdge builds an edge.
SeqKmerGraph::SeqKmerGraph(int32_t kmerSize, int32_t* vertexIdCounter, int32_t singleSampleCapacity)
    : SeqBaseGraph(kmerSize, vertexIdCounter), singleSampleCapacity(singleSampleCapacity) {}

std::unique_ptr<MultiSampleEdge> SeqKmerGraph::createEdge(bool isRef, int32_t multiplicity) const {
    return std::make_unique<MultiSampleEdge>(isRef, multiplicity, singleSampleCapacity);
}

// Call once after each sample's sequences. Edges the sample did not use take part with a count of
// 0: at capacity 2 a retained {4} becomes {0, 4} and the pruning count drops to 0, while at
// capacity 1 it stays 4.
void SeqKmerGraph::finishSample() {
    for (auto [it, end] = boost::edges(storage()); it != end; ++it) edgeData(*it).finishSample();
}

GraphBuildResult::GraphBuildResult(int32_t status, std::unique_ptr<SequenceGraph> graph)
    : status(status), graph(std::move(graph)) {
    // The test needs the member: the parameter of the same name has been moved from and is null by
    // now.
    if (status != 0 && !this->graph)
        throwUntranslated<std::runtime_error>("graph is NULL, status is " + std::to_string(status));
}

// The zero-length test also protects the last-base index. For ACG leading to CGT the texts are
// "ACG" and "T", so joining the texts along the path spells ACGT.
std::string kmerVertexText(const SeqKmerGraph& graph, KmerVertex v) {
    const Kmer* kmer = graph.vertexData(v).kmer;
    if (!kmer || kmer->length == 0) return std::string();
    if (boost::in_degree(v, graph.storage()) == 0) return std::string(kmer->bases, kmer->length);
    return std::string(1, kmer->bases[kmer->length - 1]);
}

// Bases are copied into strings, so the result does not depend on the k-mers staying alive. The
// cached reference ends are not carried over; the new graph finds its ends by scanning.
std::unique_ptr<SequenceGraph> toSequenceGraph(const SeqKmerGraph& kmerGraph, int32_t* vertexIdCounter) {
    auto seqGraph = std::make_unique<SequenceGraph>(kmerGraph.kmerSize, vertexIdCounter);
    const auto& kg = kmerGraph.storage();
    // One node per vertex: from the thread's block caches, like the graphs'.
    std::unordered_map<KmerVertex, SeqVertex, std::hash<KmerVertex>, std::equal_to<KmerVertex>,
                       CachedBlockAllocator<std::pair<const KmerVertex, SeqVertex>>>
        mapped;
    mapped.reserve(boost::num_vertices(kg));
    for (auto [vi, vend] = boost::vertices(kg); vi != vend; ++vi) {
        SeqStringVertex record;
        record.sequence = kmerVertexText(kmerGraph, *vi);
        record.marker = kmerGraph.vertexData(*vi).marker;
        record.id = seqGraph->takeVertexId();
        mapped.emplace(*vi, seqGraph->addVertex(record));
    }
    for (auto [it, end] = boost::edges(kg); it != end; ++it) {
        const MultiSampleEdge& e = kmerGraph.edgeData(*it);
        // addEdge also sets isRef on the new vertices, which is why the vertex loop does not copy
        // that flag.
        seqGraph->addEdge(mapped.at(boost::source(*it, kg)), mapped.at(boost::target(*it, kg)),
                          SimpleEdge(e.isRef, e.multiplicity));
    }
    return seqGraph;
}

}  // namespace plx::GRAPH
