// ApplyVarCal on hand-written recalibration and tranches files: option and
// model messages, help, the FILTER decision at the tranche boundaries, the
// lookup of a record's recalibration record by position and END, the INFO
// copy, the record rewrite over several shards and steps, and the header.
#include "algo/varcal/applyvarcal.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/fahandle.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;
using testsupport::TempDir;
using testsupport::writeFile;

// The contig length is repeated as text in both VCF headers and in the index row that Fixture
// writes, so changing it here means changing it there too. A VCF that gives chr1 another length is
// refused, as the case with length 99 shows.
constexpr int kLength = 1000;

// Has no command line of its own, which the test on where command lines land depends on. It
// declares neither END, VQSLOD nor culprit, so when those turn up in an output header they came
// from the recalibration file.
const char kInputHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=1000>\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// Its INFO definitions and its VarCal command line are expected again in merged output headers, so
// an edit here also changes the expected lists of the header tests.
const char kRecalHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
    "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">\n"
    "##INFO=<ID=culprit,Number=1,Type=String,Description=\"Worst annotation\">\n"
    "##contig=<ID=chr1,length=1000>\n"
    "##PlenarixCommandLine.VarCal=<ID=VarCal,Version=\"1.0\",Date=\"x\",CommandLine=\"v\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Rows in descending target order: name, target, minVQSLod.
struct TrancheRow {
    // Goes to the filterName column, and comes back as the FILTER value of records that fall in
    // the tranche.
    std::string name;
    // A percentage, written with two decimals. A model keeps the tranche only if this is at least
    // its sensitivity: a target of 99 stays for 95 and is dropped for 99.5.
    double target;
    // The lowest score that still belongs to the tranche, written with four decimals. Boundary
    // cases must therefore not need a finer threshold than 0.0001.
    double lod;
};

// Walks the rows backwards, so tests can list tranches in the order a loaded model holds them
// while the file gets the opposite order. With no rows the text is just the two comment lines and
// the column line, which is how the tests get a file without tranches.
std::string tranchesText(const std::vector<TrancheRow>& rows, const char* model = "SNP") {
    std::string text =
        "# Variant quality score tranches file\n# Version number 5\n"
        "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,"
        "model,accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";
    // The file lists ascending targets.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        // Must hold the longest name a test uses, 255 characters, plus the numbers. A longer line
        // would be cut by snprintf and lose its newline, joining it to the next row.
        char line[1024];
        std::snprintf(line, sizeof line, "%.2f,1,1,2.0,2.0,%.4f,%s,%s,10,10,1.0\n", it->target,
                      it->lod, it->name.c_str(), model);
        text += line;
    }
    return text;
}

// A 1000-base reference; VCFs bgzipped and indexed beside it.
struct Fixture {
    // Declared first and so destroyed last, after the contexts and the reference that was opened
    // from a file inside it.
    TempDir dir;
    // The contexts hold only a raw pointer to this, so the fixture has to outlive each algo built
    // from it.
    std::unique_ptr<FAHandle> reference;
    // A deque because appending leaves the addresses of existing elements valid. make hands the
    // address of one context to the algo and run later appends another; a vector could move the
    // first and leave the algo with a dangling pointer.
    std::deque<AlgoContext> contexts;

    Fixture() {
        const std::string fasta = dir.file("ref.fa");
        writeFile(fasta, ">chr1\n" + std::string(kLength, 'A') + "\n");
        // The index is written by hand, so it must describe the FASTA exactly: 1000 bases, the
        // first at byte 6 after the six bytes of the name line, and 1000 bases in lines of 1001
        // bytes with the newline.
        writeFile(fasta + ".fai", "chr1\t1000\t6\t1000\t1001\n");
        reference = std::make_unique<FAHandle>(fasta.c_str());
    }

    // Lines must come sorted by position within a contig, since tabix refuses to index others. The
    // name becomes part of a file name in the shared directory, so using one twice in a fixture
    // replaces the earlier file, as the force flags allow. The path returned is that of the
    // compressed file.
    std::string vcf(const std::string& name, const std::vector<std::string>& lines,
                    const std::string& header) {
        std::string text = header;
        for (const std::string& line : lines) text += line + "\n";
        writeFile(dir.file(name + ".vcf"), text);
        // A failed command is recorded without ending the test, because the fatal assertions of
        // GoogleTest cannot be used in a function that returns a value.
        EXPECT_EQ(
            testsupport::run("cd " + quote(dir.path) + " && bgzip -f " + quote(name + ".vcf") +
                             " && tabix -f -p vcf " + quote(name + ".vcf.gz")),
            0);
        return dir.file(name + ".vcf.gz");
    }

    std::string tranches(const std::string& name, const std::vector<TrancheRow>& rows,
                         const char* model = "SNP") {
        writeFile(dir.file(name), tranchesText(rows, model));
        return dir.file(name);
    }

    // Copied into the context by make, so a test that wants another command line has to set it
    // before calling make.
    std::string commandLine = "driver -r ref.fa";

    // Builds an argument vector as main would get it. The arguments are taken by value because
    // getopt needs writable strings, and both they and the pointers to them end with this call.
    std::unique_ptr<ApplyVarCal> make(std::vector<std::string> args, bool withReference = true,
                                      int mode = kModeTraversal) {
        // The program name goes in before the pointers are collected; inserting afterwards could
        // move the strings and leave the pointers stale.
        args.insert(args.begin(), "ApplyVarCal");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // argv ends with a null pointer by convention, but the count passed below comes from args
        // and leaves it out.
        argv.push_back(nullptr);
        AlgoContext& c = contexts.emplace_back();
        c.mode = mode;
        c.commandLine = commandLine;
        if (withReference) c.reference = reference.get();
        // getopt keeps its position in globals. Without the reset, the second algo built in a
        // process would start scanning where the first one stopped.
        optind = 1;
        // Stops getopt from printing its own complaint about a bad option, which would otherwise
        // land in the captured standard error and break the cases that expect no log.
        opterr = 0;
        return std::make_unique<ApplyVarCal>(&c, int(args.size()), argv.data());
    }

