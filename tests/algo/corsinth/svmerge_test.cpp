// The end of a Corsinth run: the SV stage's file names, the masked merge of
// small variants and SVs (read back by bcftools and tabix), the removal of
// intermediates and the joins of sharded runs' partial files.
#include "algo/corsinth/svmerge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/lineio.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfsort.h"
#include "readdata/vcf/vcfwriter.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::errorOf;
using testsupport::quote;
using testsupport::TempDir;

namespace fs = std::filesystem;

// The first sample columns and the contig order set here carry through to the merged file. ECNT is
// defined in this header and not in kSvHeader, while SVTYPE and ALT DEL are defined in kSvHeader
// and not here, so a merged header that shows all of them must have drawn on both inputs.
const char kSmallHeader[] =
    "##fileformat=VCFv4.2\n"
    "##PlenarixCommandLine.Corsinth=<ID=Corsinth,Version=\"1.0\",Date=\"2024-01-01T00:00:00Z\","
    "CommandLine=\"driver --algo Corsinth out.vcf.gz\">\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"Events in this haplotype\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##contig=<ID=chr1,length=30000>\n"
    "##contig=<ID=chr2,length=30000>\n"
    "##contig=<ID=chr3,length=30000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// Has the same two sample columns in the same order as kSmallHeader, so lines from sv() and
// small() fit under one header. It declares chr1 and chr2 but not chr3.
const char kSvHeader[] =
    "##fileformat=VCFv4.2\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of SV\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise SV\">\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Interval around POS\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Interval around END\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##contig=<ID=chr1,length=30000>\n"
    "##contig=<ID=chr2,length=30000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// A small-variant line; REF of refLength bases.
std::string small(const char* chrom, int pos, const char* id, int refLength = 1) {
    // The REF length gives the record its extent: pos 890 with refLength 10 covers the 0-based
    // range [889, 899). The ID in the third column is what ids() reads back, so tests give their
    // records distinct names. No newline is added here; vcf() and writeShards() do that.
    return std::string(chrom) + "\t" + std::to_string(pos) + "\t" + id + "\t" +
           std::string(size_t(refLength), 'A') + "\tC\t50\tPASS\tECNT=1\tGT\t0/1\t0/0";
}

// REF is the single base N, so the deletion's extent has to come from the END in info. That text
// is appended after "SVTYPE=DEL;" and must therefore start with a key and not with a semicolon.
std::string sv(const char* chrom, int pos, const char* id, const char* filter,
               const std::string& info) {
    return std::string(chrom) + "\t" + std::to_string(pos) + "\t" + id + "\tN\t<DEL>\t100\t" +
           filter + "\tSVTYPE=DEL;" + info + "\tGT\t./.\t./.";
}

// Gives each test a directory of its own, a small indexed reference and helpers that write inputs
// and read outputs back. Tests write with vcf(), run a merge, call commitOutputs() and then
// compare through ids() or text().
class SVMerge : public ::testing::Test {
  protected:
    // Builds the FASTA and its .fai by hand. The index columns are name, length, offset of the
    // first base, bases per row and bytes per row, and they must agree with the rows written in
    // the loop.
    void SetUp() override {
        // Three contigs of 30000 bases; the records need only their names.
        std::ofstream fa(dir.file("ref.fa")), fai(dir.file("ref.fa.fai"));
        const std::string row(60, 'A');
        // Byte position in the FASTA, moved past the title before it is stored and past the
        // sequence afterwards. The title ">chr1" with its newline is 6 bytes, so chr1 starts at 6;
        // 500 rows of 61 bytes plus the next title put chr2 at 30512 and chr3 at 61018.
        uint64_t offset = 0;
        for (const char* name : {"chr1", "chr2", "chr3"}) {
            const std::string title = std::string(">") + name + "\n";
            offset += title.size();
            fa << title;
            // 500 rows of 60 bases make the 30000 that the index, the VCF headers and the contig
            // lists state; change one and the others must follow.
            for (int i = 0; i < 500; ++i) fa << row << "\n";
            fai << name << "\t30000\t" << offset << "\t60\t61\n";
            offset += 500 * 61;
        }
        // Both streams are closed before FAHandle opens the files, since text still in their
        // buffers would not be on disk yet.
        fa.close();
        fai.close();
        reference = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
    }

    // A VCF of the header and lines: plain text, or for a ".gz" name
    // BGZF-compressed and indexed by our sorter.
    std::string vcf(const std::string& name, const std::string& header,
                    const std::vector<std::string>& lines) {
        // The suffix decides more than the format. A plain file keeps its lines in the order
        // given, which the tests of unsorted or malformed input depend on, while a ".gz" name
        // sends the lines through the sorter.
        const bool compressed = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        // The sorter needs a plain input file, so a compressed file's text goes to "name.gz.txt"
        // first and is deleted once the sorted output is committed.
        const std::string text = dir.file(compressed ? name + ".txt" : name);
        std::string body = header;
        for (const std::string& line : lines) body += line + "\n";
        testsupport::writeFile(text, body);
        if (!compressed) return text;
        // The sort order comes from this list and not from the header, so chr3 is known here even
        // for a file whose header does not declare it.
        const std::vector<Contig> contigs{
            {"chr1", 0, 30000}, {"chr2", 0, 30000}, {"chr3", 0, 30000}};
        sortVcfFiles("test", contigs, {text}, dir.file(name).c_str(), dir.path, nullptr, nullptr);
        // The sorted file must be committed before the caller uses it under its final name, and
        // before the source text is removed.
        testsupport::commitOutputs();
        fs::remove(text);
        return dir.file(name);
    }

