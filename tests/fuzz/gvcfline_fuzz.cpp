// Fuzz entry point: gVCF data lines as joint genotyping reads them: each line
// parsed in place, its sample columns checked against a header of three
// samples, then brought onto its own alleles (the allele map, PL, AD, SAC, DP
// and the carried fields) and ranked by the allele limit's sums. Refusals
// are std::runtime_error.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "algo/darodovov/darodovov.h"
#include "fuzzsupport.h"

namespace {

void mergeLine(const plx::VCFRecordView& view) {
    static const std::vector<int32_t> sampleMap = {0, 1, 2};
    // The engine merges only records whose sample columns fit the header.
    try {
        plx::checkSampleColumns(view, int32_t(sampleMap.size()));
    } catch (const std::runtime_error&) {
        return;
    }
    plx::DAROdovov::Event event;
    event.assign(&view);
    // Every ALT merged under its own number, "<NON_REF>" as the engine
    // numbers it.
    const int32_t m = int32_t(event.alts.size());
    for (int32_t j = 0; j < m; ++j) {
        plx::DAROdovov::EventAlt& alt = event.alts[size_t(j)];
        alt.index = alt.allele.isSymbolic() && alt.allele.bases[0] == plx::nonRefAllele.bases[0]
                        ? 0
                        : j + 1;
    }
    std::vector<int32_t> alleleMap, scratch, sums(size_t(m) + 1, 0);
    std::vector<plx::GenotypeLikelihoods> likelihoods(sampleMap.size());
    std::vector<plx::DAROdovov::GenotypeAttr> attributes(sampleMap.size());
    try {
        plx::sumLikelihoods(event, sampleMap, sums, scratch);
    } catch (const std::runtime_error&) {
    }
    try {
        plx::buildAlleleMap(event, m, alleleMap);
        plx::mergeGenotypes(event, sampleMap, alleleMap, scratch, likelihoods, attributes);
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return -1;
    const std::string_view text = plx::fuzz::asText(data, size);
    std::vector<char> line;
    int lines = 0;
    for (size_t at = 0; at < text.size() && lines < 200; ++lines) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        line.assign(text.begin() + ptrdiff_t(at), text.begin() + ptrdiff_t(end));
        line.push_back('\0');
        plx::VCFRecordView view;
        if (plx::parseVcfLine(view, line.data()) == 0) mergeLine(view);
        at = end + 1;
    }
    return 0;
}
