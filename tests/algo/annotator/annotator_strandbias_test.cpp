/*
 * Checks the strand-bias annotator, which counts reads by strand and allele and turns the counts
 * into Fisher and odds-ratio scores. The first tests take the two statistics alone with worked 2x2
 * tables in the order REF forward, REF reverse, ALT forward, ALT reverse. The fixtures then build
 * one site at position 100 with three samples and feed it as a pileup, as clips with a likelihood
 * matrix, or as a merged record without reads. gVCF mode is expected to write raw counts and plain
 * mode the scores, and the requested names are switched to match when the header lines are added.
 */
#include "algo/annotator/annotator_strandbias.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/reads/mergedheader.h"
#include "stats/fisher.h"
#include "support/testsupport.h"

namespace plx {

namespace {

std::string strandbiasFixed3(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& v : values) out += (out.empty() ? "" : ",") + v;
    return out;
}

// "-" when the key is absent.
std::string infoText(const VCFRecord& record, const char* key) {
    // A record without the key and a record with a zero score must stay distinguishable, so
    // absence gets its own text.
    return record.info.count(key) ? joined(record.getInfo(key)) : "-";
}

std::string formatText(const VCFRecord& record, const char* sample, const char* key) {
    // An unknown sample and a known sample without the key both give "-".
    const auto s = record.formats.find(sample);
    if (s == record.formats.end() || !s->second.count(key)) return "-";
    return joined(record.getFormat(sample, key));
}

TEST(StrandBiasStatisticsTest, WorkedTables) {
    struct Case {
        int table[4];
        const char* fs;
        const char* sor;
    };
    // Expected values from scipy.stats.fisher_exact and the odds-ratio formula.
    const Case cases[] = {
        {{0, 0, 0, 0}, "0.000", "0.693"},      {{1, 0, 0, 2}, "4.771", "2.225"},
        {{4, 0, 0, 3}, "15.441", "2.775"},     {{10, 2, 3, 8}, "19.109", "1.636"},
        {{0, 3, 3, 0}, "10.000", "2.776"},     {{3, 0, 0, 0}, "0.000", "0.061"},
        {{100, 20, 60, 20}, "8.115", "0.311"},
    };
    const int target = 200;
    for (const Case& c : cases) {
        // Each statistic gets its own copy, because strandOddsRatio adds one to every cell in
        // place, as the next test shows.
        int fsTable[4] = {c.table[0], c.table[1], c.table[2], c.table[3]};
        int sorTable[4] = {c.table[0], c.table[1], c.table[2], c.table[3]};
        const double p = fisherExactTest(&target, fsTable);
        // For {4,0,0,3} the p-value is 1 / 35, which scales to 15.441. For {0,3,3,0} both extreme
        // tables count, so p is 2 / 20 and the score 10.
        EXPECT_EQ(strandbiasFixed3(phredFisherScore(p)), c.fs) << c.table[0] << "," << c.table[3];
        // With one added to each cell, {1,0,0,2} becomes {2,1,1,3}. Its ratio r is 6, and ln(6 +
        // 1/6) + ln(1/2) - ln(1/3) = 2.225. An empty table gives ln(2) = 0.693, never an undefined
        // value.
        EXPECT_EQ(strandbiasFixed3(strandOddsRatio(sorTable)), c.sor) << c.table[0] << "," << c.table[3];
    }
}

TEST(StrandBiasStatisticsTest, ScoresAndLargeOddsRatioProducts) {
    // The text comparison also rejects a negative zero, which would print as "-0.000".
    EXPECT_EQ(strandbiasFixed3(phredFisherScore(1.0)), "0.000");
    EXPECT_EQ(strandbiasFixed3(phredFisherScore(0.001)), "30.000");
    // 60001 squared does not fit in 32 bits.
    int large[4] = {60000, 60000, 60000, 60000};
    EXPECT_NEAR(strandOddsRatio(large), std::log(2.0), 1e-12);
    EXPECT_EQ(std::vector<int>(large, large + 4), (std::vector<int>(4, 60001)));
    int skewed[4] = {70000, 10, 10, 70000};
    // The ratio is 70001 squared over 11 squared, about 40.5 million. REF and ALT are equally
    // skewed, so their correction terms cancel and its logarithm 17.517 remains.
    EXPECT_NEAR(strandOddsRatio(skewed), 17.516739067690743, 1e-9);
}

// --- Annotating sites -------------------------------------------------------

const char* const kSamples[] = {"S1", "S2", "S3"};

// Reads over [95, 105) with the base of interest at offset 5 (site 100).
class StrandBiasSiteTest : public ::testing::Test {
  protected:
    static constexpr uint32_t kSite = 100;

