// The summary modules: indels, multi-allelic sites, and the per-sample
// summary of SNPs, indels and structural variants.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/vareval/evaluators.h"
#include "algo/vareval/modulebase.h"

namespace plx {

using vareval::Cell;
using vareval::FixedCounters;
using vareval::FixedModule;
using vareval::llu;
using vareval::ratio;

namespace {

using Columns = std::vector<VariantEvaluator::Column>;

class IndelSummary : public FixedModule<FixedCounters<int32_t, 24>> {
  public:
    using Counters = FixedCounters<int32_t, 24>;
    enum {
        kSNPs, kSingletonSNPs, kIndels, kSingletonIndels, kGoldStandard, kIndelSites,
        kMultiallelicIndelSites, kNovelIndels, kInsertions, kDeletions, kLargeDeletions,
        kLargeInsertions, kFrameshift, kInFrame, kSnpHets, kSnpHomVars, kIndelHets,
        kIndelHomVars, kInsertion1, kInsertion2, kInsertion3, kDeletion1, kDeletion2, kDeletion3,
    };
    static constexpr int kLarge = 10;

    const char* name() const override { return "IndelSummary"; }
    const char* description() const override { return "Evaluation summary for indels"; }

    void update(Cell& cell, const SitePair& pair) const override {
        const VariantSite& site = pair.eval;
        if (!site.record) return;
        auto& v = counters(cell).v;
        const bool singleton = site.homVars == 0 && site.hets == 1;
        if (site.type == kSiteSnp) {
            v[kSNPs] += site.altCount;
            v[kSnpHets] += site.hets;
            v[kSnpHomVars] += site.homVars;
            if (singleton) ++v[kSingletonSNPs];
            return;
        }
        if (site.type != kSiteIndel) return;
        ++v[kIndelSites];
        v[kIndelHets] += site.hets;
        v[kIndelHomVars] += site.homVars;
        int w = 1;
        if (site.altCount == 1) {
            classify(v, site.alt.length - site.ref.length);
        } else {
            ++v[kMultiallelicIndelSites];
            forEachAlt(*site.record,
                       [&](const char*, int length) { classify(v, length - site.ref.length); });
            w = site.altCount;
        }
        v[kIndels] += w;
        if (singleton) v[kSingletonIndels] += w;
        if (!pair.comp.record) v[kNovelIndels] += w;
    }

    const Columns& columns() const override {
        static const Columns list = {
            {"n_SNPs", "%d"},
            {"n_singleton_SNPs", "%d"},
            {"n_indels", "%d"},
            {"n_singleton_indels", "%d"},
            {"n_indels_matching_gold_standard", "%d"},
            {"gold_standard_matching_rate", "%s"},
            {"n_multiallelic_indel_sites", "%s"},
            {"percent_of_sites_with_more_than_2_alleles", "%s"},
            {"SNP_to_indel_ratio", "%s"},
            {"SNP_to_indel_ratio_for_singletons", "%s"},
            {"n_novel_indels", "%d"},
            {"indel_novelty_rate", "%s"},
            {"n_insertions", "%s"},
            {"n_deletions", "%s"},
            {"insertion_to_deletion_ratio", "%s"},
            {"n_large_deletions", "%s"},
            {"n_large_insertions", "%s"},
            {"insertion_to_deletion_ratio_for_large_indels", "%s"},
            {"n_coding_indels_frameshifting", "%s"},
            {"n_coding_indels_in_frame", "%s"},
            {"frameshift_rate_for_coding_indels", "%s"},
            {"SNP_het_to_hom_ratio", "%s"},
            {"indel_het_to_hom_ratio", "%s"},
            {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
            {"ratio_of_1_and_2_to_3_bp_deletions", "%s"},
        };
        return list;
    }

    void printRow(FILE* out, const VariantEvaluator::Evaluation& cell, int) const override {
        const auto& c = counters(cell).v;
        const auto v = [&c](int k) { return c[size_t(k)]; };
        const auto r = [&v](int a, int b) { return ratio(double(v(a)), double(v(b))); };
        std::fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%d\t%.2f\t%.2f\t%.2f", v(kSNPs),
                     v(kSingletonSNPs), v(kIndels), v(kSingletonIndels), v(kGoldStandard),
                     r(kGoldStandard, kIndels) * 100, v(kMultiallelicIndelSites),
                     r(kMultiallelicIndelSites, kIndelSites) * 100, r(kSNPs, kIndels),
                     r(kSingletonSNPs, kSingletonIndels));
        std::fprintf(out, "\t%d\t%.2f\t%d\t%d\t%.2f\t%d\t%d\t%.2f\t%d\t%d\t%.2f", v(kNovelIndels),
                     r(kNovelIndels, kIndels) * 100, v(kInsertions), v(kDeletions),
                     r(kInsertions, kDeletions), v(kLargeDeletions), v(kLargeInsertions),
                     r(kLargeInsertions, kLargeDeletions), v(kFrameshift), v(kInFrame),
                     ratio(double(v(kFrameshift)), double(v(kFrameshift) + v(kInFrame))) * 100);
        std::fprintf(out, "\t%.2f\t%.2f\t%.2f\t%.2f", r(kSnpHets, kSnpHomVars),
                     r(kIndelHets, kIndelHomVars),
                     ratio(double(v(kInsertion1) + v(kInsertion2)), double(v(kInsertion3))),
                     ratio(double(v(kDeletion1) + v(kDeletion2)), double(v(kDeletion3))));
    }

