// Strand bias: whether the reads supporting the ALT alleles come from one
// strand more than those supporting REF. Tables of read counts are kept in
// the order {REF forward, REF reverse, ALT forward, ALT reverse}; a read is
// forward when its reverse-strand flag (0x10) is clear.
#pragma once

#include <memory>

#include "algo/vcall/annotator.h"

namespace plx {

// FS, SOR, AS_FS, AS_SOR and their raw forms: per sample SB (the strand
// table) and SAC (forward and reverse counts per allele), AS_SB_TABLE.
class StrandBiasAnnotator : public Annotator {
  public:
    StrandBiasAnnotator(const AnnotationDef* table, bool gvcf) : Annotator(table, gvcf) {}

    static std::unique_ptr<Annotator::RawData> createRawData(const char* key);

    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    // gVCF mode asks for the raw forms of the requested statistics, plain
    // mode for the statistics of the requested raw forms.
    void addHeaderLines(VCFHeader& header) override;

    // Fisher tables larger than twice this are scaled down to it first.
    int fisherTargetSize = 200;

  private:
    void annotatePileup(VCFRecord& record, const AnnotationContext& ctx) const;
    void annotateClips(VCFRecord& record, const AnnotationContext& ctx) const;
    void annotateMerged(VCFRecord& record, const AnnotationContext& ctx) const;
    // AS_FS and AS_SOR of every active ALT from per-allele strand counts
    // (forward, reverse at 2i, 2i + 1); absent counts are 0.
    void writeAlleleSpecific(VCFRecord& record, const AnnotationContext& ctx, const int* counts,
                             size_t countSize) const;
    void writeStatistics(VCFRecord& record, double p, double sor) const;
};

// Symmetric odds ratio of the table after adding 1 to every cell (in place).
double strandOddsRatio(int table[4]);
// Phred-scaled p-value; 0 when not positive, so p = 1 never prints -0.000.
double phredFisherScore(double p);

}  // namespace plx
