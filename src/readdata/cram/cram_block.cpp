// CRAM blocks: file I/O with CRC-32, the codecs behind each method, the
// trial-based method choice and the ITF-8/LTF-8 codings.
#include "readdata/cram/cram_block.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/crc32.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/rans_static.h"

namespace plx {

namespace {

void report_unsupported_method(const cram_block* b) {
    fprintf(stderr, "Unsupported CRAM block compression method %d (content id %d)\n", b->method, b->content_id);
}

// A block's data is read in pieces of at most this much more than already
// arrived, so a size field larger than the file costs no large allocation.
constexpr size_t kReadChunk = size_t(1) << 20;

// Continues a running CRC over n bytes, so a header and its data can be summed in two calls.
// crc32_dispatch takes an int length, hence the pieces of at most INT_MAX bytes. Zero bytes return
// crc unchanged.
uint32_t crc32_of(uint32_t crc, const unsigned char* p, size_t n) {
    while (n > 0) {
        const int part = n > size_t(INT_MAX) ? INT_MAX : int(n);
        crc = uint32_t(crc32_dispatch(crc, p, part));
        p += part;
        n -= size_t(part);
    }
    return crc;
}

// For failures of reading, including malformed data. errno is not saved, since it need not say
// anything about such a failure.
void set_io_error(cram_fd* fd) {
    fd->err |= kCramErrIO;
}

// For failed writes. Call it straight after the failing call, before another library call can
// change errno.
void set_write_error(cram_fd* fd) {
    fd->err |= kCramErrIO;
    fd->saved_errno = errno;
}

// Reads exactly n bytes into a malloc'd buffer, growing it as the data
// arrives. Null (with *short_read set when the file ended) on failure.
unsigned char* read_exact(FILE* fp, size_t n, bool* short_read) {
    *short_read = false;
    // Null is also the result for zero bytes, with short_read false. The caller must check the
    // length before it treats null as a failure.
    if (n == 0) return nullptr;
    size_t have = 0;
    size_t cap = n < kReadChunk ? n : kReadChunk;
    auto* buf = static_cast<unsigned char*>(malloc(cap));
    if (!buf) return nullptr;
    while (have < n) {
        if (have == cap) {
            // The buffer doubles only once it is full of data that really arrived, and stops at n.
            // A block of 5 MiB goes through 1, 2, 4 and 5 MiB.
            size_t next = cap * 2 < n ? cap * 2 : n;
            auto* grown = static_cast<unsigned char*>(realloc(buf, next));
            if (!grown) {
                free(buf);
                return nullptr;
            }
            buf = grown;
            cap = next;
        }
        const size_t got = fread(buf + have, 1, cap - have, fp);
        have += got;
        // A short read just goes round the loop again. A read that yields nothing ends it, and a
        // read error then counts as a short file too.
        if (got == 0) {
            free(buf);
            *short_read = true;
            return nullptr;
        }
    }
    return buf;
}

// Bytes following the first byte of an ITF-8 value, by its top four bits.
constexpr int kItf8Extra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 4};
// Value bits of the first byte, by its top four bits.
constexpr unsigned kItf8Mask[16] = {0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f,
                                    0x3f, 0x3f, 0x3f, 0x3f, 0x1f, 0x1f, 0x0f, 0x0f};

// Joins the bytes of one ITF-8 value, high bits first: 0x81 0x2C gives (1 << 8) | 0x2C = 300. The
// five-byte form is irregular. Its first and last bytes carry four bits each, so the last byte is
// masked and not shifted in as a whole. The caller must have extra + 1 bytes ready.
int32_t itf8_assemble(const unsigned char* b, int extra) {
    const uint32_t first = b[0] & kItf8Mask[b[0] >> 4];
    uint32_t v = first;
    if (extra == 4) {
        v = (first << 28) | (uint32_t(b[1]) << 20) | (uint32_t(b[2]) << 12) | (uint32_t(b[3]) << 4) |
            (b[4] & 0x0f);
    } else {
        for (int i = 1; i <= extra; i++) v = (v << 8) | b[i];
    }
    return int32_t(v);
}

// LTF-8: bytes following the first byte and the value bits of the first byte,
// by the count of its leading one bits.
int ltf8_extra(unsigned char first) {
    // Counts from the top bit down to the first zero: 0xC5 is 11000101 and gives 2. The limit of 8
    // ends the loop for 0xFF.
    int ones = 0;
    while (ones < 8 && (first & (0x80 >> ones))) ones++;
    return ones;  // 0-8 following bytes
}

uint64_t ltf8_assemble(const unsigned char* b, int extra) {
    // With seven or eight following bytes the first byte is all prefix and adds no value bits.
    // Otherwise the mask drops the leading ones and the zero after them: with one following byte
    // it is 0x3f.
    uint64_t v = extra >= 7 ? 0 : (b[0] & (0x7fu >> extra));
    for (int i = 1; i <= extra; i++) v = (v << 8) | b[i];
    return v;
}

// Reads one byte; -1 at end of file.
int read_byte(cram_fd* fd) {
    return getc(fd->fp);
}

// Zero bytes succeed without touching the stream, which the one-byte ITF-8 and LTF-8 values rely
// on.
bool read_bytes(cram_fd* fd, unsigned char* out, int n) {
    return n == 0 || fread(out, 1, size_t(n), fd->fp) == size_t(n);
}

// Trial totals are summed in 64 bits and stored in 32. Clamping keeps a huge total huge instead of
// letting it wrap to a negative one that would win.
int32_t saturate_int32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

// The file format has one code for gzip and one for rANS. The variants exist in memory alone; a
// decoder learns the rANS order from the stream itself.
int bytes_in_file_method(int32_t method) {
    if (method == RANS1) return RANS0;
    if (method == GZIP_RLE) return GZIP;
    return method;
}

// Block header as written: method, type and the three ITF-8 values.
int encode_block_header(const cram_block* b, unsigned char* out) {
    // At most 17 bytes: two single ones and three ITF-8 values of up to five. Callers size their
    // buffers by this. The block CRC covers exactly these bytes and the data after them.
    int n = 0;
    out[n++] = static_cast<unsigned char>(bytes_in_file_method(b->method));
    out[n++] = static_cast<unsigned char>(b->content_type);
    n += cram_itf8_encode(out + n, b->content_id);
    n += cram_itf8_encode(out + n, b->comp_size);
    n += cram_itf8_encode(out + n, b->uncomp_size);
    return n;
}

// Output buffers never grow past limit + 1, so a stream that inflates beyond
// its stated size is caught without allocating for it.
unsigned char* inflate_bounded(const unsigned char* in, size_t in_size, size_t limit, size_t* out_size) {
    *out_size = 0;
    z_stream s{};
    s.next_in = const_cast<unsigned char*>(in);
    s.avail_in = uInt(in_size);
    // The extra byte is what reveals an oversized stream: with a stated size of 1000, output that
    // reaches 1001 bytes cannot match. SIZE_MAX means no limit and is left as it is, since adding
    // 1 would wrap to 0.
    const size_t cap_limit = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
    size_t cap = size_t(double(in_size) * 1.2 + 100);
    if (cap > cap_limit) cap = cap_limit;
    if (cap == 0) cap = 1;
    auto* out = static_cast<unsigned char*>(malloc(cap));
    if (!out) return nullptr;
    // 15 is the largest window, and adding 32 makes zlib detect a gzip or a zlib header by itself.
    int ret = inflateInit2(&s, 15 + 32);
    if (ret != Z_OK) {
        fprintf(stderr, "zlib inflateInit error: %s\n", s.msg ? s.msg : zError(ret));
        free(out);
        return nullptr;
    }
    s.next_out = out;
    s.avail_out = uInt(cap);
    bool failed = false;
    while (s.avail_in > 0) {
        ret = inflate(&s, Z_NO_FLUSH);
        if (ret == Z_STREAM_END) break;
        // A buffer error with the output full just means that more room is needed, so it goes on
        // to the growth below. Other codes end the loop.
        if (ret != Z_OK && !(ret == Z_BUF_ERROR && s.avail_out == 0)) {
            fprintf(stderr, "zlib inflate error: %s\n", s.msg ? s.msg : zError(ret));
            failed = ret != Z_BUF_ERROR;
            break;
        }
        if (s.avail_out > 0) continue;
        // Stops with limit + 1 bytes produced. This is not reported as a failure here:
        // cram_uncompress_block sees that the size differs from the stated one and refuses the
        // block.
        if (cap >= cap_limit) break;  // larger than stated
        // Grow by the output the unread input is likely to give.
        const double consumed = double(in_size - s.avail_in);
        // If 1000 input bytes gave 3000 bytes and 3000 input bytes are left, this asks for 3000 /
        // 1000 * 3000 + 100 = 9100 more.
        double grow = consumed > 0 ? double(s.avail_in) / consumed * double(s.total_out) + 100 : 100;
        size_t next = cap + size_t(grow);
        // The second test catches a sum that wrapped round; both cases fall back to the limit.
        if (next > cap_limit || next < cap) next = cap_limit;
        auto* grown = static_cast<unsigned char*>(realloc(out, next));
        if (!grown) {
            failed = true;
            break;
        }
        out = grown;
        // realloc may have moved the buffer, so the output position is rebuilt from the total
        // rather than carried over.
        s.next_out = out + s.total_out;
        s.avail_out = uInt(next - s.total_out);
        cap = next;
    }
    *out_size = s.total_out;
    inflateEnd(&s);
    if (failed) {
        free(out);
        return nullptr;
    }
    return out;
}

// Expands a bzip2 stream into a malloc'd buffer that grows to limit + 1 bytes at most. Unlike
// inflate_bounded, it gives null for a stream that is cut short or larger than that, not the part
// expanded so far.
unsigned char* bzip2_uncompress_bounded(const unsigned char* in, size_t in_size, size_t limit,
                                        size_t* out_size) {
    *out_size = 0;
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return nullptr;
    const size_t cap_limit = limit + 1;
    size_t cap = in_size * 4 + 4096;
    if (cap > cap_limit) cap = cap_limit;
    auto* out = static_cast<unsigned char*>(malloc(cap));
    bool ok = out != nullptr;
    s.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    s.avail_in = unsigned(in_size);
    size_t produced = 0;
    while (ok) {
        s.next_out = reinterpret_cast<char*>(out + produced);
        s.avail_out = unsigned(cap - produced);
        const int ret = BZ2_bzDecompress(&s);
        // avail_out is what is left of the whole buffer, so this is the running total and not the
        // output of one call.
        produced = cap - s.avail_out;
        if (ret == BZ_STREAM_END) break;
        if (ret != BZ_OK) {
            ok = false;
            break;
        }
        if (s.avail_out > 0) {  // input ran out before the stream ended
            ok = false;
            break;
        }
        // The buffer is full at limit + 1 bytes and the stream has not ended, so it holds more
        // than the block states.
        if (cap >= cap_limit) {
            ok = false;
            break;
        }
        size_t next = cap * 2 > cap_limit ? cap_limit : cap * 2;
        auto* grown = static_cast<unsigned char*>(realloc(out, next));
        if (!grown) {
            ok = false;
            break;
        }
        out = grown;
        cap = next;
    }
    // Reached on every path after a successful init, a failed malloc included, so the decoder's
    // own memory is released once.
    BZ2_bzDecompressEnd(&s);
    if (!ok) {
        free(out);
        return nullptr;
    }
    *out_size = produced;
    return out;
}

unsigned char* lzma_uncompress_bounded(const unsigned char* in, size_t in_size, size_t limit,
                                       size_t* out_size) {
    *out_size = 0;
    lzma_stream s = LZMA_STREAM_INIT;
    // As much memory as the strongest preset asks of a decoder (xz -9e):
    // blocks that samtools writes at level 9 need more than 50 MB, and a
    // stream that asks for more is no CRAM writer's.
    static const uint64_t kMemLimit = lzma_easy_decoder_memusage(9 | LZMA_PRESET_EXTREME);
    // A stream whose decoder would need more than the limit is refused by lzma_code, which shows
    // up below as a result other than LZMA_OK.
    if (lzma_stream_decoder(&s, kMemLimit, 0) != LZMA_OK) return nullptr;
    const size_t cap_limit = limit + 1;
    unsigned char* out = nullptr;
    size_t cap = 0;
    s.next_in = in;
    s.avail_in = in_size;
    bool ok = true;
    for (;;) {
        const size_t produced = size_t(s.total_out);
        // Grows when the free room is smaller than the unread input, or when there is none. The
        // first pass starts from an empty buffer: 1000 input bytes ask for 4 * 1000 + 32768 =
        // 36768, cut to the limit if that is lower.
        if ((cap - produced < s.avail_in || cap == produced) && cap < cap_limit) {
            size_t next = cap + 4 * s.avail_in + 32768;
            if (next > cap_limit) next = cap_limit;
            auto* grown = static_cast<unsigned char*>(realloc(out, next));
            if (!grown) {
                ok = false;
                break;
            }
            out = grown;
            cap = next;
        } else if (cap == produced) {
            ok = false;  // larger than stated
            break;
        }
        s.next_out = out + produced;
        s.avail_out = cap - produced;
        // Once the input is used up, LZMA_FINISH says that nothing follows. A decoder that still
        // wants data can then make no progress, and lzma_code returns an error that ends the loop.
        const lzma_ret r = lzma_code(&s, s.avail_in > 0 ? LZMA_RUN : LZMA_FINISH);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) {
            fprintf(stderr, "r=%d\n", int(r));
            fprintf(stderr, "mem=%ldd\n", long(lzma_memusage(&s)));
            ok = false;
            break;
        }
    }
    *out_size = size_t(s.total_out);
    lzma_end(&s);
    if (!ok) {
        free(out);
        return nullptr;
    }
    return out;
}

