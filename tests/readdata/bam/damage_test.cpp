// Damaged inputs read through the path the driver takes (the opener with
// its index, region windows along each contig, then the unplaced reads):
// every damage either leaves the records as samtools reads them from the
// undamaged file, or fails with a message; nothing hangs or crashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bam/bamindex.h"
#include "support/bam_fixtures.h"
#include "support/damage.h"

namespace plx {

using namespace bamtest;
using namespace damagetest;
using testing::HasSubstr;

namespace {

// Gives one SAM line per record, without a newline. The call is qualified because unqualified
// lookup would stop at this one-argument function.
std::vector<std::string> walkIndexed(const std::string& path) {
    return damagetest::walkIndexed(path, nullptr, samLine);
}

// Writes the BAM and then its index, so that the index is not older.
void writePair(const TempDir& dir, const std::string& bam, const std::string& bai) {
    writeFile(dir.file("in.bam"), bam);
    writeFile(dir.file("in.bam.bai"), bai);
}

// An index of in.bam, as loaded from the committed fixture's .bai.
std::unique_ptr<BamIndex> fixtureIndex(const TempDir& dir) {
    auto index = std::make_unique<BamIndex>(dir.file("in.bam").c_str(), 0);
    // load is given the path of the BAM, not of the index, so writePair must have put in.bam.bai
    // beside it first.
    index->load(dir.file("in.bam").c_str());
    return index;
}

// Each case loads the sound index, changes one thing in it and writes it back, so the walk's error
// can come from that change alone. The BAM itself stays undamaged.
TEST(DamagedIndex, IsRefusedNamingTheIndex) {
    TempDir dir;
    const std::string bam = readFile(smallBam());
    const std::string bai = readFile(smallBam() + ".bai");
    const std::string bamPath = dir.file("in.bam");
    const std::string baiPath = dir.file("in.bam.bai");
    const uint64_t size = bam.size();
    using Edit = std::function<void(BamIndex&)>;
    // The return type is spelled out as a reference: a deduced one would be a copy, and the edits
    // below would not reach the index. The meta bin is passed over because its entries hold
    // offsets and counts, not chunks of reads.
    const auto firstChunk = [](BamIndex& index, int tid) -> BamIndexChunk& {
        for (auto& [bin, chunks] : index.bins[size_t(tid)]) {
            if (bin != BamIndex::kMetaBin && !chunks.empty()) return chunks[0];
        }
        throw std::logic_error("no chunk");
    };
    const struct {
        const char* what;
        Edit edit;
        std::string message;
    } cases[] = {
        {"a chunk beyond the file",
         [&](BamIndex& x) {
             // A virtual offset keeps the position in the compressed file above its low 16 bits,
             // hence the shift. Both ends move past the file with begin still below end, so that
             // the chunk is not also one that ends before it begins.
             firstChunk(x, 3).begin = (size + 10) << 16;
             firstChunk(x, 3).end = (size + 11) << 16;
         },
         "Corrupt index file " + baiPath + ": a chunk beyond the end of the file of contig 3 in " +
             bamPath},
        {"a chunk ending before it begins",
         [&](BamIndex& x) {
             BamIndexChunk& c = firstChunk(x, 0);
             std::swap(c.begin, c.end);
         },
         "Corrupt index file " + baiPath + ": a chunk ending before it begins of contig 0"},
        {"a linear index entry beyond the file",
         [&](BamIndex& x) { x.linear[1].back() = size << 16; },
         "a linear index offset beyond the end of the file of contig 1"},
        {"the bins of a contig lost",
         [&](BamIndex& x) {
             // The meta bin is kept, so the index still counts 115 reads for the contig while no
             // chunk leads to them. erase returns the next iterator, which is why the loop header
             // does not advance.
             for (auto it = x.bins[0].begin(); it != x.bins[0].end();) {
                 it = it->first == BamIndex::kMetaBin ? std::next(it) : x.bins[0].erase(it);
             }
         },
         "Index file " + baiPath + " is damaged or does not belong to " + bamPath +
             ": it counts 115 reads on chrA, the walk of the whole contig found 0"},
        {"chunks shortened", [&](BamIndex& x) { firstChunk(x, 3).end = firstChunk(x, 3).begin; },
         "it counts 63 reads on chrC, the walk of the whole contig found 0"},
        {"more reads without coordinate than there are", [&](BamIndex& x) { x.n_no_coor += 1; },
         "Index file " + baiPath + " is damaged or does not belong to " + bamPath +
             ": it counts 13 reads without coordinate, the file holds 12 after the offset it "
             "gives"},
        {"the unplaced reads' offset inside a record",
         [&](BamIndex& x) { x.bins[3][BamIndex::kMetaBin][0].end += 1; },
         "given by index file " + baiPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores both files, since the previous case left its damaged index in place.
        writePair(dir, bam, bai);
        auto index = fixtureIndex(dir);
        c.edit(*index);
        // Written after the BAM, so the damaged index is not older than it.
        index->write(baiPath.c_str());
        // Some cases give only part of the message, so a substring is looked for.
        EXPECT_THAT(errorOf([&] { walkIndexed(bamPath); }), HasSubstr(c.message));
    }
}

TEST(DamagedIndex, OlderThanItsBAMIsWarnedAbout) {
    TempDir dir;
    writePair(dir, readFile(smallBam()), readFile(smallBam() + ".bai"));
    const std::string bamPath = dir.file("in.bam");
    // The false round must come first: the changed file time is not set back.
    for (bool older : {false, true}) {
        if (older) {
            // Moving the BAM's time ahead by 5 seconds makes the index the older one without
            // touching the contents of either file.
            std::filesystem::last_write_time(
                bamPath, std::filesystem::last_write_time(bamPath) + std::chrono::seconds(5));
        }
        testing::internal::CaptureStderr();
        // The warning does not stop the walk: both rounds give the 221 records.
        EXPECT_EQ(walkIndexed(bamPath).size(), 221u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  older ? "Warning: index file " + bamPath + ".bai is older than " + bamPath + "\n"
                        : "");
    }
}

TEST(DamagedIndex, InputsThatAreNoBAMOrLackTheirIndexAreNamed) {
    TempDir dir;
    const std::string noIndex = dir.file("reads.bam");
    writeFile(noIndex, readFile(smallBam()));
    const std::string fasta = dir.file("ref.fa");
    writeFile(fasta, ">chr1\nACGT\n");
    // The FASTA file gets an index beside it, so the error must be about its content and not about
    // a missing index.
    writeFile(fasta + ".bai", readFile(smallBam() + ".bai"));
    const std::string folder = dir.file("inputs");
    std::filesystem::create_directory(folder);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {noIndex, "No index " + noIndex + ".bai or " + dir.file("reads.bai") + " for " + noIndex},
        {fasta, fasta + ": not a BAM file"},
        {folder, folder + ": is a directory"},
    };
    for (const auto& c : cases) {
        const std::string error = errorOf([&] { openBAMHandle(c.path.c_str(), nullptr, true); });
        EXPECT_THAT(error, HasSubstr(c.message));
        EXPECT_THAT(error, testing::Not(HasSubstr("write load index")));
    }
}

// ---- seeded damage ----

TEST(DamagedInputs, SeededFlipsAndCutsReadTheSameOrFailWithAMessage) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = readFile(smallBam());
    const std::string bai = readFile(smallBam() + ".bai");
    // samtools view prints the records without the header, so its output can be compared with the
    // joined lines of our walk.
    const std::string expected = checkedCapture("samtools view " + quote(smallBam()));
    writePair(dir, bam, bai);
    std::string ours;
    for (const std::string& line : walkIndexed(dir.file("in.bam"))) ours += line + "\n";
    // Stops here if even the undamaged pair reads differently, since the comparisons below would
    // then mean nothing.
    ASSERT_EQ(ours, expected);

