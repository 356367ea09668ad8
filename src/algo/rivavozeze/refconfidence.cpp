// The Rivavozeze engine's reference confidence: the stretches it fetches
// (the inactive ones with their own reads) and the reference-confidence
// stage run over them into the engine's pileup buffers, for the gVCF
// reference blocks between and around the calls.
#include <algorithm>
#include <cstdio>
#include <list>
#include <mutex>
#include <vector>

#include "algo/hapcall/refconfidence.h"
#include "algo/rivavozeze/rivavozeze.h"
#include "algo/vcall/readclip.h"
#include "base/check.h"
#include "base/profile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"

namespace plx {

namespace {

// Unmapped, secondary, QC-failed, duplicate and mapping-quality-255 reads.
constexpr uint32_t kStretchReadMask = 263940;

}  // namespace

double* Rivavozeze::Engine::confidenceRow(size_t sample, size_t offset) {
    return pile.confidenceRow(sample, offset, ploidy);
}

const int32_t* Rivavozeze::Engine::confidenceDepths() const { return pile.depths(); }

void Rivavozeze::Engine::resetRefConfidence(size_t n) {
    pile.reset(n, header->samples.size(), ploidy);
}

bool Rivavozeze::Engine::fetchStretch(const Interval& interval, std::list<Read*>& reads) {
    if (!fetchStretchBases(interval.contig, interval.start, interval.end)) return false;
    static ProfileCounter* const counter = getProfileCounter("fetch_region");
    ProfileTimer timer(counter);
    context->reads->getReads(refStart, refEnd, kStretchReadMask, reads);
    reads.remove_if([this](const Read* read) { return read->mapq < minMapQual; });
    return true;
}

bool Rivavozeze::Engine::fetchStretchBases(const char* contig, Locus start, Locus end) {
    static ProfileCounter* const counter = getProfileCounter("fetch_ref");
    ProfileTimer timer(counter);
    const size_t length = end > start ? end - start : 0;
    refBuffer.resize(length);
    const int n = length == 0 ? 0 : context->reference->fetch(contig, start, end, refBuffer.data());
    if (n <= 0) {
        // No bases: the stretch shows N rather than bytes of another
        // window, and gets no reads.
        std::fill(refBuffer.begin(), refBuffer.end(), 'N');
        refStart = start;
        refEnd = start;
        return false;
    }
    refStart = start;
    refEnd = start + Locus(n);
    for (char& c : refBuffer) {
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') c = 'N';
    }
    // A short fetch leaves the tail of the buffer unwritten.
    std::fill(refBuffer.begin() + n, refBuffer.end(), 'N');
    return true;
}

void Rivavozeze::Engine::calcInactive(Locus start, Locus end) {
    const Contig& contig = *context->contig;
    const Interval window{contig.name.c_str(), start < 100 ? 0 : start - 100,
                          std::min<Locus>(end + 100, contig.length)};
    std::list<Read*> reads;
    // The stretches are cut wherever the walk happened to be (its step
    // windows start at the shard start) and at shard ends, so a position's
    // blocks must not depend on where its stretch ends: the reads aligned
    // past the window whose leading soft clip reaches into the stretch
    // count too, and the clips and the reference go as far as the indel
    // test can look along each read.
    Locus clipEnd = window.end;
    if (fetchStretch(window, reads)) {
        int32_t longest = 0;
        for (const Read* read : reads) longest = std::max(longest, read->length);
        const Locus reachBack = std::min<Locus>(end + Locus(longest), contig.length);
        if (reachBack > refEnd) {
            std::list<Read*> further;
            context->reads->getReads(refEnd, reachBack, kStretchReadMask, further);
            for (Read* read : further) {
                if (Locus(read->pos) >= refEnd && read->mapq >= minMapQual) reads.push_back(read);
            }
        }
        clipEnd = indelTestEnd(reads, window.end, contig.length);
        if (clipEnd > refEnd) fetchStretchBases(window.contig, window.start, clipEnd);
    }
    std::vector<ReadClip> clips;
    {
        static ProfileCounter* const counter = getProfileCounter("clip_region");
        ProfileTimer timer(counter);
        makeReadClips(window.start, clipEnd, uint8_t(minBaseQual), reads, clips, readClipFlags);
        pairOverlappingMates(clips);
    }
    const int32_t level = dialect->debugLocations->levelFor(window);
    std::unique_lock<std::mutex> debugLock;
    if (level > 0) {
        debugLock = std::unique_lock<std::mutex>(*dialect->debugMutex);
        fprintf(stderr, "@%s:%u-%u ", window.contig, unsigned(start + 1), unsigned(end));
        fprintf(stderr, "%s:%u-%u\n", window.contig, unsigned(window.start + 1),
                unsigned(window.end));
        if (level & 2) dumpReadClips(stderr, clips);
    }
    {
        static ProfileCounter* const counter = getProfileCounter("calc_inactive");
        ProfileTimer timer(counter);
        resetRefConfidence(end - start);
        accumulateRefConfidence(start, end, start, std::min(clipEnd, refEnd), clips);
    }
    addRefConfidence(start, end, refBuffer.data() + (start - refStart), confidenceDepths(),
                     confidenceRow(0, 0), ploidy);
}

void Rivavozeze::Engine::accumulateRefConfidence(Locus from, Locus to, Locus base, Locus windowEnd,
                                                 const std::vector<ReadClip>& clips) {
    if (from >= to) return;
    PLX_ASSERT(base >= refStart);
    const RefConfidenceSettings settings{ploidy, minMapQual, readExclusionMask,
                                         header->samples.size()};
    // The indel test compares no further than the reference buffer holds.
    accumulateConfidence(from, to, base, refBuffer.data() + (base - refStart),
                         std::min(windowEnd, refEnd), clips, settings, *baseTable, pile);
}

}  // namespace plx
