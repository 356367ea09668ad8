/*
 * Checks the depth, mapping-quality and quality-by-depth annotations, final and raw, and the MQ0
 * count against values worked out by hand. The fixture holds a two-sample site whose context
 * points at its own members; a test changes those, and annotate() then creates an annotator, lets
 * addHeaderLines settle the names and fills the record. The context decides the source of the
 * reads: clips with one likelihood row each, a pileup, or neither, when the record stands for a
 * merged site. Values are appended to the record, so a test replaces it before annotating again.
 */
#include "algo/annotator/annotator_coverage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "readdata/reads/mergedheader.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// As the first value of a likelihood row, it marks a clip that does not count at the site.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Allele allele(const char* s) {
    return Allele{s, int32_t(std::strlen(s)), 0};
}
// Takes up an ALT slot, so likelihood rows and genotype counts keep an entry for it, but no output
// value belongs to it.
const Allele kCoverageInactive{};

using testsupport::TextRead;

// Joins the values of one key with commas. A key without values gives "", which the tests use to
// check that nothing was written.
std::string info(const VCFRecord& record, const char* key) {
    std::string joined;
    for (const std::string& v : record.getInfo(key)) {
        if (!joined.empty()) joined += ',';
        joined += v;
    }
    return joined;
}

std::set<std::string> infoKeys(const VCFRecord& record) {
    std::set<std::string> keys;
    for (const auto& kv : record.info) keys.insert(kv.first);
    return keys;
}

std::unique_ptr<Annotator> createAnnotator(bool gvcf, const std::set<std::string>& infoNames,
                                           const std::set<std::string>& formatNames = {}) {
    // The first name in sorted order selects the builder, so the set must not be empty and its
    // names must belong to one annotator.
    AnnotatorBuilder* builder = findInfoAnnotator(*infoNames.begin());
    EXPECT_NE(builder, nullptr);
    std::unique_ptr<Annotator> annotator = builder->create(gvcf);
    annotator->infoNames = infoNames;
    annotator->formatNames = formatNames;
    return annotator;
}

TEST(CoverageAnnotator, HeaderRewritesRequestedNames) {
    struct Case {
        bool gvcf;
        std::set<std::string> info, format;
        std::set<std::string> wantInfo, wantFormat;
    };
    // Plain mode turns raw names into final ones and gVCF mode does the reverse. AS_RAW_MQ
    // requested alone in plain mode also brings in QD. MIN_DP follows from DP in gVCF mode and is
    // dropped in plain mode even when requested.
    const Case cases[] = {
        {false, {"RAW_MQ", "DP"}, {}, {"DP", "MQ"}, {}},
        {false, {"AS_RAW_MQ"}, {"MIN_DP"}, {"AS_MQ", "QD"}, {}},
        {true, {"MQ", "DP", "AS_MQ"}, {}, {"DP", "RAW_MQ", "AS_RAW_MQ"}, {"MIN_DP"}},
        {true, {"QD"}, {}, {"QD"}, {}},
    };
    const char* allInfo[] = {"DP", "MQ", "RAW_MQ", "QD", "AS_MQ", "AS_RAW_MQ", "AS_QD"};
    for (const Case& c : cases) {
        auto annotator = createAnnotator(c.gvcf, c.info, c.format);
        VCFHeader header;
        // Inherited definitions the run does not produce go away.
        header.addInfo("RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\"");
        header.addFormat("MIN_DP", "1", "Integer", "\"old\"");
        annotator->addHeaderLines(header);
        EXPECT_EQ(annotator->infoNames, c.wantInfo);
        EXPECT_EQ(annotator->formatNames, c.wantFormat);
        const char *number, *type, *description;
        for (const char* id : allInfo)
            EXPECT_EQ(header.getInfo(id, number, type, description), c.wantInfo.count(id) != 0)
                << id;
        // Must stop the test on a mismatch, because description is set only if the line exists.
        // The text compared below also proves that the "old" definition was replaced.
        ASSERT_EQ(header.getFormat("MIN_DP", number, type, description),
                  c.gvcf && c.info.count("DP"));
        if (c.gvcf && c.info.count("DP")) {
            EXPECT_STREQ(description, "\"Minimum DP observed within the GVCF block\"");
        }
    }
}

