// Partial table files: the raw counting cells of a sharded QualCal run, in the
// machine's little-endian byte order, and their addition into one object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/qcal/covariates.h"

namespace plx {

class AlignQualBase;

// Throws std::runtime_error naming the file when it cannot be opened or written.
void writePartialTable(const AlignQualBase& counts, const std::string& path);

// The file's cell arrays per read-group slot (null for empty slots), after
// overwriting the settings and layout of counts with the file's; nothing
// after a message on standard error when the file cannot be opened, ends
// early, or holds a layout its own settings do not imply (or
// quantizing_levels below 1).
std::optional<std::vector<std::unique_ptr<QCalDataUnit[]>>> readPartialTable(AlignQualBase& counts,
                                                                              const std::string& path);

// Reads one partial file and adds it into counts. The first file (first
// true) sets the layout; every later one must agree with it in settings,
// cell layout, cycle range, slot count and the keys of slots both have.
// Throws std::invalid_argument naming the file when it cannot be read or
// does not agree.
void mergePartialFile(AlignQualBase& counts, const std::string& path, bool first);

}  // namespace plx
