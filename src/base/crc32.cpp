#include "base/crc32.h"

#include <zlib.h>

#include <cstdlib>

#include "base/cpuid.h"
#include "base/crcutil.h"

namespace plx {

bool crcFoldSupportedFor(uint32_t maxBasicLeaf, uint32_t ecx) {
    const CPUFeatures f = CPUFeatures::fromLeaf1(maxBasicLeaf, ecx, 0);
    // The kernel runs carry-less multiplication, SSSE3 shuffles and SSE4.1
    // extraction; a processor missing any of them would fault on it.
    return f.ssse3 && f.aes && f.pclmul && f.sse41;
}

uint32_t crcFoldSupported = crcFoldSupportedFor(cpuid(0).a, cpuid(1).c);

namespace {

crcutil_interface::CRC* makeCRCEngine() {
    constexpr uint32_t kSSE42 = 1u << 20;
    crcutil_interface::CRC* engine = crcutil_interface::CRC::makeEngine(
        0xEDB88320, 0, 32, true, 0, 0, 4, (cpuid(1).c & kSSE42) != 0, nullptr);
    std::atexit([] { crcEngine->release(); });
    return engine;
}

}  // namespace

// Initialised after crcFoldSupported: definition order within this file.
crcutil_interface::CRC* const crcEngine = makeCRCEngine();

unsigned long crc32_crcutil(unsigned long crc, const unsigned char* data, int len) {
    uint64_t value = crc;
    crcEngine->update(data, size_t(len), &value, nullptr);
    return value;
}

unsigned long crc32_dispatch_with(bool foldSupported, unsigned long crc, const unsigned char* data,
                                  int len) {
    if (foldSupported) {
        // zlib keeps its convention for an empty input: 0 for a null pointer.
        if (len == 0) return crc32(crc, data, 0);
        if (crc == 0) return crc32_pclmul_fold(data, size_t(len));
    }
    // Below 32 bytes the engine's set-up costs more than zlib's byte loop.
    if (len <= 31) return crc32(crc, data, uInt(len));
    return crc32_crcutil(crc, data, len);
}

unsigned long crc32_dispatch(unsigned long crc, const unsigned char* data, int len) {
    return crc32_dispatch_with(crcFoldSupported != 0, crc, data, len);
}

}  // namespace plx
