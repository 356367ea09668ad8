// Rivavozeze region calling: one assembled active region into records. The
// haplotypes' events become candidate alleles per position, the reads are
// scored against every haplotype on the pair-HMM (in chunks on the pool) and
// realigned to their best one, and each position's alleles get per-read
// likelihoods, genotype likelihoods, QUAL and a record; in gVCF mode the
// reference blocks fill the region around the records.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/rivavozeze/breakend.h"
#include "algo/rivavozeze/hapbamwriter.h"
#include "algo/rivavozeze/readrealign.h"
#include "algo/rivavozeze/rivavozeze.h"
#include "algo/vcall/genotype.h"
#include "algo/vcall/phaser.h"
#include "base/check.h"
#include "base/coop.h"
#include "stats/log10math.h"
#include "base/profile.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

constexpr double kLog10Of2 = 0.3010299956639812;
// Realignment tasks hold this many reads.
constexpr size_t kRealignChunk = 200;
// Reads with fewer kept bases take no part in scoring.
constexpr int32_t kMinClipBases = 10;
// Reads are clipped this far around the pieces of a region's reference
// confidence.
constexpr Locus kConfidenceMargin = 100;

// Row markers: a read left out before scoring (sign bit set) and one no
// haplotype models well (sign bit clear).
const double kExcludedRead = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);
const double kPoorRead = std::copysign(std::numeric_limits<double>::quiet_NaN(), 1.0);
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

bool isACGT(const char* bases, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const char c = bases[i];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    }
    return true;
}

// The variant-type bit an event of each type needs: SNP, insertion,
// deletion, soft clip (a single breakend).
constexpr int32_t kEventTypeMask[] = {kAlleleSNP, kAlleleIndel, kAlleleIndel, kAlleleBreakend};

// Full span of a clip's read, its clipped bases counted back in:
// [rbeg - qbeg, rend + length - qend). Both tests avoid the subtraction.
bool fullSpanMisses(const ReadClip& clip, Locus from, Locus to) {
    const Locus readTail = Locus(clip.read->length - clip.qend);
    return clip.rbeg >= to + Locus(clip.qbeg) || from >= clip.rend + readTail;
}

}  // namespace

void Rivavozeze::Engine::calcRegion(AssemblyTask* task) {
    const bool gvcf = emitMode == VariantCallAlgo::kEmitGVCF;
    if (gvcf && task->gap.start < task->gap.end) {
        std::vector<Interval> pieces;
        const Shard& shard = context->shard;
        if (shard.interval != nullptr) {
            splitByIntervals(shard.ordinal, shard.interval - shard.ordinal, task->gap,
                             uint32_t(maxRegionSize), pieces);
        }
        for (const Interval& piece : pieces) calcInactive(piece.start, piece.end);
    }
    if (task->state == AssemblyTask::kNew) task->assemble();
    PLX_ASSERT(task->state == 1);
    task->state = AssemblyTask::kCalled;
    const Interval& active = task->active;
    if (active.start >= active.end) return;

    refBuffer.swap(task->refBases);
    refStart = task->padded.start;
    refEnd = std::min<Locus>(task->padded.end, refStart + Locus(refBuffer.size()));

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
        dbsnp->fetch(task->trimmed.start, task->trimmed.end);
        dbsnp->getOverlapping(task->trimmed.start, task->trimmed.end, dbsnpRecords);
    }

    static ProfileCounter* const counter = getProfileCounter("calc_region");
    ProfileTimer timer(counter);
    calcRegion(active, task->trimmed, task->trimmedPadded, task->haplotypes, task->clips,
               task->reads, task->given);
}

