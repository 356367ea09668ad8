// Driver runs with several outputs, each written over earlier files at every
// output name: a run held before its commit and then signalled leaves every
// earlier file as it was, a complete run replaces them all, and runs
// signalled at times spread over their course leave each run's outputs all
// earlier or all new, with nothing hidden beside them.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driverdata.h"
#include "support/cnvcoverage.h"
#include "support/testsupport.h"
#include "support/varcaldata.h"

namespace plx {

namespace {

using namespace drivertest;
using Clock = std::chrono::steady_clock;

// None of these runs reads an input sequentially once it has begun to write:
// VCF and BAM inputs are read by seeking through their indexes, tables,
// targets and tranches while the run is set up. A scripted algo in the same
// run holds it instead, on a named pipe that it reads to the end: in close,
// while the other algos finish their outputs beside it, or in the first
// step at or past a locus ("contig:locus"), in the middle of the traversal.
const char kHoldScript[] = R"(class Hold:
    def __init__(self, context, pipe, where):
        self.pipe = pipe
        self.where = where

    def wait(self):
        with open(self.pipe) as f:
            f.read()

    def open(self):
        pass

    def engine(self, context):
        return Engine(self, context)

    def accumulate(self, value):
        pass

    def close(self):
        if self.where == "close":
            self.wait()


class Engine:
    def __init__(self, hold, context):
        self.hold = hold
        self.context = context

    def start(self):
        pass

    def step(self, start, end):
        contig, _, locus = self.hold.where.partition(":")
        if locus and self.context.contig[0] == contig and end > int(locus):
            self.hold.wait()

    def stop(self):
        return None
)";

// The words of text, split at blanks.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The rows' inputs, made once per test program: the driver's data set with
// a platform in its read groups and a few known sites, a planted call set
// and its recalibration, and the coverage set with its panel of normals.
class Inputs {
  public:
    static Inputs& get() {
        static Inputs inputs;
        return inputs;
    }

    std::string file(const std::string& name) const { return dir.file(name); }

    // VarCal's options on the planted call set, without its outputs.
    std::string varCalArgs() const {
        return "-t 2 -r " + calls.dir.file("ref.fa") + " --algo VarCal --vcf " + calls.calls +
               " --resource " + calls.truth +
               " --resource_param truth,known=false,training=true,truth=true,prior=15"
               " --resource " +
               calls.known +
               " --resource_param dbsnp,known=true,training=false,truth=false,prior=2"
               " --annotation QD --annotation FS --srand 5";
    }

    // The CNV algo on the coverage set, without its mode and outputs.
    std::string cnvArgs() const {
        return "-t 2 -r " + DriverData::get().file("ref.fa") + " --algo CNV --target " +
               coverage.targets + " --target_padding 0";
    }

    testsupport::TempDir dir;
    testsupport::PlantedCallSet calls{1000};
    testsupport::CnvCoverageSet coverage;
    bool ok = false;

  private:
    Inputs() { ok = make(); }

