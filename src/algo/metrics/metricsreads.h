// What the per-read metrics test on a read: the SAM flag bits they filter
// on, the no-call letters, and which quality bytes are qualities.
#pragma once

#include <cstdint>

namespace plx::metricsreads {

enum : uint16_t {
    kPaired = 0x1,
    kUnmapped = 0x4,
    kMateUnmapped = 0x8,
    kReverse = 0x10,
    kMateReverse = 0x20,
    kFirstOfPair = 0x40,
    kSecondOfPair = 0x80,
    kSecondary = 0x100,
    kQcFail = 0x200,
    kDuplicate = 0x400,
    kSupplementary = 0x800,
};

// Counters indexed by quality value; a byte at or above this is no quality
// (255 marks a record stored without qualities).
inline constexpr int kQualityBins = 128;

inline bool isQuality(uint8_t q) {
    return q < kQualityBins;
}

inline bool isNoCall(char base) {
    return base == 'N' || base == 'n' || base == '.';
}

}  // namespace plx::metricsreads
