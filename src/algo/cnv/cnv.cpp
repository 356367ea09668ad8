/*
 * Turns read counts per target into one of three results: the counts alone, a panel of normals, or
 * the copy-number segments of one sample. The constructor reads the options and settles the output
 * paths, init() prepares the targets and the count matrix, processResult() adds up what the
 * engines counted, and done() writes the counts and then builds the panel or calls the segments.
 * Counts come from reads, from a coverage file, or from both joined in done(). Matrix rows follow
 * targetRows_, whose entries point into targetsByContig_, so both must stay as init() left them.
 */
#include "algo/cnv/cnv.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/segmentfile.h"
#include "algo/cnv/tangent.h"
#include "algo/optiontable.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "stats/cbs/segments.h"
#include "stats/cnvmath/debuglevel.h"

namespace plx {

namespace {

static TemplateAlgoBuilder<CNV> cnvBuilder("CNV", "CNV");

// The first number is 1 for the options whose value parseOptions() reads and 0 for its flags, so a
// new option needs a row here and a binding there. The row of nulls ends the table.
const OptionSpec kCnvRows[] = {
    {"target", 1, 0, "Target file (Required)"},
    {"target_padding", 1, 0, "Target padding. Default 250"},
    {"create_pon", 0, 0, "Create Panel of Normals from input BAMs"},
    {"create_coverage", 0, 0, nullptr},
    {"coverage", 1, 0, "Path to target coverage file."},
    {"pon", 1, 0, "Panel of Normals file"},
    {"min_median_target_percentile", 1, 0, nullptr},
    {"max_zero_sample_percentile", 1, 0, nullptr},
    {"max_zero_target_percentile", 1, 0, nullptr},
    {"outlier_median_sample_percentile", 1, 0, nullptr},
    {"truncate_percentile", 1, 0, nullptr},
    {"num_eigen_samples", 1, 0, nullptr},
    {"no_qc", 0, 0, nullptr},
    {"alpha", 1, 0, nullptr},
    {"nperm", 1, 0, nullptr},
    {"min_target_per_segment", 1, 0, nullptr},
    {"kmax", 1, 0, nullptr},
    {"nmin", 1, 0, nullptr},
    {"trim", 1, 0, nullptr},
    {"undo_splits", 1, 0, nullptr},
    {"undo_prune", 1, 0, nullptr},
    {"undo_SD", 1, 0, nullptr},
    {"outlier_cutoff", 1, 0, nullptr},
    {"neutral_threshold", 1, 0, nullptr},
    {"dump_pon", 0, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The first difference between the counted targets and a panel's.
std::string targetMismatch(const TargetWeightMatrix& counts, const std::vector<const IntervalEntry*>& panel) {
    // Sizes are compared first, so a panel of another length is reported by its count and not by
    // the first name that happens to be missing.
    if (panel.size() != counts.targets.size())
        return "it has " + std::to_string(panel.size()) + " targets, the input " + std::to_string(counts.targets.size());
    std::map<std::string, const IntervalEntry*> byName;
    for (const IntervalEntry* t : counts.targets) byName.emplace(t->name, t);
    auto place = [](const IntervalEntry& t) {
        // Starts are held 0-based and shown 1-based, ends are shown as held: start 99 and end 200
        // on chr1 read as chr1:100-200.
        return std::string(t.contig) + ":" + std::to_string(t.start + 1) + "-" + std::to_string(t.end);
    };
    for (const IntervalEntry* t : panel) {
        auto it = byName.find(t->name);
        if (it == byName.end()) return "the input has no target " + t->name;
        if (place(*it->second) != place(*t))
            return "target " + t->name + " lies at " + place(*t) + " in it and at " + place(*it->second) + " in the input";
    }
    // Reached when every panel target has a namesake at the same place, so what sameTargets()
    // refused is something this search does not look at, such as the order of the targets.
    return "the targets differ";
}

}  // namespace

CNV::CNV(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    supportedModes = 1;
    // Help returns before any option is parsed, which leaves outputPath_ empty; outputs() relies
    // on that to report no files.
    if (helpRequested()) {
        std::fprintf(stderr,
                     "Usage for %s: Two algo modes: \n  1. Create Panel of Normal:\n      driver -r reference.fasta -i "
                     "BAM_file1 [-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target "
                     "target.bed \\\n         --create_pon output_PoN.h5\n  2. Call Copy Number Variant:\n      driver "
                     "-r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n         --algo %s "
                     "[algo_options] --target target.bed \\\n         --pon input_pon.h5 output_vcall\n  \nAlgo "
                     "options:\n",
                     name.c_str(), name.c_str(), name.c_str());
        OptionTable options({kCnvRows});
        options.printUsage(stderr, nullptr);
        return;
    }
    parseOptions(argc, argv);
    // The defaults pass, as 200 is above 4 * 25 = 100. Raising kmax alone to 50 gives 200 <= 200
    // and throws, so the two options have to be moved together.
    if (nmin_ <= 4 * kmax_) throwUntranslated<std::invalid_argument>(name + ": nmin should be larger than 4 * kmax.");
    // optind is where option parsing stopped, so this has to come after parseOptions().
    outputPath_ = outputArgument(argc, argv, optind);
    if (!context->reference) throwUntranslated<std::invalid_argument>(name + optiontext::kMissingReference);
    // Without reads the engines count nothing and init() takes samples and counts from the
    // coverage file, which is why a missing --coverage is refused below.
    noReadInput = context->reads == nullptr;
    // With create_pon too, the panel goes to the output path: the counts
    // must not be overwritten by it.
    if (createCoverage_ && !createPon_) {
        // Here the counts are the result and take the output path itself. In the other modes they
        // go beside it: an output calls.seg puts them in calls.seg.targetWeights.
        coverageOutputPath_ = outputPath_;
    } else if (createCoverage_ || createPon_ || !ponPath_.empty()) {
        coverageOutputPath_ = outputPath_ + ".targetWeights";
    } else {
        throwUntranslated<std::invalid_argument>(
            "You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create Panel "
            "of Normals.");
    }
    if (noReadInput && coverageInputPath_.empty())
        throwUntranslated<std::invalid_argument>(
            name + ": You need to specify either the input BAM file(s) or input target weight file (use --coverage "
                   "algo option).");
    if (cnvDebugLevel) printParameters();
    // Only the --target handler creates targetList_, so null means the option was not given.
    if (!targetList_) throwUntranslated<std::invalid_argument>(name + ": missing target file.");
}

CNV::~CNV() = default;

// The names and conditions here repeat by hand those used in init(), done(),
// createPanelOfNormals() and callCopyNumber(); a file added to one of them has to be added here as
// well.
std::vector<std::string> CNV::outputs() const {
    if (outputPath_.empty()) return {};
    std::vector<std::string> files = {coverageOutputPath_};
    if (createCoverage_ && !createPon_) return files;
    files.push_back(outputPath_);
    const auto add = [&](const std::string& prefix, std::initializer_list<const char*> suffixes) {
        for (const char* suffix : suffixes) files.push_back(cnvFileName(prefix.c_str(), suffix));
    };
    const auto addPanelDump = [&](const std::string& prefix) {
        add(prefix, {"_inverse.txt", "_reduced_counts.txt", "_reduced_counts_inverse.txt",
                     "_singular.txt", "_targetVar.txt", "_targetFactor.txt",
                     "_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt"});
    };
    const auto addTangent = [&](const std::string& prefix) {
        add(prefix, {".tn.tsv"});
        if (cnvDebugLevel) add(prefix, {".betaHats.txt", ".preTangent.txt"});
    };
    if (createPon_) {
        // The QC files need both debug output and the QC pass, because with no_qc the block that
        // writes them is skipped.
        if (cnvDebugLevel && !noQc_) {
            files.push_back(outputPath_ + ".QC.logNorm.txt");
            files.push_back(outputPath_ + ".QC.norm.txt");
            addTangent(outputPath_ + ".QC");
            addPanelDump(outputPath_ + ".QC");
        }
        if (cnvDebugLevel) {
            addPanelDump(outputPath_);
            addTangent(outputPath_);
        }
        return files;
    }
    // A calling run writes its tangent result whatever the debug level, whereas a panel run writes
    // one only with debug output.
    addTangent(outputPath_);
    // The suffix is joined without a dot, exactly as in callCopyNumber(): calls.seg gives
    // calls.segfnt.txt.
    if (cnvDebugLevel) files.push_back(outputPath_ + "fnt.txt");
    if (dumpPon_) addPanelDump(outputPath_ + ".pon");
    return files;
}

std::vector<AlgoInput> CNV::inputs() const {
    std::vector<AlgoInput> files;
    if (!targetPath_.empty()) files.push_back({"--target file", targetPath_});
    if (!coverageInputPath_.empty()) files.push_back({"--coverage file", coverageInputPath_});
    if (!ponPath_.empty()) files.push_back({"--pon file", ponPath_});
    return files;
}

// Handlers are bound first and run by options.parse() on the last line. They hold references to
// the members they fill, so a member keeps its default from the class when its option is not
// given.
void CNV::parseOptions(int argc, char** argv) {
    OptionTable options({kCnvRows});
    OptionBindings b(name);
    // Binds an integer option. With ranged false, min and max are ignored and only the limits of
    // the type apply. EINVAL stands for text that is no number, ERANGE for a number outside the
    // limits, and each gets its own message.
    auto integer = [&](const char* option, int32_t& field, bool ranged, int32_t min, int32_t max) {
        b.on(option, [this, option, &field, ranged, min, max](const char* value) {
            const int rc = ranged ? parseIntInRange(value, min, max, &field) : parseInt(value, &field);
            if (rc == EINVAL) PLX_THROW(std::invalid_argument, "%s: Invalid %s value %s.\n", name, option, value);
            if (rc == ERANGE && !ranged)
                PLX_THROW(std::invalid_argument, "%s: %s value %s is out of range.\n", name, option, value);
            if (rc == ERANGE) {
                char range[96];
                // INT32_MAX as upper limit means no real limit, so the message names the lower one
                // only: --nperm 50 is reported as not an integer >= 100.
                if (max == INT32_MAX) {
                    std::snprintf(range, sizeof range, "not an integer >= %d", min);
                } else {
                    std::snprintf(range, sizeof range, "out of range [%d, %d]", min, max);
                }
                PLX_THROW(std::invalid_argument, "%s: %s value %s is %s.\n", name, option, value, range);
            }
        });
    };
    // The counterpart of integer() for doubles; a ranged option always has two real limits here,
    // so the message shows both.
    auto real = [&](const char* option, double& field, bool ranged, double min, double max) {
        b.on(option, [this, option, &field, ranged, min, max](const char* value) {
            const int rc = ranged ? parseDoubleInRange(value, min, max, &field) : parseDouble(value, &field);
            if (rc == EINVAL) PLX_THROW(std::invalid_argument, "%s: Invalid %s value %s.\n", name, option, value);
            if (rc == ERANGE && !ranged)
                PLX_THROW(std::invalid_argument, "%s: %s value %s is out of range.\n", name, option, value);
            if (rc == ERANGE) {
                char range[96];
                std::snprintf(range, sizeof range, "out of range [%f, %f]", min, max);
                PLX_THROW(std::invalid_argument, "%s: %s value %s is %s.\n", name, option, value, range);
            }
        });
    };
    b.on("target",
         [this](const char* value) {
             // The file is loaded while the options are still being parsed, against the contigs of
             // the reference. If the option is repeated, the last file replaces the list and the
             // path together.
             targetPath_ = value;
             targetList_ = std::make_unique<IntervalList>();
             if (!targetList_->load(value, referenceContigs()))
                 PLX_THROW(std::invalid_argument, "%s: Failed to load the target file %s.\n", name, value);
         })
        .flag("create_pon", createPon_)
        .flag("create_coverage", createCoverage_)
        .text("coverage", coverageInputPath_)
        .text("pon", ponPath_)
        .flag("no_qc", noQc_)
        .flag("dump_pon", dumpPon_)
        .on("undo_splits",
            [this](const char* value) {
                // Without this option undoSplits_ stays empty and is handed to the segmentation
                // that way.
                if (std::strcmp(value, "prune") != 0 && std::strcmp(value, "sdundo") != 0)
                    throwUntranslated<std::invalid_argument>(name +
                                                             ": undoSplits option can only be 'prune' or 'sdundo'.");
                undoSplits_ = value;
            })
        .whenUnknown([this](int) { throwUntranslated<std::invalid_argument>(name + ": invalid option"); });
    integer("target_padding", padding_, true, 0, INT32_MAX);
    real("min_median_target_percentile", minMedianTargetPercentile_, true, 0, 100);
    real("max_zero_sample_percentile", maxZeroSamplePercentile_, true, 0, 100);
    real("max_zero_target_percentile", maxZeroTargetPercentile_, true, 0, 100);
    real("outlier_median_sample_percentile", outlierMedianSamplePercentile_, true, 0, 50);
    real("truncate_percentile", truncatePercentile_, true, 0, 49);
    integer("num_eigen_samples", numEigenSamples_, false, 0, 0);
    real("alpha", alpha_, false, 0, 0);
    integer("nperm", nperm_, true, 100, INT32_MAX);
    integer("min_target_per_segment", minTargetPerSegment_, true, 2, 5);
    integer("kmax", kmax_, false, 0, 0);
    integer("nmin", nmin_, false, 0, 0);
    real("trim", trim_, false, 0, 0);
    real("undo_prune", undoPrune_, false, 0, 0);
    integer("undo_SD", undoSD_, true, 1, INT32_MAX);
    real("outlier_cutoff", outlierCutoff_, false, 0, 0);
    real("neutral_threshold", neutralThreshold_, false, 0, 0);
    // This sets a variable shared with the CNV math code and not a member, so it holds for the
    // whole process.
    integer("debug", cnvDebugLevel, false, 0, 0);
    options.parse(argc, argv, b);
}

void CNV::printParameters() const {
    std::fprintf(stderr, "cmdline = %s.\n", context->commandLine.c_str());
    std::fprintf(stderr, "target = %s.\n", targetPath_.c_str());
    std::fprintf(stderr, "padding = %d.\n", padding_);
    std::fprintf(stderr, "createPON = %s.\n", createPon_ ? "True" : "False");
    std::fprintf(stderr, "pon = %s.\n", ponPath_.c_str());
    std::fprintf(stderr, "minTargetMedianPercentile = %g.\n", minMedianTargetPercentile_);
    std::fprintf(stderr, "max_zero_percentile_by_sample = %g.\n", maxZeroSamplePercentile_);
    std::fprintf(stderr, "max_Zero_percentile_by_target = %g.\n", maxZeroTargetPercentile_);
    std::fprintf(stderr, "outlier_sample_median_percentile = %g.\n", outlierMedianSamplePercentile_);
    std::fprintf(stderr, "truncate_percentile = %g.\n", truncatePercentile_);
    std::fprintf(stderr, "numEigenSamples = %d.\n", numEigenSamples_);
    std::fprintf(stderr, "output file = %s.\n", outputPath_.c_str());
    std::fprintf(stderr, "targetWeights = %s.\n", coverageOutputPath_.c_str());
}

// The pointer leads into targetsByContig_, which the engines read while counting; it stays valid
// because the map is not changed after init().
const std::vector<IntervalEntry>* CNV::targetsOfContig(const char* contig) const {
    auto it = targetsByContig_.find(contig);
    return it == targetsByContig_.end() ? nullptr : &it->second;
}

void CNV::init() {
    Algo::init();
    // Overlapping targets are cut at their midpoint below; say so.
    for (auto& [contig, entries] : targetList_->getTargets()) {
        // This runs before padding, so overlaps that only the padding creates are not reported.
        // Targets that merely touch, such as 100-200 and 200-300, do not count as overlapping.
        for (size_t i = 1; i < entries.size(); ++i)
            if (entries[i].start < entries[i - 1].end)
                PLX_PRINT_ERROR("Invalid input bed file with overlapping intervals between target %s and %s.\n",
                                entries[i - 1].name.c_str(), entries[i].name.c_str());
    }
    // Padding has to come before the split, so that the overlaps it creates are cut too. With a
    // padding of 250, targets 1000-1100 and 1300-1400 grow to 750-1350 and 1050-1650, and the cut
    // at 1200 leaves 750-1200 and 1200-1650.
    targetList_->pad(padding_);
    targetList_->splitOverlaps();
    targetsByContig_ = targetList_->getTargets();

    std::vector<Contig> contigs;
    std::map<std::string, int> indexOf;
    context->reference->getContigs(contigs, indexOf);
    // Rows are numbered along the contigs of the reference, not in the order of the target file.
    // Targets with nothing left between start and end get no row.
    for (const Contig& contig : contigs) {
        auto it = targetsByContig_.find(contig.name);
        if (it == targetsByContig_.end()) continue;
        for (const IntervalEntry& t : it->second) {
            if (t.start >= t.end) continue;
            if (t.name.empty())
                PLX_THROW(std::invalid_argument, "Target name cannot be empty in the input bed file. Exiting.");
            // The engines find a target's row by its name, so two targets of one name would have
            // their reads added to the same row.
            if (targetIndex.count(t.name)) PLX_THROW(std::invalid_argument, "Target name %s is not unique.", t.name);
            targetIndex.emplace(t.name, static_cast<int>(targetRows_.size()));
            // The address is of an entry in targetsByContig_, so that map must not be reassigned
            // once rows exist.
            targetRows_.push_back(&t);
        }
    }
    numTargets = targetIndex.size();

    if (!coverageInputPath_.empty()) loadedCoverage_ = readCoverageFile(coverageInputPath_.c_str(), false);
    if (noReadInput) {
        sampleNames_ = loadedCoverage_->sampleNames;
        numSamples = sampleNames_.size();
        for (size_t j = 0; j < numSamples; ++j) sampleIndex[sampleNames_[j]] = static_cast<int>(j);
    } else {
        // Reads of a read group with an empty sample name would be counted
        // for a sample without a name, whose segment file nothing tells apart.
        const MergedBamHeader& header = *context->reads->mergedHeader;
        for (size_t i = 0; i < header.inputs.size() && i < header.readGroupIds.size(); ++i)
            for (const auto& [id, index] : header.readGroupIds[i])
                if (header.readGroups[index].sample.empty())
                    PLX_THROW(std::invalid_argument, "%s: read group %s of input %s has an empty sample name (SM).",
                              name, id, header.inputs[i]->path);
        sampleNameStore_ = header.samples;
        // Sorting comes before the loop below takes pointers to the strings, since moving the
        // strings afterwards would leave those pointers wrong. It also makes the column order
        // independent of the order of samples in the header.
        std::sort(sampleNameStore_.begin(), sampleNameStore_.end(),
                  [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
        for (const std::string& s : sampleNameStore_) {
            sampleIndex[s] = static_cast<int>(sampleNames_.size());
            sampleNames_.push_back(s.c_str());
        }
        numSamples = sampleNames_.size();
        // The matrix gets its size here, so the rows and the samples must both be numbered by now.
        coverage_ = std::make_unique<TargetWeightMatrix>(static_cast<int>(numTargets), static_cast<int>(numSamples));
        coverage_->sampleNames = sampleNames_;
        coverage_->targets = targetRows_;
    }
    // done() may append the file's columns to the counted ones, which makes sense only if both
    // matrices have the same targets in their rows.
    if (loadedCoverage_ && !loadedCoverage_->sameTargets(targetRows_, true))
        PLX_THROW(std::invalid_argument, "ERROR: Input bed file does not match targets in the coverage file.");
    TargetWeightMatrix& counts = coverage_ ? *coverage_ : *loadedCoverage_;
    // One sample from reads is refused only when no coverage file was given, because such a file
    // can bring the others.
    if (createPon_) {
        if (!loadedCoverage_ && numSamples == 1)
            PLX_THROW(std::invalid_argument,
                      "ERROR: Need more than one sample to create a Panel of Normals. Recommend at least 40 samples.");
    } else if (!createCoverage_) {
        if (numSamples > 1)
            PLX_THROW(std::invalid_argument, "ERROR: Only a single-sample BAM file is supported for CNV call.");
        // The segment file at the output path holds one sample.
        if (loadedCoverage_ && !noReadInput && numSamples + loadedCoverage_->cols > 1)
            PLX_THROW(std::invalid_argument,
                      "ERROR: Only a single sample is supported for CNV call, but the coverage file %s adds %u "
                      "to the %u of the input BAM files.",
                      coverageInputPath_, static_cast<unsigned>(loadedCoverage_->cols),
                      static_cast<unsigned>(numSamples));
        // The panel is opened already here, so that one with other targets ends the run before any
        // read is counted. The comparison uses rawTargets, the list the panel had before its
        // filters dropped any target.
        panel_ = std::make_unique<PanelOfNormals>(ponPath_.c_str());
        if (dumpPon_) panel_->dump((outputPath_ + ".pon").c_str(), &outputs_);
        if (!counts.sameTargets(panel_->rawTargets, false))
            PLX_THROW(std::invalid_argument, "ERROR: Input target list does not match that in the Panel of Normals %s: %s.",
                      ponPath_, targetMismatch(counts, panel_->rawTargets));
    }
    if (!noReadInput) {
        std::fprintf(stderr, "Sample list (total %u):\n", static_cast<unsigned>(numSamples));
        if (cnvDebugLevel)
            for (size_t j = 0; j < numSamples; ++j) std::fprintf(stderr, "%d. %s\n", static_cast<int>(j + 1), sampleNames_[j]);
    }
    std::fprintf(stderr, "Target list (total %u).\n", static_cast<unsigned>(numTargets));
}

// Only targets that were hit appear in a result, and one target can be hit from several shards,
// hence adding and not assigning. Without read input coverage_ is null, but the engines then
// return empty maps and the loop does not touch it.
void CNV::processResult(const Shard*, std::unique_ptr<Algo::Result> result) {
    auto* r = static_cast<Result*>(result.get());
    for (const auto& [row, counts] : r->counts)
        for (size_t c = 0; c < counts.size(); ++c) coverage_->set(row, static_cast<int>(c), coverage_->get(row, static_cast<int>(c)) + counts[c]);
}

void CNV::done() {
    // The file's samples join before anything is written, so the counts on disk and the panel
    // cover the same columns.
    if (loadedCoverage_ && !noReadInput) {
        coverage_->appendSamples(*loadedCoverage_);
        sampleNames_ = coverage_->sampleNames;
        numSamples = sampleNames_.size();
    }
    TargetWeightMatrix& counts = coverage_ ? *coverage_ : *loadedCoverage_;
    // Written before the division below, so the file holds counts and not fractions, and can be
    // given back through --coverage.
    counts.writeCoverageFile(outputs_.aside(coverageOutputPath_).c_str());
    if (createPon_) {
        // Fractions of each sample's total; a sample without reads has none.
        for (int j = counts.cols - 1; j >= 0; --j) {
            int32_t total = 0;
            for (int i = 0; i < counts.rows; ++i) total = static_cast<int32_t>(total + counts.get(i, j));
            if (total == 0) {
                PLX_PRINT_ERROR("Warning: sample %s has no reads on the targets and is left out of the Panel of Normals.\n",
                                counts.sampleNames[j]);
                // Columns are visited from the last to the first, so a removal does not shift
                // those still to come.
                counts.removeColumn(j);
                continue;
            }
            // Counts of 30, 50 and 20 have the total 100 and become 0.3, 0.5 and 0.2, which makes
            // samples of different depth comparable.
            const float divisor = static_cast<float>(total);
            for (int i = 0; i < counts.rows; ++i) counts.set(i, j, counts.get(i, j) / divisor);
        }
        createPanelOfNormals();
    } else if (!createCoverage_) {
        // callCopyNumber() reorders and rescales the matrix it is given, so it works on a copy.
        auto copy = counts.clone();
        callCopyNumber(*copy);
    }
    filtered_.reset();
    panel_.reset();
    // Reached only if nothing above threw; files set aside by a failed run are not committed.
    outputs_.commit();
}

// Works in two passes over the sample fractions: an optional QC pass that only decides which
// samples to drop, then the pass that builds the panel to be saved. Both start from m, which has
// lost its low-median targets by then.
void CNV::createPanelOfNormals() {
    TargetWeightMatrix& m = coverage_ ? *coverage_ : *loadedCoverage_;
    auto checkLeft = [&m] {
        if (m.cols == 0)
            PLX_THROW(std::runtime_error,
                      "All samples are removed. No samples left to create Panel of Normals. Exiting...\n");
        if (m.rows == 0)
            PLX_THROW(std::runtime_error,
                      "All targets are removed. No targets left to create Panel of Normals. Exiting...\n");
    };
    checkLeft();
    // Taken before the filter shrinks the matrix: 12 samples on 5000 targets give min(20, 12,
    // 5000) = 12.
    const int qcEigenSamples = std::min({20, m.cols, m.rows});
    // The factors are later paired by index with the rows of m, in callCopyNumber(), so m must
    // keep its rows in this order from here on.
    std::vector<double> factors = m.filterLowMedianTargets(minMedianTargetPercentile_);
    checkLeft();
    const std::vector<const IntervalEntry*> rowsCopy = targetRows_;
    if (!noQc_) {
        // The stricter filters run on a clone, so the targets and samples they drop are still in m
        // for the second pass.
        auto n = m.clone();
        n->filterAndNormalize(maxZeroSamplePercentile_, maxZeroTargetPercentile_, outlierMedianSamplePercentile_,
                              truncatePercentile_);
        checkLeft();
        std::fprintf(stderr, "Starting QC with %d eigen-samples.\n", qcEigenSamples);
        auto qcPanel = buildPanel(*n, qcEigenSamples);
        std::fprintf(stderr, "SVD is done. Starting to apply PoN to calculate tangent normals.\n");
        auto t = m.clone();
        // The clone of m still has targets that n has lost; its rows must be those of the panel
        // before the two can be combined.
        t->reorderTargets(n->targets);
        auto result = tangentNormalize(*t, *qcPanel);
        qcPanel->targetVariances = result->tangentNormalized->rowStdDev(true);
        std::fprintf(stderr, "Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n");
        qcPanel->targetFactors = factors;
        qcPanel->logNormals = n.get();
        qcPanel->fntControlMatrix = &m;
        qcPanel->rawTargets = rowsCopy;
        const std::vector<const char*> suspicious = findSuspiciousSamples(*result);
        if (!suspicious.empty()) {
            std::fprintf(stderr, "%u sample columns are removed.\n", static_cast<unsigned>(suspicious.size()));
            for (const char* s : suspicious) {
                // The name is copied first, so that the second removal does not depend on a string
                // belonging to a matrix that the first one changed.
                const std::string sampleName = s;
                m.removeSample(sampleName.c_str());
                n->removeSample(sampleName.c_str());
            }
        }
        if (cnvDebugLevel) {
            std::fprintf(stderr, "Saving QC results into %s.\n", (outputPath_ + ".QC.*").c_str());
            n->writeText(outputs_.aside(outputPath_ + ".QC.logNorm.txt").c_str(), "", {});
            m.writeText(outputs_.aside(outputPath_ + ".QC.norm.txt").c_str(), "", {});
            result->write((outputPath_ + ".QC").c_str(), &outputs_);
            qcPanel->dump((outputPath_ + ".QC").c_str(), &outputs_);
        }
        if (m.cols == 0)
            std::fprintf(stderr, "All samples are removed. No samples left to create Panel of Normals. Exiting...\n");
    }
    // The filters start again from m without the suspicious samples, since percentiles over fewer
    // samples can select differently. The result is a member because panel_ keeps a pointer to it.
    filtered_ = m.clone();
    filtered_->filterAndNormalize(maxZeroSamplePercentile_, maxZeroTargetPercentile_, outlierMedianSamplePercentile_,
                                  truncatePercentile_);
    checkLeft();
    panel_ = buildPanel(*filtered_, numEigenSamples_);
    std::fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
                 panel_->numEigenSamples);
    auto t = m.clone();
    t->reorderTargets(filtered_->targets);
    auto result = tangentNormalize(*t, *panel_);
    // The clone is no longer needed once result exists, and a full matrix is worth freeing before
    // the rest.
    t.reset();
    std::fprintf(stderr, "Calculating target variances.\n");
    panel_->targetVariances = result->tangentNormalized->rowStdDev(false);
    panel_->targetFactors = factors;
    // The panel does not own these two matrices; both must stay alive and unchanged until it has
    // been saved.
    panel_->logNormals = filtered_.get();
    panel_->fntControlMatrix = &m;
    panel_->rawTargets = rowsCopy;
    std::fprintf(stderr, "Saving panel of normals to %s.\n", outputPath_.c_str());
    if (cnvDebugLevel) {
        panel_->dump(outputPath_.c_str(), &outputs_);
        result->write(outputPath_.c_str(), &outputs_);
    }
    // Saving comes last because the variances, factors and target lists are filled in only after
    // the panel is built.
    panel_->save(outputPath_.c_str());
}

// Brings the sample onto the panel's targets and scale, removes the noise the panel explains, then
// segments what is left. panel_ must have been loaded by init().
void CNV::callCopyNumber(TargetWeightMatrix& t) {
    t.reorderTargets(panel_->logNormals->targets);
    std::map<std::string, double> factorOf;
    const auto& fntTargets = panel_->fntControlMatrix->targets;
    // Factors follow the rows of fntControlMatrix, while t now follows those of logNormals, which
    // can be fewer. The map by name bridges the two orders.
    for (size_t i = 0; i < fntTargets.size() && i < panel_->targetFactors.size(); ++i)
        factorOf[fntTargets[i]->name] = panel_->targetFactors[i];
    for (int i = 0; i < t.rows; ++i) {
        auto it = factorOf.find(t.targets[i]->name);
        const double factor = it == factorOf.end() ? 0 : it->second;
        for (int j = 0; j < t.cols; ++j) t.set(i, j, t.get(i, j) / factor);
    }
    auto result = tangentNormalize(t, *panel_);
    if (cnvDebugLevel) t.writeCoverageFile(outputs_.aside(outputPath_ + "fnt.txt").c_str());
    result->write(outputPath_.c_str(), &outputs_);
    // One sample's values lie next to each other, so sample j starts at j * rows. The array has to
    // outlive the Segments objects, which are given a pointer into it.
    const std::vector<double> values = result->tangentNormalized->columnMajorArray();
    std::vector<Contig> contigs;
    std::map<std::string, int> indexOf;
    context->reference->getContigs(contigs, indexOf);
    std::vector<std::string> contigOrder;
    for (const Contig& c : contigs) contigOrder.push_back(c.name);
    const int rows = result->tangentNormalized->rows;
    // init() lets at most one sample through to this point, so the output path is written no more
    // than once.
    for (int j = 0; j < t.cols; ++j) {
        Segments segments(result->input->targets, values.data() + static_cast<size_t>(j) * rows);
        segments.setParameters(minTargetPerSegment_, nperm_, kmax_, nmin_, undoSplits_, alpha_, eta_, trim_,
                               undoPrune_, undoSD_);
        // The order matters: the data are prepared, then split into segments, and only finished
        // segments can be called against the two thresholds.
        segments.prepare(true, false);
        segments.segmentAll();
        segments.callSegments(outlierCutoff_, neutralThreshold_);
        writeSegments(segments, outputs_.aside(outputPath_).c_str(), t.sampleNames[j], contigOrder);
    }
}

}  // namespace plx
