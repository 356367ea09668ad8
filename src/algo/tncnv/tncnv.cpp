// TNcnv's options, inputs, het pileup files and the end-of-run modelling.
#include "algo/tncnv/tncnv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/segmentfile.h"
#include "algo/cnv/targetweightmatrix.h"
#include "algo/optiontable.h"
#include "algo/tncnv/acnvmodeller.h"
#include "algo/tncnv/segmentmerge.h"
#include "base/errorformat.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "stats/cbs/segments.h"

namespace plx {

namespace {

// The option and file messages: those beginning with ':' follow the algo's name.
namespace text {
constexpr char kInvalidOption[] = ": invalid option";
constexpr char kMissingInterval[] = ": missing interval list or bed file.";
constexpr char kMissingSamples[] = ": required to specify tumor and normal sample name.";
constexpr char kMissingTanNormal[] = ": missing tangent normal input file";
constexpr char kMissingCnv[] = ": missing CNV variant call input file";
constexpr char kTumorNotInTanNormal[] = ": Tumor sample is not found in the tangent norm input file.";
constexpr char kPThresh[] = "pThresh should be between 0 and 1.";
constexpr char kMaxSnpIter[] = "Maximum SNP segmentation iteration has to be positive.";
constexpr char kMinSnpWidth[] = "Minimum SNP segmentation width has to be between 2 and 5.";
constexpr char kNoTumorHet[] =
    "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.";
constexpr char kTumorNotInBam[] = "Tumor sample not found in the input BAM file.";
constexpr char kNormalNotInBam[] = "Normal sample not found in the input BAM file.";
constexpr char kNormalPileup[] = "Failed to create normal pileup output file ";
constexpr char kTumorPileup[] = "Failed to create tumor pileup output file ";
}  // namespace text

// Names are matched by the bindings in parseOptions, so an option needs a row here and a handler
// there. The second field is 1 for an option with a value and 0 for the bare switch
// no_merge_neutral. The row with a null name ends the table.
const OptionSpec kTNcnvRows[] = {
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"debug", 1, 0, nullptr},
    {"tan_normal", 1, 0, "Input tangent normal file for the tumor sample."},
    {"cnv", 1, 0, "Input CNV variant call result file for the tumor sample."},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 30)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_raw_reads", 1, 0, "Minimum number of reads at a locus (default: 15)"},
    {"pThresh", 1, 0,
     "p-value threshold for binomial test for heterozygous SNPs in the normal sample  (default: "
     "0.05)"},
    {"no_merge_neutral", 0, 0, "Whether to merge neutral segments from the CNV result."},
    {"max_snp_iter", 1, 0, "Maximum number of iteration for SNP segmentation."},
    {"min_snp_width", 1, 0, "Mininum SNP segment width."},
    {"tumor_het", 1, 0, "Tumor pileup file."},
    {"num_copyratio_samples", 1, 0, "Number of copy ratio MCMC sampling iterations."},
    {"num_allelefraction_samples", 1, 0, "Number of allele fraction MCMC sampling iterations."},
    {"num_copyratio_burnin", 1, 0, "Number of copy ratio burn-ins to discard."},
    {"num_allelefraction_burnin", 1, 0, "Number of copy ratio burn-ins to discard."},
    {"copyratio_thresh", 1, 0,
     "Number of 95% credible interval widths to use for copy ratio segment merging."},
    {"allelefraction_thresh", 1, 0,
     "Number of 95% credible interval widths to use for allele fraction segment merging."},
    {"segment_merging_iter", 1, 0, "Maximum number of similar segment merging iterations."},
    {"resample_after_iterations", 1, 0, "Number of iterations after which MCMC sampling is updated."},
    {nullptr, 0, 0, nullptr},
};

// Every kept sampling iteration stores a copy of the segment means and of
// the outlier bit of every target: more iterations than this would take
// memory and hours that no run needs.
constexpr int64_t kMaxMcmcSamples = 100000;

// Does not return, so the code after a failed check may rely on what was checked without an else
// branch.
[[noreturn]] void fail(const std::string& message) {
    throwUntranslated<std::invalid_argument>(message);
}

}  // namespace

