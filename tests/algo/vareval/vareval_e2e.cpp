// VariantEvaluator through the driver on small call sets written at test
// time: the modules' edge cases (one named eval and comp track per case, so
// that each case has its own cells), the tracks and their names, the run
// without a comp track, option errors and the report's table headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "readdata/vcf/vcfindexer.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::lines;
using testsupport::quote;
using testsupport::splitTabs;
using testsupport::TempDir;
using testsupport::writeFile;

constexpr int kContigLength = 40000;

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=40000>\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
const char kSitesOnlyColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// One data line: "pos ref alt [filter [format:sample...]]" as a record.
std::string record(int pos, const std::string& ref, const std::string& alt,
                   const std::string& filter = "PASS", const std::string& samples = "GT\t0/1") {
    std::string line = "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\t" +
                       filter + "\t.";
    if (!samples.empty()) line += "\t" + samples;
    return line + "\n";
}

// One table of a report: its header counts and its rows by column name.
struct Table {
    int columns = 0;
    int rows = 0;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> data;

    // The value of column in the row of these strata; "" when no such row.
    std::string at(const std::string& comp, const std::string& eval, const std::string& novelty,
                   const std::string& column, const std::string& length = "") const {
        size_t c = 0;
        while (c < names.size() && names[c] != column) ++c;
        if (c == names.size()) return "(no column " + column + ")";
        for (const auto& row : data) {
            if (row[1] == comp && row[2] == eval && row[4] == novelty &&
                (length.empty() || row[5] == length))
                return row[c];
        }
        return "";
    }
};

// The tables of a report by module name; every header's column and row
// counts are checked against what follows it.
std::map<std::string, Table> readReport(const std::string& path) {
    std::map<std::string, Table> tables;
    const std::vector<std::string> text = lines(testsupport::readFile(path));
    EXPECT_FALSE(text.empty());
    if (text.empty()) return tables;
    EXPECT_EQ(text[0], "#:GATKReport.v1.1:8");
    size_t i = 1;
    while (i < text.size()) {
        Table table;
        const std::string& counts = text[i];
        EXPECT_EQ(counts.rfind("#:GATKTable:", 0), 0u) << counts;
        EXPECT_EQ(counts.substr(counts.size() - 2), ":;") << counts;
        std::sscanf(counts.c_str(), "#:GATKTable:%d:%d:", &table.columns, &table.rows);
        const int formats = int(std::count(counts.begin(), counts.end(), ':')) - 4;
        EXPECT_EQ(formats, table.columns) << counts;
        const std::string title = text.at(i + 1).substr(std::strlen("#:GATKTable:"));
        const std::string name = title.substr(0, title.find(':'));
        table.names = splitTabs(text.at(i + 2));
        EXPECT_EQ(int(table.names.size()), table.columns) << name;
        i += 3;
        while (i < text.size() && !text[i].empty()) {
            table.data.push_back(splitTabs(text[i]));
            EXPECT_EQ(int(table.data.back().size()), table.columns) << text[i];
            EXPECT_EQ(table.data.back()[0], name);
            ++i;
        }
        EXPECT_EQ(int(table.data.size()), table.rows) << name;
        EXPECT_LT(i, text.size()) << name << ": no empty line after the table";
        ++i;
        tables[name] = std::move(table);
    }
    EXPECT_EQ(tables.size(), 8u);
    return tables;
}

struct Calls {
    TempDir dir;

    Calls() {
        std::string fasta = ">chr1\n";
        for (int i = 0; i < kContigLength; i += 60) fasta += std::string(60, 'A') + "\n";
        writeFile(dir.file("ref.fa"), fasta);
        writeFile(dir.file("ref.fa.fai"),
                  "chr1\t" + std::to_string(kContigLength) + "\t6\t60\t61\n");
    }

