// The .crai index: loading (inflated in-process with zlib, which also takes
// BGZF and plain text), the per-reference tree, queries, building the index
// of an existing file, gzip compression of files, line writing and the
// comparison of two indexes.
#include "readdata/cram/cram_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errorformat.h"
#include "base/settings.h"
#include "base/system.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/io/iohandle.h"

namespace plx {

namespace {

// Gives a node no children and the widest range, INT_MIN to INT_MAX, so that any entry fits inside
// a top-level slot. Loader::line also uses it to clear a new entry before setting its real range.
void resetTopLevel(cram_index_node* n, int refid) {
    n->nslice = 0;
    n->nalloc = 0;
    n->e = nullptr;
    n->refid = refid;
    n->start = INT_MIN;
    n->end = INT_MAX;
    n->slice = 0;
    n->len = 0;
    n->offset = 0;
}

// Frees every array below root without recursion: a file may nest entries to
// any depth. Each visited child keeps its parent in `offset` and its next
// child's index in `slice`; both are dead once freeing starts.
void freeSubtree(cram_index_node* root) {
    root->slice = 0;
    cram_index_node* n = root;
    while (n) {
        // During freeing, slice is a cursor counting the children already entered. Once it reaches
        // nslice the arrays below are gone and this node's array can go too; offset then leads
        // back to the parent. The root has no parent stored, so it is recognised by its address.
        if (n->e && n->slice < n->nslice) {
            cram_index_node* c = &n->e[n->slice++];
            c->offset = static_cast<int64_t>(reinterpret_cast<intptr_t>(n));
            c->slice = 0;
            n = c;
        } else {
            free(n->e);
            n->e = nullptr;
            n->nslice = n->nalloc = 0;
            n = n == root ? nullptr : reinterpret_cast<cram_index_node*>(static_cast<intptr_t>(n->offset));
        }
    }
}

// Six whitespace-separated integers at the start of line. Returns 6 when all
// were read, fewer when the line is not an index line, or -1 when a number
// does not fit its field.
// More references than any real header names: a damaged id must not make the
// slot array huge.
constexpr int kMaxRefs = 1 << 24;

// strtoll skips leading blanks and tabs. The scan stops at the first field that is no number and
// returns how many came before it, so an empty line gives 0; text after the sixth number is
// ignored.
int parseLine(const char* line, int64_t v[6]) {
    const char* p = line;
    for (int i = 0; i < 6; i++) {
        char* stop = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
        // condemn a good number.
        errno = 0;
        const long long x = strtoll(p, &stop, 10);
        if (stop == p) return i;
        if (errno == ERANGE) return -1;
        // The container offset is 64-bit; the rest are int.
        if (i != 3 && (x < INT_MIN || x > INT_MAX)) return -1;
        v[i] = x;
        p = stop;
    }
    return 6;
}

// Builds the index tree from lines as they arrive. The slots array holds one top-level node per
// reference, at refid + 1, and stack is the path from the current reference's slot down to the
// entry stored last. The loader owns the slots until cram_index_load takes them; otherwise the
// destructor frees them. Since name is a reference, the string must outlive the loader.
struct Loader {
    explicit Loader(const std::string& n) : name(n) {}
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    const std::string& name;
    cram_index_node* slots = nullptr;
    int nslots = 0;
    int capacity = 0;
    std::vector<cram_index_node*> stack;
    int64_t lineNo = 0;

    ~Loader() {
        if (slots) cram_index_free(slots, nslots);
    }

    // Makes room for want slots by doubling from 16, so a want of 40 gives 64. Only capacity
    // changes: the caller clears the new slots and raises nslots. The array may move, which makes
    // earlier pointers into it stale; on failure the old array stays in place.
    bool growSlots(int want) {
        if (want <= capacity) return true;
        int64_t cap = capacity ? capacity : 16;
        while (cap < want) cap *= 2;
        if (cap > INT_MAX) cap = INT_MAX;
        void* grown = realloc(slots, size_t(cap) * sizeof(cram_index_node));
        if (!grown) return false;
        slots = static_cast<cram_index_node*>(grown);
        capacity = int(cap);
        return true;
    }

