#include "algo/kmergraph/readthreading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/kmergraph/graphdot.h"
#include "graphfixture.h"
#include "support/testsupport.h"

namespace plx::GRAPH {
namespace {

const char* const kSampleA = "sampleA";
const char* const kSampleB = "sampleB";

// A region's sequence list over bases it keeps alive.
struct Region {
    Region() : list(1, 0) {}

    void add(const char* name, const char* sample, const std::string& bases, int32_t start,
             int32_t stop, int32_t weight, bool isRef) {
        texts.push_back(bases);
        list.addSequence(name, sample, texts.back().c_str(), start, stop, weight, isRef);
    }
    void ref(const std::string& bases, const char* name = "ref") {
        add(name, kSampleA, bases, 0, int32_t(bases.size()), 1, true);
    }
    void read(const std::string& bases, const char* sample = kSampleA, int32_t weight = 1) {
        add("read", sample, bases, 0, int32_t(bases.size()), weight, false);
    }

    std::deque<std::string> texts;
    ReadSequenceList list;
};

struct BuildOptions {
    bool allUnique = false;
    bool allowRepeatedRefKmers = false;
    bool startAtExistingOnly = false;
    bool countBackwards = true;
    bool countThroughBranches = false;
};

// A builder and the graph of one build over a region.
struct Build {
    Build(const Region& region, int32_t k, BuildOptions o = {})
        : builder(k, &factory, &region.list, o.startAtExistingOnly, 1, o.allowRepeatedRefKmers) {
        builder.countBackwards = o.countBackwards;
        builder.countThroughBranches = o.countThroughBranches;
        graph = o.allUnique ? builder.buildGraphAllUnique(&counter, 0)
                            : builder.buildGraph(&counter, 0);
    }

    uint64_t id(const std::string& kmer) {
        return factory.getKmerId(kmer.c_str(), kmer.size(), kmerHash(kmer.c_str(), kmer.size()));
    }
    std::string kmerOf(KmerVertex v) const {
        const Kmer* k = graph->vertexData(v).kmer;
        return std::string(k->bases, k->length);
    }
    // "FROM->TO mult/pruning", "ref" appended for reference edges; in edge
    // order.
    std::vector<std::string> edges() const {
        std::vector<std::string> out;
        const auto& g = graph->storage();
        for (auto [it, end] = boost::edges(g); it != end; ++it) {
            const MultiSampleEdge& e = graph->edgeData(*it);
            out.push_back(kmerOf(boost::source(*it, g)) + "->" + kmerOf(boost::target(*it, g)) +
                          " " + std::to_string(e.multiplicity) + "/" +
                          std::to_string(e.pruningCount()) + (e.isRef ? " ref" : ""));
        }
        return out;
    }
    size_t vertexCount() const { return boost::num_vertices(graph->storage()); }

