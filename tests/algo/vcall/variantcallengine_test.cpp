#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/variantcallalgo.h"
#include "readdata/regions/interval.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// A derived caller that shows the tests what it sets and sees.
class VariantcallengineTestCallAlgo : public VariantCallAlgo {
  public:
    using VariantCallAlgo::VariantCallAlgo;

    using VariantCallAlgo::emitMode;
    using VariantCallAlgo::header;
    using VariantCallAlgo::inputFiles;
    using VariantCallAlgo::outputPath;
    using VariantCallAlgo::splitGroups;
    using VariantCallAlgo::writer;
    class Engine : public VariantCallAlgo::Engine {
      public:
        using VariantCallAlgo::Engine::Engine;

        using VariantCallAlgo::Engine::alleleCounts;
        using VariantCallAlgo::Engine::dbsnpRecords;
        void processReads(uint32_t, uint32_t) override {}
        // Keeps a copy of every record on its way to the temporary file.
        void writeRecord(VCFRecord& record) override {
            written.push_back(record);
            VariantCallAlgo::Engine::writeRecord(record);
        }
        std::vector<VCFRecord> written;
    };
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override {
        return std::make_unique<Engine>(context, this);
    }
};

std::vector<std::string> dataLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
}

std::string column(const std::string& line, int n) {
    size_t from = 0;
    for (int i = 0; i < n; ++i) from = line.find('\t', from) + 1;
    return line.substr(from, line.find('\t', from) - from);
}

// Reference positions [begin, end) as addRefConfidence takes them, each
// with the GQ of gqs[i] (diploid likelihoods 0, -(gq + 0.5) / 10, -20).
struct RefRun {
    RefRun(uint32_t begin, const std::vector<int>& gqs) : begin(begin) {
        for (int gq : gqs) {
            bases.push_back('A');
            depths.push_back(int32_t(20 + bases.size()));
            for (double l : {0.0, -(gq + 0.5) / 10.0, -20.0}) likelihoods.push_back(l);
        }
    }
    uint32_t begin;
    std::string bases;
    std::vector<int32_t> depths;
    std::vector<double> likelihoods;
};

std::vector<int> repeat(int gq, int n) {
    return std::vector<int>(size_t(n), gq);
}

class VariantCallEngineTest : public ::testing::Test {
  protected:
    void start(int32_t mode = VariantCallAlgo::kEmitGVCF, uint32_t shardEnd = 1000,
               uint32_t intervalEnd = 2000) {
        algo = std::make_unique<VariantcallengineTestCallAlgo>(&context, "TestCall");
        // As a caller built from its arguments records them: a merge takes
        // only the partial files of its own algo.
        algo->header.addCommandLine("TestCall", "\"driver --algo TestCall\"");
        for (const std::string& sample : samples) algo->header.addSample(sample.c_str());
        algo->header.addDefinition("contig", "chr1", "length", "100000", "assembly", "test",
                                   static_cast<const char*>(nullptr));
        algo->outputPath = dir.file(outputName);
        algo->emitMode = mode;
        // Site and genotype fields only: the annotators have tests of their own.
        algo->setAnnotations({"none"});
        algo->init();
        interval = Interval{"chr1", 0, intervalEnd};
        engineContext = context;
        engineContext.shard = Shard{"chr1", shardStart, shardEnd, 0, seq, &interval};
        std::unique_ptr<Algo::Engine> made = algo->createEngine(&engineContext);
        engine.reset(static_cast<VariantcallengineTestCallAlgo::Engine*>(made.release()));
        engine->beginRegion();
    }

    uint32_t add(const RefRun& run) {
        return engine->addRefConfidence(run.begin, run.begin + uint32_t(run.bases.size()),
                                        run.bases.data(), run.depths.data(), run.likelihoods.data(),
                                        2);
    }

    std::unique_ptr<VariantCallAlgo::Result> finish() {
        std::unique_ptr<Algo::Result> r = engine->endRegion();
        auto* result = dynamic_cast<VariantCallAlgo::Result*>(r.get());
        EXPECT_NE(result, nullptr);
        r.release();
        return std::unique_ptr<VariantCallAlgo::Result>(result);
    }

