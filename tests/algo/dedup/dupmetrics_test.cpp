/*
 * Checks how reads become duplicate counters, how counters become a metrics file, and how the
 * partial files of sharded runs merge back. Counters are built per library, passed to
 * writeZorarMetrics and committed with commitOutputs before the file is read again. Run mode 0
 * gives the final table, while kZorarPartialRunMode gives raw counters that mergeZorarMetrics adds
 * up by library index. The merge tests require the same rows as a single run, and the refusal
 * tests feed it damaged, overlapping or incomplete sets and match the error text. The library size
 * estimate is checked against a separate bisection and against Picard.
 */
#include "algo/dedup/dupmetrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "readdata/regions/interval.h"
#include "readdata/regions/shardcover.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

using testsupport::TempDir;

namespace {

// Lander-Waterman written out plainly: the library size L with
// unique = L * (1 - exp(-pairs / L)), found by bisection on L itself.
double independentLibrarySize(double pairs, double unique) {
    // The equation divided by L and brought to one side, so a positive gap means the size tried is
    // too small. A root exists for 0 < unique < pairs; with unique equal to pairs the size would
    // have to be infinite.
    auto gap = [&](double size) { return unique / size - 1 + std::exp(-pairs / size); };
    // At size = unique the gap is exp(-pairs / unique), which is above 0, so lo starts below the
    // root. Doubling hi then brackets it: for 2 pairs and 1 unique the gap is 0.135 at 1 and
    // -0.132 at 2, and the root is about 1.255.
    double lo = unique, hi = unique;
    while (gap(hi) > 0) hi *= 2;
    // 300 halvings are far more than a double has bits, so the bracket shrinks to rounding
    // precision without a tolerance to choose.
    for (int i = 0; i < 300; ++i) {
        const double mid = (lo + hi) / 2;
        (gap(mid) > 0 ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

// Builds one library's counters from name and value pairs. Names left out stay absent, which
// differs from a count of 0: a 0 that is added makes an entry.
LibraryCounters countersOf(std::initializer_list<std::pair<const char*, int64_t>> counts) {
    LibraryCounters c;
    for (const auto& [name, n] : counts) c.add(name, n);
    return c;
}

// Returns the text of the file written for these counters. The command line is fixed because it
// becomes the first line of the output, which the final form test compares.
std::string metricsText(const std::vector<LibraryCounters>& totals, const std::vector<std::string>& names,
                        int runMode) {
    TempDir dir;
    const std::string path = dir.file("metrics.txt");
    writeZorarMetrics(totals, names, path, runMode, "driver -i in.bam --algo Zorar --metrics m.txt out.bam");
    // The written output has to be committed before it is read back, and the read finishes before
    // dir goes out of scope.
    testsupport::commitOutputs();
    return testsupport::readFile(path);
}

}  // namespace

TEST(DupMetricsTest, LibrarySizeAgreesWithLanderWaterman) {
    struct Case {
        int64_t n, u;
    };
    // The cases run from nearly all duplicates to nearly none. With 50 pairs and 1 unique the size
    // is practically 1, while 400000000 pairs with 1000000 duplicates give about n * n / (2 * (n -
    // u)) = 8e10, which no longer fits 32 bits.
    const Case cases[] = {{100, 90},     {1000, 500},       {10000, 9999},   {2, 1},          {50, 1},
                          {1000000, 800000}, {123456789, 98765432}, {7, 6},  {400000000, 399000000}};
    for (const Case& c : cases) {
        const double expected = independentLibrarySize(double(c.n), double(c.u));
        const int64_t got = estimateLibrarySize(c.n, c.u);
        // For sizes above about 500000 this bound of 1 is the tighter of the two, because the
        // relative term of the next check then passes 0.5; for smaller sizes the next check is the
        // stricter one.
        EXPECT_NEAR(double(got), expected, 1.0) << c.n << " " << c.u;
        // Halfway cases aside, the estimate is the nearest whole number.
        EXPECT_LE(std::abs(double(got) - expected), 0.5 + 1e-6 * expected) << c.n << " " << c.u;
    }
    // Nothing to estimate from: no pairs, no duplicates, or no unique pair.
    for (const Case& c : {Case{0, 0}, Case{100, 100}, Case{100, 120}, Case{100, 0}, Case{-5, -10}})
        EXPECT_EQ(estimateLibrarySize(c.n, c.u), 0) << c.n << " " << c.u;
}

// An owned read falls into one of four classes, tested in this order: secondary or supplementary,
// unmapped, unpaired, paired. So 0x100 | 0x4 counts as secondary_supplementary and not as
// unmapped. A paired read whose mate is unmapped (0x8) counts as unpaired. A duplicate is split
// into paired and unpaired alone, which is why the unmapped read 0x1 | 0x4 still gives
// duped_paired.
TEST(DupMetricsTest, CounterRules) {
    struct Case {
        uint16_t flag;
        // Differing contigs add chimeric_paired on top of the read's class, also for secondary and
        // supplementary reads. A mate contig of -1 with an unpaired read or an unmapped mate does
        // not count as chimeric.
        int contig, mateContig;
        std::vector<std::pair<std::string, int64_t>> owned, duplicate;
    };
    const Case cases[] = {
        {0x1 | 0x40, 0, 0, {{"paired", 1}, {"reads", 1}}, {{"duped", 1}, {"duped_paired", 1}}},
        {0x1 | 0x8, 0, -1, {{"reads", 1}, {"unpaired", 1}}, {{"duped", 1}, {"duped_unpaired", 1}}},
        {0x0, 1, -1, {{"reads", 1}, {"unpaired", 1}}, {{"duped", 1}, {"duped_unpaired", 1}}},
        {0x1 | 0x4, 0, 0, {{"reads", 1}, {"unmapped", 1}}, {{"duped", 1}, {"duped_paired", 1}}},
        {0x1 | 0x100 | 0x4, 0, 2,
         {{"chimeric_paired", 1}, {"reads", 1}, {"secondary_supplementary", 1}},
         {{"duped", 1}, {"duped_chimeric_paired", 1}, {"duped_paired", 1}}},
        {0x1 | 0x800, 2, 0,
         {{"chimeric_paired", 1}, {"reads", 1}, {"secondary_supplementary", 1}},
         {{"duped", 1}, {"duped_chimeric_paired", 1}, {"duped_paired", 1}}},
        {0x1 | 0x20, 3, 1, {{"chimeric_paired", 1}, {"paired", 1}, {"reads", 1}},
         {{"duped", 1}, {"duped_chimeric_paired", 1}, {"duped_paired", 1}}},
    };
    for (const Case& c : cases) {
        LibraryCounters owned, duplicate;
        countOwnedRead(owned, c.flag, c.contig, c.mateContig);
        countDuplicateRead(duplicate, c.flag, c.contig, c.mateContig);
        using Pairs = std::vector<std::pair<std::string, int64_t>>;
        // Whole lists are compared, so a counter too many fails as well. The expected pairs must
        // be sorted by name, the order in which counts() yields them.
        EXPECT_EQ(Pairs(owned.counts().begin(), owned.counts().end()), c.owned) << std::hex << c.flag;
        EXPECT_EQ(Pairs(duplicate.counts().begin(), duplicate.counts().end()), c.duplicate) << std::hex << c.flag;
    }
}

TEST(DupMetricsTest, ShardCountersAndHistogramsAddUp) {
    // One library in the totals against two in the shard: the totals have to grow to hold the
    // second, and the first becomes 4 + 2 = 6.
    std::vector<LibraryCounters> totals(1);
    totals[0].add("paired", 4);
    std::vector<LibraryCounters> shard(2);
    shard[0].add("paired", 2);
    shard[0].add("optical_dup", 0);
    shard[1].add("unpaired", 3);
    addShardCounters(totals, shard);
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0].get("paired"), 6);
    EXPECT_EQ(totals[0].counts().count("optical_dup"), 1u);  // present at 0
    EXPECT_EQ(totals[0].get("absent"), 0);
    EXPECT_EQ(totals[1].get("unpaired"), 3);

    std::vector<Histogram> histograms(1, Histogram::opticalDuplicates());
    std::vector<Histogram> shardHistograms(2, Histogram::opticalDuplicates());
    shardHistograms[0].add(2);
    shardHistograms[1].add(1);
    addShardHistograms(histograms, shardHistograms);
    // The same shard is added a second time to show that values accumulate. A cluster of size n is
    // counted at index n - 1, so two additions of size 2 give {0, 2} and two of size 1 give {2}.
    addShardHistograms(histograms, shardHistograms);
    ASSERT_EQ(histograms.size(), 2u);
    EXPECT_EQ(histograms[0].counts(), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(histograms[1].counts(), (std::vector<int32_t>{2}));
}

// The counters count reads and the row counts pairs, so paired 200 becomes 100 and duped_paired 20
// becomes 10. The duplication is 20 duplicate reads over 200 paired and unpaired ones, 0.100000;
// the 7 unmapped and 8 secondary or supplementary reads stay out of the divisor.
TEST(DupMetricsTest, FinalFormWithOneLibraryAndItsHistogram) {
    // 100 pairs, 10 duplicate pairs (20 reads), 2 optical: n = 98, u = 90.
    const auto counters = countersOf({{"reads", 215}, {"paired", 200}, {"unpaired", 0}, {"unmapped", 7},
                                      {"secondary_supplementary", 8}, {"duped", 20}, {"duped_paired", 20},
                                      {"optical_dup", 2}});
    const auto lines = testsupport::lines(metricsText({counters}, {"Lib 1"}, 0));
    // Optical duplicates are taken out of the pairs examined, 100 - 2 = 98, while the unique pairs
    // are 100 - 10 = 90.
    const int64_t size = estimateLibrarySize(98, 90);
    ASSERT_GT(size, 0);
    // Three lines up to the library's row, three that introduce the histogram, and one for each of
    // its 100 bins.
    ASSERT_EQ(lines.size(), 3u + 3u + 100u);
    EXPECT_EQ(lines[0], "#PlenarixCommandLine: driver -i in.bam --algo Zorar --metrics m.txt out.bam");
    EXPECT_EQ(lines[1],
              "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
              "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
              "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE");
    EXPECT_EQ(lines[2], "Lib 1\t0\t100\t8\t7\t0\t10\t2\t0.100000\t" + std::to_string(size));
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "#HISTOGRAM");
    EXPECT_EQ(lines[5], "BIN\tVALUE");
    for (int i : {1, 2, 50, 100}) {
        char expected[64];
        // Bin i is the expected number of unique pairs at i times the sequencing, relative to the
        // 90 found now. It is based on the full 100 pairs although the size came from 98, so bin 1
        // is not exactly 1: with a size near 567 it is about 1.019.
        std::snprintf(expected, sizeof expected, "%.1f\t%f", double(i),
                      double(size) * (1 - std::exp(-i * 100.0 / double(size))) / 90.0);
        EXPECT_EQ(lines[5 + i], expected);
    }
}

// A histogram needs exactly one library and a size above 0. The size is 0 when there are no pairs
// or no duplicate pair, and an empty library name is printed as "Unknown Library".
TEST(DupMetricsTest, RowsWithoutHistogramOrDuplication) {
    struct Case {
        const char* what;
        std::vector<LibraryCounters> totals;
        std::vector<std::string> names;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"no pairs at all",
         {countersOf({{"reads", 5}, {"unpaired", 5}, {"duped", 1}, {"duped_unpaired", 1}})},
         {"solo"},
         {"solo\t5\t0\t0\t0\t1\t0\t0\t0.200000\t0"}},
        {"no duplicate pair (u = n)",
         {countersOf({{"reads", 20}, {"paired", 20}})},
         {"L"},
         {"L\t0\t10\t0\t0\t0\t0\t0\t0.000000\t0"}},
        {"no reads: 0/0 is 0",
         {countersOf({})},
         {""},
         {"Unknown Library\t0\t0\t0\t0\t0\t0\t0\t0.000000\t0"}},
        {"only unmapped and secondary reads: 0/0 is 0",
         {countersOf({{"reads", 3}, {"unmapped", 2}, {"secondary_supplementary", 1}})},
         {"x"},
         {"x\t0\t0\t1\t2\t0\t0\t0\t0.000000\t0"}},
        {"two libraries never get the histogram",
         {countersOf({{"reads", 200}, {"paired", 200}, {"duped", 20}, {"duped_paired", 20}}),
          countersOf({{"reads", 4}, {"paired", 4}, {"duped", 2}, {"duped_paired", 2}})},
         {"A", ""},
         {"A\t0\t100\t0\t0\t0\t10\t0\t0.100000\t" + std::to_string(estimateLibrarySize(100, 90)),
          "Unknown Library\t0\t2\t0\t0\t0\t1\t0\t0.500000\t" + std::to_string(estimateLibrarySize(2, 1))}},
    };
    for (const Case& c : cases) {
        auto lines = testsupport::lines(metricsText(c.totals, c.names, 0));
        ASSERT_GE(lines.size(), 2u) << c.what;
        // Everything after the command line and the column header is compared, so a blank line or
        // histogram that should not be there fails too.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.rows) << c.what;
        for (const std::string& row : c.rows) EXPECT_EQ(row.find("nan"), std::string::npos) << c.what;
    }
}

