// Decoding of a CRAM container's header blocks: the per-slice header
// (reference coordinates, record counts, the slice's block list and the
// reference MD5) and the compression header (preservation map, substitution
// matrix, tag dictionary, one decoder per data series and per tag). Both
// return null on malformed input with error flag 4 set in the descriptor.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_codecs.h"

namespace plx {

struct cram_fd;
struct cram_block;

struct cram_slice_header {
    int32_t content_type;  // MAPPED_SLICE or UNMAPPED_SLICE
    int32_t ref_seq_id;    // -2: several references
    int32_t ref_seq_start;
    int32_t ref_seq_span;
    int32_t num_records;
    int64_t record_counter;  // records in the file before this slice
    int32_t num_blocks;
    int32_t num_content_ids;
    int32_t* block_content_ids;  // owned
    int32_t ref_base_id;         // content id of the embedded reference; negative for none
    unsigned char md5[16];
};

cram_slice_header* cram_decode_slice_header(cram_fd* fd, cram_block* b);

// Data series with a decoder, in the order of the codec array.
enum cram_data_series : int {
    DS_BF, DS_CF, DS_RI, DS_RL, DS_AP, DS_RG, DS_RN, DS_MF, DS_NS, DS_NP,
    DS_TS, DS_NF, DS_TL, DS_TC, DS_TN, DS_FN, DS_FC, DS_FP, DS_BS, DS_IN,
    DS_SC, DS_DL, DS_BA, DS_BB, DS_QS, DS_QQ, DS_RS, DS_PD, DS_HC, DS_MQ,
    DS_END,
};

// Every series decoded.
constexpr int32_t kCramAllDataSeries = 0x7fffffff;

constexpr int kCramMapBuckets = 32;

// One entry of the data-series or tag map. key is the two letters
// (first * 256 + second) for a data series, the letters and type
// (first * 65536 + second * 256 + type) for a tag.
struct cram_map {
    int32_t key;
    int32_t encoding;
    int32_t size;    // parameter bytes
    int32_t offset;  // of the parameters within the header block
    cram_codec* codec;  // tags only; owned
    cram_map* next;
};

// A preservation map entry: the byte value, or for TD and SM their bytes
// within the header block.
struct cram_preservation_entry {
    char key[3];
    int32_t value;
    const unsigned char* bytes;
};

constexpr int kCramPreservationKeys = 8;  // RN AP RR SM TD MI UI PI

struct cram_compression_header {
    // Container coordinates, 1.x files only.
    int32_t ref_seq_id;
    int32_t ref_seq_start;
    int32_t ref_seq_span;
    int32_t num_records;
    int32_t num_landmarks;
    int32_t* landmark;  // owned

    int32_t mapped_qs_included;
    int32_t unmapped_qs_included;
    int32_t unmapped_placed;
    int32_t qs_included;
    int32_t read_names_included;
    int32_t AP_delta;

    // Read base by reference base (A C G T N) and 2-bit substitution code.
    char substitution_matrix[5][4];

    cram_block* td_block;         // owned; null for an empty dictionary
    int32_t num_tag_lines;
    unsigned char** tag_lines;    // owned array into td_block: NUL-ended runs of 3-byte tag ids

    cram_preservation_entry preservation[kCramPreservationKeys];
    int32_t num_preservation;

    cram_map* data_series_map[kCramMapBuckets];  // owned chains, newest first
    cram_map* tag_map[kCramMapBuckets];          // owned chains, newest first

    cram_codec* codecs[DS_END];  // owned; null for an absent series

    int32_t data_series;

    // Writer side: the encoders of the data series by content id (47 slots,
    // owned, null when a series is unused) and the index of the tag
    // dictionary's lines (owned); td_block and num_tag_lines hold the lines.
    cram_codec* enc_codecs[47];
    struct cram_td_index* td_index;
};

// Read bases by reference base (A C G T N), substitution codes 0-3: the
// matrix the writer always uses, and the order of a row's letters that a
// stored matrix refers to.
inline constexpr char kCramDefaultSubstitutes[5][5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};

void cram_free_td_index(cram_td_index* index);

cram_compression_header* cram_decode_compression_header(cram_fd* fd, cram_block* b);
void cram_free_compression_header(cram_compression_header* h);

// Reads a tag dictionary (ITF-8 size and bytes) from [p, end) into h: the
// bytes consumed, or -1.
int cram_decode_tag_dictionary(const unsigned char* p, const unsigned char* end, cram_compression_header* h);

// The preservation entry of a two-letter key, or null.
const cram_preservation_entry* cram_preservation_find(const cram_compression_header* h, const char* key);

// The entry of a data series or tag key in its map, or null.
const cram_map* cram_data_series_find(const cram_compression_header* h, int32_t key);
const cram_map* cram_tag_find(const cram_compression_header* h, int32_t key);

}  // namespace plx