    void emit(uint32_t pos, const char* refText, std::vector<Allele> alts, double qual) {
        const Allele ref{refText, int32_t(std::strlen(refText)), 0};
        std::vector<GenotypeLikelihoods> likelihoods(samples.size(),
                                                     GenotypeLikelihoods{0, 2, {-10.0, 0.0}});
        for (GenotypeLikelihoods& sample : likelihoods) {
            sample.gl.resize(size_t(genotypeCount(int(alts.size()) + 1, 2)), -10.0);
        }
        engine->emitVariant(pos, ref, alts, likelihoods, nullptr, qual, nullptr, nullptr);
    }

    void TearDown() override {
        engine.reset();
        algo.reset();
    }

    // Read by start().
    std::vector<std::string> samples{"S1"};
    std::string outputName = "out.vcf";
    uint32_t shardStart = 0;
    int32_t seq = 0;

    testsupport::TempDir dir;
    AlgoContext context;
    AlgoContext engineContext;
    Interval interval;
    std::unique_ptr<VariantcallengineTestCallAlgo> algo;
    std::unique_ptr<VariantcallengineTestCallAlgo::Engine> engine;
};

TEST_F(VariantCallEngineTest, GQAndPLOfOnePosition) {
    const struct {
        std::vector<double> likelihoods;
        int32_t gq, bandLow, bandHigh;
        std::vector<int32_t> pl;
    } cases[] = {
        {{-0.2, 0, -3}, 2, 2, 3, {2, 0, 30}},
        {{0, -12, -20}, 99, 99, INT32_MAX, {0, 120, 200}},
        {{0, 0, -5}, 0, 0, 1, {0, 0, 50}},
        {{-0.05, 0, -0.25}, 0, 0, 1, {1, 0, 3}},  // halves round away from zero
    };
    for (const auto& c : cases) {
        start();
        const char base = 'C';
        const int32_t depth = 7;
        EXPECT_EQ(engine->addRefConfidence(10, 11, &base, &depth, c.likelihoods.data(), 2), 11u);
        const GQBlock& block = engine->block();
        EXPECT_EQ(block.gq, std::vector<int32_t>{c.gq}) << c.likelihoods[0];
        EXPECT_EQ(block.minPL, c.pl) << c.likelihoods[0];
        EXPECT_EQ(block.bandLow, c.bandLow);
        EXPECT_EQ(block.bandHigh, c.bandHigh);
        EXPECT_EQ(block.start, 10u);
        EXPECT_EQ(block.end, 11u);
        EXPECT_EQ(block.dp, std::vector<int32_t>{7});
        EXPECT_EQ(block.bases, std::vector<char>{'C'});
    }
}

TEST_F(VariantCallEngineTest, BandsCutBlocksAndTheFirstIsHeldBack) {
    start();
    EXPECT_EQ(add(RefRun(100, {99, 99, 45, 45})), 104u);
    const GQBlock& first = engine->firstBlock();
    EXPECT_EQ(first.start, 100u);
    EXPECT_EQ(first.end, 102u);
    EXPECT_EQ(first.bandLow, 99);
    EXPECT_EQ(first.bandHigh, INT32_MAX);
    EXPECT_EQ(first.gq, (std::vector<int32_t>{99, 99}));
    const GQBlock& block = engine->block();
    EXPECT_EQ(block.start, 102u);
    EXPECT_EQ(block.end, 104u);
    EXPECT_EQ(block.bandLow, 45);
    EXPECT_EQ(block.bandHigh, 46);
    EXPECT_EQ(block.dp, (std::vector<int32_t>{23, 24}));
    EXPECT_TRUE(engine->written.empty());
}

TEST_F(VariantCallEngineTest, PositionsUnderAVariantAreSkipped) {
    start();
    emit(100, "ACG", {{"T", 1, 0}}, 50.0);
    ASSERT_EQ(engine->written.size(), 1u);
    // Before the variant: an empty first block at its position.
    EXPECT_EQ(engine->firstBlock().start, 100u);
    EXPECT_EQ(engine->firstBlock().end, 100u);
    EXPECT_EQ(engine->block().end, 100u);
    EXPECT_EQ(engine->block().start, 103u);

    // Positions 99..102 carry GQ 10; the block must start at 103 with GQ 99.
    RefRun run(99, repeat(10, 4));
    const RefRun tail(103, repeat(99, 7));
    run.bases += tail.bases;
    run.depths.insert(run.depths.end(), tail.depths.begin(), tail.depths.end());
    run.likelihoods.insert(run.likelihoods.end(), tail.likelihoods.begin(), tail.likelihoods.end());
    EXPECT_EQ(add(run), 110u);
    EXPECT_EQ(engine->block().start, 103u);
    EXPECT_EQ(engine->block().end, 110u);
    EXPECT_EQ(engine->block().gq, repeat(99, 7));
    EXPECT_EQ(engine->block().bandLow, 99);

    // A request that the variant covers entirely changes nothing.
    start();
    emit(100, "ACG", {{"T", 1, 0}}, 50.0);
    EXPECT_EQ(add(RefRun(101, repeat(99, 2))), 100u);
    EXPECT_EQ(engine->block().start, 103u);
    EXPECT_EQ(engine->block().end, 100u);
}

