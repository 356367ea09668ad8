// Encoding a finished CRAM container: the reference window of its records,
// each slice's records converted and written through the codecs chosen from
// the container's statistics, blocks assembled and compressed, slice and
// compression headers, landmarks and sizes; and renumbering an encoded
// container for another file.
#include "readdata/cram/cram_encode.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_ref_hooks.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cram_walk.h"

namespace plx {

namespace {

// Data series counted in statistics, with the kind of value they carry.
struct SeriesKind {
    // Content id, used as the index into both the container's stats array and the header's
    // enc_codecs.
    int id;
    // Has to agree with how write_record passes the value: put_int hands its codec an int32_t,
    // put_byte a single char.
    cram_value_kind kind;
};
// AP is left out because make_codecs picks its codec by whether the container is sorted. An entry
// added here also needs its id in kCountedIds, otherwise its statistic stays null and make_codecs
// skips the series.
constexpr SeriesKind kStatSeries[] = {
    {CRAM_ID_BF, VALUE_INT}, {CRAM_ID_CF, VALUE_INT}, {CRAM_ID_RG, VALUE_INT}, {CRAM_ID_MQ, VALUE_INT},
    {CRAM_ID_NS, VALUE_INT}, {CRAM_ID_MF, VALUE_INT}, {CRAM_ID_TS, VALUE_INT}, {CRAM_ID_NP, VALUE_INT},
    {CRAM_ID_NF, VALUE_INT}, {CRAM_ID_RL, VALUE_INT}, {CRAM_ID_FN, VALUE_INT}, {CRAM_ID_FP, VALUE_INT},
    {CRAM_ID_DL, VALUE_INT}, {CRAM_ID_FC, VALUE_BYTE}, {CRAM_ID_BA, VALUE_BYTE}, {CRAM_ID_BS, VALUE_BYTE},
    {CRAM_ID_TL, VALUE_INT}, {CRAM_ID_RI, VALUE_INT}, {CRAM_ID_RS, VALUE_INT}, {CRAM_ID_PD, VALUE_INT},
    {CRAM_ID_HC, VALUE_INT},
};
// Ids with a statistic (AP too: it is counted while the container is sorted).
constexpr int kCountedIds[] = {CRAM_ID_BF, CRAM_ID_CF, CRAM_ID_AP, CRAM_ID_RG, CRAM_ID_MQ, CRAM_ID_NS,
                               CRAM_ID_MF, CRAM_ID_TS, CRAM_ID_NP, CRAM_ID_NF, CRAM_ID_RL, CRAM_ID_FN,
                               CRAM_ID_FC, CRAM_ID_FP, CRAM_ID_DL, CRAM_ID_BA, CRAM_ID_BS, CRAM_ID_TL,
                               CRAM_ID_RI, CRAM_ID_RS, CRAM_ID_PD, CRAM_ID_HC};

// Can be called repeatedly: after the first call ref is null and ref_free is 0, so a window goes
// back to its provider once. The provider is kept beside the window, so no descriptor is needed
// here. Resetting ref_id to -1 makes the per-record check in cram_encode_container fetch again for
// the next mapped record.
void release_window(cram_container_encoder* enc) {
    if (enc->ref && enc->ref_free) {
        // The functions here report by return value, so an exception from the provider is turned
        // into a message and the window's fields are still cleared.
        try {
            cramRefRelease(enc->ref_provider, enc->ref);
        } catch (const std::exception& e) {
            fprintf(stderr, "%s\n", e.what());
        }
    }
    enc->ref = nullptr;
    enc->ref_free = 0;
    enc->ref_id = -1;
    enc->ref_start = enc->ref_end = 0;
}

// n is the allocated size of the array, not the number of records in use, because entries past the
// current records may still own memory. Each record and its data are separate allocations.
void free_records(BamRecord** bams, int n) {
    if (!bams) return;
    for (int i = 0; i < n; i++) {
        if (!bams[i]) continue;
        free(bams[i]->data);
        free(bams[i]);
    }
    free(bams);
}

// The record array, with the records' memory, goes back to the descriptor
// for the next container.
void give_back_records(cram_fd* fd, cram_container* c) {
    // From here on the container has no records: names, CIGARs and reference ids can no longer be
    // read through enc->bams. That is why cram_encode_container calls this only after the last
    // slice is converted and its reference runs are taken.
    cram_container_encoder* enc = c->enc;
    if (!enc->bams) return;
    auto* node = static_cast<cram_spare_records*>(malloc(sizeof(cram_spare_records)));
    // Without memory for the list node the records are simply freed. The container is still
    // encoded, only the reuse is lost.
    if (!node) {
        free_records(enc->bams, enc->bams_alloc);
        enc->bams = nullptr;
        enc->bams_alloc = 0;
        return;
    }
    node->records = enc->bams;
    node->count = enc->bams_alloc;
    // Ownership passes to the node, so the encoder's pointer is cleared before the node is
    // published. Otherwise cram_free_container_encoder would free the same records again.
    enc->bams = nullptr;
    enc->bams_alloc = 0;
    // The spare list belongs to the descriptor and is shared by containers being encoded on
    // different threads, so the push onto its head is done under the lock.
    cramMutexLock(fd->list_lock);
    node->next = fd->spare_records;
    fd->spare_records = node;
    cramMutexUnlock(fd->list_lock);
}

// digest must have room for 16 bytes. A length n of 0 is valid and gives the MD5 of empty input.
bool sliceMd5Of(const char* p, int64_t n, unsigned char* digest) {
    unsigned int len = 0;
    return EVP_Digest(p, size_t(n), digest, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

// Returns null both for a series without samples and when no codec can be built, so make_codecs
// tests nsamp itself first and can treat null as a failure. An external codec takes its content id
// through the pointer argument, other encodings get null there.
cram_codec* codec_from_stats(cram_fd* fd, cram_stats* st, int id, cram_value_kind kind) {
    if (!st || st->nsamp == 0) return nullptr;
    const int32_t e = cram_stats_encoding(fd, st);
    cram_codec* codec = cram_encoder_init(e, st, kind, e == E_EXTERNAL ? reinterpret_cast<void*>(intptr_t(id)) : nullptr,
                                          fd->version);
    if (!codec) {
        // A range or code too wide for its codec: the values go to a block.
        codec = cram_encoder_init(E_EXTERNAL, st, kind, reinterpret_cast<void*>(intptr_t(id)), fd->version);
    }
    return codec;
}

// Needs the statistics of all slices, since one set of codecs serves the whole container; it
// therefore runs between the conversion pass and the writing pass. A series without samples keeps
// a null codec, which write_record reports as an error if a value turns up for it after all.
int make_codecs(cram_fd* fd, cram_container* c, cram_compression_header* h) {
    cram_container_encoder* enc = c->enc;
    for (const SeriesKind& sk : kStatSeries) {
        cram_stats* st = enc->stats[sk.id];
        if (!st || st->nsamp == 0) continue;
        h->enc_codecs[sk.id] = codec_from_stats(fd, st, sk.id, sk.kind);
        if (!h->enc_codecs[sk.id]) return -1;
    }
    // In a sorted container AP holds differences between neighbouring starts, which suit a codec
    // chosen from statistics. Once a record has started before its predecessor, absolute positions
    // are written instead, and they need a codec covering 0 to max_apos. write_record makes the
    // same choice from pos_sorted, so the two must change together.
    cram_stats* ap = enc->stats[CRAM_ID_AP];
    if (enc->pos_sorted) {
        if (ap && ap->nsamp > 0) {
            h->enc_codecs[CRAM_ID_AP] = codec_from_stats(fd, ap, CRAM_ID_AP, VALUE_INT);
            if (!h->enc_codecs[CRAM_ID_AP]) return -1;
        }
    } else {
        // Lowest and highest value the codec must hold; a negative max_apos is raised to 0 so that
        // the range is not reversed.
        int32_t range[2] = {0, enc->max_apos > 0 ? enc->max_apos : 0};
        h->enc_codecs[CRAM_ID_AP] = cram_encoder_init(E_BETA, nullptr, VALUE_INT, range, fd->version);
        if (!h->enc_codecs[CRAM_ID_AP])
            h->enc_codecs[CRAM_ID_AP] = cram_encoder_init(
                E_EXTERNAL, nullptr, VALUE_INT, reinterpret_cast<void*>(intptr_t(CRAM_ID_AP)), fd->version);
        if (!h->enc_codecs[CRAM_ID_AP]) return -1;
    }
    struct Stop {
        int id;
    };
    // Soft clips, insertions and names are byte strings of varying length, each ended by a stop
    // byte. write_record does not call these codecs: the bytes are already in the slice's buffers,
    // and the codecs are there for the compression header to describe them.
    for (const Stop st : {Stop{CRAM_ID_SC}, Stop{CRAM_ID_IN}, Stop{CRAM_ID_RN}}) {
        // The stop byte, 0, and then the content id of the block holding the strings.
        int32_t params[2] = {0, st.id};
        h->enc_codecs[st.id] = cram_encoder_init(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTE_ARRAY, params, fd->version);
        if (!h->enc_codecs[st.id]) return -1;
    }
    // Qualities, too, are taken straight from the slice's buffer, so this codec only describes
    // their block.
    h->enc_codecs[CRAM_ID_QS] =
        cram_encoder_init(E_EXTERNAL, nullptr, VALUE_BYTE, reinterpret_cast<void*>(intptr_t(CRAM_ID_QS)), fd->version);
    return h->enc_codecs[CRAM_ID_QS] ? 0 : -1;
}

// Does nothing for codecs that write bits into the core block, as they have no content id.
void set_content_id(cram_codec* codec, int id) {
    if (codec->codec == E_EXTERNAL) codec->external.content_id = id;
    if (codec->codec == E_BYTE_ARRAY_STOP) codec->byte_array_stop.content_id = id;
}

// Writes one converted record into the data series of its slice.
int write_record(cram_fd* fd, cram_compression_header* h, cram_slice* s, const cram_record* cr, int32_t* last_apos,
                 bool pos_sorted, bool multi) {
    // The order of the calls below is part of the format. Series with bit codecs share the core
    // block with nothing between their values, so a reader finds them only by decoding in the same
    // order. Moving a call would garble the rest of the slice.
    cram_codec* const* cd = h->enc_codecs;
    // A missing codec counts as a failure, so a value that was not counted in the statistics stops
    // the encoding instead of being dropped silently.
    auto put_int = [&](int id, int32_t v) {
        cram_codec* codec = cd[id];
        return codec && codec->encode(s, codec, &v, 1) == 0;
    };
    auto put_byte = [&](int id, int v) {
        cram_codec* codec = cd[id];
        char ch = char(v);
        return codec && codec->encode(s, codec, &ch, 1) == 0;
    };
    // The mask keeps the table index within 0 to 4095, the twelve flag bits of BAM.
    if (!put_int(CRAM_ID_BF, int32_t(fd->bam_flag_swap[cr->flags & 0xFFF])) || !put_int(CRAM_ID_CF, cr->cram_flags))
        return -1;
    // In a slice of one reference the slice header gives the id, so it is written per record only
    // in containers of several.
    if (multi && !put_int(CRAM_ID_RI, cr->ref_id)) return -1;
    if (!put_int(CRAM_ID_RL, cr->len)) return -1;
    if (pos_sorted) {
        // The caller starts last_apos at the slice's start. With a start of 100, records at 100,
        // 105 and 105 are written as 0, 5 and 0. A slice of several references has start 0, so its
        // first record is written with its full position.
        if (!put_int(CRAM_ID_AP, cr->apos - *last_apos)) return -1;
        *last_apos = cr->apos;
    } else if (!put_int(CRAM_ID_AP, cr->apos)) {
        return -1;
    }
    if (!put_int(CRAM_ID_RG, cr->rg)) return -1;
    // Bit 2 marks a record that carries its mate's details itself; bit 4 one whose mate follows in
    // the same slice, where the distance to it is enough. With neither bit set, nothing about the
    // mate is written here.
    if (cr->cram_flags & 2) {
        if (!put_int(CRAM_ID_MF, cr->mate_flags) || !put_int(CRAM_ID_NS, cr->mate_ref_id) ||
            !put_int(CRAM_ID_NP, cr->mate_pos) || !put_int(CRAM_ID_TS, cr->tlen))
            return -1;
    } else if ((cr->cram_flags & 4) && !put_int(CRAM_ID_NF, cr->mate_line)) {
        return -1;
    }
    if (!put_int(CRAM_ID_TL, cr->tl)) return -1;
    // An unmapped read has no alignment to describe with features: its bases are written out as
    // letters and the function returns before the feature count and mapping quality. A read
    // without bases writes nothing more at all.
    if (cr->flags & 0x4) {
        if (cr->len > 0) {
            cram_codec* ba = cd[CRAM_ID_BA];
            char* letters = reinterpret_cast<char*>(s->out[CRAM_BUF_BASES]->data + cr->seq);
            if (!ba || ba->encode(s, ba, letters, cr->len) != 0) return -1;
        }
        return 0;
    }
    if (!put_int(CRAM_ID_FN, cr->nfeature)) return -1;
    // Feature positions are written as distances from the previous feature, the first from 0.
    // Positions 5, 9 and 9 become 5, 4 and 0, so features must be stored in ascending order of
    // position.
    int32_t prev = 0;
    for (int k = 0; k < cr->nfeature; k++) {
        const cram_feature& f = s->features[cr->feature + k];
        if (!put_byte(CRAM_ID_FC, f.code) || !put_int(CRAM_ID_FP, f.pos - prev)) return -1;
        prev = f.pos;
        bool ok = true;
        // Each code decides which series holds its value, and a reader makes the same choice from
        // the code it has just read. A code unknown here fails the record, because a reader could
        // not tell what follows it.
        switch (f.code) {
            case 'B':
            case 'i': ok = put_byte(CRAM_ID_BA, f.v1); break;
            case 'X': ok = put_byte(CRAM_ID_BS, f.v1); break;
            case 'D': ok = put_int(CRAM_ID_DL, f.v1); break;
            case 'N': ok = put_int(CRAM_ID_RS, f.v1); break;
            case 'P': ok = put_int(CRAM_ID_PD, f.v1); break;
            case 'H': ok = put_int(CRAM_ID_HC, f.v1); break;
            case 'I':
            case 'S':
            case 'Q': break;  // their bytes are in their own blocks already
            default: fprintf(stderr, "unhandled feature code %c\n", f.code); return -1;
        }
        if (!ok) return -1;
    }
    return put_int(CRAM_ID_MQ, cr->mqual) ? 0 : -1;
}

// Compression of a slice's blocks by content id: the method mask and level
// each kind of data is given.
int compress_slice_blocks(cram_fd* fd, cram_container* c, cram_block** blocks) {
    // Failures are treated in two ways: in the passes picked by level they fail the slice, while
    // for the core block and in the last pass over uncompressed blocks they leave the block raw.
    const int L = fd->compression_level;
    uint32_t M = kMethodMaskGzip | kMethodMaskGzipRle;
    if (fd->use_bzip2) M |= kMethodMaskBzip2;
    if (fd->use_rans) M |= kMethodMaskRans0 | kMethodMaskRans1;
    if (fd->use_lzma) M |= kMethodMaskLzma;
    // A reduced set for levels up to 5, without plain gzip, bzip2 and LZMA. With rANS enabled,
    // level 5 leaves gzip-RLE and the two rANS orders.
    const uint32_t F = L <= 5 ? M & ~(kMethodMaskGzip | kMethodMaskBzip2 | kMethodMaskLzma) : M;
    cram_block* core = blocks[CRAM_ID_CORE];
    // Series written as bits have the core block in their slot, so these are skipped; otherwise
    // the core block would be compressed again under another id. Trial results are kept by content
    // id in the container, so later slices use the same record as earlier ones.
    auto compress = [&](int id, uint32_t mask, int level) {
        cram_block* b = blocks[id];
        if (!b || b == core) return 0;
        return cram_compress_block(fd, b, &c->trials[id], mask, level);
    };
    // A core block of 500 bytes or less, or any at level 5 or below, is left raw. It has no trial
    // record of its own, hence the null.
    if (L > 5 && core->uncomp_size > 500) {
        if (cram_compress_block(fd, core, nullptr, M, 1) != 0) {
            core->method = RAW;
            core->comp_size = core->uncomp_size;
        }
    }
    if (compress(CRAM_ID_IN, M, L) != 0) return -1;
    if (L == 1) {
        if (compress(CRAM_ID_QS, F, 1) != 0) return -1;
        for (int id = 1; id <= 9; id++)
            if (compress(id, M, 1) != 0) return -1;
    } else if (L == 2) {
        for (int id : {int(CRAM_ID_QS), int(CRAM_ID_BA), int(CRAM_ID_BB)})
            if (compress(id, M, 1) != 0) return -1;
        for (int id = 1; id <= 9; id++)
            if (compress(id, M, L) != 0) return -1;
    } else if (L >= 3) {
        for (int id : {int(CRAM_ID_QS), int(CRAM_ID_BA), int(CRAM_ID_BB)})
            if (compress(id, M, L) != 0) return -1;
        for (int id = 1; id <= 9; id++)
            if (compress(id, M, L) != 0) return -1;
    }
    // Names get neither order-0 rANS nor run-length gzip, and the level is capped at 9.
    if (compress(CRAM_ID_RN, M & ~(kMethodMaskRans0 | kMethodMaskGzipRle), L < 9 ? L : 9) != 0) return -1;
    if (compress(CRAM_ID_NS, M, L) != 0) return -1;
    // Picks up the series not named above, as well as blocks that came out of the earlier passes
    // still raw. Blocks that already have a method are left alone, since their data is no longer
    // the plain values.
    for (int id = 1; id < CRAM_ID_SLOTS; id++) {
        cram_block* b = blocks[id];
        if (!b || b == core || b->method != RAW) continue;
        if (compress(id, F, L) != 0) {
            b->method = RAW;
            b->comp_size = b->uncomp_size;
        }
    }
    return 0;
}

// The runs of records of one reference in a slice of several, as an index
// build gives them from the decoded records: the run's first start, and its
// end the furthest of its records' ends (a mapped record's end is where its
// CIGAR ends, even past the reference's end; an unmapped one ends where it
// starts).
int slice_ref_runs(cram_slice* s, BamRecord* const* bams, int nrec) {
    // Earlier runs are dropped first and the count set to 0, so after a failed allocation the
    // slice holds no runs rather than old ones.
    free(s->ref_runs);
    s->ref_runs = nullptr;
    s->nref_runs = 0;
    if (nrec == 0) return 0;
    int runs = 1;
    // Only neighbours are compared, so a reference that comes back later starts a new run: ids 0,
    // 0, 1, 0 give three runs.
    for (int j = 1; j < nrec; j++) runs += s->crecs[j].ref_id != s->crecs[j - 1].ref_id;
    // Three numbers per run: reference id, first start and span.
    s->ref_runs = static_cast<int32_t*>(malloc(sizeof(int32_t) * 3 * size_t(runs)));
    if (!s->ref_runs) return -1;
    for (int j = 0; j < nrec;) {
        const cram_record& first = s->crecs[j];
        int64_t end = 0;
        int k = j;
        for (; k < nrec && s->crecs[k].ref_id == first.ref_id; k++) {
            const BamRecord* b = bams[k];
            const int64_t apos = s->crecs[k].apos;
            // pos is 0-based and apos 1-based, so pos plus the reference length is the 1-based
            // last base: pos 99 with 50 aligned bases ends at 149. The BAM record is read for
            // this, so it has to run before the records are given back.
            const int64_t aend = (s->crecs[k].flags & kBAMFlagUnmapped)
                                     ? apos
                                     : b->pos + cigarReferenceLength(bam_get_cigar(b), b->n_cigar);
            const int64_t e = cram_index_record_end(apos, aend);
            // The first record of a run sets the end whatever its value; starting from 0 alone
            // would hide an end below that.
            if (k == j || e > end) end = e;
        }
        int32_t* run = s->ref_runs + 3 * s->nref_runs++;
        run[0] = first.ref_id;
        run[1] = first.apos;
        // Computed in 64 bits and then clamped to what the field can hold. A run from 100 to 149
        // has span 50.
        const int64_t span = end - first.apos + 1;
        run[2] = int32_t(span < INT32_MIN ? INT32_MIN : span > INT32_MAX ? INT32_MAX : span);
        j = k;
    }
    return 0;
}

// Coordinates as the container header wants them: -2, 0, 0 for several references.
struct SliceRange {
    int32_t ref_id;
    int32_t start;
    int32_t span;
};

}  // namespace

int cram_new_container_encoder(cram_fd* fd, cram_container* c) {
    (void)fd;
    // The parentheses zero the plain members, so the array, window and unset statistics start out
    // null and can be told apart from real ones.
    auto* enc = new (std::nothrow) cram_container_encoder();
    if (!enc) return -1;
    // Attached before the steps that can fail, so that after a -1 the caller can still release a
    // half-built state with cram_free_container_encoder.
    c->enc = enc;
    for (int id : kCountedIds) {
        enc->stats[id] = cram_stats_create();
        if (!enc->stats[id]) return -1;
    }
    enc->pos_sorted = 1;
    // -1 is a real value here, the reference id of records without one, so "none yet" needs a
    // different number.
    enc->curr_ref = -2;
    enc->ref_id = -1;
    c->comp_hdr = cram_new_compression_header();
    return c->comp_hdr ? 0 : -1;
}

void cram_free_container_encoder(cram_container* c) {
    cram_container_encoder* enc = c->enc;
    if (!enc) return;
    // Done while enc still exists, because the window and its provider are recorded only there.
    release_window(enc);
    for (cram_stats*& st : enc->stats) {
        cram_stats_free(st);
        st = nullptr;
    }
    free_records(enc->bams, enc->bams_alloc);
    delete enc;
    c->enc = nullptr;
}

void cram_release_container_ref(cram_container* c) {
    if (c->enc) release_window(c->enc);
}

int cram_fetch_container_ref(cram_fd* fd, cram_container* c, int first) {
    cram_container_encoder* enc = c->enc;
    // An empty container fails this test, so callers check that it has records before they call.
    if (!enc || !enc->bams || first < 0 || first >= c->curr_ctr_rec) return -1;
    const int32_t r = enc->bams[first]->tid;
    c->ref_seq_id = r;
    if (c->comp_hdr) c->comp_hdr->ref_seq_id = r;
    release_window(enc);
    // Set even when no bases are fetched below. In a container of several references this keeps
    // cram_encode_container from trying again for each following record of the same reference.
    enc->ref_id = r;
    if (r < 0 || fd->no_ref) return 0;
    // Finds the union of the run's spans, 1-based and inclusive. Records at pos 99 and 119 with 50
    // aligned bases each give 100 to 169. The sums are 64-bit, as pos + 1 could overflow an int.
    int64_t start = INT64_MAX, end = 0;
    // Stops at the first record of another reference, so a container of several needs one fetch
    // per run, even for a reference seen before.
    for (int i = first; i < c->curr_ctr_rec && enc->bams[i]->tid == r; i++) {
        const BamRecord* b = enc->bams[i];
        if (int64_t(b->pos) + 1 < start) start = int64_t(b->pos) + 1;
        // A record without reference span still covers its first base, as
        // the slice's span counts it.
        const int64_t e = std::max<int64_t>(bam_cigar_ref_end(b), int64_t(b->pos) + 1);
        if (e > end) end = e;
    }
    // A record placed on a reference but with pos -1 would give a start of 0, which is outside
    // 1-based coordinates.
    if (start < 1) start = 1;
    if (end < start) end = start;
    // The window stops at the reference's end: CIGARs running past it are
    // stored base by base, not compared with bases that are not there.
    if (fd->refs && r < fd->refs->count && fd->refs->entries[r].length > 0) {
        const int64_t len = fd->refs->entries[r].length;
        if (end > len) end = len;
        if (start > len) {
            // Every record lies past the end: nothing to compare with.
            return 0;
        }
    }
    const char* p = nullptr;
    try {
        p = cram_get_ref_region(fd, nullptr, r, int(start), int(end));
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
    }
    if (!p) {
        const char* name = fd->refs && r < fd->refs->count ? fd->refs->entries[r].name : "?";
        fprintf(stderr, "Failed to fetch reference bases of %s:%lld-%lld\n", name, static_cast<long long>(start),
                static_cast<long long>(end));
        fd->err |= kCramErrIO;
        return -1;
    }
    // The bounds are stored with the pointer because every later access subtracts ref_start: the
    // base at position p is ref[p - ref_start].
    enc->ref = const_cast<char*>(p);
    enc->ref_start = int(start);
    enc->ref_end = int(end);
    enc->ref_free = 1;
    enc->ref_provider = fd->refs ? fd->refs->provider : nullptr;
    return 0;
}

int cram_refresh_container_ref(cram_fd* fd, cram_container* c, int first_record, int force) {
    if (!c->enc) return -1;
    // Without force an existing window is kept as it is, whichever record it was fetched for.
    if (!force && c->enc->ref) return 0;
    release_window(c->enc);
    // No records left to cover is not an error: the container just has no window.
    if (first_record >= c->curr_ctr_rec) return 0;
    return cram_fetch_container_ref(fd, c, first_record);
}

cram_block* cram_encode_slice_header(cram_fd* fd, cram_slice* s) {
    // Reads everything from s->hdr, so counts, content ids, checksum and record counter must be
    // final before the call. cram_renumber_container calls it again once it has changed the
    // counter.
    cram_slice_header* h = s->hdr;
    if (h->num_content_ids < 0 || h->num_blocks < 0) return nullptr;
    const size_t cap = 16 + 5 * (8 + size_t(h->num_blocks) + size_t(h->num_content_ids));
    auto* buf = static_cast<unsigned char*>(malloc(cap));
    if (!buf) return nullptr;
    size_t n = 0;
    n += size_t(cram_itf8_encode(buf + n, h->ref_seq_id));
    n += size_t(cram_itf8_encode(buf + n, h->ref_seq_start));
    n += size_t(cram_itf8_encode(buf + n, h->ref_seq_span));
    n += size_t(cram_itf8_encode(buf + n, h->num_records));
    // Formats differ in the counter: 1.x has none, 2.x holds 32 bits and 3.0 64 bits. In 2.x only
    // the low half is kept, so 4294967297 is stored as 1.
    if (fd->version >= 0x300) {
        n += size_t(cram_ltf8_encode(buf + n, uint64_t(h->record_counter)));
    } else if (fd->version >= 0x200) {
        n += size_t(cram_itf8_encode(buf + n, int32_t(uint32_t(uint64_t(h->record_counter)))));
    }
    n += size_t(cram_itf8_encode(buf + n, h->num_blocks));
    n += size_t(cram_itf8_encode(buf + n, h->num_content_ids));
    for (int i = 0; i < h->num_content_ids; i++) n += size_t(cram_itf8_encode(buf + n, h->block_content_ids[i]));
    n += size_t(cram_itf8_encode(buf + n, h->ref_base_id));
    if (fd->version >= 0x200) {
        memcpy(buf + n, h->md5, 16);
        n += 16;
    }
    cram_block* b = cram_new_block(MAPPED_SLICE, 0);
    if (!b) {
        free(buf);
        return nullptr;
    }
    // The block owns buf from here on, so it must not be freed separately.
    b->data = buf;
    b->alloc = cap;
    b->byte = n;
    b->uncomp_size = b->comp_size = int32_t(n);
    return b;
}

int cram_encode_container(cram_fd* fd, cram_container* c) {
    // Works in two passes over the slices. The first converts records into values and counts them;
    // the second writes the values through codecs that could be chosen only when the counting was
    // complete. Sizes and landmarks follow last, as they depend on the finished blocks.
    cram_container_encoder* enc = c->enc;
    if (!enc || !c->comp_hdr) {
        fd->err |= kCramErrUsage;
        return -1;
    }
    // Embedding copies bases from the reference window, which no_ref leaves unfetched.
    if (fd->embed_ref && fd->no_ref) {
        fprintf(stderr, "embed_ref and no_ref cannot be used together\n");
        fd->err |= kCramErrUsage;
        return -1;
    }
    cram_compression_header* h = c->comp_hdr;
    // A slice still open holds records too: leaving it out would lose them.
    if (c->slice && c->curr_slice < c->max_slice && c->slices[c->curr_slice] == c->slice) c->curr_slice++;
    const int nslices = c->curr_slice < c->max_slice ? c->curr_slice : c->max_slice;
    const bool multi = c->multi_ref != 0;
    // Gives the window back on every error path. Records and slices stay with the container and
    // are released when it is freed.
    auto fail = [&]() {
        release_window(enc);
        return -1;
    };
    if (!enc->ref && c->curr_ctr_rec > 0 && cram_fetch_container_ref(fd, c, 0) != 0) return fail();

    // Records into values, slice by slice; each slice keeps its own count.
    int rec = 0;
    // rec is the index of the slice's first record in the container's array. The check against
    // curr_ctr_rec keeps a slice's record count from reaching past the records actually held.
    for (int i = 0; i < nslices; i++) {
        cram_slice* s = c->slices[i];
        if (!s) return fail();
        const int nrec = s->hdr->num_records;
        if (nrec < 0 || rec + nrec > c->curr_ctr_rec) return fail();
        cram_slice_presize(fd, s);
        if (s->crecs_alloc < nrec) {
            free(s->crecs);
            s->crecs = static_cast<cram_record*>(malloc(sizeof(cram_record) * size_t(nrec > 0 ? nrec : 1)));
            s->crecs_alloc = s->crecs ? nrec : 0;
            if (!s->crecs) return fail();
        }
        // Mates are linked only within a slice, and the tables hold indexes into it, so entries
        // from the previous slice must be gone.
        if (cram_reset_pair_tables(c, nrec) != 0) return fail();
        int32_t min_apos = INT32_MAX, max_aend = 0;
        for (int j = 0; j < nrec; j++) {
            const BamRecord* b = enc->bams[rec + j];
            // Records without a reference leave the window as it is. Others switch it only when
            // the reference changes, so a run of records shares one fetch.
            if (multi && !fd->no_ref && b->tid >= 0 && b->tid != enc->ref_id &&
                cram_fetch_container_ref(fd, c, rec + j) != 0)
                return fail();
            cram_record* cr = &s->crecs[j];
            // Must go in record order, since a mate is looked up among the records of the slice
            // that were converted before it.
            if (process_one_read(fd, c, s, cr, b, j) != 0) {
                fprintf(stderr, "Failed to encode read %s\n", bam_get_qname(b));
                fd->err |= kCramErrOther;
                return fail();
            }
            if (cr->apos < min_apos) min_apos = cr->apos;
            if (cr->aend > max_aend) max_aend = cr->aend;
        }
        cram_slice_header* sh = s->hdr;
        // Outside containers of several references the first record's id stands for the whole
        // slice.
        const int32_t ref_id = nrec > 0 ? s->crecs[0].ref_id : -1;
        if (multi) {
            sh->ref_seq_id = -2;
            sh->ref_seq_start = 0;
            sh->ref_seq_span = 0;
            if (slice_ref_runs(s, enc->bams + rec, nrec) != 0) return fail();
        } else if (ref_id < 0 || nrec == 0) {
            sh->ref_seq_id = ref_id < 0 ? -1 : ref_id;
            sh->ref_seq_start = 0;
            sh->ref_seq_span = 0;
        } else {
            sh->ref_seq_id = ref_id;
            sh->ref_seq_start = min_apos;
            // Both ends are included: starts from 100 and ends up to 249 give 150. If no end
            // reaches the first start, the span still counts one base.
            sh->ref_seq_span = max_aend >= min_apos ? max_aend - min_apos + 1 : 1;
        }
        sh->num_records = nrec;
        cram_slice_stats_update(fd, s);
        rec += nrec;
    }
    give_back_records(fd, c);

    // The returned encoding is not used; what matters here is nvals, tested next. More than one
    // value for the reference id makes the container one of several references, even if multi_ref
    // was not set.
    cram_stats_encoding(fd, enc->stats[CRAM_ID_RI]);
    if (enc->stats[CRAM_ID_RI]->nvals > 1) {
        if (fd->verbose) fprintf(stderr, "Multi-ref container\n");
        c->ref_seq_id = -2;
        c->ref_seq_start = 0;
        c->ref_seq_span = 0;
    }

    // Reference checksums.
    for (int i = 0; i < nslices; i++) {
        cram_slice_header* sh = c->slices[i]->hdr;
        // An all-zero checksum stays in place for slices that have no single reference or no bases
        // at hand.
        memset(sh->md5, 0, 16);
        if (sh->ref_seq_id < 0 || multi || fd->no_ref || !enc->ref || enc->ref_id != sh->ref_seq_id) continue;
        // Offset of the slice in the window, whose end may have been cut at the reference's end,
        // so the length is cut too. With a window of 100 to 200 and a slice from 150 spanning 80,
        // off is 50 and n falls from 80 to 51.
        const int64_t off = int64_t(sh->ref_seq_start) - enc->ref_start;
        int64_t n = sh->ref_seq_span;
        if (off < 0) continue;
        if (off + n > int64_t(enc->ref_end) - enc->ref_start + 1) n = int64_t(enc->ref_end) - enc->ref_start + 1 - off;
        if (n < 0 || !sliceMd5Of(enc->ref + off, n, sh->md5)) return fail();
    }

    c->num_records = 0;
    c->num_blocks = 0;
    c->length = 0;
    c->num_bases = enc->num_bases;
    if (make_codecs(fd, c, h) != 0) return fail();

    // Each slice header holds the number of records before it: a container starting at 1000 with
    // slices of 300 gets 1000, 1300 and so on.
    int64_t counter = c->record_counter;
    for (int i = 0; i < nslices; i++) {
        cram_slice* s = c->slices[i];
        cram_slice_header* sh = s->hdr;
        if (fd->verbose) fprintf(stderr, "Encode slice %d\n", i);
        const bool embed = fd->embed_ref && sh->ref_seq_id >= 0 && !multi && enc->ref && enc->ref_id == sh->ref_seq_id;
        sh->ref_base_id = embed ? CRAM_ID_REF : -1;
        sh->record_counter = counter;
        counter += sh->num_records;
        c->num_records += sh->num_records;

        // Indexed by content id. Several slots may point to the core block, namely those of series
        // written as bits, so loops over the array must skip these to avoid freeing or listing it
        // twice.
        cram_block* blocks[CRAM_ID_SLOTS] = {};
        auto free_blocks = [&]() {
            for (int id = 1; id < CRAM_ID_SLOTS; id++) {
                if (blocks[id] && blocks[id] != blocks[0]) cram_free_block(blocks[id]);
            }
            cram_free_block(blocks[0]);
        };
        blocks[CRAM_ID_CORE] = cram_new_block(CORE, 0);
        if (!blocks[CRAM_ID_CORE]) return fail();
        if (embed) {
            blocks[CRAM_ID_REF] = cram_new_block(EXTERNAL, CRAM_ID_REF);
            const int64_t off = int64_t(sh->ref_seq_start) - enc->ref_start;
            int64_t n = sh->ref_seq_span;
            if (off + n > int64_t(enc->ref_end) - enc->ref_start + 1) n = int64_t(enc->ref_end) - enc->ref_start + 1 - off;
            if (!blocks[CRAM_ID_REF] || off < 0 || n < 0 ||
                cram_block_append(blocks[CRAM_ID_REF], enc->ref + off, size_t(n)) != 0) {
                free_blocks();
                return fail();
            }
        }
        // Starts at BF because the ids below it are not opened here: tags, names, qualities,
        // insertions and soft clips arrive later as finished buffers, and the embedded reference
        // is filled above.
        for (int id = CRAM_ID_BF; id <= CRAM_ID_QQ; id++) {
            cram_codec* codec = h->enc_codecs[id];
            if (!codec) continue;
            if (codec->codec == E_EXTERNAL || codec->codec == E_BYTE_ARRAY_STOP) {
                blocks[id] = cram_new_block(EXTERNAL, id);
                if (!blocks[id]) {
                    free_blocks();
                    return fail();
                }
                set_content_id(codec, id);
                // The codecs belong to the container and are used for all its slices, so their
                // output has to be pointed at the new blocks each time.
                codec->out = blocks[id];
            } else {
                codec->out = blocks[CRAM_ID_CORE];
                blocks[id] = blocks[CRAM_ID_CORE];
            }
        }
        int32_t last_apos = sh->ref_seq_start;
        for (int j = 0; j < sh->num_records; j++) {
            if (write_record(fd, h, s, &s->crecs[j], &last_apos, enc->pos_sorted != 0, multi) != 0) {
                fd->err |= kCramErrOther;
                free_blocks();
                return fail();
            }
        }
        cram_block* core = blocks[CRAM_ID_CORE];
        // A bit position of 7 means the current byte is still untouched; with any other value it
        // is partly filled and counts as well. Byte 10 with bit position 4 gives 11 bytes.
        core->uncomp_size = core->comp_size = int32_t(core->byte + (core->bit_pos != 7 ? 1 : 0));

        // The slice's buffers become its blocks.
        struct Move {
            int buf;
            int id;
        };
        // Clearing the slice's pointer moves ownership to the blocks array, so that free_blocks
        // and the slice do not both free a buffer.
        for (const Move m : {Move{CRAM_BUF_NAMES, CRAM_ID_RN}, Move{CRAM_BUF_QUALS, CRAM_ID_QS},
                             Move{CRAM_BUF_INSERTS, CRAM_ID_IN}, Move{CRAM_BUF_SOFT, CRAM_ID_SC},
                             Move{CRAM_BUF_TAGS, CRAM_ID_TAGS}}) {
            blocks[m.id] = s->out[m.buf];
            s->out[m.buf] = nullptr;
        }
        // The eight standard tag buffers lie in the order of their ids: id 2 takes the first, id 9
        // the eighth.
        for (int id = 2; id <= 9; id++) {
            blocks[id] = s->out[CRAM_BUF_STANDARD + id - 2];
            s->out[CRAM_BUF_STANDARD + id - 2] = nullptr;
        }
        for (int id = 1; id < CRAM_ID_SLOTS; id++) {
            cram_block* b = blocks[id];
            if (!b || b == core) continue;
            b->content_id = id;
            b->content_type = EXTERNAL;
            // Buffers filled by appending have only their write position, so the sizes are set
            // from it before compression. A block still at 0 afterwards is empty and is left out
            // of the slice below.
            if (b->uncomp_size == 0) b->uncomp_size = b->comp_size = int32_t(b->byte);
        }
        // The converted records are no longer needed.
        cram_free_slice_records(s);

        if (compress_slice_blocks(fd, c, blocks) != 0) {
            free_blocks();
            return fail();
        }

        int kept = 0;
        for (int id = 1; id < CRAM_ID_SLOTS; id++) {
            if (blocks[id] && blocks[id] != core && blocks[id]->uncomp_size != 0) kept++;
        }
        // One more than the blocks kept: the list needs a place for the core block, and neither
        // allocation is then of size zero.
        auto* list = static_cast<cram_block**>(calloc(size_t(kept) + 1, sizeof(cram_block*)));
        auto* ids = static_cast<int32_t*>(calloc(size_t(kept) + 1, sizeof(int32_t)));
        if (!list || !ids) {
            free(list);
            free(ids);
            free_blocks();
            return fail();
        }
        // The core block comes first and the rest follow by ascending id, so ids[k - 1] belongs to
        // list[k].
        list[0] = core;
        int k = 1;
        for (int id = 1; id < CRAM_ID_SLOTS; id++) {
            cram_block* b = blocks[id];
            if (!b || b == core) continue;
            if (b->uncomp_size != 0) {
                ids[k - 1] = id;
                list[k++] = b;
            } else {
                cram_free_block(b);
            }
            // The list now owns the block, or it has been freed; either way the array must forget
            // it.
            blocks[id] = nullptr;
        }
        // The old list is freed by the old num_blocks, so this has to come before the count is
        // replaced below.
        if (s->block) {
            for (int q = 0; q < sh->num_blocks; q++) cram_free_block(s->block[q]);
            free(s->block);
        }
        s->block = list;
        free(sh->block_content_ids);
        sh->block_content_ids = ids;
        sh->num_content_ids = kept;
        sh->num_blocks = kept + 1;

        cram_free_block(s->hdr_block);
        // Comes after the counts, ids, checksum and counter are set, because the encoded header is
        // a copy of them.
        s->hdr_block = cram_encode_slice_header(fd, s);
        if (!s->hdr_block) {
            fd->err |= kCramErrMemory;
            return fail();
        }
    }

    h->ref_seq_id = c->ref_seq_id;
    h->num_records = c->num_records;
    // One row per reference base in the order A, C, G, T, N, listing the other four. A letter's
    // place in its row is its substitution code: against A, a read base T has code 2. The codes in
    // X features must follow the same table.
    static const char* const kRows[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
    for (int r = 0; r < 5; r++) memcpy(h->substitution_matrix[r], kRows[r], 4);
    h->mapped_qs_included = h->unmapped_qs_included = 0;

    // Container coordinates: the first slice's start, reaching to the last end.
    SliceRange range{c->ref_seq_id, 0, 0};
    if (!multi && c->ref_seq_id != -2 && nslices > 0) {
        const cram_slice_header* first = c->slices[0]->hdr;
        range.ref_id = first->ref_seq_id;
        range.start = first->ref_seq_start;
        // One past the last base, so that the difference to the start is the span. Slices from 100
        // spanning 150 and from 200 spanning 100 end at 250 and 300, giving the container start
        // 100 and span 200.
        int64_t end = int64_t(first->ref_seq_start) + first->ref_seq_span;
        for (int i = 1; i < nslices; i++) {
            const cram_slice_header* sh = c->slices[i]->hdr;
            const int64_t e = int64_t(sh->ref_seq_start) + sh->ref_seq_span;
            if (e > end) end = e;
        }
        range.span = int32_t(end - range.start);
    } else if (multi || c->ref_seq_id == -2) {
        range = {-2, 0, 0};
    }
    c->ref_seq_id = range.ref_id;
    c->ref_seq_start = range.start;
    c->ref_seq_span = range.span;
    h->ref_seq_start = range.start;
    h->ref_seq_span = range.span;

    cram_free_block(c->comp_hdr_block);
    // The tag set and codecs are complete only now, and the coordinates were set just above, so
    // the header cannot be encoded earlier.
    c->comp_hdr_block = cram_encode_compression_header(fd, c, h);
    if (!c->comp_hdr_block) {
        fd->err |= kCramErrMemory;
        return fail();
    }

    free(c->landmark);
    c->landmark = static_cast<int32_t*>(calloc(size_t(nslices > 0 ? nslices : 1), sizeof(int32_t)));
    if (!c->landmark) return fail();
    c->num_landmarks = nslices;
    // Landmarks count from the start of the compression header block. If that block takes 500
    // bytes and the first slice 40 for its header and 9000 for its data, the landmarks are 500 and
    // 9540.
    int64_t offset = cram_block_size_in_file(fd, c->comp_hdr_block);
    // Counts the compression header block, then for each slice its header block and its data
    // blocks.
    int64_t nblocks = 1;
    for (int i = 0; i < nslices; i++) {
        cram_slice* s = c->slices[i];
        c->landmark[i] = int32_t(offset);
        s->hdr_size = int(cram_block_size_in_file(fd, s->hdr_block));
        int64_t data = 0;
        for (int q = 0; q < s->hdr->num_blocks; q++) data += cram_block_size_in_file(fd, s->block[q]);
        s->data_size = int(data);
        offset += s->hdr_size + data;
        nblocks += 1 + s->hdr->num_blocks;
    }
    // The sum is kept in 64 bits and tested after the loop, as the container's length and
    // landmarks are 32-bit fields. Landmarks cut short by the cast do not get out, since the
    // container is refused here.
    if (offset > INT32_MAX) {
        fprintf(stderr, "CRAM container too large (%lld bytes)\n", static_cast<long long>(offset));
        fd->err |= kCramErrOther;
        return fail();
    }
    c->length = int32_t(offset);
    c->num_blocks = int32_t(nblocks);
    release_window(enc);
    return 0;
}

// Only slice headers are encoded again; data blocks stay as they are. The counter has a variable
// length, so a header may grow or shrink and shift what follows it. The descriptor's counter moves
// on past the container's records, so containers must be renumbered in the order in which they are
// written.
int cram_renumber_container(cram_fd* fd, cram_container* c) {
    c->record_counter = fd->record_counter;
    int64_t change = 0;
    const int nslices = c->curr_slice < c->max_slice ? c->curr_slice : c->max_slice;
    for (int i = 0; i < nslices; i++) {
        cram_slice* s = c->slices[i];
        if (!s || !s->hdr) return -1;
        // change holds only the growth of earlier slices at this point, which is right for a
        // landmark, as it marks where the slice's own header begins. If the first header grows by
        // one byte, its landmark stays and the second moves by one.
        if (i < c->num_landmarks) c->landmark[i] = int32_t(c->landmark[i] + change);
        s->hdr->record_counter = fd->record_counter;
        fd->record_counter += s->hdr->num_records;
        cram_block* b = cram_encode_slice_header(fd, s);
        if (!b) {
            fd->err |= kCramErrMemory;
            return -1;
        }
        // Both sizes are taken as stored in the file, and the old one must be read before its
        // block is freed.
        const int64_t old_size = s->hdr_block ? cram_block_size_in_file(fd, s->hdr_block) : 0;
        const int64_t new_size = cram_block_size_in_file(fd, b);
        cram_free_block(s->hdr_block);
        s->hdr_block = b;
        s->hdr_size = int(s->hdr_size + (new_size - old_size));
        change += new_size - old_size;
    }
    c->length = int32_t(c->length + change);
    return 0;
}

}  // namespace plx
