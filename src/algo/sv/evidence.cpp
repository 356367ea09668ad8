// Per-step SV evidence: abnormal pairs, clip candidates, groups, the check of
// each group against spanning reads and the final data lines.
#include "algo/sv/evidence.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>

#include "base/alloc.h"
#include "base/coop.h"
#include "base/profile.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"

namespace plx {

namespace {

// Turns the reads of one step into two outputs: a line per abnormal pair in the mate file and a
// line per surviving clip group in the data file. Clipped tumor reads become candidates, which are
// gathered by locus and merged into at most one group per side. The remaining reads that qualify,
// among them all reads of other samples, are then compared with each group and can add support,
// shift its breakpoint or reject it. The scratch object carries everything between these phases,
// so they must run in the order collectSvEvidence gives them.
constexpr int kSideL = 0, kSideR = 1;
// Groups of a step checked on the pool above this many.
constexpr size_t kPoolGroups = 100;

// Reads without a read group get -1, so they count as tumor reads only when the step's tumor
// sample id is itself -1.
int32_t sampleOf(const Read& read) { return read.readGroup ? read.readGroup->sampleIndex : -1; }

// Window of a read's blocks narrowed to its fragment, so that read-through
// of a short fragment into the adapter is not taken for a clip.
void narrowToFragment(const Read& r, AlignmentBlockIter& it) {
    // The mask 0xd keeps the paired, read-unmapped and mate-unmapped bits; a result of exactly 1
    // means a pair with both ends mapped. Other reads keep their full window, because their mate
    // position cannot bound a fragment.
    if (r.insertSize == 0 || (r.flag & 0xd) != 1) return;
    const bool reverse = r.flag & 0x10, mateReverse = r.flag & 0x20;
    if (reverse == mateReverse) return;
    if (reverse) {
        if (r.matePos + 1 < r.end) it.windowBegin = std::max(it.windowBegin, r.matePos);
    } else if (int64_t(r.pos) <= int64_t(r.matePos) + r.insertSize) {
        // A forward read at 1000 with an insert size of 80 gets a window ending at 1080, so bases
        // past the fragment's end are left out. The 64-bit sum keeps positions near the int32
        // limit from overflowing.
        it.windowEnd = int32_t(std::min<int64_t>(it.windowEnd, int64_t(r.pos) + std::abs(int64_t(r.insertSize))));
    }
}

const char* contigName(const MergedBamHeader* header, int32_t tid) {
    if (!header || tid < 0 || size_t(tid) >= header->contigs.size()) return "*";
    return header->contigs[size_t(tid)].name.c_str();
}

// Refuses clips that are long compared with their anchor: with 40 anchor bases a clip of 59 passes
// and one of 60 does not. An empty clip or anchor fails as well.
bool badClip(uint32_t clipLen, uint32_t anchorLen) {
    return clipLen == 0 || anchorLen == 0 || float(clipLen) >= 1.5f * float(anchorLen);
}

void writeMateLines(const SvEvidenceStep& step, SvEvidenceScratch& s) {
    auto& mates = s.mates;
    if (mates.empty()) return;
    // Cores over the reads' own data where they lend it; copies otherwise.
    std::vector<std::unique_ptr<BamRecord, BamRecordDelete>> copies;
    // Sized once before the loop, because lendBam gets a pointer to each element. For reads that
    // cannot lend, the element is a shallow copy, so the records in copies must stay alive until
    // sorting is done.
    s.mateCores.resize(mates.size());
    for (size_t i = 0; i < mates.size(); ++i) {
        Read* read = const_cast<Read*>(mates[i].read);
        if (!read->lendBam(&s.mateCores[i])) {
            copies.emplace_back(static_cast<BamRecord*>(checkedCalloc(1, sizeof(BamRecord))));
            read->toBam(copies.back().get());
            s.mateCores[i] = *copies.back();
        }
    }
    auto& order = s.mateOrder;
    order.resize(mates.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indices instead of the cores, so that order[i] still leads to the matching entry in
    // mates. Being stable, it leaves equal records in read order.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return bam_record_compare_full(&s.mateCores[a], &s.mateCores[b], 2, nullptr, nullptr, true,
                                       0) < 0;
    });
    for (uint32_t i : order) {
        const Read& r = *mates[i].read;
        // The line is filed under the mate's place, and the read's own place goes into the apr
        // fields. The mate column is 1-based while aprpos stays 0-based: a mate at 999 is written
        // as 1000, a read at 999 as 999. OR is 1 for a forward read.
        std::fprintf(step.mateFile, "%s\t%u\t%s\t*\t*\t%d\t*\t%s=%d;%s=%d;%s=%d;%s=%s;%s=%u;%s=%d;%s=%d\n",
                     contigName(step.header, r.mateTid), uint32_t(r.matePos + 1), r.name, int(r.flag),
                     "AR", mates[i].abnormality, "TN", int(mates[i].tumor), "OR",
                     int(!(r.flag & 0x10)), "aprrname", contigName(step.header, r.tid), "aprpos",
                     uint32_t(r.pos), "aprmapq", int(r.mapq), "aprend", int(r.end));
    }
}

