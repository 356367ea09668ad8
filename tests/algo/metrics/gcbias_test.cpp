// GC bias accumulator: categories, which window a read starts in, the flags
// that count, mismatches with indels, finalisation and the report rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/metrics/gcbias.h"
#include "metricstestreads.h"
#include "readdata/reads/mergedheader.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::TextRead;

// Leaves index unset; CategorySetup numbers the groups by their position.
ReadGroupInfo group(const std::string& id, const std::string& sample, const std::string& library,
                    const std::string& unit) {
    ReadGroupInfo g;
    g.id = id;
    g.sample = sample;
    g.library = library;
    g.platformUnit = unit;
    return g;
}

// Categories and settings over read groups; not movable, as the settings
// point at the categories.
struct CategorySetup {
    // Numbers the groups first, since they are handed on with their index to buildCategories and
    // indexReadGroups. levels is moved into the settings only after buildCategories has read it;
    // moved earlier, the categories would be built from an emptied set.
    CategorySetup(std::vector<ReadGroupInfo> readGroups, std::set<std::string> levels, bool uniqueTwins)
        : groups(std::move(readGroups)) {
        for (size_t i = 0; i < groups.size(); ++i) groups[i].index = int32_t(i);
        categories = buildCategories(groups, levels, uniqueTwins);
        settings.alsoIgnoreDuplicates = uniqueTwins;
        settings.accumulationLevels = std::move(levels);
        settings.categories = &categories;
        settings.indexReadGroups(groups);
    }
    // Declaring the copy constructor, even as deleted, also keeps the compiler from generating a
    // move constructor.
    CategorySetup(const CategorySetup&) = delete;

    // Tests hand out pointers to these elements as a read's group, so the vector must not grow
    // after construction.
    std::vector<ReadGroupInfo> groups;
    std::vector<AccumulationCategory> categories;
    GCBiasSettings settings;
};

// Writes each category as level:value with /U behind the level of a duplicate-free twin, so order
// and content are compared as one string.
std::string describe(const std::vector<AccumulationCategory>& categories) {
    std::string text;
    for (const auto& c : categories)
        text += c.level + (c.uniqueOnly ? "/U:" : ":") + c.value + " ";
    return text;
}

// Bins of the windows starting at 0..999: start % 100, the window at 5
// excluded.
struct BinTable {
    BinTable() : bins(1000) {
        for (size_t i = 0; i < bins.size(); ++i) bins[i] = int32_t(i % 100);
        bins[5] = -1;
    }
    // Hands out a pointer into bins, so the BinTable must outlive the metric calls that use it.
    GCWindowTable table() const { return {bins.data(), bins.size(), 0}; }
    std::vector<int32_t> bins;
};

// All A and as long as the furthest read needs; the tests that use it look at counts and not at
// mismatches.
const std::string kReference(2000, 'A');

int64_t sum(const std::array<int64_t, kGcBins>& a) {
    int64_t n = 0;
    for (int64_t v : a) n += v;
    return n;
}

}  // namespace

