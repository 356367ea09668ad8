// The output form of VCF data lines: alleles as views into sequence held by
// the caller, values kept as ready-formatted text. The gVCF reference blocks
// that records are also made from live in gvcf.h.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/io/iohandle.h"

namespace plx {

// A view of allele bases. A one-byte allele whose byte is below 32 is
// symbolic: the byte indexes symbolicAlleleTexts.
struct Allele {
    const char* bases = nullptr;  // not owned
    int32_t length = 0;
    // REF bases printed after an ALT allele (when below the REF length).
    int32_t tail = 0;

    bool isSymbolic() const { return length == 1 && uint8_t(bases[0]) < 32; }
};

// Byte i holds the value i for the codes 0..25; a symbolic allele's bases
// point here. Element 0 is also an empty string.
extern const char symbolicAlleleCodes[32];
// Printed texts of the symbolic codes; empty for codes without one.
extern const char* const symbolicAlleleTexts[32];

// The element of the first symbolic text that is exactly the len bytes at
// text, or the empty string (code 0).
const char* symbolicAllele(const char* text, int len);

// An ALT allele that names no bases of its own, and so is no substitution,
// insertion or deletion: symbolic ("<DEL>", "<*>"), a breakend
// ("C[chr2:3041[", "]chr2:3040]C") or a single breakend ("C.", ".C"). A lone
// "." is the missing allele, not one of them.
bool isSymbolicOrBreakend(std::string_view allele);

extern const Allele nonRefAllele;  // "<NON_REF>"
extern const Allele starAllele;    // "*"
extern const Allele emptyAllele;
// What the value look-ups return when nothing is stored.
extern const std::vector<std::string> emptyValues;

struct GQBlock;

class VCFRecord {
  public:
    Allele ref;
    std::vector<Allele> alts;
    std::string chrom;
    uint32_t pos = 0;  // 0-based
    uint32_t end = 0;  // exclusive, not printed
    std::string id;
    std::vector<std::string> filters;
    double qual = __builtin_nan("");  // NaN: missing
    std::map<std::string, std::vector<std::string>> info;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> formats;

    // Empties everything but ref.
    void clear();
    void addFilter(const char* name);
    bool hasFilter(const char* name) const;

    void appendInfoV(const char* key, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));
    void appendInfo(const char* key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void appendInfoInt(const char* key, int value);
    void appendInfoFloat(const char* key, double value);  // "%.2f"
    // On: present with no values (a flag); off: removed.
    void setInfoFlag(const char* key, bool on);
    void removeInfo(const char* key);
    const std::vector<std::string>& getInfo(const char* key) const;

    void appendFormatV(const char* sample, const char* key, const char* fmt, va_list args)
        __attribute__((format(printf, 4, 0)));
    void appendFormat(const char* sample, const char* key, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void appendFormatInt(const char* sample, const char* key, int value);
    void removeFormat(const char* sample, const char* key);
    const std::vector<std::string>& getFormat(const char* sample, const char* key) const;

    // One data line with the sample columns in the given order; write
    // errors stay in the handle.
    void write(IOHandle* handle, const std::vector<std::string>& samples) const;

    // Fills every field from a finished block (start < end, at least two
    // minPL values). Sorts the block's dp and gq lists in place; ref points
    // into the block's bases, which must outlive the record. The block and
    // its other forms are in gvcf.h.
    void fromGQBlock(GQBlock& block, const char* chrom, const char* sample);
};

}  // namespace plx
