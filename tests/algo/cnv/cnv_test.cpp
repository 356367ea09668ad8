// CNV as built from its command line: how its target file names contigs.
#include "algo/cnv/cnv.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/fahandle.h"
#include "support/allelecontigs.h"
#include "support/testsupport.h"

namespace plx {
namespace {

// A plain target file's lines read among the reference's contigs as
// --interval reads them: a contig's whole name is that contig, a range a
// range, and a line naming two contigs is refused naming both.
TEST(CnvTargets, PlainListLinesNameContigsAsIntervalDoes) {
    testsupport::TempDir dir;
    FAHandle reference(
        testsupport::writeReference(dir, "alleles.fa", testsupport::kAlleleContigs).c_str());
    AlgoContext context;
    context.reference = &reference;
    context.commandLine = "driver";
    const std::string path = dir.file("targets.list");
    const struct {
        const char* line;
        std::string error;
        std::string said;
    } cases[] = {
        {"HLA-A*01:01:01:01", "(no error)", ""},
        {"chr1:100-200", "(no error)", ""},
        {"HLA-B*07:02:01:01", "Error: CNV: Failed to load the target file " + path + ".\n",
         "Interval string HLA-B*07:02:01:01 at line 1 is ambiguous: it names the whole of contig "
         "HLA-B*07:02:01:01 (HLA-B*07:02:01:01:1-600) and HLA-B*07:02:01:1-1; write the one "
         "meant\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        testsupport::writeFile(path, std::string(c.line) + "\n");
        const std::string counts = dir.file("counts.txt"), panel = dir.file("pon.h5");
        std::vector<std::string> args = {"CNV",        "--target", path, "--create_pon",
                                         "--coverage", counts,     panel};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;  // as the driver does before every algo
        testing::internal::CaptureStderr();
        const std::string error =
            testsupport::errorOf([&] { CNV(&context, int(args.size()), argv.data()); });
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error) << said;
        if (!c.said.empty()) EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace plx
