// The CRAM library's open file: cram_fd with its stream, version, SAM header,
// options, codec lookup tables, reference list and counters, and the calls
// that open, configure, seek and close it. Procedural: 0 or a pointer on
// success, -1 or null on failure with a bit set in the descriptor's error
// flags (cram_codes.h); messages go to standard error. Nothing here throws.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "readdata/cram/cram_codes.h"

namespace plx {

struct sam_header;
struct cram_container;
struct cram_slice;
struct BamRecord;
class CramRef;
class IOHandle;

// One @SQ line of the header: what the reference provider is asked for.
struct cram_ref_entry {
    char* name;
    int length;
};

struct cram_ref_list {
    CramRef* provider;  // not owned; none until installed
    cram_ref_entry* entries;
    int count;
};

// 1-based decode range; refid -2 is none.
struct cram_range {
    int refid;
    int start;
    int end;
};

// Codes of cram_set_option.
enum cram_option : int {
    CRAM_OPT_DECODE_MD = 0,
    CRAM_OPT_PREFIX = 1,
    CRAM_OPT_VERBOSE = 2,
    CRAM_OPT_READS_PER_SLICE = 3,
    CRAM_OPT_SLICES_PER_CONTAINER = 4,
    CRAM_OPT_RANGE = 5,
    CRAM_OPT_VERSION = 6,
    CRAM_OPT_EMBED_REF = 7,
    CRAM_OPT_IGNORE_MD5 = 8,
    CRAM_OPT_MULTI_REF_PER_SLICE = 10,
    CRAM_OPT_NO_REF = 11,
    CRAM_OPT_USE_BZIP2 = 12,
    CRAM_OPT_SHARED_REF = 13,
    CRAM_OPT_USE_LZMA = 16,
    CRAM_OPT_USE_RANS = 17,
    CRAM_OPT_REQUIRED_FIELDS = 18,
    CRAM_OPT_IGNORE_CRC32 = 101,
    CRAM_OPT_COMPRESSION_LEVEL = 102,
};

// Indexes of the descriptor's counters.
enum cram_counter : int {
    CRAM_COUNT_READS = 0,
    CRAM_COUNT_SKIPPED = 1,
    CRAM_COUNT_DROPPED = 2,
    CRAM_COUNT_CONTAINERS = 3,
    CRAM_COUNT_SLICES = 4,
    CRAM_COUNT_REWIND_SLICES = 5,
    CRAM_COUNTERS = 6,
};

// Output buffers of a slice that the statistics follow.
constexpr int kCramSliceBuffers = 14;

// A spare array of count records handed back by a finished container.
struct cram_spare_records {
    BamRecord** records;
    int count;
    cram_spare_records* next;
};

// Running totals that pre-size slice buffers. Updated by every slice decoded
// or encoded through the descriptor, possibly from several threads: the
// values are sizing hints, so relaxed atomics suffice.
struct cram_slice_stats {
    std::atomic<int64_t> records;
    std::atomic<int64_t> cigar_ops;
    std::atomic<int64_t> features;
    std::atomic<int64_t> buffer_bytes[kCramSliceBuffers];
};

struct cram_fd {
    FILE* fp;               // owned
    int mode;               // 'r' or 'w'
    int version;            // major * 256 + minor
    unsigned char* file_def;  // the 26 bytes of the file definition, owned
    sam_header* header;     // owned (reference counted)
    char* prefix;           // read-name prefix, owned
    int64_t record_counter;
    int err;                // error flags
    int saved_errno;        // of the last failed write
    // What the failures that are no damage met: the method of a CRAM 3.1
    // codec (kCramErrLaterCodec); the slice whose reference bases have
    // another MD5 (kCramErrRefMismatch: reference id, first and last base).
    int later_method;
    int mismatch_ref_id, mismatch_start, mismatch_end;
    cram_order_fault unsorted;           // kCramErrUnsorted
    cram_container_fault bad_container;  // kCramErrContainer
    cram_past_end_fault past_end;        // kCramErrPastEnd
    IOHandle* remote;       // under fp when the file is remote (fp owns it); else null
    cram_container* ctr;    // current container, owned
    int first_base;
    int last_base;
    cram_ref_list* refs;    // owned unless shared_ref
    char* ref_buf;
    char* ref_free;         // freed at close
    int ref_id;
    int ref_start;
    int ref_end;
    char* ref_fn;
    int compression_level;

