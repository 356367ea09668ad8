// BAM inputs and their indexes named by a remote scheme: read only through
// the opener, they answer as the same files read locally.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "readdata/bam/bamimpl.h"
#include "readdata/bam/bamindex.h"
#include "support/bam_fixtures.h"
#include "support/remotescheme.h"

namespace plx {
namespace {

using namespace bamtest;
using testsupport::RemoteScheme;

std::vector<std::string> regionKeys(BAMHandle& bam, int tid, int beg, int end) {
    std::vector<std::string> keys;
    auto it = bam.newFetchState();
    for (it->seek(tid, beg, end, -1); it->record; it->advance())
        keys.push_back(recordKey(it->record));
    return keys;
}

// Every region of the local file, unplaced reads included, on a handle.
void expectSameRegions(BAMHandle& local, BAMHandle& remote) {
    const BamHeader* h = local.header;
    ASSERT_NE(h, nullptr);
    size_t total = 0;
    for (int tid = 0; tid < h->n_targets; ++tid) {
        const int len = int(h->target_len[tid]);
        for (auto [beg, end] :
             {std::pair{0, len}, {len / 3 - 200, len / 3 + 200}, {len - 900, len}}) {
            if (beg < 0) beg = 0;
            SCOPED_TRACE(std::string(h->target_name[tid]) + ":" + std::to_string(beg));
            const std::vector<std::string> want = regionKeys(local, tid, beg, end);
            ASSERT_EQ(regionKeys(remote, tid, beg, end), want);
            total += want.size();
        }
    }
    EXPECT_EQ(regionKeys(remote, -1, 0, 0), regionKeys(local, -1, 0, 0));
    EXPECT_GT(total, 1000u);
}

TEST(RemoteBam, RegionsAndClonesReadAsTheLocalFile) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = generateMediumBam(dir);
    ASSERT_FALSE(bam.empty());
    RemoteScheme scheme(dir.path);
    const std::string url = RemoteScheme::url("medium.bam");

    EXPECT_EQ(getFileSize(url.c_str()), int64_t(std::filesystem::file_size(bam)));
    auto local = openBAMHandle(bam.c_str(), nullptr, true);
    auto remote = openBAMHandle(url.c_str(), nullptr, true);
    local->readHeader();
    remote->readHeader();
    ASSERT_NE(remote->header, nullptr);
    auto* index = dynamic_cast<BamIndex*>(remote->index);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->indexFile, url + ".bai");
    expectSameRegions(*local, *remote);

    auto clone = remote->clone();
    expectSameRegions(*local, *clone);
    EXPECT_GT(scheme.reads(), 0);
    EXPECT_EQ(scheme.writes(), 0);
}

// Nothing is written beside a remote file: without an index it is either
// an error naming the input or, when building was asked for, an index kept
// in memory. No local file takes the remote name.
TEST(RemoteBam, MissingIndexIsNeverWrittenBesideTheInput) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const std::string bam = generateMediumBam(dir, 3000);
    ASSERT_FALSE(bam.empty());
    std::filesystem::copy_file(bam, dir.file("bare.bam"));
    RemoteScheme scheme(dir.path);
    const std::string url = RemoteScheme::url("bare.bam");

    EXPECT_THAT(errorOf([&] { openBAMHandle(url.c_str(), nullptr, true); }),
                testing::HasSubstr("No index " + url + ".bai or " + RemoteScheme::url("bare.bai") +
                                   " for " + url));

    BamIndex local(bam.c_str(), 2);
    local.load(bam.c_str());
    for (int mode : {1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        testing::internal::CaptureStderr();
        BamIndex built(url.c_str(), mode);
        EXPECT_EQ(0, built.load(url.c_str()));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, built.compare(local, stderr));
    }
    EXPECT_EQ(scheme.writes(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("bare.bam.bai")));
    EXPECT_FALSE(std::filesystem::exists("testremote:"));
}

}  // namespace
}  // namespace plx
