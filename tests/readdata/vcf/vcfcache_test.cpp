// VCF line views and the field iterator, then the record cache: region
// sweeps against bcftools on the htslib test VCFs and on generated files
// (BGZF with a .tbi, plain with both kinds of .idx, lines past 16 KiB), the
// continuation and seek paths, the errors a fill reports, the header and
// first-record reads and the contig checks.
#include "readdata/vcf/vcfcache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/inputrefused.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/genomeindex.h"
#include "readdata/vcf/linearindex.h"
#include "readdata/vcf/vcfheader.h"
#include "support/testsupport.h"
#include "support/vcfcache_fixtures.h"

namespace plx {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::errorOf;
using testsupport::TempDir;
using testsupport::writeFile;
using namespace vcfcachetest;

namespace {

// ---------------------------------------------------------------------------
// Line views

struct ViewCase {
    // The line is held as const text, so a test copies it into a std::string first; parseVcfLine
    // takes a mutable pointer and leaves the view pointing into that buffer.
    const char* line;
    // Zero-based start, one less than the POS column: POS 100 gives 99, and the largest accepted
    // POS, 2147483647, gives 2147483646.
    uint32_t pos;
    // Exclusive zero-based end. Without an END key it is pos plus the length of REF, so POS 100
    // with REF AC gives 99 + 2 = 101. With one, the 1-based inclusive END is already the exclusive
    // end and is taken over unchanged: END=250 gives 250.
    uint32_t end;
    std::vector<std::string> columns;  // ID .. first sample column
};

// Runs parseVcfLine over complete, short and empty-column lines and compares the whole view. The
// END cases pin the key match: XEND=9 leaves the end at 101, while in SVEND=5;END=300 the first
// hit is only the tail of a longer key and the search has to go on to reach 300.
TEST(VCFLineView, ParsesColumnsInPlace) {
    const ViewCase cases[] = {
        {"c1\t100\tid1\tAC\tA,T\t50\tPASS\tDP=3;END=250\tGT:AD\t0/1:3,4\t1/1:0,5",
         99,
         250,
         {"id1", "AC", "A,T", "50", "PASS", "DP=3;END=250", "GT:AD", "0/1:3,4\t1/1:0,5"}},
        // END= inside another key does not count; a later whole key does.
        {"c1\t100\t.\tAC\tA\t.\t.\tXEND=9", 99, 101, {".", "AC", "A", ".", ".", "XEND=9", "", ""}},
        {"c1\t100\t.\tA\t<X>\t.\t.\tSVEND=5;END=300",
         99,
         300,
         {".", "A", "<X>", ".", ".", "SVEND=5;END=300", "", ""}},
        {"c1\t1\t.\tACGT\tA\t.\t.\tEND=7;DP=2\tGT",
         0,
         7,
         {".", "ACGT", "A", ".", ".", "END=7;DP=2", "GT", ""}},
        // No REF: the site has no length; every later column is empty.
        {"c1\t100\tid", 99, 99, {"id", "", "", "", "", "", "", ""}},
        {"c1\t100\t\t\t\t\t\t\t\t", 99, 99, {"", "", "", "", "", "", "", ""}},
        {"c1\t2147483647\t.\tA", 2147483646u, 2147483647u, {".", "A", "", "", "", "", "", ""}},
        // END equal to POS: a one-base block.
        {"c1\t5\t.\tA\t<X>\t.\t.\tEND=5", 4, 5, {".", "A", "<X>", ".", ".", "END=5", "", ""}},
    };
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh copy for each case, declared ahead of the view because the view refers to this
        // buffer and must not outlive it.
        std::string text = c.line;
        VCFRecordView view;
        ASSERT_EQ(parseVcfLine(view, text.data()), 0);
        EXPECT_STREQ(view.chrom(), "c1");
        EXPECT_EQ(view.line, text.data());
        EXPECT_EQ(view.pos, c.pos);
        EXPECT_EQ(view.end, c.end);
        std::vector<std::string> columns;
        // The loop runs over the enum's numeric values, so the order of the expected columns in a
        // case must follow the order of VCFRecordView::Column. Samples are not split here: the
        // last entry holds both of them, still joined by a tab.
        for (int i = 0; i < VCFRecordView::kColumns; ++i)
            columns.push_back(view.column(VCFRecordView::Column(i)));
        EXPECT_EQ(columns, c.columns);
        // Missing columns sit on the line's terminating NUL.
        for (int i = 0; i < VCFRecordView::kColumns; ++i) {
            // columns holds offsets from the start of the line rather than pointers. The limit
            // uses the untouched literal c.line, as strlen on the parsed buffer would stop at the
            // first column that was ended in place.
            EXPECT_LE(view.columns[i], std::strlen(c.line));
        }
        // Rebuilding the line from the view must give back the input byte for byte, which shows
        // that splitting in place loses nothing, even for lines with missing or empty columns.
        EXPECT_EQ(viewText(view), c.line);
    }
}

// Bases in the reference's case (bcftools call on a soft-masked reference)
// read as upper case; names inside symbolic alleles and breakends do not.
TEST(VCFLineView, ReadsBasesWhateverTheirCase) {
    // Each pair has a lower-case REF and ALT and what the view must show. In g[chrUn_ab:3041[ the
    // leading base becomes G while the contig name between the brackets keeps its case; the same
    // goes for the names inside angle brackets. The comma ends an unclosed name, so in <dup,c the
    // final c is a base again and reads as C.
    const struct {
        const char* ref;
        const char* alt;
        const char* wantRef;
        const char* wantAlt;
    } cases[] = {
        {"cg", "cGGGTCAAg", "CG", "CGGGTCAAG"},
        {"t", "c,tA,*", "T", "C,TA,*"},
        {"n", ".", "N", "."},
        {"a", "<del>,<INS:ME:alu>,<*>", "A", "<del>,<INS:ME:alu>,<*>"},
        {"g", "g[chrUn_ab:3041[,]hla-a:10]t,t.,.g", "G", "G[chrUn_ab:3041[,]hla-a:10]T,T.,.G"},
        {"c", "c<ctg_x>", "C", "C<ctg_x>"},
        // A name left open ends at its allele's end.
        {"a", "<dup,c", "A", "<dup,C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + " " + c.alt);
        // The surrounding columns are lower case on purpose: chr1, rs1, pass and db have to come
        // through unchanged, which proves that the folding is confined to REF and ALT.
        std::string text =
            std::string("chr1\t100\trs1\t") + c.ref + "\t" + c.alt + "\t.\tpass\tdb\tGT\t0/1";
        VCFRecordView view;
        ASSERT_EQ(parseVcfLine(view, text.data()), 0);
        EXPECT_STREQ(view.chrom(), "chr1");
        EXPECT_STREQ(view.column(VCFRecordView::kId), "rs1");
        EXPECT_STREQ(view.column(VCFRecordView::kRef), c.wantRef);
        EXPECT_STREQ(view.column(VCFRecordView::kAlt), c.wantAlt);
        EXPECT_STREQ(view.column(VCFRecordView::kFilter), "pass");
        EXPECT_STREQ(view.column(VCFRecordView::kInfo), "db");
        // Folding must not alter lengths, so the end still follows from the REF as written: cg
        // gives 99 + 2 = 101.
        EXPECT_EQ(view.end, 99 + std::strlen(c.ref));
    }
}

// Pins the failure code for each kind of bad line. The limits sit right beside accepted values of
// the test above: POS 2147483648 is refused where 2147483647 parses, and POS 100 with END=99 is
// refused where an END equal to POS is a one-base block. An END that is empty or not a number
// counts as an END before POS, and is not ignored in favour of the REF length.
TEST(VCFLineView, RejectsMalformedLines) {
    const struct {
        const char* line;
        int failure;
    } cases[] = {
        {"c1", kVcfLineTooFewColumns},
        {"c1\t100", kVcfLineTooFewColumns},
        {"", kVcfLineTooFewColumns},
        // A POS 0 would wrap to the last locus and overlap every window.
        {"c1\t0\t.\tA", kVcfLineBadPos},
        {"c1\t\t.\tA", kVcfLineBadPos},
        {"c1\t-1\t.\tA", kVcfLineBadPos},
        {"c1\t17abc\t.\tG\tT", kVcfLineBadPos},
        {"c1\t+17\t.\tG\tT", kVcfLineBadPos},
        {"c1\t2147483648\t.\tA", kVcfLineBadPos},
        {"c1\t-99999999999999999999\t.\tA", kVcfLineBadPos},
        {"c1\t100\t.\tA\t<X>\t.\t.\tEND=99", kVcfLineEndBeforePos},
        {"c1\t100\t.\tA\t<X>\t.\t.\tDP=3;END=", kVcfLineEndBeforePos},
        {"c1\t100\t.\tA\t<X>\t.\t.\tEND=x", kVcfLineEndBeforePos},
    };
    for (const auto& c : cases) {
        std::string text = c.line;
        VCFRecordView view;
        EXPECT_EQ(parseVcfLine(view, text.data()), c.failure) << c.line;
    }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Collects the key and value pairs the iterator yields for one column. Sample -1 selects INFO; 0
// and up select a sample, whose values are paired with the keys in FORMAT. The pairs are copied
// out as strings, so the result does not depend on the shared text that the next call overwrites.
Pairs walk(const char* line, int sample) {
    static std::string text;
    text = line;
    VCFRecordView view;
    EXPECT_EQ(parseVcfLine(view, text.data()), 0);
    Pairs out;
    VCFFieldIterator it;
    // init already stands on the first pair or, when there is none, at the end with count -1. The
    // loop therefore tests before its first use, and an empty column gives no pairs.
    for (it.init(&view, sample); it.count != -1; it.next()) {
        // count is the 1-based number of the current pair, so it must be one ahead of the pairs
        // gathered so far.
        EXPECT_EQ(it.count, int(out.size()) + 1);
        // Key and value are taken by pointer and length, since a field inside a column is followed
        // by its separator and not by a NUL.
        out.emplace_back(std::string(it.key, size_t(it.keyLength)),
                         std::string(it.value, size_t(it.valueLength)));
    }
    it.next();  // stays at the end
    EXPECT_EQ(it.count, -1);
    return out;
}

// Shows how uneven input is paired. FORMAT decides how many pairs a sample has: GT:AD:DP against
// 0/1:3,4 still yields DP, with an empty value. An INFO flag such as DB has an empty value too,
// and the gap in A=1;;B counts as a pair with both parts empty. A sample number past the last
// column yields nothing.
TEST(VCFFieldIterator, WalksInfoAndSamplePairs) {
    const char* twoSamples = "c1\t5\t.\tA\tC\t.\t.\tDP=10;DB;AF=0.5\tGT:AD:DP\t0/1:3,4\t1/1:0,5:9";
    const struct {
        const char* line;
        int sample;
        Pairs expected;
    } cases[] = {
        {twoSamples, -1, {{"DP", "10"}, {"DB", ""}, {"AF", "0.5"}}},
        {twoSamples, 0, {{"GT", "0/1"}, {"AD", "3,4"}, {"DP", ""}}},
        {twoSamples, 1, {{"GT", "1/1"}, {"AD", "0,5"}, {"DP", "9"}}},
        {twoSamples, 2, {}},
        {"c1\t5\t.\tA\tC\t.\t.\t.", -1, {{".", ""}}},
        {"c1\t5\t.\tA\tC\t.\t.\tA=1;;B", -1, {{"A", "1"}, {"", ""}, {"B", ""}}},
        {"c1\t5\t.\tA\tC", -1, {}},
        // FORMAT without a sample column: every key, empty values.
        {"c1\t5\t.\tA\tC\t.\t.\t.\tGT:GQ", 0, {{"GT", ""}, {"GQ", ""}}},
        {"c1\t5\t.\tA\tC\t.\t.\t.\tGT:GQ", 1, {}},
        {"c1\t5\t.\tA\tC\t.\t.\t.\tGT:GQ\t:7", 0, {{"GT", ""}, {"GQ", "7"}}},
        {"c1\t5\t.\tA\tC\t.\t.\t.\t\t0/1", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " sample " + std::to_string(c.sample));
        EXPECT_EQ(walk(c.line, c.sample), c.expected);
    }
}

// Sample 0 has one value for three keys. The iterator must notice the tab that ends its column;
// otherwise AD would pick up text from the second sample, as both samples lie in one unsplit
// stretch of the line.
TEST(VCFFieldIterator, StopsAtTheSampleColumnEnd) {
    std::string text = "c1\t5\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1\t1/1:2,3:5";
    VCFRecordView view;
    ASSERT_EQ(parseVcfLine(view, text.data()), 0);
    VCFFieldIterator it;
    it.init(&view, 0);
    ASSERT_EQ(it.count, 1);
    EXPECT_EQ(*it.columnEnd, '\t');
    it.next();
    EXPECT_EQ(std::string(it.key, size_t(it.keyLength)), "AD");
    EXPECT_EQ(it.valueLength, 0);
    // An absent value is an empty range placed at the column's end, not a null pointer.
    EXPECT_EQ(it.value, it.columnEnd);
    // Re-initialised on the next sample, the same view yields its values.
    it.init(&view, 1);
    it.next();
    EXPECT_EQ(std::string(it.value, size_t(it.valueLength)), "2,3");
    // The last sample ends at the line's own NUL, where the one before it ended at a tab, so both
    // characters have to work as an end.
    EXPECT_EQ(*it.columnEnd, '\0');
}

// ---------------------------------------------------------------------------
// Settings and assemblies

TEST(VcfCacheSettings, ParseSizeValue) {
    // 777 is the fallback passed to each call, so it marks the texts that are refused: null,
    // empty, zero, negative, an unknown suffix, or anything after the suffix as in 2KB. Suffixes
    // work in either case and multiply by powers of 1024, so 3M is 3 << 20 = 3145728. 16G is 2^34,
    // too large for 32 bits, and is held at UINT32_MAX instead of wrapping to 0.
    const struct {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {nullptr, 777}, {"64K", 65536}, {"64k", 65536},      {"3M", 3u << 20}, {"1g", 1u << 30},
        {"100", 100},   {"64X", 777},   {"0", 777},          {"-5", 777},      {"abc", 777},
        {"", 777},      {"2KB", 777},   {"16G", UINT32_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseSizeValue(c.text, 777), c.expected) << (c.text ? c.text : "(null)");
    }
}

// Builds contigs with nothing but a name; the other members stay 0, as these cases turn on names
// alone.
std::vector<Contig> contigs(std::initializer_list<const char*> names) {
    std::vector<Contig> out;
    for (const char* name : names) out.push_back(Contig{name, 0, 0});
    return out;
}

// Checks the choice step by step while groups are added. A lone group is taken even when it shares
// no name with the index, and only an empty map gives a null pointer. Results are compared by
// address, so the function must return the map's own element and not a copy.
TEST(VcfCacheSettings, SelectAssembly) {
    std::map<std::string, std::vector<Contig>> groups;
    EXPECT_EQ(selectAssembly(contigs({"1"}), groups), nullptr);
    groups["zzz"] = contigs({"chr1", "chr2"});
    EXPECT_EQ(selectAssembly(contigs({"1"}), groups), &groups["zzz"]);
    groups["b37"] = contigs({"1", "2", "3"});
    groups["hg19"] = contigs({"chr1", "chr2", "chr3"});
    // The most names shared with the index; ties go to the first name.
    EXPECT_EQ(selectAssembly(contigs({"chr1", "chr3"}), groups), &groups["hg19"]);
    // Here each group shares exactly one name: chr1 is in hg19 and zzz, 1 is in b37. The map is
    // ordered by name, so b37 wins the tie. With X below, the three tie at zero and b37 wins
    // again.
    EXPECT_EQ(selectAssembly(contigs({"chr1", "1"}), groups), &groups["b37"]);
    EXPECT_EQ(selectAssembly(contigs({"X"}), groups), &groups["b37"]);
}

// ---------------------------------------------------------------------------
// Region sweeps

TEST(VcfCacheSweep, HtslibTestFilesWithTabix) {
    const std::vector<std::string> files = htslibTestVcfs();
    REQUIRE_AVAILABLE(!files.empty(), "htslib-test VCFs are missing");
    REQUIRE_AVAILABLE(haveTools(), "bcftools, bgzip or tabix is missing");
    TempDir dir;
    // One generator with a fixed seed serves the whole loop, so the windows differ from file to
    // file yet repeat from run to run, as long as the same files are swept in the same order.
    std::mt19937 rng(11);
    int swept = 0;
    for (const std::string& source : files) {
        SCOPED_TRACE(source);
        const std::string gz = dir.file(std::filesystem::path(source).filename().string() + ".gz");
        // Files that tabix cannot index (positions past 2^29) are not for
        // a .tbi.
        if (!compressAndIndex(source, gz)) continue;
        // Nor files the oracle cannot read to the end.
        if (testsupport::run("bcftools view -H " + testsupport::quote(gz) + " >/dev/null 2>&1")) {
            continue;
        }
        // The expected records are read from the compressed file the cache itself opens, so both
        // sides see the same bytes.
        const std::vector<OracleRecord> records = oracleRecords(gz);
        VCFCache cache(gz.c_str());
        sweepAll(cache, records, rng, &gz);
        ++swept;
    }
    // The loop may skip files, so without this floor the test would pass even if none of them had
    // been swept.
    EXPECT_GE(swept, 10);
}

// Shares one directory and one generated text between the tests of the suite. Each test writes
// under its own file names, so neither depends on the other or on the order they run in.
class VcfCacheGeneratedSweep : public ::testing::Test {
  protected:
    // Runs once before the suite's first test. The seed is fixed, so a failing sweep can be
    // repeated on the same text.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        text_ = new std::string(generateVcf(2024, 2500, 0.01));
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete text_;
    }

    // Pointers rather than objects, so that creation and removal happen in the suite's set-up and
    // tear-down and not during static initialisation and program exit.
    static TempDir* dir_;
    static std::string* text_;
};

TempDir* VcfCacheGeneratedSweep::dir_ = nullptr;
std::string* VcfCacheGeneratedSweep::text_ = nullptr;

// Compressed data reads whatever the name ends in: large public resources
// ship as .vcf.bgz.
TEST_F(VcfCacheGeneratedSweep, BgzfWithTabix) {
    REQUIRE_AVAILABLE(haveTools(), "bcftools, bgzip or tabix is missing");
    const std::string plain = dir_->file("gen.vcf");
    writeFile(plain, *text_);
    for (const char* name : {"gen.vcf.gz", "gen.vcf.bgz"}) {
        SCOPED_TRACE(name);
        const std::string gz = dir_->file(name);
        ASSERT_TRUE(compressAndIndex(plain, gz));
        const std::vector<OracleRecord> records = oracleRecords(gz);
        // Makes sure the generated text really has more than five lines over 16384 bytes; without
        // them the sweep would say nothing about records that outgrow a 16 KiB block.
        ASSERT_GT(std::count_if(records.begin(), records.end(),
                                [](const OracleRecord& r) { return r.line.size() > 16384; }),
                  5);
        std::mt19937 rng(5);
        VCFCache cache(gz.c_str());
        sweepAll(cache, records, rng, &gz);
        // These counters prove that the sweep took the different routes. More fills than seeks
        // means that some fills read on from where the last one stopped, and a non-zero skipped
        // count shows that records were passed over on the way.
        EXPECT_GT(cache.statistics().seeks, 0u);
        EXPECT_GT(cache.statistics().fills, cache.statistics().seeks);
        EXPECT_GT(cache.statistics().skipped, 0u);
    }
}

// The cache reads the plain file, while the expected records come from a compressed and
// tabix-indexed copy of the same text. The two index kinds get files of their own and the same
// seed, so both are asked with the same starting generator state.
TEST_F(VcfCacheGeneratedSweep, PlainWithBothIdxKinds) {
    REQUIRE_AVAILABLE(haveTools(), "bcftools, bgzip or tabix is missing");
    const std::string gz = dir_->file("oracle.vcf.gz");
    writeFile(dir_->file("oracle.vcf"), *text_);
    ASSERT_TRUE(compressAndIndex(dir_->file("oracle.vcf"), gz));
    const std::vector<OracleRecord> records = oracleRecords(gz);
    for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
        SCOPED_TRACE("index type " + std::to_string(type));
        const std::string plain = dir_->file("plain" + std::to_string(type) + ".vcf");
        writeFile(plain, *text_);
        writeIdx(plain, *text_, type);
        std::mt19937 rng(7);
        VCFCache cache(plain.c_str());
        sweepAll(cache, records, rng, &gz);
        EXPECT_GT(cache.statistics().seeks, 0u);
        EXPECT_GT(cache.statistics().fills, cache.statistics().seeks);
        // Over-long lines made this cache use larger blocks.
        EXPECT_GE(cache.cacheBlockSize(), 32768u);
    }
}

// ---------------------------------------------------------------------------
// Window movement on a dense plain file: a record every 5 bases on c1.

class VcfCacheDenseFile : public ::testing::Test {
  protected:
    // Writes 6000 one-base records on c1, at POS 1, 6, 11 up to 29996, which are the zero-based
    // loci 0, 5, 10 up to 29995, and a single record on c2. The even spacing makes the counters in
    // the tests below predictable. The index describes the very text that was written, so it has
    // to be rebuilt whenever that text changes.
    void SetUp() override {
        path = dir.file("dense.vcf");
        std::string text = vcfHeader({{"c1", 40000}, {"c2", 1000}});
        for (uint32_t pos = 1; pos <= 30000; pos += 5) text += dataLine("c1", pos, "A", "C", ".");
        text += dataLine("c2", 10, "A", "C", ".");
        writeFile(path, text);
        writeIdx(path, text, LinearIndex::kLinear);
        records = parseRecords(text);
    }

