#include "algo/vcall/variantcallalgo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// A derived caller that shows the tests what it sets and sees.
class TestCallAlgo : public VariantCallAlgo {
  public:
    using VariantCallAlgo::VariantCallAlgo;

    using VariantCallAlgo::callConf;
    using VariantCallAlgo::dbsnpPath;
    using VariantCallAlgo::emitConf;
    using VariantCallAlgo::emitMode;
    using VariantCallAlgo::header;
    using VariantCallAlgo::outputPath;
    using VariantCallAlgo::splitGroups;
    using VariantCallAlgo::variantTypes;
    using VariantCallAlgo::writer;
    class Engine : public VariantCallAlgo::Engine {
      public:
        using VariantCallAlgo::Engine::Engine;

        using VariantCallAlgo::Engine::dbsnp;
        using VariantCallAlgo::Engine::dbsnpRecords;
        void processReads(uint32_t, uint32_t) override {}
    };
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override {
        return std::make_unique<Engine>(context, this);
    }
};

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

std::string headerText(VCFHeader& header, const std::string& path) {
    {
        std::unique_ptr<IOHandle> out = openIOHandle(path.c_str(), "w");
        header.write(out.get());
        out->close();
    }
    return readText(path);
}

int countOf(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(VariantCallAlgoTest, GuessAssembly) {
    const struct {
        const char* path;
        const char* assembly;
    } cases[] = {
        {"/ref/human_g1k_v37.fasta", "b37"},
        {"/ref/GRCh38.fa", "hg38"},
        {"/ref/genome.fa", "unknown"},
        {"/ref/hg19/b37_decoy.fa", "hg19"},
        {"/data/hg18.fa", "hg18"},
        {"/data/b36/ref.fa", "b36"},
        {"/data/Homo_sapiens_assembly38_hg38.fa", "hg38"},
        {"/data/HG19.fa", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VariantCallAlgo::guessAssembly(c.path), c.assembly) << c.path;
    }
}

class VariantCallAlgoSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        context.mode = kModeTraversal;
        context.commandLine = "driver -t 4";
    }
    std::unique_ptr<TestCallAlgo> makeAlgo(std::vector<std::string> samples) {
        auto algo = std::make_unique<TestCallAlgo>(&context, "TestCall");
        for (const std::string& s : samples) algo->header.addSample(s.c_str());
        algo->outputPath = dir.file("out.vcf");
        return algo;
    }
    testsupport::TempDir dir;
    AlgoContext context;
};

TEST_F(VariantCallAlgoSetup, SetAnnotationsAppliesNamesInOrder) {
    if (!findInfoAnnotator("AC")) GTEST_SKIP() << "the AC annotator is not registered";
    auto algo = makeAlgo({"S1"});
    EXPECT_EQ(algo->infoAnnotations().count("AC"), 1u);

    ::testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                algo->setAnnotations({"!AC", "XYZ"});
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("TestCall: unknown annotations"),
                          std::string::npos);
                throw;
            }
        },
        std::invalid_argument);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TestCall: unknown annotation XYZ"), std::string::npos) << err;
    EXPECT_EQ(algo->infoAnnotations().count("AC"), 0u);

    algo->setAnnotations({"none", "", "AC"});
    EXPECT_EQ(algo->infoAnnotations(), std::set<std::string>{"AC"});
    EXPECT_TRUE(algo->formatAnnotations().empty());
    algo->setAnnotations({"AC", "none"});
    EXPECT_TRUE(algo->infoAnnotations().empty());
    EXPECT_TRUE(algo->formatAnnotations().empty());
}