    // A plain VCF with its linear index.
    std::string vcf(const std::string& name, const std::string& records, bool sitesOnly = false) {
        const std::string path = dir.file(name + ".vcf");
        writeFile(path, std::string(kHeader) + (sitesOnly ? kSitesOnlyColumns : kColumns) + records);
        indexVcfFile(path.c_str(), nullptr, nullptr);
        return path;
    }

    // The driver's exit status with these options and report path (none
    // when empty); its standard error in log.
    int run(const std::string& options, const std::string& report, int threads = 2,
            const std::string& global = "", std::string* log = nullptr) const {
        const std::string err = dir.file("run.log");
        const int status = testsupport::run(
            quote(DRIVER) + " -r " + quote(dir.file("ref.fa")) + " -t " + std::to_string(threads) +
            " " + global + " --algo VariantEvaluator " + options +
            (report.empty() ? "" : " " + quote(report)) + " >/dev/null 2>" + quote(err));
        if (log) *log = testsupport::readFile(err);
        return status;
    }
};

// One case: its own eval and comp track, and the values expected in its
// "all" rows. An empty value means that the module has no row for it.
struct Expect {
    const char* module;
    const char* column;
    const char* value;
    const char* length = "";  // IndelLengthHistogram's row
};

struct Case {
    const char* name;
    std::string eval;
    std::string comp;
    std::vector<Expect> expect;
    bool sitesOnly = false;
};

