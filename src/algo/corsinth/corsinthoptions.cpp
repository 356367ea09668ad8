/*
 * Defines the command-line options and turns an argument list into a checked CorsinthSettings.
 * buildRows lays out the table the scanner matches against. parseCorsinthOptions scans the
 * arguments once, acts at once on the options that steer the run and keeps the others by name in a
 * map, which Applier then reads through typed helpers. Because that map is applied after the scan,
 * the order of the code, not of the command line, decides which of two related options wins. The
 * syn thresholds live in process-wide tables, so they are edited in a local copy and written back
 * once the checks have passed.
 */
#include "algo/corsinth/corsinthoptions.h"

#include <getopt.h>
#include <strings.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "algo/algo.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/settings.h"

namespace plx {

namespace {

// Used as the message prefix when argc is 0 or argv[0] is null.
constexpr char kAlgoName[] = "Corsinth";
constexpr int kIntMax = INT32_MAX;
constexpr double kDoubleMax = DBL_MAX;
// The position in this array is the value stored in pcr_indel_model, so the order must not change:
// NONE is 0, which the syn-mode presets use, and CONSERVATIVE is 3, the default set in
// parseCorsinthOptions.
constexpr const char* kPcrIndelModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};

// The syn option names, in table order: class by class, suffixes in order.
const std::vector<std::string>& synOptionNames() {
    // Static because buildRows passes c_str() pointers into these strings to the option rows; the
    // vector must stay alive and unchanged for those pointers to remain valid.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const char* prefix : kSynClassPrefixes) {
            for (const char* suffix : kSynThresholdSuffixes)
                v.push_back(std::string(prefix) + suffix);
        }
        return v;
    }();
    return names;
}

