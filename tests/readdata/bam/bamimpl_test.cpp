/*
 * Checks reading, region walking, writing and opening of BAM files, mostly by comparing what
 * BAMImpl delivers with what samtools prints for the same file. Records are turned into strings,
 * either SAM columns or short keys, so that whole lists can be compared at once. Damaged and
 * unusual files are assembled field by field with RawBam, goodHeader and appendRecord, compressed
 * by writeBGZF and read back through readAllColumns, which turns an exception into the last entry
 * of its list. Tests that compare with samtools start with REQUIRE_SAMTOOLS, and the files they
 * make live in a TempDir of their own.
 */
#include "readdata/bam/bamimpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bam_fixtures.h"
#include "readdata/bam/bamindex.h"

namespace plx {

using namespace bamtest;
using testing::HasSubstr;

namespace {

// Every record in file order as SAM columns; a raised error ends the list
// with "error: <message>".
std::vector<std::string> readAllColumns(const std::string& path) {
    // Records read before a failure stay in the list, so callers look for the message in back(). A
    // header that is refused leaves the message as the sole entry.
    std::vector<std::string> out;
    try {
        BAMImpl bam(path.c_str());
        bam.open("r");
        bam.readHeader();
        HeldRecord rec;
        while (bam.read(&rec.rec) > 0) out.push_back(samColumns(rec, bam.header));
    } catch (const std::exception& e) {
        out.push_back(std::string("error: ") + e.what());
    }
    return out;
}

// Gives the same columns as readAllColumns, but from samtools, whose optional fields are cut off.
// Its messages on stderr are dropped, so a caller that must know about a refusal passes status.
std::vector<std::string> samtoolsColumns(const std::string& path, int* status = nullptr) {
    std::vector<std::string> out =
        lines(capture("samtools view " + quote(path) + " 2>/dev/null", status));
    for (std::string& line : out) {
        // Up to the tab that ends the eleventh column.
        size_t at = 0;
        // The step ++at moves past the tab just found. A line without optional fields has ten
        // tabs, never reaches the eleventh and is kept whole.
        for (int tabs = 0; (at = line.find('\t', at)) != std::string::npos; ++at) {
            if (++tabs == 11) {
                line.resize(at);
                break;
            }
        }
    }
    return out;
}

// Paths of the inputs with an index made by samtools, in dir.
std::vector<std::string> indexedInputs(const TempDir& dir) {
    // A package file that comes back as an empty path has no index and is left out, so a test that
    // relies on broad input must check how many paths it got.
    std::vector<std::string> out;
    const std::string medium = generateMediumBam(dir);
    EXPECT_FALSE(medium.empty());
    if (!medium.empty()) out.push_back(medium);
    int serial = 0;
    out.push_back(indexedCopy(dir, smallBam(), serial++));
    for (const std::string& bam : packageBams()) {
        const std::string copy = indexedCopy(dir, bam, serial++);
        if (!copy.empty()) out.push_back(copy);
    }
    return out;
}

// The final true makes a missing index an error. The opener leaves the header unread, and the
// region tests need its target names and lengths, so it is read here.
std::unique_ptr<BAMHandle> openIndexed(const std::string& path) {
    auto handle = openBAMHandle(path.c_str(), nullptr, true);
    handle->readHeader();
    return handle;
}

// ---- reading in file order ----

TEST(BAMImplTest, ReadsEveryRecordInFileOrderLikeSamtools) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    std::vector<std::string> inputs = {smallBam(), generateMediumBam(dir)};
    for (const std::string& bam : packageBams()) inputs.push_back(bam);
    // Counts the files samtools accepts. Without the check at the end, the test would pass even if
    // samtools refused them all.
    int compared = 0;
    for (const std::string& bam : inputs) {
        SCOPED_TRACE(bam);
        int status = 0;
        const std::vector<std::string> expected = samtoolsColumns(bam, &status);
        const std::vector<std::string> got = readAllColumns(bam);
        if (status != 0) {
            // samtools refuses it: so must we, naming the file.
            ASSERT_FALSE(got.empty());
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(got.back().rfind("error: ", 0), 0u) << got.back();
            EXPECT_NE(got.back().find(bam), std::string::npos) << got.back();
            continue;
        }
        EXPECT_EQ(got, expected);
        ++compared;
    }
    // All but the package's file with a broken header.
    EXPECT_GE(compared, int(inputs.size()) - 1);
}

TEST(BAMImplTest, CutFileFailsAsTruncatedUnlessCutBetweenBlocks) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string medium = generateMediumBam(dir);
    ASSERT_FALSE(medium.empty());
    const int64_t size = int64_t(std::filesystem::file_size(medium));
    const std::string cut = dir.file("cut.bam");
    int truncated = 0;
    // The last two cuts straddle a block border: size - 28 takes off just the 28-byte end-of-file
    // block, while size - 29 also takes the last byte of the data before it. Keeping 10 bytes ends
    // inside the first block's own header.
    for (int64_t keep : {int64_t(10), int64_t(40), size / 5, size / 3, size / 2, size - 100,
                         size - 29, size - 28}) {
        SCOPED_TRACE(keep);
        ASSERT_EQ(run("head -c " + std::to_string(keep) + " " + quote(medium) + " > " + quote(cut)),
                  0);
        int status = 0;
        const std::vector<std::string> expected = samtoolsColumns(cut, &status);
        const std::vector<std::string> got = readAllColumns(cut);
        ASSERT_FALSE(got.empty());
        if (status == 0) {
            // Only the end-of-file block is missing: every record is whole.
            EXPECT_EQ(got, expected);
            continue;
        }
        ++truncated;
        const std::string& last = got.back();
        EXPECT_NE(last.find("Failed to read " + cut), std::string::npos) << last;
        // For the cuts at 10 and 40 bytes the error must name the file, but no particular reason
        // is demanded.
        if (keep > 100) {
            EXPECT_NE(last.find("corrupted or truncated"), std::string::npos) << last;
        }
    }
    // Of the eight cuts, size - 28 ends between blocks by design. The floor of six lets one of the
    // fractional cuts do so by chance.
    EXPECT_GE(truncated, 6);
}

