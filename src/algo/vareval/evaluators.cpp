// The site modules: overlap with the comp track, variant class counts, the
// indel length histogram, Ti/Tv and the validation matrix.
#include "algo/vareval/evaluators.h"

#include <cstdlib>

#include "algo/vareval/modulebase.h"

namespace plx {

using vareval::Cell;
using vareval::FixedCounters;
using vareval::FixedModule;
using vareval::llu;
using vareval::ratio;

namespace {

class CompOverlap : public FixedModule<FixedCounters<uint64_t, 3>> {
  public:
    using Counters = FixedCounters<uint64_t, 3>;
    enum { kEval, kAtComp, kConcordant };

    const char* name() const override { return "CompOverlap"; }
    const char* description() const override { return "The overlap between eval and comp sites"; }

    void update(Cell& cell, const SitePair& pair) const override {
        if (!pair.eval.record) return;
        Counters& c = counters(cell);
        ++c.v[kEval];
        if (!pair.comp.record || pair.comp.isFiltered()) return;
        ++c.v[kAtComp];
        if (pair.eval.concordant(pair.comp)) ++c.v[kConcordant];
    }

    const std::vector<VariantEvaluator::Column>& columns() const override {
        static const std::vector<VariantEvaluator::Column> list = {
            {"nEvalVariants", "%d"}, {"novelSites", "%d"}, {"nVariantsAtComp", "%d"},
            {"compRate", "%.2f"},    {"nConcordant", "%d"}, {"concordantRate", "%.2f"},
        };
        return list;
    }

    void printRow(FILE* out, const VariantEvaluator::Evaluation& cell, int) const override {
        const Counters& c = counters(cell);
        const uint64_t eval = c.v[kEval], atComp = c.v[kAtComp], concordant = c.v[kConcordant];
        std::fprintf(out, "\t%llu\t%llu\t%llu\t%.2f\t%llu\t%.2f", llu(eval), llu(eval - atComp),
                     llu(atComp), ratio(double(atComp), double(eval)) * 100, llu(concordant),
                     ratio(double(concordant), double(atComp)) * 100);
    }
};

class CountVariants : public FixedModule<FixedCounters<uint64_t, 16>> {
  public:
    using Counters = FixedCounters<uint64_t, 16>;
    enum {
        kCalledLoci, kRefLoci, kVariantLoci, kSNPs, kMNPs, kInsertions, kDeletions, kSymbolic,
        kMixed, kComplex, kNoCalls, kHets, kHomRef, kHomVar, kSingletons, kHomDerived,
    };

    explicit CountVariants(const uint64_t* processedLoci) : processedLoci_(processedLoci) {}

    const char* name() const override { return "CountVariants"; }
    const char* description() const override {
        return "Counts different classes of variants in the sample";
    }

    void update(Cell& cell, const SitePair& pair) const override {
        const VariantSite& site = pair.eval;
        if (!site.record) return;
        Counters& c = counters(cell);
        c.v[kNoCalls] += uint64_t(site.noCalls);
        c.v[kHomRef] += uint64_t(site.homRefs);
        c.v[kHomVar] += uint64_t(site.homVars);
        c.v[kHets] += uint64_t(site.hets);
        ++c.v[kCalledLoci];
        switch (site.type) {
            case 0:
                ++c.v[kRefLoci];
                break;
            case kSiteSnp:
            case kSiteMnp:
                ++c.v[kVariantLoci];
                ++c.v[site.type == kSiteSnp ? kSNPs : kMNPs];
                if (site.altCopies() == 1) ++c.v[kSingletons];
                break;
            case kSiteIndel: {
                ++c.v[kVariantLoci];
                const bool simple = site.ref.length > 0 && site.alt.length > 0 &&
                                    site.ref.bases[0] == site.alt.bases[0] && site.altCount == 1;
                if (simple && site.ref.length == 1) {
                    ++c.v[kInsertions];
                } else if (simple && site.alt.length == 1) {
                    ++c.v[kDeletions];
                } else {
                    ++c.v[kComplex];
                }
                break;
            }
            case kSiteSymbolic:
                ++c.v[kSymbolic];
                break;
            default:
                ++c.v[kVariantLoci];
                ++c.v[kMixed];
                break;
        }
    }

    const std::vector<VariantEvaluator::Column>& columns() const override {
        static const std::vector<VariantEvaluator::Column> list = {
            {"nProcessedLoci", "%d"}, {"nCalledLoci", "%d"},       {"nRefLoci", "%d"},
            {"nVariantLoci", "%d"},   {"variantRate", "%.8f"},     {"variantRatePerBp", "%.8f"},
            {"nSNPs", "%d"},          {"nMNPs", "%d"},             {"nInsertions", "%d"},
            {"nDeletions", "%d"},     {"nComplex", "%d"},          {"nSymbolic", "%d"},
            {"nMixed", "%d"},         {"nNoCalls", "%d"},          {"nHets", "%d"},
            {"nHomRef", "%d"},        {"nHomVar", "%d"},           {"nSingletons", "%d"},
            {"nHomDerived", "%d"},    {"heterozygosity", "%.2e"},  {"heterozygosityPerBp", "%.2f"},
            {"hetHomRatio", "%.2f"},  {"indelRate", "%.2e"},       {"indelRatePerBp", "%.2f"},
            {"insertionDeletionRatio", "%.2f"},
        };
        return list;
    }

