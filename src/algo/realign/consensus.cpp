// Cleaning one realignment target: consensus sequences from known indels and
// from reads, their scoring against the reads (serial or in pool tasks), and
// the move of the reads that fit the best one.
#include "algo/realign/consensus.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <unordered_set>

#include "algo/realign/realignbase.h"
#include "algo/realign/targets.h"
#include "base/alloc.h"
#include "base/check.h"
#include "base/coop.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

using realign::baseCode;
using realign::dbglevel;

namespace {

// Index 0 is a real placement, so an extreme value marks a read that gains nothing from a
// consensus.
constexpr int32_t kNoPlacement = INT32_MIN;
// The farthest a read's start may shift, in bases, before commit refuses the new alignment.
constexpr int32_t kMaxMove = 200;
// The SAM flag bit for duplicates. Such reads are scored and may be moved, but they add nothing to
// the sums that choose the consensus.
constexpr uint16_t kFlagDuplicate = 0x400;

// Mismatch quality of n clipped bases laid on text from index j: a base
// counts where both it and the text base are A, C, G or T and they differ;
// each base past the end of the text costs 99. Every four bases a sum above
// cap ends the count. codeAt(i) is the base code of clipped base i.
template <class CodeAt>
int32_t scorePlacement(CodeAt codeAt, const uint8_t* quals, int32_t n, const std::string& text,
                       int32_t j, int32_t cap) {
    const int32_t textLength = int32_t(text.size());
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = std::max(0, -j);  // bases before the text count nothing
    // How many of the n bases end before the text does, counted from the read's first base: a text
    // of 100, j of 95 and n of 10 give 5.
    const int32_t inside = std::clamp(textLength - j, 0, n);
    int32_t sum = 0;
    auto one = [&](int32_t k) {
        const uint32_t a = codeAt(k), b = baseCode[t[j + k]];
        // Both codes below 4 exactly when their union is.
        if ((a | b) < 4 && a != b) sum += quals[k];
    };
    for (; i + 4 <= inside; i += 4) {
        one(i);
        one(i + 1);
        one(i + 2);
        one(i + 3);
        // The sum returned here is incomplete. A caller may conclude that it is above cap, but
        // must not use it as the score of the placement.
        if (sum > cap) return sum;
    }
    for (; i < inside; ++i) one(i);
    // Taking the larger of textLength and j keeps a read that starts past the end from being
    // charged for the gap before it. Ten bases at 95 on a text of 100 have 5 beyond and cost 495;
    // at 120 all ten are beyond and cost 990.
    const int64_t beyond = int64_t(j) + n - std::max(textLength, j);
    if (beyond > 0) sum += int32_t(beyond) * 99;
    return sum;
}

int32_t scoreAligned(const AlignedRead& r, const std::string& text, int32_t j, int32_t cap) {
    const uint8_t* codes = r.clippedCodes.data();
    return scorePlacement([codes](int32_t k) { return uint32_t(codes[k]); }, r.clippedQuals,
                          int32_t(r.clippedCodes.size()), text, j, cap);
}

// The read's score on consensus c's text, recording a better fit; the
// serial search and the chunk tasks share it.
int32_t scoreReadOnConsensus(const Consensus& c, int32_t leftMostIndex, const AlignedRead& r,
                             int32_t& placement) {
    // The score that comes back is what the read adds to the consensus total, so a read that gains
    // nothing still adds its mismatchScore. With mismatchScore 120 and alignedScore 30, a
    // consensus score of 40 returns 120 without a placement, and a score of 20 returns 20 with
    // one.
    const auto [index, score] = bestPlacementOnConsensus(c.bases, leftMostIndex, r);
    placement = kNoPlacement;
    // The read's own CIGAR already explains its bases better than this consensus does, so it is
    // not moved.
    if (r.alignedScore < score) return r.mismatchScore;
    if (score < r.mismatchScore) {
        placement = index;
        return score;
    }
    return r.mismatchScore;
}

bool isDuplicate(const AlignedRead& r) {
    return (r.read->flag & kFlagDuplicate) != 0;
}

// Trace of a read of the read cache in the record form.
void dumpRead(FILE* file, Read* read) {
    OwnedBamRecord rec(static_cast<BamRecord*>(checkedCalloc(1, sizeof(BamRecord))));
    read->toBam(rec.get());
    dumpBamRecord(file, rec.get(), false);
}

void printTargetSpan(FILE* file, const TargetEvent& target) {
    std::fprintf(file, "%s:%d", target.contig, target.start + 1);
    // Both ends are stored 0-based and printed 1-based, with stop included: start 99 and stop 101
    // print as 100-102, and a span of one base prints a single number.
    if (target.start < target.stop) std::fprintf(file, "-%d", target.stop + 1);
    std::fputs("\n", file);
}

void printConsensusList(FILE* file, const std::vector<Consensus>& list) {
    for (const Consensus& c : list) {
        printConsensus(file, c);
        std::fputs("\n", file);
    }
}

// Adds c unless a consensus of the same bases exists.
void addConsensus(Consensus& c, std::vector<Consensus>& list,
                  std::unordered_set<std::string>& seen) {
    if (seen.insert(c.bases).second) list.push_back(std::move(c));
}

// A known indel the read-less consensus can be built from: one allele,
// length-changing, a single base on one side sharing the first base.
bool isSimpleIndel(const char* ref, size_t refLength, const char* alt, size_t altLength) {
    // A to ATT and ATT to A pass. AT to ATT does not, because neither side is a single base, and A
    // to CTT does not, because the first bases differ.
    if (refLength == altLength || refLength == 0 || altLength == 0) return false;
    if (refLength != 1 && altLength != 1) return false;
    return ref[0] == alt[0];
}

}  // namespace

