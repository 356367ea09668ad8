// The VarCal algo object and its site data: option errors and values, help,
// allele classification, site collection with the resource flags and the
// prior, the MQ mapping, and the normalisation with its errors and the
// annotation order.
#include <getopt.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/varcal/varcal.h"
#include "readdata/reference/fahandle.h"
#include "stats/javarandom.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;
using testsupport::TempDir;
using testsupport::writeFile;

const char kVarcalHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=200>\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// A 200-base reference and bgzipped, indexed VCFs beside it.
struct VarcalFixture {
    TempDir dir;
    std::unique_ptr<FAHandle> reference;
    std::deque<AlgoContext> contexts;

    VarcalFixture() {
        const std::string fasta = dir.file("ref.fa");
        writeFile(fasta, ">chr1\n" + std::string(200, 'A') + "\n");
        writeFile(fasta + ".fai", "chr1\t200\t6\t200\t201\n");
        reference = std::make_unique<FAHandle>(fasta.c_str());
    }

    // lines: data lines; returns the path of name.vcf.gz.
    std::string vcf(const std::string& name, const std::vector<std::string>& lines,
                    const std::string& header = kVarcalHeader) {
        std::string text = header;
        for (const std::string& line : lines) text += line + "\n";
        writeFile(dir.file(name + ".vcf"), text);
        EXPECT_EQ(
            testsupport::run("cd " + quote(dir.path) + " && bgzip -f " + quote(name + ".vcf") +
                             " && tabix -f -p vcf " + quote(name + ".vcf.gz")),
            0);
        return dir.file(name + ".vcf.gz");
    }

    std::unique_ptr<VarCal> make(std::vector<std::string> args, bool withReference = true,
                                 int mode = kModeTraversal) {
        args.insert(args.begin(), "VarCal");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        AlgoContext& c = contexts.emplace_back();
        c.mode = mode;
        c.commandLine = "driver -r ref.fa";
        if (withReference) c.reference = reference.get();
        optind = 1;
        opterr = 0;
        return std::make_unique<VarCal>(&c, int(args.size()), argv.data());
    }

    // The usual complete command line before extra options.
    std::vector<std::string> complete(const std::string& input,
                                      std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--vcf",
                                         input,
                                         "--resource",
                                         input,
                                         "--resource_param",
                                         "r,known=false,training=true,truth=true,prior=10",
                                         "--tranches_file",
                                         dir.file("t.tranches"),
                                         "--annotation",
                                         "QD"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir.file("out.vcf"));
        return args;
    }

    // One shard over the whole contig, one step; the sites of the shard.
    std::vector<VariantDatum> collect(VarCal& algo) {
        algo.init();
        AlgoContext& c = contexts.emplace_back(*algo.context);
        c.shard.contig = "chr1";
        c.shard.start = 0;
        c.shard.end = 200;
        auto engine = algo.createEngine(&c);
        engine->beginRegion();
        engine->processReads(0, 100);
        engine->processReads(100, 200);
        auto result = engine->endRegion();
        engine.reset();
        return dynamic_cast<VarCal::Result&>(*result).siteList;
    }
};

#define REQUIRE_HTSLIB()      \
    REQUIRE_PROGRAM("bgzip"); \
    REQUIRE_PROGRAM("tabix")

std::string quietError(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    const std::string what = testsupport::errorOf(f);
    testing::internal::GetCapturedStderr();
    return what;
}

