// Fit, similar-segment merging and output of the combined modeller.
#include "algo/tncnv/acnvmodeller.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/errorformat.h"
#include "base/tempfile.h"

namespace plx {

namespace {
// Entry i of every kept sample vector.
std::vector<double> column(const std::vector<std::vector<double>>& samples, size_t i) {
    std::vector<double> out;
    out.reserve(samples.size());
    // The index is not checked, so each sample vector must have more than i entries.
    for (const std::vector<double>& s : samples) out.push_back(s[i]);
    return out;
}

// Samples are stored one vector per draw, with one value per segment, so each segment's values are
// gathered across the draws. Draws {1, 2} and {3, 4} are summarized as {1, 3} and {2, 4}.
std::vector<PosteriorSummary> perSegment(const std::vector<std::vector<double>>& samples,
                                         size_t segments) {
    std::vector<PosteriorSummary> out;
    for (size_t i = 0; i < segments; ++i) out.push_back(summarizePosterior(column(samples, i)));
    return out;
}

void printSummary(std::FILE* f, const PosteriorSummary& s, bool lastNewline) {
    std::fprintf(f, "%.8f\t%.8f\t%.8f\t", s.center, s.lower, s.upper);
    // The ninth decile is printed without a tab because the closing fputs adds the separator: a
    // tab when another summary follows on the row, a newline when the row ends.
    for (int d = 0; d < 9; ++d) std::fprintf(f, d < 8 ? "%.8f\t" : "%.8f", s.deciles[size_t(d)]);
    std::fputs(lastNewline ? "\n" : "\t", f);
}
}  // namespace

// The segments are moved in, but the model is kept as a plain pointer and fit rewrites its segment
// list, so it must stay alive and the caller will see that change.
ACNVModeller::ACNVModeller(std::vector<ACNVSegment> list, AllelicFraction* m, int32_t crSamples,
                           int32_t crBurnIn, int32_t afSamples, int32_t afBurnIn)
    : segments(std::move(list)),
      model(m),
      copyRatioSamples(crSamples),
      copyRatioBurnIn(crBurnIn),
      alleleFractionSamples(afSamples),
      alleleFractionBurnIn(afBurnIn) {}

void ACNVModeller::fit() {
    // Segment i of the allelic-fraction model is segment i of the list.
    model->segments.clear();
    for (const ACNVSegment& s : segments) {
        // A segment without SNPs still gets a default range, since leaving it out would shift the
        // index of every later segment.
        model->segments.push_back(s.numSnps > 0 ? SiteRange{s.firstSnp, s.endSnp} : SiteRange{});
    }
    // The fixed seed makes a fit repeatable. It is set again before the second run, so the
    // allele-fraction draws do not depend on how many numbers the copy-ratio run used.
    random.setSeed(42);
    std::vector<std::vector<double>> data;
    for (const ACNVSegment& s : segments) {
        if (s.numTargets > 0) {
            // Copies the half-open range from firstTarget up to but not including endTarget.
            data.emplace_back(s.targetValues + s.firstTarget, s.targetValues + s.endTarget);
        } else {
            // An empty entry keeps the data aligned with the segment list.
            data.emplace_back();
        }
    }
    copyRatio.initialize(std::move(data));
    alleleFraction.initialize(model);
    copyRatio.run(random, copyRatioSamples, copyRatioBurnIn);
    random.setSeed(42);
    alleleFraction.run(random, alleleFractionSamples, alleleFractionBurnIn);
    // Both summary lists end up with one entry per segment, which mergeSimilarSegments relies on
    // when it indexes them together.
    copyRatioSummaries = perSegment(copyRatio.meanSamples, segments.size());
    alleleFractionSummaries = perSegment(alleleFraction.fractionSamples, segments.size());
}

// Makes one pass from left to right and needs the summaries from fit. Each segment is compared
// with the last kept one, which may already be a merger: if B joins A, C is tested against the
// combined summary of A and B, not against B alone.
void ACNVModeller::mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold) {
    if (segments.empty()) return;
    std::vector<ACNVSegment> out = {segments[0]};
    std::vector<PosteriorSummary> cr = {copyRatioSummaries[0]};
    std::vector<PosteriorSummary> af = {alleleFractionSummaries[0]};
    for (size_t i = 1; i < segments.size(); ++i) {
        // Segments on different contigs stay apart, and both the copy ratio and the allele
        // fraction must agree before two are joined.
        if (out.back().contig == segments[i].contig &&
            isSimilar(cr.back(), copyRatioSummaries[i], copyRatioThreshold) &&
            isSimilar(af.back(), alleleFractionSummaries[i], alleleFractionThreshold)) {
            out.back() = mergeSegments(out.back(), segments[i]);
            cr.back() = combineSummaries(cr.back(), copyRatioSummaries[i]);
            af.back() = combineSummaries(af.back(), alleleFractionSummaries[i]);
        } else {
            out.push_back(segments[i]);
            cr.push_back(copyRatioSummaries[i]);
            af.push_back(alleleFractionSummaries[i]);
        }
    }
    segments = std::move(out);
    copyRatioSummaries = std::move(cr);
    alleleFractionSummaries = std::move(af);
}

