// The per-read metrics framework through the driver on small hand-made BAMs:
// every read is counted once whatever the steps, shards, threads and
// intervals; the report layout; the constructor errors of the metrics algos.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::capture;
using testsupport::quote;

const std::string kStatsTitle =
    "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\t"
    "MEAN_INSERT_SIZE\tSTANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\t"
    "WIDTH_OF_20_PERCENT\tWIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\t"
    "WIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\t"
    "WIDTH_OF_99_PERCENT";

// One read of a SAM body: contig ("*": unplaced), 0-based start, CIGAR ("*":
// 50 unaligned bases), flag, insert size and the quality of all its bases.
// Reads have their own insert size or quality, so the insert-size histogram
// or the quality distribution shows how often each read was counted.
struct SamRead {
    std::string contig;
    int start;
    std::string cigar;
    int flag;
    int isize;
    int quality = 40;
};

int queryLength(const std::string& cigar) {
    int n = 0, len = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            len = len * 10 + (c - '0');
            continue;
        }
        if (c == 'M' || c == 'I' || c == 'S' || c == '=' || c == 'X') n += len;
        len = 0;
    }
    return n;
}

// A reference of chr1 (2000 bases), chr2 (2000) and chr3 (1000, no reads)
// and a sorted, indexed BAM of the reads, in dir.
class Inputs {
  public:
    explicit Inputs(const std::vector<SamRead>& reads) {
        const std::vector<std::pair<std::string, int>> contigs = {
            {"chr1", 2000}, {"chr2", 2000}, {"chr3", 1000}};
        std::mt19937 rng(11);
        std::ofstream fa(reference);
        std::string header = "@HD\tVN:1.6\tSO:unsorted\n";
        for (const auto& [name, length] : contigs) {
            fa << '>' << name << '\n';
            for (int i = 0; i < length; ++i) fa << "ACGT"[rng() & 3] << ((i + 1) % 60 ? "" : "\n");
            fa << '\n';
            header += "@SQ\tSN:" + name + "\tLN:" + std::to_string(length) + "\n";
        }
        fa.close();
        std::ofstream sam(dir.file("in.sam"));
        sam << header << "@RG\tID:g\tSM:s\tLB:l\tPL:ILLUMINA\n";
        int serial = 0;
        for (const SamRead& r : reads) {
            const int length = r.cigar == "*" ? 50 : queryLength(r.cigar);
            const bool placed = r.contig != "*";
            sam << "r" << ++serial << '\t' << r.flag << '\t' << r.contig << '\t'
                << (placed ? r.start + 1 : 0) << '\t' << (placed ? 60 : 0) << '\t'
                << (placed ? r.cigar : "*") << '\t' << (placed ? "=" : "*") << '\t'
                << (placed ? r.start + 101 : 0) << '\t' << r.isize << '\t'
                << std::string(size_t(length), 'C') << '\t'
                << std::string(size_t(length), char(33 + r.quality)) << "\tRG:Z:g\n";
        }
        sam.close();
        ok = testsupport::run("samtools faidx " + quote(reference) + " && samtools sort -o " +
                              quote(bam) + " " + quote(dir.file("in.sam")) +
                              " 2>/dev/null && samtools index " + quote(bam)) == 0;
    }

    // The report (out.txt unless named) of one driver run below its header
    // line; "" after a failed run.
    std::string report(const std::string& driverOptions, const std::string& algos,
                       const std::string& reportName = "out.txt") const {
        int status = -1;
        const std::string log =
            capture("cd " + quote(dir.path) + " && " + DRIVER + " -r " + quote(reference) + " -i " +
                        quote(bam) + " " + driverOptions + " " + algos + " 2>&1",
                    &status);
        EXPECT_EQ(status, 0) << driverOptions << ": " << log;
        if (status != 0) return "";
        return body(reportName);
    }

    // A report of the last run below its header line.
    std::string body(const std::string& reportName) const {
        std::ifstream in(dir.file(reportName));
        std::string header;
        std::getline(in, header);
        EXPECT_EQ(header.rfind("#PlenarixCommandLine: ", 0), 0u) << reportName << ": " << header;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testsupport::TempDir dir;
    const std::string reference = dir.file("ref.fa");
    const std::string bam = dir.file("in.bam");
    bool ok = false;
};

const std::string kInsertSize = "--algo InsertSizeMetricAlgo out.txt";

// The histogram rows (size, count) of an insert-size report with one
// orientation shown.
std::string histogramOf(const std::string& report) {
    const size_t at = report.find("insert_size\t");
    if (at == std::string::npos) return "";
    const size_t rows = report.find('\n', at) + 1;
    return report.substr(rows, report.find("\n\n", rows) - rows + 1);
}

std::string rowsOf(const std::vector<int>& sizes) {
    std::string rows;
    for (int s : sizes) rows += std::to_string(s) + "\t1\n";
    return rows;
}

}  // namespace

