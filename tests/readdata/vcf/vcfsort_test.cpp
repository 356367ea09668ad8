/*
 * Checks sorting, merging and indexing of VCF lines by comparing whole outputs byte for byte, both
 * as plain text and as BGZF. Small hand-written inputs come with their exact result; a random
 * input of a million lines is compared with a separate Python sort. Helpers build contig lists and
 * inputs, run a sorter and read its result back, through bgzip when it is compressed. A sorter
 * takes its inputs first, then close, and testsupport::commitOutputs comes before an output is
 * read. Indexes are checked by asking for regions, through tabix or the index classes, and
 * comparing the answers with known records or a plain scan.
 */
#include "readdata/vcf/vcfsort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/vcf/genomeindex.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfindexer.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

using ::testing::HasSubstr;
using testsupport::errorOf;
using testsupport::lines;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A whole file at once (streaming it byte by byte is slow under sanitizers).
std::string vcfsortReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file, so a caller
    // that must tell them apart has to check the size itself.
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[1 << 16];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
        std::fclose(f);
    }
    return text;
}

// The order of the list is kept and gives the contigs their rank: chr2 listed before chr1 also
// comes first in the sorted output.
std::vector<Contig> makeContigs(const std::vector<std::pair<std::string, Locus>>& list) {
    std::vector<Contig> contigs;
    for (const auto& [name, length] : list) contigs.push_back(Contig{name, 0, length});
    return contigs;
}