    // The read points into the strings and arrays beside it, so all of them live in one heap
    // object that does not move when `owned` grows. The filler base C matches neither REF nor an
    // ALT, which leaves offset 5 as the only base that can count.
    struct OwnedRead {
        Read read;
        std::string bases = "CCCCCCCCCC";
        std::vector<uint8_t> quals = std::vector<uint8_t>(10, 30);
        uint32_t cigar = 10u << 4;  // 10M
    };

    StrandBiasSiteTest() {
        for (int s = 0; s < 3; ++s) {
            header.addSample(kSamples[s]);
            groups[s].sampleIndex = s;
        }
        // The middle ALT is inactive, so matrix rows and raw pieces have four entries while
        // per-allele results cover only G and T.
        alts = {Allele{"G", 1, 0}, Allele{"", 0, 0}, Allele{"T", 1, 0}};
        // ctx holds pointers to members of the fixture, which stay valid because each test runs on
        // its own fixture object.
        ctx.pos = kSite;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.header = &header;
        ctx.contig = "chr1";
        likelihoods.resize(3);
        for (auto& gl : likelihoods) gl = GenotypeLikelihoods{0, 2, {0, -1, -2}};
        ctx.likelihoods = &likelihoods;
    }

    // sample -1: a read without read group.
    Read* addRead(int sample, char base, uint8_t qual, uint8_t mapq, bool reverse,
                  int32_t start = 95) {
        owned.push_back(std::make_unique<OwnedRead>());
        OwnedRead& o = *owned.back();
        o.bases[5] = base;
        o.quals[5] = qual;
        Read& r = o.read;
        r.bases_ = o.bases.data();
        r.quals_ = o.quals.data();
        r.length = 10;
        r.mapq = mapq;
        // 0x10 is the SAM flag bit for a read on the reverse strand.
        r.flag = reverse ? 0x10 : 0;
        r.tid = 0;
        r.pos = start;
        // The end is exclusive: a read starting at 95 covers 95 to 104.
        r.end = start + 10;
        r.cigar = &o.cigar;
        r.cigarCount = 1;
        // The sample is found through the read group, so a null group leaves the read without a
        // table to be counted in.
        r.readGroup = sample >= 0 ? &groups[sample] : nullptr;
        return &r;
    }

    // An annotator asked for these names, its header lines written.
    std::unique_ptr<Annotator> makeAnnotator(bool gvcf, const std::vector<std::string>& info,
                                             const std::vector<std::string>& format) {
        AnnotatorBuilder* builder = findInfoAnnotator("FS");
        EXPECT_NE(builder, nullptr);
        std::unique_ptr<Annotator> a = builder->create(gvcf);
        EXPECT_NE(dynamic_cast<StrandBiasAnnotator*>(a.get()), nullptr);
        a->infoNames.insert(info.begin(), info.end());
        a->formatNames.insert(format.begin(), format.end());
        // Must follow both inserts, since this call replaces the names with those the mode writes
        // and adds the definitions for them.
        a->addHeaderLines(header);
        return a;
    }

