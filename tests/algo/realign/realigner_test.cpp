// The Realigner as built from its command line (option and argument errors,
// help, driver intervals, the names of its interval list) and run in-process
// over a small locus with a 4-base deletion: reads that miss the deletion are
// realigned onto it, the same for any shard size, and left alone for
// flow-based platforms and for a target of 20,000 reads; and once through the
// driver over a contig named with ':'.
#include "algo/realign/realigner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/allelecontigs.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;

// Length of the generated reference contig. The sample sequence is four bases shorter, 1996,
// because the deletion is cut out of it.
constexpr int kContigLength = 2000;
// Reference bases 1000 to 1003 are missing from the sample, so sample index 999 is reference base
// 999, but sample index 1000 is reference base 1004.
constexpr int kDeletionAt = 1000;  // 0-based; 4 bases deleted
constexpr int kReadLength = 60;

// A random reference, and the sample's sequence with the deletion.
struct DeletionLocus {
    // The sequence written to the FASTA files and given to the Realigner. The reads are cut from
    // sample instead, so the difference between the two strings is the deletion alone.
    std::string reference;
    std::string sample;
    DeletionLocus() {
        // The fixed seed gives the same sequence in every run, so expectations about how many
        // reads move do not vary between runs.
        std::mt19937 rng(7);
        for (int i = 0; i < kContigLength; ++i) reference += "ACGT"[rng() & 3];
        sample = reference.substr(0, kDeletionAt) + reference.substr(kDeletionAt + 4);
    }
};

// SAM lines on contig: reads that carry the deletion, and reads ending a
// little past it aligned without it (mismatching from the deletion on).
// Every read has a PG tag.
std::string samReads(const DeletionLocus& locus, int withDeletion, int without,
                     const std::string& rg, const std::string& contig) {
    // Reads are appended by kind, not by position, so the text is not in coordinate order until
    // makeBam sorts it.
    std::string sam;
    auto line = [&](const std::string& name, int pos, const std::string& cigar) {
        // Bases come from the sample at pos, though pos is also used as a reference position. That
        // holds only because every start used here lies before kDeletionAt, where the two
        // sequences share coordinates. The SAM field below is 1-based, hence pos + 1.
        const std::string bases = locus.sample.substr(size_t(pos), kReadLength);
        sam += name + "\t0\t" + contig + "\t" + std::to_string(pos + 1) + "\t60\t" + cigar +
               "\t*\t0\t0\t" + bases + '\t' + std::string(kReadLength, '?') + "\tRG:Z:" + rg +
               "\tPG:Z:aligner\n";
    };
    for (int k = 0; k < withDeletion; ++k) {
        // Starts cycle through 950 to 989, leaving 50 down to 11 bases before the deletion. With k
        // = 0 the CIGAR is 50M4D10M, with k = 39 it is 11M4D49M; the M lengths always add up to
        // kReadLength.
        const int pos = kDeletionAt - 50 + k % 40;
        const int before = kDeletionAt - pos;
        line("d" + std::to_string(k), pos,
             std::to_string(before) + "M4D" + std::to_string(kReadLength - before) + "M");
    }
    for (int k = 0; k < without; ++k) {
        // k = 0 starts at 950 and has 10 bases beyond the deletion point; k = 37 starts at 987 and
        // has 47.
        const int pos = kDeletionAt - 50 + k % 38;  // 12 to 50 bases past the deletion
        // A plain 60M places the bases after the deletion four positions too early on the
        // reference. That produces the mismatches realignment should remove, and 60M is also the
        // original CIGAR the tests look for later.
        line("n" + std::to_string(k), pos, std::to_string(kReadLength) + "M");
    }
    return sam;
}

