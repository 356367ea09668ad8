// Quality yield: read, base and Q20/Q30 counts with the quality sums, all and
// PF apart, and the QualityYield algo.
#include "algo/metrics/qualityyield.h"

#include <cstdio>
#include <typeinfo>

#include "algo/metrics/flagoptions.h"
#include "algo/metrics/metricsreads.h"
#include "readdata/reads/read.h"

namespace plx {

using namespace metricsreads;

namespace {

TemplateAlgoBuilder<QualityYield> qualityYieldBuilder("QualityYield", "Metrics");

// The names must match those bound in the constructor's parseFlagOptions call. The row with a null
// name ends the table.
const OptionSpec kQualityYieldOptions[] = {
    {"include_secondary", 1, 0, "include bases from secondary alignments in metrics (default: false)"},
    {"include_supplementary", 1, 0, "include bases from supplementary alignments in metrics (default: false)"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// The accumulator reads its settings through this pointer for every read, so the builder must stay
// alive as long as it does.
std::unique_ptr<ReadMetrics> QualityYieldMetricsBuilder::create() const {
    return std::make_unique<QualityYieldMetrics>(this);
}

void QualityYieldMetrics::handleRead(BAMRead& read, const std::string& reference, Locus refStart) {
    (void)reference;
    (void)refStart;
    const uint32_t flag = read.flagWord();
    // Such records can repeat bases already counted with the read's primary record, so each kind
    // is counted only on request. A record with both flags needs both options.
    if (((flag & kSecondary) && !flags_->includeSecondary) ||
        ((flag & kSupplementary) && !flags_->includeSupplementary))
        return;
    // A negative length counts as zero: the read still adds to the read counts, but brings no
    // bases.
    const int64_t length = read.length > 0 ? read.length : 0;
    const uint8_t* quals = read.quals();
    int64_t sum = 0, q20 = 0, q30 = 0;
    for (int64_t i = 0; i < length; ++i) {
        const uint8_t q = quals[i];
        sum += q;
        // A comparison adds 0 or 1, and above 19 means Q20 or better. Qualities 19, 20 and 30 give
        // a sum of 79 less 10, that is 69, with q20 at 2 and q30 at 1.
        q20 += q > 19;
        q30 += q > 29;
    }
    ++totalReads;
    totalBases += length;
    qualitySum += sum;
    q20Bases += q20;
    q30Bases += q30;
    // The PF figures are a subset of the totals, so the same sums are added a second time instead
    // of being split.
    if (!(flag & kQcFail)) {
        ++pfReads;
        pfBases += length;
        pfQualitySum += sum;
        pfQ20Bases += q20;
        pfQ30Bases += q30;
    }
}

// Both sides must still hold raw sums: after finalize the quality sums are quotients, and adding
// those would mix units.
void QualityYieldMetrics::merge(const ReadMetrics& other) {
    // Casting a reference throws std::bad_cast on another type before a total has changed.
    const auto& o = dynamic_cast<const QualityYieldMetrics&>(other);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    totalBases += o.totalBases;
    pfBases += o.pfBases;
    q20Bases += o.q20Bases;
    pfQ20Bases += o.pfQ20Bases;
    q30Bases += o.q30Bases;
    pfQ30Bases += o.pfQ30Bases;
    qualitySum += o.qualitySum;
    pfQualitySum += o.pfQualitySum;
}

// Assigning a new accumulator zeroes every counter and keeps the settings pointer, so a counter
// added later needs only its zero initializer.
void QualityYieldMetrics::reset() {
    *this = QualityYieldMetrics(flags_);
}

void QualityYieldMetrics::finalize() {
    // Whole-number mean, rounded down: 301 bases in 2 reads give 150. The test avoids dividing by
    // zero when no read was counted.
    readLength = totalReads ? totalBases / totalReads : 0;
    // The sum is overwritten by its yield, so a second call would divide again. A sum of 3000
    // becomes 150.
    qualitySum /= 20;
    pfQualitySum /= 20;
}

void QualityYieldMetrics::getTitles(std::vector<std::string>& titles) const {
    titles.assign(1,
                  "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\t"
                  "Q30_BASES\tPF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

// The values must stay in the order of the title line. The last two are yields only once finalize
// has run.
void QualityYieldMetrics::getLines(std::vector<std::vector<std::string>>& lines) const {
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t", long(totalReads),
                  long(pfReads), long(readLength), long(totalBases), long(pfBases), long(q20Bases),
                  long(pfQ20Bases), long(q30Bases), long(pfQ30Bases), long(qualitySum), long(pfQualitySum));
    lines.assign(1, std::vector<std::string>{buf});
}

QualityYield::QualityYield(AlgoContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
    // Help mode ends here, with no report opened and no factory added.
    if (printHelp(OptionTable({kQualityYieldOptions}), kDriverReadsAndReference, "qy_metrics.txt"))
        return;
    // Built before the options are parsed, because getopt-style parsing can reorder argv.
    const std::string header = headerLine(*context, argc, argv);
    bool includeSecondary = false;
    bool includeSupplementary = false;
    metricsflags::parseFlagOptions(name, kQualityYieldOptions, argc, argv,
                                   {{"include_secondary", &includeSecondary},
                                    {"include_supplementary", &includeSupplementary}});
    requireOutputAndInputs(argc, argv, optind);
    outputPath = argv[optind];
    output = openReport(outputPath);
    std::fprintf(output, "%s\n", header.c_str());
    addFactory(std::make_unique<QualityYieldMetricsBuilder>(includeSecondary, includeSupplementary));
}

QualityYield::~QualityYield() = default;

}  // namespace plx
