/*
 * Checks the Smith-Waterman aligners by comparing independent ways of reaching one result:
 * hand-worked alignments, a scalar fill with its own traceback, every vector kernel the processor
 * can run, a rescoring of the CIGAR, and parasail's scores. Results pass through toAlignment into
 * a plain Alignment value, so one equality covers CIGAR, offset, score, end cell and tie flag.
 * Random tests draw from randomPairs or a generator with a fixed seed and cycle through strategies
 * and score sets by a running counter. The second half covers the prefix aligner, which takes
 * common ends off before aligning, and the printing of the matrices, which hangs on a global
 * switch that must be put back.
 */
#include "algo/smithwaterman/smithwaterman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/smithwaterman/swkernels.h"
#include "base/cpuid.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using SMITHWATERMAN::SWPairwiseAlignment;
using SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath;

// The fields are match, mismatch, gap open and gap extend. The open value pays for the first base
// of a gap, so a deletion of 2 costs -110 - 6 = -116 here.
constexpr SWParameters kSmallScores{25, -50, -110, -6};
// Small values make different paths reach equal scores often, which puts the tie-breaking order
// under load.
constexpr SWParameters kUnitScores{1, -4, -6, -1};

// The operation code indexes the string directly: 0 is M, 1 is I, 2 is D, 4 is S, and 3 shows as a
// question mark. A code above 4 has no letter here.
std::string cigarText(const std::vector<uint32_t>& cigar) {
    std::string text;
    for (uint32_t e : cigar) text += std::to_string(cigarLength(e)) + "MID?S"[cigarOp(e)];
    return text;
}

// A copy of a result that no longer depends on the caller's CIGAR vector. The tie flag takes part
// in the comparison, so an expected value that leaves it out demands that no tie was marked.
struct Alignment {
    std::string cigar;
    int32_t offset, score, referenceEnd, alternateEnd;
    bool tie = false;
    bool operator==(const Alignment&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Alignment& a) {
    return os << a.cigar << " offset " << a.offset << " score " << a.score << " end ("
              << a.referenceEnd << "," << a.alternateEnd << ")" << (a.tie ? " tie" : "");
}

Alignment toAlignment(const SWAlignmentResult& r) {
    return {cigarText(r.cigar), r.alignmentOffset, r.score, r.referenceEnd, r.alternateEnd,
            r.tieMarkerSeen};
}

Alignment align(SMITHWATERMAN::SmithWaterman& aligner, const std::string& ref,
                const std::string& alt, const SWParameters& p) {
    // The result writes its elements into this vector, so the vector is declared first and has to
    // outlive it. toAlignment turns it into text before both go out of scope.
    std::vector<uint32_t> cigar;
    SWAlignmentResult r(cigar);
    aligner.align(r, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()), p);
    return toAlignment(r);
}

Alignment alignPlain(const std::string& ref, const std::string& alt, OverhangStrategy s,
                     const SWParameters& p = kDefaultSWParameters) {
    // The first constructor argument selects local mode and is derived from the strategy, so the
    // two cannot disagree in tests that come through here.
    SWPairwiseAlignment aligner(s == LOCAL, s);
    return align(aligner, ref, alt, p);
}

// The unfloored scalar fill with its traceback matrix: the reference the
// vectorised fill must reproduce (with kMarkers, its tie flag too).
Alignment alignScalar(const std::string& ref, const std::string& alt, OverhangStrategy s,
                      const SWParameters& p,
                      swkernel::ScalarFill kind = swkernel::ScalarFill::kPlain) {
    // Both matrices are row-major with n + 1 rows and m + 1 columns; row 0 and column 0 stand for
    // an empty prefix. The size_t cast comes before the multiplication so that the product is not
    // formed in 32 bits.
    const int32_t n = int32_t(ref.size()), m = int32_t(alt.size());
    std::vector<int32_t> H(size_t(n + 1) * (m + 1)), T(H.size());
    swkernel::fillScalar(kind, H.data(), T.data(), ref.data(), n, alt.data(), m, p, s);
    std::vector<uint32_t> cigar;
    SWAlignmentResult r(cigar);
    swkernel::tracebackMatrix(r, H.data(), T.data(), n, m, s);
    return toAlignment(r);
}

// The score a CIGAR earns: reference outside the alignment and soft clips
// are free, gaps count; with free ends an alignment without any M is a
// boundary cell of score 0.
int64_t rescore(const std::string& ref, const std::string& alt, const std::vector<uint32_t>& cigar,
                int32_t offset, const SWParameters& p, bool freeEnds) {
    // An alignment made of clips alone, such as 3S, scores 0. The early return also covers a CIGAR
    // whose only gaps lie along a free border, which the loop below would charge for.
    if (freeEnds && std::none_of(cigar.begin(), cigar.end(),
                                 [](uint32_t e) { return cigarOp(e) == kCigarMatch; }))
        return 0;
    int64_t score = 0;
    // i walks the reference from the alignment's start and j walks the alternate from its first
    // base, since leading clips are part of the CIGAR. The offset must not be negative: the cast
    // would wrap it and at() would throw.
    size_t i = size_t(offset), j = 0;
    for (uint32_t e : cigar) {
        const uint32_t len = cigarLength(e);
        switch (cigarOp(e)) {
            case kCigarMatch:
                // Bytes match only when equal, which suits the random pairs because they hold
                // nothing but A, C, G, T and N. at() turns a CIGAR that runs past either sequence
                // into an exception instead of a stray read.
                for (uint32_t k = 0; k < len; ++k, ++i, ++j)
                    score += ref.at(i) == alt.at(j) ? p.match : p.mismatch;
                break;
            case kCigarIns:
                // A gap of 3 under kSmallScores costs -110 - 2 * 6 = -122. The length must be at
                // least 1, because len - 1 is unsigned.
                score += p.gapOpen + int64_t(len - 1) * p.gapExtend;
                j += len;
                break;
            case kCigarDel:
                score += p.gapOpen + int64_t(len - 1) * p.gapExtend;
                i += len;
                break;
            case kCigarSoftClip:
                j += len;
                break;
        }
    }
    // The alternate must be used up exactly, while the reference may have bases left over: those
    // after the alignment cost nothing. Both checks are non-fatal, so the score is still returned
    // and compared.
    EXPECT_EQ(j, alt.size()) << "CIGAR does not cover the alternate";
    EXPECT_LE(i, ref.size());
    return score;
}

