// Alignment summary metrics: the per-category counters, the adapter and
// chimera tests, the reference comparison, and the AlignmentStat algo.
#include "algo/metrics/alignmentstat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <typeinfo>

#include "algo/metrics/metricsreads.h"
#include "algo/optiontable.h"
#include "base/errorformat.h"
#include "readdata/reads/read.h"

namespace plx {

using namespace metricsreads;

namespace {

TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat", "Metrics");

const OptionSpec kAlignmentStatOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters\n(default: 6 illumina adapters)"},
    {nullptr, 0, 0, nullptr},
};

// The limit itself is still accepted: countChimera tests for strictly greater, so an insert of
// exactly 100000 is not chimeric by its size.
constexpr int32_t kMaxInsertSize = 100000;
constexpr uint8_t kHighMappingQuality = 20;
constexpr uint8_t kChimeraTagQuality = 19;  // MQ or mapping quality at or below: not examined
constexpr uint8_t kQ20 = 20;
constexpr double kBadCycleFraction = 0.8;

// The order must match the append calls in getLines one for one. Nothing checks this at run time,
// so a column added or moved here has to change there too.
const char* const kColumns[] = {
    "TOTAL_READS",
    "PF_READS",
    "PCT_PF_READS",
    "PF_NOISE_READS",
    "PF_READS_ALIGNED",
    "PCT_PF_READS_ALIGNED",
    "PF_ALIGNED_BASES",
    "PF_HQ_ALIGNED_READS",
    "PF_HQ_ALIGNED_BASES",
    "PF_HQ_ALIGNED_Q20_BASES",
    "PF_HQ_MEDIAN_MISMATCHES",
    "PF_MISMATCH_RATE",
    "PF_HQ_ERROR_RATE",
    "PF_INDEL_RATE",
    "MEAN_READ_LENGTH",
    "READS_ALIGNED_IN_PAIRS",
    "PCT_READS_ALIGNED_IN_PAIRS",
    "BAD_CYCLES",
    "STRAND_BALANCE",
    "PCT_CHIMERAS",
    "PCT_ADAPTER",
};

// Indexed by the same category numbers as categories_, so the order must follow the category
// constants.
const char* const kCategoryLabels[] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};

char upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// Handles upper-case bases only. N and anything else come back unchanged, so an N in an adapter is
// still an N in its reverse complement.
char complement(char c) {
    switch (c) {
        case 'A':
            return 'T';
        case 'T':
            return 'A';
        case 'C':
            return 'G';
        case 'G':
            return 'C';
        default:
            return c;
    }
}

// 1-based sequencing cycle of read offset i.
int32_t cycleOf(int32_t offset, int32_t length, bool reverse) {
    // For a read of length 100, offset 0 is cycle 1 on the forward strand but cycle 100 on the
    // reverse strand, where offset 99 is cycle 1.
    return reverse ? length - offset : offset + 1;
}

// Each value carries its own trailing tab, so rows end in a tab just as the title line does.
void appendCount(std::string& row, int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld\t", long(v));
    row += buf;
}

void appendFraction(std::string& row, double v) {
    char buf[512];  // "%lf" of a huge value is long
    std::snprintf(buf, sizeof buf, "%lf\t", v);
    row += buf;
}

// An empty denominator gives 0 instead of a NaN or infinity in the report.
double ratio(int64_t num, int64_t den) {
    return den > 0 ? double(num) / double(den) : 0.0;
}

}  // namespace

// --- settings ---

AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(
    const std::vector<std::string>& adapters, int32_t maxInsertSize)
    : maxInsertSize(maxInsertSize) {
    // The set drops windows shared between adapters or repeated within one, so startsWithAdapter
    // compares each distinct k-mer once.
    std::set<Kmer> kmers;
    for (const std::string& adapter : adapters) {
        if (adapter.size() < 16) continue;
        // Takes each 16-base window, overlapping by 15: an adapter of 20 bases gives 5 windows,
        // each stored in both orientations.
        for (size_t start = 0; start + 16 <= adapter.size(); ++start) {
            Kmer kmer;
            std::memcpy(kmer.data(), adapter.data() + start, 16);
            // One N is tolerated, two are not. An N differs from a called base, so a single N
            // already uses up the one difference startsWithAdapter allows, and a window with two
            // could not match called bases at all.
            if (std::count(kmer.begin(), kmer.end(), 'N') > 1) continue;
            Kmer reverse;
            // Complements and reverses in one pass: base 0 lands at 15, base 15 at 0.
            for (size_t i = 0; i < 16; ++i) reverse[15 - i] = complement(kmer[i]);
            kmers.insert(kmer);
            kmers.insert(reverse);
        }
    }
    adapterKmers.assign(kmers.begin(), kmers.end());
}

