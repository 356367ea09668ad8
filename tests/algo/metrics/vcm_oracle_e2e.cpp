// CollectVCMetrics through the driver: on the bcftools calls of
// artifactdata.py against Picard's CollectVariantCallingMetrics and
// bcftools stats, against itself over thread counts, shard and step sizes;
// on small hand-written VCFs for the dbSNP matching, step and interval
// bounds, sites-only input and malformed records; and its option errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "reporttables.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using metricstest::number;
using metricstest::Table;
using metricstest::tableOf;
using testsupport::quote;

const std::string kDriver = DRIVER;
constexpr char kSummary[] = ".variant_calling_summary_metrics";
constexpr char kDetail[] = ".variant_calling_detail_metrics";

// The artifact data directory with Picard's reports, made here when the
// fixtures did not run (a test program started by hand); empty when it
// cannot be made.
std::string dataDir() {
    const std::string generators = std::filesystem::path(PLX_ARTIFACT_GENERATOR).parent_path().string();
    const std::string python = std::string(PLX_PYSAM_PYTHON).empty() ? "python3" : PLX_PYSAM_PYTHON;
    const std::string metrics = "python3 " + quote(generators + "/metricsdata.py") + " --if-missing " +
                                quote(PLX_METRICS_DATA);
    const std::string artifact = python + " " + quote(PLX_ARTIFACT_GENERATOR) + " --if-missing --picard " +
                                 quote(PLX_METRICS_DATA) + " " + quote(PLX_ARTIFACT_DATA);
    return testsupport::run(metrics + " && " + artifact + " >/dev/null 2>&1") == 0 ? PLX_ARTIFACT_DATA : "";
}

#define REQUIRE_DATA(dir)                                                                        \
    REQUIRE_SAMTOOLS();                                                                          \
    REQUIRE_PROGRAM("bcftools");                                                                 \
    REQUIRE_PROGRAM("PicardCommandLine");                                                        \
    const std::string dir = dataDir();                                                           \
    REQUIRE_AVAILABLE(!dir.empty(), "the artifact data set or Picard's reports could not be made")