    VCFHeader header;
    ReadGroupInfo groups[3];
    Allele ref{"A", 1, 0};
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> likelihoods;
    AnnotationContext ctx;
    std::vector<std::unique_ptr<OwnedRead>> owned;
};

TEST_F(StrandBiasSiteTest, HeaderRewritesAskForRawOrFinalForms) {
    struct Case {
        bool gvcf;
        std::vector<std::string> info, format;
        std::string wantInfo, wantFormat;
    };
    const Case cases[] = {
        {true, {"FS"}, {}, "", "SB"},
        {true, {"SOR", "AS_FS"}, {}, "AS_SB_TABLE", "SB"},
        {true, {"AS_SOR"}, {"SAC"}, "AS_SB_TABLE", "SAC"},
        {false, {}, {"SB"}, "FS,SOR", ""},
        {false, {"AS_SB_TABLE"}, {"SAC"}, "AS_FS,AS_SOR", "SAC"},
        {false, {"FS"}, {}, "FS", ""},
    };
    // gVCF mode trades FS and SOR for SB, and the AS_ scores for AS_SB_TABLE; plain mode goes the
    // other way. SAC is the same in both. Asking for one of two scores is enough to get the shared
    // raw form, while a raw form brings back both scores.
    for (const Case& c : cases) {
        VCFHeader h;
        // Inherited definitions of names this run does not write disappear.
        h.addInfo("FS", "1", "Float", "\"old\"");
        h.addInfo("AS_SB_TABLE", "1", "String", "\"old\"");
        h.addFormat("SB", "4", "Integer", "\"old\"");
        std::unique_ptr<Annotator> a = findInfoAnnotator("FS")->create(c.gvcf);
        a->infoNames.insert(c.info.begin(), c.info.end());
        a->formatNames.insert(c.format.begin(), c.format.end());
        a->addHeaderLines(h);
        std::string gotInfo, gotFormat;
        for (const std::string& n : a->infoNames) gotInfo += (gotInfo.empty() ? "" : ",") + n;
        for (const std::string& n : a->formatNames) gotFormat += (gotFormat.empty() ? "" : ",") + n;
        EXPECT_EQ(gotInfo, c.wantInfo);
        EXPECT_EQ(gotFormat, c.wantFormat);
        const char *number, *type, *description;
        for (const char* id : {"FS", "SOR", "AS_FS", "AS_SOR", "AS_SB_TABLE"}) {
            // The header must define exactly the names the annotator holds after the rewrite, so a
            // stale FS line goes in gVCF mode.
            EXPECT_EQ(h.getInfo(id, number, type, description), a->hasInfo(id)) << id;
            if (a->hasInfo(id)) {
                EXPECT_NE(std::string(description), "\"old\"") << id;
            }
        }
        EXPECT_EQ(h.getFormat("SB", number, type, description), a->hasFormat("SB"));
    }
    const char *number, *type, *description;
    VCFHeader h;
    std::unique_ptr<Annotator> a = findInfoAnnotator("FS")->create(false);
    a->formatNames.insert("SB");
    a->addHeaderLines(h);
    ASSERT_TRUE(h.getInfo("FS", number, type, description));
    EXPECT_STREQ(description,
                 "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\"");
    EXPECT_STREQ(type, "Float");
    for (const char* key : {"FS", "SOR", "AS_FS", "AS_SOR", "AS_SB_TABLE"})
        EXPECT_EQ(findInfoAnnotator(key), findInfoAnnotator("FS")) << key;
    EXPECT_EQ(findFormatAnnotator("SB"), findInfoAnnotator("FS"));
    EXPECT_EQ(findFormatAnnotator("SAC"), findInfoAnnotator("FS"));
}

TEST_F(StrandBiasSiteTest, RawDataKinds) {
    std::unique_ptr<Annotator::RawData> table = StrandBiasAnnotator::createRawData("AS_SB_TABLE");
    auto* sum = dynamic_cast<ASSumRawData<int>*>(table.get());
    ASSERT_NE(sum, nullptr);
    // Two numbers per allele, forward and reverse counts, which can be summed over inputs.
    EXPECT_EQ(sum->dim, 2);
    EXPECT_NE(dynamic_cast<MedianRawData*>(StrandBiasAnnotator::createRawData("FS").get()),
              nullptr);
    // The key has to match as a whole: this prefix of the table's name falls back to the median
    // kind.
    EXPECT_NE(dynamic_cast<MedianRawData*>(StrandBiasAnnotator::createRawData("AS_SB").get()),
              nullptr);
}

struct PileupRead {
    int sample;
    char base;
    uint8_t qual, mapq;
    bool reverse;
};

TEST_F(StrandBiasSiteTest, PileupSnpSites) {
    struct Case {
        const char* what;
        std::vector<PileupRead> reads;
        const char* fs;
        const char* sor;
    };
    // The scores separate reads that are seen from reads that count. With nothing over the site no
    // key is written; reads that are all unusable give an empty table with 0.000 and 0.693. SOR
    // adds the samples together, FS needs more than two reads within one sample. Two samples of
    // {1,0,0,1} therefore keep FS at 0, though the pooled {2,0,0,2} would score 4.771, while SOR
    // becomes ln(9 + 1/9) = 2.209.
    const Case cases[] = {
        {"no read over the site", {}, "-", "-"},
        {"quality 5 everywhere",
         {{0, 'A', 5, 60, false}, {0, 'G', 5, 60, true}, {1, 'G', 5, 60, true}},
         "0.000",
         "0.693"},
        {"two informative reads: SOR only",
         {{0, 'A', 30, 60, false}, {0, 'G', 30, 60, true}},
         "0.000",
         "1.447"},
        {"three informative reads: FS too",
         {{0, 'A', 30, 60, false}, {0, 'G', 30, 60, true}, {0, 'G', 30, 60, true}},
         "4.771",
         "2.225"},
        {"tables kept per sample",
         {{0, 'A', 30, 60, false},
          {0, 'G', 30, 60, true},
          {1, 'A', 30, 60, false},
          {1, 'G', 30, 60, true}},
         "0.000",
         "2.209"},
        {"a two-read sample stays out of FS while others count",
         {{0, 'A', 30, 60, false},
          {0, 'G', 30, 60, true},
          {0, 'G', 30, 60, true},
          {1, 'A', 30, 60, false},
          {1, 'G', 30, 60, false}},
         "4.771",
         "0.859"},
        {"the larger p of the two quality levels",
         {{0, 'A', 30, 60, false},
          {0, 'G', 30, 60, true},
          {0, 'G', 10, 60, true},
          {0, 'G', 30, 10, true}},
         "0.000",
         "2.788"},
        {"mapping quality 0 and 255, other bases, inactive ALTs, no read group",
         {{0, 'A', 30, 0, false},
          {0, 'G', 30, 255, true},
          {0, 'C', 30, 60, true},
          {0, '\0', 30, 60, true},
          {-1, 'G', 30, 60, true}},
         "0.000",
         "0.693"},
        {"second ALT",
         {{0, 'A', 30, 60, false},
          {2, 'T', 30, 60, true},
          {2, 'T', 30, 60, true},
          {2, 'A', 30, 60, false}},
         "4.771",
         "2.209"},
    };
    // In the quality-level case all four reads form {1,0,0,3} with p = 1/4, but the two good ones
    // form {1,0,0,1} with p = 1. The larger p wins, so FS is 0, while SOR uses all four and gives
    // 2.788.
    for (const Case& c : cases) {
        owned.clear();
        std::list<Read*> pileup;
        for (const PileupRead& r : c.reads)
            pileup.push_back(addRead(r.sample, r.base, r.qual, r.mapq, r.reverse));
        // Reads that end before the site or start after it are not seen.
        pileup.push_front(addRead(0, 'G', 30, 60, true, 80));
        // Together with the read put in front, the starts run 80, 95 and 101, so the list stays in
        // ascending order.
        pileup.push_back(addRead(0, 'G', 30, 60, true, 101));
        ctx.pileup = &pileup;
        ctx.alleleTypeMask = 1;
        std::unique_ptr<Annotator> a = makeAnnotator(false, {"FS", "SOR"}, {"SB", "SAC"});
        VCFRecord record;
        a->annotate(record, ctx);
        EXPECT_EQ(infoText(record, "FS"), c.fs) << c.what;
        EXPECT_EQ(infoText(record, "SOR"), c.sor) << c.what;
        // SB was exchanged for the scores, and SAC is not written for a site that has only a
        // pileup.
        EXPECT_TRUE(record.formats.empty()) << c.what;
    }
}

TEST_F(StrandBiasSiteTest, ReadsWithoutABaseAtTheSiteAreOnlySeen) {
    std::list<Read*> pileup;
    // 5M2D5M: the site lies in the deletion.
    Read* deleted = addRead(0, 'G', 30, 60, true);
    // The blocks cover 95 to 99, the deleted 100 and 101, then 102 to 106, which makes the
    // exclusive end 107. The site is the first deleted base.
    const uint32_t withDeletion[] = {5u << 4, 2u << 4 | 2u, 5u << 4};
    deleted->cigar = withDeletion;
    deleted->cigarCount = 3;
    deleted->end = 107;
    pileup.push_back(deleted);
    // A forward read of an inward pair with a 5-base fragment: its bases
    // from the site on are adapter.
    Read* readThrough = addRead(0, 'G', 30, 60, false);
    // 0x1 marks a paired read and 0x20 a mate on the reverse strand. With an insert size of 5 the
    // fragment ends at 99, just before the site.
    readThrough->flag = 0x1 | 0x20;
    readThrough->mateTid = 0;
    readThrough->matePos = 95;
    readThrough->insertSize = 5;
    pileup.push_back(readThrough);
    ctx.pileup = &pileup;
    ctx.alleleTypeMask = 1;
    std::unique_ptr<Annotator> a = makeAnnotator(false, {"FS", "SOR"}, {});
    VCFRecord record;
    a->annotate(record, ctx);
    // Both reads cover the site, so the keys are written, but with the values of an empty table.
    EXPECT_EQ(infoText(record, "FS"), "0.000");
    EXPECT_EQ(infoText(record, "SOR"), "0.693");
}

// Read clips over REF A and ALTs G, (inactive), T; rows of the likelihood
// matrix chosen to land on one allele each.
class StrandBiasClipSiteTest : public StrandBiasSiteTest {
  protected:
    void addClip(int sample, bool reverse, std::vector<double> row) {
        // Every clip's read carries an 'A' at the site. Counting bases would put all of them under
        // REF, so the expected ALT counts can only come from the likelihood rows.
        Read* r = addRead(sample, 'A', 30, 60, reverse);
        ReadClip clip;
        clip.read = r;
        clips.push_back(clip);
        // One row is REF, G, the inactive ALT, T. Rows are appended in the same order as the
        // clips, and that position is the only link between them.
        matrix.insert(matrix.end(), row.begin(), row.end());
    }

