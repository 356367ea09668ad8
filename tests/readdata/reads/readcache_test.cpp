#include "readdata/reads/readcache.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bam_fixtures.h"

namespace plx {

using namespace bamtest;

namespace {

// "name flag pos" of each read, pos 1-based as samtools prints it.
std::vector<std::string> keysOf(const std::list<Read*>& reads) {
    std::vector<std::string> keys;
    for (const Read* r : reads) {
        keys.push_back(std::string(r->name) + ' ' + std::to_string(r->flag) + ' ' +
                       std::to_string(r->pos + 1));
    }
    return keys;
}

// The same three columns of a samtools view run.
std::vector<std::string> samtoolsKeys(const std::string& args) {
    std::vector<std::string> keys;
    for (const std::string& line : lines(checkedCapture("samtools view " + args))) {
        const std::vector<std::string> cols = splitTabs(line);
        keys.push_back(cols[0] + ' ' + cols[1] + ' ' + cols[3]);
    }
    return keys;
}

// The generated BAM with every record in one read group, indexed.
std::string mediumBamWithReadGroup(const TempDir& dir) {
    const std::string plain = generateMediumBam(dir);
    if (plain.empty()) return "";
    const std::string bam = dir.file("rg.bam");
    if (run("samtools addreplacerg --no-PG -r " + quote("@RG\tID:g1\tSM:s1") + " -o " + quote(bam) +
            " " + quote(plain)) != 0 ||
        run("samtools index " + quote(bam)) != 0) {
        return "";
    }
    return bam;
}

// ReadcacheInputs opened with their indices; they outlive the caches built on them.
struct ReadcacheInputs {
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
    explicit ReadcacheInputs(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            owned.push_back(openBAMHandle(p.c_str(), nullptr, true));
            handles.push_back(owned.back().get());
        }
    }
};

// Every read of the whole contig, as one query after one advance.
std::vector<std::string> contigReads(ReadCache& cache, const std::string& contig, uint32_t mask) {
    const plx::Contig* c = cache.setContig(contig.c_str());
    EXPECT_NE(c, nullptr) << contig;
    if (!c) return {};
    cache.advance(0, c->length);
    std::list<Read*> reads;
    cache.getReads(0, c->length, mask, reads);
    return keysOf(reads);
}

// An indexed BAM of the SAM records (in coordinate order) over the contigs
// ("name:length"), every record in read group g1 unless it names its own.
std::string samBam(const TempDir& dir, const std::string& name,
                   const std::vector<std::string>& contigs,
                   const std::vector<std::string>& records) {
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n";
    for (const std::string& c : contigs) {
        const size_t colon = c.find(':');
        sam += "@SQ\tSN:" + c.substr(0, colon) + "\tLN:" + c.substr(colon + 1) + "\n";
    }
    sam += "@RG\tID:g1\tSM:s1\n";
    for (const std::string& r : records) sam += r + "\n";
    const std::string bam = dir.file(name + ".bam");
    writeFile(dir.file(name + ".sam"), sam);
    if (run("samtools view --no-PG -b -o " + quote(bam) + " " + quote(dir.file(name + ".sam")) +
            " && samtools index " + quote(bam)) != 0) {
        return "";
    }
    return bam;
}

// A SAM line: name, flag, contig, 1-based pos, mapq, CIGAR, mate contig.
std::string samLine(const std::string& name, int flag, const std::string& contig, int pos, int mapq,
                    const std::string& cigar, const std::string& mate = "*",
                    const std::string& tags = "\tRG:Z:g1") {
    int length = 0;
    for (size_t k = 0, num = 0; k < cigar.size(); ++k) {
        if (std::isdigit(static_cast<unsigned char>(cigar[k]))) {
            num = num * 10 + size_t(cigar[k] - '0');
        } else {
            if (std::strchr("MIS=X", cigar[k])) length += int(num);
            num = 0;
        }
    }
    if (length == 0) length = 10;
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t" +
           std::to_string(mapq) + "\t" + cigar + "\t" + mate + "\t" + (mate == "*" ? "0" : "1") +
           "\t0\t" + std::string(size_t(length), 'A') + "\t" + std::string(size_t(length), 'I') +
           tags;
}

std::vector<std::string> namesOf(const std::list<Read*>& reads) {
    std::vector<std::string> names;
    for (const Read* r : reads) names.push_back(r->name);
    return names;
}

std::vector<std::string> query(ReadCache& cache, Locus beg, Locus end, uint32_t mask) {
    std::list<Read*> reads;
    cache.getReads(beg, end, mask, reads);
    return namesOf(reads);
}

}  // namespace

