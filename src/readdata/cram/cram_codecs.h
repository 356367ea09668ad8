// CRAM encodings of data-series values: the codec object built from a
// compression header's parameters, and its decoders (EXTERNAL, HUFFMAN,
// BYTE_ARRAY_LEN, BYTE_ARRAY_STOP, BETA, SUBEXP, GAMMA). Procedural: inits
// return null and decoders -1 on malformed input, with a message on standard
// error for parameters; no read goes past a block's bytes.
#pragma once

#include <cstdint>

namespace plx {

struct cram_block;
struct cram_slice;

// Encoding ids as stored in compression headers.
enum cram_encoding : int32_t {
    E_NULL = 0,
    E_EXTERNAL = 1,
    E_GOLOMB = 2,
    E_HUFFMAN = 3,
    E_BYTE_ARRAY_LEN = 4,
    E_BYTE_ARRAY_STOP = 5,
    E_BETA = 6,
    E_SUBEXP = 7,
    E_GOLOMB_RICE = 8,
    E_GAMMA = 9,
    E_NUM_CODECS = 10,
};

// What a caller asks a codec to produce. INT and LONG fill an int32_t array;
// BYTE and BYTE_ARRAY a byte buffer; BYTE_ARRAY_BLOCK appends to the
// cram_block passed as the output.
enum cram_value_kind : int32_t {
    VALUE_INT = 1,
    VALUE_LONG = 2,
    VALUE_BYTE = 3,
    VALUE_BYTE_ARRAY = 4,
    VALUE_BYTE_ARRAY_BLOCK = 5,
};

// One entry of a canonical code table, sorted by (len, symbol).
struct cram_huffman_code {
    int32_t symbol;
    int32_t code_base;  // decoding: first code of this length minus its index
    uint32_t code;
    uint32_t len;
};

struct cram_codec;

using cram_codec_free_fn = void (*)(cram_codec* c);
// out is an int32_t array, a byte buffer or a cram_block* by value kind.
using cram_codec_decode_fn = int (*)(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
using cram_codec_encode_fn = int (*)(cram_slice* s, cram_codec* c, void* in, int in_size);
using cram_codec_store_fn = int (*)(cram_codec* c, cram_block* b, const char* prefix, int version);

struct cram_external_params {
    int32_t content_id;
    cram_value_kind kind;
};

struct cram_huffman_params {
    int32_t ncodes;
    cram_huffman_code* codes;  // owned
};

struct cram_e_huffman_params {
    cram_huffman_code* codes;  // owned
    int32_t nvals;
    int32_t val2code[129];  // index in codes of the symbols -1..127
};

struct cram_byte_array_len_params {
    cram_codec* len_codec;    // owned
    cram_codec* value_codec;  // owned
    cram_value_kind kind;
};

struct cram_byte_array_stop_params {
    unsigned char stop;
    int32_t content_id;
};

struct cram_beta_params {
    int32_t offset;
    int32_t nbits;
};

struct cram_subexp_params {
    int32_t offset;
    int32_t k;
    cram_value_kind kind;
};

struct cram_gamma_params {
    int32_t offset;
    cram_value_kind kind;
};

struct cram_codec {
    int32_t codec;
    cram_block* out;  // encoders: the block encode writes into
    cram_codec_free_fn free;
    cram_codec_decode_fn decode;
    cram_codec_encode_fn encode;
    cram_codec_store_fn store;
    union {
        cram_external_params external;
        cram_huffman_params huffman;
        cram_e_huffman_params e_huffman;
        cram_byte_array_len_params byte_array_len;
        cram_byte_array_stop_params byte_array_stop;
        cram_beta_params beta;
        cram_subexp_params subexp;
        cram_gamma_params gamma;
    };
};

// A zeroed codec of the given id (null without memory), and the frees that
// decoders and encoders share.
cram_codec* cram_codec_new(int32_t id);
void cram_codec_free_plain(cram_codec* c);
void cram_codec_free_byte_array_len(cram_codec* c);  // frees its two inner codecs too

// "NULL", "EXTERNAL", ... ; "(unknown)" for an id outside 0-9.
const char* cram_codec_name(int32_t id);

// Builds a decoder from the size parameter bytes at params; version is
// major * 256 + minor. Null (with a message) for an id without a decoder,
// malformed parameters or no memory.
cram_codec* cram_decoder_init(int32_t id, const unsigned char* params, int size, cram_value_kind kind,
                              int version);

// The external block a codec reads: its content id, -1 for the core block,
// -2 for none; BYTE_ARRAY_LEN gives its value codec's answer in *second
// (otherwise -2).
int cram_codec_to_id(const cram_codec* c, int* second);

// The decoders, reached through cram_codec::decode. On entry *out_size is the
// number of values wanted (bytes for EXTERNAL with a byte kind); for
// BYTE_ARRAY_STOP and BYTE_ARRAY_LEN into a buffer it is the buffer's
// capacity, since the value's length comes from the data. They set it to the
// number produced where the data decides it.
int cram_external_decode_int(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_external_decode_char(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_external_decode_block(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_huffman_decode_int(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_huffman_decode_int0(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_huffman_decode_char(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_huffman_decode_char0(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_byte_array_stop_decode_char(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_byte_array_stop_decode_block(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_beta_decode_int(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_beta_decode_char(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_subexp_decode(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_gamma_decode(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);
int cram_byte_array_len_decode(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* out_size);

// Bit reading from a block, most significant bit first (bit_pos 7 down to 0).
// Both return -1 without moving when the block has fewer bits left.
int cram_block_get_bit(cram_block* b);
int cram_block_get_bits(cram_block* b, int n, uint32_t* value);  // n 0-32

struct cram_stats;

// Builds an encoder: EXTERNAL (params: the content id, cast to a pointer),
// HUFFMAN (from st), BETA (params: null, the range from st, or int32_t[2]
// {min, max}), BYTE_ARRAY_STOP (params: int32_t[2] {stop byte, content id}),
// BYTE_ARRAY_LEN (params: cram_byte_array_len_encoder_params). With a
// non-null st holding no value, null and no codec. A range or code that does
// not fit 32 bits gives null too, so that the caller falls back to EXTERNAL.
// The codec's out is null: the caller points it at a block before encoding.
cram_codec* cram_encoder_init(int32_t id, cram_stats* st, cram_value_kind kind, void* params,
                              int version);

struct cram_byte_array_len_encoder_params {
    int32_t len_encoding;
    int32_t value_encoding;
    void* len_params;
    void* value_params;
};

// Appends the codec's description (prefix first when not null: a data
// series' two letters) to b: the bytes appended, or -1.
int cram_codec_store(cram_codec* c, cram_block* b, const char* prefix, int version);

// Bit writing into a block, most significant bit first; 0 or -1.
int cram_block_put_bits(cram_block* b, uint32_t value, int nbits);

// The encoders, reached through cram_codec::encode: in_size values from in
// (int32_t or bytes by the kind the codec was built for) into c->out; 0, or
// -1 when a block cannot grow or a value has no code.
int cram_external_encode_int(cram_slice* s, cram_codec* c, void* in, int in_size);
int cram_external_encode_char(cram_slice* s, cram_codec* c, void* in, int in_size);
int cram_huffman_encode_int(cram_slice* s, cram_codec* c, void* in, int in_size);
int cram_huffman_encode_char(cram_slice* s, cram_codec* c, void* in, int in_size);
int cram_beta_encode_int(cram_slice* s, cram_codec* c, void* in, int in_size);
int cram_beta_encode_char(cram_slice* s, cram_codec* c, void* in, int in_size);
int cram_byte_array_stop_encode(cram_slice* s, cram_codec* c, void* in, int in_size);
int cram_byte_array_len_encode(cram_slice* s, cram_codec* c, void* in, int in_size);

}  // namespace plx