// Splitting a run must not change its result. Library 0 ends with 180 paired and 20 unpaired reads
// of which 20 are duplicates, so its duplication is 0.1 only after adding; the fractions of the
// two parts could not be merged into it.
TEST(DupMetricsTest, PartialFilesMergeToTheSingleRunRows) {
    TempDir dir;
    // An empty name and one with blanks at both ends and inside: a name is everything after
    // "#LIBRARY ", so trimming or splitting the line at blanks would alter it.
    const std::vector<std::string> names = {"Lib 1", "", " two  blanks "};
    std::vector<LibraryCounters> first = {
        countersOf({{"reads", 120}, {"paired", 100}, {"unpaired", 20}, {"duped", 12}, {"duped_paired", 10},
                    {"duped_unpaired", 2}, {"optical_dup", 1}}),
        countersOf({{"reads", 2}, {"unmapped", 2}}),
        countersOf({{"reads", 10}, {"paired", 10}})};
    std::vector<LibraryCounters> second = {
        countersOf({{"reads", 80}, {"paired", 80}, {"duped", 8}, {"duped_paired", 8}, {"optical_dup", 0}}),
        countersOf({{"reads", 6}, {"paired", 6}, {"duped", 2}, {"duped_paired", 2}}),
        countersOf({})};
    const std::string a = dir.file("a.partial"), b = dir.file("b.partial");
    writeZorarMetrics(first, names, a, kZorarPartialRunMode, "driver --algo Zorar");
    writeZorarMetrics(second, names, b, kZorarPartialRunMode, "driver --algo Zorar");
    testsupport::commitOutputs();

    // A partial holds the command line, the names in index order, then lines of library index,
    // counter name and value. "0 duped 12" comes first because the counters are sorted by name.
    const auto partial = testsupport::lines(testsupport::readFile(a));
    const std::vector<std::string> head = {"#PlenarixCommandLine: driver --algo Zorar", "#LIBRARY Lib 1",
                                           "#LIBRARY ", "#LIBRARY  two  blanks ", "0 duped 12"};
    ASSERT_GE(partial.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(partial.begin(), partial.begin() + 5), head);

    std::vector<LibraryCounters> merged;
    std::vector<std::string> mergedNames;
    mergeZorarMetrics({a, b}, merged, mergedNames);
    EXPECT_EQ(mergedNames, names);

    // The single run is modelled by adding the second set to the first in memory, without going
    // through files.
    std::vector<LibraryCounters> single = first;
    addShardCounters(single, second);
    ASSERT_EQ(merged.size(), single.size());
    for (size_t i = 0; i < single.size(); ++i) EXPECT_EQ(merged[i].counts(), single[i].counts()) << i;
    EXPECT_EQ(metricsText(merged, mergedNames, 0), metricsText(single, names, 0));
    const auto rows = testsupport::lines(metricsText(merged, mergedNames, 0));
    EXPECT_EQ(rows[2].substr(0, 6), "Lib 1\t");
    EXPECT_EQ(rows[3].substr(0, 16), "Unknown Library\t");
    EXPECT_EQ(rows[4].substr(0, 14), " two  blanks \t");

    // Names come from the first file that lists any.
    const std::string unnamed = dir.file("unnamed.partial");
    // This file has no #LIBRARY line and comes first in the list, so the names have to be taken
    // from b.
    testsupport::writeFile(unnamed, "#PlenarixCommandLine: x\n");
    std::vector<LibraryCounters> more;
    std::vector<std::string> moreNames;
    mergeZorarMetrics({unnamed, b}, more, moreNames);
    EXPECT_EQ(moreNames, names);
}

