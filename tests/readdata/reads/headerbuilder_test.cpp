/*
 * Checks how a BamHeaderBuilder becomes BAM header text. Most tests fill a MergedBamHeader by
 * hand, lend it to the builder through inputHeader, and compare the result of buildBamHeader with
 * literal text. Where the program's own @PG lines matter, addProgramRecord runs first, since it
 * resolves the input chains into the builder's pgLines and chainEnds that the build then uses. The
 * last two tests merge real files, write the header through BAMImpl and have samtools read it
 * back.
 */
#include "readdata/reads/headerbuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/bam_fixtures.h"
#include "base/errorformat.h"
#include "readdata/bam/bamimpl.h"
#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

using testsupport::errorOf;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

std::string cat(const char* fmt, std::initializer_list<ErrorArg> args = {}) {
    return fillErrorFormat(translateErrorFormat(fmt), args);
}

// A merged header that holds only @PG records, each with its input index,
// and handles that lend their paths ("in0", "in1", ...).
struct PgInputs {
    // The second half of each pair indexes merged.inputs, so a line tagged 1 is reported against
    // "in1". merged holds raw pointers into handles, and builder points at this object's own
    // merged, so a moved PgInputs would still refer to the old one.
    explicit PgInputs(const std::vector<std::pair<std::string, int32_t>>& lines, int inputs = 2) {
        for (int i = 0; i < inputs; ++i) {
            handles.push_back(std::make_unique<BAMImpl>(("in" + std::to_string(i)).c_str()));
            merged.inputs.push_back(handles.back().get());
        }
        merged.pgLinesByInput = lines;
        builder.inputHeader = &merged;
    }
    std::vector<std::unique_ptr<BAMImpl>> handles;
    MergedBamHeader merged;
    BamHeaderBuilder builder;
};

TEST(HeaderBuilder, FormatsHeaderLines) {
    // The old content must be replaced, not appended to. ID comes first whatever its place in the
    // map, and the other tags follow in key order, hence LB before SM.
    std::string out = "old text";
    EXPECT_EQ(formatHeaderLine(out, "RG", {{"SM", "s"}, {"ID", "x"}, {"LB", "l"}}),
              "@RG\tID:x\tLB:l\tSM:s");
    EXPECT_EQ(formatHeaderLine(out, "CO", {}), "@CO");
    EXPECT_EQ(formatProgramLine(out, {{"PN", "p"}, {"CL", "a b"}}), "@PG\tCL:a b\tPN:p");
    std::ostringstream stream;
    writeHeaderLines(stream, {"@CO\ta", "@CO\tb"});
    EXPECT_EQ(stream.str(), "@CO\ta\n@CO\tb\n");
}

TEST(HeaderBuilder, BuildsTheTextFromDefaultsAndOverrides) {
    MergedBamHeader merged;
    // 4000000000 exceeds the signed 32-bit maximum of 2147483647 but fits uint32_t, so a signed
    // conversion on the way would show up. c2 has no entry in sqRecords and gets a line with SN
    // and LN alone.
    merged.contigs = {{"c1", 0, 100}, {"c2", 0, 4000000000u}};
    merged.sqRecords["c1"].tags = {{"SN", "c1"}, {"LN", "100"}, {"UR", "u"}, {"M5", "m"}};
    merged.rgLines = {"@RG\tID:g\tSM:s"};
    merged.pgLines = {"@PG\tID:input"};
    merged.coLines = {"@CO\tc"};
    merged.otherLines = {"@XX\to"};
    BamHeaderBuilder b;
    b.inputHeader = &merged;

    bamtest::HeaderPtr h(buildBamHeader(b));
    const std::string expected =
        "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:c1\tLN:100\tM5:m\tUR:u\n@SQ\tSN:c2\tLN:4000000000\n"
        "@RG\tID:g\tSM:s\n@CO\tc\n@XX\to\n";  // no fallback to the input @PG lines
    EXPECT_EQ(std::string(h->text), expected);
    EXPECT_EQ(h->l_text, expected.size());
    ASSERT_EQ(h->n_targets, 2);
    EXPECT_STREQ(h->target_name[1], "c2");
    EXPECT_EQ(h->target_len[1], 4000000000u);

    // Each section set on the builder replaces the merged one as a whole: the new x contig drives
    // out c1 and c2 in both the text and the target table.
    b.hdLine = "@HD\tVN:1.6\tSO:coordinate";
    b.contigs = {{"x", 0, 5}};
    b.rgLines = {"@RG\tID:z"};
    b.coLines = {"@CO\td"};
    b.otherLines = {"@YY\tp"};
    b.pgLines = {"@PG\tPN:q\tID:p"};  // one line: kept as written
    h.reset(buildBamHeader(b));
    EXPECT_EQ(std::string(h->text),
              "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:x\tLN:5\n@RG\tID:z\n@PG\tPN:q\tID:p\n@CO\td\n"
              "@YY\tp\n");
    EXPECT_EQ(h->n_targets, 1);
}