// Window sweeps with the usual algo mask give per window what samtools gives
// for the region: steps that read on, steps that read through a gap and skip
// what ends before the window, and steps that seek; on the owner and a clone.
TEST(ReadCacheTest, WindowSweepMatchesSamtoolsRegions) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = mediumBamWithReadGroup(dir);
    ASSERT_FALSE(bam.empty());
    ReadcacheInputs inputs({bam});
    ReadCache owner(inputs.handles);
    std::unique_ptr<ReadCache> clone = owner.clone(nullptr);

    struct Sweep {
        const char* contig;
        Locus step;      // between window starts
        int checkEvery;  // windows compared with samtools
        ReadCache* cache;
    };
    const Sweep sweeps[] = {{"ctg1", 1000, 23, &owner},
                            {"ctg3", 1000, 1, &owner},
                            {"ctg2", 5000, 1, clone.get()},
                            {"ctg4", 20000, 5, clone.get()},
                            {"ctg1", 1000, 29, clone.get()}};
    for (const Sweep& s : sweeps) {
        const plx::Contig* c = s.cache->setContig(s.contig);
        ASSERT_NE(c, nullptr);
        int window = 0;
        for (Locus beg = 0; beg < c->length; beg += s.step, ++window) {
            const Locus end = std::min<Locus>(beg + 1000, c->length);
            s.cache->advance(beg, end);
            std::list<Read*> reads;
            s.cache->getReads(beg, end, 0x704, reads);
            // Around the pile at a third of the contig every window counts.
            const bool nearPile = beg <= c->length / 3 && c->length / 3 < beg + s.step;
            if (window % s.checkEvery != 0 && !nearPile) continue;
            const std::string region =
                std::string(s.contig) + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
            ASSERT_EQ(keysOf(reads), samtoolsKeys("-F 0x704 " + quote(bam) + " " + region))
                << region << " step " << s.step;
        }
    }
    EXPECT_GT(owner.loadedReadCount, 0u);
    EXPECT_GT(clone->loadedReadCount, 0u);
    // The index knows every record, the unplaced ones included.
    EXPECT_EQ(owner.indexedReadCount(),
              uint64_t(std::stoll(checkedCapture("samtools view -c " + quote(bam)))));
}

