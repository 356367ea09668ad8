/*
 * Checks the Graphviz text made from k-mer and sequence graphs, then the dump functions that send
 * this text to a file, to standard error or to both. The first tests print hand-built graphs into
 * string streams and compare exact lines, so vertex ids, edge order and labels are all pinned. The
 * GraphDumps tests then take the stream output as the expected content of files and captured
 * standard error. They depend on the fixture having redirected TMPDIR and the current directory
 * before a dump runs. The last test hands two dumped files to the dot program itself.
 */
#include "algo/kmergraph/graphdot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "graphfixture.h"
#include "support/testsupport.h"

namespace plx::GRAPH {
namespace {

std::string kmerDot(const SeqKmerGraph& g, int32_t pruneFactor, bool withHeader = true) {
    std::ostringstream out;
    printKmerGraph(g, out, pruneFactor, withHeader);
    return out.str();
}

// ACG(+) =ref 1=> CGT -9-> GTA, and an isolated TTT.
struct SmallKmerGraph : KmerGraphFixture {
    // Creation order matters: ids come from the counter, so ACG to TTT become 0 to 3, and the
    // expected texts spell them out as MV_0 to MV_3.
    SmallKmerGraph() {
        acg = vertex("ACG", '+');
        cgt = vertex("CGT");
        gta = vertex("GTA");
        vertex("TTT");
        edge(acg, cgt, 1, true);
        edge(cgt, gta, 9);
    }
    KmerVertex acg, cgt, gta;
};

TEST(GraphDot, KmerGraphText) {
    SmallKmerGraph k;
    // ACG and TTT have no incoming edge and show their whole k-mer, while CGT and GTA show only
    // their last base. The reference edge takes two lines, a labelled one and a red one. Its
    // weight 1 lies within the prune factor 2, so the first is dotted; the edge of weight 9 is
    // not.
    EXPECT_EQ(kmerDot(k.graph, 2),
              "digraph assemblyGraphs {\n"
              "\tMV_0_ACG -> MV_1_CGT [style=dotted,color=grey,label=\"1/1\"];\n"
              "\tMV_0_ACG -> MV_1_CGT [color=red];\n"
              "\tMV_1_CGT -> MV_2_GTA [label=\"9/9\"];\n"
              "\tMV_0_ACG [label=\"ACG+\",shape=box]\n"
              "\tMV_1_CGT [label=\"T\",shape=box]\n"
              "\tMV_2_GTA [label=\"A\",shape=box]\n"
              "\tMV_3_TTT [label=\"TTT\",shape=box]\n"
              "}\n");
    // Without header; the label carries the pruning count.
    k.graph.edgeData(*boost::out_edges(k.cgt, k.graph.storage()).first).addWeight(1);
    // A match of rfind at position 0 means the output begins with this edge, so no header precedes
    // it. Prune factor 0 also removes the dotted style that the same edge had above.
    EXPECT_EQ(kmerDot(k.graph, 0, false).rfind("\tMV_0_ACG -> MV_1_CGT [label=\"1/1\"];\n", 0), 0u);
    // The added weight raises the multiplicity from 9 to 10 but leaves the pruning count at 9; the
    // label gives them in that order.
    EXPECT_NE(kmerDot(k.graph, 0, false).find("[label=\"10/9\"]"), std::string::npos);
    // The marker follows a one-base label too.
    k.graph.vertexData(k.cgt).marker = '+';
    EXPECT_NE(kmerDot(k.graph, 0).find("\tMV_1_CGT [label=\"T+\",shape=box]\n"), std::string::npos);
}

TEST(GraphDot, DottedStyleOnlyForMultiplicityOneToPruneFactor) {
    struct Case {
        int32_t multiplicity, pruneFactor;
        // Both bounds count as inside: 1 and 2 are dotted at factors 1 and 2, while 3 at factor 2
        // is above the range and 0 and -1 are below it. Factor 0 leaves the range empty.
        bool dotted;
    } cases[] = {{0, 2, false}, {0, 0, false}, {1, 0, false}, {1, 1, true},
                 {2, 2, true},  {3, 2, false}, {-1, 5, false}};
    for (const Case& c : cases) {
        SeqGraphFixture f;
        // Made in its own statement so that AC gets id 0: C++ does not fix the order in which the
        // arguments of one call are evaluated, and the text below expects SV_0_AC.
        const auto from = f.vertex("AC");
        f.edge(from, f.vertex("G"), c.multiplicity);
        std::ostringstream out;
        printSequenceGraph(f.graph, out, c.pruneFactor, false);
        const std::string style = "style=dotted,color=grey,";
        EXPECT_EQ(out.str().find(style) != std::string::npos, c.dotted)
            << c.multiplicity << " / " << c.pruneFactor << "\n" << out.str();
        EXPECT_EQ(out.str().rfind("\tSV_0_AC -> SV_1_G [" + std::string(c.dotted ? style : "") + "label=", 0), 0u);
    }
}

TEST(GraphDot, EmptyGraphsAndTheStderrForm) {
    SeqGraphFixture f;
    std::ostringstream out;
    // Comparing addresses shows that the printer returns the very stream it was given.
    EXPECT_EQ(&printSequenceGraph(f.graph, out, 2, true), &out);
    EXPECT_EQ(out.str(), "digraph assemblyGraphs {\n}\n");
    std::ostringstream none;
    printSequenceGraph(f.graph, none, 2, false);
    EXPECT_EQ(none.str(), "");

    SmallKmerGraph k;
    testing::internal::CaptureStderr();
    printKmerGraphToStderr(k.graph);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.find("dotted"), std::string::npos);  // never dotted
    EXPECT_EQ(text.rfind("digraph assemblyGraphs {\n", 0), 0u);
    EXPECT_NE(text.find("\tMV_0_ACG -> MV_1_CGT [color=red];\n"), std::string::npos);
}

// Runs the dumps with a scratch directory as TMPDIR, where they write, and
// as the current directory, where they must not.
class GraphDumps : public testing::Test {
  protected:
    // Tests start inside tmp, which is also TMPDIR, so bare file names reach the dumps directly.
    // Telling the two directories apart takes a later change of directory, as the file name test
    // does at its end.
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path);
        std::filesystem::create_directory("tmp");
        const char* old = std::getenv("TMPDIR");
        // Copied before setenv runs, since changing the environment may invalidate the pointer
        // from getenv.
        if (old) oldTmp_ = old;
        hadTmp_ = old != nullptr;
        ::setenv("TMPDIR", (dir_.path + "/tmp").c_str(), 1);
        std::filesystem::current_path("tmp");
    }
    void TearDown() override {
        // Leaves the scratch directory while dir_ still exists; gtest destroys the fixture object
        // only after TearDown.
        std::filesystem::current_path(previous_);
        if (hadTmp_)
            ::setenv("TMPDIR", oldTmp_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    testsupport::TempDir dir_;
    std::filesystem::path previous_;
    std::string oldTmp_;
    // Separates an unset TMPDIR from one set to nothing, which oldTmp_ alone could not do.
    bool hadTmp_ = false;
};

TEST_F(GraphDumps, SwitchesChooseFileAndStandardError) {
    SmallKmerGraph k;
    SeqGraphFixture s;
    const auto from = s.vertex("ACGT");
    s.edge(from, s.vertex("A"), 1, true);

    testing::internal::CaptureStderr();
    dumpKmerGraph({false, 0, 2}, k.graph, "quiet.dot");
    // Level 3 has the two lowest bits but not the one worth 4, which turns on the standard error
    // output. Levels 4 and 4 | 1 below both have it.
    dumpSequenceGraph({false, 3, 2}, s.graph, "quiet2.dot");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(std::filesystem::is_empty("."));

    testing::internal::CaptureStderr();
    dumpSequenceGraph({false, 4, 2}, s.graph, "trace.dot");
    std::ostringstream expected;
    printSequenceGraph(s.graph, expected, 2, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "trace.dot\n" + expected.str());
    EXPECT_TRUE(std::filesystem::is_empty("."));

    // A stale file is replaced, not appended to.
    testsupport::writeFile("both.dot", "stale stale stale stale stale stale stale stale stale stale\n");
    testing::internal::CaptureStderr();
    dumpKmerGraph({true, 4 | 1, 2}, k.graph, "both.dot");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "both.dot\n" + kmerDot(k.graph, 2));
    EXPECT_EQ(testsupport::readFile("both.dot"), kmerDot(k.graph, 2));

    // Level 0 still writes the file: the first switch works independently of the level.
    dumpSequenceGraph({true, 0, 2}, s.graph, "seq.dot");
    EXPECT_EQ(testsupport::readFile("seq.dot"), expected.str());
}