    bool make() {
        writeFile(file("hold.py"), kHoldScript);
        writeFile(file("known.vcf"),
                  "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=120000>\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                  "chr1\t1000\t.\tA\tC\t50\tPASS\t.\nchr1\t5000\t.\tG\tT\t50\tPASS\t.\n"
                  "chr1\t20000\t.\tC\tA\t50\tPASS\t.\n");
        const std::string in = quote(DriverData::get().file("in.bam"));
        const std::string here = "cd " + quote(dir.path) + " && ";
        if (testsupport::run(here +
                             "bgzip -f known.vcf && tabix -p vcf known.vcf.gz"
                             // QualCal needs the platform of the reads.
                             " && samtools view -H " +
                             in +
                             " | sed 's/SM:sampleA/&\tPL:ILLUMINA/' > pl.sam"
                             " && samtools reheader pl.sam " +
                             in + " > pl.bam && samtools index pl.bam") != 0) {
            ADD_FAILURE() << "making pl.bam or known.vcf.gz failed";
            return false;
        }
        // What ApplyVarCal and the CNV call read: a recalibration and a panel.
        for (const std::string& args :
             {varCalArgs() + " --tranches_file recal.tranches recal.vcf.gz",
              cnvArgs() + " --coverage " + coverage.normals + " --create_pon pon.h5"}) {
            if (testsupport::run(here + quote(DRIVER) + " " + args + " 2>input.err") != 0) {
                ADD_FAILURE() << args << ":\n" << readFile(file("input.err"));
                return false;
            }
        }
        return true;
    }
};

#define REQUIRE_INPUTS()                                                                         \
    do {                                                                                         \
        REQUIRE_DRIVER_DATA();                                                                   \
        for (const char* tool : {"bcftools", "bgzip", "tabix", "h5dump"}) REQUIRE_PROGRAM(tool); \
        ASSERT_TRUE(Inputs::get().ok) << "making the inputs failed";                             \
    } while (0)

// One multi-output run: its arguments and every file it writes, indexes
// included, in its directory.
struct Row {
    const char* name;
    int signo;  // held rows alternate SIGINT and SIGTERM
    std::string (*args)();
    std::vector<std::string> outputs;
    // Where the hold script waits, and the outputs whose parts are on disk
    // then (empty: all of them).
    const char* hold;
    std::vector<std::string> heldParts;
};

const std::vector<std::string> kDumpedPanel = {"out.seg.pon_inverse.txt",
                                               "out.seg.pon_reduced_counts.txt",
                                               "out.seg.pon_reduced_counts_inverse.txt",
                                               "out.seg.pon_singular.txt",
                                               "out.seg.pon_targetVar.txt",
                                               "out.seg.pon_targetFactor.txt",
                                               "out.seg.pon_logNormTargetList.txt",
                                               "out.seg.pon_rawTargetList.txt",
                                               "out.seg.pon_targetList.txt"};

std::vector<std::string> cnvCallOutputs() {
    std::vector<std::string> out = {"out.seg", "out.seg.targetWeights", "out.seg.tn.tsv"};
    out.insert(out.end(), kDumpedPanel.begin(), kDumpedPanel.end());
    return out;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"VarCal",
         SIGINT,
         [] {
             return Inputs::get().varCalArgs() +
                    " --tranches_file out.tranches --plot_file out.plot out.recal.vcf.gz";
         },
         {"out.recal.vcf.gz", "out.recal.vcf.gz.tbi", "out.tranches", "out.plot"},
         "close",
         {}},
        // Shards of 10 kb: part of the output is merged when the run is held.
        {"ApplyVarCal",
         SIGTERM,
         [] {
             const Inputs& in = Inputs::get();
             return "-t 2 --traverse_param 10000 -r " + in.calls.dir.file("ref.fa") +
                    " --algo ApplyVarCal --vcf " + in.calls.calls + " --recal " +
                    in.file("recal.vcf.gz") + " --tranches_file " + in.file("recal.tranches") +
                    " --sensitivity 99 out.vcf.gz";
         },
         {"out.vcf.gz", "out.vcf.gz.tbi"},
         "chr1:30000",
         {"out.vcf.gz"}},
        {"CNV --create_pon",
         SIGINT,
         [] {
             const Inputs& in = Inputs::get();
             return in.cnvArgs() + " --coverage " + in.coverage.normals + " --create_pon pon.h5";
         },
         {"pon.h5", "pon.h5.targetWeights"},
         "close",
         {}},
        // The panel's dump is written while the algo is set up.
        {"CNV call",
         SIGTERM,
         [] {
             const Inputs& in = Inputs::get();
             return in.cnvArgs() + " --coverage " + in.coverage.tumour + " --nperm 100 --pon " +
                    in.file("pon.h5") + " --dump_pon out.seg";
         },
         cnvCallOutputs(),
         "close",
         {}},
        {"Rivavozeze VCF and gVCF",
         SIGINT,
         [] {
             return "-t 2 -r " + DriverData::get().file("ref.fa") + " -i " +
                    DriverData::get().file("in.bam") +
                    " --interval chr1:1-40000,chr2:1-30000 --algo Rivavozeze out.vcf.gz"
                    " --algo Rivavozeze --emit_mode gvcf out.g.vcf.gz";
         },
         {"out.vcf.gz", "out.vcf.gz.tbi", "out.g.vcf.gz", "out.g.vcf.gz.tbi"},
         "chr2:10000",
         {"out.vcf.gz", "out.g.vcf.gz"}},
        {"QualCal with metrics",
         SIGTERM,
         [] {
             const Inputs& in = Inputs::get();
             return "-t 2 -r " + DriverData::get().file("ref.fa") + " -i " + in.file("pl.bam") +
                    " --algo QualCal -k " + in.file("known.vcf.gz") +
                    " recal.table --algo AlignmentStat aln.txt --algo InsertSizeMetricAlgo is.txt";
         },
         {"recal.table", "aln.txt", "is.txt"},
         "close",
         {}},
    };
    return table;
}