// One percent plus 600 bytes is the room bzip2 asks for in the worst case, so a single call is
// enough. The level serves as the bzip2 block size, which must be 1 to 9; level 0 does not get
// here because cram_compress_block stores such blocks raw.
unsigned char* bzip2_compress(const unsigned char* in, size_t in_size, size_t* out_size, int level) {
    unsigned int room = unsigned(double(in_size) * 1.01 + 600);
    auto* out = static_cast<unsigned char*>(malloc(room));
    if (!out) return nullptr;
    const int ret = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &room,
                                             reinterpret_cast<char*>(const_cast<unsigned char*>(in)),
                                             unsigned(in_size), level, 0, 30);
    if (ret != BZ_OK) {
        free(out);
        return nullptr;
    }
    *out_size = room;
    return out;
}

// Adapts the codec's unsigned int size to size_t. A null result is passed through for the caller
// to test.
unsigned char* rans_compress_order(const unsigned char* in, size_t in_size, size_t* out_size, int order) {
    unsigned int n = 0;
    unsigned char* out = rans_compress(in, unsigned(in_size), &n, order);
    *out_size = n;
    return out;
}

// Compresses with one method; the in-memory codes RANS1 and GZIP_RLE pick
// the rANS order and the deflate strategy.
unsigned char* compress_with(int32_t method, const unsigned char* in, size_t in_size, int level,
                             int strategy, size_t* out_size) {
    *out_size = 0;
    // GZIP_RLE ignores the level and strategy passed in and runs zlib's run-length strategy at
    // level 1. RAW has no compressor and gives null.
    switch (method) {
        case GZIP_RLE: return cram_gzip_compress(in, in_size, out_size, 1, Z_RLE);
        case GZIP: return cram_gzip_compress(in, in_size, out_size, level, strategy);
        case RANS0: return rans_compress_order(in, in_size, out_size, 0);
        case RANS1: return rans_compress_order(in, in_size, out_size, 1);
        case BZIP2: return bzip2_compress(in, in_size, out_size, level);
        case LZMA: return cram_lzma_compress(in, in_size, out_size, level);
        default: return nullptr;
    }
}

