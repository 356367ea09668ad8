// The runDriver end to end: runs of the built executable on a generated
// reference and BAM (3 contigs, reads across shard and step boundaries,
// duplicates, unmapped reads with and without a placed mate), checked with
// samtools; its usage texts, informational requests and failures.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/algo.h"
#include "driverdata.h"
#include "readdata/reads/readfilter.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using namespace drivertest;

std::string samtools(const std::string& args) {
    return testsupport::checkedCapture("cd " + quote(DriverData::get().dir.path) + " && samtools " +
                                       args);
}

// The checks every complete ReadWriter output passes against its source.
void expectSameAsInput(const std::string& output, const std::string& input = "in.bam") {
    EXPECT_EQ(testsupport::run("cd " + quote(DriverData::get().dir.path) +
                               " && samtools quickcheck " + output),
              0);
    EXPECT_TRUE(sameText(samtools("view " + output), samtools("view " + input)));
    EXPECT_TRUE(sameText(samtools("idxstats " + output), samtools("idxstats " + input)));
    for (const char* region :
         {"chr1:999-1001", "chr1:59000-61000", "chr2", "chr3:59900-60000", "chr2:1-1", "*"}) {
        EXPECT_TRUE(sameText(samtools("view " + output + " " + quote(region)),
                             samtools("view " + input + " " + quote(region))))
            << region;
    }
}

TEST(DriverRun, ReadWriterRewritesTheInputWhateverTheScheduling) {
    REQUIRE_DRIVER_DATA();
    for (const char* options : {"-t 8", "-t 1", "-t 8 --traverse_param 100000/1000",
                                "-t 8 --traverse_param 1000/100", "-t 8 --scheduler_capacity 1",
                                "-t 3 --scheduler_capacity 1 --scheduler_memory_capacity 1k "
                                "--traverse_param 700/90 --inter_traverse_group_steal_policy "
                                "least --intra_traverse_group_steal_policy random"}) {
        SCOPED_TRACE(options);
        const DriverOutcome o =
            runDriver(std::string(options) + " -r ref.fa -i in.bam --algo ReadWriter out.bam");
        ASSERT_EQ(o.status, 0) << o.err;
        expectSameAsInput("out.bam");
    }
}

TEST(DriverRun, TwoInputsGiveWhatSamtoolsMergeGives) {
    REQUIRE_DRIVER_DATA();
    const DriverOutcome o = runDriver("-t 4 -r ref.fa -i a.bam -i b.bam --algo ReadWriter two.bam");
    ASSERT_EQ(o.status, 0) << o.err;
    samtools("merge -f -c -p merged.bam a.bam b.bam && samtools index merged.bam");
    EXPECT_EQ(testsupport::run("cd " + quote(DriverData::get().dir.path) +
                               " && samtools quickcheck two.bam"),
              0);
    // Records at one position may come in another order than samtools'
    // (ours breaks ties by name); the records and the coordinate sequence
    // are the same.
    EXPECT_TRUE(sameText(samtools("view two.bam | sort"), samtools("view merged.bam | sort")));
    EXPECT_TRUE(
        sameText(samtools("view two.bam | cut -f 3,4"), samtools("view merged.bam | cut -f 3,4")));
    EXPECT_TRUE(sameText(samtools("idxstats two.bam"), samtools("idxstats merged.bam")));
    EXPECT_TRUE(sameText(samtools("view two.bam chr2:40000-41000 | sort"),
                         samtools("view merged.bam chr2:40000-41000 | sort")));
}

TEST(DriverRun, FlagMaskAndIntervalsSelectReads) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    writeFile(dir + "/two.bed", "chr1\t1000\t2000\nchr1\t2050\t3000\n");
    struct Case {
        const char* env;
        const char* options;
        const char* samtoolsView;
    };
    for (const Case& c : std::vector<Case>{
             {"RW_SIMU_FILTER=1024", "", "-F 1024 in.bam"},
             {"RW_SIMU_FILTER=1028", "", "-F 1028 in.bam"},
             {"", "--interval chr2:1-50000", "-M in.bam chr2:1-50000"},
             // Reads overlapping both intervals of a contig are written once.
             {"", "--interval two.bed", "-M -L two.bed in.bam"},
             {"", "--interval chr3:1-100 --interval_padding 2000 --traverse_param 1000/100",
              "-M in.bam chr3:1-2100"}}) {
        SCOPED_TRACE(std::string(c.env) + c.options);
        const DriverOutcome o = runDriver(
            std::string("-t 4 ") + c.options + " -r ref.fa -i in.bam --algo ReadWriter sel.bam",
            c.env);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(
            sameText(samtools("view sel.bam"), samtools(std::string("view ") + c.samtoolsView)));
        EXPECT_EQ(testsupport::run("cd " + quote(dir) + " && samtools quickcheck sel.bam"), 0);
    }
}

// In dir: ref.fa and reads placed at or past their contig's end, which
// samtools keeps: chr1 (400,000 bases) holds past1 at 400001, the unmapped
// read "placed" at 450000 and past2 at 500000; chr4 (1,000 bases) holds
// past4 at 1001, in a CRAM slice it shares with chr5. in.bam and in.cram
// hold them all, placed.bam only the unmapped one, good.bam none.
bool makePastEndData(const std::string& dir) {
    std::mt19937 random(20240521);
    const std::vector<std::pair<std::string, int>> contigs = {
        {"chr1", 400000}, {"chr2", 1000}, {"chr3", 1000}, {"chr4", 1000}, {"chr5", 1000}};
    const auto bases = [&](int n) {
        std::string seq(size_t(n), 'A');
        for (char& b : seq) b = "ACGT"[random() % 4];
        return seq;
    };
    std::string fasta;
    std::string header = "@HD\tVN:1.6\tSO:coordinate\n";
    for (const auto& [name, length] : contigs) {
        fasta += ">" + name + "\n" + bases(length) + "\n";
        header += "@SQ\tSN:" + name + "\tLN:" + std::to_string(length) + "\n";
    }
    header += "@RG\tID:g\tSM:s\n";
    writeFile(dir + "/ref.fa", fasta);
    const auto line = [&](const std::string& name, int flag, const std::string& contig, int pos,
                          const std::string& cigar) {
        return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) +
               "\t60\t" + cigar + "\t*\t0\t0\t" + bases(50) + "\t" + std::string(50, 'I') +
               "\tRG:Z:g\n";
    };
    std::string good;
    int serial = 0;
    for (const auto& [name, length] : contigs) {
        std::vector<int> starts;
        for (int i = 0; i < (length > 1000 ? 400 : 30); ++i)
            starts.push_back(1 + int(random() % uint32_t(length - 50)));
        starts.push_back(length - 20);  // over the end, starting before it
        std::sort(starts.begin(), starts.end());
        for (int pos : starts) good += line("r" + std::to_string(serial++), 0, name, pos, "50M");
    }
    good += line("u", 4, "*", 0, "*");
    const std::string placed = line("placed", 4, "chr1", 450000, "*");
    writeFile(dir + "/good.sam", header + good);
    writeFile(dir + "/in.sam", header + good + line("past1", 0, "chr1", 400001, "50M") + placed +
                                   line("past2", 0, "chr1", 500000, "50M") +
                                   line("past4", 0, "chr4", 1001, "50M"));
    writeFile(dir + "/placed.sam", header + good + placed);
    // samtools reads back a CRAM with reads past the end when it holds
    // their bases (no_ref).
    return testsupport::run(
               "cd " + quote(dir) +
               " && samtools faidx ref.fa && for f in good in placed; do samtools sort -o $f.bam "
               "$f.sam 2>/dev/null && samtools index $f.bam || exit 1; done"
               " && samtools view -C -T ref.fa --output-fmt-option no_ref=1 -o in.cram in.bam"
               " && samtools index in.cram") == 0;
}

// samtools' first record of contig in input (its view arguments) placed at
// or past the end, as "name at contig:pos, past the end of contig (length
// bases)".
std::string firstPastTheEnd(const std::string& dir, const std::string& input,
                            const std::string& contig, int length) {
    const std::string view = testsupport::checkedCapture("cd " + quote(dir) + " && samtools view " +
                                                         input + " " + contig);
    for (const std::string& line : testsupport::lines(view)) {
        const std::vector<std::string> cols = testsupport::splitTabs(line);
        if (std::stoi(cols[3]) > length) {
            return cols[0] + " at " + contig + ":" + cols[3] + ", past the end of " + contig +
                   " (" + std::to_string(length) + " bases)";
        }
    }
    return "(none)";
}

// A run with an algo that rewrites reads, whose traversal includes the end
// of a contig where an input places reads, ends before it reads, naming the
// file and the first such read samtools lists; one that never reaches such
// an end, or rewrites nothing, runs and writes what samtools reads.
TEST(DriverReadsPastTheEnd, ARewritingRunRefusesThemWhereItWouldLoseThem) {
    REQUIRE_SAMTOOLS();
    testsupport::TempDir data;
    ASSERT_TRUE(makePastEndData(data.path)) << "generating the test data failed";
    const auto driver = [&](const std::string& args) {
        return shellIn(data.path, quote(DRIVER) + " -r ref.fa " + args);
    };
    const auto samtools = [&](const std::string& args) {
        return testsupport::checkedCapture("cd " + quote(data.path) + " && samtools " + args);
    };
    ASSERT_EQ(driver("-i in.bam --algo LocusCollector score.txt.gz").status, 0);
    const struct {
        std::string args;
        std::string input;  // the file named, as samtools views it
        std::string contig;
        int length;
    } refusals[] = {
        // Whichever thread finds chr4's read first, chr1 comes first.
        {"-t 1 -i in.bam --algo ReadWriter out.bam", "in.bam", "chr1", 400000},
        {"-t 8 -i in.bam --algo ReadWriter out.cram", "in.bam", "chr1", 400000},
        {"-t 8 -i in.cram --algo ReadWriter out.bam", "-T ref.fa in.cram", "chr1", 400000},
        {"-i good.bam -i in.cram --algo ReadWriter out.bam", "-T ref.fa in.cram", "chr1", 400000},
        {"-i placed.bam --algo ReadWriter out.bam", "placed.bam", "chr1", 400000},
        // The jobs of a scatter whose range ends at a contig's end.
        {"-i in.bam --shard chr1:200001-400000 --algo ReadWriter out.bam", "in.bam", "chr1",
         400000},
        {"-i in.cram --shard chr4:501-1000 --algo ReadWriter out.bam", "-T ref.fa in.cram", "chr4",
         1000},
        {"-i in.bam --interval chr2,chr4 --algo ReadWriter out.bam", "in.bam", "chr4", 1000},
        {"-i in.bam --algo Zorar --score_info score.txt.gz out.bam", "in.bam", "chr1", 400000},
        {"-i in.bam --algo Realigner out.bam", "in.bam", "chr1", 400000},
        {"-i in.bam --algo RNASplitReadsAtJunction out.bam", "in.bam", "chr1", 400000},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.args);
        const DriverOutcome o = driver(c.args);
        EXPECT_EQ(o.status, 1) << o.err;
        const std::string named = c.input.substr(c.input.rfind(' ') + 1);
        const std::vector<std::string> err = testsupport::lines(o.err);
        EXPECT_TRUE(sameText(err.empty() ? "" : err.back(),
                             "Error: Input file " + named + " holds read " +
                                 firstPastTheEnd(data.path, c.input, c.contig, c.length) +
                                 ": an algo that rewrites reads would lose it"))
            << o.err;
        EXPECT_EQ(o.err.find("\nreads: "), std::string::npos) << o.err;
        EXPECT_EQ(hiddenNames(data.path), "");
        EXPECT_FALSE(std::filesystem::exists(data.file("out.bam")));
        EXPECT_FALSE(std::filesystem::exists(data.file("out.cram")));
    }

    const struct {
        std::string args;
        std::string view;  // samtools view arguments of what it writes; empty: nothing to compare
    } runs[] = {
        {"-i in.bam --interval chr1:1-1000 --algo ReadWriter out.bam", "-M in.bam chr1:1-1000"},
        // A scatter's other jobs.
        {"-i in.bam --shard chr1:1-200000 --shard chr2 --shard NO_COOR --algo ReadWriter out.bam",
         "in.bam chr1:1-200000 chr2 '*'"},
        // Its slice holds chr4's read past the end too.
        {"-i in.cram --shard chr5 --algo ReadWriter out.bam", "in.bam chr5"},
        {"-i good.bam --algo ReadWriter out.bam", "good.bam"},
        // Nothing rewritten: the reads past the end overlap nothing traversed.
        {"-i in.bam --algo AlignmentStat aln.txt", ""},
        {"-i in.bam --algo Zorar --score_info score.txt.gz --output_dup_read_name names.txt", ""},
    };
    for (const auto& c : runs) {
        SCOPED_TRACE(c.args);
        const DriverOutcome o = driver(c.args);
        ASSERT_EQ(o.status, 0) << o.err;
        if (c.view.empty()) continue;
        // Tags aside: read from a CRAM, records gain MD and NM.
        EXPECT_TRUE(sameText(samtools("view out.bam | cut -f 1-11"),
                             samtools("view " + c.view + " | cut -f 1-11")));
    }
}