TEST_F(VariantCallAlgoSetup, GvcfHeaderHasBandsAndBlockDefinitions) {
    auto algo = makeAlgo({"S1"});
    algo->emitMode = VariantCallAlgo::kEmitGVCF;
    algo->init();
    std::vector<std::string> bands;
    for (const std::string& line : algo->header.metaLines) {
        if (line.rfind("GVCFBlock", 0) == 0) bands.push_back(line);
    }
    ASSERT_EQ(bands.size(), 65u);
    EXPECT_EQ(bands.front(), "GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)");
    EXPECT_EQ(bands[60], "GVCFBlock60-70=minGQ=60(inclusive),maxGQ=70(exclusive)");
    EXPECT_EQ(bands.back(),
              "GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)");

    const std::string text = headerText(algo->header, dir.file("h.vcf"));
    EXPECT_NE(text.find("##ALT=<ID=NON_REF,Description=\"Represents any possible alternative "
                        "allele at this location\">"),
              std::string::npos);
    EXPECT_NE(text.find("##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of "
                        "the interval\">"),
              std::string::npos);
    for (const char* format : {"GT", "AD", "DP", "GQ", "PL"}) {
        EXPECT_NE(text.find(std::string("##FORMAT=<ID=") + format + ","), std::string::npos);
    }
    EXPECT_EQ(text.find("LowQual"), std::string::npos);
    ASSERT_TRUE(algo->writer);
    algo->done();
    testsupport::commitOutputs();
    EXPECT_FALSE(algo->writer);
    const std::string output = readText(algo->outputPath);
    EXPECT_EQ(countOf(output, "##GVCFBlock"), 65);
    EXPECT_NE(output.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1"),
              std::string::npos);
}

TEST_F(VariantCallAlgoSetup, GvcfNeedsExactlyOneSample) {
    for (const auto& samples : {std::vector<std::string>{}, std::vector<std::string>{"A", "B"}}) {
        auto algo = makeAlgo(samples);
        algo->emitMode = VariantCallAlgo::kEmitGVCF;
        try {
            algo->init();
            ADD_FAILURE() << "no error for " << samples.size() << " samples";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "TestCall: Only a single sample is allowed in GVCF emit mode"),
                      std::string::npos);
        }
    }
}

TEST_F(VariantCallAlgoSetup, LowQualFilterDefinition) {
    const struct {
        double callConf, emitConf;
        int32_t mode;
        bool lowQual;
    } cases[] = {
        {30, 10, VariantCallAlgo::kEmitVariant, true},
        {30, 30, VariantCallAlgo::kEmitVariant, false},
        {30, 30, VariantCallAlgo::kEmitAll, true},
        {10, 30, VariantCallAlgo::kEmitConfident, false},
    };
    for (const auto& c : cases) {
        auto algo = makeAlgo({"S1", "S2"});
        algo->callConf = c.callConf;
        algo->emitConf = c.emitConf;
        algo->emitMode = c.mode;
        algo->init();
        size_t cursor = 0;
        EXPECT_EQ(algo->header.findDefinition("FILTER", "LowQual", cursor) != nullptr, c.lowQual)
            << c.callConf << " " << c.emitConf << " " << c.mode;
    }
}

TEST_F(VariantCallAlgoSetup, HelpAndNonTraversalModesWriteNothing) {
    for (int32_t mode : {int32_t(kModeHelp), int32_t(kModeNonTraversal)}) {
        context.mode = mode;
        auto algo = makeAlgo({"S1"});
        algo->supportedModes |= int32_t(1u << kModeHelp);
        algo->init();
        EXPECT_FALSE(algo->writer);
        EXPECT_TRUE(algo->annotators().empty());
        size_t cursor = 0;
        EXPECT_EQ(algo->header.findDefinition("FORMAT", "GT", cursor), nullptr);
        EXPECT_FALSE(std::filesystem::exists(algo->outputPath));
    }
}

TEST_F(VariantCallAlgoSetup, AnnotatorsOnePerBuilder) {
    if (!findInfoAnnotator("AC") || !findInfoAnnotator("AN")) GTEST_SKIP() << "no AC/AN";
    auto algo = makeAlgo({"S1"});
    algo->setAnnotations({"none", "AC", "AN"});
    algo->init();
    // AC and AN come from one builder when their builders are the same.
    const size_t builders = findInfoAnnotator("AC") == findInfoAnnotator("AN") ? 1 : 2;
    ASSERT_EQ(algo->annotators().size(), builders);
    const std::string text = headerText(algo->header, dir.file("h.vcf"));
    EXPECT_NE(text.find("##INFO=<ID=AC,"), std::string::npos);
    EXPECT_NE(text.find("##INFO=<ID=AN,"), std::string::npos);
    EXPECT_EQ(text.find("##INFO=<ID=DP,"), std::string::npos);
}

