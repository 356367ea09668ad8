// Containers of one writing descriptor encoded on several threads at once,
// then written in order, give the same file byte for byte as the descriptor
// writing them itself one after the other.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cram_fixtures.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/sam_header.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::TempDir;

// A file that cannot be opened gives an empty string, which the size check in the test catches.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Owns the records. Both writers are fed the same ones, so they must live until the second file is
// done; copying an Input would free them twice.
struct Input {
    cramtest::Fasta fasta;
    std::string header;
    std::vector<BamRecord*> records;
    ~Input() {
        for (BamRecord* r : records) {
            free(r->data);
            free(r);
        }
    }
};

// Reads of two references with mismatches, clips, insertions and tags.
void makeInput(Input* in) {
    // A fixed seed gives the same input on every run.
    std::mt19937 rng(11);
    const char* acgt = "ACGT";
    for (const char* name : {"c1", "c2"}) {
        std::string seq;
        for (int i = 0; i < 30000; i++) seq += acgt[rng() % 4];
        in->fasta[name] = seq;
        unsigned char digest[16];
        unsigned int len = 0;
        EVP_Digest(seq.data(), seq.size(), digest, &len, EVP_md5(), nullptr);
        char hex[33];
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands in hex[32].
        for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        in->header += std::string("@SQ\tSN:") + name + "\tLN:30000\tM5:" + hex + "\n";
    }
    for (int tid = 0; tid < 2; tid++) {
        const std::string& ref = in->fasta[tid == 0 ? "c1" : "c2"];
        int pos = 0;
        for (int n = 0; n < 2500; n++) {
            // Steps of at most 9 keep 2500 reads below position 22500, so each 60-base substring
            // fits in the 30000-base reference.
            pos += int(rng() % 10);
            std::string seq = ref.substr(size_t(pos), 60);
            seq[rng() % 60] = acgt[rng() % 4];
            // The read uses 5 + 50 + 2 + 3 = 60 bases and the reference 50 + 3 = 53, which is
            // where pos + 53 below comes from.
            std::vector<uint32_t> cigar = {5u << 4 | kCigarSoftClip, 50u << 4 | kCigarMatch, 2u << 4 | kCigarIns,
                                           3u << 4 | kCigarMatch};
            std::vector<uint8_t> quals(60);
            for (uint8_t& q : quals) q = uint8_t(10 + rng() % 30);
            // One tag in BAM form: two name bytes, type C for an unsigned byte, and the value. The
            // record call is given this length of 4.
            const uint8_t aux[] = {'X', 'A', 'C', uint8_t(rng() % 5)};
            auto* r = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
            const std::string name = "r" + std::to_string(tid) + "_" + std::to_string(n);
            bam_record_set(r, name.c_str(), int(name.size()), uint16_t(rng() % 2 ? 16 : 0), tid, pos, pos + 53, 60,
                           int(cigar.size()), cigar.data(), -1, -1, 0, 60, seq.c_str(), quals.data(), 4, aux);
            in->records.push_back(r);
        }
    }
}

// Both files are opened here, so their options and header cannot drift apart. 300 reads per slice
// and two slices allow 600 records per container.
cram_fd* openWriter(const std::string& path, Input& in) {
    cramtest::installFastaHooks();
    cram_fd* fd = cram_api_open(path.c_str(), "wb");
    cram_api_set_option(fd, "version", "3.0");
    cram_api_set_option(fd, "reads_per_slice", 300);
    cram_api_set_option(fd, "slices_per_container", 2);
    sam_header* h = sam_header_parse(in.header.c_str(), int64_t(in.header.size()));
    cram_api_set_header(fd, h);
    cram_api_set_ref_provider(fd, cramtest::asProvider(in.fasta));
    // EXPECT, because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(cram_api_write_header(fd, h), 0);
    return fd;
}

TEST(CramWriteConcurrency, ContainersEncodedOnThreadsGiveTheSameFile) {
    TempDir tmp;
    Input in;
    makeInput(&in);

    const std::string sequential = tmp.file("sequential.cram");
    cram_fd* fd = openWriter(sequential, in);
    for (BamRecord* r : in.records) ASSERT_EQ(cram_api_put_record(fd, r), 0);
    ASSERT_EQ(cram_api_close(fd), 0);

    // As the parallel writer does: a container leaves the descriptor when
    // full or at a change of reference, and is encoded on its own thread.
    const std::string parallel = tmp.file("parallel.cram");
    fd = openWriter(parallel, in);
    std::vector<cram_container*> taken;
    // Closes the open slice and detaches the container, so that the next record starts a new one.
    // From then on the test owns it and frees it after writing. Without an open container it does
    // nothing.
    auto take = [&] {
        cram_container* c = cram_api_get_container(fd);
        if (!c) return;
        ASSERT_EQ(cram_api_close_slice(fd, c), 0);
        cram_api_detach_container(fd);
        taken.push_back(c);
    };
    // Matches no record, so the first one calls take before any container exists, which is
    // harmless.
    int tid = -2;
    for (BamRecord* r : in.records) {
        // Tested before the put, so that the record of the new reference opens the next container
        // and does not join the old one.
        if (r->tid != tid) take();
        tid = r->tid;
        ASSERT_EQ(cram_api_put_record(fd, r), 0);
        if (cram_api_container_full(cram_api_get_container(fd))) take();
    }
    // Collects the last, partly filled container. At 600 records each, 2500 per reference make
    // four full containers and one of 100, ten for both.
    take();
    ASSERT_GE(taken.size(), 8u);
    // Each thread writes only its own element and the vector is not resized meanwhile, so no lock
    // is needed.
    std::vector<int> results(taken.size(), -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < taken.size(); i++) {
        // i is captured by value because the loop changes it while threads run.
        threads.emplace_back([&, i] { results[i] = cram_api_encode_container(fd, taken[i]); });
    }
    // All threads are joined before any result is read or container written; the writes then
    // follow the order in which containers were taken.
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < taken.size(); i++) {
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(cram_api_write_container(fd, taken[i]), 0);
        cram_api_container_free(taken[i]);
    }
    ASSERT_EQ(cram_api_close(fd), 0);

    // The file definition names the file: compare what follows it.
    const std::string a = readFile(sequential), b = readFile(parallel);
    ASSERT_GT(a.size(), 1000u);
    EXPECT_EQ(a.size(), b.size());
    // The skipped 26 bytes are the file definition: four magic bytes, two version bytes and a
    // 20-byte file id. EXPECT_TRUE keeps a mismatch from printing both binary files.
    EXPECT_TRUE(a.compare(26, std::string::npos, b, 26, std::string::npos) == 0);
}

}  // namespace
}  // namespace plx