// One BAM split by read name into two inputs: each contig comes out in the
// order samtools merge gives, and the unplaced reads in batches that follow
// the same order across batch boundaries.
TEST(ReadCacheTest, TwoInputsMergeLikeSamtoolsMerge) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = mediumBamWithReadGroup(dir);
    ASSERT_FALSE(bam.empty());
    // Every name of the first part sorts before every name of the second at
    // the same position, so ties fall to the first input in both orders.
    const std::string a = dir.file("a.bam"), b = dir.file("b.bam"), merged = dir.file("m.bam");
    const std::string split = "samtools view -h " + quote(bam) + " | awk -F'\\t' '/^@/ || ";
    ASSERT_EQ(run(split + "$1 ~ /^(m[1-4]|unplaced)/' | samtools view -b -o " + quote(a) + " -"),
              0);
    ASSERT_EQ(run(split + "$1 !~ /^(m[1-4]|unplaced)/' | samtools view -b -o " + quote(b) + " -"),
              0);
    ASSERT_EQ(run("samtools index " + quote(a) + " && samtools index " + quote(b)), 0);
    ASSERT_EQ(run("samtools merge --no-PG --write-index -o " + quote(merged) + " " + quote(a) +
                  " " + quote(b)),
              0);

    ReadcacheInputs inputs({a, b});
    ReadCache owner(inputs.handles);
    std::unique_ptr<ReadCache> cache = owner.clone(nullptr);
    for (const char* contig : {"ctg1", "ctg2", "ctg3", "ctg4"}) {
        ASSERT_EQ(contigReads(*cache, contig, 0),
                  samtoolsKeys(quote(merged) + " " + std::string(contig)))
            << contig;
    }
    EXPECT_EQ(cache->setContig("NO_COOR"), nullptr);
    EXPECT_EQ(cache->curContig(), -1);
    std::vector<int> batches;
    std::vector<std::string> unplaced;
    for (int n; (n = cache->fillUnmapped(64)) != 0;) {
        batches.push_back(n);
        std::list<Read*> reads;
        EXPECT_EQ(cache->getAllReads(0, reads), size_t(n));
        for (const std::string& k : keysOf(reads)) unplaced.push_back(k);
    }
    EXPECT_EQ(batches, (std::vector<int>{64, 64, 64, 8}));
    EXPECT_EQ(unplaced, samtoolsKeys(quote(merged) + " '*'"));
    EXPECT_EQ(cache->fillUnmapped(64), 0);
}

// fillUnmapped over one input returns the unplaced records of the file in
// batches, in file order.
TEST(ReadCacheTest, UnplacedBatchesMatchSamtools) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = mediumBamWithReadGroup(dir);
    ASSERT_FALSE(bam.empty());
    ReadcacheInputs inputs({bam});
    ReadCache cache(inputs.handles);
    std::vector<std::string> unplaced;
    std::vector<int> batches;
    for (int n; (n = cache.fillUnmapped(90)) != 0;) {
        batches.push_back(n);
        std::list<Read*> reads;
        cache.getAllReads(0, reads);
        for (const std::string& k : keysOf(reads)) unplaced.push_back(k);
    }
    EXPECT_EQ(batches, (std::vector<int>{90, 90, 20}));
    EXPECT_EQ(unplaced, samtoolsKeys(quote(bam) + " '*'"));
    EXPECT_EQ(cache.loadedReadCount, 200u);
}

using Names = std::vector<std::string>;

