/*
 * Checks how reads are cut down to the part that matters for a reference window. A clip pairs a
 * half-open query range, qbeg to qend, with a half-open reference range, rbeg to rend, and walking
 * the CIGAR keeps the two in step. Tables of worked cases cover the plain cut, the cut with
 * quality trimming, the cut around a locus and the limit set by a mate's fragment. Two seeded
 * random tests add a base-by-base model and range checks. Others cover the building and sorting of
 * clip lists and the sharing of qualities between overlapping mates.
 */
#include "algo/vcall/readclip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// A plain Read over its own CIGAR and qualities; clips need nothing else.
struct ReadclipTestRead {
    // The Read points into these two vectors. A copied ReadclipTestRead would still refer to the
    // buffers of its source, so the tests use each object in place and pass it by pointer.
    std::vector<uint32_t> ops;
    std::vector<uint8_t> quals;
    Read read;

    // The lengths come from the CIGAR: operations that consume the query set the read length,
    // those that consume the reference set its end. Without given qualities each base gets 30.
    ReadclipTestRead(const std::string& cigar, int pos, std::vector<uint8_t> q = {}) {
        const int refLen = testsupport::parseCigarText(cigar, ops);
        const int queryLen = testsupport::cigarQueryLength(ops);
        quals = q.empty() ? std::vector<uint8_t>(size_t(queryLen), 30) : std::move(q);
        // Catches a table entry whose quality list does not fit its CIGAR, which would otherwise
        // let a clip read past the end of the qualities.
        EXPECT_EQ(int(quals.size()), queryLen) << cigar;
        read.name = "r";
        read.cigar = ops.data();
        read.cigarCount = int32_t(ops.size());
        read.quals_ = quals.data();
        read.length = queryLen;
        read.tid = 0;
        read.pos = pos;
        // A read without a CIGAR still spans one reference base.
        read.end = ops.empty() ? pos + 1 : pos + refLen;
    }

    // Puts the mate on the same reference as the read. The sign of insertSize follows SAM:
    // positive for the leftmost mate and negative for the rightmost.
    void pair(uint16_t flag, int matePos, int insertSize) {
        read.flag = flag;
        read.mateTid = 0;
        read.matePos = matePos;
        read.insertSize = insertSize;
    }
};

// Qualities: `low` at the first `head` and last `tail` bases, 30 between.
std::vector<uint8_t> lowEnds(int n, int head, int tail, uint8_t low = 2) {
    std::vector<uint8_t> q(size_t(n), 30);
    for (int i = 0; i < head; ++i) q[size_t(i)] = low;
    for (int i = n - tail; i < n; ++i) q[size_t(i)] = low;
    return q;
}

// SAM flag bits: paired (0x1) with the mate on the reverse strand (0x20), so the read itself is
// forward.
constexpr uint16_t kForwardInward = 0x1 | 0x20;
// Paired (0x1) and itself on the reverse strand (0x10), with a forward mate.
constexpr uint16_t kReverseInward = 0x1 | 0x10;

}  // namespace