    // Block starts of the BAM: cuts there leave whole blocks only.
    std::vector<size_t> blockStarts;
    // Bytes 16 and 17 of a BGZF block hold its whole size less one, low byte first: 27 and 0 mean
    // a step of 28. The loop needs 18 bytes to read them, and it walks the undamaged file, where
    // these sizes hold.
    for (size_t at = 0; at + 18 <= bam.size();) {
        blockStarts.push_back(at);
        at += size_t(uint8_t(bam[at + 16]) | uint8_t(bam[at + 17]) << 8) + 1;
    }

    // The fixed seed makes a run repeatable. The generator is shared by the rounds, so the damage
    // in one round depends on those before it, and a single k cannot be run alone.
    std::mt19937 rng(20240611);
    // The index is damaged without block starts, and with just the first three kinds of damage.
    const std::vector<size_t> none;
    int read = 0, failed = 0;
    // Kinds 0 to 3 damage the BAM and 4 to 6 the index; 300 rounds give 172 of the first and 128
    // of the second.
    for (int k = 0; k < 300; ++k) {
        std::string b = bam, x = bai;
        std::string what;
        // Three kinds of index damage follow the four of the BAM.
        const int kind = k % 7;
        if (kind < 4) {
            b = damaged(b, Damage(kind), blockStarts, rng, what);
            what = "BAM " + what;
        } else {
            // Kinds 4, 5 and 6 become damage 0, 1 and 2.
            x = damaged(x, Damage(kind - 4), none, rng, what);
            what = "index " + what;
        }
        SCOPED_TRACE(what);
        // Both files are written anew, so damage does not add up from round to round.
        writePair(dir, b, x);
        // The walk runs in a child process, so a crash or a hang becomes an outcome to report and
        // the remaining rounds still run.
        const Outcome o =
            walkInChild([&] { return walkIndexed(dir.file("in.bam")); }, dir.file("err"), 20);
        switch (o.kind) {
            case Outcome::kRead:
                ++read;
                // Damage may go unnoticed only if the records come out exactly as samtools gave
                // them.
                EXPECT_EQ(o.text, expected) << "read differently without a failure";
                break;
            case Outcome::kFailed:
                ++failed;
                // A failure must say something; which message it is depends on the damage and is
                // not checked.
                EXPECT_FALSE(o.text.empty());
                break;
            case Outcome::kCrashed:
                ADD_FAILURE() << "crashed: " << o.text;
                break;
            case Outcome::kHung:
                ADD_FAILURE() << "hung";
                break;
        }
    }
    // Most damage is found; some (a header's spare bytes, a flip in a
    // count the reader does not need) changes nothing.
    EXPECT_GT(failed, 150);
    // If no damaged pair could be read, the comparison with the expected text would never have
    // run.
    EXPECT_GT(read, 0);
}

}  // namespace

}  // namespace plx
