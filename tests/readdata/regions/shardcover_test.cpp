// The --shard ranges read back from recorded command lines, and the gaps and
// overlaps between the ranges of a merge's partial files.
#include "readdata/regions/shardcover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {
namespace {

// "contig:start-end" (0-based, half-open) of every range, in map order.
std::string rangesText(const ShardMap& map) {
    std::string text;
    for (const auto& [contig, intervals] : map) {
        for (const Interval& interval : intervals) {
            text += (text.empty() ? "" : " ") + contig + ":" + std::to_string(interval.start) +
                    "-" + std::to_string(interval.end);
        }
    }
    return text;
}

TEST(RecordedShards, TheDriversShardOptionsOfACommandLine) {
    const std::string end = std::to_string(kContigEnd);
    const struct {
        std::string commandLine;
        int found;
        std::string ranges;
    } cases[] = {
        {"driver -t 4 -r ref.fa -i in.bam --shard chr1:1-1000 --algo Genotyper out.vcf.gz", 1,
         "chr1:0-1000"},
        // Several options, several ranges to one, whole contigs, the
        // unplaced reads, "S+L" and "S-" forms, the "=" spelling.
        {"/opt/driver -r ref.fa --shard chr2:5+10,chr1 --shard=chr3:7-,NO_COOR --algo X o", 2,
         "NO_COOR:0-" + end + " chr1:0-" + end + " chr2:4-14 chr3:6-" + end},
        // The algo's own arguments are not the driver's.
        {"driver -r ref.fa -i in.bam --algo Zorar --shard chr1 out.bam", 0, ""},
        {"driver -r ref.fa -i in.bam --interval chr1:1-500 --algo Genotyper out.vcf.gz", 0, ""},
        {"driver --shard chr1:0-5 --algo X o", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine);
        ShardMap map;
        testing::internal::CaptureStderr();
        EXPECT_EQ(recordedShards(c.commandLine, map), c.found);
        testing::internal::GetCapturedStderr();
        if (c.found < 0) continue;
        normalizeShards(map);
        EXPECT_EQ(rangesText(map), c.ranges);
    }
}

TEST(ShardGaps, AStretchThatNoPartialFileCoversIsRefused) {
    const std::vector<Contig> contigs{{"chr1", 0, 1000}, {"chr2", 0, 500}, {"chr3", 0, 300}};
    const auto line = [](const std::string& shards) {
        return "driver -r ref.fa -i in.bam" + shards + " --algo Genotyper part.vcf.gz";
    };
    const struct {
        std::vector<std::string> shards;  // one file's --shard options each
        bool ordered;                     // the contig list known
        bool refuseOverlaps;
        std::string message;  // empty: no refusal
    } cases[] = {
        // Whole, in any order; a range past its contig's end is cut to it.
        {{" --shard chr2,chr3", " --shard chr1:1-400", " --shard chr1:401-5000"}, true, false, ""},
        // Only between the first range and the last.
        {{" --shard chr1:201-400", " --shard chr1:401-600"}, true, false, ""},
        {{" --shard chr1:1-400", " --shard chr1:501-1000,chr2"},
         true,
         false,
         "T: no partial file covers chr1:401-500"},
        {{" --shard chr1:1-900", " --shard chr2 --shard chr3"},
         true,
         false,
         "T: no partial file covers chr1:901-1000"},
        {{" --shard chr3", " --shard chr1"}, true, false, "T: no partial file covers chr2"},
        {{" --shard chr1", " --shard chr2:101-500"},
         true,
         false,
         "T: no partial file covers chr2:1-100"},
        {{" --shard chr1,chr2", " --shard NO_COOR"}, true, false, "T: no partial file covers chr3"},
        {{" --shard chr1,chr2,chr3", " --shard NO_COOR"}, true, false, ""},
        // A file that records no ranges: nothing can be told.
        {{" --shard chr1", "", " --shard chr3"}, true, false, ""},
        {{" --shard chr1:1-400", " --shard chr1:301-1000"}, true, false, ""},
        {{" --shard chr1:1-400", " --shard chr1:301-1000"},
         true,
         true,
         "T: partial files a and b both cover chr1:301-400"},
        {{" --shard NO_COOR", " --shard chr1,chr2,chr3", " --shard NO_COOR"},
         true,
         true,
         "T: partial files a and c both cover NO_COOR"},
        // Without the contigs' order and lengths, only inside a contig.
        {{" --shard chr1:1-400", " --shard chr3:51-100"}, false, false, ""},
        {{" --shard chr3:1-50", " --shard chr1", " --shard chr3:61-100"},
         false,
         false,
         "T: no partial file covers chr3:51-60"},
        {{" --shard chr3:1-50", " --shard chr3:41-100"},
         false,
         true,
         "T: partial files a and b both cover chr3:41-50"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> paths, commandLines;
        for (const std::string& shards : c.shards) {
            paths.push_back(std::string(1, char('a' + paths.size())));
            commandLines.push_back(line(shards));
        }
        SCOPED_TRACE(testing::PrintToString(c.shards));
        const std::string error = testsupport::errorOf([&] {
            refuseShardGaps("T", paths, commandLines, c.ordered ? contigs : std::vector<Contig>{},
                            c.refuseOverlaps);
        });
        if (c.message.empty()) {
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
    }
    testing::internal::CaptureStderr();
    const std::string error = testsupport::errorOf(
        [] { refuseShardGaps("T", {"a"}, {"driver --shard chr1:x --algo X o"}, {}, false); });
    testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("T: partial file a records a --shard value that is no range"),
              std::string::npos)
        << error;
}

}  // namespace
}  // namespace plx