// The length test keeps size() - 3 from wrapping around on short paths. A path that is only ".gz"
// counts as plain.
bool isCompressed(const std::string& path) {
    return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

// Lets the tests compare both output kinds against one expected text.
std::string plainText(const std::string& path) {
    return isCompressed(path) ? testsupport::checkedCapture("bgzip -dc " + testsupport::quote(path))
                              : vcfsortReadFile(path);
}

// The data lines of a plain or BGZF text, each with its newline.
std::string dataLines(const std::string& path) {
    const std::string text = plainText(path);
    // Header lines only lead the text.
    size_t at = 0;
    // Stops at the first line without '#', so a header line that strayed in among the records
    // stays in the result and breaks the comparison. A header with no newline at its end moves the
    // position to the end of the text and gives an empty result.
    while (at < text.size() && text[at] == '#') {
        const size_t nl = text.find('\n', at);
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return text.substr(at);
}

// Looks at the whole text and not just its start, so a header line written twice or between
// records shows up here too.
std::string headerLines(const std::string& path) {
    std::string out;
    for (const std::string& line : lines(plainText(path))) {
        if (!line.empty() && line[0] == '#') out += line + "\n";
    }
    return out;
}

// Adds 1 for a regular file and 0 for anything else; subdirectories are not entered.
size_t filesIn(const std::string& dir) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.is_regular_file();
    return n;
}

// Sorts the text through a sorter fed from one stream.
void sortText(const std::string& text, const std::vector<Contig>& contigs,
              const std::string& output, int maxRecords, int nGroups, const std::string& tmpDir) {
    // The input lies beside the output, as "out1.vcf.in" for "out1.vcf", and is removed at the end
    // so that tests counting the files of the directory see outputs and indexes only.
    const std::string input = output + ".in";
    writeFile(input, text);
    VcfSorter sorter("test", contigs, output, maxRecords, nGroups);
    sorter.tmpDir = tmpDir;
    sorter.addFile(input.c_str());
    sorter.close();
    testsupport::commitOutputs();
    std::filesystem::remove(input);
}

// One input covers the three sort keys, dropped lines, duplicates and a missing final newline, and
// runs through both output kinds and two chunk sizes.
TEST(VcfSorter, OrdersByRankSignedPosThenLineBytes) {
    TempDir dir;
    // Ranks do not follow name order; chrX gets no record.
    const auto contigs = makeContigs({{"chr2", 500}, {"chr1", 900}, {"chrX", 100}});
    const std::string text =
        "##fileformat=VCFv4.2\n"
        "#CHROM\tPOS\tID\tREF\n"
        "chr1\t20\tb\tA\n"
        "chr2\t10\tz\tA\n"
        "chrUn\t1\tgone\tA\n"  // not in the list
        "no tab here\n"
        "chr1\t-3\tneg\tA\n"  // POS compares as a signed number
        "chr1\t20\ta\tA\n"
        "chr1\t3\tx\tA\n"
        "chr1\t20\ta\tA\n"  // identical lines both stay
        "chr2\t9\ty\tA\n"
        "chr2\t50\tend\tA\t.\t.\t.\tEND=10\n"  // ends before it starts
        "chr1\t20\ta\tAC\n"
        "chr1\t100\tlast\tA";  // no final newline
    // chr2 leads because it is listed first. At chr1:20 the bytes of the line decide: ID "a" comes
    // before "b", and REF "A" before the longer "AC". The last line gains the newline its input
    // lacked.
    const std::string expected =
        "chr2\t9\ty\tA\n"
        "chr2\t10\tz\tA\n"
        "chr2\t50\tend\tA\t.\t.\t.\tEND=10\n"
        "chr1\t-3\tneg\tA\n"
        "chr1\t3\tx\tA\n"
        "chr1\t20\ta\tA\n"
        "chr1\t20\ta\tA\n"
        "chr1\t20\ta\tAC\n"
        "chr1\t20\tb\tA\n"
        "chr1\t100\tlast\tA\n";
    // Chunks of 2 lines make the merger join several sorted chunks; 256
    // groups leave most groups without a contig.
    int outputs = 0;
    for (const std::string suffix : {".vcf", ".vcf.gz"}) {
        // Ten input lines belong to listed contigs. Chunks of 2 force a merge, while 1000 holds
        // them all at once, and both must give the same text.
        for (int maxRecords : {2, 1000}) {
            SCOPED_TRACE(suffix + std::to_string(maxRecords));
            // A new name for each run keeps the earlier outputs in place. The four runs leave four
            // outputs and four indexes, the 8 files counted at the end.
            const std::string out = dir.file("out" + std::to_string(++outputs) + suffix);
            // Temporary files go next to the output without a directory.
            sortText(text, contigs, out, maxRecords, 256, maxRecords == 2 ? "" : dir.path);
            EXPECT_EQ(dataLines(out), expected);
            // Without a header every contig of the list is described.
            EXPECT_EQ(headerLines(out),
                      "##fileformat=VCFv4.2\n"
                      "##contig=<ID=chr2,length=500,assembly=unknown>\n"
                      "##contig=<ID=chr1,length=900,assembly=unknown>\n"
                      "##contig=<ID=chrX,length=100,assembly=unknown>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
            // A BGZF output is indexed by a ".tbi", a plain one by an ".idx".
            EXPECT_TRUE(std::filesystem::exists(out + (isCompressed(out) ? ".tbi" : ".idx")));
        }
    }
    // Only the outputs and their indexes are left.
    EXPECT_EQ(filesIn(dir.path), 2u * outputs);
}

// Sorted input has to pass through unchanged, and a header set by the caller takes the place of
// the one built from the contig list.
TEST(VcfSorter, SortedInputComesOutIdenticalWithTheGivenHeader) {
    TempDir dir;
    const auto contigs = makeContigs({{"1", 1000}, {"2", 1000}, {"3", 1000}, {"4", 1000}});
    std::string text;
    for (int c = 1; c <= 4; ++c) {
        // Positions 1, 4, ... 40 make 14 lines for each contig and 56 in all, far more than a
        // chunk of 5.
        for (int pos = 1; pos <= 40; pos += 3) {
            text += std::to_string(c) + "\t" + std::to_string(pos) +
                    "\t.\tA\tC\t.\tPASS\tDP=" + std::to_string(pos) + "\n";
        }
    }
    VCFHeader header;
    header.addMeta("source", "unit");
    header.addInfo("DP", "1", "Integer", "\"Depth\"");
    const std::string out = dir.file("sorted.vcf");
    writeFile(dir.file("in"), text);
    // The dropped run must come first, as both use the same output path. It leaves just the input,
    // 1 file; the closed run adds the output and its index, which makes 3. The inner block
    // destroys the sorter before the commit, so the count also covers what its destructor does.
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "dropped");
        {
            // Two groups of two contigs each, chunks of 5 lines.
            VcfSorter sorter("test", contigs, out, 5, 2);
            sorter.tmpDir = dir.path;
            sorter.setHeader(header);
            sorter.addFile(dir.file("in").c_str());
            if (close) sorter.close();
        }
        testsupport::commitOutputs();
        // Dropped unclosed, the sorter writes nothing and leaves no file.
        EXPECT_EQ(filesIn(dir.path), close ? 3u : 1u);
    }
    EXPECT_EQ(dataLines(out), text);
    // No contig lines here: the given header is written as it is, without a description of the
    // list. The INFO line comes before the source line although it was added after it.
    EXPECT_EQ(headerLines(out),
              "##fileformat=VCFv4.2\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
              "##source=unit\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
}

// Looks into the temporary directory between addFile and close, the time when the chunk files
// exist. It is separate from the directory of the input and output so that nothing else is
// counted.
TEST(VcfSorter, ChunkSizeBoundsLinesPerChunkFile) {
    TempDir dir;
    TempDir tmp;
    const auto contigs = makeContigs({{"a", 100}, {"b", 100}});
    writeFile(dir.file("in"), "a\t5\t.\tA\na\t4\t.\tA\na\t3\t.\tA\na\t2\t.\tA\na\t1\t.\tA\n");
    VcfSorter sorter("test", contigs, dir.file("out.vcf"), 2, 2);
    sorter.tmpDir = tmp.path;
    sorter.addFile(dir.file("in").c_str());
    // Five lines in chunks of 2 give files of 2, 2 and 1 lines. The incomplete last chunk is thus
    // on disk once addFile returns, and contig b, which has no line, gets no file.
    std::vector<size_t> counts;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path)) {
        counts.push_back(lines(vcfsortReadFile(entry.path().string())).size());
    }
    // Directory iteration has no fixed order, so the counts are sorted before they are compared.
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<size_t>{1, 2, 2}));
    sorter.close();
    EXPECT_EQ(filesIn(tmp.path), 0u);
    testsupport::commitOutputs();
    EXPECT_EQ(dataLines(dir.file("out.vcf")),
              "a\t1\t.\tA\na\t2\t.\tA\na\t3\t.\tA\na\t4\t.\tA\na\t5\t.\tA\n");
}