int32_t placementMismatchScore(Read& read, const std::string& text, int32_t j, int32_t lead,
                               int32_t trail, int32_t cap) {
    // Works straight from the read, so reads can be scored before an AlignedRead is made for them.
    // A read that is clipped away entirely scores 0, which cleanReads treats as matching the
    // reference.
    const int32_t n = read.length - lead - trail;
    if (n <= 0) return 0;
    const auto* bases = reinterpret_cast<const uint8_t*>(read.bases()) + lead;
    return scorePlacement([bases](int32_t k) { return uint32_t(baseCode[bases[k]]); },
                          read.quals() + lead, n, text, j, cap);
}

std::pair<int32_t, int32_t> bestPlacementOnConsensus(const std::string& text, int32_t leftMostIndex,
                                                     const AlignedRead& r) {
    const int32_t n = int32_t(r.clippedCodes.size());
    const int32_t initial = r.read->pos - leftMostIndex;
    int32_t index = initial;
    // The read's own position is scored first and without a cap, so it is the score to beat. A
    // later index must be strictly better, so ties stay with the read's position, and after that
    // with the lowest index.
    int32_t score = scoreAligned(r, text, initial, INT32_MAX);
    const int32_t last = int32_t(text.size()) - n;
    // A perfect score ends the search, since no sum can go below 0. When the text is shorter than
    // the read, last is negative and just the read's own position has been tried.
    for (int32_t j = 0; j <= last && score > 0; ++j) {
        if (j == initial) continue;
        // The best score so far is the cap: a sum cut short is above it and so cannot pass the
        // test below.
        const int32_t s = scoreAligned(r, text, j, score);
        if (s < score) {
            score = s;
            index = j;
        }
    }
    return {index, score};
}

// Scores the read as its CIGAR lays it out, unlike placementMismatchScore, which lays the bases
// down without gaps. A read with a true deletion can thus have a high mismatchScore and an
// alignedScore near 0. Indels themselves cost nothing here, and bases outside the reference text
// are skipped.
int32_t alignedMismatchScore(Read& read, const std::string& reference, int32_t leftMostIndex) {
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    const int64_t textLength = int64_t(reference.size());
    int32_t sum = 0;
    for (CigarCursor c(read); !c.done(); c.next()) {
        if (!isAlignedOp(c.op())) continue;
        for (int64_t i = 0; i < c.len(); ++i) {
            const int64_t q = c.query() + i, t = c.ref() + i - leftMostIndex;
            if (q >= read.length || t < 0 || t >= textLength) continue;
            if (bases[q] != reference[size_t(t)]) sum += quals[q];
        }
    }
    return sum;
}