static TemplateAlgoBuilder<TNcnv> tncnvBuilder("TNcnv", "TNcnv");

// With help requested the constructor returns right after printing: tanNormal_ stays null and the
// paths stay empty. In a normal run the required inputs are checked here, before init() uses them
// without asking again.
TNcnv::TNcnv(AlgoContext* context, int argc, char** argv) : Algo(context, argv[0]) {
    supportedModes = int32_t(1) << kModeTraversal;
    if (helpRequested()) {
        OptionTable options({kTNcnvRows});
        std::fprintf(stderr, "Options for %s:\n", name.c_str());
        options.printUsage(stderr, nullptr);
        return;
    }
    // The parse moves optind past the options, and the output argument is looked up from there, so
    // these two calls cannot change places.
    parseOptions(argc, argv);
    outputPrefix_ = outputArgument(argc, argv, optind);
    if (!context->reference) fail(name + optiontext::kMissingReference);
    // Decides where the het sites come from. With reads the engines find them and processResult()
    // gathers them; without reads init() loads the tumour's from the --tumor_het file, and no het
    // files are written.
    noReads_ = context->reads == nullptr;
    if (s_.debug) printParameters(stderr);
    if (!context->intervals) fail(name + text::kMissingInterval);
    if (s_.tumorSample.empty() || s_.normalSample.empty()) fail(name + text::kMissingSamples);
    if (!tanNormal_) fail(name + text::kMissingTanNormal);
    if (cnvPath_.empty()) fail(name + text::kMissingCnv);
}

// Defined here because the header merely declares TargetWeightMatrix and Segments, and unique_ptr
// needs the complete types to delete them.
TNcnv::~TNcnv() = default;

void TNcnv::parseOptions(int argc, char** argv) {
    OptionTable options({kTNcnvRows});
    OptionBindings b(name);
    b.text("tumor_sample", s_.tumorSample)
        .text("normal_sample", s_.normalSample)
        .number("debug", s_.debug)
        .on("tan_normal",
            [this](const char* value) {
                // The file is read while the options are still being parsed, which is why the
                // constructor can test the pointer itself. The path is kept as well, for inputs()
                // to report.
                tanNormalPath_ = value;
                tanNormal_ = readCoverageFile(value, true);
            })
        .text("cnv", cnvPath_)
        .number("min_map_qual", s_.minMapQual)
        .number("min_base_qual", s_.minBaseQual)
        .number("min_raw_reads", s_.het.minRawReads)
        .on("pThresh",
            [this](const char* value) {
                s_.het.pThresh = std::strtod(value, nullptr);
                // Both bounds are allowed values: 0 and 1 pass, 1.01 and -0.01 throw.
                if (s_.het.pThresh > 1 || s_.het.pThresh < 0) fail(text::kPThresh);
            })
        .flag("no_merge_neutral", s_.noMergeNeutral)
        .on("max_snp_iter",
            [this](const char* value) {
                s_.maxSnpIter = int32_t(std::strtol(value, nullptr, 10));
                if (s_.maxSnpIter <= 0) fail(text::kMaxSnpIter);
            })
        .on("min_snp_width",
            [this](const char* value) {
                s_.minSnpWidth = int32_t(std::strtol(value, nullptr, 10));
                if (s_.minSnpWidth < 2 || s_.minSnpWidth > 5) fail(text::kMinSnpWidth);
            })
        .text("tumor_het", tumorHetPath_)
        .integer("num_copyratio_samples", s_.copyRatioSamples, 2, kMaxMcmcSamples)
        .integer("num_allelefraction_samples", s_.alleleFractionSamples, 2, kMaxMcmcSamples)
        .integer("num_copyratio_burnin", s_.copyRatioBurnIn, 0, kMaxMcmcSamples - 1)
        .integer("num_allelefraction_burnin", s_.alleleFractionBurnIn, 0, kMaxMcmcSamples - 1)
        .real("copyratio_thresh", s_.copyRatioThreshold)
        .real("allelefraction_thresh", s_.alleleFractionThreshold)
        .number("segment_merging_iter", s_.segmentMergingIter)
        .number("resample_after_iterations", s_.resampleAfterIterations)
        .whenUnknown([this](int) { fail(name + text::kInvalidOption); });
    options.parse(argc, argv, b);
    // Burn-in iterations are discarded: at least one sample must be kept.
    if (s_.copyRatioBurnIn >= s_.copyRatioSamples) {
        PLX_THROW(std::invalid_argument, "%s: --num_copyratio_burnin %d must be below --num_copyratio_samples %d",
                  name, s_.copyRatioBurnIn, s_.copyRatioSamples);
    }
    // Equal values are refused as well: --num_allelefraction_samples 100 with the default burn-in
    // of 100 would keep nothing. With 101 samples one iteration is left.
    if (s_.alleleFractionBurnIn >= s_.alleleFractionSamples) {
        PLX_THROW(std::invalid_argument,
                  "%s: --num_allelefraction_burnin %d must be below --num_allelefraction_samples %d", name,
                  s_.alleleFractionBurnIn, s_.alleleFractionSamples);
    }
}

