// QualCal's read-group registration on a hand-made merged header: read groups
// without PL are skipped with a warning, and a header with no read group to
// count is an error rather than an empty table.
#include "algo/qcal/qualcal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "support/testsupport.h"

namespace plx {

namespace {

struct Context {
    Context() {
        testsupport::writeFile(dir.file("ref.fa"), ">c\nACGTACGT\n");
        testsupport::writeFile(dir.file("ref.fa.fai"), "c\t8\t3\t8\t9\n");
        reference = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
        header.contigs = {Contig{"c", 0, 8}};
        header.contigIndex = {{"c", 0}};
        cache.mergedHeader = &header;
        context.reads = &cache;
        context.reference = reference.get();
    }
    ~Context() { cache.mergedHeader = nullptr; }

    void addGroup(const std::string& id, const char* pl, const char* pu) {
        ReadGroupInfo group;
        group.id = id;
        if (pl) group.tags["PL"] = pl;
        if (pu) group.tags["PU"] = pu;
        group.index = int32_t(header.readGroups.size());
        header.readGroups.push_back(group);
    }

    // Builds the algo with an output in dir; the error text, empty on success.
    std::string build(std::unique_ptr<QualCal>& algo) {
        std::string out = dir.file("t.txt");
        std::vector<char*> argv = {const_cast<char*>("QualCal"), out.data()};
        optind = 1;
        return testsupport::errorOf(
            [&] { algo = std::make_unique<QualCal>(&context, int(argv.size()), argv.data()); });
    }

    testsupport::TempDir dir;
    std::unique_ptr<FAHandle> reference;
    MergedBamHeader header;
    ReadCache cache;
    AlgoContext context;
};

TEST(QualCalReadGroups, WithoutPlatformSkippedAndNoneToCountIsAnError) {
    std::unique_ptr<QualCal> algo;
    {
        Context c;
        EXPECT_EQ(c.build(algo), "QualCal: No read group in input bam files");
    }
    {
        Context c;
        c.addGroup("a", nullptr, "u1");
        c.addGroup("b", nullptr, nullptr);
        EXPECT_EQ(c.build(algo),
                  "QualCal: No read group in input bam files has platform information (PL)");
    }
    Context c;
    c.addGroup("a", "ILLUMINA", "u1");
    c.addGroup("b", nullptr, "u2");
    c.addGroup("c", "ILLUMINA", "u1");
    testing::internal::CaptureStderr();
    ASSERT_EQ(c.build(algo), "(no error)");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "QualCal: No platform information for read group b, ignored\n"),
              std::string::npos);
    // a and c share their PU: one counted read group; b has none.
    ASSERT_EQ(algo->recalCounts.groups.size(), 1u);
    auto engine = algo->createEngine(&c.context);
    EXPECT_EQ(static_cast<QualCal::Engine*>(engine.get())->groupMap,
              (std::vector<int32_t>{0, -1, 0}));
    algo->destroyEngine(std::move(engine));
}

}  // namespace

}  // namespace plx
