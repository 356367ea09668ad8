// Rivavozeze region calling: one assembled active region into records. The
// haplotypes' events become candidate alleles per position, the reads are
// scored against every haplotype on the pair-HMM (in chunks on the pool) and
// realigned to their best one, and each position's alleles get per-read
// likelihoods, genotype likelihoods, QUAL and a record; in gVCF mode the
// reference blocks fill the region around the records.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "algo/hapcall/breakend.h"
#include "algo/hapcall/readlikelihoods.h"
#include "algo/rivavozeze/hapbamwriter.h"
#include "algo/rivavozeze/rivavozeze.h"
#include "algo/vcall/phaser.h"
#include "base/check.h"
#include "base/profile.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

// Reads are clipped this far around the pieces of a region's reference
// confidence.
constexpr Locus kConfidenceMargin = 100;

// The debug dump of the haplotypes and of every scored read's likelihoods.
void dumpLikelihoods(FILE* out, std::span<const Haplotype* const> haplotypes,
                     std::span<const ReadClip> clips, std::span<const double> matrix) {
    // The matrix is row-major with one row per clip and one column per haplotype, so with 4
    // haplotypes the values of read 2 start at index 8.
    const size_t nHaps = haplotypes.size();
    for (const Haplotype* h : haplotypes) {
        fprintf(out, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->location.start + 1,
                static_cast<unsigned long>(h->length), cigarToString(h->cigar).c_str());
        // The bases are written by their length, not as a C string, so the dump needs no
        // terminator behind them.
        fwrite(h->bases, 1, h->length, out);
        fputc('\n', out);
    }
    for (size_t r = 0; r < clips.size(); ++r) {
        const double* row = matrix.data() + r * nHaps;
        // A NaN in the first column marks a read that was left out of scoring. Its whole row is
        // skipped, as its other values mean nothing either.
        if (std::isnan(row[0])) continue;
        const ReadClip& clip = clips[r];
        fprintf(out, "%s\t%u\t%d\t%s", clip.read->name, unsigned(clip.rbeg + 1),
                clip.qend - clip.qbeg, clip.read->getCigarString().c_str());
        for (size_t h = 0; h < nHaps; ++h) fprintf(out, "\t%f", row[h]);
        fputc('\n', out);
    }
}

// The scoring lines of a debug region: its size before scoring, and after
// it the number of pool jobs it was split into.
void printScoring(std::mutex& mutex, const Interval& trimmed, size_t nReads, size_t nHaps,
                  const size_t* chunks) {
    // The lock keeps one engine's line from mixing with the debug output of others that share the
    // dialect's mutex.
    std::lock_guard<std::mutex> lock(mutex);
    if (chunks == nullptr) {
        fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", trimmed.contig, unsigned(trimmed.start),
                unsigned(trimmed.end), static_cast<unsigned long>(nReads),
                static_cast<unsigned long>(nHaps));
    } else {
        fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", trimmed.contig,
                unsigned(trimmed.start), unsigned(trimmed.end), static_cast<unsigned long>(nReads),
                static_cast<unsigned long>(nHaps), static_cast<unsigned long>(*chunks));
    }
}

}  // namespace

