// Mean quality by cycle: per-cycle quality sums and base counts, kept apart
// for second-of-pair reads, and the MeanQualityByCycle algo.
#include "algo/metrics/meanqualitybycycle.h"

#include <cstdio>
#include <typeinfo>

#include "algo/metrics/metricsreads.h"
#include "readdata/reads/read.h"

namespace plx {

using namespace metricsreads;

namespace {

// Averages base qualities by sequencing cycle and prints one row per cycle. handleRead adds each
// accepted read to one of two pairs of sum and count tables, second-of-pair reads apart from the
// others, and merge adds up the tables of two accumulators. Division waits until getLines, so
// partial results combine exactly as counts and sums rather than as means. The algo registers two
// builders, the second of which yields a read count but no cycles.
TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle", "Metrics");

// counts must be at least as long as sums, as both are read at the same index.
void appendRows(std::vector<std::string>& rows, int firstCycle, const std::vector<double>& sums,
                const std::vector<int64_t>& counts) {
    char buf[512];  // "%lf" of a huge value is long
    for (size_t j = 0; j < sums.size(); ++j) {
        // A cycle without bases prints 0/0, a not-a-number.
        std::snprintf(buf, sizeof buf, "%d\t%lf\t", firstCycle + int(j),
                      sums[j] / double(counts[j]));
        rows.emplace_back(buf);
    }
}

}  // namespace

// The accumulator keeps this pointer to read its flags, so the builder has to outlive it.
std::unique_ptr<ReadMetrics> MeanQualityByCycleMetricBuilder::create() const {
    return std::make_unique<MeanQualityByCycleMetric>(this);
}

// Resizes all four tables together, keeping old values and zeroing new cycles. handleRead and
// merge test the length of sums_ alone and rely on the others matching it.
void MeanQualityByCycleMetric::lengthen(size_t length) {
    sums_.resize(length, 0.0);
    secondSums_.resize(length, 0.0);
    counts_.resize(length, 0);
    secondCounts_.resize(length, 0);
}

void MeanQualityByCycleMetric::handleRead(BAMRead& read, const std::string& reference,
                                          Locus refStart) {
    (void)reference;
    (void)refStart;
    const uint16_t flag = read.flag;
    if ((flags_->pfReadsOnly && (flag & kQcFail)) ||
        (flags_->alignedReadsOnly && (flag & kUnmapped)) || (flag & (kSecondary | kSupplementary)))
        return;
    // Counted before the next returns, so reads without usable qualities still show in
    // getReadCount.
    ++reads_;
    if (flags_->originalQualities) return;
    const int32_t length = read.length;
    if (length <= 0) return;
    const uint8_t* quals = read.quals();
    // A record stored without qualities has no cycle data: it neither adds
    // 255s to the means nor lengthens the table.
    if (quals[0] == 0xFF) return;
    if (size_t(length) > sums_.size()) lengthen(size_t(length));

    // The second-of-pair bit has a meaning only on paired reads, so both are tested.
    const bool second = (flag & kPaired) && (flag & kSecondOfPair);
    // Taken after lengthen, which may move the tables and would leave earlier pointers dangling.
    double* sums = second ? secondSums_.data() : sums_.data();
    int64_t* counts = second ? secondCounts_.data() : counts_.data();
    const bool reverse = flag & kReverse;
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t q = quals[i];
        if (!isQuality(q)) continue;
        // SAM stores reverse-strand reads flipped, so the last stored base was sequenced first: in
        // a reverse read of length 100, i = 0 belongs to index 99, printed as cycle 100.
        const int32_t index = reverse ? length - 1 - i : i;
        sums[index] += q;
        ++counts[index];
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
    reads_ += o.reads_;
    // Growing first lets a longer table be added; a shorter one touches just the leading cycles.
    if (o.sums_.size() > sums_.size()) lengthen(o.sums_.size());
    for (size_t j = 0; j < o.sums_.size(); ++j) {
        sums_[j] += o.sums_[j];
        secondSums_[j] += o.secondSums_[j];
        counts_[j] += o.counts_[j];
        secondCounts_[j] += o.secondCounts_[j];
    }
}

void MeanQualityByCycleMetric::reset() {
    reads_ = 0;
    sums_.clear();
    secondSums_.clear();
    counts_.clear();
    secondCounts_.clear();
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& titles) const {
    titles.emplace_back(flags_->originalQualities ? "" : "CYCLE\tMEAN_QUALITY\t");
}

void MeanQualityByCycleMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
    std::vector<std::string> rows;
    appendRows(rows, 1, sums_, counts_);
    bool anySecond = false;
    for (int64_t count : secondCounts_) anySecond |= count > 0;
    // Second-of-pair cycles go on after the table's length, which is that of the longest read of
    // either kind: with length 100 they start at 101. They are left out when no such base was
    // counted.
    if (anySecond) appendRows(rows, int(sums_.size()) + 1, secondSums_, secondCounts_);
    lines.push_back(std::move(rows));
}

MeanQualityByCycle::MeanQualityByCycle(AlgoContext* context, int argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
    if (context->mode == kModeHelp) {
        supportedModes |= int32_t(1u << kModeHelp);
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] "
                     "\\\n         --algo %s mq_metrics.txt\n\n",
                     argv[0], argv[0]);
        return;
    }
    requireOutputAndInputs(argc, argv, 1);
    outputPath = argv[1];
    output = openReport(outputPath);
    std::fprintf(output, "%s\n", headerLine(*context, argc, argv).c_str());
    // The two builders differ in originalQualities alone; both drop reads that failed quality
    // checks and keep unmapped ones.
    addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(false, true, false));
    addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(false, true, true));
}

MeanQualityByCycle::~MeanQualityByCycle() = default;

}  // namespace plx
