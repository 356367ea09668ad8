// Sequencing-artifact metrics on hand-made reads and counts: context codes,
// cell arithmetic, which cells a base reaches and in which orientation, the
// read and base filters, rates and their printed rounding, the summaries
// with their worst contexts, the OxoG join, and the six reports the algo
// writes and closes.
#include "algo/metrics/sequenceartifact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "metricstestreads.h"
#include "readdata/reads/mergedheader.h"
#include "support/commit.h"

namespace plx {

namespace {

using Algo_ = SequenceArtifactMetricsAlgo;
using Counters = Algo_::Counters;
using ContextCounts = Algo_::ContextCounts;
using metricstest::ReadSpec;

enum : uint16_t {
    kArtifactPaired = 0x1,
    kArtifactReverse = 0x10,
    kArtifactFirst = 0x40,
    kArtifactSecond = 0x80,
    kArtifactQcFail = 0x200,
    kArtifactDuplicate = 0x400,
};
constexpr uint16_t kArtifactFirstForward = kArtifactPaired | kArtifactFirst;

int baseValue(char c) {
    return c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : -1;
}

// The cell of ref>alt in the named context (left k-mer, ref, right k-mer),
// computed from the report order: reference, alternate, left, right.
size_t cellOf(char ref, char alt, const std::string& context) {
    const int k = int(context.size() / 2);
    const int r = baseValue(ref);
    const int a = baseValue(alt);
    EXPECT_EQ(context[size_t(k)], ref);
    int64_t x = 0;
    for (size_t i = 0; i < context.size(); ++i) {
        if (int(i) != k) x = x * 4 + baseValue(context[i]);
    }
    const int slot = a > r ? a - 1 : a;
    return size_t((3 * r + slot) * (int64_t(1) << (4 * k)) + x);
}

int64_t sequenceartifactSum(const std::vector<Counters>& table, int64_t Counters::*field) {
    int64_t s = 0;
    for (const Counters& c : table) s += c.*field;
    return s;
}

// Bases counted into a table: a reference match adds fwdRef to three cells,
// a mismatch fwdAlt to one.
int64_t countedBases(const std::vector<Counters>& table) {
    return sequenceartifactSum(table, &Counters::fwdRef) / 3 + sequenceartifactSum(table, &Counters::fwdAlt);
}

// The reference of the counting tests, from position 0; position 21 is the
// C of ACG, 30 an A in TAC, 55 an N.
const std::string kGenome = "TTGCATGCAAGCTTGCAGTCACGTCAAGGTACAGCTAGCTGTACGATCAGTTACGNAGCTAGCATCGATCG";

// An algo built on the one-read-group test input (no LB: "UnknownLibrary")
// and one engine counting hand-made reads over kGenome.
class ArtifactCounting : public ::testing::Test {
  protected:
    void build(std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"SequenceArtifactMetricsAlgo"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(run.dir.file("out"));
        algo = run.build<Algo_>(args);
        engine.reset(static_cast<Algo_::Engine*>(algo->createEngine(&run.context).release()));
        ASSERT_EQ(engine->tables().size(), 1u);
    }

    // Counts reads (bases given, qualities 30 unless given) over the window
    // [from, to) of kGenome, with the positions in masked left out.
    void count(const std::vector<ReadSpec>& specs, Locus from = 10, Locus to = 60,
               const std::vector<Locus>& masked = {}) {
        std::vector<std::unique_ptr<BAMRead>> reads;
        std::list<Read*> list;
        for (const ReadSpec& s : specs) {
            reads.push_back(metricstest::makeRead(s));
            reads.back()->readGroup = &run.cache->mergedHeader->readGroups[0];
            list.push_back(reads.back().get());
        }
        const Locus k = Locus(algo->param().context_size);
        std::vector<uint8_t> mask(to - from, 0);
        for (Locus q : masked) mask[q - from] = 1;
        engine->countWindow(kGenome.data() + from - k, from, to, masked.empty() ? nullptr : mask.data(), list);
    }

    const std::vector<Counters>& table() const { return engine->tables()[0]; }

