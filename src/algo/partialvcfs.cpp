#include "algo/partialvcfs.h"

#include "readdata/regions/shardcover.h"
#include "readdata/vcf/partialfiles.h"

namespace plx {

std::vector<std::string> partialVcfsToMerge(const std::string& name,
                                            const std::vector<std::string>& paths) {
    PartialVcfSet parts = orderPartialVcfs(name, paths);
    // Overlaps are the records' to show: ranges that overlap without
    // records in common join nothing twice.
    refuseShardGaps(name, parts.paths, parts.commandLines, parts.contigs, false);
    return std::move(parts.paths);
}

}  // namespace plx
