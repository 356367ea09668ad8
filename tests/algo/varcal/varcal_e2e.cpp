// VarCal through the driver on a call set planted at test time: good sites'
// annotations around one mean, bad ones around another, a truth and training
// resource over most good sites and a known resource. bcftools and tabix read
// the recalibration VCF back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;
using testsupport::TempDir;
using testsupport::writeFile;

constexpr int kLength = 60000;
constexpr int kSites = 3000;

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=60000>\n"
    "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\n"
    "##INFO=<ID=FS,Number=1,Type=Float,Description=\"FS\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

struct Planted {
    TempDir dir;
    std::map<int, bool> good;  // 1-based position -> planted good
    std::string calls;
    std::string truth;
    std::string known;

    // withMissing: the first site carries no FS.
    explicit Planted(int sites = kSites, bool withMissing = false) {
        std::mt19937 gen(12345);
        std::string bases(kLength, 'A');
        for (char& b : bases) b = "ACGT"[gen() % 4];
        std::string fasta = ">chr1\n";
        for (int i = 0; i < kLength; i += 60) fasta += bases.substr(size_t(i), 60) + "\n";
        writeFile(dir.file("ref.fa"), fasta);
        writeFile(dir.file("ref.fa.fai"), "chr1\t" + std::to_string(kLength) + "\t6\t60\t61\n");

        std::set<int> positions;
        while (int(positions.size()) < sites) positions.insert(1 + int(gen() % (kLength - 1)));
        std::normal_distribution<double> unit(0.0, 1.0);
        std::string callText = kHeader, truthText = kHeader, knownText = kHeader;
        for (int pos : positions) {
            const bool isGood = gen() % 10 < 7;
            good[pos] = isGood;
            const char ref = bases[size_t(pos - 1)];
            const char alt = "ACGT"[(std::string("ACGT").find(ref) + 1 + gen() % 3) % 4];
            const double qd = isGood ? 20 + 3 * unit(gen) : 5 + 2 * unit(gen);
            const double fs = isGood ? 2 + 1 * unit(gen) : 20 + 4 * unit(gen);
            char line[256];
            std::snprintf(line, sizeof line, "chr1\t%d\t.\t%c\t%c\t50\tPASS\tQD=%.3f;FS=%.3f\n",
                          pos, ref, alt, qd, fs);
            if (withMissing && pos == *positions.begin()) {
                std::snprintf(line, sizeof line, "chr1\t%d\t.\t%c\t%c\t50\tPASS\tQD=%.3f\n", pos,
                              ref, alt, qd);
            }
            callText += line;
            std::snprintf(line, sizeof line, "chr1\t%d\t.\t%c\t%c\t.\tPASS\t.\n", pos, ref, alt);
            if (isGood && gen() % 10 < 8) truthText += line;
            if (gen() % 2) knownText += line;
        }
        calls = write("calls", callText);
        truth = write("truth", truthText);
        known = write("known", knownText);
    }

    std::string write(const std::string& name, const std::string& text) {
        writeFile(dir.file(name + ".vcf"), text);
        EXPECT_EQ(
            testsupport::run("cd " + quote(dir.path) + " && bgzip -f " + quote(name + ".vcf") +
                             " && tabix -f -p vcf " + quote(name + ".vcf.gz")),
            0);
        return dir.file(name + ".vcf.gz");
    }

    // The driver's exit status; its standard error in log.
    int run(const std::string& prefix, int threads, const std::string& extra = "",
            std::string* log = nullptr) const {
        const std::string err = dir.file(prefix + ".log");
        const std::string command =
            quote(DRIVER) + " -r " + quote(dir.file("ref.fa")) + " -t " + std::to_string(threads) +
            " --algo VarCal --vcf " + quote(calls) + " --resource " + quote(truth) +
            " --resource_param truth,known=false,training=true,truth=true,prior=15 --resource " +
            quote(known) +
            " --resource_param dbsnp,known=true,training=false,truth=false,prior=2 --annotation QD"
            " --annotation FS --tranches_file " +
            quote(dir.file(prefix + ".tranches")) + " " + extra + " " +
            quote(dir.file(prefix + ".vcf.gz")) + " >/dev/null 2>" + quote(err);
        const int status = testsupport::run(command);
        if (log) *log = testsupport::readFile(err);
        return status;
    }

