#include "base/crcutil.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <new>
#include <utility>

namespace plx {

namespace crcutil {

static_assert(std::endian::native == std::endian::little, "words are read little-endian");

// Table-driven CRC of a reflected polynomial. A value of degree d holds the
// coefficient of x^0 in bit d-1 and that of x^(d-1) in bit 0, so multiplying
// by x is a right shift and reduction XORs in the polynomial.
//
// Only the instantiation with 64-bit values and four streams is built: the
// 128-bit variant (degrees 65 to 128) would serve no caller, so the factory
// returns null for those degrees.
template <typename Crc, typename TableEntry, typename Word, int kStride>
class GenericCrc {
  public:
    GenericCrc(Crc polynomial, size_t degree, bool canonical);

    // CRC of the bytes continuing start.
    Crc crcMultiword(const void* data, size_t bytes, Crc start) const;

    // a * b mod P.
    Crc multiply(Crc a, Crc b) const;
    // x^(8 * bytes) mod P.
    Crc xPowBytes(size_t bytes) const;

    Crc polynomial() const { return polynomial_; }
    Crc canonMask() const { return canonMask_; }
    Crc one() const { return one_; }
    Crc xPowMinusW() const { return xPowMinusW_; }
    Crc residue() const { return residue_; }
    size_t crcBytes() const { return crcBytes_; }
    size_t degree() const { return degree_; }
    const TableEntry* byteTable() const { return wordTables_[7]; }
    const void* tables() const { return strideTables_; }
    // The tables and fields, as one memory image for checksumming.
    size_t imageBytes() const {
        return reinterpret_cast<const char*>(&canonical_ + 1) - reinterpret_cast<const char*>(this);
    }

  private:
    static constexpr size_t kWordBytes = sizeof(Word);
    static constexpr size_t kGroupBytes = kWordBytes * kStride;

    Crc mulX(Crc v) const { return (v >> 1) ^ normalize_[v & 1]; }
    Crc byteStep(Crc r, uint8_t b) const { return (r >> 8) ^ byteTable()[(r ^ b) & 0xFF]; }
    // The register after the 8 bytes of w, starting from 0.
    Crc wordStep(Word w) const {
        Crc r = 0;
        for (size_t k = 0; k < kWordBytes; ++k) r ^= wordTables_[k][(w >> (8 * k)) & 0xFF];
        return r;
    }
    // As wordStep, followed by the other streams' words of a group as zeros.
    Crc strideStep(Word w) const {
        Crc r = 0;
        for (size_t k = 0; k < kWordBytes; ++k) r ^= strideTables_[k][(w >> (8 * k)) & 0xFF];
        return r;
    }
    static Word loadWord(const uint8_t* p) {
        Word w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }

    TableEntry strideTables_[kWordBytes][256];
    TableEntry wordTables_[kWordBytes][256];
    Crc canonMask_;
    Crc powersTable_[64];  // x^(2^i) mod P
    Crc polynomial_;
    Crc one_;
    Crc xPowMinusW_;
    Crc residue_;
    Crc normalize_[2];
    size_t crcBytes_;
    size_t degree_;
    bool canonical_;
};

template <typename Crc, typename TableEntry, typename Word, int kStride>
GenericCrc<Crc, TableEntry, Word, kStride>::GenericCrc(Crc polynomial, size_t degree,
                                                       bool canonical) {
    crcBytes_ = (degree + 7) / 8;
    degree_ = degree;
    one_ = Crc(1) << (degree - 1);
    polynomial_ = polynomial;
    normalize_[0] = 0;
    normalize_[1] = polynomial;
    canonMask_ = canonical ? (one_ | (one_ - 1)) : 0;
    canonical_ = canonical;

    powersTable_[0] = mulX(one_);
    for (size_t i = 1; i < 64; ++i)
        powersTable_[i] = multiply(powersTable_[i - 1], powersTable_[i - 1]);

    // x^-1 = (P + 1) / x exists when P has a constant term; without one no
    // appended bytes can reach an arbitrary target and the value stays 0.
    const size_t w = 8 * crcBytes_;
    xPowMinusW_ = 0;
    if (polynomial & one_) {
        Crc xInverse = ((polynomial ^ one_) << 1) | 1;
        Crc power = one_;
        for (size_t i = 0; i < w; ++i) power = multiply(power, xInverse);
        xPowMinusW_ = power;
    }
    residue_ = multiply(canonMask_, xPowBytes(crcBytes_) ^ one_);

    TableEntry* bytes = wordTables_[kWordBytes - 1];
    for (size_t b = 0; b < 256; ++b) {
        Crc r = b;
        for (int bit = 0; bit < 8; ++bit) r = mulX(r);
        bytes[b] = r;
    }
    auto zeroBytes = [&](Crc r, size_t n) {
        for (size_t i = 0; i < n; ++i) r = (r >> 8) ^ bytes[r & 0xFF];
        return r;
    };
    for (size_t k = 0; k < kWordBytes; ++k) {
        for (size_t b = 0; b < 256; ++b) {
            wordTables_[k][b] = zeroBytes(bytes[b], kWordBytes - 1 - k);
            strideTables_[k][b] = zeroBytes(bytes[b], kGroupBytes - 1 - k);
        }
    }
}

template <typename Crc, typename TableEntry, typename Word, int kStride>
Crc GenericCrc<Crc, TableEntry, Word, kStride>::multiply(Crc a, Crc b) const {
    if (a == 0 || b == 0) return 0;
    // The walk over a ends at its lowest set bit: walk the operand whose
    // lowest set bit is higher.
    if ((a & (~a + 1)) < (b & (~b + 1))) std::swap(a, b);
    Crc product = 0;
    for (Crc bit = one_; a != 0; bit >>= 1) {
        if (a & bit) {
            product ^= b;
            a ^= bit;
        }
        b = mulX(b);
    }
    return product;
}

template <typename Crc, typename TableEntry, typename Word, int kStride>
Crc GenericCrc<Crc, TableEntry, Word, kStride>::xPowBytes(size_t bytes) const {
    Crc result = one_;
    // 8 * bytes: the table index starts at 3.
    for (size_t i = 3; bytes != 0 && i < 64; ++i, bytes >>= 1) {
        if (bytes & 1) result = multiply(result, powersTable_[i]);
    }
    return result;
}

template <typename Crc, typename TableEntry, typename Word, int kStride>
Crc GenericCrc<Crc, TableEntry, Word, kStride>::crcMultiword(const void* data, size_t bytes,
                                                             Crc start) const {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint8_t* const end = p + bytes;
    Crc r = start ^ canonMask_;

    // Short inputs go word by word; longer ones run kStride independent
    // streams so that the table look-ups of one word overlap those of the
    // others.
    if (bytes >= 6 * kWordBytes) {
        if (bytes > 1024) {
            while (reinterpret_cast<uintptr_t>(p) % kWordBytes != 0) r = byteStep(r, *p++);
        }
        if (size_t(end - p) >= 2 * kGroupBytes) {
            Crc acc[kStride] = {};
            acc[0] = r;
            do {
                for (int j = 0; j < kStride; ++j) {
                    acc[j] = strideStep(loadWord(p + j * kWordBytes) ^ Word(acc[j]));
                }
                p += kGroupBytes;
            } while (size_t(end - p) >= 2 * kGroupBytes);
            // Each accumulator stands at the start of its stream's word in
            // this last group: fold them into one register in stream order.
            r = 0;
            for (int j = 0; j < kStride; ++j) {
                r = wordStep(loadWord(p + j * kWordBytes) ^ Word(acc[j] ^ r));
            }
            p += kGroupBytes;
        }
    }
    for (; size_t(end - p) >= kWordBytes; p += kWordBytes) r = wordStep(loadWord(p) ^ Word(r));
    while (p < end) r = byteStep(r, *p++);
    return r ^ canonMask_;
}

// CRC over a window of fixed length that moves along a buffer one byte at a
// time.
template <typename Engine>
class RollingCrc {
  public:
    using Crc = decltype(std::declval<Engine>().polynomial());

    RollingCrc(const Engine& engine, size_t windowBytes, Crc startValue);

