// RNASplitReadsAtJunction through the driver: on spliced reads simulated and
// aligned by rnadata.py, checked against an independent splitter and
// overhang checks (split_oracle.py), across thread counts and shard sizes,
// with its histograms; and hand-made junction cases with known answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::capture;
using testsupport::checkedCapture;
using testsupport::lines;
using testsupport::quote;
using testsupport::readFile;

const std::string kDriver = DRIVER;
const std::string kData = PLX_RNA_DATA;
const std::string kOracle = PLX_RNA_ORACLE;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/reads.bam";

const std::string kPython = PLX_PYSAM_PYTHON;

#define REQUIRE_DATA()                                                                    \
    REQUIRE_SAMTOOLS();                                                                   \
    REQUIRE_AVAILABLE(!kPython.empty(), "python3 with pysam is missing");                  \
    REQUIRE_PATH(kBam, R_OK)

// The directory of one driver run over the data set (out.bam, reads.txt and
// splices.txt, the histograms, and stderr.txt), made once per data set and
// driver build; empty when the driver fails.
std::string runOf(const std::string& name, const std::string& driverOptions,
                  const std::string& algoOptions = "") {
    const auto stamp = uint64_t(std::filesystem::last_write_time(kDriver).time_since_epoch().count());
    const std::string dir = kData + "/runs-" + std::to_string(stamp) + "/" + name;
    const std::string command = "mkdir {out} && " + kDriver + " " + driverOptions + " -r " + quote(kRef) +
                                " -i " + quote(kBam) + " --algo RNASplitReadsAtJunction " + algoOptions +
                                " --reads_hist {out}/reads.txt --splices_hist {out}/splices.txt {out}/out.bam"
                                " 2>{out}/stderr.txt || { cat {out}/stderr.txt >&2; false; }";
    return testsupport::madeOnce(dir, command) ? dir : "";
}

// The overhang-fixing run the others are compared with.
std::string fixRun() {
    return runOf("fix_t1", "-t 1");
}

std::string ignoreRun() {
    return runOf("ignore_t2", "-t 2", "--ignore_overhang --reassign_mapq 255:60");
}