TEST(CoverageAnnotator, RawDataKinds) {
    AnnotatorBuilder* coverage = findInfoAnnotator("DP");
    AnnotatorBuilder* mqZero = findInfoAnnotator("MQ0");
    ASSERT_NE(coverage, nullptr);
    ASSERT_NE(mqZero, nullptr);
    EXPECT_EQ(findFormatAnnotator("MIN_DP"), coverage);
    // Values that add up across shards or samples are expected as sums, finished ones such as MQ
    // as medians, and QD and AS_QD get no raw data at all.
    for (const char* key : {"DP", "RAW_MQ"})
        EXPECT_NE(dynamic_cast<SumRawData*>(coverage->createRawData(key).get()), nullptr) << key;
    // Kept in a variable because asSum points into the object and is used after this statement.
    auto asRaw = coverage->createRawData("AS_RAW_MQ");
    auto* asSum = dynamic_cast<ASSumRawData<double>*>(asRaw.get());
    ASSERT_NE(asSum, nullptr);
    EXPECT_EQ(asSum->dim, 1);
    EXPECT_EQ(coverage->createRawData("QD"), nullptr);
    EXPECT_EQ(coverage->createRawData("AS_QD"), nullptr);
    for (const char* key : {"MQ", "AS_MQ", "MIN_DP"})
        EXPECT_NE(dynamic_cast<MedianRawData*>(coverage->createRawData(key).get()), nullptr) << key;
    EXPECT_NE(dynamic_cast<SumRawData*>(mqZero->createRawData("MQ0").get()), nullptr);
}

// Sites at position 10 of two samples S0, S1, REF A and ALT C unless a test
// changes them. Called genotypes and AD are set by hand, as formatGenotypes
// would leave them.
class CoverageSiteTest : public ::testing::Test {
  protected:
    // The context gets pointers to fixture members, so a test can reassign ref, alts or
    // alleleCounts without setting the context again. The allele type mask is a plain value and
    // must be changed by hand along with the alleles. Clips and pileup are left for the test to
    // choose.
    void SetUp() override {
        for (int s = 0; s < 2; ++s) {
            groups[s].sampleIndex = s;
            header.addSample(("S" + std::to_string(s)).c_str());
        }
        ctx.pos = 10;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 30;
        ctx.likelihoods = &gls;
        ctx.alleleTypeMask = kAlleleSNP;
        ctx.header = &header;
        ctx.contig = "chr1";
        ctx.alleleCounts = &alleleCounts;
        call(0, {1, 1});
        call(1, {2, 0});
    }

    // Counts are copies of each allele in the genotype, REF first: {1, 1} is 0/1 and {2, 0} is
    // 0/0. The other sample's call is kept.
    void call(size_t s, std::vector<int> counts) {
        ctx.calledGenotypes.resize(2);
        ctx.calledGenotypes[s] = counts;
    }
    // Appends one value per allele, REF first, so a second call on the same record would lengthen
    // the list instead of replacing it.
    void setAD(const char* sample, std::vector<int> ad) {
        for (int v : ad) record.appendFormatInt(sample, "AD", v);
    }
    // The fixture owns the read. The pointer stays valid as the vector grows, since only the
    // unique_ptrs move.
    TextRead* read(int32_t start, const char* cigar, int sample, uint8_t mq) {
        reads.push_back(std::make_unique<TextRead>(start, cigar));
        reads.back()->readGroup = &groups[sample];
        reads.back()->mapq = mq;
        return reads.back().get();
    }
    // Adds a clip and its matrix row together. A row needs one value per allele, REF and inactive
    // ALTs included, because the matrix is flat and rows are found by position.
    void addClip(TextRead* r, std::vector<double> row) {
        ReadClip clip;
        clip.read = r;
        clips.push_back(clip);
        matrix.insert(matrix.end(), row.begin(), row.end());
    }
    void annotate(bool gvcf, const std::set<std::string>& names) {
        // Taken here and not in SetUp, since adding rows can reallocate the matrix.
        ctx.readLikelihoods = matrix.data();
        auto annotator = createAnnotator(gvcf, names);
        VCFHeader out;
        // Must run before annotate: it rewrites the requested names for the mode, for example MQ
        // to RAW_MQ for a gVCF.
        annotator->addHeaderLines(out);
        annotator->annotate(record, ctx);
    }

    ReadGroupInfo groups[2];
    VCFHeader header;
    Allele ref = allele("A");
    std::vector<Allele> alts = {allele("C")};
    // Likelihoods of genotypes 0/0, 0/1 and 1/1; the best ones agree with the calls made in SetUp,
    // 0/1 for S0 and 0/0 for S1.
    std::vector<GenotypeLikelihoods> gls = {{0, 2, {-5, 0, -5}}, {0, 2, {0, -5, -9}}};
    AlleleCountResult alleleCounts;
    std::vector<std::unique_ptr<TextRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<double> matrix;
    AnnotationContext ctx;
    VCFRecord record;
};