// Reads across step and shard boundaries and at the contig's end, a contig
// without reads: each read once, the same report for any thread count,
// shard size and step.
TEST(ReadMetricsRun, EveryReadCountedOnceWhateverStepsShardsAndThreads) {
    REQUIRE_SAMTOOLS();
    // Second mates, forward, mate reverse: each one a pair of its own.
    const Inputs in({{"chr1", 0, "50M", 161, 101},
                     {"chr1", 95, "50M", 161, 102},      // across the step boundary at 100
                     {"chr1", 199, "10S40M", 161, 103},  // on a step's last base
                     {"chr1", 990, "50M", 161, 104},     // across shard 1000
                     {"chr1", 1500, "20M300N30M", 161, 105},
                     {"chr1", 1950, "50M", 161, 106},  // to the contig's end
                     {"chr2", 10, "50M", 161, 107},
                     {"chr2", 999, "50M", 161, 108},
                     // The first mates never count.
                     {"chr2", 1200, "50M", 97, 150}});
    ASSERT_TRUE(in.ok);
    // Median of 101..108 is 104.5, the middle deviations 1.5 and 2.5
    // truncate to 1 and 2, so the deviation is 1.5 and nothing is trimmed.
    const std::string expected = kStatsTitle + "\n" +
                                 "104.500000\t1.500000\t101\t108\t104.500000\t2."
                                 "449490\t8\tFR\t1\t3\t3\t5\t5\t5\t7\t7\t9\t9\n"
                                 "\n"
                                 "insert_size\tAll_Reads.fr_count\n" +
                                 rowsOf({101, 102, 103, 104, 105, 106, 107, 108}) + "\n";
    EXPECT_EQ(in.report("", kInsertSize), expected);
    for (const char* options : {"-t 1 --traverse_param 1000/100", "-t 2 --traverse_param 1000/100",
                                "-t 8 --traverse_param 1000/100", "-t 8 --traverse_param 300/7",
                                "-t 2 --traverse_param 100/1"}) {
        EXPECT_EQ(in.report(options, kInsertSize), expected) << options;
    }
}

// A read starting before an interval it overlaps counts there; one
// overlapping two intervals of a contig counts in the first only.
TEST(ReadMetricsRun, IntervalsCountEachReadOnceInItsFirstInterval) {
    REQUIRE_SAMTOOLS();
    const Inputs in({{"chr1", 100, "50M", 161, 201},   // before the first interval
                     {"chr1", 170, "50M", 161, 202},   // starts before it, overlaps it
                     {"chr1", 250, "200M", 161, 203},  // overlaps both intervals
                     {"chr1", 320, "50M", 161, 204},   // between them
                     {"chr1", 380, "50M", 161, 205},   // starts between, overlaps the second
                     {"chr1", 420, "50M", 161, 206},
                     {"chr1", 600, "50M", 161, 207},
                     {"chr2", 0, "50M", 161, 208},
                     {"chr2", 60, "50M", 161, 209}});  // before chr2's first interval
    ASSERT_TRUE(in.ok);
    const std::string expected = rowsOf({202, 203, 205, 206, 209});
    for (const char* options : {"", "-t 1 --traverse_param 1000/10",
                                "-t 8 --traverse_param 1000/10", "-t 3 --traverse_param 50/1"}) {
        EXPECT_EQ(histogramOf(in.report(
                      std::string(options) + " --interval chr1:201-300,chr1:401-500,chr2:101-200",
                      kInsertSize)),
                  expected)
            << options;
    }
}

// Unplaced reads (the NO_COOR shard) and placed unmapped ones reach the
// accumulators once, alongside the mapped reads, whatever the threads and
// steps.
TEST(ReadMetricsRun, UnmappedReadsCountedOnce) {
    REQUIRE_SAMTOOLS();
    const Inputs in({{"chr1", 100, "50M", 161, 301, 10},
                     {"chr1", 100, "*", 69, 0, 11},  // placed, unmapped, mate mapped
                     {"chr1", 990, "50M", 161, 302, 12},
                     {"chr2", 1950, "50M", 161, 303, 13},
                     {"*", 0, "*", 77, 0, 14},
                     {"*", 0, "*", 141, 0, 15},
                     {"*", 0, "*", 4, 0, 16}});
    ASSERT_TRUE(in.ok);
    std::string expected = "QUALITY\tCOUNT_OF_Q\t\n";
    for (int q = 10; q <= 16; ++q) expected += std::to_string(q) + "\t50\t\n";
    expected += "\n\n\n";
    for (const char* options :
         {"", "-t 1 --traverse_param 1000/100", "-t 8 --traverse_param 300/7"}) {
        EXPECT_EQ(in.report(options, "--algo QualDistribution qd.txt " + kInsertSize, "qd.txt"),
                  expected)
            << options;
        EXPECT_EQ(histogramOf(in.body("out.txt")), rowsOf({301, 302, 303})) << options;
    }
}

