#include "readdata/io/bgzfhandle.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

using namespace testsupport;

namespace {

constexpr int kPayload = BGZFHandle::kBlockPayload;

// Alignment-like text: compresses like real SAM.
std::string samText(size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string reference(1 << 16, 'A');
    for (char& c : reference) c = "ACGT"[rng() & 3];
    std::string text;
    long position = 1;
    char line[256];
    while (text.size() < bytes) {
        position += long(rng() % 40);
        std::snprintf(line, sizeof line, "read%07u\t%u\tchr1\t%ld\t60\t100M\t=\t%ld\t300\t",
                      unsigned(rng() % 10000000), unsigned(99 + (rng() & 64)), position,
                      position + 200);
        text += line;
        text.append(reference, rng() % (reference.size() - 100), 100);
        text += '\t';
        for (int i = 0; i < 100; ++i) text += char('5' + rng() % 10);
        text += "\tRG:Z:lane1\n";
    }
    text.resize(bytes);
    return text;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (char& b : bytes) b = char(rng());
    return bytes;
}

// Writes data in pieces of random length, closes, returns the file.
std::string writeBGZF(const std::string& path, const std::string& data, const char* mode = "w") {
    BGZFHandle out;
    EXPECT_EQ(out.reopen(path.c_str(), mode), 0);
    std::mt19937 rng(7);
    for (size_t at = 0; at < data.size();) {
        const size_t piece = std::min<size_t>(data.size() - at, 1 + rng() % 100000);
        EXPECT_EQ(out.write(data.data() + at, piece), ssize_t(piece));
        at += piece;
    }
    EXPECT_EQ(out.close(), 0);
    return readFile(path);
}

// Everything the handle yields in reads of piece bytes; -1 ends the text
// with "<error>".
std::string readAll(IOHandle& in, size_t piece = 65536) {
    std::string text;
    std::vector<char> buffer(piece);
    for (;;) {
        const ssize_t got = in.read(buffer.data(), piece);
        if (got < 0) return text + "<error>";
        if (got == 0) return text;
        text.append(buffer.data(), size_t(got));
    }
}

std::string readAllOf(const std::string& path) {
    BGZFHandle in;
    EXPECT_EQ(in.reopen(path.c_str(), "r"), 0);
    return readAll(in);
}

uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
    return v;
}

struct BlockInfo {
    int64_t address;
    int total;
    uint32_t isize;
};

// The blocks of a well-formed BGZF file, by their BSIZE fields.
std::vector<BlockInfo> blockList(const std::string& file) {
    std::vector<BlockInfo> blocks;
    for (size_t at = 0; at + 18 <= file.size();) {
        const int total = (uint8_t(file[at + 16]) | uint8_t(file[at + 17]) << 8) + 1;
        blocks.push_back({int64_t(at), total, get32(file, at + total - 4)});
        at += size_t(total);
    }
    return blocks;
}

// A shell prefix that keeps a command below 1 GiB of memory. (gcc names
// the sanitizer with a macro, clang with a feature.)
#if defined(__SANITIZE_ADDRESS__)
#define PLX_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLX_ADDRESS_SANITIZED 1
#endif
#endif
#ifdef PLX_ADDRESS_SANITIZED
const std::string kMemoryLimit =
    "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=1024\" ";
#else
const std::string kMemoryLimit = "ulimit -v 1048576; ";
#endif

const std::string kEOF(reinterpret_cast<const char*>(BGZFHandle::kEOFBlock),
                       BGZFHandle::kEOFBlockSize);