    // The file without the lines that carry the time or the paths.
    std::string stable(const std::string& path) const {
        std::string out;
        for (const std::string& line : testsupport::lines(testsupport::readFile(path))) {
            if (line.find("Date=") != std::string::npos ||
                line.find("CommandLine") != std::string::npos)
                continue;
            out += line + "\n";
        }
        return out;
    }
};

#define REQUIRE_TOOLS()       \
    REQUIRE_PROGRAM("bgzip"); \
    REQUIRE_PROGRAM("tabix"); \
    REQUIRE_PROGRAM("bcftools")

TEST(VarCalEndToEnd, PlantedCallSetSeparatesAndIsThreadCountFree) {
    REQUIRE_TOOLS();
    Planted p;
    std::string log;
    ASSERT_EQ(p.run("t1", 1, "--plot_file " + quote(p.dir.file("t1.plot")), &log), 0) << log;
    EXPECT_NE(log.find("data size = 3000\n"), std::string::npos) << log;

    // bcftools and tabix read the output and its index.
    const std::string recal = p.dir.file("t1.vcf.gz");
    const std::string body = testsupport::checkedCapture(
        "bcftools query -f '%POS\\t%INFO/VQSLOD\\t%INFO/culprit\\n' " + quote(recal));
    EXPECT_EQ(testsupport::checkedCapture("tabix " + quote(recal) + " chr1 | wc -l"), "3000\n");

    std::vector<double> goodLods, badLods;
    std::set<std::string> culprits;
    for (const std::string& line : testsupport::lines(body)) {
        const auto f = testsupport::splitTabs(line);
        ASSERT_EQ(f.size(), 3u) << line;
        const int pos = std::stoi(f[0]);
        ASSERT_TRUE(p.good.count(pos)) << line;
        (p.good.at(pos) ? goodLods : badLods).push_back(std::stod(f[1]));
        culprits.insert(f[2]);
    }
    ASSERT_EQ(goodLods.size() + badLods.size(), 3000u);
    // Area under the curve of VQSLOD between planted good and bad sites.
    double wins = 0;
    for (double g : goodLods) {
        for (double b : badLods) wins += g > b ? 1 : g == b ? 0.5 : 0;
    }
    EXPECT_GT(wins / (double(goodLods.size()) * double(badLods.size())), 0.95);
    for (const std::string& c : culprits) EXPECT_TRUE(c == "QD" || c == "FS") << c;

    const auto tranches = testsupport::lines(testsupport::readFile(p.dir.file("t1.tranches")));
    ASSERT_EQ(tranches.size(), 7u);
    EXPECT_EQ(tranches[3].rfind("90.00,", 0), 0u);
    EXPECT_EQ(tranches[6].rfind("100.00,", 0), 0u);

    ASSERT_EQ(p.run("t4", 4, "--plot_file " + quote(p.dir.file("t4.plot"))), 0);
    const std::string out1 = testsupport::checkedCapture("bgzip -dc " + quote(recal));
    const std::string out4 =
        testsupport::checkedCapture("bgzip -dc " + quote(p.dir.file("t4.vcf.gz")));
    writeFile(p.dir.file("t1.txt"), out1);
    writeFile(p.dir.file("t4.txt"), out4);
    EXPECT_EQ(p.stable(p.dir.file("t1.txt")), p.stable(p.dir.file("t4.txt")));
    EXPECT_EQ(testsupport::readFile(p.dir.file("t1.tranches")),
              testsupport::readFile(p.dir.file("t4.tranches")));
    EXPECT_EQ(testsupport::readFile(p.dir.file("t1.plot")),
              testsupport::readFile(p.dir.file("t4.plot")));
    EXPECT_FALSE(testsupport::readFile(p.dir.file("t1.plot")).empty());
}

