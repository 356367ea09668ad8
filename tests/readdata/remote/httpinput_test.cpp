// Remote inputs end to end over loopback HTTP and HTTPS: a BAM, a CRAM and
// their indexes read by region through http(s):// names must give what the
// local file gives, with one HEAD per file and ranged GETs only; the driver
// run on URLs must write what the local run writes, and fail cleanly on one
// it cannot open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamindex.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "support/bam_fixtures.h"
#include "support/loopback.h"

namespace plx {
namespace {

using namespace bamtest;
using loopback::Logged;

// The data and the servers of the suite: a generated, indexed BAM of
// several MiB, the same as CRAM, a small sample of it with a read group for
// the driver, and a reference for their contigs, served as /x.bam, /x.cram,
// /rg.bam, /ref.fa with their indexes over http and over https (the test CA trusted through
// SSL_CERT_FILE). Anything else answers 404.
struct Served {
    TempDir dir;
    std::string bam;  // the local files
    std::string sample;
    std::unique_ptr<loopback::StandIn> http, https;
    std::string failure;  // why the set-up failed; empty when it did not

    std::string url(const std::string& scheme, const std::string& name) const {
        const loopback::StandIn& server = scheme == "https" ? *https : *http;
        return scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/" + name;
    }
    const loopback::StandIn& server(const std::string& scheme) const {
        return scheme == "https" ? *https : *http;
    }
};

// A random reference holding the BAM's contigs, with its .fai.
bool writeReference(const std::string& bam, const std::string& fasta) {
    std::unique_ptr<BAMHandle> handle = openBAMHandle(bam.c_str(), nullptr, false);
    const BamHeader* h = handle->getHeader();
    std::ofstream out(fasta);
    std::mt19937 rng(5);
    for (int tid = 0; tid < h->n_targets; ++tid) {
        out << '>' << h->target_name[tid] << '\n';
        std::string line;
        for (uint32_t i = 0; i < h->target_len[tid]; ++i) {
            line += "ACGT"[rng() & 3];
            if (line.size() == 60 || i + 1 == h->target_len[tid]) {
                out << line << '\n';
                line.clear();
            }
        }
    }
    out.close();
    return testsupport::run("samtools faidx " + quote(fasta)) == 0;
}

// In dir: contigs.fa, 300 contigs of 2 to 4 kb as GRCh38's alternate and
// decoy contigs are, reads of them at 5x as contigs.bam, and pastend.bam
// and pastend.cram (written against the reference) that hold besides them a
// read placed 40 bases past the end of c7.
bool writeManyContigs(const std::string& dir) {
    std::mt19937 rng(300);
    std::string fasta, sam = "@HD\tVN:1.6\tSO:unsorted\n", reads;
    std::vector<std::pair<std::string, std::string>> contigs;
    for (int c = 0; c < 300; ++c) {
        std::string seq(2000 + rng() % 2001, 'A');
        for (char& b : seq) b = "ACGT"[rng() & 3];
        const std::string name = "c" + std::to_string(c);
        fasta += ">" + name + "\n" + seq + "\n";
        sam += "@SQ\tSN:" + name + "\tLN:" + std::to_string(seq.size()) + "\n";
        contigs.emplace_back(name, std::move(seq));
    }
    sam += "@RG\tID:g1\tSM:s1\tPL:ILLUMINA\n";
    int serial = 0;
    for (const auto& [name, seq] : contigs) {
        for (size_t i = 0; i < seq.size() / 20; ++i) {
            const size_t at = rng() % (seq.size() - 100);
            reads += "m" + std::to_string(serial++) + "\t0\t" + name + "\t" +
                     std::to_string(at + 1) + "\t60\t100M\t*\t0\t0\t" + seq.substr(at, 100) + "\t" +
                     std::string(100, 'I') + "\tRG:Z:g1\n";
        }
    }
    testsupport::writeFile(dir + "/contigs.fa", fasta);
    testsupport::writeFile(dir + "/contigs.sam", sam + reads);
    const std::string past = "past\t0\tc7\t" + std::to_string(contigs[7].second.size() + 40) +
                             "\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g1\n";
    testsupport::writeFile(dir + "/pastend.sam", sam + reads + past);
    return testsupport::run(
               "cd " + quote(dir) +
               " && samtools faidx contigs.fa && for f in contigs pastend; do samtools "
               "sort -o $f.bam $f.sam 2>/dev/null && samtools index $f.bam || exit 1; "
               "done && samtools view -C -T contigs.fa -o pastend.cram pastend.bam && "
               "samtools index pastend.cram") == 0;
}

class RemoteInputTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveSamtools() || !testsupport::haveProgram("python3") ||
            !testsupport::haveProgram("openssl")) {
            return;  // each test says what is missing
        }
        // The process-wide client reads the proxy settings and the trusted
        // certificates when it is first used, which is after this.
        environment_ = std::make_unique<loopback::ClientEnvironment>();
        served_ = std::make_unique<Served>();
        Served& s = *served_;
        const std::string certs = loopback::certificates();
        if (certs.empty()) {
            s.failure = "no test certificates";
            return;
        }
        loopback::ClientEnvironment::set("SSL_CERT_FILE", certs + "/ca.pem");
        s.bam = generateMediumBam(s.dir, kReads);
        s.sample = s.dir.file("rg.bam");
        if (s.bam.empty() || !writeReference(s.bam, s.dir.file("ref.fa")) ||
            testsupport::run("samtools view -C -T " + quote(s.dir.file("ref.fa")) + " -o " +
                             quote(s.dir.file("x.cram")) + " " + quote(s.bam) +
                             " && samtools index " + quote(s.dir.file("x.cram"))) != 0 ||
            testsupport::run("samtools addreplacerg -r '@RG\\tID:g1\\tSM:s1' -o " +
                             quote(s.dir.file("all.bam")) + " " + quote(s.bam) +
                             " && samtools index " + quote(s.dir.file("all.bam"))) != 0 ||
            testsupport::run("samtools view -u -s 7.05 " + quote(s.bam) +
                             " | samtools addreplacerg -r '@RG\\tID:g1\\tSM:s1' -o " +
                             quote(s.sample) + " - && samtools index " + quote(s.sample)) != 0 ||
            !writeManyContigs(s.dir.path)) {
            s.failure = "generating the data failed";
            return;
        }
        std::string script = "{";
        for (const auto& [name, file] : std::map<std::string, std::string>{
                 {"x.bam", s.bam},
                 {"x.bam.bai", s.bam + ".bai"},
                 {"x.cram", s.dir.file("x.cram")},
                 {"x.cram.crai", s.dir.file("x.cram.crai")},
                 {"rg.bam", s.sample},
                 {"all.bam", s.dir.file("all.bam")},
                 {"all.bam.bai", s.dir.file("all.bam.bai")},
                 {"rg.bam.bai", s.sample + ".bai"},
                 {"ref.fa", s.dir.file("ref.fa")},
                 {"contigs.bam", s.dir.file("contigs.bam")},
                 {"contigs.bam.bai", s.dir.file("contigs.bam.bai")},
                 {"pastend.bam", s.dir.file("pastend.bam")},
                 {"pastend.bam.bai", s.dir.file("pastend.bam.bai")},
                 {"pastend.cram", s.dir.file("pastend.cram")},
                 {"pastend.cram.crai", s.dir.file("pastend.cram.crai")},
                 {"ref.fa.fai", s.dir.file("ref.fa.fai")}}) {
            script += std::string(script.size() > 1 ? ", " : "") + loopback::json("/" + name) +
                      ": {\"file\": " + loopback::json(file) + "}";
        }
        script += "}";
        s.http = loopback::httpServer(s.dir.path, "http", script);
        s.https = loopback::httpServer(s.dir.path, "https", script, certs, "ip");
        if (!s.http->ready() || !s.https->ready()) s.failure = "a server did not start";
    }
    static void TearDownTestSuite() {
        served_.reset();
        environment_.reset();
    }

    void SetUp() override {
        REQUIRE_SAMTOOLS();
        REQUIRE_PROGRAM("python3");
        REQUIRE_PROGRAM("openssl");
        ASSERT_TRUE(served_ && served_->failure.empty()) << (served_ ? served_->failure : "");
    }

    // About 8 MiB of BAM.
    static constexpr int kReads = 60000;
    // Regions up to this many bases: several MiB of consecutive fills.
    static constexpr int kLargestRegion = 200000;

    static std::unique_ptr<loopback::ClientEnvironment> environment_;
    static std::unique_ptr<Served> served_;
};

