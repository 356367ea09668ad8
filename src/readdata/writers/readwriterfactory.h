// The writers of the read-writing algos, chosen by output format: the
// per-engine writer of one file and the sharded writer of the final output,
// BAM or CRAM. Both take the algo's option map and consume the keys meant
// for them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "readdata/bam/parallelbamwriter.h"
#include "readdata/bam/readwriter.h"

namespace plx {

class FAHandle;

// format: "bam" or "cram" in any letter case. bam_compression (0-9) sets
// the level; for CRAM, bases_per_container (a positive number) limits the
// bases of a container and output_index_file names the index of a complete
// file (empty: none); neither reaches the CRAM file's options. reference is for CRAM.
// Unknown formats and malformed values raise std::invalid_argument.
std::unique_ptr<ReadWriter> newReadWriter(const std::string& path, FAHandle* reference,
                                          const std::map<std::string, std::string>& options,
                                          const std::string& format);

// Raises std::invalid_argument naming the first CRAM write option whose
// value is not one the option means (the writers' bases_per_container and
// the file's options alike), so that a run can refuse it before it starts;
// keys it does not know are left to the writers.
void checkCramWriteOptionValues(const std::map<std::string, std::string>& options);

// As newReadWriter; tempDir is the run's temporary directory, where the
// BAM writer compresses the output's header part. The caller opens the
// writer.
std::unique_ptr<ParallelReadWriter> newParallelReadWriter(
    const std::string& path, FAHandle* reference, const std::map<std::string, std::string>& options,
    const std::string& format, const std::string& tempDir);

}  // namespace plx
