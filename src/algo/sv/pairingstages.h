// The pairing stages of the detection run: breakend pairing through junction
// seeds and the second stage (with FUS on, in either mode), then, in the
// default mode, insertion pairing and the read-pair clustering; the calls
// or read-pair intervals of their candidates.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/breakendscan.h"
#include "algo/sv/intervals.h"
#include "algo/sv/qualscore.h"
#include "algo/sv/svdetect.h"
#include "base/contig.h"

namespace plx {

class FAHandle;
class ReadCache;
class SVText;
class thread_coop;

struct PairingStageInputs {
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

// The stages of one run and what passes between them: the breakend
// candidates and the intervals of the first reach ClusterPairs.
class PairingStages {
  public:
    explicit PairingStages(const PairingStageInputs& in);

    // Junction seeds, the second stage and its breakend calls (or their
    // read-pair intervals with pairend_mode).
    void pairBreakends();
    // Insertion pairing and its calls or intervals, then, with
    // pairend_mode, ClusterPairs over the abnormal pairs.
    void pairInsertionsAndReads();

    // Moved by each stage's timing lines (debug only).
    double checkpoint = 0;

  private:
    const PairingStageInputs& in_;
    const QualScore score_;
    CallPositionMaps callMaps_;
    IntervalGroups intervals_;
    BreakendCandidateMap breakends_;
    InsertionCandidateMap insertions_;
    Locus maxSpan_ = 0;
    IntervalSettings settings_;
};

}  // namespace plx
