// Slice decoding of the CRAM library: records from the data series, bases
// and CIGAR from the read features against the reference window, MD/NM,
// mates within the slice, and conversion to BamRecord.
#include "readdata/cram/cram_decode.h"

#include <openssl/evp.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "readdata/bam/bamrecord.h"
#include "readdata/bam/mdnm.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_ref_hooks.h"
#include "readdata/cram/cram_walk.h"
#include "readdata/cram/sam_header.h"

namespace plx {

namespace {

// The flag is shared by all threads of the process; exchange gives the old value and sets the new
// one in one step, so a single thread prints the message.
std::atomic<bool> boundaryReported{false};

// Records per batch. cram_decode_slice keeps six rows of this many 32-bit values on its stack, 6
// KiB in all, so raising it costs stack space.
constexpr int kBatch = 256;
// Room for the feature bytes of a record that stores no bases.
constexpr size_t kScratch = size_t(1) << 20;

// Reference bases through the file's provider. The provider raises when it
// is missing; the library hands failures back as codes, so it is reported
// here and the slice fails.
const char* fetch_region(cram_fd* fd, int id, int start, int end) {
    try {
        return cram_get_ref_region(fd, nullptr, id, start, end);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return nullptr;
    }
}

void release_region(cram_fd* fd, const char* p) {
    // Null is accepted, so a caller may release a window whether or not one was fetched.
    if (!p) return;
    // The destructors in cram_decode_record_seq and cram_decode_slice call this, and an exception
    // leaving a destructor ends the process. It is caught and printed here instead.
    try {
        cram_release_ref_region(fd, nullptr, p);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
    }
}

// Room for n more bytes at the end of a work block; their offset goes to
// *off. Offsets are 32-bit, so a block never passes INT32_MAX bytes.
bool reserve(cram_block* b, int64_t n, int32_t* off) {
    // The sum is made in 64 bits, so a large n cannot wrap before it is compared with the limit.
    if (n < 0 || int64_t(b->byte) + n > INT32_MAX) return false;
    const size_t need = b->byte + size_t(n);
    if (need > b->alloc) {
        // Capacity doubles from 1024 until it fits: an empty block asked for 3000 bytes goes
        // through 2048 to 4096. Doubling keeps the number of reallocations small over a slice.
        size_t next = b->alloc ? b->alloc : 1024;
        while (next < need) next *= 2;
        // The result goes to a separate pointer, so that on failure the block still owns its old
        // buffer and its sizes stay true.
        auto* grown = static_cast<unsigned char*>(realloc(b->data, next));
        if (!grown) return false;
        b->data = grown;
        b->alloc = next;
    }
    *off = int32_t(b->byte);
    // The new bytes are not initialised; the caller has to fill them. Growing may move the buffer,
    // which is why records keep offsets and not pointers.
    b->byte = need;
    return true;
}

// Returns 0 for a missing header or an id out of range, which callers read as "length unknown" and
// then skip their clamping. Lengths above INT_MAX are capped, since positions are handled as int.
int reference_length(const sam_header* h, int id) {
    if (!h || id < 0 || id >= h->nref) return 0;
    return h->ref[id].len > uint32_t(INT_MAX) ? INT_MAX : int(h->ref[id].len);
}

// out needs 33 bytes: each step writes two digits and a terminator, and the next step overwrites
// that terminator.
void md5_hex(const unsigned char* digest, char* out) {
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

bool md5_of(const char* p, int64_t n, unsigned char* digest) {
    unsigned int len = 0;
    return EVP_Digest(p, size_t(n), digest, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

// Decoding state of one record's features: where its bases come from and
// what has been built so far.
struct FeatureWalk {
    // Borrowed pointers, valid for one call of cram_decode_record_seq. The window itself lives in
    // the slice (ref, ref_start, ref_end), so a refetch by cover is seen by all the helpers that
    // read it there.
    cram_fd* fd;
    cram_slice* s;
    cram_record* r;
    // Read position 1 is seq[0]. For a record of length 0 this points to the scratch area.
    char* seq;
    int reflen;       // from the header; 0 unknown
    bool per_record;  // the window belongs to this record and may be refetched
    bool copy_ref;    // the record has a sequence to fill from the reference
};

// Makes the window cover [lo, hi]. 1: bases there; 0: past the reference
// (reported once, nothing to copy); -1: outside the window and not
// fetchable, which only a corrupt slice causes.
int cover(FeatureWalk& w, int64_t lo, int64_t hi) {
    // Positions are 1-based and both ends are included. A result of 1 is needed before ref_base
    // may be called, and a pointer into the window taken before this call may be dead after it.
    cram_slice* s = w.s;
    if (!s->ref) return 0;
    // Tested before the window is, so a request past the known end never leads to a fetch.
    if (w.reflen > 0 && hi > w.reflen) {
        if (!boundaryReported.exchange(true)) fprintf(stderr, "Ref pos outside of ref sequence boundary\n");
        return 0;
    }
    if (lo >= s->ref_start && hi <= s->ref_end) return 1;
    // Only a window fetched for this record may be replaced. A slice's window is shared by its
    // records and released by cram_decode_slice, so a miss there is an error.
    if (!w.per_record || lo < 1) return -1;
    // A long deletion or skip ran past this record's window: fetch a larger one.
    int64_t start = s->ref_start < lo ? s->ref_start : lo;
    // Two read lengths are added past hi, so that later features seldom fetch again. With a window
    // of 100..300, a read of 100 bases and a request for 1150..1199, the new window is 100..1399
    // before clamping.
    int64_t end = hi + 2 * int64_t(w.r->len);
    if (w.reflen > 0 && end > w.reflen) end = w.reflen;
    if (end > INT_MAX) end = INT_MAX;
    const char* p = fetch_region(w.fd, s->ref_id, int(start), int(end));
    if (!p) return -1;
    // The old window is released only once the new one is in hand. If the fetch fails, s->ref
    // still names a live buffer, which the caller's Release then frees once.
    release_region(w.fd, s->ref);
    s->ref = p;
    s->ref_start = int(start);
    s->ref_end = int(end);
    // Clamping to INT_MAX can leave hi outside the new window.
    return hi <= s->ref_end ? 1 : -1;
}

inline char ref_base(const cram_slice* s, int64_t pos) {
    return s->ref[pos - s->ref_start];
}

bool cigar_push(cram_fd* fd, cram_slice* s, uint32_t op, int64_t len) {
    // Empty operations are dropped, so a zero-length feature leaves no trace in the CIGAR.
    if (len <= 0) return true;
    // A CIGAR element keeps its length in 28 bits beside a 4-bit operation, so 268435455 is the
    // longest that can be stored.
    if (len > (int64_t(1) << 28) - 1) {
        fd->err |= kCramErrIO;
        return false;
    }
    // All records of the slice share one array and each remembers its start as an index, because
    // growing the array may move it.
    if (s->ncigar == s->cigar_alloc) {
        const int next = s->cigar_alloc ? s->cigar_alloc * 2 : 1024;
        if (next < 0) {
            fd->err |= kCramErrMemory;
            return false;
        }
        auto* grown = static_cast<uint32_t*>(realloc(s->cigar, sizeof(uint32_t) * size_t(next)));
        if (!grown) {
            fd->err |= kCramErrMemory;
            return false;
        }
        s->cigar = grown;
        s->cigar_alloc = next;
    }
    s->cigar[s->ncigar++] = cigarElement(uint32_t(len), op);
    return true;
}

// Decodes n items into out, whose type has to match the codec: one integer, one byte, or an array
// of n bytes. The count the codec hands back is dropped; callers that need it call decode
// themselves.
int decode_one(cram_slice* s, cram_codec* c, cram_block* core, void* out, int n = 1) {
    int size = n;
    return c->decode(s, c, core, out, &size);
}

// The value of an integer tag from its type byte on (n bytes); false for
// other types.
bool aux_integer(const unsigned char* p, size_t n, int64_t* v) {
    size_t size = 0;
    switch (p[0]) {
        case 'c': case 'C': size = 1; break;
        case 's': case 'S': size = 2; break;
        case 'i': case 'I': size = 4; break;
        default: return false;
    }
    // n counts the type byte as well, so a one-byte value comes with n = 2. Any other size is
    // refused before the bytes are read.
    if (n != size + 1) return false;
    uint32_t u = 0;
    // The value is assembled in little-endian order whatever the host: 's' with bytes 34 12 (hex)
    // gives 0x1234.
    for (size_t k = 0; k < size; k++) u |= uint32_t(p[1 + k]) << (8 * k);
    // Signed types are narrowed first so that the sign extends: the byte FF is -1 as 'c' and 255
    // as 'C'.
    switch (p[0]) {
        case 'c': *v = int8_t(u); break;
        case 's': *v = int16_t(u); break;
        case 'i': *v = int32_t(u); break;
        default: *v = u;
    }
    return true;
}

// Whether any of n reference bases is an N (either case), a word at a time:
// most runs have none.
bool any_n(const char* p, int64_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    constexpr uint64_t kLowerN = kOnes * 'n', kCase = kOnes * 0x20;
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t w;
        // memcpy reads the word without needing p to be aligned.
        memcpy(&w, p + k, 8);
        const uint64_t x = (w | kCase) ^ kLowerN;  // a zero byte where an N is
        // The expression is nonzero exactly when some byte of x is zero: subtracting one sets the
        // high bit of a zero byte, and ~x drops bytes whose high bit was already set.
        if ((x - kOnes) & ~x & kHighs) return true;
    }
    // The last n % 8 bytes are tested singly, so nothing past the run is read.
    for (; k < n; k++) {
        if ((p[k] | 0x20) == 'n') return true;
    }
    return false;
}

// MD text being built in the tag block.
struct MdText {
    // While on is false, append does nothing and succeeds, so callers need not test it. bytes
    // counts what was added through append, and the record's aux_size is raised by it at the end.
    cram_block* tags;
    bool on;
    int64_t bytes = 0;
    bool append(const void* p, size_t n) {
        if (!on) return true;
        bytes += int64_t(n);
        return cram_block_append(tags, p, n) == 0;
    }
    bool number(int64_t v) {
        // 24 characters hold any 64-bit integer with its sign, so to_chars cannot run out of room.
        char buf[24];
        const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        return append(buf, size_t(end - buf));
    }
};

// Template lengths of the segments chained from record first, each naming a
// later one, as SAM defines them: from the leftmost to the rightmost mapped
// base, positive for a segment at the leftmost position (of several there,
// the first of the template), negative for the others; 0 across references.
// The last segment is linked back to the first. False when the chain does
// not run forward through the slice.
bool template_lengths(cram_record* recs, int nrec, int first) {
    // Two passes: the first finds the extent and closes the chain into a ring, the second walks
    // the ring and sets the lengths. Segments at 100..149 and 200..249 give a span of 150, so the
    // first gets 150 and the second -150.
    constexpr int32_t kFirstSegment = 0x40;
    int64_t left = recs[first].apos, right = recs[first].aend;
    // Starts at 0 because the loop counts the first record itself, whose apos equals left.
    int at_left = 0;
    bool one_ref = true;
    for (int k = first;;) {
        cram_record* r = &recs[k];
        if (r->apos < left) {
            left = r->apos;
            // A new leftmost position makes the earlier count void, and this segment is the first
            // one there.
            at_left = 1;
        } else if (r->apos == left) {
            at_left++;
        }
        if (r->aend > right) right = r->aend;
        if (r->ref_id != recs[first].ref_id) one_ref = false;
        if (r->mate_line == -1) {
            // Closing the ring ends the second pass, and gives the last segment a mate for
            // cram_decode_slice to read position and flags from.
            r->mate_line = first;
            break;
        }
        // Each link must go to a later record, so the walk cannot cycle. A chain that runs into a
        // ring already closed fails here too.
        if (r->mate_line <= k || r->mate_line >= nrec) return false;
        k = r->mate_line;
    }
    const int64_t span = one_ref ? right - left + 1 : 0;
    // The bounds also keep -span within 32 bits.
    if (span > INT32_MAX || span < INT32_MIN + 1) return false;
    int k = first;
    do {
        cram_record* r = &recs[k];
        // A single segment at the left end is positive whatever its flags; when several share the
        // position, the first-segment flag decides.
        const bool leftmost = r->apos == left && (at_left == 1 || (r->flags & kFirstSegment));
        r->tlen = int32_t(leftmost ? span : -span);
        k = r->mate_line;
    } while (k != first);
    return true;
}

}  // namespace

int cram_slice_uncompress_blocks(cram_fd* fd, cram_compression_header* h, cram_slice* s) {
    for (int i = 0; i < s->hdr->num_blocks; i++) {
        // An empty entry in the block table fails the slice as a failed decompression does, so
        // later code can use the blocks without testing them again.
        if (!s->block[i] || cram_uncompress_file_block(fd, s->block[i]) != 0) return -1;
    }
    if (h) h->data_series = kCramAllDataSeries;
    return 0;
}

// Rebuilds one mapped record by walking its features in read order. Stretches between features are
// copied from the reference; CIGAR, MD and NM grow in the same walk. seq and qual must have room
// for r->len bytes, and seq comes already filled, since bases that neither a feature nor the
// reference gives keep that filler. Returns 0, or -1 with fd->err set.
int cram_decode_record_seq(cram_fd* fd, cram_compression_header* hdr, cram_slice* s, cram_block* core,
                           cram_record* r, sam_header* h, int cf, char* seq, char* qual) {
    auto fail = [&](int flag) {
        fd->err |= flag;
        return -1;
    };
    cram_codec* const* codecs = hdr->codecs;
    // A record without bases (CF 8; some writers store RL 0) still has
    // features to step over: their bytes go to a scratch area.
    const bool noseq = (cf & kCramFlagNoSeq) || r->len == 0;
    char* scratch = nullptr;
    if (r->len == 0) {
        cram_block* sb = s->out[CRAM_BUF_SOFT];
        // The area is kept in the slice's soft-clip buffer and stays at its full size, so it is
        // allocated once and not per record.
        if (sb->alloc < kScratch) {
            auto* grown = static_cast<unsigned char*>(realloc(sb->data, kScratch));
            if (!grown) return fail(kCramErrMemory);
            sb->data = grown;
            sb->alloc = kScratch;
        }
        scratch = reinterpret_cast<char*>(sb->data);
        // Bases and qualities share the scratch bytes, as neither is read for the record's output.
        seq = qual = scratch;
    }
    FeatureWalk w{fd, s, r, seq, reference_length(h, r->ref_id), false, !noseq};

    // A slice without a window of its own gets one per record.
    if (!s->ref && !fd->no_ref && r->ref_id >= 0 && !noseq) {
        // The window spans about twice the read, leaving room for deletions: 100 bases at position
        // 1000 ask for 1000..1200. Longer reaches are fetched by cover.
        int64_t end = int64_t(r->apos) + 2 * int64_t(r->len);
        if (w.reflen > 0 && end > w.reflen) end = w.reflen;
        if (end > INT_MAX) end = INT_MAX;
        const int start = r->apos < 1 ? 1 : r->apos;
        // A record placed past the reference's end has an empty range and gets no window.
        if (end >= start) {
            const char* p = fetch_region(fd, r->ref_id, start, int(end));
            // With no window the record is still decoded: its unstored bases keep the caller's
            // filler, and no MD or NM is made.
            if (p) {
                s->ref = p;
                s->ref_id = r->ref_id;
                s->ref_start = start;
                s->ref_end = int(end);
                s->ref_fetched = 1;
                w.per_record = true;
            }
        }
    }
    // Runs on every return from here on. It reads s->ref at that moment because cover may have
    // swapped the window, and clears it so that the next record fetches its own.
    struct Release {
        FeatureWalk& w;
        ~Release() {
            if (w.per_record) {
                release_region(w.fd, w.s->ref);
                w.s->ref = nullptr;
                w.s->ref_fetched = 0;
            }
        }
    } release{w};

    const bool window = s->ref != nullptr && !noseq;
    // MD and NM are made only when the record neither carries them nor was
    // written without them.
    const bool gen = fd->decode_md && window;
    // keep_md_nm was set by decode_tag in cram_decode_slice, so the record's tags have to be
    // decoded before its features.
    MdText md{s->out[CRAM_BUF_TAGS], gen && !(r->keep_md_nm & kCramKeepMd)};
    const bool want_nm = gen && !(r->keep_md_nm & kCramKeepNm);
    // The text is written straight after the record's own tags, and r->aux with r->aux_size
    // describe one unbroken run. Nothing else may be added to the tag block until the record is
    // finished.
    if (md.on && cram_block_append(md.tags, "MDZ", 3) != 0) return fail(kCramErrMemory);

    // Qualities not stored are missing, not a made-up value.
    if (r->len > 0) memset(qual, 0xFF, size_t(r->len));

    const int64_t len = r->len;
    // ref_pos is the last reference base used and seq_pos the next read base to fill, both
    // 1-based. Starting one before apos makes the final ref_pos the record's last aligned base.
    int64_t ref_pos = int64_t(r->apos) - 1;
    int64_t seq_pos = 1;
    // Feature positions are stored as differences; starting from 0 makes the first one absolute.
    int64_t prev_pos = 0;
    // Starting in a match of length zero costs nothing, as flush drops an empty operation.
    uint32_t op = kCigarMatch;
    int64_t op_len = 0;
    int64_t nm = 0;
    int64_t md_dist = 0;
    // An index into the slice's shared array; the record's count is the growth from here to the
    // end of the walk.
    r->cigar = s->ncigar;

    auto flush = [&]() {
        if (op_len == 0) return true;
        const bool ok = cigar_push(fd, s, op, op_len);
        op_len = 0;
        return ok;
    };
    // Neighbouring pieces with the same operation join into one. A read of 10 with one
    // substitution at base 5 adds 4, 1 and 5 and ends as a single 10M.
    auto switch_to = [&](uint32_t want) {
        if (op != want && !flush()) return false;
        op = want;
        return true;
    };
    // Bases past the reference's end have nothing to be compared with: they
    // are no part of MD or NM, as samtools makes them.
    auto past_end = [&](int64_t pos) { return w.reflen > 0 && pos > w.reflen; };
    // A reference N matches no base, not even an N: MD names it and NM
    // counts it, as samtools makes them.
    auto mismatch = [&](char rb) -> bool {
        nm++;
        const char up = mdLetter(rb);
        // The distance is written even when it is 0, so two mismatches side by side after five
        // matches read as 5A0C. With MD off, the appends do nothing and only NM moves on.
        if (!md.number(md_dist) || !md.append(&up, 1)) return false;
        md_dist = 0;
        return true;
    };
    // Bases [from, from + n) of the read are the reference's from ref_pos + 1.
    auto match_run = [&](int64_t from, int64_t n) -> bool {
        if (n <= 0) return true;
        // Only the part inside the reference counts. With a reference of 1000, ref_pos 995 and 10
        // bases, 5 are copied and the other 5 keep their filler.
        if (past_end(ref_pos + n)) n = ref_pos < w.reflen ? w.reflen - ref_pos : 0;
        if (n > 0 && w.copy_ref && window) {
            const int got = cover(w, ref_pos + 1, ref_pos + n);
            if (got < 0) return false;
            if (got > 0) {
                // Taken after cover, which may have replaced the window.
                const char* rb = &s->ref[ref_pos + 1 - s->ref_start];
                memcpy(seq + from - 1, rb, size_t(n));
                if ((md.on || want_nm) && any_n(rb, n)) {
                    int64_t done = 0;
                    // Splits the run at each N. For 10 bases with an N at k = 3, the distance
                    // grows by 3, the N is written, and the 6 bases after it start the next
                    // distance.
                    for (int64_t k = 0; k < n; k++) {
                        if ((rb[k] & ~0x20) != 'N') continue;
                        md_dist += k - done;
                        if (!mismatch(rb[k])) return false;
                        done = k + 1;
                    }
                    md_dist += n - done;
                    return true;
                }
            }
        }
        md_dist += n;
        return true;
    };
    // One read base against the reference base at ref_pos + 1, for MD/NM.
    auto compare_base = [&](char base) -> bool {
        // Without a window there is neither MD nor NM to make, so the base is accepted as it is.
        if (!window || past_end(ref_pos + 1)) return true;
        const int got = cover(w, ref_pos + 1, ref_pos + 1);
        if (got < 0) return false;
        const char rb = got > 0 ? ref_base(s, ref_pos + 1) : 'N';
        // Clearing bit 0x20 compares letters without regard to case, so lower-case reference bases
        // still match.
        if ((base & ~0x20) == (rb & ~0x20) && (rb & ~0x20) != 'N') {
            md_dist++;
            return true;
        }
        return mismatch(rb);
    };

    int32_t nfeatures = 0;
    if (!codecs[DS_FN] || decode_one(s, codecs[DS_FN], core, &nfeatures) < 0 || nfeatures < 0)
        return fail(kCramErrIO);
    for (int32_t f = 0; f < nfeatures; f++) {
        unsigned char code = 0;
        int32_t delta = 0;
        // The code is read before the position. Series packed into the core block share one bit
        // stream, so the order of these reads has to stay as it is.
        if (!codecs[DS_FC] || !codecs[DS_FP] || decode_one(s, codecs[DS_FC], core, &code) < 0 ||
            decode_one(s, codecs[DS_FP], core, &delta) < 0)
            return fail(kCramErrIO);
        const int64_t pos = prev_pos + delta;
        // One past the last base is allowed, for features that use no read bases, such as a
        // deletion or hard clip at the end. Those that write a base are stopped there by room,
        // which is then 0.
        if (pos < 1 || pos > (scratch ? int64_t(kScratch) : len + 1)) return fail(kCramErrIO);
        prev_pos = pos;
        // The gap up to this feature is a run equal to the reference. It is settled before the
        // feature itself, so that CIGAR and MD stay in read order.
        if (pos > seq_pos) {
            if (!switch_to(kCigarMatch)) return -1;
            if (!match_run(seq_pos, pos - seq_pos)) return fail(kCramErrIO);
            op_len += pos - seq_pos;
            ref_pos += pos - seq_pos;
            seq_pos = pos;
        }
        // Bytes a feature may write at pos without leaving the read.
        const int64_t room = scratch ? int64_t(kScratch) - pos + 1 : len - pos + 1;
        switch (code) {
            case 'B': {
                unsigned char base = 0, q = 0;
                if (room < 1 || !codecs[DS_BA] || !codecs[DS_QS] || decode_one(s, codecs[DS_BA], core, &base) < 0 ||
                    decode_one(s, codecs[DS_QS], core, &q) < 0)
                    return fail(kCramErrIO);
                // This feature carries both base and quality. The base may equal the reference, so
                // compare_base decides whether it is a mismatch.
                seq[pos - 1] = char(base);
                qual[pos - 1] = char(q);
                if (!switch_to(kCigarMatch)) return -1;
                if (!compare_base(char(base))) return fail(kCramErrIO);
                op_len++;
                seq_pos = pos + 1;
                ref_pos++;
                break;
            }
            case 'X': {
                unsigned char bs = 0;
                if (room < 1 || !codecs[DS_BS] || decode_one(s, codecs[DS_BS], core, &bs) < 0)
                    return fail(kCramErrIO);
                char rb = 'N';
                if (window) {
                    const int got = cover(w, ref_pos + 1, ref_pos + 1);
                    if (got < 0) return fail(kCramErrIO);
                    if (got > 0) rb = ref_base(s, ref_pos + 1);
                }
                // The stored code is not a base: the reference base picks the row and the two low
                // bits pick the column. Without a reference base the row of N is used.
                seq[pos - 1] = hdr->substitution_matrix[fd->L1[uint8_t(rb)]][bs & 3];
                const bool compared = !past_end(ref_pos + 1);
                // A substitution is a difference by definition, so MD is written without comparing
                // the two bases.
                if (window && compared) {
                    const char up = mdLetter(rb);
                    if (!md.number(md_dist) || !md.append(&up, 1)) return fail(kCramErrMemory);
                    md_dist = 0;
                }
                if (!switch_to(kCigarMatch)) return -1;
                op_len++;
                if (compared) nm++;
                seq_pos = pos + 1;
                ref_pos++;
                break;
            }
            case 'D': {
                int32_t n = 0;
                if (!codecs[DS_DL] || decode_one(s, codecs[DS_DL], core, &n) < 0 || n < 0)
                    return fail(kCramErrIO);
                // A deletion past the reference's end has no bases for MD or
                // NM to name: a record that needs them made fails, as in
                // samtools; one that carries both reads.
                if (past_end(ref_pos + n) && (md.on || want_nm)) return fail(kCramErrIO);
                if (!switch_to(kCigarDel)) return -1;
                if (md.on && n > 0) {
                    // A deletion appears in MD as the distance so far, a caret and the deleted
                    // reference bases, as in 10^AC.
                    if (!md.number(md_dist) || !md.append("^", 1)) return fail(kCramErrMemory);
                    const int got = cover(w, ref_pos + 1, ref_pos + n);
                    if (got < 0) return fail(kCramErrIO);
                    for (int64_t k = 1; k <= n; k++) {
                        const char up = got > 0 ? mdLetter(ref_base(s, ref_pos + k)) : 'N';
                        if (!md.append(&up, 1)) return fail(kCramErrMemory);
                    }
                    // From zero, a mismatch directly after the deletion writes a 0 first, as in
                    // ^AC0T, which keeps its letter apart from the deleted ones.
                    md_dist = 0;
                }
                // Only the reference side moves: seq_pos stays, as a deletion uses no read bases.
                op_len += n;
                ref_pos += n;
                nm += n;
                break;
            }
            case 'I': {
                // n goes in as the space left and comes back as the length decoded; it is checked
                // again before the walk relies on it.
                int n = int(room);
                if (!codecs[DS_IN] || codecs[DS_IN]->decode(s, codecs[DS_IN], core, seq + pos - 1, &n) < 0 ||
                    n < 0 || n > room)
                    return fail(kCramErrIO);
                if (!switch_to(kCigarIns)) return -1;
                op_len += n;
                seq_pos = pos + n;
                // An insertion raises NM by its length but leaves MD alone, and ref_pos does not
                // move.
                nm += n;
                break;
            }
            case 'i': {
                unsigned char base = 0;
                if (room < 1 || !codecs[DS_BA] || decode_one(s, codecs[DS_BA], core, &base) < 0)
                    return fail(kCramErrIO);
                seq[pos - 1] = char(base);
                if (!switch_to(kCigarIns)) return -1;
                op_len++;
                seq_pos = pos + 1;
                nm++;
                break;
            }
            case 'S': {
                // Files of 1.x keep clipped bases in the insertion series; later ones have a
                // series of their own.
                cram_codec* c = fd->version < 0x200 ? codecs[DS_IN] : codecs[DS_SC];
                int n = int(room);
                if (c) {
                    if (c->decode(s, c, core, seq + pos - 1, &n) < 0 || n < 0 || n > room) return fail(kCramErrIO);
                } else {
                    // With no codec for the clipped bases, the feature stands for one clipped base
                    // of unknown letter.
                    if (room < 1) return fail(kCramErrIO);
                    seq[pos - 1] = 'N';
                    n = 1;
                }
                // The clip is pushed directly and the walk returns to an empty match, so two clip
                // features in a row stay two operations. Neither ref_pos, MD nor NM changes.
                if (!flush() || !cigar_push(fd, s, kCigarSoftClip, n)) return -1;
                op = kCigarMatch;
                seq_pos = pos + n;
                break;
            }
            case 'b': {
                int n = int(room);
                if (!codecs[DS_BB] || codecs[DS_BB]->decode(s, codecs[DS_BB], core, seq + pos - 1, &n) < 0 ||
                    n < 0 || n > room)
                    return fail(kCramErrIO);
                if (!switch_to(kCigarMatch)) return -1;
                // ref_pos moves inside the loop because compare_base looks at the base after it.
                // The bases were decoded into the read already and are only compared here.
                for (int k = 0; k < n; k++) {
                    if (!compare_base(seq[pos - 1 + k])) return fail(kCramErrIO);
                    ref_pos++;
                }
                op_len += n;
                seq_pos = pos + n;
                break;
            }
            case 'q': {
                int n = int(room);
                if (!codecs[DS_QQ] || codecs[DS_QQ]->decode(s, codecs[DS_QQ], core, qual + pos - 1, &n) < 0 ||
                    n < 0 || n > room)
                    return fail(kCramErrIO);
                if (!switch_to(kCigarMatch)) return -1;
                // The bases under a quality run are the reference's.
                if (!match_run(pos, n)) return fail(kCramErrIO);
                op_len += n;
                seq_pos = pos + n;
                ref_pos += n;
                break;
            }
            case 'Q': {
                unsigned char q = 0;
                if (room < 1 || !codecs[DS_QS] || decode_one(s, codecs[DS_QS], core, &q) < 0)
                    return fail(kCramErrIO);
                // Changes the quality alone. Position and CIGAR stay put, so the base at pos still
                // comes from a later feature or a match run.
                qual[pos - 1] = char(q);
                break;
            }
            case 'H':
            case 'N':
            case 'P': {
                const int ds = code == 'H' ? DS_HC : code == 'N' ? DS_RS : DS_PD;
                int32_t n = 0;
                if (!codecs[ds] || decode_one(s, codecs[ds], core, &n) < 0 || n < 0) return fail(kCramErrIO);
                if (!switch_to(code == 'H' ? kCigarHardClip : code == 'N' ? kCigarRefSkip : kCigarPad)) return -1;
                op_len += n;
                // Of these three only the reference skip moves along the reference; none uses read
                // bases or counts in NM.
                if (code == 'N') ref_pos += n;
                break;
            }
            default:
                return fail(kCramErrIO);
        }
    }
    // Whatever follows the last feature equals the reference. A read without features takes this
    // path for its whole length and gets one match operation.
    if (seq_pos <= len) {
        const int64_t n = len - seq_pos + 1;
        if (!switch_to(kCigarMatch)) return -1;
        if (!match_run(seq_pos, n)) return fail(kCramErrIO);
        op_len += n;
        ref_pos += n;
    }
    if (!flush()) return -1;
    r->ncigar = s->ncigar - r->cigar;
    // ref_pos is 64-bit, so long skips cannot wrap during the walk; the result is checked before
    // it is narrowed.
    if (ref_pos > INT32_MAX) return fail(kCramErrIO);
    r->aend = int32_t(ref_pos);

    if (!codecs[DS_MQ] || decode_one(s, codecs[DS_MQ], core, &r->mqual) < 0) return fail(kCramErrIO);
    // Qualities stored as a whole array replace everything written so far, single qualities from
    // features included.
    if ((cf & 1) && len > 0) {
        if (!codecs[DS_QS] || decode_one(s, codecs[DS_QS], core, qual, int(len)) < 0) return fail(kCramErrIO);
    }

    if (md.on) {
        // MD closes with a distance, even 0, and then the zero byte that ends a 'Z' tag. The 3
        // added to its size below is for the MDZ in front, which bytes does not count.
        if (!md.number(md_dist) || !md.append("", 1)) return fail(kCramErrMemory);
        r->aux_size += int32_t(md.bytes + 3);
    }
    if (want_nm) {
        unsigned char nmtag[7] = {'N', 'M', 'I'};
        const uint32_t v = uint32_t(nm);
        // The value is written as a little-endian 32-bit integer: 300 becomes 2C 01 00 00 in hex.
        for (int k = 0; k < 4; k++) nmtag[3 + k] = uint8_t(v >> (8 * k));
        if (cram_block_append(s->out[CRAM_BUF_TAGS], nmtag, 7) != 0) return fail(kCramErrMemory);
        r->aux_size += 7;
    }
    return 0;
}

// Decodes a whole slice in order: blocks are expanded, the reference window is found and checked,
// each record is read from the series, and mates are linked last. Results stay in the slice, as
// records plus shared buffers they point into by offset, ready for cram_to_bam. Returns -1 with
// fd->err set when a step fails.
int cram_decode_slice(cram_fd* fd, cram_container* c, cram_slice* s, sam_header* h) {
    auto fail = [&](int flag) {
        fd->err |= flag;
        return -1;
    };
    cram_compression_header* hdr = c->comp_hdr;
    if (!hdr || !s->hdr || cram_slice_uncompress_blocks(fd, hdr, s) != 0) return fail(kCramErrIO);
    cram_slice_header* sh = s->hdr;
    const bool v1 = fd->version < 0x200;

    // A trailing UNKNOWN read group is a placeholder only in 1.x files.
    int placeholder_rg = -1;
    if (v1 && h && h->nrg > 0 && h->rg[h->nrg - 1].name && strcmp(h->rg[h->nrg - 1].name, "UNKNOWN") == 0)
        placeholder_rg = h->nrg - 1;

    if (sh->num_blocks < 1 || !s->block[0] || s->block[0]->content_type != CORE) return fail(kCramErrIO);
    cram_block* core = s->block[0];
    // The core block is read as one bit stream across all the records, so it is rewound before the
    // first.
    core->byte = 0;
    core->bit_pos = 7;
    if (sh->num_records < 0) return fail(kCramErrIO);
    const int nrec = sh->num_records;
    // The array only grows and is kept between slices; each record is cleared just before it is
    // decoded.
    if (s->crecs_alloc < nrec) {
        auto* grown = static_cast<cram_record*>(realloc(s->crecs, sizeof(cram_record) * size_t(nrec)));
        if (!grown) return fail(kCramErrMemory);
        s->crecs = grown;
        s->crecs_alloc = nrec;
    }
    s->ncigar = 0;
    for (int i = 0; i < CRAM_BUF_STANDARD; i++) {
        if (!s->out[i]) {
            s->out[i] = cram_new_block(EXTERNAL, 0);
            if (!s->out[i]) return fail(kCramErrMemory);
        }
        // Only the fill level is reset, so a reused slice keeps the memory of its output buffers.
        s->out[i]->byte = 0;
    }
    // Buffers sized from the slices decoded so far rarely grow.
    cram_slice_presize(fd, s);

    // Reference window of a single-reference slice.
    bool fetched = false;
    // A window already in the slice is used as it is. It then counts as not fetched here, so it is
    // dropped at the end but not released.
    if (sh->ref_seq_id >= 0 && !s->ref) {
        if (sh->ref_base_id < 0 && !fd->no_ref) {
            int64_t start = sh->ref_seq_start;
            if (start < 1) {
                fprintf(stderr, "Slice starts before base 1.\n");
                start = 1;
            }
            // The end is taken from the stored start, not the corrected one: start 0 with span 100
            // gives 1..99.
            int64_t end = int64_t(sh->ref_seq_start) + sh->ref_seq_span - 1;
            const int reflen = reference_length(h, sh->ref_seq_id);
            if (reflen > 0 && end > reflen) end = reflen;
            if (end >= start && end <= INT_MAX) {
                s->ref = fetch_region(fd, sh->ref_seq_id, int(start), int(end));
                if (s->ref) {
                    s->ref_start = int(start);
                    s->ref_end = int(end);
                    s->ref_id = sh->ref_seq_id;
                    s->ref_fetched = 1;
                    fetched = true;
                }
            }
        } else if (sh->ref_base_id >= 0) {
            cram_block* b = nullptr;
            if (s->block_by_id && sh->ref_base_id < kCramSliceLookup) b = s->block_by_id[sh->ref_base_id];
            for (int k = 0; !b && !s->block_by_id && k < sh->num_blocks; k++) {
                if (s->block[k]->content_type == EXTERNAL && s->block[k]->content_id == sh->ref_base_id)
                    b = s->block[k];
            }
            if (!b) fprintf(stderr, "No block for the embedded reference (content id %d)\n", sh->ref_base_id);
            if (!b || cram_uncompress_file_block(fd, b) != 0) return fail(kCramErrIO);
            // The shorter of the block and the declared span bounds the window, so no read goes
            // past the block's data.
            const int64_t n = b->uncomp_size < sh->ref_seq_span ? b->uncomp_size : sh->ref_seq_span;
            if (n > 0 && b->data) {
                // The window borrows the block's own buffer. fetched stays false, so it is not
                // handed to the provider for release.
                s->ref = reinterpret_cast<const char*>(b->data);
                s->ref_start = sh->ref_seq_start;
                s->ref_end = int(int64_t(sh->ref_seq_start) + n - 1);
                s->ref_id = sh->ref_seq_id;
            }
        }
        // A slice of records without reference span (CIGAR "*", or of
        // clips alone) covers no base: it needs none.
        if (!s->ref && !fd->no_ref && sh->ref_seq_span > 0) {
            fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", sh->ref_seq_id, sh->ref_seq_start,
                    sh->ref_seq_start + sh->ref_seq_span - 1);
            return fail(kCramErrIO);
        }
    }
    // Runs on every return below, so no exit leaves the slice with a pointer to a released window
    // or to a block's data.
    struct ReleaseWindow {
        cram_fd* fd;
        cram_slice* s;
        bool fetched;
        ~ReleaseWindow() {
            if (fetched) release_region(fd, s->ref);
            s->ref = nullptr;
            s->ref_fetched = 0;
        }
    } release_window{fd, s, fetched};

    // Reference checksum.
    static const unsigned char kZero[16] = {};
    if (fd->version >= 0x200 && sh->ref_seq_id >= 0 && !fd->ignore_md5 && memcmp(sh->md5, kZero, 16) != 0) {
        unsigned char digest[16];
        bool ok = false;
        if (sh->ref_seq_span <= 0) {
            ok = md5_of("", 0, digest);
        } else if (s->ref) {
            // A window may begin before the slice does: with the window from 1 and the slice from
            // 101, the digest starts at offset 100.
            int64_t off = int64_t(sh->ref_seq_start) - s->ref_start;
            if (off < 0) {
                fprintf(stderr, "Slice starts before base 1.\n");
                off = 0;
            }
            int64_t n = sh->ref_seq_span;
            const int64_t have = int64_t(s->ref_end) - s->ref_start + 1 - off;
            if (n > have) {
                fprintf(stderr, "Slice ends beyond reference end.\n");
                n = have;
            }
            // n turns negative when the slice begins beyond the window's end; no digest is made
            // then and the check fails.
            ok = n >= 0 && md5_of(s->ref + off, n, digest);
        }
        if (!ok || memcmp(digest, sh->md5, 16) != 0) {
            char stored[33], computed[33] = "";
            md5_hex(sh->md5, stored);
            if (ok) md5_hex(digest, computed);
            fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %d..%d\n", sh->ref_seq_id,
                    s->ref_start, s->ref_end);
            fprintf(stderr, "CRAM: %s\n", stored);
            fprintf(stderr, "Ref : %s\n", computed);
            // Failing to make a digest is an error of its own. Only a digest that was made and
            // differs is recorded as another reference, with the range it concerns.
            if (!ok) return fail(kCramErrIO);
            // Another reference than the file's: no damage, and said so.
            fd->mismatch_ref_id = sh->ref_seq_id;
            fd->mismatch_start = sh->ref_seq_start;
            const int64_t last = int64_t(sh->ref_seq_start) + sh->ref_seq_span - 1;
            fd->mismatch_end = last > INT_MAX ? INT_MAX : int(last);
            return fail(kCramErrRefMismatch);
        }
    }