    KMerFactory factory;
    int32_t counter = 0;
    ReadSequenceKmerGraphBuilder builder;
    std::unique_ptr<SeqKmerGraph> graph;
};

using Edges = std::vector<std::string>;

TEST(ReadThreading, ReferenceAndReadsThreadIntoOneGraph) {
    Region r;
    r.ref("ACGTTGCA");
    r.read("GTTGCC");  // leaves the reference after GCA's predecessor
    r.read("CGTTG", kSampleA, 2);
    Build b(r, 3);
    ASSERT_TRUE(b.graph);
    EXPECT_TRUE(b.builder.built);
    EXPECT_EQ(b.edges(), (Edges{"ACG->CGT 4/4 ref", "CGT->GTT 4/4 ref", "GTT->TTG 4/4 ref",
                                "TTG->TGC 2/2 ref", "TGC->GCA 1/1 ref", "TGC->GCC 1/1"}));
    // The first read credits the two edges before its start k-mer, the
    // second read the one edge before its own.
    EXPECT_EQ(b.vertexCount(), 7u);
    EXPECT_EQ(b.kmerOf(b.graph->refSource), "ACG");
    EXPECT_EQ(b.kmerOf(b.graph->refSink), "GCA");
    EXPECT_EQ(b.graph->refSourceKmerIndex, int32_t(b.id("ACG")));
    EXPECT_EQ(b.graph->refSinkKmerIndex, int32_t(b.id("GCA")));
    EXPECT_EQ(b.builder.refSourceKmerIndex, int32_t(b.id("ACG")));
    // Unique k-mers are registered and marked.
    const KmerVertex tgc = b.builder.uniqueKmerVertex[b.id("TGC")];
    ASSERT_NE(tgc, SeqKmerGraph::nullVertex());
    EXPECT_EQ(b.graph->vertexData(tgc).marker, '+');
    EXPECT_EQ(b.counter, 7);

    // Without backward counting only the threaded transitions count.
    EXPECT_EQ(Build(r, 3, {.countBackwards = false}).edges(),
              (Edges{"ACG->CGT 1/1 ref", "CGT->GTT 3/3 ref", "GTT->TTG 4/4 ref", "TTG->TGC 2/2 ref",
                     "TGC->GCA 1/1 ref", "TGC->GCC 1/1"}));
}

TEST(ReadThreading, BackwardCountingStopsAtBranchesUnlessAllowed) {
    Region r;
    r.ref("ACGTTGCA");
    r.read("TCGTTG");  // joins CGT, which then has two in-edges
    r.read("CGTTG", kSampleA, 4);
    for (const bool through : {false, true}) {
        // The last read credits both edges into CGT, or neither.
        const std::string into = through ? "5/5" : "1/1";
        EXPECT_EQ(Build(r, 3, {.countThroughBranches = through}).edges(),
                  (Edges{"ACG->CGT " + into + " ref", "CGT->GTT 6/6 ref", "GTT->TTG 6/6 ref",
                         "TTG->TGC 1/1 ref", "TGC->GCA 1/1 ref", "TCG->CGT " + into}))
            << "through branches: " << through;
    }
}

TEST(ReadThreading, SegmentsArePreparedFromPositionZeroAndThreadedFromTheirStart) {
    struct Case {
        const char* what;
        std::string bases;
        int32_t start, stop;
        size_t indexes;  // 0: dropped
        Edges edges;
    } cases[] = {
        {"stop - start = k: indexed, never threaded", "TTTACG", 3, 6, 4, {"ACG->CGA 1/1 ref"}},
        {"shorter than k: dropped", "ACGAC", 3, 5, 0, {"ACG->CGA 1/1 ref"}},
        // Threading starts at CGA (position 2) and credits the reference
        // edge into it backwards; the read's own ACC and CCG stay out.
        {"a later piece of a read", "ACCGAT", 2, 6, 4, {"ACG->CGA 2/2 ref", "CGA->GAT 1/1"}},
    };
    for (const Case& c : cases) {
        Region r;
        r.ref("ACGA");
        r.add("piece", kSampleA, c.bases, c.start, c.stop, 1, false);
        Build b(r, 3);
        ASSERT_TRUE(b.graph) << c.what;
        size_t indexes = 0;
        for (const SampleSequences& s : b.builder.samples)
            for (const KmerSequence& q : s.sequences)
                if (!q.sequence->isRef) indexes = q.kmerIndexes.size();
        EXPECT_EQ(indexes, c.indexes) << c.what;
        // Every prepared index names the k-mer at its position.
        for (const KmerSequence& q : b.builder.samples[0].sequences)
            for (size_t p = 0; p < q.kmerIndexes.size(); ++p)
                EXPECT_EQ(std::string(b.factory.kmerBases(q.kmerIndexes[p]), 3),
                          std::string(q.sequence->bases + p, 3))
                    << c.what << " at " << p;
        EXPECT_EQ(b.edges(), c.edges) << c.what;
    }
}

// Reads are indexed in groups, partly side by side; the indexes must still
// name each window and number new k-mers in order of first occurrence over
// the list, also across a reference in the middle of the reads.
TEST(ReadThreading, KmerIdsFollowFirstOccurrenceOverTheList) {
    constexpr int32_t k = 7, refLen = 200, readLen = 50;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> base(0, 3), at(0, refLen - readLen), odds(0, 39);
    std::string ref(refLen, 'A');
    for (char& c : ref) c = "ACGT"[base(rng)];
    Region r;
    r.ref(ref);
    for (int i = 0; i < 70; ++i) {
        if (i == 37) r.ref(ref.substr(50, 100), "second");
        std::string read = ref.substr(size_t(at(rng)), readLen);
        for (char& c : read) {
            const int roll = odds(rng);
            if (roll == 0) c = "ACGT"[base(rng)];
            if (roll == 1) c = 'N';
        }
        if (i % 9 == 4) read = read.substr(0, k + 1);  // short reads end walks early
        r.read(read);
    }
    KMerFactory factory;
    ReadSequenceKmerGraphBuilder builder(k, &factory, &r.list);
    ASSERT_EQ(builder.samples.size(), 1u);
    std::map<std::string, uint32_t> ids;
    size_t checked = 0;
    for (const KmerSequence& q : builder.samples[0].sequences) {
        for (size_t p = 0; p < q.kmerIndexes.size(); ++p) {
            const std::string window(q.sequence->bases + p, k);
            const auto [it, added] = ids.emplace(window, uint32_t(ids.size()));
            ASSERT_EQ(q.kmerIndexes[p], it->second) << window << " of " << q.sequence->bases;
            ++checked;
        }
    }
    EXPECT_EQ(factory.size(), ids.size());
    EXPECT_GT(checked, 2000u);
}

TEST(ReadThreading, RepeatCountsAndARepeatingReference) {
    {
        // ACGTCGAT repeats no 3-mer; with k 2 it repeats CG.
        Region r;
        r.ref("ACGTCGAT");
        EXPECT_TRUE(Build(r, 3).graph);
        Build refused(r, 2);
        EXPECT_FALSE(refused.graph);
        EXPECT_TRUE(refused.builder.samples.empty());
        EXPECT_EQ(refused.builder.nonUniqueCount[refused.id("CG")], 1);
        Build allowed(r, 2, {.allowRepeatedRefKmers = true});
        ASSERT_TRUE(allowed.graph);
        // The repeated CG gets a vertex per occurrence.
        EXPECT_EQ(allowed.vertexCount(), 7u);
        EXPECT_EQ(allowed.builder.uniqueKmerVertex[allowed.id("CG")], SeqKmerGraph::nullVertex());
    }
    {
        // Repeated in two reads: 2; three times in one read: 1. A read's
        // repeats do not refuse the build.
        Region r;
        r.ref("GGGCCC");
        r.read("ACGTACG");
        r.read("ACGTTACG");
        r.read("TTCATCATCAT");
        Build b(r, 3);
        ASSERT_TRUE(b.graph);
        EXPECT_EQ(b.builder.nonUniqueCount[b.id("ACG")], 2);
        EXPECT_EQ(b.builder.nonUniqueCount[b.id("CAT")], 1);
        EXPECT_EQ(b.builder.nonUniqueCount[b.id("TCA")], 1);
        EXPECT_EQ(b.builder.nonUniqueCount[b.id("CGT")], 0);
        EXPECT_EQ(b.builder.nonUniqueCount[b.id("GGG")], 0);
    }
    {
        // No start candidate (positions start .. stop - k - 1) is unique: the
        // read is not threaded, though its last k-mer is unique.
        Region r;
        r.ref("GGGCCC");
        r.read("ATATATG");
        Build b(r, 3);
        ASSERT_TRUE(b.graph);
        EXPECT_EQ(b.vertexCount(), 4u);
        EXPECT_EQ(b.builder.nonUniqueCount[b.id("ATG")], 0);
    }
}

TEST(ReadThreading, ReadsAlongTheReferenceAddWeightOnlyAndSamplesKeepTheirOwnCounts) {
    Region r;
    r.ref("AACCGGTT");
    r.read("CCGGT", kSampleA);
    r.read("CCGGT", kSampleA);
    r.read("ACCGG", kSampleB, 5);
    Build b(r, 3);
    ASSERT_TRUE(b.graph);
    EXPECT_EQ(b.vertexCount(), 6u);
    // Sample A (the reference and two reads) passes CGG->GGT three times,
    // kept as one per-sample count; where sample B (weight 5) passes too,
    // the larger sample's count is kept.
    EXPECT_EQ(b.edges(), (Edges{"AAC->ACC 8/5 ref", "ACC->CCG 8/5 ref", "CCG->CGG 8/5 ref",
                                "CGG->GGT 3/3 ref", "GGT->GTT 1/1 ref"}));
    ASSERT_EQ(b.builder.samples.size(), 2u);
    EXPECT_EQ(b.builder.samples[0].sampleKey, kSampleA);
    EXPECT_EQ(b.builder.samples[0].sequences.size(), 3u);
    EXPECT_EQ(b.builder.samples[1].sequences.size(), 1u);
}

TEST(ReadThreading, AVertexEnteredFromTwoSidesInTurnCreditsEachEdge) {
    // TTG is entered from GTT by the reference-like reads and from ATT by
    // the others, alternately: each pass must grow the edge it took.
    Region r;
    r.ref("ACGTTGCA");
    for (int i = 0; i < 2; ++i) {
        r.read("CGTTGC");
        r.read("ACATTGC");
    }
    r.read("CGTTGC");
    Build b(r, 3, {.countBackwards = false});
    ASSERT_TRUE(b.graph);
    const Edges expected{"ACG->CGT 1/1 ref", "CGT->GTT 4/4 ref", "GTT->TTG 4/4 ref",
                         "TTG->TGC 6/6 ref", "TGC->GCA 1/1 ref", "ACA->CAT 2/2",
                         "CAT->ATT 2/2",     "ATT->TTG 2/2"};
    EXPECT_EQ(b.edges(), expected);
    // A second build by the same builder starts from a fresh graph.
    b.graph = b.builder.buildGraph(&b.counter, 0);
    ASSERT_TRUE(b.graph);
    EXPECT_EQ(b.edges(), expected);
}

TEST(ReadThreading, ReadsReenteringTheReferenceSourceShareOneCopyOfIt) {
    // ACG is unique but the reference's first k-mer: the first read makes
    // a copy of its vertex, the second finds that copy by its k-mer, and
    // both join the reference at CGT.
    Region r;
    r.ref("ACGTTGCA");
    r.read("TTACGTT");
    r.read("TTACGTT");
    Build b(r, 3, {.countBackwards = false});
    ASSERT_TRUE(b.graph);
    EXPECT_EQ(b.vertexCount(), 9u);
    EXPECT_EQ(b.edges(), (Edges{"ACG->CGT 1/1 ref", "CGT->GTT 3/3 ref", "GTT->TTG 1/1 ref",
                                "TTG->TGC 1/1 ref", "TGC->GCA 1/1 ref", "TTA->TAC 2/2",
                                "TAC->ACG 2/2", "ACG->CGT 2/2"}));
}

TEST(ReadThreading, StartAtExistingOnlyWaitsForAKnownVertex) {
    Region r;
    r.ref("ACGTTGCA");
    r.read("CCCGTTGG");  // CCC and CCG are new; CGT exists
    Build b(r, 3, {.startAtExistingOnly = true});
    ASSERT_TRUE(b.graph);
    EXPECT_EQ(b.edges(), (Edges{"ACG->CGT 2/2 ref", "CGT->GTT 2/2 ref", "GTT->TTG 2/2 ref",
                                "TTG->TGC 1/1 ref", "TGC->GCA 1/1 ref", "TTG->TGG 1/1"}));
    // A read that meets no known k-mer is not threaded.
    Region lone;
    lone.ref("ACGTTGCA");
    lone.read("CCCCAAAA");
    EXPECT_EQ(Build(lone, 3, {.startAtExistingOnly = true}).vertexCount(), 6u);
    // Otherwise it starts at CCA, its first unique k-mer, and each AAA gets
    // a vertex of its own.
    EXPECT_EQ(Build(lone, 3).vertexCount(), 10u);
}

TEST(ReadThreading, RelaxedThreadingMakesCycles) {
    {
        Region r;
        r.ref("GGGCC");
        r.read("AAAAA");
        Build b(r, 3, {.allUnique = true});
        ASSERT_TRUE(b.graph);
        const KmerVertex aaa = b.builder.uniqueKmerVertex[b.id("AAA")];
        ASSERT_NE(aaa, SeqKmerGraph::nullVertex());
        EXPECT_EQ(b.vertexCount(), 4u);
        EXPECT_EQ(b.edges(), (Edges{"GGG->GGC 1/1 ref", "GGC->GCC 1/1 ref", "AAA->AAA 2/2"}));
        EXPECT_FALSE(b.builder.countBackwards);
        EXPECT_TRUE(b.builder.refMayJoinExisting);
    }
    {
        // A repeating reference joins its own vertices with reference edges;
        // the normal build would refuse it.
        Region r;
        r.ref("ACGTACGTT");
        Build b(r, 3, {.allUnique = true});
        ASSERT_TRUE(b.graph);
        EXPECT_EQ(b.edges(), (Edges{"ACG->CGT 2/2 ref", "CGT->GTA 1/1 ref", "GTA->TAC 1/1 ref",
                                    "TAC->ACG 1/1 ref", "CGT->GTT 1/1 ref"}));
        EXPECT_EQ(b.kmerOf(b.graph->refSink), "GTT");
        EXPECT_FALSE(Build(r, 3).graph);
    }
}

TEST(ReadThreading, ASecondReferenceFails) {
    struct Case {
        std::string second, message;
    } cases[] = {
        // Nothing shared: found once threaded.
        {"TTTGGG", "Found two refSources! prev: 0, new: 4 MV_4_TTT"},
        // Shared k-mers: the chain extension refuses the join first.
        {"TTACGT", "unique vertex merged into the reference graph MV_5_TAC -> MV_1_ACG"},
    };
    for (const Case& c : cases) {
        Region r;
        r.ref("CACGTA");
        r.ref(c.second, "ref2");
        KMerFactory factory;
        int32_t counter = 0;
        ReadSequenceKmerGraphBuilder builder(3, &factory, &r.list);
        EXPECT_EQ(testsupport::errorOf([&] { builder.buildGraph(&counter, 0); }), c.message);
        EXPECT_FALSE(builder.built);
        for (const KmerVertex v : builder.uniqueKmerVertex)
            EXPECT_EQ(v, SeqKmerGraph::nullVertex());
    }
}

TEST(ReadThreading, IUPACBasesDoNotShareASuccessor) {
    // R and Y would both use the fifth cache slot of ACG: the second read
    // would take CGR's index for CGY.
    Region r;
    r.ref("TTACGRTT");
    r.read("GACGYTG");
    r.read("GACGRTG");
    Build b(r, 3);
    ASSERT_TRUE(b.graph);
    for (const KmerSequence& q : b.builder.samples[0].sequences)
        for (size_t p = 0; p < q.kmerIndexes.size(); ++p)
            EXPECT_EQ(std::string(b.factory.kmerBases(q.kmerIndexes[p]), 3),
                      std::string(q.sequence->bases + p, 3))
                << q.sequence->bases << " at " << p;
    EXPECT_NE(b.builder.uniqueKmerVertex[b.id("CGY")], SeqKmerGraph::nullVertex());
    EXPECT_NE(b.id("CGY"), b.id("CGR"));
}

TEST(ReadThreading, EvidenceFromEveryPositionFromStart) {
    Region r;
    r.ref("ACGTTG");
    r.add("read", kSampleA, "GGACGTT", 2, 7, 1, false);
    Build b(r, 3);
    std::vector<int32_t> toNode(b.factory.size(), -1);
    toNode[b.id("ACG")] = 0;
    toNode[b.id("GTT")] = 1;
    std::vector<EvidenceSlot> slots(4);
    b.builder.collectKmerEvidence(toNode, slots, 2);
    const auto positions = [](const EvidenceSlot& s) {
        std::vector<int32_t> out;
        for (const KmerEvidence& e : s.entries) out.push_back(e.position);
        return out;
    };
    EXPECT_EQ(positions(slots[0]), std::vector<int32_t>{0});
    EXPECT_EQ(positions(slots[1]), std::vector<int32_t>{2});
    EXPECT_EQ(positions(slots[2]), std::vector<int32_t>{2});
    EXPECT_EQ(positions(slots[3]), std::vector<int32_t>{4});
    EXPECT_TRUE(slots[2].entries[0].sequence == &r.list.sequences[1].sequence);
    // Tables that do not fit are refused.
    std::vector<EvidenceSlot> few(3);
    EXPECT_THROW(b.builder.collectKmerEvidence(toNode, few, 2), std::invalid_argument);
    EXPECT_THROW(b.builder.collectKmerEvidence(toNode, slots, 1), std::invalid_argument);
    EXPECT_THROW(b.builder.collectKmerEvidence({0}, slots, 2), std::invalid_argument);
}

TEST(ReadThreading, BadKmerSize) {
    Region r;
    r.ref("ACGT");
    KMerFactory factory;
    for (int32_t k : {0, -3})
        EXPECT_EQ(
            testsupport::errorOf([&] { ReadSequenceKmerGraphBuilder b(k, &factory, &r.list); }),
            "bad minkKmerSize");
}

TEST(ReadThreading, EverySequenceDumpsAGraphThatGraphvizReads) {
    Region r;
    r.ref("ACGTTGCA");
    r.read("GTTGCC", kSampleB);
    r.add("short", kSampleB, "TTG", 0, 3, 1, false);  // prepared, not threaded: dumped too
    KMerFactory factory;
    int32_t counter = 0;
    ReadSequenceKmerGraphBuilder builder(3, &factory, &r.list);
    ::testing::internal::CaptureStderr();
    const auto graph = builder.buildGraph(&counter, 0x20);
    const std::string text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(graph);
    std::vector<std::string> names;
    std::vector<std::string> dots;
    for (const std::string& line : testsupport::lines(text)) {
        if (line.rfind("threading_", 0) == 0) {
            names.push_back(line);
            dots.emplace_back();
        } else if (!dots.empty()) {
            dots.back() += line + "\n";
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"threading_3.0.sampleA.ref_0_8.dot",
                                               "threading_3.1.sampleB.read_0_6.dot",
                                               "threading_3.2.sampleB.short_0_3.dot"}));
    EXPECT_EQ(builder.dotCounter, 3);
    ASSERT_EQ(dots.size(), 3u);
    EXPECT_EQ(dots[0].rfind("digraph assemblyGraphs {\n", 0), 0u);
    EXPECT_NE(dots[1].find("MV_6_GCC"), std::string::npos);
    REQUIRE_GRAPHVIZ();
    testsupport::TempDir dir;
    for (size_t i = 0; i < dots.size(); ++i) {
        testsupport::writeFile(dir.file(names[i]), dots[i]);
        expectDotParses(dir.file(names[i]));
    }
}

// Random references with error-free reads sampled from them: the reference
// path spells the reference, no read adds a vertex, and every edge counts
// the reference once and each read that threads it or credits it backwards.
TEST(ReadThreading, ErrorFreeReadsFollowTheReferencePath) {
    constexpr int32_t k = 11, refLen = 300, readLen = 60, reads = 40;
    int built = 0;
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> base(0, 3), at(0, refLen - readLen);
        std::string ref(refLen, 'A');
        for (char& c : ref) c = "ACGT"[base(rng)];
        Region r;
        r.ref(ref);
        std::vector<int32_t> starts;
        for (int i = 0; i < reads; ++i) {
            starts.push_back(at(rng));
            r.read(ref.substr(size_t(starts.back()), readLen), i % 2 ? kSampleA : kSampleB);
        }
        Build b(r, k);
        if (!b.graph) continue;  // the reference repeats an 11-mer
        ++built;
        const auto& g = b.graph->storage();
        EXPECT_EQ(b.vertexCount(), size_t(refLen - k + 1)) << "seed " << seed;
        // Expected multiplicity of the edge from reference k-mer i.
        std::vector<int32_t> expected(size_t(refLen - k), 1);
        for (const int32_t s : starts)
            for (int32_t i = std::max(0, s - k + 1); i <= s + readLen - k - 1; ++i)
                ++expected[size_t(i)];
        std::string spelled = b.kmerOf(b.graph->refSource);
        KmerVertex v = b.graph->refSource;
        for (int32_t i = 0; i < refLen - k; ++i) {
            ASSERT_EQ(boost::out_degree(v, g), 1u) << "seed " << seed << " at " << i;
            const auto e = *boost::out_edges(v, g).first;
            EXPECT_TRUE(b.graph->edgeData(e).isRef);
            EXPECT_EQ(b.graph->edgeData(e).multiplicity, expected[size_t(i)])
                << "seed " << seed << " at " << i;
            v = boost::target(e, g);
            spelled += b.kmerOf(v).back();
        }
        EXPECT_EQ(v, b.graph->refSink);
        EXPECT_EQ(spelled, ref) << "seed " << seed;
    }
    EXPECT_GT(built, 20);
}