// Column i of the kept samples is printed on the row of segment i, so the samples must come from a
// fit of the list as it stands.
void ACNVModeller::writeOutputs(const std::string& prefix, const std::string& sampleName) const {
    const PosteriorSummary biasVariance = summarizePosterior(alleleFraction.biasVarianceSamples);
    const PosteriorSummary meanBias = summarizePosterior(alleleFraction.meanBiasSamples);
    const PosteriorSummary afOutlier = summarizePosterior(alleleFraction.outlierProbabilitySamples);
    const std::vector<PosteriorSummary> fractions =
        perSegment(alleleFraction.fractionSamples, segments.size());
    const PosteriorSummary crOutlier = summarizePosterior(copyRatio.outlierProbabilitySamples);
    const std::vector<PosteriorSummary> means = perSegment(copyRatio.meanSamples, segments.size());
    const PosteriorSummary variance = summarizePosterior(copyRatio.varianceSamples);

    // Written under parts, each staged when complete: a set that cannot be
    // opened whole leaves no part behind, and earlier files stay as they
    // are until the run's commit.
    const std::string paths[3] = {prefix + ".seg", prefix + ".af.param", prefix + ".cr.param"};
    PartOutput files[3];
    for (size_t i = 0; i < 3; ++i) {
        if (!files[i].open(paths[i])) {
            // errno is copied at once, before building the message can change it.
            const int err = errno;
            PLX_THROW(std::runtime_error, "Failed to open file %s: %s", paths[i],
                      std::strerror(err));
        }
    }

    std::FILE* seg = files[0].file();
    std::fputs("Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\t"
               "Segment_Mean_Post_Lo\tSegment_Mean_Post_Hi\t",
               seg);
    // Each of these names ends in a tab because the MAF columns follow; in the next loop the 90
    // column ends the header line instead.
    for (int d = 10; d <= 90; d += 10) std::fprintf(seg, "Segment_Mean_Post_%d\t", d);
    std::fputs("MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t", seg);
    for (int d = 10; d <= 90; d += 10) std::fprintf(seg, d < 90 ? "MAF_Post_%d\t" : "MAF_Post_%d\n", d);
    for (size_t i = 0; i < segments.size(); ++i) {
        const ACNVSegment& s = segments[i];
        std::fprintf(seg, "%s\t%s\t%u\t%u\t%d\t%d\t", sampleName.c_str(), s.contig.c_str(), s.start,
                     s.end, s.numTargets, s.numSnps);
        // The order must match the header, means before fractions. Each call prints twelve values,
        // the mode, two bounds and nine deciles, and only the second ends the row.
        printSummary(seg, means[i], false);
        printSummary(seg, fractions[i], true);
    }

    // Both parameter files share this header of thirteen columns: the parameter name and the
    // twelve values of printSummary.
    auto header = [](std::FILE* f) {
        std::fputs("Parameter\tPost_Mode\tPost_Lo\tPost_Hi\t", f);
        for (int d = 10; d <= 90; d += 10) std::fprintf(f, d < 90 ? "Post_%d\t" : "Post_%d\n", d);
    };
    std::FILE* afParam = files[1].file();
    header(afParam);
    std::fputs("MEAN_BIAS\t", afParam);
    printSummary(afParam, meanBias, true);
    std::fputs("BIAS_VARIANCE\t", afParam);
    printSummary(afParam, biasVariance, true);
    std::fputs("OUTLIER_PROBABILITY\t", afParam);
    printSummary(afParam, afOutlier, true);

    std::FILE* crParam = files[2].file();
    header(crParam);
    std::fputs("VARIANCE\t", crParam);
    printSummary(crParam, variance, true);
    std::fputs("OUTLIER_PROBABILITY\t", crParam);
    printSummary(crParam, crOutlier, true);

    // The results of the prints above are not checked, so a failed write is reported here, through
    // the error code that close returns.
    for (size_t i = 0; i < 3; ++i) {
        if (const int err = files[i].close()) {
            PLX_THROW(std::runtime_error, "Failed to write to file %s: %s", paths[i],
                      std::strerror(err));
        }
    }
}

}  // namespace plx
