// The VOrez algo: options, sample checks, the outputs and their joining in
// genome order, the merge mode and the registration.
#include "algo/vorez/vorez.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/optiontable.h"
#include "algo/partialvcfs.h"
#include "algo/redact.h"
#include "algo/vcall/variantcallalgo.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/settings.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"
#include "readdata/vcf/partialfiles.h"

namespace plx {

// Entry i here and entry i of kFailureDescriptions form one FILTER definition in buildVcfHeader,
// so a reason must be added, removed or moved at the same index in both arrays.
const char* const kFailureNames[kFailureReasons] = {
    "fstar_tumor_lod",
    "nearby_gap_events",
    "possible_contamination",
    "germline_risk",
    "normal_lod",
    "alt_allele_in_normal",
    "clustered_read_position",
    "strand_artifact",
    "poor_mapping_region_mapq0",
    "poor_mapping_region_alternate_allele_mapq",
    "seen_in_panel_of_normals",
    "triallelic_site",
};

// The texts carry their own double quotes because they go to the header definitions already
// quoted, as the PASS and REJECT descriptions in buildVcfHeader do.
const char* const kFailureDescriptions[kFailureReasons] = {
    "\"Rejected due to low fstar tumor lod\"",
    "\"Rejected due to nearby indels\"",
    "\"Rejected due to possible contamination\"",
    "\"Rejected due to germline risk\"",
    "\"Rejected due to low normal lod\"",
    "\"Rejected due to alt allele in normal\"",
    "\"Rejected due to clustered read position\"",
    "\"Rejected due to strand artifact\"",
    "\"Rejected due to too many mapq0 reads in poor_mapping_region\"",
    "\"Rejected due to low alternate_allele_mapq in poor_mapping_region\"",
    "\"Rejected due to panel_of_normals has the same variant\"",
    "\"Rejected due to triallelic site\"",
};

namespace {

// The constructor uses these rows for the help text and parseOptions uses them to parse, while the
// fields and ranges are bound by name in parseOptions, so a new option needs an entry in both
// places. The defaults quoted in the help are plain text that the parser does not read: a default
// changed elsewhere has to be changed here by hand. The row of nulls ends the table.
const OptionSpec kVOrezRows[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"call_stats_out", 1, 0, "Call stats output file"},
    {"stdcov_out", 1, 0, "Standard coverage output file"},
    {"q20cov_out", 1, 0, "Q20 coverage output file"},
    {"power_out", 1, 0, "Power output file"},
    {"tumor_depth_out", 1, 0, "Tumor read depth output file"},
    {"normal_depth_out", 1, 0, "Normal read depth output file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"pon_sample", 1, 0, "Sample name used in PON mode"},
    {"out_only_pass", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumor LOD for candidate selection (default: 4.0)"},
    {"min_tumor_lod", 1, 0, "Minimum tumor LOD (default: 6.3)"},
    {"contamination_frac", 1, 0, "Estimated contamination fraction (default: 0.02)"},
    {"min_cell_mutation_frac", 1, 0, "Minimum fraction of mutated cells (default: 0)"},
    {"min_normal_lod", 1, 0, "Minimum normal LOD (default: 2.2)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normal LOD at dbSNP locus (default: 5.5)"},
    {"min_normal_allele_frac", 1, 0, "Minimum normal allele fraction (default: 0)"},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumor allele frac (default: 0.005)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 5)"},
    {"max_indel", 1, 0, "Maximum number of reads with nearby indel (default: 3)"},
    {"max_read_clip_frac", 1, 0, "Maximum ratio of softclip reads (default: 0.3)"},
    {"max_mapq0_frac", 1, 0, "Maximum ratio of mapqual 0 reads (default: 0.5)"},
    {"min_pir_median", 1, 0, "Minimum median of in-read-offset (default: 10.)"},
    {"min_pir_mad", 1, 0, "Minimum MAD of in-read-offset (default: 3.)"},
    {"max_alt_mapq", 1, 0, "Minimum tumor max mapqual of alt allele reads\n(default: 20)"},
    {"max_normal_alt_cnt", 1, 0, "Maximum number of normal alt allele reads (default: 2)"},
    {"max_normal_alt_qsum", 1, 0, "Maximum normal alt allele qual score sum (default: 20)"},
    {"max_normal_alt_frac", 1, 0, "Maximum normal alt allele fraction (default: 0.03)"},
    {"power_allele_frac", 1, 0, "Allele frac used in power calc (default: 0.3)"},
    {"out_all_locus", 0, 0, nullptr},
    {"out_all_allele", 0, 0, nullptr},
    {"verbose_wiggle_file", 0, 0, nullptr},
    {"more_info_in_vcf", 0, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"merge_vcf", 0, 0, nullptr},
    {"merge_txt", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Indexed by output slot. The null entry is the slot without an option of its own: the VCF path
// comes from the first positional argument instead, and parseOptions skips the null when it binds
// the names.
const char* const kSlotOptions[kSlots] = {"call_stats_out",  nullptr,          "stdcov_out",
                                          "q20cov_out",      "power_out",      "tumor_depth_out",
                                          "normal_depth_out"};

// One size for all four power tables, which the constructor fills once the options are known.
constexpr int kPowerTableSize = 1024;
// The power tables' error rate: 0.001 in single precision.
constexpr double kPowerError = double(0.001f);
constexpr size_t kCopyBlock = 16384;

// Copies from the current position of one stream to the current position of the other, so repeated
// calls append. A short write throws with the path of the output. Both handles stay open, also on
// a throw: closing them is the caller's job.
void copyFile(const std::string& algo, std::FILE* in, std::FILE* out, const std::string& outPath) {
    char buffer[kCopyBlock];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
        if (std::fwrite(buffer, 1, n, out) != n) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", algo, outPath,
                      std::strerror(errno));
        }
    }
}

// The call-stats table's first line: this tag and the algo name.
constexpr char kCallStatsTag[] = "##plenrix ";

// The message ends with the text for the current errno, so call this straight after the failing
// call. A caller that holds an error code as a return value has to store it in errno first, as
// mergePartialFiles does after close.
[[noreturn]] void failWithErrno(const std::string& algo, const char* what, const std::string& path) {
    throwUntranslated<std::runtime_error>(algo + what + path + ", " + std::strerror(errno));
}

}  // namespace

