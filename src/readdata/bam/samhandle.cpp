/*
 * Turns SAM text into BAM's binary headers and records. SAMHandle reads lines with getline,
 * gathers runs of '@' lines into a SamHeader and hands each other line to parseSamRecord, or to
 * the caller through readLine. parseSamRecord goes through the columns from left to right,
 * building the variable-length bytes in a per-thread buffer and the fixed fields in a local core,
 * and copies both into the caller's record at the end. In the reader, lineLength carries the state
 * between calls: a line that was read but not consumed stays pending, which is how the first
 * record after a header is kept.
 */
#include "readdata/bam/samhandle.h"

#include "readdata/bam/cigar.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/alloc.h"
#include "base/check.h"
#include "base/errorformat.h"

namespace plx {

namespace {

constexpr const char* kParseError = "SAM parsing error";


// Base letters in either case; anything else is N.
constexpr std::array<uint8_t, 256> makeBaseCodes() {
    std::array<uint8_t, 256> t{};
    for (auto& c : t) c = 15;
    for (int k = 0; k < 16; ++k) {
        char c = kBAMSeqLetters[k];
        t[uint8_t(c)] = uint8_t(k);
        // Only letters have a lower-case twin; a symbol in the table keeps its single entry.
        if (c >= 'A' && c <= 'Z') t[uint8_t(c - 'A' + 'a')] = uint8_t(k);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kBaseCode = makeBaseCodes();

inline bool isDigit(char c) {
    // Characters below '0' wrap to large values in the cast, so one comparison checks both ends of
    // the range.
    return uint8_t(c - '0') <= 9;
}

// A signed decimal filling all of [b, e). Magnitudes beyond 2^40 (more than
// any field holds) are rejected rather than overflowing.
bool parseDecimal(const char* b, const char* e, int64_t& out) {
    bool negative = false;
    if (b < e && (*b == '-' || *b == '+')) negative = *b++ == '-';
    // Catches an empty range as well as a lone sign.
    if (b == e) return false;
    uint64_t v = 0;
    for (; b < e; ++b) {
        if (!isDigit(*b)) return false;
        v = v * 10 + uint64_t(*b - '0');
        // Tested after each digit, so v is at most 2^40 before the next multiplication and cannot
        // overflow 64 bits.
        if (v > (uint64_t(1) << 40)) return false;
    }
    out = negative ? -int64_t(v) : int64_t(v);
    return true;
}

// When the number parses but lies outside [lo, hi], out has already been overwritten, so a caller
// must not use it after false.
bool parseDecimalIn(const char* b, const char* e, int64_t lo, int64_t hi, int64_t& out) {
    return parseDecimal(b, e, out) && out >= lo && out <= hi;
}

// FLAG chooses its base as C does: "0x" hexadecimal, a leading 0 octal.
bool parseFlag(const char* b, const char* e, uint32_t& out) {
    unsigned base = 10;
    // A lone "0" has no second character and stays decimal. "020" and "0x10" both give 16, while
    // "0x" has nothing left and fails below.
    if (e - b > 1 && b[0] == '0') {
        base = 8;
        ++b;
        if (*b == 'x' || *b == 'X') {
            base = 16;
            ++b;
        }
    }
    if (b == e) return false;
    uint32_t v = 0;
    for (; b < e; ++b) {
        unsigned d = isDigit(*b)                                ? unsigned(*b - '0')
                     : (*b | 0x20) >= 'a' && (*b | 0x20) <= 'f' ? unsigned((*b | 0x20) - 'a' + 10)
                                                                : 99;
        // The 99 given to other characters exceeds all three bases, so they fail here together
        // with digits too large for the base, such as 8 in octal.
        if (d >= base) return false;
        v = v * base + d;
        // Stopping beyond 16 bits keeps v * base within 32 bits and lets the caller narrow the
        // result without loss.
        if (v > 0xFFFF) return false;
    }
    out = v;
    return true;
}

// strtof/strtod over all of [b, e), which ends at a tab, comma or NUL.
template <class T>
bool parseReal(const char* b, const char* e, T& out) {
    // strtof and strtod skip leading white space themselves, so " 1.5" would pass without this
    // test.
    if (b == e || *b == ' ' || *b == '\t') return false;
    char* stop;
    if constexpr (sizeof(T) == sizeof(float))
        out = std::strtof(b, &stop);
    else
        out = std::strtod(b, &stop);
    // Trailing characters make the conversion stop early: "1.5x" ends at the x and is refused.
    return stop == e;
}

// Record bytes are assembled here, one buffer per thread, reused.
struct Scratch {
    uint8_t* buf = nullptr;
    size_t len = 0;
    size_t cap = 0;

    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(buf); }

    // Returns the start of n uninitialised bytes at the end of the buffer. The pointer holds only
    // until the next append, which may move the buffer.
    uint8_t* append(size_t n) {
        if (n > cap - len) {
            // Capacity doubles until the request fits: with 1000 of 1024 bytes used, 2000 more
            // take it through 2048 to 4096.
            size_t c = cap ? cap : 1024;
            while (c - len < n) c <<= 1;
            buf = static_cast<uint8_t*>(checkedRealloc(buf, c));
            cap = c;
        }
        uint8_t* p = buf + len;
        len += n;
        return p;
    }
    // Nothing to copy leaves a still unallocated buffer null, which memcpy
    // may not be given.
    void put(const void* src, size_t n) {
        if (n != 0) std::memcpy(append(n), src, n);
    }
    template <class T>
    void putValue(T v) {
        // Stores the bytes as they lie in memory. BAM is little-endian, and the static_assert in
        // packBases holds the host to that.
        put(&v, sizeof v);
    }
    void putTag(const char* tag, char type) {
        uint8_t* p = append(3);
        p[0] = uint8_t(tag[0]);
        p[1] = uint8_t(tag[1]);
        p[2] = uint8_t(type);
    }
};

// Cuts [p, end) at the next tab into [b, e); false past the last field.
inline bool nextField(const char*& p, const char* end, const char*& b, const char*& e) {
    // After the last field p is end + 1. A line ending in a tab leaves p == end first, so its
    // empty last field is still delivered once.
    if (p > end) return false;
    b = p;
    auto* tab = static_cast<const char*>(std::memchr(p, '\t', size_t(end - p)));
    e = tab ? tab : end;
    p = e + 1;
    return true;
}

inline bool isText(const char* b, const char* e, const char* text) {
    size_t n = std::strlen(text);
    return size_t(e - b) == n && std::memcmp(b, text, n) == 0;
}

// Appends the values of a B array of subtype sub, text [b, e) = ",v,v...".
bool putArrayValues(Scratch& s, char sub, const char* b, const char* e) {
    // Unsigned subtypes keep lo at 0, and 'f' uses neither limit. parseAux has already refused a
    // subtype without an element size.
    int64_t lo = 0, hi = 0;
    switch (sub) {
        case 'c':
            lo = INT8_MIN, hi = INT8_MAX;
            break;
        case 'C':
            hi = UINT8_MAX;
            break;
        case 's':
            lo = INT16_MIN, hi = INT16_MAX;
            break;
        case 'S':
            hi = UINT16_MAX;
            break;
        case 'i':
            lo = INT32_MIN, hi = INT32_MAX;
            break;
        case 'I':
            hi = UINT32_MAX;
            break;
        default:
            break;
    }
    const size_t size = bam_aux_array_element_size(uint8_t(sub));
    while (b < e) {
        // Only the first round can fail here, on text directly after the subtype letter; later
        // rounds start at a comma found below.
        if (*b != ',') return false;
        const char* vb = ++b;
        auto* comma = static_cast<const char*>(std::memchr(b, ',', size_t(e - b)));
        const char* ve = comma ? comma : e;
        if (sub == 'f') {
            float f;
            // A trailing comma leaves an empty last value, which fails here or in parseDecimalIn.
            if (!parseReal(vb, ve, f)) return false;
            s.putValue(f);
        } else {
            int64_t v;
            if (!parseDecimalIn(vb, ve, lo, hi, v)) return false;
            // The range check has made these casts lossless; a negative value keeps its two's
            // complement bytes, so -1 of subtype 'c' is stored as 0xFF.
            if (size == 1)
                s.putValue(uint8_t(v));
            else if (size == 2)
                s.putValue(uint16_t(v));
            else
                s.putValue(uint32_t(v));
        }
        b = ve;
    }
    return true;
}

// The packed byte of every two-letter pair, indexed by the pair's two bytes
// as they lie in memory (little-endian host: the first letter is the low
// byte).
const std::array<uint8_t, 65536> kBasePairCode = [] {
    // With BAM's codes 1 for A and 2 for C, the text "AC" is read as 0x4341 and finds 0x12 there.
    std::array<uint8_t, 65536> t{};
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            t[size_t(b << 8 | a)] = uint8_t(kBaseCode[a] << 4 | kBaseCode[b]);
    return t;
}();

// Two 4-bit codes per byte, the earlier base in the high nibble.
void packBases(const char* __restrict text, int64_t n, uint8_t* __restrict out) {
    static_assert(std::endian::native == std::endian::little);
    const int64_t pairs = n / 2;
    for (int64_t j = 0; j < pairs; ++j) {
        uint16_t pair;
        // memcpy because text may start at an odd address, where reading through a uint16_t
        // pointer is not allowed.
        std::memcpy(&pair, text + 2 * j, 2);
        out[j] = kBasePairCode[pair];
    }
    // An odd last base has no partner; it takes the high nibble and the low one stays zero.
    if (n & 1) out[pairs] = uint8_t(kBaseCode[uint8_t(text[n - 1])] << 4);
}

// Each byte less 33, eight at a time: the high bits are set aside so that no
// borrow crosses into the next byte.
void copyQualities(const char* __restrict text, int64_t n, uint8_t* __restrict out) {
    constexpr uint64_t kHigh = 0x8080808080808080ull, kOffset = 0x2121212121212121ull;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, text + i, 8);
        // The xor puts back the top bit that a plain subtraction would give. For 'I', 0x49 becomes
        // 0xC9, less 0x21 is 0xA8; the right-hand term is (0x49 ^ 0xDE) & 0x80 = 0x80, and the
        // result is 0x28, quality 40.
        x = ((x | kHigh) - kOffset) ^ ((x ^ ~kOffset) & kHigh);
        std::memcpy(out + i, &x, 8);
    }
    for (; i < n; ++i) out[i] = uint8_t(text[i] - 33);
}

// The record as parsed so far: core fields of completed parts and the number
// of scratch bytes they occupy.
struct Progress {
    BamRecord core{};
    // Moves forward together with the core length that covers the new bytes (l_qname, n_cigar,
    // l_qseq or l_aux), so a record cut off at this point is consistent.
    size_t committed = 0;
};

// Starts with p at the first optional field, or beyond end when there is none, which returns null
// at once. Each field is committed by itself, so an error keeps the fields before the bad one.
const char* parseAux(const char*& p, const char* end, Scratch& s, Progress& done) {
    const size_t auxStart = done.committed;
    const char *b, *e;
    while (nextField(p, end, b, e)) {
        // Two tag letters, a colon, the type and another colon make five characters; the value
        // starts after them.
        if (e - b < 5) return "SAM parsing error: Incomplete aux field";
        const char type = b[3];
        // Z and H may hold empty text, and a B array may be empty; every other
        // type needs a value.
        if (e - b == 5 && type != 'Z' && type != 'H') {
            return type == 'B' ? "SAM parsing error: Incomplete B-typed aux field"
                               : "SAM parsing error: Incomplete aux field";
        }
        const char* vb = b + 5;
        switch (type) {
            case 'A':
            case 'a':
            case 'C':
            case 'c':
                s.putTag(b, 'A');
                s.putValue(*vb);
                break;
            case 'i':
            case 'I': {
                int64_t v;
                // SAM writes integers of all widths as type i, so the range spans both signed and
                // unsigned 32 bits. The narrowest BAM type that fits is chosen, unsigned for
                // values from zero up: -5 becomes 'c', -200 's', 200 'C', 300 'S' and 70000 'I'.
                if (!parseDecimalIn(vb, e, INT32_MIN, UINT32_MAX, v)) return kParseError;
                if (v < 0) {
                    if (v >= INT8_MIN) {
                        s.putTag(b, 'c');
                        s.putValue(int8_t(v));
                    } else if (v >= INT16_MIN) {
                        s.putTag(b, 's');
                        s.putValue(int16_t(v));
                    } else {
                        s.putTag(b, 'i');
                        s.putValue(int32_t(v));
                    }
                } else if (v < 256) {
                    s.putTag(b, 'C');
                    s.putValue(uint8_t(v));
                } else if (v <= 65535) {
                    s.putTag(b, 'S');
                    s.putValue(uint16_t(v));
                } else {
                    s.putTag(b, 'I');
                    s.putValue(uint32_t(v));
                }
                break;
            }
            case 'f': {
                float f;
                if (!parseReal(vb, e, f)) return kParseError;
                s.putTag(b, 'f');
                s.putValue(f);
                break;
            }
            case 'd': {
                double d;
                if (!parseReal(vb, e, d)) return kParseError;
                s.putTag(b, 'd');
                s.putValue(d);
                break;
            }
            case 'Z':
            case 'H':
                s.putTag(b, type);
                s.put(vb, size_t(e - vb));
                // BAM text values include their terminator. '\0' has type char in C++, so exactly
                // one byte is added.
                s.putValue('\0');
                break;
            case 'B': {
                const char sub = vb[0];
                if (!bam_aux_array_element_size(uint8_t(sub)))
                    return "SAM parsing error: Unrecognized type";
                int32_t count = 0;
                // BAM stores the count ahead of the values, so it must be known before they are
                // parsed. Each value follows a comma: "c,1,2,3" counts 3.
                for (const char* q = vb + 1; q < e; ++q) count += *q == ',';
                s.putTag(b, 'B');
                s.putValue(sub);
                s.putValue(count);
                if (!putArrayValues(s, sub, vb + 1, e)) return kParseError;
                break;
            }
            default:
                return "SAM parsing error: Unrecognized type";
        }
        done.committed = s.len;
        done.core.l_aux = int32_t(s.len - auxStart);
    }
    return nullptr;
}

// Parses the line [line, end) into the scratch bytes; null or the error text.
const char* parseFields(const SamHeader* header, const char* line, const char* end, Scratch& s,
                        Progress& done) {
    // Name, CIGAR, bases, qualities and aux fields follow each other in BAM's data just as their
    // columns do in SAM, so one pass can append them in place.
    BamRecord& c = done.core;
    const char* p = line;
    const char *b, *e;

    // QNAME: l_qname is 8 bits wide, NUL included.
    if (!nextField(p, end, b, e) || e - b > 254) return kParseError;
    s.put(b, size_t(e - b));
    s.putValue('\0');
    c.l_qname = uint8_t(e - b + 1);
    done.committed = s.len;

    uint32_t flag;
    if (!nextField(p, end, b, e) || !parseFlag(b, e, flag)) return kParseError;
    c.flag = uint16_t(flag);

    if (!nextField(p, end, b, e)) return kParseError;
    c.tid = -1;
    if (!isText(b, e, "*")) {
        // Only a named reference needs the dictionary; a record with "*" parses without a header.
        if (!header || header->names.empty()) return "SAM parsing error: Missing SAM header";
        const SAMReference* ref = samNameLookup(header, std::string_view(b, size_t(e - b)));
        if (ref && ref->index >= 0) {
            c.tid = ref->index;
        } else {
            PLX_PRINT_ERROR(
                "SAM parsing warning: Unrecognized reference name; treated as unmapped\n");
        }
    }

    int64_t v;
    // SAM counts positions from 1 and BAM from 0. The lower bound is one above INT32_MIN so that v
    // - 1 still fits; position 0, meaning none, becomes -1.
    if (!nextField(p, end, b, e) || !parseDecimalIn(b, e, int64_t(INT32_MIN) + 1, INT32_MAX, v))
        return kParseError;
    c.pos = int32_t(v - 1);
    if (c.pos < 0 && c.tid >= 0) {
        PLX_PRINT_ERROR(
            "SAM parsing warning: Mapped query cannot have zero coordinate; treated as unmapped\n");
        c.tid = -1;
    }
    // Must follow both corrections of tid above: a record lacking a reference or a position gets
    // the unmapped bit whatever its FLAG column said.
    if (c.pos < 0 || c.tid < 0) c.flag |= kBAMFlagUnmapped;

    if (!nextField(p, end, b, e) || !parseDecimalIn(b, e, 0, 255, v)) return kParseError;
    c.mapq = uint8_t(v);

    if (!nextField(p, end, b, e) || b == e) return kParseError;
    int64_t refLength = 0, queryLength = 0;
    if (isText(b, e, "*")) {
        if (!(c.flag & kBAMFlagUnmapped))
            PLX_PRINT_ERROR(
                "SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n");
        c.flag |= kBAMFlagUnmapped;
    } else {
        size_t ops = 0;
        // Each non-digit counts as one operator, so all words can be reserved by a single append
        // and the pointer stays good throughout the loop.
        for (const char* q = b; q < e; ++q) ops += !isDigit(*q);
        // The count has to fit the 16 bits of n_cigar.
        if (ops > 65535) return "SAM parsing error: Too many CIGAR operations";
        uint8_t* words = s.append(4 * ops);
        int n = 0;
        for (const char* q = b; q < e; ++q) {
            const char* digits = q;
            uint32_t len = 0;
            for (; q < e && isDigit(*q); ++q) {
                // len is at most 0x0FFFFFFF before this step, so ten times that plus a digit still
                // fits 32 bits.
                len = len * 10 + uint32_t(*q - '0');
                if (len > 0x0FFFFFFF) return kParseError;  // 28 bits of a CIGAR word
            }
            // A number without an operator, as at the end of "10M5", reaches e and gives -1. It
            // returns before writing a word for which no room was reserved.
            int op = q < e ? cigarOpCodes[uint8_t(*q)] : -1;
            if (op < 0) return "SAM parsing error: Unrecognized CIGAR operator";
            // An operator without a length, as in "M" or "10MI", is an error; it is not read as
            // zero.
            if (q == digits) return kParseError;
            // The words follow a name of any length and so may be unaligned, which rules out
            // storing through a uint32_t pointer.
            bam_cigar_set_word(words, n++, cigarElement(len, uint32_t(op)));
        }
        c.n_cigar = uint16_t(n);
        // The two lengths differ by operator: "5S10M2D3I" spans 12 reference bases (10 + 2) and 18
        // query bases (5 + 10 + 3).
        refLength = cigarReferenceLength(words, size_t(n));
        queryLength = cigarQueryLength(words, size_t(n));
    }
    // The range is half open: POS 100 with "50M" gives 99 to 149. A record without CIGAR
    // operations counts as one base long.
    c.bin = uint16_t(bam_reg2bin(c.pos, c.pos + (c.n_cigar ? refLength : 1)));
    done.committed = s.len;

    if (!nextField(p, end, b, e)) return kParseError;
    c.mtid = -1;
    if (isText(b, e, "=")) {
        // Copies tid after the corrections above, so when the read lost its reference the mate
        // gets -1 too.
        c.mtid = c.tid;
    } else if (!isText(b, e, "*") && header) {
        const SAMReference* ref = samNameLookup(header, std::string_view(b, size_t(e - b)));
        // An unknown mate name, unlike an unknown RNAME, passes without a message and leaves mtid
        // at -1.
        if (ref) c.mtid = ref->index;
    }
    if (!nextField(p, end, b, e) || !parseDecimalIn(b, e, int64_t(INT32_MIN) + 1, INT32_MAX, v))
        return kParseError;
    c.mpos = int32_t(v - 1);
    if (c.mpos < 0 && c.mtid >= 0) {
        PLX_PRINT_ERROR(
            "SAM parsing warning: Mapped mate cannot have zero coordinate; treated as unmapped\n");
        c.mtid = -1;
    }
    if (!nextField(p, end, b, e) || !parseDecimalIn(b, e, INT32_MIN, INT32_MAX, v))
        return kParseError;
    c.isize = int32_t(v);

    if (!nextField(p, end, b, e)) return kParseError;
    int64_t lQseq = 0;
    if (!isText(b, e, "*")) {
        lQseq = e - b;
        // Compared only when both columns are present; a "*" in either one skips the test.
        if (c.n_cigar && queryLength != lQseq)
            return "SAM parsing error: CIGAR and query sequence are of different length";
        // Rounded up to whole bytes: 5 bases take 3.
        packBases(b, lQseq, s.append(size_t(lQseq + 1) / 2));
    }
    if (!nextField(p, end, b, e)) return kParseError;
    // Space is taken before QUAL has been checked. If the length test below fails, bases and
    // qualities are both left uncommitted, because l_qseq is set only after the two are done.
    uint8_t* qual = s.append(size_t(lQseq));
    // A single "*" means absent even for a read of one base, where it could also be quality 9. BAM
    // marks absent qualities with 0xFF bytes.
    if (isText(b, e, "*")) {
        std::memset(qual, 0xFF, size_t(lQseq));
    } else {
        if (e - b != lQseq) return "SAM parsing error: SEQ and QUAL are of different length";
        copyQualities(b, lQseq, qual);
    }
    c.l_qseq = int32_t(lQseq);
    done.committed = s.len;

    return parseAux(p, end, s, done);
}

// Copies the core of from and n bytes of data into record.
void fillRecord(BamRecord* record, const BamRecord& from, const uint8_t* data, size_t n) {
    if (!bam_reserve_data(record, int64_t(n))) throwOutOfMemory();
    // The struct assignment below overwrites data and m_data with those of from. The record's own
    // buffer and capacity are saved here and restored after it, or the buffer would be lost.
    uint8_t* buf = record->data;
    int32_t cap = record->m_data;
    *record = from;
    record->data = buf;
    record->m_data = cap;
    record->data_len = int32_t(n);
    if (n) std::memcpy(record->data, data, n);
}

}  // namespace

