/*
 * Checks reads loaded from BAM records: their fields and buffer pointers, indel qualities, reuse
 * of one object for many records, writing back, and the walks that map between reference and read
 * positions. The helpers turn a small description into a record and load it into a read, so a test
 * states only what matters to it. Small hand-worked tables cover the edge cases. The last test
 * compares the same operations with samtools and pysam on seeded random alignments. Ranges are
 * half-open, and positions count from 0 except in SAM text.
 */
#include "readdata/reads/read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/bam_fixtures.h"
#include "readdata/reads/mergedheader.h"
#include "support/testreads.h"

namespace plx {

using namespace bamtest;

namespace {

// Describes a plain forward read of ten bases at 100. Tests override fields with designated
// initializers, which C++ requires in declaration order, so moving a field here can stop them
// compiling.
struct RecordSpec {
    std::string cigar = "10M";
    int pos = 100;
    std::string name = "r1";
    uint16_t flag = 0;
    uint8_t mapq = 60;
    int tid = 0, mtid = -1, mpos = -1, isize = 0;
    std::string bases = {};           // default: ACGT repeated over the CIGAR's read length
    std::vector<uint8_t> quals = {};  // default: 30 each
    std::vector<uint8_t> aux = {};
};

// Builds the record from the description. Missing bases are derived from the CIGAR, so 2S3M gives
// ACGTA; with an empty CIGAR the length would be 0, and a test that wants bases has to supply
// them. Qualities are sized from the bases, not from the CIGAR.
RecordPtr makeRead(const RecordSpec& s) {
    std::vector<uint32_t> ops;
    testsupport::parseCigarText(s.cigar, ops);
    std::string bases = s.bases;
    if (bases.empty()) {
        bases.resize(size_t(testsupport::cigarQueryLength(ops)));
        for (size_t i = 0; i < bases.size(); ++i) bases[i] = "ACGT"[i % 4];
    }
    std::vector<uint8_t> quals = s.quals;
    if (quals.empty()) quals.assign(bases.size(), 30);
    RecordPtr r = newRecord();
    // The end passed here is pos + 1 whatever the CIGAR, so the ends expected in the tests have to
    // come from the read's own CIGAR walk.
    EXPECT_EQ(bam_record_set(r.get(), s.name.data(), int(s.name.size()), s.flag, s.tid, s.pos,
                             s.pos + 1, s.mapq, int(ops.size()), ops.data(), s.mtid, s.mpos,
                             s.isize, int(bases.size()), bases.c_str(), quals.data(),
                             int(s.aux.size()), s.aux.data()),
              0);
    return r;
}

// The record is released when this returns, so the read has to work from its own copy of the
// bytes. It has no read group, and its input index is 0.
std::unique_ptr<BAMRead> makeBamRead(const RecordSpec& s, bool addIndelQuals = false) {
    RecordPtr r = makeRead(s);
    return std::make_unique<BAMRead>(r.get(), nullptr, addIndelQuals, 0);
}

std::vector<uint8_t> zTag(const char* tag, const std::string& value) {
    // The vector starts out as zeros, which supplies the closing NUL. "XA" with "x" takes five
    // bytes.
    std::vector<uint8_t> v(3 + value.size() + 1, 0);  // tag, type, text, NUL
    v[0] = uint8_t(tag[0]);
    v[1] = uint8_t(tag[1]);
    v[2] = 'Z';
    std::copy(value.begin(), value.end(), v.begin() + 3);
    return v;
}

// Lists the fields rather than searching for the tag, because a search stops at one match and
// could not reveal a duplicate. The listed pointers are at the tag's first letter, not at the type
// byte.
int countTag(const BamRecord* r, const char* tag) {
    std::vector<uint8_t*> fields;
    bam_aux_list(r, fields);
    int n = 0;
    for (const uint8_t* f : fields) n += f[0] == tag[0] && f[1] == tag[1];
    return n;
}

}  // namespace

TEST(Read, FieldsAndReferenceEnd) {
    struct Case {
        std::string cigar;
        int end;
    };
    // No CIGAR: pos + 1; only I/S: pos; the back operation steps back.
    const Case cases[] = {
        {"", 101}, {"5I3S", 100}, {"10M", 110}, {"3S5M2D4N1=2X3I", 114}, {"2H5M3H", 105}};
    for (const Case& c : cases) {
        RecordSpec s;
        s.cigar = c.cigar;
        // Without a CIGAR there is no length to derive, so the bases are given.
        if (c.cigar.empty()) s.bases = "ACGTA";
        auto read = makeBamRead(s);
        EXPECT_EQ(read->end, c.end) << c.cigar;
        EXPECT_EQ(read->getCigarString(), c.cigar);
        EXPECT_STREQ(read->name, "r1");
        EXPECT_EQ(reinterpret_cast<uintptr_t>(read->cigar) % 4, 0u) << "CIGAR words are aligned";
    }
    // N, R and Y must come back as themselves: BAM packs bases into four-bit codes that have room
    // for the ambiguity letters.
    auto read = makeBamRead({.cigar = "3S4M", .bases = "ACGTNRY", .quals = {1, 2, 3, 4, 5, 6, 7}});
    EXPECT_EQ(std::string(read->bases(), 7), "ACGTNRY");
    EXPECT_EQ(std::vector<uint8_t>(read->quals(), read->quals() + 7),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(cigarToString(0, nullptr), "");
}

TEST(Read, ContigNamesFromTheMergedHeader) {
    MergedBamHeader header;
    header.contigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
    ReadGroupInfo group;
    // Names are reached through the read's group and that group's header, so this link has to be
    // set before any lookup.
    group.header = &header;
    struct Case {
        int tid, mateTid;
        const char *name, *mateName;
    };
    // tid and mateTid index the merged list; outside it there is no name.
    const Case cases[] = {
        {0, 1, "chr1", "chr2"}, {1, -1, "chr2", nullptr}, {2, 0, nullptr, "chr1"}};
    // With two contigs, index 2 is just past the end and -1 is the unset mate. Both must give null
    // rather than read outside the list.
    for (const Case& c : cases) {
        RecordPtr rec = makeRead({.tid = c.tid, .mtid = c.mateTid, .mpos = 5});
        BAMRead read(rec.get(), &group, false, 0);
        if (c.name) {
            EXPECT_STREQ(read.getContigName(), c.name);
        } else {
            EXPECT_EQ(read.getContigName(), nullptr) << c.tid;
        }
        if (c.mateName) {
            EXPECT_STREQ(read.getMateContigName(), c.mateName);
        } else {
            EXPECT_EQ(read.getMateContigName(), nullptr) << c.mateTid;
        }
    }
    // After loading, tid carries the merged numbering even if the record's
    // did not; without a read group or its header there is nothing to look in.
    RecordPtr rec = makeRead({.tid = 0, .mtid = 0});
    BAMRead read(rec.get(), &group, false, 0);
    // Changes the field only; the record still says 0. The lookup must follow the field.
    read.tid = 1;
    EXPECT_STREQ(read.getContigName(), "chr2");
    ReadGroupInfo orphan;
    BAMRead noHeader(rec.get(), &orphan, false, 0);
    EXPECT_EQ(noHeader.getContigName(), nullptr);
    BAMRead noGroup(rec.get(), nullptr, false, 0);
    EXPECT_EQ(noGroup.getContigName(), nullptr);
    EXPECT_EQ(noGroup.getMateContigName(), nullptr);
}

// The extra flags are derived on loading. badMate needs a paired read with a mapped mate on
// another contig; a mapping quality of 255 sets Nomapqual and 0 sets zeromapqual.
TEST(Read, ExtendedFlags) {
    struct Case {
        uint16_t flag;
        int tid, mtid;
        uint8_t mapq;
        uint8_t ext;
    };
    const Case cases[] = {
        {0x1, 0, 1, 0, badMate | zeromapqual},  // mate on another contig, mapq 0
        {0x9, 0, 1, 60, 0},                     // mate unmapped: not a bad mate
        {0x1, 0, 0, 255, Nomapqual},            // never also zeromapqual
        {0x0, 0, 1, 60, 0},                     // unpaired
        {0x1, 2, 2, 1, 0},
    };
    for (const Case& c : cases) {
        RecordSpec s;
        s.flag = c.flag;
        s.tid = c.tid;
        s.mtid = c.mtid;
        s.mapq = c.mapq;
        auto read = makeBamRead(s);
        EXPECT_EQ(read->extFlags, c.ext) << c.flag << " " << int(c.mapq);
        // The combined word keeps the record's flag in the low 16 bits and the derived flags above
        // them.
        EXPECT_EQ(read->flagWord(), uint32_t(c.ext) << 16 | c.flag);
    }
    // The text runs from the highest bit down to bit 0. 0x413 has bits 10, 4, 1 and 0 set, giving
    // d, r, P and p in twelve columns.
    EXPECT_EQ(flagsToString(0x413u), "-d-----r--Pp");
    // Derived flags widen the text to 21 columns: bit 19 shows as 0, bit 16 as M and bit 0 as p.
    EXPECT_EQ(flagsToString(0x90001u), "-0--M---------------p");
}

TEST(Read, IndelQualities) {
    const std::string bi = "ABCDEFGHIJ";
    RecordSpec s;
    s.aux = zTag("BI", bi);
    // Only BD is appended; BI is the record's own.
    auto read = makeBamRead(s, true);
    EXPECT_EQ(std::string(read->insertionQuals(), 10), bi);
    // Read up to its NUL, so this also checks that the appended text is exactly ten characters
    // long and terminated.
    EXPECT_EQ(std::string(read->deletionQuals()), std::string(10, 'N'));
    EXPECT_EQ(countTag(&read->record, "BI"), 1);
    EXPECT_EQ(countTag(&read->record, "BD"), 1);

    // Built without them: the record's BI is found, default BD is shared.
    auto plain = makeBamRead(s);
    EXPECT_EQ(std::string(plain->insertionQuals(), 10), bi);
    // Compares addresses, not text: a read without BD of its own points at the shared default and
    // must not write through it.
    EXPECT_EQ(plain->deletionQuals(), defaultIndelQuals(0));

    // Adding them later keeps the record's BI instead of a second one.
    const char* oldName = plain->name;
    // Decodes the bases before the buffer grows, so that the checks after the growth would notice
    // a decoded copy left behind or overwritten.
    EXPECT_EQ(std::string(plain->bases(), 10), "ACGTACGTAC");
    plain->addDefaultIndelQuals();
    EXPECT_EQ(countTag(&plain->record, "BI"), 1);
    EXPECT_EQ(countTag(&plain->record, "BD"), 1);
    EXPECT_EQ(std::string(plain->insertionQuals(), 10), bi);
    EXPECT_EQ(std::string(plain->deletionQuals()), std::string(10, 'N'));
    // The buffer grew and moved: every pointer follows it.
    EXPECT_NE(plain->name, oldName);
    // The name is the first thing in the record's data, so its address has to equal the start of
    // the new buffer.
    EXPECT_EQ(plain->name, reinterpret_cast<char*>(plain->record.data));
    EXPECT_EQ(plain->quals(), bam_get_qual(&plain->record));
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(plain->cigar), bam_get_cigar(&plain->record));
    EXPECT_EQ(std::string(plain->bases(), 10), "ACGTACGTAC");
    // The decoded bases live in the same buffer, right behind the record's bytes. Appending an aux
    // field claims that room, so they have to be placed again after the new end.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(plain->bases()),
              plain->record.data + plain->record.data_len);
    plain->addDefaultIndelQuals();  // nothing more to add
    EXPECT_EQ(countTag(&plain->record, "BD"), 1);