    // Adds child to parent's children; returns the stored node or null when
    // memory runs out.
    static cram_index_node* append(cram_index_node* parent, const cram_index_node& child) {
        // Growing can move the parent's children. The stack survives this because parent is its
        // last element, so none of the nodes being moved is on it.
        if (parent->nslice == parent->nalloc) {
            if (parent->nalloc > INT_MAX / 2) return nullptr;
            const int cap = parent->nalloc ? parent->nalloc * 2 : 16;
            void* grown = realloc(parent->e, size_t(cap) * sizeof(cram_index_node));
            if (!grown) return nullptr;
            parent->e = static_cast<cram_index_node*>(grown);
            parent->nalloc = cap;
        }
        cram_index_node* slot = &parent->e[parent->nslice++];
        *slot = child;
        return slot;
    }

    // 0 added or skipped, -1 failure (message printed).
    int line(const char* text) {
        lineNo++;
        int64_t v[6];
        const int got = parseLine(text, v);
        if (got < 0) {
            fprintf(stderr, "Malformed index file %s, line %" PRId64 ": number out of range\n", name.c_str(), lineNo);
            return -1;
        }
        // A line without six numbers is no entry and is skipped, whereas a number out of range is
        // treated as damage and stops the load.
        if (got < 6) return 0;
        const int refid = int(v[0]);
        if (refid < -1) {
            fprintf(stderr, "Malformed index file, refid %d\n", refid);
            return -1;
        }
        // The file stores a start and a span, the tree an inclusive end: start 100 with span 50
        // ends at 149. The sum is made in 64 bits because two ints could overflow, and the range
        // is tested before narrowing.
        const int64_t end = v[1] + v[2] - 1;
        if (end < INT_MIN || end > INT_MAX || v[3] < 0 || v[4] < 0 || v[5] < 0 || refid >= kMaxRefs) {
            fprintf(stderr, "Malformed index file %s, line %" PRId64 "\n", name.c_str(), lineNo);
            return -1;
        }
        cram_index_node entry;
        resetTopLevel(&entry, refid);
        entry.start = int(v[1]);
        entry.end = int(end);
        entry.offset = v[3];
        entry.slice = int(v[4]);
        entry.len = int(v[5]);

        // The first stack element is the slot of the current reference, so the path is rebuilt
        // only when the reference changes. Growing the slots may move them, which is why the stack
        // is cleared and refilled after the growth.
        if (stack.empty() || stack.front()->refid != refid) {
            const int slot = refid + 1;
            if (slot >= nslots) {
                if (!growSlots(slot + 1)) return outOfMemory();
                // References without lines of their own still get an empty slot: when only slot 0
                // exists, refid 3 clears slots 1 to 4 for refids 0 to 3.
                for (int i = nslots; i <= slot; i++) resetTopLevel(&slots[i], i - 1);
                nslots = slot + 1;
            }
            // A reference whose lines come back after another's keeps what it
            // had: the new lines are appended.
            stack.clear();
            stack.push_back(&slots[slot]);
        }
        // Climbs to the nearest entry that contains the new one; the top-level slot is not popped.
        // Given 100-300, 150-200 and 250-350, the second nests in the first, while the third ends
        // beyond both, pops them and becomes a sibling of the first. An equal range counts as
        // contained.
        while (stack.size() > 1 && (entry.start < stack.back()->start || entry.end > stack.back()->end)) {
            stack.pop_back();
        }
        cram_index_node* stored = append(stack.back(), entry);
        if (!stored) return outOfMemory();
        stack.push_back(stored);
        return 0;
    }

    int outOfMemory() {
        fprintf(stderr, "Out of memory loading index file %s\n", name.c_str());
        return -1;
    }
};

// Text pieces handed to the loader line by line.
struct LineFeed {
    Loader& loader;
    // Holds the part of a line whose newline has not arrived yet. It carries over between calls of
    // add, since a buffer may end in the middle of a number.
    std::string pending;

