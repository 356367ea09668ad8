// The Genotyper's options: every error message, the values reaching the
// parameter block, the help text, and the refusal of a ploidy whose tables
// would not fit.
#include <getopt.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/genotyper/genotyper.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/readcache.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Inherits the constructors and republishes three base members as public, so that the tests can
// compare the parsed values directly.
class Probe : public Genotyper {
  public:
    using Genotyper::Genotyper;
    using VariantCallAlgo::callConf;
    using VariantCallAlgo::emitConf;
    using VariantCallAlgo::emitMode;
};

// Selects what make() puts into the context. The first four choose between reference and reads;
// kNonTraversal and kHelp change the mode instead and leave both inputs unset.
enum Inputs { kBoth, kNone, kReferenceOnly, kReadsOnly, kNonTraversal, kHelp };

// Input handles opened once and used by each Genotyper the tests build. Members are destroyed in
// reverse order, so the cache goes before the BAM handle whose raw pointer it was given.
struct Run {
    TempDir dir;
    std::unique_ptr<FAHandle> reference;
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadCache> cache;
    // Each Genotyper is given the address of its context, so contexts must outlive make(). A deque
    // keeps existing elements in place when one is appended, which a vector would not. It is
    // mutable because make() is const.
    mutable std::deque<AlgoContext> contexts;

    Run() {
        const std::string fasta = dir.file("ref.fa");
        writeFile(fasta, ">chrA\nACGTACGTAC\n>chrB\nGGGG\n");
        // The index must match the FASTA bytes. The header ">chrA" and its newline take 6 bytes,
        // so chrA's bases start at 6; they fill 11 bytes with the newline, and another 6-byte
        // header puts chrB's bases at 6 + 11 + 6 = 23.
        writeFile(fasta + ".fai", "chrA\t10\t6\t10\t11\nchrB\t4\t23\t4\t5\n");
        reference = std::make_unique<FAHandle>(fasta.c_str());
        bam = openBAMHandle(PLX_TEST_DATA "/small.bam", nullptr, true);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam.get()});
    }

    // Runs the constructor as a command line would, with the algo's name as argv[0] and the
    // caller's arguments after it. Exceptions from the constructor pass through to the caller.
    std::unique_ptr<Probe> make(std::vector<std::string> args, Inputs inputs = kBoth) const {
        args.insert(args.begin(), "Genotyper");
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not change from here on, and
        // they are valid only until make() returns.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        AlgoContext& c = contexts.emplace_back();
        if (inputs == kBoth || inputs == kReferenceOnly) c.reference = reference.get();
        if (inputs == kBoth || inputs == kReadsOnly) c.reads = cache.get();
        if (inputs == kNonTraversal) c.mode = kModeNonTraversal;
        if (inputs == kHelp) c.mode = kModeHelp;
        // getopt keeps its position in globals. Without this reset a second parse in the same
        // process would start where the previous one stopped; opterr = 0 silences getopt's own
        // messages.
        optind = 1;
        opterr = 0;
        return std::make_unique<Probe>(&c, int(args.size()), argv.data());
    }

    // Returns the text of the invalid_argument thrown, or an empty string when construction
    // succeeds. Exceptions of other types are not caught and fail the test.
    std::string error(const std::vector<std::string>& args, Inputs inputs = kBoth) const {
        try {
            make(args, inputs);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    }
};

const Run& run() {
    // Built on first use and then shared by the tests, which get it as const.
    static const Run instance;
    return instance;
}

