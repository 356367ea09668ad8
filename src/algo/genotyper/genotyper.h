// Genotyper: the pileup caller. SNP genotype likelihoods are per-base rows
// of precomputed tables summed over the pileup (overlapping diploid mates
// scored jointly); short indels seen in the reads' alignments are scored
// against small candidate haplotypes with the pair-HMM; --given genotypes a
// site list. Records go out through the variant-calling core.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "algo/vcall/genotype.h"
#include "algo/vcall/readclip.h"
#include "algo/vcall/variantcallalgo.h"
#include "base/contig.h"

namespace plx {

class PairHMM;
class Read;

class Genotyper : public VariantCallAlgo {
  public:
    struct Param {
        int32_t varType = 1;  // bit 1 SNPs, bit 2 indels
        int32_t minBaseQual = 17;
        int32_t ploidy = 2;
        int32_t readMask = 0;      // set by each engine
        PairHMM* pairHmm = nullptr;  // owned by the algo
    };

    // The SNP likelihood tables: per quality and observed base (and, for
    // ploidy 2, per pair of qualities and bases) one row of log10
    // likelihoods by genotype number in VCF order over A, C, G, T.
    struct Lookup {
        int32_t ploidy = 0;
        int32_t rowLength = 0;  // genotypes, rounded up to even
        int32_t minBaseQual = 0;
        // All rows, 16-byte aligned; released with the lookup.
        std::unique_ptr<double[], void (*)(void*)> rows{nullptr, nullptr};
        // single[q * 4 + b]
        std::vector<const double*> single;
        // pair[((q1 * 256 + q2) * 4 + b1) * 4 + b2]; empty unless ploidy 2.
        std::vector<const double*> pair;

        const double* singleRow(int q, int b) const { return single[size_t(q) * 4 + size_t(b)]; }
        const double* pairRow(int q1, int q2, int b1, int b2) const {
            return pair[((size_t(q1) * 256 + size_t(q2)) * 4 + size_t(b1)) * 4 + size_t(b2)];
        }
    };

    // Per-position counts of a pileup, over all samples.
    struct PositionCounts {
        int32_t bases;
        int32_t deletions;
    };

    // A candidate indel (views into existing bytes).
    using CandidateKey = std::pair<Allele, Allele>;
    // REF bytes, then ALT bytes, unsigned, a proper prefix first.
    struct CandidateKeyLess {
        bool operator()(const CandidateKey& a, const CandidateKey& b) const;
    };

    class Engine : public VariantCallAlgo::Engine, public Param {
      public:
        Engine(AlgoContext* context, Genotyper* algo);
        ~Engine() override;

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;

        // Given alleles of the window; narrows [start, end) to their span.
        bool loadGivenAlleles(Locus& start, Locus& end);
        void calcSnp(Locus x, Locus start, Locus end, std::list<Read*>& reads);
        void findIndelCandidates(std::list<Read*>& reads, Locus start, Locus end);
        void calcIndel(Locus x, Locus start, Locus end, std::list<Read*>& reads);

        // Pileup (SNP evidence) over the window [start, end).
        void allocLikelihoodBuffers(int32_t length);
        void addSingleReads(const std::list<Read*>& reads, Locus start, Locus end);
        void addReadPair(const std::list<Read*>& pairs, Locus start, Locus end);
        // Sample s's row at window offset x, and the counts at x.
        double* likelihoodRow(int32_t s, int32_t x) {
            return pileup_.get() + (size_t(s) * size_t(capacity_) + size_t(x)) * size_t(lookup->rowLength);
        }
        PositionCounts& counts(int32_t x) { return counts_[x]; }

        const Lookup* lookup;
        GenotypeIndex baseIndex{3, 0};  // over A, C, G, T
        // calcSnp's scratch, kept across positions: the best genotype's base
        // counts, the alleles' base codes (REF first) and a genotype cursor
        // over them.
        std::vector<int> bestCounts;
        std::vector<int> alleleCodes;
        GenotypeIndex alleleCursor{0, 0};

        // Reference [refStart, refEnd), upper case; refWindow = the window start.
        std::vector<char> refBuffer;
        Locus refStart = 0, refEnd = 0;
        const char* refWindow = nullptr;

        std::map<Locus, std::vector<CandidateKey>> indelCandidates;
        std::map<Locus, std::vector<CandidateKey>> givenSnps;
        std::map<Locus, std::vector<CandidateKey>> givenSites;

        std::vector<Allele> alts;
        std::vector<GenotypeLikelihoods> likelihoods;  // one per output sample
        std::vector<char> haplotypeBytes;
        std::vector<double> readLikelihoods;

      private:
        // The given records of one position taken together: their variant
        // kinds (alleleTypeMask bits), their alleles in file order, once
        // each, and the REF of a record without a variant.
        struct GivenPosition {
            int kind = 0;
            std::vector<CandidateKey> alleles;
            Allele siteRef;
        };
        std::map<Locus, GivenPosition> givenPositions_;  // loadGivenAlleles' scratch

        int32_t capacity_ = 0;
        int32_t samples_ = 0;
        // capacity_ rows per sample, then capacity_ PositionCounts.
        std::unique_ptr<double[], void (*)(void*)> pileup_{nullptr, nullptr};
        PositionCounts* counts_ = nullptr;
    };

    Genotyper(AlgoContext* context, int argc, char** argv);
    ~Genotyper() override;

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;

    // Builds the tables of param's ploidy and minimum base quality. Throws
    // std::invalid_argument (": invalid ploidy " + value and the memory the
    // tables would need) when they would not fit.
    static void initLookup(Lookup& lookup, const Param& param);

    const Param& param() const { return param_; }
    const Lookup& lookup() const { return lookup_; }

  private:
    Param param_;
    std::unique_ptr<PairHMM> pairHmm_;
    Lookup lookup_;
};

// Base codes of the pileup: A C G T -> 0..3, every other byte 4.
extern const uint8_t kGenotyperBaseCode[256];

}  // namespace plx
