// DAROdovov end to end through the driver: tiny hand-written gVCFs for the
// site merging rules (shared REF, trim, spanning deletions, modes, depth,
// absent samples, ploidies, the allele limit), and a generated cohort with
// deletions around shard ends whose output must not depend on threads or
// shard size.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;

bool haveTools() {
    return testsupport::haveSamtools() && testsupport::haveProgram("bcftools") &&
           testsupport::haveProgram("bgzip") && testsupport::haveProgram("tabix");
}

#define REQUIRE_TOOLS() \
    REQUIRE_AVAILABLE(haveTools(), "samtools, bcftools, bgzip or tabix is missing")

const char* const kHeader =
    "##fileformat=VCFv4.2\n"
    "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Block end\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP\">\n"
    "##INFO=<ID=FOO,Number=1,Type=Integer,Description=\"A value of the test\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
    "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum depth\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
    "##FORMAT=<ID=SAC,Number=.,Type=Integer,Description=\"Strand depths\">\n"
    "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n";

// A bgzipped, tabix-indexed gVCF of one sample; records are written with
// single spaces between columns.
bool writeGVCF(const std::string& path, const std::string& contigs, const std::string& sample,
               const std::vector<std::string>& records) {
    std::string text = std::string(kHeader) + contigs +
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + sample + "\n";
    for (std::string record : records) {
        for (char& c : record)
            if (c == ' ') c = '\t';
        text += record + "\n";
    }
    testsupport::writeFile(path, text);
    return testsupport::run("bgzip -f " + quote(path) + " && tabix -f -p vcf " +
                            quote(path + ".gz")) == 0;
}

// Runs the driver in dir; false (with the log reported) on failure.
bool runDriver(const std::string& dir, const std::string& args) {
    const std::string command =
        "cd " + quote(dir) + " && " + quote(DRIVER) + " " + args + " 2>driver.log >/dev/null";
    const bool ok = testsupport::run(command) == 0;
    EXPECT_TRUE(ok) << command << "\n" << testsupport::readFile(dir + "/driver.log");
    return ok;
}

// The data lines of a VCF (plain or bgzipped).
std::vector<std::string> dataLines(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line :
         testsupport::lines(testsupport::checkedCapture("bgzip -dcf " + quote(path)))) {
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

// One value of a data line: "REF", "ALT", "QUAL", "INFO:key" (the value,
// "" for a flag, "<absent>"), or "sample:key" (a FORMAT value, "<absent>").
std::string valueOf(const std::vector<std::string>& cols, const std::vector<std::string>& samples,
                    const std::string& what) {
    if (what == "REF") return cols[3];
    if (what == "ALT") return cols[4];
    if (what == "QUAL") return cols[5];
    const size_t colon = what.find(':');
    const std::string scope = what.substr(0, colon);
    const std::string key = what.substr(colon + 1);
    if (scope == "INFO") {
        for (const std::string& entry : testsupport::lines([&] {
                 std::string t = cols[7];
                 for (char& c : t)
                     if (c == ';') c = '\n';
                 return t;
             }())) {
            const size_t eq = entry.find('=');
            if (entry.substr(0, eq) == key)
                return eq == std::string::npos ? "" : entry.substr(eq + 1);
        }
        return "<absent>";
    }
    std::vector<std::string> keys;
    for (size_t at = 0;;) {
        const size_t next = cols[8].find(':', at);
        keys.push_back(cols[8].substr(at, next - at));
        if (next == std::string::npos) break;
        at = next + 1;
    }
    for (size_t s = 0; s < samples.size(); ++s) {
        if (samples[s] != scope) continue;
        const std::string& column = cols[9 + s];
        size_t at = 0;
        for (size_t k = 0; k < keys.size(); ++k) {
            const size_t next = column.find(':', at);
            if (keys[k] == key) return column.substr(at, next - at);
            if (next == std::string::npos) break;
            at = next + 1;
        }
    }
    return "<absent>";
}

// 100 bases: position 13 starts ACG, 14 is C, 21 is A, 50 is C.
const std::string kTinyReference = [] {
    std::string ref;
    for (int i = 0; i < 25; ++i) ref += "ACGT";
    return ref;
}();

// ref.fa of the tiny reference, with its .fai, in dir.
bool writeTinyReference(const testsupport::TempDir& dir) {
    testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + kTinyReference + "\n");
    return testsupport::run("samtools faidx " + quote(dir.file("ref.fa"))) == 0;
}

const char* const kHet2 = "300,0,300,300,300,600";   // 0/1 over REF, ALT, NON_REF
const char* const kHomRef2 = "0,60,600,60,600,600";  // 0/0 over REF, ALT, NON_REF

struct TinyCase {
    const char* name;
    std::vector<std::vector<std::string>> inputs;  // records of sample s1, s2, ...
    const char* options;
    int pos;  // the site checked; its line must be there unless expected empty
    std::map<std::string, std::string> expected;  // what -> value; empty: no line at pos
    std::vector<int> onlyPositions = {};          // when not empty: exactly the written ones
};