// Each test gets its own locus and temporary directory, so file names may repeat between tests.
// The usual path is makeBam to write the input, realign or Run::build to exercise the Realigner,
// then records or recordSet to compare the outputs as text.
class RealignerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SAMTOOLS();
        testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + locus.reference + "\n");
        // The index is made before any Run opens the reference. A failed assertion here is fatal,
        // so the test body does not run without it.
        ASSERT_EQ(testsupport::run("samtools faidx " + quote(dir.file("ref.fa"))), 0);
    }

    // A sorted, indexed BAM of the reads under one read group of platform,
    // on contig, the locus's.
    std::string makeBam(const std::string& name, const std::string& platform, int withDeletion,
                        int without, const std::string& contig = "chr1") {
        const std::string sam = dir.file(name + ".sam");
        const std::string bam = dir.file(name + ".bam");
        // The header declares coordinate order before the lines have it; the sort below makes that
        // true. The @SQ length must match the reference, and the read group ID must be the one
        // samReads puts in the RG tags.
        testsupport::writeFile(sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:" + contig +
                                        "\tLN:" + std::to_string(kContigLength) +
                                        "\n@RG\tID:g1\tSM:s\tPL:" + platform + "\n" +
                                        samReads(locus, withDeletion, without, "g1", contig));
        // Indexing needs sorted input, so it follows the sort and runs only if that succeeded.
        // EXPECT is used because the fatal ASSERT macros cannot appear in a function that returns
        // a value.
        EXPECT_EQ(testsupport::run("samtools sort -o " + quote(bam) + " " + quote(sam) +
                                   " 2>/dev/null && samtools index " + quote(bam)),
                  0);
        return bam;
    }

    // The run's side: reference, reads and context, as the driver sets them.
    struct Run {
        // Members are destroyed in reverse order: the context with its raw pointers first, then
        // the cache, then the BAM handle the cache was given a pointer to. Reordering the
        // declarations could leave a pointer to a destroyed object.
        std::unique_ptr<FAHandle> reference;
        std::unique_ptr<BAMHandle> input;
        std::unique_ptr<ReadCache> cache;
        AlgoContext context;

        Run(const std::string& fasta, const std::string& bam) {
            context.commandLine = "driver";
            // An empty path leaves the matching context pointer as AlgoContext initialises it. The
            // refusal tests use this to build a Realigner without a reference, without reads, or
            // without both.
            if (!fasta.empty()) {
                reference = std::make_unique<FAHandle>(fasta.c_str());
                context.reference = reference.get();
            }
            if (!bam.empty()) {
                input = openBAMHandle(bam.c_str(), nullptr, true);
                cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
                context.reads = cache.get();
            }
        }

        // args is taken by value because argv points into its strings, which must be writable and
        // stay put during the call. The algo name is inserted first, as insertion can move the
        // strings and would invalidate pointers taken earlier.
        std::unique_ptr<Realigner> build(std::vector<std::string> args) {
            args.insert(args.begin(), "Realigner");
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            // argv ends with a null pointer, as for main; args.size() does not count it.
            argv.push_back(nullptr);
            // getopt keeps its position in this global, so without the reset a second build in the
            // same process would start parsing where the previous one stopped.
            optind = 1;  // as the driver does before every algo
            return std::make_unique<Realigner>(&context, int(args.size()), argv.data());
        }
    };

    // Realigns bam into out over shards of shardSize bases in steps of step,
    // one walker taking the shards in order, as the driver would.
    void realign(const std::string& bam, const std::string& out, uint32_t shardSize,
                 uint32_t step, std::vector<std::string> options = {}) {
        Run run(dir.file("ref.fa"), bam);
        // The output path is the positional argument, so it goes after the options.
        options.push_back(out);
        auto algo = run.build(options);
        algo->init();

        // The walker works on a copy of the context with its own reference handle and cache clone,
        // leaving run.context as it was for algo. The engine receives the address of this copy, so
        // the shard set in the loop below must be stored in walker itself.
        AlgoContext walker = run.context;
        FAHandle reference(*run.reference);
        walker.reference = &reference;
        auto clone = run.cache->clone(&reference);
        walker.reads = clone.get();
        auto engine = algo->createEngine(&walker);
        // Every shard holds a pointer to this interval, so it is declared outside the loop.
        const Interval whole{"chr1", 0, plx::Locus(kContigLength)};
        int32_t seq = 0;
        // Shards tile the contig without gaps and the last is cut at its end. Size 700 gives
        // 0-700, 700-1400 and 1400-2000; size 333 gives six full shards and a last one of two
        // bases, 1998-2000.
        for (uint32_t s = 0; s < uint32_t(kContigLength); s += shardSize) {
            walker.shard = Shard{"chr1", s, std::min(s + shardSize, uint32_t(kContigLength)), 0,
                                 seq++, &whole};
            const Shard& shard = walker.shard;
            walker.contig = clone->setContig("chr1");
            engine->beginRegion();
            // The engine's start and end are read only after beginRegion. They can widen the
            // fetched range beyond the shard: lo may lie before its start and hi beyond its end.
            plx::Locus lo = std::min(shard.end, engine->start);
            const plx::Locus hi = std::max(shard.end, engine->end);
            for (uint32_t pos = shard.start; pos < shard.end; pos += step) {
                const uint32_t stepEnd = std::min(pos + step, shard.end);
                // The fetch runs ahead of the step by the distance from the shard's end to hi,
                // capped at the contig end. For shard 0-700 with hi at 1000 the lead is 300, so
                // step 0-100 fetches up to 400 and the last step up to 1000.
                const plx::Locus fetchEnd = stepEnd + std::min<plx::Locus>(hi, kContigLength) - shard.end;
                // An empty or backward range is not requested from the cache.
                if (fetchEnd > lo) clone->advance(lo, fetchEnd);
                lo = stepEnd;
                engine->processReads(pos, stepEnd);
                // The engine's start is read again after each step. If it lies before the step's
                // end, the next advance begins there, so reads the engine still needs are within
                // the range asked for.
                lo = std::min(lo, engine->start);
            }
            auto result = engine->endRegion();
            // A region may end without a result. Results are handed over with their ownership, in
            // rising shard sequence.
            if (result) algo->processResult(&shard, std::move(result));
        }
        // The engine is given back before done, and outputs are committed last. Callers open the
        // BAM only after this function returns.
        algo->destroyEngine(std::move(engine));
        algo->done();
        testsupport::commitOutputs();
    }

    // Record text without the PG tags (the output's are gone).
    static std::string records(const std::string& bam) {
        // The sed expression removes the tab along with the tag, so a record that had a PG tag
        // compares equal to one that never did. Every other field and tag stays in the comparison.
        return testsupport::checkedCapture("samtools view " + quote(bam) +
                                           " | sed 's/\\tPG:Z:[^\\t]*//'");
    }
    // The same as a sorted list: reads at one position may change places.
    static std::vector<std::string> recordSet(const std::string& bam) {
        std::vector<std::string> lines = testsupport::lines(records(bam));
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    DeletionLocus locus;
    testsupport::TempDir dir;
};

}  // namespace

