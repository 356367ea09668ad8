#include "readdata/reads/read.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "base/settings.h"
#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

constexpr std::array<int8_t, 128> makeCigarOpCodes() {
    std::array<int8_t, 128> t{};
    for (auto& c : t) c = -1;
    for (int k = 0; k < 10; ++k) t[size_t(uint8_t(kBamCigarLetters[k]))] = int8_t(k);
    return t;
}

// The default indel qualities live in one reserved address range as long as
// the longest possible read; only the prefix that reads have asked for is
// filled (and so committed). Growing never moves the text, so a pointer handed
// out stays valid and the same for all reads.
class DefaultIndelQuals {
  public:
    DefaultIndelQuals() {
        void* p = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        text = static_cast<char*>(p);
        grow(4096);
    }
    ~DefaultIndelQuals() { munmap(text, kReserve); }

    const char* get(int length) {
        const size_t need = size_t(std::max(length, 0));
        if (filled.load(std::memory_order_acquire) < need) grow(need);
        return text;
    }

  private:
    // Past the largest int32 length, so the text stays NUL-terminated.
    static constexpr size_t kReserve = size_t(1) << 31;

    void grow(size_t need) {
        std::lock_guard<std::mutex> lock(growing);
        const size_t have = filled.load(std::memory_order_relaxed);
        if (have >= need) return;
        const size_t want = std::min(std::max(need, 2 * have), kReserve - 1);
        // Readers only look below `have`: the bytes written here are new.
        std::memset(text + have, 'N', want - have);
        filled.store(want, std::memory_order_release);
    }

    char* text = nullptr;
    std::atomic<size_t> filled{0};
    std::mutex growing;
};

DefaultIndelQuals& sharedIndelQuals() {
    static DefaultIndelQuals quals;
    return quals;
}

bool printFlaggedReads() {
    static const bool on = settingIsSet(Setting::kPrintFlaggedReads);
    return on;
}

// How an operation moves the walks: both cursors, the read's, the
// reference's, or neither (H, P, B and unknown codes).
enum class Moves { both, query, ref, none };

Moves movesOf(uint32_t op) {
    switch (op) {
        case kCigarMatch:
        case kCigarEqual:
        case kCigarDiff:
            return Moves::both;
        case kCigarIns:
        case kCigarSoftClip:
            return Moves::query;
        case kCigarDel:
        case kCigarRefSkip:
            return Moves::ref;
        default:
            return Moves::none;
    }
}

uint32_t blockType(uint32_t op) {
    switch (op) {
        case kCigarMatch:
        case kCigarEqual:
        case kCigarDiff:
            return kBlockMatch;
        case kCigarIns:
            return kBlockInsertion;
        case kCigarDel:
            return kBlockDeletion;
        case kCigarSoftClip:
            return kBlockSoftClip;
        case kCigarHardClip:
            return 0;
        default:
            return kBlockOther;
    }
}

// The BI/BD value of a record: the type byte of a Z field with that tag.
const uint8_t* findIndelQualTag(const BamRecord* rec, const char* tag) {
    const uint8_t* p = bam_aux_find(rec, tag);
    return p && *p == 'Z' ? p : nullptr;
}

// Bytes before the data so that the CIGAR after a name of this length is
// 4-aligned and Read::cigar can be indexed directly.
size_t namePad(uint8_t lQname) {
    return (4 - lQname % 4) % 4;
}

void reserveOutput(BamRecord* out, int64_t size) {
    if (out->data && out->m_data >= size) return;
    std::free(out->data);
    out->data = static_cast<uint8_t*>(std::malloc(size_t(std::max<int64_t>(size, 1))));
    out->m_data = 0;
    if (!out->data) throw std::bad_alloc();
    out->m_data = int32_t(size);
}

std::string flagLetters(uint32_t word, int count) {
    std::string s(size_t(count), '-');
    for (int k = 0; k < count; ++k) {
        const int bit = count - 1 - k;
        if (word >> bit & 1) s[size_t(k)] = flagLegend[bit];
    }
    return s;
}

const char* const kFlagDescriptions[21] = {
    "paired",    "Proper pair", "unmap",     "mate Unmap", "reverse", "mate Reverse",
    "read1",     "read2",       "secondary", "QC failure", "dup",     "Supplementary",
    nullptr,     nullptr,       nullptr,     nullptr,      "badMate", "malFormed",
    "Nomapqual", "zeromapqual", "badCigar"};

// Name-keyed maps of the pairing utilities.
struct NameHash {
    size_t operator()(const char* s) const {
        uint64_t h = 0;
        for (; *s; ++s) h = h * 131 + uint64_t(int64_t(static_cast<signed char>(*s)));
        return size_t(h);
    }
};
struct NameEqual {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};
template <class Value>
using NameMap = std::unordered_map<const char*, Value, NameHash, NameEqual>;
constexpr size_t kNameMapBuckets = 10;

// Moves the two reads of a name from `from` to `to`, the earlier one first.
void movePair(std::list<Read*>& from, std::list<Read*>& to, std::list<Read*>::iterator first,
              std::list<Read*>::iterator second) {
    to.splice(to.end(), from, first);
    to.splice(to.end(), from, second);
}

}  // namespace

const std::array<int8_t, 128> cigarOpCodes = makeCigarOpCodes();

std::atomic<int> extendedFlagsSeen{0};

const char* defaultIndelQuals(int length) {
    return sharedIndelQuals().get(length);
}