// Brings one task from whatever state it is in to finished records: first the reference blocks of
// the gap before it, then assembly if no pool job did it, then the calling of the active region.
// The gap has to come first so that output stays in position order. The task's bases are swapped
// out and its state moves to kCalled, so a task can be called once.
void Rivavozeze::Engine::calcRegion(AssemblyTask* task) {
    const bool gvcf = emitMode == VariantCallAlgo::kEmitGVCF;
    // The gap is the quiet stretch between the previous region and this one. It is cut to the
    // traversal intervals and to pieces of at most maxRegionSize; without intervals the list of
    // pieces stays empty and nothing is written for it.
    if (gvcf && task->gap.start < task->gap.end) {
        std::vector<Interval> pieces;
        const Shard& shard = context->shard;
        if (shard.interval != nullptr) {
            splitByIntervals(shard.ordinal, shard.interval - shard.ordinal, task->gap,
                             uint32_t(maxRegionSize), pieces);
        }
        for (const Interval& piece : pieces) calcInactive(piece.start, piece.end);
    }
    // A task that was never handed to the pool is still new here and is assembled on the calling
    // thread. One that went to the pool has had its job waited for by processRegions, so its state
    // can be read without a lock.
    if (task->state == AssemblyTask::kNew) task->assemble();
    PLX_ASSERT(task->state == 1);
    task->state = AssemblyTask::kCalled;
    const Interval& active = task->active;
    // processRegions makes tasks with an empty active interval just to carry a gap; they are done
    // at this point.
    if (active.start >= active.end) return;

    // Takes over the bases that createTask fetched, without a copy. From here on a position p is
    // found at refBuffer[p - refStart], and refEnd is cut back if the fetch gave fewer bases than
    // the padded interval asked for.
    refBuffer.swap(task->refBases);
    refStart = task->padded.start;
    refEnd = std::min<Locus>(task->padded.end, refStart + Locus(refBuffer.size()));

    // Without haplotypes there is nothing to call, so in gVCF mode the whole active region becomes
    // reference confidence. With a region starting at 1000 and padding from 900, its first base is
    // at offset 100 of the buffer.
    if (task->haplotypes.empty()) {
        if (gvcf) {
            static ProfileCounter* const counter = getProfileCounter("calc_inactive");
            ProfileTimer timer(counter);
            resetRefConfidence(active.end - active.start);
            accumulateRefConfidence(active.start, active.end, active.start, task->padded.end,
                                    task->clips);
            addRefConfidence(active.start, active.end, refBuffer.data() + (active.start - refStart),
                             confidenceDepths(), confidenceRow(0, 0), ploidy);
        }
        return;
    }

    dbsnpRecords.clear();
    if (dbsnp) {
        static ProfileCounter* const counter = getProfileCounter("fetch_db");
        ProfileTimer timer(counter);
        // The span is the trimmed one because the positions called further down are taken from
        // that same span.
        dbsnp->fetch(task->trimmed.start, task->trimmed.end);
        dbsnp->getOverlapping(task->trimmed.start, task->trimmed.end, dbsnpRecords);
    }

    static ProfileCounter* const counter = getProfileCounter("calc_region");
    ProfileTimer timer(counter);
    calcRegion(active, task->trimmed, task->trimmedPadded, task->haplotypes, task->clips,
               task->reads, task->given);
}

