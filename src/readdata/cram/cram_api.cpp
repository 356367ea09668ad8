// The flat read-side calls of the CRAM library: thin forwards to the
// descriptor, walk, index and header units, plus the few that decide
// something themselves (file-type test, duplicate reader, error texts,
// options by name, ranges).
#include "readdata/cram/cram_api.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/system.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_filedef.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_walk.h"
#include "readdata/cram/sam_header.h"
#include "readdata/io/iohandle.h"

namespace plx {

namespace {

// Buffer of a duplicate reader's positioned-read stream.
constexpr int kDupBufferSize = 4 << 20;

// One row of the lookup that cram_api_set_option does. Names are compared whole and
// case-sensitively, so a prefix or another spelling matches no row.
struct OptionName {
    const char* name;
    int code;
};

constexpr OptionName kOptionNames[] = {
    {"verbose", CRAM_OPT_VERBOSE},
    {"decode_md", CRAM_OPT_DECODE_MD},
    {"ignore_md5", CRAM_OPT_IGNORE_MD5},
    {"reads_per_slice", CRAM_OPT_READS_PER_SLICE},
    {"slices_per_container", CRAM_OPT_SLICES_PER_CONTAINER},
    {"range", CRAM_OPT_RANGE},
    {"embed_ref", CRAM_OPT_EMBED_REF},
    {"no_ref", CRAM_OPT_NO_REF},
    {"use_bzip2", CRAM_OPT_USE_BZIP2},
    {"use_rans", CRAM_OPT_USE_RANS},
    {"use_lzma", CRAM_OPT_USE_LZMA},
    {"multi_ref_per_slice", CRAM_OPT_MULTI_REF_PER_SLICE},
    {"version", CRAM_OPT_VERSION},
    {"prefix", CRAM_OPT_PREFIX},
    {"ignore_crc32", CRAM_OPT_IGNORE_CRC32},
    {"compression_level", CRAM_OPT_COMPRESSION_LEVEL},
};

}  // namespace

// Reads the first 26 bytes through a raw handle, so the test needs no CRAM descriptor. For a
// remote path the opened handle is then rewound and kept for the next open of the same name.
bool cram_api_is_cram(const char* path) {
    std::unique_ptr<IOHandle> in = openRawIOHandle(path, "r");
    if (!in) return false;
    unsigned char def[26];
    // Only the file definition is fetched; a remote handle then goes to the
    // reader of the name, which would otherwise open it again.
    in->limitFetch(sizeof def);
    const ssize_t got = in->read(def, sizeof def);
    // The limit has to go before the handle is kept below: whoever picks it up next reads past the
    // first 26 bytes.
    in->limitFetch(-1);
    // This depends on a successful read and rewind, not on the answer: a remote file that turns
    // out not to be CRAM is kept too, for whichever reader opens it next.
    if (got >= 0 && isRemotePath(path) && in->seek(0, SEEK_SET) == 0)
        keepForNextOpen(path, std::move(in));
    // A file of fewer than 26 bytes fails even if it begins with the four magic letters, since it
    // cannot hold a whole file definition.
    return got == ssize_t(sizeof def) && memcmp(def, "CRAM", 4) == 0;
}

cram_fd* cram_api_open(const char* path, const char* mode) {
    return cram_open(path, mode);
}

int cram_api_close(cram_fd* fd) {
    return cram_close(fd);
}

// Builds a second stream over the same data, opens a descriptor on it and copies the parent's
// decoding settings by hand. An option added to the descriptor that matters for reading must be
// copied here as well, or duplicates will decode with its default.
cram_fd* cram_api_dup(cram_fd* fd, const char* path) {
    if (!fd || !fd->fp || fd->mode != 'r') return nullptr;
    // A remote stream has no descriptor to share: the copy reads through a
    // clone of its handle, which asks the server nothing more.
    IOHandle* remote = nullptr;
    FILE* fp = fd->remote ? cram_clone_remote_stream(fd->remote, &remote)
                          : openPreadStream(fd->fp, kDupBufferSize);
    if (!fp) return nullptr;
    cram_fd* dup = cram_open_stream(fp, path ? path : fd->path, "rb");
    if (!dup) {
        // When the open fails the stream still belongs to this function, so it is closed here.
        fclose(fp);
        return nullptr;
    }
    dup->remote = remote;
    // The index is the parent's own array, not a copy. It must stay allocated while a duplicate
    // can still seek with it.
    dup->index = fd->index;
    dup->index_sz = fd->index_sz;
    dup->verbose = fd->verbose;
    dup->decode_md = fd->decode_md;
    dup->ignore_md5 = fd->ignore_md5;
    dup->ignore_crc32 = fd->ignore_crc32;
    dup->past_end_refs = fd->past_end_refs;
    dup->parent_counters = fd->counters;
    return dup;
}

int cram_api_has_eof_marker(cram_fd* fd) {
    return cram_has_eof_container(fd);
}

int cram_api_error_flags(cram_fd* fd) {
    return fd->err;
}

// later_method has meaning just while its flag is set, so the flag is tested first and 0 stands
// for no such codec.
int cram_api_later_codec(cram_fd* fd) {
    return (fd->err & kCramErrLaterCodec) ? fd->later_method : 0;
}

// The three out parameters are written only when the result is true; on false they keep what the
// caller put there.
bool cram_api_reference_mismatch(cram_fd* fd, const char** name, int* first, int* last) {
    if (!(fd->err & kCramErrRefMismatch)) return false;
    *name = cram_api_ref_name(fd, fd->mismatch_ref_id);
    if (!*name) *name = "?";
    *first = fd->mismatch_start;
    *last = fd->mismatch_end;
    return true;
}

const cram_order_fault* cram_api_unsorted(cram_fd* fd) {
    return (fd->err & kCramErrUnsorted) ? &fd->unsorted : nullptr;
}

const cram_container_fault* cram_api_bad_container(cram_fd* fd) {
    return (fd->err & kCramErrContainer) ? &fd->bad_container : nullptr;
}

// past_end_refs has one entry per reference id and grows on demand. Marking id 5 in an empty list
// makes six entries, the first five 0. A null descriptor or a negative id (unplaced reads) is
// ignored.
void cram_api_refuse_past_end(cram_fd* fd, int id) {
    if (!fd || id < 0) return;
    if (fd->past_end_refs.size() <= size_t(id)) fd->past_end_refs.resize(size_t(id) + 1, 0);
    fd->past_end_refs[size_t(id)] = 1;
}

const cram_past_end_fault* cram_api_past_end(cram_fd* fd) {
    return (fd->err & kCramErrPastEnd) ? &fd->past_end : nullptr;
}

// Accepts ids from 0 to nref - 1. Null covers a missing header, an id outside that range and a
// reference without a name, so callers need one test.
const char* cram_api_ref_name(cram_fd* fd, int id) {
    const sam_header* h = fd->header;
    return h && id >= 0 && id < h->nref ? h->ref[id].name : nullptr;
}

// Several flags can be set at once, so the order of the tests decides the text. Causes that name
// something specific come before the general I/O and header ones: a descriptor with both the
// container and the I/O flag reports the container.
const char* cram_api_strerror(cram_fd* fd) {
    const int err = fd->err;
    if (err & kCramErrLaterCodec) return "uses a CRAM 3.1 codec, which this system does not read";
    if (err & kCramErrRefMismatch) return "md5sum reference mismatch";
    if (err & kCramErrUnsorted) return "not sorted by coordinate, as its header says";
    if (err & kCramErrContainer) return "a container header disagrees with its slices";
    if (err & kCramErrPastEnd) return "a read placed past the end of its reference";
    // Failed block reads raise this flag without saving errno, while failed writes save it. A zero
    // saved_errno therefore points to bad or missing data rather than to a system error.
    if (err & kCramErrIO) return fd->saved_errno ? strerror(fd->saved_errno) : "corrupted or truncated file";
    if (err & kCramErrHeader) return "corrupted or invalid header";
    if (err & kCramErrCompression) return "lib error";
    if (err & kCramErrMemory) return "out of memory";
    if (err & kCramErrUsage) return "usage error";
    if (err & kCramErrOther) return "cram error";
    if (fd->saved_errno) return strerror(fd->saved_errno);
    return fd->mode == 'r' ? "cram read error" : "cram write error";
}

// Translates the name to its code and passes the argument list on unread, since the type of the
// value depends on the option. An unknown name returns -1 without looking at the arguments.
int cram_api_set_option(cram_fd* fd, const char* name, ...) {
    if (!name) return -1;
    for (const OptionName& o : kOptionNames) {
        if (strcmp(o.name, name) != 0) continue;
        va_list args;
        va_start(args, name);
        const int rc = cram_set_option_list(fd, o.code, args);
        va_end(args);
        return rc;
    }
    return -1;
}

int cram_api_seek(cram_fd* fd, int64_t offset, int whence) {
    return cram_seek(fd, offset, whence);
}

int64_t cram_api_tell(cram_fd* fd) {
    return ftello(fd->fp);
}

// Turns the 0-based half-open range into the library's 1-based closed one. Only the start moves:
// [99, 200) becomes 100 to 200, the same 101 bases.
int cram_api_set_range(cram_fd* fd, int refid, int start, int end) {
    // refid -1 stays -1: the unplaced reads, slot 0 of the .crai.
    cram_range range{refid, start + 1, end};
    return cram_set_option(fd, CRAM_OPT_RANGE, &range);
}

int cram_api_rewind_slice(cram_fd* fd, int refid, int pos) {
    return cram_rewind_slice(fd, refid, pos + 1);
}

// Index queries can come back without an entry, so null is accepted here and recorded as a usage
// error instead of being dereferenced.
int cram_api_seek_to_index_entry(cram_fd* fd, cram_index_node* entry, int byOffset) {
    if (!entry) {
        fd->err |= kCramErrUsage;
        return -1;
    }
    return cram_seek_to_slice(fd, entry->offset, entry->slice, byOffset);
}

int cram_api_seek_to_slice(cram_fd* fd, int64_t containerOffset, int slice, int byOffset) {
    return cram_seek_to_slice(fd, containerOffset, slice, byOffset);
}

int cram_api_get_record(cram_fd* fd, BamRecord** rec) {
    return cram_get_bam_record(fd, rec);
}

void cram_api_set_index(cram_fd* fd, cram_index_node* index, int nindex) {
    fd->index = index;
    fd->index_sz = nindex;
}

int cram_api_index_load(cram_index_node** index, int* nindex, const char* path) {
    return cram_index_load(index, nindex, path);
}

void cram_api_index_free(cram_index_node* index, int nindex) {
    cram_index_free(index, nindex);
}

cram_index_node* cram_api_index_query(cram_index_node* index, int nindex, int refid, int pos,
                                      cram_index_node* from) {
    return cram_index_query(index, nindex, refid, pos + 1, from);
}

int cram_api_slice_info(cram_fd* fd, cram_container* c, int i, int* refid, int* start, int* span,
                        int* landmark, int* size) {
    (void)fd;
    // The start is shifted to 0-based only after the library call has succeeded and filled it in;
    // on failure it must not be touched.
    if (!c || cram_slice_info(c, i, refid, start, span, landmark, size) != 0) return -1;
    *start -= 1;
    return 0;
}

int cram_api_slice_ref_range(cram_fd* fd, cram_container* c, int i, int k, int* refid, int* start, int* span) {
    (void)fd;
    if (!c || cram_slice_ref_range(c, i, k, refid, start, span) != 0) return -1;
    *start -= 1;
    return 0;
}

int cram_api_set_header(cram_fd* fd, sam_header* h) {
    return cram_set_header(fd, h);
}

sam_header* cram_api_get_header(cram_fd* fd) {
    return fd->header;
}

sam_header* cram_api_read_header(cram_fd* fd) {
    return cram_read_header_container(fd);
}

int cram_api_write_header(cram_fd* fd, sam_header* h) {
    return cram_write_header_container(fd, h);
}

void cram_api_header_free(sam_header* h) {
    sam_header_free(h);
}

// Fills a temporary BamHeader that borrows its strings from h and its arrays from this function,
// then duplicates it. The result is independent of the view, whose arrays are released on return.
BamHeader* cram_api_header_to_bam(sam_header* h) {
    if (!h) return nullptr;
    // A view of the parsed header that the BAM layer copies.
    const int n = h->nref;
    // At least one element is allocated, so a header without references still takes the normal
    // path. nothrow turns lack of memory into the null result that callers of this API expect.
    std::unique_ptr<char*[]> names(new (std::nothrow) char*[size_t(n > 0 ? n : 1)]);
    std::unique_ptr<uint32_t[]> lens(new (std::nothrow) uint32_t[size_t(n > 0 ? n : 1)]);
    if (!names || !lens) return nullptr;
    static char kNoName[] = "";
    for (int i = 0; i < n; i++) {
        names[i] = h->ref[i].name ? h->ref[i].name : kNoName;
        lens[i] = h->ref[i].len;
    }
    BamHeader view{};
    view.n_targets = n;
    view.target_name = names.get();
    view.target_len = lens.get();
    view.text = const_cast<char*>(sam_header_text(h));
    // Without text the length must be 0 too, so that the duplicate does not read from a null
    // pointer.
    view.l_text = view.text ? uint32_t(sam_header_length(h)) : 0;
    return bam_header_dup(&view);
}

sam_header* cram_api_header_from_bam(const BamHeader* h) {
    if (!h) return nullptr;
    return sam_header_parse(h->text ? h->text : "", h->l_text);
}

// The reference list is made on the first call and reused afterwards; later calls just replace its
// provider. Null means the list could not be allocated, and the memory flag is then set.
cram_ref_list* cram_api_set_ref_provider(cram_fd* fd, CramRef* r) {
    if (!fd->refs) {
        fd->refs = cram_ref_list_new();
        if (!fd->refs) {
            fd->err |= kCramErrMemory;
            return nullptr;
        }
    }
    fd->refs->provider = r;
    return fd->refs;
}

// ---- Writing ----

const char* cram_api_unstorable(cram_fd* fd, const BamRecord* rec) {
    return cram_unstorable(fd, rec);
}

int cram_api_put_record(cram_fd* fd, const BamRecord* rec) {
    return cram_put_record(fd, rec);
}

int cram_api_flush(cram_fd* fd) {
    return cram_flush(fd);
}

cram_container* cram_api_get_container(cram_fd* fd) {
    return fd->ctr;
}

void cram_api_detach_container(cram_fd* fd) {
    fd->ctr = nullptr;
}

int cram_api_container_curr_slice(cram_container* c) {
    return c->curr_slice;
}

// Counts records over the whole container, not in the current slice. The test is at least rather
// than equal, so a count past the maximum is full as well.
bool cram_api_container_full(cram_container* c) {
    return c->curr_ctr_rec >= c->max_rec;
}

// The slice is open while the slot at curr_slice still holds it. After the increment curr_slice
// points at the next slot, so a second call finds no match. The bound test comes before the array
// access because curr_slice may already equal max_slice.
int cram_api_close_slice(cram_fd* fd, cram_container* c) {
    // Only an open slice is counted: closing twice changes nothing.
    if (c->slice && c->curr_slice < c->max_slice && c->slices[c->curr_slice] == c->slice) c->curr_slice++;
    return cram_refresh_container_ref(fd, c, 0, 1);
}

int cram_api_encode_container(cram_fd* fd, cram_container* c) {
    return cram_encode_container(fd, c);
}

int cram_api_write_container(cram_fd* fd, cram_container* c) {
    return cram_write_container(fd, c);
}

int cram_api_merge_file(cram_fd* fd, cram_fd* src, FILE* index) {
    return cram_merge_file(fd, src, index);
}

// The source has no file definition to take a version from, so the version of fd is handed over.
// It must be the version the containers were written with, as the block layout depends on it.
cram_fd* cram_api_open_containers(FILE* source, const char* path, cram_fd* fd) {
    return cram_open_container_stream(source, path, fd->version);
}

int cram_api_copy_container(cram_fd* fd, cram_fd* src, cram_container** written) {
    return cram_copy_container(fd, src, written);
}

void cram_api_container_free(cram_container* c) {
    cram_free_container(c);
}

}  // namespace plx
