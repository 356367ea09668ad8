// The ContaminationAssessment algo: options, the merge of the shard results
// and the estimate of each category, and the registration.
#include "algo/contamination/contamination.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/optiontable.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/logger.h"
#include "base/settings.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

// The names here must match the bindings in parseOptions, and the row of nulls ends the table.
const OptionSpec kContaminationRows[] = {
    {"type", 1, 0, "estimate type SAMPLE,READGROUP or META (default: META)"},
    {"min_bq", 1, 0, "min base qual (default: 20)"},
    {"min_map_qual", 1, 0, "min mapping qual (default: 20)"},
    {"trim_frac", 1, 0, "most fraction of sites should be trimmed (default: 0.01)"},
    {"beta_thresh", 1, 0, nullptr},
    {"trim_thresh", 1, 0, "threshold for p(f>=0.5) to trim (default: 0.95)"},
    {"precision", 1, 0, "estimation precision on percent (default: 0.1)"},
    {"min_basecount", 1, 0, "minimal base count in a lane/sample (default: 500)"},
    {"population", 1, 0, "select the population name (default: CEU)"},
    {"trim_interval", 1, 0, nullptr},
    {"min_depth", 1, 0, nullptr},
    {"min_genotype_depth", 1, 0, nullptr},
    {"min_genotype_ratio", 1, 0, nullptr},
    {"min_ug_likelihood", 1, 0, nullptr},
    {"pop_vcf", 1, 0, "population vcf"},
    {"genotype_vcf", 1, 0, "genotype vcf for input samples"},
    {"base_report", 1, 0, "base report file name"},
    {nullptr, 0, 0, nullptr},
};

// The position of a name is the value parseOptions stores as the type, so the order has to follow
// kSample and kMeta and their fellow constant.
const char* const kTypeNames[] = {"SAMPLE", "READGROUP", "META"};

// The finest step: 100001 bins of 8 bytes per site and category.
constexpr double kMinPrecision = 0.001;
// Bytes moved at a time when a shard's report is appended to the base report.
constexpr size_t kCopyBlock = 16384;
// The posterior mass the interval must reach. The column titles written in done say 95, so the two
// have to change together.
constexpr double kIntervalMass = 0.95;

const Logger logger("ContaminationAssessment");

}  // namespace

static TemplateAlgoBuilder<ContaminationAssessment> contaminationBuilder("ContaminationAssessment",
                                                                         "ContaminationAssessment");

// The extra bin lets both ends of the range have one: precision 0.1 gives 1000 steps and 1001
// bins. A step that does not divide 100 is rounded up, so 3 gives 34 + 1 = 35. The coarsest step,
// 100, gives 2, the least contaminationInterval accepts.
int32_t contaminationBins(double precision) {
    return int32_t(std::ceil(100.0 / precision)) + 1;
}

// Finds the bin with the highest summed log-likelihood, turns the sums into a posterior and widens
// a window around that bin until it holds enough mass. The result carries bin indices;
// estimateCategory turns them into percentages. Fewer than two bins throw, since no interval of
// non-zero width would exist.
ContaminationInterval contaminationInterval(const std::vector<double>& sums,
                                            std::vector<double>* posterior) {
    ContaminationInterval r;
    const size_t n = sums.size();
    if (n < 2) PLX_THROW(std::runtime_error, "error in compute contanmination error bar");
    for (size_t k = 1; k < n; ++k) {
        // The strict comparison keeps the lowest bin when several share the maximum.
        if (sums[k] > sums[r.best]) r.best = k;
    }
    // The sums are natural logarithms: the posterior of a bin is its
    // likelihood relative to the best one, normalised.
    std::vector<double> local;
    // The caller's vector, when given, is filled with the posterior, which the trace prints;
    // otherwise the work is done in a local one.
    std::vector<double>& p = posterior ? *posterior : local;
    p.resize(n);
    double total = 0;
    for (size_t k = 0; k < n; ++k) {
        // Subtracting the best sum makes the largest term exactly 1. Sums of -5000 and -5001 would
        // both give 0 if exponentiated directly; this way they give 1 and 0.368, normalised to
        // 0.731 and 0.269.
        p[k] = std::exp(sums[k] - sums[r.best]);
        total += p[k];
    }
    for (double& v : p) v /= total;
    r.total = total;

    size_t lo = r.best, hi = r.best;
    double mass = p[r.best];
    const auto growRight = [&] {
        // Reached when the window already ends at the last bin and cannot grow; throwing here
        // prevents a read past the end of p.
        if (hi + 1 >= n) PLX_THROW(std::runtime_error, "error in compute contanmination error bar");
        mass += p[++hi];
    };
    // The side to extend is chosen by comparing the two bins at the window's edges, and a tie goes
    // left. For 0.02, 0.2, 0.7, 0.08 the window starts at bin 2 with 0.7, takes bin 1 for 0.9,
    // then bin 3 for 0.98, and stops as bins 1 to 3. Once one end of the range is reached, growth
    // goes on at the other.
    while (mass < kIntervalMass) {
        if (lo == 0) {
            growRight();
        } else if (hi == n - 1) {
            mass += p[--lo];
        } else if (p[lo] < p[hi]) {
            growRight();
        } else {
            mass += p[--lo];
        }
    }
    // A best bin that holds enough mass alone would give an interval of width zero, so one
    // neighbour is added, the lower one unless the window is at bin 0.
    if (lo == hi) {
        if (lo > 0) {
            --lo;
        } else {
            growRight();
        }
    }
    r.low = lo;
    r.high = hi;
    return r;
}