    // The base class has only the default.
    Read base;
    base.length = 5;
    EXPECT_EQ(base.insertionQuals(), defaultIndelQuals(5));
}

TEST(Read, DefaultIndelQualsCoverLongReads) {
    // Reads longer than any fixed default still get 'N' for every base.
    for (int length : {4096, 4097, 100000, 3000000}) {
        RecordSpec s;
        s.cigar = std::to_string(length) + "M";
        auto read = makeBamRead(s);
        const char* ins = read->insertionQuals();
        // The shared text has one address whatever the length asked for, even after a longer read
        // has made a longer text necessary.
        EXPECT_EQ(ins, defaultIndelQuals(0)) << "one shared text";
        // strspn counts the leading run of N, so it proves that the text covers the read and not
        // merely that its first byte is right.
        EXPECT_GE(std::strspn(ins, "N"), size_t(length));
        EXPECT_EQ(std::memchr(read->deletionQuals(), 0, size_t(length)), nullptr);
    }
}

TEST(Read, ResetReusesTheBufferAsIfNew) {
    // One read recycled through records of other name paddings, lengths and
    // indel-quality needs must look exactly like a read built fresh.
    const std::vector<std::pair<RecordSpec, bool>> cases = {
        {RecordSpec{.cigar = "3S100M2I45M",
                    .name = "long-name-7",
                    .aux = zTag("BI", std::string(150, 'B'))},
         true},
        {RecordSpec{.cigar = "5M", .pos = 7, .name = "ab", .flag = 0x10}, false},
        {RecordSpec{.cigar = "20M", .name = "abc", .mapq = 0}, true},
        {RecordSpec{.cigar = "2M3D8M", .name = "abcd", .aux = zTag("BD", std::string(10, 'D'))},
         true},
        {RecordSpec{.cigar = "300M", .name = "x", .flag = 0x4}, false},
    };
    // The first record carries its own BI and needs BD added, so the recycled buffer starts out
    // with plenty of old bytes. The 300-base record at the end of the list then needs more room
    // than the earlier ones.
    RecordPtr first = makeRead(cases[0].first);
    BAMRead reused(first.get(), nullptr, cases[0].second, 0);
    for (size_t i = 1; i < cases.size(); ++i) {
        RecordPtr rec = makeRead(cases[i].first);
        reused.bases();  // a decoded read must not leak its bases into the next
        // The loop index doubles as the input index, which makes a value left over from the
        // previous round visible.
        reused.reset(rec.get(), nullptr, cases[i].second, int(i));
        BAMRead fresh(rec.get(), nullptr, cases[i].second, int(i));
        SCOPED_TRACE(cases[i].first.name);
        EXPECT_EQ(reused.record.data_len, fresh.record.data_len);
        // Compares the raw bytes, so name padding and appended aux fields have to match too, not
        // only the decoded values.
        EXPECT_EQ(std::memcmp(reused.record.data, fresh.record.data, size_t(fresh.record.data_len)),
                  0);
        EXPECT_EQ(std::string(reused.name), fresh.name);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(reused.cigar) % 4, 0u);
        EXPECT_EQ(reused.getCigarString(), fresh.getCigarString());
        EXPECT_EQ(std::string(reused.bases(), size_t(reused.length)),
                  std::string(fresh.bases(), size_t(fresh.length)));
        EXPECT_EQ(std::memcmp(reused.quals(), fresh.quals(), size_t(fresh.length)), 0);
        EXPECT_EQ(std::string(reused.insertionQuals(), size_t(reused.length)),
                  std::string(fresh.insertionQuals(), size_t(fresh.length)));
        EXPECT_EQ(std::string(reused.deletionQuals(), size_t(reused.length)),
                  std::string(fresh.deletionQuals(), size_t(fresh.length)));
        // Offsets can be compared between the two reads, whereas pointers into their separate
        // buffers would differ.
        EXPECT_EQ(reused.insertionQualOffset, fresh.insertionQualOffset);
        EXPECT_EQ(reused.deletionQualOffset, fresh.deletionQualOffset);
        EXPECT_EQ(reused.flagWord(), fresh.flagWord());
        EXPECT_EQ(reused.inputIndex, int(i));
        EXPECT_EQ(std::tie(reused.pos, reused.end, reused.mapq),
                  std::tie(fresh.pos, fresh.end, fresh.mapq));
        // Growing the reused buffer for indel qualities still works.
        reused.addDefaultIndelQuals();
        EXPECT_EQ(countTag(&reused.record, "BI"), 1);
        EXPECT_EQ(countTag(&reused.record, "BD"), 1);
    }
}

