#include "readdata/vcf/tabix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/io/bgzfhandle.h"
#include "support/testsupport.h"

namespace plx {

using namespace testsupport;

namespace {

const std::vector<std::string> kContigs = {"chr1", "chr2", "chr3"};

struct TabixRecord {
    size_t contig;
    uint32_t start, end;  // 0-based, end exclusive, END included
    std::string line;
};

struct Region {
    size_t contig;
    uint32_t start, end;
    std::string text() const {
        return kContigs[contig] + ":" + std::to_string(start + 1) + "-" + std::to_string(end);
    }
};

std::string tabixVcfHeader() {
    std::string h = "##fileformat=VCFv4.2\n";
    for (const std::string& c : kContigs) h += "##contig=<ID=" + c + ",length=20000000>\n";
    h += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    h += "##ALT=<ID=DEL,Description=\"Deletion\">\n";
    return h + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
}

// Sorted SNVs with sprinkled deletions whose END reaches over many bins (up
// to 2 Mb; on the second contig only up to 40 kb, so that its deletions
// extend the linear index themselves); the third contig is sparse and
// reaches past 8 Mb.
std::vector<TabixRecord> makeRecords(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<TabixRecord> records;
    for (size_t c = 0; c < kContigs.size(); ++c) {
        const int n = c == 2 ? 3000 : 9000;
        const uint32_t step = c == 2 ? 6000 : 400;
        uint32_t pos = 1;
        for (int i = 0; i < n; ++i) {
            pos += 1 + rng() % step;
            std::string line = kContigs[c] + "\t" + std::to_string(pos) + "\tid" +
                               std::to_string(c) + "_" + std::to_string(i) + "\tA\t";
            uint32_t end = pos;
            if (rng() % 40 == 0) {
                end = pos + 1 + (c != 1 && rng() % 5 == 0 ? rng() % 2000000 : rng() % 40000);
                line += "<DEL>\t50\tPASS\tEND=" + std::to_string(end) + "\n";
            } else {
                line += "G\t50\tPASS\t.\n";
            }
            records.push_back({c, pos - 1, end, line});
        }
    }
    return records;
}

std::vector<Contig> contigList() {
    std::vector<Contig> list;
    for (const std::string& c : kContigs) list.push_back(Contig{c, 0, 20000000});
    return list;
}

// Writes the records as BGZF VCF, indexing each one right after it is
// written, the way writers do; the index is saved after the file is closed.
void writeIndexed(const std::string& path, const std::vector<TabixRecord>& records,
                  const GenomeIndex::Param& param) {
    Tabix tabix(param);
    tabix.setContigs(contigList());
    BGZFHandle out;
    ASSERT_EQ(out.reopen(path.c_str(), "w"), 0);
    const std::string header = tabixVcfHeader();
    ASSERT_EQ(out.write(header.data(), header.size()), ssize_t(header.size()));
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    size_t current = SIZE_MAX;
    for (const TabixRecord& r : records) {
        if (r.contig != current) {
            if (ci) tabix.addContigIndex(std::move(ci));
            ci = tabix.newContigIndex(kContigs[r.contig].c_str());
            ci->init(out.virtualOffset());
            current = r.contig;
        }
        ASSERT_EQ(out.write(r.line.data(), r.line.size()), ssize_t(r.line.size()));
        ci->add(r.start, r.end, out.virtualOffset());
    }
    ci->finish();
    tabix.addContigIndex(std::move(ci));
    ASSERT_EQ(out.close(), 0);
    EXPECT_EQ(tabix.total, int32_t(records.size()));
    ASSERT_TRUE(tabix.save(path.c_str()));
}

bool overlaps(const TabixRecord& r, const Region& q) {
    return r.contig == q.contig && r.start < q.end && r.end > q.start;
}

std::string bruteForce(const std::vector<TabixRecord>& records, const Region& q) {
    std::string text;
    for (const TabixRecord& r : records) {
        if (overlaps(r, q)) text += r.line;
    }
    return text;
}

// Lengths from 1 base to 2^maxLog2, log-uniform.
std::vector<Region> randomRegions(const std::vector<TabixRecord>& records, int n, unsigned seed,
                                  int maxLog2 = 22) {
    std::vector<uint32_t> last(kContigs.size(), 0);
    for (const TabixRecord& r : records) last[r.contig] = std::max(last[r.contig], r.end);
    std::mt19937 rng(seed);
    std::vector<Region> regions;
    for (int k = 0; k < n; ++k) {
        const size_t c = rng() % kContigs.size();
        const uint32_t length = 1 + uint32_t(std::exp2(double(rng() % (maxLog2 * 100)) / 100.0));
        const uint32_t start = rng() % (last[c] + 20000);
        regions.push_back({c, start, start + length});
    }
    return regions;
}

// What `tabix path REGION...` prints for the regions, in batches.
std::string tabixAnswer(const std::string& path, const std::vector<Region>& regions) {
    std::string text;
    for (size_t at = 0; at < regions.size(); at += 40) {
        std::string command = "tabix " + quote(path);
        for (size_t k = at; k < std::min(regions.size(), at + 40); ++k) {
            command += " " + regions[k].text();
        }
        text += checkedCapture(command);
    }
    return text;
}

// The lines of a BGZF file inside the chunks, read the way the record
// cache reads them.
std::vector<std::string> readChunks(const std::string& path,
                                    const std::vector<BamIndexChunk>& chunks) {
    std::vector<std::string> lines;
    BGZFHandle in;
    EXPECT_EQ(in.reopen(path.c_str(), "r"), 0);
    char buffer[4096];
    for (const BamIndexChunk& c : chunks) {
        EXPECT_EQ(in.seek(int64_t(c.begin), SEEK_SET), 0);
        while (uint64_t(in.virtualOffset()) < c.end) {
            const ssize_t got = in.read_until(buffer, sizeof buffer - 1, '\n');
            if (got <= 0) break;
            lines.emplace_back(buffer, size_t(got));
        }
    }
    return lines;
}

// The uncompressed bytes of a BGZF file.
std::string inflateAll(const std::string& path) {
    BGZFHandle in;
    EXPECT_EQ(in.reopen(path.c_str(), "r"), 0);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = in.read(buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
    return text;
}

void writeBGZF(const std::string& path, const std::string& bytes) {
    BGZFHandle out;
    ASSERT_EQ(out.reopen(path.c_str(), "w"), 0);
    ASSERT_EQ(out.write(bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_EQ(out.close(), 0);
}

std::string le32(uint32_t v) {
    std::string s;
    for (int k = 0; k < 4; ++k) s += char(v >> (8 * k));
    return s;
}

std::string le64(uint64_t v) {
    return le32(uint32_t(v)) + le32(uint32_t(v >> 32));
}

// A ".tbi" image: the vcf header values, the names as given (each with its
// NUL), namesLength, and then tail.
std::string tbiImage(const std::vector<std::string>& names, int32_t namesLength,
                     const std::string& tail) {
    std::string s = "TBI\1" + le32(uint32_t(names.size()));
    for (int32_t v : {2, 1, 2, 2, 35, 0, namesLength}) s += le32(uint32_t(v));
    for (const std::string& n : names) s += n + '\0';
    return s + tail;
}

// One bin (4681) with one chunk, a linear index of one entry.
std::string oneContigData(uint64_t begin, uint64_t end) {
    return le32(1) + le32(4681) + le32(1) + le64(begin) + le64(end) + le32(1) + le64(begin);
}

bool haveTabix() {
    return run("command -v tabix >/dev/null 2>&1") == 0;
}

Tabix::Index& asIndex(GenomeIndex::ContigIndex* ci) {
    return dynamic_cast<Tabix::Index&>(*ci);
}

}  // namespace

// The strongest check: tabix itself, given our index, prints what brute
// force finds and what it prints with an index it built itself. With keepAll
// nothing is compacted, so both index shapes are exercised.
TEST(TabixTest, TabixToolAnswersWithOurIndexLikeWithItsOwn) {
    REQUIRE_AVAILABLE(haveTabix(), "tabix is missing");
    const std::vector<TabixRecord> records = makeRecords(11);
    const std::vector<Region> regions = randomRegions(records, 300, 12);
    std::string expected;
    for (const Region& q : regions) expected += bruteForce(records, q);

    for (bool keepAll : {false, true}) {
        SCOPED_TRACE(keepAll ? "keepAll" : "compacted");
        TempDir dir;
        const std::string ours = dir.file("ours.vcf.gz");
        writeIndexed(ours, records, GenomeIndex::Param{"vcf", keepAll, false, false});
        ASSERT_EQ(run("bgzip -t " + quote(ours)), 0);
        const std::string theirs = dir.file("theirs.vcf.gz");
        std::filesystem::copy_file(ours, theirs);
        ASSERT_EQ(run("tabix -p vcf " + quote(theirs)), 0);

        EXPECT_EQ(tabixAnswer(ours, regions), expected);
        EXPECT_EQ(tabixAnswer(theirs, regions), expected);
        EXPECT_EQ(checkedCapture("tabix -l " + quote(ours)), "chr1\nchr2\nchr3\n");
    }
}

// Our query on a loaded index, ours (uncompacted, so that bins stay fine;
// the tabix run above checks the compacted one) or one tabix built, in every
// reading mode: every overlapping record lies inside the chunks, every chunk
// starts at a line of the queried contig, and ours reads little more.
TEST(TabixTest, QueryChunksHoldEveryOverlappingRecord) {
    REQUIRE_AVAILABLE(haveTabix(), "tabix is missing");
    const std::vector<TabixRecord> records = makeRecords(21);
    // Short regions: long ones would read most of the file in every mode.
    const std::vector<Region> regions = randomRegions(records, 300, 22, 16);
    TempDir dir;
    const std::string ours = dir.file("ours.vcf.gz");
    writeIndexed(ours, records, GenomeIndex::Param{"vcf", true, false, false});
    const std::string theirs = dir.file("theirs.vcf.gz");
    std::filesystem::copy_file(ours, theirs);
    ASSERT_EQ(run("tabix -p vcf " + quote(theirs)), 0);

    struct Mode {
        const char* name;
        bool lazy, coarse;
        size_t regions;  // compacted bins read whole contigs of this small file
    };
    std::map<std::string, size_t> linesRead, overlapping;
    for (const std::string& path : {ours, theirs}) {
        for (const Mode mode : {Mode{"eager", false, false, 300}, Mode{"lazy", true, false, 300},
                                Mode{"lazy coarse", true, true, 30}}) {
            SCOPED_TRACE(path + " " + mode.name);
            Tabix tabix(GenomeIndex::Param{"", false, mode.coarse, mode.lazy});
            ASSERT_TRUE(tabix.load(path.c_str()));
            ASSERT_EQ(tabix.contigs.size(), 3u);
            for (size_t c = 0; c < 3; ++c) EXPECT_EQ(tabix.contigs[c].name, kContigs[c]);

            const size_t n = path == ours ? mode.regions : std::min<size_t>(mode.regions, 60);
            for (size_t k = 0; k < n; ++k) {
                const Region& q = regions[k];
                GenomeIndex::ContigIndex* ci = tabix.getContigIndex(kContigs[q.contig].c_str());
                ASSERT_NE(ci, nullptr);
                std::vector<BamIndexChunk> chunks;
                const bool found = ci->query(q.start, q.end, chunks);
                tabix.releaseContigIndex(ci);

                const std::vector<std::string> lines = readChunks(path, chunks);
                const std::set<std::string> read(lines.begin(), lines.end());
                bool any = false;
                for (const TabixRecord& r : records) {
                    if (!overlaps(r, q)) continue;
                    any = true;
                    if (!mode.lazy) ++overlapping[path];
                    ASSERT_TRUE(read.count(r.line)) << q.text() << " misses " << r.line;
                }
                EXPECT_TRUE(found || !any) << q.text();
                for (size_t k = 1; k < chunks.size(); ++k) {
                    EXPECT_LT(chunks[k - 1].end, chunks[k].begin) << q.text();
                }
                for (const std::string& line : lines) {
                    ASSERT_EQ(splitTabs(line)[0], kContigs[q.contig]) << q.text();
                }
                if (!mode.lazy) linesRead[path] += lines.size();
            }
        }
    }
    // Fine bins and the linear index keep reads near the answer (tabix's
    // own index, compacted like ours on save, reads whole contigs here).
    EXPECT_LT(linesRead[ours], 8 * overlapping[ours]);
}

TEST(TabixTest, LoadsTheHtslibTestIndex) {
    const std::string source = "/usr/share/htslib-test/test/index.vcf.gz.tbi";
    REQUIRE_PATH(source, R_OK);
    TempDir dir;
    std::filesystem::copy_file(source, dir.file("index.vcf.gz.tbi"));
    Tabix tabix(GenomeIndex::Param{});
    ASSERT_TRUE(tabix.load(dir.file("index.vcf.gz").c_str()));
    EXPECT_EQ(tabix.header.format & 0xffff, 2);
    EXPECT_EQ(tabix.header.seqColumn, 1);
    EXPECT_EQ(tabix.header.beginColumn, 2);
    EXPECT_EQ(tabix.header.meta, '#');
    ASSERT_EQ(tabix.contigs.size(), 3u);
    int32_t total = 0;
    for (const char* name : {"1", "2", "10"}) {
        GenomeIndex::ContigIndex* ci = tabix.getContigIndex(name);
        ASSERT_NE(ci, nullptr) << name;
        EXPECT_GT(ci->count, 0);
        EXPECT_LT(ci->begin, ci->end);
        total += ci->count;
    }
    EXPECT_EQ(tabix.total, total);
}

// tabix writes a metadata pseudo-bin per contig whose second "chunk" holds
// record counts: it must not become the contig's first offset or its count.
TEST(TabixTest, MetadataBinOfOtherWritersIsNotAChunk) {
    REQUIRE_AVAILABLE(haveTabix(), "tabix is missing");
    TempDir dir;
    const std::string path = dir.file("tool.vcf.gz");
    std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const char* contig : {"a", "b", "c"}) {
        for (int i = 0; i < 200; ++i)
            text +=
                std::string(contig) + "\t" + std::to_string(100 + i * 37) + "\t.\tA\tC\t.\t.\t.\n";
    }
    writeFile(dir.file("tool.vcf"), text);
    ASSERT_EQ(run("bgzip -c " + quote(dir.file("tool.vcf")) + " > " + quote(path)), 0);
    ASSERT_EQ(run("tabix -p vcf " + quote(path)), 0);

    Tabix tabix(GenomeIndex::Param{});
    ASSERT_TRUE(tabix.load(path.c_str()));
    for (const char* contig : {"a", "b", "c"}) {
        SCOPED_TRACE(contig);
        GenomeIndex::ContigIndex* ci = tabix.getContigIndex(contig);
        ASSERT_NE(ci, nullptr);
        EXPECT_EQ(asIndex(ci).bins.count(Tabix::kMetaBin), 0u);
        // The contig's first line starts at begin.
        std::unique_ptr<IOHandle> in = openIOHandle(path.c_str(), "r");
        ASSERT_TRUE(in);
        ASSERT_GE(in->seek(ci->begin, SEEK_SET), 0);
        char line[64] = {};
        ASSERT_GT(in->read_until(line, sizeof line - 1, '\n'), 0);
        EXPECT_EQ(std::string(line), std::string(contig) + "\t100\t.\tA\tC\t.\t.\t.\n");
        tabix.releaseContigIndex(ci);
    }
}

// Lazy mode: load keeps no bins; the first get reloads them, further gets
// only count; the last release evicts; a reload that fails throws and
// leaves the contig evicted and unused.
TEST(TabixTest, LazyContigsReloadOnFirstUseAndEvictAfterLast) {
    const std::vector<TabixRecord> records = makeRecords(31);
    TempDir dir;
    const std::string path = dir.file("lazy.vcf.gz");
    writeIndexed(path, records, GenomeIndex::Param{"vcf", true, false, false});

    Tabix eager(GenomeIndex::Param{});
    ASSERT_TRUE(eager.load(path.c_str()));
    Tabix lazy(GenomeIndex::Param{"", false, false, true});
    ASSERT_TRUE(lazy.load(path.c_str()));
    EXPECT_EQ(lazy.total, eager.total);
    for (const std::string& name : kContigs) {
        auto& ci = asIndex(lazy.indices.at(name).get());
        EXPECT_EQ(ci.linearStart, -1);
        EXPECT_TRUE(ci.bins.empty());
        EXPECT_EQ(ci.count, eager.indices.at(name)->count);
    }

    auto& want = asIndex(eager.getContigIndex("chr2"));
    GenomeIndex::ContigIndex* first = lazy.getContigIndex("chr2");
    GenomeIndex::ContigIndex* second = lazy.getContigIndex("chr2");
    ASSERT_EQ(first, second);
    auto& ci = asIndex(first);
    EXPECT_EQ(ci.refcnt, 2);
    EXPECT_EQ(ci.bins, want.bins);
    EXPECT_EQ(ci.linear, want.linear);
    EXPECT_EQ(ci.count, want.count);
    lazy.releaseContigIndex(first);
    EXPECT_EQ(ci.bins, want.bins);
    lazy.releaseContigIndex(second);
    EXPECT_EQ(ci.refcnt, 0);
    EXPECT_EQ(ci.linearStart, -1);
    EXPECT_TRUE(ci.bins.empty());
    ASSERT_EQ(lazy.getContigIndex("chr2"), first);
    EXPECT_EQ(ci.bins, want.bins);
    lazy.releaseContigIndex(first);
    EXPECT_EQ(lazy.getContigIndex("chrX"), nullptr);

    // With coarse, the contig is compacted on use: fewer, wider bins.
    Tabix coarse(GenomeIndex::Param{"", false, true, true});
    ASSERT_TRUE(coarse.load(path.c_str()));
    auto& wide = asIndex(coarse.getContigIndex("chr1"));
    EXPECT_LT(wide.bins.size(), asIndex(eager.getContigIndex("chr1")).bins.size());
    for (const auto& [bin, chunks] : wide.bins) {
        if (bin == 0) continue;
        EXPECT_GE(int64_t(chunks.back().end >> 16) - int64_t(chunks.front().begin >> 16),
                  Tabix::kCoarseSpan)
            << bin;
    }
    coarse.releaseContigIndex(&wide);

    // The ".tbi" shrinks under a loaded lazy index before its first reload.
    Tabix broken(GenomeIndex::Param{"", false, false, true});
    ASSERT_TRUE(broken.load(path.c_str()));
    std::filesystem::resize_file(path + ".tbi", 0);
    const std::string error = errorOf([&] { broken.getContigIndex("chr3"); });
    EXPECT_NE(error.find("Failed to reload index for chr3 from file " + path + ".tbi"),
              std::string::npos)
        << error;
    auto& evicted = asIndex(broken.indices.at("chr3").get());
    EXPECT_EQ(evicted.refcnt, 0);
    EXPECT_EQ(evicted.linearStart, -1);
}

// Saving compacts bins narrower than 64 KiB of compressed data into their
// parents; keepAll keeps every bin as built.
TEST(TabixTest, SaveCompactsUnlessKeepAll) {
    const std::vector<TabixRecord> records = makeRecords(41);
    TempDir dir;
    const std::string compacted = dir.file("compacted.vcf.gz");
    const std::string kept = dir.file("kept.vcf.gz");
    writeIndexed(compacted, records, GenomeIndex::Param{"vcf", false, false, false});
    writeIndexed(kept, records, GenomeIndex::Param{"vcf", true, false, false});

    Tabix small(GenomeIndex::Param{});
    ASSERT_TRUE(small.load(compacted.c_str()));
    Tabix full(GenomeIndex::Param{});
    ASSERT_TRUE(full.load(kept.c_str()));
    for (const std::string& name : kContigs) {
        SCOPED_TRACE(name);
        const auto& few = asIndex(small.indices.at(name).get());
        const auto& all = asIndex(full.indices.at(name).get());
        EXPECT_LT(few.bins.size(), all.bins.size());
        for (const auto& [bin, chunks] : few.bins) {
            if (bin == 0) continue;
            EXPECT_GE(int64_t(chunks.back().end >> 16) - int64_t(chunks.front().begin >> 16), 65536)
                << bin;
        }
        // Without compaction every record of a bin run is one chunk, so the
        // loaded count (chunks) is bounded by the records.
        EXPECT_LE(all.count, int32_t(records.size()));
        EXPECT_EQ(few.linear, all.linear);
    }
    EXPECT_EQ(small.minSpan, 65536);
    Tabix keepAll(GenomeIndex::Param{"", true, false, false});
    EXPECT_EQ(keepAll.minSpan, 0);
}

TEST(TabixTest, BinsOfTheSixLevels) {
    struct Case {
        uint32_t start, end, bin;
    };
    const Case cases[] = {
        {0, 1, 4681},
        {16384, 16385, 4682},
        {16000, 17000, 585},
        {131071, 131073, 73},
        {0, 1u << 29, 0},
        {7u << 26, 1u << 29, 8},
        {(1u << 29) - 1, 1u << 29, 4681 + 32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tabix::binOf(c.start, c.end), c.bin) << c.start << "-" << c.end;
    }
}

TEST(TabixTest, RecordsOfOneBinShareOneChunk) {
    Tabix::Index ci("chr1");
    ci.init(0);
    ci.add(100, 200, 50);
    ci.add(150, 400, 90);
    ASSERT_EQ(ci.bins.size(), 1u);
    EXPECT_EQ(ci.bins.at(4681), (Tabix::Index::Chunks{{0, 90}}));
    std::vector<BamIndexChunk> chunks;
    EXPECT_TRUE(ci.query(0, 1000, chunks));
    EXPECT_EQ(chunks, (std::vector<BamIndexChunk>{{0, 90}}));
    EXPECT_EQ(ci.count, 2);
    EXPECT_EQ(ci.end, 90);

    // A first record over the window edge fills both windows.
    Tabix::Index wide("chr2");
    wide.init(7);
    wide.add(16000, 17000, 70);
    EXPECT_EQ(wide.bins.count(585), 1u);
    EXPECT_EQ(wide.linearStart, 0);
    EXPECT_EQ(wide.linear, (std::vector<int64_t>{7, 7}));

    // Nothing indexed: false, the list untouched.
    Tabix::Index empty("chr3");
    std::vector<BamIndexChunk> kept{{1, 2}};
    EXPECT_FALSE(empty.query(0, 100000, kept));
    EXPECT_EQ(kept, (std::vector<BamIndexChunk>{{1, 2}}));
}

// A ".tbi" cannot bin positions from 2^29 on: the record is refused with a
// message naming it rather than indexed wrongly. A record starting below the
// limit is kept and found, however far its end reaches.
TEST(TabixTest, RefusesRecordsBeyondTheBinningLimit) {
    Tabix::Index ci("chr20");
    ci.init(0);
    ci.add(Tabix::kMaxPosition - 10, Tabix::kMaxPosition + 5000, 100);
    for (const auto& [start, where] : {std::pair{620255099u, "chr20:620255100"},
                                       std::pair{Tabix::kMaxPosition, "chr20:536870913"}}) {
        const std::string error = errorOf([&, start = start] { ci.add(start, start + 1, 200); });
        EXPECT_NE(error.find(where), std::string::npos) << error;
    }
    EXPECT_EQ(ci.count, 1);
    EXPECT_EQ(ci.end, 100);
    std::vector<BamIndexChunk> chunks;
    EXPECT_TRUE(ci.query(Tabix::kMaxPosition - 1, UINT32_MAX, chunks));
    EXPECT_EQ(chunks, (std::vector<BamIndexChunk>{{0, 100}}));
    chunks.clear();
    EXPECT_FALSE(ci.query(Tabix::kMaxPosition, UINT32_MAX, chunks));
}

TEST(TabixTest, TrimFrontDropsTheHead) {
    Tabix::Index ci("chr1");
    ci.init(0);
    ci.add(10, 20, 10);         // bin 4681
    ci.add(20000, 20010, 20);   // bin 4682
    ci.add(20005, 20006, 30);   // bin 4682, same chunk
    ci.add(40000, 200000, 40);  // a wide one
    ci.trimFront(2, 20);
    EXPECT_EQ(ci.count, 2);
    EXPECT_EQ(ci.begin, 20);
    EXPECT_TRUE(ci.bins.at(4681).empty());
    EXPECT_EQ(ci.bins.at(4682), (Tabix::Index::Chunks{{20, 30}}));
    EXPECT_EQ(ci.linear,
              (std::vector<int64_t>{20, 20, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}));
}

// A plain append (empty map): every shard offset moves by the receiver's end
// minus the shard's begin; a later record of the highest bin extends its
// last chunk.
TEST(TabixTest, AppendWithoutMapShiftsByTheReceiversEnd) {
    Tabix::Index receiver("chr1");
    receiver.init(1000);
    receiver.add(5, 10, 5000);
    Tabix::Index shard("chr1");
    shard.init(0);
    shard.add(40000, 40010, 100);
    shard.add(40020, 70000, 300);
    receiver.add(shard, BlockMap{});
    EXPECT_EQ(receiver.count, 3);
    EXPECT_EQ(receiver.begin, 1000);
    EXPECT_EQ(receiver.end, 5300);
    EXPECT_EQ(receiver.bins.at(4681), (Tabix::Index::Chunks{{1000, 5000}}));
    EXPECT_EQ(receiver.bins.at(4683), (Tabix::Index::Chunks{{5000, 5100}}));
    EXPECT_EQ(receiver.bins.at(585), (Tabix::Index::Chunks{{5100, 5300}}));
    EXPECT_EQ(receiver.linear, (std::vector<int64_t>{1000, 5000, 5000, 5100, 5100}));
    receiver.add(40030, 40031, 5400);
    EXPECT_EQ(receiver.bins.at(4683), (Tabix::Index::Chunks{{5000, 5400}}));
}

// Shards written to their own BGZF files and appended with the block copy,
// their indexes re-based through its map; some shards lose their head to
// trimFront (one all of it, so it is not appended), and records written
// directly follow the last shard. tabix answers from our index as brute
// force does.
TEST(TabixTest, AppendedShardsAreRebasedThroughTheCopyMap) {
    REQUIRE_AVAILABLE(haveTabix(), "tabix is missing");
    const std::vector<TabixRecord> records = makeRecords(51);
    TempDir dir;
    const std::string output = dir.file("merged.vcf.gz");
    Tabix tabix(GenomeIndex::Param{"vcf", false, false, false});
    tabix.setContigs(contigList());
    BGZFHandle out;
    ASSERT_EQ(out.reopen(output.c_str(), "w"), 0);
    std::string text = tabixVcfHeader();
    ASSERT_EQ(out.write(text.data(), text.size()), ssize_t(text.size()));

    std::vector<TabixRecord> kept;
    std::mt19937 rng(52);
    int shardNo = 0;
    for (size_t c = 0; c < kContigs.size(); ++c) {
        std::vector<TabixRecord> mine;
        for (const TabixRecord& r : records) {
            if (r.contig == c) mine.push_back(r);
        }
        const size_t direct = mine.size() - 30;
        std::vector<size_t> cuts{0, direct};
        for (int k = 0; k < 4; ++k) cuts.push_back(rng() % direct);
        std::sort(cuts.begin(), cuts.end());

        std::unique_ptr<GenomeIndex::ContigIndex> receiver =
            tabix.newContigIndex(kContigs[c].c_str());
        receiver->init(out.virtualOffset());
        for (size_t s = 0; s + 1 < cuts.size(); ++s, ++shardNo) {
            const std::string path = dir.file("shard" + std::to_string(shardNo) + ".vcf.gz");
            BGZFHandle shardOut;
            ASSERT_EQ(shardOut.reopen(path.c_str(), "w"), 0);
            std::unique_ptr<GenomeIndex::ContigIndex> ci =
                tabix.newContigIndex(kContigs[c].c_str());
            ci->init(shardOut.virtualOffset());
            std::vector<int64_t> after;
            for (size_t k = cuts[s]; k < cuts[s + 1]; ++k) {
                const TabixRecord& r = mine[k];
                ASSERT_EQ(shardOut.write(r.line.data(), r.line.size()), ssize_t(r.line.size()));
                ci->add(r.start, r.end, shardOut.virtualOffset());
                after.push_back(shardOut.virtualOffset());
            }
            ASSERT_EQ(shardOut.close(), 0);
            ci->finish();

            const size_t n = after.size();
            const size_t drop = shardNo % 5 == 3   ? n
                                : shardNo % 3 == 1 ? std::min<size_t>(7, n)
                                                   : 0;
            if (drop > 0) ci->trimFront(int(drop), after[drop - 1]);
            for (size_t k = cuts[s] + drop; k < cuts[s + 1]; ++k) kept.push_back(mine[k]);
            if (ci->count <= 0) continue;

            BGZFHandle in;
            ASSERT_EQ(in.reopen(path.c_str(), "r"), 0);
            BlockMap map;
            ASSERT_EQ(out.copyFrom(&in, ci->begin, ci->end, &map), 0);
            receiver->add(*ci, map);
        }
        for (size_t k = direct; k < mine.size(); ++k) {
            ASSERT_EQ(out.write(mine[k].line.data(), mine[k].line.size()),
                      ssize_t(mine[k].line.size()));
            receiver->add(mine[k].start, mine[k].end, out.virtualOffset());
            kept.push_back(mine[k]);
        }
        receiver->finish();
        tabix.addContigIndex(std::move(receiver));
    }
    ASSERT_EQ(out.close(), 0);
    EXPECT_EQ(tabix.total, int32_t(kept.size()));
    ASSERT_TRUE(tabix.save(output.c_str()));

    for (const TabixRecord& r : kept) text += r.line;
    ASSERT_EQ(inflateAll(output), text);
    const std::vector<Region> regions = randomRegions(kept, 300, 53);
    std::string expected;
    for (const Region& q : regions) expected += bruteForce(kept, q);
    EXPECT_EQ(tabixAnswer(output, regions), expected);
}

// The column preset comes from the format parameter, else from the data
// file's extension inside ".gz", else "vcf"; names are compared without
// regard to case. An index without contigs is a header and a zero trailer.
TEST(TabixTest, SavedPresetFollowsFormatOrFileName) {
    struct Case {
        const char* file;
        const char* format;
        int32_t preset[5];  // format, sequence, begin, end, meta
    };
    const Case cases[] = {
        {"x.vcf.gz", "", {2, 1, 2, 2, 35}}, {"x.bed.gz", "", {0x10000, 1, 2, 3, 35}},
        {"x.gz", "", {2, 1, 2, 2, 35}},     {"x.txt", "VCF", {2, 1, 2, 2, 35}},
        {"x.SAM.gz", "", {1, 3, 4, 4, 64}}, {"x.gff.gz", "", {0, 1, 4, 5, 35}},
        {"x.tsv.gz", "", {0, 0, 0, 0, 0}},  {"x.bed", "", {0x10000, 1, 2, 3, 35}},
        {"plain", "", {2, 1, 2, 2, 35}},    {"x.vcf.gz", "bed", {0x10000, 1, 2, 3, 35}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.format);
        const std::string path = dir.file(c.file);
        Tabix tabix(GenomeIndex::Param{c.format, false, false, false});
        ASSERT_TRUE(tabix.save(path.c_str()));
        std::string expected = "TBI\1" + le32(0);
        for (int32_t v : c.preset) expected += le32(uint32_t(v));
        expected += le32(0) + le32(0) + le64(0);
        EXPECT_EQ(inflateAll(path + ".tbi"), expected);

        Tabix back(GenomeIndex::Param{});
        ASSERT_TRUE(back.load(path.c_str()));
        EXPECT_EQ(back.header.format, c.preset[0]);
        EXPECT_EQ(back.header.meta, c.preset[4]);
        EXPECT_TRUE(back.contigs.empty());
    }
}

TEST(TabixTest, LoadRefusesBrokenFilesAndKeepsTheTrailer) {
    struct Case {
        const char* what;
        std::string image;  // empty: no file at all
        const char* message;
        int64_t trailer;
    };
    const std::string data = oneContigData(0, 90);
    const Case cases[] = {
        {"missing", "", "Failed to open tabix file", 0},
        {"not tabix", "BAI\1" + le32(0), "is not a tabix file", 0},
        {"short header", "TBI\1" + le32(1) + le32(2), "Failed to load header from tabix file", 0},
        {"names block longer than the names", tbiImage({"chr1"}, 10, data + le64(0)),
         "Failed to load indices from tabix file", 0},
        {"name twice", tbiImage({"chr1", "chr1"}, 10, data + data + le64(0)),
         "Failed to load indices from tabix file", 0},
        {"contig data cut short", tbiImage({"chr1"}, 5, data.substr(0, 20)),
         "Failed to load indices from tabix file", 0},
        {"no trailer", tbiImage({"chr1"}, 5, data), nullptr, 0},
        {"trailer", tbiImage({"chr1"}, 5, data + le64(12345)), nullptr, 12345},
    };
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("case" + std::to_string(n++) + ".vcf.gz");
        if (!c.image.empty()) writeBGZF(path + ".tbi", c.image);
        Tabix tabix(GenomeIndex::Param{});
        testing::internal::CaptureStderr();
        const bool loaded = tabix.load(path.c_str());
        const std::string printed = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_FALSE(loaded);
            EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
            EXPECT_NE(printed.find(path + ".tbi"), std::string::npos) << printed;
            continue;
        }
        ASSERT_TRUE(loaded) << printed;
        EXPECT_EQ(tabix.trailer, c.trailer);
        GenomeIndex::ContigIndex* ci = tabix.getContigIndex("chr1");
        ASSERT_NE(ci, nullptr);
        EXPECT_EQ(ci->count, 1);
        EXPECT_EQ(ci->begin, 0);
        EXPECT_EQ(ci->end, 90);
        EXPECT_EQ(tabix.total, 1);
    }
}

// A clone serves a writer that appends whole indexed files: same kind,
// contigs, header and compaction, default flags, nothing indexed yet.
TEST(TabixTest, CloneEmptyKeepsContigsHeaderAndSpan) {
    Tabix tabix(GenomeIndex::Param{"bed", true, true, true});
    tabix.setContigs(contigList());
    tabix.header.format = 0x10000;
    tabix.header.endColumn = 3;
    tabix.trailer = 99;
    auto ci = tabix.newContigIndex("chr2");
    ci->init(0);
    ci->add(1, 2, 10);
    tabix.addContigIndex(std::move(ci));

    std::unique_ptr<GenomeIndex> clone = tabix.cloneEmpty();
    auto* copy = dynamic_cast<Tabix*>(clone.get());
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->contigs.size(), 3u);
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(copy->contigs[c].name, kContigs[c]);
    for (const auto& [name, index] : copy->indices) EXPECT_EQ(index, nullptr) << name;
    EXPECT_EQ(copy->header.format, 0x10000);
    EXPECT_EQ(copy->header.endColumn, 3);
    EXPECT_EQ(copy->minSpan, 0);
    EXPECT_EQ(copy->trailer, 0);
    EXPECT_EQ(copy->total, 0);
    EXPECT_FALSE(copy->keepAll || copy->coarse || copy->lazyLoad);
    EXPECT_TRUE(copy->format.empty());
}

}  // namespace plx