    // The whole text of a plain or BGZF file.
    static std::string text(const std::string& path) {
        std::unique_ptr<IOHandle> handle = openIOHandle(path.c_str(), "r");
        // EXPECT and not ASSERT, because a fatal assertion can be used only in a function
        // returning void. A failed open is reported, the loop below is skipped through its handle
        // check, and the caller gets an empty string.
        EXPECT_TRUE(handle) << path;
        std::string all, line;
        while (handle && readLine(handle.get(), line) > 0) all += line;
        return all;
    }

    // The IDs of the data lines, in order, joined by ' '.
    static std::string ids(const std::string& path) {
        std::string out;
        // Reads the file as text, without the index. A record written twice shows up twice in the
        // result, so a comparison with the expected string also catches duplicates and wrong
        // order.
        for (const std::string& line : testsupport::lines(text(path))) {
            if (line.empty() || line[0] == '#') continue;
            out += (out.empty() ? "" : " ") + testsupport::splitTabs(line)[2];
        }
        return out;
    }

    // The request shared by the merge tests, always writing to out.vcf.gz in the test's directory.
    // Evidence paths and the "given" flags stay at their defaults; tests about removal set them on
    // the returned object.
    SVOutputMerge merge(const std::string& smallPath, const std::string& svPath, int32_t ext) {
        SVOutputMerge m;
        m.smallVcfPath = smallPath;
        m.svVcfPath = svPath;
        m.outputPath = dir.file("out.vcf.gz");
        m.maskExt = ext;
        // A borrowed pointer: the fixture keeps the reference, which has to stay alive until
        // mergeSVOutputs() returns.
        m.reference = reference.get();
        // Inputs survive the merge by default, so a test can use one input file in several merges.
        // The removal tests switch this off.
        m.keepTmpOutput = true;
        return m;
    }

    // Declared before reference, so it is destroyed after it and the handle on ref.fa is gone
    // before the directory object is.
    TempDir dir;
    std::unique_ptr<FAHandle> reference;
};

// Start is POS-1, plus the lower CIPOS bound if IMPRECISE, minus ext; end is END, plus the upper
// CIEND bound if IMPRECISE, plus ext. For POS 1000, CIPOS -100, CIEND 200, END 2000 and ext 10
// this gives 999-100-10=889 and 2000+200+10=2210. The end is clamped before ext is added: END 60
// with CIEND -200 becomes 0, then 5 with ext 5. That case also shows that a mask's end can lie
// before its start, here 44 and 5.
TEST(SVMaskRange, ImpreciseBoundsAndExtension) {
    struct Case {
        const char* line;
        // The expected start and end are 0-based and half-open, while POS in the line is 1-based.
        int32_t ext, start, end;
    } cases[] = {
        // Precise: [POS-1, END) or [POS-1, POS-1+len(REF)); CI bounds ignored.
        {"chr1\t1000\t.\tN\t<DEL>\t.\tPASS\tEND=2000;CIPOS=-50,50\t", 0, 999, 2000},
        {"chr1\t1000\t.\tACGT\tA\t.\tPASS\t.", 0, 999, 1003},
        {"chr1\t1000\t.\tN\t<DEL>\t.\tPASS\tEND=2000", 100, 899, 2100},
        // IMPRECISE: CIPOS lower bound, CIEND upper bound.
        {"chr1\t1000\t.\tN\t<DEL>\t.\tPASS\tIMPRECISE;CIPOS=-100,40;CIEND=-30,200;END=2000", 10,
         889, 2210},
        // Bounds that reach before the contig's start are clamped at 0.
        {"chr1\t50\t.\tN\t<DEL>\t.\tPASS\tCIPOS=-100,100;IMPRECISE;END=60", 0, 0, 60},
        {"chr1\t50\t.\tN\t<DEL>\t.\tPASS\tIMPRECISE;END=60;CIEND=-10,-200", 5, 44, 5},
        // A CIEND without an upper bound leaves END; the ',' of a later
        // field is not its bound.
        {"chr1\t1000\t.\tN\t<DEL>\t.\tPASS\tIMPRECISE;CIEND=7;END=2000;X=1,300", 0, 999, 2000},
        // ext not above the start: the mask starts at 0.
        {"chr1\t100\t.\tN\t<DEL>\t.\tPASS\tEND=200", 99, 0, 299},
        {"chr1\t100\t.\tN\t<DEL>\t.\tPASS\tEND=200", 98, 1, 298},
    };
    for (const Case& c : cases) {
        // A writable copy for the parser, made anew for each case. The literal stays untouched and
        // can still be printed in the failure messages below.
        std::string line = c.line;
        VCFRecordView view;
        // Zero means the line was parsed. The assertion is fatal because a range computed from an
        // unparsed view would say nothing.
        ASSERT_EQ(parseVcfLine(view, line.data()), 0) << c.line;
        const SVMaskRange mask = computeSVMaskRange(view, c.ext);
        EXPECT_EQ(mask.start, c.start) << c.line;
        EXPECT_EQ(mask.end, c.end) << c.line;
    }
}