// In a row the first number tells whether the option takes an argument, and the second is the
// value the scanner returns for it: 0 for options known only by their long name, 'd' for dbsnp.
// The last field is the help text, null where there is none.
std::vector<OptionSpec> buildRows() {
    const OptionSpec head[] = {
        {"max_locus_gap", 1, 0, nullptr},
        {"min_read_support", 1, 0, nullptr},
        {"max_seq_padding", 1, 0, nullptr},
        {"min_mut_len", 1, 0, nullptr},
        {"init_min_read_support", 1, 0, nullptr},
        {"min_maq_sv", 1, 0, nullptr},
        {"sv_data_tmp_output", 1, 0, nullptr},
        {"sv_mate_tmp_output", 1, 0, nullptr},
        {"MinSVSize", 1, 0, nullptr},
        {"MaxSVSize", 1, 0, nullptr},
        // Options of the standalone SV caller, accepted for old command lines.
        {"MinMutLen", 1, 0, nullptr},
        {"MinReadSupport", 1, 0, nullptr},
        {"InitMinMutLen", 1, 0, nullptr},
        {"InitMinReadSupport", 1, 0, nullptr},
        {"gaptolinit", 1, 0, nullptr},
        {"svtype", 1, 0, nullptr},
        {"MinSVMatchedLen", 1, 0, nullptr},
        {"isize_margin", 1, 0, nullptr},
        {"MinReadPairSupport", 1, 0, nullptr},
        {"normal_sample", 1, 0, "Normal sample name"},
        {"tumor_sample", 1, 0, "Tumor sample name"},
        {"min_map_qual", 1, 0, nullptr},
        {"syn_mode", 0, 0, nullptr},
        {"max_isize", 1, 0, nullptr},
        {"min_isize", 1, 0, nullptr},
        {"min_base_qual", 1, 0, "Minimal base quality to consider (default: 10)"},
        {"pcr_indel_model", 1, 0,
         "PCR indel error model: none, hostile, aggressive,\nor conservative (default: "
         "conservative)"},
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
        // Second rows of these names: the scanner matches the first ones.
        {"normal_sample", 1, 0, nullptr},
        {"tumor_sample", 1, 0, nullptr},
        {"dbsnp", 1, 'd', "dbSNP file"},
        {"cosmic", 1, 0, "Cosmic file"},
        {"pon", 1, 0, "Panel-of-normal file"},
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
        {"normal_contamination_frac", 1, 0,
         "Estimated normal contamination fraction (default: 0.)"},
        {"contamination_downsample_mode", 1, 0, nullptr},
        {"kmer_sizes", 1, 0, nullptr},
        {"no_mapq_cap", 1, 0, nullptr},
        {"ignore_normal_lod_loc", 1, 0, nullptr},
        {"filter_str_contraction", 1, 0, nullptr},
        {"max_error_per_read", 1, 0, nullptr},
        {"clip_by_minbq", 1, 0, nullptr},
        {"filter_t_alt_frac", 1, 0, nullptr},
        {"min_noramlLOD_active", 1, 0, nullptr},
        {"max_normalAlt_active", 1, 0, nullptr},
        {"max_fisher_pv_active", 1, 0, nullptr},
        {"area_info", 1, 0, nullptr},
        {"given", 1, 0, "Call only the variants given in a vcf file"},
        {"ann_entropy", 0, 0, nullptr},
    };
    const OptionSpec tail[] = {
        {"sv_mask_ext", 1, 0, "Mask range for detected sv (default: 1000)"},
        {"sv_map_cmd", 1, 0, "Command to re-align low mapping qual reads"},
        {"output_sv_pileup", 0, 0, nullptr},
        {"sv_debug", 0, 0, nullptr},
        {"disable_detector", 1, 0, nullptr},
        {"enable_detector", 1, 0, nullptr},
        {"merge", 0, 0, nullptr},
        {"merge_sv_data", 0, 0, nullptr},
        {"merge_sv_mate", 0, 0, nullptr},
        {"sv_solver", 0, 0, nullptr},
        {"keep_tmp_output", 0, 0, nullptr},
        {"pre_output", 1, 0, nullptr},
    };
    // Both parseCorsinthOptions and applyCommonOptions look options up by literal name, so
    // renaming a row means renaming it there too. A name that neither of them handles is still
    // accepted and is merely kept in s.options.
    std::vector<OptionSpec> rows(std::begin(head), std::end(head));
    for (const std::string& name : synOptionNames()) rows.push_back({name.c_str(), 1, 0, nullptr});
    rows.insert(rows.end(), std::begin(tail), std::end(tail));
    return rows;
}

// Applies the options present in the map through range-checked parsers.
class Applier {
  public:
    Applier(const std::string& algo, const std::map<std::string, const char*>& options)
        : algo_(algo), options_(options) {}

    // Returns null for an option that was not given, and the helpers below then leave their field
    // alone, so defaults and syn-mode presets survive. syn_mode and ann_entropy take no argument
    // and are therefore tested by presence, with count.
    const char* find(const char* option) const {
        const auto it = options_.find(option);
        return it == options_.end() ? nullptr : it->second;
    }
    // Taking a callable instead of a field lets one option set several fields, as MinSVSize does
    // with its value and its _given flag.
    template <class F>
    void integerTo(const char* option, int low, int high, F assign) const {
        if (const char* v = find(option))
            assign(parseIntOption(v, option, algo_.c_str(), low, high));
    }
    // Without explicit bounds the range is 0 to INT32_MAX, which leaves out negative values.
    void integer(const char* option, int32_t& field, int low = 0, int high = kIntMax) const {
        integerTo(option, low, high, [&field](int v) { field = v; });
    }
    template <class F>
    void realTo(const char* option, double low, double high, F assign) const {
        if (const char* v = find(option)) {
            assign(parseDoubleOption(v, option, algo_.c_str(), low, high));
        }
    }
    void real(const char* option, double& field, double low = 0, double high = kDoubleMax) const {
        realTo(option, low, high, [&field](double v) { field = v; });
    }
    // The range is tested on the double, before it is narrowed to float.
    void single(const char* option, float& field, double low = 0, double high = kDoubleMax) const {
        realTo(option, low, high, [&field](double v) { field = float(v); });
    }
    void boolean(const char* option, bool& field) const {
        integerTo(option, 0, 1, [&field](int v) { field = v != 0; });
    }
    // Sets or clears one flag and keeps the others. With flags 0101 and bit 0010 in binary, the
    // value 1 gives 0111, and 0 applied to that gives 0101 again.
    void bit(const char* option, uint8_t& flags, uint8_t bit) const {
        integerTo(option, 0, 1, [&flags, bit](int v) {
            flags = (v & 1) ? uint8_t(flags | bit) : uint8_t(flags & ~bit);
        });
    }
    void text(const char* option, std::string& field) const {
        if (const char* v = find(option)) field = v;
    }

