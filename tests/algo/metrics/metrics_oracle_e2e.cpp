// The per-read metrics algos through the driver on the generated data set of
// metricsdata.py, checked column by column against Picard's
// CollectAlignmentSummaryMetrics, MeanQualityByCycle, QualityScoreDistribution,
// CollectGcBiasMetrics and CollectInsertSizeMetrics (run once by the
// generator), against samtools and pysam counts, and against themselves over
// thread counts, shard and step sizes, and the algos run alone or together.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

#include "reporttables.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using metricstest::number;
using metricstest::Table;
using metricstest::tableOf;
using metricstest::tablesOf;
using testsupport::quote;

const std::string kDriver = DRIVER;

// Doubles are printed with six decimals by both sides; a value rounded on
// both may differ by one unit of the last place.
constexpr double kTolerance = 1e-6 + 1e-9;

// The data directory, made here when the fixtures did not run (a test
// program started by hand); with picard also Picard's reports under
// picard/. Empty when they cannot be made.
std::string dataDir(bool picard) {
    const std::string dir = PLX_METRICS_DATA;
    const std::string cmd = "python3 " + quote(PLX_METRICS_GENERATOR) + " --if-missing " +
                            (picard ? "--picard " : "") + quote(dir);
    return testsupport::run(cmd) == 0 ? dir : "";
}

#define REQUIRE_DATA(dir, picard)                                                            \
    REQUIRE_SAMTOOLS();                                                                      \
    REQUIRE_PROGRAM("wgsim");                                                                \
    REQUIRE_PROGRAM("bwa");                                                                  \
    if (picard) {                                                                            \
        REQUIRE_PROGRAM("PicardCommandLine");                                                \
        REQUIRE_PROGRAM("java");                                                             \
        REQUIRE_PROGRAM("R");                                                                \
    }                                                                                        \
    const std::string dir = dataDir(picard);                                                 \
    REQUIRE_AVAILABLE(!dir.empty(), "the metrics data set or Picard's reports could not be made")

// One algo of a run: its driver segment and the reports it writes.
struct AlgoRun {
    const char* name;
    const char* segment;
    std::vector<const char*> reports;
};

const std::vector<AlgoRun> kAlgos = {
    {"AlignmentStat", "--algo AlignmentStat aln.txt", {"aln.txt"}},
    {"MeanQualityByCycle", "--algo MeanQualityByCycle mqbc.txt", {"mqbc.txt"}},
    {"QualDistribution", "--algo QualDistribution qd.txt", {"qd.txt"}},
    {"GCBias",
     "--algo GCBias --summary gc_summary.txt --accum_level ALL_READS,SAMPLE,LIBRARY,READ_GROUP "
     "--also_ignore_duplicates gc.txt",
     {"gc.txt", "gc_summary.txt"}},
    {"InsertSizeMetricAlgo", "--algo InsertSizeMetricAlgo is.txt", {"is.txt"}},
};

// A driver run: its input, global options and algos (all when empty).
struct DriverRun {
    std::string name;
    std::string input;
    std::string options;
    std::vector<std::string> algos;
};

