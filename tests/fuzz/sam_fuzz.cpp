// Fuzz entry point: SAM text, headers (also in mid-stream) and record lines,
// read through SAMHandle as alignment inputs are.
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "fuzzsupport.h"
#include "readdata/bam/samhandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return -1;
    plx::fuzz::MemoryFile file(plx::fuzz::asText(data, size));
    plx::SAMHandle sam(file.path().c_str());
    plx::BamRecord* record = nullptr;
    try {
        sam.open("r");
        sam.readHeader();
        // A parse error (-2) refuses one line; reading goes on.
        for (int n = 0; n < 5000 && sam.read(&record) != -1; ++n) {
        }
    } catch (const std::exception&) {
    }
    if (record) std::free(record->data);
    std::free(record);
    return 0;
}