TEST(VarCalOptions, ErrorsInTheirOrder) {
    REQUIRE_HTSLIB();
    VarcalFixture run;
    const std::string in = run.vcf("in", {});
    const std::string other = run.vcf("other", {},
                                      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=99>\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    const std::string t = run.dir.file("t");
    struct Case {
        std::vector<std::string> args;
        bool reference;
        std::string message;  // after "VarCal"
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, true, ": unknown option"},
        {{"--var_type", "MNP"}, true, ": Invalid var_type value MNP"},
        {{"--max_gaussians", "0"}, true, ": max_gaussians val 0 is not an integer >= 1"},
        {{"--max_neg_gaussians", "x"}, true, ": Invalid max_neg_gaussians value x"},
        {{"--tranche", "100.5"},
         true,
         ": tranche val 100.5 is out of range [0.000000, 100.000000]"},
        {{"--max_mq", "-1"}, true, ": max_mq val -1 is not a double >= 0.000000"},
        {{"--kmeans_iter", "99999999999"}, true, ": kmeans_iter val 99999999999 is out of range"},
        {{"--max_iter", "0"}, true, ": max_iter val 0 is not an integer >= 1"},
        {{"--max_iter", "99999999999"}, true, ": max_iter val 99999999999 is not an integer >= 1"},
        {{"--iter_for_marginal", "-3"}, true, ": iter_for_marginal val -3 is not an integer >= 1"},
        {{"--plot_simu_steps", "0"}, true, ": plot_simu_steps val 0 is not an integer >= 1"},
        {{"--srand", "seven"}, true, ": Invalid srand value seven"},
        {{"--all_poly", "yes"}, true, ": Invalid all_poly value yes"},
        {{"--resource", in, "--resource", in}, true, ": --resource_param need follow --resource"},
        {{"--resource_param", "r,known=true"}, true, ": --resource_param need follow --resource"},
        {{"--resource", in, "x.vcf"}, true, ": --resource_param need follow --resource"},
        {{"--annotation", "QD", "--annotation", "QD"}, true, ": --annotation QD duplicated"},
        {{"--vcf", other},
         true,
         ": Contigs in vcf " + other + " are not compatible with reference"},
        // The end-of-options checks, each with everything before it given.
        {{}, false, ": missing output file"},
        {{"a.vcf", "b.vcf"}, false, ": extra argument after output"},
        {{"a.vcf"}, false, ": missing reference"},
        {{"a.vcf"}, true, ": missing input vcf file"},
        {{"--vcf", in, "a.vcf"}, true, ": missing options --resource and --resource_param"},
        {{"--vcf", in, "--resource", in, "--resource_param", "r,training=true", "a.vcf"},
         true,
         ": missing option --tranches_file"},
        {{"--vcf", in, "--resource", in, "--resource_param", "r,training=true", "--tranches_file",
          t, "a.vcf"},
         true,
         ": missing option --annotation"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const std::string what = quietError([&] { run.make(c.args, c.reference); });
        EXPECT_NE(what.find("VarCal" + c.message), std::string::npos) << what;
    }
}

TEST(VarCalOptions, ValuesAndDefaults) {
    REQUIRE_HTSLIB();
    VarcalFixture run;
    const std::string in = run.vcf("in", {});
    testing::internal::CaptureStderr();
    auto plain = run.make(run.complete(in));
    // A --resource, then another option, then its --resource_param: one pair.
    auto indel = run.make({"--var_type",
                           "indel",
                           "--vcf",
                           in,
                           "--resource",
                           in,
                           "--annotation",
                           "QD",
                           "--resource_param",
                           "r,bad=true",
                           "--annotation",
                           "FS",
                           "--tranches_file",
                           "t",
                           "--ignore_input_filters",
                           "LowQual,.,,VQ",
                           "--srand",
                           "-5",
                           "--consistent",
                           "--tranche",
                           "99",
                           "--tranche",
                           "90",
                           "out.vcf"});
    auto both =
        run.make(run.complete(in, {"--var_type", "Both", "--max_gaussians", "3", "--srand", "0"}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("maxGaussians = 8\n"), std::string::npos);
    EXPECT_NE(err.find("maxGaussians = 4\n"), std::string::npos);
    EXPECT_NE(err.find("maxGaussians = 3\n"), std::string::npos);

    EXPECT_EQ(plain->varTypeMask, 1);
    EXPECT_EQ(plain->varTypeText, "SNP");
    EXPECT_EQ(plain->seed, 47382911);
    EXPECT_TRUE(plain->ignoredFilters && plain->ignoredFilters->empty());
    EXPECT_EQ(plain->outputPath, run.dir.file("out.vcf"));
    EXPECT_EQ(plain->contigs.size(), 1u);
    EXPECT_EQ(plain->commandLine.front(), '"');
    EXPECT_NE(plain->commandLine.find("driver -r ref.fa --algo VarCal --vcf "), std::string::npos);
    EXPECT_EQ(plain->commandLine.back(), '"');
    // The command line goes into the output's header: URL credentials do not.
    auto secret = run.make(run.complete(in, {"--plot_file", "https://user:hunter2@example.org/p"}));
    EXPECT_EQ(secret->commandLine.find("hunter2"), std::string::npos) << secret->commandLine;
    EXPECT_NE(secret->commandLine.find("--plot_file https://***@example.org/p "), std::string::npos)
        << secret->commandLine;

    EXPECT_EQ(indel->varTypeMask, 2);
    EXPECT_EQ(indel->varTypeText, "indel");
    EXPECT_EQ(indel->param.max_gaussians, 4);
    ASSERT_EQ(indel->resourceArgs.size(), 1u);
    EXPECT_EQ(indel->resourceArgs[0].second, "r,bad=true");
    EXPECT_EQ(indel->annotations, (std::vector<std::string>{"QD", "FS"}));
    EXPECT_EQ(*indel->ignoredFilters, (std::set<std::string>{"", "LowQual", "VQ"}));
    EXPECT_EQ(indel->seed, -5);
    EXPECT_EQ(indel->param.consistent, 1);
    EXPECT_EQ(indel->targets, (std::vector<double>{99, 90}));

    EXPECT_EQ(both->varTypeMask, 3);
    EXPECT_EQ(both->param.max_gaussians, 3);
    EXPECT_NE(both->seed, 0);  // drawn from /dev/urandom

    // One seed, one sequence; the generator is warmed up past the seed.
    testing::internal::CaptureStderr();
    auto again = run.make(run.complete(in));
    testing::internal::GetCapturedStderr();
    JavaUtil::Random fresh(47382911);
    const double first = plain->random->nextDouble();
    EXPECT_EQ(first, again->random->nextDouble());
    EXPECT_NE(first, fresh.nextDouble());
}

TEST(VarCalOptions, HelpShowsTheVisibleRowsOnly) {
    VarcalFixture run;
    testing::internal::CaptureStderr();
    auto algo = run.make({}, false, kModeHelp);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("Usage for VarCal:\n  driver -r reference.fasta [driver_options] \\\n     "
                         "    --algo VarCal "
                         "--vcf input.vcf --var_type SNP \\\n",
                         0),
              0u)
        << text;
    int rows = 0;
    for (const std::string& line : testsupport::lines(text))
        rows += line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0;
    EXPECT_EQ(rows, 13);
    EXPECT_EQ(text.find("--tranche "), std::string::npos);
    EXPECT_NE(algo->supportedModes & int32_t(1u << 31), 0);
    EXPECT_TRUE(algo->outputs().empty());
}

TEST(VarCalSites, ClassifyVariant) {
    struct Case {
        const char* ref;
        const char* alt;
        int mask;
        int altCount;
    };
    const Case cases[] = {
        {"A", "G", 1, 1},
        {"C", "A", 1, 1},
        {"A", "G,T", 1, 2},
        {"AT", "A", 2, 1},
        {"AT", "GC", 4, 1},
        {"A", "A", 0, 1},
        {"A", ",", 0, 2},
        {"A", "", 0, 1},
        {"A", ".", 0, 1},
        {"A", "G,AT", 3, 2},
        {"AT", "AT,GC,A", 6, 3},
        {"A", "G,.", 1, 2},
        {"AT", ".", 0, 1},
        // Symbolic and breakend alleles are no SNP or indel.
        {"A", "<DEL>", 0, 1},
        {"A", "<*>", 0, 1},
        {"T", "T.", 0, 1},
        {"T", ".T", 0, 1},
        {"C", "C[chr2:3041[", 0, 1},
        {"G", "]chr2:3040]G", 0, 1},
        {"A", "G,<NON_REF>", 1, 2},
        {"A", "AT,<DEL>", 2, 2},
    };
    for (const Case& c : cases) {
        int16_t count = -1;
        EXPECT_EQ(classifyVariant(c.ref, c.alt, &count), c.mask) << c.ref << " " << c.alt;
        EXPECT_EQ(count, c.altCount) << c.ref << " " << c.alt;
    }
    EXPECT_EQ(classifyVariant("A", "G", nullptr), 1);
}

TEST(VarCalSites, CollectionFiltersAnnotationsAndResources) {
    REQUIRE_HTSLIB();
    VarcalFixture run;
    const std::string in =
        run.vcf("in", {
                          "chr1\t10\t.\tA\tG\t50\tPASS\tQD=2.5;FS=1",     // transition
                          "chr1\t11\t.\tC\tA\t50\t.\tQD;FS=.",            // flag -> NaN, "." -> 0
                          "chr1\t12\t.\tA\tG,T\t50\t\tQD=1.5,2;FS=-inf",  // not biallelic
                          "chr1\t13\t.\tA\t.\t50\tPASS\tQD=3",            // ALT "." is no variant
                          "chr1\t14\t.\tA\tG\t50\tLowQual\tQD=3",         // dropped
                          "chr1\t15\t.\tA\tG\t50\tVQ;PASS\tQD=3",         // VQ ignored
                          "chr1\t16\t.\tAT\tA\t50\tPASS\tQD=3",           // INDEL: not collected
                          "chr1\t17\t.\tA\tA\t50\tPASS\tQD=3",            // no usable ALT
                          "chr1\t120\t.\tA\tG\t50\tpass\tQD=-1;QD=4",     // second window, last QD
                      });
    // truth/training resource: the SNP at 10 only as an indel (other
    // category), 11 PASS;LowQual, 13 ALT "." , 120 with two priors.
    const std::string train = run.vcf("train", {
                                                   "chr1\t10\t.\tA\tAT\t.\tPASS\t.",
                                                   "chr1\t11\t.\tC\tA\t.\tPASS;LowQual\t.",
                                                   "chr1\t13\t.\tA\t.\t.\tPASS\t.",
                                                   "chr1\t15\t.\tA\tG\t.\t.\t.",
                                                   "chr1\t120\t.\tA\tG\t.\tPASS\t.",
                                               });
    const std::string known = run.vcf("known", {"chr1\t120\t.\tA\tC\t.\t.\t."});
    const std::string bad =
        run.vcf("bad", {"chr1\t10\t.\tA\tAT\t.\tPASS\t.", "chr1\t13\t.\tA\t.\t.\tPASS\t."});
    testing::internal::CaptureStderr();
    auto algo = run.make({"--vcf",
                          in,
                          "--resource",
                          train,
                          "--resource_param",
                          "t,truth=true,training=true,prior=15",
                          "--resource",
                          known,
                          "--resource_param",
                          "k,known=true,prior=3",
                          "--resource",
                          bad,
                          "--resource_param",
                          "b,bad=TRUE",
                          "--annotation",
                          "QD",
                          "--annotation",
                          "FS",
                          "--ignore_input_filters",
                          "VQ",
                          "--tranches_file",
                          "t",
                          "out.vcf"});
    testing::internal::GetCapturedStderr();
    const std::vector<VariantDatum> sites = run.collect(*algo);
    ASSERT_EQ(sites.size(), 5u);
    const double none = std::log10(1 - std::pow(10, -0.2)) - std::log10(std::pow(10, -0.2));
    EXPECT_NEAR(none, -0.2329, 1e-4);

    const VariantDatum& s10 = sites[0];
    EXPECT_EQ(s10.position, 9);
    EXPECT_EQ(s10.contigId, 0);
    EXPECT_EQ(s10.refLength, 1);
    EXPECT_EQ(s10.alleles, "A\tG");
    EXPECT_TRUE(s10.snp && s10.ti);
    EXPECT_EQ(s10.x, (std::vector<double>{2.5, 1.0}));
    EXPECT_TRUE(s10.bad);  // a bad resource's indel still marks it
    EXPECT_FALSE(s10.truth || s10.training || s10.known);
    EXPECT_DOUBLE_EQ(s10.prior, none);

    const VariantDatum& s11 = sites[1];
    EXPECT_TRUE(s11.snp);
    EXPECT_FALSE(s11.ti);
    EXPECT_TRUE(std::isnan(s11.x[0]));
    EXPECT_EQ(s11.x[1], 0.0);
    EXPECT_FALSE(s11.training);  // PASS;LowQual is skipped

    const VariantDatum& s12 = sites[2];
    EXPECT_EQ(s12.altCount, 2);
    EXPECT_EQ(s12.alleles, "A\tG,T");
    EXPECT_FALSE(s12.snp);
    EXPECT_EQ(s12.x[0], 1.5);
    EXPECT_TRUE(std::isnan(s12.x[1]));  // infinite: missing

    const VariantDatum& s15 = sites[3];
    EXPECT_EQ(s15.position, 14);
    EXPECT_TRUE(s15.training && s15.truth);
    EXPECT_FALSE(s15.bad);
    EXPECT_DOUBLE_EQ(s15.prior,
                     std::log10(1 - std::pow(10, -1.5)) - std::log10(std::pow(10, -1.5)));

    const VariantDatum& s120 = sites[4];
    EXPECT_EQ(s120.position, 119);
    EXPECT_EQ(s120.x[0], 4.0);
    EXPECT_TRUE(s120.training && s120.known);
    EXPECT_DOUBLE_EQ(s120.prior,
                     std::log10(1 - std::pow(10, -1.5)) - std::log10(std::pow(10, -1.5)));

    // The same input with BOTH keeps the insertion (and, without VQ
    // ignored, drops the site at 15); INDEL keeps only the insertion.
    for (const auto& [type, count] : {std::pair{"BOTH", 5u}, std::pair{"INDEL", 1u}}) {
        testing::internal::CaptureStderr();
        auto typed = run.make(run.complete(in, {"--var_type", type}));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.collect(*typed).size(), count) << type;
    }
}