std::unique_ptr<loopback::ClientEnvironment> RemoteInputTest::environment_;
std::unique_ptr<Served> RemoteInputTest::served_;

// ---- what the server saw ----

// The requests logged after the first `from` records, for one path (or
// for any).
std::vector<Logged> requestsFor(const loopback::StandIn& server, size_t from,
                                const std::string& path = "") {
    std::vector<Logged> out;
    const std::vector<Logged> log = server.log();
    for (size_t k = from; k < log.size(); ++k) {
        const size_t sp1 = log[k].line.find(' ');
        const size_t sp2 = log[k].line.find(' ', sp1 + 1);
        if (path.empty() ||
            (sp1 != std::string::npos && log[k].line.substr(sp1 + 1, sp2 - sp1 - 1) == path)) {
            out.push_back(log[k]);
        }
    }
    return out;
}

struct Traffic {
    int heads = 0;
    int gets = 0;
    int unranged = 0;     // GETs without a Range header
    int64_t asked = 0;    // bytes the Range headers ask for
    int64_t largest = 0;  // the largest range asked
    int others = 0;       // any other method
};

Traffic traffic(const std::vector<Logged>& requests) {
    Traffic t;
    for (const Logged& r : requests) {
        const std::string method = r.line.substr(0, r.line.find(' '));
        if (method == "HEAD") {
            ++t.heads;
        } else if (method == "GET") {
            ++t.gets;
            const std::optional<std::string> range = r.field("Range");
            long long first = 0, last = -1;
            if (!range || std::sscanf(range->c_str(), "bytes=%lld-%lld", &first, &last) != 2) {
                ++t.unranged;
                continue;
            }
            t.asked += last - first + 1;
            t.largest = std::max<int64_t>(t.largest, last - first + 1);
        } else {
            ++t.others;
        }
    }
    return t;
}

// ---- regions ----