// Reads that end shortly past the deletion and were aligned without it move
// onto it, whatever the shard size; the rest is written as it was.
TEST_F(RealignerTest, RealignsReadsOntoTheDeletionForAnyShardSize) {
    const std::string bam = makeBam("in", "ILLUMINA", 30, 40);
    const std::string whole = dir.file("whole.bam");
    // One shard over the whole contig is the baseline: no shard boundary can affect it, and the
    // later runs must reproduce its text.
    realign(bam, whole, kContigLength, 300);
    ASSERT_EQ(testsupport::run("samtools quickcheck " + quote(whole)), 0);
    const std::string text = records(whole);
    EXPECT_EQ(text.find("PG:Z:"), std::string::npos);

    int moved = 0, lines = 0;
    for (const std::string& line : testsupport::lines(text)) {
        const auto cols = testsupport::splitTabs(line);
        ++lines;
        // Read names tell the two kinds apart: n reads started as 60M, d reads already had the
        // deletion. A moved n read must keep its old CIGAR in OC, while a d read with an OC tag
        // would mean a correct alignment was rewritten.
        if (cols[0][0] == 'n' && cols[5].find("4D") != std::string::npos) {
            ++moved;
            EXPECT_NE(line.find("OC:Z:60M"), std::string::npos) << line;
        }
        if (cols[0][0] == 'd') {
            EXPECT_EQ(line.find("OC:Z:"), std::string::npos) << line;
        }
    }
    // 30 reads with the deletion and 40 without: none may be lost or written twice.
    EXPECT_EQ(lines, 70);
    // At least 31 of the 40 n reads have to move.
    EXPECT_GT(moved, 30) << text;
    // Sorted as it was written.
    EXPECT_EQ(testsupport::run("samtools index " + quote(whole)), 0);

    // The sizes put boundaries in awkward places. 1000 splits the contig exactly at the deletion
    // and takes each shard in one step; 333 puts a boundary at 999, one base before it, and its
    // steps of 50 leave a last step of 33.
    for (const auto& [shardSize, step] : {std::pair{700u, 100u}, {1000u, 1000u}, {333u, 50u}}) {
        const std::string out = dir.file("s" + std::to_string(shardSize) + ".bam");
        realign(bam, out, shardSize, step);
        // The text is compared unsorted, so the order of the records must match the baseline too.
        EXPECT_EQ(records(out), text) << shardSize << " " << step;
    }
}