// --- Read ---

char* Read::bases() {
    return bases_;
}

uint8_t* Read::quals() {
    return quals_;
}

const char* Read::insertionQuals() {
    return defaultIndelQuals(length);
}

const char* Read::deletionQuals() {
    return defaultIndelQuals(length);
}

void Read::addDefaultIndelQuals() {}

void Read::toBam(BamRecord* out) {
    const size_t nameLen = std::strlen(name) + 1;
    const int64_t dataLen =
        int64_t(nameLen) + 4 * int64_t(cigarCount) + (int64_t(length) + 1) / 2 + length;
    reserveOutput(out, dataLen);
    out->tid = tid;
    out->pos = pos;
    // A read without reference bases is binned as covering its first base,
    // as BAM writers do.
    out->bin = uint16_t(bam_reg2bin(pos, std::max(end, pos + 1)));
    out->mapq = mapq;
    out->l_qname = uint8_t(nameLen);
    out->flag = flag;
    out->n_cigar = uint16_t(cigarCount);
    out->l_qseq = length;
    out->mtid = mateTid;
    out->mpos = matePos;
    out->isize = insertSize;
    out->l_aux = 0;
    out->data_len = int32_t(dataLen);
    std::memcpy(out->data, name, nameLen);
    for (int k = 0; k < cigarCount; ++k) bam_cigar_set_word(bam_get_cigar(out), k, cigar[k]);
    if (length > 0) {
        bam_set_seq_string(out, bases(), false);
        std::memcpy(bam_get_qual(out), quals(), size_t(length));
    }
}

void Read::setFromBam(BamRecord* rec) {
    tid = rec->tid;
    pos = rec->pos;
    mateTid = rec->mtid;
    matePos = rec->mpos;
    insertSize = rec->isize;
    mapq = rec->mapq;
    flag = rec->flag;
    end = rec->n_cigar ? bam_cigar_ref_end(rec) : rec->pos + 1;
    length = rec->l_qseq;
    cigarCount = rec->n_cigar;
    name = bam_get_qname(rec);
    cigar = reinterpret_cast<const uint32_t*>(bam_get_cigar(rec));
    quals_ = bam_get_qual(rec);
    bases_ = nullptr;

    extFlags = 0;
    if ((flag & 0x9) == 0x1 && mateTid != tid) extFlags |= badMate;
    if (mapq == 255) {
        extFlags |= Nomapqual;
    } else if (mapq == 0) {
        extFlags |= zeromapqual;
    }
    if (extFlags && !(flag & kBamFlagUnmapped) && printFlaggedReads()) {
        extendedFlagsSeen.store(1, std::memory_order_relaxed);
        std::fprintf(stderr, "%s\t%d\t%d\t%s\n", name, tid, pos,
                     flagLetters(flagWord(), 21).c_str());
    }
}

std::string Read::getCigarString() const {
    return cigarToString(cigarCount, cigar);
}

bool Read::getAlignment(Locus from, Locus to, int& qbeg, int& qend) const {
    const Locus start = Locus(pos);
    if (start >= to || Locus(end) <= from) return false;
    int64_t e = int64_t(std::max(from, start)) - start;
    int64_t c = start, f = 0;
    int k = 0;
    // Read offset of the range begin: an insertion or soft clip just before
    // it stays out.
    for (; k < cigarCount; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        const int64_t len = bam_cigar_len(cigar[k]);
        const Moves m = movesOf(op);
        if (m == Moves::both) {
            if (len > e) break;
            e -= len;
            c += len;
            f += len;
        } else if (m == Moves::query) {
            f += len;
        } else if (m == Moves::ref) {
            if (len > e) {
                e = 0;  // a begin inside a deletion maps to the base after it
                break;
            }
            e -= len;
            c += len;
        }
    }
    qbeg = int(f + e);
    // Read offset of the range end, from the operation where the begin was
    // found: an insertion or soft clip just after the range is included.
    int64_t l = int64_t(std::min(Locus(end), to)) - c;
    for (; k < cigarCount; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        const int64_t len = bam_cigar_len(cigar[k]);
        const Moves m = movesOf(op);
        if (m == Moves::both) {
            if (len > l) break;
            l -= len;
            f += len;
        } else if (m == Moves::query) {
            f += len;
        } else if (m == Moves::ref) {
            if (len > l) {
                l = 0;
                break;
            }
            l -= len;
        }
    }
    qend = int(f + l);
    return true;
}

void Read::beginBlocks(AlignmentBlockIter& it, Locus from, Locus to, uint32_t typeMask) const {
    it = AlignmentBlockIter{};
    it.windowBegin = int32_t(std::max(Locus(pos), from));
    it.windowEnd = int32_t(std::min(to, Locus(end)));
    it.typeMask = typeMask;
    it.refEnd = pos;
}

