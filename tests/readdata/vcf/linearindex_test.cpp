/*
 * Tests the index kept in a ".idx" file beside a plain VCF, in both of its forms: fixed-width bins
 * and an interval tree. The small tests feed a contig index by hand, in the order init, add,
 * finish, and compare it with fixed offsets. The larger ones generate a sorted random VCF, index
 * it directly or shard by shard, save and load the index, and compare query results with a scan of
 * the records. The file tests build index bytes through IdxBytes or save real ones in a TempDir,
 * then check what load and save return and print. The offset passed to add is where that record
 * ends, which is also where the next one begins.
 */
#include "readdata/vcf/linearindex.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <typeinfo>

#include "support/testsupport.h"

namespace plx {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Little-endian image of a hand-made ".idx" file.
struct IdxBytes {
    std::string data;
    IdxBytes& i32(int32_t v) {
        // The cast to unsigned makes the right shift well defined for negative values, which the
        // tests need for counts such as -1 and -3. The low byte goes first, whatever the byte
        // order of the host.
        for (int i = 0; i < 4; ++i) data.push_back(char(uint32_t(v) >> (8 * i)));
        return *this;
    }
    IdxBytes& i64(int64_t v) {
        for (int i = 0; i < 8; ++i) data.push_back(char(uint64_t(v) >> (8 * i)));
        return *this;
    }
    IdxBytes& str(const std::string& s) {
        data += s;
        // The terminating zero is part of the format: a reader finds the end of a string by it, so
        // an empty string still takes one byte.
        data.push_back('\0');
        return *this;
    }
    IdxBytes& header(int32_t type, int32_t version, int64_t fileSize, int64_t modTime,
                     int32_t flags) {
        // Field order matters, as nothing in the bytes names the fields. The property or
        // dictionary count and then the number of contig blocks come after the flags, and callers
        // append these themselves.
        return i32(0x58444954)
            .i32(type)
            .i32(version)
            .str("data.vcf")
            .i64(fileSize)
            .i64(modTime)
            .str("")
            .i32(flags);
    }
    // One linear block with offsets 0 and 10.
    IdxBytes& linearBlock(const std::string& name) {
        // The bin count of 1 is followed by two offsets, because the list of bins is closed by one
        // extra entry that holds the contig's end.
        return str(name).i32(8000).i32(1).i32(1).i32(0).i32(1).i64(0).i64(10);
    }
};

// With keepAll set, the tests can compare bins at their original 8000 width, and contigs without
// records stay in the saved file.
LinearIndex::Param keepAllParam() {
    GenomeIndex::Param param;
    param.keepAll = true;
    return param;
}

// Saves index for a data file of dataSize bytes and loads it into a fresh
// index with param.
std::unique_ptr<LinearIndex> saveAndLoad(LinearIndex& index, const TempDir& dir, int64_t dataSize,
                                         const GenomeIndex::Param& param = {}) {
    const std::string data = dir.file("data.vcf");
    // The data file must exist before save, which fails without it, and its size must still match
    // the saved header when load checks it. The content is irrelevant here, so filler bytes do.
    writeFile(data, std::string(size_t(dataSize), 'x'));
    EXPECT_TRUE(index.save(data.c_str()));
    auto loaded = std::make_unique<LinearIndex>(param);
    EXPECT_TRUE(loaded->load(data.c_str()));
    return loaded;
}

LinearChrIndex* linearOf(GenomeIndex& index, const char* name) {
    // Gives null both when the contig has no index and when its index is of the other kind, so
    // callers assert on the result before using it.
    return dynamic_cast<LinearChrIndex*>(index.getContigIndex(name));
}

std::unique_ptr<ChrIndex> newChrIndex(int32_t type, const char* name) {
    LinearIndex index{GenomeIndex::Param{}};
    // newContigIndex picks the class by header.type, so the type has to be set first. The contig
    // index is handed to the caller and outlives this local LinearIndex.
    index.header.type = type;
    auto ci = index.newContigIndex(name);
    return std::unique_ptr<ChrIndex>(dynamic_cast<ChrIndex*>(ci.release()));
}

TEST(LinearChrIndex, BinsHoldTheFirstRecordStartingInThemOrLater) {
    LinearIndex index{keepAllParam()};
    auto ci = index.newContigIndex("chr1");
    auto* linear = dynamic_cast<LinearChrIndex*>(ci.get());
    ASSERT_TRUE(linear);
    // Records then occupy the bytes [100, 150), [150, 230) and [230, 300). With 8000-wide bins
    // their starts fall in bins 0, 1 and 3. Nothing starts in bin 2, so it takes 230, the offset
    // of the record in bin 3.
    ci->init(100);
    ci->add(10, 11, 150);
    ci->add(8005, 8010, 230);
    ci->add(24010, 24011, 300);
    EXPECT_EQ(linear->bins, (std::vector<int64_t>{100, 150, 230, 230}));
    ci->finish();
    // finish appends the end offset 300 as a closing entry, so four bins give five values.
    // longestFeature is the greatest record length, here 8010 - 8005 = 5.
    EXPECT_EQ(linear->bins, (std::vector<int64_t>{100, 150, 230, 230, 300}));
    EXPECT_EQ(linear->longestFeature, 5);

    // A first record in bin 2: bins 0 and 1 are written with its offset.
    auto late = index.newContigIndex("chr2");
    // 20000 / 8000 is bin 2, so in memory the list begins there and firstBin records the gap.
    // Saving fills bins 0 and 1 with 300, and after loading firstBin is 0.
    late->init(300);
    late->add(20000, 20001, 340);
    late->finish();
    EXPECT_EQ(dynamic_cast<LinearChrIndex*>(late.get())->firstBin, 2);

    index.addContigIndex(std::move(ci));
    index.addContigIndex(std::move(late));
    TempDir dir;
    // The last offset in the index is 340, so the data file is given that size.
    auto loaded = saveAndLoad(index, dir, 340);
    ASSERT_TRUE(linearOf(*loaded, "chr1"));
    EXPECT_EQ(linearOf(*loaded, "chr1")->bins, (std::vector<int64_t>{100, 150, 230, 230, 300}));
    EXPECT_EQ(linearOf(*loaded, "chr1")->count, 3);
    ASSERT_TRUE(linearOf(*loaded, "chr2"));
    EXPECT_EQ(linearOf(*loaded, "chr2")->bins, (std::vector<int64_t>{300, 300, 300, 340}));
    EXPECT_EQ(linearOf(*loaded, "chr2")->firstBin, 0);
    EXPECT_EQ(loaded->total, 4);

    // A start within longestFeature of bin 0 reads from the first bin; a
    // start past the last record's bin finds nothing.
    std::vector<BamIndexChunk> chunks;
    // The lookup steps back by longestFeature, since a record of length 5 that starts earlier may
    // still reach the region. 8003 - 5 = 7998 lies in bin 0, which gives 100, while 16010 - 5 =
    // 16005 lies in bin 2, which gives 230. Both chunks run on to the contig's end at 300.
    EXPECT_TRUE(linearOf(*loaded, "chr1")->query(8003, 8004, chunks));
    EXPECT_EQ(chunks, (std::vector<BamIndexChunk>{{100, 300}}));
    chunks.clear();
    EXPECT_TRUE(linearOf(*loaded, "chr1")->query(16010, 16011, chunks));
    EXPECT_EQ(chunks, (std::vector<BamIndexChunk>{{230, 300}}));
    chunks.clear();
    // Only the closing end entry is left: nothing to read.
    EXPECT_FALSE(linearOf(*loaded, "chr1")->query(32005, 32006, chunks));
    EXPECT_FALSE(linearOf(*loaded, "chr1")->query(40005, 40006, chunks));
    EXPECT_TRUE(chunks.empty());
}

// One compaction run. expectedEntries includes the closing end entry, so ten bins count as 11 and
// a single merged bin as 2.
struct CompactCase {
    const char* what;
    int32_t binWidth;
    double threshold;
    int recordsInBin0;  // extra records crowding bin 0
    int32_t expectedWidth;
    size_t expectedEntries;
};

TEST(LinearChrIndex, CompactionWidensBinsWhileTheyHoldFewRecords) {
    const CompactCase cases[] = {
        {"one record per bin", 8000, 100, 0, 800000, 2},
        {"coarse bins stay", 128000, 100, 0, 128000, 11},
        {"keepAll threshold 0", 8000, 0, 0, 8000, 11},
        {"a crowded bin", 8000, 100, 200, 8000, 11},
        // Widths stay within int32.
        {"very wide bins", 100000000, 100, 0, 21 * 100000000, 2},
    };
    // Ten records start exactly one bin width apart, so before compaction there are ten bins. At a
    // width of 8000 they span 80000 positions and fit in one bin of 800000. The widest case stops
    // at 21 * 100000000 = 2100000000, because a factor of 22 would exceed the int32 maximum of
    // 2147483647.
    for (const CompactCase& c : cases) {
        SCOPED_TRACE(c.what);
        LinearChrIndex ci("chr1", c.binWidth);
        ci.init(0);
        int64_t offset = 0;
        // The new end offset is computed inside the call, so each record is 10 bytes long and the
        // final value of offset is the end of the contig.
        for (int k = 0; k < c.recordsInBin0; ++k) ci.add(0, 1, offset += 10);
        for (int k = 0; k < 10; ++k)
            ci.add(uint32_t(k) * uint32_t(c.binWidth), 1 + uint32_t(k) * uint32_t(c.binWidth),
                   offset += 10);
        ci.finish();
        ci.compact(c.threshold);
        EXPECT_EQ(ci.binWidth, c.expectedWidth);
        EXPECT_EQ(ci.bins.size(), c.expectedEntries);
        // Merging bins must not move the outer limits: the first entry stays at the contig's begin
        // and the last at its end, whatever width results.
        EXPECT_EQ(ci.bins.front(), 0);
        EXPECT_EQ(ci.bins.back(), offset);
    }
}

TEST(IntervalTreeChrIndex, SixHundredRecordsMakeOneInterval) {
    // The two counts sit on either side of the limit of 600 records per interval, so an off-by-one
    // in closing an interval shows up in one of them.
    for (int records : {600, 601}) {
        IntervalTreeChrIndex ci("chr1");
        ci.init(0);
        for (int k = 0; k < records; ++k) ci.add(uint32_t(k), uint32_t(k + 1), 10 * (k + 1));
        // With 601 records the size is still 1 here, because the interval that holds the last
        // record is added to the tree by finish. Leaving finish out would lose the tail of the
        // contig.
        EXPECT_EQ(ci.size(), 1u);
        ci.finish();
        const auto intervals = ci.intervals();
        ASSERT_EQ(intervals.size(), records == 600 ? 1u : 2u) << records;
        EXPECT_EQ(intervals[0].start, 0u);
        // Record k covers [k, k + 1) and ends at byte 10 * (k + 1), so 600 records reach position
        // 600 and offset 6000. Record 600 then forms the second interval with bytes [6000, 6010).
        EXPECT_EQ(intervals[0].end, 600u);
        EXPECT_EQ(intervals[0].beginOffset, 0);
        EXPECT_EQ(intervals[0].endOffset, 6000);
        if (records == 601) {
            EXPECT_EQ(intervals[1].start, 600u);
            EXPECT_EQ(intervals[1].beginOffset, 6000);
            EXPECT_EQ(intervals[1].endOffset, 6010);
        }
    }
}

TEST(IntervalTreeChrIndex, LongRecordEarlyInAnIntervalIsFound) {
    // The interval's end must cover the deletion, not only the last record.
    LinearIndex index{GenomeIndex::Param{}};
    index.header.type = LinearIndex::kIntervalTree;
    auto ci = index.newContigIndex("chr1");
    ci->init(0);
    // This record occupies bytes [0, 40) and reaches position 50000, while the next one ends at
    // 201. If the interval took its end from the last record, the query at 40000 would miss it.
    ci->add(100, 50000, 40);
    ci->add(200, 201, 80);
    ci->finish();
    index.addContigIndex(std::move(ci));
    TempDir dir;
    auto loaded = saveAndLoad(index, dir, 80);
    std::vector<BamIndexChunk> chunks;
    ASSERT_TRUE(loaded->getContigIndex("chr1")->query(40000, 40001, chunks));
    // An interval is read as a whole, so the chunk also contains the second record, which does not
    // overlap. Readers have to filter what they get from a chunk.
    EXPECT_EQ(chunks, (std::vector<BamIndexChunk>{{0, 80}}));
}

TEST(ChrIndex, TrimFrontDropsTheHeadOfBothKinds) {
    LinearChrIndex linear("chr1", 8000);
    linear.init(100);
    linear.add(10, 11, 150);
    linear.add(8005, 8006, 230);
    linear.add(24010, 24011, 300);
    linear.finish();
    // Drops two records and moves the begin to 230, where the third record starts. Entries below
    // the new begin are raised to it, so 100 and 150 become 230, and the list keeps its length
    // because bin numbers still follow from positions.
    linear.trimFront(2, 230);
    EXPECT_EQ(linear.bins, (std::vector<int64_t>{230, 230, 230, 230, 300}));
    EXPECT_EQ(linear.count, 1);
    EXPECT_EQ(linear.begin, 230);

    IntervalTreeChrIndex tree("chr1");
    tree.init(0);
    // 1300 records make intervals of 600, 600 and 100, with the bytes [0, 6000), [6000, 12000) and
    // [12000, 13000).
    for (int k = 0; k < 1300; ++k) tree.add(uint32_t(k), uint32_t(k + 1), 10 * (k + 1));
    tree.finish();
    ASSERT_EQ(tree.size(), 3u);
    tree.trimFront(700, 7000);  // the first interval and 100 records of the second
    // The first interval lies wholly before 7000 and disappears. The second is cut at its front to
    // [7000, 12000) and the third is untouched, which leaves 1300 - 700 = 600 records.
    const auto intervals = tree.intervals();
    ASSERT_EQ(intervals.size(), 2u);
    EXPECT_EQ(intervals[0].beginOffset, 7000);
    EXPECT_EQ(intervals[0].endOffset, 12000);
    EXPECT_EQ(intervals[1].beginOffset, 12000);
    EXPECT_EQ(tree.count, 600);
    EXPECT_EQ(tree.begin, 7000);
}

TEST(ChrIndexAppend, PlainShardLandsAfterTheReceiverEnd) {
    for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
        SCOPED_TRACE(type);
        // The output's open contig index ends at 5000 with two records of
        // its own; the shard's bytes [0, 300) are copied right after.
        auto receiver = newChrIndex(type, "chr1");
        receiver->init(4000);
        receiver->add(10, 11, 4500);
        receiver->add(20, 21, 5000);
        auto shard = newChrIndex(type, "chr1");
        shard->init(0);
        shard->add(9000, 9001, 100);
        shard->add(17000, 17002, 200);
        shard->add(17005, 17006, 300);
        shard->finish();
        // An empty BlockMap means a plain byte copy: shard offsets move by the receiver's end
        // minus the shard's begin, here 5000 - 0. The receiver must still be open, and the shard
        // finished.
        receiver->add(*shard, BlockMap{});
        EXPECT_EQ(receiver->end, 5300);
        EXPECT_EQ(receiver->begin, 4000);
        EXPECT_EQ(receiver->count, 5);
        // Appending leaves pos at the receiver's own last start, not at the shard's 17005, whereas
        // count and end do take in the shard.
        EXPECT_EQ(receiver->pos, 20u);
        receiver->finish();
        if (auto* linear = dynamic_cast<LinearChrIndex*>(receiver.get())) {
            // 9000 falls in bin 1 and 17000 in bin 2, and their records begin at shard bytes 0 and
            // 100, hence 5000 and 5100. The last entry is the new end, and longestFeature is the
            // larger of the two, from the record [17000, 17002).
            EXPECT_EQ(linear->bins, (std::vector<int64_t>{4000, 5000, 5100, 5300}));
            EXPECT_EQ(linear->longestFeature, 2);
        } else {
            auto intervals = dynamic_cast<IntervalTreeChrIndex*>(receiver.get())->intervals();
            // The receiver's open interval is closed before the shard's is taken over, so the two
            // stay separate although five records would easily fit in one.
            ASSERT_EQ(intervals.size(), 2u);
            EXPECT_EQ(intervals[0].beginOffset, 4000);
            EXPECT_EQ(intervals[0].endOffset, 5000);
            EXPECT_EQ(intervals[1].start, 9000u);
            EXPECT_EQ(intervals[1].beginOffset, 5000);
            EXPECT_EQ(intervals[1].endOffset, 5300);
        }
    }
}

