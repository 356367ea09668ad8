/*
 * Checks the Rivavozeze constructor, its run phases and its helper parsers against fixed expected
 * values. Most cases go through one shared AlgoRun, which owns a tiny reference and a BAM; its
 * make() turns a list of arguments into argv, resets getopt's global state and builds an AlgoProbe
 * whose parameters the tests then read. Bad options must surface as std::invalid_argument from
 * that constructor. The phase test calls init, processResult and done in that order and commits
 * the outputs before reading the files. Getopt's variables, the debug locations and the captured
 * streams belong to the whole process, so the cases must not run concurrently within it.
 */
#include <getopt.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/rivavozeze/rivavozeze.h"

#include "algo/rivavozeze/hapbamwriter.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "support/allelecontigs.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// The algo with the calling settings its options change in view.
class AlgoProbe : public Rivavozeze {
  public:
    using Rivavozeze::Rivavozeze;
    using VariantCallAlgo::callConf;
    using VariantCallAlgo::emitConf;
    using VariantCallAlgo::emitMode;
    using VariantCallAlgo::header;
};

// What the constructor finds of the algoRun.
enum Inputs { kBoth, kNone, kReferenceOnly, kReadsOnly, kNonTraversal };

// A two-contig reference and the small test BAM, shared by every case.
struct AlgoRun {
    // The order of the members matters: cache holds a raw pointer to bam, and the contexts hold
    // raw pointers to reference and cache. Members are destroyed in reverse order, so each user
    // goes before what it points to.
    TempDir dir;
    std::unique_ptr<FAHandle> reference;
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadCache> cache;
    // A deque because push_back leaves the addresses of earlier elements valid, and each algo made
    // holds a pointer to its own context; a vector could move them. Nothing is removed, so a
    // context outlives its algo. Mutable because make() is const and the shared instance is too.
    mutable std::deque<AlgoContext> contexts;

    AlgoRun() {
        const std::string fasta = dir.file("ref.fa");
        writeFile(fasta, ">chrA\nACGTACGTAC\n>chrB\nGGGG\n");
        // The index is written by hand and must match the FASTA byte for byte: name, length,
        // offset of the first base, bases per line, bytes per line. chrA's bases start after the 6
        // bytes of ">chrA\n"; chrB's start at 6 + 11 + 6 = 23. Changing the sequences means
        // recomputing these.
        writeFile(fasta + ".fai", "chrA\t10\t6\t10\t11\nchrB\t4\t23\t4\t5\n");
        reference = std::make_unique<FAHandle>(fasta.c_str());
        bam = openBAMHandle(PLX_TEST_DATA "/small.bam", nullptr, true);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam.get()});
    }

    AlgoContext context(Inputs inputs) const {
        // kNone and kNonTraversal both leave reference and reads as AlgoContext initialises them;
        // only the mode tells them apart. The merge case needs kNonTraversal to get past the check
        // that rejects input files and reach the one for partial files.
        AlgoContext c;
        if (inputs == kBoth || inputs == kReferenceOnly) c.reference = reference.get();
        if (inputs == kBoth || inputs == kReadsOnly) c.reads = cache.get();
        if (inputs == kNonTraversal) c.mode = kModeNonTraversal;
        return c;
    }

    // The algo of the segment "Rivavozeze args...".
    std::unique_ptr<AlgoProbe> make(std::vector<std::string> args, Inputs inputs = kBoth) const {
        // The program name goes in before any pointer is taken, since inserting at the front moves
        // the strings that argv will point into.
        args.insert(args.begin(), "Rivavozeze");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // argv ends with a null pointer as main's does, and the argc passed below leaves it out.
        // The pointers lead into args, which is destroyed on return, so argv is valid only during
        // construction.
        argv.push_back(nullptr);
        // The algo keeps its context for its later phases.
        contexts.push_back(context(inputs));
        // getopt keeps its position in a global, so without this reset a second make() would start
        // where the previous parse stopped. opterr = 0 keeps getopt's own messages off stderr; the
        // tests look at the exception instead.
        optind = 1;
        opterr = 0;
        return std::make_unique<AlgoProbe>(&contexts.back(), int(args.size()), argv.data());
    }
};

const AlgoRun& algoRun() {
    // Built at first use and kept until the process exits, so the reference and BAM are opened
    // once however many algos are made.
    static const AlgoRun instance;
    return instance;
}