// Picard's metrics of a small BAM as the oracle: its examined and duplicate
// columns, fed through our counters, give its PERCENT_DUPLICATION and
// ESTIMATED_LIBRARY_SIZE.
TEST(DupMetricsTest, AgreesWithPicardMarkDuplicates) {
    REQUIRE_PROGRAM("PicardCommandLine");
    TempDir dir;
    // Pairs 300 bases apart, some present two to four times; the copies of
    // every seventh pair lie 20 pixels apart (optical), the others 1000.
    std::vector<std::pair<int, std::string>> records;
    const std::string bases = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTAC";
    const std::string quals(bases.size(), 'I');
    auto record = [&](const std::string& name, int flag, int pos, const std::string& mate, int matePos, int isize) {
        records.emplace_back(pos, name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos) +
                                      "\t60\t50M\t" + mate + "\t" + std::to_string(matePos) + "\t" +
                                      std::to_string(isize) + "\t" + bases + "\t" + quals + "\tRG:Z:rg");
    };
    // Multiples of 7 get one extra copy and multiples of 11 two, so i = 77 has four. Together that
    // is 43 + 56 = 99 surplus pairs.
    for (int i = 0; i < 300; ++i) {
        const int pos = 100 + i * 300;
        const int copies = 1 + (i % 7 == 0) + 2 * (i % 11 == 0);
        for (int c = 0; c < copies; ++c) {
            // Picard reads tile, x and y from the last three fields of such a name. Copies of i =
            // 7 have y = 5 and 25, within the pixel distance of 100 passed below; those of i = 11
            // have 5, 1005 and 2005, which lie outside it.
            const std::string name = "m1:1:1:" + std::to_string(i) + ":" + std::to_string(c * (i % 7 ? 1000 : 20) + 5);
            // 99 is the forward first read of a proper pair and 147 its reverse mate. The mate
            // starts 200 bases on and is 50 long, hence the template length of 250.
            record(name, 99, pos, "=", pos + 200, 250);
            record(name, 147, pos + 200, "=", pos, -250);
        }
    }
    // Unpaired reads, of which the eight with i divisible by 5 occur twice. They start at 150, 50
    // or 250 modulo 300 while the reads of pairs start at 100 or 0, so no fragment shares its
    // start with a pair's read.
    for (int i = 0; i < 40; ++i)
        for (int c = 0; c < 1 + (i % 5 == 0); ++c)
            record("frag" + std::to_string(i) + "_" + std::to_string(c), 0, 150 + i * 500, "*", 0, 0);
    // The header declares coordinate order, so the records have to be sorted; the stable sort
    // keeps those at one position in the order they were made.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200000\n@RG\tID:rg\tLB:Lib 1\tSM:s\n";
    for (const auto& r : records) sam += r.second + "\n";
    testsupport::writeFile(dir.file("in.sam"), sam);
    testsupport::checkedCapture("PicardCommandLine MarkDuplicates I=" + testsupport::quote(dir.file("in.sam")) +
                                " O=" + testsupport::quote(dir.file("out.sam")) +
                                " M=" + testsupport::quote(dir.file("picard.txt")) +
                                " OPTICAL_DUPLICATE_PIXEL_DISTANCE=100 2>&1");

    const auto picardLines = testsupport::lines(testsupport::readFile(dir.file("picard.txt")));
    // Picard puts comment lines before its table, so the column header is looked up by its first
    // name and not by line number.
    auto header = std::find_if(picardLines.begin(), picardLines.end(),
                               [](const std::string& l) { return l.rfind("LIBRARY\t", 0) == 0; });
    ASSERT_NE(header, picardLines.end());
    ASSERT_NE(header + 1, picardLines.end());
    const auto columns = testsupport::splitTabs(*header);
    const auto values = testsupport::splitTabs(*(header + 1));
    // Columns are found by name, not by place. An unknown one gives an empty string, on which
    // std::stoll in number throws, so a missing column cannot pass as 0.
    auto column = [&](const std::string& name) -> std::string {
        const auto at = std::find(columns.begin(), columns.end(), name);
        return at == columns.end() || size_t(at - columns.begin()) >= values.size()
                   ? std::string()
                   : values[size_t(at - columns.begin())];
    };
    auto number = [&](const std::string& name) { return std::stoll(column(name)); };
    const int64_t pairs = number("READ_PAIRS_EXAMINED"), unpaired = number("UNPAIRED_READS_EXAMINED");
    const int64_t pairDups = number("READ_PAIR_DUPLICATES"), unpairedDups = number("UNPAIRED_READ_DUPLICATES");
    const int64_t optical = number("READ_PAIR_OPTICAL_DUPLICATES");
    // The fixture has what the comparison needs: duplicates of both kinds and optical ones.
    ASSERT_GT(pairDups, optical);
    ASSERT_GT(optical, 0);
    ASSERT_GT(unpairedDups, 0);

    // Picard counts pairs and these counters count reads, so pair figures are doubled here and
    // halved again by the writer. optical_dup is already in pairs and goes in as it is.
    const LibraryCounters counters =
        countersOf({{"reads", 2 * pairs + unpaired}, {"paired", 2 * pairs}, {"unpaired", unpaired},
                    {"duped", 2 * pairDups + unpairedDups}, {"duped_paired", 2 * pairDups},
                    {"duped_unpaired", unpairedDups}, {"optical_dup", optical}});
    const auto ours = testsupport::splitTabs(testsupport::lines(metricsText({counters}, {"Lib 1"}, 0))[2]);
    ASSERT_EQ(ours.size(), 10u);
    EXPECT_EQ(ours[0], column("LIBRARY"));
    EXPECT_EQ(ours[8], column("PERCENT_DUPLICATION"));
    // The percentage above must match to the last printed digit, whereas the size may be off by
    // one through rounding.
    EXPECT_NEAR(std::stod(ours[9]), std::stod(column("ESTIMATED_LIBRARY_SIZE")), 1.0)
        << ours[9] << " " << column("ESTIMATED_LIBRARY_SIZE") << " " << ours[8];
}