// The clip candidates of one tumor read; how many end blocks it has.
int clipCandidates(Read& r, const SvEvidenceStep& step, ClipCandidate out[2], int& n) {
    n = 0;
    const char* bases = nullptr;  // decoded for the first clip in the region
    int endBlocks = 0;
    AlignmentBlockIter it;
    r.beginBlocks(it, Locus(r.pos), Locus(r.end), kBlockInsertion | kBlockSoftClip);
    narrowToFragment(r, it);
    const uint32_t length = uint32_t(r.length);
    while (r.nextBlock(it)) {
        uint32_t len = uint32_t(it.queryEnd - it.queryBegin);
        const bool hasPrev = it.prevType != 0, hasNext = it.nextType != 0;
        if (hasPrev && hasNext) {
            if (it.type == kBlockSoftClip)
                std::fprintf(stderr, "Read %s has soft clips in the middle!", r.name);
            continue;
        }
        if (!hasPrev) {
            ++endBlocks;
            // A leading clip belongs to the region that holds its first aligned base, a trailing
            // clip to the region with start < end position <= region end. Together with the
            // caller's overlap test this assigns each clip to just one of two adjoining regions.
            if (uint32_t(r.pos) < step.regionStart) continue;
            if (!bases) bases = r.bases();
            // An insertion next to the clip is counted as clipped: 20S5I75M gives a clip of 25
            // bases. The insertion block itself has neighbours on both sides and is skipped above.
            if (it.nextType == kBlockInsertion && it.nextIndex < r.cigarCount)
                len += cigarLength(r.cigar[it.nextIndex]);
            len = std::min(len, length);
            uint32_t clipStart = 0;
            // Scans outwards from the junction and cuts at the nearest N, so the kept clip is free
            // of N and still touches the anchor. For ACNGT clipStart becomes 3 and GT remains.
            for (uint32_t i = len; i-- > 0;) {
                if (bases[i] == 'N') {
                    clipStart = i + 1;
                    break;
                }
            }
            const char* anchor = bases + len;
            const char* n1 = static_cast<const char*>(std::memchr(anchor, 'N', length - len));
            const uint32_t anchorLen = n1 ? uint32_t(n1 - anchor) : length - len;
            const uint32_t clipLen = len - clipStart;
            if (badClip(clipLen, anchorLen)) continue;
            ClipCandidate& c = out[n++];
            c = ClipCandidate{};
            c.pos = uint32_t(r.pos);
            c.clip = bases + clipStart;
            c.clipLen = clipLen;
            c.anchor = anchor;
            c.anchorLen = anchorLen;
            c.side = kSideL;
            c.mapqSum = r.mapq;
        } else {
            ++endBlocks;
            if (uint32_t(r.end) > step.regionEnd) continue;
            if (!bases) bases = r.bases();
            // nextIndex is one past the clip's own operator here, so the operator before the clip
            // sits at nextIndex - 2.
            if (it.prevType == kBlockInsertion && it.nextIndex >= 2)
                len += cigarLength(r.cigar[it.nextIndex - 2]);
            len = std::min(len, length);
            const uint32_t clipStart = length - len;
            const char* clip = bases + clipStart;
            const char* n1 = static_cast<const char*>(std::memchr(clip, 'N', len));
            const uint32_t clipLen = n1 ? uint32_t(n1 - clip) : len;
            uint32_t anchorStart = 0;
            for (uint32_t i = clipStart; i-- > 0;) {
                if (bases[i] == 'N') {
                    anchorStart = i + 1;
                    break;
                }
            }
            const uint32_t anchorLen = clipStart - anchorStart;
            if (badClip(clipLen, anchorLen)) continue;
            ClipCandidate& c = out[n++];
            c = ClipCandidate{};
            // The end position is exclusive, so an 'R' breakpoint lies one past the last aligned
            // base, whereas an 'L' breakpoint is the first aligned base. Later offset lookups rely
            // on this difference.
            c.pos = uint32_t(r.end);
            c.clip = clip;
            c.clipLen = clipLen;
            c.anchor = bases + anchorStart;
            c.anchorLen = anchorLen;
            c.side = kSideR;
            c.mapqSum = r.mapq;
        }
    }
    return endBlocks;
}

