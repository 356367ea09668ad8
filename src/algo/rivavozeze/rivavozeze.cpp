// The Rivavozeze algo: its options, the objects it owns for the whole run
// (pair-HMM, base likelihood table, haplotype BAM writer, assembly
// histograms) and the merge of the shards' results.
#include "algo/rivavozeze/rivavozeze.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/localassembler.h"
#include "algo/optiontable.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/rivavozeze/hapbamwriter.h"
#include "algo/vcall/genotype.h"
#include "base/check.h"
#include "base/errorformat.h"
#include "stats/log10math.h"
#include "base/logger.h"
#include "base/settings.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/headerbuilder.h"
#include "readdata/reads/readcache.h"

namespace plx {

namespace {

const Logger logger("Rivavozeze");

const OptionSpec kPhasingRow[] = {
    {"phasing", 1, 0,
     "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"},
    {nullptr, 0, 0, nullptr},
};

const char* const kPCRIndelModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};

// Genotype counts above this make a site too costly to genotype.
constexpr int64_t kMaxGenotypes = 1000000;

// Text that does not start with a number reads as 0 and anything after the digits is ignored. So
// "yes" leaves both fg_extend_softclip and clean_nocall_base off.
int32_t toInt(const char* text) {
    return int32_t(std::strtol(text, nullptr, 10));
}

// "[+]k[,k...][,]": '+' appends to sizes, anything else replaces them; each
// k is read in base 0. False for a piece that is not one positive number
// (a k-mer of no bases cannot be assembled) or a list left empty.
bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes) {
    // With sizes {10, 25}, "+35" gives {10, 25, 35} while "35" gives {35}. The defaults in param
    // are thus extended or dropped as a whole.
    if (*text == '+') {
        ++text;
    } else {
        sizes.clear();
    }
    // Testing for the end of the text before each piece lets one trailing comma pass: "10,25,"
    // stops after 25.
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        const long k = std::strtol(p, &end, 0);
        // No progress means a piece without a number, as the middle one of "10,,25"; a stop at
        // another character catches "10x". The range is tested on the long, before the cast can
        // cut it. Base 0 reads "0x19" as 25 and "010" as 8. On false, sizes keeps the pieces taken
        // so far.
        if (end == p || (*end != ',' && *end != '\0') || k < 1 || k > INT32_MAX) return false;
        sizes.push_back(int32_t(k));
        p = *end == ',' ? end + 1 : end;
    }
    // A bare "+" adds nothing and passes as long as sizes already held something. The constructor
    // relies on a non-empty list when it takes the smallest size.
    return !sizes.empty();
}

// var_type: "all" (in any case) for every type, else a comma-separated list
// of snp, indel and bnd (in any case). False with the first other word,
// an empty one included, in word.
bool parseVariantTypes(const char* text, int32_t& mask, std::string& word) {
    // Cleared first, so a repeated var_type replaces the earlier one instead of adding to it.
    mask = 0;
    // Only the whole text counts as "all"; in "snp,all" the second word is refused as unknown.
    if (!strcasecmp(text, "all")) {
        mask = kAlleleSNP | kAlleleIndel | kAlleleBreakend;
        return true;
    }
    // The loop needs no end test: each pass returns or moves past a comma. A trailing comma
    // therefore leaves one more, empty word: "snp," fails with word empty, unlike a k-mer list,
    // which accepts it.
    for (const char* p = text;;) {
        const char* comma = std::strchr(p, ',');
        word.assign(p, comma ? size_t(comma - p) : std::strlen(p));
        if (!strcasecmp(word.c_str(), "snp")) {
            mask |= kAlleleSNP;
        } else if (!strcasecmp(word.c_str(), "indel")) {
            mask |= kAlleleIndel;
        } else if (!strcasecmp(word.c_str(), "bnd")) {
            mask |= kAlleleBreakend;
        } else {
            return false;
        }
        if (!comma) return true;
        p = comma + 1;
    }
}

}  // namespace

