/*
 * Checks the rank-sum annotator from its z statistic up to the text it writes into VCF records.
 * The statistic is compared with a mid-rank reference and with scipy; the annotator is then run on
 * hand-built sites whose expected values are collected beside the reads and passed through
 * rankSumZ. Sites reach it in three forms: read clips with likelihood rows, a pileup list, or a
 * merged record that already holds INFO values and has no reads. In each form the annotator gets
 * its requested names first, then rewrites them in addHeaderLines, and only then annotates.
 */
#include "algo/annotator/annotator_ranksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/vcf/vcfheader.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// The normal approximation written out from mid-ranks, independently of the
// tie-group arithmetic: (2U - mn - g) / sqrt(mn (N + 1) (1 - T / (N^3 - N)) / 3).
double referenceZ(int direction, const std::vector<int>& alt, const std::vector<int>& ref) {
    // Small trace: alt {1, 3} and ref {1, 2} pool to 1, 1, 2, 3. The two ones share rank 1.5, so
    // altRanks is 5.5, u is 2.5 and the deviation is 1. With ties 6 the variance is 6, and
    // direction -1 gives (1 + 1) / sqrt(6) = 0.816. If all values were equal the variance would be
    // 0, so callers pass only samples with some spread.
    std::vector<std::pair<int, bool>> all;  // value, from alt
    for (int v : alt) all.emplace_back(v, true);
    for (int v : ref) all.emplace_back(v, false);
    std::sort(all.begin(), all.end());
    const long double m = alt.size(), n = ref.size(), total = all.size();
    long double altRanks = 0, ties = 0;
    for (size_t i = 0; i < all.size();) {
        size_t j = i;
        while (j < all.size() && all[j].first == all[i].first) ++j;
        // The group fills the 1-based ranks i + 1 to j, and their mean is the average of the two
        // ends. A lone value at index 4 gets (5 + 5) / 2 = 5.
        const long double t = j - i, midRank = (i + 1 + j) / 2.0L;
        for (size_t k = i; k < j; ++k)
            if (all[k].second) altRanks += midRank;
        ties += t * t * t - t;
        i = j;
    }
    const long double u = altRanks - m * (m + 1) / 2;
    const long double deviation = 2 * u - m * n;
    // A nonzero direction fixes the sign of the continuity correction whatever the data say, so -1
    // adds one to the deviation even when it is positive. Direction 0 takes the deviation's own
    // sign and always shrinks it towards zero.
    const long double g =
        direction != 0 ? (direction > 0 ? 1 : -1) : (deviation > 0) - (deviation < 0);
    const long double variance =
        m * n * (total + 1) * (1 - ties / (total * total * total - total)) / 3;
    return double((deviation - g) / std::sqrt(variance));
}

std::vector<int> randomValues(std::mt19937& rng, int count, int low, int high) {
    std::uniform_int_distribution<int> dist(low, high);
    std::vector<int> v(static_cast<size_t>(count));
    // Both bounds are inclusive. Standard libraries may map the same seed to different numbers
    // here, which is why callers compute their expected values from the drawn samples instead of
    // storing them.
    for (int& x : v) x = dist(rng);
    return v;
}

