/*
 * Operates on alignment records whose variable part is one malloc'ed buffer holding name, CIGAR,
 * packed bases, qualities and aux fields back to back. Section offsets come from the length fields
 * of the record, so those must be set before a section is written, and pointers into the buffer
 * are stale once bam_reserve_data has grown it. Aux readers and editors share auxFieldSize, which
 * sizes one field and reports 0 when it does not fit, and most go through walkAux. Comparison runs
 * from core fields through CIGAR, bases and qualities to aux values. The rest resolves back
 * operations in a CIGAR, swaps byte order, prints records and copies or compares headers.
 */
#include "readdata/bam/bamrecord.h"

#include "readdata/bam/cigar.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/errorformat.h"

namespace plx {

namespace {

// Complement of each IUPAC code: S (C/G) and W (A/T) are their own complements.
constexpr char kSeqComplement[] = "=TGKCYSBAWRDMHVN";

// Letter -> 4-bit code; letters outside the alphabet encode as 0 ('=').
constexpr std::array<uint8_t, 256> makeSeqCodes(const char* letters) {
    // The position of a letter in the string is its code. In kSeqComplement 'T' stands at index 1,
    // so encoding with that table stores T as code 1, the code of A, and complements in the same
    // step. Lower-case letters are not entered and get 0.
    std::array<uint8_t, 256> t{};
    for (int k = 0; k < 16; ++k) t[uint8_t(letters[k])] = uint8_t(k);
    return t;
}
constexpr std::array<uint8_t, 256> kSeqCode = makeSeqCodes(kBAMSeqLetters);
constexpr std::array<uint8_t, 256> kSeqCodeComplement = makeSeqCodes(kSeqComplement);

// Value sizes of aux types after upper-casing the letter; Z/H and B have
// variable sizes. 'd' steps over 8 bytes: the byte swap, the formatter and
// bam_aux_to_double all read it as a double, so any other size would walk
// into the middle of it. Other letters take no value bytes.
constexpr uint8_t kAuxString = 0xFE;
constexpr uint8_t kAuxArray = 0xFD;
constexpr std::array<uint8_t, 256> makeAuxSizes() {
    // Zero is also the answer for letters without an entry, so a walk steps over just the three
    // bytes of tag and type for them.
    std::array<uint8_t, 256> t{};
    t['A'] = t['C'] = 1;
    t['S'] = 2;
    t['I'] = t['F'] = 4;
    t['D'] = 8;
    t['Z'] = t['H'] = kAuxString;
    t['B'] = kAuxArray;
    // Lower-case letters inherit the size of their capital, which makes this table more lenient
    // than the format: 'z' is walked as a string and 'b' as an array. bam_aux_check uses the
    // strict table below instead.
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'];
    return t;
}
constexpr std::array<uint8_t, 256> kAuxSize = makeAuxSizes();

// Value sizes of exactly the type letters the format defines; 0 for others.
constexpr std::array<uint8_t, 256> makeFormatAuxSizes() {
    // Here case matters and 0 means "not a type", so bam_aux_check can report letters such as 'D'
    // or 'z' that the lenient walk accepts.
    std::array<uint8_t, 256> t{};
    t['A'] = t['c'] = t['C'] = 1;
    t['s'] = t['S'] = 2;
    t['i'] = t['I'] = t['f'] = 4;
    t['d'] = 8;
    t['Z'] = t['H'] = kAuxString;
    t['B'] = kAuxArray;
    return t;
}
constexpr std::array<uint8_t, 256> kFormatAuxSize = makeFormatAuxSizes();

// Aux fields start at arbitrary byte offsets, so the value is copied out rather than read through
// a cast pointer, which would need alignment.
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Size of the whole field starting at tag p, or 0 when it does not fit in
// [p, end): then the walk stops. swappedCount: the B count is stored in the
// other byte order.
inline size_t auxFieldSize(const uint8_t* p, const uint8_t* end, bool swappedCount = false) {
    // A field is two tag bytes, a type byte and the value: a 'C' field takes 4 bytes, an 'i' field
    // 7. Returning 0 is unambiguous because a complete field has at least 3 bytes.
    size_t avail = size_t(end - p);
    if (avail < 3) return 0;
    size_t need = 3;
    switch (uint8_t s = kAuxSize[p[2]]) {
        case kAuxString: {
            // The search is bounded by the bytes left. A length equal to avail - 3 means that no
            // NUL was found, so the text is cut short.
            size_t len = strnlen(reinterpret_cast<const char*>(p + 3), avail - 3);
            return len < avail - 3 ? 3 + len + 1 : 0;  // text and its NUL
        }
        case kAuxArray: {
            // An array has 8 bytes before its elements: tag, 'B', element type and a 4-byte count.
            if (avail < 8) return 0;
            uint32_t count = load32(p + 4);
            if (swappedCount) count = __builtin_bswap32(count);
            // An element type the format does not allow ends the walk as a
            // field cut short does. The count is an int32: a negative one
            // runs past any end.
            const size_t element = bam_aux_array_element_size(p[3]);
            if (element == 0) return 0;
            // The product is formed in 64 bits so that a huge count cannot wrap to a small size.
            // Three 'S' elements give 8 + 3 * 2 = 14 bytes.
            uint64_t total = 8 + uint64_t(count) * element;
            return total <= avail ? size_t(total) : 0;
        }
        default:
            need += s;
    }
    return need <= avail ? need : 0;
}

// Name, CIGAR words, bases at two per byte rounded up, then one quality per base. With l_qname 6,
// one CIGAR word and 5 bases the aux fields begin at 6 + 4 + 3 + 5 = 18. A negative l_qseq would
// turn into a huge size_t, so callers that walk the fields test for it first.
inline size_t auxOffset(const BamRecord* r) {
    return size_t(r->l_qname) + 4 * size_t(r->n_cigar) + (size_t(r->l_qseq) + 1) / 2 +
           size_t(r->l_qseq);
}
inline const uint8_t* auxBegin(const BamRecord* r) {
    // When the declared lengths overrun the buffer, the start is clamped to its end and the aux
    // section reads as empty.
    size_t off = auxOffset(r);
    return r->data + std::min(off, size_t(r->data_len));
}
inline const uint8_t* dataEnd(const BamRecord* r) {
    return r->data + r->data_len;
}

// Whether the sizeof(Word) bytes at p hold a 'B' or 'b'.
template <class Word>
inline bool holdsArrayLetter(const uint8_t* p) {
    // Setting bit 0x20 folds 'B' (0x42) onto 'b' (0x62), and the xor turns that byte into zero.
    // The return expression is nonzero exactly when some byte of v is zero, so all bytes are
    // tested without a loop.
    constexpr Word kOnes = Word(0x0101010101010101ull), kHigh = Word(0x8080808080808080ull);
    constexpr Word kLower = Word(0x2020202020202020ull), kLetter = Word(0x6262626262626262ull);
    Word w;
    std::memcpy(&w, p, sizeof w);
    const Word v = (w | kLower) ^ kLetter;  // a zero byte where the letter is
    return (v - kOnes) & ~v & kHigh;
}

// Whether [p, end) holds a byte 'B' or 'b', as the type byte of an array
// field is: a word at a time, the last word overlapping.
inline bool mayHoldArray(const uint8_t* p, const uint8_t* end) {
    // The final load is anchored at the end of the range and may re-read bytes already tested,
    // which avoids a tail loop. For 20 bytes the words start at 0, 8 and 12; for 6 bytes the two
    // 4-byte words start at 0 and 2.
    const ptrdiff_t n = end - p;
    if (n >= 8) {
        for (; end - p > 8; p += 8)
            if (holdsArrayLetter<uint64_t>(p)) return true;
        return holdsArrayLetter<uint64_t>(end - 8);
    }
    if (n >= 4) return holdsArrayLetter<uint32_t>(p) || holdsArrayLetter<uint32_t>(end - 4);
    for (; p < end; ++p)
        if ((*p | 0x20) == 'b') return true;
    return false;
}

// The walk of bam_aux_find_bad_array, out of line: the reader's check of
// every record stays small.
[[gnu::noinline]] const uint8_t* findBadArray(const uint8_t* p, const uint8_t* end) {
    for (; end - p >= 3;) {
        // The element type is tested before the size, because auxFieldSize returns 0 both for a
        // bad element type and for a field cut short, and just the first is to be reported here.
        // The result points at the type byte 'B', not at the tag.
        if (kAuxSize[p[2]] == kAuxArray && end - p >= 4 && bam_aux_array_element_size(p[3]) == 0)
            return p + 2;
        const size_t n = auxFieldSize(p, end);
        if (n == 0) return nullptr;
        p += n;
    }
    return nullptr;
}

// Calls f(tagPointer, fieldSize) for every complete field; f returns false to
// stop.
template <class F>
inline void walkAux(const BamRecord* r, F f) {
    // A negative base count gives no usable aux offset, so such a record is treated as having no
    // fields.
    if (r->l_qseq < 0) return;
    const uint8_t* end = dataEnd(r);
    for (const uint8_t* p = auxBegin(r); p < end;) {
        size_t n = auxFieldSize(p, end);
        // A field that does not fit ends the walk without an error; the fields before it have been
        // delivered by then. Callers that must know about damage use bam_aux_check.
        if (n == 0 || !f(p, n)) return;
        p += n;
    }
}

// Differences of two 32-bit values are taken in 64 bits and can exceed an int. Clamping keeps
// their sign, which is what a comparison needs: 2147483647 - (-1) becomes INT_MAX instead of
// wrapping negative.
inline int clampToInt(int64_t d) {
    return int(std::clamp<int64_t>(d, INT_MIN, INT_MAX));
}

// With l_qname 0 the buffer may be null or begin with other data, so an empty literal stands in
// for the name.
inline const char* recordName(const BamRecord* r) {
    return r->l_qname ? reinterpret_cast<const char*>(r->data) : "";
}

// An external CIGAR is read with the record's own n_cigar, so it must hold that many words.
inline const uint8_t* cigarOf(const BamRecord* r, const void* cigar) {
    return cigar ? static_cast<const uint8_t*>(cigar) : bam_get_cigar(r);
}

// The end is exclusive. A record without CIGAR counts as covering one base, so it still has a
// nonempty range for the bin and the insert size.
inline int refEnd(const BamRecord* r) {
    return r->n_cigar ? bam_cigar_ref_end(r) : r->pos + 1;
}

inline void setSeqCode(uint8_t* seq, int64_t i, int code) {
    // Two bases share a byte, the even index in the high half: i = 0 gives shift 4 and i = 1 gives
    // shift 0. Just the addressed half is replaced, so the neighbouring base survives.
    int shift = (~i & 1) << 2;
    seq[i >> 1] = uint8_t((seq[i >> 1] & ~(0xF << shift)) | (code << shift));
}

// Value order of two aux fields (type bytes) of the comparison.
int compareAuxValues(const uint8_t* a, const uint8_t* b) {
    // Types are compared by class first, so integers of different stored width are compared by
    // value: a 'c' of 5 equals an 'i' of 5. The 128 test keeps the index inside the table.
    int ca = a[0] < 128 ? bamAuxTypeClass[a[0]] : 0;
    int cb = b[0] < 128 ? bamAuxTypeClass[b[0]] : 0;
    if (ca != cb) return ca - cb;
    switch (ca) {
        case 1: {
            // Both values are int32, so their difference is formed in 64 bits to keep it from
            // overflowing.
            int64_t d = int64_t(bam_aux_to_int(a)) - bam_aux_to_int(b);
            return d < 0 ? -1 : d > 0;
        }
        case 4:
            return int(a[1]) - int(b[1]);
        case 5:
            return std::strcmp(reinterpret_cast<const char*>(a + 1),
                               reinterpret_cast<const char*>(b + 1));
        default:
            return 0;
    }
}

// Fields that must carry one value per base.
bool isPerBaseTag(const std::string& tag) {
    return tag == "BI" || tag == "BD";
}

bool perBaseValueFits(const BamRecord* r, const uint8_t* type) {
    // The offset of the type byte, one byte for the type itself and one per base must lie within
    // the used data.
    return int64_t(type - r->data) + 1 + r->l_qseq <= r->data_len;
}

// Stable, allocation-free sort of field pointers by their two tag bytes
// (lists are a handful of fields long).
void sortByTag(std::vector<uint8_t*>& v) {
    for (size_t i = 1; i < v.size(); ++i) {
        uint8_t* x = v[i];
        size_t j = i;
        // The strict comparison leaves equal tags in the order in which the record holds them, so
        // repeated tags are paired off by position in compareAllTags.
        while (j > 0 && std::memcmp(v[j - 1], x, 2) > 0) {
            v[j] = v[j - 1];
            --j;
        }
        v[j] = x;
    }
}

void dropFirstWithTag(std::vector<uint8_t*>& v, const std::string& tag) {
    // Names shorter than two characters are ignored because two bytes are read below. One field is
    // removed per call, so a repeated tag in the record keeps its later occurrences.
    if (tag.size() < 2) return;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i][0] == uint8_t(tag[0]) && v[i][1] == uint8_t(tag[1])) {
            v.erase(v.begin() + ptrdiff_t(i));
            return;
        }
    }
}

