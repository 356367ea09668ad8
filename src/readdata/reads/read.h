// The in-memory read every algo consumes, the BAM-backed read the read cache
// builds from each record, and the CIGAR walks that map reference ranges onto
// read offsets: aligned ranges and CIGAR blocks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/contig.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/cigar.h"

namespace plx {

// Defined with the merged input header; a read only points at one.
struct ReadGroupInfo;

// Extended flags of a read, tested as bits 16 and up of flagWord.
enum ReadExtFlag : uint8_t {
    badMate = 0x01,
    malFormed = 0x02,
    Nomapqual = 0x04,
    zeromapqual = 0x08,
    badCigar = 0x10,
};

// Letter i names bit i of a flag word.
inline constexpr char flagLegend[] = "pPuUrR12sqdS----MFN0C";

// Set once a 21-letter flag string was made or a flagged read printed; selects
// the long form of printFlagLegend.
extern std::atomic<int> extendedFlagsSeen;

// The insertion and deletion qualities of a read without BI/BD values: one
// shared text of 'N', the same pointer for every read and every length, so
// that a missing tag shows by pointer identity. Holds at least length
// characters whatever the length.
const char* defaultIndelQuals(int length);

struct AlignmentBlockIter;

class Read {
  public:
    const char* name = nullptr;
    // Behind the bases() and quals() accessors: a BAM-backed read decodes its
    // bases on first use (null until then).
    char* bases_ = nullptr;
    uint8_t* quals_ = nullptr;
    int32_t length = 0;
    uint8_t mapq = 0;
    uint8_t extFlags = 0;
    uint16_t flag = 0;
    int32_t tid = -1;
    int32_t pos = 0;
    int32_t end = 0;
    int32_t mateTid = -1;
    int32_t matePos = -1;
    int32_t insertSize = 0;
    const uint32_t* cigar = nullptr;
    int32_t cigarCount = 0;
    int32_t inputIndex = 0;
    ReadGroupInfo* readGroup = nullptr;

    Read() = default;
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    virtual ~Read() = default;

    virtual char* bases();
    virtual uint8_t* quals();
    // Quality characters (phred + 33), at least length of them.
    virtual const char* insertionQuals();
    virtual const char* deletionQuals();
    virtual void addDefaultIndelQuals();
    // Writes core fields, name, CIGAR, bases and qualities; no aux fields.
    virtual void toBam(BamRecord* out);
    // What toBam writes, as a core in out over data the read keeps; false
    // when the read has no such data.
    virtual bool lendBam(BamRecord* out) const { return (void)out, false; }
    // Points the fields into rec, which must outlive the read.
    virtual void setFromBam(BamRecord* rec);

    uint32_t flagWord() const { return uint32_t(extFlags) << 16 | flag; }
    std::string getCigarString() const;

    // Read offsets [qbeg, qend) of the reference range [from, to); false when
    // the read does not overlap it.
    bool getAlignment(Locus from, Locus to, int& qbeg, int& qend) const;
    // The CIGAR blocks of the types in typeMask (1 match, 2 insertion,
    // 4 deletion, 16 soft clip, 0x80000000 other) within [from, to).
    void beginBlocks(AlignmentBlockIter& it, Locus from, Locus to, uint32_t typeMask) const;
    bool nextBlock(AlignmentBlockIter& it) const;
    // Bases of the leading and trailing soft clips with quality >= minQual.
    void countSoftClips(int& leading, int& trailing, uint8_t minQual);
};

// A Read over its own copy of an alignment record. One buffer holds the
// record data, appended BI/BD fields and the room the bases decode into.
// Passes that never look at the bases do not pay for decoding them; a read
// shared by jobs on several threads is decoded by one of them, once.
class BAMRead : public Read {
  public:
    BamRecord record{};
    // Offsets in record.data of the BI / BD values; 0 when not located.
    int32_t insertionQualOffset = 0;
    int32_t deletionQualOffset = 0;