TEST(Read, ToBam) {
    // PG is placed between two other fields, so that dropping it also tests that the fields behind
    // it are moved up intact.
    std::vector<uint8_t> aux = zTag("XA", "x");
    const std::vector<uint8_t> pg = zTag("PG", "prog");
    aux.insert(aux.end(), pg.begin(), pg.end());
    const std::vector<uint8_t> xb = zTag("XB", "y");
    aux.insert(aux.end(), xb.begin(), xb.end());
    RecordSpec s{.cigar = "2S5M1I2M",
                 .pos = 1000,
                 .name = "pg",
                 .flag = 0x1,
                 .mtid = 0,
                 .mpos = 1200,
                 .isize = 300,
                 .aux = aux};
    RecordPtr src = makeRead(s);
    BAMRead read(src.get(), nullptr, false, 0);
    // Contig, mate contig and flag are changed in the read alone, to show that writing takes these
    // from the fields and not from the stored record.
    read.tid = 3;
    read.mateTid = 4;
    read.flag = 0x401;
    read.pos = 5;  // position comes from the record
    RecordPtr out = newRecord();
    read.toBam(out.get());
    EXPECT_EQ(out->tid, 3);
    EXPECT_EQ(out->mtid, 4);
    EXPECT_EQ(out->flag, 0x401);
    EXPECT_EQ(out->pos, 1000);
    EXPECT_EQ(bam_aux_find(out.get(), "PG"), nullptr);
    EXPECT_NE(bam_aux_find(out.get(), "XB"), nullptr);
    // Exactly the PG field is gone: three bytes of tag and type, four of text and one NUL, eight
    // in all.
    EXPECT_EQ(out->data_len, src->data_len - int(pg.size()));

    // The base class writes from the fields, without aux fields; a buffer
    // large enough is kept, a small one replaced.
    read.pos = 1000;
    RecordPtr big = newRecord();
    big->data = static_cast<uint8_t*>(std::malloc(4096));
    big->m_data = 4096;
    uint8_t* kept = big->data;
    // The qualified call bypasses the override, so the base version runs on the same object.
    read.Read::toBam(big.get());
    EXPECT_EQ(big->data, kept);
    EXPECT_EQ(big->m_data, 4096);
    EXPECT_EQ(big->l_aux, 0);
    EXPECT_EQ(big->data_len, src->data_len - src->l_aux);
    EXPECT_EQ(std::memcmp(big->data, src->data, size_t(big->data_len)), 0);
    // The source was made with an end of 1001, while the CIGAR gives 1007. Both lie in the same 16
    // kb window of the BAM index scheme, so the bins agree.
    EXPECT_EQ(big->bin, src->bin);

    RecordPtr small = newRecord();
    small->data = static_cast<uint8_t*>(std::malloc(4));
    small->m_data = 4;
    read.Read::toBam(small.get());
    // A replaced buffer is allocated to the exact size of the data, with no spare room.
    EXPECT_EQ(small->m_data, small->data_len);
    EXPECT_EQ(std::memcmp(small->data, src->data, size_t(small->data_len)), 0);
}