int compareListedTags(const BamRecord* a, const BamRecord* b,
                      const std::vector<std::string>& tags) {
    // The order of the list is the order of priority: the first listed tag that differs decides. A
    // record lacking the tag sorts before one that has it.
    for (const std::string& tag : tags) {
        if (tag.size() < 2) continue;
        const uint8_t* ta = bam_aux_find(a, tag.c_str());
        const uint8_t* tb = bam_aux_find(b, tag.c_str());
        // This check comes before the tests for a missing tag, so a per-base field that is too
        // short raises even when the other record has no such field.
        if (isPerBaseTag(tag)) {
            if (ta && !perBaseValueFits(a, ta))
                PLX_THROW(std::runtime_error,
                          "Corrupted aux data for tag %s in the first bam file, read name %s\n",
                          tag, recordName(a));
            // The name printed comes from a here too: bam_record_compare_full reaches this
            // function after the core comparison, names included, has found the records equal.
            if (tb && !perBaseValueFits(b, tb))
                PLX_THROW(std::runtime_error,
                          "Corrupted aux data for tag %s in the second bam file, read name %s\n",
                          tag, recordName(a));
        }
        if (!ta && !tb) continue;
        if (!tb) return 1;
        if (!ta) return -1;
        if (int r = compareAuxValues(ta, tb)) return r;
    }
    return 0;
}

int compareAllTags(const BamRecord* a, const BamRecord* b, const std::vector<std::string>* tags) {
    // Reused per thread so that steady-state comparisons allocate nothing.
    thread_local std::vector<uint8_t*> la, lb;
    // The lists hold pointers into both records' buffers, so neither record may be changed until
    // the comparison is done.
    bam_aux_list(a, la);
    bam_aux_list(b, lb);
    if (tags) {
        for (const std::string& tag : *tags) {
            dropFirstWithTag(la, tag);
            dropFirstWithTag(lb, tag);
        }
    }
    // The number of fields decides first. This also lets the loop below index both lists with one
    // bound.
    if (la.size() != lb.size()) return int(la.size()) - int(lb.size());
    sortByTag(la);
    sortByTag(lb);
    for (size_t i = 0; i < la.size(); ++i) {
        if (la[i][0] != lb[i][0]) return int(la[i][0]) - int(lb[i][0]);
        if (la[i][1] != lb[i][1]) return int(la[i][1]) - int(lb[i][1]);
        // List entries point at the tag, while compareAuxValues expects the type byte two bytes
        // on.
        if (int r = compareAuxValues(la[i] + 2, lb[i] + 2)) return r;
    }
    return 0;
}