// The all-unique build is the de Bruijn graph of the threaded stretches:
// one vertex per distinct k-mer, one edge per distinct (k+1)-mer, whose
// multiplicity is its weighted number of occurrences, repeats included.
TEST(ReadThreading, AllUniqueBuildCountsEveryTransition) {
    constexpr int32_t k = 5;
    for (uint32_t seed = 1; seed <= 10; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> base(0, 3), at(0, 150 - 40);
        std::string ref(150, 'A');
        for (char& c : ref) c = "ACGT"[base(rng)];  // 5-mers repeat at this length
        Region r;
        r.ref(ref);
        std::map<std::string, int32_t> transitions;
        std::map<std::string, int> kmers;
        const auto count = [&](const std::string& s, int32_t weight) {
            for (size_t p = 0; p + k < s.size(); ++p) transitions[s.substr(p, k + 1)] += weight;
            for (size_t p = 0; p + k <= s.size(); ++p) kmers[s.substr(p, k)] = 1;
        };
        count(ref, 1);
        for (int i = 0; i < 30; ++i) {
            const std::string read = ref.substr(size_t(at(rng)), 40);
            r.read(read, kSampleA, 1 + i % 3);
            count(read, 1 + i % 3);
        }
        Build b(r, k, {.allUnique = true});
        ASSERT_TRUE(b.graph);
        EXPECT_EQ(b.vertexCount(), kmers.size()) << "seed " << seed;
        std::map<std::string, int32_t> seen;
        const auto& g = b.graph->storage();
        for (auto [it, end] = boost::edges(g); it != end; ++it) {
            const std::string t =
                b.kmerOf(boost::source(*it, g)) + b.kmerOf(boost::target(*it, g)).back();
            EXPECT_EQ(seen.count(t), 0u) << t;
            seen[t] = b.graph->edgeData(*it).multiplicity;
        }
        EXPECT_EQ(seen, transitions) << "seed " << seed;
    }
}

// Bound at start-up to the process engine and threshold under its tag.
TEST(ReadThreadingLogger, CreatedAtStartUpWithItsTag) {
    const Logger fresh("probe");
    EXPECT_STREQ(kmerGraphBuilderLogger.tag, "KmerGraphBuilder");
    EXPECT_NE(kmerGraphBuilderLogger.engine, nullptr);
    EXPECT_EQ(kmerGraphBuilderLogger.engine, fresh.engine);
    EXPECT_EQ(kmerGraphBuilderLogger.threshold, fresh.threshold);
}

}  // namespace
}  // namespace plx::GRAPH