// Calls one assembled region. The central data is the read by haplotype matrix: scoring fills it,
// realignment picks each read's best column from it, and the loop over positions folds its columns
// into alleles. References into refBuffer, alleleBytes and the realigned reads are held until the
// end, so none of these may be resized or replaced while the loop runs.
void Rivavozeze::Engine::calcRegion(const Interval& active, const Interval& trimmed,
                                    const Interval& extended,
                                    const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                    std::vector<ReadClip>& taskClips, const std::list<Read*>& reads,
                                    VarMap& varMap) {
    const bool gvcf = emitMode == VariantCallAlgo::kEmitGVCF;
    const bool given = givenAlleles != nullptr;
    thread_coop* pool = context->pool;

    // The haplotypes' events into the VarMap; the haplotype alleles.
    std::vector<Allele> hapAlleles;
    std::vector<const Haplotype*> hapList;
    const Haplotype* ref = nullptr;
    {
        static ProfileCounter* const counter = getProfileCounter("build_variants");
        ProfileTimer timer(counter);
        // The order of hapList fixes the matrix columns, so it must not change after this call.
        // The returned pointer is the reference haplotype, which realignment needs.
        ref = addHaplotypeEvents(haplotypes, variantTypes, given, varMap, hapAlleles, hapList);
    }
    const size_t nHaps = hapList.size();

    // The reads clipped to the extended region, and those left out.
    std::vector<ReadClip> clips;
    {
        static ProfileCounter* const counter = getProfileCounter("clip_region");
        ProfileTimer timer(counter);
        clipRegionReads(extended.start, extended.end, uint8_t(minBaseQual), reads, readClipFlags,
                        clips);
    }
    const size_t nReads = clips.size();
    std::vector<double> matrix(nReads * nHaps);
    // A result of zero means that no read is left to score. The region still needs its reference
    // blocks in gVCF mode, and returning here is possible without cleanup because record buffering
    // has not been switched on yet.
    if (markExcludedReads(clips, minMapQual, readExclusionMask, nHaps, matrix) == 0) {
        if (gvcf) {
            confidenceOfWholeRegion(active, taskClips);
            addConfidence(active, active.start, active.end);
        }
        return;
    }

    // Pair-HMM, in chunks of about phmmChunkSize cells on the pool.
    const int32_t level = dialect->debugLocations->levelFor(trimmed);
    if (level & 8) printScoring(*dialect->debugMutex, trimmed, nReads, nHaps, nullptr);
    const size_t chunks =
        scoreReads(*pairHMM, clips, hapAlleles, matrix, phmmChunkSize, pool, (level & 8) ? -1 : 0);
    if ((level & 8) && chunks > 0) printScoring(*dialect->debugMutex, trimmed, nReads, nHaps, &chunks);

    // Realignment of every read to its best haplotype; the metrics, the
    // haplotype BAM and the dump that show it.
    std::vector<ReadClip> clipCopies = clips;
    std::vector<int32_t> best(nReads, -1);
    std::vector<std::unique_ptr<RealignedRead>> realigned(nReads);
    // Realignment works on clipCopies, so that clips keep the reads' original alignments for the
    // reference confidence of the trimmed span. The new reads are owned by realigned, which
    // therefore has to outlive each use of clipCopies below.
    realignReads(hapList, matrix, *ref, clipCopies, best, realigned, pool, level, RealignRule{});
    recordRealignment(active, *ref, hapList, clipCopies, best, matrix, level);

    // Calling, over the normalised alleles of the region, sized once so
    // that the records' pointers into them stay put.
    static ProfileCounter* const callCounter = getProfileCounter("call_region");
    ProfileTimer callTimer(callCounter);
    // The two bounds make a half-open range: an event at trimmed.start is called and one at
    // trimmed.end is not.
    const auto firstPos = varMap.lower_bound(trimmed.start);
    const auto lastPos = varMap.lower_bound(trimmed.end);
    alleleBytes.resize(normalisedAlleleBytes(firstPos, lastPos));
    char* cursor = alleleBytes.data();
    std::unique_ptr<Phaser> phaser;
    if (phasing != 0) {
        // The phaser works on recordBuffer, so records must be held there by writeRecord until
        // phasing has run, and not go out one by one.
        bufferRecords = true;
        phaser = makePhaser(dialect->graphPhasing ? PhasingMethod::kGraph : PhasingMethod::kPairwise,
                            hapAlleles, recordBuffer);
    }
    // At least one slot is kept, so that a header without samples still gets one set of genotype
    // likelihoods.
    const size_t nSamples = std::max<size_t>(header->samples.size(), 1);
    genotypeLikelihoods.resize(nSamples);
    std::vector<uint8_t> hapSeen(nHaps, 0);
    std::vector<double> scores, ranked;
    std::vector<size_t> keptColumns;
    std::vector<Allele>& alleles = positionAlleles.alleles;
    Locus lastEnd = active.start;

    for (auto it = firstPos; it != lastPos; ++it) {
        const Locus pos = it->first;
        const char* reference = refBuffer.data() + (pos - refStart);
        collectSiteAlleles(it->second, reference, given, hapSeen, cursor, positionAlleles);
        const int32_t maxRef = positionAlleles.maxRef;
        // The reads over the site; a given indel's as over its left-aligned
        // record, wherever along its repeat it was given.
        const RefStretch over =
            given ? givenSiteSpan(it->second, pos, refBuffer.data(), refStart, refEnd)
                  : RefStretch{pos, pos + Locus(maxRef)};
        // The catch-all allele goes last, behind the site's own alleles. writeRecord relies on
        // this: a record whose first alternative is this allele is a reference block.
        if (gvcf) alleles.push_back(nonRefAllele);
        // There is one column for the reference and one for each alternative: two site alleles
        // plus the catch-all allele give 3 + 1 = 4 columns.
        readAlleleLikelihoods(clipCopies, matrix, nHaps, positionAlleles.support,
                              alleles.size() + 1, over.start, int32_t(over.end - over.start), gvcf,
                              alleleLikelihoods, scores);
        // The limit can drop alleles together with their columns, so from here on the returned
        // column count is the one to use, not the count from before the call.
        const size_t columns =
            limitAltAlleles(maxAltAlleles > 0 ? size_t(maxAltAlleles) : 0, nReads, scores,
                            alleleLikelihoods, alleles, positionAlleles.support, ranked, keptColumns);
        genotypeLikelihoodsOf(clipCopies, alleleLikelihoods, columns, ploidy, genotypeLikelihoods);

        // Nothing left at the position.
        if (alleles.empty()) {
            if (emitMode == VariantCallAlgo::kEmitAll) {
                emitVariant(pos, Allele{reference, 1, 0}, alleles, genotypeLikelihoods, nullptr,
                            std::numeric_limits<double>::quiet_NaN(), &clipCopies,
                            alleleLikelihoods.data());
                lastEnd = pos + 1;
            }
            continue;
        }
        double qual = 0;
        const int q = calcQual(alleles, genotypeLikelihoods, qual, emitMode, positionAlleles.allSNP,
                               callConf, emitConf);
        // A site without a call is dropped, except for given alleles, which are reported
        // regardless. lastEnd does not move here, so in gVCF mode the next reference block runs
        // across the dropped position.
        if (q == 0 && !given) continue;

        // The reference blocks up to the record.
        if (gvcf) {
            // While lastEnd is still at the region's start no record has been written, and the
            // confidence arrays have not been filled for this region. They are filled once, before
            // the first record, and reused after that. For a region from 1000 with records of 3
            // bases at 1050 and of 1 base at 1100, the blocks cover 1000 to 1050 and then 1053 to
            // 1100.
            if (lastEnd == active.start)
                confidenceAroundTrimmed(active, trimmed, extended, reads, taskClips, clips);
            if (lastEnd < pos) addConfidence(active, lastEnd, pos);
        }

        // Reads not over the record take no part in its annotations.
        markReadsOffRecord(clipCopies, over.start, over.end, columns, alleleLikelihoods);

        // The reference bases every allele ends with; BNDHAP values at a
        // breakend.
        const TrimmedAlleles finished = trimAlleles(alleles, maxRef, q > 0);
        if (finished.breakends) {
            // emitVariant writes an open reference block through the record
            // the values go into, which would lose them: close it first.
            if (block().start < block().end) flushGVCFBlock();
            const BreakendEvidence evidence{&hapList, matrix.data(), alleleLikelihoods.data(),
                                            nReads, &positionAlleles.support};
            appendBreakendHaplotypes(alleles, evidence, pendingRecord());
        }

        // The record.
        emitVariant(pos, Allele{reference, finished.refLength, 0}, alleles, genotypeLikelihoods,
                    nullptr, qual, &clipCopies, alleleLikelihoods.data());
        // The length after trimming counts, not maxRef, so bases trimmed off the record's end fall
        // to the next reference block.
        lastEnd = pos + Locus(finished.refLength);
        if (phaser) phaser->add(alleles, positionAlleles.support);
    }

    // Phasing and the held records.
    if (phaser) {
        phaser->phase(header->samples.empty() ? "" : header->samples[0].c_str());
        // The phaser was built on recordBuffer, so it is released before the records are written
        // out and the buffer is cleared.
        phaser.reset();
    }
    if (bufferRecords) {
        // The flag must be off before the loop: writeRecord would otherwise append each record to
        // the very buffer that is being walked, and invalidate the iteration.
        bufferRecords = false;
        for (VCFRecord& record : recordBuffer) writeRecord(record);
        recordBuffer.clear();
    }

    // The reference blocks after the last record.
    if (gvcf) {
        // No record was written, so the confidence has not been computed yet; the whole region
        // then becomes reference blocks.
        if (lastEnd == active.start) confidenceOfWholeRegion(active, taskClips);
        if (lastEnd < active.end) addConfidence(active, lastEnd, active.end);
    }
    // The realigned reads go with `realigned`.
}

