// The evidence statistics of ZAvuzevuredoNovo on hand-made sites: the
// range-checked option parsers, the syn table choice, the likelihood
// summary, the read counts, the haplotype selection and the Fisher tail.
#include "algo/zavuzevuredo/novostats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

using ::testing::HasSubstr;

// A NaN likelihood marks a read that was not scored. The count and haplotype-selection tests use
// it to check that such rows add nothing to any tally.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bare read with a mapping quality and a read group. The group pointer is kept as given, so the
// group must outlive the read, and its sample index decides whether the read is tumor or normal.
class TestRead : public Read {
  public:
    TestRead(ReadGroupInfo* group, int mq) {
        name = "r";
        mapq = mq;
        pos = 100;
        end = 150;
        readGroup = group;
    }
};

// Exact log10(10^a + 10^b), against which the table-based sum is checked.
double log10Sum(double a, double b) {
    return std::log10(std::pow(10.0, a) + std::pow(10.0, b));
}

// Turns the outcome of a call into text. Only std::runtime_error is caught, so an exception
// outside that type still fails the test, and a call that returns gives "no error", which matches
// none of the expected messages.
std::string message(auto&& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(NovoOptionParsers, ValuesAndMessages) {
    struct Case {
        const char* value;
        int low, high;
        const char* expected;  // the message's tail, or the value
    };
    // INT_MIN and INT_MAX stand for an open side and select the wording: a lower bound alone gives
    // ">= 0", an upper bound alone "<= 4", and both together "[0, 4]". Text that is not wholly a
    // number is reported as invalid before any range matters.
    const Case ints[] = {
        {"abc", 0, INT_MAX, "Corsinth: Invalid min_isize value abc"},
        {"12x", 0, INT_MAX, "Corsinth: Invalid min_isize value 12x"},
        {"-5", 0, INT_MAX, "Corsinth: min_isize val -5 is not an integer >= 0"},
        {"7", 0, 4, "Corsinth: min_isize val 7 is out of range [0, 4]"},
        {"9", INT_MIN, 4, "Corsinth: min_isize val 9 is not an integer <= 4"},
        {"5", INT_MIN, INT_MAX, "5"},
        {"0x10", 0, 255, "16"},
        {"4", 0, 4, "4"},
    };
    for (const Case& c : ints) {
        SCOPED_TRACE(c.value);
        // A successful parse is thrown as text too, so values and errors go through the same
        // comparison: "0x10" parses to 16 and arrives here as "16".
        const std::string text = message([&] {
            throw std::runtime_error(
                std::to_string(parseIntOption(c.value, "min_isize", "Corsinth", c.low, c.high)));
        });
        EXPECT_THAT(text, HasSubstr(c.expected));
    }

    struct RealCase {
        const char* value;
        double low, high;
        const char* expected;
    };
    // The rejected value is echoed as typed while the bounds are printed with six decimals, hence
    // "val 2" beside "[0.000000, 1.000000]". Here -DBL_MAX and DBL_MAX are the open sides.
    const RealCase reals[] = {
        {"x1", 0, DBL_MAX, "Corsinth: Invalid max_normal_alt_frac value x1"},
        {"-0.5", 0, DBL_MAX, "Corsinth: max_normal_alt_frac val -0.5 is not a double >= 0.000000"},
        {"2", 0, 1, "Corsinth: max_normal_alt_frac val 2 is out of range [0.000000, 1.000000]"},
        {"3", -DBL_MAX, 1.5, "Corsinth: max_normal_alt_frac val 3 is not a double <= 1.500000"},
    };
    for (const RealCase& c : reals) {
        SCOPED_TRACE(c.value);
        const std::string text = message(
            [&] { parseDoubleOption(c.value, "max_normal_alt_frac", "Corsinth", c.low, c.high); });
        EXPECT_THAT(text, HasSubstr(c.expected));
    }
    EXPECT_DOUBLE_EQ(parseDoubleOption("0.25", "max_normal_alt_frac", "Corsinth", 0.0, 1.0), 0.25);
}

TEST(NovoSynMode, SyndbgmodeSetting) {
    struct Case {
        const char* text;  // null: unset
        int32_t expected;
    };
    // The fallback passed in is 3. The settings 0, 2 and 4 are taken as they are; 5 and -1 lie
    // outside the range, and "abc" and "2x" are not whole numbers, so these four give 3.
    const Case cases[] = {{nullptr, 3}, {"2", 2},  {"0", 0},   {"4", 4},
                          {"5", 3},     {"-1", 3}, {"abc", 3}, {"2x", 3}};
    for (const Case& c : cases) {
        // The environment belongs to the whole process, so each case must set or clear the
        // variable itself, and it is cleared after the loop to keep the last case from reaching
        // later tests.
        if (c.text) {
            ::setenv("syndbgmode", c.text, 1);
        } else {
            ::unsetenv("syndbgmode");
        }
        EXPECT_EQ(synModeFromSetting(3), c.expected) << (c.text ? c.text : "unset");
    }
    ::unsetenv("syndbgmode");
}

TEST(NovoSynTables, ClassOfRecord) {
    struct Case {
        const char* contig;
        int ref, alt;
        SynClass cls;
    };
    // The contig must be exactly X or chrX in either case, so "chrX_random" and "X1" do not count.
    // Equal allele lengths make an SNV even at 3 and 3; unequal lengths make an indel.
    const Case cases[] = {
        {"chrX", 1, 1, kSynSnvChrx},   {"X", 3, 3, kSynSnvChrx},       {"x", 1, 3, kSynIndelChrx},
        {"chrx", 2, 1, kSynIndelChrx}, {"chrX_random", 1, 1, kSynSnv}, {"X1", 2, 2, kSynSnv},
        {"chr1", 3, 3, kSynSnv},       {"chr1", 1, 4, kSynIndel},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(synClassOf(c.contig, c.ref, c.alt), c.cls) << c.contig << ' ' << c.ref << c.alt;
    }
    // Option names are class prefix plus suffix.
    EXPECT_EQ(
        std::string(kSynClassPrefixes[kSynIndelChrx]) + kSynThresholdSuffixes[kSynHomologuousEcnt],
        "indel:chrx:syn_homologuous_ecnt");
    EXPECT_EQ(synThresholds(kSynIndelChrx)[kSynHomologuousEcnt], 4.5);
}

TEST(NovoSynTables, ResetRestoresEveryTable) {
    // synThresholds gives access to the shared tables themselves, so these writes would stay
    // visible to later tests without the reset. Two classes are changed to show that the reset is
    // not limited to one table.
    synThresholds(kSynSnv)[kSynMaxPv] = 0.5;
    synThresholds(kSynIndelChrx)[kSynClusterMinEd] = 3.0;
    resetSynTables();
    EXPECT_EQ(synThresholds(kSynSnv)[kSynMaxPv], 0.0075);
    EXPECT_EQ(synThresholds(kSynIndelChrx)[kSynClusterMinEd], 0.0);
}

// One site with K = 1: tumor reads of sample 0, normal reads of sample 1.
struct Site {
    // Reads point at these groups and the evidence points at the members below, so a Site must
    // stay where it was built; a copy would still refer to the original.
    ReadGroupInfo tumorGroup, normalGroup;
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<int> flags;
    std::vector<double> L;
    ZAvuzevuredoNovoParam param;
    TNSiteEvidence site;

    Site() {
        tumorGroup.sampleIndex = 0;
        normalGroup.sampleIndex = 1;
    }
    // Appends one read to the parallel arrays: one clip, one flag word and two cells of L,
    // reference first. The default flag 0x50 contains both 0x40 and 0x10, so a read added with
    // 0x10 alone drops out under the mask 0x40.
    void add(bool tumor, double ref, double alt, int flag = 0x50, int mapq = 60) {
        reads.push_back(std::make_unique<TestRead>(tumor ? &tumorGroup : &normalGroup, mapq));
        ReadClip clip;
        // The read is held by unique_ptr, so its address stays valid when the vector grows.
        clip.read = reads.back().get();
        clips.push_back(clip);
        flags.push_back(flag);
        L.push_back(ref);
        L.push_back(alt);
    }
    TNSiteEvidence& evidence(bool normal = true) {
        // Two columns per read, tumor sample 0, and normal sample 1 or -1 for none. Only addresses
        // are stored, so the code under test works on, and can modify, this Site's own L.
        site = TNSiteEvidence{&param, &clips, &flags, &L, 2, 0, normal ? 1 : -1, stderr};
        return site;
    }
};

TEST(NovoCalcTNInfo, FractionAndLikelihoods) {
    Site s;
    s.add(true, -0.2, -2.0);        // ref
    s.add(true, -3.0, -0.1);        // alt
    s.add(true, -1.0, -1.05);       // gap below 0.1: neither side
    s.add(true, -1.0, -0.2, 0x10);  // not taking part
    s.add(false, -0.1, -3.0);
    s.add(false, -0.2, -2.5, 0x50, 0);  // mapping quality 0
    TNInfo info(1);
    calcTNInfo(s.evidence(), 0x40, info, 0);

    EXPECT_EQ(info.normalGenotype[0], 0);
    EXPECT_EQ(info.normalGenotype[1], 0);
    EXPECT_EQ(info.refCount[0], 1u);
    EXPECT_EQ(info.altCount[0], 1u);
    // One ALT read against one REF read gives 1 / (1 + 1). The third read's gap of 0.05 keeps it
    // out of this ratio, though not out of the likelihoods below.
    EXPECT_DOUBLE_EQ(info.fraction[0], 0.5);

    const double f = 0.5, lf = std::log10(0.5);
    double tumor0 = 0, tumor1 = 0;
    // Rows 0 to 2 are the tumor reads that carry 0x40. Each adds its REF value to the first sum,
    // -4.2 in total, and the mixture f * ALT + (1 - f) * REF to the second.
    for (int r = 0; r < 3; ++r) {
        tumor0 += s.L[r * 2];
        tumor1 += log10Sum(std::log10(f) + s.L[r * 2 + 1], std::log10(1 - f) + s.L[r * 2]);
    }
    EXPECT_NEAR(info.tumorGL[0], tumor0, 1e-9);
    EXPECT_NEAR(info.tumorGL[1], tumor1, 1e-3);
    // Both normal reads count at the tumor fraction (floor 0.2 below 0.5);
    // only the one with mapping quality counts in the genotype likelihoods.
    EXPECT_NEAR(info.normalGLAtTumorFraction[0], -0.3, 1e-9);
    EXPECT_NEAR(info.normalGLAtTumorFraction[1],
                log10Sum(lf - 3.0, lf - 0.1) + log10Sum(lf - 2.5, lf - 0.2), 1e-3);
    EXPECT_NEAR(info.normalGL[0], -0.1, 1e-9);
    // The het likelihood weighs both alleles equally, hence the subtracted log10(2): about -0.40
    // for this read. Sums of two powers get the wider tolerance because they come from a table.
    EXPECT_NEAR(info.normalGL[1], log10Sum(-3.0, -0.1) - std::log10(2.0), 1e-3);
}

TEST(NovoCalcTNInfo, FractionFloors) {
    Site s;
    s.add(true, -0.1, -3.0);
    s.add(false, -0.1, -3.0);
    s.param.tumor_frac_floor = 0.1;
    TNInfo info(1);
    calcTNInfo(s.evidence(), 0x40, info, 0);
    // The reported fraction stays at the observed 0; the floors enter only the likelihoods, 0.1
    // for the tumor as set above and 0.2 for the normal.
    EXPECT_DOUBLE_EQ(info.fraction[0], 0.0);
    EXPECT_NEAR(info.tumorGL[1], log10Sum(std::log10(0.1) - 3.0, std::log10(0.9) - 0.1), 1e-3);
    EXPECT_NEAR(info.normalGLAtTumorFraction[1],
                log10Sum(std::log10(0.2) - 3.0, std::log10(0.8) - 0.1), 1e-3);
}

// A heterozygous normal: in syn modes the reference column becomes the
// het's likelihood for every taking-part clip; otherwise nothing changes.
TEST(NovoCalcTNInfo, SynModeRewritesReferenceColumn) {
    for (const int mode : {0, 1, 4}) {
        SCOPED_TRACE(mode);
        Site s;
        s.param.syn_mode = mode;
        s.add(true, -2.0, -0.1);
        s.add(true, -2.0, -0.1, 0x10);  // not taking part
        // Two reads for each allele make the normal het: either homozygous genotype totals -4.2,
        // while the het scores about -0.40 per read, or -1.6.
        s.add(false, -0.1, -2.0);
        s.add(false, -2.0, -0.1);
        s.add(false, -0.1, -2.0);
        s.add(false, -2.0, -0.1);
        // Copied before the call, because calcTNInfo writes through the evidence into s.L.
        const std::vector<double> before = s.L;
        TNInfo info(1);
        calcTNInfo(s.evidence(), 0x40, info, 0);
        EXPECT_EQ(info.normalGenotype[0], 0);
        EXPECT_EQ(info.normalGenotype[1], 1);
        for (size_t r = 0; r < s.clips.size(); ++r) {
            const bool rewritten = mode != 0 && r != 1;
            const double het =
                log10Sum(before[r * 2] - std::log10(2.0), before[r * 2 + 1] - std::log10(2.0));
            EXPECT_NEAR(s.L[r * 2], rewritten ? het : before[r * 2], 1e-3) << r;
            EXPECT_EQ(s.L[r * 2 + 1], before[r * 2 + 1]);
        }
        // The tumor likelihoods then start from the het baseline.
        if (mode != 0) {
            // Read 0 is the only tumor read taking part, so the sum is its rewritten cell, which
            // also shows that the rewriting comes before the tumor sums.
            EXPECT_NEAR(info.tumorGL[0], s.L[0], 1e-12);
        }
    }
    // A homozygous-reference normal leaves the matrix alone in syn mode.
    Site s;
    s.param.syn_mode = 4;
    s.add(true, -2.0, -0.1);
    s.add(false, -0.1, -2.0);
    const std::vector<double> before = s.L;
    TNInfo info(1);
    calcTNInfo(s.evidence(), 0x40, info, 0);
    EXPECT_EQ(s.L, before);
}

TEST(NovoCalcAltRefCnt, HighConfidenceThreshold) {
    Site s;
    // Tumor gaps 2.0 and 1.0 give mean 1.5 and threshold 0.75.
    s.add(true, -2.0, 0.0, 0);  // counted whatever the flags
    s.add(true, -1.0, 0.0);
    s.add(true, 0.0, -3.0);
    s.add(true, 0.0, 0.05);
    s.add(true, kNaN, kNaN);        // not scored
    s.add(false, -0.5, 0.0);        // alt, below the threshold
    s.add(false, 0.0, -1.0);        // ref, high confidence
    s.add(false, 0.0, 0.05);        // neither
    s.add(false, -2.0, 0.0, 0x10);  // alt, high confidence, only for mask 0x10
    std::vector<int> counts;
    calcAltRefCnt(s.evidence(), 0x40, 0, counts, 0);
    // The slots are tumor ALT, tumor REF, normal ALT, normal REF, then high-confidence normal ALT
    // and REF. The normal ALT gap of 0.5 misses the threshold 0.75, while the REF gap of 1.0
    // passes it.
    EXPECT_EQ(counts, (std::vector<int>{2, 1, 1, 1, 0, 1}));
    calcAltRefCnt(s.evidence(), 0x10, 0, counts, 0);
    EXPECT_EQ(counts, (std::vector<int>{2, 1, 2, 1, 1, 1}));
    // Without a normal only the tumor counts.
    calcAltRefCnt(s.evidence(false), 0x10, 0, counts, 0);
    EXPECT_EQ(counts, (std::vector<int>{2, 1, 0, 0, 0, 0}));

    // No tumor clip 0.1 above the reference: the threshold is 0.1.
    Site t;
    t.add(true, 0.0, -0.5);
    t.add(true, 0.0, 0.05);
    t.add(false, 0.0, 0.15);
    calcAltRefCnt(t.evidence(), 0x40, 0, counts, 0);
    EXPECT_EQ(counts, (std::vector<int>{0, 1, 1, 0, 1, 0}));
}

TEST(NovoSelectHaplotypes, SupportAndCover) {
    struct Case {
        const char* what;
        int nHaps, minSupport;
        std::vector<double> rows;  // nHaps per read
        std::vector<int> expected;
    };
    // A read supports each haplotype that ties for its best value. In the 1e-6 case haplotype 1
    // has three supporters against two; with exact comparison haplotype 0 would win by two to one.
    // In the first case, counting the NaN row would lift haplotype 1 to the minimum of two.
    const Case cases[] = {
        {"single-read haplotype not selected",
         3,
         2,
         {0, -1, -1, /**/ 0, -1, -1, /**/ -1, 0, -1, /**/ kNaN, 0, 0},
         {1, 0, 0}},
        {"covered reads no longer support",
         2,
         2,
         {0, 0, /**/ 0, 0, /**/ 0, -1, /**/ 0, -1},
         {1, 0}},
        {"greedy by remaining support",
         3,
         2,
         {-1, 0, 0, /**/ -1, 0, 0, /**/ -1, 0, 0, /**/ -1, -1, 0},
         {0, 0, 1}},
        {"ties go to the lowest index", 2, 2, {0, 0, /**/ 0, 0}, {1, 0}},
        {"ties within 1e-6", 2, 2, {0, -5e-7, /**/ 0, -5e-7, /**/ -1, 0}, {0, 1}},
        {"nothing scored", 2, 1, {kNaN, 0, /**/ kNaN, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> selected(size_t(c.nHaps), 0);
        selectSupportedHaplotypes(int(c.rows.size()) / c.nHaps, c.nHaps, c.rows.data(), selected,
                                  c.minSupport);
        EXPECT_EQ(selected, c.expected);
    }
}

TEST(NovoFisherTail, TablesAgainstExactSums) {
    // Expected values summed exactly over the tables of equal margins.
    struct Case {
        int table[4];
        double p;
    };
    // For {3, 0, 0, 3} one of the C(6,3) = 20 arrangements is as extreme, giving 0.05. For {1, 1,
    // 1, 1} the mode has 4/6 and one side 1/6, together 0.8333.
    const Case cases[] = {
        {{10, 10, 10, 10}, 0.6238144327180454},  // the mode: p0 plus the smaller side
        {{2, 10, 10, 2}, 0.0016644749785145532},
        {{10, 2, 2, 10}, 0.0016644749785145532},
        {{0, 5, 5, 0}, 0.003968253968253968},
        {{3, 0, 0, 3}, 0.05},
        {{5, 0, 0, 0}, 1.0},
        {{1, 1, 1, 1}, 0.8333333333333334},
    };
    for (const Case& c : cases) {
        // fisherTailPValue may scale its argument in place, so it gets a copy. The tolerance is
        // relative, to hold small p-values to the same precision as large ones.
        int table[4] = {c.table[0], c.table[1], c.table[2], c.table[3]};
        EXPECT_NEAR(fisherTailPValue(2000, table), c.p, c.p * 1e-9) << c.table[0] << c.table[1];
    }
    // A table of 8000 is scaled by 2000/8000 first, truncating.
    int big[4] = {3002, 998, 1003, 2997};
    const double p = fisherTailPValue(2000, big);
    EXPECT_EQ(big[0], 750);
    EXPECT_EQ(big[1], 249);
    EXPECT_EQ(big[2], 250);
    EXPECT_EQ(big[3], 749);
    int scaled[4] = {750, 249, 250, 749};
    // The scaled cells add up to 1998, under the limit of 2000, so this table is used unchanged
    // and the two results must be exactly equal.
    EXPECT_EQ(p, fisherTailPValue(2000, scaled));
}

}  // namespace

}  // namespace plx
