// The ZAvuzevuredo algo: options, run set-up, the VCF header, the area
// information output and the joining of the shards' results.
#include "algo/zavuzevuredo/zavuzevuredo.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/optiontable.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/redact.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/settings.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "stats/log10math.h"

namespace plx {

namespace {

// Takes the tumor/normal caller from its options to a finished VCF. One constructor parses a
// command line through the option rows and applyOptions, the other takes ready parameters, and
// both end in setup unless help or a merge cuts the first one short. setup checks the inputs,
// fixes the sample indexes and makes the pair HMM. init relies on that state when it opens the
// site files, fills the priors, builds the header and starts the writer. createEngine hands out
// engines, processResult joins each shard's calls and area rows, and done closes the area file.
const OptionSpec kRows[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"assemble_mode", 1, 0, nullptr},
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
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
    {"max_normal_alt_cnt", 1, 0, nullptr},
    {"max_normal_alt_qsum", 1, 0, nullptr},
    {"max_normal_alt_frac", 1, 0, nullptr},
    {"min_tumor_allele_frac", 1, 0, nullptr},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"min_map_qual", 1, 0, nullptr},
    {"no_mapq_cap", 1, 0, nullptr},
    {"ignore_normal_lod_loc", 1, 0, nullptr},
    {"filter_str_contraction", 1, 0, nullptr},
    {"filter_clustered_read_position", 1, 0,
     "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)"},
    {"min_pir_median", 1, 0,
     "Threshold of median read position for clustered \nread position filter (default: 10.)"},
    {"min_pir_mad", 1, 0,
     "Threshold of MAD read position for clustered read \nposition filter (default: 3.)"},
    {"filter_strand_bias", 1, 0, "Disable/enable strand bias filter: 0 or 1 (default: 0)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"clip_by_minbq", 1, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"min_noramlLOD_active", 1, 0, nullptr},
    {"max_normalAlt_active", 1, 0, nullptr},
    {"area_info", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The order matters: pcr_indel_model defaults to 1, the position of HOSTILE, which is the default
// the help text gives. A name put in front of it would shift that.
const char* const kPCRIndelModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};

// setup writes this line once, and processResult appends the shards' rows behind it byte for byte,
// so the rows must already hold these eleven columns in this order.
constexpr char kAreaInfoHeader[] =
    "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
    "poor_read_ratio\tentropy\thap_cnt\tphase_span\n";
constexpr size_t kCopyBlock = 16384;

// Text that does not start with a number gives 0, and whatever follows the digits is dropped:
// "12x" reads as 12 and "yes" as 0. The boolean and bit options go through here, so "yes" turns
// them off.
int32_t toInt(const char* text) {
    return int32_t(std::strtol(text, nullptr, 10));
}

// Works out in advance what would otherwise take a pow and several log10 calls per base: a code
// per base letter, seven values per Phred quality from 0 to 256, and the logs for a fixed
// mismapping chance of 10^-4.5.
TumorNormalTables makeTables() {
    TumorNormalTables t{};
    // The fill comes first and the four upper-case bases then overwrite their own entries, so N
    // and lower-case letters keep the filler.
    std::memset(t.baseCode, 4, sizeof t.baseCode);
    t.baseCode[uint8_t('A')] = 0;
    t.baseCode[uint8_t('C')] = 1;
    t.baseCode[uint8_t('G')] = 2;
    t.baseCode[uint8_t('T')] = 3;
    const double log10Two = std::log10(2.0);
    for (int q = 0; q <= 256; ++q) {
        // The error chance of Phred quality q. For q = 20 it is 0.01, which makes row[3] 0.99,
        // row[4] 0.33 and row[5] about 0.00333.
        const double e = std::pow(10.0, -q / 10.0);
        double* row = t.quality[q];
        // For q = 0 the error chance is 1 and this is log10(0), minus infinity; row[6] is too.
        // Sums that use these entries have to expect it.
        row[0] = std::log10(1 - e);
        // The log10 of the mean of 1 - e and e / 3: taking log10Two off each term halves it before
        // the sum. For q = 20 the mean is about 0.497, so the entry is about -0.304.
        row[1] = approximateLog10SumLog10(std::log10(1 - e) - log10Two,
                                          std::log10(e / 3) - log10Two);
        // The log10 of row[5], taken straight from q without a pow: the constant is log10(3), so q
        // = 20 gives about -2.477.
        row[2] = -q / 10.0 - 0.47712125471966244;
        row[3] = 1 - e;
        row[4] = (1 - e) / 3;
        row[5] = e / 3;
        row[6] = std::log10(2 * (1 - e) / 3);
    }
    // This literal is log10(1 - 10^-4.5), the log of noMismap below. The exponent -4.5 also stands
    // in the three statements that follow, so all four have to change together.
    t.log10NoMismap = -1.3733814532412263e-05;
    const double noMismap = 1 - std::pow(10.0, -4.5);
    // Adds half the chance of no mismapping to half the chance of one, in log10. The two chances
    // add up to 1, so the result lies near log10(0.5), about -0.301.
    t.log10HalfMismap = approximateLog10SumLog10(std::log10(noMismap / 2), -4.5 - log10Two);
    t.log10Mismap = -4.5;
    return t;
}

}  // namespace

static TemplateAlgoBuilder<ZAvuzevuredo> zavuzevuredoBuilder("ZAvuzevuredo", "ZAvuzevuredo");

// C++ guards the set-up of a local static, so walkers on several threads may call this at the same
// time. setup calls it once beforehand, so the tables are there before the first walker needs
// them.
const TumorNormalTables& tumorNormalTables() {
    // The same values every time: made once, read by every walker.
    static const TumorNormalTables tables = makeTables();
    return tables;
}

// The command-line constructor calls this before applyOptions, so a given option replaces its
// default. The embedding constructor copies the parameters it is handed instead, so its caller
// must have filled them in.
void ZAvuzevuredoParam::setDefaults() {
    max_normal_alt_cnt = 1;
    prune_factor = 2;
    // The two base quality limits move together here and in the min_base_qual option; setting one
    // alone would let them drift apart.
    min_base_qual = min_base_qual2 = 10;
    phmm_chunk_size = 12800;
    pcr_indel_model = 1;
    assemble_mode = 1;
    resample_depth = 10000;
    resample_read_len = 100;
    fg_extend_softclip_thresh = -10;
    min_tumor_allele_frac = 1e-5f;
    kmer_sizes = {10, 25};
}

// Reads a comma-separated list that replaces sizes, or extends it after a leading plus. With the
// default {10, 25}, "35" gives {35} and "+35" gives {10, 25, 35}. A trailing comma is accepted,
// and a lone plus keeps the list. On false, sizes may already have been cleared or partly filled,
// so the caller must not go on with it.
bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes) {
    if (*text == '+') {
        ++text;
    } else {
        sizes.clear();
    }
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        // Base 0 takes C notation: "0x10" is 16 and "010" is 8.
        const long k = std::strtol(p, &end, 0);
        // end == p catches an item without a number, as between the commas of "10,,25". The range
        // test comes before the narrowing to int32_t.
        if (end == p || (*end != ',' && *end != '\0') || k < 1 || k > INT32_MAX) return false;
        sizes.push_back(int32_t(k));
        p = *end == ',' ? end + 1 : end;
    }
    return !sizes.empty();
}