TEST_F(CoverageSiteTest, HaplotypeSiteDepthAndMappingQuality) {
    const std::set<std::string> names = {"DP", "MQ", "AS_MQ", "QD", "AS_QD"};
    ctx.clips = &clips;
    for (bool gvcf : {false, true}) {
        SCOPED_TRACE(gvcf);
        record = VCFRecord();
        clips.clear();
        matrix.clear();
        alleleCounts.log10PosteriorAC0 = -4.5;
        addClip(read(0, "20M", 0, 60), {0, -5});   // REF
        addClip(read(0, "20M", 0, 60), {-5, 0});   // ALT
        addClip(read(0, "20M", 0, 255), {-5, 0});  // ALT, quality unknown
        addClip(read(0, "20M", 1, 0), {kNaN, 0});  // not at the site
        setAD("S0", {1, 2});
        setAD("S1", {0, 0});
        annotate(gvcf, names);
        EXPECT_EQ(info(record, "DP"), "3");
        // S0 has two non-REF reads: QD over its AD sum.
        EXPECT_EQ(info(record, "QD"), "10.00");
        if (!gvcf) {
            // The read of quality 255 counts in DP but not in MQ: sqrt(7200 / 2) = 60, while
            // dividing by all three reads would give 48.99.
            EXPECT_EQ(info(record, "MQ"), "60.00");
            EXPECT_EQ(info(record, "AS_MQ"), "42.43");  // sqrt(3600 / 2)
            EXPECT_EQ(info(record, "AS_QD"), "15.00");  // 45 / 3
            EXPECT_EQ(info(record, "RAW_MQ"), "");
        } else {
            EXPECT_EQ(info(record, "RAW_MQ"), "7200.00");
            // Sums of squared qualities, REF first: 60^2 from the one REF read, and 60^2 for the
            // ALT, to which the read of quality 255 adds nothing.
            EXPECT_EQ(info(record, "AS_RAW_MQ"), "3600.000|3600.000");
            EXPECT_EQ(info(record, "MQ"), "");
            EXPECT_EQ(info(record, "AS_QD"), "");
        }
    }
}

TEST_F(CoverageSiteTest, AlleleSpecificValuesFollowActiveAlts) {
    alts = {allele("C"), kCoverageInactive, allele("G")};
    // Four alleles, the inactive one included, make 4 * 5 / 2 = 10 diploid genotypes.
    gls[0].gl.assign(10, -1);
    gls[1].gl.assign(10, -1);
    call(0, {1, 0, 0, 1});
    call(1, {2, 0, 0, 0});
    // Indexed by ALT candidate, so G uses -6, the third entry; the -9 of the inactive ALT must not
    // appear.
    alleleCounts.log10PAlleleAbsent = {-2, -9, -6};
    ctx.clips = &clips;
    addClip(read(0, "20M", 0, 40), {-5, 0, -9, -5});  // C
    addClip(read(0, "20M", 0, 50), {-5, -9, -9, 0});  // G
    addClip(read(0, "20M", 0, 30), {-5, -9, 0, -5});  // the dropped ALT: no allele
    // AD lists active alleles only: REF 2, C 3, G 4. Each AS_QD depth is REF plus its own ALT, 2 +
    // 3 = 5 and 2 + 4 = 6.
    setAD("S0", {2, 3, 4});
    annotate(false, {"DP", "MQ", "AS_MQ", "AS_QD"});
    EXPECT_EQ(info(record, "DP"), "3");
    // The read of the dropped ALT still counts for the whole site: sqrt((1600 + 2500 + 900) / 3) =
    // 40.82.
    EXPECT_EQ(info(record, "MQ"), "40.82");
    EXPECT_EQ(info(record, "AS_MQ"), "23.09,25.00");  // sqrt(1600 / 3), sqrt(2500 / 4)
    EXPECT_EQ(info(record, "AS_QD"), "4.00,10.00");   // 20 / 5, 60 / 6
}

TEST_F(CoverageSiteTest, OneNonRefReadDoesNotMakeASampleInformative) {
    std::vector<ReadClip> none;
    // An empty clip list is not the same as none: the site still counts as one with reads to look
    // at, and DP is written as 0.
    ctx.clips = &none;
    ctx.qual = 22;
    setAD("S0", {10, 1});
    // S1 is called 0/0, so its 20 reads stay out of the fallback depth: 22 / (10 + 1) = 2.
    setAD("S1", {20, 0});
    annotate(false, {"DP", "QD", "AS_QD"});
    EXPECT_EQ(info(record, "DP"), "0");
    // No sample qualifies: QD falls back to the depth of the called samples.
    EXPECT_EQ(info(record, "QD"), "2.00");
    EXPECT_EQ(info(record, "AS_QD"), "");
}

