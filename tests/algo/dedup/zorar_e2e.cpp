// Zorar through the driver after LocusCollector: a small fixture with known
// duplicates (close, far and cross-contig pairs, fragments, a read already
// flagged, mate-unmapped and unplaced pairs), read-name mode with text and
// ".db" name files, the duplicate-name outputs, mate fixing, and on a
// generated duplicate-rich BAM: --rmdup against samtools view -F 0x400,
// thread counts and sharded runs plus merge against the single run.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::capture;
using testsupport::checkedCapture;
using testsupport::quote;

const std::string kDriver = DRIVER;
const std::string kScript = std::string(PLX_DEDUP_TEST_SOURCE) + "/score_selection.py";

std::string samLine(const std::string& name, int flag, const std::string& contig, int pos,
                    const std::string& cigar, const std::string& mateContig, int matePos,
                    int insertSize, char quality) {
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) +
           "\t60\t" + cigar + "\t" + mateContig + "\t" + std::to_string(matePos) + "\t" +
           std::to_string(insertSize) + "\tACGTACGTAC\t" + std::string(10, quality) + "\tRG:Z:g1\n";
}

const std::string kHeader =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n@RG\tID:g1\tSM:"
    "s\tLB:L1\n";

// Each second copy scores lower ('5' against 'I') and is the duplicate: B
// of the close pair A, F2 of the fragment F1, D of the far pair C, G of the
// cross-contig pair E. U carries 0x400 in the input, M has an unmapped mate
// placed beside it, N is an unplaced pair.
std::string knownAnswerSam() {
    std::string sam = kHeader;
    for (const auto& [name, q] : {std::pair{"A", 'I'}, std::pair{"B", '5'}}) {
        sam += samLine(name, 99, "chr1", 1001, "10M", "=", 1201, 210, q);
        sam += samLine(name, 147, "chr1", 1201, "10M", "=", 1001, -210, q);
    }
    sam += samLine("F1", 0, "chr1", 5001, "10M", "*", 0, 0, 'I');
    sam += samLine("F2", 0, "chr1", 5001, "10M", "*", 0, 0, '5');
    for (const auto& [name, q] : {std::pair{"C", 'I'}, std::pair{"D", '5'}}) {
        sam += samLine(name, 97, "chr1", 20001, "10M", "=", 60001, 40010, q);
        sam += samLine(name, 145, "chr1", 60001, "10M", "=", 20001, -40010, q);
    }
    for (const auto& [name, q] : {std::pair{"E", 'I'}, std::pair{"G", '5'}}) {
        sam += samLine(name, 97, "chr1", 30001, "10M", "chr2", 501, 0, q);
        sam += samLine(name, 145, "chr2", 501, "10M", "chr1", 30001, 0, q);
    }
    sam += samLine("U", 1024, "chr1", 8001, "10M", "*", 0, 0, 'I');
    sam += samLine("M", 73, "chr1", 9001, "10M", "=", 9001, 0, 'I');
    sam += samLine("M", 133, "chr1", 9001, "*", "=", 9001, 0, 'I');
    sam += samLine("N", 77, "*", 0, "*", "*", 0, 0, 'I');
    sam += samLine("N", 141, "*", 0, "*", "*", 0, 0, 'I');
    return sam;
}

// "name flag" of every record in file order.
std::string namesAndFlags(const std::string& bam) {
    return checkedCapture("samtools view " + quote(bam) + " | cut -f1,2");
}

// The records of a BAM (no header).
std::string records(const std::string& bam) {
    return checkedCapture("samtools view " + quote(bam));
}

