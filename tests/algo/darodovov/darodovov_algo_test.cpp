// The DAROdovov algo object: option and input errors, the help text, the
// input list (options, positionals, standard input), the header merge over
// the pool (sample order, ploidies, duplicates, progress, gVCF markers), the
// open-file limit and the statistics.
#include <fcntl.h>
#include <getopt.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "algo/darodovov/darodovov.h"
#include "base/coop.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfheader.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::TempDir;
using testsupport::quote;
using testsupport::readFile;
using testsupport::writeFile;

// Inherits the constructors, so make builds it just as it would build the algo itself. The using
// declarations name these members again in a public section, which lets the tests read them
// directly.
class Probe : public DAROdovov {
  public:
    using DAROdovov::DAROdovov;
    using VariantCallAlgo::emitMode;
    using VariantCallAlgo::header;
    using VariantCallAlgo::inputFiles;
};

// Picks what make puts into the context. kReference sets the reference handle and leaves the mode
// alone; kNonTraversal and kHelp set the mode and leave the reference unset; kNone touches
// neither.
enum Inputs { kReference, kNone, kNonTraversal, kHelp };

// A gVCF's header and data lines; the markers can be left out one by one.
struct GVCF {
    // When empty, gvcfText leaves out the FORMAT column too, which gives a sites-only file.
    std::vector<std::string> samples = {"S"};
    // gvcfText puts just "chr1" and a TAB in front, so each string begins with its POS, as in
    // "5\t.\tA\t...".
    std::vector<std::string> lines;  // data lines after CHROM and POS, TAB-joined
    bool nonRef = true;
    bool end = true;
    bool block = true;
    // The length has to agree with the 40-base reference for the header merge to accept the file;
    // InputErrors changes it to 41 to be refused.
    std::string contigs = "##contig=<ID=chr1,length=40>\n";
};

std::string gvcfText(const GVCF& g) {
    std::string text = "##fileformat=VCFv4.2\n";
    // The flag drops the header declaration alone; data lines that use <NON_REF> are written as
    // given.
    if (g.nonRef) text += "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n";
    text += "##FILTER=<ID=LowQual,Description=\"Low quality\">\n";
    if (g.block) text += "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n";
    if (g.end) text += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    text += "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
    text += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    text += "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n";
    text += g.contigs;
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    if (!g.samples.empty()) text += "\tFORMAT";
    for (const std::string& s : g.samples) text += "\t" + s;
    text += "\n";
    for (const std::string& line : g.lines) text += "chr1\t" + line + "\n";
    return text;
}

// The fixture of every test: a 40-base reference and a directory for the
// gVCFs, compressed and indexed by bgzip and tabix in one go.
struct Cohort {
    // Declared first and therefore destroyed last, after the reference handle that was opened on a
    // file inside it.
    TempDir dir;
    std::unique_ptr<FAHandle> reference;
    // Each Probe is built with a pointer to its context. A deque's emplace_back never moves the
    // elements already there, so those pointers stay good while later make calls add more; a
    // vector could reallocate and leave them dangling.
    std::deque<AlgoContext> contexts;
    // Null until usePool is called, which is how the tests run without a pool. make copies the raw
    // pointer into the context, so an algo built before a second usePool still holds the replaced
    // pool and must not be used after it.
    std::unique_ptr<thread_coop> pool;

    Cohort() {
        const std::string fasta = dir.file("ref.fa");
        writeFile(fasta, ">chr1\nACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT\n");
        // The .fai columns are name, length, offset of the first base, bases per line and bytes
        // per line. ">chr1" and its newline take 6 bytes, hence offset 6, and 40 bases plus a
        // newline make 41. Change the sequence above and these numbers must follow.
        writeFile(fasta + ".fai", "chr1\t40\t6\t40\t41\n");
        reference = std::make_unique<FAHandle>(fasta.c_str());
    }
    // The body runs before any member is destroyed, so the pool is shut down while the contexts
    // and the reference still exist.
    ~Cohort() {
        if (pool) pool->shutdown();
    }

