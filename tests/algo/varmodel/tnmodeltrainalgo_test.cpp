// The TNModelTrain algo's set-up: parameters that size memory or time, or
// that the forest library refuses, and an unusable sealing certificate are
// refused before any traversal, naming the parameter file; nothing is left
// under the names of the outputs.
#include "algo/varmodel/tnmodeltrainalgo.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/fahandle.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::quote;
using testsupport::TempDir;

// The contig line agrees with the reference the fixture writes, chr1 with 500 bases, and DP is the
// one feature the parameter files name.
const char kTrainHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=500>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Everything a set-up needs in a temporary directory: a reference and two indexed VCFs, made once
// by the constructor. params then writes a parameter file, make builds the algo from it, and
// outputsLeft shows what the attempt left behind.
struct TrainFixture {
    TempDir dir;
    std::unique_ptr<FAHandle> reference;
    // A deque, because make hands out the address of an element and a later emplace_back must not
    // move the earlier ones.
    std::deque<AlgoContext> contexts;
    std::string truth;
    std::string input;

    TrainFixture() {
        const std::string fasta = dir.file("ref.fa");
        testsupport::writeFile(fasta, ">chr1\n" + std::string(500, 'A') + "\n");
        // Index columns: name, length 500, offset 6 of the first base (the bytes of ">chr1" and
        // its newline), 500 bases to a line and 501 bytes with the newline.
        testsupport::writeFile(fasta + ".fai", "chr1\t500\t6\t500\t501\n");
        reference = std::make_unique<FAHandle>(fasta.c_str());
        // The input repeats the truth record at position 10 and adds one at 20 that the truth
        // lacks, so it has one match and one mismatch.
        truth = vcf("truth", "chr1\t10\t.\tA\tG\t.\tPASS\tDP=5\n");
        input =
            vcf("input", "chr1\t10\t.\tA\tG\t.\tPASS\tDP=5\nchr1\t20\t.\tA\tT\t.\tPASS\tDP=9\n");
    }

    // Writes the plain text, compresses it in place and indexes the result; the index needs the
    // compressed file, hence the order. The files made all begin with the given name and a dot,
    // which is what outputsLeft goes by to leave them out.
    std::string vcf(const std::string& name, const std::string& lines) {
        testsupport::writeFile(dir.file(name + ".vcf"), kTrainHeader + lines);
        EXPECT_EQ(
            testsupport::run("cd " + quote(dir.path) + " && bgzip -f " + quote(name + ".vcf") +
                             " && tabix -f -p vcf " + quote(name + ".vcf.gz")),
            0);
        return dir.file(name + ".vcf.gz");
    }

    // A parameter file with a tuning report and these forest parameters.
    std::string params(const std::string& preset) {
        // The name is the same on each call, so a new parameter file replaces the previous one and
        // the expected messages can be built from one path.
        const std::string path = dir.file("p.json");
        // The preset is pasted in as raw JSON members: an empty text gives an empty object, and a
        // number such as 1e12 reaches the parser as written.
        testsupport::writeFile(path, "{\"TruthVCF\": \"" + truth + "\", \"InputVCF\": \"" + input +
                                         "\", \"Model_Params_File\": \"" + dir.file("m.model") +
                                         "\", \"Tuning_Info\": \"" + dir.file("tuning.txt") +
                                         "\", \"Features\": \"DP\", \"Preset_Params\": {" + preset +
                                         "}}");
        return path;
    }

    std::unique_ptr<TNModelTrainAlgo> make(const std::string& paramPath) {
        // The strings are writable and live until the constructor has returned; argv only points
        // into them. The closing null pointer is not counted in the argument count.
        std::vector<std::string> args = {"TNModelTrain", "--param", paramPath};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        AlgoContext& c = contexts.emplace_back();
        c.mode = kModeTraversal;
        c.reference = reference.get();
        // getopt keeps its position in globals. Without this reset a second call in the same
        // process would start where the first one stopped and miss --param.
        optind = 1;
        opterr = 0;
        return std::make_unique<TNModelTrainAlgo>(&c, int(args.size()), argv.data());
    }

    // The names in the directory besides the inputs.
    std::vector<std::string> outputsLeft() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
            const std::string name = entry.path().filename().string();
            // rfind with position 0 tests for a prefix. Hidden files are listed as well, since the
            // directory iterator skips only the dot and dot-dot entries, so an output still
            // waiting under a hidden name is reported.
            if (name.rfind("ref.fa", 0) != 0 && name.rfind("truth.", 0) != 0 &&
                name.rfind("input.", 0) != 0 && name != "p.json") {
                names.push_back(name);
            }
        }
        return names;
    }
};

// Whether what ends with want: a registered format's message may carry the
// catalogue's prefix.
bool endsIn(const std::string& what, const std::string& want) {
    // Comparing sizes first keeps the unsigned subtraction from wrapping when what is shorter than
    // want.
    return what.size() >= want.size() &&
           what.compare(what.size() - want.size(), want.size(), want) == 0;
}

