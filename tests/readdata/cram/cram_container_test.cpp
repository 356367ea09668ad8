// Tests of CRAM containers and slices: header layouts per version with the
// 3.0 CRC, end-of-file states, counts bounded by the container, slice reading
// with its content-id lookup, the three container writers and the slice cursor.
#include "readdata/cram/cram_container.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "cram_test_fd.h"
#include "readdata/cram/cram_filedef.h"
#include "readdata/cram/cram_headers.h"
#include "cram_deleters.h"

namespace plx {
namespace {

using cramtest::BareFd;

using ContainerPtr = std::unique_ptr<cram_container, ContainerDeleter>;
using SlicePtr = std::unique_ptr<cram_slice, SliceDeleter>;

// The length comes from the encoder, because the encoded bytes may include NULs that would end a C
// string early.
std::string itf8(int32_t v) {
    unsigned char b[5];
    return std::string(reinterpret_cast<char*>(b), size_t(cram_itf8_encode(b, v)));
}
// The 64-bit counterpart of itf8, taking up to nine bytes.
std::string ltf8(uint64_t v) {
    unsigned char b[9];
    return std::string(reinterpret_cast<char*>(b), size_t(cram_ltf8_encode(b, v)));
}
// Puts the lowest byte first whatever the byte order of the machine: 100 gives 64 00 00 00 in
// hexadecimal.
std::string le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; i++) out += char((v >> (8 * i)) & 0xff);
    return out;
}

// The tests fill this by position, so the order of the members is part of its use: length,
// reference id, start, span, records, counter, bases, blocks, landmarks.
struct Fields {
    int32_t length, refId, start, span, records;
    int64_t counter, bases;
    int32_t blocks;
    std::vector<int32_t> landmarks;
};

// A container header laid out as the CRAM format describes it.
std::string headerBytes(int version, const Fields& f) {
    // 1.x stores the length as a variable-length number, and 2.0 and later as four fixed bytes.
    std::string out = version < 0x200 ? itf8(f.length) : le32(uint32_t(f.length));
    out += itf8(f.refId) + itf8(f.start) + itf8(f.span) + itf8(f.records);
    // The record counter is 64 bits wide in 3.0 and 32 bits in 2.x, while 1.x has neither the
    // counter nor the base count.
    if (version >= 0x300) {
        out += ltf8(uint64_t(f.counter)) + ltf8(uint64_t(f.bases));
    } else if (version >= 0x200) {
        out += itf8(int32_t(f.counter)) + ltf8(uint64_t(f.bases));
    }
    out += itf8(f.blocks) + itf8(int32_t(f.landmarks.size()));
    for (int32_t l : f.landmarks) out += itf8(l);
    // The checksum covers all bytes before it, the length included, so it has to be computed last.
    if (version >= 0x300) out += le32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(out.data()), uInt(out.size()))));
    return out;
}

void setFields(cram_container* c, const Fields& f) {
    c->length = f.length;
    c->ref_seq_id = f.refId;
    c->ref_seq_start = f.start;
    c->ref_seq_span = f.span;
    c->num_records = f.records;
    c->record_counter = f.counter;
    c->num_bases = f.bases;
    c->num_blocks = f.blocks;
    c->num_landmarks = int32_t(f.landmarks.size());
    // Allocated with malloc because the container takes the array over. The extra element keeps
    // the request above zero when there are no landmarks.
    c->landmark = static_cast<int32_t*>(malloc(sizeof(int32_t) * (f.landmarks.size() + 1)));
    std::copy(f.landmarks.begin(), f.landmarks.end(), c->landmark);
}