static TemplateAlgoBuilder<VOrez> vorezBuilder("VOrez", "VOrez");

// Returns true when the wiggle output needs a new fixedStep line, and false when the position is
// exactly the one the last block would reach next. With contig chr1 and next 1000 stored, chr1 at
// 1000 gives false, while chr1 at 1200 or chr2 at 1000 gives true. The first call gives true
// whatever the position, as there is no block yet to go on with.
bool WiggleCursor::continues(const std::string& shardContig, int32_t position) {
    if (!first && shardContig == contig && position == next) return false;
    first = false;
    contig = shardContig;
    next = position;
    return true;
}

// Construction ends in one of three ways: after printing help, with nothing parsed; after a
// complete merge, which is done right here and needs no traversal; or with the tables, models and
// sample indices ready for a run over the reads.
VOrez::VOrez(AlgoContext* context, int argc, char** argv) : Algo(context, argv[0]) {
    // Sharded mode is added further down, after the help and merge exits, so an object that left
    // early does not offer it.
    supportedModes = int32_t(1) << kModeTraversal;
    std::string command = (context ? context->commandLine : std::string()) + " --algo";
    for (int i = 0; i < argc; ++i) command += std::string(" ") + argv[i];
    // The command line is redacted before it is stored, because the same string is written into
    // the VCF header.
    commandLine_ = redactCommandLine(command);
    header_.addCommandLine(name, "\"" + commandLine_ + "\"");
    addShardRecord(header_, context);

    OptionTable options({kVOrezRows});
    if (printHelp(options, kDriverReadsAndReference, "[algo_options] output.vcf[.gz]")) return;
    parseOptions(argc, argv);
    if (optind >= argc) throwUntranslated<std::invalid_argument>(name + optiontext::kMissingOutput);
    // After parsing, optind is the index of the first argument that is not an option. That one is
    // the output path, and in merge mode the arguments after it are the partial files.
    outputPaths_[kVcfSlot] = argv[optind];
    if (s_.merge) {
        if (context->mode != kModeNonTraversal) {
            throwUntranslated<std::invalid_argument>(
                name + ": --merge must not have input reference or bam files");
        }
        // The count includes the output path itself, so a merge needs at least 2: one output and
        // one partial file.
        if (argc - optind < 2) {
            throwUntranslated<std::invalid_argument>(name + ": no partial files for merge");
        }
        // The paths are kept in the member, not just passed on, so that inputs() can list them.
        mergePartials_.assign(argv + optind + 1, argv + argc);
        // This comes before the merge because mergePartialFiles opens the output for writing.
        checkOutputsNow();
        mergePartialFiles(mergePartials_);
        return;
    }
    if (argc - optind > 1) throwUntranslated<std::invalid_argument>(name + optiontext::kExtraArgument);
    requireReferenceAndReads();
    supportedModes |= int32_t(1) << kModeSharded;
    // The larger of the two fractions is used, for both the tumor power table and the
    // contamination model. With the defaults given in the help, 0 and 0.02, it is about 0.02; with
    // --min_cell_mutation_frac 0.1 it becomes about 0.1.
    contamination_ = std::max(double(s_.minCellMutationFrac), double(s_.contaminationFrac));

    {
        // The enclosing braces limit the timer to the building of the quality tables. The counter
        // is static, so it is looked up by name just once per process.
        static ProfileCounter* const cacheCounter = getProfileCounter("algo_cache_init");
        ProfileTimer timer(cacheCounter);
        // The tables depend on --min_base_qual, so they cannot be built before parseOptions has
        // run.
        tables_ = std::make_unique<vorez::QualityTables>(s_.minBaseQual);
    }
    // Of the four tables this one alone takes the contamination and the assumed allele fraction of
    // the options. The others differ mainly in the LOD threshold they are built for, so each
    // threshold option must be final by now.
    tumorPower_.init(kPowerTableSize, kPowerError, contamination_, s_.minTumorLod,
                     s_.powerAlleleFrac, true);
    strandPower_.init(kPowerTableSize, kPowerError, 0, s_.minStrandBiasLod, 1.0);
    normalPower_.init(kPowerTableSize, kPowerError, s_.minNormalLod);
    dbsnpNormalPower_.init(kPowerTableSize, kPowerError, s_.minDbsnpNormalLod);
    hetModel_ = std::make_unique<vorez::VarAlleleDiploidModelWithCache>();
    // Both models are of the same class and differ in the fraction they are filled with: 0.5 here,
    // and contamination_ for the second.
    hetModel_->fill(0.5, 0);
    contaminationModel_ = std::make_unique<vorez::VarAlleleDiploidModelWithCache>();
    contaminationModel_->fill(contamination_, 0);

    if (const char* dbgloc = settingValue(Setting::kDbgloc))
        debug_.parse(dbgloc, referenceContigs());
    // Settles tumorIndex_ and normalIndex_, and may fill in the tumor sample name that
    // buildVcfHeader writes later.
    checkSamples();
    checkSideInputs();
}

