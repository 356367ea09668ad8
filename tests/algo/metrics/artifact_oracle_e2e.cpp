// SequenceArtifactMetricsAlgo through the driver on the artifact data set of
// artifactdata.py: checked against Picard's CollectSequencingArtifactMetrics
// (context sizes 0, 1 and 2, with and without known sites) and
// CollectOxoGMetrics, against itself over thread counts and shard sizes, on
// a hand-made input for contig ends, known sites and libraries, and its
// option errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "reporttables.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using metricstest::number;
using metricstest::Table;
using metricstest::tableOf;
using testsupport::madeOnce;
using testsupport::quote;

const std::string kDriver = DRIVER;
const char* const kTables[] = {"pre_adapter_detail_metrics", "pre_adapter_summary_metrics",
                               "bait_bias_detail_metrics", "bait_bias_summary_metrics",
                               "error_summary_metrics", "oxog_metrics"};

// The artifact data with Picard's reports, made here when the fixtures did
// not run (a test program started by hand); empty when it cannot be made.
std::string dataDir() {
    const std::string generators = std::filesystem::path(PLX_ARTIFACT_GENERATOR).parent_path().string();
    const std::string metrics = "python3 " + quote(generators + "/metricsdata.py") + " --if-missing " +
                                quote(PLX_METRICS_DATA);
    const std::string artifact = std::string(PLX_PYSAM_PYTHON) + " " + quote(PLX_ARTIFACT_GENERATOR) +
                                 " --if-missing --picard " + quote(PLX_METRICS_DATA) + " " +
                                 quote(PLX_ARTIFACT_DATA);
    return testsupport::run(metrics + " && " + artifact) == 0 ? PLX_ARTIFACT_DATA : "";
}

#define REQUIRE_TOOLS()                                                                          \
    REQUIRE_SAMTOOLS();                                                                          \
    REQUIRE_PROGRAM("bgzip");                                                                    \
    REQUIRE_PROGRAM("tabix")

#define REQUIRE_DATA(dir)                                                                        \
    REQUIRE_TOOLS();                                                                             \
    REQUIRE_PROGRAM("wgsim");                                                                    \
    REQUIRE_PROGRAM("bwa");                                                                      \
    REQUIRE_PROGRAM("bcftools");                                                                 \
    REQUIRE_PROGRAM("PicardCommandLine");                                                        \
    REQUIRE_PROGRAM("java");                                                                     \
    REQUIRE_PROGRAM("R");                                                                        \
    REQUIRE_AVAILABLE(!std::string(PLX_PYSAM_PYTHON).empty(), "python3 with pysam is missing");  \
    const std::string dir = dataDir();                                                           \
    REQUIRE_AVAILABLE(!dir.empty(), "the artifact data set or Picard's reports could not be made")

// One algo of a driver run: its report base name and options.
struct Reports {
    std::string name;
    std::string options;
};

// Picard's configurations, and ours with non-PF reads as CollectOxoGMetrics
// counts them by default.
const std::vector<Reports> kAll = {
    {"c0", "--context_size 0"},
    {"c1", "--context_size 1"},
    {"c2", "--context_size 2"},
    {"c0_dbsnp", "--context_size 0 --dbsnp {data}/dbsnp.vcf.gz"},
    {"c1_dbsnp", "--dbsnp {data}/dbsnp.vcf.gz"},
    {"c2_dbsnp", "--context_size 2 --dbsnp {data}/dbsnp.vcf.gz"},
    {"pf", "--include_non_pf_reads true"},
    {"pf_dbsnp", "--include_non_pf_reads true --dbsnp {data}/dbsnp.vcf.gz"},
};
const std::vector<Reports> kDeterminism = {kAll[0], kAll[5]};

// The directory of one driver run over artifact.bam with one algo per entry
// of reports, made once per data set and driver build; empty when the
// driver fails.
std::string runOf(const std::string& data, const std::string& name, const std::string& options,
                  const std::vector<Reports>& reports) {
    const auto stamp = uint64_t(std::filesystem::last_write_time(kDriver).time_since_epoch().count());
    const std::string dir = data + "/artifact-" + std::to_string(stamp) + "/" + name;
    std::string command = "mkdir {out} && " + kDriver + " " + options + " -r " + quote(data + "/ref.fa") +
                          " -i " + quote(data + "/artifact.bam");
    for (const Reports& r : reports) {
        std::string algoOptions = r.options;
        for (size_t at; (at = algoOptions.find("{data}")) != std::string::npos;) algoOptions.replace(at, 6, data);
        command += " --algo SequenceArtifactMetricsAlgo " + algoOptions + " {out}/" + r.name;
    }
    return madeOnce(dir, command) ? dir : "";
}