// ---- damaged headers and records ----

struct RawBam {
    // The uncompressed stream. It becomes a file only through writeBGZF, so lengths and cuts in it
    // are independent of block borders.
    std::string bytes;
    // Takes 64 bits so that both negative values and 0xffffffff can be passed, and keeps the low
    // 32: -5 is stored as 0xfffffffb. Bytes go out in the machine's order, which matches BAM on
    // little-endian hosts.
    RawBam& i32(int64_t v) {
        const uint32_t u = uint32_t(v);
        bytes.append(reinterpret_cast<const char*>(&u), 4);
        return *this;
    }
    // Bytes with a NUL among them must come as a std::string built with its length. A plain
    // literal "c1\0" would convert to two bytes and lose the terminator.
    RawBam& raw(const std::string& s) {
        bytes += s;
        return *this;
    }
};

// A header with references c1 (1000) and c2 (2000).
RawBam goodHeader(const std::string& text = "@HD\tVN:1.6\n") {
    // The order is that of the format: magic, text length, text, reference count, then for each
    // reference its name length, name and sequence length. The name length counts the NUL, hence 3
    // for "c1".
    RawBam b;
    b.raw(std::string("BAM\1", 4)).i32(int64_t(text.size())).raw(text).i32(2);
    b.i32(3).raw(std::string("c1\0", 3)).i32(1000);
    b.i32(3).raw(std::string("c2\0", 3)).i32(2000);
    return b;
}

// The defaults describe a valid record, and a test overrides just what it wants to damage.
// Designated initializers must follow declaration order, so moving a field can break the cases
// below.
struct RecordFields {
    int64_t blockSize = -1;  // -1: the true size
    int32_t tid = 0;
    int32_t pos = 10;
    int32_t lQname = 3;
    int32_t nCigar = -1;  // -1: the operations given
    // Changes only the claimed length. The four bases and their qualities are written regardless,
    // which is how a case makes the claim disagree with the data.
    int32_t lQseq = 4;
    int32_t mtid = -1;
    int32_t dataBytes = -1;  // -1: all of it
    int32_t flag = 0;
    std::string name = std::string("q1\0", 3);  // lQname bytes of it are the name
    // An operation is its length shifted left by four with the operation code in the low bits. M
    // has code 0, so 4 << 4 is 4M.
    std::vector<uint32_t> cigar = {4 << 4};
    std::string aux{};
};

// Name "q1", CIGAR 4M, sequence ACGT with qualities, unless f says otherwise.
RawBam& appendRecord(RawBam& b, const RecordFields& f) {
    std::string data = f.name;
    for (const uint32_t op : f.cigar) data.append(reinterpret_cast<const char*>(&op), 4);
    // Bases are packed two to a byte with A=1, C=2, G=4 and T=8, so ACGT is 0x12 0x48. The four
    // qualities are 30 each, and optional fields follow them directly.
    data += std::string("\x12\x48", 2) + std::string("\x1e\x1e\x1e\x1e", 4) + f.aux;
    // The block size covers the 32 core bytes and the data but not its own four bytes. For the
    // defaults the data is 3 + 4 + 2 + 4 = 13 bytes and the block size 45.
    const int64_t block = f.blockSize >= 0 ? f.blockSize : int64_t(32 + data.size());
    // The name length shares its word with the mapping quality, and the mask keeps it to the low
    // byte.
    b.i32(block).i32(f.tid).i32(f.pos).i32(int64_t(4680) << 16 | 60 << 8 | (f.lQname & 0xff));
    // A count given by the caller is written without matching operations: nCigar = 9 claims 36
    // bytes of CIGAR where the data holds 4.
    const int64_t nCigar = f.nCigar >= 0 ? f.nCigar : int64_t(f.cigar.size());
    b.i32(int64_t(f.flag) << 16 | nCigar).i32(f.lQseq).i32(f.mtid).i32(-1).i32(0);
    // Trimming comes after the block size was worked out, so dataBytes = 5 leaves a record that
    // promises 13 bytes of data and ends after 5.
    b.raw(f.dataBytes >= 0 ? data.substr(0, size_t(f.dataBytes)) : data);
    return b;
}

