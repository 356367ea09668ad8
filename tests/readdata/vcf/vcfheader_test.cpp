/*
 * Tests VCFHeader by parsing small VCF texts, or building headers through calls, and comparing its
 * public fields and written output with exact expected values. Most cases pass through one
 * fixture: text goes to a file in a temporary directory, a handle on that file feeds the header,
 * and bytes left on the handle show where parsing stopped. Writing is checked the same way, by
 * closing the output and reading the file back. Writing also sorts the INFO and FORMAT definitions
 * inside the header, so index-based checks depend on whether a write came before them. The last
 * test runs installed sample files through the same path and has bcftools compare the records.
 */
#include "readdata/vcf/vcfheader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::lines;
using testsupport::readFile;
using testsupport::writeFile;

// The eight fixed columns, without FORMAT and without a newline, so that each test can append
// either its sample columns or the line end.
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

// Gives each test its own directory and the helpers that carry headers to and from files in it.
class VCFHeaderTest : public testing::Test {
  protected:
    // Reads a header from text stored at name (BGZF when it ends in ".gz");
    // rest receives whatever the handle yields afterwards.
    VCFHeader readText(const std::string& text, std::string* rest = nullptr,
                       const std::string& name = "in.vcf") {
        const std::string path = dir.file(name);
        if (name.ends_with(".gz")) {
            auto out = openIOHandle(path.c_str(), "w");
            EXPECT_TRUE(out);
            out->write(text.data(), text.size());
            // The handle must be closed before the file is reopened below, or buffered output
            // might still be missing from it.
            EXPECT_EQ(0, out->close());
        } else {
            writeFile(path, text);
        }
        auto in = openIOHandle(path.c_str(), "r");
        EXPECT_TRUE(in);
        VCFHeader header;
        header.read(in.get());
        // Drains the same handle the header was read from, so rest begins exactly where
        // header.read stopped. Clearing it first lets a test reuse one string for several reads.
        if (rest) {
            rest->clear();
            char buf[4096];
            ssize_t n;
            while ((n = in->read(buf, sizeof buf)) > 0) rest->append(buf, size_t(n));
        }
        return header;
    }

    // Takes a non-const reference because writing reorders the INFO and FORMAT definitions of the
    // header passed in. Each call reuses out.vcf, so the text is returned as a string and not as a
    // path.
    std::string writeText(VCFHeader& header) {
        const std::string path = dir.file("out.vcf");
        auto out = openIOHandle(path.c_str(), "w");
        EXPECT_TRUE(out);
        header.write(out.get());
        EXPECT_EQ(0, out->close());
        return readFile(path);
    }

    // Keeps order and duplicates, so the result can check both the position and the number of
    // definitions.
    static std::vector<std::string> ids(const std::vector<VCFHeader::Definition>& defs) {
        std::vector<std::string> out;
        for (const auto& d : defs) out.push_back(d.id);
        return out;
    }

    testsupport::TempDir dir;
};

