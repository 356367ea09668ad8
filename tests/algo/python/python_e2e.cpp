// The "Python" algo through the driver: the scripts under scripts/ run on
// the example job's data (pythondata.py) and what they write is checked
// against samtools and pysam (scriptcheck.py); the same results for thread
// counts and shard sizes; the window extension, a run-only script under
// --passthru and two scripted algos in one run.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::capture;
using testsupport::quote;
using testsupport::readFile;

const std::string kDriver = DRIVER;
const std::string kData = PLX_PYTHON_DATA;
const std::string kScripts = PLX_PYTHON_SCRIPTS;
const std::string kCheck = PLX_PYTHON_CHECK;
const std::string kPython = PLX_PYSAM_PYTHON;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/reads.bam";

#define REQUIRE_DATA()                                                           \
    REQUIRE_SAMTOOLS();                                                          \
    REQUIRE_AVAILABLE(!kPython.empty(), "python3 with pysam is missing");         \
    REQUIRE_PATH(kBam, R_OK)

std::string script(const std::string& name) {
    return quote(kScripts + "/" + name);
}

// The directory of one driver run over the data set with the given algo
// segments (where {out} stands for the directory), its standard output in
// stdout.txt and its standard error in stderr.txt; made once per data set and
// driver build, empty when the driver fails.
std::string runOf(const std::string& name, const std::string& driverOptions, const std::string& algos) {
    const auto stamp = uint64_t(std::filesystem::last_write_time(kDriver).time_since_epoch().count());
    const std::string dir = kData + "/runs-" + std::to_string(stamp) + "/" + name;
    const std::string command = "mkdir {out} && " + kDriver + " " + driverOptions + " -r " + quote(kRef) +
                                " -i " + quote(kBam) + " " + algos +
                                " >{out}/stdout.txt 2>{out}/stderr.txt || { cat {out}/stderr.txt >&2; false; }";
    return testsupport::madeOnce(dir, command) ? dir : "";
}

// The checked scripts: per-contig counts, the coverage of every step and the
// reference (on standard output); and the per-read dump, the costliest.
const std::string kScriptsButDump = "--algo Python " + script("counts.py") + " Algo {out}/counts.txt" +
                                    " --algo Python " + script("coverage.py") + " Algo {out}/coverage.txt" +
                                    " --algo Python " + script("fetchref.py");
const std::string kDump = " --algo Python " + script("dump.py") + " Algo {out}/reads.txt.gz";

std::string baseRun() {
    return runOf("all_t1", "-t 1", kScriptsButDump + kDump);
}

// The checker's verdict on one output; its report on failure.
void expectCheck(const std::string& args) {
    int status = -1;
    const std::string out = capture(kPython + " " + quote(kCheck) + " " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << "scriptcheck.py " << args << ":\n" << out;
}

// A run that went through leaves no traceback.
void expectQuiet(const std::string& run) {
    const std::string err = readFile(run + "/stderr.txt");
    EXPECT_EQ(err.find("Traceback"), std::string::npos) << err;
}

TEST(PythonE2E, CountsWithTheDefaultMaskMatchSamtoolsView) {
    REQUIRE_DATA();
    const std::string run = baseRun();
    ASSERT_FALSE(run.empty());
    expectQuiet(run);
    expectCheck("counts " + quote(kBam) + " " + quote(run + "/counts.txt"));
}

TEST(PythonE2E, CoverageOfEveryStepMatchesSamtoolsDepth) {
    REQUIRE_DATA();
    const std::string run = baseRun();
    ASSERT_FALSE(run.empty());
    expectCheck("depth " + quote(kBam) + " " + quote(run + "/coverage.txt"));
}

TEST(PythonE2E, FetchRefMatchesSamtoolsFaidx) {
    REQUIRE_DATA();
    const std::string run = baseRun();
    ASSERT_FALSE(run.empty());
    expectCheck("ref " + quote(kRef) + " " + quote(run + "/stdout.txt"));
}

TEST(PythonE2E, EveryReadAttributeMatchesPysam) {
    REQUIRE_DATA();
    const std::string run = baseRun();
    ASSERT_FALSE(run.empty());
    expectCheck("reads " + quote(kBam) + " " + quote(run + "/reads.txt.gz"));
}

// The contig records of fetchref.py's output, without the per-shard tails
// (their headers are the first with a ':').
std::string contigRecords(const std::string& fasta) {
    return fasta.substr(0, fasta.rfind('\n', fasta.find(':')) + 1);
}

struct Variant {
    const char* name;
    const char* options;
    bool dump;  // the per-read dump too
};

void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.options;
}