    Crc first(const void* data) const {
        return engine_->crcMultiword(data, windowBytes_, startValue_);
    }
    Crc roll(uint8_t byteOut, uint8_t byteIn, Crc value) const {
        return (value >> 8) ^ outTable_[byteOut] ^ inTable_[(value ^ byteIn) & 0xFF];
    }
    Crc startValue() const { return startValue_; }
    size_t windowBytes() const { return windowBytes_; }
    size_t imageBytes() const {
        return reinterpret_cast<const char*>(&windowBytes_ + 1) -
               reinterpret_cast<const char*>(this);
    }

  private:
    Crc inTable_[256];
    Crc outTable_[256];
    Crc startValue_;
    const Engine* engine_;
    size_t windowBytes_;
};

template <typename Engine>
RollingCrc<Engine>::RollingCrc(const Engine& engine, size_t windowBytes, Crc startValue)
    : startValue_(startValue), engine_(&engine), windowBytes_(windowBytes) {
    // Removing the byte that leaves must also undo its share of the start
    // value and of the canonical mask, both of which shifted along with it.
    const Crc c = engine.canonMask();
    const Crc xWindow = engine.xPowBytes(windowBytes);
    const Crc xByte = engine.xPowBytes(1);
    const Crc startShare =
        engine.multiply(startValue ^ c, engine.multiply(xWindow, xByte) ^ xWindow);
    const Crc canonShare = c ^ engine.multiply(c, xByte);
    for (size_t b = 0; b < 256; ++b) {
        inTable_[b] = engine.byteTable()[b];
        outTable_[b] = engine.multiply(engine.byteTable()[b], xWindow) ^ startShare ^ canonShare;
    }
}

}  // namespace crcutil

namespace crcutil_interface {

namespace {

// Values of the 64-bit variant travel in the low half only.
void putValue(uint64_t value, uint64_t* lo, uint64_t* hi) {
    *lo = value;
    if (hi) *hi = 0;
}

template <typename Engine, typename Rolling>
class Implementation final : public CRC {
  public:
    using Crc = uint64_t;

    Implementation(Crc polynomial, size_t degree, bool canonical, Crc rollStart, size_t windowBytes)
        : engine_(polynomial, degree, canonical), rolling_(engine_, windowBytes, rollStart) {}

    // Builds an instance whose tables start on a page boundary, with the raw
    // allocation's address in the 8 bytes before it.
    static CRC* create(Crc polynomial, size_t degree, bool canonical, Crc rollStart,
                       size_t windowBytes, const void** allocatedMemory);

    void release() const override {
        void* raw;
        std::memcpy(&raw, reinterpret_cast<const char*>(this) - sizeof raw, sizeof raw);
        const_cast<Implementation*>(this)->~Implementation();
        ::operator delete(raw);
    }

    void polynomialValue(uint64_t* lo, uint64_t* hi) const override {
        putValue(engine_.polynomial(), lo, hi);
    }
    size_t degreeBits() const override { return engine_.degree(); }
    void canonValue(uint64_t* lo, uint64_t* hi) const override {
        putValue(engine_.canonMask(), lo, hi);
    }
    void rollSeed(uint64_t* lo, uint64_t* hi) const override {
        putValue(rolling_.startValue(), lo, hi);
    }
    size_t rollWindow() const override { return rolling_.windowBytes(); }

    void tableChecksum(uint64_t* lo, uint64_t* hi) const override {
        Crc crc = engine_.crcMultiword(&engine_, engine_.imageBytes(), 0);
        crc = engine_.crcMultiword(&rolling_, rolling_.imageBytes(), crc);
        putValue(crc, lo, hi);
    }

    void update(const void* data, size_t bytes, uint64_t* lo, uint64_t* hi) const override {
        putValue(engine_.crcMultiword(data, bytes, *lo), lo, hi);
    }

    void rollFirst(const void* data, uint64_t* lo, uint64_t* hi) const override {
        putValue(rolling_.first(data), lo, hi);
    }
    void rollByte(size_t byteOut, size_t byteIn, uint64_t* lo, uint64_t* hi) const override {
        putValue(rolling_.roll(uint8_t(byteOut), uint8_t(byteIn), *lo), lo, hi);
    }

