#include "algo/graphsimplify/simplify.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/kmergraph/graphdot.h"
#include "algo/kmergraph/graphprune.h"
#include "algo/kmergraph/readthreading.h"
#include "simplifyfixture.h"
#include "support/testsupport.h"

namespace plx::GRAPH {
namespace {

std::string graphAfter(SeqGraphFixture& f, bool (*rule)(SequenceGraph&, SeqVertex), SeqVertex v,
                       bool expected) {
    EXPECT_EQ(rule(f.graph, v), expected);
    return describe(f.graph);
}

TEST(SimplifyChains, ZipStopsAtBranchesAndReferenceChanges) {
    {
        SeqGraphFixture f;
        const SeqVertex a = f.vertex("AC"), b = f.vertex("G"), c = f.vertex("T"),
                        d = f.vertex("TA");
        f.edge(a, b, 2);
        f.edge(b, c, 3);
        f.edge(c, d, 4);
        EXPECT_TRUE(zipLinearChains(f.graph));
        EXPECT_EQ(describe(f.graph), "4:ACGTTA |");
        EXPECT_FALSE(zipLinearChains(f.graph));
    }
    {
        // A =R=> C =R=> G -> T -> A: the chain ends where isRef changes, and
        // T (whose predecessor has a single successor) starts none.
        SeqGraphFixture f;
        const SeqVertex a = f.vertex("A"), c = f.vertex("C"), g = f.vertex("G"), t = f.vertex("T"),
                        x = f.vertex("A");
        f.edge(a, c, 1, true);
        f.edge(c, g, 1, true);
        f.edge(g, t, 5);
        f.edge(t, x, 6);
        EXPECT_EQ(traceLinearChain(f.graph, a), (std::vector<SeqVertex>{a, c, g}));
        EXPECT_TRUE(zipLinearChains(f.graph));
        EXPECT_EQ(describe(f.graph), "3:T 4:A 5:ACG | T->A:6 ACG->T:5");
    }
    {
        // A -> C <- G, C -> T: no chain runs through C's two in-edges.
        SeqGraphFixture f;
        const SeqVertex a = f.vertex("A"), c = f.vertex("C"), g = f.vertex("G"), t = f.vertex("T");
        f.edge(a, c, 1);
        f.edge(g, c, 2);
        f.edge(c, t, 3);
        EXPECT_EQ(traceLinearChain(f.graph, a), (std::vector<SeqVertex>{a}));
        EXPECT_TRUE(zipLinearChains(f.graph));
        EXPECT_EQ(describe(f.graph), "0:A 2:G 4:CT | A->CT:1 G->CT:2");
    }
    {
        // A ring of one-in, one-out vertices has no chain start; tracing
        // from one of its vertices still ends.
        SeqGraphFixture f;
        const SeqVertex a = f.vertex("A"), c = f.vertex("C"), g = f.vertex("G");
        f.edge(a, c, 1);
        f.edge(c, g, 1);
        f.edge(g, a, 1);
        EXPECT_EQ(traceLinearChain(f.graph, a), (std::vector<SeqVertex>{a, c, g}));
        EXPECT_FALSE(zipLinearChains(f.graph));
    }
}

TEST(SimplifyRules, Diamonds) {
    {
        // No shared first or last base: unchanged, yet two ids are used up.
        SeqGraphFixture f;
        const SeqVertex top = f.vertex("A"), m1 = f.vertex("CA"), m2 = f.vertex("GT"),
                        bottom = f.vertex("A");
        f.edge(top, m1, 1);
        f.edge(top, m2, 1);
        f.edge(m1, bottom, 1);
        f.edge(m2, bottom, 1);
        const std::string before = describe(f.graph);
        EXPECT_EQ(graphAfter(f, mergeDiamonds, top, false), before);
        EXPECT_EQ(f.counter, 6);
        // Not a top: one successor.
        EXPECT_FALSE(mergeDiamonds(f.graph, m1));
        EXPECT_EQ(f.counter, 6);
    }
    {
        SeqGraphFixture f;
        const SeqVertex top = f.vertex("A"), m1 = f.vertex("CGA"), m2 = f.vertex("CTA"),
                        bottom = f.vertex("A");
        f.edge(top, m1, 2, true);
        f.edge(top, m2, 3);
        f.edge(m1, bottom, 2, true);
        f.edge(m2, bottom, 3);
        EXPECT_EQ(graphAfter(f, mergeDiamonds, top, true),
                  "0:A* 3:A* 6:G* 7:T 4:C* 5:A* | A->C:1R A->A:1R C->G:2R C->T:3 G->A:2R T->A:3");
        EXPECT_EQ(spelledPaths(f.graph), (std::set<std::string>{"ACGAA", "ACTAA"}));
    }
    {
        // Bottom with a further in-edge, or a middle with two: no diamond.
        SeqGraphFixture f;
        const SeqVertex top = f.vertex("A"), m1 = f.vertex("CGA"), m2 = f.vertex("CTA"),
                        bottom = f.vertex("A"), other = f.vertex("T");
        f.edge(top, m1, 1);
        f.edge(top, m2, 1);
        f.edge(m1, bottom, 1);
        f.edge(m2, bottom, 1);
        f.edge(other, bottom, 1);
        EXPECT_FALSE(mergeDiamonds(f.graph, top));
        SeqGraphFixture g;
        const SeqVertex t2 = g.vertex("A"), n1 = g.vertex("CGA"), n2 = g.vertex("CTA"),
                        b2 = g.vertex("A");
        g.edge(t2, n1, 1);
        g.edge(t2, n2, 1);
        g.edge(n1, b2, 1);
        g.edge(n2, b2, 1);
        g.edge(g.vertex("T"), n1, 1);
        EXPECT_FALSE(mergeDiamonds(g.graph, t2));
    }
}

TEST(SimplifyRules, TailsNeedTenSharedBases) {
    struct Case {
        std::string a, b;
        bool split;
        size_t vertices;  // after: top, middles, the prefix, the suffix (always, without a bottom)
    };
    const Case cases[] = {
        {"C" + std::string("ACGTACGTA"), "G" + std::string("ACGTACGTA"), false, 3},
        {"C" + std::string("TACGTACGTA"), "G" + std::string("TACGTACGTA"), true, 4},
        {std::string("TACGTACGTA") + "C", std::string("TACGTACGTA") + "G", true, 5},
        {std::string("TACGTACGT") + "C", std::string("TACGTACGT") + "G", false, 3},
    };
    for (const Case& c : cases) {
        SeqGraphFixture f;
        const SeqVertex top = f.vertex("A"), a = f.vertex(c.a), b = f.vertex(c.b);
        f.edge(top, a, 1);
        f.edge(top, b, 2);
        const auto paths = spelledPaths(f.graph);
        EXPECT_EQ(mergeTails(f.graph, top), c.split) << c.a;
        EXPECT_EQ(spelledPaths(f.graph), paths) << c.a;
        EXPECT_EQ(boost::num_vertices(f.graph.storage()), c.vertices) << c.a;
    }
    // A tail with a successor is no tail.
    SeqGraphFixture f;
    const SeqVertex top = f.vertex("A"), a = f.vertex("CTACGTACGTA"), b = f.vertex("GTACGTACGTA");
    f.edge(top, a, 1);
    f.edge(top, b, 1);
    f.edge(a, f.vertex("T"), 1);
    EXPECT_FALSE(mergeTails(f.graph, top));
}

TEST(SimplifyRules, SplitCommonSuffix) {
    {
        // Three predecessors ending in CGT; the one that is just CGT gets
        // only a suffix vertex, which takes its in-edges.
        SeqGraphFixture f;
        const SeqVertex s1 = f.vertex("T"), s2 = f.vertex("G"), p1 = f.vertex("AACGT"),
                        p2 = f.vertex("CCGT"), p3 = f.vertex("CGT"), v = f.vertex("A");
        f.edge(s1, p1, 1);
        f.edge(s2, p2, 2);
        f.edge(s2, p3, 3);
        f.edge(p1, v, 4);
        f.edge(p2, v, 5, true);
        f.edge(p3, v, 6);
        const auto paths = spelledPaths(f.graph);
        EXPECT_EQ(graphAfter(f, splitCommonSuffix, v, true),
                  "0:T 1:G 5:A* 7:CGT 8:AA 9:CGT* 10:C* 11:CGT | "
                  "AA->CGT:1 CGT->A:4 T->AA:1 C->CGT:1R CGT->A:5R G->C:2 CGT->A:6 G->CGT:3");
        // Template id 6, then suffix before prefix per predecessor.
        EXPECT_EQ(f.counter, 12);
        EXPECT_EQ(spelledPaths(f.graph), paths);
    }
    {
        // Refusals, each after the template took its id: a predecessor with
        // a second successor, no shared suffix, every predecessor being the
        // suffix.
        struct Case {
            std::string a, b;
            bool extraEdge;
            int32_t idsTaken;
        };
        const Case cases[] = {{"AC", "GC", true, 0}, {"AC", "GT", false, 1}, {"C", "C", false, 1}};
        for (const Case& c : cases) {
            SeqGraphFixture f;
            const SeqVertex a = f.vertex(c.a), b = f.vertex(c.b), v = f.vertex("T");
            f.edge(a, v, 1);
            f.edge(b, v, 1);
            if (c.extraEdge) f.edge(a, b, 1);
            const std::string before = describe(f.graph);
            const int32_t counter = f.counter;
            EXPECT_EQ(graphAfter(f, splitCommonSuffix, v, false), before) << c.a;
            EXPECT_EQ(f.counter - counter, c.idsTaken) << c.a;
        }
    }
    EXPECT_THROW(
        {
            SeqGraphFixture f;
            splitCommonSuffix(f.graph, SequenceGraph::nullVertex());
        },
        std::runtime_error);
}

TEST(SimplifyRules, SplitRefusesToBareTheReferenceSource) {
    for (const bool cached : {false, true}) {
        // C =R=> GC (v), AC -> GC: the reference source C is the suffix.
        SeqGraphFixture f;
        const SeqVertex src = f.vertex("C"), other = f.vertex("AC"), v = f.vertex("GC"),
                        up = f.vertex("T");
        f.edge(src, v, 1, true);
        f.edge(up, other, 1);
        f.edge(other, v, 1);
        if (cached) f.graph.refSource = src;
        const std::string before = describe(f.graph);
        EXPECT_EQ(graphAfter(f, splitCommonSuffix, v, false), before);
    }
    // A longer reference source may be split.
    SeqGraphFixture f;
    const SeqVertex src = f.vertex("TC"), other = f.vertex("AC"), v = f.vertex("GC");
    f.edge(src, v, 1, true);
    f.edge(f.vertex("T"), other, 1);
    f.edge(other, v, 1);
    EXPECT_TRUE(splitCommonSuffix(f.graph, v));
}

TEST(SimplifyRules, MergeCommonSuffix) {
    {
        // Two identical predecessors join v; A's edges to both add up.
        SeqGraphFixture f;
        const SeqVertex a = f.vertex("A"), b = f.vertex("G"), p1 = f.vertex("CT"),
                        p2 = f.vertex("CT"), v = f.vertex("GA"), after = f.vertex("T");
        f.edge(a, p1, 2);
        f.edge(b, p1, 3, true);
        f.edge(a, p2, 4);
        f.edge(p1, v, 1);
        f.edge(p2, v, 1);
        f.edge(v, after, 7);
        EXPECT_EQ(graphAfter(f, mergeCommonSuffix, v, true),
                  "0:A 1:G* 5:T 6:CTGA* | A->CTGA:6 G->CTGA:3R CTGA->T:7");
    }
    {
        // Different sequences, a predecessor without in-edges, and v as its
        // own predecessor (removing v twice) are refused.
        SeqGraphFixture f;
        const SeqVertex a = f.vertex("A"), p1 = f.vertex("CT"), p2 = f.vertex("CA"),
                        v = f.vertex("G");
        f.edge(a, p1, 1);
        f.edge(a, p2, 1);
        f.edge(p1, v, 1);
        f.edge(p2, v, 1);
        EXPECT_FALSE(mergeCommonSuffix(f.graph, v));
        // A also leads to p2.
        EXPECT_FALSE(mergeCommonSuffix(f.graph, p1));
        SeqGraphFixture g;
        const SeqVertex q = g.vertex("CT"), w = g.vertex("G");
        g.edge(q, w, 1);
        EXPECT_FALSE(mergeCommonSuffix(g.graph, w));
        SeqGraphFixture h;
        const SeqVertex loop = h.vertex("CT");
        h.edge(h.vertex("A"), loop, 1);
        h.edge(loop, loop, 1);
        EXPECT_FALSE(mergeCommonSuffix(h.graph, loop));
        EXPECT_EQ(boost::num_vertices(h.graph.storage()), 2u);
    }
}

TEST(SimplifyGraph, CloneAndGraphsEqual) {
    SeqGraphFixture f;
    const SeqVertex a = f.vertex("AC"), b = f.vertex("G"), c = f.vertex("T");
    f.edge(a, b, 2, true);
    f.edge(b, c, 3);
    f.edge(a, c, 1);
    f.graph.refSource = a;
    f.graph.vertexData(c).marker = '+';
    const auto copy = f.graph.clone();
    EXPECT_EQ(describe(*copy), describe(f.graph));
    EXPECT_EQ(copy->vertexIdCounter, &f.counter);
    EXPECT_EQ(copy->refSource, SequenceGraph::nullVertex());
    const auto& cs = copy->storage();
    EXPECT_EQ(copy->vertexData(*std::next(boost::vertices(cs).first, 2)).marker, '+');
    EXPECT_TRUE(graphsEqual(f.graph, *copy));
    // Sequences are not compared; ids, multiplicities, flags and ends are.
    copy->vertexData(*boost::vertices(cs).first).sequence = "TT";
    EXPECT_TRUE(graphsEqual(f.graph, *copy));
    const auto changed = [&](auto change) {
        auto other = f.graph.clone();
        change(*other);
        return !graphsEqual(f.graph, *other);
    };
    EXPECT_TRUE(changed(
        [](SequenceGraph& g) { g.vertexData(*boost::vertices(g.storage()).first).id = 9; }));
    EXPECT_TRUE(changed(
        [](SequenceGraph& g) { g.edgeData(*boost::edges(g.storage()).first).multiplicity = 5; }));
    EXPECT_TRUE(changed(
        [](SequenceGraph& g) { g.edgeData(*boost::edges(g.storage()).first).isRef = false; }));
    EXPECT_TRUE(changed([](SequenceGraph& g) { g.kmerSize = 4; }));
    // Same counts, ids and weights, but b -> c became c -> b.
    EXPECT_TRUE(changed([](SequenceGraph& g) {
        const auto& s = g.storage();
        const SeqVertex gb = *std::next(boost::vertices(s).first, 1),
                        gc = *std::next(boost::vertices(s).first, 2);
        boost::remove_edge(gb, gc, g.storage());
        g.addEdge(gc, gb, SimpleEdge(false, 3));
        // Keep the edge list order: move a -> c behind it.
        const SeqVertex ga = *boost::vertices(s).first;
        boost::remove_edge(ga, gc, g.storage());
        g.addEdge(ga, gc, SimpleEdge(false, 1));
    }));
}

// One cycle without debug stops at the first rule class that changes the
// graph; with debug every rule runs and each stage is dumped.
TEST(SimplifyGraph, OneCycleWithAndWithoutDebug) {
    const auto build = [](SeqGraphFixture& f) {
        const SeqVertex top = f.vertex("T"), m1 = f.vertex("GA"), m2 = f.vertex("GC"),
                        bottom = f.vertex("T"), x = f.vertex("G");
        f.edge(top, m1, 1);
        f.edge(top, m2, 1);
        f.edge(m1, bottom, 1);
        f.edge(m2, bottom, 1);
        f.edge(bottom, x, 1);
    };
    SeqGraphFixture plain, debug;
    build(plain);
    build(debug);
    const auto paths = spelledPaths(plain.graph);
    EXPECT_TRUE(simplifyGraphOnce(plain.graph, 3, "p_", false));
    // The diamond's shared G split off; the new G -> {A, C} -> T diamond
    // shares nothing.
    EXPECT_EQ(describe(plain.graph),
              "0:T 3:T 4:G 7:A 8:C 5:G | T->G:1 T->G:1 G->A:1 G->C:1 A->T:1 C->T:1");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(simplifyGraphOnce(debug.graph, 3, "p_", true));
    const std::string err = testing::internal::GetCapturedStderr();
    // Also T -> G merged as identical predecessors, and T, G zipped.
    EXPECT_EQ(describe(debug.graph), "7:A 8:C 12:TG 13:TG | A->TG:1 C->TG:1 TG->A:1 TG->C:1");
    EXPECT_EQ(spelledPaths(plain.graph), paths);
    EXPECT_EQ(spelledPaths(debug.graph), paths);
    size_t at = 0;
    for (const char* stage :
         {"1.dot", "2.diamonds.dot", "2.tails.dot", "3.split_suffix.dot", "4.merge_suffix.dot"}) {
        const std::string line =
            std::string("p_simplifyGraph.3.") + stage + "\ndigraph assemblyGraphs {\n";
        at = err.find(line, at);
        ASSERT_NE(at, std::string::npos) << stage << "\n" << err;
    }
}

// Runs with a scratch directory as TMPDIR and as the current directory's
// parent, so that a file written anywhere but TMPDIR shows.
class LoopGuard : public testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::create_directory(dir_.file("tmp"));
        std::filesystem::create_directory(dir_.file("work"));
        std::filesystem::current_path(dir_.file("work"));
        const char* old = std::getenv("TMPDIR");
        hadTmp_ = old != nullptr;
        if (old) oldTmp_ = old;
        ::setenv("TMPDIR", dir_.file("tmp").c_str(), 1);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        if (hadTmp_)
            ::setenv("TMPDIR", oldTmp_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // C -> AC <- AC: each cycle splits the shared C off both predecessors,
    // the next zips A and C back: the same shape again, with new ids, for ever.
    static void oscillating(SeqGraphFixture& f) {
        const SeqVertex v = f.vertex("AC");
        f.edge(f.vertex("C"), v, 1);
        f.edge(f.vertex("AC"), v, 1);
    }

    std::vector<std::string> files(const std::string& sub) const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.file(sub)))
            names.push_back(e.path().filename().string());
        return names;
    }

    testsupport::TempDir dir_;
    std::filesystem::path previous_;
    std::string oldTmp_;
    bool hadTmp_ = false;
};