// Runs command once per marker file, under a lock on it, so that later
// tests of this program and concurrent ones reuse its outputs; false, with a
// failure added, when it fails.
bool madeOnce(const std::string& marker, const std::string& command) {
    std::filesystem::create_directories(std::filesystem::path(marker).parent_path());
    const int lock = ::open((marker + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << marker;
        if (lock >= 0) ::close(lock);
        return false;
    }
    bool made = std::filesystem::exists(marker);
    if (!made) {
        int status = -1;
        const std::string log = testsupport::capture("(" + command + ") 2>&1", &status);
        made = status == 0;
        if (made) {
            testsupport::writeFile(marker, "");
        } else {
            ADD_FAILURE() << command << ":\n" << log;
        }
    }
    ::close(lock);
    return made;
}

// The output prefix of one driver run over calls (a path under data) with
// the given global options, made once per data set and driver build; empty
// when the driver fails.
std::string runOn(const std::string& data, const std::string& calls, const std::string& dbsnp,
                  const std::string& name, const std::string& options) {
    const auto stamp = uint64_t(std::filesystem::last_write_time(kDriver).time_since_epoch().count());
    const std::string prefix = data + "/vcm-" + std::to_string(stamp) + "/" + name;
    const std::string command = kDriver + " " + options + " -r " + quote(data + "/ref.fa") +
                                " --algo CollectVCMetrics -v " + quote(data + "/" + calls) + " --dbsnp " +
                                quote(data + "/" + dbsnp) + " " + quote(prefix);
    return madeOnce(prefix + ".done", command) ? prefix : "";
}

std::string runOnCalls(const std::string& data, const std::string& name, const std::string& options) {
    return runOn(data, "calls.vcf.gz", "dbsnp.vcf.gz", name, options);
}

// A seeded call set over the data's reference with every allele class the
// bcftools calls lack: multi-allelic SNPs, complex indels, MNPs, symbolic
// alleles, breakends, lower-case bases, no-calls and filtered records, three
// samples; and known sites for it: a third of its records' first alleles,
// and deletions just before some records. Written once as
// mixed.vcf.gz and known.vcf.gz with Picard's reports beside
// them (prefix picard), in a directory under data named by the texts'
// hash; that name, or empty when they cannot be made.
std::string mixedCallSet(const std::string& data) {
    std::mt19937 rnd(53);
    auto pick = [&](uint32_t n) { return uint32_t(rnd() % n); };
    const char* bases = "ACGT";
    auto other = [&](char b) {
        char c;
        do c = bases[pick(4)];
        while (c == b);
        return c;
    };
    const std::string contigs =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=460000>\n##contig=<ID=chr2,length=340000>\n"
        "##contig=<ID=chr3,length=200000>\n";
    std::string known = contigs + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string text = contigs +
        "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n";
    // 1/2 only where there is a second ALT allele. No haploid calls: ours
    // are no-calls, while Picard counts a haploid 1 as hom-var.
    const char* genotypes[] = {"0/0", "0/1", "1/1", "./.", "0|1", "1|1", "0/0", "1/2"};
    for (const char* contig : {"chr1", "chr2", "chr3"}) {
        for (uint32_t pos = 1000 + pick(300); pos < 190000; pos += 40 + pick(400)) {
            const char ref = bases[pick(4)];
            const char alt = other(ref);
            std::string r(1, ref), a;
            std::string info = ".";
            switch (pick(14)) {
                case 0: {  // multi-allelic SNP
                    char third;
                    do third = other(alt);
                    while (third == ref);
                    a = std::string(1, alt) + "," + third;
                    break;
                }
                case 1: a = r + "T"; break;                                         // insertion
                case 2: r += "CA"; a = std::string(1, ref); break;                 // deletion
                case 3: a = r + "A," + r + "AA"; break;                             // complex
                case 4: r += "G"; a = std::string(1, alt) + "T"; break;            // MNP
                case 5: a = "<DEL>"; info = "END=" + std::to_string(pos + 80); break;
                case 6: a = r + "]chr2:" + std::to_string(1000 + pick(9000)) + "]"; break;
                case 7: a = std::string(1, alt) + ",<*>"; break;
                // Single breakends are no indels; lower-case bases are bases.
                case 8: a = pick(2) ? r + "." : "." + r; break;
                case 9: r = std::string(1, char(ref + 32)); a = std::string(1, char(alt + 32)); break;
                default: a = std::string(1, alt);
            }
            const uint32_t knownKind = pick(6);
            if (knownKind == 0) {
                // A deletion from two bases before, over the record.
                known += std::string(contig) + "\t" + std::to_string(pos - 2) + "\t.\tACCCC\tA\t.\t.\t.\n";
            }
            if (knownKind <= 2) {
                known += std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + r + "\t" +
                         a.substr(0, a.find(',')) + "\t.\t.\t" + info + "\n";
            }
            const bool twoAlts = a.find(',') != std::string::npos;
            const char* filter = pick(8) == 0 ? "LowQual" : pick(10) == 0 ? "." : "PASS";
            text += std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + r + "\t" + a + "\t50\t" + filter +
                    "\t" + info + "\tGT:AD";
            for (int s = 0; s < 3; ++s) {
                const uint32_t d = pick(30);
                text += "\t" + std::string(genotypes[pick(twoAlts ? 8 : 7)]) + ":" + std::to_string(d) + "," + std::to_string(pick(30));
            }
            text += "\n";
        }
    }
    const std::string name = "vcm-mixed-" + std::to_string(std::hash<std::string>()(text + known));
    const std::string dir = data + "/" + name;
    const std::string vcf = dir + "/mixed.vcf";
    std::filesystem::create_directories(dir);
    testsupport::writeFile(vcf + ".txt", text);
    testsupport::writeFile(dir + "/known.vcf.txt", known);
    const std::string picard = "PicardCommandLine CollectVariantCallingMetrics VALIDATION_STRINGENCY=SILENT I=" +
                               quote(vcf + ".gz") + " O=" + quote(dir + "/picard") + " DBSNP=" +
                               quote(dir + "/known.vcf.gz") + " SEQUENCE_DICTIONARY=" + quote(data + "/ref.dict");
    std::string index;
    for (const std::string& v : {vcf, dir + "/known.vcf"}) {
        index += "cp " + quote(v + ".txt") + " " + quote(v) + " && bgzip -f " + quote(v) + " && tabix -f -p vcf " +
                 quote(v + ".gz") + " && ";
    }
    return madeOnce(dir + "/made", index + picard) ? name : "";
}

// Whether our value, printed with six significant digits, and Picard's,
// printed with up to six decimals, can be the same number.
bool samePrinted(const std::string& ours, const std::string& picard) {
    const double x = number(ours);
    const double y = number(picard);
    const double ourHalfUnit = x == 0 ? 0 : 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(x))) - 5);
    return std::fabs(x - y) <= ourHalfUnit + 0.5e-6 + 1e-12;
}