// The same sorter is used throughout: after an addFile that failed to open its file, it still
// accepts another one. The message starts with the name given to the constructor.
TEST(VcfSorter, ErrorsNameTheFile) {
    TempDir dir;
    const auto contigs = makeContigs({{"a", 100}});
    VcfSorter sorter("algo", contigs, dir.file("out.vcf"), 10, 1);
    EXPECT_EQ(errorOf([&] { sorter.addFile(dir.file("missing").c_str()); }),
              "algo: Cannot not open file " + dir.file("missing") + ", No such file or directory");
    // A line without a REF column cannot be indexed.
    writeFile(dir.file("in"), "a\t1\tid\n");
    sorter.tmpDir = dir.path;
    // The malformed line passes addFile without an error; it is close that reports it.
    sorter.addFile(dir.file("in").c_str());
    EXPECT_THAT(errorOf([&] { sorter.close(); }), HasSubstr("is in incorrect format or corrupted"));
    // The failed sorter is done, and its temporary files are gone.
    EXPECT_NO_THROW(sorter.close());
    // The input shares this directory, so it cannot be expected to be empty; leftovers are
    // recognised by the "_tmp_" in their names.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("_tmp_")));
    }
}

// The first input has a header and contig 2 before contig 1, the second has no header at all. The
// header of the first is copied unchanged and the records of both are sorted together, so 1:1 from
// b.vcf comes before 1:9 from a.vcf.
TEST(SortVcfFiles, TakesTheFirstInputsHeader) {
    TempDir dir;
    const auto contigs = makeContigs({{"1", 1000}, {"2", 1000}});
    writeFile(dir.file("a.vcf"),
              "##fileformat=VCFv4.2\n##contig=<ID=1,length=1000>\n##contig=<ID=2,length=1000>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "2\t5\t.\tA\tC\t.\t.\t.\n1\t9\t.\tA\tC\t.\t.\t.\n");
    writeFile(dir.file("b.vcf"), "1\t1\t.\tG\tT\t.\t.\t.\n2\t1\t.\tG\tT\t.\t.\t.\n");
    sortVcfFiles("test", contigs, {dir.file("a.vcf"), dir.file("b.vcf")},
                 dir.file("out.vcf").c_str(), dir.path, nullptr, nullptr);
    testsupport::commitOutputs();
    const std::string out = vcfsortReadFile(dir.file("out.vcf"));
    EXPECT_EQ(out,
              "##fileformat=VCFv4.2\n##contig=<ID=1,length=1000>\n##contig=<ID=2,length=1000>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "1\t1\t.\tG\tT\t.\t.\t.\n1\t9\t.\tA\tC\t.\t.\t.\n"
              "2\t1\t.\tG\tT\t.\t.\t.\n2\t5\t.\tA\tC\t.\t.\t.\n");
}

// Unlike the sorter, the merger expects inputs that are already sorted and joins them in one pass.
// The records alternate between the two files, so each output line comes from the other input than
// the line before.
TEST(VcfFileMerger, ReadsWholeLinesAndIndexesRefOrEnd) {
    REQUIRE_TOOL("/usr/bin/tabix");
    TempDir dir;
    const auto contigs = makeContigs({{"c1", 1000000}, {"c2", 1000000}});
    // Lines longer than a read piece and than the merger's whole batch arena.
    const std::string pad1(3000, 'x');
    const std::string pad2(600000, 'y');
    // A score-file-like line with a long ID and REF "*", and a deletion whose
    // END lies far beyond POS.
    const std::string id(60, 'r');
    writeFile(dir.file("a"),
              "##header of a\n"
              "c1\t100\t" +
                  id +
                  "\t*\t*\t*\t*\tAR=1\n"
                  "c1\t300\t.\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=50000\n"
                  "c2\t7\t.\tA\t.\t.\t.\tP=" +
                  pad2 + "\n");
    writeFile(dir.file("b"),
              "c1\t200\t.\tA\t.\t.\t.\tP=" + pad1 +
                  "\n"
                  "cX\t1\t.\tA\t.\t.\t.\t.\n"  // dropped
                  "c2\t5\t.\tAC\t.\t.\t.\tP=" +
                  pad2 +
                  "\n"
                  "c2\t9\t.\tA\t.\t.\t.\t.");  // no final newline
    const std::string out = dir.file("m.vcf.gz");
    // The constructor does the whole merge, so the temporary object can go at once; only the
    // commit is left.
    VcfFileMerger("test", contigs, {dir.file("a"), dir.file("b")}, out.c_str(), nullptr);
    testsupport::commitOutputs();

    const std::string expected = "c1\t100\t" + id +
                                 "\t*\t*\t*\t*\tAR=1\n"
                                 "c1\t200\t.\tA\t.\t.\t.\tP=" +
                                 pad1 +
                                 "\n"
                                 "c1\t300\t.\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=50000\n"
                                 "c2\t5\t.\tAC\t.\t.\t.\tP=" +
                                 pad2 +
                                 "\n"
                                 "c2\t7\t.\tA\t.\t.\t.\tP=" +
                                 pad2 +
                                 "\n"
                                 "c2\t9\t.\tA\t.\t.\t.\t.\n";
    // Compared with == inside EXPECT_TRUE so that a failure does not print lines of 600000
    // characters.
    EXPECT_TRUE(dataLines(out) == expected);
    EXPECT_THAT(testsupport::checkedCapture("bgzip -dc " + out + " | grep '^#'"),
                HasSubstr("##header of a\n"));
    // Regions find records through the END-extended span and nothing
    // through the ID's length.
    const std::string q = "tabix " + out + " ";
    // The deletion starts at 300 and is found at 40000 only because its span runs to END=50000.
    EXPECT_EQ(testsupport::checkedCapture(q + "c1:40000-40000"),
              "c1\t300\t.\tA\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=50000\n");
    // The record at 100 has a REF of one character and covers just that position. Had the 60
    // characters of its ID been counted instead, it would reach 159 and wrongly turn up here.
    EXPECT_EQ(testsupport::checkedCapture(q + "c1:101-150"), "");
    // REF "AC" at position 5 covers 5 and 6, so this record is found at 6, while the one at 7 is
    // not.
    EXPECT_EQ(testsupport::checkedCapture(q + "c2:6-6"), "c2\t5\t.\tAC\t.\t.\t.\tP=" + pad2 + "\n");
}

// Malformed lines are reported as a bad format; a step back in position is reported with the line
// number, the contig and the position of the offending line.
TEST(VcfFileMerger, RefusesMalformedAndUnsortedInputs) {
    TempDir dir;
    const auto contigs = makeContigs({{"c1", 1000}});
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"c1\t5\tid\n", " is in incorrect format or corrupted"},  // no REF column
        {"c1 5 . A\n", " is in incorrect format or corrupted"},   // no tab
        {"c1\t5\t.\tA\nc1\t4\t.\tA\n", "is not sorted at line 2 (c1:4)"},
    };
    // Also when the two lines fall into different read batches.
    const std::string wide = "c1\t5\t.\tA\t" + std::string(600000, 'w') + "\nc1\t4\t.\tA\n";
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Case holds only a pointer, so the string behind it has to outlive the loop.
    all.push_back(Case{wide.c_str(), "is not sorted at line 2 (c1:4)"});
    for (const Case& c : all) {
        // Cut to 20 characters to keep the wide line out of the failure messages.
        SCOPED_TRACE(std::string(c.text).substr(0, 20));
        writeFile(dir.file("in"), c.text);
        EXPECT_THAT(errorOf([&] {
                        VcfFileMerger("test", contigs, {dir.file("in")}, dir.file("o.vcf").c_str(),
                                      nullptr);
                    }),
                    HasSubstr(c.error));
    }
    // An input that cannot be opened is reported under the name VcfHandle and not under the name
    // passed to the merger.
    EXPECT_EQ(
        errorOf([&] {
            VcfFileMerger("test", contigs, {dir.file("none")}, dir.file("o.vcf").c_str(), nullptr);
        }),
        "VcfHandle: Cannot not open file " + dir.file("none") + ", No such file or directory");
}

