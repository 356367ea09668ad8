/*
 * Exercises a graph whose nodes are k-mers and whose edges spell the bases from one node to the
 * next, both end k-mers included, so neighbouring edges overlap by k bases. Nodes, edges and
 * evidence lists refer to one another by index. What is removed therefore keeps its place and is
 * marked not_valid, and the link lists of its neighbours must be kept in step. Most tests build a
 * graph by hand, run one pass over it and compare marks, positions or text. Expected paths give
 * the bases, a comma, then flags.
 */
#include "algo/kmerpathgraph/kmerpathgraph.h"

#include <gtest/gtest.h>

#include "pathgraphfixture.h"

namespace plx::GRAPH {
namespace {

TEST(KmerPathGraph, EvidenceListsAreReusedFromTheTopAfterReset) {
    KmerPathGraph g;
    EXPECT_EQ(g.k, 0);
    EXPECT_EQ(g.ref_source, -1);
    EXPECT_EQ(g.ref_sink, -1);
    EXPECT_EQ(g.lastEvidenceIndex, -1);
    g.reset(5, 4, 4);
    EXPECT_EQ(g.allocateSlot(5), 0);
    EXPECT_EQ(g.allocateSlot(5), 1);
    EXPECT_EQ(g.allocateSlot(5), 2);
    // Leaves something behind in list 1, to show below that a reused list comes back empty.
    g.evidenceLists[1].entries.push_back(KmerEvidence{nullptr, 7});
    EXPECT_EQ(g.addVertex(), 0);
    EXPECT_EQ(g.addVertex(), 1);
    std::string seq = "ACGTAC";
    g.addPath(0, 1, seq, true);
    EXPECT_TRUE(seq.empty());  // taken over
    EXPECT_EQ(validEdges(g), Strings{"0->1 ACGTAC ref"});
    g.ref_source = 0;
    g.ref_sink = 1;

    // Drops nodes and edges but keeps the three evidence lists. lastEvidenceIndex then names the
    // highest one free for reuse, and allocateSlot counts it down: 2, 1, 0, after which new lists
    // are appended.
    g.reset(6, 2, 2);
    EXPECT_EQ(g.k, 6);
    EXPECT_TRUE(g.kmers.empty());
    EXPECT_TRUE(g.edges.empty());
    EXPECT_EQ(g.ref_source, -1);  // named nodes that are gone
    EXPECT_EQ(g.ref_sink, -1);
    EXPECT_EQ(g.lastEvidenceIndex, 2);
    EXPECT_EQ(g.allocateSlot(6), 2);
    EXPECT_EQ(g.allocateSlot(7), 1);
    EXPECT_TRUE(g.evidenceLists[1].entries.empty());
    EXPECT_EQ(g.evidenceLists[1].kmerSize, 7);
    EXPECT_EQ(g.allocateSlot(6), 0);
    EXPECT_EQ(g.allocateSlot(6), 3);  // none left to reuse
    EXPECT_EQ(g.lastEvidenceIndex, -1);

    // Unlike reset, this gives up the evidence lists as well.
    g.init();
    EXPECT_TRUE(g.evidenceLists.empty());
    EXPECT_EQ(g.k, 0);
}

TEST(KmerPathGraph, PositionIsKeptModulo16BitsBesideTheFlags) {
    KmerNode n;
    EXPECT_EQ(n.position, -1);
    EXPECT_EQ(n.refEvidence, -1);
    EXPECT_EQ(n.readEvidence, -1);
    EXPECT_FALSE(n.isRef || n.not_valid || n.isRefStart || n.isRefEnd || n.visitState);
    // Set before the loop, so that a position spilling into the neighbouring bits would change a
    // flag.
    n.isRef = 1;
    n.isRefEnd = 1;
    n.visitState = kVisitDone;
    // Values outside -32768 to 32767 wrap by 65536: 40000 - 65536 = -25536, and -32769 + 65536 =
    // 32767. Code that reads a position back must allow for this on long references.
    const struct {
        int32_t stored, read;
    } cases[] = {{0, 0}, {32767, 32767}, {32768, -32768}, {40000, -25536}, {-5, -5}, {65536 + 7, 7}, {-32769, 32767}};
    for (const auto& c : cases) {
        n.setPosition(c.stored);
        EXPECT_EQ(int32_t(n.position), c.read) << c.stored;
        EXPECT_TRUE(n.isRef && n.isRefEnd && !n.isRefStart && !n.not_valid) << c.stored;
        EXPECT_EQ(n.visitState, kVisitDone) << c.stored;
    }
}

TEST(KmerPathGraph, AddPathChecksItsArguments) {
    HandGraph h(3);
    h.node();
    h.node();
    // Exactly k bases is one too few: an edge must add at least one base to its start k-mer.
    std::string shortSeq = "ACG";
    EXPECT_DEATH(h.graph.addPath(0, 1, shortSeq, false), "curr.seq.size\\(\\)>k");
    std::string seq = "ACGT";
    // Nodes 0 and 1 exist, so id 2 is the first one past the end. The death test runs the call in
    // a child process, which leaves seq intact here for the next check.
    EXPECT_DEATH(h.graph.addPath(0, 2, seq, false), "end_kmer_id >= 0");
    EXPECT_DEATH(h.graph.addPath(-1, 1, seq, false), "start_kmer_id >= 0");
}

// Reference 0 -> 1 -> 2 with the reference occurrences that place them.
TEST(KmerPathGraph, ReferencePositionsAndEnds) {
    HandGraph h(3);
    const std::string ref = "ACGTTGCAT";
    for (int i = 0; i < 3; ++i) h.node(true);
    const int32_t off = h.node(false);  // off the reference: keeps -1
    h.edge(0, 1, "ACGTTG", true);
    h.edge(1, 2, "TTGCAT", true);
    h.edge(1, off, "TTGA");
    h.evidence(0, ref, 0, true);
    h.evidence(1, ref, 3, true);
    h.evidence(2, ref, 6, true);
    // Read evidence has an offset too, but it must not become a position: just the reference
    // occurrences place a node.
    h.evidence(off, "TTGA", 1, false);
    h.graph.ref_source = 0;
    h.graph.ref_sink = 2;
    h.graph.set_refidx_start_end();
    EXPECT_EQ(h.graph.kmers[0].position, 0);
    EXPECT_EQ(h.graph.kmers[1].position, 3);
    EXPECT_EQ(h.graph.kmers[2].position, 6);
    EXPECT_EQ(h.graph.kmers[3].position, -1);
    EXPECT_TRUE(h.graph.kmers[0].isRefStart && !h.graph.kmers[0].isRefEnd);
    EXPECT_TRUE(h.graph.kmers[2].isRefEnd && !h.graph.kmers[2].isRefStart);

    // A reference end whose k-mer the reference holds twice is no mark.
    HandGraph twice(3);
    twice.node(true);
    twice.node(true);
    twice.edge(0, 1, "ACGTACG", true);
    twice.evidence(0, "ACGTACG", 0, true);
    twice.graph.evidenceLists[size_t(twice.graph.kmers[0].refEvidence)].entries.push_back(
        KmerEvidence{&twice.sequences.back(), 4});
    // Node 1 stands for the same ACG text, but its own list holds a single occurrence, so it still
    // gets its mark. Node 0 has two entries, at 0 and 4, and gets none.
    twice.evidence(1, "ACGTACG", 4, true);
    twice.graph.ref_source = 0;
    twice.graph.ref_sink = 1;
    twice.graph.set_refidx_start_end();
    EXPECT_FALSE(twice.graph.kmers[0].isRefStart);
    EXPECT_TRUE(twice.graph.kmers[1].isRefEnd);
}

TEST(KmerPathGraph, LoopSearchMarksTheEdgesThatCloseACycle) {
    HandGraph h(3);
    for (int i = 0; i < 4; ++i) h.node();
    h.edge(0, 1, "AAAC");
    h.edge(1, 2, "AACG");
    h.edge(2, 1, "ACGAAC");  // closes 1 -> 2 -> 1
    h.edge(2, 3, "ACGT");
    h.edge(3, 3, "CGTCGT");  // a loop on itself
    EXPECT_TRUE(h.graph.hasLoop());
    std::vector<int> back;
    for (const PathEdge& e : h.graph.edges) back.push_back(e.isBackEdge);
    // Edge 1 lies on the cycle too but is not marked: the search from node 0 reaches node 2
    // through it, and edge 2 is the one that leads back to a node still on the path.
    EXPECT_EQ(back, (std::vector<int>{0, 0, 1, 0, 1}));
    const std::string text = printed(h.graph);
    EXPECT_NE(text.find("P2[2(-1) ACGAAC 1(-1)] L\n"), std::string::npos) << text;
    EXPECT_NE(text.find("P1[1(-1) AACG 2(-1)]  \n"), std::string::npos) << text;

    // Without the closing edges there is none, and the marks of the
    // previous search are cleared.
    h.graph.edges[2].not_valid = 1;
    h.graph.edges[4].not_valid = 1;
    // Marking an edge is not enough when it is taken out by hand; its id must also leave the lists
    // of both end nodes.
    h.graph.kmers[2].outEdges = {3};
    h.graph.kmers[1].inEdges = {0};
    h.graph.kmers[3].inEdges = {3};
    h.graph.kmers[3].outEdges.clear();
    EXPECT_FALSE(h.graph.hasLoop());
    for (const PathEdge& e : h.graph.edges) EXPECT_FALSE(e.isBackEdge);
}

// ref_source 0 (position 0) and ref_sink 1 (position 10) joined by the
// reference and by a non-reference detour through node 2.
TEST(KmerPathGraph, LongIndelAgainstTolerance) {
    // The reference span is 10. A detour of 25 differs by 15, which tolerance 15 allows and 14
    // does not; a shorter one counts the same way, so 4 differs by 6 and passes while 3 differs by
    // 7.
    const struct {
        int32_t detourSpan, tolerance;
        bool longIndel;
    } cases[] = {{10, 0, false}, {25, 15, false}, {25, 14, true}, {4, 6, false}, {3, 6, true}};
    for (const auto& c : cases) {
        HandGraph h(3);
        h.node(true);
        h.node(true);
        h.node(false);
        // An edge spans its length less k: 13 - 3 = 10, matching the positions 0 and 10 set below.
        h.edge(0, 1, "ACG" + std::string(10, 'T'), true);
        // The detour's span splits over its two edges.
        const int32_t firstSpan = c.detourSpan / 2;
        h.edge(0, 2, "ACG" + std::string(size_t(firstSpan), 'G'));
        h.edge(2, 1, "GGG" + std::string(size_t(c.detourSpan - firstSpan), 'C'));
        h.graph.kmers[0].setPosition(0);
        h.graph.kmers[1].setPosition(10);
        h.graph.ref_source = 0;
        h.graph.ref_sink = 1;
        EXPECT_EQ(h.graph.hasLongIndel(c.tolerance), c.longIndel) << c.detourSpan << " " << c.tolerance;
        // The search writes positions into nodes off the reference, so it changes the graph. For a
        // detour of 25, node 2 gets 0 + 12.
        EXPECT_EQ(h.graph.kmers[2].position, firstSpan);  // from the first path that reached it
    }
    KmerPathGraph empty;
    EXPECT_FALSE(empty.hasLongIndel(0));  // no reference source
}

TEST(KmerPathGraph, MergingUnaryNodesKeepsTheSmallerEdgeId) {
    HandGraph h(3);
    for (int i = 0; i < 5; ++i) h.node(i != 4);
    h.graph.ref_source = 0;
    h.graph.ref_sink = 3;
    h.edge(1, 2, "CCCGG", true);  // 0: out of node 1
    h.edge(0, 1, "AAACCC", true);  // 1: into node 1 (later id)
    h.edge(2, 3, "CGGTTT", false);  // 2: out of node 2, into the sink
    h.edge(3, 4, "TTTA", true);     // 3: the sink stays a node
    h.graph.mergeUnaryKmers();
    // Node 1 folds edge 1 into edge 0 (a > b); node 2 then folds edge 2 into
    // edge 0 (a < b), which is not a reference edge any more.
    EXPECT_EQ(validEdges(h.graph), (Strings{"0->3 AAACCCGGTTT", "3->4 TTTA ref"}));
    EXPECT_TRUE(h.graph.edges[1].not_valid && h.graph.edges[2].not_valid);
    EXPECT_TRUE(h.graph.kmers[1].not_valid && h.graph.kmers[2].not_valid);
    // Both neighbours must now name the surviving edge; node 0 held id 1 before and node 3 held id
    // 2.
    EXPECT_EQ(h.graph.kmers[0].outEdges, PathEdgeIds{0});
    EXPECT_EQ(h.graph.kmers[3].inEdges, PathEdgeIds{0});
    // The counts leave out invalid entries: 5 - 2 = 3 nodes and 4 - 2 = 2 edges.
    EXPECT_EQ(printed(h.graph).substr(0, 32), "PathGraph_K3_KC3_EC2_RS0_RE3{\nP0");

    // A node whose only edge loops on itself stays as it is.
    HandGraph loop(3);
    loop.node(true);
    loop.node();
    loop.graph.ref_source = loop.graph.ref_sink = 0;
    // Node 1 has one edge in and one out, but they are the same edge, so there is no second one to
    // fold it into.
    loop.edge(1, 1, "ACGACG");
    loop.graph.mergeUnaryKmers();
    EXPECT_FALSE(loop.graph.kmers[1].not_valid);
    EXPECT_EQ(validEdges(loop.graph), Strings{"1->1 ACGACG"});
}

// Two sources (0, 1) join at node 2, which leads to two sinks (3, 4).
TEST(KmerPathGraph, PathsFromTwoSourcesJoiningAtOneNode) {
    HandGraph h(3);
    h.node(true);
    h.node();
    h.node(true);
    h.node(true);
    h.node();
    h.graph.kmers[0].isRefStart = 1;
    h.graph.kmers[3].isRefEnd = 1;
    h.edge(1, 2, "GGACG");        // 0: the first edge into the join
    h.edge(0, 2, "TTACG", true);  // 1
    h.edge(2, 3, "ACGTC", true);
    h.edge(2, 4, "ACGA");  // one base longer than k: adds one base
    // The first edge is spelled whole and later ones without their first k bases: TTACG + TC,
    // GGACG + A. Of the four pairings of source and sink, two come back: 0 with 3 and 1 with 4.
    EXPECT_EQ(paths(h.graph), (Strings{"TTACGTC,RSE", "GGACGA,"}));

    testing::internal::CaptureStderr();
    std::vector<PathEntry> out(3);  // replaced
    h.graph.enumeratePaths(out, true);
    EXPECT_EQ(out.size(), 2u);
    const std::string trace = testing::internal::GetCapturedStderr();
    // The entries at a node spell the way from there to a sink, so a sink has one entry without
    // bases. Node 2 has one for each of its outgoing edges, and node 0 puts TTACG in front of TC.
    EXPECT_NE(trace.find("kmer 3\n0 bases=,RE,score=0*.00000001\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("kmer 2\n0 bases=ACGTC,RE,score=0*.00000001\n1 bases=ACGA,,score=0*.00000001\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("kmer 0*\n0 bases=TTACGTC,RSE,score=0*.00000001\n"), std::string::npos) << trace;
}

TEST(KmerPathGraph, PathsStopAtACycle) {
    HandGraph h(3);
    for (int i = 0; i < 4; ++i) h.node();
    h.edge(0, 1, "AAAC");
    h.edge(1, 2, "AACG");
    h.edge(2, 1, "ACGAAC");
    h.edge(2, 3, "ACGT");
    h.edge(3, 3, "CGTCGT");
    // The edges back onto the search path add nothing; the rest is spelled.
    EXPECT_EQ(paths(h.graph), Strings{});  // the only sink is on the loop
    h.graph.edges[4].not_valid = 1;
    h.graph.kmers[3].outEdges.clear();
    h.graph.kmers[3].inEdges = {3};
    // AAAC, then G from edge 1 and T from edge 3. Node 3 became a sink when its loop went; edge 2
    // still closes a cycle and adds no path.
    EXPECT_EQ(paths(h.graph), Strings{"AAACGT,"});
}

TEST(KmerPathGraph, PrintShowsValidNodesAndEdgesAndReportsBrokenLinks) {
    HandGraph h(3);
    h.node(true);
    h.node(true);
    h.node();
    h.graph.ref_source = 0;
    h.graph.ref_sink = 1;
    h.edge(0, 1, "ACGTT", true);
    h.edge(0, 2, "ACGA");
    h.evidence(0, "ACGTT", 0, true);
    h.graph.kmers[0].isRefStart = 1;
    h.graph.kmers[1].setPosition(2);
    h.graph.kmers[1].isRefEnd = 1;
    // Node 0 keeps this edge in its outgoing list on purpose: the listing still shows id 1 there,
    // and the broken link is reported on stderr without stopping the output.
    h.graph.edges[1].not_valid = 1;
    h.graph.kmers[2].not_valid = 1;
    testing::internal::CaptureStderr();
    const std::string text = printed(h.graph);
    const std::string errors = testing::internal::GetCapturedStderr();
    // In a node line the incoming edge ids stand before the node and the outgoing ones after it.
    // The brackets hold its reference and read evidence lists, where -1 means none.
    EXPECT_EQ(text,
              "PathGraph_K3_KC2_EC1_RS0_RE1{\n"
              "P0[0(-1) ACGTT 1(2)]R \n"
              "> V0(-1)[0,-1]RS > 0 1\n"
              "0 > V1(2)[-1,-1]RE >\n"
              "}\n");
    EXPECT_EQ(errors, "error : in edge 1 of kmer 0 is not valid\n");
    // Node 1 still lists edge 0 as incoming, so the edge and the node now disagree about where it
    // ends.
    h.graph.edges[0].end = 0;
    testing::internal::CaptureStderr();
    printed(h.graph);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error : in edge 1 of kmer 0 is not valid\nerror : in edge 0 of kmer 1 , end kmer id is 0\n");
}

}  // namespace
}  // namespace plx::GRAPH