std::string mainRun(const std::string& data) {
    return runOf(data, "t8", "-t 8", kAll);
}

std::string key(const Table& t, size_t row, const std::vector<std::string>& columns) {
    std::string k;
    for (const std::string& c : columns) k += t.at(row, c) + "/";
    return k;
}

// Every column of Picard's table in ours, rows matched by keyColumns:
// counts and texts equal, rates within the last printed digit, Q-scores
// equal.
void expectSameTable(const Table& ours, const Table& picard, const std::vector<std::string>& keyColumns) {
    ASSERT_EQ(ours.rows.size(), picard.rows.size());
    std::map<std::string, size_t> ourRows;
    for (size_t i = 0; i < ours.rows.size(); ++i) ourRows[key(ours, i, keyColumns)] = i;
    int mismatches = 0;
    for (size_t i = 0; i < picard.rows.size() && mismatches < 20; ++i) {
        const auto found = ourRows.find(key(picard, i, keyColumns));
        ASSERT_NE(found, ourRows.end()) << key(picard, i, keyColumns);
        for (const std::string& column : picard.columns) {
            if (column.empty()) continue;
            const std::string mine = ours.at(found->second, column);
            const std::string theirs = picard.at(i, column);
            const bool rate = column.find("RATE") != std::string::npos;
            const bool same = rate ? std::fabs(number(mine) - number(theirs)) <= 1e-6 + 1e-12 : mine == theirs;
            if (!same) {
                ++mismatches;
                ADD_FAILURE() << found->first << " " << column << ": ours " << mine << ", Picard " << theirs;
            }
        }
    }
}

}  // namespace

// Every count, rate, Q-score and summary of the detail and summary tables
// equals CollectSequencingArtifactMetrics' with the same defaults. Picard
// writes one error summary over all libraries; ours writes six rows per
// library, and their sums over the libraries are Picard's rows.
TEST(ArtifactOracle, AgreesWithCollectSequencingArtifactMetrics) {
    REQUIRE_DATA(dir);
    const std::string run = mainRun(dir);
    ASSERT_FALSE(run.empty());
    for (const char* config : {"c0", "c1", "c2", "c0_dbsnp", "c1_dbsnp", "c2_dbsnp"}) {
        SCOPED_TRACE(config);
        const std::string ours = run + "/" + config + ".";
        const std::string picard = dir + "/picard/artifact_" + config + ".";
        for (const char* detail : {"pre_adapter_detail_metrics", "bait_bias_detail_metrics"}) {
            SCOPED_TRACE(detail);
            expectSameTable(tableOf(ours + detail, "SAMPLE_ALIAS"), tableOf(picard + detail, "SAMPLE_ALIAS"),
                            {"LIBRARY", "REF_BASE", "ALT_BASE", "CONTEXT"});
        }
        for (const char* summary : {"pre_adapter_summary_metrics", "bait_bias_summary_metrics"}) {
            SCOPED_TRACE(summary);
            expectSameTable(tableOf(ours + summary, "SAMPLE_ALIAS"), tableOf(picard + summary, "SAMPLE_ALIAS"),
                            {"LIBRARY", "REF_BASE", "ALT_BASE"});
        }
        const Table errors = tableOf(ours + "error_summary_metrics", "REF_BASE");
        const Table picardErrors = tableOf(picard + "error_summary_metrics", "REF_BASE");
        ASSERT_EQ(picardErrors.rows.size(), 6u);
        ASSERT_EQ(errors.rows.size(), 36u) << "six rows for each of six libraries";
        for (size_t i = 0; i < 6; ++i) {
            int64_t refCount = 0, altCount = 0;
            for (size_t lib = 0; lib < 6; ++lib) {
                const size_t row = lib * 6 + i;
                EXPECT_EQ(errors.at(row, "SUBSTITUTION"), picardErrors.at(i, "SUBSTITUTION"));
                refCount += int64_t(number(errors.at(row, "REF_COUNT")));
                altCount += int64_t(number(errors.at(row, "ALT_COUNT")));
            }
            EXPECT_EQ(std::to_string(refCount), picardErrors.at(i, "REF_COUNT")) << i;
            EXPECT_EQ(std::to_string(altCount), picardErrors.at(i, "ALT_COUNT")) << i;
            EXPECT_NEAR(double(altCount) / double(refCount + altCount), number(picardErrors.at(i, "SUBSTITUTION_RATE")),
                        0.5e-6 + 1e-12);
        }
    }
    // The damage shows where it was put: oxidation in libA1, deamination in
    // libB2, and the known sites leave bases out.
    const Table pre = tableOf(run + "/c1.pre_adapter_summary_metrics", "SAMPLE_ALIAS");
    std::map<std::string, double> totalQ;
    for (size_t i = 0; i < pre.rows.size(); ++i)
        totalQ[pre.at(i, "LIBRARY") + " " + pre.at(i, "ARTIFACT_NAME")] = number(pre.at(i, "TOTAL_QSCORE"));
    EXPECT_LT(totalQ["libA1 OxoG"], totalQ["libA2 OxoG"]);
    EXPECT_LT(totalQ["libB2 Deamination"], totalQ["libB1 Deamination"]);
    EXPECT_FALSE(testsupport::afterFirstLine(run + "/c1.pre_adapter_detail_metrics") ==
                 testsupport::afterFirstLine(run + "/c1_dbsnp.pre_adapter_detail_metrics"));
}