TEST_F(GraphDumps, FileNamesStayInTheTemporaryDirectory) {
    EXPECT_EQ(dumpFileComponent("chr1:1-100-sequenceGraph.25.0.0.raw_readthreading_graph.dot"),
              "chr1:1-100-sequenceGraph.25.0.0.raw_readthreading_graph.dot");
    // Each slash becomes an underscore, which leaves a single name without directories. The names
    // that would mean a directory, and the empty one, come back empty.
    EXPECT_EQ(dumpFileComponent("../etc/x"), ".._etc_x");
    EXPECT_EQ(dumpFileComponent("/abs"), "_abs");
    EXPECT_EQ(dumpFileComponent("."), "");
    EXPECT_EQ(dumpFileComponent(".."), "");
    EXPECT_EQ(dumpFileComponent(""), "");

    SmallKmerGraph k;
    // With sub present, a dump that kept the slash could create sub/x.dot, so its absence shows
    // that the name was flattened.
    std::filesystem::create_directory("sub");
    dumpKmerGraph({true, 0, 2}, k.graph, "sub/x.dot");
    EXPECT_FALSE(std::filesystem::exists("sub/x.dot"));
    EXPECT_EQ(testsupport::readFile("sub_x.dot"), kmerDot(k.graph, 2));
    dumpKmerGraph({true, 0, 2}, k.graph, "..");  // refused, nothing happens
    dumpKmerGraph({true, 0, 2}, k.graph, ".");

    // A planted link is replaced by a file of our own; its target is untouched.
    testsupport::writeFile("target.txt", "keep");
    ASSERT_EQ(::symlink("target.txt", "link.dot"), 0);
    // Writing through the link would overwrite "keep" in target.txt, hence the checks on both the
    // target and the link's own name.
    dumpKmerGraph({true, 0, 2}, k.graph, "link.dot");
    EXPECT_EQ(testsupport::readFile("target.txt"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink("link.dot"));
    EXPECT_EQ(testsupport::readFile("link.dot"), kmerDot(k.graph, 2));
    // A directory in the way: nothing written, no error.
    std::filesystem::create_directory("dir.dot");
    EXPECT_NO_THROW(dumpKmerGraph({true, 0, 2}, k.graph, "dir.dot"));
    EXPECT_TRUE(std::filesystem::is_directory("dir.dot"));

    // Files go to the temporary directory, not the current one.
    std::filesystem::create_directory("../work");
    std::filesystem::current_path("../work");
    dumpKmerGraph({true, 0, 2}, k.graph, "elsewhere.dot");
    EXPECT_TRUE(std::filesystem::is_empty("."));
    EXPECT_EQ(testsupport::readFile("../tmp/elsewhere.dot"), kmerDot(k.graph, 2));
}

TEST_F(GraphDumps, GraphvizParsesBothGraphs) {
    REQUIRE_GRAPHVIZ();
    SmallKmerGraph k;
    // GTA now has an edge to itself, so both the k-mer dump and the sequence graph converted from
    // it cover a cycle.
    k.edge(k.gta, k.gta, 3);  // a self-loop
    int32_t counter = 0;
    const auto seq = toSequenceGraph(k.graph, &counter);
    dumpKmerGraph({true, 0, 2}, k.graph, "chr1:1-100-sequenceGraph.3.0.0.raw_readthreading_graph.dot");
    dumpSequenceGraph({true, 0, 2}, *seq, "chr1:1-100-sequenceGraph.3.0.1.initial_seqgraph.dot");
    // The bare names resolve because the current directory is still the TMPDIR that the dumps
    // wrote to.
    for (const char* name : {"chr1:1-100-sequenceGraph.3.0.0.raw_readthreading_graph.dot",
                             "chr1:1-100-sequenceGraph.3.0.1.initial_seqgraph.dot"})
        expectDotParses(name);
}

}  // namespace
}  // namespace plx::GRAPH
