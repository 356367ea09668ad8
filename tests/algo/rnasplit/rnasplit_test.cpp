// The RNASplitReadsAtJunction algo: construction from its command line
// (errors with their texts, help), the histogram files, and whole runs over
// a small spliced BAM driven shard by shard as the walkers do, whose output
// must not depend on the shard and step sizes.
#include "algo/rnasplit/rnasplit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;

const char* const kAlgo = "RNASplitReadsAtJunction";
constexpr int kContigLength = 6000;

std::string histogramOf(const StepCounts& counts) {
    testsupport::TempDir dir;
    const std::string path = dir.file("h.txt");
    FILE* out = std::fopen(path.c_str(), "w");
    writeStepHistogram(counts, out);
    std::fclose(out);
    return testsupport::readFile(path);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

// The reference and a sorted, indexed BAM on it: a spliced read on a true
// junction, a read overhanging that junction by 8 bases with two
// mismatches, a read whose pieces lie 1550 bases apart, an ordinary read, a
// read whose first piece is a soft clip alone, and an unplaced unmapped
// read. MAPQ 255 on some.
struct SplicedInput {
    testsupport::TempDir dir;
    std::string genome;
    std::string fasta;
    std::string bam;

    SplicedInput() {
        std::mt19937 rng(31);
        genome.resize(kContigLength);
        for (char& c : genome) c = "ACGT"[rng() % 4];
        fasta = dir.file("ref.fa");
        std::string text = ">chr1\n";
        for (size_t i = 0; i < genome.size(); i += 60) text += genome.substr(i, 60) + "\n";
        testsupport::writeFile(fasta, text);

        std::string overhang = genome.substr(2000, 100);
        for (size_t at : {1, 5}) overhang[at] = overhang[at] == 'A' ? 'C' : 'A';
        const std::string q100(100, 'I');
        auto line = [](const std::string& name, int flag, int pos1, int mapq,
                       const std::string& cigar, const std::string& seq) {
            return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos1) + "\t" +
                   std::to_string(mapq) + "\t" + cigar + "\t*\t0\t0\t" + seq + "\t" +
                   std::string(seq.size(), 'I') + "\tXS:A:+\tRG:Z:g1\n";
        };
        const std::string sam = dir.file("in.sam");
        testsupport::writeFile(
            sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(kContigLength) +
                     "\n@RG\tID:g1\tSM:s\n" +
                     line("sp1", 0, 1851, 255, "50M108N50M",
                          genome.substr(1850, 50) + genome.substr(2008, 50)) +
                     line("ovl", 16, 2001, 60, "100M", overhang) +
                     line("long", 0, 2501, 255, "50M1500N50M",
                          genome.substr(2500, 50) + genome.substr(4050, 50)) +
                     line("plain", 0, 3001, 0, "100M", genome.substr(3000, 100)) +
                     line("lead", 0, 3501, 255, "5S100N50M", "ACGTA" + genome.substr(3600, 50)) +
                     "un\t4\t*\t0\t255\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g1\n");
        if (testsupport::run("samtools faidx " + quote(fasta) + " && samtools view -b -o " +
                             quote(dir.file("in.bam")) + " " + quote(sam) + " && samtools index " +
                             quote(dir.file("in.bam"))) == 0) {
            bam = dir.file("in.bam");
        }
    }
};

// The driver's side of a run: inputs, reference and the algo's context.
struct DriverSide {
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    std::unique_ptr<FAHandle> reference;
    AlgoContext context;

    DriverSide(const std::string& bam, const std::string& fasta) {
        context.commandLine = "driver";
        if (!bam.empty()) {
            input = openBAMHandle(bam.c_str(), nullptr, true);
            cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
            context.reads = cache.get();
        }
        if (!fasta.empty()) {
            reference = std::make_unique<FAHandle>(fasta.c_str());
            context.reference = reference.get();
        }
    }

    std::unique_ptr<RNASplitReadsAtJunction> build(std::vector<std::string> args) {
        args.insert(args.begin(), kAlgo);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;  // as the driver does before every algo
        return std::make_unique<RNASplitReadsAtJunction>(&context, int(args.size()), argv.data());
    }
};