    // init, then chr1 in shards of shardSize walked in steps of step, each
    // shard merged, then done; the output's text.
    std::string run(ApplyVarCal& algo, uint32_t shardSize = 300, uint32_t step = 70) {
        // The order matters: init first, then a copy of the algo's context for the engine, so that
        // the shard fields set below change the copy and not the context the algo holds.
        algo.init();
        AlgoContext& c = contexts.emplace_back(*algo.context);
        auto engine = algo.createEngine(&c);
        int seq = 0;
        // With the defaults the shards are 0 to 300, 300 to 600, 600 to 900 and 900 to 1000,
        // numbered from 0 in the order they are merged. The last one is clipped to the contig
        // length.
        for (uint32_t from = 0; from < kLength; from += shardSize) {
            c.shard.contig = "chr1";
            c.shard.start = from;
            c.shard.end = std::min<uint32_t>(from + shardSize, kLength);
            c.shard.seq = seq++;
            engine->beginRegion();
            // Ranges are half open and follow each other without a gap. In the first shard they
            // are 0 to 70, 70 to 140 and so on, with a short last one from 280 to 300.
            for (uint32_t s = c.shard.start; s < c.shard.end; s += step)
                engine->processReads(s, std::min(s + step, c.shard.end));
            // The region is closed and its result merged before the next beginRegion, so one
            // engine serves the shards one after another.
            algo.processResult(&c.shard, engine->endRegion());
        }
        // The engine goes before the algo finishes its output, while the context it was given is
        // still alive in the deque.
        engine.reset();
        algo.done();
        // The output is read back by its path, so it has to be committed first.
        testsupport::commitOutputs();
        return testsupport::readFile(algo.outputPath);
    }
};

// Goes ahead of the first call of vcf, which shells out to both programs. Tests that never write a
// VCF leave it out.
#define REQUIRE_HTSLIB()      \
    REQUIRE_PROGRAM("bgzip"); \
    REQUIRE_PROGRAM("tabix")

// The data lines of a VCF text.
std::vector<std::string> dataLines(const std::string& text) {
    // Keeps the order of the file, so comparing the result with a list also checks that records
    // come out sorted and only once.
    std::vector<std::string> out;
    for (const std::string& line : testsupport::lines(text)) {
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

// The counterpart of dataLines: keeps the column line as well, so the last element of a complete
// header is the one that starts with #CHROM.
std::vector<std::string> headerLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : testsupport::lines(text)) {
        if (!line.empty() && line[0] == '#') out.push_back(line);
    }
    return out;
}

// Whether every line of log ends with the matching line of expected: the
// catalogue may put its prefix before a formatted message.
bool sameLines(const std::string& log, const std::string& expected) {
    // The line counts have to agree as well, so an additional warning makes the comparison fail
    // even when the expected lines are all there.
    const auto got = testsupport::lines(log);
    const auto want = testsupport::lines(expected);
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        // The length test comes first because the sizes are unsigned: with a shorter logged line
        // the subtraction would wrap to a huge offset.
        if (got[i].size() < want[i].size() ||
            got[i].compare(got[i].size() - want[i].size(), want[i].size(), want[i]) != 0)
            return false;
    }
    return true;
}

// The error text and what the call printed on standard error.
std::pair<std::string, std::string> errorAndLog(const std::function<void()>& f) {
    // GoogleTest allows one capture of standard error at a time, so this must not be called inside
    // another. The call's result is stored in a variable first, which makes sure that the function
    // has run before the captured text is fetched.
    testing::internal::CaptureStderr();
    const std::string what = testsupport::errorOf(f);
    return {what, testing::internal::GetCapturedStderr()};
}

