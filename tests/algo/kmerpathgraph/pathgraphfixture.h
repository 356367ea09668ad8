// Path graphs for the k-mer path graph tests: built by hand, or converted
// from the k-mer graph of a reference and reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/kmergraph/readthreading.h"
#include "algo/kmerpathgraph/kmerpathgraph.h"
#include "algo/kmerpathgraph/kmerpathrefine.h"

namespace plx::GRAPH {

// A region's sequences over bases the fixture keeps alive.
struct Region {
    Region() : list(1, 0) {}

    void ref(const std::string& bases) { add("ref", bases, 1, true); }
    void read(const std::string& bases, int32_t weight = 1) { add("read", bases, weight, false); }
    void add(const char* name, const std::string& bases, int32_t weight, bool isRef) {
        texts.push_back(bases);
        list.addSequence(name, "XXX_UNNAMED_XXX", texts.back().c_str(), 0, int32_t(bases.size()), weight, isRef);
    }

    std::deque<std::string> texts;
    ReadSequenceList list;
};

// The all-unique k-mer graph of a region at size k (as the multi-k-mer
// assembler builds it) and its path graph.
struct Converted {
    Converted(const Region& region, int32_t k) : builder(k, &factory, &region.list, false, 1, true) {
        kmerGraph = builder.buildGraphAllUnique(&counter, 0);
        convertKmerGraphToKmerPathGraph(factory, *kmerGraph, graph, builder);
    }

    KMerFactory factory;
    int32_t counter = 0;
    ReadSequenceKmerGraphBuilder builder;
    std::unique_ptr<SeqKmerGraph> kmerGraph;
    KmerPathGraph graph;
};

// A path graph built node by node, with evidence in sequences it owns.
struct HandGraph {
    explicit HandGraph(int32_t k) { graph.reset(k, 0, 0); }

    int32_t node(bool isRef = false) {
        const int32_t v = graph.addVertex();
        graph.kmers[size_t(v)].isRef = isRef;
        return v;
    }
    int32_t edge(int32_t a, int32_t b, const std::string& seq, bool isRef = false) {
        std::string s = seq;
        graph.addPath(a, b, s, isRef);
        return int32_t(graph.edges.size()) - 1;
    }
    // Records that bases[position, position + k) of a new sequence is the
    // node's k-mer, in its reference or read evidence list.
    void evidence(int32_t v, const std::string& bases, int32_t position, bool isRef) {
        texts.push_back(bases);
        sequences.push_back(SequenceForKmers{"seq", texts.back().c_str(), 0, int32_t(bases.size()), 1, isRef});
        int32_t& slot = isRef ? graph.kmers[size_t(v)].refEvidence : graph.kmers[size_t(v)].readEvidence;
        if (slot < 0) slot = graph.allocateSlot(graph.k);
        graph.evidenceLists[size_t(slot)].entries.push_back(KmerEvidence{&sequences.back(), position});
    }

    std::deque<std::string> texts;
    std::deque<SequenceForKmers> sequences;
    KmerPathGraph graph;
};

// The path graph's text dump.
inline std::string printed(const KmerPathGraph& graph) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    graph.print(out);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

// "bases,RSE flags" per enumerated path.
inline std::vector<std::string> paths(KmerPathGraph& graph) {
    std::vector<PathEntry> entries;
    graph.enumeratePaths(entries, false);
    std::vector<std::string> out;
    for (const PathEntry& e : entries)
        out.push_back(e.bases + "," + (e.isRef ? "R" : "") + (e.startsAtRef ? "S" : "") + (e.endsAtRef ? "E" : ""));
    return out;
}

// Valid edges as "start->end seq[ ref]".
inline std::vector<std::string> validEdges(const KmerPathGraph& graph) {
    std::vector<std::string> out;
    for (const PathEdge& e : graph.edges)
        if (!e.not_valid)
            out.push_back(std::to_string(e.start) + "->" + std::to_string(e.end) + " " + e.seq + (e.isRef ? " ref" : ""));
    return out;
}

using Strings = std::vector<std::string>;

}  // namespace plx::GRAPH
