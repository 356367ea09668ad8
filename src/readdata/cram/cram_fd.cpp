// The CRAM descriptor: open and close, options, seeking, the reference list
// and the lookup tables the record codecs use.
#include "readdata/cram/cram_fd.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/cleanup.h"
#include "base/settings.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_filedef.h"
#include "readdata/cram/cram_walk.h"
#include "readdata/cram/sam_header.h"
#include "readdata/io/iohandle.h"

namespace plx {

namespace {

// One mutex for the whole process: each descriptor's list_lock points to it.
std::mutex gSpareListMutex;

// The copy comes from malloc and must be released with free. Null means out of memory; s itself
// must not be null.
char* copy_string(const char* s) {
    const size_t n = strlen(s) + 1;
    auto* out = static_cast<char*>(malloc(n));
    if (out) memcpy(out, s, n);
    return out;
}

// Format 1.x stores the nine flag bits in another order: file bit -> BAM bit.
constexpr uint32_t kFileToBamBits[9][2] = {
    {0x100, 0x1}, {0x80, 0x2}, {0x40, 0x4},   {0x20, 0x10}, {0x10, 0x40},
    {0x8, 0x80},  {0x4, 0x100}, {0x2, 0x200}, {0x1, 0x400},
};

// bam_flag_swap turns BAM flags into file flags and cram_flag_swap does the reverse. From version
// 2.0 on both orders agree, so the tables are the identity.
void build_flag_tables(cram_fd* fd) {
    if (fd->version >= 0x200) {
        for (uint32_t i = 0; i < 4096; i++) fd->cram_flag_swap[i] = fd->bam_flag_swap[i] = i;
        return;
    }
    // BAM bits without a partner in the list, 0x8, 0x20 and 0x800, are dropped. BAM flags 0x63
    // become 0x100 | 0x80 | 0x10 = 0x190 in the file.
    for (uint32_t i = 0; i < 4096; i++) {
        fd->cram_flag_swap[i] = 0;
        uint32_t file = 0;
        for (const auto& bit : kFileToBamBits) {
            if (i & bit[1]) file |= bit[0];
        }
        fd->bam_flag_swap[i] = file;
    }
    // File flags have nine bits, so only the first 512 entries can be non-zero. 0x190 comes back
    // as 0x43, without the 0x20 that the file order cannot hold.
    for (uint32_t i = 0; i < 512; i++) {
        uint32_t bam = 0;
        for (const auto& bit : kFileToBamBits) {
            if (i & bit[0]) bam |= bit[1];
        }
        fd->cram_flag_swap[i] = bam;
    }
}

// Both tables map A, C, G, T to 0-3 in either case. They differ in the rest: L1 gives 4 to N and
// to anything unknown, while L2 keeps N as 4 and gives 5 to the unknown.
void build_base_tables(cram_fd* fd) {
    memset(fd->L1, 4, sizeof fd->L1);
    memset(fd->L2, 5, sizeof fd->L2);
    const char* bases = "ACGTN";
    for (int i = 0; i < 5; i++) {
        const unsigned char upper = static_cast<unsigned char>(bases[i]);
        const unsigned char lower = static_cast<unsigned char>(upper | 0x20);
        fd->L1[upper] = fd->L1[lower] = static_cast<unsigned char>(i < 4 ? i : 4);
        fd->L2[upper] = fd->L2[lower] = static_cast<unsigned char>(i);
    }
}

// Rows are reference bases and columns are read bases, both indexed by the low five bits of the
// letter, which makes upper and lower case share a cell: 'A' and 'a' are 1, 'T' and 't' are 20.
// Rows of other letters keep the plain order A, C, G, T, N.
void build_substitution_matrix(cram_fd* fd) {
    for (auto& row : fd->cram_sub_matrix) {
        for (char& cell : row) cell = 4;
        row['A' & 31] = 0;
        row['C' & 31] = 1;
        row['G' & 31] = 2;
        row['T' & 31] = 3;
        row['N' & 31] = 4;
    }
    // Per reference base, the four other bases in code order 0-3.
    const char* refs = "ACGTN";
    const char* subs = "CGTNAGTNACTNACGNACGT";
    for (int r = 0; r < 5; r++) {
        char* row = fd->cram_sub_matrix[refs[r] & 31];
        // Resets the columns below T to 3, so the reference base's own cell holds 3 as well. T
        // sits at column 20, just past this loop: the next loop sets it in the other rows, and in
        // its own row it already is 3. For reference C the result is A 0, G 1, T 2, N 3.
        for (int c = 0; c < 20; c++) row[c] = 3;
        for (int k = 0; k < 4; k++) row[subs[4 * r + k] & 31] = char(k);
    }
}

// Each node owns an array of count record pointers, some possibly null, and each record owns its
// data. The list head moves on before the node is freed, so next is never read from released
// memory.
void free_spare_records(cram_fd* fd) {
    while (cram_spare_records* node = fd->spare_records) {
        fd->spare_records = node->next;
        if (node->records) {
            for (int i = 0; i < node->count; i++) {
                if (!node->records[i]) continue;
                free(node->records[i]->data);
                free(node->records[i]);
            }
            free(node->records);
        }
        free(node);
    }
}

// Accepts 1.0, 2.0, 2.1 and 3.0, and packs them as major in the high byte and minor in the low
// one, so 2.1 becomes 0x201. On any failure the descriptor keeps its old version.
int set_version(cram_fd* fd, const char* text) {
    int major = 0, minor = 0;
    if (!text || sscanf(text, "%d.%d", &major, &minor) != 2) {
        fprintf(stderr, "Malformed version string %s\n", text ? text : "(null)");
        return -1;
    }
    int version = 0;
    if (major == 1 && minor == 0) {
        version = 0x100;
    } else if (major == 2 && (minor == 0 || minor == 1)) {
        version = major << 8 | minor;
    } else if (major == 3 && minor == 0) {
        version = 0x300;
    } else {
        fprintf(stderr, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n");
        return -1;
    }
    // The 1.x writer lacks parts of the format; only reading 1.x is offered.
    if (version < 0x200 && fd->mode == 'w') {
        fprintf(stderr, "Writing CRAM version 1.0 is not supported; use 2.0, 2.1 or 3.0\n");
        return -1;
    }
    fd->version = version;
    // Choosing 3.0 switches rANS on, so an option that switches it off has to be given after the
    // version.
    if (version >= 0x300) fd->use_rans = 1;
    return 0;
}

}  // namespace

std::mutex* cramSharedMutex() {
    return &gSpareListMutex;
}

// The mutex is static and shared by all descriptors, so giving it back must not destroy or unlock
// anything.
void cramSharedMutexRelease(std::mutex*) {}

// Relaxed order is enough because the counters are plain sums that guard no other data.
void cram_count(cram_fd* fd, int counter, int64_t value) {
    fd->counters[counter].fetch_add(value, std::memory_order_relaxed);
}

namespace {

// A reading stream over a handle of the opener, for the remote names that
// fopen knows nothing of.
constexpr size_t kHandleStreamBuffer = 65536;

// The cookie behind the FILE. It owns both the handle and the stdio buffer, so they live exactly
// as long as the stream and go together in handleStreamClose.
struct HandleStream {
    std::unique_ptr<IOHandle> handle;
    std::unique_ptr<char[]> buffer;
};

ssize_t handleStreamRead(void* cookie, char* buffer, size_t size) {
    IOHandle* h = static_cast<HandleStream*>(cookie)->handle.get();
    const ssize_t got = h->read(buffer, size);
    // stdio reports failures through errno, so the handle's own error is copied there, with EIO
    // when it has none.
    if (got < 0) errno = h->error() ? h->error() : EIO;
    return got;
}

// Turns each kind of seek into an absolute one. With a size of 1000, an offset of -38 from the end
// becomes 962. An object of unknown size cannot be sought from its end and fails with ESPIPE.
int handleStreamSeek(void* cookie, off64_t* position, int whence) {
    IOHandle* h = static_cast<HandleStream*>(cookie)->handle.get();
    int64_t target = *position;
    if (whence == SEEK_CUR) {
        target += h->seek(0, SEEK_CUR);
    } else if (whence == SEEK_END) {
        const int64_t size = h->size();
        if (size < 0) {
            errno = ESPIPE;
            return -1;
        }
        target += size;
    }
    // A seek that lands anywhere but on the target counts as failed, since stdio would otherwise
    // go on with a wrong idea of its position.
    if (target < 0 || h->seek(target, SEEK_SET) != target) {
        errno = h->error() ? h->error() : EINVAL;
        return -1;
    }
    *position = target;
    return 0;
}

int handleStreamClose(void* cookie) {
    delete static_cast<HandleStream*>(cookie);
    return 0;
}

// The pointer put in out is only borrowed: the stream owns the handle, and the pointer is good
// only while the stream is open. A null handle gives a null stream.
FILE* streamOver(std::unique_ptr<IOHandle> handle, IOHandle** out) {
    if (!handle) return nullptr;
    auto stream = std::make_unique<HandleStream>();
    stream->handle = std::move(handle);
    if (out) *out = stream->handle.get();
    stream->buffer = std::make_unique<char[]>(kHandleStreamBuffer);
    cookie_io_functions_t io = {handleStreamRead, nullptr, handleStreamSeek, handleStreamClose};
    FILE* fp = fopencookie(stream.get(), "r", io);
    if (!fp) return nullptr;
    // The buffer has to be set before the first read.
    setvbuf(fp, stream->buffer.get(), _IOFBF, kHandleStreamBuffer);
    // From here on the close callback deletes the cookie, so the unique_ptr must let go or it
    // would be freed twice.
    stream.release();
    return fp;
}

}  // namespace

FILE* cram_open_remote_stream(const char* path, IOHandle** handle) {
    return streamOver(openRawIOHandle(path, "r"), handle);
}

FILE* cram_clone_remote_stream(IOHandle* of, IOHandle** handle) {
    return streamOver(of->clone(), handle);
}

// The first letter of mode selects reading or writing; a digit further on selects the compression
// level. Null means that the file could not be opened or that its start could not be read as CRAM.
cram_fd* cram_open(const char* path, const char* mode) {
    char stream_mode[3] = {mode[0], 0, 0};
    // fopen does not know the 'c' of a CRAM mode, so it is turned into 'b' and the rest of the
    // mode is left out.
    if (mode[0] && (mode[1] == 'b' || mode[1] == 'c')) stream_mode[1] = 'b';
    FILE* fp = nullptr;
    IOHandle* remote = nullptr;
    const bool to_stdout = strcmp(path, "-") == 0 && mode[0] == 'w';
    if (isRemotePath(path)) {
        // Remote objects are read only: a write must not create a local file
        // named after the URL.
        if (mode[0] != 'r') {
            errno = EROFS;
            return nullptr;
        }
        fp = cram_open_remote_stream(path, &remote);
    } else {
        // A write goes through the clean-up registry: the output may be a
        // part file that a failing run has already removed.
        fp = to_stdout        ? stdout
             : mode[0] == 'w' ? fopenForWriting(path, stream_mode)
                              : fopen(path, stream_mode);
    }
    if (!fp) return nullptr;
    cram_fd* fd = cram_open_stream(fp, path, mode);
    // After a failure the stream is still ours, because cram_open_stream closes nothing it was
    // given. stdout stays open for the rest of the process.
    if (!fd && !to_stdout) fclose(fp);
    // A borrowed pointer: the handle goes away when the descriptor's stream is closed.
    if (fd) fd->remote = remote;
    return fd;
}

namespace {

// Whether the header says the records are sorted by coordinate.
bool says_coordinate_sorted(sam_header* h) {
    sam_header_line* hd = h ? sam_header_find_line(h, "HD", nullptr, nullptr) : nullptr;
    const sam_header_tag* so = hd ? sam_header_find_tag(h, hd, "SO") : nullptr;
    // The tag text includes its name, as in "SO:coordinate", so the comparison starts after the
    // three characters "SO:"; the length check keeps that start inside the text.
    return so && so->len >= 3 && strcmp(so->str + 3, "coordinate") == 0;
}

// A descriptor on fp; a bare reader reads containers alone, of version.
cram_fd* open_stream(FILE* fp, const char* path, const char* mode, int bare_version) {
    auto* fd = new (std::nothrow) cram_fd();
    if (!fd) return nullptr;
    fd->fp = fp;
    fd->mode = mode[0];
    fd->compression_level = 5;
    // The first digit in the mode is the compression level: "wb0" gives 0, and a mode without a
    // digit keeps 5.
    for (const char* m = mode; *m; m++) {
        if (*m >= '0' && *m <= '9') {
            fd->compression_level = *m - '0';
            break;
        }
    }
    fd->refs = cram_ref_list_new();
    // The path and the name prefix are separate copies, since the prefix option replaces and frees
    // the prefix alone. The prefix starts as the part of the path after the last slash.
    fd->path = copy_string(path);
    const char* slash = strrchr(path, '/');
    fd->prefix = copy_string(slash ? slash + 1 : path);
    auto fail = [&]() -> cram_fd* {
        // Nothing of the stream is ours to close here: the caller owns it
        // until the descriptor exists.
        fd->fp = nullptr;
        free(fd->file_def);
        sam_header_free(fd->header);
        cram_ref_list_free(fd->refs);
        free(fd->prefix);
        free(fd->path);
        delete fd;
        return nullptr;
    };
    if (!fd->refs || !fd->path || !fd->prefix) return fail();
    // A bare reader has neither file definition nor header to read, so its version must come from
    // the caller. cram_close recognises it by the missing file_def.
    if (fd->mode == 'r' && bare_version) {
        fd->version = bare_version;
    } else if (fd->mode == 'r') {
        if (!cram_read_file_definition(fd)) return fail();
        // Bytes 4 and 5 hold major and minor, so 3 and 0 give 0x300, the form used for all version
        // comparisons here. The header can only be read once the version is known.
        fd->version = fd->file_def[4] * 256 + fd->file_def[5];
        fd->header = cram_read_header_container(fd);
        if (!fd->header) return fail();
        // The reference list names the header's @SQ lines, in order, for
        // the reference fetches of the decoder.
        if (cram_ref_list_fill(fd->refs, fd->header) != 0) return fail();
    } else {
        // The definition has 26 bytes: 4 of magic, 2 of version and 20 of file id. The version
        // bytes stay zero here, and an id of 20 characters or more fills its field without a
        // terminator.
        fd->file_def = static_cast<unsigned char*>(calloc(26, 1));
        if (!fd->file_def) return fail();
        memcpy(fd->file_def, "CRAM", 4);
        strncpy(reinterpret_cast<char*>(fd->file_def + 6), path, 20);
        fd->version = 0x201;
    }
    // The flag tables depend on the version, so they can only be built after the branches above
    // have set it.
    build_flag_tables(fd);
    build_base_tables(fd);
    build_substitution_matrix(fd);

    fd->first_base = fd->last_base = -1;
    fd->ref_id = -2;
    fd->decode_md = 1;
    fd->reads_per_slice = 10000;
    fd->slices_per_container = 1;
    fd->use_rans = fd->version >= 0x300 ? 1 : 0;
    fd->required_fields = INT_MAX;
    fd->multi_ref_per_slice = -1;
    fd->range = {-2, 0, 0};
    fd->eof = 1;
    fd->list_lock = cramSharedMutex();
    fd->growth_factor = 0.25;
    if (fd->header && cram_ref_list_fill(fd->refs, fd->header) != 0) return fail();
    fd->coordinate_sorted = says_coordinate_sorted(fd->header);
    return fd;
}

}  // namespace

cram_fd* cram_open_stream(FILE* fp, const char* path, const char* mode) {
    return open_stream(fp, path, mode, 0);
}

cram_fd* cram_open_container_stream(FILE* fp, const char* path, int version) {
    // Version 0 would mean a normal open that reads a file definition, so only positive versions
    // are accepted.
    return version > 0 ? open_stream(fp, path, "rb", version) : nullptr;
}

// The order matters: the last container and the end marker are written while the stream, header
// and reference list still exist, then the stream is closed, and only then is the memory released.
int cram_close(cram_fd* fd) {
    if (!fd) return -1;
    // A failed last container, end marker or close is reported, but the
    // descriptor and its stream are released all the same. Without its last
    // container the file gets no end marker: readers then see it cut short.
    int rc = 0;
    // Containers read back without their file (a shard being merged) are
    // no file of the user's: their statistics are not shown.
    const bool bare = fd->mode == 'r' && !fd->file_def;
    if (fd->mode == 'w' && fd->fp) {
        if (cram_flush(fd) != 0) {
            rc = -1;
        } else if (cram_write_eof_container(fd) != 0) {
            rc = -1;
        }
    }
    if (fd->list_lock) {
        cramSharedMutexRelease(fd->list_lock);
        fd->list_lock = nullptr;
    }
    free_spare_records(fd);
    if (fd->fp) {
        FILE* fp = fd->fp;
        fd->fp = nullptr;
        if (fclose(fp) != 0) rc = -1;
    }
    free(fd->file_def);
    sam_header_free(fd->header);
    free(fd->prefix);
    cram_free_container(fd->ctr);
    // A list handed in through the shared reference option belongs to someone else and stays.
    if (!fd->shared_ref) cram_ref_list_free(fd->refs);
    free(fd->ref_free);
    free(fd->ref_fn);
    if (fd->mode == 'r' && !bare) {
        // A descriptor with a parent adds its counters to the parent's and prints nothing, so the
        // work of several readers shows up as one total.
        if (fd->parent_counters) {
            for (int i = 0; i < CRAM_COUNTERS; i++) {
                fd->parent_counters[i].fetch_add(fd->counters[i].load(std::memory_order_relaxed),
                                                 std::memory_order_relaxed);
            }
        } else if (const char* dump = settingValue(Setting::kCRAMDumpstat); dump && atoi(dump) != 0) {
            fprintf(stderr,
                    "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld "
                    "reads/skipped/dropped %s\n",
                    long(fd->counters[CRAM_COUNT_CONTAINERS].load()), long(fd->counters[CRAM_COUNT_SLICES].load()),
                    long(fd->counters[CRAM_COUNT_REWIND_SLICES].load()),
                    long(fd->counters[CRAM_COUNT_READS].load()), long(fd->counters[CRAM_COUNT_SKIPPED].load()),
                    long(fd->counters[CRAM_COUNT_DROPPED].load()), fd->path);
        }
    }
    // The path is freed this late because the statistics line prints it.
    free(fd->path);
    delete fd;
    return rc;
}

// Clearing out_of_containers lets reading go on after the end had been reached.
int cram_seek(cram_fd* fd, int64_t offset, int whence) {
    fd->out_of_containers = 0;
    if (fseeko(fd->fp, offset, whence) == 0) return 0;
    if (whence != SEEK_CUR || offset < 0) return -1;
    // A stream that cannot seek (a pipe) moves forward by reading.
    char buf[65536];
    // Skipping 150000 bytes reads 65536, 65536 and 18928. A short read, including one at the end
    // of the stream, is an error, and the bytes read until then are gone.
    while (offset > 0) {
        const size_t part = offset > int64_t(sizeof buf) ? sizeof buf : size_t(offset);
        if (fread(buf, 1, part, fd->fp) != part) {
            fd->err |= kCramErrIO;
            return -1;
        }
        offset -= int64_t(part);
    }
    return 0;
}

int cram_eof(cram_fd* fd) {
    return fd->eof;
}

// Forwards the arguments to cram_set_option_list. Their type is not checked: it has to be the one
// that the case of this code reads.
int cram_set_option(cram_fd* fd, int code, ...) {
    va_list args;
    va_start(args, code);
    const int rc = cram_set_option_list(fd, code, args);
    va_end(args);
    return rc;
}

int cram_set_option_list(cram_fd* fd, int code, va_list args) {
    switch (code) {
        case CRAM_OPT_DECODE_MD: fd->decode_md = va_arg(args, int); return 0;
        case CRAM_OPT_PREFIX: {
            // The copy is made before the old prefix is freed, so running out of memory leaves the
            // descriptor as it was.
            char* prefix = copy_string(va_arg(args, const char*));
            if (!prefix) return -1;
            free(fd->prefix);
            fd->prefix = prefix;
            return 0;
        }
        case CRAM_OPT_VERBOSE: fd->verbose = va_arg(args, int); return 0;
        case CRAM_OPT_READS_PER_SLICE:
        case CRAM_OPT_SLICES_PER_CONTAINER: {
            const int value = va_arg(args, int);
            // Containers are sized from their product.
            if (value < 1) {
                fprintf(stderr, "Invalid value %d for CRAM option %d; use 1 or more\n", value, code);
                return -1;
            }
            (code == CRAM_OPT_READS_PER_SLICE ? fd->reads_per_slice : fd->slices_per_container) = value;
            return 0;
        }
        case CRAM_OPT_RANGE: {
            // The range is kept even when no index entry serves it: a caller
            // that seeks by slice itself still relies on the filter.
            const cram_range* range = va_arg(args, const cram_range*);
            if (!range) {
                fd->err |= kCramErrUsage;
                return -1;
            }
            fd->range = *range;
            return cram_seek_to_range(fd, &fd->range);
        }
        case CRAM_OPT_VERSION: return set_version(fd, va_arg(args, const char*));
        case CRAM_OPT_EMBED_REF: fd->embed_ref = va_arg(args, int); return 0;
        case CRAM_OPT_IGNORE_MD5: fd->ignore_md5 = va_arg(args, int); return 0;
        case CRAM_OPT_MULTI_REF_PER_SLICE: fd->multi_ref_per_slice = va_arg(args, int); return 0;
        case CRAM_OPT_NO_REF: fd->no_ref = va_arg(args, int); return 0;
        case CRAM_OPT_USE_BZIP2: fd->use_bzip2 = va_arg(args, int); return 0;
        // From here on cram_close no longer frees the list, so its owner must keep it alive for as
        // long as the descriptor uses it. The list held until now is freed, unless it is the very
        // one handed in.
        case CRAM_OPT_SHARED_REF: {
            auto* list = va_arg(args, cram_ref_list*);
            fd->shared_ref = 1;
            if (list != fd->refs) {
                cram_ref_list_free(fd->refs);
                fd->refs = list;
            }
            return 0;
        }
        case CRAM_OPT_USE_LZMA: fd->use_lzma = va_arg(args, int); return 0;
        case CRAM_OPT_USE_RANS: fd->use_rans = va_arg(args, int); return 0;
        case CRAM_OPT_REQUIRED_FIELDS: fd->required_fields = va_arg(args, int); return 0;
        case CRAM_OPT_IGNORE_CRC32: fd->ignore_crc32 = va_arg(args, int); return 0;
        case CRAM_OPT_COMPRESSION_LEVEL: {
            const int level = va_arg(args, int);
            if (!cram_level_valid(level)) {
                fprintf(stderr, "Invalid compression level %d; use 0-9\n", level);
                return -1;
            }
            fd->compression_level = level;
            return 0;
        }
        default: fprintf(stderr, "Unknown CRAM option code %d\n", code); return -1;
    }
}

// The descriptor takes ownership of the header and frees the previous one; setting the same header
// again only refreshes the sort flag and the reference list. A null header empties the list.
int cram_set_header(cram_fd* fd, sam_header* header) {
    if (fd->header != header) {
        sam_header_free(fd->header);
        fd->header = header;
    }
    fd->coordinate_sorted = says_coordinate_sorted(header);
    if (!fd->refs) {
        fd->refs = cram_ref_list_new();
        if (!fd->refs) return -1;
    }
    if (!header) {
        cram_ref_list_clear(fd->refs);
        return 0;
    }
    return cram_ref_list_fill(fd->refs, header);
}

cram_ref_list* cram_ref_list_new() {
    // Zeroed memory is a valid empty list, with no entries and a count of 0.
    return static_cast<cram_ref_list*>(calloc(1, sizeof(cram_ref_list)));
}

int cram_ref_list_fill(cram_ref_list* list, sam_header* header) {
    // Clearing first makes a repeated fill replace the entries instead of leaking them.
    cram_ref_list_clear(list);
    const int n = header ? header->nref : 0;
    if (n == 0) return 0;
    list->entries = static_cast<cram_ref_entry*>(calloc(size_t(n), sizeof(cram_ref_entry)));
    if (!list->entries) return -1;
    // The count is set before the names are copied, so that a failure half way lets
    // cram_ref_list_clear free the names made so far; the remaining ones are still null from
    // calloc.
    list->count = n;
    for (int i = 0; i < n; i++) {
        const sam_header_ref& ref = header->ref[i];
        list->entries[i].name = copy_string(ref.name ? ref.name : "");
        if (!list->entries[i].name) {
            cram_ref_list_clear(list);
            return -1;
        }
        // Lengths are unsigned in the header but int here, so they are capped: 3000000000 becomes
        // 2147483647.
        list->entries[i].length = ref.len > uint32_t(INT_MAX) ? INT_MAX : int(ref.len);
    }
    return 0;
}

// Leaves the list itself usable and empty. Null is accepted, which lets cram_ref_list_free take
// null as well.
void cram_ref_list_clear(cram_ref_list* list) {
    if (!list) return;
    for (int i = 0; i < list->count; i++) free(list->entries[i].name);
    free(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

void cram_ref_list_free(cram_ref_list* list) {
    cram_ref_list_clear(list);
    free(list);
}

// The flush has to come first: fsync only covers what has already left the stdio buffer for the
// kernel. The stream is closed even when an earlier step failed, so the caller must not use fp
// again whatever the result.
int cram_close_stream_synced(FILE* fp) {
    int rc = 0;
    // EBADF is tolerated, as a stream without a writable descriptor has nothing to flush.
    if (fflush(fp) != 0 && errno != EBADF) rc = -1;
    // EINVAL is what fsync gives for descriptors that do not support syncing, such as pipes, so it
    // is not a lost write.
    if (fsync(fileno(fp)) != 0 && errno != EINVAL) rc = -1;
    if (fclose(fp) != 0) rc = -1;
    return rc;
}

}  // namespace plx