// Sums base qualities per reference column, once with the reads where they came in and once with
// their new alignments, and compares the columns where mismatches weigh heavily. It reads ns and
// newCigar, so placeOnConsensus must have run for the reads to be moved; the other reads count
// with what they hold.
bool cleanedReducesMismatchColumns(const std::vector<AlignedRead*>& altReads,
                                   const std::string& reference, int32_t leftMostIndex) {
    struct Column {
        uint32_t initialMismatch = 0, initialTotal = 0, cleanedMismatch = 0, cleanedTotal = 0;
    };
    const int64_t width = int64_t(reference.size());
    std::vector<Column> columns(static_cast<size_t>(width));
    for (const AlignedRead* r : altReads) {
        Read* read = r->read;
        int alignedBlocks = 0;
        for (int k = 0; k < read->cigarCount; ++k)
            alignedBlocks += isAlignedOp(cigarOp(read->cigar[k]));
        // A read whose own CIGAR has several aligned blocks cannot be laid down without gaps for
        // the first pass, so it stays out of both passes.
        if (alignedBlocks > 1) continue;
        const int32_t n = r->clippedLength();
        const char* bases = read->bases() + r->lead;
        const uint8_t* quals = read->quals() + r->lead;

        // First pass: the clipped bases in one run from the read's own start, without regard to
        // its CIGAR.
        int64_t col = int64_t(read->pos) - leftMostIndex;
        for (int32_t i = 0; i < n && col < width; ++i, ++col) {
            if (col < 0) continue;
            Column& c = columns[size_t(col)];
            c.initialTotal += quals[i];
            if (bases[i] != reference[size_t(col)]) c.initialMismatch += quals[i];
        }

        // Second pass: the new CIGAR if there is one, else the read's own. Clip elements fall
        // through the branches below and do not move i, because bases and quals already start
        // after the leading clip.
        const uint32_t* ops = r->newCigar.empty() ? read->cigar : r->newCigar.data();
        const int count = r->newCigar.empty() ? read->cigarCount : int(r->newCigar.size());
        col = int64_t(r->ns == -1 ? read->pos : r->ns) - leftMostIndex;
        int64_t i = 0;
        for (int k = 0; k < count; ++k) {
            const uint32_t op = cigarOp(ops[k]);
            const int64_t len = cigarLength(ops[k]);
            if (isAlignedOp(op)) {
                for (int64_t e = 0; e < len && col < width; ++e, ++col, ++i) {
                    // Skipped bases still advance the column and the base index through the loop
                    // header, which keeps the two in step.
                    if (col < 0 || i >= n) continue;
                    Column& c = columns[size_t(col)];
                    c.cleanedTotal += quals[i];
                    if (bases[i] != reference[size_t(col)]) c.cleanedMismatch += quals[i];
                }
            } else if (op == kCigarIns) {
                i += len;
            } else if (op == kCigarDel) {
                col += len;
            }
        }
    }
    int initiallyMismatching = 0, stillMismatching = 0;
    for (const Column& c : columns) {
        // A column whose mismatch sum did not change says nothing about the realignment and is
        // counted on neither side.
        if (c.cleanedMismatch == c.initialMismatch) continue;
        if (double(c.initialMismatch) > 0.15 * double(c.initialTotal)) {
            ++initiallyMismatching;
            // Compares the two mismatch shares by cross-multiplying, so a column without cleaned
            // bases causes no division by zero. At first 60 of 300 is a share of 20%, so the
            // cleaned share must be above 5% to count: 20 of 300 does, as 6000 is more than 4500.
            if (double(c.cleanedMismatch) * double(c.initialTotal) >
                0.25 * double(c.initialMismatch) * double(c.cleanedTotal)) {
                ++stillMismatching;
            }
        } else if (double(c.cleanedMismatch) > 0.15 * double(c.cleanedTotal)) {
            // A column that was fine before and mismatches now counts against the realignment, so
            // new trouble can outweigh what was repaired.
            ++stillMismatching;
        }
    }
    // Three bad columns before and one after give true, two and two give false. With no bad column
    // at the start there is nothing to reduce, and the answer is true.
    const bool reduces = initiallyMismatching == 0 || stillMismatching < initiallyMismatching;
    if (dbglevel & realign::kDbgClean) {
        std::fprintf(stderr, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n",
                     initiallyMismatching, stillMismatching, reduces ? 't' : 'f');
    }
    return reduces;
}

// Builds the window's text with refLength bases at position replaced by alt, and the CIGAR of that
// text against the reference. The CIGAR covers the whole window, so refOffset is 0.
void createConsensus(const std::string& reference, int32_t leftMostIndex, int32_t position,
                     int32_t refLength, const std::string& alt, Consensus& consensus) {
    const int32_t i = position - leftMostIndex;
    const int32_t n = int32_t(reference.size());
    const int32_t a = int32_t(alt.size());
    // The replaced bases must lie inside the fetched text; cleanReads checks this before it calls.
    PLX_ASSERT(i >= 0 && refLength >= 0 && i + refLength <= n);
    if (a == refLength)
        throwUntranslated<std::runtime_error>("altLen == refLen in createConsensus");
    consensus.bases.assign(reference, 0, size_t(i));
    consensus.bases += alt;
    consensus.bases.append(reference, size_t(i + refLength), std::string::npos);
    consensus.refOffset = 0;
    consensus.totalScore = 0;
    consensus.cigar.clear();
    if (refLength < a) {
        // The shared bases go into the leading match. In a window of 100, A to ATT at index 30
        // gives 31M2I69M and a text of 102 bases.
        consensus.cigar.push_back(cigarElement(uint32_t(i + refLength), kCigarMatch));
        consensus.cigar.push_back(cigarElement(uint32_t(a - refLength), kCigarIns));
    } else {
        // The other way round, ATT to A at index 30 gives 31M2D67M and a text of 98 bases.
        consensus.cigar.push_back(cigarElement(uint32_t(i + a), kCigarMatch));
        consensus.cigar.push_back(cigarElement(uint32_t(refLength - a), kCigarDel));
    }
    consensus.cigar.push_back(cigarElement(uint32_t(n - refLength - i), kCigarMatch));
}