VOrez::~VOrez() = default;

// Binds each option name to a field of s_ or to a small handler and then parses. Numbers are
// checked against their range on the way in, so the code after this can rely on the limits given
// below.
void VOrez::parseOptions(int argc, char** argv) {
    OptionTable options({kVOrezRows});
    OptionBindings b(name);
    auto real = [&](const char* option, double min, double max, auto& field) {
        // The handler runs later, inside options.parse, when this call of the lambda is over. The
        // name and limits are therefore captured by value, while the field is captured by
        // reference and refers to a member of s_ that is still there.
        b.on(option, [this, option, min, max, &field](const char* value) {
            using Field = std::remove_reference_t<decltype(field)>;
            field = Field(realOption(name, option, value, min, max));
        });
    };
    auto integer = [&](const char* option, int64_t max, auto& field) {
        // Same scheme as for the reals, with a lower limit fixed at 0, so integer options cannot
        // be negative.
        b.on(option, [this, option, max, &field](const char* value) {
            using Field = std::remove_reference_t<decltype(field)>;
            field = Field(integerOption(name, option, value, 0, max));
        });
    };
    // The options tumor_sample and pon_sample share one field, so the later code treats the sample
    // of a PON run as the tumor. The options merge_vcf and merge_txt just choose the kind of
    // merge; without --merge they have no effect on the run.
    b.text("dbsnp", s_.dbsnp)
        .text("normal_sample", s_.normalSample)
        .text("tumor_sample", s_.tumorSample)
        .list("cosmic", s_.cosmic)
        .list("pon", s_.pon)
        .flag("detect_pon", s_.detectPon)
        .text("pon_sample", s_.tumorSample)
        .flag("out_only_pass", s_.outOnlyPass)
        .flag("out_all_locus", s_.outAllLocus)
        .flag("out_all_allele", s_.outAllAllele)
        .flag("verbose_wiggle_file", s_.verboseWiggle)
        .flag("more_info_in_vcf", s_.moreInfoInVcf)
        .flag("merge", s_.merge)
        .on("merge_vcf", [this](const char*) { s_.mergeText = false; })
        .on("merge_txt", [this](const char*) { s_.mergeText = true; })
        .whenUnknown([this](int) {
            throwUntranslated<std::invalid_argument>(name + ": unknown option ");
        });
    // The bindings are stored per slot, so the rest of the class can loop over the slots and take
    // an empty path to mean that the output was not asked for.
    for (int slot = 0; slot < kSlots; ++slot) {
        if (kSlotOptions[slot]) b.text(kSlotOptions[slot], outputPaths_[slot]);
    }
    // LOD thresholds may be negative, so they share a wide symmetric range, in contrast to the
    // fractions, which are held to 0 to 1.
    constexpr double kLod = 1e6;
    real("min_init_tumor_lod", -kLod, kLod, s_.minInitTumorLod);
    real("min_tumor_lod", -kLod, kLod, s_.minTumorLod);
    real("contamination_frac", 0, 1, s_.contaminationFrac);
    real("min_cell_mutation_frac", 0, 1, s_.minCellMutationFrac);
    real("min_normal_lod", -kLod, kLod, s_.minNormalLod);
    real("min_strand_bias_lod", -kLod, kLod, s_.minStrandBiasLod);
    real("min_strand_bias_power", 0, 1, s_.minStrandBiasPower);
    real("min_dbsnp_normal_lod", -kLod, kLod, s_.minDbsnpNormalLod);
    real("min_normal_allele_frac", 0, 1, s_.minNormalAlleleFrac);
    real("min_tumor_allele_frac", 0, 1, s_.minTumorAlleleFrac);
    real("max_read_clip_frac", 0, 1, s_.maxReadClipFrac);
    real("max_mapq0_frac", 0, 1, s_.maxMapq0Frac);
    real("min_pir_median", 0, 1e9, s_.minPirMedian);
    real("min_pir_mad", 0, 1e9, s_.minPirMad);
    real("max_normal_alt_frac", 0, 1, s_.maxNormalAltFrac);
    real("power_allele_frac", 0, 1, s_.powerAlleleFrac);
    integer("min_base_qual", 256, s_.minBaseQual);
    integer("max_indel", INT32_MAX, s_.maxIndel);
    integer("max_alt_mapq", 255, s_.maxAltMapq);
    integer("max_normal_alt_cnt", INT32_MAX, s_.maxNormalAltCnt);
    integer("max_normal_alt_qsum", INT32_MAX, s_.maxNormalAltQsum);
    // Parsing comes last because it calls the handlers bound above. It also leaves optind at the
    // first positional argument, which the constructor reads next.
    options.parse(argc, argv, b);
}