struct Region {
    int tid, beg, end;  // tid -1: the unplaced records
};

// Random regions of every size from one base to a whole contig, then the
// unplaced records.
std::vector<Region> randomRegions(const BamHeader* h, size_t count, unsigned seed, int largest) {
    std::mt19937 rng(seed);
    std::vector<Region> regions;
    while (regions.size() < count) {
        const int tid = int(rng() % unsigned(h->n_targets));
        const int length = int(h->target_len[tid]);
        const int sizes[] = {1, 10, 100, 1000, 20000, length};
        const int beg = int(rng() % unsigned(length));
        const int end = std::min({length, beg + sizes[rng() % 6], beg + largest});
        if (end > beg) regions.push_back({tid, beg, end});
    }
    regions.push_back({-1, 0, 0});
    return regions;
}

// A record as its position and its bytes: equal strings, equal records.
std::string recordText(const BamRecord* r) {
    return recordKey(r) + '\t' + std::to_string(r->tid) + '\t' +
           std::string(reinterpret_cast<const char*>(r->data), size_t(r->data_len));
}

using RegionRecords = std::vector<std::vector<std::string>>;

// The records of regions[k] for every k = first, first + step, ... through
// one iterator of bam, as a worker keeps it.
RegionRecords readRegions(BAMHandle& bam, const std::vector<Region>& regions, size_t first = 0,
                          size_t step = 1) {
    RegionRecords out(regions.size());
    std::unique_ptr<BAMHandle::FetchState> it = bam.newFetchState();
    for (size_t k = first; k < regions.size(); k += step) {
        const Region& r = regions[k];
        for (it->seek(r.tid, r.beg, r.end, -1); it->record; it->advance()) {
            out[k].push_back(recordText(it->record));
        }
    }
    return out;
}

std::unique_ptr<BAMHandle> openIndexed(const std::string& path, FAHandle* reference = nullptr) {
    std::unique_ptr<BAMHandle> bam = openBAMHandle(path.c_str(), reference, true);
    bam->readHeader();
    return bam;
}

// Compares region by region with a short report: the first region that
// differs and its first differing record.
::testing::AssertionResult sameRegions(const RegionRecords& got, const RegionRecords& want,
                                       const std::vector<Region>& regions) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "region count differs";
    size_t records = 0;
    for (size_t k = 0; k < got.size(); ++k) {
        records += want[k].size();
        if (got[k] == want[k]) continue;
        size_t i = 0;
        while (i < got[k].size() && i < want[k].size() && got[k][i] == want[k][i]) ++i;
        // Name, flag and position: the text before the third tab.
        auto key = [](const std::vector<std::string>& v, size_t i) {
            if (i >= v.size()) return std::string("(none)");
            size_t tab = v[i].find('\t');
            for (int n = 1; n < 3 && tab != std::string::npos; ++n) tab = v[i].find('\t', tab + 1);
            return v[i].substr(0, tab);
        };
        return ::testing::AssertionFailure()
               << "region " << k << " (tid " << regions[k].tid << ", " << regions[k].beg << "-"
               << regions[k].end << "): " << got[k].size() << " records, want " << want[k].size()
               << "; record " << i << " is " << key(got[k], i) << ", want " << key(want[k], i);
    }
    if (records == 0) return ::testing::AssertionFailure() << "the regions hold no record";
    return ::testing::AssertionSuccess();
}

constexpr int64_t kBuffer = 1 << 20;  // what a remote handle fetches at most per GET
constexpr int64_t kLargestBlock = 1 << 16;

// A hundred random regions through one remote handle, over each scheme,
// the index fetched from the server too: ranged GETs only.
TEST_F(RemoteInputTest, HundredRandomRegionsEqualTheLocalFile) {
    const Served& s = *served_;
    std::unique_ptr<BAMHandle> local = openIndexed(s.bam);
    const std::vector<Region> regions = randomRegions(local->header, 100, 2024, kLargestRegion);
    const RegionRecords want = readRegions(*local, regions);
    for (const std::string scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        const loopback::StandIn& server = s.server(scheme);
        const size_t before = server.log().size();
        std::unique_ptr<BAMHandle> remote = openIndexed(s.url(scheme, "x.bam"));
        EXPECT_TRUE(sameRegions(readRegions(*remote, regions), want, regions));
        remote.reset();

        const Traffic bam = traffic(requestsFor(server, before, "/x.bam"));
        const Traffic bai = traffic(requestsFor(server, before, "/x.bam.bai"));
        EXPECT_EQ(bam.heads, 1);
        EXPECT_EQ(bai.heads, 1);
        EXPECT_GT(bai.gets, 0);
        for (const Traffic& t : {bam, bai}) {
            EXPECT_EQ(t.unranged, 0);
            EXPECT_EQ(t.others, 0);
            EXPECT_LE(t.largest, kBuffer);
        }
        EXPECT_EQ(server.log().size() - before,
                  requestsFor(server, before, "/x.bam").size() +
                      requestsFor(server, before, "/x.bam.bai").size())
            << "requests for other names";
    }
}

