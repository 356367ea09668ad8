// CRAM blocks: the in-memory cram_block, reading and writing blocks with
// their CRC-32, decompression of every stored method, compression with a
// per-data-series method choice, and the ITF-8/LTF-8 integer codings.
// Procedural like the rest of the CRAM library: 0/-1 or pointer/null, error
// flags in the descriptor, messages on standard error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "readdata/cram/cram_codes.h"

namespace plx {

struct cram_fd;

struct cram_block {
    int32_t method;         // how data is held now; RAW after decompression
    int32_t stored_method;  // as read from the file
    int32_t content_type;
    int32_t content_id;
    int32_t comp_size;
    int32_t uncomp_size;
    uint32_t crc32;
    int32_t cursor;         // read position of the record decoders
    unsigned char* data;    // owned, malloc'd
    size_t alloc;
    size_t byte;            // append position / bit reader's byte
    int bit_pos;
};

// Methods a trial compares, in the order ties are broken.
enum cram_trial_method : int {
    CRAM_TRIAL_GZIP_RLE = 0,
    CRAM_TRIAL_GZIP,
    CRAM_TRIAL_RANS0,
    CRAM_TRIAL_RANS1,
    CRAM_TRIAL_BZIP2,
    CRAM_TRIAL_LZMA,
    CRAM_TRIAL_METHODS,
};

// The method choice of one data series: a few trial blocks are compressed
// with every allowed method, the winner is used for the next ones, and a
// method that keeps losing by more than 20% is dropped.
struct cram_method_trials {
    int32_t trials_left = 2;
    int32_t blocks_to_next_trial = 50;
    int32_t sizes[CRAM_TRIAL_METHODS] = {};  // accumulated, cram_trial_method order
    int32_t best_method = RAW;
    int32_t gzip_strategy = 0;  // 1 filtered, 3 run-length
    int32_t losses[CRAM_TRIAL_METHODS] = {};
    uint32_t methods_in_play = 0;  // mask; 0 until the first trial
    double excess[CRAM_TRIAL_METHODS] = {};
};

cram_block* cram_new_block(int32_t content_type, int32_t content_id);
void cram_free_block(cram_block* b);
cram_method_trials* cram_new_method_trials();
void cram_free_method_trials(cram_method_trials* t);

// Appends n bytes, growing the allocation; 0 or -1 (out of memory).
int cram_block_append(cram_block* b, const void* data, size_t n);

cram_block* cram_read_block(cram_fd* fd);
int cram_write_block(cram_fd* fd, cram_block* b);

// Bytes a block takes in the file for the descriptor's version.
int64_t cram_block_size_in_file(const cram_fd* fd, const cram_block* b);

// Decompresses b in place; -1 for a method without decoder (a message
// names it, except for those of CRAM 3.1: see cram_uncompress_file_block).
int cram_uncompress_block(cram_block* b);
// The same for a block read from fd: a CRAM 3.1 codec in a 3.1 file sets
// kCramErrLaterCodec with the method (its reader names both); in a file of
// an earlier version, where no such codec belongs, it is reported as an
// unknown method.
int cram_uncompress_file_block(cram_fd* fd, cram_block* b);
int cram_compress_block(cram_fd* fd, cram_block* b, cram_method_trials* trials, uint32_t method_mask,
                        int level);

// Buffer-to-buffer codecs; the result is malloc'd (caller frees) or null.
unsigned char* cram_gzip_compress(const unsigned char* in, size_t in_size, size_t* out_size, int level,
                                  int strategy);
unsigned char* cram_gzip_uncompress(const unsigned char* in, size_t in_size, size_t* out_size);
unsigned char* cram_lzma_compress(const unsigned char* in, size_t in_size, size_t* out_size, int preset);

// ITF-8 and LTF-8. The _read calls return the bytes consumed, or -1 when the
// file ends inside the value; raw, when given, receives the bytes as read
// (up to 5 for ITF-8, 9 for LTF-8).
int cram_itf8_read(cram_fd* fd, int32_t* value, unsigned char* raw = nullptr);
int cram_itf8_write(cram_fd* fd, int32_t value);
int cram_itf8_encode(unsigned char* out, int32_t value);  // 1-5 bytes
// Decodes from [p, end): bytes consumed, or -1 when the value runs past end.
int cram_itf8_decode(const unsigned char* p, const unsigned char* end, int32_t* value);

// Bounded reads of ITF-8 values and bytes from [p, end), the body of a
// header or codec description; a read past end fails it and every later one.
struct cram_byte_reader {
    const unsigned char* p;
    const unsigned char* end;
    bool ok = true;

    int32_t itf8() {
        int32_t v = 0;
        const int n = ok ? cram_itf8_decode(p, end, &v) : -1;
        if (n < 0) {
            ok = false;
            return 0;
        }
        p += n;
        return v;
    }
    int byte() {
        if (!ok || p >= end) {
            ok = false;
            return 0;
        }
        return *p++;
    }
    // n bytes, checked against what is left before anything is sized from n.
    const unsigned char* bytes(int64_t n) {
        if (!ok || n < 0 || n > end - p) {
            ok = false;
            return nullptr;
        }
        const unsigned char* at = p;
        p += n;
        return at;
    }
    int remaining() const { return int(end - p); }
    bool done() const { return ok && p == end; }
};
int cram_itf8_size(int32_t value);
int cram_block_append_itf8(cram_block* b, int32_t value);

int cram_ltf8_encode(unsigned char* out, uint64_t value);  // 1-9 bytes
int cram_ltf8_decode(const unsigned char* p, uint64_t* value);
int cram_ltf8_decode(const unsigned char* p, const unsigned char* end, uint64_t* value);
int cram_ltf8_read(cram_fd* fd, uint64_t* value, unsigned char* raw = nullptr);
int cram_ltf8_size(uint64_t value);

int cram_read_int32(cram_fd* fd, int32_t* value);
int cram_write_int32(cram_fd* fd, int32_t value);
int cram_block_get_int32(cram_block* b, int32_t* value);
int cram_block_append_int32(cram_block* b, int32_t value);

// Whether a level can be used for compression (0-9).
bool cram_level_valid(int level);

}  // namespace plx
