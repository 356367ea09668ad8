// VCF inputs and their indexes named by a remote scheme: queried by region
// through the opener alone, they answer as the local files do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfindexer.h"
#include "support/remotescheme.h"
#include "support/testsupport.h"
#include "support/vcfcache_fixtures.h"

namespace plx {
namespace {

using ::testing::HasSubstr;
using namespace testsupport;
using namespace vcfcachetest;

class RemoteVcf : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { text_ = new std::string(generateVcf(2026, 600, 0.01)); }
    static void TearDownTestSuite() { delete text_; }

    static std::string* text_;
    TempDir dir;
};

std::string* RemoteVcf::text_ = nullptr;

TEST_F(RemoteVcf, RegionQueriesAnswerAsTheLocalFile) {
    REQUIRE_AVAILABLE(haveTools(), "bcftools, bgzip or tabix is missing");
    const std::string gz = dir.file("calls.vcf.gz");
    writeFile(dir.file("calls.vcf"), *text_);
    ASSERT_TRUE(compressAndIndex(dir.file("calls.vcf"), gz));
    const std::vector<OracleRecord> records = oracleRecords(gz);
    // The plain file with an .idx of each kind.
    for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
        const std::string plain = dir.file("plain" + std::to_string(type) + ".vcf");
        writeFile(plain, *text_);
        writeIdx(plain, *text_, type);
    }
    RemoteScheme scheme(dir.path);
    for (const char* name : {"calls.vcf.gz", "plain1.vcf", "plain2.vcf"}) {
        SCOPED_TRACE(name);
        const int before = scheme.reads();
        std::mt19937 rng(9);
        VCFCache cache(RemoteScheme::url(name).c_str());
        sweepAll(cache, records, rng, &gz);
        EXPECT_GT(cache.statistics().seeks, 0u);
        // The data and its index at least.
        EXPECT_GE(scheme.reads() - before, 2);
        // A worker's copy reads the same remote file.
        VCFCache copy(cache);
        sweepAll(copy, records, rng, nullptr);
    }
    EXPECT_EQ(scheme.writes(), 0);
}

// An index beside a remote file can neither be missing quietly nor be
// written there.
TEST_F(RemoteVcf, MissingIndexIsAnErrorAndNothingIsWritten) {
    writeFile(dir.file("bare.vcf"), *text_);
    writeFile(dir.file("stale.vcf"), *text_);
    writeIdx(dir.file("stale.vcf"), *text_, LinearIndex::kLinear);
    writeFile(dir.file("stale.vcf"), *text_ + dataLine("chrD", 900, "A", "G", "."));
    RemoteScheme scheme(dir.path);
    const std::string bare = RemoteScheme::url("bare.vcf");
    const std::string stale = RemoteScheme::url("stale.vcf");

    testing::internal::CaptureStderr();
    EXPECT_THAT(errorOf([&] { VCFCache cache(bare.c_str()); }),
                HasSubstr("Missing index for vcf file " + bare));
    // The index's recorded size is held to the remote object's.
    EXPECT_THAT(errorOf([&] { VCFCache cache(stale.c_str()); }),
                HasSubstr("Failed to load index for " + stale));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("File size mismatch in index header " + stale + ".idx"));
    EXPECT_THAT(errorOf([&] { indexVcfFile(bare.c_str(), nullptr, nullptr); }),
                HasSubstr("Cannot write an index beside remote file " + bare));
    EXPECT_EQ(scheme.writes(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("bare.vcf.idx")));
    EXPECT_FALSE(std::filesystem::exists("testremote:"));
}

}  // namespace
}  // namespace plx
