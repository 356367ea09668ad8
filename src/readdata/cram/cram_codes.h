// Codes shared by every unit of the CRAM library: block compression methods,
// block content types and the descriptor's error flags. The library is
// procedural: its functions return 0 (or a pointer) on success and -1 (or
// null) on failure, and a failure sets one of these flags in the descriptor.
#pragma once

#include <cstdint>

namespace plx {

// How a block's bytes are held. RANS1 and GZIP_RLE exist only in memory (the
// method choice tells the rANS orders and deflate strategies apart); in the
// file they are 4 and 1.
enum cram_block_method : int32_t {
    RAW = 0,
    GZIP = 1,
    BZIP2 = 2,
    LZMA = 3,
    RANS0 = 4,
    RANS1 = 10,
    GZIP_RLE = 11,
};

// The codecs CRAM 3.1 added (rANS Nx16, adaptive arithmetic coding,
// fqzcomp qualities, name tokeniser) are methods 5 to 8: read by none of
// this library's decoders.
inline bool cram_is_3_1_method(int32_t method) {
    return method >= 5 && method <= 8;
}

// Mask bits of the methods a block may be compressed with.
constexpr uint32_t kMethodMaskGzip = 0x2;
constexpr uint32_t kMethodMaskBzip2 = 0x4;
constexpr uint32_t kMethodMaskLzma = 0x8;
constexpr uint32_t kMethodMaskRans0 = 0x10;
constexpr uint32_t kMethodMaskRans1 = 0x400;
constexpr uint32_t kMethodMaskGzipRle = 0x800;

enum cram_content_type : int32_t {
    FILE_HEADER = 0,
    COMPRESSION_HEADER = 1,
    MAPPED_SLICE = 2,
    UNMAPPED_SLICE = 3,
    EXTERNAL = 4,
    CORE = 5,
};

// Error flags of a descriptor; cram_api_strerror gives their texts.
constexpr int kCramErrCompression = 1;
constexpr int kCramErrHeader = 2;
constexpr int kCramErrIO = 4;
constexpr int kCramErrUsage = 8;
constexpr int kCramErrMemory = 16;
constexpr int kCramErrOther = 32;
// A block of a CRAM 3.1 file compressed with a codec of CRAM 3.1.
constexpr int kCramErrLaterCodec = 64;
// A slice whose reference bases have another MD5 than the file records.
constexpr int kCramErrRefMismatch = 128;
// Records or slices out of coordinate order in a file whose header says it
// is sorted by coordinate (cram_order_fault tells where).
constexpr int kCramErrUnsorted = 256;
// A container whose reference id, start or span disagree with one of its
// slices' (cram_container_fault tells which).
constexpr int kCramErrContainer = 512;
// A record placed at or past the end of a reference whose reads must lie
// within it (cram_past_end_fault tells which).
constexpr int kCramErrPastEnd = 1024;

// Longest read name a BamRecord holds (l_qname counts the NUL).
constexpr int kCramMaxNameLen = 254;

// Where kCramErrUnsorted was met. Places are 1-based; reference -1 is the
// unplaced reads.
struct cram_order_fault {
    char name[kCramMaxNameLen + 1];  // the read out of order; empty for a slice
    int64_t container;               // the slice out of order: its container's offset
    int32_t landmark;                // and its own, from the end of the container header
    int32_t ref, pos;                // where the read or slice lies
    int32_t prev_ref, prev_pos;      // where the one before it in the file lies
};

// Where kCramErrContainer was met: the container's header and the header of
// the slice (at landmark) that disagrees with it.
struct cram_container_fault {
    int64_t offset;
    int32_t ref, start, span;
    int32_t landmark;
    int32_t slice_ref, slice_start, slice_span;
};

// Where kCramErrPastEnd was met: the read, its reference with the
// reference's length, and its 1-based position.
struct cram_past_end_fault {
    char name[kCramMaxNameLen + 1];
    int32_t ref, pos;
    uint32_t length;
};

// Names printed in messages; "?" for any other code.
const char* cram_block_method_name(int32_t method);
const char* cram_content_type_name(int32_t content_type);

}  // namespace plx
