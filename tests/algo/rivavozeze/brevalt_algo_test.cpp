/*
 * Checks the command line of the Brevalt: the options it accepts, the parameters and header lines
 * they lead to, its help text, its registry entry and its debug settings. The tests share one
 * reference and BAM, built on first use, and mostly make a fresh algorithm from an argument list
 * through Run::make. Construction alone settles the parameters or throws invalid_argument; header
 * lines are checked after init, and the output file after done and commitOutputs. Parsing relies
 * on getopt's global state, which is reset before another argument list is read.
 */
#include <getopt.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "algo/rivavozeze/brevalt.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Adds no behaviour: the inherited constructors build a Brevalt, and the using-declarations open
// header and variantTypes to the tests.
class Probe : public Brevalt {
  public:
    using Brevalt::Brevalt;
    using VariantCallAlgo::header;
    using VariantCallAlgo::variantTypes;
};

constexpr uint32_t kBadMate = 65536;

// A one-contig reference and the small test BAM, shared by every case.
struct Run {
    // Members are destroyed in reverse order, so the directory goes last, and the cache goes
    // before the BAM handle whose bare pointer it was given.
    TempDir dir;
    std::unique_ptr<FAHandle> reference;
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadCache> cache;
    // Mutable because make is const and adds a context for each algorithm. A deque leaves its
    // elements in place when it grows at the end, so pointers given to earlier algorithms stay
    // valid.
    mutable std::deque<AlgoContext> contexts;

    Run() {
        const std::string fasta = dir.file("ref.fa");
        writeFile(fasta, ">chrA\nACGTACGTAC\n");
        // The index has to agree with the FASTA text: 10 bases starting at byte 6, behind the
        // header line, with 10 bases and 11 bytes to a line.
        writeFile(fasta + ".fai", "chrA\t10\t6\t10\t11\n");
        reference = std::make_unique<FAHandle>(fasta.c_str());
        bam = openBAMHandle(PLX_TEST_DATA "/small.bam", nullptr, true);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam.get()});
    }

    // The algo of the segment "Brevalt args... <output>".
    std::unique_ptr<Probe> make(std::vector<std::string> args,
                                const std::string& output = "out.vcf") const {
        // The list is completed before pointers into it are taken, since a later insertion could
        // move the strings.
        args.insert(args.begin(), "Brevalt");
        args.push_back(dir.file(output));
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // The closing null follows the convention for argv and is not part of the count passed on.
        argv.push_back(nullptr);
        AlgoContext& c = contexts.emplace_back();
        c.reference = reference.get();
        c.reads = cache.get();
        // getopt keeps its position in a global, so without the reset a new list would be read
        // from where the last one ended. Clearing opterr keeps getopt's own messages out of the
        // output of the failing cases.
        optind = 1;
        opterr = 0;
        return std::make_unique<Probe>(&c, int(args.size()), argv.data());
    }
};

const Run& brevaltRun() {
    static const Run instance;
    return instance;
}

bool hasFormat(const Probe& algo, const char* id) {
    // The lookup needs somewhere to put the fields, but only its result matters here.
    const char *number, *type, *description;
    return algo.header.getFormat(id, number, type, description);
}

bool hasInfo(const Probe& algo, const char* id) {
    const char *number, *type, *description;
    return algo.header.getInfo(id, number, type, description);
}