// Emits one aux field through print(fmt, args...) (snprintf or sprintf);
// -1 for a type that has no text.
template <class Print>
int formatAux(const uint8_t* f, Print print) {
    // The field must be complete, as walkAux delivers it: the value bytes and the closing NUL of a
    // string are read without a bound.
    char t0 = char(f[0]), t1 = char(f[1]), ty = char(f[2]);
    const uint8_t* type = f + 2;
    switch (ty) {
        case 'A':
            return print("%c%c:%c:%c", t0, t1, ty, char(type[1]));
        case 'B':
            // The elements of an array are not printed; a dash stands for them.
            return print("%c%c:%c:-", t0, t1, ty);
        case 'Z':
        case 'H':
            return print("%c%c:%c:%s", t0, t1, ty, bam_aux_to_string(type));
        case 'd':
            return print("%c%c:%c:%lf", t0, t1, ty, bam_aux_to_double(type));
        case 'f':
            return print("%c%c:%c:%f", t0, t1, ty, double(bam_aux_to_float(type)));
        // Unsigned 32-bit values above INT32_MAX must not print negative.
        case 'I':
            return print("%c%c:i:%u", t0, t1, load32(type + 1));
        case 'c':
        case 'C':
        case 's':
        case 'S':
        case 'i':
            return print("%c%c:i:%d", t0, t1, bam_aux_to_int(type));
        default:
            return -1;
    }
}

}  // namespace

// All six integer letters share a class so that the stored width does not affect equality. Between
// classes the number gives the order, so an integer sorts before a float and a float before a
// string. Letters left at 0, 'B' among them, form one class of their own.
const std::array<uint8_t, 128> bamAuxTypeClass = [] {
    std::array<uint8_t, 128> t{};
    for (char c : {'c', 'C', 's', 'S', 'i', 'I'}) t[uint8_t(c)] = 1;
    t['f'] = 2;
    t['d'] = 3;
    t['A'] = 4;
    t['Z'] = t['H'] = 5;
    return t;
}();

int bam_reg2bin(int64_t beg, int64_t end) {
    // Making the end inclusive lets a shift tell whether both ends fall in one window. The levels
    // go from 16 kb windows upward, and the smallest window holding the whole range wins. Range
    // 100 to 200 lies in the first window and gives 4681; 16000 to 17000 crosses 16384, so it
    // moves up to the 128 kb level and gives 585.
    --end;
    // The quotient is the number of the first bin on this level: 4681 here, then 585, 73, 9 and 1.
    // For an unplaced read at -1 with end 0 the arithmetic shift yields -1 and the bin 4680. The
    // mask keeps the result within the 16-bit field.
    if (beg >> 14 == end >> 14) return int(((1 << 15) - 1) / 7 + (beg >> 14)) & 0xFFFF;
    if (beg >> 17 == end >> 17) return int(((1 << 12) - 1) / 7 + (beg >> 17)) & 0xFFFF;
    if (beg >> 20 == end >> 20) return int(((1 << 9) - 1) / 7 + (beg >> 20)) & 0xFFFF;
    if (beg >> 23 == end >> 23) return int(((1 << 6) - 1) / 7 + (beg >> 23)) & 0xFFFF;
    if (beg >> 26 == end >> 26) return int(((1 << 3) - 1) / 7 + (beg >> 26)) & 0xFFFF;
    return 0;
}

// --- records ---

int64_t bam_core_data_length(const BAMCore& c) {
    // The sum is formed in 64 bits, so the caller can compare it with the int32 limit before it is
    // narrowed. lQname here includes the closing NUL.
    return int64_t(c.lQname) + 4 * int64_t(c.nCigar) + (int64_t(c.lQseq) + 1) / 2 + c.lQseq +
           c.lAux;
}

// Writes the fixed fields and data_len but neither allocates nor touches the buffer. Call
// bam_reserve_data with bam_core_data_length first: that call refuses lengths above INT32_MAX,
// which makes the narrowing of data_len at the end lossless.
void bam_set_core(BamRecord* rec, const BAMCore& c) {
    rec->tid = c.tid;
    rec->pos = c.pos;
    rec->bin = uint16_t(bam_reg2bin(c.pos, c.end));
    rec->mapq = c.mapq;
    rec->l_qname = uint8_t(c.lQname);
    rec->flag = c.flag;
    rec->n_cigar = uint16_t(c.nCigar);
    rec->l_qseq = c.lQseq;
    rec->mtid = c.mtid;
    rec->mpos = c.mpos;
    rec->isize = c.isize;
    rec->l_aux = c.lAux;
    rec->data_len = int32_t(bam_core_data_length(c));
}

// Makes room for need bytes in total, not need more. On false the record and its old buffer are
// unchanged; on true the buffer may have moved, so pointers taken from it must be fetched again.
bool bam_reserve_data(BamRecord* rec, int64_t need) {
    if (need <= rec->m_data) return true;
    if (need > INT32_MAX) return false;
    // Growing to a power of two keeps repeated appends from reallocating each time: 100 bytes give
    // 128. Above 2^30 the power would be 2^31, which m_data cannot hold, so it is capped.
    const int64_t cap = std::min<int64_t>(int64_t(std::bit_ceil(uint64_t(need))), INT32_MAX);
    auto* grown = static_cast<uint8_t*>(std::realloc(rec->data, size_t(cap)));
    // A failed realloc leaves the old block allocated, so rec->data must keep pointing at it.
    if (!grown) return false;
    rec->data = grown;
    rec->m_data = int32_t(cap);
    return true;
}

// Overwrites the whole content of rec, reusing its buffer. Null bases give code 0 throughout, null
// quals mean no qualities, and cigar and aux are not read when their counts are 0. On -1 the
// record is unchanged. The inputs must not point into rec's own buffer, which may move and is
// overwritten section by section.
int bam_record_set(BamRecord* rec, const char* qname, int qnameLen, uint16_t flag, int32_t tid,
                   int32_t pos, int32_t end, uint8_t mapq, int nCigar, const uint32_t* cigar,
                   int32_t mtid, int32_t mpos, int32_t isize, int lQseq, const char* bases,
                   const uint8_t* quals, int lAux, const uint8_t* aux) {
    // l_qname and n_cigar are 8- and 16-bit fields.
    if (qnameLen < 0 || qnameLen > 254 || nCigar < 0 || nCigar > 0xFFFF || lQseq < 0 || lAux < 0)
        return -1;
    const BAMCore core{.tid = tid,
                       .pos = pos,
                       .end = end,
                       .mapq = mapq,
                       .flag = flag,
                       .mtid = mtid,
                       .mpos = mpos,
                       .isize = isize,
                       .lQname = qnameLen + 1,
                       .nCigar = nCigar,
                       .lQseq = lQseq,
                       .lAux = lAux};
    // Reserving comes first so that a failure leaves the record intact. The core must then be set
    // before anything is copied, because the section pointers used below are computed from its
    // length fields.
    if (!bam_reserve_data(rec, bam_core_data_length(core))) return -1;
    bam_set_core(rec, core);

    const int64_t seqBytes = (int64_t(lQseq) + 1) / 2;
    uint8_t* p = rec->data;
    if (qnameLen) std::memcpy(p, qname, size_t(qnameLen));
    p[qnameLen] = 0;
    if (nCigar) std::memcpy(bam_get_cigar(rec), cigar, 4 * size_t(nCigar));
    if (bases) {
        bam_set_seq_string(rec, bases, false);
    } else if (seqBytes) {
        std::memset(bam_get_seq(rec), 0, size_t(seqBytes));
    }
    if (lQseq) {
        // A first quality byte of 0xFF is the mark for missing qualities that bam_record_dump and
        // bam_remove_back_ops test.
        if (quals)
            std::memcpy(bam_get_qual(rec), quals, size_t(lQseq));
        else
            std::memset(bam_get_qual(rec), 0xFF, size_t(lQseq));
    }
    if (lAux) std::memcpy(bam_get_aux(rec), aux, size_t(lAux));
    return 0;
}

// Frees the record itself as well as its buffer, so rec must come from the malloc family, as
// bam_record_dup's result does.
void bam_record_destroy(BamRecord* rec) {
    if (!rec) return;
    std::free(rec->data);
    std::free(rec);
}

