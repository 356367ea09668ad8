/*
 * Tests the CRC engine over models from degree 1 to 64. The reference is bitwiseCrc, a plain
 * bit-by-bit loop; once update agrees with it, the fixture's crc helper, which wraps update,
 * becomes the yardstick for joining, extending, rebasing, writing and rolling. The fixture builds
 * a new engine for each test from the model's settings. The remaining tests fix known values of
 * the zlib model and the settings that makeEngine must refuse.
 */
#include "base/crcutil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <ostream>
#include <random>
#include <vector>

namespace plx {

namespace {

using crcutil_interface::CRC;

// An engine is given back through its own release() and not by delete, so the unique_ptr needs
// this deleter.
struct Release {
    void operator()(const CRC* crc) const { crc->release(); }
};
using EnginePtr = std::unique_ptr<CRC, Release>;

struct Model {
    const char* name;
    uint64_t polynomial;  // reflected
    size_t degree;
    // A canonical CRC is inverted, within its degree, both before and after the data; the others
    // use the register as it is.
    bool canonical;
    uint64_t start;  // the model's preset when it is not canonical
    uint64_t check;  // CRC of "123456789" from start
};

// Parity is the smallest case: with polynomial 1 and degree 1 the register is the XOR of the
// message bits. \"123456789\" has 33 one bits, an odd number, hence the check value 1.
const Model kModels[] = {
    {"Crc32Zlib", 0xEDB88320, 32, true, 0, 0xCBF43926},
    {"Crc32C", 0x82F63B78, 32, true, 0, 0xE3069283},
    {"Crc64Xz", 0xC96C5795D7870F42, 64, true, 0, 0x995DC9BBDF1939FA},
    {"Crc16Arc", 0xA001, 16, false, 0, 0xBB3D},
    {"Crc7Rohc", 0x79, 7, false, 0x7F, 0x53},
    {"Crc5Usb", 0x14, 5, true, 0, 0x19},
    {"Crc3Rohc", 0x6, 3, false, 0x7, 0x6},
    {"Parity", 0x1, 1, false, 0, 1},
};

void PrintTo(const Model& m, std::ostream* os) {
    *os << m.name;
}

// Degree 64 is handled apart because shifting a 64-bit value by 64 is undefined. Degree 5 gives (1
// << 5) - 1 = 31.
uint64_t degreeMask(size_t degree) {
    return degree == 64 ? ~uint64_t(0) : (uint64_t(1) << degree) - 1;
}

// One bit at a time, as the CRC is defined.
uint64_t bitwiseCrc(const Model& m, uint64_t start, const uint8_t* p, size_t n) {
    const uint64_t mask = m.canonical ? degreeMask(m.degree) : 0;
    uint64_t r = start ^ mask;
    for (size_t i = 0; i < n; ++i) {
        // Bits enter lowest first, which matches the reflected polynomial: the register shifts
        // right, and the polynomial is applied when the bit shifted out is 1.
        for (int bit = 0; bit < 8; ++bit) {
            r ^= (p[i] >> bit) & 1;
            r = (r & 1) ? (r >> 1) ^ m.polynomial : r >> 1;
        }
    }
    // Undoing the mask here and applying it again on entry lets a result serve as the start of the
    // next piece of the message.
    return r ^ mask;
}

std::vector<uint8_t> utilRandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

const uint8_t* utilDigits() {
    return reinterpret_cast<const uint8_t*>("123456789");
}

class CRCEngine : public testing::TestWithParam<Model> {
  protected:
    static constexpr size_t kWindow = 4;

    void SetUp() override {
        const Model& m = GetParam();
        engine_.reset(
            CRC::makeEngine(m.polynomial, 0, m.degree, m.canonical, m.start, 0, kWindow, false));
        ASSERT_NE(nullptr, engine_);
    }

    // update reads the start from value and replaces it with the result, so the copy keeps the
    // caller's start intact.
    uint64_t crc(const void* data, size_t n, uint64_t start) const {
        uint64_t value = start;
        engine_->update(data, n, &value, nullptr);
        return value;
    }
    // Masked to the degree, since a CRC value or start has no bits above it.
    uint64_t randomValue() { return rng_() & degreeMask(GetParam().degree); }