    // Works out the answer from the parsed text alone, without the cache or its index.
    std::vector<std::string> expected(const char* contig, Locus start, Locus end) const {
        return overlapping(records, contig, start, end);
    }

    TempDir dir;
    std::string path;
    std::vector<OracleRecord> records;
};

// Follows one read through the whole contig. Overlapping and slightly advanced windows must extend
// the current read rather than seek, and must hand back the blocks they leave behind, so memory
// stays flat however far the walk goes.
TEST_F(VcfCacheDenseFile, ForwardStepsContinueAndReleaseBlocks) {
    VCFCache cache(path.c_str());
    cache.setContig("c1");
    EXPECT_EQ(window(cache, 100, 200), expected("c1", 100, 200));
    EXPECT_EQ(cache.statistics().seeks, 1u);
    EXPECT_EQ(window(cache, 150, 300), expected("c1", 150, 300));
    EXPECT_EQ(cache.statistics().seeks, 1u);
    // Two windows, two fills, one seek: the second request overlaps the first but ends 100 bases
    // later, so it needs more data, which it gets by reading on.
    EXPECT_EQ(cache.statistics().fills, 2u);
    // Steps below the skip distance walk the contig on the one read.
    for (Locus start = 1500; start < 31000; start += 1400) {
        ASSERT_EQ(window(cache, start, start + 100), expected("c1", start, start + 100)) << start;
    }
    EXPECT_EQ(cache.statistics().seeks, 1u);
    // Blocks behind the window went back: about 500 records fill one.
    EXPECT_LE(cache.blockCount(), 2);
    EXPECT_LE(cache.statistics().maxBlocksHeld, 3u);
    // Equal to the number of records on c1: each was read once, including those between the
    // windows, and the record on c2 was not counted.
    EXPECT_EQ(cache.statistics().records, 6000u);
}

// Counts seeks to tell the two kinds of move apart from a continuation: a gap from 200 to 5000 is
// worth a new look in the index, and any step back needs one, as the read only goes forward.
TEST_F(VcfCacheDenseFile, JumpsAndBackwardMovesSeek) {
    VCFCache cache(path.c_str());
    cache.setContig("c1");
    EXPECT_EQ(window(cache, 100, 200), expected("c1", 100, 200));
    EXPECT_EQ(window(cache, 5000, 6000), expected("c1", 5000, 6000));
    EXPECT_EQ(cache.statistics().seeks, 2u);
    EXPECT_EQ(window(cache, 50, 80), expected("c1", 50, 80));
    EXPECT_EQ(cache.statistics().seeks, 3u);
    // A narrower look at the same window needs no new read.
    std::vector<const VCFRecordView*> out;
    // Asks the loaded window directly, without a fetch. That works because [60, 70) lies inside
    // the [50, 80) just fetched.
    cache.getOverlapping(60, 70, out);
    EXPECT_EQ(texts(out), expected("c1", 60, 70));
    // Another contig, an unknown one and none.
    cache.setContig("c2");
    EXPECT_EQ(window(cache, 0, 100), expected("c2", 0, 100));
    // The cast gives both list elements the type const char*; a bare nullptr has a type of its own
    // and the list's element type could not be deduced. An unknown contig and a null name both
    // give empty windows rather than an error.
    for (const char* name : {"c3", static_cast<const char*>(nullptr)}) {
        cache.setContig(name);
        EXPECT_TRUE(window(cache, 0, 100000).empty());
    }
    // Being set to no contig does not spoil the cache: c1 can be chosen again, and the window
    // finds the last two records, at loci 29990 and 29995.
    cache.setContig("c1");
    EXPECT_EQ(window(cache, 29990, 40000), expected("c1", 29990, 40000));
}

// readHeader and readFirstRecord go back to the start of the data while a region read is under
// way. They must leave that read's position alone, or the next forward window would continue from
// the wrong place.
TEST_F(VcfCacheDenseFile, HeaderReadsKeepTheReadPosition) {
    VCFCache cache(path.c_str());
    cache.setContig("c1");
    EXPECT_EQ(window(cache, 100, 200), expected("c1", 100, 200));
    VCFHeader header;
    cache.readHeader(header);
    std::vector<char> buffer;
    const VCFRecordView* first = cache.readFirstRecord(header, buffer);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(viewText(*first), records.front().line);
    // The view sits at the very start of the caller's buffer, so it is valid only while that
    // buffer is neither resized nor destroyed.
    EXPECT_EQ(static_cast<const void*>(first), static_cast<const void*>(buffer.data()));
    // The continuation goes on where it stopped, without a seek.
    EXPECT_EQ(window(cache, 300, 400), expected("c1", 300, 400));
    EXPECT_EQ(cache.statistics().seeks, 1u);
}

// ---------------------------------------------------------------------------
// Where the index leads the read

TEST(VcfCacheRecords, ContigEndingAtABgzfBlockEnd) {
    REQUIRE_AVAILABLE(haveTools(), "bcftools, bgzip or tabix is missing");
    TempDir dir;
    // bgzip cuts blocks every 65280 bytes; c1's last line ends on the cut,
    // so the read must stop at the block's end and not take c2's first line
    // for one of c1.
    std::string text = vcfHeader({{"c1", 100000}, {"c2", 100000}});
    Locus pos = 1;
    while (text.size() < 65280 - 200) text += dataLine("c1", pos++, "A", "C", ".");
    // Measures the final line with an empty L= value, so that the padding can be worked out. If
    // text holds 65090 bytes and this line takes 20, the padding is 65280 - 65090 - 20 = 170. The
    // loop stops about 200 bytes early to leave room; with less, the unsigned subtraction would
    // wrap.
    const std::string last = dataLine("c1", pos, "A", "C", "L=");
    text +=
        dataLine("c1", pos, "A", "C", "L=" + std::string(65280 - text.size() - last.size(), 'x'));
    ASSERT_EQ(text.size(), 65280u);
    // This is the first line of the next BGZF block, directly behind the cut.
    text += dataLine("c2", 5, "A", "C", ".");
    writeFile(dir.file("edge.vcf"), text);
    const std::string gz = dir.file("edge.vcf.gz");
    ASSERT_TRUE(compressAndIndex(dir.file("edge.vcf"), gz));
    const std::vector<OracleRecord> records = parseRecords(text);
    VCFCache cache(gz.c_str());
    cache.setContig("c1");
    // The first window stops early on c1, and the second carries on to the end of the contig, so
    // it is the continuing read that meets the block boundary.
    EXPECT_EQ(window(cache, 0, 10), overlapping(records, "c1", 0, 10));
    EXPECT_EQ(window(cache, 10, 100000), overlapping(records, "c1", 10, 100000));
    cache.setContig("c2");
    EXPECT_EQ(window(cache, 0, 100), overlapping(records, "c2", 0, 100));
}

TEST(VcfCacheRecords, FirstRecordPastTheRangeIsDropped) {
    REQUIRE_AVAILABLE(haveTools(), "bcftools, bgzip or tabix is missing");
    TempDir dir;
    // The .tbi bin of [16384, 32768) leads a query in it to the record at
    // 32000.
    std::string text = vcfHeader({{"c1", 100000}});
    text += dataLine("c1", 100, "A", "C", ".");
    text += dataLine("c1", 32000, "A", "C", ".");
    writeFile(dir.file("sparse.vcf"), text);
    const std::string gz = dir.file("sparse.vcf.gz");
    ASSERT_TRUE(compressAndIndex(dir.file("sparse.vcf"), gz));
    VCFCache cache(gz.c_str());
    cache.setContig("c1");
    // The index leads to the record at POS 32000, locus 31999, which starts past 30100. It is
    // therefore read and counted but not kept, which the two counters below confirm.
    EXPECT_TRUE(window(cache, 30000, 30100).empty());
    EXPECT_EQ(cache.statistics().records, 1u);
    EXPECT_EQ(cache.statistics().dropped, 1u);
    // A dropped record must not be lost for later windows. [31000, 31998) still ends before locus
    // 31999, whereas [31998, 32000) covers it and has to return it although it was met and dropped
    // before.
    EXPECT_TRUE(window(cache, 31000, 31998).empty());
    EXPECT_EQ(window(cache, 31998, 32000).size(), 1u);
}

// Looks for records by where they end. The block at POS 100 with END=15000 covers [99, 15000), so
// a window at 12000 must find it although it starts almost 12000 bases earlier; a lookup by start
// position alone would miss it.
TEST(VcfCacheRecords, RecordEndingInsideTheRangeIsReturned) {
    TempDir dir;
    const std::string path = dir.file("blocks.vcf");
    std::string text = vcfHeader({{"c1", 100000}});
    text += dataLine("c1", 100, "A", "<*>", "END=15000");
    text += dataLine("c1", 9000, "ACGTACGT", "A", ".");
    text += dataLine("c1", 16000, "A", "C", ".");
    writeFile(path, text);
    const std::vector<OracleRecord> records = parseRecords(text);
    for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
        // Rewrites the index beside the same file for each kind, before the cache is constructed
        // and loads it.
        writeIdx(path, text, type);
        VCFCache cache(path.c_str());
        cache.setContig("c1");
        EXPECT_EQ(window(cache, 12000, 12100), overlapping(records, "c1", 12000, 12100)) << type;
        // The eight-base REF at POS 9000 covers [8999, 9007), so locus 9005 lies in it as well as
        // in the long block.
        EXPECT_EQ(window(cache, 9005, 9006), overlapping(records, "c1", 9005, 9006)) << type;
        // Locus 14999 is the last base of the long block, and POS 16000 is locus 15999, so exactly
        // these two records overlap. Were the end taken one base short, only one would.
        EXPECT_EQ(window(cache, 14999, 17000).size(), 2u) << type;
    }
}