// Standard error and output of a driver run, which must succeed.
std::string drive(const std::string& args) {
    int status = -1;
    const std::string out = capture(kDriver + " " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << args << "\n" << out;
    return out;
}

class ZorarRun : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SAMTOOLS();
        REQUIRE_PROGRAM("python3");
    }

    // A sorted, indexed BAM of the SAM text, and its score file.
    void makeInput(const std::string& sam) {
        testsupport::writeFile(dir.file("in.sam"), sam);
        ASSERT_EQ(
            testsupport::run("samtools sort -o " + quote(bam) + " " + quote(dir.file("in.sam")) +
                             " 2>/dev/null && samtools index " + quote(bam)),
            0);
        drive("-i " + quote(bam) + " --algo LocusCollector " + quote(score));
    }

    std::string zorar(const std::string& args) {
        return drive("-i " + quote(bam) + " --algo Zorar " + args);
    }

    testsupport::TempDir dir;
    const std::string bam = dir.file("in.bam");
    const std::string score = dir.file("score.txt.gz");
};

const char* const kKnownFlags =
    "A\t99\nB\t1123\nA\t147\nB\t1171\nF1\t0\nF2\t1024\nU\t1024\nM\t73\nM\t133\n"
    "C\t97\nD\t1121\nE\t97\nG\t1121\nC\t145\nD\t1169\nE\t145\nG\t1169\nN\t77\nN\t141\n";

}  // namespace