    EnginePtr engine_;
    std::mt19937_64 rng_{21};
};

TEST_P(CRCEngine, CheckValue) {
    EXPECT_EQ(GetParam().check, crc(utilDigits(), 9, GetParam().start));
}

TEST_P(CRCEngine, UpdateMatchesBitwiseAtEveryLengthAndAlignment) {
    const auto data = utilRandomBytes(4200, 22);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (size_t n : {1023, 1024, 1025, 1500, 4099}) lengths.push_back(n);
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t n : lengths) {
            const uint64_t start = randomValue();
            const uint8_t* p = data.data() + offset;
            ASSERT_EQ(bitwiseCrc(GetParam(), start, p, n), crc(p, n, start))
                << std::hex << "start " << start << std::dec << ", offset " << offset << ", length "
                << n;
        }
    }
}

TEST_P(CRCEngine, ValueAlgebra) {
    const auto data = utilRandomBytes(3000, 23);
    const std::vector<uint8_t> zeros(2000, 0);
    // Splits 0 and 3000 leave one side empty, so joining must also work with a part of no bytes.
    for (size_t split : {0, 1, 7, 31, 100, 1500, 3000}) {
        uint64_t joined = crc(data.data(), split, 0);
        // joined enters as the CRC of the first part and leaves as that of both. Only the second
        // part's CRC and length are passed, not its bytes.
        engine_->joinCrc(crc(data.data() + split, data.size() - split, 0), 0, data.size() - split,
                         &joined, nullptr);
        EXPECT_EQ(crc(data.data(), data.size(), 0), joined) << "join at " << split;
    }
    for (size_t n : {0, 1, 3, 8, 100, 2000}) {
        const uint64_t start = randomValue();
        uint64_t extended = start;
        engine_->extendByZeros(n, &extended, nullptr);
        EXPECT_EQ(crc(zeros.data(), n, start), extended) << "zeros " << n;

        const uint64_t otherStart = randomValue();
        uint64_t rebased = crc(data.data(), n, start);
        // Turns the CRC computed from start into the one that otherStart would have given, knowing
        // only the length n and not the data.
        engine_->rebaseStart(start, 0, otherStart, 0, n, &rebased, nullptr);
        EXPECT_EQ(crc(data.data(), n, otherStart), rebased) << "rebase over " << n;
    }
}

TEST_P(CRCEngine, WrittenBytesReachTargetAndResidue) {
    // Rounds the degree up to whole bytes: 3 and 7 bits take one byte, 16 bits two, 64 bits eight.
    const size_t crcBytes = (GetParam().degree + 7) / 8;
    for (size_t n : {0, 5, 64}) {
        auto message = utilRandomBytes(n, unsigned(24 + n));
        const uint64_t messageCrc = crc(message.data(), n, 0);
        const size_t size = message.size();

        // One byte more than the CRC needs; it must still hold 0xA5 after each write.
        message.resize(size + crcBytes + 1, 0xA5);
        ASSERT_EQ(crcBytes, engine_->writeCrc(message.data() + size, messageCrc, 0));
        EXPECT_EQ(0xA5, message.back()) << "writes only its bytes";
        uint64_t residue;
        engine_->residueValue(&residue, nullptr);
        // A message followed by its own CRC has a CRC that does not depend on the message. This
        // constant is the residue.
        EXPECT_EQ(residue, crc(message.data(), size + crcBytes, 0));

        const uint64_t target = randomValue();
        // Overwrites the CRC bytes from the step above with bytes that bring the CRC of the whole
        // message to the chosen target.
        ASSERT_EQ(crcBytes,
                  engine_->writeComplement(message.data() + size, messageCrc, 0, target, 0));
        EXPECT_EQ(0xA5, message.back()) << "writes only its bytes";
        EXPECT_EQ(target, crc(message.data(), size + crcBytes, 0)) << "message of " << n;
    }
}