// An edge inside a deletion has no base to land on, so it moves inwards. For 5M3D5M at 100 the
// deletion covers 105 to 108: a begin at 106 becomes 108 with qbeg 5, and an end at 107 becomes
// 105 with qend 5. When the window covers the whole alignment, soft clips join the query range but
// not the reference range: 3S10M2S gives bases 0 to 15 over 100 to 110.
TEST(ReadClip, ClipToRegionCases) {
    struct Case {
        std::string cigar;
        Locus from, to;
        bool ok;
        int qbeg, qend;
        Locus rbeg, rend;
    };
    const Case cases[] = {
        {"5M2I5M", 105, 110, true, 5, 12, 105, 110},  // insertion at the begin included
        {"3S10M2S", 100, 110, true, 0, 15, 100, 110},
        {"5M3D5M", 106, 112, true, 5, 9, 108, 112},  // begin in a deletion moves past it
        {"5M3D5M", 100, 107, true, 0, 5, 100, 105},  // end in a deletion moves to its start
        {"5M3D5M", 100, 108, true, 0, 5, 100, 105},  // deletion ending at the end left out
        {"5M3D5M", 105, 108, false, 0, 0, 0, 0},     // only the deletion
        {"10M", 120, 130, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        testsupport::TextRead read(100, c.cigar);
        ReadClip clip;
        // Starts out non-null so that the check below proves the call resets it.
        clip.mate = &clip;
        ASSERT_EQ(clipToRegion(read, c.from, c.to, clip), c.ok) << c.cigar;
        // The clip is not checked after a failure, so callers should not rely on its contents
        // either.
        if (!c.ok) continue;
        const std::string at = c.cigar + " " + std::to_string(c.from) + "-" + std::to_string(c.to);
        EXPECT_EQ(clip.read, &read);
        EXPECT_EQ(clip.qbeg, c.qbeg) << at;
        EXPECT_EQ(clip.qend, c.qend) << at;
        EXPECT_EQ(clip.rbeg, c.rbeg) << at;
        EXPECT_EQ(clip.rend, c.rend) << at;
        EXPECT_EQ(clip.mate, nullptr);
        // Here the align range equals the clipped range. clipWithQuality differs: it keeps the
        // aligned span from before the window and the trim.
        EXPECT_EQ(clip.alignBeg, c.rbeg);
        EXPECT_EQ(clip.alignEnd, c.rend);
    }
}

TEST(ReadClip, OverlappingMatesShareQualities) {
    // Mates over [100, 120) and [110, 130): ten shared bases, one mismatch at
    // reference 115.
    std::string a(20, 'A'), b(20, 'A');
    b[5] = 'C';
    auto mate = [](int pos, const std::string& bases, uint8_t qual, uint16_t flag, int mpos,
                   int isize) {
        auto r = std::make_unique<testsupport::TextRead>(pos, "20M", bases, qual);
        r->name = "pair";
        r->flag = flag;
        r->tid = r->mateTid = 0;
        r->matePos = mpos;
        r->insertSize = isize;
        return r;
    };
    // Flags 0x63 and 0x93 are the usual proper pair: first mate forward, second mate reverse. The
    // fragment runs from 100 to 130, which is the insert size of 30.
    auto first = mate(100, a, 35, 0x63, 110, 30);
    auto second = mate(110, b, 15, 0x93, 100, -30);
    testsupport::TextRead other(105, "20M");
    other.name = "single";
    other.tid = 0;
    // An unrelated read sits between the mates, so they have to be matched by more than their
    // neighbouring places in the list.
    std::list<Read*> reads = {first.get(), &other, second.get()};
    std::vector<ReadClip> clips;
    std::vector<int> mates;
    makeRegionClips(0, 1000, reads, clips, mates);
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0].read, first.get());
    EXPECT_EQ(clips[1].read, &other);
    // For each clip the index of its mate's clip, or -1 without one.
    EXPECT_EQ(mates, (std::vector<int>{2, -1, 0}));

    // Stores pointers to elements of clips, so the vector must not grow or be reordered while the
    // pairing is in use.
    pairOverlappingMates(clips);
    EXPECT_EQ(clips[0].mate, &clips[2]);
    EXPECT_EQ(clips[2].mate, &clips[0]);
    // The second mate starts at 110, ten bases into the first, and the first ends at 120, which
    // leaves ten shared bases.
    EXPECT_EQ(clips[0].mateOffset, 10);
    EXPECT_EQ(clips[0].overlapLen, 10);
    EXPECT_EQ(clips[1].mate, nullptr);

    std::vector<uint8_t> buffer;
    const uint8_t* q = clips[0].getQuals(buffer);
    // Where the mates agree, the better base keeps only its lead, 35 - 15 = 20, and the other
    // keeps its 15, so together they weigh as much as the better base alone. Where they disagree,
    // at reference 115 or offset 15 here, both drop to 0. Bases outside the overlap are unchanged.
    for (int k = 0; k < 20; ++k) {
        const uint8_t want = k < 10 ? 35 : k == 15 ? 0 : 20;
        EXPECT_EQ(q[k], want) << "first mate, offset " << k;
    }
    // Reuses the buffer, so the qualities of the first mate have to be read before this call.
    q = clips[2].getQuals(buffer);
    for (int k = 0; k < 20; ++k) {
        const uint8_t want = k == 5 ? 0 : 15;
        EXPECT_EQ(q[k], want) << "second mate, offset " << k;
    }
    EXPECT_EQ(clips[1].getQuals(buffer), other.quals());  // no copy without a mate
}