TEST(ChrIndexAppend, BlockMapRebasesEachSegment) {
    // Builds a virtual offset as used in BGZF files: the address of a compressed block above the
    // low 16 bits, and a position within the uncompressed block in those bits.
    auto voff = [](int64_t block, int64_t within) { return (block << 16) | within; };
    LinearChrIndex shard("chr1", 8000);
    shard.init(voff(100, 500));
    shard.add(10, 11, voff(100, 600));
    shard.add(8010, 8011, voff(160, 40));
    shard.add(16010, 16011, voff(170, 5));
    shard.finish();
    // Each pair maps the start of a stretch in the shard to its place in the output and holds
    // until the next pair begins. In the first, within-block 600 becomes 600 - 500 + 20 = 120. In
    // the second, block 170 becomes 170 - 160 + 7010 = 7020 with the position 5 unchanged.
    const BlockMap map{{voff(100, 500), voff(7000, 20)}, {voff(160, 0), voff(7010, 0)}};
    LinearChrIndex receiver("chr1", 8000);
    receiver.init(voff(7000, 20));
    receiver.add(shard, map);
    receiver.finish();
    EXPECT_EQ(receiver.bins, (std::vector<int64_t>{voff(7000, 20), voff(7000, 120), voff(7010, 40),
                                                   voff(7020, 5)}));
    EXPECT_EQ(receiver.end, voff(7020, 5));
}

