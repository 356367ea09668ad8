/*
 * Checks that counts written to binary partial files can be merged back into the same totals, and
 * that unusable files are refused. makeCounts builds repeatable counts from a seed; the tests
 * write them, commit the outputs, merge the files and compare cells with sums taken directly from
 * the sources. The first file merged sets up the settings and slots, and later ones must agree
 * with it. Bad inputs are made by cutting or patching the bytes of a good file. Outputs have to be
 * committed before they are read back.
 */
#include "algo/qcal/partialtable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/qcal/alignqualbase.h"
#include "algo/qcal/tablefile.h"
#include "readdata/regions/interval.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// Two slots keyed by PU (u0 with read groups r0 and r0b, u1 with r1); a
// small cycle range keeps the files small.
// change alters settings or slots before the cells are made.
AlignQualBase makeCounts(uint32_t seed, std::vector<bool> filled = {true, true},
                         const std::function<void(AlignQualBase&)>& change = {}) {
    // r0 and r0b share the unit u0 and so slot 0, which leaves r1 in slot 1. The hook runs before
    // allocation because a changed cycle or context size alters cellsPerReadGroup, the length of
    // each array. A slot beyond the end of filled, such as one the hook adds, gets no array.
    AlignQualBase counts;
    counts.setMaxCycle(40);
    counts.getRGId("r0", "u0", "ILLUMINA");
    counts.getRGId("r0b", "u0", "ILLUMINA");
    counts.getRGId("r1", "u1", "ILLUMINA");
    if (change) change(counts);
    for (size_t s = 0; s < filled.size(); ++s) {
        if (!filled[s]) continue;
        counts.cells[s] = std::make_unique<QCalDataUnit[]>(size_t(counts.cellsPerReadGroup));
        for (int64_t c = 0; c < counts.cellsPerReadGroup; ++c) {
            // Unsigned arithmetic wraps, so a seed gives the same cells each time. Tests count on
            // this when they call makeCounts again with the same seed to get the expected values.
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) % 5 != 0) continue;  // most cells stay empty
            counts.cells[s][c].observations = (seed >> 8) % 1000;
            counts.cells[s][c].errors = uint64_t((seed >> 4) % 50) << 20;
        }
    }
    return counts;
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes can be read back at
    // once without a commit.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The flag false selects the text table; true, as in the round trip, writes the binary partial
// file. The commit has to come before the read.
std::string tableText(AlignQualBase& counts, const std::string& path) {
    writeRecalTable(counts, path, false);
    testsupport::commitOutputs();
    return readBytes(path);
}

// Compares one slot with the sum over the given parts, where a part without an array for the slot
// adds nothing. A failed ASSERT leaves only this helper, and the calling test goes on.
void expectCounts(const AlignQualBase& got, size_t slot, const std::vector<const AlignQualBase*>& sum) {
    ASSERT_TRUE(got.cells[slot]);
    for (int64_t c = 0; c < got.cellsPerReadGroup; ++c) {
        uint64_t observations = 0, errors = 0;
        for (const AlignQualBase* part : sum) {
            if (!part->cells[slot]) continue;
            observations += part->cells[slot][c].observations;
            errors += part->cells[slot][c].errors;
        }
        ASSERT_EQ(got.cells[slot][c].observations, observations) << "cell " << c;
        ASSERT_EQ(got.cells[slot][c].errors, errors) << "cell " << c;
    }
}

// Runs f and returns what it wrote to standard error and the exception text.
std::pair<std::string, std::string> failure(const std::function<void()>& f) {
    // Both texts are needed because the reader prints the exact problem to standard error, while
    // the exception names the file. Only std::invalid_argument is turned into text; with no
    // exception the placeholder stays.
    testing::internal::CaptureStderr();
    std::string what = "(no exception)";
    try {
        f();
    } catch (const std::invalid_argument& e) {
        what = e.what();
    }
    return {testing::internal::GetCapturedStderr(), what};
}