// The oracle's verdict: its output, and a failure when it disagrees.
void expectOracle(const std::string& args) {
    int status = -1;
    const std::string out = capture(kPython + " " + quote(kOracle) + " " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::printf("%s", out.c_str());
}

// A BAM that samtools reads to the end and can index (its records are in
// coordinate order), and whose own index finds what samtools' finds.
void expectSoundBam(const std::string& bam) {
    EXPECT_EQ(testsupport::run("samtools quickcheck " + quote(bam)), 0) << bam;
    const std::string check = bam + ".check.bai";
    ASSERT_EQ(testsupport::run("samtools index " + quote(bam) + " " + quote(check)), 0) << bam;
    for (const char* region : {"chr1", "chr1:2000-9000", "chr2:5000-5500", "*"}) {
        EXPECT_EQ(checkedCapture("samtools view -c " + quote(bam) + " " + quote(region)),
                  checkedCapture("samtools view -c -X " + quote(bam) + " " + quote(check) + " " + quote(region)))
            << bam << " " << region;
    }
}

std::string records(const std::string& bam) {
    return checkedCapture("samtools view " + quote(bam));
}

// The records without a position.
std::string unplacedRecords(const std::string& bam) {
    return checkedCapture("samtools view " + quote(bam) + " | awk -F '\\t' '$3 == \"*\"'");
}

TEST(RnaSplitE2E, IgnoringOverhangsWritesThePiecesOfAnIndependentSplitter) {
    REQUIRE_DATA();
    const std::string run = ignoreRun();
    ASSERT_FALSE(run.empty());
    expectSoundBam(run + "/out.bam");
    expectOracle("split " + quote(kBam) + " " + quote(run + "/out.bam") + " --reassign-mapq 255:60");

    // Mapping quality 255 was there to be reassigned on placed records, and
    // is gone from them; the oracle has checked that nothing else changed.
    const auto placedMapq255 = [](const std::string& bam) {
        return checkedCapture("samtools view " + quote(bam) + " | awk '$3 != \"*\" && $5 == 255' | wc -l");
    };
    EXPECT_NE(placedMapq255(kBam), "0\n");
    EXPECT_EQ(placedMapq255(run + "/out.bam"), "0\n");
}

// With driver intervals a piece is written by the interval it starts in, or
// by the next one when it starts in the gap before it and reaches into it:
// gaps of 100 bases, shorter than the read-ahead, and steps shorter still.
TEST(RnaSplitE2E, DriverIntervalsWriteEachPieceOnce) {
    REQUIRE_DATA();
    const std::string intervals =
        "chr1:1501-1700,chr1:2401-2500,chr1:10001-16000,chr1:16101-16300,chr2:1201-2000,chr2:9001-15000";
    const std::string run = runOf("ignore_intervals", "-t 3 --traverse_param 3000/250 --interval " + intervals,
                                  "--ignore_overhang --reassign_mapq 255:60");
    ASSERT_FALSE(run.empty());
    expectSoundBam(run + "/out.bam");
    expectOracle("split " + quote(kBam) + " " + quote(run + "/out.bam") +
                 " --reassign-mapq 255:60 --intervals " + intervals);
}

TEST(RnaSplitE2E, OverhangFixingCutsOnlyMismatchingOverhangsAtInputJunctions) {
    REQUIRE_DATA();
    const std::string run = fixRun();
    ASSERT_FALSE(run.empty());
    expectSoundBam(run + "/out.bam");
    expectOracle("overhang --exact " + quote(kRef) + " " + quote(kBam) + " " + quote(run + "/out.bam"));

    // The limits reach the fixer.
    const std::string strict =
        runOf("fix_strict", "-t 2", "--overhang_max_bases 20 --overhang_max_mismatches 0");
    ASSERT_FALSE(strict.empty());
    expectOracle("overhang --exact --max-bases 20 --max-mismatches 0 " + quote(kRef) + " " + quote(kBam) + " " +
                 quote(strict + "/out.bam"));
}

// Reads without a position come last and are written as they are, mapping
// quality 255 included, whatever the options.
TEST(RnaSplitE2E, UnplacedReadsAreWrittenUnchanged) {
    REQUIRE_DATA();
    const std::string unplaced = unplacedRecords(kBam);
    ASSERT_NE(unplaced, "");
    EXPECT_NE(unplaced.find("\t255\t*\t"), std::string::npos) << "no unplaced record of mapping quality 255";
    for (const std::string& run : {ignoreRun(), fixRun()}) {
        ASSERT_FALSE(run.empty());
        EXPECT_EQ(unplacedRecords(run + "/out.bam"), unplaced) << run;
    }
}

TEST(RnaSplitE2E, OutputIsTheSameForThreadCountsAndShardSizes) {
    REQUIRE_DATA();
    const std::string base = fixRun();
    ASSERT_FALSE(base.empty());
    const std::string want = records(base + "/out.bam");
    ASSERT_NE(want, "");
    // 7000/250: shards cut through genes, and steps shorter than the
    // read-ahead of the step windows.
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
             {"fix_t2", "-t 2"},
             {"fix_t8", "-t 8"},
             {"fix_shard7000", "-t 3 --traverse_param 7000/250"},
             {"fix_shard20000", "-t 4 --traverse_param 20000"}}) {
        const std::string run = runOf(name, options);
        ASSERT_FALSE(run.empty()) << name;
        expectSoundBam(run + "/out.bam");
        EXPECT_TRUE(records(run + "/out.bam") == want) << name << " differs from -t 1";
    }
    // The same steps give the same statistics.
    const std::string t8 = runOf("fix_t8", "-t 8");
    EXPECT_EQ(readFile(t8 + "/reads.txt"), readFile(base + "/reads.txt"));
    EXPECT_EQ(readFile(t8 + "/splices.txt"), readFile(base + "/splices.txt"));
}