// Puts the sites with the highest p first and returns how many of them to leave out; nothing is
// erased, so the caller must start after that many. The count is capped: 250 sites at fraction
// 0.01 allow 2, even if five reach thresh. The stable sort keeps sites of equal p in their given
// order, so the cut among them depends only on the input order.
size_t trimSites(ContaminationSites& sites, double fraction, double thresh) {
    std::stable_sort(sites.begin(), sites.end(),
                     [](const auto& a, const auto& b) { return a->p > b->p; });
    const size_t most = size_t(std::floor(double(sites.size()) * fraction));
    size_t trimmed = 0;
    while (trimmed < most && trimmed < sites.size() && sites[trimmed]->p >= thresh) ++trimmed;
    return trimmed;
}

ContaminationAssessment::ContaminationAssessment(AlgoContext* context, int argc, char** argv)
    : Algo(context, argv[0]) {
    supportedModes = int32_t(1) << kModeTraversal;
    OptionTable options({kContaminationRows});
    // After help the paths and categories stay empty, which is why outputs and inputs test each
    // path before listing it.
    if (printHelp(options, kDriverReadsAndReference, "[algo_options] output.txt")) return;
    parseOptions(argc, argv);
    // optind points at the first argument that is not an option once the options have been parsed,
    // so this must follow parseOptions.
    outputPath_ = outputArgument(argc, argv, optind);
    requireReferenceAndReads();
    if (outputPath_.empty()) {
        throwUntranslated<std::invalid_argument>(name + ": must provide valid output file name");
    }
    if (populationVcfPath_.empty()) {
        throwUntranslated<std::invalid_argument>(name + ": must provide population vcf name");
    }
    if (genotypeVcfPath_.empty()) {
        throwUntranslated<std::invalid_argument>(name + ": must provide genotype vcf name");
    }
    // Sites of another reference would match no position, or the wrong ones.
    for (const std::string* path : {&populationVcfPath_, &genotypeVcfPath_}) {
        if (!checkVcfContigs(context->reference, path->c_str(), true)) {
            throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + *path +
                                                     " are not compatible with reference");
        }
    }
    genotypeSample_ = 0;
    // Depends on the precision option, so it cannot be set before parsing. It must equal the
    // length of the likelihood vectors that estimateCategory adds up.
    bins_ = contaminationBins(s_.precision);

    const MergedBamHeader* header = context->reads->mergedHeader;
    // The order of categories_ has to agree with the index categoryOf returns: samples by
    // sampleIndex, read groups by index, and the single entry 0 for META. Without a merged header
    // the other two types get no category, and then no row is written.
    if (s_.type == kMeta) {
        categories_.push_back("META");
    } else if (header && s_.type == kSample) {
        categories_ = header->samples;
    } else if (header) {
        for (const ReadGroupInfo& group : header->readGroups) categories_.push_back(group.id);
    }
}

ContaminationAssessment::~ContaminationAssessment() = default;

