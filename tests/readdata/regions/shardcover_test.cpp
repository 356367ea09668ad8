// The shard record of a run and its text, the --shard ranges read back from
// the command lines of earlier releases, and the gaps and overlaps between
// the ranges of a merge's partial files.
#include "readdata/regions/shardcover.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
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
        EXPECT_EQ(recordedShards(c.commandLine, {}, map), c.found);
        testing::internal::GetCapturedStderr();
        if (c.found < 0) continue;
        normalizeShards(map);
        EXPECT_EQ(rangesText(map), c.ranges);
    }
}

const std::vector<Contig> kContigs{{"chr1", 0, 1000}, {"chr2", 0, 500}, {"chr3", 0, 300}};

// A contig named as GRCh38 names an HLA allele, between two others.
const std::vector<Contig> kHlaContigs{
    {"chr1", 0, 1000}, {"HLA-A*01:01:01:01", 0, 3503}, {"chr2", 0, 500}};

// The --shard of a file of an earlier release reads as the driver reads it
// among the contigs of the file's header: a whole text that names a contig
// is that contig. The record of a run on it reads back as that contig too.
TEST(RecordedShards, AContigNamedWithColonsReadsAsTheDriverReadsIt) {
    const std::string line =
        "driver -r ref.fa -i in.bam --shard HLA-A*01:01:01:01 --algo Genotyper p.vcf.gz";
    ShardMap map;
    ASSERT_EQ(recordedShards(line, kHlaContigs, map), 1);
    normalizeShards(map);
    EXPECT_EQ(rangesText(map), "HLA-A*01:01:01:01:0-" + std::to_string(kContigEnd));

    std::vector<PartialCover> files;
    for (const char* shard : {"chr2", "HLA-A*01:01:01:01", "chr1"}) {
        files.push_back(PartialCover{shard, nullptr,
                                     std::string("driver -r ref.fa -i in.bam --shard ") + shard +
                                         " --algo Genotyper part.vcf.gz",
                                     std::nullopt, std::string()});
    }
    EXPECT_EQ(testsupport::errorOf([&] { refuseShardGaps("T", files, kHlaContigs, true); }),
              "(no error)");
    ShardRecord cover;
    ASSERT_TRUE(coverOfPartial("T", files[1], kHlaContigs, cover));
    EXPECT_EQ(formatShardRecord(cover), "Ranges=HLA-A*01:01:01:01:1-3503");

    // Another contig that the text names read by its last ':' makes the
    // value ambiguous: the file is refused, naming it.
    std::vector<Contig> both = kHlaContigs;
    both.push_back({"HLA-A*01:01:01", 0, 3000});
    testing::internal::CaptureStderr();
    const std::string error =
        testsupport::errorOf([&] { coverOfPartial("T", files[1], both, cover); });
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is ambiguous"), std::string::npos);
    EXPECT_NE(error.find("T: partial file HLA-A*01:01:01:01 records a --shard value"),
              std::string::npos)
        << error;

    const std::string text = formatShardRecord(shardRecordOfRun(map, nullptr, kHlaContigs, true));
    EXPECT_EQ(text,
              "Ranges=HLA-A*01:01:01:01:1-3503 Contigs=chr1:1000,HLA-A*01:01:01:01:3503,chr2:500");
    for (const std::string& recorded : std::vector<std::string>{
             text, "Ranges=HLA-A*01:01:01:01:5- Spans=HLA-A*01:01:01:01:5,chr2:20"}) {
        ShardRecord back;
        ASSERT_TRUE(parseShardRecord(recorded, back)) << recorded;
        EXPECT_EQ(back.ranges.count("HLA-A*01:01:01:01"), 1u);
        EXPECT_EQ(formatShardRecord(back), recorded);
    }
    // Where the reads of a run over a list on it began reads back on it too.
    ShardMap work, first;
    work["HLA-A*01:01:01:01"] = {Interval{nullptr, 100, 200}, Interval{nullptr, 900, 1000}};
    first["HLA-A*01:01:01:01"] = {Interval{nullptr, 0, 500}};
    const std::string listed =
        formatShardRecord(shardRecordOfRun(first, &work, kHlaContigs, false));
    EXPECT_EQ(listed,
              "Ranges=HLA-A*01:01:01:01:1-500 Spans=chr1:1,HLA-A*01:01:01:01:900 "
              "Reads=HLA-A*01:01:01:01:1-200");
    ShardRecord back;
    ASSERT_TRUE(parseShardRecord(listed, back));
    EXPECT_EQ(back.readStarts->count("HLA-A*01:01:01:01"), 1u);
    EXPECT_EQ(formatShardRecord(back), listed);
}

