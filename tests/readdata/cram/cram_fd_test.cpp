// Tests of the CRAM descriptor: open modes and levels, options, the flag,
// base and substitution tables, seeking on pipes, the counters printed or
// handed to a parent at close, and the reference list.
#include "readdata/cram/cram_fd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "cram_test_fd.h"
#include "readdata/cram/cram_filedef.h"
#include "readdata/cram/sam_header.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::TempDir;

const char* kHeaderText =
    "@HD\tVN:1.4\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:1000\tM5:0123456789abcdef0123456789abcdef\n"
    "@SQ\tSN:chr2\tLN:2500\tM5:fedcba9876543210fedcba9876543210\n";

std::string fdLe32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; i++) out += char((v >> (8 * i)) & 0xff);
    return out;
}

// A 1.0 file: definition, then the header text with its length.
std::string version10File(const std::string& text) {
    std::string out = "CRAM";
    out += char(1);
    out += char(0);
    out += std::string(20, 'i');
    return out + fdLe32(uint32_t(text.size())) + text;
}

TEST(CramFd, WriteModesSetTheLevel) {
    TempDir tmp;
    struct Case {
        const char* mode;
        int level;
    };
    for (const Case& c : {Case{"w9", 9}, Case{"wb", 5}, Case{"wc", 5}, Case{"wb3", 3}, Case{"w", 5}, Case{"wb0c", 0}}) {
        SCOPED_TRACE(c.mode);
        const std::string path = tmp.file("out.cram");
        cram_fd* fd = cram_open(path.c_str(), c.mode);
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fd->mode, 'w');
        EXPECT_EQ(fd->compression_level, c.level);
        EXPECT_EQ(fd->version, 0x201);
        EXPECT_EQ(fd->use_rans, 0);
        EXPECT_STREQ(fd->prefix, "out.cram");
        EXPECT_EQ(fd->list_lock, cramSharedMutex());
        EXPECT_EQ(fd->reads_per_slice, 10000);
        EXPECT_EQ(fd->slices_per_container, 1);
        EXPECT_EQ(fd->decode_md, 1);
        EXPECT_EQ(fd->range.refid, -2);
        EXPECT_EQ(fd->eof, 1);
        EXPECT_EQ(fd->multi_ref_per_slice, -1);
        EXPECT_EQ(fd->required_fields, INT32_MAX);
        EXPECT_DOUBLE_EQ(fd->growth_factor, 0.25);
        // The definition waits for the header to fill in its version.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(fd->file_def), 6), std::string("CRAM\0\0", 6));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(fd->file_def) + 6, 20), path.substr(0, 20));
        EXPECT_EQ(cram_close(fd), 0);
    }
    EXPECT_EQ(cram_close(nullptr), -1);
    EXPECT_EQ(cram_open(tmp.file("missing/x.cram").c_str(), "w"), nullptr);
    EXPECT_EQ(cram_open(tmp.file("absent.cram").c_str(), "r"), nullptr);
}