    void extendByZeros(size_t bytes, uint64_t* lo, uint64_t* hi) const override {
        const Crc c = engine_.canonMask();
        putValue(c ^ engine_.multiply(*lo ^ c, engine_.xPowBytes(bytes)), lo, hi);
    }
    void rebaseStart(uint64_t startALo, uint64_t, uint64_t startBLo, uint64_t, size_t bytes,
                     uint64_t* lo, uint64_t* hi) const override {
        putValue(*lo ^ engine_.multiply(startALo ^ startBLo, engine_.xPowBytes(bytes)), lo, hi);
    }
    void joinCrc(uint64_t crcBLo, uint64_t, size_t bytesB, uint64_t* lo,
                 uint64_t* hi) const override {
        putValue(crcBLo ^ engine_.multiply(*lo, engine_.xPowBytes(bytesB)), lo, hi);
    }

    size_t writeComplement(void* buffer, uint64_t messageLo, uint64_t, uint64_t targetLo,
                           uint64_t) const override {
        const Crc c = engine_.canonMask();
        return writeBytes(buffer,
                          (messageLo ^ c) ^ engine_.multiply(targetLo ^ c, engine_.xPowMinusW()));
    }
    size_t writeCrc(void* buffer, uint64_t crcLo, uint64_t) const override {
        return writeBytes(buffer, crcLo);
    }
    void residueValue(uint64_t* lo, uint64_t* hi) const override {
        putValue(engine_.residue(), lo, hi);
    }

  private:
    size_t writeBytes(void* buffer, Crc value) const {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < engine_.crcBytes(); ++i) out[i] = uint8_t(value >> (8 * i));
        return engine_.crcBytes();
    }

    Engine engine_;
    Rolling rolling_;
};

template <typename Engine, typename Rolling>
CRC* Implementation<Engine, Rolling>::create(Crc polynomial, size_t degree, bool canonical,
                                             Crc rollStart, size_t windowBytes,
                                             const void** allocatedMemory) {
    constexpr uintptr_t kTableAlignment = 4096;
    // The engine follows the vtable pointer (Itanium C++ ABI).
    constexpr size_t kEngineOffset =
        (sizeof(void*) + alignof(Engine) - 1) / alignof(Engine) * alignof(Engine);
    constexpr size_t kRawBytes = sizeof(void*) + kTableAlignment - 1 + sizeof(Implementation);

    char* raw = static_cast<char*>(::operator new(kRawBytes));
    const uintptr_t earliestTables =
        reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + kEngineOffset;
    const uintptr_t tables = (earliestTables + kTableAlignment - 1) & ~(kTableAlignment - 1);
    char* at = raw + (tables - kEngineOffset - reinterpret_cast<uintptr_t>(raw));
    std::memcpy(at - sizeof raw, &raw, sizeof raw);
    auto* instance = new (at) Implementation(polynomial, degree, canonical, rollStart, windowBytes);
    assert(reinterpret_cast<uintptr_t>(instance->engine_.tables()) % kTableAlignment == 0);
    if (allocatedMemory) *allocatedMemory = raw;
    return instance;
}

using Engine64 = crcutil::GenericCrc<uint64_t, uint64_t, uint64_t, 4>;
using Implementation64 = Implementation<Engine64, crcutil::RollingCrc<Engine64>>;

}  // namespace

CRC* CRC::makeEngine(uint64_t polyLo, uint64_t polyHi, size_t degree, bool canonical,
                     uint64_t rollStartLo, uint64_t rollStartHi, size_t rollWindowBytes,
                     bool /*useSSE42*/, const void** allocatedMemory) {
    // Degrees 65 to 128 would need the 128-bit variant, which is not built.
    if (degree == 0 || degree > 64) return nullptr;
    if (polyHi != 0 || rollStartHi != 0) return nullptr;
    if (degree < 64 && ((polyLo >> degree) != 0 || (rollStartLo >> degree) != 0)) return nullptr;
    return Implementation64::create(polyLo, degree, canonical, rollStartLo, rollWindowBytes,
                                    allocatedMemory);
}

}  // namespace crcutil_interface

}  // namespace plx
