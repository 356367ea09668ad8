// The algos' outputs written under parts and staged, one row per writer: an
// earlier file under each output name stays byte for byte until the run's
// commit, which replaces it; a run that fails before the commit leaves it
// as it was and nothing beside it. Data written in place into a pipe still
// has its index staged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/dedup/dupmetrics.h"
#include "algo/dedup/zorar.h"
#include "algo/qcal/alignqualbase.h"
#include "algo/qcal/plotfile.h"
#include "algo/qcal/tablefile.h"
#include "algo/rivavozeze/hapbamwriter.h"
#include "algo/rnasplit/rnasplit.h"
#include "algo/tncnv/acnvmodeller.h"
#include "algo/tncnv/hetsite.h"
#include "base/cleanup.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfsort.h"
#include "readdata/vcf/vcfwriter.h"
#include "support/bam_fixtures.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::TempDir;

// The reads of small.bam, a reference only the constructors look at, and
// an empty score file of its contigs, as a run gives them to an algo.
struct RunInputs {
    TempDir dir;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    std::unique_ptr<FAHandle> reference;
    AlgoContext context;
    std::string score;

    RunInputs() {
        testsupport::writeFile(dir.file("ref.fa"), ">chrA\nACGTACGTAC\n");
        testsupport::writeFile(dir.file("ref.fa.fai"), "chrA\t10\t6\t10\t11\n");
        reference = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
        input = openBAMHandle(bamtest::smallBam().c_str(), nullptr, true);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
        context.reads = cache.get();
        context.reference = reference.get();
        context.commandLine = "driver";
        const std::string text = dir.file("score.txt");
        testsupport::writeFile(
            text, "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
        score = dir.file("score.txt.gz");
        sortVcfFiles("test", cache->mergedHeader->contigs, {text}, score.c_str(), dir.path, nullptr,
                     nullptr);
        testsupport::commitOutputs();
    }

    template <class X>
    std::unique_ptr<X> build(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;
        return std::make_unique<X>(&context, int(args.size()), argv.data());
    }
};

struct Writer {
    const char* what;
    std::vector<std::string> outputs;  // in the output directory
    // Writes them into the directory as the algo's done phase does.
    std::function<void(RunInputs&, const std::string&)> write;
    // Named pipes in the directory that the writer writes into, in place.
    std::vector<std::string> pipes = {};
};

std::vector<Writer> writers() {
    auto zorarNames = [](RunInputs& in, const std::string& out) {
        in.build<Zorar>({"Zorar", "--output_dup_read_name", "--score_info", in.score, out})->done();
    };
    // Without segments, one sample of each global parameter.
    auto modeller = [](const std::string& prefix) {
        AllelicFraction model;
        ACNVModeller m({}, &model, 1, 0, 1, 0);
        for (std::vector<double>* samples :
             {&m.alleleFraction.meanBiasSamples, &m.alleleFraction.biasVarianceSamples,
              &m.alleleFraction.outlierProbabilitySamples, &m.copyRatio.varianceSamples,
              &m.copyRatio.outlierProbabilitySamples}) {
            *samples = {0.5};
        }
        m.writeOutputs(prefix, "T");
    };
    return {
        {"Zorar metrics",
         {"m.txt"},
         [](RunInputs&, const std::string& d) { writeZorarMetrics({}, {}, d + "/m.txt", 0, "x"); }},
        {"Zorar partial metrics",
         {"p.txt"},
         [](RunInputs&, const std::string& d) {
             writeZorarMetrics({}, {}, d + "/p.txt", kZorarPartialRunMode, "x");
         }},
        {"Zorar duplicate names",
         {"names.txt"},
         [=](RunInputs& in, const std::string& d) { zorarNames(in, d + "/names.txt"); }},
        {"Zorar duplicate names, compressed",
         {"names.txt.gz"},
         [=](RunInputs& in, const std::string& d) { zorarNames(in, d + "/names.txt.gz"); }},
        // LMDB's single file without a lock file: nothing else appears.
        {"Zorar duplicate-name store",
         {"names.db"},
         [=](RunInputs& in, const std::string& d) { zorarNames(in, d + "/names.db"); }},
        {"RNASplitReadsAtJunction histograms",
         {"reads.txt", "splices.txt"},
         [](RunInputs& in, const std::string& d) {
             in.build<RNASplitReadsAtJunction>({"RNASplitReadsAtJunction", "--reads_hist",
                                                d + "/reads.txt", "--splices_hist",
                                                d + "/splices.txt", d + "/split.bam"})
                 ->done();
         }},
        {"QualCal table",
         {"t.txt"},
         [](RunInputs&, const std::string& d) {
             AlignQualBase counts;
             counts.getRGId("rg1", nullptr, "ILLUMINA");
             writeRecalTable(counts, d + "/t.txt", false);
         }},
        {"QualCal partial table",
         {"t.bin"},
         [](RunInputs&, const std::string& d) {
             AlignQualBase counts;
             counts.getRGId("rg1", nullptr, "ILLUMINA");
             writeRecalTable(counts, d + "/t.bin", true);
         }},
        {"QualCal plot",
         {"plot.csv"},
         [](RunInputs&, const std::string& d) { writePlotFile(d + "/plot.csv", {}); }},
        {"haplotype BAM and its index",
         {"hap.bam", "hap.bam.bai"},
         [](RunInputs&, const std::string& d) {
             HapBamWriter bam(bamtest::makeHeader({{"chr1", 1000}}).release(), {});
             bam.open(d + "/hap.bam");
             bam.close();
         }},
        {"TNcnv het sites",
         {"x_tumor.het"},
         [](RunInputs&, const std::string& d) {
             if (const int err = writeHetSites(d + "/x_tumor.het", {{"chr1", 9, 5, 5}}))
                 throw std::runtime_error(std::strerror(err));
         }},
        {"TNcnv segments and parameters",
         {"x.seg", "x.af.param", "x.cr.param"},
         [=](RunInputs&, const std::string& d) { modeller(d + "/x"); }},
        {"VCF index beside a pipe",
         {"out.vcf.idx"},
         [](RunInputs&, const std::string& d) {
             VCFHeader header;
             header.addDefinition("contig", "chrA", "length", "10",
                                  static_cast<const char*>(nullptr));
             VCFWriter vcf("test");
             vcf.open((d + "/out.vcf").c_str());
             vcf.setContigs({{"chrA", 0, 10}});
             vcf.writeHeader(header);
             vcf.close();
         },
         {"out.vcf"}},
        {"haplotype BAM index beside a pipe",
         {"hap.bam.bai"},
         [](RunInputs&, const std::string& d) {
             HapBamWriter bam(bamtest::makeHeader({{"chr1", 1000}}).release(), {});
             bam.open(d + "/hap.bam");
             bam.close();
         },
         {"hap.bam"}},
    };
}

// Makes the named pipes and holds them open for reading, so that a writer
// opens and fills them without waiting; what it writes is never read.
class Pipes {
  public:
    Pipes(const std::string& dir, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            const std::string path = dir + "/" + name;
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            fds_.push_back(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            EXPECT_GE(fds_.back(), 0) << path;
        }
    }
    ~Pipes() {
        for (const int fd : fds_) ::close(fd);
    }
    Pipes(const Pipes&) = delete;
    Pipes& operator=(const Pipes&) = delete;