// Every column of ours in Picard's row: counts exact, ratios the same
// printed number.
void expectSameRow(const Table& ours, size_t row, const Table& picard, size_t picardRow) {
    for (const std::string& column : ours.columns) {
        if (column.empty()) continue;  // after the trailing tab
        const std::string value = ours.at(row, column);
        const std::string other = picard.at(picardRow, column);
        if (column == "SAMPLE_ALIAS") {
            EXPECT_EQ(value, other);
        } else if (column.starts_with("PCT_") || column.ends_with("_RATIO") || column.ends_with("_TITV") ||
                   column == "SNP_REFERENCE_BIAS") {
            EXPECT_TRUE(samePrinted(value, other)) << column << ": ours " << value << ", Picard " << other;
        } else {
            EXPECT_EQ(number(value), number(other)) << column << ": ours " << value << ", Picard " << other;
        }
    }
}

// One bcftools stats SN value ("number of SNPs:") of the passing records.
double statsValue(const std::string& stats, const std::string& key) {
    for (const std::string& line : testsupport::lines(stats)) {
        const std::vector<std::string> cells = testsupport::splitTabs(line);
        if (cells.size() == 4 && cells[0] == "SN" && cells[2] == key) return number(cells[3]);
    }
    ADD_FAILURE() << "no " << key << " in bcftools stats";
    return -1;
}

// Runs the driver in dir; its combined output, the status in status.
std::string drive(const std::string& dir, const std::string& arguments, int* status) {
    return testsupport::capture("cd " + quote(dir) + " && " + kDriver + " " + arguments + " 2>&1", status);
}

// A small reference (chr1 of the given length, chr3 of 500 bases) and VCFs
// written by the tests, compressed and indexed with bgzip and tabix.
struct HandWritten {
    explicit HandWritten(int chr1Length = 12000) : chr1Length(chr1Length) {
        std::string ref = ">chr1\n" + std::string(size_t(chr1Length), 'A') + "\n>chr3\n" + std::string(500, 'C') + "\n";
        testsupport::writeFile(dir.file("ref.fa"), ref);
        ok = testsupport::run("samtools faidx " + quote(dir.file("ref.fa"))) == 0;
    }
    // name.vcf.gz holding the header lines for samples and the records; its
    // chr1 contig line has the reference's length unless given.
    std::string vcf(const std::string& name, const std::vector<std::string>& samples,
                    const std::vector<std::string>& records, int length = 0) {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" +
                           std::to_string(length ? length : chr1Length) +
                           ">\n##contig=<ID=chr3,length=500>\n"
                           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                           "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
        if (!samples.empty()) text += "\tFORMAT";
        for (const std::string& s : samples) text += "\t" + s;
        text += "\n";
        for (const std::string& r : records) text += r + "\n";
        const std::string path = dir.file(name + ".vcf");
        testsupport::writeFile(path, text);
        ok = ok && testsupport::run("bgzip -f " + quote(path) + " && tabix -p vcf " + quote(path + ".gz")) == 0;
        return path + ".gz";
    }

    testsupport::TempDir dir;
    const int chr1Length;
    bool ok = false;
};

#define REQUIRE_HAND_WRITTEN()   \
    REQUIRE_SAMTOOLS();          \
    REQUIRE_PROGRAM("bgzip");    \
    REQUIRE_PROGRAM("tabix")

}  // namespace

