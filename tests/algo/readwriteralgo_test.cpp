#include "algo/readwriteralgo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "readdata/reads/readcache.h"
#include "readdata/regions/interval.h"
#include "support/bam_fixtures.h"
#include "support/commit.h"

namespace plx {

using namespace bamtest;

namespace {

// The generated BAM with every record in one read group and an @PG line
// (the @PG record of the output continues the inputs' chains), indexed.
std::string inputBam(const TempDir& dir, int reads) {
    const std::string plain = generateMediumBam(dir, reads);
    if (plain.empty()) return "";
    const std::string bam = dir.file("in.bam");
    if (run("samtools addreplacerg -r " + quote("@RG\tID:g1\tSM:s1") + " -o " + quote(bam) + " " +
            quote(plain) + " && samtools index " + quote(bam)) != 0) {
        return "";
    }
    return bam;
}

std::unique_ptr<Algo> makeAlgo(AlgoContext* context, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 1;  // as the driver does before every algo
    return createAlgo(context, int(args.size()), argv.data());
}

ReadWriterAlgo* asReadWriter(const std::unique_ptr<Algo>& algo) {
    return dynamic_cast<ReadWriterAlgo*>(algo.get());
}

// The driver's side of a run: the opened input and the read window over it.
struct DriverSide {
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext context;

    explicit DriverSide(const std::string& bam) {
        input = openBAMHandle(bam.c_str(), nullptr, true);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
        context.reads = cache.get();
        context.commandLine = "driver -i " + bam;
    }
};

// One walker's side: its context with its own read-window clone, and its
// engine of the algo.
struct Walker {
    AlgoContext context;
    std::unique_ptr<ReadCache> clone;
    std::unique_ptr<Algo::Engine> engine;
    plx::Contig noCoor{"NO_COOR", 0, 0};

    Walker(const AlgoContext& run, Algo& algo) : context(run) {
        clone = run.reads->clone(nullptr);
        context.reads = clone.get();
        engine = algo.createEngine(&context);
    }

