// Read realignment to haplotypes: each read of an active region aligned once
// more to the haplotype that scores it best and carried back onto the
// reference, and the read a clip stands for as a read of its own. Broken
// invariants abort (PLX_ASSERT); a left-alignment that changes the reference
// span throws std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "algo/haplotype/cigar.h"
#include "algo/haplotype/haplotype.h"
#include "algo/vcall/readclip.h"
#include "readdata/reads/read.h"

namespace plx {

// How a caller realigns: which haplotype takes a read, and how the ends of
// its new CIGAR are written.
struct RealignRule {
    // A later haplotype takes the read from the best one so far only when
    // its likelihood is higher by more than this.
    double minGain = 0;
    // An insertion at either end of the new CIGAR becomes a soft clip.
    bool endInsertionsToSoftClips = true;
};

// A read made from a clip: the clipped bases with a position and CIGAR of
// its own. Name, bases, qualities and read group point into the clip's read
// (the source read), which must outlive it; the CIGAR is its own.
class RealignedRead : public Read {
  public:
    // The clip's bases placed at position with cigar: deletions before the
    // first written element are dropped (the read starts after them), and,
    // with endInsertionsToSoftClips, an insertion at either end becomes a
    // soft clip. The clip is updated to describe the whole new read.
    RealignedRead(ReadClip& clip, Locus position, const Cigar& cigar,
                  bool endInsertionsToSoftClips = true);
    // The clip's read restricted to the clip, its alignment unchanged
    // (soft-clipped bases inside the clip become matches, hard clips are
    // left out). The clip is not changed.
    explicit RealignedRead(const ReadClip& clip);

  private:
    void copyFields(Read& source, const ReadClip& clip);
    void endInsertionsToSoftClips();

    Cigar ownCigar_;
};

// A value of the first cell of a likelihood row that marks a read left out
// of scoring is NaN; such rows are skipped.
//
// Realigns the reads of clips [from, to) to their best haplotypes under
// rule: likelihoods is the reads x haplotypes matrix (row-major, one row per
// clip), best holds one entry per clip (-1 initially). For every read
// realigned best[i] becomes its haplotype's index, realigned[i] owns the new
// read and clips[i] now refers to it; the others are left alone. best and
// realigned must have one entry per clip. Debug level bit 16 checks the
// read length of every CIGAR on the way. Calls over disjoint ranges may run
// at the same time.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const double* likelihoods,
                      const Haplotype& refHaplotype, std::vector<ReadClip>& clips,
                      std::vector<int32_t>& best,
                      std::vector<std::unique_ptr<RealignedRead>>& realigned, size_t from,
                      size_t to, int32_t debugLevel, const RealignRule& rule);

}  // namespace plx