TEST_F(VCFHeaderTest, ReadKeepsRawAttributesAndWriteRestoresThem) {
    // Each line covers a separate parsing case: an old version, a key that only begins like
    // fileformat, a meta line without a value, an unclosed bracket, a comma inside quotes, a
    // trailing carriage return or tabs, a missing ID, a repeated ID and a plain comment.
    const std::string text =
        "##fileformat=VCFv4.1\n"
        "##filetype=x\n"
        "##source=prog\n"
        "##note\n"
        "##key=<value\n"
        "##INFO=<ID=X,Number=1,Type=String,Description=\"a, b\">\n"
        "##FILTER=<ID=q10,Description=\"low\">\r\n"
        "##contig=<ID=chr1,length=100>\t\t\n"
        "##ALT=<Description=\"no id\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"one\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"two\">\n"
        "#a comment\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
        "chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\t1/1\n"
        "chr1\t6\t.\tA\tC\t.\t.\t.\tGT\t0/1\t1/1\n";
    std::string rest;
    VCFHeader h = readText(text, &rest);
    EXPECT_EQ(text.substr(text.find("chr1\t5")), rest);

    // The version line is not kept as a meta line, while filetype=x is. The unclosed "<value" is
    // stored as plain text and not parsed as a definition.
    EXPECT_EQ((std::vector<std::string>{"filetype=x", "source=prog", "note", "key=<value"}),
              h.metaLines);
    EXPECT_EQ((std::vector<std::string>{"S1", "S2"}), h.samples);
    ASSERT_EQ(4u, h.sections.size());
    EXPECT_EQ((std::vector<std::string>{"X", "DP", "DP"}), ids(h.sections["INFO"]));
    // Attributes are split at every comma, even inside quotes, so "a, b" becomes two entries. The
    // second keeps its leading space, which is why joining them with commas on output restores the
    // line.
    EXPECT_EQ((std::vector<std::string>{"Number=1", "Type=String", "Description=\"a", " b\""}),
              h.sections["INFO"][0].attributes);
    EXPECT_EQ((std::vector<std::string>{"Description=\"low\""}),
              h.sections["FILTER"][0].attributes);
    EXPECT_EQ((std::vector<std::string>{"length=100"}), h.sections["contig"][0].attributes);
    EXPECT_EQ("", h.sections["ALT"][0].id);

    const char *number, *type, *description;
    // The lookup returns the value of a single attribute, so a description containing a comma ends
    // at that comma: here it is "a with its opening quote only.
    ASSERT_TRUE(h.getInfo("X", number, type, description));
    EXPECT_STREQ("1", number);
    EXPECT_STREQ("String", type);
    EXPECT_STREQ("\"a", description);
    // With two definitions of DP, the first one answers.
    ASSERT_TRUE(h.getInfo("DP", number, type, description));
    EXPECT_STREQ("\"one\"", description);
    // A failed lookup also resets the output pointer to null, so number no longer points at the
    // value for DP.
    EXPECT_FALSE(h.getInfo("AF", number, type, description));
    EXPECT_EQ(nullptr, number);

    // Sections come out in byte order of their names, capitals before lower case, hence contig
    // after INFO. Meta lines follow the sections in their stored order. The version becomes 4.2,
    // the plain comment is gone, and the two DP lines keep their relative order.
    EXPECT_EQ(std::string("##fileformat=VCFv4.2\n"
                          "##ALT=<ID=,Description=\"no id\">\n"
                          "##FILTER=<ID=q10,Description=\"low\">\n"
                          "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"one\">\n"
                          "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"two\">\n"
                          "##INFO=<ID=X,Number=1,Type=String,Description=\"a, b\">\n"
                          "##contig=<ID=chr1,length=100>\n"
                          "##filetype=x\n"
                          "##source=prog\n"
                          "##note\n"
                          "##key=<value\n") +
                  kColumns + "\tFORMAT\tS1\tS2\n",
              writeText(h));

    // Both DP definitions: addInfo rewrites the first, removeInfo drops both.
    h.addInfo("DP", "1", "Integer", "\"new\"");
    // The write above has already sorted INFO to DP, DP, X, so the two DP entries now sit at
    // indexes 0 and 1. Rewriting the first leaves the count at three.
    ASSERT_EQ(3u, h.sections["INFO"].size());
    EXPECT_EQ("Description=\"new\"", h.sections["INFO"][0].attributes[2]);
    EXPECT_EQ("Description=\"two\"", h.sections["INFO"][1].attributes[2]);
    h.removeInfo("DP");
    EXPECT_EQ((std::vector<std::string>{"X"}), ids(h.sections["INFO"]));
}

TEST_F(VCFHeaderTest, ReadLeavesTheHandleAtTheFirstDataLine) {
    const std::string head =
        "##fileformat=VCFv4.2\n##contig=<ID=1>\n" + std::string(kColumns) + "\tFORMAT\tA\n";
    const std::string data = "1\t10\t.\tA\tC\t.\t.\t.\tGT\t0/1\n";
    for (const char* name : {"plain.vcf", "packed.vcf.gz"}) {
        SCOPED_TRACE(name);
        std::string rest;
        // Two records are used so that losing or repeating the first one would show in rest. The
        // compressed variant needs the same exact stop although its bytes are unpacked in blocks.
        VCFHeader h = readText(head + data + data, &rest, name);
        EXPECT_EQ(data + data, rest);
        EXPECT_EQ(1u, h.samples.size());
        // With no records after the column line, the handle must be at its end. Only contig then
        // counts as a section, since the version line creates none.
        h = readText(head, &rest, name);
        EXPECT_EQ("", rest);
        EXPECT_EQ(1u, h.sections.size());
    }
}