void Rivavozeze::Engine::calcRegion(const Interval& active, const Interval& trimmed,
                                    const Interval& extended,
                                    const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                    std::vector<ReadClip>& taskClips, const std::list<Read*>& reads,
                                    VarMap& varMap) {
    const bool gvcf = emitMode == VariantCallAlgo::kEmitGVCF;
    const bool given = givenAlleles != nullptr;
    const Locus contigLength = context->contig->length;
    const size_t nHaps = haplotypes.size();
    thread_coop* pool = context->pool;

    // The haplotypes' events into the VarMap; the haplotype alleles.
    const Haplotype* ref = nullptr;
    std::vector<Allele> hapAlleles;
    std::vector<const Haplotype*> hapList;
    {
        static ProfileCounter* const counter = getProfileCounter("build_variants");
        ProfileTimer timer(counter);
        for (const auto& h : haplotypes) {
            if (h->isRef) {
                ref = h.get();
                break;
            }
        }
        PLX_ASSERT(ref != 0);
        hapAlleles.reserve(nHaps);
        hapList.reserve(nHaps);
        std::vector<Event> events;
        for (size_t i = 0; i < nHaps; ++i) {
            const Haplotype& h = *haplotypes[i];
            events.clear();
            h.getEvents(*ref, events);
            // The haplotype's previous kept event.
            int64_t lastStart = -1;
            int64_t lastEnd = -1;
            int32_t lastType = -1;
            const char* lastAlt = nullptr;
            for (const Event& ev : events) {
                if (!(variantTypes & kEventTypeMask[ev.type])) continue;
                if (given && varMap.find(uint32_t(ev.start)) == varMap.end()) continue;
                const char* refBases = ref->bases + (ev.start - ref->location.start);
                const char* altBases = h.bases + ev.offset;
                if (!isACGT(refBases, ev.end - ev.start) || !isACGT(altBases, ev.length)) continue;
                if (ev.type == Event::kSoftClip) {
                    // A breakend is an allele of its own: it neither widens
                    // the entry before it nor is widened by the next event.
                    varMap[uint32_t(ev.start)].push_back(
                        VarMapEntry{int32_t(i), Allele{refBases, ev.end - ev.start, 0},
                                    Allele{altBases, ev.length, 0},
                                    ev.offset == 0 ? kBreakendBefore : kBreakendAfter});
                    lastStart = lastEnd = -1;
                    lastType = ev.type;
                    lastAlt = nullptr;
                    continue;
                }
                // An insertion right after a deletion is anchored on a deleted
                // base: as a record of its own it would claim a base the
                // haplotype lacks, so it joins the deletion's allele.
                const bool afterDeletion = lastType == Event::kDeletion &&
                                           ev.type == Event::kInsertion &&
                                           ev.start == lastEnd - 1 && altBases == lastAlt;
                const int64_t start = afterDeletion ? lastStart : ev.start;
                std::vector<VarMapEntry>& list = varMap[uint32_t(start)];
                if ((lastStart == ev.start || afterDeletion) && !list.empty()) {
                    // A SNP and an indel on one anchor make one allele.
                    VarMapEntry& last = list.back();
                    last.ref.length = std::max(last.ref.length, int32_t(ev.end - start));
                    last.alt.length = std::max(last.alt.length, ev.length);
                } else {
                    VarMapEntry entry;
                    entry.hapIndex = int32_t(i);
                    entry.ref = Allele{refBases, ev.end - ev.start, 0};
                    entry.alt = Allele{altBases, ev.length, 0};
                    entry.kind = ev.type == Event::kSNP ? kSNPEntry : kIndelEntry;
                    list.push_back(entry);
                }
                if (!afterDeletion) {
                    lastStart = ev.start;
                    lastEnd = ev.end;
                    lastAlt = altBases;
                }
                lastType = ev.type;
            }
            hapAlleles.push_back(Allele{h.bases, int32_t(h.length), h.isRef ? 1 : 0});
            hapList.push_back(&h);
        }
    }

    // The reads clipped to the extended region.
    std::vector<ReadClip> clips;
    {
        static ProfileCounter* const counter = getProfileCounter("clip_region");
        ProfileTimer timer(counter);
        makeReadClips(extended.start, extended.end, uint8_t(minBaseQual), reads, clips,
                      readClipFlags);
        pairOverlappingMates(clips);
    }

    // The reference confidence of the whole region from the task's clips.
    auto wholeRegionConfidence = [&]() {
        static ProfileCounter* const counter = getProfileCounter("calc_inactive");
        ProfileTimer timer(counter);
        resetRefConfidence(active.end - active.start);
        accumulateRefConfidence(active.start, active.end, active.start,
                                std::min<Locus>(active.end + kConfidenceMargin, contigLength),
                                taskClips);
    };
    auto addConfidence = [&](Locus from, Locus to) {
        to = std::min(to, active.end);
        if (from >= to) return;
        const size_t offset = from - active.start;
        addRefConfidence(from, to, refBuffer.data() + (from - refStart),
                         confidenceDepths() + offset, confidenceRow(0, offset), ploidy);
    };

    // The read filter.
    const size_t nReads = clips.size();
    std::vector<double> matrix(nReads * nHaps);
    size_t kept = 0;
    for (size_t r = 0; r < nReads; ++r) {
        const Read& read = *clips[r].read;
        if (clips[r].qend - clips[r].qbeg < kMinClipBases || read.mapq < minMapQual ||
            (read.flagWord() & readExclusionMask) != 0) {
            matrix[r * nHaps] = kExcludedRead;
        } else {
            ++kept;
        }
    }
    if (kept == 0) {
        if (gvcf) {
            wholeRegionConfidence();
            addConfidence(active.start, active.end);
        }
        return;
    }

    // Debug.
    const int32_t level = dialect->debugLocations->levelFor(trimmed);
    const int debugIndex = (level & 8) ? -1 : 0;
    if (level & 8) {
        std::lock_guard<std::mutex> lock(*dialect->debugMutex);
        fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", trimmed.contig, unsigned(trimmed.start),
                unsigned(trimmed.end), static_cast<unsigned long>(nReads),
                static_cast<unsigned long>(nHaps));
    }

    // Pair-HMM, in chunks of about phmmChunkSize cells on the pool.
    {
        static ProfileCounter* const pairhmmCounter = getProfileCounter("pairhmm");
        const PairHMM* hmm = pairHMM;
        double* cells = matrix.data();
        auto score = [hmm, &clips, &hapAlleles, cells, debugIndex](size_t first, size_t end) {
            ProfileTimer timer(pairhmmCounter);
            hmm->calcLikelihoods(clips, hapAlleles, cells, unsigned(first), unsigned(end),
                                 debugIndex);
        };
        // 64-bit: a 32-bit cell count wraps for deep regions with many
        // haplotypes and would put the whole region into one call.
        const int64_t nCells = int64_t(nReads) * int64_t(nHaps);
        if (phmmChunkSize <= 0 || nCells <= phmmChunkSize || pool == nullptr) {
            score(0, nReads);
        } else {
            const size_t rows = (size_t(phmmChunkSize) + nHaps - 1) / nHaps;
            std::vector<std::future<void>> jobs;
            jobs.reserve((nReads + rows - 1) / rows);
            for (size_t first = 0; first < nReads; first += rows) {
                const size_t end = std::min(first + rows, nReads);
                jobs.push_back(pool->submit([&score, first, end] { score(first, end); }));
            }
            if (level & 8) {
                std::lock_guard<std::mutex> lock(*dialect->debugMutex);
                fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", trimmed.contig,
                        unsigned(trimmed.start), unsigned(trimmed.end),
                        static_cast<unsigned long>(nReads), static_cast<unsigned long>(nHaps),
                        static_cast<unsigned long>(jobs.size()));
            }
            pool->waitAll(jobs.begin(), jobs.end());
        }
    }

    // Realignment of every read to its best haplotype.
    std::vector<ReadClip> clipCopies = clips;
    std::vector<int32_t> best(nReads, -1);
    std::vector<std::unique_ptr<RealignedRead>> realigned(nReads);
    if (nReads <= kRealignChunk || pool == nullptr) {
        realignReadChunk(hapList, matrix.data(), *ref, clipCopies, best, realigned, 0, nReads,
                         level);
    } else {
        std::vector<std::future<void>> jobs;
        jobs.reserve((nReads + kRealignChunk - 1) / kRealignChunk);
        for (size_t first = 0; first < nReads; first += kRealignChunk) {
            const size_t end = std::min(first + kRealignChunk, nReads);
            jobs.push_back(pool->submit([&, first, end] {
                realignReadChunk(hapList, matrix.data(), *ref, clipCopies, best, realigned, first,
                                 end, level);
            }));
        }
        pool->waitAll(jobs.begin(), jobs.end());
    }

    // Assembly metrics.
    if (!clipCopies.empty() && outputAssembleMetric) {
        size_t total = 0, poor = 0;
        for (size_t r = 0; r < nReads; ++r) {
            const double first = matrix[r * nHaps];
            if (!(std::isnan(first) && std::signbit(first))) ++total;
            if (std::isnan(first) && !std::signbit(first)) ++poor;
        }
        if (total > 0) ++metrics.poorReadRatio[poor * 100 / total];
        ++metrics.hcnt[std::min<size_t>(nHaps, 128)];
    }

    // The haplotype BAM.
    if (hapBamWriter) {
        HapBamRegion region;
        region.activeStart = int32_t(active.start);
        region.reference = ref;
        region.haplotypes = hapList;
        region.clips = clipCopies;
        region.best = best;
        region.likelihoods = matrix.data();
        region.restrictToClip = [](const ReadClip& clip) -> std::unique_ptr<Read> {
            return std::make_unique<RealignedRead>(clip);
        };
        hapBamWriter->addRegion(region);
    }

    // Haplotype and likelihood dump.
    if (level & 16) {
        std::lock_guard<std::mutex> lock(*dialect->debugMutex);
        for (const Haplotype* h : hapList) {
            fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->location.start + 1,
                    static_cast<unsigned long>(h->length), cigarToString(h->cigar).c_str());
            fwrite(h->bases, 1, h->length, stderr);
            fputc('\n', stderr);
        }
        for (size_t r = 0; r < nReads; ++r) {
            const double* row = matrix.data() + r * nHaps;
            if (std::isnan(row[0])) continue;
            const ReadClip& clip = clipCopies[r];
            fprintf(stderr, "%s\t%u\t%d\t%s", clip.read->name, unsigned(clip.rbeg + 1),
                    clip.qend - clip.qbeg, clip.read->getCigarString().c_str());
            for (size_t h = 0; h < nHaps; ++h) fprintf(stderr, "\t%f", row[h]);
            fputc('\n', stderr);
        }
    }

    // Calling.
    static ProfileCounter* const callCounter = getProfileCounter("call_region");
    ProfileTimer callTimer(callCounter);
    const auto firstPos = varMap.lower_bound(trimmed.start);
    const auto lastPos = varMap.lower_bound(trimmed.end);

    // The normalised alleles of the region, sized once so
    // that the records' pointers into it stay put. A breakend allele is one
    // byte longer than its event's bases.
    size_t alleleByteCount = 0;
    for (auto it = firstPos; it != lastPos; ++it) {
        int32_t maxRef = 0;
        for (const VarMapEntry& e : it->second) maxRef = std::max(maxRef, e.ref.length);
        for (const VarMapEntry& e : it->second) {
            if (e.alt.length != 0 && (e.ref.length < maxRef || e.kind != kSNPEntry)) {
                alleleByteCount += size_t(e.alt.length + maxRef - e.ref.length) +
                                   (e.kind >= kBreakendBefore ? 1 : 0);
            }
        }
    }
    alleleBytes.resize(alleleByteCount);
    char* cursor = alleleBytes.data();

    std::unique_ptr<Phaser> phaser;
    if (phasing != 0) {
        bufferRecords = true;
        if (dialect->graphPhasing) {
            phaser = std::make_unique<GraphPhaser>(hapAlleles, recordBuffer);
        } else {
            phaser = std::make_unique<BuggyPhaser>(hapAlleles, recordBuffer);
        }
    }

    const size_t nSamples = std::max<size_t>(header->samples.size(), 1);
    genotypeLikelihoods.resize(nSamples);
    std::vector<uint8_t> hapSeen(nHaps, 0);
    std::vector<std::vector<int32_t>> support;
    std::vector<double> scores;
    std::vector<double> ranked;
    std::vector<size_t> keptColumns;
    Locus lastEnd = active.start;

    for (auto it = firstPos; it != lastPos; ++it) {
        const Locus pos = it->first;
        std::vector<VarMapEntry>& entries = it->second;

        // The position's alleles and who carries them.
        int32_t maxRef = 0;
        for (const VarMapEntry& e : entries) {
            if (!given || e.hapIndex < 0) maxRef = std::max(maxRef, e.ref.length);
        }
        alleles.clear();
        support.resize(1);
        support[0].clear();
        bool allSNP = true;
        for (const VarMapEntry& e : entries) {
            if (e.alt.length == 0) continue;
            Allele refAllele = e.ref;
            Allele alt = e.alt;
            if (e.hapIndex < 0) {
                refAllele.bases = refBuffer.data() + (pos - refStart);
            } else {
                hapSeen[size_t(e.hapIndex)] = 1;
                if (given && refAllele.length > maxRef) continue;
            }
            const bool isSNP = refAllele.length == 1 && alt.length == 1;
            if (e.kind >= kBreakendBefore) {
                // Anchor, clipped bases and the dot; no reference bases
                // follow, whatever maxRef is.
                alt = writeBreakendAllele(e.kind == kBreakendBefore, alt, refAllele.bases[0],
                                          maxRef, cursor);
                cursor += alt.length;
            } else if (refAllele.length < maxRef || e.kind != kSNPEntry) {
                char* w = cursor;
                w[0] = e.kind != kSNPEntry ? refAllele.bases[0] : alt.bases[0];
                std::copy(alt.bases + 1, alt.bases + alt.length, w + 1);
                std::copy(refAllele.bases + refAllele.length, refAllele.bases + maxRef,
                          w + alt.length);
                const int32_t appended = maxRef - refAllele.length;
                alt.length += appended;
                alt.tail = appended;
                alt.bases = w;
                cursor += alt.length;
            }
            const int found = findAllele(alleles, alt);
            if (found < 0) {
                if (given && e.hapIndex >= 0) continue;
                alleles.push_back(alt);
                support.emplace_back();
                if (e.hapIndex >= 0) support.back().push_back(e.hapIndex);
            } else if (e.hapIndex >= 0) {
                support[size_t(found) + 1].push_back(e.hapIndex);
            }
            allSNP = allSNP && isSNP;
        }
        for (size_t h = 0; h < nHaps; ++h) {
            if (!hapSeen[h]) support[0].push_back(int32_t(h));
            hapSeen[h] = 0;
        }
        if (gvcf) alleles.push_back(nonRefAllele);

        // Per-read allele likelihoods and the allele scores.
        size_t n = alleles.size();
        size_t columns = n + 1;
        alleleLikelihoods.resize(nReads * columns);
        scores.assign(columns, 0.0);
        const Locus spanEnd = pos + Locus(maxRef) + 2;
        for (size_t r = 0; r < nReads; ++r) {
            const ReadClip& clip = clipCopies[r];
            const double* hapRow = matrix.data() + r * nHaps;
            double* row = alleleLikelihoods.data() + r * columns;
            const Locus readTail = Locus(clip.read->length - clip.qend);
            const bool outside =
                clip.rbeg >= spanEnd + Locus(clip.qbeg) || pos >= clip.rend + 2 + readTail;
            for (size_t c = 0; c <= n; ++c) {
                if (outside) {
                    row[c] = kPoorRead;
                } else if (std::isnan(hapRow[0])) {
                    row[c] = hapRow[0];
                } else if (gvcf && c == n) {
                    double top = kMinusInf, second = kMinusInf;
                    for (size_t k = 0; k < n; ++k) {
                        const double v = row[k];
                        if (v > top) {
                            second = top;
                            top = v;
                        } else if (v > second) {
                            second = v;
                        }
                    }
                    row[c] = top > kMinusInf ? top - (top - second)
                                             : std::numeric_limits<double>::quiet_NaN();
                } else {
                    double v = kMinusInf;
                    for (const int32_t h : support[c]) v = std::max(v, hapRow[h]);
                    row[c] = v;
                    scores[c] += v;
                }
            }
        }
        scores[0] = 0.0;

        // The alternate-allele limit.
        const size_t maxAlts = maxAltAlleles > 0 ? size_t(maxAltAlleles) : 0;
        if (maxAlts > 0 && n > maxAlts) {
            ranked.assign(scores.begin(), scores.end());
            // NaN ranks lowest.
            std::sort(ranked.begin(), ranked.end(), [](double a, double b) {
                return std::isnan(b) ? false : std::isnan(a) ? true : a < b;
            });
            const double thr = ranked[n - maxAlts];
            int64_t ties = 0;
            for (size_t k = n - maxAlts; k <= n; ++k) ties += ranked[k] == thr;
            keptColumns.assign(1, 0);
            for (size_t c = 1; c <= n; ++c) {
                if (scores[c] > thr) {
                    keptColumns.push_back(c);
                } else if (scores[c] == thr) {
                    if (ties > 0) keptColumns.push_back(c);
                    --ties;
                }
            }
            keptColumns.resize(std::min(keptColumns.size(), maxAlts + 1));
            const size_t packed = keptColumns.size();
            for (size_t r = 0; r < nReads; ++r) {
                const double* from = alleleLikelihoods.data() + r * columns;
                double* to = alleleLikelihoods.data() + r * packed;
                // Rows only move down and columns only left: in place is safe.
                for (size_t k = 0; k < packed; ++k) to[k] = from[keptColumns[k]];
            }
            for (size_t k = 1; k < packed; ++k) {
                alleles[k - 1] = alleles[keptColumns[k] - 1];
                support[k].swap(support[keptColumns[k]]);
            }
            alleles.resize(packed - 1);
            support.resize(packed);
            n = alleles.size();
            columns = n + 1;
        }

        // Genotype likelihoods per sample.
        for (GenotypeLikelihoods& g : genotypeLikelihoods) {
            g.ploidy = ploidy;
            g.gl.assign(size_t(genotypeCount(int(columns), ploidy)), 0.0);
        }
        if (ploidy == 2) {
            for (size_t r = 0; r < nReads; ++r) {
                const double* m = alleleLikelihoods.data() + r * columns;
                if (std::isnan(m[0])) continue;
                double* gl =
                    genotypeLikelihoods[std::min(sampleOf(*clipCopies[r].read), nSamples - 1)]
                        .gl.data();
                for (size_t a2 = 0; a2 <= n; ++a2) {
                    for (size_t a1 = 0; a1 <= a2; ++a1) {
                        *gl++ += approximateLog10SumLog10(m[a2], m[a1]) - kLog10Of2;
                    }
                }
            }
        } else {
            const double log10Ploidy = log10Int(ploidy);
            GenotypeIndex genotype(n, ploidy);
            for (size_t r = 0; r < nReads; ++r) {
                const double* m = alleleLikelihoods.data() + r * columns;
                if (std::isnan(m[0])) continue;
                double* gl =
                    genotypeLikelihoods[std::min(sampleOf(*clipCopies[r].read), nSamples - 1)]
                        .gl.data();
                genotype.reset(ploidy);
                for (; genotype.index >= 0; genotype.next()) {
                    double sum = kMinusInf;
                    for (size_t a = 0; a <= n; ++a) {
                        const int count = genotype.counts[a];
                        if (count > 0) sum = approximateLog10SumLog10(sum, m[a] + log10Int(count));
                    }
                    gl[genotype.index] += sum - log10Ploidy;
                }
            }
        }
        for (GenotypeLikelihoods& g : genotypeLikelihoods) {
            double top = kMinusInf;
            for (const double v : g.gl) top = std::max(top, v);
            for (double& v : g.gl) v = std::round((v - top) * -10.0) * -0.1;
        }

        // Nothing left at the position.
        if (alleles.empty()) {
            if (emitMode == VariantCallAlgo::kEmitAll) {
                const Allele refAllele{refBuffer.data() + (pos - refStart), 1, 0};
                emitVariant(pos, refAllele, alleles, genotypeLikelihoods, nullptr,
                            std::numeric_limits<double>::quiet_NaN(), &clipCopies,
                            alleleLikelihoods.data());
                lastEnd = pos + 1;
            }
            continue;
        }

        // QUAL.
        double qual = 0;
        const int q =
            calcQual(alleles, genotypeLikelihoods, qual, emitMode, allSNP, callConf, emitConf);
        if (q == 0 && !given) continue;

        // The reference blocks up to the record.
        if (gvcf) {
            if (lastEnd == active.start) {
                static ProfileCounter* const inactiveCounter = getProfileCounter("calc_inactive");
                ProfileTimer inactiveTimer(inactiveCounter);
                // The region around its trimmed part from the task's reads,
                // the trimmed part from the scored clips.
                const Locus rs = active.start, re = active.end;
                const Locus ts = std::clamp(trimmed.start, rs, re);
                const Locus te = std::clamp(trimmed.end, ts, re);
                resetRefConfidence(re - rs);
                const Locus leftEnd = std::min<Locus>(ts + kConfidenceMargin, contigLength);
                makeReadClips(rs < kConfidenceMargin ? 0 : rs - kConfidenceMargin, leftEnd,
                              uint8_t(minBaseQual), reads, taskClips, readClipFlags);
                pairOverlappingMates(taskClips);
                accumulateRefConfidence(rs, ts, rs, leftEnd, taskClips);
                accumulateRefConfidence(ts, te, rs, extended.end, clips);
                const Locus rightEnd = std::min<Locus>(re + kConfidenceMargin, contigLength);
                makeReadClips(te < kConfidenceMargin ? 0 : te - kConfidenceMargin, rightEnd,
                              uint8_t(minBaseQual), reads, taskClips, readClipFlags);
                pairOverlappingMates(taskClips);
                accumulateRefConfidence(te, re, rs, rightEnd, taskClips);
            }
            if (lastEnd < pos) addConfidence(lastEnd, pos);
        }

        // Reads not over the record take no part in its annotations.
        for (size_t r = 0; r < nReads; ++r) {
            if (fullSpanMisses(clipCopies[r], pos, pos + Locus(maxRef)))
                alleleLikelihoods[r * columns] = kPoorRead;
        }

        // The reference bases every allele ends with; BNDHAP values at a
        // breakend.
        const TrimmedAlleles finished = trimAlleles(alleles, maxRef, q > 0);
        const int32_t refLength = finished.refLength;
        if (finished.breakends) {
            // emitVariant writes an open reference block through the record
            // the values go into, which would lose them: close it first.
            if (block().start < block().end) flushGVCFBlock();
            BreakendEvidence evidence;
            evidence.haplotypes = &hapList;
            evidence.likelihoods = matrix.data();
            evidence.alleleLikelihoods = alleleLikelihoods.data();
            evidence.nReads = nReads;
            evidence.support = &support;
            appendBreakendHaplotypes(alleles, evidence, pendingRecord());
        }

        // The record.
        const Allele refAllele{refBuffer.data() + (pos - refStart), refLength, 0};
        emitVariant(pos, refAllele, alleles, genotypeLikelihoods, nullptr, qual, &clipCopies,
                    alleleLikelihoods.data());
        lastEnd = pos + Locus(refLength);
        if (phaser) phaser->add(alleles, support);
    }

    // Phasing and the held records.
    if (phaser) {
        phaser->phase(header->samples.empty() ? "" : header->samples[0].c_str());
        phaser.reset();
    }
    if (bufferRecords) {
        bufferRecords = false;
        for (VCFRecord& record : recordBuffer) writeRecord(record);
        recordBuffer.clear();
    }

    // The reference blocks after the last record.
    if (gvcf) {
        if (lastEnd == active.start) wholeRegionConfidence();
        if (lastEnd < active.end) addConfidence(lastEnd, active.end);
    }
    // The realigned reads go with `realigned`.
}

}  // namespace plx
