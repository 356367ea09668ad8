// CoverageMetrics on a small context: partition names and keys, the
// partition option, construction errors and the per-locus header, the
// counting rules on hand-made reads, and the merger's interval roll-over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/coveragemetrics.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/readwriter.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "support/bam_fixtures.h"
#include "support/commit.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::TextRead;

// The reference c1: ACGT repeated over 40 bases, then NNNNN, then ACGT.
const std::string kContig = std::string("ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT") + "NNNNN" + "ACGTACGTACGTACG";

// Four read groups: g1 and g2 of sample s1, g3 and g4 of s2; libraries lA
// (g1, g3) and lB (g2); g4 has no library, g3 and g4 no platform.
const char* const kReadGroups =
    "@RG\tID:g1\tSM:s1\tLB:lA\tPL:P\tCN:C\n"
    "@RG\tID:g2\tSM:s1\tLB:lB\tPL:P\n"
    "@RG\tID:g3\tSM:s2\tLB:lA\n"
    "@RG\tID:g4\tSM:s2\n";

// Fixture with a real reference and a BAM that holds a header and no records. The header gives the
// tests four read groups to attach hand-made reads to, while the algo finds the reference and read
// cache it asks for in context.
class CoverageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string fasta = dir.file("ref.fa");
        testsupport::writeFile(fasta, ">c1\n" + kContig + "\n");
        // A .fai row holds name, length, offset of the first base, bases per line and bytes per
        // line. The sequence is on a single line, so bases per line equals the length and bytes
        // per line is one more for the newline. The offset 4 skips the bytes of ">c1" and its
        // newline.
        testsupport::writeFile(fasta + ".fai", "c1\t" + std::to_string(kContig.size()) + "\t4\t" +
                                                   std::to_string(kContig.size()) + "\t" +
                                                   std::to_string(kContig.size() + 1) + "\n");
        fa = std::make_unique<FAHandle>(fasta.c_str());
        const std::string bam = dir.file("in.bam");
        bamtest::HeaderPtr header = bamtest::makeHeader(
            {{"c1", uint32_t(kContig.size())}},
            "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(kContig.size()) + "\n" +
                kReadGroups);
        {
            // No record is written between open and close, so the file carries just the header. It
            // has to be closed before openBAMHandle reads it below.
            BamWriter writer("unused", {}, -1);
            writer.open(bam.c_str(), header.get(), true, false);
            writer.close();
        }
        input = openBAMHandle(bam.c_str(), nullptr, false);
        // The cache is given a raw pointer to the handle that input owns, so input must be set
        // first and must outlive it. The member order sees to that, since members are destroyed in
        // reverse order of declaration.
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
        context.reference = fa.get();
        context.reads = cache.get();
    }

    // Builds the algo as a command line would: the name goes into slot 0, then the options, then a
    // null that argc does not count. The char pointers refer to the strings of this call's own
    // args and are valid only until build returns.
    std::unique_ptr<CoverageMetrics> build(std::vector<std::string> args) {
        // Must come before the pointers are collected, because an insert moves the strings and
        // would leave argv pointing at old storage.
        args.insert(args.begin(), "CoverageMetrics");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // optind is global to the process and keeps its value after a parse. Without the reset a
        // second build in the same test would start reading in the middle of its arguments.
        optind = 1;
        return std::make_unique<CoverageMetrics>(&context, int(args.size()), argv.data());
    }

    // The index follows the @RG lines of the header: 0 is g1 and 3 is g4. The pointer refers into
    // the cache's merged header, so it stays usable across several engines of one test.
    ReadGroupInfo* group(int i) { return &cache->mergedHeader->readGroups[size_t(i)]; }

    // A read of group g with the reference's bases under an M-only CIGAR.
    std::unique_ptr<TextRead> read(int g, int32_t pos, const std::string& cigar,
                                   std::string bases = {}, uint8_t qual = 30) {
        if (bases.empty()) {
            std::vector<uint32_t> ops;
            const int32_t span = testsupport::parseCigarText(cigar, ops);
            // The reference is copied only if the CIGAR covers as many reference bases as read
            // bases. For 12M at 6 both are 12, and bases 6 to 17 are taken. When the lengths
            // differ the bases stay empty, so such a caller has to pass its own.
            if (span == testsupport::cigarQueryLength(ops))
                bases = kContig.substr(size_t(pos), size_t(span));
        }
        auto r = std::make_unique<TextRead>(pos, cigar, bases, qual);
        r->readGroup = group(g);
        // A mapping quality of 60 and the default base quality of 30 are the values the quality
        // bounds in the tests below are set around.
        r->mapq = 60;
        return r;
    }

    testsupport::TempDir dir;
    // Initialised from dir, so it has to be declared after it.
    std::string out = dir.file("out.txt");
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext context;
};

