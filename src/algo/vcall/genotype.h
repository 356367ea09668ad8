// Alleles and per-sample genotype likelihoods of one site, the cursor over
// VCF genotype order, and the per-sample genotype decision with its GT, PL
// and GQ texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readdata/vcf/vcfrecord.h"

namespace plx {

// Equal lengths and bytes; the trailing reference count is not compared.
bool operator==(const Allele& a, const Allele& b);
// Index of the first allele of the list equal to a, or -1.
int findAllele(const std::vector<Allele>& alleles, const Allele& a);

extern const std::vector<Allele> emptyAlleleList;

// Bits of alleleTypeMask.
enum AlleleType : int {
    kAlleleSNP = 1,
    kAlleleIndel = 2,
    kAlleleMNP = 4,
    kAlleleBreakend = 8,
};

struct VCFRecordView;

// A record of a given-alleles input takes part when its FILTER is "." or
// "PASS".
bool givenRecordPasses(const VCFRecordView& record);
// A, C, G, T or N in either case: the bases a given allele may hold.
bool isPlainBase(char c);

// The alleles of one given record as a caller genotypes them: REF (the
// symbolic code of a text in angle brackets), the ALTs of plain bases only,
// and, when there is such an ALT, all of them without the trailing, then the
// leading bases they share (one base kept in each), pos moved past the
// leading ones. Views into the record's line and the symbolic codes.
struct GivenAlleles {
    uint32_t pos = 0;
    Allele ref;
    std::vector<Allele> alts;  // empty: no usable ALT, REF as written
};
void normaliseGivenRecord(const VCFRecordView& record, GivenAlleles& out);

// Non-empty, with '.' as its first or last byte: a single-breakend allele.
bool isBreakendAllele(const Allele& allele);

// OR over the ALT alleles of the kind of variation each shows against ref;
// dropped ALTs (length 0) and ALTs equal to ref add nothing.
int alleleTypeMask(const Allele& ref, const std::vector<Allele>& alts);

// One sample's genotype likelihoods at one site.
struct GenotypeLikelihoods {
    int32_t tag = 0;  // the producing caller's own value; nothing here reads it
    int32_t ploidy = 0;
    // log10 likelihood per genotype in VCF genotype order; empty: no data.
    std::vector<double> gl;
};

// Uninformative: the plain sum of gl is -0.1 or more (flat likelihoods).
// An empty gl counts as uninformative too; callers skip it before asking.
bool isUninformative(const std::vector<double>& gl);

// Number of genotypes of the given ploidy over nAlleles alleles.
int64_t genotypeCount(int nAlleles, int ploidy);

// Cursor over the genotypes of one ploidy in VCF genotype order, each held
// as a vector of allele copy counts (REF first).
struct GenotypeIndex {
    int index = -1;  // -1: exhausted, or counts changed without recalc
    int ploidy = 0;
    std::vector<int> counts;

    GenotypeIndex(size_t nAlts, int ploidy);
    // All copies on allele 0; the number of alleles is kept.
    void reset(int ploidy);
    void next();
    void set(size_t allele, int c);
    // Ploidy and index from the counts.
    void recalc();
};

// -10 x log10 likelihood, rounded half away from zero, saturated to int32.
// NaN counts as the worst value.
int32_t phredScaledLikelihood(double log10Likelihood);

// The genotype decision of one sample: called genotype, PL and GQ.
struct SampleGenotypeCall {
    bool noCall = true;
    std::vector<int> counts;  // copies per allele (all alleles); empty for a no-call
    std::vector<int32_t> pl;  // written PLs, relative to the best; empty: none
    bool hasGQ = false;
    int64_t gq = 0;  // second best minus best, uncapped
};

// Decides one sample's genotype from gl (all alleles, inactive ones
// included) over the ALTs of alts, those of length 0 being inactive. With
// readsDiploid (a diploid sample at a site with reads) PL is written even for
// more than 100 genotypes. The cursor must have alts.size() + 1 counts. A
// no-call empties gl: later consumers then skip the sample.
void callSampleGenotype(std::vector<double>& gl, int ploidy, const std::vector<Allele>& alts,
                        int alleleMask, bool readsDiploid, GenotypeIndex& cursor,
                        SampleGenotypeCall& call);

// "." repeated ploidy times, joined by '/'.
std::string noCallGenotypeText(int ploidy);
// Output allele numbers of counts (REF 0, active ALTs 1, 2, ... in order)
// repeated by their counts, joined by '/'.
std::string genotypeText(const std::vector<int>& counts, const std::vector<Allele>& alts);

// Appends GT, and PL and GQ where the call has them, for one sample.
void writeSampleGenotype(VCFRecord& record, const char* sample, int ploidy,
                         const std::vector<Allele>& alts, const SampleGenotypeCall& call);

// GQ sums over the called samples of one site.
struct GQStatistics {
    int64_t sum = 0;
    double sumOfSquares = 0;  // floating: saturated GQs would overflow 64 bits
    int64_t count = 0;

    void add(int64_t gq);
    // NaN without samples; the deviation is NaN for one sample.
    double mean() const;
    double stdDev() const;
};

// The site columns: CHROM, POS, end, REF, active ALTs, QUAL, and SVTYPE=BND
// for breakend alleles.
void formatSite(VCFRecord& record, const std::string& contig, uint32_t pos, const Allele& ref,
                const std::vector<Allele>& alts, double qual, int alleleMask);

}  // namespace plx
