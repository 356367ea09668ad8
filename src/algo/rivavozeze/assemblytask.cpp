// The assembly task: the candidate haplotypes of one active region from
// local and/or feature assembly and the given alleles, trimmed to the span
// of their variants. Runs as a pool job and writes only its own task (and,
// under the metrics mutex, the engine's histograms).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "algo/assembler/hapselect.h"
#include "algo/assembler/localassembler.h"
#include "algo/assembler/regiontrimmer.h"
#include "algo/featureassembler/featureassembler.h"
#include "algo/rivavozeze/rivavozeze.h"
#include "base/check.h"
#include "base/logger.h"
#include "base/profile.h"

namespace plx {

namespace {

// Whether bases occur in some haplotype of set; the first haplotype index
// and offset go to hits when it is given (every one of them).
bool findInHaplotypes(std::string_view bases, const AssemblyResultSet& set, FILE* hits) {
    bool found = false;
    for (size_t h = 0; h < set.haplotypes.size(); ++h) {
        const size_t at = set.haplotypes[h]->sequence().find(bases);
        if (at == std::string_view::npos) continue;
        found = true;
        if (!hits) break;
        std::fprintf(hits, " (%d,%d)", int(h), int(at));
    }
    return found;
}

std::string_view sequenceBases(const ReadSequence& s) {
    return {s.sequence.bases + s.sequence.start, size_t(std::max(s.sequence.stop - s.sequence.start, 0))};
}

}  // namespace

void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips) {
    std::vector<uint8_t> buffer;
    std::string line;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        std::fprintf(out, "R%d\t%s\t%u\t", int(i), clip.read->name, clip.rbeg + 1);
        const int32_t n = std::max(clip.qend - clip.qbeg, 0);
        line.assign(clip.read->bases() + clip.qbeg, size_t(n));
        if (const uint8_t* quals = clip.read->quals() ? clip.getQuals(buffer) : nullptr) {
            line += '\t';
            for (int32_t k = 0; k < n; ++k) line += char(quals[k] + 33);
        }
        line += '\n';
        std::fputs(line.c_str(), out);
    }
}

Rivavozeze::AssemblyTask::~AssemblyTask() = default;