// Only binds each option name to a field and its range; the values are read and checked when
// options.parse runs at the end.
void ContaminationAssessment::parseOptions(int argc, char** argv) {
    OptionTable options({kContaminationRows});
    OptionBindings b(name);
    // The callback outlives this helper's own call, so it copies the name and bounds, while field
    // refers to a member of s_ that is still there when the callback runs.
    const auto real = [&](const char* option, double min, double max, double& field) {
        b.on(option, [this, option, min, max, &field](const char* value) {
            field = realOption(name, option, value, min, max);
        });
    };
    // The upper limit is the largest int32_t, so an accepted value fits its field.
    const auto integer = [&](const char* option, int64_t min, int32_t& field) {
        b.on(option, [this, option, min, &field](const char* value) {
            field = integerOption(name, option, value, min, INT32_MAX);
        });
    };
    b.on("type",
         [this](const char* value) {
             // The comparison is exact, so "sample" in lower case is refused. The index found
             // becomes the type.
             for (int32_t t = 0; t < 3; ++t) {
                 if (std::strcmp(value, kTypeNames[t]) == 0) {
                     s_.type = t;
                     return;
                 }
             }
             throwUntranslated<std::invalid_argument>(
                 name + ": invalid type (must be SAMPLE, READGROUP or META) " + value);
         })
        .text("population", s_.population)
        .text("pop_vcf", populationVcfPath_)
        .text("genotype_vcf", genotypeVcfPath_)
        .text("base_report", baseReportPath_)
        .whenUnknown([this](int) {
            throwUntranslated<std::invalid_argument>(name + ": unknown option ");
        });
    integer("min_bq", 0, s_.minBq);
    integer("min_map_qual", 0, s_.minMapQual);
    integer("min_basecount", 0, s_.minBasecount);
    integer("min_depth", 0, s_.minDepth);
    integer("trim_interval", INT32_MIN, s_.trimInterval);
    integer("min_genotype_depth", INT32_MIN, s_.minGenotypeDepth);
    real("trim_frac", 0, 1, s_.trimFrac);
    // beta_thresh and trim_thresh set the same field; if both are given, the callback that runs
    // last decides.
    real("beta_thresh", 0, 1, s_.trimThresh);
    real("trim_thresh", 0, 1, s_.trimThresh);
    // A step of 0 or less has no bin count; finer steps than this would
    // hold more per site than any sample needs.
    real("precision", kMinPrecision, 100, s_.precision);
    // These bounds admit any finite number, negative ones included.
    real("min_genotype_ratio", -DBL_MAX, DBL_MAX, s_.minGenotypeRatio);
    real("min_ug_likelihood", -DBL_MAX, DBL_MAX, s_.minUgLikelihood);
    options.parse(argc, argv, b);
}

// META takes reads without a read group too; for the other types such a read belongs nowhere and
// yields -1, which must not be used as an index.
int32_t ContaminationAssessment::categoryOf(const Read& read) const {
    if (s_.type == kMeta) return 0;
    if (!read.readGroup) return -1;
    return s_.type == kSample ? read.readGroup->sampleIndex : read.readGroup->index;
}

std::vector<std::string> ContaminationAssessment::outputs() const {
    std::vector<std::string> paths;
    if (!outputPath_.empty()) paths.push_back(outputPath_);
    if (!baseReportPath_.empty()) paths.push_back(baseReportPath_);
    return paths;
}

std::vector<AlgoInput> ContaminationAssessment::inputs() const {
    std::vector<AlgoInput> files;
    if (!populationVcfPath_.empty()) files.push_back({"--pop_vcf file", populationVcfPath_});
    if (!genotypeVcfPath_.empty()) files.push_back({"--genotype_vcf file", genotypeVcfPath_});
    return files;
}

std::unique_ptr<Algo::Engine> ContaminationAssessment::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

