// The realigner's mate fixer on hand-made records: the read order, when
// reads are written, the mate fields it rewrites and what it leaves alone.
#include "algo/realign/matefixer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/bam/bamrecord.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

struct RecordFields {
    std::string name{};
    uint16_t flag = 0;
    int32_t pos = 0;  // 0-based
    std::string cigar = "10M";
    uint8_t mapq = 60;
    int32_t matePos = -1;
    int32_t isize = 0;
    std::string aux{};  // raw aux bytes
    int32_t tid = 0;
    int32_t mtid = 0;
    std::string bases{};  // default: 'A' over the query length
};

std::string auxZ(const char* tag, const std::string& value) {
    return std::string(tag) + 'Z' + value + '\0';
}
std::string auxC(const char* tag, uint8_t value) {
    return std::string(tag) + 'C' + char(value);
}

OwnedBamRecord makeRecord(const RecordFields& s) {
    std::vector<uint32_t> ops;
    const int32_t refLength = testsupport::parseCigarText(s.cigar, ops);
    const std::string bases =
        s.bases.empty() ? std::string(size_t(testsupport::cigarQueryLength(ops)), 'A') : s.bases;
    OwnedBamRecord rec(static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord))));
    EXPECT_EQ(bam_record_set(rec.get(), s.name.c_str(), int(s.name.size()), s.flag, s.tid, s.pos,
                             s.pos + std::max(refLength, 1), s.mapq, int(ops.size()), ops.data(),
                             s.mtid, s.matePos, s.isize, int(bases.size()), bases.c_str(), nullptr,
                             int(s.aux.size()), reinterpret_cast<const uint8_t*>(s.aux.data())),
              0);
    return rec;
}

// Name, flag, 1-based position, CIGAR, mate position, insert size, bin and
// the aux fields as SAM text.
std::string describe(const BamRecord* r) {
    std::string s = std::string(bam_get_qname(r)) + ' ' + std::to_string(r->flag) + ' ' +
                    std::to_string(r->pos + 1) + ' ';
    for (int k = 0; k < r->n_cigar; ++k) {
        const uint32_t w = bam_cigar_word(bam_get_cigar(r), k);
        s += std::to_string(cigarLength(w)) + kCigarLetters[cigarOp(w)];
    }
    s += ' ' + std::to_string(r->mpos + 1) + ' ' + std::to_string(r->isize);
    std::vector<uint8_t*> fields;
    bam_aux_list(r, fields);
    for (const uint8_t* f : fields) {
        char text[256];
        bam_aux_format(text, sizeof text, f);
        s += ' ';
        s += text;
    }
    return s;
}

// A mate fixer over one shard whose writes are kept as text; the records it
// was given live as long as the fixture.
struct MateFixerRun {
    explicit MateFixerRun(int32_t maxInsertSize = 3000, uint32_t shardStart = 0,
                          uint32_t shardEnd = 1000000, int32_t maxRecords = 150000)
        : fixer(&context, [this](BamRecord* r) { written.push_back(describe(r)); }, maxInsertSize,
                200, maxRecords) {
        context.shard.contig = "chr1";
        context.shard.start = shardStart;
        context.shard.end = shardEnd;
        fixer.reset(0);
    }

    // The cache's own record: lent to the fixer, never changed by it.
    void addLent(const RecordFields& s, bool canFlush = true) {
        records.push_back(makeRecord(s));
        before.push_back(describe(records.back().get()));
        fixer.addRead(std::make_unique<MateFixEntry>(records.back().get()), canFlush);
    }
    // A realigned record the fixer owns.
    void addOwned(const RecordFields& s, bool canFlush = false) {
        fixer.addRead(std::make_unique<MateFixEntry>(makeRecord(s)), canFlush);
    }
    std::vector<std::string> flush() {
        fixer.flushAtShardEnd();
        for (size_t k = 0; k < records.size(); ++k)
            EXPECT_EQ(describe(records[k].get()), before[k]) << "a lent record was changed";
        return written;
    }

