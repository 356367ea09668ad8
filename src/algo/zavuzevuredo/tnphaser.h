// Physical phasing of the small-variant stage of Corsinth: records whose
// alleles split the selected haplotypes the same way form a group, and each
// germline-risk group takes in the nearest group of other records whose
// split contains or lies within its own. Groups of two or more records get
// FORMAT PID and PGT.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/vcf/vcfrecord.h"

namespace plx {

class TNPhaser {
  public:
    virtual ~TNPhaser() = default;
    // Called right after the caller appended the record. alleles: the
    // site's ALT alleles, a failed one with length 0; haplotypeTable[a]: the
    // haplotypes carrying allele a (0 the reference).
    virtual void add(const std::vector<Allele>& alleles,
                     const std::vector<std::vector<int32_t>>& haplotypeTable,
                     bool germlineRisk) = 0;
    // Writes PID and PGT of sample into the grouped records.
    virtual void phase(const char* sample) = 0;
};

class BuggyTNPhaser : public TNPhaser {
  public:
    // All three stay the caller's and must outlive the phaser; records may
    // grow meanwhile (records are kept by number). selected holds one flag
    // per haplotype.
    BuggyTNPhaser(const std::vector<Allele>* haplotypes, std::vector<VCFRecord>* records,
                  const std::vector<int>* selected);

    void add(const std::vector<Allele>& alleles,
             const std::vector<std::vector<int32_t>>& haplotypeTable, bool germlineRisk) override;
    void phase(const char* sample) override;

    // Sum over the phased groups of (last start - first start), every phase
    // call adding its own.
    int32_t phasedSpan() const { return phasedSpan_; }

  private:
    const std::vector<Allele>* haplotypes_;
    std::vector<VCFRecord>* records_;
    const std::vector<int>* selected_;
    int32_t phasedSpan_ = 0;
    int32_t refIndex_ = 0;
    std::vector<bool> scratch_;
    std::vector<std::vector<bool>> patterns_;
    // +n or -n: the record's 1-based number, negative when the anchor
    // haplotype does not carry the allele.
    std::vector<int32_t> recordNumbers_;
    std::vector<bool> germlineRisk_;
};

}  // namespace plx
