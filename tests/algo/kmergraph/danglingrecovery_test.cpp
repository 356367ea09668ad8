#include "algo/kmergraph/danglingrecovery.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "algo/kmergraph/readthreading.h"
#include "graphfixture.h"
#include "readdata/bam/bamrecord.h"

namespace plx::GRAPH {
namespace {

// No 5-mer repeats.
const std::string kRef = "ACGTTGCATGCCATAGGCTTACCGATTCAGGTACTGAACG";

std::string kmerOf(const SeqKmerGraph& graph, KmerVertex v) {
    const Kmer* k = graph.vertexData(v).kmer;
    return std::string(k->bases, k->length);
}

// "FROM->TO multiplicity", " ref" for reference edges, in edge order.
std::vector<std::string> edgeTexts(const SeqKmerGraph& graph) {
    std::vector<std::string> out;
    const auto& g = graph.storage();
    for (auto [it, end] = boost::edges(g); it != end; ++it) {
        const MultiSampleEdge& e = graph.edgeData(*it);
        out.push_back(kmerOf(graph, boost::source(*it, g)) + "->" +
                      kmerOf(graph, boost::target(*it, g)) + " " + std::to_string(e.multiplicity) +
                      (e.isRef ? " ref" : ""));
    }
    return out;
}

// The edges of after that before lacks.
std::vector<std::string> addedEdges(const std::vector<std::string>& before,
                                    const std::vector<std::string>& after) {
    std::vector<std::string> out;
    for (const std::string& e : after)
        if (std::find(before.begin(), before.end(), e) == before.end()) out.push_back(e);
    return out;
}

// text with a sequencing error at pos.
std::string withError(std::string text, size_t pos) {
    text[pos] = text[pos] == 'A' ? 'C' : 'A';
    return text;
}

// kRef and reads (bases, weight) threaded with k = 5, then both passes.
struct Threaded {
    explicit Threaded(const std::vector<std::pair<std::string, int32_t>>& reads) : list(1, 0) {
        texts.push_back(kRef);
        list.addSequence("ref", "s", texts.back().c_str(), 0, int32_t(kRef.size()), 1, true);
        for (const auto& [bases, weight] : reads) {
            texts.push_back(bases);
            list.addSequence("read", "s", texts.back().c_str(), 0, int32_t(bases.size()), weight,
                             false);
        }
        builder = std::make_unique<ReadSequenceKmerGraphBuilder>(5, &factory, &list);
        graph = builder->buildGraph(&counter, 0);
    }
    std::vector<std::string> recover(int32_t pruneFactor, int32_t minBranchLength) {
        const auto before = edgeTexts(*graph);
        DanglingBranchRecovery recovery(factory, *graph);
        recovery.recoverDanglingTails(pruneFactor, minBranchLength);
        recovery.recoverDanglingHeads(pruneFactor, minBranchLength);
        return addedEdges(before, edgeTexts(*graph));
    }

