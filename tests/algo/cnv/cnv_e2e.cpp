// The CNV algo end to end through the driver on the generated data set:
// counts against samtools, the panel build and the calls of the tumour's
// gain and loss, the option and input messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/cnvcoverage.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::quote;
using CoverageSet = testsupport::CnvCoverageSet;
using ::testing::HasSubstr;

const std::string kDriver = DRIVER;
const std::string kData = PLX_CNV_DATA;

std::string normals() {
    std::string out;
    for (int k = 1; k <= 10; ++k) out += " -i " + quote(kData + "/normal" + std::to_string(k) + ".bam");
    return out;
}

// Status and standard error of a driver run.
int driver(const std::string& args, std::string* err = nullptr) {
    testsupport::TempDir scratch;
    const int status = testsupport::run(quote(kDriver) + " -r " + quote(kData + "/ref.fa") + " " + args + " 2>" +
                                        quote(scratch.file("err")));
    if (err) *err = testsupport::readFile(scratch.file("err"));
    return status;
}

// Names in dir, hidden ones included.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CnvAlgo, CountsEqualSamtoolsWhateverTheThreads) {
    REQUIRE_SAMTOOLS();
    testsupport::TempDir dir;
    const std::string inputs = normals() + " -i " + quote(kData + "/tumor.bam");
    for (int threads : {1, 8}) {
        const std::string out = dir.file("cov" + std::to_string(threads) + ".tsv");
        ASSERT_EQ(driver("-t " + std::to_string(threads) + inputs + " --algo CNV --target " +
                         quote(kData + "/targets.bed") + " --create_coverage " + quote(out)),
                  0);
    }
    EXPECT_EQ(testsupport::readFile(dir.file("cov1.tsv")), testsupport::readFile(dir.file("cov8.tsv")));
    // samtools view -c over every 100th padded target, in our (sorted) sample order.
    const std::vector<std::string> ours = testsupport::lines(testsupport::readFile(dir.file("cov1.tsv")));
    ASSERT_EQ(ours.size(), 2003u);
    EXPECT_EQ(ours[2], "contig\tstart\tstop\tname\tnormal1\tnormal10\tnormal2\tnormal3\tnormal4\tnormal5\tnormal6"
                       "\tnormal7\tnormal8\tnormal9\ttumor");
    const std::vector<std::string> samples = {"normal1", "normal10", "normal2", "normal3", "normal4", "normal5",
                                              "normal6", "normal7",  "normal8",  "normal9", "tumor"};
    std::string script;
    std::vector<std::string> expected;
    for (size_t row = 3; row < ours.size(); row += 100) {
        const auto f = testsupport::splitTabs(ours[row]);
        ASSERT_EQ(f.size(), 15u);
        const std::string region = f[0] + ":" + std::to_string(std::stoi(f[1]) + 1) + "-" + f[2];
        for (size_t s = 0; s < samples.size(); ++s) {
            script += "samtools view -c -F 0x404 " + quote(kData + "/" + samples[s] + ".bam") + " " + region + "\n";
            expected.push_back(f[3] + " " + samples[s] + " " + f[4 + s]);
        }
    }
    testsupport::writeFile(dir.file("count.sh"), script);
    const std::vector<std::string> counts =
        testsupport::lines(testsupport::checkedCapture("sh " + quote(dir.file("count.sh"))));
    ASSERT_EQ(counts.size(), expected.size());
    for (size_t i = 0; i < counts.size(); ++i)
        EXPECT_EQ(expected[i].substr(expected[i].rfind(' ') + 1), counts[i]) << expected[i];
}