// Indexed by trial number, like kTrialMask and the sizes, losses and excess of cram_method_trials;
// the tables must keep the same order. The order also settles ties, since an earlier method wins
// on equal size.
constexpr int32_t kTrialCode[CRAM_TRIAL_METHODS] = {GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA};
constexpr uint32_t kTrialMask[CRAM_TRIAL_METHODS] = {kMethodMaskGzipRle, kMethodMaskGzip,
                                                     kMethodMaskRans0,   kMethodMaskRans1,
                                                     kMethodMaskBzip2,   kMethodMaskLzma};

// A trial of a block this large (qualities, mostly) runs order-1 rANS on the
// whole block and estimates the other methods' sizes from a sample: they
// cost several times what it does and rarely win there. The best estimate is
// then compressed whole when it beats order-1 rANS. Order 1 itself is not
// estimated: its tables would weigh far more in a sample than in the block.
// The sample is kTrialChunks chunks spread evenly over the block.
constexpr size_t kTrialChunk = size_t(32) << 10;
constexpr size_t kTrialChunks = 4;
// 256 KiB, twice the 128 KiB sample, so a sampled block is at least twice as large as what is
// compressed for an estimate.
constexpr size_t kTrialSampleFrom = 2 * kTrialChunk * kTrialChunks;