// In dir: ctg (5,000 bases) with reads up to its end and "past" at 5100,
// ctg2 (3,000 bases) with "past2" at 3003, as mini.bam (good.bam without
// those two); and as CRAMs
// written against the reference (3.0, 2.1, the reference embedded), whose
// slice spans and .crai lines stop at the contig's end, the reads past it
// inside the slices: samtools reads them all back.
bool makeSlicedPastEndData(const std::string& dir) {
    std::mt19937 random(20261217);
    const std::vector<std::pair<std::string, int>> contigs = {{"ctg", 5000}, {"ctg2", 3000}};
    const auto bases = [&](int n) {
        std::string seq(size_t(n), 'A');
        for (char& b : seq) b = "ACGT"[random() % 4];
        return seq;
    };
    std::string fasta, sam = "@HD\tVN:1.6\tSO:unsorted\n";
    for (const auto& [name, length] : contigs) {
        fasta += ">" + name + "\n" + bases(length) + "\n";
        sam += "@SQ\tSN:" + name + "\tLN:" + std::to_string(length) + "\n";
    }
    sam += "@RG\tID:g\tSM:s\tPL:ILLUMINA\n";
    const auto read = [&](const std::string& name, const std::string& contig, int pos, int n) {
        sam += name + "\t0\t" + contig + "\t" + std::to_string(pos) + "\t60\t" + std::to_string(n) +
               "M\t*\t0\t0\t" + bases(n) + "\t" + std::string(size_t(n), 'I') + "\tRG:Z:g\n";
    };
    for (const auto& [name, length] : contigs) {
        for (int i = 0; i < 200; ++i) {
            read(name + "r" + std::to_string(i), name, 1 + int(random() % uint32_t(length - 50)),
                 50);
        }
    }
    read("edge", "ctg", 4991, 10);
    writeFile(dir + "/good.sam", sam);
    read("past", "ctg", 5100, 10);
    read("past2", "ctg2", 3003, 10);
    writeFile(dir + "/ref.fa", fasta);
    writeFile(dir + "/mini.sam", sam);
    return testsupport::run(
               "cd " + quote(dir) +
               " && samtools faidx ref.fa && samtools sort -o mini.bam mini.sam 2>/dev/null"
               " && samtools index mini.bam && samtools sort -o good.bam good.sam 2>/dev/null"
               " && samtools index good.bam && samtools view -C -T ref.fa -o ref.cram mini.bam"
               " && samtools view -C -T ref.fa --output-fmt-option version=2.1 -o v21.cram mini.bam"
               " && samtools view -C -T ref.fa --output-fmt-option embed_ref=1 -o embed.cram "
               "mini.bam"
               " && for f in ref v21 embed; do samtools index $f.cram || exit 1; done") == 0;
}

// A CRAM whose index stops at the contig's end says nothing of the reads
// past it in the slice that holds the contig's last ones: a run that
// rewrites reads and traverses that end refuses the file as it decodes the
// slice (status 255), naming the read, and leaves nothing; one that stops
// before the end, or rewrites nothing, reads what samtools reads.
TEST(DriverReadsPastTheEnd, ACramWhoseIndexStopsAtTheContigsEndRefusesThemAsItDecodes) {
    REQUIRE_SAMTOOLS();
    testsupport::TempDir data;
    ASSERT_TRUE(makeSlicedPastEndData(data.path)) << "generating the test data failed";
    const auto driver = [&](const std::string& args) {
        return shellIn(data.path, quote(DRIVER) + " -r ref.fa " + args);
    };
    const auto samtools = [&](const std::string& args) {
        return testsupport::checkedCapture("cd " + quote(data.path) + " && samtools " + args);
    };
    for (const char* cram : {"ref.cram", "v21.cram", "embed.cram"}) {
        EXPECT_EQ(samtools(std::string("view -c -T ref.fa ") + cram), "403\n") << cram;
    }
    // Only the reads past the end tell: the index stops at it.
    EXPECT_EQ(samtools("view -c -T ref.fa ref.cram ctg:5001-6000"), "0\n");
    ASSERT_EQ(driver("-i mini.bam --algo LocusCollector score.txt.gz").status, 0);
    const struct {
        std::string args;
        std::string file, read;
    } refusals[] = {
        {"-t 1 -i ref.cram --algo ReadWriter out.bam", "ref.cram",
         "past at ctg:5100, past the end of ctg (5000"},
        {"-t 4 -i v21.cram --shard ctg2 --algo ReadWriter out.cram", "v21.cram",
         "past2 at ctg2:3003, past the end of ctg2 (3000"},
        {"-t 4 -i embed.cram --shard ctg:4001-5000 --algo Zorar --score_info score.txt.gz out.bam",
         "embed.cram", "past at ctg:5100, past the end of ctg (5000"},
        {"-t 2 -i good.bam -i ref.cram --shard ctg2 --algo RNASplitReadsAtJunction out.bam",
         "ref.cram", "past2 at ctg2:3003, past the end of ctg2 (3000"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.args);
        const DriverOutcome o = driver(c.args);
        EXPECT_EQ(o.status, 255) << o.err;
        const std::vector<std::string> err = testsupport::lines(o.err);
        EXPECT_EQ(err.empty() ? "" : err.back(), "Error: Input file " + c.file + " holds read " +
                                                     c.read +
                                                     " bases): an algo that rewrites reads "
                                                     "would lose it")
            << o.err;
        EXPECT_EQ(hiddenNames(data.path), "");
        EXPECT_FALSE(std::filesystem::exists(data.file("out.bam")));
        EXPECT_FALSE(std::filesystem::exists(data.file("out.cram")));
    }
    // The BAM answers before the first read.
    const DriverOutcome bam = driver("-t 4 -i mini.bam --algo ReadWriter out.bam");
    EXPECT_EQ(bam.status, 1) << bam.err;
    EXPECT_NE(bam.err.find("Error: Input file mini.bam holds read past at ctg:5100"),
              std::string::npos)
        << bam.err;
    for (const std::string& args :
         {std::string("-t 4 -i ref.cram --shard ctg:1-4000 --algo ReadWriter out.bam"),
          std::string("-t 4 -i v21.cram --algo AlignmentStat aln.txt")}) {
        SCOPED_TRACE(args);
        const DriverOutcome o = driver(args);
        ASSERT_EQ(o.status, 0) << o.err;
    }
    EXPECT_TRUE(sameText(samtools("view out.bam | cut -f 1-11"),
                         samtools("view mini.bam ctg:1-4000 | cut -f 1-11")));
}

TEST(DriverRun, RunLogStatisticsAndProgressGoToStandardError) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    // Standard input open for writing on a file: nothing may land there.
    writeFile(dir + "/stdin.txt", "");
    const DriverOutcome o = runDriver("-t 2 -r ref.fa -i in.bam --algo ReadWriter log.bam 0<>stdin.txt",
                             "PLENARIX_JOB_TAG=nightly-7");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(dir + "/stdin.txt"), "");
    EXPECT_EQ(o.out, "");

    const std::vector<std::string> lines = testsupport::lines(o.err);
    std::vector<std::string> marks;
    for (const std::string& line : lines) {
        for (const char* mark :
             {"cmdline: ", "sw version: ", "os version: ", "threads: 2 max ", "job tag: nightly-7",
              "algo: ReadWriter", "reads: ", "progress 100% @", "input file size: ",
              "output file size: ", "contig: 4 intervals 270000 bases", "overall: "}) {
            if (line.rfind(mark, 0) == 0) marks.push_back(mark);
        }
    }
    EXPECT_EQ(marks, (std::vector<std::string>{
                         "cmdline: ", "sw version: ", "os version: ", "threads: 2 max ",
                         "job tag: nightly-7", "algo: ReadWriter", "reads: ", "progress 100% @",
                         "input file size: ", "output file size: ",
                         "contig: 4 intervals 270000 bases", "overall: "}));
    struct stat in, out;
    ASSERT_EQ(::stat((dir + "/in.bam").c_str(), &in), 0);
    ASSERT_EQ(::stat((dir + "/log.bam").c_str(), &out), 0);
    EXPECT_NE(o.err.find("\ninput file size: " + std::to_string(in.st_size) + "\n"),
              std::string::npos);
    EXPECT_NE(o.err.find("\noutput file size: " + std::to_string(out.st_size) + "\n"),
              std::string::npos);
    const std::string reads = samtools("view -c in.bam");
    EXPECT_NE(o.err.find("\nreads: " + reads), std::string::npos);

    // Progress levels: 0 none, 1 the 5% lines, 2 also one line per shard.
    for (int level = 0; level <= 2; ++level) {
        const DriverOutcome p = runDriver("--progress " + std::to_string(level) +
                                 " -t 2 --traverse_param 30000 -r ref.fa -i in.bam --algo "
                                 "ReadWriter log.bam");
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err.find("\nprogress ") != std::string::npos, level >= 1) << level;
        EXPECT_EQ(p.err.find("\n1: chr1:0-30000 finished in ") != std::string::npos, level >= 2)
            << level;
    }
}