TEST_P(CRCEngine, RollingReproducesEveryWindow) {
    const auto data = utilRandomBytes(300, 25);
    const Model& m = GetParam();
    struct Setting {
        size_t window;
        uint64_t start;
    };
    // The start is a setting of the rolling engine, as each window's CRC counts from it. The
    // comparison below passes the same start to update.
    const Setting settings[] = {{kWindow, m.start}, {1, randomValue()}, {13, randomValue()}};
    for (const Setting& s : settings) {
        EnginePtr rolling(
            CRC::makeEngine(m.polynomial, 0, m.degree, m.canonical, s.start, 0, s.window, false));
        ASSERT_NE(nullptr, rolling);
        uint64_t value;
        rolling->rollFirst(data.data(), &value, nullptr);
        for (size_t i = 0;; ++i) {
            ASSERT_EQ(crc(data.data() + i, s.window, s.start), value)
                << "window " << s.window << " at " << i;
            // Leaves after the last window is checked and before rollByte would read past the
            // data. With 300 bytes and a window of 13, the last i is 287.
            if (i + s.window == data.size()) break;
            rolling->rollByte(data[i], data[i + s.window], &value, nullptr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CRCEngine, testing::ValuesIn(kModels),
                         [](const auto& info) { return info.param.name; });

TEST(CrcEngineZlib, SettingsResidueAndAgreementWithZlib) {
    const void* raw = nullptr;
    EnginePtr engine(CRC::makeEngine(0xEDB88320, 0, 32, true, 0, 0, 4, true, &raw));
    ASSERT_NE(nullptr, engine);
    EXPECT_NE(nullptr, raw);

    // Both halves begin at 1, so the zero checks on hi pass only if the engine writes the high
    // half too.
    uint64_t lo = 1, hi = 1;
    engine->residueValue(&lo, &hi);
    EXPECT_EQ(0x2144DF1Cu, lo);
    EXPECT_EQ(0u, hi);
    engine->polynomialValue(&lo, &hi);
    EXPECT_EQ(0xEDB88320u, lo);
    EXPECT_EQ(0u, hi);
    engine->canonValue(&lo, &hi);
    EXPECT_EQ(0xFFFFFFFFu, lo);
    EXPECT_EQ(32u, engine->degreeBits());
    EXPECT_EQ(4u, engine->rollWindow());

    const auto data = utilRandomBytes(70000, 26);
    uint64_t value = 0x9BE3E0A3;
    engine->update(data.data() + 3, 65280, &value, &hi);
    EXPECT_EQ(crc32(0x9BE3E0A3, data.data() + 3, 65280), value);
    EXPECT_EQ(0u, hi);

    uint64_t checksum, again;
    engine->tableChecksum(&checksum, nullptr);
    engine->tableChecksum(&again, nullptr);
    EXPECT_EQ(checksum, again);
}

// Each refused row breaks one setting, while the accepted rows use the full width of their degree,
// so a limit that is too strict fails as well.
TEST(CrcEngineFactory, RejectsInvalidSettings) {
    struct Case {
        const char* what;
        uint64_t polyLo, polyHi;
        size_t degree;
        uint64_t startLo, startHi;
        bool valid;
    };
    const Case cases[] = {
        {"degree 0", 0x1, 0, 0, 0, 0, false},
        {"degree 129", 0xEDB88320, 0, 129, 0, 0, false},
        {"degree 65, not built", 0xEDB88320, 0, 65, 0, 0, false},
        {"polynomial wider than degree 32", 0x1EDB88320, 0, 32, 0, 0, false},
        {"polynomial with a high half", 0xEDB88320, 1, 32, 0, 0, false},
        {"start wider than degree 32", 0xEDB88320, 0, 32, 0x100000000, 0, false},
        {"start with a high half", 0xEDB88320, 0, 32, 0, 1, false},
        {"degree 64, high half", 0xC96C5795D7870F42, 1, 64, 0, 0, false},
        {"degree 32", 0xEDB88320, 0, 32, 0xFFFFFFFF, 0, true},
        {"degree 64, full width", 0xC96C5795D7870F42, 0, 64, ~uint64_t(0), 0, true},
        {"degree 1", 0x1, 0, 1, 1, 0, true},
    };
    for (const Case& c : cases) {
        // A refused setting yields null, on which unique_ptr does not call the deleter.
        EnginePtr engine(
            CRC::makeEngine(c.polyLo, c.polyHi, c.degree, true, c.startLo, c.startHi, 4, false));
        EXPECT_EQ(c.valid, engine != nullptr) << c.what;
    }
}

}  // namespace

}  // namespace plx