// Follows newCigar from the read's start, taking matched bases from the reference and inserted
// ones from the read, so the read's own mismatches do not enter the consensus. newCigar must be
// free of clips, because clippedCodes starts after them. On false the consensus may be half filled
// and must be dropped.
bool consensusFromRead(const std::string& reference, int32_t leftMostIndex, const AlignedRead& r,
                       Consensus& consensus) {
    const int64_t p = r.ns != -1 ? r.ns : r.read->pos;
    if (p < 0 || p < leftMostIndex) return false;
    const int64_t refSize = int64_t(reference.size());
    int64_t i = p - leftMostIndex;
    if (i > refSize) return false;
    consensus.bases.assign(reference, 0, size_t(i));
    // The CIGAR built here starts at the read and not at the window's first base; refOffset
    // records that distance for placeOnConsensus.
    consensus.refOffset = int32_t(i);
    consensus.totalScore = 0;
    consensus.cigar.clear();
    const int64_t n = int64_t(r.clippedCodes.size());
    int64_t readIndex = 0;
    int indels = 0;
    for (uint32_t w : r.newCigar) {
        const uint32_t op = cigarOp(w);
        const int64_t len = cigarLength(w);
        switch (op) {
            case kCigarMatch:
            case kCigarEqual:
            case kCigarDiff:
            case kCigarRefSkip:
                // A reference skip uses no read bases, but its reference bases go into the text
                // and it is recorded as a match.
                if (op != kCigarRefSkip) readIndex += len;
                if (i + len > refSize) return false;
                consensus.bases.append(reference, size_t(i), size_t(len));
                i += len;
                consensus.cigar.push_back(cigarElement(uint32_t(len), kCigarMatch));
                break;
            case kCigarIns:
                if (readIndex + len > n) return false;
                for (int64_t k = 0; k < len; ++k) {
                    const uint8_t code = r.clippedCodes[size_t(readIndex + k)];
                    // An inserted base other than A, C, G or T has no reference base to stand in
                    // for it, so the read yields no consensus.
                    if (code > 3) return false;
                    consensus.bases += "ACGT"[code];
                }
                readIndex += len;
                ++indels;
                consensus.cigar.push_back(w);
                break;
            case kCigarDel:
                // Deleted bases are stepped over and not added to the text. An index pushed past
                // the reference is caught by the next match or by the test after the loop.
                i += len;
                ++indels;
                consensus.cigar.push_back(w);
                break;
            default:
                break;
        }
    }
    // Exactly one indel is wanted, since placeOnConsensus works with a single one.
    if (indels != 1 || i > refSize) return false;
    consensus.bases.append(reference, size_t(i), std::string::npos);
    return true;
}

// Tries the consensuses one after another and returns the one with the lowest total, or null for
// an empty list. The pointer leads into consensuses, which must not grow while it is in use.
// Totals are added to what totalScore holds, so it must be 0 on entry.
const Consensus* cleanReads_findBestCon(const std::string& reference, int32_t leftMostIndex,
                                        const std::vector<AlignedRead*>& altReads,
                                        std::vector<Consensus>& consensuses,
                                        std::vector<int>& readIndexes,
                                        std::vector<int>& placements) {
    (void)reference;
    readIndexes.clear();
    placements.clear();
    const Consensus* best = nullptr;
    std::vector<int> indexes, places;
    for (Consensus& c : consensuses) {
        indexes.clear();
        places.clear();
        bool abandoned = false;
        for (size_t j = 0; j < altReads.size(); ++j) {
            int32_t placement;
            const int32_t score = scoreReadOnConsensus(c, leftMostIndex, *altReads[j], placement);
            if (placement != kNoPlacement) {
                indexes.push_back(int(j));
                places.push_back(placement);
            }
            if (!isDuplicate(*altReads[j])) c.totalScore += score;
            // The scores added are not negative, so a total already above the best can only stay
            // there, and the remaining reads need no scoring.
            if (best && best->totalScore < c.totalScore) {
                abandoned = true;
                break;
            }
        }
        // Strictly lower, so the first of several equal consensuses is kept. The swaps keep its
        // read list and leave the old vectors to be reused.
        if (!abandoned && (!best || c.totalScore < best->totalScore)) {
            best = &c;
            readIndexes.swap(indexes);
            placements.swap(places);
        }
    }
    return best;
}

