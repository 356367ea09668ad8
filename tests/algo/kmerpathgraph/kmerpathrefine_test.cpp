#include "algo/kmerpathgraph/kmerpathrefine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pathgraphfixture.h"

namespace plx::GRAPH {
namespace {

// The trace lines that start with prefix.
Strings traceLines(const std::string& trace, const std::string& prefix) {
    Strings out;
    size_t at = 0;
    while (at < trace.size()) {
        const size_t end = trace.find('\n', at);
        const std::string line = trace.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// One traced refinement step from src into dst; returns the trace.
std::string tracedFixup(KmerPathGraph& src, KmerPathGraph& dst, std::vector<PathEntry>& pieces, bool collectIsolated,
                        bool connectSingle) {
    testing::internal::CaptureStderr();
    fixupKmerPathGraph(src, dst, pieces, "", collectIsolated, true, connectSingle);
    return testing::internal::GetCapturedStderr();
}

TEST(KmerPathConversion, ReferenceAloneIsOneEdgeBetweenItsEnds) {
    Region r;
    const std::string ref = "ACTCGGGTAATTTTGACAGG";
    r.ref(ref);
    Converted c(r, 4);
    const KmerPathGraph& g = c.graph;
    EXPECT_EQ(g.k, 4);
    ASSERT_EQ(g.kmers.size(), 2u);
    EXPECT_EQ(validEdges(g), Strings{"0->1 " + ref + " ref"});
    EXPECT_EQ(g.ref_source, 0);
    EXPECT_EQ(g.ref_sink, 1);
    EXPECT_EQ(g.kmers[0].position, 0);
    EXPECT_EQ(g.kmers[1].position, 16);
    // Two evidence lists per node: the reference ones first.
    EXPECT_EQ(g.evidenceLists.size(), 4u);
    EXPECT_EQ(g.kmers[0].refEvidence, 0);
    EXPECT_EQ(g.kmers[1].readEvidence, 3);
    EXPECT_EQ(g.evidenceLists[1].entries.size(), 1u);
    EXPECT_TRUE(g.evidenceLists[2].entries.empty());
    EXPECT_EQ(paths(c.graph), Strings{ref + ",RSE"});
    EXPECT_EQ(printed(g).substr(0, 30), "PathGraph_K4_KC2_EC1_RS0_RE1{\n");
    EXPECT_EQ(nextKmerSizeTopChange(g, 40), 40);  // nothing joins or splits

    // Converting into a graph used before gives the same graph.
    Region big;
    big.ref("GCAACTCGGGTAATTCGT");
    big.read("CAACTCGGGAATTCG");
    Converted used(big, 4);
    convertKmerGraphToKmerPathGraph(c.factory, *c.kmerGraph, used.graph, c.builder);
    EXPECT_EQ(printed(used.graph), printed(c.graph));
    EXPECT_EQ(used.graph.evidenceLists.size(), 4u);
}

// A reference and a read that share only the k-mer GCTAA, with different
// bases on both sides of it: a node with two in- and two out-edges.
struct Crossing {
    Crossing() {
        region.ref(ref);
        region.read(read);
    }
    const std::string ref = "AGACAATTGCTAATACACGTC";
    const std::string read = "ACATAACAGCTAAAGCACGAA";
    Region region;
};

TEST(KmerPathRefine, EvidenceSeparatesTheTwoPathsThroughASharedKmer) {
    Crossing x;
    Converted c(x.region, 5);
    EXPECT_EQ(validEdges(c.graph), (Strings{"0->1 AGACAATTGCTAA ref", "1->2 GCTAATACACGTC ref",
                                            "1->4 GCTAAAGCACGAA", "3->1 ACATAACAGCTAA"}));
    EXPECT_EQ(nextKmerSizeTopChange(c.graph, 21), 5);  // the crossing can change at once
    // At k 5 the crossing also spells the mixed paths.
    EXPECT_EQ(paths(c.graph).size(), 2u);

    KmerPathGraph next;
    std::vector<PathEntry> pieces;
    const std::string trace = tracedFixup(c.graph, next, pieces, false, true);
    // Exactly the two pairings that a sequence spans are linked.
    EXPECT_EQ(traceLines(trace, "link vertex"),
              (Strings{"link vertex 1 to 2 with flag 2", "link vertex 7 to 4 with flag 1"}));
    EXPECT_EQ(next.k, 6);
    EXPECT_EQ(validEdges(next), (Strings{"0->3 " + x.ref + " ref", "6->5 " + x.read}));
    EXPECT_EQ(paths(next), (Strings{x.ref + ",RSE", x.read + ","}));
    EXPECT_EQ(nextKmerSizeTopChange(next, 21), 21);
    EXPECT_TRUE(pieces.empty());
    // The stages are traced in order.
    size_t at = 0;
    for (const char* title : {"prev kmerpath graph:\n", "After kmerpth add path:\n", "After kmerpath add connect path:\n",
                              "After kmerpth merge path:\n"}) {
        const size_t found = trace.find(title, at);
        ASSERT_NE(found, std::string::npos) << title << trace;
        at = found;
    }
}

// The reference passes CCATC with one base before it; two reads start at
// CCATC and leave it by other bases: one in-edge, three out-edges.
TEST(KmerPathRefine, SingleInEdgeIsLinkedToEveryOutEdgeOnlyWithConnectSingle) {
    const std::string ref = "GGACTGGCCCATCATTTTTAT", read1 = "CCATCTACACTCA", read2 = "CCATCGAAACAGA";
    for (const bool connectSingle : {true, false}) {
        Region r;
        r.ref(ref);
        r.read(read1);
        r.read(read2);
        Converted c(r, 5);
        ASSERT_EQ(c.graph.kmers[1].inEdges.size(), 1u);
        ASSERT_EQ(c.graph.kmers[1].outEdges.size(), 3u);
        KmerPathGraph next;
        std::vector<PathEntry> pieces;
        const std::string trace = tracedFixup(c.graph, next, pieces, false, connectSingle);
        const Strings links = traceLines(trace, "link vertex");
        if (connectSingle) {
            EXPECT_EQ(links, (Strings{"link vertex 1 to 2 with flag 6", "link vertex 1 to 4 with flag 4",
                                      "link vertex 1 to 6 with flag 4"}));
            EXPECT_EQ(paths(next), (Strings{ref + ",RSE", "GGACTGGC" + read1 + ",S", "GGACTGGC" + read2 + ",S"}));
        } else {
            EXPECT_EQ(links, Strings{"link vertex 1 to 2 with flag 2"});
            EXPECT_EQ(paths(next), (Strings{ref + ",RSE", read1 + ",", read2 + ","}));
        }
    }
}

// Node 2 (k-mer ACG) has two in-edges whose new K-mers both start with T.
TEST(KmerPathRefine, InEdgesWithTheSameBaseBeforeTheKmerKeepOnlyTheLaterOne) {
    HandGraph h(3);
    for (int i = 0; i < 4; ++i) h.node();
    h.edge(0, 2, "GTACG");
    h.edge(1, 2, "CTACG");
    h.edge(2, 3, "ACGAT");
    h.evidence(2, "TACGA", 1, false);
    KmerPathGraph next;
    std::vector<PathEntry> pieces;
    const std::string trace = tracedFixup(h.graph, next, pieces, false, false);
    EXPECT_EQ(traceLines(trace, "link vertex"), Strings{"link vertex 3 to 4 with flag 1"});
    // The occurrence moved to the later in-edge's end and the out-edge's
    // start, one base before and at the same place.
    EXPECT_EQ(next.kmers[1].readEvidence, -1);
    ASSERT_GE(next.kmers[3].readEvidence, 0);
    ASSERT_GE(next.kmers[4].readEvidence, 0);
    EXPECT_EQ(next.evidenceLists[size_t(next.kmers[3].readEvidence)].entries[0].position, 0);
    EXPECT_EQ(next.evidenceLists[size_t(next.kmers[4].readEvidence)].entries[0].position, 1);
    EXPECT_EQ(next.evidenceLists[size_t(next.kmers[4].readEvidence)].kmerSize, 4);
    // No reference here: the new graph has no reference ends either.
    EXPECT_EQ(next.ref_source, -1);
    EXPECT_EQ(paths(next), (Strings{"GTACG,", "CTACGAT,"}));
}

// Reference 0 -> 1 beside an edge of exactly k + 1 bases that nothing links.
TEST(KmerPathRefine, IsolatedKmerIsCollectedOnlyWhenAsked) {
    for (const bool collect : {true, false}) {
        HandGraph h(3);
        h.node(true);
        h.node(true);
        h.node();
        h.node();
        h.edge(0, 1, "GGGCCC", true);
        h.edge(2, 3, "ACGT");
        h.evidence(0, "GGGCCC", 0, true);
        h.evidence(1, h.texts.back(), 3, true);
        h.graph.ref_source = 0;
        h.graph.ref_sink = 1;
        h.graph.set_refidx_start_end();
        KmerPathGraph next;
        std::vector<PathEntry> pieces;
        const std::string trace = tracedFixup(h.graph, next, pieces, collect, true);
        EXPECT_NE(trace.find("remove iso kmer : ACGT\n"), std::string::npos) << trace;
        ASSERT_EQ(next.kmers.size(), 3u);
        EXPECT_TRUE(next.kmers[2].not_valid);
        EXPECT_EQ(next.ref_source, 0);
        EXPECT_EQ(next.ref_sink, 1);
        EXPECT_TRUE(next.kmers[0].isRefStart && next.kmers[1].isRefEnd);
        EXPECT_EQ(next.kmers[1].position, 2);
        if (collect) {
            ASSERT_EQ(pieces.size(), 1u);
            EXPECT_EQ(formatPathEntry(pieces[0]), "bases=ACGT,,score=0*.00000001");
        } else {
            EXPECT_TRUE(pieces.empty());
        }
        EXPECT_EQ(paths(next), Strings{"GGGCCC,RSE"});
    }
}

TEST(KmerPathRefine, NextTopologyChangeIsTheShortestJoinToSplitEdge) {
    // Two joins, each followed by one edge (9 and 5 bases) to a split.
    HandGraph h(3);
    for (int i = 0; i < 12; ++i) h.node();
    for (const int32_t base : {0, 6}) {
        const std::string middle = base == 0 ? "AACGTTTCC" : "AACTC";
        const std::string head = middle.substr(0, 3), tail = middle.substr(middle.size() - 3);
        h.edge(base, base + 2, "A" + head);
        h.edge(base + 1, base + 2, "G" + head);
        h.edge(base + 2, base + 3, middle);
        h.edge(base + 3, base + 4, tail + "A");
        h.edge(base + 3, base + 5, tail + "G");
    }
    EXPECT_EQ(nextKmerSizeTopChange(h.graph, 40), 5);
    EXPECT_EQ(nextKmerSizeTopChange(h.graph, 4), 4);
    h.graph.edges[7].not_valid = 1;  // only valid edges count
    EXPECT_EQ(nextKmerSizeTopChange(h.graph, 40), 9);
}

// A read that holds the whole reference and more: once the k-mer size
// passes the reference's length the reference has no k-mer left, and the
// refinement goes on without reference ends instead of stopping the process.
TEST(KmerPathRefine, RefinementPastTheReferenceLengthKeepsTheReads) {
    const std::string ref = "ACTCGGGTAATT", read = "GCA" + ref + "CGT";
    Region r;
    r.ref(ref);
    r.read(read);
    Converted c(r, 4);
    KmerPathGraph a, b;
    a = c.graph;
    std::vector<PathEntry> pieces;
    for (int32_t k = 5; k < int32_t(read.size()); ++k) {
        fixupKmerPathGraph(a, b, pieces, ref, false, false, !a.hasLoop() && !a.hasLongIndel(100));
        std::swap(a, b);
        ASSERT_EQ(a.k, k);
        const Strings spelled = paths(a);
        EXPECT_NE(std::find(spelled.begin(), spelled.end(), read + ","), spelled.end()) << k;
        if (k > int32_t(ref.size())) {
            EXPECT_EQ(a.ref_source, -1) << k;
            EXPECT_EQ(a.ref_sink, -1) << k;
        }
    }
    EXPECT_TRUE(pieces.empty());
}

// A reference with a SNP and a nearby 3-base deletion carried by reads of 40
// bases, reads of the reference, and one read whose last base is wrong. The
// refinement as the multi-k-mer assembler runs it keeps both haplotypes
// spelled at every size up to the read length.
TEST(KmerPathRefine, RefinementKeepsTheReferenceAndTheVariantHaplotype) {
    std::mt19937 rng(20240611);
    std::string ref(160, 'A');
    for (char& b : ref) b = "ACGT"[rng() % 4];
    std::string alt = ref;
    alt[60] = alt[60] == 'A' ? 'C' : 'A';
    alt.erase(66, 3);
    constexpr int32_t kReadLength = 40;
    Region r;
    r.ref(ref);
    for (size_t p = 0; p + kReadLength <= alt.size(); p += 4) r.read(alt.substr(p, kReadLength));
    for (size_t p = 0; p + kReadLength <= ref.size(); p += 9) r.read(ref.substr(p, kReadLength));
    std::string wrong = ref.substr(10, kReadLength);
    wrong.back() = wrong.back() == 'G' ? 'T' : 'G';
    r.read(wrong);

    Converted c(r, 10);
    ASSERT_FALSE(c.graph.hasLoop());
    KmerPathGraph a, b;
    a = c.graph;
    std::vector<PathEntry> pieces;
    for (int32_t k = 11; k <= kReadLength; ++k) {
        const bool loop = a.hasLoop();
        const bool longIndel = !loop && a.hasLongIndel(100);
        fixupKmerPathGraph(a, b, pieces, ref, k >= kReadLength / 3, false, !loop && !longIndel);
        std::swap(a, b);
        const Strings spelled = paths(a);
        EXPECT_NE(std::find(spelled.begin(), spelled.end(), ref + ",RSE"), spelled.end()) << k;
        EXPECT_NE(std::find(spelled.begin(), spelled.end(), alt + ",SE"), spelled.end()) << k;
        for (const std::string& s : spelled) {
            const std::string bases = s.substr(0, s.find(','));
            // Every other path is a stretch of the faulty read's branch.
            if (bases != ref && bases != alt) {
                EXPECT_NE(bases.find(wrong.substr(kReadLength - 11)), std::string::npos) << k << " " << s;
            }
        }
    }
}

}  // namespace
}  // namespace plx::GRAPH