const Row& row(const std::string& name) {
    for (const Row& r : rows()) {
        if (r.name == name) return r;
    }
    throw std::logic_error("no row " + name);
}

// The earlier file at an output's name.
std::string earlier(const std::string& output) {
    return "earlier " + output + "\n";
}

// A fresh directory holding the earlier file of every output.
void plantEarlier(const std::string& dir, const std::vector<std::string>& outputs) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const std::string& output : outputs) writeFile(dir + "/" + output, earlier(output));
}

// Every name in dir, hidden ones included, sorted, one a line.
std::string listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    return text;
}

std::string listingOf(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    return text;
}

// The output a hidden part stands for: ".out.part12-3ab.tranches" is
// out.tranches's, ".c.vcf.part12-3ab.gz.tbi" c.vcf.gz.tbi's. Empty for a
// name that is no part.
std::string partTarget(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return "";
    const size_t at = name.rfind(".part");
    if (at == std::string::npos || at == 0) return "";
    const size_t rest = name.find('.', at + 5);
    return name.substr(1, at - 1) + (rest == std::string::npos ? "" : name.substr(rest));
}

// What a complete output holds, read back by the tools: a VCF's text
// without the header's dates (bcftools), every record its index finds
// (tabix), a panel's datasets (h5dump), else its bytes. False when the tool
// cannot read it.
bool contentOf(const std::string& dir, const std::string& output, std::string* content) {
    const auto endsWith = [&](const char* suffix) {
        const std::string s = suffix;
        return output.size() >= s.size() &&
               output.compare(output.size() - s.size(), s.size(), s) == 0;
    };
    std::string command;
    if (endsWith(".vcf.gz")) {
        command = "bcftools view --no-version " + quote(output);
    } else if (endsWith(".tbi")) {
        const std::string data = quote(output.substr(0, output.size() - 4));
        command = "tabix -l " + data + " && for c in $(tabix -l " + data + "); do tabix " + data +
                  " \"$c\" || exit 1; done";
    } else if (endsWith(".h5")) {
        command = "h5dump " + quote(output);
    } else {
        *content = readFile(dir + "/" + output);
        return true;
    }
    int status = -1;
    const std::string text =
        capture("cd " + quote(dir) + " && (" + command + ") 2>/dev/null", &status);
    content->clear();
    for (const std::string& line : testsupport::lines(text)) {
        if (line.find("Date=") == std::string::npos) *content += line + "\n";
    }
    return status == 0;
}

struct Reference {
    std::map<std::string, std::string> content;  // by output
    double seconds = 0;                          // how long the run took
};

