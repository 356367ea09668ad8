// Read realignment to haplotypes and the reads made from clips.
#include "algo/hapcall/readrealign.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algo/smithwaterman/smithwaterman.h"
#include "base/check.h"
#include "base/profile.h"

namespace plx {

namespace {

// A CIGAR under construction, named as the length checks name it.
struct WorkCigar {
    Cigar elements;
    int64_t getReadLength() const { return cigarQueryLength(elements); }
};

void appendMerged(Cigar& cigar, uint32_t op, int64_t length) {
    if (!cigar.empty() && cigarOp(cigar.back()) == op) {
        cigar.back() += uint32_t(length) << 4;
    } else {
        cigar.push_back(cigarElement(uint32_t(length), op));
    }
}

}  // namespace

void RealignedRead::copyFields(Read& source, const ReadClip& clip) {
    name = source.name;
    // The clipped part only: the source decodes its bases on first use.
    bases_ = source.bases() + clip.qbeg;
    quals_ = source.quals() + clip.qbeg;
    length = clip.qend - clip.qbeg;
    mapq = source.mapq;
    extFlags = source.extFlags;
    flag = source.flag;
    tid = source.tid;
    mateTid = source.mateTid;
    matePos = source.matePos;
    insertSize = source.insertSize;
    inputIndex = source.inputIndex;
    readGroup = source.readGroup;
}

void RealignedRead::endInsertionsToSoftClips() {
    if (ownCigar_.empty()) return;
    if (cigarOp(ownCigar_.back()) == kCigarIns) {
        ownCigar_.back() = cigarElement(cigarLength(ownCigar_.back()), kCigarSoftClip);
    }
    if (cigarOp(ownCigar_.front()) == kCigarIns) {
        ownCigar_.front() = cigarElement(cigarLength(ownCigar_.front()), kCigarSoftClip);
    }
}

RealignedRead::RealignedRead(ReadClip& clip, Locus position, const Cigar& cigar,
                             bool endInsertionsToSoftClips) {
    copyFields(*clip.read, clip);
    int64_t start = position;
    int64_t stop = position;
    ownCigar_.reserve(cigar.size());
    for (uint32_t e : cigar) {
        const uint32_t op = cigarOp(e);
        const int64_t len = cigarLength(e);
        if (ownCigar_.empty() && op == kCigarDel) {
            start += len;
            stop += len;
            continue;
        }
        ownCigar_.push_back(e);
    }
    stop += cigarReferenceLength(ownCigar_);
    if (endInsertionsToSoftClips) this->endInsertionsToSoftClips();
    pos = int32_t(start);
    end = int32_t(stop);
    this->cigar = ownCigar_.data();
    cigarCount = int32_t(ownCigar_.size());

    clip.rbeg = Locus(start);
    clip.qbeg = 0;
    clip.qend = length;
    clip.rend = Locus(stop);
}

RealignedRead::RealignedRead(const ReadClip& source) {
    Read& read = *source.read;
    copyFields(read, source);
    pos = read.pos;
    end = read.end;
    cigarCount = read.cigarCount;

    // The clip's bounds under the names the invariants use.
    const struct {
        int64_t sloc, eloc, soff, eoff;
    } clip{source.rbeg, source.rend, source.qbeg, source.qend};

    ownCigar_.reserve(size_t(read.cigarCount));
    int64_t c = 0;         // read offset before the element
    int64_t b = read.pos;  // reference position before the element
    bool first = true;     // no element that holds bases seen yet
    for (int i = 0; i < read.cigarCount; ++i) {
        uint32_t op = cigarOp(read.cigar[i]);
        const int64_t len = cigarLength(read.cigar[i]);
        // Hard clips and padding hold no base of the read or the reference:
        // taken as elements they would add empty ones, and a hard clip
        // before the leading soft clip would hide that clip.
        if (!consumesQuery(op) && !consumesReference(op)) continue;
        int64_t h = b;  // the element's reference start
        if (op == kCigarSoftClip && first && clip.sloc < read.pos) {
            // The clip starts inside the leading soft clip: its kept bases
            // stand as matches before the read's position.
            const int64_t sloc = read.pos - len;
            const int64_t soff = 0;
            PLX_ASSERT(clip.sloc == sloc + clip.soff - soff);
            op = kCigarMatch;
            h = sloc;
        } else if (op == kCigarSoftClip && !first && b < clip.eloc) {
            // The clip ends inside the trailing soft clip.
            const int64_t sloc = b;
            const int64_t soff = c;
            PLX_ASSERT(clip.eloc == sloc + clip.eoff - soff);
            op = kCigarMatch;
        }
        if (h >= clip.eloc && c >= clip.eoff) break;
        const int64_t f = consumesQuery(op) ? c + len : c;
        if (consumesReference(op)) b = h + len;
        if (clip.sloc < b || clip.soff < f) {
            int64_t opl = std::min(clip.eloc, b) - std::max(h, clip.sloc);
            if (opl <= 0) opl = std::min(clip.eoff, f) - std::max(clip.soff, c);
            PLX_ASSERT(opl > 0);
            appendMerged(ownCigar_, op, opl);
        }
        c = f;
        first = false;
    }
    endInsertionsToSoftClips();
    this->cigar = ownCigar_.data();
    cigarCount = int32_t(ownCigar_.size());
    pos = int32_t(clip.sloc);
    end = int32_t(clip.eloc);
}

void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const double* likelihoods,
                      const Haplotype& refHaplotype, std::vector<ReadClip>& clips,
                      std::vector<int32_t>& best,
                      std::vector<std::unique_ptr<RealignedRead>>& realigned, size_t from,
                      size_t to, int32_t debugLevel, const RealignRule& rule) {
    static ProfileCounter* const counter = getProfileCounter("realign");
    ProfileTimer timer(counter);

    const size_t nHaplotypes = haplotypes.size();
    if (nHaplotypes == 0) return;
    // One aligner, and with it one matrix buffer, for the whole chunk.
    SMITHWATERMAN::SWPairwiseAlignment aligner(false, SOFTCLIP);
    WorkCigar swCigar, cigar1, cigar2;
    for (size_t i = from; i < to; ++i) {
        const double* row = likelihoods + i * nHaplotypes;
        if (std::isnan(row[0])) continue;
        int32_t bestHap = -1;
        double bestValue = -std::numeric_limits<double>::infinity();
        for (size_t j = 0; j < nHaplotypes; ++j) {
            if (row[j] - rule.minGain > bestValue) {
                bestValue = row[j];
                bestHap = int32_t(j);
            }
        }
        if (bestHap < 0) continue;

        ReadClip& clip = clips[i];
        const Haplotype& hap = *haplotypes[size_t(bestHap)];
        const int32_t len = clip.qend - clip.qbeg;
        // The aligner takes no empty sequence; such a read has nothing to
        // place.
        if (len <= 0 || hap.length == 0) continue;
        const char* readBases = clip.read->bases() + clip.qbeg;

        swCigar.elements.clear();
        SWAlignmentResult result(swCigar.elements);
        aligner.align(result, hap.bases, int32_t(hap.length), readBases, len, kDefaultSWParameters);
        if (result.alignmentOffset < 0) continue;

        const int32_t offset = liftCigarToReference(cigar1.elements, hap.cigar, swCigar.elements,
                                                    result.alignmentOffset);
        const int64_t position = int64_t(hap.location.start) + offset;
        leftAlignCigarSequentially(
            cigar1.elements, refHaplotype.bases, int64_t(refHaplotype.length), readBases, len,
            int32_t(position - refHaplotype.location.start), 0, cigar2.elements);
        if (debugLevel & 16) {
            PLX_ASSERT(swCigar.getReadLength() == len);
            PLX_ASSERT(cigar1.getReadLength() == len);
            PLX_ASSERT(cigar2.getReadLength() == len);
        }
        best[i] = bestHap;
        realigned[i] = std::make_unique<RealignedRead>(clip, Locus(position), cigar2.elements,
                                                       rule.endInsertionsToSoftClips);
        clip.read = realigned[i].get();
    }
}

}  // namespace plx