// The window along one contig: fills that read on, read through a gap or
// seek; eviction; zero-length reads; queries outside the window; backward
// moves and contig selection; and the per-input counters.
TEST(ReadCacheTest, WindowMovesEvictsAndCounts) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam =
        samBam(dir, "w", {"c1:100000"},
               {samLine("a", 0, "c1", 1001, 60, "100M"), samLine("z", 0, "c1", 1500, 60, "5I"),
                samLine("b", 0, "c1", 2500, 60, "10M"), samLine("c", 0, "c1", 3100, 60, "50M"),
                samLine("d", 0, "c1", 3900, 60, "200M"), samLine("f", 0, "c1", 3951, 60, "50M"),
                samLine("e", 0, "c1", 20001, 60, "10M")});
    ASSERT_FALSE(bam.empty());
    ReadcacheInputs inputs({bam});
    ReadCache cache(inputs.handles);
    const BAMHandle::Counters& counters = inputs.handles[0]->counters;

    const plx::Contig* c1 = cache.setContig("c1");
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->name, "c1");
    EXPECT_EQ(c1->length, 100000u);
    EXPECT_EQ(query(cache, 0, 100, 0), Names{});  // nothing loaded yet

    cache.advance(1000, 2000);
    EXPECT_EQ(cache.filledEnd(), 2000u);
    EXPECT_EQ(query(cache, 1000, 2000, 0), (Names{"a", "z"}));
    // A read without reference length covers its one base.
    EXPECT_EQ(query(cache, 1499, 1500, 0), Names{"z"});
    EXPECT_EQ(query(cache, 1500, 1600, 0), Names{});
    EXPECT_EQ(counters.fetched, 3);

    // Reads on from 2000; a and z end at or before the new start and go.
    cache.advance(1500, 3000);
    EXPECT_EQ(cache.filledEnd(), 3000u);
    EXPECT_EQ(query(cache, 1500, 3000, 0), Names{"b"});
    EXPECT_EQ(cache.windowReads().size(), 1u);
    EXPECT_EQ(cache.loadedReadCount, 3u);

    // A short gap is read through: c, and f that ends right at the window
    // start, are skipped; d reaches into the window.
    cache.advance(4000, 5000);
    EXPECT_EQ(counters.skipped, 2);
    EXPECT_EQ(cache.loadedReadCount, 4u);
    EXPECT_EQ(query(cache, 4000, 5000, 0), Names{"d"});
    EXPECT_EQ(cache.windowReads().size(), 1u);

    // A query at or past the filled end touches neither the window nor out.
    std::list<Read*> out{nullptr};
    EXPECT_EQ(cache.getReads(5000, 6000, 0, out), 0u);
    EXPECT_EQ(out.size(), 1u);
    // Advancing inside the filled range only moves the window start.
    cache.advance(4100, 4500);
    EXPECT_EQ(cache.windowStart(), 4100u);
    EXPECT_EQ(cache.filledEnd(), 5000u);
    EXPECT_EQ(query(cache, 4100, 4500, 0), Names{});
    EXPECT_TRUE(cache.windowReads().empty());

    cache.advance(20000, 21000);  // seeks
    EXPECT_EQ(query(cache, 20000, 21000, 0), Names{"e"});

    // Backwards: cleared and loaded again from the index.
    cache.advance(900, 3000);
    EXPECT_EQ(cache.filledEnd(), 3000u);
    EXPECT_EQ(query(cache, 900, 3000, 0), (Names{"a", "z", "b"}));
    EXPECT_NE(cache.setContig("c1"), nullptr);
    EXPECT_EQ(cache.windowReads().size(), 3u);
    // Loaded reads all start before the filled end: none counts as dropped.
    const int64_t dropped = counters.dropped;
    EXPECT_EQ(cache.setContig("nope"), nullptr);
    EXPECT_EQ(cache.curContig(), -1);
    EXPECT_TRUE(cache.windowReads().empty());
    EXPECT_EQ(counters.dropped, dropped);
}