std::string het(const char* pos, const char* ref, const char* alt, const char* info = "DP=20") {
    return std::string("chr1 ") + pos + " . " + ref + " " + alt + ",<NON_REF> 50 . " + info +
           " GT:AD:DP:PL 0/1:10,10,0:20:" + kHet2;
}

const std::vector<TinyCase>& tinyCases() {
    static const std::vector<TinyCase> cases = {
        {"LongestREFExtendsTheOtherALTs",
         {{het("13", "ACG", "A")}, {het("13", "A", "T")}},
         "",
         13,
         {{"REF", "ACG"},
          {"ALT", "A,TCG"},
          {"s1:GT", "0/1"},
          {"s2:GT", "0/2"},
          {"s1:AD", "10,10,0"},
          {"s2:AD", "10,0,10"}}},
        {"TrimWhenOnlyTheSNPPasses",
         {{"chr1 13 . AC A,<NON_REF> 50 . DP=20 GT:AD:DP:PL 0/0:20,0,0:20:" +
           std::string(kHomRef2)},
          {het("13", "A", "G")}},
         "",
         13,
         {{"REF", "A"}, {"ALT", "G"}}},
        {"NoTrimWhenBothPass",
         {{het("13", "AC", "A")}, {het("13", "A", "G")}},
         "",
         13,
         {{"REF", "AC"}, {"ALT", "A,GC"}}},
        {"StarKeptInsideACalledDeletion",
         {{het("13", "ACG", "A")},
          {"chr1 14 . C T,*,<NON_REF> 50 . DP=20 GT:AD:DP:PL 1/2:0,10,10,0:20:"
           "600,300,300,300,0,300,600,600,600,900"}},
         "",
         14,
         {{"REF", "C"}, {"ALT", "T,*"}, {"s1:GT", "0/2"}, {"s2:GT", "1/2"}}},
        {"StarDroppedWithoutACalledDeletion",
         {{"chr1 13 . ACG A,<NON_REF> 50 . DP=20 GT:AD:DP:PL 0/0:20,0,0:20:" +
           std::string(kHomRef2)},
          {"chr1 14 . C T,*,<NON_REF> 50 . DP=20 GT:AD:DP:PL 1/2:0,10,10,0:20:"
           "600,300,300,300,0,300,600,600,600,900"}},
         "",
         14,
         {{"ALT", "T"}},
         {14}},
        {"SameALTOfTwoInputsMergedOnce",
         {{het("21", "A", "T")}, {het("21", "A", "T")}},
         "",
         21,
         {{"ALT", "T"}, {"s1:GT", "0/1"}, {"s2:GT", "0/1"}}},
        {"AlleleLimitTieKeepsTheEarlier",
         {{het("21", "A", "C")}, {het("21", "A", "G")}},
         "--max_alt_alleles 1",
         21,
         {{"ALT", "C"}}},
        // Blocks are visited only outside variant mode; a block adds its DP
        // and nothing else to INFO, and its MIN_DP becomes the sample's depth.
        {"VariantModeAndBlockContributions",
         {{"chr1 1 . A <NON_REF> . . END=20 GT:DP:MIN_DP:PL 0/0:20:18:0,60,600",
           het("21", "A", "T", "DP=10;FOO=5;DB;END=21"),
           "chr1 22 . C <NON_REF> . . END=40 GT:DP:MIN_DP:PL 0/0:20:18:0,60,600"},
          {"chr1 1 . A <NON_REF> . . END=40;DP=7;FOO=100 GT:DP:MIN_DP:PL 0/0:20:18:0,60,600"}},
         "",
         21,
         {{"INFO:DP", "17"},
          {"INFO:FOO", "5"},
          {"INFO:END", "<absent>"},
          {"INFO:DB", "<absent>"},
          {"s2:AD", "18,0"},
          {"s2:DP", "18"},
          {"s2:GT", "0/0"}},
         {21}},
        {"ConfidentModeFlatSampleIsANoCall",
         {{"chr1 1 . A <NON_REF> . . END=40 GT:DP:MIN_DP:PL 0/0:20:18:0,60,600"},
          {"chr1 1 . A <NON_REF> . . END=40 GT:DP:MIN_DP:PL 0/0:0:0:0,0,0"}},
         "--emit_mode confident",
         5,
         {{"s1:GT", "0/0"}, {"s2:GT", "./."}}},
        {"ConfidentModeSkipsAllFlatSites",
         {{"chr1 1 . A <NON_REF> . . END=40 GT:DP:PL 0/0:0:0,0,0"}},
         "--emit_mode confident",
         5,
         {}},
        {"AllModeWritesAllFlatSitesWithoutQUAL",
         {{"chr1 1 . A <NON_REF> . . END=40 GT:DP:PL 0/0:0:0,0,0"}},
         "--emit_mode all",
         5,
         {{"QUAL", "."}, {"s1:GT", "./."}}},
        {"NoDepthAnywhereNotWritten",
         {{"chr1 21 . A T,<NON_REF> 50 . . GT:AD:PL 0/1:10,10,0:" + std::string(kHet2)}},
         "",
         21,
         {}},
        {"INFODepthZeroNotWritten", {{het("21", "A", "T", "DP=0")}}, "", 21, {}},
        {"SampleWithoutRecordIsANoCallOfItsPloidy",
         {{het("21", "A", "T")},
          {"chr1 50 . C A,<NON_REF> 50 . DP=20 GT:DP:PL 0:20:0,300,300"},
          {"chr1 60 . T A,<NON_REF> 50 . DP=20 GT:DP:PL 0/0/1:20:"
           "300,0,300,300,300,300,300,300,300,300"}},
         "",
         21,
         {{"s1:GT", "0/1"}, {"s2:GT", "."}, {"s3:GT", "././."}}},
        // A record without GT: a no-call of the sample's ploidy, not an
        // empty GT that bcftools refuses.
        {"SampleWithoutGTIsANoCall",
         {{het("21", "A", "T")}, {"chr1 1 . A <NON_REF> . . END=40 DP:MIN_DP:PL 20:18:0,60,600"}},
         "",
         21,
         {{"s1:GT", "0/1"}, {"s2:GT", "./."}}},
        {"HaploidAndTriploidSamples",
         {{"chr1 21 . A T,<NON_REF> 50 . DP=20 GT:DP:PL 1:20:300,0,300"},
          {"chr1 21 . A T,<NON_REF> 50 . DP=20 GT:DP:PL 0/0/1:20:"
           "300,0,300,300,300,300,300,300,300,300"}},
         "",
         21,
         {{"ALT", "T"},
          {"s1:GT", "1"},
          {"s1:PL", "300,0"},
          {"s2:GT", "0/0/1"},
          {"s2:PL", "300,0,300,300"}}},
        {"MissingADAndSACBecomeZeros",
         {{"chr1 21 . A T,<NON_REF> 50 . DP=20 GT:AD:DP:SAC:PL 0/1:.:20:.:" + std::string(kHet2)},
          {"chr1 21 . A T,<NON_REF> 50 . DP=20 GT:AD:DP:SAC:PL 0/1:9,11,0:20:5,4,6,5,0,0:" +
           std::string(kHet2)}},
         "",
         21,
         {{"s1:AD", "0,0"}, {"s1:SAC", "0,0,0,0"}, {"s2:AD", "9,11"}, {"s2:SAC", "5,4,6,5"}}},
    };
    return cases;
}