// Against CollectVariantCallingMetrics (SEQUENCE_DICTIONARY from samtools
// dict, DBSNP the known-sites VCF) by column name: the summary and every
// sample's row, counts exact and ratios as printed; and the SNP and indel
// totals against bcftools stats of the passing records.
TEST(VcmOracle, AgreesWithPicardAndBcftools) {
    REQUIRE_DATA(dir);
    const std::string ours = runOnCalls(dir, "t8", "-t 8");
    ASSERT_FALSE(ours.empty());

    const Table summary = tableOf(ours + kSummary, "TOTAL_SNPS");
    const Table picardSummary = tableOf(dir + "/picard/vcm" + kSummary, "TOTAL_SNPS");
    ASSERT_EQ(summary.rows.size(), 1u);
    ASSERT_EQ(picardSummary.rows.size(), 1u);
    ASSERT_EQ(summary.columns.size(), 21u);  // twenty and the empty one after the last tab
    expectSameRow(summary, 0, picardSummary, 0);
    // The data must exercise the columns compared.
    for (const char* column : {"TOTAL_SNPS", "NUM_IN_DB_SNP", "NOVEL_SNPS", "FILTERED_SNPS", "TOTAL_INDELS",
                               "FILTERED_INDELS", "NUM_IN_DB_SNP_INDELS", "TOTAL_COMPLEX_INDELS",
                               "NUM_IN_DB_SNP_COMPLEX_INDELS", "NUM_SINGLETONS", "DBSNP_TITV", "NOVEL_TITV",
                               "DBSNP_INS_DEL_RATIO", "NOVEL_INS_DEL_RATIO", "SNP_REFERENCE_BIAS"})
        EXPECT_GT(number(summary.at(0, column)), 0) << column;

    const Table detail = tableOf(ours + kDetail, "SAMPLE_ALIAS");
    const Table picardDetail = tableOf(dir + "/picard/vcm" + kDetail, "SAMPLE_ALIAS");
    ASSERT_EQ(detail.rows.size(), 2u);
    ASSERT_EQ(picardDetail.rows.size(), 2u);
    // Ours in header order; Picard's rows in an order of its own.
    EXPECT_EQ(detail.at(0, "SAMPLE_ALIAS"), "sampleA");
    EXPECT_EQ(detail.at(1, "SAMPLE_ALIAS"), "sampleB");
    for (size_t i = 0; i < detail.rows.size(); ++i) {
        const std::string sample = detail.at(i, "SAMPLE_ALIAS");
        SCOPED_TRACE(sample);
        size_t j = 0;
        while (j < picardDetail.rows.size() && picardDetail.at(j, "SAMPLE_ALIAS") != sample) ++j;
        ASSERT_LT(j, picardDetail.rows.size());
        expectSameRow(detail, i, picardDetail, j);
    }

    const std::string stats = testsupport::checkedCapture("bcftools stats -f PASS,. " + quote(dir + "/calls.vcf.gz"));
    EXPECT_EQ(number(summary.at(0, "TOTAL_SNPS")), statsValue(stats, "number of SNPs:"));
    EXPECT_EQ(number(summary.at(0, "TOTAL_INDELS")) + number(summary.at(0, "TOTAL_COMPLEX_INDELS")),
              statsValue(stats, "number of indels:"));
}

// The allele classes the calls lack, on a seeded call set: ours and Picard's
// agree on every column of the summary and of each sample.
TEST(VcmOracle, MixedAlleleClassesAgreeWithPicard) {
    REQUIRE_DATA(dir);
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    const std::string mixed = mixedCallSet(dir);
    ASSERT_FALSE(mixed.empty());
    const std::string ours = runOn(dir, mixed + "/mixed.vcf.gz", mixed + "/known.vcf.gz", mixed, "-t 4");
    ASSERT_FALSE(ours.empty());
    const Table summary = tableOf(ours + kSummary, "TOTAL_SNPS");
    const Table picardSummary = tableOf(dir + "/" + mixed + "/picard" + kSummary, "TOTAL_SNPS");
    ASSERT_EQ(summary.rows.size(), 1u);
    ASSERT_EQ(picardSummary.rows.size(), 1u);
    expectSameRow(summary, 0, picardSummary, 0);
    for (const char* column : {"TOTAL_MULTIALLELIC_SNPS", "NUM_IN_DB_SNP_MULTIALLELIC", "TOTAL_COMPLEX_INDELS",
                               "NUM_IN_DB_SNP_COMPLEX_INDELS", "NUM_IN_DB_SNP_INDELS", "NUM_IN_DB_SNP"})
        EXPECT_GT(number(summary.at(0, column)), 0) << column;
    const Table detail = tableOf(ours + kDetail, "SAMPLE_ALIAS");
    const Table picardDetail = tableOf(dir + "/" + mixed + "/picard" + kDetail, "SAMPLE_ALIAS");
    ASSERT_EQ(detail.rows.size(), 3u);
    for (size_t i = 0; i < detail.rows.size(); ++i) {
        const std::string sample = detail.at(i, "SAMPLE_ALIAS");
        SCOPED_TRACE(sample);
        size_t j = 0;
        while (j < picardDetail.rows.size() && picardDetail.at(j, "SAMPLE_ALIAS") != sample) ++j;
        ASSERT_LT(j, picardDetail.rows.size());
        expectSameRow(detail, i, picardDetail, j);
    }
}

