// Alignment records and file headers as plain structures in the memory image
// of BAM, and the bam_* functions that build, copy, compare, edit and decode
// them. Both structures are malloc'ed and freed with free (a record's data
// first); nothing here has constructors. Apart from bam_record_compare_full,
// which throws std::runtime_error on corrupted aux data, nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/cigar.h"

namespace plx {

// One alignment. The first eleven fields are the fixed core; data holds, back
// to back: the NUL-terminated name (l_qname bytes), n_cigar CIGAR words
// (length << 4 | op), (l_qseq + 1) / 2 bytes of 4-bit base codes (earlier base
// in the high nibble), l_qseq qualities (0xFF first: none) and l_aux bytes of
// aux fields (tag, type letter, value). A zeroed record has no buffer.
struct BamRecord {
    int32_t tid;
    int32_t pos;
    uint16_t bin;
    uint8_t mapq;
    uint8_t l_qname;
    uint16_t flag;
    uint16_t n_cigar;
    int32_t l_qseq;
    int32_t mtid;
    int32_t mpos;
    int32_t isize;
    int32_t l_aux;
    int32_t data_len;
    int32_t m_data;
    uint8_t* data;
};

// Allocated zeroed; bam_header_clear frees the contents, the holder the
// structure.
struct BamHeader {
    int32_t n_targets;
    char** target_name;
    uint32_t* target_len;
    uint32_t l_text;
    char* text;
};

enum : uint16_t {
    kBAMFlagUnmapped = 0x4,
    kBAMFlagMateUnmapped = 0x8,
    kBAMFlagReverse = 0x10,
    kBAMFlagMateReverse = 0x20,
};

// flagMask bit of bam_record_compare: leave the template length out.
constexpr uint32_t kBAMCompareSkipIsize = 0x10000000;

inline constexpr char kBAMSeqLetters[] = "=ACMGRSVTWYHKDBN";

// Views into data. The CIGAR follows the name unpadded, so its words may be
// misaligned: read and write them with bam_cigar_word / bam_cigar_set_word.
inline char* bam_get_qname(const BamRecord* r) {
    return reinterpret_cast<char*>(r->data);
}
inline uint8_t* bam_get_cigar(const BamRecord* r) {
    return r->data + r->l_qname;
}
inline uint8_t* bam_get_seq(const BamRecord* r) {
    return bam_get_cigar(r) + 4 * r->n_cigar;
}
inline uint8_t* bam_get_qual(const BamRecord* r) {
    return bam_get_seq(r) + (r->l_qseq + 1) / 2;
}
inline uint8_t* bam_get_aux(const BamRecord* r) {
    return bam_get_qual(r) + r->l_qseq;
}

inline uint32_t bam_cigar_word(const void* cigar, int k) {
    uint32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(cigar) + 4 * size_t(k), 4);
    return w;
}
inline void bam_cigar_set_word(void* cigar, int k, uint32_t w) {
    std::memcpy(static_cast<uint8_t*>(cigar) + 4 * size_t(k), &w, 4);
}
// 4-bit code of base i (an index into kBAMSeqLetters).
inline int bam_seq_code(const uint8_t* seq, int64_t i) {
    return (seq[i >> 1] >> ((~i & 1) << 2)) & 0xF;
}

// BAI bin of the half-open region [beg, end).
int bam_reg2bin(int64_t beg, int64_t end);

// Bytes of one element of a B array by its subtype letter: c C 1, s S 2,
// i I f 4. 0 for every other letter, which the format does not allow; the
// BAM and SAM readers both refuse such arrays by this rule.
inline size_t bam_aux_array_element_size(uint8_t subtype) {
    switch (subtype) {
        case 'c':
        case 'C':
            return 1;
        case 's':
        case 'S':
            return 2;
        case 'i':
        case 'I':
        case 'f':
            return 4;
        default:
            return 0;
    }
}

// Class of an aux type letter for value comparison: 1 integer (cCsSiI), 2 f,
// 3 d, 4 A, 5 Z and H, 0 anything else (B included).
extern const std::array<uint8_t, 128> bamAuxTypeClass;

// --- records ---

