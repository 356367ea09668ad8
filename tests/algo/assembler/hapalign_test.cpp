/*
 * Checks how candidate haplotypes are collected, ordered, aligned to a reference window and
 * accepted into a result set. A Region bundles the window, result set, workspace and logger that
 * one call needs. Records go in through compute or alignGraph, and the tests read the outcome back
 * through added, find and the captured log lines. Smaller tests exercise the CIGAR builder, the
 * ordering, the acceptance rule and the row plan directly. The broadest test compares the
 * incremental path with aligning each sequence on its own. Random input comes from fixed seeds.
 */
#include "algo/assembler/hapalign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace plx {
namespace {

// Row counts in the plan tests include this frame at both ends of a haplotype, so one of 35 bases
// has 35 + 2 * kPad rows.
constexpr int32_t kPad = int32_t(alignmentPad.size());

// Takes raw generator output modulo 4 instead of a library distribution, because the standard
// fixes the output of mt19937 for a seed but not that of the distributions.
std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A base other than c.
char other(char c) {
    // Every letter but A maps to A, so the result differs from c whatever c is, and withSNP is
    // certain to change the sequence.
    return c == 'A' ? 'C' : 'A';
}

std::string withSNP(std::string s, size_t at) {
    s[at] = other(s[at]);
    return s;
}

// The argument order is not the field order: score comes first in HaplotypeInfo but second here.
// By default a record is a non-reference one that is anchored at both ends.
HaplotypeInfo record(const std::string& bases, double score = 0, bool isRef = false,
                     bool startsAtRef = true, bool endsAtRef = true) {
    return {score, bases, isRef, startsAtRef, endsAtRef};
}

// Collects what a logger writes.
struct CapturingEngine : LoggerEngine {
    // Keeps the level as a prefix, so a message at level 2 is stored as "2:text". The last
    // argument is dropped.
    int write(int level, const char* message, const char*) override {
        lines.push_back(std::to_string(level) + ":" + message);
        return 0;
    }
    std::vector<std::string> lines;
};

// One region: its window, result set (holding the reference haplotype) and
// workspace, and a logger into lines.
struct Region {
    // The parameter hides the member of the same name and is moved from, hence this->window
    // throughout the body. The range is half-open: a window of 100 bases spans 1000 to 1100, so
    // expected starts are 1000 plus the offset in the window.
    explicit Region(std::string window, bool addRef = true) : window(std::move(window)) {
        location = {3, 1000, 1000 + int32_t(this->window.size()), "chr4"};
        // The logger points at a member of this same object, so a Region has to stay where it was
        // built.
        logger.engine = &engine;
        logger.threshold = kLogTrace;
        if (!addRef) return;
        Haplotype ref;
        ref.bases = this->window.data();
        ref.length = this->window.size();
        ref.isRef = true;
        ref.location = location;
        ref.cigar = {cigarElement(uint32_t(this->window.size()), kCigarMatch)};
        set.add(&ref);
    }

    // The count of haplotypes is held against threshold to choose sorted processing. alignFlag
    // decides whether a dangling haplotype with a clip inside the window is realigned with its
    // clip or trimmed and extended. The 25 is the kmer size that shows up in log messages.
    void compute(const std::vector<HaplotypeInfo>& records, int32_t threshold = 16,
                 bool alignFlag = true) {
        computeCigar(records, set, location, window.data(), int32_t(window.size()), threshold, ws,
                     25, logger, alignFlag, 0);
    }
    void alignGraph(const std::vector<HaplotypeInfo>& records, int32_t threshold = 16,
                    bool dumpGraphs = false) {
        alignGraphHaplotypes(records, set, location, window.data(), int32_t(window.size()),
                             threshold, ws, 25, logger, dumpGraphs);
    }
    // The bases of the haplotypes added after the reference, in order.
    std::vector<std::string> added() const {
        std::vector<std::string> out;
        for (const auto& h : set.haplotypes)
            if (!h->isRef) out.emplace_back(h->sequence());
        return out;
    }
    // Searches the reference too, and returns null when no haplotype has these bases, which is how
    // tests see a refusal.
    const Haplotype* find(const std::string& bases) const {
        for (const auto& h : set.haplotypes)
            if (h->sequence() == bases) return h.get();
        return nullptr;
    }