TEST(CramFd, Options) {
    cramtest::BareFd bare(0x201);
    cram_fd* fd = bare.get();
    struct Case {
        const char* version;
        int rc;
        int expected;
        const char* message;
    };
    const Case cases[] = {
        {"3.0", 0, 0x300, ""},
        {"2.0", 0, 0x200, ""},
        {"2.1", 0, 0x201, ""},
        {"2.2", -1, 0x201, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
        {"3.1", -1, 0x201, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
        {"3", -1, 0x201, "Malformed version string 3\n"},
        {"x.y", -1, 0x201, "Malformed version string x.y\n"},
        {"1.0", -1, 0x201, "Writing CRAM version 1.0 is not supported; use 2.0, 2.1 or 3.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        fd->version = 0x201;
        fd->use_rans = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, c.version), c.rc);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(fd->version, c.expected);
        EXPECT_EQ(fd->use_rans, c.expected == 0x300 ? 1 : 0);
    }
    // A reader may be told it holds 1.0.
    fd->mode = 'r';
    EXPECT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, "1.0"), 0);
    EXPECT_EQ(fd->version, 0x100);
    fd->mode = 'w';

    for (int code : {9, 14, 15, 19, 100, 103}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_set_option(fd, code, 1), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown CRAM option code " + std::to_string(code) + "\n");
    }
    struct IntOption {
        int code;
        int cram_fd::*field;
    };
    const IntOption ints[] = {
        {CRAM_OPT_DECODE_MD, &cram_fd::decode_md},     {CRAM_OPT_VERBOSE, &cram_fd::verbose},
        {CRAM_OPT_EMBED_REF, &cram_fd::embed_ref},     {CRAM_OPT_IGNORE_MD5, &cram_fd::ignore_md5},
        {CRAM_OPT_NO_REF, &cram_fd::no_ref},           {CRAM_OPT_USE_BZIP2, &cram_fd::use_bzip2},
        {CRAM_OPT_USE_LZMA, &cram_fd::use_lzma},       {CRAM_OPT_USE_RANS, &cram_fd::use_rans},
        {CRAM_OPT_IGNORE_CRC32, &cram_fd::ignore_crc32}, {CRAM_OPT_REQUIRED_FIELDS, &cram_fd::required_fields},
        {CRAM_OPT_MULTI_REF_PER_SLICE, &cram_fd::multi_ref_per_slice},
        {CRAM_OPT_READS_PER_SLICE, &cram_fd::reads_per_slice},
        {CRAM_OPT_SLICES_PER_CONTAINER, &cram_fd::slices_per_container},
        {CRAM_OPT_COMPRESSION_LEVEL, &cram_fd::compression_level},
    };
    for (const IntOption& o : ints) {
        EXPECT_EQ(cram_set_option(fd, o.code, 7), 0) << o.code;
        EXPECT_EQ(fd->*o.field, 7) << o.code;
    }
    // Values a container or the compressors cannot use are refused.
    for (auto [code, value] : {std::pair{CRAM_OPT_COMPRESSION_LEVEL, 10}, std::pair{CRAM_OPT_COMPRESSION_LEVEL, -1},
                               std::pair{CRAM_OPT_READS_PER_SLICE, 0}, std::pair{CRAM_OPT_SLICES_PER_CONTAINER, -3}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_set_option(fd, code, value), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(fd->compression_level, 7);
    EXPECT_EQ(fd->reads_per_slice, 7);

    fd->prefix = static_cast<char*>(calloc(1, 1));
    EXPECT_EQ(cram_set_option(fd, CRAM_OPT_PREFIX, "run42"), 0);
    EXPECT_STREQ(fd->prefix, "run42");
    free(fd->prefix);
    fd->prefix = nullptr;

    cram_ref_list* shared = cram_ref_list_new();
    fd->refs = cram_ref_list_new();
    EXPECT_EQ(cram_set_option(fd, CRAM_OPT_SHARED_REF, shared), 0);
    EXPECT_EQ(fd->refs, shared);
    EXPECT_EQ(fd->shared_ref, 1);
    cram_ref_list_free(shared);
    fd->refs = nullptr;
}

TEST(CramFd, Version10TablesAndHeader) {
    TempDir tmp;
    const std::string text = "@SQ\tSN:a\tLN:10\n";
    testsupport::writeFile(tmp.file("v1.cram"), version10File(text));
    cram_fd* fd = cram_open(tmp.file("v1.cram").c_str(), "rb");
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->version, 0x100);
    EXPECT_EQ(fd->use_rans, 0);
    EXPECT_EQ(fd->first_container, 26 + 4 + int64_t(text.size()));
    EXPECT_EQ(std::string(sam_header_text(fd->header)), text);
    ASSERT_EQ(fd->refs->count, 1);
    EXPECT_STREQ(fd->refs->entries[0].name, "a");
    EXPECT_EQ(fd->refs->entries[0].length, 10);
    // 1.x stores the flag bits in reverse order; BAM bits 0x8, 0x20 and 0x800
    // have no place in it.
    const std::pair<uint32_t, uint32_t> bits[] = {{0x100, 0x1}, {0x80, 0x2},  {0x40, 0x4},
                                                   {0x20, 0x10}, {0x10, 0x40}, {0x8, 0x80},
                                                   {0x4, 0x100}, {0x2, 0x200}, {0x1, 0x400}};
    for (auto [file, bam] : bits) {
        EXPECT_EQ(fd->cram_flag_swap[file], bam);
        EXPECT_EQ(fd->bam_flag_swap[bam], file);
    }
    for (uint32_t f = 0; f < 512; f++) EXPECT_EQ(fd->bam_flag_swap[fd->cram_flag_swap[f]], f) << f;
    EXPECT_EQ(fd->bam_flag_swap[0x8 | 0x20 | 0x800], 0u);
    EXPECT_EQ(fd->cram_flag_swap[0x200], 0u);
    EXPECT_EQ(cram_close(fd), 0);

    // A length beyond the file fails cleanly.
    std::string cut = version10File(text);
    cut.replace(26, 4, fdLe32(0x7fffffff));
    testsupport::writeFile(tmp.file("cut.cram"), cut);
    EXPECT_EQ(cram_open(tmp.file("cut.cram").c_str(), "rb"), nullptr);
}

