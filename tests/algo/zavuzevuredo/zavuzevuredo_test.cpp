#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/hapcall/readlikelihoods.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/annotator/annotator_ranksum.h"
#include "algo/zavuzevuredo/tnannotators.h"
#include "algo/zavuzevuredo/region.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"
#include "base/coop.h"
#include "readdata/reads/mergedheader.h"
#include "support/testreads.h"

namespace plx {

namespace {

class ZavuzevuredoTestRead : public Read {
  public:
    ZavuzevuredoTestRead(std::string b, uint8_t q) : text(std::move(b)), qualData(text.size(), q) {
        name = "r";
        bases_ = text.data();
        quals_ = qualData.data();
        length = int32_t(text.size());
        mapq = 60;
    }
    std::string text;
    std::vector<uint8_t> qualData;
};

TEST(ZAvuzevuredoOptions, KmerSizeLists) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<int32_t> sizes;
    };
    const Case cases[] = {
        {"+30", true, {10, 25, 30}},
        {"30", true, {30}},
        {"0x20,010", true, {32, 8}},
        {"10,", true, {10}},
        {"+", true, {10, 25}},
        // Assembly starts from the smallest size: none, or one of no bases, cannot be.
        {"", false, {}},
        {"10,,25", false, {}},
        {"0", false, {}},
        {"+0", false, {}},
        {"-5", false, {}},
        {"10x", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> sizes{10, 25};
        EXPECT_EQ(parseKmerSizes(c.text, sizes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(sizes, c.sizes) << c.text;
        }
    }
}

TEST(ZAvuzevuredoOptions, DefaultsAfterSetDefaults) {
    ZAvuzevuredoParam p;
    EXPECT_EQ(p.max_normal_alt_cnt, 2);
    EXPECT_EQ(p.pcr_indel_model, 3);
    EXPECT_TRUE(p.kmer_sizes.empty());
    p.setDefaults();
    EXPECT_EQ(p.max_normal_alt_cnt, 1);
    EXPECT_EQ(p.pcr_indel_model, 1);
    EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25}));
    EXPECT_EQ(p.resample_depth, 10000);
    EXPECT_EQ(p.min_base_qual, 10);
    EXPECT_EQ(p.min_base_qual2, 10);
    EXPECT_EQ(p.fg_extend_softclip_thresh, -10);
    EXPECT_EQ(p.min_tumor_allele_frac, 1e-5f);
    EXPECT_EQ(p.min_normal_lod, 2.200000047683716);
    EXPECT_EQ(p.filter_flags, ZAvuzevuredoParam::kFilterStrContraction);
}

TEST(ZAvuzevuredoPriors, FillLog10Priors) {
    std::vector<double> p(3);
    fillLog10Priors(p, {}, 0.001);
    EXPECT_DOUBLE_EQ(p[0], std::log10(1 - 0.001 - 0.0005));
    EXPECT_DOUBLE_EQ(p[1], std::log10(0.001));
    EXPECT_DOUBLE_EQ(p[2], std::log10(0.0005));
    std::vector<double> given(3);
    fillLog10Priors(given, {0.1, 0.2}, 0.5);
    EXPECT_DOUBLE_EQ(given[0], std::log10(0.7));
    EXPECT_DOUBLE_EQ(given[2], std::log10(0.2));
    std::vector<double> one(1, 5.0);
    fillLog10Priors(one, {}, 0.001);
    EXPECT_EQ(one[0], 0.0);
    testing::internal::CaptureStderr();
    EXPECT_THROW(fillLog10Priors(given, {0.1}, 0.5), std::runtime_error);
    EXPECT_THROW(fillLog10Priors(given, {}, 0.9), std::runtime_error);  // 0.9 + 0.45
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Input priors length != #chromosomes\n"), std::string::npos);
    EXPECT_NE(err.find("please reduce it to below 0.666667\n"), std::string::npos);
}

