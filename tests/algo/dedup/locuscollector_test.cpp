// LocusCollector's sort in process: the chunks of the score file go to the
// run's temporary directory, which the driver makes after building the
// algos, never beside the output, where a file of the user's may bear a
// chunk's name.
#include "algo/dedup/locuscollector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "readdata/reads/readcache.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::listing;

TEST(LocusCollectorSort, ChunksGoToTheRunsTemporaryDirectory) {
    testsupport::TempDir out, run, shard;
    auto input = openBAMHandle((std::string(PLX_TEST_DATA) + "/small.bam").c_str(), nullptr, true);
    ReadCache cache({input.get()});
    AlgoContext context;
    context.reads = &cache;
    context.commandLine = "driver";

    const std::string score = out.file("score.txt");
    // A file of the user's under the name of the first sort chunk.
    const std::string mine = score + "_tmp_0_0";
    testsupport::writeFile(mine, "mine");
    std::vector<std::string> args = {"LocusCollector", "--block_size", "1", score};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 1;
    LocusCollector algo(&context, int(args.size()), argv.data());
    context.tempDir = run.path;  // made by the driver between building and init
    algo.init();

    // One line per chunk: three chunks, all in the run's directory.
    const std::vector<std::string> lines = {"chrA\t30\t.\tN\t<S>\t.\t.\tX\n",
                                            "chrA\t10\t.\tN\t<S>\t.\t.\tX\n",
                                            "chrB\t20\t.\tN\t<S>\t.\t.\tX\n"};
    auto result = std::make_unique<LocusCollector::Result>();
    result->path = shard.file("lines.txt");
    std::string text;
    for (const std::string& line : lines) text += line;
    testsupport::writeFile(result->path, text);
    algo.processResult(nullptr, std::move(result));
    EXPECT_EQ(listing(out.path), std::vector<std::string>{"score.txt_tmp_0_0"});
    EXPECT_EQ(listing(run.path).size(), 3u);

    algo.done();
    testsupport::commitOutputs();
    EXPECT_TRUE(std::filesystem::is_empty(run.path));
    EXPECT_EQ(testsupport::readFile(mine), "mine");
    EXPECT_EQ(listing(out.path),
              (std::vector<std::string>{"score.txt", "score.txt.idx", "score.txt_tmp_0_0"}));
    const std::string sorted = testsupport::readFile(score);
    const size_t first = sorted.find(lines[1]), second = sorted.find(lines[0]);
    EXPECT_NE(first, std::string::npos) << sorted;
    EXPECT_LT(first, second) << sorted;
    EXPECT_NE(sorted.find(lines[2]), std::string::npos) << sorted;
}

}  // namespace
}  // namespace plx