TEST(VcfCacheRecords, LongLinesGrowTheBlocks) {
    TempDir dir;
    const std::string path = dir.file("long.vcf");
    std::string text = vcfHeader({{"c1", 100000}});
    text += dataLine("c1", 10, "A", "C", ".");
    text += dataLine("c1", 20, "A", "C", "LONG=" + std::string(20000, 'x'));
    text += dataLine("c1", 30, "A", "C", ".");
    text += dataLine("c1", 3000, "A", "C", "LONG=" + std::string(70000, 'y'));
    text += dataLine("c1", 3001, "A", "C", ".");
    writeFile(path, text);
    writeIdx(path, text, LinearIndex::kLinear);
    const std::vector<OracleRecord> records = parseRecords(text);
    VCFCache cache(path.c_str());
    cache.setContig("c1");
    EXPECT_EQ(window(cache, 0, 25), overlapping(records, "c1", 0, 25));
    // The 20000-byte value does not fit in 16384 bytes, so the size doubles to 32768. The
    // 70000-byte line lies further on and has not been reached yet; it later needs more than 65536
    // and brings the size to 131072.
    EXPECT_EQ(cache.cacheBlockSize(), 32768u);
    EXPECT_EQ(window(cache, 25, 5000), overlapping(records, "c1", 25, 5000));
    EXPECT_EQ(cache.cacheBlockSize(), 131072u);

    VCFHeader header;
    std::vector<char> buffer;
    const std::string first = dir.file("longfirst.vcf");
    writeFile(first, vcfHeader({{"c1", 100}}) +
                         dataLine("c1", 20, "A", "C", "L=" + std::string(40000, 'z')));
    writeIdx(first, testsupport::readFile(first), LinearIndex::kLinear);
    VCFCache firstCache(first.c_str());
    // Called on a new cache with no contig set and nothing fetched: the first record is read
    // independently of region reads, and the buffer has to grow for a line of more than 40000
    // bytes.
    const VCFRecordView* view = firstCache.readFirstRecord(header, buffer);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->pos, 19u);
    // 40000 characters of value plus two for L=, so the long column arrives uncut.
    EXPECT_EQ(std::strlen(view->column(VCFRecordView::kInfo)), 40002u);
}

