// Physical phasing of one active region: the caller appends each emitted
// record to its buffered record list and tells the phaser which candidate
// haplotypes carry which of the record's alleles; once the region is done,
// phase() writes FORMAT PID and PGT into the records of the phased variants.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/vcf/vcfrecord.h"

namespace plx {

class Phaser {
  public:
    // Both containers stay owned by the caller and must stay in place until
    // phase(); records may grow meanwhile (variants are kept by record
    // number). A haplotype whose third field is non-zero is the reference.
    Phaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records)
        : haplotypes(haplotypes), records(records) {}
    virtual ~Phaser() = default;

    Phaser(const Phaser&) = delete;
    Phaser& operator=(const Phaser&) = delete;

    // Called right after the caller appended the variant's record. alts is
    // that record's ALT list; allelehaps[0] lists the haplotypes carrying the
    // REF, allelehaps[k] those carrying alts[k-1]; a haplotype appears at
    // most once.
    virtual void add(const std::vector<Allele>& alts,
                     const std::vector<std::vector<int32_t>>& allelehaps) = 0;
    // Once per region, after the last add().
    virtual void phase(const char* sample) = 0;

  protected:
    const std::vector<Allele>& haplotypes;
    std::vector<VCFRecord>& records;
};

// Explains the sample's genotypes at all variants of the region at once as a
// sum of whole haplotypes; writes nothing when no such sum exists.
class GraphPhaser : public Phaser {
  public:
    GraphPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records);

    void add(const std::vector<Allele>& alts,
             const std::vector<std::vector<int32_t>>& allelehaps) override;
    void phase(const char* sample) override;

    // Non-negative integer multiplicities x of the paths (each a 0/1 row over
    // all counted alleles) that sum to b. 1: found; 0: the normal equations
    // are singular; 2: the rounded least-squares answer is negative or does
    // not reproduce b.
    static int solve(const std::vector<std::vector<int32_t>>& paths, const std::vector<int32_t>& b,
                     std::vector<int32_t>& x);

  private:
    std::vector<int32_t> vars;          // per variant, its record index + 1
    std::vector<int32_t> alleleCounts;  // per variant, REF plus counted ALTs
    // Per haplotype and variant, the local allele number it carries, or the
    // variant's ALT count + 1 when it carries no counted allele.
    std::vector<std::vector<int32_t>> hap_var_allele;
};

// Pairwise phasing of bi-allelic variants by the set of haplotypes carrying
// the ALT. Every member of a group gets "0|1" or "1|0" whatever its called
// genotype; files written with it rely on that, so it stays.
class BuggyPhaser : public Phaser {
  public:
    BuggyPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records);

    void add(const std::vector<Allele>& alts,
             const std::vector<std::vector<int32_t>>& allelehaps) override;
    void phase(const char* sample) override;

    // Variants placed in a phase group, summed over the phase() calls.
    int32_t phasedLength() const { return phased; }

  private:
    int32_t refIndex = -1;
    int32_t phased = 0;  // first reference haplotype, -1: none
    std::vector<bool> workBits;
    // Per recorded variant, its carrier set oriented so that the probe
    // haplotype is never in it, reference bit cleared.
    std::vector<std::vector<bool>> patterns;
    // Per recorded variant, +(record index + 1) when the probe carries the
    // ALT, else -(record index + 1).
    std::vector<int32_t> recordSigns;
};

}  // namespace plx
