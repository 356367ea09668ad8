// The assemblers end to end on small regions, their parameter estimation and
// the sequence-graph clean-ups of the single-graph assembler.
#include "algo/assembler/localassembler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/readclip.h"
#include "support/testreads.h"

namespace plx {
namespace {

using GRAPH::SequenceGraph;
using GRAPH::SeqStringVertex;
using GRAPH::SimpleEdge;

TEST(MultiKmerParameters, ThresholdsAndEstimation) {
    MultiKmerAssembler::initParameters(10, 2, 0.25, 1e-9, 80.0);
    const MultiKmerThresholds& t = multiKmerThresholds();
    EXPECT_DOUBLE_EQ(t.af, 0.25);
    EXPECT_EQ(t.minDepth, 100);
    EXPECT_NEAR(t.z, 6.0, 1e-9);
    EXPECT_GT(t.z, 6.0);  // fifteen additions of 0.2 overshoot in double arithmetic
    EXPECT_DOUBLE_EQ(t.log10Rate, -9.0);

    MultiKmerAssembler deep;
    deep.setMinDepth(1000);
    deep.minKmerSize = 10;
    deep.pruneFactor = 2;
    deep.estimateParameter(150);
    EXPECT_EQ(deep.minKmerSize, 90);
    EXPECT_EQ(deep.pruneFactor, 15);  // quantile 43, capped

    MultiKmerAssembler shallow;
    shallow.setMinDepth(99);
    shallow.minKmerSize = 10;
    shallow.estimateParameter(150);
    EXPECT_EQ(shallow.minKmerSize, 10);
    EXPECT_EQ(shallow.pruneFactor, 2);
}

TEST(MultiKmerParameters, CoverageQuantile) {
    struct Case {
        int32_t n;
        double p, rate, z;
        int32_t expected;
    } cases[] = {
        {1000, 0.1, 1e-9, 6.0, 43},  // e = 100 takes the normal estimate
        {10, 0.5, 0.5, 6.0, 5},      // Poisson: P(X <= 4) = 0.44, P(X <= 5) = 0.62
        {10, 0.5, 1e-9, 6.0, 0},     // rate below P(X = 0)
    };
    for (const Case& c : cases) EXPECT_EQ(kmerCoverageQuantile(c.n, c.p, c.rate, c.z), c.expected) << c.n;
}

// A seeded region: a random reference window and reads tiling it, from the
// reference and from one variant haplotype.
struct LocalassemblerRegion {
    std::string reference;
    std::string variant;
    std::vector<std::unique_ptr<testsupport::TextRead>> reads;
    std::vector<ReadClip> clips;
    Haplotype ref;

