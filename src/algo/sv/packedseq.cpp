// Packing, decoding and complementing of point bases.
#include "algo/sv/packedseq.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace plx {

namespace {

// Packs the clip and anchor of a breakpoint at two bits a base and turns them back into text.
// packPointBases takes zeroed words from the arena and writes the clip first, with both parts
// reversed and complemented for an 'R' point; leftPart and rightPart reverse that, so callers get
// the bases in the direction they were given. The points hold bare pointers into the arena, which
// must therefore outlive them. The text helpers for complementing and shifted comparison work on
// plain strings.
std::vector<uint16_t> makeReverseComplementTable() {
    std::vector<uint16_t> table(65536);
    for (uint32_t x = 0; x < 65536; ++x) {
        uint32_t v = 0;
        for (int j = 0; j < 8; ++j) v |= (3u - ((x >> (2 * (7 - j))) & 3u)) << (2 * j);
        table[x] = uint16_t(v);
    }
    return table;
}

// The codes are laid out so that 3 - code is the complement: A 0 with T 3, C 1 with G 2. Lower
// case and N give -1.
int baseCode(char c) {
    switch (c) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return -1;
    }
}

// The complement of c, or -1 after reporting it when it is no base.
int complementLetter(char c) {
    switch (c) {
        case 'A': return 'T';
        case 'T': return 'A';
        case 'C': return 'G';
        case 'G': return 'C';
        case 'N': return 'N';
        default: std::fprintf(stderr, "unrecognized base %c\n", c); return -1;
    }
}

}  // namespace

// Filled during static initialization, so static initializers in other source files must not rely
// on it.
const std::vector<uint16_t> reverseComplementTable = makeReverseComplementTable();

int svPrefixCode(const std::string& prefix) {
    static const std::map<std::string, int> codes = {{"RS", 0}, {"DS", 1}, {"IS", 2}, {"DD", 3},
                                                     {"ID", 4}, {"FS", 5}, {"FD", 6}};
    const auto it = codes.find(prefix);
    return it == codes.end() ? -1 : it->second;
}

BASE_BIN_TYPE* PackedSeqArena::take(size_t words) {
    BASE_BIN_TYPE* out;
    // The test is strict, so a request that would exactly fill the block opens a new one. A
    // request above blockWords gets a block of its own size. Earlier pointers stay valid, as
    // growing the vector moves only the owners of the blocks.
    if (!blocks.empty() && used + words < blockWords) {
        out = blocks.back().get() + used;
        used += words;
    } else {
        const size_t size = std::max(words, blockWords);
        blocks.push_back(std::make_unique<BASE_BIN_TYPE[]>(size));
        out = blocks.back().get();
        used = words;
    }
    // packPointBases ORs its codes into these words, so they must start at zero.
    std::fill(out, out + words, BASE_BIN_TYPE(0));
    return out;
}

void packPointBases(PointMtStruct& point, const std::string& alt, const std::string& ref,
                    PackedSeqArena& arena) {
    // Lengths are kept in 16 bits, so each part may have at most 65535 bases.
    point.rightLen = uint16_t(ref.size());
    point.leftLen = uint16_t(alt.size());
    const size_t n = size_t(point.leftLen) + point.rightLen;
    // Rounds up to whole bytes, then to words of 8 bytes: 33 bases need 9 bytes and so 2 words.
    const size_t words = ((n + 3) / 4 + 7) / 8;
    BASE_BIN_TYPE* w = arena.take(words);
    point.bases = w;
    const bool forward = point.side == 'L';
    size_t k = 0;
    auto put = [&](char c) {
        int code = baseCode(c);
        if (code < 0) {
            std::fprintf(stderr, "Invalid base %c\n", c);
            // Set before the flip below, so an invalid base reads back as T on either side.
            code = 3;
        }
        if (!forward) code = 3 - code;
        w[k / BASE_PER_DATA] |= BASE_BIN_TYPE(code) << (2 * (k % BASE_PER_DATA));
        ++k;
    };
    const std::string_view a(alt.data(), point.leftLen), r(ref.data(), point.rightLen);
    if (forward) {
        for (char c : a) put(c);
        for (char c : r) put(c);
    } else {
        // Each part is turned by itself and the clip stays in front: alt AC with ref GT is stored
        // as GT followed by AC.
        for (size_t i = a.size(); i-- > 0;) put(a[i]);
        for (size_t i = r.size(); i-- > 0;) put(r[i]);
    }
}

namespace {

std::string decode(const BASE_BIN_TYPE* words, size_t from, size_t n) {
    std::string s(n, 'A');
    for (size_t i = 0; i < n; ++i) s[i] = packedBaseAt(words, from + i);
    return s;
}

}  // namespace

std::string leftPart(const PointMtStruct& point) {
    std::string s = decode(point.bases, 0, point.leftLen);
    return point.side == 'R' ? reverseComplementString(s) : s;
}

std::string rightPart(const PointMtStruct& point) {
    std::string s = decode(point.bases, point.leftLen, point.rightLen);
    return point.side == 'R' ? reverseComplementString(s) : s;
}

void decodePackedRange(int32_t maxCount, const BASE_BIN_TYPE* words, int32_t end, int32_t start,
                       int32_t extra, bool rcFirst, bool rcSecond, std::string& out1,
                       std::string& out2, int32_t baseOffset) {
    out1.clear();
    out2.clear();
    if (maxCount <= 0) return;
    // The sum is done unsigned, where wrapping is defined. With end 40, extra 5, start 10 and
    // maxCount 100, n is 35.
    const int32_t n = std::min(maxCount, int32_t(uint32_t(end) + uint32_t(extra) - uint32_t(start)));
    if (n <= 0) return;
    const std::string s = decode(words, size_t(baseOffset) + size_t(start), size_t(n));
    out1 = rcFirst ? reverseComplementString(s) : s;
    out2 = rcSecond ? reverseComplementString(s) : s;
}

char baseComplement(char c) {
    const int r = complementLetter(c);
    return r < 0 ? 'N' : char(r);
}

// The caller owns the array and must free it with delete[]. A character that is no base is kept,
// where baseComplement gives 'N'.
char* reverseComplementChars(const char* text, size_t n) {
    char* out = new char[n + 1];
    for (size_t i = 0; i < n; ++i) {
        const char c = text[n - 1 - i];
        const int r = complementLetter(c);
        out[i] = r < 0 ? c : char(r);
    }
    out[n] = '\0';
    return out;
}

std::string reverseComplementString(const std::string& s) {
    std::unique_ptr<char[]> rc(reverseComplementChars(s.data(), s.size()));
    return std::string(rc.get(), s.size());
}

int sequencesAgreeAtShift(const std::string& s1, const std::string& s2, int32_t shift,
                          int32_t& off1, int32_t& off2, int32_t& len) {
    off1 = std::max(shift, 0);
    off2 = std::max(-shift, 0);
    len = std::min(int32_t(s1.size()) - off1, int32_t(s2.size()) - off2);
    // Must precede compare, which throws when an offset lies past the end. An overlap of length 0
    // counts as agreement.
    if (len < 0) return 1;
    return s1.compare(size_t(off1), size_t(len), s2, size_t(off2), size_t(len)) == 0 ? 0 : 1;
}

}  // namespace plx
