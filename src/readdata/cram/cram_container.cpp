// CRAM containers and slices: header I/O, slice reading, the two ways of
// writing a container and the slice cursor calls.
#include "readdata/cram/cram_container.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/crc32.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"

namespace plx {

namespace {

// Slots for slices a new container starts with; more are made as slices
// open, so that a large slice limit costs nothing up front.
constexpr int kFirstSliceRoom = 16;

// Content ids of the six standard output buffers, in cram_slice_buffer order.
constexpr int32_t kStandardBufferIds[CRAM_BUF_STANDARD] = {11, 0, 12, 1, 13, 14};

// Reads the header fields of a container while keeping the CRC-32 of the
// bytes as they stand in the file.
struct HeaderReader {
    cram_fd* fd;
    uint32_t crc = 0;
    size_t bytes = 0;

    bool itf8(int32_t* v) {
        unsigned char buf[5];
        const int n = cram_itf8_read(fd, v, buf);
        if (n < 0) return false;
        add(buf, n);
        return true;
    }
    bool ltf8(int64_t* v) {
        unsigned char buf[9];
        uint64_t value = 0;
        const int n = cram_ltf8_read(fd, &value, buf);
        if (n < 0) return false;
        add(buf, n);
        *v = int64_t(value);
        return true;
    }
    void add(const unsigned char* p, int n) {
        crc = uint32_t(crc32_dispatch(crc, p, n));
        bytes += size_t(n);
    }
};

int write_all(cram_fd* fd, const void* p, size_t n) {
    if (n > 0 && fwrite(p, 1, n, fd->fp) != n) {
        fd->err |= kCramErrIO;
        fd->saved_errno = errno;
        return -1;
    }
    return 0;
}

int flush_stream(cram_fd* fd) {
    if (fflush(fd->fp) != 0) {
        fd->err |= kCramErrIO;
        fd->saved_errno = errno;
        return -1;
    }
    return 0;
}

int write_slice_data_blocks(cram_fd* fd, cram_slice* s) {
    const int n = s->hdr ? s->hdr->num_blocks : 0;
    for (int i = 0; i < n; i++) {
        if (!s->block || !s->block[i]) continue;
        if (cram_write_block(fd, s->block[i]) != 0) return -1;
    }
    return 0;
}

int count_slices(const cram_container* c) {
    return c->curr_slice < c->max_slice ? c->curr_slice : c->max_slice;
}

}  // namespace

bool cram_container_is_eof(const cram_container* c) {
    return c->num_records == 0 && c->ref_seq_id == -1 && c->ref_seq_start == kCramEofRefStart;
}

cram_container* cram_new_container(int records_per_slice, int slices) {
    if (records_per_slice < 0 || slices < 0) return nullptr;
    auto* c = new (std::nothrow) cram_container();
    if (!c) return nullptr;
    c->slice_limit = slices;
    c->curr_slice_records = records_per_slice;
    c->max_rec = int(int64_t(records_per_slice) * slices > INT_MAX ? INT_MAX
                                                                      : records_per_slice * slices);
    c->file_position = -1;
    if (slices > 0 && cram_container_reserve_slice(c, std::min(slices, kFirstSliceRoom) - 1) != 0) {
        delete c;
        return nullptr;
    }
    return c;
}

int cram_container_reserve_slice(cram_container* c, int i) {
    if (i < c->max_slice) return 0;
    if (i < 0 || i >= c->slice_limit) return -1;
    const int64_t doubled = std::max<int64_t>(int64_t(c->max_slice) * 2, int64_t(i) + 1);
    const int room = int(std::min<int64_t>(doubled, c->slice_limit));
    auto* grown = static_cast<cram_slice**>(realloc(c->slices, size_t(room) * sizeof(cram_slice*)));
    if (!grown) return -1;
    for (int k = c->max_slice; k < room; k++) grown[k] = nullptr;
    c->slices = grown;
    c->max_slice = room;
    return 0;
}

void cram_free_container(cram_container* c) {
    if (!c) return;
    cram_free_container_encoder(c);
    free(c->landmark);
    cram_free_compression_header(c->comp_hdr);
    cram_free_block(c->comp_hdr_block);
    bool current_in_array = false;
    for (int i = 0; i < c->max_slice && c->slices; i++) {
        if (c->slices[i] == c->slice) current_in_array = true;
        cram_free_slice(c->slices[i]);
    }
    if (!current_in_array) cram_free_slice(c->slice);
    free(c->slices);
    delete c;
}

void cram_free_slice_header(cram_slice_header* h) {
    if (!h) return;
    free(h->block_content_ids);
    free(h);
}

cram_slice* cram_new_slice(int32_t content_type, int records) {
    (void)records;  // room for decoded records is made by the record decoder
    auto* s = static_cast<cram_slice*>(calloc(1, sizeof(cram_slice)));
    if (!s) return nullptr;
    s->hdr = static_cast<cram_slice_header*>(calloc(1, sizeof(cram_slice_header)));
    bool ok = s->hdr != nullptr;
    if (ok) {
        s->hdr->content_type = content_type;
        s->hdr->ref_base_id = -1;
    }
    for (int i = 0; ok && i < CRAM_BUF_STANDARD; i++) {
        s->out[i] = cram_new_block(EXTERNAL, kStandardBufferIds[i]);
        ok = s->out[i] != nullptr;
    }
    if (!ok) {
        cram_free_slice(s);
        return nullptr;
    }
    return s;
}

void cram_free_slice_data(cram_slice* s) {
    if (!s) return;
    if (s->block) {
        const int n = s->hdr ? s->hdr->num_blocks : 0;
        for (int i = 0; i < n; i++) cram_free_block(s->block[i]);
        free(s->block);
        s->block = nullptr;
    }
    free(s->block_by_id);
    s->block_by_id = nullptr;
    free(s->block_by_hash);
    s->block_by_hash = nullptr;
    cram_free_slice_records(s);
}

void cram_free_slice_records(cram_slice* s) {
    free(s->crecs);
    s->crecs = nullptr;
    s->crecs_alloc = 0;
    free(s->cigar);
    s->cigar = nullptr;
    s->cigar_alloc = s->ncigar = 0;
    free(s->features);
    s->features = nullptr;
    s->nfeatures = s->afeatures = 0;
    for (cram_block*& b : s->out) {
        cram_free_block(b);
        b = nullptr;
    }
}

void cram_free_slice(cram_slice* s) {
    if (!s) return;
    cram_free_slice_data(s);
    free(s->ref_runs);
    cram_free_block(s->hdr_block);
    cram_free_slice_header(s->hdr);
    free(s);
}

cram_container* cram_read_container(cram_fd* fd) {
    const int64_t position = ftello(fd->fp);
    fd->err = 0;
    fd->eof = 0;
    HeaderReader r{fd};
    int32_t length = 0;
    if (fd->version < 0x200) {
        const int first = getc(fd->fp);
        if (first == EOF) {
            fd->eof = 1;
            return nullptr;
        }
        ungetc(first, fd->fp);
        if (!r.itf8(&length)) {
            fd->err |= kCramErrIO;
            fd->eof = 2;
            return nullptr;
        }
    } else {
        unsigned char len[4];
        const size_t got = fread(len, 1, 4, fd->fp);
        if (got == 0) {
            // A 2.1/3.0 file must end with its end-of-file container: without
            // one it was cut, and the flag tells the reader so.
            fd->eof = (fd->empty_container || fd->version == 0x200) ? 1 : 2;
            if (fd->eof == 2) fd->err |= kCramErrIO;
            return nullptr;
        }
        if (got < 4) {
            fd->eof = 2;
            fd->err |= kCramErrIO;
            return nullptr;
        }
        r.add(len, 4);
        length = int32_t(uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 |
                         uint32_t(len[3]) << 24);
    }
    int32_t ref_seq_id = 0, ref_seq_start = 0, ref_seq_span = 0, num_records = 0;
    int64_t record_counter = 0, num_bases = 0;
    int32_t num_blocks = 0, num_landmarks = 0;
    bool ok = r.itf8(&ref_seq_id) && r.itf8(&ref_seq_start) && r.itf8(&ref_seq_span) && r.itf8(&num_records);
    if (ok && fd->version >= 0x300) {
        ok = r.ltf8(&record_counter) && r.ltf8(&num_bases);
    } else if (ok && fd->version >= 0x200) {
        int32_t counter = 0;
        ok = r.itf8(&counter) && r.ltf8(&num_bases);
        record_counter = counter;
    }
    ok = ok && r.itf8(&num_blocks) && r.itf8(&num_landmarks);
    if (!ok) {
        fd->err |= kCramErrIO;
        return nullptr;
    }
    // Counts from the file are bounded by the bytes they describe: every
    // block and every slice takes at least one byte of the container.
    if (length < 0 || num_records < 0 || num_blocks < 0 || num_landmarks < 0 || num_blocks > length ||
        num_landmarks > length) {
        fprintf(stderr, "Container header has invalid sizes (length %d, %d blocks, %d landmarks)\n", length,
                num_blocks, num_landmarks);
        fd->err |= kCramErrIO;
        return nullptr;
    }
    cram_container* c = cram_new_container(0, 0);
    if (!c) {
        fd->err |= kCramErrMemory;
        return nullptr;
    }
    c->length = length;
    c->ref_seq_id = ref_seq_id;
    c->ref_seq_start = ref_seq_start;
    c->ref_seq_span = ref_seq_span;
    c->num_records = num_records;
    c->record_counter = record_counter;
    c->num_bases = num_bases;
    c->num_blocks = num_blocks;
    // Landmarks are stored as they arrive, so a count larger than the file
    // costs no large allocation.
    int capacity = 0;
    for (int i = 0; i < num_landmarks; i++) {
        if (i == capacity) {
            const int next = capacity == 0 ? (num_landmarks < 256 ? num_landmarks : 256)
                                           : (capacity > num_landmarks / 2 ? num_landmarks : capacity * 2);
            auto* grown = static_cast<int32_t*>(realloc(c->landmark, sizeof(int32_t) * size_t(next)));
            if (!grown) {
                cram_free_container(c);
                fd->err |= kCramErrMemory;
                return nullptr;
            }
            c->landmark = grown;
            capacity = next;
        }
        if (!r.itf8(&c->landmark[i])) {
            cram_free_container(c);
            fd->err |= kCramErrIO;
            return nullptr;
        }
        c->num_landmarks = i + 1;
    }
    if (fd->version >= 0x300) {
        unsigned char crc[4];
        if (fread(crc, 1, 4, fd->fp) != 4) {
            cram_free_container(c);
            fd->err |= kCramErrIO;
            return nullptr;
        }
        r.bytes += 4;
        c->crc32 = uint32_t(crc[0]) | uint32_t(crc[1]) << 8 | uint32_t(crc[2]) << 16 | uint32_t(crc[3]) << 24;
        if (!fd->ignore_crc32 && c->crc32 != r.crc) {
            fprintf(stderr, "Container header CRC32 failure\n");
            cram_free_container(c);
            fd->err |= kCramErrIO;
            return nullptr;
        }
    }
    for (int i = 0; i < c->num_landmarks; i++) {
        if (c->landmark[i] < 0 || c->landmark[i] > length || (i > 0 && c->landmark[i] < c->landmark[i - 1])) {
            fprintf(stderr, "Container landmark %d (%d) lies outside the container of length %d\n", i,
                    c->landmark[i], length);
            cram_free_container(c);
            fd->err |= kCramErrIO;
            return nullptr;
        }
    }
    c->offset = r.bytes;
    c->file_position = position;
    if (ref_seq_id == -2) {
        c->multi_ref = 1;
        fd->multi_ref_per_slice = 1;
    }
    fd->empty_container = cram_container_is_eof(c) ? 1 : 0;
    cram_count(fd, CRAM_COUNT_CONTAINERS, 1);
    return c;
}

int cram_write_container_header(cram_fd* fd, cram_container* c) {
    if (c->num_landmarks < 0 || (c->num_landmarks > 0 && !c->landmark)) {
        fd->err |= kCramErrUsage;
        return -1;
    }
    const size_t room = c->num_landmarks * size_t(5) + 55 > 1024 ? c->num_landmarks * size_t(5) + 55 : 1024;
    auto* buf = static_cast<unsigned char*>(malloc(room));
    if (!buf) {
        fd->err |= kCramErrMemory;
        return -1;
    }
    size_t n = 0;
    if (fd->version < 0x200) {
        n += size_t(cram_itf8_encode(buf + n, c->length));
    } else {
        const uint32_t u = uint32_t(c->length);
        for (int i = 0; i < 4; i++) buf[n++] = static_cast<unsigned char>(u >> (8 * i));
    }
    if (c->multi_ref) {
        n += size_t(cram_itf8_encode(buf + n, -2));
        n += size_t(cram_itf8_encode(buf + n, 0));
        n += size_t(cram_itf8_encode(buf + n, 0));
    } else {
        n += size_t(cram_itf8_encode(buf + n, c->ref_seq_id));
        n += size_t(cram_itf8_encode(buf + n, c->ref_seq_start));
        n += size_t(cram_itf8_encode(buf + n, c->ref_seq_span));
    }
    n += size_t(cram_itf8_encode(buf + n, c->num_records));
    if (fd->version >= 0x300) {
        n += size_t(cram_ltf8_encode(buf + n, uint64_t(c->record_counter)));
        n += size_t(cram_ltf8_encode(buf + n, uint64_t(c->num_bases)));
    } else if (fd->version >= 0x200) {
        n += size_t(cram_itf8_encode(buf + n, int32_t(c->record_counter)));
        n += size_t(cram_ltf8_encode(buf + n, uint64_t(c->num_bases)));
    }
    n += size_t(cram_itf8_encode(buf + n, c->num_blocks));
    n += size_t(cram_itf8_encode(buf + n, c->num_landmarks));
    for (int i = 0; i < c->num_landmarks; i++) n += size_t(cram_itf8_encode(buf + n, c->landmark[i]));
    if (fd->version >= 0x300) {
        const uint32_t crc = uint32_t(crc32_dispatch(0, buf, int(n)));
        c->crc32 = crc;
        for (int i = 0; i < 4; i++) buf[n++] = static_cast<unsigned char>(crc >> (8 * i));
    }
    const int rc = write_all(fd, buf, n);
    free(buf);
    return rc;
}

namespace {

// A slice's header block, read and checked for its content type.
cram_block* read_slice_header_block(cram_fd* fd) {
    cram_block* hb = cram_read_block(fd);
    if (!hb) {
        fd->err |= kCramErrIO;
        return nullptr;
    }
    if (hb->content_type != MAPPED_SLICE && hb->content_type != UNMAPPED_SLICE) {
        fprintf(stderr, "Unexpected block of type %s\n", cram_content_type_name(hb->content_type));
        cram_free_block(hb);
        fd->err |= kCramErrIO;
        return nullptr;
    }
    return hb;
}

// Whether a slice lies where its container's header says its slices lie:
// on its reference, within its start and span. A container of several
// references (-2) gives no place; one of the unplaced reads (-1) no
// positions.
bool fits_container(const cram_container* c, const cram_slice_header* h) {
    if (c->ref_seq_id == -2) return true;
    if (h->ref_seq_id != c->ref_seq_id) return false;
    if (c->ref_seq_id < 0) return true;
    return h->ref_seq_start >= c->ref_seq_start &&
           int64_t(h->ref_seq_start) + h->ref_seq_span <= int64_t(c->ref_seq_start) + c->ref_seq_span;
}

}  // namespace

cram_slice_header* cram_read_slice_header(cram_fd* fd) {
    cram_block* hb = read_slice_header_block(fd);
    if (!hb) return nullptr;
    cram_slice_header* h = cram_decode_slice_header(fd, hb);
    cram_free_block(hb);
    if (!h) fd->err |= kCramErrIO;
    return h;
}

int cram_check_slice(cram_fd* fd, const cram_container* c, int index, const cram_slice_header* h) {
    if (fits_container(c, h)) return 0;
    fd->bad_container = {c->file_position,
                         c->ref_seq_id,
                         c->ref_seq_start,
                         c->ref_seq_span,
                         index >= 0 && index < c->num_landmarks ? c->landmark[index] : -1,
                         h->ref_seq_id,
                         h->ref_seq_start,
                         h->ref_seq_span};
    fd->err |= kCramErrContainer;
    return -1;
}

cram_slice* cram_read_slice(cram_fd* fd) {
    cram_block* hb = read_slice_header_block(fd);
    if (!hb) return nullptr;
    auto* s = static_cast<cram_slice*>(calloc(1, sizeof(cram_slice)));
    if (!s) {
        cram_free_block(hb);
        fd->err |= kCramErrMemory;
        return nullptr;
    }
    s->hdr_block = hb;
    s->hdr_size = int(cram_block_size_in_file(fd, hb));
    s->hdr = cram_decode_slice_header(fd, hb);
    auto fail = [&]() -> cram_slice* {
        cram_free_slice(s);
        fd->err |= kCramErrIO;
        return nullptr;
    };
    if (!s->hdr) return fail();
    const int n = s->hdr->num_blocks;
    // The array grows as blocks arrive: the count comes from the file.
    int capacity = 0;
    int32_t min_id = INT32_MAX, max_id = INT32_MIN;
    int64_t data_bytes = 0;
    for (int i = 0; i < n; i++) {
        if (i == capacity) {
            const int next = capacity == 0 ? (n < 64 ? n : 64) : (capacity > n / 2 ? n : capacity * 2);
            auto* grown = static_cast<cram_block**>(realloc(s->block, sizeof(cram_block*) * size_t(next)));
            if (!grown) return fail();
            for (int j = capacity; j < next; j++) grown[j] = nullptr;
            s->block = grown;
            capacity = next;
        }
        s->block[i] = cram_read_block(fd);
        if (!s->block[i]) {
            // Freeing reads the count from the header: make it cover only what
            // was read.
            s->hdr->num_blocks = i;
            return fail();
        }
        data_bytes += cram_block_size_in_file(fd, s->block[i]);
        if (s->block[i]->content_type == EXTERNAL) {
            const int32_t id = s->block[i]->content_id;
            if (id < min_id) min_id = id;
            if (id > max_id) max_id = id;
        }
    }
    s->data_size = data_bytes > INT_MAX ? INT_MAX : int(data_bytes);
    if (max_id < kCramSliceLookup && (min_id >= 0 || min_id == INT32_MAX)) {
        s->block_by_id = static_cast<cram_block**>(calloc(kCramSliceLookup, sizeof(cram_block*)));
        if (!s->block_by_id) return fail();
        for (int i = 0; i < n; i++) {
            if (s->block[i]->content_type == EXTERNAL) s->block_by_id[s->block[i]->content_id] = s->block[i];
        }
    } else if (n < kCramSliceLookup) {
        // Looked up once per value decoded: a scan of every block costs more
        // than the decoding.
        s->block_by_hash = static_cast<cram_block**>(calloc(kCramSliceLookup, sizeof(cram_block*)));
        if (!s->block_by_hash) return fail();
        for (int i = 0; i < n; i++) {
            cram_block* b = s->block[i];
            if (b->content_type != EXTERNAL) continue;
            // The first block of an id wins, as in a scan.
            uint32_t slot = uint32_t(b->content_id) & (kCramSliceLookup - 1);
            while (s->block_by_hash[slot] && s->block_by_hash[slot]->content_id != b->content_id) {
                slot = (slot + 1) & (kCramSliceLookup - 1);
            }
            if (!s->block_by_hash[slot]) s->block_by_hash[slot] = b;
        }
    }
    for (int i = 0; i < CRAM_BUF_STANDARD; i++) {
        s->out[i] = cram_new_block(EXTERNAL, kStandardBufferIds[i]);
        if (!s->out[i]) return fail();
    }
    s->last_apos = s->hdr->ref_seq_start;
    return s;
}

int cram_write_container(cram_fd* fd, cram_container* c) {
    if (cram_write_container_header(fd, c) != 0) return -1;
    if (c->comp_hdr_block && cram_write_block(fd, c->comp_hdr_block) != 0) return -1;
    for (int i = 0; i < count_slices(c); i++) {
        cram_slice* s = c->slices[i];
        if (!s) continue;
        if (s->hdr_block && cram_write_block(fd, s->hdr_block) != 0) return -1;
        if (write_slice_data_blocks(fd, s) != 0) return -1;
    }
    return flush_stream(fd);
}

int cram_write_container_copy(cram_fd* fd, cram_container* c, const int64_t* skip, FILE* source) {
    if (cram_write_container_header(fd, c) != 0) return -1;
    if (c->comp_hdr_block && cram_write_block(fd, c->comp_hdr_block) != 0) return -1;
    for (int i = 0; i < count_slices(c); i++) {
        cram_slice* s = c->slices[i];
        if (!s) continue;
        if (s->hdr_block && cram_write_block(fd, s->hdr_block) != 0) return -1;
        if (skip && skip[i] != 0 && fseeko(source, skip[i], SEEK_CUR) != 0) {
            fd->err |= kCramErrIO;
            return -1;
        }
        if (cram_copy_bytes(source, fd->fp, s->data_size) != 0) {
            fd->err |= kCramErrIO;
            fd->saved_errno = errno;
            return -1;
        }
    }
    return flush_stream(fd);
}

int cram_copy_bytes(FILE* source, FILE* dest, int64_t n) {
    char buf[16384];
    while (n > 0) {
        const size_t part = n > int64_t(sizeof buf) ? sizeof buf : size_t(n);
        if (fread(buf, 1, part, source) != part) return -1;
        if (fwrite(buf, 1, part, dest) != part) return -1;
        n -= int64_t(part);
    }
    return 0;
}

int cram_rewind_slice(cram_fd* fd, int refid, int pos) {
    cram_container* c = fd->ctr;
    if (!c || !c->slice || !c->slice->hdr) return 0;
    fd->range = {refid, pos, INT_MAX};
    const cram_slice_header* h = c->slice->hdr;
    if (refid != h->ref_seq_id || pos < h->ref_seq_start ||
        int64_t(pos) >= int64_t(h->ref_seq_start) + h->ref_seq_span) {
        return 0;
    }
    cram_count(fd, CRAM_COUNT_REWIND_SLICES, 1);
    cram_slice_restart(c, c->slice);
    return 1;
}

void cram_slice_restart(cram_container* c, cram_slice* s) {
    c->curr_rec = 0;
    s->curr_rec = 0;
}

int cram_slice_info(cram_container* c, int index, int* refid, int* start, int* span, int* landmark,
                    int* size) {
    // The landmarks come from the file: an index they do not cover is refused.
    if (index < 0 || index >= c->curr_slice || index >= c->num_landmarks || index >= c->max_slice ||
        !c->slices || !c->slices[index] || !c->slices[index]->hdr) {
        return -1;
    }
    const cram_slice_header* h = c->slices[index]->hdr;
    *refid = h->ref_seq_id;
    *start = h->ref_seq_start;
    *span = h->ref_seq_span;
    *landmark = c->landmark[index];
    *size = (index + 1 < c->num_landmarks ? c->landmark[index + 1] : c->length) - c->landmark[index];
    return 0;
}

int cram_slice_ref_range(cram_container* c, int index, int k, int* refid, int* start, int* span) {
    if (index < 0 || index >= c->curr_slice || index >= c->max_slice || !c->slices || !c->slices[index] ||
        !c->slices[index]->hdr || k < 0) {
        return -1;
    }
    const cram_slice* s = c->slices[index];
    if (s->hdr->ref_seq_id != -2) {
        if (k > 0) return -1;
        *refid = s->hdr->ref_seq_id;
        *start = s->hdr->ref_seq_start;
        *span = s->hdr->ref_seq_span;
        return 0;
    }
    if (k >= s->nref_runs) return -1;
    *refid = s->ref_runs[3 * k];
    *start = s->ref_runs[3 * k + 1];
    *span = s->ref_runs[3 * k + 2];
    return 0;
}

}  // namespace plx