// The OxoG table against CollectOxoGMetrics, which counts non-PF reads by
// default (ours with include_non_pf_reads true): every count, TOTAL_SITES
// included, and the C_REF and G_REF rates agree, and Picard's unrounded
// Q-scores round to ours. Picard floors the oxidation rate at one base
// (1 / TOTAL_BASES) where the oxidation-side alternates do not exceed the
// others; ours floors it at 1e-10, written 0.000000 with Q 100.
TEST(ArtifactOracle, OxoGAgreesWithCollectOxoGMetrics) {
    REQUIRE_DATA(dir);
    const std::string run = mainRun(dir);
    ASSERT_FALSE(run.empty());
    for (const auto& [ours, picard] : std::vector<std::pair<std::string, std::string>>{
             {"pf", "oxog.txt"}, {"pf_dbsnp", "oxog_dbsnp.txt"}}) {
        SCOPED_TRACE(ours);
        const Table mine = tableOf(run + "/" + ours + ".oxog_metrics", "SAMPLE_ALIAS");
        const Table theirs = tableOf(dir + "/picard/" + picard, "SAMPLE_ALIAS");
        ASSERT_EQ(mine.rows.size(), theirs.rows.size());
        ASSERT_EQ(mine.rows.size(), 96u);
        std::map<std::string, size_t> rows;
        for (size_t i = 0; i < mine.rows.size(); ++i) rows[key(mine, i, {"LIBRARY", "CONTEXT"})] = i;
        int floored = 0;
        for (size_t i = 0; i < theirs.rows.size(); ++i) {
            const auto found = rows.find(key(theirs, i, {"LIBRARY", "CONTEXT"}));
            ASSERT_NE(found, rows.end());
            const size_t m = found->second;
            for (const std::string& column : theirs.columns) {
                if (column.empty()) continue;
                SCOPED_TRACE(found->first + " " + column);
                const std::string a = mine.at(m, column);
                const std::string b = theirs.at(i, column);
                const bool oxidation = column == "OXIDATION_ERROR_RATE" || column == "OXIDATION_Q";
                if (oxidation && number(mine.at(m, "ALT_OXO_BASES")) <= number(mine.at(m, "ALT_NONOXO_BASES"))) {
                    EXPECT_EQ(a, column == "OXIDATION_Q" ? "100" : "0.000000");
                    if (column == "OXIDATION_ERROR_RATE") {
                        EXPECT_NEAR(number(b), 1 / number(mine.at(m, "TOTAL_BASES")), 0.5e-6 + 1e-12);
                        ++floored;
                    }
                } else if (column.find("RATE") != std::string::npos) {
                    EXPECT_NEAR(number(a), number(b), 1e-6 + 1e-12);
                } else if (column.ends_with("_Q")) {
                    EXPECT_EQ(number(a), std::round(number(b)));
                } else {
                    EXPECT_EQ(a, b);
                }
            }
        }
        EXPECT_GT(floored, 0) << "the data should show the floors' difference";
    }
}