// Read offsets for a reference range, both half-open. For 5M3D5M at 100 the deletion covers 105 to
// 108. The range 106 to 112 therefore begins at the base after it, offset 5, and ends four bases
// later at 9.
TEST(Read, GetAlignmentCases) {
    struct Case {
        std::string cigar;
        Locus from, to;
        bool overlaps;
        int qbeg, qend;
    };
    const Case cases[] = {
        {"10M", 103, 107, true, 3, 7},
        {"10M", 95, 200, true, 0, 10},
        {"10M", 110, 120, false, 0, 0},
        {"10M", 90, 100, false, 0, 0},
        {"5M2I5M", 105, 110, true, 7, 12},  // insertion before the begin left out
        {"5M2I5M", 100, 105, true, 0, 7},   // insertion after the end included
        {"3S10M2S", 100, 110, true, 3, 15},
        {"5M3D5M", 106, 112, true, 5, 9},  // begin inside a deletion: the base after it
        {"5M3D5M", 100, 107, true, 0, 5},
        {"2H5M4N5M2H", 103, 112, true, 3, 8},
    };
    for (const Case& c : cases) {
        auto read = makeBamRead({.cigar = c.cigar});
        // Starting from -1 makes an output that was never written stand out, since the expected
        // offsets are 0 or more.
        int qbeg = -1, qend = -1;
        ASSERT_EQ(read->getAlignment(c.from, c.to, qbeg, qend), c.overlaps) << c.cigar;
        // Without an overlap only the return value is checked; the offsets have no agreed value
        // then.
        if (!c.overlaps) continue;
        EXPECT_EQ(qbeg, c.qbeg) << c.cigar << " " << c.from << "-" << c.to;
        EXPECT_EQ(qend, c.qend) << c.cigar << " " << c.from << "-" << c.to;
    }
}