// Every option the Brevalt adds or treats apart: what it does to the
// variant types, the chimeric-read filter, the clip flags, the assembly
// base quality and phasing, or the message it fails with.
TEST(BrevaltOptions, OptionTable) {
    struct Case {
        std::vector<std::string> args;
        const char* error;  // after "Brevalt"; null: accepted
        // A sum of bits, 1 for snp, 2 for indel and 8 for bnd: the default is 3 and all is 11. The
        // initialisers here are the expected defaults, so a case spells out its fields only up to
        // the last one that differs.
        int32_t types = 3;
        uint32_t exclusion = kBadMate;
        uint32_t clipFlags = 0;
        int32_t minBaseQual = 10;
        int32_t assemblyQual = 6;
        int32_t phasing = -1;
    };
    // The word all stands alone and is rejected inside a list. For the filter, a positive number
    // sets the mask even when breakends are called. A ploidy of 3 turns the phasing default from
    // -1 into 0. The last ploidy is 2^32 + 1, which would pass as 1 if it were cut to 32 bits
    // before the range check.
    const Case cases[] = {
        // Defaults: SNPs and indels, filter on, soft clips kept.
        {{}, nullptr},
        {{"--var_type", "bnd"}, nullptr, 8, 0},
        {{"--var_type", "SNP,Indel"}, nullptr, 3},
        {{"--var_type", "All"}, nullptr, 11, 0},
        {{"--var_type", "indel,bnd"}, nullptr, 10, 0},
        {{"--var_type", "snp"}, nullptr, 1},
        // A later var_type replaces the earlier one.
        {{"--var_type", "bnd", "--var_type", "snp"}, nullptr, 1},
        {{"--var_type", "snp,all"}, ": unknown variant type all"},
        {{"--var_type", "snp,"}, ": unknown variant type "},
        {{"--var_type", ""}, ": unknown variant type "},
        {{"--var_type", "snp,sv"}, ": unknown variant type sv"},
        // The chimeric-read filter: not given or negative follows the types.
        {{"--filter_chimeric_reads", "0"}, nullptr, 3, 0},
        {{"--filter_chimeric_reads", "-1"}, nullptr, 3, kBadMate},
        {{"--filter_chimeric_reads", "-1", "--var_type", "bnd"}, nullptr, 8, 0},
        {{"--filter_chimeric_reads", "2", "--var_type", "bnd"}, nullptr, 8, kBadMate},
        // Clip flags: bit 0 trims soft clips, bit 1 adaptor bases.
        {{"--trim_soft_clip"}, nullptr, 3, kBadMate, 1},
        {{"--trim_adaptor"}, nullptr, 3, kBadMate, 2},
        {{"--trim_adaptor", "--trim_soft_clip"}, nullptr, 3, kBadMate, 3},
        // Base qualities: min_base_qual leaves the assembly's alone.
        {{"--min_base_qual", "20"}, nullptr, 3, kBadMate, 0, 20, 6},
        {{"--min_base_qual_asm", "0"}, nullptr, 3, kBadMate, 0, 10, 0},
        {{"--min_base_qual_asm", "255"}, nullptr, 3, kBadMate, 0, 10, 255},
        {{"--min_base_qual_asm", "256"}, ": invalid min_base_qual_asm 256"},
        {{"--min_base_qual_asm", "-1"}, ": invalid min_base_qual_asm -1"},
        {{"--min_base_qual", "256"}, ": invalid min_base_qual 256"},
        // Phasing in every emit mode; only diploids phase.
        {{"--phasing", "0"}, nullptr, 3, kBadMate, 0, 10, 6, 0},
        {{"--ploidy", "3"}, nullptr, 3, kBadMate, 0, 10, 6, 0},
        {{"--ploidy", "3", "--phasing", "1"}, ": phasing is only support for diploid samples"},
        {{"--ploidy", "3", "--phasing", "1", "--emit_mode", "gvcf"},
         ": phasing is only support for diploid samples"},
        {{"--ploidy", "3", "--phasing", "1", "--emit_mode", "confident"},
         ": phasing is only support for diploid samples"},
        // The Rivavozeze's messages stay.
        {{"--bogus"}, ": unknown option"},
        {{"--emit_mode", "x"}, ": unknown emit mode x"},
        {{"--ploidy", "0"}, ": invalid ploidy 0"},
        {{"--ploidy", "4294967297"}, ": invalid ploidy 4294967297"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        // Stays empty when nothing is thrown, so a case that should fail but is accepted shows up
        // as a mismatch of messages.
        std::string what;
        std::unique_ptr<Probe> algo;
        try {
            algo = brevaltRun().make(c.args);
        } catch (const std::invalid_argument& e) {
            what = e.what();
        }
        if (c.error) {
            EXPECT_EQ(what, std::string("Brevalt") + c.error);
            continue;
        }
        // An unexpected message leaves algo null; the assertion ends the test with that text
        // instead of dereferencing it.
        ASSERT_TRUE(algo) << what;
        EXPECT_EQ(algo->variantTypes, c.types);
        EXPECT_EQ(algo->param.readExclusionMask, c.exclusion);
        EXPECT_EQ(algo->param.readClipFlags, c.clipFlags);
        EXPECT_EQ(algo->param.minBaseQual, c.minBaseQual);
        EXPECT_EQ(algo->param.assemblyMinBaseQual, c.assemblyQual);
        EXPECT_EQ(algo->param.phasing, c.phasing);
        EXPECT_EQ(algo->param.assembleMode, 8);
    }
}

// PGT and PID in every emit mode for phasing diploids (the Rivavozeze's
// only in gVCF mode); SVTYPE and BNDHAP only when breakends are called.
TEST(BrevaltOptions, HeaderLines) {
    struct Case {
        std::vector<std::string> args;
        bool phasing;
        bool breakends;
    };
    const Case cases[] = {
        {{}, true, false},
        {{"--emit_mode", "gvcf"}, true, false},
        {{"--emit_mode", "all", "--phasing", "1"}, true, false},
        {{"--phasing", "0"}, false, false},
        {{"--ploidy", "1"}, false, false},
        {{"--var_type", "bnd"}, true, true},
        {{"--var_type", "all", "--emit_mode", "gvcf"}, true, true},
        {{"--var_type", "snp,indel"}, true, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        // A number for each case gives each algorithm its own output file.
        const std::string output = "header" + std::to_string(index++) + ".vcf";
        auto algo = brevaltRun().make(c.args, output);
        // The header in memory is inspected between init and done. The file is read only after
        // commitOutputs, which lets the same expectations be checked on the written lines.
        algo->init();
        EXPECT_EQ(hasFormat(*algo, "PGT"), c.phasing);
        EXPECT_EQ(hasFormat(*algo, "PID"), c.phasing);
        EXPECT_EQ(hasInfo(*algo, "SVTYPE"), c.breakends);
        EXPECT_EQ(hasInfo(*algo, "BNDHAP"), c.breakends);
        algo->done();
        testsupport::commitOutputs();
        const std::string text = testsupport::readFile(brevaltRun().dir.file(output));
        EXPECT_EQ(text.find("##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part "
                            "of the breakend haplotype\">") != std::string::npos,
                  c.breakends);
        EXPECT_EQ(text.find("##FORMAT=<ID=PGT,") != std::string::npos, c.phasing);
    }
}

// In help mode the constructor prints the usage, and the unknown option raises no error; the
// context needs no reference or reads. The names are compared in the order printed.
// min_base_qual_asm is not among them, although the option table shows that it is accepted.
TEST(BrevaltOptions, HelpListsSixteenOptionsAndIsRegistered) {
    AlgoContext context;
    context.mode = kModeHelp;
    std::string args[] = {"Brevalt", "--bogus"};
    char* argv[] = {args[0].data(), args[1].data(), nullptr};
    optind = 1;
    testing::internal::CaptureStderr();
    auto algo = std::make_unique<Brevalt>(&context, 2, argv);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("Usage for Brevalt:\n", 0), 0u) << text;
    std::vector<std::string> listed;
    std::istringstream lines(text);
    // Matches an option line with a short form, or with four spaces in its place, so the long name
    // starts in the same column either way. Lines with another indent are passed over.
    const std::regex option("^  (?:-., |    )--([a-z_A-Z]+).*");
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, m, option)) listed.push_back(m[1]);
    }
    EXPECT_EQ(listed,
              (std::vector<std::string>{"annotation", "dbsnp", "var_type", "call_conf", "emit_conf",
                                        "emit_mode", "filter_chimeric_reads", "given", "gq_bands",
                                        "min_base_qual", "pcr_indel_model", "phasing", "ploidy",
                                        "prune_factor", "trim_adaptor", "trim_soft_clip"}));
    EXPECT_NE(text.find("(applicable only to diploid samples)"), std::string::npos);
    // Has to hold before going on, as at() below would throw for a missing name.
    ASSERT_EQ(algoRegistry().count("Brevalt"), 1u);
    EXPECT_TRUE(algoRegistry().at("Brevalt")->isListed());
    // The same argv is parsed a second time, so the position is reset again. This output is
    // captured only to keep it out of the test log.
    optind = 1;
    testing::internal::CaptureStderr();
    auto made = algoRegistry().at("Brevalt")->create(&context, 2, argv);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(dynamic_cast<Brevalt*>(made.get()), nullptr);
    EXPECT_EQ(made->groupTag, "Brevalt");
}

// Each caller reads dbgloc into its own list.
TEST(BrevaltOptions, OwnDebugLocations) {
    const std::string chr2 = "chr2";
    ::setenv("dbgloc", "chr2:1-2#4", 1);
    // dbgloc is read while the algorithm is made, so the variable is needed only around this call.
    // The object may go at once, because the list it fills is static.
    brevaltRun().make({});
    ::unsetenv("dbgloc");
    EXPECT_EQ(Brevalt::debugLevelFor({chr2.c_str(), 0, 1}), 4);
    EXPECT_EQ(Rivavozeze::debugLevelFor({chr2.c_str(), 0, 1}), 0);
    // If the Brevalt merely inherited these statics, both names would give the same address.
    EXPECT_NE(&Brevalt::debugMutex, &Rivavozeze::debugMutex);
    EXPECT_NE(&Brevalt::metricsMutex, &Rivavozeze::metricsMutex);
    // The static list would otherwise keep its level 4 for tests that run later in the same
    // process.
    Brevalt::debugLocations = DebugLocations();
}

}  // namespace

}  // namespace plx