bool Read::nextBlock(AlignmentBlockIter& it) const {
    while (it.nextIndex < cigarCount && it.refEnd <= it.windowEnd) {
        const uint32_t word = cigar[it.nextIndex++];
        const uint32_t op = bam_cigar_op(word);
        const int32_t len = int32_t(bam_cigar_len(word));
        const Moves m = movesOf(op);
        const bool readBases = m == Moves::both || m == Moves::query;
        it.nextType = 0;
        it.refBegin = it.refEnd;
        it.queryBegin = it.queryEnd;
        it.prevType = it.type;
        it.opLetter = op < 10 ? kBamCigarLetters[op] : '?';
        if (m == Moves::both || m == Moves::ref) it.refEnd += len;
        if (readBases) it.queryEnd += len;
        it.type = blockType(op);
        if (it.type == 0 || !(it.type & it.typeMask)) continue;
        if (it.refEnd < it.windowBegin) continue;
        if (it.refEnd == it.windowBegin && it.refEnd > it.refBegin) continue;
        if (it.refBegin < it.windowBegin) {
            if (readBases) it.queryBegin += it.windowBegin - it.refBegin;
            it.refBegin = it.windowBegin;
            it.prevType = it.type;  // cut at the window begin
        }
        if (it.refEnd > it.windowEnd) {
            if (readBases) it.queryEnd -= it.refEnd - it.windowEnd;
            it.refEnd = it.windowEnd;
            it.nextType = it.type;  // cut at the window end
            it.nextIndex = cigarCount;
        } else if (it.nextIndex < cigarCount) {
            const uint32_t next = blockType(bam_cigar_op(cigar[it.nextIndex]));
            it.nextType = next ? next : kBlockOther;
        }
        if (it.refEnd > it.refBegin || it.queryEnd > it.queryBegin) return true;
    }
    return false;
}

bool Read::clipToRegion(Locus from, Locus to, ReadClip& out) {
    int64_t rb = std::max(from, Locus(pos));
    const int64_t re = std::min(to, Locus(end));
    if (rb >= re) return false;
    int64_t c = pos, e = 0, qbeg = 0;
    int k = 0;
    if (rb > pos) {
        int64_t g = rb - pos;
        bool found = false;
        for (; k < cigarCount && !found; ++k) {
            const uint32_t op = bam_cigar_op(cigar[k]);
            const int64_t len = bam_cigar_len(cigar[k]);
            switch (movesOf(op)) {
                case Moves::query:
                    if (op == kCigarIns && g == 0) {  // an insertion at the begin is kept
                        qbeg = e;
                        found = true;
                    } else {
                        e += len;
                    }
                    break;
                case Moves::ref:
                    if (len > g) {
                        qbeg = e;
                        found = true;
                    } else {
                        c += len;
                        g -= len;
                    }
                    break;
                case Moves::both:
                    if (len > g) {
                        qbeg = e + g;
                        found = true;
                    } else {
                        c += len;
                        e += len;
                        g -= len;
                    }
                    break;
                case Moves::none:
                    break;
            }
            if (found) break;
        }
        if (!found) qbeg = e + g;
    }
    // A begin inside a deletion moves to the base after it.
    if (k < cigarCount && bam_cigar_op(cigar[k]) == kCigarDel) {
        rb = c + bam_cigar_len(cigar[k]);
        if (rb >= re) return false;
    }
    int64_t g = re - c, qend = 0;
    bool found = false;
    for (; k < cigarCount; ++k) {
        const int64_t len = bam_cigar_len(cigar[k]);
        const Moves m = movesOf(bam_cigar_op(cigar[k]));
        if (m == Moves::both) {
            if (len > g) {
                qend = e + g;
                found = true;
                break;
            }
            c += len;
            g -= len;
            e += len;
        } else if (m == Moves::query) {
            e += len;
        } else if (m == Moves::ref) {
            if (len > g) {
                qend = e;
                found = true;
                break;
            }
            c += len;
            g -= len;
        }
    }
    if (!found) qend = e + g;
    // An end inside a deletion moves back to its start; a deletion ending
    // exactly at the end is left out.
    int64_t rend = re;
    if (c < re && found && bam_cigar_op(cigar[k]) == kCigarDel) {
        rend = c;
    } else if (c == re && k > 0 && bam_cigar_op(cigar[k - 1]) == kCigarDel) {
        rend = re - bam_cigar_len(cigar[k - 1]);
    }
    out.read = this;
    out.qbeg = int32_t(qbeg);
    out.qend = int32_t(qend);
    out.rbeg = Locus(rb);
    out.rend = Locus(rend);
    out.mate = nullptr;
    out.alignBeg = Locus(rb);
    out.alignEnd = Locus(rend);
    return true;
}

void Read::countSoftClips(int& leading, int& trailing, uint8_t minQual) {
    int lead = 0, trail = 0, k = 0, j = cigarCount - 1;
    for (; k < cigarCount; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        if (op == kCigarSoftClip) {
            lead += int(bam_cigar_len(cigar[k]));
        } else if (op != kCigarHardClip) {
            break;
        }
    }
    for (; j >= 0; --j) {
        const uint32_t op = bam_cigar_op(cigar[j]);
        if (op == kCigarSoftClip) {
            trail += int(bam_cigar_len(cigar[j]));
        } else if (op != kCigarHardClip) {
            break;
        }
    }
    // A CIGAR of clips only: both walks see the same bases.
    lead = std::min(lead, length);
    trail = std::min(trail, length);
    const uint8_t* q = quals();
    leading = trailing = 0;
    for (int i = 0; i < lead; ++i) leading += q[i] >= minQual;
    for (int i = length - trail; i < length; ++i) trailing += q[i] >= minQual;
}