// The sample of a block of at least kTrialSampleFrom bytes, in a buffer of
// the calling thread; null without memory.
const unsigned char* trial_sample(const unsigned char* in, size_t in_size) {
    // The buffer is kept between calls on a thread, so the returned pointer holds good until that
    // thread takes its next sample.
    thread_local std::vector<unsigned char> sample;
    try {
        sample.resize(kTrialChunk * kTrialChunks);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Places the first chunk at the start and the last at the end, give or take the rounding. For
    // 262144 bytes the gap is 76458: the last chunk starts at 229374 and ends at 262142, inside
    // the block. At the minimum size the gap already exceeds a chunk, so chunks do not overlap.
    const size_t gap = (in_size - kTrialChunk) / (kTrialChunks - 1);
    for (size_t k = 0; k < kTrialChunks; k++) {
        memcpy(sample.data() + k * kTrialChunk, in + k * gap, kTrialChunk);
    }
    return sample.data();
}

// Takes ownership of out and frees the plain data, so pointers to the old data are dead
// afterwards. uncomp_size keeps the plain size. RANS1 is left in place here; report_compressed
// folds it into RANS0 after its message.
void take_output(cram_block* b, unsigned char* out, size_t out_size, int32_t method) {
    free(b->data);
    b->data = out;
    b->alloc = out_size;
    b->comp_size = int32_t(out_size);
    b->method = method == GZIP_RLE ? GZIP : method;
}

// Scales the accumulated sizes by level, picks the winner and updates the
// losses; a method losing by 20% on average over its losses leaves for good.
void decide(cram_method_trials* t, uint32_t mask, int level) {
    // At lower levels a dearer method must win by a margin. At level 3 an LZMA total of 1000
    // counts as 1100 and loses to an order-0 rANS total of 1050. From level 7 on the totals are
    // compared as they are.
    static constexpr double kScaleLow[CRAM_TRIAL_METHODS] = {1, 1.04, 1, 1.02, 1.08, 1.10};
    static constexpr double kScaleMid[CRAM_TRIAL_METHODS] = {1, 1.02, 1, 1.01, 1.03, 1.05};
    const double* scale = level <= 3 ? kScaleLow : level <= 6 ? kScaleMid : nullptr;
    if (scale) {
        for (int m = 0; m < CRAM_TRIAL_METHODS; m++) {
            t->sizes[m] = saturate_int32(int64_t(double(t->sizes[m]) * scale[m]));
        }
    }
    int winner = -1;
    for (int m = 0; m < CRAM_TRIAL_METHODS; m++) {
        // Nothing is added to the total of a method out of play, so it may be far too small and
        // would win if it were compared.
        if (!(mask & kTrialMask[m])) continue;
        if (m == CRAM_TRIAL_GZIP_RLE && t->sizes[m] == INT32_MAX) continue;
        if (winner < 0 || t->sizes[m] < t->sizes[winner]) winner = m;
    }
    if (winner < 0) {
        t->best_method = RAW;
        t->gzip_strategy = 1;
        return;
    }
    if (winner == CRAM_TRIAL_GZIP_RLE) {
        // The variant is remembered as GZIP plus a strategy. Later blocks therefore use run-length
        // coding at the caller's level, while the trial itself ran at level 1.
        t->best_method = GZIP;
        t->gzip_strategy = Z_RLE;
    } else {
        t->best_method = kTrialCode[winner];
        t->gzip_strategy = Z_FILTERED;
    }
    const int32_t best = t->sizes[winner];
    for (int m = 0; m < CRAM_TRIAL_METHODS; m++) {
        // A win clears the record, so just the losses since a method's last win count against it.
        if (m == winner) {
            t->losses[m] = 0;
            t->excess[m] = 0;
            continue;
        }
        if (t->sizes[m] <= best) continue;
        // The first three losses are only counted; from the fourth on the relative excess is
        // summed. A method 25% larger leaves at its fourth loss, one 8% larger at its sixth (0.08,
        // 0.16, 0.24). The test of best avoids dividing by zero.
        if (++t->losses[m] >= 4 && best > 0) {
            t->excess[m] += double(t->sizes[m]) / double(best) - 1;
            // The winner's own bit is not cleared here, so methods_in_play cannot become empty
            // this way.
            if (t->excess[m] >= 0.2) t->methods_in_play &= ~kTrialMask[m];
        }
    }
}

// Must be the last step of a compression: the message is printed while the method may still be
// RANS1, and then the method becomes the code that the file uses. A null fd just prints nothing.
void report_compressed(cram_fd* fd, cram_block* b) {
    if (fd && fd->verbose) {
        fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id,
                b->uncomp_size, b->comp_size, cram_block_method_name(b->method));
    }
    if (b->method == RANS1) b->method = RANS0;
}

}  // namespace

// The level also indexes DeflaterCache::byLevel, which has ten entries, so a wider range needs a
// larger array there.
bool cram_level_valid(int level) {
    return level >= 0 && level <= 9;
}

// calloc leaves the data null and the sizes and positions 0, a state from which cram_block_append
// can grow the block.
cram_block* cram_new_block(int32_t content_type, int32_t content_id) {
    auto* b = static_cast<cram_block*>(calloc(1, sizeof(cram_block)));
    if (!b) return nullptr;
    b->method = RAW;
    b->stored_method = RAW;
    b->content_type = content_type;
    b->content_id = content_id;
    b->bit_pos = 7;
    return b;
}

// The data is released with free, so a buffer placed in a block must come from malloc or realloc.
// Null is accepted.
void cram_free_block(cram_block* b) {
    if (!b) return;
    free(b->data);
    free(b);
}

cram_method_trials* cram_new_method_trials() {
    return new (std::nothrow) cram_method_trials();
}

void cram_free_method_trials(cram_method_trials* t) {
    delete t;
}

// Adds n bytes at the write position, byte, and grows the buffer as needed. uncomp_size is not
// updated. On failure the block keeps its old contents and position.
int cram_block_append(cram_block* b, const void* data, size_t n) {
    if (n == 0) return 0;
    if (b->byte + n >= b->alloc) {
        // A block's first buffer is 256 KiB, or exactly n if that is more. Later ones are the next
        // power of two that fits: 262000 bytes held plus 200 new ones make 262200 and take 524288.
        // The test before doubling keeps the loop from wrapping to 0.
        size_t next = 262144;
        if (b->alloc != 0) {
            next = 1;
            while (next < b->byte + n) {
                if (next > SIZE_MAX / 2) return -1;
                next *= 2;
            }
        }
        if (next < b->byte + n) next = b->byte + n;
        // The old pointer is replaced only after the result has been checked, because a failed
        // realloc leaves the old buffer allocated and still owned by the block.
        auto* grown = static_cast<unsigned char*>(realloc(b->data, next));
        if (!grown) return -1;
        b->data = grown;
        b->alloc = next;
    }
    memcpy(b->data + b->byte, data, n);
    b->byte += n;
    return 0;
}