TEST(CnvAlgo, PanelAndCallsFindTheGainAndTheLoss) {
    testsupport::TempDir dir;
    const std::string targets = " --algo CNV --target " + quote(kData + "/targets.bed");
    const std::string pon = dir.file("pon.h5");
    std::string err;
    ASSERT_EQ(driver(normals() + targets + " --create_pon " + quote(pon), &err), 0) << err;
    EXPECT_THAT(err, HasSubstr("Saving panel of normals to"));
    const std::string out = dir.file("tumor.seg");
    ASSERT_EQ(driver("-i " + quote(kData + "/tumor.bam") + targets + " --pon " + quote(pon) + " " + quote(out), &err),
              0)
        << err;
    const std::vector<std::string> lines = testsupport::lines(testsupport::readFile(out));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call");
    // The targets the panel kept, per contig, by index (target i of a contig
    // is named <contig>_t<i>).
    std::map<std::string, std::vector<int>> kept;
    const std::vector<std::string> tn = testsupport::lines(testsupport::readFile(out + ".tn.tsv"));
    ASSERT_GT(tn.size(), 1u);
    EXPECT_EQ(tn[0], "contig\tstart\tstop\tname\ttumor");
    for (size_t i = 1; i < tn.size(); ++i) {
        const auto f = testsupport::splitTabs(tn[i]);
        kept[f[0]].push_back(std::stoi(f[3].substr(f[3].find("_t") + 2)));
    }
    // Position among the kept targets of the target whose padded 1-based
    // start (251 + 800 i) or end (950 + 800 i) is given.
    auto rank = [&](const std::string& contig, int index) {
        const auto& v = kept[contig];
        return int(std::lower_bound(v.begin(), v.end(), index) - v.begin());
    };
    struct Event {
        std::string contig, call;
        int first, last;  // ranks among the kept targets
    };
    std::vector<Event> found;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto f = testsupport::splitTabs(lines[i]);
        ASSERT_EQ(f.size(), 7u);
        EXPECT_EQ(f[0], "tumor");
        if (f[6] == "0") continue;
        found.push_back({f[1], f[6], rank(f[1], (std::stoi(f[2]) - 251) / 800),
                         rank(f[1], (std::stoi(f[3]) - 950) / 800)});
    }
    // The gain covers chr1 targets 300 to 359, the loss chr2 targets 200 to 259.
    ASSERT_EQ(found.size(), 2u) << testsupport::readFile(out);
    EXPECT_EQ(found[0].contig, "chr1");
    EXPECT_EQ(found[0].call, "+");
    EXPECT_NEAR(found[0].first, rank("chr1", 300), 1);
    EXPECT_NEAR(found[0].last, rank("chr1", 360) - 1, 1);
    EXPECT_EQ(found[1].contig, "chr2");
    EXPECT_EQ(found[1].call, "-");
    EXPECT_NEAR(found[1].first, rank("chr2", 200), 1);
    EXPECT_NEAR(found[1].last, rank("chr2", 260) - 1, 1);
    EXPECT_TRUE(testsupport::readFile(out + ".tn.tsv").starts_with("contig\tstart\tstop\tname\ttumor\n"));

    // DNAcopy's segment() of the same tangent-normalised ratios cuts at the same targets.
    REQUIRE_AVAILABLE(testsupport::run("Rscript -e 'suppressMessages(library(DNAcopy))' >/dev/null 2>&1") == 0,
                      "Rscript with DNAcopy is missing");
    testsupport::writeFile(dir.file("seg.R"), R"(
suppressMessages(library(DNAcopy))
d <- read.delim(commandArgs(TRUE)[1])
set.seed(25)
cna <- smooth.CNA(CNA(d[[5]], d$contig, d$start, data.type = "logratio", presorted = TRUE))
s <- segment(cna, alpha = 0.01, nperm = 10000, min.width = 2, kmax = 25, nmin = 200, eta = 0.05,
             trim = 0.025, verbose = 0)
cat(s$output$num.mark, "\n")
)");
    std::string ours;
    for (size_t i = 1; i < lines.size(); ++i) ours += testsupport::splitTabs(lines[i])[4] + " ";
    EXPECT_EQ(testsupport::checkedCapture("Rscript " + quote(dir.file("seg.R")) + " " + quote(out + ".tn.tsv")),
              ours + "\n");
}

// A panel from a coverage file alone; a sample without reads is left out
// with a warning instead of turning the panel into NaNs.
TEST(CnvAlgo, PanelFromCoverageFileLeavesOutEmptySamples) {
    testsupport::TempDir dir;
    const std::string targets = " --algo CNV --target " + quote(kData + "/targets.bed");
    ASSERT_EQ(driver(normals() + targets + " --create_coverage " + quote(dir.file("cov.tsv"))), 0);
    ASSERT_EQ(testsupport::run("awk 'BEGIN { OFS = \"\\t\" } /^#/ { print; next } "
                               "{ print $0, ($1 == \"contig\" ? \"empty\" : 0) }' " +
                               quote(dir.file("cov.tsv")) + " >" + quote(dir.file("cov0.tsv"))),
              0);
    std::string err;
    ASSERT_EQ(testsupport::run(quote(kDriver) + " -r " + quote(kData + "/ref.fa") + targets + " --coverage " +
                               quote(dir.file("cov0.tsv")) + " --create_pon " + quote(dir.file("pon.h5")) + " 2>" +
                               quote(dir.file("err"))),
              0)
        << testsupport::readFile(dir.file("err"));
    err = testsupport::readFile(dir.file("err"));
    EXPECT_THAT(err, HasSubstr("sample empty has no reads on the targets"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("Sample list")));
    // The counts went beside the panel.
    EXPECT_EQ(testsupport::readFile(dir.file("pon.h5.targetWeights")), testsupport::readFile(dir.file("cov0.tsv")));
}

