// Decoding a CRAM slice into records: every record through the container's
// codecs, sequences, CIGARs and qualities rebuilt from the read features
// against the reference window, MD and NM generated, mates inside the slice
// resolved, and each record converted to a BamRecord. Procedural: 0/-1 with
// the descriptor's error flags set on failure; messages on standard error.
#pragma once

#include <climits>
#include <cstdint>

namespace plx {

struct cram_fd;
struct cram_container;
struct cram_slice;
struct cram_block;
struct cram_compression_header;
struct sam_header;
struct BamRecord;

// One decoded record. Positions are 1-based; offsets point into the slice's
// work blocks (names, bases, qualities, tags).
struct cram_record {
    int32_t ref_id;      // -1 unmapped
    int32_t flags;       // BAM flags
    int32_t cram_flags;  // 1 qualities stored, 2 detached, 4 mate downstream, 8 no sequence
    int32_t len;
    int32_t apos;
    int32_t rg;  // -1 none
    int32_t name;
    int32_t name_len;  // 0: generated
    int32_t mate_line;  // -1 none
    int32_t mate_ref_id;
    int32_t mate_pos;
    int32_t tlen;  // kCramTlenPending until known
    int32_t ntags;
    int32_t aux;
    int32_t aux_size;
    int32_t tn;      // encoder only
    int32_t tn_len;  // encoder only
    int32_t tl;      // encoder only: index of the record's tag line
    int32_t seq;
    int32_t qual;
    int32_t cigar;  // first word in the slice's CIGAR array
    int32_t ncigar;
    int32_t aend;  // last reference base covered
    int32_t mqual;
    int32_t feature;   // encoder only
    int32_t nfeature;  // encoder only
    int32_t mate_flags;  // 1 mate reverse, 2 mate unmapped
    int32_t aend_cut;    // encoder only: aend was cut to the reference's end
    int32_t keep_md_nm;  // kCramKeepMd, kCramKeepNm: not to be made by the reader
};

constexpr int32_t kCramTlenPending = INT32_MIN;

// Rank of a reference in coordinate order: the unplaced reads (-1) last.
inline int64_t cram_ref_rank(int32_t refid) {
    return refid < 0 ? INT64_MAX : refid;
}

// Where a record, or a slice starting at pos, of refid lies in coordinate
// order: by reference, then position; the unplaced reads last, in any order
// among themselves.
inline int64_t cram_order_key(int32_t refid, int32_t pos) {
    const int64_t rank = cram_ref_rank(refid);
    return rank == INT64_MAX ? rank : (rank << 32) + (int64_t(pos) - INT32_MIN);
}

// Bits of cram_record::keep_md_nm, and of the integer cF tag samtools
// stores with a record whose MD (1) or NM (2) readers are not to make: the
// record did not have it, or has it stored. The tag is read, never output.
constexpr int32_t kCramKeepMd = 1;
constexpr int32_t kCramKeepNm = 2;

// CF bit of a record stored without a sequence (SEQ "*"): it has read
// features to step over, but no bases and no MD or NM to rebuild. Defined
// from 3.0; samtools honours it in 2.x files too, and so do we.
constexpr int32_t kCramFlagNoSeq = 8;

// Decodes every record of s (whose blocks are read). A window the slice
// already holds (ref, ref_start, ref_end) is used as is.
int cram_decode_slice(cram_fd* fd, cram_container* c, cram_slice* s, sam_header* h);

// Read features, sequence, CIGAR, MD and NM of one mapped record.
int cram_decode_record_seq(cram_fd* fd, cram_compression_header* hdr, cram_slice* s, cram_block* core,
                           cram_record* r, sam_header* h, int cf, char* seq, char* qual);

// The name of record index of s into name (kCramMaxNameLen + 1 bytes),
// NUL-terminated: stored, or made from the file's prefix and the record's
// number; its length, or -1.
int cram_record_name(cram_fd* fd, const cram_slice* s, const cram_record* r, int index, char* name);

// Fills *bam from record index of s: the tag bytes written (RG included), or
// -1.
int cram_to_bam(sam_header* h, cram_fd* fd, cram_slice* s, cram_record* r, int index, BamRecord** bam);

// Readies every block of a slice for decoding.
int cram_slice_uncompress_blocks(cram_fd* fd, cram_compression_header* h, cram_slice* s);

}  // namespace plx
