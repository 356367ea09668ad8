// Corsinth run in process on a small tumor/normal pair: which sub-engines
// each run builds, where a sharded run and a run without the SV detector
// put their files, and the runs not yet offered.
#include "algo/corsinth/corsinth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/zavuzevuredo/tnpair.h"
#include "support/commit.h"

namespace plx {
namespace {

using testsupport::checkedCapture;
using testsupport::quote;

// All three programs are joined into one condition, so a single missing one is enough to trigger
// the message, which does not say which it was. Tests use it before they build the input pair.
#define REQUIRE_TOOLS()                                                                      \
    REQUIRE_AVAILABLE(testsupport::haveSamtools() && testsupport::haveProgram("bcftools") && \
                          testsupport::haveProgram("tabix"),                                 \
                      "samtools, bcftools or tabix is missing")

// The fixture owns the argument strings and the pointer array, since the algo keeps pointers into
// them. Each build replaces both, so a test must not go on using an earlier algo once it has built
// another.
class CorsinthRun : public ::testing::Test {
  protected:
    // The option parser reads syndbgmode and lets it override the syn mode, so a value inherited
    // from the shell would change what these runs do.
    void SetUp() override { unsetenv("syndbgmode"); }

    // argv = "Corsinth" followed by args, kept alive for the pointers the
    // algo keeps.
    std::unique_ptr<Corsinth> build(testsupport::TumorNormalPair& pair, std::vector<std::string> args) {
        storage_ = std::move(args);
        // The program name goes in before any pointer is taken: inserting at the front moves the
        // strings, and a short string holds its characters inside itself, so pointers taken
        // earlier would be stale.
        storage_.insert(storage_.begin(), "Corsinth");
        argv_.clear();
        for (std::string& s : storage_) argv_.push_back(s.data());
        // The closing null follows the argv convention and is not counted: the argument count
        // passed below is the size of storage_, not of argv_.
        argv_.push_back(nullptr);
        // getopt keeps its position in a global. Without this reset, a second build in the same
        // process would start where the last one stopped.
        optind = 1;
        // Keeps getopt from printing its own messages to stderr; the tests look at the exception
        // text instead.
        opterr = 0;
        return std::make_unique<Corsinth>(&pair.context, int(storage_.size()), argv_.data());
    }
    std::string failure(testsupport::TumorNormalPair& pair, std::vector<std::string> args) {
        try {
            // The built algo is dropped at once, so only errors raised during construction show up
            // here. Anything checked in init needs a test that calls init itself.
            build(pair, std::move(args));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // "POS FILTER" per record of a VCF, read by bcftools.
    static std::string calls(const std::string& vcf) {
        // The doubled backslash leaves a literal \n in the command, which bcftools expands itself
        // into one line per record.
        return checkedCapture("bcftools query -f '%POS %FILTER\\n' " + quote(vcf));
    }

  private:
    std::vector<std::string> storage_;
    std::vector<char*> argv_;
};

TEST_F(CorsinthRun, ShardedRunWritesTheSmallVariantsAndBothEvidenceFiles) {
    REQUIRE_TOOLS();
    testsupport::TumorNormalPair pair(kModeSharded);
    ASSERT_TRUE(pair.ok) << "making the inputs failed";
    const std::string out = pair.dir.file("part.vcf.gz");
    const std::string data = pair.dir.file("d.vcf.gz"), mate = pair.dir.file("m.vcf.gz");
    // Sharded mode refuses to start unless both evidence paths are given, so neither can be left
    // out here.
    auto algo = build(pair, {"--tumor_sample", "T", "--normal_sample", "N", "--sv_data_tmp_output",
                             data, "--sv_mate_tmp_output", mate, out});
    auto* corsinth = algo.get();
    bool both = false;
    pair.runShard(*algo, [&both](Algo::Engine& engine) {
        // The reference form of dynamic_cast throws on an engine of another type, so a wrong
        // engine cannot pass as one with no sub-engines.
        auto& e = dynamic_cast<Corsinth::Engine&>(engine);
        both = e.hasSmallEngine() && e.hasSvEngine();
    });
    // The flag starts false, so this also fails if the callback was never run.
    EXPECT_TRUE(both);
    // Each file was written under a part of its own, which the commit at the
    // run's end gave its name.
    for (const auto& [written, path] : {std::pair{corsinth->smallVcfPath(), out},
                                        {corsinth->svDataPath(), data},
                                        {corsinth->svMatePath(), mate}}) {
        // The two names must differ for the next checks to make sense: the written name has to be
        // gone while the final one exists.
        EXPECT_NE(written, path);
        EXPECT_FALSE(std::filesystem::exists(written)) << written;
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
    // A partial file for the merge runs: its block lines aside, a VCF.
    EXPECT_EQ(checkedCapture("bgzip -dc " + quote(out) + " | grep -v '^#' | cut -f2,7"),
              "500\tPASS\n650\tPASS\n");
    // The samples once each, the index usable.
    EXPECT_NE(checkedCapture("bcftools view -h " + quote(out)).find("\tFORMAT\tT\tN\n"),
              std::string::npos);
    // A region query goes through the index. Of the records at 500 and 650, only 650 lies within
    // 600-700.
    EXPECT_EQ(checkedCapture("tabix " + quote(out) + " chr1:600-700 | cut -f2"), "650\n");
    for (const std::string& evidence : {data, mate}) {
        // Listing the sequence names reads the index rather than the records, so a zero exit
        // status shows that the evidence file has an index that loads.
        EXPECT_EQ(testsupport::run("tabix -l " + quote(evidence) + " >/dev/null"), 0) << evidence;
    }
    std::map<std::string, std::vector<std::string>> stats;
    corsinth->collectStats(stats);
    // Looking up a missing key in the map creates an empty list, so the size has to be asserted
    // before element 0 is read.
    ASSERT_EQ(stats["output file size"].size(), 1u);
    EXPECT_GT(std::stol(stats["output file size"][0]), 0);
}

TEST_F(CorsinthRun, WithoutTheSvDetectorTheSmallVariantsAreTheOutput) {
    REQUIRE_TOOLS();
    testsupport::TumorNormalPair pair;
    ASSERT_TRUE(pair.ok) << "making the inputs failed";
    const std::string out = pair.dir.file("out.vcf.gz");
    auto algo = build(pair, {"--tumor_sample", "T", "--normal_sample", "N", "--disable_detector",
                             "sv", out});
    EXPECT_EQ(algo->svStage(), nullptr);
    bool smallOnly = false;
    pair.runShard(*algo, [&smallOnly](Algo::Engine& engine) {
        auto& e = dynamic_cast<Corsinth::Engine&>(engine);
        smallOnly = e.hasSmallEngine() && !e.hasSvEngine();
    });
    EXPECT_TRUE(smallOnly);
    // These are the same two records as in the sharded run, here under the final name although no
    // SV stage exists to finish the file.
    EXPECT_EQ(calls(out), "500 PASS\n650 PASS\n");
    EXPECT_FALSE(algo->svStageWanted());
    // Nothing else is left beside the output.
    EXPECT_EQ(checkedCapture("cd " + quote(pair.dir.path) + " && ls out*"),
              "out.vcf.gz\nout.vcf.gz.tbi\n");
}

// Given alleles disable the SV detector after the detector checks: with
// the small-variant detector off too, no sub-engine exists and every shard
// still yields an empty result.
TEST_F(CorsinthRun, NoSubEngineFollowsTheStepWindow) {
    REQUIRE_TOOLS();
    testsupport::TumorNormalPair pair;
    ASSERT_TRUE(pair.ok) << "making the inputs failed";
    testsupport::writeFile(pair.dir.file("given.vcf"),
                           "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1200>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    // tabix can only index a bgzip file, so compression comes first; the option below names the
    // resulting given.vcf.gz.
    ASSERT_EQ(testsupport::run("cd " + quote(pair.dir.path) +
                               " && bgzip -f given.vcf && tabix -p vcf given.vcf.gz"),
              0);
    auto algo = build(pair, {"--tumor_sample", "T", "--normal_sample", "N", "--given",
                             pair.dir.file("given.vcf.gz"), "--disable_detector", "snv_indel",
                             pair.dir.file("out.vcf.gz")});
    // Switching off the small-variant detector leaves its stage in place; only the engine made for
    // a shard lacks it. The SV stage, in contrast, is not created at all.
    ASSERT_NE(algo->smallStage(), nullptr);
    ASSERT_EQ(algo->svStage(), nullptr);
    algo->init();
    const Interval chr1{"chr1", 0, 1200};
    // A copy, so that setting the shard leaves the pair's own context alone. The shard points at
    // chr1, which therefore has to outlive the engine.
    AlgoContext walker = pair.context;
    walker.shard = Shard{"chr1", 0, 1200, 0, 0, &chr1};
    std::unique_ptr<Algo::Engine> engine = algo->createEngine(&walker);
    auto& e = dynamic_cast<Corsinth::Engine&>(*engine);
    EXPECT_FALSE(e.hasSmallEngine() || e.hasSvEngine());
    engine->beginRegion();
    // The largest start with an end of 0 marks a window that no step has touched yet.
    EXPECT_EQ(engine->start, 0xFFFFFFFFu);
    EXPECT_EQ(engine->end, 0u);
    engine->processReads(0, 100);
    // The first step replaces the starting value with its second argument, 100, even though no
    // sub-engine is there to report a window.
    EXPECT_EQ(engine->start, 100u);
    std::unique_ptr<Algo::Result> result = engine->endRegion();
    auto* parts = dynamic_cast<Corsinth::Result*>(result.get());
    ASSERT_NE(parts, nullptr);
    EXPECT_EQ(parts->small, nullptr);
    EXPECT_EQ(parts->sv, nullptr);
    // A result with both halves null still has to pass through processResult. This test drives the
    // algo by hand, so it keeps the order itself: results, then engines, then done, then the
    // commit.
    algo->processResult(&walker.shard, std::move(result));
    algo->destroyEngine(std::move(engine));
    algo->done();
    testsupport::commitOutputs();
}

TEST_F(CorsinthRun, RefusesSideInputsOfAnotherGenomeAndOneSampleAsBoth) {
    REQUIRE_TOOLS();
    testsupport::TumorNormalPair pair;
    ASSERT_TRUE(pair.ok) << "making the inputs failed";
    // A chr1 of another genome's length.
    testsupport::writeFile(pair.dir.file("other.vcf"),
                           "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=248956422>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                           "chr1\t10\t.\tA\tC\t.\t.\t.\n");
    ASSERT_EQ(testsupport::run("cd " + quote(pair.dir.path) +
                               " && bgzip -f other.vcf && tabix -p vcf other.vcf.gz"),
              0);
    const std::string other = pair.dir.file("other.vcf.gz"), out = pair.dir.file("out.vcf.gz");
    // The file declares chr1 with 248956422 bases while the test's chr1 has 1200, so the contig
    // name matches and the length alone gives the mismatch away.
    const std::string incompatible =
        "Corsinth: Contigs in vcf " + other + " are not compatible with reference";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--tumor_sample", "T", "--normal_sample", "N", "--pon", other, out}, incompatible},
        {{"--tumor_sample", "T", "--normal_sample", "N", "--cosmic", other, out}, incompatible},
        {{"--tumor_sample", "T", "--normal_sample", "N", "--dbsnp", other, out}, incompatible},
        {{"--tumor_sample", "T", "--normal_sample", "T", out},
         "Corsinth: tumor and normal sample have the same SM tag \"T\""},
    };
    // The panels are checked where init opens them.
    for (const auto& c : cases) {
        // Build and init run inside one call, so the case passes whichever of the two raises the
        // error. The arguments are copied, since build takes its list by value.
        EXPECT_EQ(testsupport::errorOf([&] { build(pair, c.args)->init(); }), c.message);
    }
}

TEST_F(CorsinthRun, MergeRunsCheckTheirArguments) {
    REQUIRE_AVAILABLE(testsupport::haveSamtools(), "samtools is missing");
    testsupport::TumorNormalPair pair;
    ASSERT_TRUE(pair.ok) << "making the inputs failed";
    const std::string out = pair.dir.file("out.vcf.gz");
    EXPECT_EQ(failure(pair, {"--merge", out, "a.vcf.gz"}),
              "Corsinth: --merge must not have input reference or bam files");
    // The first case ran in the default mode, where --merge is refused because inputs are present.
    // The remaining cases need the mode without traversal to get past that check.
    pair.context.mode = kModeNonTraversal;
    EXPECT_EQ(failure(pair, {"--merge", out}), "Corsinth: no partial files for merge");
    // The exact text is left open here; the test only asks that a missing partial file raises an
    // error.
    EXPECT_FALSE(failure(pair, {"--merge_sv_data", out, pair.dir.file("missing.vcf.gz")}).empty());
    EXPECT_FALSE(std::ifstream(out).good()) << "a failed merge left its output";
}

}  // namespace
}  // namespace plx