// Reads one block as stored: method, type, content id, both sizes, the data and, from version 3.0,
// a CRC. The data stays compressed until cram_uncompress_file_block or cram_uncompress_block is
// called. On failure the result is null and the descriptor's flags tell whether the data or the
// memory was at fault.
cram_block* cram_read_block(cram_fd* fd) {
    const int method = read_byte(fd);
    // The type is not read after a failed method byte; the -1 lets the test below cover both.
    const int type = method < 0 ? -1 : read_byte(fd);
    int32_t id = 0, comp = 0, uncomp = 0;
    if (type < 0 || cram_itf8_read(fd, &id) < 0 || cram_itf8_read(fd, &comp) < 0 ||
        cram_itf8_read(fd, &uncomp) < 0) {
        set_io_error(fd);
        return nullptr;
    }
    if (comp < 0 || uncomp < 0 || (method == RAW && comp != uncomp)) {
        fprintf(stderr, "Block of content id %d has invalid sizes %d/%d\n", id, comp, uncomp);
        set_io_error(fd);
        return nullptr;
    }
    cram_block* b = cram_new_block(type, id);
    if (!b) {
        fd->err |= kCramErrMemory;
        return nullptr;
    }
    b->method = method;
    // Expanding the block sets method to RAW, so the method the file used is kept apart.
    b->stored_method = method;
    b->comp_size = comp;
    b->uncomp_size = uncomp;
    const size_t stored = size_t(method == RAW ? uncomp : comp);
    bool short_read = false;
    b->data = read_exact(fd->fp, stored, &short_read);
    // An empty block has null data and is valid, so the length is tested first.
    if (stored > 0 && !b->data) {
        fd->err |= short_read ? kCramErrIO : kCramErrMemory;
        cram_free_block(b);
        return nullptr;
    }
    b->alloc = stored;
    if (fd->version >= 0x300) {
        unsigned char crc[4];
        if (!read_bytes(fd, crc, 4)) {
            set_io_error(fd);
            cram_free_block(b);
            return nullptr;
        }
        b->crc32 = uint32_t(crc[0]) | uint32_t(crc[1]) << 8 | uint32_t(crc[2]) << 16 |
                   uint32_t(crc[3]) << 24;
        // The four CRC bytes have been read either way; skipping them with the check would leave
        // the stream in front of them and misplace the next block.
        if (!fd->ignore_crc32) {
            unsigned char hdr[17];
            // The header was parsed byte by byte and not kept, so it is encoded again for the sum.
            // This has to use the method and sizes as read, before anything expands the block.
            const int n = encode_block_header(b, hdr);
            uint32_t c = crc32_of(0, hdr, size_t(n));
            c = crc32_of(c, b->data, stored);
            if (c != b->crc32) {
                fprintf(stderr, "Block CRC32 failure\n");
                set_io_error(fd);
                cram_free_block(b);
                return nullptr;
            }
        }
    }
    b->cursor = 0;
    b->byte = 0;
    b->bit_pos = 7;
    return b;
}

// Must agree with what cram_write_block emits. A raw block of 1000 bytes with content id 5 takes 2
// + 1 + 2 + 2 + 1000 bytes, and 4 more for the CRC from version 3.0: 1011.
int64_t cram_block_size_in_file(const cram_fd* fd, const cram_block* b) {
    const int32_t stored = b->method == RAW ? b->uncomp_size : b->comp_size;
    return 2 + cram_itf8_size(b->content_id) + cram_itf8_size(b->comp_size) +
           cram_itf8_size(b->uncomp_size) + int64_t(stored) + (fd->version >= 0x300 ? 4 : 0);
}

int cram_write_block(cram_fd* fd, cram_block* b) {
    unsigned char hdr[17];
    const int n = encode_block_header(b, hdr);
    // The length of a raw block comes from uncomp_size, yet comp_size is written to the header as
    // well. The two must be equal, or cram_read_block will refuse the block; cram_compress_block
    // sets them so.
    const size_t stored = size_t(b->method == RAW ? b->uncomp_size : b->comp_size);
    if (stored > 0 && !b->data) {
        fd->err |= kCramErrUsage;
        return -1;
    }
    if (fwrite(hdr, 1, size_t(n), fd->fp) != size_t(n) ||
        (stored > 0 && fwrite(b->data, 1, stored, fd->fp) != stored)) {
        set_write_error(fd);
        return -1;
    }
    if (fd->version >= 0x300) {
        // Covers the header and the data in one sum, the same bytes that cram_read_block checks.
        uint32_t c = crc32_of(0, hdr, size_t(n));
        c = crc32_of(c, b->data, stored);
        b->crc32 = c;
        const unsigned char crc[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                                      static_cast<unsigned char>(c >> 16),
                                      static_cast<unsigned char>(c >> 24)};
        if (fwrite(crc, 1, 4, fd->fp) != 4) {
            set_write_error(fd);
            return -1;
        }
    }
    return 0;
}

// Expands a block and, if that fails, records a CRAM 3.1 method as a cause of its own.
// cram_uncompress_block prints nothing for those methods and leaves the choice here: a file of
// version 3.1 or later gets the flag, an older one just the message, since the method does not
// belong there.
int cram_uncompress_file_block(cram_fd* fd, cram_block* b) {
    if (cram_uncompress_block(b) == 0) return 0;
    if (cram_is_3_1_method(b->method)) {
        if (fd->version >= 0x301) {
            fd->err |= kCramErrLaterCodec;
            fd->later_method = b->method;
        } else {
            report_unsupported_method(b);
        }
    }
    return -1;
}

// Replaces the stored data by the plain data and sets the method to RAW, so a second call does
// nothing. On failure the block keeps its compressed data and method. comp_size still holds the
// size in the file after success.
int cram_uncompress_block(cram_block* b) {
    // An empty block needs no decoder, so its method is not even checked.
    if (b->uncomp_size == 0) {
        b->method = RAW;
        return 0;
    }
    if (b->method == RAW) return 0;
    if (b->method < 0 || b->method > RANS0) {
        // Later versions of the format added methods this reader lacks.
        if (!cram_is_3_1_method(b->method)) report_unsupported_method(b);
        return -1;
    }
    if (b->comp_size < 0 || b->uncomp_size < 0) return -1;
    const size_t expected = size_t(b->uncomp_size);
    const size_t in_size = size_t(b->comp_size);
    if (in_size > 0 && !b->data) return -1;
    size_t produced = 0;
    unsigned char* out = nullptr;
    switch (b->method) {
        case GZIP: out = inflate_bounded(b->data, in_size, expected, &produced); break;
        case BZIP2: out = bzip2_uncompress_bounded(b->data, in_size, expected, &produced); break;
        case LZMA: out = lzma_uncompress_bounded(b->data, in_size, expected, &produced); break;
        case RANS0: {
            // The stream states its plain size after the order byte and the
            // compressed size: check it before the codec allocates for it.
            if (in_size < 9) return -1;
            const uint32_t stated = uint32_t(b->data[5]) | uint32_t(b->data[6]) << 8 |
                                    uint32_t(b->data[7]) << 16 | uint32_t(b->data[8]) << 24;
            // The size in the rANS stream must equal the block header's, otherwise a small block
            // could make the codec allocate whatever its stream claims.
            if (stated != expected) return -1;
            unsigned int n = 0;
            out = rans_uncompress(b->data, unsigned(in_size), &n);
            produced = n;
            break;
        }
        default: return -1;
    }
    if (!out) return -1;
    // This comparison is what refuses inflate_bounded results that were cut short or ran one byte
    // over the stated size.
    if (produced != expected) {
        free(out);
        return -1;
    }
    free(b->data);
    b->data = out;
    b->alloc = produced;
    b->uncomp_size = int32_t(produced);
    b->method = RAW;
    return 0;
}