TEST(ChrIndexAppend, ShardOfAnotherKindThrowsBadCast) {
    LinearChrIndex linear("chr1", 8000);
    IntervalTreeChrIndex tree("chr1");
    // Bins and intervals cannot be merged into each other, so both directions have to fail with an
    // exception instead of reading the wrong type.
    EXPECT_THROW(linear.add(tree, BlockMap{}), std::bad_cast);
    EXPECT_THROW(tree.add(linear, BlockMap{}), std::bad_cast);
}

TEST(ChrIndexDeathTest, DecreasingStartIsAProgrammingError) {
    for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
        auto ci = newChrIndex(type, "chr1");
        ci->init(0);
        ci->add(500, 501, 10);
        // The statement runs in a child process, so ci in this process is not changed. The
        // asserted condition lets equal starts through, which a sorted VCF may contain.
        EXPECT_DEATH(ci->add(499, 500, 20), "start >= pos");
    }
}

// ---------------------------------------------------------------------------
// Indexing a generated plain VCF and querying it against brute force.

struct Record {
    std::string contig;
    // Zero-based start with an exclusive end, the form that add and query take. The text in line
    // has the one-based POS, so start 99 with length 1 is written as POS 100 and END=100.
    uint32_t start;
    uint32_t end;
    std::string line;
};