TEST(DriverRun, CommandLineCredentialsAreNotLogged) {
    REQUIRE_DRIVER_DATA();
    const DriverOutcome o = runDriver(
        "-r ref.fa -i 'https://alice:s3cret@example.org/x.bam?X-Amz-Signature=f00d' --algo "
        "ReadWriter o.bam");
    EXPECT_EQ(o.status, 1);
    const std::string cmdline = testsupport::lines(o.err).at(0);
    EXPECT_EQ(cmdline.rfind("cmdline: ", 0), 0u) << cmdline;
    EXPECT_NE(cmdline.find("example.org/x.bam"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("f00d"), std::string::npos) << cmdline;
}

// The option part of the runDriver usage; the algo list comes from the registry.
std::string driverUsage() {
    const std::string prog = DRIVER;
    std::string text =
        "Usage: " + prog +
        " [options] --algo <algo_name> [algo_options]\n"
        "\n"
        "Options:\n"
        "  -r, --reference       Reference file (FASTA)\n"
        "  -i, --input           Read sequence input file (BAM/CRAM)\n"
        "  -q, --qual_cal        Base quality calibration table\n"
        "  -t, --thread_count    Number of threads (at most 8 per processor online)\n"
        "      --interval        Interval string or file (BED/Picard)\n"
        "      --interval_padding\n"
        "                        Amount to pad all intervals\n"
        "      --skip_no_coor    Skip unmapped reads\n"
        "      --temp_dir        Directory for temporary files\n"
        "      --cram_read_options\n"
        "                        CRAM read options\n"
        "      --version         Display version string\n"
        "  -h, --help            Display help information\n"
        "      --read_filter     Read filter name and params\n"
        "      --list_read_filter\n"
        "                        List read filters\n"
        "      --help_read_filter\n"
        "                        Help read filter\n"
        "\n"
        "For algo specific help information, type\n"
        "    " +
        prog +
        " --help --algo <algo_name>\n"
        "\n"
        "Available algos:\n";
    for (const auto& [name, builder] : algoRegistry()) {
        if (builder->isListed()) text += "  " + name + "\n";
    }
    return text;
}

const char* const kReadWriterUsage =
    "Usage for ReadWriter:\n"
    "  driver -i input.bam [driver_options] \\\n"
    "         --algo ReadWriter [algo_options] output.bam\n"
    "\n"
    "Options for ReadWriter:\n"
    "      --bam_compression BAM compression: 0-9, 0-faster, 9-better (default: 6)\n"
    "      --output_format   Output file format: BAM or CRAM (default: BAM)\n"
    "      --cram_write_options\n"
    "                        CRAM output options\n";

// Only the options with help text are listed.
const char* const kRivavozezeUsage =
    "Usage for Rivavozeze:\n"
    "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo Rivavozeze [algo_options] output.vcf[.gz]\n"
    "\n"
    "Options for Rivavozeze:\n"
    "      --annotation      Annotations to include, or exclude using '!' prefix\n"
    "  -d, --dbsnp           dbSNP file\n"
    "      --call_conf       Call confidence level (default: 30)\n"
    "      --emit_conf       Emit confidence level (default: 30)\n"
    "      --emit_mode       Emit mode: variant, confident, all or gvcf\n"
    "                        (default: variant)\n"
    "      --given           Call only the variants given in a vcf file\n"
    "      --gq_bands        GQ band thresholds (default: 1-60,60-99/10,99)\n"
    "      --min_base_qual   Minimum base quality to consider (default: 10)\n"
    "      --pcr_indel_model PCR indel error model: none, hostile, aggressive,\n"
    "                        or conservative (default: conservative)\n"
    "      --phasing         Disable/enable phasing: 0 or 1 (default: 1)\n"
    "                        (applicable only to diploid in gvcf mode)\n"
    "      --ploidy          Sample ploidy (default: 2)\n"
    "      --prune_factor    Pruning factor in the kmer graph (default: 2)\n"
    "      --trim_soft_clip  Trim off soft-clipped bases\n";

const char* const kBrevaltUsage =
    "Usage for Brevalt:\n"
    "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo Brevalt [algo_options] output.vcf[.gz]\n"
    "\n"
    "Options for Brevalt:\n"
    "      --annotation      Annotations to include, or exclude using '!' prefix\n"
    "  -d, --dbsnp           dbSNP file\n"
    "      --var_type        Variant types to call: comma separated list of\n"
    "                        snp, indel or bnd (default: snp,indel)\n"
    "      --call_conf       Call confidence level (default: 30)\n"
    "      --emit_conf       Emit confidence level (default: 30)\n"
    "      --emit_mode       Emit mode: variant, confident, all or gvcf\n"
    "                        (default: variant)\n"
    "      --filter_chimeric_reads\n"
    "                        Filter out chimeric reads during genotyping\n"
    "      --given           Call only the variants given in a vcf file\n"
    "      --gq_bands        GQ band thresholds (default: 1-60,60-99/10,99)\n"
    "      --min_base_qual   Minimum base quality to consider (default: 10)\n"
    "      --pcr_indel_model PCR indel error model: none, hostile, aggressive,\n"
    "                        or conservative (default: conservative)\n"
    "      --phasing         Disable/enable phasing: 0 or 1 (default: 1)\n"
    "                        (applicable only to diploid samples)\n"
    "      --ploidy          Sample ploidy (default: 2)\n"
    "      --prune_factor    Pruning factor in the kmer graph (default: 2)\n"
    "      --trim_adaptor    Trim off adaptor bases\n"
    "      --trim_soft_clip  Trim off soft-clipped bases\n";

TEST(DriverRequests, UsageTextsAndInformationalRequests) {
    REQUIRE_DRIVER_DATA();
    ASSERT_NE(algoRegistry().count("ReadWriter"), 0u);
    std::string filters = "Available read filters:\n";
    for (const auto& [name, builder] : readFilterRegistry()) {
        if (builder->isListed()) filters += "  " + name + "\n";
    }
    struct Case {
        const char* args;
        std::string out, err;
        int status = 0;
    };
    const std::vector<Case> cases = {
        {"", "", driverUsage()},
        {"--help", "", driverUsage()},
        {"-h -r nowhere.fa", "", driverUsage()},
        // Help mode opens no file.
        {"--help -i nowhere.bam --algo ReadWriter", "", kReadWriterUsage},
        // Every segment gets its text; an unknown or missing name fails the request.
        {"--help --algo Nope --algo --algo ReadWriter", "",
         std::string("Unknown algo Nope\n\nMissing algo name\n\n") + kReadWriterUsage, 1},
        {"--help --algo Nope", "", "Unknown algo Nope\n", 1},
        {"--help --algo Rivavozeze --bogus x y", "", kRivavozezeUsage},
        {"--help --algo Brevalt --var_type nope", "", kBrevaltUsage},
        {"--version --bogus", "1.0\n", ""},
        {"--list_read_filter", "", filters},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const DriverOutcome o = runDriver(c.args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }

    const DriverOutcome formats = runDriver("--query_error_format");
    EXPECT_EQ(formats.status, 0);
    EXPECT_NE(formats.err.find("Unknown contig %s"), std::string::npos);
    const DriverOutcome filterHelp = runDriver("--help_read_filter MapQualFilter");
    EXPECT_EQ(filterHelp.status, 0);
    EXPECT_NE(filterHelp.err.find("min_map_qual"), std::string::npos) << filterHelp.err;
}

TEST(DriverRequests, EveryFailureGivesItsMessageAndStatus) {
    REQUIRE_DRIVER_DATA();
    const int maxThreads = 8 * get_nprocs();
    const std::string run = " -r ref.fa -i in.bam --algo ReadWriter fail.bam";
    // What the refusals before the pass name besides the data set: known
    // sites, the input with platforms for QualCal, a score file, a second
    // name of the input.
    const std::string dir = DriverData::get().dir.path;
    writeFile(dir + "/known.vcf",
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=120000>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    ASSERT_EQ(testsupport::run("cd " + quote(dir) +
                               " && bgzip -f known.vcf && tabix -f -p vcf known.vcf.gz"
                               " && samtools view -H in.bam | sed '/^@RG/s/$/\tPL:ILLUMINA/'"
                               " > pl.sam && samtools reheader pl.sam in.bam > pl.bam"
                               " && samtools index pl.bam && ln -sf in.bam same.bam"),
              0);
    ASSERT_EQ(runDriver("-i in.bam --algo LocusCollector score.txt.gz").status, 0);
    struct Case {
        std::string args;
        std::string err;  // the whole standard error, or with exact false a part of it
        int status;
        bool exact = true;
        // Refused before the first read is read: no read count, no progress.
        bool beforeReads = false;
    };
    const std::vector<Case> cases = {
        {"--bogus" + run, "Unknown option\n" + driverUsage(), 1, false},
        {"-r ref.fa -i in.bam -t --algo ReadWriter fail.bam", "Unknown option\n", 1, false},
        {"-t 0" + run, "Invalid thread count 0\n", 1},
        {"-t -2" + run, "Invalid thread count -2\n", 1},
        {"-t 4x" + run, "Invalid thread count 4x\n", 1},
        {"-t 100000" + run,
         "Error: Invalid thread count 100000: at most " + std::to_string(maxThreads) +
             " (8 per processor online)\n",
         1},
        {"-t " + std::to_string(maxThreads + 1) + run, "Invalid thread count", 1, false},
        {"-r ref.fa -i in.bam --algo ReadWriter --bam_compression -1 fail.bam",
         "fail.bam: bam_compression -1 is outside 0-9\n", 255, false},
        {"-r ref.fa -i in.bam --algo ReadWriter --bam_compression 10 fail.bam",
         "fail.bam: bam_compression 10 is outside 0-9\n", 255, false},
        {"-r ref.fa -i in.bam --algo ReadWriter fail.sam",
         "ReadWriter: SAM output is not supported: fail.sam\n", 255, false},
        {"-r ref.fa -i in.bam --algo ReadWriter --output_format bam fail.SAM",
         "ReadWriter: SAM output is not supported: fail.SAM\n", 255, false},
        {"--inter_traverse_group_steal_policy few" + run,
         "Invalid --inter_traverse_group_steal_policy few, least/most/random expected\n", 1},
        {"--intra_traverse_group_steal_policy middle" + run,
         "Invalid --intra_traverse_group_steal_policy middle, first/last/random expected\n", 1},
        {"--scheduler_memory_capacity 3X" + run, "Invalid --scheduler_memory_capacity 3X\n", 1},
        {"--scheduler_memory_capacity 3GB" + run, "Invalid --scheduler_memory_capacity 3GB\n", 1},
        {"--scheduler_memory_capacity -3G" + run, "Invalid --scheduler_memory_capacity -3G\n", 1},
        {"--scheduler_capacity -1" + run, "Invalid --scheduler_capacity -1\n", 1},
        {"--traverse_param 0" + run, "Invalid --traverse_param 0\n", 1},
        {"--traverse_param 1000/0" + run, "Invalid --traverse_param 1000/0\n", 1},
        {"--traverse_param 4x" + run, "Invalid --traverse_param 4x\n", 1},
        {"--traverse_param -1000/10" + run, "Invalid --traverse_param -1000/10\n", 1},
        {"--interval_padding -5" + run, "Invalid --interval_padding -5\n", 1},
        {"--traverse_group_chr_num 2x" + run, "Invalid --traverse_group_chr_num 2x\n", 1},
        {"--progress 1x" + run, "Invalid --progress 1x\n", 1},
        {"-q table.csv" + run, "Error: QualCal failed to load table file table.csv\n", 1, false},
        {"--interval chr1:0-5" + run, "chr1:0-5", 1, false},
        {"--shard chr1:5-1" + run, "chr1:5-1", 1, false},
        {"--read_filter NoSuchFilter" + run, "Unknown ReadFilter name NoSuchFilter\n", 1},
        {"--read_filter MapQualFilter,bogus=1" + run,
         "Invalid read filter string \"MapQualFilter,bogus=1\"\n", 1, false},
        {"-r ref.fa stray -i in.bam --algo ReadWriter fail.bam",
         "driver: extra argument \"stray\"\n", 1},
        {"--shard chr1:1-1000 --passthru" + run, "Non-sharded mode with --shard options\n", 1},
        {"--shard chr1:1-1000 --help" + run, "Non-sharded mode with --shard options\n", 1},
        {"-r ref.fa -i in.bam", "Please specify at least one algo.\n" + driverUsage(), 1},
        {"-r ref.fa -i in.bam --algo", "Missing algo name\n", 1, false},
        {"-r ref.fa -i in.bam --algo readwriter x.bam", "Unknown algo readwriter\n", 1, false},
        {"-r ref.fa -i in.bam --algo ReadWriter", "ReadWriter: missing output file\n", 1, false},
        {"-r ref.fa -i in.bam --algo ReadWriter ''", "ReadWriter: empty output file name", 1,
         false},
        // One file named by two algos, however it is spelt.
        {"-r ref.fa -i in.bam --algo ReadWriter dup.bam --algo ReadWriter ./dup.bam",
         "Output file ./dup.bam is named more than once\n", 1, false},
        {"-r ref.fa -i in.bam --algo ReadWriter dup.bam --algo ReadWriter ../" +
             std::filesystem::path(DriverData::get().dir.path).filename().string() + "/dup.bam",
         "/dup.bam is named more than once\n", 1, false},
        // One output named as the index written beside another, within an
        // algo or across two, however it is spelt.
        {"-r ref.fa -i in.bam --algo ReadWriter dup.bam --algo ReadWriter dup.bam.bai",
         "Output file dup.bam.bai would overwrite the index dup.bam.bai of output file dup.bam\n",
         1, false},
        {"-r ref.fa -i in.bam --algo ReadWriter ./dup.bam.bai --algo ReadWriter dup.bam",
         "Output file ./dup.bam.bai would overwrite the index dup.bam.bai of output file dup.bam\n",
         1, false},
        // Nor an index named through an option, as an output or as another index.
        {"-r ref.fa -i in.bam --algo ReadWriter --cram_write_options output_index_file=m.txt "
         "dup.bam --algo AlignmentStat m.txt",
         "Output file m.txt would overwrite the index m.txt of output file dup.bam\n", 1, false},
        {"-r ref.fa -i in.bam --algo ReadWriter --cram_write_options output_index_file=m.bai "
         "dup.bam --algo ReadWriter --output_format cram --cram_write_options "
         "output_index_file=./m.bai dup.cram",
         "Index ./m.bai of output file dup.cram would overwrite the index m.bai of output file "
         "dup.bam\n",
         1, false},
        // Every output, its indexes included, is checked before the pass.
        {"-r ref.fa -i pl.bam --algo QualCal -k known.vcf.gz nowhere/r.txt",
         "Error: Output file nowhere/r.txt cannot be written: No such file or directory\n", 1,
         false, true},
        {"-r ref.fa -i in.bam --algo Zorar --score_info score.txt.gz --metrics nowhere/m.txt "
         "dup.bam",
         "Error: Output file nowhere/m.txt cannot be written: No such file or directory\n", 1,
         false, true},
        {"-r ref.fa -i in.bam --algo ReadWriter --cram_write_options "
         "output_index_file=nowhere/i.bai dup.bam",
         "Error: Index nowhere/i.bai of output file dup.bam cannot be written: No such file or "
         "directory\n",
         1, false, true},
        {"-r ref.fa -i in.bam --algo ReadWriter nowhere/fail.bam",
         "Error: Output file nowhere/fail.bam cannot be written: No such file or directory\n", 1,
         false, true},
        {"-r ref.fa -i in.bam --algo ReadWriter dup.bam --algo AlignmentStat .",
         "Error: Output file . cannot be written: Is a directory\n", 1, false, true},
        // One input file given twice, however it is named, would count every read twice.
        {"-r ref.fa -i in.bam -i in.bam --algo ReadWriter dup.bam",
         "Error: Input files in.bam and in.bam are the same file\n", 1, false, true},
        {"-r ref.fa -i in.bam -i a.bam -i same.bam --algo ReadWriter dup.bam",
         "Error: Input files in.bam and same.bam are the same file\n", 1, false, true},
        {"-r nowhere.fa -i in.bam --algo ReadWriter fail.bam", "nowhere.fa", 1, false},
        {"-r ref.fa -i nowhere.bam --algo ReadWriter fail.bam", "nowhere.bam", 1, false},
        {"-r ref.fa -i in.bam --interval chrX:1-10 --algo ReadWriter fail.bam", "chrX", 1, false},
        {"--temp_dir nowhere/deeper" + run,
         "Failed to create temporary directory nowhere/deeper/job", 1, false},
        // chrU is in the reference but not in the input.
        {"--interval chrU:1-100" + run, "Unknown contig chrU, ignored\nEmpty input intervals\n", 1,
         false},
        // Failures of pool tasks end the run with 255.
        {"-r ref.fa -i in.bam --algo ReadWriter -",
         "Don't support using \"-\" as output file name\n", 255, false},
        {"--passthru" + run, "Algo ReadWriter does not support non-traversal mode\n", 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const DriverOutcome o = runDriver(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.exact) {
            EXPECT_EQ(o.err, c.err);
        } else {
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        }
        if (c.beforeReads) {
            EXPECT_EQ(o.err.find("\nreads: "), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find("progress "), std::string::npos) << o.err;
        }
        // Nothing is left of a failed run.
        EXPECT_EQ(hiddenNames(DriverData::get().dir.path), "");
        EXPECT_FALSE(std::filesystem::exists(DriverData::get().file("dup.bam")));
    }

    // A system temporary directory that is not one, needed when no output
    // has a directory to take the run's: named with what is wrong.
    const DriverOutcome tmp = runDriver("-r ref.fa -i in.bam --algo ReadWriter -",
                               "TMPDIR=" + DriverData::get().file("in.bam"));
    EXPECT_EQ(tmp.status, 1) << tmp.err;
    EXPECT_NE(tmp.err.find("Invalid temporary directory " + DriverData::get().file("in.bam") +
                           " (TMPDIR): Not a directory"),
              std::string::npos)
        << tmp.err;

    // An interval on a contig the input lacks is skipped; the others run.
    const DriverOutcome partial =
        runDriver("--interval chrU:1-100,chr2:1-50000 -r ref.fa -i in.bam --algo ReadWriter p.bam");
    EXPECT_EQ(partial.status, 0) << partial.err;
    EXPECT_NE(partial.err.find("Unknown contig chrU, ignored\n"), std::string::npos);
    EXPECT_TRUE(sameText(samtools("view p.bam"), samtools("view -M in.bam chr2:1-50000")));
}

// An output that cannot be opened is named with the system's reason: here
// its directory path passes through a regular file.
TEST(DriverRequests, AnOutputThatCannotBeOpenedSaysWhy) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    ASSERT_EQ(testsupport::run("cd " + quote(dir) + " && rm -rf op && mkdir op"), 0);
    const std::string contigs =
        "##contig=<ID=chr1,length=120000>\n##contig=<ID=chr2,length=90000>\n"
        "##contig=<ID=chr3,length=60000>\n##contig=<ID=chrU,length=5000>\n";
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    writeFile(dir + "/op/v.vcf", "##fileformat=VCFv4.2\n" + contigs + columns);
    writeFile(dir + "/op/recal.vcf",
              "##fileformat=VCFv4.2\n"
              "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
              "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">\n"
              "##INFO=<ID=culprit,Number=1,Type=String,Description=\"Worst annotation\">\n" +
                  contigs +
                  "##PlenarixCommandLine.VarCal=<ID=VarCal,Version=\"1\",Date=\"x\","
                  "CommandLine=\"v\">\n" +
                  columns);
    writeFile(dir + "/op/t.tranches",
              "# Variant quality score tranches file\n# Version number 5\n"
              "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,"
              "model,accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
              "99.00,1,1,2.0,2.0,1.0,T99,SNP,10,10,1.0\n");
    // A partial file of each merging caller.
    std::string part = "##fileformat=VCFv4.2\n" + contigs;
    for (const char* algo : {"VOrez", "ZAvuzevuredo", "Corsinth", "Rivavozeze", "DAROdovov"}) {
        part += std::string("##PlenarixCommandLine.") + algo + "=<ID=" + algo +
                ",Version=\"1\",Date=\"x\",CommandLine=\"c\">\n";
    }
    writeFile(dir + "/op/part.vcf", part + columns);
    ASSERT_EQ(testsupport::run("cd " + quote(dir) +
                               "/op && for f in v recal; do bgzip -f $f.vcf && tabix -p vcf "
                               "$f.vcf.gz || exit 1; done"),
              0);

    const std::string out = "in.bam/sub/o.vcf.gz";
    const std::string reads = "--interval chr1:1-3000 -r ref.fa -i in.bam --algo ";
    struct Case {
        std::string args;
        std::string message;
    };
    const std::string notDir = out + ": Not a directory\n";
    // The driver tries each output before the run; a merge writes while it
    // is built, and its writer says why.
    const std::string refused = "Error: Output file " + out + " cannot be written: Not a directory\n";
    const Case cases[] = {
        {reads + "VOrez --tumor_sample sampleA " + out, refused},
        {reads + "ZAvuzevuredo --tumor_sample sampleA " + out, refused},
        {reads + "ZAvuzevuredo --tumor_sample sampleA --area_info in.bam/sub/a.txt op/o.vcf.gz",
         "ZAvuzevuredo: failed to create area info file. in.bam/sub/a.txt: Not a directory\n"},
        {reads + "Rivavozeze " + out, refused},
        {"-r ref.fa --algo SVSolver --vcf op/v.vcf.gz " + out, refused},
        {"-r ref.fa --algo ApplyVarCal --vcf op/v.vcf.gz --recal op/recal.vcf.gz"
         " --tranches_file op/t.tranches " +
             out,
         refused},
        {"--algo VOrez --merge " + out + " op/part.vcf",
         "VOrez: Failed to open output file " + notDir},
        {"--algo ZAvuzevuredo --merge " + out + " op/part.vcf",
         "ZAvuzevuredo: Failed to open output file " + notDir},
        {"--algo Corsinth --merge " + out + " op/part.vcf",
         "Corsinth: Failed to open output file " + notDir},
        {"--algo Rivavozeze --merge " + out + " op/part.vcf",
         "Rivavozeze: Failed to open output file " + notDir},
        {"--algo DAROdovov --merge " + out + " op/part.vcf",
         "DAROdovov: Failed to open output file " + notDir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const DriverOutcome o = runDriver(c.args);
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(hiddenNames(dir + "/op"), "");
    }
}

// No output may be written over a file the run reads, its index included,
// however the output is named; the run is refused before it starts.
TEST(DriverRequests, AnOutputNeverOverwritesAnInput) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    ASSERT_EQ(testsupport::run("cd " + quote(dir) +
                               " && rm -rf ow && mkdir ow && ln -s ../in.bam ow/link.bam"
                               " && ln -s ../in.bam.bai ow/link.bam.bai"
                               " && ln in.bam ow/hard.bam && cp in.bam ow/pic.bam"
                               " && cp in.bam.bai ow/pic.bai"
                               " && ln -s ../ref.fa ow/sa.bait_bias_detail_metrics"
                               " && ln -s ../ref.fa.fai ow/vc.variant_calling_detail_metrics"),
              0);
    // What the metrics algos below read; their reports are opened while they
    // are built, before the outputs are checked.
    writeFile(dir + "/ow/t.interval_list",
              "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:120000\n@SQ\tSN:chr2\tLN:90000\n"
              "@SQ\tSN:chr3\tLN:60000\n@SQ\tSN:chrU\tLN:5000\nchr1\t101\t2000\t+\tt1\n");
    writeFile(dir + "/ow/v.vcf",
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=120000>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    ASSERT_EQ(
        testsupport::run("cd " + quote(dir) + " && bgzip -f ow/v.vcf && tabix -p vcf ow/v.vcf.gz"),
        0);
    struct Case {
        std::string args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"-r ref.fa -i in.bam --algo LocusCollector in.bam",
         "Output file in.bam would overwrite the input file in.bam\n"},
        {"-r ref.fa -i in.bam --algo AlignmentStat ref.fa",
         "Output file ref.fa would overwrite the reference file ref.fa\n"},
        {"-r ref.fa -i in.bam --algo ReadWriter ow/../in.bam",
         "Output file ow/../in.bam would overwrite the input file in.bam\n"},
        {"-r ref.fa -i in.bam --algo LocusCollector ow/link.bam",
         "Output file ow/link.bam would overwrite the input file in.bam\n"},
        {"-r ref.fa -i ow/link.bam --algo LocusCollector in.bam",
         "Output file in.bam would overwrite the input file ow/link.bam\n"},
        {"-r ref.fa -i in.bam --algo LocusCollector ow/hard.bam",
         "Output file ow/hard.bam would overwrite the input file in.bam\n"},
        {"-r ref.fa -i in.bam --algo AlignmentStat ref.fa.fai",
         "Output file ref.fa.fai would overwrite the index ref.fa.fai of reference file ref.fa\n"},
        {"-r ref.fa -i in.bam --algo ReadWriter fresh.bam --algo AlignmentStat in.bam.bai",
         "Output file in.bam.bai would overwrite the index in.bam.bai of input file in.bam\n"},
        {"-r ref.fa -i ow/pic.bam --algo ReadWriter ow/pic",
         "Index ow/pic.bai of output file ow/pic would overwrite the index ow/pic.bai of input "
         "file ow/pic.bam\n"},
        {"-r ref.fa -i in.bam --algo CoverageMetrics ref.fa",
         "Output file ref.fa would overwrite the reference file ref.fa\n"},
        {"-r ref.fa -i in.bam --algo HsMetricAlgo --targets_list ow/t.interval_list "
         "--baits_list ow/t.interval_list ow/link.bam",
         "Output file ow/link.bam would overwrite the input file in.bam\n"},
        {"-r ref.fa -i in.bam --algo WgsMetricsAlgo in.bam.bai",
         "Output file in.bam.bai would overwrite the index in.bam.bai of input file in.bam\n"},
        {"-r ref.fa -i in.bam --algo SequenceArtifactMetricsAlgo ow/sa",
         "Output file ow/sa.bait_bias_detail_metrics would overwrite the reference file ref.fa\n"},
        {"-r ref.fa -i in.bam --algo CollectVCMetrics --dbsnp ow/v.vcf.gz --vcf ow/v.vcf.gz ow/vc",
         "Output file ow/vc.variant_calling_detail_metrics would overwrite the index ref.fa.fai "
         "of reference file ref.fa\n"},
    };
    const std::string bam = readFile(dir + "/in.bam");
    const std::string bai = readFile(dir + "/in.bam.bai");
    const std::string fa = readFile(dir + "/ref.fa");
    const std::string fai = readFile(dir + "/ref.fa.fai");
    const std::string picBai = readFile(dir + "/ow/pic.bai");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const DriverOutcome o = runDriver(c.args);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        EXPECT_TRUE(readFile(dir + "/in.bam") == bam);
        EXPECT_TRUE(readFile(dir + "/in.bam.bai") == bai);
        EXPECT_TRUE(readFile(dir + "/ref.fa") == fa);
        EXPECT_TRUE(readFile(dir + "/ref.fa.fai") == fai);
        EXPECT_TRUE(readFile(dir + "/ow/pic.bai") == picBai);
        EXPECT_FALSE(std::filesystem::exists(dir + "/fresh.bam"));
        EXPECT_EQ(hiddenNames(dir), "");
        EXPECT_EQ(hiddenNames(dir + "/ow"), "");
    }
    // Names that only look alike are no collision.
    const DriverOutcome fine = runDriver("-r ref.fa -i ow/pic.bam --algo LocusCollector ow/pic.bam.score");
    EXPECT_EQ(fine.status, 0) << fine.err;
}

// Nor over a file an algo reads: known sites, panels, call sets, tables,
// partial files to merge. Every case names its victim "@" (its output names
// it too, or "%" with a suffix, a link to it); the run is refused with the
// algo, the option and the file named, and the victim is left as it was.
TEST(DriverRequests, AnOutputNeverOverwritesAFileAnAlgoReads) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    ASSERT_EQ(testsupport::run("cd " + quote(dir) + " && rm -rf iv && mkdir iv"), 0);
    const std::string contigs =
        "##contig=<ID=chr1,length=120000>\n##contig=<ID=chr2,length=90000>\n"
        "##contig=<ID=chr3,length=60000>\n##contig=<ID=chrU,length=5000>\n";
    writeFile(dir + "/iv/v.vcf",
              "##fileformat=VCFv4.2\n" + contigs +
                  "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsampleA\n");
    writeFile(dir + "/iv/t.interval_list",
              "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:120000\n@SQ\tSN:chr2\tLN:90000\n"
              "@SQ\tSN:chr3\tLN:60000\n@SQ\tSN:chrU\tLN:5000\nchr1\t101\t2000\t+\tt1\n");
    writeFile(dir + "/iv/t.bed", "chr1\t100\t2000\tt1\nchr2\t100\t2000\tt2\n");
    writeFile(dir + "/iv/t.tsv", "contig\tstart\tstop\tname\tsampleA\nchr1\t101\t2000\tt1\t7\n");
    writeFile(dir + "/iv/t.txt", "r1\nr2\n");
    writeFile(dir + "/iv/t.refgene",
              "585\tNM_1\tchr1\t+\t100\t900\t200\t800\t1\t100,\t900,\t0\tG1\tcmpl\tcmpl\t0,\n");
    ASSERT_EQ(testsupport::run("cd " + quote(dir) +
                               "/iv && bgzip -f v.vcf && tabix -p vcf v.vcf.gz"
                               " && cp v.vcf.gz t.vcf.gz && cp v.vcf.gz.tbi t.vcf.gz.tbi"
                               " && cp ../in.bam t.bam && cp ../in.bam.bai t.bam.bai"
                               // QualCal needs the platform of the reads.
                               " && samtools view -H t.bam | sed 's/SM:sampleA/&\tPL:ILLUMINA/'"
                               " > pl.sam && samtools reheader pl.sam t.bam > pl.bam"
                               " && samtools index pl.bam"),
              0);
    // What Zorar and QualCal read while they are built: a score file and
    // partial files of earlier runs (Zorar's taking the unplaced reads too,
    // which a merge refuses to leave out).
    for (const char* args :
         {"-r ref.fa -i in.bam --algo LocusCollector iv/t.score.gz",
          "--shard chr3:1-60000,NO_COOR -r ref.fa -i in.bam --algo Zorar --score_info iv/t.score.gz"
          " --metrics iv/t.metrics iv/z.bam",
          "--shard chr3:1-60000 -r ref.fa -i iv/pl.bam --algo QualCal iv/t.table"}) {
        const DriverOutcome o = runDriver(args);
        ASSERT_EQ(o.status, 0) << args << "\n" << o.err;
    }

    // Victims are made from these; a text one with "@" replaced by its name.
    struct Template {
        std::string extension;
        std::string text;  // empty: a copy of iv/t<extension> and its indexes
    };
    const Template vcf{".vcf.gz", ""}, bam{".bam", ""}, list{".interval_list", ""},
        bed{".bed", ""}, tsv{".tsv", ""}, txt{".txt", ""}, refgene{".refgene", ""},
        score{".score.gz", ""}, metrics{".metrics", ""}, table{".table", ""},
        split{".split", "@\tsampleA\n"},
        param{".json",
              "{\"TruthVCF\": \"iv/v.vcf.gz\", \"InputVCF\": \"iv/v.vcf.gz\", \"Features\": "
              "\"QUAL\", \"Model_Params_File\": \"iv/model.out\", \"Tuning_Info\": \"@\"}"};
    struct Case {
        std::string args;
        Template victim;
        std::string read;    // what the victim is to the run
        std::string suffix;  // the output that hits it is "%" and this, a link to it
    };
    const std::string run = "-r ref.fa -i in.bam --algo ";
    const std::string somatic = run + "VOrez --tumor_sample sampleA ";
    const std::string tumor = run + "ZAvuzevuredo --tumor_sample sampleA ";
    const std::string corsinth = run + "Corsinth --tumor_sample sampleA ";
    const std::string recal = " --resource_param r,known=false,training=true,truth=true,prior=10"
                              " --tranches_file iv/o.tranches --annotation QD ";
    const std::string tnCnv = "-r ref.fa -i in.bam --interval chr1:1-50000 --algo TNcnv"
                              " --tumor_sample sampleA --normal_sample sampleA ";
    const std::vector<Case> cases = {
        {somatic + "--dbsnp @ @", vcf, "VOrez --dbsnp file"},
        {somatic + "--cosmic @ @", vcf, "VOrez --cosmic file"},
        {somatic + "--pon @ @", vcf, "VOrez --pon file"},
        {"--algo VOrez --merge @ @", vcf, "VOrez --merge partial file"},
        {tumor + "--dbsnp @ @", vcf, "ZAvuzevuredo --dbsnp file"},
        {tumor + "--cosmic @ @", vcf, "ZAvuzevuredo --cosmic file"},
        {tumor + "--pon @ @", vcf, "ZAvuzevuredo --pon file"},
        {"--algo ZAvuzevuredo --merge @ @", vcf, "ZAvuzevuredo --merge partial file"},
        {corsinth + "--dbsnp @ @", vcf, "Corsinth --dbsnp file"},
        {corsinth + "--pon @ @", vcf, "Corsinth --pon file"},
        {corsinth + "--given @ @", vcf, "Corsinth --given file"},
        {corsinth + "--sv_solver --pre_output @ --sv_data_tmp_output iv/v.vcf.gz"
                    " --sv_mate_tmp_output iv/v.vcf.gz @",
         vcf, "Corsinth --pre_output file"},
        {"--algo Corsinth --merge @ @", vcf, "Corsinth --merge partial file"},
        {run + "Rivavozeze --dbsnp @ @", vcf, "Rivavozeze --dbsnp file"},
        {run + "Rivavozeze --given @ @", vcf, "Rivavozeze --given file"},
        {"--algo Rivavozeze --merge @ @", vcf, "Rivavozeze --merge partial file"},
        {run + "Brevalt --dbsnp @ @", vcf, "Brevalt --dbsnp file"},
        {run + "Genotyper --dbsnp @ @", vcf, "Genotyper --dbsnp file"},
        {"-r ref.fa --algo DAROdovov -v @ @", vcf, "DAROdovov gVCF input file"},
        {"-r ref.fa --algo DAROdovov --split_by_sample @ iv/o.vcf.gz iv/v.vcf.gz", split,
         "DAROdovov --split_by_sample file"},
        {"--algo DAROdovov --merge @ @", vcf, "DAROdovov --merge partial file"},
        {run + "ContaminationAssessment --pop_vcf @ --genotype_vcf iv/v.vcf.gz @", vcf,
         "ContaminationAssessment --pop_vcf file"},
        {run + "ContaminationAssessment --pop_vcf iv/v.vcf.gz --genotype_vcf @ @", vcf,
         "ContaminationAssessment --genotype_vcf file"},
        {run + "SequenceArtifactMetricsAlgo --dbsnp @ %", vcf,
         "SequenceArtifactMetricsAlgo --dbsnp file", ".bait_bias_detail_metrics"},
        {run + "CoverageMetrics --gene_list @ @", refgene, "CoverageMetrics --gene_list file"},
        {run + "HsMetricAlgo --targets_list @ --baits_list iv/t.interval_list @", list,
         "HsMetricAlgo --targets_list file"},
        {run + "HsMetricAlgo --targets_list iv/t.interval_list --baits_list @ @", list,
         "HsMetricAlgo --baits_list file"},
        {"-r ref.fa --algo CollectVCMetrics --dbsnp iv/v.vcf.gz --vcf @ %", vcf,
         "CollectVCMetrics --vcf file", ".variant_calling_summary_metrics"},
        {"-r ref.fa --algo CollectVCMetrics --dbsnp @ --vcf iv/v.vcf.gz %", vcf,
         "CollectVCMetrics --dbsnp file", ".variant_calling_detail_metrics"},
        {run + "TNModelTrain --param @", param, "TNModelTrain --param file"},
        {"-r ref.fa -i in.bam --algo CNV --target @ --pon iv/v.vcf.gz @", bed, "CNV --target file"},
        {"-r ref.fa --algo CNV --target iv/t.bed --create_coverage --coverage @ @", tsv,
         "CNV --coverage file"},
        {"-r ref.fa -i in.bam --algo CNV --target iv/t.bed --pon @ @", vcf, "CNV --pon file"},
        {"-r ref.fa -i @ --algo CNV --target iv/t.bed --pon iv/v.vcf.gz @", bam, "input file"},
        {"-r ref.fa -i @ --algo CNV --target iv/t.bed --create_pon @", bam, "input file"},
        {"-r ref.fa -i in.bam --algo CNV --target @ --create_pon --debug 1 %", bed,
         "CNV --target file", ".QC.logNorm.txt"},
        {"-r ref.fa -i in.bam --algo CNV --target iv/t.bed --pon iv/v.vcf.gz --dump_pon %"
         " --algo Realigner --known_sites @ iv/r.bam",
         vcf, "Realigner --known_sites file", ".pon_targetVar.txt"},
        {tnCnv + "--tan_normal @ --cnv iv/t.txt %", tsv, "TNcnv --tan_normal file", ".seg"},
        {tnCnv + "--tan_normal iv/t.tsv --cnv @ %", txt, "TNcnv --cnv file", "_tumor.het"},
        {tnCnv + "--tan_normal iv/t.tsv --cnv iv/t.txt --tumor_het @ %", txt,
         "TNcnv --tumor_het file", ".cr.param"},
        {"-r ref.fa --algo SVSolver --vcf @ @", vcf, "SVSolver --vcf file"},
        {"-r ref.fa --algo VarCal --vcf @ --resource iv/v.vcf.gz" + recal + "@", vcf,
         "VarCal --vcf file"},
        {"-r ref.fa --algo VarCal --vcf iv/v.vcf.gz --resource @" + recal + "@", vcf,
         "VarCal --resource file"},
        {"-r ref.fa --algo VarCal --vcf iv/v.vcf.gz --resource iv/v.vcf.gz --aggregate_data @" +
             recal + "@",
         vcf, "VarCal --aggregate_data file"},
        {"-r ref.fa --algo ApplyVarCal --vcf @ --recal iv/v.vcf.gz --tranches_file iv/t.txt @",
         vcf, "ApplyVarCal --vcf file"},
        {"-r ref.fa --algo ApplyVarCal --vcf iv/v.vcf.gz --recal @ --tranches_file iv/t.txt @",
         vcf, "ApplyVarCal --recal file"},
        {"-r ref.fa --algo ApplyVarCal --vcf iv/v.vcf.gz --recal iv/t.vcf.gz --tranches_file @ @",
         txt, "ApplyVarCal --tranches_file file"},
        {"-r ref.fa --algo VariantEvaluator --eval @ @", vcf, "VariantEvaluator --eval file"},
        {"-r ref.fa --algo VariantEvaluator --eval iv/v.vcf.gz --comp @ @", vcf,
         "VariantEvaluator --comp file"},
        {"-r ref.fa --algo VariantEvaluator --eval iv/v.vcf.gz --dbsnp @ @", vcf,
         "VariantEvaluator --dbsnp file"},
        {"-r ref.fa -i iv/pl.bam --algo QualCal --known_sites @ @", vcf, "QualCal --known_sites file"},
        {"--algo QualCal --merge @ @", table, "QualCal --merge partial file"},
        {"--algo QualCal --plot --before @ @", table, "QualCal --before file"},
        {run + "Zorar --score_info @ @", score, "Zorar --score_info file"},
        // The names are written from the start.
        {run + "Zorar --score_info @ --output_dup_read_name @", score, "Zorar --score_info file"},
        {run + "Zorar --dup_read_name @ @", txt, "Zorar --dup_read_name file"},
        {"--algo Zorar --merge @ @", metrics, "Zorar --merge partial file"},
        {run + "Realigner --known_sites @ @", vcf, "Realigner --known_sites file"},
        {run + "Realigner --interval_list @ @", list, "Realigner --interval_list file"},
        // Another algo's output, an index beside it included.
        {run + "Realigner --known_sites @ iv/r.bam --algo AlignmentStat @", vcf,
         "Realigner --known_sites file"},
        {run + "Realigner --known_sites @ iv/r.bam --algo AlignmentStat %.vcf.gz.tbi", vcf,
         "index @.tbi of Realigner --known_sites file", ".vcf.gz.tbi"},
    };
    struct Run {
        std::string victim, made, index, args, message;
        DriverOutcome outcome;
    };
    std::vector<Run> runs(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Run& r = runs[i];
        SCOPED_TRACE(c.args);
        r.victim = "iv/r" + std::to_string(i) + c.victim.extension;
        if (c.victim.text.empty()) {
            ASSERT_EQ(testsupport::run("cd " + quote(dir) + " && for x in '' .tbi .bai; do"
                                       " if [ -e iv/t" + c.victim.extension + "$x ]; then cp iv/t" +
                                       c.victim.extension + "$x " + r.victim + "$x; fi; done"),
                      0);
        } else {
            std::string text = c.victim.text;
            for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, r.victim);
            writeFile(dir + "/" + r.victim, text);
        }
        r.made = readFile(dir + "/" + r.victim);
        ASSERT_FALSE(r.made.empty());
        r.index = readFile(dir + "/" + r.victim + ".tbi");
        std::string read = c.read;
        if (const size_t at = read.find('@'); at != std::string::npos) read.replace(at, 1, r.victim);
        const std::string link = "iv/l" + std::to_string(i);
        std::string output = r.victim;
        if (!c.suffix.empty()) {
            // A link to the victim, or for an index row to its index.
            const bool index = read.rfind("index", 0) == 0;
            output = link + c.suffix;
            std::filesystem::create_symlink(
                "r" + std::to_string(i) + c.victim.extension + (index ? ".tbi" : ""),
                dir + "/" + output);
        }
        r.args = c.args;
        for (size_t at; (at = r.args.find('%')) != std::string::npos;) r.args.replace(at, 1, link);
        for (size_t at; (at = r.args.find('@')) != std::string::npos;) r.args.replace(at, 1, r.victim);
        r.message = "Output file " + output + " would overwrite the " + read + " " + r.victim + "\n";
    }
    // Each run has a victim of its own: a few run at once.
    const auto drive = [&](Run& r, size_t i) {
        const std::string err = "iv/e" + std::to_string(i) + ".txt";
        capture("cd " + quote(dir) + " && " + quote(DRIVER) + " " + r.args + " 2>" + err,
                &r.outcome.status);
        r.outcome.err = readFile(dir + "/" + err);
    };
    for (size_t first = 0; first < runs.size(); first += 4) {
        std::vector<std::thread> batch;
        for (size_t i = first; i < std::min(first + 4, runs.size()); ++i)
            batch.emplace_back(drive, std::ref(runs[i]), i);
        for (std::thread& t : batch) t.join();
    }
    for (const Run& r : runs) {
        SCOPED_TRACE(r.args);
        EXPECT_EQ(r.outcome.status, 1) << r.outcome.err;
        EXPECT_NE(r.outcome.err.find(r.message), std::string::npos) << r.outcome.err;
        EXPECT_TRUE(readFile(dir + "/" + r.victim) == r.made);
        EXPECT_TRUE(readFile(dir + "/" + r.victim + ".tbi") == r.index);
    }
    EXPECT_EQ(hiddenNames(dir + "/iv"), "");
}