// Draws each base evenly from the given letters, which must hold at least one. Repeating a letter
// would raise its share, and length 0 gives an empty string.
std::string randomBases(std::mt19937& rng, int32_t length, const char* letters = "ACGT") {
    const int32_t k = int32_t(std::char_traits<char>::length(letters));
    std::uniform_int_distribution<int32_t> base(0, k - 1);
    std::string s(size_t(length), 'A');
    for (char& c : s) c = letters[base(rng)];
    return s;
}

// Mostly a mutated copy of the reference (substitutions, insertions,
// deletions, trimmed ends), sometimes an unrelated sequence.
std::string mutate(std::mt19937& rng, const std::string& ref) {
    // The same 0 to 99 roll drives each decision, so the thresholds below read as percentages. The
    // result holds at least one base, which the aligners require.
    std::uniform_int_distribution<int32_t> percent(0, 99);
    if (percent(rng) < 15) return randomBases(rng, std::uniform_int_distribution<int32_t>(1, 60)(rng));
    std::string alt;
    for (char c : ref) {
        // One roll per base: 0 to 3 drops it, 4 to 7 puts 1 to 6 random bases in front and also
        // redraws it, 8 to 11 only redraws it, and the rest copy it. A redraw can return the same
        // letter, so fewer than 8 in 100 bases really change.
        const int32_t roll = percent(rng);
        if (roll < 4) continue;
        if (roll < 8) alt += randomBases(rng, std::uniform_int_distribution<int32_t>(1, 6)(rng));
        alt += roll < 12 ? "ACGTN"[percent(rng) % 5] : c;
    }
    // The remainder is below the current length, so trimming the front leaves at least one base.
    // The same holds for the cut at the end.
    if (!alt.empty() && percent(rng) < 20) alt.erase(0, size_t(percent(rng)) % alt.size());
    if (!alt.empty() && percent(rng) < 20) alt.resize(alt.size() - size_t(percent(rng)) % alt.size());
    // Reached only when the loop dropped every base, which is likely enough for references of 1 to
    // 3 bases to need handling.
    if (alt.empty()) alt = randomBases(rng, 1);
    return alt;
}

struct RandomPair {
    std::string ref, alt;
};

// The seed fixes the sequence of draws, so a failing pair comes back on the next run with the same
// standard library. With maxLength 100, about 10 in 100 references have 1 to 3 bases, 3 have up to
// 100 and 87 have up to 25.
std::vector<RandomPair> randomPairs(uint32_t seed, int32_t count, int32_t maxLength) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> percent(0, 99);
    std::vector<RandomPair> pairs;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t roll = percent(rng);
        // Some of 1 to 3 bases, a few long ones, the rest up to a quarter of
        // the longest.
        const int32_t length =
            roll < 10   ? 1 + roll % 3
            : roll < 13 ? std::uniform_int_distribution<int32_t>(1, maxLength)(rng)
                        : std::uniform_int_distribution<int32_t>(1, std::max(maxLength / 4, 1))(rng);
        // The length roll is used again: its 15 multiples of 7 add N to the reference's letters.
        // Rolls 10 to 12, the long ones, contain no such multiple, so long references stay within
        // ACGT while mutate can still put an N in their alternates.
        std::string ref = randomBases(rng, length, roll % 7 == 0 ? "ACGTN" : "ACGT");
        std::string alt = mutate(rng, ref);
        pairs.push_back({std::move(ref), std::move(alt)});
    }
    return pairs;
}