    void buildClips() {
        const double nan = std::nan("");
        for (int i = 0; i < 4; ++i) addClip(0, false, {0, -5, -5, -5});  // REF forward
        for (int i = 0; i < 2; ++i) addClip(0, true, {-5, 0, -5, -5});   // G reverse
        addClip(0, true, {-5, -5, -5, 0});                               // T reverse
        // Without the inactive ALT the other three tie at -5, so no active allele stands out
        // either.
        addClip(0, false, {-5, -5, 0, -5});                              // inactive best: no allele
        addClip(0, false, {-1, -0.9, -5, -5});                           // gap too small
        addClip(0, false, {nan, -5, -5, -5});                            // not over the site
        // This row separates two ways of counting: SAC takes the best active allele and adds it to
        // G, while SB and AS_SB_TABLE take the best of all alleles and drop the read.
        addClip(0, true, {-5, -1, 0, -5});  // best active G, best overall inactive
        addClip(1, false, {0, -5, -5, -5});
        addClip(1, false, {-5, 0, -5, -5});
        addClip(-1, false, {-5, 0, -5, -5});
        // The pointers are set after the last addClip, since growing the vectors may move their
        // storage.
        ctx.clips = &clips;
        ctx.readLikelihoods = matrix.data();
        // An indel site of a pileup caller: its reads come as clips too.
        for (const ReadClip& clip : clips) pileupReads.push_back(clip.read);
        ctx.pileup = &pileupReads;
        ctx.alleleTypeMask = 2;
    }

