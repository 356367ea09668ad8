// Keeps the realigner's output in coordinate order and its mate fields
// consistent: reads wait in a sorted buffer while a later read may still
// move before them, each read meets its mate when the mate is at hand (mate
// position, MC, MQ and insert size rewritten on both, an unmapped read moved
// to its mapped mate), and a read is written only by the shard holding its
// final position.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "readdata/bam/bamrecord.h"

namespace plx {

struct AlgoContext;
class Read;

struct MateFixEntry {
    // pos, matePos, insertSize and bin from record; every bit clear.
    explicit MateFixEntry(BamRecord* record);
    // A read of the read cache as it would be written: its record lent
    // (contig, mate contig and flag as the read has them), or an owned
    // conversion when the read cannot lend one.
    explicit MateFixEntry(Read& read);
    // A realigned record: owned, isModified set.
    explicit MateFixEntry(OwnedBamRecord record);
    ~MateFixEntry();
    MateFixEntry(const MateFixEntry&) = delete;
    MateFixEntry& operator=(const MateFixEntry&) = delete;

    // m waited for r: both get each other's position, CIGAR (MC), mapping
    // quality (MQ) and the insert size of the 5'-end rule.
    static void setMateInfo(MateFixEntry& m, MateFixEntry& r);
    // Replaces a borrowed record by an owned copy.
    void ownRecord();

    BamRecord* record;  // the read cache's, or owned
    BamRecord lent{};   // core of a lent record; its data stays the read's
    int32_t pos;
    int32_t matePos;
    int32_t insertSize;
    uint16_t bin;
    uint8_t mateMapq = 0;
    bool noMateMapq = false;
    bool mateInfoChanged = false;
    bool isModified = false;
    bool ownsRecord = false;
    std::string mateCigar;
};

// Read order: contig (unsigned), pos, strand, name, flag, mapping quality,
// mate contig, matePos, insertSize, bin, then CIGAR, bases and qualities.
struct MateFixEntryOrder {
    bool operator()(const MateFixEntry* a, const MateFixEntry* b) const;
};

// "%s\t%d..." as dumpBamRecord, with the entry's position, mate position and
// insert size; no newline.
void dumpMateFixEntry(FILE* file, const MateFixEntry& entry, bool withTags);

class RealignMateFixer {
  public:
    // Records go to write (the engine's shard writer). The engine passes
    // max_isize_for_matefix, 200 and 150000.
    using WriteRecord = std::function<void(BamRecord*)>;
    RealignMateFixer(AlgoContext* context, WriteRecord write, int32_t maxInsertSize,
                     int32_t maxMove, int32_t maxRecords);
    virtual ~RealignMateFixer();
    RealignMateFixer(const RealignMateFixer&) = delete;
    RealignMateFixer& operator=(const RealignMateFixer&) = delete;

    // At each shard's start: frees everything held.
    void reset(int32_t start);
    // Takes the entry over. The engine's own emission may force a flush
    // (canFlush); cleaned targets may not.
    void addRead(std::unique_ptr<MateFixEntry> entry, bool canFlush);
    void flushAtShardEnd();
    // Null: no trace.
    void setTrace(FILE* trace) { traceFile = trace; }

    int32_t lastFlushedPos = -1;  // last read of a forced flush; -1 none
    int32_t maxInsertSize;        // 0: nothing is buffered
    int32_t maxMove;
    int32_t maxRecords;
    int32_t lastMateFixLoc = 0;   // last read of regular emission
    int32_t addCount = 0;

  private:
    void writeOut(MateFixEntry* entry);
    // Whether bamOutputBuff holds this very entry.
    bool buffered(const MateFixEntry* entry) const;
    // Takes this very entry out of bamOutputBuff.
    void unbuffer(MateFixEntry* entry);
    void trace(const char* what, const MateFixEntry& entry, const char* after);
    void eraseMateMatch(std::string_view name);
    void eraseUnmodifiedMates();

    AlgoContext* context;  // its shard bounds what is written
    WriteRecord write;
    FILE* traceFile = nullptr;
    BamRecord scratch{};  // a borrowed record rewritten for output
    // Equal entries keep their insertion order.
    std::multiset<MateFixEntry*, MateFixEntryOrder> bamOutputBuff;
    // Looked up by the record's own name text, without a copy.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
    };
    std::unordered_map<std::string, MateFixEntry*, NameHash, std::equal_to<>> forMateMatching;
    // Written entries still named by forMateMatching.
    std::unordered_set<MateFixEntry*> written;
};

}  // namespace plx
