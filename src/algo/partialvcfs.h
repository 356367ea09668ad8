// The partial VCF files that a merge joins: read, checked and in genome order
// (readdata/vcf/partialfiles.h), refused when the shard ranges they record
// leave a stretch that held work uncovered (readdata/regions/shardcover.h),
// and appended to the output, which records the ranges of them all. Every
// refusal throws std::runtime_error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "readdata/vcf/vcfheader.h"

namespace plx {

struct AlgoContext;
class VCFWriter;

class PartialVcfMerge {
  public:
    // The partial VCF files of sharded runs of algo name; nothing is read
    // yet. regionCalls: the algo calls active regions, each in the shard it
    // begins in, so that where a sharded run's file meets one of a run
    // restricted by --interval alone, the merge must vouch for the seam.
    PartialVcfMerge(const std::string& name, const std::vector<std::string>& paths,
                    bool regionCalls);

    // The header of the first file given, read for its samples, which every
    // file shares.
    VCFHeader firstHeader() const;
    // Reads and checks every file, then appends them to writer, which is
    // open and holds nothing: the header of the first file in genome order,
    // recording the ranges of every file (through writeHeader when given,
    // else copied as it stands), then every record in genome order.
    void appendTo(VCFWriter& writer, const std::function<void(VCFHeader&)>& writeHeader = {});
    // In genome order, once appended.
    const std::vector<std::string>& paths() const { return ordered_; }

  private:
    std::string name_;
    std::vector<std::string> given_;
    bool regionCalls_ = false;
    std::vector<std::string> ordered_;
};

// Adds the shard record line of a sharded run to the header of its partial
// VCF file, and the digest line of the intervals of a run restricted by
// --interval alone; nothing in any other mode.
void addShardRecord(VCFHeader& header, const AlgoContext* context);

}  // namespace plx