// Fills p with log10 priors for 0 to n alternate copies, where the caller's size of p sets n.
// Without input, k copies get h / k, and p[0] takes what is left of 1. With h = 0.001 and three
// entries, p[1] is -3, p[2] about -3.301 and p[0] is log10(0.9985).
void fillLog10Priors(std::vector<double>& p, const std::vector<double>& input, double h) {
    // With a single entry, zero copies is certain, and log10(1) is 0.
    if (p.size() < 2) {
        if (!p.empty()) p[0] = 0;
        return;
    }
    const size_t n = p.size() - 1;
    double sum = 0;
    if (input.empty()) {
        for (size_t k = 1; k <= n; ++k) {
            p[k] = std::log10(h / double(k));
            sum += h / double(k);
        }
    } else {
        // input holds plain probabilities for 1 to n copies; the one for 0 copies is derived, so
        // it must not be in the list.
        if (input.size() != n) {
            std::fprintf(stderr, "Input priors length != #chromosomes\n");
            throwUntranslated<std::runtime_error>("Invalid input priors");
        }
        for (size_t k = 1; k <= n; ++k) {
            p[k] = std::log10(input[k - 1]);
            sum += input[k - 1];
        }
    }
    // Above 1 the rest for p[0] would be negative and its log not a number. In the h / k case sum
    // grows in proportion to h, so h / sum is the value at which it reaches exactly 1.
    if (sum > 1) {
        std::fprintf(stderr,
                     "The heterozygosity value is set too high, please reduce it to below %g\n",
                     h / sum);
        throwUntranslated<std::runtime_error>("Invalid sum of priors");
    }
    p[0] = std::log10(1 - sum);
}

