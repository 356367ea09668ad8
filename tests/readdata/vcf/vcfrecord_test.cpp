#include "readdata/vcf/vcfrecord.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfheader.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::readFile;
using testsupport::writeFile;
using Strings = std::vector<std::string>;

class VCFRecordTest : public testing::Test {
  protected:
    // What fill prints through a fresh handle.
    std::string printed(const std::function<void(IOHandle*)>& fill) {
        const std::string path = dir.file("out.txt");
        auto out = openIOHandle(path.c_str(), "w");
        EXPECT_TRUE(out);
        fill(out.get());
        EXPECT_EQ(0, out->close());
        return readFile(path);
    }

    std::string line(const VCFRecord& r, const Strings& samples) {
        return printed([&](IOHandle* h) { r.write(h, samples); });
    }

    std::unique_ptr<IOHandle> openText(const std::string& text) {
        const std::string path = dir.file("in.txt");
        writeFile(path, text);
        return openIOHandle(path.c_str(), "r");
    }

    testsupport::TempDir dir;
};

TEST_F(VCFRecordTest, WorkedLine) {
    VCFRecord r;
    r.ref = {"ACG", 3, 0};
    r.alts = {{"A", 1, 0}, {"T", 1, 2}};
    r.chrom = "chr1";
    r.pos = 99;
    r.qual = 9.5;
    r.appendInfoInt("DP", 12);
    r.setInfoFlag("DB", true);
    r.appendFormat("S1", "GT", "%s", "0/1");
    r.appendFormatInt("S1", "AD", 5);
    r.appendFormatInt("S1", "AD", 7);
    EXPECT_EQ("chr1\t100\t.\tACG\tA,TCG\t9.50\t.\tDB;DP=12\tGT:AD\t0/1:5,7\t./.\n",
              line(r, {"S1", "S2"}));
}

TEST_F(VCFRecordTest, PrintedColumns) {
    static const char acgt[] = "acgtRn";
    static const char code3[] = {3};
    struct Case {
        const char* what;
        std::function<void(VCFRecord&)> fill;
        Strings samples;
        const char* expected;
    } cases[] = {
        {"empty record", [](VCFRecord&) {}, {}, ".\t1\t.\t\t.\t.\t.\t.\n"},
        {"ref upper-cased, others N; alt as stored",
         [](VCFRecord& r) {
             r.ref = {acgt, 6, 0};
             r.alts = {{"acgt", 4, 0}};
         },
         {},
         ".\t1\t.\tACGTNN\tacgt\t.\t.\t.\n"},
        {"symbolic alts",
         [](VCFRecord& r) {
             r.ref = {"A", 1, 0};
             r.alts = {nonRefAllele, {&symbolicAlleleCodes[4], 1, 0}, {code3, 1, 0}, starAllele};
         },
         {},
         ".\t1\t.\tA\t<NON_REF>,<*:DEL>,\x03,*\t.\t.\t.\n"},
        {"tails",
         [](VCFRecord& r) {
             r.ref = {"ACG", 3, 0};
             r.alts = {{"T", 1, 1}, {"T", 1, 3}, {"T", 1, 4}};
         },
         {},
         ".\t1\t.\tACG\tTG,T,T\t.\t.\t.\n"},
        {"qual 3", [](VCFRecord& r) { r.qual = 3; }, {}, ".\t1\t.\t\t.\t3.00\t.\t.\n"},
        {"qual 0.5 and filters",
         [](VCFRecord& r) {
             r.qual = 0.5;
             r.addFilter("q10");
             r.addFilter("LowQual");
         },
         {},
         ".\t1\t.\t\t.\t0.50\tq10;LowQual\t.\n"},
        {"flag then value",
         [](VCFRecord& r) {
             r.setInfoFlag("K", true);
             r.appendInfo("K", "%s", "v");
             r.appendInfoInt("Z", 1);
             r.setInfoFlag("Z", true);
         },
         {},
         ".\t1\t.\t\t.\t.\t.\tK=v;Z\n"},
        {"samples in the given order, entries of other samples count for FORMAT",
         [](VCFRecord& r) {
             r.appendFormat("S1", "GT", "0/1");
             r.appendFormat("S2", "GT", "1/1");
             r.appendFormatInt("S3", "XX", 1);
         },
         {"S2", "S1"},
         ".\t1\t.\t\t.\t.\t.\t.\tGT:XX\t1/1:.\t0/1:.\n"},
        {"no sample list, no FORMAT column",
         [](VCFRecord& r) { r.appendFormat("S1", "GT", "0/1"); },
         {},
         ".\t1\t.\t\t.\t.\t.\t.\n"},
        {"FORMAT without GT: a missing first key prints ./.",
         [](VCFRecord& r) {
             r.appendFormatInt("S1", "DP", 4);
             r.appendFormatInt("S2", "AD", 2);
         },
         {"S1", "S2"},
         ".\t1\t.\t\t.\t.\t.\t.\tAD:DP\t./.:4\t2:.\n"},
        {"no FORMAT values at all, or an emptied sample entry",
         [](VCFRecord& r) {
             r.appendFormatInt("S1", "DP", 4);
             r.removeFormat("S1", "DP");
         },
         {"S1", "S2"},
         ".\t1\t.\t\t.\t.\t.\t.\tGT\t./.\t./.\n"},
        {"position, id and chrom",
         [](VCFRecord& r) {
             r.chrom = "chrX";
             r.pos = 2147483646;
             r.id = "rs1;rs2";
         },
         {},
         "chrX\t2147483647\trs1;rs2\t\t.\t.\t.\t.\n"},
    };
    for (const Case& c : cases) {
        VCFRecord r;
        c.fill(r);
        EXPECT_EQ(c.expected, line(r, c.samples)) << c.what;
    }
}