TEST_F(VariantCallEngineTest, GapFlushesTheOpenBlock) {
    start();
    add(RefRun(100, repeat(45, 50)));
    add(RefRun(150, repeat(99, 30)));
    ASSERT_TRUE(engine->written.empty());
    EXPECT_EQ(add(RefRun(200, repeat(99, 10))), 210u);
    ASSERT_EQ(engine->written.size(), 1u);
    const VCFRecord& record = engine->written[0];
    EXPECT_EQ(record.pos, 150u);
    EXPECT_EQ(record.getInfo("END"), std::vector<std::string>{"180"});
    EXPECT_EQ(engine->block().start, 200u);
    EXPECT_EQ(engine->block().end, 210u);
    // Positions already in the block are not added twice.
    EXPECT_EQ(add(RefRun(205, repeat(99, 10))), 215u);
    EXPECT_EQ(engine->block().gq.size(), 15u);
}

TEST_F(VariantCallEngineTest, EndRegionEdgeBlocks) {
    // One band, the interval goes on: nothing written, the first block is
    // empty at the block's start, the last holds every position.
    start(VariantCallAlgo::kEmitGVCF, 1000, 2000);
    add(RefRun(0, repeat(99, 1000)));
    auto result = finish();
    EXPECT_TRUE(dataLines(result->tempPath).empty());
    EXPECT_EQ(result->first.start, 0u);
    EXPECT_EQ(result->first.end, 0u);
    EXPECT_EQ(result->last.start, 0u);
    EXPECT_EQ(result->last.end, 1000u);
    EXPECT_EQ(result->last.gq.size(), 1000u);
    EXPECT_EQ(result->memoryEstimate(), 1024 + 16 * 1000);
    ASSERT_TRUE(result->ci);
    engine.reset();

    // Three bands: first held back, second written, third passed on.
    start(VariantCallAlgo::kEmitGVCF, 30, 2000);
    add(RefRun(0, repeat(99, 10)));
    add(RefRun(10, repeat(45, 10)));
    add(RefRun(20, repeat(10, 10)));
    result = finish();
    const std::vector<std::string> lines = dataLines(result->tempPath);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(column(lines[0], 1), "11");
    EXPECT_EQ(column(lines[0], 4), "<NON_REF>");
    EXPECT_EQ(column(lines[0], 7), "END=20");
    EXPECT_EQ(result->first.start, 0u);
    EXPECT_EQ(result->first.end, 10u);
    EXPECT_EQ(result->last.start, 20u);
    EXPECT_EQ(result->last.end, 30u);
    EXPECT_EQ(result->ci->count, 1);
    engine.reset();

    // The interval ends with the shard: the block cannot continue.
    start(VariantCallAlgo::kEmitGVCF, 1000, 1000);
    add(RefRun(0, repeat(99, 1000)));
    result = finish();
    EXPECT_EQ(result->first.start, 0u);
    EXPECT_EQ(result->first.end, 1000u);
    EXPECT_EQ(result->last.start, result->last.end);
    EXPECT_EQ(result->last.end, 1000u);
    engine.reset();

    // No positions at all: both empty at the shard's end.
    start(VariantCallAlgo::kEmitGVCF, 1000, 2000);
    result = finish();
    EXPECT_EQ(result->first.start, 1000u);
    EXPECT_EQ(result->first.end, 1000u);
    EXPECT_EQ(result->last.start, 1000u);
    EXPECT_EQ(result->last.end, 1000u);
}

