#include "algo/vcall/readclip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace plx {

namespace {

// Where the soft clips would put the read's ends if they were aligned.
struct SoftClipBounds {
    Locus uStart = 0;     // reference position of the first base, not below 0
    Locus firstRef0 = 0;  // leading bases that would fall before position 0
    Locus uEnd = 0;       // reference end past the trailing soft clip
};

SoftClipBounds softClipBounds(const Read& r) {
    SoftClipBounds b;
    b.uStart = Locus(r.pos);
    CigarCursor c(r);
    for (; !c.done() && c.isClip(); c.next()) {
        if (c.op() != kCigarSoftClip) continue;
        const Locus s = Locus(c.len());
        if (s > b.uStart) {
            b.firstRef0 = std::max(b.firstRef0, s - b.uStart);
            b.uStart = 0;
        } else {
            b.uStart -= s;
        }
    }
    // A CIGAR of clips only has no trailing clip apart from the leading one.
    b.uEnd = Locus(r.end) + Locus(c.trailingSoftClip());
    return b;
}

// A pair whose mate lies on the other strand and within the fragment.
bool isInwardPair(const Read& r) {
    if (r.insertSize == 0 || (r.flag & 0xD) != 0x1) return false;
    const bool reverse = r.flag & kBAMFlagReverse;
    if (reverse == bool(r.flag & kBAMFlagMateReverse)) return false;
    if (reverse) return int64_t(r.matePos) + 1 < r.end;
    return r.pos <= int64_t(r.matePos) + r.insertSize;
}

// A walk over the read from its first operation, the reference counted from
// Locus(pos) as the clip arithmetic does.
CigarCursor walkFromStart(const Read& r, Locus ref) {
    return CigarCursor(r.cigar, r.cigarCount, ref);
}

// A begin whose walk stopped in a deletion moves to the base after it.
bool beginsInDeletion(const CigarCursor& c) {
    return !c.done() && c.op() == kCigarDel;
}

// The end of a span whose walk to re stopped at c: an end inside a deletion
// moves back to its start; a deletion ending exactly at re is left out.
int64_t endOutsideDeletion(const CigarCursor& c, int64_t re) {
    if (!c.done() && c.ref() < re && c.op() == kCigarDel) return c.ref();
    if (c.ref() == re && c.prevOp() == kCigarDel) return re - c.prevLen();
    return re;
}

void setClip(ReadClip& out, Read& read, int64_t qbeg, int64_t qend, Locus rbeg, Locus rend) {
    out.read = &read;
    out.qbeg = int32_t(qbeg);
    out.qend = int32_t(qend);
    out.rbeg = rbeg;
    out.rend = rend;
    out.mate = nullptr;
}

// --- clipWithQuality, step by step ---

// The read's bases [first, last) from the first to the last one of quality
// >= minQual; false when there is none.
bool goodBaseRange(const uint8_t* q, int length, uint8_t minQual, int& first, int& last) {
    first = 0;
    last = length;
    while (first < length && q[first] < minQual) ++first;
    if (first == length) return false;
    while (q[last - 1] < minQual) --last;
    return true;
}

// The reference frame of a quality-trimmed clip: the aligned span, moved
// right when every good base lies in the leading soft clip (so that they
// land at its aligned begin), and the soft-clip bounds moved with it.
struct ClipFrame {
    SoftClipBounds bounds;
    Locus aStart = 0, aEnd = 0;
    Locus len = 0;  // read length
};

ClipFrame clipFrame(const Read& r, Locus qLast) {
    ClipFrame f;
    f.bounds = softClipBounds(r);
    f.aStart = Locus(r.pos);
    f.aEnd = Locus(r.end);
    f.len = Locus(r.length);
    if (f.bounds.uStart + qLast < Locus(r.pos)) {
        const Locus delta = Locus(r.pos) - f.bounds.uStart - qLast;
        f.aStart += delta;
        f.aEnd += delta;
        f.bounds.uStart += delta;
        f.bounds.uEnd += delta;
    }
    return f;
}

// The reference span a clip may take before trimming: aligned or with the
// soft clips, an inward pair's fragment cut at its mate's far end (past it
// lies adapter sequence).
void clipSpan(const Read& r, const ClipFrame& f, uint32_t flags, Locus& lo, Locus& hi) {
    const bool inward = isInwardPair(r);
    const bool aligned = (flags & kClipAligned) || ((flags & kClipOverhang) && !inward);
    lo = aligned ? f.aStart : f.bounds.uStart;
    hi = aligned ? f.aEnd : f.bounds.uEnd;
    if ((flags & kClipOverhang) && inward) {
        if (r.flag & kBAMFlagReverse) {
            lo = std::max(lo, Locus(r.matePos));
        } else {
            hi = std::min(hi, lo + Locus(std::abs(int64_t(r.insertSize))));
        }
    }
}

// Read offset of reference position rb; a begin inside a deletion moves
// past it. Leaves walk where it stopped.
Locus beginOffset(const ClipFrame& f, CigarCursor& walk, Locus& rb) {
    if (rb <= f.aStart) return rb - f.bounds.uStart;
    if (rb >= f.aEnd) return f.len + rb - f.bounds.uEnd;
    walk.advanceToRef(rb, true);  // an insertion at rb is kept
    const Locus off = Locus(walk.queryAt(rb));
    if (beginsInDeletion(walk)) rb = Locus(walk.ref() + walk.len());
    return off;
}

// Read offset of reference position re, resuming walk; an end inside a
// deletion moves back to its start, a deletion ending at re is left out.
Locus endOffset(const ClipFrame& f, CigarCursor& walk, Locus& re) {
    if (re <= f.aStart) return re - f.bounds.uStart;
    if (re >= f.aEnd) return f.len + re - f.bounds.uEnd;
    walk.advanceToRef(re);
    const Locus off = Locus(walk.queryAt(re));
    re = Locus(endOutsideDeletion(walk, re));
    return off;
}

// Reference position of read offset off, in the soft clips by the frame,
// in the aligned part resuming walk.
Locus refOfOffset(const ClipFrame& f, CigarCursor& walk, Locus off, bool stopAtDeletion) {
    if (off + f.bounds.uStart <= f.aStart) return off + f.bounds.uStart;
    if (f.bounds.uEnd + off >= f.len + f.aEnd) return f.bounds.uEnd + off - f.len;
    walk.advanceToQuery(off, stopAtDeletion);
    return Locus(walk.refAt(off));
}

// --- clipAroundLocus, step by step ---

// The part of the read clipAroundLocus works on: read offsets from t to n,
// the unclipped reference span [uStart, uEnd) and the aligned one [f, w).
struct LocusFrame {
    Locus uStart = 0, uEnd = 0;
    Locus t = 0, n = 0;
    Locus f = 0, w = 0;
};

// An inward pair loses what lies beyond its mate.
LocusFrame locusFrame(const Read& r) {
    const SoftClipBounds b = softClipBounds(r);
    LocusFrame lf;
    lf.uStart = b.uStart;
    lf.uEnd = b.uEnd;
    lf.t = b.firstRef0;  // read offset at uStart
    lf.n = Locus(r.length);
    lf.f = Locus(r.pos);
    lf.w = Locus(r.end);
    bool reverseInward = false;
    if (r.insertSize != 0 && (r.flag & 0xD) == 0x1 &&
        bool(r.flag & kBAMFlagReverse) != bool(r.flag & kBAMFlagMateReverse)) {
        if (r.flag & kBAMFlagReverse) {
            if (int64_t(r.matePos) + 1 < r.end) {
                reverseInward = true;
                lf.f = Locus(std::max(r.matePos, r.pos));
                if (Locus(r.pos) < lf.f) {
                    lf.t += lf.f - lf.uStart;
                    lf.uStart = lf.f;
                }
            }
        } else if (r.pos <= int64_t(r.matePos) + r.insertSize) {
            lf.w = std::min(Locus(r.end), Locus(r.pos) + Locus(std::abs(int64_t(r.insertSize))));
        }
    }
    if (!reverseInward) {
        lf.f = Locus(r.pos);
        if (lf.w < Locus(r.end)) {
            lf.n = lf.n - lf.uEnd + lf.w;
            lf.uEnd = lf.w;
        }
    }
    return lf;
}

// Cuts the frame at the window end.
void cutAtWindowEnd(const Read& r, LocusFrame& lf, Locus winBeg, Locus winEnd) {
    if (!(lf.uStart + 1 < winEnd && winEnd < lf.n - lf.t + lf.uStart)) return;
    const Locus qe = winEnd + lf.t - lf.uStart;
    if (lf.t + lf.f < qe + winBeg) {
        if (lf.n + lf.w < lf.uEnd + qe) {
            lf.uEnd += qe - lf.n;
        } else {
            CigarCursor c = walkFromStart(r, Locus(r.pos));
            c.advanceToQuery(qe, true);
            lf.uEnd = lf.w = Locus(c.refAt(qe));
        }
    } else {
        lf.uEnd = lf.w = winEnd;
    }
    lf.n = qe;
}

// Cuts the frame at the window begin; false when nothing is left.
bool cutAtWindowBegin(const Read& r, LocusFrame& lf, Locus winBeg) {
    if (!(lf.uStart + 1 < winBeg && winBeg < lf.uEnd)) return true;
    if (winBeg < lf.f) {
        lf.t += winBeg - lf.uStart;
    } else {
        if (lf.w <= winBeg) return false;
        lf.f = winBeg;
        CigarCursor c = walkFromStart(r, Locus(r.pos));
        c.advanceToRef(winBeg);
        lf.t = Locus(c.queryAt(winBeg));
    }
    lf.uStart = winBeg;
    return true;
}

// Trims the ends at or below minQual off [t, min(n, length)) into [j, k);
// false when nothing is left.
bool trimAtOrBelow(const uint8_t* q, const LocusFrame& lf, int32_t length, uint8_t minQual,
                   int64_t& j, int64_t& k) {
    const int64_t limit = std::min<int64_t>(lf.n, length);
    if (int64_t(lf.t) >= limit) return false;
    j = lf.t;
    k = limit;
    while (q[j] <= minQual)
        if (++j == limit) return false;
    while (q[k - 1] <= minQual)
        if (--k == j) return false;
    return true;
}

}  // namespace