// Adds the candidate to the lowest existing locus within the gap, not to the nearest. With a gap
// of 5, position 100 joins the first locus found from 95 to 105. The key stays at the position of
// the candidate that opened it, so the grouping depends on the order of the reads. Positions below
// the gap join only an identical key.
void enterCandidate(SvEvidenceScratch& s, const ClipCandidate& c, int32_t maxLocusGap) {
    const uint32_t gap = uint32_t(maxLocusGap);
    if (maxLocusGap > 0 && c.pos >= gap) {
        const auto it = s.clipLoci.lower_bound(c.pos - gap);
        if (it != s.clipLoci.end() && it->first <= uint64_t(c.pos) + gap) {
            it->second[c.side].push_back(c);
            return;
        }
    }
    s.clipLoci[c.pos][c.side].push_back(c);
}

bool sameBases(const char* a, const char* b, uint32_t n) { return std::memcmp(a, b, n) == 0; }

// The group of one side of a locus, when its candidates make one.
bool makeGroup(std::vector<ClipCandidate>& side, int t, const TNsv::OncoSVAlgoParam& p, bool syn,
               LocusExtents& ext, std::vector<ClipCandidate*>& order, ClipCandidate& group) {
    if (side.empty()) return false;
    // The common breakpoint is the rightmost position for 'L' and the leftmost for 'R'. That way
    // aligning the candidates only moves bases from anchor to clip, and those bases are known to
    // be in the read.
    uint32_t low = 2147483647u, high = 0, common = t == kSideL ? 0 : UINT32_MAX;
    for (const ClipCandidate& c : side) {
        if (t == kSideL) {
            // Taking the smaller of position and length keeps the unsigned subtraction from
            // wrapping near the contig start.
            low = std::min(low, c.pos - std::min(c.pos, c.clipLen));
            high = std::max(high, c.pos + c.anchorLen);
            common = std::max(common, c.pos);
        } else {
            low = std::min(low, c.pos - std::min(c.pos, c.anchorLen));
            high = std::max(high, c.pos + c.clipLen);
            common = std::min(common, c.pos);
        }
    }
    ext.v[t] = std::min(ext.v[t], low);
    ext.v[2 + t] = std::max(ext.v[2 + t], high);
    for (ClipCandidate& c : side) {
        // State 0 is a candidate free to seed a group, 1 one already absorbed by a seed, 2 one
        // that cannot reach the common breakpoint.
        c.state = 0;
        if (t == kSideL && c.pos < common) {
            const uint32_t d = common - c.pos;
            if (d > c.anchorLen) {
                c.state = 2;
                continue;
            }
            // An 'L' candidate at 98 with a common position of 100 hands its first two anchor
            // bases to the clip. This works on lengths and pointers alone because clip and anchor
            // lie side by side in the read.
            c.clipLen += d;
            c.anchor += d;
            c.anchorLen -= d;
            c.pos = common;
        } else if (t == kSideR && c.pos > common) {
            const uint32_t d = c.pos - common;
            if (d > c.anchorLen) {
                c.state = 2;
                continue;
            }
            c.clip -= d;
            c.clipLen += d;
            c.anchorLen -= d;
            c.pos = common;
        }
    }
    if (side.size() <= size_t(std::max(p.init_min_read_support, 0))) return false;
    order.clear();
    for (ClipCandidate& c : side) order.push_back(&c);
    // Longest clip first: every later candidate then has a clip no longer than the seed's, which
    // keeps the length difference in the comparison below from going negative and lets the seed
    // loop stop at the first short clip.
    std::stable_sort(order.begin(), order.end(),
                     [](const ClipCandidate* a, const ClipCandidate* b) { return a->clipLen > b->clipLen; });
    const uint32_t minMut = uint32_t(p.min_mut_len);
    if (order.front()->clipLen < minMut) return false;
    // Outside syn mode at most 25 anchor bases next to the junction are compared; in syn mode the
    // whole shared length must agree.
    const uint32_t cmpMax = syn ? 2147483647u : 25u;
    bool found = false;
    for (size_t u = 0; u < order.size() && order[u]->clipLen >= minMut; ++u) {
        ClipCandidate& U = *order[u];
        if (U.state != 0) continue;
        ClipCandidate g = U;
        g.refExtent = 0;
        g.thresholdClipLen = 0;
        g.state = 0;
        int64_t k = 1;
        for (size_t v = u + 1; v < order.size(); ++v) {
            ClipCandidate& V = *order[v];
            // Only state 2 is passed over, so a candidate absorbed by an earlier seed can still
            // count towards a later one. It just cannot become a seed itself.
            if (V.state == 2) continue;
            const uint32_t x = std::min({V.anchorLen, U.anchorLen, cmpMax});
            bool match;
            if (t == kSideL) {
                // Sequences are lined up at the junction: 'L' clips by their last bases and
                // anchors by their first, 'R' the other way round.
                match = sameBases(V.clip, U.clip + (U.clipLen - V.clipLen), V.clipLen) &&
                        sameBases(V.anchor, U.anchor, x);
            } else {
                match = sameBases(V.clip, U.clip, V.clipLen) &&
                        sameBases(V.anchor + (V.anchorLen - x), U.anchor + (U.anchorLen - x), x);
            }
            if (!match) continue;
            g.count += 1;
            g.mapqSum += V.mapqSum;
            V.state = 1;
            // Records the clip length that one more member than the initial minimum reaches. With
            // a minimum of 2 and clips of 40, 30, 20 and 12, the third member sets it to 20. A
            // normal read reproducing that many bases later rejects the group.
            if (++k == int64_t(p.init_min_read_support) + 1) g.thresholdClipLen = V.clipLen;
            if (V.anchorLen > U.anchorLen) {
                g.anchor = V.anchor;
                g.anchorLen = V.anchorLen;
            }
        }
        // The strict comparison leaves ties to the earlier seed, which has the longer or an
        // equally long clip.
        if (!found || g.count > group.count) {
            group = g;
            found = true;
        }
    }
    return found && int64_t(group.count) > int64_t(p.init_min_read_support);
}

}  // namespace