    int add(const char* data, size_t n) {
        size_t from = 0;
        for (size_t i = 0; i < n; i++) {
            if (data[i] != '\n') continue;
            pending.append(data + from, i - from);
            if (loader.line(pending.c_str()) != 0) return -1;
            pending.clear();
            from = i + 1;
        }
        pending.append(data + from, n - from);
        return 0;
    }
    // A last line without a newline is still waiting in pending and has to be loaded here.
    int finish() { return pending.empty() ? 0 : loader.line(pending.c_str()); }
};

// Reads the whole decompressed text of the file through lines; -1 on any
// failure (message printed).
int readLines(gzFile gz, Loader& loader) {
    LineFeed feed{loader, {}};
    std::vector<char> buf(1 << 16);
    for (;;) {
        // gzread passes the bytes of a file that is not gzip through unchanged, so a plain text
        // index takes the same path.
        const int got = gzread(gz, buf.data(), unsigned(buf.size()));
        if (got < 0) {
            int code = 0;
            const char* msg = gzerror(gz, &code);
            fprintf(stderr, "Failed to read index file %s: %s\n", loader.name.c_str(),
                    code == Z_ERRNO ? strerror(errno) : msg);
            return -1;
        }
        if (got == 0) break;
        if (feed.add(buf.data(), size_t(got)) != 0) return -1;
    }
    // gzread reports a cut gzip stream only through gzerror.
    int code = Z_OK;
    const char* msg = gzerror(gz, &code);
    if (code != Z_OK && code != Z_STREAM_END) {
        fprintf(stderr, "Failed to read index file %s: %s\n", loader.name.c_str(), msg);
        return -1;
    }
    return feed.finish();
}

int readLocalLines(Loader& loader) {
    const char* name = loader.name.c_str();
    // Even an index of no slices is a gzip stream: an empty file was cut.
    struct stat st;
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        fprintf(stderr, "Failed to read index file %s: empty file\n", name);
        return -1;
    }
    // gzopen can fail without setting errno, for instance when memory runs out; the zero keeps an
    // older error from being reported in its place.
    errno = 0;
    gzFile gz = gzopen(name, "rb");
    if (!gz) {
        fprintf(stderr, "%s: %s\n", name, errno ? strerror(errno) : "cannot open");
        return -1;
    }
    const int rc = readLines(gz, loader);
    // Closed before either result is tested, so the file is released on failure too. When rc is
    // nonzero the message has already been printed.
    const int closed = gzclose_r(gz);
    if (rc != 0) return -1;
    if (closed != Z_OK) {
        fprintf(stderr, "Failed to read index file %s\n", name);
        return -1;
    }
    return 0;
}

// A remote index, which gzopen cannot reach: read whole through the opener
// and inflated here. As gzread does, concatenated gzip members are read in
// turn and a file that is not gzip is taken as text.
int readRemoteLines(Loader& loader) {
    const char* name = loader.name.c_str();
    std::unique_ptr<IOHandle> in = openRawIOHandle(name, "r");
    if (!in) {
        fprintf(stderr, "%s: %s\n", name, strerror(errno));
        return -1;
    }
    std::string raw;
    std::vector<char> buf(1 << 16);
    ssize_t got;
    while ((got = in->read(buf.data(), buf.size())) > 0) raw.append(buf.data(), size_t(got));
    if (got < 0) {
        fprintf(stderr, "Failed to read index file %s: %s\n", name, in->strerror());
        return -1;
    }
    if (raw.empty()) {
        fprintf(stderr, "Failed to read index file %s: empty file\n", name);
        return -1;
    }
    LineFeed feed{loader, {}};
    // The bytes 1f 8b open a gzip member; anything else is fed to the loader as text.
    if (raw.size() < 2 || uint8_t(raw[0]) != 0x1f || uint8_t(raw[1]) != 0x8b) {
        return feed.add(raw.data(), raw.size()) != 0 ? -1 : feed.finish();
    }
    z_stream z{};
    // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer
    // instead of its own format.
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        fprintf(stderr, "Failed to read index file %s: %s\n", name, "zlib error");
        return -1;
    }
    z.next_in = reinterpret_cast<Bytef*>(raw.data());
    z.avail_in = uInt(raw.size());
    const char* failure = nullptr;
    for (;;) {
        // The whole buffer is offered afresh on each turn, so inflate never stalls for lack of
        // output room. The reading of a buffer error below depends on this.
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = uInt(buf.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            // With room for output, a buffer error means the input ran out.
            failure = rc == Z_BUF_ERROR ? "unexpected end of file" : z.msg ? z.msg : "zlib error";
            break;
        }
        if (feed.add(buf.data(), buf.size() - z.avail_out) != 0) {
            inflateEnd(&z);
            return -1;
        }
        // This is the end of one member, not necessarily of the file. inflateReset keeps next_in
        // and avail_in, so the next member is read from where this one stopped.
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            inflateReset(&z);
        }
    }
    inflateEnd(&z);
    if (failure) {
        fprintf(stderr, "Failed to read index file %s: %s\n", name, failure);
        return -1;
    }
    return feed.finish();
}

}  // namespace