TEST_F(VariantCallAlgoSetup, CommandLineHeaderLine) {
    auto algo = makeAlgo({"S1"});
    const char* args[] = {"TestCall", "--emit_mode", "gvcf", "out.g.vcf"};
    algo->setCommandLine(4, const_cast<char**>(args));
    const std::string text = headerText(algo->header, dir.file("h.vcf"));
    const std::string prefix =
        "##PlenarixCommandLine.TestCall=<ID=TestCall,Version=\"1.0\",Date=\"";
    const size_t at = text.find(prefix);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    // Date="YYYY-MM-DDTHH:MM:SSZ"
    const std::string date = line.substr(prefix.size(), 21);
    EXPECT_EQ(date.size(), 21u);
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[10], 'T');
    EXPECT_EQ(date.substr(19), "Z\"");
    EXPECT_EQ(line.substr(prefix.size() + 21),
              ",CommandLine=\"driver -t 4 --algo TestCall --emit_mode gvcf out.g.vcf\">");
}

TEST_F(VariantCallAlgoSetup, CommandLineHeaderLineHasNoCredentials) {
    auto algo = makeAlgo({"S1"});
    const char* args[] = {"TestCall", "--dbsnp", "https://user:hunter2@example.org/db.vcf.gz",
                          "out.vcf"};
    algo->setCommandLine(4, const_cast<char**>(args));
    const std::string text = headerText(algo->header, dir.file("h.vcf"));
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("--dbsnp https://***@example.org/db.vcf.gz out.vcf\">"), std::string::npos)
        << text;
}

TEST_F(VariantCallAlgoSetup, ReferenceContigsAndLongReferencePath) {
    // A path well beyond the 255 characters of a plain meta line.
    std::string deep = dir.path;
    for (int i = 0; i < 5; ++i) {
        deep += "/" + std::string(60, char('a' + i));
        std::filesystem::create_directory(deep);
    }
    const std::string fasta = deep + "/human_g1k_v37.fasta";
    writeText(fasta, ">chr1\nACGTACGTAC\n>chr2\nGGGG\n");
    writeText(fasta + ".fai", "chr1\t10\t6\t10\t11\nchr2\t4\t23\t4\t5\n");
    ASSERT_GT(fasta.size(), 238u);
    FAHandle reference(fasta.c_str());
    context.reference = &reference;
    auto algo = makeAlgo({});
    EXPECT_EQ(
        countOf(headerText(algo->header, dir.file("h.vcf")), "##reference=file://" + fasta + "\n"),
        1);
    const auto assemblies = algo->header.getContigsByAssembly();
    ASSERT_EQ(assemblies.size(), 1u);
    ASSERT_EQ(assemblies.count("b37"), 1u);
    const std::vector<Contig>& contigs = assemblies.at("b37");
    ASSERT_EQ(contigs.size(), 2u);
    EXPECT_EQ(contigs[0].name, "chr1");
    EXPECT_EQ(contigs[0].length, 10u);
    EXPECT_EQ(contigs[1].name, "chr2");
    EXPECT_EQ(contigs[1].length, 4u);
    context.reference = nullptr;
}

// --- Split by sample ------------------------------------------------------

TEST_F(VariantCallAlgoSetup, LoadSplitConfig) {
    auto algo = makeAlgo({});
    const std::string config = dir.file("split.txt");
    writeText(config, "# groups\nout1.vcf\tS1\t\tS2\t\n\tS3\n\nout2.vcf\tS4\nout1.vcf\tS5\n");
    algo->loadSplitConfig(config);
    const std::map<std::string, std::vector<std::string>> expected{
        {"out1.vcf", {"S1", "S2", "S3", "S5"}}, {"out2.vcf", {"S4"}}};
    EXPECT_EQ(algo->splitGroups, expected);
}

