// CoverageMetrics reports through the driver: a hand-made genome at depth 10
// and read groups lacking attributes under several partition types, then
// every report of a run over the targets of the coverage data set against
// the depths of samtools depth, the gene credit against bedtools intersect
// of the gene table's exons, and the omit options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;
using testsupport::splitTabs;
using testsupport::TempDir;

// The path of the driver program, set by the build through the DRIVER macro.
const std::string kDriver = DRIVER;
constexpr int64_t kHigh = 500;  // default histogram_high, one bin per depth below it

// Runs the driver in dir; a failure names the arguments and its output.
bool drive(const std::string& dir, const std::string& args) {
    // Set to -1 beforehand, so a status that was never filled in counts as a failure.
    int status = -1;
    const std::string out =
        testsupport::capture("cd " + quote(dir) + " && " + kDriver + " " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << args << "\n" << out;
    // EXPECT records a failure but does not stop the test. The result is returned so that a caller
    // can assert on it before reading reports that may not be there.
    return status == 0;
}

// A report: its header cells and its rows of cells.
struct Report {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

Report readReport(const std::string& path) {
    Report r;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    const std::vector<std::string> lines = testsupport::lines(testsupport::readFile(path));
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            r.header = splitTabs(lines[i]);
        } else {
            r.rows.push_back(splitTabs(lines[i]));
        }
    }
    return r;
}