struct Genome {
    std::vector<Contig> contigs;
    std::vector<std::vector<Record>> records;  // per contig, in file order
};

Genome makeGenome(std::mt19937& rng) {
    Genome g;
    g.contigs = {{"chr1", 0, 0}, {"chr2", 0, 0}, {"chrM", 0, 0}, {"chrEmpty", 0, 5000}};
    // Runs parallel to the contigs. 4000 and 1500 records are enough for several intervals of 600,
    // 20 stay within one, and the contig with none keeps its preset length of 5000.
    const int counts[] = {4000, 1500, 20, 0};
    for (size_t c = 0; c < g.contigs.size(); ++c) {
        std::vector<Record> list;
        uint32_t pos = rng() % 20000;
        for (int k = 0; k < counts[c]; ++k) {
            const unsigned gapKind = rng() % 100;
            // Gaps are never negative, so starts stay sorted as add requires, and a gap of 0 gives
            // records that share a start. The largest possible position is about 240 million, well
            // within uint32.
            pos += gapKind < 70 ? rng() % 50 : gapKind < 95 ? rng() % 3000 : rng() % 60000;
            const unsigned lenKind = rng() % 100;
            // About one record in twenty may be up to 30000 long and so can cross several bins of
            // 8000. These are the ones a lookup misses if it does not look back far enough.
            const uint32_t len = lenKind < 85   ? 1
                                 : lenKind < 95 ? 1 + rng() % 50
                                                : 1 + rng() % 30000;
            Record r{g.contigs[c].name, pos, pos + len, {}};
            r.line = r.contig + "\t" + std::to_string(pos + 1) +
                     "\t.\tN\tA\t.\t.\tEND=" + std::to_string(pos + len) + "\n";
            list.push_back(std::move(r));
            // Takes the maximum over all ends, because a long early record can reach further than
            // the last one.
            g.contigs[c].length = std::max(g.contigs[c].length, pos + len);
        }
        g.records.push_back(std::move(list));
    }
    return g;
}

const char* const kVcfHeader =
    "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Writes every record and indexes it as the writers do, one contig index
// per contig with records.
std::string writeDirect(const Genome& g, LinearIndex& index) {
    std::string text = kVcfHeader;
    for (const auto& list : g.records) {
        if (list.empty()) continue;
        auto ci = index.newContigIndex(list.front().contig.c_str());
        // The begin offset is taken before the first record is appended, so it is the byte where
        // that record will start and excludes the file header and earlier contigs.
        ci->init(int64_t(text.size()));
        for (const Record& r : list) {
            text += r.line;
            ci->add(r.start, r.end, int64_t(text.size()));
        }
        ci->finish();
        index.addContigIndex(std::move(ci));
    }
    return text;
}

// Writes each contig as shards in their own files, appended to the output
// with their indexes; some shards drop their first records, as the gVCF
// writer does. kept receives the records that reached the output.
std::string writeSharded(const Genome& g, LinearIndex& index, std::mt19937& rng,
                         std::vector<std::vector<Record>>& kept) {
    std::string text = kVcfHeader;
    kept.assign(g.records.size(), {});
    for (size_t c = 0; c < g.records.size(); ++c) {
        const auto& list = g.records[c];
        if (list.empty()) continue;
        auto out = index.newContigIndex(list.front().contig.c_str());
        out->init(int64_t(text.size()));
        for (size_t at = 0; at < list.size();) {
            // Shards hold at most 400 records, below the limit of 600, so in the interval tree
            // each one forms a single interval.
            const size_t n = std::min(list.size() - at, size_t(1 + rng() % (rng() % 4 ? 60 : 400)));
            // Because of this extra line the shard's offsets do not start at 0, so appending must
            // subtract the shard's begin and not just add the receiver's end.
            std::string shardText = "##shard header\n";
            auto shard = index.newContigIndex(list.front().contig.c_str());
            shard->init(int64_t(shardText.size()));
            std::vector<int64_t> ends;
            for (size_t k = at; k < at + n; ++k) {
                shardText += list[k].line;
                shard->add(list[k].start, list[k].end, int64_t(shardText.size()));
                ends.push_back(int64_t(shardText.size()));
            }
            shard->finish();
            // About a third of the shards lose up to three records, never more than they hold.
            // ends[dropped - 1] is where the last dropped record ends, and therefore where the
            // first kept one begins.
            const size_t dropped = rng() % 3 == 0 ? std::min(n, size_t(rng() % 4)) : 0;
            if (dropped) shard->trimFront(int(dropped), ends[dropped - 1]);
            // A short shard may have lost all of its records, in which case neither its bytes nor
            // its index is appended.
            if (shard->count > 0) {
                // Copies exactly the range that the index describes, without the shard's header or
                // dropped records. The bytes land at the end the output index has so far, which is
                // the place add assumes for a plain copy.
                text.append(shardText, size_t(shard->begin), size_t(shard->end - shard->begin));
                out->add(*shard, BlockMap{});
                kept[c].insert(kept[c].end(), list.begin() + long(at + dropped),
                               list.begin() + long(at + n));
            }
            at += n;
        }
        out->finish();
        index.addContigIndex(std::move(out));
    }
    return text;
}

