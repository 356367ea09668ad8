// The recalibration table file: five tab-separated tables written from the
// counting cells of an AlignQualBase, with the quantization that fills the
// "Quantized" table. Open failures are std::invalid_argument, write failures
// std::runtime_error, both naming the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plx {

class AlignQualBase;

// Writes the table file, or with sharded the partial table file, of counts to
// path; an empty path writes nothing. Stores the empirical qualities it
// computes in the quality cells.
void writeRecalTable(AlignQualBase& counts, const std::string& path, bool sharded);

// The quantized value of every quality 0..maxQuality from the histogram of
// empirical qualities (maxQuality + 1 entries): neighbouring bins merge by
// least penalty until at most levels remain. 1 <= levels.
std::vector<uint8_t> quantizeQualities(const std::vector<uint64_t>& histogram, int32_t levels,
                                       int32_t floor, int32_t maxQuality);

}  // namespace plx