// Walks the container and slice headers from start and appends one address per slice to out.
// Returns 0 when the end was reached, 1 when the file cannot be walked because it is remote or not
// seekable, and -1 on failure with fd->err set; out may then hold the slices found before the
// failure. The reading goes through a second descriptor, walk.
int cram_file_slices(cram_fd* fd, int64_t start, std::vector<cram_slice_address>* out) {
    if (fd->remote) return 1;
    // A header takes a few dozen bytes: a larger buffer would read the data.
    constexpr int kHeaderBuffer = 4096;
    FILE* fp = openPreadStream(fd->fp, kHeaderBuffer);
    if (!fp) {
        if (errno == ESPIPE) return 1;
        fd->err |= kCramErrIO;
        fd->saved_errno = errno;
        return -1;
    }
    // Until walk exists the stream belongs to this function, hence the fclose when opening fails.
    cram_fd* walk = cram_open_stream(fp, fd->path, "rb");
    if (!walk) {
        fclose(fp);
        fd->err |= kCramErrIO;
        return -1;
    }
    // What the walk reads is no reading of records: its counts go nowhere.
    std::atomic<int64_t> uncounted[CRAM_COUNTERS] = {};
    walk->parent_counters = uncounted;
    walk->ignore_crc32 = fd->ignore_crc32;
    int rc = fseeko(fp, start, SEEK_SET) == 0 ? 0 : -1;
    while (rc == 0) {
        cram_container* c = cram_read_container(walk);
        if (!c) {
            // Only a version without an end-of-file container ends cleanly.
            if (walk->eof != 1 || walk->err) rc = -1;
            break;
        }
        const bool last = cram_container_is_eof(c);
        // Landmarks and the container length count from the end of the container header. A header
        // of 30 bytes at 1000 puts body at 1030, and a landmark of 200 then leads to 1230.
        const int64_t body = c->file_position + int64_t(c->offset);
        // The end-of-file container and containers without records yield no addresses.
        for (int i = 0; rc == 0 && !last && c->num_records > 0 && i < c->num_landmarks; i++) {
            cram_slice_header* h = fseeko(fp, body + c->landmark[i], SEEK_SET) == 0 ? cram_read_slice_header(walk)
                                                                                   : nullptr;
            if (!h || cram_check_slice(walk, c, i, h) != 0) {
                rc = -1;
            } else {
                out->push_back({c->file_position, c->landmark[i], h->ref_seq_id, h->ref_seq_start, h->ref_seq_span});
            }
            cram_free_slice_header(h);
        }
        // Computed while c is still alive. The seek to it passes over whatever slice data was not
        // read.
        const int64_t next = body + c->length;
        cram_free_container(c);
        if (last || rc != 0) break;
        if (fseeko(fp, next, SEEK_SET) != 0) rc = -1;
    }
    if (rc != 0) {
        // The caller sees only fd, so the walk's error flags and its bad container mark are copied
        // before walk is closed.
        fd->err |= walk->err ? walk->err : kCramErrIO;
        fd->bad_container = walk->bad_container;
    }
    cram_close(walk);
    return rc;
}

// Checks that slice positions do not go backwards in a file marked coordinate sorted; other files
// pass at once. The list is taken by value because it is reordered here. On a fault both positions
// are stored in fd->unsorted for the caller to report.
int cram_check_slice_order(cram_fd* fd, std::vector<cram_slice_address> slices) {
    if (!fd->coordinate_sorted) return 0;
    const auto key = [](const cram_slice_address& a) { return cram_order_key(a.refid, a.start); };
    // File order decides first. The position key only settles addresses that share a container and
    // landmark, so their order in the list cannot look like a fault.
    std::stable_sort(slices.begin(), slices.end(), [&](const cram_slice_address& a, const cram_slice_address& b) {
        if (a.container != b.container) return a.container < b.container;
        if (a.landmark != b.landmark) return a.landmark < b.landmark;
        return key(a) < key(b);
    });
    const cram_slice_address* prev = nullptr;
    for (const cram_slice_address& a : slices) {
        // A slice of several references has no single position, so it is neither tested nor
        // remembered as prev.
        if (a.refid == -2) continue;
        // Equal keys pass. Each slice kept so far has passed this test as well, so prev holds the
        // furthest position reached and one comparison is enough.
        if (prev && key(a) < key(*prev)) {
            cram_order_fault& f = fd->unsorted;
            f = {};
            f.container = a.container;
            f.landmark = a.landmark;
            f.ref = a.refid;
            f.pos = a.start;
            f.prev_ref = prev->refid;
            f.prev_pos = prev->start;
            fd->err |= kCramErrUnsorted;
            return -1;
        }
        prev = &a;
    }
    return 0;
}