// Compares the contigs of the dbSNP, cosmic and panel files with the reference during
// construction, before init opens any output. The first file that does not fit stops the run and
// is named in the message.
void VOrez::checkSideInputs() const {
    // Sites of another genome would mark the wrong positions.
    std::vector<const std::string*> paths;
    if (!s_.dbsnp.empty()) paths.push_back(&s_.dbsnp);
    for (const std::string& path : s_.cosmic) paths.push_back(&path);
    for (const std::string& path : s_.pon) paths.push_back(&path);
    for (const std::string* path : paths) {
        if (!checkVcfContigs(context->reference, path->c_str(), false)) {
            throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + *path +
                                                     " are not compatible with reference");
        }
    }
}

// Maps the sample names of the options to the sample indices of the merged header. On return
// tumorIndex_ is set, normalIndex_ is set if a normal sample was named, and no read group belongs
// to a third sample; any other outcome throws.
void VOrez::checkSamples() {
    // One sample cannot be both: its reads would all go to the tumor.
    if (!s_.normalSample.empty() && s_.normalSample == s_.tumorSample) {
        throwUntranslated<std::invalid_argument>(name + optiontext::kSameTumorAndNormal +
                                                 s_.normalSample + "\"");
    }
    const MergedBamHeader* header = context->reads->mergedHeader;
    // Foreign samples are just noted in the loop and reported at the end. A mistyped tumor or
    // normal name thus gives the more helpful message that this name is missing, not that some
    // other sample is unused.
    bool foreign = false;
    // Without a merged header no index is found, and the run ends in the message about the missing
    // tumor sample below.
    if (header) {
        for (const ReadGroupInfo& group : header->readGroups) {
            const int32_t sample = group.sampleIndex;
            // A sample often has several read groups, and those after the first are skipped here.
            // The checks for multiple samples below are therefore reached by a different sample
            // index: in PON mode, groups with the indices 0, 0, 1 pass the second group and throw
            // at the third.
            if (sample >= 0 && (sample == tumorIndex_ || sample == normalIndex_)) continue;
            bool tumor = false, normal = false;
            // In PON mode the role does not depend on the name: whatever sample the input holds is
            // the tumor, and a second one is an error.
            if (s_.detectPon) {
                tumor = true;
            } else if (group.sample == s_.tumorSample) {
                tumor = true;
            } else if (!s_.normalSample.empty() && group.sample == s_.normalSample) {
                normal = true;
            } else {
                foreign = true;
            }
            if (tumor) {
                if (tumorIndex_ >= 0) {
                    throwUntranslated<std::invalid_argument>(name + ": multiple tumor sample id");
                }
                tumorIndex_ = sample;
                // Without a name from the options the tumor takes that of its read group, so the
                // VCF sample column still has one.
                if (s_.tumorSample.empty()) s_.tumorSample = group.sample;
            } else if (normal) {
                if (normalIndex_ >= 0) {
                    throwUntranslated<std::invalid_argument>(name + ": multiple normal sample id");
                }
                normalIndex_ = sample;
            }
        }
    }
    if (tumorIndex_ < 0) {
        throwUntranslated<std::invalid_argument>(name + ": tumor sample SM tag \"" + s_.tumorSample +
                                                 "\" is not present in the bam file");
    }
    // A missing normal is an error just when one was asked for; a tumor-only run leaves
    // normalIndex_ negative.
    if (!s_.normalSample.empty() && normalIndex_ < 0) {
        throwUntranslated<std::invalid_argument>(name + ": normal sample SM tag \"" +
                                                 s_.normalSample +
                                                 "\" is not present in the bam file");
    }
    if (foreign) {
        throwUntranslated<std::invalid_argument>(name +
                                                 ": the input bam file has SM tags that are not being used");
    }
}