TEST(BGZFWrite, BlocksHoldAtMost65280Bytes) {
    TempDir dir;
    struct Case {
        size_t bytes;
        std::vector<uint32_t> isizes;  // the end-of-file block last
    };
    const Case cases[] = {
        {0, {0}},
        {1, {1, 0}},
        {65280, {65280, 0}},
        {65281, {65280, 1, 0}},
        {3 * 65280 + 7, {65280, 65280, 65280, 7, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string file = writeBGZF(dir.file("w.gz"), randomBytes(c.bytes, 1));
        std::vector<uint32_t> isizes;
        for (const BlockInfo& b : blockList(file)) isizes.push_back(b.isize);
        EXPECT_EQ(isizes, c.isizes);
        EXPECT_EQ(file.substr(file.size() - 28), kEOF);
        if (c.bytes == 0) {
            EXPECT_EQ(file, kEOF);
        }
    }
}

TEST(BGZFWrite, TellIsTheNextBytesVirtualOffset) {
    TempDir dir;
    const std::string path = dir.file("t.gz");
    BGZFHandle out;
    ASSERT_EQ(out.reopen(path.c_str(), "w"), 0);
    const std::string data = samText(2 * kPayload + 10, 2);
    EXPECT_EQ(out.virtualOffset(), 0);
    ASSERT_EQ(out.write(data.data(), kPayload), kPayload);
    // The full block went out at once.
    const int64_t second = out.virtualOffset();
    EXPECT_GT(second >> 16, 0);
    EXPECT_EQ(second & 0xffff, 0);
    ASSERT_EQ(out.write(data.data() + kPayload, 10), 10);
    EXPECT_EQ(out.virtualOffset(), second | 10);
    // A record that would not fit starts the next block.
    ASSERT_EQ(out.write(data.data() + kPayload + 10, kPayload - 40), kPayload - 40);
    ASSERT_EQ(out.flushIfFull(100), 0);
    const int64_t third = out.virtualOffset();
    EXPECT_GT(third >> 16, second >> 16);
    EXPECT_EQ(third & 0xffff, 0);
    ASSERT_EQ(out.close(), 0);

    const std::vector<BlockInfo> blocks = blockList(readFile(path));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1].address, second >> 16);
    EXPECT_EQ(blocks[2].address, third >> 16);
    EXPECT_EQ(readAllOf(path), data.substr(0, 2 * kPayload - 30));
}

TEST(BGZFWrite, ModeChoosesTheLevel) {
    TempDir dir;
    const std::string data = samText(300000, 3);
    auto make = [&](const char* mode) { return writeBGZF(dir.file("m.gz"), data, mode); };
    const std::string standard = make("w");
    EXPECT_EQ(make("w6"), standard);
    EXPECT_EQ(make("w12"), standard);  // out of range: the default
    EXPECT_NE(make("w1"), standard);

    const std::string stored = make("wu");
    EXPECT_EQ(make("w9u"), stored);
    EXPECT_EQ(make("w0"), stored);
    for (const BlockInfo& b : blockList(stored)) {
        if (b.isize == 0) continue;
        EXPECT_EQ(uint8_t(stored[b.address + 18]) & 6, 0) << "not a stored deflate block";
        EXPECT_GT(b.total, int(b.isize));
    }
    for (const char* mode : {"w", "wu", "w1", "w9"}) {
        writeBGZF(dir.file("m.gz"), data, mode);
        EXPECT_EQ(readAllOf(dir.file("m.gz")), data) << mode;
    }
}

TEST(BGZFRead, RoundTripInPiecesOfAnySize) {
    TempDir dir;
    const std::string path = dir.file("r.gz");
    const std::string data = samText(1500000, 4);
    writeBGZF(path, data);

    BGZFHandle in;
    ASSERT_EQ(in.reopen(path.c_str(), "r"), 0);
    std::mt19937 rng(5);
    std::string back;
    std::vector<char> buffer(200000);
    for (;;) {
        const ssize_t got = in.read(buffer.data(), 1 + rng() % buffer.size());
        ASSERT_GE(got, 0);
        if (got == 0) break;
        back.append(buffer.data(), size_t(got));
    }
    EXPECT_EQ(back, data);

    // Lines, and lines longer than the buffer, end where the text says.
    for (size_t n : {size_t(1), size_t(50), size_t(4095)}) {
        ASSERT_EQ(in.reopen(path.c_str(), "r"), 0);
        std::string joined;
        for (;;) {
            const ssize_t got = in.read_until(buffer.data(), n, '\n');
            ASSERT_GE(got, 0);
            if (got == 0) break;
            const std::string piece(buffer.data(), size_t(got));
            const size_t newline = piece.find('\n');
            if (newline == std::string::npos) {
                // Only the end of the text may cut a piece short.
                if (joined.size() + piece.size() < data.size()) {
                    ASSERT_EQ(piece.size(), n);
                }
            } else {
                ASSERT_EQ(newline, piece.size() - 1);
            }
            joined += piece;
        }
        EXPECT_EQ(joined, data) << n;
    }
}