// Formats through snprintf into 64 bytes, which is ample for the numbers printed here; the format
// must take one double.
std::string printed(const char* format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// The bin of a depth with the default bins.
int64_t binOf(int64_t depth) {
    // Depths of 500 and more share the last bin: 499 stays 499, while 500 and 730 both become 500.
    return std::min(std::max<int64_t>(depth, 0), kHigh);
}

// The granular quantile from the sorted depths: one above the depth of the
// ceil(n q)-th smallest, or ">500" from 500 on.
std::string quantile(const std::vector<int64_t>& sorted, double q) {
    // Needs sorted input. For 1,000 depths of 10 and q = 0.25 the wanted count is 250, the depth
    // at index 249 is 10 and the result is "11". An empty list gives "1", and the early return
    // also keeps the index from going below 0.
    const double wanted = double(sorted.size()) * q;
    if (wanted <= 0) return "1";
    const int64_t bin = binOf(sorted[size_t(std::ceil(wanted)) - 1]);
    return bin + 1 > kHigh ? ">" + std::to_string(kHigh) : std::to_string(bin + 1);
}

int64_t sum(const std::vector<int64_t>& v) {
    int64_t s = 0;
    for (int64_t x : v) s += x;
    return s;
}

// A partition's cells in the summaries, from its depth at every counted
// position: total, mean, the three quartiles, then the share at or above
// each threshold.
std::vector<std::string> expectedCells(std::vector<int64_t> depths, const std::vector<int>& thresholds) {
    // Sorted for the quantiles, on a copy, because the callers need their depths in position order
    // later. As an example, 100 positions each at depths 1, 2 and 3 with thresholds 2 and 4 give
    // 600, 2.00, 2, 3, 4, 66.7 and 0.0.
    std::sort(depths.begin(), depths.end());
    const int64_t total = sum(depths);
    const double n = double(depths.size());
    // The test for a zero total also covers an empty list, where the division would be 0 / 0. The
    // added 1e-12 makes exact ties round up: 0.125 would otherwise print as 0.12, since ties go to
    // the even digit.
    std::vector<std::string> cells = {std::to_string(total),
                                      printed("%.2f", total == 0 ? 0.0 : double(total) / n + 1e-12),
                                      quantile(depths, 0.25), quantile(depths, 0.5), quantile(depths, 0.75)};
    for (int t : thresholds) {
        int64_t above = 0;
        // Depth and threshold are compared by bin. A threshold above 500 would therefore count
        // every depth from 500 on.
        for (int64_t d : depths) above += binOf(d) >= binOf(t);
        cells.push_back(printed("%.1f", depths.empty() ? 0.0 : 100.0 * double(above) / n + 1e-12));
    }
    return cells;
}

// The lower bound of the median's bin.
int64_t intervalMedian(std::vector<int64_t> depths) {
    // The same ranking as in quantile, but the bin itself is returned and not one above it: an
    // interval at depth 10 has median 10 here and prints 11 in the summary.
    std::sort(depths.begin(), depths.end());
    const double wanted = double(depths.size()) * 0.5;
    return wanted <= 0 ? 0 : binOf(depths[size_t(std::ceil(wanted)) - 1]);
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Depths of several partitions at the same counted positions.
using PartitionDepths = std::vector<std::vector<int64_t>>;

// cumulative_coverage_counts row j (1-based): at how many positions at least
// j partitions reach each bound 0 .. 500.
std::vector<std::string> cumulativeCountsRow(const PartitionDepths& parts, size_t j) {
    // Needs at least one partition, and all of them over the same positions, because the loop
    // takes its length from the first. One partition with 1,000 positions at depth 10 gives 1000
    // for the bounds 0 to 10 and 0 for the rest.
    std::vector<std::string> row = {"NSamples_" + std::to_string(j)};
    for (int64_t b = 0; b <= kHigh; ++b) {
        int64_t positions = 0;
        for (size_t p = 0; p < parts[0].size(); ++p) {
            size_t reaching = 0;
            // Each comparison adds 0 or 1, so reaching is the number of partitions at or above b
            // at this position.
            for (const auto& part : parts) reaching += binOf(part[p]) >= b;
            positions += reaching >= j;
        }
        row.push_back(std::to_string(positions));
    }
    return row;
}

// cumulative_coverage_proportions row of one partition.
std::vector<std::string> proportionsRow(const std::string& name, const std::vector<int64_t>& depths) {
    // The share of positions at or above each bound, so the first cell is 1.00. The depths must
    // not be empty, as their number is the divisor. Unlike the means, the value is printed without
    // the small addition.
    std::vector<std::string> row = {name};
    for (int64_t b = 0; b <= kHigh; ++b) {
        int64_t reaching = 0;
        for (int64_t d : depths) reaching += binOf(d) >= b;
        row.push_back(printed("%.2f", double(reaching) / double(depths.size())));
    }
    return row;
}

// statistics row of one partition: positions per bin.
std::vector<std::string> statisticsRow(const std::string& name, const std::vector<int64_t>& depths) {
    // 501 counters, the last one for depths of 500 and more. Together the cells sum to the number
    // of positions.
    std::vector<int64_t> counts(size_t(kHigh) + 1, 0);
    for (int64_t d : depths) ++counts[size_t(binOf(d))];
    // The prefix is "sample_" for every partition type, so a library row starts with sample_ as
    // well.
    std::vector<std::string> row = {"sample_" + name};
    for (int64_t c : counts) row.push_back(std::to_string(c));
    return row;
}

// interval_statistics row j: in how many intervals at least j partitions
// have an interval median at or above each bound.
std::vector<std::string> intervalStatisticsRow(const std::vector<std::vector<int64_t>>& medians, size_t j) {
    // The medians of an interval may be in any order, since they are only counted. With medians 20
    // and 16 the row for j = 2 counts the interval up to bound 16.
    std::vector<std::string> row = {"At_least_" + std::to_string(j) + "_samples"};
    for (int64_t b = 0; b <= kHigh; ++b) {
        int64_t intervals = 0;
        for (const auto& perPartition : medians) {
            size_t reaching = 0;
            for (int64_t m : perPartition) reaching += m >= b;
            intervals += reaching >= j;
        }
        row.push_back(std::to_string(intervals));
    }
    return row;
}

// Appends one title per bound to the leading cells. The bound is passed as a double, which is why
// the formats use %.0f.
std::vector<std::string> boundsHeader(const char* format, std::vector<std::string> head) {
    for (int64_t b = 0; b <= kHigh; ++b) head.push_back(printed(format, double(b)));
    return head;
}

// ---------------------------------------------------------------------------
// Hand-made inputs.

struct HandRead {
    std::string group;
    int64_t pos;
    int length;
};

// Builds a small genome and BAM, runs the driver on them in a temporary directory and reads the
// reports back. A test calls makeInput, then coverage, then report.
class HandMadeRun : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_SAMTOOLS(); }

    // c1 of 1500 and c2 of 400 random bases; read groups as given; reads of
    // the reference, unpaired, quality 30.
    void makeInput(const std::string& readGroups, const std::vector<HandRead>& reads) {
        // The fixed seed gives the same genome on every run. The depths do not depend on the
        // letters, but every base is one of A, C, G and T, so no position is left out for its
        // reference base.
        std::mt19937 rng(29);
        std::string fasta;
        for (auto [name, length] : {std::pair<const char*, int>{"c1", 1500}, {"c2", 400}}) {
            std::string bases;
            for (int i = 0; i < length; ++i) bases += "ACGT"[rng() % 4];
            // Filled on the first pass only, so it keeps c1, the contig that all reads are cut
            // from.
            if (genome.empty()) genome = bases;
            fasta += ">" + std::string(name) + "\n";
            for (size_t k = 0; k < bases.size(); k += 60) fasta += bases.substr(k, 60) + "\n";
        }
        testsupport::writeFile(reference, fasta);
        std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:1500\n@SQ\tSN:c2\tLN:400\n" + readGroups;
        int serial = 0;
        for (const HandRead& r : reads) {
            // SAM positions are 1-based, hence pos + 1. Flag 0 is an unpaired forward read, and
            // '?' is quality 30 in the ASCII scale that starts at 33.
            sam += "r" + std::to_string(++serial) + "\t0\tc1\t" + std::to_string(r.pos + 1) + "\t60\t" +
                   std::to_string(r.length) + "M\t*\t0\t0\t" + genome.substr(size_t(r.pos), size_t(r.length)) +
                   "\t" + std::string(size_t(r.length), '?') + "\tRG:Z:" + r.group + "\n";
        }
        testsupport::writeFile(dir.file("in.sam"), sam);
        // Reads are listed group by group and not by position, so the file has to be sorted before
        // it can be indexed. ASSERT_EQ works only in a function returning void, so makeInput has
        // no result to return.
        ASSERT_EQ(testsupport::run("samtools faidx " + quote(reference) + " && samtools sort -o " +
                                   quote(bam) + " " + quote(dir.file("in.sam")) +
                                   " 2>/dev/null && samtools index " + quote(bam)),
                  0);
    }

    // The algo options stand between the algo name and its output file, the driver options before
    // --algo. The reports then take the name out.txt plus a suffix.
    bool coverage(const std::string& driverOptions, const std::string& algoOptions) {
        return drive(dir.path, "-r " + quote(reference) + " -i " + quote(bam) + " " + driverOptions +
                                   " --algo CoverageMetrics " + algoOptions + " out.txt");
    }

    Report report(const std::string& suffix) { return readReport(dir.file("out.txt." + suffix)); }

    TempDir dir;
    std::string genome;  // c1
    // reference and bam are built from dir when the fixture is constructed, so they must stay
    // declared after it.
    const std::string reference = dir.file("ref.fa");
    const std::string bam = dir.file("in.bam");
};

}  // namespace