size_t SAMNameHash::operator()(std::string_view name) const noexcept {
    uint64_t h = 0;
    // The cast gives bytes above 127 the same hash whether char is signed or not.
    for (char c : name) h = h * 131 + uint8_t(c);
    return size_t(h);
}

SamHeader::~SamHeader() {
    bam_header_clear(bamHeader);
    // The struct itself came from checkedCalloc, hence free and not delete.
    std::free(bamHeader);
}

// header must not be null. The result points into the map and lives no longer than the header.
const SAMReference* samNameLookup(const SamHeader* header, std::string_view name) {
    auto it = header->names.find(name);
    return it == header->names.end() ? nullptr : &it->second;
}

std::unique_ptr<SamHeader> parseSamHeaderText(const char* text, size_t length) {
    auto sam = std::make_unique<SamHeader>();
    auto* bh = static_cast<BamHeader*>(checkedCalloc(1, sizeof(BamHeader)));
    // Handed over at once, so that an exception from a bad @SQ line below also frees the partly
    // built header.
    sam->bamHeader = bh;
    bh->text = static_cast<char*>(checkedMalloc(length + 1));
    if (length) std::memcpy(bh->text, text, length);
    bh->text[length] = 0;
    bh->l_text = uint32_t(length);

    const char* const end = text + length;
    for (const char* ls = text; ls < end;) {
        auto* nl = static_cast<const char*>(std::memchr(ls, '\n', size_t(end - ls)));
        const char* le = nl ? nl : end;
        const char* next = nl ? nl + 1 : end;
        // Other lines add nothing to the dictionary but remain in the copied text.
        if (le - ls < 3 || std::memcmp(ls, "@SQ", 3) != 0) {
            ls = next;
            continue;
        }
        if (le - ls < 4 || ls[3] != '\t')
            PLX_THROW(std::runtime_error, "SAM header incorrect @SQ line: \"%s\"\n",
                      std::string(ls, size_t(std::min<ptrdiff_t>(4, le - ls))));
        const char *name = nullptr, *nameEnd = nullptr;
        int64_t len = -1;
        // q may equal le, which is an empty last field; fe + 1 then lies beyond le and ends the
        // loop.
        for (const char* q = ls + 4; q <= le;) {
            auto* tab = static_cast<const char*>(std::memchr(q, '\t', size_t(le - q)));
            const char* fe = tab ? tab : le;
            // The first SN wins, as does the first LN with a valid number; later ones are ignored.
            if (fe - q >= 3 && std::memcmp(q, "SN:", 3) == 0 && !name) {
                name = q + 3;
                nameEnd = fe;
            } else if (fe - q >= 3 && std::memcmp(q, "LN:", 3) == 0 && len < 0) {
                // A length that is no number or does not fit counts as missing.
                if (!parseDecimalIn(q + 3, fe, 0, UINT32_MAX, len)) len = -1;
            }
            q = fe + 1;
        }
        if (!name || len < 0)
            PLX_THROW(std::runtime_error, "SAM header incomplete @SQ line: \"%s\"\n",
                      std::string(ls, size_t(le - ls)));
        std::string key(name, size_t(nameEnd - name));
        if (sam->names.count(key)) {
            PLX_PRINT_ERROR("SAM header: duplicated sequence '%s'\n", key.c_str());
        } else {
            // Taken before the insertion, so indexes run 0, 1, 2 in @SQ order, and a skipped
            // duplicate leaves no gap.
            int32_t index = int32_t(sam->names.size());
            sam->names.emplace(std::move(key), SAMReference{uint32_t(len), index});
        }
        ls = next;
    }

    const size_t n = sam->names.size();
    if (n) {
        bh->target_name = static_cast<char**>(checkedCalloc(n, sizeof(char*)));
        bh->target_len = static_cast<uint32_t*>(checkedCalloc(n, sizeof(uint32_t)));
        bh->n_targets = int32_t(n);
        // The map iterates in no particular order; ref.index puts each name and length in its
        // place.
        for (const auto& [name, ref] : sam->names) {
            bh->target_name[ref.index] = strdup(name.c_str());
            if (!bh->target_name[ref.index]) throwOutOfMemory();
            bh->target_len[ref.index] = ref.length;
        }
    }
    return sam;
}