// --- quality-trimmed clips ---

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
    int k = 0;
    for (; k < r.cigarCount; ++k) {
        const uint32_t op = bam_cigar_op(r.cigar[k]);
        if (op == kCigarHardClip) continue;
        if (op != kCigarSoftClip) break;
        const Locus s = bam_cigar_len(r.cigar[k]);
        if (s > b.uStart) {
            b.firstRef0 = std::max(b.firstRef0, s - b.uStart);
            b.uStart = 0;
        } else {
            b.uStart -= s;
        }
    }
    b.uEnd = Locus(r.end);
    for (int j = r.cigarCount - 1; j >= k; --j) {
        const uint32_t op = bam_cigar_op(r.cigar[j]);
        if (op == kCigarHardClip) continue;
        if (op != kCigarSoftClip) break;
        b.uEnd += bam_cigar_len(r.cigar[j]);
    }
    return b;
}

// A pair whose mate lies on the other strand and within the fragment.
bool isInwardPair(const Read& r) {
    if (r.insertSize == 0 || (r.flag & 0xD) != 0x1) return false;
    const bool reverse = r.flag & kBamFlagReverse;
    if (reverse == bool(r.flag & kBamFlagMateReverse)) return false;
    if (reverse) return int64_t(r.matePos) + 1 < r.end;
    return r.pos <= int64_t(r.matePos) + r.insertSize;
}

// A CIGAR walk of clipWithQuality that later steps resume: op is the
// operation it stopped at (cigarCount when it ran out), d and w the read
// offset and reference position at that operation's start.
struct ClipWalk {
    int op = 0;
    Locus d = 0, w = 0;
};

}  // namespace

bool Read::clipWithQuality(Locus from, Locus to, uint8_t minQual, ReadClip& out, uint32_t flags) {
    const uint8_t* q = quals();
    int first = 0, last = length;
    while (first < length && q[first] < minQual) ++first;
    if (first == length) return false;
    while (q[last - 1] < minQual) --last;
    SoftClipBounds b = softClipBounds(*this);
    const Locus qFirst = std::max(Locus(first), b.firstRef0);
    const Locus qLast = Locus(last);
    const Locus len = Locus(length);
    Locus aStart = Locus(pos), aEnd = Locus(end);
    // Every good base in the leading soft clip: move the read right so that
    // they land at its aligned begin.
    if (b.uStart + qLast < Locus(pos)) {
        const Locus delta = Locus(pos) - b.uStart - qLast;
        aStart += delta;
        aEnd += delta;
        b.uStart += delta;
        b.uEnd += delta;
    }
    const bool inward = isInwardPair(*this);
    const bool aligned = (flags & kClipAligned) || ((flags & kClipOverhang) && !inward);
    Locus lo = aligned ? aStart : b.uStart;
    Locus hi = aligned ? aEnd : b.uEnd;
    if ((flags & kClipOverhang) && inward) {
        // Past the mate's far end lies adapter sequence.
        if (flag & kBamFlagReverse) {
            lo = std::max(lo, Locus(matePos));
        } else {
            hi = std::min(hi, lo + Locus(std::abs(int64_t(insertSize))));
        }
    }
    Locus rb = std::max(lo, from), re = std::min(hi, to);
    if (rb >= re) return false;

    ClipWalk st{0, 0, aStart};
    auto opLen = [&](int k) { return Locus(bam_cigar_len(cigar[k])); };
    auto opCode = [&](int k) { return bam_cigar_op(cigar[k]); };

    // Read offset of rb; a begin inside a deletion moves past it.
    Locus offB;
    if (rb <= aStart) {
        offB = rb - b.uStart;
    } else if (rb >= aEnd) {
        offB = len + rb - b.uEnd;
    } else {
        Locus rem = rb - aStart;
        bool found = false;
        for (; st.op < cigarCount && !found; ++st.op) {
            const Locus n = opLen(st.op);
            const uint32_t op = opCode(st.op);
            switch (movesOf(op)) {
                case Moves::both:
                    if (n > rem) {
                        offB = st.d + rem;
                        found = true;
                    } else {
                        rem -= n, st.w += n, st.d += n;
                    }
                    break;
                case Moves::query:
                    if (op == kCigarIns && rem == 0) {  // an insertion at rb is kept
                        offB = st.d;
                        found = true;
                    } else {
                        st.d += n;
                    }
                    break;
                case Moves::ref:
                    if (n > rem) {
                        offB = st.d;
                        found = true;
                    } else {
                        rem -= n, st.w += n;
                    }
                    break;
                case Moves::none:
                    break;
            }
            if (found) break;
        }
        if (!found) {
            offB = st.d + rem;
        } else if (opCode(st.op) == kCigarDel) {
            rb = st.w + opLen(st.op);
        }
    }

    // Reference position of a read offset, resuming the walk.
    auto refOfOffset = [&](Locus off, bool stopAtDeletion) {
        Locus rem = off - st.d;
        for (; st.op < cigarCount; ++st.op) {
            const Locus n = opLen(st.op);
            const uint32_t op = opCode(st.op);
            switch (movesOf(op)) {
                case Moves::both:
                    if (n > rem) return st.w + rem;
                    rem -= n, st.w += n, st.d += n;
                    break;
                case Moves::query:
                    if (n > rem) return st.w;
                    rem -= n, st.d += n;
                    break;
                case Moves::ref:
                    if (stopAtDeletion && op == kCigarDel && rem == 0) return st.w;
                    st.w += n;
                    break;
                case Moves::none:
                    break;
            }
        }
        return st.w + rem;
    };

    Locus qbeg = offB;
    if (offB < qFirst) {
        qbeg = qFirst;
        if (qFirst + b.uStart <= aStart) {
            rb = qFirst + b.uStart;
        } else if (b.uEnd + qFirst >= len + aEnd) {
            rb = b.uEnd + qFirst - len;
        } else {
            rb = refOfOffset(qFirst, false);
        }
    }
    if (rb >= re) return false;

    // Read offset of re; an end inside a deletion moves back to its start, a
    // deletion ending at re is left out.
    Locus offE;
    if (re <= aStart) {
        offE = re - b.uStart;
    } else if (re >= aEnd) {
        offE = len + re - b.uEnd;
    } else {
        Locus rem = re - st.w;
        bool found = false;
        for (; st.op < cigarCount && !found; ++st.op) {
            const Locus n = opLen(st.op);
            switch (movesOf(opCode(st.op))) {
                case Moves::both:
                    if (n > rem) {
                        offE = st.d + rem;
                        found = true;
                    } else {
                        rem -= n, st.w += n, st.d += n;
                    }
                    break;
                case Moves::query:
                    st.d += n;
                    break;
                case Moves::ref:
                    if (n > rem) {
                        offE = st.d;
                        found = true;
                    } else {
                        rem -= n, st.w += n;
                    }
                    break;
                case Moves::none:
                    break;
            }
            if (found) break;
        }
        if (!found) offE = st.d + rem;
        if (st.w < re && found && opCode(st.op) == kCigarDel) {
            re = st.w;
        } else if (st.w == re && st.op > 0 && opCode(st.op - 1) == kCigarDel) {
            re = st.w - opLen(st.op - 1);
        }
    }

    Locus qend = offE;
    if (qLast < offE) {
        qend = qLast;
        if (qLast + b.uStart <= aStart) {
            re = qLast + b.uStart;
        } else if (b.uEnd + qLast >= len + aEnd) {
            re = b.uEnd + qLast - len;
        } else {
            if (qLast < st.d) st = ClipWalk{0, 0, aStart};
            re = refOfOffset(qLast, true);
        }
    }
    if (qbeg >= qend || qend > len) return false;
    out.read = this;
    out.qbeg = int32_t(qbeg);
    out.qend = int32_t(qend);
    out.rbeg = rb;
    out.rend = re;
    out.mate = nullptr;
    out.alignBeg = aStart;
    out.alignEnd = aEnd;
    return true;
}