// Masks test the flag word directly until a FlagFilter is installed; then
// its drop and pass lists adjust the low twelve bits of every mask, while
// the extended bits are still tested directly. At load time a FlagFilter
// acts only on unplaced reads.
TEST(ReadCacheTest, MasksAndFlagFilters) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = samBam(
        dir, "m", {"c1:10000"},
        {samLine("plain", 0, "c1", 100, 60, "10M"), samLine("dup", 1024, "c1", 200, 60, "10M"),
         samLine("sec", 256, "c1", 300, 60, "10M"), samLine("mq255", 0, "c1", 400, 255, "10M"),
         samLine("mq0", 0, "c1", 500, 0, "10M"), samLine("qc", 512, "*", 0, 0, "*"),
         samLine("un", 4, "*", 0, 0, "*")});
    ASSERT_FALSE(bam.empty());
    ReadcacheInputs inputs({bam});
    ReadCache plain(inputs.handles);
    ReadCache filtered(inputs.handles);
    FlagFilter flagFilter;
    ASSERT_TRUE(flagFilter.init("pass=1024,drop=256+512"));
    filtered.addFilters({&flagFilter});

    struct Case {
        uint32_t mask;
        Names withoutFilter, withFilter;
    };
    const Case cases[] = {
        {0, {"plain", "dup", "sec", "mq255", "mq0"}, {"plain", "dup", "mq255", "mq0"}},
        {0x704, {"plain", "mq255", "mq0"}, {"plain", "dup", "mq255", "mq0"}},
        {0x40704, {"plain", "mq0"}, {"plain", "dup", "mq0"}},
        {0xC0704, {"plain"}, {"plain", "dup"}},
    };
    for (ReadCache* cache : {&plain, &filtered}) {
        ASSERT_NE(cache->setContig("c1"), nullptr);
        cache->advance(0, 10000);
        for (const Case& c : cases) {
            EXPECT_EQ(query(*cache, 0, 10000, c.mask),
                      cache == &plain ? c.withoutFilter : c.withFilter)
                << std::hex << c.mask;
        }
    }
    EXPECT_EQ(filtered.derivedFlagFilters().size(), 4u);

    for (ReadCache* cache : {&plain, &filtered}) cache->setContig(nullptr);
    EXPECT_EQ(plain.fillUnmapped(10), 2);
    EXPECT_EQ(filtered.fillUnmapped(10), 2);  // loaded, whether kept or not
    std::list<Read*> all, unfiltered;
    EXPECT_EQ(filtered.getAllReads(0, all), 1u);
    EXPECT_EQ(namesOf(all), Names{"un"});
    EXPECT_EQ(plain.getAllReads(0x200, unfiltered), 1u);
    EXPECT_EQ(namesOf(unfiltered), Names{"un"});
    EXPECT_EQ(plain.fillUnmapped(10), 0);
    // Unplaced reads count as dropped when they are cleared.
    const int64_t dropped = inputs.handles[0]->counters.dropped;
    EXPECT_EQ(filtered.setContig("c1"), &filtered.mergedHeader->contigs[0]);
    EXPECT_EQ(inputs.handles[0]->counters.dropped, dropped + 1);
}

// Two inputs with different contigs: equal records come lower input first,
// an input without the contig gives nothing, mates are renumbered into the
// merged contigs, and records without a read group or with a mate contig
// the merged header does not know fail.
TEST(ReadCacheTest, InputsMatesAndErrors) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string a = samBam(
        dir, "a", {"c1:1000", "c2:1000"},
        {samLine("only", 1, "c1", 100, 60, "10M", "c2"), samLine("same", 0, "c2", 50, 60, "10M"),
         samLine("mate", 1, "c2", 60, 60, "10M", "c1")});
    const std::string b = samBam(dir, "b", {"c2:1000", "c3:1000"},
                                 {samLine("same", 0, "c2", 50, 60, "10M"),
                                  samLine("norg", 0, "c3", 10, 60, "10M", "*", "")});
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    ReadcacheInputs inputs({a, b});
    ReadCache cache(inputs.handles);
    const MergedBamHeader& header = *cache.mergedHeader;

    ASSERT_NE(cache.setContig("c2"), nullptr);
    cache.advance(0, 1000);
    std::list<Read*> reads;
    cache.getReads(0, 1000, 0, reads);
    ASSERT_EQ(namesOf(reads), (Names{"same", "same", "mate"}));
    EXPECT_EQ(reads.front()->inputIndex, 0);
    EXPECT_EQ((*std::next(reads.begin()))->inputIndex, 1);
    for (const Read* r : reads) EXPECT_EQ(r->tid, header.getContigIndex("c2"));
    EXPECT_EQ(reads.back()->mateTid, header.getContigIndex("c1"));

    ASSERT_NE(cache.setContig("c1"), nullptr);
    cache.advance(0, 1000);
    reads.clear();
    cache.getReads(0, 1000, 0, reads);
    ASSERT_EQ(namesOf(reads), Names{"only"});
    EXPECT_EQ(reads.front()->mateTid, header.getContigIndex("c2"));

    ASSERT_NE(cache.setContig("c3"), nullptr);
    EXPECT_NE(
        errorOf([&] { cache.advance(0, 1000); }).find("Read norg from " + b + " has no readgroup"),
        std::string::npos);

    // A mate contig the merged header does not list.
    cache.mergedHeader->contigIndex.erase("c2");
    ASSERT_NE(cache.setContig("c1"), nullptr);
    EXPECT_NE(
        errorOf([&] {
            cache.advance(0, 1000);
        }).find("Corrupt bam: read only at c1:100 has out of bound mate tid 1 in bam file " + a),
        std::string::npos);
}