    explicit LocalassemblerRegion(uint32_t seed, int32_t length = 300) {
        std::mt19937 rng(seed);
        const char* acgt = "ACGT";
        for (int32_t i = 0; i < length; ++i) reference += acgt[rng() % 4];
        ref.bases = reference.c_str();
        ref.length = reference.size();
        ref.isRef = true;
        ref.location = GenomeLoc{0, 1000, 1000 + length, "chr1"};
        ref.cigar = {uint32_t(length) << 4};
    }
    // The variant haplotype: a SNP at 100 and a 10-base deletion at 140,
    // close enough for reads to carry both.
    void plantVariants() {
        variant = reference;
        variant[100] = variant[100] == 'A' ? 'C' : 'A';
        variant.erase(140, 10);
    }
    void addReads(const std::string& from, int32_t count, int32_t readLength) {
        const int32_t last = int32_t(from.size()) - readLength;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t start = int32_t(int64_t(last) * i / std::max(count - 1, 1));
            auto read = std::make_unique<testsupport::TextRead>(
                1000 + start, std::to_string(readLength) + "M", from.substr(size_t(start), size_t(readLength)));
            ReadClip clip;
            clip.read = read.get();
            clip.qbeg = 0;
            clip.qend = readLength;
            clip.rbeg = Locus(read->pos);
            clip.rend = Locus(read->end);
            clip.alignBeg = clip.rbeg;
            clip.alignEnd = clip.rend;
            clips.push_back(clip);
            reads.push_back(std::move(read));
        }
    }
};

bool holds(const AssemblyResultSet& set, const std::string& bases) {
    for (const auto& h : set.haplotypes)
        if (h->sequence() == bases) return true;
    return false;
}

void expectSpansWindow(const AssemblyResultSet& set, const Haplotype& ref) {
    for (const auto& h : set.haplotypes) {
        EXPECT_EQ(h->location.start, ref.location.start);
        int64_t span = 0;
        for (uint32_t e : h->cigar)
            if ((e & 0xf) == 0 || (e & 0xf) == 2) span += e >> 4;
        EXPECT_EQ(span, int64_t(ref.length)) << h->toString(false);
    }
}

TEST(LocalAssemblers, RecoverTheVariantHaplotype) {
    MultiKmerAssembler::initParameters(10, 2, 0.25, 1e-9, 80.0);
    LocalassemblerRegion region(7);
    region.plantVariants();
    region.addReads(region.reference, 30, 100);
    region.addReads(region.variant, 30, 100);
    const std::vector<int32_t> kmerSizes{10, 25};

    HCLocalAssembler hc;
    hc.kmerSizes = &kmerSizes;
    auto hcList = hc.addReads(region.clips, region.ref, {}, nullptr, 10);
    EXPECT_EQ(hcList->segmentCount, 60);
    AssemblyResultSet hcSet;
    hc.assemble(hcList.get(), region.ref, &hcSet);
    ASSERT_FALSE(hcSet.haplotypes.empty());
    EXPECT_EQ(hcSet.haplotypes[0]->sequence(), region.reference);
    EXPECT_TRUE(holds(hcSet, region.variant));
    expectSpansWindow(hcSet, region.ref);

    MultiKmerAssembler mk;
    mk.minKmerSize = mk.maxKmerSize = 10;
    mk.setMinDepth(60);
    auto mkList = mk.addReads(region.clips, region.ref, {}, nullptr, 10, std::vector<double>(300, 0.0));
    AssemblyResultSet mkSet;
    mk.assemble(mkList.get(), region.ref, &mkSet);
    ASSERT_FALSE(mkSet.haplotypes.empty());
    EXPECT_EQ(mkSet.haplotypes[0]->sequence(), region.reference);
    EXPECT_TRUE(holds(mkSet, region.variant));
    EXPECT_EQ(mk.maxKmerSize, 100);  // raised to the longest read
    expectSpansWindow(mkSet, region.ref);
}

TEST(LocalAssemblers, GivenAllelesAndNoReads) {
    LocalassemblerRegion region(11);
    region.plantVariants();
    Haplotype allele;
    allele.bases = region.variant.c_str();
    allele.length = region.variant.size();
    const std::vector<int32_t> kmerSizes{10, 25};

    HCLocalAssembler hc;
    hc.kmerSizes = &kmerSizes;
    auto list = hc.addReads({}, region.ref, {}, nullptr, 10);
    EXPECT_EQ(avgReadLen(*list), 0);
    AssemblyResultSet only;
    hc.assemble(list.get(), region.ref, &only);
    ASSERT_EQ(only.haplotypes.size(), 1u);
    EXPECT_TRUE(only.haplotypes[0]->isRef);

    // A given allele weighs 1000 and needs no read to become a haplotype.
    auto withAllele = hc.addReads({}, region.ref, {&allele}, nullptr, 10);
    ASSERT_EQ(withAllele->sequences.size(), 2u);
    EXPECT_EQ(withAllele->sequences[1].sequence.weight, 1000);
    EXPECT_STREQ(withAllele->sequences[1].sequence.name, "activeAllele");
    EXPECT_STREQ(withAllele->sequences[0].sample, withAllele->sequences[1].sample);
    AssemblyResultSet set;
    hc.assemble(withAllele.get(), region.ref, &set);
    EXPECT_TRUE(holds(set, region.variant));
}

TEST(LocalAssemblers, NocallBasesAndOverlappingMates) {
    LocalassemblerRegion region(13, 120);
    region.addReads(region.reference, 2, 100);  // at 0 and 20
    char& base = region.reads[1]->baseText[10];  // reference position 30
    base = base == 'A' ? 'C' : 'A';
    std::vector<double> loci(120, 0.0);
    loci[30] = 95.0;

    MultiKmerAssembler mk;
    mk.minBaseQual = 10;
    mk.nocallQualThreshold = 90.0;
    // Without cleaning the mismatch stays.
    EXPECT_EQ(mk.addReads(region.clips, region.ref, {}, nullptr, 10, loci)->segmentCount, 2);
    // With it the mismatch at a locus at the threshold loses its quality.
    mk.cleanNocallBase = true;
    auto cleaned = mk.addReads(region.clips, region.ref, {}, nullptr, 10, loci);
    ASSERT_EQ(cleaned->segmentCount, 3);
    EXPECT_EQ(cleaned->sequences[2].sequence.stop, 10);
    EXPECT_EQ(cleaned->sequences[3].sequence.start, 11);
    loci[30] = 89.0;
    EXPECT_EQ(mk.addReads(region.clips, region.ref, {}, nullptr, 10, loci)->segmentCount, 2);

    // Overlapping mates disagree there: both lose that base.
    region.reads[0]->name = region.reads[1]->name;
    if (region.clips[0].linkMate(region.clips[1])) {
        HCLocalAssembler hc;
        hc.minBaseQual = 10;
        EXPECT_EQ(hc.addReads(region.clips, region.ref, {}, nullptr, 10)->segmentCount, 4);
    } else {
        ADD_FAILURE() << "the fixture's reads do not link as mates";
    }
}

TEST(SingleGraphAssembler, FallsBackToLargerSizesThenGivesUp) {
    // A tandem repeat repeats every k-mer, so every size fails; the last
    // fallback allows repeated reference k-mers and low complexity, and
    // keeps its graph.
    LocalassemblerRegion region(3, 100);
    std::string repeat;
    while (repeat.size() < 100) repeat += "ACGTTGCA";
    repeat.resize(100);
    region.reference = repeat;
    region.ref.bases = region.reference.c_str();
    const std::vector<int32_t> kmerSizes{10};
    HCLocalAssembler hc;
    hc.kmerSizes = &kmerSizes;
    hc.debugFlags = 4;
    auto list = hc.addReads({}, region.ref, {}, nullptr, 10);
    AssemblyResultSet set;
    testing::internal::CaptureStderr();
    hc.assemble(list.get(), region.ref, &set);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("chr1:1000-1100-sequenceGraph.70.0.0.raw_readthreading_graph.dot"), std::string::npos);
    EXPECT_EQ(err.find("sequenceGraph.60."), std::string::npos);
    EXPECT_NE(err.find("chr1:1000-1100-sequenceGraph.70.0.0.pruneLowWeightChains.dot"), std::string::npos);
    EXPECT_EQ(set.haplotypes.size(), 1u);