BamRecord* bam_record_dup(const BamRecord* rec) {
    auto* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    if (!r) return nullptr;
    *r = *rec;
    // The struct copy above has duplicated the source's pointer. It is cleared at once so that the
    // two records do not share a buffer.
    r->data = nullptr;
    r->m_data = 0;
    if (rec->data_len > 0) {
        r->data = static_cast<uint8_t*>(std::calloc(size_t(rec->data_len), 1));
        if (!r->data) {
            std::free(r);
            return nullptr;
        }
        std::memcpy(r->data, rec->data, size_t(rec->data_len));
        // The copy has no spare capacity: its first append reallocates.
        r->m_data = rec->data_len;
    }
    return r;
}

BamRecord* bam_record_copy(BamRecord* dst, const BamRecord* src) {
    if (dst == src) return dst;
    // Room is made before any field changes, so dst is intact when this returns null.
    if (!bam_reserve_data(dst, src->data_len)) return nullptr;
    // The struct assignment overwrites the pointer and capacity of dst, which would leak its
    // buffer and alias that of src. They are saved here and put back after it.
    uint8_t* data = dst->data;
    int32_t cap = dst->m_data;
    *dst = *src;
    dst->data = data;
    dst->m_data = cap;
    if (src->data_len > 0) std::memcpy(dst->data, src->data, size_t(src->data_len));
    return dst;
}

int bam_record_compare(const BamRecord* a, const BamRecord* b, bool skipTid, uint32_t flagMask) {
    // Compared as unsigned, a tid of -1 becomes the largest value, so unplaced reads sort after
    // the placed ones. The mate's reference is ordered the same way.
    if (!skipTid && a->tid != b->tid) return uint32_t(a->tid) < uint32_t(b->tid) ? -1 : 1;
    if (a->pos != b->pos) return clampToInt(int64_t(a->pos) - b->pos);
    // At one position forward reads come before reverse ones. This is decided ahead of the name
    // and does not depend on flagMask.
    if ((a->flag ^ b->flag) & kBAMFlagReverse) return (a->flag & kBAMFlagReverse) ? 1 : -1;
    if (int r = std::strcmp(recordName(a), recordName(b))) return r;
    int fa = a->flag & ~flagMask, fb = b->flag & ~flagMask;
    if (fa != fb) return fa - fb;
    if (a->mapq != b->mapq) return int(a->mapq) - int(b->mapq);
    if (a->mtid != b->mtid) return uint32_t(a->mtid) < uint32_t(b->mtid) ? -1 : 1;
    if (a->mpos != b->mpos) return clampToInt(int64_t(a->mpos) - b->mpos);
    // flagMask serves two purposes: its bits are ignored in the flag comparison above, and
    // kBAMCompareSkipIsize in it also turns off the comparison of insert sizes.
    if (!(flagMask & kBAMCompareSkipIsize) && a->isize != b->isize)
        return clampToInt(int64_t(a->isize) - b->isize);
    return int(a->bin) - int(b->bin);
}

int bam_record_compare_full(const BamRecord* a, const BamRecord* b, int level,
                            const std::vector<std::string>* tags, int* coreResult, bool skipTid,
                            uint32_t flagMask) {
    // The level says how deep to go: 0 stops after the core fields, 1 adds CIGAR, bases and
    // qualities, and higher levels add aux fields. coreResult lets the caller tell a core
    // difference from a later one.
    int r = bam_record_compare(a, b, skipTid, flagMask);
    if (coreResult) *coreResult = r;
    if (r != 0 || level <= 0) return r;

    // CIGAR, bases and qualities lie back to back, so one length and one memcmp cover all three.
    int64_t na = 4 * int64_t(a->n_cigar) + (int64_t(a->l_qseq) + 1) / 2 + a->l_qseq;
    int64_t nb = 4 * int64_t(b->n_cigar) + (int64_t(b->l_qseq) + 1) / 2 + b->l_qseq;
    if (na != nb) return clampToInt(na - nb);
    if (na > 0) r = std::memcmp(bam_get_cigar(a), bam_get_cigar(b), size_t(na));
    if (r != 0 || level <= 1) return r;

    // With a list, levels 2 and 3 compare just the listed tags, while level 4 compares all fields
    // except the listed ones regardless of their order. Remaining cases compare the raw aux bytes,
    // where field order and integer width matter.
    if ((level == 2 || level == 3) && tags && !tags->empty()) return compareListedTags(a, b, *tags);
    if (level == 4) return compareAllTags(a, b, tags);
    if (a->l_aux != b->l_aux) return clampToInt(int64_t(a->l_aux) - b->l_aux);
    // l_aux is a stored number, so the length is also limited to the bytes that both buffers
    // really hold after their aux offset.
    size_t n = std::min<size_t>(size_t(std::max(a->l_aux, 0)), size_t(dataEnd(a) - auxBegin(a)));
    n = std::min(n, size_t(dataEnd(b) - auxBegin(b)));
    return n ? std::memcmp(auxBegin(a), auxBegin(b), n) : 0;
}

int32_t bam_cigar_ref_end(const BamRecord* rec, const void* cigar) {
    const uint8_t* cig = cigarOf(rec, cigar);
    const int n = rec->n_cigar;
    // Summed in 64 bits because long operations can carry the end past int32; the result is
    // clamped on return.
    int64_t end = rec->pos;
    for (int k = 0; k < n; ++k) {
        uint32_t w = bam_cigar_word(cig, k), op = cigarOp(w);
        int64_t len = cigarLength(w);
        if (consumesReference(op)) {
            end += len;
        } else if (op == kCigarBack) {
            // A back operation at the end has no bases after it to place, so it does not move the
            // end.
            if (k == n - 1) break;
            if (k == 0) {
                end = rec->pos;
                continue;
            }
            // Step back over len read bases; the reference passed meanwhile
            // is given back.
            int64_t u = 0, v = 0;
            int l = k - 1;
            for (; l >= 0; --l) {
                uint32_t w2 = bam_cigar_word(cig, l), op2 = cigarOp(w2);
                int64_t len2 = cigarLength(w2);
                if (consumesQuery(op2)) {
                    if (u + len2 >= len) {
                        if (consumesReference(op2)) v += len - u;
                        break;
                    }
                    u += len2;
                }
                if (consumesReference(op2)) v += len2;
            }
            // When the step runs past the first operation there is nothing left to subtract from,
            // and the alignment restarts at pos.
            end = l < 0 ? int64_t(rec->pos) : end - v;
        }
    }
    return int32_t(std::clamp<int64_t>(end, INT32_MIN, INT32_MAX));
}

// Returns a bit set, 0 when nothing is found: 1 for an operation code above 9, 2 for a CIGAR whose
// shape or base count does not fit the read. A record without operations returns 2.
int bam_cigar_check(const BamRecord* rec, const void* cigar) {
    const uint8_t* cig = cigarOf(rec, cigar);
    const int n = rec->n_cigar;
    if (n == 0) return 2;
    // Indexes beyond either end give -1, which lets the neighbour tests below run on the first and
    // last operation without special cases.
    auto opAt = [&](int k) { return k >= 0 && k < n ? int(cigarOp(bam_cigar_word(cig, k))) : -1; };
    auto isClip = [](int op) { return op == kCigarSoftClip || op == kCigarHardClip; };

    int result = 0;
    for (int k = 0; k < n; ++k) {
        int op = opAt(k), prev = opAt(k - 1), next = opAt(k + 1);
        bool inner = k != 0 && k != n - 1;
        if (op > 9) result |= 1;
        bool broken = false;
        switch (op) {
            case kCigarDel:
                // A deletion must have aligned sequence around it: not at an end, not beside a
                // clip, not straight after another indel. Looking at the previous operation is
                // enough for indel pairs, since the second of the pair is the one that trips.
                broken = !inner || isClip(prev) || isClip(next) || isIndelOp(uint32_t(prev));
                break;
            case kCigarIns:
                broken = isIndelOp(uint32_t(prev));
                break;
            case kCigarHardClip:
                if (inner) result |= 2;
                break;
            case kCigarSoftClip:
                // Inside the CIGAR a soft clip is accepted just next to a hard clip, as in
                // 5H3S90M.
                broken = inner && prev != kCigarHardClip && next != kCigarHardClip;
                break;
            default:
                break;
        }
        if (broken) {
            result |= 2;
            // The walk ends here, so bit 1 reflects the operations up to this one; the checks
            // after the loop still run.
            break;
        }
    }

    bool allClips = true;
    for (int k = 0; k < n; ++k) allClips = allClips && isClip(opAt(k));
    // The operations that consume read bases must add up to l_qseq exactly, and a CIGAR made of
    // clips alone aligns nothing.
    if (allClips || cigarQueryLength(cig, size_t(n)) != rec->l_qseq) result |= 2;
    return result;
}