// One sample covered at depth 10 over the 1,000 bases of its interval.
TEST_F(HandMadeRun, OneSampleAtDepthTenFillsEveryReport) {
    // Ten identical reads over [0, 1000) give depth 10 at each position of the interval and a
    // total of 10,000.
    std::vector<HandRead> reads(10, HandRead{"g1", 0, 1000});
    makeInput("@RG\tID:g1\tSM:s1\tLB:l1\n", reads);
    ASSERT_TRUE(coverage("--interval c1:1-1000", ""));

    const Report intervals = report("sample_interval_summary");
    EXPECT_EQ(intervals.header,
              (std::vector<std::string>{"Target", "total_coverage", "average_coverage", "s1_total_cvg",
                                        "s1_mean_cvg", "s1_granular_Q1", "s1_granular_median",
                                        "s1_granular_Q3", "s1_%_above_15"}));
    ASSERT_EQ(intervals.rows.size(), 1u);
    // The quartiles are 11 because a depth is reported as one above its bin, and the last cell is
    // 0.0 as no position reaches the default threshold of 15.
    EXPECT_EQ(intervals.rows[0], (std::vector<std::string>{"c1:1-1000", "10000", "10.00", "10000", "10.00",
                                                           "11", "11", "11", "0.0"}));

    const Report summary = report("sample_summary");
    EXPECT_EQ(summary.header, (std::vector<std::string>{"sample_id", "total", "mean", "granular_Q1",
                                                        "granular_median", "granular_Q3",
                                                        "%_bases_above_15"}));
    ASSERT_EQ(summary.rows.size(), 2u);
    EXPECT_EQ(summary.rows[0], (std::vector<std::string>{"s1", "10000", "10.00", "11", "11", "11", "0.0"}));
    // The Total row stops after the three N/A cells and has no threshold cell, so it is shorter
    // than the header.
    EXPECT_EQ(summary.rows[1], (std::vector<std::string>{"Total", "10000", "10.00", "N/A", "N/A", "N/A"}));

    const std::vector<int64_t> depths(1000, 10);
    const Report statistics = report("sample_statistics");
    std::vector<std::string> header = {"Source_of_reads"};
    // 500 titles for single depths and one open-ended title, after the name column. Depth 10
    // belongs to from_10_to_11), the bin from 10 up to but not including 11.
    for (int b = 1; b <= kHigh; ++b)
        header.push_back("from_" + std::to_string(b - 1) + "_to_" + std::to_string(b) + ")");
    header.push_back("from_500_to_inf");
    EXPECT_EQ(statistics.header, header);
    ASSERT_EQ(statistics.rows.size(), 1u);
    EXPECT_EQ(statistics.rows[0], statisticsRow("s1", depths));
    EXPECT_EQ(statistics.rows[0][size_t(std::find(header.begin(), header.end(), "from_10_to_11)") -
                                        header.begin())],
              "1000");

    const Report counts = report("sample_cumulative_coverage_counts");
    EXPECT_EQ(counts.header, boundsHeader("gte_%.0f", {""}));
    EXPECT_EQ(counts.rows, (std::vector<std::vector<std::string>>{cumulativeCountsRow({depths}, 1)}));
    const Report proportions = report("sample_cumulative_coverage_proportions");
    EXPECT_EQ(proportions.rows, (std::vector<std::vector<std::string>>{proportionsRow("s1", depths)}));
    // Cell 0 is the name, so the cell of bound b is 1 + b: cell 1 is depth 0, cell 11 is depth 10,
    // which all positions still reach, and cell 12 is depth 11, which none does.
    EXPECT_EQ(proportions.rows[0][1], "1.00");
    EXPECT_EQ(proportions.rows[0][11], "1.00");
    EXPECT_EQ(proportions.rows[0][12], "0.00");

    // Two leading tabs: one cell more than the rows.
    const Report intervalStatistics = report("sample_interval_statistics");
    EXPECT_EQ(intervalStatistics.header, boundsHeader("depth>=%.0f", {"", ""}));
    EXPECT_EQ(intervalStatistics.rows,
              (std::vector<std::vector<std::string>>{intervalStatisticsRow({{10}}, 1)}));

    // The per-locus table: one line per position of the interval.
    const std::vector<std::string> locus = testsupport::lines(testsupport::readFile(dir.file("out.txt")));
    // 1,000 positions and the header, so line i of the file is position i.
    ASSERT_EQ(locus.size(), 1001u);
    EXPECT_EQ(locus[0], "Locus\tTotal_Depth\tsample_Average_Depth\ts1_Depth");
    EXPECT_EQ(locus[1], "c1:1\t10\t10.00\t10");
    EXPECT_EQ(locus[1000], "c1:1000\t10\t10.00\t10");
}

