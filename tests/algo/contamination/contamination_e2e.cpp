// ContaminationAssessment through the driver on generated mixtures
// (contaminationdata.py): one sample's reads mixed with 0, 1, 2 and 5% from
// a second individual, one read group each. The estimates are checked
// against the planted fractions, the base report against pysam's counts,
// the output against other thread counts and shard sizes and against a
// population file with two records at every site, and the early exits on
// inputs with nothing to estimate.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/generateddata.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::DriverRun;
using testsupport::quote;

const std::string kDriver = DRIVER;
const testsupport::GeneratedData kData{PLX_DATA_PYTHON, CONTAMINATION_GENERATOR, CONTAMINATION_DATA};

// The driver over the mixtures with algo options args; status and stderr.
DriverRun runDriver(const std::string& global, const std::string& args, const std::string& dir,
                    const std::string& population = kData.file("pop.vcf.gz")) {
    return testsupport::runIn(dir, quote(kDriver) + " -r " + quote(kData.file("ref.fa")) + " -i " +
                                       quote(kData.file("mix.bam")) + " " + global +
                                       " --algo ContaminationAssessment --pop_vcf " +
                                       quote(population) + " " + args);
}

std::string genotypes(const char* file = "geno.vcf.gz") {
    return " --genotype_vcf " + quote(kData.file(file));
}

struct Row {
    double contamination, width, low, high;
    int sites;
};

std::map<std::string, Row> readTable(const std::string& path) {
    std::map<std::string, Row> rows;
    const std::vector<std::string> lines = testsupport::lines(testsupport::readFile(path));
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return rows;
    EXPECT_EQ(lines[0],
              "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
              "confidence_interval_95_low\tconfidence_interval_95_high\tsites");
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> c = testsupport::splitTabs(lines[i]);
        EXPECT_EQ(c.size(), 8u) << lines[i];
        if (c.size() != 8) continue;
        EXPECT_EQ(c[1], "CEU");
        EXPECT_EQ(c[2], "n/a");
        rows[c[0]] = {std::atof(c[3].c_str()), std::atof(c[4].c_str()), std::atof(c[5].c_str()),
                      std::atof(c[6].c_str()), std::atoi(c[7].c_str())};
    }
    return rows;
}

class ContaminationE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_AVAILABLE(kData.available(), "the mixtures could not be made (pysam?)");
    }
    testsupport::TempDir dir;
};