ZAvuzevuredo::ZAvuzevuredo(AlgoContext* context, int argc, char** argv)
    : VariantCallAlgo(context, argc, argv) {
    OptionTable options({kRows});
    // Once help is printed the object stays without defaults, output and setup, and init returns
    // early in help mode to match.
    if (printHelp(options, kDriverReadsAndReference, "[algo_options] output.vcf[.gz]")) return;
    param_.setDefaults();

    // Collected first, then applied in key order, as an embedding caller
    // applies its own set.
    OptionMap collected;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        const OptionSpec* row = nullptr;
        // A result of 0 marks an option without a short name, found by its row index. Other
        // results are the short letter itself, as with -d for dbsnp, and are looked up in the
        // rows. A '?' leaves row null and ends in the error below.
        if (c == 0) {
            row = &options.rows[size_t(index)];
        } else if (c != '?') {
            for (const OptionSpec& r : options.rows) {
                if (r.shortName == c) row = &r;
            }
        }
        if (!row) throwUntranslated<std::invalid_argument>(name + ": unknown option ");
        collected.emplace(row->name, optarg);
    }
    // What the parser left from optind on are the positional arguments, among them the output
    // path.
    applyOptions(collected, argc - optind, argv + optind, true);
}

// First binds each option name to an action on its field, then runs the actions for the options
// given. With strict set an unknown name throws; without it the name is skipped. The values
// derived from options and the call to setup come last, because they read the finished fields.
void ZAvuzevuredo::applyOptions(const OptionMap& options, int argc, char** argv, bool strict) {
    bool merge = false;
    OptionBindings b(name);
    auto fail = [&b](const std::string& text) { b.fail(text); };
    // Float members are read in double precision, then narrowed.
    auto single = [&](const char* option, float& field) {
        // Capturing field by reference binds to the member it refers to, not to the parameter, so
        // the action may run after this lambda has returned.
        b.on(option, [&field](const char* value) { field = float(std::strtod(value, nullptr)); });
    };
    // A bit option keeps the value's lowest bit: 2 clears the flag.
    auto bit = [&](const char* option, uint8_t flag) {
        b.on(option, [this, flag](const char* value) {
            if (toInt(value) & 1) {
                param_.filter_flags |= flag;
            } else {
                param_.filter_flags &= uint8_t(~flag);
            }
        });
    };
    // Any non-zero number counts as true here, so 2 sets a boolean option although it clears a bit
    // option.
    auto boolean = [&](const char* option, bool& field) {
        b.on(option, [&field](const char* value) { field = toInt(value) != 0; });
    };
    // The value is checked as a long, before the narrowing to int32_t. assign is captured by copy
    // because the action runs after this lambda has returned and its parameter is gone.
    auto quality = [&](const char* option, auto assign) {
        b.on(option, [&fail, option, assign](const char* value) {
            const long q = std::strtol(value, nullptr, 10);
            if (q < 0 || q > 255) fail(std::string(": invalid ") + option + " " + value);
            assign(int32_t(q));
        });
    };
    quality("min_base_qual", [this](int32_t q) { param_.min_base_qual = param_.min_base_qual2 = q; });
    quality("fg_min_base_qual", [this](int32_t q) { param_.fg_min_base_qual = q; });
    b.choice("pcr_indel_model", param_.pcr_indel_model, kPCRIndelModels,
             ": invalid PCR indel model ");
    boolean("phasing", param_.phasing);
    // In this chain fg_extend_softclip is on for the value 1 alone, so 2 turns it off, unlike the
    // boolean options.
    b.number("phmm_chunk_size", param_.phmm_chunk_size)
        .number("prune_factor", param_.prune_factor)
        .number("assemble_mode", param_.assemble_mode)
        .number("resample_depth", param_.resample_depth)
        .number("resample_read_len", param_.resample_read_len)
        .number("fg_min_depth", param_.fg_min_depth)
        .number("fg_min_indel_support", param_.fg_min_indel_support)
        .real("fg_min_indel_ratio", param_.fg_min_indel_ratio)
        .number("fg_min_snp_support", param_.fg_min_snp_support)
        .real("fg_min_snp_ratio", param_.fg_min_snp_ratio)
        .number("fg_min_scaffold_support", param_.fg_min_scaffold_support)
        .number("fg_max_haplotype", param_.fg_max_haplotype)
        .on("fg_extend_softclip",
            [this](const char* value) { param_.fg_extend_softclip = toInt(value) == 1; })
        .number("fg_extend_softclip_thresh", param_.fg_extend_softclip_thresh)
        .text("normal_sample", normalSample_)
        .text("tumor_sample", tumorSample_)
        .text("dbsnp", snpDbPath_)
        // Every path is kept: each file is a reader of its own.
        .list("cosmic", cosmicPaths_)
        .list("pon", ponPaths_)
        .flag("detect_pon", param_.detect_pon)
        .real("min_init_normal_lod", param_.min_init_normal_lod)
        .real("min_normal_lod", param_.min_normal_lod)
        .number("max_normal_alt_cnt", param_.max_normal_alt_cnt)
        .number("max_normal_alt_qsum", param_.max_normal_alt_qsum)
        .real("max_normal_alt_frac", param_.max_normal_alt_frac)
        .real("tumor_contamination_frac", param_.tumor_contamination_frac)
        .real("normal_contamination_frac", param_.normal_contamination_frac)
        .number("contamination_downsample_mode", param_.contamination_downsample_mode)
        .on("kmer_sizes",
            [&](const char* value) {
                if (!parseKmerSizes(value, param_.kmer_sizes)) {
                    // The message shows the list without the leading plus, which is a mode mark
                    // and not part of the sizes.
                    fail(std::string(": kmer size list ") + (value[0] == '+' ? value + 1 : value));
                }
            })
        .number("min_map_qual", param_.min_map_qual)
        .real("min_pir_median", param_.min_pir_median)
        .real("min_pir_mad", param_.min_pir_mad)
        .flag("output_original_names", useRealSampleName_)
        .real("max_error_per_read", param_.max_error_per_read)
        .real("filter_t_alt_frac", param_.filter_t_alt_frac)
        .real("min_noramlLOD_active", param_.min_noramlLOD_active)
        .number("max_normalAlt_active", param_.max_normalAlt_active)
        .text("area_info", areaInfoPath_)
        .flag("merge", merge);
    boolean("clip_by_minbq", param_.clip_by_minbq);
    single("min_init_tumor_lod", param_.min_init_tumor_lod);
    single("min_tumor_lod", param_.min_tumor_lod);
    single("min_dbsnp_normal_lod", param_.min_dbsnp_normal_lod);
    single("min_tumor_allele_frac", param_.min_tumor_allele_frac);
    single("min_strand_bias_lod", param_.min_strand_bias_lod);
    single("min_strand_bias_power", param_.min_strand_bias_power);
    bit("no_mapq_cap", Param::kNoMapqCap);
    bit("ignore_normal_lod_loc", Param::kIgnoreNormalLodLoc);
    bit("filter_str_contraction", Param::kFilterStrContraction);
    bit("filter_clustered_read_position", Param::kFilterClusteredReadPosition);
    bit("filter_strand_bias", Param::kFilterStrandBias);
    // The actions run here, while the local lambdas that they refer to, such as fail, are still
    // alive. The bindings must not be kept beyond this function.
    for (const auto& [option, value] : options) {
        const OptionBindings::Action* action = b.find(option.c_str());
        if (!action) {
            if (!strict) continue;
            std::perror(option.c_str());
            throwUntranslated<std::invalid_argument>(name + ": unknown option");
        }
        // A row without a value binds to an empty text.
        (*action)(value ? value : "");
    }
    // Tests the bit of value 8: the default mode 1 leaves it off and 9 turns it on. This has to
    // follow the loop, which may have changed assemble_mode.
    extendTrim_ = (param_.assemble_mode & 8) != 0;

    callsInRegions = true;
    // A true result ends construction before setup, so that path never reaches the demand for a
    // reference and reads.
    if (takeOutputOrMerge(argc, argv, 0, merge, false)) return;
    setup();
}