// The fixed core of a record as its builders give it: the bin is that of
// [pos, end), lQname counts the name's NUL.
struct BAMCore {
    int32_t tid = -1;
    int32_t pos = -1;
    int32_t end = 0;
    uint8_t mapq = 0;
    uint16_t flag = 0;
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
    int lQname = 0;
    int nCigar = 0;
    int32_t lQseq = 0;
    int32_t lAux = 0;
};
// Bytes of data the lengths of core add up to: name, CIGAR, bases,
// qualities and aux fields.
int64_t bam_core_data_length(const BAMCore& core);
// Sets the core fields of rec, l_aux and data_len from core; data is not
// touched. The lengths must fit their fields.
void bam_set_core(BamRecord* rec, const BAMCore& core);
// Makes room for need bytes of data, keeping what is there: the capacity
// grows to the next power of two (at most INT32_MAX). false, rec unchanged,
// when need exceeds INT32_MAX or memory is short.
bool bam_reserve_data(BamRecord* rec, int64_t need);

// Fills rec from its parts (end: exclusive reference end, used for the bin
// only). bases are text as for bam_set_seq_string; null quals store 0xFF.
// 0, or -1 when data cannot be enlarged or a length does not fit its field.
int bam_record_set(BamRecord* rec, const char* qname, int qnameLen, uint16_t flag, int32_t tid,
                   int32_t pos, int32_t end, uint8_t mapq, int nCigar, const uint32_t* cigar,
                   int32_t mtid, int32_t mpos, int32_t isize, int lQseq, const char* bases,
                   const uint8_t* quals, int lAux, const uint8_t* aux);
// A record of more CIGAR operations than n_cigar holds is held as BAM stores
// it: the CIGAR kSmN (k the l_qseq, m the reference span) and the operations
// in a CG:B:I field. The two placeholder words; false when a length does not
// fit an element.
inline constexpr int kBAMMaxCigarOps = 0xFFFF;
bool bam_long_cigar_placeholder(int32_t lQseq, int64_t refSpan, uint32_t words[2]);
// Appends the CG field of n operations. 0, or -1 (record unchanged) when
// data cannot be enlarged.
int bam_aux_append_long_cigar(BamRecord* rec, const uint32_t* cigar, int64_t n);
// The operations of a record held so (the CIGAR kSmN and a CG:B:I field):
// the first of *n words (bytes, read with bam_cigar_word), and in *field the
// CG field; null for any other record, whose *n and *field stay as they are.
const uint8_t* bam_long_cigar(const BamRecord* rec, int64_t* n, const uint8_t** field);
// A new record whose data capacity is exactly data_len; null without memory.
BamRecord* bam_record_dup(const BamRecord* rec);
// Frees a record made by bam_record_dup: its data and itself.
void bam_record_destroy(BamRecord* rec);
struct BamRecordDelete {
    void operator()(BamRecord* rec) const { bam_record_destroy(rec); }
};
using OwnedBamRecord = std::unique_ptr<BamRecord, BamRecordDelete>;
// dst, or null (dst unchanged) without memory.
BamRecord* bam_record_copy(BamRecord* dst, const BamRecord* src);

// Sort order of reads: tid (unsigned, so -1 last), pos, forward before
// reverse, name, flag outside flagMask, mapq, mtid (unsigned), mpos, isize
// (unless kBAMCompareSkipIsize), bin.
int bam_record_compare(const BamRecord* a, const BamRecord* b, bool skipTid, uint32_t flagMask);
// bam_record_compare, then with level >= 1 CIGAR, bases and qualities, then
// with level >= 2 the aux fields: the listed tags only (levels 2 and 3 with a
// non-empty list), all fields by tag without the listed ones (level 4), or
// the raw blocks. coreResult receives bam_record_compare's result.
int bam_record_compare_full(const BamRecord* a, const BamRecord* b, int level,
                            const std::vector<std::string>* tags = nullptr,
                            int* coreResult = nullptr, bool skipTid = false, uint32_t flagMask = 0);

// The CIGAR functions take the CIGAR words (an array or the record's bytes;
// null: the record's own) and the record's n_cigar.
// Exclusive reference end; pos when there are no operations.
int32_t bam_cigar_ref_end(const BamRecord* rec, const void* cigar = nullptr);
// Bit 0: an operation code above 9; bit 1: structurally invalid; 0: valid.
int bam_cigar_check(const BamRecord* rec, const void* cigar = nullptr);