// With SV 1000-2000 and ext 100 the mask is [899, 2100). Position 899 (0-based 898) stays and 900
// goes; 2100 goes and 2101 stays. A 10-base REF at 890 covers [889, 899) and merely touches the
// mask, while at 891 it covers [890, 900) and is dropped. With ext 0 masking is off altogether, so
// s1500 stays although it lies inside sv1.
TEST_F(SVMerge, MaskingAndOrder) {
    struct Case {
        const char* what;
        // Bases added on both sides of an SV's range; zero turns masking off and does not just
        // leave the range unwidened.
        int32_t ext;
        // The small variants must be listed in genome order. The SVs need not be: the first case
        // gives chr2 before chr1 and expects them sorted.
        std::vector<std::string> smalls, svs;
        // The IDs in output order. While SVs are pending, the last one written and the next one
        // are what masks: "between" at 3000 lies inside "wide" but outside b and c, so it stays.
        // Once none is pending, the last two written count, so x still masks position 2000 when y
        // is the final SV. Adding z on chr2 keeps an SV pending, and the same record then
        // survives.
        const char* expected;
    } cases[] = {
        {"no extension: nothing masked; at one start the SV goes first; SVs are sorted",
         0,
         {small("chr1", 100, "s100"), small("chr1", 1000, "s1000"), small("chr1", 1500, "s1500"),
          small("chr2", 50, "t50")},
         {sv("chr2", 10, "sv2", "PASS", "END=20"), sv("chr1", 1000, "sv1", "PASS", "END=2000")},
         "s100 sv1 s1000 s1500 sv2 t50"},
        {"precise SV masks [POS-1-ext, END+ext) of its own contig",
         100,
         {small("chr1", 890, "del_touching", 10), small("chr1", 891, "del_into", 10),
          small("chr1", 899, "edge_before"), small("chr1", 900, "first_in"),
          small("chr1", 2100, "last_in"), small("chr1", 2101, "after"),
          small("chr2", 1500, "other")},
         {sv("chr1", 1000, "sv1", "PASS", "CIPOS=-500,500;END=2000")},
         "del_touching edge_before sv1 after other"},
        {"imprecise SV widened by CIPOS lower and CIEND upper bounds",
         10,
         {small("chr1", 889, "before"), small("chr1", 890, "first_in"),
          small("chr1", 2210, "last_in"), small("chr1", 2211, "after")},
         {sv("chr1", 1000, "sv1", "PASS", "IMPRECISE;CIPOS=-100,100;CIEND=-50,200;END=2000")},
         "before sv1 after"},
        {"only PASS and '.' SVs are written and mask",
         100,
         {small("chr1", 1500, "under_lowqual"), small("chr1", 3050, "under_dot")},
         {sv("chr1", 1000, "lowqual", "LowQual", "END=2000"),
          sv("chr1", 3000, "dot", ".", "END=3100")},
         "under_lowqual dot"},
        {"an SV further away than the last written one does not mask",
         100,
         {small("chr1", 3000, "between"), small("chr1", 7000, "after_all")},
         {sv("chr1", 1000, "wide", "PASS", "END=10000"), sv("chr1", 2000, "b", "PASS", "END=2100"),
          sv("chr1", 5000, "c", "PASS", "END=5100")},
         "wide b between c after_all"},
        {"once the SVs run out, the last two written mask",
         100,
         {small("chr1", 2000, "under_x")},
         {sv("chr1", 1000, "x", "PASS", "END=3000"), sv("chr1", 1100, "y", "PASS", "END=1200")},
         "x y"},
        {"while SVs are pending, the one before the last does not mask",
         100,
         {small("chr1", 2000, "under_x")},
         {sv("chr1", 1000, "x", "PASS", "END=3000"), sv("chr1", 1100, "y", "PASS", "END=1200"),
          sv("chr2", 10, "z", "PASS", "END=20")},
         "x y under_x z"},
    };
    // Each case overwrites the same two inputs and the same output, so nothing from an earlier
    // case may be compared after this loop body ends.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string smallPath = vcf("small.vcf", kSmallHeader, c.smalls);
        const std::string svPath = vcf("sv.vcf", kSvHeader, c.svs);
        mergeSVOutputs(merge(smallPath, svPath, c.ext));
        // The merged file is read back only after this commit; without it the check could not rely
        // on finding the new output under its final name.
        testsupport::commitOutputs();
        EXPECT_EQ(ids(dir.file("out.vcf.gz")), c.expected);
    }
}