// The ASSERT macros need a function returning void and leave only this function, so a caller goes
// on after a failure here. The result of close is checked too, since output may still be pending
// until then.
void writeBGZF(const std::string& path, const std::string& data) {
    BGZFHandle out;
    ASSERT_EQ(out.reopen(path.c_str(), "w"), 0);
    ASSERT_EQ(out.write(data.data(), data.size()), ssize_t(data.size()));
    ASSERT_EQ(out.close(), 0);
}

TEST(BAMImplTest, DamagedHeadersAndRecordsRaiseErrorsNamingTheFile) {
    // message is a part of the expected error text, not all of it. The loop at the end also
    // demands the file's path in the same entry.
    struct Case {
        const char* what;
        RawBam bytes;
        const char* message;
    };
    // Starts from nothing, so a case can stop or go wrong at any field of the header.
    auto header = [](auto&& edit) {
        RawBam b;
        edit(b);
        return b;
    };
    const std::string magic("BAM\1", 4);
    // Puts one record behind a valid header with two references, so the record is the only thing
    // that can be refused.
    auto record = [](RecordFields f) {
        RawBam b = goodHeader();
        return appendRecord(b, f);
    };
    // Limits are probed from both sides. With two references the valid tids are 0 and 1, and -1
    // stands for none, so 2 and -2 are the nearest bad values. Lengths are wrong in two ways:
    // lQseq = 40 needs 20 bytes of bases and 40 of qualities, more than its block of 45 holds,
    // while a block size of 0x7fffffff is consistent in itself but runs past the end of the file.
    const std::vector<Case> cases = {
        {"wrong magic", header([](RawBam& b) { b.raw("BAM\2").i32(0).i32(0); }),
         "Invalid BAM header from file"},
        {"cut after the magic", header([&](RawBam& b) { b.raw(magic).raw("\1\0"); }),
         "corrupted or truncated"},
        {"cut inside the text",
         header([&](RawBam& b) { b.raw(magic).i32(100).raw(std::string(50, '@')); }),
         "corrupted or truncated"},
        {"text length beyond int32",
         header([&](RawBam& b) { b.raw(magic).i32(0xffffffff).raw("@HD"); }),
         "Invalid BAM header from file"},
        {"text length far beyond the data",
         header([&](RawBam& b) { b.raw(magic).i32(0x7ffffff0).raw("@HD\tVN:1.6\n"); }),
         "corrupted or truncated"},
        {"negative reference count", header([&](RawBam& b) { b.raw(magic).i32(0).i32(-5); }),
         "Invalid BAM header from file"},
        {"reference count far beyond the data", header([&](RawBam& b) {
             // Claims 2147483647 references and carries one. The expected message is that of data
             // running out, so the count alone is not what gets refused.
             b.raw(magic).i32(0).i32(0x7fffffff).i32(3).raw(std::string("c1\0", 3)).i32(10);
         }),
         "corrupted or truncated"},
        {"cut inside the references", header([&](RawBam& b) {
             // The second of two references stops after its name length.
             b.raw(magic).i32(0).i32(2).i32(3).raw(std::string("c1\0", 3)).i32(10).i32(3);
         }),
         "corrupted or truncated"},
        {"empty reference name",
         header([&](RawBam& b) { b.raw(magic).i32(0).i32(1).i32(0).i32(10); }),
         "Invalid BAM header from file"},
        {"name length far beyond the data",
         header([&](RawBam& b) { b.raw(magic).i32(0).i32(1).i32(0x7fffffff).raw("c1"); }),
         "corrupted or truncated"},
        {"name without its NUL",
         header([&](RawBam& b) { b.raw(magic).i32(0).i32(1).i32(2).raw("c1").i32(10); }),
         "Invalid BAM header from file"},
        {"block size below 32", record({.blockSize = 20}), "record block size 20 below 32"},
        {"sequence beyond the block", record({.lQseq = 40}), "read q1 has field lengths beyond"},
        {"CIGAR beyond the block", record({.nCigar = 9}), "read q1 has field lengths beyond"},
        {"negative sequence length", record({.lQseq = -3}), "read q1 has field lengths beyond"},
        {"no name", record({.lQname = 0}), "field lengths beyond its block size"},
        {"name beyond the block", record({.lQname = 200}), "field lengths beyond its block size"},
        {"tid below -1", record({.tid = -2}), "read q1 has out of bound tid -2"},
        {"tid past the references", record({.tid = 2}), "read q1 has out of bound tid 2"},
        {"mate tid past the references", record({.mtid = 7}), "out of bound mate tid 7"},
        {"mate tid below -1", record({.mtid = -9}), "out of bound mate tid -9"},
        {"cut inside the data", record({.dataBytes = 5}), "corrupted or truncated"},
        {"block size far beyond the data", record({.blockSize = 0x7fffffff}),
         "corrupted or truncated"},
        {"cut inside the core",
         [] {
             // 45 is the right block size for a default record, but 10 of the 32 core bytes
             // follow.
             RawBam b = goodHeader();
             return b.i32(45).raw("0123456789");
         }(),
         "corrupted or truncated"},
        // What samtools refuses as well.
        {"aux field of unknown type", record({.aux = std::string("XXq\x05", 4)}),
         "read q1 has aux field XX of unknown type 'q'"},
        {"aux type letter outside the format", record({.aux = std::string("XXF\x05\0\0\0", 7)}),
         "read q1 has aux field XX of unknown type 'F'"},
        {"aux type byte not printable", record({.aux = std::string("XX\x01\x05", 4)}),
         "read q1 has aux field XX of unknown type '\\x01'"},
        {"aux text without its NUL", record({.aux = "XXZabc"}),
         "read q1 has aux data cut short by the end of the record"},
        {"aux integer cut short", record({.aux = std::string("NMi\x05\0", 5)}),
         "read q1 has aux data cut short"},
        {"aux array of unknown type", record({.aux = std::string("XXBq\1\0\0\0\0", 9)}),
         "read q1 has an aux array of unknown type 'q'"},
        {"CIGAR longer than the sequence", record({.cigar = {5 << 4}}),
         "read q1 has a CIGAR of 5 query bases but 4 bases"},
        {"CIGAR of an unknown operation", record({.cigar = {4 << 4 | 12}}),
         "read q1 has a CIGAR of 0 query bases but 4 bases"},
        {"name without its NUL", record({.name = "a0\xff"}),
         "read a0\xff has a name without its terminating NUL"},
        {"header line without its @",
         [] {
             // The record behind it is valid, so the error can come only from the second header
             // line.
             RawBam b = goodHeader("@HD\tVN:1.6\nCO\thello\n");
             return appendRecord(b, {});
         }(),
         "Invalid BAM header from file"},
        {"header record type of one letter", goodHeader("@HD\tVN:1.6\n@C\thello\n"),
         "line 2 is no SAM header line: \"@C\thello\""},
        {"header record type with a digit", goodHeader("@H1\tVN:1.6\n"),
         "line 1 is no SAM header line"},
        {"header record type of three letters", goodHeader("@HDX\tVN:1.6\n"),
         "line 1 is no SAM header line"},
        {"blank header line", goodHeader("@HD\tVN:1.6\n\n@CO\tx\n"),
         "line 2 is no SAM header line"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same path serves every case, and each write replaces the file before it.
        const std::string path = dir.file("damaged.bam");
        writeBGZF(path, c.bytes.bytes);
        const std::vector<std::string> got = readAllColumns(path);
        // A damaged file read without complaint and without records would give an empty list, on
        // which back() is undefined.
        ASSERT_FALSE(got.empty());
        EXPECT_NE(got.back().find(c.message), std::string::npos) << got.back();
        EXPECT_NE(got.back().find(path), std::string::npos) << got.back();
    }
}

// The damage checks refuse nothing samtools reads.
TEST(BAMImplTest, RecordsAndHeadersSamtoolsReadAreRead) {
    REQUIRE_SAMTOOLS();
    // Returns the bytes rather than the builder, as these cases vary both the header text and the
    // record.
    const auto withRecord = [](const std::string& text, RecordFields f) {
        RawBam b = goodHeader(text);
        return appendRecord(b, f).bytes;
    };
    const std::string hd = "@HD\tVN:1.6\n";
    // Several cases are near twins of refused ones. A CIGAR of 5M over four bases is an error for
    // a mapped read but passes here, because flag 4 marks the read unmapped. In 2H2M1D2M the hard
    // clip and the deletion use no read bases, so the CIGAR counts 2 + 2 = 4 and fits.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"every aux type", withRecord(hd, {.aux = std::string("XAAxXcc\x01XCC\x02Xss\x03\0XSS\x04\0"
                                                              "Xii\x05\0\0\0XII\x06\0\0\0"
                                                              "Xff\0\0\x80\x3fXZZab\0XHH1F\0"
                                                              "XBBc\x02\0\0\0\x01\x02",
                                                              65)})},
        {"unmapped read whose CIGAR does not fit", withRecord(hd, {.flag = 4, .cigar = {5 << 4}})},
        {"hard clips and a deletion",
         withRecord(hd, {.cigar = {2 << 4 | 5, 2 << 4, 1 << 4 | 2, 2 << 4}})},
        {"no CIGAR", withRecord(hd, {.cigar = {}})},
        {"header text padded with NULs", withRecord(hd + std::string(5, '\0'), {})},
        {"header text without its last newline", withRecord("@HD\tVN:1.6\n@CO\tend", {})},
        {"header line of the type alone", withRecord("@HD\tVN:1.6\n@CO\n", {})},
        {"no header text", withRecord("", {})},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("fine.bam");
        writeBGZF(path, c.bytes);
        // Starts at a failing value, so the check below cannot pass on a status that was never
        // filled in.
        int status = -1;
        const std::vector<std::string> expected = samtoolsColumns(path, &status);
        // Confirms the premise that samtools accepts the file. Otherwise two empty lists could
        // compare equal.
        ASSERT_EQ(status, 0);
        EXPECT_EQ(readAllColumns(path), expected);
    }
}