// Writes l_qseq letters (no NUL); with revcomp on a reverse read, the reverse
// complement.
void bam_get_seq_string(const BamRecord* rec, char* buf, bool revcomp);
// Packs l_qseq letters into the record's base area (l_qname, n_cigar and
// l_qseq set, room present); unknown letters become '='.
void bam_set_seq_string(BamRecord* rec, const char* text, bool revcomp);
// Rewrites a CIGAR with B operations into one without: 0, or -1 with the
// unmapped flag set when the B operations cannot be resolved.
int bam_remove_back_ops(BamRecord* rec);
// Byte-swaps the CIGAR and the multi-byte aux values of data in place.
// dataInHostOrder tells which order the B array counts are in now.
void bam_record_swap_endian(const BamRecord* rec, int32_t dataLen, uint8_t* data,
                            bool dataInHostOrder);

// Template length of read 1 from the 5' ends of both reads; 0 when either is
// unmapped or they lie on different contigs.
int32_t bam_mate_isize(int32_t tid1, uint32_t flag1, int32_t pos1, int32_t end1, int32_t tid2,
                       uint32_t flag2, int32_t pos2, int32_t end2);
int32_t bam_record_isize(const BamRecord* a, const BamRecord* b);
// Copies each read's unmapped and reverse bits into the other's mate bits.
void bam_sync_mate_flags(uint32_t& flagA, uint32_t& flagB);

// "*" for a negative tid, "INVALID_TID" past n.
const char* bam_tid_name(const char* const* names, int n, int tid);
// Debugging aids: append one line (level 0 short, 1 SAM-like, 2 with aux
// fields and a bin check) or the column line of that level.
void bam_record_dump(const BamRecord* rec, std::string& buf, int level, const char* const* names,
                     int n);
void bam_record_dump_header(std::string& buf, int level);

// --- aux fields ---
// Walks stay inside data_len: a field cut short by the end of the data ends
// the walk and is not found.

// The type byte of the first field with this tag, or null.
uint8_t* bam_aux_find(const BamRecord* rec, const char* tag);
// Removes the field whose type byte is given.
void bam_aux_delete(BamRecord* rec, uint8_t* type);
void bam_aux_remove_pg(BamRecord* rec);
// Appends tag, type and len value bytes. 0, or -1 (record unchanged) without
// memory.
int bam_aux_append(BamRecord* rec, const char* tag, char type, int len, const void* value);
// Gives the field whose type byte is given a new type and len value bytes,
// in its place (value must not point into rec). 0, or -1 (record unchanged)
// without memory.
int bam_aux_replace(BamRecord* rec, uint8_t* type, char newType, int len, const void* value);
// The type byte of the first B array whose subtype the format does not
// allow, or null; the walk ends at a field cut short.
const uint8_t* bam_aux_find_bad_array(const BamRecord* rec);
// What bam_aux_check finds wrong with a field.
enum class AuxDamage { kNone, kUnknownType, kUnknownArrayType, kCutShort };
// Checks every aux field against the format: its type letter, a B array's
// element type, and that it ends inside the data. The first damaged field's
// tag goes to field.
AuxDamage bam_aux_check(const BamRecord* rec, const uint8_t** field);
// Clears list and fills it with the tag pointer of every field in order.
void bam_aux_list(const BamRecord* rec, std::vector<uint8_t*>& list);

// Value readers on a type byte (null or another type: 0 or null).
int32_t bam_aux_to_int(const uint8_t* type);  // c C s S i I (I as int32)
char bam_aux_to_char(const uint8_t* type);
const char* bam_aux_to_string(const uint8_t* type);  // Z, H
float bam_aux_to_float(const uint8_t* type);
double bam_aux_to_double(const uint8_t* type);

// The field at tag as SAM text ("XX:i:5"; a B array as "XX:B:-"). format
// writes at most size bytes and returns the length as snprintf does; sprint
// has no limit. Unknown types give "" and 0.
int bam_aux_format(char* buf, size_t size, const uint8_t* tag);
int bam_aux_sprint(char* buf, const uint8_t* tag);

// --- headers ---

// A copy with its own names and text; null for null or without memory.
BamHeader* bam_header_dup(const BamHeader* h);
// Frees names, arrays and text (not h) and zeroes the fields.
void bam_header_clear(BamHeader* h);
// 0 when both hold the same references (names and lengths); the text is
// ignored.
int bam_header_compare(const BamHeader* a, const BamHeader* b);

}  // namespace plx
