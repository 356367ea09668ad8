// CRC-32 of the gzip and zlib formats (reflected polynomial 0xEDB88320, all
// ones preset, final complement), the checksum of BGZF blocks and CRAM
// blocks and containers. crc32_dispatch is the one entry point; the other
// functions are the computations it chooses from, exposed for tests and
// benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plx {

namespace crcutil_interface {
class CRC;
}

// 1 when the processor can run the folding kernel; set during static
// initialisation.
extern uint32_t crcFoldSupported;

// The table engine for the CRC-32, created during static initialisation and
// released at exit.
extern crcutil_interface::CRC* const crcEngine;

// Whether the folding kernel may run, from CPUID leaf 0's maximum basic leaf
// and leaf 1's ECX.
bool crcFoldSupportedFor(uint32_t maxBasicLeaf, uint32_t ecx);

// zlib's crc32(crc, data, len): the CRC-32 of len bytes continuing crc.
// data may be null only when len is 0, which returns 0 for a null pointer and
// crc otherwise.
unsigned long crc32_dispatch(unsigned long crc, const unsigned char* data, int len);

// crc32_dispatch with the processor check given.
unsigned long crc32_dispatch_with(bool foldSupported, unsigned long crc, const unsigned char* data,
                                  int len);

// CRC-32 of len bytes from the initial value, by carry-less multiplication.
// Runs only where crcFoldSupported is set. Reads exactly len bytes.
uint32_t crc32_pclmul_fold(const unsigned char* data, size_t len);

// CRC-32 of len bytes continuing crc, by crcEngine.
unsigned long crc32_crcutil(unsigned long crc, const unsigned char* data, int len);

}  // namespace plx
