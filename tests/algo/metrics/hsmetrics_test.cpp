// HsMetric fed hand-made reads against small target and bait sets: which
// reads and bases count where, overlap clipping, per-target depths beyond 16
// bits, the derived values of finalize, the report tables, and the algo's
// set-up on a tiny reference.
#include "algo/metrics/hsmetrics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "algo/metrics/metricsreads.h"
#include "metricstestreads.h"
#include "readdata/reference/fahandle.h"
#include "support/allelecontigs.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using metricstest::feed;
using metricstest::kRefStart;
using metricstest::ReadSpec;
using Span = std::pair<Locus, Locus>;  // 0-based [start, end) on c1

// Targets and baits on c1, the contig of the test reads (index 0).
class Capture {
  public:
    Capture(const std::vector<Span>& targetSpans, const std::vector<Span>& baitSpans,
            HsMetricSettings s = {}, const std::vector<double>& gc = {})
        : settings(s) {
        fill(targets, targetSpans);
        fill(baits, baitSpans);
        info.baitSetName = "baits";
        info.genomeSize = 100000;
        for (const auto& [c, list] : targets.getTargets())
            for (const IntervalEntry& e : list) info.targetTerritory += e.end - e.start;
        for (const auto& [c, list] : baits.getTargets())
            for (const IntervalEntry& e : list) info.baitTerritory += e.end - e.start;
        if (!gc.empty()) info.gcMap["c1"] = gc;
        layout.build(targets.getTargets(), baits.getTargets(), {"c1"}, info);
    }

    std::unique_ptr<HsMetric> make() const {
        return std::make_unique<HsMetric>(&settings, &info, &layout);
    }

    HsMetricSettings settings;
    IntervalList targets, baits;
    BaitSetInfo info;
    HsTargetLayout layout;

  private:
    static void fill(IntervalList& list, const std::vector<Span>& spans) {
        std::string text;
        for (const auto& [start, end] : spans)
            text += "c1:" + std::to_string(start + 1) + "-" + std::to_string(end) + ",";
        if (!text.empty()) {
            EXPECT_TRUE(list.parse(text.c_str()));
        }
        list.kind = IntervalList::kPicard;
        list.merge();
    }
};

std::vector<uint8_t> quals(std::initializer_list<int> q) {
    return std::vector<uint8_t>(q.begin(), q.end());
}

}  // namespace