TEST(CnvAlgo, OptionAndInputMessages) {
    testsupport::TempDir dir;
    const std::string base = "-i " + quote(kData + "/tumor.bam") + " --algo CNV --target " +
                             quote(kData + "/targets.bed") + " ";
    struct Case {
        std::string args, message;
    };
    testsupport::writeFile(dir.file("dup.bed"), "chr1\t500\t700\tx\nchr2\t500\t700\tx\n");
    const Case cases[] = {
        {"--nmin 100 out", "CNV: nmin should be larger than 4 * kmax."},
        {"--min_target_per_segment 6 --pon p out", "CNV: min_target_per_segment value 6 is out of range [2, 5]."},
        {"--nperm 50 --pon p out", "CNV: nperm value 50 is not an integer >= 100."},
        {"--alpha x --pon p out", "CNV: Invalid alpha value x."},
        {"--truncate_percentile 60 --pon p out", "truncate_percentile value 60 is out of range [0.000000, 49.000000]."},
        {"--undo_splits none --pon p out", "CNV: undoSplits option can only be 'prune' or 'sdundo'."},
        {"out", "You need to define the file of Panel of Normals to run CNV, or use --create_pon option"},
        {"--pon p", "CNV: missing output file"},
        {"--pon " + quote(dir.file("none.h5")) + " out",
         "Failed to open Panel of Normals input file " + dir.file("none.h5") + ": No such file or directory."},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_NE(driver(base + c.args, &err), 0) << c.args;
        EXPECT_THAT(err, HasSubstr(c.message)) << c.args;
    }
    std::string err;
    EXPECT_NE(driver("-i " + quote(kData + "/tumor.bam") + " --algo CNV --target " + quote(dir.file("dup.bed")) +
                         " --create_coverage " + quote(dir.file("c.tsv")),
                     &err),
              0);
    EXPECT_THAT(err, HasSubstr("Target name x is not unique."));
    // With both flags the counts go beside the panel, not under it (two
    // samples may or may not make a panel).
    driver("-i " + quote(kData + "/tumor.bam") + " -i " + quote(kData + "/normal1.bam") + " --algo CNV --target " +
               quote(kData + "/targets.bed") + " --create_coverage --create_pon " + quote(dir.file("x")),
           &err);
    EXPECT_TRUE(testsupport::readFile(dir.file("x.targetWeights")).starts_with("##fileFormat  = tsv\n"));
}

// Panels a driver wrote, with bytes flipped or cut off: each call ends in an
// error naming the file, before writing anything, or in a complete output.
TEST(CnvAlgo, DamagedPanelsEndInAnErrorNamingTheFile) {
    CoverageSet set;
    const std::string pon = set.dir.file("pon.h5");
    std::string err;
    ASSERT_EQ(driver(set.createPon(pon), &err), 0) << err;
    const std::string panel = testsupport::readFile(pon);
    uint64_t x = 2024;
    auto next = [&x] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return x >> 33;
    };
    int loaded = 0, refused = 0;
    for (int k = 0; k < 12; ++k) {
        std::string bytes = panel;
        if (k % 4 == 3) {
            bytes.resize(next() % bytes.size());
        } else {
            for (int flips = k % 4 == 0 ? 1 : k % 4 == 1 ? 3 : 20; flips > 0; --flips)
                bytes[next() % bytes.size()] ^= static_cast<char>(1 << (next() % 8));
        }
        testsupport::TempDir run;
        const std::string mutant = run.file("mutant.h5"), out = run.file("out.seg");
        testsupport::writeFile(mutant, bytes);
        const int status = driver(set.call(mutant, out), &err);
        const std::string what = "mutant " + std::to_string(k) + ": " + err;
        EXPECT_THAT(err, ::testing::Not(HasSubstr("Sanitizer"))) << what;
        EXPECT_THAT(err, ::testing::Not(HasSubstr("runtime error"))) << what;
        if (status != 0) {
            ++refused;
            EXPECT_EQ(status, 255) << what;
            EXPECT_THAT(err, HasSubstr(mutant)) << what;
            EXPECT_EQ(listing(run.path), std::vector<std::string>{"mutant.h5"}) << what;
            continue;
        }
        ++loaded;
        // A complete segment file of finite copy ratios (flips in the values
        // of the projection change them, as no check can see).
        const std::vector<std::string> lines = testsupport::lines(testsupport::readFile(out));
        ASSERT_GE(lines.size(), 3u) << what;
        EXPECT_EQ(lines[0], "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call");
        for (size_t i = 1; i < lines.size(); ++i) {
            const auto f = testsupport::splitTabs(lines[i]);
            ASSERT_EQ(f.size(), 7u) << what;
            EXPECT_TRUE(std::isfinite(std::stod(f[5]))) << lines[i];
        }
    }
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