// The stop rules every CIGAR walk builds on, over one CIGAR with each kind
// of operation: 2H3S4M2I3M2D1M5N2M1S at 100.
TEST(Read, CigarCursorStops) {
    std::vector<uint32_t> ops;
    // Operations by index: 0 is 2H, 1 is 3S, 2 is 4M, 3 is 2I, 4 is 3M, 5 is 2D, 6 is 1M, 7 is 5N,
    // 8 is 2M and 9 is 1S. On the reference the matches cover 100-107, 109-110 and 115-117, with
    // the deletion at 107 and the skip at 110. The read has 16 bases, so index 10, reference 117
    // and read offset 16 are the state past the end.
    testsupport::parseCigarText("2H3S4M2I3M2D1M5N2M1S", ops);
    struct Stop {
        int64_t target;
        bool option;  // keepInsertion / stopAtDeletion
        int index;
        int64_t ref, query, mapped;  // mapped: queryAt / refAt of target
    };
    const Stop byRef[] = {
        {100, false, 2, 100, 3, 3},    // clips passed
        {104, false, 4, 104, 9, 9},    // the insertion at 104 passed
        {104, true, 3, 104, 7, 7},     // ...or kept
        {108, false, 5, 107, 12, 12},  // inside a deletion: the base after it
        {112, false, 7, 110, 13, 13},  // inside a skip
        {120, false, 10, 117, 16, 19}  // past the end
    };
    for (const Stop& e : byRef) {
        // A new cursor for each target, so that no stop depends on where the previous one left
        // off.
        CigarCursor c(ops.data(), int(ops.size()), 100);
        c.advanceToRef(e.target, e.option);
        EXPECT_EQ(c.index(), e.index) << e.target;
        EXPECT_EQ(c.ref(), e.ref) << e.target;
        EXPECT_EQ(c.query(), e.query) << e.target;
        // Inside a deletion or skip the read offset stays put: target 108 gives 12. Past the end
        // it goes on counting from the final state: 120 is 3 beyond 117, so 16 + 3 = 19.
        EXPECT_EQ(c.queryAt(e.target), e.mapped) << e.target;
    }
    const Stop byQuery[] = {
        {0, false, 1, 100, 0, 100},     // in the leading soft clip
        {5, false, 2, 100, 3, 102},     // in a match
        {8, false, 3, 104, 7, 104},     // in an insertion
        {12, false, 6, 109, 12, 109},   // the deletion before it passed
        {12, true, 5, 107, 12, 107},    // ...or stopped at
        {13, false, 8, 115, 13, 115},   // the skip passed
        {20, false, 10, 117, 16, 121},  // past the end
    };
    for (const Stop& e : byQuery) {
        CigarCursor c(ops.data(), int(ops.size()), 100);
        c.advanceToQuery(e.target, e.option);
        EXPECT_EQ(c.index(), e.index) << e.target;
        EXPECT_EQ(c.ref(), e.ref) << e.target;
        EXPECT_EQ(c.query(), e.query) << e.target;
        // Within a match the distance into it is added: offset 5 is two bases into the match that
        // begins at offset 3, so 100 + 2 = 102. Inside a clip or insertion the reference position
        // stays put, and past the end 20 gives 117 + 4 = 121.
        EXPECT_EQ(c.refAt(e.target), e.mapped) << e.target;
    }
    CigarCursor c(ops.data(), int(ops.size()), 100);
    EXPECT_EQ(c.trailingSoftClip(), 1);
    // Position 109 is the single matched base right after the deletion, so the previous operation
    // must be that deletion of length 2.
    c.advanceToRef(109);
    EXPECT_EQ(c.prevOp(), kCigarDel);
    EXPECT_EQ(c.prevLen(), 2);
    std::vector<uint32_t> clipsOnly;
    testsupport::parseCigarText("2S3H4S", clipsOnly);
    // Soft clips on both sides of the hard clip add up, 2 + 4 = 6, and the hard clip adds nothing.
    EXPECT_EQ(CigarCursor(clipsOnly.data(), 3, 0).trailingSoftClip(), 6);
}