    AlgoContext context;
    RealignMateFixer fixer;
    std::vector<std::string> written;
    std::vector<OwnedBamRecord> records;
    std::vector<std::string> before;
};

}  // namespace

TEST(MateFixEntryOrderTest, OrdersByEveryKeyInTurn) {
    const RecordFields base{.name = "b", .flag = 1, .pos = 100, .mapq = 30, .matePos = 300, .isize = 200};
    auto with = [&](auto edit) {
        RecordFields s = base;
        edit(s);
        return s;
    };
    const struct {
        const char* what;
        RecordFields first, second;
    } cases[] = {
        {"contig", with([](RecordFields& s) { s.tid = 0; }), with([](RecordFields& s) { s.tid = 1; })},
        {"unplaced last", with([](RecordFields& s) { s.tid = 5; }), with([](RecordFields& s) { s.tid = -1; })},
        {"position", with([](RecordFields& s) { s.pos = 99; }), base},
        {"forward first", with([](RecordFields& s) { s.flag = 0x41; }), with([](RecordFields& s) { s.flag = 0x11; })},
        {"name", with([](RecordFields& s) { s.name = "a"; }), base},
        {"flag", base, with([](RecordFields& s) { s.flag = 0x41; })},
        {"mapping quality", base, with([](RecordFields& s) { s.mapq = 31; })},
        {"mate contig, unplaced last", base, with([](RecordFields& s) { s.mtid = -1; })},
        {"mate position", base, with([](RecordFields& s) { s.matePos = 301; })},
        {"insert size", with([](RecordFields& s) { s.isize = -5; }), base},
        // A longer span has a lower bin.
        {"bin", with([](RecordFields& s) { s.cigar = "10M20000N10M"; }), base},
        {"body length", base, with([](RecordFields& s) { s.cigar = "11M"; })},
        {"body bytes", with([](RecordFields& s) { s.bases = "AAAAAAAAAA"; }),
         with([](RecordFields& s) { s.bases = "AAAAAAAAAC"; })},
    };
    const MateFixEntryOrder order;
    for (const auto& c : cases) {
        auto a = makeRecord(c.first), b = makeRecord(c.second);
        MateFixEntry x(a.get()), y(b.get());
        EXPECT_TRUE(order(&x, &y)) << c.what;
        EXPECT_FALSE(order(&y, &x)) << c.what;
    }
    // The entry's own placement decides, not its record's.
    auto a = makeRecord(base), b = makeRecord(base);
    MateFixEntry x(a.get()), y(b.get());
    EXPECT_FALSE(order(&x, &y));
    y.pos = 99;
    EXPECT_TRUE(order(&y, &x));
}

TEST(RealignMateFixerTest, WritesInReadOrderKeepingEqualEntriesInTheirOrder) {
    MateFixerRun run;
    run.addLent({.name = "c", .pos = 300});
    run.addLent({.name = "same", .pos = 100, .aux = auxC("XI", 1)});
    run.addLent({.name = "b", .flag = 16, .pos = 100});
    run.addLent({.name = "same", .pos = 100, .aux = auxC("XI", 2)});
    run.addOwned({.name = "moved", .pos = 50});  // a realigned read moved left
    EXPECT_EQ(run.flush(), (std::vector<std::string>{
                               "moved 0 51 10M 0 0",
                               "same 0 101 10M 0 0 XI:i:1",
                               "same 0 101 10M 0 0 XI:i:2",
                               "b 16 101 10M 0 0",
                               "c 0 301 10M 0 0",
                           }));
}