TEST(CoverageNames, PartitionTypeNames) {
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {0, ""},
        {1, "sample"},
        {2, "readgroup"},
        {5, "sample_library"},
        {13, "sample_library_platform"},
        {31, "sample_readgroup_library_platform_center"},
    };
    // The mask has one bit per attribute: 1 sample, 2 readgroup, 4 library, 8 platform, 16 center.
    // Names are joined from the lowest bit up, so 13 = 1 + 4 + 8 reads sample_library_platform,
    // and 0 gives an empty name.
    for (const auto& [mask, name] : cases) EXPECT_EQ(CoverageMetrics::partitionTypeName(mask), name);
}

// The parser returns 0 for a good value, -1 for an unknown or empty word and -2 when readgroup is
// combined with another attribute. The order of words does not matter, and a word given twice sets
// its bit once. One trailing comma is accepted, while a leading or doubled one is an error.
TEST(CoverageNames, PartitionOption) {
    struct Case {
        const char* value;
        int result;
        std::set<int32_t> types;
    };
    const std::vector<Case> cases = {
        {"sample", 0, {1}},
        {"sample,library", 0, {5}},
        {"library,sample", 0, {5}},
        {"sample,", 0, {1}},
        {"readgroup,readgroup", 0, {2}},
        {"", 0, {0}},
        {"platform,center", 0, {24}},
        {",sample", -1, {}},
        {"sample,,library", -1, {}},
        {"Sample", -1, {}},
        {"sample,lib", -1, {}},
        {"readgroup,sample", -2, {}},
        {"center,readgroup", -2, {}},
    };
    for (const Case& c : cases) {
        std::set<int32_t> types;
        EXPECT_EQ(CoverageMetrics::parsePartitionOption(c.value, types), c.result) << c.value;
        // For the failing values the expected set is empty, so a rejected option must not leave a
        // partly built mask behind. The empty string is a good value and adds type 0.
        EXPECT_EQ(types, c.types) << c.value;
    }
    // Types accumulate; a type given again changes nothing.
    std::set<int32_t> types;
    CoverageMetrics::parsePartitionOption("sample", types);
    CoverageMetrics::parsePartitionOption("library", types);
    CoverageMetrics::parsePartitionOption("sample", types);
    // Separate options give separate types, 1 and 4, whereas "sample,library" in one option gives
    // the single type 5.
    EXPECT_EQ(types, (std::set<int32_t>{1, 4}));
}

// A, C, G, T map to 0 to 3 in either case, D to 5 and any other byte to 4. In the counts the
// letters start at entry 1, after the depth, so code 4 lands in entry 5 and code 5 in entry 6.
TEST(CoverageNames, BaseCodes) {
    const std::string letters = "ACGTNDacgtndRYX=*.";
    const std::vector<int> codes = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 4, 4, 4, 4, 4, 4};
    for (size_t i = 0; i < letters.size(); ++i)
        EXPECT_EQ(baseCode(uint8_t(letters[i])), codes[i]) << letters[i];
    EXPECT_EQ(baseCode(0), 4);
    EXPECT_EQ(baseCode(255), 4);
}

// Checks how read groups are gathered into partitions for each type and how a partition gets its
// name: the sample, then a tag and a value for each further attribute of the type.
TEST_F(CoverageTest, PartitionsAndTheirNames) {
    auto m = build({"--partition", "sample", "--partition", "library", "--partition", "readgroup",
                    "--partition", "", out});
    EXPECT_EQ(m->partitionTypes, (std::set<int32_t>{0, 1, 2, 4}));
    auto names = [&](int32_t type) {
        std::vector<std::string> v;
        for (const PartitionKey& key : m->partitions.at(type)) v.push_back(m->partitionValueName(key));
        return v;
    };
    // Partitions follow the first appearance of their values; a missing
    // value (index -1) comes first.
    EXPECT_EQ(names(0), (std::vector<std::string>{"s1"}));
    EXPECT_EQ(names(1), (std::vector<std::string>{"s1", "s2"}));
    // With type 2 each read group is a partition of its own, in header order.
    EXPECT_EQ(names(2), (std::vector<std::string>{"s1_rg_g1", "s1_rg_g2", "s2_rg_g3", "s2_rg_g4"}));
    // A library shared by two samples takes the first read group's sample.
    EXPECT_EQ(names(4), (std::vector<std::string>{"s2_lb_null", "s1_lb_lA", "s1_lb_lB"}));

    // Every attribute with a missing value.
    const PartitionKey g4{&m->readGroupKeys[3], 31};
    // Mask 31 asks for all five attributes. g4 has a sample and an ID only, so library, platform
    // and center print as null instead of being left out, which keeps the number of parts in a
    // name the same for every key of one type.
    EXPECT_EQ(m->partitionValueName(g4), "s2_rg_g4_lb_null_pl_null_cn_null");
    const PartitionKey g1{&m->readGroupKeys[0], 31};
    EXPECT_EQ(m->partitionValueName(g1), "s1_rg_g1_lb_lA_pl_P_cn_C");
    EXPECT_EQ(m->reportPath(5, "summary"), out + ".sample_library_summary");
    // Type 0 has an empty name but the separators stay, so the path is the output name followed by
    // "._statistics".
    EXPECT_EQ(m->reportPath(0, "statistics"), out + "._statistics");

    // Keys compare on the selected attributes only.
    const PartitionKey a{&m->readGroupKeys[0], 1}, b{&m->readGroupKeys[1], 1};
    // g1 and g2 share sample s1. Under mask 1 neither key is less than the other, which makes them
    // one entry in an ordered map; under mask 4 their libraries lA and lB tell them apart.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    const PartitionKey c{&m->readGroupKeys[0], 4}, d{&m->readGroupKeys[1], 4};
    EXPECT_TRUE(c < d);
    EXPECT_FALSE(d < c);
}

