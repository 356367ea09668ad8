/*
 * Checks single steps of threading a sequence through a k-mer graph, and the spelling of vertex
 * paths back into bases. The fixture enters the 3-mers of its texts in a factory and only then
 * resets the builder's tables, because those are indexed by k-mer id. The threading tests place a
 * start vertex by hand, extend from it one k-mer at a time, and inspect the edges, the reference
 * flags and the table of registered vertices, which decides whether a later step joins a vertex or
 * creates one.
 */
#include "algo/kmergraph/kmerchain.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "algo/kmergraph/graphdot.h"

namespace plx::GRAPH {
namespace {

// A builder over the k-mers of the given texts, with k 3.
struct ChainFixture {
    // The parameter hides the member of the same name and has been moved from by the time the body
    // runs, hence this->texts in the loop.
    explicit ChainFixture(std::vector<std::string> texts) : texts(std::move(texts)), builder(3, &factory) {
        for (const std::string& t : this->texts)
            for (size_t p = 0; p + 3 <= t.size(); ++p) ids.push_back(id(t.data() + p));
        builder.resetKmerTables();
    }
    uint64_t id(const char* bases) { return factory.getKmerId(bases, 3, kmerHash(bases, 3)); }
    uint64_t id(const std::string& kmer) {
        // Searches the fixture's own texts so that no pointer into a temporary argument reaches
        // the factory, whose records point at the bases they were first seen in. A miss marks the
        // test as failed but carries on with id 0, which is also the id of a real k-mer.
        for (const std::string& t : texts)
            if (const size_t p = t.find(kmer); p != std::string::npos) return id(t.data() + p);
        ADD_FAILURE() << kmer << " is no k-mer of the fixture";
        return 0;
    }
    // A vertex of its own for the k-mer, as a thread's start vertex.
    KmerVertex start(const std::string& kmer) {
        MultiSampleKmerVertex record;
        const uint64_t x = id(kmer);
        record.kmer = factory.kmer(x);
        record.kmerIndex = int32_t(x);
        record.id = graph.takeVertexId();
        const KmerVertex v = graph.addVertex(record);
        // Only a k-mer that counts as unique is registered; later steps to it then find this
        // vertex instead of making another.
        if (builder.nonUniqueCount[x] == 0) builder.uniqueKmerVertex[x] = v;
        return v;
    }