TEST(DriverRequests, AnIntervalOrShardSelectingNothingIsAnError) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    writeFile(dir + "/empty.bed", "");
    writeFile(dir + "/tracks.bed", "track name=x\n# nothing here\nbrowser position chr1\n");
    writeFile(dir + "/header.interval_list", "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:120000\n");
    const std::string run = " -r ref.fa -i in.bam --algo ReadWriter none.bam";
    struct Case {
        std::string args;
        std::string err;  // a part of standard error naming the text or file
    };
    const std::vector<Case> cases = {
        {"--interval ''", "No interval in interval string \"\""},
        {"--interval ,", "No interval in interval string \",\""},
        {"--interval ,,,", "No interval in interval string \",,,\""},
        {"--interval :1-5", "Failed to parse interval string :1-5"},
        {"--interval chr1:1--5", "Failed to parse interval string chr1:1--5"},
        {"--interval empty.bed", "Interval file empty.bed holds no interval"},
        {"--interval tracks.bed", "Interval file tracks.bed holds no interval"},
        // Loadable, yet nothing is left to traverse.
        {"--interval header.interval_list", "Interval header.interval_list selects no bases"},
        {"--interval chr1:5-4", "Interval chr1:5-4 selects no bases"},
        {"--shard ''", "No interval in --shard value \"\""},
        {"--shard ,", "No interval in --shard value \",\""},
        // A contig the reference lacks, mistyped, is refused before the pass.
        {"--shard chrNOPE", "Shard: Contig chrNOPE is not present in reference\n"},
        {"--shard chr1:1-1000,chrNOPE:5-9", "Shard: Contig chrNOPE is not present in reference\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const DriverOutcome o = runDriver(c.args + run);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("\nreads: "), std::string::npos) << o.err;
        EXPECT_FALSE(std::filesystem::exists(dir + "/none.bam"));
        EXPECT_EQ(hiddenNames(dir), "");
        std::filesystem::remove(dir + "/none.bam");
    }
}