TEST(VariantEvaluatorE2E, EdgeCasesOfTheModules) {
    REQUIRE_PATH(DRIVER, X_OK);
    Calls calls;
    const std::string gt = "GT\t0/1";
    const std::string tail50(50, 'C');
    const std::string tail51(51, 'C');
    const std::vector<Case> cases = {
        {"mixed",
         record(1001, "A", "C,AT"),
         "",
         {{"CountVariants", "nVariantLoci", "1"},
          {"CountVariants", "nMixed", "1"},
          {"CountVariants", "nSNPs", "0"},
          {"TiTvVariantEvaluator", "nTi", ""},
          {"IndelSummary", "n_indels", "0"},
          {"MultiallelicSummary", "nSNPs", ""},
          {"VariantSummary", "nSNPs", ""}}},
        {"nonref",
         record(2001, "A", "<NON_REF>"),
         "",
         {{"CountVariants", "nSymbolic", "1"},
          {"CountVariants", "nVariantLoci", "0"},
          {"VariantSummary", "nSVs", "1"}}},
        // The exact match comes second and wins; both comp records are
        // matched, so the validation counts one comp record, not two.
        {"weakexact",
         record(3001, "A", "G"),
         record(3001, "A", "T") + record(3001, "A", "G"),
         {{"CompOverlap", "nVariantsAtComp", "1"},
          {"CompOverlap", "nConcordant", "1"},
          {"ValidationReport", "nComp", "1"},
          {"ValidationReport", "TP", "1"}}},
        // A SNP does not match an indel: the comp record stays unmatched.
        {"classes",
         record(4001, "A", "G"),
         record(4001, "A", "AT"),
         {{"CompOverlap", "nVariantsAtComp", "0"},
          {"ValidationReport", "CompPolyEvalNoCall", "1"},
          {"ValidationReport", "FN", "1"},
          {"TiTvVariantEvaluator", "nTi", "1"}}},
        {"sv",
         record(5001, "A", "A" + tail50, "PASS", "") + record(5101, "A", "A" + tail51, "PASS", ""),
         "",
         {{"VariantSummary", "nIndels", "1"},
          {"VariantSummary", "nSVs", "1"},
          {"VariantSummary", "nSamples", "1"},
          {"VariantSummary", "nIndelsPerSample", "0"},
          {"CountVariants", "nInsertions", "2"},
          {"IndelLengthHistogram", "Freq", "", "1"}},
         true},
        {"indels",
         record(6001, "AT", "A") + record(6101, "ATT", "AC") + record(6201, "A", "A" + tail51.substr(0, 11)) +
             record(6301, "AT", "GTT"),
         "",
         {{"CountVariants", "nDeletions", "1"},
          {"CountVariants", "nComplex", "2"},
          {"CountVariants", "nInsertions", "1"},
          {"IndelLengthHistogram", "Freq", "1.00", "-1"},
          {"IndelLengthHistogram", "Freq", "0.00", "-2"},
          {"IndelSummary", "n_large_insertions", "1"},
          {"IndelSummary", "n_novel_indels", "4"}}},
        {"dot",
         record(7001, "A", "."),
         record(7001, "A", "G"),
         {{"CountVariants", "nRefLoci", "1"},
          {"CountVariants", "nCalledLoci", "1"},
          {"CompOverlap", "nEvalVariants", "1"},
          {"ValidationReport", "CompPolyEvalNoCall", "1"}}},
        {"filtered",
         record(8001, "A", "G") + record(8101, "A", "G"),
         record(8001, "A", "G", "LowQual") + record(8101, "G", "A"),
         {{"CompOverlap", "nVariantsAtComp", "1"},
          {"CompOverlap", "nConcordant", "1"},
          {"ValidationReport", "CompFiltered", "1"},
          {"TiTvVariantEvaluator", "nTiInComp", "2"}}},
        // A comp record genotyped 0/0 is monomorphic: the call there is a
        // false positive; with no polymorphic comp record sensitivity is 100.
        {"mono",
         record(9001, "A", "G"),
         record(9001, "A", "G", "PASS", "GT\t0/0"),
         {{"ValidationReport", "FP", "1"},
          {"ValidationReport", "TP", "0"},
          {"ValidationReport", "sensitivity", "100.00"},
          {"ValidationReport", "PPV", "0.00"},
          {"ValidationReport", "nDifferentAlleleSites", "0"}}},
        // Breakends (paired and single) and symbolic alleles are no indels.
        {"breakends",
         record(11001, "C", "C[chr1:20041[") + record(11101, "G", "]chr1:20040]G") +
             record(11201, "T", "T.") + record(11301, "T", ".T") + record(11401, "A", "<DEL>"),
         "",
         {{"CountVariants", "nSymbolic", "5"},
          {"CountVariants", "nInsertions", "0"},
          {"CountVariants", "nComplex", "0"},
          {"CountVariants", "nVariantLoci", "0"},
          {"IndelSummary", "n_indels", "0"},
          {"IndelLengthHistogram", "Freq", "", "1"},
          {"VariantSummary", "nSVs", "5"}}},
        {"multi",
         record(10001, "A", "G,T", "PASS", "GT\t1/2"),
         record(10001, "A", "G,C"),
         {{"MultiallelicSummary", "nMultiSNPs", "1"},
          {"MultiallelicSummary", "nTi", "1"},
          {"MultiallelicSummary", "nTv", "1"},
          {"MultiallelicSummary", "knownSNPsPartial", "1"},
          {"IndelSummary", "n_SNPs", "2"},
          {"CountVariants", "nHets", "1"}}},
    };

    std::string options;
    for (const Case& c : cases) {
        const std::string name = c.name;
        options += " --name " + name + " --eval " + quote(calls.vcf(name + "_eval", c.eval, c.sitesOnly)) +
                   " --comp " + quote(calls.vcf(name + "_comp", c.comp));
    }
    const std::string report = calls.dir.file("edge.txt");
    std::string log;
    ASSERT_EQ(calls.run(options, report, 2, "", &log), 0) << log;
    const auto tables = readReport(report);
    for (const Case& c : cases) {
        for (const Expect& e : c.expect) {
            EXPECT_EQ(tables.at(e.module).at(c.name, c.name, "all", e.column, e.length), e.value)
                << c.name << ": " << e.module << " " << e.column << " " << e.length;
        }
    }

    // Small shards and windows that end next to the records, on three
    // threads: the same report.
    const std::string again = calls.dir.file("again.txt");
    ASSERT_EQ(calls.run(options, again, 3, "--traverse_param 1001/250"), 0);
    EXPECT_EQ(testsupport::readFile(again), testsupport::readFile(report));
}