TEST_F(VariantCallAlgoSetup, LoadSplitConfigErrors) {
    auto algo = makeAlgo({});
    const std::string config = dir.file("split.txt");
    writeText(config, "# comment\n\n\tS1\n");
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(algo->loadSplitConfig(config), std::invalid_argument);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TestCall: Missing split group name at line 3 in file " + config),
              std::string::npos)
        << err;

    try {
        algo->loadSplitConfig(dir.file("absent.txt"));
        ADD_FAILURE() << "no error for a missing file";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("TestCall: failed to open split config file " +
                                             dir.file("absent.txt") + ", "),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(VariantCallAlgoSetup, SplitChecksReportEveryProblem) {
    VCFHeader header;
    for (const char* s : {"S1", "S2", "S3"}) header.addSample(s);
    const std::map<std::string, std::vector<std::string>> groups{{dir.file("A.vcf"), {"S1", "S2"}},
                                                                 {dir.file("B.vcf"), {"S2", "S4"}}};
    ::testing::internal::CaptureStderr();
    try {
        VariantCallAlgo::createOutputWriter("TestCall", dir.file("out.vcf"), groups, header,
                                            GenomeIndex::Param{"vcf", false, false, false});
        ADD_FAILURE() << "no configuration error";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("TestCall: split group configuration error"),
                  std::string::npos);
    }
    const std::vector<std::string> messages = linesOf(::testing::internal::GetCapturedStderr());
    const std::vector<std::string> expected{
        "Error: TestCall: sample name 'S2' in both split group '" + dir.file("B.vcf") + "' and '" +
            dir.file("A.vcf") + "'",
        "Error: TestCall: unknown sample name 'S4' in split group '" + dir.file("B.vcf") + "'",
        "Error: TestCall: sample name 'S3' not in any split group",
    };
    EXPECT_EQ(messages, expected);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.vcf")));

    ::testing::internal::CaptureStderr();
    EXPECT_THROW(VariantCallAlgo::createOutputWriter(
                     "TestCall", dir.file("out.vcf"),
                     {{dir.file("A.vcf"), {"S1", "S2", "S3"}}, {dir.file("E.vcf"), {}}}, header,
                     GenomeIndex::Param{"vcf", false, false, false}),
                 std::invalid_argument);
    EXPECT_EQ(
        linesOf(::testing::internal::GetCapturedStderr()),
        std::vector<std::string>{"Error: TestCall: empty split group '" + dir.file("E.vcf") + "'"});
}

TEST_F(VariantCallAlgoSetup, SplitGroupNamingTheMainOutputIsRefused) {
    VCFHeader header;
    for (const char* s : {"S1", "S2"}) header.addSample(s);
    const std::string main = dir.file("out.vcf");
    for (const std::string& spelled : {main, dir.path + "/./out.vcf"}) {
        try {
            VariantCallAlgo::createOutputWriter(
                "TestCall", main, {{spelled, {"S1"}}, {dir.file("B.vcf"), {"S2"}}}, header,
                GenomeIndex::Param{"vcf", false, false, false});
            ADD_FAILURE() << "no error for " << spelled;
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("TestCall: split group '" + spelled + "'"), std::string::npos)
                << what;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(main));
    EXPECT_FALSE(std::filesystem::exists(dir.file("B.vcf")));
}

TEST_F(VariantCallAlgoSetup, WriterChoice) {
    VCFHeader header;
    for (const char* s : {"S1", "S2"}) header.addSample(s);
    const std::map<std::string, std::vector<std::string>> groups{{dir.file("A.vcf"), {"S2"}},
                                                                 {dir.file("B.vcf"), {"S1"}}};
    {
        // Sharded traversal: one plain partial output, no RECID.
        VCFHeader copy = header;
        auto writer =
            VariantCallAlgo::createOutputWriter("TestCall", dir.file("part.vcf"), groups, copy,
                                                GenomeIndex::Param{"vcf", true, false, false});
        EXPECT_EQ(dynamic_cast<VCFSplitWriter*>(writer.get()), nullptr);
        EXPECT_NE(dynamic_cast<GVCFWriter*>(writer.get()), nullptr);
        const char *number, *type, *description;
        EXPECT_FALSE(copy.getInfo("RECID", number, type, description));
    }
    auto writer =
        VariantCallAlgo::createOutputWriter("TestCall", dir.file("out.vcf"), groups, header,
                                            GenomeIndex::Param{"vcf", false, false, false});
    auto* split = dynamic_cast<VCFSplitWriter*>(writer.get());
    ASSERT_NE(split, nullptr);
    const char *number, *type, *description;
    ASSERT_TRUE(header.getInfo("RECID", number, type, description));
    EXPECT_STREQ(number, "1");
    EXPECT_STREQ(type, "Integer");
    EXPECT_STREQ(description, "\"ID to link records split by sample\"");
    writer->writeHeader(header);
    writer->close();
    testsupport::commitOutputs();
    EXPECT_EQ(readText(dir.file("A.vcf")).find("\tS1"), std::string::npos);
    EXPECT_NE(readText(dir.file("A.vcf")).find("FORMAT\tS2"), std::string::npos);
    EXPECT_NE(readText(dir.file("B.vcf")).find("FORMAT\tS1"), std::string::npos);
}

