// Variant classes, feature-list text and the conversion of input lines into
// output records for the variant model.
#include "algo/varmodel/modelfeatures.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "readdata/http/textutil.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

const char* const kVariantClassNames[2] = {"SNP", "INDEL"};

std::vector<std::string> splitFeatureList(const std::string& text) {
    return splitAtChar(text, ',');
}

// Later ALTs have no say: REF "A" with ALT "G,AT" is class 0. A record without ALTs is class 1.
int variantClassIndex(const VCFRecord& record) {
    return record.ref.length == 1 && !record.alts.empty() && record.alts[0].length == 1 ? 0 : 1;
}

int variantClassIndex(const VCFRecordView& view) {
    const char* ref = view.column(VCFRecordView::kRef);
    const size_t refLength = std::strlen(ref);
    const bool oneBaseRef =
        refLength == 1 || (refLength > 2 && ref[0] == '<' && ref[refLength - 1] == '>');
    const char* alt = view.column(VCFRecordView::kAlt);
    // Measures the first ALT up to its comma. A symbolic ALT such as "<DEL>" counts its five
    // characters and gives class 1, in line with recordFromView(), which keeps ALT texts as
    // written.
    const size_t firstAlt = std::strcspn(alt, ",");
    return oneBaseRef && firstAlt == 1 && std::strcmp(alt, ".") != 0 ? 0 : 1;
}

namespace {

// Calls each(piece) for the pieces of [p, end) between separators.
template <class Each>
void forEachPiece(const char* p, const char* end, char separator, Each&& each) {
    // The callback runs at least once, even for an empty range, and adjacent separators give empty
    // pieces: "a,,b" makes three calls. Callers that want nothing from an empty text must test for
    // it first.
    while (true) {
        const char* at = static_cast<const char*>(std::memchr(p, separator, size_t(end - p)));
        const char* stop = at ? at : end;
        each(p, stop);
        if (!at) return;
        p = at + 1;
    }
}

void appendPieces(std::vector<std::string>& values, const char* p, const char* end) {
    forEachPiece(p, end, ',', [&](const char* a, const char* b) { values.emplace_back(a, b); });
}

}  // namespace

void recordFromView(const VCFRecordView& view, const VCFHeader& header, VCFRecord& out) {
    // out may be reused from line to line; clearing it first keeps values of the previous record
    // from staying behind.
    out.clear();
    out.chrom = view.chrom();
    out.pos = view.pos;
    out.end = view.end;

    const char* ref = view.column(VCFRecordView::kRef);
    const int refLength = int(std::strlen(ref));
    out.ref = Allele{ref, refLength, 0};
    // Only REF is turned into its one-character code, which is why variantClassIndex() counts a
    // symbolic REF as one base.
    if (refLength > 2 && ref[0] == '<' && ref[refLength - 1] == '>') {
        out.ref = Allele{symbolicAllele(ref, refLength), 1, 0};
    }

    const char* alt = view.column(VCFRecordView::kAlt);
    if (std::strcmp(alt, ".") != 0) {
        forEachPiece(alt, alt + std::strlen(alt), ',', [&](const char* a, const char* b) {
            out.alts.push_back(Allele{a, int32_t(b - a), 0});
        });
    }

    out.qual = std::strtod(view.column(VCFRecordView::kQual), nullptr);
    out.id = view.column(VCFRecordView::kId);

    const char* filter = view.column(VCFRecordView::kFilter);
    // Both "PASS" and "." leave the filter list empty, so the record no longer tells them apart.
    if (std::strcmp(filter, "PASS") != 0 && std::strcmp(filter, ".") != 0) {
        forEachPiece(filter, filter + std::strlen(filter), ';',
                     [&](const char* a, const char* b) { out.filters.emplace_back(a, b); });
    }

    // INFO "." is the missing marker, not a flag named ".".
    const char* info = view.column(VCFRecordView::kInfo);
    if (*info && std::strcmp(info, ".") != 0) {
        forEachPiece(info, info + std::strlen(info), ';', [&](const char* a, const char* b) {
            // The first '=' ends the key, so a later one belongs to the value. "AF=0.1,0.2" gives
            // two values under AF, and a flag such as "DB" gets an empty list.
            const char* eq = static_cast<const char*>(std::memchr(a, '=', size_t(b - a)));
            if (eq && eq + 1 < b) {
                // A repeated key: the later entry wins, as when evaluating the line.
                std::vector<std::string>& values = out.info[std::string(a, eq)];
                // appendPieces() only adds, so without this the values of both entries would be
                // joined.
                values.clear();
                appendPieces(values, eq + 1, b);
            } else {
                out.info[std::string(a, b)].clear();
            }
        });
    }

    const char* format = view.column(VCFRecordView::kFormat);
    // Without FORMAT keys or sample names there is nothing to file the values under, and formats
    // stays empty.
    if (!*format || header.samples.empty()) return;
    std::vector<std::string_view> keys;
    forEachPiece(format, format + std::strlen(format), ':',
                 [&](const char* a, const char* b) { keys.emplace_back(a, size_t(b - a)); });
    const char* column = view.column(VCFRecordView::kSamples);
    const char* lineEnd = column + std::strlen(column);
    // An empty text would still yield one piece and so create an entry for the first sample.
    if (column == lineEnd) return;
    size_t sample = 0;
    forEachPiece(column, lineEnd, '\t', [&](const char* a, const char* b) {
        if (sample >= header.samples.size()) return;
        auto& values = out.formats[header.samples[sample++]];
        size_t j = 0;
        forEachPiece(a, b, ':', [&](const char* va, const char* vb) {
            // With FORMAT "GT:AD", the column "0/1:3,4" gives GT one value and AD two. Values past
            // the last key are dropped, and keys past the last value get no entry for this sample.
            if (j < keys.size()) appendPieces(values[std::string(keys[j])], va, vb);
            ++j;
        });
    });
}

}  // namespace plx