// The way in for an embedding program: no parsing and no defaults, just a copy of the parameters
// and paths, then the same setup as for the command line.
ZAvuzevuredo::ZAvuzevuredo(AlgoContext* context, const char* name, const Param& param,
                           const Inputs& inputs)
    : VariantCallAlgo(context, name),
      param_(param),
      tumorSample_(inputs.tumorSample),
      normalSample_(inputs.normalSample),
      snpDbPath_(inputs.dbsnp),
      cosmicPaths_(inputs.cosmic),
      ponPaths_(inputs.pon),
      areaInfoPath_(inputs.areaInfo) {
    outputPath = inputs.output;
    // Credentials in URLs stay out of the header, whoever built the text.
    if (!inputs.commandLine.empty()) addCommandLineHeader(redactCommandLine(inputs.commandLine));
    if (!inputs.givenAlleles.empty()) {
        // context is tested because setup, which insists on a reference and reads, has not run
        // yet.
        if (context && context->reference) {
            openGivenAlleles(inputs.givenAlleles);
        } else {
            givenAlleles = std::make_unique<VCFCache>(inputs.givenAlleles.c_str());
        }
    }
    setup();
}

// Defined here, where PairHMM and VCFCache are complete types, because the unique_ptr members need
// that to delete what they hold.
ZAvuzevuredo::~ZAvuzevuredo() = default;