// Three cuts combine here: the window, the trim of low-quality ends and, by flag, the soft clips
// or the overhang past the mate. The align range stays that of the alignment: with two poor bases
// at each end of 10M at 100, the clip is 102 to 108 while alignBeg and alignEnd remain 100 and
// 110.
TEST(ReadClip, ClipWithQualityCases) {
    struct Case {
        const char* what;
        ReadclipTestRead* read;
        Locus from, to;
        uint8_t minQual;
        uint32_t flags;
        bool ok;
        // The defaults let a row that expects failure end after ok.
        int qbeg = 0, qend = 0;
        Locus rbeg = 0, rend = 0, alignBeg = 0, alignEnd = 0;
    };
    ReadclipTestRead allLow("10M", 100, std::vector<uint8_t>(10, 5));
    ReadclipTestRead softClip("3S10M", 100);
    // The forward fragment ends at 100 + 50 = 150, so its overhang is cut there. The reverse read
    // is cut at its mate's start, 130.
    ReadclipTestRead forward("100M", 100), reverse("100M", 100);
    forward.pair(kForwardInward, 120, 50);
    reverse.pair(kReverseInward, 130, -80);
    ReadclipTestRead lowBoth("10M", 100, {2, 2, 30, 30, 30, 30, 30, 30, 2, 2});
    ReadclipTestRead deletion("5M3D5M", 100);
    ReadclipTestRead insertion("5M2I5M", 100);
    // Six poor bases reach one base past the deletion. Query base 5 lies at 108, so the clip
    // starts with base 6 at 109.
    ReadclipTestRead lowHeadDel("5M3D5M", 100, lowEnds(10, 6, 0));
    ReadclipTestRead lowTail4Del("5M3D5M", 100, lowEnds(10, 0, 6));
    // The last good base is the one before the deletion. The end stays at 105, the deletion's
    // start, and does not take in the deleted bases.
    ReadclipTestRead lowTail5Del("5M3D5M", 100, lowEnds(10, 0, 5));
    ReadclipTestRead goodOnlyInClip("5S5M", 100, lowEnds(10, 0, 7));
    ReadclipTestRead nearZero("5S10M", 2);
    const Case cases[] = {
        {"all below the minimum", &allLow, 0, 1000, 20, 0, false},
        {"soft clip kept", &softClip, 0, 1000, 20, 0, true, 0, 13, 97, 110, 100, 110},
        {"soft clip left out", &softClip, 0, 1000, 20, kClipAligned, true, 3, 13, 100, 110, 100,
         110},
        {"forward overhang cut", &forward, 0, 1000, 0, kClipOverhang, true, 0, 50, 100, 150, 100,
         200},
        {"forward overhang kept", &forward, 0, 1000, 0, 0, true, 0, 100, 100, 200, 100, 200},
        {"reverse overhang cut", &reverse, 0, 1000, 0, kClipOverhang, true, 30, 100, 130, 200, 100,
         200},
        {"low ends trimmed", &lowBoth, 100, 110, 20, 0, true, 2, 8, 102, 108, 100, 110},
        {"quality equal to the minimum kept", &lowBoth, 100, 110, 2, 0, true, 0, 10, 100, 110, 100,
         110},
        {"begin in a deletion", &deletion, 106, 112, 0, kClipAligned, true, 5, 9, 108, 112, 100,
         113},
        {"end in a deletion", &deletion, 100, 107, 0, kClipAligned, true, 0, 5, 100, 105, 100, 113},
        {"deletion ending at the end", &deletion, 100, 108, 0, kClipAligned, true, 0, 5, 100, 105,
         100, 113},
        {"only a deletion", &deletion, 105, 108, 0, kClipAligned, false},
        {"insertion at the begin", &insertion, 105, 110, 0, kClipAligned, true, 5, 12, 105, 110,
         100, 110},
        {"trimmed begin after a deletion", &lowHeadDel, 100, 113, 20, kClipAligned, true, 6, 10,
         109, 113, 100, 113},
        {"trimmed end inside a match", &lowTail4Del, 100, 113, 20, kClipAligned, true, 0, 4, 100,
         104, 100, 113},
        {"trimmed end before a deletion", &lowTail5Del, 100, 113, 20, kClipAligned, true, 0, 5, 100,
         105, 100, 113},
        {"good bases only in the soft clip", &goodOnlyInClip, 0, 1000, 20, 0, true, 0, 3, 97, 100,
         102, 107},
        {"...and aligned only", &goodOnlyInClip, 0, 1000, 20, kClipAligned, false},
        {"soft clip before position 0", &nearZero, 0, 1000, 0, 0, true, 3, 15, 2, 12, 2, 12},
        {"window outside the read", &softClip, 200, 300, 0, 0, false},
    };
    for (const Case& c : cases) {
        ReadClip clip;
        clip.mate = &clip;
        // The call clears mate but leaves mateOffset as it was, so the offset has a meaning only
        // while mate is set.
        clip.mateOffset = 7;
        ASSERT_EQ(clipWithQuality(c.read->read, c.from, c.to, c.minQual, clip, c.flags), c.ok)
            << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(clip.read, &c.read->read) << c.what;
        EXPECT_EQ(clip.qbeg, c.qbeg) << c.what;
        EXPECT_EQ(clip.qend, c.qend) << c.what;
        EXPECT_EQ(clip.rbeg, c.rbeg) << c.what;
        EXPECT_EQ(clip.rend, c.rend) << c.what;
        EXPECT_EQ(clip.alignBeg, c.alignBeg) << c.what;
        EXPECT_EQ(clip.alignEnd, c.alignEnd) << c.what;
        EXPECT_EQ(clip.mate, nullptr) << c.what;
        EXPECT_EQ(clip.mateOffset, 7) << c.what;
    }
}