void TNcnv::printParameters(std::FILE* f) const {
    std::fprintf(f, "cmdline = %s.\n", context->commandLine.c_str());
    std::fprintf(f, "tumor_sample = %s.\n", s_.tumorSample.c_str());
    std::fprintf(f, "normal_sample = %s.\n", s_.normalSample.c_str());
}

std::vector<std::string> TNcnv::outputs() const {
    std::vector<std::string> out = {outputPrefix_ + ".seg", outputPrefix_ + ".af.param",
                                    outputPrefix_ + ".cr.param"};
    // The same condition guards the writing in done(), and both build the two names from the
    // prefix. A change to a suffix has to be made in both places, or the reported outputs no
    // longer match the files.
    if (!noReads_) {
        out.push_back(outputPrefix_ + "_normal.het");
        out.push_back(outputPrefix_ + "_tumor.het");
    }
    return out;
}

std::vector<AlgoInput> TNcnv::inputs() const {
    std::vector<AlgoInput> files;
    if (!tanNormalPath_.empty()) files.push_back({"--tan_normal file", tanNormalPath_});
    if (!cnvPath_.empty()) files.push_back({"--cnv file", cnvPath_});
    if (!tumorHetPath_.empty()) files.push_back({"--tumor_het file", tumorHetPath_});
    return files;
}

// Brings the tangent-normal targets into reference order, takes the tumour's column and reads the
// copy-number segments against them, then settles the source of the het sites. done() relies on
// copyNumber_ and tumorColumn_ from here.
void TNcnv::init() {
    Algo::init();
    int column = -1;
    for (size_t j = 0; j < tanNormal_->sampleNames.size(); ++j) {
        // The loop runs on after a match, so if the sample name occurs twice the later column is
        // used.
        if (s_.tumorSample == tanNormal_->sampleNames[j]) column = int(j);
    }
    if (column < 0) fail(name + text::kTumorNotInTanNormal);
    targetsByContig_ = context->intervals->getTargets();

    // The tangent-normal targets in reference order: per contig its first
    // run of targets.
    std::vector<Contig> contigs;
    std::map<std::string, int> indexOf;
    context->reference->getContigs(contigs, indexOf);
    const std::vector<const IntervalEntry*>& all = tanNormal_->targets;
    std::map<std::string, size_t> firstRun;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i == 0 || std::strcmp(all[i]->contig, all[i - 1]->contig) != 0) {
            // emplace leaves an existing entry alone, so a contig that comes back later keeps its
            // first index. Targets on chr2, chr2, chr1, chr2 give chr2 -> 0 and chr1 -> 2; the
            // last target starts a second run and is left out.
            firstRun.emplace(all[i]->contig, i);
        }
    }
    tanNormalTargets_.clear();
    for (const Contig& c : contigs) {
        const auto run = firstRun.find(c.name);
        if (run == firstRun.end()) continue;
        // Copies one run and stops at the first target of another contig. With the reference order
        // chr1, chr2 the example above yields the targets 2, 0, 1. Contigs without targets add
        // nothing, and targets on contigs unknown to the reference are dropped.
        for (size_t i = run->second; i < all.size() && c.name == all[i]->contig; ++i) {
            tanNormalTargets_.push_back(all[i]);
        }
    }
    // The variable all refers to the matrix's own target list, so the new order is built
    // separately and handed over when complete. The column is fetched after the reordering because
    // readSegments takes targets and values side by side, and index i must mean the same target in
    // both.
    tanNormal_->reorderTargets(tanNormalTargets_);
    tumorColumn_ = tanNormal_->column(column);
    copyNumber_ = readSegments(s_.tumorSample.c_str(), cnvPath_.c_str(), tanNormal_->targets,
                               tumorColumn_.data());

    // Without reads there is no sample list to compare with, so this branch returns before the
    // sample checks below.
    if (noReads_) {
        if (tumorHetPath_.empty()) fail(text::kNoTumorHet);
        tumorSites_ = readTumorPileup(tumorHetPath_.c_str());
        return;
    }
    const std::vector<std::string>& samples = context->reads->mergedHeader->samples;
    auto has = [&](const std::string& s) {
        return std::find(samples.begin(), samples.end(), s) != samples.end();
    };
    if (!has(s_.tumorSample)) fail(text::kTumorNotInBam);
    if (!has(s_.normalSample)) fail(text::kNormalNotInBam);
}