TEST(VarCalSites, AggregateSitesFollowTheInputsOnes) {
    REQUIRE_HTSLIB();
    VarcalFixture run;
    const std::string in = run.vcf("in", {"chr1\t30\t.\tA\tG\t50\tPASS\tQD=1"});
    const std::string aggregate = run.vcf(
        "aggregate", {"chr1\t20\t.\tC\tT\t50\tPASS\tQD=2", "chr1\t30\t.\tA\tG\t50\tLowQual\tQD=3"});
    const std::string train = run.vcf("train", {"chr1\t20\t.\tC\tT\t.\tPASS\t."});
    testing::internal::CaptureStderr();
    auto algo = run.make({"--vcf", in, "--aggregate_data", aggregate, "--resource", train,
                          "--resource_param", "t,training=true", "--annotation", "QD",
                          "--tranches_file", "t", "out.vcf"});
    testing::internal::GetCapturedStderr();
    const std::vector<VariantDatum> sites = run.collect(*algo);
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_FALSE(sites[0].aggre);
    EXPECT_EQ(sites[0].position, 29);
    EXPECT_TRUE(sites[1].aggre);
    EXPECT_EQ(sites[1].position, 19);
    EXPECT_TRUE(sites[1].training && sites[1].ti);
    EXPECT_EQ(sites[1].x, std::vector<double>{2.0});
}