    cram_codec* const* codecs = hdr->codecs;
    // -2 marks a slice whose records lie on several references, so each record brings its own
    // reference id.
    const bool multi = sh->ref_seq_id == -2 && !v1;
    // Integer series held in external blocks are decoded in batches.
    const int batch_series[] = {DS_BF, DS_CF, DS_RI, DS_RL, DS_AP, DS_RG};
    bool batched[DS_END] = {};
    int32_t batch[6][kBatch];
    for (int k = 0; k < 6; k++) {
        const int ds = batch_series[k];
        if ((ds == DS_CF && v1) || (ds == DS_RI && !multi)) continue;
        // Reading ahead works only for a series decoded straight from an external block. One taken
        // from the core bit stream has to be read at its place among the others.
        batched[ds] = codecs[ds] && codecs[ds]->decode == cram_external_decode_int;
    }
    auto series_slot = [&](int ds) {
        for (int k = 0; k < 6; k++)
            if (batch_series[k] == ds) return k;
        return 0;
    };
    // Batched series are looked up by position in the batch: record 300 reads slot 44. batch is
    // refilled at every 256th record, so records have to be visited in order.
    auto get_int = [&](int ds, int rec, int32_t* v) -> bool {
        if (batched[ds]) {
            *v = batch[series_slot(ds)][rec % kBatch];
            return true;
        }
        return decode_one(s, codecs[ds], core, v) >= 0;
    };

