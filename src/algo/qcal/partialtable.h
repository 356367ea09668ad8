// Partial table files: the raw counting cells of a sharded QualCal run, in the
// machine's little-endian byte order, with the run's shard record after
// them, and their addition into one object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/qcal/covariates.h"
#include "readdata/regions/shardcover.h"

namespace plx {

class AlignQualBase;

// Writes the settings, layout, cells and key members; with a record, a
// trailer after them: a tag, the record's text (with its contigs) and an
// end mark. Readers of earlier releases stop before the trailer. Throws
// std::runtime_error naming the file when it cannot be opened or written.
void writePartialTable(const AlignQualBase& counts, const std::string& path,
                       const ShardRecord* record = nullptr);

// Reads one partial file and adds it into counts; returns its shard record.
// The first file (first true) sets the layout; every later one must agree
// with it in settings, cell layout, cycle range, slot count and the keys of
// slots both have. Throws std::invalid_argument naming the file when it
// cannot be read, is a recalibration table, or does not agree.
std::optional<ShardRecord> mergePartialFile(AlignQualBase& counts, const std::string& path,
                                            bool first);

// Merges the partial files in order into counts, which holds no cells yet:
// the first sets the layout, the others must agree with it. Of the files
// that record their shard ranges, one on other contigs than the first such
// file is refused with std::runtime_error, and so are files that leave a
// stretch uncovered that held work or that cover one twice
// (readdata/regions/shardcover.h); next to a file of an earlier release,
// which records nothing, a stretch left uncovered is warned about.
void mergePartialFiles(AlignQualBase& counts, const std::vector<std::string>& paths);

}  // namespace plx