// Each row builds an algo and compares two channels separately: the text of the exception and what
// was printed. The refusal of a model is split over both, with a general message thrown and the
// reason for it logged.
TEST(ApplyVarCalOptions, ParameterAndModelMessages) {
    REQUIRE_HTSLIB();
    Fixture run;
    const std::string in = run.vcf("in", {}, kInputHeader);
    // Same contig name as the reference but 99 bases instead of 1000, so only the length can cause
    // the refusal.
    const std::string other = run.vcf("other", {},
                                      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=99>\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    // The header fits the reference, and the first record does too, so only chr9 in the second
    // record can raise the error.
    const std::string undeclared =
        run.vcf("undeclared",
                {"chr1\t10\t.\tA\tG\t50\t.\t.\tGT\t0/1", "chr9\t10\t.\tA\tG\t50\t.\t.\tGT\t0/1"},
                kInputHeader);
    const std::string out = run.dir.file("out.vcf");
    // This test creates neither of these files. The rows that expect success with them show that
    // building an algo checks the parameters but does not need the files to be there.
    const std::vector<std::string> files = {"--recal", "r.vcf.gz", "--tranches_file", "t"};
    // Makes the arguments for a single model given by separate options. The output path goes last
    // because it is the positional argument.
    const auto plain = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"--vcf", in};
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        return args;
    };
    // Makes the arguments for models given as lists, one --vqsr_model option for each, in the
    // order that the models are later held.
    const auto lists = [&](std::vector<std::string> models) {
        std::vector<std::string> args = {"--vcf", in};
        for (const std::string& m : models) {
            args.push_back("--vqsr_model");
            args.push_back(m);
        }
        args.push_back(out);
        return args;
    };
    // The call set named again as its recalibration file, directly or by a link.
    const std::string link = run.dir.file("link.vcf");
    // The link has a name of its own, so a comparison of path texts would miss that it leads to
    // the call set. The row using it expects the message to show the link's path, not its target.
    ASSERT_EQ(::symlink(in.c_str(), link.c_str()), 0);
    const std::string itself = "ApplyVarCal: the --vcf file " + in + " is the --recal file ";
    const std::string snp = "var_type=SNP,recal=r,tranches_file=t";
    const std::string indel = "var_type=INDEL,recal=r,tranches_file=t";
    struct Case {
        std::vector<std::string> args;
        // Compared as the end of the thrown text, so a prefix from the catalogue does not matter.
        std::string error;  // "" when the algo is built
        std::string log;    // printed on standard error; "*": not checked
        // Comes last with a default, so that only the row about the missing reference has to
        // mention it.
        bool reference = true;
    };
    // Both ends of the sensitivity range are accepted, 0 and 100, while -1 and 100.5 are refused.
    // An option that lacks its value gets the same message as an unknown one. Variant types are
    // compared without regard to case, so SNP and snp are duplicates, while BOTH conflicts with
    // INDEL because it covers indels too. Models for SNP and INDEL side by side are fine.
    const std::vector<Case> cases = {
        {{"--bogus"}, "ApplyVarCal: unknown option", ""},
        {{"--vcf"}, "ApplyVarCal: unknown option", ""},
        {{"--vcf", in}, "ApplyVarCal: missing output file", ""},
        {{"--vcf", in, "a", "b"}, "ApplyVarCal: extra argument after output", ""},
        {{"--vcf", in, out}, "ApplyVarCal: missing reference", "", false},
        {{out}, "ApplyVarCal: missing input vcf file", ""},
        {{"--vcf", other, out},
         "ApplyVarCal: Contigs in vcf " + other + " are not compatible with reference", "*"},
        // Records on a contig that neither the header nor the reference has.
        {{"--vcf", undeclared, out},
         "ApplyVarCal: Contigs in vcf " + undeclared + " are not compatible with reference",
         "Contig chr9 from the vcf file " + undeclared + " is not present in the reference\n"},
        {plain({"--sensitivity", "100.5"}), "ApplyVarCal: Failed to parse recal model\n",
         "ApplyVarCal: sensitivity val 100.5 is out of range [0.000000, 100.000000]\n"},
        {plain({"--sensitivity", "-1"}), "ApplyVarCal: Failed to parse recal model\n",
         "ApplyVarCal: sensitivity val -1 is out of range [0.000000, 100.000000]\n"},
        {plain({"--sensitivity", "high"}), "ApplyVarCal: Failed to parse recal model\n",
         "ApplyVarCal: Invalid sensitivity value high\n"},
        {plain({"--sensitivity", "0"}), "", ""},
        {plain({"--sensitivity", "100"}), "", ""},
        {plain({"--var_type", "MNP"}), "ApplyVarCal: Failed to parse recal model\n",
         "ApplyVarCal: Invalid var_type value MNP\n"},
        {plain({"--vqslod_cutoff", "low"}), "ApplyVarCal: Failed to parse recal model\n",
         "ApplyVarCal: Invalid vqslod_cutoff value low\n"},
        // Every failing key is reported, in key order.
        {plain({"--vqslod_cutoff", "x", "--sensitivity", "y"}),
         "ApplyVarCal: Failed to parse recal model\n",
         "ApplyVarCal: Invalid sensitivity value y\nApplyVarCal: Invalid vqslod_cutoff value x\n"},
        {{"--vcf", in, "--tranches_file", "t", out}, "ApplyVarCal: Failed to parse recal model\n",
         "ApplyVarCal: Missing param recal\n"},
        {{"--vcf", in, "--recal", "r", out}, "ApplyVarCal: Failed to parse recal model\n",
         "ApplyVarCal: Missing param tranches_file\n"},
        {lists({snp + ",sensitivity=99,colour=red"}),
         "ApplyVarCal: Failed to parse recal model \"" + snp + ",sensitivity=99,colour=red\"\n",
         "recal_mode: Unknown param colour\n"},
        {lists({"recal=r,tranches_file=t"}),
         "ApplyVarCal: Failed to parse recal model \"recal=r,tranches_file=t\"\n",
         "recal_mode: Missing param var_type\n"},
        {lists({snp, indel}), "", ""},
        {{"--vcf", in, "--recal", in, "--tranches_file", "t", out},
         itself + in + ": a call set is never its own recalibration file\n", ""},
        {lists({snp, "var_type=INDEL,recal=" + link + ",tranches_file=t"}),
         itself + link + ": a call set is never its own recalibration file\n", ""},
        {lists({snp, "var_type=snp,recal=r,tranches_file=t"}),
         "ApplyVarCal: Duplicated vqsr model for var_type snp\n", ""},
        {lists({"var_type=BOTH,recal=r,tranches_file=t", indel}),
         "ApplyVarCal: vqsr model for var_type INDEL is conflicting with some other vqsr model "
         "var_type BOTH\n",
         ""},
        {[&] {
             // Puts a separate model option in front of a model list. The mix is refused as a
             // whole, since it would be unclear which model the separate option is for.
             auto a = lists({snp});
             a.insert(a.begin(), {"--sensitivity", "99"});
             return a;
         }(),
         "ApplyVarCal: --vqsr_model and other options in [var_type, recal, tranches_file, "
         "sensitivity, vqslod_cutoff] are exclusive\n",
         ""},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += " " + a;
        SCOPED_TRACE(joined);
        std::unique_ptr<ApplyVarCal> algo;
        // The algo is assigned to a variable outside the lambda, so that it outlives the call and
        // a successful build can be checked below.
        const auto [what, log] = errorAndLog([&] { algo = run.make(c.args, c.reference); });
        if (c.error.empty()) {
            EXPECT_EQ(what, "(no error)");
            EXPECT_TRUE(algo);
        } else {
            // Formatted messages may carry the catalogue's prefix.
            EXPECT_TRUE(what.size() >= c.error.size() &&
                        what.compare(what.size() - c.error.size(), c.error.size(), c.error) == 0)
                << what;
        }
        // The contig mismatch row skips the log and pins only the thrown text.
        if (c.log != "*") {
            EXPECT_TRUE(sameLines(log, c.log)) << log;
        }
    }

    // The model lists' names keep the var_type text as written; the plain
    // model is named by the algo and is a SNP model by default.
    auto two = run.make(lists({"var_type=snp,recal=r,tranches_file=t,vqslod_cutoff=1.5", indel}));
    // Fatal on a mismatch, because the lines below index the list.
    ASSERT_EQ(two->models.size(), 2u);
    EXPECT_EQ(two->models[0]->name, "vqsl_model_snp");
    // The type is held as a number, 1 for SNP and 2 for INDEL, and the lower-case spelling gives
    // the same number although the name above keeps it.
    EXPECT_EQ(two->models[0]->varType, 1);
    EXPECT_EQ(two->models[0]->vqslodCutoff, 1.5);
    EXPECT_EQ(two->models[1]->name, "vqsl_model_INDEL");
    EXPECT_EQ(two->models[1]->varType, 2);
    auto one = run.make(plain({"--sensitivity", "99", "--ignore_input_filters", "a,.,,b",
                               "--ignore_input_filters", "c"}));
    ASSERT_EQ(one->models.size(), 1u);
    EXPECT_EQ(one->models[0]->name, "ApplyVarCal");
    EXPECT_EQ(one->models[0]->varType, 1);
    EXPECT_EQ(one->models[0]->sensitivity, 99.0);
    // With only a sensitivity given the cut-off stays at the marker for unset, which is what tells
    // the two modes apart when the model is loaded.
    EXPECT_EQ(one->models[0]->vqslodCutoff, VqsrModel::kUnset);
    // The two options add up instead of the second replacing the first. The first splits at its
    // commas into four pieces, one a dot and one empty, and the dot is not kept as a name of its
    // own.
    EXPECT_EQ(one->ignoredFilters, (FilterNameSet{"", "a", "b", "c"}));
}