// Reports on the realignment without changing it: the metrics, the haplotype BAM and the dump all
// read the same clips, best haplotypes and matrix. It has to run while the realigned reads still
// exist.
void Rivavozeze::Engine::recordRealignment(const Interval& active, const Haplotype& ref,
                                           const std::vector<const Haplotype*>& hapList,
                                           const std::vector<ReadClip>& clips,
                                           const std::vector<int32_t>& best,
                                           const std::vector<double>& matrix, int32_t level) {
    const size_t nHaps = hapList.size();
    if (!clips.empty() && outputAssembleMetric) {
        const ReadCounts counts = countScoredReads(matrix, nHaps);
        // The bin is a whole percentage, rounded down: 3 poor reads of 40 scored give 300 / 40 =
        // 7. The test for scored reads prevents a division by zero.
        if (counts.scored > 0) ++metrics.poorReadRatio[counts.poor * 100 / counts.scored];
        // The last bin, 128, takes all larger haplotype counts too, so 200 haplotypes are counted
        // there.
        ++metrics.hcnt[std::min<size_t>(nHaps, 128)];
    }
    if (hapBamWriter) {
        HapBamRegion region{int32_t(active.start), &ref, hapList, clips, best, matrix.data(),
                            [](const ReadClip& clip) -> std::unique_ptr<Read> {
                                return std::make_unique<RealignedRead>(clip);
                            }};
        hapBamWriter->addRegion(region);
    }
    if (level & 16) {
        std::lock_guard<std::mutex> lock(*dialect->debugMutex);
        dumpLikelihoods(stderr, hapList, clips, matrix);
    }
}