std::unique_ptr<ReadMetrics> AlignmentSummaryMetricBuilder::create() const {
    // Hands over the address of this builder, not a copy of its settings, so the builder has to
    // outlive the metrics it creates.
    return std::make_unique<AlignmentSummaryMetric>(this);
}

// --- one category ---

bool AlignmentSummaryMetric::startsWithAdapter(const char* bases, int32_t length) const {
    // The comparison below reads 16 bases without further checks, so shorter reads, including
    // those stored without bases, must leave here.
    if (length < 16) return false;
    for (const AlignmentSummaryMetricBuilder::Kmer& kmer : settings_->adapterKmers) {
        int differences = 0;
        // Stops at the second difference. A count of 0 or 1 therefore means that all 16 positions
        // were compared. Positions are compared one to one, so a shifted adapter start matches
        // only through another window.
        for (size_t i = 0; i < 16 && differences <= 1; ++i) differences += bases[i] != kmer[i];
        if (differences <= 1) return true;
    }
    return false;
}

// Updates the two counters behind PCT_CHIMERAS. handleRead calls it only for primary, passing,
// mapped reads. A read that is filtered out touches neither counter, so it does not dilute the
// fraction.
void AlignmentSummaryMetric::countChimera(const BAMRead& read, const uint8_t* mq,
                                          const uint8_t* sa) {
    const uint16_t flag = read.flag;
    const bool hasSA = sa != nullptr;
    // Without a mapped mate there is no pair geometry to judge, so the SA tag is the only
    // evidence, and the read's own mapping quality decides whether it is a candidate.
    if (!(flag & kPaired) || (flag & kMateUnmapped)) {
        if (read.mapq >= kHighMappingQuality) {
            ++counts_[kChimeraCandidates];
            counts_[kChimeras] += hasSA;
        }
        return;
    }
    // With an MQ tag both ends must be above the limit. Without one, no quality filter applies and
    // the read is examined whatever its own mapping quality.
    if (mq) {
        if (read.mapq <= kChimeraTagQuality || bam_aux_to_int(mq) <= kChimeraTagQuality) return;
    }
    ++counts_[kChimeraCandidates];
    // Any one sign is enough: insert too large, mates on different references, both on the same
    // strand, a pair pointing outward, or an SA tag. For a reverse read with end 200 the last
    // aligned base is 199, so a mate at 199 counts as outward and one at 198 does not. The insert
    // size is widened before abs so that the smallest 32-bit value does not overflow.
    const bool reverse = flag & kReverse;
    // A reverse read's end here is its last aligned base: a mate starting
    // there already points outward.
    const bool chimeric = std::abs(int64_t(read.insertSize)) > settings_->maxInsertSize ||
                          read.tid != read.mateTid || reverse == bool(flag & kMateReverse) ||
                          (reverse ? read.matePos >= read.end - 1 : read.insertSize <= 0) || hasSA;
    counts_[kChimeras] += chimeric;
}