// Read groups without a library or a center, a library shared by two
// samples, and four partition types at once: one set of reports per type,
// partitions in the order of their attributes' first appearance (a missing
// attribute first), named after their first read group's sample.
TEST_F(HandMadeRun, PartitionsOfSeveralTypesAndMissingAttributes) {
    // Depths over c1:1-300: g1 1 on [0,200), g2 2 on [100,300), g3 3 on
    // [0,100), g4 4 on [250,300).
    std::vector<HandRead> reads = {{"g1", 0, 200}};
    for (int i = 0; i < 2; ++i) reads.push_back({"g2", 100, 200});
    for (int i = 0; i < 3; ++i) reads.push_back({"g3", 0, 100});
    for (int i = 0; i < 4; ++i) reads.push_back({"g4", 250, 50});
    // Both L1 groups belong to different samples, g3 has no library, only g1 has a center and only
    // g4 a platform. Each type below therefore splits the same reads in another way.
    makeInput("@RG\tID:g1\tSM:s1\tLB:L1\tCN:X\n@RG\tID:g2\tSM:s1\tLB:L2\n@RG\tID:g3\tSM:s2\n"
              "@RG\tID:g4\tSM:s2\tLB:L1\tPL:ILLUMINA\n",
              reads);
    // The last --partition lists its attributes out of order; its reports are still named
    // sample_library_center.
    ASSERT_TRUE(coverage("--interval c1:1-300",
                         "--partition sample --partition library --partition readgroup "
                         "--partition library,sample,center --cov_thresh 2 --cov_thresh 4"));

    std::map<std::string, std::vector<int64_t>> group;
    for (const char* g : {"g1", "g2", "g3", "g4"}) group[g].assign(300, 0);
    for (const HandRead& r : reads) {
        // The expected depths are counted read by read from the same list the BAM was made from,
        // without using any tool.
        for (int64_t p = r.pos; p < r.pos + r.length; ++p) ++group[r.group][size_t(p)];
    }
    auto sumOf = [&](std::vector<const char*> groups) {
        std::vector<int64_t> depths(300, 0);
        for (const char* g : groups) {
            for (size_t p = 0; p < 300; ++p) depths[p] += group[g][p];
        }
        return depths;
    };
    struct Partition {
        std::string name;
        std::vector<int64_t> depths;
    };
    struct Type {
        std::string name;
        std::vector<Partition> partitions;
    };
    // Types stand in the order of their masks, 1, 2, 4 and 21, which is the column order of the
    // per-locus header. L1 holds g1 and g4 and takes the name s1 from g1. Within s2 the group
    // without a library comes before the one with L1.
    const std::vector<Type> types = {
        {"sample", {{"s1", sumOf({"g1", "g2"})}, {"s2", sumOf({"g3", "g4"})}}},
        {"readgroup",
         {{"s1_rg_g1", sumOf({"g1"})}, {"s1_rg_g2", sumOf({"g2"})}, {"s2_rg_g3", sumOf({"g3"})},
          {"s2_rg_g4", sumOf({"g4"})}}},
        {"library",
         {{"s2_lb_null", sumOf({"g3"})}, {"s1_lb_L1", sumOf({"g1", "g4"})}, {"s1_lb_L2", sumOf({"g2"})}}},
        {"sample_library_center",
         {{"s1_lb_L1_cn_X", sumOf({"g1"})}, {"s1_lb_L2_cn_null", sumOf({"g2"})},
          {"s2_lb_null_cn_null", sumOf({"g3"})}, {"s2_lb_L1_cn_null", sumOf({"g4"})}}},
    };
    const std::vector<int> thresholds = {2, 4};
    const std::vector<int64_t> total = sumOf({"g1", "g2", "g3", "g4"});

    std::vector<std::string> locusHeader = {"Locus", "Total_Depth"};
    // All averages come before the first depth column, so they need a loop of their own ahead of
    // the one that adds the partitions.
    for (const Type& type : types) locusHeader.push_back(type.name + "_Average_Depth");
    for (const Type& type : types) {
        SCOPED_TRACE(type.name);
        std::vector<std::string> intervalHeader = {"Target", "total_coverage", "average_coverage"};
        std::vector<std::string> intervalRow = {"c1:1-300", std::to_string(sum(total)),
                                                printed("%.2f", double(sum(total)) / 300 + 1e-12)};
        std::vector<std::vector<std::string>> summaryRows, statisticsRows, proportionRows;
        PartitionDepths all;
        std::vector<int64_t> medians;
        // One pass collects what each report needs from a partition. For s1 the depths are 1, 3
        // and 2 over 100 positions each, which gives quartiles 2, 3 and 4 and 66.7 percent at or
        // above 2.
        for (const Partition& p : type.partitions) {
            locusHeader.push_back(p.name + "_Depth");
            for (const char* column : {"_total_cvg", "_mean_cvg", "_granular_Q1", "_granular_median",
                                       "_granular_Q3", "_%_above_2", "_%_above_4"})
                intervalHeader.push_back(p.name + column);
            const std::vector<std::string> cells = expectedCells(p.depths, thresholds);
            intervalRow = concat(intervalRow, cells);
            summaryRows.push_back(concat({p.name}, cells));
            statisticsRows.push_back(statisticsRow(p.name, p.depths));
            proportionRows.push_back(proportionsRow(p.name, p.depths));
            all.push_back(p.depths);
            medians.push_back(intervalMedian(p.depths));
        }
        summaryRows.push_back({"Total", std::to_string(sum(total)),
                               printed("%.2f", double(sum(total)) / 300 + 1e-12), "N/A", "N/A", "N/A"});
        const Report intervals = report(type.name + "_interval_summary");
        EXPECT_EQ(intervals.header, intervalHeader);
        EXPECT_EQ(intervals.rows, (std::vector<std::vector<std::string>>{intervalRow}));
        EXPECT_EQ(report(type.name + "_summary").rows, summaryRows);
        EXPECT_EQ(report(type.name + "_statistics").rows, statisticsRows);
        EXPECT_EQ(report(type.name + "_cumulative_coverage_proportions").rows, proportionRows);
        std::vector<std::vector<std::string>> countRows, intervalStatisticsRows;
        // Sorting through reverse iterators puts the largest median first. The row function counts
        // and does not depend on that order.
        std::sort(medians.rbegin(), medians.rend());
        // One row for each number of partitions, from at least one up to all of them.
        for (size_t j = 1; j <= all.size(); ++j) {
            countRows.push_back(cumulativeCountsRow(all, j));
            intervalStatisticsRows.push_back(intervalStatisticsRow({medians}, j));
        }
        EXPECT_EQ(report(type.name + "_cumulative_coverage_counts").rows, countRows);
        EXPECT_EQ(report(type.name + "_interval_statistics").rows, intervalStatisticsRows);
    }

    const std::vector<std::string> locus = testsupport::lines(testsupport::readFile(dir.file("out.txt")));
    ASSERT_EQ(locus.size(), 301u);
    EXPECT_EQ(splitTabs(locus[0]), locusHeader);
    // Position 260: g2 2 and g4 4.
    EXPECT_EQ(locus[260], "c1:260\t6\t3.00\t1.50\t2.00\t1.50\t2\t4\t0\t2\t0\t4\t0\t4\t2\t0\t2\t0\t4");
}