// No counted pair: both titles, each followed by an empty line.
TEST(ReadMetricsRun, ReportWithoutPairsHoldsTitlesAndEmptyLines) {
    REQUIRE_SAMTOOLS();
    const Inputs in({{"chr1", 100, "50M", 97, 300}, {"chr1", 300, "50M", 0, 0}});
    ASSERT_TRUE(in.ok);
    EXPECT_EQ(in.report("-t 2", kInsertSize), kStatsTitle + "\n\ninsert_size\n\n");
}

// Constructor errors: what each metrics algo says about a missing or extra
// argument, missing inputs, options and an output it cannot create; help
// mode needs no file.
TEST(ReadMetricsRun, ConstructorErrors) {
    REQUIRE_SAMTOOLS();
    const Inputs in({{"chr1", 100, "50M", 161, 300}});
    ASSERT_TRUE(in.ok);
    const std::string ref = "-r " + quote(in.reference);
    const std::string both = ref + " -i " + quote(in.bam);
    const std::string bam = "-i " + quote(in.bam);
    const std::string missing = in.dir.file("no/such/dir/out.txt");
    const std::string cannotOpen = "!cannot open file " + missing + ", No such file or directory";
    struct Case {
        std::string driverOptions;
        std::string algoArguments;  // after the algo's required options
        std::string message;        // after "<algo>: ", or whole after '!'
        bool bare = false;          // without the required options
    };
    const std::vector<Case> common = {
        {both, "", "missing output file"},     {both, "a.txt b.txt", "extra argument after output"},
        {bam, "out.txt", "missing reference"}, {"", "out.txt", "missing reference and bam input"},
        {ref, "out.txt", "missing bam input"}, {both, quote(missing), cannotOpen},
    };
    // Algos without options take an option-like argument as a second
    // positional one.
    const Case positionalOption = {both, "--bogus out.txt", "extra argument after output"};
    const struct {
        std::string algo;
        std::string required;  // options every case passes
        std::vector<Case> own;
    } algos[] = {
        {"InsertSizeMetricAlgo", "", {positionalOption}},
        {"MeanQualityByCycle", "", {positionalOption}},
        {"QualDistribution", "", {positionalOption}},
        {"AlignmentStat", "", {{both, "--bogus out.txt", "invalid option ?"}}},
        {"GCBias",
         "--summary s.txt",
         {{both, "--bogus out.txt", "invalid option ?"},
          {both, "--summary " + quote(missing) + " out.txt", cannotOpen},
          {both, "out.txt", "missing option --summary", true}}},
    };
    for (const auto& a : algos) {
        std::vector<Case> cases = common;
        cases.insert(cases.end(), a.own.begin(), a.own.end());
        for (const Case& c : cases) {
            const std::string arguments =
                c.bare ? c.algoArguments : a.required + " " + c.algoArguments;
            int status = -1;
            const std::string err =
                capture("cd " + quote(in.dir.path) + " && " + DRIVER + " " + c.driverOptions +
                            " --algo " + a.algo + " " + arguments + " 2>&1",
                        &status);
            const std::string message =
                c.message[0] == '!' ? c.message.substr(1) : a.algo + ": " + c.message;
            EXPECT_EQ(status, 1) << a.algo << " " << arguments << ": " << err;
            EXPECT_NE(err.find(message), std::string::npos)
                << a.algo << " " << c.driverOptions << " / " << arguments << ": " << err;
            // "missing reference" must not be the start of the longer text.
            if (c.message == "missing reference") {
                EXPECT_EQ(err.find("missing reference and bam input"), std::string::npos) << err;
            }
        }
        // Help mode builds the algo without inputs or an output file.
        std::filesystem::remove(in.dir.file("out.txt"));
        int status = -1;
        const std::string help =
            capture("cd " + quote(in.dir.path) + " && " + DRIVER + " -h --algo " + a.algo + " 2>&1",
                    &status);
        EXPECT_EQ(status, 0) << help;
        EXPECT_NE(help.find("Usage for " + a.algo + ":"), std::string::npos) << help;
        EXPECT_FALSE(std::filesystem::exists(in.dir.file("out.txt"))) << a.algo;
    }
}

}  // namespace plx