std::string failureOf(DriverSide& run, const std::vector<std::string>& args) {
    try {
        run.build(args);
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

// One walker: its own read window and reference copy, driving its engine
// over a shard as the walker loop does.
struct Walker {
    AlgoContext context;
    std::unique_ptr<ReadCache> clone;
    std::unique_ptr<FAHandle> reference;
    std::unique_ptr<Algo::Engine> engine;
    Contig noCoor{"NO_COOR", 0, 0};

    Walker(const AlgoContext& run, Algo& algo) : context(run) {
        clone = run.reads->clone(nullptr);
        reference = std::make_unique<FAHandle>(*run.reference);
        context.reads = clone.get();
        context.reference = reference.get();
        engine = algo.createEngine(&context);
    }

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

// Runs the algo over chr1 in shards of shardSize on two walkers (the second
// taking its shards last to first), then the unplaced reads, merging in
// genome order as the driver does; the output as SAM text without header.
std::string runAlgo(const SplicedInput& in, std::vector<std::string> args, uint32_t shardSize,
                    uint32_t step, std::string* messages = nullptr, uint32_t from = 0) {
    DriverSide run(in.bam, in.fasta);
    const std::string out = in.dir.file("out_" + std::to_string(shardSize) + "_" +
                                        std::to_string(step) + "_" + std::to_string(from) + ".bam");
    args.push_back(out);
    auto algo = run.build(args);
    algo->init();
    const Interval chr1{"chr1", from, kContigLength};
    std::vector<Shard> shards;
    int32_t seq = 0;
    for (uint32_t s = from; s < uint32_t(kContigLength); s += shardSize)
        shards.push_back(
            {"chr1", s, std::min<uint32_t>(s + shardSize, kContigLength), 0, seq++, &chr1});
    shards.push_back({"NO_COOR", 0, 0, 1, seq++, nullptr});

    Walker a(run.context, *algo), b(run.context, *algo);
    std::vector<std::unique_ptr<Algo::Result>> results(shards.size());
    for (size_t k = 0; k < shards.size(); k += 2) results[k] = a.runShard(shards[k], step);
    for (size_t k = shards.size() - (shards.size() % 2 ? 2 : 1); k < shards.size(); k -= 2)
        results[k] = b.runShard(shards[k], step);
    for (size_t k = 0; k < shards.size(); ++k)
        if (results[k]) algo->processResult(&shards[k], std::move(results[k]));
    algo->destroyEngine(std::move(a.engine));
    algo->destroyEngine(std::move(b.engine));
    testing::internal::CaptureStderr();
    algo->done();
    const std::string said = testing::internal::GetCapturedStderr();
    testsupport::commitOutputs();
    if (messages) *messages = said;
    if (testsupport::run("samtools quickcheck " + quote(out)) != 0) return "(not a BAM)";
    return testsupport::checkedCapture("samtools view " + quote(out) + " | cut -f 1-6");
}

class RNASplitRun : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SAMTOOLS();
        ASSERT_FALSE(in.bam.empty());
    }
    SplicedInput in;
};

}  // namespace

TEST(RNASplitHistogramTest, BinsByTheLargestFigure) {
    struct Case {
        const char* name;
        StepCounts counts;
        size_t lines;
        std::vector<std::string> some;  // lines that must be there, in order
    };
    const Case cases[] = {
        {"largest 1000", {{0, 3}, {49, 1}, {50, 2}, {1000, 4}}, 21, {"0 4", "50 2", "1000 4"}},
        {"largest 30", {{1, 1}, {2, 5}, {3, 1}, {30, 1}}, 16, {"0 1", "2 6", "4 0", "30 1"}},
        // Below ten the width is 1, not 0.
        {"largest 5", {{0, 2}, {5, 7}}, 6, {"0 2", "1 0", "5 7"}},
        {"largest 0", {{0, 9}}, 1, {"0 9"}},
        {"largest 9", {{9, 1}}, 10, {"9 1"}},
        {"largest 189", {{100, 1}, {189, 2}}, 19, {"100 1", "180 2"}},
        {"largest 190", {{190, 1}}, 20, {"0 0", "190 1"}},  // q 10: width 10
    };
    for (const Case& c : cases) {
        const std::vector<std::string> lines = linesOf(histogramOf(c.counts));
        EXPECT_EQ(lines.size(), c.lines) << c.name;
        auto from = lines.begin();
        for (const std::string& wanted : c.some) {
            from = std::find(from, lines.end(), wanted);
            EXPECT_NE(from, lines.end()) << c.name << ": " << wanted;
        }
    }
    EXPECT_EQ(histogramOf({}), "");
}

