// Resolution of breakend and insertion candidates into output lines, after
// the read-pair pass: six phases, each consuming the points it writes, so
// the earlier phases win.
#pragma once

#include "algo/sv/clusterpairs.h"

namespace plx {

// Second-stage breakends with read-pair support (or a normal insert size).
void resolveBreakends(const ClusterPairsInputs& in);
// Insertions of the earlier pairing with mate-unmapped support.
void resolveInsertions(const ClusterPairsInputs& in);
// Second-stage breakends near a call already written.
void rescueBreakends(const ClusterPairsInputs& in);
void rescueInsertions(const ClusterPairsInputs& in);
void resolvePairBreakends(const ClusterPairsInputs& in, const PairBreakendMap& found);
void resolvePairInsertions(const ClusterPairsInputs& in, PairInsertionMap& found);

// Distance from pos forward to the first call at or after it (forward), or
// back to the last one at or before it; 2^31 - 1 when there is none.
uint32_t callDistance(const std::map<uint32_t, uint32_t>* calls, uint32_t pos, bool forward);

}  // namespace plx