// --- ReadClip ---

bool ReadClip::linkMate(ReadClip& other) {
    ReadClip* a = this;
    ReadClip* b = &other;
    if (b->rbeg >= a->rend || a->rbeg >= b->rend) return false;
    if (b->rbeg < a->rbeg) std::swap(a, b);
    const Read* r = a->read;
    int64_t off;
    if (b->rbeg == a->rbeg) {
        off = 0;
    } else if (a->alignBeg >= b->rbeg) {
        off = int64_t(b->rbeg) - a->rbeg;
    } else if (b->rbeg < a->alignEnd) {
        // Read offset of b's begin, counted from the read's first base.
        CigarCursor c(r->cigar, r->cigarCount, a->alignBeg);
        c.advanceToRef(b->rbeg);
        off = c.queryAt(b->rbeg) - a->qbeg;
    } else {
        off = int64_t(a->qend - a->qbeg) - (int64_t(a->rend) - b->rbeg);
    }
    const uint32_t len =
        std::min(uint32_t(b->qend - b->qbeg), uint32_t(int64_t(a->qend - a->qbeg) - off));
    a->mate = b;
    a->mateOffset = int32_t(off);
    a->overlapLen = int32_t(len);
    b->mate = a;
    b->mateOffset = 0;
    b->overlapLen = int32_t(len);
    return true;
}