// Eight clones of one remote handle read the regions from eight threads:
// the clones send no HEAD and share the index already loaded. Underneath,
// one handle of the path opener sends one HEAD and its clone none.
TEST_F(RemoteInputTest, EightClonesOnEightThreadsEqualTheLocalFile) {
    constexpr size_t kThreads = 8;
    const Served& s = *served_;
    std::unique_ptr<BAMHandle> local = openIndexed(s.bam);
    const std::vector<Region> regions = randomRegions(local->header, 100, 77, kLargestRegion);
    const RegionRecords want = readRegions(*local, regions);
    for (const std::string scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        const loopback::StandIn& server = s.server(scheme);
        size_t before = server.log().size();
        std::unique_ptr<BAMHandle> remote = openIndexed(s.url(scheme, "x.bam"));
        const size_t opened = server.log().size();
        EXPECT_EQ(traffic(requestsFor(server, before, "/x.bam")).heads, 1);
        std::vector<RegionRecords> found(kThreads);
        std::vector<std::thread> workers;
        for (size_t w = 0; w < kThreads; ++w) {
            workers.emplace_back([&, w] {
                std::unique_ptr<BAMHandle> clone = remote->clone();
                found[w] = readRegions(*clone, regions, w, kThreads);
            });
        }
        for (std::thread& t : workers) t.join();
        RegionRecords got(regions.size());
        for (size_t k = 0; k < regions.size(); ++k) got[k] = found[k % kThreads][k];
        EXPECT_TRUE(sameRegions(got, want, regions));
        remote.reset();

        const Traffic bam = traffic(requestsFor(server, opened, "/x.bam"));
        const Traffic bai = traffic(requestsFor(server, opened, "/x.bam.bai"));
        EXPECT_EQ(bam.heads + bai.heads + bai.gets, 0) << "the clones asked again";
        EXPECT_GT(bam.gets, 0);
        EXPECT_EQ(bam.unranged + bam.others, 0);

        before = server.log().size();
        std::unique_ptr<IOHandle> handle = openIOHandle(s.url(scheme, "x.bam").c_str(), "r");
        ASSERT_NE(handle, nullptr);
        std::unique_ptr<IOHandle> clone = handle->clone();
        ASSERT_NE(clone, nullptr);
        char magic[4] = {};
        EXPECT_EQ(clone->read(magic, 4), 4);
        const Traffic plain = traffic(requestsFor(server, before, "/x.bam"));
        EXPECT_EQ(plain.heads, 1);
        EXPECT_EQ(plain.gets, 1);
        EXPECT_EQ(plain.unranged, 0);
    }
}

// Opening a BAM or a CRAM with its index sends one HEAD for each file: the
// format probe asks for the file definition alone, through the handle the
// reader then takes, and the index found is read without asking again.
// Clones on four threads send no HEAD; their regions equal the local
// file's.
TEST_F(RemoteInputTest, OpenSendsOneHeadPerFileAndProbesOnlyTheStart) {
    const Served& s = *served_;
    FAHandle reference(s.dir.file("ref.fa").c_str());
    const loopback::StandIn& server = s.server("http");
    const struct {
        std::string name, index, local;
    } cases[] = {{"x.bam", "x.bam.bai", s.bam}, {"x.cram", "x.cram.crai", s.dir.file("x.cram")}};
    for (const auto& [name, index, file] : cases) {
        SCOPED_TRACE(name);
        ASSERT_GT(std::filesystem::file_size(file), uintmax_t(kBuffer));
        std::unique_ptr<BAMHandle> local = openIndexed(file, &reference);
        const std::vector<Region> regions = randomRegions(local->header, 40, 31, kLargestRegion);
        const RegionRecords want = readRegions(*local, regions);

        size_t before = server.log().size();
        std::unique_ptr<BAMHandle> remote = openIndexed(s.url("http", name), &reference);
        const std::vector<Logged> data = requestsFor(server, before, "/" + name);
        const Traffic opening = traffic(data);
        EXPECT_EQ(opening.heads, 1);
        ASSERT_GE(data.size(), 2u);
        EXPECT_EQ(data[0].line.rfind("HEAD ", 0), 0u) << data[0].line;
        EXPECT_EQ(data[1].field("Range").value_or(""), "bytes=0-25") << data[1].line;
        const Traffic idx = traffic(requestsFor(server, before, "/" + index));
        EXPECT_EQ(idx.heads, 1);
        EXPECT_GT(idx.gets, 0);

        before = server.log().size();
        constexpr size_t kThreads = 4;
        std::vector<RegionRecords> found(kThreads);
        std::vector<std::thread> workers;
        for (size_t w = 0; w < kThreads; ++w) {
            workers.emplace_back([&, w] {
                FAHandle ownReference(reference);  // one per thread, as walkers keep theirs
                std::unique_ptr<BAMHandle> clone = remote->clone();
                clone->setReference(&ownReference);
                found[w] = readRegions(*clone, regions, w, kThreads);
            });
        }
        for (std::thread& t : workers) t.join();
        RegionRecords got(regions.size());
        for (size_t k = 0; k < regions.size(); ++k) got[k] = found[k % kThreads][k];
        EXPECT_TRUE(sameRegions(got, want, regions));
        const Traffic reads = traffic(requestsFor(server, before));
        EXPECT_EQ(reads.heads, 0);
        EXPECT_GT(reads.gets, 0);
        EXPECT_EQ(reads.unranged + reads.others, 0);
    }
}