TEST(DriverRequests, EveryReadFilterValueIsChecked) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    const std::string run = " -r ref.fa -i in.bam --algo ReadWriter none.bam";
    for (const std::string spec :
         {"MapQualFilter,min_map_qual=abc", "MapQualFilter,min_map_qual=-1",
          "MapQualFilter,min_map_qual=256",
          "MapQualFilter,min_map_qual=", "OverclippingFilter,min_align_len=1e3",
          "OverclippingFilter,min_align_len=-1", "OverclippingFilter,count_both_ends=maybe"}) {
        SCOPED_TRACE(spec);
        const DriverOutcome o = runDriver("--read_filter " + spec + run);
        EXPECT_EQ(o.status, 1) << o.err;
        // The filter, the option and the value.
        const size_t comma = spec.find(','), eq = spec.find('=');
        const std::string filter = spec.substr(0, comma);
        const std::string option = spec.substr(comma + 1, eq - comma - 1);
        const std::string value = spec.substr(eq + 1);
        const std::vector<std::string> lines = testsupport::lines(o.err);
        ASSERT_FALSE(lines.empty());
        const std::string& first = lines[0];
        EXPECT_EQ(first.find("Error: " + filter + ": "), 0u) << first;
        EXPECT_NE(first.find(" " + option + " "), std::string::npos) << first;
        EXPECT_NE(first.find(" " + value), std::string::npos) << first;
        EXPECT_NE(o.err.find("Invalid read filter string \"" + spec + "\""), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir + "/none.bam"));
        std::filesystem::remove(dir + "/none.bam");
    }
}

