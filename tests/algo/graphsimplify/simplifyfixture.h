// Helpers of the simplification and best-path tests: a compact text of a
// sequence graph and the strings its source-to-sink paths spell.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "algo/kmergraph/graphfixture.h"
#include "algo/kmergraph/seqgraph.h"

namespace plx::GRAPH {

// "<id>:<sequence>[*]" per vertex in list order (* for isRef), then
// "<source sequence>-><target sequence>:<multiplicity>[R]" per edge in list
// order.
inline std::string describe(const SequenceGraph& g) {
    const auto& s = g.storage();
    std::string text;
    for (auto [vi, vend] = boost::vertices(s); vi != vend; ++vi) {
        const SeqStringVertex& v = g.vertexData(*vi);
        text += std::to_string(v.id) + ":" + v.sequence + (v.isRef ? "*" : "") + " ";
    }
    text += "|";
    for (auto [it, end] = boost::edges(s); it != end; ++it) {
        const SimpleEdge& e = g.edgeData(*it);
        text += " " + g.vertexData(boost::source(*it, s)).sequence + "->" +
                g.vertexData(boost::target(*it, s)).sequence + ":" +
                std::to_string(e.multiplicity) + (e.isRef ? "R" : "");
    }
    return text;
}

// Every string spelled from a vertex without predecessors to one without
// successors (the graph must be acyclic).
inline std::set<std::string> spelledPaths(const SequenceGraph& g) {
    const auto& s = g.storage();
    std::set<std::string> paths;
    struct Step {
        SeqVertex v;
        std::string bases;
    };
    std::vector<Step> todo;
    for (auto [vi, vend] = boost::vertices(s); vi != vend; ++vi)
        if (boost::in_degree(*vi, s) == 0) todo.push_back({*vi, g.vertexData(*vi).sequence});
    while (!todo.empty()) {
        Step step = std::move(todo.back());
        todo.pop_back();
        if (boost::out_degree(step.v, s) == 0) paths.insert(step.bases);
        for (auto [it, end] = boost::out_edges(step.v, s); it != end; ++it) {
            const SeqVertex t = boost::target(*it, s);
            todo.push_back({t, step.bases + g.vertexData(t).sequence});
        }
    }
    return paths;
}

}  // namespace plx::GRAPH
