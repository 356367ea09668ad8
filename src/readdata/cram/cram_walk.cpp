// The record walk of a CRAM file: container after container, slice after
// slice, with the decode range applied at each level, plus the seeks that
// region reading uses and the running slice-size statistics.
#include "readdata/cram/cram_walk.h"

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/sam_header.h"

namespace plx {

namespace {

// A slice that failed. Failures whose cause is recorded (a codec this
// library lacks, another reference than the file's, records out of order,
// a container that misplaces its slices) are told by the file's reader in
// one message of their own.
void report_slice_failure(const cram_fd* fd, const char* what) {
    if (!(fd->err & (kCramErrLaterCodec | kCramErrRefMismatch | kCramErrUnsorted |
                     kCramErrContainer | kCramErrPastEnd)))
        fprintf(stderr, "%s\n", what);
}

// A pre-sized buffer is a hint: beyond this the decoder grows it itself, so
// a record count from a damaged slice header cannot ask for a huge block.
constexpr int64_t kPresizeMaxBytes = int64_t(64) << 20;

enum class Place { Before, Inside, After };

// Where a container or slice on refid covering [start, start + span) lies
// against the decode range. Several references (-2) or no range: inside.
Place place_of(const cram_fd* fd, int refid, int start, int span) {
    const cram_range& r = fd->range;
    if (r.refid == -2 || refid == -2) return Place::Inside;
    if (cram_ref_rank(refid) < cram_ref_rank(r.refid)) return Place::Before;
    if (cram_ref_rank(refid) > cram_ref_rank(r.refid)) return Place::After;
    // Unmapped reads have no positions to compare.
    if (r.refid < 0) return Place::Inside;
    if (start > r.end) return Place::After;
    if (int64_t(start) + span <= r.start) return Place::Before;
    return Place::Inside;
}

// Counts the current slice's records not yet returned as dropped and frees
// the slice.
void drop_slice(cram_fd* fd, cram_container* c) {
    if (!c || !c->slice) return;
    const int left = c->curr_slice_records - c->curr_rec;
    if (left > 0) cram_count(fd, CRAM_COUNT_DROPPED, left);
    cram_free_slice(c->slice);
    c->slice = nullptr;
}

void drop_container(cram_fd* fd) {
    if (!fd->ctr) return;
    drop_slice(fd, fd->ctr);
    cram_free_container(fd->ctr);
    fd->ctr = nullptr;
}

// The range is exhausted: nothing more is read until a seek.
cram_record* end_of_range(cram_fd* fd) {
    fd->eof = 1;
    fd->out_of_containers = 1;
    return nullptr;
}

// Damaged input past the first container: flagged, so that it never reads
// as a short clean file, and the walk stops until a seek.
cram_record* walk_failed(cram_fd* fd) {
    fd->err |= kCramErrIO;
    drop_container(fd);
    fd->out_of_containers = 1;
    return nullptr;
}

// Byte offset of slice i of a container read from the file, or -1.
int64_t slice_offset(const cram_container* c, int i) {
    if (c->file_position < 0 || i < 0 || i >= c->num_landmarks) return -1;
    return c->file_position + int64_t(c->offset) + c->landmark[i];
}

// Moves the stream to byte at; one that cannot seek back reaches a later
// byte by reading on.
bool seek_to(cram_fd* fd, int64_t at) {
    const int64_t here = ftello(fd->fp);
    if (here == at || cram_seek(fd, at, SEEK_SET) == 0) return true;
    return here >= 0 && at > here && cram_seek(fd, at - here, SEEK_CUR) == 0;
}

// Checks the headers of slices [first, last) of a container that the walk
// passes by its header alone, against that header; the stream is left
// after the last one read. A stream that cannot tell where it is has no
// range to pass anything by.
bool slices_fit(cram_fd* fd, const cram_container* c, int first, int last) {
    if (ftello(fd->fp) < 0) return true;
    for (int i = first; i < last && i < c->num_landmarks; i++) {
        if (!seek_to(fd, slice_offset(c, i))) {
            fd->err |= kCramErrIO;
            return false;
        }
        cram_slice_header* h = cram_read_slice_header(fd);
        if (!h) return false;
        const int rc = cram_check_slice(fd, c, i, h);
        cram_free_slice_header(h);
        if (rc != 0) return false;
    }
    return true;
}

// Passes a container lying before the range, once its slices are seen to
// lie there too: a header whose span was cut short must not lose them.
bool skip_container_body(cram_fd* fd, const cram_container* c) {
    if (c->length == 0) return true;
    const int64_t here = ftello(fd->fp);
    if (!slices_fit(fd, c, 0, c->num_landmarks)) return false;
    if (here < 0 ? cram_seek(fd, c->length, SEEK_CUR) != 0 : !seek_to(fd, here + c->length)) {
        fd->err |= kCramErrIO;
        return false;
    }
    return true;
}

bool read_empty_container(cram_fd* fd, const cram_container* c) {
    if (c->length == 0) return true;
    for (int i = 0; i < c->num_blocks; i++) {
        cram_block* b = cram_read_block(fd);
        if (!b) {
            fd->err |= kCramErrIO;
            return false;
        }
        cram_free_block(b);
    }
    return true;
}

// Reads and decodes the compression header block that follows a container
// header.
bool read_compression_header(cram_fd* fd, cram_container* c) {
    c->comp_hdr_block = cram_read_block(fd);
    if (!c->comp_hdr_block || c->comp_hdr_block->content_type != COMPRESSION_HEADER) {
        fd->err |= kCramErrIO;
        return false;
    }
    c->comp_hdr = cram_decode_compression_header(fd, c->comp_hdr_block);
    if (!c->comp_hdr) {
        fd->err |= kCramErrIO;
        return false;
    }
    return true;
}

// The next container that holds records of the range, its compression
// header decoded; null at the end of the file or the range, or on failure
// (the flags tell which).
cram_container* next_container(cram_fd* fd) {
    for (;;) {
        if (fd->out_of_containers) return nullptr;
        cram_container* c = cram_read_container(fd);
        if (!c) return nullptr;
        if (c->num_records == 0) {
            // The end-of-file marker and other empty containers: their blocks
            // are read, so that a damaged or cut marker is no clean end.
            const bool ok = read_empty_container(fd, c);
            cram_free_container(c);
            if (!ok) return nullptr;
            continue;
        }
        const Place p = place_of(fd, c->ref_seq_id, c->ref_seq_start, c->ref_seq_span);
        if (p == Place::After) {
            // Its first slice lies past the range too, and in a sorted file
            // so does everything after it.
            const bool fits = slices_fit(fd, c, 0, 1);
            cram_free_container(c);
            if (!fits) return nullptr;
            end_of_range(fd);
            return nullptr;
        }
        if (p == Place::Before) {
            const bool ok = skip_container_body(fd, c);
            cram_free_container(c);
            if (!ok) return nullptr;
            continue;
        }
        if (!read_compression_header(fd, c)) {
            cram_free_container(c);
            return nullptr;
        }
        return c;
    }
}

// Reads the container's next slice from where its landmark says it starts.
cram_slice* read_next_slice(cram_fd* fd, cram_container* c) {
    const int64_t want = slice_offset(c, c->curr_slice);
    // A stream that cannot tell its position (a pipe) is read on in order.
    if (want >= 0 && ftello(fd->fp) >= 0 && !seek_to(fd, want)) {
        fd->err |= kCramErrIO;
        return nullptr;
    }
    cram_slice* s = cram_read_slice(fd);
    if (!s) {
        fd->err |= kCramErrIO;
    } else if (cram_check_slice(fd, c, c->curr_slice, s->hdr) != 0) {
        cram_free_slice(s);
        s = nullptr;
    }
    return s;
}

// Records of a file said to be sorted by coordinate must come in that
// order: a region read stops at the first record past its end and passes
// what lies before its start. Checked over each slice decoded and against
// the last record of the last slice decoded before it in the file; false,
// with the fault recorded, when a record comes too early.
bool in_order(cram_fd* fd, const cram_container* c, const cram_slice* s, int index) {
    const int n = s->hdr->num_records;
    if (!fd->coordinate_sorted || n <= 0) return true;
    const int64_t at = slice_offset(c, index);
    // A stream that cannot tell where it is reads on in file order.
    const bool after = fd->order_known && (at < 0 || at > fd->order_slice);
    int bad = s->first_unsorted;
    int32_t prev_ref = 0, prev_pos = 0;
    if (bad > 0) {
        prev_ref = s->crecs[bad - 1].ref_id;
        prev_pos = s->crecs[bad - 1].apos;
    } else if (after && cram_order_key(s->crecs[0].ref_id, s->crecs[0].apos) <
                            cram_order_key(fd->order_ref, fd->order_pos)) {
        bad = 0;
        prev_ref = fd->order_ref;
        prev_pos = fd->order_pos;
    }
    if (bad >= 0) {
        cram_order_fault& f = fd->unsorted;
        f = {};
        if (cram_record_name(fd, s, &s->crecs[bad], bad, f.name) < 0) f.name[0] = 0;
        f.container = c->file_position;
        f.landmark = index < c->num_landmarks ? c->landmark[index] : -1;
        f.ref = s->crecs[bad].ref_id;
        f.pos = s->crecs[bad].apos;
        f.prev_ref = prev_ref;
        f.prev_pos = prev_pos;
        fd->err |= kCramErrUnsorted;
        return false;
    }
    fd->order_known = 1;
    fd->order_slice = at;
    fd->order_ref = s->crecs[n - 1].ref_id;
    fd->order_pos = s->crecs[n - 1].apos;
    return true;
}

// Records placed at or past the end of a reference whose reads must lie
// within it: the slice that holds one is refused, whatever the range asks,
// with the fault recorded. One compare a record, when any reference asks.
bool within_ends(cram_fd* fd, const cram_slice* s) {
    const std::vector<uint8_t>& refs = fd->past_end_refs;
    if (refs.empty() || !fd->header) return true;
    for (int i = 0; i < s->hdr->num_records; ++i) {
        const cram_record& r = s->crecs[i];
        if (r.ref_id < 0 || size_t(r.ref_id) >= refs.size() || !refs[size_t(r.ref_id)] ||
            r.ref_id >= fd->header->nref) {
            continue;
        }
        const uint32_t length = fd->header->ref[r.ref_id].len;
        if (length == 0 || r.apos <= 0 || uint32_t(r.apos) <= length) continue;
        cram_past_end_fault& f = fd->past_end;
        f = {};
        if (cram_record_name(fd, s, &s->crecs[i], i, f.name) < 0) f.name[0] = 0;
        f.ref = r.ref_id;
        f.pos = r.apos;
        f.length = length;
        fd->err |= kCramErrPastEnd;
        return false;
    }
    return true;
}

void make_current(cram_container* c, cram_slice* s, int index) {
    c->slice = s;
    c->curr_slice = index + 1;
    c->curr_rec = 0;
    c->curr_slice_records = s->hdr->num_records;
    s->curr_rec = 0;
    s->last_apos = s->hdr->ref_seq_start;
}

// The first record at or after the slice's cursor that the range accepts;
// null when the slice is used up or the range ends in it.
cram_record* next_in_slice(cram_fd* fd, cram_container* c, cram_slice* s) {
    const cram_range& range = fd->range;
    while (c->curr_rec < c->curr_slice_records) {
        cram_record* r = &s->crecs[c->curr_rec];
        bool skip = false;
        if (range.refid == -1) {
            skip = r->ref_id >= 0;
        } else if (range.refid >= 0) {
            if (r->ref_id >= 0 && r->ref_id < range.refid) {
                skip = true;
            } else if (r->ref_id != range.refid || r->apos > range.end) {
                drop_slice(fd, c);
                end_of_range(fd);
                return nullptr;
            } else {
                // A record without reference span still covers its first
                // base: its aend lies before it.
                skip = std::max(r->aend, r->apos) < range.start;
            }
        }
        c->curr_rec++;
        s->curr_rec = c->curr_rec;
        if (!skip) return r;
        cram_count(fd, CRAM_COUNT_SKIPPED, 1);
    }
    return nullptr;
}

}  // namespace

cram_record* cram_next_record(cram_fd* fd) {
    for (;;) {
        cram_container* c = fd->ctr;
        if (c && c->slice) {
            if (cram_record* r = next_in_slice(fd, c, c->slice)) return r;
            if (fd->out_of_containers) return nullptr;
            cram_free_slice(c->slice);
            c->slice = nullptr;
        }
        if (fd->out_of_containers) return nullptr;
        if (c && c->curr_slice >= c->num_landmarks) {
            cram_free_container(c);
            fd->ctr = c = nullptr;
        }
        if (!c) {
            // The flags of the last read tell an end from a failure; a
            // container that cannot be read is flagged by its reader.
            c = next_container(fd);
            if (!c) return fd->err ? walk_failed(fd) : nullptr;
            c->curr_slice = 0;
            c->curr_rec = c->curr_slice_records = 0;
            fd->ctr = c;
        }
        const int index = c->curr_slice;
        cram_slice* s = read_next_slice(fd, c);
        if (!s) return walk_failed(fd);
        c->curr_slice = index + 1;
        const Place p = place_of(fd, s->hdr->ref_seq_id, s->hdr->ref_seq_start, s->hdr->ref_seq_span);
        if (p != Place::Inside) {
            cram_count(fd, CRAM_COUNT_DROPPED, s->hdr->num_records);
            cram_free_slice(s);
            if (p == Place::After) return end_of_range(fd);
            continue;
        }
        if (cram_decode_slice(fd, c, s, fd->header) != 0 || !in_order(fd, c, s, index) ||
            !within_ends(fd, s)) {
            report_slice_failure(fd, "Failure to decode slice");
            cram_free_slice(s);
            return walk_failed(fd);
        }
        make_current(c, s, index);
    }
}

int cram_get_bam_record(cram_fd* fd, BamRecord** bam) {
    cram_record* r = cram_next_record(fd);
    if (!r) return -1;
    cram_container* c = fd->ctr;
    return cram_to_bam(fd->header, fd, c->slice, r, c->curr_rec - 1, bam);
}

int cram_seek_to_slice(cram_fd* fd, int64_t containerOffset, int slice, int byOffset) {
    cram_container* c = fd->ctr;
    const bool same = c && c->file_position == containerOffset;
    if (!same) {
        if (cram_seek(fd, containerOffset, SEEK_SET) != 0) return -1;
        drop_container(fd);
        c = cram_read_container(fd);
        if (!c) {
            fd->err |= kCramErrIO;
            return -1;
        }
        if (!read_compression_header(fd, c)) {
            cram_free_container(c);
            return -1;
        }
        fd->ctr = c;
        c->curr_slice = 0;
        c->curr_rec = c->curr_slice_records = 0;
    }
    int index = slice;
    if (byOffset) {
        index = -1;
        for (int i = 0; i < c->num_landmarks; i++) {
            if (c->landmark[i] == slice) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            fprintf(stderr,
                    "slice offset within container does not match to numbers in landmarks: container "
                    "offset %lld, slice offset %d\n",
                    static_cast<long long>(containerOffset), slice);
            fd->err |= kCramErrIO;
            return -1;
        }
    }
    if (index < 0 || index >= c->num_landmarks) {
        fd->err |= kCramErrUsage;
        return -1;
    }
    fd->out_of_containers = 0;
    if (same && c->slice && c->curr_slice == index + 1) {
        // Restarting the slice in hand costs no I/O.
        cram_count(fd, CRAM_COUNT_REWIND_SLICES, 1);
        cram_slice_restart(c, c->slice);
        return 0;
    }
    drop_slice(fd, c);
    // A slice that fails leaves its container current without a slice, or
    // none current when the container was read for this seek.
    auto fail = [&]() {
        fd->err |= kCramErrIO;
        if (!same) drop_container(fd);
        return -1;
    };
    if (cram_seek(fd, slice_offset(c, index), SEEK_SET) != 0) return fail();
    cram_slice* s = cram_read_slice(fd);
    if (s && cram_check_slice(fd, c, index, s->hdr) != 0) {
        cram_free_slice(s);
        s = nullptr;
    }
    if (!s) {
        report_slice_failure(fd, "failed to read slice");
        return fail();
    }
    if (cram_decode_slice(fd, c, s, fd->header) != 0 || !in_order(fd, c, s, index) ||
        !within_ends(fd, s)) {
        report_slice_failure(fd, "failed to decode slice");
        cram_free_slice(s);
        return fail();
    }
    make_current(c, s, index);
    return 0;
}

int cram_seek_to_range(cram_fd* fd, cram_range* range) {
    cram_index_node* e = cram_index_query(fd->index, fd->index_sz, range->refid, range->start, nullptr);
    if (!e) return -1;
    if (cram_seek(fd, e->offset, SEEK_SET) != 0) {
        // A stream that cannot seek back (a pipe) may still reach a later
        // entry by reading on from where it is.
        const int64_t here = ftello(fd->fp);
        if (here < 0 || cram_seek(fd, e->offset - here, SEEK_CUR) != 0) return -1;
    }
    drop_container(fd);
    fd->out_of_containers = 0;
    return 0;
}

void cram_slice_presize(cram_fd* fd, cram_slice* s) {
    const int64_t seen = fd->slice_stats.records.load(std::memory_order_relaxed);
    const int n = s->hdr ? s->hdr->num_records : 0;
    if (seen <= 0 || n <= 0) return;
    const double x = double(n) / double(seen) * (1.0 + fd->growth_factor);
    auto size_for = [&](int64_t total) {
        const double want = std::floor(double(total) * x);
        return want > double(kPresizeMaxBytes) ? kPresizeMaxBytes : int64_t(want);
    };
    if (!s->cigar) {
        const int64_t ops = size_for(fd->slice_stats.cigar_ops.load(std::memory_order_relaxed) * 4) / 4;
        if (ops > 0) {
            s->cigar = static_cast<uint32_t*>(malloc(size_t(ops) * sizeof(uint32_t)));
            s->cigar_alloc = s->cigar ? int(ops) : 0;
            s->ncigar = 0;
        }
    }
    for (int i = 0; i < kCramSliceBuffers; i++) {
        cram_block* b = s->out[i];
        if (!b || b->byte != 0) continue;
        const int64_t bytes = size_for(fd->slice_stats.buffer_bytes[i].load(std::memory_order_relaxed));
        if (bytes <= 0 || size_t(bytes) <= b->alloc) continue;
        auto* data = static_cast<unsigned char*>(malloc(size_t(bytes)));
        if (!data) continue;
        free(b->data);
        b->data = data;
        b->alloc = size_t(bytes);
    }
}

void cram_slice_stats_update(cram_fd* fd, cram_slice* s) {
    cram_slice_stats& st = fd->slice_stats;
    st.records.fetch_add(s->hdr ? s->hdr->num_records : 0, std::memory_order_relaxed);
    st.cigar_ops.fetch_add(s->ncigar, std::memory_order_relaxed);
    for (int i = 0; i < kCramSliceBuffers; i++) {
        if (s->out[i]) st.buffer_bytes[i].fetch_add(int64_t(s->out[i]->byte), std::memory_order_relaxed);
    }
}

}  // namespace plx