// Uses the model without an algo around it: parseParams first, then load. Conflicts between
// parameters and the cut of the tranche list appear only at load, so parsing has to succeed in
// each row.
TEST(ApplyVarCalOptions, LoadMessages) {
    Fixture run;
    const std::string t = run.tranches("t", {{"T99", 99.0, -2.0}, {"T90", 90.0, 1.0}});
    const std::string empty = run.tranches("empty", {});
    struct Case {
        std::map<std::string, std::string> params;
        bool loads;
        std::string log;
        // How many tranches the model still holds after load, which can be fewer than the file
        // lists.
        size_t tranches;
        // The cut-off after load, which may be a default that no parameter gave.
        double cutoff;
    };
    // A tranche stays when its target is at least the sensitivity: of 99 and 90, a sensitivity of
    // 90 keeps both, 95 keeps one and 99.5 keeps none, which is a warning and not a failure. A
    // cut-off drops no tranche. In the refused row the list is already down to one, so a failed
    // load leaves the model partly filled.
    const std::vector<Case> cases = {
        {{{"sensitivity", "95"}, {"vqslod_cutoff", "1"}},
         false,
         "m: Cannot set both --sensitivity and --vqslod_cutoff\n",
         1,
         1.0},
        {{{"sensitivity", "99.5"}}, true, "Warning: no tranche in the tranches file " + t + "\n",
         0, VqsrModel::kUnset},
        {{{"sensitivity", "90"}}, true, "", 2, VqsrModel::kUnset},
        {{{"sensitivity", "95"}}, true, "", 1, VqsrModel::kUnset},
        // Neither: cut-off mode at 0.
        {{}, true, "", 2, 0.0},
        {{{"vqslod_cutoff", "-3"}}, true, "", 2, -3.0},
    };
    for (const Case& c : cases) {
        VqsrModel model;
        model.name = "m";
        // The row is const, so the parameters common to all rows are added to a copy.
        std::map<std::string, std::string> params = c.params;
        params["var_type"] = "SNP";
        params["recal"] = "";
        params["tranches_file"] = t;
        ASSERT_TRUE(model.parseParams(params));
        testing::internal::CaptureStderr();
        EXPECT_EQ(model.load(), c.loads);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(sameLines(log, c.log)) << log;
        EXPECT_EQ(model.tranches.size(), c.tranches);
        EXPECT_EQ(model.vqslodCutoff, c.cutoff);
    }
    VqsrModel model;
    ASSERT_TRUE(model.parseParams({{"var_type", "SNP"}, {"recal", ""}, {"tranches_file", empty}}));
    testing::internal::CaptureStderr();
    // A file without tranches loads with the same warning as one whose tranches are all below the
    // sensitivity.
    EXPECT_TRUE(model.load());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: no tranche in the tranches file " + empty + "\n");
}

TEST(ApplyVarCalFilter, TrancheBoundariesAndCutOff) {
    Fixture run;
    struct Case {
        double lod;
        const char* filter;
    };
    // Tranches as VarCal reads them back: T[0] the highest target with the
    // lowest threshold.
    VqsrModel ordered;
    // The sensitivity of 0 does two things: it selects the tranche mode, as no parameter at all
    // would mean a cut-off of 0, and it is low enough to keep all three tranches. The file named o
    // is read again further down.
    ASSERT_TRUE(ordered.parseParams({{"var_type", "SNP"},
                                     {"recal", ""},
                                     {"sensitivity", "0"},
                                     {"tranches_file", run.tranches("o", {{"T0", 99.9, -2.0},
                                                                          {"T1", 99.0, 1.0},
                                                                          {"T2", 90.0, 3.0}})}}));
    ASSERT_TRUE(ordered.load());
    // The thresholds are -2, 1 and 3, and each belongs to the tranche above it. From 3 up a score
    // passes, from 1 to below 3 it gets T1, from -2 to below 1 it gets T0, and anything lower gets
    // T0 with a plus sign. T2 never appears, because reaching its threshold means passing. NaN is
    // not at or above any threshold, so it ends with the lowest scores.
    const Case boundaries[] = {
        {3.0, "PASS"},   {100.0, "PASS"}, {2.9999, "T1"}, {1.0, "T1"}, {0.9999, "T0"},
        {-2.0, "T0"},    {-2.0001, "T0+"}, {-INFINITY, "T0+"}, {NAN, "T0+"},
    };
    for (const Case& c : boundaries) EXPECT_EQ(ordered.filterFor(c.lod), c.filter) << c.lod;

    VqsrModel cutoff;
    // Neither a sensitivity nor a cut-off is given, so load sets the cut-off to 0 and the tranche
    // in the file has no say in the decision.
    ASSERT_TRUE(cutoff.parseParams(
        {{"var_type", "SNP"}, {"recal", ""}, {"tranches_file", run.tranches("c", {{"T", 99, 0}})}}));
    ASSERT_TRUE(cutoff.load());
    // The cut-off itself passes. NaN passes too, the opposite of the tranche mode: here a record
    // fails only if its score is below the cut-off, and a comparison with NaN is false.
    const Case cut[] = {{-0.0001, "LOW_VQSLOD"}, {0.0, "PASS"}, {7.0, "PASS"}, {NAN, "PASS"}};
    for (const Case& c : cut) EXPECT_EQ(cutoff.filterFor(c.lod), c.filter) << c.lod;

    // Truth sensitivity with no tranche left: everything passes.
    VqsrModel none;
    // The highest target in the file is 99.90, just under 99.95, so load drops all three tranches.
    ASSERT_TRUE(none.parseParams({{"var_type", "SNP"},
                                  {"recal", ""},
                                  {"sensitivity", "99.95"},
                                  {"tranches_file", run.dir.file("o")}}));
    // Captured only to keep the expected warning out of the test's output; the text is checked in
    // LoadMessages.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(none.load());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(none.tranches.empty());
    EXPECT_EQ(none.filterFor(-100.0), "PASS");
}

TEST(ApplyVarCalHeader, LineIds) {
    // Text inside quotes must not count as a key, and a backslash before a quote must not end the
    // quoted part, so the ID is found even when it follows a description that mentions another.
    // The first ID of a line wins. A line without one, or without angle brackets, gives an empty
    // result, and the final newline is optional.
    const std::pair<const char*, const char*> cases[] = {
        {"##INFO=<ID=DP,Number=1,Type=Integer,Description=\"x\">\n", "DP"},
        {"##FILTER=<Description=\"a, ID=no\",ID=LowQual>\n", "LowQual"},
        {"##INFO=<Description=\"say \\\"hi, ID=no\\\"\",ID=Q>", "Q"},
        {"##FILTER=<ID=>\n", ""},
        {"##FILTER=<Description=\"none\">\n", ""},
        {"##fileformat=VCFv4.2\n", ""},
        {"##INFO=<ID=A,ID=B>\n", "A"},
    };
    for (const auto& [line, id] : cases) EXPECT_EQ(headerLineId(line), id) << line;
}

