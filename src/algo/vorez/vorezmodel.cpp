// The VOrez models and power tables.
#include "algo/vorez/vorezmodel.h"

#include <algorithm>
#include <cmath>

#include "stats/log10math.h"

namespace plx::vorez {

// The order must match genotypeOf, which indexes the same ten values: bases 1 and 2 give 2 * 3 / 2
// + 1 = 4, and entry 4 is "CG". kPairs follows the same order.
const char kGenotypeAlleles[kGenotypes][3] = {"AA", "AC", "CC", "AG", "CG",
                                              "GG", "AT", "CT", "GT", "TT"};
const char kBaseLetters[5] = {'A', 'C', 'G', 'T', 'N'};

namespace {

// log10(3): P(b | m) for b != m is 10^(-q/10 - log10 3).
constexpr double kLog10Three = 0.47712125471966244;

// Genotype g's two alleles, the smaller base first.
struct GenotypePair {
    int x, y;
};
constexpr GenotypePair kPairs[kGenotypes] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2},
                                             {2, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};

// Fills the log10 weights of each genotype's first (w1) and second (w2) allele, given the
// reference base r. With f = 0.1 and genotype AC, reference A gives A 0.9 and C 0.1, and reference
// C swaps them. With reference G neither allele is the reference, so both weigh one half. A
// homozygous genotype also gets two halves, which add back to its single allele's likelihood.
void buildAlleleWeights(double f, double w1[4][kGenotypes], double w2[4][kGenotypes]) {
    const double half = std::log10(0.5);
    for (int r = 0; r < 4; ++r) {
        for (int g = 0; g < kGenotypes; ++g) {
            const auto [x, y] = kPairs[g];
            if (x != y && r == x) {
                w1[r][g] = std::log10(1 - f);
                w2[r][g] = std::log10(f);
            } else if (x != y && r == y) {
                w1[r][g] = std::log10(f);
                w2[r][g] = std::log10(1 - f);
            } else {
                w1[r][g] = w2[r][g] = half;
            }
        }
    }
}

// The ten values one read base adds.
void addBaseValues(const double w1[4][kGenotypes], const double w2[4][kGenotypes], double misread,
                   int ref, int base, int qual, double values[kGenotypes]) {
    // p[i] is the log10 likelihood of the read base if the true allele is i, summed over every
    // base m that i may have been misread as before the sequencing error applies.
    double p[4];
    const double e = std::pow(10.0, qual / -10.0);
    const double other = std::pow(10.0, qual / -10.0 - kLog10Three);
    for (int i = 0; i < 4; ++i) {
        double sum = 0;
        for (int m = 0; m < 4; ++m) {
            const double pmi = m == i ? 1 - misread : misread / 3;
            // Quality 0 carries no information: p becomes 0 for every allele, and since the two
            // weights of a genotype sum to 1, nothing is added to any genotype.
            if (qual == 0) {
                sum += pmi;
            } else {
                sum += pmi * (base == m ? 1 - e : other);
            }
        }
        p[i] = std::log10(sum);
    }
    for (int g = 0; g < kGenotypes; ++g) {
        const auto [x, y] = kPairs[g];
        // The two alleles are alternatives for one read, so they are summed as probabilities;
        // separate reads then add up as logs.
        values[g] += std::log10(std::pow(10.0, p[x] + w1[ref][g]) + std::pow(10.0, p[y] + w2[ref][g]));
    }
}

}  // namespace