    // Drives the engine over one shard as the walker loop does: step
    // windows whose fetch follows the engine's needed start, or batches of
    // unplaced reads.
    std::unique_ptr<Algo::Result> runShard(const Shard& shard, uint32_t step) {
        context.shard = shard;
        Algo::Engine& e = *engine;
        if (std::strcmp(shard.contig, "NO_COOR") == 0) {
            clone->setContig(nullptr);
            context.contig = &noCoor;
            e.beginRegion();
            while (clone->fillUnmapped(70) > 0) e.processNoCoor();
            return e.endRegion();
        }
        context.contig = clone->setContig(shard.contig);
        EXPECT_NE(context.contig, nullptr) << shard.contig;
        e.beginRegion();
        Locus lo = std::max(std::min(shard.end, e.start), context.contig->start);
        const Locus hi = std::max(shard.end, e.end);
        for (Locus pos = shard.start; pos < shard.end; pos += step) {
            const Locus stepEnd = std::min(pos + step, shard.end);
            const Locus fetchEnd = stepEnd + std::min(hi, context.contig->length) - shard.end;
            if (fetchEnd > lo) clone->advance(lo, fetchEnd);
            lo = stepEnd;
            e.processReads(pos, stepEnd);
            lo = std::min(lo, e.start);
        }
        return e.endRegion();
    }
};

// Shards of size bases cut from each traversal interval, the unplaced
// reads' shard first when asked for (it is cut first and merged last).
std::vector<Shard> cutShards(const std::vector<Interval>& intervals, uint32_t size, bool noCoor) {
    std::vector<Shard> shards;
    int32_t seq = 0;
    if (noCoor) shards.push_back({"NO_COOR", 0, 0, int32_t(intervals.size()), seq++, nullptr});
    for (size_t k = 0; k < intervals.size(); ++k) {
        const Interval& in = intervals[k];
        for (Locus s = in.start; s < in.end; s += size) {
            shards.push_back({in.contig, s, std::min(s + size, in.end), int32_t(k), seq++, &in});
        }
    }
    return shards;
}

// Runs every shard on two walkers, the second taking its shards in reverse
// order, then merges the results in merge order (the unplaced shard last),
// passing on only results that are there, as the merger does. The contigs
// of the shards without a result, in merge order.
std::vector<std::string> runAll(Algo& algo, const AlgoContext& run,
                                const std::vector<Shard>& shards, uint32_t step) {
    Walker a(run, algo), b(run, algo);
    std::map<std::pair<int, int>, std::pair<const Shard*, std::unique_ptr<Algo::Result>>> done;
    auto key = [](const Shard& s) { return std::make_pair(s.interval ? 0 : 1, s.seq); };
    std::vector<size_t> second;
    for (size_t k = 0; k < shards.size(); ++k) {
        if (k % 2 == 0) {
            done[key(shards[k])] = {&shards[k], a.runShard(shards[k], step)};
        } else {
            second.insert(second.begin(), k);
        }
    }
    for (size_t k : second) done[key(shards[k])] = {&shards[k], b.runShard(shards[k], step)};
    EXPECT_EQ(done.size(), shards.size());
    std::vector<std::string> withoutResult;
    for (auto& [k, entry] : done) {
        if (entry.second) {
            algo.processResult(entry.first, std::move(entry.second));
        } else {
            withoutResult.push_back(entry.first->contig);
        }
    }
    algo.destroyEngine(std::move(a.engine));
    algo.destroyEngine(std::move(b.engine));
    return withoutResult;
}

std::vector<Interval> wholeContigs(const ReadCache& cache) {
    std::vector<Interval> intervals;
    for (const plx::Contig& c : cache.mergedHeader->contigs) {
        intervals.push_back({c.name.c_str(), 0, c.length});
    }
    return intervals;
}

std::string view(const std::string& args) {
    return checkedCapture("samtools view " + args);
}

}  // namespace

TEST(ReadWriterAlgoTest, ConstructionErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"ReadWriter", "--bogus", "out.bam"}, "ReadWriter: unknown option"},
        {{"ReadWriter", "out.bam", "--output_format"}, "ReadWriter: unknown option"},
        {{"ReadWriter"}, "ReadWriter: missing output file"},
        {{"ReadWriter", "--bam_compression", "1"}, "ReadWriter: missing output file"},
        {{"ReadWriter", "a.bam", "b.bam"}, "ReadWriter: extra argument after output"},
        {{"ReadWriter", "out.bam"}, "ReadWriter: missing bam input"},
    };
    opterr = 0;
    for (const Case& c : cases) {
        AlgoContext context;  // no read input
        EXPECT_EQ(errorOf([&] { makeAlgo(&context, c.args); }), c.message) << c.args.back();
        EXPECT_THROW(makeAlgo(&context, c.args), std::invalid_argument);
    }
    opterr = 1;
}

// Help mode prints the usage, parses nothing and marks the algo.
TEST(ReadWriterAlgoTest, HelpText) {
    AlgoContext context;
    context.mode = kModeHelp;
    testing::internal::CaptureStderr();
    auto algo = makeAlgo(&context, {"ReadWriter", "--bogus", "a", "b"});
    const std::string text = testing::internal::GetCapturedStderr();
    ASSERT_NE(algo, nullptr);
    EXPECT_EQ(algo->groupTag, "ReadWriter");
    EXPECT_NE(algo->supportedModes & int32_t(1u << 31), 0);
    EXPECT_EQ(text,
              "Usage for ReadWriter:\n"
              "  driver -i input.bam [driver_options] \\\n"
              "         --algo ReadWriter [algo_options] output.bam\n"
              "\n"
              "Options for ReadWriter:\n"
              "      --bam_compression BAM compression: 0-9, 0-faster, 9-better (default: 6)\n"
              "      --output_format   Output file format: BAM or CRAM (default: BAM)\n"
              "      --cram_write_options\n"
              "                        CRAM output options\n");
}

