// Duplicate marking end to end through the driver (LocusCollector, then
// Zorar) on the generated data set of dupdata.py, checked against Picard
// MarkDuplicates (the marked primary reads and the metrics) and samtools
// (--rmdup against the marked output filtered), and against itself: sharded
// runs plus merge against the single run, one thread against eight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;

const std::string kDriver = DRIVER;

// The generated reference and BAM; made here when the fixture did not run
// (a test program started by hand). Empty when they cannot be made.
std::string dataDir() {
    const std::string dir = PLX_DEDUP_DATA;
    if (testsupport::run("python3 " + quote(PLX_DEDUP_GENERATOR) + " --if-missing " + quote(dir)) != 0) {
        return "";
    }
    return dir;
}

#define REQUIRE_DATA(dir)                                                            \
    REQUIRE_SAMTOOLS();                                                              \
    const std::string dir = dataDir();                                               \
    REQUIRE_AVAILABLE(!dir.empty(), "the duplicate-marking data could not be made"); \
    const std::string ref = dir + "/ref.fa";                                         \
    const std::string bam = dir + "/dups.bam"

// Runs the driver with args; its standard error goes to log. True on success.
bool driver(const std::string& args, const std::string& log) {
    return testsupport::run(kDriver + " " + args + " 2>" + quote(log)) == 0;
}

// LocusCollector's score file of bam, made once per driver build in the data
// directory dir and shared by this program's tests.
std::string scoreFile(const std::string& dir, const std::string& ref, const std::string& bam) {
    const auto stamp = uint64_t(std::filesystem::last_write_time(kDriver).time_since_epoch().count());
    const std::string made = dir + "/score-" + std::to_string(stamp);
    const bool ok = testsupport::madeOnce(made, "mkdir {out} && " + kDriver + " -t 4 -r " + quote(ref) + " -i " +
                                                    quote(bam) + " --algo LocusCollector {out}/score.txt.gz");
    return ok ? made + "/score.txt.gz" : "";
}

// Runs Zorar on bam with the score file; extra goes before the output.
bool zorar(const std::string& global, const std::string& ref, const std::string& bam,
           const std::string& score, const std::string& extra, const std::string& out,
           const std::string& log) {
    return driver(global + " -r " + quote(ref) + " -i " + quote(bam) + " --algo Zorar --score_info " +
                      quote(score) + " " + extra + " " + quote(out),
                  log);
}

// (name, 64 or 128) of the primary reads of bam flagged 0x400.
std::set<std::pair<std::string, int>> markedPrimaryReads(const std::string& bam) {
    std::set<std::pair<std::string, int>> out;
    const std::string text = testsupport::checkedCapture(
        "samtools view -F 0x900 -f 0x400 " + quote(bam) + " | cut -f1,2");
    for (const std::string& line : testsupport::lines(text)) {
        const auto cols = testsupport::splitTabs(line);
        if (cols.size() == 2) out.emplace(cols[0], std::atoi(cols[1].c_str()) & 0xc0);
    }
    return out;
}

using MetricsTable = std::map<std::string, std::map<std::string, std::string>>;

// The rows of a duplication metrics table by library: the lines from the
// column header (the first line starting with "LIBRARY\t") to the first
// empty or "#" line.
MetricsTable metricsTable(const std::string& path) {
    MetricsTable table;
    std::vector<std::string> header;
    for (const std::string& line : testsupport::lines(testsupport::readFile(path))) {
        if (header.empty()) {
            if (line.starts_with("LIBRARY\t")) header = testsupport::splitTabs(line);
            continue;
        }
        if (line.empty() || line[0] == '#') break;
        const auto cols = testsupport::splitTabs(line);
        auto& row = table[cols[0]];
        for (size_t i = 1; i < cols.size() && i < header.size(); ++i) row[header[i]] = cols[i];
    }
    return table;
}

// The SAM text of a BAM: its records, with the header but its @PG lines when
// header is true.
std::string samText(const std::string& bam, bool header) {
    return testsupport::checkedCapture("samtools view " + std::string(header ? "-h " : "") +
                                       quote(bam) + " | grep -v '^@PG'");
}

}  // namespace