    int decode_md;
    int verbose;
    int reads_per_slice;
    int slices_per_container;
    int embed_ref;
    int no_ref;
    int ignore_md5;
    int use_bzip2;
    int use_rans;
    int use_lzma;
    int shared_ref;
    int required_fields;

    cram_range range;
    // The loaded .crai, shared with duplicates of this descriptor: owned by
    // whoever loaded it (cram_api_set_index), never freed here.
    struct cram_index_node* index;
    int index_sz;

    uint32_t cram_flag_swap[4096];  // file flags -> BAM flags
    uint32_t bam_flag_swap[4096];   // BAM flags -> file flags
    unsigned char L1[256];          // ACGT -> 0-3, else 4
    unsigned char L2[256];          // ACGTN -> 0-4, else 5
    char cram_sub_matrix[32][32];   // (ref & 31, read & 31) -> substitution code

    int64_t first_container;  // offset of the first data container
    int eof;                  // 0 containers coming, 1 clean end, 2 end without marker
    int last_slice;
    int multi_ref_per_slice;
    int empty_container;      // the container just read is the end marker

    cram_spare_records* spare_records;
    std::mutex* list_lock;    // process-wide, not owned

    int out_of_containers;
    int ignore_crc32;

    // The header says SO:coordinate: records must come in that order.
    int coordinate_sorted;
    // The last record of the last slice decoded, for the order check across
    // slices: that slice's byte offset (order_known 0: none yet), the
    // record's reference and position.
    int order_known;
    int64_t order_slice;
    int32_t order_ref, order_pos;
    // By reference id, 1 where every record placed on it must lie within
    // its length: the reader's run would lose one placed past its end.
    std::vector<uint8_t> past_end_refs;

    cram_slice_stats slice_stats;
    double growth_factor;

    std::atomic<int64_t> counters[CRAM_COUNTERS];
    std::atomic<int64_t>* parent_counters;  // of the descriptor this one duplicates

    char* path;  // owned
};

// The one mutex that guards the spare record arrays of every descriptor;
// each descriptor keeps it from open to close.
std::mutex* cramSharedMutex();
void cramSharedMutexRelease(std::mutex* m);

cram_fd* cram_open(const char* path, const char* mode);
// A buffered reading stream on a remote name, through the opener; null with
// errno set. *handle, when asked for, is the stream's handle (it owns it).
FILE* cram_open_remote_stream(const char* path, IOHandle** handle = nullptr);
// The same over a clone of another remote stream's handle: no new request.
FILE* cram_clone_remote_stream(IOHandle* of, IOHandle** handle = nullptr);
cram_fd* cram_open_stream(FILE* fp, const char* path, const char* mode);
// A reader of the containers alone that a writer of version put in fp, with
// no file definition or header before them, standing on the first; it takes
// fp, which stays the caller's when it fails (null).
cram_fd* cram_open_container_stream(FILE* fp, const char* path, int version);
int cram_close(cram_fd* fd);
int cram_seek(cram_fd* fd, int64_t offset, int whence);
int cram_eof(cram_fd* fd);
int cram_set_option(cram_fd* fd, int code, ...);
int cram_set_option_list(cram_fd* fd, int code, va_list args);
int cram_set_header(cram_fd* fd, sam_header* header);

cram_ref_list* cram_ref_list_new();
int cram_ref_list_fill(cram_ref_list* list, sam_header* header);
void cram_ref_list_clear(cram_ref_list* list);
void cram_ref_list_free(cram_ref_list* list);

// Flushes, syncs to disk and closes; the stream is closed in every case.
int cram_close_stream_synced(FILE* fp);

// Adds value to one of the descriptor's counters (cram_counter).
void cram_count(cram_fd* fd, int counter, int64_t value);

}  // namespace plx