// Lines and sample names far beyond the old 4095-byte line buffer are read
// whole, through both kinds of handle.
TEST_F(VCFHeaderTest, LinesOfAnyLengthAreKept) {
    const std::string longMeta = "note=" + std::string(10000, 'm');
    const std::string longDescription = "Description=\"" + std::string(6000, 'd') + "\"";
    const std::string longName(9000, 's');
    std::vector<std::string> samples = {"a", longName};
    // The column line gets long in two ways, through one 9000-character name and through 1500
    // short ones.
    for (int i = 0; i < 1500; ++i) samples.push_back("sample" + std::to_string(i));
    std::string columns = std::string(kColumns) + "\tFORMAT";
    for (const auto& s : samples) columns += "\t" + s;

    const std::string text = "##" + longMeta + "\n##INFO=<ID=L,Number=1," + longDescription +
                             ">\n##after=1\n" + columns + "\n1\t1\t.\tA\tC\t.\t.\t.\n";
    for (const char* name : {"plain.vcf", "packed.vcf.gz"}) {
        SCOPED_TRACE(name);
        std::string rest;
        VCFHeader h = readText(text, &rest, name);
        EXPECT_EQ((std::vector<std::string>{longMeta, "after=1"}), h.metaLines);
        ASSERT_EQ(1u, h.sections["INFO"].size());
        // Index 1 follows Number=1. The description holds no comma, so it stays in one attribute.
        EXPECT_EQ(longDescription, h.sections["INFO"][0].attributes[1]);
        EXPECT_EQ(samples, h.samples);
        EXPECT_EQ("1\t1\t.\tA\tC\t.\t.\t.\n", rest);
        const std::vector<std::string> written = lines(writeText(h));
        EXPECT_EQ(columns, written.back());
    }
}

TEST_F(VCFHeaderTest, ColumnLineWithoutFormatHasNoSamples) {
    // Without samples, FORMAT is left out on output too, so the column line ends at INFO.
    VCFHeader h = readText(std::string(kColumns) + "\n");
    EXPECT_TRUE(h.samples.empty());
    EXPECT_EQ("##fileformat=VCFv4.2\n" + std::string(kColumns) + "\n", writeText(h));
}

TEST_F(VCFHeaderTest, WriteOrdersSectionsAndSortsOnlyInfoAndFormat) {
    VCFHeader h;
    h.addMeta("source", "me");
    h.addInfo("DP", "1", "Integer", "\"d\"");
    h.addInfo("AF", "A", "Float", "\"f\"");
    h.addInfo("AC", "A", "Integer", "\"c\"");
    // The null pointer ends the variable list of key and value pairs. FILTER gets z before a to
    // show that its insertion order survives writing.
    h.addDefinition("FILTER", "z", "Description", "\"z\"", nullptr);
    h.addDefinition("FILTER", "a", "Description", "\"a\"", nullptr);
    h.addStandardFormat("PL");
    h.addStandardFormat("GT");
    h.addDefinition("contig", "chr1", "length", "10", nullptr);
    // A definition with no pairs is written with its ID alone, as <ID=h>.
    h.addDefinition("HAPLO", "h", nullptr);
    h.addDefinition("ALT", "NON_REF", "Description", "\"any\"", nullptr);
    h.addSample("S");

    EXPECT_EQ(std::string("##fileformat=VCFv4.2\n"
                          "##ALT=<ID=NON_REF,Description=\"any\">\n"
                          "##FILTER=<ID=z,Description=\"z\">\n"
                          "##FILTER=<ID=a,Description=\"a\">\n"
                          "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                          "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"The phred-scaled "
                          "genotype likelihoods rounded to the closest integer\">\n"
                          "##HAPLO=<ID=h>\n"
                          "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"c\">\n"
                          "##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">\n"
                          "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
                          "##contig=<ID=chr1,length=10>\n"
                          "##source=me\n") +
                  kColumns + "\tFORMAT\tS\n",
              writeText(h));
    // Sorting is done in place.
    EXPECT_EQ((std::vector<std::string>{"AC", "AF", "DP"}), ids(h.sections["INFO"]));
}