// Both reports below their header lines are the same for any thread count,
// shard size and step size.
TEST(VcmOracle, ReportsDoNotDependOnThreadsShardsOrSteps) {
    REQUIRE_DATA(dir);
    const std::string reference = runOnCalls(dir, "t8", "-t 8");
    ASSERT_FALSE(reference.empty());
    for (const auto& [name, options] : {std::pair{"t1", "-t 1"}, std::pair{"t2_steps", "-t 2 --traverse_param 50000/500"},
                                       std::pair{"t8_shards", "-t 8 --traverse_param 7000/3000"}}) {
        const std::string prefix = runOnCalls(dir, name, options);
        if (prefix.empty()) continue;
        for (const char* suffix : {kSummary, kDetail}) {
            EXPECT_TRUE(testsupport::readFile(prefix + suffix).starts_with("#PlenarixCommandLine: ")) << name;
            EXPECT_TRUE(testsupport::afterFirstLine(prefix + suffix) ==
                        testsupport::afterFirstLine(reference + suffix))
                << name << suffix << " differs from t8";
        }
    }
}

// Known sites: a dbSNP deletion starting two bases before an insertion
// covers it, a dbSNP SNP one base away does not match, a multi-allelic dbSNP
// SNP matches a SNP, a dbSNP insertion does not match a SNP at its position.
// A deletion crossing step boundaries counts once; records outside the
// traversal intervals not at all.
TEST(VcmOracle, HandWrittenCalls) {
    REQUIRE_HAND_WRITTEN();
    HandWritten hw(30000);
    const std::string dbsnp = hw.vcf("dbsnp", {},
                                     {"chr1\t1000\trs1\tACCCC\tA\t.\t.\t.", "chr1\t2000\trs2\tA\tC\t.\t.\t.",
                                      "chr1\t3000\trs3\tA\tC,T\t.\t.\t.", "chr1\t4000\trs4\tA\tAT\t.\t.\t."});
    const std::string longRef = "A" + std::string(29, 'C');
    const std::string calls = hw.vcf(
        "calls", {"s1", "s2"},
        {"chr1\t1002\t.\tC\tCT\t50\tPASS\t.\tGT:AD\t0/1:4,4\t0/0:9,0",
         "chr1\t2001\t.\tG\tA\t50\tPASS\t.\tGT\t0/1\t0/1",
         "chr1\t3000\t.\tA\tG\t50\tPASS\t.\tGT\t1/1\t0/0",
         "chr1\t4000\t.\tA\tC\t50\tPASS\t.\tGT:AD\t0/1:5,3\t0/0",
         "chr1\t5090\t.\t" + longRef + "\tA\t50\tPASS\t.\tGT\t1/1\t1/1",
         "chr1\t20000\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0",
         "chr3\t100\t.\tC\tT\t50\tPASS\t.\tGT\t0/1\t0/1"});
    ASSERT_TRUE(hw.ok);

    struct Run {
        std::string options;
        double snps, novelSnps, novelTitv, singletons;
    } runs[] = {
        {"-t 2 --traverse_param 1000/100 --interval chr1:1-10000", 3, 2, 1, 2},
        {"-t 1", 5, 4, 3, 3},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.options);
        int status = -1;
        const std::string out = drive(hw.dir.path, "-r ref.fa " + run.options +
                                                       " --algo CollectVCMetrics -v calls.vcf.gz -d dbsnp.vcf.gz out",
                                      &status);
        ASSERT_EQ(status, 0) << out;
        const Table s = tableOf(hw.dir.file("out") + kSummary, "TOTAL_SNPS");
        ASSERT_EQ(s.rows.size(), 1u);
        EXPECT_EQ(number(s.at(0, "TOTAL_SNPS")), run.snps);
        EXPECT_EQ(number(s.at(0, "NUM_IN_DB_SNP")), 1);
        EXPECT_EQ(number(s.at(0, "NOVEL_SNPS")), run.novelSnps);
        EXPECT_EQ(number(s.at(0, "DBSNP_TITV")), 0) << "one known transition, no transversion";
        EXPECT_EQ(number(s.at(0, "NOVEL_TITV")), run.novelTitv);
        EXPECT_EQ(number(s.at(0, "TOTAL_INDELS")), 2);
        EXPECT_EQ(number(s.at(0, "NUM_IN_DB_SNP_INDELS")), 1);
        EXPECT_EQ(number(s.at(0, "DBSNP_INS_DEL_RATIO")), 0);
        EXPECT_EQ(number(s.at(0, "NOVEL_INS_DEL_RATIO")), 0);
        EXPECT_EQ(number(s.at(0, "NUM_SINGLETONS")), run.singletons);
        EXPECT_EQ(number(s.at(0, "SNP_REFERENCE_BIAS")), 0.625);
        const Table d = tableOf(hw.dir.file("out") + kDetail, "SAMPLE_ALIAS");
        ASSERT_EQ(d.rows.size(), 2u);
        EXPECT_EQ(d.at(0, "SAMPLE_ALIAS"), "s1");
        EXPECT_EQ(d.at(1, "TOTAL_INDELS"), "1") << "s2 carries only the deletion";
    }
}