TEST_F(VariantCallEngineTest, ShardResultsMergeIntoTheOutput) {
    start(VariantCallAlgo::kEmitGVCF, 30, 30);
    add(RefRun(0, repeat(99, 10)));
    emit(10, "A", {{"G", 1, 0}, nonRefAllele}, 80.0);
    add(RefRun(11, repeat(45, 19)));
    auto result = finish();
    const std::string tempPath = result->tempPath;
    ASSERT_TRUE(std::filesystem::exists(tempPath));
    algo->processResult(&engineContext.shard, std::move(result));
    EXPECT_FALSE(std::filesystem::exists(tempPath));
    engine.reset();
    algo->done();
    testsupport::commitOutputs();

    const std::vector<std::string> lines = dataLines(algo->outputPath);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(column(lines[0], 1), "1");
    EXPECT_EQ(column(lines[0], 7), "END=10");
    EXPECT_EQ(column(lines[1], 1), "11");
    EXPECT_EQ(column(lines[1], 4), "G,<NON_REF>");
    EXPECT_EQ(column(lines[1], 5), "80.00");
    EXPECT_EQ(column(lines[2], 1), "12");
    EXPECT_EQ(column(lines[2], 7), "END=30");
}

// Only a variant-call result carries a temporary file to merge.
TEST_F(VariantCallEngineTest, ForeignShardResultsAreRefused) {
    start();
    EXPECT_EQ(testsupport::errorOf([&] {
                  algo->processResult(&engineContext.shard, std::make_unique<Algo::Result>());
              }),
              "Error: TestCall: a shard result that is not a variant-call result");
}

TEST_F(VariantCallEngineTest, LowQualFilter) {
    const struct {
        double qual;
        bool lowQual;
    } cases[] = {{std::nan(""), false}, {10.0, true}, {30.0, false}, {50.0, false}};
    start(VariantCallAlgo::kEmitVariant);
    for (const auto& c : cases) {
        emit(100, "A", {{"G", 1, 0}}, c.qual);
        ASSERT_FALSE(engine->written.empty());
        EXPECT_EQ(engine->written.back().hasFilter("LowQual"), c.lowQual) << c.qual;
    }
}

TEST_F(VariantCallEngineTest, DbsnpIdsOfMatchingRecords) {
    const struct {
        std::vector<std::string> siteAlts;
        const char* id;
    } cases[] = {
        {{"G"}, "rs123"},
        {{"C"}, nullptr},
        {{"<NON_REF>"}, "rsSym"},
    };
    for (const auto& c : cases) {
        start(VariantCallAlgo::kEmitVariant);
        std::vector<std::string> lines{
            "chr1\t100\trsBefore\tA\tG\t.\t.\t.", "chr1\t101\trsLong\tAT\tG\t.\t.\t.",
            "chr1\t101\trs123\tA\tT,G\t.\t.\t.",  "chr1\t101\trsSym\tA\t<NON_REF>\t.\t.\t.",
            "chr1\t102\trsAfter\tA\tC\t.\t.\t.",
        };
        std::vector<VCFRecordView> views(lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            ASSERT_EQ(parseVcfLine(views[i], lines[i].data()), 0);
            engine->dbsnpRecords.push_back(&views[i]);
        }
        std::vector<Allele> alts;
        for (const std::string& a : c.siteAlts) {
            alts.push_back(a[0] == '<' ? Allele{symbolicAllele(a.data(), int(a.size())), 1, 0}
                                       : Allele{a.data(), int32_t(a.size()), 0});
        }
        emit(100, "A", alts, 50.0);
        const VCFRecord& record = engine->written.back();
        if (c.id) {
            EXPECT_EQ(record.id, c.id);
            EXPECT_EQ(record.info.count("DB"), 1u);
        } else {
            EXPECT_TRUE(record.id.empty() || record.id == ".") << record.id;
            EXPECT_EQ(record.info.count("DB"), 0u);
        }
        EXPECT_EQ(engine->dbsnpRecords[0], nullptr);
        for (size_t i = 1; i < views.size(); ++i) EXPECT_NE(engine->dbsnpRecords[i], nullptr);
    }
}

TEST_F(VariantCallEngineTest, Priors) {
    start(VariantCallAlgo::kEmitVariant);
    const std::vector<double>& snp = engine->getPriors(2, true);
    ASSERT_EQ(snp.size(), 3u);
    EXPECT_DOUBLE_EQ(snp[0], std::log10(1 - 0.0015));
    EXPECT_DOUBLE_EQ(snp[1], std::log10(0.001));
    EXPECT_DOUBLE_EQ(snp[2], std::log10(0.0005));
    const std::vector<double>& indel = engine->getPriors(2, false);
    EXPECT_DOUBLE_EQ(indel[1], std::log10(1.25e-4));
    EXPECT_EQ(&engine->getPriors(2, true), &snp);
    EXPECT_EQ(engine->getPriors(5, true).size(), 6u);
}