TEST(ZAvuzevuredoTables, QualityRowsAndBaseCodes) {
    const TumorNormalTables& t = tumorNormalTables();
    EXPECT_EQ(t.baseCode[uint8_t('A')], 0);
    EXPECT_EQ(t.baseCode[uint8_t('T')], 3);
    EXPECT_EQ(t.baseCode[uint8_t('a')], 4);
    EXPECT_EQ(t.baseCode[uint8_t('N')], 4);
    const double e = 0.001;
    EXPECT_DOUBLE_EQ(t.quality[30][0], std::log10(1 - e));
    EXPECT_NEAR(t.quality[30][1], std::log10((1 - e) / 2 + e / 6), 1e-4);
    EXPECT_DOUBLE_EQ(t.quality[30][2], std::log10(e / 3));
    EXPECT_DOUBLE_EQ(t.quality[30][4], (1 - e) / 3);
    EXPECT_DOUBLE_EQ(t.quality[30][6], std::log10(2 * (1 - e) / 3));
    EXPECT_DOUBLE_EQ(t.log10NoMismap, std::log10(1 - std::pow(10.0, -4.5)));
    EXPECT_NEAR(t.log10HalfMismap, std::log10(0.5), 1e-4);
}

TEST(ZAvuzevuredoEngine, ScanRangesLagTheStep) {
    using E = ZAvuzevuredo::Engine;
    // A contig's first shard: a first step ending at 40 scans nothing.
    auto r = E::scanRanges(0, 40, 0, 1000, 0, 1700);
    EXPECT_EQ(r.count, 0);
    // A middle step: 100 behind.
    r = E::scanRanges(500, 700, 0, 1000, 0, 1700);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.begin[0], 400u);
    EXPECT_EQ(r.end[0], 600u);
    // A shard's first and last step: its window's head and tail too.
    r = E::scanRanges(1000, 2000, 1000, 2000, 900, 2700);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.begin[0], 900u);
    EXPECT_EQ(r.end[0], 1900u);
    EXPECT_EQ(r.begin[1], 1900u);
    EXPECT_EQ(r.end[1], 2700u);
}

TEST(ZAvuzevuredoActiveLoci, NormalEvidence) {
    using Stats = ZAvuzevuredo::Engine::LocusStats;
    ZAvuzevuredoParam p;
    auto stats = [](uint32_t flags, double lod, int32_t tAlt, int32_t tRef, int32_t nAlt, int32_t nRef) {
        Stats s;
        s.flags = flags;
        s.normalLod = lod;
        s.tumorAlt = tAlt;
        s.tumorRef = tRef;
        s.normalAlt = nAlt;
        s.normalRef = nRef;
        return s;
    };
    EXPECT_FALSE(normalArguesAgainst(stats(0, -5, 10, 10, 10, 10), p));  // no normal read seen
    EXPECT_TRUE(normalArguesAgainst(stats(1, 1.0, 10, 10, 0, 10), p));   // LOD at the bound
    EXPECT_FALSE(normalArguesAgainst(stats(1, 1.5, 10, 10, 3, 30), p));
    EXPECT_TRUE(normalArguesAgainst(stats(1, 1.5, 10, 10, 4, 30), p));   // 4 alternate reads
    // With a Fisher threshold, alternate reads count only where the samples agree.
    p.max_fisher_pv_active = 0.05;
    EXPECT_TRUE(normalArguesAgainst(stats(1, 1.5, 10, 30, 4, 30), p));
    EXPECT_FALSE(normalArguesAgainst(stats(1, 1.5, 60, 10, 4, 60), p));
    EXPECT_TRUE(normalArguesAgainst(stats(1, 0.5, 60, 10, 4, 60), p));  // the LOD still does
    p.max_fisher_pv_active = 1.0;  // outside (0, 1): no Fisher test
    EXPECT_TRUE(normalArguesAgainst(stats(1, 1.5, 60, 10, 4, 60), p));
}

