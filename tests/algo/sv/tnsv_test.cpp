// The TNsv algo: sample checks of the embedded form, options of the command
// line form, and the default evidence names in the run's directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/tnsv.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"

namespace plx {
namespace {

// Each test gets its own directory with a one-contig reference, and a context that reaches the
// header through the cache. The context holds bare pointers into the fixture, so an algo must not
// outlive it.
class TNsvAlgo : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tnsvXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string fa = dir + "/ref.fa";
        std::FILE* f = std::fopen(fa.c_str(), "w");
        std::fputs(">chr1\nACGTACGTAC\n", f);
        std::fclose(f);
        f = std::fopen((fa + ".fai").c_str(), "w");
        // The index row must agree with the FASTA text: 10 bases, starting at byte 6 after
        // ">chr1\n", in lines of 10 bases and 11 bytes with the line end.
        std::fputs("chr1\t10\t6\t10\t11\n", f);
        std::fclose(f);
        reference = std::make_unique<FAHandle>(fa.c_str());
        header.contigs = {{"chr1", 0, 10}};
        cache.mergedHeader = &header;
        context.reads = &cache;
        context.reference = reference.get();
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Replaces the read groups of the shared header, so cases don't add up. The context already
    // points at that header through the cache and needs no update.
    void groups(const std::vector<std::pair<std::string, int32_t>>& samples) {
        header.readGroups.clear();
        for (const auto& [sample, index] : samples) {
            ReadGroupInfo g;
            g.sample = sample;
            g.sampleIndex = index;
            header.readGroups.push_back(g);
        }
    }

    std::string dir;
    std::unique_ptr<FAHandle> reference;
    MergedBamHeader header;
    ReadCache cache;
    AlgoContext context;
};

// Where an error is expected the two ids are fillers: the constructor throws before they are
// compared.
TEST_F(TNsvAlgo, SampleChecks) {
    const struct {
        std::vector<std::pair<std::string, int32_t>> groups;
        std::string tumor, normal, error;
        int32_t tumorId, normalId;
    } cases[] = {
        {{{"T", 0}, {"N", 1}}, "T", "N", "", 0, 1},
        {{{"T", 0}}, "T", "", "", 0, -1},  // tumor only
        {{{"T", 0}, {"N", 1}, {"X", 2}}, "T", "N", "Corsinth: unmatched sample name", 0, 0},
        {{{"T", 0}, {"T", 3}}, "T", "N", "Corsinth: multiple tumor sample id", 0, 0},
        {{{"T", 0}}, "T", "N", "Corsinth: normal sample id not initialized", 0, 0},
        {{{"N", 1}}, "T", "N", "Corsinth: tumor sample id not initialized", 0, 0},
    };
    for (const auto& c : cases) {
        groups(c.groups);
        // The array takes the normal name before the tumor name, the reverse of the case table.
        const std::string strings[5] = {c.normal, c.tumor, dir + "/out", "", ""};
        try {
            TNsv algo(&context, "Corsinth", TNsvParams{}, strings);
            // Reached only when the constructor accepted the samples, so this fails for a case
            // that expects an error.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(algo.tumorSampleId, c.tumorId);
            EXPECT_EQ(algo.normalSampleId, c.normalId);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // Valid groups for a tumor-only run leave the missing reference as the one thing to refuse.
    groups({{"T", 0}});
    context.reference = nullptr;
    const std::string strings[5] = {"", "T", dir + "/out", "", ""};
    try {
        TNsv algo(&context, "Corsinth", TNsvParams{}, strings);
        ADD_FAILURE() << "no reference accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Corsinth: missing reference");
    }
}

TEST_F(TNsvAlgo, CommandLineAndDefaultEvidenceNames) {
    groups({{"T", 0}, {"N", 1}});
    const std::string out = dir + "/out";
    std::vector<std::string> args = {"TNsv", "--tumor_sample", "X", "--tumor_sample", "T",
                                     "--normal_sample", "N", "--min_mut_len", "12",
                                     "--bam_tmp_output", "ignored", "--min_maq_sv", "abc", out};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or change while argv is in use.
    for (std::string& a : args) argv.push_back(a.data());
    TNsv algo(&context, int(argv.size()), argv.data());
    EXPECT_EQ(algo.tumorSample, "T");  // the last of a repeated option
    EXPECT_EQ(algo.param.min_mut_len, 12);
    EXPECT_EQ(algo.param.min_mapQ, 0);  // no number
    // No argument sets this one, so 1000 is the default.
    EXPECT_EQ(algo.param.MaxGap, 1000);
    const std::string run = dir + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    // Set after construction and before init(), so the names checked below show that the directory
    // is not fixed by the constructor.
    context.tempDir = run;
    algo.init();
    // rfind with position 0 can match only at the start, which makes it a prefix test. The part
    // between the prefix and the 7 characters of ".vcf.gz" is left open.
    EXPECT_EQ(algo.dataTmpOutput.rfind(run + "/out.data_", 0), 0u) << algo.dataTmpOutput;
    EXPECT_EQ(algo.dataTmpOutput.substr(algo.dataTmpOutput.size() - 7), ".vcf.gz");
    EXPECT_EQ(algo.mateTmpOutput.rfind(run + "/out.mat_", 0), 0u) << algo.mateTmpOutput;
    algo.done();
    // The index beside the data file is expected only once done() has run.
    EXPECT_EQ(access((algo.dataTmpOutput + ".tbi").c_str(), F_OK), 0);
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "the output path is never written";
}

}  // namespace
}  // namespace plx