    // Shuts the old pool down before the assignment below destroys it, so a test can go through
    // several thread counts with one fixture.
    void usePool(int threads) {
        if (pool) pool->shutdown();
        pool = std::make_unique<thread_coop>();
        for (int i = 0; i < threads; ++i) pool->addThread([] {});
    }

    // Writes name.g.vcf.gz and its index for each file; returns the paths.
    std::vector<std::string> write(const std::vector<std::pair<std::string, GVCF>>& files) {
        // The commands are joined by semicolons, so without set -e the shell would return the
        // status of the last one alone and an earlier bgzip or tabix failure would go unnoticed.
        std::string command = "set -e; cd " + quote(dir.path);
        std::vector<std::string> paths;
        for (const auto& [name, g] : files) {
            writeFile(dir.file(name + ".g.vcf"), gvcfText(g));
            command += "; bgzip -f " + quote(name + ".g.vcf") + "; tabix -p vcf " +
                       quote(name + ".g.vcf.gz");
            // Pushed in the order of files, so paths[i] belongs to files[i]; the tests index the
            // result that way.
            paths.push_back(dir.file(name + ".g.vcf.gz"));
        }
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one. A failure is recorded and the test carries on.
        EXPECT_EQ(testsupport::run(command), 0);
        return paths;
    }

    // Builds an algo as the command line would. argv points into the local args, so it is valid
    // during the constructor call and no longer.
    std::unique_ptr<Probe> make(std::vector<std::string> args, Inputs inputs = kReference) {
        // getopt starts at argv[1], so a name has to fill the first place. The insert must come
        // before the pointers are taken, since it moves the strings.
        args.insert(args.begin(), "DAROdovov");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // argv ends in a null pointer as in main; the count passed below comes from args and
        // leaves it out.
        argv.push_back(nullptr);
        AlgoContext& c = contexts.emplace_back();
        if (inputs == kReference) c.reference = reference.get();
        if (inputs == kNonTraversal) c.mode = kModeNonTraversal;
        if (inputs == kHelp) c.mode = kModeHelp;
        c.pool = pool.get();
        // getopt keeps its position in a global, so without this reset the second make of a
        // process would start where the first one stopped.
        optind = 1;
        // Silences getopt's own messages; the tests compare captured standard error with the
        // algo's text.
        opterr = 0;
        return std::make_unique<Probe>(&c, int(args.size()), argv.data());
    }
};

// Expands to two statements, the second completed by the caller's semicolon, so use it at block
// level and not as the body of an if without braces.
#define REQUIRE_HTSLIB()         \
    REQUIRE_PROGRAM("bgzip");    \
    REQUIRE_PROGRAM("tabix")

std::string messageOf(const std::function<void()>& f) { return testsupport::errorOf(f); }