  private:
    static void classify(std::array<int32_t, 24>& v, int d) {
        if (d > 0) {
            ++v[kInsertions];
            if (d > kLarge) ++v[kLargeInsertions];
            if (d <= 3) ++v[size_t(kInsertion1 + d - 1)];
        } else if (d < 0) {
            ++v[kDeletions];
            if (d < -kLarge) ++v[kLargeDeletions];
            if (d >= -3) ++v[size_t(kDeletion1 - d - 1)];
        }
    }
};

class MultiallelicSummary : public FixedModule<FixedCounters<int32_t, 8>> {
  public:
    using Counters = FixedCounters<int32_t, 8>;
    enum { kSNPs, kMultiSNPs, kIndels, kMultiIndels, kTi, kTv, kKnownPartial, kKnownComplete };

    explicit MultiallelicSummary(const uint64_t* processedLoci) : processedLoci_(processedLoci) {}

    const char* name() const override { return "MultiallelicSummary"; }
    const char* description() const override {
        return "Evaluation summary for multi-allelic variants";
    }

    void update(Cell& cell, const SitePair& pair) const override {
        const VariantSite& site = pair.eval;
        if (!site.record || (site.type != kSiteSnp && site.type != kSiteIndel)) return;
        auto& v = counters(cell).v;
        const bool snp = site.type == kSiteSnp;
        ++v[snp ? kSNPs : kIndels];
        if (site.altCount == 1) return;
        if (!snp) {
            ++v[kMultiIndels];
            return;
        }
        ++v[kMultiSNPs];
        int entries = 0;
        forEachAlt(*site.record, [&](const char* text, int) {
            ++entries;
            ++v[isTransition(site.ref.bases[0], text[0]) ? kTi : kTv];
        });
        if (!pair.comp.record) return;
        int matched = 0;
        forEachAlt(*site.record, [&](const char* text, int length) {
            bool found = false;
            forEachAlt(*pair.comp.record, [&](const char* t, int l) {
                found = found || sameAllele(text, length, t, l);
            });
            matched += found;
        });
        if (matched == entries) {
            ++v[kKnownComplete];
        } else if (matched > 0) {
            ++v[kKnownPartial];
        }
    }

