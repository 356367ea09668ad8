// The driver reading a CRAM input: ReadWriter writes the records of the BAM
// the CRAM was made from (MD and NM, which CRAM reading adds, aside), and a
// CRAM input without a reference is refused before anything is read.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace plx