TEST(CramFd, LookupTables) {
    TempDir tmp;
    cram_fd* fd = cram_open(tmp.file("t.cram").c_str(), "w");
    ASSERT_NE(fd, nullptr);
    for (uint32_t f : {0u, 0x1u, 0x904u, 4095u}) {
        EXPECT_EQ(fd->cram_flag_swap[f], f);
        EXPECT_EQ(fd->bam_flag_swap[f], f);
    }
    const std::string l1 = "AaCcGgTtNn*X";
    const int e1[] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4};
    const int e2[] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
    for (size_t i = 0; i < l1.size(); i++) {
        EXPECT_EQ(fd->L1[static_cast<unsigned char>(l1[i])], e1[i]) << l1[i];
        EXPECT_EQ(fd->L2[static_cast<unsigned char>(l1[i])], e2[i]) << l1[i];
    }
    auto sub = [&](char ref, char read) { return int(fd->cram_sub_matrix[ref & 31][read & 31]); };
    // Each reference base's substitutes in code order.
    const char* subs[] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
    const char* refs = "ACGTN";
    for (int r = 0; r < 5; r++) {
        for (int k = 0; k < 4; k++) EXPECT_EQ(sub(refs[r], subs[r][k]), k) << refs[r] << subs[r][k];
        EXPECT_EQ(sub(refs[r], 'B'), 3);  // columns 0-19 of these rows are 3
    }
    EXPECT_EQ(sub('X', 'A'), 0);
    EXPECT_EQ(sub('X', 'T'), 3);
    EXPECT_EQ(sub('X', 'N'), 4);
    EXPECT_EQ(sub('X', 'Z'), 4);
    EXPECT_EQ(sub('a', 'c'), 0);  // case does not matter
    EXPECT_EQ(cram_close(fd), 0);
}

TEST(CramFd, SeekOnPipes) {
    cramtest::BareFd bare(0x300);
    fclose(bare->fp);
    bare->fp = popen("printf 0123456789", "r");
    ASSERT_NE(bare->fp, nullptr);
    bare->out_of_containers = 1;
    EXPECT_EQ(cram_seek(bare.get(), 4, SEEK_CUR), 0);
    EXPECT_EQ(bare->out_of_containers, 0);
    EXPECT_EQ(getc(bare->fp), '4');
    EXPECT_EQ(cram_seek(bare.get(), -2, SEEK_CUR), -1);
    EXPECT_EQ(cram_seek(bare.get(), 0, SEEK_SET), -1);
    EXPECT_EQ(bare->err, 0);
    EXPECT_EQ(cram_seek(bare.get(), 100, SEEK_CUR), -1);  // past the end
    EXPECT_EQ(bare->err, kCramErrIO);
    pclose(bare->fp);
    bare->fp = nullptr;
}

