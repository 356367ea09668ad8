// The Brevalt algo: its option table, defaults and dialect, and its
// registration; everything else runs on the Rivavozeze's code.
#include "algo/rivavozeze/brevalt.h"

#include "algo/optiontable.h"
#include "base/logger.h"

namespace plx {

namespace {

const Logger logger("Brevalt");

const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0,
     "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"kmer_sizes", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0,
     "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {"trim_adaptor", 0, 0, "Trim off adaptor bases"},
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
    {"min_base_qual_asm", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

static TemplateAlgoBuilder<Brevalt> brevaltBuilder("Brevalt", "Brevalt");

std::mutex Brevalt::metricsMutex;
std::mutex Brevalt::debugMutex;
DebugLocations Brevalt::debugLocations;
const CallerDialect Brevalt::dialect{
    &logger,
    &Brevalt::debugLocations,
    &Brevalt::debugMutex,
    &Brevalt::metricsMutex,
    kOptions,
    /*assemblyQualFollowsMinBaseQual=*/false,
    /*graphPhasing=*/true,
    /*wideActivitySpread=*/false,
    /*widenByDeletions=*/true,
    /*warnLongIndels=*/true,
};

Rivavozeze::Param Brevalt::defaults() {
    Param param;
    // The bad-mate bit joins after parsing, by the chimeric-read rule.
    param.readExclusionMask = 0;
    // Soft-clipped bases stay: breakends are made from them.
    param.readClipFlags = 0;
    param.assembleMode = 8;
    param.assemblyMinBaseQual = 6;
    return param;
}

Brevalt::Brevalt(AlgoContext* context, int argc, char** argv)
    : Rivavozeze(context, argc, argv, dialect, defaults()) {}

int32_t Brevalt::debugLevelFor(const Interval& region) {
    return debugLocations.levelFor(region);
}

}  // namespace plx
