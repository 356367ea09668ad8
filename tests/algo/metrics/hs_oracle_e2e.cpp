// HsMetricAlgo through the driver on the coverage data set (coveragedata.py):
// against Picard's CollectHsMetrics by column name, against itself over
// thread counts and shard sizes, and its option errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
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

// The data directory with Picard's reports, made here when the fixtures did
// not run; empty when it cannot be made.
std::string dataDir() {
    const std::string generators = std::filesystem::path(PLX_COVERAGE_GENERATOR).parent_path();
    const std::string cmd = "python3 " + quote(generators + "/metricsdata.py") + " --if-missing " +
                            quote(PLX_METRICS_DATA) + " && python3 " + quote(PLX_COVERAGE_GENERATOR) +
                            " --if-missing --picard " + quote(PLX_METRICS_DATA) + " " +
                            quote(PLX_COVERAGE_DATA);
    return testsupport::run(cmd) == 0 ? std::string(PLX_COVERAGE_DATA) : "";
}

#define REQUIRE_DATA(dir)                                                                      \
    REQUIRE_SAMTOOLS();                                                                        \
    for (const char* tool : {"wgsim", "bwa", "bedtools", "PicardCommandLine", "java"})         \
        REQUIRE_PROGRAM(tool);                                                                 \
    const std::string dir = dataDir();                                                         \
    REQUIRE_AVAILABLE(!dir.empty(), "the coverage data set or Picard's reports could not be made")

std::string lists(const std::string& data) {
    return "--targets_list " + quote(data + "/targets.interval_list") + " --baits_list " +
           quote(data + "/baits.interval_list");
}

// The report of one driver run on all.bam with the given global and algo
// options, made once per data set and driver build (kept under the data
// directory, keyed by the driver's time stamp); "" after a failed run.
std::string made(const std::string& path, std::string command);

std::string report(const std::string& data, const std::string& name, const std::string& options,
                   const std::string& algoOptions = "") {
    const auto stamp = uint64_t(std::filesystem::last_write_time(kDriver).time_since_epoch().count());
    const std::string base = data + "/hs-ours-" + std::to_string(stamp);
    std::filesystem::create_directories(base);
    return made(base + "/" + name + ".txt", kDriver + " " + options + " -r " + quote(data + "/ref.fa") + " -i " +
                                                quote(data + "/all.bam") + " --algo HsMetricAlgo " + lists(data) +
                                                " " + algoOptions + " {out}");
}

// The columns printed as whole numbers.
const std::set<std::string> kCounts = {
    "GENOME_SIZE",   "BAIT_TERRITORY",   "TARGET_TERRITORY", "TOTAL_READS",        "PF_READS",
    "PF_UNIQUE_READS", "PF_UQ_READS_ALIGNED", "PF_BASES_ALIGNED", "PF_UQ_BASES_ALIGNED", "ON_BAIT_BASES",
    "NEAR_BAIT_BASES", "OFF_BAIT_BASES", "ON_TARGET_BASES"};