// Compresses a raw block in place; one that already has another method is left alone. Without
// trials it uses gzip. With trials it either reuses the best method found or runs a trial round,
// in which the methods in play compete on the block. A block that is empty, has level 0 or has no
// methods allowed stays raw.
int cram_compress_block(cram_fd* fd, cram_block* b, cram_method_trials* trials, uint32_t method_mask,
                        int level) {
    if (b->method != RAW) return 0;
    if (!cram_level_valid(level)) {
        fprintf(stderr, "Invalid compression level %d; use 0-9\n", level);
        fd->err |= kCramErrUsage;
        return -1;
    }
    if (method_mask == 0 || level == 0 || b->uncomp_size == 0) {
        // Raw blocks still need both sizes, as the writer puts both in the header and the reader
        // requires them to be equal.
        b->comp_size = b->uncomp_size;
        b->method = RAW;
        return 0;
    }
    const unsigned char* in = b->data;
    const size_t in_size = size_t(b->uncomp_size);

    // No trial state means no choice: a nonzero method_mask is not looked into further, and gzip
    // is used.
    if (!trials) {
        size_t out_size = 0;
        unsigned char* out = cram_gzip_compress(in, in_size, &out_size, level, Z_FILTERED);
        if (!out) {
            fprintf(stderr, "Compression failed!\n");
            fd->err |= kCramErrCompression;
            return -1;
        }
        take_output(b, out, out_size, GZIP);
        report_compressed(fd, b);
        return 0;
    }

    // The countdown runs only when no trials are left, because the first test fails while there
    // are some. Starting from 50, the next 49 blocks reuse best_method; the decrement to 0 lets
    // the following block through to a new round of three trials.
    if (trials->trials_left <= 0 && --trials->blocks_to_next_trial > 0) {
        if (trials->best_method == RAW) {
            fd->err |= kCramErrCompression;
            return -1;
        }
        size_t out_size = 0;
        unsigned char* out =
            compress_with(trials->best_method, in, in_size, level, trials->gzip_strategy, &out_size);
        if (!out) {
            fd->err |= kCramErrCompression;
            return -1;
        }
        take_output(b, out, out_size, trials->best_method);
        report_compressed(fd, b);
        return 0;
    }

    // A trial block: every method in play is tried.
    if (trials->methods_in_play == 0) trials->methods_in_play = method_mask;
    // Taken from method_mask at the first trial and from then on only narrowed by decide. A
    // different nonzero mask on a later call has no effect.
    const uint32_t mask = trials->methods_in_play;
    if (trials->blocks_to_next_trial == 0) {
        trials->blocks_to_next_trial = 50;
        trials->trials_left = 3;
        // Halving keeps some memory of earlier rounds while the three new trials weigh more. The
        // totals carry the scaling that decide applied to them.
        for (int32_t& s : trials->sizes) s /= 2;
    }
    unsigned char* best = nullptr;
    size_t best_size = 0;
    int32_t best_method = RAW;
    // Small blocks have no sample and are tried whole. So is a large one when the sample buffer
    // cannot be allocated.
    const unsigned char* sample = in_size >= kTrialSampleFrom ? trial_sample(in, in_size) : nullptr;
    const size_t sample_size = kTrialChunk * kTrialChunks;
    int estimated_pick = -1;
    int64_t pick_estimate = 0;
    for (int m = 0; m < CRAM_TRIAL_METHODS; m++) {
        if (!(mask & kTrialMask[m])) continue;
        if (sample && m != CRAM_TRIAL_RANS1) {
            size_t out_size = 0;
            unsigned char* out = compress_with(kTrialCode[m], sample, sample_size, level, Z_FILTERED, &out_size);
            // Scales the sample's result up to the block: 32768 bytes from the 131072-byte sample
            // of a 1 MiB block estimate 262144. A failed method is charged twice the block size
            // plus 1000, so it counts as a bad result and not as a free one.
            const int64_t estimate = out ? int64_t(double(out_size) * double(in_size) / double(sample_size))
                                         : 2 * int64_t(in_size) + 1000;
            // The sample's output served to measure the size and cannot be used as the block's
            // data.
            free(out);
            trials->sizes[m] = saturate_int32(int64_t(trials->sizes[m]) + estimate);
            if (out && (estimated_pick < 0 || estimate < pick_estimate)) {
                estimated_pick = m;
                pick_estimate = estimate;
            }
            continue;
        }
        size_t out_size = 0;
        unsigned char* out = compress_with(kTrialCode[m], in, in_size, level, Z_FILTERED, &out_size);
        int64_t recorded = out ? int64_t(out_size) : 2 * int64_t(in_size) + 1000;
        if (out && m == CRAM_TRIAL_GZIP_RLE && out_size > size_t(2147483646)) {
            free(out);
            out = nullptr;
        }
        trials->sizes[m] = saturate_int32(int64_t(trials->sizes[m]) + recorded);
        if (!out) continue;
        // Strictly smaller, so the method earlier in the trial order keeps a tie. The loser's
        // buffer is freed at once, which leaves at most one candidate alive between rounds.
        if (!best || out_size < best_size) {
            free(best);
            best = out;
            best_size = out_size;
            best_method = kTrialCode[m];
        } else {
            free(out);
        }
    }
    // The second full compression is worth its cost only if the estimate beats what order-1 rANS
    // really gave, or if that gave nothing.
    if (estimated_pick >= 0 && (!best || pick_estimate < int64_t(best_size))) {
        size_t out_size = 0;
        unsigned char* out = compress_with(kTrialCode[estimated_pick], in, in_size, level, Z_FILTERED, &out_size);
        // On equal lengths the method earlier in the trial order wins.
        const bool earlier = estimated_pick < CRAM_TRIAL_RANS1;
        // The estimate may have been too hopeful, so the real size decides. If the block does not
        // shrink below the order-1 result, that result stays.
        if (out && (!best || out_size < best_size || (earlier && out_size == best_size))) {
            free(best);
            best = out;
            best_size = out_size;
            best_method = kTrialCode[estimated_pick];
        } else {
            free(out);
        }
    }
    if (best) {
        take_output(b, best, best_size, best_method);
    } else {
        // No method succeeded: the block stays raw, with both sizes equal so that it can still be
        // written.
        b->comp_size = b->uncomp_size;
    }
    // The last trial of a round settles the method for the blocks up to the next round.
    if (--trials->trials_left == 0) decide(trials, mask, level);
    report_compressed(fd, b);
    return 0;
}