// A call writes one segment file, of one named sample: several samples, and
// read groups without a sample name, are refused before anything is written.
TEST(CnvAlgo, CallRefusesSeveralSamplesAndNamelessOnes) {
    REQUIRE_SAMTOOLS();
    testsupport::TempDir dir;
    const std::string targets = " --algo CNV --target " + quote(kData + "/targets.bed");
    ASSERT_EQ(driver("-i " + quote(kData + "/normal1.bam") + targets + " --create_coverage " +
                     quote(dir.file("normal1.tsv"))),
              0);
    const std::string tumour = quote(kData + "/tumor.bam");
    auto reheadered = [&](const std::string& name, const std::string& sed) {
        const std::string bam = dir.file(name);
        EXPECT_EQ(testsupport::run("samtools view -H " + tumour + " | sed " + quote(sed) + " >" +
                                   quote(dir.file("h.sam")) + " && samtools reheader " + quote(dir.file("h.sam")) +
                                   " " + tumour + " >" + quote(bam) + " && samtools index " + quote(bam)),
                  0);
        return bam;
    };
    struct Case {
        std::string inputs, message;
    };
    const std::string emptySm = reheadered("emptysm.bam", "s/\tSM:tumor/\tSM:/");
    const std::string noSm = reheadered("nosm.bam", "s/\tSM:tumor//");
    const std::string noRg = reheadered("norg.bam", "/^@RG/d");
    const Case cases[] = {
        {"-i " + tumour + targets + " --coverage " + quote(dir.file("normal1.tsv")),
         "ERROR: Only a single sample is supported for CNV call, but the coverage file " + dir.file("normal1.tsv") +
             " adds 1 to the 1 of the input BAM files."},
        {"-i " + quote(emptySm) + targets, "CNV: read group tumor of input " + emptySm + " has an empty sample name (SM)."},
        {"-i " + quote(noSm) + targets, "Readgroup tumor from BAM file " + noSm + " has no SM tag"},
        {"-i " + quote(noRg) + targets, "There is no readgroup (@RG) in BAM file " + noRg},
    };
    for (const Case& c : cases) {
        testsupport::TempDir run;
        std::string err;
        EXPECT_NE(driver(c.inputs + " --pon " + quote(dir.file("none.h5")) + " " + quote(run.file("out")),
                         &err),
                  0)
            << c.inputs;
        EXPECT_THAT(err, HasSubstr(c.message)) << c.inputs;
        EXPECT_TRUE(listing(run.path).empty()) << c.inputs;
    }
}