    void printRow(FILE* out, const VariantEvaluator::Evaluation& cell, int) const override {
        const auto& v = counters(cell).v;
        const double p = double(*processedLoci_);
        const uint64_t indels = v[kInsertions] + v[kDeletions] + v[kComplex];
        std::fprintf(out, "\t%llu\t%llu\t%llu\t%llu\t%.8f\t%.8f", llu(*processedLoci_),
                     llu(v[kCalledLoci]), llu(v[kRefLoci]), llu(v[kVariantLoci]),
                     ratio(double(v[kVariantLoci]), p), ratio(p, double(v[kVariantLoci])));
        for (int k : {kSNPs, kMNPs, kInsertions, kDeletions, kComplex, kSymbolic, kMixed, kNoCalls,
                      kHets, kHomRef, kHomVar, kSingletons, kHomDerived})
            std::fprintf(out, "\t%llu", llu(v[size_t(k)]));
        std::fprintf(out, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", ratio(double(v[kHets]), p),
                     ratio(p, double(v[kHets])), ratio(double(v[kHets]), double(v[kHomVar])),
                     ratio(double(indels), p), ratio(p, double(indels)),
                     ratio(double(v[kInsertions]), double(v[kDeletions])));
    }

  private:
    const uint64_t* processedLoci_;
};

class IndelLengthHistogram : public FixedModule<FixedCounters<int32_t, 21>> {
  public:
    using Counters = FixedCounters<int32_t, 21>;
    static constexpr int kMaxLength = 10;

    const char* name() const override { return "IndelLengthHistogram"; }
    const char* description() const override { return "Indel length histogram"; }

    void update(Cell& cell, const SitePair& pair) const override {
        const VariantSite& site = pair.eval;
        if (!site.record || site.type != kSiteIndel || site.altCount != 1) return;
        if (site.ref.length <= 0 || site.alt.length <= 0) return;
        if (site.ref.bases[0] != site.alt.bases[0]) return;
        if (site.ref.length != 1 && site.alt.length != 1) return;
        const int d = site.alt.length - site.ref.length;
        if (d == 0 || std::abs(d) > kMaxLength) return;
        Counters& c = counters(cell);
        ++c.v[size_t(d + kMaxLength)];
        ++c.v[kMaxLength];
    }

    const std::vector<VariantEvaluator::Column>& columns() const override {
        static const std::vector<VariantEvaluator::Column> list = {{"Length", "%d"},
                                                                    {"Freq", "%.2f"}};
        return list;
    }

    int rowsPerCell() const override { return 2 * kMaxLength; }

    void printRow(FILE* out, const VariantEvaluator::Evaluation& cell, int row) const override {
        const auto& v = counters(cell).v;
        const int d = row < kMaxLength ? row - kMaxLength : row - kMaxLength + 1;
        std::fprintf(out, "\t%d\t%.2f", d,
                     double(v[size_t(d + kMaxLength)]) / double(v[kMaxLength]));
    }
};

class TiTvVariantEvaluator : public FixedModule<FixedCounters<uint64_t, 6>> {
  public:
    using Counters = FixedCounters<uint64_t, 6>;
    enum { kTi, kTv, kTiInComp, kTvInComp, kTiDerived, kTvDerived };

    const char* name() const override { return "TiTvVariantEvaluator"; }
    const char* description() const override { return "Ti/Tv Variant Evaluator"; }

    void update(Cell& cell, const SitePair& pair) const override {
        if (isBiallelicSnp(pair.eval)) {
            ++counters(cell).v[transition(pair.eval) ? kTi : kTv];
        }
        if (isBiallelicSnp(pair.comp)) {
            ++counters(cell).v[transition(pair.comp) ? kTiInComp : kTvInComp];
        }
    }

    const std::vector<VariantEvaluator::Column>& columns() const override {
        static const std::vector<VariantEvaluator::Column> list = {
            {"nTi", "%d"},       {"nTv", "%d"},       {"tiTvRatio", "%.2f"},
            {"nTiInComp", "%d"}, {"nTvInComp", "%d"}, {"TiTvRatioStandard", "%.2f"},
            {"nTiDerived", "%d"}, {"nTvDerived", "%d"}, {"tiTvDerivedRatio", "%.2f"},
        };
        return list;
    }

