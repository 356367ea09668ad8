/*
 * Fills VCFRecord objects field by field, writes them through an IOHandle to a temporary file and
 * compares the text read back with the expected line. Other tests look at stored values and
 * symbolic alleles directly, and the last one lets bcftools read random records as an independent
 * check. Two rules run through the expectations: INFO and FORMAT keys come out sorted whatever the
 * order of insertion, with GT ahead of the other FORMAT keys, and an allele refers to bases kept
 * outside the record, plus a count of closing REF bases to append.
 */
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
using VcfrecordStrings = std::vector<std::string>;

class VCFRecordTest : public testing::Test {
  protected:
    // What fill prints through a fresh handle.
    std::string printed(const std::function<void(IOHandle*)>& fill) {
        const std::string path = dir.file("out.txt");
        auto out = openIOHandle(path.c_str(), "w");
        EXPECT_TRUE(out);
        fill(out.get());
        // The handle is closed before the file is read back, so that buffered output is on disk
        // and a failed final write shows up here.
        EXPECT_EQ(0, out->close());
        return readFile(path);
    }

    std::string line(const VCFRecord& r, const VcfrecordStrings& samples) {
        return printed([&](IOHandle* h) { r.write(h, samples); });
    }

    std::unique_ptr<IOHandle> openText(const std::string& text) {
        const std::string path = dir.file("in.txt");
        writeFile(path, text);
        return openIOHandle(path.c_str(), "r");
    }

    // googletest builds a new fixture for each test, so tests do not see each other's files; calls
    // within one test reuse the same names.
    testsupport::TempDir dir;
};

// One record with most columns filled. The stored position is zero-based, so 99 prints as 100. The
// third number of an allele is its tail: T with tail 2 on REF ACG takes the last two bases, CG,
// and prints TCG. S2 has no values and prints a bare "./." without a dot for AD.
TEST_F(VCFRecordTest, WorkedLine) {
    VCFRecord r;
    r.ref = {"ACG", 3, 0};
    r.alts = {{"A", 1, 0}, {"T", 1, 2}};
    r.chrom = "chr1";
    r.pos = 99;
    r.qual = 9.5;
    r.appendInfoInt("DP", 12);
    // Set after DP but printed before it, because keys are sorted.
    r.setInfoFlag("DB", true);
    r.appendFormat("S1", "GT", "%s", "0/1");
    r.appendFormatInt("S1", "AD", 5);
    // A second append to the same key adds to its list, giving 5,7 instead of replacing the 5.
    r.appendFormatInt("S1", "AD", 7);
    EXPECT_EQ("chr1\t100\t.\tACG\tA,TCG\t9.50\t.\tDB;DP=12\tGT:AD\t0/1:5,7\t./.\n",
              line(r, {"S1", "S2"}));
}

TEST_F(VCFRecordTest, PrintedColumns) {
    static const char acgt[] = "acgtRn";
    // One byte with no terminator, so the writer has to go by the allele's length. The code has no
    // symbolic name in the expected output and comes out as the raw byte.
    static const char code3[] = {3};
    struct Case {
        const char* what;
        std::function<void(VCFRecord&)> fill;
        VcfrecordStrings samples;
        const char* expected;
    } cases[] = {
        {"empty record", [](VCFRecord&) {}, {}, ".\t1\t.\t\t.\t.\t.\t.\n"},
        {"ref upper-cased, others N; alt as stored",
         [](VCFRecord& r) {
             // Only REF is normalised: R and n both become N here, while the ALT below keeps its
             // lower case.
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
             // A tail counts only while it is shorter than REF. With three REF bases, tail 1
             // appends G, but tails 3 and 4 append nothing.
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
             // A key holds either a flag or values, and the later call decides: K turns from flag
             // to K=v, while Z loses its 1 and prints as a bare flag.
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
             // S3 is not among the printed samples, yet its key XX still gets a FORMAT column, in
             // which S2 and S1 show a dot.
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
             // Without GT the sorted keys are AD:DP. S1 lacks AD, the first key, and prints "./."
             // there, while S2 lacks DP, a later key, and prints a plain dot.
             r.appendFormatInt("S1", "DP", 4);
             r.appendFormatInt("S2", "AD", 2);
         },
         {"S1", "S2"},
         ".\t1\t.\t\t.\t.\t.\t.\tAD:DP\t./.:4\t2:.\n"},
        {"no FORMAT values at all, or an emptied sample entry",
         [](VCFRecord& r) {
             r.appendFormatInt("S1", "DP", 4);
             // Removing the only key leaves nothing for FORMAT, which then falls back to GT with
             // "./." for each sample.
             r.removeFormat("S1", "DP");
         },
         {"S1", "S2"},
         ".\t1\t.\t\t.\t.\t.\t.\tGT\t./.\t./.\n"},
        {"position, id and chrom",
         [](VCFRecord& r) {
             r.chrom = "chrX";
             // The largest position whose printed value, one higher, still fits a signed 32-bit
             // integer.
             r.pos = 2147483646;
             r.id = "rs1;rs2";
         },
         {},
         "chrX\t2147483647\trs1;rs2\t\t.\t.\t.\t.\n"},
    };
    for (const Case& c : cases) {
        // A new record for each row, so no field carries over from the row before.
        VCFRecord r;
        c.fill(r);
        EXPECT_EQ(c.expected, line(r, c.samples)) << c.what;
    }
}