// Returns 2 for an unmapped mate, 1 for equal strands, 0 for another contig or an unusual
// distance, and -1 for a normal pair. The distance runs from the forward to the reverse read's
// start, so inward facing pairs are positive. Both limits are themselves abnormal: with -500 and
// 1000, a distance of 999 is normal and 1000 is not.
int abnormalPairClass(const Read& r, int32_t minGap, int32_t maxGap) {
    if (r.flag & 0x8) return 2;
    if (bool(r.flag & 0x10) == bool(r.flag & 0x20)) return 1;
    // A mate on another contig is abnormal whatever its position says.
    if (r.mateTid != r.tid) return 0;
    const int32_t h = (r.flag & 0x10) ? int32_t(uint32_t(r.pos) - uint32_t(r.matePos))
                                      : int32_t(uint32_t(r.matePos) - uint32_t(r.pos));
    return h >= maxGap || h <= minGap ? 0 : -1;
}

// Maps a reference position to an offset in the read, with -1 when it falls into a deletion or
// outside the blocks. A block starting at reference 100 and read offset 10 puts position 105 at
// offset 15.
int64_t queryOffsetAt(int64_t pos, const std::vector<AlignedBlock>& blocks) {
    for (const AlignedBlock& b : blocks) {
        if (b.refStart <= pos && pos < b.refEnd) return pos - b.refStart + b.readOffset;
    }
    return -1;
}