// Compares the written bytes with a layout built separately by headerBytes, then reads them back.
// A mistake shared by writer and reader would pass the round trip but not the byte comparison.
TEST(CramContainer, HeaderLayoutPerVersionRoundTrips) {
    // The counter and the base count both exceed 32 bits, so a version that narrows a field shows
    // it.
    const Fields f{5000, 3, 1000001, 25000, 10000, 3000000000LL, 5000000000LL, 7, {0, 120, 2500, 4000}};
    for (int version : {0x100, 0x200, 0x201, 0x300}) {
        SCOPED_TRACE(version);
        BareFd fd(version);
        ContainerPtr c(cram_new_container(10000, 4));
        setFields(c.get(), f);
        ASSERT_EQ(cram_write_container_header(fd.get(), c.get()), 0);
        Fields expected = f;
        // 2.x keeps the low 32 bits of the counter: 3000000000 comes back as 3000000000 -
        // 4294967296 = -1294967296.
        if (version < 0x300) expected.counter = int32_t(f.counter);
        if (version < 0x200) expected.counter = expected.bases = 0;
        // Fetching the bytes also puts the stream back at its start, which is why the read below
        // finds the header just written.
        const std::string bytes = fd.bytes();
        ASSERT_EQ(bytes, headerBytes(version, expected));
        ContainerPtr r(cram_read_container(fd.get()));
        ASSERT_TRUE(r);
        EXPECT_EQ(fd->err, 0);
        EXPECT_EQ(r->length, f.length);
        EXPECT_EQ(r->ref_seq_id, 3);
        EXPECT_EQ(r->ref_seq_start, 1000001);
        EXPECT_EQ(r->ref_seq_span, 25000);
        EXPECT_EQ(r->num_records, 10000);
        EXPECT_EQ(r->record_counter, expected.counter);
        EXPECT_EQ(r->num_bases, expected.bases);
        EXPECT_EQ(r->num_blocks, 7);
        ASSERT_EQ(r->num_landmarks, 4);
        EXPECT_EQ(std::vector<int32_t>(r->landmark, r->landmark + 4), f.landmarks);
        // offset is the size of the header itself, so the container's data starts that many bytes
        // after file_position.
        EXPECT_EQ(r->offset, bytes.size());
        EXPECT_EQ(r->file_position, 0);
        if (version >= 0x300) {
            EXPECT_EQ(r->crc32, c->crc32);
        }
        EXPECT_EQ(fd->counters[CRAM_COUNT_CONTAINERS].load(), 1);
    }
}

