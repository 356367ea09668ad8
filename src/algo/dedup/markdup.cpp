/*
 * Sorts the reads of one window into pairs and singles, finds those that share library, 5'
 * positions and strands, and works out flag and insert size fixes. markDup first numbers and
 * counts the reads, then turns complete pairs and reads with a far mate into PairEnds records and
 * leaves the other reads as fragments. Pair records are sorted and marked before the fragments,
 * because the ends of kept pairs decide which fragments are duplicates. fixMate does the fixing
 * part alone, through the same two fixers that markDup calls when it is given a fix map. Results
 * go into the caller's set, map, counters and histograms.
 */
#include "algo/dedup/markdup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "algo/algo.h"
#include "algo/dedup/mateinfo.h"
#include "algo/dedup/scorefile.h"
#include "base/profile.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"

namespace plx {

namespace {

// SAM flag bits 0x100 and 0x800 together: a read with either bit set takes no part in pairing or
// duplicate marking, though markDup still counts it.
constexpr uint32_t kSecondaryOrSupplementary = 0x900;

// The comparisons are widened to 64 bits so that a negative read position stays negative instead
// of turning into a huge unsigned value. A read that begins before start is still owned if it
// reaches past start and begins at or after lower.
bool owns(uint32_t lower, uint32_t start, uint32_t end, const Read* read) {
    return int64_t(read->pos) >= int64_t(lower) && int64_t(read->pos) < int64_t(end) &&
           int64_t(start) < int64_t(read->end);
}

const MergedBamHeader* mergedHeader(const AlgoContext& context) {
    return context.reads ? context.reads->mergedHeader : nullptr;
}

// Without a merged header the index is -1, here and for the mate; mateIsFar then decides by
// distance alone.
int32_t contigIndex(const MergedBamHeader* header, const Read* read) {
    return header ? header->getContigIndex(contigName(header, read)) : -1;
}

int32_t mateContigIndex(const MergedBamHeader* header, const Read* read) {
    return header ? header->getContigIndex(mateContigName(header, read)) : -1;
}

// Contig indexes of one window's reads. The names are the merged header's
// own strings, so a remembered pointer answers most reads without a search.
class ContigIndexer {
  public:
    explicit ContigIndexer(const MergedBamHeader* header) : header_(header) {}
    int32_t operator()(const char* name) {
        if (!header_ || !name) return -1;
        // Compares the pointers, not the text: an equal name at another address only costs one
        // more search. The start value null never matches, since null names have already returned.
        if (name != lastName_) {
            lastName_ = name;
            lastIndex_ = header_->getContigIndex(name);
        }
        return lastIndex_;
    }

  private:
    const MergedBamHeader* header_;
    const char* lastName_ = nullptr;
    int32_t lastIndex_ = -1;
};

// A mate on another placed contig, or this far away on the same one, is not
// expected in the window: the score file has its line.
bool mateIsFar(int32_t contig, int32_t mateContig, const Read* read, int32_t pairStartDistThr) {
    // An index of -1 on either side leaves the decision to the distance below.
    if (contig != mateContig && contig >= 0 && mateContig >= 0) return true;
    // With a threshold of 600, a read at 1000 has a far mate at 1600 but not at 1599. The 64-bit
    // difference cannot overflow.
    return std::llabs(int64_t(read->pos) - int64_t(read->matePos)) >= int64_t(pairStartDistThr);
}

bool isReverse(const Read* read) { return (read->flag & 0x10) != 0; }
bool isMateReverse(const Read* read) { return (read->flag & 0x20) != 0; }

// What markDup knows of a read of the window list.
struct WindowRead {
    const Read* read = nullptr;
    int32_t order = 0;
    int32_t library = 0;
    int32_t contig = -1;
    int32_t mateContig = -1;
};

// The window list's reads by pointer: an open-addressing table at most half
// full, built once per call.
class WindowReads {
  public:
    explicit WindowReads(size_t count) {
        // The table has at least 16 slots and doubles until it holds twice the count: 100 reads
        // need 200, which gives 256 slots and a shift of 56. The power of two lets the probes wrap
        // with a mask.
        int bits = 4;
        while ((size_t(1) << bits) < 2 * count) ++bits;
        shift_ = 64 - bits;
        slots_.assign(size_t(1) << bits, WindowRead{});
    }
    void add(const WindowRead& info) {
        // A null read marks a free slot, so the reads added must not be null. The half-empty table
        // guarantees that the probe finds one.
        size_t i = slot(info.read);
        while (slots_[i].read) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = info;
    }
    // Only reads of the list are asked for, so the probe ends.
    const WindowRead& operator[](const Read* read) const {
        size_t i = slot(read);
        while (slots_[i].read != read) i = (i + 1) & (slots_.size() - 1);
        return slots_[i];
    }