// ---------------------------------------------------------------------------
// The coverage data set: targets over three samples.

namespace {

// The data set, made here when the fixtures did not run (a test program
// started by hand); empty when it cannot be made.
std::string coverageData() {
    // The first script lies beside the coverage generator, so its path is taken from there.
    const std::string tests = std::filesystem::path(PLX_COVERAGE_GENERATOR).parent_path().string();
    // The coverage generator takes the output of the first script as input, so the two are chained
    // with && and a failure of either gives the empty result. --if-missing is passed to both.
    const std::string cmd = "python3 " + quote(tests + "/metricsdata.py") + " --if-missing " +
                            quote(PLX_METRICS_DATA) + " >/dev/null && python3 " +
                            quote(PLX_COVERAGE_GENERATOR) + " --if-missing " + quote(PLX_METRICS_DATA) +
                            " " + quote(PLX_COVERAGE_DATA) + " >/dev/null";
    return testsupport::run(cmd) == 0 ? PLX_COVERAGE_DATA : "";
}

// Coordinates are 0-based and half-open, as in BED. total and each list in samples have one entry
// per counted position, which may be fewer than end - start.
struct Target {
    std::string contig;
    int64_t start = 0, end = 0;
    std::vector<std::vector<int64_t>> samples;  // depth per sample at each A/C/G/T position
    std::vector<int64_t> total;
};

// Per target of targets.bed, the depth of each sample of all.bam at every
// position of an A/C/G/T reference base, by samtools depth -a over one file
// per sample.
struct TargetDepths {
    std::vector<std::string> samples;  // header order
    std::vector<Target> targets;
    std::string error;
};

const TargetDepths& targetDepths(const std::string& data) {
    // Computed once per process and kept, as it splits the BAM and runs samtools for every target.
    // The data argument matters on the first call only.
    static const std::unique_ptr<TargetDepths> cached = [&] {
        auto out = std::make_unique<TargetDepths>();
        TempDir work;
        std::map<std::string, std::vector<std::string>> groups;
        for (const std::string& line :
             testsupport::lines(testsupport::checkedCapture("samtools view -H " + quote(data + "/all.bam")))) {
            if (line.rfind("@RG\t", 0) != 0) continue;
            std::string id, sample;
            for (const std::string& field : splitTabs(line)) {
                if (field.rfind("ID:", 0) == 0) id = field.substr(3);
                if (field.rfind("SM:", 0) == 0) sample = field.substr(3);
            }
            // The sample must be looked up before the next line, because operator[] creates the
            // entry. This keeps the samples in the order of their first @RG line and lists each
            // once.
            if (!groups.count(sample)) out->samples.push_back(sample);
            groups[sample].push_back(id);
        }
        std::string bams;
        for (const std::string& sample : out->samples) {
            std::string ids;
            for (const std::string& id : groups[sample]) ids += id + "\n";
            testsupport::writeFile(work.file(sample + ".rg"), ids);
            const std::string bam = work.file(sample + ".bam");
            // view -R keeps the reads whose group is in the file of IDs, so a sample with several
            // read groups ends up in one BAM.
            if (testsupport::run("samtools view -b -R " + quote(work.file(sample + ".rg")) + " -o " +
                                 quote(bam) + " " + quote(data + "/all.bam") + " && samtools index " +
                                 quote(bam)) != 0) {
                out->error = "samtools view -R failed";
                return out;
            }
            bams += " " + quote(bam);
        }
        // -a also prints positions with depth 0. The depth columns follow the order of the BAM
        // files and so the order of samples.
        const std::string depth =
            testsupport::checkedCapture("samtools depth -a -b " + quote(data + "/targets.bed") + bams);
        std::map<std::pair<std::string, int64_t>, std::vector<int64_t>> byPosition;
        for (const std::string& line : testsupport::lines(depth)) {
            const std::vector<std::string> f = splitTabs(line);
            std::vector<int64_t> d;
            for (size_t i = 2; i < f.size(); ++i) d.push_back(std::stoll(f[i]));
            // samtools prints 1-based positions, while the targets and the loop below count from
            // 0.
            byPosition[{f[0], std::stoll(f[1]) - 1}] = d;
        }
        for (const std::string& line : testsupport::lines(testsupport::readFile(data + "/targets.bed"))) {
            const std::vector<std::string> f = splitTabs(line);
            Target t{f[0], std::stoll(f[1]), std::stoll(f[2]), {}, {}};
            t.samples.resize(out->samples.size());
            // The faidx region is 1-based and inclusive, so the 0-based [start, end) becomes start
            // + 1 to end. tail drops the name line, and tr joins the lines so that base k belongs
            // to position start + k.
            const std::string bases = testsupport::checkedCapture(
                "samtools faidx " + quote(data + "/ref.fa") + " " + t.contig + ":" +
                std::to_string(t.start + 1) + "-" + std::to_string(t.end) + " | tail -n +2 | tr -d '\\n'");
            for (int64_t p = t.start; p < t.end; ++p) {
                // Lower-case reference bases count like upper-case ones. A position with any other
                // letter is skipped in the samples and in the total alike, which keeps all lists
                // the same length.
                const char base = char(std::toupper(bases[size_t(p - t.start)]));
                if (base != 'A' && base != 'C' && base != 'G' && base != 'T') continue;
                const auto at = byPosition.find({t.contig, p});
                const std::vector<int64_t> zero(out->samples.size(), 0);
                // A position that samtools did not print is taken as depth 0 for each sample.
                const std::vector<int64_t>& d = at == byPosition.end() ? zero : at->second;
                int64_t all = 0;
                for (size_t s = 0; s < d.size(); ++s) {
                    t.samples[s].push_back(d[s]);
                    all += d[s];
                }
                t.total.push_back(all);
            }
            out->targets.push_back(std::move(t));
        }
        return out;
    }();
    return *cached;
}

// Gene records of genes.txt (coding transcripts only: the table leaves out
// the rest), as bedtools intersect finds them for each target: per target,
// the genes with an exon overlapping it, once per overlapping transcript.
std::vector<std::vector<std::string>> targetGenes(const std::string& data, const TempDir& work,
                                                  size_t targets) {
    std::string exons;
    for (const std::string& line : testsupport::lines(testsupport::readFile(data + "/genes.txt"))) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = splitTabs(line);
        // Columns 6 and 7 are the start and end of the coding region, equal when there is none,
        // and 13 and 14 say whether its two ends are known. A transcript has to pass both tests to
        // count.
        const bool coding = f[6] != f[7] && (f[13] == "cmpl" || f[13] == "incmpl") &&
                            (f[14] == "cmpl" || f[14] == "incmpl");
        if (!coding) continue;
        std::string s = f[9], e = f[10];
        // Exon starts and ends are lists separated by commas. With newlines in their place the
        // line splitter can take them apart, and entry i of one list belongs to entry i of the
        // other.
        std::replace(s.begin(), s.end(), ',', '\n');
        std::replace(e.begin(), e.end(), ',', '\n');
        const std::vector<std::string> a = testsupport::lines(s), b = testsupport::lines(e);
        // The BED columns are contig, start, end, transcript and gene. The indexes into the
        // intersect output below rely on this order.
        for (size_t i = 0; i < a.size(); ++i) exons += f[2] + "\t" + a[i] + "\t" + b[i] + "\t" + f[1] + "\t" + f[12] + "\n";
    }
    testsupport::writeFile(work.file("exons.bed"), exons);
    // Targets numbered in a fourth column; -wa -wb lists target and exon pairs.
    const std::string pairs = testsupport::checkedCapture(
        "nl -v0 -ba " + quote(data + "/targets.bed") +
        " | awk -v OFS='\\t' '{print $2,$3,$4,$1}' | bedtools intersect -wa -wb -a - -b " +
        quote(work.file("exons.bed")));
    std::vector<std::set<std::pair<std::string, std::string>>> transcripts(targets);
    for (const std::string& line : testsupport::lines(pairs)) {
        const std::vector<std::string> f = splitTabs(line);
        // Columns 0 to 3 are the target and 4 to 8 the exon, so 7 is the transcript and 8 the
        // gene. The set folds several exons of one transcript over the same target into one entry.
        transcripts[size_t(std::stoll(f[3]))].insert({f[8], f[7]});  // gene, transcript
    }
    std::vector<std::vector<std::string>> genes(targets);
    for (size_t i = 0; i < targets; ++i) {
        // The set is sorted by gene first, so repeats of a gene stand side by side. The caller
        // depends on that when it removes them.
        for (const auto& [gene, transcript] : transcripts[i]) genes[i].push_back(gene);
    }
    return genes;
}