TEST_F(LoopGuard, RaisesAfter101ChangingCycles) {
    {
        SeqGraphFixture f(25);
        oscillating(f);
        const auto paths = spelledPaths(f.graph);
        try {
            simplifyGraph(false, f.graph, "../x/", INT_MAX);
            FAIL() << "no loop guard";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "Infinite loop detected in simplification routines for kmer graph 25");
        }
        // The graph as the last cycle left it.
        EXPECT_EQ(spelledPaths(f.graph), paths);
        EXPECT_TRUE(files("tmp").empty());
    }
    {
        // 101 cycles allowed: stops without error.
        SeqGraphFixture f(25);
        oscillating(f);
        EXPECT_NO_THROW(simplifyGraph(false, f.graph, "", 101));
        SeqGraphFixture g(25);
        oscillating(g);
        EXPECT_THROW(simplifyGraph(false, g.graph, "", 102), std::runtime_error);
    }
    {
        SeqGraphFixture f(25);
        oscillating(f);
        testing::internal::CaptureStderr();
        EXPECT_THROW(simplifyGraph(true, f.graph, "../x/", INT_MAX), std::runtime_error);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(" SeqGraphUtil WARN :Infinite loop detected in simpliciation routines.  "
                           "Writing current "
                           "graph to debugMeMark.dot\n"),
                  std::string::npos);
        EXPECT_NE(err.find("../x/simplifyGraph.100.4.merge_suffix.dot\n"), std::string::npos);
        // One path component in TMPDIR, nothing in the working directory or
        // beside it.
        EXPECT_EQ(files("tmp"), std::vector<std::string>{".._x_debugMeMark.dot"});
        EXPECT_TRUE(files("work").empty());
        EXPECT_FALSE(std::filesystem::exists(dir_.file("x")));
        std::ifstream in(dir_.file("tmp/.._x_debugMeMark.dot"));
        std::stringstream dot;
        dot << in.rdbuf();
        std::ostringstream expected;
        printSequenceGraph(f.graph, expected, 0, true);
        EXPECT_EQ(dot.str(), expected.str());
    }
}