// Nothing is realigned for flow-based platforms, nor in a target of 20,000
// reads or more; the records are written as they came but for PG.
TEST_F(RealignerTest, LeavesFlowPlatformsAndDeepTargetsAlone) {
    // The third case has 30 + 19970 = 20,000 reads, exactly at the limit, on a platform that is
    // otherwise realigned. The platform also names the files, so it has to differ between cases.
    const struct {
        const char* what;
        const char* platform;
        int withDeletion, without;
    } cases[] = {
        {"LS454 only", "LS454", 30, 40},
        {"IONTORRENT only", "IONTORRENT", 30, 40},
        {"20,000 reads", "ILLUMINA", 30, 19970},
    };
    for (const auto& c : cases) {
        const std::string bam = makeBam(c.platform, c.platform, c.withDeletion, c.without);
        const std::string out = dir.file(std::string(c.platform) + ".out.bam");
        realign(bam, out, kContigLength, 500);
        const auto written = recordSet(out), read = recordSet(bam);
        EXPECT_EQ(written.size(), read.size()) << c.what;
        // A mismatch is shown by its first differing line, not by a diff of
        // every line.
        const auto differ = std::mismatch(written.begin(), written.end(), read.begin(), read.end());
        EXPECT_TRUE(differ.first == written.end() && differ.second == read.end())
            << c.what << ": " << (differ.first == written.end() ? "" : *differ.first) << " vs "
            << (differ.second == read.end() ? "" : *differ.second);
    }
}