TEST_F(VCFHeaderTest, MetaLines) {
    VCFHeader h;
    h.addMeta("source", "a");
    h.addMeta("sourceX", "b");
    h.addMeta("source", "c");
    h.metaLines.push_back("source");
    // The stored line is cut at 255 characters: "long=" takes five of them, which leaves 250 of
    // the 300 v's.
    h.addMeta("long", std::string(300, 'v').c_str());
    EXPECT_EQ(255u, h.metaLines.back().size());

    // The cursor carries the search position from one call to the next, so it must start at zero
    // and be left alone inside the loop. The key has to match in full up to the equals sign, which
    // rules out both sourceX=b and the bare "source".
    size_t cursor = 0;
    std::vector<std::string> values;
    while (const char* v = h.getMeta("source", cursor)) values.push_back(v);
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), values);
    cursor = 1;
    // A null key matches the line at the cursor and returns it whole, key included. The cursor
    // then moves from 1 to 2.
    EXPECT_STREQ("sourceX=b", h.getMeta(nullptr, cursor));
    EXPECT_EQ(2u, cursor);

    h.removeMeta("source");
    // Removal follows the same matching rule, so the bare "source" stays. The last element is
    // compared with itself, which leaves the position and the count as the real check.
    EXPECT_EQ((std::vector<std::string>{"sourceX=b", "source", h.metaLines.back()}), h.metaLines);
}

TEST_F(VCFHeaderTest, DefinitionLookUpsAndRemoval) {
    VCFHeader h;
    // An odd trailing key is ignored; the first definition with the id is reused.
    h.addDefinition("X", "a", "K1", "v1", "K2", nullptr);
    h.addDefinition("X", "b", "K", "v", nullptr);
    // Pushed directly because addDefinition would reuse the existing "a" and never create a second
    // one.
    h.sections["X"].push_back({"a", {"second"}});
    h.addDefinition("X", "a", "K3", "v3", nullptr);
    // Reusing a definition replaces its attribute list: K1=v1 is gone, not joined by K3=v3.
    EXPECT_EQ((std::vector<std::string>{"K3=v3"}), h.sections["X"][0].attributes);

    size_t cursor = 0;
    // The results point into the section's own vector, so adding definitions may invalidate them.
    // Successive calls go from index 0 to index 2 and then return null.
    EXPECT_EQ(&h.sections["X"][0], h.findDefinition("X", "a", cursor));
    EXPECT_EQ(&h.sections["X"][2], h.findDefinition("X", "a", cursor));
    EXPECT_EQ(nullptr, h.findDefinition("X", "a", cursor));
    // A null id accepts whatever definition is at the cursor, here "b" at index 1.
    cursor = 1;
    EXPECT_EQ(&h.sections["X"][1], h.findDefinition("X", nullptr, cursor));
    cursor = 0;
    EXPECT_EQ(nullptr, h.findDefinition("Y", nullptr, cursor));

    for (const char* id : {"AD", "DP", "GQ", "GT", "PL"}) h.addStandardFormat(id);
    h.addStandardFormat("XX");
    h.addStandardInfo("DP");
    EXPECT_EQ((std::vector<std::string>{"AD", "DP", "GQ", "GT", "PL"}), ids(h.sections["FORMAT"]));
    // DP is a known standard FORMAT id but adds nothing as a standard INFO, just as XX adds
    // nothing above. Here count is used because operator[] would itself create the section.
    EXPECT_EQ(0u, h.sections.count("INFO"));
    const char *number, *type, *description;
    ASSERT_TRUE(h.getFormat("DP", number, type, description));
    EXPECT_STREQ("1", number);
    EXPECT_STREQ("Integer", type);
    EXPECT_STREQ("\"Read depth\"", description);

    h.removeFormat("GQ");
    EXPECT_EQ(4u, h.sections["FORMAT"].size());
    // A null id removes the whole section, key included.
    h.removeDefinition("X", nullptr);
    h.removeDefinition("absent", "a");
    h.removeFormat("absent");
    EXPECT_EQ(0u, h.sections.count("X"));
    // Only FORMAT remains, which also shows that looking up Y and removing from "absent" created
    // no sections.
    EXPECT_EQ(1u, h.sections.size());
}

