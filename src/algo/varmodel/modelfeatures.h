// How the variant model sees a record: its variant class (which forest) and
// the output record its feature expressions are evaluated on.
#pragma once

#include <string>
#include <vector>

namespace plx {

class VCFHeader;
class VCFRecord;
struct VCFRecordView;

// The variant classes in index order: "SNP" (0), "INDEL" (1).
extern const char* const kVariantClassNames[2];
constexpr int kVariantClassCount = 2;

// One VCF input of a model; the header must outlive the model.
struct ModelSource {
    const VCFHeader* header = nullptr;
};

// The comma-joined text form of a feature list: pieces between adjacent
// commas are kept (empty), a trailing comma adds none.
std::vector<std::string> splitFeatureList(const std::string& text);

// 0 (SNP) when REF and the first ALT are one base each, else 1 (INDEL).
int variantClassIndex(const VCFRecord& record);
// The same rule on an input line, as recordFromView would convert it (a
// symbolic REF counts one base; ALT "." has no allele).
int variantClassIndex(const VCFRecordView& view);

// Fills out from the input line: alleles point into the view's line, every
// value is kept as written and split at ",", sample columns are named by
// the header (columns beyond its samples are dropped). QUAL "." reads 0.
void recordFromView(const VCFRecordView& view, const VCFHeader& header, VCFRecord& out);

}  // namespace plx