// Inside the aligned part, a quality-trimmed clip is the plain clip to the
// window cut to the good bases; the reference ends of a cut come from a
// base-by-base expansion of the CIGAR.
TEST(ReadClip, ClipWithQualityMatchesBaseByBaseTrim) {
    // The fixed seed repeats the same reads on each run, so a failure can be reproduced.
    std::mt19937 rng(23);
    // Both bounds are included.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int compared = 0, trimmed = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        std::string cigar;
        // Match blocks always surround the inserted, deleted or differing stretches, so two of
        // these never touch and the alignment starts and ends with an M.
        if (pick(0, 2) == 0) cigar += std::to_string(pick(1, 8)) + "S";
        cigar += std::to_string(pick(1, 15)) + "M";
        for (int n = pick(0, 5); n > 0; --n) {
            cigar += std::to_string(pick(1, 6)) + "IDX="[pick(0, 3)];
            cigar += std::to_string(pick(1, 15)) + "M";
        }
        if (pick(0, 2) == 0) cigar += std::to_string(pick(1, 8)) + "S";
        ReadclipTestRead t(cigar, 1000);
        // Mostly poor ends, so that the trim often reaches into the window.
        const int head = pick(0, 15), tail = pick(0, 15);
        // On a short read the poor head and tail can meet. There may then be no good base at all,
        // and the clip is expected to fail.
        for (int i = 0; i < int(t.quals.size()); ++i) {
            const bool poorEnd = i < head || i >= int(t.quals.size()) - tail;
            t.quals[size_t(i)] = uint8_t(poorEnd ? pick(0, 12) : pick(0, 40));
        }
        Read& r = t.read;
        // The smallest usable span is 3: from is then pos + 1 and to is pos + 2, both inside the
        // alignment.
        if (r.end - r.pos < 3) continue;  // no window strictly inside

        // Per base: the reference cursor when it is read, and the end of a
        // clip that stops just after it.
        const int n = r.length;
        // The two arrays differ around a deletion. For 5M3D5M at 1000, base 5 starts at
        // startRef[5] = 1008, but a clip that stops before it ends at endAfter[5] = 1005.
        std::vector<Locus> startRef(size_t(n) + 1), endAfter(size_t(n) + 1, Locus(r.pos));
        // For the first base of a match: the reference end of its operation.
        std::vector<Locus> matchEnd(size_t(n) + 1, 0);
        Locus cur = Locus(r.pos);
        int qi = 0;
        for (uint32_t w : t.ops) {
            const uint32_t op = cigarOp(w), len = cigarLength(w);
            for (uint32_t i = 0; i < len; ++i) {
                if (consumesQuery(op)) {
                    startRef[size_t(qi)] = cur;
                    // Entries that are not the first base of such an operation stay 0, so the
                    // comparison with the window end further down fails for them.
                    if (i == 0 && consumesReference(op)) matchEnd[size_t(qi)] = cur + len;
                    if (consumesReference(op)) ++cur;
                    // An inserted or soft-clipped base does not move the reference cursor, so a
                    // clip that stops after it ends where the base was read.
                    endAfter[size_t(qi) + 1] = consumesReference(op) ? cur : startRef[size_t(qi)];
                    ++qi;
                } else if (consumesReference(op)) {
                    ++cur;
                }
            }
        }
        // Confirms that the model used up the whole read before its arrays serve as the expected
        // result.
        ASSERT_EQ(qi, n);
        ASSERT_EQ(cur, Locus(r.end));
        // The entry past the last base lets a trim that removes nothing look up startRef[n].
        startRef[size_t(n)] = cur;

        // Both edges lie strictly inside the alignment, which keeps the soft clips out of the
        // window.
        const Locus from = Locus(pick(r.pos + 1, r.end - 2));
        const Locus to = Locus(pick(int(from) + 1, r.end - 1));
        const uint8_t minQual = uint8_t(pick(0, 25));
        // The good range is sought over the whole read, soft clips included. If no base reaches
        // the minimum, both indices end at n.
        int qFirst = 0, qLast = n;
        while (qFirst < n && t.quals[size_t(qFirst)] < minQual) ++qFirst;
        while (qLast > qFirst && t.quals[size_t(qLast) - 1] < minQual) --qLast;

        // The expected result starts from clipToRegion, which has its own table above, and is then
        // narrowed by the model.
        ReadClip plain;
        const bool plainOk = clipToRegion(r, from, to, plain);
        bool ok = plainOk && qFirst < n;
        int qbeg = plain.qbeg, qend = plain.qend;
        Locus rbeg = plain.rbeg, rend = plain.rend;
        // A poor head that reaches into the window moves the begin. If the first good base lies at
        // or past the window end, nothing is left to clip.
        if (ok && qbeg < qFirst) {
            qbeg = qFirst;
            rbeg = startRef[size_t(qFirst)];
            ok = rbeg < to;
        }
        if (ok && qLast < qend) {
            qend = qLast;
            rend = endAfter[size_t(qLast)];
            // The end walk resumes in the match holding the window end: when
            // the cut falls on that match's first base, the deletions before
            // it were already passed and stay in the span.
            if (startRef[size_t(qLast)] <= to && to < matchEnd[size_t(qLast)])
                rend = startRef[size_t(qLast)];
        }
        // The trims from both sides may meet, and an empty query range counts as failure.
        ok = ok && qbeg < qend;
        trimmed += ok && (qbeg != plain.qbeg || qend != plain.qend);

        // The flags must not change the result here: the window already leaves out the soft clips,
        // and the read is unpaired, so it has no overhang to cut.
        for (uint32_t flags : {0u, uint32_t(kClipAligned), uint32_t(kClipOverhang)}) {
            ReadClip clip;
            const std::string at = cigar + " [" + std::to_string(from) + "," + std::to_string(to) +
                                   ") min " + std::to_string(minQual) + " flags " +
                                   std::to_string(flags);
            ASSERT_EQ(clipWithQuality(r, from, to, minQual, clip, flags), ok) << at;
            if (!ok) continue;
            ++compared;
            EXPECT_EQ(clip.qbeg, qbeg) << at;
            EXPECT_EQ(clip.qend, qend) << at;
            EXPECT_EQ(clip.rbeg, rbeg) << at;
            EXPECT_EQ(clip.rend, rend) << at;
        }
    }
    // Guards against a test that passes because nearly all draws were skipped or left untrimmed.
    // Each draw adds at most three comparisons, one per flag value.
    EXPECT_GT(compared, 3000);
    EXPECT_GT(trimmed, 300);
}