TEST_F(VCFHeaderTest, MergeAppendsSamplesMetaAndUnknownDefinitions) {
    VCFHeader a = readText(
        "##contig=<ID=1,length=10>\n##INFO=<ID=DP,Number=1,Description=\"mine\">\n"
        "##source=a\n" +
        std::string(kColumns) + "\tFORMAT\tS1\n");
    VCFHeader b = readText(
        "##contig=<ID=1,length=99>\n##INFO=<ID=DP,Number=9,Description=\"other\">\n"
        "##INFO=<ID=AF,Number=A>\n##source=a\n##source=b\n" +
        std::string(kColumns) + "\tFORMAT\tS1\tS2\n");
    std::vector<int> map;
    EXPECT_TRUE(a.merge(b, map));
    // The map gives, for each sample of b, its index in the merged list. Since a already held one
    // sample, S1 and S2 land at 1 and 2; the equal name S1 is appended, not matched.
    EXPECT_EQ((std::vector<int>{1, 2}), map);
    EXPECT_EQ((std::vector<std::string>{"S1", "S1", "S2"}), a.samples);
    EXPECT_EQ((std::vector<std::string>{"source=a", "source=b"}), a.metaLines);
    // For an ID present on both sides the definition in a wins, so length=99 is dropped without
    // failing the merge. Only the new AF is added, and the shared source=a is not repeated.
    EXPECT_EQ((std::vector<std::string>{"length=10"}), a.sections["contig"][0].attributes);
    EXPECT_EQ((std::vector<std::string>{"DP", "AF"}), ids(a.sections["INFO"]));
    EXPECT_EQ("Number=1", a.sections["INFO"][0].attributes[0]);

    // An unknown contig fails the merge; what came before it stays merged.
    VCFHeader c = readText("##ALT=<ID=DEL>\n##contig=<ID=2>\n##note=c\n" + std::string(kColumns) +
                           "\tFORMAT\tS3\n");
    EXPECT_FALSE(a.merge(c, map));
    // The map is refilled, not extended. Its value is 3 because a already held three samples, and
    // it is set even though the merge fails.
    EXPECT_EQ((std::vector<int>{3}), map);
    EXPECT_EQ(1u, a.sections.count("ALT"));
    EXPECT_EQ((std::vector<std::string>{"1"}), ids(a.sections["contig"]));
}

// The first use of a name is kept and later ones get a numbered suffix. In the second case A:1 is
// already taken when the last A is reached, so that one becomes A:2. The return value tells
// whether a name was repeated.
TEST_F(VCFHeaderTest, UniquifySamples) {
    struct Case {
        std::vector<std::string> in, out;
        bool repeated;
    } cases[] = {
        {{"A", "A", "A"}, {"A", "A:1", "A:2"}, true},
        {{"A", "A:1", "A"}, {"A", "A:1", "A:2"}, true},
        {{"A", "A", "A:1"}, {"A", "A:1", "A:1"}, true},
        {{"A", "B"}, {"A", "B"}, false},
        {{}, {}, false},
    };
    for (const Case& c : cases) {
        VCFHeader h;
        h.samples = c.in;
        EXPECT_EQ(c.repeated, h.uniquifySamples()) << testing::PrintToString(c.in);
        EXPECT_EQ(c.out, h.samples);
    }
}

TEST_F(VCFHeaderTest, ContigsByAssembly) {
    // No column line is given here, and the contigs are still parsed from the text that ends after
    // them.
    VCFHeader h = readText(
        "##contig=<ID=chr1,assembly=b37,length=100>\n##contig=<ID=chrM>\n"
        "##contig=<ID=chrX,assembly=hg19>\n##contig=<ID=chrY,length=5,length=7>\n"
        "##contig=<ID=big,length=10249250621>\n");
    auto groups = h.getContigsByAssembly();
    ASSERT_EQ(2u, groups.size());
    auto describe = [](const std::vector<Contig>& cs) {
        std::string s;
        for (const auto& c : cs) s += c.name + ":" + std::to_string(c.length) + " ";
        return s;
    };
    // chrM names no assembly and falls into the group of the contig before it. Its missing length
    // is reported as 4294967295, the largest 32-bit unsigned value.
    EXPECT_EQ("chr1:100 chrM:4294967295 ", describe(groups["b37"]));
    // For a repeated length the last one counts, so chrY gets 7. The length of big does not fit in
    // 32 bits and is capped at the maximum; plain wrapping would have given 1659316029.
    EXPECT_EQ("chrX:4294967295 chrY:7 big:4294967295 ", describe(groups["hg19"]));
    EXPECT_TRUE(VCFHeader().getContigsByAssembly().empty());
}