TEST(DAROdovovSites, HandWrittenInputs) {
    REQUIRE_TOOLS();
    for (const TinyCase& c : tinyCases()) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        ASSERT_TRUE(writeTinyReference(dir));
        std::string args = "-r ref.fa --algo DAROdovov " + std::string(c.options) + " out.vcf.gz";
        std::vector<std::string> samples;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            const std::string sample = "s" + std::to_string(i + 1);
            samples.push_back(sample);
            ASSERT_TRUE(writeGVCF(dir.file(sample + ".g.vcf"), "##contig=<ID=chr1,length=100>\n",
                                  sample, c.inputs[i]));
            args += " " + sample + ".g.vcf.gz";
        }
        ASSERT_TRUE(runDriver(dir.path, args));
        EXPECT_EQ(
            testsupport::run("bcftools view " + quote(dir.file("out.vcf.gz")) + " >/dev/null 2>&1"),
            0);
        const std::vector<std::string> lines = dataLines(dir.file("out.vcf.gz"));
        std::vector<int> written;
        const std::vector<std::string>* site = nullptr;
        std::vector<std::vector<std::string>> columns;
        for (const std::string& line : lines) columns.push_back(testsupport::splitTabs(line));
        for (const std::vector<std::string>& cols : columns) {
            written.push_back(std::stoi(cols[1]));
            if (written.back() == c.pos) site = &cols;
        }
        if (!c.onlyPositions.empty()) {
            EXPECT_EQ(written, c.onlyPositions);
        }
        if (c.expected.empty()) {
            EXPECT_EQ(site, nullptr) << "a line at " << c.pos;
            continue;
        }
        ASSERT_NE(site, nullptr) << "no line at " << c.pos;
        for (const auto& [what, value] : c.expected)
            EXPECT_EQ(valueOf(*site, samples, what), value) << what << " in\n" << (*site)[0];
    }
}