// With multi_ref set, the reference id, start and span of the container are replaced on writing:
// 4, 50 and 60 go out as -2, 0 and 0. Reading -2 sets the flag again.
TEST(CramContainer, MultiReferenceIsWrittenAsMinusTwo) {
    BareFd fd(0x300);
    ContainerPtr c(cram_new_container(10, 1));
    setFields(c.get(), {100, 4, 50, 60, 1, 0, 0, 2, {0}});
    c->multi_ref = 1;
    ASSERT_EQ(cram_write_container_header(fd.get(), c.get()), 0);
    EXPECT_EQ(fd.bytes(), headerBytes(0x300, {100, -2, 0, 0, 1, 0, 0, 2, {0}}));
    // Set to a value other than 1 beforehand, so that the 1 expected below must come from the
    // read.
    fd->multi_ref_per_slice = -1;
    ContainerPtr r(cram_read_container(fd.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->multi_ref, 1);
    EXPECT_EQ(fd->multi_ref_per_slice, 1);
}

// Loaded with its sizeof as the length, because the bytes contain zeros.
const unsigned char kEof30[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
                                  0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
                                  0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};

// The end of the stream: clean after an end-of-file container or in 2.0,
// truncated (eof 2, I/O flag) otherwise.
TEST(CramContainer, EndOfFileStates) {
    // A container without records, blocks or data, so the next container header follows directly
    // after it.
    const std::string data = headerBytes(0x300, {0, 1, 1, 1, 0, 0, 0, 0, {}});
    {
        BareFd fd(0x300);
        fd.load(data + std::string(reinterpret_cast<const char*>(kEof30), sizeof kEof30));
        ContainerPtr c(cram_read_container(fd.get()));
        ASSERT_TRUE(c);
        // Being empty does not make a container the end-of-file one; the next container is
        // recognised as such and has the special start position.
        EXPECT_FALSE(cram_container_is_eof(c.get()));
        EXPECT_EQ(fd->empty_container, 0);
        ContainerPtr e(cram_read_container(fd.get()));
        ASSERT_TRUE(e);
        EXPECT_TRUE(cram_container_is_eof(e.get()));
        EXPECT_EQ(e->ref_seq_start, kCramEofRefStart);
        EXPECT_EQ(fd->empty_container, 1);
        // The blocks of the end-of-file container have to be consumed first, or the next read
        // would take them for a container header.
        for (int i = 0; i < e->num_blocks; i++) cram_free_block(cram_read_block(fd.get()));
        EXPECT_EQ(cram_read_container(fd.get()), nullptr);
        EXPECT_EQ(fd->eof, 1);
        EXPECT_EQ(fd->err, 0);
    }
    for (int version : {0x200, 0x201, 0x300}) {
        SCOPED_TRACE(version);
        BareFd fd(version);
        fd.load(headerBytes(version, {0, 1, 1, 1, 0, 0, 0, 0, {}}));
        // The temporary pointer frees the container at the end of the statement; what matters is
        // the state left in the descriptor.
        ASSERT_TRUE(ContainerPtr(cram_read_container(fd.get())));
        EXPECT_EQ(cram_read_container(fd.get()), nullptr);
        EXPECT_EQ(fd->eof, version == 0x200 ? 1 : 2);
        EXPECT_EQ(fd->err, version == 0x200 ? 0 : kCramErrIO);
    }
}

TEST(CramContainer, BadHeadersAreRefused) {
    const std::string good = headerBytes(0x300, {100, 1, 5, 10, 3, 0, 0, 3, {0, 40}});
    // The message has three forms: a text must match exactly, an empty string demands silence, and
    // null asks for some output of any wording.
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // null: any
    };
    std::string flipped = good;
    // Byte 5 follows the four length bytes and the one-byte reference id, so it is the start
    // position. 5 becomes 4, which is a plausible value, and the checksum alone can tell.
    flipped[5] ^= 0x01;
    // The cases built with headerBytes carry a matching CRC, so the values themselves must be
    // refused: a landmark at 101 in a container of 100 bytes, 11 blocks in 10 bytes, 3 landmarks
    // in 2 bytes.
    const Case cases[] = {
        {"flipped header byte", flipped, "Container header CRC32 failure\n"},
        {"flipped CRC byte", good.substr(0, good.size() - 1) + char(good.back() ^ 0x80),
         "Container header CRC32 failure\n"},
        {"cut in the length", good.substr(0, 2), ""},
        {"cut in the fields", good.substr(0, 8), ""},
        {"cut in the CRC", good.substr(0, good.size() - 2), ""},
        {"landmark past the length", headerBytes(0x300, {100, 1, 5, 10, 3, 0, 0, 3, {0, 101}}), nullptr},
        {"landmarks out of order", headerBytes(0x300, {100, 1, 5, 10, 3, 0, 0, 3, {40, 0}}), nullptr},
        {"negative landmark", headerBytes(0x300, {100, 1, 5, 10, 3, 0, 0, 3, {-1}}), nullptr},
        {"negative length", headerBytes(0x300, {-5, 1, 5, 10, 3, 0, 0, 3, {}}), nullptr},
        {"more blocks than bytes", headerBytes(0x300, {10, 1, 5, 10, 3, 0, 0, 11, {}}), nullptr},
        {"more landmarks than bytes", headerBytes(0x300, {2, 1, 5, 10, 3, 0, 0, 1, {0, 1, 2}}), nullptr},
        {"negative record count", headerBytes(0x300, {100, 1, 5, 10, -3, 0, 0, 1, {}}), nullptr},
        // A count of landmarks the file does not hold: no allocation for it.
        {"landmark count beyond the file",
         le32(INT32_MAX) + itf8(1) + itf8(5) + itf8(10) + itf8(3) + ltf8(0) + ltf8(0) + itf8(2) + itf8(INT32_MAX) +
             itf8(0),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BareFd fd(0x300);
        fd.load(c.bytes);
        testing::internal::CaptureStderr();
        cram_container* r = cram_read_container(fd.get());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, nullptr);
        // The expectation above does not stop the test, so a container returned against it is
        // still released here.
        cram_free_container(r);
        // Compared for equality and not as a bit, so no other error flag may be set.
        EXPECT_EQ(fd->err, kCramErrIO);
        if (c.message) {
            EXPECT_EQ(err, c.message);
        } else {
            EXPECT_NE(err, "");
        }
    }
    // With ignore_crc32 the flipped CRC is read over.
    BareFd fd(0x300);
    // Refers to the table by position: entry 1 must remain the flipped CRC byte if cases are added
    // or moved.
    fd.load(cases[1].bytes);
    fd->ignore_crc32 = 1;
    ContainerPtr r(cram_read_container(fd.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->num_landmarks, 2);
}

// A slice-header block's bytes for the given fields, as the format lays them out.
std::string sliceHeaderData(int version, bool mapped, int refId, int start, int span, int records, int64_t counter,
                            const std::vector<int32_t>& ids, int refBaseId) {
    std::string out;
    // An unmapped slice has no reference fields, neither these three nor the reference block id
    // below, so the arguments for them are ignored.
    if (mapped) out += itf8(refId) + itf8(start) + itf8(span);
    out += itf8(records);
    if (version >= 0x300) {
        out += ltf8(uint64_t(counter));
    } else if (version >= 0x200) {
        out += itf8(int32_t(counter));
    }
    // Two counts in a row, the number of blocks and the number of content ids. They are equal here
    // because all data blocks are external.
    out += itf8(int32_t(ids.size())) + itf8(int32_t(ids.size()));
    for (int32_t id : ids) out += itf8(id);
    if (mapped) out += itf8(refBaseId);
    // Sixteen characters standing in the place of the reference MD5, which 1.x does not store.
    if (version >= 0x200) out += std::string("0123456789abcdef");
    return out;
}

// A raw block holds its data uncompressed, so both sizes are the same. The caller owns the result.
cram_block* rawBlock(int type, int id, const std::string& data) {
    cram_block* b = cram_new_block(type, id);
    cram_block_append(b, data.data(), data.size());
    b->uncomp_size = b->comp_size = int32_t(data.size());
    return b;
}

// Writes a slice: its header block and one EXTERNAL block per content id.
void writeSlice(cram_fd* fd, const std::string& header, const std::vector<int32_t>& ids, int type = MAPPED_SLICE) {
    // The header block goes first, since the reader learns from it how many blocks to read after
    // it.
    cram_block* h = rawBlock(type, 0, header);
    ASSERT_EQ(cram_write_block(fd, h), 0);
    cram_free_block(h);
    for (int32_t id : ids) {
        cram_block* b = rawBlock(EXTERNAL, id, "data of " + std::to_string(id));
        ASSERT_EQ(cram_write_block(fd, b), 0);
        cram_free_block(b);
    }
}

TEST(CramSlice, ReadsHeaderBlocksAndLookup) {
    for (int version : {0x100, 0x201, 0x300}) {
        SCOPED_TRACE(version);
        BareFd fd(version);
        // 1023 is the highest content id the lookup covers, and the ids are deliberately out of
        // order.
        const std::vector<int32_t> ids = {1, 11, 1023, 4};
        writeSlice(fd.get(), sliceHeaderData(version, true, 2, 1001, 500, 37, 12345, ids, -1), ids);
        // Called to put the stream back at its start; the returned bytes are not needed.
        fd.bytes();
        SlicePtr s(cram_read_slice(fd.get()));
        ASSERT_TRUE(s);
        const cram_slice_header* h = s->hdr;
        EXPECT_EQ(h->content_type, MAPPED_SLICE);
        EXPECT_EQ(h->ref_seq_id, 2);
        EXPECT_EQ(h->ref_seq_start, 1001);
        EXPECT_EQ(h->ref_seq_span, 500);
        EXPECT_EQ(h->num_records, 37);
        EXPECT_EQ(h->record_counter, version >= 0x200 ? 12345 : 0);
        EXPECT_EQ(h->num_blocks, 4);
        ASSERT_EQ(h->num_content_ids, 4);
        EXPECT_EQ(h->block_content_ids[2], 1023);
        EXPECT_EQ(h->ref_base_id, -1);
        // A 1.x header has no MD5, and the field is then all zeros instead of being left unset.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->md5), 16),
                  version >= 0x200 ? "0123456789abcdef" : std::string(16, '\0'));
        ASSERT_TRUE(s->block_by_id);
        // The lookup points at the slice's own blocks and holds no copies, so its entries are
        // valid as long as the slice is.
        EXPECT_EQ(s->block_by_id[1023], s->block[2]);
        EXPECT_EQ(s->block_by_id[11]->content_id, 11);
        // An id inside the range that no block uses gives null, so the result of a lookup has to
        // be tested.
        EXPECT_EQ(s->block_by_id[5], nullptr);
        EXPECT_EQ(s->last_apos, 1001);
        for (int i = 0; i < CRAM_BUF_STANDARD; i++) ASSERT_NE(s->out[i], nullptr);
        EXPECT_EQ(s->out[CRAM_BUF_NAMES]->content_id, 11);
        EXPECT_EQ(s->out[CRAM_BUF_SOFT]->content_id, 14);
        int64_t data = 0;
        for (int i = 0; i < 4; i++) data += cram_block_size_in_file(fd.get(), s->block[i]);
        // data_size is the space the four data blocks take in the file, with the slice header
        // block left out.
        EXPECT_EQ(s->data_size, data);
    }
    // A content id above 1023 (or negative) leaves the slice without a lookup.
    for (int32_t odd : {1024, -1}) {
        BareFd fd(0x300);
        const std::vector<int32_t> ids = {3, odd};
        writeSlice(fd.get(), sliceHeaderData(0x300, false, 0, 0, 0, 2, 0, ids, 0), ids, UNMAPPED_SLICE);
        fd.bytes();
        // An id outside the lookup's range is not an error: the slice is read, and code using it
        // must cope with the missing table.
        SlicePtr s(cram_read_slice(fd.get()));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->hdr->content_type, UNMAPPED_SLICE);
        EXPECT_EQ(s->block_by_id, nullptr);
    }
    // A slice without blocks gets an empty lookup.
    BareFd fd(0x300);
    writeSlice(fd.get(), sliceHeaderData(0x300, true, 0, 1, 1, 0, 0, {}, -1), {});
    fd.bytes();
    SlicePtr s(cram_read_slice(fd.get()));
    ASSERT_TRUE(s);
    // The table exists even though it has no entries, so a null table means an id out of range and
    // not a slice without blocks.
    ASSERT_TRUE(s->block_by_id);
}

