/*
 * Checks the alignment of a haplotype to its reference window, both as a single call and through a
 * workspace shared by many calls. The single call is pinned by hand-written CIGARs and then serves
 * as the yardstick for the shared path, which must agree while reusing rows between neighbouring
 * haplotypes. A workspace is prepared for a window length and a longest haplotype before it is
 * used, and it keeps its block when a later preparation fits. Sizes that are out of range or
 * exceed the prepared ones must throw.
 */
#include "algo/haplotype/paddedalignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace plx {

namespace {

// The outcome of one alignment. The defaulted comparison covers both the flag and the CIGAR text.
struct Padded {
    bool placed;
    std::string cigar;
    bool operator==(const Padded&) const = default;
};

// Lets a failed expectation print the outcome in readable form.
std::ostream& operator<<(std::ostream& os, const Padded& p) {
    return os << (p.placed ? "placed " : "dropped ") << p.cigar;
}

// The CIGAR starts out filled, so a call that appended to it instead of replacing it would give a
// wrong text.
Padded padded(const std::string& ref, const std::string& seq) {
    Cigar cigar = parseCigarString("3M");  // replaced
    const bool placed = alignToReferencePadded(ref.data(), int32_t(ref.size()), seq.data(),
                                               int32_t(seq.size()), cigar);
    return {placed, cigarToString(cigar)};
}

TEST(PaddedAlignment, EdgeCases) {
    // The run of six A covers offsets 8 to 13. An indel of two A could sit anywhere in it with
    // equal bases, and the expected 8M2D14M and 8M2I16M fix it at offset 8.
    const std::string ref = "GATCCAGTAAAAAAGCTTGCAGTC";
    struct Case {
        const char* what;
        std::string seq;
        Padded expected;
    };
    const Case cases[] = {
        {"equal to the window", ref, {true, "24M"}},
        {"empty", "", {true, "24D"}},
        {"two bases of a run deleted: at the run's left end",
         "GATCCAGTAAAAGCTTGCAGTC",
         {true, "8M2D14M"}},
        {"two bases inserted in a run: at the run's left end",
         "GATCCAGTAAAAAAAAGCTTGCAGTC",
         {true, "8M2I16M"}},
        {"a substitution", "GATCCAGTAAATAAGCTTGCAGTC", {true, "24M"}},
        {"ends before the window: a final deletion", "GATCCAGTAAAAAAGCTT", {true, "18M6D"}},
        {"a deletion near the end merges with the final one",
         "GATCCAGTAAAAAAGCTTGCA",
         {true, "21M3D"}},
        {"starts after the window's start: a leading deletion",
         "AAAAAAGCTTGCAGTC",
         {true, "8D16M"}},
        {"far longer than the window: clipped, not placed", std::string(200, 'C'), {false, ""}},
    };
    for (const Case& c : cases) {
        const Padded got = padded(ref, c.seq);
        EXPECT_EQ(got.placed, c.expected.placed) << c.what << ": " << got;
        // For a sequence that is not placed only the flag is checked, and the CIGAR is left open.
        if (c.expected.placed) {
            EXPECT_EQ(got, c.expected) << c.what;
        }
    }
}

TEST(PaddedAlignment, WorkspaceSizesAreCheckedIn64Bits) {
    // 45 bytes per cell pass 2^32 long before the cells pass 2^31.
    const size_t columns = 10000 + 21, rows = 12000 + 21;
    EXPECT_EQ(alignmentWorkspaceBytes(10000, 12000),
              45 * columns * rows + 12 * rows + 10000 + 12000 + 40);
    EXPECT_GT(alignmentWorkspaceBytes(10000, 12000), size_t(UINT32_MAX));
    AlignmentWorkspace ws;
    // 50021 squared is about 2.5 billion cells, past 2^31.
    EXPECT_THROW(prepareAlignmentWorkspace(ws, 50000, 50000), std::invalid_argument);
    EXPECT_THROW(prepareAlignmentWorkspace(ws, -1, 10), std::invalid_argument);
    // Adding the padding to this length would overflow a 32-bit integer, so the check has to come
    // before or outside such a sum.
    EXPECT_THROW(prepareAlignmentWorkspace(ws, INT32_MAX, 10), std::invalid_argument);
    // A refused size must leave the workspace as it was, with nothing allocated.
    EXPECT_EQ(ws.capacity, 0u);
    EXPECT_EQ(ws.block, nullptr);
}

TEST(PaddedAlignment, WorkspaceGrowsByHalfAndIsReinitialised) {
    AlignmentWorkspace ws;
    prepareAlignmentWorkspace(ws, 100, 120);
    const size_t need = alignmentWorkspaceBytes(100, 120);
    // Half as much again is reserved, so slightly larger later calls need no new block.
    EXPECT_EQ(ws.capacity, need + need / 2);
    const uint64_t* block = ws.block.get();
    const size_t columns = 121;
    // Dirty what a call leaves behind, then prepare a smaller window.
    std::fill_n(ws.matrices.forwardScore, columns * 141, 5);
    std::fill_n(ws.matrices.replayFlags, columns * 141, 1);
    // The window shrinks while the haplotype limit grows. The need is still lower, 111 by 151
    // cells against 121 by 141, so the block must stay where it is.
    prepareAlignmentWorkspace(ws, 90, 130);
    EXPECT_EQ(ws.block.get(), block);
    EXPECT_EQ(ws.capacity, need + need / 2);
    const size_t c2 = 111, r2 = 151;
    const SWAnchorMatrices& mx = ws.matrices;
    // The first row must be reset in all four arrays. The insertion arrays start from large
    // negative values, and these differ between the forward and the backward pass.
    for (size_t j = 0; j < c2; ++j) {
        EXPECT_EQ(mx.forwardScore[j], 0);
        EXPECT_EQ(mx.backwardScore[j], 0);
        EXPECT_EQ(mx.forwardInsertionScore[j], -1073741824);
        EXPECT_EQ(mx.backwardInsertionScore[j], -1000000000);
    }
    // The first column lies one row width apart. That width changed from 121 to 111, so the old
    // borders are in other places and cannot be relied on.
    for (size_t r = 0; r < r2; ++r) {
        EXPECT_EQ(mx.forwardScore[r * c2], 0);
        EXPECT_EQ(mx.backwardScore[r * c2], 0);
    }
    // The flags are cleared over the full matrix, not just along its borders.
    EXPECT_TRUE(
        std::all_of(mx.replayFlags, mx.replayFlags + c2 * r2, [](uint8_t f) { return !f; }));
    // The arrays lie in the block in order, without overlap.
    const char* start = reinterpret_cast<const char*>(ws.block.get());
    EXPECT_EQ(reinterpret_cast<const char*>(mx.forwardScore), start);
    // The padded sequence is the last array, and its end must meet the computed size exactly, so a
    // wrong offset for an array before it would show here.
    EXPECT_EQ(ws.paddedSequence + 130 + 20, start + alignmentWorkspaceBytes(90, 130));

    // The new capacity follows from the new need alone, not from the old capacity.
    prepareAlignmentWorkspace(ws, 400, 400);
    const size_t bigger = alignmentWorkspaceBytes(400, 400);
    EXPECT_EQ(ws.capacity, bigger + bigger / 2);
}

std::string randomBases(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// Also used for shared suffixes, by passing both strings reversed.
size_t sharedPrefix(const std::string& a, const std::string& b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    return k;
}

// The haplotypes of a region, sorted, through one workspace with rows reused
// between neighbours, give what alignToReferencePadded gives each alone.
TEST(PaddedAlignment, WorkspaceBatchesEqualSingleAlignments) {
    std::mt19937 rng(99);
    const auto pick = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    const std::string pad(alignmentPad);
    AlignmentWorkspace ws;
    int compared = 0;
    for (int region = 0; region < 100; ++region) {
        std::string unit = randomBases(rng, pick(1, 3)), repeat;
        for (int k = pick(3, 7); k > 0; --k) repeat += unit;
        const std::string window =
            randomBases(rng, pick(10, 60)) + repeat + randomBases(rng, pick(10, 60));
        std::vector<std::string> haps{window};
        for (int k = pick(1, 10); k > 0; --k) {
            std::string h = window;
            // The offset stays at least 8 bases before the end, so erasing up to 5 bases never
            // reaches the last ones.
            const int at = pick(1, int(h.size()) - 8);
            switch (pick(0, 2)) {
                case 0:
                    h[size_t(at)] = "ACGT"[pick(0, 3)];
                    break;
                case 1:
                    h.insert(size_t(at), randomBases(rng, pick(1, 5)));
                    break;
                default:
                    h.erase(size_t(at), size_t(pick(1, 5)));
                    break;
            }
            haps.push_back(h);
        }
        // Sorted by their framed sequences, which is the order of the bases.
        std::sort(haps.begin(), haps.end());
        // A substitution may draw the base already there and repeat the window. Sorting has put
        // equal sequences side by side, which unique depends on.
        haps.erase(std::unique(haps.begin(), haps.end()), haps.end());
        int32_t maxLen = 0;
        for (const std::string& h : haps) maxLen = std::max(maxLen, int32_t(h.size()));
        // One preparation serves the whole region, so it is sized for the longest haplotype.
        prepareAlignmentWorkspace(ws, int32_t(window.size()), maxLen);

        int32_t prevAnchor = 0, prevE = 0;
        for (size_t k = 0; k < haps.size(); ++k) {
            const std::string framed = pad + haps[k] + pad;
            const int32_t m = int32_t(framed.size());
            int32_t b = 0, d = 1, e = 0;
            if (k > 0) {
                // The leading part shared with the previous haplotype, limited to that call's
                // anchor. With ten bases of padding, ACGT followed by ACTT share 12.
                b = std::min(int32_t(sharedPrefix(pad + haps[k - 1] + pad, framed)), prevAnchor);
                // The previous call's shared suffix carries over as d, with 1 standing for none.
                d = prevE >= 3 ? prevE : 1;
            }
            if (k + 1 < haps.size()) {
                const std::string next = pad + haps[k + 1] + pad;
                std::string ra(framed.rbegin(), framed.rend()), rb(next.rbegin(), next.rend());
                // The cap keeps the anchor at 1 or more even when one framed sequence is a suffix
                // of the other.
                e = std::min(int32_t(sharedPrefix(ra, rb)), m - 1);
            }
            if (e < 3) e = 0;
            // The anchor is where the suffix shared with the next haplotype begins: 60 framed
            // bases with 12 shared give 48. The last haplotype has no successor, so its anchor is
            // its full length.
            const int32_t J = e >= 3 ? m - e : m;
            Cigar cigar;
            const bool placed = alignToReferencePaddedInWorkspace(
                window.data(), int32_t(window.size()), haps[k].data(), int32_t(haps[k].size()), b,
                J, d, e, maxLen, cigar, ws);
            // Saved for the next haplotype, whose b and d depend on them. The calls must therefore
            // run in sorted order without skipping any.
            prevAnchor = J;
            prevE = e;
            const Padded alone = padded(window, haps[k]);
            ASSERT_TRUE(alone.placed) << haps[k];
            EXPECT_EQ((Padded{placed, cigarToString(cigar)}), alone)
                << "region " << region << " " << haps[k];
            ++compared;
        }
    }
    // Makes sure that removing duplicates has not left too few alignments to be meaningful.
    EXPECT_GT(compared, 300);
}

TEST(PaddedAlignment, WorkspaceMustFitTheCall) {
    AlignmentWorkspace ws;
    prepareAlignmentWorkspace(ws, 20, 20);
    const std::string ref(20, 'A'), longer(21, 'A');
    Cigar cigar;
    // One base more than was prepared is refused, first for the haplotype and then for the window.
    // The anchors 41 and 40 are the haplotype lengths plus 20 bases of padding.
    EXPECT_THROW(alignToReferencePaddedInWorkspace(ref.data(), 20, longer.data(), 21, 0, 41, 1, 0,
                                                   21, cigar, ws),
                 std::invalid_argument);
    EXPECT_THROW(alignToReferencePaddedInWorkspace(longer.data(), 21, ref.data(), 20, 0, 40, 1, 0,
                                                   20, cigar, ws),
                 std::invalid_argument);
    // An empty haplotype is valid even with an anchor of 0, and the whole window becomes one
    // deletion.
    EXPECT_TRUE(alignToReferencePaddedInWorkspace(ref.data(), 20, ref.data(), 0, 0, 0, 1, 0, 20,
                                                  cigar, ws));
    EXPECT_EQ(cigarToString(cigar), "20D");
}

}  // namespace

}  // namespace plx