TEST_F(RNASplitRun, RefusesBadOptionsAndArgumentsWithTheirTexts) {
    const std::string out = in.dir.file("out.bam");
    // The integer options' refusal of a value outside [0, max].
    const auto badValue = [](const char* option, const char* value, int64_t max = INT32_MAX) {
        return std::string("invalid_argument: Error: RNASplitReadsAtJunction: invalid value ") +
               value + " for option --" + option + " (an integer from 0 to " + std::to_string(max) +
               ")\n";
    };
    const std::string refused = "invalid_argument: RNASplitReadsAtJunction: ";
    const std::string mapqPattern = refused + "invalid reassign_mapq value, \"from:to\" expected";
    const std::string mapqRange = refused + "invalid mapq values, [0,255] expected";
    const struct {
        std::vector<std::string> args;
        std::string failure;
        bool reads = true, reference = true;
    } cases[] = {
        {{"--bogus", out}, refused + "unknown option"},
        {{"--reassign_mapq", "256:60", out}, mapqRange},
        {{"--reassign_mapq", "60:-1", out}, mapqRange},
        {{"--reassign_mapq", "60", out}, mapqPattern},
        {{"--reassign_mapq", "60:", out}, mapqPattern},
        {{"--reassign_mapq", "x:60", out}, mapqPattern},
        {{"--reassign_mapq", "60:60x", out}, mapqPattern},
        {{"--overhang_max_bases", "abc", out}, badValue("overhang_max_bases", "abc")},
        {{"--overhang_max_mismatches", "-1", out}, badValue("overhang_max_mismatches", "-1")},
        {{"--readahead", "3e2", out}, badValue("readahead", "3e2")},
        {{"--readbehind", "", out}, badValue("readbehind", "")},
        {{"--bam_compression", "10", out}, badValue("bam_compression", "10", 9)},
        {{}, refused + "missing output file"},
        {{out, out}, refused + "extra argument after output"},
        {{out}, refused + "missing reference", true, false},
        {{out}, refused + "missing reference and bam input", false, false},
        {{out}, refused + "missing bam input", false, true},
        {{"--reassign_mapq", "255:60", "--overhang_max_bases", "0", out}, ""},
    };
    opterr = 0;
    for (const auto& c : cases) {
        DriverSide run(c.reads ? in.bam : "", c.reference ? in.fasta : "");
        EXPECT_EQ(failureOf(run, c.args), c.failure)
            << (c.args.empty() ? std::string("(none)") : c.args.front());
    }
    opterr = 1;

    DriverSide run(in.bam, in.fasta);
    auto algo = run.build({"--reassign_mapq", "255:60", "--overhang_max_mismatches", "3", out});
    EXPECT_EQ(algo->mapqFrom, 255);
    EXPECT_EQ(algo->mapqTo, 60);
    EXPECT_EQ(algo->overhangMaxMismatches, 3);
    EXPECT_EQ(algo->outputPath, out);
    EXPECT_EQ(algo->programCommandLine,
              "driver --algo RNASplitReadsAtJunction --reassign_mapq 255:60 "
              "--overhang_max_mismatches 3 " +
                  out);
}