// Writes exactly l_qseq characters and no closing NUL. revcomp takes effect on reverse-strand
// records alone and gives the bases as they were sequenced: a stored ACG comes out as CGT.
void bam_get_seq_string(const BamRecord* rec, char* buf, bool revcomp) {
    const uint8_t* seq = bam_get_seq(rec);
    const int64_t n = rec->l_qseq;
    if (revcomp && (rec->flag & kBAMFlagReverse)) {
        for (int64_t i = 0; i < n; ++i) buf[n - 1 - i] = kSeqComplement[bam_seq_code(seq, i)];
    } else {
        for (int64_t i = 0; i < n; ++i) buf[i] = kBAMSeqLetters[bam_seq_code(seq, i)];
    }
}

// The inverse of bam_get_seq_string. It reads l_qseq characters from text, so the length fields
// must be set and the buffer reserved beforehand.
void bam_set_seq_string(BamRecord* rec, const char* text, bool revcomp) {
    uint8_t* seq = bam_get_seq(rec);
    const int64_t n = rec->l_qseq;
    if (n <= 0) return;
    // The codes are or-ed in half a byte at a time, so old contents must be cleared. This also
    // leaves the unused half of the last byte zero when the count is odd.
    std::memset(seq, 0, size_t((n + 1) / 2));
    if (revcomp && (rec->flag & kBAMFlagReverse)) {
        for (int64_t i = 0; i < n; ++i)
            seq[i >> 1] |= uint8_t(kSeqCodeComplement[uint8_t(text[n - 1 - i])] << ((~i & 1) << 2));
    } else {
        for (int64_t i = 0; i < n; ++i)
            seq[i >> 1] |= uint8_t(kSeqCode[uint8_t(text[i])] << ((~i & 1) << 2));
    }
}

// Rewrites the record without back operations, merging the bases that are covered twice. For
// 5M2B4M with 9 bases, the B shortens 5M to 3M, the 4M lands on positions 3 to 6, two of them
// merged, and the result is 7M with 7 bases. Returns 0 when done or nothing was to do. On -1 the
// read is marked unmapped, except when memory ran out.
int bam_remove_back_ops(BamRecord* rec) {
    const int n = rec->n_cigar;
    if (rec->flag & kBAMFlagUnmapped) return 0;
    // The CIGAR must lie inside the used data before it can be read; if not, the record is left as
    // it is.
    if (size_t(rec->l_qname) + 4 * size_t(n) > size_t(std::max(rec->data_len, 0))) return 0;
    const uint8_t* cig = bam_get_cigar(rec);
    bool hasBack = false;
    for (int k = 0; k < n && !hasBack; ++k) hasBack = cigarOp(bam_cigar_word(cig, k)) == kCigarBack;
    if (!hasBack) return 0;
    // A first B, or a record whose parts overrun its data, cannot be
    // resolved.
    if (cigarOp(bam_cigar_word(cig, 0)) == kCigarBack || rec->l_qseq < 0 ||
        auxOffset(rec) > size_t(rec->data_len)) {
        rec->flag |= kBAMFlagUnmapped;
        return -1;
    }
    // The new CIGAR is built after the used bytes; it is never longer than
    // the old one.
    if (!bam_reserve_data(rec, int64_t(rec->data_len) + 4 * (int64_t(n) + 1))) return -1;
    // The reserve may have moved the buffer, so all section pointers are taken after it. The
    // scratch CIGAR begins at data_len, behind the last used byte.
    cig = bam_get_cigar(rec);
    uint8_t* out = rec->data + rec->data_len;
    uint8_t* seq = bam_get_seq(rec);
    uint8_t* qual = bam_get_qual(rec);
    const int64_t lQseq = rec->l_qseq;
    // This must be read before the loop, because merging two missing qualities for differing bases
    // stores 0xFF - 0xFF = 0 and destroys the mark.
    const bool noQual = lQseq > 0 && qual[0] == 0xFF;

    int m = 0;                       // words in out
    int64_t i = 0, j = 0, endJ = 0;  // source, destination, end of the reopened part
    for (int k = 0; k < n; ++k) {
        uint32_t w = bam_cigar_word(cig, k), op = cigarOp(w);
        int64_t len = cigarLength(w);
        if (op == kCigarBack) {
            if (k == n - 1) break;
            // The step back would go before the first base kept so far, so the CIGAR cannot be
            // resolved.
            if (len > j) {
                rec->flag |= kBAMFlagUnmapped;
                return -1;
            }
            // Undo the last len read bases and every operation passed.
            int64_t u = 0;
            // Operations are popped from the new CIGAR until len read bases are undone; those that
            // consume no read bases, such as deletions, go with them. The one in which the count
            // runs out is shortened: stepping 2 back into 5M leaves 3M, and a remainder of 0
            // removes it.
            while (m > 0) {
                uint32_t w2 = bam_cigar_word(out, m - 1), op2 = cigarOp(w2);
                int64_t len2 = cigarLength(w2);
                if (consumesQuery(op2) && u + len2 >= len) {
                    int64_t left = len2 - (len - u);
                    if (left == 0)
                        --m;
                    else
                        bam_cigar_set_word(out, m - 1, cigarElement(uint32_t(left), op2));
                    break;
                }
                if (consumesQuery(op2)) u += len2;
                --m;
            }
            // Positions from the new j up to the old one already hold bases. The operations that
            // follow merge with them there and simply move bases beyond it.
            endJ = j;
            j -= len;
            continue;
        }
        bam_cigar_set_word(out, m++, w);
        if (!consumesQuery(op)) continue;
        if (i + len > lQseq) {  // the CIGAR claims more bases than the read has
            rec->flag |= kBAMFlagUnmapped;
            return -1;
        }
        // j <= i throughout, so moving bases forward in place is safe.
        for (int64_t t = 0; t < len; ++t) {
            int64_t s = i + t, d = j + t;
            int sb = bam_seq_code(seq, s);
            uint8_t sq = qual[s];
            // Equal bases keep the higher quality. Differing bases keep the one of higher quality,
            // lowered by the other: 30 against 20 leaves the first base with 10. On a tie the
            // earlier base stays with quality 0.
            if (d < endJ) {
                int db = bam_seq_code(seq, d);
                uint8_t dq = qual[d];
                if (sb == db) {
                    qual[d] = std::max(sq, dq);
                } else if (sq > dq) {
                    setSeqCode(seq, d, sb);
                    qual[d] = uint8_t(sq - dq);
                } else {
                    qual[d] = uint8_t(dq - sq);
                }
            } else if (d != s) {
                setSeqCode(seq, d, sb);
                qual[d] = sq;
            }
        }
        i += len;
        j += len;
    }
    // Puts back the mark that merging may have overwritten in the first byte.
    if (noQual && j > 0) qual[0] = 0xFF;

    // Merge neighbours of one kind and drop empty operations.
    int kept = 0;
    for (int k = 0; k < m; ++k) {
        uint32_t w = bam_cigar_word(out, k);
        if (cigarLength(w) == 0) continue;
        if (kept > 0) {
            uint32_t last = bam_cigar_word(out, kept - 1);
            if (cigarOp(last) == cigarOp(w)) {
                // The operation sits in the low 4 bits and the length above them, so adding the
                // other word with those bits cleared adds the lengths: 3M (48) plus 4M (64) gives
                // 112, which is 7M.
                bam_cigar_set_word(out, kept - 1, last + (w & ~0xFu));
                continue;
            }
        }
        bam_cigar_set_word(out, kept++, w);
    }

    // Every new offset is at or before its old one: move forward in order.
    const size_t oldAux = auxOffset(rec);
    const size_t auxLen = size_t(rec->data_len) > oldAux ? size_t(rec->data_len) - oldAux : 0;
    const size_t newSeq = size_t(rec->l_qname) + 4 * size_t(kept);
    const size_t seqBytes = size_t(j + 1) / 2;
    if (kept) std::memcpy(rec->data + rec->l_qname, out, 4 * size_t(kept));
    if (seqBytes) std::memmove(rec->data + newSeq, seq, seqBytes);
    // With an odd base count the low half of the last byte may hold a leftover code from the old
    // sequence; it is cleared so that equal reads have equal bytes.
    if (j & 1) rec->data[newSeq + seqBytes - 1] &= 0xF0;
    if (j) std::memmove(rec->data + newSeq + seqBytes, qual, size_t(j));
    if (auxLen) std::memmove(rec->data + newSeq + seqBytes + size_t(j), rec->data + oldAux, auxLen);
    rec->n_cigar = uint16_t(kept);
    rec->l_qseq = int32_t(j);
    rec->data_len = int32_t(newSeq + seqBytes + size_t(j) + auxLen);
    return 0;
}