TEST(PartialTable, RoundTripKeepsSettingsCellsAndKeys) {
    testsupport::TempDir dir;
    // Covers the three kinds of slot: 0 has cells, 1 is left without an array and must come back
    // that way, and 2, added below, has no platform unit and is keyed by its plain id.
    AlignQualBase original = makeCounts(7, {true, false});
    original.args.binary_tag_name = "XY";
    original.args.covariate = {"a", "b"};
    original.args.prior = 12.5;
    original.args.quantizing_levels = 8;
    original.getRGId("pb", nullptr, "PACBIO");  // a slot without a member list
    original.cells[2] = std::make_unique<QCalDataUnit[]>(size_t(original.cellsPerReadGroup));
    original.cells[2][5].observations = 3;
    writeRecalTable(original, dir.file("p.bin"), true);
    testsupport::commitOutputs();

    AlignQualBase merged;
    // The true flag marks the first file, which lets the default-made target take over the file's
    // settings, cycle range and slots.
    mergePartialFile(merged, dir.file("p.bin"), true);
    EXPECT_EQ(merged.args.maximum_cycle_value, 40);
    EXPECT_EQ(merged.args.binary_tag_name, "XY");
    EXPECT_EQ(merged.args.covariate, original.args.covariate);
    EXPECT_EQ(merged.args.prior, 12.5);
    EXPECT_EQ(merged.args.quantizing_levels, 8);
    EXPECT_EQ(merged.cycleMin, -40);
    EXPECT_EQ(merged.cellsPerReadGroup, original.cellsPerReadGroup);
    ASSERT_EQ(merged.cells.size(), 3u);
    EXPECT_FALSE(merged.cells[1]);
    ASSERT_TRUE(merged.cells[0] && merged.cells[2]);
    EXPECT_EQ(std::memcmp(merged.cells[0].get(), original.cells[0].get(),
                          size_t(original.cellsPerReadGroup) * sizeof(QCalDataUnit)),
              0);
    EXPECT_EQ(merged.groups[0].key, "PUu0");
    EXPECT_EQ(merged.groups[2].key, "pb");
    EXPECT_EQ(merged.keyMembers, original.keyMembers);
    // Equal text tables also cover what the cell comparison does not, namely everything the table
    // prints from settings and keys.
    EXPECT_EQ(tableText(merged, dir.file("m.txt")), tableText(original, dir.file("o.txt")));
}

TEST(PartialTable, ThreeFilesAddUpAndAnEmptySlotIsTakenOver) {
    testsupport::TempDir dir;
    const AlignQualBase a = makeCounts(1, {true, false});
    const AlignQualBase b = makeCounts(2);
    const AlignQualBase c = makeCounts(3);
    writePartialTable(a, dir.file("a"));
    writePartialTable(b, dir.file("b"));
    writePartialTable(c, dir.file("c"));
    testsupport::commitOutputs();

    AlignQualBase merged;
    mergePartialFile(merged, dir.file("a"), true);
    mergePartialFile(merged, dir.file("b"), false);
    // b's array for slot 1 is taken over unchanged.
    expectCounts(merged, 1, {&b});
    mergePartialFile(merged, dir.file("c"), false);
    expectCounts(merged, 0, {&a, &b, &c});
    expectCounts(merged, 1, {&b, &c});
    EXPECT_EQ(merged.groups[1].key, "PUu1");

    // The table depends only on the sums.
    AlignQualBase direct = makeCounts(2);
    // Reaches the same totals by another route: b's counts are the base, and a and c are added up
    // beforehand and merged in one step. Slot 1 of a has no array and is skipped, so that sum
    // holds c's cells alone.
    direct.mergePartialCounts([&] {
        std::vector<std::unique_ptr<QCalDataUnit[]>> v(2);
        for (const AlignQualBase* part : {&a, &c})
            for (size_t s = 0; s < 2; ++s) {
                if (!part->cells[s]) continue;
                if (!v[s]) v[s] = std::make_unique<QCalDataUnit[]>(size_t(part->cellsPerReadGroup));
                for (int64_t i = 0; i < part->cellsPerReadGroup; ++i) {
                    v[s][i].observations += part->cells[s][i].observations;
                    v[s][i].errors += part->cells[s][i].errors;
                }
            }
        return v;
    }());
    EXPECT_EQ(tableText(merged, dir.file("m.txt")), tableText(direct, dir.file("d.txt")));
}

// Field offsets of a file with empty texts and no covariate names.
constexpr size_t kAtMaxQuality = 0, kAtMismatchContext = 31, kAtLevels = 37, kAtQualities = 59,
                 kAtMismatchBlock = 63, kAtDeletionBlock = 71, kAtIndelContextCells = 83,
                 kAtCycleMax = 91, kAtSlots = 95, kAtFirstSlotCells = 99;

