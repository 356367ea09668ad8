// Turning one alignment record into the values of a CRAM container: data
// series counted in the container's statistics, read features along the
// CIGAR against the reference window, and the bytes of the slice's name,
// quality, insertion, soft-clip and tag buffers.
#include "readdata/cram/cram_encode.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/bam/mdnm.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/sam_header.h"

namespace plx {

namespace {

constexpr int kFirstArraySize = 1024;

// Room for n more bytes at the end of b (doubling); null without memory.
unsigned char* room(cram_block* b, size_t n) {
    const size_t need = b->byte + n;
    if (need > b->alloc) {
        size_t next = b->alloc ? b->alloc : 1024;
        while (next < need) next *= 2;
        auto* grown = static_cast<unsigned char*>(realloc(b->data, next));
        if (!grown) return nullptr;
        b->data = grown;
        b->alloc = next;
    }
    return b->data + b->byte;
}

bool put(cram_block* b, const void* p, size_t n) {
    unsigned char* at = room(b, n);
    if (!at) return false;
    if (n) memcpy(at, p, n);
    b->byte += n;
    return true;
}

// Appends n bases (n letters N for a read without bases) and a NUL: their
// offset in b, or -1 without memory.
int32_t put_bases(cram_block* b, const unsigned char* bases, int64_t n) {
    const int32_t off = int32_t(b->byte);
    unsigned char* at = room(b, size_t(n) + 1);
    if (!at) return -1;
    if (bases) {
        memcpy(at, bases, size_t(n));
    } else {
        memset(at, 'N', size_t(n));
    }
    at[n] = 0;
    b->byte += size_t(n) + 1;
    return off;
}

bool put_byte(cram_block* b, unsigned char v) {
    unsigned char* at = room(b, 1);
    if (!at) return false;
    *at = v;
    b->byte++;
    return true;
}

// Statistics are counted without allocation for small values; a failure
// here is a failure of the overflow map.
inline bool count(cram_container* c, int id, int32_t v) {
    return cram_stats_add(c->enc->stats[id], v) == 0;
}

bool push_feature(cram_container* c, cram_slice* s, cram_record* cr, int32_t pos, int code, int32_t v1,
                  int32_t v2) {
    if (s->nfeatures == s->afeatures) {
        const int next = s->afeatures ? s->afeatures * 2 : kFirstArraySize;
        auto* grown = static_cast<cram_feature*>(realloc(s->features, sizeof(cram_feature) * size_t(next)));
        if (!grown) return false;
        s->features = grown;
        s->afeatures = next;
    }
    const int32_t prev = cr->nfeature > 0 ? s->features[s->nfeatures - 1].pos : 0;
    cram_feature& f = s->features[s->nfeatures++];
    f.pos = pos;
    f.code = code;
    f.v1 = v1;
    f.v2 = v2;
    cr->nfeature++;
    return count(c, CRAM_ID_FC, code) && count(c, CRAM_ID_FP, pos - prev);
}

// The slice buffer of a tag block id (1-9), made when its first value comes.
cram_block* tag_buffer(cram_slice* s, int id) {
    if (id <= 1 || id > 9) return s->out[CRAM_BUF_TAGS];
    cram_block*& b = s->out[CRAM_BUF_STANDARD + id - 2];
    if (!b) b = cram_new_block(EXTERNAL, id);
    return b;
}

// The letters of the two bases of each packed byte.
struct BasePairs {
    char letters[256][2];
    constexpr BasePairs() : letters() {
        for (int b = 0; b < 256; b++) {
            letters[b][0] = kBAMSeqLetters[b >> 4];
            letters[b][1] = kBAMSeqLetters[b & 15];
        }
    }
};
constexpr BasePairs kBasePairs;

void unpack_bases(const uint8_t* seq4, int32_t len, unsigned char* at) {
    int32_t i = 0;
    for (; i + 1 < len; i += 2) memcpy(at + i, kBasePairs.letters[seq4[i >> 1]], 2);
    if (i < len) at[i] = static_cast<unsigned char>(kBAMSeqLetters[seq4[i >> 1] >> 4]);
}

// Whether the 8 bases at q equal the reference bases at r, the reference
// compared in upper case (bit 5 cleared, as per base below).
inline bool eight_match(const char* r, const unsigned char* q) {
    uint64_t a = 0, b = 0;
    memcpy(&a, r, 8);
    memcpy(&b, q, 8);
    return ((a & 0xDFDFDFDFDFDFDFDFull) ^ b) == 0;
}

bool is_acgt(const cram_fd* fd, unsigned char base) {
    return fd->L1[base] < 4;
}

// Bytes of the value of a tag of the given type starting at v, or -1 when it
// runs past end or the type is unknown (*bad_type set then).
int64_t value_size(const uint8_t* v, const uint8_t* end, uint8_t type, bool* bad_type, bool* bad_subtype) {
    switch (type) {
        case 'A': case 'c': case 'C': return 1;
        case 's': case 'S': return 2;
        case 'i': case 'I': case 'f': return 4;
        case 'd': return 8;
        case 'Z': case 'H': {
            const void* nul = memchr(v, 0, size_t(end - v));
            return nul ? static_cast<const uint8_t*>(nul) - v + 1 : -1;
        }
        case 'B': {
            if (end - v < 5) return -1;
            const size_t size = bam_aux_array_element_size(v[0]);
            if (size == 0) {
                *bad_subtype = true;
                return -1;
            }
            const uint32_t n = uint32_t(v[1]) | uint32_t(v[2]) << 8 | uint32_t(v[3]) << 16 | uint32_t(v[4]) << 24;
            return 5 + int64_t(n) * int64_t(size);
        }
        default: *bad_type = true; return -1;
    }
}

// The MD and NM a record carries, where readers would compare them with
// their own: one MD of type Z, one NM of an integer type. Anything else
// (none, two, another type, malformed tags) is stored as it is.
struct StoredMdNm {
    const char* md = nullptr;  // its text, NUL-terminated in the record
    int64_t nm = -1;           // -1: nothing to compare
};

StoredMdNm find_md_nm(const BamRecord* b) {
    const uint8_t* a = bam_get_aux(b);
    const uint8_t* data_end = b->data + b->data_len;
    const uint8_t* end = a + (b->l_aux > 0 ? b->l_aux : 0);
    if (end > data_end || a > data_end) return {};
    StoredMdNm out;
    int mds = 0, nms = 0;
    while (a + 3 <= end && a[0] != 0) {
        const uint8_t type = a[2];
        const uint8_t* v = a + 3;
        bool bad_type = false, bad_subtype = false;
        const int64_t n = value_size(v, end, type, &bad_type, &bad_subtype);
        if (n < 0 || n > end - v) return {};  // the tag encoder reports it
        if (a[0] == 'M' && a[1] == 'D' && ++mds == 1 && type == 'Z') out.md = reinterpret_cast<const char*>(v);
        if (a[0] == 'N' && a[1] == 'M' && ++nms == 1) {
            switch (type) {
                case 'c': out.nm = int8_t(v[0]); break;
                case 'C': out.nm = v[0]; break;
                case 's': out.nm = int16_t(uint16_t(v[0] | v[1] << 8)); break;
                case 'S': out.nm = uint16_t(v[0] | v[1] << 8); break;
                case 'i':
                case 'I': {
                    const uint32_t u = uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 |
                                       uint32_t(v[3]) << 24;
                    out.nm = type == 'i' ? int64_t(int32_t(u)) : int64_t(u);
                    break;
                }
                default: break;
            }
        }
        a = v + n;
    }
    if (mds != 1) out.md = nullptr;
    if (nms != 1 || out.nm < 0) out.nm = -1;
    return out;
}

// The MD text and NM value readers rebuild for a mapped record are made
// along its CIGAR as the features are: a base that differs from the
// reference names the reference base; deletions name theirs after '^';
// inserted and deleted bases count in NM (MdNmText). Turned off (md null)
// when an aligned base lies outside the reference window: readers have no
// base to compare it with there, and the record keeps its tags.

// Whether a read N lies on a reference N among n aligned bases. Readers
// differ there (samtools counts it as a difference, ours as a match), so a
// record with one keeps its MD and NM.
bool n_over_n(const char* ref, const unsigned char* read, int64_t n) {
    for (const char letter : {'N', 'n'}) {
        const char* at = ref;
        while ((at = static_cast<const char*>(memchr(at, letter, size_t(ref + n - at))))) {
            if (read[at - ref] == 'N') return true;
            ++at;
        }
    }
    return false;
}

uint32_t name_hash(const unsigned char* p, int32_t n) {
    uint32_t h = 2166136261u;
    for (int32_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Whether cr may be stored as the downstream mate of m, the earlier record
// of its name: the mate fields of both must be what readers rebuild from
// the pair (positions, strands, template lengths as readers compute them),
// else both keep their fields.
bool can_attach(const cram_record* m, const cram_record* cr, const BamRecord* b, int32_t* tlen) {
    constexpr int32_t kSupplementary = 0x800, kFirst = 0x40, kPaired = 0x1;
    if (!(m->cram_flags & 2) || ((m->flags | cr->flags) & kSupplementary) || !(m->flags & kPaired)) return false;
    // Readers give attached mates on other references, or unmapped ones, a
    // zero length and the mate's reference.
    if (((m->flags | cr->flags) & kBAMFlagUnmapped) || m->aend_cut || cr->aend_cut) return false;
    if (cr->ref_id != m->ref_id || b->mtid != m->ref_id || m->mate_ref_id != cr->ref_id) return false;
    const int32_t mate_pos = b->mpos < 0 ? 0 : b->mpos + 1;
    if (m->apos != mate_pos || m->mate_pos != cr->apos) return false;
    auto has = [](int32_t flags, int32_t bit) { return (flags & bit) != 0; };
    if (has(m->flags, kBAMFlagUnmapped) != has(cr->flags, kBAMFlagMateUnmapped) ||
        has(cr->flags, kBAMFlagUnmapped) != has(m->flags, kBAMFlagMateUnmapped) ||
        has(m->flags, kBAMFlagReverse) != has(cr->flags, kBAMFlagMateReverse) ||
        has(cr->flags, kBAMFlagReverse) != has(m->flags, kBAMFlagMateReverse))
        return false;
    if (has(m->mate_flags, 2) != has(m->flags, kBAMFlagMateUnmapped) ||
        has(m->mate_flags, 1) != has(m->flags, kBAMFlagMateReverse))
        return false;
    int sign;
    if (cr->apos != m->apos) {
        sign = cr->apos < m->apos ? 1 : -1;
    } else {
        // Readers sign equal starts by the first-of-pair flag.
        if (has(cr->flags, kFirst) == has(m->flags, kFirst)) return false;
        sign = has(cr->flags, kFirst) ? 1 : -1;
    }
    const int64_t span = int64_t(cr->aend > m->aend ? cr->aend : m->aend) -
                         (cr->apos < m->apos ? cr->apos : m->apos) + 1;
    const int64_t t = sign * span;
    if (t != b->isize || int64_t(m->tlen) != -t) return false;
    // Earlier releases of our reader measured between the 5' ends, from the
    // record without the last-of-pair flag: only pairs where that agrees are
    // attached, so that they read these files as written too.
    const cram_record* first = (m->flags & 0x80) ? cr : m;
    const cram_record* second = first == m ? cr : m;
    const int32_t ours = bam_mate_isize(first->ref_id, uint32_t(first->flags), first->apos - 1, first->aend,
                                        second->ref_id, uint32_t(second->flags), second->apos - 1, second->aend);
    if (ours == INT32_MIN || (first == cr ? ours : -ours) != t) return false;
    *tlen = int32_t(t);
    return true;
}

// Mate fields of record rnum: attached to its earlier mate in the slice
// when the pair allows it, else stored with the record.
int attach_or_detach(cram_container* c, cram_slice* s, cram_record* cr, const BamRecord* b, int rnum) {
    cram_container_encoder* enc = c->enc;
    cr->mate_line = -1;
    cr->mate_flags = ((cr->flags & kBAMFlagMateUnmapped) ? 2 : 0) | ((cr->flags & kBAMFlagMateReverse) ? 1 : 0);
    cr->mate_pos = b->mpos < 0 ? 0 : b->mpos + 1;
    cr->tlen = b->isize;
    cr->mate_ref_id = b->mtid;

    int32_t* slot = nullptr;
    if ((cr->flags & 1) && !enc->pairs[0].empty()) {
        std::vector<int32_t>& table = enc->pairs[(cr->flags & 0x100) ? 1 : 0];
        const unsigned char* names = s->out[CRAM_BUF_NAMES]->data;
        const unsigned char* name = names + cr->name;
        uint32_t at = name_hash(name, cr->name_len) & enc->pair_mask;
        for (;; at = (at + 1) & enc->pair_mask) {
            slot = &table[at];
            if (*slot < 0) break;
            const cram_record* o = &s->crecs[*slot];
            if (o->name_len == cr->name_len && memcmp(names + o->name, name, size_t(cr->name_len)) == 0) break;
        }
    }
    if (slot && *slot >= 0) {
        cram_record* m = &s->crecs[*slot];
        int32_t tlen = 0;
        if (can_attach(m, cr, b, &tlen)) {
            // m's detached values leave the statistics; it now points here.
            cram_stats_del(enc->stats[CRAM_ID_NP], m->mate_pos);
            cram_stats_del(enc->stats[CRAM_ID_MF], m->mate_flags);
            cram_stats_del(enc->stats[CRAM_ID_TS], m->tlen);
            cram_stats_del(enc->stats[CRAM_ID_NS], m->mate_ref_id);
            cram_stats_del(enc->stats[CRAM_ID_CF], m->cram_flags);
            m->cram_flags = (m->cram_flags & ~2) | 4;
            m->mate_line = rnum - *slot - 1;
            if (!count(c, CRAM_ID_CF, m->cram_flags) || !count(c, CRAM_ID_NF, m->mate_line)) return -1;
            cr->mate_pos = m->apos;
            cr->tlen = tlen;
            *slot = rnum;
            return count(c, CRAM_ID_CF, cr->cram_flags) ? 0 : -1;
        }
    } else if (slot) {
        *slot = rnum;
    }
    cr->cram_flags |= 2;
    return count(c, CRAM_ID_MF, cr->mate_flags) && count(c, CRAM_ID_NP, cr->mate_pos) &&
                   count(c, CRAM_ID_TS, cr->tlen) && count(c, CRAM_ID_NS, cr->mate_ref_id) &&
                   count(c, CRAM_ID_CF, cr->cram_flags)
               ? 0
               : -1;
}

}  // namespace

int cram_reset_pair_tables(cram_container* c, int nrec) {
    cram_container_encoder* enc = c->enc;
    size_t size = 16;
    while (size < size_t(nrec) * 2) size *= 2;
    try {
        for (std::vector<int32_t>& table : enc->pairs) table.assign(size, -1);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    enc->pair_mask = uint32_t(size - 1);
    return 0;
}

int cram_add_quality(cram_container* c, cram_slice* s, cram_record* cr, int pos, int qual) {
    if (!push_feature(c, s, cr, pos + 1, 'Q', qual, 0)) return -1;
    return put_byte(s->out[CRAM_BUF_QUALS], static_cast<unsigned char>(qual)) ? 0 : -1;
}

int cram_add_base(cram_container* c, cram_slice* s, cram_record* cr, int pos, int base, int qual) {
    if (!push_feature(c, s, cr, pos + 1, 'B', base, qual) || !count(c, CRAM_ID_BA, base)) return -1;
    return put_byte(s->out[CRAM_BUF_QUALS], static_cast<unsigned char>(qual)) ? 0 : -1;
}

int cram_encode_aux(cram_fd* fd, const BamRecord* b, cram_container* c, cram_slice* s, cram_record* cr,
                    bool drop_md, bool drop_nm, const uint8_t* cigar_field) {
    cram_compression_header* h = c->comp_hdr;
    cram_container_encoder* enc = c->enc;
    if (!h || !h->td_block) return -1;
    cram_block* td = h->td_block;
    const size_t line_start = td->byte;
    cram_block* generic = s->out[CRAM_BUF_TAGS];
    cr->aux = int32_t(generic->byte);
    cr->rg = -1;

    const uint8_t* a = bam_get_aux(b);
    const uint8_t* data_end = b->data + b->data_len;
    const uint8_t* end = a + (b->l_aux > 0 ? b->l_aux : 0);
    if (end > data_end || a > data_end) end = a > data_end ? a : data_end;
    const char* name = bam_get_qname(b);

    while (a + 3 <= end && a[0] != 0) {
        const uint8_t type = a[2];
        const uint8_t* v = a + 3;
        bool bad_type = false, bad_subtype = false;
        const int64_t n = value_size(v, end, type, &bad_type, &bad_subtype);
        if (bad_type) {
            fprintf(stderr, "Unknown aux type '%c'\n", type);
            return -1;
        }
        if (bad_subtype) {
            fprintf(stderr, "Unknown sub-type '%c' for aux type 'B'\n", v[0]);
            return -1;
        }
        if (n < 0 || n > end - v) {
            fprintf(stderr, "Malformed tag %c%c in read %s\n", a[0], a[1], name);
            return -1;
        }
        const bool is_rg = a[0] == 'R' && a[1] == 'G' && type == 'Z';
        if (is_rg && cr->rg == -1) {
            // A read group the header lacks stays an ordinary tag.
            const sam_header_rg* rg =
                sam_header_find_rg(fd->header, reinterpret_cast<const char*>(v));
            if (rg) {
                cr->rg = rg->id;
                a = v + n;
                continue;
            }
        }
        if ((drop_md && a[0] == 'M' && a[1] == 'D' && type == 'Z') || (drop_nm && a[0] == 'N' && a[1] == 'M') ||
            a == cigar_field) {
            a = v + n;
            continue;
        }
        if (!put(td, a, 3)) return -1;
        const int32_t key = int32_t(a[0]) << 16 | int32_t(a[1]) << 8 | type;
        if (enc->tag_set.try_emplace(key, int32_t(enc->tags_used.size())).second) enc->tags_used.push_back(key);
        cram_block* out = tag_buffer(s, cram_tag_block_id(key, fd->version));
        if (!out) return -1;
        bool ok = true;
        if (type == 'Z' || type == 'H') {
            ok = put(out, v, size_t(n)) && put_byte(out, '\t');
        } else if (type == 'B') {
            unsigned char len[5];
            if (n > INT32_MAX) {
                fprintf(stderr, "Tag %c%c of read %s is too long\n", a[0], a[1], name);
                return -1;
            }
            const int k = cram_itf8_encode(len, int32_t(n));
            ok = put(out, len, size_t(k)) && put(out, v, size_t(n));
        } else {
            ok = put(out, v, size_t(n));
        }
        if (!ok) return -1;
        a = v + n;
    }
    if (!put_byte(td, 0)) return -1;
    const int32_t tl = cram_tag_dictionary_add(h, line_start);
    if (tl < 0) return -1;
    cr->tl = tl;
    cr->aux_size = int32_t(generic->byte) - cr->aux;
    return count(c, CRAM_ID_TL, tl) ? 0 : -1;
}

const char* cram_unstorable(const cram_fd* fd, const BamRecord* b) {
    if (b->flag & kBAMFlagUnmapped) return nullptr;
    if (b->n_cigar == 0 && (b->l_qseq > 0 || b->tid < 0)) {
        return "is mapped but has no CIGAR, which CRAM readers give back unmapped";
    }
    if (b->l_qseq <= 0 || b->tid < 0 || !fd->refs || b->tid >= fd->refs->count) return nullptr;
    const int64_t length = fd->refs->entries[b->tid].length;
    if (length <= 0 || bam_cigar_ref_end(b) <= length) return nullptr;
    if (bam_aux_find(b, "MD") && bam_aux_find(b, "NM")) return nullptr;
    int64_t ops = b->n_cigar;
    const uint8_t* field = nullptr;
    const uint8_t* cigar = bam_long_cigar(b, &ops, &field);
    if (!cigar) cigar = bam_get_cigar(b);
    int64_t r = b->pos;
    for (int64_t k = 0; k < ops; k++) {
        const uint32_t w = bam_cigar_word(cigar, k);
        const int64_t n = cigarLength(w);
        if (cigarOp(w) == kCigarDel && r + n > length) {
            return "has a deletion past the end of its reference and lacks MD or NM, without which CRAM "
                   "readers cannot decode it";
        }
        if (consumesReference(cigarOp(w))) r += n;
    }
    return nullptr;
}

int process_one_read(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const BamRecord* b,
                     int rnum) {
    cram_container_encoder* enc = c->enc;
    if (fd->version < 0x200) {
        fprintf(stderr, "Writing CRAM version 1.0 is not supported\n");
        return -1;
    }
    memset(cr, 0, sizeof *cr);
    int32_t len = b->l_qseq;
    const bool has_seq = len > 0;
    const char* name = bam_get_qname(b);

    cr->ref_id = b->tid;
    if (!count(c, CRAM_ID_RI, cr->ref_id)) return -1;
    cr->flags = b->flag;
    // Bases without CIGAR have no alignment to store: such a record is
    // stored unmapped (writers refuse it first, see cram_unstorable). One
    // on a reference without bases is stored mapped and read back so.
    if (b->n_cigar == 0 && (has_seq || b->tid < 0)) cr->flags |= kBAMFlagUnmapped;
    const bool mapped = !(cr->flags & kBAMFlagUnmapped);
    const int32_t stored_flags = int32_t(fd->bam_flag_swap[cr->flags & 0xFFF]);
    if (!count(c, CRAM_ID_BF, stored_flags)) return -1;
    // Without a reference, 2.x keeps qualities per feature; a read without
    // qualities (or bases) still stores them whole, as missing, so that
    // readers do not make up values for the bases between features.
    const uint8_t* qual = bam_get_qual(b);
    const bool no_quals = !has_seq || qual[0] == 0xFF;
    cr->cram_flags = (fd->no_ref && fd->version < 0x300 && !no_quals) ? 0 : 1;
    enc->num_bases += len;

    cr->apos = b->pos + 1;
    if (enc->pos_sorted) {
        if (cr->apos < s->last_apos) {
            enc->pos_sorted = 0;
        } else {
            if (!count(c, CRAM_ID_AP, cr->apos - s->last_apos)) return -1;
            s->last_apos = cr->apos;
        }
    }
    if (cr->apos > enc->max_apos) enc->max_apos = cr->apos;

    cram_block* names = s->out[CRAM_BUF_NAMES];
    cr->name = int32_t(names->byte);
    cr->name_len = b->l_qname;
    if (!put(names, name, size_t(b->l_qname))) return -1;
    // The name must end in its NUL: RN is read up to it.
    if (b->l_qname == 0 || name[b->l_qname - 1] != 0) {
        if (!put_byte(names, 0)) return -1;
        cr->name_len++;
    }

    cram_block* bases = s->out[CRAM_BUF_BASES];
    cram_block* quals = s->out[CRAM_BUF_QUALS];
    cr->seq = int32_t(bases->byte);
    cr->qual = int32_t(quals->byte);
    const uint8_t* seq4 = bam_get_seq(b);
    if (has_seq) {
        unsigned char* at = room(bases, size_t(len));
        if (!at) return -1;
        unpack_bases(seq4, len, at);
        bases->byte += size_t(len);
    }

    cr->feature = s->nfeatures;
    cr->nfeature = 0;
    cr->cigar = s->ncigar;
    cr->ncigar = 0;
    // MD and NM are stored unless readers rebuild them equal.
    bool drop_md = false, drop_nm = false;
    const uint8_t* cigar_field = nullptr;
    if (!mapped) {
        cr->aend = cr->apos;
        cr->cram_flags |= 1;
        const unsigned char* letters = bases->data + cr->seq;
        for (int32_t i = 0; i < len; i++) {
            if (!count(c, CRAM_ID_BA, letters[i])) return -1;
        }
    } else {
        // CRAM stores every operation: the ones BAM keeps in CG (more than
        // n_cigar holds) as well, and leaves the CG field out.
        int64_t ops = b->n_cigar;
        const uint8_t* cigar = bam_long_cigar(b, &ops, &cigar_field);
        if (!cigar) cigar = bam_get_cigar(b);
        if (ops > INT32_MAX - s->ncigar) return -1;
        const int n = int(ops);
        if (s->ncigar + n > s->cigar_alloc) {
            int next = s->cigar_alloc ? s->cigar_alloc : kFirstArraySize;
            while (next < s->ncigar + n) next *= 2;
            auto* grown = static_cast<uint32_t*>(realloc(s->cigar, sizeof(uint32_t) * size_t(next)));
            if (!grown) return -1;
            s->cigar = grown;
            s->cigar_alloc = next;
        }
        for (int k = 0; k < n; k++) s->cigar[s->ncigar + k] = bam_cigar_word(cigar, k);
        const int64_t qlen = cigarQueryLength(cigar, size_t(n));
        s->ncigar += n;
        cr->ncigar = n;
        if (has_seq && qlen != len) {
            fprintf(stderr, "CIGAR and sequence lengths differ for read %s (%lld and %d)\n", name,
                    static_cast<long long>(qlen), len);
            return -1;
        }
        if (qlen > INT32_MAX) return -1;

        // The reference window serves this record when it is of its reference.
        // A slice of several references has none embedded: in a file that
        // embeds its references, its records keep their bases whole.
        const bool window =
            !fd->no_ref && !(fd->embed_ref && c->multi_ref) && enc->ref && enc->ref_id == cr->ref_id;
        const char* ref = enc->ref;
        // Readers rebuild MD and NM only for a record with bases and a
        // reference: only then can the stored ones be left out.
        const StoredMdNm stored = has_seq && window ? find_md_nm(b) : StoredMdNm{};
        MdNmText rebuilt;
        if (stored.md || stored.nm >= 0) {
            enc->rebuilt_md.clear();
            rebuilt.md = &enc->rebuilt_md;
        }
        const unsigned char* letters = bases->data + cr->seq;
        int64_t p = 0;
        int64_t r = cr->apos - 1;  // 0-based reference position
        for (int k = 0; k < n; k++) {
            const uint32_t w = s->cigar[cr->cigar + k];
            const uint32_t op = cigarOp(w);
            const int64_t L = cigarLength(w);
            switch (op) {
                case kCigarMatch:
                case kCigarEqual:
                case kCigarDiff: {
                    if (has_seq) {
                        // Bases with a reference base in the window are
                        // compared; the rest (beyond the window, or without
                        // a reference) go as bases with their qualities.
                        int64_t cmp = 0;
                        if (window && r + 1 >= enc->ref_start) {
                            cmp = int64_t(enc->ref_end) - r;
                            if (cmp < 0) cmp = 0;
                            if (cmp > L) cmp = L;
                        }
                        // Only a compared stretch has a reference (ref may be null).
                        const char* rp = cmp > 0 ? ref + (r + 1 - enc->ref_start) : nullptr;
                        int64_t counted = 0;  // bases of the op already in the rebuilt MD
                        for (int64_t i = 0; i < cmp; i++) {
                            // Runs of matching bases, the most of a read, go 8 at a time.
                            while (i + 8 <= cmp && eight_match(rp + i, letters + p + i)) i += 8;
                            if (i >= cmp) break;
                            const unsigned char rb = static_cast<unsigned char>(rp[i] & 0xDF);
                            const unsigned char qb = letters[p + i];
                            if (rb == qb) continue;
                            if (rebuilt.on()) {
                                rebuilt.run += i - counted;
                                rebuilt.mismatch(rp[i]);
                                counted = i + 1;
                            }
                            if (is_acgt(fd, qb) || (qb == 'N' && is_acgt(fd, rb))) {
                                const int code = fd->cram_sub_matrix[rb & 31][qb & 31];
                                if (!push_feature(c, s, cr, int32_t(p + i + 1), 'X', code, qual[p + i]) ||
                                    !count(c, CRAM_ID_BS, code))
                                    return -1;
                            } else if (cram_add_base(c, s, cr, int(p + i), qb, qual[p + i]) != 0) {
                                return -1;
                            }
                        }
                        if (cmp < L || (rebuilt.on() && cmp > 0 && n_over_n(rp, letters + p, cmp))) {
                            rebuilt.md = nullptr;
                        } else if (rebuilt.on()) {
                            rebuilt.run += cmp - counted;
                        }
                        for (int64_t i = cmp; i < L; i++) {
                            if (cram_add_base(c, s, cr, int(p + i), letters[p + i], qual[p + i]) != 0) return -1;
                        }
                    }
                    p += L;
                    r += L;
                    break;
                }
                case kCigarIns: {
                    if (L == 1) {
                        const int base = has_seq ? letters[p] : 'N';
                        if (!push_feature(c, s, cr, int32_t(p + 1), 'i', base, 0) || !count(c, CRAM_ID_BA, base))
                            return -1;
                    } else {
                        const int32_t off =
                            put_bases(s->out[CRAM_BUF_INSERTS], has_seq ? letters + p : nullptr, L);
                        if (off < 0) return -1;
                        if (!push_feature(c, s, cr, int32_t(p + 1), 'I', int32_t(L), off)) return -1;
                    }
                    if (fd->no_ref && has_seq) {
                        for (int64_t i = 0; i < L; i++) {
                            if (cram_add_quality(c, s, cr, int(p + i), qual[p + i]) != 0) return -1;
                        }
                    }
                    rebuilt.nm += L;
                    p += L;
                    break;
                }
                case kCigarDel:
                    if (!push_feature(c, s, cr, int32_t(p + 1), 'D', int32_t(L), 0) ||
                        !count(c, CRAM_ID_DL, int32_t(L)))
                        return -1;
                    if (rebuilt.on() && L > 0) {
                        if (r + 1 >= enc->ref_start && r + L <= enc->ref_end) {
                            rebuilt.deletion(ref + (r + 1 - enc->ref_start), L);
                        } else {
                            rebuilt.md = nullptr;
                        }
                    }
                    r += L;
                    break;
                case kCigarRefSkip:
                    if (!push_feature(c, s, cr, int32_t(p + 1), 'N', int32_t(L), 0) ||
                        !count(c, CRAM_ID_RS, int32_t(L)))
                        return -1;
                    r += L;
                    break;
                case kCigarSoftClip: {
                    const int32_t off = put_bases(s->out[CRAM_BUF_SOFT], has_seq ? letters + p : nullptr, L);
                    if (off < 0) return -1;
                    if (!push_feature(c, s, cr, int32_t(p + 1), 'S', int32_t(L), off)) return -1;
                    if (fd->no_ref && !(cr->cram_flags & 1)) {
                        for (int64_t i = 0; i < L; i++) {
                            if (cram_add_quality(c, s, cr, int(p + i), has_seq ? qual[p + i] : 255) != 0) return -1;
                        }
                    }
                    p += L;
                    break;
                }
                case kCigarHardClip:
                    if (!push_feature(c, s, cr, int32_t(p + 1), 'H', int32_t(L), 0) ||
                        !count(c, CRAM_ID_HC, int32_t(L)))
                        return -1;
                    break;
                case kCigarPad:
                    if (!push_feature(c, s, cr, int32_t(p + 1), 'P', int32_t(L), 0) ||
                        !count(c, CRAM_ID_PD, int32_t(L)))
                        return -1;
                    break;
                default:  // not storable; skipped
                    rebuilt.md = nullptr;
                    break;
            }
        }
        cr->aend_cut = window && r > enc->ref_end;
        cr->aend = int32_t(cr->aend_cut ? enc->ref_end : r);
        if (!count(c, CRAM_ID_FN, cr->nfeature)) return -1;
        if (rebuilt.on()) {
            rebuilt.number();
            drop_md = stored.md && enc->rebuilt_md == stored.md;
            drop_nm = stored.nm >= 0 && stored.nm == rebuilt.nm;
        }
        if (!has_seq) {
            // Read back without SEQ, not with the reference's bases.
            len = int32_t(qlen);
            cr->cram_flags |= kCramFlagNoSeq;
        }
    }
    if (cram_encode_aux(fd, b, c, s, cr, drop_md, drop_nm, cigar_field) != 0) return -1;
    if (!count(c, CRAM_ID_RG, cr->rg)) return -1;
    cr->len = len;
    if (!count(c, CRAM_ID_RL, len)) return -1;

    // A record without bases or reference span has no qualities to store.
    if ((cr->cram_flags & 1) && len > 0) {
        unsigned char* at = room(quals, size_t(len));
        if (!at) return -1;
        if (has_seq) {
            memcpy(at, qual, size_t(len));
        } else {
            memset(at, 0xFF, size_t(len));
        }
        quals->byte += size_t(len);
    }

    if (attach_or_detach(c, s, cr, b, rnum) != 0) return -1;

    cr->mqual = b->mapq;
    if (mapped) {
        if (!count(c, CRAM_ID_MQ, cr->mqual)) return -1;
        if (cr->apos < enc->first_base || enc->first_base == 0) enc->first_base = cr->apos;
        if (cr->aend > enc->last_base) enc->last_base = cr->aend;
    }
    return 0;
}

}  // namespace plx