// Loads the index named by path plus .crai. If *index is already set, nothing is read and the
// result is 0. The outputs are written only on success, and the caller then releases the nodes
// with cram_index_free.
int cram_index_load(cram_index_node** index, int* nindex, const char* path) {
    if (*index) return 0;
    try {
        const std::string name = std::string(path) + ".crai";
        Loader loader(name);
        // Slot 0, for refid -1, exists before the first line is read, so an index without entries
        // still loads with nindex 1.
        if (!loader.growSlots(1)) return loader.outOfMemory();
        resetTopLevel(&loader.slots[0], -1);
        loader.nslots = 1;
        loader.stack.push_back(&loader.slots[0]);

        const int rc =
            isRemotePath(name.c_str()) ? readRemoteLines(loader) : readLocalLines(loader);
        if (rc != 0) return -1;
        *index = loader.slots;
        *nindex = loader.nslots;
        // Ownership has passed to the caller; without this the destructor would free the nodes
        // just handed out.
        loader.slots = nullptr;
        return 0;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "Out of memory loading index file %s.crai\n", path);
        return -1;
    }
}

void cram_index_free(cram_index_node* index, int nindex) {
    if (!index) return;
    // The top-level nodes are elements of index itself, so their subtrees go first and the array
    // last.
    for (int i = 0; i < nindex; i++) freeSubtree(&index[i]);
    free(index);
}

// Looks among the direct children of from, or of the reference's slot when from is null, for the
// one that covers pos, and otherwise picks a neighbour. With entries 1-100, 90-200 and 300-400,
// pos 95 gives the first, 250 the second, 500 the third and 0 the first. Null means an unknown
// reference or no children.
cram_index_node* cram_index_query(cram_index_node* index, int nindex, int refid, int pos,
                                  cram_index_node* from) {
    // nindex also counts the slot of refid -1, so the highest valid refid is nindex - 2.
    if (!index || refid < -1 || refid >= nindex - 1) return nullptr;
    cram_index_node* top = &index[refid + 1];
    if (top->nslice == 0) return nullptr;
    if (!from) from = top;
    if (from->nslice == 0) return nullptr;
    // The node's own children bound the scan: a nested node has fewer than
    // its reference's top level.
    cram_index_node* e = from->e;
    const int n = from->nslice;
    for (int i = 0; i < n; i++) {
        if (e[i].start <= pos && pos <= e[i].end) return &e[i];
        // The scan counts on starts that do not decrease: the first entry beyond pos ends it, and
        // for a pos in a gap the entry before the gap is returned.
        if (e[i].start > pos) return i > 0 ? &e[i - 1] : &e[0];
    }
    return &e[n - 1];
}

// The third column is a span, as Loader::line expects, not an end. Returns the length without the
// NUL, or -1 when the line did not fit whole.
int cram_index_format_line(char* buf, size_t size, int refid, int start, int span, int64_t offset,
                           int slice, int len) {
    const int n = snprintf(buf, size, "%d\t%d\t%d\t%" PRId64 "\t%d\t%d\n", refid, start, span, offset, slice, len);
    return n < 0 || size_t(n) >= size ? -1 : n;
}

int cram_index_write_line(FILE* fp, int refid, int start, int span, int64_t offset, int slice, int len) {
    // Five ints of at most 11 characters, a 64-bit number of at most 20, six separators and the
    // NUL come to 82 bytes, so the line fits.
    char buf[96];
    const int n = cram_index_format_line(buf, sizeof buf, refid, start, span, offset, slice, len);
    if (n < 0) return -1;
    return fwrite(buf, 1, size_t(n), fp) == size_t(n) ? 0 : -1;
}

// Compares the entries directly below each slot, pair by pair; both arrays must have nindex slots.
// Unequal counts end the comparison at once even when all differences are to be printed, because
// the entries can no longer be paired.
int cram_api_index_compare(cram_index_node* a, cram_index_node* b, int nindex, FILE* out) {
    const bool printAll = settingIsSet(Setting::kBAMIndexCmpPrintAll);
    bool first = true;
    int64_t shift = 0;
    int rc = 0;
    for (int i = 0; i < nindex; i++) {
        if (a[i].nslice != b[i].nslice) {
            fprintf(out, "< index[%d] slice size %d\n", i, a[i].nslice);
            fprintf(out, "> index[%d] slice size %d\n", i, b[i].nslice);
            return -1;
        }
        for (int j = 0; j < a[i].nslice; j++) {
            const cram_index_node& x = a[i].e[j];
            const cram_index_node& y = b[i].e[j];
            // The first pair fixes how far apart the files' containers lie
            // (their headers may differ in size); its other fields still count.
            if (first) {
                // If the first offsets are 1000 and 980 the shift is 20, and a later pair at 5000
                // and 4980 agrees while one at 5000 and 4990 does not.
                shift = x.offset - y.offset;
                first = false;
            }
            if (x.offset - y.offset == shift && x.refid == y.refid && x.start == y.start && x.end == y.end &&
                x.slice == y.slice && x.len == y.len) {
                continue;
            }
            fprintf(out, "< index[%d][%d] %d\t%d\t%d\t%" PRId64 "\t%d\t%d\n", i, j, x.refid, x.start, x.end, x.offset,
                    x.slice, x.len);
            fprintf(out, "> index[%d][%d] %d\t%d\t%d\t%" PRId64 "\t%d\t%d\n", i, j, y.refid, y.start, y.end, y.offset,
                    y.slice, y.len);
            if (!printAll) return -1;
            // With print-all set the scan goes on, but one difference is enough to keep the result
            // at -1.
            rc = -1;
        }
    }
    return rc;
}