class PythonE2ESameResults : public ::testing::TestWithParam<Variant> {};

TEST_P(PythonE2ESameResults, AsWithOneThread) {
    REQUIRE_DATA();
    const std::string base = baseRun();
    ASSERT_FALSE(base.empty());
    const Variant& v = GetParam();
    const std::string run = runOf(v.name, v.options, kScriptsButDump + (v.dump ? kDump : ""));
    ASSERT_FALSE(run.empty());
    expectQuiet(run);
    std::vector<std::string> files = {"/counts.txt", "/coverage.txt"};
    if (v.dump) files.push_back("/reads.txt.gz");
    for (const std::string& file : files) {
        EXPECT_TRUE(readFile(run + file) == readFile(base + file)) << file << " differs from -t 1";
    }
    EXPECT_EQ(contigRecords(readFile(run + "/stdout.txt")), contigRecords(readFile(base + "/stdout.txt")));
}

// 50000/700 and 7001/333: shards and steps that do not divide the contigs,
// steps shorter than the reads. The dump, slow under the sanitizers, once:
// with the most threads and shards.
INSTANTIATE_TEST_SUITE_P(ThreadsAndShards, PythonE2ESameResults,
                         ::testing::Values(Variant{"t2", "-t 2", false}, Variant{"t8", "-t 8", false},
                                           Variant{"shard50000", "-t 4 --traverse_param 50000/700", false},
                                           Variant{"shard7001", "-t 8 --traverse_param 7001/333", true}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

// Set to (100, 50) in the class's constructor, the extension widens every
// engine's read window: the depth over the widened window, counted in the
// shard's last step, is samtools'; the first and last shard of each contig
// are clipped to it.
TEST(PythonE2E, ExtensionWidensEveryWindowClippedToTheContig) {
    REQUIRE_DATA();
    const std::string run = runOf("extension", "-t 3 --traverse_param 50000/1000",
                                  "--algo Python " + script("extension.py") + " Algo {out}/extension.txt");
    ASSERT_FALSE(run.empty());
    expectQuiet(run);
    expectCheck("extension " + quote(kBam) + " " + quote(kRef) + " " + quote(run + "/extension.txt"));
}

// A class with "run" and no "engine" under --passthru: built with its
// arguments as str, then open, run and close; its context fetches by
// contig name.
TEST(PythonE2E, RunOnlyScriptUnderPassthru) {
    REQUIRE_DATA();
    const std::string args = "\xc3\xa9t\xc3\xa9 'two words' 3";
    const std::string run = runOf("passthru", "--passthru -t 2",
                                  "--algo Python " + script("passthru.py") + " RunOnly {out}/log.json " + args);
    ASSERT_FALSE(run.empty());
    expectQuiet(run);
    expectCheck("passthru " + quote(kBam) + " " + quote(kRef) + " " + quote(run + "/log.json") + " " + args);
}

// Two instances of one script in one run, each in its own sub-interpreter.
TEST(PythonE2E, TwoScriptedAlgosKeepTheirOwnModuleGlobals) {
    REQUIRE_DATA();
    const std::string run =
        runOf("globals", "-t 3 --traverse_param 50000",
              "--algo Python " + script("globals.py") + " Algo {out}/a.json first --algo Python " +
                  script("globals.py") + " Algo {out}/b.json second");
    ASSERT_FALSE(run.empty());
    expectQuiet(run);
    expectCheck("globals " + quote(run + "/a.json") + " first " + quote(run + "/b.json") + " second");
}

}  // namespace

}  // namespace plx