const uint8_t* ReadClip::getQuals(std::vector<uint8_t>& buffer) const {
    const uint8_t* own = read->quals() + qbeg;
    if (!mate) return own;
    const int32_t kept = std::max(qend - qbeg, 0);
    buffer.assign(own, own + kept);
    const char* mine = read->bases();
    const char* theirs = mate->read->bases();
    // Stay within both reads and this clip whatever the link says.
    const int32_t n = std::min(
        {overlapLen, kept - mateOffset, mate->read->length - (mate->qbeg + mate->mateOffset)});
    for (int32_t k = 0; k < n; ++k) {
        if (mateOffset + k < 0) continue;
        uint8_t& q = buffer[size_t(mateOffset + k)];
        if (mine[qbeg + mateOffset + k] == theirs[mate->qbeg + mate->mateOffset + k]) {
            q = std::min<uint8_t>(q, 20);
        } else {
            q = 0;
        }
    }
    return buffer.data();
}

// --- builders ---

bool clipToRegion(Read& read, Locus from, Locus to, ReadClip& out) {
    int64_t rb = std::max(from, Locus(read.pos));
    const int64_t re = std::min(to, Locus(read.end));
    if (rb >= re) return false;
    CigarCursor c(read);
    int64_t qbeg = 0;
    if (rb > read.pos) {
        c.advanceToRef(rb, true);  // an insertion at the begin is kept
        qbeg = c.queryAt(rb);
    }
    if (beginsInDeletion(c)) {
        rb = c.ref() + c.len();
        if (rb >= re) return false;
    }
    c.advanceToRef(re);
    const int64_t qend = c.queryAt(re);
    const int64_t rend = endOutsideDeletion(c, re);
    setClip(out, read, qbeg, qend, Locus(rb), Locus(rend));
    out.alignBeg = Locus(rb);
    out.alignEnd = Locus(rend);
    return true;
}

