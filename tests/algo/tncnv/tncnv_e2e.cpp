// TNcnv through the driver on generated tumour/normal data (tncnvdata.py):
// the het pileup files against pysam's counts and scipy's binomial test, the
// segments against the planted gain, loss and copy-neutral LOH, and the
// outputs against a repeat run, a run on one thread and a run from the
// tumour het file without BAMs; then the option and input errors.
#include <filesystem>
#include <string>
#include <vector>

#include "support/generateddata.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::DriverRun;
using testsupport::quote;

const std::string kDriver = DRIVER;
const testsupport::GeneratedData kData{PLX_DATA_PYTHON, TNCNV_GENERATOR, TNCNV_DATA};

// The driver with global options, then TNcnv with the samples, inputs and args.
DriverRun runDriver(const std::string& global, const std::string& args, const std::string& dir,
                    const std::string& tanNormal = kData.file("x.tn.tsv"),
                    const std::string& cnv = kData.file("x.seg")) {
    return testsupport::runIn(
        dir, quote(kDriver) + " -r " + quote(kData.file("ref.fa")) + " --interval " +
                 quote(kData.file("targets.bed")) + " " + global +
                 " --algo TNcnv --tumor_sample T --normal_sample N --tan_normal " + quote(tanNormal) +
                 " --cnv " + quote(cnv) + " " + args);
}

const std::string kBams = " -i " + quote(kData.file("t.bam")) + " -i " + quote(kData.file("n.bam"));

class TNcnvE2E : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_AVAILABLE(kData.available(), "python3-pysam is missing"); }
};