TEST(Read, BlockIteration) {
    // One expected block. Types are bits: 1 for a match, 2 for an insertion, 4 for a deletion, 16
    // for a soft clip, and 0 where there is no neighbour.
    struct Block {
        char op;
        int refBegin, refEnd, queryBegin, queryEnd;
        uint32_t type, prevType, nextType;
    };
    struct Case {
        std::string cigar;
        Locus from, to;
        uint32_t mask;
        std::vector<Block> blocks;
    };
    // The mask selects which blocks are returned but not which neighbours are reported: with mask
    // 4 only the deletion comes back, yet its neighbours still read 1. The first case shows the
    // same for the window, where the insertion at 105 reports the match before it although that
    // match lies outside.
    const Case cases[] = {
        {"5M2I5M", 105, 110, 3, {{'I', 105, 105, 5, 7, 2, 1, 1}, {'M', 105, 110, 7, 12, 1, 2, 0}}},
        // Cut at both window ends: prevType and nextType are the block's own.
        {"10M", 103, 107, 1, {{'M', 103, 107, 3, 7, 1, 1, 1}}},
        {"2H3S4M2D3M1S",
         0,
         1000,
         0xFFFFFFFF,
         {{'S', 100, 100, 0, 3, 16, 0, 1},
          {'M', 100, 104, 3, 7, 1, 16, 4},
          {'D', 104, 106, 7, 7, 4, 1, 1},
          {'M', 106, 109, 7, 10, 1, 4, 16},
          {'S', 109, 109, 10, 11, 16, 1, 0}}},
        {"4M2D3M", 0, 1000, 4, {{'D', 104, 106, 4, 4, 4, 1, 1}}},
    };
    for (const Case& c : cases) {
        auto read = makeBamRead({.cigar = c.cigar});
        AlignmentBlockIter it;
        read->beginBlocks(it, c.from, c.to, c.mask);
        std::vector<Block> got;
        while (read->nextBlock(it)) {
            got.push_back({char(it.opLetter), it.refBegin, it.refEnd, it.queryBegin, it.queryEnd,
                           it.type, it.prevType, it.nextType});
            // Ends a walk that would never finish; the size check below then fails the test.
            if (got.size() > 20) break;
        }
        ASSERT_EQ(got.size(), c.blocks.size()) << c.cigar;
        for (size_t k = 0; k < got.size(); ++k) {
            const Block& e = c.blocks[k];
            const Block& g = got[k];
            EXPECT_EQ(g.op, e.op) << c.cigar << " block " << k;
            EXPECT_EQ(g.refBegin, e.refBegin) << c.cigar << " block " << k;
            EXPECT_EQ(g.refEnd, e.refEnd) << c.cigar << " block " << k;
            EXPECT_EQ(g.queryBegin, e.queryBegin) << c.cigar << " block " << k;
            EXPECT_EQ(g.queryEnd, e.queryEnd) << c.cigar << " block " << k;
            EXPECT_EQ(g.type, e.type) << c.cigar << " block " << k;
            EXPECT_EQ(g.prevType, e.prevType) << c.cigar << " block " << k;
            EXPECT_EQ(g.nextType, e.nextType) << c.cigar << " block " << k;
        }
    }
    // A window narrowed after beginBlocks: the block past the skip lies
    // outside [102, 106) and ends the walk.
    auto read = makeBamRead({.cigar = "4M5N3M"});
    AlignmentBlockIter it;
    read->beginBlocks(it, 0, 1000, 1);
    // The window is kept in the iterator and read again by nextBlock, so a caller can narrow it
    // after the walk has been set up.
    it.windowBegin = 102;
    it.windowEnd = 106;
    ASSERT_TRUE(read->nextBlock(it));
    // The first match covers 100 to 104 and is cut at 102, which moves its read offset to 2 as
    // well. The second match starts at 109, past the window end of 106.
    EXPECT_EQ(it.refBegin, 102);
    EXPECT_EQ(it.refEnd, 104);
    EXPECT_EQ(it.queryBegin, 2);
    EXPECT_EQ(it.nextType, kBlockOther);
    EXPECT_FALSE(read->nextBlock(it));
}

TEST(Read, CountSoftClips) {
    // 28 is 5 + 20 + 3, the bases the CIGAR below consumes; hard-clipped bases are not stored in
    // the read.
    std::vector<uint8_t> q(28, 30);
    q[0] = q[2] = 5;  // two low bases in the leading clip
    q[27] = 5;        // one in the trailing clip
    auto read = makeBamRead({.cigar = "2H5S20M3S", .quals = q});
    int lead = -1, trail = -1;
    read->countSoftClips(lead, trail, 0);
    EXPECT_EQ(lead, 5);
    EXPECT_EQ(trail, 3);
    // With a threshold of 10 the bases of quality 5 drop out: 5 - 2 = 3 in front and 3 - 1 = 2
    // behind. A threshold of 0 counts the whole clip.
    read->countSoftClips(lead, trail, 10);
    EXPECT_EQ(lead, 3);
    EXPECT_EQ(trail, 2);
    auto noClip = makeBamRead({.cigar = "10M"});
    noClip->countSoftClips(lead, trail, 0);
    // Both variables still hold 3 and 2 from the call above, so a sum of 0 shows that they are
    // reset when there is no clip.
    EXPECT_EQ(lead + trail, 0);
}

TEST(Read, MovePairs) {
    auto make = [](const char* name, int pos, int mpos, uint16_t flag) {
        return makeBamRead(
            {.cigar = "10M", .pos = pos, .name = name, .flag = flag, .mtid = 0, .mpos = mpos});
    };
    // The reads span ten bases each. Pair a overlaps, as 105 lies before a1's end at 110; pair b
    // does not, as b1 ends at 112 and its mate starts at 200. c1 is unpaired, and both d reads
    // carry flag 0x400.
    auto a1 = make("a", 100, 105, 0x1), b1 = make("b", 102, 200, 0x1),
         a2 = make("a", 105, 100, 0x1);
    auto c1 = make("c", 106, -1, 0), b2 = make("b", 200, 102, 0x1);
    auto d1 = make("d", 110, 300, 0x401), d2 = make("d", 300, 110, 0x401);

    // The lists hold plain pointers, while the reads stay owned by the variables above. Moving a
    // pair therefore changes no ownership.
    std::list<Read*> from = {a1.get(), b1.get(), a2.get(), c1.get(), b2.get()};
    std::list<Read*> to;
    moveOverlappingPairs(from, to);  // b1's mate starts after b1 ends
    EXPECT_EQ(to, (std::list<Read*>{a1.get(), a2.get()}));
    // Reads that are not moved keep their relative order.
    EXPECT_EQ(from, (std::list<Read*>{b1.get(), c1.get(), b2.get()}));

    // The earlier call took the pair out of the list, so it has to be filled again.
    from = {a1.get(), b1.get(), a2.get(), c1.get(), b2.get()};
    to.clear();
    moveOverlappingPairsByAlignment(from, to);
    EXPECT_EQ(to, (std::list<Read*>{a1.get(), a2.get()}));

    from = {a1.get(), b1.get(), d1.get(), a2.get(), c1.get(), b2.get(), d2.get()};
    to.clear();
    // The last argument is a mask of flags to leave out: pair d is complete, but 0x400 keeps both
    // its reads behind. The moved mates end up next to each other, although b1 came before a2 in
    // the input.
    moveCompletePairs(from, to, 0x400);
    EXPECT_EQ(to, (std::list<Read*>{a1.get(), a2.get(), b1.get(), b2.get()}));
    EXPECT_EQ(from, (std::list<Read*>{d1.get(), c1.get(), d2.get()}));

    EXPECT_LT(compareReads(a1.get(), b1.get()), 0);
    EXPECT_EQ(compareReads(a1.get(), a1.get()), 0);
}