// Secondary reads count nowhere; supplementary ones only through their
// bases; QC-failed and unmapped reads only in the read counts; duplicates
// and low mapping quality in the bait classes and their exclusion tally.
TEST(HsMetric, ReadFlagsDecideWhatCounts) {
    using namespace metricsreads;
    const Capture capture({{1000, 1100}}, {{1000, 1100}});
    const struct {
        const char* what;
        uint16_t flag;
        uint8_t mapq;
        int64_t total, pf, pfBases, unique, uqAligned, aligned, uqBasesAligned, onBait, onTarget;
        double dupe, mapqExcluded;
    } cases[] = {
        {"plain", 0, 60, 1, 1, 10, 1, 1, 10, 10, 10, 10, 0, 0},
        {"secondary", kSecondary, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"supplementary", kSupplementary, 60, 0, 0, 0, 0, 0, 10, 10, 10, 10, 0, 0},
        {"QC-failed", kQcFail, 60, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"unmapped", kUnmapped, 60, 1, 1, 10, 1, 0, 0, 0, 0, 0, 0, 0},
        {"unmapped duplicate", kUnmapped | kDuplicate, 60, 1, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0},
        {"duplicate", kDuplicate, 60, 1, 1, 10, 0, 0, 10, 0, 10, 0, 10, 0},
        {"low mapping quality", 0, 19, 1, 1, 10, 1, 1, 10, 10, 10, 0, 0, 10},
        {"supplementary, low mapping quality", kSupplementary, 0, 0, 0, 0, 0, 0, 10, 10, 10, 0, 0,
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = capture.make();
        feed(*m, {{.flag = c.flag, .mapq = c.mapq, .pos = 1000}});
        EXPECT_EQ(m->totalReads, c.total);
        EXPECT_EQ(m->getReadCount(), c.total);
        EXPECT_EQ(m->pfReads, c.pf);
        EXPECT_EQ(m->pfBases, c.pfBases);
        EXPECT_EQ(m->pfUniqueReads, c.unique);
        EXPECT_EQ(m->pfUqReadsAligned, c.uqAligned);
        EXPECT_EQ(m->pfBasesAligned, c.aligned);
        EXPECT_EQ(m->pfUqBasesAligned, c.uqBasesAligned);
        EXPECT_EQ(m->onBaitBases, c.onBait);
        EXPECT_EQ(m->onTargetBases, c.onTarget);
        EXPECT_EQ(m->excDupe, c.dupe);
        EXPECT_EQ(m->excMapq, c.mapqExcluded);
    }
}

// A read is near a bait within 250 bases of it (249 after its end is near,
// 250 off); only aligned bases on the bait's own span are on bait.
TEST(HsMetric, BaitClassesCountAlignedBasesByDistance) {
    const Capture capture({}, {{1000, 1010}});
    const struct {
        const char* what;
        Locus pos;
        const char* cigar;
        int64_t on, near, off;
    } cases[] = {
        {"on the bait", 1000, "10M", 10, 0, 0},
        {"half on", 1005, "10M", 5, 5, 0},
        {"249 after the end", 1259, "10M", 0, 10, 0},
        {"250 after the end", 1260, "10M", 0, 0, 10},
        {"deletion over the bait end", 1000, "5M5D5M", 5, 5, 0},
        {"soft clip over the bait", 1000, "5S5M", 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = capture.make();
        feed(*m, {{.cigar = c.cigar, .pos = c.pos}});
        EXPECT_EQ(m->onBaitBases, c.on);
        EXPECT_EQ(m->nearBaitBases, c.near);
        EXPECT_EQ(m->offBaitBases, c.off);
    }
}

// Selected pairs are the first mates, both mapped, near a bait; duplicates
// count but not as unique.
TEST(HsMetric, SelectedPairsAreFirstMatesNearABait) {
    using namespace metricsreads;
    const Capture capture({}, {{1000, 1010}});
    auto m = capture.make();
    const uint16_t first = kPaired | kFirstOfPair;
    feed(*m, {{.flag = first, .pos = 1000, .mateTid = 0, .matePos = 1300},
              {.flag = uint16_t(first | kDuplicate), .pos = 1000, .mateTid = 0, .matePos = 1300},
              {.flag = kPaired | kSecondOfPair, .pos = 1000, .mateTid = 0, .matePos = 1300},
              {.flag = uint16_t(first | kMateUnmapped), .pos = 1000},
              {.flag = uint16_t(first | kSupplementary), .pos = 1000, .mateTid = 0, .matePos = 1300},
              {.flag = first, .pos = 1300, .mateTid = 0, .matePos = 1000}});
    EXPECT_EQ(m->selectedPairs, 2);
    EXPECT_EQ(m->selectedUniquePairs, 1);
}

// Qualities 0-2 are excluded whatever the minimum and never histogrammed; a
// target base below the minimum is excluded for its quality (once: it is not
// off target too); other bases outside every target are off target.
TEST(HsMetric, BaseQualitiesDecideWhichTargetBasesCount) {
    HsMetricSettings anyQuality;
    anyQuality.minBaseQuality = 0;
    const Capture lenient({{1000, 1010}}, {{1000, 1010}}, anyQuality);
    auto m = lenient.make();
    feed(*m, {{.pos = 1000, .quals = quals({0, 1, 2, 3, 20, 30, 30, 30, 30, 30})}});
    EXPECT_EQ(m->excBaseq, 3);
    EXPECT_EQ(m->onTargetBases, 7);
    EXPECT_EQ(m->excOffTarget, 0);
    EXPECT_EQ(m->baseQualityHistogram[0] + m->baseQualityHistogram[1] + m->baseQualityHistogram[2], 0);
    EXPECT_EQ(m->baseQualityHistogram[3], 1);
    EXPECT_EQ(m->baseQualityHistogram[30], 5);

    const Capture strict({{1000, 1008}}, {{1000, 1010}});
    m = strict.make();
    feed(*m, {{.pos = 1000, .quals = quals({0, 1, 2, 3, 19, 20, 30, 30, 30, 2})}});
    EXPECT_EQ(m->excBaseq, 6);       // 0, 1, 2, 3, 19 and the last 2
    EXPECT_EQ(m->onTargetBases, 3);  // 20, 30, 30
    EXPECT_EQ(m->excOffTarget, 1);   // the 30 beyond the target; 3 and 19 lie on it
    EXPECT_EQ(m->baseQualityHistogram[19], 1);
    EXPECT_EQ(m->baseQualityHistogram[20], 1);
    EXPECT_EQ(m->baseQualityHistogram[30], 2);  // the one beyond the target is not counted

    // No target on the contig at all: every usable base is off target.
    const Capture none({}, {{1000, 1010}});
    m = none.make();
    feed(*m, {{.pos = 1000, .quals = quals({0, 30, 30, 30, 30, 30, 30, 30, 30, 30})}});
    EXPECT_EQ(m->excBaseq, 1);
    EXPECT_EQ(m->excOffTarget, 9);
    EXPECT_EQ(m->onTargetBases, 0);
}

// A record without bases (SEQ "*") under a 10M CIGAR: its bases have no
// qualities and count as such, never reading past the record.
TEST(HsMetric, RecordWithoutBasesCountsAsWithoutQualities) {
    const Capture capture({{1000, 1010}}, {{1000, 1010}});
    auto m = capture.make();
    const uint32_t cigar = 10u << 4;  // 10M
    bamtest::RecordPtr rec = bamtest::newRecord();
    ASSERT_EQ(bam_record_set(rec.get(), "r", 1, 0, 0, 1000, 1010, 60, 1, &cigar, -1, -1, 0, 0, "",
                             nullptr, 0, nullptr),
              0);
    BAMRead read(rec.get(), nullptr, false, 0);
    m->handleRead(read, metricstest::reference(), kRefStart);
    EXPECT_EQ(m->pfBasesAligned, 10);
    EXPECT_EQ(m->onTargetBases, 10);
    EXPECT_EQ(m->baseQualityHistogram[255], 10);
}

// The part of a read its mate covers again: clipped from the read that
// starts first; of two mates starting together the first mate keeps it and
// the second gives it up. The clipped bases count as excluded for overlap
// and nowhere else.
TEST(HsMetric, OverlappingMatesAreClippedOnce) {
    using namespace metricsreads;
    const uint16_t first = kPaired | kFirstOfPair;
    const uint16_t second = kPaired | kSecondOfPair;
    const struct {
        const char* what;
        uint16_t flag;
        const char* cigar;
        int32_t matePos, mateTid;
        bool clip;
        double overlap;
        int64_t onTarget;
    } cases[] = {
        {"mate 20 bases on", first, "50M", 1020, 0, true, 30, 20},
        {"mate 20 bases on, no clipping", first, "50M", 1020, 0, false, 0, 50},
        {"mate before the read", second, "50M", 990, 0, true, 0, 50},
        {"same start, first mate", first, "50M", 1000, 0, true, 0, 50},
        {"same start, second mate", second, "50M", 1000, 0, true, 50, 0},
        {"mate unmapped", uint16_t(first | kMateUnmapped), "50M", 1020, 0, true, 0, 50},
        {"unpaired", 0, "50M", 1020, 0, true, 0, 50},
        {"mate on another contig", first, "50M", 1020, 1, true, 0, 50},
        {"deletion after the mate's start", first, "20M5D30M", 1010, 0, true, 45, 10},
        {"insertion after the mate's start", first, "20M5I25M", 1010, 0, true, 35, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HsMetricSettings s;
        s.clipOverlappingReads = c.clip;
        const Capture capture({{1000, 1100}}, {{1000, 1100}}, s);
        auto m = capture.make();
        feed(*m, {{.flag = c.flag, .cigar = c.cigar, .pos = 1000, .mateTid = c.mateTid,
                   .matePos = c.matePos}});
        EXPECT_EQ(m->excOverlap, c.overlap);
        EXPECT_EQ(m->onTargetBases, c.onTarget);
        EXPECT_EQ(m->pairedOnTargetBases, (c.flag & (kPaired | kMateUnmapped)) == kPaired ? c.onTarget : 0);
    }
}

// Depths go past 32767, in counting and in merging.
TEST(HsMetric, TargetDepthsCountBeyondSixteenBits) {
    const Capture capture({{1000, 1002}}, {{1000, 1002}});
    auto a = capture.make();
    std::vector<ReadSpec> reads(33000, ReadSpec{.cigar = "1M", .pos = 1000});
    feed(*a, reads);
    ASSERT_EQ(a->coverage.size(), 1u);
    EXPECT_EQ(a->coverage.begin()->second, (std::vector<uint32_t>{33000, 0}));

    auto b = capture.make();
    feed(*b, std::vector<ReadSpec>(20000, ReadSpec{.cigar = "1M", .pos = 1001}));
    a->merge(*b);
    a->merge(*b);
    EXPECT_EQ(a->coverage.begin()->second, (std::vector<uint32_t>{33000, 40000}));
    EXPECT_EQ(a->totalReads, 73000);
    a->finalize();
    EXPECT_DOUBLE_EQ(a->meanTargetCoverage, 36500);

    metricstest::OtherMetrics other;
    EXPECT_THROW(a->merge(other), std::bad_cast);
}

// Target coverage from the run total: zero-coverage targets go to bin 0 and
// stay out of the fold-80 distribution; the cap's row holds every deeper
// base; thresholds are shares of the whole territory.
TEST(HsMetric, FinalizeDerivesTargetCoverage) {
    HsMetricSettings s;
    s.coverageCap = 5;
    const Capture capture({{1000, 1010}, {1100, 1110}}, {{1000, 1110}}, s);
    auto m = capture.make();
    m->totalReads = 1;
    m->coverage[0] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    m->coverage[1] = std::vector<uint32_t>(10, 0);  // made, but never above 0
    m->finalize();
    EXPECT_EQ(m->coverageHistogram, (std::vector<int64_t>{11, 1, 1, 1, 1, 5}));
    EXPECT_DOUBLE_EQ(m->meanTargetCoverage, 45.0 / 20);
    EXPECT_DOUBLE_EQ(m->zeroCvgTargetsPct, 0.5);
    // 10 covered bases: the 20th percentile is the second lowest, depth 1.
    EXPECT_DOUBLE_EQ(m->fold80BasePenalty, 45.0 / 20 / 1);
    const double expected[8] = {9 / 20.0, 8 / 20.0, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 8; ++k) EXPECT_DOUBLE_EQ(m->pctTargetBases[k], expected[k]) << k;

    // A fifth of the covered bases at depth 0: no fold-80 penalty, and every
    // HS penalty of a known library size is -1.
    m = capture.make();
    m->totalReads = 1;
    m->coverage[0] = {0, 0, 5, 5, 5, 5, 5, 5, 5, 5};
    m->selectedPairs = 100;
    m->selectedUniquePairs = 90;
    m->pairedOnTargetBases = m->onTargetBases = m->pfUqBasesAligned = 40;
    m->finalize();
    EXPECT_EQ(m->fold80BasePenalty, 0);
    EXPECT_GT(m->hsLibrarySize, 0);
    for (double p : m->hsPenalty) EXPECT_EQ(p, -1);
}

// GC bin 50's shortfall counts in both dropouts; an over-covered bin adds
// nothing.
TEST(HsMetric, DropoutSharesBinFifty) {
    const Capture capture({{1000, 1010}, {1100, 1110}, {1200, 1220}}, {{1000, 1220}}, {},
                          {0.5, 0.2, 0.8});
    auto m = capture.make();
    m->totalReads = 1;
    m->coverage[1] = std::vector<uint32_t>(10, 3);  // bin 20
    m->coverage[2] = std::vector<uint32_t>(20, 1);  // bin 80
    m->finalize();
    // Coverage shares 0 / 0.6 / 0.4 against territory shares 0.25 / 0.25 / 0.5.
    EXPECT_NEAR(m->atDropout, 25, 1e-9);
    EXPECT_NEAR(m->gcDropout, 25 + 10, 1e-9);
}

// The library size solves c = L (1 - exp(-n / L)); no duplicate pairs give
// 0, and so do penalties without a library size.
TEST(HsMetric, LibrarySizeAndPenalties) {
    const struct {
        int64_t n, c;
    } solved[] = {{1000, 900}, {100, 50}, {1000000, 999000}, {10, 1}};
    for (const auto& s : solved) {
        const int64_t l = HsMetric::estimateHsLibrarySize(s.n, s.c);
        ASSERT_GT(l, 0) << s.n << "/" << s.c;
        const double lib = double(l);
        EXPECT_NEAR(lib * (1 - std::exp(-double(s.n) / lib)), double(s.c), 1e-6 * double(s.c) + 1)
            << s.n << "/" << s.c;
    }
    EXPECT_EQ(HsMetric::estimateHsLibrarySize(100, 100), 0);
    EXPECT_EQ(HsMetric::estimateHsLibrarySize(0, 0), 0);
    EXPECT_EQ(HsMetric::estimateHsLibrarySize(50, 60), 0);

    const Capture capture({{1000, 1100}}, {{1000, 1100}});
    auto m = capture.make();
    feed(*m, std::vector<ReadSpec>(4, ReadSpec{.flag = 0x41, .cigar = "100M", .pos = 1000,
                                               .mateTid = 0, .matePos = 1300}));
    m->finalize();
    EXPECT_EQ(m->hsLibrarySize, 0);
    for (double p : m->hsPenalty) EXPECT_EQ(p, 0);

    // Mean depth 2, fold-80 1, every unique base on target: the penalty is
    // P m / (g U) for the m at which t(m) = L (1 - exp(-P m / L)) / U reaches
    // g = N / mean.
    m = capture.make();
    m->totalReads = 1;
    m->selectedPairs = 100;
    m->selectedUniquePairs = 99;
    m->coverage[0] = std::vector<uint32_t>(100, 2);
    m->pairedOnTargetBases = m->onTargetBases = m->pfUqBasesAligned = 200;
    m->finalize();
    ASSERT_GT(m->hsLibrarySize, 0);
    EXPECT_DOUBLE_EQ(m->fold80BasePenalty, 1);
    const double lib = double(m->hsLibrarySize);
    const double levels[6] = {10, 20, 30, 40, 50, 100};
    for (int i = 0; i < 6; ++i) {
        const double goal = levels[i] / 2;
        ASSERT_GT(m->hsPenalty[i], 0) << levels[i];
        const double pm = m->hsPenalty[i] * goal * 99;
        EXPECT_NEAR(lib * (1 - std::exp(-pm / lib)) / 99, goal, 0.0011 * goal) << levels[i];
    }
    // A library too small for the level never converges.
    m = capture.make();
    m->totalReads = 1;
    m->selectedPairs = 100;
    m->selectedUniquePairs = 80;
    m->coverage[0] = std::vector<uint32_t>(100, 2);
    m->pairedOnTargetBases = m->onTargetBases = m->pfUqBasesAligned = 200;
    m->finalize();
    EXPECT_EQ(m->hsPenalty[5], -1);
}

// Histogram rows 0..cap; a quality above the cap is counted but has no row
// (a cap of 10 with Q30 bases).
TEST(HsMetric, ReportTablesFollowTheCap) {
    HsMetricSettings s;
    s.coverageCap = 10;
    const Capture capture({{1000, 1010}}, {{1000, 1010}}, s);
    auto m = capture.make();
    feed(*m, std::vector<ReadSpec>(12, ReadSpec{.pos = 1000}));
    feed(*m, {{.pos = 1000, .quals = std::vector<uint8_t>(10, 25)}});
    EXPECT_EQ(m->baseQualityHistogram[30], 120);
    const auto tables = metricstest::tablesOf(*m);
    ASSERT_EQ(tables.size(), 2u);
    ASSERT_EQ(tables[0].size(), 2u);
    EXPECT_EQ(testsupport::splitTabs(tables[0][0]).size(), 51u);  // 50 and the trailing tab
    EXPECT_TRUE(tables[0][0].starts_with("BAIT_SET\tGENOME_SIZE\t"));
    EXPECT_TRUE(tables[0][0].ends_with("AT_DROPOUT\tGC_DROPOUT\t"));
    EXPECT_TRUE(tables[0][1].starts_with("baits\t100000\t10\t10\t1\t13\t13\t13\t1\t1\t13\t1\t130\t"))
        << tables[0][1];
    std::vector<std::string> expected = {"coverage\tcount\tbaseq_count"};
    for (int i = 0; i < 10; ++i) expected.push_back(std::to_string(i) + "\t0\t0");
    expected.push_back("10\t10\t0");
    EXPECT_EQ(tables[1], expected);
}

// debugDump prints each covered target's depths on standard error.
TEST(HsMetric, DebugDumpListsCoveredTargets) {
    const Capture capture({{1000, 1004}, {1100, 1102}, {1200, 1203}}, {{1000, 1203}});
    auto m = capture.make();
    feed(*m, {{.cigar = "2M", .pos = 1001}, {.cigar = "3M", .pos = 1200},
              {.cigar = "1M", .pos = 1201}});
    ::setenv("debugDump", "", 1);
    testing::internal::CaptureStderr();
    m->finalize();
    const std::string dump = testing::internal::GetCapturedStderr();
    ::unsetenv("debugDump");
    EXPECT_EQ(dump, "c1:1001-1004:2:0, 1, 1, 0\nc1:1201-1203:4:1, 2, 1\n");
}

// The algo's set-up on a reference of one 10-base contig.
class HsMetricAlgoTest : public ::testing::Test {
  protected:
    std::string list(const std::string& name, const std::string& body) {
        const std::string path = run.dir.file(name);
        testsupport::writeFile(path, body);
        return path;
    }
    std::string error(std::vector<std::string> args) {
        args.insert(args.begin(), "HsMetricAlgo");
        args.push_back(run.reportPath());
        return testsupport::errorOf([&] { run.build<HsMetricAlgo>(args); });
    }
    metricstest::AlgoRun run;
    const std::string header = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:10\n";
};

// Without reads: zeros but for the bait set, genome size, territories and
// design efficiency (1 when the targets serve as baits). The header hides
// credentials of URLs.
TEST_F(HsMetricAlgoTest, RunWithoutReadsReportsTheListsOnly) {
    const std::string targets = list("my.targets.list", header + "c1\t2\t5\t+\tt1\nc1\t5\t5\t+\tt2\n");
    run.context.commandLine = "driver -r https://user:secret@example.org/ref.fa -i in.bam";
    auto algo = run.build<HsMetricAlgo>(
        {"HsMetricAlgo", "--targets_list", targets, "--coverage_cap", "2", run.reportPath()});
    algo->done();
    testsupport::commitOutputs();
    std::string row = "my.targets\t10\t4\t4\t1\t";
    for (int i = 0; i < 45; ++i) row += "0\t";
    const auto lines = testsupport::lines(run.report());
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_TRUE(lines[0].starts_with("#PlenarixCommandLine: driver -r https://***@example.org/ref.fa "
                                     "-i in.bam --algo HsMetricAlgo --targets_list "))
        << lines[0];
    EXPECT_EQ(lines[0].find("secret"), std::string::npos);
    EXPECT_EQ(lines[2], row);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "coverage\tcount\tbaseq_count");
    EXPECT_EQ(lines[5], "0\t0\t0");
    EXPECT_EQ(lines[7], "2\t0\t0");
}

TEST_F(HsMetricAlgoTest, ListsMustCarryAMatchingHeader) {
    const std::string good = list("good.interval_list", header + "c1\t1\t10\t+\tt\n");
    const std::string bed = list("t.bed", "c1\t0\t5\n");
    const std::string other = list("other.interval_list", "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:11\nc1\t1\t5\t+\tt\n");
    const std::string missing = run.dir.file("none.interval_list");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "HsMetricAlgo: missing options --targets_list and --baits_list"},
        {{"--targets_list", bed}, "HsMetricAlgo: invalid interval list file " + bed},
        {{"--targets_list", good, "--baits_list", bed}, "HsMetricAlgo: invalid interval list file " + bed},
        {{"--baits_list", missing}, "HsMetricAlgo: cannot open interval list file " + missing},
        {{"--targets_list", other, "--baits_list", good},
         "HsMetricAlgo: the contig lists in target list and reference file are not matched"},
        {{"--targets_list", good, "--baits_list", other},
         "HsMetricAlgo: the contig lists in baits list and reference file are not matched"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.args), c.message);
}