bool Read::clipAroundLocus(Locus winBeg, Locus winEnd, Locus locus, int32_t width, uint8_t minQual,
                           ReadClip& out) {
    SoftClipBounds b = softClipBounds(*this);
    Locus uStart = b.uStart, uEnd = b.uEnd;
    Locus t = b.firstRef0;  // read offset at uStart
    Locus n = Locus(length);
    Locus f = Locus(pos), w = Locus(end);
    auto opLen = [&](int k) { return Locus(bam_cigar_len(cigar[k])); };
    auto opCode = [&](int k) { return bam_cigar_op(cigar[k]); };

    // An inward pair loses what lies beyond its mate.
    bool reverseInward = false;
    if (insertSize != 0 && (flag & 0xD) == 0x1 &&
        bool(flag & kBamFlagReverse) != bool(flag & kBamFlagMateReverse)) {
        if (flag & kBamFlagReverse) {
            if (int64_t(matePos) + 1 < end) {
                reverseInward = true;
                f = Locus(std::max(matePos, pos));
                if (Locus(pos) < f) {
                    t += f - uStart;
                    uStart = f;
                }
            }
        } else if (pos <= int64_t(matePos) + insertSize) {
            w = std::min(Locus(end), Locus(pos) + Locus(std::abs(int64_t(insertSize))));
        }
    }
    if (!reverseInward) {
        f = Locus(pos);
        if (w < Locus(end)) {
            n = n - uEnd + w;
            uEnd = w;
        }
    }

    // Window end.
    if (uStart + 1 < winEnd && winEnd < n - t + uStart) {
        const Locus qe = winEnd + t - uStart;
        if (t + f < qe + winBeg) {
            if (n + w < uEnd + qe) {
                uEnd += qe - n;
            } else {
                Locus rem = qe, r = Locus(pos);
                bool left = false;
                for (int k = 0; k < cigarCount && !left; ++k) {
                    const Locus len = opLen(k);
                    const uint32_t op = opCode(k);
                    const Moves m = movesOf(op);
                    if (m == Moves::both) {
                        if (rem < len) break;
                        rem -= len, r += len;
                    } else if (m == Moves::query) {
                        if (len > rem) {
                            uEnd = w = r;
                            left = true;
                        } else {
                            rem -= len;
                        }
                    } else if (op == kCigarDel) {
                        if (rem == 0) {
                            uEnd = w = r;
                            left = true;
                        } else {
                            r += len;
                        }
                    } else if (m == Moves::ref) {
                        r += len;
                    }
                }
                if (!left) uEnd = w = r + rem;
            }
        } else {
            uEnd = w = winEnd;
        }
        n = qe;
    }

    // Window begin.
    if (uStart + 1 < winBeg && winBeg < uEnd) {
        if (winBeg < f) {
            t += winBeg - uStart;
        } else {
            if (w <= winBeg) return false;
            f = winBeg;
            t = 0;
            Locus rem = winBeg - Locus(pos);
            bool left = false;
            for (int k = 0; k < cigarCount; ++k) {
                const Locus len = opLen(k);
                const Moves m = movesOf(opCode(k));
                if (m == Moves::both) {
                    if (len > rem) break;
                    rem -= len, t += len;
                } else if (m == Moves::query) {
                    t += len;
                } else if (m == Moves::ref) {
                    if (rem < len) {
                        left = true;
                        break;
                    }
                    rem -= len;
                }
            }
            if (!left) t += rem;
        }
        uStart = winBeg;
    }

    // Trim the ends at or below minQual.
    const uint8_t* q = quals();
    const int64_t limit = std::min<int64_t>(n, length);
    if (int64_t(t) >= limit) return false;
    int64_t j = t, k = limit;
    while (q[j] <= minQual)
        if (++j == limit) return false;
    while (q[k - 1] <= minQual)
        if (--k == j) return false;

    // Reference begin of j, leaving the walk where it stopped.
    int op = 0;
    Locus d = 0, r = Locus(pos), rb;
    const Locus uj = Locus(j), uk = Locus(k);
    if (uj + uStart < t + f) {
        rb = uStart + uj - t;
    } else if (uj + uEnd < n + w) {
        Locus rem = uj;
        bool left = false;
        for (; op < cigarCount && !left; ++op) {
            const Locus len = opLen(op);
            const Moves m = movesOf(opCode(op));
            if (m == Moves::both) {
                if (rem < len) break;
                rem -= len, r += len, d += len;
            } else if (m == Moves::query) {
                if (rem < len) {
                    rb = f = r;
                    left = true;
                    break;
                }
                rem -= len, d += len;
            } else if (m == Moves::ref) {
                r += len;
            }
        }
        if (!left) rb = f = r + rem;
    } else {
        rb = f = uj - n + uEnd;
    }

    // Reference end of k.
    Locus re;
    if (rb + uk <= f + uj) {
        re = w = uk - uj + rb;
    } else if (n + w < uk + uEnd) {
        re = uEnd + uk - n;
    } else {
        Locus rem = uk - d;
        w = r;
        bool left = false;
        for (; op < cigarCount && !left; ++op) {
            const Locus len = opLen(op);
            const uint32_t code = opCode(op);
            const Moves m = movesOf(code);
            if (m == Moves::both) {
                if (rem < len) break;
                rem -= len, w += len;
            } else if (m == Moves::query) {
                if (rem < len) {
                    left = true;
                    break;
                }
                rem -= len;
            } else if (code == kCigarDel) {
                if (rem == 0) {
                    left = true;
                    break;
                }
                w += len;
            } else if (m == Moves::ref) {
                w += len;
            }
        }
        if (!left) w += rem;
        re = w;
    }
    if (w <= f) w = f = re;

    // Soft clips stay only when the aligned part begins or ends near the
    // locus.
    const Locus wid = Locus(width);
    Locus spanBeg = rb, spanEnd = re;
    if ((f < locus - wid || locus + 1 < f) && (locus + 1 + wid < w || w <= locus)) {
        j = int32_t(uint32_t(j) + (f - rb));
        k = int32_t(uint32_t(k) + (w - re));
        spanBeg = f;
        spanEnd = w;
    }
    if (k <= j || j < 0 || k > length) return false;

    const Locus pad = Locus(std::abs(int64_t(width)));
    Locus rbeg = spanBeg < pad ? 0 : spanBeg - pad;
    Locus rend = spanEnd + pad;
    if (rb == Locus(pos) && cigarCount > 0 && opCode(0) == kCigarIns) {
        const Locus ins = opLen(0);
        rbeg = rbeg < ins ? 0 : rbeg - ins;
    }
    if (re == Locus(end) && cigarCount > 0 && opCode(cigarCount - 1) == kCigarIns) {
        rend += opLen(cigarCount - 1);
    }
    out.read = this;
    out.qbeg = int32_t(j);
    out.qend = int32_t(k);
    out.rbeg = rbeg;
    out.rend = rend;
    out.mate = nullptr;
    return true;
}

