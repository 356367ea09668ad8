// Appending the containers of one CRAM file, or of a stream of containers
// alone, to another without decoding records: slice data is copied byte for
// byte, only the container and slice headers are written anew with the
// destination's record counters.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_index.h"

namespace plx {

namespace {

struct IndexLine {
    int refid, start, span;
};

using ContainerPtr = std::unique_ptr<cram_container, void (*)(cram_container*)>;

int merge_fail(cram_fd* fd, int flag, const char* why) {
    fd->err |= flag;
    fprintf(stderr, "Failed to merge CRAM file: %s\n", why);
    return -1;
}

// The .crai lines of a slice of several references: one per run of records
// of one reference, as an index build gives them.
int multi_ref_lines(cram_fd* src, cram_container* c, cram_slice* s, std::vector<IndexLine>* lines) {
    if (!c->comp_hdr) {
        if (cram_uncompress_file_block(src, c->comp_hdr_block) != 0 ||
            !(c->comp_hdr = cram_decode_compression_header(src, c->comp_hdr_block)))
            return -1;
    }
    // Only positions are wanted: no reference bases, no MD/NM.
    const int no_ref = src->no_ref, decode_md = src->decode_md;
    src->no_ref = 1;
    src->decode_md = 0;
    const int rc = cram_decode_slice(src, c, s, src->header);
    src->no_ref = no_ref;
    src->decode_md = decode_md;
    if (rc != 0) return -1;
    const int n = s->hdr->num_records;
    for (int i = 0; i < n;) {
        const cram_record& first = s->crecs[i];
        if (first.ref_id < -1) return -1;
        int64_t end = cram_index_record_end(first.apos, first.aend);
        int k = i + 1;
        for (; k < n && s->crecs[k].ref_id == first.ref_id; k++) {
            end = std::max(end, cram_index_record_end(s->crecs[k].apos, s->crecs[k].aend));
        }
        const int64_t span = end - first.apos + 1;
        if (span < INT_MIN || span > INT_MAX) return -1;
        lines->push_back({first.ref_id, first.apos, int(span)});
        i = k;
    }
    return 0;
}

// Reads the compression header that follows c's header in src and makes
// room for c's slices.
int read_compression_header(cram_fd* fd, cram_fd* src, cram_container* c) {
    cram_block* b = cram_read_block(src);
    if (!b) return merge_fail(src, kCramErrIO, "cannot read a compression header");
    c->comp_hdr_block = b;
    if (b->content_type != COMPRESSION_HEADER) return merge_fail(src, kCramErrIO, "container lacks its compression header");
    // The compression header is written again as it was read: it must take
    // the room the first landmark gives it.
    const int n = c->num_landmarks;
    if ((n > 0 ? c->landmark[0] : c->length) != cram_block_size_in_file(fd, b))
        return merge_fail(src, kCramErrIO, "compression header does not end at the first landmark");
    c->slices = static_cast<cram_slice**>(calloc(size_t(n > 0 ? n : 1), sizeof(cram_slice*)));
    if (!c->slices) return merge_fail(fd, kCramErrMemory, "out of memory");
    c->max_slice = c->curr_slice = n;
    return 0;
}

// Writes c, its slice headers read, to fd with fd's record counters, each
// slice's data copied from src (body: where c's data begins there), the
// headers of the slices after the first stepped over (skip).
int copy_container(cram_fd* fd, cram_fd* src, cram_container* c, int64_t body, const std::vector<int64_t>& skip) {
    // Each slice's data follows its header: the copy starts after the first one's.
    if (c->num_landmarks > 0 &&
        fseeko(src->fp, body + c->landmark[0] + c->slices[0]->hdr_size, SEEK_SET) != 0) {
        src->saved_errno = errno;
        return merge_fail(src, kCramErrIO, "cannot seek in the source");
    }
    if (cram_renumber_container(fd, c) != 0) return -1;
    return cram_write_container_copy(fd, c, skip.data(), src->fp);
}

// Copies one container (its header already read, at offset) of src into fd.
int merge_container(cram_fd* fd, cram_fd* src, cram_container* c, int64_t offset, FILE* index) {
    const int64_t body = offset + int64_t(c->offset);
    if (read_compression_header(fd, src, c) != 0) return -1;
    const int n = c->num_landmarks;
    std::vector<int64_t> skip(static_cast<size_t>(n), 0);
    std::vector<std::vector<IndexLine>> lines(static_cast<size_t>(n));
    for (int j = 0; j < n; j++) {
        const int64_t at = ftello(src->fp);
        if (at - body != c->landmark[j]) return merge_fail(src, kCramErrIO, "a slice is not at its landmark");
        cram_slice* s = cram_read_slice(src);
        if (!s) return merge_fail(src, kCramErrIO, "cannot read a slice");
        c->slices[j] = s;
        const int64_t end = j + 1 < n ? c->landmark[j + 1] : c->length;
        if (ftello(src->fp) - body != end) return merge_fail(src, kCramErrIO, "a slice does not end where the next begins");
        skip[size_t(j)] = j == 0 ? 0 : s->hdr_size;
        const cram_slice_header* sh = s->hdr;
        if (index) {
            if (sh->ref_seq_id == -2) {
                if (multi_ref_lines(src, c, s, &lines[size_t(j)]) != 0)
                    return merge_fail(src, kCramErrIO, "a slice of several references does not decode");
            } else if (sh->ref_seq_id < -1) {
                return merge_fail(src, kCramErrIO, "slice with an invalid reference id");
            } else {
                lines[size_t(j)].push_back({sh->ref_seq_id, sh->ref_seq_start, sh->ref_seq_span});
            }
        }
        cram_free_slice_data(s);
    }

    const int64_t dest_offset = ftello(fd->fp);
    if (dest_offset < 0) return merge_fail(fd, kCramErrIO, "cannot tell the destination's position");
    if (copy_container(fd, src, c, body, skip) != 0) return -1;
    for (int j = 0; index && j < n; j++) {
        const cram_slice* s = c->slices[j];
        const int64_t size = int64_t(s->hdr_size) + s->data_size;
        if (size > INT_MAX) return merge_fail(fd, kCramErrIO, "slice too large");
        for (const IndexLine& l : lines[size_t(j)]) {
            if (cram_index_write_line(index, l.refid, l.start, l.span, dest_offset, c->landmark[j], int(size)) != 0)
                return merge_fail(fd, kCramErrIO, "cannot write the index");
        }
    }
    return 0;
}

// The slice at landmark j of c, standing in src's stream: its header read
// and decoded, its data left where it is and measured (data_size).
cram_slice* read_slice_header(cram_fd* src, cram_container* c, int64_t body, int j) {
    if (fseeko(src->fp, body + c->landmark[j], SEEK_SET) != 0) {
        src->saved_errno = errno;
        return nullptr;
    }
    cram_block* hb = cram_read_block(src);
    if (!hb) return nullptr;
    if (hb->content_type != MAPPED_SLICE && hb->content_type != UNMAPPED_SLICE) {
        cram_free_block(hb);
        return nullptr;
    }
    auto* s = static_cast<cram_slice*>(calloc(1, sizeof(cram_slice)));
    if (!s) {
        cram_free_block(hb);
        return nullptr;
    }
    s->hdr_block = hb;
    s->hdr_size = int(cram_block_size_in_file(src, hb));
    s->hdr = cram_decode_slice_header(src, hb);
    const int64_t end = j + 1 < c->num_landmarks ? c->landmark[j + 1] : c->length;
    const int64_t data = end - c->landmark[j] - s->hdr_size;
    if (!s->hdr || data < 0 || data > INT_MAX) {
        cram_free_slice(s);
        return nullptr;
    }
    s->data_size = int(data);
    return s;
}

}  // namespace

int cram_copy_container(cram_fd* fd, cram_fd* src, cram_container** written) {
    if (written) *written = nullptr;
    const int64_t offset = ftello(src->fp);
    if (offset < 0) return merge_fail(src, kCramErrIO, "cannot tell the source's position");
    ContainerPtr c(cram_read_container(src), cram_free_container);
    if (!c) return src->err ? merge_fail(src, 0, "cannot read a container header") : 1;
    if (cram_container_is_eof(c.get())) return 1;
    const int64_t body = offset + int64_t(c->offset);
    if (read_compression_header(fd, src, c.get()) != 0) return -1;
    const int n = c->num_landmarks;
    std::vector<int64_t> skip(static_cast<size_t>(n), 0);
    for (int j = 0; j < n; j++) {
        c->slices[j] = read_slice_header(src, c.get(), body, j);
        if (!c->slices[j]) return merge_fail(src, kCramErrIO, "cannot read a slice header");
        skip[size_t(j)] = j == 0 ? 0 : c->slices[j]->hdr_size;
    }
    // Renumbering moves the landmarks and the length: where the container
    // ends in the source is taken first.
    const int64_t end = body + c->length;
    if (copy_container(fd, src, c.get(), body, skip) != 0) return -1;
    if (ftello(src->fp) != end) return merge_fail(src, kCramErrIO, "a container's slices do not fill it");
    if (written) *written = c.release();
    return 0;
}

int cram_merge_file(cram_fd* fd, cram_fd* src, FILE* index) {
    if (!fd || !src || fd->mode != 'w' || src->mode != 'r' || !fd->fp || !src->fp) {
        if (fd) fd->err |= kCramErrUsage;
        return -1;
    }
    // Containers of another version would not match the file's own.
    if (fd->version != src->version) return merge_fail(fd, kCramErrUsage, "the files' versions differ");
    try {
        for (;;) {
            const int64_t offset = ftello(src->fp);
            if (offset < 0) return merge_fail(src, kCramErrIO, "cannot tell the source's position");
            ContainerPtr c(cram_read_container(src), cram_free_container);
            if (!c) {
                if (src->err) return merge_fail(src, 0, "cannot read a container header");
                // A file without its end-of-file container is cut short.
                if (src->eof == 2) return merge_fail(src, kCramErrIO, "the source ends without its end-of-file container");
                return 0;
            }
            if (cram_container_is_eof(c.get())) return 0;
            if (merge_container(fd, src, c.get(), offset, index) != 0) return -1;
        }
    } catch (const std::bad_alloc&) {
        return merge_fail(fd, kCramErrMemory, "out of memory");
    }
}

}  // namespace plx