void Rivavozeze::AssemblyTask::assemble() {
    state = kAssembled;
    if (active.start >= active.end) return;
    // A window the reference could not give is left without haplotypes.
    if (refBases.empty()) return;

    const Logger& logger = *dialect->logger;
    const int32_t level = dialect->debugLocations->levelFor(padded);
    std::unique_lock<std::mutex> debugLock;
    if (level > 0) {
        debugLock = std::unique_lock<std::mutex>(*dialect->debugMutex);
        std::fprintf(stderr, "@%s:%u-%u ", active.contig, active.start + 1, active.end);
        std::fprintf(stderr, "%s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        if (level & 2) dumpReadClips(stderr, clips);
    }
    FILE* const trace = (level & 4) ? stderr : nullptr;

    // The padded window as fetched (shorter only where the reference is).
    const Locus paddedEnd = padded.start + Locus(std::min<size_t>(refBases.size(), padded.end - padded.start));
    const int32_t refLength = int32_t(paddedEnd - padded.start);
    Haplotype ref;
    ref.bases = refBases.data();
    ref.length = uint64_t(refLength);
    ref.location = GenomeLoc{0, int32_t(padded.start), int32_t(paddedEnd), padded.contig};
    ref.isRef = true;
    ref.score = 0;
    ref.cigar = {cigarElement(uint32_t(refLength), kCigarMatch)};
    AssemblyResultSet result;
    if (trace) {
        std::fprintf(stderr, "extened active region %s:%u-%u\n", padded.contig, padded.start + 1, paddedEnd);
        std::fputs("refHaplotype : ", stderr);
        ref.dump(stderr, ref, false);
        std::fputs("\n", stderr);
    }

    // Which assemblers run.
    const int32_t mode = param->assembleMode;
    const bool multiKmer = (mode & 8) != 0;
    bool local = false;
    bool feature = false;
    bool featureWhenFew = false;
    if (!given.empty()) {
        local = true;
    } else {
        switch (mode & ~8) {
            case 0:
                local = true;
                break;
            case 1:
            case 4:
                local = depth < param->resampleDepth;
                feature = !local;
                featureWhenFew = (mode & ~8) == 4;
                break;
            case 2:
                feature = true;
                break;
            case 3:
                local = feature = true;
                break;
            default:
                break;
        }
    }
    if (trace) {
        logger.log(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig,
                   int(padded.start), int(paddedEnd), static_cast<unsigned long>(clips.size()),
                   feature ? 't' : 'f', local ? 't' : 'f');
    }

    // Given-allele haplotypes, all in one buffer, and the variant records
    // that keep them inside the trimmed region.
    std::vector<char> alleleBuffer;
    std::vector<std::unique_ptr<Haplotype>> alleleHaps;
    std::vector<Event> givenEvents;
    const auto fits = [&](uint32_t p, const Allele& r) {
        return p >= padded.start && uint64_t(p) + uint64_t(r.length) <= paddedEnd;
    };
    size_t bufferSize = 0;
    for (const auto& [p, entries] : given) {
        for (const VarMapEntry& e : entries) {
            if (fits(p, e.ref) && e.alt.length > 0) {
                bufferSize += size_t(refLength - e.ref.length + e.alt.length) + 1;
            }
        }
    }
    alleleBuffer.resize(bufferSize);
    size_t used = 0;
    for (const auto& [p, entries] : given) {
        for (const VarMapEntry& e : entries) {
            if (!fits(p, e.ref)) continue;
            const int32_t before = int32_t(p - padded.start);
            Event event;
            event.contigIndex = ref.location.contigIndex;
            event.contig = ref.location.contig;
            event.start = int32_t(p);
            event.end = int32_t(p) + e.ref.length;
            event.offset = before;
            if (e.alt.length <= 0) {
                // A site without a usable ALT still holds its place.
                event.type = Event::kDeletion;
                event.haplotype = &ref;
                event.length = e.ref.length;
                givenEvents.push_back(std::move(event));
                continue;
            }
            const int32_t after = refLength - before - e.ref.length;
            char* bases = alleleBuffer.data() + used;
            std::memcpy(bases, refBases.data(), size_t(before));
            std::memcpy(bases + before, e.alt.bases, size_t(e.alt.length));
            std::memcpy(bases + before + e.alt.length, refBases.data() + before + e.ref.length, size_t(after));
            const int32_t length = before + e.alt.length + after;
            bases[length] = '\0';
            used += size_t(length) + 1;

            auto hap = std::make_unique<Haplotype>();
            hap->bases = bases;
            hap->length = uint64_t(length);
            hap->location = ref.location;
            const int32_t diff = e.alt.length - e.ref.length;
            if (diff == 0) {
                hap->cigar = {cigarElement(uint32_t(length), kCigarMatch)};
                event.type = Event::kSNP;
            } else {
                const int32_t lead = before + std::min(e.ref.length, e.alt.length);
                const int32_t trail = refLength - before - e.ref.length;
                hap->cigar.push_back(cigarElement(uint32_t(lead), kCigarMatch));
                hap->cigar.push_back(
                    cigarElement(uint32_t(diff > 0 ? diff : -diff), diff > 0 ? kCigarIns : kCigarDel));
                if (trail > 0) hap->cigar.push_back(cigarElement(uint32_t(trail), kCigarMatch));
                event.type = diff > 0 ? Event::kInsertion : Event::kDeletion;
            }
            event.haplotype = hap.get();
            event.length = e.alt.length;
            givenEvents.push_back(std::move(event));
            alleleHaps.push_back(std::move(hap));
        }
    }
    std::vector<const Haplotype*> alleles;
    alleles.reserve(alleleHaps.size());
    for (const auto& h : alleleHaps) alleles.push_back(h.get());

    const auto& kmerSizes = param->kmerSizes;
    PLX_ASSERT(!kmerSizes.empty());
    const int32_t minKmer = *std::min_element(kmerSizes.begin(), kmerSizes.end());
    if (local) {
        static ProfileCounter* const counter = getProfileCounter("assemble_region");
        ProfileTimer timer(counter);
        std::unique_ptr<AssemblerBase> assembler;
        std::unique_ptr<GRAPH::ReadSequenceList> list;
        if (multiKmer) {
            auto mk = std::make_unique<MultiKmerAssembler>();
            mk->minKmerSize = mk->maxKmerSize = minKmer;
            mk->minBaseQual = param->assemblyMinBaseQual;
            mk->cleanNocallBase = param->cleanNocallBase;
            mk->nocallQualThreshold = param->cleanNocallBase ? 90.0 : 0.0;
            mk->setMinDepth(std::min(depth, param->expectDcovMK));
            std::vector<ReadClip> resampled;
            resampleReadClips(clips, resampled, refLength, param->expectDcovMK);
            list = mk->addReads(resampled, ref, alleles, trace, minKmer, activity);
            assembler = std::move(mk);
        } else {
            auto hc = std::make_unique<HCLocalAssembler>();
            hc->minBaseQual = param->assemblyMinBaseQual;
            hc->kmerSizes = &kmerSizes;
            list = hc->addReads(clips, ref, alleles, trace, minKmer);
            assembler = std::move(hc);
        }
        assembler->pruneFactor = param->pruneFactor;
        assembler->debugFlags = level;
        assembler->assemble(list.get(), ref, &result);
        // The debug lock is held whenever level > 0.
        if (level > 0 && dialect->warnLongIndels) warnLongIndel(stderr, result.haplotypes, padded);

        if (param->outputAssembleMetric) {
            int64_t unmatched = 0;
            for (const ReadSequence& s : list->sequences) {
                unmatched += !findInHaplotypes(sequenceBases(s), result, nullptr);
            }
            const size_t n = list->sequences.size();
            std::lock_guard<std::mutex> lock(*dialect->metricsMutex);
            metrics->orgHcnt[std::min<size_t>(result.haplotypes.size(), 128)] += 1;
            if (n > 0) metrics->unmatchedReadRatio[size_t(unmatched * 100 / int64_t(n))] += 1;
        }
        if (trace) {
            logger.log(kLogInfo, "after local assembler, got %d haplotypes on %s:%d-%d",
                       int(result.haplotypes.size()), padded.contig, int(padded.start), int(paddedEnd));
            std::fputs("read clips matching haps:\n", stderr);
            int32_t unmatched = 0;
            for (const ReadSequence& s : list->sequences) {
                const std::string_view bases = sequenceBases(s);
                std::fprintf(stderr, "%s:%d-%d:%d:%.*s:%c", s.sequence.name ? s.sequence.name : "",
                             s.sequence.start, s.sequence.stop, s.sequence.weight, int(bases.size()),
                             bases.data(), s.sequence.isRef ? 'r' : '-');
                unmatched += !findInHaplotypes(bases, result, stderr);
                std::fputs("\n", stderr);
            }
            std::fprintf(stderr, "Total %d unmatched reads\n", unmatched);
            std::vector<const char*> hapBases;
            for (const auto& h : result.haplotypes) hapBases.push_back(h->bases);
            std::vector<AssemblerBase::HapCoverInfo> ranked;
            {
                static ProfileCounter* const evalCounter = getProfileCounter("assemble_evaluateHaps");
                ProfileTimer evalTimer(evalCounter);
                AssemblerBase::evaluateHaps(*list, hapBases, ranked);
            }
            std::fputs("p_cover\tp_distinct\to_distinct\to_cover\n", stderr);
            for (const auto& info : ranked) {
                std::fprintf(stderr, "%d\t%d\t%d\t%d\t", info.coverCount, info.initialUniqueCount,
                             info.uniqueCount, info.cumulativeUniqueCount);
                result.haplotypes[size_t(info.hapIndex)]->dump(stderr, ref, true);
                std::fputs("\n", stderr);
            }
        }
    }

    if (feature || (featureWhenFew && result.haplotypes.size() < 2)) {
        static ProfileCounter* const counter = getProfileCounter("fg_assemble");
        ProfileTimer timer(counter);
        FeatureGraphAssembler assembler(&param->featureGraph, level);
        assembler.assemble(ref, clips, result);
        if (trace) {
            logger.log(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d",
                       int(result.haplotypes.size()), padded.contig, int(padded.start), int(paddedEnd));
        }
    }

    if (trace) {
        std::fprintf(stderr, "haplotype after assembleReads:%lu\n",
                     static_cast<unsigned long>(result.haplotypes.size()));
        std::vector<const Haplotype*> sorted;
        for (const auto& h : result.haplotypes) sorted.push_back(h.get());
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Haplotype* a, const Haplotype* b) { return compareHaplotypePriority(a, b); });
        for (size_t i = 0; i < sorted.size(); ++i) {
            std::fprintf(stderr, "%d : ", int(i));
            sorted[i]->dump(stderr, ref, true);
            std::fputs("\n", stderr);
        }
    }

    {
        static ProfileCounter* const counter = getProfileCounter("trim_region");
        ProfileTimer timer(counter);
        const TrimSettings settings{150, 20, given.empty() ? 25 : 300, multiKmer,
                                    dialect->widenByDeletions};
        const GenomeLoc region{0, int32_t(active.start), int32_t(active.end), active.contig};
        GenomeLoc trimmedLoc = region;
        GenomeLoc extendedLoc = region;
        // Without a reference haplotype (nothing assembled) the trimmer still
        // sees the given variants against the task's own.
        const Haplotype& refHap = result.refHaplotype ? *result.refHaplotype : ref;
        trimActiveRegion(settings, region, 100, refHap, result.haplotypes, givenEvents, trimmedLoc,
                         extendedLoc, haplotypes, gvcf != 0, trace);
        trimmed = Interval{active.contig, Locus(trimmedLoc.start), Locus(trimmedLoc.stop)};
        trimmedPadded = Interval{active.contig, Locus(extendedLoc.start), Locus(extendedLoc.stop)};
    }

    if (level > 0 && !haplotypes.empty()) {
        std::fprintf(stderr, "#%s:%u-%u R%d H%d\n", trimmed.contig, trimmed.start + 1, trimmed.end,
                     int(clips.size()), int(haplotypes.size()));
    }
    // The given-allele haplotypes, their buffer and the result set go with
    // this scope; the trimmer made the task's own copies.
}

void warnLongIndel(FILE* out, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                   const Interval& padded) {
    uint32_t longest = 0;
    for (const auto& h : haplotypes) {
        for (const uint32_t element : h->cigar) {
            const uint32_t op = element & 0xf;
            if (op == kCigarIns || op == kCigarDel) longest = std::max(longest, element >> 4);
        }
    }
    if (longest <= 100) return;
    if (padded.contig) {
        std::fprintf(out, "WARN : detect long indel len = %d at %s:%d-%d\n", int(longest),
                     padded.contig, int(padded.start), int(padded.end));
    } else {
        std::fprintf(out, "WARN : detect long indel len = %d at %s\n", int(longest), "unmapped");
    }
}

bool compareHaplotypePriority(const Haplotype* a, const Haplotype* b) {
    // The feature assembler's order (scores compared in 64 bits), kept
    // irreflexive for the same object so that sorting stays sound.
    return a != b && compareHaplotypePriority(*a, *b);
}

}  // namespace plx