// Compares the aligned bases of one mapped read with the reference, then counts its indels.
// refStart is the coordinate of reference[0]. Totals are gathered in locals and added to the
// counters after the walk.
void AlignmentSummaryMetric::compareWithReference(BAMRead& read, const std::string& reference,
                                                  Locus refStart) {
    const int32_t length = read.length;
    const bool reverse = read.flag & kReverse;
    const bool highQuality = read.mapq >= kHighMappingQuality;
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    const char* ref = reference.data();
    int64_t mismatches = 0;
    int64_t q20Bases = 0;
    int64_t alignedBases = 0;

    AlignmentBlockIter it;
    // The window is exactly the span the reference string covers, which is what keeps the index
    // into ref below within the string.
    read.beginBlocks(it, refStart, refStart + Locus(reference.size()), kBlockMatch);
    while (read.nextBlock(it)) {
        // A record stored without bases has none to compare.
        const int32_t n = std::min(it.refEnd - it.refBegin, length - it.queryBegin);
        // n turns negative when a block begins beyond the stored bases: length 0 and queryBegin 5
        // give at most -5.
        if (n <= 0) continue;
        // With refStart 1000, a block starting at 1050 is compared from offset 50 of the string.
        const char* refAt = ref + (Locus(it.refBegin) - refStart);
        const char* blockBases = bases + it.queryBegin;
        // Counted in locals: the cycle table's calls would otherwise make
        // every base reload and store the counters.
        for (int32_t k = 0; k < n; ++k) {
            const char base = blockBases[k];
            // Decoded bases and the reference are upper case: the byte
            // comparison settles nearly every base.
            const bool differs = base != refAt[k] && upper(base) != upper(refAt[k]);
            // A no-call that equals the reference letter adds to its cycle but is no mismatch. A
            // base that is both a no-call and different still adds only 1 to the cycle.
            mismatches += differs;
            if (differs || isNoCall(base)) [[unlikely]]
                cycleCounts_.add(uint32_t(cycleOf(it.queryBegin + k, length, reverse)), 1);
        }
        if (highQuality) {
            const uint8_t* blockQuals = quals + it.queryBegin;
            // isQuality is tested as well as the threshold, so a value it rejects does not count
            // even when it is numerically 20 or more.
            for (int32_t k = 0; k < n; ++k) q20Bases += isQuality(blockQuals[k]) && blockQuals[k] >= kQ20;
        }
        alignedBases += n;
    }
    counts_[kMismatches] += mismatches;
    counts_[kPfAlignedBases] += alignedBases;
    if (highQuality) {
        counts_[kPfHqAlignedBases] += alignedBases;
        counts_[kPfHqAlignedQ20Bases] += q20Bases;
    }
    const int64_t hqMismatches = highQuality ? mismatches : 0;
    if (highQuality) ++counts_[kPfHqAlignedReads];
    // Each compared read adds one entry, and one of low mapping quality goes under key 0. Those
    // entries take part in the median but add nothing to the error sum in finalize.
    hqMismatchHistogram_.add(uint32_t(hqMismatches), 1);

    // A separate walk over the read's own span, reusing the iterator. It counts events, not bases:
    // a deletion of five bases adds 1.
    read.beginBlocks(it, read.pos, read.end, kBlockInsertion | kBlockDeletion);
    while (read.nextBlock(it)) ++counts_[kIndelEvents];
}

// Sorts one read through successive gates: secondary and supplementary records are ignored, so
// further alignments of a read do not count it again; the remaining records count towards the
// totals; passing ones update the PF counters; and only passing, mapped ones reach
// compareWithReference.
void AlignmentSummaryMetric::handleRead(BAMRead& read, const std::string& reference,
                                        Locus refStart) {
    const uint16_t flag = read.flag;
    if (flag & (kSecondary | kSupplementary)) return;
    // A negative length is treated as 0, so it can neither lower the base total nor run a loop.
    const int32_t length = std::max(read.length, 0);
    ++counts_[kTotalReads];
    counts_[kTotalReadBases] += length;

    const bool passing = !(flag & kQcFail);
    const bool mapped = !(flag & kUnmapped);
    if (passing) {
        ++counts_[kPfReads];
        const uint8_t* xn = nullptr;
        const uint8_t* mq = nullptr;
        const uint8_t* sa = nullptr;
        bam_aux_list(&read.record, auxFields_);
        // The first field of a tag counts, as a lookup by tag finds it.
        for (auto it = auxFields_.rbegin(); it != auxFields_.rend(); ++it) {
            const uint8_t* field = *it;
            // A field starts with its two tag letters; the pointer kept is the one behind them, at
            // the type byte, which is where bam_aux_to_int expects it.
            if (field[0] == 'X' && field[1] == 'N') xn = field + 2;
            if (field[0] == 'M' && field[1] == 'Q') mq = field + 2;
            if (field[0] == 'S' && field[1] == 'A') sa = field + 2;
        }
        if (bam_aux_to_int(xn) == 1) ++counts_[kPfNoiseReads];
        if (!mapped) {
            // Only unmapped reads are tested for adapters, while finalize divides by all passing
            // reads.
            counts_[kAdapterReads] += startsWithAdapter(read.bases(), length);
        } else {
            ++counts_[kPfReadsAligned];
            counts_[kForwardAlignedReads] += !(flag & kReverse);
            if ((flag & kPaired) && !(flag & kMateUnmapped)) ++counts_[kReadsAlignedInPairs];
            countChimera(read, mq, sa);
        }
    }
    // Reads that are not compared still contribute their no-calls, over the whole read. Compared
    // reads contribute only from aligned blocks, so a no-call in a clipped or inserted part is not
    // counted for them.
    if (!passing || !mapped) {
        const char* bases = read.bases();
        const bool reverse = flag & kReverse;
        for (int32_t i = 0; i < length; ++i)
            if (isNoCall(bases[i])) cycleCounts_.add(uint32_t(cycleOf(i, length, reverse)), 1);
        return;
    }
    compareWithReference(read, reference, refStart);
}

