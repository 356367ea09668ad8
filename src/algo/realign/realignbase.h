// What every part of the realigner reads: the debug mask of its traces and
// the base code table of its mismatch scoring.
#pragma once

#include <array>
#include <cstdint>

namespace plx::realign {

// The "dbglevel" setting (decimal), fixed when a Realigner is built; 0
// when unset. Every trace goes to standard error.
extern int32_t dbglevel;
enum : int32_t {
    kDbgEmit = 0x1,      // every read handed to the mate fixer
    kDbgClean = 0x2,     // cleaning of each target
    kDbgTarget = 0x4,    // the interval of each target cleaned
    kDbgEvent = 0x8,     // each target event created
    kDbgLocus = 0x10,    // each locus marked
    kDbgMateFix = 0x20,  // the mate fixer's trace
    kDbgStep = 0x40,     // the window of each step
    kDbgMemory = 0x80,   // the summary of each step
};
// Reads the setting; true when it is set (intervals are then accepted).
// Throws std::invalid_argument for a value that is not a number.
bool loadDebugLevel();

// 'A' 0, 'C' 1, 'G' 2, 'T' 3; every other byte (lower case and 'N' too) 4.
extern const std::array<uint8_t, 256> baseCode;

}  // namespace plx::realign