// More FORMAT keys than the usual handful, spread over the samples.
TEST_F(VCFRecordTest, ManyFormatKeys) {
    VCFRecord r;
    std::string keys = "GT", s1 = "./.", s2 = "1/1";
    for (int k = 39; k >= 0; --k)
        r.appendFormatInt(k % 2 ? "S2" : "S1", ("K" + std::to_string(100 + k)).c_str(), k);
    r.appendFormat("S2", "GT", "1/1");
    for (int k = 0; k < 40; ++k) {
        keys += ":K" + std::to_string(100 + k);
        s1 += k % 2 ? ":." : ":" + std::to_string(k);
        s2 += k % 2 ? ":" + std::to_string(k) : ":.";
    }
    EXPECT_EQ(".\t1\t.\t\t.\t.\t.\t.\t" + keys + "\t" + s2 + "\t" + s1 + "\t./.\n",
              line(r, {"S2", "S1", "S3"}));
}

TEST_F(VCFRecordTest, ValuesAndLookUps) {
    VCFRecord r;
    const std::string longValue(200, 'v');
    r.appendInfo("L", "%s", longValue.c_str());
    r.appendInfo("L", "%s", std::string(63, 'w').c_str());
    r.appendInfo("L", "%s", std::string(64, 'x').c_str());
    r.appendFormat("S", "L", "%s-%d", longValue.c_str(), 7);
    r.appendInfoInt("I", INT_MIN);
    r.appendFormatInt("S", "I", INT_MIN);
    r.appendInfoFloat("F", 3.14159);
    r.appendInfoFloat("F", -0.005);
    r.appendInfoFloat("F", 1e300);
    EXPECT_EQ((Strings{longValue, std::string(63, 'w'), std::string(64, 'x')}), r.getInfo("L"));
    EXPECT_EQ((Strings{longValue + "-7"}), r.getFormat("S", "L"));
    EXPECT_EQ((Strings{"-2147483648"}), r.getInfo("I"));
    EXPECT_EQ((Strings{"-2147483648"}), r.getFormat("S", "I"));
    char big[400];
    std::snprintf(big, sizeof big, "%.2f", 1e300);
    EXPECT_EQ((Strings{"3.14", "-0.01", big}), r.getInfo("F"));

    // Absent look-ups share one empty list.
    EXPECT_EQ(&emptyValues, &r.getInfo("none"));
    EXPECT_EQ(&emptyValues, &r.getFormat("S", "none"));
    EXPECT_EQ(&emptyValues, &r.getFormat("none", "L"));
    r.setInfoFlag("L", false);
    r.removeInfo("absent");
    r.removeFormat("absent", "L");
    EXPECT_EQ(&emptyValues, &r.getInfo("L"));
    EXPECT_TRUE(emptyValues.empty());

    r.addFilter("a");
    EXPECT_TRUE(r.hasFilter("a"));
    EXPECT_FALSE(r.hasFilter("b"));

    static const char bases[] = "ACGT";
    r.ref = {bases, 4, 0};
    r.alts = {starAllele};
    r.chrom = "c";
    r.pos = r.end = 5;
    r.id = "x";
    r.qual = 1;
    r.clear();
    EXPECT_EQ(bases, r.ref.bases);
    EXPECT_EQ(".\t1\t.\tACGT\t.\t.\t.\t.\n", line(r, {}));
    EXPECT_EQ(0u, r.end);
}