// The soft limit on open files lowered so that only a few more descriptors
// can be opened; raised again as it leaves scope.
class FewOpenFiles {
  public:
    // If the limit cannot be read, the object stays in its initial state: lowered() is false and
    // the destructor changes nothing.
    explicit FewOpenFiles(int more) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        std::set<int> open;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            open.insert(std::stoi(entry.path().filename().string()));
        }
        // New descriptors take the lowest numbers free, below the limit.
        int limit = 0;
        // Walks up from 0 until enough free numbers have been passed; the limit is one above the
        // last of them. With 0, 1, 2 and 5 open and more = 3, the free numbers are 3, 4 and 6, and
        // the limit becomes 7.
        for (int free = 0; free < more; ++limit) free += open.count(limit) == 0 ? 1 : 0;
        rlimit lowered = saved_;
        // Only the soft limit changes. The hard limit keeps its saved value, so the destructor can
        // raise the soft one again without special rights.
        lowered.rlim_cur = rlim_t(limit);
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    // A copy would put the saved limit back a second time, possibly while another object still
    // relies on the lower one.
    FewOpenFiles(const FewOpenFiles&) = delete;
    FewOpenFiles& operator=(const FewOpenFiles&) = delete;
    ~FewOpenFiles() {
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // Lets the test stop when the limit did not change, since a merge under the normal limit would
    // prove nothing.
    bool lowered() const { return lowered_; }

  private:
    rlimit saved_{};
    bool lowered_ = false;
};

