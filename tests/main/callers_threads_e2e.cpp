// The tumour/normal callers through the driver at 4 threads over 5 kb shards
// write what they write at 1 thread: ZAvuzevuredo, Corsinth (its SV stage
// too), and QualCal, Rivavozeze and ZAvuzevuredo together in one run. Their
// jobs on the pool share reads with the walker and with each other. A slice
// of the shared tumour/normal data set (fixture SomaticData); also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;
using testsupport::readFile;
using testsupport::TempDir;

const std::string kData = SOMATIC_DATA;
// Three read windows of chr1 and the first structural variants of chr4.
const std::string kSlice = "chr1:6001-40000,chr4:1-20000";

// Runs the driver in dir; false, with a failure added, when it fails.
bool runDriver(const TempDir& dir, int threads, const std::string& algos) {
    const std::string command = quote(DRIVER) + " -t " + std::to_string(threads) + " -r " +
                                quote(kData + "/ref.fa") + " -i " + quote(kData + "/tumor.bam") +
                                " -i " + quote(kData + "/normal.bam") + " --interval " + kSlice +
                                " --traverse_param 5000 " + algos;
    const std::string log = dir.file("driver.log");
    const std::string inDir = "cd " + quote(dir.path) + " && " + command;
    if (testsupport::run(inDir + " >/dev/null 2>" + quote(log)) == 0) return true;
    ADD_FAILURE() << command << ":\n" << readFile(log);
    return false;
}

// The lines of an output but its header (whose command line names the thread
// count), compressed or not.
std::string body(const std::string& path) {
    return testsupport::checkedCapture("gzip -cdf " + quote(path) + " | { grep -v '^#' || true; }");
}

TEST(CallersThreads, FourThreadsWriteWhatOneWrites) {
    REQUIRE_PATH(kData + "/tumor.bam", R_OK);
    const std::string pair = "--tumor_sample T --normal_sample N ";
    const std::string dbsnp = quote(kData + "/dbsnp.vcf.gz");
    struct Case {
        std::string algos;
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {"--algo ZAvuzevuredo " + pair + "zav.vcf.gz", {"zav.vcf.gz"}},
        {"--algo Corsinth " + pair + "--dbsnp " + dbsnp + " --pon " + quote(kData + "/pon.vcf.gz") +
             " cor.vcf.gz",
         {"cor.vcf.gz"}},
        {"--algo QualCal -k " + dbsnp +
             " recal.txt --algo Rivavozeze riv.vcf.gz --algo ZAvuzevuredo " + pair + "zav.vcf.gz",
         {"recal.txt", "riv.vcf.gz", "zav.vcf.gz"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algos);
        TempDir one, four;
        if (!runDriver(one, 1, c.algos) || !runDriver(four, 4, c.algos)) continue;
        for (const std::string& output : c.outputs) {
            SCOPED_TRACE(output);
            const std::string want = body(one.file(output));
            EXPECT_NE(want, "");
            EXPECT_EQ(body(four.file(output)), want);
        }
    }
}

}  // namespace

}  // namespace plx
