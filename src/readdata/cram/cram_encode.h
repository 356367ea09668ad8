// Writing CRAM: records grouped into slices and containers as they come,
// each record turned into data-series values and read features, a finished
// container's codecs chosen from its value statistics, its blocks built and
// compressed, its compression and slice headers encoded. Procedural: 0/-1
// with a message on standard error; nothing here throws. A container taken
// out of the descriptor may be encoded on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace plx {

struct BamRecord;
struct cram_block;
struct cram_codec;
struct cram_compression_header;
struct cram_container;
struct cram_fd;
struct cram_record;
struct cram_slice;
struct cram_stats;
class CramRef;

// Content ids of a slice's blocks; the data series' ids also index the
// container's statistics and the compression header's encoders.
enum cram_content_id : int {
    CRAM_ID_CORE = 0,
    CRAM_ID_TAGS = 1,  // generic tag values
    CRAM_ID_OQ = 2,
    CRAM_ID_BQ = 3,
    CRAM_ID_BD = 4,
    CRAM_ID_BI = 5,
    CRAM_ID_FZ = 6,     // FZ:B, ZM:B
    CRAM_ID_QT = 7,     // Q2, U2, QT, CQ text tags
    CRAM_ID_R2 = 8,     // R2, E2, CS, BC, RT text tags
    CRAM_ID_TEXT = 9,   // other text tags
    CRAM_ID_REF = 10,   // embedded reference
    CRAM_ID_RN = 11,
    CRAM_ID_QS = 12,
    CRAM_ID_IN = 13,
    CRAM_ID_SC = 14,
    CRAM_ID_BF = 15,
    CRAM_ID_CF = 16,
    CRAM_ID_AP = 17,
    CRAM_ID_RG = 18,
    CRAM_ID_MQ = 19,
    CRAM_ID_NS = 20,
    CRAM_ID_MF = 21,
    CRAM_ID_TS = 22,
    CRAM_ID_NP = 23,
    CRAM_ID_NF = 24,
    CRAM_ID_RL = 25,
    CRAM_ID_FN = 26,
    CRAM_ID_FC = 27,
    CRAM_ID_FP = 28,
    CRAM_ID_DL = 29,
    CRAM_ID_BA = 30,
    CRAM_ID_BS = 31,
    CRAM_ID_TL = 32,
    CRAM_ID_RI = 33,
    CRAM_ID_RS = 34,
    CRAM_ID_PD = 35,
    CRAM_ID_HC = 36,
    CRAM_ID_BB = 37,
    CRAM_ID_QQ = 38,
    CRAM_ID_TN = 39,   // format 1.0
    CRAM_ID_BB_LEN = 42,
    CRAM_ID_TC = 44,   // format 1.0
    CRAM_ID_SLOTS = 47,
};

// What a container being written holds besides what every container has:
// created by cram_put_record with the container, freed with it.
struct cram_container_encoder {
    // Value statistics by content id (null for ids without a data series).
    cram_stats* stats[CRAM_ID_SLOTS];
    // Tag keys (letters and type: first * 65536 + second * 256 + type) in
    // order of first appearance, and the set behind it.
    std::vector<int32_t> tags_used;
    std::unordered_map<int32_t, int32_t> tag_set;

    BamRecord** bams;  // bams_alloc entries; from the spare list, grown as records come
    int bams_alloc;
    int pos_sorted;    // 1 until a record starts before its predecessor
    int max_apos;
    int first_base;    // smallest apos of mapped records
    int last_base;     // largest aend
    int last_pos;      // the grouping's position of the slice's first record
    int slice_rec_mark;
    int curr_ref;      // -2: none yet
    int64_t num_bases;

    // Reference window of the current run of records: 1-based inclusive.
    char* ref;
    int ref_id;
    int ref_start;
    int ref_end;
    int ref_free;  // ref came from the provider and goes back to it
    CramRef* ref_provider;  // where ref goes back to

    // Mate lookup of the slice being converted: by read name, the index of
    // the record a mate may attach to; one table for secondary records, one
    // for the rest. Open addressing, -1 empty, names read from the slice's
    // name buffer.
    std::vector<int32_t> pairs[2];
    uint32_t pair_mask;

    // The MD text readers would rebuild for the record being converted.
    std::string rebuilt_md;
};

