// Damaged inputs read through the path the driver takes (the opener with
// its index, region windows along each contig, then the unplaced reads):
// every damage either leaves the records as samtools reads them from the
// undamaged file, or fails with a message; nothing hangs or crashes.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace plx {

using namespace bamtest;
using testing::HasSubstr;

namespace {

// A record as samtools view prints it: the eleven columns, then the aux
// fields.
std::string samLine(const BamRecord* r, const BamHeader* h) {
    std::string line = samColumns(r, h);
    std::vector<uint8_t*> fields;
    bam_aux_list(r, fields);
    for (const uint8_t* f : fields) {
        char text[4096];
        if (bam_aux_format(text, sizeof text, f) > 0) line += std::string("\t") + text;
    }
    return line;
}

// The records of an indexed BAM as the driver's read cache fetches them:
// each contig in consecutive windows of window bases, then the unplaced
// reads. Errors propagate.
std::vector<std::string> walkIndexed(const std::string& path, int window = 1000) {
    std::unique_ptr<BAMHandle> bam = openBAMHandle(path.c_str(), nullptr, true);
    bam->readHeader();
    const BamHeader* h = bam->header;
    std::vector<std::string> out;
    std::unique_ptr<BAMHandle::FetchState> it = bam->newFetchState();
    for (int tid = 0; tid < h->n_targets; ++tid) {
        const int length = int(h->target_len[tid]);
        for (int beg = 0; beg < length; beg += window) {
            const int end = std::min(beg + window, length);
            for (it->seek(tid, beg, end, beg); it->record; it->advance()) {
                out.push_back(samLine(it->record, h));
            }
        }
    }
    for (it->seek(-1, 0, 0, 0); it->record; it->advance()) out.push_back(samLine(it->record, h));
    return out;
}

// Writes the BAM and then its index, so that the index is not older.
void writePair(const TempDir& dir, const std::string& bam, const std::string& bai) {
    writeFile(dir.file("in.bam"), bam);
    writeFile(dir.file("in.bam.bai"), bai);
}

// An index of in.bam, as loaded from the committed fixture's .bai.
std::unique_ptr<BamIndex> fixtureIndex(const TempDir& dir) {
    auto index = std::make_unique<BamIndex>(dir.file("in.bam").c_str(), 0);
    index->load(dir.file("in.bam").c_str());
    return index;
}

TEST(DamagedIndex, IsRefusedNamingTheIndex) {
    TempDir dir;
    const std::string bam = readFile(smallBam());
    const std::string bai = readFile(smallBam() + ".bai");
    const std::string bamPath = dir.file("in.bam");
    const std::string baiPath = dir.file("in.bam.bai");
    const uint64_t size = bam.size();
    using Edit = std::function<void(BamIndex&)>;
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
        writePair(dir, bam, bai);
        auto index = fixtureIndex(dir);
        c.edit(*index);
        index->write(baiPath.c_str());
        EXPECT_THAT(errorOf([&] { walkIndexed(bamPath); }), HasSubstr(c.message));
    }
}

TEST(DamagedIndex, OlderThanItsBAMIsWarnedAbout) {
    TempDir dir;
    writePair(dir, readFile(smallBam()), readFile(smallBam() + ".bai"));
    const std::string bamPath = dir.file("in.bam");
    for (bool older : {false, true}) {
        if (older) {
            std::filesystem::last_write_time(
                bamPath, std::filesystem::last_write_time(bamPath) + std::chrono::seconds(5));
        }
        testing::internal::CaptureStderr();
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

struct Outcome {
    enum Kind { kRead, kFailed, kCrashed, kHung } kind;
    std::string text;  // the records, or the message
};

// Runs walkIndexed on path in a child process, given at most seconds.
Outcome walkInChild(const std::string& path, const std::string& errPath, int seconds) {
    int fds[2];
    if (pipe(fds) != 0) return {Outcome::kCrashed, "no pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Warnings and sanitizer reports of the child.
        FILE* err = std::freopen(errPath.c_str(), "w", stderr);
        (void)err;
        std::string text;
        char kind = 'R';
        try {
            for (const std::string& line : walkIndexed(path)) text += line + "\n";
        } catch (const std::exception& e) {
            kind = 'F';
            text = e.what();
        }
        text.insert(text.begin(), kind);
        for (size_t at = 0; at < text.size();) {
            const ssize_t put = write(fds[1], text.data() + at, text.size() - at);
            if (put <= 0) _exit(3);
            at += size_t(put);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool hung = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) == 0) {
            hung = true;
            break;
        }
        char buffer[65536];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    close(fds[0]);
    if (hung) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (hung) return {Outcome::kHung, ""};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.empty()) {
        return {Outcome::kCrashed, readFile(errPath)};
    }
    return {got[0] == 'R' ? Outcome::kRead : Outcome::kFailed, got.substr(1)};
}

TEST(DamagedInputs, SeededFlipsAndCutsReadTheSameOrFailWithAMessage) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = readFile(smallBam());
    const std::string bai = readFile(smallBam() + ".bai");
    const std::string expected = checkedCapture("samtools view " + quote(smallBam()));
    writePair(dir, bam, bai);
    std::string ours;
    for (const std::string& line : walkIndexed(dir.file("in.bam"))) ours += line + "\n";
    ASSERT_EQ(ours, expected);

    // Block starts of the BAM: cuts there leave whole blocks only.
    std::vector<size_t> blockStarts;
    for (size_t at = 0; at + 18 <= bam.size();) {
        blockStarts.push_back(at);
        at += size_t(uint8_t(bam[at + 16]) | uint8_t(bam[at + 17]) << 8) + 1;
    }

    std::mt19937 rng(20240611);
    const auto pick = [&](size_t n) { return size_t(rng() % n); };
    int read = 0, failed = 0;
    for (int k = 0; k < 300; ++k) {
        std::string b = bam, x = bai;
        std::string what;
        switch (k % 7) {
            case 0: {
                const size_t at = pick(b.size());
                b[at] = char(b[at] ^ (1 << pick(8)));
                what = "BAM bit flipped at " + std::to_string(at);
                break;
            }
            case 1: {
                const size_t at = pick(b.size());
                b[at] = char(rng());
                what = "BAM byte replaced at " + std::to_string(at);
                break;
            }
            case 2:
                b.resize(pick(b.size()));
                what = "BAM cut to " + std::to_string(b.size());
                break;
            case 3:
                b.resize(blockStarts[pick(blockStarts.size())]);
                what = "BAM cut between blocks at " + std::to_string(b.size());
                break;
            case 4: {
                const size_t at = pick(x.size());
                x[at] = char(x[at] ^ (1 << pick(8)));
                what = "index bit flipped at " + std::to_string(at);
                break;
            }
            case 5: {
                const size_t at = pick(x.size());
                x[at] = char(rng());
                what = "index byte replaced at " + std::to_string(at);
                break;
            }
            default:
                x.resize(pick(x.size()));
                what = "index cut to " + std::to_string(x.size());
                break;
        }
        SCOPED_TRACE(what);
        writePair(dir, b, x);
        const Outcome o = walkInChild(dir.file("in.bam"), dir.file("err"), 20);
        switch (o.kind) {
            case Outcome::kRead:
                ++read;
                EXPECT_EQ(o.text, expected) << "read differently without a failure";
                break;
            case Outcome::kFailed:
                ++failed;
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
    EXPECT_GT(read, 0);
}

}  // namespace

}  // namespace plx
