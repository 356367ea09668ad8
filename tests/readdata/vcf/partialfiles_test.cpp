// The checks of a merge's partial files: their order from their records,
// whatever the order given, and the refusal of files that cannot belong to
// one sharded run.
#include "readdata/vcf/partialfiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfwriter.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using ::testing::HasSubstr;
using testsupport::errorOf;
using testsupport::TempDir;

std::string header(const std::string& algo, const std::string& chr1Length = "1000",
                   const std::string& samples = "\tT\tN") {
    std::string text = "##fileformat=VCFv4.2\n";
    if (!algo.empty()) {
        text += "##PlenarixCommandLine." + algo + "=<ID=" + algo +
                ",Version=\"1.0\",Date=\"2024-01-01T00:00:00Z\",CommandLine=\"driver --algo " +
                algo + "\">\n";
    }
    return text + "##contig=<ID=chr1,length=" + chr1Length +
           ">\n##contig=<ID=chr2,length=1000>\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT" +
           samples + "\n";
}

// A record at contig:pos; alt tells records at one position apart.
std::string rec(const std::string& contig, int pos, const char* alt = "C") {
    return contig + "\t" + std::to_string(pos) + "\t.\tA\t" + alt + "\t.\tPASS\t.\tGT\t0/1\t0/0";
}

class PartialVcfs : public ::testing::Test {
  protected:
    std::string part(const std::string& name, const std::vector<std::string>& records,
                     const std::string& head = header("ZAvuzevuredo")) {
        std::string text = head;
        for (const std::string& r : records) text += r + "\n";
        testsupport::writeFile(dir.file(name), text);
        return dir.file(name);
    }
    // The files checked, in the order merged, and appended to an output that
    // is never committed: every record is checked as it is appended.
    std::vector<std::string> order(const std::vector<std::string>& names) {
        std::vector<std::string> paths;
        for (const std::string& n : names) paths.push_back(dir.file(n));
        VCFWriter writer("ZAvuzevuredo");
        writer.open(dir.file("out.vcf").c_str());
        PartialVcfFiles files("ZAvuzevuredo", paths, writer, noRanges);
        files.appendTo(writer, "", false);
        std::vector<std::string> ordered;
        for (const std::string& p : files.paths()) {
            ordered.push_back(std::filesystem::path(p).filename().string());
        }
        return ordered;
    }
    static std::vector<PartialRange> noRanges(const PartialVcfFiles::Header&) { return {}; }
    // The files merged, each covering the ranges given for its name: the
    // merged records' places, "contig:pos " each.
    std::string mergedWith(const std::map<std::string, std::vector<PartialRange>>& ranges,
                           const std::vector<std::string>& names) {
        std::vector<std::string> paths;
        for (const std::string& n : names) paths.push_back(dir.file(n));
        VCFWriter writer("ZAvuzevuredo");
        writer.open(dir.file("out.vcf").c_str());
        PartialVcfFiles files("ZAvuzevuredo", paths, writer, [&](const PartialVcfFiles::Header& h) {
            return ranges.at(std::filesystem::path(h.path).filename().string());
        });
        files.appendTo(writer, "", false);
        writer.close();
        testsupport::commitOutputs();
        return testsupport::checkedCapture("grep -v '^#' " + testsupport::quote(dir.file("out.vcf")) +
                                           " | cut -f1,2 | tr '\\t\\n' ': '");
    }

    TempDir dir;
};