TEST_F(ZorarRun, MarksTheKnownDuplicatesAndCountsThem) {
    makeInput(knownAnswerSam());
    const std::string out = dir.file("out.bam");
    const std::string metrics = dir.file("metrics.txt");
    const std::string report =
        zorar("--score_info " + quote(score) + " --metrics " + quote(metrics) + " " + quote(out));
    EXPECT_EQ(namesAndFlags(out), kKnownFlags);
    // Examined: fragments F1 F2 U and M's mapped read, six pairs; unmapped:
    // M's mate and N.
    const std::string text = testsupport::readFile(metrics);
    EXPECT_NE(text.find("\nL1\t4\t6\t0\t3\t1\t3\t0\t0.437500\t4\n"), std::string::npos) << text;
    // The library of reads without a read group counted nothing: neither
    // in the metrics nor in the report, and the one library gets its
    // histogram.
    EXPECT_EQ(text.find("Unknown Library"), std::string::npos) << text;
    EXPECT_NE(text.find("#HISTOGRAM"), std::string::npos) << text;
    EXPECT_NE(report.find("library L1:\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("library :\n"), std::string::npos) << report;
    EXPECT_NE(report.find("duped 7\n"), std::string::npos) << report;

    // --rmdup leaves the duplicates out and keeps U, which it did not mark.
    const std::string removed = dir.file("removed.bam");
    zorar("--rmdup --score_info " + quote(score) + " " + quote(removed));
    EXPECT_EQ(namesAndFlags(removed),
              "A\t99\nA\t147\nF1\t0\nU\t1024\nM\t73\nM\t133\nC\t97\nE\t97\nC\t145\n"
              "E\t145\nN\t77\nN\t141\n");
}

TEST_F(ZorarRun, DuplicateNamesAsTextAndStoreAndReadNameMode) {
    makeInput(knownAnswerSam());
    const std::string names = dir.file("names.txt");
    const std::string store = dir.file("names.db");
    zorar("--output_dup_read_name --score_info " + quote(score) + " " + quote(names));
    // Sorted within a shard; G's mates lie on two contigs, listed by each.
    EXPECT_EQ(testsupport::readFile(names), "B\nD\nF2\nG\nG\n");
    REQUIRE_PROGRAM("mdb_load");
    REQUIRE_PROGRAM("mdb_dump");
    // An earlier store under the name is replaced, not added to: a later run
    // would mark its names too.
    ASSERT_EQ(testsupport::run("printf 'STALE\\n\\n' | mdb_load -n -T " + quote(store)), 0);
    zorar("--output_dup_read_name --score_info " + quote(score) + " " + quote(store));
    // Keys and their empty values, each line after a blank.
    EXPECT_EQ(checkedCapture("mdb_dump -n -p " + quote(store) + " | sed -n 's/^ \\(..*\\)/\\1/p'"),
              "B\nD\nF2\nG\n");

    // The store as a read-name file reproduces the marking.
    const std::string byStore = dir.file("bystore.bam");
    zorar("--dup_read_name " + quote(store) + " " + quote(byStore));
    EXPECT_EQ(namesAndFlags(byStore), kKnownFlags);

    // A text file whose path holds the separators of filter parameters;
    // listed unplaced reads are marked, not lost, unless --rmdup.
    const std::string odd = dir.file("a,b=c|d.txt");
    testsupport::writeFile(odd, "B\nF2\nN\n");
    const std::string byName = dir.file("byname.bam");
    zorar("--dup_read_name " + quote(odd) + " " + quote(byName));
    EXPECT_EQ(namesAndFlags(byName),
              "A\t99\nB\t1123\nA\t147\nB\t1171\nF1\t0\nF2\t1024\nU\t1024\nM\t73\nM\t133\n"
              "C\t97\nD\t97\nE\t97\nG\t97\nC\t145\nD\t145\nE\t145\nG\t145\nN\t1101\nN\t1165\n");
    const std::string byNameRemoved = dir.file("byname_rmdup.bam");
    zorar("--rmdup --dup_read_name " + quote(odd) + " --dup_read_name " + quote(store) + " " +
          quote(byNameRemoved));
    EXPECT_EQ(namesAndFlags(byNameRemoved),
              "A\t99\nA\t147\nF1\t0\nU\t1024\nM\t73\nM\t133\nC\t97\nE\t97\n"
              "C\t145\nE\t145\n");
}

TEST_F(ZorarRun, FixMateCorrectsFlagsAndInsertSizes) {
    // P: mate-reverse bits wrong on both reads and a wrong insert size; R:
    // the mate is unmapped but 0x8 is missing; Q: a far pair whose first
    // read misses 0x20 (known from the score file only); V is right.
    std::string sam =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@RG\tID:g1\tSM:s\tLB:L1\n";
    sam += samLine("P", 65, "chr1", 1001, "10M", "=", 1201, 999, 'I');
    sam += samLine("P", 177, "chr1", 1201, "10M", "=", 1001, -210, 'I');
    sam += samLine("R", 65, "chr1", 3001, "10M", "=", 3001, 0, 'I');
    sam += samLine("R", 133, "chr1", 3001, "*", "=", 3001, 0, 'I');
    sam += samLine("Q", 65, "chr1", 20001, "10M", "=", 60001, 40010, 'I');
    sam += samLine("Q", 145, "chr1", 60001, "10M", "=", 20001, -40010, 'I');
    sam += samLine("V", 99, "chr1", 70001, "10M", "=", 70101, 110, 'I');
    sam += samLine("V", 147, "chr1", 70101, "10M", "=", 70001, -110, 'I');
    testsupport::writeFile(dir.file("in.sam"), sam);
    ASSERT_EQ(testsupport::run("samtools sort -o " + quote(bam) + " " + quote(dir.file("in.sam")) +
                               " 2>/dev/null && samtools index " + quote(bam)),
              0);
    drive("-i " + quote(bam) + " --algo LocusCollector --fun fixmate " + quote(score));
    const char* const fixed =
        "P\t97\t210\nP\t145\t-210\nR\t73\t0\nR\t133\t0\nQ\t97\t40010\nQ\t145\t-40010\n"
        "V\t99\t110\nV\t147\t-110\n";
    const std::string out = dir.file("fixed.bam");
    const std::string metrics = dir.file("metrics.txt");
    // The function alone, and mate fixing while marking.
    for (const std::string& args : {"--fun fixmate --fixisize --metrics " + quote(metrics),
                                   std::string("--fixmate --fixisize")}) {
        const std::string report = zorar(args + " --score_info " + quote(score) + " " + quote(out));
        EXPECT_EQ(checkedCapture("samtools view " + quote(out) + " | cut -f1,2,9"), fixed) << args;
        EXPECT_NE(report.find("R_errors 3\nU_errors 1\nisize_errors 1\n"), std::string::npos)
            << args << report;
    }
    // Nothing is marked, so the metrics rows stay 0.
    EXPECT_NE(testsupport::readFile(metrics).find("\nL1\t0\t0\t0\t0\t0\t0\t0\t0.000000\t0\n"),
              std::string::npos);
}

TEST_F(ZorarRun, GeneratedDuplicatesAgreeAcrossRemovalThreadsAndShards) {
    // The generator's BAM with every fifth pair and tenth fragment copied
    // under a new name with qualities that score 0.
    ASSERT_EQ(testsupport::run(
                  "python3 " + quote(kScript) +
                  " generate 7 | awk 'BEGIN{FS=OFS=\"\\t\"} /^@/{print;next} {print} "
                  "$1 ~ /^p[0-9]*[05](;x)?$/ || $1 ~ /^u[0-9]*0$/ "
                  "{$1=\"d\"$1; q=$11; gsub(/./,\"#\",q); $11=q; print}' | samtools sort -o " +
                  quote(bam) + " - 2>/dev/null && samtools index " + quote(bam)),
              0);
    drive("-i " + quote(bam) + " --algo LocusCollector " + quote(score));
    const std::string scoreOption = "--score_info " + quote(score);

    const std::string marked = dir.file("t1.bam");
    const std::string metrics = dir.file("t1.txt");
    drive("-t 1 -i " + quote(bam) + " --algo Zorar " + scoreOption + " --metrics " +
          quote(metrics) + " " + quote(marked));
    const int duplicates = std::stoi(checkedCapture("samtools view -c -f 0x400 " + quote(marked)));
    EXPECT_GT(duplicates, 500);
    EXPECT_EQ(checkedCapture("samtools view -c " + quote(marked)),
              checkedCapture("samtools view -c " + quote(bam)));

    // More threads: the same bytes once the headers (the @PG command line
    // names the thread count) are made equal.
    const std::string threaded = dir.file("t4.bam");
    drive("-t 4 -i " + quote(bam) + " --algo Zorar " + scoreOption + " --metrics " +
          quote(dir.file("t4.txt")) + " " + quote(threaded));
    const std::string header = dir.file("header.sam");
    ASSERT_EQ(testsupport::run("samtools view -H " + quote(marked) + " | grep -v '^@PG' > " +
                               quote(header)),
              0);
    for (const std::string& path : {marked, threaded}) {
        ASSERT_EQ(testsupport::run("samtools reheader -P " + quote(header) + " " + quote(path) +
                                   " > " + quote(path + ".same")),
                  0);
    }
    EXPECT_TRUE(testsupport::readFile(marked + ".same") ==
                testsupport::readFile(threaded + ".same"));
    EXPECT_EQ(testsupport::afterFirstLine(dir.file("t4.txt")), testsupport::afterFirstLine(metrics));

    // --rmdup writes what samtools keeps of the marked output.
    const std::string removed = dir.file("rmdup.bam");
    drive("-i " + quote(bam) + " --algo Zorar --rmdup " + scoreOption + " " + quote(removed));
    EXPECT_EQ(records(removed), checkedCapture("samtools view -F 0x400 " + quote(marked)));

    // Sharded runs write partial metrics; their merge is the single run's
    // metrics, and their reads together are the single run's.
    std::string shardRecords;
    std::vector<std::string> partials;
    for (const char* shards : {"chr1:1-120000", "chr1:120001-200000,chr2", "NO_COOR"}) {
        const std::string part = dir.file("s" + std::to_string(partials.size()));
        drive("-i " + quote(bam) + " --shard " + shards + " --algo Zorar " + scoreOption +
              " --metrics " + quote(part + ".txt") + " " + quote(part + ".bam"));
        shardRecords += records(part + ".bam");
        partials.push_back(part + ".txt");
    }
    EXPECT_EQ(shardRecords, records(marked));
    const std::string merged = dir.file("merged.txt");
    drive("--algo Zorar --merge " + quote(merged) + " " + quote(partials[0]) + " " +
          quote(partials[1]) + " " + quote(partials[2]));
    EXPECT_EQ(testsupport::afterFirstLine(merged), testsupport::afterFirstLine(metrics));

    // Each partial records the ranges its run traversed and ends with a
    // mark: one cut short, or the merged file merged again, is refused.
    const auto lines = testsupport::lines(testsupport::readFile(partials[1]));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(
        lines[1],
        "#PlenarixShards Ranges=chr1:120001-200000,chr2:1-150000 Contigs=chr1:200000,chr2:150000");
    EXPECT_EQ(lines.back(), "#PlenarixEnd");
    const std::string cut = dir.file("cut.txt");
    ASSERT_EQ(testsupport::run("head -n 5 " + quote(partials[1]) + " > " + quote(cut)), 0);
    const struct {
        std::string files, message;
    } refused[] = {
        {quote(partials[0]) + " " + quote(cut) + " " + quote(partials[2]),
         "Zorar: " + cut + " is truncated: it ends before its end mark"},
        // A merge's metrics, and a whole run's, are final.
        {quote(merged),
         "Zorar: " + merged +
             " is the final metrics file of a Zorar run or merge, not a partial file of a "
             "--shard run: merge the partial files themselves"},
        {quote(metrics) + " " + quote(partials[2]),
         "Zorar: " + metrics + " is the final metrics file of a Zorar run or merge"},
    };
    for (const auto& r : refused) {
        const std::string again = dir.file("again.txt");
        int status = -1;
        const std::string err = capture(
            kDriver + " --algo Zorar --merge " + quote(again) + " " + r.files + " 2>&1", &status);
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_NE(testsupport::run("test -e " + quote(again)), 0) << "no output is left";
    }
}

// Jobs whose --shard ranges cover every contig leave out the unplaced reads
// unless one of them is given --shard NO_COOR: their merge is refused,
// naming the reads as the input's index counts them, with nothing written.
// With such a job, with every job run with --skip_no_coor, or with an
// interval list without NO_COOR, the jobs equal the one run with the same
// options.
TEST_F(ZorarRun, UnplacedReadsReachAMergeOnlyThroughANoCoorJob) {
    makeInput(knownAnswerSam());
    // A Zorar run with the driver's options given; its metrics and reads
    // under the returned name. Made once per options.
    std::map<std::string, std::string> made;
    const auto zorarRun = [&](const std::string& global) {
        auto [at, added] = made.try_emplace(global, dir.file("run" + std::to_string(made.size())));
        if (added) {
            drive("-i " + quote(bam) + " " + global + " --algo Zorar --score_info " + quote(score) +
                  " --metrics " + quote(at->second + ".txt") + " " + quote(at->second + ".bam"));
        }
        return at->second;
    };
    const std::string leftOut = "Zorar: the partial files leave out ";
    const std::string howTo =
        ": no job was given --shard NO_COOR; add one, or run every job with --skip_no_coor";
    const struct {
        std::vector<std::string> jobs;  // each job's --shard and further options
        std::string whole;              // the one run's options; unused when refused
        std::string refusal;            // empty: merged
    } cases[] = {
        {{"--shard chr1", "--shard chr2"},
         "",
         leftOut + "the 2 unplaced reads of " + bam + " (as its index tells)" + howTo},
        {{"--shard chr1", "--shard chr2", "--shard NO_COOR"}, "", ""},
        {{"--skip_no_coor --shard chr1", "--skip_no_coor --shard chr2"}, "--skip_no_coor", ""},
        {{"--interval chr1,chr2 --shard chr1", "--interval chr1,chr2 --shard chr2"},
         "--interval chr1,chr2",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.jobs));
        std::string files, jobRecords;
        for (const std::string& job : c.jobs) {
            const std::string part = zorarRun(job);
            files += " " + quote(part + ".txt");
            jobRecords += records(part + ".bam");
        }
        const std::string merged = dir.file("merged.txt");
        std::filesystem::remove(merged);
        int status = -1;
        const std::string err =
            capture(kDriver + " --algo Zorar --merge " + quote(merged) + files + " 2>&1", &status);
        if (!c.refusal.empty()) {
            EXPECT_EQ(status, 1) << err;
            EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
            EXPECT_FALSE(std::filesystem::exists(merged)) << "no output is left";
            continue;
        }
        ASSERT_EQ(status, 0) << err;
        const std::string whole = zorarRun(c.whole);
        EXPECT_EQ(testsupport::afterFirstLine(merged), testsupport::afterFirstLine(whole + ".txt"));
        EXPECT_EQ(jobRecords, records(whole + ".bam"));
    }
}

TEST_F(ZorarRun, RefusesBadArgumentsThroughTheDriver) {
    makeInput(knownAnswerSam());
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"--score_info " + quote(score) + " --bogus out.bam", "Zorar: unknown option"},
        {"--score_info " + quote(score) + " --readahead 1e3 out.bam",
         "invalid value 1e3 for option --readahead"},
        {"--dup_read_name " + quote(dir.file("no,such=file")) + " out.bam",
         "Zorar: Cannot open files " + dir.file("no,such=file")},
        {"out.bam", "Zorar: missing score_info file"},
    };
    for (const auto& c : cases) {
        int status = -1;
        const std::string err = capture("cd " + quote(dir.path) + " && " + kDriver + " -i " +
                                            quote(bam) + " --algo Zorar " + c.args + " 2>&1",
                                        &status);
        EXPECT_EQ(status, 1) << c.args << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << ": " << err;
    }
}