TEST(VcfCacheRecords, FirstRecordOfFilesWithoutACompleteDataLine) {
    TempDir dir;
    const std::string path = dir.file("empty.vcf");
    const std::string text = vcfHeader({{"c1", 100}});
    writeFile(path, text);
    writeIdx(path, text, LinearIndex::kLinear);
    VCFCache cache(path.c_str());
    VCFHeader header;
    std::vector<char> buffer;
    // A file with a header but no records is valid input: the result is a null pointer, not an
    // exception, and the header is filled in all the same.
    EXPECT_EQ(cache.readFirstRecord(header, buffer), nullptr);
    EXPECT_EQ(header.samples, std::vector<std::string>{"S1"});
    cache.setContig("c1");
    EXPECT_TRUE(window(cache, 0, 100).empty());

    // A first line without its newline.
    const std::string cut = dir.file("cut.vcf");
    // The index is built from the same cut text, so opening succeeds and the missing newline shows
    // only when the record is read.
    writeFile(cut, text + "c1\t5\t.\tA\tC");
    writeIdx(cut, text + "c1\t5\t.\tA\tC", LinearIndex::kLinear);
    VCFCache cutCache(cut.c_str());
    EXPECT_THAT(errorOf([&] { cutCache.readFirstRecord(header, buffer); }),
                HasSubstr("Truncated vcf file " + cut));
}

