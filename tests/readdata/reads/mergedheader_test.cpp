/*
 * Checks how the headers of several BAM inputs are merged into one MergedBamHeader. Most tests
 * build headers in memory, attach them to BAMImpl handles that are never opened, and pass those to
 * build, which fills the contig, read group and line tables. Problems go to standard error one by
 * one and a single exception follows, so the tests capture both. checkContigs then puts a built
 * header into reference order, and readGroupOf uses the per-input tables to find a record's read
 * group. The last test does all this on two real files cut from one BAM.
 */
#include "readdata/reads/mergedheader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errorformat.h"
#include "readdata/bam/bamimpl.h"
#include "support/bam_fixtures.h"

namespace plx {

namespace {

using bamtest::HeaderPtr;
using testsupport::errorOf;
using testsupport::TempDir;

// A catalogued message as the program prints it.
std::string mergedheaderCat(const char* fmt, std::initializer_list<ErrorArg> args = {}) {
    return fillErrorFormat(translateErrorFormat(fmt), args);
}

// An input known only by its path and header; nothing is opened.
struct Input {
    std::string path;
    // Given apart from the text, so a case can pair a valid contig table with @SQ lines that are
    // broken or lack SN, or leave the table empty.
    std::vector<bamtest::ContigSpec> contigs;
    std::string text;  // header text, lines joined by '\n'
};

class Inputs {
  public:
    explicit Inputs(const std::vector<Input>& inputs) {
        for (const Input& in : inputs) {
            auto h = std::make_unique<BAMImpl>(in.path.c_str());
            // release() hands the header over to the handle, so nothing here frees it.
            h->setHeader(bamtest::makeHeader(in.contigs, in.text).release());
            // The position in this vector is the input index used by fileTidOf, readGroupIds and
            // rgRenames. The raw pointer stays good after the move below, since only the
            // unique_ptr changes place.
            handles.push_back(h.get());
            owned.push_back(std::move(h));
        }
    }
    std::vector<BAMHandle*> handles;