// Aggregate sites train the models but are neither written nor cut into
// tranches.
TEST(VarCalEndToEnd, AggregateSitesAreNotWritten) {
    REQUIRE_TOOLS();
    Planted p(400);
    std::string log;
    ASSERT_EQ(p.run("agg", 2, "--aggregate_data " + quote(p.calls), &log), 0) << log;
    EXPECT_NE(log.find("data size = 800\n"), std::string::npos) << log;
    EXPECT_EQ(testsupport::checkedCapture("bcftools view -H " + quote(p.dir.file("agg.vcf.gz")) +
                                          " | wc -l"),
              "400\n");
    const auto tranches = testsupport::lines(testsupport::readFile(p.dir.file("agg.tranches")));
    ASSERT_EQ(tranches.size(), 7u);
    int known = 0, novel = 0;
    ASSERT_EQ(std::sscanf(tranches[6].c_str(), "%*f,%d,%d", &known, &novel), 2) << tranches[6];
    // Counted aggregate copies would double the sites above the cut.
    EXPECT_LE(known + novel, 400);
    EXPECT_GT(known + novel, 200);
}

TEST(VarCalEndToEnd, NoSitesWritesHeadersOnly) {
    REQUIRE_TOOLS();
    Planted p(0);
    std::string log;
    ASSERT_EQ(p.run("none", 2, "", &log), 0) << log;
    EXPECT_NE(log.find("data size = 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("could not find training data. Skip the recalibration.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(testsupport::checkedCapture("bcftools view -H " + quote(p.dir.file("none.vcf.gz")) +
                                          " | wc -l"),
              "0\n");
    const auto tranches = testsupport::lines(testsupport::readFile(p.dir.file("none.tranches")));
    ASSERT_EQ(tranches.size(), 3u);
    EXPECT_EQ(tranches[0], "# Variant quality score tranches file");
}

TEST(VarCalEndToEnd, UnwritablePlotFileFailsBeforeTraining) {
    REQUIRE_TOOLS();
    Planted p(200);
    std::string log;
    const std::string plot = p.dir.file("absent/dir/p.plot");
    EXPECT_EQ(p.run("plot", 2, "--plot_file " + quote(plot), &log), 255);
    EXPECT_NE(log.find("cannot open file " + plot + ", No such file or directory"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("positive training data size"), std::string::npos) << log;
    EXPECT_NE(::access(p.dir.file("plot.vcf.gz").c_str(), F_OK), 0);
    EXPECT_NE(::access(p.dir.file("plot.tranches").c_str(), F_OK), 0);
}

// A model whose evaluation gives NaN (no marginal draws for a site with a
// missing value) fails the run: status 255 and no outputs.
TEST(VarCalEndToEnd, ModelFailureEndsTheRunWithoutOutputs) {
    REQUIRE_TOOLS();
    Planted p(400, true);
    std::string log;
    const std::string plot = p.dir.file("fail.plot");
    EXPECT_EQ(p.run("fail", 2, "--iter_for_marginal 0 --plot_file " + quote(plot), &log), 255)
        << log;
    EXPECT_NE(log.find("negative training data size"), std::string::npos) << log;
    EXPECT_NE(log.find("VarCal failed\n"), std::string::npos) << log;
    EXPECT_NE(::access(p.dir.file("fail.vcf.gz").c_str(), F_OK), 0);
    EXPECT_NE(::access(p.dir.file("fail.tranches").c_str(), F_OK), 0);
    EXPECT_TRUE(::access(plot.c_str(), F_OK) != 0 || testsupport::readFile(plot).empty());
}

}  // namespace

}  // namespace plx
