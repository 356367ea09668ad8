// CRAM codec decoders: parameter parsing, canonical HUFFMAN tables, bounded
// bit and ITF-8 reads from slice blocks.
#include "readdata/cram/cram_codecs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_headers.h"

namespace plx {

namespace {

// BYTE_ARRAY_LEN nests codecs; a file could nest them without end.
constexpr int kMaxCodecNesting = 4;

// Longest HUFFMAN code the 32-bit bit reader can take.
constexpr int32_t kMaxHuffmanLen = 31;

// Indexed by encoding id, so the order must follow cram_encoding entry for entry; cram_codec_name
// checks the range before it indexes.
const char* const kCodecNames[E_NUM_CODECS] = {
    "NULL", "EXTERNAL", "GOLOMB", "HUFFMAN", "BYTE_ARRAY_LEN",
    "BYTE_ARRAY_STOP", "BETA", "SUBEXP", "GOLOMB_RICE", "GAMMA",
};

// Both kinds share one set of decoders that write int32_t elements, so a LONG value also has 32
// bits here.
bool is_int_kind(cram_value_kind kind) {
    return kind == VALUE_INT || kind == VALUE_LONG;
}

// A HUFFMAN codec owns its code table, so the plain free would leak it.
void free_huffman(cram_codec* c) {
    if (!c) return;
    free(c->huffman.codes);
    free(c);
}

using ParamReader = cram_byte_reader;

// Declared early because byte_array_len_init builds its inner codecs through this dispatcher,
// which in turn calls byte_array_len_init.
cram_codec* init_at_depth(int32_t id, const unsigned char* params, int size, cram_value_kind kind, int version,
                          int depth);

cram_codec* external_init(const unsigned char* params, int size, cram_value_kind kind, int) {
    ParamReader r{params, params + size};
    const int32_t id = r.itf8();
    if (!r.done()) {
        fprintf(stderr, "Malformed external header stream\n");
        return nullptr;
    }
    cram_codec* c = cram_codec_new(E_EXTERNAL);
    if (!c) return nullptr;
    c->free = cram_codec_free_plain;
    c->external.content_id = id;
    c->external.kind = kind;
    // The output kind is settled here, once, by the choice of decode function, so the EXTERNAL
    // decoders never look at the kind again.
    if (is_int_kind(kind)) {
        c->decode = cram_external_decode_int;
    } else if (kind == VALUE_BYTE_ARRAY_BLOCK) {
        c->decode = cram_external_decode_block;
    } else {
        c->decode = cram_external_decode_char;
    }
    return c;
}

cram_codec* beta_init(const unsigned char* params, int size, cram_value_kind kind, int) {
    ParamReader r{params, params + size};
    const int32_t offset = r.itf8();
    const int32_t nbits = r.itf8();
    // Values are read into 32 bits.
    if (!r.done() || nbits < 0 || nbits > 32) {
        fprintf(stderr, "Malformed beta header stream\n");
        return nullptr;
    }
    // Neither BETA decoder can append to a block: the char version would treat the cram_block
    // pointer as a plain byte buffer and write over the object.
    if (kind == VALUE_BYTE_ARRAY_BLOCK) return nullptr;
    cram_codec* c = cram_codec_new(E_BETA);
    if (!c) return nullptr;
    c->free = cram_codec_free_plain;
    c->beta.offset = offset;
    c->beta.nbits = nbits;
    c->decode = is_int_kind(kind) ? cram_beta_decode_int : cram_beta_decode_char;
    return c;
}

cram_codec* subexp_init(const unsigned char* params, int size, cram_value_kind kind, int) {
    ParamReader r{params, params + size};
    const int32_t offset = r.itf8();
    const int32_t k = r.itf8();
    // The upper limit keeps the k-bit read in cram_subexp_decode within what one 32-bit read can
    // return.
    if (!r.done() || k < 0 || k > 31) {
        fprintf(stderr, "Malformed subexp header stream\n");
        return nullptr;
    }
    cram_codec* c = cram_codec_new(E_SUBEXP);
    if (!c) return nullptr;
    c->free = cram_codec_free_plain;
    c->subexp.offset = offset;
    c->subexp.k = k;
    // SUBEXP has a single decode function for all kinds, so the kind is kept for put_value to pick
    // the output form value by value. GAMMA does the same.
    c->subexp.kind = kind;
    c->decode = cram_subexp_decode;
    return c;
}

cram_codec* gamma_init(const unsigned char* params, int size, cram_value_kind kind, int) {
    ParamReader r{params, params + size};
    const int32_t offset = r.itf8();
    if (!r.done()) {
        fprintf(stderr, "Malformed gamma header stream\n");
        return nullptr;
    }
    cram_codec* c = cram_codec_new(E_GAMMA);
    if (!c) return nullptr;
    c->free = cram_codec_free_plain;
    c->gamma.offset = offset;
    c->gamma.kind = kind;
    c->decode = cram_gamma_decode;
    return c;
}

cram_codec* byte_array_stop_init(const unsigned char* params, int size, cram_value_kind kind, int version) {
    bool ok = size >= 1;
    unsigned char stop = 0;
    int32_t id = 0;
    if (ok) {
        stop = params[0];
        // The high part of version is the major number. Major 1 stores the content id as four
        // little-endian bytes after the stop byte, hence exactly 5 bytes: 9, 11, 0, 0, 0 means
        // stop byte 9 and content id 11. Other versions store the id as ITF-8.
        if ((version >> 8) == 1) {
            ok = size == 5;
            if (ok) {
                // Each byte is widened to unsigned before its shift, since shifting a promoted int
                // by 24 could run into the sign bit.
                id = int32_t(uint32_t(params[1]) | uint32_t(params[2]) << 8 | uint32_t(params[3]) << 16 |
                             uint32_t(params[4]) << 24);
            }
        } else {
            ParamReader r{params + 1, params + size};
            id = r.itf8();
            ok = r.done();
        }
    }
    if (!ok) {
        fprintf(stderr, "Malformed byte_array_stop header stream\n");
        return nullptr;
    }
    cram_codec* c = cram_codec_new(E_BYTE_ARRAY_STOP);
    if (!c) return nullptr;
    c->free = cram_codec_free_plain;
    c->byte_array_stop.stop = stop;
    c->byte_array_stop.content_id = id;
    c->decode = kind == VALUE_BYTE_ARRAY_BLOCK ? cram_byte_array_stop_decode_block
                                               : cram_byte_array_stop_decode_char;
    return c;
}

// Parses two sub-codec descriptions, length first and then value, and builds both recursively. The
// parameter pointers refer into the caller's bytes and are used only during this call.
cram_codec* byte_array_len_init(const unsigned char* params, int size, cram_value_kind kind, int version,
                                int depth) {
    ParamReader r{params, params + size};
    // One sub-codec: its id, its parameter size and those bytes.
    auto sub = [&](int32_t* id, const unsigned char** at, int32_t* n) {
        *id = r.itf8();
        *n = r.itf8();
        // The size is checked against what remains before the reader moves, so that the nested
        // init is never handed bytes beyond these parameters.
        if (!r.ok || *n < 0 || *n > r.remaining()) {
            r.ok = false;
            return;
        }
        *at = r.p;
        r.p += *n;
    };
    int32_t len_id = 0, len_size = 0, val_id = 0, val_size = 0;
    const unsigned char* len_params = nullptr;
    const unsigned char* val_params = nullptr;
    sub(&len_id, &len_params, &len_size);
    sub(&val_id, &val_params, &val_size);
    // The outermost codec has depth 0, so BYTE_ARRAY_LEN may occur at depths 0 to 3 and is refused
    // at 4. The other codecs do not nest and need no such test.
    if (!r.done() || depth >= kMaxCodecNesting) {
        fprintf(stderr, "Malformed byte_array_len header stream\n");
        return nullptr;
    }
    cram_codec* c = cram_codec_new(E_BYTE_ARRAY_LEN);
    if (!c) return nullptr;
    c->free = cram_codec_free_byte_array_len;
    c->decode = cram_byte_array_len_decode;
    c->byte_array_len.kind = kind;
    // The length codec is built as VALUE_INT whatever the outer kind, because
    // cram_byte_array_len_decode passes it the address of one int32_t. The value codec inherits
    // the outer kind, so its output goes straight to the caller's buffer or block.
    c->byte_array_len.len_codec = init_at_depth(len_id, len_params, len_size, VALUE_INT, version, depth + 1);
    if (c->byte_array_len.len_codec) {
        c->byte_array_len.value_codec = init_at_depth(val_id, val_params, val_size, kind, version, depth + 1);
    }
    // Either pointer can still be null here from the zeroed allocation; the shared free skips null
    // ones, so it also cleans up a half-built codec.
    if (!c->byte_array_len.len_codec || !c->byte_array_len.value_codec) {
        cram_codec_free_byte_array_len(c);
        return nullptr;
    }
    return c;
}

// Reads the symbols, then their code lengths, and rebuilds the codes from the lengths alone. Until
// the codec exists nothing else owns the table, so each failure path after the allocation has to
// free it.
cram_codec* huffman_init(const unsigned char* params, int size, cram_value_kind kind, int) {
    ParamReader r{params, params + size};
    const int32_t ncodes = r.itf8();
    // Each symbol takes at least one parameter byte.
    if (!r.ok || ncodes < 0 || ncodes > r.remaining()) {
        fprintf(stderr, "Malformed huffman header stream\n");
        return nullptr;
    }
    // With no symbols one zeroed entry is still allocated, so a null result can only mean lack of
    // memory. huffman_one refuses such an empty table when decoding.
    auto* codes = static_cast<cram_huffman_code*>(calloc(ncodes > 0 ? size_t(ncodes) : 1, sizeof(cram_huffman_code)));
    if (!codes) return nullptr;
    for (int32_t i = 0; i < ncodes && r.ok; i++) codes[i].symbol = r.itf8();
    const int32_t nlens = r.itf8();
    bool ok = r.ok && nlens == ncodes;
    int32_t max_len = 0;
    for (int32_t i = 0; ok && i < ncodes; i++) {
        const int32_t len = r.itf8();
        if (!r.ok || len < 0 || len > kMaxHuffmanLen) {
            ok = false;
            break;
        }
        codes[i].len = uint32_t(len);
        max_len = std::max(max_len, len);
    }
    // A code tree without gaps over n symbols is at most n - 1 deep. Lengths 1, 2, 2 pass for
    // three symbols, while 1, 2, 3 are refused. A single symbol can therefore only have length 0,
    // which cram_codec_to_id relies on.
    if (!ok || !r.done() || (ncodes > 0 && max_len >= ncodes)) {
        fprintf(stderr, "Malformed huffman header stream\n");
        free(codes);
        return nullptr;
    }
    if (kind == VALUE_BYTE_ARRAY_BLOCK) {
        free(codes);
        return nullptr;
    }
    // Code assignment below depends on this order, and so does decoding: huffman_one starts with
    // the length of entry 0, which must be the shortest, and indexes entries of equal length as
    // one contiguous run.
    std::sort(codes, codes + ncodes, [](const cram_huffman_code& a, const cram_huffman_code& b) {
        return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
    });
    // Canonical codes; code_base lets a decoder index the entries of one
    // length directly by code.
    uint32_t code = 0;
    int32_t first_of_len = 0;
    for (int32_t i = 0; i < ncodes; i++) {
        if (i > 0) {
            // The next code is the previous one plus 1, extended with zero bits when the length
            // grows. Lengths 1, 2, 3, 3 give the codes 0, 10, 110, 111 in binary.
            code = (code + 1) << (codes[i].len - codes[i - 1].len);
            if (codes[i].len != codes[i - 1].len) first_of_len = i;
        }
        codes[i].code = code;
        // Subtracting this from a code gives its table index. For lengths 1, 2, 3, 3 the bases are
        // 0, 1, 4, 4, so code 111 (7) leads to entry 3.
        codes[i].code_base = int32_t(codes[first_of_len].code) - first_of_len;
    }
    cram_codec* c = cram_codec_new(E_HUFFMAN);
    if (!c) {
        free(codes);
        return nullptr;
    }
    c->free = free_huffman;
    c->huffman.ncodes = ncodes;
    c->huffman.codes = codes;
    // After the sort a zero-length code can only be found at the front. It means the value is
    // known without reading a bit, so the decoders picked for it ignore the input block.
    const bool constant = ncodes > 0 && codes[0].len == 0;
    if (is_int_kind(kind)) {
        c->decode = constant ? cram_huffman_decode_int0 : cram_huffman_decode_int;
    } else {
        c->decode = constant ? cram_huffman_decode_char0 : cram_huffman_decode_char;
    }
    return c;
}

cram_codec* init_at_depth(int32_t id, const unsigned char* params, int size, cram_value_kind kind, int version,
                          int depth) {
    // A null params is accepted only with size 0, when there is nothing to read.
    if (size < 0 || (size > 0 && !params)) return nullptr;
    switch (id) {
        case E_EXTERNAL: return external_init(params, size, kind, version);
        case E_HUFFMAN: return huffman_init(params, size, kind, version);
        case E_BYTE_ARRAY_LEN: return byte_array_len_init(params, size, kind, version, depth);
        case E_BYTE_ARRAY_STOP: return byte_array_stop_init(params, size, kind, version);
        case E_BETA: return beta_init(params, size, kind, version);
        case E_SUBEXP: return subexp_init(params, size, kind, version);
        case E_GAMMA: return gamma_init(params, size, kind, version);
        default:
            fprintf(stderr, "Unimplemented codec of type %s\n", cram_codec_name(id));
            return nullptr;
    }
}

// The external block with a content id: through the slice's table when it
// has one, else by a scan. Null when the slice has none.
cram_block* find_external(cram_slice* s, int32_t id, bool* have_table) {
    *have_table = s->block_by_id != nullptr;
    // When the direct table exists it is final: an id outside its range or an empty entry means no
    // block, with no fallback to the scan. The flag set above reports this table only, not the
    // hash, and callers use it to judge requests for zero values.
    if (s->block_by_id) {
        return id >= 0 && id < kCramSliceLookup ? s->block_by_id[id] : nullptr;
    }
    if (s->block_by_hash) {
        // Linear probing from the id's low bits, wrapping at the end. The mask works only while
        // kCramSliceLookup is a power of two, and a search for an absent id ends only at an empty
        // slot, so the hash must never be completely full.
        for (uint32_t slot = uint32_t(id) & (kCramSliceLookup - 1); s->block_by_hash[slot];
             slot = (slot + 1) & (kCramSliceLookup - 1)) {
            if (s->block_by_hash[slot]->content_id == id) return s->block_by_hash[slot];
        }
        return nullptr;
    }
    const int n = s->hdr ? s->hdr->num_blocks : 0;
    for (int i = 0; i < n; i++) {
        cram_block* b = s->block[i];
        // The content type is compared as well as the id, so a block of another type with the same
        // number is passed over.
        if (b && b->content_type == EXTERNAL && b->content_id == id) return b;
    }
    return nullptr;
}

// Bytes of a block that a byte-oriented read may still take.
inline int64_t bytes_left(const cram_block* b) {
    if (!b->data || b->cursor < 0) return 0;
    // Becomes -1 after cram_byte_array_stop_decode_block has run past the end. Callers must
    // compare it as a signed number before converting it to size_t.
    return int64_t(b->uncomp_size) - b->cursor;
}

// Bit reads keep their place in byte and bit_pos, apart from the cursor that byte reads use;
// moving one does not move the other.
inline int64_t bits_left(const cram_block* b) {
    if (!b->data || b->uncomp_size <= 0 || b->byte >= size_t(b->uncomp_size)) return 0;
    // Whole bytes after the current one, plus the unread bits of the current one. With 10 bytes,
    // byte 8 and bit_pos 2 this is 1 * 8 + 3 = 11.
    return (int64_t(b->uncomp_size) - int64_t(b->byte) - 1) * 8 + b->bit_pos + 1;
}

// One HUFFMAN value: read the shortest code, then lengthen it until it
// names an entry of its own length.
inline int huffman_one(cram_block* in, const cram_huffman_params& h, int32_t* symbol) {
    if (h.ncodes <= 0) return -1;
    uint32_t val = 0;
    uint32_t got = h.codes[0].len;
    if (cram_block_get_bits(in, int(got), &val) < 0) return -1;
    int32_t cur = 0;
    for (;;) {
        const int64_t j = int64_t(val) - h.codes[cur].code_base;
        // The bits may form a code that the table does not hold, so the index is checked before
        // use; it is 64 bits wide so that the subtraction cannot wrap.
        if (j < 0 || j >= h.ncodes) return -1;
        const cram_huffman_code& e = h.codes[j];
        if (e.code == val && e.len == got) {
            *symbol = e.symbol;
            return 0;
        }
        const int64_t more = int64_t(e.len) - int64_t(got);
        // Each turn must lengthen the code. Stopping otherwise rejects bits that match nothing and
        // guarantees that the loop ends.
        if (more <= 0) return -1;
        uint32_t extra = 0;
        if (cram_block_get_bits(in, int(more), &extra) < 0) return -1;
        val = uint32_t((uint64_t(val) << more) | extra);
        got = e.len;
        cur = int32_t(j);
    }
}

// Counts bits equal to `bit` up to and including the first other bit.
inline int count_run(cram_block* in, int bit, int32_t* run) {
    int32_t n = 0;
    for (;;) {
        const int b = cram_block_get_bit(in);
        if (b < 0) return -1;
        // The closing bit is consumed but not counted: for bit 1, the input 1110 gives a run of 3
        // and moves four bits.
        if (b != bit) break;
        // Any run this long overflows the value.
        if (++n > 64) return -1;
    }
    *run = n;
    return 0;
}

// Stores one 32-bit value as the codec's kind asks: an int, a byte, or a
// byte appended to a block.
inline int put_value(cram_value_kind kind, void* out, int i, int32_t v) {
    if (is_int_kind(kind)) {
        static_cast<int32_t*>(out)[i] = v;
    } else if (kind == VALUE_BYTE_ARRAY_BLOCK) {
        const unsigned char byte = static_cast<unsigned char>(v);
        return cram_block_append(static_cast<cram_block*>(out), &byte, 1);
    } else {
        static_cast<unsigned char*>(out)[i] = static_cast<unsigned char>(v);
    }
    return 0;
}

}  // namespace

cram_codec* cram_codec_new(int32_t id) {
    // Zeroed memory leaves the function pointers and the owned pointers in the union null, which
    // lets partly built codecs be freed. It comes from calloc, so the free functions must use free
    // and not delete.
    auto* c = static_cast<cram_codec*>(calloc(1, sizeof(cram_codec)));
    if (c) c->codec = id;
    return c;
}

// Enough for codecs that own no memory besides themselves.
void cram_codec_free_plain(cram_codec* c) {
    free(c);
}

// Each inner codec is released through its own free pointer, so nested BYTE_ARRAY_LEN codecs and
// HUFFMAN tables are released along with it.
void cram_codec_free_byte_array_len(cram_codec* c) {
    if (!c) return;
    if (c->byte_array_len.len_codec) c->byte_array_len.len_codec->free(c->byte_array_len.len_codec);
    if (c->byte_array_len.value_codec) c->byte_array_len.value_codec->free(c->byte_array_len.value_codec);
    free(c);
}

const char* cram_codec_name(int32_t id) {
    return id >= 0 && id < E_NUM_CODECS ? kCodecNames[id] : "(unknown)";
}

cram_codec* cram_decoder_init(int32_t id, const unsigned char* params, int size, cram_value_kind kind,
                              int version) {
    return init_at_depth(id, params, size, kind, version, 0);
}

int cram_codec_to_id(const cram_codec* c, int* second) {
    if (second) *second = -2;
    switch (c->codec) {
        case E_NULL: return -2;
        case E_EXTERNAL: return c->external.content_id;
        case E_BYTE_ARRAY_STOP: return c->byte_array_stop.content_id;
        // A decoder built from one symbol uses no input at all, because huffman_init accepts only
        // length 0 for it.
        case E_HUFFMAN: return c->huffman.ncodes == 1 ? -2 : -1;
        case E_BYTE_ARRAY_LEN: {
            // The inner calls drop their second answer, so a nested BYTE_ARRAY_LEN is represented
            // by its length codec's block alone.
            const int first = cram_codec_to_id(c->byte_array_len.len_codec, nullptr);
            if (second) *second = cram_codec_to_id(c->byte_array_len.value_codec, nullptr);
            return first;
        }
        default:
            if (c->codec < 0 || c->codec >= E_NUM_CODECS) fprintf(stderr, "Unknown codec type %d\n", c->codec);
            return -1;
    }
}

int cram_block_get_bit(cram_block* b) {
    if (bits_left(b) < 1) return -1;
    const int v = (b->data[b->byte] >> b->bit_pos) & 1;
    // bit_pos counts down; passing 0 moves on to the top bit of the next byte.
    if (--b->bit_pos < 0) {
        b->bit_pos = 7;
        b->byte++;
    }
    return v;
}

int cram_block_get_bits(cram_block* b, int n, uint32_t* value) {
    if (n < 0 || n > 32) return -1;
    // Zero bits succeed even on an exhausted block, so codes that need no further bits can still
    // be read at the very end.
    if (n == 0) {
        *value = 0;
        return 0;
    }
    // The whole request is checked before the position moves, which is why a failed read leaves
    // the block where it was and the loop below needs no bounds test.
    if (bits_left(b) < n) return -1;
    uint64_t v = 0;
    while (n > 0) {
        // Takes as much as the current byte still offers. Reading 5 bits at bit_pos 2 takes the 3
        // low bits of this byte, then the 2 high bits of the next.
        const int avail = b->bit_pos + 1;
        const int take = n < avail ? n : avail;
        const unsigned byte = b->data[b->byte];
        v = (v << take) | ((byte >> (avail - take)) & ((1u << take) - 1));
        n -= take;
        b->bit_pos -= take;
        if (b->bit_pos < 0) {
            b->bit_pos = 7;
            b->byte++;
        }
    }
    *value = uint32_t(v);
    return 0;
}

int cram_external_decode_int(cram_slice* s, cram_codec* c, cram_block*, void* out, int* out_size) {
    bool table = false;
    cram_block* b = find_external(s, c->external.content_id, &table);
    // Asking for nothing from an absent block succeeds only when the slice has its direct table;
    // without one, a missing block is an error even for zero values.
    if (!b) return table && *out_size == 0 ? 0 : -1;
    const int n = *out_size;
    // Returns ahead of the position checks, so a request for zero values also succeeds on a block
    // that is used up.
    if (n == 0) return 0;
    if (n < 0 || !b->data || b->cursor < 0 || bytes_left(b) <= 0) return -1;
    const unsigned char* p = b->data + b->cursor;
    const unsigned char* end = b->data + b->uncomp_size;
    auto* values = static_cast<int32_t*>(out);
    for (int i = 0; i < n; i++) {
        const int used = cram_itf8_decode(p, end, &values[i]);
        if (used < 0) return -1;
        p += used;
    }
    // The cursor is stored only once all values have been decoded. After a failure it still points
    // at the first value, although some outputs may already be written.
    b->cursor = int32_t(p - b->data);
    return 0;
}

int cram_external_decode_char(cram_slice* s, cram_codec* c, cram_block*, void* out, int* out_size) {
    bool table = false;
    cram_block* b = find_external(s, c->external.content_id, &table);
    if (!b) return table && *out_size == 0 ? 0 : -1;
    const int n = *out_size;
    // Also refuses a cursor that lies past the end, even for n = 0, since the bytes left are then
    // negative.
    if (n < 0 || bytes_left(b) < n) return -1;
    if (n > 0) memcpy(out, b->data + b->cursor, size_t(n));
    b->cursor += n;
    return 0;
}

int cram_external_decode_block(cram_slice* s, cram_codec* c, cram_block*, void* out, int* out_size) {
    bool table = false;
    cram_block* b = find_external(s, c->external.content_id, &table);
    if (!b) return table && *out_size == 0 ? 0 : -1;
    const int n = *out_size;
    if (n < 0 || bytes_left(b) < n) return -1;
    // The append comes before the cursor moves, so the input is not consumed when the output block
    // cannot take the bytes.
    if (cram_block_append(static_cast<cram_block*>(out), b->data + b->cursor, size_t(n)) != 0) return -1;
    b->cursor += n;
    return 0;
}

// A failure part way leaves the earlier values written and their bits consumed; nothing is
// rewound.
int cram_huffman_decode_int(cram_slice*, cram_codec* c, cram_block* in, void* out, int* out_size) {
    auto* values = static_cast<int32_t*>(out);
    for (int i = 0; i < *out_size; i++) {
        if (huffman_one(in, c->huffman, &values[i]) < 0) return -1;
    }
    return 0;
}

int cram_huffman_decode_int0(cram_slice*, cram_codec* c, cram_block*, void* out, int* out_size) {
    // Entry 0 exists, because huffman_init picks this decoder only for a table that has at least
    // one code.
    const int32_t symbol = c->huffman.codes[0].symbol;
    auto* values = static_cast<int32_t*>(out);
    for (int i = 0; i < *out_size; i++) values[i] = symbol;
    return 0;
}

int cram_huffman_decode_char(cram_slice*, cram_codec* c, cram_block* in, void* out, int* out_size) {
    auto* bytes = static_cast<unsigned char*>(out);
    for (int i = 0; i < *out_size; i++) {
        int32_t symbol = 0;
        if (huffman_one(in, c->huffman, &symbol) < 0) return -1;
        bytes[i] = static_cast<unsigned char>(symbol);
    }
    return 0;
}

int cram_huffman_decode_char0(cram_slice*, cram_codec* c, cram_block*, void* out, int* out_size) {
    // The test keeps a negative count from turning into a huge size_t.
    if (*out_size > 0) memset(out, static_cast<unsigned char>(c->huffman.codes[0].symbol), size_t(*out_size));
    return 0;
}

int cram_byte_array_stop_decode_char(cram_slice* s, cram_codec* c, cram_block*, void* out, int* out_size) {
    bool table = false;
    cram_block* b = find_external(s, c->byte_array_stop.content_id, &table);
    if (!b || bytes_left(b) <= 0) return -1;
    const unsigned char* start = b->data + b->cursor;
    const auto* stop = static_cast<const unsigned char*>(memchr(start, c->byte_array_stop.stop, size_t(bytes_left(b))));
    // Into a buffer the stop byte is required, unlike in the block version, which takes the rest
    // of the data instead.
    if (!stop) return -1;
    const int64_t n = stop - start;
    // Here *out_size is still the buffer's capacity; it becomes the value's length only after the
    // copy.
    if (n > *out_size) return -1;
    if (n > 0) memcpy(out, start, size_t(n));
    *out_size = int(n);
    // The extra 1 steps over the stop byte. Three value bytes followed by the stop byte give
    // length 3 and move the cursor by 4.
    b->cursor += int32_t(n + 1);
    return 0;
}

int cram_byte_array_stop_decode_block(cram_slice* s, cram_codec* c, cram_block*, void* out, int* out_size) {
    bool table = false;
    cram_block* b = find_external(s, c->byte_array_stop.content_id, &table);
    if (!b || bytes_left(b) <= 0) return -1;
    const int64_t left = bytes_left(b);
    const unsigned char* start = b->data + b->cursor;
    const auto* stop = static_cast<const unsigned char*>(memchr(start, c->byte_array_stop.stop, size_t(left)));
    // A missing stop byte makes everything left the value. A stop byte at the cursor gives an
    // empty value, which is still a success.
    const int64_t n = stop ? stop - start : left;
    if (cram_block_append(static_cast<cram_block*>(out), start, size_t(n)) != 0) return -1;
    *out_size = int(n);
    // Without a stop byte the cursor lands past the end: the next read fails.
    b->cursor += int32_t(n + 1);
    return 0;
}

int cram_beta_decode_int(cram_slice*, cram_codec* c, cram_block* in, void* out, int* out_size) {
    auto* values = static_cast<int32_t*>(out);
    const int nbits = c->beta.nbits;
    // Subtraction is done unsigned so that extreme offsets wrap instead of overflowing a signed
    // int. A stored 3 with offset 5 still comes out as -2.
    const uint32_t offset = uint32_t(c->beta.offset);
    if (nbits == 0) {
        // With no bits per value the stored number is 0 and each result is the negated offset:
        // offset -7 gives 7, without reading the input.
        for (int i = 0; i < *out_size; i++) values[i] = int32_t(0u - offset);
        return 0;
    }
    for (int i = 0; i < *out_size; i++) {
        uint32_t v = 0;
        if (cram_block_get_bits(in, nbits, &v) < 0) return -1;
        values[i] = int32_t(v - offset);
    }
    return 0;
}

int cram_beta_decode_char(cram_slice*, cram_codec* c, cram_block* in, void* out, int* out_size) {
    auto* bytes = static_cast<unsigned char*>(out);
    const int nbits = c->beta.nbits;
    const uint32_t offset = uint32_t(c->beta.offset);
    for (int i = 0; i < *out_size; i++) {
        uint32_t v = 0;
        if (nbits > 0 && cram_block_get_bits(in, nbits, &v) < 0) return -1;
        bytes[i] = static_cast<unsigned char>(v - offset);
    }
    return 0;
}

// The run of ones picks a range and the following bits a place in it. With k = 2 and offset 0, a
// run of 0 covers 0-3, 1 covers 4-7 and 2 covers 8-15. The bits 110 101 mean a run of 2, then b =
// 3, so 8 + 5 = 13.
int cram_subexp_decode(cram_slice*, cram_codec* c, cram_block* in, void* out, int* out_size) {
    const int k = c->subexp.k;
    for (int i = 0; i < *out_size; i++) {
        int32_t ones = 0;
        if (count_run(in, 1, &ones) < 0) return -1;
        uint64_t v = 0;
        if (ones == 0) {
            uint32_t bits = 0;
            if (cram_block_get_bits(in, k, &bits) < 0) return -1;
            v = bits;
        } else {
            const int b = ones + k - 1;
            // Such a value would need more than 32 bits. The run is at least 1 here, so b cannot
            // be negative.
            if (b >= 32) return -1;
            uint32_t bits = 0;
            if (cram_block_get_bits(in, b, &bits) < 0) return -1;
            v = (uint64_t(1) << b) + bits;
        }
        if (put_value(c->subexp.kind, out, i, int32_t(uint32_t(v) - uint32_t(c->subexp.offset))) < 0) return -1;
    }
    return 0;
}

int cram_gamma_decode(cram_slice*, cram_codec* c, cram_block* in, void* out, int* out_size) {
    for (int i = 0; i < *out_size; i++) {
        int32_t zeros = 0;
        if (count_run(in, 0, &zeros) < 0) return -1;
        if (zeros >= 32) return -1;
        uint32_t bits = 0;
        if (cram_block_get_bits(in, zeros, &bits) < 0) return -1;
        // Restores the leading 1 that count_run consumed as the end of the zeros. The bits 001 01
        // give two zeros, then 4 + 1 = 5. The smallest result is 1, so a series containing 0 needs
        // an offset of at least 1.
        const uint64_t v = (uint64_t(1) << zeros) + bits;
        if (put_value(c->gamma.kind, out, i, int32_t(uint32_t(v) - uint32_t(c->gamma.offset))) < 0) return -1;
    }
    return 0;
}

// The length has to be decoded before the value: it says how much to ask for, and both codecs may
// read from the same block, where order decides which bits each one gets.
int cram_byte_array_len_decode(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size) {
    cram_codec* len_codec = c->byte_array_len.len_codec;
    cram_codec* value_codec = c->byte_array_len.value_codec;
    if (!len_codec || !value_codec) return -1;
    int32_t len = 0;
    int one = 1;
    if (len_codec->decode(s, len_codec, in, &len, &one) < 0) return -1;
    // A block output grows; a buffer holds at most what the caller said.
    const bool to_block = c->byte_array_len.kind == VALUE_BYTE_ARRAY_BLOCK;
    // This must come before the value is decoded, because the inner decoder takes n as its count
    // and does not know the caller's capacity.
    if (len < 0 || (!to_block && len > *out_size)) return -1;
    int n = len;
    if (value_codec->decode(s, value_codec, in, out, &n) < 0) return -1;
    *out_size = len;
    return 0;
}

}  // namespace plx