// Runs the driver over the generated data set and holds the expected depths to compare with. The
// programs are asked for first, as making the data and the expected values depends on them.
class TargetRun : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SAMTOOLS();
        REQUIRE_PROGRAM("bedtools");
        REQUIRE_PROGRAM("bwa");
        REQUIRE_PROGRAM("wgsim");
        REQUIRE_PROGRAM("PicardCommandLine");
        data = coverageData();
        REQUIRE_AVAILABLE(!data.empty(), "the coverage data set could not be made");
        // Points into the cached result, which lives until the process ends, so all tests of this
        // fixture share one computation.
        depths = &targetDepths(data);
        ASSERT_EQ(depths->error, "");
        // The tests match report columns to samples by index, so a change in their order is caught
        // here first.
        ASSERT_EQ(depths->samples, (std::vector<std::string>{"sampleA", "sampleB", "sampleC"}));
    }

    // A run over the targets with the gene table; its directory.
    std::string run(const std::string& name, const std::string& options) {
        // Each run gets a directory of its own, because the output is always called out.txt and
        // one test compares whole directories.
        const std::string out = work.file(name);
        std::filesystem::create_directories(out);
        // The result of drive is not used: a failed run is already recorded, and the directory is
        // returned all the same.
        drive(out, "-t 4 -r " + quote(data + "/ref.fa") + " -i " + quote(data + "/all.bam") +
                       " --interval " + quote(data + "/targets.bed") + " --algo CoverageMetrics --gene_list " +
                       quote(data + "/genes.txt") + " " + options + " out.txt");
        return out;
    }

    std::string data;
    const TargetDepths* depths = nullptr;
    TempDir work;
};

}  // namespace

