// VCF annotations of called sites: every INFO or FORMAT key belongs to one
// annotator class, whose builder registers the keys of its definition table
// before main runs. A calling algo creates one annotator per builder it
// needs; engines then call annotate for every emitted record, from many
// threads at once, with the site's AnnotationContext.
//
// In gVCF mode annotators write raw, mergeable forms of their statistics;
// joint genotyping combines the raw values of many inputs through RawData
// objects and runs the annotators in plain mode over the merged record.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/genotype.h"
#include "algo/vcall/readclip.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

enum : uint32_t {
    kAnnotationInfo = 1,
    kAnnotationFormat = 2,
};

// One row of a builder's definition table; a row with a null ID ends it.
// Description keeps its enclosing double quotes.
struct AnnotationDef {
    uint32_t kind;
    const char* ID;
    const char* Number;
    const char* Type;
    const char* Description;
};

// Everything an annotator may read of one site, filled by the engine for one
// record.
struct AnnotationContext {
    uint32_t pos = 0;  // 0-based
    const Allele* ref = nullptr;
    // Candidate ALTs; length 0: inactive (dropped), takes no part in output.
    const std::vector<Allele>* alts = nullptr;
    double qual = std::nan("");
    // Per header sample, over all alleles (inactive included); an empty gl
    // is a no-call. formatGenotypes may empty one.
    std::vector<GenotypeLikelihoods>* likelihoods = nullptr;
    // A pileup caller's reads, sorted by start; null when none.
    const std::list<Read*>* pileup = nullptr;
    // The region's read clips; null when none.
    const std::vector<ReadClip>* clips = nullptr;
    // clips x alleles (REF first, inactive ALTs included), row stride the
    // number of alleles: log10 likelihood of each read given each allele. A
    // positive quiet NaN in column 0 marks a read that does not overlap.
    const double* readLikelihoods = nullptr;
    int alleleTypeMask = 0;  // of the active ALTs; 0 when none is active
    // Written by formatGenotypes: per sample, copies per allele of the
    // called genotype (empty for a no-call), and the GQ statistics.
    std::vector<std::vector<int>> calledGenotypes;
    double gqMean = std::nan("");
    double gqStdDev = std::nan("");
    const AlleleCountResult* alleleCounts = nullptr;
    const VCFHeader* header = nullptr;
    const char* contig = nullptr;  // CHROM

    size_t alleleCount() const { return alts->size() + 1; }
    const double* readRow(size_t clip) const { return readLikelihoods + clip * alleleCount(); }
};

class Annotator {
  public:
    // One merged site's value of one INFO key while gVCF inputs are combined.
    class RawData {
      public:
        virtual ~RawData() = default;
        // Forgets what was accumulated; the key stays.
        virtual void reset() = 0;
        // Adds one input's raw text (len bytes, not necessarily terminated).
        // amap[i]: the input's allele index of output allele i, negative when
        // the input lacks it. False on malformed text (what was read before
        // the fault stays added).
        virtual bool accumulate(const std::vector<int>& amap, const char* text, size_t len) = 0;
        // The key and the merged text; false when there is nothing to write.
        virtual bool format(std::string& key, std::string& value) = 0;
    };

    Annotator(const AnnotationDef* table, bool gvcf) : table(table), gvcf(gvcf) {}
    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;
    virtual ~Annotator() = default;

    // Adds this annotator's values for one site. Called concurrently by the
    // engines of all walker threads: reads the annotator, changes nothing.
    virtual void annotate(VCFRecord& record, const AnnotationContext& ctx) const = 0;
    // Replaces the header definitions of every name of the table: removed,
    // then added back for the names this annotator writes.
    virtual void addHeaderLines(VCFHeader& header);

    bool hasInfo(const char* name) const { return infoNames.count(name) != 0; }
    bool hasFormat(const char* name) const { return formatNames.count(name) != 0; }
    // These write only names in infoNames.
    void addInfo(VCFRecord& record, const char* name, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    void addInfoInt(VCFRecord& record, const char* name, const int& v) const;      // "%d"
    void addInfoFloat(VCFRecord& record, const char* name, const double& v) const;  // "%.2f"

    const AnnotationDef* table;
    bool gvcf;
    std::set<std::string> infoNames;
    std::set<std::string> formatNames;
};

class AnnotatorBuilder {
  public:
    virtual ~AnnotatorBuilder() = default;
    virtual std::unique_ptr<Annotator> create(bool gvcf) = 0;
    // The raw-value object of an INFO key of this builder, or null when the
    // key's values are recomputed after a merge instead.
    virtual std::unique_ptr<Annotator::RawData> createRawData(const char* key) = 0;
};

// kind 1: INFO registry, else FORMAT. A name already present takes the new
// builder. Only static initialisers call it.
void registerAnnotator(const char* name, int kind, AnnotatorBuilder* builder);
// Exact name; null when absent.
AnnotatorBuilder* findInfoAnnotator(const std::string& name);
AnnotatorBuilder* findFormatAnnotator(const std::string& name);
const std::map<std::string, AnnotatorBuilder*>& infoAnnotatorRegistry();
const std::map<std::string, AnnotatorBuilder*>& formatAnnotatorRegistry();

// Builder of annotator class X, constructed as X(table, gvcf); the raw-value
// objects come from X::createRawData(key).
template <class X>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
  public:
    explicit TemplateAnnotatorBuilder(const AnnotationDef* table) : table(table) {
        for (const AnnotationDef* row = table; row->ID; ++row)
            registerAnnotator(row->ID, int(row->kind), this);
    }
    std::unique_ptr<Annotator> create(bool gvcf) override {
        return std::make_unique<X>(table, gvcf);
    }
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override {
        return X::createRawData(key);
    }
    const AnnotationDef* table;
};