// Options reach the algo; init refuses what it cannot write, leaving no
// output behind.
TEST(ReadWriterAlgoTest, OptionsAndInitErrors) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = inputBam(dir, 300);
    ASSERT_FALSE(bam.empty());
    DriverSide driver(bam);

    auto algo =
        makeAlgo(&driver.context, {"ReadWriter", "--bam_compression", "1", "--output_format", "BaM",
                                   "--cram_write_options", "a=1,b=2,a=3", dir.file("x.cram")});
    ReadWriterAlgo* rw = asReadWriter(algo);
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(rw->outputPath, dir.file("x.cram"));
    EXPECT_EQ(rw->writeOptions, (std::map<std::string, std::string>{
                                    {"bam_compression", "1"}, {"a", "3"}, {"b", "2"}}));
    EXPECT_EQ(rw->supportedModes, 3);
    EXPECT_FALSE(rw->ignoresNoCoor());
    EXPECT_EQ(rw->programCommandLine,
              "driver -i " + bam +
                  " --algo ReadWriter --bam_compression 1 --output_format BaM "
                  "--cram_write_options a=1,b=2,a=3 " +
                  dir.file("x.cram"));

    struct Case {
        std::vector<std::string> args;
        int32_t mode;
        const char* message;  // null: any std::invalid_argument
    };
    const Case cases[] = {
        {{"ReadWriter", "-"}, 0, "ReadWriter: Don't support using \"-\" as output file name"},
        {{"ReadWriter", "--output_format", "sam", dir.file("o.bam")},
         0,
         "ReadWriter: Invalid output_format sam"},
        {{"ReadWriter", dir.file("o.bam")},
         kModeNonTraversal,
         "Algo ReadWriter does not support non-traversal mode"},
        // CRAM output is not written yet: refused by the writer factory.
        {{"ReadWriter", dir.file("o.cram")}, 0, nullptr},
        {{"ReadWriter", "--output_format", "cram", dir.file("o.bam")}, 0, nullptr},
    };
    for (const Case& c : cases) {
        driver.context.mode = c.mode;
        auto bad = makeAlgo(&driver.context, c.args);
        ASSERT_NE(bad, nullptr);
        const std::string error = errorOf([&] { bad->init(); });
        if (c.message) {
            EXPECT_EQ(error, c.message);
        } else {
            EXPECT_THROW(bad->init(), std::invalid_argument) << c.args.back();
            EXPECT_NE(error, "(no error)");
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("o.bam")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("o.cram")));
    }
}

// The engine over every contig in shards of 100000 bases, on two walkers
// taking shards out of order, merged in genome order with the unplaced
// reads last: the output holds the input's reads (less those the flag mask
// drops), each once, with a working index, and a @PG record whose command
// line hides URL credentials.
TEST(ReadWriterAlgoTest, ShardedRunRewritesTheInput) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = inputBam(dir, 4000);
    ASSERT_FALSE(bam.empty());
    const std::string out = dir.file("out.bam");
    const std::string tmp = dir.file("tmp");
    std::filesystem::create_directory(tmp);

    DriverSide driver(bam);
    driver.context.tempDir = tmp;
    driver.context.commandLine = "driver -i https://alice:pw@host/in.bam?X-Amz-Signature=abc";
    auto algo = makeAlgo(&driver.context, {"ReadWriter", out});
    ASSERT_NE(algo, nullptr);
    algo->init();
    const std::vector<Interval> intervals = wholeContigs(*driver.cache);
    const std::vector<Shard> shards = cutShards(intervals, 100000, true);
    ASSERT_GT(shards.size(), 15u);
    const std::vector<std::string> withoutResult = runAll(*algo, driver.context, shards, 1000);
    algo->done();
    testsupport::commitOutputs();

    // Every temporary shard file went into the output; a shard without reads
    // to write made no file and has no result.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    std::vector<std::string> empty = {"ctgEmpty"};
    if (ReadWriterAlgo::flagMask & kBAMFlagUnmapped) empty.push_back("NO_COOR");
    EXPECT_EQ(withoutResult, empty);
    EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0);
    if (const char* mask = std::getenv("RW_SIMU_FILTER")) {
        EXPECT_EQ(ReadWriterAlgo::flagMask, std::atoi(mask));
    }
    const std::string drop = " -F " + std::to_string(ReadWriterAlgo::flagMask) + " ";
    EXPECT_EQ(view(drop + quote(out)), view(drop + quote(bam)));
    if (ReadWriterAlgo::flagMask == 0) {
        EXPECT_EQ(checkedCapture("samtools idxstats " + quote(out)),
                  checkedCapture("samtools idxstats " + quote(bam)));
    }
    for (const char* region : {"ctg1:99000-101000", "ctg4:650000-700000", "ctg3", "*"}) {
        EXPECT_EQ(view("-X" + drop + quote(out) + " " + quote(out + ".bai") + " " + quote(region)),
                  view(drop + quote(bam) + " " + quote(region)))
            << region;
    }

    const std::string header = view("-H " + quote(out));
    const size_t pg = header.find("@PG\tID:plenarix-ReadWriter");
    ASSERT_NE(pg, std::string::npos) << header;
    const std::string pgLine = header.substr(pg, header.find('\n', pg) - pg);
    EXPECT_NE(pgLine.find("\tPN:plenarix-ReadWriter"), std::string::npos) << pgLine;
    EXPECT_NE(pgLine.find("\tCL:driver -i https://***@host/in.bam?X-Amz-Signature=*** --algo "
                          "ReadWriter " +
                          out),
              std::string::npos)
        << pgLine;
    EXPECT_EQ(pgLine.find("pw"), std::string::npos);

    std::map<std::string, std::vector<std::string>> stats;
    algo->collectStats(stats);
    EXPECT_EQ(stats["output file size"],
              std::vector<std::string>{std::to_string(std::filesystem::file_size(out))});
}

