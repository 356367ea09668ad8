// The reference confidence's indel test of one block.
#include "algo/hapcall/refconfidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace plx {
namespace {

// 50 bases where no shift of 1 to 10 reproduces the first 40 from any
// position on: as aligned, every testable position is informative.
const std::string kUnique = "GCTAAAGACAATTACATAACATACACGTCAGCACGAAACTTGTTGGCCCA";

std::vector<int32_t> indelTest(const std::string& read, const std::string& reference, int32_t n,
                               const std::vector<uint8_t>& quals = {}) {
    std::vector<uint8_t> q = quals.empty() ? std::vector<uint8_t>(read.size(), 30) : quals;
    std::vector<int32_t> out(size_t(n), 7);
    std::vector<int32_t> scratch;
    isIndelInformative(read.data(), q.data(), int32_t(read.size()), reference.data(),
                       int32_t(reference.size()), n, out.data(), scratch);
    return out;
}

std::vector<bool> informative(const std::vector<int32_t>& marks) {
    std::vector<bool> out;
    for (int32_t m : marks) out.push_back(m >= 0);
    return out;
}

TEST(IsIndelInformative, LastTenComparablePositionsNeverCount) {
    const std::string read = kUnique.substr(0, 40);
    // Comparable stretch 40 (the read's rest): the first 30 positions count.
    std::vector<bool> expected(40, false);
    std::fill(expected.begin(), expected.begin() + 30, true);
    EXPECT_EQ(informative(indelTest(read, kUnique, 40)), expected);
    // A block shorter than the comparable stretch is tested over its length.
    EXPECT_EQ(informative(indelTest(read, kUnique, 12)), std::vector<bool>(12, true));
    // The reference window ending first bounds the stretch the same way.
    EXPECT_EQ(informative(indelTest(kUnique, read, 40)), expected);
    // 10 comparable bases or fewer: nothing counts.
    EXPECT_EQ(informative(indelTest(read.substr(0, 10), kUnique, 10)),
              std::vector<bool>(10, false));
    std::vector<bool> first(11, false);
    first[0] = true;
    EXPECT_EQ(informative(indelTest(read.substr(0, 11), kUnique, 11)), first);
}

TEST(IsIndelInformative, ShiftsThatFitAsWellLeavePositionsOut) {
    // A homopolymer fits any shift equally well.
    EXPECT_EQ(informative(indelTest(std::string(30, 'A'), std::string(40, 'A'), 30)),
              std::vector<bool>(30, false));
    // A tandem repeat of period 4 fits the 4- and 8-base shifts.
    std::string repeat;
    for (int i = 0; i < 12; ++i) repeat += "ACGT";
    EXPECT_EQ(informative(indelTest(repeat, repeat, 30)), std::vector<bool>(30, false));
    // An unmodelled 1-base insertion: the shifted read fits the rest from
    // every position, the alignment as given does not.
    const std::string withInsertion = kUnique.substr(0, 20) + "T" + kUnique.substr(20, 20);
    EXPECT_EQ(informative(indelTest(withInsertion, kUnique, 25)), std::vector<bool>(25, false));
    // Mismatches of quality 0 cost nothing: a read differing only there
    // still beats every shift.
    std::string read = kUnique.substr(0, 40);
    std::vector<uint8_t> quals(40, 30);
    read[5] = read[5] == 'A' ? 'C' : 'A';
    quals[5] = 0;
    EXPECT_EQ(informative(indelTest(read, kUnique, 20, quals)), std::vector<bool>(20, true));
}

}  // namespace
}  // namespace plx