  private:
    size_t slot(const Read* read) const {
        // Multiplicative hashing: the top bits of the product depend on the whole pointer, while
        // the low bits of a pointer alone vary little because of alignment.
        return size_t((uint64_t(reinterpret_cast<uintptr_t>(read)) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    std::vector<WindowRead> slots_;
    int shift_;
};

// A record must have at least one of its two reads; the same holds for endOneStart.
const char* recordName(const PairEnds& record) {
    return record.read1 ? record.read1->name : record.read2->name;
}

// The leftmost position of end 1: its read's, or the mate position of end 2's
// read when end 1 is outside the window.
int32_t endOneStart(const PairEnds& record) {
    return record.read1 ? record.read1->pos : record.read2->matePos;
}

// Ascending by key and score, so that the last of equal keys is the one kept.
bool pairEndsBefore(const PairEnds& a, const PairEnds& b, bool nameTieBreak) {
    // Library, both positions, orientation and contig, the fields of sameDuplicateKey, are
    // compared before the score. Otherwise records of one duplicate set would not end up next to
    // each other.
    if (a.library != b.library) return a.library < b.library;
    if (a.pos1 != b.pos1) return a.pos1 < b.pos1;
    if (a.orientation != b.orientation) return a.orientation < b.orientation;
    if (a.contig != b.contig) return a.contig < b.contig;
    if (a.pos2 != b.pos2) return a.pos2 < b.pos2;
    if (a.score != b.score) return a.score < b.score;
    if (nameTieBreak) {
        const int c = std::strcmp(recordName(a), recordName(b));
        // The greater name sorts first, which leaves the smallest name last and therefore kept.
        // The start and order tests below are turned round for the same reason: the smallest value
        // wins a tie.
        if (c != 0) return c > 0;
    }
    const int32_t startA = endOneStart(a), startB = endOneStart(b);
    if (startA != startB) return startA > startB;
    if (a.order != b.order) return a.order > b.order;
    return std::strcmp(recordName(a), recordName(b)) > 0;
}

bool sameDuplicateKey(const PairEnds& a, const PairEnds& b) {
    return a.library == b.library && a.contig == b.contig && a.orientation == b.orientation &&
           a.pos1 == b.pos1 && a.pos2 == b.pos2;
}

bool fragmentBefore(const FragmentEnd& a, const FragmentEnd& b, bool nameTieBreak) {
    if (a.library != b.library) return a.library < b.library;
    if (a.pos != b.pos) return a.pos < b.pos;
    if (a.reverse != b.reverse) return a.reverse < b.reverse;
    // Compared before the score, so a fragment with a mapped mate sorts behind those without one
    // at the same end, and outranks them even with a lower score.
    if (a.hasMappedMate != b.hasMappedMate) return a.hasMappedMate < b.hasMappedMate;
    if (a.score != b.score) return a.score < b.score;
    if (nameTieBreak) return std::strcmp(a.read->name, b.read->name) > 0;
    return a.order > b.order;
}

// Kept pair ends of one library: (5' position << 1 | reverse bit), sorted once
// filled.
using KeptEnds = std::vector<uint64_t>;

// Position 100 gives 200 on the forward strand and 201 on the reverse strand. The 64-bit type
// keeps the top bit of the position through the shift.
uint64_t keptEndKey(uint32_t pos, bool reverse) { return uint64_t(pos) << 1 | (reverse ? 1 : 0); }

// A decimal int as "%d" reads it: blanks, a sign, digits; out-of-range values
// keep their low 32 bits rather than overflow.
bool scanInt(const char*& p, int32_t& value) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    // Unsigned arithmetic wraps without undefined behaviour, and wrapping at 64 bits leaves the
    // low 32 bits right: 4294967297 is read as 1.
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + uint64_t(*p - '0');
    value = int32_t(uint32_t(negative ? 0 - v : v));
    return true;
}

// Tile, x and y of a name "...:tile:x:y" (at least four ':' after the first
// character); false for other names.
bool parseOpticalName(const char* name, int32_t& tile, int32_t& x, int32_t& y) {
    const size_t length = std::strlen(name);
    int colons = 0;
    size_t third = 0;
    // Scans backwards for the third colon from the end, which stands before the tile, so the
    // number of fields ahead of it does not matter. In "a:b:1:2:3" that is the colon after b,
    // giving tile 1, x 2 and y 3. Index 0 is not looked at.
    for (size_t i = length; i-- > 1;) {
        if (name[i] != ':') continue;
        if (++colons == 3) third = i;
    }
    if (colons < 4) return false;
    const char* p = name + third + 1;
    // The && chain fixes the order: each scan leaves p behind its digits, where the next colon
    // must stand. Text after y is accepted.
    return scanInt(p, tile) && *p++ == ':' && scanInt(p, x) && *p++ == ':' && scanInt(p, y);
}

struct OpticalPoint {
    int32_t readGroup;
    int16_t tile;
    int32_t x;
    int32_t y;
};

// Points minus clusters of one group sorted by x then y.
int64_t groupOpticalDuplicates(const OpticalPoint* points, size_t count, int32_t d) {
    std::vector<size_t> parent(count);
    std::iota(parent.begin(), parent.end(), size_t(0));
    // Finds the representative of a point and shortens the path on the way, by pointing each
    // visited entry at its grandparent.
    auto root = [&parent](size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    int64_t clusters = int64_t(count);
    for (size_t i = 0; i < count; ++i) {
        // The order by x lets the loop stop at the first point too far to the right, as all later
        // ones are at least as far. Sorting by x is therefore a precondition.
        for (size_t j = i + 1; j < count && int64_t(points[j].x) - points[i].x <= d; ++j) {
            if (std::llabs(int64_t(points[j].y) - points[i].y) > d) continue;
            const size_t a = root(i), b = root(j);
            if (a == b) continue;
            // Each join of two different clusters lowers their number by one. Links chain: with a
            // distance of 100 and equal y, x values 100, 190 and 280 form one cluster and count as
            // two duplicates, although the outer two are 180 apart.
            parent[std::max(a, b)] = std::min(a, b);
            --clusters;
        }
    }
    return int64_t(count) - clusters;
}

}  // namespace

// The vector must not be empty, and the index of the read group must lie within it; neither is
// checked here.
int32_t libraryOfRead(const Read* read, const std::vector<int32_t>& libraryOfReadGroup) {
    if (!read->readGroup) return libraryOfReadGroup.back();
    return libraryOfReadGroup[size_t(read->readGroup->index)];
}

int64_t countOpticalDuplicates(const PairEnds* records, size_t count, uint32_t lower, uint32_t start,
                               uint32_t end, int32_t pixelDistance) {
    // The first record alone decides for the whole set. A set whose first record has its end 1
    // outside the window therefore adds nothing here.
    if (count == 0 || !records[0].read1 || !owns(lower, start, end, records[0].read1)) return 0;
    std::vector<OpticalPoint> points;
    points.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const Read* read = records[i].read1 ? records[i].read1 : records[i].read2;
        int32_t tile = 0, x = 0, y = 0;
        // A read whose name does not parse is left out of the points, so it counts neither as a
        // point nor as a cluster.
        if (!parseOpticalName(read->name, tile, x, y)) continue;
        points.push_back({read->readGroup ? read->readGroup->index : -1, int16_t(tile), x, y});
    }
    // Puts the points of one read group and tile next to each other for the grouping loop, and
    // orders them by x within a group as groupOpticalDuplicates needs.
    std::sort(points.begin(), points.end(), [](const OpticalPoint& a, const OpticalPoint& b) {
        if (a.readGroup != b.readGroup) return a.readGroup < b.readGroup;
        if (a.tile != b.tile) return a.tile < b.tile;
        if (a.x != b.x) return a.x < b.x;
        return a.y < b.y;
    });
    int64_t total = 0;
    for (size_t first = 0; first < points.size();) {
        size_t last = first + 1;
        while (last < points.size() && points[last].readGroup == points[first].readGroup &&
               points[last].tile == points[first].tile)
            ++last;
        // A group with a negative tile adds nothing to the total.
        if (points[first].tile >= 0)
            total += groupOpticalDuplicates(points.data() + first, last - first, pixelDistance);
        first = last;
    }
    return total;
}

void fixPairMates(const AlgoContext& context, MateFixMap& map, Read* a, Read* b, uint32_t lower,
                  uint32_t start, uint32_t end) {
    Read* first = a;
    Read* second = b;
    // Puts the read flagged 0x40 first, so that the sign of the insert size does not depend on the
    // order in which the pair was passed.
    if (b->flag & 0x40) std::swap(first, second);
    // Works on copies of the flags, so that the synced values can be compared with what the reads
    // carry now.
    uint32_t flag1 = first->flag, flag2 = second->flag;
    bam_sync_mate_flags(flag1, flag2);
    const MergedBamHeader* header = mergedHeader(context);
    const int32_t isize = bam_mate_isize(contigIndex(header, first), flag1, first->pos, first->end,
                                         contigIndex(header, second), flag2, second->pos, second->end);
    // The insert size is computed from the first read's side and the second read gets its
    // negative. Each read is tested for ownership separately, so a pair may yield one fix, two or
    // none.
    if ((flag1 != first->flag || isize != first->insertSize) && owns(lower, start, end, first))
        map[first] = {flag1, isize};
    if ((flag2 != second->flag || second->insertSize != -isize) && owns(lower, start, end, second))
        map[second] = {flag2, -isize};
}

void fixMateFromRecord(const AlgoContext& context, MateFixMap& map, Read* read,
                       const MateInfoRecord& mate, uint32_t lower, uint32_t start, uint32_t end) {
    if (!owns(lower, start, end, read)) return;
    uint32_t flag = read->flag, mateFlag = uint32_t(mate.flagWord);
    bam_sync_mate_flags(flag, mateFlag);
    const MergedBamHeader* header = mergedHeader(context);
    // The record holds the mate's alignment end but not its start, so the start comes from the
    // read's own mate position.
    const int32_t isize = bam_mate_isize(contigIndex(header, read), flag, read->pos, read->end,
                                         mateContigIndex(header, read), mateFlag, read->matePos,
                                         mate.alignEnd);
    if (flag != read->flag || isize != read->insertSize) map[read] = {flag, isize};
}

void fixMate(int32_t pairStartDistThr, const AlgoContext& context, const MateInfoBase& mateInfo,
             uint32_t low, uint32_t start, uint32_t end, const std::list<Read*>& reads,
             MateFixMap& fixes) {
    if (reads.empty()) return;
    static ProfileCounter* const fixMateCounter = getProfileCounter("fixMate");
    static ProfileCounter* const pairCounter = getProfileCounter("find_pairEnds");
    ProfileTimer timer(fixMateCounter);

    // A list of its own, because moveCompletePairs takes reads out of the list it is given and the
    // caller's list must stay whole.
    std::list<Read*> working;
    for (Read* read : reads)
        if (!(read->flag & kSecondaryOrSupplementary)) working.push_back(read);
    std::list<Read*> pairs;
    {
        ProfileTimer pairTimer(pairCounter);
        moveCompletePairs(working, pairs, 0);
    }
    // Mates stand next to each other in pairs, so each round takes two entries and the length must
    // be even.
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        Read* b = *it++;
        fixPairMates(context, fixes, a, b, low, start, end);
    }