// Every report of the sample partitions against the depths samtools depth
// gives over the targets.
TEST_F(TargetRun, ReportsAgreeWithSamtoolsDepth) {
    const std::string out = run("plain", "--cov_thresh 15 --cov_thresh 60");
    const std::vector<int> thresholds = {15, 60};
    const std::vector<Target>& targets = depths->targets;
    const size_t samples = depths->samples.size();

    const Report intervals = readReport(out + "/out.txt.sample_interval_summary");
    ASSERT_EQ(intervals.rows.size(), targets.size());
    // From here on run names the depths pooled over all targets and hides the fixture's function
    // of that name, which is why the driver is started above.
    PartitionDepths run(samples);
    std::vector<int64_t> runTotal;
    std::vector<std::vector<int64_t>> medians;
    for (size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        const double loci = double(t.total.size());
        // Targets are stored 0-based and printed from start + 1 to end. A target whose total is 0
        // prints 0.00, which also avoids dividing by zero when it has no counted position.
        std::vector<std::string> row = {t.contig + ":" + std::to_string(t.start + 1) + "-" + std::to_string(t.end),
                                        std::to_string(sum(t.total)),
                                        printed("%.2f", sum(t.total) ? double(sum(t.total)) / loci + 1e-12 : 0.0)};
        medians.emplace_back();
        for (size_t s = 0; s < samples; ++s) {
            row = concat(row, expectedCells(t.samples[s], thresholds));
            // Pooling the positions target by target gives the run-wide reports exact quantiles.
            // They could not be derived from the per-target cells.
            run[s].insert(run[s].end(), t.samples[s].begin(), t.samples[s].end());
            medians.back().push_back(intervalMedian(t.samples[s]));
        }
        std::sort(medians.back().rbegin(), medians.back().rend());
        runTotal.insert(runTotal.end(), t.total.begin(), t.total.end());
        EXPECT_EQ(intervals.rows[i], row) << "target " << i;
    }

    std::vector<std::vector<std::string>> summary, statistics, proportions, counts, intervalStatistics;
    for (size_t s = 0; s < samples; ++s) {
        summary.push_back(concat({depths->samples[s]}, expectedCells(run[s], thresholds)));
        statistics.push_back(statisticsRow(depths->samples[s], run[s]));
        proportions.push_back(proportionsRow(depths->samples[s], run[s]));
        // The row for at least s + 1 samples. There are as many such rows as samples, so one loop
        // serves both kinds of report, and run is complete by now.
        counts.push_back(cumulativeCountsRow(run, s + 1));
        intervalStatistics.push_back(intervalStatisticsRow(medians, s + 1));
    }
    summary.push_back({"Total", std::to_string(sum(runTotal)),
                       printed("%.2f", double(sum(runTotal)) / double(runTotal.size()) + 1e-12), "N/A",
                       "N/A", "N/A"});
    EXPECT_EQ(readReport(out + "/out.txt.sample_summary").rows, summary);
    EXPECT_EQ(readReport(out + "/out.txt.sample_statistics").rows, statistics);
    EXPECT_EQ(readReport(out + "/out.txt.sample_cumulative_coverage_proportions").rows, proportions);
    EXPECT_EQ(readReport(out + "/out.txt.sample_cumulative_coverage_counts").rows, counts);
    EXPECT_EQ(readReport(out + "/out.txt.sample_interval_statistics").rows, intervalStatistics);
}

// Each target is credited whole to every gene with a coding exon over it
// (once per such transcript with --overlapping_transcript_count_multiple),
// or to UNKNOWN; gene rows follow the table's order of genes.
TEST_F(TargetRun, GenesAndUnknownAreCreditedWithWholeTargets) {
    const std::vector<Target>& targets = depths->targets;
    const std::vector<std::vector<std::string>> genes = targetGenes(data, work, targets.size());
    const std::vector<std::string> order = {"UNKNOWN", "GENEA", "GENEB", "GENEC"};
    size_t twice = 0;
    // Looks for a target over exactly two transcripts of one gene. Without one the two modes below
    // would give the same table and the option would go untested.
    for (const auto& g : genes) twice += g.size() == 2 && g[0] == g[1];
    ASSERT_GT(twice, 0u) << "no target over two transcripts of one gene";

    for (bool perTranscript : {false, true}) {
        SCOPED_TRACE(perTranscript ? "per transcript" : "once per gene");
        const std::string out =
            run(perTranscript ? "multiple" : "once", perTranscript ? "--overlapping_transcript_count_multiple" : "");
        std::map<std::string, PartitionDepths> credited;
        std::map<std::string, std::vector<int64_t>> total;
        for (const std::string& gene : order) credited[gene].resize(depths->samples.size());
        for (size_t i = 0; i < targets.size(); ++i) {
            std::vector<std::string> to = genes[i];
            // std::unique removes neighbours only, which is enough because targetGenes lists the
            // genes in sorted order. A target with GENEA twice is credited once here and twice in
            // the per-transcript run.
            if (!perTranscript) to.erase(std::unique(to.begin(), to.end()), to.end());
            if (to.empty()) to = {"UNKNOWN"};
            for (const std::string& gene : to) {
                for (size_t s = 0; s < depths->samples.size(); ++s) {
                    auto& d = credited[gene][s];
                    // A gene listed twice gets all positions of the target twice. Its total
                    // doubles, and the target also weighs double in the mean, the quartiles and
                    // the share above the threshold.
                    d.insert(d.end(), targets[i].samples[s].begin(), targets[i].samples[s].end());
                }
                total[gene].insert(total[gene].end(), targets[i].total.begin(), targets[i].total.end());
            }
        }
        std::vector<std::vector<std::string>> rows;
        for (const std::string& gene : order) {
            // Every gene must have a target, or the row would divide by zero below and the
            // comparison would say nothing about that gene.
            ASSERT_FALSE(total[gene].empty()) << gene << " got no target";
            const int64_t t = sum(total[gene]);
            std::vector<std::string> row = {gene, std::to_string(t),
                                            printed("%.2f", double(t) / double(total[gene].size()) + 1e-12)};
            // The runs give no --cov_thresh, so the default threshold of 15 applies.
            for (const auto& d : credited[gene]) row = concat(row, expectedCells(d, {15}));
            rows.push_back(row);
        }
        const Report report = readReport(out + "/out.txt.sample_gene_summary");
        std::vector<std::string> header = readReport(out + "/out.txt.sample_interval_summary").header;
        // The gene table has the columns of the interval table; only the title of the first one
        // differs.
        if (!header.empty()) header[0] = "Gene";
        EXPECT_EQ(report.header, header);
        EXPECT_EQ(report.rows, rows);
    }
}

