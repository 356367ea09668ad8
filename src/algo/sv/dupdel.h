// Deletions and tandem duplications from a facing pair of clipped points:
// an 'R' point whose clipped bases continue as an 'L' point's anchor.
#pragma once

#include <string>

#include "algo/sv/inversion.h"

namespace plx {

// x the 'R' point, y the 'L' point; true when the pair joined and was
// consumed.
bool checkFacingClipPair(PointMtStruct& x, PointMtStruct& y, const std::string& contig,
                         const char* mateContig, CandidateState& state);

}  // namespace plx