TEST(BAMImplTest, AMissingEndOfFileMarkerIsWarnedAbout) {
    TempDir dir;
    RawBam b = goodHeader();
    appendRecord(b, {});
    const std::string whole = dir.file("whole.bam");
    writeBGZF(whole, b.bytes);
    const std::string bytes = readFile(whole);
    const std::string cut = dir.file("cut.bam");
    // Taking off exactly the marker leaves whole blocks, so the record still reads and the
    // difference shows only on stderr.
    writeFile(cut, bytes.substr(0, bytes.size() - BGZFHandle::kEOFBlockSize));
    for (const std::string& path : {whole, cut}) {
        // Capturing starts anew for each file, so the warning for one cannot be counted for the
        // other.
        testing::internal::CaptureStderr();
        const std::vector<std::string> got = readAllColumns(path);
        const std::string warned = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(warned, path == cut ? "Warning: BAM file " + cut +
                                            " has no end-of-file marker: it may be truncated\n"
                                      : "");
    }
}

TEST(BAMImplTest, RecordChecksNeedTheHeaderOnlyForTheUpperBound) {
    TempDir dir;
    const std::string path = dir.file("tid.bam");
    RawBam b = goodHeader();
    // The header names two references, so 2 is one past the end for both the read and its mate.
    // With the header held, such a tid is refused, as the damaged cases show.
    appendRecord(b, {.tid = 2, .mtid = 2});
    writeBGZF(path, b.bytes);

    BAMImpl bam(path.c_str());
    bam.open("r");
    // Moves past the header without keeping it, which leaves nothing to check the upper bound
    // against.
    ASSERT_EQ(bam.skipHeader(), 0);
    EXPECT_EQ(bam.header, nullptr);
    // The size returned below is 4 bytes of block size, 32 of core and 13 of data: name 3, CIGAR
    // 4, bases 2 and qualities 4.
    HeldRecord rec;
    // Without a header held, a tid past the references is delivered.
    EXPECT_EQ(bam.read(&rec.rec), 36 + 13);
    EXPECT_EQ(rec->tid, 2);
    EXPECT_EQ(rec->l_aux, 0);
    EXPECT_STREQ(bam_get_qname(rec), "q1");
    // The file ends right after it.
    EXPECT_EQ(bam.read(&rec.rec), 0);
}