// The debug files of the panel build (its quality-control pass and the
// panel's text dump) and of a call, and the panel dump that --dump_pon asks.
TEST(CnvAlgo, DebugAndDumpFiles) {
    CoverageSet set;
    testsupport::TempDir run;
    const std::string pon = run.file("pon.h5");
    std::string err;
    ASSERT_EQ(driver(set.createPon(pon) + " --debug 1", &err), 0) << err;
    EXPECT_THAT(err, HasSubstr("Saving QC results into " + pon + ".QC.*.\n"));
    const char* dump[] = {"_inverse.txt",           "_reduced_counts.txt", "_reduced_counts_inverse.txt",
                          "_singular.txt",          "_targetVar.txt",      "_targetFactor.txt",
                          "_logNormTargetList.txt", "_rawTargetList.txt",  "_targetList.txt"};
    std::vector<std::string> expected = {"pon.h5",           "pon.h5.targetWeights",      "pon.h5.QC.logNorm.txt",
                                         "pon.h5.QC.norm.txt", "pon.h5.QC.tn.tsv",        "pon.h5.QC.betaHats.txt",
                                         "pon.h5.QC.preTangent.txt", "pon.h5.tn.tsv",     "pon.h5.betaHats.txt",
                                         "pon.h5.preTangent.txt"};
    for (const char* suffix : dump) {
        expected.push_back(std::string("pon.h5.QC") + suffix);
        expected.push_back(std::string("pon.h5") + suffix);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(run.path), expected);
    // The QC pass normalises all eight normals; its ".tn.tsv" header names
    // the first only. The low-median filter keeps 41 of the 50 targets.
    const auto tn = testsupport::lines(testsupport::readFile(pon + ".QC.tn.tsv"));
    ASSERT_EQ(tn.size(), 42u);
    EXPECT_EQ(tn[0], "contig\tstart\tstop\tname\tN1");
    EXPECT_EQ(testsupport::splitTabs(tn[1]).size(), 12u);
    for (const char* file : {".QC.logNorm.txt", ".QC.norm.txt"}) {
        const auto lines = testsupport::lines(testsupport::readFile(pon + file));
        ASSERT_EQ(lines.size(), 41u) << file;
        EXPECT_EQ(testsupport::splitTabs(lines[0]).size(), 8u) << file;
    }

    testsupport::TempDir call;
    const std::string out = call.file("out");
    ASSERT_EQ(driver(set.call(pon, out) + " --dump_pon --debug 1", &err), 0) << err;
    expected = {"out", "out.targetWeights", "out.tn.tsv", "out.betaHats.txt", "out.preTangent.txt", "outfnt.txt"};
    for (const char* suffix : dump) expected.push_back(std::string("out.pon") + suffix);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(call.path), expected);
    const auto raw = testsupport::lines(testsupport::readFile(out + ".pon_rawTargetList.txt"));
    ASSERT_EQ(raw.size(), 50u);
    EXPECT_EQ(raw[0], "chr1\t501\t700\tchr1_t0000");
    EXPECT_EQ(testsupport::readFile(out + ".pon_targetFactor.txt"), testsupport::readFile(pon + "_targetFactor.txt"));
}

// A failed run leaves nothing under a final name, and an earlier panel as it
// was: the outputs are written aside and renamed once the run has succeeded.
TEST(CnvAlgo, FailedRunsLeaveNoOutputs) {
    CoverageSet set;
    const std::string pon = set.dir.file("pon.h5");
    std::string err;
    ASSERT_EQ(driver(set.createPon(pon), &err), 0) << err;
    const std::string panel = testsupport::readFile(pon);

    // The segment file, written in place on a full device, fails after the
    // counts and the tangent-normalised ratios were written.
    testsupport::TempDir run;
    std::filesystem::create_symlink("/dev/full", run.file("out"));
    EXPECT_NE(driver(set.call(pon, run.file("out")), &err), 0);
    EXPECT_THAT(err, HasSubstr("Failed to close file " + run.file("out") + ": No space left on device"));
    EXPECT_EQ(listing(run.path), std::vector<std::string>{"out"});
    // A directory under its name is refused before the run.
    std::filesystem::remove(run.file("out"));
    std::filesystem::create_directory(run.file("out"));
    EXPECT_EQ(driver(set.call(pon, run.file("out")), &err), 1);
    EXPECT_THAT(err, HasSubstr("Output file " + run.file("out") + " cannot be written: Is a directory"));
    EXPECT_EQ(listing(run.path), std::vector<std::string>{"out"});

    // A panel write that fails half-way (the file size limit) leaves the
    // panel already there unchanged.
    EXPECT_NE(testsupport::run("ulimit -f 16; trap '' XFSZ; " + quote(kDriver) + " -r " + quote(kData + "/ref.fa") +
                               " " + set.createPon(pon) + " 2>" + quote(run.file("err"))),
              0);
    EXPECT_THAT(testsupport::readFile(run.file("err")), HasSubstr("Failed to write to file " + pon + ": File too large"));
    EXPECT_TRUE(testsupport::readFile(pon) == panel);
    EXPECT_EQ(listing(set.dir.path),
              (std::vector<std::string>{"normals.tsv", "pon.h5", "pon.h5.targetWeights", "targets.bed", "tumour.tsv"}));
}

}  // namespace
}  // namespace plx
