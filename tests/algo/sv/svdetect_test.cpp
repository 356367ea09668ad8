// The frame of the SV detection run on small evidence files made here: the
// type switches, the lines read, the header of the sorted output with and
// without a normal sample, an empty evidence file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/sv/svdetect.h"
#include "algo/sv/svlines.h"
#include "readdata/vcf/vcfsort.h"
#include "support/commit.h"

namespace plx {
namespace {

// Drives RunSVDetection in-process, without a pool, a reference handle or reads, and judges it by
// its stderr messages, the files it leaves and its output. A test builds record lines, evidence()
// turns them into a compressed input file, and run() feeds that file to the detection and hands
// back the messages and the decompressed result. The same contigs list goes into the input header,
// the sorter and the run, so the three agree. Tests that expect an exception call RunSVDetection
// themselves, because run() expects a finished, indexed output. Everything lives in one temporary
// directory per test, removed in TearDown.
class SVDetection : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/svdetectXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // A sorted, indexed evidence file of the lines.
    std::string evidence(const std::string& name, const std::vector<std::string>& lines) {
        const std::string text = dir + "/" + name + ".txt";
        std::FILE* f = std::fopen(text.c_str(), "w");
        std::fputs("##fileformat=VCFv4.1\n", f);
        for (const Contig& c : contigs) std::fprintf(f, "##contig=<ID=%s,length=%u>\n", c.name.c_str(), c.length);
        std::fputs("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n", f);
        for (const std::string& l : lines) std::fprintf(f, "%s\n", l.c_str());
        std::fclose(f);
        const std::string out = dir + "/" + name + ".vcf.gz";
        sortVcfFiles("test", contigs, {text}, out.c_str(), dir, nullptr, nullptr);
        // Outputs have to be committed before the returned path is used as input; run() does the
        // same before it looks for the index.
        testsupport::commitOutputs();
        return out;
    }

    // stderr of the run; the output decompressed into text.
    std::string run(const std::string& data, TNsvParams param, const std::vector<std::string>& samples,
                    std::string& text) {
        const std::string out = dir + "/sv" + std::to_string(++runs) + ".vcf.gz";
        const std::string scratch = dir + "/scratch" + std::to_string(runs);
        // The scratch file is created up front so that its absence after the run proves the run
        // deleted it, not that it never existed.
        std::fclose(std::fopen(scratch.c_str(), "w"));
        testing::internal::CaptureStderr();
        // The same file serves as both evidence inputs. The null after the samples is the
        // realignment command, so no external command is asked for here.
        RunSVDetection("test", nullptr, data, data, out, param, samples, nullptr, "ref.fa", scratch,
                       {}, contigs, true, nullptr, nullptr, 0, param, dir);
        const std::string err = testing::internal::GetCapturedStderr();
        testsupport::commitOutputs();
        EXPECT_NE(access(scratch.c_str(), F_OK), 0) << "scratch file left";
        EXPECT_NE(access((out + ".unsorted").c_str(), F_OK), 0) << "unsorted text left";
        EXPECT_EQ(access((out + ".tbi").c_str(), F_OK), 0) << "no index";
        std::FILE* p = popen(("gzip -dc '" + out + "'").c_str(), "r");
        text.clear();
        char buf[4096];
        // Reads until fread returns 0, so output of any length is collected; the clear above keeps
        // text from an earlier run out of the result.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        pclose(p);
        return err;
    }