  private:
    std::vector<std::unique_ptr<BAMImpl>> owned;
};

const std::string kHd = "@HD\tVN:1.6\tSO:coordinate\n";

// extra is pasted straight after the length, so it has to begin with its own tab, as in "\tM5:aa".
std::string sq(const std::string& name, uint32_t length, const std::string& extra = "") {
    return "@SQ\tSN:" + name + "\tLN:" + std::to_string(length) + extra + "\n";
}

// Builds and returns what went to standard error; *error gets the exception.
std::string buildCapturing(MergedBamHeader& h, const std::vector<BAMHandle*>& in, bool strict,
                           std::string* error) {
    // errorOf turns a thrown exception into text, so the capture is closed even when build fails.
    testing::internal::CaptureStderr();
    *error = errorOf([&] { h.build(in, strict); });
    return testing::internal::GetCapturedStderr();
}

TEST(MergedBamHeader, MergesContigsReadGroupsAndLines) {
    Inputs in({{"a.bam",
                {{"chr2", 500}, {"chr1", 1000}},
                kHd + sq("chr2", 500, "\tM5:aa\tAS:g1") + sq("chr1", 1000) +
                    "@RG\tID:r1\tSM:s1\tLB:l1\tPL:ILLUMINA\tPU:u1\tCN:c1\n"
                    "@PG\tID:bwa\tPN:bwa\n@CO\tnote\n@XX\tfoo:1\n"},
               {"b.bam",
                {{"chr1", 1000}, {"chr3", 300}},
                kHd + sq("chr1", 1000, "\tUR:x") + sq("chr3", 300) +
                    "@RG\tSM:s1\tID:r1\tPU:u1\tLB:l1\tPL:ILLUMINA\tCN:c1\n"
                    "@RG\tPG:bwa\tSM:s2\tLB:l2\tID:r2\n"
                    "@PG\tID:bwa\tPN:bwa\n@CO\tnote\n@CO\tother\n"}});
    MergedBamHeader h;
    std::string error;
    EXPECT_EQ(buildCapturing(h, in.handles, true, &error), "");
    EXPECT_EQ(error, "(no error)");

    // Contigs are kept in the order they are first met: a brings chr2 and chr1, and b adds only
    // chr3.
    ASSERT_EQ(h.contigs.size(), 3u);
    EXPECT_EQ(h.contigs[0].name, "chr2");
    EXPECT_EQ(h.contigs[1].name, "chr1");
    EXPECT_EQ(h.contigs[2].name, "chr3");
    EXPECT_EQ(h.contigs[2].length, 300u);
    // Indexed by input and then by merged contig, holding the contig's number in that file or -1.
    // For b the row is -1 for chr2, 0 for chr1 and 1 for chr3.
    EXPECT_EQ(h.fileTidOf, (std::vector<std::vector<int32_t>>{{0, 1, -1}, {-1, 0, 1}}));
    EXPECT_EQ(h.fileContigNames[1], (std::vector<std::string>{"chr1", "chr3"}));
    EXPECT_EQ(h.getContigIndex("chr3"), 2);
    EXPECT_EQ(h.getContigIndex("chrX"), -1);
    EXPECT_EQ(h.getContigIndex(nullptr), -1);
    EXPECT_EQ(h.sqM5.at("chr2"), "aa");
    // The line stays as the first input wrote it, while the tag map also gains UR from b.
    EXPECT_EQ(h.sqRecords.at("chr1").line, "@SQ\tSN:chr1\tLN:1000");
    EXPECT_EQ(h.sqRecords.at("chr1").tags.at("UR"), "x");  // tags of later lines join in

    // The same read group in two inputs: two entries, one line.
    ASSERT_EQ(h.readGroups.size(), 3u);
    const ReadGroupInfo& r1 = h.readGroups[0];
    EXPECT_EQ(r1.id, "r1");
    EXPECT_EQ(r1.sample, "s1");
    EXPECT_EQ(r1.library, "l1");
    EXPECT_EQ(r1.platform, "ILLUMINA");
    EXPECT_EQ(r1.platformUnit, "u1");
    EXPECT_EQ(r1.center, "c1");
    // Each entry points back at the header that holds it, so a copy has to repoint its entries or
    // they would refer to the source object.
    EXPECT_EQ(r1.header, &h);
    EXPECT_EQ(h.readGroups[1].id, "r1");
    EXPECT_EQ(h.readGroups[1].index, 1);
    EXPECT_EQ(h.readGroups[2].sampleIndex, 1);
    EXPECT_EQ(h.readGroups[2].tags.count("PG"), 0u);
    // The values index the merged readGroups, not the file's own list: b's r1 is entry 1 because
    // a's r1 is entry 0. This is how one ID can lead to different entries for different inputs.
    EXPECT_EQ(h.readGroupIds[1], (std::map<std::string, int32_t>{{"r1", 1}, {"r2", 2}}));
    EXPECT_EQ(h.samples, (std::vector<std::string>{"s1", "s2"}));
    // r1 is kept as a wrote it, since b's version has the same tags in another order and is no
    // conflict. r2 is rebuilt with ID first and the rest in key order.
    EXPECT_EQ(h.rgLines,
              (std::vector<std::string>{"@RG\tID:r1\tSM:s1\tLB:l1\tPL:ILLUMINA\tPU:u1\tCN:c1",
                                        "@RG\tID:r2\tLB:l2\tSM:s2"}));  // PG dropped, rebuilt
    EXPECT_EQ(h.pgLines, (std::vector<std::string>{"@PG\tID:bwa\tPN:bwa"}));
    // Unlike pgLines, this list keeps the repeated bwa line, because each copy carries its input
    // index and chains are resolved per input.
    EXPECT_EQ(h.pgLinesByInput.size(), 2u);
    EXPECT_EQ(h.pgLinesByInput[1].second, 1);
    EXPECT_EQ(h.coLines, (std::vector<std::string>{"@CO\tnote", "@CO\tother"}));
    EXPECT_EQ(h.otherLines, (std::vector<std::string>{"@XX\tfoo:1"}));

    // A copy owns its read groups.
    MergedBamHeader copy(h);
    EXPECT_EQ(copy.readGroups[2].header, &copy);
    EXPECT_EQ(copy.samples, h.samples);

    // Into reference order: input a runs backwards; chrX stays out.
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.checkContigs(
                  {{"chr1", 0, 1000}, {"chr2", 0, 500}, {"chr3", 0, 300}, {"chrX", 0, 9}}, false),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contigs in bam file a.bam are not in the same order as the reference contigs. The "
              "input bam file need be sorted in the reference order.\n");
    ASSERT_EQ(h.contigs.size(), 3u);
    EXPECT_EQ(h.contigs[0].name, "chr1");
    EXPECT_EQ(h.contigs[1].name, "chr2");
    EXPECT_EQ(h.contigIndex,
              (std::map<std::string, int32_t>{{"chr1", 0}, {"chr2", 1}, {"chr3", 2}}));
    // The columns now follow chr1, chr2, chr3. Row a reads 1, 0, a step back that causes the
    // message, while row b reads 0, -1, 1, where the absent contig is passed over. The new order
    // is kept even though the call returned -1.
    EXPECT_EQ(h.fileTidOf, (std::vector<std::vector<int32_t>>{{1, 0, -1}, {0, -1, 1}}));