// More FORMAT keys than the usual handful, spread over the samples.
TEST_F(VCFRecordTest, ManyFormatKeys) {
    VCFRecord r;
    std::string keys = "GT", s1 = "./.", s2 = "1/1";
    // Keys go in from K139 down to K100, odd ones to S2 and even ones to S1, so correct output
    // needs both sorting and a dot for every key the other sample holds. Equal digit counts make
    // text order match numeric order.
    for (int k = 39; k >= 0; --k)
        r.appendFormatInt(k % 2 ? "S2" : "S1", ("K" + std::to_string(100 + k)).c_str(), k);
    // GT is added last and must still be printed first. S1 never gets one and so starts with
    // "./.".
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
    // With their terminators, 63 and 64 characters take 64 and 65 bytes. Values on both sides of
    // that size, and the much longer one above, must be stored uncut.
    r.appendInfo("L", "%s", std::string(63, 'w').c_str());
    r.appendInfo("L", "%s", std::string(64, 'x').c_str());
    r.appendFormat("S", "L", "%s-%d", longValue.c_str(), 7);
    // INT_MIN has no positive counterpart in an int, so formatting that simply negates the number
    // would fail on it.
    r.appendInfoInt("I", INT_MIN);
    r.appendFormatInt("S", "I", INT_MIN);
    r.appendInfoFloat("F", 3.14159);
    // The double nearest to -0.005 lies slightly further from zero, so two decimals round it to
    // -0.01.
    r.appendInfoFloat("F", -0.005);
    r.appendInfoFloat("F", 1e300);
    EXPECT_EQ((VcfrecordStrings{longValue, std::string(63, 'w'), std::string(64, 'x')}), r.getInfo("L"));
    EXPECT_EQ((VcfrecordStrings{longValue + "-7"}), r.getFormat("S", "L"));
    EXPECT_EQ((VcfrecordStrings{"-2147483648"}), r.getInfo("I"));
    EXPECT_EQ((VcfrecordStrings{"-2147483648"}), r.getFormat("S", "I"));
    // 1e300 with two decimals takes more than 300 characters, hence the large buffer. The expected
    // text is formatted here because the digits of the double are not a one followed by zeros.
    char big[400];
    std::snprintf(big, sizeof big, "%.2f", 1e300);
    EXPECT_EQ((VcfrecordStrings{"3.14", "-0.01", big}), r.getInfo("F"));

    // Absent look-ups share one empty list.
    EXPECT_EQ(&emptyValues, &r.getInfo("none"));
    EXPECT_EQ(&emptyValues, &r.getFormat("S", "none"));
    EXPECT_EQ(&emptyValues, &r.getFormat("none", "L"));
    // Clearing a flag removes the key altogether, including the three values stored under L. The
    // two removals after it name absent entries and must do nothing.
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
    // This compares pointers: clear keeps REF and still refers to the caller's array, which
    // therefore has to outlive the record's use of it. The other printed fields return to their
    // defaults.
    EXPECT_EQ(bases, r.ref.bases);
    EXPECT_EQ(".\t1\t.\tACGT\t.\t.\t.\t.\n", line(r, {}));
    // The end is not part of the printed line, so it needs its own check.
    EXPECT_EQ(0u, r.end);
}

