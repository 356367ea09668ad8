// The assembly of one active region into candidate haplotypes.
#include "algo/hapcall/assemblystages.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "algo/assembler/hapselect.h"
#include "algo/assembler/localassembler.h"
#include "algo/featureassembler/featureassembler.h"
#include "base/check.h"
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

AssemblerChoice chooseAssemblers(int32_t mode, bool hasGiven, int32_t depth, int32_t resampleDepth) {
    AssemblerChoice choice;
    choice.multiKmer = (mode & 8) != 0;
    if (hasGiven) {
        choice.local = true;
        return choice;
    }
    switch (mode & ~8) {
        case 0:
            choice.local = true;
            break;
        case 1:
        case 4:
            choice.local = depth < resampleDepth;
            choice.feature = !choice.local;
            choice.featureWhenFew = (mode & ~8) == 4;
            break;
        case 2:
            choice.feature = true;
            break;
        case 3:
            choice.local = choice.feature = true;
            break;
        default:
            break;
    }
    return choice;
}

void makeReferenceHaplotype(const Interval& padded, std::span<const char> bases, Haplotype& ref) {
    const Locus paddedEnd =
        padded.start + Locus(std::min<size_t>(bases.size(), padded.end - padded.start));
    const int32_t refLength = int32_t(paddedEnd - padded.start);
    ref.bases = bases.data();
    ref.length = uint64_t(refLength);
    ref.location = GenomeLoc{0, int32_t(padded.start), int32_t(paddedEnd), padded.contig};
    ref.isRef = true;
    ref.score = 0;
    ref.cigar = {cigarElement(uint32_t(refLength), kCigarMatch)};
}

void buildGivenHaplotypes(const VarMap& given, const Haplotype& ref, GivenHaplotypes& out) {
    const Locus windowStart = Locus(ref.location.start);
    const Locus windowEnd = Locus(ref.location.stop);
    const int32_t refLength = int32_t(ref.length);
    const auto fits = [&](uint32_t p, const Allele& r) {
        return p >= windowStart && uint64_t(p) + uint64_t(r.length) <= windowEnd;
    };
    // All the haplotypes' bases in one buffer, sized first so that they
    // stay put.
    size_t bufferSize = 0;
    for (const auto& [p, entries] : given) {
        for (const VarMapEntry& e : entries) {
            if (fits(p, e.ref) && e.alt.length > 0) {
                bufferSize += size_t(refLength - e.ref.length + e.alt.length) + 1;
            }
        }
    }
    out.buffer.resize(bufferSize);
    size_t used = 0;
    for (const auto& [p, entries] : given) {
        for (const VarMapEntry& e : entries) {
            if (!fits(p, e.ref)) continue;
            const int32_t before = int32_t(p - windowStart);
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
                out.events.push_back(std::move(event));
                continue;
            }
            const int32_t after = refLength - before - e.ref.length;
            char* bases = out.buffer.data() + used;
            std::memcpy(bases, ref.bases, size_t(before));
            std::memcpy(bases + before, e.alt.bases, size_t(e.alt.length));
            std::memcpy(bases + before + e.alt.length, ref.bases + before + e.ref.length, size_t(after));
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
            out.events.push_back(std::move(event));
            out.haplotypes.push_back(std::move(hap));
        }
    }
    out.list.reserve(out.haplotypes.size());
    for (const auto& h : out.haplotypes) out.list.push_back(h.get());
}

AlignmentWorkspace& threadAlignmentWorkspace() {
    thread_local AlignmentWorkspace workspace;
    return workspace;
}

std::unique_ptr<GRAPH::ReadSequenceList> runLocalAssembly(const LocalAssemblySettings& settings,
                                                          const std::vector<ReadClip>& clips,
                                                          const Haplotype& ref,
                                                          const std::vector<const Haplotype*>& given,
                                                          const std::vector<double>& activity,
                                                          FILE* trace, AssemblyResultSet& result) {
    static ProfileCounter* const counter = getProfileCounter("assemble_region");
    ProfileTimer timer(counter);
    const std::vector<int32_t>& kmerSizes = *settings.kmerSizes;
    PLX_ASSERT(!kmerSizes.empty());
    const int32_t minKmer = *std::min_element(kmerSizes.begin(), kmerSizes.end());
    std::unique_ptr<AssemblerBase> assembler;
    std::unique_ptr<GRAPH::ReadSequenceList> list;
    if (settings.multiKmer) {
        auto mk = std::make_unique<MultiKmerAssembler>();
        mk->minKmerSize = mk->maxKmerSize = minKmer;
        mk->minBaseQual = settings.minBaseQual;
        mk->cleanNocallBase = settings.cleanNocallBase;
        mk->nocallQualThreshold = settings.cleanNocallBase ? 90.0 : 0.0;
        mk->setMinDepth(std::min(settings.depth, settings.expectDepth));
        std::vector<ReadClip> resampled;
        resampleReadClips(clips, resampled, int32_t(ref.length), settings.expectDepth);
        list = mk->addReads(resampled, ref, given, trace, minKmer, activity);
        assembler = std::move(mk);
    } else {
        auto hc = std::make_unique<HCLocalAssembler>();
        hc->minBaseQual = settings.minBaseQual;
        hc->kmerSizes = &kmerSizes;
        list = hc->addReads(clips, ref, given, trace, minKmer);
        assembler = std::move(hc);
    }
    assembler->pruneFactor = settings.pruneFactor;
    assembler->debugFlags = settings.debugLevel;
    assembler->sharedWorkspace = &threadAlignmentWorkspace();
    assembler->assemble(list.get(), ref, &result);
    return list;
}