// Every region's chunks, read from the file and filtered by overlap, give
// exactly the records that brute force finds.
void expectQueriesMatchBruteForce(GenomeIndex& index, const std::string& text, const Genome& g,
                                  const std::vector<std::vector<Record>>& records,
                                  std::mt19937& rng) {
    for (int q = 0; q < 300; ++q) {
        // The range goes one past the last contig, so some queries ask for a name the index has
        // never seen. Starts may lie up to 20000 past the contig's end, and the region is never
        // empty as end is at least start + 1.
        const size_t c = rng() % (g.contigs.size() + 1);
        const std::string contig = c < g.contigs.size() ? g.contigs[c].name : "chrNone";
        const uint32_t length = c < g.contigs.size() ? g.contigs[c].length : 1000;
        const uint32_t start = q % 10 == 0 ? 0 : rng() % (length + 20000);
        const unsigned spanKind = rng() % 3;
        const uint32_t end = start + 1 +
                             (spanKind == 0   ? rng() % 10
                              : spanKind == 1 ? rng() % 5000
                                              : rng() % 200000);
        SCOPED_TRACE(contig + ":" + std::to_string(start) + "-" + std::to_string(end));

        std::vector<std::string> expected;
        if (c < records.size())
            for (const Record& r : records[c])
                if (r.start < end && r.end > start) expected.push_back(r.line);

        std::vector<std::string> got;
        GenomeIndex::ContigIndex* ci = index.getContigIndex(contig.c_str());
        std::vector<BamIndexChunk> chunks;
        if (ci && ci->query(start, end, chunks)) {
            for (size_t k = 0; k < chunks.size(); ++k) {
                const BamIndexChunk& chunk = chunks[k];
                ASSERT_LT(chunk.begin, chunk.end);
                ASSERT_LE(chunk.end, text.size());
                if (k > 0) {
                    // Strictly greater: chunks that merely touch must have been joined into one,
                    // and overlapping ones would return a record twice.
                    ASSERT_GT(chunk.begin, chunks[k - 1].end);
                }
                // Chunks start and end on record boundaries.
                ASSERT_EQ(text[chunk.begin - 1], '\n');
                ASSERT_EQ(text[chunk.end - 1], '\n');
                for (const std::string& line :
                     testsupport::lines(text.substr(chunk.begin, chunk.end - chunk.begin))) {
                    const auto cols = testsupport::splitTabs(line);
                    ASSERT_EQ(cols.size(), 8u) << line;
                    // Undoes the one-based POS, and on the next line the substr skips the four
                    // characters of "END=".
                    const uint32_t s = uint32_t(std::stoul(cols[1])) - 1;
                    const uint32_t e = uint32_t(std::stoul(cols[7].substr(4)));
                    // The bytes of a chunk may include records outside the region, so the overlap
                    // test is applied again. lines() removed the newline, which is put back to
                    // match Record::line.
                    if (cols[0] == contig && s < end && e > start) got.push_back(line + "\n");
                }
            }
        } else {
            EXPECT_TRUE(chunks.empty());
        }
        if (ci) index.releaseContigIndex(ci);
        // Compares order and repetition as well as content. With no index or no chunks got is
        // empty, so this also proves that nothing was there to be found.
        ASSERT_EQ(got, expected);
    }
}

// Every offset of the loaded index is a record boundary of its contig: a bin
// entry at the first record that starts in that bin or later, an interval
// around records that lie within its positions.
void expectEntriesPointAtTheirRecords(GenomeIndex& index, const std::string& text) {
    struct Line {
        std::string contig;
        uint32_t start, end;
        int64_t next;
    };
    std::map<int64_t, Line> lines;  // by begin offset
    std::map<std::string, int64_t> contigEnd;
    // Starts at the column line, and the condition steps to the line after it before the body
    // first runs. The text must end with a newline: otherwise find returns npos, adding 1 wraps to
    // 0 and the loop starts over.
    for (size_t at = text.find("\n#CHROM") + 1; (at = text.find('\n', at) + 1) < text.size();) {
        const size_t nl = text.find('\n', at);
        const auto cols = testsupport::splitTabs(text.substr(at, nl - at));
        lines[int64_t(at)] = {cols[0], uint32_t(std::stoul(cols[1])) - 1,
                              uint32_t(std::stoul(cols[7].substr(4))), int64_t(nl + 1)};
        // Later records overwrite the value, so what remains is the end of the contig's last
        // record.
        contigEnd[cols[0]] = int64_t(nl + 1);
    }
    for (const auto& [name, ci] : index.indices) {
        if (!ci) continue;
        SCOPED_TRACE(name);
        // The init capture is needed because a C++17 lambda cannot capture a structured binding by
        // its name alone. The result is null unless a record of this very contig begins exactly at
        // the offset.
        auto recordAt = [&, &name = name](int64_t offset) -> const Line* {
            auto it = lines.find(offset);
            return it != lines.end() && it->second.contig == name ? &it->second : nullptr;
        };
        if (auto* linear = dynamic_cast<LinearChrIndex*>(ci.get())) {
            ASSERT_EQ(linear->bins.back(), contigEnd[name]);
            for (size_t j = 0; j + 1 < linear->bins.size(); ++j) {
                const int64_t entry = linear->bins[j];
                // Such an entry marks a bin with no record left to read, so there is no line to
                // look up.
                if (entry == contigEnd[name]) continue;
                const Line* line = recordAt(entry);
                ASSERT_TRUE(line) << "bin " << j << " at " << entry;
                // A record before bin j would mean the entry points too early. An entry that
                // points too late passes here and is caught by the comparison with brute force.
                ASSERT_GE(line->start / uint32_t(linear->binWidth), j) << "bin " << j;
            }
        } else {
            auto* tree = dynamic_cast<IntervalTreeChrIndex*>(ci.get());
            ASSERT_TRUE(tree);
            for (const auto& node : tree->intervals()) {
                // Walks record by record instead of testing the two ends alone, so an interval
                // that begins or ends in the middle of a line, or runs into another contig, fails.
                for (int64_t at = node.beginOffset; at < node.endOffset;) {
                    const Line* line = recordAt(at);
                    ASSERT_TRUE(line) << "interval at " << node.beginOffset << " has " << at;
                    ASSERT_GE(line->start, node.start);
                    ASSERT_LE(line->end, node.end);
                    at = line->next;
                }
            }
        }
    }
}