// corrupt.bam: in.bam with 64 bytes zeroed half-way, and in.bam's index.
void makeCorruptInput() {
    const std::string dir = DriverData::get().dir.path;
    std::string bam = readFile(dir + "/in.bam");
    ASSERT_GT(bam.size(), 100000u);
    std::fill(bam.begin() + std::ptrdiff_t(bam.size() / 2),
              bam.begin() + std::ptrdiff_t(bam.size() / 2 + 64), '\0');
    writeFile(dir + "/corrupt.bam", bam);
    writeFile(dir + "/corrupt.bam.bai", readFile(dir + "/in.bam.bai"));
}

// short.fa: ref.fa ending at chr2's base 45000, with ref.fa's index, which
// gives chr2 90000 bases.
void makeShortReference() {
    const std::string dir = DriverData::get().dir.path;
    const std::vector<std::string> chr2 =
        testsupport::splitTabs(testsupport::lines(readFile(dir + "/ref.fa.fai")).at(1));
    ASSERT_EQ(chr2.at(0), "chr2");
    const long cut = std::stol(chr2.at(2)) + 45000 / 60 * 61;
    ASSERT_EQ(testsupport::run("cd " + quote(dir) + " && head -c " + std::to_string(cut) +
                               " ref.fa > short.fa && cp ref.fa.fai short.fa.fai"),
              0);
}

TEST(DriverRequests, AFailedRunLeavesNoOutputLookingComplete) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    // A complete earlier output with its index is overwritten by a run whose
    // input breaks half-way.
    ASSERT_EQ(runDriver("-t 4 -r ref.fa -i in.bam --algo ReadWriter broken.bam").status, 0);
    ASSERT_NO_FATAL_FAILURE(makeCorruptInput());

    const std::string earlier = readFile(dir + "/broken.bam");
    const std::string earlierIndex = readFile(dir + "/broken.bam.bai");

    // A read error in a walker thread ends the run; the unfinished data, its
    // shard files and the run's directory go, and the earlier output and
    // its index stay as they were.
    const DriverOutcome o = runDriver("-t 4 -r ref.fa -i corrupt.bam --algo ReadWriter broken.bam");
    EXPECT_EQ(o.status, 255) << o.err;
    EXPECT_TRUE(readFile(dir + "/broken.bam") == earlier);
    EXPECT_TRUE(readFile(dir + "/broken.bam.bai") == earlierIndex);
    EXPECT_EQ(hiddenNames(dir, ".broken"), "");
}

TEST(DriverRequests, AReferenceShorterThanItsIndexEndsTheRunWithoutOutputs) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    ASSERT_NO_FATAL_FAILURE(makeShortReference());
    // A CRAM input, whose reads are decoded with the reference's bases, and
    // read groups with the platform that QualCal needs.
    ASSERT_EQ(testsupport::run("cd " + quote(dir) +
                               " && samtools view -C -T ref.fa -o in.cram in.bam"
                               " && samtools index in.cram"
                               " && samtools view -H in.bam | sed 's/SM:sampleA/&\tPL:ILLUMINA/'"
                               " > pl.sam && samtools reheader pl.sam in.bam > pl.bam"
                               " && samtools index pl.bam"),
              0);
    struct Case {
        const char* algo;
        std::vector<std::string> outputs;
        const char* input = "in.bam";
    };
    const std::vector<Case> cases = {
        {"Genotyper", {"out.vcf.gz"}},
        {"Rivavozeze", {"out.vcf.gz"}},
        {"AlignmentStat", {"aln.txt"}},
        {"QualCal", {"table.txt"}, "pl.bam"},
        {"GCBias --summary short/gc_summary.txt", {"gc.txt"}},
        {"AlignmentStat", {"aln.txt"}, "in.cram"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.algo) + " " + c.input);
        ASSERT_EQ(testsupport::run("cd " + quote(dir) + " && rm -rf short && mkdir short"), 0);
        std::string outputs;
        for (const std::string& output : c.outputs) outputs += " short/" + output;
        const DriverOutcome o =
            runDriver("-t 4 -r short.fa -i " + std::string(c.input) +
                   " --interval chr2:40001-50000 --algo " + std::string(c.algo) + outputs);
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find("Error: Truncated contig chr2 in FASTA file short.fa\n"),
                  std::string::npos)
            << o.err;
        // Neither outputs, indexes, reports nor hidden parts.
        EXPECT_EQ(capture("ls -A " + quote(dir + "/short")), "");
    }
}

// A BGZF VCF input cut short with its index left whole is an input error of
// the set-up, named with what is wrong, rather than a failed seek in a walker.
TEST(DriverRequests, ATruncatedVcfInputEndsTheSetUp) {
    REQUIRE_DRIVER_DATA();
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    const std::string dir = DriverData::get().dir.path;
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=120000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int pos = 10; pos < 120000; pos += 20)
        text += "chr1\t" + std::to_string(pos) + "\trs" + std::to_string(pos) +
                "\tA\tC\t50\tPASS\tDP=" + std::to_string(pos % 97) + "\n";
    ASSERT_EQ(testsupport::run("cd " + quote(dir) + " && rm -rf tv && mkdir tv"), 0);
    writeFile(dir + "/tv/whole.vcf", text);
    ASSERT_EQ(testsupport::run("cd " + quote(dir) +
                               "/tv && bgzip -f whole.vcf && tabix -p vcf whole.vcf.gz"
                               " && cp whole.vcf.gz.tbi cut.vcf.gz.tbi"),
              0);
    const std::string whole = readFile(dir + "/tv/whole.vcf.gz");
    writeFile(dir + "/tv/cut.vcf.gz", whole.substr(0, whole.size() / 2));
    // Over the second half, whose blocks are gone.
    const DriverOutcome o = runDriver(
        "-r ref.fa -i in.bam --interval chr1:100000-110000 --algo CollectVCMetrics "
        "--dbsnp tv/whole.vcf.gz --vcf tv/cut.vcf.gz tv/vc");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(
        o.err.find(
            "Error: Truncated or damaged vcf file tv/cut.vcf.gz: its index tv/cut.vcf.gz.tbi has "
            "records of contig chr1 past the end of the file (" +
            std::to_string(whole.size() / 2) + " bytes)\n"),
        std::string::npos)
        << o.err;
    EXPECT_EQ(capture("ls -A " + quote(dir + "/tv")),
              "cut.vcf.gz\ncut.vcf.gz.tbi\nwhole.vcf.gz\nwhole.vcf.gz.tbi\n");
}

// A VCF input in a form that is not read (BCF, compressed or not; a
// compressed VCF with a .csi index only; a plain one without its .idx) ends
// the run as a set-up error, status 1, naming the file and what makes it
// readable, with nothing written: whether the algo opens it while it is built
// or in its init, also from nested tasks (DAROdovov's inputs).
TEST(DriverRequests, AVcfInputInAFormNotReadEndsTheSetUp) {
    REQUIRE_DRIVER_DATA();
    REQUIRE_PROGRAM("bcftools");
    const std::string dir = DriverData::get().dir.path;
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=120000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int pos = 100; pos < 120000; pos += 500)
        text +=
            "chr1\t" + std::to_string(pos) + "\trs" + std::to_string(pos) + "\tA\tC\t50\tPASS\t.\n";
    ASSERT_EQ(testsupport::run("cd " + quote(dir) + " && rm -rf vf && mkdir vf vf/out"), 0);
    writeFile(dir + "/vf/plain.vcf", text);
    writeFile(dir + "/vf/t.txt", "# Variant quality score tranches file\n# Version number 5\n");
    ASSERT_EQ(
        testsupport::run("cd " + quote(dir) +
                         "/vf && bcftools view -Oz -o sites.vcf.gz plain.vcf"
                         " && bcftools index -t sites.vcf.gz"
                         " && bcftools view -Ob -o sites.bcf plain.vcf && bcftools index sites.bcf"
                         " && bcftools view -Ou -o raw.bcf plain.vcf"
                         " && cp sites.vcf.gz csi.vcf.gz && bcftools index -c csi.vcf.gz"),
        0);
    const std::string bcf = "Error: Unsupported format BCF for vcf file ";
    const std::string bcfFix =
        ": write it as a bgzip-compressed vcf (bcftools view -Oz) and index that with tabix -p "
        "vcf\n";
    struct Case {
        std::string algo;  // the input is {F}
        std::string input;
        std::string message;
    };
    const std::string dbsnp = "Rivavozeze --dbsnp {F} vf/out/calls.vcf.gz";
    const Case cases[] = {
        {dbsnp, "vf/sites.bcf", bcf + "vf/sites.bcf" + bcfFix},
        {dbsnp, "vf/raw.bcf", bcf + "vf/raw.bcf" + bcfFix},
        {dbsnp, "vf/csi.vcf.gz",
         "Error: Missing index for vcf file vf/csi.vcf.gz: its .csi index is not read; make its "
         "index vf/csi.vcf.gz.tbi with tabix -p vcf\n"},
        {dbsnp, "vf/plain.vcf",
         "Error: Missing index for vcf file vf/plain.vcf: a plain vcf file is read with its index "
         "vf/plain.vcf.idx; compress it with bgzip and index it with tabix -p vcf\n"},
        // Opened while the algo is built.
        {"QualCal -k {F} vf/out/table.txt", "vf/sites.bcf", bcf + "vf/sites.bcf" + bcfFix},
        // Opened in the init, by nested tasks.
        {"DAROdovov -v {F} vf/out/joint.vcf.gz", "vf/sites.bcf", bcf + "vf/sites.bcf" + bcfFix},
        {"ApplyVarCal --vqsr_model var_type=SNP,tranches_file=vf/t.txt,recal={F},sensitivity=99 "
         "-v vf/sites.vcf.gz vf/out/applied.vcf.gz",
         "vf/sites.bcf", bcf + "vf/sites.bcf" + bcfFix},
    };
    for (const Case& c : cases) {
        std::string algo = c.algo;
        algo.replace(algo.find("{F}"), 3, c.input);
        SCOPED_TRACE(algo);
        const DriverOutcome o = runDriver("-t 2 -r ref.fa -i in.bam --algo " + algo);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(capture("ls -A " + quote(dir + "/vf/out")), "");
    }
}

// Runs the runDriver through a shell that first prepares <base>/job<pid>: exec
// keeps the shell's process id.
DriverOutcome driverWithJobDir(const std::string& prepare, const std::string& args) {
    return shell("sh -c " + quote(prepare + " && exec " + quote(DRIVER) + " " + args));
}