// Partial files record their runs' shard ranges with the contigs; those of
// earlier releases only the --shard options of their command lines, which
// name no contigs. A stretch missing that the ranges show, a range counted
// by two files, a file cut short and a final metrics file are refused.
TEST(DupMetricsTest, PartialFilesOfMissingOrRepeatedShardsAreRefused) {
    TempDir dir;
    const std::vector<LibraryCounters> counters = {countersOf({{"reads", 12345},
                                                               {"paired", 12000},
                                                               {"unpaired", 345},
                                                               {"duped", 40},
                                                               {"duped_paired", 30}})};
    // A recorded file carries these contigs, so the merge can tell that chr2 is missing between
    // chr3 and chr1. The same shards without a record merge, since nothing names chr2.
    const std::vector<Contig> contigs = {{"chr1", 0, 2000}, {"chr2", 0, 1000}, {"chr3", 0, 1000}};
    // What becomes of the second file.
    enum Change { kAsWritten, kFirstFiveLines, kCutInANumber, kFinalForm, kOtherReference };
    const struct {
        std::vector<std::string> shards;  // one file's --shard value each
        bool recorded;                    // the files carry a shard record
        Change change;
        // @0 and @1 stand for the paths of the first and second file, which are known only once
        // the files are made.
        std::string message;  // empty: merged
    } cases[] = {
        {{"chr1:1-1000", "chr2,NO_COOR", "chr1:1001-2000"}, false, kAsWritten, ""},
        {{"chr3", "chr1"}, false, kAsWritten, ""},
        {{"chr1:1-1000", "chr1:2001-3000"},
         false,
         kAsWritten,
         "Zorar: no partial file covers chr1:1001-2000"},
        {{"chr1:1-1000", "chr1:1-1000"},
         false,
         kAsWritten,
         "Zorar: partial files @0 and @1 both cover chr1:1-1000"},
        {{"chr1:1-1000", "chr2", "chr1:1001-2000"},
         false,
         kCutInANumber,
         "Zorar: @1 is truncated: its last line has no line end"},
        {{"chr1:1-1000", "chr2,chr3,NO_COOR", "chr1:1001-2000"}, true, kAsWritten, ""},
        {{"chr3", "chr1"}, true, kAsWritten, "Zorar: no partial file covers chr2"},
        {{"chr1", "chr1:1001-2000,chr2"},
         true,
         kAsWritten,
         "Zorar: partial files @0 and @1 both cover chr1:1001-2000"},
        {{"chr1", "chr2", "chr3"},
         true,
         kFirstFiveLines,
         "Zorar: @1 is truncated: it ends before its end mark"},
        {{"chr1", "chr2", "chr3"},
         true,
         kCutInANumber,
         "Zorar: @1 is truncated: its last line has no line end"},
        {{"chr1", "chr2", "chr3"},
         true,
         kFinalForm,
         "Zorar: @1 is the final metrics file of a Zorar run or merge, not a partial file of a "
         "--shard run: merge the partial files themselves"},
        {{"chr1", "chr2", "chr3"},
         true,
         kOtherReference,
         "Zorar: partial file @1 is on another reference than @0: the contigs it records differ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.shards) + (c.recorded ? " recorded" : ""));
        std::vector<std::string> paths;
        std::string message = c.message;
        for (const std::string& shard : c.shards) {
            const std::string path = dir.file("s" + std::to_string(paths.size()) + ".partial");
            const std::string commandLine = "driver -i in.bam --shard " + shard +
                                            " --algo Zorar --metrics " + path + " out.bam";
            // parseShardSpec gets a writable buffer, so it works on a copy and leaves the case's
            // own text as it was.
            std::string spec = shard;
            ShardMap map;
            ASSERT_TRUE(parseShardSpec(spec.data(), {}, map));
            std::vector<Contig> runContigs = contigs;
            // One base less on chr2 in the second file is enough to make its recorded contigs
            // differ from the first file's.
            if (c.change == kOtherReference && paths.size() == 1) runContigs[1].length = 999;
            const ShardRecord record = shardRecordOfRun(map, nullptr, runContigs, true);
            const bool final = c.change == kFinalForm && paths.size() == 1;
            writeZorarMetrics(counters, {"lib"}, path, final ? 0 : kZorarPartialRunMode,
                              commandLine, c.recorded ? &record : nullptr);
            // The path is not yet in paths, so the size is this file's own index. Each occurrence
            // is replaced until none is left.
            const std::string mark = "@" + std::to_string(paths.size());
            for (size_t at; (at = message.find(mark)) != std::string::npos;)
                message.replace(at, mark.size(), path);
            paths.push_back(path);
        }
        // The files are damaged after the commit, directly on disk, so the writer plays no part in
        // the damage.
        testsupport::commitOutputs();
        const std::string text = testsupport::readFile(paths[1]);
        if (c.recorded && c.change == kAsWritten) {
            // The record follows the command line; the end mark ends the file.
            const auto lines = testsupport::lines(text);
            EXPECT_EQ(lines[1].rfind("#PlenarixShards Ranges=", 0), 0u) << lines[1];
            EXPECT_NE(lines[1].find(" Contigs=chr1:2000,chr2:1000,chr3:1000"), std::string::npos);
            EXPECT_EQ(lines.back(), "#PlenarixEnd");
        }
        if (c.change == kFirstFiveLines) {
            testsupport::writeFile(
                paths[1], testsupport::checkedCapture("head -n 5 " + testsupport::quote(paths[1])));
        } else if (c.change == kCutInANumber) {
            const size_t at = text.find("0 reads 12345\n");
            ASSERT_NE(at, std::string::npos);
            // "0 reads " is 8 characters long, so 10 keep "0 reads 12". That would still parse as
            // a count, and the missing line end is the sign that digits were lost.
            testsupport::writeFile(paths[1], text.substr(0, at + 10));
        }
        std::vector<LibraryCounters> totals;
        std::vector<std::string> names;
        const std::string error =
            testsupport::errorOf([&] { mergeZorarMetrics(paths, totals, names); });
        if (message.empty()) {
            EXPECT_EQ(error, "(no error)");
            // The files hold equal counters, so the sum shows that each was added once: three
            // files give 37035 reads.
            EXPECT_EQ(totals[0].get("reads"), 12345 * int64_t(paths.size()));
        } else {
            EXPECT_NE(error.find(message), std::string::npos) << error;
        }
    }
}

// A partial records the unplaced reads its input holds when its run would
// traverse them; a merge in which no job did (no range "NO_COOR", by the
// shard record or, for a file of an earlier release, its command line) is
// refused naming them. Jobs that recorded none (--skip_no_coor, earlier
// releases) are not judged.
TEST(DupMetricsTest, UnplacedReadsThatNoJobTookAreRefused) {
    TempDir dir;
    const std::vector<LibraryCounters> counters = {countersOf({{"reads", 10}, {"unmapped", 2}})};
    const std::vector<Contig> contigs = {{"chr1", 0, 2000}, {"chr2", 0, 1000}};
    // The input name holds a blank, which works because the count is written first and the name
    // takes the rest of the line.
    const std::vector<HeldUnplacedReads> bam = {{"in dir/reads.bam", 2578}};
    const std::string howTo =
        ": no job was given --shard NO_COOR; add one, or run every job with --skip_no_coor";
    const struct {
        std::vector<std::string> shards;  // one file's --shard value each
        bool recorded;                    // false: files of an earlier release
        // A count of -1 says that the index shows unplaced reads but not how many; it is written
        // as "some". Each job records the same input, and the message gives its 2578 once, not
        // summed over the files.
        std::vector<HeldUnplacedReads> held;
        std::string message;  // empty: merged
    } cases[] = {
        {{"chr1", "chr2"},
         true,
         bam,
         "Zorar: the partial files leave out the 2578 unplaced reads of in dir/reads.bam (as its "
         "index tells)" +
             howTo},
        {{"chr1", "chr2", "NO_COOR"}, true, bam, ""},
        {{"chr1:1-1000,NO_COOR", "chr1:1001-2000,chr2"}, true, bam, ""},
        {{"chr1", "chr2"}, true, {}, ""},
        {{"chr1", "chr2"}, false, {}, ""},
        // Ranges told by the command line alone.
        {{"chr1", "chr2", "NO_COOR"}, false, bam, ""},
        {{"chr1", "chr2"},
         true,
         {{"reads.cram", -1}},
         "Zorar: the partial files leave out the unplaced reads of reads.cram (its index tells "
         "that it holds some)" +
             howTo},
        {{"chr1", "chr2"},
         true,
         {{"a.bam", 1}, {"b.cram", -1}},
         "Zorar: the partial files leave out the unplaced reads of their inputs (as their indexes "
         "tell: 1 in a.bam, some in b.cram)" +
             howTo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.shards) + (c.recorded ? " recorded" : ""));
        std::vector<std::string> paths;
        for (const std::string& shard : c.shards) {
            const std::string path = dir.file("u" + std::to_string(paths.size()) + ".partial");
            std::string spec = shard;
            ShardMap map;
            ASSERT_TRUE(parseShardSpec(spec.data(), {}, map));
            const ShardRecord record = shardRecordOfRun(map, nullptr, contigs, true);
            writeZorarMetrics(counters, {"lib"}, path, kZorarPartialRunMode,
                              "driver -i in.bam --shard " + shard + " --algo Zorar",
                              c.recorded ? &record : nullptr, c.held);
            paths.push_back(path);
        }
        testsupport::commitOutputs();
        // The lines follow the command line and the shard record; the end
        // mark stays last.
        const auto lines = testsupport::lines(testsupport::readFile(paths[0]));
        // The shard record takes the line after the command line when there is one, which moves
        // the unplaced lines from index 1 to 2.
        const size_t first = c.recorded ? 2 : 1;
        for (size_t i = 0; i < c.held.size(); ++i) {
            ASSERT_GT(lines.size(), first + i);
            EXPECT_EQ(
                lines[first + i],
                "#PlenarixUnplaced " +
                    (c.held[i].count < 0 ? std::string("some") : std::to_string(c.held[i].count)) +
                    " " + c.held[i].input);
        }
        if (c.recorded) {
            EXPECT_EQ(lines.back(), "#PlenarixEnd");
        }
        std::vector<LibraryCounters> totals;
        std::vector<std::string> names;
        const std::string error =
            testsupport::errorOf([&] { mergeZorarMetrics(paths, totals, names); });
        if (c.message.empty()) {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(totals[0].get("unmapped"), 2 * int64_t(paths.size()));
        } else {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            // Besides its text the error's type is checked, by merging the same files again.
            EXPECT_THROW(mergeZorarMetrics(paths, totals, names), std::invalid_argument);
        }
    }
}