TEST(DAROdovovOptions, EveryConstructorError) {
    Cohort run;
    // Gives the --merge case an input that exists, so that the reference in the context is what it
    // is refused for.
    writeFile(run.dir.file("part.vcf"), "##fileformat=VCFv4.2\n");
    struct Case {
        std::vector<std::string> args;
        Inputs inputs;
        std::string message;  // after "DAROdovov"
    };
    // The test never writes a.g.vcf.gz, so these errors must come before any input is opened.
    // 4294967296 is 2^32, which cut to 32 bits would pass as 0. In the "-v" case the option takes
    // the path as its value and no positional is left for the output. With neither inputs nor
    // reference, the inputs are reported first.
    const Case cases[] = {
        {{"--bogus", "out.vcf", "a.g.vcf.gz"}, kReference, ": unknown option"},
        {{"-x", "out.vcf", "a.g.vcf.gz"}, kReference, ": unknown option"},
        {{"--emit_mode", "gvcf", "out.vcf", "a.g.vcf.gz"}, kReference, ": unknown emit mode gvcf"},
        {{"--max_alt_alleles", "-1", "out.vcf", "a.g.vcf.gz"},
         kReference,
         ": invalid max_alt_alleles -1"},
        {{"--max_alt_alleles", "4294967296", "out.vcf", "a.g.vcf.gz"},
         kReference,
         ": invalid max_alt_alleles 4294967296"},
        {{}, kReference, ": missing output file"},
        {{"-v", "a.g.vcf.gz"}, kReference, ": missing output file"},
        {{"--merge", "out.vcf", run.dir.file("part.vcf")},
         kReference,
         ": --merge must not have input reference or bam files"},
        {{"--merge", "out.vcf"}, kNonTraversal, ": no partial files for merge"},
        {{"out.vcf"}, kReference, ": missing input vcf files"},
        {{"out.vcf"}, kNone, ": missing input vcf files"},
        {{"out.vcf", "a.g.vcf.gz"}, kNone, ": missing reference"},
        {{"--split_by_sample", run.dir.file("absent.conf"), "out.vcf", "a.g.vcf.gz"},
         kReference,
         ": failed to open split config file " + run.dir.file("absent.conf")},
        // Option errors first, in command-line order.
        {{"--max_alt_alleles", "-5", "--emit_mode", "x"}, kNone, ": invalid max_alt_alleles -5"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        testing::internal::CaptureStderr();
        const std::string what = messageOf([&] { run.make(c.args, c.inputs); });
        // gtest allows one capture of standard error at a time, so it is ended here before the
        // next case starts another.
        testing::internal::GetCapturedStderr();
        // The split configuration's own error carries the catalogue's prefix.
        EXPECT_NE(what.find("DAROdovov" + c.message), std::string::npos) << what;
    }
}

TEST(DAROdovovOptions, ValuesAndAcceptedForms) {
    Cohort run;
    struct Case {
        std::vector<std::string> args;
        int32_t emitMode;
        int32_t maxAltAlleles;
        bool uniquify;
    };
    // The mode names are matched without regard to case. A max_alt_alleles that is not a number,
    // "x", is accepted and read as 0, while the negative and the too large values of the test
    // above are errors.
    const Case cases[] = {
        {{}, 0, 100, false},
        {{"--emit_mode", "ALL"}, 2, 100, false},
        {{"--emit_mode", "Confident", "--max_alt_alleles", "0"}, 1, 0, false},
        {{"--uniquify_samples", "--max_alt_alleles", "x"}, 0, 0, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("out.vcf");
        args.push_back("a.g.vcf.gz");
        // Read after the two paths are added, so the case without options has an element to show:
        // "out.vcf".
        SCOPED_TRACE(args[0]);
        auto algo = run.make(args);
        EXPECT_EQ(algo->emitMode, c.emitMode);
        EXPECT_EQ(algo->maxAltAlleles, c.maxAltAlleles);
        EXPECT_EQ(algo->uniquifySamples, c.uniquify);
    }
}

TEST(DAROdovovOptions, HelpListsSevenOptions) {
    Cohort run;
    testing::internal::CaptureStderr();
    // Outside help mode both arguments are constructor errors; here the usage must be printed
    // without a throw.
    auto algo = run.make({"--bogus", "--max_alt_alleles", "-3"}, kHelp);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(algo->supportedModes & int32_t(1u << kModeHelp), 0);
    // rfind with position 0 can match at the start alone, so this checks a prefix and leaves the
    // text of the remaining options open.
    EXPECT_EQ(text.rfind("Usage for DAROdovov:\n"
                         "  driver -r reference.fasta [driver_options] \\\n"
                         "         --algo DAROdovov -v input.g.vcf[.gz] [algo_options] "
                         "output.vcf[.gz]\n"
                         "Or,\n"
                         "  driver -r reference.fasta [driver_options] \\\n"
                         "         --algo DAROdovov [algo_options] output.vcf[.gz] "
                         "input.g.vcf[.gz] ...\n\n"
                         "Options for DAROdovov:\n"
                         "      --annotation      Annotations to include, or exclude using '!' "
                         "prefix\n"
                         "  -d, --dbsnp           dbSNP file\n"
                         "  -v, --vcf             Input gVCF file\n",
                         0),
              0u)
        << text;
    int options = 0;
    // Starting at "Options for" keeps the "--algo" of the usage lines out of the count. The space
    // in " --" makes "-d, --dbsnp" count once, and ++at steps past each match so that the search
    // ends.
    for (size_t at = text.find("Options for"); (at = text.find(" --", at)) != std::string::npos;
         ++at) {
        ++options;
    }
    EXPECT_EQ(options, 7) << text;
    // The constructor accepts these three, as other tests here show, but the help must not mention
    // them.
    for (const char* hidden : {"merge", "split_by_sample", "uniquify_samples"}) {
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    }
}

// The vcf options first, then the positionals after the output; a repeated
// path stays and is warned about once; "-" only reads standard input last.
TEST(DAROdovovInputs, OrderRepeatsAndDash) {
    Cohort run;
    testing::internal::CaptureStderr();
    // The options give a and d, though --vcf comes after positionals. The first positional,
    // out.vcf, is the output, and the others follow in order. The "-" in the middle stays in the
    // list as an ordinary path. b occurs three times and still gets one warning.
    auto algo = run.make({"-v", "a", "out.vcf", "b", "-", "c", "--vcf", "d", "b", "a", "b"});
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(algo->inputFiles, (std::vector<std::string>{"a", "d", "b", "-", "c", "b", "a", "b"}));
    EXPECT_EQ(warnings,
              "Warning: DAROdovov: input file a specified more than once\n"
              "Warning: DAROdovov: input file b specified more than once\n");
}

// A last "-" reads whole lines of any length from standard input, without
// their line ends, and passes over empty lines.
TEST(DAROdovovInputs, PathsFromStandardInput) {
    Cohort run;
    const std::string longPath = "/" + std::string(3000, 'p') + ".g.vcf.gz";
    const std::string list = run.dir.file("list.txt");
    // The list has a plain line, an empty one, a path of 3010 characters ended by CR LF, a line of
    // CR LF alone, another empty one, and a last line with no line end. Three paths must come out.
    writeFile(list, "first\n\n" + longPath + "\r\n\r\n\nlast");
    // Keeps the real standard input so that it can be put back for the tests that run later in
    // this process.
    const int saved = dup(STDIN_FILENO);
    const int fd = open(list.c_str(), O_RDONLY);
    // Checked before dup2, so a failed open leaves the test with standard input still in place.
    ASSERT_GE(fd, 0);
    dup2(fd, STDIN_FILENO);
    close(fd);
    // The end-of-file flag belongs to the stdin stream and not to the descriptor. Left set by an
    // earlier read, it could make the new file look empty; it is cleared again below because this
    // list is read to its end.
    std::clearerr(stdin);
    auto algo = run.make({"-v", "given", "out.vcf", "-"});
    dup2(saved, STDIN_FILENO);
    close(saved);
    std::clearerr(stdin);
    EXPECT_EQ(algo->inputFiles, (std::vector<std::string>{"given", "first", longPath, "last"}));
}

// Every way an input fails its checks: the cause on standard error, then
// the one run-time error; with and without the pool.
TEST(DAROdovovHeaderMerge, InputErrors) {
    REQUIRE_HTSLIB();
    Cohort run;
    GVCF noNonRef, noEnd, noBlock, longer, foreign;
    noNonRef.nonRef = false;
    noEnd.end = false;
    noBlock.block = false;
    longer.contigs = "##contig=<ID=chr1,length=41>\n";
    foreign.contigs = "##contig=<ID=chr1,length=40>\n##contig=<ID=chrX,length=10>\n";
    const auto paths = run.write({{"good", GVCF()},
                                  {"nonref", noNonRef},
                                  {"end", noEnd},
                                  {"block", noBlock},
                                  {"longer", longer},
                                  {"foreign", foreign}});
    const std::string& good = paths[0];
    struct Case {
        std::string path;
        std::string cause;
    };
    const Case cases[] = {
        {paths[1], "Input file " + paths[1] + " is not a gvcf file"},
        {paths[2], "Input file " + paths[2] + " is not a gvcf file"},
        {paths[3], "Input file " + paths[3] + " is not a gvcf file"},
        {paths[4], "contigs in vcf " + paths[4] + " are not compatible with the reference"},
        {paths[5], "contigs in vcf " + paths[5] + " are not compatible with the reference"},
    };
    // With 0 no pool has been made yet, so the context holds a null one and the checks run without
    // it.
    for (int threads : {0, 3}) {
        if (threads) run.usePool(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path + " threads " + std::to_string(threads));
            testing::internal::CaptureStderr();
            // The bad file stands between two copies of a good one. The open failure must win over
            // the duplicate sample names, and the repeated path adds a warning, which is why the
            // cause is searched for in the output and not compared with the whole.
            auto algo = run.make({"out.vcf", good, c.path, good});
            const std::string what = messageOf([&] { algo->mergeVCFHeaders(); });
            const std::string printed = testing::internal::GetCapturedStderr();
            EXPECT_EQ(what, "DAROdovov: Failed to open some input vcf files");
            EXPECT_NE(printed.find("DAROdovov: " + c.cause + "\n"), std::string::npos) << printed;
        }
    }
}

// Ploidies from each input's first data line; inputs and samples in input
// order whatever the pool.
TEST(DAROdovovHeaderMerge, SamplesAndPloidies) {
    REQUIRE_HTSLIB();
    Cohort run;
    auto one = [](const std::string& sample, const std::string& line) {
        GVCF g;
        g.samples = {sample};
        if (!line.empty()) g.lines = {line};
        return g;
    };
    GVCF pair;
    pair.samples = {"P1", "P2", "P3"};
    // The third column is missing from the data line: it keeps 2.
    pair.lines = {"5\t.\tA\tC,<NON_REF>\t.\t.\t.\tGT:PL\t1\t0/0/1"};
    GVCF sitesOnly;
    sitesOnly.samples = {};
    const auto paths = run.write({
        {"none", one("A", "")},
        {"het", one("B", "1\t.\tA\t<NON_REF>\t.\t.\tEND=3\tGT:PL\t0/1:0,3,9")},
        {"phased", one("C", "1\t.\tA\t<NON_REF>\t.\t.\tEND=3\tGT:PL\t0|1:0,3,9")},
        {"nocall", one("D", "1\t.\tA\t<NON_REF>\t.\t.\tEND=3\tGT:PL\t./.:.")},
        {"haploid", one("E", "1\t.\tA\t<NON_REF>\t.\t.\tEND=3\tGT:PL\t1:0,3")},
        {"triploid", one("F", "1\t.\tA\t<NON_REF>\t.\t.\tEND=3\tGT:PL\t0/0/1:0,3,6,9")},
        {"dotPL3", one("G", "1\t.\tA\t<NON_REF>\t.\t.\tEND=3\tGT:PL\t.:0,3,9")},
        {"dotPL2", one("H", "1\t.\tA\t<NON_REF>\t.\t.\tEND=3\tGT:PL\t.:0,3")},
        {"noGT", one("I", "1\t.\tA\t<NON_REF>\t.\t.\tEND=3\tPL\t0,3")},
        {"sites", sitesOnly},
        {"pair", pair},
    });
    const std::vector<std::string> samples = {"A", "B", "C",  "D",  "E", "F",
                                              "G", "H", "I", "P1", "P2", "P3"};
    const std::vector<int32_t> ploidies = {2, 2, 2, 2, 1, 3, 2, 1, 2, 1, 3, 2};
    // One list per input, holding the places of its columns in the merged samples. The sites-only
    // input has an empty list and takes no place, so the last file starts at 9.
    const std::vector<std::vector<int32_t>> maps = {{0}, {1}, {2}, {3}, {4}, {5},
                                                    {6}, {7}, {8}, {},  {9, 10, 11}};
    // 32 threads is more than the 11 inputs, so some threads find nothing to do; the order must
    // hold there too.
    for (int threads : {0, 1, 4, 32}) {
        SCOPED_TRACE(threads);
        if (threads) run.usePool(threads);
        std::vector<std::string> args = {"out.vcf"};
        args.insert(args.end(), paths.begin(), paths.end());
        auto algo = run.make(args);
        algo->mergeVCFHeaders();
        EXPECT_EQ(algo->header.samples, samples);
        EXPECT_EQ(algo->ploidies, ploidies);
        EXPECT_EQ(algo->sampleMaps, maps);
        // Stops the test on a wrong size, since the loop below indexes inputCaches by input.
        ASSERT_EQ(algo->inputCaches.size(), paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            ASSERT_NE(algo->inputCaches[i], nullptr);
            EXPECT_EQ(algo->inputCaches[i]->path(), paths[i]);
        }
    }
}

// The same sample twice: every occurrence reported, unless renamed.
TEST(DAROdovovHeaderMerge, DuplicateSamples) {
    REQUIRE_HTSLIB();
    Cohort run;
    GVCF two;
    two.samples = {"S", "T"};
    const auto paths = run.write({{"a", two}, {"b", GVCF()}});
    for (int threads : {0, 2}) {
        SCOPED_TRACE(threads);
        if (threads) run.usePool(threads);
        // Started before make, because the repeated-path warning comes from the constructor and is
        // part of the exact text compared below.
        testing::internal::CaptureStderr();
        auto refused = run.make({"out.vcf", paths[0], paths[1], paths[0]});
        const std::string what = messageOf([&] { refused->mergeVCFHeaders(); });
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(what, "DAROdovov: Duplicate sample names");
        EXPECT_EQ(printed,
                  "Warning: DAROdovov: input file " + paths[0] + " specified more than once\n" +
                      "DAROdovov: sample name S in " + paths[0] + " is a duplicate\n" +
                      "DAROdovov: sample name T in " + paths[0] + " is a duplicate\n" +
                      "DAROdovov: sample name S in " + paths[1] + " is a duplicate\n" +
                      "DAROdovov: sample name S in " + paths[0] + " is a duplicate\n" +
                      "DAROdovov: sample name T in " + paths[0] + " is a duplicate\n");

        testing::internal::CaptureStderr();
        auto renamed = run.make({"--uniquify_samples", "out.vcf", paths[0], paths[1], paths[0]});
        renamed->mergeVCFHeaders();
        testing::internal::GetCapturedStderr();
        // The first occurrence keeps its name and later ones get a count for that name: S of b
        // becomes S:1, and the second reading of a gives S:2 and T:1.
        EXPECT_EQ(renamed->header.samples,
                  (std::vector<std::string>{"S", "T", "S:1", "S:2", "T:1"}));
        EXPECT_EQ(renamed->ploidies.size(), 5u);
    }
}

// Progress lines above 100 inputs only.
TEST(DAROdovovHeaderMerge, ProgressAboveOneHundredInputs) {
    REQUIRE_HTSLIB();
    Cohort run;
    run.usePool(3);
    std::vector<std::pair<std::string, GVCF>> files;
    for (int i = 0; i < 101; ++i) {
        GVCF g;
        // Distinct names, as the merge would otherwise stop on duplicates.
        g.samples = {"S" + std::to_string(i)};
        files.emplace_back("in" + std::to_string(i), g);
    }
    const auto paths = run.write(files);
    for (size_t count : {100u, 101u}) {
        SCOPED_TRACE(count);
        std::vector<std::string> args = {"out.vcf"};
        args.insert(args.end(), paths.begin(), paths.begin() + long(count));
        auto algo = run.make(args);
        // Started after make, so the comparison covers what mergeVCFHeaders prints and nothing
        // from the constructor.
        testing::internal::CaptureStderr();
        algo->mergeVCFHeaders();
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, count > 100 ? "Preparing input files\nMerging input headers\n"
                                         "Input files ready\n"
                                       : "");
        ASSERT_EQ(algo->header.samples.size(), count);
        EXPECT_EQ(algo->header.samples.back(), "S" + std::to_string(count - 1));
    }
}

