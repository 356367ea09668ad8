// VarCal through the driver on a call set planted at test time: good sites'
// annotations around one mean, bad ones around another, a truth and training
// resource over most good sites and a known resource. bcftools and tabix read
// the recalibration VCF back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/varcal/tranches.h"
#include "support/testsupport.h"
#include "support/varcaldata.h"

namespace plx {

namespace {

using testsupport::quote;
using testsupport::writeFile;

struct Planted : testsupport::PlantedCallSet {
    using PlantedCallSet::PlantedCallSet;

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

// The tranches file recomputed from the recalibration VCF's scores and the
// planted flags: argv[1] holds "POS\tVQSLOD" rows, argv[2] "POS truth known
// snp ti" rows.
const char kTranchesScript[] = R"(import sys
flags = {}
for line in open(sys.argv[2]):
    pos, truth, known, snp, ti = line.split()
    flags[int(pos)] = (truth == "1", known == "1", snp == "1", ti == "1")
sites = []
for line in open(sys.argv[1]):
    pos, lod = line.rstrip("\n").split("\t")
    sites.append((float(lod),) + flags[int(pos)])
sites.sort(key=lambda s: s[0])
accessible = sum(1 for s in sites if s[1])
print("# Variant quality score tranches file")
print("# Version number 5")
print("targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,"
      "model,accessibleTruthSites,callsAtTruthSites,truthSensitivity")
previous = 0.0
for target in [90.0, 99.0, 99.9, 100.0]:
    threshold = 1.0 - target / 100.0
    remaining = accessible
    index = None
    for i, s in enumerate(sites):
        if 1.0 - remaining / accessible >= threshold:
            index = i
            break
        if s[1]:
            remaining -= 1
    if index is None:
        continue
    low = sites[index][0]
    above = [s for s in sites if s[0] >= low]
    known = [s for s in above if s[2]]
    novel = [s for s in above if not s[2]]
    def titv(group):
        ti = sum(1 for s in group if s[3] and s[4])
        tv = sum(1 for s in group if s[3] and not s[4])
        return ti / tv if tv > 0 else 0.0
    calls = sum(1 for s in above if s[1])
    print("%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTrancheSNP%.2fto%.2f,SNP,%d,%d,%.4f" % (
        target, len(known), len(novel), titv(known), titv(novel), low, previous, target,
        accessible, calls, calls / accessible if accessible > 0 else 0.0))
    previous = target
)";

TEST(VarCalEndToEnd, PlantedCallSetSeparatesAndIsThreadCountFree) {
    REQUIRE_TOOLS();
    REQUIRE_PROGRAM("python3");
    Planted p;
    const auto options = [&p](const std::string& prefix) {
        return "--annotation MQ --max_mq 60 --plot_file " + quote(p.dir.file(prefix + ".plot"));
    };
    std::string log;
    ASSERT_EQ(p.run("t1", 1, options("t1"), &log), 0) << log;
    EXPECT_NE(log.find("data size = 3000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("bigger than --max_mq 60.000000\n"), std::string::npos) << log;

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
    // NULL: a site with every value missing has no culprit.
    for (const std::string& c : culprits)
        EXPECT_TRUE(c == "QD" || c == "FS" || c == "MQ" || c == "NULL") << c;

    // The tranches as an independent recomputation makes them, and as the
    // reader reads them back. The scores come from the VCF text: bcftools
    // holds them as single-precision numbers.
    const std::string out1 = testsupport::checkedCapture("bgzip -dc " + quote(recal));
    std::string scores;
    for (const std::string& line : testsupport::lines(out1)) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = testsupport::splitTabs(line);
        ASSERT_EQ(f.size(), 8u) << line;
        const size_t at = f[7].find("VQSLOD=");
        ASSERT_NE(at, std::string::npos) << line;
        scores += f[1] + "\t" + f[7].substr(at + 7, f[7].find(';', at) - at - 7) + "\n";
    }
    writeFile(p.dir.file("scores.txt"), scores);
    std::string flagText;
    for (const auto& [pos, f] : p.flags) flagText += std::to_string(pos) + " " + f + "\n";
    writeFile(p.dir.file("flags.txt"), flagText);
    writeFile(p.dir.file("tranches.py"), kTranchesScript);
    const std::string tranchesPath = p.dir.file("t1.tranches");
    const std::string expected = testsupport::checkedCapture(
        "python3 " + quote(p.dir.file("tranches.py")) + " " + quote(p.dir.file("scores.txt")) +
        " " + quote(p.dir.file("flags.txt")));
    EXPECT_EQ(testsupport::readFile(tranchesPath), expected);
    const auto rows = testsupport::lines(expected);
    ASSERT_EQ(rows.size(), 7u);
    std::vector<std::unique_ptr<Tranche>> read;
    for (Tranche* t : vqsr::readTranches(tranchesPath.c_str())) read.emplace_back(t);
    ASSERT_EQ(read.size(), 4u);
    for (size_t i = 0; i < read.size(); ++i) {
        const Tranche& t = *read[i];
        const std::string& row = rows[6 - i];
        char text[64];
        std::snprintf(text, sizeof text, "%.2f,%d,%d,", t.targetTruthSensitivity, t.numKnown,
                      t.numNovel);
        EXPECT_EQ(row.rfind(text, 0), 0u) << row;
        EXPECT_NE(row.find("," + t.name + ",SNP,"), std::string::npos) << row;
        EXPECT_EQ(t.model, 1);
    }
    EXPECT_EQ(read[0]->targetTruthSensitivity, 100.0);

    // Three annotations: three pairs, each a data and a simulation block.
    const std::string plot = testsupport::readFile(p.dir.file("t1.plot"));
    int dataBlocks = 0, simuBlocks = 0;
    for (const std::string& line : testsupport::lines(plot)) {
        if (line.rfind("#SNP_vqsr_data_", 0) == 0) ++dataBlocks;
        if (line.rfind("#SNP_vqsr_simu_", 0) == 0) ++simuBlocks;
    }
    EXPECT_EQ(dataBlocks, 3);
    EXPECT_EQ(simuBlocks, 3);
    EXPECT_EQ(plot.find("nan"), std::string::npos);
    EXPECT_EQ(plot.find("inf"), std::string::npos);

    writeFile(p.dir.file("t1.txt"), out1);
    for (const int threads : {2, 8}) {
        SCOPED_TRACE(threads);
        const std::string prefix = "t" + std::to_string(threads);
        ASSERT_EQ(p.run(prefix, threads, options(prefix)), 0);
        writeFile(
            p.dir.file(prefix + ".txt"),
            testsupport::checkedCapture("bgzip -dc " + quote(p.dir.file(prefix + ".vcf.gz"))));
        EXPECT_EQ(p.stable(p.dir.file("t1.txt")), p.stable(p.dir.file(prefix + ".txt")));
        EXPECT_EQ(testsupport::readFile(tranchesPath),
                  testsupport::readFile(p.dir.file(prefix + ".tranches")));
        EXPECT_EQ(plot, testsupport::readFile(p.dir.file(prefix + ".plot")));
    }
}

// Aggregate sites train the models but are neither written nor cut into
// tranches.
TEST(VarCalEndToEnd, AggregateSitesAreNotWritten) {
    REQUIRE_TOOLS();
    Planted p(400);
    std::string log;
    // A negative plot sample size takes no site: the plot keeps its header
    // lines only.
    const std::string plot = p.dir.file("agg.plot");
    ASSERT_EQ(p.run("agg", 2,
                    "--aggregate_data " + quote(p.calls) + " --plot_sample_size -1 --plot_file " +
                        quote(plot),
                    &log),
              0)
        << log;
    EXPECT_EQ(testsupport::readFile(plot),
              "#SNP_vqsr_data_0_1\nQD,FS,outcome,traning,known\n"
              "#SNP_vqsr_simu_0_1\nQD,FS,lod\n");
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

// Nothing to train on fails the run and writes nothing: an empty
// recalibration would pass every record it is applied to.
TEST(VarCalEndToEnd, NoSitesFailsTheRun) {
    REQUIRE_TOOLS();
    Planted p(0);
    std::string log;
    const std::string plot = p.dir.file("none.plot");
    EXPECT_EQ(p.run("none", 2, "--plot_file " + quote(plot), &log), 255) << log;
    EXPECT_NE(log.find("data size = 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("VarCal: could not find training data: " + p.calls +
                       " holds no record of var_type SNP whose FILTER passes or is ignored. "
                       "Nothing was recalibrated"),
              std::string::npos)
        << log;
    for (const char* suffix : {".vcf.gz", ".vcf.gz.tbi", ".tranches", ".plot"}) {
        EXPECT_NE(::access(p.dir.file(std::string("none") + suffix).c_str(), F_OK), 0) << suffix;
    }
}

TEST(VarCalEndToEnd, UnwritablePlotFileFailsBeforeTraining) {
    REQUIRE_TOOLS();
    Planted p(200);
    std::string log;
    const std::string plot = p.dir.file("absent/dir/p.plot");
    EXPECT_EQ(p.run("plot", 2, "--plot_file " + quote(plot), &log), 1);
    EXPECT_NE(log.find("Error: Output file " + plot + " cannot be written: No such file or directory\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("positive training data size"), std::string::npos) << log;
    EXPECT_NE(::access(p.dir.file("plot.vcf.gz").c_str(), F_OK), 0);
    EXPECT_NE(::access(p.dir.file("plot.tranches").c_str(), F_OK), 0);
}

// An infinite annotation value is missing, as NaN is: the run goes on and
// scores the site.
TEST(VarCalEndToEnd, InfiniteValuesAreMissing) {
    REQUIRE_TOOLS();
    for (const char* qd : {"inf", "-Infinity"}) {
        Planted p(400, qd);
        std::string log;
        ASSERT_EQ(p.run("inf", 2, "", &log), 0) << qd << ": " << log;
        EXPECT_EQ(log.find("Cholesky"), std::string::npos) << log;
        const int first = p.good.begin()->first;
        const std::string lod =
            testsupport::checkedCapture("bcftools query -r chr1:" + std::to_string(first) +
                                        " -f '%VQSLOD' " + quote(p.dir.file("inf.vcf.gz")));
        EXPECT_FALSE(lod.empty());
        EXPECT_EQ(lod.find("nan"), std::string::npos) << lod;
    }
}

// A model whose evaluation gives NaN (a value so large that its square
// overflows) fails the run: status 255 and no outputs.
TEST(VarCalEndToEnd, ModelFailureEndsTheRunWithoutOutputs) {
    REQUIRE_TOOLS();
    Planted p(400, "1e300");
    std::string log;
    const std::string plot = p.dir.file("fail.plot");
    EXPECT_EQ(p.run("fail", 2, "--plot_file " + quote(plot), &log), 255) << log;
    EXPECT_NE(log.find("negative training data size"), std::string::npos) << log;
    EXPECT_NE(log.find("VarCal failed\n"), std::string::npos) << log;
    EXPECT_NE(::access(p.dir.file("fail.vcf.gz").c_str(), F_OK), 0);
    EXPECT_NE(::access(p.dir.file("fail.tranches").c_str(), F_OK), 0);
    EXPECT_NE(::access(plot.c_str(), F_OK), 0);
}

}  // namespace

}  // namespace plx