// Small regions fetch what the index points at and one block more, never
// the object whole; the open fetches the file definition, the start of the
// file, its last block and the index.
TEST_F(RemoteInputTest, SmallRegionsFetchWhatTheIndexPointsAt) {
    const Served& s = *served_;
    const int64_t size = int64_t(std::filesystem::file_size(s.bam));
    ASSERT_GT(size, 6 * kBuffer);
    const loopback::StandIn& server = s.server("http");
    size_t before = server.log().size();
    std::unique_ptr<BAMHandle> remote = openIndexed(s.url("http", "x.bam"));
    const Traffic opening = traffic(requestsFor(server, before, "/x.bam"));
    // The format probe asks for 26 bytes, the end-of-file check for 28, the
    // header for its first block's worth.
    EXPECT_LE(opening.asked, kLargestBlock + 26 + 28);
    EXPECT_EQ(opening.heads, 1);
    const auto* bai = dynamic_cast<const BamIndex*>(remote->index);
    ASSERT_NE(bai, nullptr);

    std::vector<Region> regions = randomRegions(remote->header, 10, 9, 1000);
    regions.pop_back();  // the unplaced records: no chunks to bound them
    std::unique_ptr<BAMHandle::FetchState> it = remote->newFetchState();
    RegionRecords got(regions.size());
    for (size_t k = 0; k < regions.size(); ++k) {
        const Region& r = regions[k];
        SCOPED_TRACE(std::to_string(r.tid) + ":" + std::to_string(r.beg) + "-" +
                     std::to_string(r.end));
        std::vector<BamIndexChunk> chunks;
        bai->query(r.tid, uint32_t(r.beg), uint32_t(r.end), chunks);
        // Chunks come sorted and the reader only moves forward through
        // them: the fills lie between the first chunk's block and the last
        // one's, with one buffer of overshoot.
        uint64_t lastEnd = 0;
        for (const BamIndexChunk& c : chunks) lastEnd = std::max(lastEnd, c.end);
        const int64_t bound = chunks.empty() ? 0
                                             : int64_t(lastEnd >> 16) -
                                                   int64_t(chunks.front().begin >> 16) +
                                                   kLargestBlock + kBuffer;
        before = server.log().size();
        for (it->seek(r.tid, r.beg, r.end, -1); it->record; it->advance())
            got[k].push_back(recordText(it->record));
        const Traffic region = traffic(requestsFor(server, before, "/x.bam"));
        EXPECT_LE(region.asked, bound) << chunks.size() << " chunks";
        EXPECT_LT(bound, size);
        EXPECT_EQ(region.heads + region.unranged, 0);
        EXPECT_LE(region.largest, kBuffer);
    }
    std::unique_ptr<BAMHandle> local = openIndexed(s.bam);
    EXPECT_TRUE(sameRegions(got, readRegions(*local, regions), regions));
}

// ---- the driver ----

struct Outcome {
    int status = -1;
    std::string err;
};

// Runs the driver with args (a shell fragment) in the data directory, its
// command prefixed by environment; a hang ends as a failure after two
// minutes (or the seconds given).
Outcome driver(const Served& s, const std::string& args, const std::string& environment = "",
               int seconds = 120) {
    const std::string err = s.dir.file("driver.err");
    Outcome o;
    testsupport::capture("cd " + quote(s.dir.path) + " && " + environment + "timeout " +
                             std::to_string(seconds) + " " +
                             quote(DRIVER) + " " + args + " >/dev/null 2>" + quote(err),
                         &o.status);
    o.err = testsupport::readFile(err);
    return o;
}

// The header without its @PG lines (they hold the command line), then the
// records, as samtools prints them.
std::string samText(const Served& s, const std::string& bam) {
    const std::string path = quote(s.dir.file(bam));
    return testsupport::checkedCapture("samtools view -H " + path +
                                       " | grep -v '^@PG' && samtools view " + path);
}

TEST_F(RemoteInputTest, DriverOnURLsWritesWhatTheLocalRunWrites) {
    const Served& s = *served_;
    const Outcome local = driver(s, "-t 4 -r ref.fa -i rg.bam --algo ReadWriter local.bam");
    ASSERT_EQ(local.status, 0) << local.err;
    const std::string want = samText(s, "local.bam");
    for (const std::string scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        const size_t before = s.server(scheme).log().size();
        const Outcome remote =
            driver(s, "-t 4 -r " + quote(s.url(scheme, "ref.fa")) + " -i " +
                          quote(s.url(scheme, "rg.bam")) + " --algo ReadWriter " + scheme + ".bam");
        ASSERT_EQ(remote.status, 0) << remote.err;
        EXPECT_TRUE(samText(s, scheme + ".bam") == want) << "the outputs differ";
        const Traffic run = traffic(requestsFor(s.server(scheme), before));
        EXPECT_GT(run.gets, 0);
        EXPECT_EQ(run.unranged + run.others, 0);
        EXPECT_LE(run.largest, kBuffer);
    }
}