static TemplateAlgoBuilder<Rivavozeze> rivavozezeBuilder("Rivavozeze", "Rivavozeze");

std::mutex Rivavozeze::metricsMutex;
// Engines hold this while they dump a region to stderr, so that the lines of two threads do not
// mix.
std::mutex Rivavozeze::debugMutex;
// Engines ask for the level before they take debugMutex, so the list has to be filled before they
// run; the constructor does that.
DebugLocations Rivavozeze::debugLocations;
// The rows Brevalt's table shares, in the order both tables keep.
const OptionSpec Rivavozeze::kAssemblyRows[] = {
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"kmer_sizes", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec Rivavozeze::kModelRows[] = {
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {nullptr, 0, 0, nullptr},
};
const OptionSpec Rivavozeze::kGraphRows[] = {
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};
// Each name here has its handler among the constructor's bindings, and a new row needs one there
// too. The two rows with 0 in the second field, trim_soft_clip and output_assemble_metric, are
// switches whose handlers use no value.
const OptionSpec Rivavozeze::kTuningRows[] = {
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, nullptr},
    {"assemble_qlen", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"expect_dcov_MK", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

void Rivavozeze::addOptions(OptionTable& options) {
    options.addOptions({kAnnotationRows, kConfidenceRows, kEmitModeGVCFRow, kGivenRow, kAssemblyRows,
                        kMergeRow, kModelRows, kPhasingRow, kGraphRows, kTuningRows});
}

// The values follow the field order of CallerDialect. The algo keeps only a pointer to its
// dialect, and the dialect only pointers to the statics above, so a dialect has to live as long as
// the algos built with it.
const CallerDialect Rivavozeze::dialect{
    &logger,
    &Rivavozeze::debugLocations,
    &Rivavozeze::debugMutex,
    &Rivavozeze::metricsMutex,
    &Rivavozeze::addOptions,
    /*assemblyQualFollowsMinBaseQual=*/true,
    /*graphPhasing=*/false,
    /*wideActivitySpread=*/true,
    /*widenByDeletions=*/false,
    /*warnLongIndels=*/false,
};

// Adds bin by bin up to the shorter of the two histograms and never grows the receiving one: bins
// beyond its size are dropped, and an empty source adds nothing. The total must therefore have its
// full size before the first shard is added.
void AssemblyMetrics::add(const AssemblyMetrics& other) {
    auto addBins = [](std::vector<int64_t>& to, const std::vector<int64_t>& from) {
        for (size_t i = 0; i < to.size() && i < from.size(); ++i) to[i] += from[i];
    };
    addBins(orgHcnt, other.orgHcnt);
    addBins(unmatchedReadRatio, other.unmatchedReadRatio);
    addBins(hcnt, other.hcnt);
    addBins(poorReadRatio, other.poorReadRatio);
}

// The helper prints a histogram's counts on one line and returns their sum, which the next fprintf
// needs to end that line. Counts 3, 0, 2 give "3", "0", "2", each followed by a tab, then
// "tot_cnt=5" on a new line.
void AssemblyMetrics::print(FILE* out) const {
    // Each histogram's counts, then the line that ends it with its total.
    auto bins = [out](const std::vector<int64_t>& histogram) {
        int64_t total = 0;
        for (int64_t count : histogram) {
            std::fprintf(out, "%" PRId64 "\t", count);
            total += count;
        }
        return total;
    };
    std::fprintf(out, "hist_org_hcnt : \n");
    int64_t total = bins(orgHcnt);
    std::fprintf(out, "\ntot_cnt=%" PRId64 "\nhist_unmatched_read_ratio : \n", total);
    total = bins(unmatchedReadRatio);
    std::fprintf(out, "\ntot_cnt=%" PRId64 "\n", total);
    std::fprintf(out, "hist_hcnt : \n");
    total = bins(hcnt);
    std::fprintf(out, "\ntot_cnt=%" PRId64 "\nhist_poor_read_ratio : \n", total);
    total = bins(poorReadRatio);
    std::fprintf(out, "\ntot_cnt=%" PRId64 "\n", total);
}

// Takes a comma-separated list of places with an optional "#level" at its end, and replaces what
// an earlier call stored. Without '#' the level is 1. The level is a set of bits for its readers:
// with "#3", calcInactive prints its header lines and, for bit 2, the clips as well.
void DebugLocations::parse(const char* text, const ContigLengths& contigs) {
    level_ = 1;
    entries_.clear();
    std::string list = text;
    const size_t hash = list.find('#');
    if (hash != std::string::npos) {
        level_ = int32_t(std::strtol(list.c_str() + hash + 1, nullptr, 10));
        list.resize(hash);
    }
    std::string piece;
    // The <= lets the last piece through, since at ends one past the list's size. An empty list
    // still hands one empty piece to the reader.
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        piece.assign(list, at, comma - at);
        Interval interval;
        // A piece the reader turns down adds no entry, and the rest of the list is still read.
        if (readIntervalOrSkip(&interval, piece.data(), contigs, " in dbgloc")) {
            entries_.push_back({interval.contig, interval.start, interval.end});
        }
        at = comma + 1;
    }
}

// All entries share one level, so the first match decides. Both ranges are half-open: an entry 100
// to 200 meets a region 199 to 300 but not one 200 to 300. A "*" entry matches even a region
// without a contig, whose null name must not reach the string comparison below.
int32_t DebugLocations::levelFor(const Interval& region) const {
    for (const Entry& entry : entries_) {
        if (entry.contig == "*") return level_;
        if (region.contig && entry.contig == region.contig && entry.start < region.end &&
            region.start < entry.end) {
            return level_;
        }
    }
    return 0;
}

bool parsePhmmParam(const std::string& text, std::map<std::string, double>& out) {
    // An empty text or a trailing comma yields an empty piece, which has no '=' and makes the
    // whole text invalid.
    for (size_t at = 0; at <= text.size();) {
        size_t pieceEnd = text.find(',', at);
        if (pieceEnd == std::string::npos) pieceEnd = text.size();
        // The search runs on past the piece, so the test below must refuse an '=' from a later
        // one. In "a,b=1" the first piece ends at 1 but '=' is found at 3, and 3 + 1 >= 1 returns
        // false.
        const size_t equals = text.find('=', at);
        // The name's '=' inside the piece, a value after it.
        if (equals == std::string::npos || equals + 1 >= pieceEnd) return false;
        const std::string value = text.substr(equals + 1, pieceEnd - equals - 1);
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        // The number has to fill the whole value: "1e-3" passes, "1x" does not.
        if (*end != '\0') return false;
        // A name given twice keeps its last value. Pieces stored before a bad one stay in out, so
        // the caller must not use it after false.
        out[text.substr(at, equals - at)] = number;
        at = pieceEnd + 1;
    }
    return true;
}

// Finds the largest number of alternate alleles whose genotype count C(ploidy + i, ploidy) stays
// within kMaxGenotypes. For ploidy 2 the count runs 3, 6, 10 and so on; i = 1412 gives 998991 and
// i = 1413 gives 1000405, so the result is 1412. The result is at least 1, even where a high
// ploidy passes the cap at once.
int32_t deriveMaxAltAlleles(int32_t ploidy) {
    // With ploidy 0 the count would stay at 1 and the loop would never end.
    PLX_ASSERT(ploidy > 0);
    // C(P+i, P) from C(P+i-1, P): exact, and the running value stays at most
    // the cap times P+i, far inside 64 bits.
    int64_t genotypes = int64_t(ploidy) + 1;  // i = 1
    for (int64_t i = 2;; ++i) {
        genotypes = genotypes * (ploidy + i) / i;
        if (genotypes > kMaxGenotypes) return int32_t(i - 1);
    }
}

Rivavozeze::Rivavozeze(AlgoContext* context, int argc, char** argv)
    : Rivavozeze(context, argc, argv, dialect, Param()) {}

// Reads the options into param, then builds what depends on their final values: the header lines,
// the pair-HMM, the base table, the assembler's parameters and the BAM writer. The early returns
// for help and for takeOutputOrMerge leave those objects null.
Rivavozeze::Rivavozeze(AlgoContext* context, int argc, char** argv,
                       const CallerDialect& callerDialect, const Param& defaults)
    : VariantCallAlgo(context, argc, argv), param(defaults), dialect_(&callerDialect) {
    OptionTable options;
    callerDialect.addOptions(options);
    if (printHelp(options, kDriverReadsAndReference, "[algo_options] output.vcf[.gz]")) return;

    std::vector<std::string> annotations;
    std::string givenPath;
    bool merge = false;
    // Negative: not given, the variant types decide.
    int32_t chimericFilter = -1;
    // A reference, so the fg_ handlers write straight into param.
    FeatureGraphParams& fg = param.featureGraph;
    // One set of bindings for every caller's table: rows a table lacks never come up.
    OptionBindings bindings(name);
    auto fail = [&bindings](const std::string& text) { bindings.fail(text); };
    bindCallingOptions(bindings, annotations, givenPath, merge, 4);
    bindings
        .on("gq_bands",
            [&](const char* value) {
                if (!parseGQBands(gqBands, value)) fail(std::string(": invalid GQ bands ") + value);
            })
        .on("kmer_sizes",
            [&](const char* value) {
                if (!parseKmerSizes(value, param.kmerSizes)) {
                    fail(std::string(": kmer size list ") + (value[0] == '+' ? value + 1 : value));
                }
            })
        .real("kmer_missing_rate", param.kmerMissingRate)
        .bounded("max_alt_alleles", param.maxAltAlleles, 0, INT32_MAX)
        .on("min_base_qual",
            [&](const char* value) {
                // The range is checked on the long, before the cast could wrap a large number into
                // 0 to 255.
                const long q = std::strtol(value, nullptr, 10);
                if (q < 0 || q > 255) fail(std::string(": invalid min_base_qual ") + value);
                param.minBaseQual = int32_t(q);
                // Under such a dialect, a min_base_qual handled after min_base_qual_asm overwrites
                // the value that one set.
                if (callerDialect.assemblyQualFollowsMinBaseQual) {
                    param.assemblyMinBaseQual = param.minBaseQual;
                }
            })
        .bounded("min_base_qual_asm", param.assemblyMinBaseQual, 0, 255)
        .on("var_type",
            [&](const char* value) {
                std::string word;
                if (!parseVariantTypes(value, variantTypes, word)) {
                    fail(": unknown variant type " + word);
                }
            })
        .number("filter_chimeric_reads", chimericFilter)
        .on("trim_adaptor", [&](const char*) { param.readClipFlags |= kClipOverhang; })
        .bounded("min_map_qual", param.minMapQual, 0, 255)
        .choice("pcr_indel_model", param.pcrIndelModel, kPCRIndelModels,
                ": invalid PCR indel model ")
        .number("phasing", param.phasing)
        .number("phmm_chunk_size", param.phmmChunkSize)
        .text("phmm_param", param.phmmParam)
        .bounded("ploidy", param.ploidy, 1, INT32_MAX)
        .number("prune_factor", param.pruneFactor)
        .number("refconf_margin", param.refconfMargin)
        .on("trim_soft_clip", [&](const char*) { param.readClipFlags |= kClipAligned; })
        .number("assemble_mode", param.assembleMode)
        .number("assemble_qlen", param.assembleQlen)
        .number("resample_depth", param.resampleDepth)
        // Also the depth window, which divides.
        .bounded("resample_read_len", param.resampleReadLen, 1, INT32_MAX)
        .bounded("fg_min_base_qual", fg.minBaseQual, 0, 255)
        .number("fg_min_depth", fg.minDepth)
        .number("fg_min_indel_support", fg.minIndelSupport)
        .real("fg_min_indel_ratio", fg.minIndelRatio)
        .number("fg_min_snp_support", fg.minSnpSupport)
        .real("fg_min_snp_ratio", fg.minSnpRatio)
        .number("fg_min_scaffold_support", fg.minScaffoldSupport)
        .number("fg_max_haplotype", fg.maxHaplotypes)
        .on("fg_extend_softclip",
            [&](const char* value) { fg.extendSoftClips = toInt(value) == 1; })
        .number("fg_extend_softclip_thresh", fg.softClipScoreThreshold)
        .text("bam_output", bamOutput)
        // An active region of no bases would never end.
        .bounded("max_region_size", param.maxRegionSize, 1, INT32_MAX)
        .number("expect_dcov_MK", param.expectDcovMK)
        .flag("output_assemble_metric", param.outputAssembleMetric)
        .on("clean_nocall_base",
            [&](const char* value) { param.cleanNocallBase = toInt(value) != 0; });
    // The handlers run in here and write through references to this constructor's locals, so the
    // bindings must not be used after it returns. Checks that combine several options come after
    // this call, when their order on the command line no longer matters.
    options.parse(argc, argv, bindings);
    callsInRegions = true;
    // optind is getopt's index of the first argument that is not an option, so it means something
    // only after the parse.
    if (takeOutputOrMerge(argc, argv, optind, merge, false)) return;

    requireReferenceAndReads();

    if (!givenPath.empty()) {
        if (emitMode == kEmitGVCF) fail(": cannot specify a given vcf in gvcf emit mode");
        openGivenAlleles(givenPath);
    }

    removeInfoAnnotation("MQ0");
    if (!annotations.empty()) setAnnotations(annotations);

    // Placed after the parse and the annotation list, so that gVCF mode overrides confidence
    // thresholds given by the user and takes out the four annotations even if that list named
    // them.
    if (emitMode == kEmitGVCF) {
        callConf = 0;
        emitConf = 0;
        for (const char* annotation : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(annotation);
    }
    if (emitMode == kEmitGVCF || callerDialect.graphPhasing) {
        // A negative value means phasing where possible. At ploidy 4, for example, 1 is an error,
        // -1 quietly becomes 0 and 0 stays; at ploidy 2 both 1 and -1 declare PGT and PID.
        if (param.phasing != 0 && param.ploidy == 2) {
            header.addFormat("PGT", "1", "String",
                             "\"Physical phasing haplotype information, describing how the "
                             "alternate alleles are phased in relation to one another\"");
            header.addFormat("PID", "1", "String",
                             "\"Physical phasing ID information, where each unique ID within a "
                             "given sample (but not across samples) connects records within a "
                             "phasing group\"");
        }
        if (param.phasing > 0 && param.ploidy != 2) {
            fail(": phasing is only support for diploid samples");
        }
        if (param.phasing < 0 && param.ploidy != 2) param.phasing = 0;
    } else {
        // Without gVCF output or a phasing graph, phasing is off even when asked for.
        param.phasing = 0;
    }

    pairHMM = std::make_unique<PairHMM>(param.pcrIndelModel);
    if (!param.phmmParam.empty()) {
        std::map<std::string, double> settings;
        // This checks only the form name=number; whether the names and values suit the model is
        // for setParams to decide, hence the two different messages.
        if (!parsePhmmParam(param.phmmParam, settings)) {
            fail(": invalid phmm_param format " + param.phmmParam);
        }
        if (!pairHMM->setParams(settings)) {
            fail(": invalid phmm_param settings " + param.phmmParam);
        }
    }

    // 0 stands for "derive it", whether left so or given. This has to follow the parse, as it
    // needs the final ploidy.
    if (param.maxAltAlleles == 0) param.maxAltAlleles = deriveMaxAltAlleles(param.ploidy);

    baseTable = std::make_unique<BaseLikelihoodTable>(param.ploidy);

    // Reads whose mate maps elsewhere are left out of genotyping, unless
    // breakends are called: they are the breakends' evidence.
    if (chimericFilter < 0) chimericFilter = (variantTypes & kAlleleBreakend) ? 0 : 1;
    // With var_type "snp,indel" the filter is on by default, with "all" it is off, and an explicit
    // filter_chimeric_reads wins in both cases. The flag goes into the upper 16 bits of the mask,
    // and the |= keeps exclusions already set.
    if (chimericFilter != 0) param.readExclusionMask |= uint32_t(badMate) << 16;

    // Set on the class, not on one assembler, so it has to happen before engines assemble. The
    // third value is half of one allele copy's share of the reads, 0.25 for ploidy 2 and 0.125 for
    // 4; the lower bound of 1 on ploidy keeps the division defined.
    MultiKmerAssembler::initParameters(
        *std::min_element(param.kmerSizes.begin(), param.kmerSizes.end()), param.pruneFactor,
        0.5 / param.ploidy, param.kmerMissingRate, 80.0);

    if (!bamOutput.empty()) {
        BamHeaderBuilder builder;
        builder.inputHeader = context->reads->mergedHeader;
        // The writer takes over the built header and frees it. No file is touched yet: init opens
        // it.
        hapBamWriter = std::make_unique<HapBamWriter>(buildBamHeader(builder),
                                                      std::map<std::string, std::string>());
    }

    if (const char* dbgloc = settingValue(Setting::kDbgloc)) {
        callerDialect.debugLocations->parse(dbgloc, referenceContigs());
    }
}

// Defined here, where PairHMM and HapBamWriter are complete types, as a unique_ptr needs to delete
// what it owns.
Rivavozeze::~Rivavozeze() = default;

// The BAM must be open before the first shard result arrives, because merge asserts an open
// writer.
void Rivavozeze::init() {
    VariantCallAlgo::init();
    if (hapBamWriter) hapBamWriter->open(bamOutput);
}

// Runs after the last shard result: closing ends the merges and stages the BAM with its index, and
// only now do the histograms hold the whole run.
void Rivavozeze::done() {
    VariantCallAlgo::done();
    if (hapBamWriter) hapBamWriter->close();
    if (param.outputAssembleMetric) metrics.print(stdout);
}

// Results have to come in shard order. The BAM merge compares a shard's leading records only with
// the last region of the file merged before it, so another order would repeat or drop records at
// the seams.
void Rivavozeze::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    if (!result) return;
    // Result is this class's own type, derived from Algo::Result, and carries the calls, the path
    // of the temporary BAM and the histograms.
    auto* shardResult = dynamic_cast<Result*>(result.get());
    if (!shardResult) {
        PLX_THROW(std::logic_error, "%s: a shard result that is not a haplotype-caller result", name);
    }
    // Only the calls move on to the base class; the rest of the result stays owned here and is
    // still read below.
    if (shardResult->calls) VariantCallAlgo::processResult(shard, std::move(shardResult->calls));
    if (hapBamWriter && !shardResult->hapBamPath.empty()) {
        // This also deletes the shard's temporary file, so a result can be processed only once.
        hapBamWriter->merge(shardResult->hapBamPath);
    }
    if (param.outputAssembleMetric) metrics.add(shardResult->metrics);
}

std::unique_ptr<Algo::Engine> Rivavozeze::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

// The BAM's index is not listed: the writer derives its name by adding ".bai" to this path.
std::vector<std::string> Rivavozeze::outputs() const {
    std::vector<std::string> files = VariantCallAlgo::outputs();
    if (!bamOutput.empty()) files.push_back(bamOutput);
    return files;
}

int32_t Rivavozeze::debugLevelFor(const Interval& region) {
    return debugLocations.levelFor(region);
}

}  // namespace plx
