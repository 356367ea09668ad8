// The partial VCF files that a merge joins: checked and in genome order
// (readdata/vcf/partialfiles.h), refused when the shard ranges they record
// leave a stretch that held work uncovered (readdata/regions/shardcover.h),
// and appended to the output, which records the ranges of them all. Every
// refusal throws std::runtime_error.
#pragma once

#include <string>
#include <vector>

#include "readdata/vcf/partialfiles.h"
#include "readdata/vcf/vcfheader.h"

namespace plx {

struct AlgoContext;
class VCFWriter;

class PartialVcfMerge {
  public:
    // The partial VCF files of sharded runs of algo name.
    PartialVcfMerge(const std::string& name, const std::vector<std::string>& paths);

    // In genome order.
    const std::vector<std::string>& paths() const { return set_.paths; }
    // The first file's header, recording the ranges of every file.
    VCFHeader header() const;
    // Appends every file to writer, which is open and holds nothing, or
    // only the header when headerWritten.
    void appendTo(VCFWriter& writer, bool headerWritten) const;

  private:
    std::string name_;
    PartialVcfSet set_;
    std::string record_;  // the value of the output's shard record line
};

// Adds the shard record line of a sharded run to the header of its partial
// VCF file; nothing in any other mode.
void addShardRecord(VCFHeader& header, const AlgoContext* context);

}  // namespace plx