// Mates that meet get each other's position, CIGAR (MC) and mapping quality
// (MQ), and insert sizes of opposite sign from their 5' ends.
TEST(RealignMateFixerTest, MatesGetEachOthersFields) {
    const struct {
        const char* what;
        RecordFields first, second;
        std::vector<std::string> out;
    } cases[] = {
        {"forward then reverse",
         {.name = "p", .flag = 0x61, .pos = 100, .cigar = "50M", .mapq = 20, .matePos = 290,
          .isize = 240},
         {.name = "p", .flag = 0x91, .pos = 300, .cigar = "20M5D30M", .mapq = 40, .matePos = 100,
          .isize = -240, .aux = auxZ("MC", "50M") + auxC("MQ", 20)},
         {"p 97 101 50M 301 255 MC:Z:20M5D30M MQ:i:40", "p 145 301 20M5D30M 101 -255 MC:Z:50M MQ:i:20"}},
        {"reverse then forward",
         {.name = "q", .flag = 0x51, .pos = 100, .cigar = "50M", .matePos = 120},
         {.name = "q", .flag = 0xA1, .pos = 120, .cigar = "50M", .matePos = 100},
         {"q 81 101 50M 121 -30 MC:Z:50M MQ:i:60", "q 161 121 50M 101 30 MC:Z:50M MQ:i:60"}},
        {"equal 5' ends",
         {.name = "e", .flag = 0x61, .pos = 100, .cigar = "1M", .matePos = 100},
         {.name = "e", .flag = 0x91, .pos = 100, .cigar = "1M", .matePos = 100},
         {"e 97 101 1M 101 1 MC:Z:1M MQ:i:60", "e 145 101 1M 101 -1 MC:Z:1M MQ:i:60"}},
    };
    for (const auto& c : cases) {
        MateFixerRun run;
        run.addLent(c.first);
        run.addLent(c.second);
        EXPECT_EQ(run.flush(), c.out) << c.what;
    }
}

// The mate of a read realigned 10 bases to the right, written after it,
// carries its new place, CIGAR and mapping quality.
TEST(RealignMateFixerTest, MateOfARealignedReadFollowsIt) {
    MateFixerRun run;
    run.addOwned({.name = "p", .flag = 0x61, .pos = 110, .cigar = "20M2D28M", .mapq = 50,
                  .matePos = 300, .isize = 250, .aux = auxZ("OC", "50M") + auxC("NM", 2)});
    run.addLent({.name = "p", .flag = 0x91, .pos = 300, .cigar = "50M", .mapq = 60, .matePos = 100,
                 .isize = -250, .aux = auxZ("MC", "50M") + auxC("MQ", 40)});
    EXPECT_EQ(run.flush(), (std::vector<std::string>{
                               "p 97 111 20M2D28M 301 240 OC:Z:50M NM:i:2 MC:Z:50M MQ:i:60",
                               "p 145 301 50M 111 -240 MC:Z:20M2D28M MQ:i:50",
                           }));
}

// An unmapped read waiting for its mapped mate moves to the mate's position
// and is written there in read order, with the mate's CIGAR and mapping
// quality; the mate gets no MQ.
TEST(RealignMateFixerTest, UnmappedMateMovesToItsMate) {
    MateFixerRun run;
    run.addLent({.name = "u", .flag = 0x45, .pos = 500, .cigar = "", .mapq = 0, .matePos = 600,
                 .aux = auxC("MQ", 9)});
    run.addLent({.name = "x", .pos = 550});
    run.addLent({.name = "u", .flag = 0x89, .pos = 600, .cigar = "30M", .mapq = 33, .matePos = 500,
                 .aux = auxC("MQ", 0)});
    EXPECT_EQ(run.flush(), (std::vector<std::string>{
                               "x 0 551 10M 0 0",
                               "u 69 601  601 0 MC:Z:30M MQ:i:33",
                               "u 137 601 30M 601 0",
                           }));
}