    metricstest::AlgoRun run;
    std::unique_ptr<Algo_> algo;
    std::unique_ptr<Algo_::Engine> engine;
};

// A pair read of insert size 200 over [pos, pos + bases) of the genome.
ReadSpec pairRead(Locus pos, const std::string& bases, uint16_t flag = kArtifactFirstForward) {
    ReadSpec s;
    s.flag = flag;
    s.pos = pos;
    s.bases = bases;
    s.cigar = std::to_string(bases.size()) + "M";
    s.insertSize = 200;
    s.matePos = int32_t(pos) + 100;
    s.mateTid = 0;
    return s;
}

}  // namespace

// The rolling codes equal the definition: the k bases before and after as
// base-4 numbers (reverse complement: complemented, right to left), -1 when
// any base of the window is not an upper-case A, C, G or T.
TEST(ArtifactCells, ContextCodesFollowTheirDefinition) {
    std::mt19937 rnd(5);
    std::string ref;
    for (int i = 0; i < 400; ++i) ref += "ACGTACGTACGTACGTNa"[rnd() % 18];
    for (int k : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE("k = " + std::to_string(k));
        const int32_t n = int32_t(ref.size()) - 2 * k;
        std::vector<int8_t> index(static_cast<size_t>(n));
        std::vector<int32_t> code(static_cast<size_t>(n)), rc(static_cast<size_t>(n));
        artifact::contextCodes(ref.data(), n, k, index.data(), code.data(), rc.data());
        for (int32_t j = 0; j < n; ++j) {
            bool valid = true;
            int32_t x = 0, xr = 0;
            for (int d = 0; d <= 2 * k; ++d) valid = valid && baseValue(ref[size_t(j + d)]) >= 0;
            if (valid) {
                for (int d = 0; d <= 2 * k; ++d) {
                    if (d != k) x = x * 4 + baseValue(ref[size_t(j + d)]);
                    if (d != k) xr = xr * 4 + 3 - baseValue(ref[size_t(j + 2 * k - d)]);
                }
            }
            ASSERT_EQ(index[size_t(j)], valid ? baseValue(ref[size_t(j + k)]) : -1) << j;
            ASSERT_EQ(code[size_t(j)], valid ? x : -1) << j;
            ASSERT_EQ(rc[size_t(j)], valid ? xr : -1) << j;
        }
    }
    // A C between A and G has code 2 (A, G) and
    // reverse-complement code 7 (C, T).
    int8_t index;
    int32_t code, rc;
    artifact::contextCodes("ACG", 1, 1, &index, &code, &rc);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(rc, 7);
}

// Cells run by reference base, then alternate base, then context code, and
// every cell names its own substitution; k-mers come in lexicographic order.
TEST(ArtifactCells, CellOrderAndNames) {
    for (int k : {0, 1, 2}) {
        const int64_t cells = int64_t(1) << (4 * k);
        int64_t expected = 0;
        for (int r = 0; r < 4; ++r) {
            for (int b = 0; b < 4; ++b) {
                if (b == r) continue;
                for (int64_t x = 0; x < cells; ++x, ++expected) {
                    const int64_t i = artifact::cellIndex(r, artifact::alternateSlot(r, b), x, cells);
                    ASSERT_EQ(i, expected);
                    const auto [ref, alt] = artifact::substitutionBases(i, k);
                    ASSERT_EQ(ref, "ACGT"[r]);
                    ASSERT_EQ(alt, "ACGT"[b]);
                }
            }
        }
        EXPECT_EQ(expected, 12 * cells);
    }
    EXPECT_EQ(artifact::enumerateKmers(0), std::vector<std::string>{""});
    EXPECT_EQ(artifact::enumerateKmers(1), (std::vector<std::string>{"A", "C", "G", "T"}));
    const std::vector<std::string> two = artifact::enumerateKmers(2);
    ASSERT_EQ(two.size(), 16u);
    EXPECT_EQ(two[6], "CG");
    EXPECT_EQ(two[15], "TT");
    EXPECT_EQ(artifact::reverseComplement("AACGT"), "ACGTT");
    EXPECT_EQ(artifact::reverseComplement(""), "");
    EXPECT_EQ(cellOf('C', 'T', "ACG"), size_t(3 * 16 + 2 * 16 + 2));
}

// A mismatch reaches one forward and one reverse cell; which of them gets
// the PRO and which the CON count depends on the read's strand and mate
// number (or only its strand with tandem reads).
TEST_F(ArtifactCounting, OrientationChoosesProOrCon) {
    struct Case {
        const char* what;
        uint16_t flag;
        bool tandem;
        bool pro;  // the forward cell counts PRO
    } cases[] = {
        {"first forward", kArtifactFirstForward, false, true},
        {"first reverse", kArtifactFirstForward | kArtifactReverse, false, false},
        {"second forward", kArtifactPaired | kArtifactSecond, false, false},
        {"second reverse", kArtifactPaired | kArtifactSecond | kArtifactReverse, false, true},
        {"unpaired forward", 0, false, true},
        {"unpaired reverse", kArtifactReverse, false, false},
        {"second flag without paired", kArtifactSecond, false, true},
        {"tandem second forward", kArtifactPaired | kArtifactSecond, true, true},
        {"tandem second reverse", kArtifactPaired | kArtifactSecond | kArtifactReverse, true, false},
        {"tandem first reverse", kArtifactFirstForward | kArtifactReverse, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build({"--tandem_reads", c.tandem ? "true" : "false", "--include_unpaired", "true"});
        // T over the C of ACG at 21.
        count({pairRead(21, "T", c.flag)});
        const Counters& forward = table()[cellOf('C', 'T', "ACG")];
        const Counters& reverse = table()[cellOf('G', 'A', "CGT")];
        EXPECT_EQ(forward.proAlt, c.pro ? 1 : 0);
        EXPECT_EQ(forward.conAlt, c.pro ? 0 : 1);
        EXPECT_EQ(forward.fwdAlt, 1);
        EXPECT_EQ(reverse.proAlt, c.pro ? 0 : 1);
        EXPECT_EQ(reverse.conAlt, c.pro ? 1 : 0);
        EXPECT_EQ(reverse.revAlt, 1);
        for (auto field : {&Counters::proRef, &Counters::conRef, &Counters::fwdRef, &Counters::revRef,
                           &Counters::revAlt}) {
            EXPECT_EQ(sequenceartifactSum(table(), field), field == &Counters::revAlt ? 1 : 0);
        }
        EXPECT_EQ(sequenceartifactSum(table(), &Counters::fwdAlt), 1);
    }
}

// A matching A in TAC raises the reference counts of A>C, A>G and A>T in TAC
// and of T>A, T>C and T>G in GTA, PRO on the forward side for a first
// forward read; nothing else.
TEST_F(ArtifactCounting, ReferenceMatchReachesSixCells) {
    build();
    ASSERT_EQ(kGenome.substr(29, 3), "TAC");
    count({pairRead(30, "A")});
    for (char alt : {'C', 'G', 'T'}) {
        const Counters& c = table()[cellOf('A', alt, "TAC")];
        EXPECT_EQ(c.proRef, 1) << alt;
        EXPECT_EQ(c.conRef, 0) << alt;
        EXPECT_EQ(c.fwdRef, 1) << alt;
    }
    for (char alt : {'A', 'C', 'G'}) {
        const Counters& c = table()[cellOf('T', alt, "GTA")];
        EXPECT_EQ(c.proRef, 0) << alt;
        EXPECT_EQ(c.conRef, 1) << alt;
        EXPECT_EQ(c.revRef, 1) << alt;
    }
    EXPECT_EQ(sequenceartifactSum(table(), &Counters::proRef) + sequenceartifactSum(table(), &Counters::conRef), 6);
    EXPECT_EQ(sequenceartifactSum(table(), &Counters::fwdRef) + sequenceartifactSum(table(), &Counters::revRef), 6);
    EXPECT_EQ(sequenceartifactSum(table(), &Counters::fwdAlt) + sequenceartifactSum(table(), &Counters::revAlt), 0);
}

// Which reads and bases count: the flag, mapping-quality and insert-size
// tests of a read, and the quality, letter, reference and mask tests of each
// of its bases. A read of 10 matching bases over [20, 30).
TEST_F(ArtifactCounting, ReadAndBaseFilters) {
    const std::string bases = kGenome.substr(20, 10);
    struct Case {
        const char* what;
        std::vector<std::string> options;
        uint16_t flag = kArtifactFirstForward;
        uint8_t mapq = 60;
        int32_t insertSize = 200;
        std::string readBases = {};
        std::vector<uint8_t> quals = {};
        bool noQuals = false;
        std::vector<Locus> masked = {};
        int64_t expected = 10;
    } cases[] = {
        {"plain pair", {}},
        {"insert size 59", {}, kArtifactFirstForward, 60, 59, {}, {}, false, {}, 0},
        {"insert size 60", {}, kArtifactFirstForward, 60, 60},
        {"insert size -600", {}, kArtifactFirstForward, 60, -600},
        {"insert size 601", {}, kArtifactFirstForward, 60, 601, {}, {}, false, {}, 0},
        {"no upper bound", {"--max_insert_size", "0"}, kArtifactFirstForward, 60, 100000},
        {"no upper bound, 59", {"--max_insert_size", "0"}, kArtifactFirstForward, 60, 59, {}, {}, false, {}, 0},
        {"unpaired", {}, 0, 60, 0, {}, {}, false, {}, 0},
        {"unpaired included", {"--include_unpaired", "true"}, 0, 60, 0},
        {"any size with unpaired", {"--include_unpaired", "true"}, kArtifactFirstForward, 60, 5000},
        {"duplicate", {}, kArtifactFirstForward | kArtifactDuplicate, 60, 200, {}, {}, false, {}, 0},
        {"duplicate included", {"--include_duplicates", "true"}, kArtifactFirstForward | kArtifactDuplicate},
        {"QC failed", {}, kArtifactFirstForward | kArtifactQcFail, 60, 200, {}, {}, false, {}, 0},
        {"QC failed included", {"--include_non_pf_reads", "true"}, kArtifactFirstForward | kArtifactQcFail},
        {"mapping quality 29", {}, kArtifactFirstForward, 29, 200, {}, {}, false, {}, 0},
        {"mapping quality 30", {}, kArtifactFirstForward, 30},
        {"mapping quality 0 allowed", {"--min_map_qual", "0"}, kArtifactFirstForward, 0},
        {"base qualities 19 and 20", {}, kArtifactFirstForward, 60, 200, {}, {19, 20, 19, 20, 19, 20, 19, 20, 19, 20},
         false, {}, 5},
        {"minimum base quality 0", {"--min_base_qual", "0"}, kArtifactFirstForward, 60, 200, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"no qualities stored", {"--min_base_qual", "0"}, kArtifactFirstForward, 60, 200, {}, {}, true, {}, 0},
        {"N and other letters", {}, kArtifactFirstForward, 60, 200, "NCGTRAaGTC", {}, false, {}, 7},
        {"masked positions", {}, kArtifactFirstForward, 60, 200, {}, {}, false, {22, 29, 30}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build(c.options);
        ReadSpec s = pairRead(20, c.readBases.empty() ? bases : c.readBases, c.flag);
        s.mapq = c.mapq;
        s.insertSize = c.insertSize;
        s.quals = c.quals;
        s.noQuals = c.noQuals;
        count({s}, 10, 60, c.masked);
        EXPECT_EQ(countedBases(table()), c.expected);
    }
}

// A base is counted only where all 2k + 1 reference bases are known: the N
// at 55 keeps 55 out at k = 0, 54 to 56 at k = 1 and 53 to 57 at k = 2.
TEST_F(ArtifactCounting, UnknownReferenceBasesKeepTheirContextsOut) {
    ASSERT_EQ(kGenome[55], 'N');
    for (const auto& [k, expected] : std::vector<std::pair<std::string, int64_t>>{{"0", 11}, {"1", 9}, {"2", 7}}) {
        SCOPED_TRACE("k = " + k);
        build({"--context_size", k});
        // 50-61 read as the genome says, the N as A.
        std::string bases = kGenome.substr(50, 12);
        bases[5] = 'A';
        count({pairRead(50, bases)}, 10, 62);
        EXPECT_EQ(countedBases(table()), expected);
    }
}

// TOTAL_SITES: a C (or a G, at the code of its reverse complement) counts
// once however many of its bases were counted, and only for a reference
// base or the oxidation alternate (A over C, T over G).
TEST_F(ArtifactCounting, SitesCountReferencePositionsWithAnOxoGBase) {
    build();
    ASSERT_EQ(kGenome.substr(20, 3), "ACG");
    ASSERT_EQ(kGenome.substr(21, 3), "CGT");
    ASSERT_EQ(kGenome.substr(23, 3), "TCA");
    // 20 (A), 21 (C in ACG) and 22 (G in CGT) twice, 23 (T); over the C at
    // 24 a low-quality base and a T.
    ReadSpec low = pairRead(24, "C");
    low.quals = {2};
    count({pairRead(20, "ACGT"), pairRead(21, "CG"), low, pairRead(24, "T")});
    const std::vector<int64_t>& sites = engine->sites()[0];
    ASSERT_EQ(sites.size(), 16u);
    // C in ACG: code (A, G) = 2; G in CGT is C in ACG read backwards: 2 too.
    EXPECT_EQ(sites[2], 2);
    int64_t all = 0;
    for (int64_t s : sites) all += s;
    EXPECT_EQ(all, 2) << "the C at 24 had no reference or oxidation base";
    count({pairRead(24, "A")});
    EXPECT_EQ(sites[3 * 4 + 0], 1) << "TCA";
}

// The result takes over the shard's counts and reports its real size; a
// shard without counted bases hands over nothing, and beginRegion starts
// from zero.
TEST_F(ArtifactCounting, ResultsCarryTheCountsAndTheirSize) {
    build({"--context_size", "2"});
    run.context.shard.contig = "c1";
    engine->beginRegion();
    auto empty = engine->endRegion();
    EXPECT_TRUE(dynamic_cast<Algo_::Result&>(*empty).tables.empty());
    EXPECT_LT(empty->memoryEstimate(), 1024);

    engine->beginRegion();
    count({pairRead(20, "TCGT")});
    auto result = engine->endRegion();
    const auto& counts = dynamic_cast<Algo_::Result&>(*result);
    ASSERT_EQ(counts.tables.size(), 1u);
    ASSERT_EQ(counts.tables[0].size(), 12u * 256u);
    EXPECT_EQ(countedBases(counts.tables[0]), 4);
    EXPECT_GE(result->memoryEstimate(), int64_t(12 * 256 * sizeof(Counters) + 256 * sizeof(int64_t)));

    engine->beginRegion();
    EXPECT_EQ(countedBases(table()), 0);
    for (int64_t s : engine->sites()[0]) EXPECT_EQ(s, 0);
}

// Rates from counters: PRO minus CON alternates over all four, the forward
// and reverse alternate shares and their difference, each at least 1e-10;
// Q-scores rounded to whole numbers (a reverse rate at the floor still
// subtracts). Counts past 32 bits keep their value.
TEST(ArtifactRates, RatesAndQscores) {
    struct Case {
        const char* what;
        Counters counts;
        double pre, preQ, fwd, rev, bait, baitQ;
    } cases[] = {
        {"no bases", {}, 1e-10, 100, 1e-10, 1e-10, 1e-10, 100},
        {"PRO excess", {970, 20, 1000, 10, 0, 0, 0, 0}, 10.0 / 2000, 23, 1e-10, 1e-10, 1e-10, 100},
        {"more CON than PRO", {1000, 5, 1000, 9, 0, 0, 0, 0}, 1e-10, 100, 1e-10, 1e-10, 1e-10, 100},
        {"forward above reverse", {0, 0, 0, 0, 990, 10, 999, 1}, 1e-10, 100, 0.01, 0.001, 0.009, 20},
        {"forward below reverse", {0, 0, 0, 0, 999, 1, 990, 10}, 1e-10, 100, 0.001, 0.01, 1e-10, 100},
        {"all alternates", {0, 7, 0, 0, 0, 7, 0, 0}, 1, 0, 1, 1e-10, 1 - 1e-10, 0},
        {"past 32 bits", {3000000000, 3000000000, 0, 0, 6000000000, 2000000000, 8000000000, 0}, 0.5, 3,
         0.25, 1e-10, 0.25 - 1e-10, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ContextCounts cell;
        static_cast<Counters&>(cell) = c.counts;
        cell.finalize();
        EXPECT_DOUBLE_EQ(cell.preErrorRate, c.pre);
        EXPECT_EQ(cell.preQscore, c.preQ);
        EXPECT_DOUBLE_EQ(cell.fwdErrorRate, c.fwd);
        EXPECT_DOUBLE_EQ(cell.revErrorRate, c.rev);
        EXPECT_NEAR(cell.baitErrorRate, c.bait, 1e-15);
        EXPECT_EQ(cell.baitQscore, c.baitQ);
    }
}

// Rates print as millionths rounded in single precision, halves away from
// zero, with six decimals: 0.99999947 is 999999.5 as a float.
TEST(ArtifactRates, PrintedRates) {
    const std::pair<double, const char*> cases[] = {
        {1e-10, "0.000000"}, {0.5, "0.500000"}, {0.0000005, "0.000001"}, {0.0000004, "0.000000"},
        {1, "1.000000"},     {0.99999947, "1.000000"}, {0.0123454, "0.012345"}, {2.0 / 3, "0.666667"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(artifact::formatRate(rate), text) << rate;
}

// A library without counted bases: every Q-score 100, the first context of
// each substitution as the worst, N-padded preceding and following
// contexts, the artifact names, zero error counts; k = 0 names the
// reference base alone and has one OxoG row.
TEST(ArtifactSummaries, LibraryWithoutBases) {
    Algo_::LibraryStats one(1);
    one.summarize();
    ASSERT_EQ(one.summaryRows.size(), 12u);
    ASSERT_EQ(one.errorRows.size(), 12u);
    ASSERT_EQ(one.oxogRows.size(), 16u);
    const char* subs[] = {"AC", "AG", "AT", "CA", "CG", "CT", "GA", "GC", "GT", "TA", "TC", "TG"};
    for (size_t i = 0; i < 12; ++i) {
        const Algo_::SummaryRow& row = one.summaryRows[i];
        const std::string ref = row.ref;
        EXPECT_EQ(row.ref + row.alt, subs[i]);
        for (const Algo_::SummaryPart* part : {&row.preAdapter, &row.baitBias}) {
            EXPECT_EQ(part->totalQscore, 100);
            EXPECT_EQ(part->worstContext, "A" + ref + "A");
            EXPECT_EQ(part->worstContextQscore, 100);
            EXPECT_EQ(part->worstPreContext, "A" + ref + "N");
            EXPECT_EQ(part->worstPostContext, "N" + ref + "A");
            EXPECT_EQ(part->worstPreContextQscore, 100);
            EXPECT_EQ(part->worstPostContextQscore, 100);
        }
        const std::string sub = subs[i];
        EXPECT_EQ(row.preAdapter.artifactName, sub == "GT" ? "OxoG" : sub == "CT" ? "Deamination" : "NA");
        EXPECT_EQ(row.baitBias.artifactName, sub == "GT" ? "Gref" : sub == "CA" ? "Cref" : "NA");
        EXPECT_EQ(one.errorRows[i].refCount + one.errorRows[i].altCount, 0);
    }
    Algo_::LibraryStats zero(0);
    zero.summarize();
    ASSERT_EQ(zero.oxogRows.size(), 1u);
    EXPECT_EQ(zero.summaryRows[8].preAdapter.worstContext, "G");
    EXPECT_EQ(zero.summaryRows[8].preAdapter.worstPreContext, "G");
    EXPECT_EQ(zero.summaryRows[8].baitBias.worstPostContext, "G");
}

// G>T damage in CGA and TGT (the same Q-score) at k = 1: the worst context is
// the earlier, CGA; the worst preceding base C (CG* holds CGA, TG* TGT, tied)
// and following base A (*GA holds CGA, *GT TGT, tied). The OxoG row of ACA
// joins the G>T cell of TGT with the C>A cell of ACA.
TEST(ArtifactSummaries, WorstContextsAndTheOxoGJoin) {
    Algo_::LibraryStats library(1);
    const std::vector<std::string> kmers = artifact::enumerateKmers(1);
    for (const std::string& l : kmers) {
        for (const std::string& r : kmers) {
            ContextCounts& c = library.totals[cellOf('G', 'T', l + "G" + r)];
            c.proRef = 1000;
            c.conRef = 1000;
        }
    }
    library.totals[cellOf('G', 'T', "CGA")].proAlt = 50;
    ContextCounts& tgt = library.totals[cellOf('G', 'T', "TGT")];
    tgt.proAlt = 52;
    tgt.conAlt = 2;
    tgt.fwdRef = 3000;
    tgt.fwdAlt = 30;
    tgt.revRef = 3000;
    ContextCounts& aca = library.totals[cellOf('C', 'A', "ACA")];
    aca.fwdRef = 500;
    aca.fwdAlt = 5;
    aca.revRef = 400;
    aca.revAlt = 1;
    library.sites[0 * 4 + 0] = 77;  // ACA: (A, A)
    library.summarize();

    const Algo_::SummaryPart& oxo = library.summaryRows[8].preAdapter;
    EXPECT_EQ(library.summaryRows[8].ref + library.summaryRows[8].alt, "GT");
    EXPECT_EQ(oxo.worstContext, "CGA");
    EXPECT_EQ(oxo.worstContextQscore, 16);  // 50 / 2050
    EXPECT_EQ(oxo.worstPreContext, "CGN");
    EXPECT_EQ(oxo.worstPreContextQscore, 22);  // 50 / 8050
    EXPECT_EQ(oxo.worstPostContext, "NGA");
    EXPECT_EQ(oxo.worstPostContextQscore, 22);
    EXPECT_EQ(oxo.totalQscore, 25);  // 100 / 32104
    EXPECT_EQ(oxo.artifactName, "OxoG");
    const Algo_::SummaryPart& gref = library.summaryRows[8].baitBias;
    EXPECT_EQ(gref.worstContext, "TGT");  // 0.01 forward, 0 reverse
    EXPECT_EQ(gref.worstContextQscore, 20);
    EXPECT_EQ(library.errorRows[8].refCount, 32000);
    EXPECT_EQ(library.errorRows[8].altCount, 104);

    const Algo_::OxoGRow& row = library.oxogRows[0];  // ACA
    EXPECT_EQ(row.totalSites, 77);
    EXPECT_EQ(row.totalBases, 2054);
    EXPECT_EQ(row.refOxoBases, 1000);
    EXPECT_EQ(row.refNonOxoBases, 1000);
    EXPECT_EQ(row.refTotalBases, 2000);
    EXPECT_EQ(row.altOxoBases, 52);
    EXPECT_EQ(row.altNonOxoBases, 2);
    EXPECT_DOUBLE_EQ(row.oxidationErrorRate, 50.0 / 2054);
    EXPECT_EQ(row.oxidationQ, 16);
    EXPECT_NEAR(row.gRefOxoErrorRate, 30.0 / 3030, 1e-9);
    EXPECT_EQ(row.gRefOxoQ, 20);
    EXPECT_EQ(row.cRefRefBases, 500);
    EXPECT_EQ(row.gRefRefBases, 400);
    EXPECT_EQ(row.cRefAltBases, 5);
    EXPECT_EQ(row.gRefAltBases, 1);
    EXPECT_NEAR(row.cRefOxoErrorRate, 5.0 / 505 - 1.0 / 401, 1e-15);
    EXPECT_EQ(row.cRefOxoQ, 21);
    EXPECT_EQ(library.oxogRows[1].totalBases, 2000) << "ACC from GGT";
}

// The six reports of a run: the redacted command line, the headers (with and
// without their trailing tab), rows ending in a tab, the merged counts of
// two shard results, the error summary pairing each substitution with its
// complement, 16 OxoG rows.
TEST(ArtifactReports, SixReports) {
    metricstest::AlgoRun run;
    run.context.commandLine = "driver -r https://user:secret@example.org/ref.fa -i in.bam";
    const std::string base = run.dir.file("out");
    auto algo = run.build<Algo_>({"SequenceArtifactMetricsAlgo", "--context_size", "1", base});
    ASSERT_EQ(algo->libraryNames(), std::vector<std::string>{"UnknownLibrary"});
    for (int shard = 0; shard < 2; ++shard) {
        auto result = std::make_unique<Algo_::Result>();
        result->tables.assign(1, std::vector<Counters>(192));
        result->sites.assign(1, std::vector<int64_t>(16, 0));
        Counters& ct = result->tables[0][cellOf('C', 'T', "ACG")];
        ct.proRef = 100;
        ct.proAlt = 3;
        ct.conRef = 90;
        ct.fwdRef = 190;
        ct.fwdAlt = 3;
        result->tables[0][cellOf('G', 'A', "CGT")].conAlt = 1;
        result->sites[0][2] = 4;
        algo->processResult(nullptr, std::move(result));
    }
    algo->done();
    testsupport::commitOutputs();

    auto linesOf = [&](const char* suffix) { return testsupport::lines(testsupport::readFile(base + suffix)); };
    const std::string command =
        "#PlenarixCommandLine: driver -r https://***@example.org/ref.fa -i in.bam --algo "
        "SequenceArtifactMetricsAlgo --context_size 1 " + base;
    struct File {
        const char* suffix;
        size_t rows;
        const char* header;
    } files[] = {
        {".pre_adapter_detail_metrics", 192,
         "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\t"
         "CON_ALT_BASES\tERROR_RATE\tQSCORE"},
        {".pre_adapter_summary_metrics", 12,
         "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT\t"
         "WORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME\t"},
        {".bait_bias_detail_metrics", 192,
         "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
         "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE"},
        {".bait_bias_summary_metrics", 12,
         "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT\t"
         "WORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME\t"},
        {".error_summary_metrics", 6, "REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE\t"},
        {".oxog_metrics", 16,
         "SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
         "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\tC_REF_REF_BASES\t"
         "G_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\tC_REF_OXO_Q\t"
         "G_REF_OXO_ERROR_RATE\tG_REF_OXO_Q"},
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.suffix);
        const auto lines = linesOf(f.suffix);
        ASSERT_EQ(lines.size(), f.rows + 2);
        EXPECT_EQ(lines[0], command);
        EXPECT_EQ(lines[1], f.header);
        for (size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with("\t")) << lines[i];
    }

    const auto pre = linesOf(".pre_adapter_detail_metrics");
    EXPECT_EQ(pre[2 + cellOf('C', 'T', "ACG")], "sample1\tUnknownLibrary\tC\tT\tACG\t200\t6\t180\t0\t0.015544\t18\t");
    EXPECT_EQ(pre[2 + cellOf('A', 'C', "AAA")], "sample1\tUnknownLibrary\tA\tC\tAAA\t0\t0\t0\t0\t0.000000\t100\t");
    const auto bait = linesOf(".bait_bias_detail_metrics");
    EXPECT_EQ(bait[2 + cellOf('C', 'T', "ACG")],
              "sample1\tUnknownLibrary\tC\tT\tACG\t380\t6\t0\t0\t0.015544\t0.000000\t0.015544\t18\t");
    const auto summary = linesOf(".pre_adapter_summary_metrics");
    EXPECT_EQ(summary[2 + 5], "sample1\tUnknownLibrary\tC\tT\t18\tACG\t18\tACN\t18\tNCG\t18\tDeamination\t");
    const auto errors = linesOf(".error_summary_metrics");
    // C>T with G>A: 380 + 0 reference, 6 + 2 alternate bases.
    EXPECT_EQ(errors[2 + 5], "C\tT\tC>T\t380\t8\t0.020619\t");
    EXPECT_EQ(errors[2], "A\tC\tA>C\t0\t0\t0.000000\t");
    const auto oxog = linesOf(".oxog_metrics");
    EXPECT_TRUE(oxog[2 + 2].starts_with("sample1\tUnknownLibrary\tACG\t8\t0\t")) << oxog[2 + 2];
    EXPECT_TRUE(oxog[2].starts_with("sample1\tUnknownLibrary\tACA\t0\t0\t")) << oxog[2];
}

// A report the disk does not take fails done with its own file name; the
// other five are still closed complete, staged for the commit.
TEST(ArtifactReports, CloseFailureNamesTheFileAndClosesTheOthers) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    metricstest::AlgoRun run;
    const std::string base = run.dir.file("out");
    std::filesystem::create_symlink("/dev/full", base + ".bait_bias_detail_metrics");
    auto algo = run.build<Algo_>({"SequenceArtifactMetricsAlgo", base});
    const std::string error = testsupport::errorOf([&] { algo->done(); });
    EXPECT_NE(error.find("SequenceArtifactMetricsAlgo: Failed to close file " + base + ".bait_bias_detail_metrics"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    testsupport::commitOutputs();
    EXPECT_EQ(testsupport::lines(testsupport::readFile(base + ".oxog_metrics")).size(), 18u);
    EXPECT_EQ(testsupport::lines(testsupport::readFile(base + ".error_summary_metrics")).size(), 8u);
    algo.reset();  // nothing left to close
}

}  // namespace plx