void runFeatureAssembly(const FeatureGraphParams& params, int32_t debugLevel, const Haplotype& ref,
                        const std::vector<ReadClip>& clips, AssemblyResultSet& result) {
    static ProfileCounter* const counter = getProfileCounter("fg_assemble");
    ProfileTimer timer(counter);
    FeatureGraphAssembler assembler(&params, debugLevel);
    assembler.assemble(ref, clips, result);
}

int64_t countUnmatchedSequences(const GRAPH::ReadSequenceList& list, const AssemblyResultSet& result) {
    int64_t unmatched = 0;
    for (const ReadSequence& s : list.sequences) {
        unmatched += !findInHaplotypes(sequenceBases(s), result, nullptr);
    }
    return unmatched;
}

TrimmedRegion trimToVariants(const TrimSettings& settings, const Interval& active,
                             const Haplotype& ref, const AssemblyResultSet& result,
                             const std::vector<Event>& givenEvents, bool gvcf, FILE* trace,
                             std::vector<std::unique_ptr<Haplotype>>& haplotypes) {
    static ProfileCounter* const counter = getProfileCounter("trim_region");
    // What each region costs downstream: haplotypes as assembled and as
    // trimmed (those scored against the reads).
    static ProfileCounter* const assembledCounter = getProfileCounter("haplotypes_assembled");
    static ProfileCounter* const trimmedCounter = getProfileCounter("haplotypes_trimmed");
    ProfileTimer timer(counter);
    const GenomeLoc region{0, int32_t(active.start), int32_t(active.end), active.contig};
    GenomeLoc trimmedLoc = region;
    GenomeLoc extendedLoc = region;
    const Haplotype& refHap = result.refHaplotype ? *result.refHaplotype : ref;
    trimActiveRegion(settings, region, 100, refHap, result.haplotypes, givenEvents, trimmedLoc,
                     extendedLoc, haplotypes, gvcf, trace);
    assembledCounter->count(result.haplotypes.size());
    trimmedCounter->count(haplotypes.size());
    return TrimmedRegion{Interval{active.contig, Locus(trimmedLoc.start), Locus(trimmedLoc.stop)},
                         Interval{active.contig, Locus(extendedLoc.start), Locus(extendedLoc.stop)}};
}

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

void traceLocalAssembly(FILE* out, const GRAPH::ReadSequenceList& list,
                        const AssemblyResultSet& result, const Haplotype& ref) {
    std::fputs("read clips matching haps:\n", out);
    int32_t unmatched = 0;
    for (const ReadSequence& s : list.sequences) {
        const std::string_view bases = sequenceBases(s);
        std::fprintf(out, "%s:%d-%d:%d:%.*s:%c", s.sequence.name ? s.sequence.name : "",
                     s.sequence.start, s.sequence.stop, s.sequence.weight, int(bases.size()),
                     bases.data(), s.sequence.isRef ? 'r' : '-');
        unmatched += !findInHaplotypes(bases, result, out);
        std::fputs("\n", out);
    }
    std::fprintf(out, "Total %d unmatched reads\n", unmatched);
    std::vector<const char*> hapBases;
    for (const auto& h : result.haplotypes) hapBases.push_back(h->bases);
    std::vector<AssemblerBase::HapCoverInfo> ranked;
    {
        static ProfileCounter* const evalCounter = getProfileCounter("assemble_evaluateHaps");
        ProfileTimer evalTimer(evalCounter);
        AssemblerBase::evaluateHaps(list, hapBases, ranked);
    }
    std::fputs("p_cover\tp_distinct\to_distinct\to_cover\n", out);
    for (const auto& info : ranked) {
        std::fprintf(out, "%d\t%d\t%d\t%d\t", info.coverCount, info.initialUniqueCount,
                     info.uniqueCount, info.cumulativeUniqueCount);
        result.haplotypes[size_t(info.hapIndex)]->dump(out, ref, true);
        std::fputs("\n", out);
    }
}

void traceAssembledHaplotypes(FILE* out, const AssemblyResultSet& result, const Haplotype& ref) {
    std::fprintf(out, "haplotype after assembleReads:%lu\n",
                 static_cast<unsigned long>(result.haplotypes.size()));
    std::vector<const Haplotype*> sorted;
    for (const auto& h : result.haplotypes) sorted.push_back(h.get());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Haplotype* a, const Haplotype* b) { return compareHaplotypePriority(a, b); });
    for (size_t i = 0; i < sorted.size(); ++i) {
        std::fprintf(out, "%d : ", int(i));
        sorted[i]->dump(out, ref, true);
        std::fputs("\n", out);
    }
}

void warnLongIndel(FILE* out, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                   const Interval& padded) {
    uint32_t longest = 0;
    for (const auto& h : haplotypes) {
        for (const uint32_t element : h->cigar) {
            if (isIndelOp(cigarOp(element))) longest = std::max(longest, cigarLength(element));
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