// The primary reads marked and the metrics per library agree with Picard.
TEST(ZorarOracle, AgreesWithPicardMarkDuplicates) {
    REQUIRE_DATA(dir);
    REQUIRE_PROGRAM("PicardCommandLine");
    testsupport::TempDir work;
    const std::string score = scoreFile(dir, ref, bam);
    ASSERT_FALSE(score.empty());
    const std::string marked = work.file("marked.bam");
    const std::string metrics = work.file("metrics.txt");
    ASSERT_TRUE(zorar("-t 4", ref, bam, score, "--metrics " + quote(metrics), marked,
                      work.file("zorar.log")))
        << testsupport::readFile(work.file("zorar.log"));
    const std::string picard = work.file("picard.bam");
    const std::string picardMetrics = work.file("picard_metrics.txt");
    ASSERT_EQ(testsupport::run("cd " + quote(work.path) + " && PicardCommandLine MarkDuplicates I=" +
                               quote(bam) + " O=" + quote(picard) + " M=" + quote(picardMetrics) +
                               " OPTICAL_DUPLICATE_PIXEL_DISTANCE=100 VALIDATION_STRINGENCY=SILENT"
                               " TMP_DIR=" + quote(work.path) + " >picard.log 2>&1"),
              0)
        << testsupport::readFile(work.file("picard.log"));

    // The same number of primary reads flagged, and all but equal-score
    // ties the same reads.
    const auto ours = markedPrimaryReads(marked);
    const auto theirs = markedPrimaryReads(picard);
    EXPECT_EQ(ours.size(), theirs.size());
    size_t differing = 0;
    for (const auto& read : ours) differing += theirs.count(read) == 0;
    for (const auto& read : theirs) differing += ours.count(read) == 0;
    const double primary =
        std::atof(testsupport::checkedCapture("samtools view -c -F 0x900 " + quote(bam)).c_str());
    EXPECT_GT(ours.size(), primary / 10) << "the data should hold about 15% duplicates";
    EXPECT_LE(differing, primary / 1000) << differing << " marked reads differ";

    const MetricsTable mine = metricsTable(metrics);
    const MetricsTable picards = metricsTable(picardMetrics);
    ASSERT_EQ(mine.size(), 2u) << testsupport::readFile(metrics);
    ASSERT_EQ(picards.size(), 2u) << testsupport::readFile(picardMetrics);
    for (const auto& [library, row] : picards) {
        ASSERT_TRUE(mine.count(library)) << library;
        const auto& our = mine.at(library);
        for (const char* column :
             {"UNPAIRED_READS_EXAMINED", "READ_PAIRS_EXAMINED", "SECONDARY_OR_SUPPLEMENTARY_RDS",
              "UNMAPPED_READS", "UNPAIRED_READ_DUPLICATES", "READ_PAIR_DUPLICATES",
              "READ_PAIR_OPTICAL_DUPLICATES"}) {
            EXPECT_EQ(our.at(column), row.at(column)) << library << " " << column;
        }
        const double percent = std::atof(our.at("PERCENT_DUPLICATION").c_str());
        EXPECT_EQ(std::llround(percent * 1e6),
                  std::llround(std::atof(row.at("PERCENT_DUPLICATION").c_str()) * 1e6))
            << library << " PERCENT_DUPLICATION " << our.at("PERCENT_DUPLICATION");
        EXPECT_NEAR(std::atof(our.at("ESTIMATED_LIBRARY_SIZE").c_str()),
                    std::atof(row.at("ESTIMATED_LIBRARY_SIZE").c_str()), 1.0)
            << library << " ESTIMATED_LIBRARY_SIZE";
        EXPECT_GT(std::atol(row.at("READ_PAIR_OPTICAL_DUPLICATES").c_str()), 0) << library;
    }
}

// --rmdup leaves out exactly the reads the marking run flags.
TEST(ZorarOracle, RmdupEqualsTheMarkedOutputFiltered) {
    REQUIRE_DATA(dir);
    testsupport::TempDir work;
    const std::string score = scoreFile(dir, ref, bam);
    ASSERT_FALSE(score.empty());
    const std::string marked = work.file("marked.bam");
    const std::string removed = work.file("rmdup.bam");
    ASSERT_TRUE(zorar("-t 4", ref, bam, score, "", marked, work.file("marked.log")))
        << testsupport::readFile(work.file("marked.log"));
    ASSERT_TRUE(zorar("-t 4", ref, bam, score, "--rmdup", removed, work.file("rmdup.log")))
        << testsupport::readFile(work.file("rmdup.log"));
    const std::string filtered = work.file("filtered.bam");
    ASSERT_EQ(testsupport::run("samtools view -b -F 0x400 -o " + quote(filtered) + " " + quote(marked)), 0);
    const std::string kept = samText(removed, false);
    const std::string all = samText(marked, false);
    EXPECT_TRUE(kept == samText(filtered, false)) << "--rmdup output differs from the filtered marks";
    EXPECT_LT(std::count(kept.begin(), kept.end(), '\n'), std::count(all.begin(), all.end(), '\n'));
}

