// The segment file of the CNV algo: one line per segment with its targets'
// span, copy ratio and call; written by CNV, read back by TNcnv.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "stats/cbs/segments.h"

namespace plx {

// Contigs in contigOrder that have segments, each from its first segment
// while the contig stays the same. Throws std::runtime_error when the file
// cannot be written.
void writeSegments(const Segments& segments, const char* path, const char* sample,
                   const std::vector<std::string>& contigOrder);

// The segments of sample in path over these targets. Throws
// std::invalid_argument when the file cannot be opened, std::runtime_error
// naming the file and line for a line that is ill-formed, of another
// sample, off the targets or with a mean that is not a finite number, and
// for a file without segments.
std::unique_ptr<Segments> readSegments(const char* sample, const char* path,
                                       const std::vector<const IntervalEntry*>& targets, const double* values);

}  // namespace plx
