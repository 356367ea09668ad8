/*
 * Compares the CRC-32 routines with zlib: the folding kernel, the table engine and the dispatcher
 * that picks between computations. Tables of named function pointers give the routines a common
 * signature, so one parameterized test body covers a whole group. One group starts from 0; the
 * other continues a running value, which the folding kernel's interface does not take. Separate
 * tests cover empty input, reads outside the buffer and the choice of processor features.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <ostream>
#include <random>
#include <vector>

namespace plx {

namespace {

const unsigned char* digits() {
    return reinterpret_cast<const unsigned char*>("123456789");
}

// The fixed seed makes the bytes the same on each run, so a failing offset and length can be
// reproduced.
std::vector<unsigned char> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

unsigned long zlibCrc(unsigned long crc, const unsigned char* p, size_t n) {
    return crc32(crc, p, uInt(n));
}

// Each length up to 200 reaches the short-input and leftover-byte cases; the longer ones sit on
// and around larger block sizes, up to 65280.
std::vector<size_t> testLengths() {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (size_t n : {1023, 1024, 1025, 1031, 4096, 4099, 10007, 65280}) lengths.push_back(n);
    return lengths;
}

// Each computation of a checksum started from 0, forced in turn.
struct FromZero {
    const char* name;
    // Set for rows that run the folding instructions, so that SetUp can skip them where the
    // processor lacks them.
    bool needsFold;
    unsigned long (*crc)(const unsigned char*, size_t);
};

const FromZero kFromZero[] = {
    {"FoldKernel", true,
     [](const unsigned char* p, size_t n) -> unsigned long { return crc32_pclmul_fold(p, n); }},
    {"Engine", false, [](const unsigned char* p, size_t n) { return crc32_crcutil(0, p, int(n)); }},
    {"DispatchWithFold", true,
     [](const unsigned char* p, size_t n) { return crc32_dispatch_with(true, 0, p, int(n)); }},
    {"DispatchWithoutFold", false,
     [](const unsigned char* p, size_t n) { return crc32_dispatch_with(false, 0, p, int(n)); }},
};

// GoogleTest finds this by argument lookup and prints the row's name in failures instead of its
// raw bytes.
void PrintTo(const FromZero& path, std::ostream* os) {
    *os << path.name;
}

class Crc32FromZero : public testing::TestWithParam<FromZero> {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, which would otherwise execute
        // instructions the processor does not have.
        if (GetParam().needsFold && !crcFoldSupported) {
            GTEST_SKIP() << "processor lacks the folding instructions";
        }
    }
};

TEST_P(Crc32FromZero, CheckValue) {
    EXPECT_EQ(0xCBF43926u, GetParam().crc(digits(), 9));
}

TEST_P(Crc32FromZero, MatchesZlibAtEveryLengthAndAlignment) {
    // The 16 spare bytes keep the largest case inside the buffer: offset 15 plus length 65280 ends
    // at 65295 of 65296.
    const auto data = randomBytes(65280 + 16, 11);
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t n : testLengths()) {
            const unsigned char* p = data.data() + offset;
            ASSERT_EQ(zlibCrc(0, p, n), GetParam().crc(p, n))
                << "offset " << offset << ", length " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32FromZero, testing::ValuesIn(kFromZero),
                         [](const auto& info) { return info.param.name; });

// Each computation that continues a running value.
struct Continued {
    const char* name;
    unsigned long (*crc)(unsigned long, const unsigned char*, size_t);
};

const Continued kContinued[] = {
    {"Engine",
     [](unsigned long c, const unsigned char* p, size_t n) { return crc32_crcutil(c, p, int(n)); }},
    {"DispatchWithFold", [](unsigned long c, const unsigned char* p,
                            size_t n) { return crc32_dispatch_with(true, c, p, int(n)); }},
    {"DispatchWithoutFold", [](unsigned long c, const unsigned char* p,
                               size_t n) { return crc32_dispatch_with(false, c, p, int(n)); }},
    {"Dispatch", [](unsigned long c, const unsigned char* p,
                    size_t n) { return crc32_dispatch(c, p, int(n)); }},
};

void PrintTo(const Continued& path, std::ostream* os) {
    *os << path.name;
}

class Crc32Continued : public testing::TestWithParam<Continued> {};

TEST_P(Crc32Continued, CheckValue) {
    // 0x9BE3E0A3 is the CRC of "1234".
    EXPECT_EQ(0xCBF43926u, GetParam().crc(0x9BE3E0A3, digits() + 4, 5));
}

TEST_P(Crc32Continued, MatchesZlibAtEveryLengthAndAlignment) {
    // Room for the largest offset, the prefix and the longest input: 15 + 7 + 65280 = 65302 of
    // 65312 bytes.
    const auto data = randomBytes(65280 + 32, 12);
    for (size_t offset = 0; offset < 16; ++offset) {
        // A seven-byte prefix gives a non-zero running value.
        const unsigned long start = zlibCrc(0, data.data() + offset, 7);
        const unsigned char* p = data.data() + offset + 7;
        for (size_t n : testLengths()) {
            ASSERT_EQ(zlibCrc(start, p, n), GetParam().crc(start, p, n))
                << "offset " << offset << ", length " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32Continued, testing::ValuesIn(kContinued),
                         [](const auto& info) { return info.param.name; });

// A null pointer asks zlib for the initial value, so the result is 0 whatever running value is
// passed. A valid pointer with length 0 must hand the running value back unchanged.
TEST(Crc32, EmptyInputFollowsZlib) {
    const unsigned char byte = 0x5A;
    for (bool fold : {false, true}) {
        EXPECT_EQ(0u, crc32_dispatch_with(fold, 0, nullptr, 0)) << fold;
        EXPECT_EQ(0u, crc32_dispatch_with(fold, 0x12345678, nullptr, 0)) << fold;
        EXPECT_EQ(0u, crc32_dispatch_with(fold, 0, &byte, 0)) << fold;
        EXPECT_EQ(0x12345678u, crc32_dispatch_with(fold, 0x12345678, &byte, 0)) << fold;
    }
    EXPECT_EQ(0u, crc32_dispatch(0, nullptr, 0));
}

// The kernel must read exactly its input: place it against inaccessible pages
// on either side.
TEST(Crc32, FoldKernelReadsOnlyItsInput) {
    if (!crcFoldSupported) GTEST_SKIP() << "processor lacks the folding instructions";
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Three pages in a row: the input goes into the middle one and the outer two lose all access
    // below, so a read even one byte outside faults.
    void* map = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, map);
    auto* base = static_cast<unsigned char*>(map);
    const auto fill = randomBytes(page, 13);
    std::memcpy(base + page, fill.data(), page);
    ASSERT_EQ(0, mprotect(base, page, PROT_NONE));
    ASSERT_EQ(0, mprotect(base + 2 * page, page, PROT_NONE));
    const unsigned char* first = base + page;
    const unsigned char* last = base + 2 * page;
    // Inputs that end at the upper guard page catch reads past the end, and those that begin right
    // after the lower one catch reads before the start. At n = 0 the end pointer itself lies in
    // the guard page, so nothing may be read.
    for (size_t n = 0; n <= 200; ++n) {
        EXPECT_EQ(zlibCrc(0, last - n, n), crc32_pclmul_fold(last - n, n)) << "at end, " << n;
        EXPECT_EQ(zlibCrc(0, first, n), crc32_pclmul_fold(first, n)) << "at start, " << n;
    }
    munmap(map, 3 * page);
}

TEST(Crc32, FoldNeedsAllItsInstructions) {
    constexpr uint32_t kPclmul = 1u << 1, kSsse3 = 1u << 9, kSSE41 = 1u << 19, kAes = 1u << 25;
    constexpr uint32_t kAll = kPclmul | kSsse3 | kSSE41 | kAes;
    struct Case {
        // The highest leaf the processor reports. At 0 there is no leaf 1, so the feature bits
        // must not count even when all are set.
        uint32_t maxLeaf, ecx;
        bool supported;
    };
    // Four rows clear one required bit each, so dropping any single check from the function makes
    // a row fail.
    const Case cases[] = {
        {1, kAll, true},
        {0x16, 0xFFFFFFFF, true},
        {0, kAll, false},
        {1, kAll & ~kPclmul, false},
        {1, kAll & ~kSsse3, false},
        {1, kAll & ~kSSE41, false},
        {1, kAll & ~kAes, false},
        {1, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.supported, crcFoldSupportedFor(c.maxLeaf, c.ecx))
            << std::hex << "max leaf " << c.maxLeaf << ", ecx " << c.ecx;
    }
}

}  // namespace

}  // namespace plx