TEST_F(CoverageTest, Defaults) {
    auto m = build({out});
    EXPECT_EQ(m->thresholds, std::vector<int32_t>{15});
    EXPECT_EQ(m->partitionTypes, std::set<int32_t>{1});
    // The default bins have 501 lower bounds, 0 to 500, so each depth below 500 has a bin to
    // itself and the last bin takes the rest.
    ASSERT_EQ(m->bins.bounds.size(), 501u);
    EXPECT_EQ(m->bins.bounds.front(), 0);
    EXPECT_EQ(m->bins.bounds.back(), 500);
    m->done();  // staged when complete: the commit gives it its name
    EXPECT_FALSE(std::filesystem::exists(out));
    testsupport::commitOutputs();
    // No shard was processed, so the table consists of its header line alone.
    EXPECT_EQ(testsupport::readFile(out), "Locus\tTotal_Depth\tsample_Average_Depth\ts1_Depth\ts2_Depth\n");
}

// Column order comes from the type masks and not from the options: library (4) is asked for first,
// yet sample (1) leads. The averages of all types stand before the first depth column, and
// --print_base_counts adds one column after each depth.
TEST_F(CoverageTest, LocusHeader) {
    build({"--partition", "library", "--partition", "sample", "--print_base_counts", "--cov_thresh",
           "5", "--cov_thresh", "20", out})
        ->done();
    testsupport::commitOutputs();
    EXPECT_EQ(testsupport::readFile(out),
              "Locus\tTotal_Depth\tsample_Average_Depth\tlibrary_Average_Depth"
              "\ts1_Depth\ts1_base_counts\ts2_Depth\ts2_base_counts"
              "\ts2_lb_null_Depth\ts2_lb_null_base_counts\ts1_lb_lA_Depth\ts1_lb_lA_base_counts"
              "\ts1_lb_lB_Depth\ts1_lb_lB_base_counts\n");

    auto m = build({"--omit_base_output", "--cov_thresh", "5", "--cov_thresh", "20", out});
    EXPECT_EQ(m->thresholds, (std::vector<int32_t>{5, 20}));
    m->done();
    testsupport::commitOutputs();
    EXPECT_TRUE(std::filesystem::exists(out));
    // The previous run left a table under the same name, so an empty text shows that the commit
    // replaced it. With --omit_base_output the file still appears, without even the header.
    EXPECT_EQ(testsupport::readFile(out), "");
}