// Without an interval list each contig is one interval: the contig without
// genes goes to UNKNOWN, chr3 to each of its genes.
TEST_F(TargetRun, WholeContigsAreCreditedToEveryGeneOnThem) {
    // Calls drive directly, because the fixture's run always passes the targets as intervals.
    const std::string out = work.file("contigs");
    std::filesystem::create_directories(out);
    ASSERT_TRUE(drive(out, "-t 4 -r " + quote(data + "/ref.fa") + " -i " + quote(data + "/all.bam") +
                               " --algo CoverageMetrics --omit_base_output --gene_list " +
                               quote(data + "/genes.txt") + " out.txt"));
    const Report intervals = readReport(out + "/out.txt.sample_interval_summary");
    std::map<std::string, std::string> totals;
    // The first cell looks like contig:start-end, so the part before the colon is the contig. Its
    // total is kept as text and compared with the gene rows cell by cell.
    for (const auto& row : intervals.rows) totals[row[0].substr(0, row[0].find(':'))] = row[1];
    ASSERT_EQ(totals.size(), 3u);
    const Report genes = readReport(out + "/out.txt.sample_gene_summary");
    ASSERT_EQ(genes.rows.size(), 4u);
    EXPECT_EQ(genes.rows[0][0], "UNKNOWN");
    // UNKNOWN receives the totals of chr1 and chr2 together, since intervals credited to the same
    // row are summed.
    EXPECT_EQ(genes.rows[0][1], std::to_string(std::stoll(totals["chr1"]) + std::stoll(totals["chr2"])));
    // Rows 1 to 3 are the genes. Each gets all of chr3, so their totals are equal and add up to
    // more than the run's total.
    for (size_t g = 1; g < 4; ++g) EXPECT_EQ(genes.rows[g][1], totals["chr3"]) << genes.rows[g][0];
}

// Each omit option removes exactly its report kinds; what stays is the same
// byte for byte, the gene credit included.
TEST_F(TargetRun, OmitOptionsRemoveOnlyTheirReports) {
    // The full run with two partition types is the standard that the runs with an omit option are
    // compared with.
    const std::string full = run("full", "--partition sample --partition library");
    auto files = [](const std::string& dir) {
        std::map<std::string, std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            out[entry.path().filename().string()] = testsupport::readFile(entry.path().string());
        return out;
    };
    const std::map<std::string, std::string> all = files(full);
    std::set<std::string> names;
    for (const auto& [name, text] : all) names.insert(name);
    std::set<std::string> expectedNames = {"out.txt"};
    for (const char* type : {"sample", "library"}) {
        for (const char* kind : {"summary", "statistics", "cumulative_coverage_counts",
                                 "cumulative_coverage_proportions", "interval_summary",
                                 "interval_statistics", "gene_summary"})
            expectedNames.insert(std::string("out.txt.") + type + "_" + kind);
    }
    // Seven kinds for each of two types plus the per-locus table: 15 files, with no extra or
    // leftover file allowed.
    ASSERT_EQ(names, expectedNames);

    const struct {
        const char* option;
        std::vector<std::string> removed;
    } cases[] = {
        {"--omit_sample_stat", {"summary", "statistics"}},
        {"--omit_locus_stat", {"cumulative_coverage_counts", "cumulative_coverage_proportions"}},
        {"--omit_interval_stat", {"interval_summary", "interval_statistics"}},
        {"--omit_base_output", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // The option without its two dashes becomes the directory name.
        const std::map<std::string, std::string> got =
            files(run(std::string(c.option).substr(2), std::string(c.option) + " --partition sample --partition library"));
        std::map<std::string, std::string> expected = all;
        for (const std::string& kind : c.removed) {
            expected.erase("out.txt.sample_" + kind);
            expected.erase("out.txt.library_" + kind);
        }
        // --omit_base_output empties the per-locus table but does not remove the file, so its name
        // stays in the expected set.
        if (std::string(c.option) == "--omit_base_output") expected["out.txt"] = "";
        // Equal sizes, together with each expected name being found below, mean that the run wrote
        // no file beyond those expected.
        EXPECT_EQ(got.size(), expected.size());
        for (const auto& [name, text] : expected) {
            const auto it = got.find(name);
            ASSERT_NE(it, got.end()) << name;
            // Compared inside EXPECT_TRUE, so a mismatch prints the file name and not two complete
            // reports.
            EXPECT_TRUE(it->second == text) << name << " differs";
        }
    }
}

}  // namespace plx