TEST(GenotyperOptions, EveryErrorMessage) {
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    TempDir dir;
    const std::string given = dir.file("given.vcf");
    // The contig chrA is declared with length 999 while the reference has 10 bases, which is what
    // the case with --given relies on to be refused.
    writeFile(given,
              "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=999>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrA\t3\t.\tG\tT\t.\t.\t.\n");
    // bgzip replaces given.vcf by given.vcf.gz. A failure ends the test here, as the --given case
    // needs the compressed file and its index.
    ASSERT_EQ(testsupport::run("bgzip -f " + testsupport::quote(given) + " && tabix -p vcf " +
                               testsupport::quote(given + ".gz")),
              0);
    struct Case {
        std::vector<std::string> args;
        Inputs inputs;
        std::string message;  // after "Genotyper"
    };
    const Case cases[] = {
        {{"--bogus", "out.vcf"}, kBoth, ": unknown option"},
        {{"-x", "out.vcf"}, kBoth, ": unknown option"},
        {{"--emit_mode", "gvcf", "out.vcf"}, kBoth, ": unknown emit mode gvcf"},
        {{"--var_type", "mnp", "out.vcf"}, kBoth, ": unknown variant type mnp"},
        {{"--min_base_qual", "256", "out.vcf"}, kBoth, ": invalid min_base_qual 256"},
        {{"--min_base_qual", "-1", "out.vcf"}, kBoth, ": invalid min_base_qual -1"},
        {{"--ploidy", "0", "out.vcf"}, kBoth, ": invalid ploidy 0"},
        {{"--ploidy", "x", "out.vcf"}, kBoth, ": invalid ploidy x"},
        {{}, kBoth, ": missing output file"},
        {{"a.vcf", "b.vcf"}, kBoth, ": extra argument after output"},
        {{"--merge", "out.vcf", "part.vcf"},
         kBoth,
         ": --merge must not have input reference or bam files"},
        {{"--merge", "out.vcf"}, kNonTraversal, ": no partial files for merge"},
        {{"out.vcf"}, kReadsOnly, ": missing reference"},
        {{"out.vcf"}, kNone, ": missing reference and bam input"},
        {{"out.vcf"}, kReferenceOnly, ": missing bam input"},
        {{"--given", given + ".gz", "out.vcf"},
         kBoth,
         ": contigs in vcf " + given + ".gz are not compatible with the reference"},
        // Option errors come first, in command-line order.
        {{"--ploidy", "0", "--var_type", "x", "out.vcf"}, kNone, ": invalid ploidy 0"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        // Keeps anything printed during construction out of the test log. Each capture must be
        // ended by GetCapturedStderr before the next begins; its text is dropped, since only the
        // exception's message is compared.
        testing::internal::CaptureStderr();
        const std::string what = run().error(c.args, c.inputs);
        testing::internal::GetCapturedStderr();
        // A case that is wrongly accepted yields an empty string, which cannot equal a text
        // starting with "Genotyper".
        EXPECT_EQ(what, "Genotyper" + c.message);
    }
}

TEST(GenotyperOptions, ValuesReachTheParameterBlock) {
    auto defaults = run().make({"out.vcf"});
    EXPECT_EQ(defaults->param().varType, 1);
    EXPECT_EQ(defaults->param().minBaseQual, 17);
    EXPECT_EQ(defaults->param().ploidy, 2);
    EXPECT_NE(defaults->param().pairHmm, nullptr);
    EXPECT_EQ(defaults->lookup().ploidy, 2);
    EXPECT_EQ(defaults->lookup().minBaseQual, 17);
    EXPECT_EQ(defaults->emitMode, VariantCallAlgo::kEmitVariant);

    struct Case {
        std::vector<std::string> args;
        // varType is 1 by default, 2 for indel and 3 for both or all; emitMode is 0 by default, 1
        // for confident and 2 for all. The mixed-case cases show that these words are matched
        // without regard to case.
        int32_t varType, minBaseQual, ploidy, emitMode;
        double callConf, emitConf;
    };
    const Case cases[] = {
        {{"--var_type", "indel"}, 2, 17, 2, 0, 30, 30},
        {{"--var_type", "Both"}, 3, 17, 2, 0, 30, 30},
        {{"--var_type", "ALL", "--emit_mode", "Confident"}, 3, 17, 2, 1, 30, 30},
        {{"--min_base_qual", "0", "--emit_mode", "all"}, 1, 0, 2, 2, 30, 30},
        {{"--min_base_qual", "255", "--ploidy", "5"}, 1, 255, 5, 0, 30, 30},
        // Numbers stop at the first character that does not belong.
        {{"--ploidy", "1x", "--call_conf", "20.5q", "--emit_conf", "x"}, 1, 17, 1, 0, 20.5, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The output file follows the options, as it is a required argument; without it
        // construction fails with "missing output file".
        args.push_back("out.vcf");
        SCOPED_TRACE(args[1]);
        auto algo = run().make(args);
        EXPECT_EQ(algo->param().varType, c.varType);
        EXPECT_EQ(algo->param().minBaseQual, c.minBaseQual);
        EXPECT_EQ(algo->param().ploidy, c.ploidy);
        // The ploidy is held both in the parameter block and in the lookup, and the two have to
        // agree.
        EXPECT_EQ(algo->lookup().ploidy, c.ploidy);
        EXPECT_EQ(algo->emitMode, c.emitMode);
        // Exact comparison is fine, since 30, 20.5 and 0 are all representable as doubles.
        EXPECT_EQ(algo->callConf, c.callConf);
        EXPECT_EQ(algo->emitConf, c.emitConf);
    }
}

// A ploidy whose tables would not fit is refused with the algo's name.
TEST(GenotyperOptions, RefusesAPloidyTooLargeForItsTables) {
    // The second value is the largest 32-bit signed integer and the third does not fit in 32 bits.
    // The message has to repeat the number as typed, not a shortened or wrapped one.
    for (const char* ploidy : {"100000", "2147483647", "99999999999"}) {
        const std::string what = run().error({"--ploidy", ploidy, "out.vcf"});
        // rfind with position 0 can match only at the start, so this tests for a prefix and lets
        // the message carry more text after the number.
        EXPECT_EQ(what.rfind(std::string("Genotyper: invalid ploidy ") + ploidy, 0), 0u) << what;
    }
}

// Help prints the usage and the nine listed options, parses nothing.
TEST(GenotyperOptions, Help) {
    testing::internal::CaptureStderr();
    // Both arguments would be errors in a normal run. make() is called directly, so an exception
    // from parsing them would fail the test.
    auto algo = run().make({"--ploidy", "0", "--bogus"}, kHelp);
    const std::string text = testing::internal::GetCapturedStderr();
    // supportedModes is a bit mask in which mode m has bit 1 << m.
    EXPECT_NE(algo->supportedModes & int32_t(1u << kModeHelp), 0);
    EXPECT_EQ(
        text.rfind(
            "Usage for Genotyper:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
            "         --algo Genotyper [algo_options] output.vcf[.gz]\n\nOptions for Genotyper:\n",
            0),
        0u)
        << text;
    int options = 0;
    const size_t list = text.find("Options for Genotyper:\n");
    // Counting starts at the options heading, so the --algo in the usage lines above it is left
    // out. Stepping at by one moves the search past the match just counted.
    for (size_t at = list; (at = text.find(" --", at)) != std::string::npos; ++at) ++options;
    EXPECT_EQ(options, 9) << text;
    for (const char* name : {"--annotation", "--dbsnp", "--var_type", "--call_conf", "--emit_conf",
                             "--emit_mode", "--min_base_qual", "--ploidy", "--given"}) {
        EXPECT_NE(text.find(name), std::string::npos) << name;
    }
    // --merge is accepted on the command line, as the error cases show, but the help must not
    // mention it.
    EXPECT_EQ(text.find("merge"), std::string::npos);
}

}  // namespace

}  // namespace plx