TEST_F(TNcnvE2E, OutputsAgreeWithOraclesAndAcrossRuns) {
    testsupport::TempDir dir;
    DriverRun r = runDriver(kBams + " -t 8", dir.file("pre"), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string check =
        testsupport::capture(kData.script("--check " + quote(kData.dir) + " " + quote(dir.file("pre"))));
    EXPECT_NE(check.find(", 0 failures"), std::string::npos) << check;

    const char* outputs[] = {".seg", ".af.param", ".cr.param"};
    auto same = [&](const std::string& other, bool hets) {
        for (const char* o : outputs) {
            EXPECT_EQ(testsupport::readFile(dir.file("pre") + o), testsupport::readFile(other + o))
                << other << o;
        }
        if (!hets) return;
        for (const char* h : {"_normal.het", "_tumor.het"}) {
            EXPECT_EQ(testsupport::readFile(dir.file("pre") + h), testsupport::readFile(other + h))
                << other << h;
        }
    };
    // A repeat run, and a run on one thread, give the same files.
    r = runDriver(kBams + " -t 8", dir.file("again"), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    same(dir.file("again"), true);
    r = runDriver(kBams + " -t 1", dir.file("one"), dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    same(dir.file("one"), true);
    // From the tumour het file alone: the same model, no het files. A site
    // without reads added to the file leaves the model with the others.
    std::vector<std::string> het = testsupport::lines(testsupport::readFile(dir.file("pre_tumor.het")));
    ASSERT_GT(het.size(), 3u);
    const std::vector<std::string> first = testsupport::splitTabs(het[1]);
    het.insert(het.begin() + 2, first[0] + "\t" + std::to_string(std::stoul(first[1]) + 1) + "\t0\t0");
    std::string text;
    for (const std::string& line : het) text += line + "\n";
    testsupport::writeFile(dir.file("zero.het"), text);
    r = runDriver("", "--tumor_het " + quote(dir.file("zero.het")) + " " + dir.file("nobam"),
                  dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    same(dir.file("nobam"), false);
    EXPECT_NE(testsupport::run("test -e " + quote(dir.file("nobam_tumor.het"))), 0);
}

TEST_F(TNcnvE2E, OptionAndInputErrors) {
    testsupport::TempDir dir;
    struct Case {
        std::string global, args, message;
    };
    const std::string out = " " + dir.file("out");
    const Case cases[] = {
        {kBams, "--pThresh 1.5" + out, "pThresh should be between 0 and 1."},
        {kBams, "--max_snp_iter 0" + out, "Maximum SNP segmentation iteration has to be positive."},
        {kBams, "--min_snp_width 6" + out, "Minimum SNP segmentation width has to be between 2 and 5."},
        {kBams, "--bogus 1" + out, "TNcnv: invalid option"},
        {kBams, "", "TNcnv: missing output file"},
        {"", out, "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."},
        {kBams, "--tumor_sample X" + out, "Tumor sample is not found in the tangent norm input file."},
        // Sampling counts that would keep nothing, or grow without end.
        {kBams, "--num_copyratio_samples 2000000000" + out,
         "TNcnv: invalid value 2000000000 for option --num_copyratio_samples (an integer from 2 to 100000)"},
        {kBams, "--num_allelefraction_samples 1" + out, "invalid value 1 for option --num_allelefraction_samples"},
        {kBams, "--num_allelefraction_burnin -1" + out, "invalid value -1 for option --num_allelefraction_burnin"},
        {kBams, "--num_copyratio_burnin 100 --num_copyratio_samples 100" + out,
         "TNcnv: --num_copyratio_burnin 100 must be below --num_copyratio_samples 100"},
        {kBams, "--num_allelefraction_burnin 200" + out,
         "TNcnv: --num_allelefraction_burnin 200 must be below --num_allelefraction_samples 200"},
        // An output directory path through a regular file, refused before the run.
        {kBams, " " + kData.file("t.bam") + "/sub/out",
         "Error: Output file " + kData.file("t.bam") + "/sub/out.seg cannot be written: Not a directory\n"},
    };
    for (const Case& c : cases) {
        const DriverRun r = runDriver(c.global, c.args, dir.path);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
    // A het file whose sites have no reads: a clear message, not a library error.
    testsupport::writeFile(dir.file("noreads.het"), "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t300\t0\t0\n");
    const DriverRun r = runDriver("", "--tumor_het " + quote(dir.file("noreads.het")) + out, dir.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("no heterozygous site"), std::string::npos) << r.err;
}

// Damaged side inputs end the run with a message naming the file and line,
// made from the good inputs by small edits.
TEST_F(TNcnvE2E, DamagedSideInputs) {
    testsupport::TempDir dir;
    const std::vector<std::string> tn = testsupport::lines(testsupport::readFile(kData.file("x.tn.tsv")));
    const std::vector<std::string> seg = testsupport::lines(testsupport::readFile(kData.file("x.seg")));
    ASSERT_GT(tn.size(), 4u);
    // A line's last field (the sample's value) replaced.
    auto withValue = [](std::string line, const std::string& value) {
        return line.substr(0, line.rfind('\t') + 1) + value;
    };
    std::string oneInf, allNan;
    for (size_t i = 0; i < tn.size(); ++i) {
        oneInf += (i == 3 ? withValue(tn[i], "inf") : tn[i]) + "\n";
        allNan += (i == 0 ? tn[i] : withValue(tn[i], "nan")) + "\n";
    }
    const std::string hetHeader = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n";
    struct Case {
        const char* file;  // written into the test directory
        std::string text;
        const char* option;  // what it is given to
        const char* message;  // after the file's path
        bool directory = false;  // made a directory instead
    };
    const Case cases[] = {
        {"empty.seg", "", "cnv", " has no segment lines"},
        {"header.seg", seg[0] + "\n", "cnv", " has no segment lines"},
        {"inf.tn.tsv", oneInf, "tan_normal", ": line 4 has the value inf for sample T, not a finite number"},
        {"nan.tn.tsv", allNan, "tan_normal", ": line 2 has the value nan for sample T, not a finite number"},
        {"reverse.het", hetHeader + "chr1\t5000\t10\t10\nchr1\t300\t10\t10\n", "tumor_het",
         ", line 3: position 300 of contig chr1 is not after the position 5000 of the line before"},
        {"empty.het", hetHeader, "tumor_het", " has no sites"},
        {"seg.dir", "", "cnv", " is a directory", true},
        {"tn.dir", "", "tan_normal", " is a directory", true},
    };
    testsupport::writeFile(dir.file("good.het"), hetHeader + "chr1\t300\t10\t10\n");
    for (const Case& c : cases) {
        const std::string path = dir.file(c.file);
        if (c.directory) {
            std::filesystem::create_directory(path);
        } else {
            testsupport::writeFile(path, c.text);
        }
        const std::string option = c.option;
        const DriverRun r =
            runDriver("", "--tumor_het " + quote(option == "tumor_het" ? path : dir.file("good.het")) + " " +
                              dir.file("out"),
                      dir.path, option == "tan_normal" ? path : kData.file("x.tn.tsv"),
                      option == "cnv" ? path : kData.file("x.seg"));
        EXPECT_NE(r.status, 0) << c.file << "\n" << r.err;
        EXPECT_NE(r.err.find(path + c.message), std::string::npos) << c.file << "\n" << r.err;
    }
}

}  // namespace
}  // namespace plx
