#include "algo/kmergraph/graphprune.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphfixture.h"

namespace plx::GRAPH {
namespace {

std::vector<std::string> kmersLeft(const SeqKmerGraph& g) {
    std::vector<std::string> out;
    for (auto [vi, vend] = boost::vertices(g.storage()); vi != vend; ++vi) {
        const Kmer* k = g.vertexData(*vi).kmer;
        out.emplace_back(k->bases, k->length);
    }
    return out;
}

std::vector<std::string> sequencesLeft(const SequenceGraph& g) {
    std::vector<std::string> out;
    for (auto [vi, vend] = boost::vertices(g.storage()); vi != vend; ++vi)
        out.push_back(g.vertexData(*vi).sequence);
    return out;
}

template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

// Reference R1 =ref=> R2 =ref=> R3 with a side chain R1 -> X1 -> X2 -> X3 of
// the given per-edge pruning counts.
struct ChainGraph : KmerGraphFixture {
    ChainGraph(std::vector<int32_t> counts, bool refInChain = false) {
        r1 = vertex("AAA");
        r2 = vertex("AAC");
        r3 = vertex("ACG");
        edge(r1, r2, 5, true);
        edge(r2, r3, 5, true);
        KmerVertex prev = r1;
        for (size_t i = 0; i < counts.size(); ++i) {
            const KmerVertex next = vertex(std::string("X") + char('1' + i) + "T");
            edge(prev, next, counts[i], refInChain && i == 1);
            prev = next;
        }
    }
    KmerVertex r1, r2, r3;
};

TEST(PruneLowWeightChains, ChainsSurviveWholeOrGoWhole) {
    struct Case {
        std::vector<int32_t> counts;
        bool refInChain;
        int32_t pruneFactor;
        std::vector<std::string> left;
    } cases[] = {
        {{1, 1, 2}, false, 2, {"AAA", "AAC", "ACG", "X1T", "X2T", "X3T"}},
        {{1, 1, 1}, false, 2, {"AAA", "AAC", "ACG"}},
        {{1, 1, 1}, true, 2, {"AAA", "AAC", "ACG", "X1T", "X2T", "X3T"}},
        {{1, 1, 1}, false, 1, {"AAA", "AAC", "ACG", "X1T", "X2T", "X3T"}},
        {{1, 1, 1}, false, 0, {"AAA", "AAC", "ACG", "X1T", "X2T", "X3T"}},
        {{3, 3, 3}, false, 4, {"AAA", "AAC", "ACG"}},
    };
    for (const Case& c : cases) {
        ChainGraph g(c.counts, c.refInChain);
        pruneLowWeightChains(c.pruneFactor, g.graph);
        EXPECT_EQ(kmersLeft(g.graph), c.left) << "prune factor " << c.pruneFactor;
        const size_t edges = boost::num_edges(g.graph.storage());
        EXPECT_EQ(edges, 2 + (c.left.size() - 3)) << "prune factor " << c.pruneFactor;
    }
}

TEST(PruneLowWeightChains, IsolatedVerticesAndLoopsGoButTheReferenceSourceStays) {
    {
        // pruneFactor 0: nothing changes, not even isolated vertices.
        KmerGraphFixture k;
        k.vertex("AAA");
        const auto from = k.vertex("CCC");
        k.edge(from, k.vertex("CCG"), 1);
        pruneLowWeightChains(0, k.graph);
        EXPECT_EQ(kmersLeft(k.graph).size(), 3u);
    }
    {
        // An isolated vertex goes although no chain was dropped; a loop of
        // one-in, one-out vertices is reached by no chain and goes too.
        KmerGraphFixture k;
        const KmerVertex a = k.vertex("AAA"), b = k.vertex("AAC");
        k.edge(a, b, 9, true);
        k.vertex("GGG");
        const KmerVertex l1 = k.vertex("TTA"), l2 = k.vertex("TAT");
        k.edge(l1, l2, 9);
        k.edge(l2, l1, 9);
        pruneLowWeightChains(2, k.graph);
        EXPECT_EQ(kmersLeft(k.graph), (std::vector<std::string>{"AAA", "AAC"}));
    }
    {
        // The cached reference source keeps its place when all its edges go.
        KmerGraphFixture k;
        const KmerVertex src = k.vertex("AAA"), b = k.vertex("AAC");
        k.edge(src, b, 1);
        k.graph.refSource = src;
        pruneLowWeightChains(2, k.graph);
        EXPECT_EQ(kmersLeft(k.graph), std::vector<std::string>{"AAA"});
        EXPECT_EQ(k.graph.refSource, src);
    }
    {
        // Without a cached source only a sole vertex counts as the source.
        KmerGraphFixture k;
        k.vertex("AAA");
        pruneLowWeightChains(2, k.graph);
        EXPECT_EQ(kmersLeft(k.graph).size(), 1u);
    }
    {
        // The source ends chains: a strong edge after it does not save a weak
        // one before it.
        KmerGraphFixture k;
        const KmerVertex a = k.vertex("GAA"), src = k.vertex("AAA"), b = k.vertex("AAC");
        k.edge(a, src, 1);
        k.edge(src, b, 5);
        k.graph.refSource = src;
        pruneLowWeightChains(2, k.graph);
        EXPECT_EQ(kmersLeft(k.graph), (std::vector<std::string>{"AAA", "AAC"}));
    }
}

// Colours and marks are scratch space of every search: what an earlier one
// left must not change what pruning or the cycle test decide.
TEST(PruneLowWeightChains, IgnoresColoursLeftByEarlierSearches) {
    for (const auto colour : {boost::white_color, boost::gray_color, boost::black_color}) {
        // A weak chain, and a loop that no chain reaches.
        KmerGraphFixture k;
        const KmerVertex a = k.vertex("AAA"), b = k.vertex("AAC"), x = k.vertex("AAT"), y = k.vertex("ATT");
        k.edge(a, b, 9, true);
        k.edge(a, x, 1);
        k.edge(x, y, 1);
        const KmerVertex l1 = k.vertex("TTA"), l2 = k.vertex("TAT");
        k.edge(l1, l2, 9);
        k.edge(l2, l1, 9);
        auto& g = k.graph.storage();
        for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi) boost::put(boost::vertex_color, g, *vi, colour);
        for (auto [ei, eend] = boost::edges(g); ei != eend; ++ei) boost::put(boost::edge_color, g, *ei, colour);
        pruneLowWeightChains(2, k.graph);
        EXPECT_EQ(kmersLeft(k.graph), (std::vector<std::string>{"AAA", "AAC"})) << int(colour);
        EXPECT_EQ(boost::num_edges(g), 1u) << int(colour);
    }
}

TEST(RemoveVerticesOffRefPaths, KeepsOnlyVerticesBetweenSourceAndSink) {
    {
        // source -> A -> sink, a side branch A -> B, a head C -> A, and an
        // unconnected D.
        SeqGraphFixture f;
        const SeqVertex src = f.vertex("S"), a = f.vertex("A"), sink = f.vertex("K"), b = f.vertex("B"),
                        c = f.vertex("C");
        f.vertex("D");
        f.edge(src, a, 1, true);
        f.edge(a, sink, 1, true);
        f.edge(a, b, 1);
        f.edge(c, a, 1);
        removeVerticesOffRefPaths(f.graph);
        EXPECT_EQ(sequencesLeft(f.graph), (std::vector<std::string>{"S", "A", "K"}));
        EXPECT_EQ(boost::num_edges(f.graph.storage()), 2u);
    }
    {
        // A non-reference bubble between source and sink stays.
        KmerGraphFixture k;
        const KmerVertex s = k.vertex("AAA"), m = k.vertex("AAC"), e = k.vertex("ACG"), alt = k.vertex("AAT");
        k.edge(s, m, 1, true);
        k.edge(m, e, 1, true);
        k.edge(s, alt, 1);
        k.edge(alt, e, 1);
        k.vertex("GGG");
        removeVerticesOffRefPaths(k.graph);
        EXPECT_EQ(kmersLeft(k.graph), (std::vector<std::string>{"AAA", "AAC", "ACG", "AAT"}));
    }
    {
        SeqGraphFixture f;
        f.vertex("A");
        removeVerticesOffRefPaths(f.graph);
        EXPECT_EQ(sequencesLeft(f.graph), std::vector<std::string>{"A"});
    }
    {
        SeqGraphFixture f;
        const auto from = f.vertex("A");
        f.edge(from, f.vertex("C"), 4);
        EXPECT_EQ(failure([&] { removeVerticesOffRefPaths(f.graph); }), "must have ref source and sink");
        EXPECT_EQ(sequencesLeft(f.graph).size(), 2u);
        SeqGraphFixture empty;
        EXPECT_EQ(failure([&] { removeVerticesOffRefPaths(empty.graph); }), "must have ref source and sink");
    }
}

TEST(CycleTest, FindsLoopsAndSelfLoopsOnly) {
    {
        KmerGraphFixture k;
        const KmerVertex a = k.vertex("AAA"), b = k.vertex("AAC"), c = k.vertex("ACG");
        k.edge(a, b, 1);
        k.edge(a, c, 1);
        k.edge(b, c, 1);  // a diamond is no cycle
        for (auto [vi, vend] = boost::vertices(k.graph.storage()); vi != vend; ++vi)
            boost::put(boost::vertex_index1, k.graph.storage(), *vi, 7);  // stale marks
        EXPECT_FALSE(hasCycle(k.graph));
        EXPECT_FALSE(hasCycle(k.graph));
        k.edge(c, c, 1);
        EXPECT_TRUE(hasCycle(k.graph));
    }
    {
        KmerGraphFixture k;
        k.vertex("GGG");
        const KmerVertex a = k.vertex("AAA"), b = k.vertex("AAC"), c = k.vertex("ACG");
        k.edge(a, b, 1);
        k.edge(b, c, 1);
        k.edge(c, b, 1);
        EXPECT_TRUE(hasCycle(k.graph));
        // One visit from a white vertex, as the assembler drives it.
        auto colours = boost::get(boost::vertex_color, k.graph.storage());
        for (auto [vi, vend] = boost::vertices(k.graph.storage()); vi != vend; ++vi) colours[*vi] = boost::white_color;
        bool cycle = false;
        visitForCycle(k.graph, a, cycle);
        EXPECT_TRUE(cycle);
        EXPECT_EQ(colours[c], boost::black_color);
    }
}

TEST(CycleTest, DeepChainsNeedNoRecursion) {
    KmerGraphFixture k(3);
    std::vector<std::string> names;
    KmerVertex prev = k.vertex("AAA");
    for (int i = 0; i < 100000; ++i) {
        const KmerVertex next = k.vertex("N" + std::to_string(i));
        k.edge(prev, next, 1, true);
        prev = next;
    }
    EXPECT_FALSE(hasCycle(k.graph));
    removeVerticesOffRefPaths(k.graph);
    EXPECT_EQ(boost::num_vertices(k.graph.storage()), 100001u);
}

TEST(CheckReferencePath, PassesWhenTheReferenceWalkSpellsTheHaplotype) {
    // ACGT =ref=> TA =ref=> G, with a non-reference edge first in ACGT's list.
    SeqGraphFixture f(25);
    const SeqVertex s = f.vertex("ACGT"), alt = f.vertex("CC"), m = f.vertex("TA"), e = f.vertex("G");
    f.edge(s, alt, 9);
    f.edge(s, m, 1, true);
    f.edge(m, e, 1, true);
    f.edge(alt, e, 9);
    EXPECT_NO_THROW(checkReferencePath(f.graph, "ACGTTAG"));
    EXPECT_NO_THROW(checkReferencePath(f.graph, "ACGTTA"));  // extra bases on the path
    EXPECT_EQ(failure([&] { checkReferencePath(f.graph, "ACGTTAGC"); }),
              "Mismatch between the reference haplotype and the reference path. for graph "
              "SeqBaseGraph_kmerSize=25_ graph = ACGTTAG haplotype = ACGTTAGC");
    EXPECT_EQ(failure([&] { checkReferencePath(f.graph, "ACGTCAG"); }),
              "Mismatch between the reference haplotype and the reference path. for graph "
              "SeqBaseGraph_kmerSize=25_ graph = ACGTTAG haplotype = ACGTCAG");
    // A cycle of reference edges ends the walk instead of running forever.
    SeqGraphFixture loop(4);
    const SeqVertex a = loop.vertex("AC"), b = loop.vertex("G"), c = loop.vertex("T"), z = loop.vertex("");
    loop.edge(a, b, 1, true);
    loop.edge(b, c, 1, true);
    loop.edge(c, b, 1, true);
    loop.edge(z, a, 0);
    loop.graph.refSink = z;
    EXPECT_NE(failure([&] { checkReferencePath(loop.graph, "ACGTGTGTGTGTGTGTGTGT"); }), "no exception");
    EXPECT_NO_THROW(checkReferencePath(loop.graph, "ACGTG"));
}

TEST(CheckReferencePath, NeedsBothEnds) {
    SeqGraphFixture f;
    const auto from = f.vertex("A");
    f.edge(from, f.vertex("C"), 1);
    EXPECT_EQ(failure([&] { checkReferencePath(f.graph, "AC"); }), "reference source vertex is NULL_Vertex");
    f.graph.refSource = *boost::vertices(f.graph.storage()).first;
    EXPECT_EQ(failure([&] { checkReferencePath(f.graph, "AC"); }), "reference sink vertex is NULL_Vertex");
}

}  // namespace
}  // namespace plx::GRAPH