// Records of one contig through the algo with a SNP and an INDEL model.
TEST(ApplyVarCalRecords, LookupCopyAndRewrite) {
    REQUIRE_HTSLIB();
    Fixture run;
    // All three stay at the sensitivity of 90 used below, with thresholds -5, 0 and 2. So 2.5
    // passes, 1.5 falls in the 90 to 99 tranche, -1 in the 99 to 100 tranche, and -6 gets that
    // name with a plus sign.
    const std::string tranches = run.tranches("t", {{"VQSRTrancheSNP99.00to100.00", 100.0, -5.0},
                                                    {"VQSRTrancheSNP90.00to99.00", 99.0, 0.0},
                                                    {"VQSRTrancheSNP0.00to90.00", 90.0, 2.0}});
    // The INDEL model runs with a cut-off, so failing indels get LOW_VQSLOD and the name TI must
    // not show up in the output.
    const std::string indelTranches = run.tranches("ti", {{"TI", 99.0, 0.0}}, "INDEL");
    // Both models read this one file. A record is found by position and END, where END is the
    // position plus the REF length minus 1: CA at 70 needs 71, and CAGT at 299 needs 302. The
    // alleles here are only placeholders that fit each input record.
    const std::string recal = run.vcf(
        "recal",
        {
            // Position 10: the first record's END differs, the second has no
            // VQSLOD, the third matches.
            "chr1\t10\t.\tN\t<VQSR>\t.\t.\tEND=12;VQSLOD=9;culprit=QD",
            "chr1\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;culprit=QD",
            "chr1\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;POSITIVE_TRAIN_SITE;VQSLOD=1.5;culprit=FS",
            "chr1\t20\t.\tN\t<VQSR>\t.\t.\tEND=20;VQSLOD=-7.25;culprit=MQ",
            "chr1\t30\t.\tN\t<VQSR>\t.\t.\tEND=30;VQSLOD=5;culprit=QD",
            "chr1\t40\t.\tN\t<VQSR>\t.\t.\tEND=40;VQSLOD=-1;culprit=QD",
            "chr1\t50\t.\tN\t<VQSR>\t.\t.\tEND=50;VQSLOD=-1;culprit=QD",
            "chr1\t60\t.\tN\t<VQSR>\t.\t.\tEND=60;VQSLOD=3;culprit=QD",
            "chr1\t70\t.\tN\t<VQSR>\t.\t.\tEND=71;VQSLOD=-3;culprit=SOR",
            "chr1\t80\t.\tN\t<VQSR>\t.\t.\tEND=99;VQSLOD=3;culprit=QD",
            "chr1\t85\t.\tN\t<VQSR>\t.\t.\tEND=87;VQSLOD=3;culprit=QD",
            "chr1\t90\t.\tN\t<VQSR>\t.\t.\tEND=90;VQSLOD=-0.5;culprit=QD",
            "chr1\t100\t.\tN\t<VQSR>\t.\t.\tEND=101;VQSLOD=-0.5;culprit=QD",
            "chr1\t110\t.\tN\t<VQSR>\t.\t.\tEND=111;VQSLOD=0.5;culprit=QD",
            "chr1\t120\t.\tN\t<VQSR>\t.\t.\tEND=120;VQSLOD=-6;culprit=QD",
            "chr1\t130\t.\tN\t<VQSR>\t.\t.\tEND=130;VQSLOD=2.5;culprit=QD",
            "chr1\t140\t.\tN\t<VQSR>\t.\t.\tEND=140;VQSLOD=-2;culprit=QD",
            "chr1\t150\t.\tN\t<VQSR>\t.\t.\tEND=150;VQSLOD=-2;culprit=QD",
            "chr1\t160\t.\tN\t<VQSR>\t.\t.\tEND=160;VQSLOD=-2;culprit=QD",
            "chr1\t299\t.\tN\t<VQSR>\t.\t.\tEND=302;VQSLOD=4;culprit=QD",
            "chr1\t650\t.\tN\t<VQSR>\t.\t.\tEND=650;VQSLOD=-9;culprit=QD",
        },
        kRecalHeader);
    // The variants are sorted by position and each has a position of its own, so a wrong line in
    // the output points to a single rule. Some records stop after INFO, which checks that the
    // sample columns are not needed for the rewrite. The lower-case pass at 150 counts as PASS and
    // is replaced.
    const std::string input = run.vcf(
        "in",
        {
            "chr1\t10\trs1\tA\tG\t50\tPASS\tQD=3;DP=7\tGT\t0/1",
            // Its own VQSLOD wins over the match's.
            "chr1\t20\t.\tC\tT\t50\t.\tVQSLOD=4;QD=1\tGT\t1/1",
            // No recalibration record: FILTER as read, INFO sorted.
            "chr1\t25\t.\tC\tT\t50\tLowQual\tZ=1;A=2;A=3\tGT\t0/1",
            // A FILTER name not ignored: no recalibration.
            "chr1\t30\t.\tC\tT\t50\tLowQual\tQD=2\tGT\t0/1",
            // Ignored names: a failing decision is appended, a passing one
            // keeps them.
            "chr1\t40\t.\tC\tT\t50\tIgn\tQD=2\tGT\t0/1",
            // Nothing to recalibrate: written as read.
            "chr1\t50\t.\tC\t.\t50\t.\tZ=1;A=2\tGT\t0/0",
            "chr1\t55\t.\tC\tC\t50\tPASS\tZ=1\tGT\t0/0",
            "chr1\t57\t.\tC\t\t50\tPASS\tZ=1;A=2",
            "chr1\t60\t.\tC\tT\t50\tIgn;Ign2\tQD=2\tGT\t0/1",
            // An indel (of two alleles, one a substitution) to the INDEL
            // model; END of the deletion from REF.
            "chr1\t70\t.\tCA\tC,TA\t50\tPASS\tQD=2\tGT\t0/1",
            // A structural record: nothing to recalibrate, written as read
            // although a recalibration record has its position and END.
            "chr1\t80\t.\tC\t<DEL>\t50\tPASS\tEND=99\tGT\t0/1",
            // Its own END: kept, and the match is by it.
            "chr1\t85\t.\tC\tT\t50\tPASS\tEND=87\tGT\t0/1",
            "chr1\t90\t.\tC\tCTT\t50\tPASS\t.\tGT\t0/1",
            // A two-base substitution is a SNP record.
            "chr1\t100\t.\tCA\tTG\t50\tPASS\t.\tGT\t0/1",
            "chr1\t110\t.\tCA\tTG\t50\tPASS\t.\tGT\t0/1",
            "chr1\t120\t.\tC\tT\t50\tPASS\t.",
            "chr1\t130\t.\tC\tT\t50\tPASS\t.",
            "chr1\t140\t.\tC\tT\t50\tPASS\t.",
            "chr1\t150\t.\tC\tT\t50\tpass\t.",
            "chr1\t160\t.\tC\tT\t50\tPASS\tEND=160;culprit=mine",
            // Across the first shard's end: written once, by its own shard.
            "chr1\t299\t.\tCAGT\tC\t50\tPASS\t.\tGT\t0/1",
            "chr1\t650\t.\tC\tA\t50\tPASS\t.\tGT\t0/1",
        },
        kInputHeader);
    // One run with the two modes side by side: the SNP model decides by tranches and the INDEL
    // model by a cut-off of 0. Both of the names Ign and Ign2 are ignored for either model.
    auto algo = run.make({"--vcf", input, "--ignore_input_filters", "Ign,Ign2", "--vqsr_model",
                          "var_type=SNP,recal=" + recal + ",tranches_file=" + tranches +
                              ",sensitivity=90",
                          "--vqsr_model",
                          "var_type=INDEL,recal=" + recal + ",tranches_file=" + indelTranches +
                              ",vqslod_cutoff=0",
                          run.dir.file("out.vcf")});
    // The shards of 300 bases put a boundary inside the deletion at 299, whose REF reaches 302.
    // The steps of 70 make the engine carry its place in the files from one call to the next.
    const std::string out = run.run(*algo);
    // Rewritten records have their INFO keys sorted by byte value, so culprit follows the
    // upper-case keys, and of a repeated key the last value stays: A=2;A=3 becomes A=3. Records
    // that are written as read keep Z=1;A=2 in that order. Values the record already had win over
    // those of the match, as with the score at 20 and the culprit at 160, while missing ones and
    // flags are copied in.
    const std::vector<std::string> expected = {
        "chr1\t10\trs1\tA\tG\t50\tVQSRTrancheSNP90.00to99.00\tDP=7;POSITIVE_TRAIN_SITE;QD=3;"
        "VQSLOD=1.5;culprit=FS\tGT\t0/1",
        "chr1\t20\t.\tC\tT\t50\tPASS\tQD=1;VQSLOD=4;culprit=MQ\tGT\t1/1",
        "chr1\t25\t.\tC\tT\t50\tLowQual\tA=3;Z=1\tGT\t0/1",
        "chr1\t30\t.\tC\tT\t50\tLowQual\tQD=2\tGT\t0/1",
        "chr1\t40\t.\tC\tT\t50\tIgn;VQSRTrancheSNP99.00to100.00\tQD=2;VQSLOD=-1;culprit=QD\tGT\t0/1",
        "chr1\t50\t.\tC\t.\t50\t.\tZ=1;A=2\tGT\t0/0",
        "chr1\t55\t.\tC\tC\t50\tPASS\tZ=1\tGT\t0/0",
        "chr1\t57\t.\tC\t\t50\tPASS\tZ=1;A=2",
        "chr1\t60\t.\tC\tT\t50\tIgn;Ign2\tQD=2;VQSLOD=3;culprit=QD\tGT\t0/1",
        "chr1\t70\t.\tCA\tC,TA\t50\tLOW_VQSLOD\tQD=2;VQSLOD=-3;culprit=SOR\tGT\t0/1",
        "chr1\t80\t.\tC\t<DEL>\t50\tPASS\tEND=99\tGT\t0/1",
        "chr1\t85\t.\tC\tT\t50\tPASS\tEND=87;VQSLOD=3;culprit=QD\tGT\t0/1",
        "chr1\t90\t.\tC\tCTT\t50\tLOW_VQSLOD\tVQSLOD=-0.5;culprit=QD\tGT\t0/1",
        "chr1\t100\t.\tCA\tTG\t50\tVQSRTrancheSNP99.00to100.00\tVQSLOD=-0.5;culprit=QD\tGT\t0/1",
        "chr1\t110\t.\tCA\tTG\t50\tVQSRTrancheSNP90.00to99.00\tVQSLOD=0.5;culprit=QD\tGT\t0/1",
        "chr1\t120\t.\tC\tT\t50\tVQSRTrancheSNP99.00to100.00+\tVQSLOD=-6;culprit=QD",
        "chr1\t130\t.\tC\tT\t50\tPASS\tVQSLOD=2.5;culprit=QD",
        "chr1\t140\t.\tC\tT\t50\tVQSRTrancheSNP99.00to100.00\tVQSLOD=-2;culprit=QD",
        "chr1\t150\t.\tC\tT\t50\tVQSRTrancheSNP99.00to100.00\tVQSLOD=-2;culprit=QD",
        "chr1\t160\t.\tC\tT\t50\tVQSRTrancheSNP99.00to100.00\tEND=160;VQSLOD=-2;culprit=mine",
        "chr1\t299\t.\tCAGT\tC\t50\tPASS\tVQSLOD=4;culprit=QD\tGT\t0/1",
        "chr1\t650\t.\tC\tA\t50\tVQSRTrancheSNP99.00to100.00+\tVQSLOD=-9;culprit=QD\tGT\t0/1",
    };
    EXPECT_EQ(dataLines(out), expected);
    std::map<std::string, std::vector<std::string>> stats;
    algo->collectStats(stats);
    // The statistic has to equal the number of bytes in the committed file, headers included.
    EXPECT_EQ(stats["output file size"], std::vector<std::string>{std::to_string(out.size())});

    // One shard in one step gives the same records.
    auto whole = run.make({"--vcf", input, "--ignore_input_filters", "Ign,Ign2", "--vqsr_model",
                           "var_type=SNP,recal=" + recal + ",tranches_file=" + tranches +
                               ",sensitivity=90",
                           "--vqsr_model",
                           "var_type=INDEL,recal=" + recal + ",tranches_file=" + indelTranches +
                               ",vqslod_cutoff=0",
                           run.dir.file("whole.vcf")});
    // A single call over the whole contig must give the same lines, so the result does not depend
    // on how the driver cuts the work.
    EXPECT_EQ(dataLines(run.run(*whole, kLength, kLength)), expected);
}