int32_t int32At(const std::string& bytes, size_t at) {
    int32_t v;
    // The fields are packed, and offsets such as 31 and 59 are not multiples of 4, so the value is
    // copied out rather than read through a pointer.
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

TEST(PartialTable, UnreadableTruncatedOrSelfContradictoryFilesAreErrors) {
    testsupport::TempDir dir;
    const std::string good = dir.file("good");
    writePartialTable(makeCounts(4), good);
    testsupport::commitOutputs();
    const std::string bytes = readBytes(good);
    // Guards the hand-kept offsets. If the layout shifts, the test stops here rather than patching
    // the wrong fields below.
    ASSERT_EQ(int32At(bytes, kAtFirstSlotCells), makeCounts(4).cellsPerReadGroup);
    ASSERT_EQ(int32At(bytes, kAtSlots), 2);

    // Cut points: in the settings, right after the slot count, inside the
    // cells, inside the key members.
    for (size_t cut : {size_t(50), kAtFirstSlotCells, bytes.size() / 2, bytes.size() - 3}) {
        const std::string path = dir.file("cut" + std::to_string(cut));
        writeBytes(path, bytes.substr(0, cut));
        AlignQualBase merged;
        const auto [err, what] = failure([&] { mergePartialFile(merged, path, true); });
        EXPECT_EQ(err, "File " + path + " terminated unexpectedly\n") << cut;
        EXPECT_NE(what.find(path), std::string::npos) << what;
    }

    struct Lie {
        size_t at;
        int32_t value;
        const char* problem;
    };
    // The stored block size is the basis for a wrong one that is 94 larger, 94 being the number of
    // quality keys in the file.
    const int32_t mismatchBlock = int32At(bytes, kAtMismatchBlock);
    // Each entry overwrites one 4-byte field and keeps the file's length, so the refusal comes
    // from fields that contradict each other and not from a short file. Context size 3 is reported
    // as a wrong M block, as the block still has the size for context 2. A cycle maximum of 39
    // clashes with the setting of 40.
    const Lie lies[] = {
        {kAtLevels, 0, "quantizing_levels 0 is below 1"},
        {kAtMaxQuality, -1, "maxQuality -1 is outside 0..255"},
        {kAtQualities, 95, "95 quality keys instead of 94"},
        {kAtMismatchBlock, mismatchBlock + 94, "M event block of"},
        {kAtDeletionBlock, 10, "D event block of 10 cells"},
        {kAtIndelContextCells, 94, "indel context cells 94"},
        {kAtCycleMax, 39, "cycle range -40..39"},
        {kAtMismatchContext, 3, "M event block of"},
        {kAtFirstSlotCells, int32At(bytes, kAtFirstSlotCells) + 1, "slot 0 holds"},
    };
    for (const Lie& lie : lies) {
        std::string patched = bytes;
        std::memcpy(patched.data() + lie.at, &lie.value, 4);
        const std::string path = dir.file("lie" + std::to_string(lie.at));
        writeBytes(path, patched);
        AlignQualBase merged;
        // The problem itself is looked for in the standard error text; the exception only has to
        // name the file.
        const auto [err, what] = failure([&] { mergePartialFile(merged, path, true); });
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_NE(err.find(lie.problem), std::string::npos) << err;
        EXPECT_NE(what.find(path), std::string::npos) << what;
    }

    AlignQualBase merged;
    const std::string missing = dir.file("missing");
    const auto [err, what] = failure([&] { mergePartialFile(merged, missing, true); });
    EXPECT_NE(err.find("Failed to open file " + missing), std::string::npos) << err;
    EXPECT_NE(what.find(missing), std::string::npos) << what;
}

// A sharded run's partial file records its shard ranges after the counts;
// the merge refuses files that leave a stretch uncovered or count one twice,
// a file cut inside that record or with other bytes after its counts, and a
// recalibration table. Files without the record merge as before.
TEST(PartialTable, TheMergeChecksTheRecordedShardsAndTheTrailer) {
    testsupport::TempDir dir;
    const std::vector<Contig> contigs = {{"chr1", 0, 2000}, {"chr2", 0, 1000}};
    const std::vector<std::string> shards = {"chr1:1-1000", "chr1:1001-2000", "chr2"};
    std::vector<AlignQualBase> parts;
    for (size_t i = 0; i < shards.size(); ++i) {
        parts.push_back(makeCounts(uint32_t(10 + i)));
        // The parser is handed a writable buffer, so it works on a copy and the list of shards
        // stays as it is.
        std::string spec = shards[i];
        ShardMap map;
        ASSERT_TRUE(parseShardSpec(spec.data(), {}, map));
        const ShardRecord record = shardRecordOfRun(map, nullptr, contigs, true);
        // Each part is written with its shard record, without one, and with the record of another
        // reference. The counts are the same in all three, so only the trailer can make a merge
        // fail.
        writePartialTable(parts.back(), dir.file("p" + std::to_string(i)), &record);
        writePartialTable(parts.back(), dir.file("old" + std::to_string(i)));
        // The same shard of a run over another reference.
        std::vector<Contig> other = contigs;
        other[1].length = 999;
        const ShardRecord foreign = shardRecordOfRun(map, nullptr, other, true);
        writePartialTable(parts.back(), dir.file("foreign" + std::to_string(i)), &foreign);
    }
    writeRecalTable(parts[0], dir.file("table.txt"), false);
    testsupport::commitOutputs();
    const std::string old = readBytes(dir.file("old1"));
    const std::string recorded = readBytes(dir.file("p1"));
    // The counts are as they were; the trailer follows them.
    ASSERT_EQ(recorded.substr(0, old.size()), old);
    const std::string trailer = recorded.substr(old.size());
    ASSERT_EQ(trailer.substr(0, 15), "#PlenarixShards");
    // The trailer is a 15-byte tag, a 4-byte text length, the text and a 12-byte end mark, so the
    // text starts at 19 and ends 12 bytes before the end.
    EXPECT_EQ(trailer.substr(19, trailer.size() - 19 - 12),
              "Ranges=chr1:1001-2000 Contigs=chr1:2000,chr2:1000");
    EXPECT_EQ(trailer.substr(trailer.size() - 12), "#PlenarixEnd");
    // Cut inside the tag, the text's length, the text and the end mark.
    for (size_t cut : {size_t(7), size_t(17), size_t(30), trailer.size() - 1})
        writeBytes(dir.file("cut" + std::to_string(cut)), recorded.substr(0, old.size() + cut));
    writeBytes(dir.file("junk"), old + "more");
    writeBytes(dir.file("copy1"), recorded);
    writeBytes(dir.file("twice1"), recorded + recorded);

    // An @ in a message stands for the temporary directory. File order does not matter. Coverage
    // is enforced only when each file has a record: p0 and p2 alone are refused for the gap at
    // chr1:1001-2000, yet p0, old1 and p2 merge although no record names that stretch.
    const struct {
        std::vector<std::string> files;
        std::string message;  // empty: merged into the sum of the parts
    } cases[] = {
        {{"p0", "p1", "p2"}, ""},
        {{"p2", "p0", "p1"}, ""},
        {{"old0", "old1", "old2"}, ""},
        {{"p0", "old1", "p2"}, ""},
        {{"p0", "p1", "copy1", "p2"},
         "QualCal: partial files @p1 and @copy1 both cover chr1:1001-2000"},
        {{"p0", "p2"}, "QualCal: no partial file covers chr1:1001-2000"},
        {{"p0", "p1", "foreign2"},
         "QualCal: partial file @foreign2 is on another reference than @p0: the contigs it records "
         "differ"},
        {{"p0", "cut7", "p2"}, "File @cut7 terminated unexpectedly"},
        {{"p0", "cut17", "p2"}, "File @cut17 terminated unexpectedly"},
        {{"p0", "cut30", "p2"}, "File @cut30 terminated unexpectedly"},
        {{"p0", "cut" + std::to_string(trailer.size() - 1), "p2"}, "terminated unexpectedly"},
        {{"p0", "junk", "p2"},
         "Partial table file @junk is not valid: the bytes after its counts are no shard record"},
        {{"p0", "twice1", "p2"},
         "Partial table file @twice1 is not valid: its shard record is not followed by its end "
         "mark alone"},
        {{"p0", "table.txt", "p2"},
         "QualCal: @table.txt is a recalibration table, not a partial file: merge the partial "
         "files "
         "themselves"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.files));
        std::vector<std::string> paths;
        for (const std::string& name : c.files) paths.push_back(dir.file(name));
        std::string message = c.message;
        // The search starts over after each replacement, so it ends only because the directory
        // path holds no @ itself.
        for (size_t at; (at = message.find('@')) != std::string::npos;)
            message.replace(at, 1, dir.path + "/");
        AlignQualBase merged;
        testing::internal::CaptureStderr();
        const std::string error = testsupport::errorOf([&] { mergePartialFiles(merged, paths); });
        // Some refusals are printed and others are carried by the exception, so the message is
        // looked for in both texts joined.
        const std::string said = testing::internal::GetCapturedStderr() + error;
        if (message.empty()) {
            EXPECT_EQ(error, "(no error)");
            expectCounts(merged, 0, {&parts[0], &parts[1], &parts[2]});
        } else {
            EXPECT_NE(said.find(message), std::string::npos) << said;
        }
    }
}