bool clipWithQuality(Read& read, Locus from, Locus to, uint8_t minQual, ReadClip& out,
                     uint32_t flags) {
    int first, last;
    if (!goodBaseRange(read.quals(), read.length, minQual, first, last)) return false;
    const ClipFrame f = clipFrame(read, Locus(last));
    const Locus qFirst = std::max(Locus(first), f.bounds.firstRef0);
    const Locus qLast = Locus(last);
    Locus lo, hi;
    clipSpan(read, f, flags, lo, hi);
    Locus rb = std::max(lo, from), re = std::min(hi, to);
    if (rb >= re) return false;

    // One walk serves the begin, its trim, the end and its trim in turn.
    CigarCursor walk = walkFromStart(read, f.aStart);
    Locus qbeg = beginOffset(f, walk, rb);
    if (qbeg < qFirst) {
        qbeg = qFirst;
        rb = refOfOffset(f, walk, qFirst, false);
    }
    if (rb >= re) return false;

    Locus qend = endOffset(f, walk, re);
    if (qLast < qend) {
        qend = qLast;
        if (qLast < walk.query()) walk = walkFromStart(read, f.aStart);
        re = refOfOffset(f, walk, qLast, true);
    }
    if (qbeg >= qend || qend > f.len) return false;
    setClip(out, read, qbeg, qend, rb, re);
    out.alignBeg = f.aStart;
    out.alignEnd = f.aEnd;
    return true;
}

bool clipAroundLocus(Read& read, Locus winBeg, Locus winEnd, Locus locus, int32_t width,
                     uint8_t minQual, ReadClip& out) {
    LocusFrame lf = locusFrame(read);
    cutAtWindowEnd(read, lf, winBeg, winEnd);
    if (!cutAtWindowBegin(read, lf, winBeg)) return false;
    int64_t j, k;
    if (!trimAtOrBelow(read.quals(), lf, read.length, minQual, j, k)) return false;

    // Reference begin of j, leaving the walk where it stopped for the end.
    CigarCursor walk = walkFromStart(read, Locus(read.pos));
    const Locus uj = Locus(j), uk = Locus(k);
    Locus rb;
    if (uj + lf.uStart < lf.t + lf.f) {
        rb = lf.uStart + uj - lf.t;
    } else if (uj + lf.uEnd < lf.n + lf.w) {
        walk.advanceToQuery(uj);
        rb = lf.f = Locus(walk.refAt(uj));
    } else {
        rb = lf.f = uj - lf.n + lf.uEnd;
    }

    // Reference end of k.
    Locus re;
    if (rb + uk <= lf.f + uj) {
        re = lf.w = uk - uj + rb;
    } else if (lf.n + lf.w < uk + lf.uEnd) {
        re = lf.uEnd + uk - lf.n;
    } else {
        walk.advanceToQuery(uk, true);
        re = lf.w = Locus(walk.refAt(uk));
    }
    if (lf.w <= lf.f) lf.w = lf.f = re;

    // Soft clips stay only when the aligned part begins or ends near the
    // locus.
    const Locus wid = Locus(width);
    Locus spanBeg = rb, spanEnd = re;
    if ((lf.f < locus - wid || locus + 1 < lf.f) && (locus + 1 + wid < lf.w || lf.w <= locus)) {
        j = int32_t(uint32_t(j) + (lf.f - rb));
        k = int32_t(uint32_t(k) + (lf.w - re));
        spanBeg = lf.f;
        spanEnd = lf.w;
    }
    if (k <= j || j < 0 || k > read.length) return false;

    const Locus pad = Locus(std::abs(int64_t(width)));
    Locus rbeg = spanBeg < pad ? 0 : spanBeg - pad;
    Locus rend = spanEnd + pad;
    // An insertion at either end of the read widens the span on its side.
    const int last = read.cigarCount - 1;
    if (rb == Locus(read.pos) && last >= 0 && cigarOp(read.cigar[0]) == kCigarIns) {
        const Locus ins = cigarLength(read.cigar[0]);
        rbeg = rbeg < ins ? 0 : rbeg - ins;
    }
    if (re == Locus(read.end) && last >= 0 && cigarOp(read.cigar[last]) == kCigarIns) {
        rend += cigarLength(read.cigar[last]);
    }
    setClip(out, read, j, k, rbeg, rend);
    return true;
}

