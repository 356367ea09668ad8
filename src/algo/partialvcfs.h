// The partial VCF files that a merge joins: checked and in genome order
// (readdata/vcf/partialfiles.h), and refused when the --shard ranges their
// command lines record leave a stretch uncovered (readdata/regions/
// shardcover.h). Every refusal throws std::runtime_error.
#pragma once

#include <string>
#include <vector>

namespace plx {

// The partial VCF files of a sharded run of algo name, in genome order.
std::vector<std::string> partialVcfsToMerge(const std::string& name,
                                            const std::vector<std::string>& paths);

}  // namespace plx