// ---- regions ----

TEST(BAMImplTest, RandomRegionsEqualSamtools) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::vector<std::string> inputs = indexedInputs(dir);
    // samtools indexes all but one of the package files.
    ASSERT_GE(inputs.size(), 1 + packageBams().size());
    // A fixed seed gives the same regions on each run, so a failure can be repeated.
    std::mt19937 rng(2024);
    for (const std::string& bam : inputs) {
        SCOPED_TRACE(bam);
        auto handle = openIndexed(bam);
        const BamHeader* h = handle->header;
        // Without references there is no region to ask for, and the modulo below would divide by
        // zero.
        if (h->n_targets == 0) continue;
        struct Region {
            int tid, beg, end;
        };
        std::vector<Region> regions;
        // One samtools call for all regions: without -M it answers them one
        // after another, in the order given, each in full.
        std::string command = "samtools view " + quote(bam);
        for (int k = 0; k < 100; ++k) {
            const int tid = int(rng() % unsigned(h->n_targets));
            const int length = int(std::min<uint32_t>(h->target_len[tid], 1 << 28));
            const int sizes[] = {1, 10, 100, 1000, 20000, length};
            const int beg = int(rng() % unsigned(std::max(length, 1)));
            const int end = std::min(length, beg + sizes[rng() % 6]);
            // Happens for a contig of length 0, where max(length, 1) only keeps the modulo
            // defined.
            if (end <= beg) continue;
            regions.push_back({tid, beg, end});
            // samtools counts from one and includes the end, while seek takes a zero-based start
            // and an exclusive end: beg 10 and end 20 become 11-20. The braces keep a contig name
            // that contains a colon from being read as a region.
            command += " " + quote("{" + std::string(h->target_name[tid]) +
                                   "}:" + std::to_string(beg + 1) + "-" + std::to_string(end));
        }
        // The answer goes through a file so that && hands on a failure of samtools. In a pipe, the
        // status would be that of cut.
        const std::string answer = dir.file("regions.sam");
        int status = -1;
        const std::vector<std::string> expected = lines(
            capture(command + " > " + quote(answer) + " && cut -f1,2,4 " + quote(answer), &status));
        ASSERT_EQ(status, 0);

        // One iterator for every region, as a worker keeps it.
        auto it = handle->newFetchState();
        size_t next = 0;
        for (size_t k = 0; k < regions.size(); ++k) {
            const Region& r = regions[k];
            SCOPED_TRACE(std::string(h->target_name[r.tid]) + ":" + std::to_string(r.beg) + "-" +
                         std::to_string(r.end));
            std::vector<std::string> got;
            // With -1 no read is dropped for starting before the region, which matches samtools:
            // it reports each read that overlaps.
            for (it->seek(r.tid, r.beg, r.end, -1); it->record; it->advance()) {
                got.push_back(recordKey(it->record));
            }
            // This region's share of samtools' answer.
            const size_t n = std::min(got.size(), expected.size() - next);
            ASSERT_EQ(got, std::vector<std::string>(expected.begin() + long(next),
                                                    expected.begin() + long(next + n)));
            ASSERT_EQ(n, got.size()) << "samtools gave fewer records";
            next += n;
        }
        EXPECT_EQ(next, expected.size()) << "samtools gave more records";
    }
}