// Unlike clipWithQuality, a base equal to the minimum is trimmed here, and the reference range is
// padded by the width. For 3S10M2S at 100 with width 2, a locus near an aligned end keeps both
// soft clips: 100 - 3 - 2 = 95 to 110 + 2 + 2 = 114. A distant locus drops them: 98 to 112. The
// begin stops at 0: a read at 1 with width 5 gives 0, not -4.
TEST(ReadClip, ClipAroundLocusCases) {
    struct Case {
        const char* what;
        ReadclipTestRead* read;
        Locus winBeg, winEnd, locus;
        int32_t width;
        uint8_t minQual;
        bool ok;
        int qbeg = 0, qend = 0;
        Locus rbeg = 0, rend = 0;
    };
    ReadclipTestRead edgesAtMin("10M", 100, {20, 30, 30, 30, 30, 30, 30, 30, 30, 20});
    ReadclipTestRead allAtMin("10M", 100, std::vector<uint8_t>(10, 20));
    ReadclipTestRead clipped("3S10M2S", 100);
    ReadclipTestRead nearZero("10M", 1);
    ReadclipTestRead plain("10M", 100);
    // The two inserted bases before the first match count like a soft clip in the span, which
    // therefore begins at 98.
    ReadclipTestRead leadingIns("2I8M", 100);
    ReadclipTestRead forward("100M", 100), reverse("100M", 100);
    forward.pair(kForwardInward, 120, 50);
    reverse.pair(kReverseInward, 130, -80);
    const Case cases[] = {
        {"quality at the minimum trimmed", &edgesAtMin, 0, 1000, 105, 0, 20, true, 1, 9, 101, 109},
        {"quality above the minimum kept", &edgesAtMin, 0, 1000, 105, 0, 19, true, 0, 10, 100, 110},
        {"all at the minimum", &allAtMin, 0, 1000, 105, 0, 20, false},
        {"aligned begin near the locus", &clipped, 0, 1000, 101, 2, 0, true, 0, 15, 95, 114},
        {"aligned end near the locus", &clipped, 0, 1000, 108, 2, 0, true, 0, 15, 95, 114},
        {"far from the locus", &clipped, 0, 1000, 50, 2, 0, true, 3, 13, 98, 112},
        {"negative width pads by its size", &clipped, 0, 1000, 50, -2, 0, true, 3, 13, 98, 112},
        {"span never below 0", &nearZero, 0, 1000, 3, 5, 0, true, 0, 10, 0, 16},
        {"window", &plain, 103, 107, 105, 0, 0, true, 3, 7, 103, 107},
        {"leading insertion widens the span", &leadingIns, 0, 1000, 104, 0, 0, true, 0, 10, 98,
         108},
        {"forward overhang cut", &forward, 0, 1000, 120, 0, 0, true, 0, 50, 100, 150},
        {"reverse overhang cut", &reverse, 0, 1000, 150, 0, 0, true, 30, 100, 130, 200},
    };
    for (const Case& c : cases) {
        ReadClip clip;
        // Marker values: the call has to clear mate and leave alignBeg and alignEnd alone, so
        // callers must not expect it to fill them.
        clip.mate = &clip;
        clip.alignBeg = 11;
        clip.alignEnd = 12;
        ASSERT_EQ(
            clipAroundLocus(c.read->read, c.winBeg, c.winEnd, c.locus, c.width, c.minQual, clip),
            c.ok)
            << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(clip.read, &c.read->read) << c.what;
        EXPECT_EQ(clip.qbeg, c.qbeg) << c.what;
        EXPECT_EQ(clip.qend, c.qend) << c.what;
        EXPECT_EQ(clip.rbeg, c.rbeg) << c.what;
        EXPECT_EQ(clip.rend, c.rend) << c.what;
        EXPECT_EQ(clip.mate, nullptr) << c.what;
        EXPECT_EQ(clip.alignBeg, 11u) << c.what;
        EXPECT_EQ(clip.alignEnd, 12u) << c.what;
    }
}

