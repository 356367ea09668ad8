// File definition, SAM header container and end-of-file container of a
// CRAM file.
#include "readdata/cram/cram_filedef.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_ref_hooks.h"
#include "readdata/cram/sam_header.h"

namespace plx {

namespace {

// Serves as the allocation size, the read and write length and the amount added to
// first_container, so those four always agree.
constexpr int kFileDefinitionSize = 26;
// Zero bytes after the 2.x header text, room for a larger header later.
constexpr int kHeaderPadding = 10000;

// Written by cram_write_eof_container and compared byte for byte by cram_has_eof_container, both
// taking the length from sizeof; a changed byte would make existing files test as having no
// marker.
constexpr unsigned char kEof30[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                      0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05,
                                      0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00,
                                      0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
constexpr unsigned char kEof2x[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                      0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                      0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

// A short write sets the I/O flag and keeps errno at once, before a later call can overwrite it.
// With n of 0 nothing is written and the call succeeds.
int write_bytes(cram_fd* fd, const void* p, size_t n) {
    if (n > 0 && fwrite(p, 1, n, fd->fp) != n) {
        fd->err |= kCramErrIO;
        fd->saved_errno = errno;
        return -1;
    }
    return 0;
}

// fwrite may succeed by only filling the stdio buffer, so an error such as a full disk can first
// show here. It is recorded the same way as in write_bytes.
int flush(cram_fd* fd) {
    if (fflush(fd->fp) != 0) {
        fd->err |= kCramErrIO;
        fd->saved_errno = errno;
        return -1;
    }
    return 0;
}

// Reads and drops n bytes in pieces: the count comes from the file.
bool skip_bytes(FILE* fp, int64_t n) {
    char buf[65536];
    // For n = 150000 the pieces are 65536, 65536 and 18928 bytes. A count of zero or less reads
    // nothing and succeeds; a short read fails, since the bytes promised are not there.
    while (n > 0) {
        const size_t part = n > int64_t(sizeof buf) ? sizeof buf : size_t(n);
        if (fread(buf, 1, part, fp) != part) return false;
        n -= int64_t(part);
    }
    return true;
}

// Bytes a block read from the file took there, from its stored sizes.
int64_t stored_block_bytes(const cram_fd* fd, const cram_block* b) {
    // Two fixed bytes, four more from version 3.0 on, three variable-length integers and the
    // payload. In a 3.0 file, content id 0, uncompressed size 100 and stored size 60 give 2 + 4 +
    // 1 + 1 + 1 + 60 = 69.
    return 2 + (fd->version >= 0x300 ? 4 : 0) + cram_itf8_size(b->content_id) + cram_itf8_size(b->uncomp_size) +
           cram_itf8_size(b->comp_size) + int64_t(b->comp_size);
}

// The 1.x layout has no container around the header: a four-byte little-endian length is followed
// directly by the plain text.
sam_header* read_header_1x(cram_fd* fd) {
    unsigned char len[4];
    if (fread(len, 1, 4, fd->fp) != 4) {
        fd->err |= kCramErrIO;
        return nullptr;
    }
    // Each byte is widened to unsigned before the shift, so a high top byte cannot shift into a
    // sign bit. Bytes 10 01 00 00 (hex) give 272; a top byte of 80 or more comes out negative and
    // is refused below.
    const int32_t length =
        int32_t(uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24);
    if (length < 0) {
        fd->err |= kCramErrHeader;
        return nullptr;
    }
    // The text grows as it arrives, so a length beyond the file costs
    // nothing.
    size_t have = 0, cap = 0;
    char* text = nullptr;
    while (have < size_t(length)) {
        if (have == cap) {
            // The buffer doubles from 65536 but stops at the stated length: for 100000 the
            // capacities are 65536, then 100000. The extra byte in the realloc is for the
            // terminator and is not counted in cap.
            size_t next = cap == 0 ? 65536 : cap * 2;
            if (next > size_t(length)) next = size_t(length);
            auto* grown = static_cast<char*>(realloc(text, next + 1));
            if (!grown) {
                // A failed realloc leaves the old buffer allocated, so it must be freed here.
                free(text);
                fd->err |= kCramErrMemory;
                return nullptr;
            }
            text = grown;
            cap = next;
        }
        const size_t got = fread(text + have, 1, cap - have, fd->fp);
        // A partial read is fine and the loop asks for the rest; only a read of nothing means the
        // text was cut short.
        if (got == 0) {
            free(text);
            fd->err |= kCramErrIO;
            return nullptr;
        }
        have += got;
    }
    // With a length of zero the loop never allocates, so one byte is needed to hold the
    // terminator.
    if (!text) text = static_cast<char*>(calloc(1, 1));
    if (!text) {
        fd->err |= kCramErrMemory;
        return nullptr;
    }
    text[have] = '\0';
    fd->first_container += int64_t(length) + 4;
    sam_header* h = sam_header_parse(text, int(have));
    free(text);
    if (!h) fd->err |= kCramErrHeader;
    return h;
}

}  // namespace

// The descriptor owns the returned bytes, so the caller must not free them. On failure the
// previous definition and first_container stay as they were, though the stream may have moved.
// fd->version is not set here, yet cram_read_header_container depends on it.
unsigned char* cram_read_file_definition(cram_fd* fd) {
    auto* def = static_cast<unsigned char*>(malloc(kFileDefinitionSize));
    if (!def) {
        fd->err |= kCramErrMemory;
        return nullptr;
    }
    if (fread(def, 1, kFileDefinitionSize, fd->fp) != size_t(kFileDefinitionSize)) {
        free(def);
        fd->err |= kCramErrIO;
        return nullptr;
    }
    if (memcmp(def, "CRAM", 4) != 0) {
        free(def);
        fd->err |= kCramErrHeader;
        return nullptr;
    }
    // Byte 4 is the major version and byte 5 the minor; only the major one decides acceptance.
    if (def[4] < 1 || def[4] > 3) {
        fprintf(stderr, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got %d.%d\n", def[4], def[5]);
        free(def);
        fd->err |= kCramErrHeader;
        return nullptr;
    }
    free(fd->file_def);
    fd->file_def = def;
    fd->first_container += kFileDefinitionSize;
    fd->last_slice = 0;
    return def;
}

int cram_write_file_definition(cram_fd* fd, const unsigned char* bytes) {
    return write_bytes(fd, bytes, kFileDefinitionSize);
}

// The stream must stand just after the file definition. On success it stands on the first data
// container, and first_container has grown by every byte passed.
sam_header* cram_read_header_container(cram_fd* fd) {
    if (fd->version < 0x200) return read_header_1x(fd);
    cram_container* c = cram_read_container(fd);
    if (!c) {
        fd->err |= kCramErrIO;
        return nullptr;
    }
    // The fields needed later are copied out because the container is freed before its blocks are
    // read.
    const int64_t header_bytes = int64_t(c->offset);
    const int32_t length = c->length;
    const int num_blocks = c->num_blocks;
    cram_free_container(c);
    if (num_blocks < 1) {
        fd->err |= kCramErrHeader;
        return nullptr;
    }
    cram_block* b = cram_read_block(fd);
    if (!b) return nullptr;
    // Measured before uncompressing, because the sum needs the sizes as stored in the file.
    int64_t consumed = stored_block_bytes(fd, b);
    if (cram_uncompress_file_block(fd, b) != 0) {
        cram_free_block(b);
        fd->err |= kCramErrIO;
        return nullptr;
    }
    // Stays -1 when the block is too short to hold the length, so that case falls into the same
    // refusal as a negative length.
    int32_t text_length = -1;
    if (b->uncomp_size >= 4) {
        const unsigned char* p = b->data;
        text_length =
            int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    }
    // The sum is done in 64 bits, so a length near the int maximum cannot wrap. A larger block is
    // accepted: 500 bytes of text in a block of 10504 leaves 10000 bytes of padding, which are
    // ignored.
    if (text_length < 0 || int64_t(text_length) + 4 > b->uncomp_size) {
        cram_free_block(b);
        fd->err |= kCramErrHeader;
        return nullptr;
    }
    char* text = static_cast<char*>(malloc(size_t(text_length) + 1));
    if (!text) {
        cram_free_block(b);
        fd->err |= kCramErrMemory;
        return nullptr;
    }
    memcpy(text, b->data + 4, size_t(text_length));
    text[text_length] = '\0';
    cram_free_block(b);
    // Further blocks hold nothing used here, but they must be read to move the stream on and to
    // count their bytes.
    for (int i = 1; i < num_blocks; i++) {
        cram_block* extra = cram_read_block(fd);
        if (!extra) {
            free(text);
            fd->err |= kCramErrIO;
            return nullptr;
        }
        consumed += stored_block_bytes(fd, extra);
        cram_free_block(extra);
    }
    // The container may claim more than its blocks take: with length 5000 and 4200 consumed, 800
    // bytes are skipped. A length that is zero or smaller than the blocks is ignored and the
    // counted bytes stand.
    if (length != 0 && length > consumed) {
        if (!skip_bytes(fd->fp, length - consumed)) {
            free(text);
            fd->err |= kCramErrIO;
            return nullptr;
        }
        consumed = length;
    }
    fd->first_container += header_bytes + consumed;
    sam_header* h = sam_header_parse(text, text_length);
    free(text);
    if (!h) fd->err |= kCramErrHeader;
    return h;
}

int cram_write_header_container(cram_fd* fd, sam_header* header) {
    // The 1.x layout is not fully described; such files are only read.
    if (fd->version < 0x200) {
        fprintf(stderr, "Writing CRAM version %d.%d is not supported\n", fd->version >> 8, fd->version & 0xff);
        fd->err |= kCramErrUsage;
        return -1;
    }
    // A zero major byte marks a definition not yet written. Filling it in, 3 and 0 for version
    // 0x300, also keeps a second call from writing the definition again.
    if (fd->file_def[4] == 0) {
        fd->file_def[4] = static_cast<unsigned char>(fd->version >> 8);
        fd->file_def[5] = static_cast<unsigned char>(fd->version & 0xff);
        if (cram_write_file_definition(fd, fd->file_def) != 0) return -1;
    }
    if (fd->refs && !fd->no_ref) {
        if (fd->refs->count == 0 || !fd->refs->entries) {
            fprintf(stderr, "CRAM header has no @SQ lines; a reference-based file needs them\n");
            fd->err |= kCramErrUsage;
            return -1;
        }
        const CramRefHooks* hooks = cramRefHooks();
        if (fd->refs->provider && hooks && hooks->addChecksums) {
            if (hooks->addChecksums(fd, header) < 0) {
                fprintf(stderr, "Failed to compute the M5 checksums of the CRAM header's references\n");
                fd->err |= kCramErrIO;
                return -1;
            }
        } else {
            // Without a reference provider every @SQ line must carry its own.
            for (int i = 0; i < fd->refs->count; i++) {
                sam_header_line* line =
                    sam_header_find_line(header, "SQ", "SN", fd->refs->entries[i].name);
                if (!line || !sam_header_find_tag(header, line, "M5", nullptr)) {
                    fprintf(stderr, "No M5 checksum for reference %s and no reference to compute it\n",
                            fd->refs->entries[i].name);
                    fd->err |= kCramErrUsage;
                    return -1;
                }
            }
        }
    }
    // Must follow the checksum step, which may add tags to the header, and precede reading the
    // length and text, which have to describe the final header.
    if (sam_header_rebuild(header) != 0) {
        fd->err |= kCramErrMemory;
        return -1;
    }
    const int text_length = sam_header_length(header);
    const char* text = sam_header_text(header);

    // The block starts with the text length, then the text, as cram_read_header_container expects;
    // the length never includes padding.
    cram_block* b = cram_new_block(FILE_HEADER, 0);
    if (!b || cram_block_append_int32(b, text_length) < 0 ||
        cram_block_append(b, text, size_t(text_length)) != 0) {
        cram_free_block(b);
        fd->err |= kCramErrMemory;
        return -1;
    }
    cram_container* c = cram_new_container(0, 0);
    int32_t landmarks[2] = {0, 0};
    if (!c) {
        cram_free_block(b);
        fd->err |= kCramErrMemory;
        return -1;
    }
    c->landmark = landmarks;  // borrowed for the write; cleared before freeing
    int rc = 0;
    cram_block* padding = nullptr;
    if (fd->version >= 0x300) {
        b->uncomp_size = b->comp_size = int32_t(b->byte);
        if (fd->compression_level > 0 && cram_compress_block(fd, b, nullptr, kMethodMaskGzip,
                                                             fd->compression_level) != 0) {
            b->method = RAW;  // the header is still written, uncompressed
            b->comp_size = b->uncomp_size;
        }
        const int64_t first = cram_block_size_in_file(fd, b);
        // Half the stored size of the header block, at most 10000: a block of 3000 bytes gets
        // 1500, one of 50000 gets 10000. If this comes to 0, an empty padding block is still
        // written, so the block count of 2 holds.
        const int64_t pad = first / 2 < kHeaderPadding ? first / 2 : kHeaderPadding;
        padding = cram_new_block(FILE_HEADER, 0);
        if (!padding) {
            rc = -1;
            fd->err |= kCramErrMemory;
        } else if (pad > 0) {
            padding->data = static_cast<unsigned char*>(calloc(size_t(pad), 1));
            if (!padding->data) {
                rc = -1;
                fd->err |= kCramErrMemory;
            }
            padding->alloc = size_t(pad);
        }
        if (rc == 0) {
            padding->uncomp_size = padding->comp_size = int32_t(pad);
            c->num_blocks = 2;
            c->num_landmarks = 2;
            // Landmarks are offsets from the end of the container header: 0 for the text block,
            // and its stored size for the padding block.
            landmarks[1] = int32_t(first);
            c->length = int32_t(first + cram_block_size_in_file(fd, padding));
        }
    } else {
        // The length covers the block as written, padding included.
        static const unsigned char zeros[4096] = {};
        // Appends 4096, 4096 and 1808 zeros. They go inside the text block itself, so the sizes
        // below are set only afterwards.
        for (int left = kHeaderPadding; left > 0 && rc == 0; left -= int(sizeof zeros)) {
            const size_t part = left < int(sizeof zeros) ? size_t(left) : sizeof zeros;
            if (cram_block_append(b, zeros, part) != 0) {
                rc = -1;
                fd->err |= kCramErrMemory;
            }
        }
        b->uncomp_size = b->comp_size = int32_t(b->byte);
        c->num_blocks = 1;
        c->num_landmarks = 1;
        c->length = int32_t(cram_block_size_in_file(fd, b));
    }
    if (rc == 0) {
        rc = cram_write_container_header(fd, c);
        if (rc == 0) rc = cram_write_block(fd, b);
        if (rc == 0 && padding) rc = cram_write_block(fd, padding);
        if (rc == 0) rc = flush(fd);
    }
    // The array lives on this function's stack, so the container must not still point to it when
    // freed.
    c->landmark = nullptr;
    cram_free_container(c);
    cram_free_block(b);
    cram_free_block(padding);
    return rc;
}

// Needs a seekable stream; a pipe fails at ftello and gives -1 without an error flag. Only failing
// to return to the old position sets one, because later reads would then start in the wrong place.
int cram_has_eof_container(cram_fd* fd) {
    if (fd->version < 0x201) return -1;
    const unsigned char* marker = fd->version >= 0x300 ? kEof30 : kEof2x;
    const size_t n = fd->version >= 0x300 ? sizeof kEof30 : sizeof kEof2x;
    const off_t here = ftello(fd->fp);
    if (here < 0 || fseeko(fd->fp, 0, SEEK_END) != 0) return -1;
    const off_t size = ftello(fd->fp);
    unsigned char tail[sizeof kEof30];
    // The size test comes first so that a file shorter than the marker is never sought before its
    // start; it yields 0.
    const bool got = size >= off_t(n) && fseeko(fd->fp, size - off_t(n), SEEK_SET) == 0 &&
                     fread(tail, 1, n, fd->fp) == n;
    // Clears any error left by the attempt, so that later reads do not mistake it for their own.
    clearerr(fd->fp);
    if (fseeko(fd->fp, here, SEEK_SET) != 0) {
        fd->err |= kCramErrIO;
        fd->saved_errno = errno;
        return -1;
    }
    return got && memcmp(tail, marker, n) == 0 ? 1 : 0;
}

// Unlike cram_write_header_container this does not flush, so the marker may still sit in the stdio
// buffer on return, and a write error may show only when the stream is flushed or closed.
int cram_write_eof_container(cram_fd* fd) {
    if (fd->version >= 0x300) return write_bytes(fd, kEof30, sizeof kEof30);
    return write_bytes(fd, kEof2x, sizeof kEof2x);
}

}  // namespace plx