struct QueryCase {
    const char* what;
    int32_t type;
    bool coarse;
    bool sharded;
};

TEST(LinearIndexQuery, ChunksHoldExactlyTheOverlappingRecords) {
    const QueryCase cases[] = {
        {"linear bins", LinearIndex::kLinear, false, false},
        {"coarse linear bins", LinearIndex::kLinear, true, false},
        {"interval tree", LinearIndex::kIntervalTree, false, false},
        {"linear bins from shards", LinearIndex::kLinear, false, true},
        {"coarse linear bins from shards", LinearIndex::kLinear, true, true},
        {"interval tree from shards", LinearIndex::kIntervalTree, false, true},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The seed is fixed and depends on the case, so each case gets its own data. The same
        // generator later drives the sharding and the queries.
        std::mt19937 rng(20240611u + unsigned(c.type) * 7 + unsigned(c.coarse) * 3 +
                         unsigned(c.sharded));
        const Genome g = makeGenome(rng);
        GenomeIndex::Param param;
        param.format = "vcf";
        param.coarse = c.coarse;
        LinearIndex index(param);
        index.header.type = c.type;
        index.setContigs(g.contigs);
        // Writing directly keeps all records, so this copy stands as it is. writeSharded replaces
        // it with the records that survived trimming.
        std::vector<std::vector<Record>> kept = g.records;
        const std::string text =
            c.sharded ? writeSharded(g, index, rng, kept) : writeDirect(g, index);

        TempDir dir;
        const std::string data = dir.file("calls.vcf");
        writeFile(data, text);
        ASSERT_TRUE(index.save(data.c_str()));
        auto loaded = createGenomeIndex(data.c_str(), GenomeIndex::Param{});
        ASSERT_TRUE(dynamic_cast<LinearIndex*>(loaded.get()));
        ASSERT_TRUE(loaded->load(data.c_str()));
        EXPECT_EQ(dynamic_cast<LinearIndex*>(loaded.get())->header.type, c.type);
        size_t records = 0;
        for (const auto& list : kept) records += list.size();
        // A loaded interval tree counts its intervals, not its records, as the round trip test
        // below checks, so the total can be compared with the records for bins alone.
        if (c.type == LinearIndex::kLinear) {
            EXPECT_EQ(loaded->total, int32_t(records));
        }
        expectEntriesPointAtTheirRecords(*loaded, text);
        expectQueriesMatchBruteForce(*loaded, text, g, kept, rng);
    }
}

TEST(LinearIndexFile, SaveLoadRoundTripKeepsEverything) {
    for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
        SCOPED_TRACE(type);
        std::mt19937 rng(77u + unsigned(type));
        const Genome g = makeGenome(rng);
        LinearIndex index{keepAllParam()};
        index.header.type = type;
        index.setContigs(g.contigs);
        const std::string text = writeDirect(g, index);
        TempDir dir;
        const std::string data = dir.file("calls.vcf");
        writeFile(data, text);
        ASSERT_TRUE(index.save(data.c_str()));
        const std::string saved = readFile(data + ".idx");

        LinearIndex loaded{keepAllParam()};
        ASSERT_TRUE(loaded.load(data.c_str()));
        EXPECT_EQ(loaded.header.type, type);
        EXPECT_EQ(loaded.header.version, 3);
        EXPECT_EQ(loaded.header.path, data);
        EXPECT_EQ(loaded.header.fileSize, int64_t(text.size()));
        ASSERT_EQ(loaded.contigs.size(), g.contigs.size());
        ASSERT_EQ(loaded.header.properties.size(), g.contigs.size());
        for (size_t c = 0; c < g.contigs.size(); ++c) {
            EXPECT_EQ(loaded.contigs[c].name, g.contigs[c].name);
            EXPECT_EQ(loaded.contigs[c].length, g.contigs[c].length);
            EXPECT_EQ(loaded.header.properties[c].first, "DICT:" + g.contigs[c].name);
            EXPECT_EQ(loaded.header.properties[c].second, std::to_string(g.contigs[c].length));
        }
        for (const auto& [name, ci] : index.indices) {
            SCOPED_TRACE(name);
            GenomeIndex::ContigIndex* back = loaded.getContigIndex(name.c_str());
            // A contig without an index before saving must have none afterwards either, rather
            // than an empty one.
            ASSERT_EQ(back != nullptr, ci != nullptr);
            if (!ci) continue;
            EXPECT_EQ(back->begin, ci->begin);
            EXPECT_EQ(back->end, ci->end);
            if (type == LinearIndex::kLinear) {
                const auto& a = dynamic_cast<const LinearChrIndex&>(*ci);
                const auto& b = dynamic_cast<const LinearChrIndex&>(*back);
                EXPECT_EQ(b.count, a.count);
                EXPECT_EQ(b.binWidth, a.binWidth);
                EXPECT_EQ(b.longestFeature, a.longestFeature);
                // Loaded bins are counted from bin 0.
                ASSERT_EQ(b.bins.size(), a.bins.size() + size_t(a.firstBin));
                EXPECT_TRUE(std::equal(a.bins.begin(), a.bins.end(), b.bins.begin() + a.firstBin));
            } else {
                const auto a = dynamic_cast<const IntervalTreeChrIndex&>(*ci).intervals();
                const auto b = dynamic_cast<const IntervalTreeChrIndex&>(*back).intervals();
                ASSERT_EQ(a.size(), b.size());
                // The interval tree loses its record count on the way through the file, and count
                // becomes the number of intervals.
                EXPECT_EQ(back->count, int32_t(b.size()));
                for (size_t k = 0; k < a.size(); ++k) {
                    EXPECT_EQ(b[k].start, a[k].start);
                    EXPECT_EQ(b[k].end, a[k].end);
                    EXPECT_EQ(b[k].beginOffset, a[k].beginOffset);
                    EXPECT_EQ(b[k].endOffset, a[k].endOffset);
                }
            }
        }
        // Saving the loaded index again writes the same bytes.
        ASSERT_TRUE(loaded.save(data.c_str()));
        // Holds only because the data file is left alone between the two saves, since its size and
        // modification time go into the header. It also shows that filling the leading bins on the
        // first save loses nothing.
        EXPECT_EQ(readFile(data + ".idx"), saved);
    }
}