// Whatever the window, locus and pairing, a clip stays within the read and
// keeps only bases above the minimum at its ends unless the soft clips were
// cut away.
TEST(ReadClip, ClipAroundLocusStaysInsideTheRead) {
    std::mt19937 rng(31);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int made = 0;
    for (int iter = 0; iter < 5000; ++iter) {
        std::string cigar;
        if (pick(0, 1)) cigar += std::to_string(pick(1, 10)) + "S";
        cigar += std::to_string(pick(1, 20)) + "M";
        for (int n = pick(0, 4); n > 0; --n) {
            cigar += std::to_string(pick(1, 6)) + "IDN"[pick(0, 2)];
            cigar += std::to_string(pick(1, 20)) + "M";
        }
        if (pick(0, 1)) cigar += std::to_string(pick(1, 10)) + "S";
        // Positions close to 0 make the padding and the soft clips run into the lower limit of the
        // reference range.
        ReadclipTestRead t(cigar, pick(0, 30));
        for (auto& q : t.quals) q = uint8_t(pick(0, 40));
        Read& r = t.read;
        if (pick(0, 1)) {
            const bool rev = pick(0, 1);
            t.pair(rev ? kReverseInward : kForwardInward, r.pos + pick(-20, 60),
                   (rev ? -1 : 1) * pick(1, 150));
        }
        // The window may miss the read altogether. Such draws fail and are skipped, and the count
        // at the end makes sure that enough remain.
        const Locus winBeg = Locus(pick(0, r.end + 10));
        const Locus winEnd = winBeg + Locus(pick(1, 80));
        const Locus locus = Locus(pick(int(winBeg), int(winEnd)));
        const uint8_t minQual = uint8_t(pick(0, 25));
        ReadClip clip;
        if (!clipAroundLocus(r, winBeg, winEnd, locus, pick(-10, 10), minQual, clip)) continue;
        ++made;
        const std::string at = cigar + " pos " + std::to_string(r.pos);
        ASSERT_GE(clip.qbeg, 0) << at;
        ASSERT_LT(clip.qbeg, clip.qend) << at;
        ASSERT_LE(clip.qend, r.length) << at;
        // Equality is allowed: a clip must hold at least one base, but its reference range may be
        // empty.
        EXPECT_LE(clip.rbeg, clip.rend) << at;
    }
    EXPECT_GT(made, 1000);
}