// init writes a plain VCF header: the merged samples, no gVCF markers, the
// annotations AC, AF, AN and those the inputs define.
TEST(DAROdovovHeaderMerge, OutputHeaderHasNoGVCFMarkers) {
    REQUIRE_HTSLIB();
    Cohort run;
    run.usePool(2);
    GVCF second;
    second.samples = {"R"};
    const auto paths = run.write({{"a", GVCF()}, {"b", second}});
    const std::string output = run.dir.file("out.vcf");
    auto algo = run.make({output, paths[0], paths[1]});
    algo->init();
    algo->done();
    // The output is read only after init, done and this commit, in that order.
    testsupport::commitOutputs();
    const std::string text = readFile(output);
    // The comma in "ID=END," ties the match to the whole ID, so a longer one that begins with END
    // would not count.
    for (const char* gone : {"GVCFBlock", "NON_REF", "ID=END,", "LowQual"}) {
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
    }
    EXPECT_NE(text.find("\tFORMAT\tS\tR\n"), std::string::npos) << text;
    EXPECT_NE(text.find("##INFO=<ID=DP,"), std::string::npos) << text;
    const std::set<std::string> info(algo->infoAnnotations().begin(),
                                     algo->infoAnnotations().end());
    // Each count in a set is 0 or 1, so the sum is 3 only when all three are present.
    EXPECT_EQ(info.count("AC") + info.count("AF") + info.count("AN"), 3u);
    EXPECT_EQ(info.count("END"), 0u);
}