// Twenty inputs have to be merged with room for about eight more descriptors, so the merger cannot
// keep all of them open at the same time.
TEST(VcfFileMerger, ManyInputsMergeWithinAFewOpenFiles) {
    REQUIRE_TOOL("/usr/bin/bgzip");
    TempDir dir;
    const auto contigs = makeContigs({{"c1", 1000000}});
    // Inputs whose lines interleave, each read in several batches; every
    // other one BGZF. One holds a line longer than a batch, another ends
    // without a newline.
    constexpr int kInputs = 20, kLines = 2600;
    const std::string pad(200, 'p');
    const std::string wide(600000, 'w');
    std::vector<std::string> byPos(size_t(kInputs * kLines));
    std::vector<std::string> inputs;
    for (int k = 0; k < kInputs; ++k) {
        std::string text = "##header\n";
        for (int i = 0; i < kLines; ++i) {
            // Input k holds every twentieth position from k + 1 on: input 3 has 4, 24, 44 and so
            // on. Together the inputs fill 1 to 52000 without gaps or ties, so byPos is the
            // expected output in order.
            const int pos = k + 1 + kInputs * i;
            std::string& line = byPos[size_t(pos - 1)];
            const std::string& info = k == 3 && i == 1000 ? wide : pad;
            line = "c1\t" + std::to_string(pos) + "\t.\tA\t.\t.\t.\tP=" + info + "\n";
            text += line;
        }
        // Only the text of the file loses its newline, not the line in byPos. This line, at 51985,
        // is followed by others in the merged output, so a newline that was not restored would
        // glue two records together.
        if (k == 4) text.pop_back();
        const std::string path = dir.file("in" + std::to_string(k));
        writeFile(path, text);
        if (k % 2 == 1) {
            // bgzip replaces the file by one with ".gz" added, which is the path to merge.
            ASSERT_EQ(testsupport::run("bgzip " + testsupport::quote(path)), 0);
            inputs.push_back(path + ".gz");
        } else {
            inputs.push_back(path);
        }
    }
    std::string expected;
    for (const std::string& line : byPos) expected += line;
    const std::string out = dir.file("m.vcf.gz");
    {
        // The limit applies to the merge alone. It is back to normal before the output is read,
        // which starts a bgzip process and needs descriptors of its own.
        const FewOpenFiles few(8);
        ASSERT_TRUE(few.lowered());
        EXPECT_EQ(errorOf([&] { VcfFileMerger("test", contigs, inputs, out.c_str(), nullptr); }),
                  "(no error)");
    }
    testsupport::commitOutputs();
    EXPECT_TRUE(dataLines(out) == expected);
}

