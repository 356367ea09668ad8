// Fuzz entry point: VCF text as the VCF cache reads it: the header through
// VCFHeader, then each data line parsed in place into a VCFRecordView and
// walked pair by pair, INFO and the first samples' FORMAT values.
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace {

void walk(const plx::VCFRecordView& view, int sample) {
    plx::VCFFieldIterator it;
    volatile size_t sink = 0;
    for (it.init(&view, sample); it.count > 0; it.next()) {
        // Touch every byte the iterator claims.
        for (int32_t i = 0; i < it.keyLength; ++i) sink = sink + uint8_t(it.key[i]);
        for (int32_t i = 0; i < it.valueLength; ++i) sink = sink + uint8_t(it.value[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return -1;
    const std::string_view text = plx::fuzz::asText(data, size);

    plx::fuzz::MemoryFile file(text);
    try {
        plx::POSIXIOHandle handle(file.duplicate(), false);
        plx::VCFHeader header;
        header.read(&handle);
    } catch (const std::exception&) {
    }

    // Data lines: each one NUL-terminated in its own buffer, as the cache
    // holds them.
    std::vector<char> line;
    int lines = 0;
    for (size_t at = 0; at < text.size() && lines < 5000; ++lines) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        if (text[at] != '#') {
            line.assign(text.begin() + ptrdiff_t(at), text.begin() + ptrdiff_t(end));
            line.push_back('\0');
            plx::VCFRecordView view;
            if (plx::parseVcfLine(view, line.data()) == 0) {
                for (int sample = -1; sample < 4; ++sample) walk(view, sample);
            }
        }
        at = end + 1;
    }
    return 0;
}