// Adds raw counts and histograms only. The derived ratios cannot be summed, so finalize has to run
// after the last add or merge.
void AlignmentSummaryMetric::add(const AlignmentSummaryMetric& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    cycleCounts_.merge(o.cycleCounts_);
    hqMismatchHistogram_.merge(o.hqMismatchHistogram_);
}

void AlignmentSummaryMetric::merge(const ReadMetrics& other) {
    // The cast is to a reference, so merging a metric of another type throws std::bad_cast.
    add(dynamic_cast<const AlignmentSummaryMetric&>(other));
}

void AlignmentSummaryMetric::reset() {
    counts_.fill(0);
    derived_ = Derived{};
    // Cleared, the tables keep their storage: the scratch accumulator is
    // reset for every read.
    cycleCounts_.clear();
    hqMismatchHistogram_.clear();
}

// Median of a histogram whose index is the key and whose value is the number of reads. For counts
// {2, 1, 0, 1}, n is 4 and the targets are the 2nd and 3rd read: key 0 reaches 2, key 1 reaches 3,
// and the result is 0.5. For odd n both targets are the same middle read.
double AlignmentSummaryMetric::histogramMedian(const std::vector<int64_t>& readsByKey) {
    int64_t n = 0;
    for (int64_t reads : readsByKey) n += reads;
    if (n == 0) return 0.0;
    if (n == 1) {
        for (size_t key = 0; key < readsByKey.size(); ++key)
            if (readsByKey[key]) return double(key);
    }
    const int64_t lowTarget = n % 2 ? n / 2 + 1 : n / 2;
    const int64_t highTarget = n / 2 + 1;
    int64_t sum = 0;
    // Keys are never negative, so -1 can mark the lower middle as not found yet.
    double low = -1;
    for (size_t key = 0; key < readsByKey.size(); ++key) {
        if (!readsByKey[key]) continue;
        sum += readsByKey[key];
        if (low < 0 && sum >= lowTarget) low = double(key);
        // When one key holds both middle reads, low equals key and the mean is the key itself.
        if (sum >= highTarget) return (low + double(key)) * 0.5;
    }
    return 0.0;  // not reached: the walk ends at n
}

void AlignmentSummaryMetric::finalize() {
    // Also protects the bad-cycle loop, which divides by the read total directly instead of
    // through ratio.
    if (counts_[kTotalReads] == 0) return;
    derived_.pctPfReads = ratio(counts_[kPfReads], counts_[kTotalReads]);
    derived_.pctPfReadsAligned = ratio(counts_[kPfReadsAligned], counts_[kPfReads]);
    const std::vector<int64_t>& histogram = hqMismatchHistogram_.values();
    derived_.pfHqMedianMismatches = histogramMedian(histogram);
    derived_.pfMismatchRate = ratio(counts_[kMismatches], counts_[kPfAlignedBases]);
    int64_t hqErrors = 0;
    // Key times reads gives total mismatches: 5 reads with 0 and 3 reads with 2 make 6.
    for (size_t key = 0; key < histogram.size(); ++key) hqErrors += int64_t(key) * histogram[key];
    derived_.pfHqErrorRate = ratio(hqErrors, counts_[kPfHqAlignedBases]);
    derived_.pfIndelRate = ratio(counts_[kIndelEvents], counts_[kPfAlignedBases]);
    derived_.meanReadLength = ratio(counts_[kTotalReadBases], counts_[kTotalReads]);
    derived_.pctReadsAlignedInPairs =
        ratio(counts_[kReadsAlignedInPairs], counts_[kPfReadsAligned]);
    // Starting from zero keeps a second finalize from counting the same cycles twice.
    derived_.badCycles = 0;
    // With 10 reads a cycle is bad from 8 hits on. The denominator is all counted reads, even
    // those too short to reach the cycle.
    for (int64_t count : cycleCounts_.values())
        derived_.badCycles += double(count) / double(counts_[kTotalReads]) >= kBadCycleFraction;
    derived_.strandBalance = ratio(counts_[kForwardAlignedReads], counts_[kPfReadsAligned]);
    derived_.pctChimeras = ratio(counts_[kChimeras], counts_[kChimeraCandidates]);
    derived_.pctAdapter = ratio(counts_[kAdapterReads], counts_[kPfReads]);
}

