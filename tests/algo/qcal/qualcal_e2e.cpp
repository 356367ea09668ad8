// QualCal through the driver on the generated data set (qcaldata.py): the
// table does not depend on threads, shard sizes or sharded runs merged, its
// observations equal an independent recount (recount.py), cycle_val_max
// reaches the table, read groups without PL (or none at all), and the option
// and mode errors. On a second data set with miscalibrated qualities, the
// table applied by --qual_cal equals an independent application (apply.py)
// and a second QualCal on its output finds it calibrated.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::capture;
using testsupport::quote;
using testsupport::readFile;

const std::string kDriver = DRIVER;
const std::string kData = PLX_QCAL_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/reads.bam";
const std::string kKnown = kData + "/known.vcf.gz";

// Standard error and output of a driver run, and its exit status.
std::string drive(const std::string& args, int* status) {
    return capture(kDriver + " " + args + " 2>&1", status);
}

// Runs QualCal on the data set; the table text, empty after a failure.
std::string calibrate(const testsupport::TempDir& dir, const std::string& driverArgs,
                      const std::string& algoArgs = "") {
    const std::string table = dir.file("t.txt");
    std::remove(table.c_str());
    int status = -1;
    const std::string out = drive(driverArgs + " -r " + quote(kRef) + " -i " + quote(kBam) +
                                      " --algo QualCal -k " + quote(kKnown) + " " + algoArgs +
                                      " " + quote(table),
                                  &status);
    EXPECT_EQ(status, 0) << driverArgs << "\n" << out;
    return status == 0 ? readFile(table) : std::string();
}

// One row of RecalTable1.
struct QualityRow {
    std::string group;
    int quality;
    char event;
    double empirical;
    long observations;
    double errors;
};

std::vector<QualityRow> recalTable1Rows(const std::string& table) {
    std::vector<QualityRow> rows;
    bool in = false;
    for (const std::string& line : testsupport::lines(table)) {
        if (line.find(":RecalTable1:") != std::string::npos) {
            in = true;
        } else if (in && line.empty()) {
            break;
        } else if (in && line.rfind("ReadGroup\t", 0) != 0) {
            const auto f = testsupport::splitTabs(line);
            rows.push_back({f[0], std::atoi(f[1].c_str()), f[2][0], std::atof(f[3].c_str()),
                            std::atol(f[4].c_str()), std::atof(f[5].c_str())});
        }
    }
    return rows;
}

// "readgroup quality event observations" of RecalTable1, sorted.
std::string recalTable1Observations(const std::string& table) {
    std::vector<std::string> rows;
    for (const QualityRow& row : recalTable1Rows(table)) {
        rows.push_back(row.group + " " + std::to_string(row.quality) + " " + row.event + " " +
                       std::to_string(row.observations));
    }
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const std::string& r : rows) text += r + "\n";
    return text;
}

// A copy of the data set's BAM with its text passed through a sed script.
std::string editedBam(const testsupport::TempDir& dir, const std::string& name,
                      const std::string& sed) {
    const std::string bam = dir.file(name);
    EXPECT_EQ(testsupport::run("samtools view -h " + quote(kBam) + " | sed " + quote(sed) +
                               " | samtools view -b -o " + quote(bam) + " - && samtools index " +
                               quote(bam)),
              0);
    return bam;
}

class QualCalE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PATH(kBam, R_OK);
        REQUIRE_SAMTOOLS();
    }
    testsupport::TempDir dir;
};

