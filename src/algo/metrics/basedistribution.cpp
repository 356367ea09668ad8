// Base distribution by cycle: per-cycle letter counts of first (or unpaired)
// and second reads, and the BaseDistributionByCycle algo.
#include "algo/metrics/basedistribution.h"

#include <cstdio>
#include <typeinfo>

#include "algo/metrics/flagoptions.h"
#include "algo/metrics/metricsreads.h"
#include "readdata/reads/read.h"

namespace plx {

using namespace metricsreads;

namespace {

// Tallies the letters that reads show at each sequencing cycle, apart for first (or unpaired) and
// second reads, and prints them as percentages of the reads that reach the cycle. The constructor
// parses the options, opens the report and registers a factory whose accumulators take reads
// through handleRead, are joined by merge and are formatted by getLines. The accumulators keep a
// pointer to their factory for the two filter flags, so it must outlive them. The vectors of both
// read ends are kept equally long, so the length of the first end's totals stands for both.
TemplateAlgoBuilder<BaseDistributionByCycle> baseDistributionBuilder("BaseDistributionByCycle", "Metrics");

const OptionSpec kBaseDistributionOptions[] = {
    {"aligned_reads_only", 1, 0, "Calculate the base distribution over aligned reads only (default: false)"},
    {"pf_reads_only", 1, 0, "Calculate the base distribution over PF reads only (default: false)"},
    {nullptr, 0, 0, nullptr},
};

using Base = BaseDistributionByCycleMetrics::Base;

// Letter -> class; everything but ACGT in either case is N.
struct LetterTable {
    uint8_t index[256];
    // Fills every entry with N first and then overwrites the eight known letters, so bytes outside
    // ASCII also have a class. Lookups must use an unsigned byte as the index.
    constexpr LetterTable() : index() {
        for (uint8_t& i : index) i = Base::kN;
        index[uint8_t('A')] = index[uint8_t('a')] = Base::kA;
        index[uint8_t('C')] = index[uint8_t('c')] = Base::kC;
        index[uint8_t('G')] = index[uint8_t('g')] = Base::kG;
        index[uint8_t('T')] = index[uint8_t('t')] = Base::kT;
    }
};
constexpr LetterTable kLetters;

}  // namespace

std::unique_ptr<ReadMetrics> BaseDistributionByCycleMetricsBuilder::create() const {
    return std::make_unique<BaseDistributionByCycleMetrics>(this);
}

// Lengthens both ends together and keeps the counts already there. Callers check that cycles
// exceeds the present length, since resize would otherwise cut counts off.
void BaseDistributionByCycleMetrics::lengthen(size_t cycles) {
    for (int end = 0; end < 2; ++end) {
        baseCounts_[end].resize(cycles, CycleCounts{});
        cycleTotals_[end].resize(cycles, 0);
    }
}

void BaseDistributionByCycleMetrics::handleRead(BAMRead& read, const std::string& reference,
                                                Locus refStart) {
    (void)reference;
    (void)refStart;
    const uint32_t flag = read.flagWord();
    // Reads dropped here are missing from readCount_ too. Secondary and supplementary records are
    // dropped whatever the options say.
    if ((flags_->pfReadsOnly && (flag & kQcFail)) || (flags_->alignedReadsOnly && (flag & kUnmapped)) ||
        (flag & (kSecondary | kSupplementary)))
        return;
    // Counted before the length check, so a read without stored bases still adds to the read
    // count.
    ++readCount_;
    const int32_t length = read.length;
    if (length <= 0) return;
    if (size_t(length) > cycleTotals_[0].size()) lengthen(size_t(length));

    // Both bits are needed for end 1: a read marked second of pair but not paired goes to end 0.
    const int end = (flag & (kPaired | kSecondOfPair)) == (kPaired | kSecondOfPair) ? 1 : 0;
    CycleCounts* counts = baseCounts_[end].data();
    int64_t* totals = cycleTotals_[end].data();
    const auto* bases = reinterpret_cast<const unsigned char*>(read.bases());
    // A reverse read's last stored base was read first; the letter stays as
    // stored.
    const bool reverse = flag & kReverse;
    for (int32_t i = 0; i < length; ++i) {
        // For a reverse read of 100 bases, i = 0 lands in cycle index 99 and i = 99 in index 0.
        const int32_t cycle = reverse ? length - 1 - i : i;
        ++counts[cycle][kLetters.index[bases[i]]];
        ++totals[cycle];
    }
}

// The cast to a reference throws std::bad_cast for another metric type. This side is lengthened
// first, so the loops can index it up to the other's length.
void BaseDistributionByCycleMetrics::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const BaseDistributionByCycleMetrics&>(other);
    readCount_ += o.readCount_;
    const size_t cycles = o.cycleTotals_[0].size();
    if (cycles > cycleTotals_[0].size()) lengthen(cycles);
    for (int end = 0; end < 2; ++end) {
        for (size_t k = 0; k < cycles; ++k) {
            for (int b = 0; b < kBaseCount; ++b) baseCounts_[end][k][b] += o.baseCounts_[end][k][b];
            cycleTotals_[end][k] += o.cycleTotals_[end][k];
        }
    }
}