// A requested size goes up to the next power of two strictly above it, which is why 20000 gives
// 32768 but 32768 itself gives 65536. A small request such as 100 is reported back as 0. The 40000
// set last becomes 65536, and a window is then read with it.
TEST(VcfCacheRecords, SetCacheBlockSize) {
    TempDir dir;
    const std::string path = dir.file("a.vcf");
    const std::string text = vcfHeader({{"c1", 100}}) + dataLine("c1", 10, "A", "C", ".");
    writeFile(path, text);
    writeIdx(path, text, LinearIndex::kLinear);
    VCFCache cache(path.c_str());
    cache.setCacheBlockSize(20000);
    EXPECT_EQ(cache.cacheBlockSize(), 32768u);
    cache.setCacheBlockSize(32768);
    EXPECT_EQ(cache.cacheBlockSize(), 65536u);
    cache.setCacheBlockSize(100);
    EXPECT_EQ(cache.cacheBlockSize(), 0u);
    cache.setCacheBlockSize(40000);
    cache.setContig("c1");
    EXPECT_EQ(window(cache, 0, 100).size(), 1u);
    // Copies read with the same block size.
    VCFCache copy(cache);
    EXPECT_EQ(copy.cacheBlockSize(), 65536u);
}

// ---------------------------------------------------------------------------
// Errors

