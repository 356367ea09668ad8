// Base alignment quality: the Phred conversion, the band, quality bounds,
// reuse of the work buffers, refusals and the spreading of error events
// over uncertain blocks. Agreement with htslib is in baq_oracle.cpp.
#include "algo/qcal/baq.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {
namespace {

struct BaqRun {
    std::vector<int32_t> state;
    std::vector<uint8_t> baq;
    bool operator==(const BaqRun&) const = default;
};

BaqRun run(BaseAlignQuality& model, const std::string& ref, const std::string& query,
           const std::vector<uint8_t>& qual) {
    BaqRun r{std::vector<int32_t>(query.size()), std::vector<uint8_t>(query.size())};
    model.computeBaq(ref.data(), int(ref.size()), query.data(), int(query.size()), qual.data(),
                     r.state.data(), r.baq.data());
    return r;
}

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// The posterior whose Phred value before truncation is v.
double posteriorOf(double v) {
    return 1. - std::exp(-(v - .499) / 4.343);
}

TEST(BaseAlignQuality, PhredOfPosterior) {
    struct Case {
        double best, sum;
        int baq;
    } cases[] = {
        {posteriorOf(30.5), 1., 30},
        {posteriorOf(100.5), 1., 100},
        {posteriorOf(101.2), 1., 99},
        {posteriorOf(2.7), 1., 4},
        {1., 1., 99},  // certain: infinite, above 100
        {0., 0., 4},   // no mass at all
        {0.5, 2., 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BaseAlignQuality::baqOfPosterior(c.best, c.sum), c.baq)
            << c.best << " / " << c.sum;
}

// Equal lengths without indels give a band half-width of 7: a read that
// matches 8 bases to the right cannot be placed there, one 6 to the right is.
TEST(BaseAlignQuality, BandOfEqualLengths) {
    std::mt19937 rng(7);
    const std::string ref = randomBases(rng, 40);
    BaseAlignQuality model;
    for (int shift : {6, 8}) {
        const std::string query = ref.substr(size_t(shift)) + randomBases(rng, size_t(shift));
        const BaqRun r = run(model, ref, query, std::vector<uint8_t>(query.size(), 30));
        for (int i = 0; i < int(query.size()); ++i) {
            if (r.state[size_t(i)] < 0) continue;
            EXPECT_LE(std::abs((r.state[size_t(i)] >> 2) - i), 7)
                << "shift " << shift << " base " << i;
        }
        if (shift == 6) {
            for (int i = 0; i < 30; ++i)
                EXPECT_EQ(r.state[size_t(i)], (i + shift) << 2) << "base " << i;
        }
    }
}

// Qualities index a 94-entry emission table: above 93 they count as 93,
// below 4 as 4, and lower case and N are read as the model says.
TEST(BaseAlignQuality, QualitiesAreBounded) {
    std::mt19937 rng(11);
    const std::string ref = randomBases(rng, 120);
    std::string query = ref.substr(10, 100);
    query[20] = query[20] == 'A' ? 'C' : 'A';
    query.erase(50, 2);
    BaseAlignQuality model;
    for (auto [high, low] : {std::pair{93, 94}, std::pair{93, 200}, std::pair{93, 255},
                             std::pair{4, 0}, std::pair{4, 3}}) {
        const BaqRun a = run(model, ref, query, std::vector<uint8_t>(query.size(), uint8_t(high)));
        const BaqRun b = run(model, ref, query, std::vector<uint8_t>(query.size(), uint8_t(low)));
        EXPECT_EQ(a, b) << "quality " << low << " against " << high;
    }
    std::string lowerRef = ref;
    for (char& c : lowerRef) c = char(std::tolower(c));
    const std::vector<uint8_t> q30(query.size(), 30);
    EXPECT_EQ(run(model, ref, query, q30), run(model, lowerRef, query, q30));
    std::string withN = query, withX = query;
    withN[5] = 'N';
    withX[5] = 'x';
    EXPECT_EQ(run(model, ref, withN, q30), run(model, ref, withX, q30));
}

// One object reused over reads of every size, and a copy of it, give what a
// fresh object gives for each read.
TEST(BaseAlignQuality, ReusedBuffersLeaveNoTrace) {
    std::mt19937 rng(3);
    BaseAlignQuality reused;
    reused.computeBaq("ACGT", 4, "ACGT", 4, std::vector<uint8_t>(4, 30).data(),
                      std::vector<int32_t>(4).data(), std::vector<uint8_t>(4).data());
    BaseAlignQuality copy(reused);
    for (int n = 0; n < 200; ++n) {
        const size_t lq = 2 + rng() % 150, lr = std::max<size_t>(1, lq + rng() % 30 - 10);
        const std::string ref = randomBases(rng, lr);
        std::string query = rng() % 2 ? ref.substr(0, std::min(lq, lr)) : randomBases(rng, lq);
        for (char& c : query)
            if (rng() % 20 == 0) c = "ACGTN"[rng() % 5];
        std::vector<uint8_t> qual(query.size());
        for (uint8_t& q : qual) q = uint8_t(rng() % 94);
        BaseAlignQuality fresh;
        const BaqRun expected = run(fresh, ref, query, qual);
        EXPECT_EQ(run(reused, ref, query, qual), expected) << "read " << n;
        EXPECT_EQ(run(copy, ref, query, qual), expected) << "read " << n;
    }
}

// A 12-base read equal to its 12-base window, quality 10, is placed base for
// base with high BAQ; operations that disagree with that placement make
// bases uncertain.
class FractionalErrors : public ::testing::Test {
  protected:
    void SetUp() override {
        std::mt19937 rng(5);
        window = randomBases(rng, 12);
        const BaqRun r = run(model, window, window, qual);
        for (int i = 0; i < 12; ++i) {
            ASSERT_EQ(r.state[size_t(i)], i << 2);
            ASSERT_GT(r.baq[size_t(i)], 10);
        }
    }
    bool spread(const std::vector<int32_t>& ops, const std::vector<int32_t>& lengths,
                int firstAligned = 0, int queryStart = 0, int queryEnd = 12,
                bool refusedFlags = false, bool windowPastEnd = false) {
        const int32_t* const events[3] = {flags[0].data(), flags[1].data(), flags[2].data()};
        return model.fractionalErrors(window.data(), 12, window.data(), qual.data(), 12, ops.data(),
                                      lengths.data(), int(ops.size()), firstAligned, queryStart,
                                      queryEnd, events, refusedFlags, windowPastEnd);
    }
    std::vector<double> errors(int event) const {
        return {model.errors(event), model.errors(event) + 12};
    }

    BaseAlignQuality model;
    std::string window;
    std::vector<uint8_t> qual = std::vector<uint8_t>(12, 10);
    std::vector<int32_t> flags[3] = {std::vector<int32_t>(12), std::vector<int32_t>(12),
                                     std::vector<int32_t>(12)};
};

TEST_F(FractionalErrors, UncertainRunsSpreadOverTheirBlocks) {
    using V = std::vector<double>;
    struct Case {
        const char* what;
        std::vector<int32_t> ops, lengths;
        int firstAligned;
        std::vector<int> mismatchAt;
        V expected;
    } cases[] = {
        // Bases 3..5 sit one to the left of where the operations put them,
        // base 6 is inserted (certain): the block is 2..6.
        {"run 3..5",
         {kBAQOpAligned, kBAQOpDeletion, kBAQOpAligned, kBAQOpInsertion, kBAQOpAligned},
         {3, 1, 3, 1, 5},
         0,
         {2, 4, 9},
         V{0, 0, .4, .4, .4, .4, .4, 0, 0, 1, 0, 0}},
        // Bases 0 and 1 placed one to the right: the block starts at 0.
        {"run from 0",
         {kBAQOpAligned, kBAQOpInsertion, kBAQOpAligned},
         {2, 1, 9},
         1,
         {1, 5},
         V{1. / 3, 1. / 3, 1. / 3, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        // Bases 9..11 misplaced up to the end: the block is 8..11.
        {"run to the end",
         {kBAQOpAligned, kBAQOpDeletion, kBAQOpAligned},
         {9, 1, 3},
         0,
         {11},
         V{0, 0, 0, 0, 0, 0, 0, 0, .25, .25, .25, .25}},
        // Operations covering 6 of 12 bases: every base is certain.
        {"short operations",
         {kBAQOpAligned, kBAQOpDeletion, kBAQOpAligned},
         {3, 1, 3},
         0,
         {4},
         V{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        for (auto& f : flags) std::fill(f.begin(), f.end(), 0);
        for (int at : c.mismatchAt) flags[0][size_t(at)] = 1;
        flags[1][11] = 1;
        ASSERT_FALSE(spread(c.ops, c.lengths, c.firstAligned)) << c.what;
        for (int b = 0; b < 12; ++b)
            EXPECT_DOUBLE_EQ(errors(0)[size_t(b)], c.expected[size_t(b)])
                << c.what << " base " << b;
        EXPECT_EQ(errors(2), V(12, 0.)) << c.what;
    }
    // The same blocks apply to every event kind.
    EXPECT_DOUBLE_EQ(errors(1)[11], 1.);
    ASSERT_FALSE(spread({kBAQOpAligned, kBAQOpDeletion, kBAQOpAligned}, {9, 1, 3}));
    EXPECT_EQ(errors(1), (V{0, 0, 0, 0, 0, 0, 0, 0, .25, .25, .25, .25}));
}

TEST_F(FractionalErrors, Refusals) {
    const std::vector<int32_t> ops{kBAQOpAligned}, lengths{12};
    struct Case {
        const char* what;
        std::vector<int32_t> ops, lengths;
        int queryStart, queryEnd;
        bool refusedFlags, windowPastEnd;
        std::string message;
    } cases[] = {
        {"read flags", ops, lengths, 0, 12, true, false, ""},
        {"window past the contig end", ops, lengths, 0, 12, false, true, ""},
        {"no aligned bases", ops, lengths, 4, 4, false, false, ""},
        {"one-base query", ops, lengths, 4, 5, false, false,
         "Warning: query length is 1. Skip this read\n"},
        {"reference gap",
         {kBAQOpAligned, kBAQOpRefGap, kBAQOpAligned},
         {6, 100, 6},
         0,
         12,
         false,
         false,
         "Error: unrecognized CIGAR operator2 -1\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(
            spread(c.ops, c.lengths, 0, c.queryStart, c.queryEnd, c.refusedFlags, c.windowPastEnd))
            << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
    }
    EXPECT_FALSE(spread(ops, lengths));
}

}  // namespace
}  // namespace plx
