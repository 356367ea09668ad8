// The flat calls through which the CRAM handle, index and reference classes
// drive the library: descriptors, headers, records, ranges and the .crai.
// Positions are 0-based here and 1-based inside the library. Procedural:
// 0 (or a pointer) on success, -1 (or null) on failure, the descriptor's
// error flags telling what failed; nothing here throws.
#pragma once

#include <cstdint>
#include <cstdio>

namespace plx {

struct BamHeader;
struct BamRecord;
struct cram_container;
struct cram_container_fault;
struct cram_fd;
struct cram_index_node;
struct cram_order_fault;
struct cram_past_end_fault;
struct cram_ref_list;
struct sam_header;
class CramRef;

// True when 26 bytes of a local file can be read and begin with "CRAM".
bool cram_api_is_cram(const char* path);

cram_fd* cram_api_open(const char* path, const char* mode);
int cram_api_close(cram_fd* fd);
// A second reader of fd's open file, for another thread: its own position,
// the parent's .crai entries (shared) and decoding options; its counters go
// to the parent's when it is closed. Null when the file is no regular file.
cram_fd* cram_api_dup(cram_fd* fd, const char* path);

// 1 when a file being read ends with the end-of-file container, 0 when it
// does not, -1 when that cannot be told (a version without it, a stream).
int cram_api_has_eof_marker(cram_fd* fd);

int cram_api_error_flags(cram_fd* fd);
const char* cram_api_strerror(cram_fd* fd);
// Failures of reading that are no damage of the file: the method of the
// CRAM 3.1 codec a block needs, or 0; whether a slice's reference bases had
// another MD5 than the file records (its reference's name, "?" when the
// header lacks it, and its first and last base).
int cram_api_later_codec(cram_fd* fd);
bool cram_api_reference_mismatch(cram_fd* fd, const char** name, int* first, int* last);
// What the failures that name their cause met, or null: records or slices
// out of coordinate order in a file said to be sorted; a container whose
// header disagrees with one of its slices'.
const cram_order_fault* cram_api_unsorted(cram_fd* fd);
const cram_container_fault* cram_api_bad_container(cram_fd* fd);
// Every record that reference id places must lie within its length: a
// slice decoded that holds one past its end fails, and cram_api_past_end
// tells which. Duplicates made after keep it.
void cram_api_refuse_past_end(cram_fd* fd, int id);
const cram_past_end_fault* cram_api_past_end(cram_fd* fd);
// The name the header gives reference id, or null.
const char* cram_api_ref_name(cram_fd* fd, int id);

// Sets an option by its exact name (verbose, decode_md, ignore_md5,
// reads_per_slice, slices_per_container, range, embed_ref, no_ref,
// use_bzip2, use_rans, use_lzma, multi_ref_per_slice, version, prefix,
// ignore_crc32, compression_level); -1 for an unknown name or a refused
// value. Integers are passed as int, version and prefix as const char*,
// range as cram_range*.
int cram_api_set_option(cram_fd* fd, const char* name, ...);

int cram_api_seek(cram_fd* fd, int64_t offset, int whence);
int64_t cram_api_tell(cram_fd* fd);

// Sets the decode range to [start, end) of refid (-1: the unmapped reads)
// and seeks to its .crai entry; returns the seek's result (-1 also when the
// descriptor has no entries; the range is set either way).
int cram_api_set_range(cram_fd* fd, int refid, int start, int end);
// Restarts the slice being decoded when it covers pos of refid (1), else 0;
// the range becomes (refid, pos, to the end of the reference) either way.
int cram_api_rewind_slice(cram_fd* fd, int refid, int pos);
int cram_api_seek_to_index_entry(cram_fd* fd, cram_index_node* entry, int byOffset);
int cram_api_seek_to_slice(cram_fd* fd, int64_t containerOffset, int slice, int byOffset);

// The next record of the range into *rec (allocated when null): 0 or more,
// or -1 at the end of the data or on an error (the error flags tell which).
int cram_api_get_record(cram_fd* fd, BamRecord** rec);

// Hands the loaded .crai to the descriptor (not owned) for range seeks.
void cram_api_set_index(cram_fd* fd, cram_index_node* index, int nindex);
int cram_api_index_load(cram_index_node** index, int* nindex, const char* path);
void cram_api_index_free(cram_index_node* index, int nindex);
cram_index_node* cram_api_index_query(cram_index_node* index, int nindex, int refid, int pos,
                                      cram_index_node* from);
// Writes path + ".crai" for the file open in fd (positioned on its first
// data container) and compresses it in place; 0, or non-zero on failure.
int cram_api_index_build(cram_fd* fd, const char* path);

// The .crai fields of slice i of c, the start 0-based; -1 past the slices.
int cram_api_slice_info(cram_fd* fd, cram_container* c, int i, int* refid, int* start, int* span,
                        int* landmark, int* size);
// The reference range of .crai line k of slice i of an encoded container,
// the start 0-based: one line per slice, or per run of records of one
// reference in a slice of several. -1 past the slice's lines.
int cram_api_slice_ref_range(cram_fd* fd, cram_container* c, int i, int k, int* refid, int* start, int* span);

int cram_api_set_header(cram_fd* fd, sam_header* h);
// The descriptor's header, still owned by it.
sam_header* cram_api_get_header(cram_fd* fd);
sam_header* cram_api_read_header(cram_fd* fd);
int cram_api_write_header(cram_fd* fd, sam_header* h);
void cram_api_header_free(sam_header* h);
// A new BamHeader (text, reference names and lengths) of a parsed header.
BamHeader* cram_api_header_to_bam(sam_header* h);
// The BamHeader's text parsed; null when it is malformed.
sam_header* cram_api_header_from_bam(const BamHeader* h);

cram_ref_list* cram_api_set_ref_provider(cram_fd* fd, CramRef* r);

// ---- Writing ----
// Why readers could not give rec back as it is once written to fd, or null.
const char* cram_api_unstorable(cram_fd* fd, const BamRecord* rec);
// cram_put_record: a copy of rec joins the current container.
int cram_api_put_record(cram_fd* fd, const BamRecord* rec);
// Closes the open slice, encodes and writes the current container.
int cram_api_flush(cram_fd* fd);
// The current container (still owned by fd), or null.
cram_container* cram_api_get_container(cram_fd* fd);
// fd forgets its current container: the caller owns it now and must encode
// it (on any thread), write it in order and free it.
void cram_api_detach_container(cram_fd* fd);
int cram_api_container_curr_slice(cram_container* c);
bool cram_api_container_full(cram_container* c);
// Counts the open slice as used and refreshes the container's reference
// window for its first record.
int cram_api_close_slice(cram_fd* fd, cram_container* c);
int cram_api_encode_container(cram_fd* fd, cram_container* c);
// Container header, compression header, slice headers and data.
int cram_api_write_container(cram_fd* fd, cram_container* c);
// A reader of the containers that a writer of fd's version wrote alone to
// source (a shard file: no file definition, no header), standing on the
// first; it takes source, which cram_api_close closes. Null on failure,
// source then still the caller's.
cram_fd* cram_api_open_containers(FILE* source, const char* path, cram_fd* fd);
// Copies src's next container into fd, renumbered for fd's record counter,
// its slice data copied as it is: 0, with the container as written (no
// data) in *written when asked for; 1 at src's end-of-file container; -1
// on failure (the error flags of fd or src tell what failed).
int cram_api_copy_container(cram_fd* fd, cram_fd* src, cram_container** written);
void cram_api_container_free(cram_container* c);
// cram_merge_file: src's containers appended to fd, with .crai lines to
// index when it is not null.
int cram_api_merge_file(cram_fd* fd, cram_fd* src, FILE* index);

}  // namespace plx