void ContaminationAssessment::init() {
    // In help mode nothing is opened and run_ stays null, the state in which processResult and
    // done return at once.
    if (supportedModes & (int32_t(1u << kModeHelp))) return;
    Algo::init();
    if (const char* level = settingValue(Setting::kDbglevel)) {
        // Text that is not a number reads as 0, which leaves tracing off; estimateCategory looks
        // at the bit of value 2.
        debug_ = int32_t(std::strtol(level, nullptr, 10));
    }
    population_ = std::make_unique<VCFCache>(populationVcfPath_.c_str());
    genotypes_ = std::make_unique<VCFCache>(genotypeVcfPath_.c_str());
    run_ = std::make_unique<Result>();
    // One slot per category up front, so that processResult and estimateCategory can index by
    // category without growing the list.
    run_->sites.resize(categories_.size());
    if (!baseReportPath_.empty()) {
        if (!baseReport_.open(baseReportPath_)) {
            PLX_THROW(std::runtime_error, "%s: Failed to open file %s: %s\n", name, baseReportPath_,
                      std::strerror(errno));
        }
        // Written once here, ahead of the shard reports that processResult appends.
        std::fputs(
            "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
            "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n",
            baseReport_.file());
    }
}

// Merges one shard into run_: its report text is appended, its counts are added and its sites are
// taken over. Report text and sites both end up in the order of these calls.
void ContaminationAssessment::processResult(const Shard* shard, std::unique_ptr<Algo::Result> r) {
    (void)shard;
    if (!run_) return;
    auto* result = static_cast<Result*>(r.get());
    if (baseReport_.file() && !result->reportPath.empty()) {
        std::FILE* in = std::fopen(result->reportPath.c_str(), "rb");
        if (!in) {
            std::perror(result->reportPath.c_str());
            throwUntranslated<std::runtime_error>(name + ": failed to open temp file");
        }
        char buffer[kCopyBlock];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
            if (std::fwrite(buffer, 1, n, baseReport_.file()) != n) {
                // fclose may overwrite errno, so the cause of the failed write is saved first.
                const int err = errno;
                std::fclose(in);
                PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", name,
                          result->reportPath, std::strerror(err));
            }
        }
        std::fclose(in);
        // The shard's report is no longer needed once its bytes are in the base report.
        removeCreated(result->reportPath);
    }
    // done reads these sums to decide which stage, if any, left nothing to estimate.
    run_->windowBases += result->windowBases;
    run_->populationSites += result->populationSites;
    run_->homSites += result->homSites;
    run_->depthSites += result->depthSites;
    run_->usedSites += result->usedSites;
    // Bounded by both lists, so a result with fewer or more categories than the run cannot index
    // past either.
    for (size_t c = 0; c < result->sites.size() && c < run_->sites.size(); ++c) {
        for (auto& site : result->sites[c]) run_->sites[c].push_back(std::move(site));
    }
}