// Scores the consensuses from first up to but not including last. Each task writes the totals and
// matrix rows of its own range alone, so these need no lock; best is the one value that tasks
// change together.
void cleanReads_findBestConChunk(const std::string& reference, unsigned leftMostIndex,
                                 const std::vector<AlignedRead*>& altReads,
                                 std::vector<Consensus>& consensuses, std::vector<int>& matrix,
                                 int first, int last, std::atomic<int>& best) {
    (void)reference;
    static ProfileCounter* const counter = getProfileCounter("cleanReads_findBestConChunk");
    ProfileTimer timer(counter);
    const size_t reads = altReads.size();
    for (int ci = first; ci < last; ++ci) {
        Consensus& c = consensuses[size_t(ci)];
        // One row per consensus and one column per read, so this row belongs to the current task.
        int* row = matrix.data() + size_t(ci) * reads;
        for (size_t j = 0; j < reads; ++j) {
            int32_t placement;
            const int32_t score =
                scoreReadOnConsensus(c, int32_t(leftMostIndex), *altReads[j], placement);
            if (placement != kNoPlacement) row[j] = placement;
            if (!isDuplicate(*altReads[j])) c.totalScore += score;
            // best only goes down, so a consensus given up here stays above the final minimum and
            // cannot be chosen with its unfinished total and row.
            if (best.load(std::memory_order_acquire) < c.totalScore) break;
        }
        // Lowers best to this total unless another task has gone lower. A failed exchange reloads
        // current, and the loop then tests again against the newer value.
        int current = best.load(std::memory_order_acquire);
        while (c.totalScore < current &&
               !best.compare_exchange_weak(current, c.totalScore, std::memory_order_acq_rel)) {
        }
    }
}

const Consensus* cleanReads_findBestConCoop(thread_coop* pool, const std::string& reference,
                                            int32_t leftMostIndex,
                                            const std::vector<AlignedRead*>& altReads,
                                            std::vector<Consensus>& consensuses,
                                            std::vector<int>& readIndexes,
                                            std::vector<int>& placements, int chunkSize) {
    readIndexes.clear();
    placements.clear();
    const size_t reads = altReads.size();
    const int count = int(consensuses.size());
    if (count == 0) return nullptr;
    // Filled with the marker beforehand, as the tasks write just the placements that improve a
    // read.
    std::vector<int> matrix(size_t(count) * reads, kNoPlacement);
    std::atomic<int> best{INT32_MAX};
    std::atomic_thread_fence(std::memory_order_seq_cst);

    // Consensuses per task: about chunkSize placements each.
    const int perTask =
        reads == 0 ? count : int((int64_t(reads) + std::max(chunkSize, 1) - 1) / int64_t(reads));
    std::vector<std::future<void>> tasks;
    // With 40 reads and a chunkSize of 100, perTask is 139 / 40 = 3, so eight consensuses are
    // split into 0 to 3, 3 to 6 and 6 to 8.
    for (int first = 0; first < count; first += perTask) {
        const int last = std::min(count, first + perTask);
        tasks.push_back(pool->submit(std::bind(cleanReads_findBestConChunk, std::cref(reference),
                                               unsigned(leftMostIndex), std::cref(altReads),
                                               std::ref(consensuses), std::ref(matrix), first, last,
                                               std::ref(best))));
    }
    // The tasks hold references to matrix, best and the caller's vectors, so they must be finished
    // before the results are read and before this function returns.
    pool->waitAll(tasks.begin(), tasks.end());

    // Searching again in list order, with a strict comparison, gives the first of equal
    // consensuses whatever order the tasks ran in. That is the same choice the serial search
    // makes.
    int bestIndex = 0;
    for (int ci = 1; ci < count; ++ci)
        if (consensuses[size_t(ci)].totalScore < consensuses[size_t(bestIndex)].totalScore)
            bestIndex = ci;
    const int* row = matrix.data() + size_t(bestIndex) * reads;
    for (size_t j = 0; j < reads; ++j) {
        if (row[j] == kNoPlacement) continue;
        readIndexes.push_back(int(j));
        placements.push_back(row[j]);
    }
    return &consensuses[size_t(bestIndex)];
}