TEST(DriverRequests, TheTemporaryDirectoryIsPrivate) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    const std::string run = "-t 2 -r ref.fa -i in.bam --algo ReadWriter tmp.bam";
    testsupport::run("cd " + quote(dir) + " && rm -rf base other && mkdir base other");

    // Created and removed again; the environment gives the base, the option
    // overrides it.
    for (const auto& [env, option] : std::vector<std::pair<std::string, std::string>>{
             {"PLENARIX_TMPDIR=base", ""}, {"PLENARIX_TMPDIR=nowhere", "--temp_dir base "}}) {
        const DriverOutcome o = runDriver(option + run, env);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(capture("cd " + quote(dir) + " && ls -A base"), "");
        expectSameAsInput("tmp.bam");
    }

    // A run that fails after set-up removes it too. (It is made 0700: see
    // the interrupted runs below.)
    const DriverOutcome failed = runDriver("--temp_dir base -r ref.fa -i in.bam --algo ReadWriter -");
    ASSERT_EQ(failed.status, 255);
    EXPECT_EQ(capture("cd " + quote(dir) + " && ls -A base"), "");

    // An existing directory is used only when it is this user's and private.
    struct Case {
        std::string prepare;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{
             {"mkdir -m 700 base/job$$", true},
             {"mkdir -m 755 base/job$$", true},
             {"mkdir -m 777 base/job$$", false},
             {"mkdir -m 770 base/job$$", false},
             {"ln -s ../other base/job$$", false},
             {"touch base/job$$", false},
         }) {
        SCOPED_TRACE(c.prepare);
        const DriverOutcome o =
            driverWithJobDir("cd " + quote(dir) + " && " + c.prepare, "--temp_dir base " + run);
        EXPECT_EQ(o.status, c.accepted ? 0 : 1) << o.err;
        if (!c.accepted) {
            EXPECT_NE(o.err.find("Temporary directory base/job"), std::string::npos);
        }
        testsupport::run("cd " + quote(dir) + " && rm -rf base/* other/*");
    }
    if (::geteuid() == 0) {
        const DriverOutcome o = driverWithJobDir(
            "cd " + quote(dir) + " && mkdir -m 700 base/job$$ && chown nobody base/job$$",
            "--temp_dir base " + run);
        EXPECT_EQ(o.status, 1) << o.err;
        testsupport::run("cd " + quote(dir) + " && rm -rf base/*");
    }
}

TEST(DriverOutputs, ShardFilesStayInTheRunsOwnDirectory) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    // The names shard files once had beside the output, planted as links to
    // a file that must survive.
    ASSERT_EQ(testsupport::run("cd " + quote(dir) +
                               " && rm -rf own && mkdir own && echo precious > own/victim.txt"
                               " && for i in 0 1 2 3 4 5 6 7 8 9; do"
                               " ln -s victim.txt own/out.bam_$i; done"),
              0);
    const DriverOutcome o = runDriver("-t 4 -r ref.fa -i in.bam --algo ReadWriter own/out.bam");
    ASSERT_EQ(o.status, 0) << o.err;
    // Compared as a truth value: a clobbered file is a long binary text.
    EXPECT_TRUE(readFile(dir + "/own/victim.txt") == "precious\n");
    EXPECT_TRUE(readFile(dir + "/own/out.bam_0") == "precious\n");
    expectSameAsInput("own/out.bam");
    EXPECT_EQ(hiddenNames(dir + "/own"), "");

    // Two runs writing one output at the same time: whichever renames last,
    // the file is complete.
    const std::string run =
        quote(DRIVER) + " -t 3 -r ref.fa -i in.bam --algo ReadWriter own/twice.bam";
    const DriverOutcome both =
        shell("(" + run + " & p=$!; " + run + "; b=$?; wait $p; a=$?; exit $((a | b)))");
    ASSERT_EQ(both.status, 0) << both.err;
    expectSameAsInput("own/twice.bam");
    EXPECT_EQ(hiddenNames(dir + "/own"), "");
}

TEST(DriverOutputs, AnOutputTakesItsNameOnlyTogetherWithItsIndex) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path + "/idx";
    struct Case {
        const char* prepare;  // in an empty directory
        const char* options;
        const char* message;  // a part of standard error naming the file
        int status = 255;
    };
    for (const Case& c : std::vector<Case>{
             {"cp ../in.bam out.bam && mkdir out.bam.bai", "", "out.bam.bai: Is a directory"},
             // Refused before the run: the output itself is tried then.
             {"mkdir out.bam", "", "Output file idx/out.bam cannot be written: Is a directory", 1},
             // The disk fills while the index is written (through a link, so
             // that nothing can remove the device itself).
             {"cp ../in.bam out.bam && ln -s /dev/full out.bam.bai", "",
              "out.bam.bai, No space left on device"},
         }) {
        SCOPED_TRACE(c.prepare);
        ASSERT_EQ(testsupport::run("rm -rf " + quote(dir) + " && mkdir " + quote(dir) + " && cd " +
                                   quote(dir) + " && " + c.prepare),
                  0);
        const std::string before = capture("ls -A " + quote(dir));
        const bool hadFile = std::filesystem::is_regular_file(dir + "/out.bam");
        const std::string earlier = hadFile ? readFile(dir + "/out.bam") : "";
        const DriverOutcome o = runDriver(std::string("-t 4 -r ref.fa -i in.bam --algo ReadWriter ") +
                                 c.options + " idx/out.bam");
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        // What was there stays as it was, and nothing else is left.
        EXPECT_EQ(capture("ls -A " + quote(dir)), before);
        if (hadFile) {
            EXPECT_TRUE(readFile(dir + "/out.bam") == earlier);
        }
    }
}

TEST(DriverOutputs, ACramTakesItsNameOnlyOnceCompleteWithItsIndexes) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    ASSERT_NO_FATAL_FAILURE(makeCorruptInput());
    ASSERT_NO_FATAL_FAILURE(makeShortReference());
    writeFile(dir + "/fail.py",
              "class Algo:\n"
              "    def __init__(self, context): pass\n"
              "    def open(self): pass\n"
              "    def engine(self, context): return Engine()\n"
              "    def accumulate(self, value): raise RuntimeError('merging fails')\n"
              "    def close(self): pass\n"
              "class Engine:\n"
              "    def start(self): pass\n"
              "    def step(self, start, end): pass\n"
              "    def stop(self): return None\n");
    ASSERT_EQ(runDriver("-t 4 -i in.bam --algo LocusCollector score.txt.gz").status, 0);
    struct Case {
        std::string args;
        std::string err;  // a part of standard error
    };
    const std::vector<Case> cases = {
        {"-r ref.fa -i corrupt.bam --algo ReadWriter cram/out.cram", "corrupt.bam"},
        {"-r ref.fa -i corrupt.bam --algo Zorar --score_info score.txt.gz cram/out.cram",
         "corrupt.bam"},
        {"-r ref.fa -i in.bam --algo ReadWriter cram/out.cram --algo Python fail.py",
         "RuntimeError: merging fails"},
        {"-r short.fa -i in.bam --interval chr2:40001-50000 --algo ReadWriter cram/out.cram",
         "Truncated contig chr2 in FASTA file short.fa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_EQ(testsupport::run("cd " + quote(dir) + " && rm -rf cram && mkdir cram"), 0);
        const DriverOutcome o = runDriver("-t 4 " + c.args);
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        EXPECT_EQ(capture("ls -A " + quote(dir + "/cram")), "");
    }

    // A complete one, with the final name as its file id.
    const DriverOutcome o = runDriver("-t 4 -r ref.fa -i in.bam --algo ReadWriter cram/out.cram");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(capture("ls -A " + quote(dir + "/cram")), "out.cram\nout.cram.bai\nout.cram.crai\n");
    EXPECT_EQ(readFile(dir + "/cram/out.cram").substr(6, 20),
              std::string("cram/out.cram\0\0\0\0\0\0\0", 20));
    EXPECT_EQ(samtools("quickcheck cram/out.cram && echo ok"), "ok\n");
    EXPECT_EQ(samtools("view -c -T ref.fa cram/out.cram chr2:40000-41000"),
              samtools("view -c in.bam chr2:40000-41000"));
}

TEST(DriverOutputs, AnInterruptedRunLeavesNothingBehind) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path + "/sig";
    // One long contig densely covered, and steps of one base: the run is
    // still going when it is interrupted.
    ASSERT_EQ(testsupport::run(
                  "rm -rf " + quote(dir) + " && mkdir -p " + quote(dir + "/base") + " && cd " +
                  quote(dir) +
                  " && awk 'BEGIN { print \"@HD\\tVN:1.6\\tSO:coordinate\\n@SQ\\tSN:c1\\tLN:"
                  "4000000\\n@RG\\tID:g\\tSM:s\"; s = \"ACGTTGCAAC\"; q = \"IIIIIIIIII\";"
                  " for (i = 0; i < 3; i++) { s = s s; q = q q }"
                  " for (i = 0; i < 100000; i++) printf \"r%d\\t0\\tc1\\t%d\\t60\\t80M\\t*\\t0\\t0"
                  "\\t%s\\t%s\\tRG:Z:g\\n\", i, 1 + 39 * i, s, q }'"
                  " | samtools view -b -o big.bam - && samtools index big.bam"
                  " && awk 'BEGIN { print \">c1\"; s = \"ACGTTGCAAC\";"
                  " for (i = 0; i < 40000; i++) print s s s s s s s s s s }' > big.fa"
                  " && samtools faidx big.fa"),
              0);
    ASSERT_EQ(runDriver("-t 4 -i sig/big.bam --algo ReadWriter sig/out.bam").status, 0);
    const std::string earlier = readFile(dir + "/out.bam");
    const std::string earlierIndex = readFile(dir + "/out.bam.bai");
    ASSERT_FALSE(earlier.empty());

    struct Case {
        int signo;
        std::vector<std::string> options;
        std::string output = "out.bam";
    };
    // SIGPIPE comes as a terminal's reader of standard error goes away: the
    // run writes a line per shard of 100 kb into a pipe that is then
    // closed.
    const std::string errPipe = dir + "/../sig.fifo";
    for (const Case& c :
         std::vector<Case>{{SIGINT, {}},
                           {SIGTERM, {"--temp_dir", "base"}},
                           {SIGINT, {"-r", "big.fa"}, "out.cram"},
                           {SIGHUP, {}},
                           {SIGPIPE, {"--progress", "2", "--traverse_param", "100000/1"}}}) {
        SCOPED_TRACE(c.signo);
        SCOPED_TRACE(c.output);
        // What a failed row left would pass for this run's parts.
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename().string()[0] == '.') std::filesystem::remove_all(entry);
        }
        std::vector<std::string> args;
        for (const char* a : {"-t", "2", "--traverse_param", "4000000/1", "-i", "big.bam"}) {
            args.push_back(a);
        }
        args.insert(args.end(), c.options.begin(), c.options.end());
        for (const char* a : {"--algo", "ReadWriter"}) args.push_back(a);
        args.push_back(c.output);
        int errReader = -1;
        std::string errText;
        if (c.signo == SIGPIPE) {
            ::unlink(errPipe.c_str());
            ASSERT_EQ(::mkfifo(errPipe.c_str(), 0600), 0);
            // Open before the run: its open of the pipe then does not wait.
            errReader = ::open(errPipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(errReader, 0);
        }
        const auto readErr = [&] {
            char buffer[4096];
            for (ssize_t n; errReader >= 0 && (n = ::read(errReader, buffer, sizeof buffer)) > 0;)
                errText.append(buffer, size_t(n));
            return c.signo == SIGPIPE ? errText : readFile(dir + "/../sig.err");
        };
        const pid_t pid =
            startDriver(dir, args, c.signo == SIGPIPE ? errPipe : dir + "/../sig.err");
        ASSERT_GT(pid, 0);
        // Mid-run: the output's hidden part and a shard file exist.
        const std::string runDir = c.options.empty() || c.options[0] != "--temp_dir"
                                       ? ""
                                       : dir + "/base/job" + std::to_string(pid);
        bool running = false;
        int status = 0;
        for (int i = 0; i < 2000 && !running; ++i) {
            ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << readErr();
            if (errReader >= 0) readErr();  // the pipe must not fill
            const std::string tmp =
                runDir.empty() ? entryStartingWith(dir, "." + c.output + ".tmp") : runDir;
            running = !entryStartingWith(dir, ".out.part").empty() && !tmp.empty() &&
                      !entryStartingWith(tmp, c.output + "_").empty();
            if (running) {
                struct stat st;
                ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0700u) << tmp;
            } else {
                ::usleep(10000);
            }
        }
        ASSERT_TRUE(running) << readErr();
        if (c.signo == SIGPIPE) {
            readErr();
            ::close(errReader);
            errReader = -1;
            ::unlink(errPipe.c_str());
        } else {
            ASSERT_EQ(::kill(pid, c.signo), 0);
        }
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; ++i) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) ::usleep(10000);
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the run went on after the signal";
        }
        // Ended by the signal, as if it had not been caught.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status << "\n"
                                                                        << errText;
        EXPECT_EQ(hiddenNames(dir), "");
        EXPECT_EQ(capture("ls -A " + quote(dir + "/base")), "");
        EXPECT_TRUE(readFile(dir + "/out.bam") == earlier);
        EXPECT_TRUE(readFile(dir + "/out.bam.bai") == earlierIndex);
        EXPECT_EQ(entryStartingWith(dir, "out.cram"), "");
    }
}