// The gap check over files given by their command lines, as files of
// earlier releases record them: the message, or "(no error)".
std::string gapsOfCommandLines(const std::vector<std::string>& shards, bool ordered,
                               bool refuseOverlaps, std::vector<std::string>* warnings = nullptr) {
    std::vector<PartialCover> files;
    for (const std::string& options : shards) {
        files.push_back(PartialCover{std::string(1, char('a' + files.size())), nullptr,
                                     "driver -r ref.fa -i in.bam" + options +
                                         " --algo Genotyper part.vcf.gz",
                                     std::nullopt, ""});
    }
    return testsupport::errorOf([&] {
        const auto unjudged = refuseShardGaps(
            "T", files, ordered ? kContigs : std::vector<Contig>{}, refuseOverlaps);
        if (!warnings) return;
        for (const UnjudgedStretch& s : unjudged) warnings->push_back(s.stretch + ": " + s.reason);
    });
}

TEST(ShardGaps, AStretchThatNoPartialFileCoversIsRefused) {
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
        SCOPED_TRACE(testing::PrintToString(c.shards));
        const std::string error = gapsOfCommandLines(c.shards, c.ordered, c.refuseOverlaps);
        if (c.message.empty()) {
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
    }
    testing::internal::CaptureStderr();
    const std::string error = gapsOfCommandLines({" --shard chr1:x"}, false, false);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("T: partial file a records a --shard value that is no range"),
              std::string::npos)
        << error;
}

