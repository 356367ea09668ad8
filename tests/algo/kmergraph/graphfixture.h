// Small k-mer and sequence graphs built by hand for the graph tests.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "algo/kmergraph/kmerfactory.h"
#include "algo/kmergraph/seqgraph.h"
#include "support/testsupport.h"

namespace plx::GRAPH {

// A k-mer graph over its own k-mer table and id counter.
struct KmerGraphFixture {
    explicit KmerGraphFixture(int32_t k = 3, int32_t capacity = 1) : graph(k, &counter, capacity) {}

    // A vertex for the k-mer text (stored in the table), id from the counter.
    KmerVertex vertex(const std::string& text, char marker = 0) {
        std::unique_ptr<char[]> bases(new char[text.size() + 1]);
        std::memcpy(bases.get(), text.c_str(), text.size() + 1);
        const char* kept = factory.ownSequence(std::move(bases));
        const uint64_t id = factory.getKmerId(kept, text.size(), kmerHash(kept, text.size()));
        MultiSampleKmerVertex record;
        record.kmer = factory.kmer(id);
        record.kmerIndex = int32_t(id);
        record.id = graph.takeVertexId();
        record.marker = marker;
        return graph.addVertex(record);
    }

    // An edge of the given weight, its pruning count then being count.
    KmerEdge edge(KmerVertex a, KmerVertex b, int32_t multiplicity, bool isRef = false) {
        return graph.addEdge(a, b, *graph.createEdge(isRef, multiplicity));
    }

    int32_t counter = 0;
    KMerFactory factory;
    SeqKmerGraph graph;
};

// A sequence graph over its own id counter.
struct SeqGraphFixture {
    explicit SeqGraphFixture(int32_t k = 3) : graph(k, &counter) {}

    SeqVertex vertex(const std::string& sequence) {
        SeqStringVertex record;
        record.sequence = sequence;
        record.id = graph.takeVertexId();
        return graph.addVertex(record);
    }
    SeqEdge edge(SeqVertex a, SeqVertex b, int32_t multiplicity, bool isRef = false) {
        return graph.addEdge(a, b, SimpleEdge(isRef, multiplicity));
    }

    int32_t counter = 0;
    SequenceGraph graph;
};

// Graphviz reads the dot file without error or warning.
inline void expectDotParses(const std::string& file) {
    int status = -1;
    const std::string svg = testsupport::capture("dot -Tsvg " + testsupport::quote(file) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << file << "\n" << svg;
    EXPECT_NE(svg.find("<svg"), std::string::npos) << file;
    EXPECT_EQ(svg.find("Warning"), std::string::npos) << svg;
}

#define REQUIRE_GRAPHVIZ()                                                     \
    REQUIRE_AVAILABLE(::plx::testsupport::run("dot -V >/dev/null 2>&1") == 0, \
                      "graphviz dot is missing (scripts/setup installs it)")

}  // namespace plx::GRAPH
