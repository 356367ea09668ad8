// The reads of an active region against its haplotypes.
#include "algo/hapcall/readlikelihoods.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "algo/pairhmm/pairhmm.h"
#include "base/coop.h"
#include "base/profile.h"

namespace plx {

namespace {

// Reads with fewer kept bases take no part in scoring.
constexpr int32_t kMinClipBases = 10;
// Realignment tasks hold this many reads.
constexpr size_t kRealignChunk = 200;

}  // namespace

// Takes the reads of a region through clipping, exclusion, pair-HMM scoring and realignment. The
// stages share a matrix with one row per clip and communicate through NaN markers in the first
// cell of a row, so markExcludedReads has to run before scoreReads. Scoring and realignment split
// large inputs into row ranges on the pool and wait for all of them before returning.
// countScoredReads then reads the outcome back from the markers.
const double kExcludedRead = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);
// Both markers are NaN, so == and isnan cannot tell them apart; only signbit can. copysign fixes
// the sign, which quiet_NaN alone does not promise.
const double kPoorRead = std::copysign(std::numeric_limits<double>::quiet_NaN(), 1.0);

void clipRegionReads(Locus from, Locus to, uint8_t minBaseQual, const std::list<Read*>& reads,
                     uint32_t clipFlags, std::vector<ReadClip>& clips) {
    makeReadClips(from, to, minBaseQual, reads, clips, clipFlags);
    // Works on the finished clip list, so it has to follow makeReadClips.
    pairOverlappingMates(clips);
}

size_t markExcludedReads(std::span<const ReadClip> clips, int32_t minMapQual,
                         uint32_t exclusionMask, size_t nHaps, std::span<double> matrix) {
    size_t kept = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        const Read& read = *clips[r].read;
        // Counts the bases left after clipping: 9 are too few, 10 are enough.
        if (clips[r].qend - clips[r].qbeg < kMinClipBases || read.mapq < minMapQual ||
            (read.flagWord() & exclusionMask) != 0) {
            // Only the first cell is written, so nHaps must be at least 1.
            matrix[r * nHaps] = kExcludedRead;
        } else {
            ++kept;
        }
    }
    return kept;
}

size_t scoreReads(const PairHMM& hmm, const std::vector<ReadClip>& clips,
                  const std::vector<Allele>& haplotypes, std::span<double> matrix,
                  int64_t chunkCells, thread_coop* pool, int debugIndex) {
    // The counters are looked up once, on the first call, and kept for the life of the program.
    static ProfileCounter* const pairhmmCounter = getProfileCounter("pairhmm");
    // The work: reads scored, read-haplotype cells and the cells of their
    // dynamic-programming matrices (read bases times haplotype bases).
    static ProfileCounter* const readsCounter = getProfileCounter("pairhmm_reads");
    static ProfileCounter* const cellsCounter = getProfileCounter("pairhmm_cells");
    static ProfileCounter* const dpCounter = getProfileCounter("pairhmm_dp_cells");
    const size_t nReads = clips.size();
    const size_t nHaps = haplotypes.size();
    double* cells = matrix.data();
    if (nHaps > 0) {
        uint64_t scored = 0, readBases = 0, hapBases = 0;
        for (size_t r = 0; r < nReads; ++r) {
            // Counting happens before the HMM writes any cells, so it sees only markers set
            // beforehand.
            if (std::isnan(cells[r * nHaps])) continue;
            ++scored;
            readBases += uint64_t(std::max(clips[r].qend - clips[r].qbeg, 0));
        }
        for (const Allele& h : haplotypes) hapBases += uint64_t(h.length);
        readsCounter->count(scored);
        cellsCounter->count(scored * nHaps);
        // Every read meets every haplotype, so the product of the sums equals the sum over pairs:
        // reads of 100 and 150 bases against haplotypes of 300 and 320 make 250 * 620 = 155000.
        dpCounter->count(readBases * hapBases);
    }
    // Each call is given its own range of rows in the shared matrix.
    auto score = [&hmm, &clips, &haplotypes, cells, debugIndex](size_t first, size_t end) {
        ProfileTimer timer(pairhmmCounter);
        hmm.calcLikelihoods(clips, haplotypes, cells, unsigned(first), unsigned(end), debugIndex);
    };
    // 64-bit: a 32-bit cell count wraps for deep regions with many
    // haplotypes and would put the whole region into one call.
    const int64_t nCells = int64_t(nReads) * int64_t(nHaps);
    // Without haplotypes nCells is 0 and this branch is taken, so the division by nHaps below
    // never sees zero.
    if (chunkCells <= 0 || nCells <= chunkCells || pool == nullptr) {
        score(0, nReads);
        return 0;
    }
    // Rounds up to whole rows, so that a read is never split between jobs: 10000 cells with 64
    // haplotypes give 157 rows, or 10048 cells.
    const size_t rows = (size_t(chunkCells) + nHaps - 1) / nHaps;
    std::vector<std::future<void>> jobs;
    jobs.reserve((nReads + rows - 1) / rows);
    for (size_t first = 0; first < nReads; first += rows) {
        const size_t end = std::min(first + rows, nReads);
        // first and end are copied because the loop moves on before the job may run; score is only
        // referenced.
        jobs.push_back(pool->submit([&score, first, end] { score(first, end); }));
    }
    // The jobs refer to locals of this call, so it must not return before they are done.
    pool->waitAll(jobs.begin(), jobs.end());
    return jobs.size();
}

void realignReads(const std::vector<const Haplotype*>& haplotypes, std::span<const double> matrix,
                  const Haplotype& refHaplotype, std::vector<ReadClip>& clips,
                  std::vector<int32_t>& best,
                  std::vector<std::unique_ptr<RealignedRead>>& realigned, thread_coop* pool,
                  int32_t debugLevel, const RealignRule& rule) {
    const size_t nReads = clips.size();
    if (nReads <= kRealignChunk || pool == nullptr) {
        realignReadChunk(haplotypes, matrix.data(), refHaplotype, clips, best, realigned, 0, nReads,
                         debugLevel, rule);
        return;
    }
    std::vector<std::future<void>> jobs;
    jobs.reserve((nReads + kRealignChunk - 1) / kRealignChunk);
    // 450 reads make three jobs: 0 to 200, 200 to 400 and 400 to 450.
    for (size_t first = 0; first < nReads; first += kRealignChunk) {
        const size_t end = std::min(first + kRealignChunk, nReads);
        // Everything but the range is captured by reference, and the wait below keeps those
        // references valid.
        jobs.push_back(pool->submit([&, first, end] {
            realignReadChunk(haplotypes, matrix.data(), refHaplotype, clips, best, realigned, first,
                             end, debugLevel, rule);
        }));
    }
    pool->waitAll(jobs.begin(), jobs.end());
}

ReadCounts countScoredReads(std::span<const double> matrix, size_t nHaps) {
    ReadCounts counts;
    // The row count comes from the matrix size. An empty matrix gives zero counts; otherwise nHaps
    // must be above 0 for the loop to end.
    for (size_t r = 0; r * nHaps < matrix.size(); ++r) {
        const double first = matrix[r * nHaps];
        // A poor read counts as scored too: first cells of -3.1, the excluded marker and the poor
        // marker give scored 2 and poor 1.
        if (!(std::isnan(first) && std::signbit(first))) ++counts.scored;
        if (std::isnan(first) && !std::signbit(first)) ++counts.poor;
    }
    return counts;
}

}  // namespace plx