// Sets the group's state to 1 (kept) or 2 (rejected), and raises count, mapqSum and refExtent on
// the way. Reads of the tumor sample can only support the group or extend the shared stretch; only
// normal reads can reject it, and the first that does ends the loop.
void compareWithSpanningReads(const std::vector<const Read*>& referenceReads, ClipCandidate& g,
                              uint32_t lo, uint32_t hi, int32_t minMutLen, int32_t tumorSampleId) {
    g.state = 1;
    if (lo >= hi) return;
    const uint32_t minMut = uint32_t(minMutLen);
    // The junction probe takes up to minMut clipped bases and no more anchor bases than that: with
    // minMut 10 and an 8-base anchor it has 18 bases. Groups from makeGroup have clips of at least
    // minMut, so for them k equals minMut.
    const uint32_t k = std::min(g.clipLen, minMut), m = std::min(g.anchorLen, k);
    std::string junction;
    if (g.side == kSideL) {
        junction.assign(g.clip + (g.clipLen - k), k);
        junction.append(g.anchor, m);
    } else {
        junction.assign(g.anchor + (g.anchorLen - m), m);
        junction.append(g.clip, k);
    }
    std::vector<AlignedBlock> blocks;
    for (const Read* rp : referenceReads) {
        const Read& r = *rp;
        if (!(int64_t(r.end) + 1 > int64_t(lo) && uint32_t(r.pos) <= hi)) continue;
        blocks.clear();
        AlignmentBlockIter it;
        r.beginBlocks(it, Locus(r.pos), Locus(r.end),
                      kBlockMatch | kBlockInsertion | kBlockDeletion | kBlockSoftClip | kBlockOther);
        narrowToFragment(r, it);
        while (r.nextBlock(it)) {
            if (it.type == kBlockMatch) {
                blocks.push_back({it.refBegin, it.refEnd, it.queryBegin});
            } else if (it.type == kBlockOther) {
                std::fprintf(stderr, "Unrecognized cigar operator: %d\n", it.opLetter);
            }
        }
        if (blocks.empty()) continue;
        const bool tumor = sampleOf(r) == tumorSampleId;
        const char* bases = const_cast<Read&>(r).bases();
        const uint32_t length = uint32_t(r.length);
        // Judges a normal read reproducing x clipped bases; true: rejected.
        auto judge = [&](uint32_t x) {
            bool clippedHere = false;
            if (g.side == kSideL) {
                // The first block's offset is the number of read bases before the alignment. A
                // normal read that starts aligning exactly at the breakpoint with more than minMut
                // such bases is clipped there too, which rejects the group however few bases
                // agree.
                const uint32_t f = uint32_t(blocks.front().readOffset);
                clippedHere = uint32_t(blocks.front().refStart) == g.pos && f > minMut;
            } else {
                const AlignedBlock& last = blocks.back();
                const uint32_t f = length - uint32_t(last.readOffset + (last.refEnd - last.refStart));
                clippedHere = uint32_t(last.refEnd) == g.pos && f > minMut;
            }
            if (x >= minMut || x >= g.thresholdClipLen || clippedHere) {
                g.state = 2;
                g.count = 0;
                return true;
            }
            // Too few bases to reject, but the breakpoint is ambiguous by this much; the final
            // filter shifts it accordingly.
            g.refExtent = std::max(g.refExtent, x);
            return false;
        };
        // Searches the whole read regardless of its alignment, so a normal read carrying the
        // junction is found even where the aligner placed it differently.
        if (!tumor && !junction.empty() &&
            std::string_view(bases, length).find(junction) != std::string_view::npos) {
            if (judge(k)) return;
            continue;
        }
        int64_t q;
        uint32_t n;
        uint32_t equal = 0;
        if (g.side == kSideL) {
            if (!(uint32_t(r.pos) <= g.pos && g.pos < uint32_t(r.end))) continue;
            // No aligned base at the breakpoint (a deletion there): nothing to compare.
            q = queryOffsetAt(g.pos, blocks);
            // Offset 0 means that the read has no base before the breakpoint to compare with the
            // clip.
            if (q <= 0) continue;
            // A tumor read must first agree with the group's anchor, or its agreement with the
            // clip would say nothing about this junction. Normal reads are compared without that
            // condition.
            if (tumor) {
                const uint32_t len = std::min<uint32_t>(g.anchorLen, length - uint32_t(q));
                if (!sameBases(g.anchor, bases + q, len)) continue;
            }
            n = std::min<uint32_t>(uint32_t(q), g.clipLen);
            while (equal < n && g.clip[g.clipLen - 1 - equal] == bases[q - 1 - equal]) ++equal;
        } else {
            if (!(uint32_t(r.pos) < g.pos && g.pos <= uint32_t(r.end))) continue;
            // Looks up the last base before the breakpoint, since a read ending exactly there has
            // no aligned base at g.pos itself. Adding one gives the first base to compare with the
            // clip.
            const int64_t before = queryOffsetAt(int64_t(g.pos) - 1, blocks);
            if (before < 0) continue;
            q = before + 1;
            if (q <= 0 || q >= int64_t(length)) continue;
            if (tumor) {
                const uint32_t len = std::min<uint32_t>(uint32_t(q), g.anchorLen);
                if (!sameBases(g.anchor + (g.anchorLen - len), bases + (q - len), len)) continue;
            }
            n = std::min<uint32_t>(length - uint32_t(q), g.clipLen);
            while (equal < n && g.clip[equal] == bases[q + equal]) ++equal;
        }
        if (equal == 0) continue;
        // n is the shorter of the clip and the read's bases on that side, so this means agreement
        // as far as both reach. A tumor read then adds support, while for a normal read the length
        // decides.
        if (equal == n) {
            if (tumor) {
                g.count += 1;
                g.mapqSum += r.mapq;
            } else if (judge(n)) {
                return;
            }
        } else if (tumor) {
            g.refExtent = std::max(g.refExtent, equal);
        } else if (judge(equal)) {
            return;
        }
    }
}