// A PL list of the wrong length fails the run with the input and position,
// whether it is met by the remapping or by the allele ranking.
TEST(DAROdovovSites, MalformedValuesNameTheInputAndPosition) {
    REQUIRE_TOOLS();
    const struct {
        const char* options;
        std::vector<std::string> second;
    } cases[] = {
        {"", {het("13", "A", "T")}},
        {"--max_alt_alleles 1", {het("21", "A", "G")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        testsupport::TempDir dir;
        ASSERT_TRUE(writeTinyReference(dir));
        const std::string contig = "##contig=<ID=chr1,length=100>\n";
        ASSERT_TRUE(writeGVCF(dir.file("s1.g.vcf"), contig, "s1",
                              {"chr1 21 . A T,<NON_REF> 50 . DP=20 GT:DP:PL 0/1:20:300,0,300"}));
        ASSERT_TRUE(writeGVCF(dir.file("s2.g.vcf"), contig, "s2", c.second));
        const std::string command = "cd " + quote(dir.path) + " && " + quote(DRIVER) +
                                    " -r ref.fa --algo DAROdovov " + c.options +
                                    " out.vcf.gz s1.g.vcf.gz s2.g.vcf.gz 2>driver.log >/dev/null";
        EXPECT_NE(testsupport::run(command), 0);
        const std::string log = testsupport::readFile(dir.file("driver.log"));
        EXPECT_NE(log.find("s1.g.vcf.gz: chr1:21: sample column 1: PL holds 3 values"),
                  std::string::npos)
            << log;
    }
}

// Records the merge cannot read sample by sample, or whose POS, END or PL
// are no numbers of their range, fail the run naming the input and where;
// before, they were read as zeros or gave lines bcftools refuses.
TEST(DAROdovovSites, RefusedRecordsNameTheInput) {
    REQUIRE_TOOLS();
    const std::string block = "chr1 1 . A <NON_REF> . . END=20 GT:DP:PL";
    const struct {
        std::string record;
        std::string message;
    } cases[] = {
        {"chr1 21 . A T,<NON_REF> 50 . DP=20 GT:DP:PL 0/1:20:300,x,300,300,300,600",
         "s1.g.vcf.gz: chr1:21: sample column 1: PL value x is not an integer"},
        {"chr1 21 . A T,<NON_REF> 50 . DP=20 GT:DP:PL 0/1:20:300,0,300,300,300,2147483648",
         "s1.g.vcf.gz: chr1:21: sample column 1: PL value 2147483648 is out of range"},
        {"chr1 21 . A T,<NON_REF> 50 . DP=20 GT:DP:PL 0/1:20:300,-1,300,300,300,600",
         "s1.g.vcf.gz: chr1:21: sample column 1: PL value -1 is out of range"},
        {"chr1 21 . A T,<NON_REF> 50 . DP=20 GT:DP:PL 0/1:20:300,,300,300,300,600",
         "s1.g.vcf.gz: chr1:21: sample column 1: PL value  is not an integer"},
        {block, "s1.g.vcf.gz: chr1:1: record has 0 sample columns, the header 1"},
        {block + " 0/0:20:0,60,600 0/0:20:0,60,600",
         "s1.g.vcf.gz: chr1:1: record has more sample columns than the header's 1"},
        {"chr1 1 . A <NON_REF> . . END=20 GT:DP 0/0:20:0,60,600",
         "s1.g.vcf.gz: chr1:1: sample column 1: 3 values for the 2 keys of FORMAT"},
        {"chr1 1 . A <NON_REF> . . END=20",
         "s1.g.vcf.gz: chr1:1: record has no FORMAT column, the header has 1 samples"},
        {block + " ", "s1.g.vcf.gz: chr1:1: sample column 1 is empty"},
        {"chr1 0 . A <NON_REF> . . END=20 GT:DP:PL 0/0:20:0,60,600",
         "Corrupted vcf file s1.g.vcf.gz: record chr1:0 has a POS that is not a whole number "
         "from 1"},
        {"chr1 10 . A <NON_REF> . . END=5 GT:DP:PL 0/0:20:0,60,600",
         "Corrupted vcf file s1.g.vcf.gz: record chr1:10 has an END below its POS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        testsupport::TempDir dir;
        ASSERT_TRUE(writeTinyReference(dir));
        ASSERT_TRUE(
            writeGVCF(dir.file("s1.g.vcf"), "##contig=<ID=chr1,length=100>\n", "s1", {c.record}));
        const std::string command = "cd " + quote(dir.path) + " && " + quote(DRIVER) +
                                    " -r ref.fa --algo DAROdovov out.vcf.gz s1.g.vcf.gz "
                                    "2>driver.log >/dev/null";
        EXPECT_NE(testsupport::run(command), 0);
        const std::string log = testsupport::readFile(dir.file("driver.log"));
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

// A gVCF with records on a contig the reference lacks, declared in its
// header or not, ends the run as it starts (status 1), naming the file and
// the contig, with nothing written.
TEST(DAROdovovSites, AContigTheReferenceLacksEndsTheSetUp) {
    REQUIRE_TOOLS();
    const std::string block = "chr1 1 . A <NON_REF> . . END=20 GT:DP:PL 0/0:20:0,60,600";
    const std::string other = "chr9 1 . A <NON_REF> . . END=20 GT:DP:PL 0/0:20:0,60,600";
    const std::string chr1 = "##contig=<ID=chr1,length=100>\n";
    for (const std::string& contigs : {chr1 + "##contig=<ID=chr9,length=100>\n", chr1}) {
        SCOPED_TRACE(contigs);
        testsupport::TempDir dir;
        ASSERT_TRUE(writeTinyReference(dir));
        ASSERT_TRUE(writeGVCF(dir.file("s1.g.vcf"), contigs, "s1", {block, other}));
        const std::string command = "cd " + quote(dir.path) + " && " + quote(DRIVER) +
                                    " -r ref.fa --algo DAROdovov out.vcf.gz s1.g.vcf.gz "
                                    "2>driver.log >/dev/null";
        EXPECT_EQ(testsupport::run(command), 1);
        const std::string log = testsupport::readFile(dir.file("driver.log"));
        EXPECT_NE(log.find("Contig chr9 from the vcf file s1.g.vcf.gz is not present in the "
                           "reference"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("contigs in vcf s1.g.vcf.gz are not compatible with the reference"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf.gz")));
    }
}

// 150 inputs of one sample name, listed on standard input, at 8 threads
// under a soft limit of 1024 open files: the inputs are prepared with
// progress lines and the samples renamed. When even the hard limit is too
// low for every walker's copy of every input, the run must say so instead.
TEST(DAROdovovSites, ManyInputsFromStandardInput) {
    REQUIRE_TOOLS();
    constexpr int kInputs = 150;
    testsupport::TempDir dir;
    ASSERT_TRUE(writeTinyReference(dir));
    std::string list;
    for (int i = 0; i < kInputs; ++i) {
        const std::string name = "in" + std::to_string(i) + ".g.vcf";
        ASSERT_TRUE(writeGVCF(dir.file(name), "##contig=<ID=chr1,length=100>\n", "S",
                              {"chr1 21 . A T,<NON_REF> 50 . DP=20 GT:AD:DP:PL "
                               "0/1:10,10,0:20:300,0,300,300,300,300"}));
        list += dir.file(name + ".gz") + "\n\n";  // empty lines are skipped
    }
    testsupport::writeFile(dir.file("list.txt"), list);
    const std::string command = "cd " + quote(dir.path) + " && ulimit -Sn 1024 && " +
                                quote(DRIVER) +
                                " -t 8 -r ref.fa --algo DAROdovov --uniquify_samples out.vcf.gz - "
                                "<list.txt 2>driver.log >/dev/null";
    const int status = testsupport::run(command);
    const std::string log = testsupport::readFile(dir.file("driver.log"));
    // Every input open in the algo and in each of the 8 walkers, and a few
    // more files per copy: what the driver asks the limit to be raised to.
    const std::string hard = testsupport::capture("ulimit -Hn");
    const bool hardLimitTooLow = hard.find("unlimited") == std::string::npos &&
                                 std::stol(hard) < (kInputs + 4) * 9 + 32;
    if (hardLimitTooLow) {
        EXPECT_NE(status, 0);
        EXPECT_NE(log.find("more than the hard limit"), std::string::npos) << log;
        return;
    }
    ASSERT_EQ(status, 0) << log;
    for (const char* progress :
         {"Preparing input files\n", "Merging input headers\n", "Input files ready\n"})
        EXPECT_NE(log.find(progress), std::string::npos) << progress << log;
    const std::vector<std::string> lines = dataLines(dir.file("out.vcf.gz"));
    ASSERT_EQ(lines.size(), 1u);
    const std::vector<std::string> cols = testsupport::splitTabs(lines[0]);
    EXPECT_EQ(cols.size(), size_t(9 + kInputs));
    EXPECT_EQ(valueOf(cols, {}, "INFO:AN"), std::to_string(2 * kInputs));
    const std::string header = testsupport::checkedCapture("bcftools query -l " +
                                                           quote(dir.file("out.vcf.gz")));
    const std::vector<std::string> samples = testsupport::lines(header);
    ASSERT_EQ(samples.size(), size_t(kInputs));
    EXPECT_EQ(std::set<std::string>(samples.begin(), samples.end()).size(), size_t(kInputs));
}

// Hundreds of inputs in every walker: the driver raises the soft limit on
// open files to the hard one, and refuses a run the hard limit is too low
// for before any work, with what it needs.
TEST(DAROdovovSites, ManyInputsUnderTheOpenFileLimit) {
    REQUIRE_TOOLS();
    constexpr int kInputs = 300;
    testsupport::TempDir dir;
    ASSERT_TRUE(writeTinyReference(dir));
    // Copies of one indexed gVCF, their sample made unique.
    ASSERT_TRUE(writeGVCF(dir.file("in.g.vcf"), "##contig=<ID=chr1,length=100>\n", "S",
                          {"chr1 21 . A T,<NON_REF> 50 . DP=20 GT:DP:PL 0/1:20:300,0,300,300,300,"
                           "300"}));
    std::string inputs;
    for (int i = 0; i < kInputs; ++i) {
        const std::string name = "in" + std::to_string(i) + ".g.vcf.gz";
        for (const char* suffix : {"", ".tbi"})
            std::filesystem::copy_file(dir.file("in.g.vcf.gz") + suffix, dir.file(name) + suffix);
        inputs += " " + name;
    }
    struct Case {
        const char* limits;  // soft, then hard
        int status;
        std::string log;  // part of it
    };
    const Case cases[] = {
        {"ulimit -Sn 256 && ulimit -Hn 4096", 0, ""},
        {"ulimit -Sn 1024 && ulimit -Hn 1024", 1,
         "The run needs about 1552 open files (300 input files open in the set-up and in each of "
         "4 walkers, 4 more files each and 32 besides), more than the hard limit of 1024 on open "
         "files (ulimit -Hn)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limits);
        const std::string command = "cd " + quote(dir.path) + " && " + c.limits + " && " +
                                    quote(DRIVER) +
                                    " -t 4 -r ref.fa --algo DAROdovov --uniquify_samples out.vcf.gz" +
                                    inputs + " 2>driver.log >/dev/null";
        const int status = testsupport::run(command);
        const std::string log = testsupport::readFile(dir.file("driver.log"));
        EXPECT_EQ(status, c.status) << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf.gz")));
            continue;
        }
        const std::vector<std::string> lines = dataLines(dir.file("out.vcf.gz"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(testsupport::splitTabs(lines[0]).size(), size_t(9 + kInputs));
        ASSERT_EQ(testsupport::run("rm " + quote(dir.file("out.vcf.gz"))), 0);
    }
}

// --- Partial gVCFs of sharded runs as inputs --------------------------------

// A reference block of s1 over [from, to] (1-based), as a gVCF writes it.
std::string blockRecord(int from, int to) {
    return "chr1 " + std::to_string(from) + " . " + kTinyReference[size_t(from - 1)] +
           " <NON_REF> . . END=" + std::to_string(to) + " GT:DP:GQ:MIN_DP:PL 0/0:25:45:25:0,45,450";
}

// The same block as the edge line of a partial file.
std::string edgeLine(int from, int to) {
    const int n = to - from + 1;
    return "#FGQB " + std::to_string(n) + " 0 20 chr1 " + std::to_string(from) + " " +
           kTinyReference.substr(size_t(from - 1), size_t(n)) + " 25x" + std::to_string(n) +
           " 45x" + std::to_string(n) + " 0,45,450";
}

// s2 whole, with a het SNP at 5 and one at 50.
std::vector<std::string> secondSample() {
    return {"chr1 1 . A <NON_REF> . . END=4 GT:DP:GQ:MIN_DP:PL 0/0:20:45:20:0,45,450",
            het("5", "A", "C"),
            "chr1 6 . C <NON_REF> . . END=49 GT:DP:GQ:MIN_DP:PL 0/0:20:45:20:0,45,450",
            het("50", "C", "T"),
            "chr1 51 . G <NON_REF> . . END=100 GT:DP:GQ:MIN_DP:PL 0/0:20:45:20:0,45,450"};
}

// A reference block that a partial file holds only as its leading edge
// line (the first block of a contig) is the record the whole gVCF holds:
// the other sample's SNP inside it is genotyped alike for both.
TEST(DAROdovovPartialInputs, EdgeBlockStandsForItsRecord) {
    REQUIRE_TOOLS();
    testsupport::TempDir dir;
    ASSERT_TRUE(writeTinyReference(dir));
    const std::string contig = "##contig=<ID=chr1,length=100>\n";
    ASSERT_TRUE(writeGVCF(dir.file("part.g.vcf"), contig + "##PlenarixShards=Ranges=chr1:1-100\n",
                          "s1", {edgeLine(1, 16), blockRecord(17, 100)}));
    ASSERT_TRUE(writeGVCF(dir.file("whole.g.vcf"), contig, "s1",
                          {blockRecord(1, 16), blockRecord(17, 100)}));
    ASSERT_TRUE(writeGVCF(dir.file("s2.g.vcf"), contig, "s2", secondSample()));
    ASSERT_TRUE(
        runDriver(dir.path, "-r ref.fa --algo DAROdovov whole.vcf.gz whole.g.vcf.gz s2.g.vcf.gz"));
    const std::vector<std::string> expected = dataLines(dir.file("whole.vcf.gz"));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(valueOf(testsupport::splitTabs(expected[0]), {"s1", "s2"}, "s1:GT"), "0/0");
    for (const char* shard : {"", "--shard chr1 "}) {
        SCOPED_TRACE(shard);
        ASSERT_TRUE(
            runDriver(dir.path, std::string("-r ref.fa ") + shard +
                                    "--algo DAROdovov part.vcf.gz part.g.vcf.gz s2.g.vcf.gz"));
        EXPECT_EQ(dataLines(dir.file("part.vcf.gz")), expected);
    }
}

// A partial file whose last block is cut at its range's end (the rest is
// the next run's), or that the run's shard reaches past: a joint run over
// that stretch is refused at set-up, naming the file and the stretch, and
// writes nothing; one that stays clear of it equals the whole gVCF's run.
TEST(DAROdovovPartialInputs, StretchesItCannotStandForAreRefused) {
    REQUIRE_TOOLS();
    testsupport::TempDir dir;
    ASSERT_TRUE(writeTinyReference(dir));
    const std::string contig = "##contig=<ID=chr1,length=100>\n";
    ASSERT_TRUE(writeGVCF(dir.file("part.g.vcf"), contig + "##PlenarixShards=Ranges=chr1:1-60\n",
                          "s1", {blockRecord(1, 40), edgeLine(41, 60)}));
    ASSERT_TRUE(writeGVCF(dir.file("whole.g.vcf"), contig, "s1",
                          {blockRecord(1, 40), blockRecord(41, 100)}));
    ASSERT_TRUE(writeGVCF(dir.file("s2.g.vcf"), contig, "s2", secondSample()));

    const struct {
        const char* shard;
        const char* refusal;  // null: runs, equal to the whole gVCF's run
    } cases[] = {
        {"chr1:1-30", nullptr},
        {"chr1:1-60", "over chr1:41-60 as its whole gVCF does"},
        {"chr1:45-50", "over chr1:41-60 as its whole gVCF does"},
        {"chr1:1-80", "holds the records of chr1:1-60 only, not those of chr1:61-80"},
        {"chr1", "holds the records of chr1:1-60 only, not those of chr1:61-100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shard);
        const std::string command = "cd " + quote(dir.path) + " && " + quote(DRIVER) +
                                    " -r ref.fa --shard " + c.shard +
                                    " --algo DAROdovov part.vcf.gz part.g.vcf.gz s2.g.vcf.gz "
                                    "2>driver.log >/dev/null";
        const int status = testsupport::run(command);
        const std::string log = testsupport::readFile(dir.file("driver.log"));
        if (c.refusal) {
            EXPECT_EQ(status, 1) << log;
            EXPECT_NE(log.find("part.g.vcf.gz is a partial gVCF"), std::string::npos) << log;
            EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
            EXPECT_FALSE(std::filesystem::exists(dir.file("part.vcf.gz")));
            continue;
        }
        ASSERT_EQ(status, 0) << log;
        ASSERT_TRUE(
            runDriver(dir.path, std::string("-r ref.fa --shard ") + c.shard +
                                    " --algo DAROdovov whole.vcf.gz whole.g.vcf.gz s2.g.vcf.gz"));
        const std::vector<std::string> expected = dataLines(dir.file("whole.vcf.gz"));
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(dataLines(dir.file("part.vcf.gz")), expected);
        ASSERT_EQ(testsupport::run("rm " + quote(dir.file("part.vcf.gz"))), 0);
    }
}

// --- A generated cohort: deletions, chains of them and SNPs inside them at
// every shard end of the sharded runs ------------------------------------

constexpr int kCohortLength = 60000;
constexpr int kCohortSamples = 4;

// One event of one sample: 1-based position, REF and ALT text, hom or het.
struct Event {
    int pos;
    std::string ref;
    std::string alt;
    bool hom;
};

class Cohort {
  public:
    static Cohort& get() {
        static Cohort cohort;
        return cohort;
    }
    testsupport::TempDir dir;
    bool ok = false;
    std::vector<int> boundaries;  // 1-based positions just past the shard ends tested

  private:
    Cohort() {
        std::mt19937 random(23);
        std::string ref(kCohortLength, 'A');
        for (char& b : ref) b = "ACGT"[random() % 4];
        std::vector<std::vector<Event>> events(kCohortSamples);
        auto add = [&](int sample, int pos, int refLength, int altLength, bool hom) {
            const std::string r = ref.substr(size_t(pos - 1), size_t(refLength));
            std::string a = r.substr(0, size_t(altLength));
            if (refLength == altLength) {
                for (char& c : a) c = c == 'A' ? 'C' : 'A';
            } else if (altLength > refLength) {
                a = r + std::string(size_t(altLength - refLength), 'T');
            }
            events[size_t(sample)].push_back({pos, r, a, hom});
        };
        // Around every 7000th base (the ends of the smallest shards, and
        // 49000 next to the 50000 ones, which get the same): a chain of
        // deletions crossing the end, SNPs and a two-base change inside them.
        for (int b = 7000; b < kCohortLength; b += 7000) {
            for (int e : {b, b == 49000 ? 50000 : 0}) {
                if (!e) continue;
                boundaries.push_back(e + 1);
                add(2, e - 19, 14, 1, false);  // [e-20, e-6)
                add(3, e - 9, 14, 1, false);   // [e-10, e+4): crosses the end
                add(0, e - 7, 12, 1, false);   // [e-8, e+4)
                add(1, e - 3, 1, 1, false);    // SNP inside all three
                add(1, e + 1, 2, 2, false);    // inside two, past the end
                add(2, e + 2, 1, 1, true);
            }
        }
        // Random variants elsewhere, kept apart from those above.
        auto nearEnd = [&](int pos) {
            for (int e : boundaries)
                if (pos > e - 60 && pos < e + 60) return true;
            return false;
        };
        for (int pos = 100; pos < kCohortLength - 100; pos += 30 + int(random() % 150)) {
            if (nearEnd(pos)) continue;
            const int kind = int(random() % 10);
            const int refLength = kind < 6 ? 1 : kind < 9 ? 2 + int(random() % 25) : 1;
            const int altLength = kind < 6 ? 1 : kind < 9 ? 1 : 3;
            for (int s = 0; s < kCohortSamples; ++s)
                if (random() % 2) add(s, pos, refLength, altLength, random() % 3 == 0);
        }
        std::string fasta = ">chr1\n" + ref + "\n";
        testsupport::writeFile(dir.file("ref.fa"), fasta);
        ok = testsupport::run("samtools faidx " + quote(dir.file("ref.fa"))) == 0;
        const std::string contig =
            "##contig=<ID=chr1,length=" + std::to_string(kCohortLength) + ">\n";
        for (int s = 0; s < kCohortSamples && ok; ++s) {
            std::vector<Event>& list = events[size_t(s)];
            std::sort(list.begin(), list.end(),
                      [](const Event& a, const Event& b) { return a.pos < b.pos; });
            std::vector<std::string> records;
            int next = 1;  // first position not yet written
            auto block = [&](int to) {
                if (to < next) return;
                records.push_back("chr1 " + std::to_string(next) + " . " + ref[size_t(next - 1)] +
                                  " <NON_REF> . . END=" + std::to_string(to) +
                                  " GT:DP:MIN_DP:PL 0/0:25:22:0,45,450");
            };
            for (const Event& e : list) {
                block(e.pos - 1);
                const char* pl = e.hom ? "900,90,0,900,90,900" : "400,0,500,400,500,900";
                records.push_back(
                    "chr1 " + std::to_string(e.pos) + " . " + e.ref + " " + e.alt +
                    ",<NON_REF> 60 . DP=25 GT:AD:DP:SAC:PL " +
                    (e.hom ? "1/1:1,24,0:25:1,0,12,12,0,0:" : "0/1:12,13,0:25:6,6,7,6,0,0:") + pl);
                next = e.pos + int(e.ref.size());
            }
            block(kCohortLength);
            ok = writeGVCF(dir.file("s" + std::to_string(s) + ".g.vcf"), contig,
                           "s" + std::to_string(s), records);
        }
    }
};

TEST(DAROdovovCohort, SameOutputForAnyThreadsAndShards) {
    REQUIRE_TOOLS();
    const Cohort& cohort = Cohort::get();
    ASSERT_TRUE(cohort.ok);
    std::string inputs;
    for (int s = 0; s < kCohortSamples; ++s) inputs += " -v s" + std::to_string(s) + ".g.vcf.gz";
    const char* runs[] = {"-t 1", "-t 8", "-t 8 --traverse_param 1000000/1000",
                          "-t 8 --traverse_param 50000/1000", "-t 8 --traverse_param 7000/1000"};
    std::vector<std::string> first;
    for (size_t i = 0; i < std::size(runs); ++i) {
        SCOPED_TRACE(runs[i]);
        const std::string output = cohort.dir.file("run" + std::to_string(i) + ".vcf.gz");
        ASSERT_TRUE(runDriver(
            cohort.dir.path,
            std::string(runs[i]) + " -r ref.fa --algo DAROdovov" + inputs + " " + quote(output)));
        const std::vector<std::string> lines = dataLines(output);
        // Positions strictly ascending: none written twice, none out of order.
        int last = 0;
        for (const std::string& line : lines) {
            const int pos = std::stoi(testsupport::splitTabs(line)[1]);
            EXPECT_GT(pos, last) << line;
            last = pos;
        }
        EXPECT_EQ(testsupport::run("bcftools view " + quote(output) + " >/dev/null 2>&1"), 0);
        const std::string region = testsupport::checkedCapture(
            "tabix " + quote(output) + " chr1:" + std::to_string(cohort.boundaries[0] - 10) + "-" +
            std::to_string(cohort.boundaries[0] + 10));
        EXPECT_FALSE(region.empty());
        if (i == 0) {
            first = lines;
            // Past every shard end a spanning deletion stays: the deletions
            // called before it are known there.
            std::set<int> starred;
            for (const std::string& line : lines) {
                const std::vector<std::string> cols = testsupport::splitTabs(line);
                if (cols[4].find('*') != std::string::npos) starred.insert(std::stoi(cols[1]));
            }
            for (int e : cohort.boundaries) EXPECT_TRUE(starred.count(e)) << "no * at " << e;
        } else {
            // The first differing line, not the whole output.
            const size_t n = std::min(lines.size(), first.size());
            size_t diff = 0;
            while (diff < n && lines[diff] == first[diff]) ++diff;
            EXPECT_EQ(lines.size(), first.size());
            if (diff < n)
                ADD_FAILURE() << "line " << diff << ":\n"
                              << lines[diff] << "\nexpected:\n"
                              << first[diff];
        }
    }
}

}  // namespace

}  // namespace plx