TEST(HeaderBuilder, DeduplicatesProgramLinesWhenNoRecordWasAdded) {
    struct Case {
        Lines in;
        Lines out;
    };
    // In the second case the three x lines form one group. The first keeps x, the second wants
    // x-1, which another input line holds, so the suffix is added again to give x-1-1, and the
    // third becomes x-2. The x-1 group follows with its ID intact, and the line without an ID is
    // dropped.
    const Case cases[] = {
        {{"@PG\tID:x\tPN:a", "@PG\tPN:b\tID:x", "@PG\tID:y"},
         {"@PG\tID:x\tPN:a", "@PG\tID:x-1\tPN:b", "@PG\tID:y"}},
        // groups keep their first line's place; a taken suffix repeats
        {{"@PG\tID:x", "@PG\tID:x-1", "@PG\tID:x", "@PG\tID:x", "@PG\tPN:noid"},
         {"@PG\tID:x", "@PG\tID:x-1-1", "@PG\tID:x-2", "@PG\tID:x-1"}},
    };
    for (const Case& c : cases) {
        BamHeaderBuilder b;
        // No inputHeader is set, so the text is this line followed by the @PG lines, and begin() +
        // 1 below skips it.
        b.hdLine = "@HD";
        b.pgLines = c.in;
        bamtest::HeaderPtr h(buildBamHeader(b));
        Lines got = testsupport::lines(h->text);
        EXPECT_EQ(Lines(got.begin() + 1, got.end()), c.out);
    }
}