// Swaps the multi-byte values of data in place. rec supplies the lengths and must itself be in
// host order; data may be a buffer other than rec's own. Name, bases and qualities consist of
// single bytes and are left alone.
void bam_record_swap_endian(const BamRecord* rec, int32_t dataLen, uint8_t* data,
                            bool dataInHostOrder) {
    if (dataLen <= 0 || rec->l_qseq < 0) return;
    size_t cigarEnd = size_t(rec->l_qname) + 4 * size_t(rec->n_cigar);
    size_t auxStart = cigarEnd + (size_t(rec->l_qseq) + 1) / 2 + size_t(rec->l_qseq);
    if (cigarEnd > size_t(dataLen)) return;
    for (size_t o = rec->l_qname; o < cigarEnd; o += 4) std::reverse(data + o, data + o + 4);
    if (auxStart >= size_t(dataLen)) return;

    uint8_t* end = data + dataLen;
    for (uint8_t* p = data + auxStart; p < end;) {
        // The walk needs the B count in host order: read it before swapping
        // when it is already, after when it is not.
        size_t n = auxFieldSize(p, end, !dataInHostOrder);
        // A field that cannot be sized ends the swapping, as the start of the next one is unknown.
        if (n == 0) return;
        uint8_t* v = p + 3;
        uint8_t size = kAuxSize[p[2]];
        if (size == 2 || size == 4 || size == 8) {
            std::reverse(v, v + size);
        } else if (size == kAuxArray) {
            // v points at the element type; the 4-byte count follows it and the elements begin at
            // v + 5.
            std::reverse(v + 1, v + 5);
            size_t el = bam_aux_array_element_size(v[0]);
            if (el > 1) {
                for (uint8_t* e = v + 5; e < p + n; e += el) std::reverse(e, e + el);
            }
        }
        // n was computed before the count was swapped, so it is still the right step.
        p += n;
    }
}

int32_t bam_mate_isize(int32_t tid1, uint32_t flag1, int32_t pos1, int32_t end1, int32_t tid2,
                       uint32_t flag2, int32_t pos2, int32_t end2) {
    // An insert size has a meaning just for two mapped reads on one reference; otherwise it is 0.
    if ((flag1 | flag2) & kBAMFlagUnmapped || tid1 != tid2) return 0;
    // Each read is represented by its 5' base: pos on the forward strand, the last covered base on
    // the reverse strand, as ends are exclusive.
    int64_t p1 = (flag1 & kBAMFlagReverse) ? int64_t(end1) - 1 : pos1;
    int64_t p2 = (flag2 & kBAMFlagReverse) ? int64_t(end2) - 1 : pos2;
    int64_t d = p2 - p1;
    // The distance includes both end bases. A forward read at 100 and a reverse mate ending at 300
    // give 299 - 100 + 1 = 200, and with the arguments exchanged -200. Equal positions give 0.
    return int32_t(d > 0 ? d + 1 : d < 0 ? d - 1 : 0);
}

int32_t bam_record_isize(const BamRecord* a, const BamRecord* b) {
    return bam_mate_isize(a->tid, a->flag, a->pos, refEnd(a), b->tid, b->flag, b->pos, refEnd(b));
}

void bam_sync_mate_flags(uint32_t& flagA, uint32_t& flagB) {
    // Sets or clears the target bit, so a stale mate bit is removed as well. The calls below read
    // own-strand and own-mapping bits and write mate bits, so their order does not matter.
    auto copyBit = [](uint32_t& to, uint32_t toBit, uint32_t from, uint32_t fromBit) {
        to = (from & fromBit) ? (to | toBit) : (to & ~toBit);
    };
    copyBit(flagB, kBAMFlagMateUnmapped, flagA, kBAMFlagUnmapped);
    copyBit(flagA, kBAMFlagMateUnmapped, flagB, kBAMFlagUnmapped);
    copyBit(flagB, kBAMFlagMateReverse, flagA, kBAMFlagReverse);
    copyBit(flagA, kBAMFlagMateReverse, flagB, kBAMFlagReverse);
}

const char* bam_tid_name(const char* const* names, int n, int tid) {
    if (tid < 0) return "*";
    if (tid >= n) return "INVALID_TID";
    return names[tid];
}

namespace {

template <class... Args>
void appendf(std::string& buf, const char* fmt, Args... args) {
    // The first call just measures. The string is then grown by one byte more than the text
    // because snprintf writes a NUL, which the last resize cuts off. The arguments must not point
    // into buf, whose storage may move.
    int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n <= 0) return;
    size_t at = buf.size();
    buf.resize(at + size_t(n) + 1);
    std::snprintf(buf.data() + at, size_t(n) + 1, fmt, args...);
    buf.resize(at + size_t(n));
}

}  // namespace

void bam_record_dump(const BamRecord* rec, std::string& buf, int level, const char* const* names,
                     int n) {
    const char* name = recordName(rec);
    const int end = refEnd(rec);
    // Level 0 and below print a one-line summary in the column order of bam_record_dump_header.
    // Level 1 prints SAM-like columns, and level 2 and above add the aux fields and a remark on
    // the bin.
    if (level <= 0) {
        // end + 1 of the last base: the 1-based inclusive end.
        appendf(buf, "%s %u %u %d %s %d %s %d %d\n", bam_tid_name(names, n, rec->tid),
                unsigned(rec->pos + 1), unsigned(end), int(rec->flag), name, int(rec->mapq),
                bam_tid_name(names, n, rec->mtid), rec->mpos + 1, rec->isize);
        return;
    }
    appendf(buf, "%s\t%d\t%s\t%d\t%d\t", name, int(rec->flag), bam_tid_name(names, n, rec->tid),
            rec->pos + 1, int(rec->mapq));
    const uint8_t* cig = bam_get_cigar(rec);
    for (int k = 0; k < rec->n_cigar; ++k) {
        uint32_t w = bam_cigar_word(cig, k), op = cigarOp(w);
        appendf(buf, "%d%c", int(cigarLength(w)), cigarLetter(op));
    }
    if (rec->n_cigar == 0) buf += '*';
    appendf(buf, "\t%s\t%d\t%d\t", rec->mtid == rec->tid ? "=" : bam_tid_name(names, n, rec->mtid),
            rec->mpos + 1, rec->isize);
    if (rec->l_qseq > 0) {
        size_t at = buf.size();
        buf.resize(at + size_t(rec->l_qseq));
        // Decoded straight into the grown string, which fits because no NUL is written.
        bam_get_seq_string(rec, buf.data() + at, false);
    } else {
        buf += '*';
    }
    buf += '\t';
    const uint8_t* qual = bam_get_qual(rec);
    if (rec->l_qseq > 0 && qual[0] != 0xFF) {
        // Qualities are printed as characters offset by 33, so quality 0 becomes '!'.
        for (int i = 0; i < rec->l_qseq; ++i) buf += char(qual[i] + 33);
    } else {
        buf += '*';
    }
    if (level >= 2) {
        walkAux(rec, [&](const uint8_t* f, size_t) {
            // Measured first, then printed into place behind a tab. A field whose type has no text
            // measures 0 and is left out of the line.
            int len = bam_aux_format(nullptr, 0, f);
            if (len > 0) {
                size_t at = buf.size();
                buf.resize(at + 1 + size_t(len) + 1);
                buf[at] = '\t';
                bam_aux_format(buf.data() + at + 1, size_t(len) + 1, f);
                buf.resize(at + 1 + size_t(len));
            }
            return true;
        });
        unsigned bin = unsigned(bam_reg2bin(rec->pos, end));
        // The bin is printed just when the stored one disagrees with the one computed from
        // position and CIGAR.
        if (bin != rec->bin) appendf(buf, "\tbin=%u(!)", bin);
    }
    buf += '\n';
}

