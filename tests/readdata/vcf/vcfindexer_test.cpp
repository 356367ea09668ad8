/*
 * Checks the VCF indexer at two levels: parseVCFLineSpan on single lines, then indexVcfFile on
 * whole files in a temporary directory. Input comes from a path or from an open stream. A null
 * output path indexes the input in place; otherwise the data is copied and the index lands beside
 * the copy, ending in ".tbi" for compressed output and ".idx" for plain text. Results are judged
 * by tabix, by loading the index back as a GenomeIndex, or by whether the index file exists.
 */
#include "readdata/vcf/vcfindexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/genomeindex.h"
#include "support/testsupport.h"

namespace plx {

using ::testing::HasSubstr;
using testsupport::checkedCapture;
using testsupport::errorOf;
using testsupport::quote;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Spans are zero-based and half-open: POS 10 with REF ACG gives 9 to 12. END in INFO replaces the
// REF length, so END=500 gives 9 to 500, but it must be the whole key, hence XEND=500 leaves the
// end at 10. POS 0 keeps start 0 instead of wrapping below zero, and a line with fewer than four
// columns is rejected.
TEST(ParseVCFLineSpan, RefLengthOrInfoEnd) {
    struct Case {
        const char* line;
        bool ok;
        uint32_t start, end;
    };
    const Case cases[] = {
        {"c\t10\tid\tACG\n", true, 9, 12},
        {"c\t10\tlong-read-name\t*\t*\t*\t*\tAR=1\n", true, 9, 10},  // ID does not count
        {"c\t10\t.\tA\t<DEL>\t.\tPASS\tEND=500\r\n", true, 9, 500},
        {"c\t10\t.\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=500;X=1\tGT\t0/1\n", true, 9, 500},
        {"c\t10\t.\tA\t<DEL>\t.\tPASS\tXEND=500\n", true, 9, 10},
        {"c\t10\t.\tA\t.\t.\t.\tDP=1\tEND=500\n", true, 9, 10},  // END outside INFO
        {"c\t0\t.\tAC\n", true, 0, 2},
        {"c\t10\t.\n", false, 0, 0},
        {"c\t10\n", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        VCFLineSpan span;
        ASSERT_EQ(parseVCFLineSpan(c.line, std::strlen(c.line), span), c.ok);
        // Rejected rows carry no meaningful bounds, so their span is not looked at.
        if (!c.ok) continue;
        EXPECT_EQ(span.chrom, "c");
        EXPECT_EQ(span.start, c.start);
        EXPECT_EQ(span.end, c.end);
    }
}

const char* const kHeader =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=1000000,assembly=b37>\n"
    "##contig=<ID=chr2,length=1000000,assembly=b37>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// A sorted VCF with deletions, a long line and records sharing a start.
std::string sortedVcf() {
    std::string text = kHeader;
    for (int i = 0; i < 3000; ++i) {
        const int pos = 1 + i * 300;
        text += "chr1\t" + std::to_string(pos) + "\t.\tAC\tA\t.\tPASS\t";
        // Every fiftieth record spans 20000 bases and so reaches past the next 66 starts. A region
        // query has to find it although it begins far before the region.
        text += i % 50 == 0 ? "SVTYPE=DEL;END=" + std::to_string(pos + 20000) : "DP=5";
        // Record 7 starts at 2101, which is why the region chr1:2101-2103 is queried: it must
        // return this long line whole.
        text += i == 7 ? ";L=" + std::string(5000, 'q') : "";
        text += "\n";
        if (i % 100 == 0) text += "chr1\t" + std::to_string(pos) + "\t.\tA\tG\t.\tPASS\tDP=1\n";
    }
    for (int pos = 5; pos < 400000; pos += 997)
        text += "chr2\t" + std::to_string(pos) + "\t.\tG\tT\t.\t.\t.\n";
    return text;
}

std::string regionArgs(const std::vector<std::string>& regions) {
    std::string args;
    for (const std::string& r : regions) args += " " + r;
    return args;
}

// The compressed copy and its ".tbi" answer regions like tabix's own index
// of the same data.
TEST(IndexVcfFile, CompressedCopyAnswersLikeTabix) {
    REQUIRE_TOOL("/usr/bin/tabix");
    REQUIRE_TOOL("/usr/bin/bgzip");
    TempDir dir;
    const std::string text = sortedVcf();
    writeFile(dir.file("in.vcf"), text);
    const std::string ours = dir.file("ours.vcf.gz");
    indexVcfFile(dir.file("in.vcf").c_str(), ours.c_str(), nullptr);

    EXPECT_EQ(testsupport::run("bgzip -t " + ours), 0);
    EXPECT_TRUE(checkedCapture("bgzip -dc " + ours) == text);
    const std::string theirs = dir.file("theirs.vcf.gz");
    ASSERT_EQ(testsupport::run("bgzip -c " + dir.file("in.vcf") + " > " + theirs +
                               " && tabix -p vcf " + theirs),
              0);
    // chr1:15000-15000 lies between the starts 14701 and 15001 and is met only by the deletion
    // from 1 to 20001. chr1:899000-950000 runs past the last record, and chr2:6-1000 falls between
    // the starts 5 and 1002, so it must return nothing.
    const std::string args =
        regionArgs({"chr1:1-1", "chr1:2-2", "chr1:15000-15000", "chr1:300000-320000",
                    "chr1:899000-950000", "chr2:1-400000", "chr2:6-1000", "chr1:2101-2103"});
    const std::string expected = checkedCapture("tabix " + theirs + args);
    // Two empty answers would also compare equal, so the reference must hold some records.
    EXPECT_GT(expected.size(), 0u);
    EXPECT_TRUE(checkedCapture("tabix " + ours + args) == expected);
}

// In place: the index is saved beside the input; records whose END lies
// before their start are kept in the file but not indexed.
TEST(IndexVcfFile, InPlaceIndexesRecordsWithASpan) {
    TempDir dir;
    const std::string path = dir.file("in.vcf");
    writeFile(path, std::string(kHeader) +
                        "chr1\t100\t.\tA\tG\t.\t.\t.\n"
                        "chr1\t100\t.\tAT\tG\t.\t.\t.\n"  // same start: accepted
                        "chr1\t200\t.\tA\t<DEL>\t.\t.\tEND=150\n"
                        "chr2\t50\t.\tA\tG\t.\t.\t.\n");
    indexVcfFile(path.c_str(), nullptr, nullptr);
    ASSERT_TRUE(std::filesystem::exists(path + ".idx"));
    std::unique_ptr<GenomeIndex> index = createGenomeIndex(path.c_str(), GenomeIndex::Param{});
    ASSERT_TRUE(index->load(path.c_str()));
    // Four records went in; the one at 200 with END=150 has no span and is not counted.
    EXPECT_EQ(index->total, 3);
    ASSERT_EQ(index->contigs.size(), 2u);
    EXPECT_EQ(index->contigs[0].name, "chr1");
    EXPECT_EQ(index->contigs[1].name, "chr2");

    // A header without data gives an index without contig indexes.
    const std::string empty = dir.file("empty.vcf.gz");
    writeFile(dir.file("empty.vcf"), kHeader);
    indexVcfFile(dir.file("empty.vcf").c_str(), empty.c_str(), nullptr);
    std::unique_ptr<GenomeIndex> none = createGenomeIndex(empty.c_str(), GenomeIndex::Param{});
    ASSERT_TRUE(none->load(empty.c_str()));
    EXPECT_EQ(none->total, 0);
    EXPECT_EQ(none->getContigIndex("chr1"), nullptr);
}

TEST(IndexVcfFile, CopiesFromAStream) {
    TempDir dir;
    const std::string text = std::string(kHeader) + "chr2\t7\t.\tA\tG\t.\t.\t.\n";
    writeFile(dir.file("src"), text);
    FILE* stream = std::fopen(dir.file("src").c_str(), "r");
    ASSERT_NE(stream, nullptr);
    // With a stream given, the data is read from it, and "stream" need not name an existing file.
    // The stream remains the caller's to close.
    indexVcfFile("stream", dir.file("copy.vcf").c_str(), stream);
    std::fclose(stream);
    EXPECT_EQ(readFile(dir.file("copy.vcf")), text);
    EXPECT_TRUE(std::filesystem::exists(dir.file("copy.vcf.idx")));
}

TEST(IndexVcfFile, RefusesBrokenInput) {
    TempDir dir;
    struct Case {
        std::string data;
        std::string error;
    };
    const std::string in = dir.file("in.vcf");
    const Case cases[] = {
        {"chr1\t100\t.\tA\nchr1\t99\t.\tA\n",
         "Input file " + in + " is not sorted at line 6 (chr1:99)\n"},
        // A contig may not come back after another one.
        {"chr1\t100\t.\tA\nchr2\t1\t.\tA\nchr1\t200\t.\tA\n",
         "Input file " + in + " is not sorted at line 7 (chr1:200)\n"},
        {"chr1\t100\t.\tA\nchr1\t101\t.\tA", "Truncated file " + in + "\n"},
        {"chr1\t100\t.\tA\nchr1\t101\t.\n", "Too few fields at line 6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        writeFile(in, kHeader + c.data);
        // Each broken input is tried in place, with a null output path, and with a compressed
        // copy; both must fail with the same message.
        for (const std::string& out : {std::string(), dir.file("out.vcf.gz")}) {
            EXPECT_THAT(errorOf([&] {
                            indexVcfFile(in.c_str(), out.empty() ? nullptr : out.c_str(), nullptr);
                        }),
                        HasSubstr(c.error));
            // A failed run must leave no index, or a later reader would take a partial one for
            // complete.
            EXPECT_FALSE(std::filesystem::exists(out.empty() ? in + ".idx" : out + ".tbi"));
        }
    }
    EXPECT_THAT(errorOf([&] { indexVcfFile(dir.file("none").c_str(), nullptr, nullptr); }),
                HasSubstr("Failed to open file " + dir.file("none") + ", No such file"));
    // The input still holds the last broken case, so the failure to create the output has to be
    // reported before its bad record is reached.
    EXPECT_THAT(
        errorOf([&] { indexVcfFile(in.c_str(), dir.file("no/such/dir.vcf").c_str(), nullptr); }),
        HasSubstr("Failed to create file " + dir.file("no/such/dir.vcf")));
}

}  // namespace

}  // namespace plx