// ---------------------------------------------------------------------------
// gzip compression of a whole file.

namespace {

// A gzip error as text: the system's when zlib reports one.
std::string gzErrorText(gzFile gz) {
    int code = Z_OK;
    const char* msg = gzerror(gz, &code);
    if (code == Z_ERRNO) return strerror(errno);
    // zlib's text belongs to the gzFile, so it is copied into a string before the handle can be
    // closed.
    return msg && *msg ? msg : "unknown compression error";
}

// A new file beside dst that no one else has: the output is written there
// and renamed over dst once complete, so dst never holds a partial file and
// a failure leaves src (which may be dst) as it was.
int createSibling(const std::string& dst, std::string* name) {
    // The process id keeps the names of different processes apart, the serial number those of
    // threads and repeated calls within one process.
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        *name = dst + ".tmp" + std::to_string(getpid()) + "." + std::to_string(serial.fetch_add(1));
        const int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name that is already taken is worth another try. Other errors return at once,
        // with errno left for the caller to report.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

// Compresses src into dst, or into src plus .gz when dst is null, and returns 0 or throws
// std::runtime_error. src and dst may name the same file because src has been read to its end and
// closed before the rename.
int gzipFile(const char* src, const char* dst) {
    const std::string out = dst ? std::string(dst) : std::string(src) + ".gz";
    FILE* in = fopen(src, "rb");
    if (!in) PLX_THROW(std::runtime_error, "Failed to open file %s, %s\n", src, strerror(errno));
    std::string partial;
    // A null from gzdopen with errno still 0 is reported below as lack of memory.
    errno = 0;
    const int raw = createSibling(out, &partial);
    gzFile gz = raw >= 0 ? gzdopen(raw, "wb") : nullptr;
    if (!gz) {
        const int err = errno;
        if (raw >= 0) {
            // gzdopen takes over the descriptor only when it succeeds, so here it must be closed
            // directly.
            close(raw);
            unlink(partial.c_str());
        }
        fclose(in);
        PLX_THROW(std::runtime_error, "Failed to open file %s, %s\n", out.c_str(),
                  err ? strerror(err) : " Out of memory");
    }
    // Everything below either completes the file or removes it.
    auto fail = [&](const std::string& why, bool readSide) {
        if (gz) gzclose_w(gz);
        fclose(in);
        unlink(partial.c_str());
        if (readSide) PLX_THROW(std::runtime_error, "Failed to read file %s, %s\n", src, why.c_str());
        PLX_THROW(std::runtime_error, "Failed to write to file %s, %s\n", out.c_str(), why.c_str());
    };
    std::vector<char> buf(16384);
    for (;;) {
        const size_t got = fread(buf.data(), 1, buf.size(), in);
        if (got > 0 && gzwrite(gz, buf.data(), unsigned(got)) != int(got)) fail(gzErrorText(gz), false);
        // A short read means either the end of the file or an error, and ferror tells which.
        if (got < buf.size()) {
            if (ferror(in)) fail(strerror(errno), true);
            break;
        }
    }
    errno = 0;
    // Closing writes the last compressed data and the trailer, so a full disk may show up only
    // here. The handle is gone whatever the result, and gz is cleared before fail can run, or it
    // would be closed twice.
    const int closed = gzclose_w(gz);
    gz = nullptr;
    if (closed != Z_OK) fail(closed == Z_ERRNO ? strerror(errno) : zError(closed), false);
    fclose(in);
    // The rename puts the finished file in place in one step; up to here a file already at out
    // keeps its content.
    if (rename(partial.c_str(), out.c_str()) != 0) {
        const int err = errno;
        unlink(partial.c_str());
        PLX_THROW(std::runtime_error, "Failed to write to file %s, %s\n", out.c_str(), strerror(err));
    }
    return 0;
}

int cramGzipFile(const char* src, const char* dst) {
    return gzipFile(src, dst);
}

// ---------------------------------------------------------------------------
// Building the .crai of an existing file.

namespace {

// State of one index build. run walks the containers, line and multiRefLines write the text
// entries, and finish closes and compresses the result. The destructor only closes the file;
// removing an incomplete index is left to fail, or to the handler in cram_index_build when memory
// runs out.
struct IndexBuild {
    cram_fd* fd;
    std::string name;
    FILE* out = nullptr;
    bool checkCounter = false;
    int64_t records = 0;

    ~IndexBuild() {
        if (out) fclose(out);
    }

    // The I/O flag, a message, and no .crai left behind.
    int fail(int flag, const char* why = nullptr) {
        // A flag of 0 adds nothing and serves for errors that fd->err already records.
        fd->err |= flag;
        if (why) fprintf(stderr, "Failed to build index %s: %s\n", name.c_str(), why);
        if (out) fclose(out);
        out = nullptr;
        unlink(name.c_str());
        return -1;
    }

    int line(int refid, int start, int span, int64_t offset, int slice, int len) {
        if (cram_index_write_line(out, refid, start, span, offset, slice, len) == 0) return 0;
        fd->saved_errno = errno;
        return fail(kCramErrIO, strerror(errno));
    }

    // One line per run of records of one reference, in record order.
    int multiRefLines(cram_container* c, cram_slice* s, int64_t offset, int landmark, int size) {
        // Only positions are wanted: no reference bases, no MD/NM.
        const int noRef = fd->no_ref, decodeMd = fd->decode_md;
        // Both settings belong to the descriptor and outlive this slice, so they are put back
        // right after the decode, before its result is tested.
        fd->no_ref = 1;
        fd->decode_md = 0;
        const int rc = cram_decode_slice(fd, c, s, fd->header);
        fd->no_ref = noRef;
        fd->decode_md = decodeMd;
        // A slice that cannot be decoded would leave its reads out of the
        // index: the file is damaged, and the build says so.
        if (rc != 0) return fail(kCramErrIO, "a slice of several references does not decode");
        const int n = s->hdr->num_records;
        // Each turn handles one run. If two records of reference 0 start at 100 and 120 and end at
        // 150 and 300, and one of reference 1 covers 10 to 60, the lines are 0 with start 100 and
        // span 201, and 1 with start 10 and span 51. The end is the largest in the run because an
        // earlier record may reach further than a later one.
        for (int i = 0; i < n;) {
            const cram_record& first = s->crecs[i];
            if (first.ref_id < -1) return fail(kCramErrIO, "record with an invalid reference id");
            int64_t end = cram_index_record_end(first.apos, first.aend);
            int k = i + 1;
            for (; k < n && s->crecs[k].ref_id == first.ref_id; k++) {
                end = std::max(end, cram_index_record_end(s->crecs[k].apos, s->crecs[k].aend));
            }
            const int64_t span = end - first.apos + 1;
            if (span < INT_MIN || span > INT_MAX) return fail(kCramErrIO, "record span out of range");
            // The lines of one slice share offset, landmark and size; they differ only in
            // reference, start and span.
            if (line(first.ref_id, first.apos, int(span), offset, landmark, size) != 0) return -1;
            i = k;
        }
        return 0;
    }

    int run() {
        // Tested before the output is opened, since opening it for writing would wipe an existing
        // index.
        if (fd->mode != 'r' || !fd->fp) {
            fd->err |= kCramErrUsage;
            return -1;
        }
        out = fopen(name.c_str(), "w");
        if (!out) {
            perror(name.c_str());
            fd->err |= kCramErrIO;
            fd->saved_errno = errno;
            return -1;
        }
        checkCounter = settingIsSet(Setting::kCRAMCheckRecordCounter);
        // Reading begins wherever fd->fp stands, which has to be the start of a container for the
        // offsets to be right.
        int64_t offset = ftello(fd->fp);
        if (offset < 0) return fail(kCramErrIO, strerror(errno));
        for (;;) {
            std::unique_ptr<cram_container, void (*)(cram_container*)> c(cram_read_container(fd),
                                                                           cram_free_container);
            if (!c) {
                if (fd->err) return fail(0, "cannot read the container header");
                return finish();
            }
            cram_block* b = cram_read_block(fd);
            if (!b) return fail(kCramErrIO, "cannot read the compression header");
            // The container takes the block before it is checked, so the early returns below free
            // it too. It also keeps alive the bytes that the decoded header points into.
            c->comp_hdr_block = b;
            if (b->content_type != COMPRESSION_HEADER) return fail(kCramErrIO, "container lacks its compression header");
            if (cram_uncompress_file_block(fd, b) != 0 || !(c->comp_hdr = cram_decode_compression_header(fd, b)))
                return fail(kCramErrIO, "compression header does not decode");
            // The container's counter must equal the records in the slices read so far: after two
            // containers of 10000 records the third must say 20000. The end-of-file container is
            // exempt.
            if (checkCounter && !cram_container_is_eof(c.get()) && c->record_counter != records) {
                char why[160];
                snprintf(why, sizeof why, "container at %lld has record counter %lld, %lld records precede it",
                         static_cast<long long>(offset), static_cast<long long>(c->record_counter),
                         static_cast<long long>(records));
                return fail(kCramErrIO, why);
            }
            const int64_t body = offset + int64_t(c->offset);
            for (int j = 0; j < c->num_landmarks; j++) {
                const int64_t at = ftello(fd->fp);
                // Slices are read one after another without seeking, so the stream must arrive at
                // each landmark by itself. Otherwise the line written for the slice would pair its
                // size with the wrong place.
                if (at - body != c->landmark[j]) {
                    char why[160];
                    snprintf(why, sizeof why, "slice %d of the container at %lld is not at its landmark", j,
                             static_cast<long long>(offset));
                    return fail(kCramErrIO, why);
                }
                std::unique_ptr<cram_slice, void (*)(cram_slice*)> s(cram_read_slice(fd), cram_free_slice);
                if (!s) return fail(kCramErrIO, "cannot read a slice");
                records += s->hdr->num_records;
                // The distance the stream moved while the slice was read. The index stores it as
                // an int, hence the limit below.
                const int64_t size = ftello(fd->fp) - at;
                if (size > INT_MAX) return fail(kCramErrIO, "slice too large");
                const cram_slice_header* sh = s->hdr;
                const int rc = sh->ref_seq_id == -2
                                   ? multiRefLines(c.get(), s.get(), offset, c->landmark[j], int(size))
                                   : sh->ref_seq_id < -1
                                         ? fail(kCramErrIO, "slice with an invalid reference id")
                                         : line(sh->ref_seq_id, sh->ref_seq_start, sh->ref_seq_span, offset,
                                                c->landmark[j], int(size));
                if (rc != 0) return -1;
            }
            const int64_t next = body + c->length;
            // Reading goes on from the stream's position while offset is computed from the
            // container's length. If the two parted, the later lines would carry wrong container
            // offsets.
            if (ftello(fd->fp) != next) {
                char why[160];
                snprintf(why, sizeof why, "the container at %lld does not end where its length says",
                         static_cast<long long>(offset));
                return fail(kCramErrIO, why);
            }
            offset = next;
        }
    }

    int finish() {
        FILE* f = out;
        // Cleared before the close, so that neither fail nor the destructor closes the file a
        // second time.
        out = nullptr;
        if (fclose(f) != 0) {
            fd->saved_errno = errno;
            return fail(kCramErrIO, strerror(errno));
        }
        try {
            // The text index is replaced by its compressed form under the same name. It had to be
            // closed first, so that buffered lines are in the file when it is read back.
            cramGzipFile(name.c_str(), name.c_str());
        } catch (const std::exception& e) {
            fprintf(stderr, "%s", e.what());
            return fail(kCramErrIO);
        }
        return 0;
    }
};

}  // namespace

int cram_index_build(cram_fd* fd, const char* path) {
    if (!fd || !path) return -1;
    // 4090 bytes, the five of .crai and the NUL make 4096.
    if (strlen(path) > 4090) {
        fprintf(stderr, "Failed to build index: path too long\n");
        fd->err |= kCramErrUsage;
        return -1;
    }
    try {
        IndexBuild build{fd, std::string(path) + ".crai"};
        return build.run();
    } catch (const std::bad_alloc&) {
        fd->err |= kCramErrMemory;
        // The build object is destroyed as the exception leaves the try block, so its file is
        // already closed when it is removed here.
        unlink((std::string(path) + ".crai").c_str());
        return -1;
    }
}

int cram_api_index_build(cram_fd* fd, const char* path) {
    return cram_index_build(fd, path) == 0 ? 0 : -1;
}

}  // namespace plx