// The data set with the MD and NM that samtools calmd gives every record,
// as aligners asked for those tags write them; empty when it cannot be made.
std::string calmdBam() {
    const auto stamp =
        uint64_t(std::filesystem::last_write_time(kDriver).time_since_epoch().count());
    const std::string dir = kData + "/runs-" + std::to_string(stamp) + "/calmd";
    const std::string command =
        "mkdir {out} && samtools calmd -b " + quote(kBam) + " " + quote(kRef) +
        " >{out}/reads.bam 2>/dev/null && samtools index {out}/reads.bam && " + kDriver +
        " -t 3 --traverse_param 7000/250 -r " + quote(kRef) +
        " -i {out}/reads.bam --algo RNASplitReadsAtJunction {out}/out.bam"
        " --algo RNASplitReadsAtJunction {out}/out.cram";
    return testsupport::madeOnce(dir, command) ? dir : "";
}

// The records with their tags as a set: the CRAM output stores none of the
// MD and NM that readers make again, and readers add those last. CRAM keeps
// no mapping quality for an unmapped read: it reads back as 0.
std::vector<std::string> recordsWithSortedTags(const std::string& sam) {
    std::vector<std::string> out;
    for (const std::string& line : lines(sam)) {
        if (line.empty() || line[0] == '@') continue;
        auto f = testsupport::splitTabs(line);
        if (std::atoi(f[1].c_str()) & 4) f[4] = "0";
        std::sort(f.begin() + 11, f.end());
        std::string text;
        for (const std::string& field : f) text += (text.empty() ? "" : "\t") + field;
        out.push_back(text);
    }
    return out;
}

// Pieces and clipped reads carry the MD and NM of their own alignments,
// which samtools calmd finds nothing to change in, in the BAM output and in
// the CRAM output, which holds the same records.
TEST(RnaSplitE2E, PiecesCarryTheirOwnMdAndNm) {
    REQUIRE_DATA();
    const std::string run = calmdBam();
    ASSERT_FALSE(run.empty());
    const std::string input = run + "/reads.bam";
    // Spliced reads with mismatches: the whole read's MD and NM fit none of
    // its pieces.
    EXPECT_NE(checkedCapture("samtools view " + quote(input) +
                             " | awk '$6 ~ /N/ && /\tNM:i:[1-9]/' | wc -l"),
              "0\n");
    std::vector<std::string> bamRecords;
    for (const char* output : {"out.bam", "out.cram"}) {
        SCOPED_TRACE(output);
        // As samtools reads it: a CRAM's MD and NM made again where the file
        // left them out.
        const std::string read = run + "/" + output + ".read.bam";
        ASSERT_EQ(testsupport::run("samtools view -b -T " + quote(kRef) + " -o " + quote(read) +
                                   " " + quote(run + "/" + output)),
                  0);
        const std::string calmd = run + "/" + output + ".calmd.sam";
        int status = -1;
        const std::string said =
            capture("samtools calmd " + quote(read) + " " + quote(kRef) + " 2>&1 >" + quote(calmd),
                    &status);
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(said.find("different"), std::string::npos) << said.substr(0, 2000);
        const std::vector<std::string> records =
            recordsWithSortedTags(checkedCapture("samtools view " + quote(read)));
        ASSERT_GT(records.size(), 1000u);
        EXPECT_TRUE(records == recordsWithSortedTags(readFile(calmd)));
        if (bamRecords.empty()) {
            bamRecords = records;
        } else {
            EXPECT_TRUE(records == bamRecords)
                << "the CRAM output holds other records than the BAM output";
        }
    }
    // Pieces kept the tags their reads had, and reads written whole are
    // written as they were.
    expectOracle("overhang --exact " + quote(kRef) + " " + quote(input) + " " +
                 quote(run + "/out.bam"));
}

// Histogram lines as "bin count"; the bin width follows from the largest
// key K: 1, 2 or 5 times a power of ten, picked by the first digit of
// (K + 10) / 20, and 1 when that is 0.
int binWidth(int largest) {
    const int q = (largest + 10) / 20;
    if (q == 0) return 1;
    int scale = 1;
    int first = q;
    while (first >= 10) {
        first /= 10;
        scale *= 10;
    }
    static const int kByDigit[] = {1, 2, 5, 5, 5, 10, 10, 10, 10};
    return kByDigit[first - 1] * scale;
}