// Returns true when a row was written, and done uses that to tell a run without estimates apart.
// Too few bases or no site make it log a warning and return false without failing the run.
bool ContaminationAssessment::estimateCategory(size_t category, std::FILE* out) {
    ContaminationSites& sites = run_->sites[category];
    const char* label = categories_[category].c_str();
    if (sites.empty()) {
        logger.log(kLogWarn, "no valid sites for category %s", label);
        return false;
    }
    int64_t bases = 0;
    for (const auto& site : sites) bases += site->majorCount + site->minorCount;
    // Major and minor counts are summed over the sites before trimming, so sites trimmed later
    // still count towards the minimum.
    if (bases < s_.minBasecount) {
        logger.log(kLogWarn, "cnt of total valid bases (%lld) is smaller than %d for category %s",
                   static_cast<long long>(bases), s_.minBasecount, label);
        sites.clear();
        return false;
    }
    const bool trace = debug_ & 2;
    const auto traceSite = [](const char* prefix, const ContaminationSite& s) {
        std::fprintf(stderr, "%s{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n",
                     prefix, s.contig, s.position + 1, static_cast<unsigned long>(s.minorCount),
                     static_cast<unsigned long>(s.majorCount), s.p);
    };
    if (trace) {
        std::fputs("site_results:\n", stderr);
        for (const auto& site : sites) traceSite("", *site);
    }
    // Reorders sites, so the trace above shows the order of arrival and the one below the order by
    // p. The trimmed sites are now the first ones in the list.
    const size_t trimmed = trimSites(sites, s_.trimFrac, s_.trimThresh);
    if (trace) {
        for (size_t i = 0; i < trimmed; ++i) {
            const ContaminationSite& s = *sites[i];
            const int64_t n = s.minorCount + s.majorCount;
            std::fprintf(stderr,
                         "Trimming ContaminationData{site=%s:%d, basesMatching=%lu, "
                         "basesMismatching=%lu, mismatchFraction=%1.1f, p=%1.13f} with "
                         "p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
                         s.contig, s.position + 1, static_cast<unsigned long>(s.minorCount),
                         static_cast<unsigned long>(s.majorCount),
                         n > 0 ? double(s.majorCount) / double(n) : 0.0, s.p, s_.trimThresh, s.p);
        }
    }
    std::vector<double> sums(size_t(bins_), 0.0);
    for (size_t i = trimmed; i < sites.size(); ++i) {
        const ContaminationSite& s = *sites[i];
        if (trace) traceSite("accumulate ", s);
        // Adding logarithms multiplies the likelihoods, treating the sites as independent. Each
        // site's vector needs at least bins_ entries, since the loop runs over the length of sums.
        for (size_t k = 0; k < sums.size(); ++k) sums[k] += s.logLikelihood[k];
    }
    std::vector<double> posterior;
    const ContaminationInterval r = contaminationInterval(sums, &posterior);
    if (trace) {
        std::fprintf(stderr, "total=%3.6f maxIndex=%lu normalized bins:\n", r.total,
                     static_cast<unsigned long>(r.best));
        for (double p : posterior) std::fprintf(stderr, "%3.6f\t", p);
        std::fputc('\n', stderr);
    }
    const double nb = bins_;
    // The percentage one bin stands for: 100 / 1001, or about 0.0999, at the default precision.
    const double v = 100.0 / nb;
    const char* format = "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n";
    const int used = int(sites.size() - trimmed);
    // Bins run from high contamination to low: of 1001 bins, bin 0 prints as 100 and bin 991 as 10
    // * 0.0999, or 0.999. Because of that reversal the lower limit comes from r.high and the upper
    // one from r.low.
    std::fprintf(out, format, label, s_.population.c_str(), "n/a", v * (nb - double(r.best)),
                 v * double(r.high - r.low), v * (nb - double(r.high)), v * (nb - double(r.low)),
                 used);
    if (trace) {
        std::fprintf(stderr, format, label, s_.population.c_str(), "n/a",
                     v * (nb - double(r.best)), v * double(r.high - r.low),
                     v * (nb - double(r.high)), v * (nb - double(r.low)), used);
    }
    // Frees the likelihood vectors of this category before the next one is worked on.
    sites.clear();
    return true;
}

// Runs after the shards are merged: it writes the table, closes both outputs, releases the caches
// and sets the exit status.
void ContaminationAssessment::done() {
    if (!run_) return;
    PartOutput out;
    if (!out.open(outputPath_)) {
        PLX_THROW(std::runtime_error, "%s: Failed to open file %s: %s\n", name, outputPath_,
                  std::strerror(errno));
    }
    std::fputs(
        "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
        "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n",
        out.file());

    // Nothing to estimate ends the run with its own status once every algo
    // is done; the table, which then holds no row, is dropped and the
    // output's name left as it was.
    int32_t status = 0;
    // The counts are tested in the order population, genotype, depth, so the status names the
    // first stage with nothing left. Status 4 means that sites were found but no category gave a
    // row.
    if (run_->populationSites == 0) {
        logger.log(kLogWarn, "no valid site having variant for population %s",
                   s_.population.c_str());
        status = 1;
    } else if (run_->homSites == 0) {
        logger.log(kLogWarn, "no valid hom variant site from genotype vcf");
        status = 2;
    } else if (run_->depthSites == 0) {
        logger.log(kLogWarn, "no valid site with enough read coverage");
        status = 3;
    } else {
        bool wrote = false;
        // The |= calls estimateCategory for each category; a short-circuit || would stop after the
        // first row written.
        for (size_t c = 0; c < categories_.size(); ++c) wrote |= estimateCategory(c, out.file());
        if (!wrote) status = 4;
    }

    // With another status out is left unclosed and goes out of scope, which is how the empty table
    // is dropped.
    if (status == 0) {
        if (const int err = out.close()) {
            PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", name, outputPath_,
                      std::strerror(err));
        }
    }
    // Closed whatever the status is, so the per-site report is finished even when no estimate
    // could be made.
    if (baseReport_.file()) {
        if (const int err = baseReport_.close()) {
            PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", name,
                      baseReportPath_, std::strerror(err));
        }
    }
    // With run_ null, a later call of done or processResult returns at its first test.
    run_.reset();
    genotypes_.reset();
    population_.reset();
    exitStatus = status;
}

}  // namespace plx