// The merged output as bcftools and tabix read it, and what is removed.
TEST_F(SVMerge, OutputReadByBcftoolsAndTabixAndIntermediatesRemoved) {
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    // With ext 100 the PASS deletion masks [899, 2100) on chr1: s1 at 500 lies before it and
    // "masked" at 1500 inside it.
    const std::string smallPath =
        vcf("pre.vcf.gz", kSmallHeader,
            {small("chr1", 500, "s1"), small("chr1", 1500, "masked"), small("chr2", 40, "s2")});
    const std::string svPath = vcf("run_sv.vcf.gz", kSvHeader,
                                   {sv("chr1", 1000, "sv1", "PASS", "END=2000"),
                                    sv("chr2", 100, "sv2", "LowQual", "END=300")});
    const std::string data = vcf("data.vcf.gz", kSvHeader, {});
    const std::string mate = vcf("mate.vcf.gz", kSvHeader, {});
    // Removal is decided per file from the flags set below. The small-variant VCF and the mate
    // evidence are marked as given and must survive; the SV file and the data evidence carry no
    // such mark and must go, indexes included.
    SVOutputMerge m = merge(smallPath, svPath, 100);
    m.keepTmpOutput = false;
    m.smallVcfGiven = true;  // pre_output
    m.dataEvidencePath = data;
    m.mateEvidencePath = mate;
    m.mateEvidenceGiven = true;
    mergeSVOutputs(m);
    testsupport::commitOutputs();

    const std::string out = quote(m.outputPath);
    // The sample order is that of the small-variant header.
    EXPECT_EQ(testsupport::checkedCapture("bcftools query -l " + out), "TUMOR\nNORMAL\n");
    // "masked" is missing because sv1 covers it, and sv2 because its filter is LowQual.
    EXPECT_EQ(testsupport::checkedCapture("bcftools query -f '%ID\\n' " + out), "s1\nsv1\ns2\n");
    // The SV definitions came along with the small-variant header.
    const std::string header = testsupport::checkedCapture("bcftools view -h " + out);
    // SVTYPE and ALT DEL come from the SV input, ECNT from the small-variant input, so the three
    // checks together show a union of both headers.
    EXPECT_NE(header.find("##INFO=<ID=SVTYPE"), std::string::npos) << header;
    EXPECT_NE(header.find("##ALT=<ID=DEL"), std::string::npos) << header;
    EXPECT_NE(header.find("##INFO=<ID=ECNT"), std::string::npos) << header;
    // The index covers the SV through its END.
    EXPECT_EQ(testsupport::checkedCapture("tabix " + out + " chr1:1900-1950 | cut -f3"), "sv1\n");
    // sv2 starts at chr2:100, inside the queried region, so it would be listed here had it been
    // written.
    EXPECT_EQ(testsupport::checkedCapture("tabix " + out + " chr2:1-100 | cut -f3"), "s2\n");

    EXPECT_TRUE(fs::exists(smallPath) && fs::exists(smallPath + ".tbi"));
    // False only if neither the file nor its index is left, so a forgotten .tbi fails the test as
    // well.
    EXPECT_FALSE(fs::exists(svPath) || fs::exists(svPath + ".tbi"));
    EXPECT_FALSE(fs::exists(data) || fs::exists(data + ".tbi"));
    EXPECT_TRUE(fs::exists(mate) && fs::exists(mate + ".tbi"));
}

TEST_F(SVMerge, KeepTmpOutputAndCreatedSmallVcf) {
    // The inputs are written anew in each pass, since the pass with keep false deletes them. No
    // "given" flag is set, so the one switch decides for all three files.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keep_tmp_output" : "temporary small-variant VCF");
        const std::string smallPath = vcf("pre.vcf.gz", kSmallHeader, {small("chr1", 5, "s")});
        // An SV file with a header and no records is a valid input: the merge then passes the
        // small variants through.
        const std::string svPath = vcf("sv.vcf.gz", kSvHeader, {});
        const std::string data = vcf("data.vcf.gz", kSvHeader, {});
        SVOutputMerge m = merge(smallPath, svPath, 0);
        m.keepTmpOutput = keep;
        m.dataEvidencePath = data;
        mergeSVOutputs(m);
        testsupport::commitOutputs();
        EXPECT_EQ(ids(m.outputPath), "s");
        for (const std::string& path : {smallPath, svPath, data}) {
            EXPECT_EQ(fs::exists(path), keep) << path;
            EXPECT_EQ(fs::exists(path + ".tbi"), keep) << path;
        }
    }
}