TEST(ReadClip, MakeReadClipsSortsSuccessfulClips) {
    ReadclipTestRead a("10M", 200), b("10M", 100), low("10M", 150, std::vector<uint8_t>(10, 3)),
        c("4S10M", 120);
    c.read.flag = 0x10;
    a.read.name = "a";
    b.read.name = "b";
    c.read.name = "c";
    std::list<Read*> reads = {&a.read, &b.read, &low.read, &c.read};
    // Three old entries are already in the list to show that the call replaces the contents and
    // does not append.
    std::vector<ReadClip> clips(3);
    makeReadClips(0, 1000, 20, reads, clips, 0);
    ASSERT_EQ(clips.size(), 3u);
    // The result is ordered by position and not by the order of the input list. The read whose
    // bases are all below 20 yields no clip.
    EXPECT_EQ(clips[0].read, &b.read);
    EXPECT_EQ(clips[1].read, &c.read);
    EXPECT_EQ(clips[1].rbeg, 116u);  // the soft clip counts without kClipAligned
    EXPECT_EQ(clips[2].read, &a.read);
    makeReadClips(0, 1000, 20, reads, clips, kClipAligned);
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[1].rbeg, 120u);
    EXPECT_EQ(clips[1].qbeg, 4);
    // No read reaches this window, so the clips of the previous call must be gone.
    makeReadClips(300, 400, 20, reads, clips, 0);
    EXPECT_TRUE(clips.empty());
}

