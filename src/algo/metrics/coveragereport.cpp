// CoverageMetrics reports: the interval_summary row of each finished
// traversal interval and its gene credit, then, at the end of the run, the
// summary, statistics, cumulative coverage, interval statistics and gene
// summary tables of every partition type.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "algo/metrics/coveragemetrics.h"
#include "base/errorformat.h"
#include "base/system.h"
#include "base/tempfile.h"
#include "readdata/regions/refseq.h"

namespace plx {

namespace {

// total / loci with the reports' nudge; 0 for no depth at all.
double meanDepth(int64_t total, int64_t loci) {
    // Nothing counted prints as 0.00, and the division below never sees zero loci.
    if (total == 0 || loci == 0) return 0.0;
    // The nudge lifts exact ties before printf rounds them: 1 base over 8 loci is 0.125, which
    // %.2f would print as 0.12 and now prints as 0.13.
    return double(total) / double(loci) + 1e-12;
}

// s[i] = c[i] + ... + c[m-1].
std::vector<int64_t> suffixSums(const DepthHistogram& histogram, size_t bins) {
    // Running from the top bin down needs one pass only: counts 5, 3, 2 give 10, 5, 2. Element 0
    // is the sum of the whole histogram, which the proportions table takes as its divisor.
    std::vector<int64_t> sums(bins, 0);
    int64_t sum = 0;
    for (size_t i = bins; i-- > 0;) {
        // A histogram that never received a depth has no counts; its bins add zero, so the row
        // still gets one cell per bound.
        if (i < histogram.counts.size()) sum += histogram.counts[i];
        sums[i] = sum;
    }
    return sums;
}

}  // namespace

// The report file at path, created for writing.
static PartOutput createReport(const std::string& algo, const std::string& path) {
    PartOutput report;
    if (!report.open(path)) {
        throwUntranslated<std::invalid_argument>(algo + ": cannot open file " + path + ", " +
                                                 std::strerror(errno));
    }
    return report;
}

// Closes a report and gives it its final name; a write, close or rename
// failure throws.
static void closeReportFile(PartOutput& report) {
    // The fputs and fprintf calls of the writers ignore their results, so a failed write comes to
    // light only here. A report that skips this call would hide the failure.
    if (const int err = report.close()) {
        PLX_THROW(std::runtime_error, "Failed to close file %s: %s\n", report.path(),
                  std::strerror(err));
    }
}

// The header cells of one partition in the interval and gene summaries:
// its five figures, then its share above each threshold.
static void putPartitionColumns(FILE* file, const std::string& partition,
                                const std::vector<int32_t>& thresholds) {
    // The cells follow this order in putPartitionCells, thresholds included; a column added or
    // moved here needs the same change there.
    const char* p = partition.c_str();
    std::fprintf(file,
                 "\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3",
                 p, p, p, p, p);
    for (int32_t t : thresholds) std::fprintf(file, "\t%s_%%_above_%d", p, t);
}

// One partition's cells: total, mean, the three granular quartiles, then
// the percentage at or above each threshold.
static void putPartitionCells(FILE* file, const DepthHistogram& histogram, int64_t total,
                              double mean, const DepthBins& bins,
                              const std::vector<int32_t>& thresholds) {
    // The caller passes the mean because the divisor differs: the interval's or run's loci in
    // those tables, the partition's own loci in the gene summary.
    std::fprintf(file, "\t%" PRId64 "\t%.2f\t%s\t%s\t%s", total, mean,
                 coverage_stats::granularQuantile(histogram, bins, 0.25).c_str(),
                 coverage_stats::granularQuantile(histogram, bins, 0.5).c_str(),
                 coverage_stats::granularQuantile(histogram, bins, 0.75).c_str());
    for (int32_t t : thresholds)
        std::fprintf(file, "\t%.1f", coverage_stats::percentAbove(histogram, bins, t));
}

// Uses up one interval in three ways: its medians go into intervalHistograms, its figures into a
// summary row per partition type, and the whole accumulator into the genes it overlaps. It doesn't
// touch runStats, so the caller merges the interval there itself, and a second call for the same
// interval would count it twice.
void CoverageMetrics::finishInterval(const Interval& interval,
                                     const CoverageAccumulator& accumulator) {
    // An interval without a counted position reports nothing.
    if (accumulator.partitions.empty()) return;
    for (const auto& [type, entries] : accumulator.partitions) {
        // Element j collects, over the intervals, the (j+1)-th largest median among the partitions
        // of this type.
        std::vector<DepthHistogram>& ranked = intervalHistograms[type];
        if (ranked.size() < entries.size()) {
            const size_t first = ranked.size();
            ranked.resize(entries.size());
            // The new elements get zeroed counts here because the increments below index them
            // directly and don't go through add().
            for (size_t j = first; j < ranked.size(); ++j) {
                ranked[j].bins = &bins;
                ranked[j].counts.assign(bins.bounds.size(), 0);
            }
        }
        std::vector<int32_t> medians;
        medians.reserve(entries.size());
        for (const auto& [key, coverage] : entries)
            medians.push_back(coverage_stats::intervalMedian(coverage, bins));
        // Sorting in descending order makes the index a rank. Medians 10, 30, 20 become 30, 20,
        // 10, so ranked[1] receives 20: at least two partitions reach a median of 20 in this
        // interval.
        std::sort(medians.begin(), medians.end(), std::greater<int32_t>());
        for (size_t j = 0; j < medians.size(); ++j) {
            // A median is the lower bound of its bin, so bin() leads back to that same bin.
            ++ranked[j].counts[size_t(bins.bin(medians[j]))];
            ++ranked[j].loci;
        }

        // Skips only the row of this type; the gene credit after the loop still takes place.
        if (omitIntervalStat) continue;
        PartOutput& report = intervalReports[type];
        // The first interval with counts creates the file and fixes its columns. Later rows print
        // their own partitions in key order, so they line up with the header only while each
        // interval has the same partitions for this type.
        if (!report.file()) {
            report = createReport(name, reportPath(type, "interval_summary"));
            std::fputs("Target\ttotal_coverage\taverage_coverage", report.file());
            for (const auto& [key, coverage] : entries)
                putPartitionColumns(report.file(), partitionValueName(key), thresholds);
            std::fputc('\n', report.file());
        }
        FILE* file = report.file();
        // The start is shifted by one and the end is kept: start 99 and end 200 print as 100-200.
        std::fprintf(file, "%s:%u-%u\t%" PRId64 "\t%.2f", interval.contig ? interval.contig : "",
                     unsigned(interval.start + 1), unsigned(interval.end), accumulator.totalDepth,
                     meanDepth(accumulator.totalDepth, accumulator.loci));
        // Every partition is divided by the loci of the interval, so the partition means share one
        // divisor with the average in front of them.
        for (const auto& [key, coverage] : entries) {
            putPartitionCells(file, coverage, coverage.totalDepth,
                              meanDepth(coverage.totalDepth, accumulator.loci), bins, thresholds);
        }
        std::fputc('\n', file);
    }

    if (!genes) return;
    std::vector<RefSeqGene*> found;
    // An interval that matches no gene goes to the "UNKNOWN" record in slot 0, so its depth still
    // appears in the gene summary.
    if (!genes->lookup(interval.contig ? interval.contig : "", int(interval.start),
                       int(interval.end), found, overlappingTranscriptCountMultiple)) {
        geneStats[0].merge(accumulator);
        return;
    }
    // Gene ids start one slot later because slot 0 is taken: id 0 is geneStats[1]. Each gene found
    // receives the full interval, so an interval under two genes counts in both, and the gene rows
    // can add up to more than the run total.
    for (const RefSeqGene* gene : found) geneStats[size_t(gene->id) + 1].merge(accumulator);
}

// The last interval is still pending in intervalStats when the traversal ends. It has to be merged
// and finished before any table is written, as the summaries read runStats, and the interval and
// gene tables read what finishInterval collects.
void CoverageMetrics::done() {
    if (hasInterval) {
        runStats.merge(intervalStats);
        finishInterval(currentInterval, intervalStats);
        hasInterval = false;
    }
    writeSummary();
    writeStatistics();
    writeCumulativeCoverage();
    // Must come after the last finishInterval call, which may still add a row or even create one
    // of these files.
    for (auto& [type, report] : intervalReports) closeReportFile(report);
    writeIntervalStatistics();
    writeGeneSummary();
    // This pointer belongs to outputReport's stream, so it is dropped before the stream is closed.
    output = nullptr;
    closeReportFile(outputReport);
}

void CoverageMetrics::writeSummary() {
    if (omitSampleStat) return;
    // One file per partition type, each closed before the next is created; a failure throws and
    // ends the remaining reports too.
    for (const auto& [type, entries] : runStats.partitions) {
        PartOutput report = createReport(name, reportPath(type, "summary"));
        FILE* file = report.file();
        std::fputs("sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3", file);
        for (int32_t t : thresholds) std::fprintf(file, "\t%%_bases_above_%d", t);
        std::fputc('\n', file);
        for (const auto& [key, coverage] : entries) {
            std::fputs(partitionValueName(key).c_str(), file);
            putPartitionCells(file, coverage, coverage.totalDepth,
                              meanDepth(coverage.totalDepth, runStats.loci), bins, thresholds);
            std::fputc('\n', file);
        }
        // The total comes from the run's own depth counter and not from adding up rows. There is
        // no histogram across partitions to take quartiles from, hence the N/A cells.
        std::fprintf(file, "%s\t%" PRId64 "\t%.2f\tN/A\tN/A\tN/A\n", "Total", runStats.totalDepth,
                     meanDepth(runStats.totalDepth, runStats.loci));
        closeReportFile(report);
    }
}

void CoverageMetrics::writeStatistics() {
    if (omitSampleStat) return;
    const std::vector<int32_t>& bounds = bins.bounds;
    for (const auto& [type, entries] : runStats.partitions) {
        PartOutput report = createReport(name, reportPath(type, "statistics"));
        FILE* file = report.file();
        std::fputs("Source_of_reads", file);
        // Each column but the last is a half-open bin, lower bound included: bounds 0, 1, 2 give
        // from_0_to_1), from_1_to_2) and from_2_to_inf.
        for (size_t j = 1; j < bounds.size(); ++j)
            std::fprintf(file, "\tfrom_%d_to_%d)", bounds[j - 1], bounds[j]);
        if (!bounds.empty()) std::fprintf(file, "\tfrom_%d_to_inf", bounds.back());
        std::fputc('\n', file);
        for (const auto& [key, coverage] : entries) {
            std::fprintf(file, "sample_%s", partitionValueName(key).c_str());
            for (size_t i = 0; i < bounds.size(); ++i) {
                // A partition without any counts prints a row of zeros, as wide as the header.
                const int64_t count = i < coverage.counts.size() ? coverage.counts[i] : 0;
                std::fprintf(file, "\t%" PRId64, count);
            }
            std::fputc('\n', file);
        }
        closeReportFile(report);
    }
}

void CoverageMetrics::writeCumulativeCoverage() {
    if (omitLocusStat) return;
    const std::vector<int32_t>& bounds = bins.bounds;
    // The counts table is built from ranks, the proportions table further down from the partitions
    // themselves.
    for (const auto& [type, ranked] : runStats.ranks) {
        PartOutput report = createReport(name, reportPath(type, "cumulative_coverage_counts"));
        FILE* file = report.file();
        for (int32_t b : bounds) std::fprintf(file, "\tgte_%d", b);
        std::fputc('\n', file);
        // Ranks are printed from 1. The cell of NSamples_2 under gte_10 is the number of positions
        // where the second largest partition depth is at least 10, that is, where two or more
        // partitions reach 10.
        for (size_t j = 1; j <= ranked.size(); ++j) {
            std::fprintf(file, "NSamples_%zu", j);
            for (int64_t s : suffixSums(ranked[j - 1], bounds.size()))
                std::fprintf(file, "\t%" PRId64, s);
            std::fputc('\n', file);
        }
        closeReportFile(report);
    }
    for (const auto& [type, entries] : runStats.partitions) {
        PartOutput report = createReport(name, reportPath(type, "cumulative_coverage_proportions"));
        FILE* file = report.file();
        for (int32_t b : bounds) std::fprintf(file, "\tgte_%d", b);
        std::fputc('\n', file);
        for (const auto& [key, coverage] : entries) {
            std::fputs(partitionValueName(key).c_str(), file);
            const std::vector<int64_t> sums = suffixSums(coverage, bounds.size());
            // The first bound is 0, so sums[0] covers all loci of the partition and the first cell
            // is 1.00. Without loci every cell is 0.00.
            for (int64_t s : sums)
                std::fprintf(file, "\t%.2f", sums[0] ? double(s) / double(sums[0]) : 0.0);
            std::fputc('\n', file);
        }
        closeReportFile(report);
    }
}

void CoverageMetrics::writeIntervalStatistics() {
    if (omitIntervalStat) return;
    const std::vector<int32_t>& bounds = bins.bounds;
    for (const auto& [type, ranked] : intervalHistograms) {
        PartOutput report = createReport(name, reportPath(type, "interval_statistics"));
        FILE* file = report.file();
        std::fputc('\t', file);
        for (int32_t b : bounds) std::fprintf(file, "\tdepth>=%d", b);
        std::fputc('\n', file);
        // Turns the ranked medians into "at least" counts in both directions: the rank gives the
        // number of partitions, and the suffix sum gives the intervals whose median at that rank
        // reaches the bound.
        for (size_t j = 1; j <= ranked.size(); ++j) {
            std::fprintf(file, "At_least_%zu_samples", j);
            for (int64_t s : suffixSums(ranked[j - 1], bounds.size()))
                std::fprintf(file, "\t%" PRId64, s);
            std::fputc('\n', file);
        }
        closeReportFile(report);
    }
}

void CoverageMetrics::writeGeneSummary() {
    if (!genes) return;
    // Reports not complete when a write fails are removed with files.
    std::map<int32_t, PartOutput> files;
    // Genes are the outer loop and types the inner one, so the files of all types stay open
    // together until the end. A gene that received no interval has no partitions and gets no row.
    for (const GeneCoverage& record : geneStats) {
        for (const auto& [type, entries] : record.partitions) {
            PartOutput& report = files[type];
            // The header takes its partitions from the first gene that has this type, so later
            // genes need the same partitions to fit its columns.
            if (!report.file()) {
                report = createReport(name, reportPath(type, "gene_summary"));
                std::fputs("Gene\ttotal_coverage\taverage_coverage", report.file());
                for (const auto& [key, coverage] : entries)
                    putPartitionColumns(report.file(), partitionValueName(key), thresholds);
                std::fputc('\n', report.file());
            }
            FILE* file = report.file();
            std::fprintf(file, "%s\t%" PRId64 "\t%.2f", record.gene, record.totalDepth,
                         meanDepth(record.totalDepth, record.loci));
            for (const auto& [key, coverage] : entries) {
                // Here the divisor is the partition's own loci, summed over the intervals credited
                // to the gene.
                putPartitionCells(file, coverage, coverage.totalDepth,
                                  meanDepth(coverage.totalDepth, coverage.loci), bins, thresholds);
            }
            std::fputc('\n', file);
        }
    }
    for (auto& [type, report] : files) closeReportFile(report);
}

}  // namespace plx
