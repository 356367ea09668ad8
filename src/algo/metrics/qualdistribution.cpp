// Quality distribution: a histogram of base qualities, and the
// QualDistribution algo.
#include "algo/metrics/qualdistribution.h"

#include <cstdio>
#include <typeinfo>

#include "readdata/reads/read.h"

namespace plx {

using namespace metricsreads;

namespace {

// Counts how often each base quality occurs and prints the values that were seen. handleRead
// filters reads by the builder's flags and then drops single bases that have no valid quality or,
// unless asked for, are no-calls. merge and reset work on plain counts, so accumulators can be
// combined in any order before getLines prints them.
TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution", "Metrics");

}  // namespace

// The accumulator reads its flags through this pointer, so the builder has to outlive it.
std::unique_ptr<ReadMetrics> QualityDistributionMetricBuilder::create() const {
    return std::make_unique<QualityDistributionMetric>(this);
}

void QualityDistributionMetric::handleRead(BAMRead& read, const std::string& reference,
                                           Locus refStart) {
    (void)reference;
    (void)refStart;
    const uint16_t flag = read.flag;
    // The originalQualities test sits in the filter, ahead of the read count, so an accumulator
    // with that flag counts no reads at all.
    if ((flags_->pfReadsOnly && (flag & kQcFail)) ||
        (flags_->alignedReadsOnly && (flag & kUnmapped)) ||
        (flag & (kSecondary | kSupplementary)) || flags_->originalQualities)
        return;
    ++reads_;
    const int32_t length = read.length;
    if (length <= 0) return;
    const uint8_t* quals = read.quals();
    // A null bases pointer switches the no-call test in the loop off.
    const char* bases = flags_->includeNoCalls ? nullptr : read.bases();
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t q = quals[i];
        // Bytes past the bins are no qualities (255: none stored).
        if (!isQuality(q) || (bases && isNoCall(bases[i]))) continue;
        // isQuality has limited q to 0 to 127, which keeps the index within a table of
        // kQualityBins entries.
        ++histogram_[q];
    }
}

void QualityDistributionMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
    reads_ += o.reads_;
    for (size_t q = 0; q < histogram_.size(); ++q) histogram_[q] += o.histogram_[q];
}

void QualityDistributionMetric::reset() {
    reads_ = 0;
    histogram_.fill(0);
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) const {
    titles.emplace_back(flags_->originalQualities ? "" : "QUALITY\tCOUNT_OF_Q\t");
}

void QualityDistributionMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
    std::vector<std::string> rows;
    // With originalQualities an empty row list is still added below, so the sections keep matching
    // the single title from getTitles.
    if (!flags_->originalQualities) {
        char buf[64];
        for (size_t q = 0; q < histogram_.size(); ++q) {
            if (histogram_[q] <= 0) continue;
            std::snprintf(buf, sizeof buf, "%lu\t%ld\t", static_cast<unsigned long>(q),
                          long(histogram_[q]));
            rows.emplace_back(buf);
        }
    }
    lines.push_back(std::move(rows));
}

QualDistribution::QualDistribution(AlgoContext* context, int argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
    if (context->mode == kModeHelp) {
        supportedModes |= int32_t(1u << kModeHelp);
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] "
                     "\\\n         --algo %s qd_metrics.txt\n\n",
                     argv[0], argv[0]);
        // Help mode ends here, before an output is opened or a builder is added.
        return;
    }
    requireOutputAndInputs(argc, argv, 1);
    outputPath = argv[1];
    output = openReport(outputPath);
    std::fprintf(output, "%s\n", headerLine(*context, argc, argv).c_str());
    // The two builders differ in their last flag alone, so both accumulators see the same reads.
    addFactory(std::make_unique<QualityDistributionMetricBuilder>(false, true, false, false));
    addFactory(std::make_unique<QualityDistributionMetricBuilder>(false, true, false, true));
}

QualDistribution::~QualDistribution() = default;

}  // namespace plx