    std::string dir;
    // Numbers the output and scratch names, so that several runs in one test never meet each
    // other's files and a leftover from one case cannot satisfy or break the checks of the next.
    int runs = 0;
    std::vector<Contig> contigs{{"chr1", 0, 100000}, {"chr2", 0, 50000}};
};

// Definitions expected ahead of the ALT lines, in both modes. They are compared byte for byte with
// what SVText::writeHeader produces, so a change of wording or order there has to be made here
// too.
const char kCommon[] =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the order listed\">\n";

// The average is tmapq divided by rct. On chr1, with rct=2, two lines have 12/2 = 6.0, one has
// 13/2 = 6.5 and four have 300/2 = 150; the chr2 line has 300/5 = 60. Above 6 that leaves 1 + 4 +
// 1 = 6 points of 8.
TEST_F(SVDetection, LinesReadAndTypes) {
    std::vector<std::string> lines;
    for (int i = 0; i < 7; ++i) {
        // An average of 6.0 is not above the threshold; 6.5 is.
        const int mapq = i < 2 ? 12 : i == 2 ? 13 : 300;
        lines.push_back("chr1\t" + std::to_string(1000 + 700 * i) +
                        "\t*\t*\t*\t*\t*\tend=1;rct=2;type=L;ref=ACGTACGTAC;alt=TTTTGGGGCC;tmapq=" +
                        std::to_string(mapq) + ";rd=9");
    }
    lines.push_back("chr2\t500\t*\t*\t*\t*\t*\tend=1;rct=5;type=R;ref=ACGTACGTAC;alt=GGGG;tmapq=300;rd=9");
    const std::string data = evidence("d", lines);
    // A list that holds just an exclusion starts from nothing, not from the defaults, and an
    // unknown name is reported without ending the run. The empty list takes the mode's defaults:
    // FUS normally, DEL INV DUP in synthetic mode. The newline closing each expected message pins
    // the end of the type list, so an extra type would make the search fail.
    const struct {
        const char* types;
        int32_t syn;
        const char* line;
    } cases[] = {
        {"ALL,-INV", 0, "SV detections with DEL DUP FUS \n"},
        {"del,dup", 0, "SV detections with DEL DUP \n"},
        {"-INV", 0, "SV detections with \n"},
        {"XYZ", 0, "Error: unrecognized SV Type: XYZ\nSV detections with \n"},
        {"", 0, "SV detections with FUS \n"},
        {"", 1, "SV detections with DEL INV DUP \n"},
    };
    for (const auto& c : cases) {
        TNsvParams param;
        param.sv_type = c.types;
        param.syn_mode = c.syn;
        std::string text;
        const std::string err = run(data, param, {"N", "T"}, text);
        EXPECT_NE(err.find(c.line), std::string::npos) << c.types << "\n" << err;
        // The record count is taken before the MapQ filter and does not depend on the types
        // switched on, so it is 8 in each case.
        EXPECT_NE(err.find("Read 8 records\n"), std::string::npos) << err;
        // Kept points: all 8 in synthetic mode, else 6 with a MapQ average above 6.
        EXPECT_NE(err.find(std::string("MapQ threshold ") + (c.syn ? "-1" : "6") + ", there are " +
                           (c.syn ? "8" : "6") + " breaking points"),
                  std::string::npos)
            << err;
    }
}

// The samples are given normal first, but the columns come out tumor first. An empty normal name
// drops the normal column, and synthetic mode replaces the BND definition with INV, DUP and DEL
// while INS stays.
TEST_F(SVDetection, HeaderOfEachBlock) {
    const std::string data = evidence("empty", {});
    const struct {
        int32_t syn;
        std::vector<std::string> samples;
        std::string alt, columns;
    } cases[] = {
        {0, {"N", "T"},
         "##ALT=<ID=BND,Description=\"Breakend\">\n##ALT=<ID=INS,Description=\"Insertion\">\n",
         "\tT\tN\n"},
        {1, {"", "T"},
         "##ALT=<ID=INV,Description=\"Inversion\">\n##ALT=<ID=DUP,Description=\"Duplication\">\n"
         "##ALT=<ID=DEL,Description=\"Deletion\">\n##ALT=<ID=INS,Description=\"Insertion\">\n",
         "\tT\n"},
    };
    for (const auto& c : cases) {
        TNsvParams param;
        param.syn_mode = c.syn;
        std::string text;
        const std::string err = run(data, param, c.samples, text);
        EXPECT_NE(err.find("Read 0 records\n"), std::string::npos) << err;
        EXPECT_NE(err.find("\rmin_read_support = 3 "), std::string::npos) << err;
        const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT" + c.columns;
        // The text before sorting, byte for byte.
        SVText raw;
        raw.file = std::tmpfile();
        // writeHeader takes the tumor name before the normal one, the reverse of the order in
        // samples.
        raw.writeHeader(c.syn != 0, c.samples[1], c.samples[0]);
        // A stream that was just written must be repositioned before it is read; this also takes
        // the read back to the first byte.
        std::rewind(raw.file);
        // The buffer is one byte longer than the expected header, so a header with anything extra
        // at its end reads as longer and fails the comparison. The resize then cuts it to what was
        // really read, which catches a short one.
        std::string header(kCommon + c.alt + columns), got(header.size() + 1, '\0');
        got.resize(std::fread(got.data(), 1, got.size(), raw.file));
        EXPECT_EQ(got, header);
        // The sorter writes its own header of the same definitions: only
        // the header, with the same lines but the file format.
        std::multiset<std::string> want, have;
        // Splits both texts into lines, the expected header into want and the sorted output into
        // have. A multiset ignores the order of lines but still counts a definition that appears
        // twice.
        for (const std::string* t : {&header, &text}) {
            auto& set = t == &header ? want : have;
            size_t from = 0;
            for (size_t nl; (nl = t->find('\n', from)) != std::string::npos; from = nl + 1) {
                const std::string line = t->substr(from, nl - from);
                if (line.rfind("##fileformat=", 0) != 0) set.insert(line);
            }
        }
        EXPECT_EQ(have, want);
        // Compares from the last #CHROM to the end of the text, so a record after the column line
        // would fail here.
        EXPECT_EQ(text.substr(text.rfind("#CHROM")), columns);
    }
}

// Reads through a junction of chr1:5000 and chr2:7000 show an L point on
// chr1 (y's end clipped before x's start) and an R point on chr2 (x's start
// clipped after y's end): the breakend pairing joins them whenever FUS is
// on, also in synthetic mode, and writes the calls itself with pairend_mode 0.
TEST_F(SVDetection, BreakendPairingInEitherMode) {
    // A fixed seed gives the same x and y on each run, so a failure can be repeated.
    std::mt19937 rng(141);
    auto bases = [&rng](size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
    const std::string x = bases(40), y = bases(40);
    // Each point's ref is the other's alt, which is what lets the two be paired. Both average
    // 360/6 = 60, well above the MapQ threshold. The chr2 point is given at 7001 but the calls
    // name 7000, the last base of y, while chr1 stays at 5000.
    const std::string data = evidence(
        "fusion", {"chr1\t5000\t*\t*\t*\t*\t*\tend=1;rct=6;type=L;ref=" + x + ";alt=" + y +
                       ";tmapq=360;rd=12",
                   "chr2\t7001\t*\t*\t*\t*\t*\tend=1;rct=6;type=R;ref=" + y + ";alt=" + x +
                       ";tmapq=360;rd=12"});
    const struct {
        int32_t syn, pairend;
        const char* types;
        bool calls;
    } cases[] = {
        {1, 0, "FUS", true}, {1, 0, "ALL", true}, {0, 0, "", true},
        {1, 0, "", false},  // FUS is off in synthetic mode by default
        {1, 1, "FUS", false},  // read-pair intervals, and no read-pair pass to use them
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.syn) + " " + std::to_string(c.pairend) + " " + c.types);
        TNsvParams param;
        param.syn_mode = c.syn;
        param.pairend_mode = c.pairend;
        param.sv_type = c.types;
        std::string text;
        run(data, param, {"N", "T"}, text);
        // Keeps what follows the column line, so an empty string means a header without calls.
        const std::string lines = text.substr(text.find('\n', text.rfind("#CHROM")) + 1);
        if (!c.calls) {
            EXPECT_EQ(lines, "");
            continue;
        }
        // One junction is written as two records, one from each side. In VCF notation ]chr2:7000]
        // is the sequence ending at chr2:7000 joined in front, and [chr1:5000[ the sequence
        // starting at chr1:5000 joined behind, which is y followed by x.
        EXPECT_NE(lines.find("chr1\t5000\t.\t"), std::string::npos) << lines;
        EXPECT_NE(lines.find("]chr2:7000]"), std::string::npos) << lines;
        EXPECT_NE(lines.find("chr2\t7000\t.\t"), std::string::npos) << lines;
        EXPECT_NE(lines.find("[chr1:5000["), std::string::npos) << lines;
    }
}