// Belongs before the fixture is made, because its constructor already runs both programs. It
// expands to two statements, so it needs braces under an if.
#define REQUIRE_HTSLIB()      \
    REQUIRE_PROGRAM("bgzip"); \
    REQUIRE_PROGRAM("tabix")

TEST(TNModelTrainSetUp, BoundsAndUnusableCertificateRefusedFirst) {
    REQUIRE_HTSLIB();
    TrainFixture f;
    // The path that params writes to, needed here in advance because each expected message names
    // it.
    const std::string p = f.dir.file("p.json");
    const std::string depthWhy =
        " (the forest library reserves memory for every node a tree of that depth could have)";
    // Most presets break one bound each; depth and tree count are tried on both sides. The message
    // repeats the value as JSON prints it, so 1e12 comes back as 1000000000000.0.
    const struct {
        const char* preset;
        std::string message;
    } cases[] = {
        {"\"max_depth\": 30",
         "max_depth is 30 in the parameter file " + p + ": it must be from 1 to 20" + depthWhy},
        {"\"max_depth\": -1",
         "max_depth is -1 in the parameter file " + p + ": it must be from 1 to 20" + depthWhy},
        {"\"max_num_of_tree_in_the_forest\": 1000000000",
         "max_num_of_tree_in_the_forest is 1000000000 in the parameter file " + p +
             ": it must be from 1 to 10000 (each tree is trained and held in memory)"},
        {"\"max_num_of_tree_in_the_forest\": 0",
         "max_num_of_tree_in_the_forest is 0 in the parameter file " + p +
             ": it must be from 1 to 10000 (each tree is trained and held in memory)"},
        {"\"min_sample_count\": -3",
         "min_sample_count is -3 in the parameter file " + p + ": it must be from 1 to 2147483647"},
        {"\"max_categories\": 1",
         "max_categories is 1 in the parameter file " + p + ": it must be from 2 to 2147483647"},
        {"\"nactive_vars\": 1e12", "nactive_vars is 1000000000000.0 in the parameter file " + p +
                                       ": it must be from -2147483648 to 2147483647"},
        {"\"regression_accuracy\": -0.5", "regression_accuracy is -0.5 in the parameter file " + p +
                                              ": it must be a number of 0 or more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        const std::string what = testsupport::errorOf([&] { f.make(f.params(c.preset)); });
        EXPECT_TRUE(endsIn(what, "TNModelTrain: " + c.message)) << what;
        // A refusal must leave neither a finished nor a hidden output behind. The check runs after
        // each case, so a leftover is reported with the preset that caused it.
        EXPECT_EQ(f.outputsLeft(), std::vector<std::string>());
    }

    // A certificate that seals nothing fails the set-up, not the done phase.
    const std::string cert = f.dir.file("cert.pem");
    testsupport::writeFile(cert, "not a certificate\n");
    // Set for this one attempt and removed right after it, so the sound set-up at the end of the
    // test does not meet the bad certificate. errorOf hands the failure back as text, so the
    // removal is reached.
    setenv("PLENARIX_MODEL_CERT", cert.c_str(), 1);
    const std::string what = testsupport::errorOf([&] { f.make(f.params("")); });
    unsetenv("PLENARIX_MODEL_CERT");
    EXPECT_TRUE(endsIn(what, "TNModelTrain: Cannot seal the model file " + f.dir.file("m.model") +
                                 ": X509 decode failed"))
        << what;
    // The certificate is not among the inputs that outputsLeft leaves out, so it would be counted
    // as a leftover.
    std::filesystem::remove(cert);
    EXPECT_EQ(f.outputsLeft(), std::vector<std::string>());

    // A parameter file that is a directory is named, with the reason.
    const std::string dirError = testsupport::errorOf([&] { f.make(f.dir.path); });
    EXPECT_TRUE(endsIn(dirError, "TNModelTrain: Cannot read the parameter file " + f.dir.path +
                                     ": Is a directory"))
        << dirError;

    // Sound parameters: the outputs wait under hidden names until training
    // is done, and go with the algo.
    auto algo = f.make(f.params("\"max_depth\": 20, \"max_num_of_tree_in_the_forest\": 10000"));
    // 20 and 10000 are the upper bounds themselves, so this shows that the ranges include their
    // ends.
    EXPECT_EQ(algo->params.maxDepth, 20);
    EXPECT_EQ(algo->params.maxTrees, 10000);
    for (const std::string& name : f.outputsLeft()) EXPECT_EQ(name[0], '.') << name;
    // One hidden file for the model and one for the tuning report. The count also keeps the loop
    // above from passing on an empty list.
    EXPECT_EQ(f.outputsLeft().size(), 2u);
    // Nothing was trained or committed, so destroying the algo has to remove both hidden files.
    algo.reset();
    EXPECT_EQ(f.outputsLeft(), std::vector<std::string>());
}

}  // namespace
}  // namespace plx
