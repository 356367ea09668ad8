// Pruning and reference-path checks. Searches use explicit stacks: graphs of
// long regions are deep enough to overflow a thread's stack by recursion.
#include "algo/kmergraph/graphprune.h"

#include <boost/graph/depth_first_search.hpp>
#include <string>
#include <vector>

#include "base/errorformat.h"

namespace plx::GRAPH {

namespace {

using boost::black_color;
using boost::gray_color;
using boost::white_color;

template <class Graph>
void colourAll(Graph& graph, boost::default_color_type colour) {
    auto colours = boost::get(boost::vertex_color, graph.storage());
    for (auto [vi, vend] = boost::vertices(graph.storage()); vi != vend; ++vi) colours[*vi] = colour;
}

// Blackens every vertex reachable from start, along out-edges (forward) or
// in-edges.
template <class Graph>
void markReachable(Graph& graph, typename Graph::VertexHandle start, bool forward) {
    auto& g = graph.storage();
    auto colours = boost::get(boost::vertex_color, g);
    std::vector<typename Graph::VertexHandle> stack;
    stack.reserve(std::max<size_t>(1, boost::num_vertices(g) / 2));
    colours[start] = gray_color;
    stack.push_back(start);
    while (!stack.empty()) {
        const auto v = stack.back();
        stack.pop_back();
        colours[v] = black_color;
        const auto push = [&](typename Graph::VertexHandle u) {
            if (colours[u] == white_color) {
                colours[u] = gray_color;
                stack.push_back(u);
            }
        };
        if (forward) {
            for (auto [it, end] = boost::out_edges(v, g); it != end; ++it) push(boost::target(*it, g));
        } else {
            for (auto [it, end] = boost::in_edges(v, g); it != end; ++it) push(boost::source(*it, g));
        }
    }
}

template <class Graph>
void removeOffRefPaths(Graph& graph) {
    const auto source = graph.referenceSource();
    const auto sink = graph.referenceSink();
    if (source == Graph::nullVertex() || sink == Graph::nullVertex())
        throwUntranslated<std::runtime_error>("must have ref source and sink");
    auto& g = graph.storage();
    auto colours = boost::get(boost::vertex_color, g);
    auto marks = boost::get(boost::vertex_index1, g);
    colourAll(graph, white_color);
    markReachable(graph, source, true);
    for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi) marks[*vi] = colours[*vi] == black_color;
    colourAll(graph, white_color);
    markReachable(graph, sink, false);
    std::vector<typename Graph::VertexHandle> off;
    for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi)
        if (marks[*vi] == 0 || colours[*vi] != black_color) off.push_back(*vi);
    for (const auto v : off) graph.removeVertex(v);
}

struct CycleVisitor : boost::default_dfs_visitor {
    bool* cycle;
    explicit CycleVisitor(bool* cycle) : cycle(cycle) {}
    template <class Edge, class G>
    void back_edge(const Edge&, const G&) const {
        *cycle = true;
    }
};

}  // namespace

void pruneLowWeightChains(int32_t pruneFactor, SeqKmerGraph& graph) {
    if (pruneFactor < 1) return;
    auto& g = graph.storage();
    const KmerVertex source = graph.referenceSource();
    const auto chainStart = [&](KmerVertex v) {
        const size_t in = boost::in_degree(v, g), out = boost::out_degree(v, g);
        return in > 1 || out > 1 || v == source || (in == 0 && out == 1);
    };
    // A walk cannot come round to its start or enter a loop: that vertex
    // would have a second in-edge and so end the chain. Fills chain and
    // tells whether to keep it.
    std::vector<KmerEdge> chain;
    const auto walk = [&](KmerEdge e) {
        chain.clear();
        bool keep = false;
        for (;;) {
            chain.push_back(e);
            const MultiSampleEdge& record = graph.edgeData(e);
            keep = keep || record.isRef || int32_t(record.pruningCount()) >= pruneFactor;
            const KmerVertex next = boost::target(e, g);
            if (boost::in_degree(next, g) > 1 || boost::out_degree(next, g) != 1 || next == source) break;
            e = *boost::out_edges(next, g).first;
        }
        return keep;
    };

    // One pass over the vertices walks every chain and keeps what the
    // removals need, instead of colouring and rescanning every edge.
    std::vector<KmerEdge> dropped;
    std::vector<KmerVertex> bare;  // vertices that may end without edges
    size_t reached = 0;
    for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi) {
        const KmerVertex v = *vi;
        if (boost::in_degree(v, g) == 0 && boost::out_degree(v, g) == 0) bare.push_back(v);
        if (!chainStart(v)) continue;
        for (auto [oi, oend] = boost::out_edges(v, g); oi != oend; ++oi) {
            const bool keep = walk(*oi);
            reached += chain.size();
            if (!keep) dropped.insert(dropped.end(), chain.begin(), chain.end());
        }
    }
    if (reached != boost::num_edges(g)) {
        // Closed loops of one-in, one-out vertices belong to no chain: find
        // their edges as the ones no walk colours.
        auto edgeColours = boost::get(boost::edge_color, g);
        for (auto [it, end] = boost::edges(g); it != end; ++it) edgeColours[*it] = white_color;
        for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi) {
            if (!chainStart(*vi)) continue;
            for (auto [oi, oend] = boost::out_edges(*vi, g); oi != oend; ++oi) {
                walk(*oi);
                for (const KmerEdge& e : chain) edgeColours[e] = black_color;
            }
        }
        for (auto [it, end] = boost::edges(g); it != end; ++it)
            if (edgeColours[*it] == white_color) dropped.push_back(*it);
    }

    // Only a dropped edge's ends can lose their last edge; black marks a
    // vertex already listed.
    auto colours = boost::get(boost::vertex_color, g);
    for (const KmerEdge& e : dropped) {
        colours[boost::source(e, g)] = white_color;
        colours[boost::target(e, g)] = white_color;
    }
    for (const KmerVertex v : bare) colours[v] = black_color;
    for (const KmerEdge& e : dropped) {
        for (const KmerVertex v : {boost::source(e, g), boost::target(e, g)}) {
            if (colours[v] == black_color) continue;
            colours[v] = black_color;
            bare.push_back(v);
        }
    }
    for (const KmerEdge& e : dropped) boost::remove_edge(e, g);

    const bool single = boost::num_vertices(g) == 1;
    for (const KmerVertex v : bare) {
        if (boost::in_degree(v, g) != 0 || boost::out_degree(v, g) != 0) continue;
        const bool isSource = graph.refSource != SeqKmerGraph::nullVertex() ? v == graph.refSource : single;
        if (!isSource) graph.removeVertex(v);
    }
}