TEST_F(VariantCallAlgoSetup, DbsnpCacheAndContigCheck) {
    REQUIRE_TOOL("/usr/bin/bgzip");
    REQUIRE_TOOL("/usr/bin/tabix");
    const std::string fasta = dir.file("ref.fa");
    writeText(fasta, ">chr1\nACGTACGTAC\n");
    writeText(fasta + ".fai", "chr1\t10\t6\t10\t11\n");
    FAHandle reference(fasta.c_str());
    context.reference = &reference;
    for (const char* length : {"10", "999"}) {
        const std::string vcf = dir.file(std::string("dbsnp") + length + ".vcf");
        writeText(vcf, std::string("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=") + length +
                           ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                           "chr1\t3\trs7\tG\tT,C\t.\t.\t.\n");
        ASSERT_EQ(std::system(("/usr/bin/bgzip -f " + testsupport::quote(vcf) +
                               " && /usr/bin/tabix -p vcf " + testsupport::quote(vcf + ".gz"))
                                  .c_str()),
                  0);
        auto algo = makeAlgo({"S1"});
        algo->dbsnpPath = vcf + ".gz";
        algo->setAnnotations({"none"});
        if (std::string(length) != "10") {
            ::testing::internal::CaptureStderr();
            try {
                algo->init();
                ADD_FAILURE() << "no error for a contig of length " << length;
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("TestCall: contigs in vcf " + vcf +
                                                     ".gz are not compatible with the reference"),
                          std::string::npos)
                    << e.what();
            }
            ::testing::internal::GetCapturedStderr();
            continue;
        }
        algo->init();
        ASSERT_TRUE(algo->dbsnp());
        const char *number, *type, *description;
        ASSERT_TRUE(algo->header.getInfo("DB", number, type, description));
        EXPECT_STREQ(type, "Flag");

        // An engine reads its own copy of the cache.
        AlgoContext engineContext = context;
        const Interval interval{"chr1", 0, 10};
        engineContext.shard = Shard{"chr1", 0, 10, 0, 0, &interval};
        std::unique_ptr<Algo::Engine> made = algo->createEngine(&engineContext);
        auto* engine = static_cast<TestCallAlgo::Engine*>(made.get());
        engine->beginRegion();
        ASSERT_TRUE(engine->dbsnp);
        engine->dbsnp->fetch(0, 10);
        engine->dbsnp->getOverlapping(0, 10, engine->dbsnpRecords);
        ASSERT_EQ(engine->dbsnpRecords.size(), 1u);
        const Allele ref{"G", 1, 0};
        std::vector<Allele> alts{{"C", 1, 0}};
        std::vector<GenotypeLikelihoods> likelihoods{{0, 2, {-5, 0, -5}}};
        engine->emitVariant(2, ref, alts, likelihoods, nullptr, 50.0, nullptr, nullptr);
        auto result = engine->endRegion();
        const std::string temp = static_cast<VariantCallAlgo::Result*>(result.get())->tempPath;
        const std::vector<std::string> lines = linesOf(readText(temp));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, 20), "chr1\t3\trs7\tG\tC\t50.00");
        EXPECT_NE(lines[0].find("\tDB\t"), std::string::npos) << lines[0];
        made.reset();
    }
    context.reference = nullptr;
}

TEST_F(VariantCallAlgoSetup, BreakendHeaderLines) {
    auto algo = makeAlgo({"S1"});
    algo->variantTypes = 3 | kAlleleBreakend;
    algo->init();
    const char *number, *type, *description;
    ASSERT_TRUE(algo->header.getInfo("SVTYPE", number, type, description));
    EXPECT_STREQ(description, "\"Type of structural variant\"");
    ASSERT_TRUE(algo->header.getInfo("BNDHAP", number, type, description));
    EXPECT_STREQ(number, "A");
    EXPECT_FALSE(makeAlgo({"S1"})->header.getInfo("SVTYPE", number, type, description));
}

}  // namespace

}  // namespace plx