TEST(SmithWaterman, EdgeCases) {
    const std::string ref = "ACGTACGGTCATTGCAGGCT";
    struct Case {
        const char* what;
        std::string ref, alt;
        OverhangStrategy strategy;
        SWParameters scores;
        Alignment expected;
    };
    // Expected values are worked by hand and written as sums where that shows their origin. For
    // 4I8M, eight matches give 1600, the gap's first base costs 260 and the other three 11 each,
    // hence 1600 - 260 - 33 = 1307. For AGGC against AC, two matches give 4 and a gap of 2 costs
    // 4, hence 0.
    const Case cases[] = {
        {"identical, soft clip", ref, ref, SOFTCLIP, kDefaultSWParameters,
         {"20M", 0, 20 * 200, 20, 20}},
        {"only the first half matches: tail soft-clipped", ref, "ATTGCAGGCTAAAAAAAAAA", SOFTCLIP,
         kDefaultSWParameters, {"10M10S", 10, 2000, 20, 10}},
        {"diagonal wins a tie with a gap", "AC", "AAC", SOFTCLIP, {1, -1, -1, -1},
         {"1S2M", 0, 2, 2, 3}},
        {"insertion wins a tie with a deletion", "AT", "CA", GAP_AT_BOTH_ENDS, {1, -3, -1, -1},
         {"1I1M1D", 0, -1, 2, 2}},
        {"equal open and extend: the gap extends", "AGGC", "AC", GAP_AT_BOTH_ENDS,
         {2, -3, -2, -2}, {"1M2D1M", 0, 0, 4, 2}},
        {"gap at start: alternate begins with bases the reference lacks", "ACGTACGT",
         "TTTTACGTACGT", GAP_AT_START, kDefaultSWParameters, {"4I8M", 0, 1600 - 260 - 33, 8, 12}},
        {"gap at start: reference begins with extra bases", "GGGGACGTACGT", "ACGTACGT",
         GAP_AT_START, kDefaultSWParameters, {"4D8M", 0, 1600 - 260 - 33, 12, 8}},
        {"start cell on row 0: one insertion", "A", "CCCC", GAP_AT_START, kDefaultSWParameters,
         {"4I", 0, -260 - 33, 0, 4}},
        {"local, nothing shared", "AAAA", "CCC", LOCAL, kUnitScores, {"3S", 0, 0, 0, 0}},
        {"local, equal scores: the cell nearer the diagonal", "ACCA", "CA", LOCAL, kUnitScores,
         {"2M", 2, 2, 4, 2}},
        {"local, clipped both sides", "TTTTACGTTTTT", "GGACGGG", LOCAL, kUnitScores,
         {"2S3M2S", 4, 3, 7, 5}},
        {"vectorised: reference byte outside ACGT matches N", "ACXGT", "ACNGT", GAP_AT_BOTH_ENDS,
         kUnitScores, {"5M", 0, 5, 5, 5}},
        {"vectorised: N against N", "ANA", "ANA", SOFTCLIP, kUnitScores, {"3M", 0, 3, 3, 3}},
        {"scalar: a byte matches only itself", "ACXGT", "ACNGT", LOCAL, kUnitScores,
         {"2M3S", 0, 2, 2, 2}},
        {"scalar: X against X", "ACXGT", "ACXGT", LOCAL, kUnitScores, {"5M", 0, 5, 5, 5}},
        {"absorb overhang: leading alternate folded into the first M", "ACGTACGTAC",
         "TTACGTACGTAC", ABSORB_OVERHANG, kUnitScores, {"12M", -2, 10, 10, 12}},
        {"global: one deletion in the middle", "ACGTTTACGT", "ACGTACGT", GAP_AT_BOTH_ENDS,
         kSmallScores, {"3M2D5M", 0, 8 * 25 - 110 - 6, 10, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(alignPlain(c.ref, c.alt, c.strategy, c.scores), c.expected);
        // The scalar fill joins in only where both must agree. LOCAL is left out because that fill
        // has no floor at 0, and a reference with X because the vectorised path lets it match N
        // while the scalar one compares bytes.
        if (c.strategy != LOCAL && c.ref.find('X') == std::string::npos) {
            EXPECT_EQ(alignScalar(c.ref, c.alt, c.strategy, c.scores), c.expected);
        }
    }
}

TEST(SmithWaterman, EmptyOrNegativeLengthsAreRefused) {
    for (bool local : {false, true}) {
        SWPairwiseAlignment plain(local, local ? LOCAL : SOFTCLIP);
        SWPairwiseAlignmentWithAlterPath alter(false, GAP_AT_START);
        // The casts give both aligners the common base type, so one loop can check that they
        // refuse input in the same way.
        for (SMITHWATERMAN::SmithWaterman* a : {static_cast<SMITHWATERMAN::SmithWaterman*>(&plain),
                                                static_cast<SMITHWATERMAN::SmithWaterman*>(&alter)}) {
            std::vector<uint32_t> cigar;
            SWAlignmentResult r(cigar);
            // The message is part of the contract, so the exception is caught and its text
            // compared. An exception of another type is not caught here and fails the test by
            // itself.
            try {
                a->align(r, "", 0, "A", 1, kDefaultSWParameters);
                ADD_FAILURE() << "empty reference accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "strlen(reference) == 0");
            }
            try {
                a->align(r, "A", 1, "", 0, kDefaultSWParameters);
                ADD_FAILURE() << "empty alternate accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "strlen(read) == 0");
            }
            // A negative length raises a different type from an empty sequence. invalid_argument
            // is a logic_error, so a handler for runtime_error does not catch it.
            EXPECT_THROW(a->align(r, "A", -1, "A", 1, kDefaultSWParameters), std::invalid_argument);
            // The refused calls must leave the result as constructed: no CIGAR elements and the
            // initial offset of -1.
            EXPECT_TRUE(cigar.empty());
            EXPECT_EQ(r.alignmentOffset, -1);
        }
    }
    std::vector<int32_t> H(4), T(4);
    // The fill makes its own check for an empty alternate, so callers that go straight to the
    // kernel, as alignScalar does, are refused as well.
    EXPECT_THROW(swkernel::fillScalar(swkernel::ScalarFill::kPlain, H.data(), T.data(), "A", 1, "",
                                      0, kDefaultSWParameters, SOFTCLIP),
                 std::runtime_error);
}

TEST(SmithWaterman, SubstitutionTable) {
    // Letters of the alphabet match themselves; other bytes match nothing.
    SWPairwiseAlignment aligner(false, GAP_AT_BOTH_ENDS);
    // N is missing from this alphabet, so N against N counts as a mismatch: four matches minus 4
    // gives 0. The path stays 5M because replacing that mismatch by an insertion and a deletion
    // would cost 12 instead of 4.
    const std::string alphabet = "ACGT";
    std::vector<uint32_t> cigar;
    SWAlignmentResult r(cigar);
    aligner.align(r, "ACNGT", 5, "ACNGT", 5, kUnitScores, alphabet.data(), 4);
    EXPECT_EQ(r.score, 4 - 4);
    EXPECT_EQ(cigarText(cigar), "5M");
}

TEST(SmithWaterman, AlterPathMarksTiesAndInsertions) {
    SWPairwiseAlignmentWithAlterPath aligner(false, GAP_AT_START);
    Alignment clean = align(aligner, "ACGTACGT", "ACGTACGT", kSmallScores);
    EXPECT_EQ(clean, (Alignment{"8M", 0, 200, 8, 8, false}));
    // The three extra T can sit at several places within the run of T for the same score. The
    // expected path puts them as far left as they go, after 3M, and the flag must report the
    // ambiguity.
    Alignment inserted = align(aligner, "ACGTACGTAC", "ACGTTTTACGTAC", kSmallScores);
    EXPECT_EQ(inserted.cigar, "3M3I7M");
    EXPECT_TRUE(inserted.tie);
    // Paths and tie flags equal to the scalar fill's markers, on every
    // strategy and score set (unit scores tie often).
    const OverhangStrategy strategies[] = {SOFTCLIP, GAP_AT_BOTH_ENDS, GAP_AT_START,
                                           ABSORB_OVERHANG};
    const SWParameters scores[] = {kDefaultSWParameters, kSmallScores, kUnitScores};
    int32_t k = 0, ties = 0;
    for (const RandomPair& pair : randomPairs(7, 6000, 120)) {
        // The strategy changes with each pair and the score set with every fourth, so 12 pairs in
        // a row cover all 12 combinations. The aligner is built anew because its strategy is given
        // to the constructor.
        const OverhangStrategy s = strategies[k % 4];
        const SWParameters& p = scores[(k / 4) % 3];
        ++k;
        SWPairwiseAlignmentWithAlterPath marking(false, s);
        const Alignment a = align(marking, pair.ref, pair.alt, p);
        // The marker variant of the scalar fill is used, so the comparison covers the tie flag as
        // well as path and score.
        ASSERT_EQ(a, alignScalar(pair.ref, pair.alt, s, p, swkernel::ScalarFill::kMarkers))
            << "strategy " << s << " ref " << pair.ref << " alt " << pair.alt;
        ties += a.tie;
        // Insertions after the first element come from the traceback.
        if (a.cigar.find('I', a.cigar.find_first_of("MID") + 1) != std::string::npos) {
            EXPECT_TRUE(a.tie) << a;
        }
    }
    // Both bounds are needed: a flag stuck at false or at true would otherwise go unnoticed if the
    // scalar markers had the same error. With 6000 pairs, between 101 and 5899 must be marked.
    EXPECT_GT(ties, 100);
    EXPECT_LT(ties, k - 100);
}

TEST(SmithWaterman, LongGapsInTheAlterPathAligner) {
    // Gaps past any small marker value keep their length.
    const std::string gapped = "CGTCGT" + std::string(1500, 'G') + "CGTCGT";
    SWPairwiseAlignmentWithAlterPath aligner(false, GAP_AT_BOTH_ENDS);
    Alignment a = align(aligner, gapped, "CGTCGTCGTCGT", kSmallScores);
    // Twelve matches give 300 and the gap costs 110 + 1499 * 6 = 9104, so the score is -8804. The
    // deletion leaves the tie flag clear, while the same gap as an insertion below sets it.
    EXPECT_EQ(a, (Alignment{"6M1500D6M", 0, 12 * 25 - 110 - 1499 * 6, 1512, 12, false}));
    Alignment b = align(aligner, "CGTCGTCGTCGT", gapped, kSmallScores);
    EXPECT_EQ(b, (Alignment{"6M1500I6M", 0, 12 * 25 - 110 - 1499 * 6, 12, 1512, true}));
}

// The vectorised fill's kernels this processor runs.
struct VectorKernel {
    const char* name;
    // The shared signature lets a test run each kernel on the same matrices and inputs.
    void (*fill)(const swkernel::VectorMatrices&, const char*, int32_t, const char*, int32_t,
                 const SWParameters&, OverhangStrategy);
};

std::vector<VectorKernel> usableVectorKernels() {
    // SSE2 needs no check because it belongs to the x86-64 baseline. It stays first in the list,
    // since the matrix test takes the first kernel's gap states as the reference for the others.
    std::vector<VectorKernel> kernels = {{"SSE2", swkernel::fillVectorSSE2}};
    if (cpuFeatures().sse41) kernels.push_back({"SSE4.1", swkernel::fillVectorSSE41});
    if (swkernel::vectorAVX2Usable()) kernels.push_back({"AVX2", swkernel::fillVectorAVX2});
    if (swkernel::vectorAVX512Usable()) kernels.push_back({"AVX-512", swkernel::fillVectorAVX512});
    return kernels;
}

// The vectorised fill against the scalar fill on many random pairs, every
// strategy it serves and three score sets; every CIGAR re-scores to its
// score. Every kernel the processor runs is checked.
TEST(SmithWaterman, VectorisedFillEqualsScalarFill) {
    const OverhangStrategy strategies[] = {SOFTCLIP, GAP_AT_BOTH_ENDS, GAP_AT_START,
                                           ABSORB_OVERHANG};
    const SWParameters scores[] = {kDefaultSWParameters, kSmallScores, kUnitScores};
    const std::vector<VectorKernel> kernels = usableVectorKernels();
    std::vector<int32_t> block;
    int32_t checked = 0;
    for (const RandomPair& pair : randomPairs(2024, 100000, 100)) {
        const int32_t n = int32_t(pair.ref.size()), m = int32_t(pair.alt.size());
        // LOCAL is absent because the scalar fill used as reference does not floor scores at 0.
        // The two counters again step through all 12 pairings of strategy and score set.
        const OverhangStrategy s = strategies[checked % 4];
        const SWParameters& p = scores[(checked / 4) % 3];
        ++checked;
        const Alignment expected = alignScalar(pair.ref, pair.alt, s, p);
        // The resize has to come before the layout: the matrices point into this block, and
        // growing it later would leave them dangling.
        block.resize(swkernel::vectorBlockEntries(n, m));
        const swkernel::VectorMatrices mx = swkernel::layoutVectorBlock(block.data(), n, m);
        for (const VectorKernel& kernel : kernels) {
            // The kernels share one block and each overwrites the one before, so the traceback
            // must run before the next fill.
            kernel.fill(mx, pair.ref.data(), n, pair.alt.data(), m, p, s);
            std::vector<uint32_t> cigar;
            SWAlignmentResult r(cigar);
            swkernel::tracebackVector(r, mx, pair.ref.data(), n, m, p, s);
            ASSERT_EQ(toAlignment(r), expected)
                << kernel.name << " strategy " << s << " ref " << pair.ref << " alt " << pair.alt;
            // Folding an overhang into the first M can make the offset negative, as in 12M at -2,
            // and rescore cannot start there. Of the remaining strategies only SOFTCLIP has free
            // ends in rescore's sense.
            if (s != ABSORB_OVERHANG) {
                ASSERT_EQ(rescore(pair.ref, pair.alt, cigar, r.alignmentOffset, p, s == SOFTCLIP),
                          r.score)
                    << cigarText(cigar) << " ref " << pair.ref << " alt " << pair.alt;
            }
        }
    }
}

// Every kernel's H equals the scalar fill's cell for cell, and its gap
// states equal the SSE2 kernel's, on lengths around the lane counts (4, 8,
// 16) and of haplotypes and reads: a lane or carry slip in one step shows
// in a cell even where the traceback would not pass.
TEST(SmithWaterman, VectorKernelsFillIdenticalMatrices) {
    // Pairing each length with each gives 289 shapes, from one cell to 399 by 399. As 4 and 3
    // share no factor, stepping both indices by k still reaches all 12 combinations of strategy
    // and scores.
    const int32_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 151, 399};
    const OverhangStrategy strategies[] = {SOFTCLIP, GAP_AT_BOTH_ENDS, GAP_AT_START,
                                           ABSORB_OVERHANG};
    const SWParameters scores[] = {kDefaultSWParameters, kSmallScores, kUnitScores};
    const std::vector<VectorKernel> kernels = usableVectorKernels();
    std::mt19937 rng(515);
    std::vector<int32_t> block, H, T;
    int32_t k = 0;
    for (const int32_t n : lengths) {
        for (const int32_t m : lengths) {
            const OverhangStrategy s = strategies[k % 4];
            const SWParameters& p = scores[k % 3];
            ++k;
            // The alternate is a mutated stretch of the reference where the
            // shapes allow, so that long diagonals and gaps cross the steps.
            const std::string ref = randomBases(rng, n, k % 5 == 0 ? "ACGTN" : "ACGT");
            // For an alternate longer than the reference, random bases are appended first so that
            // there is enough to copy from. mutate returns a length of its own choosing, so the
            // next line cuts or pads with G to exactly m, the shape under test.
            std::string alt = mutate(rng, ref + randomBases(rng, std::max(m - n, 0)));
            alt.resize(size_t(m), 'G');
            H.assign(size_t(n + 1) * size_t(m + 1), 0);
            T.assign(H.size(), 0);
            swkernel::fillScalar(swkernel::ScalarFill::kPlain, H.data(), T.data(), ref.data(), n,
                                 alt.data(), m, p, s);
            block.resize(swkernel::vectorBlockEntries(n, m));
            const swkernel::VectorMatrices mx = swkernel::layoutVectorBlock(block.data(), n, m);
            // Gap states of the first kernel, columns 1 to m of each row.
            std::vector<int32_t> firstV, firstW;
            for (const VectorKernel& kernel : kernels) {
                // Nothing left by the kernel before may stand in for a cell.
                std::fill(block.begin(), block.end(), 0x3C3C3C3C);
                kernel.fill(mx, ref.data(), n, alt.data(), m, p, s);
                // The first kernel leaves (n + 1) * m entries here, at least 2, so the vector is
                // empty only for that kernel.
                const bool first = firstV.empty();
                size_t at = 0;
                for (int32_t i = 0; i <= n; ++i) {
                    // The vector matrices have their own row length, stride, while the scalar
                    // matrix uses m + 1. The same cell therefore has a different index in each.
                    const size_t row = size_t(i) * mx.stride;
                    for (int32_t j = 0; j <= m; ++j) {
                        ASSERT_EQ(mx.H[row + j], H[size_t(i) * (m + 1) + j])
                            << kernel.name << " " << n << "x" << m << " strategy " << s << " cell "
                            << i << "," << j;
                        if (j == 0) continue;
                        // The first kernel records its gap states in visiting order and later ones
                        // read them back through at. Cell i,j lies at i * m + j - 1, so with m = 4
                        // cell 2,3 is entry 10; at may advance only for compared cells.
                        if (first) {
                            firstV.push_back(mx.V[row + j]);
                            firstW.push_back(mx.W[row + j]);
                            continue;
                        }
                        ASSERT_EQ(mx.V[row + j], firstV[at])
                            << kernel.name << " " << n << "x" << m << " V " << i << "," << j;
                        ASSERT_EQ(mx.W[row + j], firstW[at])
                            << kernel.name << " " << n << "x" << m << " W " << i << "," << j;
                        ++at;
                    }
                }
            }
        }
    }
}

// Alternates found whole in the reference take a shortcut past the fill:
// the same alignment as the fill and its traceback, the last of repeated
// placements included, with bytes outside ACGT and three score sets.
TEST(SmithWaterman, ExactPlacementsEqualTheFill) {
    std::vector<int32_t> block;
    // Calls the fill and its traceback directly, which keeps the shortcut out of the expected
    // value. The block is captured by reference so that its storage is reused between calls.
    auto alignFilled = [&block](const std::string& ref, const std::string& alt,
                                const SWParameters& p) {
        const int32_t n = int32_t(ref.size()), m = int32_t(alt.size());
        block.resize(swkernel::vectorBlockEntries(n, m));
        const swkernel::VectorMatrices mx = swkernel::layoutVectorBlock(block.data(), n, m);
        swkernel::fillVector(mx, ref.data(), n, alt.data(), m, p, SOFTCLIP);
        std::vector<uint32_t> cigar;
        SWAlignmentResult r(cigar);
        swkernel::tracebackVector(r, mx, ref.data(), n, m, p, SOFTCLIP);
        return toAlignment(r);
    };
    std::mt19937 rng(77);
    const SWParameters scores[] = {kDefaultSWParameters, kSmallScores, kUnitScores};
    int32_t checked = 0;
    for (int32_t k = 0; k < 3000; ++k) {
        // Tandem repeats give several exact placements.
        const std::string unit = randomBases(rng, std::uniform_int_distribution<int32_t>(1, 6)(rng));
        std::string ref = randomBases(rng, std::uniform_int_distribution<int32_t>(0, 30)(rng));
        // At least one unit of at least one base is added, so the reference is not empty and the
        // range 0 to n - 1 below is valid. With the unit AC and three rounds, the alternate AC
        // fits at three places in the repeat.
        for (int32_t r = std::uniform_int_distribution<int32_t>(1, 12)(rng); r > 0; --r) ref += unit;
        ref += randomBases(rng, std::uniform_int_distribution<int32_t>(0, 30)(rng), "ACGTNa");
        const int32_t n = int32_t(ref.size());
        const int32_t from = std::uniform_int_distribution<int32_t>(0, n - 1)(rng);
        const int32_t length = std::uniform_int_distribution<int32_t>(1, n - from)(rng);
        // Cutting the alternate out of the reference guarantees at least one exact placement.
        const std::string alt = ref.substr(size_t(from), size_t(length));
        const SWParameters& p = scores[k % 3];
        const Alignment expected = alignFilled(ref, alt, p);
        ASSERT_EQ(alignPlain(ref, alt, SOFTCLIP, p), expected) << "ref " << ref << " alt " << alt;
        // Counts the pairs aligned as a single M over the whole alternate. The floor of 2000 out
        // of 3000 keeps the test from passing on inputs that mostly end in some other path.
        checked += expected.cigar == std::to_string(length) + "M";
    }
    EXPECT_GT(checked, 2000);
}

TEST(SmithWaterman, LocalCigarsRescore) {
    for (const RandomPair& pair : randomPairs(99, 2000, 80)) {
        std::vector<uint32_t> cigar;
        SWAlignmentResult r(cigar);
        SWPairwiseAlignment aligner(true, LOCAL);
        aligner.align(r, pair.ref.data(), int32_t(pair.ref.size()), pair.alt.data(),
                      int32_t(pair.alt.size()), kUnitScores);
        // Free ends are passed as true because a local alignment may start and end anywhere. When
        // nothing matches, the CIGAR is one clip and both sides come to 0.
        ASSERT_EQ(rescore(pair.ref, pair.alt, cigar, r.alignmentOffset, kUnitScores, true), r.score)
            << cigarText(cigar) << " ref " << pair.ref << " alt " << pair.alt;
    }
}

// One aligner handles pairs of changing size and must agree with a new one on each, so cells left
// by a larger problem must not leak into a smaller one.
TEST(SmithWaterman, ReusedBufferGivesFreshResults) {
    SWPairwiseAlignment reused(false, SOFTCLIP);
    size_t capacity = 0;
    int32_t grown = 0;
    for (const RandomPair& pair : randomPairs(5, 200, 150)) {
        SWPairwiseAlignment fresh(false, SOFTCLIP);
        EXPECT_EQ(align(reused, pair.ref, pair.alt, kDefaultSWParameters),
                  align(fresh, pair.ref, pair.alt, kDefaultSWParameters));
        // The buffer may grow but not shrink between calls. The count after the loop demands at
        // least two growths, so enlarging a buffer already in use is covered too.
        EXPECT_GE(reused.matrixCapacity, capacity);
        grown += reused.matrixCapacity > capacity;
        capacity = reused.matrixCapacity;
    }
    EXPECT_GT(grown, 1);
}

TEST(SmithWaterman, HugeProblemsAreRefusedBeforeAllocating) {
    // Only the size is computed here, with no block behind it, so the refusal comes from the
    // arithmetic and not from a failed allocation.
    EXPECT_THROW(swkernel::vectorBlockEntries(INT32_MAX, INT32_MAX), std::invalid_argument);
    std::vector<uint32_t> cigar;
    EXPECT_THROW(appendCigarOpChecked(cigar, int64_t(1) << 28, kCigarMatch), std::runtime_error);
    // This length is accepted, being below 2^28. Two more of the same operation bring it to
    // 268435454 + 2 = 2^28, which is refused, so the limit applies to the joined element and not
    // only to each added piece.
    appendCigarOpChecked(cigar, (int64_t(1) << 28) - 2, kCigarMatch);
    EXPECT_THROW(appendCigarOpChecked(cigar, 2, kCigarMatch), std::runtime_error);
}

// Optimal scores against parasail: semi-global with free ends ("sg") for
// SOFTCLIP, free reference end ("sg_de") for GAP_AT_START, global ("nw") and
// local ("sw").
TEST(SmithWaterman, ScoresEqualParasail) {
    REQUIRE_TOOL("/usr/bin/python3");
    REQUIRE_AVAILABLE(testsupport::run("/usr/bin/python3 -c 'import parasail' 2>/dev/null") == 0,
                      "python3-parasail is missing");
    testsupport::TempDir dir;
    const std::vector<RandomPair> pairs = randomPairs(31, 1500, 150);
    {
        // The inner scope closes the file, and so flushes it, before the script reads it. The
        // temporary stream that writes the script does the same at the end of its statement.
        std::ofstream out(dir.file("pairs.txt"));
        for (const RandomPair& pair : pairs) out << pair.ref << ' ' << pair.alt << '\n';
    }
    // parasail takes gap costs as positive penalties, hence the minus signs. The alternate is the
    // query and the reference the target, and each input line yields four scores in the order the
    // loop below reads them.
    std::ofstream(dir.file("score.py")) << R"(import sys, parasail
match, mismatch, gap_open, gap_extend = (int(v) for v in sys.argv[2:6])
matrix = parasail.matrix_create("ACGTN", match, mismatch)
for line in open(sys.argv[1]):
    ref, alt = line.split()
    print(*(f(alt, ref, -gap_open, -gap_extend, matrix).score
            for f in (parasail.sg, parasail.sg_de, parasail.nw, parasail.sw)))
)";
    const SWParameters& p = kDefaultSWParameters;
    std::istringstream scores(testsupport::checkedCapture(
        "/usr/bin/python3 " + dir.file("score.py") + " " + dir.file("pairs.txt") + " " +
        std::to_string(p.match) + " " + std::to_string(p.mismatch) + " " +
        std::to_string(p.gapOpen) + " " + std::to_string(p.gapExtend)));
    for (const RandomPair& pair : pairs) {
        int32_t sg, sgDe, nw, sw;
        // Reading must stay in step with the pairs, so a short or malformed output stops the test
        // at once instead of comparing shifted numbers.
        ASSERT_TRUE(scores >> sg >> sgDe >> nw >> sw);
        SCOPED_TRACE("ref " + pair.ref + " alt " + pair.alt);
        // parasail's semi-global ends leave out the cell where the whole
        // alternate is a leading gap (score 0 with free ends, one scored gap
        // otherwise); ours keep it.
        const int32_t allGap = p.gapOpen + int32_t(pair.alt.size() - 1) * p.gapExtend;
        EXPECT_EQ(alignPlain(pair.ref, pair.alt, SOFTCLIP, p).score, std::max(sg, 0));
        EXPECT_EQ(alignPlain(pair.ref, pair.alt, GAP_AT_START, p).score, std::max(sgDe, allGap));
        EXPECT_EQ(alignPlain(pair.ref, pair.alt, GAP_AT_BOTH_ENDS, p).score, nw);
        EXPECT_EQ(alignPlain(pair.ref, pair.alt, LOCAL, p).score, sw);
    }
}