// Opens the side inputs and the outputs and writes the start of each output, so that processResult
// has nothing left to do but append.
void VOrez::init() {
    const int32_t mode = context ? context->mode : kModeTraversal;
    // A merge runs in non-traversal mode and has already written its output in the constructor.
    // Opening the path again here would put that result at risk, so nothing below may run in this
    // mode.
    if (mode == kModeHelp || mode == kModeNonTraversal) return;
    Algo::init();
    if (!s_.dbsnp.empty()) dbsnp_ = std::make_unique<VCFCache>(s_.dbsnp.c_str());
    for (const std::string& path : s_.cosmic) cosmic_.push_back(std::make_unique<VCFCache>(path.c_str()));
    for (const std::string& path : s_.pon) pon_.push_back(std::make_unique<VCFCache>(path.c_str()));
    for (int slot = 0; slot < kSlots; ++slot) {
        const std::string& path = outputPaths_[slot];
        if (path.empty()) continue;
        // The VCF goes through its own writer, while the other slots are plain text files that
        // processResult appends to directly.
        if (slot == kVcfSlot) {
            writer_ = std::make_unique<VCFWriter>(name);
            writer_->setParam(GenomeIndex::Param{"vcf", mode == kModeSharded, false, false});
            writer_->open(path.c_str());
            continue;
        }
        if (!outputs_[slot].open(path)) {
            std::perror(path.c_str());
            throwUntranslated<std::runtime_error>(name + ": failed to open output file");
        }
    }
    if (outputs_[kCallStatsSlot].file()) writeCallStatsHeader(outputs_[kCallStatsSlot].file());
    if (writer_) {
        // The header has to be complete before it is written, and buildVcfHeader also hands the
        // contigs to the writer.
        buildVcfHeader();
        writer_->writeHeader(header_);
    }
    // The slots from kStdCovSlot on are wiggle files. The track line must stand at the top, before
    // the first fixedStep line that processResult adds.
    for (int slot = kStdCovSlot; slot < kSlots; ++slot) {
        if (outputs_[slot].file()) {
            std::fputs("track type=wiggle_0 name=SomaticCoverage\n", outputs_[slot].file());
        }
    }
}

// The merge depends on these two lines. orderCallStatsPartials checks the tag line and the start
// of the column line, and mergePartialFiles drops exactly two lines from each later file. A column
// added here needs a field in each row, or a later merge refuses the file for its field count.
void VOrez::writeCallStatsHeader(std::FILE* out) {
    std::fprintf(out, "%s%s\n", kCallStatsTag, name.c_str());
    std::fputs(
        "contig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\t"
        "dbsnp_site\tcovered\tpower\ttumor_power\tnormal_power\tnormal_power_nsp\t"
        "normal_power_wsp\ttotal_reads\tmap_Q0_reads\tinit_t_lod\tt_lod_fstar\t"
        "t_lod_fstar_forward\tt_lod_fstar_reverse\ttumor_f\tcontaminant_fraction\t"
        "contaminant_lod\tt_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\tt_alt_sum\t"
        "t_ref_max_mapq\tt_alt_max_mapq\tt_ins_count\tt_del_count\tnormal_best_gt\t"
        "init_n_lod\tnormal_f\tn_q20_count\tn_ref_count\tn_alt_count\tn_ref_sum\tn_alt_sum\t"
        "power_to_detect_positive_strand_artifact\tpower_to_detect_negative_strand_artifact\t"
        "strand_bias_counts\ttumor_alt_fpir_median\ttumor_alt_fpir_mad\ttumor_alt_rpir_median\t"
        "tumor_alt_rpir_mad\tobserved_in_normals_count\tfailure_reasons\tjudgement\n",
        out);
}

// Called from init with writer_ already open, and after checkSamples has settled the sample names.
void VOrez::buildVcfHeader() {
    if (context->reference) {
        std::vector<Contig> contigs;
        std::map<std::string, int> indexOf;
        context->reference->getContigs(contigs, indexOf);
        // The assembly name is derived from the path of the reference, not from its sequence.
        const std::string assembly = VariantCallAlgo::guessAssembly(context->reference->path);
        for (const Contig& contig : contigs) {
            const std::string length = std::to_string(contig.length);
            header_.addDefinition("contig", contig.name.c_str(), "length", length.c_str(),
                                  "assembly", assembly.c_str(), static_cast<const char*>(nullptr));
        }
        header_.addMeta("reference", ("file://" + context->reference->path).c_str());
        writer_->setContigs(contigs);
    }
    auto filter = [this](const char* id, const char* description) {
        // The typed null pointer marks the end of the key and value list.
        header_.addDefinition("FILTER", id, "Description", description,
                              static_cast<const char*>(nullptr));
    };
    filter("PASS", "\"Accept as a confident somatic mutation\"");
    filter("REJECT", "\"Rejected as a confident somatic mutation\"");
    // The reason filters and the extra FORMAT and INFO fields are declared under the same option,
    // so a header without --more_info_in_vcf has just PASS and REJECT as filters.
    if (s_.moreInfoInVcf) {
        for (int i = 0; i < kFailureReasons; ++i) filter(kFailureNames[i], kFailureDescriptions[i]);
        header_.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
        header_.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
        header_.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
    }
    header_.addStandardFormat("AD");
    header_.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
    header_.addFormat("DP", "1", "Integer",
                      "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    header_.addFormat("FA", "A", "Float",
                      "\"Allele fraction of the alternate allele with regard to reference\"");
    for (const char* id : {"GQ", "GT", "PL"}) header_.addStandardFormat(id);
    header_.addFormat("SS", "1", "Integer",
                      "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,"
                      "2=somatic,3=LOH,4=post-transcriptional modification,5=unknown\"");
    header_.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    header_.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
    header_.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
    header_.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
    if (s_.moreInfoInVcf) {
        header_.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
        header_.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    }
    // The sample columns are tumor first, then normal. Records must give their sample values in
    // this order.
    header_.addSample(s_.tumorSample.c_str());
    if (!s_.normalSample.empty()) header_.addSample(s_.normalSample.c_str());
}