// Each bad argument list must make the constructor fail with exactly the expected message. A known
// option that lacks its value, as in the second case, is reported as an unknown option too.
TEST_F(CoverageTest, ConstructionErrors) {
    const std::string genes = dir.file("genes.txt");
    testsupport::writeFile(genes, "1\tNM_1\tc1\t+\t0\t10\t0\t10\t1\t0,\t10,\n");  // 11 columns
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string n = "CoverageMetrics";
    const std::vector<Case> cases = {
        {{"--bogus", out}, n + ": unknown option"},
        {{"--min_map_qual"}, n + ": unknown option"},
        {{"--partition", "sample,foo", out}, n + ": unknown partition sample,foo"},
        {{"--partition", ",sample", out}, n + ": unknown partition ,sample"},
        {{"--partition", "readgroup,sample", out},
         n + ": unsupported partition readgroup,sample, readdgroup cannot combine with the others"},
        {{"--histogram_scale", "LOG", out}, n + ": unknown histogram_scale LOG"},
        {{"--gene_list", genes, out}, n + ": failed to load " + genes},
        {{"--gene_list", dir.file("none.txt"), out}, n + ": failed to load " + dir.file("none.txt")},
        {{}, n + ": missing output file"},
        {{out, "more"}, n + ": extra argument after output"},
        {{dir.file("no/such/dir/out.txt")}, n + ": cannot open file " + dir.file("no/such/dir/out.txt") +
                                                ", No such file or directory"},
        // The first bad option decides; the bins come before the positional
        // checks.
        {{"--partition", "x", "--histogram_scale", "y", out}, n + ": unknown partition x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testsupport::errorOf([&] { build(c.args); }), c.message) << c.args.size();
    }

    // Integer options take whole numbers in their range only.
    const std::vector<std::pair<std::string, std::string>> integers = {
        {"min_map_qual", "abc"}, {"max_map_qual", "20x"},  {"min_base_qual", ""},
        {"max_base_qual", "-2"}, {"count_type", "3"},      {"count_type", "one"},
        {"cov_thresh", "-1"},    {"histogram_low", "-1"},  {"histogram_high", "0"},
        {"histogram_bin_count", "0"}, {"histogram_high", "99999999999"},
    };
    // These values cover text that is no number, digits followed by a letter, an empty value,
    // numbers outside the option's range and one too large for 32 bits.
    for (const auto& [option, value] : integers) {
        // The init captures are needed because C++17 does not let a lambda capture the names of a
        // structured binding directly.
        const std::string error = testsupport::errorOf([&, &option = option, &value = value] {
            build({"--" + option, value, out});
        });
        // A search instead of a full comparison: the message must contain this text but may say
        // more around it. With the empty value two spaces stand in a row.
        EXPECT_NE(error.find(n + ": invalid value " + value + " for option --" + option),
                  std::string::npos)
            << error;
    }
}

TEST_F(CoverageTest, InputErrors) {
    struct Case {
        bool reference, reads;
        std::string message;
    };
    const std::vector<Case> cases = {
        {false, true, "CoverageMetrics: missing reference"},
        {false, false, "CoverageMetrics: missing reference and bam input"},
        {true, false, "CoverageMetrics: missing bam input"},
    };
    for (const Case& c : cases) {
        // Both pointers are set anew on each pass, so no case depends on what the one before it
        // cleared.
        context.reference = c.reference ? fa.get() : nullptr;
        context.reads = c.reads ? cache.get() : nullptr;
        EXPECT_EQ(testsupport::errorOf([&] { build({out}); }), c.message);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// In help mode the constructor prints the usage and returns. The unknown option, the missing reads
// and the absent output name would each be an error in a normal run, as the tests above show.
TEST_F(CoverageTest, HelpModeChecksNothing) {
    context.mode = kModeHelp;
    context.reads = nullptr;
    testing::internal::CaptureStderr();
    auto m = build({"--bogus"});
    const std::string usage = testing::internal::GetCapturedStderr();
    // rfind with start 0 can match at the beginning only, so a result of 0 means that the usage
    // starts with this text.
    EXPECT_EQ(usage.rfind("Usage for CoverageMetrics:\n  driver -i input.bam -r reference.fasta "
                          "[driver_options] \\\n         --algo CoverageMetrics [algo_options] "
                          "depth\n\nOptions for CoverageMetrics:\n",
                          0),
              0u)
        << usage;
    EXPECT_NE(usage.find("--partition"), std::string::npos);
    EXPECT_NE(usage.find("Partition: readgroup or comma separated combination of\n"), std::string::npos);
    EXPECT_NE(usage.find("sample, platform, library, center\n"), std::string::npos);
    EXPECT_EQ(usage.find("overlapping_transcript_count_multiple"), std::string::npos);
    // supportedModes is a bit mask indexed by mode number, hence the shift by kModeHelp.
    EXPECT_TRUE(m->supportedModes & int32_t(1u << kModeHelp));
}

// Counts of positions [from, to) of one read group: depth, then A C G T N D.
using Row = std::vector<int32_t>;

// Drives the counting functions of an engine directly on hand-made reads, without a shard run, and
// reads the result straight from its counts_.
class CountingTest : public CoverageTest {
  protected:
    // An engine over the step [0, 40) of c1 with the algo built from args.
    CoverageMetrics::Engine& engine(std::vector<std::string> args) {
        args.push_back(out);
        // The engine was made with a pointer to the current metrics, so it has to go before
        // metrics is replaced. A reference returned by an earlier call is dead from here on.
        eng.reset();
        metrics = build(args);
        context.shard.contig = "c1";
        eng = std::make_unique<CoverageMetrics::Engine>(&context, metrics.get());
        // One array per read group, with one zeroed entry for each of the 40 loci. Every call
        // starts from clean counts, so cases in a loop do not add up.
        eng->counts_.assign(4, std::vector<LocusCounts>(40));
        return *eng;
    }

    // p is an offset from the start of the step. It equals the reference position only when the
    // counting call starts at 0.
    Row at(int g, Locus p) const {
        const LocusCounts& c = eng->counts_[size_t(g)][p];
        return Row(std::begin(c.count), std::end(c.count));
    }
    // Depths of group g over [from, to).
    Row depths(int g, Locus from, Locus to) const {
        Row v;
        for (Locus p = from; p < to; ++p) v.push_back(eng->counts_[size_t(g)][p].count[0]);
        return v;
    }

    // Declared before eng so that the engine is destroyed first.
    std::unique_ptr<CoverageMetrics> metrics;
    std::unique_ptr<CoverageMetrics::Engine> eng;
};

// One read with a deletion goes through the depth and quality options. Position 5 holds a C, so
// its row is depth 1 and entry 2 set. A deletion is counted in entry 6 and adds to the depth only
// with --include_del.
TEST_F(CountingTest, SingleReads) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        uint8_t mapq;
        // The base quality cases lose the aligned base but keep the deletion, which has no base
        // quality of its own. A mapping quality outside the bounds drops the read whole, its
        // deletion included, and --ignore_del_sites wins over --include_del.
        Row at5, at6;  // position 5 is aligned, 6 deleted
    };
    // 6M2D4M at 0: bases at 0..5 and 8..11, a deletion over 6 and 7.
    const std::vector<Case> cases = {
        {"default", {}, 60, {1, 0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 1}},
        {"include_del", {"--include_del"}, 60, {1, 0, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 1}},
        {"ignore_del_sites", {"--ignore_del_sites", "--include_del"}, 60, {1, 0, 1, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0}},
        {"mapq below", {"--min_map_qual", "1"}, 0, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
        {"mapq above", {"--max_map_qual", "59", "--include_del"}, 60, Row(7, 0), Row(7, 0)},
        {"base quality below", {"--min_base_qual", "31"}, 60, Row(7, 0), {0, 0, 0, 0, 0, 0, 1}},
        {"base quality above", {"--max_base_qual", "29"}, 60, Row(7, 0), {0, 0, 0, 0, 0, 0, 1}},
        {"base quality bounds inclusive", {"--min_base_qual", "30", "--max_base_qual", "30"}, 60,
         {1, 0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The letters are counted only when they are printed.
        std::vector<std::string> args = c.args;
        args.push_back("--print_base_counts");
        auto& e = engine(args);
        // The bases skip reference positions 6 and 7, as 6M2D4M holds ten read bases over a span
        // of twelve.
        auto r = read(0, 0, "6M2D4M", kContig.substr(0, 6) + kContig.substr(8, 4));
        r->mapq = c.mapq;
        std::list<Read*> reads = {r.get()};
        e.countSingleReads(reads, 0, 40);
        EXPECT_EQ(at(0, 5), c.at5);
        EXPECT_EQ(at(0, 6), c.at6);
        EXPECT_EQ(at(0, 7), c.at6);
        EXPECT_EQ(at(0, 12), Row(7, 0));
    }
}

TEST_F(CountingTest, LettersBlocksAndWindow) {
    auto& e = engine({"--print_base_counts"});
    // Soft clip, insertion and skip add nothing; every other letter is N;
    // a read base D counts as a deletion.
    auto r = read(1, 2, "2S3M1I2M3N2M", "TTACGGDRYA");
    std::list<Read*> reads = {r.get()};
    // The bases A and C at 2 and 3 lie before the step and must be dropped without shifting those
    // that follow.
    e.countSingleReads(reads, 4, 40);  // a step starting inside the read
    // Entry i holds position 4 + i.
    EXPECT_EQ(at(1, 0), (Row{1, 0, 0, 1, 0, 0, 0}));  // G at 4
    EXPECT_EQ(at(1, 1), (Row{1, 0, 0, 0, 0, 0, 1}));  // after the insertion: D
    EXPECT_EQ(at(1, 2), (Row{1, 0, 0, 0, 0, 1, 0}));  // R
    EXPECT_EQ(at(1, 3), Row(7, 0));                   // skipped
    EXPECT_EQ(at(1, 6), (Row{1, 0, 0, 0, 0, 1, 0}));  // Y
    EXPECT_EQ(at(1, 7), (Row{1, 1, 0, 0, 0, 0, 0}));  // A
    EXPECT_EQ(depths(1, 0, 10), (Row{1, 1, 1, 0, 0, 0, 1, 1, 0, 0}));
    // Counts go to the read's own group.
    EXPECT_EQ(depths(0, 0, 10), Row(10, 0));

    // Without printed base counts the same depths, and no letters.
    auto& depthOnly = engine({});
    depthOnly.countSingleReads(reads, 4, 40);
    EXPECT_EQ(depths(1, 0, 10), (Row{1, 1, 1, 0, 0, 0, 1, 1, 0, 0}));
    // The read base D still counts as depth 1, unlike a deletion in the CIGAR, and leaves its own
    // entry at 0 because letters are not kept in this mode.
    EXPECT_EQ(at(1, 1), (Row{1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(at(1, 7), (Row{1, 0, 0, 0, 0, 0, 0}));
}

// Checks the clipping of a read that runs past its fragment. Flag bits: 0x1 paired, 0x8 mate
// unmapped, 0x10 reverse, 0x20 mate reverse. The forward read at 0 with insert size 12 counts over
// [0, 12), and the reverse read whose mate starts at 6 counts over [6, 20).
TEST_F(CountingTest, ShortInsertClipping) {
    struct Case {
        const char* what;
        uint16_t flag;
        int32_t pos, matePos, isize;
        Row depth;  // over [0, 20)
    };
    const Row all = Row(20, 1);
    // Depth 1 over [from, to) and 0 elsewhere in the 20 positions of the read.
    auto only = [](int from, int to) {
        Row v(20, 0);
        for (int i = from; i < to; ++i) v[size_t(i)] = 1;
        return v;
    };
    const std::vector<Case> cases = {
        // A forward read over a fragment of 12 stops at its end.
        {"forward short", 0x1 | 0x20, 0, 4, 12, only(0, 12)},
        {"forward at the mate", 0x1 | 0x20, 0, 0, 12, only(0, 12)},
        // Starting beyond mate position + insert size: not clipped.
        {"forward beyond", 0x1 | 0x20, 0, -20, 12, all},
        {"forward long insert", 0x1 | 0x20, 0, 4, 101, all},
        {"forward insert 0", 0x1 | 0x20, 0, 4, 0, all},
        // A reverse read starts at its mate.
        {"reverse short", 0x1 | 0x10, 0, 6, -14, only(6, 20)},
        {"reverse mate near the end", 0x1 | 0x10, 0, 18, -14, only(18, 20)},
        {"reverse mate at the last base", 0x1 | 0x10, 0, 19, -14, all},
        // Same strands, unpaired, a mate or the read unmapped: not clipped.
        {"same strands", 0x1, 0, 4, 12, all},
        {"both reverse", 0x1 | 0x10 | 0x20, 0, 6, -14, all},
        {"unpaired", 0x20, 0, 4, 12, all},
        {"mate unmapped", 0x1 | 0x8 | 0x20, 0, 4, 12, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& e = engine({});
        auto r = read(0, c.pos, "20M");
        r->flag = c.flag;
        r->matePos = c.matePos;
        r->insertSize = c.isize;
        std::list<Read*> reads = {r.get()};
        e.countSingleReads(reads, 0, 40);
        EXPECT_EQ(depths(0, 0, 20), c.depth);
    }
}

// Two mates overlap over [6, 12). The rows start at position 4, so entry 2 is position 6 and entry
// 4 is position 8, where the bases disagree. Giving the mates different read groups shows which of
// them each count was credited to.
TEST_F(CountingTest, OverlappingMates) {
    // A: g1 over [0, 12); B: g2 over [6, 18), disagreeing with A at 8.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool asPair;
        uint8_t qualA;
        int32_t posB;
        Row a, b;  // depths over [4, 14)
    };
    const std::vector<Case> cases = {
        {"count_type 0 counts both", {}, false, 30, 6,
         {1, 1, 1, 1, 1, 1, 1, 1, 0, 0}, {0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"count_type 1: overlap from the first mate", {"--count_type", "1"}, true, 30, 6,
         {1, 1, 1, 1, 1, 1, 1, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"count_type 2: agreeing bases once", {"--count_type", "2"}, true, 30, 6,
         {1, 1, 1, 1, 0, 1, 1, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        // The first mate fails base quality: count_type 1 counts nothing over
        // the overlap, count_type 2 takes the second mate's base.
        {"count_type 1, first mate fails", {"--count_type", "1", "--min_base_qual", "20"}, true, 10,
         6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"count_type 2, first mate fails", {"--count_type", "2", "--min_base_qual", "20"}, true, 10,
         6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 1, 1, 1, 1, 1}},
        // Mates at one position: the first mate's bases, disagreement or not.
        {"count_type 2, same position", {"--count_type", "2"}, true, 30, 0,
         {1, 1, 1, 1, 1, 1, 1, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& e = engine(c.args);
        auto a = read(0, 0, "12M", {}, c.qualA);
        std::string basesB = kContig.substr(size_t(c.posB), 12);
        // The base at 8 is swapped for one that is sure to differ: an A becomes C and anything
        // else becomes A. The index is relative to B's start, so it is 2 for posB 6 and 8 for posB
        // 0.
        basesB[size_t(8 - c.posB)] = basesB[size_t(8 - c.posB)] == 'A' ? 'C' : 'A';
        auto b = read(1, c.posB, "12M", basesB);
        std::list<Read*> list = {a.get(), b.get()};
        // The pair function takes the two mates as one list, first mate first. count_type 0 has no
        // notion of pairs and goes through the single-read function.
        if (c.asPair) {
            e.countOverlappingPairs(list, 0, 40);
        } else {
            e.countSingleReads(list, 0, 40);
        }
        EXPECT_EQ(depths(0, 4, 14), c.a);
        EXPECT_EQ(depths(1, 4, 14), c.b);
    }
}

TEST_F(CountingTest, OverlappingMatesWithDeletions) {
    // A deletion of either mate counts for that mate alone; the aligned
    // blocks around it still share their overlap.
    auto& e = engine({"--count_type", "1", "--include_del"});
    auto a = read(0, 0, "5M2D5M", kContig.substr(0, 5) + kContig.substr(7, 5));
    auto b = read(1, 3, "6M1D4M", kContig.substr(3, 6) + kContig.substr(10, 4));
    std::list<Read*> list = {a.get(), b.get()};
    e.countOverlappingPairs(list, 0, 40);
    // A: aligned 0-4, deleted 5-6, aligned 7-11. B: aligned 3-8, deleted 9,
    // aligned 10-13.
    EXPECT_EQ(depths(0, 0, 15), (Row{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
    // B counts at 5 and 6, where A has its deletion and so no aligned base to share, at 9 for its
    // own deletion, and at 12 and 13 beyond A's end. At 3, 4, 7, 8, 10 and 11 the shared base went
    // to A.
    EXPECT_EQ(depths(1, 0, 15), (Row{0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 1, 0}));
    // The deletion entry is filled even though --print_base_counts is not given.
    EXPECT_EQ(at(0, 5)[6], 1);
    EXPECT_EQ(at(1, 9)[6], 1);
    // A mapping quality outside the bounds leaves the other mate's own part.
    auto& f = engine({"--count_type", "2", "--min_map_qual", "30"});
    a = read(0, 0, "12M");
    a->mapq = 10;
    b = read(1, 6, "12M");
    // The list still holds pointers to the two reads replaced above and has to be refilled before
    // the call.
    list = {a.get(), b.get()};
    f.countOverlappingPairs(list, 0, 40);
    EXPECT_EQ(depths(0, 0, 20), Row(20, 0));
    // With A filtered out, B counts over its full span 6 to 17, the overlap included.
    EXPECT_EQ(depths(1, 4, 20), (Row{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
}

}  // namespace

}  // namespace plx

namespace plx {

namespace {

// A shard's result over loci positions of sample s1 at depth d1 and s2 at
// depth d2, with its per-locus text in a shard file.
std::unique_ptr<CoverageMetrics::Result> shardResult(const CoverageMetrics& m, int loci, int d1,
                                                     int d2, const std::string& file,
                                                     const std::string& lines) {
    auto result = std::make_unique<CoverageMetrics::Result>();
    testsupport::writeFile(file, lines);
    result->shardFile = file;
    result->stats.loci = loci;
    // The total over both samples: 10 loci at depths 20 and 16 give 360.
    result->stats.totalDepth = int64_t(loci) * (d1 + d2);
    auto& entries = result->stats.partitions[1];
    const std::vector<PartitionKey>& keys = m.partitions.at(1);
    for (int i = 0; i < loci; ++i) {
        entries[keys[0]].add(m.bins, d1);
        entries[keys[1]].add(m.bins, d2);
    }
    // Assigned and not added, so the partition total is exactly loci times depth whatever the
    // calls to add did to it.
    entries[keys[0]].totalDepth = int64_t(loci) * d1;
    entries[keys[1]].totalDepth = int64_t(loci) * d2;
    return result;
}

// Feeds three shards, two of one interval and one of the next, and follows when the merger writes:
// a shard of a new interval closes the one before it, and done closes the last.
TEST_F(CoverageTest, ShardsOfOneIntervalMergeUntilTheNextBegins) {
    auto m = build({"--omit_locus_stat", out});
    // Intervals are 0-based and half-open, so [0, 10) is printed as c1:1-10 and [20, 30) as
    // c1:21-30.
    const Interval first{"c1", 0, 10}, second{"c1", 20, 30};
    Shard shard;
    shard.contig = "c1";
    auto feed = [&](const Interval& interval, int seq, int loci, int d1, int d2) {
        shard.interval = &interval;
        shard.seq = seq;
        const std::string file = dir.file("shard" + std::to_string(seq));
        // The shard file must exist before processResult, which appends its text to the per-locus
        // table. Feeding in seq order therefore gives the lines in the order 0, 1, 2.
        m->processResult(&shard, shardResult(*m, loci, d1, d2, file,
                                             "line " + std::to_string(seq) + "\n"));
        EXPECT_FALSE(std::filesystem::exists(file));  // appended, then removed
    };
    const std::string intervals = out + ".sample_interval_summary";
    const std::string header =
        "Target\ttotal_coverage\taverage_coverage\ts1_total_cvg\ts1_mean_cvg\ts1_granular_Q1\t"
        "s1_granular_median\ts1_granular_Q3\ts1_%_above_15\ts2_total_cvg\ts2_mean_cvg\t"
        "s2_granular_Q1\ts2_granular_median\ts2_granular_Q3\ts2_%_above_15\n";
    feed(first, 0, 4, 10, 0);
    feed(first, 1, 6, 10, 0);
    EXPECT_FALSE(std::filesystem::exists(intervals));
    // The first shard of the next interval reports the previous one.
    feed(second, 2, 10, 20, 16);
    // Written under a hidden name: the final one is taken when complete.
    EXPECT_EQ(std::ftell(m->intervalReports.at(1).file()),
              long(header.size() +
                   std::string(
                       "c1:1-10\t100\t10.00\t100\t10.00\t11\t11\t11\t0.0\t0\t0.00\t1\t1\t1\t0.0\n")
                       .size()));
    EXPECT_FALSE(std::filesystem::exists(intervals));
    // Only the 4 + 6 loci of the closed interval are in the run totals; the second interval is
    // still held back.
    EXPECT_EQ(m->runStats.loci, 10);
    m->done();
    EXPECT_FALSE(std::filesystem::exists(intervals));
    testsupport::commitOutputs();
    EXPECT_EQ(testsupport::readFile(out), "Locus\tTotal_Depth\tsample_Average_Depth\ts1_Depth\t"
                                          "s2_Depth\nline 0\nline 1\nline 2\n");
    EXPECT_EQ(testsupport::readFile(intervals),
              header + "c1:1-10\t100\t10.00\t100\t10.00\t11\t11\t11\t0.0\t0\t0.00\t1\t1\t1\t0.0\n" +
                  "c1:21-30\t360\t36.00\t200\t20.00\t21\t21\t21\t100.0\t160\t16.00\t17\t17\t17\t100.0\n");
    EXPECT_EQ(m->runStats.loci, 20);
    // 100 from the first interval and 360 from the second.
    EXPECT_EQ(m->runStats.totalDepth, 460);
    // Over the run s1 has ten loci at 10 and ten at 20. The 10th smallest is 10 and prints as 11,
    // the 15th is 20 and prints as 21, and half the loci reach 15.
    EXPECT_EQ(testsupport::readFile(out + ".sample_summary"),
              "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_15\n"
              "s1\t300\t15.00\t11\t11\t21\t50.0\n"
              "s2\t160\t8.00\t1\t1\t17\t50.0\n"
              "Total\t460\t23.00\tN/A\tN/A\tN/A\n");
    // Interval medians, largest first per interval: (10, 0), then (20, 16).
    const std::vector<std::string> stats = testsupport::lines(testsupport::readFile(out + ".sample_interval_statistics"));
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats[0].rfind("\t\tdepth>=0\tdepth>=1\t", 0), 0u);
    const auto one = testsupport::splitTabs(stats[1]);
    const auto two = testsupport::splitTabs(stats[2]);
    EXPECT_EQ(one[0], "At_least_1_samples");
    EXPECT_EQ(two[0], "At_least_2_samples");
    // Cell 0 is the row name, so the cell of bound b is 1 + b. Both intervals have a sample with
    // median 10 or more; at 11 only the second is left.
    EXPECT_EQ(one[1 + 10], "2");  // depth >= 10
    EXPECT_EQ(one[1 + 11], "1");
    EXPECT_EQ(two[1 + 0], "2");
    EXPECT_EQ(two[1 + 1], "1");
    // The second row needs both samples, so the smaller median of each interval decides: 0 in the
    // first and 16 in the second, which counts up to bound 16 and no further.
    EXPECT_EQ(two[1 + 16], "1");
    EXPECT_EQ(two[1 + 17], "0");
    // No cumulative coverage with omit_locus_stat.
    EXPECT_FALSE(std::filesystem::exists(out + ".sample_cumulative_coverage_counts"));
}

}  // namespace

}  // namespace plx