// Fills the confidence arrays for the entire active region from the task's own clips; index 0
// stands for active.start, which is what addConfidence expects. It writes no blocks itself.
void Rivavozeze::Engine::confidenceOfWholeRegion(const Interval& active,
                                                 const std::vector<ReadClip>& taskClips) {
    static ProfileCounter* const counter = getProfileCounter("calc_inactive");
    ProfileTimer timer(counter);
    resetRefConfidence(active.end - active.start);
    accumulateRefConfidence(active.start, active.end, active.start,
                            std::min<Locus>(active.end + kConfidenceMargin, context->contig->length),
                            taskClips);
}

// Fills the same arrays as confidenceOfWholeRegion, but in three parts with reads clipped to suit
// each. For an active region 1000 to 1500 trimmed to 1200 to 1300, reads clipped to 900 to 1300
// serve 1000 to 1200, the scored clips serve 1200 to 1300, and reads clipped to 1200 to 1600 serve
// 1300 to 1500. taskClips is the output of both outer clippings, so the task's original clips
// cannot be relied on afterwards.
void Rivavozeze::Engine::confidenceAroundTrimmed(const Interval& active, const Interval& trimmed,
                                                 const Interval& extended,
                                                 const std::list<Read*>& reads,
                                                 std::vector<ReadClip>& taskClips,
                                                 const std::vector<ReadClip>& clips) {
    static ProfileCounter* const counter = getProfileCounter("calc_inactive");
    ProfileTimer timer(counter);
    const Locus contigLength = context->contig->length;
    const Locus rs = active.start, re = active.end;
    // Clamping keeps rs <= ts <= te <= re even if the trimmed span reaches beyond the active one,
    // so the three parts touch without overlapping.
    const Locus ts = std::clamp(trimmed.start, rs, re);
    const Locus te = std::clamp(trimmed.end, ts, re);
    resetRefConfidence(re - rs);
    const Locus leftEnd = std::min<Locus>(ts + kConfidenceMargin, contigLength);
    clipRegionReads(rs < kConfidenceMargin ? 0 : rs - kConfidenceMargin, leftEnd,
                    uint8_t(minBaseQual), reads, readClipFlags, taskClips);
    accumulateRefConfidence(rs, ts, rs, leftEnd, taskClips);
    accumulateRefConfidence(ts, te, rs, extended.end, clips);
    const Locus rightEnd = std::min<Locus>(re + kConfidenceMargin, contigLength);
    clipRegionReads(te < kConfidenceMargin ? 0 : te - kConfidenceMargin, rightEnd,
                    uint8_t(minBaseQual), reads, readClipFlags, taskClips);
    accumulateRefConfidence(te, re, rs, rightEnd, taskClips);
}

// Turns positions from up to to into reference blocks; the confidence arrays must have been filled
// for this active region before. A record can end beyond the region, in which case the cut at
// active.end leaves nothing to add. With active.start 1000 and refStart 900, position 1053 is
// entry 53 of the arrays and base 153 of the buffer.
void Rivavozeze::Engine::addConfidence(const Interval& active, Locus from, Locus to) {
    to = std::min(to, active.end);
    if (from >= to) return;
    const size_t offset = from - active.start;
    addRefConfidence(from, to, refBuffer.data() + (from - refStart), confidenceDepths() + offset,
                     confidenceRow(0, offset), ploidy);
}

}  // namespace plx