void makeReadClips(Locus from, Locus to, uint8_t minQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>& clips, uint32_t flags) {
    clips.clear();
    clips.reserve(reads.size());
    for (Read* r : reads) {
        ReadClip clip;
        if (r->clipWithQuality(from, to, minQual, clip, flags)) clips.push_back(clip);
    }
    std::sort(clips.begin(), clips.end(), compareReadClips);
}

// --- BAMRead ---

BAMRead::BAMRead(const BamRecord* rec, ReadGroupInfo* group, bool addIndelQuals, int input) {
    reset(rec, group, addIndelQuals, input);
}

void BAMRead::reset(const BamRecord* rec, ReadGroupInfo* group, bool addIndelQuals, int input) {
    readGroup = group;
    inputIndex = input;
    insertionQualOffset = 0;
    deletionQualOffset = 0;
    const int64_t len = std::max(rec->l_qseq, 0);
    if (!addIndelQuals) {
        allocate(rec, int64_t(rec->data_len) + len);
    } else {
        const uint8_t* bi = findIndelQualTag(rec, "BI");
        const uint8_t* bd = findIndelQualTag(rec, "BD");
        const int missing = !bi + !bd;
        allocate(rec, int64_t(rec->data_len) + len + missing * (len + 4));
        if (bi) insertionQualOffset = int32_t(bi + 1 - rec->data);
        if (bd) deletionQualOffset = int32_t(bd + 1 - rec->data);
        if (!bi) appendIndelQuals("BI", insertionQualOffset);
        if (!bd) appendIndelQuals("BD", deletionQualOffset);
    }
    setFromBam(&record);
}

