// Fuzz entry point: duplicate-marking score files as the second pass reads
// them: each data line parsed in place and read back as a score line, then
// every line of the input loaded as one window of mate information from two
// files. Refusals are std::runtime_error.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "algo/dedup/mateinfo.h"
#include "algo/dedup/scorefile.h"
#include "fuzzsupport.h"
#include "readdata/vcf/vcfcache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return -1;
    const std::string_view text = plx::fuzz::asText(data, size);
    // Every line in one buffer, NUL-terminated, as a cache block holds them.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    std::vector<plx::VCFRecordView> views;
    views.reserve(1000);
    for (size_t at = 0; at < text.size() && views.size() < 1000;) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        buffer[end] = '\0';
        if (text[at] != '#') {
            plx::VCFRecordView view;
            if (plx::parseVcfLine(view, buffer.data() + at) == 0) {
                plx::ScoreInfoEntry entry;
                try {
                    plx::parseScoreLine(view, entry);
                    volatile size_t sink = 0;
                    for (size_t i = 0; i < entry.nameLength; ++i)
                        sink = sink + uint8_t(entry.name[i]);
                } catch (const std::runtime_error&) {
                }
                views.push_back(view);
            }
        }
        at = end + 1;
    }
    std::vector<const plx::VCFRecordView*> records;
    for (const plx::VCFRecordView& view : views) records.push_back(&view);
    plx::MateInfoByVcf info;
    try {
        info.load(records, {{records.size() / 2, "first"}, {records.size(), "second"}});
    } catch (const std::runtime_error&) {
    }
    return 0;
}