    const Columns& columns() const override {
        static const Columns list = {
            {"nProcessedLoci", "%d"},
            {"nSNPs", "%d"},
            {"nMultiSNPs", "%d"},
            {"processedMultiSnpRatio", "%.5f"},
            {"variantMultiSnpRatio", "%.3f"},
            {"nIndels", "%d"},
            {"nMultiIndels", "%d"},
            {"processedMultiIndelRatio", "%.5f"},
            {"variantMultiIndelRatio", "%.3f"},
            {"nTi", "%d"},
            {"nTv", "%d"},
            {"TiTvRatio", "%.2f"},
            {"knownSNPsPartial", "%d"},
            {"knownSNPsComplete", "%d"},
            {"SNPNoveltyRate", "%s"},
        };
        return list;
    }

    void printRow(FILE* out, const VariantEvaluator::Evaluation& cell, int) const override {
        const auto& v = counters(cell).v;
        const double p = double(*processedLoci_);
        std::fprintf(out, "\t%llu\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.2f\t%d\t%d\t%.2f",
                     llu(*processedLoci_), v[kSNPs], v[kMultiSNPs], ratio(v[kMultiSNPs], p),
                     ratio(v[kMultiSNPs], v[kSNPs]), v[kIndels], v[kMultiIndels],
                     ratio(v[kMultiIndels], p), ratio(v[kMultiIndels], v[kIndels]), v[kTi], v[kTv],
                     ratio(v[kTi], v[kTv]), v[kKnownPartial], v[kKnownComplete],
                     100 - ratio(v[kKnownPartial] + v[kKnownComplete], v[kMultiSNPs]) * 100);
    }

  private:
    const uint64_t* processedLoci_;
};

class VariantSummary : public VariantEvaluator::Evaluator {
  public:
    struct TypeStats {
        int32_t count = 0;
        int32_t known = 0;
        int32_t ti = 0;
        int32_t tv = 0;
        int32_t dp = 0;
    };
    // Entries 0 to 2: the call set's SNPs, indels and SVs; 3 + 3j + t: those
    // of sample j.
    struct Counters : VariantEvaluator::Evaluation {
        std::vector<TypeStats> stats;
    };
    enum { kSnp, kIndel, kSv };
    static constexpr int kMaxIndelLength = 50;

    explicit VariantSummary(const uint64_t* processedLoci) : processedLoci_(processedLoci) {}

    const char* name() const override { return "VariantSummary"; }
    const char* description() const override {
        return "1000 Genomes Phase I summary of variants table";
    }

    void update(Cell& cell, const SitePair& pair) const override {
        const VariantSite& site = pair.eval;
        if (!site.record) return;
        int t = 0;
        if (site.type == kSiteSnp) {
            t = kSnp;
        } else if (site.type == kSiteIndel) {
            t = isLong(site) ? kSv : kIndel;
        } else if (site.type == kSiteSymbolic) {
            t = kSv;
        } else {
            return;
        }
        if (!cell) cell = std::make_unique<Counters>();
        std::vector<TypeStats>& stats = static_cast<Counters&>(*cell).stats;
        const size_t needed = 3 * size_t(site.samples + 1);
        if (stats.size() < needed) stats.resize(needed);

        // -1: no Ti/Tv flag.
        int flag = -1;
        if (t == kSnp && site.altCount == 1) flag = isTransition(site.ref.bases[0], site.alt.bases[0]);
        const bool hasDp = std::strstr(site.record->column(VCFRecordView::kFormat), "DP") != nullptr;
        const auto tally = [flag](TypeStats& s) {
            ++s.count;
            if (flag >= 0) {
                s.ti += flag;
                s.tv += 1 - flag;
            }
        };
        tally(stats[size_t(t)]);
        if (pair.comp.record) ++stats[size_t(t)].known;
        if (site.hets + site.homVars == 0) return;
        forEachGenotype(*site.record, [&](int sample, int code) {
            if (code != kGenotypeHomVar && code != kGenotypeHet) return;
            TypeStats& s = stats[size_t(3 + 3 * sample + t)];
            tally(s);
            if (hasDp) ++s.dp;
        });
    }