int parseSamRecord(const SamHeader* header, char* line, BamRecord* record) {
    thread_local Scratch scratch;
    scratch.len = 0;
    Progress done;

    size_t len = std::strlen(line);
    const char* error;
    // strlen stops at a NUL byte, so a line containing one is refused here as well, like a last
    // line without a newline. Nothing is committed then, and record receives an empty core.
    if (len == 0 || line[len - 1] != '\n') {
        error = "SAM parsing error: Incomplete line (without EOL)";
    } else {
        while (len > 0 && line[len - 1] == '\n') line[--len] = 0;
        error = parseFields(header, line, line + len, scratch, done);
        // fillRecord stores the total in the int32_t data_len.
        if (!error && scratch.len > size_t(INT32_MAX)) error = kParseError;
    }
    if (!error) {
        fillRecord(record, done.core, scratch.buf, scratch.len);
        return 1;
    }
    // Only completed parts are kept, so that the record's lengths add up.
    fillRecord(record, done.core, scratch.buf, done.committed);
    PLX_PRINT_ERROR("%s, at line starting as \"%s\"\n", error, line);
    return -2;
}

// --- SAMHandle ---

SAMHandle::SAMHandle(const char* path) : path(path) {}

SAMHandle::~SAMHandle() {
    close();
}