TEST(VcfCacheErrors, Construction) {
    TempDir dir;
    const std::string header = vcfHeader({{"c1", 100}});
    const struct {
        const char* name;
        std::string content;
        // The path is appended when comparing, so a message has to name the file right after this
        // text.
        std::string message;  // the path follows
    } cases[] = {
        {"empty.vcf", "", "Empty vcf file "},
        {"columns.vcf", "#CHROM\tPOS\tID\tREF\tALT\n", "Unrecognized format for vcf file "},
        {"v33.vcf", "##fileformat=VCFv3.3\n#CHROM\tPOS\n", "Unsupported format v3.3 for vcf file "},
        {"v5.vcf", "##fileformat=VCFv5.0\n#CHROM\tPOS\n", "Unsupported format v5.0 for vcf file "},
        {"noindex.vcf", header, "Missing index for vcf file "},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        writeFile(path, c.content);
        EXPECT_THAT(errorOf([&] { VCFCache cache(path.c_str()); }), HasSubstr(c.message + path))
            << c.name;
    }
    // Every refusal of the input as given is one kind, which the driver
    // takes as a set-up error.
    EXPECT_THROW(VCFCache(dir.file("noindex.vcf").c_str()), InputRefused);
    EXPECT_THROW(VCFCache(dir.file("not there.vcf").c_str()), InputRefused);
    const std::string missing = dir.file("missing.vcf");
    EXPECT_THAT(errorOf([&] { VCFCache cache(missing.c_str()); }),
                HasSubstr("Failed to open vcf file " + missing));
    // A BGZF file whose .tbi is no index.
    const std::string gz = dir.file("bad.vcf.gz");
    // Compresses the header-only file left by the loop. Its content is valid, so the bogus .tbi
    // written next is the only thing that can make the open fail.
    ASSERT_EQ(testsupport::run("bgzip -c " + testsupport::quote(dir.file("noindex.vcf")) + " > " +
                               testsupport::quote(gz)),
              0);
    writeFile(gz + ".tbi", "not an index");
    EXPECT_THAT(errorOf([&] { VCFCache cache(gz.c_str()); }),
                HasSubstr("Failed to load index for " + gz));
}