// Waits at most seconds for pid, then kills it: false then.
bool waitForEnd(pid_t pid, double seconds, int* status) {
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    for (;;) {
        const pid_t got = ::waitpid(pid, status, WNOHANG);
        if (got == pid) return true;
        if (got < 0 || Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
    return false;
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The row's run in root/name; its wait status, false when it did not end.
bool runToEnd(const Row& r, const std::string& root, const std::string& name, int* status,
              double* seconds = nullptr) {
    const Clock::time_point begun = Clock::now();
    const pid_t pid = startDriver(root + "/" + name, words(r.args()), root + "/" + name + ".err");
    if (pid < 0) return false;
    const bool ended = waitForEnd(pid, 600, status);
    if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    return ended;
}

// The row's run in an empty directory root/reference: it writes every
// output and nothing else, each one readable. ref is left empty when not.
void referenceRun(const Row& r, const std::string& root, Reference* ref) {
    const std::string dir = root + "/reference";
    std::filesystem::create_directories(dir);
    int status = 0;
    ASSERT_TRUE(runToEnd(r, root, "reference", &status, &ref->seconds));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "\n"
                                                               << readFile(root + "/reference.err");
    ASSERT_EQ(listing(dir), listingOf(r.outputs));
    for (const std::string& output : r.outputs) {
        EXPECT_TRUE(contentOf(dir, output, &ref->content[output])) << output;
    }
}

enum class Found { kEarlier, kNew, kNeither };

Found classify(const std::string& dir, const std::string& output, const Reference& ref) {
    if (readFile(dir + "/" + output) == earlier(output)) return Found::kEarlier;
    std::string content;
    if (contentOf(dir, output, &content) && content == ref.content.at(output)) return Found::kNew;
    return Found::kNeither;
}

// The row held before its commit on a named pipe, with the parts of its
// outputs on disk, then signalled: it ends by the signal, and its
// directory is as it was, every earlier file byte for byte.
void expectHeldRunKeepsEveryEarlierFile(const Row& r, const std::string& root) {
    const std::string dir = root + "/held";
    plantEarlier(dir, r.outputs);
    const std::string before = listing(dir);
    const std::string fifo = root + "/hold.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read-write: the open does not wait for the reader, and the pipe stays
    // open for writing while the script waits for the rest.
    const int pipe = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    const std::string some = "some of it\n";
    ASSERT_EQ(::write(pipe, some.data(), some.size()), ssize_t(some.size()));

    std::vector<std::string> args = words(r.args());
    for (const std::string& a :
         {std::string("--algo"), std::string("Python"), Inputs::get().file("hold.py"),
          std::string("Hold"), fifo, std::string(r.hold)}) {
        args.push_back(a);
    }
    const std::string errPath = root + "/held.err";
    const pid_t pid = startDriver(dir, args, errPath);
    ASSERT_GT(pid, 0);

    // Held: the script has read what was written, and each output has its
    // part on disk (or, wrongly, something new under its final name).
    const std::vector<std::string>& parts = r.heldParts.empty() ? r.outputs : r.heldParts;
    std::vector<std::string> missing = parts, inPlace;
    bool held = false, endedEarly = false;
    int status = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(300);
    while (!held && Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            endedEarly = true;
            break;
        }
        int unread = 1;
        if (::ioctl(pipe, FIONREAD, &unread) != 0) break;
        std::vector<std::string> partsOnDisk;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            partsOnDisk.push_back(partTarget(entry.path().filename().string()));
        missing.clear();
        inPlace.clear();
        for (const std::string& output : parts) {
            if (std::find(partsOnDisk.begin(), partsOnDisk.end(), output) != partsOnDisk.end())
                continue;
            missing.push_back(output);
            if (readFile(dir + "/" + output) != earlier(output)) inPlace.push_back(output);
        }
        held = unread == 0 && missing.size() == inPlace.size();
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (endedEarly) {
        ::close(pipe);
        ::unlink(fifo.c_str());
        FAIL() << "the run ended before it was held: " << describe(status) << "\n"
               << readFile(errPath);
    }
    if (!held) {
        std::string names;
        for (const std::string& output : missing) names += " " + output;
        ADD_FAILURE() << "the run was not held in time; no part of" << names;
    }
    // An output written under its final name before the commit.
    for (const std::string& output : inPlace) ADD_FAILURE() << output << " has no part";

    ASSERT_EQ(::kill(pid, r.signo), 0);
    const bool ended = waitForEnd(pid, 120, &status);
    ::close(pipe);
    ::unlink(fifo.c_str());
    ASSERT_TRUE(ended) << "the run went on after the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.signo) << describe(status) << "\n"
                                                                    << readFile(errPath);
    for (const std::string& output : r.outputs) {
        // Compared as a truth value: a clobbered file may be long.
        EXPECT_TRUE(readFile(dir + "/" + output) == earlier(output)) << output << " changed";
    }
    EXPECT_EQ(listing(dir), before);
    EXPECT_EQ(hiddenNames(root), "");
}

// The row run to its end over earlier files: exit 0, and every output is
// the reference run's, nothing else left.
void expectCompleteRunReplacesEveryEarlierFile(const Row& r, const std::string& root,
                                               const Reference& ref) {
    const std::string dir = root + "/complete";
    plantEarlier(dir, r.outputs);
    int status = 0;
    ASSERT_TRUE(runToEnd(r, root, "complete", &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "\n"
                                                               << readFile(root + "/complete.err");
    EXPECT_EQ(listing(dir), listingOf(r.outputs));
    for (const std::string& output : r.outputs) {
        SCOPED_TRACE(output);
        EXPECT_FALSE(readFile(dir + "/" + output) == earlier(output));
        std::string content;
        EXPECT_TRUE(contentOf(dir, output, &content));
        EXPECT_TRUE(sameText(content, ref.content.at(output)));
    }
}

TEST(HeldRuns, SignalledBeforeTheCommitTheyKeepEveryEarlierFileAndCompleteTheyReplaceAll) {
    REQUIRE_INPUTS();
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.name);
        testsupport::TempDir root;
        Reference ref;
        referenceRun(r, root.path, &ref);
        if (ref.content.empty()) continue;
        expectHeldRunKeepsEveryEarlierFile(r, root.path);
        expectCompleteRunReplacesEveryEarlierFile(r, root.path, ref);
    }
}

// Runs signalled after delays spread from just after their start to past
// their usual end: whatever the outcome, each run's outputs are all the
// earlier files or all new, exit 0 means all new, and nothing hidden is
// left.
TEST(SignalledRuns, AtAnyMomentEachRunsOutputsAreAllEarlierOrAllNew) {
    REQUIRE_INPUTS();
    for (const char* name : {"VarCal", "CNV call", "Rivavozeze VCF and gVCF"}) {
        const Row& r = row(name);
        SCOPED_TRACE(r.name);
        testsupport::TempDir root;
        Reference ref;
        referenceRun(r, root.path, &ref);
        if (ref.content.empty()) continue;
        for (int k = 0; k < 6; ++k) {
            const double delay = ref.seconds * (0.05 + 0.25 * k);
            const int signo = k % 2 ? SIGTERM : SIGINT;
            SCOPED_TRACE("signal " + std::to_string(signo) + " after " + std::to_string(delay) +
                         " s");
            const std::string run = "run" + std::to_string(k);
            const std::string dir = root.path + "/" + run;
            plantEarlier(dir, r.outputs);
            const pid_t pid = startDriver(dir, words(r.args()), dir + ".err");
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            ::kill(pid, signo);
            int status = 0;
            ASSERT_TRUE(waitForEnd(pid, 120, &status)) << "the run went on after the signal";
            std::map<Found, std::vector<std::string>> found;
            for (const std::string& output : r.outputs)
                found[classify(dir, output, ref)].push_back(output);
            const bool allNew = found[Found::kNew].size() == r.outputs.size();
            const bool allEarlier = found[Found::kEarlier].size() == r.outputs.size();
            if (WIFEXITED(status)) {
                EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(dir + ".err");
                EXPECT_TRUE(allNew);
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo)
                    << describe(status) << "\n"
                    << readFile(dir + ".err");
                EXPECT_TRUE(allNew || allEarlier);
            }
            for (const std::string& output : found[Found::kNeither])
                ADD_FAILURE() << output << " is neither the earlier file nor the new one";
            if (!allNew && !allEarlier) {
                for (const std::string& output : found[Found::kNew])
                    ADD_FAILURE() << output << " is new beside earlier files";
            }
            EXPECT_EQ(listing(dir), listingOf(r.outputs));
        }
    }
}

}  // namespace

}  // namespace plx