void SAMHandle::open(const char* mode) {
    PLX_ASSERT(strcmp(mode, "r") == 0);
    // Reopening drops the current header and any pending line first.
    if (file) close();
    // fclose in close() also closes descriptor 0, so "-" cannot simply be opened again afterwards.
    file = path == "-" ? fdopen(STDIN_FILENO, "r") : std::fopen(path.c_str(), "r");
    if (!file) PLX_THROW(std::runtime_error, "Failed to open %s: %s\n", path, strerror(errno));
    lineLength = 0;
}

// Ensures that a line is pending. Until a caller consumes it by setting lineLength to 0, repeated
// calls return true for the same line. End of input is kept as -1, so getline is not tried again.
bool SAMHandle::fetchLine() {
    if (lineLength > 0) return true;
    if (lineLength < 0 || !file) return false;
    ssize_t n = getline(&line, &lineCapacity, file);
    if (n < 0) {
        // getline returns -1 for end of file and for errors alike; ferror tells them apart.
        if (std::ferror(file))
            PLX_THROW(std::runtime_error, "Failed to read %s: %s\n", path, strerror(errno));
        lineLength = -1;
        return false;
    }
    if (n > INT32_MAX)
        PLX_THROW(std::runtime_error, "Failed to read %s: %s\n", path, "line too long");
    lineLength = int32_t(n);
    return true;
}