  private:
    // Held by reference, as is the map, so both constructor arguments must outlive the Applier; a
    // temporary string passed as algo would dangle.
    const std::string& algo_;
    const std::map<std::string, const char*>& options_;
};

// No separator is added between the two parts, so each caller's text starts with its own colon.
[[noreturn]] void fail(const std::string& algo, const std::string& text) {
    throwUntranslated<std::invalid_argument>(algo + text);
}

// Applies one comma-separated list to the detector flags. It is called during the scan, so for the
// same detector a later option overrides an earlier one: --disable_detector sv followed by
// --enable_detector sv leaves SV on. Names match without regard to case, and an unknown name
// throws.
void setDetectors(const std::string& algo, const char* list, bool disable, CorsinthSettings& s) {
    std::vector<std::string> items;
    splitString(list, ",", items);
    for (const std::string& item : items) {
        if (strcasecmp(item.c_str(), "snv_indel") == 0) {
            s.snvDisabled = disable;
        } else if (strcasecmp(item.c_str(), "sv") == 0) {
            s.svDisabled = disable;
        } else {
            PLX_THROW(std::invalid_argument, "%s: Unknown detector %s\n", algo, item);
        }
    }
}

// Options for the small-variant stage and the shared SV thresholds, after
// the syn-mode settings so that they override them.
void applyCommonOptions(const std::string& algo, CorsinthSettings& s,
                        const std::function<bool(const std::string&)>& dbsnpCompatible) {
    const Applier a(algo, s.options);
    ZAvuzevuredoNovoParam& p = s.param;
    TNsvParams& sv = s.sv;
    a.integer("max_locus_gap", sv.max_locus_gap);
    a.integer("min_read_support", sv.min_read_support);
    a.integer("max_seq_padding", sv.max_seq_padding);
    a.integer("min_mut_len", sv.min_mut_len);
    a.integer("init_min_read_support", sv.init_min_read_support);
    // The _given flag lets an explicit value that equals the default be told from no value at all.
    a.integerTo("MinSVSize", 0, kIntMax, [&sv](int v) {
        sv.MinSVSize = v;
        sv.MinSVSize_given = true;
    });
    a.integerTo("MaxSVSize", 0, kIntMax, [&sv](int v) {
        sv.MaxSVSize = v;
        sv.MaxSVSize_given = true;
    });
    // One name feeds both stages, inputs for the small-variant stage and svStrings for the SV
    // stage, so they work on the same sample. The tumor name below does likewise.
    if (const char* v = a.find("normal_sample")) {
        s.inputs.normalSample = s.svStrings[0] = v;
    }
    if (const char* v = a.find("tumor_sample")) {
        s.inputs.tumorSample = s.svStrings[1] = v;
    }
    // Sets the minimum of both stages. With --min_map_qual 20 and --min_maq_sv 30, in either order
    // on the command line, p.min_map_qual ends as 20 and sv.min_mapQ as 30.
    a.integerTo("min_map_qual", 0, 255, [&](int v) {
        p.min_map_qual = v;
        sv.min_mapQ = v;
        sv.min_mapQ_given = true;
    });
    // After min_map_qual: the SV stage's own minimum wins.
    a.integer("min_maq_sv", sv.min_mapQ, 0, 255);
    a.integer("max_isize", sv.MaxGap);
    a.integer("min_isize", sv.MinGap);
    a.integerTo("min_base_qual", 0, 255, [&p](int v) { p.min_base_qual = p.min_base_qual2 = v; });
    if (const char* v = a.find("pcr_indel_model")) {
        // -1 marks a name that matched nothing. The value "hostile" matches index 1, while an
        // unknown name leaves -1 and is refused.
        int32_t model = -1;
        for (int i = 0; i < 4; ++i) {
            if (strcasecmp(v, kPcrIndelModels[i]) == 0) model = i;
        }
        if (model < 0) fail(algo, std::string(": invalid PCR indel model ") + v);
        p.pcr_indel_model = model;
    }
    a.boolean("phasing", p.phasing);
    a.integer("phmm_chunk_size", p.phmm_chunk_size);
    a.integer("prune_factor", p.prune_factor);
    a.integer("assemble_mode", p.assemble_mode);
    a.integer("resample_depth", p.resample_depth);
    a.integer("resample_read_len", p.resample_read_len);
    a.integer("fg_min_base_qual", p.fg_min_base_qual, 0, 255);
    a.integer("fg_min_depth", p.fg_min_depth);
    a.integer("fg_min_indel_support", p.fg_min_indel_support);
    a.real("fg_min_indel_ratio", p.fg_min_indel_ratio, 0, 1);
    a.integer("fg_min_snp_support", p.fg_min_snp_support);
    a.real("fg_min_snp_ratio", p.fg_min_snp_ratio, 0, 1);
    a.integer("fg_min_scaffold_support", p.fg_min_scaffold_support);
    a.integer("fg_max_haplotype", p.fg_max_haplotype);
    a.boolean("fg_extend_softclip", p.fg_extend_softclip);
    a.integer("fg_extend_softclip_thresh", p.fg_extend_softclip_thresh);
    a.text("dbsnp", s.inputs.dbsnp);
    // The map keeps one value per name: the last occurrence.
    if (const char* v = a.find("cosmic")) s.inputs.cosmic.push_back(v);
    if (const char* v = a.find("pon")) s.inputs.pon.push_back(v);
    a.single("min_init_tumor_lod", p.min_init_tumor_lod);
    a.real("min_init_normal_lod", p.min_init_normal_lod);
    a.single("min_tumor_lod", p.min_tumor_lod);
    a.real("min_normal_lod", p.min_normal_lod);
    a.single("min_dbsnp_normal_lod", p.min_dbsnp_normal_lod);
    a.integer("max_normal_alt_cnt", p.max_normal_alt_cnt);
    a.integer("max_normal_alt_qsum", p.max_normal_alt_qsum);
    a.real("max_normal_alt_frac", p.max_normal_alt_frac, 0, 1);
    a.single("min_tumor_allele_frac", p.min_tumor_allele_frac, 0, 1);
    a.real("tumor_contamination_frac", p.tumor_contamination_frac, 0, 1);
    a.real("normal_contamination_frac", p.normal_contamination_frac, 0, 1);
    a.integer("contamination_downsample_mode", p.contamination_downsample_mode);
    if (const char* v = a.find("kmer_sizes")) {
        if (!parseKmerSizes(v, p.kmer_sizes)) {
            // A leading '+' is dropped from the message only; parseKmerSizes gets the value whole.
            fail(algo, std::string(": kmer size list ") + (v[0] == '+' ? v + 1 : v));
        }
    }
    // An explicit 0 also clears a bit that a syn mode has set: with syn mode on, --no_mapq_cap 0
    // takes kNoMapqCap out again.
    a.bit("no_mapq_cap", p.filter_flags, ZAvuzevuredoParam::kNoMapqCap);
    a.bit("ignore_normal_lod_loc", p.filter_flags, ZAvuzevuredoParam::kIgnoreNormalLodLoc);
    a.bit("filter_str_contraction", p.filter_flags, ZAvuzevuredoParam::kFilterStrContraction);
    a.real("max_error_per_read", p.max_error_per_read);
    a.boolean("clip_by_minbq", p.clip_by_minbq);
    a.real("filter_t_alt_frac", p.filter_t_alt_frac, 0, 1);
    a.real("min_noramlLOD_active", p.min_noramlLOD_active);
    a.integer("max_normalAlt_active", p.max_normalAlt_active);
    a.real("max_fisher_pv_active", p.max_fisher_pv_active, 0, 1);
    a.text("area_info", s.inputs.areaInfo);
    if (s.options.count("ann_entropy")) p.ann_entropy = true;
    // An empty std::function tests false, so a caller that passes no callback skips the contig
    // check, as does a run without a dbSNP file.
    if (!s.inputs.dbsnp.empty() && dbsnpCompatible && !dbsnpCompatible(s.inputs.dbsnp)) {
        fail(algo, ": Contigs in vcf " + s.inputs.dbsnp + " are not compatible with reference");
    }
}

}  // namespace