// The directory of run's reports, made once per data set and driver build
// (runs are kept under the data directory, keyed by the driver's time
// stamp); empty, with a failure added, when the driver fails.
std::string runDir(const std::string& data, const DriverRun& run) {
    const auto stamp = uint64_t(std::filesystem::last_write_time(kDriver).time_since_epoch().count());
    const std::string base = data + "/ours-" + std::to_string(stamp);
    std::filesystem::create_directories(base);
    const std::string dir = base + "/" + run.name;
    const int lock = ::open((dir + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << dir;
        return "";
    }
    std::string result = dir;
    if (!std::filesystem::is_directory(dir)) {
        const std::string work = dir + ".tmp";
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        std::string args = run.options + " -r " + quote(data + "/ref.fa") + " -i " + quote(data + "/" + run.input);
        for (const AlgoRun& algo : kAlgos) {
            bool wanted = run.algos.empty();
            for (const std::string& name : run.algos) wanted |= name == algo.name;
            if (wanted) args += std::string(" ") + algo.segment;
        }
        if (testsupport::run("cd " + quote(work) + " && " + kDriver + " " + args + " 2>driver.log") != 0) {
            ADD_FAILURE() << "driver " << args << ":\n" << testsupport::readFile(work + "/driver.log");
            result = "";
        } else {
            std::filesystem::rename(work, dir);
        }
    }
    ::close(lock);
    return result;
}

// The runs: all five algos together at 8, 1 and 2 threads (the last with
// shards of 100 kb and steps of 1000 bases), each algo alone, and GCBias
// on the input without secondary, supplementary and QC-failed records.
const DriverRun kTogether{"together_t8", "reads.bam", "-t 8", {}};
const DriverRun kGcPicard{"gc_t2", "gc.bam", "-t 2 --traverse_param 100000/1000", {"GCBias"}};

std::vector<DriverRun> invarianceRuns() {
    std::vector<DriverRun> runs = {{"together_t1", "reads.bam", "-t 1", {}},
                                   {"together_t2_steps", "reads.bam", "-t 2 --traverse_param 100000/1000", {}}};
    for (const AlgoRun& algo : kAlgos) runs.push_back({std::string("alone_") + algo.name, "reads.bam", "-t 4", {algo.name}});
    return runs;
}

// Rows by a key made of the named columns, joined with '|'.
std::map<std::string, std::map<std::string, std::string>> byKey(const Table& t,
                                                                const std::vector<std::string>& key) {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (size_t i = 0; i < t.rows.size(); ++i) {
        auto row = t.row(i);
        std::string k;
        for (const std::string& c : key) k += (k.empty() ? "" : "|") + row[c];
        EXPECT_FALSE(out.count(k)) << "two rows for " << k;
        out[k] = std::move(row);
    }
    return out;
}

// Compares column of ours with theirs: exactly as numbers when exact, else
// within kTolerance.
void expectValue(const std::string& where, const std::string& column, const std::string& ours,
                 const std::string& theirs, bool exact) {
    const double a = number(ours);
    const double b = number(theirs);
    if (exact) {
        EXPECT_EQ(a, b) << where << " " << column << ": ours " << ours << ", Picard " << theirs;
    } else {
        EXPECT_NEAR(a, b, kTolerance) << where << " " << column << ": ours " << ours << ", Picard " << theirs;
    }
}

// Every column of ours (but the keys) against the same column of Picard's
// row; exact lists the columns compared exactly.
void expectRow(const std::string& where, const std::map<std::string, std::string>& ours,
               const std::map<std::string, std::string>& theirs, const std::set<std::string>& exact,
               const std::set<std::string>& skip) {
    for (const auto& [column, value] : ours) {
        if (column.empty() || skip.count(column)) continue;
        const auto it = theirs.find(column);
        if (it == theirs.end()) {
            ADD_FAILURE() << where << ": Picard has no column " << column;
            continue;
        }
        expectValue(where, column, value, it->second, exact.count(column) > 0);
    }
}

std::set<std::string> keysOf(const std::map<std::string, std::map<std::string, std::string>>& rows) {
    std::set<std::string> out;
    for (const auto& [k, _] : rows) out.insert(k);
    return out;
}

}  // namespace

