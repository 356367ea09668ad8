// AlignQualBase: the counting side of base-quality recalibration: its
// settings, the read-group registry, the cycle-key table, base alignment
// quality and the per-read-group counting cells. Refused platforms are warned
// about on standard error, not thrown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/baq.h"
#include "algo/qcal/covariates.h"

namespace plx {

class AlignQualBase {
  public:
    struct ReadGroup {
        int32_t platform;  // -1: registered but never counted
        std::string key;
    };

    AlignQualBase();

    // Registers a read group of the input header (pu may be null). Read
    // groups sharing a PU share one index; PacBio ones are keyed by their ID.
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

    RecalArguments args;
    // The model's parameters and its work buffers, reused across reads.
    BaseAlignQuality baq;

    // Read-group key -> index, in order of registration.
    std::map<std::string, int32_t> keyIndex;
    // Indexed by read-group index.
    std::vector<ReadGroup> groups;
    // Key -> the read-group IDs registered under it, in order.
    std::map<std::string, std::vector<std::string>> keyMembers;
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

  private:
    void applyCycleRange();
};

}  // namespace plx