TEST(GCBiasCategories, FixedOrderSharedValuesAndUnknown) {
    const std::vector<ReadGroupInfo> groups = {
        group("g1", "s1", "libA", "pu1"),
        group("g2", "s1", "libA", ""),
        group("g3", "", "libB", "pu3"),
    };
    struct Case {
        std::set<std::string> levels;
        bool twins;
        const char* expected;
    };
    // All Reads comes first even when no level is asked for. g1 and g2 share a sample and a
    // library and so one category each. g2 has no platform unit and appears under its id; g3 has
    // no sample and appears as unknown. With twins each category is followed directly by its /U
    // form.
    const Case cases[] = {
        {{"ALL_READS"}, false, "ALL_READS:All Reads "},
        {{}, true, "ALL_READS:All Reads ALL_READS/U:All Reads "},
        // A set orders LIBRARY first; samples still come first.
        {{"LIBRARY", "SAMPLE"}, false,
         "ALL_READS:All Reads SAMPLE:s1 SAMPLE:unknown LIBRARY:libA LIBRARY:libB "},
        {{"READ_GROUP", "LIBRARY"}, true,
         "ALL_READS:All Reads ALL_READS/U:All Reads LIBRARY:libA LIBRARY/U:libA LIBRARY:libB "
         "LIBRARY/U:libB READ_GROUP:pu1 READ_GROUP/U:pu1 READ_GROUP:g2 READ_GROUP/U:g2 "
         "READ_GROUP:pu3 READ_GROUP/U:pu3 "},
        // Unknown names and empty items of the option match no level.
        {{"", "sample", "ALL"}, false, "ALL_READS:All Reads "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(buildCategories(groups, c.levels, c.twins)), c.expected);
}

TEST(GCBiasCategories, ReadsCountInTheirGroupsCategories) {
    // g1 and g2 share a sample, g2 and g3 a library, so no two groups feed the same set of
    // categories.
    CategorySetup setup({group("g1", "s1", "libA", "pu1"), group("g2", "s1", "libB", ""),
                 group("g3", "", "libB", "pu3")},
                {"SAMPLE", "LIBRARY", "READ_GROUP"}, false);
    // All Reads, s1, unknown, libA, libB, pu1, g2, pu3.
    ASSERT_EQ(setup.categories.size(), 8u);
    struct Case {
        int group;  // -1: no read group
        std::vector<int64_t> aligned;
    };
    // The columns follow the order of the categories. Group 1 adds to All Reads, s1, libB and g2,
    // hence 1, 1, 0, 0, 1, 0, 1, 0. A read without a group counts in All Reads and the unknown
    // sample; every group here has a library, so there is no unknown library for it.
    const Case cases[] = {
        {0, {1, 1, 0, 1, 0, 1, 0, 0}},
        {1, {1, 1, 0, 0, 1, 0, 1, 0}},
        {2, {1, 0, 1, 0, 1, 0, 0, 1}},
        {-1, {1, 0, 1, 0, 0, 0, 0, 0}},
    };
    const BinTable bins;
    for (const Case& c : cases) {
        // A new metric per case keeps the counts of one read from adding to the next.
        GCBiasMetric metric(&setup.settings);
        TextRead read(10, "10M");
        read.readGroup = c.group < 0 ? nullptr : &setup.groups[size_t(c.group)];
        metric.countRead(read, kReference, 0, bins.table());
        std::vector<int64_t> aligned;
        for (const GCBiasCounts& counts : metric.counts()) aligned.push_back(counts.alignedReads);
        EXPECT_EQ(aligned, c.aligned) << "group " << c.group;
    }
}

TEST(GCBiasMetric, ReadStartsInTheWindowOfItsStart) {
    CategorySetup setup({}, {}, false);
    const BinTable bins;
    struct Case {
        const char* name;
        uint16_t flag;
        int32_t pos;
        const char* cigar;
        int expectedBin;  // -1: no read start
    };
    // The bin is the window start modulo 100. The reverse read at 200 ends at 250, so its window
    // is 150 and its bin 50. With clips and a deletion the end is the same: 20 + 5 + 25 = 50
    // reference bases, the clips not counted. Forward at 4 meets the excluded window 5, and at 999
    // it asks for window 1000, one past the table.
    const Case cases[] = {
        {"forward uses position + 1", 0, 10, "10M", 11},
        {"forward at 0 uses window 1", 0, 0, "10M", 1},
        {"reverse uses end - 100", 0x10, 200, "50M", 50},
        {"reverse with clips and deletion", 0x10, 200, "3S20M5D25M4S", 50},
        {"reverse ending at 100 has none", 0x10, 50, "50M", -1},
        {"reverse ending at 101 uses window 1", 0x10, 51, "50M", 1},
        {"excluded window", 0, 4, "10M", -1},
        {"past the table", 0, 999, "1M", -1},
    };
    for (const Case& c : cases) {
        GCBiasMetric metric(&setup.settings);
        TextRead read(c.pos, c.cigar);
        read.flag = c.flag;
        metric.countRead(read, kReference, 0, bins.table());
        const GCBiasCounts& counts = metric.counts()[0];
        // Clusters and aligned reads count even when the read starts in no window.
        EXPECT_EQ(counts.totalClusters, 1) << c.name;
        EXPECT_EQ(counts.alignedReads, 1) << c.name;
        // The sum over all bins shows that no other bin was touched either.
        EXPECT_EQ(sum(counts.readStarts), c.expectedBin < 0 ? 0 : 1) << c.name;
        if (c.expectedBin >= 0) {
            EXPECT_EQ(counts.readStarts[size_t(c.expectedBin)], 1) << c.name;
            EXPECT_EQ(counts.bases[size_t(c.expectedBin)], read.length) << c.name;
        }
    }
}

TEST(GCBiasMetric, FlagsDecideClustersAlignedReadsAndStarts) {
    CategorySetup setup({}, {}, true);  // All Reads, then its duplicate-free twin
    const BinTable bins;
    struct Case {
        const char* name;
        uint16_t flag;
        int64_t all[3];     // clusters, aligned, starts of ALL
        int64_t unique[3];  // the same of UNIQUE
    };
    // Only the duplicate differs between the two categories. Unmapped reads still count as
    // clusters unless they are second mates; secondary, supplementary and QC-failed reads count
    // like the others.
    const Case cases[] = {
        {"unpaired", 0, {1, 1, 1}, {1, 1, 1}},
        {"first mate", 0x41, {1, 1, 1}, {1, 1, 1}},
        {"second mate", 0x81, {0, 1, 1}, {0, 1, 1}},
        {"unmapped unpaired", 0x4, {1, 0, 0}, {1, 0, 0}},
        {"unmapped first mate", 0x45, {1, 0, 0}, {1, 0, 0}},
        {"unmapped second mate", 0x85, {0, 0, 0}, {0, 0, 0}},
        {"duplicate", 0x400, {1, 1, 1}, {0, 0, 0}},
        {"secondary", 0x100, {1, 1, 1}, {1, 1, 1}},
        {"supplementary QC-failed", 0xA00, {1, 1, 1}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        GCBiasMetric metric(&setup.settings);
        TextRead read(10, "10M");
        read.flag = c.flag;
        metric.countRead(read, kReference, 0, bins.table());
        for (int k = 0; k < 2; ++k) {
            const GCBiasCounts& counts = metric.counts()[size_t(k)];
            const int64_t* want = k == 0 ? c.all : c.unique;
            EXPECT_EQ(counts.totalClusters, want[0]) << c.name << " " << k;
            EXPECT_EQ(counts.alignedReads, want[1]) << c.name << " " << k;
            // Bin 11 is the window of a forward read at position 10.
            EXPECT_EQ(counts.readStarts[11], want[2]) << c.name << " " << k;
        }
    }
    // A read without bases counts nowhere.
    GCBiasMetric metric(&setup.settings);
    TextRead empty(10, "");
    metric.countRead(empty, kReference, 0, bins.table());
    EXPECT_EQ(metric.counts()[0].totalClusters, 0);
}

TEST(GCBiasMetric, MismatchesWithInsertionsAndDeletions) {
    // Reference from position 100 on.
    const std::string reference = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT";
    struct Case {
        const char* name;
        const char* cigar;
        const char* bases;
        uint16_t flag;
        bool bisulfite;
        int expected;
    };
    // Inserted and deleted bases count one each, so 2I gives 2 and 3D gives 3. Clips and N skips
    // are free. Under bisulfite a C read as T is free on the forward strand and a G read as A on
    // the reverse strand; the other strand's change still counts.
    const Case cases[] = {
        {"perfect", "8M", "ACGTACGT", 0, false, 0},
        {"one mismatch", "8M", "ACGAACGT", 0, false, 1},
        {"case folded", "8M", "acgtacgt", 0, false, 0},
        {"insertion", "4M2I4M", "ACGTTTACGT", 0, false, 2},
        {"deletion", "4M3D4M", "ACGTTACG", 0, false, 3},
        {"clips and skip add nothing", "2S4M10N4M2S", "GGACGTGTACGG", 0, false, 0},
        {"= and X compared", "4=4X", "ACGTACGA", 0, false, 1},
        {"bisulfite C->T forward", "4M", "ATGT", 0, true, 0},
        {"C->T without bisulfite", "4M", "ATGT", 0, false, 1},
        {"bisulfite C->T reverse counts", "4M", "ATGT", 0x10, true, 1},
        {"bisulfite G->A reverse", "4M", "ACAT", 0x10, true, 0},
    };
    for (const Case& c : cases) {
        TextRead read(100, c.cigar, c.bases);
        read.flag = c.flag;
        // The 100 is the position of the reference string's first base, so a read at 100 is
        // compared from its beginning.
        EXPECT_EQ(countMismatchesWithInsDel(&read, reference, 100, c.bisulfite), c.expected) << c.name;
    }
    // Alignment blocks past the end of the reference string are not compared.
    TextRead beyond(140, "8M", "ACGTTTTT");
    EXPECT_EQ(countMismatchesWithInsDel(&beyond, reference, 100, false), 0);
}

TEST(GCBiasMetric, MalformedReadIsComparedOnlyOverItsBases) {
    // The CIGAR claims 40 bases; the read holds 20, all mismatching.
    const std::string reference(100, 'A');
    TextRead read(0, "40M", std::string(20, 'C'));
    // 20 and not 40: the comparison ends with the read's bases, whatever length the CIGAR gives.
    EXPECT_EQ(countMismatchesWithInsDel(&read, reference, 0, false), 20);
}

// Counts into a one-category accumulator: windows per bin, and reads of
// 1000 bases in a bin, `errors` of them with one mismatch.
struct Filled {
    // setup must be declared before metric, because the metric is built on the address of the
    // setup's settings.
    explicit Filled(const std::vector<ReadGroupInfo>& groups = {}, std::set<std::string> levels = {})
        : setup(groups, std::move(levels), false), metric(&setup.settings) {}

    // Adds the windows to whatever is there, so repeated calls fill several bins.
    void windows(int bin, int64_t n) {
        std::array<int64_t, kGcBins> w{};
        w[size_t(bin)] = n;
        metric.addWindows(w);
    }
    void reads(int bin, int n, int mismatching, ReadGroupInfo* group = nullptr) {
        // Each window of the table has the same bin, so the read counts in that bin whatever its
        // start.
        std::vector<int32_t> bins(2000, bin);
        const std::string reference(3000, 'A');
        for (int i = 0; i < n; ++i) {
            std::string bases(1000, 'A');
            // One C against a reference of A is one mismatch in 1000 bases.
            if (i < mismatching) bases[500] = 'C';
            TextRead read(10, "1000M", bases);
            read.readGroup = group;
            metric.countRead(read, reference, 0, {bins.data(), bins.size(), 0});
        }
    }
    CategorySetup setup;
    GCBiasMetric metric;
};

TEST(GCBiasMetric, FinalizeDerivesRowsDropoutsAndRanges) {
    Filled f;
    f.windows(30, 10);
    f.windows(50, 10);
    f.windows(90, 20);
    f.reads(30, 10, 0);
    f.reads(90, 10, 10);  // one mismatch per 1000 bases
    f.metric.finalize();
    f.metric.finalize();  // a second call changes nothing
    const GCBiasCounts& c = f.metric.counts()[0];
    ASSERT_EQ(c.rows.size(), 3u);
    // Reads per window over all bins: 20 reads in 10 + 10 + 20 windows give 0.5. Normalised
    // coverage is a bin's own rate divided by this, so bin 30 has (10 / 10) / 0.5 = 2.
    const double mean = 20.0 / 40.0;
    EXPECT_EQ(c.rows[0].gc, 30);
    EXPECT_EQ(c.rows[0].meanBaseQuality, 0);
    // 10 mismatches in 10000 bases are a rate of 0.001, and -10 * log10(0.001) = 30. Bin 30 has no
    // mismatch and reports 0.
    EXPECT_EQ(c.rows[2].meanBaseQuality, 30);
    EXPECT_DOUBLE_EQ(c.rows[0].normalizedCoverage, 1.0 / mean);
    // The square root of the read starts, per window and normalised like the coverage: 3.1623 / 10
    // / 0.5 = 0.632456.
    EXPECT_DOUBLE_EQ(c.rows[0].errorBarWidth, std::sqrt(10.0) / 10 / mean);
    EXPECT_DOUBLE_EQ(c.rows[1].normalizedCoverage, 0);
    EXPECT_DOUBLE_EQ(c.rows[2].normalizedCoverage, 0.5 / mean);
    // Bin 50 alone lacks reads: (10/40 - 0) * 100 adds to both dropouts;
    // bin 90: (20/40 - 10/20) * 100 = 0 adds nothing.
    EXPECT_DOUBLE_EQ(c.atDropout, 25);
    EXPECT_DOUBLE_EQ(c.gcDropout, 25);
    EXPECT_DOUBLE_EQ(c.gcNc[0], 0);  // no windows in 0-19
    EXPECT_DOUBLE_EQ(c.gcNc[1], 10 / (10 * mean));
    EXPECT_DOUBLE_EQ(c.gcNc[2], 0);
    EXPECT_DOUBLE_EQ(c.gcNc[3], 0);
    // The ranges pool their bins before dividing. 80-100 holds only bin 90, with 10 reads in 20
    // windows, so 10 / (20 * 0.5) = 1.
    EXPECT_DOUBLE_EQ(c.gcNc[4], 10 / (20 * mean));

    std::vector<std::vector<std::string>> lines;
    f.metric.getLines(lines);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].size(), 3u);
    EXPECT_EQ(lines[0][0], "All Reads\tALL\t30\t10\t10\t0\t2.000000\t0.632456\t\t\t\t");
    EXPECT_EQ(lines[0][2], "All Reads\tALL\t90\t20\t10\t30\t1.000000\t0.316228\t\t\t\t");
    // The stale entry has to disappear: getSummaryLines replaces the contents of the vector and
    // does not append.
    std::vector<std::string> summary{"stale"};
    f.metric.getSummaryLines(summary);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0],
              "All Reads\tALL\t100\t20\t20\t25.000000\t25.000000\t0.000000\t2.000000\t0.000000\t"
              "0.000000\t1.000000\t\t\t\t");
}