TEST(BAMImplTest, ConsecutiveWindowsReadOnWithoutTheIndex) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string medium = generateMediumBam(dir);
    ASSERT_FALSE(medium.empty());
    // A second handle whose index stays whole. It supplies the right answers once the index of the
    // other one is emptied.
    auto reference = openIndexed(medium);
    auto handle = openIndexed(medium);
    auto* bai = dynamic_cast<BamIndex*>(handle->index);
    ASSERT_NE(bai, nullptr);
    const int tid = 0;
    const int pile = int(handle->header->target_len[tid] / 3);

    auto refIt = reference->newFetchState();
    auto it = handle->newFetchState();
    std::set<const BamRecord*> buffers;
    // The window's start is also passed as the fourth argument, so consecutive windows do not
    // repeat a read that spans their border. Buffers are noted just for the iterator under test,
    // not for the reference one.
    auto window = [&](BAMHandle::FetchState& walker, int beg, int end) {
        std::vector<std::string> keys;
        for (walker.seek(0, beg, end, beg); walker.record; walker.advance()) {
            keys.push_back(recordKey(walker.record));
            if (&walker == it.get()) buffers.insert(walker.record);
        }
        return keys;
    };
    const int beg = pile - 1000;
    // The first window goes through the index and leaves the iterator at pile, where the next one
    // begins. It must find reads, or there would be nothing to read on from.
    ASSERT_FALSE(window(*it, beg, pile).empty());
    // Without the index the next window can only come from reading on.
    bai->bins[tid].clear();
    bai->linear[tid].clear();
    // Taken after the first window, so that the check below measures the second alone. The walks
    // of refIt run on another handle and do not count here.
    const int64_t fills = handle->counters.fills;
    const std::vector<std::string> next = window(*it, pile, pile + 1000);
    EXPECT_FALSE(next.empty());
    EXPECT_EQ(next, window(*refIt, pile, pile + 1000));
    EXPECT_EQ(handle->counters.fills, fills + 1);
    const std::vector<std::string> after = window(*it, pile + 1000, pile + 2000);
    EXPECT_EQ(after, window(*refIt, pile + 1000, pile + 2000));
    // A window that does not continue the last one asks the (now empty) index.
    EXPECT_TRUE(window(*it, pile + 5000, pile + 6000).empty());
    // Shows that the region does hold reads, so the empty result above comes from the missing
    // index and not from a gap in the data.
    EXPECT_FALSE(window(*refIt, pile + 5000, pile + 6000).empty());
    // One record buffer served every window.
    EXPECT_EQ(buffers.size(), 1u);
}

TEST(BAMImplTest, UnplacedReadsAtTheEndEqualSamtools) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::vector<std::string> inputs = indexedInputs(dir);
    // Guards against a vacuous pass, since a file without unplaced reads only compares two empty
    // lists.
    int withUnplaced = 0;
    for (const std::string& bam : inputs) {
        SCOPED_TRACE(bam);
        const std::vector<std::string> expected =
            lines(capture("samtools view " + quote(bam) + " '*' 2>/dev/null | cut -f1,2,4"));
        const std::string total = capture("samtools view -c " + quote(bam) + " 2>/dev/null");
        if (!expected.empty()) ++withUnplaced;
        // As loaded, and with the metadata bins dropped (then the reader
        // walks from the last chunk of the last reference).
        for (bool withMeta : {true, false}) {
            SCOPED_TRACE(withMeta ? "metadata bins" : "no metadata bins");
            auto handle = openIndexed(bam);
            // Checked before any bin is dropped. The newline matches the one that samtools prints
            // after its number.
            EXPECT_EQ(std::to_string(handle->indexedReadCount()) + "\n", total);
            auto* bai = dynamic_cast<BamIndex*>(handle->index);
            ASSERT_NE(bai, nullptr);
            if (!withMeta) {
                // The handle is opened afresh for each pass, so dropping the bins here does not
                // carry over to another.
                for (auto& bins : bai->bins) bins.erase(BamIndex::kMetaBin);
            }
            // Wherever the stream was left, the iterator finds them.
            HeldRecord rec;
            // k grows only when a record was read, so the stream moves by up to two records and
            // the loop also ends at the end of the file.
            for (int k = 0; k < 2 && handle->read(&rec.rec) > 0;) ++k;
            auto it = handle->newFetchState();
            std::vector<std::string> got;
            // Fetched in batches of three, asking again before each batch:
            // while among them, asking again does not move the iterator.
            for (it->seek(-1, 0, 0, 0); it->record && got.size() <= expected.size();
                 it->seek(-1, 0, 0, 0)) {
                // If asking again went back to the first unplaced read, the outer loop would not
                // end by itself. Its bound on got stops it: with 10 expected it ends at 12, and
                // the comparison then fails.
                for (int k = 0; k < 3 && it->record; ++k, it->advance()) {
                    got.push_back(recordKey(it->record));
                }
            }
            EXPECT_EQ(got, expected);
            // A region afterwards finds its reads again.
            if (handle->header->n_targets > 0) {
                // Leaves the unplaced reads for a placed region through the same iterator, here
                // the whole first contig.
                it->seek(0, 0, int(handle->header->target_len[0]), -1);
                const std::string first =
                    capture("samtools view " + quote(bam) + " " +
                            quote("{" + std::string(handle->header->target_name[0]) + "}") +
                            " 2>/dev/null | head -1 | cut -f1,2,4");
                // Compares the first read only. Both sides are empty strings when the contig has
                // no reads.
                EXPECT_EQ(it->record ? recordKey(it->record) + "\n" : "", first);
            }
        }
    }
    // The generated and the small file must both contribute unplaced reads. With the package files
    // present, at least eight files must.
    EXPECT_GE(withUnplaced, packageBams().empty() ? 2 : 8);
}