TEST_F(SVMerge, BadInputsNameTheFileAndLeaveNoOutput) {
    // Plain names are used for the inputs, so vcf() writes the lines as they are and the faults
    // reach mergeSVOutputs() instead of the sorter.
    const std::string goodSmall = vcf("small.vcf", kSmallHeader, {small("chr1", 5, "s")});
    const std::string goodSv = vcf("sv.vcf", kSvHeader, {sv("chr1", 1, "v", "PASS", "END=10")});
    // The padding alone is 65536 bytes, so the line goes over the limit of 65535 whatever its
    // other columns add.
    const std::string longInfo = "END=10;X=" + std::string(65536, 'x');
    struct Case {
        std::string small, sv, message;
    } cases[] = {
        {dir.file("missing.vcf"), goodSv,
         "Failed to open file " + dir.file("missing.vcf") + ", No such file or directory"},
        {goodSmall, vcf("unknown.vcf", kSvHeader, {sv("chrX", 1, "v", "PASS", "END=10")}),
         "Corrupted vcf file " + dir.file("unknown.vcf") +
             ": record chrX:1 is on a contig that is not in the reference"},
        {goodSmall, vcf("long.vcf", kSvHeader, {sv("chr1", 1, "v", "PASS", longInfo)}),
         "Corrupted vcf file " + dir.file("long.vcf") + ": a line is longer than 65535 bytes"},
        {vcf("unsorted.vcf", kSmallHeader, {small("chr2", 5, "a"), small("chr1", 5, "b")}), goodSv,
         "Unsorted vcf file " + dir.file("unsorted.vcf")},
        {vcf("badpos.vcf", kSmallHeader, {"chr1\tx\t.\tA\tC\t.\tPASS\t."}), goodSv,
         "Corrupted vcf file " + dir.file("badpos.vcf") + ": record chr1:x has a POS"},
    };
    // The good files are shared by several cases, which works because merge() asks for inputs to
    // be kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string error = errorOf([&] { mergeSVOutputs(merge(c.small, c.sv, 100)); });
        // A substring match: the expected text may be just the beginning of the message, as in the
        // case with the bad POS.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(dir.file("out.vcf.gz")));
        EXPECT_FALSE(fs::exists(dir.file("out.vcf.gz.tbi")));
        // A failed merge must also leave no partly written file behind, here looked for as a
        // hidden name beginning with ".out" next to the final output.
        for (const auto& entry : fs::directory_iterator(dir.path)) {
            EXPECT_NE(entry.path().filename().string().rfind(".out", 0), 0u) << entry.path();
        }
    }
    // A line of exactly 65535 bytes, newline included, is taken.
    const std::string fits = sv("chr1", 1, "v", "PASS", "END=10;X=");
    // Pads the line to 65534 bytes, and the newline added by vcf() makes 65535. One more byte
    // would be refused, as in the long.vcf case above.
    const std::string longest = fits + std::string(65534 - fits.size(), 'x');
    const std::string svPath = vcf("longest.vcf", kSvHeader, {longest});
    mergeSVOutputs(merge(goodSmall, svPath, 0));
    testsupport::commitOutputs();
    // s at position 5 lies inside the deletion 1-10 but stays, because ext is 0.
    EXPECT_EQ(ids(dir.file("out.vcf.gz")), "v s");
}

// The file's extension decides which index suffixes are removed with it. Files with other index
// suffixes lie beside it in each case, to show that they are left alone.
TEST(RemoveFileAndIndex, SuffixTable) {
    TempDir dir;
    struct Case {
        const char* path;
        std::vector<const char*> removed;  // besides the path itself
        std::vector<const char*> kept;
    } cases[] = {
        {"a.vcf.gz", {".tbi"}, {".idx", ".bai"}}, {"a.cram", {".crai", ".bai"}, {".tbi"}},
        {"a.bam", {".bai"}, {".crai"}},           {"a.vcf", {".idx"}, {".tbi"}},
        {"a.gvcf", {".idx"}, {".tbi"}},           {"a.txt", {}, {".tbi", ".idx"}},
    };
    // The table's paths differ, so index files kept by one case do not get in the way of the next.
    for (const Case& c : cases) {
        const std::string path = dir.file(c.path);
        testsupport::writeFile(path, "x");
        for (const char* s : c.removed) testsupport::writeFile(path + s, "x");
        for (const char* s : c.kept) testsupport::writeFile(path + s, "x");
        EXPECT_EQ(removeFileAndIndex(path), 0) << c.path;
        EXPECT_FALSE(fs::exists(path)) << c.path;
        for (const char* s : c.removed) EXPECT_FALSE(fs::exists(path + s)) << c.path << s;
        for (const char* s : c.kept) EXPECT_TRUE(fs::exists(path + s)) << c.path << s;
    }
    // The first failing removal ends it: a ".cram" without ".crai" keeps
    // its ".bai".
    const std::string cram = dir.file("b.cram");
    testsupport::writeFile(cram, "x");
    testsupport::writeFile(cram + ".bai", "x");
    // The order is the file itself, then .crai, then .bai. The absent .crai ends the run with -1
    // after the file has already gone, so a failure does not mean that nothing was deleted.
    EXPECT_EQ(removeFileAndIndex(cram), -1);
    EXPECT_FALSE(fs::exists(cram));
    EXPECT_TRUE(fs::exists(cram + ".bai"));
    // An absent main file is a failure too, not a removal with nothing to do.
    EXPECT_EQ(removeFileAndIndex(dir.file("none.vcf")), -1);
}