// The forms bcftools writes that are not read, each named with what makes
// the file readable: BCF (BGZF-compressed or not, whatever its name), a
// compressed VCF (whatever its name) with a .csi index only or none, a plain
// one without .idx.
TEST(VcfCacheErrors, FormsNotRead) {
    REQUIRE_PROGRAM("bcftools");
    TempDir dir;
    writeFile(dir.file("plain.vcf"), vcfHeader({{"c1", 1000}}) +
                                         dataLine("c1", 100, "A", "C", ".") +
                                         dataLine("c1", 200, "G", "T", "."));
    // Builds the files in one chain that stops at the first failing step. The cp steps copy a data
    // file without its index and under another ending, so the format has to be recognised from the
    // content: named.vcf.gz holds BCF, and bare.vcf.gz has no index at all.
    ASSERT_EQ(testsupport::run("cd " + testsupport::quote(dir.path) +
                               " && bcftools view -Ob -o sites.bcf plain.vcf"
                               " && bcftools index sites.bcf && cp sites.bcf named.vcf.gz"
                               " && bcftools view -Ou -o raw.bcf plain.vcf"
                               " && bcftools view -Oz -o csi.vcf.gz plain.vcf"
                               " && bcftools index -c csi.vcf.gz && cp csi.vcf.gz bare.vcf.gz"
                               " && cp csi.vcf.gz bare.vcf.bgz && cp sites.bcf named.vcf.bgz"),
              0);
    const std::string bcf =
        ": write it as a bgzip-compressed vcf (bcftools view -Oz) and index that with tabix -p vcf";
    const struct {
        const char* name;
        std::string message;  // after "... vcf file <path>"
    } cases[] = {
        {"sites.bcf", bcf},
        {"named.vcf.gz", bcf},
        {"raw.bcf", bcf},
        {"csi.vcf.gz", ": its .csi index is not read; make its index {}.tbi with tabix -p vcf"},
        {"bare.vcf.gz", ": make its index {}.tbi with tabix -p vcf"},
        {"bare.vcf.bgz", ": make its index {}.tbi with tabix -p vcf"},
        {"named.vcf.bgz", bcf},
        {"plain.vcf",
         ": a plain vcf file is read with its index {}.idx; compress it with bgzip and index it "
         "with tabix -p vcf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        std::string message = c.message;
        // Puts the path in place of the one {} a message may have; the BCF text has none and is
        // used as it stands.
        if (const size_t at = message.find("{}"); at != std::string::npos)
            message.replace(at, 2, path);
        // Compares the message as given in the table, not the copy with the path filled in, to
        // decide which opening the error must have.
        const std::string kind = c.message == bcf ? "Unsupported format BCF for vcf file "
                                                  : "Missing index for vcf file ";
        // A try block instead of errorOf, because the type matters as well as the text: another
        // exception type is not caught here and fails the test.
        try {
            VCFCache cache(path.c_str());
            ADD_FAILURE() << "read";
        } catch (const InputRefused& e) {
            EXPECT_THAT(e.what(), HasSubstr(kind + path + message));
        }
    }
}

// Provokes each error a fill can report by letting the index and the file disagree. The index is
// written for one text and the file is then overwritten with another of the same length, so the
// index still points at line starts and only the altered line is wrong.
TEST(VcfCacheErrors, Fill) {
    TempDir dir;
    const std::string header = vcfHeader({{"c1", 100000}, {"c2", 100000}});
    const std::string good =
        dataLine("c1", 100, "A", "C", ".") + dataLine("c1", 300, "A", "C", ".");
    const std::string line400 = dataLine("c1", 400, "A", "C", ".");
    const std::string c2Long = dataLine("c2", 5, "A", "C", "L=" + std::string(20000, 'x'));
    std::string noColumns = line400;
    // The first six characters, c1, a tab and 400, are kept, and each later tab becomes a dot.
    // That leaves one tab in the line, too few columns, without changing its length.
    std::replace(noColumns.begin() + 6, noColumns.end() - 1, '\t', '.');
    const struct {
        const char* name;
        std::string layout;   // what the index describes
        std::string content;  // what the file holds instead, of the same size
        Locus start, end;
        // Only the unsorted case needs this second request. The first one, up to 200, passes by
        // reading good lines; the continuation from 250 then comes upon POS 150 after POS 300 has
        // been read.
        Locus nextStart, nextEnd;  // a second request when nextEnd > 0
        std::string message;
        std::string record = "";  // what the message says of the record, when given
    } cases[] = {
        {"truncated", good + line400.substr(0, line400.size() - 1), "", 0, 1000, 0, 0,
         "Truncated vcf file "},
        {"columns", good + line400, good + noColumns, 0, 1000, 0, 0, "Corrupted vcf file "},
        {"contig", good + line400, good + "c2" + line400.substr(2), 0, 1000, 0, 0,
         "Corrupted index for "},
        // Without its newline, c1's last line runs on through c2's data.
        {"crossing", good + line400 + c2Long,
         good + line400.substr(0, line400.size() - 1) + "x" + c2Long, 0, 1000, 0, 0,
         "Corrupted index for "},
        // The index says 400; the line the continuation reads says 150.
        {"unsorted", good + line400, good + "c1\t150" + line400.substr(6), 0, 200, 250, 500,
         "Unsorted vcf file "},
        {"pos zero", good + line400, good + "c1\t000" + line400.substr(6), 0, 1000, 0, 0,
         "Corrupted vcf file ", "record c1:000 has a POS that is not a whole number from 1"},
        {"end below pos", good + dataLine("c1", 400, "A", "<X>", "END=401"),
         good + dataLine("c1", 400, "A", "<X>", "END=399"), 0, 1000, 0, 0, "Corrupted vcf file ",
         "record c1:400 has an END below its POS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".vcf");
        writeFile(path, header + c.layout);
        writeIdx(path, header + c.layout, LinearIndex::kLinear);
        if (!c.content.empty()) {
            // A different length would shift the lines behind the index's offsets, and the fill
            // could fail for another reason than the one under test.
            ASSERT_EQ(c.content.size(), c.layout.size());
            writeFile(path, header + c.content);
        }
        VCFCache cache(path.c_str());
        cache.setContig("c1");
        // Both fetches share one call, so the error is caught whichever of them raises it.
        const std::string error = errorOf([&] {
            cache.fetch(c.start, c.end);
            if (c.nextEnd) cache.fetch(c.nextStart, c.nextEnd);
        });
        EXPECT_THAT(error, HasSubstr(c.message + path));
        EXPECT_THAT(error, HasSubstr(c.record));
        // The plain truncation text is not a catalogued message.
        if (c.message == "Truncated vcf file ") {
            EXPECT_EQ(error, c.message + path);
        }
        // What the window kept is still whole.
        std::vector<const VCFRecordView*> out;
        // Reads what is held after the failed fetch. There may be nothing, but a view that is
        // there must be one of the two good lines, never the altered line or a half-filled view.
        cache.getOverlapping(0, 1000, out);
        for (const VCFRecordView* view : out) EXPECT_THAT(good, HasSubstr(viewText(*view) + "\n"));
    }
}

// A BGZF file cut short, at a block end where a line ends (it then reads
// like a whole file) or inside a block: its index points past the end, and
// the open says so, before any region is asked for.
TEST(VcfCacheErrors, FileCutShortFailsToOpen) {
    REQUIRE_AVAILABLE(haveTools(), "bcftools, bgzip or tabix is missing");
    TempDir dir;
    // bgzip cuts blocks every 65280 bytes: the first block ends with a line.
    std::string text = vcfHeader({{"c1", 100000}});
    Locus pos = 1;
    while (text.size() < 65280 - 200) text += dataLine("c1", pos++, "A", "C", ".");
    const std::string last = dataLine("c1", pos, "A", "C", "L=");
    text +=
        dataLine("c1", pos++, "A", "C", "L=" + std::string(65280 - text.size() - last.size(), 'x'));
    ASSERT_EQ(text.size(), 65280u);
    // Gives the second block something to hold, so that the index has records of c1 beyond the
    // first cut.
    for (int i = 0; i < 100; ++i) text += dataLine("c1", pos++, "A", "C", ".");
    const std::string plain = dir.file("whole.vcf");
    writeFile(plain, text);
    ASSERT_TRUE(compressAndIndex(plain, plain + ".gz"));
    const std::string bytes = testsupport::readFile(plain + ".gz");
    // Bytes 16 and 17 are read next, so the file must reach that far. They are little-endian: 0x34
    // and 0x12 would give 0x1234 = 4660, and one more makes a block of 4661 bytes. The casts to
    // uint8_t keep a byte above 127 from being taken as negative where char is signed.
    ASSERT_GT(bytes.size(), 18u);
    // The first block's size less one is at bytes 16-17.
    const size_t firstBlock = size_t(uint8_t(bytes[16]) | uint8_t(bytes[17]) << 8) + 1;
    ASSERT_LT(firstBlock + 100, bytes.size());
    // The first cut removes the second block whole, so no block is visibly broken and only the
    // index can reveal the loss; the second leaves 100 bytes beyond the first block.
    for (const size_t cut : {firstBlock, firstBlock + 100}) {
        SCOPED_TRACE(cut);
        const std::string gz = dir.file("cut" + std::to_string(cut) + ".vcf.gz");
        writeFile(gz, bytes.substr(0, cut));
        // The index of the whole file goes beside the shortened one. An index made from the cut
        // file would agree with it and hide the loss.
        writeFile(gz + ".tbi", testsupport::readFile(plain + ".gz.tbi"));
        EXPECT_THAT(errorOf([&] { VCFCache cache(gz.c_str()); }),
                    HasSubstr("Truncated or damaged vcf file " + gz + ": its index " + gz +
                              ".tbi has records of contig c1 past the end of the file (" +
                              std::to_string(cut) + " bytes)"));
    }
}

TEST(VcfCacheErrors, LineLongerThanTheLargestBlock) {
    TempDir dir;
    const std::string path = dir.file("huge.vcf");
    std::string text = vcfHeader({{"c1", 100}});
    // The INFO value alone is already ten bytes over the limit, so the line is too long whatever
    // its other columns take.
    text += dataLine("c1", 10, "A", "C", "L=" + std::string(VCFCache::maxRecordSize() + 10, 'x'));
    writeFile(path, text);
    writeIdx(path, text, LinearIndex::kLinear);
    VCFCache cache(path.c_str());
    cache.setContig("c1");
    EXPECT_THAT(errorOf([&] { cache.fetch(0, 100); }),
                HasSubstr("Cannot handle vcf lines longer than"));
    VCFHeader header;
    std::vector<char> buffer;
    // The first-record read has a buffer of its own to grow, so it is checked for the same limit
    // separately from the fill.
    EXPECT_THAT(errorOf([&] { cache.readFirstRecord(header, buffer); }),
                HasSubstr("Cannot handle vcf lines longer than"));
}

// ---------------------------------------------------------------------------
// Contigs

TEST(VcfCacheContigs, LengthsComeFromTheHeaderWhenTheIndexHasNone) {
    REQUIRE_AVAILABLE(haveTools(), "bcftools, bgzip or tabix is missing");
    TempDir dir;
    // Three contigs are declared but only c1 and c3 have records. A .tbi names the contigs it
    // indexes and holds no lengths, so the list comes from the index, without c2, and 5000 and
    // 9000 have to be looked up in the header.
    std::string text = vcfHeader({{"c1", 5000}, {"c2", 7000}, {"c3", 9000}}, "b37");
    text += dataLine("c1", 10, "A", "C", ".") + dataLine("c3", 10, "A", "C", ".");
    writeFile(dir.file("a.vcf"), text);
    const std::string gz = dir.file("a.vcf.gz");
    ASSERT_TRUE(compressAndIndex(dir.file("a.vcf"), gz));
    VCFCache cache(gz.c_str());
    std::vector<std::pair<std::string, Locus>> got;
    for (const Contig& c : cache.getContigs()) got.emplace_back(c.name, c.length);
    EXPECT_THAT(got, ElementsAre(std::make_pair("c1", 5000u), std::make_pair("c3", 9000u)));
    VCFCache copy(cache);
    // Equal addresses: a copy refers to the owner's contig list instead of building its own.
    EXPECT_EQ(&copy.getContigs(), &cache.getContigs());
}

// A header of contigLines, read back as a header file.
VCFHeader headerWithContigLines(const TempDir& dir, const std::string& contigLines) {
    const std::string path = dir.file("h.vcf");
    writeFile(path, "##fileformat=VCFv4.2\n" + contigLines +
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    VCFHeader header;
    // The handle is a temporary that lives until the end of this statement, so it stays open for
    // the whole of read and is released before the header is returned.
    header.read(openIOHandle(path.c_str(), "r").get());
    return header;
}

// Keeps the file and the reference fixed and varies only the header handed in. The result and the
// printed lines are separate matters: two unknown contigs with reportMissing off still give true,
// yet the warning about the whole set is printed.
TEST(VcfCacheContigs, CheckHeaderContigs) {
    TempDir dir;
    const std::string path = dir.file("idx.vcf");
    const std::string text = vcfHeader({{"1", 1000}, {"2", 2000}}) +
                             dataLine("1", 5, "A", "C", ".") + dataLine("2", 5, "A", "C", ".");
    writeFile(path, text);
    writeIdx(path, text, LinearIndex::kLinear);
    VCFCache cache(path.c_str());
    const std::vector<Contig> reference = {{"1", 0, 1000}, {"2", 0, 2000}, {"3", 0, 3000}};
    // Maps each name to its position in the reference vector above, so the two have to be changed
    // together.
    const std::map<std::string, int> referenceIndex = {{"1", 0}, {"2", 1}, {"3", 2}};
    const std::string sizeMessage = "has a different size in the vcf file " + path;
    const std::string missingMessage = "from the vcf file " + path + " is not present";
    const std::string warning = "Warning: Contigs in the vcf file " + path + " do not match";

    const struct {
        const char* contigLines;
        bool reportMissing;
        bool result;
        // One wrong length out of two gives only that contig's line; when neither contig matches,
        // the general warning follows as the last line. A contig declared without a length cannot
        // differ in size and passes.
        std::vector<std::string> messages;  // one line each, in order
    } cases[] = {
        {"##contig=<ID=1,length=1000>\n##contig=<ID=2,length=2000>\n", true, true, {}},
        {"##contig=<ID=1,length=1001,assembly=b37>\n##contig=<ID=2,length=7,assembly=b37>\n",
         false,
         false,
         {"Contig 1 " + sizeMessage, "Contig 2 " + sizeMessage, warning}},
        {"##contig=<ID=1,length=1001>\n##contig=<ID=2,length=2000>\n",
         false,
         false,
         {"Contig 1 " + sizeMessage}},
        {"##contig=<ID=chrX,length=5>\n##contig=<ID=chrY,length=6>\n", false, true, {warning}},
        {"##contig=<ID=chrX,length=5>\n##contig=<ID=chrY,length=6>\n",
         true,
         false,
         {"Contig chrX " + missingMessage, "Contig chrY " + missingMessage, warning}},
        {"##contig=<ID=1>\n##contig=<ID=3,length=3000>\n", true, true, {}},
        // Of two assemblies the one sharing names with the index counts.
        {"##contig=<ID=chr1,length=5,assembly=aaa>\n##contig=<ID=1,length=1000,assembly=zzz>\n"
         "##contig=<ID=2,length=2000,assembly=zzz>\n",
         true,
         true,
         {}},
        {"", true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contigLines);
        const VCFHeader header = headerWithContigLines(dir, c.contigLines);
        // The messages go to stderr, so the capture must be running before the check and be
        // collected straight after it.
        testing::internal::CaptureStderr();
        const bool result =
            cache.checkHeaderContigs(header, reference, referenceIndex, c.reportMissing);
        const std::vector<std::string> printed =
            testsupport::lines(testing::internal::GetCapturedStderr());
        EXPECT_EQ(result, c.result);
        // An assertion that ends the test, since the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(printed.size(), c.messages.size());
        for (size_t i = 0; i < printed.size(); ++i)
            EXPECT_THAT(printed[i], HasSubstr(c.messages[i]));
    }
}

// Records on a contig the reference lacks are as lost whether the header
// declares it or not: the strict check refuses both, naming each contig
// once; checkRecordContigs refuses them alone, declared or not, and lets be
// a declared contig without records. The same for a .idx and a .tbi.
TEST(VcfCacheContigs, RecordsOnContigsTheReferenceLacks) {
    TempDir dir;
    // The file declares 1 and 8 but has records on 1 and 9, so contig 9 is known from the index
    // alone and contig 8 from the file's header alone.
    const std::string text = vcfHeader({{"1", 1000}, {"8", 50}}) + dataLine("1", 5, "A", "C", ".") +
                             dataLine("9", 5, "A", "C", ".");
    std::vector<std::string> paths = {dir.file("idx.vcf")};
    writeFile(paths[0], text);
    writeIdx(paths[0], text, LinearIndex::kLinear);
    // The .idx half needs no outside tools and always runs; the compressed copy of the same text
    // joins in only where they are present.
    if (haveTools()) {
        paths.push_back(dir.file("tbi.vcf.gz"));
        ASSERT_TRUE(compressAndIndex(paths[0], paths[1]));
    }
    const std::vector<Contig> reference = {{"1", 0, 1000}, {"2", 0, 2000}};
    const std::map<std::string, int> referenceIndex = {{"1", 0}, {"2", 1}};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string missing =
            " from the vcf file " + path + " is not present in the reference";
        const struct {
            const char* contigLines;
            bool reportMissing;
            bool result;
            std::vector<std::string> messages;
        } cases[] = {
            {"##contig=<ID=1,length=1000>\n", true, false, {"Contig 9" + missing}},
            {"##contig=<ID=1,length=1000>\n##contig=<ID=9,length=10>\n",
             true,
             false,
             {"Contig 9" + missing}},
            {"", true, false, {"Contig 9" + missing}},
            {"##contig=<ID=1,length=1000>\n", false, true, {}},
        };
        // One cache serves the whole table and the checks after it, so a call must not remember
        // what an earlier one has already reported.
        VCFCache cache(path.c_str());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.contigLines);
            const VCFHeader header = headerWithContigLines(dir, c.contigLines);
            testing::internal::CaptureStderr();
            EXPECT_EQ(cache.checkHeaderContigs(header, reference, referenceIndex, c.reportMissing),
                      c.result);
            // Compares the complete list of lines, so a second line for contig 9, or the general
            // mismatch warning, would fail here.
            EXPECT_EQ(testsupport::lines(testing::internal::GetCapturedStderr()), c.messages);
        }
        testing::internal::CaptureStderr();
        // Takes no header and no switch: a contig that has records and is missing from the map is
        // enough to refuse. The map needs only the names to be present, as the call below shows by
        // adding 9 and leaving out 8.
        EXPECT_FALSE(cache.checkRecordContigs(referenceIndex));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Contig 9" + missing + "\n");
        // Contig 8 is declared but holds nothing.
        EXPECT_TRUE(cache.checkRecordContigs({{"1", 0}, {"9", 1}}));
    }
}

}  // namespace

}  // namespace plx