// Collects '@' lines up to the first record, the next @HD or the end of input. Without such lines
// the text is empty and the result is a header with no references.
std::unique_ptr<SamHeader> SAMHandle::readHeaderLines() {
    std::string text;
    bool hdSeen = false;
    // A header line already read (by readLine in mid-stream) opens the text.
    if (lineLength > 0 && line[0] == '@') {
        text.assign(line, size_t(lineLength));
        // Set whatever kind of line was carried over, so that an @HD after it counts as the start
        // of another header.
        hdSeen = true;
        lineLength = 0;
    }
    while (fetchLine()) {
        if (line[0] != '@') break;  // the first record stays pending
        if (std::strncmp(line, "@HD", 3) == 0) {
            // That @HD stays pending, and nextRecordLine comes back here with it as the first line
            // of its own text.
            if (hdSeen) break;  // the header of a following text
            hdSeen = true;
        }
        text.append(line, size_t(lineLength));
        lineLength = 0;
    }
    return parseSamHeaderText(text.data(), text.size());
}

// Makes h current with one reference, the handle's own. The mutex must be held, and a previous
// header must have been released.
void SAMHandle::enterHeader(std::unique_ptr<SamHeader> h) {
    SamHeader* raw = h.get();
    headerCache[raw->bamHeader] = CachedHeader{std::move(h), 1};
    header = raw;
}

