// Fuzz entry point: a BGZF stream decompressed through BGZFHandle, read
// whole, then by lines, then from a virtual offset taken from the input.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzzsupport.h"
#include "readdata/io/bgzfhandle.h"

namespace {

// Inflated bytes read per pass: deflate can grow a small input a
// thousandfold, and the entry point must stay quick.
constexpr int64_t kReadLimit = int64_t(8) << 20;

std::unique_ptr<plx::BGZFHandle> openReader(const plx::fuzz::MemoryFile& file) {
    file.rewind();
    return std::make_unique<plx::BGZFHandle>(
        std::make_unique<plx::POSIXIOHandle>(file.duplicate(), false));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return -1;
    plx::fuzz::MemoryFile file(plx::fuzz::asText(data, size));
    static char buffer[1 << 16];

    // Whole, in reads of every size up to 64 KiB.
    {
        auto in = openReader(file);
        int64_t total = 0;
        size_t n = 1;
        for (ssize_t got; total < kReadLimit && (got = in->read(buffer, n)) > 0;) {
            total += got;
            n = n % sizeof buffer + 4099;
        }
        in->close();
    }
    // By lines, with the block cache that BAM readers turn on.
    {
        auto in = openReader(file);
        in->setBlockCache(true);
        int64_t total = 0;
        for (ssize_t got;
             total < kReadLimit && (got = in->read_until(buffer, sizeof buffer, '\n')) > 0;) {
            total += got;
        }
        in->close();
    }
    // From a virtual offset given by the first eight bytes, then back to 0.
    if (size >= 8) {
        int64_t offset;
        std::memcpy(&offset, data, 8);
        auto in = openReader(file);
        if (in->seek(offset, SEEK_SET) == 0) {
            (void)in->read(buffer, 1000);
            (void)in->seek(0, SEEK_CUR);
        }
        if (in->seek(0, SEEK_SET) == 0) (void)in->read(buffer, sizeof buffer);
        in->close();
    }
    return 0;
}
