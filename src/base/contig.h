// Positions and contigs, the small types every read and reference layer
// shares.
#pragma once

#include <cstdint>
#include <string>

namespace plx {

// A 0-based position within a contig; the contig is carried separately.
using Locus = uint32_t;

// One reference sequence; it doubles as the interval covering the whole
// contig [start, start + length).
struct Contig {
    std::string name;
    Locus start = 0;
    Locus length = 0;
};

}  // namespace plx