TEST(GCBiasMetric, CategoriesWithoutReadsArePrintedNowhere) {
    // Gives three categories: All Reads, s1 and s2. Windows go to all of them, reads only to All
    // Reads and s2.
    Filled f({group("g1", "s1", "", ""), group("g2", "s2", "", "")}, {"SAMPLE"});
    f.windows(40, 5);
    f.reads(40, 3, 0, &f.setup.groups[1]);
    f.metric.finalize();
    EXPECT_TRUE(f.metric.finalized(0));
    // s1 has windows but no aligned read, so it is not finalised, and its rows are left out of the
    // summary.
    EXPECT_FALSE(f.metric.finalized(1));
    EXPECT_TRUE(f.metric.finalized(2));
    std::vector<std::string> summary;
    f.metric.getSummaryLines(summary);
    ASSERT_EQ(summary.size(), 2u);
    // rfind with start 0 can match only at the beginning, so this is a prefix check.
    EXPECT_EQ(summary[1].rfind("Sample\tALL\t100\t3\t3\t", 0), 0u) << summary[1];
    EXPECT_NE(summary[1].find("\ts2\t\t\t"), std::string::npos) << summary[1];

    Filled none;
    none.windows(40, 5);
    none.metric.finalize();
    std::vector<std::vector<std::string>> lines;
    none.metric.getLines(lines);
    // Without reads there is still one list, an empty one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].empty());
    // summary holds two rows from the block above, so this also shows that an empty result clears
    // it.
    none.metric.getSummaryLines(summary);
    EXPECT_TRUE(summary.empty());
}