TEST_F(CoverageSiteTest, PileupReadsAfterFragmentTrimming) {
    // S0 has no AD, so its depth is its reads at the site.
    TextRead* throughAdapter = read(0, "20M", 0, 60);
    // With an insert of 8 bases from position 0, the fragment ends before position 10, so this
    // read's bases at the site are trimmed away. The read starting at 11 misses the site too,
    // which leaves four of the six.
    throughAdapter->flag = 0x1 | 0x20;  // paired, mate reverse
    throughAdapter->insertSize = 8;
    throughAdapter->matePos = 0;
    std::list<Read*> pileup = {throughAdapter,        read(5, "10M", 0, 60), read(6, "10M", 0, 0),
                               read(8, "5M", 0, 255), read(9, "5M", 1, 60),  read(11, "5M", 0, 60)};
    ctx.pileup = &pileup;
    ctx.qual = 36;
    annotate(false, {"DP", "MQ", "QD"});
    EXPECT_EQ(info(record, "DP"), "4");
    EXPECT_EQ(info(record, "MQ"), "48.99");  // sqrt((60^2 + 0 + 60^2) / 3); 255 left out
    EXPECT_EQ(info(record, "QD"), "12.00");  // S0's three reads; S1 is hom REF
}

TEST_F(CoverageSiteTest, PileupSiteWithoutReadsWritesOnlyAlleleSpecificQD) {
    TextRead* throughAdapter = read(0, "20M", 0, 60);
    throughAdapter->flag = 0x1 | 0x20;
    throughAdapter->insertSize = 8;
    throughAdapter->matePos = 0;
    std::list<Read*> pileup = {throughAdapter, read(11, "5M", 0, 60)};
    ctx.pileup = &pileup;
    alleleCounts.log10PosteriorAC0 = -3;
    // S0's AD sum of 10 is enough for AS_QD, 30 / 10 = 3, yet QD must stay out because the pileup
    // has no read at the site.
    setAD("S0", {5, 5});
    annotate(false, {"DP", "MQ", "QD", "AS_MQ", "AS_QD"});
    EXPECT_EQ(infoKeys(record), std::set<std::string>{"AS_QD"});
    EXPECT_EQ(info(record, "AS_QD"), "3.00");
}

TEST_F(CoverageSiteTest, MergedRecordRecomputesMQFromRawSums) {
    ctx.qual = 60;
    alleleCounts.log10PosteriorAC0 = -2.4;
    record.appendInfo("DP", "%s", "40");
    record.appendInfo("RAW_MQ", "%s", "120000.7");
    record.appendInfo("AS_RAW_MQ", "%s", "3600.000|7200.000");
    // The calls are swapped from SetUp: S0 is now 0/0, so its MIN_DP of 10 is taken off the site
    // depth, while S1's 12 is not.
    call(0, {2, 0});
    call(1, {1, 1});
    record.appendFormatInt("S0", "MIN_DP", 10);
    record.appendFormatInt("S1", "MIN_DP", 12);
    setAD("S0", {10, 0});
    setAD("S1", {4, 8});
    annotate(false, {"DP", "MQ", "AS_MQ", "QD", "AS_QD"});
    EXPECT_EQ(info(record, "DP"), "40");
    EXPECT_EQ(info(record, "MQ"), "63.25");     // sqrt(120000 / (40 - 10))
    EXPECT_EQ(info(record, "AS_MQ"), "30.00");  // sqrt(7200 / 8)
    // Only S1 carries the ALT, so the depth is its 4 + 8 reads: 60 / 12 = 5.
    EXPECT_EQ(info(record, "QD"), "5.00");
    EXPECT_EQ(info(record, "AS_QD"), "2.00");  // 24 / 12
    EXPECT_EQ(info(record, "RAW_MQ"), "");
    EXPECT_EQ(info(record, "AS_RAW_MQ"), "");
    EXPECT_TRUE(record.getFormat("S0", "MIN_DP").empty());
    EXPECT_TRUE(record.getFormat("S1", "MIN_DP").empty());
}