// A cached file made by command, which writes it where "{out}" stands; the
// path, or "" with a failure after a failed command.
std::string made(const std::string& path, std::string command) {
    command.replace(command.find("{out}"), 5, quote(path + ".tmp"));
    const int lock = ::open((path + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << path;
        return "";
    }
    std::string result = path;
    if (!std::filesystem::exists(path)) {
        if (testsupport::run(command + " >" + quote(path + ".log") + " 2>&1") != 0) {
            ADD_FAILURE() << command << ":\n" << testsupport::readFile(path + ".log");
            result = "";
        } else {
            std::filesystem::rename(path + ".tmp", path);
        }
    }
    ::close(lock);
    return result;
}

// Usable bases (neither secondary, QC-failed, duplicate nor unmapped, mapping
// quality 20 or more, overlap with the mate clipped as we clip it) outside
// every target with a quality from 3 to minBaseQuality - 1: we count them off
// target, Picard for their quality.
const char kLowQualityOffTarget[] = R"(
import bisect, pysam, sys
bam, lists, min_bq, clip = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "true"
targets = {}
for line in open(lists):
    if line.startswith("@"): continue
    c, s, e = line.split("\t")[:3]
    targets.setdefault(c, []).append((int(s) - 1, int(e)))
for v in targets.values(): v.sort()
def on_target(c, p):
    v = targets.get(c, [])
    i = bisect.bisect_right(v, (p, 1 << 40)) - 1
    return i >= 0 and v[i][0] <= p < v[i][1]
def overlap(r):
    if not r.is_paired or r.mate_is_unmapped or r.next_reference_id != r.reference_id: return 0
    p, m = r.reference_start, r.next_reference_start
    if p > m or (p == m and r.is_read1): return 0
    n, pos = 0, p
    for op, length in r.cigartuples:
        if op in (0, 2, 3, 7, 8):
            end = pos + length
            if end >= m and op != 3: n += length if op == 2 else end - max(pos, m)
            pos = end
    return n
count = 0
for r in pysam.AlignmentFile(bam):
    if r.flag & 0x704 or r.mapping_quality < 20: continue
    usable_end = r.reference_end - (overlap(r) if clip else 0)
    q = r.query_qualities
    for qp, rp in r.get_aligned_pairs(matches_only=True):
        if rp < usable_end and 3 <= q[qp] < min_bq and not on_target(r.reference_name, rp): count += 1
print(count)
)";

// One comparison: Picard's CollectHsMetrics and our driver with the same
// settings.
struct Settings {
    const char* name;
    std::string picardOptions;
    std::string ourOptions;
    int minBaseQuality;
    bool clip;
    int cap;
};