    std::vector<ReadClip> clips;
    std::vector<double> matrix;
    std::list<Read*> pileupReads;
};

TEST_F(StrandBiasClipSiteTest, PlainModeWritesStatisticsAndPerSampleCounts) {
    buildClips();
    std::unique_ptr<Annotator> a = makeAnnotator(false, {"AS_SB_TABLE"}, {"SB", "SAC"});
    VCFRecord record;
    a->annotate(record, ctx);
    // Sample tables {4,0,0,3} and {1,0,1,0}: FS from the first, SOR from both.
    EXPECT_EQ(infoText(record, "FS"), "15.441");
    // The two tables add up to {5,0,1,3}, which gives 1.393.
    EXPECT_EQ(infoText(record, "SOR"), "1.393");
    // REF against G {4,0,0,2} and against T {4,0,0,1}; S2 has too few reads.
    EXPECT_EQ(infoText(record, "AS_FS"), "11.761,6.990");
    // S2 is left out of the allele-specific values entirely, so REF forward is 4 here and not 5.
    // The p-values are 1 / 15 for G and 1 / 5 for T.
    EXPECT_EQ(infoText(record, "AS_SOR"), "2.202,1.396");
    EXPECT_EQ(infoText(record, "AS_SB_TABLE"), "-");
    EXPECT_EQ(formatText(record, "S1", "SB"), "-");
    // G shows 3 reverse reads where the score above used 2; the third is the read whose overall
    // best allele is inactive.
    EXPECT_EQ(formatText(record, "S1", "SAC"), "4,0,0,3,0,1");
    EXPECT_EQ(formatText(record, "S2", "SAC"), "1,0,1,0,0,0");
    EXPECT_EQ(formatText(record, "S3", "SAC"), "0,0,0,0,0,0");
}

TEST_F(StrandBiasClipSiteTest, GvcfModeWritesRawForms) {
    buildClips();
    std::unique_ptr<Annotator> a = makeAnnotator(true, {"FS", "SOR", "AS_FS"}, {});
    VCFRecord record;
    a->annotate(record, ctx);
    EXPECT_EQ(infoText(record, "FS"), "-");
    EXPECT_EQ(infoText(record, "SOR"), "-");
    EXPECT_EQ(infoText(record, "AS_FS"), "-");
    // Three pairs: the inactive ALT between G and T gives none.
    EXPECT_EQ(infoText(record, "AS_SB_TABLE"), "4,0|0,2|0,1");
    EXPECT_EQ(formatText(record, "S1", "SB"), "4,0,0,3");
    // SB keeps the counts of S2 although two reads are too few for AS_SB_TABLE, where REF stays at
    // 4,0.
    EXPECT_EQ(formatText(record, "S2", "SB"), "1,0,1,0");
    EXPECT_EQ(formatText(record, "S3", "SB"), "0,0,0,0");
    EXPECT_EQ(formatText(record, "S1", "SAC"), "-");
}

TEST_F(StrandBiasClipSiteTest, ClipsOfNoSampleWriteOnlyFormatValues) {
    clips.clear();
    ctx.clips = &clips;
    ctx.readLikelihoods = matrix.data();
    std::unique_ptr<Annotator> a = makeAnnotator(true, {"FS", "AS_SOR"}, {"SAC"});
    VCFRecord record;
    a->annotate(record, ctx);
    EXPECT_EQ(formatText(record, "S2", "SB"), "0,0,0,0");
    // Six zeros: a forward and a reverse count for REF and for each of the two active ALTs. A site
    // without reads still gets its FORMAT values but no table in INFO.
    EXPECT_EQ(formatText(record, "S2", "SAC"), "0,0,0,0,0,0");
    EXPECT_TRUE(record.info.empty());
}

TEST_F(StrandBiasSiteTest, MergedRecordsRecomputeFromRawValues) {
    likelihoods[2].gl.clear();  // S3 has no call: its SB is ignored
    std::unique_ptr<Annotator> a = makeAnnotator(false, {"AS_SB_TABLE"}, {"SB"});
    VCFRecord record;
    record.appendInfo("FS", "%s", "99.000");
    record.appendInfo("SOR", "%s", "9.000");
    record.appendInfo("AS_FS", "%s", "1.000,2.000");
    // There is one piece per allele in the site's order, so 7,7 belongs to the inactive ALT and
    // must be passed over.
    record.appendInfo("AS_SB_TABLE", "%s", "4,0|0,2|7,7|0,1");
    record.appendFormat("S1", "SB", "%s", "4,0,0,3");
    // The first three counts are kept and the last stays 0, which makes {1,0,1,0}, the same table
    // as in the clip tests. The results below are therefore equal to theirs.
    record.appendFormat("S2", "SB", "%s", "1,0,1,x");  // read as far as it goes
    record.appendFormat("S3", "SB", "%s", "50,0,0,50");
    a->annotate(record, ctx);
    EXPECT_EQ(infoText(record, "FS"), "15.441");
    EXPECT_EQ(infoText(record, "SOR"), "1.393");
    EXPECT_EQ(infoText(record, "AS_FS"), "11.761,6.990");
    EXPECT_EQ(infoText(record, "AS_SOR"), "2.202,1.396");
    EXPECT_EQ(infoText(record, "AS_SB_TABLE"), "-");
    // SB is removed from every sample, including S3, whose counts were not used.
    for (const char* s : kSamples) EXPECT_EQ(formatText(record, s, "SB"), "-") << s;

    // No sample with SB: FS and SOR stay as they were; a short AS_SB_TABLE
    // counts the missing alleles as 0.
    VCFRecord other;
    other.appendInfo("FS", "%s", "3.000");
    other.appendInfo("AS_SB_TABLE", "%s", "4,0|0,2");
    a->annotate(other, ctx);
    EXPECT_EQ(infoText(other, "FS"), "3.000");
    EXPECT_EQ(infoText(other, "SOR"), "-");
    // T has no piece, so its table is {4,0,0,0}, whose p-value is 1 and score 0.
    EXPECT_EQ(infoText(other, "AS_FS"), "11.761,0.000");
    EXPECT_EQ(infoText(other, "AS_SB_TABLE"), "-");
}

}  // namespace

}  // namespace plx