// Sharded runs plus a merge give the single run's metrics, and their outputs
// hold the single run's records; the output does not change with the
// thread count.
TEST(ZorarOracle, ShardsAndThreadsGiveTheSingleRun) {
    REQUIRE_DATA(dir);
    REQUIRE_PROGRAM("bgzip");
    testsupport::TempDir work;
    const std::string score = scoreFile(dir, ref, bam);
    ASSERT_FALSE(score.empty());
    const std::string single = work.file("single.bam");
    const std::string singleMetrics = work.file("single.txt");
    ASSERT_TRUE(zorar("-t 8", ref, bam, score, "--metrics " + quote(singleMetrics), single,
                      work.file("single.log")))
        << testsupport::readFile(work.file("single.log"));

    const std::vector<std::string> shards = {"chr1", "chr2", "chr3,NO_COOR"};
    std::string parts;
    std::string outputs;
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        const std::string part = work.file("part" + n + ".txt");
        const std::string out = work.file("shard" + n + ".bam");
        ASSERT_TRUE(zorar("-t 4 --shard " + shards[i], ref, bam, score, "--metrics " + quote(part), out,
                          work.file("shard.log")))
            << shards[i] << ": " << testsupport::readFile(work.file("shard.log"));
        parts += " " + quote(part);
        outputs += " " + quote(out);
    }
    const std::string merged = work.file("merged.txt");
    ASSERT_TRUE(driver("--algo Zorar --merge " + quote(merged) + parts, work.file("merge.log")))
        << testsupport::readFile(work.file("merge.log"));
    // Everything but the command line.
    const auto body = [](const std::string& path) {
        const std::string text = testsupport::readFile(path);
        return text.substr(text.find('\n') + 1);
    };
    EXPECT_EQ(body(merged), body(singleMetrics));
    EXPECT_EQ(metricsTable(merged).size(), 2u);
    const std::string joined = work.file("joined.bam");
    ASSERT_EQ(testsupport::run("samtools cat -o " + quote(joined) + outputs), 0);
    EXPECT_TRUE(samText(joined, false) == samText(single, false))
        << "the sharded outputs differ from the single run";

    // One thread against eight, with the same relative paths so that the
    // command lines in the @PG records differ only in the thread count: the
    // same bytes after the header block, the same records, the same index
    // and metrics.
    std::map<std::string, std::string> bams, indexes, tables;
    for (const std::string threads : {"1", "8"}) {
        const std::string sub = work.file("t" + threads);
        ASSERT_EQ(testsupport::run("mkdir " + quote(sub)), 0);
        ASSERT_EQ(testsupport::run("cd " + quote(sub) + " && " + kDriver + " -t " + threads + " -r " +
                                   quote(ref) + " -i " + quote(bam) + " --algo Zorar --score_info " +
                                   quote(score) + " --metrics metrics.txt marked.bam 2>log"),
                  0)
            << testsupport::readFile(sub + "/log");
        bams[threads] = testsupport::readFile(sub + "/marked.bam");
        indexes[threads] = testsupport::readFile(sub + "/marked.bam.bai");
        tables[threads] = body(sub + "/metrics.txt");
    }
    // The size of a BGZF block is in bytes 16 and 17 of its header, less one.
    const auto afterFirstBlock = [](const std::string& bgzf) {
        if (bgzf.size() < 18) return std::string();
        return bgzf.substr((uint8_t(bgzf[16]) | uint8_t(bgzf[17]) << 8) + 1);
    };
    const std::string rest = afterFirstBlock(bams["1"]);
    EXPECT_GT(rest.size(), bams["1"].size() / 2) << "the header block holds the records";
    EXPECT_TRUE(rest == afterFirstBlock(bams["8"])) << "the marked BAM depends on the thread count";
    std::string t1 = testsupport::checkedCapture("bgzip -dc " + quote(work.file("t1/marked.bam")));
    const std::string t8 = testsupport::checkedCapture("bgzip -dc " + quote(work.file("t8/marked.bam")));
    const size_t at = t1.find("-t 1 ");
    ASSERT_NE(at, std::string::npos);
    t1[at + 3] = '8';
    EXPECT_TRUE(t1 == t8) << "the marked records depend on the thread count";
    // The index holds offsets past the header block, which may compress to
    // another size when one character differs.
    if (bams["1"].size() == bams["8"].size()) {
        EXPECT_EQ(indexes["1"], indexes["8"]);
    }
    EXPECT_EQ(tables["1"], tables["8"]);
    EXPECT_EQ(tables["8"], body(singleMetrics));
}

}  // namespace plx
