// The candidate stages of the detection run's default mode: breakend
// pairing through junction seeds and the second stage, insertion pairing,
// their calls or read-pair intervals, and the read-pair clustering.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/svdetect.h"
#include "base/contig.h"

namespace plx {

class FAHandle;
class ReadCache;
class SVText;
class thread_coop;

struct DefaultStageInputs {
    thread_coop* pool = nullptr;
    PointMap* points = nullptr;
    std::vector<PMUGroup>* groups = nullptr;
    const std::map<std::string, int32_t>* contigIds = nullptr;
    const std::vector<Contig>* numbered = nullptr;  // by contig number
    const TNsvParams* param = nullptr;
    const TNsvParams* stageParam = nullptr;
    uint32_t types = 0;          // SVTypeBit switches
    int32_t minReadSupport = 3;  // effective
    int32_t maxSVSize = 2147483647;
    uint64_t wellSupported = 0;  // points with support above 3
    SVText* text = nullptr;
    FAHandle* reference = nullptr;
    ReadCache* reads = nullptr;
    std::string matePath;
    int32_t tumorSampleId = -1;
    bool debug = false;
};

// Writes the calls of the default mode into the text.
void runDefaultStages(const DefaultStageInputs& in);

}  // namespace plx