// A short fragment of mates on opposite strands is counted once: each read
// stops where its mate's overhang begins.
TEST(ReadClip, ClampToFragment) {
    // The largest 32-bit value serves as a window end that never limits the read.
    const Locus kWhole = 0xFFFFFFFFu;
    struct Case {
        const char* what;
        int32_t pos, end, matePos, insertSize;
        uint16_t flag;
        Locus beg, finish;        // the window passed in
        Locus wantBeg, wantEnd;
    };
    // A forward read ends at its start plus the insert size: 100 + 40 = 140. This applies up to an
    // insert of 100, and at 101 the read stays whole. It also stays whole when the mate's start
    // plus the insert does not reach the read, as in 50 + 40 = 90. A reverse read begins at its
    // mate's start whatever the insert size, unless the mate starts on the read's last base. Pairs
    // on one strand, unpaired reads and pairs with an unmapped mate are only limited to the read's
    // own span.
    const Case cases[] = {
        {"insert 150", 100, 150, 110, 150, 0x1 | 0x20, 0, 1000, 100, 150},
        {"insert 0", 100, 150, 110, 0, 0x1 | 0x20, 0, 1000, 100, 150},
        {"forward, insert 40", 100, 150, 110, 40, 0x1 | 0x20, 0, 1000, 100, 140},
        {"forward, insert 40, narrow window", 100, 150, 110, 40, 0x1 | 0x20, 110, 145, 110, 140},
        {"forward, insert 100", 100, 250, 120, 100, 0x1 | 0x20, 0, kWhole, 100, 200},
        {"forward, insert 101", 100, 250, 120, 101, 0x1 | 0x20, 0, kWhole, 100, 250},
        {"forward, mate starts first", 40, 140, 20, 80, 0x1 | 0x20, 0, 1000, 40, 120},
        {"forward, mate ends before the read", 100, 150, 50, 40, 0x1 | 0x20, 0, 1000, 100, 150},
        {"reverse, mate 5 bases in", 95, 145, 100, -40, 0x1 | 0x10, 0, 1000, 100, 145},
        {"reverse, insert -70", 0, 100, 30, -70, 0x1 | 0x10, 0, 1000, 30, 100},
        {"reverse, insert -300, mate inside", 200, 300, 250, -300, 0x1 | 0x10, 0, kWhole, 250, 300},
        {"reverse, mate 2 bases from the end", 200, 300, 298, -40, 0x1 | 0x10, 0, kWhole, 298, 300},
        {"reverse, mate at the read's last base", 95, 145, 144, -40, 0x1 | 0x10, 0, 1000, 95, 145},
        {"not paired", 100, 150, 110, 40, 0x20, 0, 1000, 100, 150},
        {"mate unmapped", 100, 150, 110, 40, 0x1 | 0x8 | 0x20, 0, 1000, 100, 150},
        {"read unmapped", 100, 150, 110, 40, 0x1 | 0x4 | 0x20, 0, 1000, 100, 150},
        {"same strand", 100, 150, 110, 40, 0x1, 0, 1000, 100, 150},
        {"both reverse", 100, 150, 110, 40, 0x1 | 0x10 | 0x20, 0, 1000, 100, 150},
        {"window clamped to the read", 200, 300, -1, 0, 0, 150, 250, 200, 250},
    };
    for (const Case& c : cases) {
        testsupport::TextRead read(c.pos, std::to_string(c.end - c.pos) + "M");
        read.matePos = c.matePos;
        read.insertSize = c.insertSize;
        read.flag = c.flag;
        // The call narrows both ends in place, so it works on copies of the constant case.
        Locus beg = c.beg, end = c.finish;
        clampToFragment(read, beg, end);
        EXPECT_EQ(beg, c.wantBeg) << c.what;
        EXPECT_EQ(end, c.wantEnd) << c.what;
    }
}

}  // namespace plx