// Names map to fixed offsets in symbolicAlleleCodes, and the result is a pointer into that table.
// The given length must match the whole name: a prefix such as "<NON" or a longer text such as
// "<NON_REF>x" yields entry 0, which reads as an empty string, just as an unknown name does.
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
    const VcfrecordStrings contigs = {"chr1", "chr2", "chrM"};
    // Contigs, filters and keys used below are all declared, because bcftools warns about
    // undeclared ones and the test accepts no message from it.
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
    const VcfrecordStrings samples = {"A", "B", "C"};
    for (const auto& s : samples) header.addSample(s.c_str());

    std::mt19937 rng(20240611);
    // A fixed seed with a plain remainder gives the same records on every platform; the standard
    // distributions may differ between libraries. n must be positive.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    std::string sequence(5000, 'A');
    for (char& c : sequence) c = "ACGTacgtNR"[pick(10)];
    // Repeats the writer's rule for REF on its own: upper case, and N for anything but A, C, G and
    // T.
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
            // One record is reused throughout, so values left behind by an incomplete clear would
            // show up in a later line.
            r.clear();
            const std::string& chrom = contigs[size_t(i / 100)];
            // Each contig gets 100 records, starting at 0 and moving on by 1 to 20, so positions
            // rise strictly and stay below 2000, well inside the declared length.
            pos = i % 100 == 0 ? 0 : pos + 1 + uint32_t(pick(20));
            r.chrom = chrom;
            r.pos = pos;
            const int refLength = 1 + pick(4);
            // Offsets stay below 4000 and lengths are at most 4, so the bases lie within the 5000
            // of the sequence.
            r.ref = {sequence.data() + pick(4000), refLength, 0};
            const std::string ref = upper(std::string(r.ref.bases, size_t(refLength)));
            std::string alts;
            for (int a = 0, n = 1 + pick(3); a < n; ++a) {
                Allele alt{sequence.data() + pick(4000), 1 + pick(3), pick(3)};
                // The third allele is replaced as a whole, so its random tail goes too.
                if (a == 2) alt = nonRefAllele;
                r.alts.push_back(alt);
                // ALT bases are printed as stored, lower case included.
                std::string printedAlt =
                    alt.isSymbolic() ? "<NON_REF>" : std::string(alt.bases, size_t(alt.length));
                // Tail bases come from REF as stored, not from its upper-cased form. With three
                // REF bases acg and tail 2, the allele gains "cg".
                if (alt.tail > 0 && alt.tail < refLength)
                    printedAlt += std::string(r.ref.bases + refLength - alt.tail, size_t(alt.tail));
                alts += (a ? "," : "") + printedAlt;
            }
            // NaN stands for a missing quality and prints as a dot. Other values have two decimals
            // at most, so the writer's rounding costs nothing.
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
                // bcftools prints 1 for a flag that is present and a dot for an absent one.
                db = "1";
            }
            std::string perSample;
            for (const auto& s : samples) {
                // The first sample always has GT: a column without GT prints
                // "./." for a missing first key, which is no Integer.
                const int kind = &s == &samples[0] ? 1 + pick(3) : pick(4);
                // These are the values bcftools reports for missing entries, including keys that
                // the record's FORMAT lacks, so the three fields are always expected. Kind 1 sets
                // GT, 2 adds AD and 3 adds DP as well; kind 0 sets DP alone or nothing.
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
            // QUAL is left out of this text and compared numerically further down.
            expected += chrom + "\t" + std::to_string(pos + 1) + "\t" + ref + "\t" + alts + "\t" +
                        filter + "\t" + dp + "\t" + tags + "\t" + db + perSample + "\n";
            r.write(h, samples);
        }
    });
    const std::string path = dir.file("random.vcf");
    writeFile(path, text);

    int status = -1;
    // The order of the redirections matters: errors go to the captured output first, then the
    // normal output is discarded, so only messages remain.
    const std::string errors = testsupport::capture(
        "bcftools view " + testsupport::quote(path) + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", errors);
    const std::string query = testsupport::checkedCapture(
        "bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%FILTER\\t%INFO/DP\\t%INFO/TAG\\t%INFO/DB"
        "[\\t%GT:%AD:%DP]\\n' " +
        testsupport::quote(path));
    const auto got = testsupport::lines(query), want = testsupport::lines(expected);
    // The counts must agree before the loop indexes both lists in step.
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], got[i]) << "record " << i;

    const auto qualLines = testsupport::lines(
        testsupport::checkedCapture("bcftools query -f '%QUAL\\n' " + testsupport::quote(path)));
    ASSERT_EQ(quals.size(), qualLines.size());
    for (size_t i = 0; i < quals.size(); ++i) {
        if (std::isnan(quals[i])) {
            EXPECT_EQ(".", qualLines[i]);
        } else {
            // bcftools holds QUAL as a 32-bit float, so the text may differ in its last digits.
            // The tolerance is half of the second decimal.
            EXPECT_NEAR(quals[i], std::stod(qualLines[i]), 0.005) << "record " << i;
        }
    }
}

}  // namespace

}  // namespace plx
