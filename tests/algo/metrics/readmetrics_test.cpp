// The header line every metrics report starts with: the driver's command line
// and the algo's own arguments, without the credentials URLs may carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/metrics/alignmentstat.h"
#include "algo/metrics/gcbias.h"
#include "algo/metrics/insertsize.h"
#include "algo/metrics/meanqualitybycycle.h"
#include "algo/metrics/qualdistribution.h"
#include "metricstestreads.h"
#include "support/commit.h"

namespace plx {

namespace {

using namespace metricstest;

template <class X>
std::string headerOf(AlgoRun& run, std::vector<std::string> args) {
    args.push_back(run.reportPath());
    run.build<X>(args)->done();
    testsupport::commitOutputs();
    return testsupport::lines(run.report()).at(0);
}

TEST(MetricsHeader, CredentialsInTheCommandLineAreRedacted) {
    const std::string driverPart =
        "driver -r https://user:secret@example.org/ref.fa -i https://example.org/x.bam?sig=secret";
    struct Case {
        std::string algoPart;
        std::string (*header)(AlgoRun&, std::vector<std::string>);
        std::vector<std::string> args;
    };
    AlgoRun summaryDir;
    const std::string summary = summaryDir.dir.file("summary.txt");
    const Case cases[] = {
        {"AlignmentStat --adapter_seq AAAAAAAAAAAAAAAA", headerOf<AlignmentStat>,
         {"AlignmentStat", "--adapter_seq", "AAAAAAAAAAAAAAAA"}},
        {"MeanQualityByCycle", headerOf<MeanQualityByCycle>, {"MeanQualityByCycle"}},
        {"QualDistribution", headerOf<QualDistribution>, {"QualDistribution"}},
        {"InsertSizeMetricAlgo", headerOf<InsertSizeMetricAlgo>, {"InsertSizeMetricAlgo"}},
        {"GCBias --summary " + summary, headerOf<GCBias>, {"GCBias", "--summary", summary}},
    };
    for (const Case& c : cases) {
        AlgoRun run;
        run.context.commandLine = driverPart;
        const std::string header = c.header(run, c.args);
        EXPECT_EQ(header.find("secret"), std::string::npos) << header;
        EXPECT_EQ(header.rfind("#PlenarixCommandLine: driver -r https://", 0), 0u) << header;
        EXPECT_NE(header.find("***"), std::string::npos) << header;
        EXPECT_NE(header.find(" --algo " + c.algoPart + " " + run.reportPath()), std::string::npos)
            << header;
    }
}

}  // namespace

}  // namespace plx
