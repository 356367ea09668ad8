#include "readdata/vcf/vcfinput.h"

#include <cstdint>
#include <cstdio>

#include "readdata/io/bgzfhandle.h"

namespace plx {

std::unique_ptr<IOHandle> openVcfInput(const char* path) {
    std::unique_ptr<IOHandle> handle = openIOHandle(path, "r");
    if (!handle || dynamic_cast<BGZFHandle*>(handle.get())) return handle;
    uint8_t magic[2];
    const bool gzip = handle->read(magic, sizeof magic) == ssize_t(sizeof magic) &&
                      magic[0] == 0x1f && magic[1] == 0x8b;
    // A later buffer size drops what is buffered: the source itself goes
    // back to the start.
    if (handle->setBufferSize(0) != 0 || handle->seek(0, SEEK_SET) != 0) {
        return openIOHandle(path, "r");
    }
    if (!gzip) return handle;
    return std::make_unique<BGZFHandle>(std::move(handle));
}

}  // namespace plx