// Clips of 29 and 30 bases; a tumor read of low mapping quality or with a
// bad mate is left out, a normal one is not.
TEST(ZAvuzevuredoLikelihoods, MarkReadsForLikelihood) {
    ReadGroupInfo tumor, normal;
    tumor.sampleIndex = 0;
    normal.sampleIndex = 1;
    struct Case {
        int bases;
        ReadGroupInfo* group;
        uint8_t mapq;
        uint8_t ext;
        bool kept;
    };
    const Case cases[] = {
        {29, &tumor, 60, 0, false},  {30, &tumor, 60, 0, true},  {29, &normal, 60, 0, false},
        {30, &normal, 5, 0, true},   {30, &tumor, 19, 0, false}, {30, &tumor, 20, 0, true},
        {30, &tumor, 60, badMate, false}, {30, &normal, 60, badMate, true},
    };
    std::vector<std::unique_ptr<ZavuzevuredoTestRead>> reads;
    std::vector<ReadClip> clips;
    for (const Case& c : cases) {
        reads.push_back(std::make_unique<ZavuzevuredoTestRead>(std::string(40, 'A'), 30));
        reads.back()->readGroup = c.group;
        reads.back()->mapq = c.mapq;
        reads.back()->extFlags = c.ext;
        ReadClip clip;
        clip.read = reads.back().get();
        clip.qbeg = 5;
        clip.qend = 5 + c.bases;
        clips.push_back(clip);
    }
    std::vector<int> status(clips.size(), 0);
    std::vector<double> cells(clips.size() * 2, 0.0);
    markReadsForLikelihood(clips, 1, 20, uint32_t(badMate) << 16, 2, status, cells);
    for (size_t i = 0; i < clips.size(); ++i) {
        EXPECT_EQ(status[i] == CLIP_PASS_BASE_FILTER, cases[i].kept) << i;
        EXPECT_EQ(std::isnan(cells[2 * i]), !cases[i].kept) << i;
        EXPECT_EQ(cells[2 * i + 1], 0.0) << i;
    }
    // Without the tumor screen (the syn modes of the Novo stage) only the
    // kept length counts, for tumor and normal reads alike.
    std::fill(status.begin(), status.end(), 0);
    std::fill(cells.begin(), cells.end(), 0.0);
    markReadsForLikelihood(clips, 1, 0, 0, 2, status, cells);
    for (size_t i = 0; i < clips.size(); ++i) {
        EXPECT_EQ(status[i] == CLIP_PASS_BASE_FILTER, cases[i].bases >= 30) << i;
    }
}

// R reads of short random sequence against H haplotypes.
struct ZavuzevuredoRegion {
    std::vector<std::string> hapText;
    std::vector<Allele> haps;
    std::vector<std::unique_ptr<ZavuzevuredoTestRead>> reads;
    std::vector<ReadClip> clips;
    ReadGroupInfo tumor, normal;

    ZavuzevuredoRegion(size_t nReads, size_t nHaps) {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> base(0, 3), start(0, 10);
        std::string ref(48, 'A');
        for (char& c : ref) c = "ACGT"[base(rng)];
        for (size_t h = 0; h < nHaps; ++h) {
            std::string text = ref;
            text[10 + h] = "ACGT"[(base(rng) + 1) % 4];
            hapText.push_back(text);
        }
        for (const std::string& h : hapText) haps.push_back({h.data(), int32_t(h.size()), 0});
        for (size_t i = 0; i < nReads; ++i) {
            std::string r = hapText[i % nHaps].substr(size_t(start(rng)), 32);
            r[r.size() / 2] = "ACGT"[base(rng)];
            reads.push_back(std::make_unique<ZavuzevuredoTestRead>(r, uint8_t(20 + i % 20)));
            reads.back()->readGroup = i % 3 == 0 ? &normal : &tumor;
            if (i % 7 == 0) reads.back()->mapq = 3;
            ReadClip c;
            c.read = reads.back().get();
            c.qend = reads.back()->length;
            clips.push_back(c);
        }
    }
};

// The same cells on a pool of 8 threads as in the calling thread alone,
// and 10000 reads of 3 haplotypes in three chunks.
TEST(ZAvuzevuredoLikelihoods, ChunksOnThePoolMatchOneThread) {
    ZavuzevuredoRegion region(10000, 3);
    const PairHMM hmm(PairHMM::TumorNormal{}, 1, 1);
    std::vector<int> statusOne, statusPool;
    std::vector<double> one, pooled;
    EXPECT_EQ(tumorNormalLikelihoods(hmm, region.clips, region.haps, 1, 20, 12800, nullptr, 0,
                                     statusOne, one),
              0u);
    thread_coop pool;
    for (int t = 0; t < 7; ++t) pool.addThread([] {});
    EXPECT_EQ(tumorNormalLikelihoods(hmm, region.clips, region.haps, 1, 20, 12800, &pool, 0,
                                     statusPool, pooled),
              3u);
    EXPECT_EQ(statusOne, statusPool);
    ASSERT_EQ(one.size(), pooled.size());
    size_t excluded = 0;
    for (size_t c = 0; c < one.size(); ++c) {
        if (std::isnan(one[c])) {
            excluded += c % 3 == 0 && std::signbit(one[c]);
            EXPECT_TRUE(std::isnan(pooled[c])) << c;
        } else {
            EXPECT_EQ(std::memcmp(&one[c], &pooled[c], sizeof(double)), 0) << c;
        }
    }
    // Low-mapq tumor reads: every 7th read, less the normal ones among them.
    size_t expected = 0;
    for (size_t i = 0; i < 10000; i += 7) expected += i % 3 != 0;
    EXPECT_EQ(excluded, expected);

    // Small matrices stay in the calling thread, as does a chunk size of 0.
    ZavuzevuredoRegion small(10, 3);
    std::vector<int> status;
    std::vector<double> cells;
    EXPECT_EQ(tumorNormalLikelihoods(hmm, small.clips, small.haps, 1, 20, 30, &pool, 0, status,
                                     cells),
              0u);
    EXPECT_EQ(tumorNormalLikelihoods(hmm, small.clips, small.haps, 1, 20, 0, &pool, 0, status,
                                     cells),
              0u);
    // No reads: nothing.
    ZavuzevuredoRegion none(0, 3);
    EXPECT_EQ(tumorNormalLikelihoods(hmm, none.clips, none.haps, 1, 20, 1, &pool, 0, status,
                                     cells),
              0u);
    EXPECT_TRUE(status.empty());
    EXPECT_TRUE(cells.empty());
    pool.shutdown();
}