// Appends the temporary files of one shard to the final outputs and removes them. Results must
// arrive in genome order, as nothing here sorts them and the wiggle cursor compares a shard with
// the one before it.
void VOrez::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (!result) return;
    auto* r = dynamic_cast<Result*>(result.get());
    // A result of another type is an error in the program, not in the input, hence the
    // logic_error.
    if (!r) PLX_THROW(std::logic_error, "%s: a shard result that is not a VOrez result", name);
    bool newBlock = false;
    // A shard without coverage leaves the cursor alone, so the next covered shard is compared with
    // the last covered one. If chr1 was covered up to next 1000 and the next covered shard starts
    // at chr1 1500, a new block begins; a start at 1000 would go on in the old one.
    if (!r->noCoverage) {
        // With --verbose_wiggle_file each covered shard gets its own block. The short circuit then
        // skips continues, which is why the line below clears the first flag by hand.
        newBlock = s_.verboseWiggle || cursor_.continues(r->firstContig, r->firstPosition);
        if (s_.verboseWiggle) cursor_.first = false;
        cursor_.contig = r->lastContig;
        cursor_.next = r->nextPosition;
    }
    for (int slot = 0; slot < kSlots; ++slot) {
        if (outputPaths_[slot].empty()) continue;
        const std::string& temp = r->tempPaths[slot];
        if (slot == kVcfSlot) {
            writer_->addTempFile(r, temp.c_str());
            removeCreated(temp);
            continue;
        }
        // This applies to the wiggle slots alone: the call-stats part of a shard without coverage
        // is still copied.
        if (slot >= kStdCovSlot && r->noCoverage) {
            removeCreated(temp);
            continue;
        }
        std::FILE* out = outputs_[slot].file();
        if (slot >= kStdCovSlot && newBlock) {
            // Wiggle positions count from 1 and firstPosition counts from 0, so a shard starting
            // at 0 is written as start=1.
            std::fprintf(out, "fixedStep chrom=%s start=%d step=1\n", r->firstContig.c_str(),
                         r->firstPosition + 1);
        }
        std::FILE* in = std::fopen(temp.c_str(), "r");
        if (!in) {
            std::perror(temp.c_str());
            throwUntranslated<std::runtime_error>(name + ": failed to open temp file");
        }
        // The input handle is closed on the error path too. The temporary file is removed after a
        // complete copy and not before.
        try {
            copyFile(name, in, out, outputPaths_[slot]);
        } catch (...) {
            std::fclose(in);
            throw;
        }
        std::fclose(in);
        removeCreated(temp);
    }
}

// Closes the outputs after the last shard. Buffered data may reach the disk as late as this, so a
// failed close is treated like a failed write.
void VOrez::done() {
    if (writer_) {
        writer_->close();
        writer_.reset();
    }
    for (int slot = 0; slot < kSlots; ++slot) {
        // Slots that were not opened have no file, which covers both the outputs not asked for and
        // the VCF slot, closed above through its writer.
        if (!outputs_[slot].file()) continue;
        // The return value is itself the error number, with 0 for success, so the message uses it
        // in place of errno.
        if (const int rc = outputs_[slot].close()) {
            PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", name,
                      outputPaths_[slot], std::strerror(rc));
        }
    }
}

std::unique_ptr<Algo::Engine> VOrez::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

// Reports the size of the positional output alone; the text and wiggle outputs are not counted.
void VOrez::collectStats(std::map<std::string, std::vector<std::string>>& stats) {
    if (outputPaths_[kVcfSlot].empty()) return;
    stats["output file size"].push_back(std::to_string(getFileSize(outputPaths_[kVcfSlot].c_str())));
}

std::vector<std::string> VOrez::outputs() const {
    std::vector<std::string> paths;
    if (!outputPaths_[kVcfSlot].empty()) paths.push_back(outputPaths_[kVcfSlot]);
    // A merge writes just the positional output, so paths given for the other slots are not listed
    // as outputs.
    if (s_.merge) return paths;
    for (int slot = 0; slot < kSlots; ++slot) {
        if (slot != kVcfSlot && !outputPaths_[slot].empty()) paths.push_back(outputPaths_[slot]);
    }
    return paths;
}