    const MergedBamHeader* header = mergedHeader(context);
    for (Read* read : working) {
        if (!owns(low, start, end, read)) continue;
        // What is left in working found no mate in the list. Only a far mate is looked up in the
        // score file; the others get no fix, nor does a read whose lookup returns null.
        if (!mateIsFar(contigIndex(header, read), mateContigIndex(header, read), read, pairStartDistThr))
            continue;
        if (const MateInfoRecord* mate = mateInfo.lookup(read))
            fixMateFromRecord(context, fixes, read, *mate, low, start, end);
    }
}

void markDup(const ZorarParams& params, const AlgoContext& context, const MateInfoBase& mateInfo,
             uint32_t lower, uint32_t start, uint32_t end, const std::list<Read*>& reads,
             DuplicateSet& duplicates, const std::vector<int32_t>& libraryOfReadGroup,
             std::vector<LibraryCounters>& counters, int32_t pixelDistance,
             std::vector<Histogram>& histograms, MateFixMap* mateFixes) {
    if (reads.empty()) return;
    static ProfileCounter* const markDupCounter = getProfileCounter("markDup");
    static ProfileCounter* const pairCounter = getProfileCounter("find_pairEnds");
    ProfileTimer timer(markDupCounter);

    const bool fixing = mateFixes != nullptr;
    const bool clip = params.clip != 0;
    const bool nameTieBreak = params.nameTieBreak != 0;
    const MergedBamHeader* header = mergedHeader(context);
    const int32_t windowContig = contigIndex(header, reads.front());

    // Order 0 goes to the first read at or after the calc start.
    int32_t firstOrder = 0;
    for (const Read* read : reads) {
        // Stopping at the first such read relies on the list being ordered by position.
        if (int64_t(read->pos) >= int64_t(start)) break;
        ++firstOrder;
    }

    WindowReads window(reads.size());
    std::list<Read*> candidates;
    ContigIndexer ownContig(header), mateContig(header);
    // With three reads ahead of start the orders run -3, -2, -1, 0, 1 and so on.
    int32_t order = -firstOrder;
    for (Read* read : reads) {
        WindowRead info{read, order++, libraryOfRead(read, libraryOfReadGroup),
                        ownContig(contigName(header, read)), mateContig(mateContigName(header, read))};
        window.add(info);
        // Counting comes before the filters below, so owned secondary, supplementary and unmapped
        // reads are counted too.
        if (owns(lower, start, end, read))
            countOwnedRead(counters[size_t(info.library)], read->flag, info.contig, info.mateContig);
        if (read->flag & kSecondaryOrSupplementary) continue;
        // An unmapped read has no 5' end to compare, but with fixing on it must stay in, since its
        // mate's flag and insert size depend on it.
        if (!fixing && (read->flag & 0x4)) continue;
        candidates.push_back(read);
    }

    std::list<Read*> pairs;
    {
        ProfileTimer pairTimer(pairCounter);
        moveCompletePairs(candidates, pairs, fixing ? 0 : 0x8);
    }
    // The reads whose mate was not found in the window.
    std::vector<Read*> singles(candidates.begin(), candidates.end());

    std::vector<PairEnds> records;
    records.reserve(pairs.size() / 2 + singles.size());
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* first = *it++;
        Read* second = *it++;
        if (fixing) {
            fixPairMates(context, *mateFixes, first, second, lower, start, end);
            // The fix was made above, while both reads were at hand. For marking, a pair with an
            // unmapped end counts as a single read, and its unmapped end is dropped.
            if ((first->flag & 0x4) || (second->flag & 0x4)) {
                if (!(first->flag & 0x4)) singles.push_back(first);
                if (!(second->flag & 0x4)) singles.push_back(second);
                continue;
            }
        }
        const uint32_t fivePrime1 = unclippedFivePrime(first, clip);
        const uint32_t fivePrime2 = unclippedFivePrime(second, clip);
        // End 1 is the end with the lower 5' position, so two pairs over the same ends get the
        // same key whichever read was sequenced first.
        const bool firstIsEndOne = fivePrime1 <= fivePrime2;
        Read* end1 = firstIsEndOne ? first : second;
        Read* end2 = firstIsEndOne ? second : first;
        PairEnds record;
        record.library = window[first].library;
        record.score = readScore(first) + readScore(second);
        record.pos1 = firstIsEndOne ? fivePrime1 : fivePrime2;
        record.pos2 = firstIsEndOne ? fivePrime2 : fivePrime1;
        record.order = window[end1].order;
        // The contig in the key is that of end 1's mate; the window's own contig needs no field,
        // as all its reads share it.
        record.contig = window[end1].mateContig;
        record.read1 = end1;
        record.read2 = end2;
        // A forward end 1 with a reverse end 2 gives 2; both reverse gives 3.
        record.orientation = uint8_t((isReverse(end1) ? 1 : 0) + (isReverse(end2) ? 2 : 0));
        records.push_back(record);
    }

