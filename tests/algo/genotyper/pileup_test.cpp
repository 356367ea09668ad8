// The Genotyper pileup: rows and counts of hand-made reads over a small
// window, the fragment clip, overlapping mates scored as one fragment, and
// the pileup block's growth.
#include <gtest/gtest.h>

#include <getopt.h>

#include <cmath>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/genotyper/genotyper.h"
#include "algo/genotyper/recomputedrows.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::TextRead;

class PileupProbeGenotyper : public Genotyper {
  public:
    using Genotyper::Genotyper;
    using VariantCallAlgo::header;
};

constexpr Locus kStart = 100;
// The window [100, 140); reference N at 120.
const std::string kReference = "ACGTACGTACGTACGTACGTNCGTACGTACGTACGTACGT";

// One diploid Genotyper (default min_base_qual 17) over a small reference,
// with two output samples, shared by the tests: its tables take a while.
class GenotyperPileup : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { shared = new Shared; }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    struct Shared {
        testsupport::TempDir dir;
        std::unique_ptr<FAHandle> fa;
        std::unique_ptr<BAMHandle> bam;
        std::unique_ptr<ReadCache> cache;
        AlgoContext context;
        std::unique_ptr<PileupProbeGenotyper> algo;

        Shared() {
            const std::string fasta = dir.file("ref.fa");
            testsupport::writeFile(fasta, ">chr1\n" + std::string(400, 'A') + "\n");
            testsupport::writeFile(fasta + ".fai", "chr1\t400\t6\t400\t401\n");
            fa = std::make_unique<FAHandle>(fasta.c_str());
            bam = openBAMHandle(PLX_TEST_DATA "/small.bam", nullptr, true);
            cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam.get()});
            context.reference = fa.get();
            context.reads = cache.get();
            std::vector<std::string> args{"Genotyper", dir.file("out.vcf")};
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            optind = 1;
            opterr = 0;
            algo = std::make_unique<PileupProbeGenotyper>(&context, int(args.size()), argv.data());
            algo->header.samples = {"S1", "S2"};
        }
    };
    static Shared* shared;

    void SetUp() override {
        engine = std::make_unique<Genotyper::Engine>(&shared->context, shared->algo.get());
        engine->refBuffer.assign(kReference.begin(), kReference.end());
        engine->refStart = kStart;
        engine->refEnd = kStart + Locus(kReference.size());
        engine->refWindow = engine->refBuffer.data();
        groups[0].sampleIndex = 0;
        groups[1].sampleIndex = 1;
    }

    // Points the engine at other tables; before its first window only.
    void useLookup(int32_t ploidy, int32_t minBaseQual) {
        Genotyper::Param param;
        param.ploidy = ploidy;
        param.minBaseQual = minBaseQual;
        Genotyper::initLookup(ownLookup, param);
        engine->lookup = &ownLookup;
    }

    TextRead& addRead(int32_t pos, const std::string& cigar, const std::string& bases,
                      uint8_t qual = 30, uint8_t mapq = 60, int sample = 0) {
        auto& read = *reads.emplace_back(std::make_unique<TextRead>(pos, cigar, bases, qual));
        read.mapq = mapq;
        read.readGroup = &groups[sample];
        return read;
    }

    std::list<Read*> list(std::initializer_list<size_t> indexes) {
        std::list<Read*> out;
        for (size_t k : indexes) out.push_back(reads[k].get());
        return out;
    }

    void pileSingle(std::list<Read*> reads) {
        engine->allocLikelihoodBuffers(int32_t(kReference.size()));
        engine->addSingleReads(reads, kStart, kStart + Locus(kReference.size()));
    }

    std::vector<double> row(int32_t sample, Locus pos) {
        const double* r = engine->likelihoodRow(sample, int32_t(pos - kStart));
        return {r, r + engine->lookup->rowLength};
    }
    std::vector<double> tableRow(const double* r) { return {r, r + engine->lookup->rowLength}; }
    std::vector<double> zeros() {
        return std::vector<double>(size_t(engine->lookup->rowLength), 0.0);
    }
    std::vector<double> sum(const double* a, const double* b) {
        std::vector<double> out(size_t(engine->lookup->rowLength));
        for (size_t g = 0; g < out.size(); ++g) out[g] = a[g] + b[g];
        return out;
    }
    int32_t bases(Locus pos) { return engine->counts(int32_t(pos - kStart)).bases; }
    int32_t deletions(Locus pos) { return engine->counts(int32_t(pos - kStart)).deletions; }

    std::unique_ptr<Genotyper::Engine> engine;
    Genotyper::Lookup ownLookup;
    ReadGroupInfo groups[2];
    std::vector<std::unique_ptr<TextRead>> reads;
};

GenotyperPileup::Shared* GenotyperPileup::shared = nullptr;