BAMRead::~BAMRead() {
    std::free(buffer_);
}

void BAMRead::allocate(const BamRecord* rec, int64_t capacity) {
    if (capacity > INT32_MAX) throw std::bad_alloc();
    const size_t pad = namePad(rec->l_qname);
    const size_t need = pad + size_t(std::max<int64_t>(capacity, 1));
    if (!buffer_ || bufferSize_ < need) {
        std::free(buffer_);
        buffer_ = nullptr;
        bufferSize_ = 0;
        buffer_ = static_cast<uint8_t*>(std::malloc(need));
        if (!buffer_) throw std::bad_alloc();
        bufferSize_ = need;
    }
    record = *rec;
    record.data = buffer_ + pad;
    record.m_data = int32_t(std::min<size_t>(bufferSize_ - pad, INT32_MAX));
    if (rec->data_len > 0) std::memcpy(record.data, rec->data, size_t(rec->data_len));
}

// Appends tag:Z:NNN... at the data end; the room must be there.
void BAMRead::appendIndelQuals(const char* tag, int32_t& offset) {
    const int32_t len = std::max(record.l_qseq, 0);
    uint8_t* p = record.data + record.data_len;
    p[0] = uint8_t(tag[0]);
    p[1] = uint8_t(tag[1]);
    p[2] = 'Z';
    std::memset(p + 3, 'N', size_t(len));
    p[3 + len] = 0;
    offset = record.data_len + 3;
    record.l_aux += len + 4;
    record.data_len += len + 4;
}

char* BAMRead::bases() {
    if (!bases_) {
        bases_ = reinterpret_cast<char*>(record.data + record.data_len);
        bam_get_seq_string(&record, bases_, false);
    }
    return bases_;
}

const char* BAMRead::insertionQuals() {
    if (insertionQualOffset)
        return reinterpret_cast<const char*>(record.data + insertionQualOffset);
    if (const uint8_t* p = findIndelQualTag(&record, "BI"))
        return reinterpret_cast<const char*>(p + 1);
    return defaultIndelQuals(length);
}

const char* BAMRead::deletionQuals() {
    if (deletionQualOffset) return reinterpret_cast<const char*>(record.data + deletionQualOffset);
    if (const uint8_t* p = findIndelQualTag(&record, "BD"))
        return reinterpret_cast<const char*>(p + 1);
    return defaultIndelQuals(length);
}

void BAMRead::addDefaultIndelQuals() {
    if (insertionQualOffset && deletionQualOffset) return;
    // A record read without the indel qualities may still carry them: use
    // those rather than append a second field of the same tag.
    if (!insertionQualOffset) {
        if (const uint8_t* p = findIndelQualTag(&record, "BI"))
            insertionQualOffset = int32_t(p + 1 - record.data);
    }
    if (!deletionQualOffset) {
        if (const uint8_t* p = findIndelQualTag(&record, "BD"))
            deletionQualOffset = int32_t(p + 1 - record.data);
    }
    const int missing = !insertionQualOffset + !deletionQualOffset;
    if (missing == 0) return;
    const int64_t len = std::max(record.l_qseq, 0);
    const int64_t need = int64_t(record.data_len) + missing * (len + 4) + len;
    if (need > INT32_MAX) throw std::bad_alloc();
    if (record.m_data < need) {
        const size_t pad = namePad(record.l_qname);
        auto* buffer = static_cast<uint8_t*>(std::realloc(buffer_, pad + size_t(need)));
        if (!buffer) throw std::bad_alloc();
        buffer_ = buffer;
        bufferSize_ = pad + size_t(need);
        record.data = buffer + pad;
        record.m_data = int32_t(need);
    }
    if (!insertionQualOffset) appendIndelQuals("BI", insertionQualOffset);
    if (!deletionQualOffset) appendIndelQuals("BD", deletionQualOffset);
    setFromBam(&record);
}

namespace {

const char* mergedContigName(const ReadGroupInfo* group, int32_t tid) {
    if (!group || !group->header || tid < 0) return nullptr;
    const std::vector<Contig>& contigs = group->header->contigs;
    return size_t(tid) < contigs.size() ? contigs[size_t(tid)].name.c_str() : nullptr;
}

}  // namespace

const char* BAMRead::getContigName() const {
    return mergedContigName(readGroup, tid);
}

const char* BAMRead::getMateContigName() const {
    return mergedContigName(readGroup, mateTid);
}

void BAMRead::toBam(BamRecord* out) {
    reserveOutput(out, record.data_len);
    const int32_t capacity = out->m_data;
    uint8_t* data = out->data;
    *out = record;
    out->data = data;
    out->m_data = capacity;
    out->tid = tid;
    out->mtid = mateTid;
    out->flag = flag;
    if (record.data_len > 0) std::memcpy(out->data, record.data, size_t(record.data_len));
    bam_aux_remove_pg(out);
}

// --- small operations ---