TEST_F(VCFRecordTest, SymbolicAllele) {
    EXPECT_EQ(&symbolicAlleleCodes[14], symbolicAllele("<NON_REF>", 9));
    EXPECT_EQ(&symbolicAlleleCodes[4], symbolicAllele("<*:DEL>", 7));
    EXPECT_EQ(&symbolicAlleleCodes[0], symbolicAllele("<NON", 4));
    EXPECT_EQ(&symbolicAlleleCodes[0], symbolicAllele("<NON_REF>x", 10));
    EXPECT_EQ(&symbolicAlleleCodes[0], symbolicAllele("<X>", 3));
    EXPECT_EQ(&symbolicAlleleCodes[0], symbolicAllele("", 0));
    EXPECT_STREQ("", symbolicAllele("<X>", 3));
    EXPECT_TRUE(nonRefAllele.isSymbolic());
    EXPECT_FALSE(starAllele.isSymbolic());
    EXPECT_EQ(0, emptyAllele.length);
}

// A few hundred random records under a header of ours read by bcftools, which
// gives back the values that went in.
TEST_F(VCFRecordTest, RandomRecordsReadByBcftools) {
    REQUIRE_TOOL("/usr/bin/bcftools");
    VCFHeader header;
    const Strings contigs = {"chr1", "chr2", "chrM"};
    for (const auto& c : contigs)
        header.addDefinition("contig", c.c_str(), "length", "100000", nullptr);
    header.addDefinition("ALT", "NON_REF", "Description", "\"Any other allele\"", nullptr);
    header.addDefinition("FILTER", "q10", "Description", "\"low\"", nullptr);
    header.addDefinition("FILTER", "sb", "Description", "\"bias\"", nullptr);
    header.addInfo("DP", "1", "Integer", "\"Depth\"");
    header.addInfo("TAG", ".", "String", "\"Tags\"");
    header.addInfo("DB", "0", "Flag", "\"dbSNP\"");
    header.addStandardFormat("GT");
    header.addStandardFormat("AD");
    header.addStandardFormat("DP");
    const Strings samples = {"A", "B", "C"};
    for (const auto& s : samples) header.addSample(s.c_str());

    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    std::string sequence(5000, 'A');
    for (char& c : sequence) c = "ACGTacgtNR"[pick(10)];
    auto upper = [](std::string s) {
        for (char& c : s) {
            c = char(std::toupper(uint8_t(c)));
            if (c != 'A' && c != 'C' && c != 'G' && c != 'T') c = 'N';
        }
        return s;
    };

    std::string expected;
    std::vector<double> quals;
    const std::string text = printed([&](IOHandle* h) {
        header.write(h);
        VCFRecord r;
        uint32_t pos = 0;
        for (int i = 0; i < 300; ++i) {
            r.clear();
            const std::string& chrom = contigs[size_t(i / 100)];
            pos = i % 100 == 0 ? 0 : pos + 1 + uint32_t(pick(20));
            r.chrom = chrom;
            r.pos = pos;
            const int refLength = 1 + pick(4);
            r.ref = {sequence.data() + pick(4000), refLength, 0};
            const std::string ref = upper(std::string(r.ref.bases, size_t(refLength)));
            std::string alts;
            for (int a = 0, n = 1 + pick(3); a < n; ++a) {
                Allele alt{sequence.data() + pick(4000), 1 + pick(3), pick(3)};
                if (a == 2) alt = nonRefAllele;
                r.alts.push_back(alt);
                // ALT bases are printed as stored, lower case included.
                std::string printedAlt =
                    alt.isSymbolic() ? "<NON_REF>" : std::string(alt.bases, size_t(alt.length));
                if (alt.tail > 0 && alt.tail < refLength)
                    printedAlt += std::string(r.ref.bases + refLength - alt.tail, size_t(alt.tail));
                alts += (a ? "," : "") + printedAlt;
            }
            r.qual = pick(4) == 0 ? std::nan("") : pick(100000) / 100.0;
            quals.push_back(r.qual);
            std::string filter = ".";
            if (pick(3) == 0) {
                r.addFilter("q10");
                filter = "q10";
                if (pick(2)) {
                    r.addFilter("sb");
                    filter += ";sb";
                }
            }
            std::string dp = ".", tags = ".", db = ".";
            if (pick(2)) {
                const int v = pick(1000);
                r.appendInfoInt("DP", v);
                dp = std::to_string(v);
            }
            if (pick(2)) {
                r.appendInfo("TAG", "t%d", i);
                r.appendInfo("TAG", "%s", "x");
                tags = "t" + std::to_string(i) + ",x";
            }
            if (pick(2)) {
                r.setInfoFlag("DB", true);
                db = "1";
            }
            std::string perSample;
            for (const auto& s : samples) {
                // The first sample always has GT: a column without GT prints
                // "./." for a missing first key, which is no Integer.
                const int kind = &s == &samples[0] ? 1 + pick(3) : pick(4);
                std::string gt = "./.", ad = ".", sdp = ".";
                if (kind >= 1) {
                    gt = pick(2) ? "0/1" : "1/1";
                    r.appendFormat(s.c_str(), "GT", "%s", gt.c_str());
                }
                if (kind >= 2) {
                    const int a = pick(50), b = pick(50);
                    r.appendFormatInt(s.c_str(), "AD", a);
                    r.appendFormatInt(s.c_str(), "AD", b);
                    ad = std::to_string(a) + "," + std::to_string(b);
                }
                if (kind == 3 || (kind == 0 && pick(2))) {
                    const int v = pick(99);
                    r.appendFormatInt(s.c_str(), "DP", v);
                    sdp = std::to_string(v);
                }
                perSample += "\t" + gt + ":" + ad + ":" + sdp;
            }
            expected += chrom + "\t" + std::to_string(pos + 1) + "\t" + ref + "\t" + alts + "\t" +
                        filter + "\t" + dp + "\t" + tags + "\t" + db + perSample + "\n";
            r.write(h, samples);
        }
    });
    const std::string path = dir.file("random.vcf");
    writeFile(path, text);

    int status = -1;
    const std::string errors = testsupport::capture(
        "bcftools view " + testsupport::quote(path) + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", errors);
    const std::string query = testsupport::checkedCapture(
        "bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%FILTER\\t%INFO/DP\\t%INFO/TAG\\t%INFO/DB"
        "[\\t%GT:%AD:%DP]\\n' " +
        testsupport::quote(path));
    const auto got = testsupport::lines(query), want = testsupport::lines(expected);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], got[i]) << "record " << i;

    const auto qualLines = testsupport::lines(
        testsupport::checkedCapture("bcftools query -f '%QUAL\\n' " + testsupport::quote(path)));
    ASSERT_EQ(quals.size(), qualLines.size());
    for (size_t i = 0; i < quals.size(); ++i) {
        if (std::isnan(quals[i])) {
            EXPECT_EQ(".", qualLines[i]);
        } else {
            EXPECT_NEAR(quals[i], std::stod(qualLines[i]), 0.005) << "record " << i;
        }
    }
}