TEST(HeaderBuilder, MergesInputProgramChains) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int32_t>> input;
        std::string id;
        Lines pgLines;
        std::set<std::string> chainEnds;
    };
    auto me = [](const std::string& id, const std::string& pp) {
        return "@PG\tID:" + id + "\tCL:plx run\tPN:plx\tPP:" + pp + "\tVN:1.0";
    };
    // Records with equal tags and equal parents collapse onto the smaller ID: bwa.1 beats bwa.2,
    // and c beats the input's plx, which frees plx for the new record. Children of a dropped
    // record are repointed, so d's PP changes from b to a. Different records sharing an ID are
    // split, with the new ID built from PN if there is one (aln_1) or else from the old ID (q_1).
    // One program record is then added per chain end, in the set's sorted order, with _1, _2 and
    // so on once the plain ID is used.
    const Case cases[] = {
        {"same record under two IDs",
         {{"@PG\tID:bwa.2\tPN:bwa", 0}, {"@PG\tPN:bwa\tID:bwa.1", 1}},
         "plx",
         {"@PG\tID:bwa.1\tPN:bwa", me("plx", "bwa.1")},
         {"bwa.1"}},
        {"two records under one ID",
         {{"@PG\tID:p\tPN:aln\tVN:2", 0},
          {"@PG\tID:p\tPN:aln\tVN:1", 1},
          {"@PG\tID:q\tVN:1", 0},
          {"@PG\tID:q\tVN:2", 1}},
         "plx",
         {"@PG\tID:q\tVN:1", "@PG\tID:q_1\tVN:2", "@PG\tID:p\tPN:aln\tVN:1",
          "@PG\tID:aln_1\tPN:aln\tVN:2", me("plx", "aln_1"), me("plx_1", "p"), me("plx_2", "q"),
          me("plx_3", "q_1")},
         {"aln_1", "p", "q", "q_1"}},
        {"equal chains merge",
         {{"@PG\tID:a\tPN:x", 0},
          {"@PG\tID:plx\tPN:y\tPP:a", 0},
          {"@PG\tID:b\tPN:x", 1},
          {"@PG\tID:c\tPN:y\tPP:b", 1},
          {"@PG\tID:d\tPN:z\tPP:b", 1}},
         "plx",
         {"@PG\tID:a\tPN:x", "@PG\tID:c\tPN:y\tPP:a", "@PG\tID:d\tPN:z\tPP:a", me("plx", "c"),
          me("plx_1", "d")},
         {"c", "d"}},
        {"the program ID taken",
         {{"@PG\tID:plx\tPN:a", 0}, {"@PG\tID:z\tPN:b", 1}},
         "plx",
         {"@PG\tID:plx\tPN:a", "@PG\tID:z\tPN:b", me("plx_1", "plx"), me("plx_2", "z")},
         {"plx", "z"}},
        {"no input records", {}, "plx", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PgInputs in(c.input);
        addProgramRecord(in.builder, c.id, "plx run", "");
        EXPECT_EQ(in.builder.pgLines, c.pgLines);
        EXPECT_EQ(in.builder.chainEnds, c.chainEnds);
        bamtest::HeaderPtr h(buildBamHeader(in.builder));
        EXPECT_EQ(std::string(h->text).find("@PG") != std::string::npos, !c.pgLines.empty());
    }

    // A second program joins the same chain ends; a program name wins as PN.
    PgInputs in({{"@PG\tID:a", 0}});
    // An empty last argument makes the ID serve as PN. Both records carry PP:a because the first
    // call's plx does not become a chain end for the second.
    addProgramRecord(in.builder, "plx", "one", "");
    addProgramRecord(in.builder, "plx", "two", "other");
    EXPECT_EQ(in.builder.pgLines, (Lines{"@PG\tID:a", "@PG\tID:plx\tCL:one\tPN:plx\tPP:a\tVN:1.0",
                                         "@PG\tID:plx_1\tCL:two\tPN:other\tPP:a\tVN:1.0"}));
}

TEST(HeaderBuilder, RejectsInvalidInputProgramLines) {
    struct Case {
        std::vector<std::pair<std::string, int32_t>> input;
        std::string error;
    };
    // IDs and PP are judged within one input: a repeated ID with different tags fails inside in0,
    // and a PP naming a record found only in in1 is invalid for in0. In the last case c is a sound
    // root, which must not hide the loop between a and b.
    const Case cases[] = {
        {{{"@PG\tID:a", 0}, {"@PG\tPN:x", 1}},
         cat("BAM file %s has \"@PG\" line that doesn't contain 'ID'\n", {"in1"})},
        {{{"@PG\tID:a\tPN:x", 0}, {"@PG\tID:a\tPN:y", 0}},
         cat("BAM file %s has duplicated \"@PG\" lines for 'ID' %s\n", {"in0", "a"})},
        {{{"@PG\tID:a", 1}, {"@PG\tID:b\tPP:a", 0}},
         cat("BAM file %s has \"@PG\" line that has invalid 'PP' %s\n", {"in0", "a"})},
        {{{"@PG\tID:c", 1}, {"@PG\tID:a\tPP:b", 1}, {"@PG\tID:b\tPP:a", 1}},
         cat("BAM file %s has \"@PG\" lines that contains 'PP' attributes that create a cycle\n",
             {"in1"})},
    };
    for (const Case& c : cases) {
        PgInputs in(c.input);
        EXPECT_EQ(errorOf([&] { addProgramRecord(in.builder, "plx", "cl", ""); }), c.error);
        // A rejected input leaves the builder as it was, with no half-merged lines or reserved
        // IDs.
        EXPECT_TRUE(in.builder.pgLines.empty());
        EXPECT_TRUE(in.builder.programIds.empty());
    }
}