void removeVerticesOffRefPaths(SeqKmerGraph& graph) { removeOffRefPaths(graph); }
void removeVerticesOffRefPaths(SequenceGraph& graph) { removeOffRefPaths(graph); }

void visitForCycle(SeqKmerGraph& graph, KmerVertex start, bool& cycle) {
    auto& g = graph.storage();
    boost::depth_first_visit(g, start, CycleVisitor(&cycle), boost::get(boost::vertex_color, g));
}

// Kahn's test: a vertex becomes ready once every edge into it is taken;
// some vertex never does exactly when there is a cycle. One pass over the
// vertices and one over the edges, with no colouring pass first.
bool hasCycle(SeqKmerGraph& graph) {
    auto& g = graph.storage();
    auto pending = boost::get(boost::vertex_index1, g);
    std::vector<KmerVertex> ready;
    for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi) {
        pending[*vi] = boost::in_degree(*vi, g);
        if (pending[*vi] == 0) ready.push_back(*vi);
    }
    size_t taken = 0;
    while (!ready.empty()) {
        const KmerVertex v = ready.back();
        ready.pop_back();
        ++taken;
        for (auto [it, end] = boost::out_edges(v, g); it != end; ++it) {
            const KmerVertex t = boost::target(*it, g);
            if (--pending[t] == 0) ready.push_back(t);
        }
    }
    return taken != boost::num_vertices(g);
}

void checkReferencePath(const SequenceGraph& graph, std::string_view refBases) {
    const SeqVertex source = graph.referenceSource();
    if (source == SequenceGraph::nullVertex())
        throwUntranslated<std::runtime_error>("reference source vertex is NULL_Vertex");
    const SeqVertex sink = graph.referenceSink();
    if (sink == SequenceGraph::nullVertex())
        throwUntranslated<std::runtime_error>("reference sink vertex is NULL_Vertex");
    const auto& g = graph.storage();
    std::string path = graph.vertexData(source).sequence;
    // A walk without repeats takes fewer steps than there are vertices; the
    // limit ends one caught in a cycle of reference edges.
    size_t steps = boost::num_vertices(g);
    for (SeqVertex v = source; steps-- > 0;) {
        SeqVertex next = SequenceGraph::nullVertex();
        for (auto [it, end] = boost::out_edges(v, g); it != end; ++it) {
            if (graph.edgeData(*it).isRef) {
                next = boost::target(*it, g);
                break;
            }
        }
        if (next == SequenceGraph::nullVertex()) break;
        path += graph.vertexData(next).sequence;
        if (next == sink) break;
        v = next;
    }
    if (path.size() >= refBases.size() && path.compare(0, refBases.size(), refBases) == 0) return;
    throwUntranslated<std::runtime_error>(
        "Mismatch between the reference haplotype and the reference path. for graph SeqBaseGraph_kmerSize=" +
        std::to_string(graph.kmerSize) + "_ graph = " + path + " haplotype = " + std::string(refBases));
}

}  // namespace plx::GRAPH