// Split multi-allelic records share a position and END: each takes the
// recalibration record with its alleles, in whichever order they come; one
// whose alleles none has keeps its FILTER.
TEST(ApplyVarCalRecords, SplitRecordsEachTakeTheirOwn) {
    REQUIRE_HTSLIB();
    Fixture run;
    // The model column of the tranches file says BOTH to go with the variant type given to the
    // algo.
    const std::string tranches = run.tranches("t", {{"T", 99.0, 0.0}}, "BOTH");
    // These records carry real alleles instead of the N and VQSR placeholders. The pairs at 10 and
    // at 20 agree in position and END, so only the alleles can tell them apart.
    const std::string recal = run.vcf("recal",
                                      {
                                          "chr1\t10\t.\tA\tG\t.\t.\tEND=10;VQSLOD=3;culprit=QD",
                                          "chr1\t10\t.\tA\tT\t.\t.\tEND=10;VQSLOD=-3;culprit=FS",
                                          "chr1\t20\t.\tCA\tC\t.\t.\tEND=21;VQSLOD=-2;culprit=QD",
                                          "chr1\t20\t.\tCA\tCAA\t.\t.\tEND=21;VQSLOD=2;culprit=MQ",
                                          "chr1\t30\t.\tG\tA\t.\t.\tEND=30;VQSLOD=5;culprit=QD",
                                          "chr1\t40\t.\tA\tG,T\t.\t.\tEND=40;VQSLOD=1;culprit=QD",
                                      },
                                      kRecalHeader);
    // The pair at 10 comes in the opposite order to the recalibration file, so taking the matches
    // one after another would swap the two scores. At 30 the position and END fit but the ALT is C
    // and not A, and at 40 both ALT alleles have to agree.
    const std::string input = run.vcf("in",
                                      {
                                          "chr1\t10\t.\tA\tT\t50\t.\t.\tGT\t0/1",
                                          "chr1\t10\t.\tA\tG\t50\t.\t.\tGT\t0/1",
                                          "chr1\t20\t.\tCA\tC\t50\t.\t.\tGT\t0/1",
                                          "chr1\t20\t.\tCA\tCAA\t50\t.\t.\tGT\t0/1",
                                          "chr1\t30\t.\tG\tC\t50\t.\t.\tGT\t0/1",
                                          "chr1\t40\t.\tA\tG,T\t50\t.\t.\tGT\t1/2",
                                      },
                                      kInputHeader);
    // One model of type BOTH handles the substitutions and the indels alike, with the separate
    // options instead of a model list.
    auto algo = run.make({"--vcf", input, "--var_type", "BOTH", "--recal", recal, "--tranches_file",
                          tranches, "--vqslod_cutoff", "0", run.dir.file("out.vcf")});
    // With a cut-off of 0 the scores -3 and -2 fail while 3, 2 and 1 pass. The record at 30 found
    // no match and keeps its dots for FILTER and INFO.
    const std::vector<std::string> expected = {
        "chr1\t10\t.\tA\tT\t50\tLOW_VQSLOD\tVQSLOD=-3;culprit=FS\tGT\t0/1",
        "chr1\t10\t.\tA\tG\t50\tPASS\tVQSLOD=3;culprit=QD\tGT\t0/1",
        "chr1\t20\t.\tCA\tC\t50\tLOW_VQSLOD\tVQSLOD=-2;culprit=QD\tGT\t0/1",
        "chr1\t20\t.\tCA\tCAA\t50\tPASS\tVQSLOD=2;culprit=MQ\tGT\t0/1",
        "chr1\t30\t.\tG\tC\t50\t.\t.\tGT\t0/1",
        "chr1\t40\t.\tA\tG,T\t50\tPASS\tVQSLOD=1;culprit=QD\tGT\t1/2",
    };
    EXPECT_EQ(dataLines(run.run(*algo)), expected);
}