TEST_F(VCFHeaderTest, IsVcfFile) {
    writeFile(dir.file("a.vcf"), "##fileformat=VCFv4.2\n");
    // The twelve characters of the prefix are enough, with no equals sign, version or newline
    // after them. The next file is one character short and is refused.
    writeFile(dir.file("b.vcf"), "##fileformat");
    writeFile(dir.file("c.vcf"), "##fileforma");
    writeFile(dir.file("d.vcf"), "#CHROM\tPOS\n");
    EXPECT_TRUE(isVcfFile(dir.file("a.vcf").c_str()));
    EXPECT_TRUE(isVcfFile(dir.file("b.vcf").c_str()));
    EXPECT_FALSE(isVcfFile(dir.file("c.vcf").c_str()));
    EXPECT_FALSE(isVcfFile(dir.file("d.vcf").c_str()));
    EXPECT_FALSE(isVcfFile(dir.file("missing.vcf").c_str()));
}

// The sample VCFs of htslib-test: our header holds the same lines as the
// original (the version line aside), reads back to the same bytes, and lets
// bcftools read the original records exactly as under the original header.
TEST_F(VCFHeaderTest, PackageVcfsRoundTrip) {
    const std::string root = "/usr/share/htslib-test/test";
    REQUIRE_PATH(root, R_OK);
    REQUIRE_TOOL("/usr/bin/bcftools");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string p = e.path().string();
        if (p.ends_with(".vcf") && readFile(p).starts_with("##")) files.push_back(p);
    }
    // Directory iteration has no fixed order, so sorting makes runs and their messages repeatable.
    std::sort(files.begin(), files.end());
    // Keeps the test from passing on an empty or nearly empty list.
    ASSERT_GE(files.size(), 8u);

    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const std::string original = readFile(path);
        std::string data;
        VCFHeader h = readText(original, &data);
        const std::string written = writeText(h);

        // The unread data is the tail of the file, so cutting its length off the original leaves
        // just the header lines.
        std::vector<std::string> expected =
            lines(original.substr(0, original.size() - data.size()));
        expected.erase(
            std::remove_if(expected.begin(), expected.end(),
                           [](const std::string& l) { return l.starts_with("##fileformat="); }),
            expected.end());
        expected.push_back("##fileformat=VCFv4.2");
        std::vector<std::string> got = lines(written);
        // Writing groups definitions by section and moves meta lines behind them, so both sides
        // are sorted and only the set of lines, with repeats, is compared.
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(expected, got);

        VCFHeader again = readText(written);
        // Unlike the first comparison this one is exact: output that is read and written again
        // must not change by a byte.
        EXPECT_EQ(written, writeText(again));

        const std::string ours = dir.file("ours.vcf");
        writeFile(ours, written + data);
        // The version line decides how bcftools reads some fields; compare
        // with the original under the same version.
        const std::string reference = dir.file("reference.vcf");
        // Only the first line is replaced, up to its newline, so the records being compared stay
        // untouched.
        std::string originalAs42 = original;
        if (originalAs42.starts_with("##fileformat="))
            originalAs42.replace(0, originalAs42.find('\n'), "##fileformat=VCFv4.2");
        writeFile(reference, originalAs42);
        // Starts as a failure value, so the comparison below runs only if the command reported
        // success.
        int status = -1;
        const std::string records = testsupport::capture(
            "bcftools view -H " + testsupport::quote(reference) + " 2>/dev/null", &status);
        if (status == 0) {  // noroundtrip-out.vcf is meant to be rejected
            EXPECT_EQ(records,
                      testsupport::checkedCapture("bcftools view -H " + testsupport::quote(ours) +
                                                  " 2>/dev/null"));
        }
        // Runs for each file, including those whose records bcftools refused, because the header
        // alone should still be readable.
        testsupport::checkedCapture("bcftools view -h " + testsupport::quote(ours) +
                                    " >/dev/null 2>&1");
    }
}

}  // namespace

}  // namespace plx
