// The parts of a CNV run's outputs: one per final name, and never made
// again by a writer once a failing run's clean-up has removed them.
#include "algo/cnv/outputfiles.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "algo/cnv/segmentfile.h"
#include "algo/cnv/targetweightmatrix.h"
#include "base/cleanup.h"
#include "stats/cnvmath/matrix.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::TempDir;

TEST(CnvOutputs, ANameAskedForAgainKeepsItsOnePart) {
    TempDir dir;
    const std::string path = dir.file("out.seg");
    testsupport::writeFile(path, "earlier");
    {
        CnvOutputs outputs;
        const std::string first = outputs.aside(path);
        testsupport::writeFile(first, "first sample");
        const std::string again = outputs.aside(path);
        EXPECT_EQ(again, first);
        testsupport::writeFile(again, "second sample");
        outputs.commit();
    }
    testsupport::commitOutputs();
    EXPECT_EQ(testsupport::readFile(path), "second sample");
    EXPECT_EQ(testsupport::listing(dir.path), std::vector<std::string>{"out.seg"});
}

// Each writer is handed its part after the clean-up of a failing run has
// removed it, as a worker still writing when the run ends would be: it
// fails, and the part is not made again.
TEST(CnvOutputs, WritersDoNotMakeAgainAPartTheCleanUpRemoved) {
    IntervalEntry t1{"chr1", 0, 100, false, "t1"};
    const std::vector<const IntervalEntry*> targets = {&t1};
    std::vector<double> values = {1.0};
    struct Writer {
        const char* what;
        std::function<void(const std::string&)> write;
    };
    const std::vector<Writer> writers = {
        {"segments",
         [&](const std::string& part) {
             Segments segments(targets, values.data());
             segments.segments.push_back(
                 std::make_unique<CnvSegment>("chr1", 0, 1, &segments, values.data()));
             writeSegments(segments, part.c_str(), "S1", {"chr1"});
         }},
        {"coverage",
         [&](const std::string& part) {
             TargetWeightMatrix m(1, 1);
             m.sampleNames = {"S1"};
             m.targets = targets;
             m.writeCoverageFile(part.c_str());
         }},
        {"matrix text",
         [&](const std::string& part) { RowMajorMatrix(1, 1, values).writeText(part.c_str(), "", {}); }},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        TempDir dir;
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            CnvOutputs outputs;
            const std::string part = outputs.aside(dir.file("out.txt"));
            if (part.empty() || !std::filesystem::exists(part)) _exit(10);
            removeEverythingCreated();
            try {
                w.write(part);
            } catch (const std::exception&) {
                _exit(std::filesystem::exists(part) ? 11 : 0);
            }
            _exit(12);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    }
}

}  // namespace
}  // namespace plx