namespace {

// Reads of seeded random CIGARs (clips, indels, skips, padding, =/X), with
// and without qualities, unmapped ones and one longer than 4096 bases.
std::string writeRandomSam(const std::string& path, unsigned seed) {
    // The C++ standard fixes this generator's output, and the helper below takes a plain remainder
    // instead of a library distribution, whose results may vary. One seed thus gives the same file
    // on any platform.
    std::mt19937 rng(seed);
    std::ofstream out(path);
    out << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:50000\n";
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    for (int k = 0; k < 600; ++k) {
        std::string cigar;
        int length = 0;
        if (k % 50 == 7) {
            length = 20 + pick(30);  // unmapped, no CIGAR
        } else {
            const int ops = 1 + pick(8);
            if (pick(4) == 0) cigar += std::to_string(1 + pick(5)) + "H";
            if (pick(3) == 0) {
                const int s = 1 + pick(10);
                cigar += std::to_string(s) + "S";
                length += s;
            }
            char last = 0;
            for (int j = 0; j < ops; ++j) {
                char op = "MMMIDN=XP"[pick(9)];
                // An operation that repeats the previous one becomes M, so two deletions in a row,
                // for example, cannot occur; two M in a row still can.
                if (op == last) op = 'M';
                // Deletions, skips and padding are kept away from both ends of the drawn
                // operations, where they would have no aligned bases on one side.
                if ((op == 'D' || op == 'N' || op == 'P') && (j == 0 || j == ops - 1)) op = 'M';
                const int len = 1 + pick(op == 'N' ? 500 : 30);
                cigar += std::to_string(len) + op;
                // Only operations that consume read bases count, because the bases and qualities
                // written below must match the CIGAR's read length.
                if (op == 'M' || op == 'I' || op == '=' || op == 'X') length += len;
                last = op;
            }
            if (k == 11) {
                // The single long read. The others stay at 260 bases or fewer: eight operations of
                // up to 30 plus two clips of up to 10.
                cigar += "6000M";
                length += 6000;
            }
            if (pick(3) == 0) {
                const int s = 1 + pick(10);
                cigar += std::to_string(s) + "S";
                length += s;
            }
        }
        std::string bases(size_t(length), 'A'), quals(size_t(length), 'I');
        for (char& b : bases) b = "ACGTN"[pick(5)];
        for (char& q : quals) q = char(33 + pick(42));
        // A lone star is how SAM says that a read has no qualities.
        if (k % 9 == 4) quals = "*";
        const bool unmapped = cigar.empty();
        // An unmapped read has flag 4 alone; a mapped one gets the reverse bit 16 and the paired,
        // first-of-pair bits 0x41 independently of each other.
        const int flag = unmapped ? 4 : (pick(2) ? 16 : 0) | (pick(2) ? 0x41 : 0);
        out << "q" << k << '\t' << flag << '\t' << (pick(2) ? "c1" : "c2") << '\t'
            << 1 + pick(40000) << '\t' << pick(70) << '\t' << (unmapped ? "*" : cigar) << "\t=\t"
            << 1 + pick(40000) << '\t' << pick(600) - 300 << '\t' << bases << '\t' << quals
            << "\tXI:i:" << k;
        // Some reads bring a BI of their own, so loading with default indel qualities has to add
        // only BD to them.
        if (k % 5 == 2) out << "\tBI:Z:" << std::string(size_t(length), 'B');
        out << '\n';
    }
    return path;
}

// For each read, on one line: name, reference end, then for ten seeded
// ranges "from,to,qbeg,qend" with the read offsets taken from pysam's aligned
// pairs (-1,-1 when the read misses the range). Reads without a CIGAR have no
// pairs and get no ranges. pysam gives padding (P) read offsets it does not
// have, so P is dropped first; it moves neither the read nor the reference.
const char* kAlignedPairsScript = R"(
import random, sys, pysam
random.seed(5)
for r in pysam.AlignmentFile(sys.argv[1], "rb", check_sq=False):
    cig = r.cigartuples or []
    if any(op == 6 for op, n in cig):
        r.cigartuples = [(op, n) for op, n in cig if op != 6]
    end = r.reference_start + sum(n for op, n in cig if op in (0, 2, 3, 7, 8)) if cig else r.reference_start + 1
    pairs = r.get_aligned_pairs()
    def offset(x):
        q = 0
        for qp, rp in pairs:
            if rp is not None and rp >= x:
                return q
            if qp is not None:
                q += 1
        return r.query_length
    out = [r.query_name, str(end)]
    for _ in range(10 if cig else 0):
        a = r.reference_start + random.randint(-40, end - r.reference_start + 40)
        b = a + random.randint(1, 80)
        a, b = max(a, 0), max(b, 1)
        if r.reference_start >= b or end <= a:
            out.append("%d,%d,-1,-1" % (a, b))
        else:
            out.append("%d,%d,%d,%d" % (a, b, offset(max(a, r.reference_start)), offset(min(b, end))))
    print("\t".join(out))
)";

}  // namespace