// All six reports below their header line are the same for any thread count
// and shard size.
TEST(ArtifactOracle, ReportsDoNotDependOnThreadsOrShards) {
    REQUIRE_DATA(dir);
    const std::string reference = mainRun(dir);
    ASSERT_FALSE(reference.empty());
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
             {"t1", "-t 1"}, {"t2_shards", "-t 2 --traverse_param 100000/1000"},
             {"t8_shards", "-t 8 --traverse_param 30000/700"}}) {
        const std::string run = runOf(dir, name, options, kDeterminism);
        if (run.empty()) continue;
        for (const Reports& r : kDeterminism) {
            for (const char* table : kTables) {
                const std::string file = std::string("/") + r.name + "." + table;
                EXPECT_TRUE(testsupport::readFile(run + file).starts_with("#PlenarixCommandLine: "));
                EXPECT_TRUE(testsupport::afterFirstLine(run + file) == testsupport::afterFirstLine(reference + file))
                    << name << file;
            }
        }
    }
}

namespace {

// A 30-base contig and three whole-contig reads in read groups r1 (S1, L1),
// r2 (S2, L1) and r3 (S1, no library), a known deletion over 10-11 (0-based)
// and a VCF whose contig has another length.
struct SmallInput {
    SmallInput() {
        const std::string ref = "ACGTTGCAACGGTACCATGACTGCAGTCAA";
        testsupport::writeFile(dir.file("ref.fa"), ">c1\n" + ref + "\n");
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:30\n"
                          "@RG\tID:r1\tSM:S1\tLB:L1\n@RG\tID:r2\tSM:S2\tLB:L1\n@RG\tID:r3\tSM:S1\n";
        for (const char* group : {"r1", "r2", "r3"}) {
            sam += std::string("read_") + group + "\t0\tc1\t1\t60\t30M\t*\t0\t0\t" + ref + "\t" +
                   std::string(30, 'I') + "\tRG:Z:" + group + "\n";
        }
        testsupport::writeFile(dir.file("in.sam"), sam);
        const std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=30>\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t11\trs1\tGG\tG\t.\t.\t.\n";
        testsupport::writeFile(dir.file("known.vcf"), vcf);
        std::string other = vcf;
        other.replace(other.find("length=30"), 9, "length=31");
        testsupport::writeFile(dir.file("other.vcf"), other);
        ok = testsupport::run("cd " + quote(dir.path) +
                              " && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && "
                              "samtools index in.bam && bgzip known.vcf && tabix -p vcf known.vcf.gz && "
                              "bgzip other.vcf && tabix -p vcf other.vcf.gz") == 0;
    }
    std::string driver(const std::string& algoArguments, int* status) const {
        return testsupport::capture("cd " + quote(dir.path) + " && " + kDriver +
                                        " -r ref.fa -i in.bam --algo SequenceArtifactMetricsAlgo " +
                                        algoArguments + " 2>&1",
                                    status);
    }
    testsupport::TempDir dir;
    bool ok = false;
};

// Bases counted per library: a reference match adds PRO_REF + CON_REF 1 to
// three forward and three reverse cells.
std::map<std::string, int64_t> basesByLibrary(const std::string& detail) {
    const Table t = tableOf(detail, "SAMPLE_ALIAS");
    std::map<std::string, int64_t> bases;
    for (size_t i = 0; i < t.rows.size(); ++i) {
        EXPECT_EQ(t.at(i, "SAMPLE_ALIAS"), "S1,S2");
        bases[t.at(i, "LIBRARY")] +=
            int64_t(number(t.at(i, "PRO_REF_BASES")) + number(t.at(i, "CON_REF_BASES")));
    }
    for (auto& [library, count] : bases) count /= 6;
    return bases;
}

}  // namespace