TEST(CramFd, CountersAtClose) {
    TempDir tmp;
    // A small header-only file to read.
    const std::string path = tmp.file("counted.cram");
    {
        cram_fd* w = cram_open(path.c_str(), "w");
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(cram_set_header(w, sam_header_parse(kHeaderText, 0)), 0);
        ASSERT_EQ(cram_write_header_container(w, w->header), 0);
        ASSERT_EQ(cram_close(w), 0);
    }
    auto openWithCounts = [&](int64_t base) {
        cram_fd* fd = cram_open(path.c_str(), "rb");
        EXPECT_NE(fd, nullptr);
        for (int i = 0; i < CRAM_COUNTERS; i++) cram_count(fd, i, base + i);
        return fd;
    };
    struct Case {
        const char* dumpstat;
        bool prints;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"0", false}, Case{"1", true}, Case{"12", true}}) {
        if (c.dumpstat) {
            setenv("cram_dumpstat", c.dumpstat, 1);
        } else {
            unsetenv("cram_dumpstat");
        }
        cram_fd* fd = openWithCounts(10);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_close(fd), 0);
        // The header container was read: containers counts it.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.prints ? "cram stat: total 14/14/15 containers/slices/rewind_slices 10/11/12 "
                             "reads/skipped/dropped " + path + "\n"
                           : "");
    }
    // A duplicate hands its counters to its parent and prints nothing.
    setenv("cram_dumpstat", "1", 1);
    cram_fd* parent = openWithCounts(0);
    cram_fd* dup = openWithCounts(100);
    dup->parent_counters = parent->counters;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_close(dup), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(parent->counters[CRAM_COUNT_READS].load(), 100);
    EXPECT_EQ(parent->counters[CRAM_COUNT_REWIND_SLICES].load(), 5 + 105);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_close(parent), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("100/102/104 reads/skipped/dropped"), std::string::npos);
    unsetenv("cram_dumpstat");
}

TEST(CramFd, HeaderBuildsTheReferenceList) {
    cram_ref_list* list = cram_ref_list_new();
    sam_header* h = sam_header_parse(kHeaderText, 0);
    ASSERT_EQ(cram_ref_list_fill(list, h), 0);
    ASSERT_EQ(list->count, 2);
    EXPECT_STREQ(list->entries[1].name, "chr2");
    EXPECT_EQ(list->entries[1].length, 2500);
    cram_ref_list_clear(list);
    EXPECT_EQ(list->count, 0);
    cram_ref_list_free(list);

    TempDir tmp;
    cram_fd* fd = cram_open(tmp.file("h.cram").c_str(), "w");
    ASSERT_EQ(cram_set_header(fd, h), 0);
    EXPECT_EQ(fd->header, h);
    EXPECT_EQ(fd->refs->count, 2);
    ASSERT_EQ(cram_set_header(fd, sam_header_parse("@HD\tVN:1.4\n", 0)), 0);
    EXPECT_EQ(fd->refs->count, 0);
    ASSERT_EQ(cram_set_header(fd, nullptr), 0);
    EXPECT_EQ(fd->header, nullptr);
    fd->no_ref = 1;
    EXPECT_EQ(cram_close(fd), 0);
}

TEST(CramFd, ClosingAWriterWritesTheEndMarker) {
    TempDir tmp;
    for (const char* version : {"2.0", "2.1", "3.0"}) {
        SCOPED_TRACE(version);
        const std::string path = tmp.file("eof.cram");
        cram_fd* fd = cram_open(path.c_str(), "w");
        ASSERT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, version), 0);
        ASSERT_EQ(cram_close(fd), 0);
        EXPECT_EQ(testsupport::readFile(path).size(), std::string(version) == "3.0" ? 38u : 30u);
    }
}

}  // namespace
}  // namespace plx