// A sites-only call set counts in the summary and leaves the detail table
// empty; a record with more sample columns than its header fails the run
// naming the file and the record; a sharded run is refused before anything
// is counted.
TEST(VcmOracle, SitesOnlyMalformedAndSharded) {
    REQUIRE_HAND_WRITTEN();
    HandWritten hw;
    hw.vcf("sites", {}, {"chr1\t100\t.\tA\tG\t.\tPASS\t.", "chr1\t200\t.\tA\tAT\t.\t.\t.",
                         "chr1\t300\t.\tA\tC\t.\tLowQual\t."});
    hw.vcf("extra", {"s1"}, {"chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1", "chr3\t50\t.\tC\tT\t50\tPASS\t.\tGT\t0/1\t1/1"});
    ASSERT_TRUE(hw.ok);

    int status = -1;
    std::string out = drive(hw.dir.path, "-r ref.fa --algo CollectVCMetrics -v sites.vcf.gz -d sites.vcf.gz sites", &status);
    ASSERT_EQ(status, 0) << out;
    const Table s = tableOf(hw.dir.file("sites") + kSummary, "TOTAL_SNPS");
    EXPECT_EQ(s.at(0, "TOTAL_SNPS"), "1");
    EXPECT_EQ(s.at(0, "NUM_IN_DB_SNP"), "1");
    EXPECT_EQ(s.at(0, "FILTERED_SNPS"), "1");
    EXPECT_EQ(s.at(0, "TOTAL_INDELS"), "1");
    EXPECT_EQ(s.at(0, "NUM_SINGLETONS"), "0");
    const std::vector<std::string> detail = testsupport::lines(testsupport::afterFirstLine(hw.dir.file("sites") + kDetail));
    ASSERT_GE(detail.size(), 1u);
    EXPECT_TRUE(detail[0].starts_with("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\tTOTAL_SNPS\t"));
    EXPECT_EQ(testsupport::afterFirstLine(hw.dir.file("sites") + kDetail), detail[0] + "\n\n");

    out = drive(hw.dir.path, "-r ref.fa --algo CollectVCMetrics -v extra.vcf.gz -d sites.vcf.gz extra", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("extra.vcf.gz"), std::string::npos) << out;
    EXPECT_NE(out.find("chr3:50"), std::string::npos) << out;

    out = drive(hw.dir.path, "-r ref.fa --shard chr1:1-6000 --algo CollectVCMetrics -v sites.vcf.gz -d sites.vcf.gz shard",
                &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("Algo CollectVCMetrics does not support sharded traversal mode"), std::string::npos) << out;
    EXPECT_EQ(testsupport::readFile(hw.dir.file("shard") + kSummary).find("TOTAL_SNPS"), std::string::npos)
        << "no counts written";
}