TEST(VariantEvaluatorE2E, TracksAndNames) {
    REQUIRE_PATH(DRIVER, X_OK);
    Calls calls;
    const std::string a = calls.vcf("a", record(101, "A", "G") + record(201, "A", "C"));
    const std::string b = calls.vcf("b", record(101, "A", "G"));
    const std::string c = calls.vcf("c", record(201, "A", "C"));

    // "dbsnp" and an unnamed comp: tracks "comp" and "dbsnp" in that order;
    // dbsnp is known, the other is not.
    const std::string report = calls.dir.file("tracks.txt");
    ASSERT_EQ(calls.run("--dbsnp " + quote(b) + " --comp " + quote(c) + " --eval " + quote(b) +
                            " --eval " + quote(a),
                        report),
              0);
    auto tables = readReport(report);
    const Table& overlap = tables.at("CompOverlap");
    ASSERT_EQ(overlap.data.size(), 5u);
    EXPECT_EQ(overlap.data[0][1], "comp");
    EXPECT_EQ(overlap.data[2][1], "dbsnp");
    // The second --eval replaced the first path of track "eval".
    EXPECT_EQ(overlap.at("dbsnp", "eval", "all", "nEvalVariants"), "2");
    EXPECT_EQ(overlap.at("dbsnp", "eval", "known", "nEvalVariants"), "1");
    EXPECT_EQ(overlap.at("dbsnp", "eval", "novel", "nEvalVariants"), "1");
    EXPECT_EQ(overlap.at("comp", "eval", "known", "nEvalVariants"), "");
    EXPECT_EQ(overlap.at("comp", "eval", "novel", "nVariantsAtComp"), "1");

    // --name applies to every later file; a second --comp under it replaces
    // the first; --known is a known comp track of its own.
    ASSERT_EQ(calls.run("--name A --comp " + quote(a) + " --eval " + quote(a) + " --comp " +
                            quote(c) + " --known " + quote(b),
                        report),
              0);
    tables = readReport(report);
    const Table& again = tables.at("CompOverlap");
    EXPECT_EQ(again.at("A", "A", "all", "nVariantsAtComp"), "1");
    EXPECT_EQ(again.at("known", "A", "known", "nEvalVariants"), "1");
    EXPECT_EQ(again.at("known", "A", "novel", "nEvalVariants"), "1");
}

// Without a comp track the eval records are still counted, under the one
// CompRod state "none".
TEST(VariantEvaluatorE2E, CountsWithoutCompTrack) {
    REQUIRE_PATH(DRIVER, X_OK);
    Calls calls;
    const std::string eval =
        calls.vcf("eval", record(101, "A", "G") + record(201, "A", "AT", "PASS", "GT\t1/1"));
    const std::string report = calls.dir.file("report.txt");
    ASSERT_EQ(calls.run("--eval " + quote(eval), report), 0);
    const auto tables = readReport(report);
    const Table& count = tables.at("CountVariants");
    EXPECT_EQ(count.at("none", "eval", "all", "nVariantLoci"), "2");
    EXPECT_EQ(count.at("none", "eval", "novel", "nSNPs"), "1");
    EXPECT_EQ(count.at("none", "eval", "novel", "nInsertions"), "1");
    EXPECT_EQ(count.at("none", "eval", "all", "nHomVar"), "1");
    EXPECT_EQ(count.at("none", "eval", "known", "nSNPs"), "");
    EXPECT_EQ(tables.at("ValidationReport").rows, 0);
    EXPECT_EQ(tables.at("CompOverlap").at("none", "eval", "all", "novelSites"), "2");
}

