// The flat calls that decide something themselves: the file-type test,
// options by name, ranges, the duplicate reader, error texts, slice
// information, index look-ups by 0-based position and header conversions.
#include "readdata/cram/cram_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/sam_header.h"
#include "cram_fixtures.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using cramtest::kHtsData;
using testsupport::TempDir;

const std::string kJavaCram = kHtsData + "ce#5b_java.cram";

// Each case rewrites the same file f, so the answer has to come from the bytes on disk at the time
// of the call.
TEST(CramApi, IsCramLooksAtTheFirst26Bytes) {
    TempDir tmp;
    struct Case {
        const char* what;
        std::string bytes;
        bool cram;
    };
    // The magic takes 4 bytes, the version 2 and the rest 20, which makes 26, the shortest content
    // that passes. The version bytes are 9 and 9 to show that the test does not judge the version.
    const std::string def = std::string("CRAM") + char(9) + char(9) + std::string(20, 'x');
    const std::vector<Case> cases = {
        {"26 bytes, any version", def, true},
        {"longer", def + "more", true},
        {"only 20 bytes", def.substr(0, 20), false},
        {"25 bytes", def.substr(0, 25), false},
        {"another magic", "BAM\1" + def.substr(4), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp.file("f");
        testsupport::writeFile(path, c.bytes);
        EXPECT_EQ(cram_api_is_cram(path.c_str()), c.cram);
    }
    // A path that cannot be read as a plain file is simply not a CRAM file: a missing file, a
    // directory and an s3 address all give false.
    EXPECT_FALSE(cram_api_is_cram(tmp.file("missing").c_str()));
    EXPECT_FALSE(cram_api_is_cram(tmp.path.c_str()));
    EXPECT_FALSE(cram_api_is_cram("s3://bucket/x.cram"));
}

// Closes through cram_api_close, so a test that leaves early at a failed ASSERT still closes its
// descriptor.
struct FdCloser {
    void operator()(cram_fd* fd) const { cram_api_close(fd); }
};
using FdPtr = std::unique_ptr<cram_fd, FdCloser>;

TEST(CramApi, OptionsByExactName) {
    TempDir tmp;
    FdPtr fd(cram_api_open(tmp.file("out.cram").c_str(), "wb"));
    ASSERT_NE(fd, nullptr);
    // The value's type follows from the option's name: an int here, a string for prefix and
    // version, a pointer to a cram_range for range. A caller that passes the wrong type for a name
    // gets no help from the compiler.
    EXPECT_EQ(cram_api_set_option(fd.get(), "verbose", 3), 0);
    EXPECT_EQ(fd->verbose, 3);
    // A different case, a trailing blank, an unknown name and a null name are all refused, and
    // verbose still holds 3 afterwards.
    EXPECT_EQ(cram_api_set_option(fd.get(), "Verbose", 5), -1);
    EXPECT_EQ(cram_api_set_option(fd.get(), "verbose ", 5), -1);
    EXPECT_EQ(cram_api_set_option(fd.get(), "nosuch", 5), -1);
    EXPECT_EQ(cram_api_set_option(fd.get(), nullptr, 5), -1);
    EXPECT_EQ(fd->verbose, 3);
    EXPECT_EQ(cram_api_set_option(fd.get(), "decode_md", 0), 0);
    EXPECT_EQ(fd->decode_md, 0);
    EXPECT_EQ(cram_api_set_option(fd.get(), "ignore_crc32", 1), 0);
    EXPECT_EQ(fd->ignore_crc32, 1);
    EXPECT_EQ(cram_api_set_option(fd.get(), "prefix", "run7"), 0);
    EXPECT_STREQ(fd->prefix, "run7");
    // The text becomes major and minor in one byte each, so "3.0" is stored as 0x300. Choosing it
    // also switches rANS on.
    EXPECT_EQ(cram_api_set_option(fd.get(), "version", "3.0"), 0);
    EXPECT_EQ(fd->version, 0x300);
    EXPECT_EQ(fd->use_rans, 1);
    // The capture only keeps the message about the refused version out of the test's output. The
    // version set before must survive the refusal.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_api_set_option(fd.get(), "version", "2.5"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd->version, 0x300);
    // The range option keeps the range even without an index entry to seek to.
    cram_range range{2, 11, 20};
    // The -1 speaks of the seek alone. A caller must not read it as "nothing changed", since the
    // new range is already in place.
    EXPECT_EQ(cram_api_set_option(fd.get(), "range", &range), -1);
    EXPECT_EQ(fd->range.refid, 2);
    EXPECT_EQ(fd->range.start, 11);
}

TEST(CramApi, SetRangeTurnsPositionsOneBasedAndReportsTheSeek) {
    REQUIRE_PATH(kJavaCram, R_OK);
    FdPtr fd(cram_api_open(kJavaCram.c_str(), "rb"));
    ASSERT_NE(fd, nullptr);
    // The arguments are 0-based with an open end, the stored range is 1-based with a closed end.
    // So 99 becomes 100, while 200 stays 200, because the two changes to the end cancel out.
    EXPECT_EQ(cram_api_set_range(fd.get(), 0, 99, 200), -1);  // no index
    EXPECT_EQ(fd->range.refid, 0);
    EXPECT_EQ(fd->range.start, 100);
    EXPECT_EQ(fd->range.end, 200);
    EXPECT_EQ(cram_api_set_range(fd.get(), -1, -1, -1), -1);
    EXPECT_EQ(fd->range.refid, -1);  // the unplaced reads, not "no range"

    // One .crai line per reference; the seek lands on the container.
    TempDir tmp;
    const std::string crai = tmp.file("x.cram.crai");
    // The fields are reference 0, start 1, span 100, container offset, slice offset 100 and slice
    // size 50. The container offset is the real first_container, so the seek has a known place to
    // land.
    testsupport::writeFile(crai, "0\t1\t100\t" + std::to_string(fd->first_container) + "\t100\t50\n");
    cram_index_node* index = nullptr;
    int n = 0;
    // The loader gets the CRAM's name and finds the index beside it under .crai; x.cram itself is
    // never created.
    ASSERT_EQ(cram_api_index_load(&index, &n, tmp.file("x.cram").c_str()), 0);
    cram_api_set_index(fd.get(), index, n);
    // Moving to the end first makes the later check mean something: the position can equal
    // first_container only if the range call moved it there.
    ASSERT_EQ(cram_api_seek(fd.get(), 0, SEEK_END), 0);
    EXPECT_EQ(cram_api_set_range(fd.get(), 0, 10, 20), 0);
    EXPECT_EQ(cram_api_tell(fd.get()), fd->first_container);
    EXPECT_EQ(cram_api_set_range(fd.get(), 1, 10, 20), -1);  // no entry for reference 1
    // The index belongs to the test. The descriptor is closed later, when fd goes out of scope, so
    // it has to let go of the index before the nodes are freed.
    cram_api_set_index(fd.get(), nullptr, 0);
    cram_api_index_free(index, n);
}

TEST(CramApi, IndexQueryPositionsAreZeroBased) {
    TempDir tmp;
    // The two entries cover the 1-based positions 1 to 10 at offset 100 and 11 to 20 at offset
    // 200.
    testsupport::writeFile(tmp.file("q.cram.crai"), "0\t1\t10\t100\t10\t50\n0\t11\t10\t200\t10\t50\n");
    cram_index_node* index = nullptr;
    int n = 0;
    ASSERT_EQ(cram_api_index_load(&index, &n, tmp.file("q.cram").c_str()), 0);
    struct Case {
        int pos;
        int64_t offset;
    };
    // Position 9 is base 10, the last of the first entry, and position 10 is base 11, the first of
    // the second. An error of one in the conversion would show at this border.
    for (const Case& c : std::vector<Case>{{0, 100}, {9, 100}, {10, 200}, {19, 200}}) {
        SCOPED_TRACE(c.pos);
        const cram_index_node* e = cram_api_index_query(index, n, 0, c.pos, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->offset, c.offset);
    }
    // Reference 1 has no entry and -1 stands for unplaced reads; neither may fall back to an entry
    // of reference 0.
    EXPECT_EQ(cram_api_index_query(index, n, 1, 0, nullptr), nullptr);
    EXPECT_EQ(cram_api_index_query(index, n, -1, 0, nullptr), nullptr);
    cram_api_index_free(index, n);
}

TEST(CramApi, SliceInfoStartIsZeroBased) {
    cram_container* c = cram_new_container(10, 2);
    ASSERT_NE(c, nullptr);
    const int32_t landmarks[] = {40, 140};
    // The test frees neither this array nor the slices itself; it leaves them to
    // cram_free_container, hence malloc.
    c->landmark = static_cast<int32_t*>(malloc(sizeof landmarks));
    memcpy(c->landmark, landmarks, sizeof landmarks);
    c->num_landmarks = 2;
    c->length = 300;
    c->curr_slice = 2;
    for (int i = 0; i < 2; i++) {
        c->slices[i] = cram_new_slice(MAPPED_SLICE, 1);
        c->slices[i]->hdr->ref_seq_id = 3;
        // The 1-based starts are 1001 and 1501, which the call must report as 1000 and 1500.
        c->slices[i]->hdr->ref_seq_start = 1001 + 500 * i;
        c->slices[i]->hdr->ref_seq_span = 400;
    }
    int refid = 0, start = 0, span = 0, landmark = 0, size = 0;
    // A slice's size is the distance to the next landmark, 140 - 40 = 100. The last slice has no
    // next landmark and runs to the container's length, 300 - 140 = 160. No descriptor is needed
    // for this, so null is passed.
    ASSERT_EQ(cram_api_slice_info(nullptr, c, 0, &refid, &start, &span, &landmark, &size), 0);
    EXPECT_EQ(refid, 3);
    EXPECT_EQ(start, 1000);
    EXPECT_EQ(span, 400);
    EXPECT_EQ(landmark, 40);
    EXPECT_EQ(size, 100);
    ASSERT_EQ(cram_api_slice_info(nullptr, c, 1, &refid, &start, &span, &landmark, &size), 0);
    EXPECT_EQ(start, 1500);
    EXPECT_EQ(size, 160);  // to the container's end
    // Index 2 is one past the last slice and must be refused.
    EXPECT_EQ(cram_api_slice_info(nullptr, c, 2, &refid, &start, &span, &landmark, &size), -1);
    cram_free_container(c);
}

TEST(CramApi, ErrorTextsByFlag) {
    TempDir tmp;
    FdPtr reader(cram_api_open(tmp.file("w.cram").c_str(), "wb"));
    ASSERT_NE(reader, nullptr);
    struct Case {
        int flags;
        int savedErrno;
        int mode;
        std::string text;
    };
    // Rows with two flags fix the order of precedence: I/O, header, compression, memory, usage,
    // other. A saved errno supplies the text for an I/O error or when no flag is set; without
    // either, the mode picks the read or the write text.
    const std::vector<Case> cases = {
        {kCramErrIO, 0, 'r', "corrupted or truncated file"},
        {kCramErrIO, ENOSPC, 'w', strerror(ENOSPC)},
        {kCramErrIO | kCramErrHeader, 0, 'r', "corrupted or truncated file"},
        {kCramErrHeader | kCramErrCompression, 0, 'r', "corrupted or invalid header"},
        {kCramErrCompression | kCramErrMemory, 0, 'r', "lib error"},
        {kCramErrMemory | kCramErrUsage, 0, 'r', "out of memory"},
        {kCramErrUsage | kCramErrOther, 0, 'r', "usage error"},
        {kCramErrOther, 0, 'r', "cram error"},
        {0, EACCES, 'r', strerror(EACCES)},
        {0, 0, 'r', "cram read error"},
        {0, 0, 'w', "cram write error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // One descriptor serves all the rows, because the text depends only on these three fields.
        reader->err = c.flags;
        reader->saved_errno = c.savedErrno;
        reader->mode = c.mode;
        EXPECT_EQ(cram_api_error_flags(reader.get()), c.flags);
        EXPECT_EQ(cram_api_strerror(reader.get()), c.text);
    }
    // The descriptor is closed after this, so it gets back the state of a file opened for writing
    // without errors, whatever the last row left.
    reader->err = 0;
    reader->saved_errno = 0;
    reader->mode = 'w';
}

TEST(CramApi, HeaderConversions) {
    const std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chrM\tLN:16569\n@RG\tID:a\tSM:s\n";
    // Only the text is filled in. The two references found below must therefore come from its @SQ
    // lines, not from a target table.
    BamHeader in{};
    in.text = const_cast<char*>(text.c_str());
    in.l_text = uint32_t(text.size());
    sam_header* h = cram_api_header_from_bam(&in);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nref, 2);
    BamHeader* out = cram_api_header_to_bam(h);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out->text, out->l_text), text);
    ASSERT_EQ(out->n_targets, 2);
    EXPECT_STREQ(out->target_name[0], "chr1");
    EXPECT_STREQ(out->target_name[1], "chrM");
    EXPECT_EQ(out->target_len[0], 1000u);
    EXPECT_EQ(out->target_len[1], 16569u);
    // out owns its contents and its struct, so it is emptied and then freed. in only borrows the
    // string's buffer and must not be cleared.
    bam_header_clear(out);
    free(out);
    cram_api_header_free(h);
    EXPECT_EQ(cram_api_header_from_bam(nullptr), nullptr);
    EXPECT_EQ(cram_api_header_to_bam(nullptr), nullptr);
}