// ---- a large shuffled input against an independent sort ----

struct BigInput {
    std::vector<Contig> contigs;
    std::vector<std::string> files;
};

// Lines of five listed contigs and two unlisted ones, spread over streams;
// some duplicates, shared positions, deletions with END and long lines.
BigInput makeBigInput(const TempDir& dir, size_t total, int streams, uint64_t seed) {
    BigInput in;
    // chr10 stands before chr3, so the expected order follows the list and not the names.
    in.contigs = makeContigs({{"chr1", 3000000},
                              {"chr2", 2000000},
                              {"chr10", 1000000},
                              {"chr3", 500000},
                              {"chrM", 16569}});
    const std::vector<std::string> unlisted = {"chrUn_1", "HLA-A"};
    std::mt19937_64 rng(seed);
    std::vector<FILE*> out;
    for (int s = 0; s < streams; ++s) {
        in.files.push_back(dir.file("in" + std::to_string(s)));
        out.push_back(std::fopen(in.files.back().c_str(), "w"));
        std::fprintf(out.back(),
                     "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    }
    const char* bases = "ACGT";
    std::string line, previous;
    for (size_t i = 0; i < total; ++i) {
        // One draw serves several choices, each taken from other bits by a shift. The same seed
        // gives the same files again.
        const uint64_t r = rng();
        if (!previous.empty() && r % 100 == 0) {
            line = previous;  // a duplicate, in another stream
        } else {
            // Of the 12 values, 0 to 9 fall on the five listed contigs, two for each, and 10 and
            // 11 on the unlisted ones. About one new line in six must therefore be dropped by the
            // sort.
            const size_t c = (r >> 8) % 12;
            const std::string& contig = c < 10 ? in.contigs[c % 5].name : unlisted[c - 10];
            const Locus length = c < 10 ? in.contigs[c % 5].length : 100000;
            const uint32_t pos = 1 + uint32_t((r >> 16) % length);
            line = contig + "\t" + std::to_string(pos) + "\t";
            if ((r >> 40) % 3 == 0) {
                line += "read" + std::to_string(rng() % 100000) + ":" + std::to_string(i);
            } else {
                line += ".";
            }
            line += "\t";
            const int refLength = 1 + int((r >> 44) % 4);
            for (int k = 0; k < refLength; ++k) line += bases[(rng() >> 7) % 4];
            line += "\tA\t.\tPASS\t";
            const uint64_t kind = (r >> 48) % 1000;
            if (kind < 40) {
                // END lies 1 to 5000 past POS. Counted from a 0-based start that is a span of at
                // most 5001 bases, the reach that Spans::overlapping relies on; a larger range
                // here needs a larger one there.
                line += "SVTYPE=DEL;END=" + std::to_string(pos + 1 + rng() % 5000);
            } else if (kind < 42) {
                line += "DP=3;L=" + std::string(1500 + rng() % 2000, 'z');
            } else {
                line += "DP=" + std::to_string(rng() % 60);
            }
            line += "\n";
        }
        previous = line;
        // The stream is drawn anew for each line, so neighbours in the making end up in different
        // files and no input is sorted.
        std::fputs(line.c_str(), out[rng() % out.size()]);
    }
    // Closing writes out what is still buffered; the sorter and the Python program read these
    // files afterwards.
    for (FILE* f : out) std::fclose(f);
    return in;
}

// Starts an independent program that writes the expected data lines to
// the file "expected"; pclose waits for it.
FILE* startPythonSort(const TempDir& dir, const BigInput& in) {
    // Rows are sorted as tuples of rank, position and line bytes, the order the sorter has to
    // produce, and equal rows all stay. Positions are wrapped to signed 32 bits, so 2147483648
    // would count as -2147483648. The ranks come from the first argument, the contig names joined
    // by commas in list order.
    std::string script =
        "import sys\n"
        "rank = {}\n"
        "for i, c in enumerate(sys.argv[1].split(',')): rank[c.encode()] = i\n"
        "rows = []\n"
        "for path in sys.argv[2:]:\n"
        "    with open(path, 'rb') as f:\n"
        "        for line in f:\n"
        "            if line.startswith(b'#') or b'\\t' not in line: continue\n"
        "            cols = line.split(b'\\t', 2)\n"
        "            r = rank.get(cols[0])\n"
        "            if r is None: continue\n"
        "            pos = (int(cols[1]) + 2**31) % 2**32 - 2**31\n"
        "            rows.append((r, pos, line))\n"
        "rows.sort()\n"
        "sys.stdout.buffer.write(b''.join(r[2] for r in rows))\n";
    writeFile(dir.file("sort.py"), script);
    std::string names;
    for (const Contig& c : in.contigs) names += (names.empty() ? "" : ",") + c.name;
    std::string command = "python3 " + dir.file("sort.py") + " " + names;
    for (const std::string& f : in.files) command += " " + f;
    // The output goes to a file, so the pipe carries nothing; the handle serves to wait for the
    // program and get its exit status while the test goes on.
    return popen((command + " > " + dir.file("expected")).c_str(), "r");
}

struct VcfsortRegion {
    std::string contig;
    uint32_t start, end;  // 1-based, inclusive
};

// Regions start inside a listed contig and cover 1 to 20000 bases. They may run past its end: one
// starting at 16000 on chrM, of length 16569, can reach 35999.
std::vector<VcfsortRegion> vcfsortRandomRegions(const BigInput& in, int n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<VcfsortRegion> regions;
    for (int i = 0; i < n; ++i) {
        const Contig& c = in.contigs[rng() % in.contigs.size()];
        const uint32_t start = 1 + uint32_t(rng() % c.length);
        regions.push_back(VcfsortRegion{c.name, start, start + uint32_t(rng() % 20000)});
    }
    return regions;
}

// The records of a sorted text by contig, for scans by region; the text
// must outlive it.
struct Spans {
    // 0-based with an exclusive end, unlike the regions: POS 300 with END=50000 is kept as 299 to
    // 50000.
    struct Entry {
        uint32_t start, end;
        std::string_view line;  // newline included
    };
    // Consecutive lines of a contig share the looked-up list. The pointer stays valid while
    // contigs are added, because a std::map does not move its elements.
    explicit Spans(const std::string& text) {
        std::vector<Entry>* entries = nullptr;
        std::string_view contig;
        for (size_t at = 0; at < text.size();) {
            // The text must end with a newline. Without one the position would wrap around to 0
            // and the loop would start over.
            const size_t nl = text.find('\n', at);
            const std::string_view line(text.data() + at, nl - at + 1);
            at = nl + 1;
            VCFLineSpan span;
            if (!parseVCFLineSpan(line.data(), line.size(), span)) continue;
            if (!entries || span.chrom != contig) {
                contig = span.chrom;
                entries = &byContig[std::string(contig)];
            }
            entries->push_back(Entry{span.start, span.end, line});
        }
    }
    // The records overlapping the region, in file order. Spans reach at most
    // 5001 bases beyond their start.
    std::string overlapping(const VcfsortRegion& region) const {
        std::string out;
        const auto it = byContig.find(region.contig);
        if (it == byContig.end()) return out;
        // Signed, because a region near the start of a contig goes below zero: start 100 gives
        // -4902, which simply selects the first record.
        const int64_t from = int64_t(region.start) - 1 - 5001;
        // The binary search needs starts in ascending order, which holds when the text is sorted.
        // It skips the records that start too early to reach the region.
        auto e = std::lower_bound(it->second.begin(), it->second.end(), from,
                                  [](const Entry& a, int64_t v) { return int64_t(a.start) < v; });
        for (; e != it->second.end() && e->start < region.end; ++e) {
            // Region 101-150 is 100 to 150 in 0-based terms. A record at POS 100 with one base
            // ends at 100, which is not greater than 100, so it is left out.
            if (e->end > region.start - 1) out += e->line;
        }
        return out;
    }
    std::map<std::string, std::vector<Entry>> byContig;
};

// What a reader of the chunks finds: the overlapping records from each
// chunk's begin until its end or the first record that starts past the
// region.
std::string vcfsortReadChunks(const std::string& text, const std::vector<BamIndexChunk>& chunks,
                       const VcfsortRegion& region) {
    std::string out;
    for (const BamIndexChunk& chunk : chunks) {
        // Chunk bounds are byte offsets into the whole file and must fall on line starts, or the
        // parse check below fails. Records found through two overlapping chunks would appear twice
        // and not match the scan.
        for (size_t at = size_t(chunk.begin); at < size_t(chunk.end);) {
            const size_t nl = text.find('\n', at);
            VCFLineSpan span;
            EXPECT_TRUE(parseVCFLineSpan(text.data() + at, nl - at, span));
            // Leaves only this chunk; the following ones are still read.
            if (span.start >= region.end) break;
            if (span.end > region.start - 1) out.append(text, at, nl - at + 1);
            at = nl + 1;
        }
    }
    return out;
}

void sortStreams(const BigInput& in, const std::string& out, const std::string& tmpDir) {
    // Chunks of 20k lines; three groups of 2, 2 and 1 contigs.
    VcfSorter sorter("test", in.contigs, out, 20000, 3);
    sorter.tmpDir = tmpDir;
    for (const std::string& file : in.files) {
        FILE* stream = std::fopen(file.c_str(), "r");
        // ASSERT_NE returns from the function it stands in, which is why this helper has to be
        // void. It does not end the calling test.
        ASSERT_NE(stream, nullptr);
        sorter.addStream(stream);
        // The stream remains the caller's to close, and can be closed as soon as addStream
        // returns.
        std::fclose(stream);
    }
    sorter.close();
    testsupport::commitOutputs();
}

// 1M lines through 16 streams: both output kinds equal an independent sort
// and their indexes answer regions like a scan of the records.
TEST(VcfSorterLarge, MatchesIndependentSortAndIndexesAnswerRegions) {
    REQUIRE_AVAILABLE(testsupport::run("python3 -c 1 >/dev/null 2>&1") == 0, "python3 is missing");
    REQUIRE_TOOL("/usr/bin/tabix");
    REQUIRE_TOOL("/usr/bin/bgzip");
    TempDir dir;
    TempDir tmp;
    const BigInput in = makeBigInput(dir, 1000000, 16, 20261212);
    // Started before the two sorts so that it runs beside them; all of them only read the input
    // files.
    FILE* reference = startPythonSort(dir, in);
    ASSERT_NE(reference, nullptr);
    const std::string compressed = dir.file("sorted.vcf.gz");
    const std::string plain = dir.file("sorted.vcf");
    sortStreams(in, compressed, tmp.path);
    sortStreams(in, plain, tmp.path);
    EXPECT_EQ(filesIn(tmp.path), 0u);
    // Has to come before "expected" is read: only when the program has ended is the file complete.
    ASSERT_EQ(pclose(reference), 0);

    const std::string expected = vcfsortReadFile(dir.file("expected"));
    // A missing reference file would read as empty, so this keeps two empty texts from passing as
    // equal.
    ASSERT_GT(expected.size(), 0u);
    for (const std::string& out : {compressed, plain}) {
        const std::string got = dataLines(out);
        ASSERT_EQ(got.size(), expected.size()) << out;
        ASSERT_TRUE(got == expected) << out;
    }

    // Holds views into expected, which therefore has to stay alive and unchanged until the last
    // scan.
    const Spans sorted(expected);
    const std::vector<VcfsortRegion> regions = vcfsortRandomRegions(in, 100, 7);
    EXPECT_EQ(testsupport::run("bgzip -t " + compressed), 0);
    std::string command = "tabix " + compressed;
    std::string brute;
    // tabix answers the regions in the order they are given, so the scan results are joined in
    // that order. A record lying in two regions appears twice on both sides.
    for (const VcfsortRegion& r : regions) {
        command += " " + r.contig + ":" + std::to_string(r.start) + "-" + std::to_string(r.end);
        brute += sorted.overlapping(r);
    }
    EXPECT_TRUE(testsupport::checkedCapture(command) == brute);

    std::unique_ptr<GenomeIndex> index = createGenomeIndex(plain.c_str(), GenomeIndex::Param{});
    ASSERT_TRUE(index->load(plain.c_str()));
    // The whole file with its header is needed, as the offsets in the index count from the start
    // of the file and would not fit the text in expected.
    const std::string text = vcfsortReadFile(plain);
    for (const VcfsortRegion& r : regions) {
        SCOPED_TRACE(r.contig + ":" + std::to_string(r.start));
        std::string found;
        GenomeIndex::ContigIndex* ci = index->getContigIndex(r.contig.c_str());
        ASSERT_NE(ci, nullptr);
        std::vector<BamIndexChunk> chunks;
        // The query takes a 0-based start and an exclusive end, hence start - 1 with end
        // unchanged. When it returns false, found stays empty and the scan must be empty too.
        if (ci->query(r.start - 1, r.end, chunks)) found = vcfsortReadChunks(text, chunks, r);
        index->releaseContigIndex(ci);
        EXPECT_TRUE(found == sorted.overlapping(r));
    }
}

}  // namespace

}  // namespace plx