// The raw gVCF values of a variant site, carried into a merged record, give
// back the plain-mode MQ and AS_MQ.
TEST_F(CoverageSiteTest, RawValuesRoundTripThroughAMergedRecord) {
    ctx.clips = &clips;
    addClip(read(0, "20M", 0, 60), {0, -5});
    addClip(read(0, "20M", 0, 40), {-5, 0});
    setAD("S0", {1, 1});
    const std::set<std::string> names = {"DP", "MQ", "AS_MQ"};
    annotate(false, names);
    const VCFRecord plain = record;

    record = VCFRecord();
    // Replacing the record also removed the AD values, which have to be set again for each pass.
    setAD("S0", {1, 1});
    annotate(true, names);
    const VCFRecord raw = record;
    EXPECT_EQ(info(raw, "RAW_MQ"), "5200.00");

    record = VCFRecord();
    setAD("S0", {1, 1});
    for (const char* key : {"DP", "RAW_MQ", "AS_RAW_MQ"})
        record.appendInfo(key, "%s", info(raw, key).c_str());
    // Without clips or a pileup the annotator has to work from the raw values just copied into the
    // record.
    ctx.clips = nullptr;
    annotate(false, names);
    EXPECT_EQ(info(record, "MQ"), info(plain, "MQ"));
    EXPECT_EQ(info(record, "AS_MQ"), info(plain, "AS_MQ"));
    // Fixed numbers as well, so that two equal but wrong or empty results cannot pass: sqrt(5200 /
    // 2) = 50.99 and, for the single ALT read, 40.
    EXPECT_EQ(info(record, "MQ"), "50.99");
    EXPECT_EQ(info(record, "AS_MQ"), "40.00");
}

TEST_F(CoverageSiteTest, MergedRecordKeepsItsMQ) {
    ctx.qual = 70;
    record.appendInfo("DP", "%s", "40");
    record.appendInfo("MQ", "%s", "55.00");
    // Recomputing from this sum would give sqrt(1000 / 40) = 5, so an MQ of 55.00 shows that the
    // existing value won.
    record.appendInfo("RAW_MQ", "%s", "1000");
    record.appendFormatInt("S0", "DP", 7);  // no AD: QD depth from DP
    annotate(false, {"DP", "MQ", "QD"});
    EXPECT_EQ(info(record, "MQ"), "55.00");
    EXPECT_EQ(info(record, "RAW_MQ"), "");
    EXPECT_EQ(info(record, "QD"), "10.00");
}

TEST_F(CoverageSiteTest, LongIndelAtPileupSiteScalesQD) {
    ref = allele("ACCCCCC");
    alts = {allele("A")};
    ctx.alleleTypeMask = kAlleleIndel;
    ctx.qual = 100;
    setAD("S0", {5, 5});
    TextRead* r = read(0, "20M", 0, 60);
    std::list<Read*> pileup = {r};
    addClip(r, {-5, 0});
    ctx.clips = &clips;
    annotate(false, {"QD"});
    EXPECT_EQ(info(record, "QD"), "10.00");  // haplotype site: factor 1

    record = VCFRecord();
    setAD("S0", {5, 5});
    // The clips stay set, so the pileup alone accounts for the changed factor: 100 / 10 * 2 would
    // be 20, but the quality is divided, 100 / (10 * 2) = 5.
    ctx.pileup = &pileup;
    annotate(false, {"QD"});
    EXPECT_EQ(info(record, "QD"), "5.00");  // 6 bases deleted: factor 2
}

TEST_F(CoverageSiteTest, MQZeroCounts) {
    addClip(read(0, "20M", 0, 0), {0, -5});
    addClip(read(0, "20M", 0, 0), {-5, 0});
    addClip(read(0, "20M", 1, 60), {0, -5});
    addClip(read(0, "20M", 1, 0), {kNaN, 0});  // not at the site
    ctx.clips = &clips;
    annotate(false, {"MQ0"});
    EXPECT_EQ(info(record, "MQ0"), "2");

    // A SNP site of a pileup caller counts its pileup instead.
    std::list<Read*> pileup = {read(5, "10M", 0, 0), read(9, "10M", 1, 60)};
    ctx.pileup = &pileup;
    record = VCFRecord();
    annotate(false, {"MQ0"});
    // The clips are still set and would give 2, so 1 shows that the pileup took their place.
    EXPECT_EQ(info(record, "MQ0"), "1");

    // No informative clip: nothing.
    ctx.pileup = nullptr;
    // Matrix and clips are cut to one entry together, keeping one row per clip. The remaining clip
    // has quality 0, but its row marks it as not at the site, so the key is left out and not
    // written as 0.
    matrix = {kNaN, 0};
    clips.resize(1);
    record = VCFRecord();
    annotate(false, {"MQ0"});
    EXPECT_EQ(info(record, "MQ0"), "");
}

}  // namespace

}  // namespace plx
