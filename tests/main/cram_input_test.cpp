// The driver reading a CRAM input: ReadWriter writes the records of the BAM
// the CRAM was made from (MD and NM, which CRAM reading adds, aside), a
// CRAM input without a reference is refused before anything is read, and
// inputs it cannot read end the run with the reason as its last line.
#include <gtest/gtest.h>

#include <filesystem>

#include "readdata/cramhandle/cramhandle_fixtures.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using namespace testsupport;

TEST(DriverCramInput, ReadWriterWritesTheSourceRecords) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const cramhandletest::GeneratedCram made = cramhandletest::generateCram(dir, "3.0");
    ASSERT_FALSE(made.cram.empty()) << "samtools could not make the CRAM";
    // The driver wants a read group: the source gets one, then its CRAM.
    const std::string bam = dir.file("rg.bam"), cram = dir.file("rg.cram");
    ASSERT_EQ(run(cramtest::offlineSamtoolsEnv(dir) + "samtools addreplacerg -r 'ID:g1\tSM:s1' -o " + quote(bam) +
                  " " + quote(made.bam) + " && samtools view -C -T " + quote(made.fasta) +
                  " --output-fmt-option seqs_per_slice=300 -o " + quote(cram) + " " + quote(bam) +
                  " && samtools index " + quote(cram)),
              0);
    const std::string out = dir.file("out.bam");
    const std::string err = dir.file("stderr.txt");
    int status = -1;
    capture("cd " + quote(dir.path) + " && " + quote(DRIVER) + " -t 8 -r " + quote(made.fasta) + " -i " +
                quote(cram) + " --algo ReadWriter " + quote(out) + " 2>" + quote(err),
            &status);
    ASSERT_EQ(status, 0) << readFile(err);
    auto view = [&](const std::string& bam) {
        std::vector<std::string> out;
        for (const std::string& l : lines(checkedCapture("samtools view " + quote(bam)))) {
            out.push_back(cramtest::normaliseSamLine(l, {"MD", "NM"}));
        }
        return out;
    };
    const std::vector<std::string> ours = view(out), want = view(bam);
    EXPECT_EQ(ours.size(), want.size());
    EXPECT_TRUE(ours == want) << cramhandletest::firstDifference(ours, want);

    capture("cd " + quote(dir.path) + " && " + quote(DRIVER) + " -t 8 -i " + quote(cram) +
                " --algo ReadWriter nothing.bam 2>" + quote(err),
            &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(readFile(err).find("cram input needs reference"), std::string::npos) << readFile(err);
}

// A CRAM 3.1 file whose blocks use a codec of 3.1, and a CRAM read with a
// reference other than the one it was written with: the run ends with one
// line naming the file and the reason, not with a damaged file.
TEST(DriverCramInput, UnreadableInputsEndWithTheirReason) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const cramhandletest::GeneratedCram made = cramhandletest::generateCram(dir, "3.0", 2000);
    ASSERT_FALSE(made.cram.empty()) << "samtools could not make the CRAM";
    const std::string env = cramtest::offlineSamtoolsEnv(dir);
    const std::string bam = dir.file("rg.bam"), v30 = dir.file("v30.cram"), v31 = dir.file("v31.cram");
    ASSERT_EQ(run(env + "samtools addreplacerg -r 'ID:g1\tSM:s1' -o " + quote(bam) + " " + quote(made.bam) +
                  " && samtools view -C -T " + quote(made.fasta) + " -o " + quote(v30) + " " + quote(bam) +
                  " && samtools index " + quote(v30) + " && samtools view -C -T " + quote(made.fasta) +
                  " --output-fmt-option version=3.1 -o " + quote(v31) + " " + quote(bam) +
                  " 2>/dev/null && samtools index " + quote(v31)),
              0);
    // One base of ctg1 changed where its reads lie.
    std::string fasta = readFile(made.fasta);
    const size_t base = fasta.find('\n') + 1 + 61 * 10;
    fasta[base] = fasta[base] == 'A' ? 'C' : 'A';
    const std::string changed = dir.file("changed.fa");
    writeFile(changed, fasta);
    ASSERT_EQ(run("samtools faidx " + quote(changed)), 0);

    struct Case {
        std::string what;
        std::string cram;
        std::string fasta;
        std::string begins;  // the last line of standard error
        std::string ends;
    };
    const std::vector<Case> cases = {
        {"CRAM 3.1 codec", v31, made.fasta,
         "Error: CRAM file " + v31 + " uses a CRAM 3.1 codec (block compression method ",
         "), which this system does not read"},
        {"another reference", v30, changed, "Error: CRAM file " + v30 + ": md5sum reference mismatch for ctg1:",
         ": the reference is not the one the file was written with"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = dir.file("stderr.txt");
        int status = -1;
        capture("cd " + quote(dir.path) + " && " + quote(DRIVER) + " -t 4 -r " + quote(c.fasta) + " -i " +
                    quote(c.cram) + " --algo ReadWriter out.bam 2>" + quote(err),
                &status);
        EXPECT_NE(status, 0);
        const std::string text = readFile(err);
        const std::vector<std::string> printed = lines(text);
        ASSERT_FALSE(printed.empty());
        const std::string& last = printed.back();
        EXPECT_EQ(last.rfind(c.begins, 0), 0u) << text;
        EXPECT_TRUE(last.size() >= c.ends.size() && last.compare(last.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
            << text;
        for (const char* damage : {"corrupted or truncated", "failed to decode slice", "Unsupported CRAM block"}) {
            EXPECT_EQ(text.find(damage), std::string::npos) << text;
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.bam")));
    }
}

}  // namespace
}  // namespace plx