    void merge(Cell& into, Cell& from) const override {
        if (static_cast<Counters&>(*into).stats.size() < static_cast<Counters&>(*from).stats.size())
            std::swap(into, from);
        std::vector<TypeStats>& a = static_cast<Counters&>(*into).stats;
        const std::vector<TypeStats>& b = static_cast<Counters&>(*from).stats;
        for (size_t i = 0; i < b.size(); ++i) {
            a[i].count += b[i].count;
            a[i].known += b[i].known;
            a[i].ti += b[i].ti;
            a[i].tv += b[i].tv;
            a[i].dp += b[i].dp;
        }
    }

    const Columns& columns() const override {
        static const Columns list = {
            {"nSamples", "%d"},
            {"nProcessedLoci", "%d"},
            {"nSNPs", "%d"},
            {"TiTvRatio", "%.2f"},
            {"SNPNoveltyRate", "%s"},
            {"nSNPsPerSample", "%d"},
            {"TiTvRatioPerSample", "%.2f"},
            {"SNPDPPerSample", "%.1f"},
            {"nIndels", "%d"},
            {"IndelNoveltyRate", "%s"},
            {"nIndelsPerSample", "%d"},
            {"IndelDPPerSample", "%.1f"},
            {"nSVs", "%d"},
            {"SVNoveltyRate", "%s"},
            {"nSVsPerSample", "%d"},
        };
        return list;
    }

    void printRow(FILE* out, const VariantEvaluator::Evaluation& cell, int) const override {
        const std::vector<TypeStats>& stats = static_cast<const Counters&>(cell).stats;
        const int n = int(stats.size() / 3) - 1;
        const auto sum = [&](int t, int32_t TypeStats::*field) {
            int32_t s = 0;
            for (int j = 0; j < n; ++j) s += stats[size_t(3 + 3 * j + t)].*field;
            return s;
        };
        double titvPerSample = 0;
        for (int j = 0; j < n; ++j) {
            const TypeStats& s = stats[size_t(3 + 3 * j + kSnp)];
            titvPerSample += ratio(s.ti, s.tv);
        }
        const auto novelty = [&](int t) {
            return 100 - ratio(stats[size_t(t)].known, stats[size_t(t)].count) * 100;
        };
        std::fprintf(out, "\t%d\t%llu\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f", n, llu(*processedLoci_),
                     stats[kSnp].count, ratio(stats[kSnp].ti, stats[kSnp].tv), novelty(kSnp),
                     sum(kSnp, &TypeStats::count) / n, titvPerSample / n,
                     double(sum(kSnp, &TypeStats::dp)) / n);
        std::fprintf(out, "\t%d\t%.2f\t%d\t%.1f\t%d\t%.2f\t%d", stats[kIndel].count,
                     novelty(kIndel), sum(kIndel, &TypeStats::count) / n,
                     double(sum(kIndel, &TypeStats::dp)) / n, stats[kSv].count, novelty(kSv),
                     sum(kSv, &TypeStats::count) / n);
    }

  private:
    // An indel that changes the length by more than 50 bases is counted as
    // a structural variant.
    static bool isLong(const VariantSite& site) {
        if (site.altCount == 1) return std::abs(site.alt.length - site.ref.length) > kMaxIndelLength;
        bool found = false;
        forEachAlt(*site.record, [&](const char*, int length) {
            found = found || std::abs(length - site.ref.length) > kMaxIndelLength;
        });
        return found;
    }

    const uint64_t* processedLoci_;
};

}  // namespace

std::unique_ptr<VariantEvaluator::Evaluator> makeIndelSummary() {
    return std::make_unique<IndelSummary>();
}

std::unique_ptr<VariantEvaluator::Evaluator> makeMultiallelicSummary(const uint64_t* processedLoci) {
    return std::make_unique<MultiallelicSummary>(processedLoci);
}

std::unique_ptr<VariantEvaluator::Evaluator> makeVariantSummary(const uint64_t* processedLoci) {
    return std::make_unique<VariantSummary>(processedLoci);
}

}  // namespace plx
