// AlignQualBase: read-group registry, platforms and the cycle range of counting.
#include "algo/qcal/alignqualbase.h"

#include <algorithm>
#include <cstdio>

#include "base/check.h"

namespace plx {

AlignQualBase::AlignQualBase() {
    // Builds the key table and cell counts from the default settings, so they are usable even if
    // setMaxCycle is never called.
    applyCycleRange();
}

int32_t AlignQualBase::registerPlatform(const char* pl) {
    if (!pl) return kPlatformNone;
    const int32_t id = platformIdOf(pl);
    if (id == kPlatformNone || id == kPlatformSOLiD) {
        std::fprintf(stderr,
                     "Warning: Unsupported platform: %s, no recalibration will be performed. \n",
                     pl);
        return kPlatformNone;
    }
    // Only accepted texts are stored; the const getRGId looks them up here to recognise PacBio
    // without printing the warning again.
    platformOfPL[pl] = id;
    return id;
}

void AlignQualBase::getRGId(const char* rgName, const char* pu, const char* pl) {
    PLX_ASSERT(rgName != nullptr);
    const int32_t id = registerPlatform(pl);
    std::string key;
    if (id == kPlatformPacBio) {
        key = rgName;
    } else {
        key = readGroupKey(rgName, pu);
        // Done before the early return below, so a second ID that shares a key is still listed
        // although it adds no group.
        addKeyMember(keyMembers[key], rgName);
    }
    // The new index is the size of groups before the push; groups and cells must therefore grow
    // together. With two groups present, a new key gets 2. On a repeated key the first platform
    // stays.
    const auto [it, added] = keyIndex.emplace(key, int32_t(groups.size()));
    if (!added) return;
    groups.push_back({id, std::move(key)});
    cells.emplace_back();
}

void AlignQualBase::addKeyMember(std::vector<std::string>& list, std::string id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(std::move(id));
}

int32_t AlignQualBase::getRGId(const char* rgName, const char* pu, const char* pl) const {
    PLX_ASSERT(rgName != nullptr);
    bool pacBio = false;
    if (pl) {
        const auto it = platformOfPL.find(pl);
        pacBio = it != platformOfPL.end() && it->second == kPlatformPacBio;
    }
    // Must build the key just as registration did, or the lookup misses.
    const auto it = keyIndex.find(pacBio ? std::string(rgName) : readGroupKey(rgName, pu));
    return it == keyIndex.end() ? -1 : it->second;
}

void AlignQualBase::setMaxCycle(int32_t m) {
    PLX_ASSERT(m >= 1);  // the option's range
    if (m == args.maximum_cycle_value) return;
    args.maximum_cycle_value = m;
    applyCycleRange();
}

void AlignQualBase::applyCycleRange() {
    const int32_t m = args.maximum_cycle_value;
    cycleMin = -m;
    cycleMax = m;
    buildCycleKeyTable(m, cycleMin, cycleMax, cycleKeyTable);
    // Reads cycleMin and cycleMax, so they are set first. For m = 3 it gives 3 + 3 + 2 = 8 keys.
    const int64_t cycleKeys = cycleKeyCount();
    eventCells[RecalEvent::kMismatch] = eventBlockCells(args.mismatches_context_size, cycleKeys);
    eventCells[RecalEvent::kInsertion] = eventBlockCells(args.indels_context_size, cycleKeys);
    eventCells[RecalEvent::kDeletion] = eventBlockCells(args.indels_context_size, cycleKeys);
    cellsPerReadGroup = eventCells[0] + eventCells[1] + eventCells[2];
}

}  // namespace plx
