// The arithmetic of the VOrez somatic caller: lookup tables by base and base
// quality, the diploid genotype models with a variable allele fraction and
// the allele-fraction LOD of a pileup. Built once by the algo, read by every
// engine without locks. Likelihoods are log10; bases are A 0, C 1, G 2, T 3,
// anything else 4.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace plx {

class Read;

namespace vorez {

inline constexpr int kQualities = 257;
inline constexpr int kGenotypes = 10;

// The diploid genotype number of the two bases, in VCF order over A, C, G, T.
inline constexpr int genotypeOf(int a, int b) {
    return a <= b ? b * (b + 1) / 2 + a : a * (a + 1) / 2 + b;
}
// "AA", "AC", "CC", "AG", ...: the two letters of genotype g.
extern const char kGenotypeAlleles[kGenotypes][3];
extern const char kBaseLetters[5];
constexpr std::array<uint8_t, 256> makeBaseIndex() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 4;
    t['A'] = 0;
    t['C'] = 1;
    t['G'] = 2;
    t['T'] = 3;
    return t;
}
// Byte to base index.
inline constexpr std::array<uint8_t, 256> kBaseIndex = makeBaseIndex();

// Tables by base quality, and the reference-model term of every base.
struct QualityTables {
    explicit QualityTables(int minBaseQual);

    double errorProbability[kQualities];
    double log10OtherBase[kQualities];  // log10(2e/3)
    uint8_t passesMinBaseQual[kQualities];
    uint8_t isQ20[kQualities];
    // [ref][alt][read base][q]: the read base's log10 likelihood at allele
    // fraction 0.
    double refModel[4][4][4][kQualities];
};

class DiploidLikelihoodModel {
  public:
    virtual ~DiploidLikelihoodModel() = default;
    // Adds the read base's log10 likelihood under each genotype to values.
    virtual void addBase(int ref, int base, int qual, double values[kGenotypes]) const = 0;
};

// Heterozygous genotypes holding the reference base weigh it 1 - f and the
// other allele f; every other genotype is 50/50.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
  public:
    explicit VarAlleleDiploidModel(double fraction, double misread = 0);
    void addBase(int ref, int base, int qual, double values[kGenotypes]) const override;

  private:
    double misread_;
    double w1_[4][kGenotypes];
    double w2_[4][kGenotypes];
};

// The same values, one table lookup per base.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
  public:
    void fill(double fraction, double misread);
    void addBase(int ref, int base, int qual, double values[kGenotypes]) const override {
        const double* row = table_[ref][base][qual];
        for (int g = 0; g < kGenotypes; ++g) values[g] += row[g];
    }

  private:
    double table_[4][4][kQualities][kGenotypes] = {};
};

// L(ref/ref), L(ref/alt), L(alt/alt) of the ten genotype values.
inline void refAltGenotypeLikelihoods(const double values[kGenotypes], int ref, int alt,
                                      double out[3]) {
    out[0] = values[genotypeOf(ref, ref)];
    out[1] = values[genotypeOf(ref, alt)];
    out[2] = values[genotypeOf(alt, alt)];
}

// max + ln(1 + 10^(min - max)): the correction term is a natural logarithm.
double mixedLogSum(double a, double b);

// One read's base at one candidate position.
struct PileupEntry {
    enum : uint32_t {
        kTumor = 1u << 0,
        kForward = 1u << 1,
        kReverse = 1u << 2,
        kKept = 1u << 3,
        kQualityOk = 1u << 4,
        kMapped = 1u << 5,  // mapping quality > 0
        kClean = 1u << 6,
        kHasBase = 1u << 7,
        kNearDeletion = 1u << 8,
        kNearInsertion = 1u << 9,
    };
    uint32_t flags = 0;
    uint32_t order = 0;  // appended ordinal: the last sort key, so that sorts are stable
    double errorProbability = 0;
    const Read* read = nullptr;
    uint8_t base = 0;
    uint8_t quality = 0;
};

inline constexpr uint32_t kKeptWithBase = PileupEntry::kKept | PileupEntry::kHasBase;
inline constexpr uint32_t kQualityPassing = kKeptWithBase | PileupEntry::kQualityOk;
inline constexpr uint32_t kFinalBasic = kQualityPassing | PileupEntry::kMapped;
inline constexpr uint32_t kFinal = kFinalBasic | PileupEntry::kClean;
inline constexpr uint32_t kForwardMask = PileupEntry::kForward | PileupEntry::kQualityOk |
                                         PileupEntry::kMapped | PileupEntry::kClean |
                                         PileupEntry::kHasBase;
inline constexpr uint32_t kReverseMask = (kForwardMask & ~PileupEntry::kForward) | PileupEntry::kReverse;

// The log10 likelihood ratio of the entries holding every bit of mask at
// allele fraction f against fraction 0.
double alleleFractionLod(const std::vector<PileupEntry>& pileup, uint32_t mask, int ref, int alt,
                         double f, const QualityTables& tables);
// One base's share of that ratio.
double alleleFractionLodTerm(int ref, int alt, int base, double f, double errorProbability);

// (-1, -1) for an empty list; sorts values.
std::pair<double, double> medianAndMad(std::vector<int64_t>& values, std::vector<double>& scratch);

}  // namespace vorez
}  // namespace plx