TEST(BGZFRead, TellMovesOnAtTheEndOfABlock) {
    TempDir dir;
    const std::string path = dir.file("b.gz");
    const std::string data = randomBytes(2 * kPayload + 100, 6);
    const std::vector<BlockInfo> blocks = blockList(writeBGZF(path, data));
    ASSERT_EQ(blocks.size(), 4u);

    BGZFHandle in;
    ASSERT_EQ(in.reopen(path.c_str(), "r"), 0);
    std::vector<char> buffer(2 * kPayload);
    ASSERT_EQ(in.read(buffer.data(), kPayload - 1), kPayload - 1);
    EXPECT_EQ(in.virtualOffset(), kPayload - 1);
    ASSERT_EQ(in.read(buffer.data(), 1), 1);
    EXPECT_EQ(in.virtualOffset(), blocks[1].address << 16);
    ASSERT_EQ(in.read(buffer.data(), kPayload + 50), kPayload + 50);
    EXPECT_EQ(in.virtualOffset(), blocks[2].address << 16 | 50);
    EXPECT_EQ(in.read(buffer.data(), buffer.size()), 50);
    EXPECT_EQ(in.read(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(in.virtualOffset(), int64_t(blocks.back().address + 28) << 16);
}

TEST(BGZFRead, PassesEmptyBlocksAndAMissingEnd) {
    TempDir dir;
    const std::string a = samText(70000, 7), b = samText(1000, 8);
    std::string first = writeBGZF(dir.file("a.gz"), a);
    std::string second = writeBGZF(dir.file("b.gz"), b);
    // An end-of-file block inside, none at the end.
    writeFile(dir.file("ab.gz"), first + second.substr(0, second.size() - 28));
    EXPECT_EQ(readAllOf(dir.file("ab.gz")), a + b);
}

TEST(BGZFRead, SeeksAndTheBlockCacheLandOnTheRightBytes) {
    TempDir dir;
    const std::string path = dir.file("s.gz");
    const std::string data = samText(800000, 9);
    const std::vector<BlockInfo> blocks = blockList(writeBGZF(path, data));
    std::mt19937 rng(10);
    for (bool cached : {false, true}) {
        BGZFHandle in;
        ASSERT_EQ(in.reopen(path.c_str(), "r"), 0);
        in.setBlockCache(cached);
        std::unique_ptr<IOHandle> copy = in.clone();
        ASSERT_TRUE(copy);
        for (int i = 0; i < 300; ++i) {
            // Often near the last position, so that the cache is used.
            const size_t block = rng() % (blocks.size() - 1);
            const size_t within = rng() % blocks[block].isize;
            const size_t at = block * kPayload + within;
            IOHandle& h = i % 2 ? *copy : static_cast<IOHandle&>(in);
            ASSERT_EQ(h.seek(blocks[block].address << 16 | int64_t(within), SEEK_SET), 0);
            std::string got(100, '\0');
            const ssize_t n = h.read(got.data(), got.size());
            ASSERT_EQ(n, ssize_t(std::min<size_t>(100, data.size() - at)));
            got.resize(size_t(n));
            ASSERT_EQ(got, data.substr(at, got.size())) << "at " << at;
        }
    }
}

TEST(BGZFReportDeathTest, CountersGoToStandardErrorAtTheEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string path = dir.file("c.gz");
    const std::string file = writeBGZF(path, randomBytes(3 * kPayload, 11));
    const std::vector<BlockInfo> blocks = blockList(file);
    const std::string expected =
        "bgzf: 3/4 seeks/reads 1/1 caches/hits " + std::to_string(file.size()) + "\n";
    // The child process reads the variable when it starts.
    setenv("BGZF_DUMPSTAT", "", 1);
    EXPECT_EXIT(
        {
            {
                BGZFHandle in;
                in.reopen(path.c_str(), "r");
                in.setBlockCache(true);
                std::vector<char> buffer(2 * kPayload);
                in.read(buffer.data(), kPayload + 10);
                in.seek(5, SEEK_SET);  // block 1 goes to the cache
                in.read(buffer.data(), 10);
                in.seek(blocks[1].address << 16 | 20, SEEK_SET);  // from the cache
                in.read(buffer.data(), 10);
                std::unique_ptr<IOHandle> copy = in.clone();
                copy->seek(blocks[2].address << 16, SEEK_SET);
                copy->read(buffer.data(), 10);
            }
            // The child made a directory of its own and leaves by exit.
            std::filesystem::remove_all(dir.path);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^" + expected + "$");
    unsetenv("BGZF_DUMPSTAT");
}

TEST(BGZFInterop, BgzipAcceptsOurFiles) {
    REQUIRE_TOOL("/usr/bin/bgzip");
    TempDir dir;
    const std::string data = samText(1000000, 12);
    for (const char* mode : {"w", "wu", "w9"}) {
        SCOPED_TRACE(mode);
        writeBGZF(dir.file("o.gz"), data, mode);
        EXPECT_EQ(run("/usr/bin/bgzip -t " + dir.file("o.gz")), 0);
        EXPECT_EQ(run("/usr/bin/bgzip -d -c " + dir.file("o.gz") + " > " + dir.file("o")), 0);
        EXPECT_EQ(readFile(dir.file("o")), data);
    }
    BGZFHandle empty;
    ASSERT_EQ(empty.reopen(dir.file("e.gz").c_str(), "w"), 0);
    ASSERT_EQ(empty.close(), 0);
    EXPECT_EQ(readFile(dir.file("e.gz")), kEOF);
    EXPECT_EQ(run("/usr/bin/bgzip -t " + dir.file("e.gz")), 0);
}

TEST(BGZFInterop, ReadsBgzipFilesAtTheirIndexedAddresses) {
    REQUIRE_TOOL("/usr/bin/bgzip");
    REQUIRE_TOOL("/usr/bin/zcat");
    TempDir dir;
    const std::string data = samText(1300000, 13);
    writeFile(dir.file("x"), data);
    ASSERT_EQ(run("/usr/bin/bgzip -i -I " + dir.file("x.gz.gzi") + " -c " + dir.file("x") + " > " +
                  dir.file("x.gz")),
              0);
    ASSERT_EQ(run("/usr/bin/zcat " + dir.file("x.gz") + " > " + dir.file("z")), 0);
    EXPECT_EQ(readFile(dir.file("z")), data);
    EXPECT_EQ(readAllOf(dir.file("x.gz")), data);

    // The index: a count, then (compressed, uncompressed) offset pairs.
    const std::string gzi = readFile(dir.file("x.gz.gzi"));
    ASSERT_GE(gzi.size(), 8u);
    const uint64_t count = uint64_t(get32(gzi, 0)) | uint64_t(get32(gzi, 4)) << 32;
    ASSERT_EQ(gzi.size(), 8 + 16 * count);
    ASSERT_GT(count, 10u);
    std::vector<std::pair<int64_t, int64_t>> entries = {{0, 0}};
    for (uint64_t i = 0; i < count; ++i) {
        entries.push_back({int64_t(get32(gzi, 8 + 16 * i)), int64_t(get32(gzi, 8 + 16 * i + 8))});
    }

    // Reading up to each indexed start leaves the handle at that block.
    BGZFHandle in;
    ASSERT_EQ(in.reopen(dir.file("x.gz").c_str(), "r"), 0);
    std::vector<char> buffer(1 << 17);
    int64_t read = 0;
    for (const auto& [compressed, uncompressed] : entries) {
        ASSERT_EQ(in.read(buffer.data(), size_t(uncompressed - read)), uncompressed - read);
        read = uncompressed;
        EXPECT_EQ(in.virtualOffset(), compressed << 16);
    }

    std::mt19937 rng(14);
    for (int i = 0; i < 200; ++i) {
        const int64_t at = int64_t(rng() % data.size());
        auto e = std::upper_bound(entries.begin(), entries.end(), std::make_pair(int64_t(0), at),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
        --e;
        ASSERT_EQ(in.seek(e->first << 16 | (at - e->second), SEEK_SET), 0);
        const ssize_t n = in.read(buffer.data(), 300);
        ASSERT_EQ(n, std::min<int64_t>(300, int64_t(data.size()) - at));
        ASSERT_EQ(std::string(buffer.data(), size_t(n)), data.substr(size_t(at), size_t(n)));
    }
}

// Damaged files: the bytes before the damage come out, then an error.
TEST(BGZFRead, DamageIsAnErrorNeverAShortFile) {
    TempDir dir;
    const std::string data = samText(200000, 15);
    const std::string good = writeBGZF(dir.file("good.gz"), data);
    const std::string stored = writeBGZF(dir.file("stored.gz"), data, "wu");
    const std::vector<BlockInfo> blocks = blockList(good);
    const std::vector<BlockInfo> storedBlocks = blockList(stored);
    ASSERT_GE(blocks.size(), 4u);
    const BlockInfo& b = blocks[1];

    auto with = [](std::string file, size_t at, uint8_t value) {
        file[at] = char(value);
        return file;
    };
    struct Case {
        const char* name;
        std::string file;
        int kind;
        const char* text;
        size_t readable = kPayload;  // data that may come before the failure
    };
    auto withISize = [&](uint32_t isize) {
        std::string file = good;
        for (int k = 0; k < 4; ++k) file[b.address + b.total - 4 + k] = char(isize >> (8 * k));
        return file;
    };
    const size_t eofCRC = good.size() - 8;
    const Case cases[] = {
        {"cut mid-block", good.substr(0, b.address + 100), 4, "truncated file"},
        {"cut before the trailer ends", good.substr(0, b.address + b.total - 1), 4,
         "truncated file"},
        {"cut in a header", good.substr(0, b.address + 10), 2, "corrupted or invalid header"},
        {"bad magic", with(good, b.address + 1, 0x8c), 2, "corrupted or invalid header"},
        {"BSIZE below 25", with(with(good, b.address + 16, 20), b.address + 17, 0), 2,
         "corrupted or invalid header"},
        {"BSIZE past the end", with(with(good, b.address + 16, 0xff), b.address + 17, 0xff), 4,
         "truncated file"},
        {"flipped deflate byte", with(good, b.address + 40, uint8_t(good[b.address + 40] ^ 0x55)),
         1, "zlib error"},
        {"flipped stored byte",
         with(stored, storedBlocks[1].address + 100,
              uint8_t(stored[storedBlocks[1].address + 100] ^ 1)),
         1, "zlib error"},
        {"flipped CRC byte",
         with(good, b.address + b.total - 8, uint8_t(good[b.address + b.total - 8] ^ 1)), 1,
         "zlib error"},
        {"ISIZE mismatch",
         with(good, b.address + b.total - 4, uint8_t(good[b.address + b.total - 4] + 1)), 1,
         "zlib error"},
        // Refused before anything is sized by it, on every path.
        {"ISIZE of 4 GiB", withISize(0xffffffffu), 1, "zlib error"},
        {"ISIZE just above a block", withISize(65537), 1, "zlib error"},
        {"flipped CRC byte of the end-of-file block", with(good, eofCRC, 1), 1, "zlib error",
         data.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.gz");
        writeFile(path, c.file);
        BGZFHandle in;
        ASSERT_EQ(in.reopen(path.c_str(), "r"), 0);
        std::string got;
        std::vector<char> buffer(1000);
        ssize_t n;
        while ((n = in.read(buffer.data(), buffer.size())) > 0)
            got.append(buffer.data(), size_t(n));
        EXPECT_EQ(n, -1);
        EXPECT_EQ(in.error(), c.kind);
        EXPECT_STREQ(in.strerror(), c.text);
        EXPECT_EQ(got, data.substr(0, got.size()));
        EXPECT_LE(got.size(), c.readable);

#ifdef BGZF_TOOL
        for (const char* threads : {"0", "3"}) {
            SCOPED_TRACE(threads);
            const std::string err = dir.file("err");
            // A reader that sized buffers by a damaged ISIZE would fail here
            // for want of memory instead of naming the damage.
            EXPECT_EQ(run(kMemoryLimit + std::string(BGZF_TOOL) + " -d -@" + threads +
                          " -o /dev/null " + path + " 2> " + err),
                      1);
            EXPECT_EQ(readFile(err), path + ": " + c.text + "\n");
        }
#endif
    }
}

#ifdef BGZF_TOOL
TEST(BGZFTool, CompressesAndNamesTheFileThatFailed) {
    TempDir dir;
    const std::string data = samText(500000, 16);
    writeFile(dir.file("in"), data);
    const std::string tool = BGZF_TOOL;
    for (const char* threads : {"0", "1", "4"}) {
        ASSERT_EQ(run(tool + " -@" + threads + " -o " + dir.file("in.gz") + " " + dir.file("in")),
                  0);
        EXPECT_EQ(readAllOf(dir.file("in.gz")), data);
        ASSERT_EQ(
            run(tool + " -d -@" + threads + " " + dir.file("in.gz") + " > " + dir.file("out")), 0);
        EXPECT_EQ(readFile(dir.file("out")), data);
    }
    const std::string missing = dir.file("missing");
    EXPECT_EQ(run(tool + " " + missing + " > /dev/null 2> " + dir.file("err")), 1);
    EXPECT_EQ(readFile(dir.file("err")), missing + ": No such file or directory\n");
    EXPECT_EQ(run(tool + " -o /dev/full " + dir.file("in") + " 2> " + dir.file("err")), 1);
    EXPECT_EQ(readFile(dir.file("err")), "/dev/full: No space left on device\n");
}
#endif

TEST(BGZFHandleErrors, MisuseAndSystemFailures) {
    TempDir dir;
    const std::string path = dir.file("u.gz");
    writeBGZF(path, "some text");

    BGZFHandle writer;
    ASSERT_EQ(writer.reopen(dir.file("v.gz").c_str(), "w"), 0);
    EXPECT_EQ(writer.seek(0, SEEK_SET), -1);
    EXPECT_STREQ(writer.strerror(), "usage error");
    EXPECT_EQ(writer.clone(), nullptr);
    EXPECT_EQ(writer.error(), BGZFHandle::kUsageError);
    char byte;
    EXPECT_DEATH(writer.read(&byte, 1), "rw_mode == 0");

    BGZFHandle reader;
    ASSERT_EQ(reader.reopen(path.c_str(), "r"), 0);
    EXPECT_EQ(reader.seek(5, SEEK_CUR), -1);
    EXPECT_EQ(reader.write("x", 1), -1);
    EXPECT_STREQ(reader.strerror(), "usage error");
    EXPECT_EQ(reader.reopen(path.c_str(), "a"), -1);
    EXPECT_EQ(reader.error(), BGZFHandle::kUsageError);

    // Opening clears the kinds.
    ASSERT_EQ(reader.reopen(path.c_str(), "r"), 0);
    EXPECT_EQ(reader.error(), 0);
    EXPECT_EQ(reader.reopen(dir.file("missing.gz").c_str(), "r"), -1);
    EXPECT_EQ(reader.error(), BGZFHandle::kIOError);
    EXPECT_STREQ(reader.strerror(), "No such file or directory");

    BGZFHandle full;
    ASSERT_EQ(full.reopen("/dev/full", "w"), 0);
    const std::string data = randomBytes(300000, 17);
    full.write(data.data(), data.size());
    EXPECT_EQ(full.close(), -1);
    EXPECT_EQ(full.error(), BGZFHandle::kIOError);
    EXPECT_STREQ(full.strerror(), "No space left on device");
}

TEST(BGZFHandleOpen, PrototypeAndClonesKeepTheKind) {
    TempDir dir;
    const std::string data = samText(150000, 18);
    const std::string reference = writeBGZF(dir.file("ref.gz"), data, "w9");

    BGZFHandle prototype;
    ASSERT_EQ(prototype.reopen(dir.file("p.gz").c_str(), "w9"), 0);
    std::unique_ptr<IOHandle> other = prototype.open(dir.file("q.gz").c_str(), "w");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->writing());
    ASSERT_EQ(other->write(data.data(), data.size()), ssize_t(data.size()));
    ASSERT_EQ(other->close(), 0);
    EXPECT_EQ(readFile(dir.file("q.gz")), reference);  // level 9 carried over

    BGZFHandle reader;
    ASSERT_EQ(reader.reopen(dir.file("ref.gz").c_str(), "r"), 0);
    std::vector<char> buffer(1000);
    ASSERT_EQ(reader.read(buffer.data(), buffer.size()), 1000);
    std::unique_ptr<IOHandle> copy = reader.clone();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->sharesSource());
    EXPECT_EQ(readAll(*copy), data);  // from the start, whatever the parent read
    EXPECT_EQ(readAll(reader), data.substr(1000));
    std::unique_ptr<IOHandle> opened = reader.open(dir.file("q.gz").c_str(), "r");
    ASSERT_TRUE(opened);
    EXPECT_EQ(readAll(*opened), data);
    EXPECT_EQ(opened->size(), int64_t(reference.size()));

    // The opener decorates ".gz" names with a default-level stream.
    std::unique_ptr<IOHandle> decorated = openIOHandle(dir.file("o.gz").c_str(), "w");
    ASSERT_TRUE(decorated);
    ASSERT_EQ(decorated->write(data.data(), data.size()), ssize_t(data.size()));
    ASSERT_EQ(decorated->close(), 0);
    EXPECT_EQ(readFile(dir.file("o.gz")), writeBGZF(dir.file("d.gz"), data));
    decorated = openIOHandle(dir.file("o.gz").c_str(), "r");
    ASSERT_TRUE(decorated);
    EXPECT_EQ(readAll(*decorated), data);
}

TEST(BGZFProbe, OnlyStandardBGZFHeadersCount) {
    TempDir dir;
    const std::string bgzf = writeBGZF(dir.file("a.gz"), "text\n");
    writeFile(dir.file("a.bam"), bgzf);
    writeFile(dir.file("mtime.gz"), std::string(bgzf).replace(4, 1, "\x01"));
    writeFile(dir.file("plain.txt"), "plain text, long enough to fill a header\n");
    writeFile(dir.file("empty"), "");
    gzFile gz = gzopen(dir.file("gzip.gz").c_str(), "wb");
    gzwrite(gz, "text\n", 5);
    gzclose(gz);

    const std::pair<const char*, bool> cases[] = {
        {"a.gz", true},       {"a.bam", true},  {"mtime.gz", false},   {"gzip.gz", false},
        {"plain.txt", false}, {"empty", false}, {"missing.gz", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(isBGZFFile(dir.file(name).c_str()), expected) << name;
    }
    // The reader itself does not care for the MTIME.
    EXPECT_EQ(readAllOf(dir.file("mtime.gz")), "text\n");
}

// ---- copying between streams ----

struct Shard {
    std::string data;
    std::string file;
    std::vector<BlockInfo> blocks;
    // Virtual offset of the uncompressed byte at.
    int64_t voffset(size_t at) const {
        return blocks[at / kPayload].address << 16 | int64_t(at % kPayload);
    }
};

Shard makeShard(const TempDir& dir, const std::string& name, size_t bytes, unsigned seed) {
    Shard s;
    s.data = samText(bytes, seed);
    s.file = writeBGZF(dir.file(name), s.data);
    s.blocks = blockList(s.file);
    return s;
}

TEST(BGZFCopy, WholeShardsAppendBlockForBlock) {
    TempDir dir;
    const Shard a = makeShard(dir, "a.gz", 200000, 20);
    const Shard b = makeShard(dir, "b.gz", 150000, 21);
    BGZFHandle out;
    ASSERT_EQ(out.reopen(dir.file("ab.gz").c_str(), "w"), 0);
    int64_t destination = 0;
    for (const Shard* s : {&a, &b}) {
        BGZFHandle in;
        ASSERT_EQ(in.reopen(dir.file(s == &a ? "a.gz" : "b.gz").c_str(), "r"), 0);
        BlockMap map;
        const int64_t end = s->blocks.back().address << 16;  // the end-of-file block
        ASSERT_EQ(out.copyFrom(&in, 0, end, &map), 0);
        EXPECT_EQ(map, (BlockMap{{0, destination << 16}}));
        EXPECT_EQ(in.virtualOffset(), end);
        destination += s->blocks.back().address;
    }
    ASSERT_EQ(out.close(), 0);
    EXPECT_EQ(readFile(dir.file("ab.gz")),
              a.file.substr(0, a.file.size() - 28) + b.file.substr(0, b.file.size() - 28) + kEOF);
    EXPECT_EQ(readAllOf(dir.file("ab.gz")), a.data + b.data);
}

TEST(BGZFCopy, PartialBlocksAreReblockedAndMapped) {
    TempDir dir;
    const Shard s = makeShard(dir, "s.gz", 5 * kPayload, 22);
    const std::string lead = "header bytes\n";
    struct Case {
        const char* name;
        size_t begin, end;  // uncompressed positions in s
        size_t fill;        // bytes already in the destination's block
    };
    const Case cases[] = {
        {"begin and end inside blocks", kPayload + 1000, 3 * kPayload + 500, lead.size()},
        {"begin on a block boundary", 2 * kPayload, 4 * kPayload + 7, lead.size()},
        {"begin and end in one block", kPayload + 10, kPayload + 5000, lead.size()},
        {"one block, destination nearly full", 2 * kPayload + 3, 2 * kPayload + 900,
         size_t(kPayload - 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("d.gz");
        BGZFHandle out;
        ASSERT_EQ(out.reopen(path.c_str(), "w"), 0);
        const std::string before = samText(c.fill, 23);
        ASSERT_EQ(out.write(before.data(), before.size()), ssize_t(before.size()));
        const int64_t fillStart = out.virtualOffset();

        BGZFHandle in;
        ASSERT_EQ(in.reopen(dir.file("s.gz").c_str(), "r"), 0);
        BlockMap map;
        const int64_t begin = s.voffset(c.begin), end = s.voffset(c.end);
        ASSERT_EQ(out.copyFrom(&in, begin, end, &map), 0);
        EXPECT_EQ(in.virtualOffset(), end);
        const bool oneBlock = c.begin / kPayload == c.end / kPayload;
        const bool inside = c.begin % kPayload != 0;
        ASSERT_EQ(out.close(), 0);

        const std::string written = readFile(path);
        const std::vector<BlockInfo> outBlocks = blockList(written);
        EXPECT_EQ(readAllOf(path), before + s.data.substr(c.begin, c.end - c.begin));

        // The bytes of a partial first block join the destination's block
        // when they fit, else start the next one.
        const size_t taken = std::min(c.end, (c.begin / kPayload + 1) * kPayload) - c.begin;
        const bool fits = c.fill + taken <= size_t(kPayload);
        BlockMap expected;
        if (inside) expected[begin] = fits ? fillStart : outBlocks[1].address << 16;
        if (!oneBlock || !inside) {
            // The next whole source block starts the next destination block.
            const size_t whole = inside ? c.begin / kPayload + 1 : c.begin / kPayload;
            const size_t at = inside && !fits ? 2 : 1;
            expected[s.blocks[whole].address << 16] = outBlocks[at].address << 16;
            // Whole blocks arrive unchanged, and their offsets shift alike.
            const size_t last = c.end / kPayload;
            for (size_t k = whole; k < last; ++k) {
                const BlockInfo& from = s.blocks[k];
                const BlockInfo& to = outBlocks[at + k - whole];
                EXPECT_EQ(written.substr(to.address, to.total),
                          s.file.substr(from.address, from.total));
                EXPECT_EQ(to.address - outBlocks[at].address,
                          from.address - s.blocks[whole].address);
            }
        }
        EXPECT_EQ(map, expected);
    }
}

TEST(BGZFCopy, RefusesPlainSourcesAndReportsShortOnes) {
    TempDir dir;
    const Shard s = makeShard(dir, "s.gz", 3 * kPayload, 24);
    BGZFHandle out;
    ASSERT_EQ(out.reopen(dir.file("d.gz").c_str(), "w"), 0);
    std::unique_ptr<IOHandle> plain = POSIXIOHandle().open(dir.file("s.gz").c_str(), "r");
    ASSERT_TRUE(plain);
    EXPECT_EQ(out.copyFrom(plain.get(), 0, 100, nullptr), -1);
    EXPECT_NE(out.error(), 0);

    // The source file lost its last blocks.
    writeFile(dir.file("cut.gz"), s.file.substr(0, s.blocks[1].address + 50));
    for (int64_t begin : {int64_t(0), s.voffset(10)}) {
        BGZFHandle dest, in;
        ASSERT_EQ(dest.reopen(dir.file("d.gz").c_str(), "w"), 0);
        ASSERT_EQ(in.reopen(dir.file("cut.gz").c_str(), "r"), 0);
        EXPECT_EQ(dest.copyFrom(&in, begin, s.voffset(2 * kPayload + 5), nullptr), -2);
        EXPECT_STREQ(in.strerror(), "truncated file");
    }
}

// The rest of a reader after any amount was read: the unread part of its
// block re-blocked, every later block unchanged, end-of-file block included.
TEST(BGZFCopy, RestOfAReaderAppends) {
    TempDir dir;
    const Shard s = makeShard(dir, "s.gz", 3 * kPayload + 100, 25);
    const std::string lead = "lead\n";
    for (const size_t consumed : {size_t(0), size_t(10), size_t(kPayload), size_t(2 * kPayload + 99),
                                  s.data.size()}) {
        SCOPED_TRACE(consumed);
        const std::string path = dir.file("r.gz");
        BGZFHandle out, in;
        ASSERT_EQ(out.reopen(path.c_str(), "w"), 0);
        ASSERT_EQ(out.write(lead.data(), lead.size()), ssize_t(lead.size()));
        ASSERT_EQ(in.reopen(dir.file("s.gz").c_str(), "r"), 0);
        std::string head(consumed, '\0');
        if (consumed) {
            ASSERT_EQ(in.read(head.data(), consumed), ssize_t(consumed));
        }
        ASSERT_EQ(out.copyRest(&in), 0);
        ASSERT_EQ(out.close(), 0);
        EXPECT_EQ(readAllOf(path), lead + s.data.substr(consumed));
        // Whole blocks after the partial one are copied byte for byte.
        const size_t firstWhole = (consumed + kPayload - 1) / kPayload;
        const std::string written = readFile(path);
        const std::string tail = s.file.substr(size_t(s.blocks[firstWhole].address));
        EXPECT_EQ(written.substr(written.size() - tail.size() - kEOF.size()), tail + kEOF);
    }
    // A seek into a block copies from there.
    BGZFHandle out, in;
    ASSERT_EQ(out.reopen(dir.file("seek.gz").c_str(), "w"), 0);
    ASSERT_EQ(in.reopen(dir.file("s.gz").c_str(), "r"), 0);
    ASSERT_EQ(in.seek(s.voffset(kPayload + 3), SEEK_SET), 0);
    ASSERT_EQ(out.copyRest(&in), 0);
    ASSERT_EQ(out.close(), 0);
    EXPECT_EQ(readAllOf(dir.file("seek.gz")), s.data.substr(kPayload + 3));
    // Misuse: a reader as the destination.
    BGZFHandle reader;
    ASSERT_EQ(reader.reopen(dir.file("s.gz").c_str(), "r"), 0);
    EXPECT_EQ(reader.copyRest(&in), -1);
    EXPECT_NE(reader.error(), 0);
}

}  // namespace

}  // namespace plx