// Constructor errors: exit status 1 and the message after the algo name;
// help needs no files.
TEST(VcmOracle, OptionErrors) {
    REQUIRE_HAND_WRITTEN();
    HandWritten hw;
    hw.vcf("calls", {"s1"}, {"chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"});
    hw.vcf("longer", {"s1"}, {"chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"}, 13000);
    ASSERT_TRUE(hw.ok);
    // A read input without a reference.
    testsupport::writeFile(hw.dir.file("reads.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:12000\n@RG\tID:g\tSM:s1\n"
                           "r1\t0\tchr1\t100\t60\t4M\t*\t0\t0\tAAAA\tIIII\tRG:Z:g\n");
    ASSERT_EQ(testsupport::run("cd " + quote(hw.dir.path) + " && samtools view -b -o reads.bam reads.sam && samtools index reads.bam"), 0);
    const std::string missing = hw.dir.file("no/such/dir/out");
    const std::string both = "-v calls.vcf.gz -d calls.vcf.gz ";
    struct Case {
        std::string driverOptions;
        std::string algoArguments;
        std::string message;  // after "CollectVCMetrics: "
        bool afterOpen = false;  // refused once the reports were open
    } cases[] = {
        {"-r ref.fa", both, "missing output file"},
        {"-r ref.fa", both + "a b", "extra argument after output"},
        {"-i reads.bam", both + "out", "missing reference"},
        {"-r ref.fa", "--bogus " + both + "out", "unknown option"},
        {"-r ref.fa", both + "out -v", "unknown option"},
        {"-r ref.fa", "-v longer.vcf.gz -d calls.vcf.gz out", "Contigs in vcf longer.vcf.gz are not compatible with reference"},
        {"-r ref.fa", "-v calls.vcf.gz -d longer.vcf.gz out", "Contigs in vcf longer.vcf.gz are not compatible with reference"},
        {"-r ref.fa", both + quote(missing),
         "cannot open file " + missing + kSummary + ", No such file or directory"},
        {"-r ref.fa", "-v calls.vcf.gz out", "no reference dbSNP file", true},
        {"-r ref.fa", "-d calls.vcf.gz out", "no vcf file for analysis", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algoArguments);
        std::filesystem::remove(hw.dir.file(std::string("out") + kSummary));
        int status = -1;
        const std::string err = drive(hw.dir.path, c.driverOptions + " --algo CollectVCMetrics " + c.algoArguments, &status);
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find("CollectVCMetrics: " + c.message), std::string::npos) << err;
        // A refused run leaves no report, nor a part of one.
        if (c.afterOpen) {
            for (const char* suffix : {kSummary, kDetail})
                EXPECT_FALSE(std::filesystem::exists(hw.dir.file("out") + suffix)) << suffix;
            for (const auto& entry : std::filesystem::directory_iterator(hw.dir.path))
                EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
        }
    }

    // A call on a contig that neither the header nor the reference has would
    // be counted nowhere: refused, naming it, before any report; dbSNP is
    // only looked up, and may hold such records.
    hw.vcf(
        "off", {"s1"},
        {"chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1", "chr9\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"});
    ASSERT_TRUE(hw.ok);
    for (const char* suffix : {kSummary, kDetail})
        std::filesystem::remove(hw.dir.file("out") + suffix);
    int status = -1;
    std::string err =
        drive(hw.dir.path, "-r ref.fa --algo CollectVCMetrics -v off.vcf.gz -d calls.vcf.gz out",
              &status);
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(
        err.find("Contig chr9 from the vcf file off.vcf.gz is not present in the reference\n"
                 "CollectVCMetrics: Contigs in vcf off.vcf.gz are not compatible with reference"),
        std::string::npos)
        << err;
    for (const char* suffix : {kSummary, kDetail})
        EXPECT_FALSE(std::filesystem::exists(hw.dir.file("out") + suffix)) << suffix;
    err = drive(hw.dir.path, "-r ref.fa --algo CollectVCMetrics -v calls.vcf.gz -d off.vcf.gz out",
                &status);
    EXPECT_EQ(status, 0) << err;

    const std::string help = drive(hw.dir.path, "-h --algo CollectVCMetrics", &status);
    EXPECT_EQ(status, 0) << help;
    EXPECT_NE(help.find("Usage for CollectVCMetrics:\n  driver -r reference.fasta [driver_options] \\\n"
                        "         --algo CollectVCMetrics [algo_options] --vcf/-v input.vcf \\\n"
                        "         --dbsnp/-d dbsnp.vcf outputPrefix\n\nOptions for CollectVCMetrics:\n"
                        "  -d, --dbsnp           dbSNP file\n"
                        "  -v, --vcf             input vcf file for analysis\n"),
              std::string::npos)
        << help;
}

}  // namespace plx
