// The assembly probe on the simulated 30x BAM: each haplotype source recalls
// the planted variants after normalisation, every haplotype spans its
// window, and the results do not depend on the thread count. The harness
// itself is proved by the oracle source of planted haplotypes, and by
// sources that must fail its checks.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "assemblyprobe.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::TempDir;

// The do-while wrapper makes the checks a single statement that takes a semicolon.
#define REQUIRE_PROBE_TOOLS()          \
    do {                               \
        REQUIRE_PROGRAM("python3");    \
        REQUIRE_PROGRAM("dwgsim");     \
        REQUIRE_PROGRAM("bwa");        \
        REQUIRE_SAMTOOLS();            \
        REQUIRE_PROGRAM("bcftools");   \
    } while (0)

// The generated data, once per process.
const std::string& dataDir() {
    // Declared before dir, whose initialiser writes to it. A failed generation is remembered too:
    // later calls do not try again, but each adds the failure to the test that asked.
    static std::string error;
    static const std::string dir = probeDataDir(&error);
    if (dir.empty()) ADD_FAILURE() << error;
    return dir;
}

// The number of 300-base windows of the simulated genome (60 kb).
constexpr size_t kWindows = 200;

struct ProbeCase {
    const char* name;
    // Takes the planted variants because the oracle needs them; the assembler entries ignore them.
    std::function<HaplotypeSource(const std::vector<PlantedVariant>&)> make;
    // Least recall of planted SNPs and of indels up to 50 bases.
    double snpRecall, indelRecall;
};

// The oracle must recall everything. Its thresholds of 1.0 also switch on the check for extra
// events in the test below.
const ProbeCase kSources[] = {
    {"Planted", [](const std::vector<PlantedVariant>& v) { return plantedHaplotypeSource(v); },
     1.0, 1.0},
    {"SingleGraphAssembler", [](const std::vector<PlantedVariant>&) { return singleGraphAssemblerSource(); },
     0.95, 0.90},
    {"MultiKmerAssembler", [](const std::vector<PlantedVariant>&) { return multiKmerAssemblerSource(); },
     0.95, 0.90},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* out) {
    *out << c.name;
}

class AssemblyProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(AssemblyProbeTest, RecallsPlantedVariantsWithSpanningHaplotypesOnAnyThreadCount) {
    REQUIRE_PROBE_TOOLS();
    const std::string dir = dataDir();
    ASSERT_FALSE(dir.empty());
    const ProbeCase& c = GetParam();
    const HaplotypeSource source = c.make(loadPlantedVariants(dir + "/truth.vcf"));

    // The defaults mean one thread and no minimum depth, so every window is kept and the count can
    // be compared with kWindows.
    ProbeOptions options;
    const ProbeRun one = runAssemblyProbe(dir + "/reads.bam", dir + "/ref.fa", source, options);
    options.threads = 4;
    const ProbeRun four = runAssemblyProbe(dir + "/reads.bam", dir + "/ref.fa", source, options);

    ASSERT_EQ(one.windows.size(), kWindows);
    EXPECT_EQ(one.spanFailures(), std::vector<std::string>{});
    // Comparing inside EXPECT_TRUE keeps a failure to the short message, where EXPECT_EQ would
    // print both reports.
    EXPECT_TRUE(one.report() == four.report()) << "1 and 4 threads differ";
    double depth = 0;
    for (const ProbeWindowResult& w : one.windows) depth += w.depth;
    EXPECT_GT(depth / kWindows, 20.0);

    TempDir work;
    const ProbeRecall recall =
        measureRecall(one.eventsVCF(), dir + "/truth.vcf", dir + "/ref.fa", work.path);
    // The generator plants SNPs and indels of 1-50 bases only.
    EXPECT_GT(recall.snps.truth, 100);
    // Recall is 1.0 when there are no truth records, so without these lower counts an empty truth
    // set would pass the recall checks below.
    EXPECT_GT(recall.indels.truth, 50);
    EXPECT_EQ(recall.indelLengths[3].truth, 0);
    EXPECT_GE(recall.snps.recall(), c.snpRecall) << recall.summary();
    EXPECT_GE(recall.indels.recall(), c.indelRecall) << recall.summary();
    std::printf("%s\n%s", c.name, recall.summary().c_str());
    // Only a source held to perfect recall must also be free of events that were not planted; the
    // assemblers may report some.
    if (c.snpRecall == 1.0 && c.indelRecall == 1.0) {
        EXPECT_EQ(recall.extraEvents, 0) << recall.summary();
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, AssemblyProbeTest, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the names in kSources must keep to them.
                             return std::string(info.param.name);
                         });

// Sources whose faults the probe must report.
TEST(AssemblyProbeHarnessTest, ReportsHaplotypesThatDoNotSpanTheirWindow) {
    REQUIRE_PROBE_TOOLS();
    const std::string dir = dataDir();
    ASSERT_FALSE(dir.empty());
    struct Case {
        const char* what;
        int32_t startShift, lengthCut;
    };
    for (const Case& k : {Case{"starts late", 1, 1}, Case{"ends early", 0, 1}}) {
        SCOPED_TRACE(k.what);
        // In window 300-600, the late start gives 299M at 301, which reaches 600 but has no soft
        // clip before it. The early end gives 299M at 300, which stops at 599 while the location
        // still says 600. Both must fail spansWindow.
        const HaplotypeSource source = [k](const ProbeWindow& win, AssemblyResultSet& set) {
            set.add(&win.reference);
            Haplotype h;
            h.bases = win.reference.bases + k.startShift;
            h.length = win.reference.length - uint64_t(k.lengthCut);
            h.location = win.reference.location;
            h.location.start += k.startShift;
            h.cigar.assign(1, cigarElement(uint32_t(h.length), kCigarMatch));
            set.add(&h);
        };
        const ProbeRun run = runAssemblyProbe(dir + "/reads.bam", dir + "/ref.fa", source, {});
        const std::vector<std::string> failures = run.spanFailures();
        // Each window holds the reference, which passes, and one faulty haplotype, so exactly one
        // failure per window is due.
        ASSERT_EQ(failures.size(), kWindows);
        // Failures come in genome order, so index 1 belongs to the second window. Searching
        // backwards from position 0 tests for a prefix.
        EXPECT_EQ(failures[1].rfind("chrA:300-600: haplotype at chrA:", 0), 0u) << failures[1];
        EXPECT_NE(failures[1].find("does not span the window"), std::string::npos);
    }
}

TEST(AssemblyProbeHarnessTest, ReferenceAloneRecallsNothing) {
    REQUIRE_PROBE_TOOLS();
    const std::string dir = dataDir();
    ASSERT_FALSE(dir.empty());
    const HaplotypeSource source = [](const ProbeWindow& win, AssemblyResultSet& set) {
        // The reference aligned to itself carries no variant, so any recall found here would come
        // from the harness and not from the source.
        set.add(&win.reference);
    };
    const ProbeRun run = runAssemblyProbe(dir + "/reads.bam", dir + "/ref.fa", source, {});
    EXPECT_EQ(run.spanFailures(), std::vector<std::string>{});
    TempDir work;
    const ProbeRecall recall =
        measureRecall(run.eventsVCF(), dir + "/truth.vcf", dir + "/ref.fa", work.path);
    EXPECT_EQ(recall.snps.found + recall.indels.found, 0);
    // Every truth record must turn up as missed, and the check after it makes sure there were
    // some.
    EXPECT_EQ(recall.missed.size(), size_t(recall.snps.truth + recall.indels.truth));
    EXPECT_GT(recall.missed.size(), 0u);
}

}  // namespace
}  // namespace plx