// Libraries in order of first appearance (two read groups share L1, one
// without LB is UnknownLibrary); with context size k the first and last k
// positions of a contig are never counted; a known deletion's REF span is
// left out.
TEST(ArtifactOracle, ContigEndsKnownSitesAndLibraries) {
    REQUIRE_TOOLS();
    SmallInput in;
    ASSERT_TRUE(in.ok);
    struct Case {
        std::string options;
        int64_t perRead;
    } cases[] = {
        {"--context_size 0", 30},
        {"--context_size 1", 28},
        {"--context_size 2", 26},
        {"--context_size 1 --dbsnp known.vcf.gz", 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        int status = -1;
        const std::string out = in.driver("--include_unpaired true " + c.options + " out", &status);
        ASSERT_EQ(status, 0) << out;
        const std::string detail = in.dir.file("out.pre_adapter_detail_metrics");
        const Table t = tableOf(detail, "SAMPLE_ALIAS");
        ASSERT_FALSE(t.rows.empty());
        EXPECT_EQ(t.at(0, "LIBRARY"), "L1");
        EXPECT_EQ(t.at(t.rows.size() - 1, "LIBRARY"), "UnknownLibrary");
        const auto bases = basesByLibrary(detail);
        EXPECT_EQ(bases.size(), 2u);
        EXPECT_EQ(bases.at("L1"), 2 * c.perRead);
        EXPECT_EQ(bases.at("UnknownLibrary"), c.perRead);
    }
    // Unpaired reads are left out by default.
    int status = -1;
    ASSERT_EQ((in.driver("out", &status), status), 0);
    EXPECT_EQ(basesByLibrary(in.dir.file("out.pre_adapter_detail_metrics")).at("L1"), 0);
}

// Constructor errors: exit status 1 and the message; help needs no files.
TEST(ArtifactOracle, OptionErrors) {
    REQUIRE_TOOLS();
    SmallInput in;
    ASSERT_TRUE(in.ok);
    const std::string missing = in.dir.file("no/such/dir/out");
    const std::string both = "-r ref.fa -i in.bam";
    struct Case {
        std::string driverOptions;
        std::string algoArguments;
        std::string message;
    } cases[] = {
        {both, "", "SequenceArtifactMetricsAlgo: missing output file"},
        {both, "a b", "SequenceArtifactMetricsAlgo: extra argument after output"},
        {"-i in.bam", "out", "SequenceArtifactMetricsAlgo: missing reference"},
        {"", "out", "SequenceArtifactMetricsAlgo: missing reference and bam input"},
        {"-r ref.fa", "out", "SequenceArtifactMetricsAlgo: missing bam input"},
        {both, "--bogus out", "SequenceArtifactMetricsAlgo: invalid option ?"},
        {both, "out --context_size", "SequenceArtifactMetricsAlgo: invalid option ?"},
        {both, "--include_unpaired TRUE out", "SequenceArtifactMetricsAlgo: set true or false for argument include_unpaired"},
        {both, "--tandem_reads 1 out", "SequenceArtifactMetricsAlgo: set true or false for argument tandem_reads"},
        {both, "--context_size 6 out", "SequenceArtifactMetricsAlgo: context_size above 5 is not supported"},
        {both, "--context_size -1 out", "SequenceArtifactMetricsAlgo: context_size should be a positive number"},
        // Integer options take whole numbers in their range; text is no 0.
        {both, "--context_size one out", "SequenceArtifactMetricsAlgo: invalid value one for option --context_size"},
        {both, "--min_base_qual 256 out", "SequenceArtifactMetricsAlgo: invalid value 256 for option --min_base_qual"},
        {both, "--min_map_qual 30x out", "SequenceArtifactMetricsAlgo: invalid value 30x for option --min_map_qual"},
        {both, "--min_insert_size -1 out", "SequenceArtifactMetricsAlgo: invalid value -1 for option --min_insert_size"},
        {both, "--max_insert_size 3000000000 out",
         "SequenceArtifactMetricsAlgo: invalid value 3000000000 for option --max_insert_size"},
        {both, "--dbsnp other.vcf.gz out",
         "SequenceArtifactMetricsAlgo: Contigs in vcf other.vcf.gz are not compatible with reference"},
        {both, quote(missing), "cannot open file " + missing + ", No such file or directory"},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string err = testsupport::capture("cd " + quote(in.dir.path) + " && " + kDriver + " " +
                                                         c.driverOptions + " --algo SequenceArtifactMetricsAlgo " +
                                                         c.algoArguments + " 2>&1",
                                                     &status);
        EXPECT_EQ(status, 1) << c.algoArguments << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.driverOptions << " / " << c.algoArguments << ": " << err;
        if (c.message.ends_with("missing reference")) {
            EXPECT_EQ(err.find("missing reference and bam input"), std::string::npos) << err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(in.dir.file("out.oxog_metrics")));
    // A known-sites file that cannot be read fails set-up too.
    int status = -1;
    const std::string err = in.driver("--dbsnp none.vcf.gz out", &status);
    EXPECT_EQ(status, 1) << err;

    const std::string help = testsupport::capture(
        "cd " + quote(in.dir.path) + " && " + kDriver + " -h --algo SequenceArtifactMetricsAlgo 2>&1", &status);
    EXPECT_EQ(status, 0) << help;
    EXPECT_NE(help.find("Usage for SequenceArtifactMetricsAlgo:\n  driver -i input.bam -r reference.fasta "
                        "[driver_options] \\\n         --algo SequenceArtifactMetricsAlgo  artifact_metrics\n\n"
                        "Options for SequenceArtifactMetricsAlgo:\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("--tandem_reads"), std::string::npos) << help;
}

}  // namespace plx
