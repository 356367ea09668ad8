// AlignQualBase: the counting side of base-quality recalibration: its
// settings, the read-group registry, the cycle-key table, base alignment
// quality and the per-read-group counting cells. Refused platforms and
// unknown alignment operations are reported on standard error, not thrown;
// a read longer than the cycle range throws std::invalid_argument.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/baq.h"
#include "algo/qcal/covariates.h"

namespace plx {

class Read;

// A known-site interval [start, end), relative to the counted region's start.
struct KnownSite {
    int32_t start;
    int32_t end;
};

// Where a read lies for counting (AlignQualBase::readSpan). Positions are
// 0-based on the contig.
struct ReadSpan {
    // The CIGAR begins / ends with a soft or hard clip.
    bool leadingClip = false;
    bool trailingClip = false;
    // The reference window of base alignment quality, within the contig.
    int32_t windowStart = 0;
    int32_t windowEnd = 0;
    // Its unclamped end passes the contig end: base alignment quality refuses the read.
    bool windowPastEnd = false;
    int32_t firstAligned = 0;    // first aligned reference position
    int32_t lastAlignedEnd = 0;  // one past the last
    int32_t frontCut = 0;        // bases removed from the front (adapter)
    int32_t lengthLeft = 0;      // bases left after the cuts at both ends
    int32_t opCount = 0;         // normalised operations (BAQOp codes)
    bool firstIsSoftClip = false;
    int32_t leadingOpsToDrop = 0;  // deletions and gaps before the first aligned base
    bool refGap = false;           // a gap in the reference between two blocks
};

class AlignQualBase {
  public:
    struct ReadGroup {
        int32_t platform;  // -1: registered but never counted
        std::string key;
    };

    AlignQualBase();
    AlignQualBase(AlignQualBase&&) = default;
    AlignQualBase& operator=(AlignQualBase&&) = default;

    // A counting engine's copy: default settings with this object's maximum
    // cycle, the same read-group registry, no cells; fresh work buffers.
    AlignQualBase countingCopy() const;

    // Registers a read group of the input header (pu may be null). Read
    // groups sharing a PU share one index; PacBio ones are keyed by their ID.
    // A read group met again (the same ID in another input) changes nothing.
    void getRGId(const char* rgName, const char* pu, const char* pl);
    // The read group's index, -1 when it is not registered (pu, pl may be null).
    int32_t getRGId(const char* rgName, const char* pu, const char* pl) const;

    // The platform id for counting, -1 (with a warning unless pl is null) for
    // an unknown or refused platform; accepted PL texts go to platformOfPL.
    int32_t registerPlatform(const char* pl);

    // Sets maximum_cycle_value (the cycle_val_max option): the cycle range,
    // its key table and the cell counts follow. m >= 1.
    void setMaxCycle(int32_t m);

    // Base alignment quality of a read against its reference window, and the
    // fractional errors of its events (baq.h).
    void computeBaq(const char* ref, int lr, const char* query, int lq, const uint8_t* qual,
                    int32_t* state, uint8_t* baqOut) {
        baq.computeBaq(ref, lr, query, lq, qual, state, baqOut);
    }
    bool fractionalErrors(const char* ref, int lr, const char* bases, const uint8_t* quals, int L,
                          const int32_t* ops, const int32_t* lengths, int nOps,
                          int firstAlignedOffset, int queryStart, int queryEnd,
                          const int32_t* const events[3], bool refusedFlags, bool windowPastEnd) {
        return baq.fractionalErrors(ref, lr, bases, quals, L, ops, lengths, nOps, firstAlignedOffset,
                                    queryStart, queryEnd, events, refusedFlags, windowPastEnd);
    }

    // The normalised operations of a read with the given number of CIGAR
    // elements need at most this many entries.
    static int32_t maxSpanOps(int32_t cigarCount) { return cigarCount + 2; }
    // The span of read on a contig of contigLength bases and its normalised
    // operations, written to ops and lengths (maxSpanOps entries each) or,
    // without them, to work buffers.
    ReadSpan readSpan(const Read& read, int32_t contigLength, int32_t* ops = nullptr,
                      int32_t* lengths = nullptr);

    // Counts the reads of one shard step into their read groups' cells.
    // The reference buffer holds refLength bases and the region start at
    // refOffset; it covers the readSpan window of every read. groupMap maps
    // the merged read-group index to a read-group index here (-1: not
    // counted); maxOps is the largest readSpan opCount among the reads.
    // Returns 1.
    int countReads(int32_t regionStart, const char* ref, int64_t refLength, int32_t refOffset,
                   const std::vector<KnownSite>& knownSites, const std::list<Read*>& reads,
                   int32_t maxOps, int32_t contigLength, const std::vector<int32_t>& groupMap);

    // The part of a read that is counted: between its clips, after the cuts.
    struct ReadPart {
        const char* bases;
        const uint8_t* quals;
        const char* insertionQuals;  // BI text (quality + 33)
        const char* deletionQuals;   // BD text
        int32_t length;
        // Operations from the first aligned base, without clips.
        const int32_t* ops;
        const int32_t* lengths;
        int32_t opCount;
        // The reference window and the offset of the first aligned base in it.
        const char* ref;
        int32_t refLength;
        int32_t firstAlignedOffset;
        bool windowPastEnd;
        uint16_t flag;
        // 1 per base at a known site; null for none.
        const uint8_t* knownSite;
    };
    // Counts one read part into read group r's cells: 0 when it was skipped
    // (platform -1, refused by base alignment quality), else 1.
    int countRead(const ReadPart& part, int32_t r);