void bam_record_dump_header(std::string& buf, int level) {
    buf += level <= 0 ? "#tid pos end flag qname qual mtid mpos isize\n"
                      : "#qname flag tid pos qual cigar mtid mpos isize bases quals\n";
}

// --- aux fields ---

uint8_t* bam_aux_find(const BamRecord* rec, const char* tag) {
    const uint8_t* found = nullptr;
    walkAux(rec, [&](const uint8_t* p, size_t) {
        // The result points at the type byte, the form that the bam_aux_to_ functions,
        // bam_aux_delete and bam_aux_replace take. When a tag occurs twice the first one is found.
        if (p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1])) found = p + 2;
        return !found;
    });
    return const_cast<uint8_t*>(found);
}

void bam_aux_delete(BamRecord* rec, uint8_t* type) {
    if (!type) return;
    // Callers pass the type byte; the field begins two bytes before it.
    uint8_t* f = type - 2;
    uint8_t* end = rec->data + rec->data_len;
    size_t n = auxFieldSize(f, end);
    if (n == 0) n = size_t(end - f);  // a field cut short takes the rest with it
    // The fields behind move down over the gap, so pointers to them are stale afterwards. The
    // buffer keeps its capacity.
    std::memmove(f, f + n, size_t(end - (f + n)));
    rec->l_aux -= int32_t(n);
    rec->data_len -= int32_t(n);
}

void bam_aux_remove_pg(BamRecord* rec) {
    // Without a PG field the find returns null, which the delete ignores.
    bam_aux_delete(rec, bam_aux_find(rec, "PG"));
}

// Copies len value bytes as given: for a 'Z' value the closing NUL must be counted in len, and for
// 'B' the element type and count are part of the value. The value must not lie in the record's own
// buffer, which may move. An existing field of the same tag is not looked for.
int bam_aux_append(BamRecord* rec, const char* tag, char type, int len, const void* value) {
    if (len < 0 || !bam_reserve_data(rec, int64_t(rec->data_len) + len + 3)) return -1;
    uint8_t* p = rec->data + rec->data_len;
    p[0] = uint8_t(tag[0]);
    p[1] = uint8_t(tag[1]);
    p[2] = uint8_t(type);
    if (len) std::memcpy(p + 3, value, size_t(len));
    rec->l_aux += len + 3;
    rec->data_len += len + 3;
    return 0;
}

int bam_aux_replace(BamRecord* rec, uint8_t* type, char newType, int len, const void* value) {
    if (len < 0) return -1;
    // Kept as an offset because the reserve below may move the buffer and leave type dangling.
    const size_t offset = size_t(type - 2 - rec->data);
    const uint8_t* end = rec->data + rec->data_len;
    size_t old = auxFieldSize(type - 2, end);
    if (old == 0) old = size_t(end - (type - 2));  // a field cut short is replaced whole
    // Negative when the new field is shorter. Replacing a 'C' field (4 bytes) by an 'i' value of 4
    // bytes gives 4 + 3 - 4 = 3.
    const int64_t grow = int64_t(len) + 3 - int64_t(old);
    if (grow > 0 && !bam_reserve_data(rec, int64_t(rec->data_len) + grow)) return -1;
    uint8_t* field = rec->data + offset;
    // The tail must move before the value is written, or a longer value would overwrite the next
    // field. data_len still has its old value here, which gives the right tail length.
    std::memmove(field + 3 + len, field + old, size_t(rec->data_len) - offset - old);
    field[2] = uint8_t(newType);
    if (len) std::memcpy(field + 3, value, size_t(len));
    rec->l_aux += int32_t(grow);
    rec->data_len += int32_t(grow);
    return 0;
}

bool bam_long_cigar_placeholder(int32_t lQseq, int64_t refSpan, uint32_t words[2]) {
    // Both numbers must fit the length part of a CIGAR word. On false the words are not written.
    if (lQseq < 0 || uint32_t(lQseq) > kMaxCigarLength || refSpan < 0 || refSpan > kMaxCigarLength) return false;
    // The pair stands in for a CIGAR too long for n_cigar: 100000 bases spanning 120000 become
    // 100000S120000N. The base count still matches l_qseq and the reference end comes out right
    // for code that knows nothing of the CG field.
    words[0] = cigarElement(uint32_t(lQseq), kCigarSoftClip);
    words[1] = cigarElement(uint32_t(refSpan), kCigarRefSkip);
    return true;
}

int bam_aux_append_long_cigar(BamRecord* rec, const uint32_t* cigar, int64_t n) {
    // The bound keeps the 8 header bytes plus 4 per word within int32.
    if (n < 0 || n > (INT32_MAX - 8) / 4) return -1;
    const int64_t bytes = 8 + 4 * n;
    if (!bam_reserve_data(rec, int64_t(rec->data_len) + bytes)) return -1;
    uint8_t* p = rec->data + rec->data_len;
    const uint32_t count = uint32_t(n);
    // Tag CG, type 'B' and element type 'I' in one go; the count and the words follow.
    std::memcpy(p, "CGBI", 4);
    std::memcpy(p + 4, &count, 4);
    if (n) std::memcpy(p + 8, cigar, 4 * size_t(n));
    rec->l_aux += int32_t(bytes);
    rec->data_len += int32_t(bytes);
    return 0;
}

// Recognises the placeholder pair of bam_long_cigar_placeholder together with its CG array.
// Returns the first of the *n words inside the aux data, which may be unaligned, and sets *field
// to the start of the field. On null neither output is written.
const uint8_t* bam_long_cigar(const BamRecord* rec, int64_t* n, const uint8_t** field) {
    if (rec->n_cigar != 2) return nullptr;
    const uint8_t* cigar = bam_get_cigar(rec);
    const uint32_t clip = bam_cigar_word(cigar, 0), span = bam_cigar_word(cigar, 1);
    if (cigarOp(clip) != kCigarSoftClip || cigarLength(clip) != uint32_t(rec->l_qseq) ||
        cigarOp(span) != kCigarRefSkip)
        return nullptr;
    const uint8_t* type = bam_aux_find(rec, "CG");
    if (!type || type[0] != 'B' || type[1] != 'I') return nullptr;
    // The count can be read without a length test, since the walk behind bam_aux_find delivers
    // complete fields alone.
    uint32_t count;
    std::memcpy(&count, type + 2, 4);
    *n = count;
    *field = type - 2;
    return type + 6;
}

const uint8_t* bam_aux_find_bad_array(const BamRecord* rec) {
    if (rec->l_qseq < 0) return nullptr;
    // The byte scan can give a false alarm, for instance for a 'B' within text, and the walk then
    // decides. It cannot miss an array, because the type byte itself would match.
    const uint8_t* begin = auxBegin(rec);
    const uint8_t* end = dataEnd(rec);
    // The BAM reader asks this of every record: most hold no array at all.
    return mayHoldArray(begin, end) ? findBadArray(begin, end) : nullptr;
}