// Both constructors end here, so checks that must hold for either belong in this method. The order
// counts: the reference is required before its contigs are read, and the sample indexes are
// settled before the pair HMM takes normalIndex_.
void ZAvuzevuredo::setup() {
    requireReferenceAndReads();
    (void)tumorNormalTables();
    // The power table is built for the min_strand_bias_lod in force now; a later change of that
    // parameter would not reach it.
    strandPower_.init(param_.strand_power_table_size, param_.strand_power_error_rate, 0,
                      double(param_.min_strand_bias_lod), 0);

    if (!snpDbPath_.empty()) {
        // The contigs are compared at once, before any walker starts.
        snpDb_ = std::make_unique<VCFCache>(snpDbPath_.c_str());
        std::vector<Contig> contigs;
        std::map<std::string, int> indexOf;
        context->reference->getContigs(contigs, indexOf);
        if (!snpDb_->checkContigs(contigs, indexOf, false)) {
            throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + snpDbPath_ +
                                                     " are not compatible with reference");
        }
    }

    if (const char* dbgloc = settingValue(Setting::kDbgloc))
        debug_.parse(dbgloc, referenceContigs());

    // Samples, by the read groups in header order; two groups of one sample
    // share its index. One sample cannot be both: its reads would all go to
    // the tumor.
    if (!normalSample_.empty() && normalSample_ == tumorSample_) {
        throwUntranslated<std::invalid_argument>(name + optiontext::kSameTumorAndNormal +
                                                 normalSample_ + "\"");
    }
    // Remembered and not thrown at once, so that a missing tumor or normal sample is reported
    // first. A misspelt sample name then gets the message that names it.
    bool foreign = false;
    if (const MergedBamHeader* merged = context->reads->mergedHeader) {
        for (const ReadGroupInfo& group : merged->readGroups) {
            const int32_t sample = group.sampleIndex;
            // Further read groups of a sample already assigned are passed over. The test for
            // sample >= 0 keeps a group without an index from matching a tumor or normal index
            // that is still unset.
            if (sample >= 0 && (sample == tumorIndex_ || sample == normalIndex_)) continue;
            // With detect_pon the first sample found becomes the tumor whatever its name, and a
            // second one throws. The normal branch is not reached in that mode.
            if (param_.detect_pon || group.sample == tumorSample_) {
                if (tumorIndex_ >= 0) {
                    throwUntranslated<std::invalid_argument>(name + ": multiple tumor sample id");
                }
                tumorIndex_ = sample;
                if (param_.detect_pon) tumorSample_ = group.sample;
            } else if (!normalSample_.empty() && group.sample == normalSample_) {
                if (normalIndex_ >= 0) {
                    throwUntranslated<std::invalid_argument>(name + ": multiple normal sample id");
                }
                normalIndex_ = sample;
            } else {
                foreign = true;
            }
        }
    }
    if (tumorIndex_ < 0) {
        throwUntranslated<std::invalid_argument>(name + ": tumor sample SM tag \"" + tumorSample_ +
                                                 "\" is not present in the bam file");
    }
    if (!normalSample_.empty() && normalIndex_ < 0) {
        throwUntranslated<std::invalid_argument>(name + ": normal sample SM tag \"" +
                                                 normalSample_ + "\" is not present in the bam file");
    }
    if (foreign) {
        throwUntranslated<std::invalid_argument>(
            name + ": the input bam file has SM tags that are not being used");
    }

    if (!areaInfoPath_.empty()) {
        // Under a hidden name until done has written it all.
        if (!areaInfo_.open(areaInfoPath_) ||
            std::fputs(kAreaInfoHeader, areaInfo_.file()) == EOF) {
            // errno is saved before the message is put together, since the string work may change
            // it.
            const int err = errno;
            throwUntranslated<std::runtime_error>(name + ": failed to create area info file. " +
                                                  areaInfoPath_ + ": " + std::strerror(err));
        }
    }

    // Must come after the loop over the read groups, as it passes on normalIndex_, which stays
    // negative without a normal sample.
    pairHMM_ = std::make_unique<PairHMM>(PairHMM::TumorNormal{}, param_.pcr_indel_model,
                                         normalIndex_);
    if (param_.flag(Param::kNoMapqCap)) pairHMM_->setParams({{"tumor:mapQualCap", 60.0}});

    emitMode = kEmitVariant;
    // Takes these out of the INFO annotations while still in setup, ahead of the initAnnotators
    // call in init.
    for (const char* annotation :
         {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum",
          "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"}) {
        removeInfoAnnotation(annotation);
    }
    snpMargin_ = 50;
}