// ---- writing ----

TEST(BAMImplTest, WrittenCopyPassesQuickcheckAndEqualsTheInput) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    std::vector<std::string> inputs = {smallBam(), generateMediumBam(dir)};
    for (const std::string& bam : packageBams()) {
        // A file that samtools cannot read has no reference output, so it is not copied.
        if (run("samtools view " + quote(bam) + " >/dev/null 2>&1") == 0) inputs.push_back(bam);
    }
    const std::string out = dir.file("out.bam");
    for (const std::string& bam : inputs) {
        SCOPED_TRACE(bam);
        BAMImpl in(bam.c_str());
        in.open("r");
        in.readHeader();
        {
            BAMImpl writer(out.c_str());
            writer.open("w6");
            writer.setHeader(in.header);
            writer.writeHeader();
            // The header belongs to the reader, which goes on using it below. The writer therefore
            // gives it up as soon as it is written, and writing records does not need it.
            writer.setHeader(nullptr);
            HeldRecord rec;
            while (in.read(&rec.rec) > 0) EXPECT_EQ(writer.write(rec), rec->data_len + 36);
            // Closed explicitly so that a failure while finishing the file is seen, and before
            // samtools opens the copy.
            EXPECT_EQ(writer.close(), 0);
        }
        // quickcheck rejects a file that has no references, even if it is otherwise whole.
        if (in.header->n_targets > 0) {
            EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0);
        }
        // --no-PG keeps samtools from adding a @PG line with its own command line, which would
        // differ between the two files.
        const std::string view = "samtools view -h --no-PG ";
        EXPECT_EQ(capture(view + quote(out) + " 2>&1"),
                  capture(view + quote(bam) + " 2>/dev/null"));

        // No record begins in a block that cannot hold it.
        BAMImpl check(out.c_str());
        check.open("r");
        check.skipHeader();
        HeldRecord rec;
        for (;;) {
            // Must be taken before the read, as it is the start of the record that matters.
            const int64_t at = check.tell();
            const int size = check.read(&rec.rec);
            if (size == 0) break;
            // A virtual offset holds the position within the uncompressed block in its low 16
            // bits. A record of 200 bytes at offset 100 needs a payload of at least 300, and one
            // larger than a whole payload has to begin at 0.
            const int64_t inBlock = at & 0xffff;
            EXPECT_TRUE(inBlock == 0 || inBlock + size <= BGZFHandle::kBlockPayload)
                << "record of " << size << " bytes at " << inBlock;
        }
    }
}

TEST(BAMImplTest, WriteRawRecordTakesTheDataApartFromTheCore) {
    TempDir dir;
    const std::string path = dir.file("raw.bam");
    BAMImpl in(smallBam().c_str());
    in.open("r");
    in.readHeader();
    HeldRecord rec;
    ASSERT_GT(in.read(&rec.rec), 0);
    // Copied before the record's own bytes are wiped below. This copy is what gets written.
    const std::vector<uint8_t> data(rec->data, rec->data + rec->data_len);
    const std::string expected = samColumns(rec, in.header);
    {
        BAMImpl out(path.c_str());
        out.open("w");
        out.setHeader(in.header);
        out.writeHeader();
        out.setHeader(nullptr);
        // With the record's data zeroed, the file can match expected only if the bytes come from
        // the separate argument.
        std::memset(rec->data, 0, size_t(rec->data_len));
        EXPECT_EQ(out.writeRawRecord(rec, int(data.size()), data.data()), int(data.size()) + 36);
        out.close();
        // A closed handle writes nothing.
        EXPECT_EQ(out.writeRawRecord(rec, int(data.size()), data.data()), -1);
        // The same failure shows in two ways: writeRawRecord returns -1, while write raises an
        // error that names the file.
        EXPECT_THAT(errorOf([&] { out.write(rec); }), HasSubstr("Failed to write to " + path));
    }
    const std::vector<std::string> got = readAllColumns(path);
    EXPECT_EQ(got, std::vector<std::string>{expected});
}

