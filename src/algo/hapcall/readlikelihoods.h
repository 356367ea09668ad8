// The reads of an active region against its haplotypes: the reads clipped
// to the region, the filter that leaves reads out of scoring, the pair-HMM
// likelihoods of every read against every haplotype (in chunks on the task
// pool) and the realignment of every read to its best haplotype. The
// likelihood matrix has one row of haplotype values per clip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <vector>

#include "algo/hapcall/readrealign.h"
#include "algo/haplotype/haplotype.h"
#include "algo/vcall/readclip.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

class PairHMM;
class thread_coop;

// Row markers in the first cell: a read left out before scoring (NaN with
// the sign bit set) and one no haplotype models well (sign bit clear).
extern const double kExcludedRead;
extern const double kPoorRead;

// The sorted quality-trimmed clips of reads over [from, to), overlapping
// mates paired.
void clipRegionReads(Locus from, Locus to, uint8_t minBaseQual, const std::list<Read*>& reads,
                     uint32_t clipFlags, std::vector<ReadClip>& clips);

// Marks the rows (nHaps cells each) of the clips too short to score, of
// mapping quality below minMapQual or with a flag word in exclusionMask;
// returns the number of reads kept.
size_t markExcludedReads(std::span<const ReadClip> clips, int32_t minMapQual,
                         uint32_t exclusionMask, size_t nHaps, std::span<double> matrix);

// The pair-HMM likelihoods of the clips against the haplotypes into the
// matrix rows not marked excluded: in place when the matrix has at most
// chunkCells cells (or chunkCells <= 0, or without a pool), else in jobs of
// about chunkCells cells on the pool. Returns the number of jobs (0 in
// place).
size_t scoreReads(const PairHMM& hmm, const std::vector<ReadClip>& clips,
                  const std::vector<Allele>& haplotypes, std::span<double> matrix,
                  int64_t chunkCells, thread_coop* pool, int debugIndex);

// realignReadChunk over all clips, in chunks of 200 reads on the pool when
// there are more.
void realignReads(const std::vector<const Haplotype*>& haplotypes, std::span<const double> matrix,
                  const Haplotype& refHaplotype, std::vector<ReadClip>& clips,
                  std::vector<int32_t>& best,
                  std::vector<std::unique_ptr<RealignedRead>>& realigned, thread_coop* pool,
                  int32_t debugLevel, const RealignRule& rule);

// The reads scored, and those no haplotype models well, by the matrix's
// row markers.
struct ReadCounts {
    size_t scored = 0;
    size_t poor = 0;
};
ReadCounts countScoredReads(std::span<const double> matrix, size_t nHaps);

// Whether the full span of a clip's read, its clipped bases counted back
// in, misses [from, to).
inline bool fullSpanMisses(const ReadClip& clip, Locus from, Locus to) {
    // [rbeg - qbeg, rend + length - qend), tested without the subtraction.
    const Locus readTail = Locus(clip.read->length - clip.qend);
    return clip.rbeg >= to + Locus(clip.qbeg) || from >= clip.rend + readTail;
}

}  // namespace plx