TEST(GCBiasMetric, LongNamesKeepEveryColumn) {
    // Far longer than a usual report line, so any limit on the length of a row would cut off the
    // name or the columns behind it.
    const std::string longName(3000, 'x');
    Filled f({group("g1", "", "", longName)}, {"READ_GROUP"});
    f.windows(40, 5);
    f.reads(40, 1, 0, &f.setup.groups[0]);
    f.metric.finalize();
    std::vector<std::vector<std::string>> lines;
    f.metric.getLines(lines);
    ASSERT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[0][1], "Read Group\tALL\t40\t5\t1\t0\t1.000000\t1.000000\t\t\t" + longName + "\t");
    std::vector<std::string> summary;
    f.metric.getSummaryLines(summary);
    ASSERT_EQ(summary.size(), 2u);
    // Each of the 15 columns ends in a tab, the last one included.
    EXPECT_EQ(std::count(summary[1].begin(), summary[1].end(), '\t'), 15);
    EXPECT_EQ(summary[1].substr(summary[1].size() - longName.size() - 1), longName + "\t");
}

TEST(GCBiasMetric, MergeAddsEveryCountAndRejectsOtherTypes) {
    // Both are merged before finalize(), on raw counts. Bin 20 has windows in both and bin 60 only
    // in b, so adding and filling an empty bin are both covered.
    Filled a, b;
    a.windows(20, 3);
    a.reads(20, 2, 1);
    b.windows(20, 4);
    b.windows(60, 1);
    b.reads(60, 5, 0);
    a.metric.merge(b.metric);
    const GCBiasCounts& c = a.metric.counts()[0];
    EXPECT_EQ(c.windows[20], 7);
    EXPECT_EQ(c.windows[60], 1);
    EXPECT_EQ(c.readStarts[20], 2);
    EXPECT_EQ(c.readStarts[60], 5);
    EXPECT_EQ(c.bases[60], 5000);
    EXPECT_EQ(c.errors[20], 1);
    // Two reads of a and five of b. They are unpaired, so each is a cluster of its own.
    EXPECT_EQ(c.totalClusters, 7);
    EXPECT_EQ(c.alignedReads, 7);

    const metricstest::OtherMetrics other;
    // The argument is a metric of another type, which merge must refuse by throwing instead of
    // reading its fields.
    EXPECT_THROW(a.metric.merge(other), std::bad_cast);
}

}  // namespace plx