// --- clip lists ---

void clampToFragment(const Read& read, Locus& winStart, Locus& winEnd) {
    winStart = std::max(winStart, Locus(read.pos));
    winEnd = std::min(winEnd, Locus(read.end));
    if (read.insertSize > 100 || !isInwardPair(read)) return;
    if (read.flag & kBAMFlagReverse) {
        winStart = std::max(winStart, Locus(read.matePos));
    } else {
        winEnd = std::min(winEnd, Locus(int64_t(read.pos) + std::abs(int64_t(read.insertSize))));
    }
}

bool compareReadClips(const ReadClip& a, const ReadClip& b) {
    if (a.rbeg != b.rbeg) return a.rbeg < b.rbeg;
    const Read* x = a.read;
    const Read* y = b.read;
    const int strandX = x->flag & kBAMFlagReverse, strandY = y->flag & kBAMFlagReverse;
    if (strandX != strandY) return !strandX;
    if (int c = std::strcmp(x->name, y->name)) return c < 0;
    auto diff = [](int32_t u, int32_t v) { return int32_t(uint32_t(u) - uint32_t(v)); };
    for (int32_t d : {diff(x->flag, y->flag), diff(x->mapq, y->mapq), diff(x->mateTid, y->mateTid),
                      diff(x->matePos, y->matePos), diff(x->insertSize, y->insertSize)}) {
        if (d) return d < 0;
    }
    return false;
}

void makeRegionClips(Locus from, Locus to, const std::list<Read*>& reads,
                     std::vector<ReadClip>& clips, std::vector<int>& mateIndex) {
    clips.clear();
    mateIndex.clear();
    clips.reserve(reads.size());
    for (Read* r : reads) {
        ReadClip clip;
        if (clipToRegion(*r, from, to, clip)) clips.push_back(clip);
    }
    std::sort(clips.begin(), clips.end(), compareReadClips);
    mateIndex.assign(clips.size(), -1);
    ReadNameMap<int> seen(kReadNameMapBuckets);
    for (int i = 0; i < int(clips.size()); ++i) {
        auto [at, fresh] = seen.emplace(clips[size_t(i)].read->name, i);
        if (!fresh) {
            mateIndex[size_t(i)] = at->second;
            mateIndex[size_t(at->second)] = i;
        }
    }
}

void pairOverlappingMates(std::vector<ReadClip>& clips) {
    ReadNameMap<size_t> seen(kReadNameMapBuckets);
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read* r = clips[i].read;
        if (r->matePos == -1 || int64_t(r->matePos) >= int64_t(clips[i].rend)) continue;
        auto [at, fresh] = seen.emplace(r->name, i);
        if (fresh) continue;
        const size_t first = at->second;
        seen.erase(at);
        clips[first].linkMate(clips[i]);
    }
}

void makeReadClips(Locus from, Locus to, uint8_t minQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>& clips, uint32_t flags) {
    clips.clear();
    clips.reserve(reads.size());
    for (Read* r : reads) {
        ReadClip clip;
        if (clipWithQuality(*r, from, to, minQual, clip, flags)) clips.push_back(clip);
    }
    std::sort(clips.begin(), clips.end(), compareReadClips);
}

}  // namespace plx
