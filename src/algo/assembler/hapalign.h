// Candidate paths of an assembly turned into haplotypes of the region's
// result set: each path aligned to the reference window (one by one, or for
// many paths incrementally in sorted order), kept when its alignment spans
// the whole window; paths that do not reach both window ends are first
// placed by a local alignment. Errors of the aligners pass through.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "algo/haplotype/haplotype.h"
#include "algo/haplotype/paddedalignment.h"
#include "algo/kmergraph/pathentry.h"
#include "base/logger.h"

namespace plx {

// One candidate path; startsAtRef and endsAtRef say whether it reaches the
// window's start and end.
using HaplotypeInfo = PathEntry;

// Bytewise (unsigned) over the shorter length; on a tie the shorter first.
bool haplotypeBasesLess(const Haplotype* a, const Haplotype* b);

// Whether an aligned haplotype is kept: placed, with a CIGAR free of N that
// covers the whole window, which must be at least 30 bases long.
bool acceptsHaplotypeAlignment(bool placed, const Cigar& cigar, int32_t refLen);

// Adds the aligned haplotypes of records to set, all against the window
// refBases[0, refLen) at location. Above iterativeThreshold haplotypes the
// alignment is incremental in workspace (grown as needed). Records that do
// not reach both window ends are placed first; with alignFlag one whose
// local alignment leaves bases clipped inside the window is realigned
// rather than trimmed. Bit 4 of debugFlags logs added haplotypes and traces
// the placing to standard error.
void computeCigar(const std::vector<HaplotypeInfo>& records, AssemblyResultSet& set,
                  const GenomeLoc& location, const char* refBases, int32_t refLen,
                  int32_t iterativeThreshold, AlignmentWorkspace& workspace, int32_t kmerSize,
                  const Logger& logger, bool alignFlag, int32_t debugFlags);

// The per-graph form: every record is aligned as it is, whatever its end
// flags; dumpGraphs logs added haplotypes.
void alignGraphHaplotypes(const std::vector<HaplotypeInfo>& records, AssemblyResultSet& set,
                          const GenomeLoc& location, const char* refBases, int32_t refLen,
                          int32_t iterativeThreshold, AlignmentWorkspace& workspace,
                          int32_t kmerSize, const Logger& logger, bool dumpGraphs);

// The rows of the anchored aligner (framed coordinates, see
// alignToReferencePaddedInWorkspace) for haplotypes aligned one after the
// other: forward rows of the prefix shared with the previous haplotype and
// backward rows of the suffix shared with it are reused, and the suffix
// shared with the next one is left filled for it. After a haplotype that was
// not accepted, or not aligned at all (an empty one), the next one starts
// afresh.
class HaplotypeRowPlan {
  public:
    // The rows for hap, followed by next (null for the last haplotype).
    SWAnchorRows rowsFor(std::string_view hap, const std::string_view* next);
    // Call after the alignment of the haplotype rowsFor was last asked for.
    void finish(bool accepted, bool aligned);

  private:
    int32_t prevPrefix_ = 0, prevSuffix_ = 1, prevAnchor_ = 0;
    int32_t prefix_ = 0, suffix_ = 0, anchor_ = 0;
};

}  // namespace plx
