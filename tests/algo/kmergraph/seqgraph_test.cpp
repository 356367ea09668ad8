/*
 * Pins down how k-mer and sequence graphs behave, on graphs of a few vertices built by hand. A
 * fixture holds a graph together with the counter that numbers its vertices, so a test can check
 * both. The cases run from finding the reference ends, through merging and removing, to turning a
 * k-mer graph into a sequence graph. The rest concerns edges that count per sample: weights add to
 * a running count, finishSample files it, and pruningCount reads the smallest total kept. The last
 * test compares error texts.
 */
#include "algo/kmergraph/seqgraph.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "graphfixture.h"

namespace plx::GRAPH {
namespace {

template <class Graph>
size_t vertexCount(const Graph& g) {
    return boost::num_vertices(g.storage());
}
template <class Graph>
size_t edgeCount(const Graph& g) {
    return boost::num_edges(g.storage());
}

TEST(SeqGraph, ReferenceEndsFollowTheReferenceEdges) {
    {
        SeqGraphFixture f;
        const SeqVertex only = f.vertex("ACG");
        // A single vertex without edges counts as both ends, although no reference edge says so.
        EXPECT_EQ(f.graph.referenceSource(), only);
        EXPECT_EQ(f.graph.referenceSink(), only);
    }
    {
        SeqGraphFixture f;
        const auto from = f.vertex("ACG");
        f.edge(from, f.vertex("T"), 3);
        // With a second vertex that exception is gone: the edge is no reference edge, whatever its
        // multiplicity, so neither end is found.
        EXPECT_EQ(f.graph.referenceSource(), SequenceGraph::nullVertex());
        EXPECT_EQ(f.graph.referenceSink(), SequenceGraph::nullVertex());
    }
    {
        // side -> a =ref=> b =ref=> c, c -> tail: the first vertex without an
        // incoming reference edge that has an outgoing one, and the mirror.
        SeqGraphFixture f;
        const SeqVertex side = f.vertex("G"), a = f.vertex("ACG"), b = f.vertex("T"), c = f.vertex("A"),
                        tail = f.vertex("C");
        f.edge(side, a, 1);
        f.edge(a, b, 1, true);
        f.edge(b, c, 1, true);
        f.edge(c, tail, 1);
        // The edge from side does not count against a, because it is no reference edge; c likewise
        // stays the sink despite its edge to tail.
        EXPECT_EQ(f.graph.referenceSource(), a);
        EXPECT_EQ(f.graph.referenceSink(), c);
        // Cached ends win.
        f.graph.refSource = side;
        EXPECT_EQ(f.graph.referenceSource(), side);
        // Removing a cached end forgets it.
        EXPECT_TRUE(f.graph.removeVertex(side));
        EXPECT_EQ(f.graph.referenceSource(), a);
    }
    {
        SeqGraphFixture f;
        EXPECT_EQ(f.graph.referenceSource(), SequenceGraph::nullVertex());
    }
}

TEST(SeqGraph, AddEdgeMergesRepeatsAndMarksReferenceVertices) {
    SeqGraphFixture f;
    const SeqVertex a = f.vertex("A"), b = f.vertex("C"), c = f.vertex("G");
    const SeqEdge first = f.edge(a, b, 2);
    EXPECT_FALSE(f.graph.vertexData(a).isRef);
    const SeqEdge again = f.edge(a, b, 3, true);
    EXPECT_EQ(edgeCount(f.graph), 1u);
    // Equal addresses show that both descriptors lead to one edge object; equal contents would not
    // prove that.
    EXPECT_EQ(&f.graph.edgeData(first), &f.graph.edgeData(again));
    EXPECT_EQ(f.graph.edgeData(first).multiplicity, 5);
    EXPECT_TRUE(f.graph.edgeData(first).isRef);
    EXPECT_TRUE(f.graph.vertexData(a).isRef);
    EXPECT_TRUE(f.graph.vertexData(b).isRef);
    // A later non-reference pass keeps the flag.
    f.edge(a, b, 1);
    EXPECT_TRUE(f.graph.edgeData(first).isRef);
    EXPECT_EQ(f.graph.edgeData(first).multiplicity, 6);
    f.edge(b, c, 1, true);
    EXPECT_TRUE(f.graph.vertexData(c).isRef);
    // addVertex clears isRef: it comes only with a reference edge.
    SeqStringVertex copy = f.graph.vertexData(c);
    EXPECT_FALSE(f.graph.vertexData(f.graph.addVertex(copy)).isRef);
    // Ids come from the shared counter.
    EXPECT_EQ(f.graph.vertexData(a).id, 0);
    EXPECT_EQ(f.graph.vertexData(c).id, 2);
    // There are four vertices by now, yet the counter stands at 3: the one added from copied data
    // drew no number.
    EXPECT_EQ(f.counter, 3);
}

TEST(SeqGraph, RemoveVertexTakesItsEdgesAndSelfLoopsOnce) {
    SeqGraphFixture f;
    EXPECT_FALSE(f.graph.removeVertex(SequenceGraph::nullVertex()));
    const SeqVertex a = f.vertex("A"), b = f.vertex("C"), c = f.vertex("G");
    f.edge(a, b, 1);
    // A self loop is an outgoing and an incoming edge of b at once, so a removal that walks both
    // sides could meet it twice.
    f.edge(b, b, 1);
    f.edge(b, c, 1);
    f.edge(c, a, 1);
    EXPECT_FALSE(f.graph.removeVertex(SequenceGraph::nullVertex()));
    EXPECT_EQ(vertexCount(f.graph), 3u);
    EXPECT_EQ(edgeCount(f.graph), 4u);
    EXPECT_TRUE(f.graph.removeVertex(b));
    EXPECT_EQ(vertexCount(f.graph), 2u);
    // Three of the four edges touch b and go with it; c to a is left.
    ASSERT_EQ(edgeCount(f.graph), 1u);
    EXPECT_EQ(boost::out_degree(a, f.graph.storage()), 0u);
    EXPECT_EQ(boost::in_degree(a, f.graph.storage()), 1u);
    EXPECT_EQ(boost::out_degree(c, f.graph.storage()), 1u);
    EXPECT_EQ(f.graph.vertexData(a).sequence, "A");  // handles of the others stay valid
    EXPECT_EQ(f.graph.vertexData(c).sequence, "G");
}

TEST(SeqGraph, ConversionSpellsKmersOnceAndUsesTheSequenceGraphCounter) {
    KmerGraphFixture k(3);
    const KmerVertex acg = k.vertex("ACG", '+'), cgt = k.vertex("CGT"), gta = k.vertex("GTA");
    const KmerVertex lone = k.vertex("TTT");
    k.edge(acg, cgt, 2, true);
    k.edge(cgt, gta, 5);
    // Merges with the first acg to cgt edge: 2 + 1 = 3, still a reference edge.
    k.edge(acg, cgt, 1);
    EXPECT_EQ(k.counter, 4);

    // Starting at 100 makes a mix-up with the k-mer graph's counter show up in the ids.
    int32_t seqCounter = 100;
    const auto seq = toSequenceGraph(k.graph, &seqCounter);
    (void)lone;
    EXPECT_EQ(seq->kmerSize, 3);
    // The cached source stays unset after conversion, even though there is a reference edge.
    EXPECT_EQ(seq->refSource, SequenceGraph::nullVertex());
    EXPECT_EQ(seqCounter, 104);
    EXPECT_EQ(k.counter, 4);
    std::vector<std::string> texts;
    std::vector<int32_t> ids;
    for (auto [vi, vend] = boost::vertices(seq->storage()); vi != vend; ++vi) {
        texts.push_back(seq->vertexData(*vi).sequence);
        ids.push_back(seq->vertexData(*vi).id);
    }
    // A vertex with no incoming edge keeps its whole k-mer and the others just their last base, so
    // overlaps are spelled once: ACG, T, A reads ACGTA. TTT has no edges and stays whole.
    EXPECT_EQ(texts, (std::vector<std::string>{"ACG", "T", "A", "TTT"}));
    EXPECT_EQ(ids, (std::vector<int32_t>{100, 101, 102, 103}));
    EXPECT_EQ(seq->vertexData(*boost::vertices(seq->storage()).first).marker, '+');
    ASSERT_EQ(edgeCount(*seq), 2u);
    // These checks rely on edges coming out in the order they were added.
    auto ei = boost::edges(seq->storage()).first;
    EXPECT_EQ(seq->edgeData(*ei).multiplicity, 3);
    EXPECT_TRUE(seq->edgeData(*ei).isRef);
    EXPECT_TRUE(seq->vertexData(boost::source(*ei, seq->storage())).isRef);
    ++ei;
    EXPECT_EQ(seq->edgeData(*ei).multiplicity, 5);
    EXPECT_FALSE(seq->edgeData(*ei).isRef);
    EXPECT_FALSE(seq->vertexData(boost::target(*ei, seq->storage())).isRef);
}

TEST(SeqGraph, PerSampleCountsKeepTheLargestSampleTotals) {
    struct Case {
        int64_t capacity;
        std::vector<uint64_t> afterFirst, afterSecond;
        uint64_t pruneFirst, pruneSecond;
    } cases[] = {
        {1, {5}, {5}, 5, 5},
        {2, {1, 5}, {2, 5}, 1, 2},
        {3, {1, 5}, {1, 2, 5}, 1, 1},
    };
    for (const Case& c : cases) {
        MultiSampleEdge e(false, 1, c.capacity);
        EXPECT_EQ(e.pruningCount(), 1u);
        // The starting multiplicity of 1 belongs to the first sample, which ends at 1 + 4 = 5.
        // That 1 is also held as a total from the start, hence {1, 5} where the capacity allows
        // two.
        for (int i = 0; i < 4; ++i) e.addWeight(1);
        e.finishSample();
        std::vector<uint64_t> kept(e.retainedCounts.begin(), e.retainedCounts.end());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(e.multiplicity, 5);
        EXPECT_EQ(kept, c.afterFirst) << "capacity " << c.capacity;
        EXPECT_EQ(e.pruningCount(), c.pruneFirst);
        EXPECT_EQ(e.currentSampleCount, 0u);
        e.addWeight(1);
        e.addWeight(1);
        e.finishSample();
        kept.assign(e.retainedCounts.begin(), e.retainedCounts.end());
        // The second sample brings 2. With capacity 2, {1, 2, 5} loses its smallest and leaves {2,
        // 5}, so the pruning count rises to 2; with capacity 1 the 5 stays, and with 3 nothing is
        // dropped.
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(e.multiplicity, 7);
        EXPECT_EQ(kept, c.afterSecond) << "capacity " << c.capacity;
        EXPECT_EQ(e.pruningCount(), c.pruneSecond);
        EXPECT_EQ(e.dotLabel(), "7/" + std::to_string(c.pruneSecond));
    }
    // Copies and resets restart the per-sample counts from the multiplicity.
    MultiSampleEdge e(true, 3, 2);
    e.addWeight(4);
    e.finishSample();
    // The source has filed 3 + 4 = 7 and its running count is back at 0, but the copy starts like
    // a new edge of multiplicity 7, with 7 as both its running count and its one kept total.
    const MultiSampleEdge copy(e);
    EXPECT_TRUE(copy.isRef);
    EXPECT_EQ(copy.multiplicity, 7);
    EXPECT_EQ(copy.singleSampleCapacity, 2u);
    EXPECT_EQ(copy.currentSampleCount, 7u);
    EXPECT_EQ(std::vector<uint64_t>(copy.retainedCounts.begin(), copy.retainedCounts.end()),
              std::vector<uint64_t>{7});
    e.reset(false, 2, 1);
    EXPECT_EQ(std::vector<uint64_t>(e.retainedCounts.begin(), e.retainedCounts.end()), std::vector<uint64_t>{2});
    EXPECT_EQ(SimpleEdge(false, 9).dotLabel(), "9");
}

TEST(SeqGraph, KmerGraphEdgesFinishSamplesTogether) {
    KmerGraphFixture k(3, 1);
    const KmerVertex a = k.vertex("ACG"), b = k.vertex("CGT"), c = k.vertex("GTA");
    const KmerEdge ab = k.edge(a, b, 1), bc = k.edge(b, c, 2);
    k.graph.edgeData(ab).addWeight(3);
    k.graph.finishSample();
    k.graph.edgeData(bc).addWeight(1);
    k.graph.finishSample();
    // With capacity 1 the largest total survives: ab reaches 1 + 3 = 4 in the first sample, and bc
    // has 2 there against 1 in the second.
    EXPECT_EQ(k.graph.edgeData(ab).pruningCount(), 4u);
    EXPECT_EQ(k.graph.edgeData(bc).pruningCount(), 2u);
    // createEdge carries the graph's capacity.
    EXPECT_EQ(k.graph.createEdge(true, 5)->singleSampleCapacity, 1u);
    EXPECT_EQ(k.graph.refSourceKmerIndex, -1);
    EXPECT_EQ(k.graph.refSinkKmerIndex, -1);
}

TEST(SeqGraph, InvalidSizesAndResultsFailWithTheirTexts) {
    int32_t counter = 0;
    // Returns the text of the std::runtime_error that f throws. A call that does not throw yields
    // a text that matches no expectation, so a lost check fails the test.
    const auto message = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no exception";
    };
    EXPECT_EQ(message([&] { SequenceGraph g(0, &counter); }), "kmerSize must >= 1");
    EXPECT_EQ(message([&] { SeqKmerGraph g(-3, &counter, 1); }), "kmerSize must >= 1");
    EXPECT_EQ(message([&] { MultiSampleEdge e(false, 1, 0); }), "singleSampleCapacity <= 0");
    EXPECT_EQ(message([&] { SeqKmerGraph(3, &counter, 0).createEdge(false, 1); }), "singleSampleCapacity <= 0");
    EXPECT_EQ(message([&] { MultiSampleEdge(false, 1, 1).reset(false, 1, -1); }), "singleSampleCapacity <= 0");
    // A null graph is valid only with status 0; the failure is a
    // std::runtime_error that catch sites for std::exception see.
    EXPECT_NO_THROW(GraphBuildResult(0, nullptr));
    EXPECT_EQ(message([&] { GraphBuildResult(2, nullptr); }), "graph is NULL, status is 2");
    EXPECT_EQ(message([&] { GraphBuildResult(-1, nullptr); }), "graph is NULL, status is -1");
    // A status other than 0 is accepted when a graph comes with it; the unique_ptr hands that
    // graph over.
    GraphBuildResult ok(1, std::make_unique<SequenceGraph>(5, &counter));
    EXPECT_EQ(ok.status, 1);
    EXPECT_EQ(ok.graph->kmerSize, 5);
}

}  // namespace
}  // namespace plx::GRAPH