TEST_F(PartialVcfs, GenomeOrderWhateverTheArgumentOrder) {
    part("a.vcf", {rec("chr1", 10), rec("chr1", 20)});
    // A shard ending in one contig and going on into the next.
    part("b.vcf", {rec("chr1", 700), rec("chr2", 5)});
    // An insertion after the last base of the shard before: same position,
    // another record.
    part("c.vcf", {rec("chr2", 5, "CT"), rec("chr2", 400)});
    part("empty.vcf", {});
    // A part's "#FGQB" edge lines are no records.
    part("d.vcf", {"#FGQB\t0\t-1\t-1\tchr2\t901\t\t\t\t", rec("chr2", 950)});
    // Several records at one position: split alleles, each line once.
    part("split.vcf", {rec("chr1", 10, "C"), rec("chr1", 10, "G"), rec("chr1", 10, "C,G")});
    const struct {
        std::vector<std::string> given, expected;
    } cases[] = {
        {{"a.vcf", "b.vcf", "c.vcf", "d.vcf"}, {"a.vcf", "b.vcf", "c.vcf", "d.vcf"}},
        {{"d.vcf", "c.vcf", "b.vcf", "a.vcf"}, {"a.vcf", "b.vcf", "c.vcf", "d.vcf"}},
        {{"c.vcf", "a.vcf", "d.vcf", "b.vcf"}, {"a.vcf", "b.vcf", "c.vcf", "d.vcf"}},
        // A part without records, whose ranges are not known, comes last.
        {{"b.vcf", "empty.vcf", "a.vcf"}, {"a.vcf", "b.vcf", "empty.vcf"}},
        {{"empty.vcf", "d.vcf"}, {"d.vcf", "empty.vcf"}},
        {{"b.vcf", "split.vcf"}, {"split.vcf", "b.vcf"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order(c.given), c.expected) << testing::PrintToString(c.given);
    }
}

// Every record of every file reaches the output, read from the file itself
// whatever index lies beside it (tabix's) and whatever the compression of
// file and output.
TEST_F(PartialVcfs, EveryRecordIsAppendedWhateverTheIndexOrCompression) {
    REQUIRE_PROGRAM("tabix");
    part("a.vcf", {rec("chr1", 10), rec("chr1", 20)});
    part("b.vcf", {rec("chr1", 30), rec("chr2", 5)});
    part("c.vcf", {rec("chr2", 6), rec("chr2", 900)});
    ASSERT_EQ(testsupport::run("cd " + testsupport::quote(dir.path) +
                               " && bgzip b.vcf && tabix -p vcf b.vcf.gz"),
              0);
    const std::string records = rec("chr1", 10) + "\n" + rec("chr1", 20) + "\n" +
                                rec("chr1", 30) + "\n" + rec("chr2", 5) + "\n" + rec("chr2", 6) +
                                "\n" + rec("chr2", 900) + "\n";
    for (const std::string out : {"out.vcf.gz", "out.vcf"}) {
        SCOPED_TRACE(out);
        {
            VCFWriter writer("ZAvuzevuredo");
            writer.open(dir.file(out).c_str());
            PartialVcfFiles files("ZAvuzevuredo",
                                  {dir.file("c.vcf"), dir.file("a.vcf"), dir.file("b.vcf.gz")},
                                  writer, noRanges);
            files.appendTo(writer, "Ranges=chr1:1-1000", false);
            writer.close();
        }
        testsupport::commitOutputs();
        const std::string text = testsupport::checkedCapture(
            (out.ends_with(".gz") ? "bgzip -dc " : "cat ") + testsupport::quote(dir.file(out)));
        // The first file's header, recording the ranges of them all.
        std::string head = header("ZAvuzevuredo");
        head.insert(head.find("#CHROM"), "##PlenarixShards=Ranges=chr1:1-1000\n");
        EXPECT_EQ(text, head + records);
    }
    EXPECT_EQ(testsupport::checkedCapture("tabix " + testsupport::quote(dir.file("out.vcf.gz")) +
                                          " chr2:6-800 | cut -f2"),
              "6\n");
}

// The command lines come back whole, commas in them included, for the
// check of the --shard ranges they name.
TEST_F(PartialVcfs, TheRecordedCommandLinesComeWithTheHeaders) {
    const std::string commandLine =
        "driver -r ref.fa --shard chr1:501-1000,chr2 --algo ZAvuzevuredo x";
    std::string head = header("ZAvuzevuredo");
    head.replace(head.find("driver --algo ZAvuzevuredo"), 26, commandLine);
    head.insert(head.find("#CHROM"), "##PlenarixShards=Ranges=chr2:1-1000\n");
    part("late.vcf", {rec("chr2", 7)}, head);
    part("early.vcf", {rec("chr1", 7)});
    std::map<std::string, std::string> commandLines, records;
    std::map<std::string, int64_t> recordLines;
    VCFWriter writer("ZAvuzevuredo");
    writer.open(dir.file("out.vcf").c_str());
    PartialVcfFiles files("ZAvuzevuredo", {dir.file("late.vcf"), dir.file("early.vcf")}, writer,
                          [&](const PartialVcfFiles::Header& h) {
                              commandLines[h.path] = h.commandLine;
                              records[h.path] = h.shardRecord;
                              recordLines[h.path] = h.shardRecordLine;
                              return std::vector<PartialRange>{};
                          });
    files.order();
    EXPECT_EQ(files.paths(), (std::vector<std::string>{dir.file("early.vcf"), dir.file("late.vcf")}));
    EXPECT_EQ(commandLines[dir.file("early.vcf")], "driver --algo ZAvuzevuredo");
    EXPECT_EQ(commandLines[dir.file("late.vcf")], commandLine);
    EXPECT_EQ(records[dir.file("late.vcf")], "Ranges=chr2:1-1000");
    EXPECT_EQ(recordLines[dir.file("late.vcf")], 5);
    EXPECT_EQ(recordLines[dir.file("early.vcf")], 0);
    ASSERT_EQ(files.contigs().size(), 2u);
    EXPECT_EQ(files.contigs()[1].name, "chr2");
    EXPECT_EQ(files.contigs()[1].length, 1000u);
}

// A file of several shard ranges is read in sections, one a range, so that
// the files of the ranges between come between; an overlap names the ranges.
TEST_F(PartialVcfs, TheRangesOfOneFileTakeTheFilesBetweenThem) {
    part("two.vcf", {rec("chr1", 50), rec("chr1", 550), rec("chr2", 20)});
    part("between.vcf", {rec("chr1", 150), rec("chr1", 450)});
    part("after.vcf", {rec("chr1", 900), rec("chr2", 5)});
    part("wide.vcf", {rec("chr1", 40), rec("chr1", 90)});
    const std::map<std::string, std::vector<PartialRange>> ranges = {
        {"two.vcf", {{"chr1", 0, 100}, {"chr1", 500, 600}, {"chr2", 10, 1000}}},
        {"between.vcf", {{"chr1", 100, 500}}},
        {"after.vcf", {{"chr1", 600, 1000}, {"chr2", 0, 10}}},
        {"wide.vcf", {{"chr1", 0, 120}}},
    };
    const auto merged = [&](const std::vector<std::string>& names) { return mergedWith(ranges, names); };
    EXPECT_EQ(merged({"after.vcf", "two.vcf", "between.vcf"}),
              "chr1:50 chr1:150 chr1:450 chr1:550 chr1:900 chr2:5 chr2:20 ");
    EXPECT_THAT(errorOf([&] { merged({"two.vcf", "wide.vcf", "between.vcf", "after.vcf"}); }),
                HasSubstr("ZAvuzevuredo: partial files " + dir.file("wide.vcf") + " and " +
                          dir.file("two.vcf") + " overlap at chr1:50: " + dir.file("wide.vcf") +
                          " covers chr1:1-120 and " + dir.file("two.vcf") + " covers chr1:1-100"));
}

// A run calls what begins in its range, and the calls run on past its end:
// a shorter file after it, of marks alone, lies inside them. Two files are
// judged by the ranges each covers: a copy of the short one overlaps it, and
// records of the next among the ones past the end say which file ran on.
// Beside a file whose ranges cannot be told, marks alone still add nothing.
TEST_F(PartialVcfs, RecordsPastTheRangesEndTakeTheShortFilesInside) {
    part("runs.vcf", {"#FGQB\t0\t-1\t-1\tchr1\t101\t\t\t\t", rec("chr1", 50), rec("chr1", 104),
                      rec("chr1", 108), "#FGQB\t-1\t-1\t-1\tchr1\t109\t\t\t\t"});
    std::filesystem::copy_file(dir.file("runs.vcf"), dir.file("untold.vcf"));
    part("short.vcf", {"#FGQB\t0\t-1\t-1\tchr1\t103\t\t\t\t"});
    std::filesystem::copy_file(dir.file("short.vcf"), dir.file("shortcopy.vcf"));
    part("next.vcf", {rec("chr1", 150), rec("chr2", 5)});
    part("early.vcf", {rec("chr1", 106), rec("chr1", 150), rec("chr2", 5)});
    const std::map<std::string, std::vector<PartialRange>> ranges = {
        {"runs.vcf", {{"chr1", 0, 100}}},
        {"untold.vcf", {}},
        {"short.vcf", {{"chr1", 100, 102}}},
        {"shortcopy.vcf", {{"chr1", 100, 102}}},
        {"next.vcf", {{"chr1", 102, 1000}, {"chr2", 0, 1000}}},
        {"early.vcf", {{"chr1", 102, 1000}, {"chr2", 0, 1000}}},
    };
    const auto merged = [&](const std::vector<std::string>& names) { return mergedWith(ranges, names); };
    EXPECT_EQ(merged({"next.vcf", "short.vcf", "runs.vcf"}), "chr1:50 chr1:104 chr1:108 chr1:150 chr2:5 ");
    EXPECT_EQ(merged({"next.vcf", "short.vcf", "untold.vcf"}), "chr1:50 chr1:104 chr1:108 chr1:150 chr2:5 ");
    EXPECT_THAT(errorOf([&] { merged({"next.vcf", "shortcopy.vcf", "short.vcf", "runs.vcf"}); }),
                HasSubstr("ZAvuzevuredo: partial files " + dir.file("short.vcf") + " and " +
                          dir.file("shortcopy.vcf") + " overlap at chr1:103: " +
                          dir.file("short.vcf") + " covers chr1:101-102 and " +
                          dir.file("shortcopy.vcf") + " covers chr1:101-102"));
    EXPECT_THAT(errorOf([&] { merged({"early.vcf", "short.vcf", "runs.vcf"}); }),
                HasSubstr("ZAvuzevuredo: partial files " + dir.file("runs.vcf") + " and " +
                          dir.file("early.vcf") + " overlap at chr1:106: " + dir.file("runs.vcf") +
                          " covers chr1:1-100 and holds records up to chr1:108, past its end, "
                          "where " +
                          dir.file("early.vcf") + " covers chr1:103-1000"));
}

// A part of two ranges from an earlier release, whose first range's calls
// ran on past the second's start over a job between: the edge lines lie
// where its runs ended, and the second range's own lines come after them.
TEST_F(PartialVcfs, APartOfAnEarlierReleaseCallingPastItsNextRangeMerges) {
    const std::string mark = "#FGQB\t0\t-1\t-1\tchr1\t";
    const std::string tail = mark + "1001\t\t\t\t";
    part("mid.vcf", {mark + "103\t\t\t\t"});
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::string merged;
    } cases[] = {
        {"records past the start of the next range",
         {mark + "1\t\t\t\t", rec("chr1", 50), rec("chr1", 104), rec("chr1", 108),
          "#FGQB\t-1\t-1\t-1\tchr1\t109\t\t\t\t", mark + "150\t\t\t\t", rec("chr1", 150), tail},
         "chr1:50 chr1:104 chr1:108 chr1:150 "},
        {"edge lines at the ends of the ranges",
         {mark + "101\t\t\t\t", rec("chr1", 50), rec("chr1", 102), rec("chr1", 104),
          rec("chr1", 108), mark + "101\t\t\t\t", tail, rec("chr1", 150), tail},
         "chr1:50 chr1:102 chr1:104 chr1:108 chr1:150 "},
        {"every line of the first range past its end",
         {mark + "104\t\t\t\t", rec("chr1", 104), rec("chr1", 108),
          "#FGQB\t-1\t-1\t-1\tchr1\t109\t\t\t\t", mark + "150\t\t\t\t", rec("chr1", 150), tail},
         "chr1:104 chr1:108 chr1:150 "},
    };
    const std::map<std::string, std::vector<PartialRange>> ranges = {
        {"two.vcf", {{"chr1", 0, 100}, {"chr1", 102, 1000}}},
        {"mid.vcf", {{"chr1", 100, 102}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        part("two.vcf", c.lines);
        std::string got;
        EXPECT_NO_THROW(got = mergedWith(ranges, {"mid.vcf", "two.vcf"}));
        EXPECT_EQ(got, c.merged);
    }
}

TEST_F(PartialVcfs, RefusesWhatCannotBeOneRunNamingTheFile) {
    part("a.vcf", {rec("chr1", 10), rec("chr1", 20)});
    part("b.vcf", {rec("chr1", 30)});
    part("one.vcf", {rec("chr2", 7)});
    std::filesystem::create_symlink(dir.file("a.vcf"), dir.file("link.vcf"));
    std::filesystem::copy_file(dir.file("a.vcf"), dir.file("copy.vcf"));
    std::filesystem::copy_file(dir.file("one.vcf"), dir.file("onecopy.vcf"));
    part("late.vcf", {rec("chr1", 15), rec("chr1", 40)});
    part("vorez.vcf", {rec("chr2", 7)}, header("VOrez"));
    part("bare.vcf", {rec("chr2", 7)}, header(""));
    part("otherref.vcf", {rec("chr2", 7)}, header("ZAvuzevuredo", "2000"));
    part("othersamples.vcf", {rec("chr2", 7)}, header("ZAvuzevuredo", "1000", "\tT\tX"));
    part("unsorted.vcf", {rec("chr2", 30), rec("chr2", 8)});
    part("backwards.vcf", {rec("chr2", 30), rec("chr1", 800)});
    part("chrz.vcf", {rec("chrZ", 3)});
    part("badpos.vcf", {rec("chr2", 3), "chr2\tx7\t.\tA\tC\t.\tPASS\t."});
    part("twice.vcf", {rec("chr1", 10), rec("chr1", 10), rec("chr1", 20), rec("chr1", 20)});
    part("apart.vcf", {rec("chr2", 7, "C"), rec("chr2", 7, "G"), rec("chr2", 7, "C")});
    // A variant that the job before called too, from other reads: another
    // line at its last position, as is one that shares an allele of it.
    part("again.vcf", {"chr1\t20\t.\tA\tC\t51\tPASS\tDP=9\tGT\t0/1\t0/0", rec("chr1", 30)});
    part("shares.vcf", {rec("chr1", 20, "G,C"), rec("chr1", 30)});
    // Several records at the last position and at the first: not the last
    // line of the one nor the first of the other.
    part("ends.vcf", {rec("chr1", 5), rec("chr1", 20, "C"), rec("chr1", 20, "T")});
    part("starts.vcf", {rec("chr1", 20, "G"), "chr1\t20\t.\tA\tT\t3\tPASS\t.\tGT\t0/1\t0/0"});
    // "#FGQB" edge lines out of their place: a copy of the last one after
    // the first, a copy of the first, and a line that is no block.
    const std::string lead = "#FGQB\t0\t-1\t-1\tchr2\t901\t\t\t\t";
    const std::string tail = "#FGQB\t0\t-1\t-1\tchr2\t990\t\t\t\t";
    part("blocks.vcf", {lead, tail, rec("chr2", 950), tail});
    part("blocktwice.vcf", {lead, lead, rec("chr2", 950)});
    part("badblock.vcf", {rec("chr2", 3), "#FGQB\tx\t-1"});
    // Cut inside its last line; a gVCF among VCFs; gzip that is no BGZF.
    testsupport::writeFile(dir.file("cut.vcf"), header("ZAvuzevuredo") + rec("chr2", 7) + "\n" +
                                                    rec("chr2", 9).substr(0, 12));
    std::string gvcfHead = header("ZAvuzevuredo");
    gvcfHead.insert(gvcfHead.find("##contig"), "##ALT=<ID=NON_REF,Description=\"Any\">\n");
    part("g.vcf", {rec("chr2", 7)}, gvcfHead);
    ASSERT_EQ(testsupport::run("gzip -c " + testsupport::quote(dir.file("one.vcf")) + " > " +
                               testsupport::quote(dir.file("gzip.vcf.gz"))),
              0);
    // Nothing at all, plain and compressed (no block but the end-of-file one).
    testsupport::writeFile(dir.file("nothing.vcf"), "");
    ASSERT_EQ(openIOHandle(dir.file("nothing.vcf.gz").c_str(), "w")->close(), 0);
    const std::string a = dir.file("a.vcf");
    const struct {
        std::vector<std::string> given;
        std::string message;
    } cases[] = {
        {{"a.vcf", "b.vcf", "a.vcf"}, "partial files " + a + " and " + a + " are the same file"},
        {{"a.vcf", "link.vcf"},
         "partial files " + a + " and " + dir.file("link.vcf") + " are the same file"},
        {{"b.vcf", "copy.vcf", "a.vcf"},
         "partial files " + a + " and " + dir.file("copy.vcf") + " overlap at chr1:10"},
        {{"onecopy.vcf", "one.vcf"},
         "partial files " + dir.file("one.vcf") + " and " + dir.file("onecopy.vcf") +
             " overlap at chr2:7"},
        {{"a.vcf", "late.vcf"},
         "partial files " + a + " and " + dir.file("late.vcf") + " overlap at chr1:15"},
        {{"a.vcf", "vorez.vcf"},
         "partial file " + dir.file("vorez.vcf") + " was not written by ZAvuzevuredo"},
        {{"a.vcf", "bare.vcf"},
         "partial file " + dir.file("bare.vcf") + " was not written by ZAvuzevuredo"},
        {{"a.vcf", "nothing.vcf"}, "partial file " + dir.file("nothing.vcf") + " is empty"},
        {{"nothing.vcf.gz", "a.vcf"}, "partial file " + dir.file("nothing.vcf.gz") + " is empty"},
        {{"a.vcf", "otherref.vcf"},
         "partial file " + dir.file("otherref.vcf") + " is on another reference than " + a},
        {{"a.vcf", "othersamples.vcf"},
         "partial file " + dir.file("othersamples.vcf") + " has other samples than " + a},
        {{"unsorted.vcf"}, "partial file " + dir.file("unsorted.vcf") + " is not sorted at chr2:8"},
        {{"backwards.vcf"},
         "partial file " + dir.file("backwards.vcf") + " is not sorted at chr1:800"},
        {{"chrz.vcf"},
         "partial file " + dir.file("chrz.vcf") +
             " has a record on contig chrZ, which its header does not list"},
        {{"badpos.vcf"}, "partial file " + dir.file("badpos.vcf") + ": record 2 is malformed"},
        {{"twice.vcf"},
         "partial file " + dir.file("twice.vcf") + " holds the record at chr1:10 twice"},
        {{"apart.vcf"},
         "partial file " + dir.file("apart.vcf") + " holds the record at chr2:7 twice"},
        {{"again.vcf", "a.vcf"},
         "partial files " + a + " and " + dir.file("again.vcf") +
             " overlap at chr1:20: both hold a record of the variant A>C"},
        {{"a.vcf", "shares.vcf"},
         "partial files " + a + " and " + dir.file("shares.vcf") +
             " overlap at chr1:20: both hold a record of the variant A>C"},
        {{"starts.vcf", "ends.vcf"},
         "partial files " + dir.file("ends.vcf") + " and " + dir.file("starts.vcf") +
             " overlap at chr1:20: both hold a record of the variant A>T"},
        {{"a.vcf", "gone.vcf"}, "Failed to open file " + dir.file("gone.vcf") + ", No such file"},
        {{"a.vcf", "blocks.vcf"},
         "partial file " + dir.file("blocks.vcf") +
             " has its \"#FGQB\" edge lines out of place at chr2:950, line 8"},
        {{"blocktwice.vcf"},
         "partial file " + dir.file("blocktwice.vcf") +
             " has its \"#FGQB\" edge lines out of place at chr2:950, line 8"},
        {{"badblock.vcf"},
         "Invalid FGQB line format in file " + dir.file("badblock.vcf") + ", line 7"},
        {{"a.vcf", "cut.vcf"},
         "partial file " + dir.file("cut.vcf") + " is truncated: its last line has no line end"},
        {{"a.vcf", "g.vcf"},
         "partial file " + dir.file("g.vcf") + " is a gVCF file, but " + a + " is a VCF file"},
        {{"g.vcf", "a.vcf"},
         "partial file " + a + " is a VCF file, but " + dir.file("g.vcf") + " is a gVCF file"},
        {{"a.vcf", "gzip.vcf.gz"},
         "partial file " + dir.file("gzip.vcf.gz") +
             " is compressed with gzip but not in BGZF blocks"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(errorOf([&] { order(c.given); }), HasSubstr("ZAvuzevuredo: " + c.message));
    }
}

// Parts of a format without contig lines: the contig order comes from the
// parts that cross from one contig into the next.
TEST(PartialOrder, InfersTheContigOrderFromTheParts) {
    const auto extent = [](const std::string& path,
                           const std::vector<std::pair<std::string, int>>& records) {
        PartialExtent part(path);
        for (const auto& [contig, pos] : records) {
            part.add("VOrez", contig, -1, pos, contig + "\t" + std::to_string(pos) + "\n");
        }
        return part;
    };
    const PartialExtent tail = extent("tail", {{"chrB", 100}, {"chrB", 200}});
    const PartialExtent cross = extent("cross", {{"chrA", 5}, {"chrA", 9}, {"chrB", 50}});
    const PartialExtent head = extent("head", {{"chrA", 1}});
    EXPECT_EQ(orderPartials("VOrez", {tail, cross, head}, {}), (std::vector<size_t>{2, 1, 0}));
    // Contigs that no part relates: the first mentioned comes first.
    const PartialExtent other = extent("other", {{"chrC", 1}});
    EXPECT_EQ(orderPartials("VOrez", {other, tail}, {}), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(orderPartials("VOrez", {tail, other}, {}), (std::vector<size_t>{0, 1}));

    const PartialExtent reversed = extent("reversed", {{"chrB", 900}, {"chrA", 1000}});
    EXPECT_THAT(errorOf([&] {
                    orderPartials("VOrez", {cross, reversed}, {});
                }),
                HasSubstr("VOrez: partial files cross and reversed put contigs chrB and chrA in "
                          "opposite orders"));
    EXPECT_THAT(errorOf([&] {
                    extent("again", {{"chrA", 1}, {"chrB", 2}, {"chrA", 3}});
                }),
                HasSubstr("VOrez: partial file again is not sorted at chrA:3"));
    EXPECT_THAT(errorOf([&] {
                    orderPartials("VOrez", {cross, extent("inside", {{"chrA", 7}})}, {});
                }),
                HasSubstr("VOrez: partial files cross and inside overlap at chrA:7"));
}

}  // namespace
}  // namespace plx