TEST(RivavozezeOptions, EveryErrorMessage) {
    struct Case {
        std::vector<std::string> args;
        Inputs inputs;
        const char* message;  // after "Rivavozeze"
    };
    // Some expectations are easy to misread. An option lacking its value is reported as an unknown
    // option, also when it follows the output name. The kmer message drops a leading "+", so
    // "+10,x" is reported as "10,x". A value such as "-3" is taken as the option's argument, not
    // as another option. 4294967297 is 2^32 + 1, which cut to 32 bits would be 1 and pass as a
    // ploidy.
    const Case cases[] = {
        {{"--bogus", "out.vcf"}, kBoth, ": unknown option"},
        {{"out.vcf", "--ploidy"}, kBoth, ": unknown option"},
        {{"-x", "out.vcf"}, kBoth, ": unknown option"},
        {{"--emit_mode", "gvcfx", "out.vcf"}, kBoth, ": unknown emit mode gvcfx"},
        {{"--min_base_qual", "256", "out.vcf"}, kBoth, ": invalid min_base_qual 256"},
        {{"--min_base_qual", "-1", "out.vcf"}, kBoth, ": invalid min_base_qual -1"},
        {{"--min_map_qual", "300", "out.vcf"}, kBoth, ": invalid min_map_qual 300"},
        {{"--max_alt_alleles", "-2", "out.vcf"}, kBoth, ": invalid max_alt_alleles -2"},
        {{"--gq_bands", "20-10", "out.vcf"}, kBoth, ": invalid GQ bands 20-10"},
        {{"--pcr_indel_model", "mild", "out.vcf"}, kBoth, ": invalid PCR indel model mild"},
        {{"--ploidy", "0", "out.vcf"}, kBoth, ": invalid ploidy 0"},
        {{"--ploidy", "-3", "out.vcf"}, kBoth, ": invalid ploidy -3"},
        {{"--kmer_sizes", "10,x", "out.vcf"}, kBoth, ": kmer size list 10,x"},
        {{"--kmer_sizes", "+10,x", "out.vcf"}, kBoth, ": kmer size list 10,x"},
        {{"--kmer_sizes", "10 ,25", "out.vcf"}, kBoth, ": kmer size list 10 ,25"},
        {{"--kmer_sizes", "", "out.vcf"}, kBoth, ": kmer size list "},
        {{"--kmer_sizes", "10,,25", "out.vcf"}, kBoth, ": kmer size list 10,,25"},
        {{"--kmer_sizes", "0", "out.vcf"}, kBoth, ": kmer size list 0"},
        {{"--fg_min_base_qual", "999", "out.vcf"}, kBoth, ": invalid fg_min_base_qual 999"},
        {{"--resample_read_len", "0", "out.vcf"}, kBoth, ": invalid resample_read_len 0"},
        {{"--max_region_size", "-5", "out.vcf"}, kBoth, ": invalid max_region_size -5"},
        // Whole values past 32 bits, not what is left of them.
        {{"--ploidy", "4294967297", "out.vcf"}, kBoth, ": invalid ploidy 4294967297"},
        {{"--max_alt_alleles", "4294967297", "out.vcf"},
         kBoth,
         ": invalid max_alt_alleles 4294967297"},
        {{"--resample_read_len", "4294967297", "out.vcf"},
         kBoth,
         ": invalid resample_read_len 4294967297"},
        {{"--max_region_size", "4294967297", "out.vcf"},
         kBoth,
         ": invalid max_region_size 4294967297"},
        {{}, kBoth, ": missing output file"},
        {{"--ploidy", "2"}, kBoth, ": missing output file"},
        {{"a.vcf", "b.vcf"}, kBoth, ": extra argument after output"},
        {{"--merge", "out.vcf", "part.vcf"},
         kBoth,
         ": --merge must not have input reference or bam files"},
        {{"--merge", "out.vcf"}, kNonTraversal, ": no partial files for merge"},
        {{"out.vcf"}, kReferenceOnly, ": missing bam input"},
        {{"out.vcf"}, kReadsOnly, ": missing reference"},
        {{"out.vcf"}, kNone, ": missing reference and bam input"},
        {{"--emit_mode", "gvcf", "--given", "g.vcf", "out.vcf"},
         kBoth,
         ": cannot specify a given vcf in gvcf emit mode"},
        {{"--emit_mode", "gvcf", "--ploidy", "1", "--phasing", "1", "out.vcf"},
         kBoth,
         ": phasing is only support for diploid samples"},
        {{"--phmm_param", "a=1x", "out.vcf"}, kBoth, ": invalid phmm_param format a=1x"},
        {{"--phmm_param", "a=1,b", "out.vcf"}, kBoth, ": invalid phmm_param format a=1,b"},
        {{"--phmm_param", "a=,b=2", "out.vcf"}, kBoth, ": invalid phmm_param format a=,b=2"},
        {{"--phmm_param", "mapQualCap=40,baseQualThresh=300", "out.vcf"},
         kBoth,
         ": invalid phmm_param settings mapQualCap=40,baseQualThresh=300"},
        // Options are checked in command-line order: the first bad one wins.
        {{"--ploidy", "0", "--min_base_qual", "300", "out.vcf"}, kBoth, ": invalid ploidy 0"},
        {{"--min_base_qual", "300", "--ploidy", "0", "out.vcf"},
         kBoth,
         ": invalid min_base_qual 300"},
        {{"--emit_mode", "x", "--bogus", "out.vcf"}, kBoth, ": unknown emit mode x"},
        {{"--bogus", "--emit_mode", "x", "out.vcf"}, kBoth, ": unknown option"},
        // Option errors come before the check of the inputs.
        {{"--ploidy", "0", "out.vcf"}, kNone, ": invalid ploidy 0"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        // Stays empty when the constructor does not throw, so a wrongly accepted command line
        // fails the comparison below. An exception of another type is not caught here and fails
        // the whole test.
        std::string what;
        try {
            algoRun().make(c.args, c.inputs);
        } catch (const std::invalid_argument& e) {
            what = e.what();
        }
        EXPECT_EQ(what, std::string("Rivavozeze") + c.message);
    }
}

TEST(RivavozezeOptions, ValuesReachTheParameterBlock) {
    auto defaults = algoRun().make({"out.vcf"});
    EXPECT_EQ(defaults->param.kmerSizes, (std::vector<int32_t>{10, 25}));
    EXPECT_EQ(defaults->param.maxAltAlleles, 1412);
    EXPECT_EQ(defaults->param.phasing, 0);  // not gvcf
    EXPECT_EQ(defaults->param.pcrIndelModel, 3);
    EXPECT_EQ(defaults->param.readClipFlags, uint32_t(kClipOverhang));
    EXPECT_EQ(defaults->baseTable->ploidy(), 2);
    EXPECT_NE(defaults->pairHMM, nullptr);
    EXPECT_TRUE(defaults->outputs() == std::vector<std::string>{"out.vcf"});

    struct KmerCase {
        std::vector<std::string> values;
        std::vector<int32_t> sizes;
    };
    // A list replaces the sizes so far, while a leading "+" appends to them: "+15" extends the
    // default 10,25, and "15" followed by "+20,21" gives 15,20,21. Numbers follow C prefixes, so
    // "0x10" is 16 and "010" is 8. One trailing comma is accepted, although an empty piece in the
    // middle is an error above.
    const KmerCase kmerCases[] = {
        {{"+15"}, {10, 25, 15}},
        {{"15,31"}, {15, 31}},
        {{"0x10"}, {16}},
        {{"010,12,"}, {8, 12}},
        {{"15", "+20,21"}, {15, 20, 21}},
    };
    for (const KmerCase& c : kmerCases) {
        std::vector<std::string> args;
        // Each value gets its own --kmer_sizes, so a case with two values also tests that repeated
        // options are applied in order.
        for (const std::string& v : c.values) args.insert(args.end(), {"--kmer_sizes", v});
        args.push_back("out.vcf");
        EXPECT_EQ(algoRun().make(args)->param.kmerSizes, c.sizes) << c.values.back();
    }

    auto algo = algoRun().make({"--max_alt_alleles",
                            "7",
                            "--min_base_qual",
                            "20",
                            "--pcr_indel_model",
                            "hostile",
                            "--trim_soft_clip",
                            "--fg_extend_softclip",
                            "2",
                            "--clean_nocall_base",
                            "3",
                            "--fg_min_snp_ratio",
                            "0.25",
                            "--bam_output",
                            "hap.bam",
                            "--ploidy",
                            "3",
                            "--phmm_param",
                            "mapQualCap=40",
                            "out.vcf"});
    EXPECT_EQ(algo->param.maxAltAlleles, 7);
    EXPECT_EQ(algo->param.minBaseQual, 20);
    // The single --min_base_qual option sets the assembly threshold as well as the calling one.
    EXPECT_EQ(algo->param.assemblyMinBaseQual, 20);
    EXPECT_EQ(algo->param.pcrIndelModel, 1);
    // --trim_soft_clip adds its flag to the default kClipOverhang and does not replace it.
    EXPECT_EQ(algo->param.readClipFlags, uint32_t(kClipOverhang | kClipAligned));
    // Switches given numbers other than 0 and 1: 2 leaves extendSoftClips off, while 3 turns
    // cleanNocallBase on.
    EXPECT_FALSE(algo->param.featureGraph.extendSoftClips);
    EXPECT_TRUE(algo->param.cleanNocallBase);
    // Exact comparison is sound here because 0.25 has an exact binary representation.
    EXPECT_EQ(algo->param.featureGraph.minSnpRatio, 0.25);
    EXPECT_EQ(algo->baseTable->ploidy(), 3);
    // The writer exists as soon as the algo is constructed; RunPhases shows it open after init.
    // The BAM also joins the outputs, after the VCF.
    EXPECT_NE(algo->hapBamWriter, nullptr);
    EXPECT_TRUE(algo->outputs() == (std::vector<std::string>{"out.vcf", "hap.bam"}));
}

TEST(RivavozezeOptions, GVCFModeThresholdsAndPhasing) {
    // True only if the header declares both phasing keys. getFormat also fills the three pointers,
    // which are needed for the call but not looked at.
    auto hasPhasingLines = [](const AlgoProbe& algo) {
        const char *number, *type, *description;
        return algo.header.getFormat("PGT", number, type, description) &&
               algo.header.getFormat("PID", number, type, description);
    };
    // The mode name is matched whatever its case. gVCF mode also overrides an explicit threshold:
    // --call_conf 20 comes before the mode here and still ends as 0.
    auto gvcf = algoRun().make({"--call_conf", "20", "--emit_mode", "GVCF", "out.g.vcf"});
    EXPECT_EQ(gvcf->emitMode, VariantCallAlgo::kEmitGVCF);
    EXPECT_EQ(gvcf->callConf, 0.0);
    EXPECT_EQ(gvcf->emitConf, 0.0);
    // -1 is what gVCF mode leaves when --phasing is not given and the sample is diploid; the
    // header then declares the phasing keys.
    EXPECT_EQ(gvcf->param.phasing, -1);
    EXPECT_TRUE(hasPhasingLines(*gvcf));
    EXPECT_EQ(gvcf->infoAnnotations().count("QD"), 0u);
    EXPECT_EQ(gvcf->infoAnnotations().count("MQ0"), 0u);
    EXPECT_EQ(gvcf->infoAnnotations().count("DP"), 1u);

    // Without an explicit --phasing, a haploid gVCF run turns phasing off quietly. Only asking for
    // it with --phasing 1 is an error, as EveryErrorMessage checks, and --phasing 0 is accepted.
    auto haploid = algoRun().make({"--emit_mode", "gvcf", "--ploidy", "1", "out.g.vcf"});
    EXPECT_EQ(haploid->param.phasing, 0);
    EXPECT_FALSE(hasPhasingLines(*haploid));
    EXPECT_EQ(haploid->param.maxAltAlleles, 999999);
    auto haploidOff =
        algoRun().make({"--emit_mode", "gvcf", "--ploidy", "1", "--phasing", "0", "out.g.vcf"});
    EXPECT_EQ(haploidOff->param.phasing, 0);
    auto diploidOff = algoRun().make({"--emit_mode", "gvcf", "--phasing", "0", "out.g.vcf"});
    EXPECT_FALSE(hasPhasingLines(*diploidOff));

    // Outside gVCF mode --phasing 1 is neither an error nor obeyed: phasing ends as 0 and the
    // header has no phasing keys. The calling threshold stays at 30.
    for (const char* mode : {"variant", "confident", "all"}) {
        auto other = algoRun().make({"--emit_mode", mode, "--phasing", "1", "out.vcf"});
        EXPECT_EQ(other->param.phasing, 0) << mode;
        EXPECT_FALSE(hasPhasingLines(*other)) << mode;
        EXPECT_EQ(other->callConf, 30.0) << mode;
    }
}

// The given alleles' contigs must agree with the reference's.
TEST(RivavozezeOptions, GivenAllelesAgainstTheReference) {
    REQUIRE_TOOL("/usr/bin/bgzip");
    REQUIRE_TOOL("/usr/bin/tabix");
    TempDir dir;
    // chrA has 10 bases in the shared reference, so a declared length of 10 is accepted and 999 is
    // refused. The VCF does not declare chrB, and the accepted case shows that this alone is no
    // mismatch.
    for (const char* length : {"10", "999"}) {
        const std::string vcf = dir.file(std::string("given") + length + ".vcf");
        writeFile(vcf, std::string("##fileformat=VCFv4.2\n##contig=<ID=chrA,length=") + length +
                           ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                           "chrA\t3\t.\tG\tT\t.\t.\t.\n");
        ASSERT_EQ(testsupport::run("/usr/bin/bgzip -f " + testsupport::quote(vcf) +
                                   " && /usr/bin/tabix -p vcf " + testsupport::quote(vcf + ".gz")),
                  0);
        std::string what;
        // Capturing keeps anything the constructor writes to stderr out of the test log. The catch
        // sits between start and end of the capture so that the capture is closed even when the
        // constructor throws; gtest allows just one stderr capture at a time.
        testing::internal::CaptureStderr();
        try {
            algoRun().make({"--given", vcf + ".gz", "out.vcf"});
        } catch (const std::invalid_argument& e) {
            what = e.what();
        }
        testing::internal::GetCapturedStderr();
        // An empty string means that no exception was thrown.
        EXPECT_EQ(what, std::string(length) == "10"
                            ? ""
                            : "Rivavozeze: contigs in vcf " + vcf +
                                  ".gz are not compatible with the reference");
    }
}

// init opens the VCF and the haplotype BAM, shard results bring their
// histograms, done closes both and prints the histograms.
TEST(RivavozezeAlgo, RunPhases) {
    TempDir dir;
    auto algo = algoRun().make(
        {"--bam_output", dir.file("hap.bam"), "--output_assemble_metric", dir.file("out.vcf")});
    algo->init();
    EXPECT_TRUE(algo->hapBamWriter->isOpen());
    // A null result must be accepted and must add nothing to the histograms.
    algo->processResult(nullptr, nullptr);
    // Two shards with 5 in bin 2 must add up to the 10 expected in the printout, which shows that
    // results are summed and not overwritten.
    for (int shard = 0; shard < 2; ++shard) {
        auto result = std::make_unique<Rivavozeze::Result>();
        result->metrics.hcnt[2] = 5;
        algo->processResult(nullptr, std::move(result));
    }
    testing::internal::CaptureStdout();
    algo->done();
    const std::string printed = testing::internal::GetCapturedStdout();
    testsupport::commitOutputs();
    // Each histogram ends with its total, so the tot_cnt=0 before hist_hcnt belongs to the
    // histogram printed just ahead of it, and the tot_cnt=10 before hist_poor_read_ratio is
    // hist_hcnt's own.
    EXPECT_NE(printed.find("\ntot_cnt=0\nhist_hcnt : \n0\t0\t10\t0\t"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("\ntot_cnt=10\nhist_poor_read_ratio"), std::string::npos);
    // 1f 8b is the gzip magic number, with which a BAM's BGZF blocks start.
    EXPECT_EQ(testsupport::readFile(dir.file("hap.bam")).substr(0, 2), "\x1f\x8b");
    EXPECT_TRUE(std::filesystem::exists(dir.file("hap.bam.bai")));
    EXPECT_EQ(testsupport::readFile(dir.file("out.vcf")).rfind("##fileformat=VCF", 0), 0u);

    // Without the option nothing is printed.
    auto quiet = algoRun().make({dir.file("out2.vcf")});
    quiet->init();
    testing::internal::CaptureStdout();
    quiet->done();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(RivavozezeOptions, PhmmParamParsing) {
    struct Case {
        const char* text;
        bool ok;
        std::map<std::string, double> values;
    };
    // A repeated key keeps its last value, and signs and exponents are read. The whole text must
    // parse: an empty value, trailing characters or a missing "=" fail it, and so does a trailing
    // comma, unlike in the kmer list.
    const Case cases[] = {
        {"a=1,b=2", true, {{"a", 1}, {"b", 2}}},
        {"a=1,a=3", true, {{"a", 3}}},
        {"gap=-1.5e1", true, {{"gap", -15}}},
        {"a=1,b", false, {}},
        {"a=,b=2", false, {}},
        {"a=1x", false, {}},
        {"a=1,", false, {}},
        {"a", false, {}},
    };
    for (const Case& c : cases) {
        std::map<std::string, double> out;
        EXPECT_EQ(parsePhmmParam(c.text, out), c.ok) << c.text;
        // The map is compared only after success; what a failed parse leaves in it is not
        // specified here.
        if (c.ok) {
            EXPECT_EQ(out, c.values) << c.text;
        }
    }
}

// The genotype count C(P+i, P) grows past 64-bit products for ploidies
// above 20; the derivation stays exact. Expected values by exact integers.
TEST(RivavozezeOptions, MaxAltAllelesFromPloidy) {
    // The values fit the largest i for which C(P+i, P) stays within 1,000,000. For ploidy 2, i =
    // 1412 gives 1414 * 1413 / 2 = 998,991, while 1413 would give 1,000,405. Ploidy 1 has i + 1
    // genotypes, hence 999,999. The result never drops below 1: ploidy 2,000,000,000 exceeds the
    // limit with a single alternative allele and still yields 1.
    const std::pair<int32_t, int32_t> cases[] = {
        {1, 999999}, {2, 1412}, {3, 179},  {10, 12},  {21, 6},
        {30, 5},     {100, 3},  {1000, 2}, {1413, 1}, {2000000000, 1},
    };
    for (const auto& [ploidy, expected] : cases) {
        EXPECT_EQ(deriveMaxAltAlleles(ploidy), expected) << ploidy;
    }
}

TEST(RivavozezeOptions, HelpModeParsesNothingAndIsRegistered) {
    // The context gets no reference or reads, and the arguments hold an unknown option and two
    // file names. Each would make a normal construction throw, so reaching the checks below proves
    // that help mode returns before parsing.
    AlgoContext context;
    context.mode = kModeHelp;
    std::string args[] = {"Rivavozeze", "--bogus", "a", "b"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    optind = 1;
    testing::internal::CaptureStderr();
    auto algo = std::make_unique<Rivavozeze>(&context, 4, argv);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(algo->supportedModes & int32_t(1u << kModeHelp), 0);
    // The whole text is checked through the driver (tests/main).
    EXPECT_EQ(text.rfind("Usage for Rivavozeze:\n", 0), 0u) << text;
    // Asserted, not just expected, because at() on the next line throws when the name is absent.
    ASSERT_EQ(algoRegistry().count("Rivavozeze"), 1u);
    EXPECT_TRUE(algoRegistry().at("Rivavozeze")->isListed());
}

// Pieces read among the reference's contigs as --interval reads them: a
// contig's whole name is that contig, and a piece naming two is skipped.
TEST(DebugLocations, IntervalsLevelAndWildcard) {
    const ContigLengths contigs = contigLengthsOf(testsupport::kAlleleContigs);
    const std::string chr1 = "chr1", chr2 = "chr2";
    struct Case {
        const char* text;
        Interval region;
        int32_t level;
    };
    // Regions are 0-based and half-open while the text is 1-based and inclusive, so 199 still
    // touches chr1:100-200 and 200 does not. The number after "#" is the level for a match, 1 if
    // left out; 0 means that no piece matched. "chr1:0-5" is rejected because 1-based positions
    // have no 0. For the HLA names, the colons belong to the contig's name unless the text could
    // also be a range on a shorter name, and then the piece is dropped.
    const Case cases[] = {
        {"chr1:100-200#4", {chr1.c_str(), 150, 160}, 4},
        {"chr1:100-200#4", {chr1.c_str(), 199, 300}, 4},
        {"chr1:100-200#4", {chr1.c_str(), 200, 300}, 0},  // 1-based 100-200 is [99, 200)
        {"chr1:100-200#4", {chr1.c_str(), 0, 99}, 0},
        {"chr1:100-200#4", {chr2.c_str(), 150, 160}, 0},
        {"*", {chr2.c_str(), 5, 6}, 1},
        {"chr1:0-5,chr2", {chr2.c_str(), 5, 6}, 1},  // a rejected piece is skipped
        {"chr1:0-5,chr2", {chr1.c_str(), 0, 5}, 0},
        {"chr9,*#16", {chr1.c_str(), 0, 1}, 16},
        {"HLA-A*01:01:01:01#2", {"HLA-A*01:01:01:01", 3000, 3001}, 2},
        {"HLA-A*01:01:01:01#2", {"HLA-A*01:01:01", 0, 1}, 0},
        {"HLA-B*07:02:01:01,chr1:100-200", {"HLA-B*07:02:01:01", 0, 1}, 0},
        {"HLA-B*07:02:01:01,chr1:100-200", {"HLA-B*07:02:01", 0, 1}, 0},
        {"HLA-B*07:02:01:01,chr1:100-200", {chr1.c_str(), 150, 160}, 1},
    };
    for (const Case& c : cases) {
        DebugLocations locations;
        testing::internal::CaptureStderr();
        locations.parse(c.text, contigs);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(locations.levelFor(c.region), c.level)
            << c.text << " " << c.region.contig << ":" << c.region.start;
        // Both directions are checked: the warning must appear for the HLA-B texts and must be
        // absent for the others.
        const bool ambiguous = std::string(c.text).starts_with("HLA-B");
        EXPECT_EQ(said.find("Interval string HLA-B*07:02:01:01 in dbgloc is ambiguous: it names "
                            "the whole of contig HLA-B*07:02:01:01 (HLA-B*07:02:01:01:1-600) and "
                            "HLA-B*07:02:01:1-1") != std::string::npos,
                  ambiguous)
            << said;
    }
    // The algo reads the list from the environment once, at construction.
    ::setenv("dbgloc", "chr2:1-2#8", 1);
    // The algo is destroyed at once and the variable is unset next, yet the levels below still
    // hold because debugLocations is a static member of Rivavozeze.
    algoRun().make({"out.vcf"});
    ::unsetenv("dbgloc");
    EXPECT_EQ(Rivavozeze::debugLevelFor({chr2.c_str(), 0, 1}), 8);
    EXPECT_EQ(Rivavozeze::debugLevelFor({chr1.c_str(), 0, 1}), 0);
    // Clears the static list so that chr2's level does not carry over into later tests in the same
    // process.
    Rivavozeze::debugLocations = DebugLocations();
}

TEST(AssemblyMetrics, PrintAndAdd) {
    // Bin 1 is set in both objects to show that add() sums (2 + 1 = 3). Bins 128 and 100 are the
    // last of their histograms, so a print loop that stops one short would show up.
    AssemblyMetrics a, b;
    a.orgHcnt[1] = 2;
    a.unmatchedReadRatio[100] = 5;
    b.orgHcnt[1] = 1;
    b.orgHcnt[128] = 4;
    b.hcnt[0] = 7;
    b.poorReadRatio[3] = 1;
    a.add(b);
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    a.print(out);
    // open_memstream guarantees buffer and size only after a flush or close, so the stream is
    // closed before the text is built. The buffer is malloc'ed and belongs to the caller.
    std::fclose(out);
    const std::string text(buffer, size);
    std::free(buffer);

    // Builds the expected row of n tab-terminated counts, with zeros for the bins not named. The
    // map is taken by value because operator[] needs a non-const one; count() is asked first so
    // that lookups insert nothing.
    auto bins = [](size_t n, std::map<size_t, int> set) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += std::to_string(set.count(i) ? set[i] : 0) + "\t";
        return s;
    };
    // tot_cnt is the plain sum of the counts, not weighted by bin: bins 1 and 128 with 3 and 4
    // give 7.
    EXPECT_EQ(text, "hist_org_hcnt : \n" + bins(129, {{1, 3}, {128, 4}}) +
                        "\ntot_cnt=7\nhist_unmatched_read_ratio : \n" + bins(101, {{100, 5}}) +
                        "\ntot_cnt=5\nhist_hcnt : \n" + bins(129, {{0, 7}}) +
                        "\ntot_cnt=7\nhist_poor_read_ratio : \n" + bins(101, {{3, 1}}) +
                        "\ntot_cnt=1\n");
}

}  // namespace

}  // namespace plx