    void printRow(FILE* out, const VariantEvaluator::Evaluation& cell, int) const override {
        const auto& v = counters(cell).v;
        std::fprintf(out, "\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f", llu(v[kTi]),
                     llu(v[kTv]), ratio(double(v[kTi]), double(v[kTv])), llu(v[kTiInComp]),
                     llu(v[kTvInComp]), ratio(double(v[kTiInComp]), double(v[kTvInComp])),
                     llu(v[kTiDerived]), llu(v[kTvDerived]),
                     ratio(double(v[kTiDerived]), double(v[kTvDerived])));
    }

  private:
    static bool isBiallelicSnp(const VariantSite& site) {
        return site.record && site.type == kSiteSnp && site.altCount == 1;
    }
    static bool transition(const VariantSite& site) {
        return isTransition(site.alt.bases[0], site.ref.bases[0]);
    }
};

class ValidationReport : public FixedModule<FixedCounters<int32_t, 16>> {
  public:
    using Counters = FixedCounters<int32_t, 16>;
    enum SiteClass { kNoCall, kFiltered, kMono, kPoly };

    const char* name() const override { return "ValidationReport"; }
    const char* description() const override {
        return "Assess site accuracy and sensitivity of callset against follow-up validation "
               "assay";
    }

    void update(Cell& cell, const SitePair& pair) const override {
        if (!pair.comp.record) return;
        ++counters(cell).v[size_t(classOf(pair.comp) * 4 + classOf(pair.eval))];
    }

    const std::vector<VariantEvaluator::Column>& columns() const override {
        static const std::vector<VariantEvaluator::Column> list = {
            {"nComp", "%d"},
            {"TP", "%d"},
            {"FP", "%d"},
            {"FN", "%d"},
            {"TN", "%d"},
            {"sensitivity", "%.2f"},
            {"specificity", "%.2f"},
            {"PPV", "%.2f"},
            {"FDR", "%.2f"},
            {"CompMonoEvalNoCall", "%d"},
            {"CompMonoEvalFiltered", "%d"},
            {"CompMonoEvalMono", "%d"},
            {"CompMonoEvalPoly", "%d"},
            {"CompPolyEvalNoCall", "%d"},
            {"CompPolyEvalFiltered", "%d"},
            {"CompPolyEvalMono", "%d"},
            {"CompPolyEvalPoly", "%d"},
            {"CompFiltered", "%d"},
            {"nDifferentAlleleSites", "%d"},
        };
        return list;
    }

    void printRow(FILE* out, const VariantEvaluator::Evaluation& cell, int) const override {
        const auto& v = counters(cell).v;
        const auto at = [&v](int comp, int eval) { return v[size_t(comp * 4 + eval)]; };
        const auto row = [&at](int comp) {
            return at(comp, 0) + at(comp, 1) + at(comp, 2) + at(comp, 3);
        };
        int total = 0;
        for (int32_t n : v) total += n;
        const int tp = at(kPoly, kPoly);
        const int fp = at(kMono, kPoly);
        const int fn = row(kPoly) - tp;
        const int tn = row(kMono) - fp;
        const double sensitivity = row(kPoly) > 0 ? tp * 100.0 / row(kPoly) : 100.0;
        const double specificity = row(kMono) > 0 ? tn * 100.0 / row(kMono) : 100.0;
        const double ppv = tp + fp > 0 ? tp * 100.0 / (tp + fp) : 100.0;
        const double fdr = tp + fp > 0 ? 100.0 - ppv : 0.0;
        std::fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", total, tp, fp, fn, tn,
                     sensitivity, specificity, ppv, fdr);
        for (int comp : {kMono, kPoly}) {
            for (int eval = 0; eval < 4; ++eval) std::fprintf(out, "\t%d", at(comp, eval));
        }
        std::fprintf(out, "\t%d\t%d", row(kFiltered), 0);
    }

  private:
    static int classOf(const VariantSite& site) {
        if (!site.record || site.type == 0) return kNoCall;
        if (site.isFiltered()) return kFiltered;
        if (site.sitesOnly()) return kPoly;
        return site.altCopies() > 0 ? kPoly : kMono;
    }
};

}  // namespace

EvaluatorList makeEvaluators(const uint64_t* processedLoci) {
    EvaluatorList list;
    list.push_back(std::make_unique<CompOverlap>());
    list.push_back(std::make_unique<CountVariants>(processedLoci));
    list.push_back(std::make_unique<IndelLengthHistogram>());
    list.push_back(makeIndelSummary());
    list.push_back(makeMultiallelicSummary(processedLoci));
    list.push_back(std::make_unique<TiTvVariantEvaluator>());
    list.push_back(std::make_unique<ValidationReport>());
    list.push_back(makeVariantSummary(processedLoci));
    return list;
}

}  // namespace plx
