// Alignment summary metrics fed hand-made reads: which reads count where,
// the reference comparison, cycles, the mismatch median, chimeras, adapters,
// the category rows, and the AlignmentStat report with its rebuilt header.
#include "algo/metrics/alignmentstat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/metrics/meanqualitybycycle.h"
#include "algo/metrics/metricsreads.h"
#include "metricstestreads.h"
#include "support/commit.h"

namespace plx {

namespace {

using namespace metricstest;
using Columns = std::map<std::string, std::string>;

using namespace metricsreads;

// Builds an empty metric for the given adapters, with 100000 as the largest insert size that is
// not yet chimeric. Calling it again gives an independent metric, so cases that each take a new
// one share no counts.
std::unique_ptr<ReadMetrics> newMetric(
    const std::vector<std::string>& adapters = AlignmentStat::defaultAdapters()) {
    // The static list owns the builders until the program ends, so a returned metric cannot
    // outlive the builder that created it. It holds pointers rather than builders, so growing the
    // list does not move a builder that is already in use.
    static std::vector<std::unique_ptr<MultiCategroyAlignmentSummaryMetricBuilder>> builders;
    builders.push_back(
        std::make_unique<MultiCategroyAlignmentSummaryMetricBuilder>(adapters, 100000));
    return builders.back()->create();
}

// Category label -> column -> printed value.
std::map<std::string, Columns> rowsOf(ReadMetrics& metric) {
    // A table is a list of text lines whose first line is the header. If the metric prints
    // anything but one table the result is an empty map, and the caller then fails on its row
    // lookup.
    const auto tables = tablesOf(metric);
    std::map<std::string, Columns> rows;
    if (tables.size() != 1) return rows;
    const auto names = testsupport::splitTabs(tables[0][0]);
    for (size_t r = 1; r < tables[0].size(); ++r) {
        const auto values = testsupport::splitTabs(tables[0][r]);
        // A row must have as many fields as the header, or values would be filed under the wrong
        // column. The loop below starts at 1 because field 0 is the category, which is the map
        // key, and it stops at the shorter of the two lists so a short row is not read past its
        // end.
        EXPECT_EQ(values.size(), names.size()) << tables[0][r];
        Columns& row = rows[values[0]];
        for (size_t i = 1; i < names.size() && i < values.size(); ++i) row[names[i]] = values[i];
    }
    return rows;
}

// The reference under [pos, pos + length) with the letters at offsets
// changed.
std::string basesWithMismatches(Locus pos, int length, const std::vector<int>& offsets,
                                char replace = 0) {
    // pos is a reference coordinate, so kRefStart is taken off to index the reference string. The
    // offsets count from pos and must be below length, since the writes below are not range
    // checked.
    std::string bases = reference().substr(size_t(pos - kRefStart), size_t(length));
    for (int o : offsets) {
        char& b = bases[size_t(o)];
        // Without replace, an A becomes C and any other letter becomes A, so the new letter
        // differs from the reference whatever stood there. A given replace is written as it is,
        // for example N for a no-call.
        b = replace ? replace : (b == 'A' ? 'C' : 'A');
    }
    return bases;
}

// Compares only the columns named in expected, so a case lists just what it is about. A missing
// column ends this helper through ASSERT_NE and leaves the later columns unchecked, but the
// calling test goes on with its next case.
void expectColumns(const Columns& row, const Columns& expected, const std::string& label) {
    for (const auto& [column, value] : expected) {
        const auto it = row.find(column);
        ASSERT_NE(it, row.end()) << label << ": no column " << column;
        EXPECT_EQ(it->second, value) << label << ": " << column;
    }
}

// Pins the exact header and the row of a single default read: unpaired, forward, 10 aligned bases,
// all of them high quality. Header and row both end in a tab. Counts print as integers and ratios
// with six decimals, and other tests look columns up by these names.
TEST(AlignmentSummaryMetric, TitleAndRowLayout) {
    auto metric = newMetric();
    feed(*metric, {{}});
    const auto tables = tablesOf(*metric);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(
        tables[0][0],
        "CATEGORY\tTOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\t"
        "PCT_PF_READS_ALIGNED\tPF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\t"
        "PF_HQ_ALIGNED_Q20_BASES\tPF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\t"
        "PF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\tREADS_ALIGNED_IN_PAIRS\t"
        "PCT_READS_ALIGNED_IN_PAIRS\tBAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER\t");
    ASSERT_EQ(tables[0].size(), 2u);
    EXPECT_EQ(tables[0][1],
              "UNPAIRED\t1\t1\t1.000000\t0\t1\t1.000000\t10\t1\t10\t10\t0.000000\t0.000000\t"
              "0.000000\t0.000000\t10.000000\t0\t0.000000\t0\t1.000000\t0.000000\t0.000000\t");
}

// Which category rows are written, and where paired reads count.
TEST(AlignmentSummaryMetric, CategoryRows) {
    struct Case {
        const char* name;
        std::vector<uint16_t> flags;
        std::map<std::string, std::string> totalReads;  // label -> TOTAL_READS
    };
    // Both flag sets mark the mate as unmapped, so the reads need no mate position.
    const uint16_t first = kPaired | kFirstOfPair | kMateUnmapped;
    const uint16_t second = kPaired | kSecondOfPair | kMateUnmapped;
    const Case cases[] = {
        {"no reads: one row of zeros", {}, {{"UNPAIRED", "0"}}},
        {"unpaired only", {0, 0}, {{"UNPAIRED", "2"}}},
        {"paired only",
         {first, second, second},
         {{"FIRST_OF_PAIR", "1"}, {"SECOND_OF_PAIR", "2"}, {"PAIR", "3"}}},
        {"paired without first-of-pair counts as second",
         {first, kPaired | kMateUnmapped},
         {{"FIRST_OF_PAIR", "1"}, {"SECOND_OF_PAIR", "1"}, {"PAIR", "2"}}},
        {"both kinds",
         {first, second, 0},
         {{"FIRST_OF_PAIR", "1"}, {"SECOND_OF_PAIR", "1"}, {"PAIR", "2"}, {"UNPAIRED", "1"}}},
        // Without a first-of-pair read the paired rows are not written.
        {"second of pair only", {second}, {{"UNPAIRED", "0"}}},
    };
    // Comparing the whole label-to-total map also catches a row that should not have been written,
    // which looking up single labels would miss.
    for (const Case& c : cases) {
        auto metric = newMetric();
        std::vector<ReadSpec> reads;
        for (uint16_t flag : c.flags) reads.push_back({.flag = flag});
        feed(*metric, reads);
        const auto rows = rowsOf(*metric);
        std::map<std::string, std::string> totals;
        for (const auto& [label, row] : rows) totals[label] = row.at("TOTAL_READS");
        EXPECT_EQ(totals, c.totalReads) << c.name;
        // The map from rowsOf is sorted by label, so the written order has to be read from the raw
        // table again.
        const auto tables = tablesOf(*metric);
        // Row order: FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR, UNPAIRED.
        std::vector<std::string> order;
        for (size_t r = 1; r < tables[0].size(); ++r)
            order.push_back(testsupport::splitTabs(tables[0][r])[0]);
        std::vector<std::string> expectedOrder;
        // Walks the four labels in their fixed order and keeps those the case expects, so a case
        // need not spell out the order itself.
        for (const char* label : {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR", "UNPAIRED"})
            if (c.totalReads.count(label)) expectedOrder.push_back(label);
        EXPECT_EQ(order, expectedOrder) << c.name;
        // The read count covers every read fed, even one that shows up in no row: with a lone
        // second-of-pair read the only row prints 0 while getReadCount returns 1.
        EXPECT_EQ(metric->getReadCount(), int64_t(c.flags.size())) << c.name;
    }
}

// Unpaired reads: what each kind of read adds to the columns.
TEST(AlignmentSummaryMetric, CountsPerRead) {
    struct Case {
        const char* name;
        std::vector<ReadSpec> reads;
        Columns expected;
    };
    // The indel case steps along the reference from here: 3M covers p to p+2, the insertion uses
    // no reference, the next 3M starts at p+3, and the one-base deletion skips p+6, so 2M starts
    // at p+7. That gives 3+3+2 = 8 aligned bases, 2 indel operations / 8 = 0.25, and a read length
    // of 2+3+2+3+2 = 12 with clip and insertion included.
    const Locus p = kRefStart + 20;
    // Some expected values worked out: NCNN from one read has no-calls at cycles 1, 3 and 4, so 3
    // bad cycles. A low-quality read still enters the mismatch median, as 0, so 3 and 0 give 1.5;
    // its bases count in the overall rate, 3/20, but not in the high-quality rate, 3/10. Mismatch
    // counts 1, 4 and 2 have the median 2 and the rate 7/30. Of the qualities 19, 20, 40 and 255,
    // only 20 and 40 count as Q20.
    const Case cases[] = {
        {"secondary and supplementary change nothing",
         {{.flag = kSecondary}, {.flag = kSupplementary}, {.flag = kSecondary | kUnmapped}},
         {{"TOTAL_READS", "0"},
          {"PF_READS", "0"},
          {"MEAN_READ_LENGTH", "0.000000"},
          {"BAD_CYCLES", "0"}}},
        {"QC-failed: total reads, bases and cycles only",
         {{.flag = kQcFail, .cigar = "4M", .pos = p, .bases = "NCNN"}},
         {{"TOTAL_READS", "1"},
          {"PF_READS", "0"},
          {"PCT_PF_READS", "0.000000"},
          {"PF_READS_ALIGNED", "0"},
          {"PF_ALIGNED_BASES", "0"},
          {"PF_HQ_ALIGNED_READS", "0"},
          {"MEAN_READ_LENGTH", "4.000000"},
          {"BAD_CYCLES", "3"},
          {"STRAND_BALANCE", "0.000000"}}},
        {"duplicates count like other reads",
         {{.flag = kDuplicate}, {.flag = kDuplicate | kReverse}},
         {{"TOTAL_READS", "2"},
          {"PF_READS_ALIGNED", "2"},
          {"PF_ALIGNED_BASES", "20"},
          {"STRAND_BALANCE", "0.500000"}}},
        {"high-quality read with 3 mismatches and a mapping-quality-10 read: median 1.5",
         {{.pos = p, .bases = basesWithMismatches(p, 10, {1, 4, 7})}, {.mapq = 10}},
         {{"PF_ALIGNED_BASES", "20"},
          {"PF_HQ_ALIGNED_READS", "1"},
          {"PF_HQ_ALIGNED_BASES", "10"},
          {"PF_HQ_MEDIAN_MISMATCHES", "1.500000"},
          {"PF_MISMATCH_RATE", "0.150000"},
          {"PF_HQ_ERROR_RATE", "0.300000"}}},
        {"median of an odd count is the middle key",
         {{.pos = p, .bases = basesWithMismatches(p, 10, {1})},
          {.pos = p, .bases = basesWithMismatches(p, 10, {1, 2, 3, 4})},
          {.pos = p, .bases = basesWithMismatches(p, 10, {1, 2})}},
         {{"PF_HQ_MEDIAN_MISMATCHES", "2.000000"}, {"PF_HQ_ERROR_RATE", "0.233333"}}},
        {"mismatches at mapping quality 19 are not high quality",
         {{.mapq = 19, .pos = p, .bases = basesWithMismatches(p, 10, {0})}},
         {{"PF_HQ_ALIGNED_READS", "0"},
          {"PF_HQ_ALIGNED_BASES", "0"},
          {"PF_MISMATCH_RATE", "0.100000"},
          {"PF_HQ_ERROR_RATE", "0.000000"},
          {"PF_HQ_MEDIAN_MISMATCHES", "0.000000"}}},
        {"clips and insertions are not compared; indels counted per operation",
         {{.cigar = "2S3M2I3M1D2M",
           .pos = p,
           .bases = "TT" + basesWithMismatches(p, 3, {}) + "GG" +
                    basesWithMismatches(p + 3, 3, {}) + basesWithMismatches(p + 7, 2, {})}},
         {{"PF_ALIGNED_BASES", "8"},
          {"PF_MISMATCH_RATE", "0.000000"},
          {"PF_INDEL_RATE", "0.250000"},
          {"MEAN_READ_LENGTH", "12.000000"}}},
        {"Q20 bases of high-quality reads; bytes past the quality range are none",
         {{.cigar = "4M", .quals = {19, 20, 40, 255}},
          {.cigar = "4M", .noQuals = true},
          {.mapq = 5, .cigar = "4M", .quals = {30, 30, 30, 30}}},
         {{"PF_HQ_ALIGNED_BASES", "8"}, {"PF_HQ_ALIGNED_Q20_BASES", "2"}}},
        {"XN:i:1 marks a noise read",
         {{.aux = intTag("XN", 1)},
          {.aux = intTag("XN", 2)},
          {.flag = kQcFail, .aux = intTag("XN", 1)}},
         {{"PF_NOISE_READS", "1"}}},
    };
    for (const Case& c : cases) {
        auto metric = newMetric();
        feed(*metric, c.reads);
        const auto rows = rowsOf(*metric);
        // The first read's flags choose the row to check, so the reads of one case must be all
        // paired or all unpaired.
        const auto row =
            rows.find(c.reads.empty() || !(c.reads[0].flag & kPaired) ? "UNPAIRED" : "PAIR");
        ASSERT_NE(row, rows.end()) << c.name;
        expectColumns(row->second, c.expected, c.name);
    }
    // Two paired reads of which only the first has a mapped mate, so 1 of 2 is aligned in a pair.
    // Both are first of pair, which is what makes the PAIR row appear.
    auto paired = newMetric();
    feed(*paired, {{.flag = kPaired | kFirstOfPair | kMateReverse,
                    .mateTid = 0,
                    .matePos = 1100,
                    .insertSize = 110},
                   {.flag = kPaired | kFirstOfPair | kMateUnmapped}});
    expectColumns(rowsOf(*paired).at("PAIR"),
                  {{"READS_ALIGNED_IN_PAIRS", "1"}, {"PCT_READS_ALIGNED_IN_PAIRS", "0.500000"}},
                  "pairs");
}

// A cycle is bad when at least 80% of all reads, QC-failed ones included,
// hold a no-call or a mismatch there; reverse reads count from their end.
TEST(AlignmentSummaryMetric, BadCycles) {
    struct Case {
        const char* name;
        std::vector<ReadSpec> reads;
        const char* badCycles;
    };
    const Locus p = kRefStart;
    // Matches the reference at all four cycles, so it adds to the number of reads but not to the
    // faults at a cycle.
    const ReadSpec clean{.cigar = "4M"};
    // Being unmapped, the read is not compared with the reference; only its N at cycle 2 can
    // count.
    const ReadSpec noCallAt2{.flag = kUnmapped, .cigar = "4M", .bases = "ANAA"};
    // The limit is inclusive: 4 of 5 is exactly 80% and bad, 3 of 5 is not. In the mixed case the
    // faults meet at cycle 3: the N at offset 2 of the QC-failed read, offset 1 of both reverse
    // reads (4 - 1 = 3), and the mismatch at offset 2. In the last case one read is 100% of the
    // reads, so scanning its clipped N would make a bad cycle.
    const Case cases[] = {
        {"4 of 5", {noCallAt2, noCallAt2, noCallAt2, noCallAt2, clean}, "1"},
        {"3 of 5", {noCallAt2, noCallAt2, noCallAt2, clean, clean}, "0"},
        {"no-calls of QC-failed and reverse reads, mismatches of mapped reads",
         {{.flag = kQcFail, .cigar = "4M", .bases = "AAN."},
          {.flag = kUnmapped | kReverse, .cigar = "4M", .bases = "ANAA"},
          {.cigar = "4M", .bases = basesWithMismatches(p, 4, {2})},
          {.flag = kReverse, .cigar = "4M", .bases = basesWithMismatches(p, 4, {1}, 'N')},
          clean},
         "1"},
        {"soft-clipped no-calls are not scanned in mapped reads",
         {{.cigar = "1S3M", .bases = "N" + basesWithMismatches(p, 3, {})}},
         "0"},
    };
    for (const Case& c : cases) {
        auto metric = newMetric();
        feed(*metric, c.reads);
        expectColumns(rowsOf(*metric).at("UNPAIRED"), {{"BAD_CYCLES", c.badCycles}}, c.name);
    }
}

// Chimera candidates and chimeras, seen next to one fixed chimera and one
// fixed candidate that is not: 2/3 for a chimera, 1/3 for a plain
// candidate, 1/2 for a read that is not examined.
TEST(AlignmentSummaryMetric, Chimeras) {
    struct Case {
        const char* name;
        ReadSpec read;
        const char* pct;
    };
    const uint16_t pairFlags = kPaired | kFirstOfPair | kMateReverse;
    const Locus p = kRefStart + 50;
    // A forward read with a reverse mate 100 bases further on: 100 plus the 10 bases of a read
    // gives the insert size of 110. Nothing about it is chimeric.
    const ReadSpec proper{
        .flag = pairFlags, .pos = p, .mateTid = 0, .matePos = int32_t(p + 100), .insertSize = 110};
    // Each edit works on its own copy of the proper pair, so a case differs from it only in the
    // fields it sets and the result can be put down to those.
    auto with = [&](auto edit) {
        ReadSpec r = proper;
        edit(r);
        return r;
    };
    const char* kChimera = "0.666667";
    const char* kCandidate = "0.333333";
    const char* kNotExamined = "0.500000";
    const Case cases[] = {
        {"proper pair", proper, kCandidate},
        {"insert size above 100000", with([](ReadSpec& r) { r.insertSize = 100001; }), kChimera},
        {"insert size of 100000", with([](ReadSpec& r) { r.insertSize = 100000; }), kCandidate},
        {"negative insert size beyond the maximum", with([](ReadSpec& r) {
             // The pair is turned round consistently, with the mate forward and upstream, so only
             // the size can make it a chimera. This shows that the limit applies to the absolute
             // insert size.
             r.flag = kPaired | kFirstOfPair | kReverse;
             r.matePos = int32_t(r.pos - 100);
             r.insertSize = -100001;
         }),
         kChimera},
        {"mate on another contig", with([](ReadSpec& r) { r.mateTid = 1; }), kChimera},
        {"both forward", with([](ReadSpec& r) { r.flag = kPaired | kFirstOfPair; }), kChimera},
        {"both reverse",
         with([](ReadSpec& r) { r.flag = kPaired | kFirstOfPair | kReverse | kMateReverse; }), kChimera},
        {"forward with a negative insert size", with([](ReadSpec& r) { r.insertSize = -50; }),
         kChimera},
        {"reverse with its mate before its last base", with([](ReadSpec& r) {
             // The read covers r.pos to r.pos + 9, so a forward mate starting at r.pos + 8 still
             // lies before its last base and the pair faces inwards.
             r.flag = kPaired | kFirstOfPair | kReverse;
             r.matePos = int32_t(r.pos + 8);
             r.insertSize = -10;
         }),
         kCandidate},
        {"reverse with its mate at its last base", with([](ReadSpec& r) {
             // One base further and the pair is a chimera: the mate must start strictly before the
             // read's last base. The insert size is negative here as in the two neighbouring
             // cases, so its sign does not decide; the position does.
             r.flag = kPaired | kFirstOfPair | kReverse;
             r.matePos = int32_t(r.pos + 9);
             r.insertSize = -1;
         }),
         kChimera},
        {"reverse with its mate past its end", with([](ReadSpec& r) {
             r.flag = kPaired | kFirstOfPair | kReverse;
             r.matePos = int32_t(r.pos + 10);
             r.insertSize = -20;
         }),
         kChimera},
        {"supplementary alignment tag",
         with([](ReadSpec& r) { r.aux = textTag("SA", "c1,5,+,10M,60,0;"); }), kChimera},
        {"MQ tag 10", with([](ReadSpec& r) { r.aux = intTag("MQ", 10) + textTag("SA", "x"); }),
         kNotExamined},
        {"MQ tag 20", with([](ReadSpec& r) { r.aux = intTag("MQ", 20); }), kCandidate},
        {"mapping quality 19 with an MQ tag", with([](ReadSpec& r) {
             // When an MQ tag is present both qualities must reach 20; a good mate does not make
             // up for the read's own 19.
             r.mapq = 19;
             r.aux = intTag("MQ", 60);
         }),
         kNotExamined},
        {"mapping quality 0 without an MQ tag is examined", with([](ReadSpec& r) {
             // With a mapped mate but no MQ tag the read's own quality is not tested either, so
             // even 0 is examined. The SA tag then makes it a chimera.
             r.mapq = 0;
             r.aux = textTag("SA", "x");
         }),
         kChimera},
        {"unpaired-like read at mapping quality 19",
         {.flag = kPaired | kFirstOfPair | kMateUnmapped, .mapq = 19, .aux = textTag("SA", "x")},
         kNotExamined},
        {"unpaired-like read at mapping quality 20 with SA",
         {.flag = kPaired | kFirstOfPair | kMateUnmapped, .mapq = 20, .aux = textTag("SA", "x")},
         kChimera},
        {"QC-failed reads are not examined", with([](ReadSpec& r) {
             // Adds to the pair flags instead of replacing them. The mate on another contig would
             // make this a chimera, so 1/2 shows that the read was left out of both the chimeras
             // and the candidates.
             r.flag |= kQcFail;
             r.mateTid = 1;
         }),
         kNotExamined},
    };
    const ReadSpec fixedChimera{.flag = kPaired | kFirstOfPair | kMateUnmapped,
                                .aux = textTag("SA", "c1,5,+,10M,60,0;")};
    // Both fixed reads are first of pair, so the PAIR row is present in every case, and their
    // default mapping quality is high enough for a read with an unmapped mate to be examined.
    const ReadSpec fixedCandidate{.flag = kPaired | kFirstOfPair | kMateUnmapped};
    for (const Case& c : cases) {
        auto metric = newMetric();
        feed(*metric, {fixedChimera, fixedCandidate, c.read});
        expectColumns(rowsOf(*metric).at("PAIR"), {{"PCT_CHIMERAS", c.pct}}, c.name);
    }
}

// Unmapped passing-filter reads whose first 16 bases lie within one
// difference of an adapter 16-mer (or its reverse complement).
TEST(AlignmentSummaryMetric, Adapters) {
    // The cases cut 16 letters from offsets up to 10, so the adapter at this index must have at
    // least 26 letters.
    const std::string adapter = AlignmentStat::defaultAdapters()[5];  // AGATCGGAAGAGCTCG...
    auto reverseComplement = [](std::string s) {
        std::string out;
        for (auto it = s.rbegin(); it != s.rend(); ++it) {
            const char c = *it;
            // Letters other than A, C, G and T are kept as they are.
            out += c == 'A' ? 'T' : c == 'T' ? 'A' : c == 'C' ? 'G' : c == 'G' ? 'C' : c;
        }
        return out;
    };
    // The four letters after the 16-mer lie beyond the tested bases and must not matter. The
    // change at offset 7 follows the same A-to-C, else-to-A rule as basesWithMismatches, so it is
    // a real mismatch.
    std::string oneOff = adapter.substr(3, 16) + "ACGT";
    oneOff[7] = oneOff[7] == 'A' ? 'C' : 'A';
    // Starts from oneOff and changes offset 0 as well, giving two differences within the first 16
    // bases, one more than is allowed.
    std::string twoOff = oneOff;
    twoOff[0] = twoOff[0] == 'A' ? 'C' : 'A';
    struct Case {
        const char* name;
        ReadSpec read;
        std::vector<std::string> adapters;
        const char* pct;
    };
    const std::vector<std::string> defaults = AlignmentStat::defaultAdapters();
    auto unmapped = [](const std::string& bases, uint16_t flag = kUnmapped) {
        return ReadSpec{.flag = flag, .cigar = std::to_string(bases.size()) + "M", .bases = bases};
    };
    // Matching is anchored at the read's first base, so four leading Ts hide the adapter while
    // trailing ones do no harm. In the two-N case the 17-letter adapter has two 16-mers and both
    // contain both Ns, so nothing is left to match even though the read equals the first of them.
    const Case cases[] = {
        {"16-mer at the start", unmapped(adapter.substr(0, 16)), defaults, "1.000000"},
        {"16-mer inside the adapter, read longer", unmapped(adapter.substr(10, 16) + "TTTT"),
         defaults, "1.000000"},
        {"one mismatch", unmapped(oneOff), defaults, "1.000000"},
        {"two mismatches", unmapped(twoOff), defaults, "0.000000"},
        {"reverse complement", unmapped(reverseComplement(adapter.substr(4, 16))), defaults,
         "1.000000"},
        {"15 bases never", unmapped(adapter.substr(0, 15)), defaults, "0.000000"},
        {"adapter in the middle of the read", unmapped("TTTT" + adapter.substr(0, 16)), defaults,
         "0.000000"},
        {"mapped reads are not tested",
         {.cigar = "16M", .bases = adapter.substr(0, 16)},
         defaults,
         "0.000000"},
        {"adapters shorter than 16 detect nothing",
         unmapped(adapter.substr(0, 15) + "A"),
         {adapter.substr(0, 15)},
         "0.000000"},
        {"an adapter of exactly 16",
         unmapped(adapter.substr(0, 16)),
         {adapter.substr(0, 16)},
         "1.000000"},
        {"no adapters", unmapped(adapter.substr(0, 16)), {}, "0.000000"},
        {"16-mers with two N are dropped",
         unmapped("ACNNAAAAAAAAAAAA"),
         {"ACNNAAAAAAAAAAAAC"},
         "0.000000"},
        {"16-mers with one N are kept",
         unmapped("ACNAAAAAAAAAAAAA"),
         {"ACNAAAAAAAAAAAAA"},
         "1.000000"},
    };
    for (const Case& c : cases) {
        auto metric = newMetric(c.adapters);
        feed(*metric, {c.read});
        expectColumns(rowsOf(*metric).at("UNPAIRED"), {{"PCT_ADAPTER", c.pct}}, c.name);
    }
    // QC-failed reads are no passing-filter reads: no adapter, no share.
    auto metric = newMetric();
    // The passing read without adapter keeps the denominator at 1, so the 0 comes from a real
    // division and not from an empty category. Counting the QC-failed read as an adapter read
    // would raise the share above 0.
    feed(*metric,
         {unmapped(adapter.substr(0, 16), kUnmapped | kQcFail), unmapped("TTTTTTTTTTTTTTTT")});
    expectColumns(rowsOf(*metric).at("UNPAIRED"), {{"PCT_ADAPTER", "0.000000"}}, "QC-failed");
}

// The first adapter gives 17 - 16 + 1 = 2 k-mers and their 2 reverse complements, the palindrome
// gives 1, and ACG is too short to give any: 5 in all.
TEST(AlignmentSummaryMetric, AdapterKmers) {
    // Every 16-mer of a 17-letter adapter and their reverse complements;
    // a palindrome counts once.
    AlignmentSummaryMetricBuilder builder({"AAAAAAAAAAAAAAAAC", "ACGTACGTACGTACGT", "ACG"}, 100000);
    std::vector<std::string> kmers;
    // The length is passed explicitly, so the k-mer needs no terminating zero. Sorting afterwards
    // keeps the test independent of the order in which the builder stores them.
    for (const auto& k : builder.adapterKmers) kmers.emplace_back(k.data(), 16);
    std::sort(kmers.begin(), kmers.end());
    EXPECT_EQ(kmers,
              (std::vector<std::string>{"AAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAC", "ACGTACGTACGTACGT",
                                        "GTTTTTTTTTTTTTTT", "TTTTTTTTTTTTTTTT"}));
}

// Shard totals added in any grouping print what one accumulator fed every
// read prints.
TEST(AlignmentSummaryMetric, MergeEqualsOnePass) {
    const Locus p = kRefStart + 30;
    // The mix makes many kinds of total non-zero: a pair, an unmapped read, a QC-failed read of
    // no-calls, a low-quality read and a read with 6 mismatches. Read lengths run from 3 to 20, so
    // merged shards can have seen different numbers of cycles.
    const std::vector<ReadSpec> reads = {
        {.flag = kPaired | kFirstOfPair | kMateReverse,
         .pos = p,
         .bases = basesWithMismatches(p, 10, {3}),
         .mateTid = 0,
         .matePos = int32_t(p + 50),
         .insertSize = 60},
        {.flag = kPaired | kSecondOfPair | kReverse,
         .pos = p + 50,
         .mateTid = 0,
         .matePos = int32_t(p),
         .insertSize = -60},
        {.flag = kUnmapped, .cigar = "20M", .bases = "NNAGATCGGAAGAGCTCGTA"},
        {.flag = kQcFail, .cigar = "3M", .bases = "NNN"},
        {.mapq = 5, .pos = p, .bases = basesWithMismatches(p, 10, {0, 1})},
        {.pos = p, .bases = basesWithMismatches(p, 10, {0, 1, 2, 3, 4, 5})},
    };
    auto whole = newMetric();
    feed(*whole, reads);
    // The split runs from 0 up to and including the number of reads, so at either end one shard is
    // empty and merging it must change nothing. The target also starts empty, which tests merging
    // into a metric that has seen no read.
    for (size_t split = 0; split <= reads.size(); ++split) {
        auto total = newMetric();
        auto a = newMetric();
        auto b = newMetric();
        feed(*a, {reads.begin(), reads.begin() + long(split)});
        feed(*b, {reads.begin() + long(split), reads.end()});
        total->merge(*a);
        total->merge(*b);
        EXPECT_EQ(tablesOf(*total), tablesOf(*whole)) << "split at " << split;
    }
    // The metric is first filled with a paired read and with 30 no-calls, a longer read than any
    // in the list. Anything reset leaves behind, cycles past 20 included, would show as a
    // different table.
    auto reused = newMetric();
    feed(*reused, {{.flag = kPaired | kFirstOfPair}, {.cigar = "30M", .bases = std::string(30, 'N')}});
    reused->reset();
    feed(*reused, reads);
    EXPECT_EQ(tablesOf(*reused), tablesOf(*whole)) << "after reset";
}

// Both metrics share the ReadMetrics interface, so the mix-up compiles and can only be caught at
// run time. The test fixes the exception type, the one a failed dynamic_cast to a reference
// throws.
TEST(AlignmentSummaryMetric, MergeOfAnotherTypeThrowsBadCast) {
    auto metric = newMetric();
    MeanQualityByCycleMetricBuilder other(false, true, false);
    EXPECT_THROW(metric->merge(*other.create()), std::bad_cast);
}

// The index is the mismatch count and the value the number of reads with it. With an even number
// of reads the two middle ones are averaged: {1, 0, 0, 1} stands for 0 and 3, giving 1.5, while
// {0, 3, 0, 0, 0, 1} stands for 1, 1, 1, 5, giving 1. An empty histogram gives 0. Halves are exact
// in a double, so plain equality works.
TEST(AlignmentSummaryMetric, MedianOfHistogram) {
    struct Case {
        std::vector<int64_t> readsByKey;
        double median;
    };
    const Case cases[] = {
        {{}, 0.0},
        {{0, 0, 1}, 2.0},
        {{1, 0, 0, 1}, 1.5},
        {{2, 0, 1}, 0.0},
        {{1, 1, 1, 1}, 1.5},
        {{0, 3, 0, 0, 0, 1}, 1.0},
        {{1, 0, 0, 0, 0, 1, 1}, 5.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AlignmentSummaryMetric::histogramMedian(c.readsByKey), c.median)
            << ::testing::PrintToString(c.readsByKey);
}

// The report through the algo: the header rebuilt from the parsed options,
// one table and its empty line.
TEST(AlignmentStatAlgo, ReportLayout) {
    struct Case {
        std::vector<std::string> options;
        const char* algoPart;
        size_t kmers;
    };
    // The 17-letter adapter has a palindromic 16-mer, counted once, and a second one with its
    // reverse complement: 3 in all; the empty piece and ACG add none. When the option is repeated
    // the header shows both values, but 2 k-mers are those of a single adapter and its complement.
    // The header writes the = form as two words and an empty value as ''.
    const Case cases[] = {
        {{}, "AlignmentStat", 0},
        {{"--adapter_seq", "ACGTACGTACGTACGTA,,ACG"},
         "AlignmentStat --adapter_seq ACGTACGTACGTACGTA,,ACG",
         3},
        {{"--adapter_seq", ""}, "AlignmentStat --adapter_seq ''", 0},
        {{"--adapter_seq=AAAAAAAAAAAAAAAA", "--adapter_seq", "CCCCCCCCCCCCCCCC"},
         "AlignmentStat --adapter_seq AAAAAAAAAAAAAAAA --adapter_seq CCCCCCCCCCCCCCCC",
         2},
    };
    for (const Case& c : cases) {
        AlgoRun run;
        std::vector<std::string> args = {"AlignmentStat"};
        // The options go between the algo name and the report path, the order in which the header
        // line must show them again.
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(run.reportPath());
        auto algo = run.build<AlignmentStat>(args);
        ASSERT_EQ(algo->factories.size(), 1u);
        const auto& builder =
            dynamic_cast<const MultiCategroyAlignmentSummaryMetricBuilder&>(*algo->factories[0]);
        // With no option the default adapters apply. Their k-mer number is only bounded from
        // below, so the 0 in that case's table entry is not used.
        if (c.options.empty()) {
            EXPECT_GT(builder.inner.adapterKmers.size(), 100u);
        } else {
            EXPECT_EQ(builder.inner.adapterKmers.size(), c.kmers) << c.algoPart;
        }
        // One first-of-pair and one second-of-pair read give exactly three category rows, with 2
        // reads in PAIR and no UNPAIRED row.
        feed(*algo->metrics[0], {{.flag = kPaired | kFirstOfPair | kMateUnmapped},
                                 {.flag = kPaired | kSecondOfPair | kMateUnmapped}});
        // The report is read back only after done and then commitOutputs have run; keep this
        // order.
        algo->done();
        testsupport::commitOutputs();
        const auto lines = testsupport::lines(run.report());
        // The six lines are the command line, the column header, three category rows and the empty
        // line that closes the table.
        ASSERT_EQ(lines.size(), 6u) << run.report();
        EXPECT_EQ(lines[0], "#PlenarixCommandLine: driver -r ref.fa -i in.bam --algo " +
                                std::string(c.algoPart) + " " + run.reportPath());
        // Searching backwards from position 0 can only match at the start, so each of these checks
        // tests a prefix and leaves the other columns to the metric tests.
        EXPECT_EQ(lines[1].rfind("CATEGORY\tTOTAL_READS\t", 0), 0u);
        EXPECT_EQ(lines[2].rfind("FIRST_OF_PAIR\t1\t", 0), 0u);
        EXPECT_EQ(lines[3].rfind("SECOND_OF_PAIR\t1\t", 0), 0u);
        EXPECT_EQ(lines[4].rfind("PAIR\t2\t", 0), 0u);
        EXPECT_EQ(lines[5], "");
        EXPECT_EQ(run.report().back(), '\n');
    }
}

}  // namespace

}  // namespace plx