    std::string window;
    GenomeLoc location;
    AssemblyResultSet set;
    AlignmentWorkspace ws;
    CapturingEngine engine;
    Logger logger{"HCAssembler"};
};

// 3M and 4M merge to 7M, while the last 1M stays apart because an insertion lies between: only the
// final element is a candidate for merging.
TEST(HaplotypeCigar, AppendMergesEqualNeighbours) {
    Cigar c;
    appendCigarOp(c, 5, kCigarSoftClip);
    appendCigarOp(c, 3, kCigarMatch);
    appendCigarOp(c, 4, kCigarMatch);
    appendCigarOp(c, 2, kCigarIns);
    appendCigarOp(c, 1, kCigarMatch);
    EXPECT_EQ(cigarToString(c), "5S7M2I1M");
}

TEST(HaplotypeOrder, BytewiseThenShorterFirst) {
    auto less = [](const char* a, const char* b) {
        Haplotype x, y;
        x.bases = a;
        x.length = std::char_traits<char>::length(a);
        y.bases = b;
        y.length = std::char_traits<char>::length(b);
        return haplotypeBasesLess(&x, &y);
    };
    EXPECT_TRUE(less("ACGT", "ACGTA"));  // a prefix first
    EXPECT_FALSE(less("ACGTA", "ACGT"));
    EXPECT_TRUE(less("AT", "CA"));  // not by length first
    EXPECT_FALSE(less("ACG", "ACG"));
    // Compared as signed chars, 0x80 would be -128 and sort before 0x7f.
    EXPECT_TRUE(less("A\x7f", "A\x80"));  // unsigned bytes
    EXPECT_TRUE(less("", "A"));
}

TEST(HaplotypeAcceptance, WholeWindowOfAtLeast30Bases) {
    struct Case {
        bool placed;
        const char* cigar;
        int32_t refLen;
        bool accepted;
    };
    const Case cases[] = {
        {true, "30M", 30, true},       {true, "29M", 29, false},      // too short a window
        {true, "10M2I20M", 30, true},  {true, "10M3D17M", 30, true},  // deletions cover the window
                                                                      // too
        {true, "10M3N17M", 30, false},                                // never an N
        {true, "29M", 30, false},                                     // misses a window base
        {true, "31M", 30, false},      {false, "30M", 30, false},    {true, "", 30, false},
    };
    // The reference span decides, not the haplotype length: 10M2I20M has 32 bases but spans 10 +
    // 20 = 30, and 10M3D17M spans 10 + 3 + 17 = 30. 10M3N17M spans 30 as well and is still
    // refused, as is a full 30M that was not placed.
    for (const Case& c : cases)
        EXPECT_EQ(acceptsHaplotypeAlignment(c.placed, parseCigarString(c.cigar), c.refLen),
                  c.accepted)
            << c.cigar << " over " << c.refLen;
}

TEST(HaplotypeAlignment, CollectsEachNewSequenceOnce) {
    std::mt19937 rng(11);
    Region r(randomBases(rng, 100));
    const std::string a = withSNP(r.window, 40), b = withSNP(r.window, 60);
    r.compute({record(r.window, 0, true), record(a, 1.5), record(a, 2.5), record(b, 3)});
    ASSERT_EQ(r.added(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(r.find(a)->score, 1.5);  // the first record of equal bases
    EXPECT_EQ(cigarToString(r.find(a)->cigar), "100M");
    EXPECT_EQ(r.find(a)->location.start, 1000);
    EXPECT_EQ(r.find(a)->location.stop, 1100);
    EXPECT_EQ(r.find(a)->location.contig, "chr4");
    EXPECT_EQ(r.set.haplotypes.size(), 3u);  // the reference record added nothing

    // With no reference in the set beforehand, the record flagged isRef supplies it, with its
    // score of 7. It ends up at the front although a is listed before it.
    Region fresh(r.window, false);
    fresh.compute({record(a), record(r.window, 7, true)});
    ASSERT_TRUE(fresh.set.refHaplotype);
    EXPECT_EQ(cigarToString(fresh.set.refHaplotype->cigar), "100M");
    EXPECT_EQ(fresh.set.refHaplotype->score, 7);
    EXPECT_EQ(fresh.set.haplotypes.front()->sequence(), r.window);  // added while collecting
}

// A single SNP aligns as a full-length match at either size, so the window length alone separates
// the two outcomes.
TEST(HaplotypeAlignment, RefusesWindowsBelow30Bases) {
    std::mt19937 rng(5);
    for (const int32_t len : {29, 30}) {
        Region r(randomBases(rng, size_t(len)));
        r.compute({record(withSNP(r.window, 15))});
        EXPECT_EQ(r.added().size(), len == 30 ? 1u : 0u) << len;
    }
}

// Haplotypes of window with one SNP each at distinct places, in no order.
std::vector<HaplotypeInfo> snpRecords(const std::string& window, int count, std::mt19937& rng) {
    // Candidate places run from 10 to size - 11, so 120 bases give 100 of them. The window must be
    // longer than 20 bases, or the unsigned subtraction wraps, and count must not exceed size -
    // 20. Distinct places give distinct sequences, so none is lost as a duplicate.
    std::vector<size_t> at(window.size() - 20);
    for (size_t i = 0; i < at.size(); ++i) at[i] = i + 10;
    std::shuffle(at.begin(), at.end(), rng);
    std::vector<HaplotypeInfo> records;
    for (int i = 0; i < count; ++i) records.push_back(record(withSNP(window, at[size_t(i)])));
    return records;
}

TEST(HaplotypeAlignment, SortedOnlyAboveTheThreshold) {
    std::mt19937 rng(3);
    const std::string window = randomBases(rng, 120);
    for (const int count : {16, 17}) {
        const std::vector<HaplotypeInfo> records = snpRecords(window, count, rng);
        std::vector<std::string> inOrder;
        for (const HaplotypeInfo& rec : records) inOrder.push_back(rec.bases);
        std::vector<std::string> sorted = inOrder;
        std::sort(sorted.begin(), sorted.end());
        // If the shuffle happened to yield sorted input, both expectations would be the same and
        // the test would prove nothing.
        ASSERT_NE(inOrder, sorted);
        Region r(window);
        r.compute(records, 16);
        EXPECT_EQ(r.added(), count == 16 ? inOrder : sorted) << count;
    }
    // Two haplotypes above a threshold of 1 keep their order.
    Region r(window);
    const std::string low = withSNP(window, 30), high = withSNP(window, 31);
    // The larger one goes first, so a sort would swap the pair and fail the check below.
    const std::string &first = std::max(low, high), &second = std::min(low, high);
    r.compute({record(first), record(second)}, 1);
    EXPECT_EQ(r.added(), (std::vector<std::string>{first, second}));
}

TEST(HaplotypeRowPlan, ReusesSharedEndsAndRestartsAfterARefusal) {
    // Lengths are 35, 35 and 16. The G and T before the trailing C run stop the suffix shared by a
    // and b at exactly 6 bases.
    const std::string a = "ACGTACGT" + std::string(20, 'A') + "G" + "CCCCCC";
    const std::string b = "ACGTACGT" + std::string(20, 'T') + "T" + "CCCCCC";
    const std::string c = "ACGTACGT" + std::string(5, 'T') + "GGG";
    const std::string_view va = a, vb = b, vc = c;
    // Calls alternate: rowsFor takes the current haplotype and a pointer to the next one, or null
    // for the last, then finish reports whether it was accepted and whether the aligner ran. What
    // finish is told decides what the next rowsFor may reuse.
    HaplotypeRowPlan plan;
    // a: nothing to reuse; shares 8 bases of prefix and 6 of suffix with b.
    SWAnchorRows rows = plan.rowsFor(va, &vb);
    EXPECT_EQ(rows.validForwardRows, 0);
    EXPECT_EQ(rows.validBackwardRows, 1);
    EXPECT_EQ(rows.neededBackwardRows, 6 + kPad);
    EXPECT_EQ(rows.anchorRow, 35 + 2 * kPad - (6 + kPad));
    plan.finish(true, true);
    // b reuses both; with c it shares 13 bases of prefix, leaving no room
    // for a suffix of bases: the frame only.
    rows = plan.rowsFor(vb, &vc);
    // Reusable rows are the leading frame plus the 8 shared bases, and from the other end the
    // frame plus the 6 shared ones, matching what the previous call asked to be kept.
    EXPECT_EQ(rows.validForwardRows, 8 + kPad);
    EXPECT_EQ(rows.validBackwardRows, 6 + kPad);
    // The last bases of b and c differ, C against G, so only the frame is common at that end and
    // the anchor sits at 35 + 2 * kPad - kPad.
    EXPECT_EQ(rows.neededBackwardRows, kPad);
    EXPECT_EQ(rows.anchorRow, 35 + kPad);
    plan.finish(false, true);
    // After a refusal: from scratch; the last one joins nothing.
    rows = plan.rowsFor(vc, nullptr);
    EXPECT_EQ(rows.validForwardRows, 0);
    EXPECT_EQ(rows.validBackwardRows, 1);
    EXPECT_EQ(rows.neededBackwardRows, 0);
    EXPECT_EQ(rows.anchorRow, 16 + 2 * kPad);

    // An accepted haplotype the aligner never ran on leaves nothing either.
    HaplotypeRowPlan empty;
    const std::string_view none;
    empty.rowsFor(none, &va);
    empty.finish(true, false);
    rows = empty.rowsFor(va, nullptr);
    EXPECT_EQ(rows.validForwardRows, 0);
    EXPECT_EQ(rows.validBackwardRows, 1);

    // A common suffix is cut to the room the common prefix leaves: 40 - 10.
    HaplotypeRowPlan room;
    const std::string x = "G" + std::string(40, 'A'), y = "T" + std::string(40, 'A');
    const std::string_view vy = y;
    EXPECT_EQ(room.rowsFor(x, &vy).neededBackwardRows, 30 + kPad);
}

// The incremental alignment of many haplotypes gives each the CIGAR it gets
// alone, including after a refused one and an empty one, in a workspace
// reused across windows.
TEST(HaplotypeAlignment, IncrementalMatchesAligningEachAlone) {
    std::mt19937 rng(20240611);
    AlignmentWorkspace shared;
    int compared = 0;
    for (int region = 0; region < 8; ++region) {
        Region r(randomBases(rng, 300));
        // Both bounds are inclusive: pick(1, 3) yields 1, 2 or 3.
        auto pick = [&rng](int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); };
        std::vector<HaplotypeInfo> records;
        for (int i = 0; i < 40; ++i) {
            std::string h = r.window;
            // Variants clustered so that neighbours share long ends.
            const int events = pick(1, 3);
            for (int e = 0; e < events; ++e) {
                // The margins keep variants off the window ends: an erase of 6 bases at the
                // highest place still leaves 19 bases after it.
                const int at = pick(20, int(h.size()) - 25);
                switch (pick(0, 2)) {
                    case 0:
                        h[size_t(at)] = other(h[size_t(at)]);
                        break;
                    case 1:
                        h.insert(size_t(at), randomBases(rng, size_t(pick(1, 6))));
                        break;
                    default:
                        h.erase(size_t(at), size_t(pick(1, 6)));
                        break;
                }
            }
            records.push_back(record(h, i));
        }
        records.push_back(record(r.window + randomBases(rng, 150)));  // cannot be placed
        records.push_back(record(""));
        // Lends the one workspace to this region and takes it back afterwards, so each region
        // after the first starts with whatever the previous one left in the buffers. Results that
        // depended on such leftovers would differ from the separate alignments below.
        std::swap(r.ws, shared);
        // A threshold of 0 puts all of these records on the sorted path, where neighbours share
        // rows.
        r.compute(records, 0);
        std::swap(r.ws, shared);

        size_t expectedAdded = 0;
        // Starts with the window because the reference is already in the set, so a record equal to
        // it must not be counted as added.
        std::set<std::string> seen{r.window};
        for (const HaplotypeInfo& rec : records) {
            if (!seen.insert(rec.bases).second) continue;
            Cigar alone;
            const bool placed = alignToReferencePadded(r.window.data(), 300, rec.bases.data(),
                                                       int32_t(rec.bases.size()), alone);
            const Haplotype* got = r.find(rec.bases);
            // Applies the same acceptance rule to the separate alignment, so the sequences that
            // ought to be missing are derived, not listed by hand.
            if (!acceptsHaplotypeAlignment(placed, alone, 300)) {
                EXPECT_EQ(got, nullptr) << rec.bases;
                continue;
            }
            ++expectedAdded;
            ASSERT_NE(got, nullptr) << "region " << region << " " << rec.bases;
            EXPECT_EQ(cigarToString(got->cigar), cigarToString(alone))
                << "region " << region << " " << rec.bases;
            ++compared;
        }
        // The lookups above cannot notice surplus haplotypes; the total does.
        EXPECT_EQ(r.added().size(), expectedAdded);
    }
    // Of 8 * 40 = 320 varied records, more than 250 must really have been compared, so the test
    // cannot pass by skipping or refusing nearly everything.
    EXPECT_GT(compared, 250);
}

TEST(HaplotypeAlignment, DanglingRecordIsExtendedWithTheWindow) {
    std::mt19937 rng(8);
    Region r(randomBases(rng, 100));
    // Covers window bases 5 to 45 with the SNP at window base 25. Filling in 5 bases before and 55
    // after gives 5 + 40 + 55 = 100, hence 100M. Both sides are filled although only startsAtRef
    // is false.
    const std::string piece = withSNP(r.window.substr(5, 40), 20);
    r.compute({record(piece, 4, false, false, true)});
    const std::string expected = r.window.substr(0, 5) + piece + r.window.substr(45);
    ASSERT_EQ(r.added(), std::vector<std::string>{expected});
    EXPECT_EQ(cigarToString(r.find(expected)->cigar), "100M");
    EXPECT_EQ(r.find(expected)->score, 4);

    // The per-graph form aligns the record as it stands.
    Region graph(r.window);
    graph.alignGraph({record(piece, 4, false, false, true)}, 16);
    Cigar alone;
    ASSERT_TRUE(alignToReferencePadded(r.window.data(), 100, piece.data(), 40, alone));
    ASSERT_EQ(graph.added(), std::vector<std::string>{piece});
    EXPECT_EQ(graph.find(piece)->cigar, alone);
}

TEST(HaplotypeAlignment, DanglingClipInsideTheWindowRealignedOrTrimmed) {
    std::mt19937 rng(12);
    Region base(randomBases(rng, 100));
    const std::string& w = base.window;
    // Five bases unlike the window before the place where the rest aligns.
    auto foreign = [&w](size_t before) {
        std::string s;
        for (size_t i = 0; i < 5; ++i) s += w[before - 5 + i] == 'G' ? 'T' : 'G';
        return s;
    };
    const std::string core = withSNP(w.substr(20, 40), 20);
    const std::string clipped = foreign(20) + core;

    // With alignFlag set, the foreign bases stay as a soft clip. The sequence is 5 + 40 + 40 = 85
    // bases, giving 5S80M, and its location starts at the first aligned base, 1000 + 20.
    Region realigned(w);
    realigned.compute({record(clipped, 2, false, false, true)}, 16, true);
    const std::string joined = clipped + w.substr(60);
    ASSERT_EQ(realigned.added(), std::vector<std::string>{joined});
    const Haplotype* h = realigned.find(joined);
    EXPECT_EQ(cigarToString(h->cigar), "5S80M");
    EXPECT_EQ(h->location.start, 1020);
    EXPECT_EQ(h->location.stop, 1100);
    EXPECT_EQ(h->score, 2);

    // Without alignFlag, the five clipped bases are dropped and the first 20 window bases take
    // their place: 20 + 40 + 40 = 100, starting at 1000.
    Region trimmed(w);
    trimmed.compute({record(clipped, 2, false, false, true)}, 16, false);
    const std::string extended = w.substr(0, 20) + core + w.substr(60);
    ASSERT_EQ(trimmed.added(), std::vector<std::string>{extended});
    EXPECT_EQ(cigarToString(trimmed.find(extended)->cigar), "100M");
    EXPECT_EQ(trimmed.find(extended)->location.start, 1000);

    // Realigned haplotypes skip the 30-base rule.
    Region shortTail(w);
    // Only 20 window bases are aligned, 80 to 100, fewer than the usual minimum of 30. The piece
    // already reaches the window end, so its 25 bases come back unchanged.
    const std::string tail = foreign(80) + w.substr(80);
    shortTail.compute({record(tail, 0, false, true, false)}, 16, true);
    ASSERT_EQ(shortTail.added(), std::vector<std::string>{tail});
    EXPECT_EQ(cigarToString(shortTail.find(tail)->cigar), "5S20M");
    EXPECT_EQ(shortTail.find(tail)->location.start, 1080);
}

TEST(HaplotypeAlignment, LogsAddedHaplotypesOnRequest) {
    std::mt19937 rng(2);
    const std::string window = randomBases(rng, 60);
    for (const bool dump : {false, true}) {
        Region r(window);
        r.alignGraph({record(withSNP(window, 30))}, 16, dump);
        // The logger threshold is kLogTrace in both rounds, so the silence here comes from the
        // dump flag and not from level filtering.
        if (!dump) {
            EXPECT_TRUE(r.engine.lines.empty());
            continue;
        }
        EXPECT_EQ(r.engine.lines,
                  std::vector<std::string>{"2:Adding haplotype 60M from graph with kmer 25"});
    }
}

}  // namespace
}  // namespace plx
