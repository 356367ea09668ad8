// The anchored aligner over sorted haplotype batches: rows reused from the
// neighbours give what a call on fresh matrices gives, the forward-only form
// is the plain SOFTCLIP alignment, the replay leaves no flag behind, and the
// vector fills write what the scalar fill writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/smithwaterman/smithwaterman.h"
#include "algo/smithwaterman/swkernels.h"
#include "support/swanchorbuffers.h"

namespace plx {

namespace {

using SMITHWATERMAN::SWPairwiseAlignment;

const SWParameters& kScores = kDefaultSWParameters;
const std::string kFlank = kSWFlankText;

struct SwanchorAlignment {
    std::string cigar;
    int32_t offset, score;
    bool operator==(const SwanchorAlignment&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SwanchorAlignment& a) {
    return os << a.cigar << " offset " << a.offset << " score " << a.score;
}

std::string swanchorCigarText(const std::vector<uint32_t>& cigar) {
    std::string text;
    for (uint32_t e : cigar) text += std::to_string(cigarLength(e)) + "MID?S"[cigarOp(e)];
    return text;
}

// Matrices for one reference of n bases and alternates of up to maxM bases,
// initialised as a batch starts; cells the batch start leaves alone hold 7.
struct Matrices : testsupport::SWAnchorBuffers {
    Matrices(int32_t n, int32_t maxM) : SWAnchorBuffers(n, maxM, 7) {}
    bool flagsClear() const {
        return std::all_of(flags.begin(), flags.end(), [](uint8_t f) { return f == 0; });
    }
};

SwanchorAlignment anchored(const std::string& ref, const std::string& alt, Matrices& mx, int32_t b,
                           int32_t d, int32_t e, const SWParameters& scores = kScores) {
    const SWPairwiseAlignment aligner(false, SOFTCLIP);
    std::vector<uint32_t> cigar;
    SWAlignmentResult r(cigar);
    const int32_t m = int32_t(alt.size());
    aligner.alignAroundAnchor(r, ref.data(), int32_t(ref.size()), alt.data(), m, scores, mx.view, b,
                              e >= 3 ? m - e : m, d, e);
    return {swanchorCigarText(cigar), r.alignmentOffset, r.score};
}

SwanchorAlignment plain(const std::string& ref, const std::string& alt,
                        const SWParameters& scores = kScores) {
    SWPairwiseAlignment aligner(false, SOFTCLIP);
    std::vector<uint32_t> cigar;
    SWAlignmentResult r(cigar);
    aligner.align(r, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()), scores);
    return {swanchorCigarText(cigar), r.alignmentOffset, r.score};
}

int32_t leadingClip(const SwanchorAlignment& a) {
    const size_t digits = a.cigar.find_first_not_of("0123456789");
    return a.cigar[digits] == 'S' ? std::stoi(a.cigar.substr(0, digits)) : 0;
}

std::string swanchorRandomBases(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// One variant of the window: substitutions, indels (often in the repeat),
// trimmed ends, rarely an unrelated sequence.
std::string haplotypeOf(std::mt19937& rng, const std::string& window) {
    const auto pick = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    if (pick(0, 39) == 0) return swanchorRandomBases(rng, pick(5, 40));
    std::string h = window;
    for (int k = pick(0, 3); k > 0; --k) {
        const int at = pick(0, int(h.size()) - 1);
        switch (pick(0, 3)) {
            case 0:
                h[size_t(at)] = "ACGT"[pick(0, 3)];
                break;
            case 1:
                h.insert(size_t(at), swanchorRandomBases(rng, pick(1, 8)));
                break;
            case 2:
                h.insert(size_t(at), h.substr(size_t(at), size_t(pick(1, 4))));
                break;
            default:
                h.erase(size_t(at), size_t(pick(1, 8)));
                break;
        }
        if (h.size() < 4) h = window;
    }
    if (pick(0, 9) == 0) h.erase(0, size_t(pick(1, 10)));
    if (pick(0, 9) == 0) h.resize(h.size() - std::min(h.size() - 2, size_t(pick(1, 10))));
    return h;
}

// Batches of sorted, flanked haplotypes of random windows around a tandem
// repeat. Every call on rows shared with its neighbours must give what a
// call on fresh matrices gives, and both what the plain aligner gives.
// Besides the system's scores, sets whose small values tie often send the
// replay through every tie rule.
TEST(SWAnchor, ReusedRowsGiveTheFreshAndThePlainResult) {
    const SWParameters scoreSets[] = {kScores, {1, -1, -1, -1}, {2, -3, -2, -2}, {3, -2, -3, -1}};
    std::mt19937 rng(20240612);
    const auto pick = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    for (const SWParameters& scores : scoreSets) {
        int joinedCalls = 0, reusedForward = 0, reusedBackward = 0, joinedEnds = 0, unrelated = 0;
        for (int batch = 0; batch < 200; ++batch) {
            std::string repeat, unit = swanchorRandomBases(rng, pick(1, 4));
            for (int k = pick(2, 6); k > 0; --k) repeat += unit;
            const std::string window = swanchorRandomBases(rng, pick(5, 40)) + repeat +
                                       swanchorRandomBases(rng, pick(5, 40));
            const std::string ref = kFlank + window + kFlank;
            std::vector<std::string> alts;
            for (int k = pick(2, 12); k > 0; --k)
                alts.push_back(kFlank + haplotypeOf(rng, window) + kFlank);
            std::sort(alts.begin(), alts.end());
            alts.erase(std::unique(alts.begin(), alts.end()), alts.end());
            const std::vector<SWAnchorRows> plan = planAnchorRows(alts);

            size_t maxM = 0;
            for (const std::string& a : alts) maxM = std::max(maxM, a.size());
            Matrices shared(int32_t(ref.size()), int32_t(maxM));
            for (size_t k = 0; k < alts.size(); ++k) {
                const SWAnchorRows& p = plan[k];
                SCOPED_TRACE(testing::Message()
                             << "scores " << scores.match << "/" << scores.mismatch << "/"
                             << scores.gapOpen << "/" << scores.gapExtend << " batch " << batch
                             << " haplotype " << k << " " << alts[k] << " b " << p.validForwardRows
                             << " d " << p.validBackwardRows << " e " << p.neededBackwardRows);
                const SwanchorAlignment got =
                    anchored(ref, alts[k], shared, p.validForwardRows, p.validBackwardRows,
                             p.neededBackwardRows, scores);
                ASSERT_TRUE(shared.flagsClear());
                Matrices fresh(int32_t(ref.size()), int32_t(alts[k].size()));
                ASSERT_EQ(got, anchored(ref, alts[k], fresh, 0, 1, p.neededBackwardRows, scores));
                ASSERT_TRUE(fresh.flagsClear());
                // Paths that reach the anchor row only on column 0 (after
                // clipping the bases above it) are not joined; every other
                // path is.
                const SwanchorAlignment whole = plain(ref, alts[k], scores);
                if (p.neededBackwardRows < 3 ||
                    leadingClip(whole) < int32_t(alts[k].size()) - p.neededBackwardRows) {
                    ASSERT_EQ(got, whole);
                } else {
                    ASSERT_LE(got.score, whole.score);
                    ++unrelated;
                }

                joinedCalls += p.neededBackwardRows >= 3;
                reusedForward += p.validForwardRows > 0;
                reusedBackward += p.validBackwardRows > 1;
                joinedEnds += p.neededBackwardRows >= 3 && got.cigar.back() != 'S';
            }
        }
        // Every kind of reuse is exercised.
        EXPECT_GT(joinedCalls, 300);
        EXPECT_GT(reusedForward, 300);
        EXPECT_GT(reusedBackward, 300);
        EXPECT_GT(joinedEnds, 200);
        EXPECT_LT(unrelated, joinedCalls / 20);
    }
}

using swkernel::AnchorFillKernel;

// Caps the anchored fills' kernel while it lives.
class KernelCap {
  public:
    explicit KernelCap(AnchorFillKernel most) { swkernel::capAnchorFillKernel(most); }
    ~KernelCap() { swkernel::capAnchorFillKernel(AnchorFillKernel::kAVX512); }
    KernelCap(const KernelCap&) = delete;
    KernelCap& operator=(const KernelCap&) = delete;
};

// Every forward row 1..m and backward row 1..m of alt against ref, in two
// calls each (a call that starts below row 1 continues rows it did not
// fill), by the kernel the cap leaves.
void fillAll(Matrices& mx, const std::string& ref, const std::string& alt, int32_t split,
             const SWParameters& scores) {
    const int32_t n = int32_t(ref.size()), m = int32_t(alt.size());
    swkernel::fillAnchorForward(mx.view, ref.data(), n, alt.data(), 1, split, scores);
    swkernel::fillAnchorForward(mx.view, ref.data(), n, alt.data(), split + 1, m, scores);
    swkernel::fillAnchorBackward(mx.view, ref.data(), n, alt.data(), m, 1, split, scores);
    swkernel::fillAnchorBackward(mx.view, ref.data(), n, alt.data(), m, split + 1, m, scores);
}

// The first cell where two fills differ, or "".
std::string firstDifference(const Matrices& a, const Matrices& b, int32_t n) {
    const std::pair<const char*, std::vector<int32_t> Matrices::*> matrices[] = {
        {"forward score", &Matrices::F},
        {"forward trace", &Matrices::FT},
        {"forward insertion score", &Matrices::FI},
        {"forward insertion length", &Matrices::FL},
        {"backward score", &Matrices::B},
        {"backward trace", &Matrices::BT},
        {"backward insertion score", &Matrices::BI},
        {"backward insertion length", &Matrices::BL},
        {"backward choice", &Matrices::BC}};
    for (const auto& [name, matrix] : matrices) {
        const std::vector<int32_t>&x = a.*matrix, &y = b.*matrix;
        for (size_t k = 0; k < x.size(); ++k)
            if (x[k] != y[k])
                return std::string(name) + " row " + std::to_string(k / size_t(n + 1)) +
                       " column " + std::to_string(k % size_t(n + 1)) + ": " +
                       std::to_string(x[k]) + " against " + std::to_string(y[k]);
    }
    return "";
}

// Every vector kernel this processor runs fills the cells the scalar kernel
// fills with its values (scores, kept gap scores and lengths, traces and
// choice codes with their ties) and no other cell: references of every
// length around the lane counts, random or tandem repeats with variant
// alternates, unrelated alternates, and bytes other than ACGT (N, lower
// case, bytes beyond 0x7f) on both sides. Besides the system's scores, small
// values tie often; an open above the extension changes the deletion scan's
// step; and gap values near 2^27 would overflow the lane scans, so those
// fills must fall back to the scalar kernel.
TEST(SWAnchor, VectorFillsEqualTheScalarFillCellForCell) {
    std::vector<AnchorFillKernel> kernels;
    for (AnchorFillKernel kernel : {AnchorFillKernel::kAVX2, AnchorFillKernel::kAVX512}) {
        const KernelCap cap(kernel);
        if (swkernel::anchorFillKernel() == kernel) kernels.push_back(kernel);
    }
    if (kernels.empty()) GTEST_SKIP() << "this processor runs no vector kernel";

    const SWParameters scoreSets[] = {kScores,         {1, -1, -1, -1},
                                      {2, -3, -2, -2}, {3, -2, -3, -1},
                                      {2, -3, -1, -2}, {1, -1, -(1 << 27), -(1 << 27)}};
    const std::string odd("ACGTNn\x00\xff", 8);
    std::mt19937 rng(20240613);
    const auto pick = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    std::vector<int32_t> lengths;
    for (int32_t n = 2; n <= 40; ++n) lengths.push_back(n);
    for (int32_t n : {47, 48, 49, 63, 64, 65, 100, 257}) lengths.push_back(n);
    for (int32_t n : lengths) {
        for (int kind = 0; kind < 4; ++kind) {
            std::string ref, alt;
            if (kind == 1) {
                const std::string unit = swanchorRandomBases(rng, pick(1, 4));
                while (int32_t(ref.size()) < n) ref += unit;
                ref.resize(size_t(n));
            } else if (kind == 2) {
                for (int32_t k = 0; k < n; ++k) ref += odd[size_t(pick(0, 7))];
                for (int k = pick(1, 40); k > 0; --k) alt += odd[size_t(pick(0, 7))];
            } else {
                ref = swanchorRandomBases(rng, n);
            }
            if (kind == 3) alt = swanchorRandomBases(rng, pick(1, 40));
            if (alt.empty() && n >= 12) alt = haplotypeOf(rng, ref);
            if (alt.empty()) {  // too short for haplotypeOf: one substitution and an insertion
                alt = ref;
                alt[size_t(pick(0, n - 1))] = "ACGT"[pick(0, 3)];
                alt.insert(size_t(pick(0, n)), swanchorRandomBases(rng, pick(0, 3)));
            }
            const int32_t m = int32_t(alt.size());
            const int32_t split = pick(0, m);
            for (const SWParameters& scores : scoreSets) {
                Matrices scalar(n, m);
                {
                    const KernelCap cap(AnchorFillKernel::kScalar);
                    fillAll(scalar, ref, alt, split, scores);
                }
                for (AnchorFillKernel kernel : kernels) {
                    const KernelCap cap(kernel);
                    Matrices vector(n, m);
                    fillAll(vector, ref, alt, split, scores);
                    ASSERT_EQ(firstDifference(scalar, vector, n), "")
                        << (kernel == AnchorFillKernel::kAVX2 ? "AVX2" : "AVX-512") << " scores "
                        << scores.match << "/" << scores.mismatch << "/" << scores.gapOpen << "/"
                        << scores.gapExtend << " ref " << testing::PrintToString(ref) << " alt "
                        << testing::PrintToString(alt) << " split " << split;
                }
            }
        }
    }
}

TEST(SWAnchor, EdgeCases) {
    std::mt19937 rng(7);
    const std::string window = swanchorRandomBases(rng, 60);
    // The reference ends where the alternate's tail of T, which matches none
    // of it, begins.
    std::string noT = window.substr(0, 40);
    for (char& c : noT)
        if (c == 'T') c = 'G';
    const std::string stops = noT + std::string(30, 'T');
    struct Case {
        const char* what;
        std::string ref, alt;
        int32_t e;
        SwanchorAlignment expected;
    };
    const Case cases[] = {
        {"equal to the window, joined", window, window, 10, {"60M", 0, 60 * 200}},
        {"equal to the window, forward only", window, window, 0, {"60M", 0, 60 * 200}},
        {"stops before its suffix, end above the anchor row",
         noT,
         stops,
         5,
         {"40M30S", 0, 40 * 200}},
        {"stops before its suffix, end below the anchor row",
         noT,
         stops,
         50,
         {"40M30S", 0, 40 * 200}},
        {"stops before its suffix, forward only", noT, stops, 0, {"40M30S", 0, 40 * 200}},
        {"starts inside the window", window, window.substr(20), 12, {"40M", 20, 40 * 200}},
        {"deletion in a run joins across the anchor",
         "ACGTAAAAAAGCTA",
         "ACGTAAAAGCTA",
         4,
         {"4M2D8M", 0, 12 * 200 - 260 - 11}},
        {"insertion bridging the anchor",
         "ACGTCAGTTGCA",
         "ACGTCAGCCCCCTTGCA",
         7,
         {"7M5I5M", 0, 12 * 200 - 260 - 4 * 11}},
        // A joined end on the last row and a forward-region end of equal
        // score: the nearer to the main diagonal wins, an equal distance
        // goes to the last row.
        {"equal ends, last row nearer", "GGGGTTTTACGT", "ACGTAAAGGGG", 3, {"7S4M", 0, 800}},
        {"equal ends, equal distance", "GGGGTTTTACGT", "ACGTAAAAGGGG", 3, {"8S4M", 0, 800}},
        {"equal ends, forward end nearer", "GGGGTTTTACGT", "ACGTAAAAAGGGG", 3, {"4M9S", 8, 800}},
    };
    for (const Case& c : cases) {
        Matrices mx(int32_t(c.ref.size()), int32_t(c.alt.size()));
        EXPECT_EQ(anchored(c.ref, c.alt, mx, 0, 1, c.e), c.expected) << c.what;
        EXPECT_TRUE(mx.flagsClear()) << c.what;
        EXPECT_EQ(plain(c.ref, c.alt), c.expected) << c.what;
    }
}

TEST(SWAnchor, OtherStrategiesAndBrokenContractsAreRefused) {
    const std::string ref = "ACGTACGT", alt = "ACGTTACGT";
    Matrices mx(int32_t(ref.size()), int32_t(alt.size()));
    std::vector<uint32_t> cigar;
    SWAlignmentResult r(cigar);
    const SWPairwiseAlignment atStart(false, GAP_AT_START);
    try {
        atStart.alignAroundAnchor(r, ref.data(), 8, alt.data(), 9, kScores, mx.view, 0, 6, 1, 3);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Should not use overhand_strategy other than SOFTCLIP");
    }
    EXPECT_TRUE(cigar.empty());
    EXPECT_EQ(r.alignmentOffset, -1);
    EXPECT_EQ(r.score, 0);

    const SWPairwiseAlignment aligner(false, SOFTCLIP);
    struct Bad {
        int32_t n, b, J, d, e;
    };
    for (const Bad& c : {Bad{8, 0, 5, 1, 3}, Bad{8, 0, 8, 1, 0}, Bad{8, 0, 0, 1, 9},
                         Bad{1, 0, 9, 1, 0}, Bad{8, -1, 9, 1, 0}, Bad{8, 0, 9, 0, 0}}) {
        EXPECT_THROW(aligner.alignAroundAnchor(r, ref.data(), c.n, alt.data(), 9, kScores, mx.view,
                                               c.b, c.J, c.d, c.e),
                     std::invalid_argument)
            << c.n << " " << c.b << " " << c.J << " " << c.d << " " << c.e;
    }
}

}  // namespace

}  // namespace plx