    // rec is copied, not kept. With addIndelQuals, missing BI/BD fields are
    // appended filled with 'N'.
    BAMRead(const BamRecord* rec, ReadGroupInfo* readGroup, bool addIndelQuals, int inputIndex);
    ~BAMRead() override;
    // Becomes the read of another record as if newly built, keeping the
    // buffer when it is large enough.
    void reset(const BamRecord* rec, ReadGroupInfo* readGroup, bool addIndelQuals, int inputIndex);

    // Safe on several threads at once: the first claims the decode, the
    // others wait until it has written every base.
    char* bases() override;
    const char* insertionQuals() override;
    const char* deletionQuals() override;
    // May move the buffer: earlier base and quality pointers go stale.
    void addDefaultIndelQuals() override;
    // The own record with the read's tid, mateTid and flag, without PG.
    void toBam(BamRecord* out) override;
    bool lendBam(BamRecord* out) const override {
        if (bam_aux_find(&record, "PG")) return false;  // toBam drops it
        *out = record;
        out->tid = tid;
        out->mtid = mateTid;
        out->flag = flag;
        return true;
    }

    // Names of contigs tid / mateTid in the merged header of the read's read
    // group; null without a read group or for an index outside its contigs.
    const char* getContigName() const;
    const char* getMateContigName() const;

  private:
    void allocate(const BamRecord* rec, int64_t capacity);
    void appendIndelQuals(const char* tag, int32_t& offset);
    void decodeBases();

    // Packed, being decoded or decoded; set back to packed only by reset and
    // addDefaultIndelQuals, which no other thread overlaps.
    std::atomic<uint8_t> basesState_{0};

    uint8_t* buffer_ = nullptr;  // record.data less the name padding
    size_t bufferSize_ = 0;
};

// Three-way order: forward before reverse, name, flag, mapq, mateTid,
// matePos, insertSize.
int compareReads(const Read* a, const Read* b);
// Letters of the set bits, '-' for the others: bits 11..0, or 20..0 when the
// word has extended flags.
std::string flagsToString(uint32_t flagWord);
std::string flagsToString(const Read& read);
void printFlagLegend();

// Block types of AlignmentBlockIter.
enum : uint32_t {
    kBlockMatch = 1,
    kBlockInsertion = 2,
    kBlockDeletion = 4,
    kBlockSoftClip = 16,
    kBlockOther = 0x80000000u,
};

// Cursor of Read::beginBlocks / Read::nextBlock. The window may be narrowed
// between beginBlocks and the first nextBlock.
struct AlignmentBlockIter {
    int32_t refBegin = 0, refEnd = 0;
    int32_t windowBegin = 0, windowEnd = 0;
    int32_t queryBegin = 0, queryEnd = 0;
    int32_t opLetter = 0;
    int32_t nextIndex = 0;
    uint32_t typeMask = 0;
    uint32_t type = 0, prevType = 0, nextType = 0;
};

// Maps keyed by read name, compared as text: the pairing of mates.
struct ReadNameHash {
    size_t operator()(const char* name) const {
        uint64_t h = 0;
        for (; *name; ++name) h = h * 131 + uint64_t(int64_t(static_cast<signed char>(*name)));
        return size_t(h);
    }
};
struct ReadNameEqual {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};
template <class Value>
using ReadNameMap = std::unordered_map<const char*, Value, ReadNameHash, ReadNameEqual>;
// Buckets a ReadNameMap starts with: a region holds few pairs.
inline constexpr size_t kReadNameMapBuckets = 10;

// These move mate pairs from `from` to `to`, the first seen first.
void moveOverlappingPairs(std::list<Read*>& from, std::list<Read*>& to);
void moveOverlappingPairsByAlignment(std::list<Read*>& from, std::list<Read*>& to);
void moveCompletePairs(std::list<Read*>& from, std::list<Read*>& to, uint32_t mask);

}  // namespace plx