// A score file whose line is not one LocusCollector writes fails the run
// with the file and the line's place; before, a line with a further column
// was read and its read's duplicate could go unmarked.
TEST_F(ZorarRun, RefusesDamagedScoreFiles) {
    makeInput(knownAnswerSam());
    std::vector<std::string> lines =
        testsupport::lines(checkedCapture("bgzip -dc " + quote(score)));
    size_t first = 0;
    while (first < lines.size() && lines[first].rfind('#', 0) == 0) ++first;
    ASSERT_LT(first, lines.size());
    const std::vector<std::string> columns = testsupport::splitTabs(lines[first]);
    ASSERT_EQ(columns.size(), 8u) << lines[first];
    const std::string place = columns[0] + ":" + columns[1];
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"extra", lines[first] + "\tx"},
        {"empty extra", lines[first] + "\t"},
        {"short", columns[0] + "\t" + columns[1] + "\t*\t*"},
        {"number", columns[0] + "\t" + columns[1] + "\t*\t*\t*\t*\t*\t1;2;x;65;1;n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> damaged = lines;
        damaged[first] = c.line;
        std::string text;
        for (const std::string& line : damaged) text += line + "\n";
        const std::string plain = dir.file(std::string(c.name) + ".txt");
        testsupport::writeFile(plain, text);
        ASSERT_EQ(testsupport::run("bgzip -f " + quote(plain) + " && tabix -f -p vcf " +
                                   quote(plain + ".gz")),
                  0);
        int status = -1;
        const std::string err =
            capture(kDriver + " -i " + quote(bam) + " --algo Zorar --score_info " +
                        quote(plain + ".gz") + " " + quote(dir.file("out.bam")) + " 2>&1",
                    &status);
        EXPECT_NE(status, 0) << err;
        EXPECT_NE(err.find("Zorar: score info file is in incorrect format or corrupted (" + plain +
                           ".gz, line at " + place + ")"),
                  std::string::npos)
            << err;
    }
}

TEST(ZorarHelp, UsageAndTheOptionsWithHelpText) {
    int status = -1;
    const std::string help = capture(kDriver + " --help --algo Zorar 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(help.rfind("Usage for Zorar:\n  driver -i input.bam [driver_options] \\\n"
                         "         --algo Zorar --score_info score.txt[.gz] [algo_options] output.bam\n\n"
                         "Options for Zorar:\n",
                         0),
              0u)
        << help;
    // Rows with help text, in table order; the others are not listed.
    size_t at = 0;
    for (const char* row : {"--bam_compression", "--output_format", "--cram_write_options", "--metrics",
                            "--optical_dup_pix_dist", "--rmdup", "--score_info", "--output_dup_read_name",
                            "--dup_read_name"}) {
        const size_t found = help.find(row, at);
        EXPECT_NE(found, std::string::npos) << row;
        at = found == std::string::npos ? at : found;
    }
    for (const char* hidden : {"--readahead", "--fixmate", "--merge", "--clip"})
        EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
}

}  // namespace plx
