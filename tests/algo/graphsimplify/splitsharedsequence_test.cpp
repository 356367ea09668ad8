#include "algo/graphsimplify/splitsharedsequence.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "simplifyfixture.h"

namespace plx::GRAPH {
namespace {

std::vector<std::string> middleSequences(const SplitSharedSequence& splitter) {
    std::vector<std::string> out;
    for (SeqVertex m : splitter.middles) out.push_back(splitter.splitGraph->vertexData(m).sequence);
    return out;
}

TEST(SplitSharedSequence, PrefixSuffixAndMiddles) {
    struct Case {
        std::vector<std::string> siblings;
        std::string prefix, suffix;
        std::vector<std::string> middles;
    };
    const Case cases[] = {
        {{"ACGTTT", "ACGAAT"}, "ACG", "T", {"TT", "AA"}},
        // The shortest is all prefix: no suffix, AC goes straight through.
        {{"AC", "ACGT"}, "AC", "", {"GT"}},
        {{"ACGT", "ACGT"}, "ACGT", "", {}},
        {{"AC", "GT"}, "", "", {"AC", "GT"}},
        // The suffix never reaches into the prefix of the shortest sibling.
        {{"TTACG", "TGACG", "TACG"}, "T", "ACG", {"T", "G"}},
        {{"", "ACG"}, "", "", {"ACG"}},
        {{"GGAC", "TTAC"}, "", "AC", {"GG", "TT"}},
    };
    for (const Case& c : cases) {
        SeqGraphFixture f;
        std::vector<SeqVertex> siblings;
        for (const std::string& s : c.siblings) siblings.push_back(f.vertex(s));
        SplitSharedSequence splitter(f.graph, siblings);
        EXPECT_EQ(splitter.prefix, c.prefix) << c.siblings[0];
        EXPECT_EQ(splitter.suffix, c.suffix) << c.siblings[0];
        splitter.split();
        EXPECT_EQ(middleSequences(splitter), c.middles) << c.siblings[0];
    }
}

TEST(SplitSharedSequence, SplicedBetweenTopAndBottom) {
    // G -2-> ACGTTT -4-> C, G =3=> ACGAAT =5=> C (reference).
    SeqGraphFixture f;
    const SeqVertex top = f.vertex("G"), bottom = f.vertex("C"), a = f.vertex("ACGTTT"),
                    b = f.vertex("ACGAAT");
    f.edge(top, a, 2);
    f.edge(a, bottom, 4);
    f.edge(top, b, 3, true);
    f.edge(b, bottom, 5, true);
    SplitSharedSequence splitter(f.graph, {a, b});
    splitter.split();
    // Prefix and suffix take their ids first, then the middles in sibling order.
    const auto& sg = *splitter.splitGraph;
    EXPECT_EQ(sg.vertexData(splitter.prefixVertex).id, 4);
    EXPECT_EQ(sg.vertexData(splitter.suffixVertex).id, 5);
    EXPECT_EQ(sg.vertexData(splitter.middles[0]).id, 6);
    EXPECT_EQ(sg.vertexData(splitter.middles[1]).id, 7);
    splitter.updateGraph(top, bottom);
    EXPECT_EQ(describe(f.graph),
              "0:G* 1:C* 6:TT 7:AA* 4:ACG* 5:T* | G->ACG:1R T->C:1R ACG->TT:2 ACG->AA:3R TT->T:4 "
              "AA->T:5R");
    EXPECT_EQ(f.counter, 8);
}

TEST(SplitSharedSequence, DirectSiblingsAndWeightTemplates) {
    {
        // AC is prefix alone: its one edge prefix -> suffix carries the sum of
        // its in- and out-edges. Without a bottom the (empty) suffix vertex
        // ends the branch.
        SeqGraphFixture f;
        const SeqVertex top = f.vertex("T"), ac = f.vertex("AC"), acgt = f.vertex("ACGT"),
                        after = f.vertex("A");
        f.edge(top, ac, 2);
        f.edge(ac, after, 7);
        f.edge(top, acgt, 1);
        SplitSharedSequence splitter(f.graph, {ac, acgt});
        splitter.split();
        EXPECT_EQ(describe(*splitter.splitGraph), "4:AC 5: 6:GT | AC->:9 AC->GT:1 GT->:0");
        splitter.updateGraph(top, SequenceGraph::nullVertex());
        EXPECT_EQ(describe(f.graph), "0:T 3:A 6:GT 4:AC 5: | T->AC:1 AC->:9 AC->GT:1 GT->:0");
    }
    {
        // Identical siblings between top and bottom collapse into one vertex;
        // its edge to bottom sums every sibling edge.
        SeqGraphFixture f;
        const SeqVertex top = f.vertex("T"), bottom = f.vertex("G"), a = f.vertex("ACGT"),
                        b = f.vertex("ACGT");
        f.edge(top, a, 2);
        f.edge(top, b, 3);
        f.edge(a, bottom, 4);
        f.edge(b, bottom, 5);
        SplitSharedSequence splitter(f.graph, {a, b});
        splitter.split();
        splitter.updateGraph(top, bottom);
        EXPECT_EQ(describe(f.graph), "0:T 1:G 4:ACGT | T->ACGT:1 ACGT->G:14");
    }
    {
        // A sibling with two in-edges hands on multiplicity 0 and its own
        // reference flag; one with a single out-edge hands on that edge.
        SeqGraphFixture f;
        const SeqVertex x = f.vertex("A"), y = f.vertex("C"), a = f.vertex("GTT"),
                        b = f.vertex("GAA"), z = f.vertex("C");
        f.edge(x, a, 3, true);
        f.edge(y, a, 4);
        f.edge(a, z, 6);
        f.edge(x, b, 1);
        SplitSharedSequence splitter(f.graph, {a, b});
        splitter.split();
        EXPECT_EQ(describe(*splitter.splitGraph),
                  "5:G* 6: 7:TT* 8:AA | G->TT:0R TT->:6 G->AA:1 AA->:0");
    }
}

TEST(SplitSharedSequence, Errors) {
    SeqGraphFixture f;
    const SeqVertex a = f.vertex("AC"), b = f.vertex("AG");
    f.edge(a, b, 1);
    try {
        SplitSharedSequence one(f.graph, {a});
        FAIL() << "one sibling accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "number of toSplits < 2");
    }
    SplitSharedSequence splitter(f.graph, {a, b});
    const std::string before = describe(f.graph);
    try {
        splitter.updateGraph(SequenceGraph::nullVertex(), SequenceGraph::nullVertex());
        FAIL() << "updateGraph before split";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "splitGraph is NULL");
    }
    EXPECT_EQ(describe(f.graph), before);
}

}  // namespace
}  // namespace plx::GRAPH