    // Sets mask[0, L) to 1 at the bases aligned to sites (absolute [start,
    // end) intervals sorted by start, maxEnd[i] the largest end among
    // sites[0..i]) and to 0 elsewhere. ops start at the read's first aligned
    // base, at reference position firstAligned, and may end with the
    // trailing clip.
    static void markKnownSites(const KnownSite* sites, const int32_t* maxEnd, size_t siteCount,
                               int32_t firstAligned, int32_t lastAlignedEnd, const int32_t* ops,
                               const int32_t* lengths, int32_t opCount, uint8_t* mask, int32_t L);

    // Adds counts per read-group slot: a slot without cells here takes the
    // array, others add observations and errors cell by cell. Null entries
    // are slots without counts.
    void mergePartialCounts(std::vector<std::unique_ptr<QCalDataUnit[]>> partial);

    RecalArguments args;
    // The model's parameters and its work buffers, reused across reads.
    BaseAlignQuality baq;

    // Read-group key -> index, in order of registration.
    std::map<std::string, int32_t> keyIndex;
    // Indexed by read-group index.
    std::vector<ReadGroup> groups;
    // Key -> the read-group IDs registered under it, in order, each once:
    // the table writes a slot's rows once for each.
    std::map<std::string, std::vector<std::string>> keyMembers;
    // Appends id to a keyMembers list unless it is there already.
    static void addKeyMember(std::vector<std::string>& list, std::string id);
    // PL text as given -> platform id, supported platforms only.
    std::map<std::string, int32_t> platformOfPL;

    // Per read-group index: its counting cells (cellsPerReadGroup of them),
    // null until its first counted read.
    std::vector<std::unique_ptr<QCalDataUnit[]>> cells;

    // The counting range -maximum_cycle_value..+maximum_cycle_value and its
    // key table (buildCycleKeyTable).
    int32_t cycleMin;
    int32_t cycleMax;
    std::vector<int32_t> cycleKeyTable;

    // Reported qualities 0..93 have cells of their own.
    static constexpr int32_t kQualityCells = 94;
    // Cells of one event block (mismatch, insertion, deletion) and of one
    // read group's array, which holds the three blocks in that order.
    int64_t eventCells[RecalEvent::kCount];
    int64_t cellsPerReadGroup;
    // Cycle keys of one quality: the range and the missing-cycle key.
    int64_t cycleKeyCount() const {
        return cycleMax < cycleMin ? 1 : int64_t(cycleMax) - cycleMin + 2;
    }
    // Context cells of one event block for context length k (1..15).
    static int64_t contextCells(int32_t k) {
        return (int64_t(noContextKey(k)) + 1) * kQualityCells;
    }
    // Cells of one event block: the event total, the quality cells, the
    // context cells and cycleKeys cycle cells per quality.
    static int64_t eventBlockCells(int32_t k, int64_t cycleKeys) {
        return 1 + kQualityCells + contextCells(k) + cycleKeys * kQualityCells;
    }
    // The cells of event e in a read group's array: the event total, then
    // kQualityCells quality cells, then contextKeys context cells and
    // cycleKeys cycle cells per quality.
    struct EventBlock {
        QCalDataUnit* total;
        QCalDataUnit* quality;
        QCalDataUnit* context;
        QCalDataUnit* cycle;
        int64_t contextKeys;
        int64_t cycleKeys;
    };
    EventBlock eventBlock(QCalDataUnit* groupCells, int e) const {
        int64_t at = 0;
        for (int i = 0; i < e; ++i) at += eventCells[i];
        const int32_t k =
            e == RecalEvent::kMismatch ? args.mismatches_context_size : args.indels_context_size;
        EventBlock b;
        b.total = groupCells + at;
        b.quality = b.total + 1;
        b.context = b.quality + kQualityCells;
        b.contextKeys = int64_t(noContextKey(k)) + 1;
        b.cycle = b.context + b.contextKeys * kQualityCells;
        b.cycleKeys = cycleKeyCount();
        return b;
    }
    // After args were replaced (from a partial table file): the cycle range,
    // its key table and the cell counts follow maximum_cycle_value (>= 1) and
    // the context sizes.
    void applySettings() { applyCycleRange(); }

    // Bases of a lower quality are not counted (and form the table's lowest bin).
    int32_t quantizationFloor = 6;

  private:
    void applyCycleRange();
    // Read group r's cells, created and initialised on first use.
    QCalDataUnit* cellsOf(int32_t r);

    // Work buffers, grown to the longest read and operation list, reused.
    std::vector<int32_t> ops_, lengths_;
    std::vector<int32_t> events_;  // three flag arrays of the read length
    std::vector<uint8_t> knownMask_, skip_;
    std::vector<int32_t> contextKeys_;  // mismatch, then indel keys
    std::vector<int32_t> cycleKeys_;    // mismatch, then indel keys
    std::vector<KnownSite> sites_;      // the step's known sites, sorted
    std::vector<int32_t> sitesMaxEnd_;
};

}  // namespace plx