    // A reference shorter than the only size: status 0 is kept, so no
    // larger size is tried.
    const std::vector<int32_t> large{25};
    LocalassemblerRegion shortRegion(5, 20);
    HCLocalAssembler hc2;
    hc2.kmerSizes = &large;
    auto result = hc2.createGraph(list.get(), shortRegion.ref, 25, false, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    EXPECT_FALSE(result->graph);
}

// The rejections of one k-mer size inside createGraph, each shown by the
// input that triggers it and the same input without the trigger.
TEST(SingleGraphAssembler, CreateGraphRejectsCyclesAndLowComplexity) {
    const int32_t k = 10;
    // Reads that carry the reference, one of them wrapping from its middle
    // back to its start: unique k-mers then close a cycle.
    LocalassemblerRegion cyclic(23, 120);
    cyclic.addReads(cyclic.reference, 6, 60);
    LocalassemblerRegion wrapped(23, 120);
    wrapped.addReads(cyclic.reference, 6, 60);
    const std::string wrap = cyclic.reference.substr(60, 40) + cyclic.reference.substr(0, 50);
    wrapped.addReads(wrap, 1, int32_t(wrap.size()));
    // Reads that repeat units found nowhere else: every k-mer of them is
    // repeated, 120 against the reference's 51 unique ones.
    LocalassemblerRegion repetitive(29, 60);
    std::mt19937 rng(31);
    for (int r = 0; r < 3; ++r) {
        std::string unit;
        for (int i = 0; i < 40; ++i) unit += "ACGT"[rng() % 4];
        repetitive.addReads(unit + unit + unit, 1, 120);
    }
    struct Case {
        const char* name;
        LocalassemblerRegion* region;
        bool acceptLowComplexity;
        bool accepted;
    };
    const Case cases[] = {
        {"reference reads", &cyclic, false, true},
        {"a read closing a cycle", &wrapped, false, false},
        {"a cycle even where low complexity is accepted", &wrapped, true, false},
        {"repeated units", &repetitive, false, false},
        {"repeated units, low complexity accepted", &repetitive, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int32_t> kmerSizes{k};
        HCLocalAssembler hc;
        hc.kmerSizes = &kmerSizes;
        auto list = hc.addReads(c.region->clips, c.region->ref, {}, nullptr, k);
        auto result = hc.createGraph(list.get(), c.region->ref, k, c.acceptLowComplexity, false);
        EXPECT_EQ(result != nullptr, c.accepted);
        if (result) {
            EXPECT_EQ(result->status, 2);
        }
    }
}

TEST(SingleGraphAssembler, TracesGraphsWithRepeatedKmers) {
    // Reads repeating a stretch of the reference thread one k-mer into
    // several vertices: the dot dumps come out, the condensed path form
    // (which keys vertices by k-mer) does not.
    LocalassemblerRegion region(17, 120);
    const std::string repeated = region.reference.substr(0, 60) + region.reference.substr(40);
    region.addReads(repeated, 8, 100);
    const std::vector<int32_t> kmerSizes{10};
    HCLocalAssembler hc;
    hc.kmerSizes = &kmerSizes;
    hc.debugFlags = 4;
    auto list = hc.addReads(region.clips, region.ref, {}, nullptr, 10);
    AssemblyResultSet set;
    testing::internal::CaptureStderr();
    hc.assemble(list.get(), region.ref, &set);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("sequenceGraph.10.0.0.raw_readthreading_graph.dot"), std::string::npos);
    EXPECT_NE(err.find("sequenceGraph.10.0.1.cleaned_readthreading_graph.dot"), std::string::npos);
    EXPECT_EQ(err.find("PathGraph_K"), std::string::npos);
    EXPECT_TRUE(holds(set, repeated));  // the duplication is a haplotype
}

struct SeqGraph {
    int32_t counter = 0;
    SequenceGraph graph{5, &counter};
    GRAPH::SeqVertex vertex(const std::string& bases) {
        SeqStringVertex v;
        v.sequence = bases;
        v.id = graph.takeVertexId();
        return graph.addVertex(v);
    }
    void edge(GRAPH::SeqVertex a, GRAPH::SeqVertex b, bool isRef, int32_t m = 1) {
        graph.addEdge(a, b, SimpleEdge(isRef, m));
    }
    std::vector<std::string> sequences() const {
        std::vector<std::string> out;
        for (auto [v, end] = boost::vertices(graph.storage()); v != end; ++v)
            out.push_back(graph.vertexData(*v).sequence);
        return out;
    }
};

TEST(SequenceGraphCleanup, NonReferenceEdgesOutsideTheReferenceEnds) {
    SeqGraph g;
    const auto upstream2 = g.vertex("TT");
    const auto upstream = g.vertex("GG");
    const auto source = g.vertex("ACGTA");
    const auto sink = g.vertex("CCGTA");
    const auto downstream = g.vertex("AAAA");
    g.edge(upstream2, upstream, false);
    g.edge(upstream, source, false);
    g.edge(source, sink, true);
    g.edge(sink, downstream, false);
    cleanNonRefPaths(g.graph);
    EXPECT_EQ(g.sequences(), (std::vector<std::string>{"ACGTA", "CCGTA"}));
    EXPECT_EQ(boost::num_edges(g.graph.storage()), 1u);
}

TEST(SequenceGraphCleanup, AnEdgeReachedTwiceIsRemovedOnce) {
    // W -> X branches to A and B, both into the source: W -> X is reached
    // through both branches.
    SeqGraph g;
    const auto w = g.vertex("TTT"), x = g.vertex("GG"), a = g.vertex("CA"), b = g.vertex("CT");
    const auto source = g.vertex("ACGTA"), sink = g.vertex("CCGTA");
    g.edge(w, x, false);
    g.edge(x, a, false);
    g.edge(x, b, false);
    g.edge(a, source, false);
    g.edge(b, source, false);
    g.edge(source, sink, true);
    cleanNonRefPaths(g.graph);
    EXPECT_EQ(g.sequences(), (std::vector<std::string>{"ACGTA", "CCGTA"}));
    EXPECT_EQ(boost::num_edges(g.graph.storage()), 1u);
}

TEST(SequenceGraphCleanup, StatusOfTheCleanedGraph) {
    HCLocalAssembler hc;
    {
        SeqGraph g;  // one vertex: it gains an empty sink
        g.vertex("ACGTACGT");
        EXPECT_EQ(hc.cleanupSeqGraph(g.graph), 2);
        ASSERT_EQ(boost::num_vertices(g.graph.storage()), 2u);
        const auto e = *boost::edges(g.graph.storage()).first;
        EXPECT_TRUE(g.graph.edgeData(e).isRef);
        EXPECT_EQ(g.graph.edgeData(e).multiplicity, 0);
        EXPECT_EQ(g.graph.vertexData(boost::target(e, g.graph.storage())).sequence, "");
    }
    {
        SeqGraph g;  // no reference edge: no source, everything goes
        const auto a = g.vertex("ACGTA"), b = g.vertex("CC"), c = g.vertex("GG"), d = g.vertex("TTTTT");
        g.edge(a, b, false);
        g.edge(a, c, false);
        g.edge(b, d, false);
        g.edge(c, d, false);
        EXPECT_EQ(hc.cleanupSeqGraph(g.graph), 1);
        EXPECT_EQ(boost::num_vertices(g.graph.storage()), 0u);
    }
}

}  // namespace
}  // namespace plx