// Eight walkers read their shards of a BAM of several MiB through clones:
// together they fetch it about once (each shard from where its records
// begin to the block where they end), and the report is the local run's.
TEST_F(RemoteInputTest, DriverOnEightThreadsFetchesTheBamAboutOnce) {
    const Served& s = *served_;
    const int64_t size = int64_t(std::filesystem::file_size(s.dir.file("all.bam")));
    const std::string args = " --algo QualityYield ";
    const Outcome local = driver(s, "-t 8 -r ref.fa -i all.bam" + args + "local.txt");
    ASSERT_EQ(local.status, 0) << local.err;
    const loopback::StandIn& server = s.server("http");
    const size_t before = server.log().size();
    const Outcome remote =
        driver(s, "-t 8 -r ref.fa -i " + quote(s.url("http", "all.bam")) + args + "remote.txt");
    ASSERT_EQ(remote.status, 0) << remote.err;
    // The reports' first line is the command line.
    auto report = [&](const char* name) {
        const std::string text = testsupport::readFile(s.dir.file(name));
        return text.substr(text.find('\n') + 1);
    };
    EXPECT_EQ(report("remote.txt"), report("local.txt"));
    const Traffic bam = traffic(requestsFor(server, before, "/all.bam"));
    EXPECT_EQ(bam.heads, 1);
    EXPECT_EQ(bam.unranged + bam.others, 0);
    EXPECT_LE(bam.asked, size + size / 10) << "of " << size << " bytes";
    EXPECT_EQ(traffic(requestsFor(server, before, "/all.bam.bai")).heads, 1);
}

// A run that rewrites reads must not lose one that an input places past
// the end of a contig it traverses to the end; over a URL it asks as the
// traversal reaches each end, from what it has just fetched: over 300
// short contigs it fetches about what a pass that rewrites nothing does,
// and an input that holds such a read, BAM or CRAM, ends the run as the
// walker finds it (status 255), naming the URL and the read, with nothing
// left.
TEST_F(RemoteInputTest, DriverRewritingAURLFetchesWhatItsTraversalFetches) {
    const Served& s = *served_;
    const loopback::StandIn& server = s.server("http");
    const auto asked = [&](const std::string& algo, int threads) {
        const size_t before = server.log().size();
        const Outcome o = driver(s, "-t " + std::to_string(threads) + " -r contigs.fa -i " +
                                        quote(s.url("http", "contigs.bam")) + " --algo " + algo);
        EXPECT_EQ(o.status, 0) << o.err;
        return traffic(requestsFor(server, before, "/contigs.bam")).asked;
    };
    const int64_t size = int64_t(std::filesystem::file_size(s.dir.file("contigs.bam")));
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const int64_t pass = asked("QualityYield yield.txt", threads);
        const int64_t rewrite = asked("ReadWriter rewritten.bam", threads);
        EXPECT_GE(pass, size);
        EXPECT_LE(rewrite, pass + pass * 3 / 10) << "a pass that rewrites nothing asks " << pass;
    }
    EXPECT_EQ(testsupport::checkedCapture("samtools view -c " + quote(s.dir.file("rewritten.bam"))),
              testsupport::checkedCapture("samtools view -c " + quote(s.dir.file("contigs.bam"))));

    const std::string length = testsupport::checkedCapture(
        "cut -f 2 " + quote(s.dir.file("contigs.fa.fai")) + " | sed -n 8p | tr -d '\\n'");
    for (const std::string name : {"pastend.bam", "pastend.cram"}) {
        SCOPED_TRACE(name);
        const std::string url = s.url("http", name);
        const Outcome o =
            driver(s, "-t 4 -r contigs.fa -i " + quote(url) + " --algo ReadWriter refused.bam");
        EXPECT_EQ(o.status, 255) << o.err;
        const std::vector<std::string> err = testsupport::lines(o.err);
        EXPECT_EQ(err.empty() ? "" : err.back(),
                  "Error: Input file " + url + " holds read past at c7:" +
                      std::to_string(std::stoi(length) + 40) + ", past the end of c7 (" + length +
                      " bases): an algo that rewrites reads would lose it");
        EXPECT_FALSE(std::filesystem::exists(s.dir.file("refused.bam")));
        EXPECT_EQ(testsupport::capture("ls -A " + quote(s.dir.path) + " | grep '^\\.' || true"),
                  "");
        // Nothing rewritten: nothing lost.
        EXPECT_EQ(
            driver(s, "-t 4 -r contigs.fa -i " + quote(url) + " --algo QualityYield q.txt").status,
            0);
    }
}

