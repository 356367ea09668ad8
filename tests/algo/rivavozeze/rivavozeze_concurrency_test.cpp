// The Rivavozeze's and the Brevalt's threads: the driver run in this process, so that the
// ThreadSanitizer build sees every thread, on the high-depth windows of the
// assembly probe's simulated data with small pair-HMM chunks (assembly jobs,
// pair-HMM and realignment chunks all on the pool). The outputs of one and
// four threads must be the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/driver.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::quote;

// The probe's high-depth windows, made once by the simulator (status 77:
// a tool is missing).
std::string probeData(int* status) {
    static const std::string dir = std::string(PLX_RIVAVOZEZE_TEST_DATA) + "/deep";
    static const int made = testsupport::run(
        "python3 " + quote(PLX_PROBE_SIMULATOR) + " " + quote(dir) +
        " --high-depth-windows 6 --depth 60 --if-missing >/dev/null 2>&1");
    *status = made;
    return dir;
}

int runDriver(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return driverMain(int(args.size()), argv.data());
}

std::string records(const std::string& vcf) {
    std::string out;
    for (const std::string& line :
         testsupport::lines(testsupport::checkedCapture("gzip -dc " + quote(vcf)))) {
        if (line.rfind("##PlenarixCommandLine", 0) != 0) out += line + "\n";
    }
    return out;
}

TEST(RivavozezeThreads, OneAndFourThreadsCallTheSame) {
    int status = 0;
    const std::string data = probeData(&status);
    REQUIRE_AVAILABLE(status != 77, "dwgsim, bwa or samtools is missing");
    ASSERT_EQ(status, 0) << "simulating the data failed";
    testsupport::TempDir out;
    // The Brevalt runs the same code with its own locks and phaser.
    for (const std::string algo : {"Rivavozeze", "Brevalt"}) {
        SCOPED_TRACE(algo);
        std::string first;
        for (const char* threads : {"1", "4"}) {
            const std::string name = algo + "_t" + threads;
            const std::string vcf = out.file(name + ".g.vcf.gz");
            ASSERT_EQ(runDriver({"driver", "-t", threads, "--traverse_param", "5000", "-r",
                                 data + "/ref.fa", "-i", data + "/reads.bam", "--algo", algo,
                                 "--emit_mode", "gvcf", "--phmm_chunk_size", "200",
                                 "--bam_output", out.file(name + ".bam"), vcf}),
                      0);
            const std::string text = records(vcf);
            if (first.empty()) {
                first = text;
                EXPECT_GT(text.size(), 1000u);
            } else {
                EXPECT_TRUE(text == first) << "four threads differ from one";
            }
        }
    }
}

}  // namespace
}  // namespace plx
