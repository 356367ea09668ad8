/*
 * Checks the ranked source-to-sink paths that findBestPaths reports for small hand-built sequence
 * graphs. Each test adds vertices and edges through a SeqGraphFixture, runs the search through
 * bestPaths and hands the result to expectPaths, which compares order as well as content. A path's
 * score is the sum of log10 shares, one per vertex left, so 0 means there was no competing choice.
 * The last test calls findBestPaths directly, because it needs the debug text from stderr.
 */
#include "algo/graphsimplify/bestpaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "simplifyfixture.h"

namespace plx::GRAPH {
namespace {

struct Expected {
    std::string bases;
    double score;
    bool isRef;
};

// The size check must be an ASSERT: it leaves this helper before the loop can index past the
// shorter list. It does not end the calling test, which goes on to its next expectation.
void expectPaths(const std::vector<PathEntry>& paths, const std::vector<Expected>& expected) {
    ASSERT_EQ(paths.size(), expected.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(paths[i].bases, expected[i].bases) << i;
        // Scores are sums of logarithms, so they are compared with a tolerance rather than bit for
        // bit.
        EXPECT_NEAR(paths[i].score, expected[i].score, 1e-12) << i;
        EXPECT_EQ(paths[i].isRef, expected[i].isRef) << i;
        EXPECT_TRUE(paths[i].startsAtRef && paths[i].endsAtRef) << i;
    }
}

std::vector<PathEntry> bestPaths(SequenceGraph& g, int32_t limit) {
    // Starting with three entries makes the tests that expect no paths meaningful: they pass only
    // if old contents are dropped even when nothing is found.
    std::vector<PathEntry> out(3);  // replaced
    findBestPaths(g, limit, out, false);
    return out;
}

TEST(BestPaths, SingleVertexIsSourceAndSink) {
    SeqGraphFixture f;
    f.vertex("ACGT");
    // With no edges at all the lone vertex still counts as reference, and with no choice to make
    // its score is log10(1) = 0.
    expectPaths(bestPaths(f.graph, 128), {{"ACGT", 0, true}});
}

TEST(BestPaths, ScoresAreShareOfOutgoingMultiplicity) {
    // AC =3=> G =1=> T on the reference, AC -1-> C -1-> T beside it.
    SeqGraphFixture f;
    const SeqVertex s = f.vertex("AC"), a = f.vertex("G"), b = f.vertex("C"), t = f.vertex("T");
    f.edge(s, a, 3, true);
    f.edge(a, t, 1, true);
    f.edge(s, b, 1);
    f.edge(b, t, 1);
    // The edges leaving AC weigh 3 and 1, giving shares 3/4 and 1/4. G and C each have one way
    // out, which adds 0.
    expectPaths(bestPaths(f.graph, 128),
                {{"ACGT", std::log10(0.75), true}, {"ACCT", std::log10(0.25), false}});
    expectPaths(bestPaths(f.graph, 1), {{"ACGT", std::log10(0.75), true}});
    // A limit of 0 means no paths, not unlimited.
    expectPaths(bestPaths(f.graph, 0), {});
}

TEST(BestPaths, ZeroMultiplicityAndDeadEnds) {
    {
        // Multiplicity 0 weighs 0.5.
        SeqGraphFixture f;
        const SeqVertex s = f.vertex("A"), a = f.vertex("C"), b = f.vertex("G"), t = f.vertex("T");
        f.edge(s, a, 0, true);
        f.edge(a, t, 1, true);
        f.edge(s, b, 1);
        f.edge(b, t, 1);
        // The weights are 0.5 and 1, total 1.5, so the non-reference path ranks ahead of the
        // reference one.
        expectPaths(bestPaths(f.graph, 128),
                    {{"AGT", std::log10(1 / 1.5), false}, {"ACT", std::log10(0.5 / 1.5), true}});
    }
    {
        // A branch that cannot reach the sink takes no share.
        SeqGraphFixture f;
        const SeqVertex s = f.vertex("A"), dead = f.vertex("GG"), a = f.vertex("C"),
                        t = f.vertex("T");
        f.edge(s, dead, 5);
        f.edge(s, a, 1, true);
        f.edge(a, t, 1, true);
        // The 5 towards GG is left out of the total, so C gets 1/1 and the score is 0, not
        // log10(1/6).
        expectPaths(bestPaths(f.graph, 128), {{"ACT", 0, true}});
    }
}

TEST(BestPaths, ListsMergeAcrossLevelsAndTiesKeepHeapOrder) {
    {
        // Two choices in a row: every combination, best first; a limit of 1
        // keeps the best at every vertex.
        SeqGraphFixture f;
        const SeqVertex s = f.vertex("A"), a = f.vertex("C"), b = f.vertex("G"), m = f.vertex("T"),
                        c = f.vertex("A"), d = f.vertex("C"), t = f.vertex("G");
        f.edge(s, a, 3, true);
        f.edge(s, b, 1);
        f.edge(a, m, 1, true);
        f.edge(b, m, 1);
        f.edge(m, c, 1, true);
        f.edge(m, d, 2);
        f.edge(c, t, 1, true);
        f.edge(d, t, 1);
        const double l34 = std::log10(0.75), l14 = std::log10(0.25), l23 = std::log10(2 / 3.0),
                     l13 = std::log10(1 / 3.0);
        // As probabilities these are 0.5, 0.25, 1/6 and 1/12, so the limit of 3 below drops just
        // AGTAG.
        expectPaths(bestPaths(f.graph, 128), {{"ACTCG", l34 + l23, false},
                                              {"ACTAG", l34 + l13, true},
                                              {"AGTCG", l14 + l23, false},
                                              {"AGTAG", l14 + l13, false}});
        expectPaths(bestPaths(f.graph, 1), {{"ACTCG", l34 + l23, false}});
        expectPaths(
            bestPaths(f.graph, 3),
            {{"ACTCG", l34 + l23, false}, {"ACTAG", l34 + l13, true}, {"AGTCG", l14 + l23, false}});
    }
    {
        // Three equal candidates leave the heap first, third, second.
        SeqGraphFixture f;
        const SeqVertex s = f.vertex("A"), x1 = f.vertex("C"), x2 = f.vertex("G"),
                        x3 = f.vertex("T"), t = f.vertex("A");
        for (SeqVertex x : {x1, x2, x3}) {
            f.edge(s, x, 4, x == x1);
            f.edge(x, t, 1, x == x1);
        }
        const double third = std::log10(1 / 3.0);
        expectPaths(bestPaths(f.graph, 128),
                    {{"ACA", third, true}, {"ATA", third, false}, {"AGA", third, false}});
    }
}

TEST(BestPaths, IdsRenumberedAndMissingEnds) {
    SeqGraphFixture f;
    // Set before any vertex is added, so the ids start away from 0 and the renumbering shows.
    f.counter = 40;
    const SeqVertex s = f.vertex("A"), lone = f.vertex("G"), t = f.vertex("C");
    f.edge(s, t, 2, true);
    expectPaths(bestPaths(f.graph, 128), {{"AC", 0, true}});
    EXPECT_EQ(f.graph.vertexData(s).id, 0);
    // The isolated vertex is on no path but is numbered too, in vertex order.
    EXPECT_EQ(f.graph.vertexData(lone).id, 1);
    EXPECT_EQ(f.graph.vertexData(t).id, 2);
    // A cached sink that the source cannot reach: no paths.
    f.graph.refSink = lone;
    expectPaths(bestPaths(f.graph, 128), {});
    // No reference edge at all: no source.
    SeqGraphFixture g;
    g.edge(g.vertex("A"), g.vertex("C"), 1);
    expectPaths(bestPaths(g.graph, 128), {});
}

TEST(BestPaths, CycleContributesNothingAndDeepGraphsNeedNoRecursion) {
    {
        // G -> T -> G loops back onto G while G's paths are being found.
        SeqGraphFixture f;
        const SeqVertex s = f.vertex("A"), a = f.vertex("G"), t = f.vertex("C"), b = f.vertex("T");
        f.edge(s, a, 1, true);
        f.edge(a, t, 1, true);
        f.edge(a, b, 9);
        f.edge(b, a, 9);
        // T leads only back to G, so it yields no path and its 9 takes no share from the edge to
        // C: the score stays 0.
        expectPaths(bestPaths(f.graph, 128), {{"AGC", 0, true}});
    }
    {
        SeqGraphFixture f;
        // Deep enough that one nested call per vertex would risk exhausting the stack.
        constexpr int kLength = 200000;
        SeqVertex last = f.vertex("A");
        for (int i = 1; i < kLength; ++i) {
            const SeqVertex next = f.vertex(i % 2 ? "C" : "A");
            f.edge(last, next, 1, true);
            last = next;
        }
        const auto paths = bestPaths(f.graph, 128);
        // Must stop the test on failure, since paths[0] is read next.
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(paths[0].bases.size(), size_t(kLength));
        EXPECT_EQ(paths[0].bases.substr(0, 4), "ACAC");
    }
}

TEST(BestPaths, DebugListsEveryVertexWithItsPreviousId) {
    SeqGraphFixture f;
    f.counter = 7;
    const SeqVertex s = f.vertex("AC"), a = f.vertex("G"), b = f.vertex("C"), t = f.vertex("T");
    f.edge(s, a, 3, true);
    f.edge(a, t, 1, true);
    f.edge(s, b, 1);
    f.edge(b, t, 1);
    std::vector<PathEntry> out;
    testing::internal::CaptureStderr();
    findBestPaths(f.graph, 128, out, true);
    // Vertices are listed after their successors, each with its paths onward to the sink, under
    // the id held before renumbering (from 7 up). Scores print as whole multiples of 1e-8:
    // log10(0.75) = -0.124938737 becomes -12493874. R appears just on the entries that follow
    // reference edges.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "id v8\n0 bases=GT,RSE,score=0*.00000001\n"
              "id v9\n0 bases=CT,SE,score=0*.00000001\n"
              "id v7\n0 bases=ACGT,RSE,score=-12493874*.00000001\n1 "
              "bases=ACCT,SE,score=-60205999*.00000001\n");
}

}  // namespace
}  // namespace plx::GRAPH