// The last reference destroys the SamHeader and its BamHeader, so h must not be used afterwards.
// The mutex must be held.
void SAMHandle::releaseHeader(SamHeader* h) {
    auto it = headerCache.find(h->bamHeader);
    if (it != headerCache.end() && --it->second.references == 0) headerCache.erase(it);
}

int SAMHandle::readHeader() {
    if (header) return 0;
    // The input is read before the mutex is taken, so slow reading does not block others waiting
    // for it.
    std::unique_ptr<SamHeader> h = readHeaderLines();
    std::lock_guard<std::mutex> lock(mutex);
    enterHeader(std::move(h));
    return 0;
}

bool SAMHandle::takeHeader(std::unique_ptr<SamHeader> next) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!header) {
        enterHeader(std::move(next));
        return false;
    }
    const BamHeader* cur = header->bamHeader;
    const BamHeader* nb = next->bamHeader;
    // A tid is an index into the references, so records before and after the switch must share the
    // same list. Nothing has changed yet when this throws, and next is freed.
    if (bam_header_compare(cur, nb) != 0)
        PLX_THROW(std::runtime_error, "References used to generate SAM should be the same");
    // A repeated identical header, as in concatenated files, is dropped and the current one keeps
    // its address.
    if (cur->l_text == nb->l_text && std::memcmp(cur->text, nb->text, cur->l_text) == 0)
        return false;
    // cur points into the header released here and must not be used below.
    releaseHeader(header);
    enterHeader(std::move(next));
    return true;
}