TEST(LinearIndexFile, KeepAllKeepsContigsWithoutRecords) {
    for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
        SCOPED_TRACE(type);
        LinearIndex index{keepAllParam()};
        index.header.type = type;
        // The three contigs differ on purpose: chr1 gets an index without records, chr2 one with a
        // record, and chr3 appears in the dictionary alone.
        index.setContigs({{"chr1", 0, 1000}, {"chr2", 0, 2000}, {"chr3", 0, 3000}});
        std::string text = kVcfHeader;
        for (const char* name : {"chr1", "chr2"}) {
            auto ci = index.newContigIndex(name);
            ci->init(int64_t(text.size()));
            if (std::string(name) == "chr2") {
                text += "chr2\t5\t.\tN\tA\t.\t.\tEND=5\n";
                ci->add(4, 5, int64_t(text.size()));
            }
            ci->finish();
            index.addContigIndex(std::move(ci));
        }
        TempDir dir;
        const std::string data = dir.file("part.vcf");
        writeFile(data, text);
        ASSERT_TRUE(index.save(data.c_str()));
        // Loaded without setting keepAll, which shows that the setting matters when the file is
        // written. chr1 still comes back with an index that finds nothing, while chr3 has none.
        LinearIndex loaded{GenomeIndex::Param{}};
        ASSERT_TRUE(loaded.load(data.c_str()));
        ASSERT_EQ(loaded.contigs.size(), 3u);
        EXPECT_EQ(loaded.contigs[0].name, "chr1");
        GenomeIndex::ContigIndex* empty = loaded.getContigIndex("chr1");
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->count, 0);
        std::vector<BamIndexChunk> chunks;
        EXPECT_FALSE(empty->query(0, 1000, chunks));
        EXPECT_TRUE(chunks.empty());
        EXPECT_NE(loaded.getContigIndex("chr2"), nullptr);
        EXPECT_EQ(loaded.getContigIndex("chr3"), nullptr);
    }
}

// One file to load. message is the part of the error output to look for, and is empty where
// loading succeeds.
struct LoadCase {
    const char* what;
    std::string idx;   // empty: no ".idx" file
    int64_t dataSize;  // -1: no data file
    bool ok;
    const char* message;
};

