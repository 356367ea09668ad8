// Eight threads share one CRAM reference cache: every pointer holds the right
// bases while it is held, and everything handed out comes back.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/cram/cram_fd.h"
#include "readdata/cram/sam_header.h"
#include "readdata/reference/cramref.h"
#include "readdata/reference/cramref_fixture.h"
#include "readdata/reference/fahandle.h"
#include "support/testsupport.h"

namespace plx {

namespace {

TEST(CramRefConcurrency, EightThreadsShareOneCache) {
    testsupport::TempDir dir;
    const std::string path = dir.file("ref.fa");
    const std::vector<cramreftest::Contig> contigs = {{"a", 120000}, {"b", 9000}, {"c", 40000}};
    const auto bases = cramreftest::writeFasta(path, contigs, 5);
    FAHandle fa(path.c_str());

    // Each thread writes only its own slot of these two vectors, and they are read after the
    // joins, so they need no lock.
    std::vector<CramRef*> seen(8);
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            // All threads ask for the cache at about the same time. One may create it, and the
            // others must get that same object.
            CramRef* r = CramRef::forReference(&fa);
            seen[size_t(t)] = r;
            std::mt19937 rng(uint32_t(100 + t));
            std::vector<std::pair<const char*, std::string>> held;
            for (int i = 0; i < 3000; i++) {
                const size_t c = rng() % contigs.size();
                const int length = int(contigs[c].length);
                // Start lies in [0, length) and end is at least start + 1, so no request is empty
                // or outside the contig. For "b", start 8999 always gives end 9000.
                const int start = int(rng() % uint32_t(length));
                const int end = std::min(length, start + 1 + int(rng() % 5000));
                const char* p = r->get(contigs[c].name.c_str(), start, end);
                std::string want = bases[c].substr(size_t(start), size_t(end - start));
                // Mismatches are counted and asserted on the main thread. Null is tested first,
                // before the bases are copied out.
                if (!p || std::string(p, want.size()) != want) mismatches[size_t(t)]++;
                held.emplace_back(p, std::move(want));
                // Hold a few at a time, check them again and give back the oldest.
                if (held.size() > 4) {
                    // The second look comes just before the release: a region evicted or
                    // overwritten by another thread while still held would show up here.
                    if (std::string(held.front().first, held.front().second.size()) != held.front().second)
                        mismatches[size_t(t)]++;
                    r->release(held.front().first);
                    held.erase(held.begin());
                }
            }
            // Gives back the up to four pointers left, so each get has its release and the cache
            // ends with no references.
            for (const auto& [p, want] : held) r->release(p);
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; t++) {
        EXPECT_EQ(seen[size_t(t)], seen[0]);
        EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
    }
    // The exact total shows that no increment was lost between threads.
    EXPECT_EQ(seen[0]->stats().gets, 8 * 3000);
    testing::internal::CaptureStderr();
    CramRef::forget(&fa);  // nothing outstanding: nothing reported
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The checksum pool's sixteen threads each read through their own cache.
TEST(CramRefConcurrency, ChecksumPoolMatchesDigests) {
    testsupport::TempDir dir;
    const std::string path = dir.file("ref.fa");
    std::vector<cramreftest::Contig> contigs;
    std::string text;
    for (int i = 0; i < 40; i++) {
        // Lengths run from 500 to 5609, so the pool's work items differ in size.
        contigs.push_back({"r" + std::to_string(100 + i), uint32_t(500 + 131 * i)});
        text += "@SQ\tSN:" + contigs.back().name + "\tLN:" + std::to_string(contigs.back().length) + "\n";
    }
    const auto bases = cramreftest::writeFasta(path, contigs, 9);
    FAHandle fa(path.c_str());
    CramRef provider(&fa, false);
    cram_fd* fd = cram_open(dir.file("x.cram").c_str(), "w");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(cram_set_header(fd, sam_header_parse(text.c_str(), int64_t(text.size()))), 0);
    // The provider is set before the checksums are asked for, since the bases are fetched through
    // it.
    fd->refs->provider = &provider;
    ASSERT_EQ(addReferenceChecksums(fd, fd->header), 0);
    for (size_t i = 0; i < contigs.size(); i++) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_Digest(bases[i].data(), bases[i].size(), d, &n, EVP_md5(), nullptr);
        std::string want;
        for (unsigned k = 0; k < n; k++) {
            // High half of the byte first, then the low half, giving lower-case hex.
            want += "0123456789abcdef"[d[k] >> 4];
            want += "0123456789abcdef"[d[k] & 15];
        }
        sam_header_line* line = sam_header_find_line(fd->header, "SQ", "SN", contigs[i].name.c_str());
        sam_header_tag* tag = line ? sam_header_find_tag(fd->header, line, "M5") : nullptr;
        ASSERT_NE(tag, nullptr) << contigs[i].name;
        // The tag's string includes its key, so the expected text needs the "M5:" in front.
        EXPECT_EQ(std::string(tag->str), "M5:" + want) << contigs[i].name;
    }
    cram_close(fd);
}

}  // namespace

}  // namespace plx