// Every column of ours against Picard's of the same name: counts and the
// coverage histogram exact, HS_LIBRARY_SIZE within 1, doubles within 1e-5
// relative (we print six significant digits) plus half of Picard's last
// place (it prints six decimals).
//
// One gap, from the rule: below the minimum base quality we exclude a base
// for its quality only on a target (quality 0-2 anywhere) and count the
// others off target, where Picard excludes every such base for its quality.
// PCT_EXC_BASEQ and PCT_EXC_OFF_TARGET are therefore compared after moving
// those bases (counted with pysam) from our off-target share to our quality
// share.
void compareWithPicard(const std::string& dir, const Settings& s) {
    SCOPED_TRACE(s.name);
    const std::string picard =
        s.picardOptions.empty()
            ? dir + "/picard/hs.txt"
            : made(dir + "/picard-hs-" + s.name + ".txt",
                   "PicardCommandLine CollectHsMetrics VALIDATION_STRINGENCY=SILENT TMP_DIR=" + quote(dir) +
                       " I=" + quote(dir + "/all.bam") + " R=" + quote(dir + "/ref.fa") + " BI=" +
                       quote(dir + "/baits.interval_list") + " TI=" + quote(dir + "/targets.interval_list") + " " +
                       s.picardOptions + " O={out}");
    const std::string ours = report(dir, s.name, "-t 8", s.ourOptions);
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(picard.empty());
    const Table mine = tableOf(ours, "BAIT_SET");
    const Table theirs = tableOf(picard, "BAIT_SET");
    ASSERT_EQ(mine.rows.size(), 1u);
    ASSERT_GE(theirs.rows.size(), 1u);
    const auto a = mine.row(0);
    const auto b = theirs.row(0);
    EXPECT_EQ(a.size(), 51u);  // 50 columns and the empty one after the last tab
    // The data must exercise what the columns measure; every read has mapping
    // quality 60 (the unit tests cover PCT_EXC_MAPQ).
    for (const char* column : {"ON_BAIT_BASES", "NEAR_BAIT_BASES", "OFF_BAIT_BASES", "ON_TARGET_BASES",
                               "HS_LIBRARY_SIZE", "PCT_EXC_DUPE", "PCT_EXC_BASEQ", "HS_PENALTY_100X"}) {
        EXPECT_GT(number(a.at(column)), 0) << column;
    }
    EXPECT_EQ(number(a.at("PCT_EXC_OVERLAP")) > 0, s.clip);

    const std::string script = dir + "/hs_low_quality_off_target_" + s.name + ".py";
    testsupport::writeFile(script, kLowQualityOffTarget);
    const double moved =
        number(testsupport::checkedCapture(std::string(PLX_PYSAM_PYTHON) + " " + quote(script) + " " +
                                           quote(dir + "/all.bam") + " " + quote(dir + "/targets.interval_list") +
                                           " " + std::to_string(s.minBaseQuality) + " " + (s.clip ? "true" : "false")));
    EXPECT_GT(moved, 0);
    const double share = moved / number(a.at("PF_BASES_ALIGNED"));
    const std::map<std::string, double> shift = {{"PCT_EXC_BASEQ", share}, {"PCT_EXC_OFF_TARGET", -share}};

    for (const auto& [column, value] : a) {
        if (column.empty()) continue;
        const auto it = b.find(column);
        if (it == b.end()) {
            ADD_FAILURE() << "Picard has no column " << column;
            continue;
        }
        if (column == "BAIT_SET") {
            EXPECT_EQ(value, it->second);
            continue;
        }
        const double x = number(value) + (shift.count(column) ? shift.at(column) : 0), y = number(it->second);
        if (kCounts.count(column)) {
            EXPECT_EQ(x, y) << column << ": ours " << value << ", Picard " << it->second;
        } else if (column == "HS_LIBRARY_SIZE") {
            EXPECT_NEAR(x, y, 1) << column;
        } else {
            EXPECT_NEAR(x, y, 1e-5 * std::fabs(y) + 5e-7 + 1e-12)
                << column << ": ours " << value << (shift.count(column) ? " (shifted)" : "") << ", Picard "
                << it->second;
        }
    }

    // Picard's histogram names the same bins coverage_or_base_quality and
    // high_quality_coverage_count.
    const Table myHistogram = tableOf(ours, "coverage");
    const Table theirHistogram = tableOf(picard, "coverage_or_base_quality");
    ASSERT_EQ(myHistogram.rows.size(), size_t(s.cap) + 1);
    std::map<std::string, std::string> theirCounts;
    for (size_t i = 0; i < theirHistogram.rows.size(); ++i) {
        const auto row = theirHistogram.row(i);
        theirCounts[row.at("coverage_or_base_quality")] = row.at("high_quality_coverage_count");
    }
    int64_t covered = 0;
    for (size_t i = 0; i < myHistogram.rows.size(); ++i) {
        const auto row = myHistogram.row(i);
        EXPECT_EQ(row.at("coverage"), std::to_string(i));
        const auto it = theirCounts.find(row.at("coverage"));
        ASSERT_NE(it, theirCounts.end()) << "Picard has no bin " << i;
        EXPECT_EQ(row.at("count"), it->second) << "bin " << i;
        if (i > 0) covered += int64_t(number(row.at("count")));
    }
    EXPECT_GT(covered, 0);
}

}  // namespace

// Picard's defaults (its report made by the data set's generator).
TEST(HsOracle, AgreesWithPicardCollectHsMetrics) {
    REQUIRE_DATA(dir);
    REQUIRE_AVAILABLE(!std::string(PLX_PYSAM_PYTHON).empty(), "python3 with pysam is missing");
    compareWithPicard(dir, {"t8", "", "", 20, true, 200});
}

