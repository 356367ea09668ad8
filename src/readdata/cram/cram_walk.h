// Walking a CRAM file record by record: containers and slices read and
// decoded as they are reached, the decode range applied (what lies wholly
// before it skipped, the first thing past it ending the walk, once the
// slices are seen to lie where their container's header says), records
// of a file said to be sorted by coordinate held to that order, and the
// random access that region reading needs: seeking to one slice of one
// container, or to the .crai entry of a range. Procedural: 0/-1 or null with
// the descriptor's error flags set on failure; messages on standard error.
#pragma once

#include <cstdint>

namespace plx {

struct cram_fd;
struct cram_range;
struct cram_record;
struct cram_slice;
struct BamRecord;

// The next record inside the decode range, valid until the walk moves to
// another slice; null at the end of the file or the range, or on failure
// (the error flags tell which).
cram_record* cram_next_record(cram_fd* fd);

// cram_next_record converted into *bam (allocated when null): 0 or more, or
// -1 when there is no record.
int cram_get_bam_record(cram_fd* fd, BamRecord** bam);

// Makes slice `slice` of the container at byte offset containerOffset the
// current one, decoded and ready from its first record. With byOffset the
// slice is named by its landmark (its offset from the end of the container
// header). Restarting the slice already current reads nothing.
int cram_seek_to_slice(cram_fd* fd, int64_t containerOffset, int slice, int byOffset);

// Positions the file on the container of the .crai entry for (refid, start)
// of a 1-based range; -1 when the descriptor has no entry for it.
int cram_seek_to_range(cram_fd* fd, cram_range* range);

// Running totals of decoded slices, and buffers of a new slice pre-sized
// from them.
void cram_slice_presize(cram_fd* fd, cram_slice* s);
void cram_slice_stats_update(cram_fd* fd, cram_slice* s);

}  // namespace plx