TEST(PartialTable, FilesThatDisagreeWithTheFirstAreRejected) {
    testsupport::TempDir dir;
    // This file is committed by the first commitOutputs inside the loop, ahead of the first merge
    // that reads it.
    writePartialTable(makeCounts(5), dir.file("first"));
    struct Case {
        std::function<void(AlignQualBase&)> change;
        const char* difference;
    };
    const Case cases[] = {
        {[](AlignQualBase& c) { c.setMaxCycle(41); }, "maximum_cycle_value 41, the first file's 40"},
        {[](AlignQualBase& c) {
             // Setting the field alone is not enough; applySettings brings the sizes derived from
             // it into line before makeCounts allocates the cells.
             c.args.mismatches_context_size = 3;
             c.applySettings();
         },
         "mismatches_context_size 3, the first file's 2"},
        {[](AlignQualBase& c) { c.args.prior = 20; }, "prior"},
        {[](AlignQualBase& c) { c.args.binary_tag_name = "BQ"; }, "binary_tag_name \"BQ\""},
        {[](AlignQualBase& c) { c.args.quantizing_levels = 4; }, "quantizing_levels 4"},
        {[](AlignQualBase& c) { c.quantizationFloor = 5; }, "quantizationFloor 5"},
        {[](AlignQualBase& c) { c.getRGId("r2", "u2", "ILLUMINA"); }, "read-group slots 3, the first file's 2"},
        {[](AlignQualBase& c) { c.groups[1].key = "PUother"; }, "read-group key \"PUother\" in slot 1"},
    };
    for (const Case& c : cases) {
        const AlignQualBase later = makeCounts(6, {true, true}, c.change);
        writePartialTable(later, dir.file("later"));
        testsupport::commitOutputs();
        AlignQualBase merged;
        mergePartialFile(merged, dir.file("first"), true);
        const auto [err, what] = failure([&] { mergePartialFile(merged, dir.file("later"), false); });
        EXPECT_NE(what.find(dir.file("later")), std::string::npos) << what;
        EXPECT_NE(what.find(c.difference), std::string::npos) << what;
        // Nothing of the rejected file was taken.
        EXPECT_EQ(merged.args.maximum_cycle_value, 40);
        // Rebuilding the first file's counts from seed 5 shows that a refused file adds nothing,
        // even where its cells could have been added: the comparison has to finish before any cell
        // is touched.
        const AlignQualBase first = makeCounts(5);
        expectCounts(merged, 1, {&first});
    }

    // A slot the first file left empty may carry any key later.
    writePartialTable(makeCounts(5, {true, false}), dir.file("half"));
    AlignQualBase later = makeCounts(6);
    // Keys are compared only between slots that hold cells. Slot 1 of the first file is empty, so
    // the later file brings both the counts and the key; with cells there, the same rename is
    // refused in the cases above.
    later.groups[1].key = "PUother";
    writePartialTable(later, dir.file("later"));
    testsupport::commitOutputs();
    AlignQualBase merged;
    mergePartialFile(merged, dir.file("half"), true);
    mergePartialFile(merged, dir.file("later"), false);
    EXPECT_EQ(merged.groups[1].key, "PUother");
}

}  // namespace

}  // namespace plx