TEST_F(VariantCallEngineTest, CalcQualChoosesAltsAndQual) {
    const Allele alt{"G", 1, 0};
    const std::vector<GenotypeLikelihoods> homRef{{0, 2, {0, -10, -20}}};
    const std::vector<GenotypeLikelihoods> homAlt{{0, 2, {-20, -10, 0}}};
    const struct {
        int32_t mode;
        const std::vector<GenotypeLikelihoods>* likelihoods;
        int result;
        bool altKept;
        bool refQual;  // QUAL from P(AC>0)
    } cases[] = {
        {VariantCallAlgo::kEmitVariant, &homRef, 0, false, true},
        {VariantCallAlgo::kEmitConfident, &homRef, -1, false, true},
        {VariantCallAlgo::kEmitAll, &homRef, -1, false, true},
        {VariantCallAlgo::kEmitGVCF, &homRef, 0, true, true},
        {VariantCallAlgo::kEmitVariant, &homAlt, 1, true, false},
    };
    start(VariantCallAlgo::kEmitVariant);
    for (const auto& c : cases) {
        std::vector<Allele> alts{alt};
        double qual = -1;
        EXPECT_EQ(engine->calcQual(alts, *c.likelihoods, qual, c.mode, true, 30.0, 30.0), c.result)
            << c.mode;
        EXPECT_EQ(alts[0].length != 0, c.altKept) << c.mode;
        const AlleleCountResult& counts = engine->alleleCounts;
        const double expected =
            -10.0 * (c.refQual ? counts.log10PosteriorACgt0 : counts.log10PosteriorAC0);
        EXPECT_DOUBLE_EQ(qual, expected) << c.mode;
        EXPECT_GT(qual, 30.0);
    }

    // A weak reference call: below both thresholds, nothing is emitted
    // except in mode all.
    const std::vector<GenotypeLikelihoods> weak{{0, 2, {0, -0.3, -0.6}}};
    for (int32_t mode :
         {int32_t(VariantCallAlgo::kEmitConfident), int32_t(VariantCallAlgo::kEmitAll)}) {
        std::vector<Allele> alts{alt};
        double qual = 0;
        EXPECT_EQ(engine->calcQual(alts, weak, qual, mode, true, 30.0, 30.0),
                  mode == VariantCallAlgo::kEmitAll ? -1 : 0);
        EXPECT_LT(qual, 30.0);
    }

    // No sample with likelihoods: no model runs and qual stays.
    std::vector<Allele> alts{alt};
    double qual = 123.0;
    EXPECT_EQ(
        engine->calcQual(alts, {{0, 2, {}}}, qual, VariantCallAlgo::kEmitVariant, true, 30, 30), 0);
    EXPECT_EQ(qual, 123.0);
    EXPECT_EQ(alts[0].length, 1);
}

// A sharded run leaves one partial file per part with its edge blocks
// pending; merge mode joins them into one output, also across a part that
// holds only reference blocks and so no record.
TEST_F(VariantCallEngineTest, PartialFilesOfAShardedRunMerge) {
    context.mode = kModeSharded;
    std::vector<std::string> parts;
    for (int part = 0; part < 3; ++part) {
        outputName = "part" + std::to_string(part + 1) + ".g.vcf";
        parts.push_back(dir.file(outputName));
        shardStart = 20 * uint32_t(part);
        seq = part;
        start(VariantCallAlgo::kEmitGVCF, shardStart + 20, 60);
        if (part == 0) {
            add(RefRun(0, repeat(99, 20)));
        } else if (part == 1) {
            // Two bands: a leading and a trailing block line, no record.
            add(RefRun(20, repeat(99, 10)));
            add(RefRun(30, repeat(45, 10)));
        } else {
            add(RefRun(40, repeat(45, 5)));
            emit(45, "A", {{"G", 1, 0}, nonRefAllele}, 80.0);
            add(RefRun(46, repeat(99, 14)));
        }
        algo->processResult(&engineContext.shard, finish());
        engine.reset();
        algo->done();
        testsupport::commitOutputs();
    }
    EXPECT_TRUE(dataLines(parts[1]).empty());

    context.mode = kModeNonTraversal;
    VariantcallengineTestCallAlgo merged(&context, "TestCall");
    merged.outputPath = dir.file("merged.g.vcf");
    merged.mergePartialFiles(parts);
    testsupport::commitOutputs();
    EXPECT_FALSE(merged.writer);
    EXPECT_EQ(merged.inputFiles, parts);
    const std::vector<std::string> lines = dataLines(merged.outputPath);
    // The blocks at the parts' borders are joined: [0, 20) + [20, 30) and
    // [30, 40) + [40, 45).
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(column(lines[0], 1), "1");
    EXPECT_EQ(column(lines[0], 7), "END=30");
    EXPECT_EQ(column(lines[1], 1), "31");
    EXPECT_EQ(column(lines[1], 7), "END=45");
    EXPECT_EQ(column(lines[2], 1), "46");
    EXPECT_EQ(column(lines[2], 4), "G,<NON_REF>");
    EXPECT_EQ(column(lines[3], 1), "47");
    EXPECT_EQ(column(lines[3], 7), "END=60");

    std::map<std::string, std::vector<std::string>> stats;
    merged.collectStats(stats);
    ASSERT_EQ(stats["input file size"].size(), 3u);
    EXPECT_EQ(stats["input file size"][0], std::to_string(std::filesystem::file_size(parts[0])));
    EXPECT_EQ(
        stats["output file size"],
        std::vector<std::string>{std::to_string(std::filesystem::file_size(merged.outputPath))});
}