TEST_F(RemoteInputTest, DriverNamesAURLInputItCannotOpen) {
    const Served& s = *served_;
    const std::string ref = s.url("http", "ref.fa"), bam = s.url("http", "rg.bam");
    const std::string missingBam = s.url("http", "missing.bam");
    const std::string withPassword =
        "http://ann:hunter2@127.0.0.1:" + std::to_string(s.http->port()) + "/missing.bam";
    const struct {
        const char* what;
        std::string ref, input, named;
        const char* environment = "";
    } cases[] = {
        {"input", ref, missingBam, missingBam},
        {"reference", s.url("http", "missing.fa"), bam, s.url("http", "missing.fa")},
        {"input over https", s.url("https", "ref.fa"), s.url("https", "missing.bam"),
         s.url("https", "missing.bam")},
        {"input with a password", ref, withPassword,
         missingBam.substr(missingBam.find("127.0.0.1"))},
        // Without the test CA the server's certificate is refused.
        {"input from an untrusted server", "ref.fa", s.url("https", "rg.bam"),
         s.url("https", "rg.bam"), "env -u SSL_CERT_FILE "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = driver(
            s, "-r " + quote(c.ref) + " -i " + quote(c.input) + " --algo ReadWriter fail.bam",
            c.environment);
        EXPECT_NE(o.status, 0);
        EXPECT_LT(o.status, 128) << "killed by a signal";  // the shell's 128 + signal
        // Named by the error, not only by the echo of the command line.
        std::string errors;
        for (const std::string& line : testsupport::lines(o.err)) {
            if (line.rfind("cmdline:", 0) != 0) errors += line + "\n";
        }
        EXPECT_NE(errors.find(c.named), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("hunter2"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("Sanitizer"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("runtime error"), std::string::npos) << o.err;
    }
}

// The error lines of a run: standard error without the echo of the
// command line.
std::string errorLines(const std::string& err) {
    std::string errors;
    for (const std::string& line : testsupport::lines(err)) {
        if (line.rfind("cmdline:", 0) != 0) errors += line + "\n";
    }
    return errors;
}

// Servers that go silent or refuse, each name in its own way; the object
// store's credentials come from a silent metadata service.
std::unique_ptr<loopback::StandIn> misbehavingServer(const Served& s) {
    const std::string bam = loopback::json(s.sample), bai = loopback::json(s.sample + ".bai");
    const std::string file = "{\"file\": " + bam + "}";
    std::string script = "{";
    for (const char* name : {"headonly", "midbody", "forbidden", "late"})
        script += "\"/" + std::string(name) + ".bam.bai\": {\"file\": " + bai + "}, ";
    // The late one answers the reads that open the input, then stalls the
    // readers of the run.
    script += R"("/silent.bam": {"stall": "before"},
        "/headonly.bam": )" + file + R"(, "GET /headonly.bam": {"stall": "before"},
        "/midbody.bam": {"file": )" + bam + R"(, "stall": 1000},
        "/unauthorized.bam": {"status": 401, "reason": "Unauthorized"},
        "/forbidden.bam": )" + file + R"(, "GET /forbidden.bam": {"status": 403, "reason": "Forbidden"},
        "/late.bam": )" + file + R"(, "GET /late.bam": [)" + file + ", " + file + ", " + file +
              R"(, {"file": )" + bam + R"(, "stall": 0}],
        "/latest/meta-data/iam/security-credentials/": {"stall": "before"}})";
    return loopback::httpServer(s.dir.path, "misbehaving", script);
}

// With the limits set small, a run on a server that goes silent or refuses
// ends soon, with status 1, naming the input (without its password) and
// what timed out or the server's refusal, and leaves no output.
TEST_F(RemoteInputTest, DriverOnSilentOrRefusingServersSaysWhy) {
    const Served& s = *served_;
    const std::unique_ptr<loopback::StandIn> server = misbehavingServer(s);
    ASSERT_TRUE(server->ready());
    const std::string address = "127.0.0.1:" + std::to_string(server->port());
    const std::string waited = "no data from " + address + " for 1 s while ";
    const char* limit = " (PLENARIX_HTTP_READ_TIMEOUT), tried 3 times";
    const std::string noCredentials =
        "env -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY -u AWS_SESSION_TOKEN -u AWS_CONFIG_FILE "
        "-u AWS_DEFAULT_PROFILE HOME=" + quote(s.dir.file("nohome")) +
        " PLENARIX_AWS_METADATA_ADDRESS=" + address + " ";
    // The line that says why: how the input is named there (without its
    // password), then what failed.
    const struct {
        const char* name;
        std::string input;  // a name on the server, or an s3:// input
        std::string named, said;
        std::string environment = "";
    } cases[] = {
        {"accepts, never answers", "silent.bam", "Cannot open ",
         "Timed out: " + waited + "waiting for the answer to HEAD" + limit},
        {"answers HEAD, not GET", "headonly.bam", "Failed to read ",
         "Timed out: " + waited + "waiting for the answer to GET" + limit},
        {"stalls mid-body", "midbody.bam", "Failed to read ",
         "Timed out: " + waited + "reading the answer to GET" + limit},
        {"401 at open", "unauthorized.bam", "Cannot open ",
         "the server answered HEAD with 401 Unauthorized, tried 3 times"},
        {"403 at read", "forbidden.bam", "Failed to read ",
         "the server answered GET with 403 Forbidden, tried 3 times"},
        {"silent metadata service", "s3://bucket/key.bam", "Instance metadata service at ",
         waited + "waiting for the answer to GET (PLENARIX_HTTP_READ_TIMEOUT)", noCredentials},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool s3 = c.input.rfind("s3://", 0) == 0;
        const std::string input = s3 ? c.input : "http://ann:hunter2@" + address + "/" + c.input;
        const auto start = std::chrono::steady_clock::now();
        const Outcome o =
            driver(s, "-r ref.fa -i " + quote(input) + " --algo ReadWriter stalled.bam",
                   "PLENARIX_HTTP_CONNECT_TIMEOUT=1 PLENARIX_HTTP_READ_TIMEOUT=1 " + c.environment,
                   60);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(o.status, 1) << o.err;
        std::string line;
        for (const std::string& l : testsupport::lines(errorLines(o.err))) {
            const bool says = l.find(c.named) != std::string::npos && l.find(c.said) != std::string::npos;
            if (line.empty() && says) line = l;
        }
        // "http://ann:<redacted>@..." or "http://***@...".
        const std::string where = s3 ? address : address + "/" + c.input + ": ";
        EXPECT_NE(line.find(where), std::string::npos) << o.err;
        if (s3) {
            EXPECT_NE(o.err.find("Cannot open s3://bucket/key.bam: No aws credential configured"),
                      std::string::npos)
                << o.err;
        } else {
            EXPECT_NE(line.find("http://"), std::string::npos) << o.err;
        }
        EXPECT_EQ(o.err.find(std::strerror(EIO)), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("hunter2"), std::string::npos) << o.err;
        EXPECT_FALSE(std::filesystem::exists(s.dir.file("stalled.bam")));
    }
}

// Opening an input asks its server several things (its size, its format,
// the data); once the server let one of them time out, the rest of the
// opening does not wait again: the run costs the tries of one request.
TEST_F(RemoteInputTest, DriverWaitsOnASilentServerForOneRequestOnly) {
    const Served& s = *served_;
    const std::unique_ptr<loopback::StandIn> server = misbehavingServer(s);
    ASSERT_TRUE(server->ready());
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/silent.bam";
    const size_t before = server->log().size();
    const Outcome o = driver(s, "-r ref.fa -i " + quote(url) + " --algo ReadWriter silent-out.bam",
                             "PLENARIX_HTTP_READ_TIMEOUT=0.5 ", 60);
    EXPECT_EQ(o.status, 1) << o.err;
    // Each try is one connection with one request the server logged.
    const std::vector<Logged> asked = requestsFor(*server, before);
    EXPECT_EQ(asked.size(), 3u);
    for (const Logged& l : asked) EXPECT_EQ(l.line.rfind("HEAD /silent.bam ", 0), 0u) << l.line;
    const std::string errors = errorLines(o.err);
    EXPECT_NE(errors.find("Cannot open " + url + ": Timed out: "), std::string::npos) << o.err;
    EXPECT_NE(errors.find("Failed to open " + url + ": " + std::strerror(ETIMEDOUT)),
              std::string::npos)
        << o.err;
}

// The driver started in the background in dir with the default limits,
// standard error to errPath.
pid_t startDriver(const std::string& dir, const std::vector<std::string>& args, const std::string& errPath) {
    std::vector<char*> argv{const_cast<char*>(DRIVER)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("PLENARIX_HTTP_CONNECT_TIMEOUT");
        ::unsetenv("PLENARIX_HTTP_READ_TIMEOUT");
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::chdir(dir.c_str()) != 0 || err < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        ::execv(DRIVER, argv.data());
        ::_exit(127);
    }
    return pid;
}

// SIGTERM or SIGINT ends a run blocked on a silent server at once, as the
// signal ends a process, and leaves nothing behind: blocked in opening its
// input, or with its workers blocked in reads while the output is written.
TEST_F(RemoteInputTest, SignalsEndARunBlockedOnASilentServer) {
    const Served& s = *served_;
    const std::unique_ptr<loopback::StandIn> server = misbehavingServer(s);
    ASSERT_TRUE(server->ready());
    const struct {
        int signo;
        const char* name;
        const char* blockedOn;  // the request line the run waits on
        size_t requestsFirst;   // that many of them logged
        bool writing;           // the output has been started
        std::vector<std::string> algo;
    } cases[] = {{SIGTERM, "silent.bam", "HEAD /silent.bam", 1, false, {"ReadWriter", "out.bam"}},
                 {SIGINT, "late.bam", "GET /late.bam", 4, true, {"Genotyper", "out.vcf.gz"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/" + c.name;
        std::vector<std::string> args = {"-t", "2", "-r", s.dir.file("ref.fa"), "-i", url, "--algo"};
        args.insert(args.end(), c.algo.begin(), c.algo.end());
        const pid_t pid = startDriver(dir.path, args, s.dir.file("signal.err"));
        ASSERT_GT(pid, 0);
        auto blocked = [&] {
            size_t seen = 0;
            for (const Logged& l : server->log())
                if (l.line.rfind(c.blockedOn + std::string(" "), 0) == 0) ++seen;
            return seen >= c.requestsFirst;
        };
        int status = 0;
        for (int i = 0; i < 3000 && !blocked(); ++i) {
            ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << testsupport::readFile(s.dir.file("signal.err"));
            ::usleep(10000);
        }
        ASSERT_TRUE(blocked());
        // Well inside the wait: the default limits are far away.
        ::usleep(300000);
        ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0);
        EXPECT_EQ(testsupport::capture("ls -A " + quote(dir.path)).empty(), !c.writing);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, c.signo), 0);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() - sent < std::chrono::seconds(10)) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) ::usleep(10000);
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the run went on after the signal";
        }
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
        EXPECT_EQ(testsupport::capture("ls -A " + quote(dir.path)), "");
    }
}

}  // namespace
}  // namespace plx