// Debug bits 16 and 8: the scored reads, the matrix size and its split.
TEST(ZAvuzevuredoLikelihoods, RegionSummaryLines) {
    ZavuzevuredoRegion region(6, 2);
    region.reads[1]->mapq = 3;  // a tumor read left out
    for (size_t i = 0; i < region.reads.size(); ++i) region.reads[i]->name = i % 2 ? "odd" : "even";
    const PairHMM hmm(PairHMM::TumorNormal{}, 1, 1);
    thread_coop pool;
    for (int t = 0; t < 3; ++t) pool.addThread([] {});
    std::string text;
    for (const int32_t flags : {0, 8, 16}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        const Interval interval{"chr1", 10, 20};
        const PairHmmTrace trace{out, &interval, flags, 1};
        std::vector<int> status;
        std::vector<double> cells;
        // 2 haplotypes and 4 cells a job: 2 reads a job, 3 jobs.
        EXPECT_EQ(tumorNormalLikelihoods(hmm, region.clips, region.haps, 1, 20, 4, &pool, 0, status,
                                         cells, &trace),
                  3u);
        std::rewind(out);
        text.clear();
        for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(char(c));
        std::fclose(out);
        if (flags == 0) {
            EXPECT_EQ(text, "");
        }
        if (flags == 8) {
            EXPECT_EQ(text, "+chr1:10-20 R6xH2\nCHUNK chr1:10-20 R6xH2 split into 3 chunks\n");
        }
    }
    // Read 0 (normal, mapping quality 3), 2, 3 (normal), 4 and 5 take part;
    // read 1 does not.
    const std::string first = "R0\tN\teven\t1\t3\t0\t" + region.reads[0]->text + "\t";
    EXPECT_EQ(text.rfind("reads after filtering:\n" + first, 0), 0u) << text << first;
    EXPECT_EQ(text.find("R1\t"), std::string::npos) << text;
    EXPECT_NE(text.find("R2\tT\teven\t"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
    pool.shutdown();
}

TEST(ZAvuzevuredoAnnotations, BestTwoAlleles) {
    struct Case {
        std::vector<double> row;
        int best, second;
    };
    const Case cases[] = {
        {{}, -1, -1},
        {{-1}, 0, -1},
        {{-3, -1, -2}, 1, 2},
        {{-1, -1 + 5e-7, -2}, 0, 1},  // within the tolerance: the earlier wins
        {{-2, -1, -1 + 2e-6}, 2, 1},
        {{-1, -5, -1}, 0, 2},
    };
    for (const Case& c : cases) {
        const auto [best, second] = bestTwoAlleles(c.row.data(), int(c.row.size()));
        EXPECT_EQ(best, c.best) << c.row.size();
        EXPECT_EQ(second, c.second) << c.row.size();
    }
}

TEST(ZAvuzevuredoAnnotations, ShortestRepeatUnit) {
    const std::pair<const char*, int> cases[] = {
        {"ACACAC", 2}, {"ACA", 3}, {"AAAA", 1}, {"", 0}, {"ACGACG", 3}, {"ACGACGA", 7}, {"A", 1},
    };
    for (const auto& [text, unit] : cases) {
        EXPECT_EQ(shortestRepeatUnit(text, int(std::strlen(text))), unit) << text;
    }
}

// Per-sample rank sums: the record's offset in each counted read (in a
// deletion the base before it), the reads that add only their clipped
// bases, and those that do not count.
TEST(ZAvuzevuredoAnnotations, PerSampleRankSums) {
    ReadGroupInfo tumor, normal;
    tumor.sampleIndex = 0;
    normal.sampleIndex = 1;
    struct R {
        int32_t start;
        const char* cigar;
        int qual;  // -1: 10, 11, 12, ... along the read
        double refLik, altLik;
        uint8_t mapq;
        int status;
        ReadGroupInfo* group;
        int32_t qbeg, qend;  // the region clip
        uint16_t flag = 0;
        int32_t insertSize = 0, matePos = -1;
    };
    const std::vector<R> reads = {
        {90, "20M", 30, -0.1, -5, 60, 0x80, &tumor, 0, 20},      // REF, offset 10 of 20: 9 from the end
        {95, "3S20M", 30, -0.1, -5, 60, 0x80, &tumor, 3, 23},    // REF, offset 8, 3 bases clipped
        {98, "10M", -1, -5, -0.1, 60, 0x80, &tumor, 0, 10},      // ALT, offset 2, quality 12
        {100, "5M2D5M", 20, -5, -0.1, 50, 0x80, &tumor, 0, 10},  // ALT, offset 0
        {97, "3M2D5M", 25, -5, -0.1, 60, 0x80, &tumor, 0, 8},    // ALT, inside the deletion: offset 2
        {101, "10M", 30, -5, -0.1, 60, 0x80, &tumor, 2, 10},     // ALT, starts after: 2 clipped, clip only
        // A fragment of 4 bases, its mate reverse, ends before the record: clipped only.
        {96, "10M", 30, -5, -0.1, 60, 0x80, &tumor, 0, 10, 0x23, 4, 96},
        {95, "10M", 40, -5, -0.1, 0, 0x80, &tumor, 0, 10},       // mapping quality 0
        {95, "10M", 40, -5, -0.1, 60, 0x00, &tumor, 0, 10},      // does not cover the event
        {95, "10M", 40, -1.0, -0.8, 60, 0x80, &tumor, 0, 10},    // gap 0.2: no supported allele
        {95, "10M", 40, -5, -0.1, 60, 0x80, &normal, 0, 10},     // other sample
    };
    std::vector<std::unique_ptr<testsupport::TextRead>> owned;
    std::vector<ReadClip> clips;
    std::vector<int> flags;
    std::vector<double> lik;
    for (const R& r : reads) {
        owned.push_back(std::make_unique<testsupport::TextRead>(r.start, r.cigar, "", 30));
        testsupport::TextRead& read = *owned.back();
        for (size_t k = 0; k < read.qualData.size(); ++k) {
            read.qualData[k] = uint8_t(r.qual < 0 ? int(k) + 10 : r.qual);
        }
        read.mapq = r.mapq;
        read.readGroup = r.group;
        read.flag = r.flag;
        read.insertSize = r.insertSize;
        read.matePos = r.matePos;
        ReadClip clip;
        clip.read = &read;
        clip.qbeg = r.qbeg;
        clip.qend = r.qend;
        clips.push_back(clip);
        flags.push_back(r.status);
        lik.push_back(r.refLik);
        lik.push_back(r.altLik);
    }
    const int direction = -1;
    auto z = [&](const std::vector<int>& alt, const std::vector<int>& ref) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", rankSumZ(&direction, alt, ref));
        return std::vector<std::string>{text};
    };
    VCFRecord record;
    record.pos = 100;
    record.ref = {"G", 1, 0};
    record.alts = {{"T", 1, 0}};
    addPerSampleRankSums(record, clips, flags, lik, 1, 0, 0, "T", false);
    EXPECT_EQ(record.getFormat("T", "BaseQRankSumPS"), z({12, 20, 25}, {30, 30}));
    EXPECT_EQ(record.getFormat("T", "ClippingRankSumPS"), z({0, 0, 0, 2, 0}, {0, 3}));
    EXPECT_EQ(record.getFormat("T", "MQRankSumPS"), z({60, 50, 60}, {60, 60}));
    EXPECT_EQ(record.getFormat("T", "ReadPosRankSumPS"), z({2, 0, 2}, {9, 8}));
    EXPECT_EQ(record.getFormat("T", "ReadPosEndDistPS"), std::vector<std::string>{"4.200"});
    // Offsets 0-7 of the rising read (10..17), 0-5 of the read of 20s, 0-7 of the 25s.
    EXPECT_EQ(record.getFormat("T", "NBQPS"), std::vector<std::string>{"19.455"});

    // Mapping quality 0 counts for the normal's kind of call: offset 5 of 10.
    VCFRecord anyMapq;
    anyMapq.pos = 100;
    addPerSampleRankSums(anyMapq, clips, flags, lik, 1, 0, 0, "T", true);
    EXPECT_EQ(anyMapq.getFormat("T", "ReadPosEndDistPS"), std::vector<std::string>{"4.167"});

    // No counted read: no field that is not a number.
    VCFRecord none;
    none.pos = 100;
    addPerSampleRankSums(none, clips, flags, lik, 1, 0, 5, "T", false);
    for (const char* key : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS",
                            "ReadPosEndDistPS", "NBQPS"}) {
        EXPECT_TRUE(none.getFormat("T", key).empty()) << key;
    }
}