// Counts exact on every row, rates within 1e-6; TOTAL_READS is samtools
// stats' raw total sequences. MEAN_READ_LENGTH differs by design: ours is
// over all primary reads (QC-failed ones count in TOTAL_READS and the read
// bases), Picard's over the passing-filter ones; both are checked against
// means computed from samtools' records.
TEST(MetricsOracle, AlignmentStatAgreesWithPicard) {
    REQUIRE_DATA(dir, true);
    const std::string ours = runDir(dir, kTogether);
    ASSERT_FALSE(ours.empty());
    const auto mine = byKey(tableOf(ours + "/aln.txt", "CATEGORY"), {"CATEGORY"});
    const auto theirs = byKey(tableOf(dir + "/picard/alignment.txt", "CATEGORY"), {"CATEGORY"});
    EXPECT_EQ(keysOf(mine), (std::set<std::string>{"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}));
    EXPECT_EQ(keysOf(mine), keysOf(theirs));
    const std::set<std::string> counts = {"TOTAL_READS",         "PF_READS",
                                          "PF_NOISE_READS",      "PF_READS_ALIGNED",
                                          "PF_ALIGNED_BASES",    "PF_HQ_ALIGNED_READS",
                                          "PF_HQ_ALIGNED_BASES", "PF_HQ_ALIGNED_Q20_BASES",
                                          "READS_ALIGNED_IN_PAIRS", "BAD_CYCLES"};
    for (const auto& [category, row] : mine) {
        if (theirs.count(category)) {
            expectRow(category, row, theirs.at(category), counts, {"CATEGORY", "MEAN_READ_LENGTH"});
        }
    }
    // "all PF" mean lengths of the primary reads of each category.
    const std::map<std::string, std::string> select = {
        {"FIRST_OF_PAIR", "-f 0x40"}, {"SECOND_OF_PAIR", "-f 0x80"}, {"PAIR", "-f 0x1"}};
    for (const auto& [category, flags] : select) {
        if (!mine.count(category) || !theirs.count(category)) continue;
        const auto means = testsupport::splitTabs(testsupport::checkedCapture(
            "samtools view -F 0x900 " + flags + " " + quote(dir + "/reads.bam") +
            " | awk -F'\\t' '{n++; s += length($10); if (int($2 / 512) % 2 == 0) {p++; ps += length($10)}}"
            " END {printf \"%.6f\\t%.6f\", s / n, ps / p}'"));
        ASSERT_EQ(means.size(), 2u);
        expectValue(category, "MEAN_READ_LENGTH (all reads)", mine.at(category).at("MEAN_READ_LENGTH"), means[0],
                    false);
        expectValue(category, "MEAN_READ_LENGTH (PF reads, Picard)", theirs.at(category).at("MEAN_READ_LENGTH"),
                    means[1], false);
    }
    ASSERT_TRUE(mine.count("PAIR"));
    const std::string stats = testsupport::checkedCapture(
        "samtools stats " + quote(dir + "/reads.bam") + " | awk -F'\\t' '$2 == \"raw total sequences:\" {print $3}'");
    EXPECT_EQ(number(mine.at("PAIR").at("TOTAL_READS")), number(stats));
    // The data holds QC-failed reads, so the passing-filter columns differ.
    EXPECT_LT(number(mine.at("PAIR").at("PF_READS")), number(mine.at("PAIR").at("TOTAL_READS")));
}

// Within 1e-6 where Picard has data; the cycles without bases print NaN and
// have no Picard row.
TEST(MetricsOracle, MeanQualityByCycleAgreesWithPicard) {
    REQUIRE_DATA(dir, true);
    const std::string ours = runDir(dir, kTogether);
    ASSERT_FALSE(ours.empty());
    const auto mine = byKey(tableOf(ours + "/mqbc.txt", "CYCLE"), {"CYCLE"});
    const auto theirs = byKey(tableOf(dir + "/picard/mqbc.txt", "CYCLE"), {"CYCLE"});
    // Reads of up to 100 bases, second reads of up to 95: cycles 1-200, of
    // which 196-200 have no bases.
    EXPECT_EQ(mine.size(), 200u);
    int nan = 0;
    for (const auto& [cycle, row] : mine) {
        const auto it = theirs.find(cycle);
        if (it == theirs.end()) {
            EXPECT_TRUE(std::isnan(number(row.at("MEAN_QUALITY")))) << "cycle " << cycle;
            ++nan;
            continue;
        }
        expectValue("cycle " + cycle, "MEAN_QUALITY", row.at("MEAN_QUALITY"), it->second.at("MEAN_QUALITY"), false);
    }
    for (const auto& [cycle, _] : theirs) EXPECT_TRUE(mine.count(cycle)) << "cycle " << cycle << " missing";
    EXPECT_EQ(nan, 5);
}

// The same qualities with the same counts.
TEST(MetricsOracle, QualDistributionAgreesWithPicard) {
    REQUIRE_DATA(dir, true);
    const std::string ours = runDir(dir, kTogether);
    ASSERT_FALSE(ours.empty());
    const auto mine = byKey(tableOf(ours + "/qd.txt", "QUALITY"), {"QUALITY"});
    const auto theirs = byKey(tableOf(dir + "/picard/qd.txt", "QUALITY"), {"QUALITY"});
    EXPECT_GT(mine.size(), 30u);
    EXPECT_EQ(keysOf(mine), keysOf(theirs));
    for (const auto& [quality, row] : mine) {
        if (theirs.count(quality)) expectRow("quality " + quality, row, theirs.at(quality), {"COUNT_OF_Q"}, {"QUALITY"});
    }
}

// Statistics, widths and histogram exact, doubles within 1e-6, all three
// orientations reported; READ_PAIRS per orientation is a pysam count of the
// counted pairs.
TEST(MetricsOracle, InsertSizeMetricAlgoAgreesWithPicard) {
    REQUIRE_DATA(dir, true);
    REQUIRE_AVAILABLE(!std::string(PLX_PYSAM_PYTHON).empty(), "python3 with pysam is missing");
    const std::string ours = runDir(dir, kTogether);
    ASSERT_FALSE(ours.empty());
    const auto mine = byKey(tableOf(ours + "/is.txt", "MEDIAN_INSERT_SIZE"), {"PAIR_ORIENTATION"});
    const auto theirs = byKey(tableOf(dir + "/picard/insert.txt", "MEDIAN_INSERT_SIZE"), {"PAIR_ORIENTATION"});
    EXPECT_EQ(keysOf(mine), (std::set<std::string>{"FR", "RF", "TANDEM"}));
    EXPECT_EQ(keysOf(mine), keysOf(theirs));
    for (const auto& [orientation, row] : mine) {
        if (theirs.count(orientation)) {
            expectRow(orientation, row, theirs.at(orientation), {}, {"PAIR_ORIENTATION"});
            for (const auto& [column, value] : row) {
                if (column.empty() || column == "PAIR_ORIENTATION" || column == "MEAN_INSERT_SIZE" ||
                    column == "STANDARD_DEVIATION") {
                    continue;
                }
                if (theirs.at(orientation).count(column)) {
                    expectValue(orientation, column, value, theirs.at(orientation).at(column), true);
                }
            }
        }
    }
    const auto myHist = byKey(tableOf(ours + "/is.txt", "insert_size"), {"insert_size"});
    const auto theirHist = byKey(tableOf(dir + "/picard/insert.txt", "insert_size"), {"insert_size"});
    EXPECT_EQ(keysOf(myHist), keysOf(theirHist));
    for (const auto& [size, row] : myHist) {
        if (theirHist.count(size)) {
            expectRow("insert size " + size, row, theirHist.at(size), {"All_Reads.fr_count", "All_Reads.rf_count",
                                                                      "All_Reads.tandem_count"},
                      {"insert_size"});
        }
    }

    // Pairs counted through their read without the first-mate flag: paired,
    // both mapped, neither secondary, supplementary nor duplicate, insert
    // size not 0.
    const std::string script =
        "import pysam, sys\n"
        "n = {'FR': 0, 'RF': 0, 'TANDEM': 0}\n"
        "for r in pysam.AlignmentFile(sys.argv[1]):\n"
        "    if not r.is_paired or r.flag & 0xD4C or r.template_length == 0: continue\n"
        "    if r.is_reverse == r.mate_is_reverse: o = 'TANDEM'\n"
        "    elif not r.is_reverse: o = 'FR' if r.template_length > 0 else 'RF'\n"
        "    else: o = 'FR' if r.next_reference_start < r.reference_end else 'RF'\n"
        "    n[o] += 1\n"
        "print(n['FR'], n['RF'], n['TANDEM'])\n";
    testsupport::writeFile(ours + "/pairs.py", script);
    const std::string counted = testsupport::checkedCapture(std::string(PLX_PYSAM_PYTHON) + " " +
                                                            quote(ours + "/pairs.py") + " " +
                                                            quote(dir + "/reads.bam"));
    std::string expected;
    for (const char* o : {"FR", "RF", "TANDEM"}) {
        expected += (expected.empty() ? "" : " ") + (mine.count(o) ? mine.at(o).at("READ_PAIRS") : "-");
    }
    EXPECT_EQ(expected + "\n", counted);
}

// All four levels with --also_ignore_duplicates on the input without
// secondary, supplementary and QC-failed records, run with shards of 100 kb
// and steps of 1000 bases. Against Picard on the same input: TOTAL_CLUSTERS,
// ALIGNED_READS, WINDOWS and MEAN_BASE_QUALITY exact, READ_STARTS exact
// except in GC bin 0. Picard counts the reads whose window starts in the
// last 100 bases of a contig (past the last window it counts) in GC bin 0,
// which has no windows; we leave them out of READ_STARTS as excluded
// windows. With those reads removed from its input (gc_noends.bam) Picard
// gives every detail and summary value of ours but GC_DROPOUT, to which we
// also add GC bin 50's positive difference (Picard adds it to AT_DROPOUT
// only).
TEST(MetricsOracle, GcBiasAgreesWithPicardButForContigEnds) {
    REQUIRE_DATA(dir, true);
    const std::string ours = runDir(dir, kGcPicard);
    ASSERT_FALSE(ours.empty());
    const std::vector<std::string> summaryKey = {"ACCUMULATION_LEVEL", "READS_USED", "SAMPLE", "LIBRARY",
                                                 "READ_GROUP"};
    std::vector<std::string> detailKey = summaryKey;
    detailKey.push_back("GC");
    const auto mySummary = byKey(tableOf(ours + "/gc_summary.txt", "ACCUMULATION_LEVEL"), summaryKey);
    const auto myDetail = byKey(tableOf(ours + "/gc.txt", "ACCUMULATION_LEVEL"), detailKey);
    // 2 x (all reads, 2 samples, 6 libraries, 6 read groups)
    EXPECT_EQ(mySummary.size(), 30u);

    const std::set<std::string> exactSummary = {"WINDOW_SIZE", "TOTAL_CLUSTERS", "ALIGNED_READS"};
    const std::set<std::string> exactDetail = {"WINDOWS", "READ_STARTS", "MEAN_BASE_QUALITY"};
    const std::set<std::string> skip(detailKey.begin(), detailKey.end());
    for (const char* picard : {"gc", "gc_noends"}) {
        SCOPED_TRACE(picard);
        const bool full = std::string(picard) == "gc";
        const auto theirSummary =
            byKey(tableOf(dir + "/picard/" + picard + "_summary.txt", "ACCUMULATION_LEVEL"), summaryKey);
        auto theirDetail = byKey(tableOf(dir + "/picard/" + picard + "_detail.txt", "ACCUMULATION_LEVEL"), detailKey);
        EXPECT_EQ(keysOf(mySummary), keysOf(theirSummary));
        // Picard prints every bin; we print the bins that have windows.
        int64_t endReads = 0;
        for (auto it = theirDetail.begin(); it != theirDetail.end();) {
            if (number(it->second.at("WINDOWS")) == 0) {
                if (it->second.at("GC") == "0") {
                    endReads += int64_t(number(it->second.at("READ_STARTS")));
                } else {
                    EXPECT_EQ(number(it->second.at("READ_STARTS")), 0) << it->first;
                }
                it = theirDetail.erase(it);
            } else {
                ++it;
            }
        }
        EXPECT_EQ(keysOf(myDetail), keysOf(theirDetail));
        if (full) {
            EXPECT_GT(endReads, 0) << "the data should hold reads at the contig ends";
            for (const auto& [key, row] : mySummary) {
                if (!theirSummary.count(key)) continue;
                for (const char* column : {"TOTAL_CLUSTERS", "ALIGNED_READS"}) {
                    expectValue(key, column, row.at(column), theirSummary.at(key).at(column), true);
                }
            }
            for (const auto& [key, row] : myDetail) {
                if (!theirDetail.count(key)) continue;
                for (const char* column : {"WINDOWS", "READ_STARTS", "MEAN_BASE_QUALITY"}) {
                    expectValue(key, column, row.at(column), theirDetail.at(key).at(column), true);
                }
            }
        } else {
            EXPECT_EQ(endReads, 0) << "gc_noends.bam still holds reads Picard counts in GC bin 0";
            for (const auto& [key, row] : mySummary) {
                if (!theirSummary.count(key)) continue;
                // Picard's input lacks the contig-end reads: they are still
                // clusters and aligned reads of ours.
                expectRow(key, row, theirSummary.at(key), exactSummary,
                          {"ACCUMULATION_LEVEL", "READS_USED", "SAMPLE", "LIBRARY", "READ_GROUP", "TOTAL_CLUSTERS",
                           "ALIGNED_READS", "GC_DROPOUT"});
                // GC bin 50 adds its positive share difference to both
                // dropouts here; Picard adds it to AT_DROPOUT only.
                double windows = 0, starts = 0, windows50 = 0, starts50 = 0;
                for (const auto& [detailKey, detail] : theirDetail) {
                    if (!detailKey.starts_with(key + "|")) continue;
                    windows += number(detail.at("WINDOWS"));
                    starts += number(detail.at("READ_STARTS"));
                    if (detail.at("GC") == "50") {
                        windows50 = number(detail.at("WINDOWS"));
                        starts50 = number(detail.at("READ_STARTS"));
                    }
                }
                ASSERT_GT(windows50, 0) << key;
                const double bin50 = std::max(0.0, (windows50 / windows - starts50 / starts) * 100);
                EXPECT_NEAR(number(row.at("GC_DROPOUT")), number(theirSummary.at(key).at("GC_DROPOUT")) + bin50,
                            2 * kTolerance)
                    << key << " GC_DROPOUT: ours " << row.at("GC_DROPOUT") << ", Picard "
                    << theirSummary.at(key).at("GC_DROPOUT") << " and bin 50 " << bin50;
            }
            for (const auto& [key, row] : myDetail) {
                if (theirDetail.count(key)) expectRow(key, row, theirDetail.at(key), exactDetail, skip);
            }
        }
    }
}

// Every report is the same below its header line whatever the thread count,
// shard and step sizes, and whether the algos run together or alone.
TEST(MetricsOracle, ReportsDoNotDependOnThreadsStepsOrCompany) {
    REQUIRE_DATA(dir, false);
    const std::string reference = runDir(dir, kTogether);
    ASSERT_FALSE(reference.empty());
    auto body = [](const std::string& path, std::string& header) {
        const std::string text = testsupport::readFile(path);
        const size_t eol = text.find('\n');
        header = text.substr(0, eol);
        return eol == std::string::npos ? std::string() : text.substr(eol + 1);
    };
    for (const DriverRun& run : invarianceRuns()) {
        const std::string dir2 = runDir(dir, run);
        if (dir2.empty()) continue;
        for (const AlgoRun& algo : kAlgos) {
            if (!run.algos.empty() && run.algos[0] != algo.name) continue;
            for (const char* report : algo.reports) {
                std::string header;
                const std::string expected = body(reference + "/" + report, header);
                EXPECT_FALSE(expected.empty()) << report;
                const std::string got = body(dir2 + "/" + report, header);
                EXPECT_TRUE(header.starts_with("#PlenarixCommandLine: ")) << run.name << " " << report;
                EXPECT_TRUE(got == expected) << run.name << ": " << report << " differs from " << kTogether.name;
            }
        }
    }
}

}  // namespace plx