// Serves both read and readLine. Headers between records are taken in turn until a record line is
// found. After a stop at a new header, the record behind it is still pending and comes with the
// next call.
char* SAMHandle::nextRecordLine(int* length, bool stopAtNewHeader) {
    for (;;) {
        if (!fetchLine()) return nullptr;
        if (line[0] != '@') break;
        // takeHeader comes first in the condition because it must run even when no stop is wanted.
        // It returns false for the very first header, so input read without readHeader does not
        // stop there.
        if (takeHeader(readHeaderLines()) && stopAtNewHeader) return nullptr;
    }
    *length = lineLength;
    // Marks the line as consumed; its text stays in the buffer until the next getline.
    lineLength = 0;
    return line;
}

char* SAMHandle::readLine(int* length) {
    return nextRecordLine(length, true);
}

int SAMHandle::read(BamRecord** record) {
    int length;
    char* text = nextRecordLine(&length, false);
    if (!text) return -1;
    // A record allocated here belongs to the caller, also when parsing then returns -2.
    if (!*record) {
        *record = static_cast<BamRecord*>(checkedCalloc(1, sizeof(BamRecord)));
    }
    // header is still null if no '@' line was met and readHeader was not called; records naming a
    // reference then fail.
    return parseSamRecord(header, text, *record);
}

// Can be called repeatedly, as happens when the destructor follows an explicit close: each member
// is reset, and a second pass finds nothing to free.
void SAMHandle::close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (header) releaseHeader(header);
        header = nullptr;
        // The handle's own reference was the last one, so the cache must be empty now.
        PLX_ASSERT(headerCache.empty());
    }
    if (file) std::fclose(file);
    file = nullptr;
    // getline allocates with malloc; the null pointer and zero capacity let it start afresh after
    // the next open.
    std::free(line);
    line = nullptr;
    lineCapacity = 0;
    lineLength = 0;
}

}  // namespace plx