TEST_F(SVMerge, StageNamesItsFilesUniquely) {
    const std::string evidence = vcf("evidence.vcf.gz", kSvHeader, {});
    const std::string output = dir.file("out.vcf.gz");
    // A file of the user's under the name the stage would use without a
    // temporary directory.
    testsupport::writeFile(output + "_sv.vcf.gz", "mine");
    // The stage is given an existing temporary directory.
    fs::create_directory(dir.file("tmp"));
    SVStageRun run;
    run.outputPath = output;
    // One header-only file serves as both kinds of evidence, so the stage has no records to work
    // on and still has to produce an indexed VCF.
    run.dataEvidencePath = run.mateEvidencePath = evidence;
    run.samples = {"NORMAL", "TUMOR"};
    run.reference = reference.get();
    std::vector<std::string> made;
    // The empty directory comes twice so that two runs share one place and one output name; their
    // files must still differ. The third run checks that a temporary directory is used when there
    // is one.
    for (const std::string& tempDir : {std::string(), std::string(), dir.file("tmp")}) {
        run.tempDir = tempDir;
        // Captured only to keep the stage's messages out of the test log; the text is not checked.
        testing::internal::CaptureStderr();
        const std::string path = runSVStage(run);
        testing::internal::GetCapturedStderr();
        // Without a temporary directory the file goes next to the output, which is in dir.path.
        const std::string where = tempDir.empty() ? dir.path : tempDir;
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(where)) << path;
        const std::string base = fs::path(path).filename().string();
        EXPECT_EQ(base.rfind("out.vcf.gz_sv_", 0), 0u) << base;
        // Comparing lengths fixes the varying part of the name at six characters without depending
        // on what they are.
        EXPECT_EQ(base.size(), std::string("out.vcf.gz_sv_XXXXXX.vcf.gz").size()) << base;
        EXPECT_TRUE(fs::exists(path + ".tbi")) << path;
        EXPECT_NE(text(path).find("#CHROM"), std::string::npos) << path;
        made.push_back(path);
    }
    EXPECT_NE(made[0], made[1]);
    // The user's file must come through all three runs with its content unchanged.
    EXPECT_EQ(testsupport::readFile(output + "_sv.vcf.gz"), "mine");
    // The realignment scratch files are gone.
    for (const std::string& where : {dir.path, dir.file("tmp")}) {
        // Both places are searched, since the runs above worked in either one.
        for (const auto& entry : fs::directory_iterator(where)) {
            EXPECT_EQ(entry.path().string().find("_map_tmp"), std::string::npos) << entry.path();
            EXPECT_EQ(entry.path().string().find(".unsorted"), std::string::npos) << entry.path();
        }
    }
}

// An evidence line of the kind: a clip breakpoint (data) or an abnormal
// pair (mate) whose ID column tells the lines apart.
std::string evidenceLine(int32_t kind, const char* chrom, int pos, const std::string& id) {
    // Both kinds have eight columns and no samples, matching the headers that the evidence tests
    // use. pos is 1-based, as in the file.
    const std::string head = std::string(chrom) + "\t" + std::to_string(pos) + "\t" + id;
    // A kind other than kSVMergeData gives a mate line, whose partner is fixed at chr3:100; only
    // the line's own position and ID vary there.
    if (kind == kSVMergeData) {
        return head + "\t*\t*\t*\t*\tend=" + std::to_string(pos + 1) +
               ";rct=3;type=L;ref=ACGTAC;alt=TTGCA;tmapq=180;rd=20";
    }
    return head + "\t*\t*\t97\t*\tAR=1;TN=1;OR=1;aprrname=chr3;aprpos=100;aprmapq=60;aprend=250";
}

// Shards of one contig each, written as a run writes them: through clones
// into temporary files that the main writer appends; a sharded run's part
// keeps its empty contigs and edge blocks.
std::string writeShards(
    const std::string& path, const std::string& tempDir, bool part,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& shards) {
    VCFHeader header;
    {
        // The header goes through a file because readVcfHeaderFile() takes a path. It is written
        // anew on each call.
        const std::string text = tempDir + "/header.vcf";
        testsupport::writeFile(text, kSmallHeader);
        readVcfHeaderFile(text.c_str(), header);
    }
    GVCFWriter writer("Corsinth");
    // part is passed on to the writer, so the same shards can be written as one whole file or as a
    // part to be joined later.
    writer.setParam({"vcf", part, false, false});
    writer.open(path.c_str());
    writer.setContigs({{"chr1", 0, 30000}, {"chr2", 0, 30000}, {"chr3", 0, 30000}});
    writer.writeHeader(header);
    // Shards are appended in the order given, so callers list them in genome order. The same
    // contig may come in two successive shards, and a shard without lines still begins and ends
    // its contig.
    for (const auto& [contig, lines] : shards) {
        GVCFWriter::Result result;
        std::unique_ptr<VCFWriter> clone = writer.clone();
        // One name serves all shards, which is why the file is removed at the end of each pass;
        // addTempFile() has to be done with it by then.
        const std::string temp = tempDir + "/shard.vcf.gz";
        clone->open(temp.c_str());
        clone->beginContig(contig.c_str());
        for (const std::string& line : lines) {
            const std::string text = line + "\n";
            // The writer wants a 0-based half-open range while the column is 1-based: POS 10 gives
            // [9, 10). One base is enough for these records, whose REF is a single base.
            const uint32_t pos = uint32_t(std::stoul(testsupport::splitTabs(line)[1])) - 1;
            EXPECT_TRUE(clone->writeLine(text.data(), text.size(), pos, pos + 1));
        }
        // endContig() fills result and close() completes the file; both must come before
        // addTempFile(), which takes the two together.
        clone->endContig(&result);
        clone->close();
        writer.addTempFile(&result, temp.c_str());
        fs::remove(temp);
    }
    // The main writer is closed after the last shard and committed before the path is returned, so
    // callers can read the file at once.
    writer.close();
    testsupport::commitOutputs();
    return path;
}