// ---- gVCF reference blocks ----

GQBlock makeBlock(uint32_t start, uint32_t end, int band,
                  std::vector<int32_t> minPL = {0, 30, 300}) {
    GQBlock b;
    b.bandLow = band;
    b.bandHigh = band + 10;
    b.start = start;
    b.end = end;
    b.minPL = std::move(minPL);
    // Entries derived from the position, so any slice shows where it came from.
    for (uint32_t p = start; p < end; ++p) {
        b.gq.push_back(int32_t(p % 97));
        b.dp.push_back(int32_t(p));
        b.bases.push_back("ACGT"[p % 4]);
    }
    return b;
}

struct BlockText {
    GQBlock block;
    const char* contig;
    const char* line;
};

std::vector<BlockText> blockTexts() {
    std::vector<BlockText> cases;
    GQBlock worked;
    worked.bandLow = 20;
    worked.bandHigh = 30;
    worked.start = 99;
    worked.end = 102;
    worked.bases = {'A', 'A', 'C'};
    worked.dp = {10, 10, 12};
    worked.gq = {25, 25, 28};
    worked.minPL = {0, 30, 300};
    cases.push_back(
        {worked, "chr1", "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28\t0,30,300\n"});

    GQBlock one = worked;
    one.start = 0;
    one.end = 1;
    one.bases = {'G'};
    one.dp = {5};
    one.gq = {-1};
    one.minPL = {-3};
    cases.push_back({one, "c", "#FGQB\t1\t20\t30\tc\t1\tG\t5\t-1\t-3\n"});

    GQBlock twelve = worked;
    twelve.start = 3000000000u;  // beyond a signed 32-bit start
    twelve.end = twelve.start + 12;
    twelve.bases.assign(12, 'T');
    twelve.dp = {5, 5, 5, 5, 6, 5, 5, 5, 5, 5, 5, 7};
    twelve.gq = {5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
    twelve.minPL = {};
    cases.push_back({twelve, "chrUn_1",
                     "#FGQB\t12\t20\t30\tchrUn_1\t3000000001\tT11\t5x4+6+5x6+7\t5+6x11\t\n"});

    GQBlock mark;
    mark.reset(0);
    mark.start = 11;
    mark.end = 10;
    cases.push_back({mark, "chr2", "#FGQB\t-1\t-1\t-1\tchr2\t12\t\t\t\t\n"});
    return cases;
}

void expectSameBlock(const GQBlock& want, const GQBlock& got) {
    EXPECT_EQ(want.bandLow, got.bandLow);
    EXPECT_EQ(want.bandHigh, got.bandHigh);
    EXPECT_EQ(want.start, got.start);
    EXPECT_EQ(want.end, got.end);
    EXPECT_EQ(want.minPL, got.minPL);
    EXPECT_EQ(want.gq, got.gq);
    EXPECT_EQ(want.dp, got.dp);
    EXPECT_EQ(want.bases, got.bases);
}

TEST_F(VCFRecordTest, BlockLinesWriteAndReadBack) {
    for (const BlockText& c : blockTexts()) {
        SCOPED_TRACE(c.line);
        bool ok = false;
        EXPECT_EQ(c.line, printed([&](IOHandle* h) { ok = c.block.write(h, c.contig); }));
        EXPECT_TRUE(ok);

        auto in = openText(std::string(c.line) + "next line\n");
        GQBlock got = makeBlock(1, 4, 7, {1, 2});
        char contig[1024];
        ASSERT_TRUE(got.read(in.get(), contig, sizeof contig));
        EXPECT_STREQ(c.contig, contig);
        expectSameBlock(c.block, got);
        char rest[32];
        EXPECT_EQ(10, in->read(rest, sizeof rest));
    }
}

TEST_F(VCFRecordTest, BlockReadOfAnOrdinaryLine) {
    for (const char* text : {"chr1\t5\t.\tA\tC\t.\t.\t.\n", "#FGQ\n", "#FGQB", ""}) {
        SCOPED_TRACE(text);
        auto in = openText(text);
        GQBlock b = makeBlock(10, 20, 5);
        char contig[16] = "old";
        EXPECT_TRUE(b.read(in.get(), contig, sizeof contig));
        EXPECT_STREQ("", contig);
        GQBlock empty;
        empty.reset(20);
        expectSameBlock(empty, b);
        char rest[64];
        EXPECT_EQ(std::string(text),
                  std::string(rest, size_t(std::max<ssize_t>(0, in->read(rest, sizeof rest)))));
    }
}

TEST_F(VCFRecordTest, MalformedBlockLinesAreRejected) {
    const char* lines[] = {
        "#FGQB\t3\t20\t30\tchr1\t100\tA2C\t10x2+12\t25x2+28\t0\n",       // one base too many
        "#FGQB\t3\t20\t30\tchr1\t100\tA\t10x2+12\t25x2+28\t0\n",         // too few bases
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x3+12\t25x2+28\t0\n",       // depths over
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2\t25x2+28\t0\n",          // depths short
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x-1+28\t0\n",      // negative count
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28;\t0\n",      // stray byte
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28\t0,30\t\n",  // PL not ended by \n
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28\t0,30",      // end of input
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28",            // end of input
        "#FGQB\t3\t20\t30\tchr1\t100\tA1C\n#FGQB\t1\t2\t3\tc\t1\tA\t1\t1\t\n",  // cut short
        "#FGQB\t3 \t20\t30\tchr1\t100\tA1C\t10x2+12\t25x2+28\t0\n",  // no TAB after length
        "#FGQB\t3\t20\t30\tchr1 100\tA1C\t10x2+12\t25x2+28\t0\n",    // no TAB after contig
        "#FGQB\t3\t20\t30\tchr1\t100\n",
        "#FGQB\t3\t20\t30\tchr1234567\t100\tA1C\t10x2+12\t25x2+28\t0\n",  // name too long
    };
    for (const char* text : lines) {
        SCOPED_TRACE(text);
        auto in = openText(text);
        GQBlock b;
        char contig[10];
        EXPECT_FALSE(b.read(in.get(), contig, sizeof contig));
    }
    // The longest name that fits: contigSize - 2 bytes.
    auto in = openText("#FGQB\t1\t1\t2\tchr12345\t7\tA\t1\t1\t\n");
    GQBlock b;
    char contig[10];
    EXPECT_TRUE(b.read(in.get(), contig, sizeof contig));
    EXPECT_STREQ("chr12345", contig);
}

// Every row of the join-or-cut table: blocks given as [start, end) and band,
// a start after the end being a boundary mark; an expected band of -1 with
// start == end is an emptied block.
TEST_F(VCFRecordTest, MergeBlocks) {
    struct Span {
        uint32_t start, end;
        int band;
    };
    struct Case {
        const char* what;
        Span b1, b2, want1, want2;
    } cases[] = {
        {"marks in order", {11, 10, -1}, {21, 20, -1}, {11, 10, -1}, {21, 20, -1}},
        {"marks out of order", {21, 20, -1}, {11, 10, -1}, {10, 10, -1}, {21, 20, -1}},
        {"mark after a block", {100, 200, 20}, {301, 300, -1}, {100, 200, 20}, {301, 300, -1}},
        {"mark inside a block", {100, 200, 20}, {151, 150, -1}, {100, 150, 20}, {151, 150, -1}},
        {"mark at a block's end", {100, 200, 20}, {201, 200, -1}, {100, 200, 20}, {201, 200, -1}},
        {"mark before a block", {100, 200, 20}, {51, 50, -1}, {50, 50, -1}, {100, 200, 20}},
        {"block before a mark", {301, 300, -1}, {100, 200, 20}, {200, 200, -1}, {301, 300, -1}},
        {"block after a mark", {151, 150, -1}, {200, 300, 20}, {151, 150, -1}, {200, 300, 20}},
        {"block across a mark", {151, 150, -1}, {100, 300, 20}, {151, 150, -1}, {151, 300, 20}},
        {"blocks out of order", {200, 300, 20}, {100, 200, 20}, {200, 200, -1}, {200, 300, 20}},
        {"second block inside the first",
         {100, 300, 20},
         {150, 250, 20},
         {250, 250, -1},
         {100, 250, 20}},
        {"a gap", {100, 200, 20}, {201, 300, 20}, {100, 200, 20}, {201, 300, 20}},
        {"bands differ, abutting", {100, 200, 20}, {200, 300, 30}, {100, 200, 20}, {200, 300, 30}},
        {"bands differ, overlapping",
         {100, 250, 20},
         {200, 300, 30},
         {100, 250, 20},
         {250, 300, 30}},
        {"join, abutting", {100, 200, 20}, {200, 300, 20}, {300, 300, -1}, {100, 300, 20}},
        {"join, overlapping", {100, 250, 20}, {200, 300, 20}, {300, 300, -1}, {100, 300, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GQBlock b1 = makeBlock(c.b1.start, c.b1.end, c.b1.band, {0, 30, 300});
        GQBlock b2 = makeBlock(c.b2.start, c.b2.end, c.b2.band, {5, 10, 200});
        mergeGQBlock(b1, b2);
        const std::pair<const GQBlock*, Span> results[] = {{&b1, c.want1}, {&b2, c.want2}};
        for (const auto& [got, want] : results) {
            EXPECT_EQ(want.start, got->start);
            EXPECT_EQ(want.end, got->end);
            EXPECT_EQ(want.band, got->bandLow);
            if (want.start < want.end) {
                const GQBlock expected = makeBlock(want.start, want.end, want.band);
                EXPECT_EQ(expected.dp, got->dp);
                EXPECT_EQ(expected.gq, got->gq);
                EXPECT_EQ(expected.bases, got->bases);
            } else {
                EXPECT_TRUE(got->dp.empty() && got->gq.empty() && got->bases.empty());
            }
        }
    }

    // A join takes the per-genotype minimum and keeps the first block's upper band.
    GQBlock b1 = makeBlock(100, 200, 20, {0, 40, 300});
    GQBlock b2 = makeBlock(200, 300, 20, {3, 30, 400});
    b2.bandHigh = 99;
    mergeGQBlock(b1, b2);
    EXPECT_EQ((std::vector<int32_t>{0, 30, 300}), b2.minPL);
    EXPECT_EQ(30, b2.bandHigh);
    EXPECT_TRUE(b1.minPL.empty());
    EXPECT_EQ(-1, b1.bandHigh);

    // Blocks of different ploidy cannot be joined; neither is touched.
    b1 = makeBlock(100, 200, 20, {0, 30, 300});
    b2 = makeBlock(200, 300, 20, {0, 30});
    EXPECT_THROW(mergeGQBlock(b1, b2), std::runtime_error);
    EXPECT_EQ(200u, b1.end);
    EXPECT_EQ(200u, b2.start);
}

TEST_F(VCFRecordTest, RecordFromBlock) {
    GQBlock worked = blockTexts()[0].block;
    VCFRecord r;
    r.id = "stale";
    r.appendInfoInt("OLD", 1);
    r.fromGQBlock(worked, "chr1", "S");
    EXPECT_EQ(
        "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=102\tGT:DP:GQ:MIN_DP:PL\t0/0:10:30:10:0,30,300\n",
        line(r, {"S"}));
    EXPECT_EQ(worked.bases.data(), r.ref.bases);
    EXPECT_EQ(99u, r.pos);
    EXPECT_EQ(102u, r.end);

    struct Case {
        std::vector<int32_t> dp, minPL;
        const char* format;  // GT:DP:GQ:MIN_DP:PL of the sample, as printed
    } cases[] = {
        {{7, 3, 9, 4}, {0, 0, 40}, "GT:DP:GQ:MIN_DP:PL\t0/0:7:0:3:0,0,40"},
        {{7, 3, 9}, {20, 0, 900}, "GT:DP:GQ:MIN_DP:PL\t0/0:7:20:3:20,0,900"},
        {{1}, {0, 200}, "GT:DP:GQ:MIN_DP:PL\t0:1:99:1:0,200"},
        {{2, 2}, {9, 0, 5, 1}, "GT:DP:GQ:MIN_DP:PL\t0/0/0:2:1:2:9,0,5,1"},
        // Fewer than two likelihoods: no call, and no GQ or PL.
        {{4}, {7}, "GT:DP:MIN_DP\t.:4:4"},
        {{4}, {}, "GT:DP:MIN_DP\t.:4:4"},
    };
    for (const Case& c : cases) {
        GQBlock b = makeBlock(10, 10 + uint32_t(c.dp.size()), 0, c.minPL);
        b.dp = c.dp;
        b.gq = std::vector<int32_t>(c.dp.rbegin(), c.dp.rend());
        r.fromGQBlock(b, "c", "S");
        const std::string printed = line(r, {"S"});
        EXPECT_EQ(c.format,
                  printed.substr(printed.find("GT:"), printed.size() - printed.find("GT:") - 1));
        EXPECT_TRUE(std::is_sorted(b.dp.begin(), b.dp.end()));
        EXPECT_TRUE(std::is_sorted(b.gq.begin(), b.gq.end()));
    }
}

}  // namespace

}  // namespace plx