TEST(VarCalSites, ResourceParamErrors) {
    REQUIRE_HTSLIB();
    VarcalFixture run;
    const std::string in = run.vcf("in", {});
    struct Case {
        const char* param;
        const char* message;
    };
    const Case cases[] = {
        {"dbsnp", "ValCal: Failed to parse training data source dbsnp"},
        {"r,training=yes", "resource_param: Invalid training value yes"},
        {"r,prior=ten", "resource_param: Invalid prior value ten"},
        {"r,known", "resource_param: Invalid known value "},
    };
    for (const Case& c : cases) {
        VarCal::Resource resource;
        const std::string what =
            testsupport::errorOf([&] { parseResource(resource, in, c.param); });
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
    VarCal::Resource resource;
    parseResource(resource, in,
                  "hapmap,known=false,training=true,truth=TRUE,prior=15.0,other=1,bad=false");
    EXPECT_EQ(resource.name, "hapmap");
    EXPECT_TRUE(resource.training && resource.truth);
    EXPECT_FALSE(resource.known || resource.bad);
    EXPECT_EQ(resource.prior, 15.0);
    EXPECT_TRUE(resource.reader);
}

// An algo with hand-made sites for the done-phase preparation.
struct Prepared {
    VarcalFixture run;
    std::unique_ptr<VarCal> algo;

    explicit Prepared(std::vector<std::string> annotations, std::vector<std::string> extra = {}) {
        const std::string in = run.vcf("in", {});
        std::vector<std::string> args = {
            "--vcf",           in, "--resource", in, "--resource_param", "r,training=true",
            "--tranches_file", "t"};
        for (const std::string& a : annotations) {
            args.push_back("--annotation");
            args.push_back(a);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("out.vcf");
        testing::internal::CaptureStderr();
        algo = run.make(args);
        testing::internal::GetCapturedStderr();
    }

    void add(std::vector<double> x, bool training) {
        VariantDatum& site = algo->data.emplace_back();
        site.x = std::move(x);
        site.training = training;
    }
};

TEST(VarCalPreparation, MqLogitAndJitter) {
    REQUIRE_HTSLIB();
    Prepared p({"FS", "MQ"}, {"--max_mq", "60"});
    p.add({0.0, 60.0000001}, true);
    p.add({0.5, 61.0}, true);
    p.add({0.0, 30.0}, true);
    testing::internal::CaptureStderr();
    p.algo->prepareAnnotations();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto& d = p.algo->data;
    const double logit = std::log(60.0100001 / 0.0099999);
    EXPECT_NE(d[0].x[1], logit);  // within 0.01 of the maximum: jittered
    EXPECT_NEAR(d[0].x[1], logit, 0.5);
    EXPECT_TRUE(std::isnan(d[1].x[1]));
    EXPECT_NEAR(d[2].x[1], 0.0, 1e-12);  // ln(30.01 / 30.01)
    EXPECT_NE(d[0].x[0], 0.0);           // FS near zero is jittered
    EXPECT_NEAR(d[0].x[0], 0.0, 0.06);
    EXPECT_EQ(d[1].x[0], 0.5);
    EXPECT_NE(
        err.find(
            "maximum values of MQ in the vcf files is 61.000000, bigger than --max_mq 60.000000\n"),
        std::string::npos)
        << err;
}

TEST(VarCalPreparation, NormalizationErrors) {
    REQUIRE_HTSLIB();
    {
        Prepared p({"QD", "FS"});
        p.add({1.0, std::nan("")}, true);
        p.add({3.0, std::nan("")}, true);
        p.add({2.0, 3.0}, false);
        p.algo->setMissingFlags();
        const std::string what =
            testsupport::errorOf([&] { p.algo->normalizeData(p.algo->random.get()); });
        EXPECT_EQ(what,
                  "There is no training data for annotation FS for var_type SNP. Please remove FS "
                  "from annotations\n");
    }
    {
        Prepared p({"QD", "FS"}, {"--var_type", "both"});
        p.add({1.0, 2.0}, true);
        p.add({2.0, 2.0}, true);
        p.algo->setMissingFlags();
        const std::string what =
            testsupport::errorOf([&] { p.algo->normalizeData(p.algo->random.get()); });
        EXPECT_EQ(what,
                  "Training data is constant for annotation FS for var_tpe both. Please remove FS "
                  "from annotations\n");
    }
}

// Messages are as long as their text: a long annotation name appears whole.
// Values that are not finite are missing: they count in no mean.
TEST(VarCalPreparation, InfiniteValuesAreMissing) {
    REQUIRE_HTSLIB();
    const double inf = std::numeric_limits<double>::infinity();
    Prepared p({"QD", "FS"});
    p.add({1.0, inf}, true);
    p.add({3.0, -inf}, true);
    p.add({2.0, 2.0}, true);
    p.add({std::nan(""), 4.0}, true);
    p.algo->setMissingFlags();
    EXPECT_EQ(p.algo->data[0].missing, (std::vector<bool>{false, true}));
    EXPECT_EQ(p.algo->data[1].missing, (std::vector<bool>{false, true}));
    EXPECT_EQ(p.algo->data[3].missing, (std::vector<bool>{true, false}));
    p.algo->normalizeData(p.algo->random.get());
    EXPECT_EQ(p.algo->trainingMean, (std::vector<double>{2.0, 3.0}));
}

TEST(VarCalPreparation, NormalizationErrorsKeepLongNames) {
    REQUIRE_HTSLIB();
    const std::string name(2000, 'A');
    Prepared p({"QD", name});
    p.add({1.0, std::nan("")}, true);
    p.add({3.0, std::nan("")}, true);
    p.algo->setMissingFlags();
    const std::string what =
        testsupport::errorOf([&] { p.algo->normalizeData(p.algo->random.get()); });
    EXPECT_EQ(what, "There is no training data for annotation " + name +
                        " for var_type SNP. Please remove " + name + " from annotations\n");
}

TEST(VarCalSeed, UnreadableDeviceFallsBackToTheDefaultSeed) {
    TempDir dir;
    const std::string missing = dir.file("no-device");
    for (const std::string& device : {missing, std::string("/dev/null")}) {
        SCOPED_TRACE(device);
        testing::internal::CaptureStderr();
        const int32_t seed = randomSeed(device.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(seed, 47382911);
        EXPECT_NE(err.find("VarCal: " + device + " unreadable, using seed 47382911\n"),
                  std::string::npos)
            << err;
    }
    testing::internal::CaptureStderr();
    randomSeed(missing.c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(missing + ": No such file or directory"),
              std::string::npos);
    testing::internal::CaptureStderr();
    randomSeed();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VarCalResult, MemoryEstimateCountsTheSites) {
    VarCal::Result empty;
    VarCal::Result full;
    full.siteList.resize(1000);
    for (VariantDatum& site : full.siteList) site.resize(6);
    const int64_t perSite = int64_t(sizeof(VariantDatum) + 6 * sizeof(double));
    EXPECT_GE(full.memoryEstimate() - empty.memoryEstimate(), 1000 * perSite);
    EXPECT_LT(full.memoryEstimate() - empty.memoryEstimate(), 1000 * (perSite + 64));
}

TEST(VarCalPreparation, NormalizationOutliersAndOrder) {
    REQUIRE_HTSLIB();
    // Training QD around 10, FS around 0; the rest differ more in FS.
    Prepared p({"QD", "FS"}, {"--std_thresh", "3"});
    for (int i = 0; i < 20; ++i) p.add({10.0 + (i % 2 ? 1 : -1), (i % 2 ? 1.0 : -1.0)}, true);
    p.add({10.5, 2.0}, false);
    p.add({std::nan(""), 50.0}, false);
    p.algo->setMissingFlags();
    p.algo->normalizeData(p.algo->random.get());
    const VarCal& a = *p.algo;
    // Key of QD: -|10 - mean of (0.5)| = -9.5; of FS: -|0 - mean(2, 50)| = -26.
    EXPECT_EQ(a.annotations, (std::vector<std::string>{"FS", "QD"}));
    EXPECT_EQ(a.trainingMean, (std::vector<double>{0.0, 10.0}));
    EXPECT_EQ(a.trainingSd, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(a.data[20].x, (std::vector<double>{2.0, 0.5}));
    EXPECT_FALSE(a.data[20].outlier);
    EXPECT_EQ(a.data[21].x[0], 50.0);
    EXPECT_TRUE(a.data[21].outlier);
    EXPECT_EQ(a.data[21].missing, (std::vector<bool>{false, true}));
    EXPECT_LT(std::fabs(a.data[21].x[1]), 1.0);  // drawn around 0

    std::vector<Datum*> back = {&p.algo->data[20]};
    a.denormalize(back);
    EXPECT_EQ(a.data[20].x, (std::vector<double>{2.0, 10.5}));

    // Every site a training site: no key, command-line order.
    Prepared q({"QD", "FS"});
    q.add({1.0, 5.0}, true);
    q.add({2.0, 7.0}, true);
    q.algo->setMissingFlags();
    q.algo->normalizeData(q.algo->random.get());
    EXPECT_EQ(q.algo->annotations, (std::vector<std::string>{"QD", "FS"}));
}

}  // namespace

}  // namespace plx