TEST(DupMetricsTest, BrokenPartialFilesAreRefused) {
    TempDir dir;
    struct Case {
        const char* text;
        // An empty string asks for the exact general message on an unreadable line; other texts
        // are looked for right after the path.
        const char* error;  // after the path; empty: "cannot read file"
    };
    // The count cases cover a missing value, a surplus field, trailing letters, a negative number
    // and one of 20 digits, which is beyond int64_t. A library index must refer to a #LIBRARY line
    // already seen: with A alone, 0 is valid and 1 is not. An unplaced count of 0 is refused too.
    const Case cases[] = {
        {"#LIBRARY A\n0 reads 5\n\n", ""},  // an empty line
        {"#LIBRARY A\n0 reads\n", ""},
        {"#LIBRARY A\n0 reads 5 6\n", ""},
        {"#LIBRARY A\nx reads 5\n", ""},
        {"#LIBRARY A\n0 reads 5x\n", ""},
        {"#LIBRARY A\n0 reads 99999999999999999999\n", ""},
        {"#LIBRARY A\n0 reads -5\n", ""},
        {"#PlenarixShards Ranges=chr1:0-\n#LIBRARY A\n0 reads 5\n#PlenarixEnd\n", ""},
        {"#LIBRARY A\n1 reads 5\n", " counts library 1"},
        {"#LIBRARY A\n-1 reads 5\n", " counts library -1"},
        {"0 reads 5\n", " counts library 0"},
        {"#PlenarixUnplaced 12\n#LIBRARY A\n0 reads 5\n", ""},
        {"#PlenarixUnplaced many reads.bam\n#LIBRARY A\n0 reads 5\n", ""},
        {"#PlenarixUnplaced 0 reads.bam\n#LIBRARY A\n0 reads 5\n", ""},
        // Two files run together.
        {"#PlenarixShards Ranges=chr1:1-100\n#LIBRARY A\n0 reads 5\n#PlenarixEnd\n#LIBRARY A\n",
         " goes on after its end mark"},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string path = dir.file(std::to_string(k++) + ".partial");
        testsupport::writeFile(path, c.text);
        std::vector<LibraryCounters> totals;
        std::vector<std::string> names;
        const std::string error = testsupport::errorOf([&] { mergeZorarMetrics({path}, totals, names); });
        if (*c.error == 0)
            EXPECT_EQ(error, "Zorar: cannot read file " + path) << c.text;
        else
            EXPECT_NE(error.find(path + c.error), std::string::npos) << c.text << ": " << error;
        EXPECT_THROW(mergeZorarMetrics({path}, totals, names), std::invalid_argument);
    }
    // A file that cannot be opened gets its own message with the system's reason, apart from the
    // one for unreadable content.
    const std::string missing = dir.file("missing");
    std::vector<LibraryCounters> totals;
    std::vector<std::string> names;
    EXPECT_EQ(testsupport::errorOf([&] { mergeZorarMetrics({missing}, totals, names); }),
              "Zorar: cannot open file " + missing + ", No such file or directory");
}