TEST(Read, RandomCigarsMatchSamtoolsAndPysam) {
    REQUIRE_SAMTOOLS();
    const std::string python = testsupport::pysamPython();
    REQUIRE_AVAILABLE(!python.empty(), "python3-pysam is missing");
    TempDir dir;
    const std::string sam = writeRandomSam(dir.file("random.sam"), 17);
    const std::string bam = dir.file("random.bam");
    ASSERT_EQ(run("samtools view --no-PG -b -o " + quote(bam) + " " + quote(sam)), 0);
    const std::vector<std::string> view = lines(checkedCapture("samtools view " + quote(bam)));
    const std::vector<std::string> pairs = lines(checkedCapture(
        python + " -c " + quote(kAlignedPairsScript) + " " + quote(bam)));

    BamContents contents = readBam(bam);
    // The three lists are walked with one index, so a difference in length has to stop the test
    // before the loop.
    ASSERT_EQ(contents.records.size(), view.size());
    ASSERT_EQ(pairs.size(), view.size());
    int ranges = 0, longReads = 0;
    for (size_t k = 0; k < view.size(); ++k) {
        const std::vector<std::string> cols = splitTabs(view[k]);
        const std::vector<std::string> expect = splitTabs(pairs[k]);
        // Half the reads are loaded with default indel qualities added, so both ways of loading
        // run over the random alignments.
        BAMRead read(contents.records[k].get(), nullptr, k % 2 == 0, 0);
        const std::string at = cols[0];
        EXPECT_EQ(read.name, cols[0]);
        EXPECT_EQ(std::to_string(read.flag), cols[1]) << at;
        // SAM text counts positions from 1, the record from 0.
        EXPECT_EQ(std::to_string(read.pos + 1), cols[3]) << at;
        EXPECT_EQ(std::to_string(read.mapq), cols[4]) << at;
        EXPECT_EQ(read.cigarCount ? read.getCigarString() : "*", cols[5]) << at;
        EXPECT_EQ(std::string(read.bases(), size_t(read.length)), cols[9]) << at;
        std::string quals;
        for (int i = 0; i < read.length; ++i) quals += char(read.quals()[i] + 33);
        // BAM marks absent qualities with 0xFF bytes, which SAM shows as a star.
        if (read.length > 0 && read.quals()[0] == 0xFF) quals = "*";
        EXPECT_EQ(quals, cols[10]) << at;
        longReads += read.length > 4096;

        ASSERT_EQ(expect[0], cols[0]);
        EXPECT_EQ(std::to_string(read.end), expect[1]) << at;
        // The first two columns are the name and the end. Reads without a CIGAR have no further
        // columns, so this loop is skipped for them.
        for (size_t j = 2; j < expect.size(); ++j) {
            int from, to, qbeg, qend;
            ASSERT_EQ(std::sscanf(expect[j].c_str(), "%d,%d,%d,%d", &from, &to, &qbeg, &qend), 4);
            int gotBeg = -1, gotEnd = -1;
            const bool overlaps = read.getAlignment(Locus(from), Locus(to), gotBeg, gotEnd);
            // The script writes -1 for both offsets when the range misses the read, so the sign of
            // the first one carries the expected answer.
            EXPECT_EQ(overlaps, qbeg >= 0) << at << " " << expect[j];
            if (!overlaps) continue;
            ++ranges;
            EXPECT_EQ(gotBeg, qbeg) << at << " " << read.getCigarString() << " " << expect[j];
            EXPECT_EQ(gotEnd, qend) << at << " " << read.getCigarString() << " " << expect[j];
            EXPECT_LE(gotEnd, read.length);
        }

        // Written back: the same record bytes (the indel qualities that were
        // added aside); the base class writes the same up to the aux fields.
        const BamRecord* src = contents.records[k].get();
        RecordPtr out = newRecord();
        read.toBam(out.get());
        // The comparison stops before l_aux, since added indel qualities change that count.
        EXPECT_EQ(std::memcmp(out.get(), src, offsetof(BamRecord, l_aux)), 0) << at;
        ASSERT_GE(out->data_len, src->data_len) << at;
        // Added fields are appended behind the original bytes, so the source must be an exact
        // prefix of what is written.
        EXPECT_EQ(std::memcmp(out->data, src->data, size_t(src->data_len)), 0) << at;
        // Odd reads were loaded without additions, so their length must match exactly as well.
        if (k % 2) {
            EXPECT_EQ(out->data_len, src->data_len) << at;
        }
        // Written into the same record again, which also shows that the leftovers of the longer
        // output do not survive.
        read.Read::toBam(out.get());
        EXPECT_EQ(std::memcmp(out.get(), src, offsetof(BamRecord, l_aux)), 0) << at;
        EXPECT_EQ(out->data_len, src->data_len - src->l_aux) << at;
        EXPECT_EQ(std::memcmp(out->data, src->data, size_t(out->data_len)), 0) << at;
    }
    // Guards against passing without testing much: 588 mapped reads with ten ranges each give 5880
    // tries, and a good share of them must overlap.
    EXPECT_GT(ranges, 2000);
    EXPECT_EQ(longReads, 1);
}

}  // namespace plx