void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) const {
    std::string title;
    // All columns form one tab-separated string, because a title entry stands for a whole table,
    // not for a column.
    for (const char* column : kColumns) (title += column) += '\t';
    titles.push_back(std::move(title));
}

void AlignmentSummaryMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
    std::string row;
    appendCount(row, counts_[kTotalReads]);
    appendCount(row, counts_[kPfReads]);
    appendFraction(row, derived_.pctPfReads);
    appendCount(row, counts_[kPfNoiseReads]);
    appendCount(row, counts_[kPfReadsAligned]);
    appendFraction(row, derived_.pctPfReadsAligned);
    appendCount(row, counts_[kPfAlignedBases]);
    appendCount(row, counts_[kPfHqAlignedReads]);
    appendCount(row, counts_[kPfHqAlignedBases]);
    appendCount(row, counts_[kPfHqAlignedQ20Bases]);
    appendFraction(row, derived_.pfHqMedianMismatches);
    appendFraction(row, derived_.pfMismatchRate);
    appendFraction(row, derived_.pfHqErrorRate);
    appendFraction(row, derived_.pfIndelRate);
    appendFraction(row, derived_.meanReadLength);
    appendCount(row, counts_[kReadsAlignedInPairs]);
    appendFraction(row, derived_.pctReadsAlignedInPairs);
    appendCount(row, derived_.badCycles);
    appendFraction(row, derived_.strandBalance);
    appendFraction(row, derived_.pctChimeras);
    appendFraction(row, derived_.pctAdapter);
    // Adds one table holding a single row, to pair with the single title from getTitles.
    lines.push_back({std::move(row)});
}

// --- categories ---

template <class Metric, class MetricBuilder>
MultiCategroyReadMetric<Metric, MetricBuilder>::MultiCategroyReadMetric(
    const MetricBuilder& builder) {
    // create returns the base type and the cast down is unchecked, so the builder must produce
    // exactly Metric.
    for (int c = 0; c < kCategories; ++c)
        categories_.emplace_back(static_cast<Metric*>(builder.create().release()));
    scratch_.reset(static_cast<Metric*>(builder.create().release()));
}

// Evaluates the read once into scratch_ and adds the result to the categories it belongs to, so a
// paired read, which counts in two, is compared with the reference only once. A paired read
// without the first-of-pair flag counts as second of pair.
template <class Metric, class MetricBuilder>
void MultiCategroyReadMetric<Metric, MetricBuilder>::handleRead(BAMRead& read,
                                                                const std::string& reference,
                                                                Locus refStart) {
    // Without this, the counts of the previous read would be added again.
    scratch_->reset();
    scratch_->handleRead(read, reference, refStart);
    if (read.flag & kPaired) {
        categories_[read.flag & kFirstOfPair ? kFirstOfPairReads : kSecondOfPairReads]->add(
            *scratch_);
        categories_[kPairReads]->add(*scratch_);
    } else {
        categories_[kUnpairedReads]->add(*scratch_);
    }
}

template <class Metric, class MetricBuilder>
void MultiCategroyReadMetric<Metric, MetricBuilder>::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const MultiCategroyReadMetric&>(other);
    // scratch_ is left out: it holds one read's result, already added to its categories.
    for (int c = 0; c < kCategories; ++c) categories_[size_t(c)]->merge(*o.categories_[size_t(c)]);
}

template <class Metric, class MetricBuilder>
void MultiCategroyReadMetric<Metric, MetricBuilder>::reset() {
    for (auto& category : categories_) category->reset();
}

template <class Metric, class MetricBuilder>
void MultiCategroyReadMetric<Metric, MetricBuilder>::finalize() {
    // Each category derives ratios from its own counts, so the PAIR row is weighted by reads and
    // is not a mean of the two rows above it.
    for (auto& category : categories_) category->finalize();
}

template <class Metric, class MetricBuilder>
void MultiCategroyReadMetric<Metric, MetricBuilder>::getTitles(
    std::vector<std::string>& titles) const {
    std::vector<std::string> inTitles;
    // The categories share one Metric type, so the titles of the first stand for all.
    categories_[0]->getTitles(inTitles);
    if (inTitles.size() != size_t(getTypeCount()))
        throwUntranslated<std::runtime_error>("inTitles.size() != nType");
    for (const std::string& title : inTitles) titles.push_back("CATEGORY\t" + title);
}