  private:
    std::vector<int> fds_;
};

using testsupport::listing;

// Runs run in a child process, which ends as a failed run does; its exit
// status, or -1.
int inChild(const std::function<int()>& run) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) _exit(run());
    int status = -1;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(StagedOutputs, EarlierFilesStayUntilTheCommitAndAfterAFailedRun) {
    RunInputs in;
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.what);
        TempDir out;
        for (const std::string& name : w.outputs)
            testsupport::writeFile(out.file(name), "earlier " + name);
        auto unchanged = [&] {
            for (const std::string& name : w.outputs)
                EXPECT_EQ(testsupport::readFile(out.file(name)), "earlier " + name) << name;
        };
        const Pipes pipes(out.path, w.pipes);
        std::vector<std::string> names = w.outputs;
        names.insert(names.end(), w.pipes.begin(), w.pipes.end());
        std::sort(names.begin(), names.end());

        // A run that fails after the writer finished removes its parts.
        const int status = inChild([&] {
            testing::internal::CaptureStderr();
            try {
                w.write(in, out.path);
            } catch (const std::exception&) {
                return 1;
            }
            removeEverythingCreated();
            return 0;
        });
        EXPECT_EQ(status, 0);
        unchanged();
        EXPECT_EQ(listing(out.path), names);

        // Done with, the outputs are staged: the commit gives them their names.
        testing::internal::CaptureStderr();
        w.write(in, out.path);
        testing::internal::GetCapturedStderr();
        unchanged();
        testsupport::commitOutputs();
        for (const std::string& name : w.outputs)
            EXPECT_NE(testsupport::readFile(out.file(name)), "earlier " + name) << name;
        EXPECT_EQ(listing(out.path), names);
    }
}

}  // namespace
}  // namespace plx