QualityTables::QualityTables(int minBaseQual) {
    for (int q = 0; q < kQualities; ++q) {
        const double e = std::pow(10.0, q / -10.0);
        errorProbability[q] = e;
        log10OtherBase[q] = std::log10(2 * e / 3);
        passesMinBaseQual[q] = q >= minBaseQual;
        isQ20[q] = q > 19;
        for (int r = 0; r < 4; ++r) {
            for (int a = 0; a < 4; ++a) {
                for (int b = 0; b < 4; ++b) {
                    // At quality 20 (e = 0.01) the reference base scores about -0.004, the
                    // alternate -2.48 and the two remaining bases, pooled, -2.18.
                    double v;
                    if (b == r) {
                        v = std::log10(1 - e);
                    } else if (b == a) {
                        v = std::log10(e / 3);
                    } else {
                        v = std::log10(2 * e / 3);
                    }
                    refModel[r][a][b][q] = v;
                }
            }
        }
    }
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double fraction, double misread) : misread_(misread) {
    buildAlleleWeights(fraction, w1_, w2_);
}

void VarAlleleDiploidModel::addBase(int ref, int base, int qual, double values[kGenotypes]) const {
    addBaseValues(w1_, w2_, misread_, ref, base, qual, values);
}

void VarAlleleDiploidModelWithCache::fill(double fraction, double misread) {
    double w1[4][kGenotypes], w2[4][kGenotypes];
    buildAlleleWeights(fraction, w1, w2);
    for (int r = 0; r < 4; ++r) {
        for (int b = 0; b < 4; ++b) {
            for (int q = 0; q < kQualities; ++q) {
                double* row = table_[r][b][q];
                // addBaseValues accumulates, so the row must start at zero; this also lets fill
                // run again with other parameters.
                std::fill(row, row + kGenotypes, 0.0);
                addBaseValues(w1, w2, misread, r, b, q, row);
            }
        }
    }
}

// Factoring out the larger value keeps the exponent at or below zero, so the power cannot
// overflow. The correction is largest for equal inputs, ln 2 or about 0.693.
double mixedLogSum(double a, double b) {
    const double hi = std::max(a, b);
    const double lo = std::min(a, b);
    return hi + std::log(1 + std::pow(10.0, lo - hi));
}

// Needs e strictly between 0 and 1 to stay finite. With f = 0.3 and e = 0.01 a reference base
// gives about -0.15 and an alternate base about +1.95; at f = 0 both give 0.
double alleleFractionLodTerm(int ref, int alt, int base, double f, double e) {
    if (base == ref) return std::log10(f * e / 3 + (1 - f) * (1 - e)) - std::log10(1 - e);
    if (base == alt) return std::log10((1 - e) * f + (1 - f) * e / 3) - std::log10(e / 3);
    return 0;
}

double alleleFractionLod(const std::vector<PileupEntry>& pileup, uint32_t mask, int ref, int alt,
                         double f, const QualityTables& tables) {
    double lod = 0;
    for (const PileupEntry& entry : pileup) {
        // An entry must hold all the mask's bits, not just one of them.
        if ((entry.flags & mask) != mask) continue;
        const int b = entry.base;
        if (b != ref && b != alt) continue;
        const double e = tables.errorProbability[entry.quality];
        lod += alleleFractionLodTerm(ref, alt, b, f, e);
    }
    return lod;
}

// Sorting loses the caller's order, so values must not be paired by index with another list
// afterwards. For {2, 4, 7, 9} the median is 5.5, the deviations sort to 1.5, 1.5, 3.5, 3.5 and
// the MAD is 2.5.
std::pair<double, double> medianAndMad(std::vector<int64_t>& values, std::vector<double>& scratch) {
    if (values.empty()) return {-1.0, -1.0};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    double median;
    if (n % 2) {
        median = double(values[n / 2]);
    } else {
        // The middle sum passes through float, so it is exact only up to 2^24; larger sums may be
        // rounded.
        median = double(float(values[n / 2 - 1] + values[n / 2]) * 0.5f);
    }
    scratch.clear();
    for (int64_t v : values) scratch.push_back(std::fabs(median - double(v)));
    std::sort(scratch.begin(), scratch.end());
    const double mad = n % 2 ? scratch[n / 2] : (scratch[n / 2 - 1] + scratch[n / 2]) / 2;
    return {median, mad};
}

}  // namespace plx::vorez