// A plain list is refused for its kind once read, its lines read among the
// reference's contigs as --interval reads them: a line naming two contigs
// is refused as such, naming both.
TEST_F(HsMetricAlgoTest, PlainListLinesNameContigsAsIntervalDoes) {
    run.fa = std::make_unique<FAHandle>(
        testsupport::writeReference(run.dir, "alleles.fa", testsupport::kAlleleContigs).c_str());
    run.context.reference = run.fa.get();
    const std::string path = run.dir.file("targets.list");
    const struct {
        const char* line;
        std::string error;
        std::string said;
    } cases[] = {
        {"HLA-A*01:01:01:01", "HsMetricAlgo: invalid interval list file " + path, ""},
        {"chr1:100-200", "HsMetricAlgo: invalid interval list file " + path, ""},
        {"HLA-B*07:02:01:01", "HsMetricAlgo: cannot open interval list file " + path,
         "Interval string HLA-B*07:02:01:01 at line 1 is ambiguous: it names the whole of contig "
         "HLA-B*07:02:01:01 (HLA-B*07:02:01:01:1-600) and HLA-B*07:02:01:1-1; write the one "
         "meant\n"},
    };
    for (const auto& c : cases) {
        list("targets.list", std::string(c.line) + "\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(error({"--targets_list", path}), c.error) << c.line;
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.said.empty()) {
            EXPECT_EQ(said, "") << c.line;
        } else {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
    }
}

TEST(HsMetricAlgo, BaitSetNameDropsDirectoryAndExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/data/exome_baits.interval_list", "exome_baits"},
        {"/data.x/baits", "data"},
        {"baits.v2.interval_list", "baits.v2"},
        {"baits", "baits"},
        {"dir/baits", "baits"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(HsMetricAlgo::baitSetName(path), name) << path;
}

}  // namespace plx
