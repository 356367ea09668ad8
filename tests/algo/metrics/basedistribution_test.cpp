// The base distribution by cycle fed hand-made reads: cycle order by strand,
// read ends and their numbering, letter classes, which reads count, merging,
// and the report of an empty run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/metrics/basedistribution.h"
#include "algo/metrics/metricsreads.h"
#include "metricstestreads.h"

namespace plx {

namespace {

using namespace metricstest;
using namespace metricsreads;

// The two arguments are positional: true in the first place skips unmapped reads, true in the
// second skips QC-failed ones. The cases point at these shared constants, and each create() starts
// an accumulator of its own.
const BaseDistributionByCycleMetricsBuilder kAll(false, false);
const BaseDistributionByCycleMetricsBuilder kAlignedOnly(true, false);
const BaseDistributionByCycleMetricsBuilder kPfOnly(false, true);

// The cigar is one match over the whole read, so "ACGT" gets "4M". An empty string would give
// "0M", which is why the case of length 0 spells out its ReadSpec with an empty cigar.
ReadSpec withBases(const std::string& bases, uint16_t flag = 0) {
    return {.flag = flag, .cigar = std::to_string(bases.size()) + "M", .bases = bases};
}

// Rows of the single table, title excluded.
std::vector<std::string> basedistributionRowsOf(ReadMetrics& metric) {
    auto tables = tablesOf(metric);
    if (tables.size() != 1) return {};
    // Forming begin() + 1 needs a table that has at least its title row.
    return {tables[0].begin() + 1, tables[0].end()};
}

// "%lf" of 0/0 as this platform prints it.
std::string nanText() {
    // Taking the zero from atof keeps the division from being a constant expression, so the NaN is
    // made at run time as the metric's would be. Its sign can show in the text, as "nan" or
    // "-nan", so neither is written into the test.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lf", 0.0 / std::atof("0"));
    return buf;
}

TEST(BaseDistributionByCycleMetrics, Cycles) {
    struct Case {
        const char* name;
        const BaseDistributionByCycleMetricsBuilder* builder;
        std::vector<ReadSpec> reads;
        std::vector<std::string> rows;
        int64_t readCount;
    };
    // The percentages stand in the order A, C, G, T, N. Each one is followed by a tab, the last
    // included, so a row ends in a tab.
    const std::string a = "100.000000\t0.000000\t0.000000\t0.000000\t0.000000\t";
    const std::string c = "0.000000\t100.000000\t0.000000\t0.000000\t0.000000\t";
    const std::string g = "0.000000\t0.000000\t100.000000\t0.000000\t0.000000\t";
    const std::string t = "0.000000\t0.000000\t0.000000\t100.000000\t0.000000\t";
    const std::string n = "0.000000\t0.000000\t0.000000\t0.000000\t100.000000\t";
    // A row is read end, cycle, then the five percentages. In the mixed case "AC" runs forward and
    // "GT" backward: cycle 1 sees A and T, cycle 2 sees C and G, hence the pairs of 50.
    const Case cases[] = {
        {"a reverse read is read from its end, letters as stored",
         &kAll,
         {withBases("ACGT", kReverse)},
         {"1\t1\t" + t, "1\t2\t" + g, "1\t3\t" + c, "1\t4\t" + a},
         1},
        {"forward and reverse reads mixed",
         &kAll,
         {withBases("AC"), withBases("GT", kReverse)},
         {"1\t1\t50.000000\t0.000000\t0.000000\t50.000000\t0.000000\t",
          "1\t2\t0.000000\t50.000000\t50.000000\t0.000000\t0.000000\t"},
         2},
        {"second reads numbered after the first reads' cycles",
         &kAll,
         {withBases("AA", kPaired | kFirstOfPair), withBases("CG", kPaired | kSecondOfPair)},
         {"1\t1\t" + a, "1\t2\t" + a, "2\t3\t" + c, "2\t4\t" + g},
         2},
        {"0x80 without 0x1 is read end 1", &kAll, {withBases("T", kSecondOfPair)}, {"1\t1\t" + t}, 1},
        {"letters other than ACGT are N", &kAll, {withBases("NR=Y")},
         {"1\t1\t" + n, "1\t2\t" + n, "1\t3\t" + n, "1\t4\t" + n}, 1},
        {"duplicates, unmapped and QC-failed reads count by default",
         &kAll,
         {withBases("A", kDuplicate), withBases("A", kUnmapped), withBases("A", kQcFail)},
         {"1\t1\t" + a},
         3},
        {"secondary and supplementary never count",
         &kAll,
         {withBases("C"), withBases("A", kSecondary), withBases("A", kSupplementary)},
         {"1\t1\t" + c},
         1},
        {"aligned_reads_only skips unmapped reads, not those with an unmapped mate",
         &kAlignedOnly,
         {withBases("A", kUnmapped | kPaired), withBases("G", kMateUnmapped | kPaired)},
         {"1\t1\t" + g},
         1},
        {"pf_reads_only skips QC-failed reads", &kPfOnly, {withBases("A", kQcFail), withBases("T")},
         {"1\t1\t" + t}, 1},
        {"a read of length 0 counts but adds no cycle", &kAll, {{.flag = kUnmapped, .cigar = ""}}, {}, 1},
        {"no reads", &kAll, {}, {}, 0},
    };
    for (const Case& k : cases) {
        auto metric = k.builder->create();
        feed(*metric, k.reads);
        EXPECT_EQ(metric->getReadCount(), k.readCount) << k.name;
        EXPECT_EQ(basedistributionRowsOf(*metric), k.rows) << k.name;
    }
}

// First reads of 100 bases and second reads of 150: both ends have 150 rows,
// those the first reads did not reach print 0/0, the second's are numbered
// 151 to 300.
TEST(BaseDistributionByCycleMetrics, MateLengthsDiffer) {
    auto metric = kAll.create();
    feed(*metric, {withBases(std::string(100, 'G'), kPaired | kFirstOfPair),
                   withBases(std::string(150, 'T'), kPaired | kSecondOfPair)});
    const auto rows = basedistributionRowsOf(*metric);
    // This must be an ASSERT, since the loop indexes 300 rows.
    ASSERT_EQ(rows.size(), 300u);
    const std::string nan = nanText();
    for (int j = 0; j < 300; ++j) {
        const auto cols = testsupport::splitTabs(rows[size_t(j)]);
        ASSERT_EQ(cols.size(), 8u) << rows[size_t(j)];
        EXPECT_EQ(cols[0], j < 150 ? "1" : "2");
        EXPECT_EQ(cols[1], std::to_string(j + 1));
        // Cells 2 to 6 hold A, C, G, T and N, so cell 4 is the G of the first reads and cell 5 the
        // T of the second reads.
        if (j < 100) {
            EXPECT_EQ(cols[4], "100.000000") << j;
        } else if (j < 150) {
            for (int b = 2; b < 7; ++b) EXPECT_EQ(cols[size_t(b)], nan) << j;
        } else {
            EXPECT_EQ(cols[5], "100.000000") << j;
        }
        // The eighth cell is what follows the tab that ends the row.
        EXPECT_EQ(cols[7], "");
    }
}

// Shard totals added up in either order print what one accumulator fed every
// read prints, whichever is longer; reset empties an accumulator.
TEST(BaseDistributionByCycleMetrics, MergeEqualsOnePass) {
    // The lengths 5, 3, 8, 2 and 10 are mixed over both read ends and both strands, so the parts
    // of a split differ in their longest cycle. With no filter set all five count, the QC-failed
    // one included.
    const std::vector<ReadSpec> reads = {
        withBases("ACGTN"),
        withBases("GGT", kPaired | kSecondOfPair | kReverse),
        withBases("TTACGATC", kPaired | kFirstOfPair),
        withBases("CA", kQcFail | kReverse),
        withBases("ACGTACGTAA", kPaired | kSecondOfPair),
    };
    auto whole = kAll.create();
    feed(*whole, reads);
    const auto expected = tablesOf(*whole);
    // Splits 0 and 5 leave one part empty, so merging an accumulator that saw no read is covered
    // too.
    for (size_t split = 0; split <= reads.size(); ++split) {
        auto a = kAll.create();
        auto b = kAll.create();
        feed(*a, {reads.begin(), reads.begin() + long(split)});
        feed(*b, {reads.begin() + long(split), reads.end()});
        auto total = kAll.create();
        // The later reads go in first. At split 4 the total already has 10 cycles when the shorter
        // part arrives; at split 5 it is still empty and has to grow.
        total->merge(*b);
        total->merge(*a);
        EXPECT_EQ(tablesOf(*total), expected) << "split at " << split;
        EXPECT_EQ(total->getReadCount(), 5);
    }
    auto reused = kAll.create();
    // These 20 bases are longer than any read of the list, so cycles or counts that outlived
    // reset() would change the table.
    feed(*reused, {withBases(std::string(20, 'A'), kPaired | kSecondOfPair)});
    reused->reset();
    feed(*reused, reads);
    EXPECT_EQ(tablesOf(*reused), expected) << "after reset";
    // Merging needs an argument of the same metric type; another type throws as a failed
    // dynamic_cast to a reference does.
    EXPECT_THROW(reused->merge(OtherMetrics{}), std::bad_cast);
}

}  // namespace

}  // namespace plx
