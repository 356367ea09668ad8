/*
 * Fills INFO fields that summarise a site's genotypes over all samples: allele counts and
 * frequencies, genotype quality statistics, and measures of departure from Hardy-Weinberg
 * proportions. Each annotator reads the likelihoods and called genotypes from the annotation
 * context and adds its values to the record. A sample whose gl is empty counts as not called
 * throughout, and ALT alleles of length 0 are left out of the per-allele values. The inbreeding
 * annotator also gathers rounded genotype counts, which excessHetPValue turns into an exact-test
 * p-value.
 */
#include "algo/annotator/annotator_count.h"

#include <cmath>
#include <utility>
#include <vector>

#include "stats/log10math.h"

namespace plx {

namespace {

const AnnotationDef kAlleleCountDefs[] = {
    {kAnnotationInfo, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {kAnnotationInfo, "AC", "A", "Integer",
     "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {kAnnotationInfo, "AF", "A", "Float",
     "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {kAnnotationInfo, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the "
     "same order as listed\""},
    {kAnnotationInfo, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in "
     "the same order as listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDef kGQStatDefs[] = {
    {kAnnotationInfo, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {kAnnotationInfo, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {kAnnotationInfo, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {kAnnotationInfo, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDef kInbreedingDefs[] = {
    {kAnnotationInfo, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when "
     "compared against the Hardy-Weinberg expectation\""},
    {kAnnotationInfo, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods "
     "per-sample when compared against the Hardy-Weinberg expectation\""},
    {kAnnotationInfo, "ExcessHet", "1", "Float",
     "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

TemplateAnnotatorBuilder<AlleleCountAnnotator> alleleCountBuilder(kAlleleCountDefs);
TemplateAnnotatorBuilder<GQStatAnnotator> gqStatBuilder(kGQStatDefs);
TemplateAnnotatorBuilder<InbreedingAnnotator> inbreedingBuilder(kInbreedingDefs);

// Index of genotype l/k (l <= k) in VCF genotype order.
inline size_t diploidIndex(size_t l, size_t k) {
    // The order is 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, so genotype 1/2 has index 3 + 1 = 4. Swapped
    // arguments would give another genotype's index.
    return k * (k + 1) / 2 + l;
}

// Per-thread scratch of InbreedingAnnotator::annotate, reused across sites.
struct InbreedingScratch {
    // With REF and three ALTs of which the second has length 0, active is {0, 1, 3} and reduced is
    // {0, 1, -1, 2}.
    std::vector<size_t> active;            // full index of each reduced allele
    std::vector<int> reduced;              // reduced number of each full allele, -1 inactive
    std::vector<double> probs;             // one sample's reduced genotype probabilities
    std::vector<double> homMass, hetMass;  // per full allele
};

}  // namespace

// AN is the sum of the ploidies of called samples, and it is also the divisor of AF and MLEAF. Two
// called diploid samples and one uncalled give 4, so one ALT copy has an AF of 0.250. Without a
// called sample nothing is written, which also avoids a division by zero.
void AlleleCountAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
    if (ctx.alts->empty() || !ctx.likelihoods) return;
    const std::vector<GenotypeLikelihoods>& samples = *ctx.likelihoods;
    int an = 0;
    for (const GenotypeLikelihoods& s : samples)
        if (!s.gl.empty()) an += s.ploidy;
    if (an == 0) return;
    for (size_t j = 1; j <= ctx.alts->size(); ++j) {
        if ((*ctx.alts)[j - 1].length == 0) continue;
        int ac = 0;
        for (size_t s = 0; s < samples.size(); ++s) {
            if (samples[s].gl.empty() || s >= ctx.calledGenotypes.size()) continue;
            // The entries are copies per allele with REF at 0, so ALT j is read at j, whereas alts
            // and mleAlleleCounts leave REF out and use j - 1.
            const std::vector<int>& called = ctx.calledGenotypes[s];
            if (j < called.size()) ac += called[j];
        }
        addInfo(record, "AC", "%d", ac);
        addInfo(record, "AF", "%.3f", double(ac) / an);
        const size_t b = j - 1;
        if (ctx.alleleCounts && b < ctx.alleleCounts->mleAlleleCounts.size()) {
            const int mle = ctx.alleleCounts->mleAlleleCounts[b];
            addInfo(record, "MLEAC", "%d", mle);
            addInfo(record, "MLEAF", "%.3f", double(mle) / an);
        }
    }
    addInfo(record, "AN", "%d", an);
}

void GQStatAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
    if (ctx.likelihoods) {
        int noCalls = 0;
        for (const GenotypeLikelihoods& s : *ctx.likelihoods)
            if (s.gl.empty()) ++noCalls;
        addInfo(record, "NCC", "%d", noCalls);
    }
    // NaN means that there is no value to report, and the field is then left out.
    if (!std::isnan(ctx.gqMean)) addInfoFloat(record, "GQ_MEAN", ctx.gqMean);
    if (!std::isnan(ctx.gqStdDev)) addInfoFloat(record, "GQ_STDDEV", ctx.gqStdDev);
}

// Reduces each diploid sample to the active alleles, normalises its genotype likelihoods to
// probabilities, and sums them over the samples. The coefficients use these fractional sums, while
// the exact test needs whole counts and gets rounded ones.
void InbreedingAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
    if (ctx.alleleTypeMask == 0 || !ctx.likelihoods) return;
    thread_local InbreedingScratch scratch;
    const size_t nAlleles = ctx.alleleCount();
    scratch.active.clear();
    scratch.reduced.assign(nAlleles, -1);
    for (size_t j = 0; j < nAlleles; ++j) {
        if (j > 0 && (*ctx.alts)[j - 1].length == 0) continue;
        scratch.reduced[j] = int(scratch.active.size());
        scratch.active.push_back(j);
    }
    const size_t nActive = scratch.active.size();
    scratch.homMass.assign(nAlleles, 0.0);
    scratch.hetMass.assign(nAlleles, 0.0);
    double refHomSum = 0, hetSum = 0, altHomSum = 0;
    int counts[3] = {0, 0, 0};  // REF homozygotes, heterozygotes, ALT homozygotes
    int diploid = 0, ploidySum = 0;

    const std::vector<GenotypeLikelihoods>& samples = *ctx.likelihoods;
    for (size_t s = 0; s < samples.size(); ++s) {
        const GenotypeLikelihoods& gl = samples[s];
        if (gl.gl.empty()) continue;
        // Counted before the ploidy test, so samples that are not diploid still enter the
        // allele-specific denominator used with several ALTs.
        ploidySum += gl.ploidy;
        if (gl.ploidy != 2 || s >= ctx.calledGenotypes.size()) continue;
        const std::vector<int>& called = ctx.calledGenotypes[s];
        int alleles[2], found = 0;
        // Spreads the copies per allele into two reduced allele numbers in ascending order: {1, 0,
        // 1} gives REF and the second ALT. The code below relies on alleles[0] not exceeding
        // alleles[1]. A copy of an inactive allele yields -1, and the sample is skipped.
        for (size_t j = 0; j < called.size() && j < nAlleles; ++j)
            for (int c = 0; c < called[j] && found < 2; ++c) alleles[found++] = scratch.reduced[j];
        if (found != 2 || alleles[0] < 0 || alleles[1] < 0) continue;

        std::vector<double>& p = scratch.probs;
        p.resize(nActive * (nActive + 1) / 2);
        // active is ascending, so l <= k also holds for the full indices that diploidIndex
        // receives. With active {0, 1, 3}, reduced genotype 0/2 at entry 3 is read from full
        // genotype 0/3 at entry 6.
        for (size_t k = 0; k < nActive; ++k)
            for (size_t l = 0; l <= k; ++l)
                p[diploidIndex(l, k)] = gl.gl[diploidIndex(scratch.active[l], scratch.active[k])];
        normalizeFromLog10(p, false, false);
        ++diploid;

        const size_t a1 = size_t(alleles[0]), a2 = size_t(alleles[1]);
        if (a1 > 0 && a1 != a2) {
            // Heterozygous between two ALTs: neither REF term applies.
            ++counts[2];
            altHomSum += 1.0;
        } else {
            // A REF homozygote names no ALT of its own, so the first active one supplies its het
            // and ALT terms.
            const size_t o = a2 > 0 ? a2 : 1;
            const double pRef = p[0], pHet = p[diploidIndex(0, o)], pAlt = p[diploidIndex(o, o)];
            refHomSum += pRef;
            hetSum += pHet;
            altHomSum += pAlt;
            // Only a probability of at least one half rounds to 1, so a sample at 0.45, 0.35 and
            // 0.20 adds to none of the counts.
            counts[0] += int(std::lround(pRef));
            counts[1] += int(std::lround(pHet));
            counts[2] += int(std::lround(pAlt));
        }
        // A homozygote carries two copies of its allele and a heterozygote one of each, so a
        // sample adds 2 in total. Probabilities 0.7, 0.2 and 0.1 for 0/0, 0/1 and 1/1 give REF 1.4
        // + 0.2 and ALT 0.2 + 0.2.
        scratch.homMass[0] += 2 * p[0];
        for (size_t k = 1; k < nActive; ++k) {
            const size_t fk = scratch.active[k];
            scratch.homMass[fk] += 2 * p[diploidIndex(k, k)];
            for (size_t l = 0; l < k; ++l) {
                const double het = p[diploidIndex(l, k)];
                scratch.hetMass[fk] += het;
                scratch.hetMass[scratch.active[l]] += het;
            }
        }
    }
    if (diploid == 0) return;

    if (diploid >= 10) {
        const double p = (refHomSum + hetSum / 2) / (refHomSum + hetSum + altHomSum);
        // One minus observed over expected heterozygotes. For ten samples with sums 4, 2 and 4, p
        // is 0.5, 5 heterozygotes are expected, and the result is 1 - 2/5 = 0.6.
        addInfo(record, "InbreedingCoeff", "%.4f", 1 - hetSum / (2.0 * diploid * p * (1 - p)));
        if (hasInfo("AS_InbreedingCoeff")) {
            double denominator = ploidySum;
            // With a single active ALT the divisor is the mass of both alleles, gathered from the
            // diploid samples alone.
            if (nActive == 2) {
                const size_t alt = scratch.active[1];
                denominator = scratch.homMass[0] + scratch.hetMass[0] + scratch.homMass[alt] +
                              scratch.hetMass[alt];
            }
            for (size_t k = 1; k < nActive; ++k) {
                const size_t fk = scratch.active[k];
                const double m = (scratch.homMass[fk] + scratch.hetMass[fk]) / denominator;
                addInfo(record, "AS_InbreedingCoeff", "%.4f",
                        1 - scratch.hetMass[fk] / (2.0 * diploid * m * (1 - m)));
            }
        }
    }
    if (hasInfo("ExcessHet")) {
        const double pValue = excessHetPValue(counts);
        // The logarithm of 0 is infinite, so a p-value that underflowed is written as the largest
        // 32-bit integer instead.
        addInfo(record, "ExcessHet", "%.4f", pValue == 0 ? 2147483647.0 : -10 * std::log10(pValue));
    }
}

// Mid-p test: the chance of more heterozygotes than observed, plus half the chance of exactly that
// many, given the allele counts. Counts {0, 2, 0} give relative weights 1 for two heterozygotes
// and 0.5 for none, hence 0.5 / 1.5 = 1/3. The caller's array may come back with its homozygote
// counts swapped.
double excessHetPValue(int counts[3]) {
    if (counts[0] > counts[2]) std::swap(counts[0], counts[2]);
    // 64-bit and floating arithmetic throughout: rare x common and the
    // probability factors overflow 32 bits for cohorts of a few ten thousand.
    const int64_t rareHom = counts[0], het = counts[1], commonHom = counts[2];
    const int64_t total = rareHom + het + commonHom;
    const int64_t rare = 2 * rareHom + het, common = 2 * commonHom + het;
    // With fewer than two rare copies only one heterozygote count is possible, and half of its
    // certainty is 0.5. All-zero counts also leave here, before the division.
    if (rare < 2) return 0.5;
    int64_t mid = rare * common / (2 * total - 1);
    // The heterozygote count has the parity of the rare allele count, as each rare homozygote uses
    // up two copies.
    if ((mid - rare) % 2 != 0) ++mid;

    // Probability of h heterozygotes (same parity as rare) at entry h/2,
    // relative to the most likely count near mid.
    thread_local std::vector<double> probs;
    probs.assign(size_t(rare / 2 + 1), 0.0);
    probs[size_t(mid / 2)] = 1.0;
    double sum = 1.0;
    // Each step follows from the ratio of neighbouring probabilities, so no factorials are needed.
    // Going up turns one homozygote of each kind into two heterozygotes; the loop below applies
    // the inverse ratio down to 0 or 1.
    for (int64_t h = mid; h < rare; h += 2) {
        const double next = probs[size_t(h / 2)] * double(rare - h) * double(common - h) /
                            (double(h + 1) * double(h + 2));
        probs[size_t((h + 2) / 2)] = next;
        sum += next;
    }
    for (int64_t h = mid - 2; h >= 0; h -= 2) {
        const double next = probs[size_t((h + 2) / 2)] * double(h + 1) * double(h + 2) /
                            (double(rare - h) * double(common - h));
        probs[size_t(h / 2)] = next;
        sum += next;
    }
    double tail = 0.5 * probs[size_t(het / 2)];
    for (int64_t h = het + 2; h <= rare; h += 2) tail += probs[size_t(h / 2)];
    // The weights are only relative to the starting entry, so the division by their sum makes the
    // tail a probability.
    return tail / sum;
}

}  // namespace plx