using SMITHWATERMAN::SWPairwiseAlignmentPrefix;

// Adds the slide flag, which only the prefix tests look at, so the other tests can go on comparing
// a plain Alignment.
struct PrefixAlignment {
    Alignment alignment;
    bool slide;
    bool operator==(const PrefixAlignment&) const = default;
};

std::ostream& operator<<(std::ostream& os, const PrefixAlignment& a) {
    return os << a.alignment << (a.slide ? " slide" : "");
}

PrefixAlignment alignPrefix(SWPairwiseAlignmentPrefix& aligner, const std::string& ref,
                            const std::string& alt, const SWParameters& p = kDefaultSWParameters) {
    std::vector<uint32_t> cigar;
    SWAlignmentResult r(cigar);
    aligner.align(r, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()), p);
    return {toAlignment(r), r.slideAmbiguity};
}

// Puts the same text on both sides, which gives the prefix aligner common ends to take off. Each
// flank has 10 bases, as the 40M expected for a 20-base window shows.
std::string flanked(const std::string& s) {
    return kSWFlankText + s + kSWFlankText;
}

TEST(SmithWatermanPrefix, EdgeCases) {
    const std::string window = "ACGTACGGTCATTGCAGGCT";
    const std::string ref = flanked(window);
    std::string substituted = window;
    // Position 10 of the window is an A, so this is a real substitution with 20 equal bases before
    // it and 19 after it, counting the flanks.
    substituted[10] = 'G';
    const int32_t m = kDefaultSWParameters.match, x = kDefaultSWParameters.mismatch;
    struct Case {
        const char* what;
        std::string ref, alt;
        OverhangStrategy strategy;
        bool trim;
        PrefixAlignment expected;
    };
    // Where no middle part had to be aligned, the score stays 0 and the ends stay -1. With one
    // substitution only that base is aligned, so the ends are 1,1 while the score covers all 40
    // bases. In the pure deletion the prefix and suffix both claim one T of the alternate; it goes
    // to the suffix, giving 13 + 14 = 27 bases.
    const Case cases[] = {
        {"alternate equals the reference", ref, ref, SOFTCLIP, true, {{"40M", 0, 0, -1, -1}, false}},
        {"alternate a proper prefix of the reference", ref, ref.substr(0, 25), SOFTCLIP, true,
         {{"25M", 0, 0, -1, -1}, false}},
        {"reference a proper prefix of the alternate, last inserted base as the last reference "
         "base", "ACGTA", "ACGTACCA", GAP_AT_BOTH_ENDS, true, {{"5M3I", 0, 0, -1, -1}, true}},
        {"reference a proper prefix of the alternate, no slide", "ACGTA", "ACGTACCG",
         GAP_AT_BOTH_ENDS, true, {{"5M3I", 0, 0, -1, -1}, false}},
        {"one substitution in the middle: one M", ref, flanked(substituted), SOFTCLIP, true,
         {{"40M", 0, 39 * m + x, 1, 1}, false}},
        {"pure deletion: M D M, suffix always", flanked("ACGTTTGCA"), flanked("ACGTGCA"), SOFTCLIP,
         false, {{"13M2D14M", 0, 0, -1, -1}, true}},
        {"pure insertion at the very start of the middle", flanked("ACGT"), flanked("GGACGT"),
         GAP_AT_BOTH_ENDS, false, {{"10M2I14M", 0, 0, -1, -1}, true}},
        {"the reference a suffix of the alternate: nothing before the gap", "ACGT", "AGACGT",
         GAP_AT_BOTH_ENDS, false, {{"2I4M", 0, 0, -1, -1}, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SWPairwiseAlignmentPrefix aligner(c.strategy, true, false, c.trim);
        EXPECT_EQ(alignPrefix(aligner, c.ref, c.alt), c.expected);
    }
}

TEST(SmithWatermanPrefix, FallsBackToThePlainAligner) {
    // Cases that must give exactly what the plain aligner gives.
    const std::string flankedRef = flanked("ACGTACGGTCATTGCAGGCT");
    struct Case {
        const char* what;
        std::string ref, alt;
        OverhangStrategy strategy;
        bool trim;
    };
    const Case cases[] = {
        {"no flank at the reference's start under SOFTCLIP", "ACGTACGGTCATTGCAGGCT",
         "ACGTACGATCATTGGCAGGCT", SOFTCLIP, true},
        {"length difference at least the common prefix", flankedRef, "NNNGGGGGGGGGGGGGGGG" + flankedRef,
         SOFTCLIP, true},
        {"nothing in common at the start", flankedRef, "A" + flankedRef, SOFTCLIP, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SWPairwiseAlignmentPrefix prefix(c.strategy, false, false, c.trim);
        // Only the alignment part is compared, because the plain result carries no slide flag in
        // these helpers.
        EXPECT_EQ(alignPrefix(prefix, c.ref, c.alt).alignment, alignPlain(c.ref, c.alt, c.strategy));
    }
    // GAP_AT_START: no suffix step, the rest after the prefix aligned with
    // GAP_AT_START and the prefix's matches added.
    const std::string ref = "ACGTACGGTCATTGCAGGCT", alt = "ACGTACGGTCTTGCAGGCTAAA";
    SWPairwiseAlignmentPrefix prefix(GAP_AT_START, false, false, false);
    // The first 10 bases are common. The whole path 10M1D9M3I has 19 matches, so it earns 3800 -
    // 260 - 282 = 3258: 1258 from the rest and 2000 from the prefix.
    Alignment rest = alignPlain(ref.substr(10), alt.substr(10), GAP_AT_START);
    const PrefixAlignment got = alignPrefix(prefix, ref, alt);
    EXPECT_EQ(got.alignment.score, rest.score + 10 * kDefaultSWParameters.match);
    EXPECT_EQ(got.alignment.offset, 0);
    EXPECT_EQ(got.alignment.cigar, "10M1D9M3I");
}

TEST(SmithWatermanPrefix, RetryAlignsTheWholePairAfterAMarker) {
    // An insertion in the middle raises the tie marker; the retry gives the
    // plain aligner's result for the whole pair.
    const std::string ref = flanked("ACGTACGGTCATTGCAGGCT"), alt = flanked("ACGTACGGTCTTTATTGCAGGCT");
    // The two aligners differ only in the third argument, which turns on the retry. The first
    // shows that this input really raises the marker; without that, the comparison for the second
    // would prove nothing.
    SWPairwiseAlignmentPrefix once(SOFTCLIP, true, false, true), retry(SOFTCLIP, true, true, true);
    std::vector<uint32_t> cigar;
    SWAlignmentResult r(cigar);
    once.align(r, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()),
               kDefaultSWParameters);
    EXPECT_TRUE(r.tieMarkerSeen);
    EXPECT_EQ(alignPrefix(retry, ref, alt).alignment, alignPlain(ref, alt, SOFTCLIP));
}

TEST(SmithWatermanPrefix, StitchedCigarsCoverBothSequencesAndRescore) {
    std::mt19937 rng(11);
    for (const RandomPair& pair : randomPairs(17, 2000, 80)) {
        const std::string ref = flanked(pair.ref), alt = flanked(pair.alt);
        // The random draws vary the suffix and trim settings from pair to pair. The strategy stays
        // global, so the stitched path has to begin at offset 0 and include gaps at both ends.
        SWPairwiseAlignmentPrefix aligner(GAP_AT_BOTH_ENDS, rng() % 2, false, rng() % 2);
        std::vector<uint32_t> cigar;
        SWAlignmentResult r(cigar);
        aligner.align(r, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()),
                      kDefaultSWParameters);
        SCOPED_TRACE(cigarText(cigar) + " ref " + ref + " alt " + alt);
        ASSERT_EQ(r.alignmentOffset, 0);
        // All of the alternate; all of the reference unless the alternate
        // is a prefix of it.
        size_t refBases = 0, altBases = 0;
        for (uint32_t e : cigar) {
            if (cigarOp(e) != kCigarIns) refBases += cigarLength(e);
            if (cigarOp(e) != kCigarDel) altBases += cigarLength(e);
        }
        EXPECT_EQ(altBases, alt.size());
        // When the alternate is a prefix of the reference, the path is a single M, as in the 25M
        // case, and the rest of the reference does not appear in it.
        EXPECT_TRUE(refBases == ref.size() || ref.compare(0, alt.size(), alt) == 0);
        // Rescoring holds wherever something was aligned (gap-only and
        // prefix-only results keep the initial score).
        if (r.referenceEnd >= 0) {
            EXPECT_EQ(rescore(ref, alt, cigar, 0, kDefaultSWParameters, false), r.score);
        }
    }
}

TEST(SmithWatermanPrefix, EmptySequencesAreRefused) {
    SWPairwiseAlignmentPrefix aligner(SOFTCLIP, true, false, true);
    std::vector<uint32_t> cigar;
    SWAlignmentResult r(cigar);
    EXPECT_THROW(aligner.align(r, "", 0, "ACGT", 4, kDefaultSWParameters), std::runtime_error);
    EXPECT_THROW(aligner.align(r, "ACGT", 4, "", 0, kDefaultSWParameters), std::runtime_error);
    // Neither refused call may leave elements behind in the caller's vector.
    EXPECT_TRUE(cigar.empty());
}

// The matrices print only behind the switch, in fixed columns: the
// alternate bases over the traceback columns, then per row the reference
// base, every score with its sign in 15 columns and every traceback value
// with its sign left-aligned in 5.
TEST(AlterPathMatrixPrint, OnlyBehindTheSwitchInFixedColumns) {
    SWPairwiseAlignmentWithAlterPath aligner(false, SOFTCLIP);
    std::vector<uint32_t> cigar;
    const auto alignOnce = [&] {
        // Emptied before each run so that the final check for 1M speaks of the printing run alone.
        cigar.clear();
        SWAlignmentResult result(cigar);
        testing::internal::CaptureStdout();
        aligner.align(result, "A", 1, "A", 1, kUnitScores);
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(alignOnce(), "");
    // The switch is global, so it is put back right after the one call that needs it; left on, it
    // would make later alignments print as well.
    swPrintAlterPathMatrices = true;
    const std::string printed = alignOnce();
    swPrintAlterPathMatrices = false;
    // A cell takes 22 columns: a space, 15 for the score, a bar and 5 for the traceback value.
    // Thirteen spaces and +0 fill the 15.
    const std::string zero = " " + std::string(13, ' ') + "+0|+0   ";
    const std::string one = " " + std::string(13, ' ') + "+1|+0   ";
    // A row starts with 3 columns for the base, so the second cell covers columns 25 to 46 and its
    // traceback field 42 to 46. The header puts the A at column 44, the middle of that field.
    EXPECT_EQ(printed, std::string(19, ' ') + " " + std::string(24, ' ') + "A\n" +  //
                           "   " + zero + zero + "\n" +                             //
                           "A  " + zero + one + "\n");
    EXPECT_EQ(cigarText(cigar), "1M");

    std::string text;
    {
        // open_memstream sets the pointer and size reliably only after a flush or close, so the
        // stream is closed before the text is copied. The buffer belongs to the caller and must be
        // released with free.
        char* data = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&data, &size);
        // Two reference bases and one alternate base make 3 rows of 2 cells, so the last two
        // entries are the row for T. -12345 needs 9 spaces to fill 15 columns, and -2003 fills its
        // 5 exactly, which shows that wide values keep the columns in line.
        const int32_t score[] = {0, 0, 0, 0, -12345, 2000};
        const int32_t trace[] = {0, 0, 0, 0, -2003, 2000};
        printAlignmentMatrices(out, score, trace, "GT", 2, "C", 1);
        std::fclose(out);
        text.assign(data, size);
        std::free(data);
    }
    EXPECT_NE(text.find("T   " + std::string(9, ' ') + "-12345|-2003" + std::string(11, ' ') +
                        "+2000|+2000\n"),
              std::string::npos)
        << text;
}

}  // namespace

}  // namespace plx