TEST(DupMetricsTest, UnwritableMetricsFileThrows) {
    TempDir dir;
    const std::string path = dir.file("no/such/dir/metrics.txt");
    // No commit follows, so the error has to come from the write call itself.
    const std::string error = testsupport::errorOf([&] { writeZorarMetrics({}, {}, path, 0, "x"); });
    EXPECT_NE(error.find("Failed to open file " + path + " for write, No such file or directory"),
              std::string::npos)
        << error;
    EXPECT_THROW(writeZorarMetrics({}, {}, path, 0, "x"), std::runtime_error);
}

TEST(DupMetricsTest, CounterReportOnStandardError) {
    std::vector<LibraryCounters> totals = {countersOf({{"reads", 9}, {"optical_dup", 3}})};
    std::vector<Histogram> histograms(1, Histogram::opticalDuplicates());
    histograms[0].add(1);
    histograms[0].add(2);
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates and grows the buffer. text and size are reliable after a flush or
    // close, so the report is copied after fclose, and the buffer is then freed here.
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    printZorarCounters(out, totals, {"Lib 1"}, &histograms, true);
    // Without histograms the report ends after the counters. With them, clusters of size 1 and 2
    // give 2 clusters, a maximum of 2 and 1 + 2 = 3 duplicate pairs.
    printZorarCounters(out, totals, {"Lib 1"}, nullptr, false);
    std::fclose(out);
    const std::string report(text, size);
    std::free(text);
    EXPECT_EQ(report,
              "library Lib 1:\noptical_dup 3\nreads 9\n"
              "optical dup clusters 2, maxdup 2, total optical dup pairs 3\n"
              "optical duplicates histogram:\n1.000000 1\n2.000000 1\n"
              "library Lib 1:\noptical_dup 3\nreads 9\n");
}

}  // namespace plx