// Which pairs lose the bases past their mate: a short fragment of mates on
// opposite strands, whether or not the aligner called it proper.
TEST(ZAvuzevuredoAnnotations, PerSampleRankSumsFragments) {
    ReadGroupInfo tumor;
    tumor.sampleIndex = 0;
    const struct {
        uint16_t flag;
        int32_t insertSize;
        bool counted;  // offset 4 of the ALT read at the record
    } cases[] = {
        {0x1 | 0x20, 4, false},        // inward, not flagged proper
        {0x1 | 0x2 | 0x20, 4, false},  // inward and proper
        {0x1 | 0x2, 4, true},          // both forward
        {0x1 | 0x2 | 0x20, 101, true}, // longer than 100
        {0x1 | 0x2 | 0x20, 0, true},
    };
    for (const auto& c : cases) {
        testsupport::TextRead read(96, "10M", "", 30);
        read.readGroup = &tumor;
        read.mapq = 60;
        read.flag = c.flag;
        read.matePos = 96;
        read.insertSize = c.insertSize;
        ReadClip clip;
        clip.read = &read;
        clip.qend = 10;
        VCFRecord record;
        record.pos = 100;
        record.ref = {"G", 1, 0};
        record.alts = {{"T", 1, 0}};
        addPerSampleRankSums(record, {clip}, {0x80}, {-5, -0.1}, 1, 0, 0, "T", false);
        EXPECT_EQ(record.getFormat("T", "ReadPosEndDistPS"),
                  c.counted ? std::vector<std::string>{"4.000"} : std::vector<std::string>{})
            << c.flag << " " << c.insertSize;
    }
}