    std::vector<Read*> fragmentReads;
    fragmentReads.reserve(singles.size());
    for (Read* read : singles) {
        const bool paired = (read->flag & 0x1) != 0;
        // With fixing on, the read's own mate-unmapped bit is not relied on, as it may be what
        // needs the fix. The mate's own flag in the score file decides further down.
        if (!paired || (!fixing && (read->flag & 0x8))) {
            fragmentReads.push_back(read);
            continue;
        }
        const WindowRead& info = window[read];
        if (!mateIsFar(info.contig, info.mateContig, read, params.pairStartDistThr)) {
            fragmentReads.push_back(read);  // its mate belongs in the window
            continue;
        }
        const MateInfoRecord* mate = mateInfo.lookup(read);
        const bool unmapped = (read->flag & 0x4) != 0;
        if (fixing) {
            if (!mate) {
                // With fixing on, a mapped read without a score-file line is treated as a
                // fragment, so records with mateMissing set arise only with fixing off.
                if (!unmapped) fragmentReads.push_back(read);
                continue;
            }
            fixMateFromRecord(context, *mateFixes, read, *mate, lower, start, end);
            // An unmapped read gets its fix first and only then leaves the marking.
            if (unmapped) continue;
            if (mate->flagWord & 0x4) {
                fragmentReads.push_back(read);
                continue;
            }
        }

        PairEnds record;
        record.library = info.library;
        record.contig = info.mateContig;
        record.pos1 = unclippedFivePrime(read, clip);
        record.orientation = uint8_t((isReverse(read) ? 1 : 0) + (isMateReverse(read) ? 2 : 0));
        record.order = info.order;
        // The read is entered as end 1 for now; the flip below moves it to end 2 if its mate comes
        // first.
        record.read1 = read;
        record.score = readScore(read);
        bool flip;
        if (!mate) {
            record.mateMissing = true;
            record.pos2 = 0;
            // The mate's 5' position is unknown, so only the contigs can tell which end comes
            // first.
            flip = windowContig > record.contig;
            if (flip) record.order = 0;
        } else {
            if (clip)
                record.pos2 = uint32_t(mate->unclippedPos);
            else
                record.pos2 = isMateReverse(read) ? uint32_t(mate->alignEnd - 1) : uint32_t(read->matePos);
            record.score += mate->score;
            // Follows the rule used for complete pairs, lower end first and no swap on a tie, so
            // both kinds of record can fall into one duplicate set.
            flip = windowContig > record.contig || (windowContig == record.contig && record.pos2 < record.pos1);
            if (flip) record.order = mate->ordinal;
        }
        if (flip) {
            std::swap(record.pos1, record.pos2);
            // Swapping the ends also swaps the strand bits: the mate is now end 1 and takes bit 0.
            record.orientation = uint8_t((isMateReverse(read) ? 1 : 0) + (isReverse(read) ? 2 : 0));
            record.read1 = nullptr;
            record.read2 = read;
        }
        records.push_back(record);
    }