// The statistics list the gVCF sizes in input order; in merge mode the
// partial files follow.
TEST(DAROdovovStats, InputSizesInOrder) {
    Cohort run;
    const std::string a = run.dir.file("a"), b = run.dir.file("b");
    writeFile(a, "12345");
    writeFile(b, "1");
    // The -v file comes before the positional one, hence 1 before 5; a file that does not exist is
    // listed as -1. The contents are not gVCF, so neither the constructor nor collectStats may
    // parse them.
    auto algo = run.make({"-v", b, "out.vcf", a, run.dir.file("absent")});
    std::map<std::string, std::vector<std::string>> stats;
    algo->collectStats(stats);
    EXPECT_EQ(stats["input file size"], (std::vector<std::string>{"1", "5", "-1"}));

    // Placed here and not at the top so that the first half is checked even where the tools are
    // missing.
    REQUIRE_HTSLIB();
    writeFile(run.dir.file("part.vcf"),
              "##fileformat=VCFv4.2\n##PlenarixCommandLine.DAROdovov=<ID=DAROdovov,Version=\"1.0\","
              "Date=\"2024-01-01T00:00:00Z\",CommandLine=\"driver --algo DAROdovov\">\n"
              "##contig=<ID=chr1,length=40>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t2\t.\tC\tT\t50\t.\t.\n");
    const std::string part = run.dir.file("part.vcf.gz");
    ASSERT_EQ(testsupport::run("cd " + quote(run.dir.path) +
                               " && bgzip -f part.vcf && tabix -p vcf part.vcf.gz"),
              0);
    const std::string output = run.dir.file("merged.vcf.gz");
    // No init or done follows: in merge mode the constructor itself produces the output, which
    // needs just the commit before it is read below.
    auto merged = run.make({"--merge", output, part}, kNonTraversal);
    testsupport::commitOutputs();
    // Removes the entries of the first algo so that the comparison sees this one's sizes alone.
    stats.clear();
    merged->collectStats(stats);
    EXPECT_EQ(stats["input file size"], (std::vector<std::string>{std::to_string(readFile(part).size())}));
    EXPECT_NE(testsupport::checkedCapture("bgzip -dc " + quote(output)).find("chr1\t2\t.\tC\tT\t50"),
              std::string::npos);
}

}  // namespace

}  // namespace plx