// Checks a histogram file against the largest key the driver printed;
// returns the sum of its counts (the number of steps).
long checkHistogram(const std::string& path, int largest) {
    const int width = binWidth(largest);
    const std::vector<std::string> rows = lines(readFile(path));
    EXPECT_EQ(rows.size(), size_t(largest / width + 1)) << path << " largest " << largest;
    long sum = 0;
    long count = -1;
    for (size_t j = 0; j < rows.size(); ++j) {
        int bin = -1;
        count = -1;
        EXPECT_EQ(std::sscanf(rows[j].c_str(), "%d %ld", &bin, &count), 2) << path << ": " << rows[j];
        EXPECT_EQ(bin, int(j) * width) << path << ": " << rows[j];
        EXPECT_GE(count, 0);
        sum += count;
    }
    EXPECT_GT(count, 0) << path << ": the largest key's bin is empty";
    return sum;
}

// The largest key the driver printed for "max <what> per step".
int printedMax(const std::string& run, const std::string& what) {
    const std::string text = readFile(run + "/stderr.txt");
    const std::string label = "max " + what + " per step ";
    const size_t at = text.find(label);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size());
}

TEST(RnaSplitE2E, HistogramsFollowTheBinningRule) {
    REQUIRE_DATA();
    // Ignoring overhangs, every step counts 0 reads and 0 junctions: one bin
    // of width 1.
    const std::string ignore = ignoreRun();
    ASSERT_FALSE(ignore.empty());
    EXPECT_EQ(printedMax(ignore, "reads"), 0);
    EXPECT_EQ(printedMax(ignore, "splices"), 0);
    const std::string reads = readFile(ignore + "/reads.txt");
    EXPECT_EQ(reads.rfind("0 ", 0), 0u) << reads;
    EXPECT_EQ(lines(reads).size(), 1u) << reads;
    EXPECT_EQ(readFile(ignore + "/splices.txt"), reads);
    const long steps = std::atol(reads.c_str() + 2);
    EXPECT_GT(steps, 10);

    const std::string fix = fixRun();
    ASSERT_FALSE(fix.empty());
    const int maxReads = printedMax(fix, "reads");
    const int maxSplices = printedMax(fix, "splices");
    EXPECT_GT(maxReads, 10);
    EXPECT_GT(maxSplices, 0);
    EXPECT_EQ(checkHistogram(fix + "/reads.txt", maxReads), steps);
    EXPECT_EQ(checkHistogram(fix + "/splices.txt", maxSplices), steps);
}

