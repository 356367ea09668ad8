// MD text and NM edit distance: the text rule and the refresh of a record's
// fields against its reference.
#include "readdata/bam/mdnm.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace plx {

namespace {

// The 4-bit base code of a reference byte, as samtools compares them: the
// letters of kBAMSeqLetters in either case (U as T), '=' 0, any other byte
// 15 (N, which matches nothing).
constexpr std::array<uint8_t, 256> kMdBaseCodes = [] {
    std::array<uint8_t, 256> t{};
    for (auto& c : t) c = 15;
    for (int k = 0; k < 16; ++k) {
        const char letter = kBAMSeqLetters[k];
        t[uint8_t(letter)] = uint8_t(k);
        if (letter >= 'A' && letter <= 'Z') t[uint8_t(letter - 'A' + 'a')] = uint8_t(k);
    }
    t[uint8_t('U')] = t[uint8_t('u')] = t[uint8_t('T')];
    return t;
}();

// Any type letter outside the six integer ones fits nothing, so setNm gives such a field a fresh
// unsigned type.
bool fitsIntegerType(char type, int64_t v) {
    switch (type) {
        case 'c':
            return v >= INT8_MIN && v <= INT8_MAX;
        case 'C':
            return v >= 0 && v <= UINT8_MAX;
        case 's':
            return v >= INT16_MIN && v <= INT16_MAX;
        case 'S':
            return v >= 0 && v <= UINT16_MAX;
        case 'i':
            return v >= INT32_MIN && v <= INT32_MAX;
        case 'I':
            return v >= 0 && v <= UINT32_MAX;
        default:
            return false;
    }
}

int setNm(BamRecord* rec, uint8_t* field, int64_t nm) {
    // The field keeps its integer type where the value fits it.
    char type = char(field[0]);
    // A type that fits is kept even when a smaller one would do; otherwise the narrowest unsigned
    // type is taken: 300 in a 'C' field becomes 'S', stored as bytes 0x2C 0x01.
    if (!fitsIntegerType(type, nm)) type = nm <= UINT8_MAX ? 'C' : nm <= UINT16_MAX ? 'S' : 'I';
    const int size = type == 'c' || type == 'C' ? 1 : type == 's' || type == 'S' ? 2 : 4;
    const uint64_t bits = uint64_t(nm);
    uint8_t value[4];
    // Lowest byte first, as BAM stores integers, whatever the host's byte order.
    for (int k = 0; k < size; ++k) value[k] = uint8_t(bits >> (8 * k));
    return bam_aux_replace(rec, field, type, size, value);
}

}  // namespace

void MdNmText::number() {
    char buf[24];
    // Any int64_t takes at most 20 characters, so the conversion cannot run out of room; no
    // terminator is written, hence the explicit length.
    const char* end = std::to_chars(buf, buf + sizeof buf, run).ptr;
    md->append(buf, size_t(end - buf));
    run = 0;
}

int refreshMdNm(BamRecord* rec, const char* ref, int64_t refLength, std::string& text) {
    if (rec->flag & kBAMFlagUnmapped) return 0;
    const bool hasMd = bam_aux_find(rec, "MD") != nullptr;
    const bool hasNm = bam_aux_find(rec, "NM") != nullptr;
    if (!hasMd && !hasNm) return 0;
    if (rec->l_qseq <= 0) {
        bam_aux_delete(rec, bam_aux_find(rec, "MD"));
        bam_aux_delete(rec, bam_aux_find(rec, "NM"));
        return 0;
    }

    text.clear();
    MdNmText out{&text};
    int64_t ops = rec->n_cigar;
    const uint8_t* longField = nullptr;
    const uint8_t* cigar = bam_long_cigar(rec, &ops, &longField);
    if (!cigar) cigar = bam_get_cigar(rec);
    const uint8_t* seq = bam_get_seq(rec);
    const int64_t length = rec->l_qseq;
    int64_t qpos = 0, rpos = 0;  // rpos counts from the record's position
    for (int64_t k = 0; k < ops; ++k) {
        const uint32_t word = bam_cigar_word(cigar, int(k));
        const uint32_t op = cigarOp(word);
        const int64_t len = cigarLength(word);
        if (isAlignedOp(op)) {
            int64_t j = 0;
            for (; j < len && rpos + j < refLength && qpos + j < length; ++j) {
                const int64_t z = qpos + j;
                // Two bases share a byte, the earlier in the high four bits: the shift is 4 for an
                // even z and 0 for an odd one.
                const uint8_t read = (seq[z >> 1] >> ((~z & 1) << 2)) & 0xF;
                const char base = ref[rpos + j];
                // Without the test for 15, a read N would equal a reference N or any unknown byte,
                // as both have that code.
                if ((read == kMdBaseCodes[uint8_t(base)] && read != 15) || read == 0) {
                    out.run++;
                } else {
                    out.mismatch(base);
                }
            }
            if (j < len) break;  // past the reference or the bases: the rest is not compared
            rpos += len;
            qpos += len;
        } else if (op == kCigarSoftClip || op == kCigarIns) {
            qpos += len;
            // An insertion leaves no trace in the text and does not end the run: 5M2I5M with all
            // aligned bases matching gives MD 10 and NM 2.
            if (op == kCigarIns) out.nm += len;
        } else if (op == kCigarDel) {
            // A skip can carry rpos past refLength, so the bases left are floored at 0; a deletion
            // of 5 with 3 left writes and counts 3, then ends the walk.
            const int64_t j = std::min(len, std::max<int64_t>(refLength - rpos, 0));
            out.deletion(ref + rpos, j);
            rpos += j;
            if (j < len) break;
        } else if (op == kCigarRefSkip) {
            rpos += len;
        }
    }
    // Needed even when the last base differs: four matches and a mismatch against A end as 4A0.
    out.number();

    if (uint8_t* md = bam_aux_find(rec, "MD")) {
        // The size counts the terminating null, which is part of a 'Z' value.
        if (bam_aux_replace(rec, md, 'Z', int(text.size() + 1), text.c_str()) != 0) return -1;
    }
    // Looked up only now, because replacing MD with a text of another length can move the fields
    // behind it.
    if (uint8_t* nm = bam_aux_find(rec, "NM")) return setNm(rec, nm, out.nm);
    return 0;
}

}  // namespace plx