    cram_block* names = s->out[CRAM_BUF_NAMES];
    cram_block* bases = s->out[CRAM_BUF_BASES];
    cram_block* quals = s->out[CRAM_BUF_QUALS];
    cram_block* tags = s->out[CRAM_BUF_TAGS];
    int result = 0;
    // Base for the first position when positions are stored as differences.
    s->last_apos = sh->ref_seq_start;
    s->first_unsorted = -1;
    int64_t last_key = INT64_MIN;

    for (int i = 0; i < nrec; i++) {
        cram_record* r = &s->crecs[i];
        // Later branches count on fields being zero; a record with its mate further down, for one,
        // never sets mate_flags.
        memset(r, 0, sizeof *r);
        if (i % kBatch == 0) {
            // The last batch may be short: 600 records are read as 256, 256 and 88.
            int n = nrec - i < kBatch ? nrec - i : kBatch;
            for (int k = 0; k < 6; k++) {
                const int ds = batch_series[k];
                if (!batched[ds]) continue;
                int size = n;
                if (cram_external_decode_int(s, codecs[ds], core, batch[k], &size) < 0) return fail(kCramErrIO);
            }
        }
        int32_t v = 0;
        if (codecs[DS_BF]) {
            // The value indexes the flag table, so it is limited to 12 bits before the lookup.
            if (!get_int(DS_BF, i, &v) || v < 0 || v > 4095) return fail(kCramErrIO);
            r->flags = int32_t(fd->cram_flag_swap[v]);
        } else {
            r->flags = kBAMFlagUnmapped;
        }
        if (!codecs[DS_CF]) return fail(kCramErrIO);
        if (v1) {
            // One byte in 1.x, through an integer codec.
            if (decode_one(s, codecs[DS_CF], core, &v) < 0) return fail(kCramErrIO);
            r->cram_flags = v & 0xFF;
        } else if (!get_int(DS_CF, i, &r->cram_flags)) {
            return fail(kCramErrIO);
        }
        if (multi) {
            if (!codecs[DS_RI] || !get_int(DS_RI, i, &r->ref_id) || r->ref_id < -1) return fail(kCramErrIO);
        } else {
            r->ref_id = sh->ref_seq_id;
        }
        if (!codecs[DS_RL] || !get_int(DS_RL, i, &r->len) || r->len < 0) return fail(kCramErrIO);
        if (codecs[DS_AP]) {
            if (!get_int(DS_AP, i, &v)) return fail(kCramErrIO);
            // Added in 64 bits and checked before narrowing. With a last position of 100, a stored
            // 5 means 105.
            const int64_t apos = hdr->AP_delta ? int64_t(s->last_apos) + v : int64_t(v);
            if (apos < INT32_MIN || apos > INT32_MAX) return fail(kCramErrIO);
            r->apos = int32_t(apos);
            s->last_apos = r->apos;
        } else {
            r->apos = c->ref_seq_start;
        }
        // One compare a record: the walk refuses a file said to be sorted
        // whose records are not.
        const int64_t key = cram_order_key(r->ref_id, r->apos);
        if (key < last_key && s->first_unsorted < 0) s->first_unsorted = i;
        last_key = key;
        r->rg = -1;
        if (codecs[DS_RG]) {
            if (!get_int(DS_RG, i, &r->rg)) return fail(kCramErrIO);
            if (r->rg == placeholder_rg) r->rg = -1;
        }
        // Names are gathered in one block and the record keeps offset and length. It is called
        // either before the mate fields or, when names are not kept for all records, just for
        // those with mate data of their own.
        auto decode_name = [&]() -> bool {
            if (!codecs[DS_RN]) return false;
            r->name = int32_t(names->byte);
            int n = 0;
            if (codecs[DS_RN]->decode(s, codecs[DS_RN], core, names, &n) < 0) return false;
            if (n < 0 || n > kCramMaxNameLen || int64_t(names->byte) > INT32_MAX) return false;
            r->name_len = n;
            return true;
        };
        r->name_len = 0;
        if (hdr->read_names_included && !decode_name()) return fail(kCramErrIO);

        r->mate_line = -1;
        r->mate_ref_id = -1;
        r->mate_pos = 0;
        // A marker for "not known yet", so that the mate pass can tell a length still to be
        // computed from one read from the file.
        r->tlen = kCramTlenPending;
        // Bit 2 means the mate's fields are stored with the record; bit 4 means the mate is a
        // later record of this slice.
        if (r->cram_flags & 2) {
            if (!codecs[DS_MF]) return fail(kCramErrIO);
            if (decode_one(s, codecs[DS_MF], core, &r->mate_flags) < 0) return fail(kCramErrIO);
            if (v1) r->mate_flags &= 0xFF;
            if (!hdr->read_names_included && !decode_name()) return fail(kCramErrIO);
            if (!codecs[DS_NS] || decode_one(s, codecs[DS_NS], core, &r->mate_ref_id) < 0) return fail(kCramErrIO);
            if (!codecs[DS_NP] || decode_one(s, codecs[DS_NP], core, &r->mate_pos) < 0) return fail(kCramErrIO);
            if (codecs[DS_TS] && decode_one(s, codecs[DS_TS], core, &r->tlen) < 0) return fail(kCramErrIO);
        } else if (r->cram_flags & 4) {
            if (!codecs[DS_NF] || decode_one(s, codecs[DS_NF], core, &v) < 0) return fail(kCramErrIO);
            // The stored number counts the records in between: record 10 with a stored 0 has
            // record 11 as its mate.
            const int64_t line = int64_t(v) + i + 1;
            // A line that does not fit becomes the largest value, which the mate pass then finds
            // out of bounds.
            r->mate_line = line < 0 || line > INT32_MAX ? INT32_MAX : int32_t(line);
        } else {
            r->mate_flags = 0;
        }

        // Tags.
        r->aux = int32_t(tags->byte);
        r->aux_size = 0;
        r->keep_md_nm = 0;
        // key packs two name letters and a type byte. Those three bytes followed by the value are
        // already the layout of a BAM tag, so cram_to_bam can pass the run on unchanged.
        auto decode_tag = [&](int32_t key) -> bool {
            const cram_map* m = cram_tag_find(hdr, key);
            if (!m || !m->codec) return false;
            const unsigned char id[3] = {uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
            const size_t at = tags->byte;
            if (cram_block_append(tags, id, 3) != 0) return false;
            int n = 0;
            if (m->codec->decode(s, m->codec, core, tags, &n) < 0 || n < 0) return false;
            // Checks that the codec really added the n bytes it reports, before aux_size relies on
            // them.
            if (size_t(n) + 3 > tags->byte - at) return false;
            const int32_t name = key >> 8;
            if (name == ('M' << 8 | 'D')) r->keep_md_nm |= kCramKeepMd;
            if (name == ('N' << 8 | 'M')) r->keep_md_nm |= kCramKeepNm;
            int64_t flags = 0;
            // This tag only carries the two keep bits for MD and NM. It is read, then cut off the
            // block again, so it does not reach the output; the value starts at its type byte, two
            // bytes in.
            if (name == ('c' << 8 | 'F') && aux_integer(tags->data + at + 2, size_t(n) + 1, &flags)) {
                r->keep_md_nm |= int32_t(flags & (kCramKeepMd | kCramKeepNm));
                tags->byte = at;
                return true;
            }
            r->aux_size += n + 3;
            return int64_t(tags->byte) <= INT32_MAX;
        };
        if (v1) {
            unsigned char count = 0;
            if (!codecs[DS_TC] || decode_one(s, codecs[DS_TC], core, &count) < 0) return fail(kCramErrIO);
            r->ntags = count;
            for (int t = 0; t < count; t++) {
                int32_t id = 0;
                if (!codecs[DS_TN] || decode_one(s, codecs[DS_TN], core, &id) < 0 || !decode_tag(id & 0xFFFFFF)) {
                    result = -1;
                    break;
                }
            }
        } else {
            int32_t line = 0;
            if (!codecs[DS_TL] || decode_one(s, codecs[DS_TL], core, &line) < 0 || line < 0 ||
                line >= hdr->num_tag_lines) {
                result = -1;
            } else {
                const unsigned char* e = hdr->tag_lines[line];
                const size_t n = strlen(reinterpret_cast<const char*>(e));
                // A line lists three bytes for each tag, so NMCMDZ stands for two tags.
                r->ntags = int32_t(n / 3);
                for (size_t t = 0; t + 3 <= n; t += 3) {
                    if (!decode_tag(e[t] << 16 | e[t + 1] << 8 | e[t + 2])) {
                        result = -1;
                        break;
                    }
                }
            }
        }
        // A record whose tags fail leaves the decoder out of step with the
        // data: nothing after it can be trusted.
        if (result < 0) return fail(kCramErrIO);

        if (!reserve(bases, r->len, &r->seq) || !reserve(quals, r->len, &r->qual)) return fail(kCramErrMemory);
        // Taken only after both reservations, since growing a block may move it. They serve this
        // record alone.
        char* seq = reinterpret_cast<char*>(bases->data + r->seq);
        char* qual = reinterpret_cast<char*>(quals->data + r->qual);
        // Bases the reference cannot give (past its end) stay N; without a
        // reference, external or embedded, they stay "=", as stored.
        if (r->len > 0) memset(seq, fd->no_ref && !s->ref ? '=' : 'N', size_t(r->len));

        if (r->flags & kBAMFlagUnmapped) {
            r->cigar = s->ncigar;
            r->ncigar = 0;
            // An unmapped record has no features: its bases and qualities are plain arrays, and
            // its end equals its position.
            r->aend = r->apos;
            r->mqual = 0;
            if (r->len > 0) {
                if (!codecs[DS_BA] || decode_one(s, codecs[DS_BA], core, seq, r->len) < 0) return fail(kCramErrIO);
                if (r->cram_flags & 1) {
                    if (!codecs[DS_QS] || decode_one(s, codecs[DS_QS], core, qual, r->len) < 0)
                        return fail(kCramErrIO);
                } else {
                    memset(qual, 0xFF, size_t(r->len));
                }
            }
        } else {
            // A multi-reference slice has no slice window: one per record.
            if (multi) s->ref = nullptr;
            if (cram_decode_record_seq(fd, hdr, s, core, r, h, r->cram_flags, seq, qual) < 0) return -1;
        }
    }

    // Mates within the slice.
    for (int i = 0; i < nrec; i++) {
        cram_record* r = &s->crecs[i];
        if (r->mate_line < 0) {
            // Bit 1 of the stored mate flags means the mate is reversed; 0x21 sets that together
            // with the paired flag.
            if (r->mate_flags & 1) r->flags |= 0x21;
            if (r->mate_flags & 2) r->flags |= kBAMFlagMateUnmapped;
            if (!(r->flags & 1)) {
                r->mate_ref_id = -1;
                if (r->tlen == kCramTlenPending) r->tlen = 0;
            }
        } else if (r->mate_line < nrec) {
            cram_record* m = &s->crecs[r->mate_line];
            // The first segment of a chain sets the lengths of all of them, so the later ones
            // arrive here with theirs known and the chain is walked once.
            if (r->tlen == kCramTlenPending && !template_lengths(s->crecs, nrec, i)) return fail(kCramErrIO);
            r->mate_pos = m->apos;
            r->mate_ref_id = m->ref_id;
            r->flags |= 1;
            // Only the mate's unmapped and reverse bits are read, and this pass sets neither, so
            // the order of the records does not matter.
            if (m->flags & kBAMFlagUnmapped) {
                r->tlen = 0;
                r->flags |= kBAMFlagMateUnmapped;
            }
            if (r->flags & kBAMFlagUnmapped) r->tlen = 0;
            if (m->flags & kBAMFlagReverse) r->flags |= kBAMFlagMateReverse;
        } else {
            fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", r->mate_line, nrec - 1);
        }
        if (r->tlen == kCramTlenPending) r->tlen = 0;
    }

    // Reached only when the whole slice decoded, so failed slices do not enter the sizes used to
    // presize later ones.
    cram_slice_stats_update(fd, s);
    cram_count(fd, CRAM_COUNT_SLICES, 1);
    cram_count(fd, CRAM_COUNT_READS, nrec);
    return result;
}

// Copies the stored name or makes one from the prefix and the record's number. name needs
// kCramMaxNameLen + 1 bytes; the length without the terminator is returned, or -1.
int cram_record_name(cram_fd* fd, const cram_slice* s, const cram_record* r, int index, char* name) {
    if (r->name_len > 0) {
        if (r->name_len > kCramMaxNameLen || int64_t(r->name) + r->name_len > int64_t(s->out[CRAM_BUF_NAMES]->byte)) {
            fd->err |= kCramErrIO;
            return -1;
        }
        memcpy(name, s->out[CRAM_BUF_NAMES]->data + r->name, size_t(r->name_len));
        name[r->name_len] = 0;
        return r->name_len;
    }
    // Two mates get the same made-up name by using the earlier one's index. With a counter of
    // 1000, records 4 and 9 of a pair both end in :1005. This needs the link back to the first
    // segment that cram_decode_slice makes.
    const int k = r->mate_line >= 0 && r->mate_line < index ? r->mate_line : index;
    char number[32];
    const int nlen = snprintf(number, sizeof number, ":%lld", static_cast<long long>(s->hdr->record_counter + k + 1));
    // A prefix too long for a read name is cut.
    const char* prefix = fd->prefix ? fd->prefix : "";
    int plen = int(strnlen(prefix, kCramMaxNameLen));
    // The prefix is what gives way, since the number is the part that tells names apart.
    if (plen + nlen > kCramMaxNameLen) plen = kCramMaxNameLen - nlen;
    memcpy(name, prefix, size_t(plen));
    memcpy(name + plen, number, size_t(nlen) + 1);
    return plen + nlen;
}

// Turns a decoded record into a BamRecord. The slice must still hold its output buffers. A null
// *bam is allocated here and otherwise reused; it stays the caller's even on failure. Returns the
// length of the tag data, or -1.
int cram_to_bam(sam_header* h, cram_fd* fd, cram_slice* s, cram_record* r, int index, BamRecord** bam) {
    char name[kCramMaxNameLen + 1];
    const int name_len = cram_record_name(fd, s, r, index, name);
    if (name_len < 0) return -1;
    const char* rg_name = nullptr;
    int rg_len = 0;
    if (r->rg != -1) {
        if (!h || r->rg < 0 || r->rg >= h->nrg || !h->rg[r->rg].name) {
            fd->err |= kCramErrIO;
            return -1;
        }
        rg_name = h->rg[r->rg].name;
        rg_len = h->rg[r->rg].name_len;
    }
    cram_block* bases = s->out[CRAM_BUF_BASES];
    cram_block* quals = s->out[CRAM_BUF_QUALS];
    cram_block* tags = s->out[CRAM_BUF_TAGS];
    if (!bases || !quals || !tags) {
        fd->err |= kCramErrIO;
        return -1;
    }
    const bool noseq = r->cram_flags & kCramFlagNoSeq;
    const int lseq = noseq ? 0 : r->len;
    if (!*bam) {
        *bam = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
        if (!*bam) {
            fd->err |= kCramErrMemory;
            return -1;
        }
    }
    // From 1-based to 0-based. aend is the last base counted from 1, which equals the end not
    // included counted from 0: 101..150 becomes 100 and 150.
    const int32_t pos = r->apos - 1;
    // A record covering no reference base is given a width of one.
    const int32_t end = r->aend > pos ? r->aend : pos + 1;
    const uint32_t* cigar = s->cigar ? s->cigar + r->cigar : nullptr;
    int ncigar = r->ncigar;
    // More operations than a BamRecord holds: they go to CG, last, as
    // samtools writes them to BAM.
    uint32_t placeholder[2];
    const bool long_cigar = ncigar > kBAMMaxCigarOps;
    if (long_cigar) {
        // The placeholder is built from the read length and the reference span, so the record
        // keeps its extent while the real operations travel in the tag.
        if (!bam_long_cigar_placeholder(lseq, int64_t(r->aend) - r->apos + 1, placeholder)) {
            fd->err |= kCramErrIO;
            return -1;
        }
        ncigar = 2;
    }
    if (bam_record_set(*bam, name, name_len, uint16_t(r->flags), r->ref_id, pos, end, uint8_t(r->mqual), ncigar,
                       long_cigar ? placeholder : cigar, r->mate_ref_id, r->mate_pos - 1, r->tlen, lseq,
                       reinterpret_cast<const char*>(bases->data + r->seq), quals->data + r->qual, r->aux_size,
                       tags->data + r->aux) != 0) {
        fd->err |= kCramErrIO;
        return -1;
    }
    // The read group is stored as a number in its own series, not among the tags, so its tag is
    // added here; the extra byte is the terminator.
    if (rg_name && bam_aux_append(*bam, "RG", 'Z', rg_len + 1, rg_name) != 0) {
        fd->err |= kCramErrIO;
        return -1;
    }
    // Uses r->ncigar, the real count, as the local ncigar was set to 2 for the placeholder.
    if (long_cigar && bam_aux_append_long_cigar(*bam, cigar, r->ncigar) != 0) {
        fd->err |= kCramErrMemory;
        return -1;
    }
    return (*bam)->l_aux;
}

}  // namespace plx