// Read orientations of counted reads: which allele, which strand and mate,
// and the reads that do not count.
TEST(ZAvuzevuredoAnnotations, OxoGReadCounts) {
    ReadGroupInfo tumor, normal;
    tumor.sampleIndex = 0;
    normal.sampleIndex = 1;
    struct R {
        double refLik, altLik;
        uint16_t flag;
        uint8_t mapq;
        int status;
        ReadGroupInfo* group;
    };
    // F1R2: reverse XOR first-in-pair.
    const std::vector<R> reads = {
        {-0.1, -5, 0x41, 60, 0x80, &tumor},   // ref, F1R2
        {-0.1, -5, 0x81, 60, 0x80, &tumor},   // ref, F2R1
        {-5, -0.1, 0x51, 60, 0x80, &tumor},   // alt, forward first mate... reverse: F2R1
        {-5, -0.1, 0x91, 60, 0x80, &tumor},   // alt, reverse second mate: F1R2
        {-5, -0.1, 0x41, 60, 0x80, &tumor},   // alt, F1R2
        {-1.0, -0.8, 0x41, 60, 0x80, &tumor}, // gap 0.2: not counted
        {-5, -0.1, 0x40, 60, 0x80, &tumor},   // unpaired
        {-5, -0.1, 0x41, 0, 0x80, &tumor},    // mapping quality 0
        {-5, -0.1, 0x41, 60, 0x00, &tumor},   // does not cover the event
        {-5, -0.1, 0x41, 60, 0x80, &normal},  // other sample
        {std::nan(""), -0.1, 0x41, 60, 0x80, &tumor},
    };
    std::vector<std::unique_ptr<ZavuzevuredoTestRead>> owned;
    std::vector<ReadClip> clips;
    std::vector<int> flags;
    std::vector<double> lik;
    for (const R& r : reads) {
        owned.push_back(std::make_unique<ZavuzevuredoTestRead>("ACGT", 30));
        owned.back()->flag = r.flag;
        owned.back()->mapq = r.mapq;
        owned.back()->readGroup = r.group;
        ReadClip clip;
        clip.read = owned.back().get();
        clips.push_back(clip);
        flags.push_back(r.status);
        lik.push_back(r.refLik);
        lik.push_back(r.altLik);
    }
    struct Case {
        const char* ref;
        const char* alt;
        bool anyMapq;
        const char* foxog;
        int altF1R2;
    };
    const Case cases[] = {
        {"G", "T", false, "0.667", 2},  // G: F1R2 / all
        {"C", "A", false, "0.333", 2},  // C: F2R1 / all
        {"A", "AT", false, ".", 2},     // no substitution
        {"G", "T", true, "0.750", 3},   // mapping quality 0 counts
    };
    for (const Case& c : cases) {
        VCFRecord record;
        record.ref = {c.ref, int32_t(std::strlen(c.ref)), 0};
        record.alts = {{c.alt, int32_t(std::strlen(c.alt)), 0}};
        addOxoGReadCounts(record, clips, flags, lik, 1, 0, 0, "T", c.anyMapq);
        EXPECT_EQ(record.getFormat("T", "ALT_F1R2"), std::vector<std::string>{std::to_string(c.altF1R2)});
        EXPECT_EQ(record.getFormat("T", "ALT_F2R1"), std::vector<std::string>{"1"});
        EXPECT_EQ(record.getFormat("T", "REF_F1R2"), std::vector<std::string>{"1"});
        EXPECT_EQ(record.getFormat("T", "REF_F2R1"), std::vector<std::string>{"1"});
        EXPECT_EQ(record.getFormat("T", "FOXOG"), std::vector<std::string>{c.foxog}) << c.ref << c.alt;
    }
    VCFRecord empty;
    empty.ref = {"G", 1, 0};
    empty.alts = {{"T", 1, 0}};
    addOxoGReadCounts(empty, {}, {}, {}, 1, 0, 0, "T", false);
    EXPECT_EQ(empty.getFormat("T", "ALT_F1R2"), std::vector<std::string>{"0"});
    EXPECT_EQ(empty.getFormat("T", "FOXOG"), std::vector<std::string>{"."});
}