// One read feature of a record being encoded: position in the read
// (1-based), code letter and its two values.
struct cram_feature {
    int32_t pos;
    int32_t code;
    int32_t v1;
    int32_t v2;
};

// The writer state of a new container (statistics, compression header);
// 0 or -1 when memory runs out.
int cram_new_container_encoder(cram_fd* fd, cram_container* c);
// Frees c's writer state: statistics, record copies, reference window.
void cram_free_container_encoder(cram_container* c);

// ---- Compression header (writer side) ----

// An empty compression header for a container being written: tag dictionary
// block and map ready, no encoders.
cram_compression_header* cram_new_compression_header();

// The record's tag line (three bytes per tag, then a NUL) was appended to
// the dictionary block from byte start: its index, the bytes cut off again
// when the line was known already; -1 when memory runs out.
int32_t cram_tag_dictionary_add(cram_compression_header* h, size_t start);

// The compression header block of an encoded container: preservation map,
// data-series encodings (h's encoders by content id), tag encodings of every
// key in the container's tag set. Null on failure.
cram_block* cram_encode_compression_header(cram_fd* fd, cram_container* c,
                                           cram_compression_header* h);

// The block that holds a tag's values: 1 in 1.x; otherwise 2-9 by name for
// text tags (type Z, and H), 6 for FZ:B and ZM:B, 1 for the rest. key is
// first letter * 65536 + second * 256 + type.
int cram_tag_block_id(int32_t key, int version);

// ---- Records, slices, containers ----

// Readies the mate tables for a slice of nrec records; -1 without memory.
int cram_reset_pair_tables(cram_container* c, int nrec);
// Converts record rnum of slice s (the earlier ones already converted).
int process_one_read(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr,
                     const BamRecord* b, int rnum);
// Stores b's tags for formats 2.x and 3.0 and sets cr's tag line (tl) and
// read group (rg: a header read group named by RG:Z, else -1; an RG naming
// none is kept as an ordinary tag). MD:Z and NM are left out when drop_md
// and drop_nm say that readers rebuild them equal, and the field cigar_field
// (a CG whose operations were stored as the CIGAR; may be null). 0 or -1
// after a message.
int cram_encode_aux(cram_fd* fd, const BamRecord* b, cram_container* c, cram_slice* s, cram_record* cr,
                    bool drop_md, bool drop_nm, const uint8_t* cigar_field);
// A Q feature at read position pos (0-based) and its quality byte.
int cram_add_quality(cram_container* c, cram_slice* s, cram_record* cr, int pos, int qual);
// A B feature at read position pos (0-based): base and quality.
int cram_add_base(cram_container* c, cram_slice* s, cram_record* cr, int pos, int base, int qual);
// Reference window for the run of records with the reference id of record
// first: container and header reference ids set, bases fetched unless
// no_ref. -1 when a reference id >= 0 gets no bases.
int cram_fetch_container_ref(cram_fd* fd, cram_container* c, int first);
// Gives the container's window back to the provider.
void cram_release_container_ref(cram_container* c);

int cram_encode_container(cram_fd* fd, cram_container* c);
cram_block* cram_encode_slice_header(cram_fd* fd, cram_slice* s);
int cram_refresh_container_ref(cram_fd* fd, cram_container* c, int first_record, int force);
// For writing an encoded container into another file: record counters taken
// from fd, slice headers re-encoded, landmarks and length moved.
int cram_renumber_container(cram_fd* fd, cram_container* c);

// Why readers could not give b back as it is once stored in fd, or null: a
// mapped record without CIGAR that has bases or no reference (read back
// unmapped), or one with bases and a deletion past its reference's end that
// lacks MD or NM (readers, which would make them, fail on it).
const char* cram_unstorable(const cram_fd* fd, const BamRecord* b);
// Adds a copy of b to fd's current container, flushing full containers.
int cram_put_record(cram_fd* fd, const BamRecord* b);
// Closes the open slice, encodes and writes the current container; it stays
// current (emptied). 0 without a container or in read mode.
int cram_flush(cram_fd* fd);
// Refreshes the window, encodes and writes c; 0 or -1.
int cram_flush_container(cram_fd* fd, cram_container* c);

}  // namespace plx