// Runs after construction and opens what a real run needs. Help and non-traversal runs return
// before any file is opened or the writer is created. A missing context counts as a plain
// traversal.
void ZAvuzevuredo::init() {
    const int32_t mode = context ? context->mode : kModeTraversal;
    if (mode == kModeHelp || mode == kModeNonTraversal) return;
    // Both mode bits are in place before Algo::init runs.
    supportedModes |= (int32_t(1) << kModeSharded) | (int32_t(1) << kModeNonTraversal);
    Algo::init();
    growLog10Caches(5);
    // COSMIC and panel sites of another genome would mark the wrong loci.
    for (const std::vector<std::string>* paths : {&cosmicPaths_, &ponPaths_}) {
        for (const std::string& path : *paths) {
            if (!checkVcfContigs(context->reference, path.c_str(), false)) {
                throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + path +
                                                         " are not compatible with reference");
            }
        }
    }
    for (const std::string& path : cosmicPaths_) {
        cosmic_.push_back(std::make_unique<VCFCache>(path.c_str()));
    }
    for (const std::string& path : ponPaths_) pon_.push_back(std::make_unique<VCFCache>(path.c_str()));
    // The tables are indexed by chromosome count, twice the ploidy: entry 2 gets three values and
    // entry 4 gets five, one for each possible count of alternate copies from 0 up. The indel
    // prior is an eighth of the SNP prior.
    for (int ploidy = 1; ploidy <= 2; ++ploidy) {
        std::vector<double>& snp = snpPriors[2 * ploidy];
        std::vector<double>& indel = indelPriors[2 * ploidy];
        snp.assign(size_t(2 * ploidy + 1), 0.0);
        indel.assign(size_t(2 * ploidy + 1), 0.0);
        fillLog10Priors(snp, {}, 0.001);
        fillLog10Priors(indel, {}, 0.000125);
    }
    // The definitions, the annotators and the sample columns have to be in the header before
    // writeHeader below puts it out.
    addHeaderLines();
    initAnnotators();
    const GenomeIndex::Param index{"vcf", mode == kModeSharded, emitMode == kEmitGVCF, false};
    writer = createOutputWriter(name, outputPath, splitGroups, header, index);
    const auto assemblies = header.getContigsByAssembly();
    // The contigs come from the first assembly in the map's order; a header without any leaves the
    // writer without a contig list.
    if (!assemblies.empty()) writer->setContigs(assemblies.begin()->second);
    writer->writeHeader(header);
}

