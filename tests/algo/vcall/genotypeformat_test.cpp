/*
 * Checks how one called site becomes VCF text. formatSite copies the site columns of an
 * AnnotationContext into a VCFRecord, then formatGenotypes picks each sample's genotype from its
 * likelihoods, writes the per-sample fields and hands allele counts and GQ statistics back through
 * the context. A table drives the genotype choice, while the ReadCountTest fixture varies where AD
 * and DP come from: a pileup list, read clips with a likelihood matrix, both or neither. The
 * context holds bare pointers to locals or fixture members, so these must stay alive and in place
 * until both calls are done.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/annotator.h"
#include "readdata/reads/mergedheader.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

constexpr double kGenotypeformatInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The length comes from the text itself. Callers pass string literals, so the bases outlive the
// Alleles made from them.
Allele genotypeformatAllele(const char* s) {
    return Allele{s, int32_t(std::strlen(s)), 0};
}
// Stands for a dropped ALT. It still has its columns in the likelihoods, but gets no allele number
// in GT and no value in PL or AD.
const Allele kGenotypeformatInactive{};

using testsupport::TextRead;

// Joins the values of one FORMAT field with commas so that a whole field compares with a single
// literal. A field that was not written gives an empty text.
std::string values(const VCFRecord& record, const char* sample, const char* key) {
    std::string joined;
    for (const std::string& v : record.getFormat(sample, key)) {
        if (!joined.empty()) joined += ',';
        joined += v;
    }
    return joined;
}

// The likelihoods are log10 values in VCF genotype order. Two alleles at ploidy 2 need three
// values (0/0, 0/1, 1/1) and three alleles need six (0/0, 0/1, 1/1, 0/2, 1/2, 2/2). An empty list
// means the sample has none.
struct SampleInput {
    int ploidy;
    std::vector<double> gl;
};

// Expected fields of one sample; an empty text: not written.
struct SampleExpect {
    const char* gt;
    const char* pl;
    const char* gq;
    const char* ad;
    const char* dp;
    // Copies of each allele in the genotype, REF first and dropped ALTs included, so its indices
    // differ from the numbers in GT: with the first ALT dropped, 0/1 is {1, 0, 1}. Empty for a
    // no-call.
    std::vector<int> called;
};

// The samples and expect lists run in parallel, one entry per sample.
struct GenotypeCase {
    const char* name;
    std::vector<Allele> alts;
    std::vector<SampleInput> samples;
    std::vector<SampleExpect> expect;
    // Statistics over the called samples, taken before GQ is capped: gqCapped writes 99 but
    // expects a mean of 250. The deviation is NaN with a single called sample, and both are NaN
    // when no sample has a GQ.
    double gqMean, gqStdDev;
};

// Site "A" at position 9 of chr1, with an empty pileup list so that AD and DP
// are written from it.
TEST(FormatGenotypes, WorkedCases) {
    // PL is -10 times the log10 likelihood, and GQ the gap between the two best. In homRef, -3.2
    // and -7.9 give PL 0,32,79 and GQ 32. In inactiveAlt only the columns of 0/0, 0/2 and 2/2
    // survive (-3, 0, -4), which gives 30,0,40, and T is renumbered to allele 1. In tie the first
    // of two equal genotypes wins with GQ 0. Equal likelihoods throughout make a no-call, unless
    // no active ALT is left: then 0/0 is written without PL and GQ.
    const GenotypeCase cases[] = {
        {"homRef",
         {genotypeformatAllele("C")},
         {{2, {0, -3.2, -7.9}}},
         {{"0/0", "0,32,79", "32", "0,0", "0", {2, 0}}},
         32,
         kNaN},
        {"twoHets",
         {genotypeformatAllele("C")},
         {{2, {-5, 0, -2}}, {2, {-5, 0, -2}}},
         {{"0/1", "50,0,20", "20", "0,0", "0", {1, 1}},
          {"0/1", "50,0,20", "20", "0,0", "0", {1, 1}}},
         20,
         0},
        {"inactiveAlt",
         {kGenotypeformatInactive, genotypeformatAllele("T")},
         {{2, {-3, 0, -9, 0, -9, -4}}},
         {{"0/1", "30,0,40", "30", "0,0", "0", {1, 0, 1}}},
         30,
         kNaN},
        {"flatNoCall", {genotypeformatAllele("C")}, {{2, {0, 0, 0}}}, {{"./.", "", "", "", "", {}}}, kNaN, kNaN},
        {"flatWithoutActiveAlt",
         {kGenotypeformatInactive},
         {{2, {0, 0, 0}}},
         {{"0/0", "", "", "", "0", {2, 0}}},
         kNaN,
         kNaN},
        {"haploidWithoutLikelihoods",
         {genotypeformatAllele("C")},
         {{1, {}}, {2, {}}},
         {{".", "", "", "", "", {}}, {"./.", "", "", "", "", {}}},
         kNaN,
         kNaN},
        {"tie",
         {genotypeformatAllele("C")},
         {{2, {0, 0, -5}}},
         {{"0/0", "0,0,50", "0", "0,0", "0", {2, 0}}},
         0,
         kNaN},
        {"gqCapped",
         {genotypeformatAllele("C")},
         {{2, {0, -25, -30}}},
         {{"0/0", "0,250,300", "99", "0,0", "0", {2, 0}}},
         250,
         kNaN},
        {"allSaturated",
         {genotypeformatAllele("C")},
         {{2, {-kGenotypeformatInf, -kGenotypeformatInf, -kGenotypeformatInf}}},
         {{"./.", "", "", "", "", {}}},
         kNaN,
         kNaN},
    };
    const Allele ref = genotypeformatAllele("A");
    const std::list<Read*> noReads;
    for (const GenotypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        VCFHeader header;
        std::vector<GenotypeLikelihoods> gls;
        for (size_t s = 0; s < c.samples.size(); ++s) {
            header.addSample(("S" + std::to_string(s)).c_str());
            // The likelihoods are copied out of the constant table because formatGenotypes writes
            // to them: it empties those of a no-call.
            gls.push_back({0, c.samples[s].ploidy, c.samples[s].gl});
        }
        AnnotationContext ctx;
        ctx.pos = 9;
        ctx.ref = &ref;
        ctx.alts = &c.alts;
        ctx.qual = 50;
        ctx.likelihoods = &gls;
        ctx.pileup = &noReads;
        ctx.alleleTypeMask = alleleTypeMask(ref, c.alts);
        ctx.header = &header;
        ctx.contig = "chr1";
        VCFRecord record;
        formatSite(ctx, record);
        formatGenotypes(ctx, record);

        // Stops the test before the loop below indexes calledGenotypes by sample.
        ASSERT_EQ(ctx.calledGenotypes.size(), c.samples.size());
        for (size_t s = 0; s < c.samples.size(); ++s) {
            const char* name = header.samples[s].c_str();
            const SampleExpect& e = c.expect[s];
            EXPECT_EQ(values(record, name, "GT"), e.gt);
            EXPECT_EQ(values(record, name, "PL"), e.pl);
            EXPECT_EQ(values(record, name, "GQ"), e.gq);
            EXPECT_EQ(values(record, name, "AD"), e.ad);
            EXPECT_EQ(values(record, name, "DP"), e.dp);
            EXPECT_EQ(ctx.calledGenotypes[s], e.called);
            // A no-call leaves no likelihoods for the annotators.
            if (e.called.empty()) {
                EXPECT_TRUE(gls[s].gl.empty());
            }
        }
        // NaN compares unequal even to itself, so an expected NaN needs its own check.
        if (std::isnan(c.gqMean)) {
            EXPECT_TRUE(std::isnan(ctx.gqMean));
        } else {
            EXPECT_DOUBLE_EQ(ctx.gqMean, c.gqMean);
        }
        if (std::isnan(c.gqStdDev)) {
            EXPECT_TRUE(std::isnan(ctx.gqStdDev));
        } else {
            EXPECT_DOUBLE_EQ(ctx.gqStdDev, c.gqStdDev);
        }
    }
}

// Positions are 0-based with an exclusive end: REF ACG at 99 ends at 99 + 3 = 102. The dropped
// middle ALT leaves two of three, which moves ACGT to index 1. The header, likelihoods and reads
// stay unset, as formatSite is run alone here.
TEST(FormatSite, ColumnsFromTheContext) {
    const Allele ref = genotypeformatAllele("ACG");
    const std::vector<Allele> alts = {genotypeformatAllele("A"), kGenotypeformatInactive, genotypeformatAllele("ACGT")};
    const std::vector<Allele> breakend = {genotypeformatAllele("A[chr2:5[")};
    AnnotationContext ctx;
    ctx.pos = 99;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.qual = 12.5;
    ctx.alleleTypeMask = alleleTypeMask(ref, alts);
    ctx.contig = "chr7";
    VCFRecord record;
    formatSite(ctx, record);
    EXPECT_EQ(record.chrom, "chr7");
    EXPECT_EQ(record.pos, 99u);
    EXPECT_EQ(record.end, 102u);
    ASSERT_EQ(record.alts.size(), 2u);
    EXPECT_EQ(std::string(record.alts[1].bases, size_t(record.alts[1].length)), "ACGT");
    EXPECT_EQ(record.qual, 12.5);
    EXPECT_TRUE(record.getInfo("SVTYPE").empty());

    // Reuses the context with only the ALTs and the type mask exchanged. SVTYPE is written for the
    // breakend and was absent for the plain alleles above.
    ctx.alts = &breakend;
    ctx.alleleTypeMask = kAlleleBreakend;
    VCFRecord bnd;
    formatSite(ctx, bnd);
    EXPECT_EQ(bnd.getInfo("SVTYPE"), std::vector<std::string>{"BND"});
}

// Two samples over reads at position 10 (REF A, ALT C).
class ReadCountTest : public ::testing::Test {
  protected:
    // Leaves pileup and clips unset, so that each test chooses the source of its read counts. The
    // sampleIndex of a group must match the order in which the samples enter the header.
    void SetUp() override {
        for (int s = 0; s < 2; ++s) {
            groups[s].sampleIndex = s;
            header.addSample(("S" + std::to_string(s)).c_str());
        }
        ctx.pos = 10;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 40;
        ctx.likelihoods = &gls;
        ctx.alleleTypeMask = kAlleleSNP;
        ctx.header = &header;
        ctx.contig = "chr1";
    }

    // The fixture owns the reads. Each sits behind its own unique_ptr, so a returned pointer stays
    // valid when the vector grows. A negative sample gives a read without a read group, which
    // belongs to no sample.
    TextRead* addRead(int32_t start, const char* cigar, const char* bases, int sample) {
        reads.push_back(std::make_unique<TextRead>(start, cigar, bases));
        reads.back()->readGroup = sample < 0 ? nullptr : &groups[sample];
        reads.back()->mapq = 60;
        return reads.back().get();
    }
    // A clip of the read with its row of read likelihoods.
    void addClip(TextRead* read, std::vector<double> row) {
        // Rows are appended to one flat matrix with a column for REF and one for each ALT, dropped
        // ones included. Clip i owns row i, so a clip and its row have to be added together.
        ReadClip clip;
        clip.read = read;
        clips.push_back(clip);
        matrix.insert(matrix.end(), row.begin(), row.end());
    }

    VCFRecord run() {
        // Taken only now because adding a row can move the matrix to new storage. Clips must
        // therefore be added before run().
        ctx.readLikelihoods = matrix.data();
        VCFRecord record;
        formatSite(ctx, record);
        formatGenotypes(ctx, record);
        return record;
    }

    ReadGroupInfo groups[2];
    VCFHeader header;
    Allele ref = genotypeformatAllele("A");
    // Tests may assign new alleles or likelihoods after SetUp: the context keeps the address of
    // the member, which assignment does not change.
    std::vector<Allele> alts = {genotypeformatAllele("C")};
    // S0 0/1, S1 1/1.
    std::vector<GenotypeLikelihoods> gls = {{0, 2, {-5, 0, -5}}, {0, 2, {-9, -5, 0}}};
    std::vector<std::unique_ptr<TextRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<double> matrix;
    AnnotationContext ctx;
};

TEST_F(ReadCountTest, PileupOnlyCountsBasesAtTheSite) {
    std::list<Read*> pileup = {
        addRead(5, "10M", "TTTTTATTTT", 0),  // A: REF
        addRead(6, "4M", "CCCC", 0),         // ends before the site
        addRead(8, "5M", "TTCTT", 0),        // C: ALT
        addRead(9, "1M2D3M", "CCCC", 0),     // deleted at the site
        addRead(9, "2M", "CC", 1),           // other sample
        addRead(10, "3M", "NCC", 0),         // N: neither AD nor DP
        addRead(10, "3M", "CCC", -1),        // no read group
        addRead(10, "2S3M", "AACAA", 0),     // soft clip skipped: C
    };
    ctx.pileup = &pileup;
    VCFRecord record = run();
    EXPECT_EQ(values(record, "S0", "AD"), "1,2");
    EXPECT_EQ(values(record, "S0", "DP"), "3");
    EXPECT_EQ(values(record, "S1", "AD"), "0,1");
    EXPECT_EQ(values(record, "S1", "DP"), "1");
}

TEST_F(ReadCountTest, PileupBaseTableLetsTheLaterAlleleWin) {
    // An insertion ALT shares REF's first base: every A at the site is ALT.
    alts = {genotypeformatAllele("AT")};
    ctx.alleleTypeMask = kAlleleIndel;
    // The G matches the first base of neither allele, so it counts in DP but not in AD. That makes
    // DP 2 while AD sums to 1.
    std::list<Read*> pileup = {addRead(10, "3M", "ACC", 0), addRead(10, "3M", "GCC", 0)};
    ctx.pileup = &pileup;
    VCFRecord record = run();
    EXPECT_EQ(values(record, "S0", "AD"), "0,1");
    EXPECT_EQ(values(record, "S0", "DP"), "2");
}

TEST_F(ReadCountTest, ClipsCountAlleleSupport) {
    // ALT 1 dropped: rows have three columns, AD two values.
    alts = {kGenotypeformatInactive, genotypeformatAllele("C")};
    // Two ALTs need six genotypes. The best is 0/2 for S0 and 2/2 for S1, where allele 2 is the
    // active C.
    gls = {{0, 2, {-5, -9, -9, 0, -9, -5}}, {0, 2, {-9, -9, -9, -5, -9, 0}}};
    TextRead* r = addRead(0, "20M", "AAAAAAAAAAAAAAAAAAAA", 0);
    // A read supports its best allele only when the lead over the next active one is large enough.
    // A lead of 1 counts, while 0 and 0.1 do not, so two of the five S0 clips reach AD.
    addClip(r, {0, -9, -1});    // REF
    addClip(r, {-1, -9, 0});    // ALT
    addClip(r, {-1, 0, -1});    // inactive ALT skipped: REF and ALT tie, gap 0
    addClip(r, {0, -9, -0.1});  // gap 0.1
    addClip(r, {kNaN, 0, 0});   // does not overlap
    addClip(addRead(0, "20M", "AAAAAAAAAAAAAAAAAAAA", 1), {-2, -9, 0});
    ctx.clips = &clips;

    // Without a pileup list DP counts just the clips that support an allele, hence 2 and not 5.
    VCFRecord alone = run();
    EXPECT_EQ(values(alone, "S0", "AD"), "1,1");
    EXPECT_EQ(values(alone, "S0", "DP"), "2");
    EXPECT_EQ(values(alone, "S1", "AD"), "0,1");
    EXPECT_EQ(values(alone, "S1", "DP"), "1");

    // With a pileup list a diploid sample's DP is all its clips.
    std::list<Read*> pileup;
    ctx.pileup = &pileup;
    // Set again because formatGenotypes may change the likelihoods it is given, and the second run
    // has to start from the same input.
    gls = {{0, 2, {-5, -9, -9, 0, -9, -5}}, {0, 2, {-9, -9, -9, -5, -9, 0}}};
    VCFRecord withPileup = run();
    EXPECT_EQ(values(withPileup, "S0", "AD"), "1,1");
    EXPECT_EQ(values(withPileup, "S0", "DP"), "5");
}

TEST_F(ReadCountTest, NonDiploidPileupSampleCountsClipBases) {
    // S0 triploid 0/0/1: DP from the clips' A/C/G/T bases at the site.
    gls = {{0, 3, {-5, 0, -5, -9}}, {0, 2, {-9, -5, 0}}};
    addClip(addRead(8, "5M", "TTATT", 0), {0, -1});
    addClip(addRead(8, "5M", "TTNTT", 0), {-1, 0});
    addClip(addRead(9, "1M2D3M", "CCCC", 0), {-1, 0});  // deleted at the site
    addClip(addRead(8, "5M", "TTCTT", 1), {-1, 0});
    addClip(addRead(8, "5M", "TTCTT", 1), {-1, -1});
    std::list<Read*> pileup;
    ctx.pileup = &pileup;
    ctx.clips = &clips;
    VCFRecord record = run();
    EXPECT_EQ(values(record, "S0", "GT"), "0/0/1");
    // AD still comes from the likelihood rows, one for REF and two for ALT. DP looks at the bases
    // instead, where only the A counts and the N and the deletion do not, so AD may sum to more
    // than DP.
    EXPECT_EQ(values(record, "S0", "AD"), "1,2");
    EXPECT_EQ(values(record, "S0", "DP"), "1");
    // The diploid one counts its clips.
    EXPECT_EQ(values(record, "S1", "AD"), "0,1");
    EXPECT_EQ(values(record, "S1", "DP"), "2");
}

TEST_F(ReadCountTest, MergedRecordTurnsHomAltPhaseTo11) {
    header.addSample("S2");
    gls.push_back({0, 2, {-9, -5, 0}});
    // Does not use run(), because PGT has to be in the record before formatGenotypes rewrites it
    // for the samples called hom ALT.
    VCFRecord record;
    formatSite(ctx, record);
    record.appendFormat("S0", "PGT", "%s", "0|1");  // het: kept
    record.appendFormat("S1", "PGT", "%s", "0|1");  // hom ALT: 1|1
    formatGenotypes(ctx, record);
    EXPECT_EQ(values(record, "S0", "PGT"), "0|1");
    EXPECT_EQ(values(record, "S1", "PGT"), "1|1");
    EXPECT_EQ(values(record, "S2", "PGT"), "");  // none to replace
    // With neither a pileup list nor clips there is nothing to count, so both fields stay
    // unwritten.
    for (const char* s : {"S0", "S1", "S2"}) {
        EXPECT_EQ(values(record, s, "AD"), "");
        EXPECT_EQ(values(record, s, "DP"), "");
    }
}

}  // namespace

}  // namespace plx