// ---- opening ----

TEST(BAMImplTest, OpenerNeedsTheIndexOnlyWhenAskedAndRefusesCram) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string copy = dir.file("noindex.bam");
    std::filesystem::copy_file(smallBam(), copy);
    // The copy stands alone in a fresh directory, so there is no index beside it to find.
    EXPECT_THROW(openBAMHandle(copy.c_str(), nullptr, true), std::invalid_argument);
    auto handle = openBAMHandle(copy.c_str(), nullptr, false);
    EXPECT_EQ(handle->header, nullptr);  // not read by the opener
    EXPECT_TRUE(handle->isBAM());
    EXPECT_EQ(handle->indexSuffix(), ".bai");
    EXPECT_EQ(handle->eofMarkerSize(), 28);
    EXPECT_EQ(handle->indexedReadCount(), 0);
    // Reading in file order works without an index. Only the region request further down has to
    // fail.
    handle->readHeader();
    std::vector<std::string> got;
    HeldRecord rec;
    while (handle->read(&rec.rec) > 0) got.push_back(samColumns(rec, handle->header));
    EXPECT_EQ(got, samtoolsColumns(copy));
    // Regions need the index.
    auto it = handle->newFetchState();
    EXPECT_THAT(errorOf([&] { it->seek(0, 0, 100, 0); }),
                HasSubstr("Index not loaded for BAM file " + copy + "\n"));

    const std::string cram = dir.file("reads.cram");
    // Just the start looks like CRAM and the rest is NUL padding, so the refusal has to come from
    // the first bytes.
    std::ofstream(cram) << "CRAM\3\1" << std::string(40, '\0');
    const std::string error = errorOf([&] { openBAMHandle(cram.c_str(), nullptr, false); });
    EXPECT_NE(error.find(cram), std::string::npos) << error;
    EXPECT_NE(error.find("CRAM"), std::string::npos) << error;
}

TEST(BAMImplTest, RecognisesBamFiles) {
    TempDir dir;
    const std::string text = dir.file("reads.sam");
    std::ofstream(text) << "@HD\tVN:1.6\n";
    const std::string gz = dir.file("text.gz");
    // Valid BGZF around text: being compressed in the right way is not enough, the content has to
    // be BAM.
    writeBGZF(gz, "@HD\tVN:1.6\n");
    const std::string empty = dir.file("empty.bam");
    // The temporary stream creates the file and closes it at once, leaving zero bytes.
    std::ofstream{empty};
    const struct {
        std::string path;
        bool bam;
    } cases[] = {{smallBam(), true},
                 {text, false},
                 {gz, false},
                 {empty, false},
                 {dir.file("missing.bam"), false}};
    for (const auto& c : cases) EXPECT_EQ(isBamFile(c.path.c_str()), c.bam) << c.path;
}

TEST(BAMImplTest, FailuresNameTheFile) {
    TempDir dir;
    // The expected text stops at the colon, since the reason after it comes from the system. The
    // same holds for the other failures to open below.
    const std::string missing = dir.file("missing.bam");
    EXPECT_THAT(errorOf([&] { BAMImpl(missing.c_str()).open("r"); }),
                HasSubstr("Failed to open " + missing + ": "));
    const std::string unwritable = dir.file("no/such/dir.bam");
    EXPECT_THAT(errorOf([&] { BAMImpl(unwritable.c_str()).open("w"); }),
                HasSubstr("Failed to open " + unwritable + ": "));

    const std::string gz = dir.file("text.gz");
    writeBGZF(gz, "@HD\tVN:1.6\nno BAM here\n");
    BAMImpl text(gz.c_str());
    text.open("r");
    EXPECT_THAT(errorOf([&] { text.readHeader(); }),
                HasSubstr("Invalid BAM header from file " + gz + "\n"));

    // A contig longer than the index can address.
    BAMImpl bam(smallBam().c_str());
    bam.open("r");
    bam.readHeader();
    // 0x20000000 is 2^29, or 536870912, so the limit itself is already out of range. The change is
    // made to the header in memory and does not touch the file.
    bam.header->target_len[1] = 0x20000000;
    testing::internal::CaptureStderr();
    const std::string error =
        errorOf([&] { bam.setIndex(std::make_unique<BamIndex>(smallBam().c_str(), 0)); });
    // Ends the capture and restores stderr. What was printed is dropped, as the raised error is
    // what counts.
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(error, HasSubstr("Failed to create bam index for BAM file " + smallBam() +
                                 ", contig length out of range\n"));

    // Clones: none of an unopened handle, none of a writer.
    BAMImpl closed(smallBam().c_str());
    // A handle that was never opened answers with null instead of raising an error, so a caller of
    // clone has to handle both outcomes.
    EXPECT_EQ(closed.clone(), nullptr);
    BAMImpl writer(dir.file("w.bam").c_str());
    writer.open("w");
    EXPECT_THAT(errorOf([&] { writer.clone(); }),
                HasSubstr("Failed to re-open " + dir.file("w.bam") + ": "));
}

}  // namespace

}  // namespace plx