// Expected numbers are compared as text with three decimals, the same form the annotator writes,
// so an INFO value has to match character for character.
std::string fixed3(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// A read of `readLength` bases of quality `qual` starting at `start`; its
// CIGAR is all M unless given.
class TestRead : public testsupport::TextRead {
  public:
    TestRead(int32_t start, int32_t readLength, uint8_t mq, uint8_t qual,
             const std::string& cigarText = "")
        : TextRead(start, cigarText.empty() ? std::to_string(readLength) + "M" : cigarText,
                   std::string(size_t(readLength), 'A'), qual) {
        mapq = mq;
    }
};

constexpr uint32_t kSite = 1000;

std::unique_ptr<Annotator> ranksumMakeAnnotator(bool gvcf, std::set<std::string> names,
                                         VCFHeader* header = nullptr) {
    // The key only serves to find the builder; other keys of this annotator lead to the same one,
    // as the definitions test checks.
    AnnotatorBuilder* builder = findInfoAnnotator("BaseQRankSum");
    EXPECT_NE(builder, nullptr);
    std::unique_ptr<Annotator> a = builder->create(gvcf);
    a->infoNames = std::move(names);
    // The header step has to run even when a test has no interest in the header, because it also
    // rewrites infoNames between the AS_ and AS_RAW_ forms. It must follow the assignment of the
    // names.
    VCFHeader scratch;
    a->addHeaderLines(header ? *header : scratch);
    return a;
}

// The INFO values of a key joined by ',', or "-" when the key is absent.
std::string ranksumInfo(const VCFRecord& record, const char* key) {
    auto it = record.info.find(key);
    if (it == record.info.end()) return "-";
    std::string s;
    for (const std::string& v : it->second) s += (s.empty() ? "" : ",") + v;
    return s;
}

// One site of a haplotype-based caller: REF A and the given ALTs (an empty
// string makes an inactive ALT), read clips and their likelihood rows.
struct ClipSite {
    explicit ClipSite(std::vector<std::string> altTexts) : altBases(std::move(altTexts)) {
        // The characters belong to refBase and altBases, which live as long as the site. Changing
        // those strings after construction would pull the text from under the pointers handed over
        // here.
        ref = {refBase.c_str(), 1, 0};
        for (const std::string& b : altBases) {
            alts.push_back({b.c_str(), int32_t(b.size()), 0});
            // The mask becomes nonzero as soon as one ALT has text. A site whose ALTs are all
            // empty keeps 0, which means no active ALT.
            if (!b.empty()) mask |= 1;
        }
    }

    // A full-length read whose base at the site is at `offset`, favouring
    // `allele` by `gap` in log10 likelihood (-1: favours nothing).
    TestRead& add(int allele, int offset, uint8_t mq, uint8_t qual, double gap = 3,
                  int readLength = 100) {
        // Starting `offset` bases before the site puts read base `offset` on it: offset 10 starts
        // the read at 990. Reads are held by pointer so that the returned reference and clip.read
        // survive growth of the vector.
        reads.push_back(std::make_unique<TestRead>(int32_t(kSite) - offset, readLength, mq, qual));
        ReadClip clip;
        clip.read = reads.back().get();
        clip.qend = readLength;
        clips.push_back(clip);
        // Each read adds one row with REF at index 0 and the ALTs after it. With one ALT and the
        // default gap, allele 1 gives {-3, 0}; allele -1 matches no index and gives {-3, -3}.
        for (size_t a = 0; a <= alts.size(); ++a) rows.push_back(int(a) == allele ? 0 : -gap);
        return *reads.back();
    }

    VCFRecord annotate(const Annotator& annotator, bool withPileup = false) {
        AnnotationContext ctx;
        ctx.pos = kSite;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.clips = &clips;
        // Taken here and not in add(), since later rows may move the vector's storage. Clip k owns
        // the k-th block of 1 + alts.size() values, so clips and rows must stay in step.
        ctx.readLikelihoods = rows.data();
        ctx.alleleTypeMask = mask;
        // Declared outside the branch because ctx keeps its address until annotate returns. The
        // list stays empty: its presence alone is what the caller wants to test.
        std::list<Read*> pileup;
        if (withPileup) ctx.pileup = &pileup;
        VCFRecord record;
        annotator.annotate(record, ctx);
        return record;
    }

    std::string refBase = "A";
    std::vector<std::string> altBases;
    Allele ref;
    std::vector<Allele> alts;
    int mask = 0;
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
};

const std::set<std::string> kPlainNames = {"BaseQRankSum",   "ClippingRankSum", "MQRankSum",
                                           "ReadPosRankSum", "ReadPosEndDist",  "NBQ"};

TEST(RankSumZ, MatchesTieCorrectedNormalApproximation) {
    struct Case {
        int nAlt, nRef, low, high;
    };
    const Case cases[] = {
        {10, 10, 20, 40}, {30, 12, 0, 5}, {9, 40, 10, 60}, {250, 180, 0, 60}, {1000, 37, 1, 3},
    };
    std::mt19937 rng(8118);
    for (const Case& c : cases) {
        std::vector<int> alt = randomValues(rng, c.nAlt, c.low, c.high);
        // The REF range sits one higher, so ALT tends to rank lower and most deviations are
        // negative. The swapped call below covers the opposite sign with the same data.
        std::vector<int> ref = randomValues(rng, c.nRef, c.low + 1, c.high + 1);
        for (int direction : {-1, 0}) {
            SCOPED_TRACE(testing::Message()
                         << c.nAlt << " x " << c.nRef << " direction " << direction);
            const double expected = referenceZ(direction, alt, ref);
            // The tolerance grows with the size of z, since large samples give large values whose
            // last digits a fixed 1e-12 would not allow for.
            EXPECT_NEAR(rankSumZ(&direction, alt, ref), expected,
                        1e-12 * std::max(1.0, std::fabs(expected)));
            EXPECT_NEAR(rankSumZ(&direction, ref, alt), referenceZ(direction, ref, alt), 1e-9);
        }
    }

    const int direction = -1;
    // An empty side has no ranks to compare, so the result is NaN and not 0, which would read as a
    // real finding of no difference.
    EXPECT_TRUE(std::isnan(rankSumZ(&direction, {}, {1, 2, 3})));
    EXPECT_TRUE(std::isnan(rankSumZ(&direction, {1, 2, 3}, {})));
    // Twenty equal values make the tie-corrected variance 0. The function must return exactly 0
    // here and not divide by it.
    EXPECT_EQ(rankSumZ(&direction, std::vector<int>(10, 30), std::vector<int>(10, 30)), 0.0);
    // Null direction: the correction follows the deviation's sign.
    std::vector<int> low(12, 1), high(12, 2);
    // Every low value ranks first, so u is 0 and the deviation is -144. The correction brings it
    // to -143, and dividing by sqrt(901.57) gives about -4.763.
    EXPECT_NEAR(rankSumZ(nullptr, low, high), referenceZ(0, low, high), 1e-12);
}

TEST(RankSumZ, AgreesWithScipyWhenAltRanksLower) {
    REQUIRE_TOOL("/usr/bin/python3");
    REQUIRE_AVAILABLE(testsupport::run("/usr/bin/python3 -c 'import scipy.stats' 2>/dev/null") == 0,
                      "python3-scipy is missing");
    // With alt ranking lower scipy's continuity term has the same sign as
    // ours, so z = -isf(p / 2) of its two-sided asymptotic p-value.
    std::mt19937 rng(2065);
    for (auto [nAlt, nRef] : {std::pair{15, 25}, std::pair{60, 45}}) {
        std::vector<int> alt = randomValues(rng, nAlt, 10, 35);
        std::vector<int> ref = randomValues(rng, nRef, 20, 40);
        auto list = [](const std::vector<int>& v) {
            std::string s = "[";
            for (int x : v) s += std::to_string(x) + ",";
            // The trailing comma after the last number is valid in a Python list, so no special
            // case is needed for it.
            return s + "]";
        };
        const std::string script =
            "import scipy.stats as s; p = s.mannwhitneyu(" + list(alt) + ", " + list(ref) +
            ", alternative='two-sided', method='asymptotic', use_continuity=True).pvalue; "
            "print(repr(-s.norm.isf(p / 2)))";
        // repr prints enough digits for stod to recover the same double, which the 1e-9 comparison
        // relies on. The script contains single quotes and spaces, hence the shell quoting.
        const double expected = std::stod(
            testsupport::checkedCapture("/usr/bin/python3 -c " + testsupport::quote(script)));
        const int direction = -1;
        const double z = rankSumZ(&direction, alt, ref);
        // A two-sided p-value has lost the sign, and the script always answers with the negative
        // root: p = 0.05 comes back as -1.96. The comparison only makes sense once z is known to
        // be negative.
        ASSERT_LT(z, 0);
        EXPECT_NEAR(z, expected, 1e-9);
    }
}

TEST(RankSumAnnotator, DefinitionsAndRawDataKinds) {
    const char* const all[] = {"BaseQRankSum",        "ClippingRankSum",  "MQRankSum",
                               "ReadPosRankSum",      "ReadPosEndDist",   "NBQ",
                               "AS_BaseQRankSum",     "AS_MQRankSum",     "AS_ReadPosRankSum",
                               "AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum"};
    AnnotatorBuilder* builder = findInfoAnnotator("BaseQRankSum");
    ASSERT_NE(builder, nullptr);
    std::unique_ptr<Annotator> a = builder->create(true);
    ASSERT_NE(dynamic_cast<RankSumAnnotator*>(a.get()), nullptr);
    EXPECT_EQ(dynamic_cast<RankSumAnnotator*>(a.get())->direction, -1);
    EXPECT_TRUE(a->gvcf);
    size_t rows = 0;
    for (const AnnotationDef* row = a->table; row->ID; ++row, ++rows) {
        // Stops before all[rows] could be read past its end if the table held more rows than the
        // list. The count check after the loop catches a table that is too short.
        ASSERT_LT(rows, std::size(all));
        EXPECT_STREQ(row->ID, all[rows]);
        EXPECT_EQ(row->kind, kAnnotationInfo);
        EXPECT_EQ(findInfoAnnotator(row->ID), builder) << row->ID;
        const bool raw = std::string(row->ID).rfind("AS_RAW_", 0) == 0;
        // "AS_RAW_" names also begin with "AS_", so the raw test has to come first. Per-allele
        // results are declared with Number A, while a raw histogram is a single String that packs
        // every allele.
        const bool perAllele = !raw && std::string(row->ID).rfind("AS_", 0) == 0;
        EXPECT_STREQ(row->Number, perAllele ? "A" : "1") << row->ID;
        EXPECT_STREQ(row->Type, raw ? "String" : "Float") << row->ID;
        EXPECT_EQ(row->Description[0], '"');

        // The raw keys are combined as histograms, which can be added up across inputs. The
        // finished scores cannot, so they get the median kind.
        std::unique_ptr<Annotator::RawData> data = builder->createRawData(row->ID);
        if (raw)
            EXPECT_NE(dynamic_cast<ASKVRawData*>(data.get()), nullptr) << row->ID;
        else
            EXPECT_NE(dynamic_cast<MedianRawData*>(data.get()), nullptr) << row->ID;
    }
    EXPECT_EQ(rows, std::size(all));
    // Rows 7 and 1 are AS_MQRankSum and ClippingRankSum. The quotation marks are part of the
    // stored description.
    EXPECT_STREQ(a->table[7].Description,
                 "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read "
                 "mapping qualities\"");
    EXPECT_STREQ(
        a->table[1].Description,
        "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\"");
}

TEST(RankSumAnnotator, HeaderLinesSwapAlleleSpecificForms) {
    struct Case {
        bool gvcf;
        std::set<std::string> requested, written;
    };
    const Case cases[] = {
        {true,
         {"AS_BaseQRankSum", "AS_RAW_MQRankSum", "AS_ReadPosRankSum", "NBQ"},
         {"AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "NBQ"}},
        {false,
         {"AS_RAW_BaseQRankSum", "AS_MQRankSum", "AS_RAW_ReadPosRankSum", "MQRankSum"},
         {"AS_BaseQRankSum", "AS_MQRankSum", "AS_ReadPosRankSum", "MQRankSum"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gvcf ? "gvcf" : "plain");
        VCFHeader header;
        // Inherited definitions of names this run does not write go away.
        header.addInfo("AS_RAW_BaseQRankSum", "1", "String", "\"old\"");
        // In the gVCF case this line and ClippingRankSum must vanish and the raw line must be
        // redefined. In the plain case the roles of the raw and final lines are exchanged.
        header.addInfo("AS_BaseQRankSum", "A", "Float", "\"old\"");
        header.addInfo("ClippingRankSum", "1", "Float", "\"old\"");
        std::unique_ptr<Annotator> a = ranksumMakeAnnotator(c.gvcf, c.requested, &header);
        EXPECT_EQ(a->infoNames, c.written);
        for (const AnnotationDef* row = a->table; row->ID; ++row) {
            const char *number, *type, *description;
            const bool present = header.getInfo(row->ID, number, type, description);
            // Presence has to agree in both directions: a written name without a header line
            // fails, and so does a leftover line for a name that is not written.
            EXPECT_EQ(present, c.written.count(row->ID) == 1) << row->ID;
            if (present) {
                EXPECT_STREQ(number, row->Number);
                EXPECT_STREQ(description, row->Description);
            }
        }
    }
}

TEST(RankSumAnnotator, ClipsWithoutQualifyingAltReads) {
    ClipSite site({"C"});
    // Offsets 10, 60 and 50 in 100-base reads: distances 10, 39 and 49.
    site.add(0, 10, 60, 30);
    site.add(0, 60, 60, 30);
    site.add(0, 50, 60, 30);
    site.add(0, 30, 255, 30);      // unusable mapping quality
    site.add(1, 20, 0, 30);        // likewise
    site.add(1, 20, 255, 30);      // likewise
    site.add(1, 20, 60, 30, 0.2);  // too close a call
    site.add(-1, 20, 60, 30);      // all alleles equal
    VCFRecord r = site.annotate(*ranksumMakeAnnotator(false, kPlainNames));
    // Only the three REF reads remain, and (10 + 39 + 49) / 3 = 32.667. The distance needs no ALT
    // read, whereas the four scores and NBQ do, so those keys are left out altogether.
    EXPECT_EQ(ranksumInfo(r, "ReadPosEndDist"), "32.667");
    for (const char* key :
         {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "NBQ"})
        EXPECT_EQ(ranksumInfo(r, key), "-") << key;
}

TEST(RankSumAnnotator, ClipsAllTiedGiveZero) {
    ClipSite site({"C"});
    for (int i = 0; i < 10; ++i) {
        site.add(0, 40, 60, 30);
        site.add(1, 40, 60, 30);
    }
    VCFRecord r = site.annotate(*ranksumMakeAnnotator(false, kPlainNames));
    // Zero variance is a valid result and is written as 0.000, unlike the missing ALT side above,
    // which writes nothing.
    for (const char* key : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum"})
        EXPECT_EQ(ranksumInfo(r, key), "0.000") << key;
    EXPECT_EQ(ranksumInfo(r, "ReadPosEndDist"), "40.000");
    EXPECT_EQ(ranksumInfo(r, "NBQ"), "30.000");
}

TEST(RankSumAnnotator, ClipsFillEveryMeasure) {
    ClipSite site({"C"});
    std::vector<int> altQ, refQ, altMq, refMq, altD, refD, altClip, refClip;
    for (int i = 0; i < 12; ++i) {
        const int offset = 3 + 7 * i;
        const bool alt = i % 3 == 0;
        const uint8_t q = uint8_t(20 + i), mq = uint8_t(40 + 2 * i);
        TestRead& read = site.add(alt ? 1 : 0, offset, mq, q);
        // The start is cut by 0 to 3 bases while qend stays at the full length, so the clipped
        // length of the read equals qbeg.
        site.clips.back().qbeg = i % 4;  // quality-trimmed start
        (alt ? altQ : refQ).push_back(q);
        (alt ? altMq : refMq).push_back(mq);
        (alt ? altD : refD).push_back(offset < 50 ? offset : 99 - offset);
        (alt ? altClip : refClip).push_back(i % 4);
        if (i == 0) {
            // NBQ window of the first ALT read clamped to offsets 0..8.
            for (int o = 0; o < 100; ++o) read.qualData[size_t(o)] = uint8_t(o);
            // The ramp overwrote the quality at the site: offset 3 now holds 3, so the 20 recorded
            // above is replaced.
            altQ.back() = 3;
        }
    }
    // A deletion at the site: the base quality is the block's read start.
    TestRead& del = site.add(1, 0, 50, 10, 3, 100);
    // Each CIGAR word is length << 4 | operation, here 40M5D60M. The assignment may reallocate
    // ops, so the count and pointer are set again after it.
    del.ops = {40u << 4 | 0, 5u << 4 | 2, 60u << 4 | 0};
    del.cigarCount = 3;
    del.cigar = del.ops.data();
    // The first block covers 40 reference bases, so the deletion spans pos + 40 to pos + 44 and
    // the site is its third base. The end is 105 further on because deleted bases count on the
    // reference. The read has consumed 40 bases by then, which gives offset and distance 40.
    del.pos = int32_t(kSite) - 42;
    del.end = del.pos + 105;
    del.qualData[40] = 33;
    altQ.push_back(33);
    altMq.push_back(50);
    altD.push_back(40);
    altClip.push_back(0);

    VCFRecord r = site.annotate(*ranksumMakeAnnotator(false, kPlainNames));
    const int direction = -1;
    EXPECT_EQ(ranksumInfo(r, "BaseQRankSum"), fixed3(rankSumZ(&direction, altQ, refQ)));
    EXPECT_EQ(ranksumInfo(r, "MQRankSum"), fixed3(rankSumZ(&direction, altMq, refMq)));
    EXPECT_EQ(ranksumInfo(r, "ReadPosRankSum"), fixed3(rankSumZ(&direction, altD, refD)));
    EXPECT_EQ(ranksumInfo(r, "ClippingRankSum"), fixed3(rankSumZ(&direction, altClip, refClip)));
    double dSum = 0;
    for (int d : altD) dSum += d;
    for (int d : refD) dSum += d;
    // The divisor is the twelve loop reads plus the deletion read. The distances add up to 145 for
    // ALT and 228 for REF, so 373 / 13 = 28.692.
    EXPECT_EQ(ranksumInfo(r, "ReadPosEndDist"), fixed3(dSum / 13));
    // ALT reads: offset 3 (window 0..8, qualities 0..8), offsets 24, 45 and
    // 66 (11 x their quality) and the deletion (11 x 10 but 33 at offset 40).
    const double nbq = (36 + 11 * (23 + 26 + 29) + 10 * 10 + 33) / 53.0;
    // The sum is 1027 over 9 + 4 * 11 = 53 bases, or 19.377. It is a mean over bases and not over
    // reads, so the clamped window of the first read weighs less.
    EXPECT_EQ(ranksumInfo(r, "NBQ"), fixed3(nbq));
    // With a pileup list too, clipped lengths are not gathered.
    EXPECT_EQ(ranksumInfo(site.annotate(*ranksumMakeAnnotator(false, kPlainNames), true), "ClippingRankSum"),
              "-");
}

TEST(RankSumAnnotator, AlleleSpecificValuesUseActiveIndexes) {
    // ALT 1 dropped: the active ALT 2 takes map 1, map 2 stays empty.
    ClipSite site({"", "G"});
    site.add(0, 10, 60, 30);
    site.add(0, 20, 60, 30);
    site.add(2, 30, 50, 35);
    site.add(1, 30, 50, 35);  // best allele inactive: not used
    const std::set<std::string> names = {"AS_BaseQRankSum", "AS_MQRankSum", "AS_ReadPosRankSum"};
    VCFRecord g = site.annotate(*ranksumMakeAnnotator(true, names));
    // Each map lists value,count pairs and '|' separates the maps, REF first. Two REF reads of
    // quality 30 give "30,2", the one G read gives "35,1", and the final bar precedes the empty
    // map 2.
    EXPECT_EQ(ranksumInfo(g, "AS_RAW_BaseQRankSum"), "30,2|35,1|");
    EXPECT_EQ(ranksumInfo(g, "AS_RAW_MQRankSum"), "60,2|50,1|");
    EXPECT_EQ(ranksumInfo(g, "AS_RAW_ReadPosRankSum"), "10,1,20,1|30,1|");
    EXPECT_EQ(ranksumInfo(g, "AS_BaseQRankSum"), "-");

    VCFRecord p = site.annotate(*ranksumMakeAnnotator(false, names));
    const int direction = -1;
    // The ALT value ranks third, so u is 2 and the deviation 2. Adding one for direction -1 and
    // dividing by sqrt(2) gives 2.121. A single number is expected because the dropped ALT gets no
    // entry.
    EXPECT_EQ(ranksumInfo(p, "AS_BaseQRankSum"), fixed3(rankSumZ(&direction, {35}, {30, 30})));
    // Here ALT ranks lowest and the correction works against it: (-2 + 1) / sqrt(2) = -0.707.
    EXPECT_EQ(ranksumInfo(p, "AS_MQRankSum"), fixed3(rankSumZ(&direction, {50}, {60, 60})));
    EXPECT_EQ(ranksumInfo(p, "AS_ReadPosRankSum"), fixed3(rankSumZ(&direction, {30}, {10, 20})));
    EXPECT_EQ(ranksumInfo(p, "AS_RAW_BaseQRankSum"), "-");
}

TEST(RankSumAnnotator, OverlappingMateQualitiesInsideTheKeptPart) {
    ClipSite site({"C"});
    // The read has 20 bases with offset 7 on the site, so the NBQ window reaches from 2 to 12,
    // beyond both ends of the kept part set below.
    site.add(1, 7, 60, 40, 3, 20);
    TestRead mateRead(int32_t(kSite), 20, 60, 40);
    ReadClip mate;
    mate.read = &mateRead;
    mate.qend = 20;
    ReadClip& clip = site.clips.back();
    clip.qbeg = 5;
    clip.qend = 12;
    clip.mate = &mate;
    clip.overlapLen = 7;
    VCFRecord r = site.annotate(*ranksumMakeAnnotator(true, {"AS_BaseQRankSum", "NBQ"}));
    // Shared bases are capped at 20 inside the kept part [5, 12); the window
    // offsets 2..4 and 12 keep the read's own 40.
    EXPECT_EQ(ranksumInfo(r, "AS_RAW_BaseQRankSum"), "|20,1");
    // Four bases at 40 and seven at 20 make 300 / 11 = 27.273. In the raw value above, the leading
    // bar shows an empty REF map.
    EXPECT_EQ(ranksumInfo(r, "NBQ"), fixed3((4 * 40 + 7 * 20) / 11.0));
}

TEST(RankSumAnnotator, PileupUsesMatchingBasesOnly) {
    const std::string refBase = "A", altBase = "G";
    Allele ref{refBase.c_str(), 1, 0};
    std::vector<Allele> alts = {{altBase.c_str(), 1, 0}};
    std::vector<std::unique_ptr<TestRead>> reads;
    auto add = [&](int offset, char base, uint8_t qual, uint8_t mq, const std::string& cigar = "") {
        // All bases start as 'A' with quality 30, and only the base at `offset` is changed
        // afterwards. In the deletion read that base is not aligned to the site, so its G must not
        // count.
        reads.push_back(std::make_unique<TestRead>(int32_t(kSite) - offset, 50, mq, 30, cigar));
        reads.back()->baseText[size_t(offset)] = base;
        reads.back()->qualData[size_t(offset)] = qual;
        return reads.back().get();
    };
    add(10, 'A', 30, 60);               // REF, d 10
    add(8, 'G', 6, 60);                 // ALT, d 8
    add(12, 'G', 30, 40);               // ALT, d 12
    add(20, 'G', 5, 60);                // quality 5: ignored
    add(21, 'T', 30, 60);               // neither allele
    add(22, 'G', 30, 0);                // mapping quality 0
    add(23, 'A', 30, 255);              // mapping quality 255
    add(24, 'G', 30, 60, "20M10D30M");  // deletion at the site
    std::list<Read*> pileup;
    TestRead early(int32_t(kSite) - 60, 50, 60, 30);  // ends before the site
    pileup.push_back(&early);
    for (auto& r : reads) pileup.push_back(r.get());
    // The walk depends on ascending start positions, since it stops at the first read that begins
    // past the site. The sort must come before the two reads appended below.
    pileup.sort([](const Read* a, const Read* b) { return a->pos < b->pos; });
    TestRead late(int32_t(kSite) + 1, 50, 60, 30);  // ends the walk
    // This read covers the site with an 'A' at offset 30, distance 19. If the walk went on past
    // `late`, ReadPosEndDist would become 49 / 4 = 12.25 and not 10.
    TestRead after(int32_t(kSite) - 30, 50, 60, 30);
    pileup.push_back(&late);
    pileup.push_back(&after);  // out of order, never reached

    AnnotationContext ctx;
    ctx.pos = kSite;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.pileup = &pileup;
    ctx.alleleTypeMask = 1;
    VCFRecord r;
    ranksumMakeAnnotator(false, kPlainNames)->annotate(r, ctx);
    const int direction = -1;
    // The values 6 and 30 against 30 give ALT ranks 1 and 2.5, a deviation of -1, and after the
    // correction exactly 0.
    EXPECT_EQ(ranksumInfo(r, "BaseQRankSum"), fixed3(rankSumZ(&direction, {6, 30}, {30})));
    EXPECT_EQ(ranksumInfo(r, "MQRankSum"), fixed3(rankSumZ(&direction, {60, 40}, {60})));
    EXPECT_EQ(ranksumInfo(r, "ReadPosRankSum"), fixed3(rankSumZ(&direction, {8, 12}, {10})));
    EXPECT_EQ(ranksumInfo(r, "ClippingRankSum"), "-");
    EXPECT_EQ(ranksumInfo(r, "ReadPosEndDist"), "10.000");
    // Windows 3..13 and 7..17: one quality 6 among 22.
    EXPECT_EQ(ranksumInfo(r, "NBQ"), fixed3((21 * 30 + 6) / 22.0));
}

TEST(RankSumAnnotator, MergedRecords) {
    const std::string refBase = "A", altBase = "G";
    Allele ref{refBase.c_str(), 1, 0};
    // ALT 1 dropped in the merge, ALT 2 active: raw pieces 0 and 2 count.
    std::vector<Allele> alts = {{altBase.c_str(), 0, 0}, {altBase.c_str(), 1, 0}};
    AnnotationContext ctx;
    ctx.pos = kSite;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.alleleTypeMask = 1;
    // ctx has neither clips nor a pileup, so the annotator works from the values already in the
    // record.
    std::unique_ptr<Annotator> plain = ranksumMakeAnnotator(false, {"AS_MQRankSum", "BaseQRankSum"});

    struct Case {
        const char* raw;
        const char* expected;
    };
    const int direction = -1;
    // Twelve values of 60 all rank above eleven of 50, so the deviation is 132. With the
    // correction and a variance of 792, z is 133 / 28.142 = 4.726. Piece 1 with its 99s must not
    // take part.
    const std::string withRef =
        fixed3(rankSumZ(&direction, std::vector<int>(12, 60), std::vector<int>(11, 50)));
    const Case cases[] = {
        {"|99,4|60,12", "nan"},  // no REF values
        {"50,11|99,4|60,12", withRef.c_str()},
        {"50,11|99,4|60,x", "nan"},  // malformed ALT piece: REF filled before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        VCFRecord r;
        // The raw value is input only: plain mode turns it into AS_MQRankSum and removes it. An
        // empty or unreadable side still writes the key, as "nan".
        r.appendInfo("AS_RAW_MQRankSum", "%s", c.raw);
        r.appendInfo("BaseQRankSum", "%s", "1.500");  // merged median stays
        plain->annotate(r, ctx);
        EXPECT_EQ(ranksumInfo(r, "AS_MQRankSum"), c.expected);
        EXPECT_EQ(ranksumInfo(r, "AS_RAW_MQRankSum"), "-");
        EXPECT_EQ(ranksumInfo(r, "BaseQRankSum"), "1.500");
    }

    // gVCF mode re-writes the merged histogram in active-allele order.
    VCFRecord g;
    g.appendInfo("AS_RAW_MQRankSum", "%s", "50,11|99,4|60,12");
    ranksumMakeAnnotator(true, {"AS_MQRankSum"})->annotate(g, ctx);
    // The piece of the dropped ALT disappears and the pieces behind it move up, which leaves the
    // last map empty after the final bar.
    EXPECT_EQ(ranksumInfo(g, "AS_RAW_MQRankSum"), "50,11|60,12|");

    // No active ALT: every key of this annotator leaves a merged record, a
    // site with reads keeps the record as it is.
    const char* const keys[] = {"BaseQRankSum",          "ClippingRankSum",     "MQRankSum",
                                "ReadPosRankSum",        "AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum",
                                "AS_RAW_ReadPosRankSum", "ReadPosEndDist",      "NBQ"};
    // The mask alone decides here; the allele list still has an ALT with text.
    ctx.alleleTypeMask = 0;
    for (bool withClips : {false, true}) {
        std::vector<ReadClip> clips;
        ctx.clips = withClips ? &clips : nullptr;
        VCFRecord r;
        for (const char* key : keys) r.appendInfo(key, "%s", "1");
        r.appendInfo("DP", "%s", "7");
        plain->annotate(r, ctx);
        // Without clips the nine keys are erased, even those this annotator was not asked for, and
        // DP is left. A non-null clips pointer, though the vector is empty, marks a site with
        // reads and keeps all ten.
        EXPECT_EQ(r.info.size(), withClips ? 10u : 1u);
        EXPECT_EQ(ranksumInfo(r, "DP"), "7");
    }
}

}  // namespace

}  // namespace plx