    std::deque<std::string> texts;
    ReadSequenceList list;
    KMerFactory factory;
    int32_t counter = 0;
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
    std::unique_ptr<SeqKmerGraph> graph;
};

// A hand-made k-mer graph (k = 3) of chains spelled by texts.
struct HandGraph : KmerGraphFixture {
    // Vertices for the k-mers of text, chained by edges of weight w.
    std::vector<KmerVertex> chain(const std::string& text, int32_t w = 5, bool isRef = false) {
        std::vector<KmerVertex> out;
        for (size_t i = 0; i + 3 <= text.size(); ++i) {
            out.push_back(vertex(text.substr(i, 3)));
            if (i > 0) edge(out[i - 1], out[i], w, isRef);
        }
        return out;
    }
    // A chain leaving from, one vertex per base of bases.
    std::vector<KmerVertex> branch(KmerVertex from, const std::string& bases, int32_t w = 5) {
        std::vector<KmerVertex> out;
        std::string kmer = kmerOf(graph, from);
        KmerVertex previous = from;
        for (const char b : bases) {
            kmer = kmer.substr(1) + b;
            out.push_back(vertex(kmer));
            edge(previous, out.back(), w);
            previous = out.back();
        }
        return out;
    }
    size_t edgeCount() const { return boost::num_edges(graph.storage()); }
    size_t vertexCount() const { return boost::num_vertices(graph.storage()); }
};

std::string cigarText(const std::vector<uint32_t>& cigar) {
    std::string out;
    for (const uint32_t e : cigar)
        out += std::to_string(cigarLength(e)) + kCigarLetters[cigarOp(e)];
    return out;
}

// The alignment recovery makes of a branch: trailing deletion dropped.
std::string branchCigar(const std::string& ref, const std::string& alt) {
    std::vector<uint32_t> cigar;
    SWAlignmentResult result(cigar);
    SMITHWATERMAN::SWPairwiseAlignment(false, GAP_AT_START)
        .align(result, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()),
               {25, -50, -110, -6});
    if (!cigar.empty() && cigarOp(cigar.back()) == kCigarDel) cigar.pop_back();
    return cigarText(cigar);
}

TEST(DanglingRecoveryTest, TailJoinsWhereItsMatchingRunStartsFromMinLengthOn) {
    // Read over kRef[5, 25) with an error at 21: the tail's last three bases
    // match again. Its path is the branch point and four vertices.
    const std::string read = withError(kRef.substr(5, 20), 16);
    for (const auto& [minBranchLength, joined] :
         std::vector<std::pair<int32_t, bool>>{{0, true}, {4, true}, {5, false}}) {
        Threaded t({{read, 1}});
        ASSERT_TRUE(t.graph);
        const auto added = t.recover(1, minBranchLength);
        // The vertex ending in the error joins the reference where the match
        // starts (kRef[22]); the branch's copy of the run is bypassed.
        const std::vector<std::string> expected{read.substr(12, 5) + "->" + kRef.substr(18, 5) +
                                                " 1"};
        EXPECT_EQ(added, joined ? expected : std::vector<std::string>{})
            << "min " << minBranchLength;
    }
}

TEST(DanglingRecoveryTest, TailWhoseLastBaseDiffersIsLeftAlone) {
    Threaded t({{withError(withError(kRef.substr(5, 20), 16), 19), 1}});
    EXPECT_TRUE(t.recover(1, 0).empty());
}

// Branches leaving the reference vertex TAC, aligned against the last bases
// of the reference vertices from TAC on.
TEST(DanglingRecoveryTest, TailCigarShapes) {
    const std::string refText = "GTACGGATCCATGAGCTTAGC";
    const std::string refFromBranch = refText.substr(3);  // last bases from "TAC" on
    struct Case {
        std::string branch;  // bases after the branch point
        std::string cigar;   // of the branch against the reference path
        int joinAlt;         // index in the dangling path (from TAC) of the joining vertex, -1 none
        int joinRef;         // and in the reference path (from TAC) of its target
    };
    const std::vector<Case> cases{
        // one insertion: three elements, joined before the matching end
        {"GGATTTTCCATGAG", "4M3I8M", 6, 4},
        // an insertion and a deletion: five elements
        {"GGATTTTCCATGCTTA", "4M3I5M2D5M", -1, -1},
        // runs past the reference path's end: ends in an insertion
        {"GGATCCATGAGCTTAGCGGGGGG", "18M6I", -1, -1},
    };
    for (const Case& c : cases) {
        HandGraph h;
        const auto ref = h.chain(refText, 5, true);
        const auto branch = h.branch(ref[1], c.branch);
        EXPECT_EQ(branchCigar(refFromBranch, refFromBranch.substr(0, 1) + c.branch), c.cigar)
            << c.branch;
        const size_t edges = h.edgeCount();
        DanglingBranchRecovery recovery(h.factory, h.graph);
        EXPECT_EQ(recovery.recoverTail(branch.back(), 1, 1), c.joinAlt >= 0) << c.branch;
        if (c.joinAlt < 0) {
            EXPECT_EQ(h.edgeCount(), edges);
            continue;
        }
        ASSERT_EQ(h.edgeCount(), edges + 1);
        const auto [e, found] = boost::edge(branch[size_t(c.joinAlt) - 1],
                                            ref[size_t(c.joinRef) + 1], h.graph.storage());
        ASSERT_TRUE(found) << c.branch;
        EXPECT_EQ(h.graph.edgeData(e).multiplicity, 1);
        EXPECT_FALSE(h.graph.edgeData(e).isRef);
    }
}

TEST(DanglingRecoveryTest, LowWeightEdgeDropsWhatLiesBelowIt) {
    // Branch C G A C T from the branch point against C G T C A: its last
    // base differs, so it is not joined; above a light edge into its last
    // vertex the path ends in C, which matches, and joins.
    for (const int32_t pruneFactor : {0, 2}) {
        HandGraph h;
        const auto ref = h.chain("GTACGTCAG", 5, true);
        const auto branch = h.branch(ref[1], "GACT");
        h.graph.edgeData(boost::edge(branch[2], branch[3], h.graph.storage()).first)
            .reset(false, 1, 1);
        DanglingBranchRecovery recovery(h.factory, h.graph);
        recovery.recoverDanglingTails(pruneFactor, 1);
        const bool joined = boost::edge(branch[1], ref[4], h.graph.storage()).second;
        EXPECT_EQ(joined, pruneFactor == 2);
        EXPECT_EQ(h.edgeCount(), 10u + (joined ? 1 : 0));
    }
    // A light edge right below the branch point leaves only the branch point.
    HandGraph h;
    const auto ref = h.chain("GTACGTCAG", 5, true);
    const auto branch = h.branch(ref[1], "CGTC");
    h.graph.edgeData(boost::edge(ref[1], branch[0], h.graph.storage()).first).reset(false, 1, 1);
    DanglingBranchRecovery recovery(h.factory, h.graph);
    EXPECT_FALSE(recovery.recoverTail(branch.back(), 2, 0));
}

TEST(DanglingRecoveryTest, HeadJoinsAfterItsLastMismatch) {
    // Read over kRef[10, 30) with an error at its fifth base (kRef[14]): the
    // mismatch lies in the head's own vertex, which the reference vertex
    // ending at kRef[13] now enters.
    const std::string read = withError(kRef.substr(10, 20), 4);
    Threaded t({{read, 1}});
    ASSERT_TRUE(t.graph);
    EXPECT_EQ(t.recover(1, 4),
              std::vector<std::string>{kRef.substr(9, 5) + "->" + read.substr(0, 5) + " 1"});
    // Too short: the path of the junction and five branch vertices.
    Threaded shorter({{read, 1}});
    EXPECT_TRUE(shorter.recover(1, 6).empty());
}

TEST(DanglingRecoveryTest, HeadMismatchBeyondItsPathExtendsItFromTheReference) {
    // Error at the read's third base (kRef[12]): the mismatch lies beyond
    // the head's path. The head is replaced by vertices spelling it after
    // two more reference bases; their edges carry the read's weight.
    const std::string read = withError(kRef.substr(10, 20), 2);
    Threaded t({{read, 3}});
    ASSERT_TRUE(t.graph);
    const size_t vertices = boost::num_vertices(t.graph->storage());
    const std::string head = read.substr(0, 5);
    const std::string up1 = kRef.substr(9, 1) + read.substr(0, 4);
    const std::string up2 = kRef.substr(8, 2) + read.substr(0, 3);
    const auto added = t.recover(1, 0);
    // The head's own k-mer keeps its edge on, now from a new vertex.
    EXPECT_EQ(added, (std::vector<std::string>{up1 + "->" + head + " 3", up2 + "->" + up1 + " 3",
                                               kRef.substr(7, 5) + "->" + up2 + " 1"}));
    EXPECT_EQ(boost::num_vertices(t.graph->storage()), vertices + 3);
    // The old head stays without its edge.
    const auto& g = t.graph->storage();
    size_t isolatedHeads = 0;
    for (auto [vi, vend] = boost::vertices(g); vi != vend; ++vi)
        if (kmerOf(*t.graph, *vi) == head && boost::degree(*vi, g) == 0) ++isolatedHeads;
    EXPECT_EQ(isolatedHeads, 1u);
}

TEST(DanglingRecoveryTest, HeadIdenticalToTheReferenceIsNotJoined) {
    HandGraph h;
    const auto ref = h.chain("GATTACAGGC", 5, true);
    const auto head = h.chain("ATTA");  // copies of ATT and TTA
    h.edge(head.back(), ref[3], 5);     // into TAC
    DanglingBranchRecovery recovery(h.factory, h.graph);
    const size_t edges = h.edgeCount();
    EXPECT_FALSE(recovery.recoverHead(head.front(), 1, 0));
    recovery.recoverDanglingHeads(1, 0);
    EXPECT_EQ(h.edgeCount(), edges);
}

TEST(DanglingRecoveryTest, SingleVertexIsBothReferenceEnds) {
    HandGraph h;
    const KmerVertex v = h.vertex("ACG");
    DanglingBranchRecovery recovery(h.factory, h.graph);
    EXPECT_TRUE(recovery.isReferenceSource(v));
    EXPECT_TRUE(recovery.isReferenceSink(v));
    recovery.recoverDanglingTails(1, 0);
    recovery.recoverDanglingHeads(1, 0);
    EXPECT_EQ(h.vertexCount(), 1u);
    EXPECT_EQ(h.edgeCount(), 0u);
    // Without reference edges no other vertex is an end; a recorded end is
    // the only one.
    const KmerVertex w = h.vertex("CGT");
    h.edge(v, w, 1);
    EXPECT_FALSE(recovery.isReferenceSource(v));
    h.graph.refSource = w;
    EXPECT_TRUE(recovery.isReferenceSource(w));
}

TEST(DanglingRecoveryTest, CyclesEndTheWalks) {
    {
        // A reference cycle after the tail's branch point.
        HandGraph h;
        const auto ref = h.chain("GTACGT", 5, true);
        h.edge(ref.back(), ref[2], 5, true);
        const auto branch = h.branch(ref[1], "GTAA");
        h.graph.refSource = ref[0];
        DanglingBranchRecovery recovery(h.factory, h.graph);
        recovery.recoverDanglingTails(1, 1);
        recovery.recoverTail(branch.back(), 1, 1);
    }
    {
        // A reference cycle above a head's junction.
        HandGraph h;
        const KmerVertex a = h.vertex("TAC"), b = h.vertex("ACG");
        h.edge(b, a, 5, true);
        h.edge(a, b, 5, true);
        const auto head = h.chain("CCCTA");
        h.edge(head.back(), a, 5);
        DanglingBranchRecovery recovery(h.factory, h.graph);
        recovery.recoverDanglingHeads(1, 0);
    }
    {
        // A head that feeds a cycle off the reference never reaches it.
        HandGraph h;
        const auto ref = h.chain("GTACGT", 5, true);
        const auto head = h.chain("CCCATG");
        h.edge(head.back(), head[1], 5);
        DanglingBranchRecovery recovery(h.factory, h.graph);
        const size_t edges = h.edgeCount();
        EXPECT_FALSE(recovery.recoverHead(head.front(), 1, 0));
        EXPECT_EQ(h.edgeCount(), edges);
    }
}

// Hand-made alignments of a three-vertex branch against a reference path.
TEST(DanglingRecoveryTest, TailJoinAfterLeadingDeletion) {
    HandGraph h;
    DanglingBranchMatch match;
    for (int i = 0; i < 3; ++i)
        match.danglingPath.push_back(h.vertex("AA" + std::string(1, char('A' + i))));
    for (int i = 0; i < 6; ++i)
        match.referencePath.push_back(h.vertex("CC" + std::string(1, char('A' + i))));
    DanglingBranchRecovery recovery(h.factory, h.graph);

    // The whole branch matches after two deleted reference bases: it joins
    // behind the reference vertex that its first base stands for.
    match.referenceSequence = "ABCDEF";
    match.danglingSequence = "CDE";
    match.cigar = {2u << 4 | kCigarDel, 3u << 4 | kCigarMatch};
    ASSERT_TRUE(recovery.attachTailToReference(match));
    EXPECT_TRUE(
        boost::edge(match.danglingPath[0], match.referencePath[3], h.graph.storage()).second);

    // The same rule at the reference path's end would join beyond it: the
    // aligner never makes that shape, as both texts open with one base.
    match.referencePath.resize(3);
    match.referenceSequence = "ABC";
    match.danglingSequence = "YC";
    match.cigar = {2u << 4 | kCigarDel, 1u << 4 | kCigarIns, 1u << 4 | kCigarMatch};
    EXPECT_DEATH(recovery.attachTailToReference(match), "refIndex");
}

TEST(DanglingRecoveryTest, ImpossibleStatesThrowTheirTexts) {
    HandGraph h;
    const auto ref = h.chain("GTACGT", 5, true);
    DanglingBranchRecovery recovery(h.factory, h.graph);
    DanglingBranchMatch tail;
    tail.cigar = {2u << 4 | kCigarMatch, 1u << 4 | kCigarIns};
    DanglingBranchMatch head;
    head.cigar = {1u << 4 | kCigarDel, 2u << 4 | kCigarMatch};
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { recovery.recoverTail(ref[0], 1, 0); },
         "recover dangling tail for vertex out-degree > 0"},
        {[&] { recovery.attachTailToReference(tail); }, "The last cigar is not M"},
        {[&] { recovery.attachHeadToReference(head); }, "The first Cigar element is not M"},
    };
    for (const auto& [call, text] : cases) {
        try {
            call();
            ADD_FAILURE() << "no error: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

TEST(DanglingRecoveryTest, AddEdgeIfAbsentKeepsAnExistingEdge) {
    HandGraph h;
    h.graph.singleSampleCapacity = 2;
    const KmerVertex a = h.vertex("ACG"), b = h.vertex("CGT"), c = h.vertex("GTA");
    const KmerEdge ab = h.edge(a, b, 7);
    const auto templ = h.graph.createEdge(true, 3);
    EXPECT_EQ(addEdgeIfAbsent(h.graph, a, b, *templ), ab);
    EXPECT_EQ(h.graph.edgeData(ab).multiplicity, 7);
    EXPECT_FALSE(h.graph.edgeData(ab).isRef);
    EXPECT_FALSE(h.graph.vertexData(a).isRef);

    const KmerEdge bc = addEdgeIfAbsent(h.graph, b, c, *templ);
    EXPECT_EQ(h.graph.edgeData(bc).multiplicity, 3);
    EXPECT_TRUE(h.graph.edgeData(bc).isRef);
    EXPECT_EQ(h.graph.edgeData(bc).singleSampleCapacity, 2u);
    EXPECT_TRUE(h.graph.vertexData(b).isRef && h.graph.vertexData(c).isRef);
}

}  // namespace
}  // namespace plx::GRAPH