// The flag mask is taken from the environment when the process starts: the
// run above, in a process started with RW_SIMU_FILTER, leaves out the
// reverse-strand and unmapped reads (the unplaced ones included).
TEST(ReadWriterAlgoTest, FlagMaskFromEnvironment) {
    REQUIRE_SAMTOOLS();
    if (std::getenv("RW_SIMU_FILTER")) GTEST_SKIP() << "already the child run";
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(run("RW_SIMU_FILTER=20 " + quote(self) +
                  " --gtest_filter=ReadWriterAlgoTest.ShardedRunRewritesTheInput >/dev/null"),
              0);
}

// Shards cut from intervals, several on one contig: a read is written by
// the window holding its start, a read starting before an interval with it
// unless the previous interval of the contig wrote it; so each read
// overlapping the intervals appears once, as samtools' multi-region query
// gives it. Without a temporary directory the shard files lie next to the
// output and are gone afterwards.
TEST(ReadWriterAlgoTest, IntervalsWriteEachReadOnce) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = inputBam(dir, 4000);
    ASSERT_FALSE(bam.empty());
    const std::string out = dir.file("out.bam");

    DriverSide driver(bam);
    auto algo = makeAlgo(&driver.context, {"ReadWriter", out});
    ASSERT_NE(algo, nullptr);
    algo->init();
    // Gaps shorter than the longest reads, so that reads span two or three
    // intervals.
    const std::vector<Interval> intervals = {{"ctg1", 1000, 5000},   {"ctg1", 5150, 9000},
                                             {"ctg1", 9100, 100000}, {"ctg1", 150000, 150001},
                                             {"ctg2", 0, 3000},      {"ctg4", 399000, 401000}};
    runAll(*algo, driver.context, cutShards(intervals, 2000, false), 300);
    algo->done();
    testsupport::commitOutputs();

    std::string regions;
    for (const Interval& in : intervals) {
        regions += std::string(" ") + in.contig + ":" + std::to_string(in.start + 1) + "-" +
                   std::to_string(in.end);
    }
    const std::string drop = " -F " + std::to_string(ReadWriterAlgo::flagMask) + " ";
    const std::string expected = view("-M" + drop + quote(bam) + regions);
    EXPECT_GT(lines(expected).size(), 100u);
    EXPECT_EQ(view(quote(out)), expected);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        EXPECT_EQ(entry.path().string().find("out.bam_"), std::string::npos) << entry.path();
    }
}

}  // namespace plx