// A signal during set-up, here while a table arrives slowly through a pipe,
// ends the run at once as the signal would, leaving nothing.
TEST(DriverOutputs, ASignalDuringATableLoadEndsTheRun) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    const std::string fifo = dir + "/slow.table";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read-write: the open does not wait for the reader, and the pipe stays
    // open for writing while the runDriver waits for the rest of the table.
    const int pipe = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(pipe, 0);
    const std::string start = "#:PLENARIX_QCAL_TABLE.V1:5\n#:PLENARIX_QCAL_TABLE:2:17;\n";
    ASSERT_EQ(::write(pipe, start.data(), start.size()), ssize_t(start.size()));
    const pid_t pid = startDriver(
        dir, {"-q", "slow.table", "-r", "ref.fa", "-i", "in.bam", "--algo", "ReadWriter", "slow.bam"},
        dir + "/slow.err");
    ASSERT_GT(pid, 0);
    // The runDriver has read what was written.
    int unread = 1;
    for (int i = 0; i < 2000 && unread > 0; ++i) {
        ASSERT_EQ(::ioctl(pipe, FIONREAD, &unread), 0);
        if (unread > 0) ::usleep(10000);
    }
    ASSERT_EQ(unread, 0);
    ::usleep(100000);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) ::usleep(10000);
    }
    if (!ended) ::kill(pid, SIGKILL);
    ::close(pipe);
    if (!ended) ::waitpid(pid, &status, 0);
    ::unlink(fifo.c_str());
    ASSERT_TRUE(ended) << "the table load went on after the signal";
    // The shell's 143.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(std::filesystem::exists(dir + "/slow.bam"));
    EXPECT_EQ(hiddenNames(dir), "");
}

// An output named through a link lands where the link leads, as an open(2)
// of the name would write (samtools, bcftools and Picard do the same), and
// the link stays; a BAM's index keeps its name beside the link, where
// samtools looks for it. A name that cannot be written so is refused before
// the pass, and so are two outputs reaching one file.
TEST(DriverOutputs, AnOutputNamedThroughALinkLandsWhereItLeads) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    const std::string bam = "-t 4 -r ref.fa -i in.bam --algo ReadWriter lk/out.bam";
    const std::string stat = "-r ref.fa -i in.bam --algo AlignmentStat ";
    struct Case {
        std::string prepare;  // in lk/, empty, beside far/ holding real.bam "earlier"
        std::string args;
        std::string made;  // the files the run makes; empty: refused with message
        std::string message;
    };
    const std::string bamMade = "lk/out.bam.bai far/real.bam";
    const std::vector<Case> cases = {
        {"ln -s ../far/real.bam out.bam", bam, bamMade},
        {"ln -s \"$(cd ../far && pwd)/real.bam\" out.bam", bam, bamMade},
        {"ln -s ../far/new.bam out.bam", bam, "lk/out.bam.bai far/new.bam"},
        {"ln -s mid.bam out.bam && ln -s ../far/real.bam mid.bam", bam, bamMade},
        {"ln -s ../far/real.txt out.txt", stat + "lk/out.txt", "far/real.txt"},
        // Evidence files read back within the run, through their parts,
        // with their indexes kept beside the names given.
        {"ln -s ../far/d.vcf.gz d.vcf.gz && ln -s ../far/m.vcf.gz m.vcf.gz",
         "-r ref.fa -i in.bam --interval chr1:1-30000 --algo Corsinth --tumor_sample sampleA"
         " --sv_data_tmp_output lk/d.vcf.gz --sv_mate_tmp_output lk/m.vcf.gz lk/out.vcf.gz",
         "far/d.vcf.gz far/m.vcf.gz lk/d.vcf.gz.tbi lk/m.vcf.gz.tbi lk/out.vcf.gz "
         "lk/out.vcf.gz.tbi"},
        {"ln -s a.bam out.bam && ln -s out.bam a.bam", bam, "",
         "Error: Output file lk/out.bam cannot be written: Too many levels of symbolic links\n"},
        {"mkdir d && ln -s d out.bam", bam, "",
         "Error: Output file lk/out.bam cannot be written: Is a directory\n"},
        {"ln -s real.txt alias.txt", stat + "lk/real.txt --algo AlignmentStat lk/alias.txt", "",
         "Error: Output file lk/alias.txt is named more than once\n"},
        {"ln -s ../far/real.bam alias.bam",
         bam + " --algo ReadWriter lk/alias.bam --algo ReadWriter far/real.bam", "",
         "Error: Output file far/real.bam is named more than once\n"},
    };
    const auto links = [&] {
        return capture("cd " + quote(dir) + " && find lk -type l -printf '%p %l\\n' | sort");
    };
    const auto files = [&] {
        return capture("cd " + quote(dir) + " && find far lk -type f -o -type d | sort");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prepare + " | " + c.args);
        ASSERT_EQ(testsupport::run("cd " + quote(dir) + " && rm -rf lk far && mkdir lk far"
                                   " && echo earlier > far/real.bam && cd lk && " + c.prepare),
                  0);
        const std::string linksBefore = links();
        const std::string filesBefore = files();
        const DriverOutcome o = runDriver(c.args);
        EXPECT_EQ(hiddenNames(dir), "");
        // Every link stays as it was.
        EXPECT_EQ(links(), linksBefore);
        if (c.made.empty()) {
            EXPECT_EQ(o.status, 1) << o.err;
            EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find("progress "), std::string::npos) << o.err;
            // Nothing made, nothing moved.
            EXPECT_EQ(files(), filesBefore);
            EXPECT_EQ(readFile(dir + "/far/real.bam"), "earlier\n");
            continue;
        }
        ASSERT_EQ(o.status, 0) << o.err;
        // The data where the links lead, an index beside the name given, and
        // nothing else.
        std::set<std::string> made = {"far", "lk", "far/real.bam"};
        std::istringstream names(c.made);
        for (std::string name; names >> name;) made.insert(name);
        std::string want;
        for (const std::string& name : made) want += name + "\n";
        EXPECT_EQ(files(), want);
        if (c.args == bam) {
            // Read through the link, its index found beside it.
            expectSameAsInput("lk/out.bam");
            const std::string lands = c.made.substr(c.made.find(' ') + 1);
            EXPECT_TRUE(sameText(samtools("view " + lands), samtools("view in.bam")));
        } else if (c.made.ends_with(".txt")) {
            EXPECT_NE(readFile(dir + "/" + c.made).find("#PlenarixCommandLine"), std::string::npos);
        } else {
            EXPECT_EQ(testsupport::run("cd " + quote(dir) + " && tabix -l lk/d.vcf.gz && tabix -l "
                                       "lk/m.vcf.gz && tabix -l lk/out.vcf.gz"),
                      0);
        }
    }
}

// A run of the driver with args, its output named @ replaced by name, and
// standard output redirected to lk/out.<ext>, made afresh.
struct InPlaceRun {
    std::string out;
    DriverOutcome outcome;
};

InPlaceRun runIntoRedirectedStdout(const std::string& args, const std::string& name,
                                   const std::string& ext) {
    const std::string dir = DriverData::get().dir.path;
    std::string filled = args;
    for (size_t at; (at = filled.find('@')) != std::string::npos;) filled.replace(at, 1, name);
    testsupport::run("cd " + quote(dir) + " && rm -rf lk && mkdir lk");
    InPlaceRun r;
    r.out = "lk/out." + ext;
    r.outcome = shell(quote(DRIVER) + " " + filled + " > " + r.out);
    return r;
}

// Standard output redirected to a file, named as an output through
// /dev/fd/1, /proc/self/fd/1 or /dev/stdout: written in place, as into a
// pipe, the data in the file; no part, index or run directory is made in /dev or /proc, and
// an index that would go beside the name is named in a warning before the
// pass. A new name there is refused.
TEST(DriverOutputs, AnOutputInDevOrProcIsWrittenInPlace) {
    REQUIRE_DRIVER_DATA();
    const std::string dir = DriverData::get().dir.path;
    const std::string calls =
        "-r ref.fa -i in.bam --interval chr1:1-30000 --algo Rivavozeze --emit_mode gvcf ";
    ASSERT_EQ(runDriver(calls + "direct.vcf").status, 0);
    const std::string records = capture("cd " + quote(dir) + " && grep -v '^##' direct.vcf");
    ASSERT_GT(testsupport::lines(records).size(), 10u);
    const std::string devBefore = capture("ls -A /dev");
    struct Case {
        std::string args;  // the output named @
        std::string ext;
        std::vector<std::string> indexes;  // not written, beside @
    };
    const std::vector<Case> cases = {
        {"-t 4 -r ref.fa -i in.bam --algo ReadWriter --output_format bam @", "bam", {".bai"}},
        {"-t 4 -r ref.fa -i in.bam --algo ReadWriter --output_format cram @",
         "cram",
         {".crai", ".bai"}},
        {calls + "@", "vcf", {".idx"}},
        {"-r ref.fa -i in.bam --algo AlignmentStat @", "txt", {}},
    };
    const std::filesystem::path stdoutLink = std::filesystem::read_symlink("/dev/stdout");
    for (const std::string name : {"/dev/fd/1", "/proc/self/fd/1", "/dev/stdout"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(name + " " + c.args);
            const InPlaceRun r = runIntoRedirectedStdout(c.args, name, c.ext);
            // The system's link stays; should a run have replaced it, it is
            // put back for the runs that follow.
            std::error_code ec;
            if (std::filesystem::read_symlink("/dev/stdout", ec) != stdoutLink) {
                ADD_FAILURE() << "/dev/stdout replaced";
                std::filesystem::remove("/dev/stdout", ec);
                std::filesystem::create_symlink(stdoutLink, "/dev/stdout", ec);
            }
            ASSERT_EQ(r.outcome.status, 0) << r.outcome.err;
            // Each said once, before the pass.
            const std::string& err = r.outcome.err;
            for (const std::string& index : c.indexes) {
                const std::string warning = "Warning: index " + name + index + " of output file " +
                                            name +
                                            " is not written: no file is made in /dev or /proc\n";
                EXPECT_LT(err.find(warning), err.find("progress ")) << err;
            }
            size_t said = 0;
            for (size_t at = 0; (at = err.find("Warning: index", at)) != std::string::npos; ++at)
                ++said;
            EXPECT_EQ(said, c.indexes.size()) << err;
            if (c.ext == "vcf") {
                EXPECT_TRUE(
                    sameText(capture("cd " + quote(dir) + " && grep -v '^##' " + r.out), records));
            } else if (c.ext == "txt") {
                EXPECT_NE(readFile(dir + "/" + r.out).find("#PlenarixCommandLine"),
                          std::string::npos);
            } else {
                EXPECT_TRUE(
                    sameText(samtools("view --input-fmt-option decode_md=0 -T ref.fa " + r.out),
                             samtools("view in.bam")));
            }
            EXPECT_EQ(capture("cd " + quote(dir) + " && ls -A lk"), "out." + c.ext + "\n");
            EXPECT_EQ(hiddenNames(dir), "");
            EXPECT_EQ(capture("ls -A /dev"), devBefore);
        }
    }

    // A name there that is no file, given or reached through a link, is
    // refused before the pass, naming it, the merge of the partial files of
    // two shards included: nothing is made there, whether the run may write
    // there (root) or not. A report opened while its algo is built fails to
    // open: there is no such file.
    const std::string fresh = "/dev/plx-new-" + std::to_string(::getpid());
    testsupport::run("cd " + quote(dir) + " && rm -rf lk && mkdir lk && ln -s " + fresh +
                     ".vcf.gz lk/link.vcf.gz");
    for (const char* shard : {"1-1000", "1001-2000"}) {
        ASSERT_EQ(runDriver("-r ref.fa -i in.bam --shard chr1:" + std::string(shard) +
                            " --algo Genotyper lk/" + shard + ".vcf.gz")
                      .status,
                  0);
    }
    const std::string refused = " cannot be written: no file is made in /dev or /proc\n";
    const struct {
        std::string args;  // the output named @
        std::string name;
        std::string err;
    } refusals[] = {
        {calls + "@", fresh + ".vcf.gz", "Output file @" + refused},
        {calls + "@", "/proc/plx-new.vcf.gz", "Output file @" + refused},
        {calls + "@", "lk/link.vcf.gz", "Output file @" + refused},
        {"--algo Genotyper --merge @ lk/1-1000.vcf.gz lk/1001-2000.vcf.gz", fresh + ".vcf.gz",
         "Output file @" + refused},
        {"-r ref.fa -i in.bam --algo AlignmentStat @", fresh + ".txt",
         "cannot open file @, No such file or directory\n"},
    };
    for (const auto& c : refusals) {
        std::string args = c.args, err = c.err;
        args.replace(args.find('@'), 1, c.name);
        err.replace(err.find('@'), 1, c.name);
        SCOPED_TRACE(args);
        const DriverOutcome o = runDriver(args);
        for (const char* ext : {".vcf.gz", ".vcf.gz.tbi", ".txt"}) {
            if (!std::filesystem::exists(fresh + ext)) continue;
            ADD_FAILURE() << fresh + ext << " made";
            std::filesystem::remove(fresh + ext);
        }
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(err), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("\nreads: "), std::string::npos) << o.err;
        EXPECT_EQ(hiddenNames(dir), "");
        EXPECT_EQ(capture("ls -A /dev"), devBefore);
    }
}

}  // namespace

}  // namespace plx
