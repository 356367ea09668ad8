// Annotators computed from the called genotypes and genotype likelihoods of
// all samples: allele counts and frequencies, GQ statistics, and the
// inbreeding and excess-heterozygosity statistics. None has a raw form:
// joint genotyping recomputes them over the merged record.
#pragma once

#include <memory>

#include "algo/vcall/annotator.h"

namespace plx {

// AN, AC, AF, MLEAC, MLEAF.
class AlleleCountAnnotator : public Annotator {
  public:
    AlleleCountAnnotator(const AnnotationDef* table, bool gvcf) : Annotator(table, gvcf) {}
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    static std::unique_ptr<Annotator::RawData> createRawData(const char*) { return nullptr; }
};

// CCC (registered, no value), NCC, GQ_MEAN, GQ_STDDEV.
class GQStatAnnotator : public Annotator {
  public:
    GQStatAnnotator(const AnnotationDef* table, bool gvcf) : Annotator(table, gvcf) {}
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    static std::unique_ptr<Annotator::RawData> createRawData(const char*) { return nullptr; }
};

// InbreedingCoeff, AS_InbreedingCoeff, ExcessHet.
class InbreedingAnnotator : public Annotator {
  public:
    InbreedingAnnotator(const AnnotationDef* table, bool gvcf) : Annotator(table, gvcf) {}
    void annotate(VCFRecord& record, const AnnotationContext& ctx) const override;
    static std::unique_ptr<Annotator::RawData> createRawData(const char*) { return nullptr; }
};

// One-sided p-value of the exact test for excess heterozygosity from counts
// {REF homozygotes, heterozygotes, ALT homozygotes}; the homozygote counts
// are reordered in place, rarer first.
double excessHetPValue(int counts[3]);

}  // namespace plx
