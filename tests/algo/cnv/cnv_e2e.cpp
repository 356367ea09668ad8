// The CNV algo end to end through the driver on the generated data set:
// counts against samtools, the panel build and the calls of the tumour's
// gain and loss, the option and input messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::quote;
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

}  // namespace
}  // namespace plx