// The first read an input places at or past a contig's end, mapped or not,
// from the first input in input order that holds one; reads that start
// before the end and run over it are no such read, and the window reads the
// contig as before afterwards.
TEST(ReadCacheTest, FirstReadPastTheEnd) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string a = samBam(
        dir, "a", {"c1:1000", "c2:1000", "c3:1000", "c4:1000"},
        {samLine("in", 0, "c1", 100, 60, "10M"), samLine("over", 0, "c1", 995, 60, "10M"),
         samLine("last", 16, "c1", 1000, 60, "10M"), samLine("past", 0, "c1", 1001, 60, "10M"),
         samLine("far", 0, "c1", 1500, 60, "10M"), samLine("placed", 4, "c2", 1200, 0, "*"),
         samLine("c3in", 0, "c3", 10, 60, "10M"), samLine("c4in", 0, "c4", 991, 60, "10M")});
    const std::string b =
        samBam(dir, "b", {"c1:1000", "c3:1000"},
               {samLine("b1", 0, "c1", 500, 60, "10M"), samLine("bpast", 0, "c1", 1002, 60, "10M"),
                samLine("c3past", 0, "c3", 1001, 60, "10M")});
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    ReadcacheInputs inputs({a, b});
    ReadCache cache(inputs.handles);
    const struct {
        const char* contig;
        bool found;
        size_t input;
        const char* name;
        Locus pos;
    } cases[] = {
        {"c1", true, 0, "past", 1000},
        {"c2", true, 0, "placed", 1199},
        {"c3", true, 1, "c3past", 1000},
        {"c4", false, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contig);
        const std::optional<ReadCache::ReadPastEnd> found = cache.firstReadPastEnd(
            cache.mergedHeader->getContigIndex(c.contig), ReadCache::Inputs::kLocal);
        ASSERT_EQ(found.has_value(), c.found);
        if (!found) continue;
        EXPECT_EQ(found->input, c.input);
        EXPECT_EQ(found->name, c.name);
        EXPECT_EQ(found->pos, c.pos);
    }
    EXPECT_EQ(contigReads(cache, "c1", 0),
              (Names{"in 0 100", "b1 0 500", "over 0 995", "last 16 1000"}));
}

// A clone reads through its own handles and counts on them; a read handed
// out twice counts twice.
TEST(ReadCacheTest, CloneReadsThroughItsOwnHandles) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = samBam(dir, "c", {"c1:1000"}, {samLine("r", 0, "c1", 10, 60, "10M")});
    ASSERT_FALSE(bam.empty());
    ReadcacheInputs inputs({bam});
    ReadCache owner(inputs.handles);
    std::unique_ptr<ReadCache> clone = owner.clone(nullptr);
    EXPECT_TRUE(clone->isClone());
    EXPECT_EQ(clone->mergedHeader, owner.mergedHeader);
    ASSERT_EQ(clone->ownHandles().size(), 1u);
    EXPECT_NE(clone->ownHandles()[0].get(), inputs.handles[0]);
    ASSERT_NE(clone->setContig("c1"), nullptr);
    clone->advance(0, 1000);
    EXPECT_EQ(query(*clone, 0, 1000, 0x704), Names{"r"});
    EXPECT_EQ(query(*clone, 0, 1000, 0x704), Names{"r"});
    EXPECT_EQ(clone->ownHandles()[0]->counters.fetched, 2);
    EXPECT_EQ(inputs.handles[0]->counters.fetched, 0);
    EXPECT_EQ(owner.loadedReadCount, 0u);
}

}  // namespace plx