// Clears the parts of the scratch object as it reaches them, so one object can serve step after
// step. The reads must stay alive through the whole call, because candidates, groups and the
// reference list all point into them.
void collectSvEvidence(const SvEvidenceStep& step, const std::list<Read*>& reads,
                       SvEvidenceScratch& s) {
    static ProfileCounter* const candidateCounter = getProfileCounter("TranCount1");
    static ProfileCounter* const groupCounter = getProfileCounter("TranCount");
    static ProfileCounter* const checkCounter = getProfileCounter("HAPCMP");
    static ProfileCounter* const filterCounter = getProfileCounter("VARFINALFILTERING");
    const TNsv::OncoSVAlgoParam& p = *step.param;
    const bool syn = p.syn_mode != 0;

    // Abnormal pairs and tumor coverage.
    s.mates.clear();
    // Coverage as +1 / -1 at each read's ends, summed afterwards.
    const size_t span = step.fetchEnd > step.fetchStart ? step.fetchEnd - step.fetchStart : 0;
    // The extra slot takes the -1 of reads reaching fetchEnd. A read covering the first three
    // positions adds 1 at index 0 and -1 at index 3, and the running sum gives 1, 1, 1, 0. The
    // slot is dropped again after summing.
    s.tumorCoverage.assign(span + 1, 0);
    for (const Read* rp : reads) {
        const Read& r = *rp;
        const bool tumor = sampleOf(r) == step.tumorSampleId;
        const uint32_t pos = uint32_t(r.pos);
        // A pair is reported through the read that starts in the region, so a read overlapping two
        // regions is written once. The coverage below is not filtered this way and takes tumor
        // reads over the whole fetched range.
        if (step.regionStart <= pos && pos < step.regionEnd && r.mapq != 255 &&
            r.mapq >= uint8_t(p.min_mapQ) && (r.flag & 0x1) && !(r.flag & 0x4)) {
            const int cls = abnormalPairClass(r, p.MinGap, p.MaxGap);
            if (cls >= 0) s.mates.push_back({rp, cls, tumor});
        }
        if (tumor) {
            const uint32_t from = std::max(pos, step.fetchStart);
            const uint32_t to = std::min(uint32_t(r.end), step.fetchEnd);
            if (from < to) {
                ++s.tumorCoverage[from - step.fetchStart];
                --s.tumorCoverage[to - step.fetchStart];
            }
        }
    }
    for (size_t i = 1; i < span; ++i) s.tumorCoverage[i] += s.tumorCoverage[i - 1];
    s.tumorCoverage.resize(span);
    writeMateLines(step, s);

    // Clip candidates.
    s.referenceReads.clear();
    s.clipLoci.clear();
    {
        ProfileTimer timer(candidateCounter);
        for (Read* rp : reads) {
            Read& r = *rp;
            if (sampleOf(r) != step.tumorSampleId) {
                s.referenceReads.push_back(rp);
                continue;
            }
            if (uint32_t(r.end) <= step.regionStart || uint32_t(r.pos) >= step.regionEnd ||
                (!syn && r.mapq == 255))
                continue;
            ClipCandidate found[2];
            int n = 0;
            const int endBlocks = clipCandidates(r, step, found, n);
            // Reads with no end block are used to check the groups. In syn mode so are reads
            // clipped at both ends and, further down, reads whose only clip was refused; outside
            // syn mode the latter are dropped.
            if (endBlocks == 0 || (syn && endBlocks == 2)) {
                s.referenceReads.push_back(rp);
            } else if (n > 0) {
                for (int i = 0; i < n; ++i) enterCandidate(s, found[i], p.max_locus_gap);
            } else if (syn) {
                s.referenceReads.push_back(rp);
            }
        }
    }

    // Groups.
    s.locusExtents.clear();
    s.groupsByLocus.clear();
    size_t groups = 0;
    {
        ProfileTimer timer(groupCounter);
        for (auto& [locus, sides] : s.clipLoci) {
            LocusExtents& ext = s.locusExtents[locus];
            for (int t = 0; t < 2; ++t) {
                ClipCandidate group;
                if (makeGroup(sides[t], t, p, syn, ext, s.order, group)) {
                    s.groupsByLocus[locus].push_back(group);
                    ++groups;
                }
            }
        }
    }

    // Checks against the spanning reads.
    {
        ProfileTimer timer(checkCounter);
        std::vector<std::future<void>> tasks;
        // Each task changes only its own group, and the group lists are complete before the first
        // is submitted, so the captured references stay valid. All tasks must finish before the
        // filter below reads state and count.
        const bool onPool = step.pool && groups > kPoolGroups;
        for (auto& [locus, list] : s.groupsByLocus) {
            const LocusExtents& ext = s.locusExtents[locus];
            for (ClipCandidate& g : list) {
                const uint32_t lo = ext.v[g.side], hi = ext.v[2 + g.side];
                auto check = [&s, &g, lo, hi, &p, &step] {
                    compareWithSpanningReads(s.referenceReads, g, lo, hi, p.min_mut_len,
                                             step.tumorSampleId);
                };
                if (onPool) {
                    tasks.push_back(step.pool->submit(check));
                } else {
                    check();
                }
            }
        }
        if (!tasks.empty()) step.pool->waitAll(tasks.begin(), tasks.end());
    }

    // Final filter and data lines.
    ProfileTimer timer(filterCounter);
    s.lines.clear();
    const uint32_t minMut = uint32_t(p.min_mut_len);
    for (auto& [locus, list] : s.groupsByLocus) {
        if (syn) {
            // Syn mode tests the support of both sides of a locus together. Rejected groups add
            // nothing, as their count was set to 0.
            uint64_t total = 0;
            for (const ClipCandidate& g : list) total += g.count;
            if (int64_t(total) <= int64_t(p.min_read_support)) continue;
        }
        for (const ClipCandidate& g : list) {
            const uint32_t e = g.refExtent;
            // The clip must still hold minMut bases after giving up e of them, and e may not
            // exceed the position, so that the subtraction for 'L' cannot wrap.
            if (g.state != 1 || e >= minMut || g.clipLen < minMut + e || e > g.pos) continue;
            std::string anchor, clip;
            uint32_t pos = g.pos;
            // Moves the e bases shared with other reads from clip to anchor and the breakpoint
            // with them: with e = 3, an 'R' group at 500 goes to 503 and an 'L' group at 500 to
            // 497.
            if (g.side == kSideR) {
                anchor.assign(g.anchor, g.anchorLen).append(g.clip, e);
                clip.assign(g.clip + e, g.clipLen - e);
                pos += e;
            } else {
                anchor.assign(g.clip + (g.clipLen - e), e).append(g.anchor, g.anchorLen);
                clip.assign(g.clip, g.clipLen - e);
                pos -= e;
            }
            uint64_t depth = 0;
            if (!s.tumorCoverage.empty()) {
                // The shifted position can fall outside the fetched range, in which case the
                // nearest covered end supplies the depth.
                const size_t i = pos < step.fetchStart ? 0
                                 : pos >= step.fetchEnd ? s.tumorCoverage.size() - 1
                                                        : pos - step.fetchStart;
                depth = s.tumorCoverage[i];
            }
            char head[64];
            std::snprintf(head, sizeof head, "\t%u\t*\t*\t*\t*\t*\t", pos + 1);
            std::string& line = s.line;
            line.assign(step.contig).append(head);
            char tail[160];
            std::snprintf(tail, sizeof tail, "%s=%u;%s=%u;%s=%c;%s=", "end", pos + 2, "rct", g.count,
                          "type", g.side == kSideL ? 'L' : 'R', "ref");
            // The sequences are appended to the string directly because their length has no bound
            // that the fixed buffer could hold.
            line.append(tail).append(anchor).append(";alt=").append(clip);
            std::snprintf(tail, sizeof tail, ";%s=%u;%s=%u\n", "tmapq", g.mapqSum, "rd", uint32_t(depth));
            line.append(tail);
            s.lines.emplace_back(pos, line);
        }
    }
    // Shifting by e can break the locus order, so lines are sorted by final position. Lines at the
    // same position keep the order in which they were built.
    std::stable_sort(s.lines.begin(), s.lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [pos, line] : s.lines) std::fputs(line.c_str(), step.dataFile);
}

}  // namespace plx