namespace {

// One libdeflate compressor per level and thread: making one costs more
// than compressing a small block.
struct DeflaterCache {
    // Filled on first use of each level. The cache is one per thread because a compressor holds
    // working state and cannot serve two threads at once.
    libdeflate_compressor* byLevel[10] = {};
    ~DeflaterCache() {
        for (libdeflate_compressor* c : byLevel) {
            if (c) libdeflate_free_compressor(c);
        }
    }
};

// A gzip stream of in at level 1-9, or null (no memory).
unsigned char* libdeflate_gzip(const unsigned char* in, size_t in_size, size_t* out_size, int level) {
    thread_local DeflaterCache cache;
    // A reference to the slot, so that the compressor allocated below is stored there for the next
    // call.
    libdeflate_compressor*& c = cache.byLevel[level];
    if (!c) c = libdeflate_alloc_compressor(level);
    if (!c) return nullptr;
    // The bound covers data that does not compress, so one call suffices; a result of 0 would mean
    // that the output did not fit.
    const size_t room = libdeflate_gzip_compress_bound(c, in_size);
    auto* out = static_cast<unsigned char*>(malloc(room));
    if (!out) return nullptr;
    const size_t n = libdeflate_gzip_compress(c, in, in_size, out, room);
    if (n == 0) {
        free(out);
        return nullptr;
    }
    *out_size = n;
    return out;
}

}  // namespace

// Returns a malloc'd gzip stream that the caller frees, or null. At levels 1 to 9 the strategy is
// ignored unless it is Z_RLE, because libdeflate has no such setting.
unsigned char* cram_gzip_compress(const unsigned char* in, size_t in_size, size_t* out_size, int level,
                                  int strategy) {
    *out_size = 0;
    // libdeflate writes the same format two to three times faster; zlib
    // stays for run-length coding and stored blocks, which it alone offers.
    if (strategy != Z_RLE && level >= 1 && level <= 9) return libdeflate_gzip(in, in_size, out_size, level);
    size_t room = size_t(double(in_size) * 1.3);
    if (room < 4096) room = 4096;
    auto* out = static_cast<unsigned char*>(malloc(room));
    if (!out) return nullptr;
    z_stream s{};
    // 15 is the largest window, and adding 16 asks for a gzip wrapper instead of a zlib one. 9 is
    // the highest memory level.
    int ret = deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 9, strategy);
    if (ret != Z_OK) {
        fprintf(stderr, "zlib deflateInit2 error: %s\n", s.msg ? s.msg : zError(ret));
        free(out);
        return nullptr;
    }
    s.next_in = const_cast<unsigned char*>(in);
    s.avail_in = uInt(in_size);
    s.next_out = out;
    s.avail_out = uInt(room);
    while (s.avail_in > 0) {
        if (s.avail_out == 0) {
            fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
            deflateEnd(&s);
            free(out);
            return nullptr;
        }
        ret = deflate(&s, Z_NO_FLUSH);
        if (ret != Z_OK) {
            fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : zError(ret));
            break;
        }
    }
    // deflate may hold back output until told that the input is over. Anything but Z_STREAM_END
    // here means the stream is incomplete, a full buffer included, so it is dropped.
    ret = deflate(&s, Z_FINISH);
    if (ret != Z_STREAM_END) {
        fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : zError(ret));
        deflateEnd(&s);
        free(out);
        return nullptr;
    }
    *out_size = s.total_out;
    if (deflateEnd(&s) != Z_OK) {
        fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : zError(Z_STREAM_ERROR));
        free(out);
        return nullptr;
    }
    return out;
}

// Expands without a size limit, as there is no stated size to compare with. The caller has to
// judge from out_size whether it got what it expected, and frees the buffer.
unsigned char* cram_gzip_uncompress(const unsigned char* in, size_t in_size, size_t* out_size) {
    return inflate_bounded(in, in_size, SIZE_MAX, out_size);
}

unsigned char* cram_lzma_compress(const unsigned char* in, size_t in_size, size_t* out_size, int preset) {
    *out_size = 0;
    const size_t room = lzma_stream_buffer_bound(in_size);
    // The bound is 0 for input too large to encode. Asking for one byte then keeps malloc from
    // returning null for a zero size, and the encoder fails for lack of room.
    auto* out = static_cast<unsigned char*>(malloc(room ? room : 1));
    if (!out) return nullptr;
    size_t pos = 0;
    if (lzma_easy_buffer_encode(uint32_t(preset), LZMA_CHECK_CRC32, nullptr, in, in_size, out, &pos, room) !=
        LZMA_OK) {
        free(out);
        return nullptr;
    }
    *out_size = pos;
    return out;
}

// Sizes are judged on the unsigned pattern, so a negative value takes the full five bytes. 127
// takes one byte and 128 two.
int cram_itf8_size(int32_t value) {
    const uint32_t u = uint32_t(value);
    return u < 0x80 ? 1 : u < 0x4000 ? 2 : u < 0x200000 ? 3 : u < 0x10000000 ? 4 : 5;
}

// out needs room for five bytes. 300 is 0x12C and becomes 0x81 0x2C. In the five-byte form the
// last byte holds just the low four bits, the layout that itf8_assemble undoes.
int cram_itf8_encode(unsigned char* out, int32_t value) {
    const uint32_t u = uint32_t(value);
    switch (cram_itf8_size(value)) {
        case 1: out[0] = static_cast<unsigned char>(u); return 1;
        case 2:
            out[0] = static_cast<unsigned char>(0x80 | (u >> 8));
            out[1] = static_cast<unsigned char>(u);
            return 2;
        case 3:
            out[0] = static_cast<unsigned char>(0xC0 | (u >> 16));
            out[1] = static_cast<unsigned char>(u >> 8);
            out[2] = static_cast<unsigned char>(u);
            return 3;
        case 4:
            out[0] = static_cast<unsigned char>(0xE0 | (u >> 24));
            out[1] = static_cast<unsigned char>(u >> 16);
            out[2] = static_cast<unsigned char>(u >> 8);
            out[3] = static_cast<unsigned char>(u);
            return 4;
        default:
            out[0] = static_cast<unsigned char>(0xF0 | (u >> 28));
            out[1] = static_cast<unsigned char>(u >> 20);
            out[2] = static_cast<unsigned char>(u >> 12);
            out[3] = static_cast<unsigned char>(u >> 4);
            out[4] = static_cast<unsigned char>(u & 0x0f);
            return 5;
    }
}