// Lists the side inputs and the partial files of a merge, each with a label naming the option it
// came from.
std::vector<AlgoInput> VOrez::inputs() const {
    std::vector<AlgoInput> files;
    if (!s_.dbsnp.empty()) files.push_back({"--dbsnp file", s_.dbsnp});
    for (const std::string& path : s_.cosmic) files.push_back({"--cosmic file", path});
    for (const std::string& path : s_.pon) files.push_back({"--pon file", path});
    for (const std::string& path : mergePartials_) files.push_back({"--merge partial file", path});
    return files;
}

// Joins the partial files into the positional output, as VCF or, with --merge_txt, as call-stats
// text. In both cases the partials are taken in before the output is opened.
void VOrez::mergePartialFiles(const std::vector<std::string>& partials) {
    const std::string& output = outputPaths_[kVcfSlot];
    if (!s_.mergeText) {
        // Calls of single positions: each is its shard's.
        PartialVcfMerge merge(name, partials, false);
        VCFWriter writer(name);
        writer.setParam(GenomeIndex::Param{"vcf", false, false, false});
        writer.open(output.c_str());
        merge.appendTo(writer);
        writer.close();
        return;
    }
    // This reads and checks each partial completely, so a bad file is refused before the output is
    // opened below.
    const std::vector<std::string> ordered = orderCallStatsPartials(partials);
    PartOutput merged;
    if (!merged.open(output)) failWithErrno(name, ": Failed to open file ", output);
    std::FILE* out = merged.file();
    // getline allocates this buffer and enlarges it as needed. It is reused for all files and must
    // be freed once on either way out, hence the try block.
    char* line = nullptr;
    size_t capacity = 0;
    try {
        for (size_t i = 0; i < ordered.size(); ++i) {
            std::FILE* in = std::fopen(ordered[i].c_str(), "r");
            if (!in) failWithErrno(name, ": Failed to open file ", ordered[i]);
            // Every partial file starts with the two call-stats header lines.
            int skip = i == 0 ? 0 : 2;
            // The first file keeps its two header lines and the others lose theirs: three files of
            // 2 header lines and 10 rows each give 2 + 30 lines.
            for (ssize_t n; (n = getline(&line, &capacity, in)) > 0;) {
                if (skip > 0) {
                    --skip;
                    continue;
                }
                if (std::fwrite(line, 1, size_t(n), out) != size_t(n)) {
                    std::fclose(in);
                    PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", name,
                              output, std::strerror(errno));
                }
            }
            std::fclose(in);
        }
    } catch (...) {
        std::free(line);
        throw;
    }
    std::free(line);
    if (const int rc = merged.close()) {
        // The code returned by close is put into errno because failWithErrno builds its message
        // from there.
        errno = rc;
        failWithErrno(name, ": Failed to close file ", output);
    }
}