// Lays a window around the reads, collects candidate texts, picks the one with the lowest mismatch
// sum and moves reads onto it if that gains enough. Reads that take a new alignment are put in
// cleaned; on an early return it is left as it was.
void cleanReads(const CleaningSetup& setup, const TargetEvent& target,
                const std::vector<Read*>& reads, CleanedMap& cleaned) {
    const bool trace = (dbglevel & realign::kDbgClean) != 0;
    {
        // Moving reads is only safe while the mate fixer can still move
        // their mates.
        static ProfileCounter* const counter = getProfileCounter("cleanReads_check");
        ProfileTimer timer(counter);
        // With lastFlushedPos at 10000 and maxInsertSize at 3000, a first read at 12500 stops the
        // cleaning and one at 13001 does not. A value of -1 means that nothing has been flushed,
        // and the sum is made in 64 bits.
        if (!reads.empty() && setup.lastFlushedPos != -1 &&
            int64_t(setup.lastFlushedPos) + setup.maxInsertSize >= reads.front()->pos) {
            return;
        }
    }
    if (trace) {
        std::fputs("clean reads for ", stderr);
        printTargetSpan(stderr, target);
        for (Read* read : reads) {
            dumpRead(stderr, read);
            std::fputs("\n", stderr);
        }
        std::fputs("-----\n", stderr);
    }
    if (reads.empty()) return;

    std::vector<int32_t> leads(reads.size()), trails(reads.size());
    uint32_t rangeStart, rangeEnd;
    {
        static ProfileCounter* const counter = getProfileCounter("cleanReads_getRange");
        ProfileTimer timer(counter);
        // The bounds start swapped, at the target's far ends, so that the reads can widen them.
        rangeStart = uint32_t(target.stop);
        rangeEnd = uint32_t(target.start);
        for (size_t k = 0; k < reads.size(); ++k) {
            int lead, trail;
            reads[k]->countSoftClips(lead, trail, 0);
            leads[k] = lead;
            trails[k] = trail;
            rangeEnd = std::max(rangeEnd, uint32_t(reads[k]->end + trail));
            // The first read alone can lower the start, which relies on the reads coming in order
            // of position. Its leading clip is included, floored at 0.
            if (k == 0)
                rangeStart = std::min(rangeStart, uint32_t(std::max(0, reads[k]->pos - lead)));
        }
    }
    // A margin of 30 bases on each side leaves room to slide reads along a consensus. A start of
    // 1000 gives 970, and one below 30 gives 0 because the subtraction would wrap around.
    const int32_t leftMostIndex = rangeStart < 30 ? 0 : int32_t(rangeStart - 30);
    const uint32_t windowEnd = rangeEnd + 30;
    const size_t windowLength = size_t(windowEnd - uint32_t(leftMostIndex));

    std::vector<uint8_t> covered;
    {
        static ProfileCounter* const counter = getProfileCounter("cleanReads_getCoveredByRead");
        ProfileTimer timer(counter);
        covered.assign(windowLength, 0);
        for (const Read* read : reads) {
            // Marks the span from pos to end, cut to the window; soft-clipped bases do not count
            // as coverage.
            const int64_t from = std::max<int64_t>(read->pos, leftMostIndex) - leftMostIndex;
            const int64_t to = std::min<int64_t>(read->end, windowEnd) - leftMostIndex;
            for (int64_t k = from; k < to; ++k) covered[size_t(k)] = 1;
        }
    }

    std::string reference;
    {
        static ProfileCounter* const counter = getProfileCounter("cleanReads_fetchRef");
        ProfileTimer timer(counter);
        reference.resize(windowLength);
        const int fetched = setup.reference
                                ? setup.reference->fetch(setup.contig, Locus(leftMostIndex),
                                                         Locus(windowEnd), reference.data())
                                : -1;
        // Without a reference handle or any fetched base there is nothing to compare with, so the
        // target is left alone.
        if (fetched < 1) return;
        // From here on the text can be shorter than windowLength, so indexes into it must be
        // checked against its own size.
        reference.resize(size_t(fetched));
    }
    if (trace)
        std::fprintf(stderr, "leftMostIndex=%d ref=%s\n", leftMostIndex + 1, reference.c_str());

    std::vector<Consensus> consensuses;
    std::unordered_set<std::string> seen;
    {
        static ProfileCounter* const counter =
            getProfileCounter("cleanReads_generateAltConByKnown");
        ProfileTimer timer(counter);
        std::vector<const VCFRecordView*> gathered;
        for (VCFCache* cache : setup.knownSites)
            cache->getOverlapping(rangeStart, rangeEnd, gathered);
        // Read by read, the records that overlap it, each once.
        std::vector<const VCFRecordView*> records;
        // Keeps a record that overlaps several reads from being taken twice. The order matters
        // too: it becomes the order of the consensuses, and the earlier one wins a tie.
        std::vector<uint8_t> taken(gathered.size(), 0);
        for (const Read* read : reads) {
            for (size_t g = 0; g < gathered.size(); ++g) {
                const VCFRecordView* v = gathered[g];
                if (taken[g] || int64_t(v->end) < read->pos || int64_t(v->pos) >= read->end)
                    continue;
                taken[g] = 1;
                records.push_back(v);
            }
        }
        for (const VCFRecordView* v : records) {
            if (v->end < rangeStart || v->pos >= rangeEnd) continue;
            const char* ref = v->column(VCFRecordView::kRef);
            const char* alt = v->column(VCFRecordView::kAlt);
            const size_t refLength = std::strlen(ref), altLength = std::strlen(alt);
            // A single base on both sides has no length change and is dropped before the costlier
            // tests.
            if (refLength == 1 && altLength == 1) continue;
            // A comma means several alternative alleles, and createConsensus takes one.
            if (std::strchr(alt, ',')) continue;
            if (classifyVariant(ref, int(refLength), {std::string(alt)}) != 3) continue;
            if (!isSimpleIndel(ref, refLength, alt, altLength)) continue;
            const int64_t s = v->pos;
            if (s < leftMostIndex || s + int64_t(refLength) >= int64_t(windowEnd)) continue;
            // The fetched text may stop short at the contig's end.
            if (s - leftMostIndex + int64_t(refLength) > int64_t(reference.size())) continue;
            const int64_t from = s - leftMostIndex;
            // The bound is the length of covered, so a record reaching past the window is tested
            // just on the part inside it.
            const int64_t to =
                std::min<int64_t>(int64_t(v->end) - leftMostIndex, int64_t(windowLength));
            bool anyCovered = false;
            for (int64_t k = from; k < to && !anyCovered; ++k) anyCovered = covered[size_t(k)] != 0;
            // A known indel that no read's aligned span touches has no support here and would only
            // add scoring work.
            if (!anyCovered) continue;
            Consensus c;
            createConsensus(reference, leftMostIndex, int32_t(s), int32_t(refLength), alt, c);
            addConsensus(c, consensuses, seen);
        }
        if (trace) {
            std::fputs("altConsenses from knownIndels:\n", stderr);
            printConsensusList(stderr, consensuses);
        }
    }

    // owned and altReads grow together, so an index into one is valid for the other. The
    // realignment step depends on this when it takes a read out of owned by its index in altReads.
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> altReads;
    std::vector<Read*> refReads;
    uint64_t totalRawMismatchSum = 0;
    {
        static ProfileCounter* const counter = getProfileCounter("cleanReads_generateAltConByRead");
        ProfileTimer timer(counter);
        for (size_t k = 0; k < reads.size(); ++k) {
            Read* read = reads[k];
            // A read without a CIGAR has no alignment to improve, so it is kept out of the
            // scoring.
            if (read->cigarCount == 0) {
                refReads.push_back(read);
                continue;
            }
            const int32_t score = placementMismatchScore(
                *read, reference, read->pos - leftMostIndex, leads[k], trails[k], INT32_MAX);
            // The read already matches the reference without gaps, so no consensus could lower its
            // score.
            if (score <= 0) {
                refReads.push_back(read);
                continue;
            }
            owned.push_back(std::make_unique<AlignedRead>(read, leads[k], trails[k]));
            AlignedRead* r = owned.back().get();
            altReads.push_back(r);
            r->mismatchScore = score;
            r->alignedScore = alignedMismatchScore(*read, reference, leftMostIndex);
            // Duplicates are left out here just as in the consensus totals, otherwise the two sums
            // could not be subtracted from each other.
            if (!(read->flag & kFlagDuplicate)) totalRawMismatchSum += uint64_t(score);

            int alignedBlocks = 0;
            for (int e = 0; e < read->cigarCount; ++e)
                alignedBlocks += isAlignedOp(cigarOp(read->cigar[e]));
            // Two aligned blocks, as in 40M2D60M, leave a gap between them that may be a single
            // indel. Other reads stay in altReads and are scored, but propose no consensus.
            if (alignedBlocks != 2) continue;
            r->stripClips();
            // The stripped CIGAR starts at the first clipped base.
            const std::string clipped(read->bases() + r->lead, size_t(r->clippedLength()));
            // Shifting the indel to its leftmost place lets reads that show the same event at
            // different spots in a repeat arrive at the same text, which addConsensus then keeps
            // once.
            r->newCigar =
                leftAlignSingleIndel(r->newCigar, reference, clipped, read->pos - leftMostIndex, 0);
            // A deletion in front of the first base uses no read bases, so the CIGAR can begin
            // with the element after it.
            if (!r->newCigar.empty() && cigarOp(r->newCigar.front()) == kCigarDel)
                r->newCigar.erase(r->newCigar.begin());
            Consensus c;
            // The bases are looked up before adding so that the trace names just the reads that
            // bring a new consensus.
            if (consensusFromRead(reference, leftMostIndex, *r, c) && !seen.count(c.bases)) {
                if (trace) {
                    std::fputs("generate consensus by read:\n", stderr);
                    dumpAlignedRead(stderr, *r);
                    printConsensus(stderr, c);
                    std::fputs("\n", stderr);
                }
                addConsensus(c, consensuses, seen);
            }
        }
        if (trace) {
            std::fprintf(stderr, "From reads totalRawMismatchSum=%lu\n",
                         static_cast<unsigned long>(totalRawMismatchSum));
            std::fputs("altConsenses:\n", stderr);
            printConsensusList(stderr, consensuses);
            std::fputs("refReads:\n", stderr);
            for (Read* read : refReads) {
                dumpRead(stderr, read);
                std::fputs("\n", stderr);
            }
            std::fputs("altReads:\n", stderr);
            for (const AlignedRead* r : altReads) dumpAlignedRead(stderr, *r);
        }
    }

    const Consensus* best;
    std::vector<int> readIndexes, placements;
    // The pool is worth its cost only with more pairs than one chunk holds and at least two
    // consensuses to share out. With a chunkSize of 1000, 12 consensuses and 100 reads make 1200
    // pairs and go to the pool.
    const size_t pairs = consensuses.size() * altReads.size();
    if (setup.chunkSize > 0 && setup.pool && size_t(setup.chunkSize) < pairs &&
        consensuses.size() >= 2) {
        static ProfileCounter* const counter = getProfileCounter("cleanReads_findBestConCoop");
        ProfileTimer timer(counter);
        best = cleanReads_findBestConCoop(setup.pool, reference, leftMostIndex, altReads,
                                          consensuses, readIndexes, placements, setup.chunkSize);
    } else {
        static ProfileCounter* const counter = getProfileCounter("cleanReads_findBestCon");
        ProfileTimer timer(counter);
        best = cleanReads_findBestCon(reference, leftMostIndex, altReads, consensuses, readIndexes,
                                      placements);
    }

    // A tenth of the quality sum saved, so the threshold of 5.0 below asks for at least 50. A raw
    // sum of 180 against a total of 120 gives 6.0 and goes on; against 140 it gives 4.0 and stops.
    // Without a consensus, -1.0 can never pass.
    const double improvement =
        best ? double(int64_t(totalRawMismatchSum) - best->totalScore) * 0.1 : -1.0;
    if (trace) {
        std::fputs("bestConsensus:", stderr);
        if (best) printConsensus(stderr, *best);
        std::fputs("\nreadIdx", stderr);
        for (size_t k = 0; k < readIndexes.size(); ++k)
            std::fprintf(stderr, ":%d-%d", readIndexes[k], placements[k]);
        std::fputs("\n", stderr);
        std::fprintf(stderr, "realign improve:%d*0.001\n", int(std::lround(improvement * 1000)));
    }

    {
        static ProfileCounter* const counter = getProfileCounter("cleanReads_realignReads");
        ProfileTimer timer(counter);
        if (best && improvement >= 5.0) {
            // best points to a const element of this vector, so the subtraction finds its index to
            // reach it for writing.
            Consensus& chosen = consensuses[size_t(best - consensuses.data())];
            // Just the CIGAR is replaced. The bases are kept, so the placements found by the
            // search still index the same text.
            chosen.cigar = leftAlignSingleIndel(chosen.cigar, reference, chosen.bases,
                                                chosen.refOffset, chosen.refOffset);
            if (trace) {
                std::fputs("left aligned bestConsensus:", stderr);
                printConsensus(stderr, chosen);
                std::fputs("\nupdated reads:\n", stderr);
            }
            // placeOnConsensus returns false because of the consensus CIGAR's shape alone, so in
            // effect either no read is placed or all listed reads are.
            size_t placed = 0;
            while (placed < readIndexes.size() &&
                   altReads[size_t(readIndexes[placed])]->placeOnConsensus(chosen, leftMostIndex,
                                                                           placements[placed])) {
                ++placed;
            }
            // This judges the placements as a group and must come after them and before any
            // commit. If it fails, no read is moved, however well it fits by itself.
            if (cleanedReducesMismatchColumns(altReads, reference, leftMostIndex)) {
                for (size_t k = 0; k < placed; ++k) {
                    const size_t index = size_t(readIndexes[k]);
                    AlignedRead* r = altReads[index];
                    // commit also fills in an unset start, so it runs before the record's values
                    // are worked out. A refused read stays in owned and is freed at the end.
                    if (!r->commit(kMaxMove)) continue;
                    const int mapq = r->read->mapq;
                    // A realigned read gains 10 but stops at 254, because 255 means in SAM that
                    // the quality is not available: 60 becomes 70, 250 becomes 254 and 255 stays.
                    r->realignedMappingQual = mapq == 255 ? 255 : std::min(mapq + 10, 254);
                    r->computeEditDistance(reference, leftMostIndex);
                    if (trace) dumpAlignedRead(stderr, *r);
                    // Ownership passes to the map under the read's pointer, leaving a null entry
                    // in owned. The object itself does not move, so the pointer in altReads stays
                    // valid; each index is listed once, so nothing is taken twice.
                    cleaned[r->read] = std::move(owned[index]);
                }
            }
        }
    }
    // Aligned reads not moved into cleaned go with owned.
}

}  // namespace plx
