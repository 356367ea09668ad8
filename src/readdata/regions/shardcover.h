// The --shard ranges that the partial files of sharded runs record in their
// command lines, and the check that the files of one merge leave no stretch
// between their first range and their last uncovered. Refusals throw
// std::runtime_error naming the files or the range.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/contig.h"
#include "readdata/regions/interval.h"

namespace plx {

// Adds the values of the --shard options among the driver's own options of
// a command line as the algos record it (the arguments joined by blanks, the
// driver's before the first "--algo") to out. The number of --shard options
// found, or -1 when a value holds no range.
int recordedShards(std::string_view commandLine, ShardMap& out);

// commandLines[i] is the command line that partial file paths[i] records.
// When every file records --shard ranges, refuses the first stretch between
// the first range and the last that no file covers, contigs in the order of
// contigs and "NO_COOR" after them; ranges on contigs the list lacks are
// left out. Without contigs their order and lengths are unknown: only a
// stretch between two ranges of one contig counts. refuseOverlaps: two
// files covering one position are refused too.
void refuseShardGaps(const std::string& name, const std::vector<std::string>& paths,
                     const std::vector<std::string>& commandLines,
                     const std::vector<Contig>& contigs, bool refuseOverlaps);

}  // namespace plx