AuxDamage bam_aux_check(const BamRecord* rec, const uint8_t** field) {
    // *field is set as the walk advances and names the damaged field when something other than
    // kNone is returned. It stays unset here and when there are no aux bytes.
    if (rec->l_qseq < 0) return AuxDamage::kNone;
    const uint8_t* end = dataEnd(rec);
    for (const uint8_t* p = auxBegin(rec); p < end;) {
        *field = p;
        const size_t avail = size_t(end - p);
        // One or two bytes left over cannot form a field and count as damage, whereas walkAux just
        // stops there.
        if (avail < 3) return AuxDamage::kCutShort;
        size_t n;
        switch (const uint8_t size = kFormatAuxSize[p[2]]) {
            case 0:
                return AuxDamage::kUnknownType;
            case kAuxString: {
                const size_t len = strnlen(reinterpret_cast<const char*>(p + 3), avail - 3);
                if (len == avail - 3) return AuxDamage::kCutShort;
                n = 3 + len + 1;
                break;
            }
            case kAuxArray: {
                // The element type is checked as soon as its byte exists, so an array that is both
                // short and of unknown type is reported as unknown.
                if (avail >= 4 && bam_aux_array_element_size(p[3]) == 0)
                    return AuxDamage::kUnknownArrayType;
                if (avail < 8) return AuxDamage::kCutShort;
                // 64-bit arithmetic keeps a large count from wrapping below avail and passing as
                // complete.
                const uint64_t total =
                    8 + uint64_t(load32(p + 4)) * bam_aux_array_element_size(p[3]);
                if (total > avail) return AuxDamage::kCutShort;
                n = size_t(total);
                break;
            }
            default:
                n = 3 + size_t(size);
                if (n > avail) return AuxDamage::kCutShort;
        }
        p += n;
    }
    return AuxDamage::kNone;
}

void bam_aux_list(const BamRecord* rec, std::vector<uint8_t*>& list) {
    // clear keeps the capacity, so a list reused across records soon stops allocating. The entries
    // point at the tags and become stale when the record's buffer changes.
    list.clear();
    walkAux(rec, [&](const uint8_t* p, size_t) {
        list.push_back(const_cast<uint8_t*>(p));
        return true;
    });
}

// Widens any of the six integer types. Null and other types give 0, so a caller that must tell a
// missing value from a real 0 has to look at the type itself.
int32_t bam_aux_to_int(const uint8_t* type) {
    if (!type) return 0;
    const uint8_t* v = type + 1;
    switch (type[0]) {
        case 'C':
            return v[0];
        case 'c':
            return int8_t(v[0]);
        case 'S': {
            uint16_t x;
            std::memcpy(&x, v, 2);
            return x;
        }
        case 's': {
            int16_t x;
            std::memcpy(&x, v, 2);
            return x;
        }
        case 'I':
        case 'i':
            // Both 32-bit types share the same bits, so an 'I' of 4294967295 comes back as -1.
            return int32_t(load32(v));
        default:
            return 0;
    }
}

char bam_aux_to_char(const uint8_t* type) {
    return type && type[0] == 'A' ? char(type[1]) : 0;
}

// The text is not copied: the pointer goes into the record and lasts until its buffer moves or the
// field is changed.
const char* bam_aux_to_string(const uint8_t* type) {
    return type && (type[0] == 'Z' || type[0] == 'H') ? reinterpret_cast<const char*>(type + 1)
                                                      : nullptr;
}

float bam_aux_to_float(const uint8_t* type) {
    float x = 0;
    // There is no conversion between types: a 'd' or integer field gives 0 here, and
    // bam_aux_to_double likewise takes just 'd'.
    if (type && type[0] == 'f') std::memcpy(&x, type + 1, 4);
    return x;
}

double bam_aux_to_double(const uint8_t* type) {
    double x = 0;
    if (type && type[0] == 'd') std::memcpy(&x, type + 1, 8);
    return x;
}

int bam_aux_format(char* buf, size_t size, const uint8_t* tag) {
    // The return value is the full length of the text without NUL even when buf is too small, so a
    // call with null and size 0 measures, as bam_record_dump does.
    int n = formatAux(
        tag, [&](const char* fmt, auto... args) { return std::snprintf(buf, size, fmt, args...); });
    if (n >= 0) return n;
    if (size) buf[0] = 0;
    return 0;
}

// Writes without a bound, so buf must have room for the text and its NUL; bam_aux_format with size
// 0 tells the length.
int bam_aux_sprint(char* buf, const uint8_t* tag) {
    int n = formatAux(
        tag, [&](const char* fmt, auto... args) { return std::sprintf(buf, fmt, args...); });
    if (n >= 0) return n;
    buf[0] = 0;
    return 0;
}

// --- headers ---

BamHeader* bam_header_dup(const BamHeader* h) {
    if (!h) return nullptr;
    // Zeroed memory makes every pointer null from the start, so bam_header_clear can undo a copy
    // that failed at any point.
    auto* d = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
    if (!d) return nullptr;
    bool ok = true;
    if (h->target_name && h->n_targets > 0) {
        size_t n = size_t(h->n_targets);
        d->target_name = static_cast<char**>(std::calloc(n, sizeof(char*)));
        d->target_len = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
        ok = d->target_name && d->target_len;
        // The count is set once both arrays exist. Names not yet copied are null, which free
        // accepts, so clearing after a failed strdup is well defined.
        d->n_targets = ok ? h->n_targets : 0;
        for (size_t k = 0; ok && k < n; ++k) {
            d->target_name[k] = h->target_name[k] ? strdup(h->target_name[k]) : nullptr;
            // A null name in the source is copied as null; just a null result for a real name is a
            // failure.
            ok = d->target_name[k] || !h->target_name[k];
        }
        if (ok && h->target_len)
            std::memcpy(d->target_len, h->target_len, n * sizeof(uint32_t));
        else if (ok)
            std::memset(d->target_len, 0, n * sizeof(uint32_t));
    } else if (h->target_name) {
        // Zero references, but an array all the same: compare tells them apart.
        d->target_name = static_cast<char**>(std::calloc(1, sizeof(char*)));
        ok = d->target_name != nullptr;
    }
    if (ok) {
        // The copy gets a text buffer even when the source has none, with a NUL added beyond
        // l_text so that it can be read as a string.
        d->text = static_cast<char*>(std::malloc(size_t(h->l_text) + 1));
        ok = d->text != nullptr;
        if (ok) {
            if (h->l_text && h->text)
                std::memcpy(d->text, h->text, h->l_text);
            else if (h->l_text)
                std::memset(d->text, 0, h->l_text);
            d->text[h->l_text] = 0;
            d->l_text = h->l_text;
        }
    }
    if (!ok) {
        bam_header_clear(d);
        std::free(d);
        return nullptr;
    }
    return d;
}

// Frees what the header owns and zeroes it, so a second call does nothing. The struct itself stays
// with the caller, as in bam_header_dup, which frees it separately.
void bam_header_clear(BamHeader* h) {
    if (!h) return;
    if (h->target_name) {
        for (int32_t k = 0; k < h->n_targets; ++k) std::free(h->target_name[k]);
    }
    std::free(h->target_name);
    std::free(h->target_len);
    std::free(h->text);
    *h = BamHeader{};
}

int bam_header_compare(const BamHeader* a, const BamHeader* b) {
    // A header without a name array is treated like a null one: two such are equal, and one sorts
    // before a header that has the array. The header text is not compared.
    bool na = a && a->target_name, nb = b && b->target_name;
    if (!na || !nb) return na == nb ? 0 : (na ? 1 : -1);
    if (a->n_targets != b->n_targets) return clampToInt(int64_t(a->n_targets) - b->n_targets);
    for (int32_t k = 0; k < a->n_targets; ++k) {
        // A missing length array counts as all zeros. For each reference the length decides before
        // the name, and the first difference ends the comparison.
        int32_t la = a->target_len ? int32_t(a->target_len[k]) : 0;
        int32_t lb = b->target_len ? int32_t(b->target_len[k]) : 0;
        if (la != lb) return clampToInt(int64_t(la) - lb);
        const char* sa = a->target_name[k] ? a->target_name[k] : "";
        const char* sb = b->target_name[k] ? b->target_name[k] : "";
        if (int r = std::strcmp(sa, sb)) return r;
    }
    return 0;
}

}  // namespace plx