void BaseDistributionByCycleMetrics::reset() {
    readCount_ = 0;
    for (int end = 0; end < 2; ++end) {
        baseCounts_[end].clear();
        cycleTotals_[end].clear();
    }
}

void BaseDistributionByCycleMetrics::getTitles(std::vector<std::string>& titles) const {
    titles.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

// The second end gets rows only if at least one of its cycles has a count. With 100 cycles its
// rows run from 101 to 200, even where second reads are shorter.
void BaseDistributionByCycleMetrics::getLines(std::vector<std::vector<std::string>>& lines) const {
    const size_t cycles = cycleTotals_[0].size();
    bool anySecond = false;
    for (int64_t total : cycleTotals_[1]) anySecond |= total > 0;
    std::vector<std::string> rows;
    rows.reserve(anySecond ? 2 * cycles : cycles);
    char buf[1024];
    for (int end = 0; end < (anySecond ? 2 : 1); ++end) {
        // Second-read cycles are numbered on after the first read's.
        const long firstCycle = end == 0 ? 1 : long(cycles) + 1;
        for (size_t k = 0; k < cycles; ++k) {
            // A cycle no read of this end reached prints 0/0, a not-a-number.
            const double total = double(cycleTotals_[end][k]);
            const CycleCounts& c = baseCounts_[end][k];
            std::snprintf(buf, sizeof buf, "%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t", long(end + 1),
                          firstCycle + long(k), 100.0 * double(c[kA]) / total, 100.0 * double(c[kC]) / total,
                          100.0 * double(c[kG]) / total, 100.0 * double(c[kT]) / total,
                          100.0 * double(c[kN]) / total);
            rows.emplace_back(buf);
        }
    }
    lines.assign(1, std::move(rows));
}

BaseDistributionByCycle::BaseDistributionByCycle(AlgoContext* context, int argc, char** argv)
    : ReadMetricsAlgo(context, argv[0]) {
    if (printHelp(OptionTable({kBaseDistributionOptions}), kDriverReadsAndReference, "bd_metrics.txt"))
        return;
    const std::string header = headerLine(*context, argc, argv);
    bool alignedReadsOnly = false;
    bool pfReadsOnly = false;
    metricsflags::parseFlagOptions(name, kBaseDistributionOptions, argc, argv,
                                   {{"aligned_reads_only", &alignedReadsOnly}, {"pf_reads_only", &pfReadsOnly}});
    // Option parsing has to come first: optind is then the index of the first argument that is not
    // an option, which is taken as the output path.
    requireOutputAndInputs(argc, argv, optind);
    outputPath = argv[optind];
    output = openReport(outputPath);
    std::fprintf(output, "%s\n", header.c_str());
    addFactory(std::make_unique<BaseDistributionByCycleMetricsBuilder>(alignedReadsOnly, pfReadsOnly));
}

BaseDistributionByCycle::~BaseDistributionByCycle() = default;

}  // namespace plx