int compareReads(const Read* a, const Read* b) {
    const int strandA = a->flag & kBamFlagReverse, strandB = b->flag & kBamFlagReverse;
    if (strandA != strandB) return strandA ? 1 : -1;
    if (int c = std::strcmp(a->name, b->name)) return c;
    if (a->flag != b->flag) return int(a->flag) - int(b->flag);
    if (a->mapq != b->mapq) return int(a->mapq) - int(b->mapq);
    if (a->mateTid != b->mateTid) return a->mateTid < b->mateTid ? -1 : 1;
    if (a->matePos != b->matePos) return a->matePos < b->matePos ? -1 : 1;
    if (a->insertSize != b->insertSize) return a->insertSize < b->insertSize ? -1 : 1;
    return 0;
}

std::string cigarToString(int count, const uint32_t* ops) {
    std::string s;
    char piece[16];
    for (int k = 0; k < count; ++k) {
        const uint32_t op = bam_cigar_op(ops[k]);
        std::snprintf(piece, sizeof piece, "%u%c", bam_cigar_len(ops[k]),
                      op < 10 ? kBamCigarLetters[op] : '?');
        s += piece;
    }
    return s;
}

std::string flagsToString(uint32_t word) {
    if (word < 0x10000) return flagLetters(word, 12);
    extendedFlagsSeen.store(1, std::memory_order_relaxed);
    return flagLetters(word, 21);
}

std::string flagsToString(const Read& read) {
    if (!read.extFlags) return flagLetters(read.flag, 12);
    extendedFlagsSeen.store(1, std::memory_order_relaxed);
    return flagLetters(read.flagWord(), 21);
}

void printFlagLegend() {
    std::fputs("-------------------------\n", stderr);
    std::fputs("flag desc\n", stderr);
    const int shown = extendedFlagsSeen.load(std::memory_order_relaxed) ? 21 : 12;
    for (int k = 0; k < shown; ++k) {
        if (kFlagDescriptions[k])
            std::fprintf(stderr, "%c: %s\n", flagLegend[k], kFlagDescriptions[k]);
    }
}

// --- clips ---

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
        int64_t rem = int64_t(b->rbeg) - a->alignBeg, g = 0;
        bool stopped = false;
        for (int k = 0; k < r->cigarCount && !stopped; ++k) {
            const int64_t len = bam_cigar_len(r->cigar[k]);
            switch (movesOf(bam_cigar_op(r->cigar[k]))) {
                case Moves::both:
                    if (rem < len) {
                        g += rem;
                        stopped = true;
                    } else {
                        rem -= len;
                        g += len;
                    }
                    break;
                case Moves::query:
                    g += len;
                    break;
                case Moves::ref:
                    if (rem < len) {
                        stopped = true;
                    } else {
                        rem -= len;
                    }
                    break;
                case Moves::none:
                    break;
            }
        }
        if (!stopped) g += rem;
        off = g - a->qbeg;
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

bool compareReadClips(const ReadClip& a, const ReadClip& b) {
    if (a.rbeg != b.rbeg) return a.rbeg < b.rbeg;
    const Read* x = a.read;
    const Read* y = b.read;
    const int strandX = x->flag & kBamFlagReverse, strandY = y->flag & kBamFlagReverse;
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
        if (r->clipToRegion(from, to, clip)) clips.push_back(clip);
    }
    std::sort(clips.begin(), clips.end(), compareReadClips);
    mateIndex.assign(clips.size(), -1);
    NameMap<int> seen(kNameMapBuckets);
    for (int i = 0; i < int(clips.size()); ++i) {
        auto [at, fresh] = seen.emplace(clips[size_t(i)].read->name, i);
        if (!fresh) {
            mateIndex[size_t(i)] = at->second;
            mateIndex[size_t(at->second)] = i;
        }
    }
}

void pairOverlappingMates(std::vector<ReadClip>& clips) {
    NameMap<size_t> seen(kNameMapBuckets);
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

void moveOverlappingPairs(std::list<Read*>& from, std::list<Read*>& to) {
    NameMap<std::list<Read*>::iterator> seen(kNameMapBuckets);
    for (auto it = from.begin(); it != from.end();) {
        const Read* r = *it;
        auto current = it++;
        if (r->matePos == -1 || r->matePos >= r->end) continue;
        auto [at, fresh] = seen.emplace(r->name, current);
        if (fresh) continue;
        const auto first = at->second;
        seen.erase(at);
        movePair(from, to, first, current);
    }
}

void moveOverlappingPairsByAlignment(std::list<Read*>& from, std::list<Read*>& to) {
    NameMap<std::list<Read*>::iterator> seen(kNameMapBuckets);
    for (auto it = from.begin(); it != from.end();) {
        const Read* r = *it;
        auto current = it++;
        if (!(r->flag & 0x1)) continue;
        auto [at, fresh] = seen.emplace(r->name, current);
        if (fresh) continue;
        if (r->pos >= (*at->second)->end) {  // no overlap: the later read waits for its own mate
            at->second = current;
            continue;
        }
        const auto first = at->second;
        seen.erase(at);
        movePair(from, to, first, current);
    }
}

void moveCompletePairs(std::list<Read*>& from, std::list<Read*>& to, uint32_t mask) {
    NameMap<std::list<Read*>::iterator> seen(kNameMapBuckets);
    for (auto it = from.begin(); it != from.end();) {
        const Read* r = *it;
        auto current = it++;
        if (!(r->flag & 0x1) || (r->flagWord() & mask)) continue;
        auto [at, fresh] = seen.emplace(r->name, current);
        if (fresh) continue;
        const auto first = at->second;
        seen.erase(at);
        movePair(from, to, first, current);
    }
}

}  // namespace plx