TEST_F(SVMerge, PartialVcfShardsJoinToTheWholeFile) {
    // chr1 is split across two shards and chr2 is empty. The parts below are cut between the chr1
    // shards, so the join falls in the middle of a contig.
    const std::vector<std::pair<std::string, std::vector<std::string>>> shards{
        {"chr1", {small("chr1", 10, "a"), small("chr1", 200, "b")}},
        {"chr1", {small("chr1", 300, "c")}},
        {"chr2", {}},
        {"chr3", {small("chr3", 5, "d")}},
    };
    // The yardstick: the same shards written in one go, without the partial mode.
    const std::string whole = writeShards(dir.file("whole.vcf.gz"), dir.path, false, shards);
    const std::vector<std::string> parts{
        writeShards(dir.file("part1.vcf.gz"), dir.path, true, {shards[0]}),
        writeShards(dir.file("part2.vcf.gz"), dir.path, true, {shards[1], shards[2], shards[3]})};
    mergeSVPartialFiles(kSVMergeVcf, parts, dir.file("merged.vcf.gz"), "Corsinth");
    testsupport::commitOutputs();
    // Parts whose command lines tell no ranges: the merged file says so.
    std::string expected = text(whole);
    // The line is expected just before the column header, as the last of the meta lines. Apart
    // from it, merged and whole text must be equal byte for byte.
    expected.insert(expected.find("#CHROM"), "##PlenarixShards=unknown\n");
    EXPECT_EQ(text(dir.file("merged.vcf.gz")), expected);
    EXPECT_EQ(ids(whole), "a b c d");
    EXPECT_TRUE(fs::exists(dir.file("merged.vcf.gz.tbi")));
    // Given the other way round, the parts are joined in genome order all the same.
    mergeSVPartialFiles(kSVMergeVcf, {parts[1], parts[0]}, dir.file("reversed.vcf.gz"), "Corsinth");
    testsupport::commitOutputs();
    EXPECT_EQ(ids(dir.file("reversed.vcf.gz")), "a b c d");
    // a and b come from one part and c from the other, so the query also shows that the new index
    // covers chr1 across the seam.
    EXPECT_EQ(testsupport::checkedCapture("tabix " + quote(dir.file("reversed.vcf.gz")) +
                                          " chr1 | cut -f3"),
              "a\nb\nc\n");
}

TEST_F(SVMerge, PartialFilesThatCannotBeOneRunAreRefused) {
    // Has no Corsinth command line, unlike kSmallHeader, and so cannot pass for a small-variant
    // part.
    const std::string header =
        "##fileformat=VCFv4.2\n"
        "##contig=<ID=chr1,length=30000,assembly=unknown>\n"
        "##contig=<ID=chr2,length=30000,assembly=unknown>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Kinds are told apart by their records, since data and mate files share this header. Each
    // input below is sound as a file unless said otherwise; it is the combination or the kind
    // asked for that is refused.
    const std::string data = vcf("d.vcf.gz", header, {evidenceLine(kSVMergeData, "chr1", 10, "*")});
    const std::string data2 =
        vcf("d2.vcf.gz", header, {evidenceLine(kSVMergeData, "chr1", 900, "*")});
    const std::string mate =
        vcf("m.vcf.gz", header, {evidenceLine(kSVMergeMate, "chr1", 10, "r1")});
    const std::string mate2 =
        vcf("m2.vcf.gz", header, {evidenceLine(kSVMergeMate, "chr2", 5, "r2")});
    // A shard's file holding its lines twice.
    const std::string mateTwice = vcf(
        "m3.vcf.gz", header,
        {evidenceLine(kSVMergeMate, "chr2", 5, "r2"), evidenceLine(kSVMergeMate, "chr2", 5, "r2"),
         evidenceLine(kSVMergeMate, "chr2", 9, "r3")});
    // The same shard's file under another name: its lines come twice.
    const std::string mateCopy = dir.file("mcopy.vcf.gz");
    // A byte copy under a new name gets past a comparison of paths, so the duplicate has to be
    // found through the record at chr1:10.
    fs::copy_file(mate, mateCopy);
    // chr1 has another length here, and that marks another reference. A difference in the assembly
    // text alone is accepted, as the test of joined evidence files shows.
    const std::string otherRef = vcf("o.vcf.gz",
                                     "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=248956422>\n"
                                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n",
                                     {evidenceLine(kSVMergeData, "chr1", 500, "*")});
    const std::string calls =
        writeShards(dir.file("small.vcf.gz"), dir.path, true, {{"chr1", {small("chr1", 10, "a")}}});
    // Files cut short at a block boundary: without their end-of-file block.
    const auto cut = [&](const std::string& path) {
        // The BGZF end-of-file block is 28 bytes long, so dropping that many leaves whole blocks
        // that still decompress. Only the absent end marker tells that the file was cut.
        const std::string whole = testsupport::readFile(path);
        // Strips the 7 characters of ".vcf.gz" and puts ".cut" in front of them: d2.vcf.gz becomes
        // d2.cut.vcf.gz.
        const std::string cutPath = path.substr(0, path.size() - 7) + ".cut.vcf.gz";
        testsupport::writeFile(cutPath, whole.substr(0, whole.size() - 28));
        return cutPath;
    };
    const std::string dataCut = cut(data2), callsCut = cut(calls);
    const std::string truncated = " is truncated: it has no BGZF end-of-file block";
    const std::string empty = dir.file("empty.vcf.gz");
    // Zero bytes, which must be reported as an empty file and not as one cut short.
    testsupport::writeFile(empty, "");
    const struct {
        int32_t kind;
        // Order matters for the messages: when two files clash, the earlier one is named first,
        // and files between them, such as mate2, are not named.
        std::vector<std::string> given;
        std::string message;
    } cases[] = {
        {kSVMergeData, {data, mate}, "partial file " + mate + " is not a data evidence file"},
        {kSVMergeMate, {mate, data}, "partial file " + data + " is not a mate evidence file"},
        {kSVMergeData, {calls}, "partial file " + calls + " is not a data evidence file"},
        {kSVMergeMate,
         {mate, mate2, mateCopy},
         "partial files " + mate + " and " + mateCopy + " hold the same record at chr1:10"},
        {kSVMergeData,
         {data, data2, data},
         "partial files " + data + " and " + data + " are the same file"},
        {kSVMergeData,
         {data, otherRef},
         "partial file " + otherRef + " is on another reference than " + data},
        {kSVMergeVcf, {calls, data}, "partial file " + data + " was not written by Corsinth"},
        {kSVMergeMate,
         {mate, mateTwice},
         "partial file " + mateTwice + " holds the record at chr2:5 twice"},
        {kSVMergeData, {data, dataCut}, "partial file " + dataCut + truncated},
        {kSVMergeVcf, {callsCut}, "partial file " + callsCut + truncated},
        // Nothing at all in a part: said as it is.
        {kSVMergeVcf, {calls, empty}, "partial file " + empty + " is empty"},
        {kSVMergeData, {data, empty}, "partial file " + empty + " is empty"},
        {kSVMergeMate, {empty, mate}, "partial file " + empty + " is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        const std::string error = errorOf(
            [&] { mergeSVPartialFiles(c.kind, c.given, dir.file("x.vcf.gz"), "Corsinth"); });
        testing::internal::GetCapturedStderr();
        // The name passed as the last argument is expected in front of the message.
        EXPECT_NE(error.find("Corsinth: " + c.message), std::string::npos) << error;
        // A refused merge leaves neither the output nor its index. The cases share one output
        // name, so a leftover would fail the later ones too.
        EXPECT_FALSE(fs::exists(dir.file("x.vcf.gz")));
        EXPECT_FALSE(fs::exists(dir.file("x.vcf.gz.tbi")));
    }
}