// Reads each file in full, checks that it is a complete call-stats file with the same columns as
// the first, and records the stretch its rows cover. orderPartials then works out the order from
// these extents, and the paths are returned in that order.
std::vector<std::string> VOrez::orderCallStatsPartials(const std::vector<std::string>& partials) {
    // Call-stats files name no contigs in their header: contigs go in the
    // order that files holding two of them show, and the others in the order
    // of the files as given (a chrD file given before a chrC file goes first).
    DistinctFiles files(name);
    std::vector<PartialExtent> parts;
    parts.reserve(partials.size());
    std::string columns;
    char* line = nullptr;
    size_t capacity = 0;
    // Declared outside the try block so that the handler can close a file left open by a throw. It
    // is set back to null after the normal close, which keeps the handler from closing it twice.
    std::FILE* in = nullptr;
    try {
        for (const std::string& path : partials) {
            files.add(path);
            in = std::fopen(path.c_str(), "r");
            if (!in) failWithErrno(name, ": Failed to open file ", path);
            // One extent is added per path, in the order given, so an index into parts is also an
            // index into partials. The last loop depends on this.
            PartialExtent& part = parts.emplace_back(path);
            // Must equal the first line from writeCallStatsHeader, line end included, as it is
            // compared as a whole.
            const std::string algoLine = kCallStatsTag + name + "\n";
            ssize_t n = getline(&line, &capacity, in);
            if (n < 0) {
                // A directory reads as an error, an empty file as nothing:
                // neither is another algo's file.
                if (std::ferror(in)) {
                    const int err = errno;
                    PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, path,
                              std::strerror(err));
                }
                PLX_THROW(std::runtime_error, "%s: partial file %s is empty\n", name, path);
            }
            // Only the last line can lack its line end: the file was cut
            // there, and a copy would join its rest to the next file's first
            // row.
            const auto refuseCut = [&] {
                if (line[n - 1] == '\n') return;
                PLX_THROW(std::runtime_error,
                          "%s: partial file %s is truncated: its last line has no line end\n", name,
                          path);
            };
            // Asks whether the line read is a beginning of the expected one. A file that ends in
            // the middle of its tag line is thus reported as truncated and not as written by
            // another algo; a complete tag line passes refuseCut.
            if (algoLine.starts_with(std::string_view(line, size_t(n)))) refuseCut();
            // The order of the conditions matters: the second getline runs just when the tag line
            // matched, and it replaces line and n, so from here on they hold the column line.
            const bool ours = std::string_view(line, size_t(n)) == algoLine &&
                              (n = getline(&line, &capacity, in)) > 0 &&
                              std::string_view(line, size_t(n)).starts_with("contig\tposition\t");
            if (!ours) {
                PLX_THROW(std::runtime_error, "%s: partial file %s was not written by %s\n", name,
                          path, name);
            }
            refuseCut();
            // The first file sets the columns for all the others. The comparison is of the whole
            // line, so a different order of columns is refused as well.
            if (columns.empty()) {
                columns.assign(line, size_t(n));
            } else if (columns != std::string_view(line, size_t(n))) {
                PLX_THROW(std::runtime_error, "%s: partial file %s has other columns than %s\n",
                          name, path, partials.front());
            }
            // The number of fields is the number of tabs plus one: a row with two tabs has three
            // fields. Empty fields count too.
            const auto fieldCount = [](std::string_view text) {
                return std::count(text.begin(), text.end(), '\t') + 1;
            };
            // Records are numbered from 1, without the two header lines, for use in the messages.
            for (int record = 1; (n = getline(&line, &capacity, in)) > 0; ++record) {
                refuseCut();
                const std::string_view text(line, size_t(n));
                if (fieldCount(text) != fieldCount(columns)) {
                    PLX_THROW(std::runtime_error,
                              "%s: partial file %s: record %d has %d fields where the header has "
                              "%d columns\n",
                              name, path, record, int(fieldCount(text)), int(fieldCount(columns)));
                }
                const size_t tab = text.find('\t');
                int64_t pos = 0;
                // The position is the second field. In a row starting with chr1, a tab and 12345,
                // tab is 4 and the digits start at index 5. Without a tab the pointer stays at the
                // start of the line, which keeps it inside the buffer until the check below
                // refuses the row.
                const char* digits = tab == std::string_view::npos ? line : line + tab + 1;
                const auto [end, ec] = std::from_chars(digits, line + n, pos);
                // Refuses an empty contig, a row without a tab, a number that is missing or too
                // large for 64 bits, and one followed by other text, such as 12x. The test for the
                // end of the line must stand before the one that reads the character at end.
                if (tab == 0 || tab == std::string_view::npos || ec != std::errc() ||
                    end == digits || end == line + n || (*end != '\t' && *end != '\n')) {
                    PLX_THROW(std::runtime_error, "%s: partial file %s: record %d is malformed\n",
                              name, path, record);
                }
                // Both views point into the getline buffer, which the next read overwrites, so
                // they are valid for this call alone.
                part.add(name, text.substr(0, tab), -1, pos, text);
            }
            // getline ends the loop in the same way at the end of the file and on a read error, so
            // the stream has to be asked which it was. This and errno are read before fclose,
            // which ends the stream and may change errno.
            const bool failed = std::ferror(in);
            const int err = errno;
            std::fclose(in);
            in = nullptr;
            if (failed) {
                PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, path,
                          std::strerror(err));
            }
        }
    } catch (...) {
        if (in) std::fclose(in);
        std::free(line);
        throw;
    }
    std::free(line);
    std::vector<std::string> ordered;
    for (size_t i : orderPartials(name, parts, {})) ordered.push_back(partials[i]);
    return ordered;
}

// Adds up the values of the AC key of a panel record. No record gives 0, and so does a record
// without the key. With AC=3,2 the result is 5.
int32_t observedInNormalsCount(const VCFRecordView* panel) {
    if (!panel) return 0;
    VCFFieldIterator it;
    int32_t total = 0;
    for (it.init(panel, -1); it.count > 0; it.next()) {
        // The length is compared first because strncmp looks at two characters only and would also
        // accept a longer key that starts with AC.
        if (it.keyLength != 2 || std::strncmp(it.key, "AC", 2) != 0) continue;
        // Every value of the key, comma-separated.
        const std::string values(it.value, size_t(it.valueLength));
        // For the text 3,2 the passes start at 0 and 2; then from becomes 4, past the size of 3,
        // and the loop ends. strtol stops at the comma by itself, and a value that is empty or not
        // a number counts as 0.
        for (size_t from = 0; from <= values.size();) {
            size_t comma = values.find(',', from);
            if (comma == std::string::npos) comma = values.size();
            const long v = std::strtol(values.c_str() + from, nullptr, 10);
            // The sum is formed as a long and then held to the 32-bit range, so large counts stop
            // at INT32_MAX and do not wrap around in the conversion.
            total = int32_t(std::clamp<long>(long(total) + v, INT32_MIN, INT32_MAX));
            from = comma + 1;
        }
        // The first AC key ends the search, so a repeated key is not counted twice.
        break;
    }
    return total;
}

}  // namespace plx