// A duplicate reads on its own position, shares the index and the decoding
// options, and hands its counters to the first descriptor when it closes.
TEST(CramApi, DuplicateReadsIndependently) {
    REQUIRE_PATH(kJavaCram, R_OK);
    cramtest::ApiFile parent(kJavaCram, kHtsData + "ce.fa");
    ASSERT_NE(parent.fd, nullptr);
    // Reading the parent to its end first means that the duplicate can deliver 7 records only from
    // a position of its own.
    const std::vector<std::string> all = parent.readAll();
    ASSERT_EQ(all.size(), 7u);
    ASSERT_EQ(cram_api_error_flags(parent.fd), 0);
    const int64_t readsBefore = parent.counter(CRAM_COUNT_READS);
    // The content of this index does not matter: the check below compares addresses, which shows
    // that the duplicate shares the parent's array instead of copying it.
    cram_index_node fakeIndex[1] = {};
    cram_api_set_index(parent.fd, fakeIndex, 1);
    ASSERT_EQ(cram_api_set_option(parent.fd, "decode_md", 0), 0);
    ASSERT_EQ(cram_api_set_option(parent.fd, "ignore_md5", 1), 0);
    ASSERT_EQ(cram_api_set_option(parent.fd, "verbose", 2), 0);

    cram_fd* dup = cram_api_dup(parent.fd, kJavaCram.c_str());
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->index, fakeIndex);
    EXPECT_EQ(dup->index_sz, 1);
    EXPECT_EQ(dup->decode_md, 0);
    EXPECT_EQ(dup->ignore_md5, 1);
    EXPECT_EQ(dup->verbose, 2);
    cram_api_set_ref_provider(dup, cramtest::asProvider(parent.fasta));
    BamRecord* rec = nullptr;
    int n = 0;
    while (cram_api_get_record(dup, &rec) >= 0) n++;
    EXPECT_EQ(cram_api_error_flags(dup), 0);
    EXPECT_EQ(n, 7);
    // The loop passes the same record to each call, so there is one data buffer and one struct to
    // free.
    free(rec->data);
    free(rec);
    // The duplicate's 7 reads stay in its own counters until it closes; only then do they appear
    // in the parent's.
    EXPECT_EQ(parent.counter(CRAM_COUNT_READS), readsBefore);
    testing::internal::CaptureStderr();
    // Even with cram_dumpstat set, closing a duplicate prints nothing, as its counts go to the
    // parent.
    setenv("cram_dumpstat", "1", 1);
    EXPECT_EQ(cram_api_close(dup), 0);
    unsetenv("cram_dumpstat");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(parent.counter(CRAM_COUNT_READS), readsBefore + 7);
    // Locals are destroyed in reverse order, so fakeIndex is gone before parent closes; the
    // pointer has to be taken out first.
    cram_api_set_index(parent.fd, nullptr, 0);
}

