#include "algo/algo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

using namespace testsupport;

namespace {

// An algo that records which builder made it.
template <int Which>
class MarkedAlgo : public Algo {
  public:
    MarkedAlgo(AlgoContext* context, int argc, char** argv) : Algo(context, argv[0]) {
        (void)argc;
        ++constructed;
    }
    void processResult(const Shard*, std::unique_ptr<Result>) override {}
    std::unique_ptr<Engine> createEngine(AlgoContext*) override { return nullptr; }

    static inline int constructed = 0;
};

class PlainEngine : public Algo::Engine {
  public:
    using Algo::Engine::Engine;
    void processReads(uint32_t, uint32_t) override {}
    std::unique_ptr<Algo::Result> endRegion() override { return nullptr; }
};

// Removes test registrations so that no builder outlives its test.
struct Unregister {
    std::vector<std::string> names;
    ~Unregister() {
        for (const std::string& n : names) algoRegistry().erase(n);
    }
};

std::unique_ptr<Algo> create(AlgoContext* context, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return createAlgo(context, int(argv.size()), argv.data());
}

}  // namespace

// A second builder under one name replaces the first, which is then never
// called; lookup is exact and case-sensitive; the builder's tag reaches the
// algo; an unknown name is reported and gives no algo.
TEST(AlgoRegistryTest, ReplacementLookupAndTags) {
    Unregister cleanup{{"TestTwice", "TestHidden"}};
    MarkedAlgo<1>::constructed = MarkedAlgo<2>::constructed = 0;
    TemplateAlgoBuilder<MarkedAlgo<1>> first("TestTwice", "First");
    TemplateAlgoBuilder<MarkedAlgo<2>> second("TestTwice", "Second");
    TemplateAlgoBuilder<MarkedAlgo<1>> hidden("TestHidden", "__INTERNAL__");

    AlgoContext context;
    auto algo = create(&context, {"TestTwice", "x"});
    ASSERT_NE(algo, nullptr);
    EXPECT_EQ(MarkedAlgo<1>::constructed, 0);
    EXPECT_EQ(MarkedAlgo<2>::constructed, 1);
    EXPECT_EQ(algo->name, "TestTwice");
    EXPECT_EQ(algo->groupTag, "Second");
    EXPECT_EQ(algo->context, &context);

    // Hidden from listings, but built when named.
    EXPECT_FALSE(algoRegistry().at("TestHidden")->isListed());
    auto hiddenAlgo = create(&context, {"TestHidden"});
    ASSERT_NE(hiddenAlgo, nullptr);
    EXPECT_EQ(hiddenAlgo->groupTag, "__INTERNAL__");

    testing::internal::CaptureStderr();
    EXPECT_EQ(create(&context, {"testtwice"}), nullptr);
    EXPECT_EQ(create(&context, {"NoSuchAlgo", "out.bam"}), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unknown algo testtwice\nUnknown algo NoSuchAlgo\n");
}

TEST(AlgoRegistryTest, ListingFollowsTheTag) {
    Unregister cleanup{{"TestTagA", "TestTagB", "TestTagC", "TestTagD"}};
    TemplateAlgoBuilder<MarkedAlgo<1>> a("TestTagA", nullptr);
    TemplateAlgoBuilder<MarkedAlgo<1>> b("TestTagB", "");
    TemplateAlgoBuilder<MarkedAlgo<1>> c("TestTagC", "Metrics_");
    TemplateAlgoBuilder<MarkedAlgo<1>> d("TestTagD", "_Private");
    EXPECT_TRUE(a.isListed());
    EXPECT_TRUE(b.isListed());
    EXPECT_TRUE(c.isListed());
    EXPECT_FALSE(d.isListed());
    // The shipped algos are in the registry before main.
    ASSERT_TRUE(algoRegistry().count("ReadWriter"));
    EXPECT_TRUE(algoRegistry().at("ReadWriter")->isListed());
}

TEST(AlgoTest, SupportedModeCheck) {
    struct Case {
        int32_t mask;
        int32_t mode;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {1 << 0, 0, nullptr},
        {1 << 0 | 1 << 1, 1, nullptr},
        {1 << 0, 1, "Error: Algo Probe does not support sharded traversal mode"},
        {1 << 0 | 1 << 1, 2, "Error: Algo Probe does not support non-traversal mode"},
        {1 << 1, 0, "Error: Algo Probe does not support traversal mode"},
        {1 << 0, 5, "Error: Algo Probe unknown mode 5"},
        {1 << 0, -1, "Error: Algo Probe unknown mode -1"},
        // Bit (mode mod 32) decides, also for modes beyond the known ones.
        {1 << 1, 33, nullptr},
    };
    for (const Case& c : cases) {
        AlgoContext context;
        context.mode = c.mode;
        std::string arg = "Probe";
        char* argv[] = {arg.data()};
        MarkedAlgo<3> algo(&context, 1, argv);
        algo.supportedModes = c.mask;
        const std::string expected = c.error ? c.error : "(no error)";
        EXPECT_EQ(errorOf([&] { algo.init(); }), expected) << c.mask << " " << c.mode;
        if (c.error) {
            EXPECT_THROW(algo.init(), std::runtime_error);
        }
    }
}

// Per-shard names: "_<seq>" before the kept suffix; in the run's temporary
// directory (the owning algo's) a new file with six unique characters,
// readable by the owner only; without one the bare name, nothing created.
TEST(AlgoTest, EngineTempfileNaming) {
    TempDir dir;
    AlgoContext runContext;
    runContext.tempDir = dir.path;
    std::string arg = "Probe";
    char* argv[] = {arg.data()};
    MarkedAlgo<3> algo(&runContext, 1, argv);
    AlgoContext walkerContext = runContext;
    PlainEngine engine(&walkerContext, &algo);

    walkerContext.shard.seq = 3;
    const std::string bam = engine.tempfile("/data/out.bam", 0);
    ASSERT_EQ(bam.size(), dir.path.size() + std::string("/out.bam_3_XXXXXX").size()) << bam;
    EXPECT_EQ(bam.substr(0, dir.path.size() + 11), dir.path + "/out.bam_3_");
    struct stat st {};
    ASSERT_EQ(::stat(bam.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    walkerContext.shard.seq = 12;
    const std::string vcf = engine.tempfile("/data/out.vcf.gz", 7);
    EXPECT_EQ(vcf.substr(0, dir.path.size() + 8), dir.path + "/out_12_");
    EXPECT_EQ(vcf.substr(vcf.size() - 7), ".vcf.gz");
    EXPECT_TRUE(std::filesystem::exists(vcf));
    EXPECT_NE(engine.tempfile("/data/out.vcf.gz", 7), vcf);  // unique each time

    runContext.tempDir.clear();
    EXPECT_EQ(engine.tempfile("/data/out.vcf.gz", 7), "/data/out_12.vcf.gz");
    walkerContext.shard.seq = 3;
    EXPECT_EQ(engine.tempfile("out.bam", 0), "out.bam_3");
    EXPECT_FALSE(std::filesystem::exists("out.bam_3"));
}

// A temporary file that cannot be created is an error, not a silent reuse
// of the output's name.
TEST(AlgoTest, TempfileFailureIsReported) {
    TempDir dir;
    const std::string missing = dir.file("absent");
    EXPECT_THROW(Algo::tempfile(missing, "/data/out.bam", 4), std::runtime_error);
    EXPECT_THROW(Algo::tempfile(dir.path, "/data/.bam", 4), std::runtime_error);
    EXPECT_EQ(Algo::tempfile("", "/data/out.bam", 4), "/data/out.bam");
}

}  // namespace plx