// A small reference of random bases, the same on every platform.
std::string randomBases(size_t n) {
    std::mt19937 rng(31);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

char otherBase(char b) {
    return b == 'A' ? 'C' : 'A';
}

struct HandRead {
    std::string name;
    int pos;  // 0-based
    std::string cigar;
    std::string sequence;
    std::vector<std::string> expected;  // "POS CIGAR" (1-based) of the written records, sorted
};

// Reference bases of ops M/N walked from pos, with the bases at the given
// read offsets changed.
std::string readBases(const std::string& ref, int pos, const std::vector<std::pair<char, int>>& ops,
                      const std::vector<int>& changed) {
    std::string s;
    for (const auto& [op, n] : ops) {
        if (op == 'M') s += ref.substr(size_t(pos), size_t(n));
        if (op == 'S') s += std::string(size_t(n), 'T');
        if (op != 'S') pos += n;
    }
    for (int i : changed) s[size_t(i)] = otherBase(s[size_t(i)]);
    return s;
}

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

// Junctions come from the reads with N: [1010,1110), [1900,2008),
// [3010,3110), [3900,4041) and [5092,5300). Reads reaching a few bases into
// one are cut there when those bases mismatch (two of eight, or all of at
// most 40 bases and at most half the read), whether the junction comes
// before them in the input or after.
std::vector<HandRead> handReads(const std::string& ref) {
    return {
        {"split_plain", 1000, "10M100N10M", readBases(ref, 1000, {{'M', 10}, {'N', 100}, {'M', 10}}, {}),
         {"1001 10M110H", "1111 110H10M"}},
        {"junction_left", 1850, "50M108N50M", readBases(ref, 1850, {{'M', 50}, {'N', 108}, {'M', 50}}, {}),
         {"1851 50M158H", "2009 158H50M"}},
        {"left_one_mismatch", 2000, "100M", readBases(ref, 2000, {{'M', 100}}, {3}), {"2001 100M"}},
        {"left_two_mismatches", 2000, "100M", readBases(ref, 2000, {{'M', 100}}, {1, 5}), {"2009 8H92M"}},
        {"split_soft_clipped", 3000, "5S10M100N10M3S",
         readBases(ref, 3000, {{'S', 5}, {'M', 10}, {'N', 100}, {'M', 10}, {'S', 3}}, {}),
         {"3001 5S10M113H", "3111 115H10M3S"}},
        {"junction_long", 3850, "50M141N50M", readBases(ref, 3850, {{'M', 50}, {'N', 141}, {'M', 50}}, {}),
         {"3851 50M191H", "4042 191H50M"}},
        {"overhang_41", 4000, "100M", readBases(ref, 4000, {{'M', 100}}, range(0, 41)), {"4001 100M"}},
        {"overhang_40", 4001, "100M", readBases(ref, 4001, {{'M', 100}}, range(0, 40)), {"4042 40H60M"}},
        {"over_half", 4025, "30M", readBases(ref, 4025, {{'M', 30}}, range(0, 16)), {"4026 30M"}},
        {"half", 4026, "30M", readBases(ref, 4026, {{'M', 30}}, range(0, 15)), {"4042 15H15M"}},
        {"right_before_junction", 5000, "100M", readBases(ref, 5000, {{'M', 100}}, range(92, 100)),
         {"5001 92M8H"}},
        {"junction_right", 5042, "50M208N50M", readBases(ref, 5042, {{'M', 50}, {'N', 208}, {'M', 50}}, {}),
         {"5043 50M258H", "5301 258H50M"}},
    };
}

class RnaSplitHandMade : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SAMTOOLS();
        ref = randomBases(6000);
        testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
        ASSERT_EQ(testsupport::run("samtools faidx " + quote(dir.file("ref.fa"))), 0);
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:6000\n@RG\tID:g1\tSM:s1\n";
        for (const HandRead& r : handReads(ref)) {
            sam += r.name + "\t0\tchr1\t" + std::to_string(r.pos + 1) + "\t60\t" + r.cigar + "\t*\t0\t0\t" +
                   r.sequence + "\t" + std::string(r.sequence.size(), 'I') + "\tRG:Z:g1\n";
        }
        testsupport::writeFile(dir.file("in.sam"), sam);
        ASSERT_EQ(testsupport::run("samtools sort -o " + quote(bam()) + " " + quote(dir.file("in.sam")) +
                                   " 2>/dev/null && samtools index " + quote(bam())),
                  0);
    }

    std::string bam() const { return dir.file("in.bam"); }

    std::string drive(const std::string& args, int* status) const {
        return capture(kDriver + " -r " + quote(dir.file("ref.fa")) + " -i " + quote(bam()) +
                           " --algo RNASplitReadsAtJunction " + args + " 2>&1",
                       status);
    }

    testsupport::TempDir dir;
    std::string ref;
};

TEST_F(RnaSplitHandMade, PiecesAndCutsAreTheKnownAnswers) {
    const std::string out = dir.file("out.bam");
    int status = -1;
    const std::string log = drive(quote(out), &status);
    ASSERT_EQ(status, 0) << log;
    std::map<std::string, std::vector<std::string>> written;
    for (const std::string& line : lines(records(out))) {
        const auto f = testsupport::splitTabs(line);
        written[f[0]].push_back(f[3] + " " + f[5]);
    }
    for (const HandRead& r : handReads(ref)) {
        std::vector<std::string> got = written[r.name];
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, r.expected) << r.name;
    }
    REQUIRE_AVAILABLE(!kPython.empty(), "python3 with pysam is missing");
    expectOracle("overhang --exact " + quote(dir.file("ref.fa")) + " " + quote(bam()) + " " + quote(out));
}

TEST_F(RnaSplitHandMade, AHistogramFileThatCannotBeOpenedIsAnError) {
    const std::string path = dir.file("no/such/dir/reads.txt");
    int status = -1;
    const std::string log = drive("--reads_hist " + quote(path) + " " + quote(dir.file("out.bam")), &status);
    EXPECT_EQ(status, 1) << log;
    EXPECT_NE(log.find("Error: Output file " + path + " cannot be written: No such file or directory\n"),
              std::string::npos)
        << log;
}

}  // namespace

}  // namespace plx