TEST(VariantEvaluatorE2E, OptionErrors) {
    REQUIRE_PATH(DRIVER, X_OK);
    Calls calls;
    const std::string eval = calls.vcf("eval", record(101, "A", "G"));
    const std::string report = calls.dir.file("report.txt");
    const struct {
        std::string options;
        const char* message;
    } rows[] = {
        {"", "VariantEvaluator: missing output file"},
        {"--eval " + quote(eval), "VariantEvaluator: missing output file"},
        {"--comp " + quote(eval) + " " + quote(report), "VariantEvaluator: no evaluation track"},
        {"--bogus 1 --eval " + quote(eval) + " " + quote(report), "VariantEvaluator: unknown option"},
        {"--eval " + quote(eval) + " " + quote(report) + " extra",
         "VariantEvaluator: extra argument after output"},
    };
    for (const auto& row : rows) {
        std::string log;
        EXPECT_EQ(calls.run(row.options, "", 2, "", &log), 1) << row.options;
        EXPECT_NE(log.find(row.message), std::string::npos) << row.options << ":\n" << log;
    }

    // Help: the usage and the option rows, nothing built.
    std::string help;
    EXPECT_EQ(calls.run("", "", 2, "-h", &help), 0);
    EXPECT_NE(help.find("--algo VariantEvaluator [algo_options] --eval eval.vcf report.txt"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("      --name            Track name for the next comp or eval file"),
              std::string::npos)
        << help;

    // A VCF whose contig is longer than the reference's.
    const std::string other = calls.dir.file("other.vcf");
    writeFile(other, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=50000>\n" +
                         std::string(kSitesOnlyColumns) + "chr1\t5\t.\tA\tG\t5\tPASS\t.\n");
    indexVcfFile(other.c_str(), nullptr, nullptr);
    std::string log;
    EXPECT_EQ(calls.run("--eval " + quote(other), report, 2, "", &log), 1);
    EXPECT_NE(log.find("VariantEvaluator: Contigs in vcf " + other +
                       " are not compatible with reference"),
              std::string::npos)
        << log;

    // A record on a contig that neither the header nor the reference has
    // would be left out unseen: refused as a declared one is, for an eval or
    // comp track; dbSNP is only looked up.
    const std::string off = calls.dir.file("off.vcf");
    writeFile(off, std::string(kHeader) + kSitesOnlyColumns + "chr1\t5\t.\tA\tG\t5\tPASS\t.\n" +
                       "chr9\t5\t.\tA\tG\t5\tPASS\t.\n");
    indexVcfFile(off.c_str(), nullptr, nullptr);
    for (const std::string& track :
         {std::string("--eval "), "--eval " + quote(eval) + " --comp "}) {
        EXPECT_EQ(calls.run(track + quote(off), report, 2, "", &log), 1) << track;
        EXPECT_NE(log.find("Contig chr9 from the vcf file " + off +
                           " is not present in the reference\nVariantEvaluator: Contigs in vcf " +
                           off + " are not compatible with reference"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(std::filesystem::exists(report));
    }
    EXPECT_EQ(calls.run("--eval " + quote(eval) + " --dbsnp " + quote(off), report, 2, "", &log), 0)
        << log;

    // The report cannot be created: the set-up fails, before any traversal.
    const std::string unwritable = calls.dir.file("missing/report.txt");
    EXPECT_EQ(calls.run("--eval " + quote(eval), unwritable, 2, "", &log), 1);
    EXPECT_NE(log.find("VariantEvaluator: failed to open output file " + unwritable +
                       ": No such file or directory"),
              std::string::npos)
        << log;

    // A report that cannot be written whole fails the run.
    EXPECT_NE(calls.run("--eval " + quote(eval), "/dev/full", 2,
                        "--temp_dir " + quote(calls.dir.path), &log),
              0);
    EXPECT_NE(log.find("VariantEvaluator: Failed to close file /dev/full"), std::string::npos) << log;
}

}  // namespace

}  // namespace plx