// Records the recalibration skipped have no recalibration record and keep
// their FILTER; a recalibration file that none of the records a model
// filters finds (another call set's) is refused.
TEST(ApplyVarCalRecords, RecalibrationFileOfAnotherCallSetIsRefused) {
    REQUIRE_HTSLIB();
    Fixture run;
    const std::string tranches = run.tranches("t", {{"T", 99.0, 0.0}});
    // Only the first two records count for the SNP model: the third is a deletion, and the fourth
    // has a FILTER name that is not ignored. That is where the 2 in the expected message comes
    // from.
    const std::string input = run.vcf("in",
                                      {
                                          "chr1\t10\t.\tA\tG\t50\tPASS\t.\tGT\t0/1",
                                          "chr1\t20\t.\tC\tT\t50\tPASS\t.\tGT\t0/1",
                                          "chr1\t30\t.\tCA\tC\t50\tPASS\t.\tGT\t0/1",
                                          "chr1\t40\t.\tC\tT\t50\tLowQual\t.\tGT\t0/1",
                                      },
                                      kInputHeader);
    // One match is enough for the file to be accepted: in the first case only the record at 20 is
    // found, with -3 below the threshold of 0, and the rest keep their FILTER. In the second, 11
    // is no input position and the record at 20 has END 21 instead of 20. The one at 30 does fit
    // the deletion, but that is not a record of the SNP model, so the count stays at zero.
    const struct {
        const char* what;
        std::vector<std::string> recal;
        std::vector<std::string> filters;  // empty: refused
    } cases[] = {
        {"some records skipped",
         {"chr1\t20\t.\tN\t<VQSR>\t.\t.\tEND=20;VQSLOD=-3;culprit=QD"},
         {"PASS", "T+", "PASS", "LowQual"}},
        // The indel and the filtered record are not the SNP model's.
        {"another call set",
         {"chr1\t11\t.\tN\t<VQSR>\t.\t.\tEND=11;VQSLOD=3;culprit=QD",
          "chr1\t20\t.\tN\t<VQSR>\t.\t.\tEND=21;VQSLOD=3;culprit=QD",
          "chr1\t30\t.\tN\t<VQSR>\t.\t.\tEND=31;VQSLOD=3;culprit=QD"},
         {}},
    };
    // Gives each case its own recalibration and output file; it is raised at its second use, so
    // both names of a case share the number.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string recal = run.vcf("recal" + std::to_string(n), c.recal, kRecalHeader);
        auto algo = run.make({"--vcf", input, "--recal", recal, "--tranches_file", tranches,
                              "--sensitivity", "99", run.dir.file("out" + std::to_string(n++))});
        std::string out;
        // The whole run is wrapped, so the refusal may come at any stage from init to done.
        const std::string what = testsupport::errorOf([&] { out = run.run(*algo); });
        if (c.filters.empty()) {
            EXPECT_NE(what.find("ApplyVarCal: none of the 2 records of var_type SNP in " + input +
                                " has a record in the recalibration file " + recal +
                                " (at its position, with its END and alleles): the file was made from "
                                "another call set"),
                      std::string::npos)
                << what;
            continue;
        }
        EXPECT_EQ(what, "(no error)");
        // FILTER is the seventh column of a VCF line, so index 6 after the split.
        std::vector<std::string> filters;
        for (const std::string& line : dataLines(out))
            filters.push_back(testsupport::splitTabs(line)[6]);
        EXPECT_EQ(filters, c.filters);
    }
}