// assemble_mode against the region's depth (resample depth 100) and given
// alleles: {mode, given, depth} -> read threading, feature graph, the
// fallback to the feature graph, multi-k-mer.
TEST(ZAvuzevuredoAssembly, AssemblerChoiceByMode) {
    struct Case {
        int32_t mode;
        bool given;
        int32_t depth;
        bool local, feature, whenFew, multiKmer;
    };
    const Case cases[] = {
        {0, false, 500, true, false, false, false},  {1, false, 99, true, false, false, false},
        {1, false, 100, false, true, false, false},  {2, false, 5, false, true, false, false},
        {3, false, 5, true, true, false, false},     {4, false, 99, true, false, true, false},
        {4, false, 100, false, true, true, false},   {12, false, 99, true, false, false, true},
        {12, false, 100, false, true, false, true},  {8, false, 5, true, false, false, true},
        {5, false, 5, false, false, false, false},   {7, false, 500, false, false, false, false},
        {2, true, 500, true, false, false, false},   {4, true, 500, true, false, true, false},
        {12, true, 500, true, false, false, true},
    };
    for (const Case& c : cases) {
        const AssemblerChoice got = zavuAssemblers(c.mode, c.given, c.depth, 100);
        EXPECT_EQ(got.local, c.local) << c.mode << " " << c.given << " " << c.depth;
        EXPECT_EQ(got.feature, c.feature) << c.mode << " " << c.given << " " << c.depth;
        EXPECT_EQ(got.featureWhenFew, c.whenFew) << c.mode << " " << c.given << " " << c.depth;
        EXPECT_EQ(got.multiKmer, c.multiKmer) << c.mode << " " << c.given << " " << c.depth;
    }
}

}  // namespace

}  // namespace plx