TEST_F(SVDetection, OutputTextTakenFails) {
    const std::string data = evidence("empty", {});
    const std::string out = dir + "/taken.vcf.gz";
    // Occupies the name the run needs for its unsorted text; the run has to throw instead of
    // overwriting the file.
    std::fclose(std::fopen((out + ".unsorted").c_str(), "w"));
    TNsvParams param;
    testing::internal::CaptureStderr();
    EXPECT_THROW(RunSVDetection("test", nullptr, data, data, out, param, {"N", "T"}, nullptr, "ref.fa",
                                "", {}, contigs, false, nullptr, nullptr, 0, param, dir),
                 std::runtime_error);
    testing::internal::GetCapturedStderr();
    // Someone else's file stays.
    EXPECT_EQ(access((out + ".unsorted").c_str(), F_OK), 0);
}

// The user asked for realigned calls: a command that fails ends the run with
// its message, and the run leaves nothing behind, its output included.
TEST_F(SVDetection, FailingRealignmentFailsTheRun) {
    const std::string data = evidence("empty", {});
    const std::string out = dir + "/failed.vcf.gz", scratch = dir + "/scratch";
    std::fclose(std::fopen(scratch.c_str(), "w"));
    TNsvParams param;
    param.syn_mode = 1;
    testing::internal::CaptureStderr();
    // A plain try block instead of EXPECT_THROW, because the message is checked as well as the
    // type.
    try {
        // The standard command false does nothing and exits with status 1, which is the status
        // expected in the message. The evidence holds no records, so the failure must surface even
        // when there is nothing to realign.
        RunSVDetection("test", nullptr, data, data, out, param, {"N", "T"}, "false", "ref.fa",
                       scratch, {}, contigs, false, nullptr, nullptr, 0, param, dir);
        // Records the failure without leaving the test, so the stderr capture below is still
        // ended.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Error in realigning: exit status 1"), std::string::npos)
            << e.what();
    }
    testing::internal::GetCapturedStderr();
    // Covers the output, its index, the unsorted text, the scratch file made above and the .fq and
    // .sam files named after it; access must fail for each.
    for (const std::string& left : {out, out + ".tbi", out + ".unsorted", scratch, scratch + ".fq",
                                    scratch + ".sam"})
        EXPECT_NE(access(left.c_str(), F_OK), 0) << left;
}

}  // namespace
}  // namespace plx