TEST_F(SVMerge, PartialEvidenceFilesJoinOverEveryContig) {
    // Contig lines of two assemblies: the lines of both are merged.
    const std::string header =
        "##fileformat=VCFv4.2\n"
        "##contig=<ID=chr1,length=30000,assembly=b>\n"
        "##contig=<ID=chr2,length=30000,assembly=a>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Both evidence kinds must join by the same rules, so one body serves for the two.
    for (const int32_t kind : {kSVMergeData, kSVMergeMate}) {
        const auto line = [kind](const char* chrom, int pos, const char* id) {
            return evidenceLine(kind, chrom, pos, id);
        };
        // Lines of two pairs or clips at one position: both are kept.
        const std::vector<std::string> first{line("chr1", 10, "a"), line("chr1", 500, "c"),
                                             line("chr1", 500, "f"), line("chr2", 7, "e")};
        // These lines interleave with the first part's: b at 20 falls between a at 10 and c at
        // 500, and d at chr2:3 comes before e at chr2:7. Putting the parts end to end would give
        // the wrong order.
        const std::vector<std::string> second{line("chr1", 20, "b"), line("chr2", 3, "d")};
        std::vector<std::string> all = first;
        all.insert(all.end(), second.begin(), second.end());
        const std::string k = std::to_string(kind);
        // Sorted by vcf() from the lines of both parts, this is the text the merge has to
        // reproduce. The kind in the names keeps the two passes apart.
        const std::string whole = vcf("whole" + k + ".vcf.gz", header, all);
        const std::vector<std::string> parts{vcf("e1_" + k + ".vcf.gz", header, first),
                                             vcf("e2_" + k + ".vcf.gz", header, second)};
        const std::string out = dir.file("merged" + k + ".vcf.gz");
        testing::internal::CaptureStderr();
        mergeSVPartialFiles(kind, parts, out, "Corsinth");
        testsupport::commitOutputs();
        // The captured text is compared whole, so a further message from the merge or the commit
        // fails the test. The 2 is the number of contigs in the header.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "hdr contig set size 2\n");
        // Compares headers as well as records, and with them the order of c and f, which share
        // position 500.
        EXPECT_EQ(text(out), text(whole));
        EXPECT_TRUE(fs::exists(out + ".tbi"));
    }

    // A plain name, so the header without contig lines is written untouched by the sorter.
    const std::string bare =
        vcf("bare.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\n", {});
    testing::internal::CaptureStderr();
    std::string error = errorOf(
        [&] { mergeSVPartialFiles(kSVMergeData, {bare}, dir.file("x.vcf.gz"), "Corsinth"); });
    testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("no contig lines in the header of file " + bare), std::string::npos)
        << error;
    error = errorOf([&] {
        mergeSVPartialFiles(kSVMergeMate, {dir.file("gone.vcf.gz")}, dir.file("x.vcf.gz"),
                            "Corsinth");
    });
    // Checked up to the colon and space; the system's reason after it is left open.
    EXPECT_NE(error.find("Failed to open file " + dir.file("gone.vcf.gz") + ": "),
              std::string::npos)
        << error;
    // Both failing calls above named this output, so one check covers the two.
    EXPECT_FALSE(fs::exists(dir.file("x.vcf.gz")));
}

}  // namespace
}  // namespace plx