// Other settings: base quality 30, no overlap clipping, a histogram cap of 50
// (below the deep sample's depth, so the cap's row collects the deeper bases).
TEST(HsOracle, AgreesWithPicardOnOtherSettings) {
    REQUIRE_DATA(dir);
    REQUIRE_AVAILABLE(!std::string(PLX_PYSAM_PYTHON).empty(), "python3 with pysam is missing");
    compareWithPicard(dir, {"bq30_noclip_cap50", "MINIMUM_BASE_QUALITY=30 CLIP_OVERLAPPING_READS=false COVERAGE_CAP=50",
                            "--min_base_qual 30 --clip_overlapping_reads false --coverage_cap 50", 30, false, 50});
}

// The report below its header is the same whatever the thread count and the
// shard and step sizes.
TEST(HsOracle, ReportDoesNotDependOnThreadsOrShards) {
    REQUIRE_DATA(dir);
    const std::string reference = report(dir, "t8", "-t 8");
    ASSERT_FALSE(reference.empty());
    const std::string expected = testsupport::afterFirstLine(reference);
    EXPECT_NE(expected.find("BAIT_SET\t"), std::string::npos);
    const std::pair<const char*, const char*> runs[] = {
        {"t1", "-t 1"},
        {"t2_small_shards", "-t 2 --traverse_param 50000/1000"},
        {"t8_large_shards", "-t 8 --traverse_param 300000/5000"},
    };
    for (const auto& [name, options] : runs) {
        const std::string path = report(dir, name, options);
        if (path.empty()) continue;
        EXPECT_TRUE(testsupport::readFile(path).starts_with("#PlenarixCommandLine: ")) << name;
        EXPECT_TRUE(testsupport::afterFirstLine(path) == expected) << name << " differs from t8";
    }
}

// Option errors end the run with status 1 and a message naming the algo.
TEST(HsOracle, OptionErrors) {
    REQUIRE_DATA(dir);
    testsupport::TempDir out;
    const std::string inputs = "-r " + quote(dir + "/ref.fa") + " -i " + quote(dir + "/all.bam");
    const std::string both = lists(dir);
    const std::string bed = quote(dir + "/targets.bed");
    const struct {
        std::string arguments;  // the algo's segment after its name, before the report
        std::string message;
    } cases[] = {
        {both + " --min_map_qual abc", "invalid value abc for option --min_map_qual"},
        {both + " --min_map_qual 256", "invalid value 256 for option --min_map_qual"},
        {both + " --min_base_qual 2x", "invalid value 2x for option --min_base_qual"},
        {both + " --min_base_qual -1", "invalid value -1 for option --min_base_qual"},
        {both + " --coverage_cap 32768", "invalid value 32768 for option --coverage_cap"},
        {both + " --coverage_cap -1", "invalid value -1 for option --coverage_cap"},
        {both + " --coverage_cap ''", "invalid value  for option --coverage_cap"},
        {both + " --clip_overlapping_reads yes", "clip_overlapping_reads possible values: {true, false} "},
        {both + " --bogus 1", "invalid option ?"},
        {"", "missing options --targets_list and --baits_list"},
        {"--targets_list " + bed, "invalid interval list file " + dir + "/targets.bed"},
    };
    for (const auto& c : cases) {
        int status = -1;
        const std::string err = testsupport::capture(kDriver + " " + inputs + " --algo HsMetricAlgo " +
                                                         c.arguments + " " + quote(out.file("hs.txt")) + " 2>&1",
                                                     &status);
        EXPECT_EQ(status, 1) << c.arguments << ": " << err;
        EXPECT_NE(err.find("HsMetricAlgo: " + c.message), std::string::npos) << c.arguments << ": " << err;
    }
    // Accepted spellings and extremes.
    for (const char* arguments : {" --clip_overlapping_reads FALSE --coverage_cap 0 --min_base_qual 0",
                                  " --clip_overlapping_reads True --coverage_cap 32767 --min_map_qual 255"}) {
        int status = -1;
        const std::string err = testsupport::capture(
            kDriver + " " + inputs + " -t 8 --algo HsMetricAlgo " + both + arguments + " " +
                quote(out.file("hs.txt")) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << arguments << ": " << err;
    }
}

}  // namespace plx