// --- Raw, mergeable values ----------------------------------------------

// Calls f(piece, pieceLength) for every piece of text cut at sep; a text
// ending with sep passes one more empty piece, an empty text none. The first
// false from f ends the walk with false.
template <class F>
bool forEachField(const char* text, size_t len, char sep, F&& f) {
    if (len == 0) return true;
    size_t begin = 0;
    for (size_t i = 0; i <= len; ++i) {
        if (i == len || text[i] == sep) {
            if (!f(text + begin, i - begin)) return false;
            begin = i + 1;
        }
    }
    return true;
}

// A number that fills its piece exactly: integers as strtol with base 0
// reads them, floating values as strtod does. False otherwise.
bool parseRawInt(const char* text, size_t len, long& value);
bool parseRawDouble(const char* text, size_t len, double& value);

// The sum of one number per input: DP, RAW_MQ, MQ0.
class SumRawData : public Annotator::RawData {
  public:
    explicit SumRawData(const char* key) : key(key) {}
    void reset() override;
    bool accumulate(const std::vector<int>& amap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& value) override;

    std::string key;
    int state = -1;  // -1 nothing yet, 1 all integral, 0 non-integral seen
    double sum = 0;
};

// The median of one number per input: keys no other kind claims.
class MedianRawData : public Annotator::RawData {
  public:
    explicit MedianRawData(const char* key) : key(key) {}
    void reset() override;
    bool accumulate(const std::vector<int>& amap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& value) override;

    std::string key;
    int state = -1;
    std::vector<double> values;
};

// dim numbers per allele, '|' between alleles and ',' between numbers,
// summed per output allele: AS_SB_TABLE (int, 2), AS_RAW_MQ (double, 1).
template <class T>
class ASSumRawData : public Annotator::RawData {
  public:
    ASSumRawData(const char* key, int dim) : key(key), dim(dim) {}
    void reset() override { values.clear(); }
    bool accumulate(const std::vector<int>& amap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& value) override;

    std::string key;
    int dim;
    std::vector<T> values;  // dim x output alleles once anything was added
};
extern template class ASSumRawData<int>;
extern template class ASSumRawData<double>;

// Per output allele a histogram value -> count, written as value,count
// pairs: AS_RAW_BaseQRankSum, AS_RAW_MQRankSum, AS_RAW_ReadPosRankSum.
class ASKVRawData : public Annotator::RawData {
  public:
    explicit ASKVRawData(const char* key) : key(key) {}
    void reset() override;
    bool accumulate(const std::vector<int>& amap, const char* text, size_t len) override;
    bool format(std::string& key, std::string& value) override;

    std::string key;
    std::vector<std::map<int, int>> maps;
};

std::unique_ptr<Annotator::RawData> createMedianRawData(const char* key);

// --- Shared read routines -------------------------------------------------

// Sample index of the read's read group, -1 when it has none.
int readSampleIndex(const Read* read);
// False for a row of a read that does not overlap the site: column 0 a NaN
// with the sign bit clear.
bool isInformativeRow(const double* row);
// The most likely allele of a row among REF and the active ALTs (index in
// the full list; the first of equal maxima wins), gap = best - runner-up;
// -1 when row[0] is any NaN.
int bestActiveAllele(const std::vector<Allele>& alts, const double* row, double& gap);
// The same over all alleles; -1 when the winner is an inactive ALT.
int bestAllele(const std::vector<Allele>& alts, const double* row, double& gap);
// Read offset of the read's base at pos among the blocks of typeMask
// (kBlockMatch, optionally | kBlockDeletion: a deletion gives its block's
// read start), the walk windowed by clampToFragment; -1 when none holds pos.
int readOffsetAt(const Read* read, uint32_t pos, uint32_t typeMask);

// --- Site and genotype fields ---------------------------------------------

// CHROM, POS, end, REF, the active ALTs, QUAL and SVTYPE=BND for breakends.
void formatSite(const AnnotationContext& ctx, VCFRecord& record);
// Every header sample's GT, PL, GQ, AD and DP; fills ctx.calledGenotypes,
// ctx.gqMean and ctx.gqStdDev, and empties the likelihoods of no-calls.
void formatGenotypes(AnnotationContext& ctx, VCFRecord& record);

}  // namespace plx
