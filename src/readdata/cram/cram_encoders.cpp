// CRAM codec encoders: EXTERNAL, HUFFMAN (codes built from value
// statistics), BETA, BYTE_ARRAY_STOP and BYTE_ARRAY_LEN; the bit writer and
// the serialisation of each encoder's parameters into a compression header.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "base/check.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_stats.h"

namespace plx {

namespace {

// Longest HUFFMAN code or BETA width written: readers take at most 31 bits
// per code (ours refuses longer codes), and a value read into 32 signed bits
// must not need the sign bit. Wider ones make the caller fall back to
// EXTERNAL.
constexpr int kMaxCodeBits = 31;

// The codes array belongs to the codec and was allocated in huffman_encoder, so it has to go
// before the struct that holds the only pointer to it. Null is accepted and does nothing.
void free_e_huffman(cram_codec* c) {
    if (!c) return;
    free(c->e_huffman.codes);
    free(c);
}

// Appends id, parameter length and parameters after the optional prefix:
// the bytes appended, or -1.
int store_described(cram_block* b, const char* prefix, int32_t id, const unsigned char* params, int n) {
    int total = 0;
    if (prefix) {
        const size_t len = strlen(prefix);
        if (cram_block_append(b, prefix, len) != 0) return -1;
        total += int(len);
    }
    // Both numbers are ITF8, so small ones take one byte. An EXTERNAL codec with content id 11
    // becomes the codec id, the length 1 and the byte 11, three bytes in all besides the prefix.
    const int a = cram_block_append_itf8(b, id);
    const int l = cram_block_append_itf8(b, n);
    // A failure may leave the prefix, the id or the length behind in the block, so after -1 the
    // caller cannot use what was appended as a description.
    if (a < 0 || l < 0 || cram_block_append(b, params, size_t(n)) != 0) return -1;
    return total + a + l + n;
}

// ---- EXTERNAL ----

int external_store(cram_codec* c, cram_block* b, const char* prefix, int) {
    // ITF8 needs at most five bytes for a 32-bit value.
    unsigned char p[5];
    const int n = cram_itf8_encode(p, c->external.content_id);
    return store_described(b, prefix, E_EXTERNAL, p, n);
}

// params is not an address here: the content id itself travels in the pointer value and is never
// dereferenced, so id 0 arrives as a null pointer and is still valid. A kind other than the four
// handled gives null.
cram_codec* external_encoder(cram_value_kind kind, void* params) {
    cram_codec_encode_fn encode = nullptr;
    if (kind == VALUE_INT || kind == VALUE_LONG) {
        encode = cram_external_encode_int;
    } else if (kind == VALUE_BYTE || kind == VALUE_BYTE_ARRAY) {
        encode = cram_external_encode_char;
    } else {
        return nullptr;
    }
    cram_codec* c = cram_codec_new(E_EXTERNAL);
    if (!c) return nullptr;
    c->free = cram_codec_free_plain;
    c->encode = encode;
    c->store = external_store;
    c->external.content_id = int32_t(reinterpret_cast<intptr_t>(params));
    c->external.kind = kind;
    return c;
}

// ---- HUFFMAN ----

int huffman_store(cram_codec* c, cram_block* b, const char* prefix, int) {
    const int32_t n = c->e_huffman.nvals;
    // Symbols take up to 5 bytes each, lengths one.
    std::vector<unsigned char> p;
    try {
        // The spare 16 bytes hold the two counts, at most five bytes each.
        p.resize(size_t(n) * 6 + 16);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // The layout is count, symbols, count, lengths. The codes are not written: a reader derives
    // them from the lengths, so both arrays must keep the sorted order in which huffman_encoder
    // assigned the codes.
    int at = cram_itf8_encode(p.data(), n);
    for (int32_t i = 0; i < n; i++) at += cram_itf8_encode(p.data() + at, c->e_huffman.codes[i].symbol);
    at += cram_itf8_encode(p.data() + at, n);
    for (int32_t i = 0; i < n; i++) at += cram_itf8_encode(p.data() + at, int32_t(c->e_huffman.codes[i].len));
    return store_described(b, prefix, E_HUFFMAN, p.data(), at);
}

// The code table entry of a symbol, or -1.
inline int32_t huffman_find(const cram_e_huffman_params& h, int32_t sym) {
    // Small symbols are looked up directly, shifted by one so that -1 lands in slot 0 and 65 in
    // slot 66. The constructor enters all its symbols of this range, so a negative slot proves the
    // symbol absent and no search is needed.
    if (sym >= -1 && sym < 128) {
        const int32_t i = h.val2code[sym + 1];
        if (i >= 0) PLX_ASSERT(h.codes[i].symbol == sym);
        return i;
    }
    // Symbols outside the table cost a linear search for each value encoded.
    for (int32_t i = 0; i < h.nvals; i++) {
        if (h.codes[i].symbol == sym) return i;
    }
    return -1;
}

// Used when the statistics hold a single value: its code has length zero, so no bits are written
// and the reader takes the value from the code table alone.
int huffman_encode_nothing(cram_slice*, cram_codec*, void*, int) {
    return 0;
}

// Builds the code in four steps: collect values and counts, join them into a tree, measure each
// leaf's depth, then number the codes in canonical order. Null means no statistics, no memory or a
// code that would be too long.
cram_codec* huffman_encoder(cram_stats* st, cram_value_kind kind) {
    if (!st) return nullptr;
    std::vector<int32_t> vals;
    std::vector<int64_t> freqs;  // the tree's sums, one per node
    std::vector<int32_t> parent;
    try {
        vals.reserve(1024);
        freqs.reserve(2048);
        struct Pairs {
            std::vector<int32_t>* vals;
            std::vector<int64_t>* freqs;
        } pairs{&vals, &freqs};
        cram_stats_for_each(
            st,
            [](int32_t v, int32_t n, void* arg) {
                auto* p = static_cast<Pairs*>(arg);
                // Weights must be positive, because the join loop below uses the sign to tell live
                // nodes from dead ones.
                PLX_ASSERT(n > 0);
                p->vals->push_back(v);
                p->freqs->push_back(n);
                return 0;
            },
            &pairs);
        PLX_ASSERT(!vals.empty());
        // Joining n leaves creates n - 1 further nodes, so 2n slots are enough and neither vector
        // grows inside the loop. Parent -1 marks a node that has not been joined.
        freqs.resize(vals.size() * 2);
        parent.assign(vals.size() * 2, -1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const int32_t nvals = int32_t(vals.size());

    // Join the two lightest live nodes until one is left; ties go to the
    // lower index, so equal statistics always give the same code. Joined
    // nodes are marked dead by negating their weight.
    int32_t nnodes = nvals;
    // With weights 5, 2 and 1 the first round joins 1 and 2 into node 3 of weight 3, the second
    // joins 3 and 5 into node 4 of weight 8, and the third finds one live node and stops. The
    // depths are then 1, 2 and 2.
    for (;;) {
        int32_t low1 = -1, low2 = -1;
        int64_t min1 = std::numeric_limits<int64_t>::max(), min2 = min1;
        for (int32_t i = 0; i < nnodes; i++) {
            if (freqs[size_t(i)] < 0) continue;
            // The old minimum moves down to second place before it is replaced. Both comparisons
            // are strict, which is what keeps the lower index on a tie.
            if (freqs[size_t(i)] < min1) {
                min2 = min1;
                low2 = low1;
                min1 = freqs[size_t(i)];
                low1 = i;
            } else if (freqs[size_t(i)] < min2) {
                min2 = freqs[size_t(i)];
                low2 = i;
            }
        }
        // Only the root is left. A single value gets here in the first round, keeps parent -1 and
        // so ends up with length 0.
        if (low2 < 0) break;
        freqs[size_t(nnodes)] = min1 + min2;
        parent[size_t(low1)] = nnodes;
        parent[size_t(low2)] = nnodes;
        freqs[size_t(low1)] = -min1;
        freqs[size_t(low2)] = -min2;
        nnodes++;
    }

    auto* codes = static_cast<cram_huffman_code*>(calloc(size_t(nvals), sizeof(cram_huffman_code)));
    if (!codes) return nullptr;
    for (int32_t i = 0; i < nvals; i++) {
        uint32_t len = 0;
        // The code length is the number of steps from the leaf up to the root.
        for (int32_t k = parent[size_t(i)]; k >= 0; k = parent[size_t(k)]) len++;
        if (len > uint32_t(kMaxCodeBits)) {
            free(codes);
            return nullptr;
        }
        codes[i].symbol = vals[size_t(i)];
        codes[i].len = len;
    }
    // Canonical order is by length, then by symbol. The numbering below depends on it, and so does
    // any reader that rebuilds the codes from the stored lengths.
    std::sort(codes, codes + nvals, [](const cram_huffman_code& a, const cram_huffman_code& b) {
        return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
    });
    uint32_t code = 0;
    for (int32_t i = 0; i < nvals; i++) {
        // Each code is the previous one plus one, shifted left when the length grows. Lengths 1,
        // 2, 2 give 0, then (0 + 1) << 1 = binary 10, then 11, so no code is the prefix of
        // another.
        if (i > 0) code = (code + 1) << (codes[i].len - codes[i - 1].len);
        codes[i].code = code;
    }

    cram_codec* c = cram_codec_new(E_HUFFMAN);
    if (!c) {
        free(codes);
        return nullptr;
    }
    c->free = free_e_huffman;
    c->store = huffman_store;
    c->e_huffman.codes = codes;
    c->e_huffman.nvals = nvals;
    // Zero is a valid index into codes, so absent symbols need -1. The table is filled after the
    // sort because it stores sorted positions.
    std::fill(std::begin(c->e_huffman.val2code), std::end(c->e_huffman.val2code), -1);
    for (int32_t i = 0; i < nvals; i++) {
        if (codes[i].symbol >= -1 && codes[i].symbol < 128) c->e_huffman.val2code[codes[i].symbol + 1] = i;
    }
    // The shortest code comes first, and it has length 0 only when there is a single symbol.
    if (codes[0].len == 0) {
        c->encode = huffman_encode_nothing;
    } else if (kind == VALUE_BYTE || kind == VALUE_BYTE_ARRAY) {
        c->encode = cram_huffman_encode_char;
    } else {
        c->encode = cram_huffman_encode_int;
    }
    return c;
}

// ---- BETA ----

int beta_store(cram_codec* c, cram_block* b, const char* prefix, int) {
    unsigned char p[10];
    // A negative offset takes the full five ITF8 bytes, hence room for ten.
    int n = cram_itf8_encode(p, c->beta.offset);
    n += cram_itf8_encode(p + n, c->beta.nbits);
    return store_described(b, prefix, E_BETA, p, n);
}

// Explicit limits in params, minimum then maximum, win over the statistics. This is the only way
// to build the codec where no statistics exist, as inside BYTE_ARRAY_LEN.
cram_codec* beta_encoder(cram_stats* st, cram_value_kind kind, void* params) {
    int32_t min_val = std::numeric_limits<int32_t>::max();
    int32_t max_val = std::numeric_limits<int32_t>::min();
    if (params) {
        min_val = static_cast<const int32_t*>(params)[0];
        max_val = static_cast<const int32_t*>(params)[1];
    } else if (st) {
        struct Range {
            int32_t* min;
            int32_t* max;
        } range{&min_val, &max_val};
        cram_stats_for_each(
            st,
            [](int32_t v, int32_t, void* arg) {
                auto* r = static_cast<Range*>(arg);
                *r->min = std::min(*r->min, v);
                *r->max = std::max(*r->max, v);
                return 0;
            },
            &range);
    } else {
        return nullptr;
    }
    PLX_ASSERT(max_val >= min_val);
    // The range of two 32-bit values needs 64 bits to be computed.
    const uint64_t range = uint64_t(int64_t(max_val) - int64_t(min_val));
    // Counts the bits of the largest shifted value. Limits -1 and 6 give range 7 and 3 bits; equal
    // limits give range 0 and 0 bits, so nothing is written per value.
    int nbits = 0;
    while (nbits < 64 && (range >> nbits) != 0) nbits++;
    if (nbits > kMaxCodeBits) return nullptr;

    cram_codec* c = cram_codec_new(E_BETA);
    if (!c) return nullptr;
    c->free = cram_codec_free_plain;
    c->store = beta_store;
    c->encode = kind == VALUE_INT || kind == VALUE_LONG ? cram_beta_encode_int : cram_beta_encode_char;
    // -min in two's complement: readers subtract it modulo 2^32.
    c->beta.offset = int32_t(0u - uint32_t(min_val));
    c->beta.nbits = nbits;
    return c;
}

// ---- BYTE_ARRAY_STOP ----

int byte_array_stop_store(cram_codec* c, cram_block* b, const char* prefix, int version) {
    unsigned char p[6];
    p[0] = c->byte_array_stop.stop;
    int n = 1;
    // Major version 1 stores the content id as four little-endian bytes, so 258 becomes 02 01 00
    // 00; later versions use ITF8.
    if ((version >> 8) == 1) {
        const uint32_t id = uint32_t(c->byte_array_stop.content_id);
        for (int i = 0; i < 4; i++) p[n++] = static_cast<unsigned char>(id >> (8 * i));
    } else {
        n += cram_itf8_encode(p + 1, c->byte_array_stop.content_id);
    }
    return store_described(b, prefix, E_BYTE_ARRAY_STOP, p, n);
}

// params points to two int32 values, the stop byte and then the content id.
cram_codec* byte_array_stop_encoder(void* params) {
    if (!params) return nullptr;
    const auto* p = static_cast<const int32_t*>(params);
    cram_codec* c = cram_codec_new(E_BYTE_ARRAY_STOP);
    if (!c) return nullptr;
    c->free = cram_codec_free_plain;
    c->store = byte_array_stop_store;
    c->encode = cram_byte_array_stop_encode;
    c->byte_array_stop.stop = static_cast<unsigned char>(p[0]);
    c->byte_array_stop.content_id = p[1];
    return c;
}

// ---- BYTE_ARRAY_LEN ----

int byte_array_len_store(cram_codec* c, cram_block* b, const char* prefix, int version) {
    // The length of the parameters has to be written before them, so the two nested descriptions
    // are first stored in a temporary block, length codec before value codec, and then copied as
    // one piece.
    cram_block* sub = cram_new_block(CORE, 0);
    if (!sub) return -1;
    int r = -1;
    if (c->byte_array_len.len_codec->store(c->byte_array_len.len_codec, sub, nullptr, version) >= 0 &&
        c->byte_array_len.value_codec->store(c->byte_array_len.value_codec, sub, nullptr, version) >= 0) {
        r = store_described(b, prefix, E_BYTE_ARRAY_LEN, sub->data, int(sub->byte));
    }
    cram_free_block(sub);
    return r;
}

cram_codec* byte_array_len_encoder(void* params, int version) {
    if (!params) return nullptr;
    const auto* p = static_cast<const cram_byte_array_len_encoder_params*>(params);
    cram_codec* c = cram_codec_new(E_BYTE_ARRAY_LEN);
    if (!c) return nullptr;
    c->free = cram_codec_free_byte_array_len;
    c->store = byte_array_len_store;
    c->encode = cram_byte_array_len_encode;
    c->byte_array_len.kind = VALUE_BYTE_ARRAY;
    // The nested codecs get no statistics, so HUFFMAN cannot be built here and BETA needs its
    // limits in the params.
    c->byte_array_len.len_codec = cram_encoder_init(p->len_encoding, nullptr, VALUE_INT, p->len_params, version);
    if (c->byte_array_len.len_codec) {
        c->byte_array_len.value_codec =
            cram_encoder_init(p->value_encoding, nullptr, VALUE_BYTE_ARRAY, p->value_params, version);
    }
    if (!c->byte_array_len.len_codec || !c->byte_array_len.value_codec) {
        cram_codec_free_byte_array_len(c);
        return nullptr;
    }
    return c;
}

}  // namespace

// Null tells the caller that this codec cannot serve the data and another must be chosen.
// Statistics without samples are turned away first, since the HUFFMAN and BETA builders assert
// that there is at least one value.
cram_codec* cram_encoder_init(int32_t id, cram_stats* st, cram_value_kind kind, void* params, int version) {
    if (st && st->nsamp == 0) return nullptr;
    cram_codec* c = nullptr;
    switch (id) {
        case E_EXTERNAL: c = external_encoder(kind, params); break;
        case E_HUFFMAN: c = huffman_encoder(st, kind); break;
        case E_BETA: c = beta_encoder(st, kind, params); break;
        case E_BYTE_ARRAY_STOP: c = byte_array_stop_encoder(params); break;
        case E_BYTE_ARRAY_LEN: c = byte_array_len_encoder(params, version); break;
        default:
            // The container encoder only asks for the codecs above.
            fprintf(stderr, "Unimplemented codec of type %s\n", cram_codec_name(id));
            PLX_ASSERT(!"encoder for this codec id");
    }
    // The caller has to attach an output block before encoding. This holds for the nested codecs
    // of BYTE_ARRAY_LEN too, as each writes through its own out.
    if (c) c->out = nullptr;
    return c;
}

int cram_codec_store(cram_codec* c, cram_block* b, const char* prefix, int version) {
    if (!c || !c->store) return -1;
    return c->store(c, b, prefix, version);
}

// Writes the low nbits of value, highest bit first. bit_pos is the next free bit of the current
// byte, from 7 down to 0, and the block keeps its position between calls, so values are packed
// without padding.
int cram_block_put_bits(cram_block* b, uint32_t value, int nbits) {
    if (nbits < 0 || nbits > 32) return -1;
    if (nbits == 0) return 0;
    // Four spare bytes past alloc: a value never straddles more than five.
    if (b->byte + 4 >= b->alloc) {
        size_t next = b->alloc == 0 ? 1024 : b->alloc * 2;
        while (b->byte + 4 >= next) next *= 2;
        // The block takes over the new memory only on success; when realloc fails, the old data
        // and size remain valid.
        auto* grown = static_cast<unsigned char*>(realloc(b->data, next + 4));
        if (!grown) return -1;
        if (b->alloc == 0) grown[0] = 0;
        b->data = grown;
        b->alloc = next;
    }
    // A byte not yet written to may hold anything.
    if (b->bit_pos == 7) b->data[b->byte] = 0;
    // Each round fills what is left of the current byte. Writing 5 in 3 bits at bit_pos 7 takes
    // all three, shifts them left by 5 to give 0xA0 and leaves bit_pos at 4.
    while (nbits > 0) {
        const int room = b->bit_pos + 1;
        const int take = std::min(nbits, room);
        const uint32_t part = uint32_t((uint64_t(value) >> (nbits - take)) & ((1u << take) - 1));
        b->data[b->byte] |= static_cast<unsigned char>(part << (room - take));
        nbits -= take;
        b->bit_pos -= take;
        if (b->bit_pos < 0) {
            // The next byte is cleared on entry because bits are added to it with OR.
            b->bit_pos = 7;
            b->data[++b->byte] = 0;
        }
    }
    return 0;
}

// in_size counts int32 values, not bytes.
int cram_external_encode_int(cram_slice*, cram_codec* c, void* in, int in_size) {
    const auto* values = static_cast<const int32_t*>(in);
    for (int i = 0; i < in_size; i++) {
        if (cram_block_append_itf8(c->out, values[i]) < 0) return -1;
    }
    return 0;
}

int cram_external_encode_char(cram_slice*, cram_codec* c, void* in, int in_size) {
    return in_size <= 0 ? 0 : cram_block_append(c->out, in, size_t(in_size));
}

int cram_huffman_encode_int(cram_slice*, cram_codec* c, void* in, int in_size) {
    const auto* values = static_cast<const int32_t*>(in);
    int r = 0;
    for (int i = 0; i < in_size; i++) {
        // A value missing from the statistics has no code, so encoding stops with -1; the bits of
        // the values before it stay in the block.
        const int32_t k = huffman_find(c->e_huffman, values[i]);
        if (k < 0) return -1;
        r |= cram_block_put_bits(c->out, c->e_huffman.codes[k].code, int(c->e_huffman.codes[k].len));
    }
    return r;
}

int cram_huffman_encode_char(cram_slice*, cram_codec* c, void* in, int in_size) {
    const auto* bytes = static_cast<const unsigned char*>(in);
    int r = 0;
    for (int i = 0; i < in_size; i++) {
        // Bytes are read as unsigned, so 128 to 255 miss the direct table and take the linear
        // search.
        const int32_t k = huffman_find(c->e_huffman, bytes[i]);
        if (k < 0) return -1;
        r |= cram_block_put_bits(c->out, c->e_huffman.codes[k].code, int(c->e_huffman.codes[k].len));
    }
    return r;
}

// A value outside the codec's range would be cut to nbits and read back as
// another value: refuse it.
int cram_beta_encode_int(cram_slice*, cram_codec* c, void* in, int in_size) {
    const auto* values = static_cast<const int32_t*>(in);
    const uint32_t offset = uint32_t(c->beta.offset);
    const int nbits = c->beta.nbits;
    int r = 0;
    for (int i = 0; i < in_size; i++) {
        // The sum wraps modulo 2^32. With limits -1 and 6 the offset is 1, so -1 becomes 0 and 6
        // becomes 7; 7 becomes 8, which needs a fourth bit and is refused.
        const uint32_t v = uint32_t(values[i]) + offset;
        if ((uint64_t(v) >> nbits) != 0) return -1;
        r |= cram_block_put_bits(c->out, v, nbits);
    }
    return r;
}

int cram_beta_encode_char(cram_slice*, cram_codec* c, void* in, int in_size) {
    const auto* bytes = static_cast<const unsigned char*>(in);
    const uint32_t offset = uint32_t(c->beta.offset);
    const int nbits = c->beta.nbits;
    int r = 0;
    for (int i = 0; i < in_size; i++) {
        const uint32_t v = uint32_t(bytes[i]) + offset;
        if ((uint64_t(v) >> nbits) != 0) return -1;
        r |= cram_block_put_bits(c->out, v, nbits);
    }
    return r;
}

// The value must not contain the stop byte, as a reader ends it at the first one. An empty value
// is written as the stop byte alone.
int cram_byte_array_stop_encode(cram_slice*, cram_codec* c, void* in, int in_size) {
    if (in_size > 0 && cram_block_append(c->out, in, size_t(in_size)) != 0) return -1;
    return cram_block_append(c->out, &c->byte_array_stop.stop, 1);
}

int cram_byte_array_len_encode(cram_slice* s, cram_codec* c, void* in, int in_size) {
    cram_codec* len = c->byte_array_len.len_codec;
    cram_codec* val = c->byte_array_len.value_codec;
    // The codec interface takes a pointer to int32 values, so the length is passed as an array of
    // one.
    int32_t n = in_size;
    return len->encode(s, len, &n, 1) | val->encode(s, val, in, in_size);
}

}  // namespace plx