    // Equal keys fall together; only the last of each run stays unmarked.
    std::stable_sort(records.begin(), records.end(), [nameTieBreak](const PairEnds& a, const PairEnds& b) {
        return pairEndsBefore(a, b, nameTieBreak);
    });
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        // A record without its mate has a placeholder 0 for one position, so it is neither marked
        // nor a reason to mark its neighbour.
        if (records[i].mateMissing || records[i + 1].mateMissing) continue;
        if (sameDuplicateKey(records[i], records[i + 1])) records[i].duplicate = true;
    }

    std::vector<int64_t> optical(counters.size(), 0);
    std::vector<KeptEnds> kept(counters.size());
    size_t setStart = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const PairEnds& record = records[i];
        if (!record.duplicate) {
            // Duplicates of a set come before its kept record, so an unmarked record closes the
            // set. With setStart 2 and i 4 the set has 3 records.
            const size_t setSize = i - setStart + 1;
            if (setSize >= 2 && pixelDistance > 0) {
                const int64_t n =
                    countOpticalDuplicates(&records[setStart], setSize, lower, start, end, pixelDistance);
                optical[size_t(record.library)] += n;
                if (n > 0) histograms[size_t(record.library)].add(double(n));
            }
            setStart = i + 1;
        }
        const Read* ends[2] = {record.read1, record.read2};
        const uint32_t positions[2] = {record.pos1, record.pos2};
        for (int e = 0; e < 2; ++e) {
            // An end outside the window has no read to mark or to keep here.
            if (!ends[e]) continue;
            if (record.duplicate)
                duplicates.insert(ends[e]);
            else
                kept[size_t(record.library)].push_back(keptEndKey(positions[e], (record.orientation >> e) & 1));
        }
    }
    for (size_t library = 0; library < counters.size(); ++library)
        counters[library].add(dupcounter::kOpticalDup, optical[library]);
    // The binary search for fragments below needs the keys in order.
    for (KeptEnds& ends : kept) std::sort(ends.begin(), ends.end());

    std::vector<FragmentEnd> fragments;
    fragments.reserve(fragmentReads.size());
    for (Read* read : fragmentReads) {
        const WindowRead& info = window[read];
        const uint32_t pos = unclippedFivePrime(read, clip);
        const bool hasMappedMate = mateContigName(header, read) && !(read->flag & 0x8);
        // A fragment without a mapped mate loses to a kept pair end at the same position and
        // strand, whatever its score. One with a mapped mate skips the test and goes into the
        // list, where it can only cause others to be marked.
        if (!hasMappedMate) {
            const KeptEnds& ends = kept[size_t(info.library)];
            if (std::binary_search(ends.begin(), ends.end(), keptEndKey(pos, isReverse(read)))) {
                duplicates.insert(read);
                continue;
            }
        }
        FragmentEnd fragment;
        fragment.library = info.library;
        fragment.pos = pos;
        fragment.score = readScore(read);
        fragment.order = info.order;
        fragment.reverse = isReverse(read);
        fragment.hasMappedMate = hasMappedMate;
        fragment.read = read;
        fragments.push_back(fragment);
    }
    std::stable_sort(fragments.begin(), fragments.end(),
                     [nameTieBreak](const FragmentEnd& a, const FragmentEnd& b) {
                         return fragmentBefore(a, b, nameTieBreak);
                     });
    for (size_t i = 0; i + 1 < fragments.size(); ++i) {
        FragmentEnd& fragment = fragments[i];
        const FragmentEnd& next = fragments[i + 1];
        // A fragment with a mapped mate is not marked. With scores 30 and 45 without a mapped mate
        // and 20 with one, all at the same end, the first two are marked and the last stays.
        if (fragment.hasMappedMate) continue;
        if (fragment.library == next.library && fragment.pos == next.pos && fragment.reverse == next.reverse) {
            fragment.duplicate = true;
            duplicates.insert(fragment.read);
        }
    }
}

}  // namespace plx
