// Table-driven engine for reflected (least significant bit first) CRCs, with
// the algebra of CRC values and a rolling CRC over a fixed window. Callers see
// only the abstract interface; the tables and kernels stay in crcutil.cpp.
//
// Values wider than 64 bits travel as a low half and an optional high half;
// every `hi` pointer below may be null.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plx {

namespace crcutil_interface {

class CRC {
  public:
    // Frees the instance together with the allocation that holds it. The only
    // way to dispose of an instance.
    virtual void release() const = 0;

    virtual void polynomialValue(uint64_t* lo, uint64_t* hi) const = 0;
    virtual size_t degreeBits() const = 0;
    // The mask XORed into the register before and after each computation.
    virtual void canonValue(uint64_t* lo, uint64_t* hi) const = 0;
    virtual void rollSeed(uint64_t* lo, uint64_t* hi) const = 0;
    virtual size_t rollWindow() const = 0;
    // CRC of the instance's own tables and fields, to detect corrupted memory;
    // meaningful only within one process.
    virtual void tableChecksum(uint64_t* lo, uint64_t* hi) const = 0;

    // Continues the CRC in *lo/*hi over the bytes.
    virtual void update(const void* data, size_t bytes, uint64_t* lo, uint64_t* hi) const = 0;

    // CRC of the first rollWindow() bytes of data, continuing the rolling seed.
    virtual void rollFirst(const void* data, uint64_t* lo, uint64_t* hi) const = 0;
    // Given the CRC of the window starting with byteOut, the CRC of the window
    // moved on by one byte to end with byteIn.
    virtual void rollByte(size_t byteOut, size_t byteIn, uint64_t* lo, uint64_t* hi) const = 0;

    // The CRC continued over `bytes` zero bytes.
    virtual void extendByZeros(size_t bytes, uint64_t* lo, uint64_t* hi) const = 0;
    // Turns the CRC of `bytes` bytes computed from start value A into the CRC
    // of the same bytes computed from start value B.
    virtual void rebaseStart(uint64_t startALo, uint64_t startAHi, uint64_t startBLo,
                             uint64_t startBHi, size_t bytes, uint64_t* lo, uint64_t* hi) const = 0;
    // *lo/*hi holds the CRC of A; becomes the CRC of A followed by B.
    virtual void joinCrc(uint64_t crcBLo, uint64_t crcBHi, size_t bytesB, uint64_t* lo,
                         uint64_t* hi) const = 0;

    // Writes the bytes that, appended to a message with CRC `message`, give
    // the CRC `target`. Returns the number of bytes written.
    virtual size_t writeComplement(void* buffer, uint64_t messageLo, uint64_t messageHi,
                                   uint64_t targetLo, uint64_t targetHi) const = 0;
    // Writes the CRC, least significant byte first. Returns the byte count.
    virtual size_t writeCrc(void* buffer, uint64_t crcLo, uint64_t crcHi) const = 0;
    // CRC of any message followed by its own CRC as written by writeCrc.
    virtual void residueValue(uint64_t* lo, uint64_t* hi) const = 0;

    // A new engine, or null when the parameters are invalid: degree 0 or
    // above 64, a polynomial or rolling start value with bits at or above the
    // degree. The SSE4.2 flag is accepted for callers that probe it but does
    // not change the engine. The raw allocation holding the instance is also
    // stored through allocatedMemory when it is not null.
    static CRC* makeEngine(uint64_t polyLo, uint64_t polyHi, size_t degree, bool canonical,
                           uint64_t rollStartLo, uint64_t rollStartHi, size_t rollWindowBytes,
                           bool useSSE42, const void** allocatedMemory = nullptr);

  protected:
    // Instances live in memory placed by makeEngine; release() disposes of them.
    virtual ~CRC() = default;
};

}  // namespace crcutil_interface

}  // namespace plx