TEST(RealignMateFixerTest, WithoutBufferingEveryReadIsWrittenAsItComes) {
    MateFixerRun run(/*maxInsertSize=*/0);
    run.addLent({.name = "p", .flag = 0x61, .pos = 100, .matePos = 150, .isize = 60,
                 .aux = auxZ("MC", "5M") + auxC("MQ", 7)});
    EXPECT_EQ(run.written, (std::vector<std::string>{"p 97 101 10M 151 60 MC:Z:5M MQ:i:7"}));
    run.addLent({.name = "p", .flag = 0x91, .pos = 150, .matePos = 100, .isize = -60});
    EXPECT_EQ(run.written.size(), 2u);
    EXPECT_EQ(run.written[1], "p 145 151 10M 101 -60");
}

// Only reads whose final position lies in the shard are written; every
// written record loses PG; a read whose mate never came keeps MC and MQ.
TEST(RealignMateFixerTest, WritesTheShardsReadsWithoutPg) {
    MateFixerRun run(3000, 1000, 2000);
    run.fixer.reset(400);
    run.addLent({.name = "before", .pos = 900});
    run.addLent({.name = "far", .flag = 0x61, .pos = 1500, .matePos = 9000, .isize = 7510,
                 .aux = auxZ("PG", "bwa") + auxZ("MC", "10M") + auxC("MQ", 30)});
    run.addLent({.name = "lone", .flag = 0x61, .pos = 1600, .matePos = 1700, .isize = 110,
                 .aux = auxZ("MC", "10M") + auxC("MQ", 30) + auxZ("PG", "bwa")});
    run.addOwned({.name = "next", .pos = 2000, .aux = auxZ("PG", "bwa")});
    EXPECT_EQ(run.flush(), (std::vector<std::string>{
                               "far 97 1501 10M 9001 7510 MC:Z:10M MQ:i:30",
                               "lone 97 1601 10M 1701 110 MC:Z:10M MQ:i:30",
                           }));
}

// A read below what was written: dropped when the previous shard wrote it,
// an internal error when it belongs to this shard.
TEST(RealignMateFixerTest, AReadOfTheShardBelowWhatWasWrittenIsAnInternalError) {
    MateFixerRun run(3000, 1000, 5000);
    run.fixer.reset(1200);
    run.addLent({.name = "old", .pos = 990});
    EXPECT_TRUE(run.written.empty());
    const std::string error =
        testsupport::errorOf([&] { run.addLent({.name = "lost", .pos = 1100}); });
    EXPECT_NE(error.find("internal error"), std::string::npos) << error;
    EXPECT_NE(error.find("lost"), std::string::npos) << error;
    EXPECT_THROW(run.addLent({.name = "lost", .pos = 1100}), std::logic_error);
}

// Every 1000 reads those that no later read can move before are written;
// a full buffer is flushed at the next read that may flush it.
TEST(RealignMateFixerTest, WritesBehindTheMoveRangeAndFlushesAFullBuffer) {
    MateFixerRun run;
    for (int k = 0; k < 1000; ++k) run.addLent({.name = "r" + std::to_string(k), .pos = 10 * k});
    // Read 999 at 9990: the reads more than 400 bases behind it.
    EXPECT_EQ(run.written.size(), 959u);
    EXPECT_EQ(run.fixer.lastMateFixLoc, 9580);
    EXPECT_EQ(run.flush().size(), 1000u);

    MateFixerRun full(3000, 0, 1000000, /*maxRecords=*/3);
    for (int k = 0; k < 3; ++k) full.addLent({.name = "f" + std::to_string(k), .pos = 10 * k});
    full.addLent({.name = "g", .pos = 40}, /*canFlush=*/false);
    EXPECT_TRUE(full.written.empty());
    EXPECT_EQ(full.fixer.lastFlushedPos, -1);
    full.addLent({.name = "h", .pos = 50});
    EXPECT_EQ(full.written.size(), 4u);
    EXPECT_EQ(full.fixer.lastFlushedPos, 40);
    EXPECT_EQ(full.flush().size(), 5u);
}

}  // namespace plx