// Writes a wrong block type, a damaged header or too few blocks, and expects no slice, the I/O
// flag and exactly the given message.
TEST(CramSlice, BadSlicesAreRefused) {
    const std::string full = sliceHeaderData(0x300, true, 2, 1001, 500, 37, 5, {1, 2}, -1);
    struct Case {
        const char* name;
        int type;
        std::string header;
        std::vector<int32_t> blocksWritten;
        const char* message;
    };
    // The shortened header loses the last 3 of its 16 MD5 bytes. The next case states 1000000
    // content ids and ends there. In the last two the header is well formed but promises more
    // blocks than follow, 2 or INT32_MAX against 1, and that is refused without a message.
    const Case cases[] = {
        {"not a slice header", CORE, full, {1, 2}, "Unexpected block of type CORE\n"},
        {"header cut short", MAPPED_SLICE, full.substr(0, full.size() - 3), {1, 2}, "Malformed slice header block\n"},
        {"content ids beyond the block", MAPPED_SLICE,
         itf8(2) + itf8(1) + itf8(5) + itf8(3) + ltf8(0) + itf8(2) + itf8(1000000), {}, "Malformed slice header block\n"},
        {"fewer blocks than stated", MAPPED_SLICE, full, {1}, ""},
        {"block count beyond the file", MAPPED_SLICE,
         itf8(2) + itf8(1) + itf8(5) + itf8(3) + ltf8(0) + itf8(INT32_MAX) + itf8(0) + itf8(-1) + std::string(16, 'x'),
         {1}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BareFd fd(0x300);
        writeSlice(fd.get(), c.header, c.blocksWritten, c.type);
        fd.bytes();
        testing::internal::CaptureStderr();
        cram_slice* s = cram_read_slice(fd.get());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(s, nullptr);
        cram_free_slice(s);
        EXPECT_TRUE(fd->err & kCramErrIO);
    }
}

// A container of two slices of ten records, the first numbered counter,
// built from blocks as an encoder leaves it.
ContainerPtr builtContainer(cram_fd* fd, int64_t counter = 0) {
    // The slice fields are set twice, in the header struct and in the encoded header block, and
    // the two have to agree. The compression header block is plain text, so the container can be
    // written and read but its header not decoded.
    ContainerPtr c(cram_new_container(100, 2));
    c->comp_hdr_block = rawBlock(COMPRESSION_HEADER, 0, "compression header");
    // Landmarks count from the end of the container header, so the first slice starts after the
    // compression header block.
    int32_t offset = int32_t(cram_block_size_in_file(fd, c->comp_hdr_block));
    std::vector<int32_t> landmarks;
    for (int i = 0; i < 2; i++) {
        cram_slice* s = cram_new_slice(MAPPED_SLICE, 10);
        const std::vector<int32_t> ids = {1, 2 + i};
        s->hdr->num_blocks = 2;
        s->hdr->ref_seq_id = 0;
        s->hdr->ref_seq_start = 1 + 100 * i;
        // The slices lie side by side on reference 0, at 1 to 100 and 101 to 200. The rewind test
        // depends on these bounds.
        s->hdr->ref_seq_span = 100;
        s->hdr_block = rawBlock(MAPPED_SLICE, 0,
                                sliceHeaderData(fd->version, true, 0, 1 + 100 * i, 100, 10, counter + 10 * i, ids, -1));
        // Comes from calloc because the slice takes the array over, along with the blocks put into
        // it.
        s->block = static_cast<cram_block**>(calloc(2, sizeof(cram_block*)));
        for (int k = 0; k < 2; k++) s->block[k] = rawBlock(EXTERNAL, ids[size_t(k)], std::string(50 + i, char('a' + k)));
        // Recorded before the sizes of this slice are added, so a landmark is the position of the
        // slice header block.
        landmarks.push_back(offset);
        offset += int32_t(cram_block_size_in_file(fd, s->hdr_block));
        for (int k = 0; k < 2; k++) offset += int32_t(cram_block_size_in_file(fd, s->block[k]));
        c->slices[i] = s;
    }
    c->curr_slice = 2;
    // After the loop offset is the size of all blocks, which is the container's length. The block
    // count 1 + 2 * 3 = 7 is the compression header plus a slice header and two data blocks for
    // either slice.
    setFields(c.get(), {offset, 0, 1, 200, 20, counter, 0, 1 + 2 * 3, landmarks});
    return c;
}

TEST(CramContainer, WholeWriteReadsBack) {
    BareFd whole(0x300);
    ContainerPtr c = builtContainer(whole.get());
    ASSERT_EQ(cram_write_container(whole.get(), c.get()), 0);
    const std::string wholeBytes = whole.bytes();
    ContainerPtr back(cram_read_container(whole.get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(int64_t(back->offset) + back->length, int64_t(wholeBytes.size()));
    // The compression header block lies before the first slice and has to be read past.
    cram_free_block(cram_read_block(whole.get()));
    for (int i = 0; i < 2; i++) {
        // Checks the landmarks against the real stream position, which is the header size plus the
        // landmark because the container starts at 0.
        EXPECT_EQ(ftello(whole->fp), int64_t(back->offset) + back->landmark[i]);
        SlicePtr s(cram_read_slice(whole.get()));
        ASSERT_TRUE(s);
        // The payload lengths differ, 50 for the first slice and 51 for the second, so slices read
        // in the wrong order would not match.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(s->block[1]->data), size_t(50 + i)),
                  std::string(50 + i, 'b'));
    }
}

// Containers written whole to a stream of their own are copied into another
// file renumbered after the records already there: the bytes a whole write
// of the renumbered containers gives. The stream's end-of-file container
// ends the copy; a stream cut short fails it.
TEST(CramContainer, CopiedContainersAreRenumbered) {
    for (int version : {0x201, 0x300}) {
        SCOPED_TRACE(version);
        BareFd source(version), copy(version), expected(version);
        // The source gets two containers that both count from 0, as if written separately, while
        // expected gets the numbers the copy should have, 0 and 20.
        for (int64_t counter : {0, 20}) {
            ASSERT_EQ(cram_write_container(source.get(), builtContainer(source.get()).get()), 0);
            ASSERT_EQ(cram_write_container(expected.get(), builtContainer(expected.get(), counter).get()), 0);
        }
        // Only the source gets the end marker. The copy must not contain it, and the byte
        // comparison with expected would show it.
        ASSERT_EQ(cram_write_eof_container(source.get()), 0);
        const std::string bytes = source.bytes();
        for (int64_t counter : {0, 20}) {
            cram_container* written = nullptr;
            ASSERT_EQ(cram_copy_container(copy.get(), source.get(), &written), 0);
            // The copied container is handed to the caller, who has to free it.
            ContainerPtr c(written);
            EXPECT_EQ(c->record_counter, counter);
            // The new numbers reach the slice headers as well: the second slice starts ten records
            // after its container.
            EXPECT_EQ(c->slices[1]->hdr->record_counter, counter + 10);
        }
        // Two containers of twenty records have passed, so the next one would be numbered from 40.
        EXPECT_EQ(copy->record_counter, 40);
        // The result is 0 for a copied container, 1 at the end marker and -1 for an error. A null
        // last argument says that the container is not wanted.
        EXPECT_EQ(cram_copy_container(copy.get(), source.get(), nullptr), 1);
        EXPECT_EQ(copy->err, 0);
        EXPECT_EQ(copy.bytes(), expected.bytes());

        // Cut inside the second container's data, and without the end-of-file
        // container.
        const size_t eof = version >= 0x300 ? 38 : 30;
        // Dropping eof + 10 bytes removes the marker and the last ten bytes of the second
        // container, so the second copy fails. Dropping eof bytes leaves both containers whole,
        // and the third call fails for want of the marker.
        for (const size_t dropped : {eof + 10, eof}) {
            BareFd cut(version), into(version);
            cut.load(bytes.substr(0, bytes.size() - dropped));
            testing::internal::CaptureStderr();
            EXPECT_EQ(cram_copy_container(into.get(), cut.get(), nullptr), 0);
            if (dropped == eof) EXPECT_EQ(cram_copy_container(into.get(), cut.get(), nullptr), 0);
            EXPECT_EQ(cram_copy_container(into.get(), cut.get(), nullptr), -1);
            testing::internal::GetCapturedStderr();
            // The flag may be set on either descriptor, so both are combined.
            EXPECT_NE((into->err | cut->err) & kCramErrIO, 0);
        }
    }
}

TEST(CramContainer, SliceInfoAndRewind) {
    BareFd fd(0x300);
    ContainerPtr c = builtContainer(fd.get());
    int refid, start, span, landmark, size;
    ASSERT_EQ(cram_slice_info(c.get(), 0, &refid, &start, &span, &landmark, &size), 0);
    EXPECT_EQ(start, 1);
    // A slice's size is the distance from its landmark to the next one.
    EXPECT_EQ(size, c->landmark[1] - c->landmark[0]);
    ASSERT_EQ(cram_slice_info(c.get(), 1, &refid, &start, &span, &landmark, &size), 0);
    EXPECT_EQ(start, 101);
    EXPECT_EQ(landmark, c->landmark[1]);
    EXPECT_EQ(size, c->length - c->landmark[1]);  // the last slice runs to the end
    EXPECT_EQ(cram_slice_info(c.get(), 2, &refid, &start, &span, &landmark, &size), -1);
    c->num_landmarks = 1;  // fewer landmarks than slices, as a bad file may have
    // The slice itself still exists, but without a landmark its position is unknown, so the index
    // is checked against the landmark count as well.
    EXPECT_EQ(cram_slice_info(c.get(), 1, &refid, &start, &span, &landmark, &size), -1);
    c->num_landmarks = 2;

    EXPECT_EQ(cram_rewind_slice(fd.get(), 0, 150), 0);  // no current container
    // Makes the second slice, positions 101 to 200, the current one, with five records already
    // taken from it.
    c->slice = c->slices[1];
    c->curr_rec = 5;
    c->slice->curr_rec = 5;
    fd->ctr = c.get();
    EXPECT_EQ(cram_rewind_slice(fd.get(), 0, 201), 0);  // past the slice
    // The range is updated even though nothing was rewound; it runs from the requested start with
    // no upper limit.
    EXPECT_EQ(fd->range.refid, 0);
    EXPECT_EQ(fd->range.start, 201);
    EXPECT_EQ(fd->range.end, INT_MAX);
    EXPECT_EQ(cram_rewind_slice(fd.get(), 1, 150), 0);  // other reference
    // A refused rewind leaves the reading position where it was.
    EXPECT_EQ(c->curr_rec, 5);
    // 101 is the first position of the slice and counts as inside. The result 1 means that
    // container and slice both restart at record 0 and nothing needs to be read again.
    EXPECT_EQ(cram_rewind_slice(fd.get(), 0, 101), 1);
    EXPECT_EQ(c->curr_rec, 0);
    EXPECT_EQ(c->slice->curr_rec, 0);
    // Four calls were made, and the one that rewound is the one counted.
    EXPECT_EQ(fd->counters[CRAM_COUNT_REWIND_SLICES].load(), 1);
    // The container belongs to c, which is destroyed before fd, so the descriptor must not keep
    // pointing at it.
    fd->ctr = nullptr;
}

}  // namespace
}  // namespace plx
