// The .crai index of a CRAM file: loading its lines into a per-reference
// tree of cram_index_node, finding the entry for a position, building the
// index of an existing file, writing lines and comparing two loaded indexes.
// Procedural like the rest of the library: 0 or a pointer on success, -1 or
// null on failure, messages on stderr. Only gzipFile and cramGzipFile throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace plx {

struct cram_fd;

// One .crai entry, or the top-level node of one reference (start INT_MIN,
// end INT_MAX) whose children are that reference's entries. An entry whose
// range lies inside an earlier one is that entry's child.
struct cram_index_node {
    int nslice;             // number of children
    int nalloc;             // allocated children
    cram_index_node* e;     // children, owned
    int refid;
    int start;              // 1-based
    int end;                // inclusive: start + span - 1
    int slice;              // slice offset from the end of the container header
    int len;                // slice size in bytes
    int64_t offset;         // container offset from the start of the file
};

// Loads path + ".crai" (gzip, BGZF or plain text) into *index, an array of
// *nindex slots indexed by reference id + 1 (slot 0 holds the unmapped
// reads). Does nothing when *index is already set. An unreadable, damaged or
// malformed file fails; nothing is kept then.
int cram_index_load(cram_index_node** index, int* nindex, const char* path);

// Frees the array and every nested child; null is allowed.
void cram_index_free(cram_index_node* index, int nindex);

// The entry for 1-based pos of refid (-1: unmapped reads): the first child
// of `from` (the reference's top-level node when null) that covers pos, else
// the one before the first that starts after pos, else the last. Null when
// there is nothing to search.
cram_index_node* cram_index_query(cram_index_node* index, int nindex, int refid, int pos,
                                  cram_index_node* from);

// One .crai line for an entry, NUL-terminated, into buf of size bytes;
// returns its length (without the NUL), or -1 when it does not fit.
int cram_index_format_line(char* buf, size_t size, int refid, int start, int span, int64_t offset,
                           int slice, int len);

// Appends one .crai line to a text stream; 0, or -1 when the write fails.
int cram_index_write_line(FILE* fp, int refid, int start, int span, int64_t offset, int slice,
                          int len);

// Where a record ends for the .crai line of its run in a slice of several
// references (1-based): its alignment end, but a record without reference
// span still covers its first base, as samtools indexes it.
inline int64_t cram_index_record_end(int64_t apos, int64_t aend) {
    return aend > apos ? aend : apos;
}

// Where a slice of a file lies: its container's offset and its landmark
// (from the end of the container header), as a .crai line names it, and
// where its reads lie: reference (-2: several), 1-based start and span.
struct cram_slice_address {
    int64_t container;
    int32_t landmark;
    int32_t refid, start, span;
};

// The slices of the data containers with records of the local file fd reads,
// in file order, from offset start (its first data container) to its
// end-of-file container, each checked against its container's header
// (cram_check_slice). Only container and slice headers are read, through a
// stream of the file's own with a small buffer. 0; 1 for a file that is not
// local (nothing read); -1 when a header cannot be read, disagrees with a
// slice's, or the data ends without an end-of-file container (fd's error
// flags set).
int cram_file_slices(cram_fd* fd, int64_t start, std::vector<cram_slice_address>* out);

// 0 unless fd's header says its file is sorted by coordinate and these of
// its slices are not in that order (by reference, then start; a slice of
// several references has no place of its own): a region read, through the
// walk or the index, would then miss reads. Then -1 with kCramErrUnsorted
// set and the slice recorded. The slices are taken in file order (the lines
// of one slice of several references in coordinate order).
int cram_check_slice_order(cram_fd* fd, std::vector<cram_slice_address> slices);

// Writes path + ".crai" for the file open in fd, which must stand on its
// first data container: one line per slice, or per run of one reference in
// a slice of several, then the text is gzip-compressed in place. 0, or -1
// with the error flags set (a file that cannot be created: perror of its
// name). A failed build leaves no .crai behind. No reference is needed.
int cram_index_build(cram_fd* fd, const char* path);

// Compresses the file src with gzip into dst (src + ".gz" when dst is null);
// src == dst replaces the file by its compressed form. The output appears
// under its name only when complete. Returns 0; throws std::runtime_error
// ("Failed to open file ...", "Failed to write to file ...") on failure.
int gzipFile(const char* src, const char* dst);
// The same, for the CRAM library's own callers.
int cramGzipFile(const char* src, const char* dst);

// Compares two loaded indexes of nindex slots, printing the differences to
// out; 0 when equal. Offsets may differ by one constant shift (files whose
// headers differ in size).
int cram_api_index_compare(cram_index_node* a, cram_index_node* b, int nindex, FILE* out);

}  // namespace plx