TEST(RNASplitBuildTest, HelpListsTheVisibleOptions) {
    AlgoContext context;
    context.mode = kModeHelp;
    std::vector<std::string> args = {kAlgo, "--bogus"};
    std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
    optind = 1;
    testing::internal::CaptureStderr();
    auto algo = createAlgo(&context, 2, argv.data());
    const std::string text = testing::internal::GetCapturedStderr();
    ASSERT_NE(algo, nullptr);
    EXPECT_EQ(algo->groupTag, kAlgo);
    EXPECT_NE(algo->supportedModes & int32_t(1u << 31), 0);
    EXPECT_EQ(text.rfind("Usage for RNASplitReadsAtJunction:\n"
                         "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                         "         --algo RNASplitReadsAtJunction --reassign_mapq 255:60 "
                         "[algo_options] \\\n"
                         "         output.bam\n\n"
                         "Options for RNASplitReadsAtJunction:\n",
                         0),
              0u)
        << text;
    for (const char* shown : {"--reassign_mapq", "--ignore_overhang", "--overhang_max_bases",
                              "--overhang_max_mismatches", "--bam_compression"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
    for (const char* hidden : {"readahead", "readbehind", "reads_hist", "splices_hist"})
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
}

// Pieces with hard clips, the overhanging read clipped, a piece aligning
// nothing left out, MAPQ 255 made 60 on placed reads only, each piece
// written once by the step holding its start, and the same output for
// other shard and step sizes.
TEST_F(RNASplitRun, SplitsClipsAndReassignsTheSameForEveryShardAndStep) {
    const std::string expected =
        "sp1\t0\tchr1\t1851\t60\t50M158H\n"
        "sp1\t0\tchr1\t2009\t60\t158H50M\n"
        "ovl\t16\tchr1\t2009\t60\t8H92M\n"
        "long\t0\tchr1\t2501\t60\t50M1550H\n"
        "plain\t0\tchr1\t3001\t0\t100M\n"
        "lead\t0\tchr1\t3601\t60\t105H50M\n"
        "long\t0\tchr1\t4051\t60\t1550H50M\n"
        "un\t4\t*\t0\t255\t*\n";
    std::string said;
    EXPECT_EQ(runAlgo(in, {"--reassign_mapq", "255:60"}, 6000, 1000, &said), expected);
    EXPECT_NE(said.find("max reads per step "), std::string::npos) << said;
    EXPECT_NE(said.find("max splices per step 2\n"), std::string::npos) << said;
    EXPECT_EQ(runAlgo(in, {"--reassign_mapq", "255:60"}, 1500, 1000), expected);
    EXPECT_EQ(runAlgo(in, {"--reassign_mapq", "255:60"}, 2000, 250), expected);
    EXPECT_EQ(runAlgo(in, {"--reassign_mapq", "255:60"}, 700, 100), expected);
    // A traversal interval starting inside the contig: its first steps also
    // write the pieces starting before it, steps shorter than the readahead
    // too.
    EXPECT_EQ(runAlgo(in, {"--reassign_mapq", "255:60"}, 700, 100, nullptr, 1880), expected);
    // A read window shorter than what later steps fetch again loses no read.
    EXPECT_EQ(runAlgo(in, {"--reassign_mapq", "255:60", "--readbehind", "0"}, 700, 100), expected);
}

// Without overhang fixing nothing is clipped, and the step counts hold the
// figure 0 only; the histogram files are written.
TEST_F(RNASplitRun, IgnoringOverhangsCountsNothing) {
    const std::string reads = in.dir.file("reads.txt"), splices = in.dir.file("splices.txt");
    const std::string out = runAlgo(
        in, {"--ignore_overhang", "--reads_hist", reads, "--splices_hist", splices}, 3000, 1000);
    EXPECT_NE(out.find("ovl\t16\tchr1\t2001\t60\t100M\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sp1\t0\tchr1\t1851\t255\t50M158H\n"), std::string::npos) << out;
    EXPECT_EQ(testsupport::readFile(reads), "0 6\n");  // six steps of 1000
    EXPECT_EQ(testsupport::readFile(splices), "0 6\n");

    // A histogram file that cannot be opened is an error of the done phase.
    DriverSide run(in.bam, in.fasta);
    auto algo = run.build({"--reads_hist", in.dir.file("no/such/dir/h.txt"), in.dir.file("o.bam")});
    algo->init();
    testing::internal::CaptureStderr();
    EXPECT_EQ(testsupport::errorOf([&] { algo->done(); }),
              "RNASplitReadsAtJunction: cannot open file " + in.dir.file("no/such/dir/h.txt") +
                  ": No such file or directory");
    testing::internal::GetCapturedStderr();
    // The BAM done staged before failing: committed here, not by a later test.
    testsupport::commitOutputs();
}

}  // namespace plx