const std::vector<OptionSpec>& corsinthOptionRows() {
    // Built on the first call and shared afterwards, so callers may keep the reference.
    static const std::vector<OptionSpec> rows = buildRows();
    return rows;
}

// The steps depend on each other: the scan fills the map, the detector checks use its flags, the
// syn mode sets presets, the common options override them, and the output and mode checks come
// last. Bad input ends in an exception, so settings are returned only when the whole argument list
// was accepted.
CorsinthSettings parseCorsinthOptions(
    int32_t mode, const std::string& driverCommandLine, int argc, char** argv,
    const std::function<bool(const std::string&)>& dbsnpCompatible) {
    CorsinthSettings s;
    const std::string algo = argc > 0 && argv[0] ? argv[0] : kAlgoName;
    // The recorded line is enclosed in double quotes. argv[0] is the algorithm name and so lands
    // right after --algo: driver line "drv -r ref.fa" with arguments Corsinth and out.vcf is
    // recorded as "drv -r ref.fa --algo Corsinth out.vcf".
    std::string commandLine = "\"" + driverCommandLine + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    s.inputs.commandLine = commandLine + "\"";

    OptionTable table;
    for (const OptionSpec& row : corsinthOptionRows()) table.addOption(row);
    if (mode == kModeHelp) {
        s.help = true;
        table.printAlgoHelp(algo.c_str(), kDriverReadsAndReference,
                            "[algo_options] output.vcf[.gz]");
        // Help returns before any defaults are set, so callers must test s.help before they use
        // the other settings.
        return s;
    }

    ZAvuzevuredoNovoParam& p = s.param;
    // Must come first: the lines below replace some of these defaults, and the syn-mode presets
    // and the user's options may replace them again.
    p.setDefaults();
    p.filter_flags &= uint8_t(~ZAvuzevuredoParam::kFilterStrContraction);
    p.per_sample_rank_sums = true;
    p.pcr_indel_model = 3;
    p.filter_t_alt_frac = 0.015;
    p.ann_entropy = false;
    p.max_normalAlt_active = 4;
    p.max_fisher_pv_active = 0.0;

    // These record that an option appeared, which its value cannot show: an empty argument still
    // counts as given.
    bool maskGiven = false, preOutputGiven = false, dataTmpGiven = false, mateTmpGiven = false;
    int index = 0;
    for (int c; (c = table.parse(argc, argv, &index)) != -1;) {
        // The short and the long form both arrive as 'd' and are filed under the long name, so
        // applyCommonOptions needs a single lookup.
        if (c == 'd') {
            s.options["dbsnp"] = optarg;
            continue;
        }
        if (c != 0) fail(algo, ": unknown option ");
        const std::string option = table.rows[size_t(index)].name;
        if (option == "sv_mask_ext") {
            s.sv_mask_ext = parseIntOption(optarg, option, algo.c_str(), 0, kIntMax);
            maskGiven = true;
        } else if (option == "sv_map_cmd") {
            s.sv_map_cmd = optarg;
        } else if (option == "output_sv_pileup") {
            s.output_sv_pileup = true;
        } else if (option == "sv_debug") {
            s.sv_debug = true;
        } else if (option == "sv_solver") {
            s.svSolver = true;
        } else if (option == "merge") {
            // The three merge options share one field, so the last one on the command line decides
            // the kind of merge.
            s.mergeMode = CorsinthSettings::kMerge;
        } else if (option == "merge_sv_data") {
            s.mergeMode = CorsinthSettings::kMergeSvData;
        } else if (option == "merge_sv_mate") {
            s.mergeMode = CorsinthSettings::kMergeSvMate;
        } else if (option == "disable_detector" || option == "enable_detector") {
            setDetectors(algo, optarg, option == "disable_detector", s);
        } else if (option == "keep_tmp_output") {
            s.keepTmpOutput = true;
        } else if (option == "pre_output") {
            s.inputs.output = optarg;
            preOutputGiven = true;
        } else if (option == "sv_data_tmp_output") {
            s.svStrings[3] = optarg;
            dataTmpGiven = true;
        } else if (option == "sv_mate_tmp_output") {
            s.svStrings[4] = optarg;
            mateTmpGiven = true;
        } else {
            // Stores the pointer into argv, not a copy of the text, so argv must outlive
            // s.options. A repeated option overwrites its earlier value.
            s.options[option] = optarg;
        }
    }

    if (s.svDisabled) {
        if (s.snvDisabled) fail(algo, ": sv and snv_indel detectors cannot be both disabled\n");
        if (s.svSolver) fail(algo, ": Cannot run --sv_solver when --disable_sv is on\n");
    }

    // Given alleles leave no room for SV calls; decided after the checks.
    if (const auto it = s.options.find("given"); it != s.options.end()) {
        s.inputs.givenAlleles = it->second;
        s.svDisabled = true;
    }
    // The option only proposes mode 4; synModeFromSetting takes that value and returns the mode
    // that counts.
    if (s.options.count("syn_mode")) p.syn_mode = 4;
    // The stage takes only 0 to 4 from the setting; anything else is refused here.
    if (const char* debugMode = settingValue(Setting::kSyndbgmode)) {
        // Called for its range check alone; the parsed number is dropped.
        parseIntOption(debugMode, "syndbgmode", algo.c_str(), 0, 4);
    }
    p.syn_mode = synModeFromSetting(p.syn_mode);
    // The SV stage is told only whether a syn mode is on: modes 1 to 4 all become 1.
    s.sv.syn_mode = p.syn_mode != 0 ? 1 : 0;
    // The process-wide tables change only when the whole segment is good.
    SynThresholdTable syn[kSynClasses];
    for (int c = 0; c < kSynClasses; ++c) {
        std::memcpy(syn[c], synThresholds(SynClass(c)), sizeof syn[c]);
    }
    // Called just before the two returns that follow a full parse. A throw before that, say from a
    // bad threshold in the second class, leaves the shared tables as they were.
    const auto commitSyn = [&syn] {
        for (int c = 0; c < kSynClasses; ++c) {
            std::memcpy(synThresholds(SynClass(c)), syn[c], sizeof syn[c]);
        }
    };
    // These presets come before applyCommonOptions so that an explicit option still wins:
    // --min_map_qual 20 replaces the 6 set here. The syn threshold options are applied only inside
    // this block, so in other modes they are accepted but leave the tables unchanged.
    if (p.syn_mode >= 1 && p.syn_mode <= 4) {
        p.filter_flags |= ZAvuzevuredoParam::kNoMapqCap | ZAvuzevuredoParam::kIgnoreNormalLodLoc;
        p.pcr_indel_model = 0;
        p.max_error_per_read = 3.0;
        p.min_map_qual = 6;
        p.assemble_mode = 4;
        const Applier a(algo, s.options);
        const std::vector<std::string>& names = synOptionNames();
        for (int c = 0; c < kSynClasses; ++c) {
            for (int i = 0; i < kSynThresholds; ++i) {
                // The names form one flat list, class after class. If kSynThresholds were 4,
                // threshold 2 of class 1 would be name 1 * 4 + 2 = 6.
                a.real(names[size_t(c * kSynThresholds + i)].c_str(), syn[c][i]);
            }
        }
    }

    applyCommonOptions(algo, s, dbsnpCompatible);

    // Has to follow synModeFromSetting, which settles the mode. Only mode 4 keeps the initial mask
    // range when --sv_mask_ext is absent; a given value stands in every mode.
    if (!maskGiven && p.syn_mode != 4) s.sv_mask_ext = 0;

    // After the scan optind is the index of the first argument that is not an option. For Corsinth
    // --phasing 0 out.vcf it is 3 with argc 4, which leaves exactly one argument, the output.
    const int first = optind;
    if (first >= argc) fail(algo, ": missing output file");
    if (argc - first > 1 && s.mergeMode == CorsinthSettings::kNoMerge) {
        fail(algo, ": extra argument after output");
    }
    s.output = argv[first];

    if (s.mergeMode != CorsinthSettings::kNoMerge) {
        if (mode != kModeNonTraversal) {
            fail(algo, ": --merge must not have input reference or bam files");
        }
        if (argc - first < 2) fail(algo, ": no partial files for merge");
        // The first argument is the output and the rest are the partial files, in command-line
        // order: out.vcf a.vcf b.vcf merges a.vcf and b.vcf into out.vcf.
        s.partialFiles.assign(argv + first + 1, argv + argc);
        commitSyn();
        // A merge leaves here with svPaths, svStrings[2] and tmpOutput unfilled.
        return s;
    }

    if (s.svSolver) {
        if (mode == kModeSharded) fail(algo, ": --sv_solver and sharded mode are exclusive");
        if (!preOutputGiven || !dataTmpGiven || !mateTmpGiven) {
            fail(algo,
                 ": --sv_solver requires options --pre_output --sv_data_tmp_output "
                 "--sv_mate_tmp_output");
        }
        // svPaths keeps one order in each branch that fills it: the small-variant VCF, the data
        // evidence, the mate evidence.
        s.svPaths[0] = s.inputs.output;
        s.svPaths[1] = s.svStrings[3];
        s.svPaths[2] = s.svStrings[4];
    } else if (mode == kModeSharded) {
        // A shard writes its small variants straight to the output, so a separate --pre_output
        // path would have no use. The evidence files need names because a later merge run takes
        // them as arguments.
        if (preOutputGiven) fail(algo, ": sharded mode doesn't need --pre_output\n");
        if (!s.svDisabled && (!dataTmpGiven || !mateTmpGiven)) {
            fail(algo,
                 ": sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output\n");
        }
        s.inputs.output = s.output;
        s.svPaths[0] = s.output;
        s.svPaths[1] = s.svStrings[3];
        s.svPaths[2] = s.svStrings[4];
    } else if (s.svDisabled) {
        // With SV off there is nothing to merge afterwards, so the small-variant VCF is itself the
        // final output and done returns early.
        s.inputs.output = s.output;
        s.svPaths[0] = s.output;
    }

    // Both names are built by appending to the full output path, extension included: out.vcf gives
    // out.vcf_sv.data and out.vcf_pre.vcf.gz. The second is needed when a traversal with SV on has
    // no --pre_output, since its small variants must not land on the output before the merge.
    s.svStrings[2] = s.output + "_sv.data";
    if (s.inputs.output.empty()) s.tmpOutput = s.output + "_pre.vcf.gz";
    commitSyn();
    return s;
}

}  // namespace plx