TEST(ApplyVarCalHeader, MergedTextFirstLinePerId) {
    REQUIRE_HTSLIB();
    Fixture run;
    // A tranche name of 255 characters and an INFO line far longer than a
    // read buffer come through whole.
    const std::string longName(255, 'T');
    const std::string longInfo =
        "##INFO=<ID=LONG,Number=1,Type=String,Description=\"" + std::string(9000, 'x') + "\">";
    // T90 has the highest threshold, so scores from 2.5 up pass and it gets no FILTER line. Its
    // threshold still matters as the upper end of the range described for the tranche before it.
    const std::string tranches =
        run.tranches("t", {{"T100", 100.0, -4.0}, {longName, 99.0, -1.0}, {"T90", 90.0, 2.5}});
    // Used by the model with a cut-off, so the name C must not appear in the merged header.
    const std::string cut = run.tranches("c", {{"C", 99.0, 0.0}});
    // Neither this file nor the input has records. The run still completes, and the output
    // consists of the header alone.
    const std::string recal = run.vcf("recal", {}, kRecalHeader);
    // PASS and VQSLOD are defined here with other descriptions than the algo and the recalibration
    // file use, to show whose line is kept. The command line stands before the contig line, which
    // fixes where the other command lines go.
    const std::string input = run.vcf(
        "in", {},
        std::string("##fileformat=VCFv4.2\n"
                    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
                    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                    "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"mine\">\n") +
            longInfo +
            "\n##PlenarixCommandLine.Genotyper=<ID=Genotyper,CommandLine=\"g\">\n"
            "##contig=<ID=chr1,length=1000>\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    auto algo = run.make({"--vcf", input, "--vqsr_model",
                          "var_type=SNP,recal=" + recal + ",tranches_file=" + tranches +
                              ",sensitivity=90",
                          "--vqsr_model",
                          "var_type=INDEL,recal=" + recal + ",tranches_file=" + cut +
                              ",vqslod_cutoff=0.5",
                          run.dir.file("out.vcf")});
    std::vector<std::string> header = headerLines(run.run(*algo));
    // Fatal on a mismatch, because a fixed index is used below to reach the algo's own command
    // line.
    ASSERT_EQ(header.size(), 17u);
    // The own command line carries the date.
    EXPECT_EQ(header[4].rfind("##PlenarixCommandLine.ApplyVarCal=<ID=ApplyVarCal,Version=\"", 0),
              0u);
    // The recorded command is the driver's command line followed by the algo's name and its
    // arguments.
    EXPECT_NE(header[4].find(",CommandLine=\"driver -r ref.fa --algo ApplyVarCal --vcf " + input),
              std::string::npos);
    // The date changes from run to run, so the line is replaced with a fixed word once its stable
    // parts are checked, and the whole header can be compared in one go.
    header[4] = "own";
    const std::string tranche = "Truth sensitivity tranche level for SNP model at VQS Lod";
    const std::string varcal =
        "##PlenarixCommandLine.VarCal=<ID=VarCal,Version=\"1.0\",Date=\"x\",CommandLine=\"v\">";
    // FILTER and INFO lines are sorted by ID in byte order, which puts LOW_VQSLOD before LowQual
    // and T100 before T100+. For an ID defined twice the input loses here: PASS has the algo's
    // text and VQSLOD the recalibration file's. Tranche ranges run from a tranche's own threshold
    // to the next one, so T100 covers -4 to below -1, the long name -1 to below 2.5, and the plus
    // line everything under -4.
    const std::vector<std::string> expected = {
        "##fileformat=VCFv4.2",
        "##PlenarixCommandLine.Genotyper=<ID=Genotyper,CommandLine=\"g\">",
        // One per model that reads the file.
        varcal,
        varcal,
        "own",
        "##contig=<ID=chr1,length=1000>",
        "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.500000\">",
        "##FILTER=<ID=LowQual,Description=\"Low quality\">",
        "##FILTER=<ID=PASS,Description=\"Passed all filters\">",
        "##FILTER=<ID=T100,Description=\"" + tranche + ": -4.000000 <= x < -1.000000\">",
        "##FILTER=<ID=T100+,Description=\"" + tranche + " < -4.000000\">",
        "##FILTER=<ID=" + longName + ",Description=\"" + tranche +
            ": -1.000000 <= x < 2.500000\">",
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">",
        longInfo,
        "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">",
        "##INFO=<ID=culprit,Number=1,Type=String,Description=\"Worst annotation\">",
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
    };
    EXPECT_EQ(header, expected);
}

// Without command lines in the input, the recalibration file's and the own
// one come after the definitions, just before "#CHROM"; two cut-off models
// give one LOW_VQSLOD line, with the first model's cut-off.
TEST(ApplyVarCalHeader, CommandLinesBeforeColumnsWhenTheInputHasNone) {
    REQUIRE_HTSLIB();
    Fixture run;
    // Both models share this file and use cut-offs, so no FILTER line for T is expected.
    const std::string t = run.tranches("t", {{"T", 99.0, 0.0}});
    const std::string recal = run.vcf("recal", {}, kRecalHeader);
    const std::string input = run.vcf("in", {}, kInputHeader);
    // Set before make, which copies it into the context. The user and password part of the address
    // has to be masked in the output while the host and path stay readable.
    run.commandLine = "driver -r https://user:pw@host/ref.fa";
    auto algo = run.make({"--vcf", input, "--vqsr_model",
                          "var_type=SNP,recal=" + recal + ",tranches_file=" + t +
                              ",vqslod_cutoff=-1",
                          "--vqsr_model",
                          "var_type=INDEL,recal=" + recal + ",tranches_file=" + t +
                              ",vqslod_cutoff=3",
                          run.dir.file("out.vcf")});
    std::vector<std::string> header = headerLines(run.run(*algo));
    // The size makes index 11 the last line before the columns, where the algo's own command line
    // belongs.
    ASSERT_EQ(header.size(), 13u);
    EXPECT_EQ(header[11].rfind("##PlenarixCommandLine.ApplyVarCal=", 0), 0u);
    // Credentials stay out of the header.
    EXPECT_NE(header[11].find("CommandLine=\"driver -r https://***@host/ref.fa --algo ApplyVarCal "),
              std::string::npos);
    header[11] = "own";
    const std::string varcal =
        "##PlenarixCommandLine.VarCal=<ID=VarCal,Version=\"1.0\",Date=\"x\",CommandLine=\"v\">";
    // The cut-off of 3 from the second model leaves no trace, since an ID gets one line and the
    // first model supplied it. QD comes from the input, END, VQSLOD and culprit from the
    // recalibration file, and the column line keeps FORMAT and the sample name.
    const std::vector<std::string> expected = {
        "##fileformat=VCFv4.2",
        "##contig=<ID=chr1,length=1000>",
        "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < -1.000000\">",
        "##FILTER=<ID=LowQual,Description=\"Low quality\">",
        "##FILTER=<ID=PASS,Description=\"Passed all filters\">",
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">",
        "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">",
        "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">",
        "##INFO=<ID=culprit,Number=1,Type=String,Description=\"Worst annotation\">",
        varcal,
        varcal,
        "own",
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1",
    };
    EXPECT_EQ(header, expected);
}

TEST(ApplyVarCalHeader, InputWithoutColumnLineFails) {
    REQUIRE_HTSLIB();
    Fixture run;
    const std::string t = run.tranches("t", {{"T", 99.0, 0.0}});
    const std::string recal = run.vcf("recal", {}, kRecalHeader);
    // A header of only two lines that still compresses and indexes without error, so the failure
    // has to come from the algo and not from the helper.
    const std::string input =
        run.vcf("in", {}, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n");
    std::unique_ptr<ApplyVarCal> algo;
    // Building and init are wrapped together, so the test does not fix which of them reports the
    // problem, only that it is reported before any region is processed.
    const std::string what = testsupport::errorOf([&] {
        algo = run.make({"--vcf", input, "--recal", recal, "--tranches_file", t,
                         run.dir.file("out.vcf")});
        algo->init();
    });
    EXPECT_NE(what.find("ApplyVarCal: " + input + " ends before its #CHROM header line"),
              std::string::npos)
        << what;
}

}  // namespace

}  // namespace plx