    std::vector<std::string> texts;
    std::vector<uint64_t> ids;
    // The factory and the counter come before the graph and the builder, which are given their
    // addresses during construction.
    KMerFactory factory;
    int32_t counter = 0;
    SeqKmerGraph graph{3, &counter, 1};
    ReadSequenceKmerGraphBuilder builder;
};

// The result points into bases, so the string must outlive it; the tests pass the fixture's own
// text.
SequenceForKmers sequence(const std::string& bases, int32_t weight, bool isRef) {
    return SequenceForKmers{isRef ? "ref" : "read", bases.c_str(), 0, int32_t(bases.size()), weight, isRef};
}

TEST(ExtendChainByOne, ThreadsNewVerticesAndGrowsRepeatedTransitions) {
    ChainFixture f({"ACGTA"});
    const SequenceForKmers read = sequence(f.texts[0], 2, false);
    const KmerVertex acg = f.start("ACG");
    const KmerVertex cgt = f.builder.extendChainByOne(f.graph, acg, read, f.id("CGT"));
    EXPECT_NE(cgt, acg);
    // The start vertex took id 0 from the shared counter, so the first extension gets 1.
    EXPECT_EQ(f.graph.vertexData(cgt).id, 1);
    EXPECT_EQ(f.graph.vertexData(cgt).kmerIndex, int32_t(f.id("CGT")));
    EXPECT_EQ(f.graph.vertexData(cgt).kmer, f.factory.kmer(f.id("CGT")));
    EXPECT_FALSE(f.graph.vertexData(cgt).isRef);
    EXPECT_EQ(f.builder.uniqueKmerVertex[f.id("CGT")], cgt);  // registered: unique k-mer

    // The same transition again: the registered vertex, one edge, weights summed.
    EXPECT_EQ(f.builder.extendChainByOne(f.graph, acg, sequence(f.texts[0], 3, false), f.id("CGT")), cgt);
    ASSERT_EQ(boost::num_edges(f.graph.storage()), 1u);
    const MultiSampleEdge& e = f.graph.edgeData(*boost::edges(f.graph.storage()).first);
    // 2 from the first step plus 3 from the second.
    EXPECT_EQ(e.multiplicity, 5);
    EXPECT_FALSE(e.isRef);
    EXPECT_EQ(boost::num_vertices(f.graph.storage()), 2u);

    // A repeated k-mer gets a vertex per occurrence and none is registered.
    f.builder.nonUniqueCount[f.id("GTA")] = 1;
    // The second step makes a new vertex although cgt already has an edge to a GTA vertex: for a
    // repeated k-mer that edge is not followed.
    const KmerVertex gta1 = f.builder.extendChainByOne(f.graph, cgt, read, f.id("GTA"));
    const KmerVertex gta2 = f.builder.extendChainByOne(f.graph, cgt, read, f.id("GTA"));
    EXPECT_NE(gta1, gta2);
    EXPECT_EQ(f.builder.uniqueKmerVertex[f.id("GTA")], SeqKmerGraph::nullVertex());
    // One id each for acg, cgt, gta1 and gta2.
    EXPECT_EQ(f.counter, 4);
}

TEST(ExtendChainByOne, ReferenceEdgesMarkVerticesAndTheReferenceMayNotJoinUniqueVertices) {
    ChainFixture f({"ACGTAC"});
    const SequenceForKmers ref = sequence(f.texts[0], 1, true);
    const SequenceForKmers read = sequence(f.texts[0], 1, false);
    const KmerVertex acg = f.start("ACG");
    const KmerVertex cgt = f.builder.extendChainByOne(f.graph, acg, ref, f.id("CGT"));
    // acg was added unmarked; the reference edge marks both of its ends.
    EXPECT_TRUE(f.graph.vertexData(acg).isRef);
    EXPECT_TRUE(f.graph.vertexData(cgt).isRef);
    EXPECT_TRUE(f.graph.edgeData(*boost::edges(f.graph.storage()).first).isRef);
    const KmerVertex gta = f.builder.extendChainByOne(f.graph, cgt, read, f.id("GTA"));
    const size_t edgesBefore = boost::num_edges(f.graph.storage());
    try {
        // GTA and CGT do not overlap by two bases. The step goes by the id it is handed, so a join
        // can be forced without a text that repeats.
        f.builder.extendChainByOne(f.graph, gta, ref, f.id("CGT"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "unique vertex merged into the reference graph " + kmerVertexName(f.graph, gta) + " -> " +
                      kmerVertexName(f.graph, cgt));
        // Spells the names out as vertex id and k-mer, so a change in kmerVertexName cannot slip
        // through the comparison above.
        EXPECT_EQ(std::string(e.what()), "unique vertex merged into the reference graph MV_2_GTA -> MV_1_CGT");
    }
    EXPECT_EQ(boost::num_edges(f.graph.storage()), edgesBefore);  // what was added stays
    // Relaxed threading lets it join with a reference edge.
    f.builder.refMayJoinExisting = true;
    EXPECT_EQ(f.builder.extendChainByOne(f.graph, gta, ref, f.id("CGT")), cgt);
    // A read step created gta, so its mark can only come from the new reference edge.
    EXPECT_TRUE(f.graph.vertexData(gta).isRef);
}

TEST(ExtendChainByOne, TheReferenceSourceKmerIsNotReenteredWithoutRelaxedThreading) {
    ChainFixture f({"ACGAC"});
    const SequenceForKmers read = sequence(f.texts[0], 1, false);
    const KmerVertex acg = f.start("ACG");
    // Set by hand, since no reference is threaded here. ACG is unique and registered, so this
    // index alone keeps the read from joining acg.
    f.builder.refSourceKmerIndex = int32_t(f.id("ACG"));
    const KmerVertex cga = f.builder.extendChainByOne(f.graph, acg, read, f.id("CGA"));
    const KmerVertex gac = f.builder.extendChainByOne(f.graph, cga, read, f.id("GAC"));
    const KmerVertex second = f.builder.extendChainByOne(f.graph, gac, read, f.id("ACG"));
    EXPECT_NE(second, acg);
    // The copy does not displace the original in the table.
    EXPECT_EQ(f.builder.uniqueKmerVertex[f.id("ACG")], acg);
    f.builder.refMayJoinExisting = true;
    // gac already leads to the copy, yet with the flag set the registered vertex wins.
    EXPECT_EQ(f.builder.extendChainByOne(f.graph, gac, read, f.id("ACG")), acg);
}

TEST(ExtendChainByOne, BadKmerSize) {
    KMerFactory factory;
    try {
        ReadSequenceKmerGraphBuilder b(0, &factory);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad minkKmerSize");
    }
}

TEST(PathBases, ForwardAndBackwardSpelling) {
    ChainFixture f({"ACGTAC"});
    const SequenceForKmers read = sequence(f.texts[0], 1, false);
    const KmerVertex acg = f.start("ACG");
    const KmerVertex cgt = f.builder.extendChainByOne(f.graph, acg, read, f.id("CGT"));
    const KmerVertex gta = f.builder.extendChainByOne(f.graph, cgt, read, f.id("GTA"));
    // Starts non-empty to show that the bases are appended, not assigned.
    std::string out = "x";
    appendPathSuffixBases(f.graph, {acg, cgt, gta}, out);
    EXPECT_EQ(out, "xGTA");
    out.clear();
    // Collected walking back from gta: the head's k-mer comes reversed.
    appendPathBasesBackward(f.graph, {gta, cgt, acg}, out);
    // A from gta, T from cgt, then ACG reversed as GCA: together ACGTA read backwards.
    EXPECT_EQ(out, "ATGCA");
    out.clear();
    appendPathBasesBackward(f.graph, {acg, cgt}, out);
    // acg, the one vertex without an incoming edge, gives its whole k-mer reversed even when it is
    // listed first; cgt still adds just its T.
    EXPECT_EQ(out, "GCAT");
}

}  // namespace
}  // namespace plx::GRAPH