// The header of a BAM written through BAMImpl: samtools reads back exactly
// the built text, and the @PG chain ends at this program.
// With !mustBuild, inputs the merged header rejects give false.
bool expectWritableHeader(const std::vector<std::string>& sources, const TempDir& dir,
                          bool mustBuild = true) {
    std::vector<std::unique_ptr<BAMHandle>> handles;
    std::vector<BAMHandle*> inputs;
    for (const std::string& s : sources) {
        handles.push_back(openBAMHandle(s.c_str(), nullptr, false));
        inputs.push_back(handles.back().get());
    }
    MergedBamHeader merged;
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { merged.build(inputs, true); });
    // The capture must end before the early return below, because googletest allows only one
    // stderr capturer at a time and the next call starts another.
    const std::string messages = testing::internal::GetCapturedStderr();
    if (!mustBuild && error != "(no error)") return false;
    EXPECT_EQ(error, "(no error)");
    EXPECT_EQ(messages, "");
    BamHeaderBuilder b;
    b.inputHeader = &merged;
    addProgramRecord(b, "plenarix-test", "plenarix test --in x", "");
    bamtest::HeaderPtr h(buildBamHeader(b));

    const std::string out = dir.file("out.bam");
    {
        BAMImpl writer(out.c_str());
        writer.open("w");
        writer.setHeader(h.get());
        EXPECT_GE(writer.writeHeader(), 0);
        // h still owns this header and its text is compared below, so the writer gives up the
        // pointer before it closes.
        writer.setHeader(nullptr);
        EXPECT_EQ(writer.close(), 0);
    }
    EXPECT_EQ(testsupport::run("samtools quickcheck " + out), 0);
    EXPECT_EQ(testsupport::checkedCapture("samtools view --no-PG -H " + out), std::string(h->text));
    // Every input chain end gets one line of this program.
    const Lines ours = testsupport::lines(testsupport::checkedCapture(
        "samtools view --no-PG -H " + out + " | grep 'ID:plenarix-test' || true"));
    // Suffixed IDs such as plenarix-test_1 match the grep too. grep exits with 1 when nothing
    // matches, and "|| true" hides that so a header without @PG lines can compare zero with zero.
    EXPECT_EQ(ours.size(), b.chainEnds.size());
    return true;
}

TEST(HeaderBuilder, OutputHeaderOfASplitBamReadsBackInSamtools) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string src = bamtest::smallBam();
    // In "-s 3.5" the 3 is the seed and .5 the fraction kept. The sampled reads go to a and the
    // others to rest through -U, so both start from the same source header.
    const std::string a = dir.file("a.bam"), rest = dir.file("rest.bam"), b = dir.file("b.bam");
    // b's chain gains a record of its own, so the merged chains fork.
    ASSERT_EQ(testsupport::run("samtools view -b -s 3.5 -o " + a + " -U " + rest + " " + src), 0);
    ASSERT_EQ(testsupport::run("samtools addreplacerg -r 'ID:lane2' -r 'SM:sample2' -o " + b + " " +
                               rest),
              0);
    expectWritableHeader({a, b}, dir);
}

TEST(HeaderBuilder, OutputHeadersOfPackageBamsReadBackInSamtools) {
    REQUIRE_SAMTOOLS();
    const std::vector<std::string> bams = testsupport::packageBams();
    REQUIRE_AVAILABLE(!bams.empty(), "htslib-test / samtools-test BAMs are missing");
    int used = 0;
    for (const std::string& bam : bams) {
        SCOPED_TRACE(bam);
        TempDir dir;
        if (!expectWritableHeader({bam}, dir, false)) continue;
        ++used;
    }
    // Rejected files are skipped, so without this the test would pass even if no header had been
    // written.
    EXPECT_GT(used, 0);
}

}  // namespace

}  // namespace plx