    // Already in order, or order not required: no message.
    testing::internal::CaptureStderr();
    // Input a still runs 1, 0 here, so it is the true flag that lets this call succeed.
    EXPECT_EQ(h.checkContigs({{"chr1", 0, 1000}, {"chr2", 0, 500}, {"chr3", 0, 300}}, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MergedBamHeader, ReportsEveryProblemBeforeFailing) {
    struct Case {
        const char* what;
        std::vector<Input> inputs;
        bool strict;
        std::string messages;
    };
    const std::string rg = "@RG\tID:g\tSM:s\n";
    // The messages are compared as one string, so their order counts as well as their wording. A
    // missing SO is treated like a wrong one. AH:* in one input and no AH in the other is
    // inconsistent. A conflicting read group lists all inputs that have the ID, so a and b are
    // named although they agree and only c differs.
    const Case cases[] = {
        {"length",
         {{"a", {{"chr1", 1000}}, kHd + sq("chr1", 1000) + rg},
          {"b", {{"chr1", 1200}}, kHd + sq("chr1", 1200) + rg}},
         true,
         mergedheaderCat("Incompatible contig length (%s) among input BAM files\n", {"chr1"})},
        {"sort order",
         {{"a", {}, "@HD\tVN:1.6\n" + rg}, {"b", {}, "@HD\tVN:1.6\tSO:queryname\n" + rg}},
         true,
         mergedheaderCat("BAM file %s is not sorted by coordinate\n", {"a"}) +
             mergedheaderCat("BAM file %s is not sorted by coordinate\n", {"b"})},
        {"no HD, no RG",
         {{"a", {}, "@CO\tx\n"}},
         true,
         mergedheaderCat("The header line (@HD) is missing in BAM file %s\n", {"a"}) +
             mergedheaderCat("There is no readgroup (@RG) in BAM file %s\n", {"a"})},
        {"read groups",
         {{"a", {}, kHd + "@RG\tSM:s\n@RG\tID:g\tSM:s\n@RG\tID:g\tSM:t\n@RG\tID:h\n"}},
         true,
         mergedheaderCat("Readgroup from %s does not have ID\n", {"a"}) +
             mergedheaderCat("Readgroup %s occurred more than once in BAM file %s\n", {"g", "a"}) +
             mergedheaderCat("Readgroup %s from BAM file %s has no SM tag\n", {"h", "a"})},
        {"SQ lines",
         {{"a", {{"c1", 10}}, kHd + "@SQ\tLN:10\tM5:ff\n@SQ\tSN:c1\tLN:10\tM5:aa\tAH:*\n" + rg},
          {"b", {{"c1", 10}}, kHd + "@SQ\tSN:c1\tLN:10\tM5:bb\n" + rg}},
         true,
         mergedheaderCat("BAM file %s does not have SN at one @SQ line\n", {"a"}) +
             mergedheaderCat("BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous input files\n",
                 {"b", "c1", "bb", "aa"}) +
             mergedheaderCat("Inconsistent AH tag in @SQ lines for SN:%s in the input headers\n", {"c1"})},
        {"conflicting read group",
         {{"a", {}, kHd + "@RG\tID:g\tSM:s\tLB:1\n"},
          {"b", {}, kHd + "@RG\tID:g\tSM:s\tLB:1\n"},
          {"c", {}, kHd + "@RG\tID:g\tSM:s\tLB:2\n"}},
         true,
         "Readgroup g with different attributes is present in multiple bam files:  a, b, c.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Inputs in(c.inputs);
        MergedBamHeader h;
        std::string error;
        EXPECT_EQ(buildCapturing(h, in.handles, c.strict, &error), c.messages);
        // The exception has the same text in all cases; the details are found only in the
        // messages.
        EXPECT_EQ(error, mergedheaderCat("Invalid input BAM files"));
    }

    // Without strictness read groups may be missing, and a conflicting one
    // is renamed (the same tags twice get one new ID).
    Inputs lax({{"a", {}, kHd + "@RG\tID:g\tSM:s\tLB:1\n"},
                {"b", {}, kHd + "@RG\tID:g\tSM:s\tLB:2\n"},
                {"c", {}, kHd + "@RG\tID:g\tSM:s\tLB:2\n"},
                {"d", {}, kHd + "@RG\tID:g\tSM:s\tLB:3\n"},
                {"e", {}, kHd}});
    MergedBamHeader h;
    std::string error;
    EXPECT_EQ(buildCapturing(h, lax.handles, false, &error), "");
    EXPECT_EQ(error, "(no error)");
    // Input a keeps g with LB:1. b's LB:2 conflicts and becomes g-dup-1, c has the same tags as b
    // and shares that ID, and d's LB:3 becomes g-dup-2.
    EXPECT_EQ(h.rgLines,
              (std::vector<std::string>{"@RG\tID:g\tSM:s\tLB:1", "@RG\tID:g-dup-1\tLB:2\tSM:s",
                                        "@RG\tID:g-dup-2\tLB:3\tSM:s"}));
    EXPECT_TRUE(h.rgRenames[0].empty());
    EXPECT_EQ(h.rgRenames[2].at("g"), "g-dup-1");
    EXPECT_EQ(h.rgRenames[3].at("g"), "g-dup-2");
    // One entry for each of a to d, although b and c share a line; e has no @RG and adds none.
    EXPECT_EQ(h.readGroups.size(), 4u);
    EXPECT_EQ(h.samples.size(), 1u);
}

TEST(MergedBamHeader, ChecksContigsAgainstTheReference) {
    Inputs in({{"a", {{"c1", 100}, {"c2", 200}}, kHd + "@RG\tID:g\tSM:s\n"}});
    MergedBamHeader h;
    std::string error;
    buildCapturing(h, in.handles, true, &error);
    ASSERT_EQ(error, "(no error)");
    const std::string missing = "Contig %s from the bam files is not present in the reference\n";
    const std::string resized =
        "Contig %s has different size in the bam files than in the reference\n";
    struct Case {
        std::vector<Contig> reference;
        std::string messages;
    };
    // The third case has both faults at once: c1 is missing and c2 has length 1 instead of 200.
    // Both are reported in a single call, in the order of the BAM contigs.
    const Case cases[] = {
        {{{"c1", 0, 100}}, mergedheaderCat(missing.c_str(), {"c2"})},
        {{{"c1", 0, 101}, {"c2", 0, 200}}, mergedheaderCat(resized.c_str(), {"c1"})},
        {{{"c2", 0, 1}}, mergedheaderCat(missing.c_str(), {"c1"}) + mergedheaderCat(resized.c_str(), {"c2"})},
    };
    // All cases run on the same h, which works only because a missing or resized contig makes
    // checkContigs return before it reorders anything.
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(h.checkContigs(c.reference, false), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
        ASSERT_EQ(h.contigs.size(), 2u);  // unchanged
        EXPECT_EQ(h.contigs[0].name, "c1");
        EXPECT_EQ(h.fileTidOf[0], (std::vector<int32_t>{0, 1}));
    }

    // The plain-vector form, dropping what the reference lacks.
    std::vector<Contig> contigs = {{"c3", 0, 5}, {"c9", 0, 1}, {"c1", 0, 100}};
    const std::vector<Contig> reference = {{"c1", 0, 100}, {"c3", 0, 5}};
    testing::internal::CaptureStderr();
    // With false a contig unknown to the reference is an error and the vector is left alone. With
    // true the contig is dropped and the call succeeds, but the message is still written, so the
    // capture holds it twice.
    EXPECT_EQ(reorderContigs(contigs, reference, false), -1);
    EXPECT_EQ(contigs.size(), 3u);
    EXPECT_EQ(reorderContigs(contigs, reference, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              mergedheaderCat(missing.c_str(), {"c9"}) +
                  "Contig c9 from the bam files is not present in the reference\n");
    ASSERT_EQ(contigs.size(), 2u);
    EXPECT_EQ(contigs[0].name, "c1");
    EXPECT_EQ(contigs[1].name, "c3");
}

TEST(MergedBamHeader, FindsTheReadGroupOfARecord) {
    // b lists g2 before g1, so the merged entries are a's g1, b's g2 and b's g1. Looking up g1
    // must therefore give entry 0 for input 0 and entry 2 for input 1.
    Inputs in({{"a", {{"c1", 1000}}, kHd + "@RG\tID:g1\tSM:s\n"},
               {"b", {{"c1", 1000}}, kHd + "@RG\tID:g2\tSM:s\n@RG\tID:g1\tSM:s\n"}});
    MergedBamHeader h;
    std::string error;
    buildCapturing(h, in.handles, true, &error);
    ASSERT_EQ(error, "(no error)");

    auto withRG = [](const char* name, const char* rg) {
        bamtest::RecordPtr r = bamtest::makeRecord(name, 0, 10, 20);
        if (rg) {
            // A BAM tag of type Z is stored with its terminating NUL, so the length is strlen plus
            // one.
            EXPECT_EQ(bam_aux_append(r.get(), "RG", 'Z', int(strlen(rg) + 1), rg), 0);
        }
        return r;
    };
    EXPECT_EQ(h.readGroupOf(withRG("r", "g1").get(), 0), &h.readGroups[0]);
    const MergedBamHeader& shared = h;
    // The const lookup runs before the non-const one for this input, and both must give the same
    // entry.
    EXPECT_EQ(shared.readGroupOf(withRG("r", "g1").get(), 1), &h.readGroups[2]);
    EXPECT_EQ(h.readGroupOf(withRG("r", "g1").get(), 1), &h.readGroups[2]);
    EXPECT_EQ(h.readGroupOf(withRG("r", "g2").get(), 1)->id, "g2");
    EXPECT_EQ(errorOf([&] { h.readGroupOf(withRG("r7", nullptr).get(), 0); }),
              mergedheaderCat("Read %s from %s has no readgroup\n", {"r7", "a"}));
    // g2 exists in the merged header but only through b, so a record of input 0 that names it has
    // to be refused.
    EXPECT_EQ(errorOf([&] { h.readGroupOf(withRG("r8", "g2").get(), 0); }),
              mergedheaderCat("Read %s from %s has a readgroup %s not present in the BAM header\n",
                  {"r8", "a", "g2"}));
}

TEST(MergedBamHeader, RemovesDuplicateLines) {
    // The repeats are not next to each other, so comparing neighbours would miss them. The first
    // of each value stays in place.
    std::vector<std::string> lines = {"b", "a", "b", "c", "a", "b"};
    removeDuplicateLines(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"b", "a", "c"}));
}

// small.bam split in two by a subsample, the second half given its own read
// group: each record's read group comes from its own input's table.
TEST(MergedBamHeader, MergesTheHalvesOfASplitBam) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string src = bamtest::smallBam();
    const std::string a = dir.file("a.bam"), rest = dir.file("rest.bam"), b = dir.file("b.bam");
    ASSERT_EQ(testsupport::run("samtools view -b -s 7.5 -o " + a + " -U " + rest + " " + src), 0);
    ASSERT_EQ(testsupport::run("samtools addreplacerg -r 'ID:lane2' -r 'SM:sample2' -o " + b + " " +
                               rest),
              0);
    std::unique_ptr<BAMHandle> ha = openBAMHandle(a.c_str(), nullptr, false);
    std::unique_ptr<BAMHandle> hb = openBAMHandle(b.c_str(), nullptr, false);
    MergedBamHeader h;
    std::string error;
    EXPECT_EQ(buildCapturing(h, {ha.get(), hb.get()}, true, &error), "");
    ASSERT_EQ(error, "(no error)");

    // The contigs are samtools' @SQ lines.
    std::string sqLines;
    for (const Contig& c : h.contigs) sqLines += sq(c.name, c.length);
    // The rebuilt lines hold only SN and LN, so this match also depends on the source @SQ lines
    // having no other tags.
    EXPECT_EQ(sqLines, testsupport::checkedCapture("samtools view -H " + src + " | grep '^@SQ'"));
    EXPECT_EQ(h.samples, (std::vector<std::string>{"sample1", "sample2"}));
    EXPECT_EQ(h.rgLines,
              (std::vector<std::string>{"@RG\tID:lane1\tSM:sample1", "@RG\tID:lane2\tSM:sample2"}));

    int counted[2] = {0, 0};
    for (int input = 0; input < 2; ++input) {
        BAMHandle* handle = input == 0 ? ha.get() : hb.get();
        bamtest::HeldRecord rec;
        while (handle->read(&rec.rec) > 0) {
            const ReadGroupInfo* rg = h.readGroupOf(rec, input);
            // a's records belong to sample1, which is met first and gets index 0. addreplacerg
            // overwrites the read group on b's records with lane2, so they lead to sample2 at
            // index 1.
            EXPECT_EQ(rg->sampleIndex, input);
            EXPECT_EQ(rg->header, &h);
            ++counted[input];
        }
    }
    // An empty half would skip the checks in the loop, so both must have yielded records.
    EXPECT_GT(counted[0], 0);
    EXPECT_GT(counted[1], 0);

    // Copied in reverse before the call, because checkContigs rewrites h.contigs. With three
    // contigs each input's numbers would run 2, 1, 0, which is two steps back and two messages, so
    // four lines for both inputs.
    const std::vector<Contig> reference(h.contigs.rbegin(), h.contigs.rend());
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.checkContigs(reference, false), -1);
    EXPECT_EQ(testsupport::lines(testing::internal::GetCapturedStderr()).size(),
              2 * (reference.size() - 1));  // every step back, in both inputs
}

}  // namespace

}  // namespace plx