template <class Metric, class MetricBuilder>
void MultiCategroyReadMetric<Metric, MetricBuilder>::getLines(
    std::vector<std::vector<std::string>>& lines) const {
    const size_t nType = size_t(getTypeCount());
    // Indexed by category, then table, then row. The loop at the end turns this round, so that
    // each output table gathers the rows of the shown categories.
    std::vector<std::vector<std::string>> inTextOutput[kCategories];
    for (int c = 0; c < kCategories; ++c) {
        categories_[size_t(c)]->getLines(inTextOutput[c]);
        if (inTextOutput[c].size() != nType)
            throwUntranslated<std::runtime_error>("inTextOutput[i].size() != nType");
    }
    // Paired rows once a first-of-pair read was seen; the unpaired row when
    // it has reads, or when nothing else would be written.
    std::vector<int> shown;
    const bool paired = categories_[kFirstOfPairReads]->getReadCount() > 0;
    if (paired) shown = {kFirstOfPairReads, kSecondOfPairReads, kPairReads};
    // Appended last, so an unpaired row follows the paired ones although its label comes first in
    // kCategoryLabels.
    if (categories_[kUnpairedReads]->getReadCount() >= 1 || !paired)
        shown.push_back(kUnpairedReads);
    for (size_t t = 0; t < nType; ++t) {
        std::vector<std::string> table;
        for (int c : shown) {
            for (const std::string& row : inTextOutput[c][t])
                table.push_back(std::string(kCategoryLabels[c]) + '\t' + row);
        }
        lines.push_back(std::move(table));
    }
}

// The member templates are defined only in this source file, so another Metric and builder pair
// needs its own instantiation here.
template class MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;

std::unique_ptr<ReadMetrics> MultiCategroyAlignmentSummaryMetricBuilder::create() const {
    // The metrics keep referring to inner, so this builder has to live as long as they do.
    return std::make_unique<MultiCategoryAlignmentSummaryMetric>(inner);
}

// --- the algo ---

const std::vector<std::string>& AlignmentStat::defaultAdapters() {
    // One sequence appears three times; the k-mer set in the builder reduces it to one. In the
    // entry with a run of N, windows holding two or more are skipped there.
    static const std::vector<std::string> adapters = {
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
    };
    return adapters;
}

AlignmentStat::AlignmentStat(AlgoContext* context, int argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
    std::vector<std::string> adapters = defaultAdapters();
    OptionTable options({kAlignmentStatOptions});
    // Returns before a report is opened or a factory added, so after help the object has neither.
    if (printHelp(options, kDriverReadsAndReference, "[algo_options] aln_metrics.txt")) return;

    // Collects the command text for the report header; the option callback appends to it while
    // parsing.
    std::string algoPart = argv[0];
    OptionBindings bindings(name);
    bindings.whenUnknown(optiontext::kInvalidOption).on("adapter_seq", [&](const char* text) {
        const std::string value = text;
        // A given list replaces the defaults instead of extending them. An empty value leaves no
        // adapters, and then no read can count as adapter.
        adapters.clear();
        if (!value.empty()) {
            for (size_t from = 0;;) {
                const size_t comma = value.find(',', from);
                // On the last piece comma is npos, and npos - from is still at least the remaining
                // length, so substr takes the rest. A trailing comma yields an empty piece, which
                // the builder skips as too short.
                adapters.push_back(value.substr(from, comma - from));
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        }
        algoPart += " --adapter_seq " + (value.empty() ? std::string("''") : value);
    });
    options.parse(argc, argv, bindings);
    // Must follow parse, which leaves optind at the first argument that is not an option: the
    // output path.
    requireOutputAndInputs(argc, argv, optind);
    outputPath = argv[optind];
    output = openReport(outputPath);
    std::fprintf(output, "%s\n", headerLine(*context, algoPart + " " + outputPath).c_str());
    // Created only now because parsing may have replaced the adapters, and the builder computes
    // its k-mers in its constructor.
    addFactory(
        std::make_unique<MultiCategroyAlignmentSummaryMetricBuilder>(adapters, kMaxInsertSize));
}

AlignmentStat::~AlignmentStat() = default;

}  // namespace plx
