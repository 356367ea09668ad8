// Records written to a CRAM file, grouped as they come: a copy of each joins
// the current slice of the current container; slices end when full or at a
// change of reference, containers when they hold their slices or the
// reference changes (unless slices hold several references), and full
// containers are encoded and written.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_ref_hooks.h"

namespace plx {

namespace {

// Record slots a new record array starts with; it doubles as records come.
constexpr int kFirstRecordRoom = 256;

cram_container* new_write_container(cram_fd* fd) {
    cram_container* c = cram_new_container(fd->reads_per_slice, fd->slices_per_container);
    if (!c) return nullptr;
    if (cram_new_container_encoder(fd, c) != 0) {
        cram_free_container(c);
        return nullptr;
    }
    c->record_counter = fd->record_counter;
    return c;
}

// The open slice is the one in the slot at curr_slice.
bool slice_open(const cram_container* c) {
    return c->slice && c->curr_slice < c->max_slice && c->slices[c->curr_slice] == c->slice;
}

// A container's record array, a spare one when the file has any; it is as
// long as the records it held, and grows with the container's records.
bool take_record_array(cram_fd* fd, cram_container_encoder* enc) {
    cramMutexLock(fd->list_lock);
    cram_spare_records* node = fd->spare_records;
    if (node) fd->spare_records = node->next;
    cramMutexUnlock(fd->list_lock);
    if (node) {
        enc->bams = node->records;
        enc->bams_alloc = node->count;
        free(node);
        return true;
    }
    enc->bams = static_cast<BamRecord**>(calloc(kFirstRecordRoom, sizeof(BamRecord*)));
    enc->bams_alloc = enc->bams ? kFirstRecordRoom : 0;
    return enc->bams != nullptr;
}

// Room for record index i of the container (below its record limit).
bool reserve_record(cram_container* c, int i) {
    cram_container_encoder* enc = c->enc;
    if (i < enc->bams_alloc) return true;
    const int64_t doubled = std::max<int64_t>(int64_t(enc->bams_alloc) * 2, int64_t(i) + 1);
    const int room = int(std::min<int64_t>(doubled, c->max_rec));
    if (room <= i) return false;
    auto* grown = static_cast<BamRecord**>(realloc(enc->bams, size_t(room) * sizeof(BamRecord*)));
    if (!grown) return false;
    for (int k = enc->bams_alloc; k < room; k++) grown[k] = nullptr;
    enc->bams = grown;
    enc->bams_alloc = room;
    return true;
}

int flush_failed(cram_fd* fd, cram_container* c) {
    if (fd->ctr == c) fd->ctr = nullptr;
    cram_free_container(c);
    return -1;
}

}  // namespace

int cram_flush_container(cram_fd* fd, cram_container* c) {
    if (cram_refresh_container_ref(fd, c, 0, 1) != 0) return -1;
    if (cram_encode_container(fd, c) != 0) return -1;
    return cram_write_container(fd, c);
}

int cram_put_record(cram_fd* fd, const BamRecord* b) {
    if (fd->mode != 'w') {
        fd->err |= kCramErrUsage;
        return -1;
    }
    cram_container* c = fd->ctr;
    if (!c) {
        c = new_write_container(fd);
        if (!c) {
            fd->err |= kCramErrMemory;
            return -1;
        }
        fd->ctr = c;
    }
    cram_container_encoder* enc = c->enc;
    const int per_slice = c->curr_slice_records;
    const int in_slice = slice_open(c) ? c->slice->hdr->num_records : 0;
    if (!slice_open(c) || in_slice >= per_slice || (b->tid != enc->curr_ref && enc->curr_ref != -2)) {
        bool wish = fd->multi_ref_per_slice == 1;
        if (fd->multi_ref_per_slice == -1) {
            const int small = per_slice / 4 + 10;
            if (in_slice < small && fd->last_slice != 0 && fd->last_slice < small && !fd->embed_ref) {
                wish = true;
                if (fd->verbose && !c->multi_ref) fprintf(stderr, "Multi-ref enabled for this container\n");
            }
        }
        const int mark = enc->slice_rec_mark;
        const bool new_slice =
            fd->version < 0x200 || !slice_open(c) || in_slice >= per_slice || fd->multi_ref_per_slice != 1;
        if (new_slice) {
            if (enc->curr_ref == -2) enc->curr_ref = b->tid;
            if (slice_open(c)) c->curr_slice++;
            if (c->curr_slice >= c->slice_limit || (b->tid != enc->curr_ref && !c->multi_ref)) {
                if (fd->verbose) {
                    fprintf(stderr, "Flush container %d/%d..%d\n", enc->curr_ref, enc->first_base, enc->max_apos);
                }
                if (cram_flush_container(fd, c) != 0) return flush_failed(fd, c);
                cram_free_container(c);
                fd->ctr = nullptr;
                c = new_write_container(fd);
                if (!c) {
                    fd->err |= kCramErrMemory;
                    return -1;
                }
                fd->ctr = c;
                enc = c->enc;
                enc->curr_ref = b->tid;
            }
            enc->first_base = enc->last_base = enc->last_pos = b->pos + 1;
            cram_slice* s = cram_container_reserve_slice(c, c->curr_slice) == 0
                                ? cram_new_slice(MAPPED_SLICE, per_slice)
                                : nullptr;
            if (!s) {
                fd->err |= kCramErrMemory;
                return -1;
            }
            c->slices[c->curr_slice] = s;
            c->slice = s;
            if (c->multi_ref) {
                s->hdr->ref_seq_id = -2;
                s->hdr->ref_seq_start = 0;
                s->last_apos = 1;
            } else {
                s->hdr->ref_seq_id = b->tid;
                s->hdr->ref_seq_start = b->pos + 1;
                s->last_apos = b->pos + 1;
            }
            s->hdr->num_records = 0;
        }
        if (wish) {
            fd->multi_ref_per_slice = 1;
            c->multi_ref = 1;
            enc->pos_sorted = 0;
        }
        fd->last_slice = in_slice - mark;
        enc->slice_rec_mark = new_slice ? 0 : in_slice;
        enc->curr_ref = b->tid;
    }

    if (c->curr_ctr_rec >= c->max_rec) {
        fd->err |= kCramErrOther;
        return -1;
    }
    if ((!enc->bams && !take_record_array(fd, enc)) || !reserve_record(c, c->curr_ctr_rec)) {
        fd->err |= kCramErrMemory;
        return -1;
    }
    BamRecord*& slot = enc->bams[c->curr_ctr_rec];
    if (slot) {
        if (!bam_record_copy(slot, b)) {
            fd->err |= kCramErrMemory;
            return -1;
        }
    } else {
        slot = bam_record_dup(b);
        if (!slot) {
            fd->err |= kCramErrMemory;
            return -1;
        }
    }
    c->slice->hdr->num_records++;
    c->curr_ctr_rec++;
    fd->record_counter++;
    return 0;
}

int cram_flush(cram_fd* fd) {
    if (fd->mode != 'w' || !fd->ctr) return 0;
    cram_container* c = fd->ctr;
    if (slice_open(c)) c->curr_slice++;
    if (cram_flush_container(fd, c) != 0) return flush_failed(fd, c);
    // Written: later records start a new container.
    fd->ctr = nullptr;
    cram_free_container(c);
    return 0;
}

}  // namespace plx