TEST_F(GenotyperPileup, SingleReadRowsAndCounts) {
    const Genotyper::Lookup& lookup = *engine->lookup;
    // 100..109 match, 110..111 deleted, 112..121 match (120 is reference N).
    TextRead& read = addRead(100, "10M2D10M",
                             "ACGTNCGTAC"
                             "GTACGTACTT",
                             30, 60, 1);
    read.qualData[2] = 10;                 // below the minimum
    read.qualData[3] = 17;                 // at the minimum
    addRead(104, "3M", "AAA", 30, 10, 0);  // MAPQ 10: quality 30 counts as 10
    pileSingle(list({0, 1}));

    EXPECT_EQ(row(1, 100), tableRow(lookup.singleRow(30, 0)));
    EXPECT_EQ(row(1, 101), tableRow(lookup.singleRow(30, 1)));
    EXPECT_EQ(row(1, 102), zeros());
    EXPECT_EQ(row(1, 103), tableRow(lookup.singleRow(17, 3)));
    EXPECT_EQ(row(1, 104), zeros());  // read base N
    EXPECT_EQ(row(0, 104), zeros());  // effective quality 10
    EXPECT_EQ(row(0, 100), zeros());  // the other sample's read
    EXPECT_EQ(row(1, 113), tableRow(lookup.singleRow(30, 3)));
    EXPECT_EQ(row(1, 120), zeros());  // reference N
    EXPECT_EQ(row(1, 121), tableRow(lookup.singleRow(30, 3)));

    const int32_t expectedBases[] = {1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0,
                                     1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0};
    const int32_t expectedDeletions[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (Locus x = 0; x < 23; ++x) {
        EXPECT_EQ(bases(100 + x), expectedBases[x]) << 100 + x;
        EXPECT_EQ(deletions(100 + x), expectedDeletions[x]) << 100 + x;
    }
}

TEST_F(GenotyperPileup, DeletionOverReferenceNIsNotCounted) {
    addRead(115, "3M4D3M",
            "TAC"
            "ACG");  // deletes 118..121, 120 is N
    pileSingle(list({0}));
    for (Locus x : {118u, 119u, 121u}) EXPECT_EQ(deletions(x), 1) << x;
    EXPECT_EQ(deletions(120), 0);
    EXPECT_EQ(bases(120), 0);
}

// With min_base_qual 0 a base of effective quality 0 (any base of a MAPQ 0
// read) used to add single[0][b], which rules out the genotype homozygous for
// the observed base: one such read made hom-ref impossible. It adds nothing
// now, alone or as the only called base of a mate pair, and still counts.
TEST_F(GenotyperPileup, QualityZeroBaseAddsNoRow) {
    for (int32_t ploidy : {1, 2}) {
        SCOPED_TRACE("ploidy " + std::to_string(ploidy));
        SetUp();
        reads.clear();
        useLookup(ploidy, 0);
        addRead(100, "4M", "ACGT", 30, 0);
        addRead(100, "4M", "ACGT", 0, 60);
        pileSingle(list({0, 1}));
        for (Locus x = 100; x < 104; ++x) {
            EXPECT_EQ(row(0, x), zeros()) << x;
            EXPECT_EQ(bases(x), 2) << x;
        }
        // Quality 1 still adds its row.
        addRead(106, "1M", "G", 1, 60);
        pileSingle(list({2}));
        EXPECT_EQ(row(0, 106), tableRow(engine->lookup->singleRow(1, 2)));
        EXPECT_FALSE(std::isinf(row(0, 106)[ploidy == 1 ? 2 : 5]));
    }

    // A pair with an N opposite a quality-0 base.
    reads.clear();
    addRead(100, "2M", "AN", 30, 0);
    addRead(100, "2M", "NC", 30, 60);
    engine->allocLikelihoodBuffers(int32_t(kReference.size()));
    engine->addReadPair(list({0, 1}), kStart, kStart + Locus(kReference.size()));
    EXPECT_EQ(row(0, 100), zeros());
    EXPECT_EQ(row(0, 101), tableRow(engine->lookup->singleRow(30, 1)));
    EXPECT_EQ(bases(100), 2);
    EXPECT_EQ(bases(101), 2);
}

TEST_F(GenotyperPileup, FragmentClipInPileup) {
    // Reverse read 122..136 of a 40-base fragment whose mate starts at 127.
    TextRead& read = addRead(122, "15M", "GTACGTACGTACGTA");
    read.flag = 0x1 | 0x10;
    read.matePos = 127;
    read.insertSize = -40;
    pileSingle(list({0}));
    for (Locus x = 122; x < 127; ++x) EXPECT_EQ(bases(x), 0) << x;
    for (Locus x = 127; x < 137; ++x) EXPECT_EQ(bases(x), 1) << x;
    EXPECT_EQ(row(0, 126), zeros());
    EXPECT_EQ(row(0, 127), tableRow(engine->lookup->singleRow(30, 3)));  // T
}

// Mates over the same bases score as one fragment: the joint pair row,
// checked against the model's recomputation, not the sum of two reads.
TEST_F(GenotyperPileup, OverlappingMatesScoreOneFragment) {
    const Genotyper::Lookup& lookup = *engine->lookup;
    addRead(100, "6M", "ACGTAC", 30, 60, 0);
    TextRead& mate = addRead(100, "6M", "ACTTAC", 20, 60, 1);  // its own sample is not used
    mate.qualData[4] = 5;                                      // below the minimum: 0
    engine->allocLikelihoodBuffers(int32_t(kReference.size()));
    engine->addReadPair(list({0, 1}), kStart, kStart + Locus(kReference.size()));

    const std::vector<std::vector<double>> expected =
        testsupport::recomputeRows("pair 30 20 0 0\npair 30 20 2 3\npair 30 0 0 0\n");
    ASSERT_EQ(expected.size(), 3u);
    for (auto [pos, k] : {std::pair<Locus, size_t>{100, 0}, {102, 1}, {104, 2}}) {
        const std::vector<double> got = row(0, pos);
        for (size_t g = 0; g < 10; ++g)
            EXPECT_NEAR(got[g], expected[k][g], 1e-12) << pos << " " << g;
        EXPECT_EQ(bases(pos), 2);
    }
    const std::vector<double> twoReads = sum(lookup.singleRow(30, 0), lookup.singleRow(20, 0));
    EXPECT_GT(std::abs(row(0, 100)[2] - twoReads[2]), 1.0);  // AA vs CC: one fragment's weight
    EXPECT_EQ(row(1, 100), zeros());
}

TEST_F(GenotyperPileup, PartlyOverlappingMatesWithDeletion) {
    const Genotyper::Lookup& lookup = *engine->lookup;
    // First 100..109; second 105..107, 2 deleted (108, 109), 110..114.
    addRead(100, "10M", "ACGTACGTAC", 30);
    addRead(105, "3M2D5M",
            "CGT"
            "GTACG",
            25);
    addRead(130, "3M", "GTA", 30);  // a pair whose mates do not overlap
    addRead(134, "2M", "CG", 30);
    engine->allocLikelihoodBuffers(int32_t(kReference.size()));
    engine->addReadPair(list({0, 1, 2, 3}), kStart, kStart + Locus(kReference.size()));

    EXPECT_EQ(row(0, 101), tableRow(lookup.singleRow(30, 1)));
    EXPECT_EQ(row(0, 106), tableRow(lookup.pairRow(30, 25, 2, 2)));
    EXPECT_EQ(row(0, 108), tableRow(lookup.singleRow(30, 0)));
    EXPECT_EQ(row(0, 111), tableRow(lookup.singleRow(25, 3)));
    EXPECT_EQ(row(0, 131), tableRow(lookup.singleRow(30, 3)));
    EXPECT_EQ(row(0, 135), tableRow(lookup.singleRow(30, 2)));
    const int32_t expectedBases[] = {1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 0};
    for (Locus x = 0; x < 16; ++x) {
        EXPECT_EQ(bases(100 + x), expectedBases[x]) << 100 + x;
        EXPECT_EQ(deletions(100 + x), x == 8 || x == 9 ? 1 : 0) << 100 + x;
    }
}

TEST_F(GenotyperPileup, BlockGrowsAndIsReused) {
    engine->allocLikelihoodBuffers(10);
    double* first = engine->likelihoodRow(0, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
    engine->likelihoodRow(1, 9)[3] = 1.5;
    engine->counts(9) = {4, 2};
    engine->allocLikelihoodBuffers(5);  // shorter: same block, zeroed
    EXPECT_EQ(engine->likelihoodRow(0, 0), first);
    engine->likelihoodRow(1, 4)[9] = 2.5;
    engine->counts(4) = {3, 1};
    engine->allocLikelihoodBuffers(10);
    EXPECT_EQ(engine->likelihoodRow(0, 0), first);
    for (int32_t x = 0; x < 10; ++x) {
        EXPECT_EQ(row(1, kStart + x), zeros());
        EXPECT_EQ(engine->counts(x).bases + engine->counts(x).deletions, 0);
    }
    engine->allocLikelihoodBuffers(4000);  // longer: a new block, all zero
    for (int32_t x : {0, 3999}) {
        EXPECT_EQ(row(0, kStart + x), zeros());
        EXPECT_EQ(row(1, kStart + x), zeros());
        EXPECT_EQ(engine->counts(x).bases + engine->counts(x).deletions, 0);
    }
    engine->likelihoodRow(1, 3999)[9] = 1;  // the last row is in the block
}

}  // namespace
}  // namespace plx