// Declares the filters and fields of the records and, at the end, the sample columns. Optional
// lines depend on the same parameters that switch their features on, so a new optional field needs
// its condition here too.
void ZAvuzevuredo::addHeaderLines() {
    auto filter = [this](const char* id, const char* description) {
        header.addDefinition("FILTER", id, "Description", description,
                             static_cast<const char*>(nullptr));
    };
    filter("PASS", "\"Accept as a confident somatic mutation\"");
    filter("alt_allele_in_normal", "\"Evidence seen in the normal sample\"");
    filter("clustered_events", "\"Clustered events observed in the tumor\"");
    filter("germline_risk", "\"Evidence indicates this site is germline, not somatic\"");
    filter("homologous_mapping_event", "\"More than three events were observed in the tumor\"");
    filter("multi_event_alt_allele_in_normal", "\"Multiple events observed in tumor and normal\"");
    filter("panel_of_normals", "\"Seen in at least 2 samples in the panel of normals\"");
    // Bare, as the records carry it.
    filter("str_contraction", "\"Site filtered due to contraction of short tandem repeat region\"");
    filter("t_lod_fstar", "\"Tumor does not meet likelihood threshold\"");
    filter("triallelic_site", "\"Site filtered because more than two alt alleles pass tumor LOD\"");
    filter("low_t_alt_frac", "\"Site filtered due to low alt allele fraction\"");
    header.addStandardFormat("AD");
    header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    header.addFormat("DP", "1", "Integer",
                     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    header.addStandardFormat("GQ");
    header.addStandardFormat("GT");
    // PGT and PID are what the phaser writes, so they are declared only when phasing is on.
    if (param_.phasing) {
        header.addFormat("PGT", "1", "String",
                         "\"Physical phasing haplotype information, describing how the alternate "
                         "alleles are phased in relation to one another\"");
        header.addFormat("PID", "1", "String",
                         "\"Physical phasing ID information, where each unique ID within a given "
                         "sample (but not across samples) connects records within a phasing "
                         "group\"");
    }
    header.addStandardFormat("PL");
    header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\"");
    header.addInfo("MAX_ED", "1", "Integer",
                   "\"Maximum distance between events in this active region\"");
    header.addInfo("MIN_ED", "1", "Integer",
                   "\"Minimum distance between events in this active region\"");
    header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
    header.addInfo("PON", "1", "Integer", "\"Count from Panel of Normals\"");
    header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    if (param_.flag(Param::kFilterClusteredReadPosition)) {
        filter("clustered_read_position",
               "\"Evidence for somatic variant clusters near the ends of reads\"");
    }
    if (param_.flag(Param::kFilterStrandBias)) {
        filter("strand_artifact", "\"Evidence for alt allele comes from one read direction only\"");
        header.addInfo("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
        header.addInfo("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
        header.addInfo("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
        header.addInfo("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
    }
    if (param_.ann_entropy) {
        header.addFormat("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
    }
    // Inside this loop name is the annotation and hides the member of that name, which holds the
    // algo's own name.
    for (const char* name : {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"}) {
        addFormatAnnotation(name);
    }
    // These are the six keys addPerSampleRankSums can write.
    if (param_.per_sample_rank_sums) {
        for (const char* name : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS",
                                 "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"}) {
            addFormatAnnotation(name);
        }
    }
    for (const char* name : {"RPA", "RU", "STR"}) addInfoAnnotation(name);
    // The four offset annotations go with the clustered read position filter declared above, under
    // the same flag.
    if (param_.flag(Param::kFilterClusteredReadPosition)) {
        for (const char* name : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET",
                                 "MEDIAN_RIGHT_OFFSET"}) {
            addInfoAnnotation(name);
        }
    }
    // Starts from an empty list so that the columns are exactly the tumor and then, if there is
    // one, the normal. The fixed names TUMOR and NORMAL stand in unless output_original_names asks
    // for the real ones.
    header.samples.clear();
    header.addSample(useRealSampleName_ ? tumorSample_.c_str() : "TUMOR");
    if (normalIndex_ >= 0) header.addSample(useRealSampleName_ ? normalSample_.c_str() : "NORMAL");
}

// The base class finishes the calls first, then the area file is closed if one was opened. close
// returns an error number, 0 for success, so a write that fails only at this point still stops the
// run.
void ZAvuzevuredo::done() {
    VariantCallAlgo::done();
    if (areaInfo_.file()) {
        if (const int error = areaInfo_.close()) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", name,
                      areaInfoPath_, std::strerror(error));
        }
    }
}

// Splits a shard's result in two: the calls go on to the base class, the area rows are copied from
// the shard's own file to the end of the shared one. Rows therefore appear in the order in which
// results arrive here. An empty result is ignored, and one of another type is a programming error.
void ZAvuzevuredo::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    if (!result) return;
    auto* shardResult = dynamic_cast<Result*>(result.get());
    if (!shardResult) {
        PLX_THROW(std::logic_error, "%s: a shard result that is not a ZAvuzevuredo result", name);
    }
    // The calls are moved out, so shardResult->calls is empty from here on; areaPath remains
    // usable.
    if (shardResult->calls) VariantCallAlgo::processResult(shard, std::move(shardResult->calls));
    if (!areaInfo_.file() || shardResult->areaPath.empty()) return;
    std::FILE* in = std::fopen(shardResult->areaPath.c_str(), "rb");
    if (!in) {
        std::perror(shardResult->areaPath.c_str());
        throwUntranslated<std::runtime_error>(name + ": failed to open temp file");
    }
    char buffer[kCopyBlock];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
        if (std::fwrite(buffer, 1, n, areaInfo_.file()) != n) {
            // Saved before fclose, which may overwrite errno.
            const int error = errno;
            std::fclose(in);
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", name,
                      areaInfoPath_, std::strerror(error));
        }
    }
    std::fclose(in);
    // Reached only when no write failed; after a failed write the exception leaves the shard's
    // file in place.
    removeCreated(shardResult->areaPath);
}

// The engine gets its own context and a plain pointer to this algo, while the caller owns the
// engine.
std::unique_ptr<Algo::Engine> ZAvuzevuredo::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

// The area file is listed under its final path, not the hidden name it has while being written.
std::vector<std::string> ZAvuzevuredo::outputs() const {
    std::vector<std::string> files = VariantCallAlgo::outputs();
    if (!areaInfoPath_.empty()) files.push_back(areaInfoPath_);
    return files;
}

// Each COSMIC and panel file gets an entry of its own, labelled with the option it came from, so a
// problem can be traced to that option.
std::vector<AlgoInput> ZAvuzevuredo::inputs() const {
    std::vector<AlgoInput> files = VariantCallAlgo::inputs();
    if (!snpDbPath_.empty()) files.push_back({"--dbsnp file", snpDbPath_});
    for (const std::string& path : cosmicPaths_) files.push_back({"--cosmic file", path});
    for (const std::string& path : ponPaths_) files.push_back({"--pon file", path});
    return files;
}

}  // namespace plx