TEST_F(RealignerTest, RefusesBadOptionsAndArgumentsWithTheirTexts) {
    // Two reads are enough, because the Realigner is only constructed here and never run.
    const std::string bam = makeBam("in", "ILLUMINA", 1, 1);
    const std::string fasta = dir.file("ref.fa");
    const std::string out = dir.file("out.bam");
    // The VCF declares chr1 with length 5 where the reference has 2000, so its contigs cannot
    // match.
    testsupport::writeFile(dir.file("other.vcf"),
                           "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=5>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    // bgzip replaces other.vcf with other.vcf.gz, which tabix then indexes; only the compressed
    // name is used afterwards.
    ASSERT_EQ(testsupport::run("bgzip -f " + quote(dir.file("other.vcf")) + " && tabix -p vcf " +
                               quote(dir.file("other.vcf.gz"))),
              0);
    const std::string otherVcf = dir.file("other.vcf.gz");
    // chr9 is not in the reference, so the list itself can be read but its contig cannot be
    // matched.
    testsupport::writeFile(dir.file("elsewhere.list"), "chr9:1-100\n");
    const std::string range32 = " (an integer from -2147483648 to 2147483647)\n";
    // An empty failure means construction must succeed, as in the last case, where a negative
    // chunk size and a zero insert size limit are accepted. The case with both a bad VCF and
    // --bogus expects the VCF error, so the first bad option on the command line is the one
    // reported.
    const struct {
        std::string fasta, bam;
        std::vector<std::string> args;
        std::string failure;
    } cases[] = {
        {fasta, bam, {"--bogus", out}, "invalid_argument: Realigner: unknown option"},
        {fasta, bam, {}, "invalid_argument: Realigner: missing output file"},
        {fasta, bam, {out, "extra.bam"}, "invalid_argument: Realigner: extra argument after output"},
        {"", bam, {out}, "invalid_argument: Realigner: missing reference"},
        {"", "", {out}, "invalid_argument: Realigner: missing reference and bam input"},
        {fasta, "", {out}, "invalid_argument: Realigner: missing bam input"},
        {fasta, bam, {"-k", otherVcf, "--bogus", out},
         "invalid_argument: Realigner: Contigs in vcf " + otherVcf +
             " are not compatible with reference"},
        {fasta, bam, {"--known_sites", otherVcf, out},
         "invalid_argument: Realigner: Contigs in vcf " + otherVcf +
             " are not compatible with reference"},
        {fasta, bam, {"--chunk_size", "ten", out},
         "invalid_argument: Error: Realigner: invalid value ten for option --chunk_size" + range32},
        {fasta, bam, {"--max_isize_for_matefix", "abc", out},
         "invalid_argument: Error: Realigner: invalid value abc for option "
         "--max_isize_for_matefix (an integer from 0 to 100000000)\n"},
        {fasta, bam, {"--max_isize_for_matefix", "-1", out},
         "invalid_argument: Error: Realigner: invalid value -1 for option "
         "--max_isize_for_matefix (an integer from 0 to 100000000)\n"},
        {fasta, bam, {"--bam_compression", "12", out},
         "invalid_argument: Error: Realigner: invalid value 12 for option --bam_compression (an "
         "integer from 0 to 9)\n"},
        {fasta, bam, {"--interval_list", dir.file("missing.bed"), out},
         "runtime_error: Realigner: Failed to load interval list " + dir.file("missing.bed")},
        {fasta, bam, {"--interval_list", dir.file("elsewhere.list"), out},
         "runtime_error: Realigner: the contig lists in target list and reference file are not "
         "matched"},
        {fasta, bam, {"--chunk_size", "-5", "--max_isize_for_matefix", "0", out}, ""},
    };
    // Stops getopt from printing its own messages to stderr. It is a process-wide global, so it is
    // set back after the loop.
    opterr = 0;
    ::unsetenv("dbglevel");
    for (const auto& c : cases) {
        Run run(c.fasta, c.bam);
        // The text is prefixed with the exception type, so a case fails if the right message
        // arrives as the wrong type. Any other exception type leaves the loop and fails the test.
        std::string failure;
        try {
            auto algo = run.build(c.args);
            EXPECT_EQ(algo->outputPath, out);
            EXPECT_EQ(algo->groupTag, "");
        } catch (const std::invalid_argument& e) {
            failure = std::string("invalid_argument: ") + e.what();
        } catch (const std::runtime_error& e) {
            failure = std::string("runtime_error: ") + e.what();
        }
        EXPECT_EQ(failure, c.failure) << c.args[0];
    }
    opterr = 1;
}

// Driver intervals need the dbglevel setting (any value, 0 included).
TEST_F(RealignerTest, DriverIntervalsOnlyWithDbglevel) {
    const std::string bam = makeBam("in", "ILLUMINA", 1, 1);
    Run run(dir.file("ref.fa"), bam);
    IntervalList intervals;
    // The list is empty: a non-null pointer is enough for the refusal.
    run.context.intervals = &intervals;
    ::unsetenv("dbglevel");
    // The variable is cleared first, so a value inherited from the environment cannot change the
    // outcome.
    EXPECT_EQ(testsupport::errorOf([&] { run.build({dir.file("out.bam")}); }),
              "Realigner: interval is not supported");
    ::setenv("dbglevel", "0", 1);
    EXPECT_EQ(testsupport::errorOf([&] { run.build({dir.file("out.bam")}); }), "(no error)");
    ::unsetenv("dbglevel");
}

// The list's lines read among the reference's contigs as --interval reads
// them: a contig's whole name is that contig, a line that names two is
// refused naming both and the line, and a range stays a range.
TEST_F(RealignerTest, IntervalListNamesContigsAsIntervalDoes) {
    const std::string bam = makeBam("in", "ILLUMINA", 1, 1);
    const std::string fasta =
        testsupport::writeReference(dir, "alleles.fa", testsupport::kAlleleContigs);
    const std::string list = dir.file("targets.list");
    using Targets = std::map<std::string, std::vector<std::pair<Locus, Locus>>>;
    // Expected intervals are 0-based and half-open: the line chr1:100-200, 1-based and inclusive,
    // becomes 99 to 200. A whole contig runs from 0 to kContigEnd. The last line could mean the
    // contig of that name or base 1 of HLA-B*07:02:01, so it is refused and its targets stay
    // empty.
    const struct {
        const char* line;
        Targets targets;
        std::string said;
    } cases[] = {
        {"HLA-A*01:01:01:01", {{"HLA-A*01:01:01:01", {{0, kContigEnd}}}}, ""},
        {"chr1:100-200", {{"chr1", {{99, 200}}}}, ""},
        {"HLA-B*07:02:01:01",
         {},
         "Interval string HLA-B*07:02:01:01 at line 1 is ambiguous: it names the whole of contig "
         "HLA-B*07:02:01:01 (HLA-B*07:02:01:01:1-600) and HLA-B*07:02:01:1-1; write the one "
         "meant\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        testsupport::writeFile(list, std::string(c.line) + "\n");
        Run run(fasta, bam);
        // Declared outside the lambda so that the object outlives errorOf, and after run so that
        // it is destroyed before the context it was built on.
        std::unique_ptr<Realigner> algo;
        testing::internal::CaptureStderr();
        const std::string error = testsupport::errorOf([&] {
            algo = run.build({"--interval_list", list, dir.file("out.bam")});
        });
        const std::string said = testing::internal::GetCapturedStderr();
        if (!c.said.empty()) {
            // The exception names only the list file; the reason, with the line and both readings,
            // goes to stderr. algo is still null here, so the loop must continue before
            // targetIntervals is read.
            EXPECT_EQ(error, "Realigner: Failed to load interval list " + list);
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            continue;
        }
        // Fatal on purpose, because the lines below dereference algo.
        ASSERT_EQ(error, "(no error)") << said;
        Targets targets;
        for (const auto& [contig, intervals] : algo->targetIntervals) {
            for (const Interval& interval : intervals) {
                EXPECT_EQ(interval.contig, contig.c_str());
                // Reduced to plain start and end pairs, the whole map can be compared at once, so
                // an extra contig or interval fails as well as a missing one.
                targets[contig].emplace_back(interval.start, interval.end);
            }
        }
        EXPECT_EQ(targets, c.targets);
    }
}

// Through the driver, the list naming the reference's one contig, whose name
// holds ':', whole: the reads that miss the deletion move onto it.
TEST_F(RealignerTest, DriverRunOverAListNamingAContigWithColons) {
    const std::string contig = "HLA-B*07:02:01:01";
    const std::string bam = makeBam("hla", "ILLUMINA", 30, 40, contig);
    // This is the reference's only contig, so its name has no second reading as a range on a
    // shorter contig name, and the list line is accepted.
    testsupport::writeFile(dir.file("hla.fa"), ">" + contig + "\n" + locus.reference + "\n");
    testsupport::writeFile(dir.file("hla.list"), contig + "\n");
    ASSERT_EQ(testsupport::run("samtools faidx " + quote(dir.file("hla.fa"))), 0);
    const std::string out = dir.file("hla.out.bam");
    // Starts as a failure value, so a status that is never filled in is not taken for success.
    int status = -1;
    const std::string said =
        testsupport::capture(std::string(DRIVER) + " -r " + quote(dir.file("hla.fa")) + " -i " +
                                 quote(bam) + " --algo Realigner --interval_list " +
                                 quote(dir.file("hla.list")) + " " + quote(out) + " 2>&1",
                             &status);
    ASSERT_EQ(status, 0) << said;
    int moved = 0;
    for (const std::string& line : testsupport::lines(records(out))) {
        const auto cols = testsupport::splitTabs(line);
        // The full name, colons included, has to come back in the records' reference column.
        EXPECT_EQ(cols[2], contig);
        if (cols[0][0] == 'n' && cols[5].find("4D") != std::string::npos) ++moved;
    }
    // The reads are the same as in the in-process test, so the same threshold applies.
    EXPECT_GT(moved, 30);
}

TEST(RealignerHelpTest, PrintsTheUsageAndParsesNothing) {
    // No reference or reads are set, and the arguments hold an unknown option and two positional
    // ones. Outside help mode each of these is refused, so getting an algo back shows that help
    // skips those checks.
    AlgoContext context;
    context.mode = kModeHelp;
    std::vector<std::string> args = {"Realigner", "--bogus", "a", "b"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 1;
    testing::internal::CaptureStderr();
    auto algo = createAlgo(&context, int(args.size()), argv.data());
    const std::string text = testing::internal::GetCapturedStderr();
    ASSERT_NE(algo, nullptr);
    EXPECT_EQ(algo->groupTag, "Realigner");
    // supportedModes is a bit mask indexed by mode number.
    EXPECT_NE(algo->supportedModes & int32_t(1u << kModeHelp), 0);
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the usage block, whatever follows it.
    EXPECT_EQ(text.rfind("Usage for Realigner:\n  driver -i input.bam -r reference.fasta "
                         "[driver_options] \\\n         --algo Realigner [algo_options] "
                         "output.bam\n\nOptions for Realigner:\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("VCF file of known indel"), std::string::npos);
    EXPECT_NE(text.find("Interval list to create realign targets"), std::string::npos);
    EXPECT_NE(text.find("BAM compression: 0-9"), std::string::npos);
    // These two options are accepted on the command line, as the refusal test shows, but must not
    // be listed in the usage.
    EXPECT_EQ(text.find("chunk_size"), std::string::npos);
    EXPECT_EQ(text.find("max_isize_for_matefix"), std::string::npos);
}

}  // namespace plx