// Each file counts by what it tells: a run without an interval list shows
// work everywhere, a run restricted by --interval alone shows none beside its
// own stretch, a file that records no ranges may cover what lies next to its
// records. A stretch shown to have held work is refused whatever else is
// given; one that nothing shows either way is warned about.
TEST(ShardGaps, EachFileIsJudgedByWhatItTells) {
    const auto cover = [](const std::string& path, const std::string& options,
                          std::optional<std::pair<GenomePoint, GenomePoint>> records = {}) {
        return PartialCover{path, nullptr,
                            options.empty() ? std::string()
                                            : "driver -r ref.fa -i in.bam" + options +
                                                  " --algo Genotyper part.vcf.gz",
                            records, ""};
    };
    const auto hull = [](Locus from, Locus to) {
        return std::pair{GenomePoint{"chr1", from}, GenomePoint{"chr1", to}};
    };
    const struct {
        std::string name;
        std::vector<PartialCover> files;
        std::string refusal;                // empty: none
        std::vector<std::string> warnings;  // "stretch: reason"
    } cases[] = {
        {"a scatter over --interval lists, its middle job missing",
         {cover("i1", " --interval chr1:1-400"), cover("i3", " --interval chr2")},
         "",
         {"chr1:401-1000: no partial file tells whether it held work"}},
        {"a scatter over --interval lists, whole",
         {cover("i2", " --interval chr1:401-1000"), cover("i1", " --interval chr1:1-400"),
          cover("i3", " --interval chr2")},
         "",
         {}},
        {"--interval jobs among shards of a run without a list",
         {cover("a", " --shard chr1:1-300"), cover("i", " --interval chr1:301-500"),
          cover("c", " --shard chr2")},
         "T: no partial file covers chr1:501-1000",
         {}},
        {"a file of unknown ranges next to the stretch",
         {cover("a", " --shard chr1:1-400"), cover("x", "", hull(400, 600)),
          cover("c", " --shard chr2")},
         "",
         {"chr1:601-1000: partial file x, which records no ranges, may cover it"}},
        {"a file of unknown ranges elsewhere",
         {cover("a", " --shard chr1:1-400"), cover("c", " --shard chr2"),
          cover("x", "", std::pair{GenomePoint{"chr3", 0}, GenomePoint{"chr3", 300}})},
         "T: no partial file covers chr1:401-1000",
         {}},
        {"a file of unknown ranges without records may cover anything",
         {cover("a", " --shard chr1:1-400"), cover("x", ""), cover("c", " --shard chr2")},
         "",
         {"chr1:401-1000: partial file x, which records no ranges, may cover it"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> warnings;
        const std::string error = testsupport::errorOf([&] {
            for (const UnjudgedStretch& s : refuseShardGaps("T", c.files, kContigs, false)) {
                warnings.push_back(s.stretch + ": " + s.reason);
            }
        });
        if (c.refusal.empty()) {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(warnings, c.warnings);
        } else {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
    }
}

// Targets on chr1 and chr3 only. A sharded run records its ranges and how far
// the stretches without work reach beside them.
const ShardMap& targets() {
    static const ShardMap map = [] {
        ShardMap m;
        m["chr1"] = {Interval{"chr1", 100, 200}, Interval{"chr1", 600, 700}};
        m["chr3"] = {Interval{"chr3", 50, 100}};
        return m;
    }();
    return map;
}

ShardRecord recordOf(const std::string& spec, const ShardMap* work) {
    std::string text = spec;
    ShardMap shards;
    EXPECT_TRUE(parseShardSpec(text.data(), {}, shards));
    return shardRecordOfRun(shards, work, kContigs, true);
}

// Calls of active regions: a sharded run leaves a region begun before its
// range to the run before it and follows one begun inside on past its end;
// a run restricted by --interval alone stops at its list's edges. Where the
// two meet, the sharded run's edge must lie at a contig's edge or beside
// a stretch its spans show to hold no work. Lists that overlap another
// file's ranges are refused for any calls.
TEST(ShardGaps, SeamsOfIntervalOnlyRunsWithShardedRunsAreVouchedForOrRefused) {
    const auto cover = [](const std::string& path, const std::string& options) {
        return PartialCover{path, nullptr,
                            "driver -r ref.fa -i in.bam" + options + " --algo Rivavozeze p.vcf.gz",
                            std::nullopt, ""};
    };
    const auto recorded = [](const std::string& path, const ShardRecord& record) {
        return PartialCover{path, &record, "", std::nullopt, ""};
    };
    // A file whose ranges cannot be told, by where its records lie.
    const auto untold = [](const std::string& path, Locus first, Locus last) {
        return PartialCover{path, nullptr, "",
                            std::pair{GenomePoint{"chr1", first}, GenomePoint{"chr1", last}}, ""};
    };
    // Targets chr1:101-200, chr1:601-700 and chr3:51-100.
    const ShardRecord after = recordOf("chr1:401-1000,chr2,chr3", &targets());
    const ShardRecord insideWork = recordOf("chr1:151-1000,chr2,chr3", &targets());
    const ShardRecord before = recordOf("chr1:1-400", &targets());
    const ShardRecord hole = recordOf("chr1:301-500", &targets());
    const ShardRecord insideAtEnd = recordOf("chr1:301-650", &targets());
    ShardRecord merged;  // a sharded run's file merged with an --interval only run's
    ASSERT_TRUE(
        parseShardRecord("Ranges=chr1:1-600 Unknown=chr1:401-600 Cut=chr1:401-600", merged));
    const struct {
        std::string name;
        std::vector<PartialCover> files;
        bool regionCalls;
        std::string refusal;  // empty: none
    } cases[] = {
        {"--interval then --shard inside a contig",
         {cover("i", " --interval chr1:1-400"), cover("s", " --shard chr1:401-1000,chr2,chr3")},
         true,
         "T: partial files i and s cannot be joined at chr1:400-401: i, of a run restricted by "
         "--interval alone, holds no call past its interval list, and the --shard run of s left"},
        {"calls of single positions meet anywhere",
         {cover("i", " --interval chr1:1-400"), cover("s", " --shard chr1:401-1000,chr2,chr3")},
         false,
         ""},
        {"--shard then --interval, given in the other order",
         {cover("i", " --interval chr1:401-1000,chr2,chr3"), cover("s", " --shard chr1:1-400")},
         true,
         "T: partial files s and i cannot be joined at chr1:400-401: the --shard run of s "
         "followed"},
        {"at a contig's edge",
         {cover("s", " --shard chr2,chr3"), cover("i", " --interval chr1")},
         true,
         ""},
        {"a sharded run of targets cut where none lies",
         {cover("i", " --interval chr1:101-200"), recorded("s", after)},
         true,
         ""},
        {"and then an --interval only run of the next targets",
         {recorded("s", before), cover("i", " --interval chr1:601-700,chr3:51-100")},
         true,
         ""},
        {"a sharded run of targets cut inside one",
         {cover("i", " --interval chr1:101-150"), recorded("s", insideWork)},
         true,
         "T: partial files i and s cannot be joined at chr1:150-151"},
        {"a merged file whose last range stops its calls",
         {recorded("m", merged), cover("s", " --shard chr1:601-1000,chr2,chr3")},
         true,
         "T: partial files m and s cannot be joined at chr1:600-601"},
        {"a file whose ranges cannot be told and that holds no record may lie between",
         {cover("a", " --shard chr1:1-400"), cover("x", ""), cover("c", " --shard chr2,chr3")},
         true,
         "T: partial files a and x cannot be joined at chr1:400-1000: the --shard run of a "
         "followed the calls of an active region begun in its range on past its end, and x, "
         "which records no ranges and may lie there,"},
        {"a --shard range among the records of a file whose ranges cannot be told",
         {untold("x", 10, 900), cover("s", " --shard chr1:401-410")},
         true,
         "T: partial files x and s cannot be joined at chr1:400-401: x, which records no ranges "
         "and may lie there,"},
        {"and at its end, which stops inside a target",
         {untold("x", 10, 900), recorded("s", insideAtEnd)},
         true,
         "T: partial files s and x cannot be joined at chr1:650-651"},
        {"in a hole of that file's list where no target lies",
         {untold("x", 10, 900), recorded("s", hole)},
         true,
         ""},
        {"lists that overlap",
         {cover("i", " --interval chr1:1-410"), cover("j", " --interval chr1:401-1000")},
         false,
         "T: partial files i and j both cover chr1:401-410"},
        {"a list that overlaps a sharded run's range",
         {cover("s", " --shard chr1:1-410"), cover("j", " --interval chr1:401-1000")},
         false,
         "T: partial files s and j both cover chr1:401-410"},
        {"sharded runs' ranges that overlap are the records' to show",
         {cover("s", " --shard chr1:1-410"), cover("t", " --shard chr1:401-1000")},
         true,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = testsupport::errorOf(
            [&] { refuseShardGaps("T", c.files, kContigs, false, c.regionCalls); });
        if (c.refusal.empty()) {
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
    }
}

TEST(ShardRecord, ARunRecordsItsRangesAndTheStretchesWithoutWorkBesideThem) {
    const std::string contigs = " Contigs=chr1:1000,chr2:500,chr3:300";
    const struct {
        std::string shards;
        bool targeted;
        std::string text;
    } cases[] = {
        {"chr1:1-400", false, "Ranges=chr1:1-400" + contigs},
        // Cut to the contig; whole contigs; the unplaced reads.
        {"chr1:901-5000,chr2,NO_COOR", false, "Ranges=NO_COOR,chr1:901-1000,chr2:1-500" + contigs},
        // Work inside the range stops nothing; the next work does. Its reads
        // begin anywhere before its first work, up to its last work's end.
        {"chr1:1-400", true, "Ranges=chr1:1-400 Spans=chr1:1,chr1:600 Reads=chr1:1-200" + contigs},
        // Widened back to the work before and over chr2, which holds none:
        // no read of its own.
        {"chr1:701-1000", true, "Ranges=chr1:701-1000 Spans=chr1:701,chr3:50 Reads=" + contigs},
        // A range inside work stays as it is.
        {"chr3:61-70", true, "Ranges=chr3:61-70 Spans=chr3:61,chr3:70 Reads=chr3:61-70" + contigs},
        {"chr3", true, "Ranges=chr3:1-300 Spans=chr1:701,chr3:300 Reads=chr3:1-100" + contigs},
        // The reads of its first work begin after the list's work before it;
        // its start where it cuts work, its end where it cuts the last.
        {"chr1:201-1000", true,
         "Ranges=chr1:201-1000 Spans=chr1:201,chr3:50 Reads=chr1:201-700" + contigs},
        {"chr1:301-1000", true,
         "Ranges=chr1:301-1000 Spans=chr1:201,chr3:50 Reads=chr1:201-700" + contigs},
        {"chr1:151-650", true,
         "Ranges=chr1:151-650 Spans=chr1:151,chr1:650 Reads=chr1:151-650" + contigs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shards);
        const ShardRecord record = recordOf(c.shards, c.targeted ? &targets() : nullptr);
        const std::string text = formatShardRecord(record);
        EXPECT_EQ(text, c.text);
        ShardRecord back;
        ASSERT_TRUE(parseShardRecord(text, back));
        EXPECT_EQ(formatShardRecord(back), text);
    }
    for (const char* bad :
         {"", "Spans=chr1:1,chr1:5", "Ranges=chr1", "Ranges=chr1:0-5", "Ranges=chr1:5-4",
          "Ranges=chr1:1-5 Spans=chr1:1", "Ranges=chr1:1-5 Contigs=chr1", "Ranges=chr1:1-5 Other=1",
          "Ranges=chr1:1-5 Reads=chr1",
          // Reads that end outside the ranges, or on a contig the record
          // does not list.
          "Ranges=chr1:11-20 Reads=chr1:1-9", "Ranges=chr1:11-20 Reads=chr1:1-25",
          "Ranges=chr1:11-20 Reads=chr1:x-chr1:1-15 Contigs=chr1:1000"}) {
        ShardRecord record;
        EXPECT_FALSE(parseShardRecord(bad, record)) << bad;
    }
}

// Jobs that count reads each take a read by the window of its run that
// takes it: at a seam their lists must hand the reads over as one list
// would, else some are counted twice or by no run. Targets chr1:101-200,
// chr1:601-700 and chr3:51-100 for every job, or lists of their own.
TEST(ReadSeams, JobsWhoseListsDisagreeAtASeamAreRefused) {
    const auto list = [](std::vector<std::pair<std::string, Range>> pieces) {
        ShardMap map;
        for (const auto& [contig, range] : pieces) {
            map[contig].push_back(Interval{nullptr, range.start, range.end});
        }
        return map;
    };
    const ShardMap first = list({{"chr1", {100, 200}}});
    const ShardMap rest = list({{"chr1", {600, 700}}, {"chr3", {50, 100}}});
    const ShardMap overSeam = list({{"chr1", {350, 700}}, {"chr3", {50, 100}}});
    const ShardMap chr3Only = list({{"chr3", {50, 100}}});
    const ShardRecord a = recordOf("chr1:1-400", &targets());
    const ShardRecord b = recordOf("chr1:401-1000,chr2,chr3", &targets());
    const ShardRecord ownA = recordOf("chr1:1-400", &first);
    const ShardRecord ownB = recordOf("chr1:401-1000,chr2,chr3", &rest);
    const ShardRecord overB = recordOf("chr1:401-1000,chr2,chr3", &overSeam);
    const ShardRecord noneA = recordOf("chr1:1-400", &chr3Only);
    const ShardRecord wholeA = recordOf("chr1:1-400", nullptr);
    const ShardRecord wholeB = recordOf("chr1:401-1000,chr2,chr3", nullptr);
    const ShardRecord chr1 = recordOf("chr1", &first);
    const ShardRecord chr2and3 = recordOf("chr2,chr3", &chr3Only);
    const ShardRecord insideA = recordOf("chr1:1-650", &targets());
    const ShardRecord insideB = recordOf("chr1:651-1000,chr2,chr3", &targets());
    const ShardRecord headA = recordOf("chr1:1-300", &targets());
    const ShardRecord emptyM = recordOf("chr1:301-500", &targets());
    const ShardRecord tailC = recordOf("chr1:501-1000,chr2,chr3", &targets());
    ShardRecord earlier;  // of a release that recorded no read starts
    ASSERT_TRUE(parseShardRecord("Ranges=chr1:401-1000,chr2:1-500,chr3:1-300 Spans=chr1:1,chr3:300",
                                 earlier));
    const std::string seam =
        "T: partial files a and b cannot be joined at chr1:400-401: their "
        "runs' interval lists disagree before it, and ";
    const std::string advice = "; give every job of a scatter the same interval list";
    const struct {
        std::string name;
        std::vector<const ShardRecord*> records;  // files a, b, c... in turn
        std::string refusal;                      // empty: none
    } cases[] = {
        {"one list for every job", {&a, &b}, ""},
        {"one list, given in the other order", {&b, &a}, ""},
        {"one list, cut inside work", {&insideA, &insideB}, ""},
        {"a job without work between", {&headA, &emptyM, &tailC}, ""},
        {"lists of their own on separate contigs", {&chr1, &chr2and3}, ""},
        {"no list, one contig or more a job", {&wholeA, &wholeB}, ""},
        {"lists of their own",
         {&ownA, &ownB},
         seam +
             "both runs counted the reads that begin in chr1:1-200 and reach the work of "
             "both" +
             advice},
        {"lists of their own, given in the other order",
         {&ownB, &ownA},
         "T: partial files b and a cannot be joined at chr1:400-401"},
        {"a list without a list before it",
         {&wholeA, &b},
         seam + "both runs counted the reads that begin in chr1:201-400"},
        {"no list after a list",
         {&a, &wholeB},
         seam +
             "no run counted the reads that begin in chr1:201-400: the run of b left them to "
             "work before it that the run of a did not do" +
             advice},
        {"work over the seam in one list only",
         {&ownA, &overB},
         seam + "no run counted the reads that begin in chr1:201-400"},
        {"work in another job's range that it did not do",
         {&noneA, &b},
         seam + "no run counted the reads that begin in chr1:1-200"},
        {"a file of an earlier release tells nothing", {&ownA, &earlier}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PartialCover> files;
        for (const ShardRecord* record : c.records) {
            files.push_back(PartialCover{std::string(1, char('a' + files.size())), record, "",
                                         std::nullopt, ""});
        }
        const std::string error = testsupport::errorOf([&] { refuseReadSeams("T", files, {}); });
        if (c.refusal.empty()) {
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
    }
}

// A stretch that no file covers is a gap only where the runs had work.
TEST(ShardRecord, TheGapCheckPassesOverStretchesWithoutWork) {
    const ShardRecord a = recordOf("chr1:1-400", &targets());
    const ShardRecord b = recordOf("chr1:401-1000", &targets());
    const ShardRecord c = recordOf("chr3", &targets());
    const ShardRecord whole = recordOf("chr1:401-1000", nullptr);
    const auto check = [](const std::vector<const ShardRecord*>& records) {
        std::vector<PartialCover> files;
        for (const ShardRecord* record : records) {
            files.push_back(
                PartialCover{std::string(1, char('a' + files.size())), record, "", std::nullopt, ""});
        }
        return testsupport::errorOf([&] {
            EXPECT_TRUE(refuseShardGaps("T", files, {}, false).empty()) << "no warning expected";
        });
    };
    EXPECT_EQ(check({&a, &b, &c}), "(no error)");
    EXPECT_NE(check({&c, &a}).find("T: no partial file covers chr1:601-700"), std::string::npos);
    EXPECT_EQ(check({&a, &whole}), "(no error)");
    // A merged file records its files' ranges and spans together, and merges
    // again like any other.
    const ShardRecord ab = joinShardRecords({&a, &b}, {});
    EXPECT_EQ(formatShardRecord(ab),
              "Ranges=chr1:1-1000 Spans=chr1:1,chr3:50 Contigs=chr1:1000,chr2:500,chr3:300");
    EXPECT_EQ(check({&c, &ab}), "(no error)");
    const ShardRecord ac = joinShardRecords({&a, &c}, {});
    EXPECT_NE(check({&ac}).find("T: no partial file covers chr1:601-700"), std::string::npos);
}

// A record whose spans name a contig the order lacks joins with the others
// without reaching outside the order; one that lists its contigs names no
// other.
TEST(ShardRecord, SpansOnAContigOutsideTheOrderStayApart) {
    ShardRecord z, one;
    ASSERT_TRUE(parseShardRecord("Ranges=chr1:1-10 Spans=chrZ:1,chrZ:5", z));
    ASSERT_TRUE(parseShardRecord("Ranges=chr1:11-20 Spans=chr1:1,chr1:10", one));
    EXPECT_EQ(formatShardRecord(joinShardRecords({&z, &one}, kContigs)),
              "Ranges=chr1:1-20 Spans=chrZ:1,chrZ:5,chr1:1,chr1:10");
    ShardRecord listed;
    EXPECT_FALSE(parseShardRecord("Ranges=chr1:1-10 Spans=chrZ:1,chrZ:5 Contigs=chr1:1000", listed));
    EXPECT_FALSE(parseShardRecord("Ranges=chrZ:1-10 Contigs=chr1:1000", listed));
}

// A merged file records where its runs did not tell the work beside their
// ranges (runs restricted by --interval alone), whatever the order of its
// files, and merges again by that.
TEST(ShardRecord, RangesOfUnknownWorkAreRecordedAndJoinedInAnyOrder) {
    const auto parsed = [](const std::string& text) {
        ShardRecord record;
        EXPECT_TRUE(parseShardRecord(text, record)) << text;
        EXPECT_EQ(formatShardRecord(record), text);
        return record;
    };
    const ShardRecord listed = parsed("Ranges=chr1:1-400 Unknown=chr1:1-400");
    const ShardRecord listed2 = parsed("Ranges=chr2:1-500 Unknown=chr2:1-500");
    const ShardRecord listed3 = parsed("Ranges=chr3:1-300 Unknown=chr3:1-300");
    const ShardRecord whole = parsed("Ranges=chr2:1-500");
    const ShardRecord targeted = recordOf("chr1:401-1000", &targets());
    for (const char* bad :
         {"Ranges=chr1:1-400 Unknown=chr1:1-401", "Ranges=chr1:1-400 Unknown=chr2:1-5",
          "Ranges=chr1:1-400 Unknown=chr1:0-5", "Unknown=chr1:1-400",
          "Ranges=chr1:1-400 Cut=chr1:300-401"}) {
        ShardRecord record;
        EXPECT_FALSE(parseShardRecord(bad, record)) << bad;
    }
    // Work everywhere but beside the list's ranges; spans of the targeted run.
    const std::string joined = formatShardRecord(joinShardRecords({&listed, &whole}, kContigs));
    EXPECT_EQ(joined, "Ranges=chr1:1-400,chr2:1-500 Unknown=chr1:1-400");
    EXPECT_EQ(formatShardRecord(joinShardRecords({&whole, &listed}, kContigs)), joined);
    const std::string spans = "Ranges=chr1:1-1000 Spans=chr1:201,chr3:50 Unknown=chr1:1-400 "
                              "Contigs=chr1:1000,chr2:500,chr3:300";
    EXPECT_EQ(formatShardRecord(joinShardRecords({&listed, &targeted}, kContigs)), spans);
    EXPECT_EQ(formatShardRecord(joinShardRecords({&targeted, &listed}, kContigs)), spans);
    const ShardRecord back = parsed(joined);

    // Merged again: the known part shows work, the unknown part none.
    const auto gaps = [](const std::vector<const ShardRecord*>& records) {
        std::vector<PartialCover> files;
        for (const ShardRecord* record : records) {
            files.push_back(
                PartialCover{std::string(1, char('a' + files.size())), record, "", std::nullopt, ""});
        }
        std::vector<std::string> warnings;
        const std::string error = testsupport::errorOf([&] {
            for (const UnjudgedStretch& s : refuseShardGaps("T", files, kContigs, false)) {
                warnings.push_back(s.stretch + ": " + s.reason);
            }
        });
        return error == "(no error)" ? testing::PrintToString(warnings) : error;
    };
    EXPECT_NE(gaps({&back, &listed3}).find("T: no partial file covers chr1:401-1000"),
              std::string::npos);
    const ShardRecord unknown = joinShardRecords({&listed2, &listed}, kContigs);
    EXPECT_EQ(gaps({&listed3, &unknown}),
              testing::PrintToString(std::vector<std::string>{
                  "chr1:401-1000: no partial file tells whether it held work"}));
}

// A run restricted by --interval alone records the digest of what it read:
// its list, read again, counts only while it still reads so.
TEST(ShardGaps, AListThatNoLongerReadsAsItsRunReadItIsWarnedAbout) {
    testsupport::TempDir dir;
    const std::string bed = dir.file("job.bed");
    ShardMap run;
    run["chr1"] = {Interval{"chr1", 0, 400}};
    const std::string digest = intervalsDigest(run);
    EXPECT_EQ(digest.size(), std::string("sha256:").size() + 64);
    const auto warnings = [&](const std::string& options, std::optional<Locus> lastRecord) {
        std::vector<PartialCover> files{
            PartialCover{"i1", nullptr, "driver -r ref.fa" + options + " --algo Genotyper i1.vcf.gz",
                         std::nullopt, digest},
            PartialCover{"i3", nullptr, "driver -r ref.fa --interval chr2 --algo Genotyper i3.vcf.gz",
                         std::nullopt, ""}};
        if (lastRecord) files[0].records = std::pair{GenomePoint{"chr1", 10}, GenomePoint{"chr1", *lastRecord}};
        std::vector<std::string> out;
        const std::string error = testsupport::errorOf([&] {
            for (const UnjudgedStretch& s : refuseShardGaps("T", files, kContigs, false)) {
                out.push_back(s.stretch + ": " + s.reason);
            }
        });
        if (error != "(no error)") out.push_back(error);
        return out;
    };
    // The same bases, however the list writes them.
    testsupport::writeFile(bed, "chr1\t0\t150\nchr1\t150\t400\n");
    EXPECT_EQ(warnings(" --interval " + bed, 390),
              std::vector<std::string>{"chr1:401-1000: no partial file tells whether it held work"});
    testsupport::writeFile(bed, "chr1\t0\t400\nchr2\t0\t500\n");
    EXPECT_EQ(warnings(" --interval " + bed, 390),
              std::vector<std::string>{"chr1:391-1000: partial file i1, whose interval list " + bed +
                                       " has changed since its run, may cover it"});
    // Padding is part of what the run read.
    testsupport::writeFile(bed, "chr1\t10\t390\n");
    EXPECT_EQ(warnings(" --interval " + bed + " --interval_padding 10", 390).size(), size_t(1));
    EXPECT_EQ(warnings(" --interval " + bed, 390),
              std::vector<std::string>{"chr1:391-1000: partial file i1, whose interval list " + bed +
                                       " has changed since its run, may cover it"});
}

// Files of earlier releases name their interval list: read where the runs
// read it, or, when it is no longer there, each stretch is let pass with a
// warning.
TEST(ShardRecord, AnEarlierReleasesIntervalListIsReadOrWarnedAbout) {
    testsupport::TempDir dir;
    const std::string bed = dir.file("targets.bed");
    testsupport::writeFile(bed, "chr1\t100\t200\nchr1\t600\t700\nchr3\t50\t100\n");
    std::vector<std::string> warnings;
    EXPECT_NE(gapsOfCommandLines({" --shard chr1:1-400 --interval " + bed, " --shard chr3 --interval " + bed},
                                 true, false, &warnings)
                  .find("T: no partial file covers chr1:601-700"),
              std::string::npos);
    EXPECT_EQ(gapsOfCommandLines({" --shard chr1:1-400 --interval " + bed,
                                  " --shard chr1:401-1000 --interval=" + bed,
                                  " --shard chr3 --interval " + bed},
                                 true, false, &warnings),
              "(no error)");
    // Padding widens the work into the gap.
    EXPECT_NE(gapsOfCommandLines({" --shard chr1:1-550 --interval " + bed + " --interval_padding 60",
                                  " --shard chr3 --interval_padding=60 --interval " + bed},
                                 true, false, &warnings)
                  .find("T: no partial file covers chr1:551-760"),
              std::string::npos);
    EXPECT_TRUE(warnings.empty());
    testing::internal::CaptureStderr();
    const std::string gone = dir.file("gone.bed");
    EXPECT_EQ(gapsOfCommandLines({" --shard chr1:1-400 --interval " + gone, " --shard chr3 --interval " + gone},
                                 true, false, &warnings),
              "(no error)");
    testing::internal::GetCapturedStderr();
    const std::string why = ": the interval list " + gone +
                            " that the runs read cannot be read to tell whether it held work";
    EXPECT_EQ(warnings, (std::vector<std::string>{"chr1:401-1000" + why, "chr2" + why}));
}

}  // namespace
}  // namespace plx