// Graphs threaded from a reference, variant haplotypes and reads cut from
// them with errors: simplification keeps the strings the source-to-sink
// paths spell, with and without debug.
TEST(SimplifyGraph, KeepsTheSpelledStringsOfThreadedGraphs) {
    int tested = 0;
    for (uint32_t seed = 1; seed <= 120; ++seed) {
        std::mt19937 rng(seed);
        const auto base = [&] { return "ACGT"[rng() % 4]; };
        std::string ref(60, 'A');
        for (char& c : ref) c = base();
        std::vector<std::string> sequences{ref};
        const int haplotypes = 1 + int(rng() % 3);
        for (int h = 0; h < haplotypes; ++h) {
            std::string hap = ref;
            for (int v = 1 + int(rng() % 2); v > 0; --v) {
                const size_t at = 15 + rng() % 30;
                switch (rng() % 3) {
                    case 0:
                        hap[at] = hap[at] == 'A' ? 'C' : 'A';
                        break;
                    case 1:
                        hap.insert(at, std::string(1 + rng() % 4, base()));
                        break;
                    default:
                        hap.erase(at, 1 + rng() % 4);
                }
            }
            sequences.push_back(hap);
            for (int r = 0; r < 3; ++r) {
                const size_t start = rng() % (hap.size() - 30);
                std::string read = hap.substr(start, 20 + rng() % 10);
                if (rng() % 2) read[rng() % read.size()] = base();
                sequences.push_back(read);
            }
        }
        const int32_t k = 6 + int32_t(rng() % 5);
        ReadSequenceList list(k, 0);
        for (size_t i = 0; i < sequences.size(); ++i)
            list.addSequence(i == 0 ? "ref" : "seq", "XXX_UNNAMED_XXX", sequences[i].c_str(), 0,
                             int32_t(sequences[i].size()), i == 0 ? 1 : 2, i == 0);
        KMerFactory factory;
        int32_t counter = 0;
        ReadSequenceKmerGraphBuilder builder(k, &factory, &list);
        auto kmerGraph = builder.buildGraph(&counter, 0);
        if (!kmerGraph || hasCycle(*kmerGraph)) continue;
        for (const bool debug : {false, true}) {
            auto graph = toSequenceGraph(*kmerGraph, &counter);
            const auto before = spelledPaths(*graph);
            const size_t vertices = boost::num_vertices(graph->storage());
            if (debug) testing::internal::CaptureStderr();
            try {
                simplifyGraph(debug, *graph, "", INT_MAX);
            } catch (const std::runtime_error& e) {
                // The two-source oscillation: still a graph of the same strings.
                EXPECT_EQ(std::string(e.what()).rfind("Infinite loop", 0), 0u) << e.what();
            }
            if (debug) testing::internal::GetCapturedStderr();
            EXPECT_EQ(spelledPaths(*graph), before) << "seed " << seed << " debug " << debug;
            EXPECT_LE(boost::num_vertices(graph->storage()), vertices) << "seed " << seed;
        }
        ++tested;
    }
    EXPECT_GT(tested, 60);
}

}  // namespace
}  // namespace plx::GRAPH