TEST_F(ContaminationE2E, EstimatesThePlantedFractionsAndCountsLikePysam) {
    const DriverRun run = runDriver("-t 2", "--type SAMPLE" + genotypes() +
                                          " --base_report report.txt out.txt",
                              dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::map<std::string, Row> rows = readTable(dir.path + "/out.txt");
    const std::map<std::string, double> truth = {
        {"mix0", 0}, {"mix1", 1}, {"mix2", 2}, {"mix5", 5}};
    ASSERT_EQ(rows.size(), truth.size());
    for (const auto& [name, planted] : truth) {
        ASSERT_TRUE(rows.count(name)) << name;
        const Row& r = rows.at(name);
        const double tolerance = planted > 2 ? 0.2 * planted : 0.5;
        EXPECT_NEAR(r.contamination, planted, tolerance) << name;
        EXPECT_LE(r.low, r.contamination) << name;
        EXPECT_GE(r.high, r.contamination) << name;
        EXPECT_NEAR(r.width, r.high - r.low, 0.0015) << name;
        EXPECT_GT(r.sites, 100) << name;
    }

    // Every usable site that reads cover has one row per read group, with
    // the bases pysam counts under the same filters.
    const std::string check = testsupport::capture(
        kData.script("--check-report " + quote(kData.dir) + " " + quote(dir.path + "/report.txt")) +
        " 2>&1");
    EXPECT_NE(check.find(" 0 differences"), std::string::npos) << check;

    // Read groups named as their samples give the same table.
    const DriverRun byGroup = runDriver("-t 2", "--type READGROUP" + genotypes() + " rg.txt", dir.path);
    ASSERT_EQ(byGroup.status, 0) << byGroup.err;
    EXPECT_EQ(testsupport::readFile(dir.path + "/rg.txt"), testsupport::readFile(dir.path + "/out.txt"));
}

TEST_F(ContaminationE2E, SameOutputWhateverTheThreadsAndShards) {
    std::string first, firstReport;
    for (const char* global : {"-t 1", "-t 4 --traverse_param 7000", "-t 3 --traverse_param 13001/500"}) {
        const DriverRun run = runDriver(global, genotypes() + " --base_report r.txt --precision 0.5 o.txt",
                                  dir.path);
        ASSERT_EQ(run.status, 0) << global << run.err;
        const std::string out = testsupport::readFile(dir.path + "/o.txt");
        const std::string report = testsupport::readFile(dir.path + "/r.txt");
        if (first.empty()) {
            first = out;
            firstReport = report;
            // META: one row of all the mixtures, 0.5-percent steps (202 bins).
            const std::map<std::string, Row> rows = readTable(dir.path + "/o.txt");
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_NEAR(rows.at("META").contamination, 2.0, 0.6);
            continue;
        }
        EXPECT_EQ(out, first) << global;
        EXPECT_EQ(report, firstReport) << global;
    }
}

// Nothing to estimate: each check ends the run with its own status and a
// warning; the table, which would hold its header alone, is not written and
// an earlier file of its name stays as it was; another algo of the same run
// still writes its output.
TEST_F(ContaminationE2E, ExitStatusesWhenNothingCanBeEstimated) {
    struct Case {
        std::string args;
        int status;
        const char* warning;
    };
    const Case cases[] = {
        {"--population XYZ" + genotypes(), 1, "no valid site having variant for population XYZ"},
        {genotypes("nohom.vcf.gz"), 2, "no valid hom variant site from genotype vcf"},
        {"--min_depth 100000" + genotypes(), 3, "no valid site with enough read coverage"},
        {"--type SAMPLE --min_basecount 100000000" + genotypes(), 4,
         "is smaller than 100000000 for category mix5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::filesystem::remove(dir.path + "/q.txt");
        testsupport::writeFile(dir.path + "/out.txt", "earlier\n");
        const DriverRun run = runDriver("-t 2", c.args + " out.txt --algo QualDistribution q.txt", dir.path);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        EXPECT_EQ(testsupport::readFile(dir.path + "/out.txt"), "earlier\n");
        EXPECT_EQ(testsupport::checkedCapture("cd " + testsupport::quote(dir.path) +
                                              " && ls -a | grep '\\.out' || true"),
                  "");
        EXPECT_GT(testsupport::readFile(dir.path + "/q.txt").size(), 0u);
    }
}

// A population file with a second record at every site, of another ALT
// and its own frequencies (as a multi-allelic site split one ALT a record
// holds them), before or after the site's own: each site still takes the
// record whose minor allele is the sample's, so the table is the one of the
// file without them.
TEST_F(ContaminationE2E, TwoPopulationRecordsAtASiteWhateverTheirOrder) {
    REQUIRE_PROGRAM("bcftools");
    std::string header;
    std::string before;
    std::string after;
    int sites = 0;
    const std::string text =
        testsupport::checkedCapture("bcftools view " + quote(kData.file("pop.vcf.gz")));
    for (const std::string& line : testsupport::lines(text)) {
        if (line.rfind("#", 0) == 0) {
            header += line + "\n";
            continue;
        }
        const std::vector<std::string> c = testsupport::splitTabs(line);
        ASSERT_GE(c.size(), 8u) << line;
        if (c[3].size() != 1 || c[4].size() != 1) {
            before += line + "\n";
            after += line + "\n";
            continue;
        }
        const char other = "ACGT"[std::string("ACGT").find_first_not_of(c[3] + c[4])];
        const std::string decoy = c[0] + "\t" + c[1] + "\t.\t" + c[3] + "\t" + other +
                                  "\t.\tPASS\tCEU={" + c[3] + "=0.900," + other + "=0.100}\n";
        before += decoy + line + "\n";
        after += line + "\n" + decoy;
        ++sites;
    }
    ASSERT_GT(sites, 1000);
    for (const auto& [name, body] : {std::pair{"before", &before}, std::pair{"after", &after}}) {
        const std::string path = dir.file(std::string(name) + ".vcf");
        testsupport::writeFile(path, header + *body);
        ASSERT_EQ(testsupport::run("bcftools view -Oz -o " + quote(path + ".gz") + " " +
                                   quote(path) + " && bcftools index -t " + quote(path + ".gz")),
                  0);
    }

    const std::string args = "--type SAMPLE --precision 0.5" + genotypes();
    const DriverRun one = runDriver("-t 2", args + " one.txt", dir.path);
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string expected = testsupport::readFile(dir.file("one.txt"));
    EXPECT_EQ(readTable(dir.file("one.txt")).size(), 4u);
    for (const char* name : {"before", "after"}) {
        SCOPED_TRACE(name);
        const std::string out = std::string(name) + ".txt";
        const DriverRun run =
            runDriver("-t 2", args + " " + out, dir.path, dir.file(std::string(name) + ".vcf.gz"));
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(testsupport::readFile(dir.file(out)), expected);
    }
}

TEST_F(ContaminationE2E, ConstructionErrors) {
    // Side inputs of another reference: a contig the reference lacks.
    REQUIRE_PROGRAM("tabix");
    testsupport::writeFile(dir.file("other.vcf"),
                           "##fileformat=VCFv4.2\n##contig=<ID=chrQ,length=1000>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tmix0\n"
                           "chrQ\t10\t.\tA\tG\t.\t.\t.\tGT\t1/1\n");
    ASSERT_EQ(testsupport::run("cd " + quote(dir.path) +
                               " && bgzip -f other.vcf && tabix -p vcf other.vcf.gz"),
              0);
    const std::string other = dir.file("other.vcf.gz");
    struct Case {
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {"out.txt", "ContaminationAssessment: must provide genotype vcf name"},
        {genotypes() + " --precision 0 out.txt", "invalid value 0 for option --precision"},
        {genotypes() + " --type sample out.txt",
         "ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) sample"},
        {genotypes() + " out.txt extra", "ContaminationAssessment: extra argument after output"},
        {" --genotype_vcf " + quote(other) + " out.txt",
         "ContaminationAssessment: Contigs in vcf " + other + " are not compatible with reference"},
        {" --pop_vcf " + quote(other) + genotypes() + " out.txt",
         "ContaminationAssessment: Contigs in vcf " + other + " are not compatible with reference"},
    };
    for (const Case& c : cases) {
        const DriverRun run = runDriver("", c.args, dir.path);
        EXPECT_NE(run.status, 0) << c.args;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << "\n" << run.err;
    }
}

}  // namespace
}  // namespace plx
