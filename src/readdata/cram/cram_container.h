// CRAM containers and slices: the in-memory cram_container and cram_slice,
// reading and writing container headers (CRC-32 from format 3.0), reading
// slices, writing a container whole or with its data copied from another
// stream, and the slice cursor calls (rewind, restart,
// slice information). Procedural: 0/-1 or pointer/null, error flags in the
// descriptor, messages on standard error.
#pragma once

#include <cstdint>
#include <cstdio>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_fd.h"

namespace plx {

struct cram_compression_header;
struct cram_slice;
struct cram_slice_header;
struct cram_record;

// Data series whose blocks get their own compression choice.
constexpr int kCramDataSeriesTrials = 47;

// Reference start of the end-of-file container: the letters "EOF".
constexpr int32_t kCramEofRefStart = 4542278;

struct cram_container {
    int32_t length;  // bytes after the header
    int32_t ref_seq_id;
    int32_t ref_seq_start;
    int32_t ref_seq_span;
    int64_t record_counter;
    int64_t num_bases;
    int32_t num_records;
    int32_t num_blocks;
    int32_t num_landmarks;
    int32_t* landmark;  // owned
    int64_t file_position;  // where the header starts, when read
    size_t offset;          // bytes of the header as read, CRC included
    cram_compression_header* comp_hdr;  // decoded, owned
    cram_block* comp_hdr_block;  // owned
    int max_slice;           // entries of slices
    int slice_limit;         // writer: the slices the container may hold
    int curr_slice;
    int curr_slice_records;  // records of the current slice (writer: the per-slice limit)
    int curr_rec;            // current record within it
    int max_rec;             // records the container may hold
    int curr_ctr_rec;        // records it holds
    int multi_ref;           // several references: written as -2, 0, 0
    cram_slice** slices;     // max_slice entries, owned; a writer's grow as slices open
    cram_slice* slice;       // current slice
    cram_method_trials trials[kCramDataSeriesTrials];
    uint32_t crc32;
    // Writer side (cram_encode.h); null on containers that were read.
    struct cram_container_encoder* enc;
};

// Indexes of a slice's output buffers.
enum cram_slice_buffer : int {
    CRAM_BUF_NAMES = 0,   // content id 11
    CRAM_BUF_BASES = 1,   // 0
    CRAM_BUF_QUALS = 2,   // 12
    CRAM_BUF_TAGS = 3,    // 1
    CRAM_BUF_INSERTS = 4, // 13
    CRAM_BUF_SOFT = 5,    // 14
    CRAM_BUF_STANDARD = 6,
    // 6-13: single-tag buffers, made by the decoder when needed
};

constexpr int kCramSliceLookup = 1024;

struct cram_slice {
    cram_slice_header* hdr;  // owned
    cram_block* hdr_block;   // owned
    cram_block** block;      // hdr->num_blocks entries, owned
    cram_block** block_by_id;  // kCramSliceLookup entries (EXTERNAL blocks by content id), or null
    // Without that table (a content id outside it, as tag blocks have): the
    // EXTERNAL blocks in kCramSliceLookup slots, probed from id & (slots - 1);
    // null when there are too many blocks for it.
    cram_block** block_by_hash;
    int hdr_size;   // bytes of the header block in the file
    int data_size;  // bytes of the data blocks in the file
    int last_apos;
    cram_block* out[kCramSliceBuffers];  // owned
    int curr_rec;

    // Decoded records (num_records of the header) and their CIGAR words.
    cram_record* crecs;  // owned
    int crecs_alloc;
    uint32_t* cigar;  // owned
    int cigar_alloc;
    int ncigar;
    // The first decoded record that comes before the one ahead of it in
    // coordinate order, or -1.
    int first_unsorted;

    // Reference window: ref[0] is base ref_start; both ends 1-based and
    // inclusive. ref_fetched: the bases came from the region source and go
    // back to it.
    const char* ref;
    int ref_id;
    int ref_start;
    int ref_end;
    int ref_fetched;

    // Writer: the read features of the records converted so far.
    struct cram_feature* features;  // owned
    int nfeatures;
    int afeatures;

    // Writer, a slice of several references: each run of its records of
    // one reference as (reference id, 1-based start, span), in record
    // order, for the index; kept until the slice is freed. Owned.
    int32_t* ref_runs;
    int nref_runs;
};

// A container for up to slices slices of records_per_slice records; room
// for them is made as they come.
cram_container* cram_new_container(int records_per_slice, int slices);
// Makes room for slice index i of c (below its slice limit); -1 without
// memory.
int cram_container_reserve_slice(cram_container* c, int i);
void cram_free_container(cram_container* c);

cram_slice* cram_new_slice(int32_t content_type, int records);
void cram_free_slice(cram_slice* s);
// Frees everything but the slice, its header and header block.
void cram_free_slice_data(cram_slice* s);
// Frees the slice's records, CIGARs, features and output buffers.
void cram_free_slice_records(cram_slice* s);
void cram_free_slice_header(cram_slice_header* h);

cram_container* cram_read_container(cram_fd* fd);
int cram_write_container_header(cram_fd* fd, cram_container* c);
cram_slice* cram_read_slice(cram_fd* fd);
// A slice's header alone, its data blocks left unread; null with the error
// flags set.
cram_slice_header* cram_read_slice_header(cram_fd* fd);
// 0 when h, the header of slice index of c, lies where c's header says its
// slices lie (on its reference, within its start and span; a container of
// several references holds any). Otherwise -1, with kCramErrContainer set
// and the fault recorded: the walk skips containers by their headers, and
// one that misplaces its slices would lose their reads.
int cram_check_slice(cram_fd* fd, const cram_container* c, int index, const cram_slice_header* h);

int cram_write_container(cram_fd* fd, cram_container* c);
int cram_write_container_copy(cram_fd* fd, cram_container* c, const int64_t* skip, FILE* source);

int cram_rewind_slice(cram_fd* fd, int refid, int pos);
void cram_slice_restart(cram_container* c, cram_slice* s);
int cram_slice_info(cram_container* c, int index, int* refid, int* start, int* span, int* landmark,
                    int* size);
// Reference range k of slice index of an encoded container: the slice's
// own (k 0), or for a slice of several references the range of its k-th
// run of records of one reference. -1 past the last.
int cram_slice_ref_range(cram_container* c, int index, int k, int* refid, int* start, int* span);

int cram_copy_bytes(FILE* source, FILE* dest, int64_t n);
// Appends every container of src (open for reading, standing on its first
// data container) up to its end-of-file container to fd (same version, its
// header written), slice data copied unchanged and record counters taken
// on from fd's; with index, one .crai line per slice (per reference run in
// a slice of several). 0, or -1 with a message and the error flags set.
int cram_merge_file(cram_fd* fd, cram_fd* src, FILE* index);
// Copies the container src stands on, written whole for fd's version, into
// fd as cram_merge_file does (without index lines) and leaves src after it.
// 0, with the container as written (its header, compression header and
// slice headers: no data) in *written when asked for; 1 at src's
// end-of-file container (at the end of its stream for 2.0, which has none:
// a later version's stream without one was cut short); -1 with a message
// and the error flags set.
int cram_copy_container(cram_fd* fd, cram_fd* src, cram_container** written);

// Whether the container is the end-of-file marker.
bool cram_container_is_eof(const cram_container* c);

}  // namespace plx