TEST_F(QualCalE2E, TableIsTheSameForThreadsShardSizesAndMergedShardedRuns) {
    const std::string whole = calibrate(dir, "-t 1");
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(whole.rfind("#:PLENARIX_QCAL_TABLE", 0), 0u);
    for (const char* args : {"-t 2", "-t 8", "-t 8 --traverse_param 7000", "-t 3 --traverse_param 50000/333"})
        EXPECT_EQ(calibrate(dir, args), whole) << args;

    // Sharded runs cut inside contigs write partial files; merged they give
    // the whole run's table.
    const std::vector<std::string> shards = {"chr1:1-60017", "chr1:60018-144000,chr2:1-20000",
                                             "chr2:20001-96000"};
    std::string parts;
    for (size_t i = 0; i < shards.size(); ++i) {
        const std::string part = dir.file("part" + std::to_string(i));
        int status = -1;
        const std::string out = drive("-t 4 --shard " + shards[i] + " -r " + quote(kRef) + " -i " +
                                          quote(kBam) + " --algo QualCal -k " + quote(kKnown) +
                                          " " + quote(part),
                                      &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_NE(readFile(part).rfind("#:PLENARIX_QCAL_TABLE", 0), 0u) << "a partial file is binary";
        parts += " " + quote(part);
    }
    const std::string merged = dir.file("merged.txt");
    int status = -1;
    const std::string out = drive("--algo QualCal --merge " + quote(merged) + parts, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(readFile(merged), whole);

    // The partial files record their shards: a copy of one given as well,
    // and the merged table given as a partial file, are refused.
    const std::string part1 = dir.file("part1");
    const std::string copy = dir.file("copy1");
    ASSERT_EQ(testsupport::run("cp " + quote(part1) + " " + quote(copy)), 0);
    const std::string end = readFile(part1).substr(readFile(part1).size() - 12);
    EXPECT_EQ(end, "#PlenarixEnd");
    const struct {
        std::string files, message;
    } refused[] = {
        {parts + " " + quote(copy),
         "QualCal: partial files " + part1 + " and " + copy + " both cover chr1:60018-144000"},
        {quote(merged), "QualCal: " + merged +
                            " is a recalibration table, not a partial file: merge the partial "
                            "files themselves"},
    };
    for (const auto& r : refused) {
        const std::string again = dir.file("again.txt");
        const std::string err =
            drive("--algo QualCal --merge " + quote(again) + " " + r.files, &status);
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_NE(testsupport::run("test -e " + quote(again)), 0) << "no output is left";
    }
}

TEST_F(QualCalE2E, ObservationsEqualAnIndependentRecount) {
    REQUIRE_AVAILABLE(!std::string(PLX_PYSAM_PYTHON).empty(), "python3 with pysam is missing");
    const std::string table = calibrate(dir, "-t 4 --traverse_param 10000");
    ASSERT_FALSE(table.empty());
    const std::string recount = testsupport::checkedCapture(
        std::string(PLX_PYSAM_PYTHON) + " " + quote(PLX_QCAL_RECOUNT) + " --table " + quote(kRef) +
        " " + quote(kBam) + " " + quote(kKnown));
    EXPECT_FALSE(recount.empty());
    EXPECT_EQ(recalTable1Observations(table), recount);
}

// Name and flag -> "quals BI BD" as apply.py prints them (decimal lists).
std::map<std::string, std::string> qualitiesByRead(const std::string& bam) {
    std::map<std::string, std::string> out;
    const std::string text = testsupport::checkedCapture("samtools view " + quote(bam));
    const auto list = [](const std::string& s, int offset) {
        std::string l;
        for (const char c : s) l += (l.empty() ? "" : ",") + std::to_string(int(c) - offset);
        return l;
    };
    for (const std::string& line : testsupport::lines(text)) {
        const auto f = testsupport::splitTabs(line);
        std::string bi = "<none>", bd = "<none>";
        for (size_t i = 11; i < f.size(); ++i) {
            if (f[i].rfind("BI:Z:", 0) == 0) bi = list(f[i].substr(5), 0);
            if (f[i].rfind("BD:Z:", 0) == 0) bd = list(f[i].substr(5), 0);
        }
        out[f[0] + "/" + f[1]] = list(f[10], 33) + " " + bi + " " + bd;
    }
    return out;
}


// Rows of RecalTable1 worth comparing: below 5000 observations lie the rows
// split off by context and cycle deviations and the rarest level (6, about
// 3000 bases in g3), whose few hundred errors cannot outweigh the pull of the
// application's prior towards the read group's quality, 20 qualities away.
constexpr long kPopulated = 5000;

// On the miscalibrated data set: the table applied while reading equals
// apply.py's application of it to every read, and a second QualCal over the
// recalibrated reads finds their qualities calibrated.
TEST_F(QualCalE2E, AppliedTableEqualsAnIndependentApplicationAndRecalibrates) {
    REQUIRE_AVAILABLE(!std::string(PLX_PYSAM_PYTHON).empty(), "python3 with pysam is missing");
    const std::string data = PLX_QCAL_MISCALIBRATED_DATA;
    const std::string ref = data + "/ref.fa";
    const std::string bam = data + "/reads.bam";
    const std::string known = data + "/known.vcf.gz";
    REQUIRE_PATH(bam, R_OK);
    const std::string table = dir.file("round1.txt");
    const std::string out = dir.file("out.bam");
    int status = -1;
    std::string text = drive("-t 2 -r " + quote(ref) + " -i " + quote(bam) +
                                 " --algo QualCal -k " + quote(known) + " " + quote(table),
                             &status);
    ASSERT_EQ(status, 0) << text;
    text = drive("-t 2 -r " + quote(ref) + " -i " + quote(bam) + " --qual_cal " + quote(table) +
                     " --algo ReadWriter " + quote(out),
                 &status);
    ASSERT_EQ(status, 0) << text;

    // apply.py prints the reads in file order: pair its lines with the input
    // records for their flags. The driver writes every read of the data set
    // (all mapped, each in a read group with PL), so both sets are equal.
    const std::vector<std::string> applied = testsupport::lines(testsupport::checkedCapture(
        std::string(PLX_PYSAM_PYTHON) + " " + quote(PLX_QCAL_APPLY) + " " + quote(table) + " " +
        quote(bam)));
    const std::vector<std::string> input =
        testsupport::lines(testsupport::checkedCapture("samtools view " + quote(bam)));
    ASSERT_EQ(applied.size(), input.size());
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < input.size(); ++i) {
        const auto f = testsupport::splitTabs(input[i]);
        const size_t space = applied[i].find(' ');
        ASSERT_EQ(applied[i].substr(0, space), f[0]);
        expected[f[0] + "/" + f[1]] = applied[i].substr(space + 1);
    }
    const std::map<std::string, std::string> written = qualitiesByRead(out);
    ASSERT_EQ(written.size(), expected.size());
    int mismatches = 0;
    for (const auto& [read, qualities] : written) {
        const auto found = expected.find(read);
        if (found == expected.end() || found->second != qualities) {
            if (++mismatches <= 5)
                ADD_FAILURE() << read << "\nwritten:  " << qualities << "\napply.py: "
                              << (found == expected.end() ? "<absent>" : found->second);
        }
    }
    EXPECT_EQ(mismatches, 0);

    // The first table corrects the reported qualities, by 2 or 3 at every level.
    int rows = 0;
    for (const QualityRow& row : recalTable1Rows(readFile(table))) {
        if (row.event != 'M' || row.observations < kPopulated) continue;
        SCOPED_TRACE("round 1: " + row.group + " " + std::to_string(row.quality));
        EXPECT_GE(std::fabs(row.empirical - row.quality), 2.0);
        ++rows;
    }
    EXPECT_EQ(rows, 20);  // level 6 of g3 is below kPopulated

    // Second round. Insertion and deletion rows are left out: the data set
    // has its indels only 30 to 64 bases into a read, so their rate depends
    // strongly on the cycle, and with 10 to 20 events per cycle cell the
    // prior keeps the cycle deviation at 1 or 2 where it is about 5: the
    // cycles with indels come out about 3 too high, the others too low.
    const std::string round2 = dir.file("round2.txt");
    text = drive("-t 2 -r " + quote(ref) + " -i " + quote(out) + " --algo QualCal -k " +
                     quote(known) + " " + quote(round2),
                 &status);
    ASSERT_EQ(status, 0) << text;
    rows = 0;
    for (const QualityRow& row : recalTable1Rows(readFile(round2))) {
        if (row.event != 'M' || row.observations < kPopulated) continue;
        SCOPED_TRACE("round 2: " + row.group + " " + std::to_string(row.quality));
        EXPECT_LE(std::fabs(row.empirical - row.quality), 1.0);
        ++rows;
    }
    EXPECT_GE(rows, 20);
}

// Inputs that share their read groups (a BAM split by contig, the outputs
// of a scatter): one row per read group, the table of their samtools merge,
// from one run or from sharded runs merged; and a table applied to them
// rewrites their reads as it does the merge's.
TEST_F(QualCalE2E, InputsSharingReadGroupsGiveTheTableOfTheirMerge) {
    const std::string a = dir.file("chr1.bam"), b = dir.file("chr2.bam"), ab = dir.file("ab.bam");
    ASSERT_EQ(testsupport::run("samtools view -b -o " + quote(a) + " " + quote(kBam) +
                               " chr1 && samtools view -b -o " + quote(b) + " " + quote(kBam) +
                               " chr2 && samtools index " + quote(a) + " && samtools index " +
                               quote(b) + " && samtools merge -c -p -o " + quote(ab) + " " +
                               quote(a) + " " + quote(b) + " && samtools index " + quote(ab)),
              0);
    const std::string inputs = " -i " + quote(a) + " -i " + quote(b);
    const std::string common = " -r " + quote(kRef);
    const auto table = [&](const std::string& args, const std::string& name) {
        const std::string path = dir.file(name);
        int status = -1;
        const std::string out = drive(
            "-t 2" + common + args + " --algo QualCal -k " + quote(kKnown) + " " + quote(path),
            &status);
        EXPECT_EQ(status, 0) << args << "\n" << out;
        return status == 0 ? readFile(path) : std::string();
    };
    const std::string merged = table(" -i " + quote(ab), "merged.txt");
    ASSERT_FALSE(merged.empty());
    // g1 and g2 share a PU: one slot, a row for each of them.
    EXPECT_NE(merged.find("#:PLENARIX_QCAL_TABLE:6:9\n#:PLENARIX_QCAL_TABLE:RecalTable0:"),
              std::string::npos);
    EXPECT_EQ(table(inputs, "two.txt"), merged);

    std::string parts;
    for (const char* shard : {"chr1", "chr2"}) {
        const std::string part = dir.file(std::string("part_") + shard);
        int status = -1;
        const std::string out = drive("-t 2 --shard " + std::string(shard) + common + inputs +
                                          " --algo QualCal -k " + quote(kKnown) + " " + quote(part),
                                      &status);
        ASSERT_EQ(status, 0) << out;
        parts += " " + quote(part);
    }
    int status = -1;
    const std::string fromParts = dir.file("parts.txt");
    const std::string out = drive("--algo QualCal --merge " + quote(fromParts) + parts, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(readFile(fromParts), merged);

    const auto applied = [&](const std::string& args, const std::string& name) {
        const std::string bam = dir.file(name);
        const std::string log =
            drive("-t 2" + common + args + " --qual_cal " + quote(dir.file("merged.txt")) +
                      " --algo ReadWriter " + quote(bam),
                  &status);
        EXPECT_EQ(status, 0) << log;
        return testsupport::checkedCapture("samtools view " + quote(bam));
    };
    const std::string fromMerge = applied(" -i " + quote(ab), "applied_merged.bam");
    EXPECT_NE(fromMerge, "");
    EXPECT_TRUE(applied(inputs, "applied_two.bam") == fromMerge);
}

TEST_F(QualCalE2E, CycleValMaxReachesTheArgumentsTable) {
    const std::string table = calibrate(dir, "-t 2", "--cycle_val_max 1000");
    EXPECT_NE(table.find("\nmaximum_cycle_value\t1000\n"), std::string::npos);
}

TEST_F(QualCalE2E, ReadGroupsWithoutPlatformAreSkippedAndNoneCountedIsAnError) {
    const std::string whole = calibrate(dir, "-t 2");
    ASSERT_FALSE(whole.empty());

    // g3 without PL: reported, its reads not counted, g1 and g2 as before.
    const std::string noG3 = editedBam(dir, "nog3.bam", "/^@RG\tID:g3/s/\tPL:ILLUMINA//");
    const std::string table = dir.file("nog3.txt");
    int status = -1;
    std::string out = drive("-r " + quote(kRef) + " -i " + quote(noG3) + " --algo QualCal -k " +
                                quote(kKnown) + " " + quote(table),
                            &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("QualCal: No platform information for read group g3, ignored\n"),
              std::string::npos)
        << out;
    std::string expected;
    for (const std::string& row : testsupport::lines(recalTable1Observations(whole)))
        if (!row.empty() && row.rfind("g3 ", 0) != 0) expected += row + "\n";
    EXPECT_EQ(recalTable1Observations(readFile(table)), expected);

    const struct {
        const char* name;
        const char* sed;
        const char* message;
    } cases[] = {
        {"nopl.bam", "/^@RG/s/\tPL:ILLUMINA//",
         "QualCal: No read group in input bam files has platform information (PL)"},
        // The read cache refuses it before the algo (qualcal_test checks the algo).
        {"norg.bam", "/^@RG/d;s/\tRG:Z:g[0-9]//", "There is no readgroup (@RG) in BAM file"},
    };
    for (const auto& c : cases) {
        const std::string bam = editedBam(dir, c.name, c.sed);
        const std::string path = dir.file(std::string(c.name) + ".txt");
        out = drive("-r " + quote(kRef) + " -i " + quote(bam) + " --algo QualCal " + quote(path),
                    &status);
        EXPECT_EQ(status, 1) << c.name << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
        EXPECT_NE(::access(path.c_str(), F_OK), 0) << c.name << ": no table is written";
    }
}

TEST_F(QualCalE2E, OptionAndModeErrors) {
    const std::string ref = "-r " + quote(kRef);
    const std::string bam = "-i " + quote(kBam);
    const std::string out = quote(dir.file("out.txt"));
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {ref + " " + bam + " --algo QualCal", "QualCal: missing output file"},
        {ref + " " + bam + " --algo QualCal --bogus " + out, "QualCal: unknown option"},
        {ref + " " + bam + " --algo QualCal " + out + " extra",
         "QualCal: extra argument after output"},
        {"--algo QualCal " + out,
         "QualCal: --merge or --plot option is expected, or missing input reference and bam files"},
        {"--algo QualCal --merge " + out, "QualCal: no partial files for merge"},
        {"--algo QualCal --merge --plot " + out + " part",
         "QualCal: --merge and --plot options are mutally exclusive"},
        {"--algo QualCal --plot " + out, "QualCal: no input for plot"},
        {ref + " " + bam + " --algo QualCal --merge " + out + " part",
         "QualCal: --merge must not have input reference or bam files"},
        {bam + " --algo QualCal --plot --qcal t.txt " + out,
         "QualCal: --plot must not have input reference or bam files"},
        {bam + " --algo QualCal " + out, "QualCal: missing reference"},
        {ref + " --algo QualCal " + out, "QualCal: missing bam input"},
        {"--algo QualCal --merge " + out + " " + quote(dir.file("missing.part")), "missing.part"},
        {ref + " " + bam + " --algo QualCal --cycle_val_max 0 " + out, "cycle_val_max"},
    };
    for (const auto& c : cases) {
        int status = -1;
        const std::string text = drive(c.args, &status);
        EXPECT_EQ(status, 1) << c.args << "\n" << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.args << "\n" << text;
    }
}

}  // namespace

}  // namespace plx