TEST(CramApi, NoDuplicateOfAPipe) {
    REQUIRE_PATH(kJavaCram, R_OK);
    const std::string bytes = testsupport::readFile(kJavaCram);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A pipe holds a limited amount, so a larger write blocks until someone reads. Writing from
    // the test's own thread could therefore hang.
    std::thread writer([&] {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = write(p[1], bytes.data() + done, bytes.size() - done);
            // A write to a pipe may take only part of the bytes, so the loop goes on from where
            // the last one stopped.
            if (w <= 0) break;
            done += size_t(w);
        }
        // Closing this end gives the reader its end of file; without it the draining loop below
        // would wait forever.
        close(p[1]);
    });
    FILE* fp = fdopen(p[0], "rb");
    ASSERT_NE(fp, nullptr);
    cram_fd* fd = cram_open_stream(fp, kJavaCram.c_str(), "rb");
    ASSERT_NE(fd, nullptr);
    // The path names a real file that could be opened, so the refusal must come from the stream
    // being a pipe.
    EXPECT_EQ(cram_api_dup(fd, kJavaCram.c_str()), nullptr);
    // Drain the pipe so that the writer ends.
    char buf[4096];
    while (fread(buf, 1, sizeof buf, fd->fp) > 0) {
    }
    // The thread is joined before the read end is closed, since a write to a pipe without a reader
    // raises SIGPIPE.
    writer.join();
    cram_api_close(fd);
}

}  // namespace
}  // namespace plx
