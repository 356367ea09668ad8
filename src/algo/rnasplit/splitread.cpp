// Splitting reads at N operations, clipping overhangs, and the junction
// bookkeeping of a step.
#include "algo/rnasplit/splitread.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/errorformat.h"
#include "readdata/bam/cigar.h"
#include "readdata/reads/read.h"

namespace plx {

namespace {

// The clips at the ends of a CIGAR: hard clips outermost, soft clips inside
// them. A CIGAR of clips only counts its soft clips as leading.
struct Clips {
    int64_t leadHard = 0, leadSoft = 0, trailHard = 0, trailSoft = 0;
};

bool isClip(uint32_t op) {
    return op == kCigarSoftClip || op == kCigarHardClip;
}

// Hard clips are peeled from both ends first, then soft clips from what lies between. In
// 3H5S20M4S2H, first stops at 5S and last at 4S, giving leadHard 3, leadSoft 5, trailSoft 4 and
// trailHard 2.
Clips clipsOf(const uint32_t* cigar, int count) {
    Clips c;
    int first = 0;  // the first operation that is not a hard clip
    for (; first < count && cigarOp(cigar[first]) == kCigarHardClip; ++first)
        c.leadHard += int64_t(cigarLength(cigar[first]));
    // When every operation is a hard clip, first equals count and last falls below it, so the
    // trailing loop never runs and nothing is counted twice.
    int last = count - 1;  // the last one
    for (; last >= first && cigarOp(cigar[last]) == kCigarHardClip; --last)
        c.trailHard += int64_t(cigarLength(cigar[last]));
    int k = first;
    for (; k <= last && isClip(cigarOp(cigar[k])); ++k)
        if (cigarOp(cigar[k]) == kCigarSoftClip) c.leadSoft += int64_t(cigarLength(cigar[k]));
    if (k > last) return c;  // clips only: all of them lead
    // No lower bound is needed here: the return above leaves at least one operation between first
    // and last that is not a clip, and it stops the loop.
    for (k = last; isClip(cigarOp(cigar[k])); --k)
        if (cigarOp(cigar[k]) == kCigarSoftClip) c.trailSoft += int64_t(cigarLength(cigar[k]));
    return c;
}

// Hard and soft clip bases before the first other operation.
int64_t leadingClipLength(const uint32_t* cigar, size_t count) {
    // Subtracting this length from a record's position gives its unclipped start, which clip uses
    // to place a shortened read.
    int64_t n = 0;
    for (size_t i = 0; i < count && isClip(cigarOp(cigar[i])); ++i)
        n += int64_t(cigarLength(cigar[i]));
    return n;
}

// Deletions and skips next to an outer hard clip join the clip: a record
// never starts or ends its alignment with them. Returns how far the start
// moved.
int64_t normaliseHardClips(std::vector<uint32_t>& cigar) {
    int64_t shift = 0;
    // With 30H2D20M the front becomes 32H and shift is 2, so the first aligned base keeps its
    // reference place once the caller adds the shift. Adjacent hard clips are merged too, but they
    // add no shift because they lie before the position already.
    if (!cigar.empty() && cigarOp(cigar.front()) == kCigarHardClip) {
        int64_t len = int64_t(cigarLength(cigar.front()));
        size_t k = 1;
        for (; k < cigar.size(); ++k) {
            const uint32_t op = cigarOp(cigar[k]);
            if (op != kCigarDel && op != kCigarRefSkip && op != kCigarHardClip) break;
            if (op != kCigarHardClip) shift += int64_t(cigarLength(cigar[k]));
            len += int64_t(cigarLength(cigar[k]));
        }
        cigar.erase(cigar.begin() + 1, cigar.begin() + ptrdiff_t(k));
        cigar.front() = cigarElement(uint32_t(len), kCigarHardClip);
    }
    // The size test keeps a lone hard clip, already handled as the front, from being processed
    // again as the back. Nothing is added to shift here, since lengthening the trailing clip does
    // not move the start.
    if (cigar.size() > 1 && cigarOp(cigar.back()) == kCigarHardClip) {
        int64_t len = int64_t(cigarLength(cigar.back()));
        size_t k = cigar.size() - 1;
        // Stopping at k == 1 leaves the front element in place even when everything between the
        // two ends is absorbed.
        while (k > 1) {
            const uint32_t op = cigarOp(cigar[k - 1]);
            if (op != kCigarDel && op != kCigarRefSkip && op != kCigarHardClip) break;
            len += int64_t(cigarLength(cigar[k - 1]));
            --k;
        }
        cigar.erase(cigar.begin() + ptrdiff_t(k), cigar.end() - 1);
        cigar.back() = cigarElement(uint32_t(len), kCigarHardClip);
    }
    return shift;
}

int64_t overlap(int64_t a, int64_t z, int64_t lo, int64_t hi) {
    return std::max<int64_t>(0, std::min(z, hi) - std::max(a, lo));
}

// Operations that move along the read in a clip: N counts as one of them.
bool advancesOffset(uint32_t op) {
    // Counting N makes a distance across a skip agree with the reference: 10M100N10M spans 120
    // offsets, though it holds only 20 bases.
    return consumesQuery(op) || op == kCigarRefSkip;
}

}  // namespace

// A zero-length aligned operation does not count, so a CIGAR such as 0M10H is treated as aligning
// nothing.
bool alignsBases(const uint32_t* cigar, int count) {
    for (int i = 0; i < count; ++i) {
        const uint32_t op = cigarOp(cigar[i]);
        if (isAlignedOp(op) && int64_t(cigarLength(cigar[i])) > 0) return true;
    }
    return false;
}

// --- PieceMaker ---

PieceMaker::~PieceMaker() {
    // The buffer in record_ lives across builds and is released with free, not delete, as it is
    // raw C memory.
    std::free(record_.data);
}

// Fills the shared record_ first, then makes a read from it, taking a spare one when there is one.
// The aux data goes over whole, so an MD or NM tag still describes the source's full alignment
// after this call.
std::unique_ptr<BAMRead> PieceMaker::build(BAMRead& source, int64_t pos,
                                           const std::vector<uint32_t>& ops, int64_t queryStart,
                                           int64_t queryLength) {
    const int64_t refLength = cigarReferenceLength(ops.data(), ops.size());
    // A record without SEQ keeps none in its pieces.
    const bool hasBases = source.length > 0;
    // Without this check, a CIGAR longer than SEQ would make the base and quality pointers below
    // run past the source's data.
    if (hasBases && (queryStart < 0 || queryStart + queryLength > source.length)) {
        PLX_THROW(std::runtime_error, "Read %s: its CIGAR covers more bases than it holds\n",
                  source.name);
    }
    // A CIGAR that consumes no reference still gets an end one past its position, so the range is
    // never empty.
    const int64_t end = std::max(pos + refLength, pos + 1);
    const BamRecord& rec = source.record;
    // The range test comes first so that the casts of pos and end to 32 bits in the call cannot
    // wrap.
    if (pos < 0 || end > INT32_MAX ||
        bam_record_set(
            &record_, source.name, int(std::strlen(source.name)), source.flag, source.tid,
            int32_t(pos), int32_t(end), source.mapq, int(ops.size()), ops.data(), source.mateTid,
            source.matePos, source.insertSize, hasBases ? int(queryLength) : 0,
            hasBases ? source.bases() + queryStart : nullptr,
            hasBases ? source.quals() + queryStart : nullptr, rec.l_aux, bam_get_aux(&rec)) != 0) {
        PLX_THROW(std::runtime_error, "Read %s: cannot build its piece at %ld\n", source.name,
                  long(pos));
    }
    if (spare_.empty()) return std::make_unique<BAMRead>(&record_, source.readGroup, false, 0);
    std::unique_ptr<BAMRead> read = std::move(spare_.back());
    spare_.pop_back();
    read->reset(&record_, source.readGroup, false, 0);
    return read;
}

void PieceMaker::recycle(std::unique_ptr<BAMRead> read) {
    // Null is accepted because a piece over a cached read owns nothing to give back.
    if (read) spare_.push_back(std::move(read));
}

// --- ReadPiece ---

void ReadPiece::init(BAMRead* cached) {
    own.reset();
    read = cached;
    setPositions();
}

void ReadPiece::init(std::unique_ptr<BAMRead> made) {
    own = std::move(made);
    // The raw pointer stays valid when the piece is moved into a vector, because moving own does
    // not move the read it points to.
    read = own.get();
    setPositions();
}

// Runs after each change of read, so the clamp starts again at the full soft extent. A read at 3
// with a leading 5S gets softStart -2 but clampStart 0, as no piece may start below zero.
void ReadPiece::setPositions() {
    const Clips c = clipsOf(read->cigar, read->cigarCount);
    softStart = int32_t(read->pos - c.leadSoft);
    softEnd = int32_t(read->end + c.trailSoft);
    clampStart = std::max(0, softStart);
    clampEnd = softEnd;
}

// The clamp can only shrink here, so a wide bound such as 0 or INT32_MAX leaves that side
// untouched.
void ReadPiece::clampTo(int32_t low, int32_t high, PieceMaker& maker) {
    clampStart = std::max(clampStart, low);
    clampEnd = std::min(clampEnd, high);
    apply(maker);
}

void ReadPiece::apply(PieceMaker& maker) {
    std::unique_ptr<BAMRead> clipped = clip(maker);
    if (!clipped) return;
    // The old read goes back to the maker only after clip has finished, since clip reads its CIGAR
    // and bases from it.
    maker.recycle(std::move(own));
    init(std::move(clipped));
}

std::unique_ptr<BAMRead> ReadPiece::clip(PieceMaker& maker) const {
    // A soft start below zero already has its clamp at 0; that difference is not a cut, so it must
    // neither trigger clipping nor add to leftCut.
    const bool startBelowZero = softStart < 0 && clampStart == 0;
    const bool leftKept = clampStart == softStart || startBelowZero;
    if ((leftKept && clampEnd == softEnd) || clampStart >= clampEnd) return nullptr;
    const int64_t leftCut = startBelowZero ? 0 : int64_t(clampStart) - softStart;
    const int64_t rightCut = int64_t(softEnd) - clampEnd;

    const uint32_t* ops = read->cigar;
    const int count = read->cigarCount;
    int first = 0;
    while (first < count && cigarOp(ops[first]) == kCigarHardClip) ++first;
    int last = count;  // one past the last operation that is not a hard clip
    while (last > first && cigarOp(ops[last - 1]) == kCigarHardClip) --last;
    const Clips c = clipsOf(ops, count);

    // Each cut is applied as a number of offsets from its own end of the read. For 50M at 100
    // clamped to end at 145, rightCut is 5, the window is [0, 45) and the result is 45M5H.
    int64_t length = 0;  // offsets along the read
    for (int i = first; i < last; ++i)
        if (advancesOffset(cigarOp(ops[i]))) length += int64_t(cigarLength(ops[i]));
    const int64_t windowStart = leftCut, windowEnd = length - rightCut;
    if (windowStart >= windowEnd) return nullptr;

    std::vector<uint32_t>& cigar = maker.cigar;
    cigar.clear();
    cigar.push_back(0);  // the leading hard clip, filled below
    int64_t leadHard = c.leadHard + leftCut;
    int64_t trailHard = c.trailHard + rightCut;
    // These two count bases only, not skips, because they become the range of SEQ and qualities
    // that the new read keeps.
    int64_t queryCutLeft = 0, queryKept = 0;
    int64_t offset = 0;
    for (int i = first; i < last; ++i) {
        const uint32_t op = cigarOp(ops[i]);
        const int64_t len = int64_t(cigarLength(ops[i]));
        if (advancesOffset(op)) {
            const int64_t a = offset, z = offset + len;
            const int64_t before = overlap(a, z, 0, windowStart);
            const int64_t kept = overlap(a, z, windowStart, windowEnd);
            const int64_t after = overlap(a, z, windowEnd, length);
            // Inserted bases cut off take no reference room in the clip.
            if (op == kCigarIns) {
                // A cut through 5M3I covers 8 offsets but only 5 reference bases, so the clip must
                // end up as 5H.
                leadHard -= before;
                trailHard -= after;
            }
            if (consumesQuery(op)) {
                queryCutLeft += before;
                queryKept += kept;
            }
            if (kept > 0) cigar.push_back(cigarElement(uint32_t(kept), op));
            offset = z;
        } else if (op == kCigarDel || op == kCigarPad) {
            // A deletion has no offset width, so its place alone decides: inside the window it
            // stays, outside it its length joins the clip on that side. A pad outside the window
            // is dropped with no effect on the clips, as it consumes no reference.
            if (offset >= windowStart && offset < windowEnd) {
                cigar.push_back(ops[i]);
            } else if (op == kCigarDel) {
                (offset < windowStart ? leadHard : trailHard) += len;
            }
        }
    }
    if (leadHard > 0) {
        cigar.front() = cigarElement(uint32_t(leadHard), kCigarHardClip);
    } else {
        // With nothing to clip on the left, the placeholder word must go, or it would be read as a
        // zero-length operation.
        cigar.erase(cigar.begin());
    }
    if (trailHard > 0) cigar.push_back(cigarElement(uint32_t(trailHard), kCigarHardClip));
    // The returned shift is not needed, because pos is derived below from the final clip lengths.
    // Take 10M2D40M at 100 clamped to start at 110: the window gives 10H2D40M, this turns it into
    // 12H40M, and pos becomes 112.
    normaliseHardClips(cigar);
    if (!alignsBases(cigar.data(), int(cigar.size()))) return nullptr;

    // The clip lengths keep the unclipped start where it was.
    const int64_t pos = int64_t(read->pos) + leadingClipLength(cigar.data(), cigar.size()) -
                        leadingClipLength(ops, size_t(count));
    return maker.build(*read, pos, cigar, queryCutLeft, queryKept);
}

// --- OverhangFixer ---

void OverhangFixer::reset(int32_t maxBases, int32_t maxMismatches, const char* reference,
                          int32_t refStart, int32_t refEnd) {
    this->maxBases = maxBases;
    this->maxMismatches = maxMismatches;
    this->reference = reference;
    this->refStart = refStart;
    this->refEnd = refEnd;
    // Made reads are recycled before the pieces are cleared; otherwise they would be destroyed and
    // later builds would have to allocate again.
    for (ReadPiece& piece : pieces) maker_.recycle(std::move(piece.own));
    pieces.clear();
    byStart_.clear();
    byEnd_.clear();
}

void OverhangFixer::addJunction(int32_t start, int32_t end) {
    const Junction junction{start, end};
    const auto at = std::lower_bound(byStart_.begin(), byStart_.end(), junction);
    // Repeats are common, since several reads can jump the same gap; each repeat ends here, before
    // the pieces are scanned again.
    if (at != byStart_.end() && *at == junction) return;
    // Pieces queued so far are checked now, and later ones find the junction through addPiece. The
    // check changes pieces only, so the iterator at is still valid for the insert below.
    for (ReadPiece& piece : pieces) checkOverhang(junction, piece);
    byStart_.insert(at, junction);
    const auto byEndOrder = [](const Junction& a, const Junction& b) {
        return a.end != b.end ? a.end < b.end : a.start < b.start;
    };
    byEnd_.insert(std::upper_bound(byEnd_.begin(), byEnd_.end(), junction, byEndOrder), junction);
}

void OverhangFixer::addPiece(ReadPiece piece) {
    // An overhang needs a junction edge strictly inside the piece's soft extent, so searching by
    // start and by end within this range finds every candidate. The sums are 64-bit so that the
    // margin of one cannot overflow.
    const int64_t lo = int64_t(piece.softStart) - 1, hi = int64_t(piece.softEnd) + 1;
    near_.clear();
    const auto overlapsPiece = [&piece](const Junction& j) {
        return j.start < piece.softEnd && j.end > piece.softStart;
    };
    auto s = std::lower_bound(byStart_.begin(), byStart_.end(), lo,
                              [](const Junction& j, int64_t v) { return j.start < v; });
    for (; s != byStart_.end() && s->start <= hi; ++s)
        if (overlapsPiece(*s)) near_.push_back(*s);
    auto e = std::lower_bound(byEnd_.begin(), byEnd_.end(), lo,
                              [](const Junction& j, int64_t v) { return j.end < v; });
    for (; e != byEnd_.end() && e->end <= hi; ++e)
        if (overlapsPiece(*e)) near_.push_back(*e);
    // A junction lying wholly inside the piece is found by both searches, so duplicates are
    // removed before checking. The sort also fixes the order, which matters because each clip
    // changes the extent that the next junction is compared with.
    std::sort(near_.begin(), near_.end());
    near_.erase(std::unique(near_.begin(), near_.end()), near_.end());
    for (const Junction& junction : near_) checkOverhang(junction, piece);
    pieces.push_back(std::move(piece));
}

void OverhangFixer::checkOverhang(const Junction& junction, ReadPiece& piece) {
    const int64_t js = junction.start, je = junction.end;
    const int64_t ss = piece.softStart, se = piece.softEnd;
    int64_t length = 0, spanStart = 0;
    bool right = false;
    // The piece starts before the junction and ends inside it. With junction [200, 500) and soft
    // extent [150, 206), the overhang is the 6 bases from 200. The strict comparisons leave out a
    // piece that merely touches an edge.
    if (ss < js && js < se && se < je) {
        length = se - js;
        spanStart = js;
        right = true;
    } else if (js < ss && ss < je && je < se) {
        length = je - ss;
        spanStart = ss;
    } else {
        return;
    }
    const int64_t readLength = piece.read->length;
    // A read without SEQ has readLength 0 and returns here, so its bases are never read.
    if (length == 0 || length > maxBases || length > readLength / 2) return;
    if (spanStart < refStart || spanStart + length > refEnd) return;

    // The overhang is compared base by base without gaps, from the end of SEQ on the right or from
    // its beginning on the left. Soft-clipped bases take part, since they are in SEQ and in the
    // soft extent.
    const char* bases = piece.read->bases() + (right ? readLength - length : 0);
    const char* ref = reference + (spanStart - refStart);
    int64_t mismatches = 0;
    for (int64_t i = 0; i < length && mismatches <= maxMismatches; ++i)
        mismatches += bases[i] != ref[i];
    // An overhang stays only if it passes both limits. With maxMismatches 1, one mismatch in 3
    // bases is kept (1 < 2), but one in 2 bases is clipped (1 < 1 fails), so very short overhangs
    // must match fully.
    if (mismatches <= maxMismatches && mismatches < (length + 1) / 2) return;
    if (right) {
        piece.clampTo(0, junction.start, maker_);
    } else {
        piece.clampTo(junction.end, INT32_MAX, maker_);
    }
}

// --- splitting ---

std::unique_ptr<BAMRead> makePiece(BAMRead& read, int from, int to, PieceMaker& maker) {
    const uint32_t* ops = read.cigar;
    const int count = read.cigarCount;
    // The range is empty when the read has two N operations in a row or starts with one.
    const size_t inside = size_t(std::max(to - from, 0));
    const int64_t refBefore = cigarReferenceLength(ops, size_t(from));
    const int64_t refInside = cigarReferenceLength(ops + from, inside);
    const int64_t refAll = cigarReferenceLength(ops, size_t(count));
    const int64_t queryBefore = cigarQueryLength(ops, size_t(from));
    const int64_t queryInside = cigarQueryLength(ops + from, inside);
    const Clips c = clipsOf(ops, count);
    // Trace 5S20M100N30M10S at 100. The first piece is 5S20M140H at 100, with unclipped end 260;
    // the second is 125H30M10S at 220, with unclipped start 95. Both values are those of the whole
    // read.
    const int64_t readPos = read.pos;
    int64_t pieceStart = readPos + refBefore;
    const int64_t pieceEnd = pieceStart + refInside;

    std::vector<uint32_t>& cigar = maker.cigar;
    cigar.clear();
    // The read's own hard clips count too: the piece keeps the unclipped
    // ends of the read whatever clipped it.
    if (from > 0)
        cigar.push_back(
            cigarElement(uint32_t(c.leadHard + c.leadSoft + pieceStart - readPos), kCigarHardClip));
    cigar.insert(cigar.end(), ops + from, ops + to);
    if (to < count - 1)
        cigar.push_back(cigarElement(
            uint32_t(c.trailHard + c.trailSoft + readPos + refAll - pieceEnd), kCigarHardClip));
    // A zero-length clip is no operation.
    std::erase_if(cigar,
                  [](uint32_t w) { return cigarOp(w) == kCigarHardClip && cigarLength(w) == 0; });
    // A deletion right after the skip is absorbed by the leading clip, so the start must move on
    // by the same length to keep the unclipped start.
    pieceStart += normaliseHardClips(cigar);
    return maker.build(read, pieceStart, cigar, queryBefore, queryInside);
}

void splitRead(BAMRead* read, std::vector<ReadPiece>& out, int64_t winStart, int64_t winEnd,
               OverhangFixer* fixer, PieceMaker& maker) {
    // Exactly one destination receives each piece: with a fixer, out is left untouched and the
    // results are in fixer->pieces.
    const auto handOn = [&](ReadPiece&& piece) {
        if (fixer) {
            fixer->addPiece(std::move(piece));
        } else {
            out.push_back(std::move(piece));
        }
    };
    const uint32_t* ops = read->cigar;
    const int count = read->cigarCount;
    // e walks along the reference and b marks where the current piece began, so [b, e) is the
    // piece's reference range whenever an N is met.
    int64_t e = read->pos, b = read->pos;
    int lastSkip = -1;
    for (int i = 0; i < count; ++i) {
        const uint32_t op = cigarOp(ops[i]);
        const int64_t len = int64_t(cigarLength(ops[i]));
        if (op == kCigarRefSkip) {
            // The piece before the skip is handed on ahead of its junction. That junction does not
            // clip it, since the piece ends exactly where the junction starts.
            if (b < winEnd && e > winStart) {
                ReadPiece piece;
                piece.init(makePiece(*read, lastSkip + 1, i, maker));
                handOn(std::move(piece));
            }
            if (fixer && e + len > winStart && e < winEnd)
                fixer->addJunction(int32_t(e), int32_t(e + len));
            // The N also advances e at the end of this iteration, so b and e meet at the first
            // base after the gap.
            b = e + len;
            lastSkip = i;
        }
        if (consumesReference(op)) e += len;
    }
    // The window is not tested for a read without N. Its piece points at the caller's read without
    // owning it, so that read must outlive the piece.
    if (lastSkip < 0) {
        ReadPiece piece;
        piece.init(read);
        handOn(std::move(piece));
    } else if (b < winEnd && e > winStart) {
        ReadPiece piece;
        piece.init(makePiece(*read, lastSkip + 1, count, maker));
        handOn(std::move(piece));
    }
}

}  // namespace plx