TEST_F(VariantCallEngineTest, MergedPartialFilesSplitBySample) {
    context.mode = kModeSharded;
    samples = {"S1", "S2"};
    outputName = "part.vcf";
    start(VariantCallAlgo::kEmitVariant, 1000, 1000);
    // The shard ends after a variant: the part's last block is the mark of
    // the positions the variant covers.
    // S1 heterozygous, S2 homozygous ALT, so that each group shows its own.
    std::vector<GenotypeLikelihoods> likelihoods{{0, 2, {-10.0, 0.0, -10.0}},
                                                 {0, 2, {-10.0, -10.0, 0.0}}};
    engine->emitVariant(997, Allele{"AC", 2, 0}, {{"G", 1, 0}}, likelihoods, nullptr, 80.0, nullptr,
                        nullptr);
    std::unique_ptr<VariantCallAlgo::Result> result = finish();
    EXPECT_GT(result->last.start, result->last.end);
    algo->processResult(&engineContext.shard, std::move(result));
    engine.reset();
    algo->done();
    testsupport::commitOutputs();

    context.mode = kModeNonTraversal;
    VariantcallengineTestCallAlgo merged(&context, "TestCall");
    merged.outputPath = dir.file("sites.vcf");
    merged.splitGroups = {{dir.file("a.vcf"), {"S2"}}, {dir.file("b.vcf"), {"S1"}}};
    merged.mergePartialFiles({dir.file("part.vcf")});
    testsupport::commitOutputs();
    EXPECT_EQ(merged.header.samples, samples);
    const std::vector<std::string> partLines = dataLines(dir.file("part.vcf"));
    ASSERT_EQ(partLines.size(), 1u);
    EXPECT_NE(column(partLines[0], 9), column(partLines[0], 10));
    for (const auto& [path, groupSamples] : merged.splitGroups) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("FORMAT\t" + groupSamples[0] + "\n"), std::string::npos) << path;
        const std::vector<std::string> lines = dataLines(path);
        ASSERT_EQ(lines.size(), 1u) << path;
        EXPECT_EQ(column(lines[0], 1), "998");
        EXPECT_EQ(column(lines[0], 7), "RECID=0");
        // The sample's own column of the part's record.
        const int sampleColumn = groupSamples[0] == "S1" ? 9 : 10;
        EXPECT_EQ(column(lines[0], 9), column(partLines[0], sampleColumn)) << path;
    }
    const std::vector<std::string> siteLines = dataLines(merged.outputPath);
    ASSERT_EQ(siteLines.size(), 1u);
    EXPECT_EQ(column(siteLines[0], 3), "AC");
    EXPECT_EQ(column(siteLines[0], 4), "G");
    EXPECT_EQ(column(siteLines[0], 7), "RECID=0");
    std::ifstream in(merged.outputPath);
    const std::string sites((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(sites.find("##INFO=<ID=RECID,Number=1,Type=Integer"), std::string::npos);
    EXPECT_NE(sites.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"), std::string::npos);
}

}  // namespace

}  // namespace plx