std::unique_ptr<Algo::Engine> TNcnv::createEngine(AlgoContext* ctx) {
    return std::make_unique<Engine>(ctx, this);
}

// Appends one shard's sites to the run's lists. The cast is unchecked and relies on the results
// coming from this algo's own engines. Without reads the result is ignored, which keeps the sites
// that init() loaded from the pileup file unmixed.
void TNcnv::processResult(const Shard*, std::unique_ptr<Algo::Result> result) {
    if (noReads_) return;
    auto* r = static_cast<Result*>(result.get());
    normalSites_.insert(normalSites_.end(), std::make_move_iterator(r->normalSites.begin()),
                        std::make_move_iterator(r->normalSites.end()));
    tumorSites_.insert(tumorSites_.end(), std::make_move_iterator(r->tumorSites.begin()),
                       std::make_move_iterator(r->tumorSites.end()));
}

void TNcnv::dump(const char* base, const std::function<void(std::FILE*)>& write) const {
    // Diagnostics only, and only in the run's own temporary directory: a
    // file that cannot be made there is skipped.
    if (context->tempDir.empty()) return;
    std::string path;
    try {
        path = Algo::tempfile(context->tempDir, base, 0);
    } catch (const std::exception&) {
        return;
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    write(f);
    std::fclose(f);
}

// One segmentation pass: estimates a fraction per site with the model's current bias, removes
// sites that cannot be used, segments the rest and stores the ranges in model_.segments.
// Afterwards index i means the same site in orderedSites, siteTargets and snpSignal_.
void TNcnv::segmentSnps() {
    std::vector<double> estimates = model_.estimateSiteFractions(model_.meanBias);
    if (s_.debug) {
        dump("segmentation_signal", [&](std::FILE* f) {
            for (size_t i = 0; i < estimates.size(); ++i) {
                const HetSite& s = model_.orderedSites[i];
                std::fprintf(f, "%s\t%u\t%g\n", s.contig.c_str(), s.position, estimates[i]);
            }
        });
    }
    // A site without reads has no positive estimate and no log: it leaves
    // the model's sites too, so that segment indexes address the same sites.
    std::vector<size_t> drop;
    for (size_t i = 0; i < estimates.size(); ++i) {
        // Written as a negation so that NaN is dropped too; a test for <= 0 would let it through.
        if (!(estimates[i] > 0)) drop.push_back(i);
    }
    if (!drop.empty()) {
        model_.dropSites(drop);
        // Closes the gaps in place, which works because drop is in ascending order. Estimates 0.4,
        // 0, 0.3, NaN, 0.5 have drop = 1, 3 and become 0.4, 0.3, 0.5, in step with the sites left
        // in the model.
        size_t out = 0, next = 0;
        for (size_t i = 0; i < estimates.size(); ++i) {
            if (next < drop.size() && drop[next] == i) {
                ++next;
                continue;
            }
            estimates[out++] = estimates[i];
        }
        estimates.resize(out);
    }
    // Reached both when there were no sites to begin with and when the step above removed the last
    // one. The code below needs at least one site.
    if (model_.orderedSites.empty()) {
        PLX_THROW(std::runtime_error,
                  "TNcnv: no heterozygous site of normal sample %s has reads in tumor sample %s: "
                  "the allele fractions cannot be segmented",
                  s_.normalSample, s_.tumorSample);
    }
    // Segments is given a raw pointer into snpSignal_, so the old object goes before that buffer
    // is replaced, and the new one is built once the estimates have moved into their final place.
    snpSegments_.reset();
    snpSignal_ = std::move(estimates);
    snpSegments_ = std::make_unique<Segments>(model_.siteTargets, snpSignal_.data());
    snpSegments_->prepare(true, true);
    snpSegments_->segmentAll();
    model_.segments.clear();
    // Ranges are half-open: a segment with start 0 and end 12 holds 12 sites, the last at index
    // 11. Hence the end - 1 wherever the last site is looked up.
    for (const auto& seg : snpSegments_->segments) model_.segments.push_back({seg->start, seg->end});
    if (s_.debug) {
        dump("segments", [&](std::FILE* f) {
            for (const auto& seg : snpSegments_->segments) {
                std::fprintf(f, "%s\t%u\t%u\t%d\n", seg->contig.c_str(),
                             model_.orderedSites[size_t(seg->start)].position,
                             model_.orderedSites[size_t(seg->end - 1)].position,
                             seg->end - seg->start);
            }
        });
    }
}

// Alternates segmentation and model fitting, since the fractions being segmented depend on the
// model. It ends when a set of breakpoints has been seen before or after maxSnpIter passes, and
// leaves the latest pass in model_.segments and snpSegments_.
void TNcnv::segmentIteratively() {
    std::vector<std::vector<int32_t>> history;
    for (int32_t i = 0; i < s_.maxSnpIter; ++i) {
        segmentSnps();
        std::vector<int32_t> breakpoints;
        // The end of the last segment is no boundary between two segments and is left out. A
        // single segment therefore gives an empty list, which can repeat like any other.
        for (size_t k = 0; k + 1 < model_.segments.size(); ++k) {
            breakpoints.push_back(model_.segments[k].end);
        }
        // Looks through all earlier passes and not just the previous one, so results that swing
        // between A and B stop at the second A instead of using up the iterations.
        if (std::find(history.begin(), history.end(), breakpoints) != history.end()) break;
        history.push_back(std::move(breakpoints));
        // A fit here would have no segmentation after it. The default of 25 thus means at most 25
        // segmentations with 24 fits between them, and a limit of 1 means no fit at all.
        if (i + 1 == s_.maxSnpIter) break;
        model_.fit();
    }
    if (s_.debug) {
        std::fprintf(stderr, "SNP segmentation result:\n");
        for (size_t k = 0; k < model_.segments.size(); ++k) {
            const SiteRange& r = model_.segments[k];
            std::fprintf(stderr, "%u: %s %u -> %u\n", unsigned(k),
                         model_.orderedSites[size_t(r.first)].contig.c_str(),
                         model_.siteTargets[size_t(r.first)]->start,
                         model_.siteTargets[size_t(r.end - 1)]->end);
        }
    }
}

// Runs the modelling once the sites are gathered: writes the het files, segments the SNPs, joins
// them with the copy-number segments, then fits and merges. The files come first, so a path that
// cannot be written ends the run before the long sampling.
void TNcnv::done() {
    if (!noReads_) {
        const std::string normalPath = outputPrefix_ + "_normal.het";
        const std::string tumorPath = outputPrefix_ + "_tumor.het";
        // The return value is 0 on success and otherwise an errno value, which goes into the
        // message.
        if (const int err = writeHetSites(normalPath, normalSites_)) {
            fail(text::kNormalPileup + normalPath + ": " + std::strerror(err));
        }
        if (const int err = writeHetSites(tumorPath, tumorSites_)) {
            fail(text::kTumorPileup + tumorPath + ": " + std::strerror(err));
        }
    }
    // Has to happen before the copy-number runs are built below, because they take their start and
    // end from the segments as they are at that point.
    if (!s_.noMergeNeutral) copyNumber_->mergeNeutralSegments();
    // The model works on its own copy of the sites. Ordering and preparing precede the
    // segmentation, which reads the sites by index.
    model_.inputSites = tumorSites_;
    model_.orderSites();
    model_.prepare();
    if (s_.debug) std::fprintf(stderr, "Performing SNP segmentation.\n");
    segmentIteratively();
    if (s_.debug) {
        std::fprintf(stderr, "Number of SNP segments: %u.\n", unsigned(model_.segments.size()));
        std::fprintf(stderr, "Merging SNP and CNV segments.\n");
    }

    std::vector<SegmentRun> copyNumberRuns, snpRuns;
    for (const auto& seg : copyNumber_->segments) {
        // A run holds addresses of the target list and of the tumour's values, so neither may be
        // resized or replaced while runs are in use. The SNP runs below have a null in place of
        // the values.
        copyNumberRuns.push_back(
            {seg->contig, seg->start, seg->end, &copyNumber_->targets, tumorColumn_.data()});
    }
    for (const auto& seg : snpSegments_->segments) {
        snpRuns.push_back({seg->contig, seg->start, seg->end, &model_.siteTargets, nullptr});
    }
    std::vector<ACNVSegment> merged =
        mergeSnpAndCopyRatioSegments(model_, copyNumberRuns, snpRuns, s_.debug);
    // Trimming precedes the folding of small segments, so the target count tested there is that of
    // the trimmed segment. With the default width of 3 a segment left with 2 targets is folded and
    // one with 3 stays.
    for (ACNVSegment& s : merged) s.trim();
    merged = mergeSmallSegments(model_, std::move(merged), s_.minSnpWidth, s_.debug);
    if (s_.debug) {
        std::fprintf(stderr, "Number of segments after initial merging: %u.\n",
                     unsigned(merged.size()));
        std::fprintf(stderr, "Starts merging neighboring similar segments.\n");
    }

    ACNVModeller modeller(std::move(merged), &model_, s_.copyRatioSamples, s_.copyRatioBurnIn,
                          s_.alleleFractionSamples, s_.alleleFractionBurnIn);
    // The merging below compares segments by credible intervals, which come from sampling, so a
    // first fit has to precede it.
    modeller.fit();
    // With the defaults of 2 iterations and resampling after each, the order is fit, merge, fit,
    // merge, fit. A limit of 0 skips the loop, and the segments of the first fit are written
    // unmerged.
    for (int32_t i = 1; i <= s_.segmentMergingIter; ++i) {
        const size_t before = modeller.segments.size();
        modeller.mergeSimilarSegments(s_.copyRatioThreshold, s_.alleleFractionThreshold);
        if (s_.debug) {
            std::fprintf(stderr, "Iteration %d: before merging: %u segments, after merging: %u segments.\n",
                         i, unsigned(before), unsigned(modeller.segments.size()));
        }
        // An unchanged count is taken as the sign that nothing was merged. The fit before leaving
        // gives the output fresh samples for the final segments.
        if (modeller.segments.size() == before) {
            if (s_.debug) {
                std::fprintf(stderr, "Number of segments have converged. \n");
                std::fprintf(stderr, "Performing final model fitting.\n");
            }
            modeller.fit();
            break;
        }
        // The last permitted iteration ends with a fit whatever the resampling interval is, so no
        // segments are written with estimates from before their merge.
        if (i == s_.segmentMergingIter) {
            if (s_.debug) std::fprintf(stderr, "Performing final model fitting.\n");
            modeller.fit();
            break;
        }
        // The test for 0 comes first because it also guards the remainder against division by
        // zero. 0 means no fit between merges; 2 means one after iterations 2, 4 and so on.
        if (s_.resampleAfterIterations != 0 && i % s_.resampleAfterIterations == 0) modeller.fit();
    }
    modeller.writeOutputs(outputPrefix_, s_.tumorSample);
}

}  // namespace plx