TEST(LinearIndexFile, LoadRejectsBrokenFilesWithOneLine) {
    // The two trailing zeros are the property count and the number of contig blocks, which makes
    // this the smallest complete file.
    auto valid = [](int32_t type) { return IdxBytes().header(type, 3, 10, 0, 0).i32(0).i32(0); };
    const std::string good = valid(1).data;
    // The shortened header stops at byte 20: three four-byte fields and the eight letters of the
    // path, just before its terminating zero. The size in the header is 10, so a data file of 11
    // bytes must be refused. Negative counts have to be rejected before they are used as a size.
    const LoadCase cases[] = {
        {"valid", good, 10, true, ""},
        {"no index file", "", 10, false, "Failed to open index file"},
        {"bad magic", IdxBytes().i32(0x12345678).i32(1).data, 10, false, "is not an index file"},
        {"unknown type", valid(3).data, 10, false, "is not an index file"},
        {"header cut short", good.substr(0, 20), 10, false,
         "Failed to load header from index file"},
        {"data file grew", good, 11, false, "File size mismatch in index header"},
        {"no data file", good, -1, false, "data.vcf: No such file"},
        {"block cut short",
         IdxBytes().header(1, 3, 10, 0, 0).i32(0).i32(1).str("chr1").i32(8000).data, 10, false,
         "file truncated"},
        {"contig in two blocks",
         IdxBytes()
             .header(1, 3, 10, 0, 0)
             .i32(0)
             .i32(2)
             .linearBlock("chr1")
             .linearBlock("chr1")
             .data,
         10, false, "file corrupted"},
        {"negative bin count",
         IdxBytes()
             .header(1, 3, 10, 0, 0)
             .i32(0)
             .i32(1)
             .str("chr1")
             .i32(8000)
             .i32(-1)
             .i32(0)
             .i32(0)
             .i32(0)
             .data,
         10, false, "file corrupted"},
        {"negative interval count",
         IdxBytes().header(2, 3, 10, 0, 0).i32(0).i32(1).str("chr1").i32(-3).data, 10, false,
         "file corrupted"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string data = dir.file("data.vcf");
        if (c.dataSize >= 0) writeFile(data, std::string(size_t(c.dataSize), 'x'));
        if (!c.idx.empty()) writeFile(data + ".idx", c.idx);
        LinearIndex index{GenomeIndex::Param{}};
        testing::internal::CaptureStderr();
        const bool ok = index.load(data.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            // Exactly one newline means a failure is reported once, and not again by each caller
            // on the way up.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

TEST(LinearIndexFile, ModificationTimeOnlyWarns) {
    TempDir dir;
    const std::string data = dir.file("data.vcf");
    writeFile(data, "0123456789");
    LinearIndex index{GenomeIndex::Param{}};
    ASSERT_TRUE(index.save(data.c_str()));
    // Changes the times alone, in whole seconds from now. The size stays as saved, so the size
    // check in load still passes.
    auto setDataTime = [&](long shift) {
        const time_t when = time(nullptr) + shift;
        struct timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimes(data.c_str(), times), 0);
    };
    struct {
        long shift;
        bool warns;
    } cases[] = {{3600, false}, {-3600, true}};
    for (const auto& c : cases) {
        setDataTime(c.shift);
        LinearIndex loaded{GenomeIndex::Param{}};
        testing::internal::CaptureStderr();
        EXPECT_TRUE(loaded.load(data.c_str()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Warning: outdated index file " + data + ".idx") != std::string::npos,
                  c.warns)
            << c.shift << ": " << err;
    }
}

TEST(LinearIndexFile, VersionTwoDictionaryBecomesProperties) {
    TempDir dir;
    const std::string data = dir.file("data.vcf");
    writeFile(data, std::string(10, 'x'));
    // Version 2 has a dictionary where version 3 has properties: a count, then a name and a 32-bit
    // length per contig. The 0x8000 bit in the flags goes with that dictionary and is gone after
    // loading, which turns 0x8001 into 1.
    writeFile(data + ".idx", IdxBytes()
                                 .header(1, 2, 10, 0, 0x8001)
                                 .i32(2)
                                 .str("chr1")
                                 .i32(1000)
                                 .str("chrBig")
                                 .i32(int32_t(3000000000u))
                                 .i32(1)
                                 .linearBlock("chr1")
                                 .data);
    LinearIndex index{GenomeIndex::Param{}};
    ASSERT_TRUE(index.load(data.c_str()));
    EXPECT_EQ(index.header.version, 3);
    EXPECT_EQ(index.header.flags, 1);
    using Props = std::vector<std::pair<std::string, std::string>>;
    // The property text shows the length as a signed 32-bit number, 3000000000 - 4294967296 =
    // -1294967296, whereas the contig's length reads the same bits as unsigned and stays
    // 3000000000.
    EXPECT_EQ(index.header.properties,
              (Props{{"DICT:chr1", "1000"}, {"DICT:chrBig", "-1294967296"}}));
    ASSERT_EQ(index.contigs.size(), 2u);
    EXPECT_EQ(index.contigs[1].name, "chrBig");
    EXPECT_EQ(index.contigs[1].length, 3000000000u);
    EXPECT_NE(index.getContigIndex("chr1"), nullptr);
    // Being in the dictionary is not enough: chrBig has no block in the file, so it has no index.
    EXPECT_EQ(index.getContigIndex("chrBig"), nullptr);
    EXPECT_EQ(index.total, 1);
}

TEST(LinearIndexFile, SaveFailuresPrintAndReturnFalse) {
    TempDir dir;
    LinearIndex index{GenomeIndex::Param{}};
    const std::string missing = dir.file("missing.vcf");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(index.save(missing.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(missing + ": No such file"),
              std::string::npos);

    const std::string data = dir.file("data.vcf");
    writeFile(data, "x");
    // A directory in the place of the index file makes creating it fail for any user, including
    // root, whom file permissions would not stop.
    std::filesystem::create_directory(data + ".idx");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(index.save(data.c_str()));
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("Failed to create index file " + data + ".idx"),
        std::string::npos);
}

TEST(LinearIndex, CloneEmptyKeepsKindAndSettingsNotFlags) {
    GenomeIndex::Param param;
    param.keepAll = true;
    param.coarse = true;
    LinearIndex index(param);
    index.setContigs({{"chrB", 0, 10}, {"chrA", 0, 20}});
    index.header.checksum = "abc";
    index.header.properties = {{"user", "x"}};
    auto ci = index.newContigIndex("chrA");
    // The width is set on the contig index and not on the LinearIndex, so the clone's 800000 below
    // can only come from the contig index it holds.
    dynamic_cast<LinearChrIndex&>(*ci).binWidth = 800000;  // as after compaction
    ci->init(0);
    ci->finish();
    index.addContigIndex(std::move(ci));

    auto clone = index.cloneEmpty();
    auto* copy = dynamic_cast<LinearIndex*>(clone.get());
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->keepAll);
    EXPECT_FALSE(copy->coarse);
    // A threshold of 0 turns compaction off, as the compaction test shows, so the clone's bins
    // stay at the width it inherited and match those of the source.
    EXPECT_EQ(copy->threshold, 0);
    EXPECT_EQ(copy->binWidth, 800000);
    EXPECT_EQ(copy->header.checksum, "abc");
    EXPECT_EQ(copy->header.properties, index.header.properties);
    ASSERT_EQ(copy->contigs.size(), 2u);
    EXPECT_EQ(copy->contigs[0].name, "chrB");
    // The dictionary is copied in its given order, but no contig index and no record count come
    // along.
    EXPECT_EQ(copy->getContigIndex("chrA"), nullptr);
    EXPECT_EQ(copy->total, 0);

    index.header.type = LinearIndex::kIntervalTree;
    auto treeClone = index.cloneEmpty();
    EXPECT_TRUE(dynamic_cast<IntervalTreeChrIndex*>(treeClone->newContigIndex("chrA").get()));
}

TEST(LinearIndexDeathTest, IndexTypeComesFromTheEnvironmentOnce) {
    // Each case runs in a fresh process: the variable is read only once.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value;  // null: unset
        int type;
    } cases[] = {{"2", 2}, {"1", 1}, {"7", 1}, {"abc", 1}, {nullptr, 1}};
    // The child sets the variable, builds one index, changes the variable to the other type and
    // builds a second. Its exit code is the type when both agree and 9 when the second one noticed
    // the change. Values other than 1 and 2, and no value at all, give 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EXIT(
            {
                if (c.value)
                    setenv("VCF_INDEX_TYPE", c.value, 1);
                else
                    unsetenv("VCF_INDEX_TYPE");
                LinearIndex first{GenomeIndex::Param{}};
                setenv("VCF_INDEX_TYPE", c.type == 2 ? "1" : "2", 1);
                LinearIndex second{GenomeIndex::Param{}};
                std::_Exit(first.header.type == second.header.type ? first.header.type : 9);
            },
            testing::ExitedWithCode(c.type), "");
    }
}

}  // namespace

}  // namespace plx
