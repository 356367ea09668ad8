// Sharded VCF and gVCF output: worker threads write shards through writer
// clones into temporary files, the main writer appends them in genome order.
// The results are checked against a single writer, brute force and the
// htslib tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tempfile.h"
#include "readdata/vcf/linearindex.h"
#include "readdata/vcf/partialfiles.h"
#include "readdata/vcf/vcfwriter.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

using testsupport::checkedCapture;
using testsupport::lines;
using testsupport::quote;
using testsupport::readFile;
using testsupport::splitTabs;
using testsupport::TempDir;

namespace {

// Adds a constant, then runs two xor-shift-multiply rounds and a last xor-shift, all modulo 2^64.
// It keeps no state, so siteAt returns the same site to whichever thread or shard asks. The
// comparison of outputs from different shard sizes rests on that.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A stretch [begin, end) of one contig, 0-based and half-open; contig is an index into the contig
// list that the jobs were made from.
struct ShardJob {
    int contig;
    uint32_t begin, end;
};

// Cuts each contig into stretches of size positions, the last one shortened to the contig's
// length, so no job crosses a contig border. With size 997 a contig of 2300 gives [0, 997), [997,
// 1994) and [1994, 2300). The jobs come out in genome order, which writeSharded relies on. The
// size must be above zero or the loop never advances, and at + size must fit in 32 bits.
std::vector<ShardJob> shardJobs(const std::vector<Contig>& contigs, uint32_t size) {
    std::vector<ShardJob> jobs;
    for (size_t c = 0; c < contigs.size(); ++c) {
        for (uint32_t at = 0; at < contigs[c].length; at += size) {
            jobs.push_back({int(c), at, std::min(contigs[c].length, at + size)});
        }
    }
    return jobs;
}

// Writes every job through a clone of main on its own worker thread, each
// shard into a fresh temporary file, and appends the shards to main in job
// order as they become ready, as the merger thread of a run does.
template <class ResultT>
void writeSharded(VCFWriter& main, const std::vector<Contig>& contigs,
                  const std::vector<ShardJob>& jobs, int threads, const std::string& tempDir,
                  const std::string& shardName, int keep,
                  const std::function<void(VCFWriter&, const ShardJob&, ResultT&)>& write) {
    // What a worker hands to the merger for one job. A ready shard without a result is a failed
    // one. The slots in the shared vector are read and written under the mutex while the workers
    // run.
    struct Shard {
        std::string path;
        std::unique_ptr<ResultT> result;
        bool ready = false;
    };
    std::vector<Shard> shards(jobs.size());
    std::mutex mutex;
    std::condition_variable readyChanged;
    // Each worker claims the next unwritten job by incrementing this counter, so no job is written
    // twice. It ends above jobs.size(), since each worker needs one failing claim to leave its
    // loop.
    std::atomic<size_t> next{0};
    // The first exception of any worker, guarded by the mutex; later ones are dropped.
    std::exception_ptr failure;

    auto worker = [&] {
        // One clone per thread, reused for all the shards this thread claims by opening and
        // closing it around each one.
        std::unique_ptr<VCFWriter> clone = main.clone();
        for (size_t i; (i = next++) < jobs.size();) {
            // Filled in privately and moved into the shared slot only when finished, so the merger
            // never sees a half-written shard and the mutex is not held during the writing.
            Shard shard;
            try {
                shard.path = makeTempFile(tempDir, shardName, keep);
                shard.result = std::make_unique<ResultT>();
                clone->open(shard.path.c_str());
                clone->beginContig(contigs[size_t(jobs[i].contig)].name.c_str());
                write(*clone, jobs[i], *shard.result);
                clone->endContig(shard.result.get());
                clone->close();
            } catch (...) {
                // This lock ends with the catch block. The mutex is not recursive, so it has to be
                // released before the lock below is taken.
                std::lock_guard<std::mutex> lock(mutex);
                if (!failure) failure = std::current_exception();
                // The missing result is the mark by which the merger recognises a failed shard.
                shard.result.reset();
            }
            std::lock_guard<std::mutex> lock(mutex);
            // Set after a failure as well, because the merger waits for each slot in turn and
            // would otherwise sleep forever on this one.
            shard.ready = true;
            shards[i] = std::move(shard);
            readyChanged.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
    // Touched by the calling thread alone, so it needs no lock. The exception is kept rather than
    // thrown here because destroying the pool while its threads are still joinable would terminate
    // the program.
    std::exception_ptr mergeFailure;
    // Goes by job index and not by order of completion: shard 3 may be ready first, but it waits
    // in its slot until 0, 1 and 2 are appended. This gives the main writer its input in genome
    // order.
    for (size_t i = 0; i < shards.size() && !mergeFailure; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        readyChanged.wait(lock, [&] { return shards[i].ready; });
        Shard shard = std::move(shards[i]);
        // The append reads and writes files, so it runs without the mutex and other workers can
        // publish their shards in the meantime.
        lock.unlock();
        if (!shard.result) break;
        try {
            main.addTempFile(shard.result.get(), shard.path.c_str());
        } catch (...) {
            mergeFailure = std::current_exception();
        }
        ::unlink(shard.path.c_str());
    }
    // The workers refer to this function's locals, so they must all have ended before the cleanup
    // reads the slots and before an exception leaves the function.
    for (std::thread& t : pool) t.join();
    // When the merge stops early, the workers still finish the remaining jobs; the files of those
    // later shards are removed here.
    for (Shard& shard : shards) {
        if (!shard.path.empty()) ::unlink(shard.path.c_str());
    }
    // A worker's failure is reported ahead of a merge failure.
    if (failure) std::rethrow_exception(failure);
    if (mergeFailure) std::rethrow_exception(mergeFailure);
}

// ---- a generated call set ----

struct CallRecord {
    // Index into kCallContigs.
    int contig;
    uint32_t start, end;  // 0-based, exclusive: END when given, else POS + |REF| - 1
    // The whole VCF line with its newline, compared byte for byte with what the outputs and tabix
    // return.
    std::string line;
};

// makeCallSet draws start positions below length - 30000, so every contig here has to be longer
// than that.
const std::vector<Contig> kCallContigs = {
    {"chr1", 0, 5000000}, {"chr2", 0, 3000000}, {"chrX", 0, 2000000}};

// Both the single and the sharded writer take their header from here, so the two outputs can be
// compared as whole texts. DP is defined twice because the records carry it in INFO and again for
// each sample. The inner quotes are part of the values.
VCFHeader callSetHeader(const std::vector<Contig>& contigs) {
    VCFHeader header;
    for (const Contig& c : contigs) {
        header.addDefinition("contig", c.name.c_str(), "length", std::to_string(c.length).c_str(),
                             static_cast<const char*>(nullptr));
    }
    header.addInfo("DP", "1", "Integer", "\"Depth\"");
    header.addInfo("END", "1", "Integer", "\"End position\"");
    header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
    header.addFormat("GT", "1", "String", "\"Genotype\"");
    header.addFormat("DP", "1", "Integer", "\"Read depth\"");
    header.addMeta("source", "vcfwriter_concurrency_test");
    header.addSample("S1");
    header.addSample("S2");
    return header;
}

// 100k records over three contigs (a fifth of them under ThreadSanitizer,
// where the threads matter and the volume only costs time): SNPs,
// insertions, deletions with END and long structural deletions whose END
// reaches far beyond their POS.
std::vector<CallRecord> makeCallSet() {
    // The seed is fixed and the values come from the engine by plain remainders. The standard
    // fixes the engine's sequence but not that of its distributions, which could differ between
    // libraries.
    std::mt19937_64 rng(20240611);
    std::vector<CallRecord> records;
    const char* bases = "ACGT";
#if defined(__SANITIZE_THREAD__)  // gcc
#define PLX_THREAD_SANITIZED 1
#elif defined(__has_feature)  // clang
#if __has_feature(thread_sanitizer)
// The test for the feature is nested in its own #if because a compiler without __has_feature could
// not parse it as part of the outer condition.
#define PLX_THREAD_SANITIZED 1
#endif
#endif
#ifdef PLX_THREAD_SANITIZED
    const int counts[] = {10000, 6000, 4000};
#else
    const int counts[] = {50000, 30000, 20000};
#endif
    for (int c = 0; c < 3; ++c) {
        const uint32_t length = kCallContigs[size_t(c)].length;
        std::vector<uint32_t> starts(static_cast<size_t>(counts[c]));
        // The margin of 30000 keeps every record inside its contig: the longest deletion below
        // ends at most 20000 positions after its start.
        for (uint32_t& s : starts) s = uint32_t(rng() % (length - 30000));
        // Indexing and the sweep over shards need ascending starts. Equal starts may occur and
        // stay in the set.
        std::sort(starts.begin(), starts.end());
        for (size_t i = 0; i < starts.size(); ++i) {
            const uint32_t start = starts[i];
            // Of 100 values, 80 give a SNP, 3 an insertion, 12 a short deletion and 5 a long
            // structural one.
            const int kind = int(rng() % 100);
            std::string ref(1, bases[rng() % 4]);
            std::string alt;
            std::string info = "DP=" + std::to_string(rng() % 90 + 5);
            uint32_t end = start + 1;
            if (kind < 80) {
                // Steps 1 to 3 places on from REF in the circle of four bases, so ALT can never
                // equal REF. For G, at place 2, a draw of 2 gives (2 + 1 + 2) % 4 = 1, which is C.
                alt = std::string(1, bases[(std::string("ACGT").find(ref[0]) + 1 + rng() % 3) % 4]);
            } else if (kind < 83) {
                alt = ref + "TTA";
            } else if (kind < 95) {
                // One to five bases are added after the anchor base, which alone remains as ALT.
                // The exclusive 0-based end is the same number as the inclusive 1-based END: start
                // 99 with four REF bases gives POS 100, end 103 and END=103.
                const int extra = int(rng() % 5) + 1;
                for (int k = 0; k < extra; ++k) ref += bases[rng() % 4];
                alt = ref.substr(0, 1);
                end = start + uint32_t(ref.size());
                info += ";END=" + std::to_string(end);
            } else {
                alt = "<DEL>";
                // The record reaches up to 20000 positions although its REF is a single base, so
                // only an index that uses END finds it for a region far behind its POS.
                end = start + 1 + uint32_t(rng() % 20000);
                info += ";END=" + std::to_string(end) + ";SVTYPE=DEL";
            }
            char qual[16];
            std::snprintf(qual, sizeof qual, "%d", int(rng() % 500));
            // The running number in the ID column makes each line unique, so two records at the
            // same position that changed places would show up in the comparison.
            std::string line = kCallContigs[size_t(c)].name + "\t" + std::to_string(start + 1) +
                               "\tid" + std::to_string(records.size()) + "\t" + ref + "\t" + alt +
                               "\t" + qual + "\tPASS\t" + info +
                               "\tGT:DP\t0/1:" + std::to_string(rng() % 40) +
                               "\t1/1:" + std::to_string(rng() % 40) + "\n";
            records.push_back({c, start, end, std::move(line)});
        }
    }
    return records;
}

// What a record writer does: index the record as it is printed and check
// the stream afterwards.
void writeRecord(VCFWriter& writer, const CallRecord& record) {
    // A failed write is only a false return value. Thrown as an exception, it reaches the worker's
    // catch block in writeSharded and fails the test.
    if (!writer.writeLine(record.line.data(), record.line.size(), record.start, record.end)) {
        throw std::runtime_error("record write failed");
    }
}

// The reference output, written in one pass without clones. A contig is closed when the first
// record of another one arrives, so the records must be grouped by contig. The last contig is
// closed after the loop, which presumes at least one record.
void writeSingle(const std::string& path, const std::vector<CallRecord>& records) {
    VCFWriter writer("test");
    writer.open(path.c_str());
    writer.setContigs(kCallContigs);
    writer.writeHeader(callSetHeader(kCallContigs));
    int open = -1;
    for (const CallRecord& record : records) {
        if (record.contig != open) {
            if (open >= 0) writer.endContig();
            writer.beginContig(kCallContigs[size_t(record.contig)].name.c_str());
            open = record.contig;
        }
        writeRecord(writer, record);
    }
    writer.endContig();
    writer.close();
    // Closing leaves the output staged under another name; it appears under path only with this
    // commit.
    testsupport::commitOutputs();
}

void writeCallSetSharded(const std::string& path, const std::vector<CallRecord>& records,
                         const std::string& tempDir, int threads) {
    // Gives 25, 15 and 10 shards for the three contigs, so eight threads have many more jobs than
    // they can take at once.
    const std::vector<ShardJob> jobs = shardJobs(kCallContigs, 200000);
    // Records by shard: the shard that holds their start.
    std::vector<std::pair<size_t, size_t>> ranges;
    // One sweep over records and jobs, both in genome order, gives each job a half-open range of
    // record indices. A deletion that starts in one shard and ends in the next belongs to the
    // first alone, so nothing is written twice.
    size_t at = 0;
    for (const ShardJob& job : jobs) {
        size_t from = at;
        while (at < records.size() && records[at].contig == job.contig &&
               records[at].start < job.end) {
            ++at;
        }
        ranges.emplace_back(from, at);
    }
    // Every record must have found a shard. A failed assertion returns from this function only;
    // the calling test carries on.
    ASSERT_EQ(at, records.size());
    VCFWriter writer("test");
    writer.open(path.c_str());
    writer.setContigs(kCallContigs);
    writer.writeHeader(callSetHeader(kCallContigs));
    const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    // The shards take the same kind as the output, since a plain shard cannot be appended to a
    // BGZF file. The numbers 7 and 4 are the lengths of the endings .vcf.gz and .vcf.
    writeSharded<VCFWriter::Result>(
        writer, kCallContigs, jobs, threads, tempDir, gz ? "shard.vcf.gz" : "shard.vcf", gz ? 7 : 4,
        [&](VCFWriter& clone, const ShardJob& job, VCFWriter::Result&) {
            // The job's index is found from its address. This works because writeSharded passes a
            // reference to the element of jobs itself; a copied job would make the subtraction
            // meaningless.
            const size_t index = size_t(&job - jobs.data());
            for (size_t i = ranges[index].first; i < ranges[index].second; ++i) {
                writeRecord(clone, records[i]);
            }
        });
    writer.close();
    testsupport::commitOutputs();
}

struct Region {
    int contig;
    uint32_t begin, end;  // 1-based, inclusive
    // The region in tabix's notation, such as chr1:100-200, with both ends included.
    std::string text() const {
        return kCallContigs[size_t(contig)].name + ":" + std::to_string(begin) + "-" +
               std::to_string(end);
    }
};

std::vector<Region> randomRegions(int n) {
    std::mt19937_64 rng(77);
    const uint32_t spans[] = {1, 100, 5000, 200000, 3000000};
    std::vector<Region> regions;
    for (int i = 0; i < n; ++i) {
        const int c = int(rng() % 3);
        const uint32_t length = kCallContigs[size_t(c)].length;
        const uint32_t begin = uint32_t(rng() % length) + 1;
        // The sum is formed in 64 bits and then capped at the contig's length. A span of 1 always
        // adds zero, giving a region of a single base; the largest span can take in a whole
        // contig.
        const uint32_t end = std::min<uint64_t>(length, begin + rng() % spans[rng() % 5]);
        regions.push_back({c, begin, end});
    }
    return regions;
}

std::string bruteForce(const std::vector<CallRecord>& records, const Region& region) {
    std::string out;
    for (const CallRecord& r : records) {
        // Compares half-open records with an inclusive 1-based region, which is [begin - 1, end)
        // in the records' terms. For region 100-100 a record [99, 100) passes, as 99 < 100 and 100
        // > 99, while [98, 99) fails, as 99 is not above 99.
        if (r.contig == region.contig && r.start < region.end && r.end > region.begin - 1) {
            out += r.line;
        }
    }
    return out;
}

// tabix's answer for every region, from one shell run.
std::vector<std::string> tabixAnswers(const std::string& dir, const std::string& file,
                                      const std::vector<Region>& regions) {
    std::string list;
    for (const Region& r : regions) list += r.text() + "\n";
    testsupport::writeFile(dir + "/regions.txt", list);
    // Each answer is preceded by a line with @ and the region, so a region without records still
    // takes its place in the list. If tabix fails, the word FAILED ends up in the answer and
    // spoils the comparison.
    const std::string out =
        checkedCapture("cd " + quote(dir) + " && while read r; do echo \"@$r\"; tabix " +
                       quote(file) + " \"$r\" || echo FAILED; done < regions.txt");
    std::vector<std::string> answers;
    for (const std::string& line : lines(out)) {
        if (!line.empty() && line[0] == '@') {
            answers.emplace_back();
        } else if (!answers.empty()) {
            // The lines were split without their newlines; putting them back makes the answer
            // comparable with bruteForce.
            answers.back() += line + "\n";
        }
    }
    return answers;
}

}  // namespace

TEST(VCFWriterConcurrencyTest, EightClonesBgzfOutputMatchesSingleWriterAndTabix) {
    REQUIRE_TOOL("/usr/bin/tabix");
    REQUIRE_TOOL("/usr/bin/bgzip");
    REQUIRE_TOOL("/usr/bin/bcftools");
    TempDir dir;
    const std::vector<CallRecord> records = makeCallSet();
    const std::string single = dir.file("single.vcf.gz");
    const std::string sharded = dir.file("out.vcf.gz");
    writeSingle(single, records);
    writeCallSetSharded(sharded, records, dir.path, 8);

    EXPECT_EQ(testsupport::run("bgzip -t " + quote(sharded)), 0);
    EXPECT_EQ(checkedCapture("bcftools view -H " + quote(sharded) + " | wc -l"),
              std::to_string(records.size()) + "\n");
    // The decompressed texts are compared and not the files, because the same text may be cut into
    // BGZF blocks at different places.
    const std::string text = checkedCapture("zcat " + quote(sharded));
    EXPECT_EQ(text, checkedCapture("zcat " + quote(single)));
    // Nothing but the outputs and their indexes is left behind.
    EXPECT_EQ(checkedCapture("cd " + quote(dir.path) + " && ls -A"),
              "out.vcf.gz\nout.vcf.gz.tbi\nsingle.vcf.gz\nsingle.vcf.gz.tbi\n");

    // The same answers with an index built by tabix itself.
    const std::string rebuilt = dir.path + "/rebuilt";
    ASSERT_EQ(
        testsupport::run("mkdir " + quote(rebuilt) + " && cp " + quote(sharded) + " " +
                         quote(rebuilt) + "/ && tabix -p vcf " + quote(rebuilt) + "/out.vcf.gz"),
        0);
    // Every region is one tabix run per index.
    const std::vector<Region> regions = randomRegions(200);
    const std::vector<std::string> ours = tabixAnswers(dir.path, "out.vcf.gz", regions);
    const std::vector<std::string> theirs = tabixAnswers(rebuilt, "out.vcf.gz", regions);
    ASSERT_EQ(ours.size(), regions.size());
    ASSERT_EQ(theirs.size(), regions.size());
    size_t nonEmpty = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
        const std::string expected = bruteForce(records, regions[i]);
        nonEmpty += !expected.empty();
        ASSERT_EQ(ours[i], expected) << regions[i].text();
        ASSERT_EQ(theirs[i], expected) << regions[i].text();
    }
    // Guards against a test that passes on empty answers alone: more than 120 of the 200 regions
    // must hold a record.
    EXPECT_GT(nonEmpty, regions.size() * 3 / 5);
}

TEST(VCFWriterConcurrencyTest, EightClonesPlainOutputMatchesSingleWriterAndIdx) {
    REQUIRE_TOOL("/usr/bin/bcftools");
    TempDir dir;
    const std::vector<CallRecord> records = makeCallSet();
    const std::string single = dir.file("single.vcf");
    const std::string sharded = dir.file("out.vcf");
    writeSingle(single, records);
    writeCallSetSharded(sharded, records, dir.path, 8);

    const std::string text = readFile(sharded);
    EXPECT_EQ(text, readFile(single));
    EXPECT_EQ(checkedCapture("bcftools view -H " + quote(sharded) + " | wc -l"),
              std::to_string(records.size()) + "\n");
    // The -A option lists hidden names too, so staged files or shards left in the directory would
    // show here.
    EXPECT_EQ(checkedCapture("cd " + quote(dir.path) + " && ls -A"),
              "out.vcf\nout.vcf.idx\nsingle.vcf\nsingle.vcf.idx\n");

    LinearIndex index{GenomeIndex::Param{}};
    ASSERT_TRUE(index.load(sharded.c_str()));
    EXPECT_EQ(index.total, int32_t(records.size()));
    for (const Region& region : randomRegions(500)) {
        std::string answer;
        // A null result means that the contig has no index, and the answer then stays empty.
        GenomeIndex::ContigIndex* ci =
            index.getContigIndex(kCallContigs[size_t(region.contig)].name.c_str());
        std::vector<BamIndexChunk> chunks;
        if (ci && ci->query(region.begin - 1, region.end, chunks)) {
            // In a plain file the chunk limits are byte offsets into the text. The loop takes each
            // chunk to begin at the start of a line and walks it line by line, using the index
            // alone to decide where to look.
            for (const BamIndexChunk& chunk : chunks) {
                ASSERT_LE(chunk.end, int64_t(text.size()));
                for (size_t at = size_t(chunk.begin); at < size_t(chunk.end);) {
                    const size_t nl = text.find('\n', at);
                    const std::string_view line(text.data() + at, nl + 1 - at);
                    at = nl + 1;
                    // Columns 2 (POS), 4 (REF) and INFO's END; the lines are
                    // the test's own, so no checks.
                    const size_t pos = line.find('\t') + 1;
                    const uint32_t start = uint32_t(std::strtoul(line.data() + pos, nullptr, 10)) - 1;
                    // A chunk runs to the contig's end; a reader stops here.
                    if (start >= region.end) break;
                    // From the start of POS, the inner search finds the tab behind it and the
                    // outer one the tab behind ID, so the next character begins REF.
                    const size_t ref = line.find('\t', line.find('\t', pos) + 1) + 1;
                    uint32_t end = start + uint32_t(line.find('\t', ref) - ref);
                    // Looking for the leading semicolon is enough, since every INFO in this call
                    // set starts with DP.
                    const size_t e = line.find(";END=");
                    if (e != std::string_view::npos) {
                        end = uint32_t(std::strtoul(line.data() + e + 5, nullptr, 10));
                    }
                    if (start < region.end && end > region.begin - 1) answer += line;
                }
            }
        }
        // Paired with the getContigIndex call of this round of the loop, which may have returned
        // null.
        if (ci) index.releaseContigIndex(ci);
        ASSERT_EQ(answer, bruteForce(records, region)) << region.text();
    }
}

// ---- gVCF: a synthetic per-position engine ----

namespace {

const std::vector<Contig> kGvcfContigs = {{"chr1", 0, 2300}, {"chr2", 0, 1700}, {"chr3", 0, 900}};
// Lower edges of the GQ bands, with one more edge at the end. Since siteAt caps GQ at 99, the edge
// of 100 is never passed and every band has an upper neighbour to read.
constexpr int kBandEdges[] = {0, 1, 10, 20, 30, 40, 60, 99, 100};

// What the engine sees at one position. All fields are filled, but refLength matters only where
// variant is set.
struct Site {
    bool variant;
    int refLength;
    int gq, dp;
    char base;
    int pl[3];
};

// A pure function of contig and position, so a shard can look at positions beyond its own end and
// neighbours agree on them. The shift by 40 bits keeps the contigs apart, as a position takes 32
// bits at most. One position in about 41 is a variant. Each run of 32 positions shares a base GQ,
// to which 0 to 2 is added.
Site siteAt(int contig, uint32_t pos) {
    const uint64_t h = mix(uint64_t(contig) << 40 ^ pos);
    Site s;
    s.variant = h % 41 == 0;
    s.refLength = (h >> 8) % 4 == 0 ? 3 : 1;
    // GQ stays in a band over runs of positions, with jitter across edges.
    s.gq =
        int(std::min<uint64_t>(99, mix(uint64_t(contig) << 40 ^ (pos >> 5)) % 100 + (h >> 16) % 3));
    s.dp = 5 + int((h >> 24) % 40);
    s.base = "ACGT"[(h >> 32) % 4];
    s.pl[0] = 0;
    s.pl[1] = s.gq;
    s.pl[2] = 2 * s.gq + int((h >> 40) % 7);
    return s;
}

// Worker threads share this list. A local static is initialised once even when several threads
// arrive together, and the returned reference stays valid for the whole run.
const std::vector<std::string>& oneSample() {
    static const std::vector<std::string> samples{"samples"};
    return samples;
}

void printBlock(VCFWriter& writer, const GQBlock& block, const std::string& contig) {
    // fromGQBlock gets a copy, so the caller's const block stays untouched.
    GQBlock copy = block;
    VCFRecord record;
    record.fromGQBlock(copy, contig.c_str(), "samples");
    if (!writer.writeRecord(record, oneSample())) throw std::runtime_error("block write failed");
}

void printVariant(VCFWriter& writer, int contig, uint32_t pos, const Site& site) {
    std::string ref;
    // The later REF bases are taken from siteAt, even where they lie beyond the shard's end; the
    // variant therefore looks the same however the genome is cut.
    for (int k = 0; k < site.refLength; ++k) ref += siteAt(contig, pos + uint32_t(k)).base;
    // A deletion keeps the first REF base as ALT, and this pointer leads into ref, which must live
    // until the record is written. For a single base the choice between A and C always differs
    // from REF.
    const char* alt = site.refLength > 1 ? &ref[0] : (site.base == 'A' ? "C" : "A");
    VCFRecord record;
    record.chrom = kGvcfContigs[size_t(contig)].name;
    record.pos = pos;
    record.end = pos + uint32_t(site.refLength);
    record.ref = Allele{ref.data(), site.refLength, 0};
    record.alts = {Allele{alt, 1, 0}, nonRefAllele};
    record.qual = 30 + site.dp;
    record.appendInfoInt("DP", site.dp);
    record.appendFormat("samples", "GT", "0/1");
    record.appendFormatInt("samples", "DP", site.dp);
    record.appendFormatInt("samples", "GQ", site.gq);
    record.appendFormat("samples", "PL", "%d,0,%d", site.gq + 10, 3 * site.gq);
    if (!writer.writeRecord(record, oneSample())) throw std::runtime_error("record write failed");
}

// One shard [begin, end) of the engine: blocks of equal GQ band between
// variants. The block touching the shard's start and the block open at its
// end go to the merger in the result; everything between is printed.
void writeGvcfShard(VCFWriter& writer, const ShardJob& job, GVCFWriter::Result& result) {
    const std::string& contig = kGvcfContigs[size_t(job.contig)].name;
    GQBlock block;
    block.reset(job.begin);
    result.first.reset(job.begin);
    // Set once the shard's start is settled by a block or a variant; from then on finished blocks
    // are printed and no longer go into result.first.
    bool headPlaced = false;
    auto finishBlock = [&] {
        // An empty block is nothing to print. It arises when a variant is the shard's first
        // position or directly follows another variant.
        if (block.start >= block.end) return;
        if (!headPlaced && block.start == job.begin) {
            result.first = block;
        } else {
            printBlock(writer, block, contig);
        }
        headPlaced = true;
    };
    for (uint32_t pos = job.begin; pos < job.end; ++pos) {
        const Site site = siteAt(job.contig, pos);
        if (site.variant) {
            finishBlock();
            // finishBlock returns early for an empty block, so a variant at job.begin has to be
            // noted here; result.first then stays empty.
            headPlaced = true;
            printVariant(writer, job.contig, pos, site);
            // The next block starts one position on, even after a REF of three bases. Each
            // position is thus accounted for exactly once, by a block or by a variant's POS.
            block.reset(pos + 1);
            continue;
        }
        // Finds the band as the last edge not above GQ. For GQ 25 the first greater edge is 30 at
        // index 4, so the band is 3, from 20 up to but not including 30.
        const int band =
            int(std::upper_bound(std::begin(kBandEdges), std::end(kBandEdges), site.gq) -
                std::begin(kBandEdges)) -
            1;
        // A block holds one band only, so a change of band ends it at the position before this
        // one.
        if (block.start < block.end && block.bandLow != kBandEdges[band]) {
            finishBlock();
            block.reset(pos);
        }
        if (block.start == block.end) {
            block.reset(pos);
            block.bandLow = kBandEdges[band];
            block.bandHigh = kBandEdges[band + 1];
            block.minPL.assign(site.pl, site.pl + 3);
        } else {
            // The block keeps the smallest value of each genotype over all its positions.
            for (int g = 0; g < 3; ++g)
                block.minPL[size_t(g)] = std::min(block.minPL[size_t(g)], site.pl[g]);
        }
        block.end = pos + 1;
        block.gq.push_back(site.gq);
        block.dp.push_back(site.dp);
        block.bases.push_back(site.base);
    }
    // The open block is handed over and not printed, since it may go on in the next shard. A shard
    // with no variant and no change of band has its single block here and an empty result.first.
    // After a variant at the last position, this block is empty.
    result.last = block;
}

VCFHeader gvcfHeader() {
    VCFHeader header;
    for (const Contig& c : kGvcfContigs) {
        header.addDefinition("contig", c.name.c_str(), "length", std::to_string(c.length).c_str(),
                             static_cast<const char*>(nullptr));
    }
    header.addDefinition("ALT", "NON_REF", "Description", "\"Any other allele\"",
                         static_cast<const char*>(nullptr));
    header.addInfo("END", "1", "Integer", "\"End of the reference block\"");
    header.addInfo("DP", "1", "Integer", "\"Depth\"");
    for (const char* id : {"GT", "DP", "GQ", "PL"}) header.addStandardFormat(id);
    header.addFormat("MIN_DP", "1", "Integer", "\"Minimum depth in the block\"");
    // Parts carry the command line of the algo that wrote them.
    header.addDefinition("PlenarixCommandLine.gvcf", "gvcf", "CommandLine", "\"gvcf\"",
                         static_cast<const char*>(nullptr));
    header.addSample("NA1");
    return header;
}

// The whole genome, or the jobs of one part, through one gVCF writer.
void writeGvcf(const std::string& path, const std::vector<ShardJob>& jobs, int threads,
               const std::string& tempDir, bool keepAll) {
    // The same path serves whole outputs and parts. With keepAll the file is a part that a later
    // merge reads; without it the edge blocks are written as ordinary records.
    GVCFWriter writer("gvcf");
    writer.setParam({"vcf", keepAll, true, false});
    writer.open(path.c_str());
    writer.setContigs(kGvcfContigs);
    writer.writeHeader(gvcfHeader());
    writeSharded<GVCFWriter::Result>(writer, kGvcfContigs, jobs, threads, tempDir, "shard.g.vcf.gz",
                                     3, writeGvcfShard);
    writer.close();
    testsupport::commitOutputs();
}

}  // namespace

TEST(GVCFWriterConcurrencyTest, SameBytesForEveryShardSizeAndThreadCount) {
    REQUIRE_TOOL("/usr/bin/bcftools");
    TempDir dir;
    const std::string reference = dir.file("reference.g.vcf.gz");
    // The shard size exceeds every contig, so each contig is one shard and no block is cut: this
    // output is what all the others must reproduce.
    writeGvcf(reference, shardJobs(kGvcfContigs, 1000000), 1, dir.path, false);
    const std::string expected = checkedCapture("zcat " + quote(reference));

    // Blocks and variants cover every position of every contig once.
    const std::string query =
        checkedCapture("bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\n' " + quote(reference));
    std::map<std::string, uint32_t> covered;
    size_t blocks = 0, variants = 0;
    for (const std::string& line : lines(query)) {
        const std::vector<std::string> cols = splitTabs(line);
        const uint32_t pos = uint32_t(std::stoul(cols[1]));
        // A contig not seen before starts at 0 in the map, so its first line has to be at position
        // 1. Any gap or overlap later on fails here as well.
        ASSERT_EQ(pos, covered[cols[0]] + 1) << line;
        // bcftools prints a dot where INFO has no END, which marks the variants. They advance the
        // cover by one position, as the engine does, whatever the length of their REF.
        if (cols[2] == ".") {
            ++variants;
            covered[cols[0]] = pos;
        } else {
            ++blocks;
            covered[cols[0]] = uint32_t(std::stoul(cols[2]));
        }
    }
    for (const Contig& c : kGvcfContigs) EXPECT_EQ(covered[c.name], c.length) << c.name;
    EXPECT_GT(blocks, 200u);
    EXPECT_GT(variants, 50u);

    struct Case {
        uint32_t shardSize;
        int threads;
    };
    // The sizes give 6, 98 and 4900 shards. With size 1 every position is a shard of its own, so
    // each block has to be joined from single positions.
    for (const Case& c : {Case{997, 1}, Case{50, 4}, Case{1, 8}, Case{997, 8}, Case{50, 1}}) {
        SCOPED_TRACE("shard size " + std::to_string(c.shardSize) + ", " +
                     std::to_string(c.threads) + " threads");
        const std::string path = dir.file("sharded.g.vcf.gz");
        writeGvcf(path, shardJobs(kGvcfContigs, c.shardSize), c.threads, dir.path, false);
        EXPECT_EQ(checkedCapture("zcat " + quote(path)), expected);
        EXPECT_EQ(testsupport::run("tabix " + quote(path) + " chr2:1-1700 > /dev/null"), 0);
    }
}

TEST(GVCFWriterConcurrencyTest, KeepAllPartsMergeIntoTheSameBytes) {
    TempDir dir;
    const std::string reference = dir.file("reference.g.vcf.gz");
    writeGvcf(reference, shardJobs(kGvcfContigs, 1000000), 1, dir.path, false);
    const std::string expected = checkedCapture("zcat " + quote(reference));

    // Three parts whose borders fall inside contigs, and so inside blocks.
    const std::vector<ShardJob> jobs = shardJobs(kGvcfContigs, 97);
    // The 52 shards are 24, 18 and 10 per contig. The cuts at 13 and 30 fall at position 1261 of
    // chr1 and 582 of chr2, so the middle part also crosses a contig border.
    const size_t cuts[] = {0, 13, 30, jobs.size()};
    for (const uint32_t threads : {1u, 4u}) {
        const std::string merged = dir.file("merged.g.vcf.gz");
        std::vector<std::string> parts;
        for (int p = 0; p < 3; ++p) {
            parts.push_back(dir.file("part" + std::to_string(p) + ".g.vcf.gz"));
            writeGvcf(parts.back(),
                      std::vector<ShardJob>(jobs.begin() + long(cuts[p]),
                                            jobs.begin() + long(cuts[p + 1])),
                      int(threads), dir.path, true);
        }
        // No header is written and keepAll is not set: the header comes from the parts, and their
        // edge blocks become records again.
        GVCFWriter writer("gvcf");
        writer.open(merged.c_str());
        PartialVcfFiles files("gvcf", parts, writer, [](const PartialVcfFiles::Header&) {
            return std::vector<PartialRange>{};
        });
        files.appendTo(writer, "", false);
        writer.close();
        testsupport::commitOutputs();
        EXPECT_EQ(checkedCapture("zcat " + quote(merged)), expected) << threads << " threads";
    }
}

}  // namespace plx
