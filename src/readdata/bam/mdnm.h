// The MD text and NM edit distance of an alignment: the text rule every
// writer of them shares, and the refresh of the fields a record carries
// against its reference, as samtools calmd makes them. Nothing here throws.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/bam/bamrecord.h"

namespace plx {

// A reference base as MD names it: letters in upper case, other bytes as
// they are.
inline char mdLetter(char base) {
    return base >= 'a' && base <= 'z' ? char(base - ('a' - 'A')) : base;
}

// MD and NM built along an alignment: runs of matching bases as numbers,
// a mismatch as its reference base, a deletion as '^' and its reference
// bases; mismatched, inserted and deleted bases count in NM.
struct MdNmText {
    std::string* md = nullptr;  // the text; null: not built
    int64_t nm = 0;
    int64_t run = 0;  // bases matching since the last difference

    bool on() const { return md != nullptr; }
    // Writes the pending run, 0 included, as every MD ends and every
    // difference is preceded.
    void number();
    void mismatch(char ref) {
        number();
        md->push_back(mdLetter(ref));
        nm++;
    }
    void deletion(const char* ref, int64_t n) {
        number();
        md->push_back('^');
        for (int64_t k = 0; k < n; k++) md->push_back(mdLetter(ref[k]));
        nm += n;
    }
};

// Sets the MD and NM fields of a mapped record to what its alignment shows
// against ref, the reference from rec's position on, refLength bases of it
// (to the alignment's end, or all there is to the contig's end), as
// samtools calmd makes them: bases are compared by their 4-bit codes, a
// read '=' matches, an N matches nothing; the walk stops at the first
// aligned or deleted base past the reference. Only the fields the record
// carries are set, in their place; a record without bases has nothing to
// be compared and loses them, and an unmapped one stays as it is. text is
// scratch. 0, or -1 without memory (the fields may then keep their old
// values).
int refreshMdNm(BamRecord* rec, const char* ref, int64_t refLength, std::string& text);

}  // namespace plx