int cram_itf8_decode(const unsigned char* p, const unsigned char* end, int32_t* value) {
    if (p >= end) return -1;
    const int extra = kItf8Extra[p[0] >> 4];
    // The value needs extra + 1 bytes, so a buffer with exactly extra left is already too short.
    if (end - p <= extra) return -1;
    *value = itf8_assemble(p, extra);
    return extra + 1;
}

// Reads from the file and returns the number of bytes taken, or -1 at its end. If raw is given, it
// must hold five bytes and receives the value as stored. No error flag is set: that is left to the
// caller, as in cram_read_block.
int cram_itf8_read(cram_fd* fd, int32_t* value, unsigned char* raw) {
    unsigned char own[5];
    unsigned char* b = raw ? raw : own;
    const int first = read_byte(fd);
    if (first < 0) return -1;
    b[0] = static_cast<unsigned char>(first);
    const int extra = kItf8Extra[b[0] >> 4];
    if (!read_bytes(fd, b + 1, extra)) return -1;
    *value = itf8_assemble(b, extra);
    return extra + 1;
}

// Returns 0 on success, not a byte count as cram_write_int32 does.
int cram_itf8_write(cram_fd* fd, int32_t value) {
    unsigned char b[5];
    const int n = cram_itf8_encode(b, value);
    if (fwrite(b, 1, size_t(n), fd->fp) != size_t(n)) {
        set_write_error(fd);
        return -1;
    }
    return 0;
}

int cram_block_append_itf8(cram_block* b, int32_t value) {
    unsigned char buf[5];
    const int n = cram_itf8_encode(buf, value);
    return cram_block_append(b, buf, size_t(n)) == 0 ? n : -1;
}

// Each byte up to the eighth adds seven value bits: below 0x80 takes one byte, below 0x4000 two.
// From 2^56 on the value needs nine, a full prefix byte and eight bytes of data.
int cram_ltf8_size(uint64_t v) {
    int n = 1;
    for (uint64_t limit = 0x80; n < 9 && v >= limit; limit <<= 7) n++;
    return n;
}

int cram_ltf8_encode(unsigned char* out, uint64_t value) {
    const int n = cram_ltf8_size(value);
    if (n == 9) {
        out[0] = 0xFF;
        for (int i = 1; i <= 8; i++) out[i] = static_cast<unsigned char>(value >> (8 * (8 - i)));
        return 9;
    }
    // n - 1 leading ones, a zero, then the value's top bits.
    const unsigned prefix = (0xFF00u >> (n - 1)) & 0xFF;
    const int extra = n - 1;
    // For 300 the size is two, the prefix 0x80 and the top bits 300 >> 8 = 1, so the bytes are
    // 0x81 0x2C. The size guarantees that the top bits fit below the prefix.
    out[0] = static_cast<unsigned char>(prefix | (extra == 8 ? 0 : unsigned(value >> (8 * extra))));
    for (int i = 1; i <= extra; i++) out[i] = static_cast<unsigned char>(value >> (8 * (extra - i)));
    return n;
}

// Has no end to check against: the caller must know that the whole value, up to nine bytes, is
// readable at p.
int cram_ltf8_decode(const unsigned char* p, uint64_t* value) {
    const int extra = ltf8_extra(p[0]);
    *value = ltf8_assemble(p, extra);
    return extra + 1;
}

// The checked form for data of unknown length; -1 when the value would run past end, with value
// left untouched.
int cram_ltf8_decode(const unsigned char* p, const unsigned char* end, uint64_t* value) {
    if (p >= end) return -1;
    const int extra = ltf8_extra(p[0]);
    if (end - p <= extra) return -1;
    *value = ltf8_assemble(p, extra);
    return extra + 1;
}

// The LTF-8 counterpart of cram_itf8_read; raw, if given, must hold nine bytes.
int cram_ltf8_read(cram_fd* fd, uint64_t* value, unsigned char* raw) {
    unsigned char own[9];
    unsigned char* b = raw ? raw : own;
    const int first = read_byte(fd);
    if (first < 0) return -1;
    b[0] = static_cast<unsigned char>(first);
    const int extra = ltf8_extra(b[0]);
    if (!read_bytes(fd, b + 1, extra)) return -1;
    *value = ltf8_assemble(b, extra);
    return extra + 1;
}

// Assembles the bytes by shifts, lowest first, so the result does not depend on the byte order of
// the machine. Returns 4, or -1 without setting an error flag.
int cram_read_int32(cram_fd* fd, int32_t* value) {
    unsigned char b[4];
    if (!read_bytes(fd, b, 4)) return -1;
    *value = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    return 4;
}

int cram_write_int32(cram_fd* fd, int32_t value) {
    const uint32_t u = uint32_t(value);
    const unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                                static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
    if (fwrite(b, 1, 4, fd->fp) != 4) {
        set_write_error(fd);
        return -1;
    }
    return 4;
}

// Reads at cursor, which moves on success only. uncomp_size is what the block claims to hold and
// alloc what is really there, so both are checked. The first sum is done in 64 bits, since a
// cursor near the int32_t limit would overflow.
int cram_block_get_int32(cram_block* b, int32_t* value) {
    if (b->cursor < 0 || int64_t(b->cursor) + 4 > int64_t(b->uncomp_size) ||
        size_t(b->cursor) + 4 > b->alloc) {
        return -1;
    }
    const unsigned char* p = b->data + b->cursor;
    *value = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    b->cursor += 4;
    return 4;
}

// Appends at byte, the write position; the cursor used for reading does not move.
int cram_block_append_int32(cram_block* b, int32_t value) {
    const uint32_t u = uint32_t(value);
    const unsigned char buf[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                                  static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
    return cram_block_append(b, buf, 4) == 0 ? 4 : -1;
}

}  // namespace plx
