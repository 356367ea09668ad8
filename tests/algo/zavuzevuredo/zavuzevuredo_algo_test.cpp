// The algo built in process: what the options and the second constructor
// leave in its parameters, samples and paths, and the CIGARs of the reads
// it realigns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "algo/zavuzevuredo/tnpair.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;
using testsupport::writeFile;

// The shared tumor/normal pair (somatic SNVs at 500 and 650) with a
// given-allele VCF that names the first, a site at 300 without any support
// (FILTER "."), one at 800 with a failing FILTER and one at 900 whose only
// ALT is symbolic.
struct GivenRun : testsupport::TumorNormalPair {
    GivenRun() {
        if (!ok) return;
        ok = false;
        const auto alt = [&](int p) { return std::string(1, ref[size_t(p)] == 'A' ? 'C' : 'A'); };
        const auto line = [&](int p, const std::string& a, const char* filter) {
            return "chr1\t" + std::to_string(p + 1) + "\t.\t" + ref.substr(size_t(p), 1) + "\t" +
                   a + "\t.\t" + filter + "\t.\n";
        };
        writeFile(dir.file("given.vcf"),
                  "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1200>\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                      line(299, alt(299), ".") + line(499, alt(499), "PASS") +
                      line(799, alt(799), "LowQual") + line(899, "<DEL>", "PASS"));
        ok = testsupport::run("cd " + quote(dir.path) +
                              " && bgzip -f given.vcf && tabix -p vcf given.vcf.gz") == 0;
    }

    // The option defaults, as the command line leaves them.
    ZAvuzevuredoParam defaults() {
        std::vector<std::string> args{"ZAvuzevuredo", "--tumor_sample", "T", "--normal_sample", "N",
                                      dir.file("defaults.vcf.gz")};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;
        opterr = 0;
        return ZAvuzevuredo(&context, int(args.size()), argv.data()).param();
    }

    // Runs the caller over chr1 in one shard; the records as
    // "POS REF ALT FILTER TLOD".
    std::string call(const ZAvuzevuredoParam& param, const std::string& given) {
        ZAvuzevuredo::Inputs inputs;
        inputs.tumorSample = "T";
        inputs.normalSample = "N";
        inputs.output = dir.file("out.vcf.gz");
        inputs.givenAlleles = given;
        ZAvuzevuredo algo(&context, "ZAvuzevuredoNovo", param, inputs);
        runShard(algo);
        return testsupport::checkedCapture("bcftools query -f '%POS %REF %ALT %FILTER %INFO/TLOD\\n' " +
                                           quote(inputs.output));
    }
};

struct InProcess : testsupport::InProcessInputs {
    InProcess() {
        const std::string ref(200, 'A');
        writeFile(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
        writeFile(dir.file("in.sam"),
                  "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:200\n@RG\tID:t1\tSM:T\n@RG\tID:t2\tSM:T\n"
                  "@RG\tID:n1\tSM:N\nr1\t0\tchr1\t1\t60\t50M\t*\t0\t0\t" + ref.substr(0, 50) + "\t*\tRG:Z:t1\n");
        if (testsupport::run("cd " + quote(dir.path) +
                             " && samtools faidx ref.fa && samtools view -b -o in.bam in.sam"
                             " && samtools index in.bam") != 0) {
            return;
        }
        open();
    }

    std::unique_ptr<ZAvuzevuredo> build(std::vector<std::string> args) {
        args.insert(args.begin(), "ZAvuzevuredo");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;
        opterr = 0;
        return std::make_unique<ZAvuzevuredo>(&context, int(args.size()), argv.data());
    }
};

#define REQUIRE_RUN(run)                                                           \
    REQUIRE_AVAILABLE(testsupport::haveSamtools(), "samtools is missing");         \
    ASSERT_TRUE((run).ok) << "making the inputs failed"

TEST(ZAvuzevuredoAlgo, OptionsReachTheParameters) {
    InProcess run;
    REQUIRE_RUN(run);
    const auto algo = run.build({"--tumor_sample", "T", "--normal_sample", "N", "--cosmic", "c1.vcf",
                                 "--cosmic", "c2.vcf", "--pon", "p1.vcf", "--pon", "p2.vcf",
                                 "--kmer_sizes", "+30", "--filter_strand_bias", "3",
                                 "--filter_str_contraction", "2", "--fg_extend_softclip", "2",
                                 "--assemble_mode", "9", "--min_tumor_lod", "7.5",
                                 "--pcr_indel_model", "aggressive", "out.vcf"});
    const ZAvuzevuredoParam& p = algo->param();
    EXPECT_EQ(algo->cosmicPaths(), (std::vector<std::string>{"c1.vcf", "c2.vcf"}));
    EXPECT_EQ(algo->ponPaths(), (std::vector<std::string>{"p1.vcf", "p2.vcf"}));
    EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25, 30}));
    EXPECT_EQ(p.filter_flags, ZAvuzevuredoParam::kFilterStrandBias);
    EXPECT_FALSE(p.fg_extend_softclip);
    EXPECT_TRUE(algo->extendTrim());
    EXPECT_EQ(p.min_tumor_lod, 7.5f);
    EXPECT_EQ(p.pcr_indel_model, 2);
    // Two read groups of T are one sample.
    EXPECT_EQ(algo->tumorIndex(), 0);
    EXPECT_EQ(algo->normalIndex(), 1);
    EXPECT_EQ(algo->snpMargin(), 50);
}

TEST(ZAvuzevuredoAlgo, AppliedOptionSetsStrictAndLenient) {
    InProcess run;
    REQUIRE_RUN(run);
    const auto algo = run.build({"--tumor_sample", "T", "--normal_sample", "N", "out.vcf"});
    std::string output = run.dir.file("again.vcf");
    char* argv[] = {output.data(), nullptr};
    // An embedding caller's own options are skipped in the lenient form;
    // list options keep every value, in the order given.
    const ZAvuzevuredo::OptionMap options{{"kmer_sizes", "+40"},      {"sv_only_option", "1"},
                                          {"pon", "p1.vcf"},          {"pon", "p2.vcf"},
                                          {"min_base_qual", "12"},    {"detect_pon", nullptr}};
    algo->applyOptions(options, 1, argv, false);
    EXPECT_EQ(algo->param().kmer_sizes, (std::vector<int32_t>{10, 25, 40}));
    EXPECT_EQ(algo->param().min_base_qual, 12);
    EXPECT_TRUE(algo->param().detect_pon);
    EXPECT_EQ(algo->ponPaths(), (std::vector<std::string>{"p1.vcf", "p2.vcf"}));
    EXPECT_EQ(algo->tumorIndex(), 0);  // the samples resolve again to the same indexes

    try {
        algo->applyOptions({{"sv_only_option", "1"}}, 1, argv, true);
        ADD_FAILURE() << "a foreign option passed the strict form";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ZAvuzevuredo: unknown option");
    }
}

TEST(ZAvuzevuredoAlgo, DefaultsWithoutOptions) {
    InProcess run;
    REQUIRE_RUN(run);
    const auto algo = run.build({"--tumor_sample", "T", "--normal_sample", "N", "out.vcf"});
    const ZAvuzevuredoParam& p = algo->param();
    EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25}));
    EXPECT_EQ(p.pcr_indel_model, 1);
    EXPECT_EQ(p.max_normal_alt_cnt, 1);
    EXPECT_EQ(p.resample_depth, 10000);
    EXPECT_EQ(p.filter_flags, ZAvuzevuredoParam::kFilterStrContraction);
    EXPECT_FALSE(algo->extendTrim());
}

TEST(ZAvuzevuredoAlgo, SecondConstructorTakesItsParametersAsGiven) {
    InProcess run;
    REQUIRE_RUN(run);
    ZAvuzevuredoParam p;
    p.assemble_mode = 8;
    p.min_init_tumor_lod = 3.5f;
    ZAvuzevuredo::Inputs inputs;
    inputs.tumorSample = "T";
    inputs.normalSample = "N";
    inputs.output = run.dir.file("novo.vcf");
    inputs.cosmic = {"c1.vcf", "c2.vcf"};
    inputs.commandLine = "\"driver -i https://user:secret@example.org/in.bam\"";
    ZAvuzevuredo algo(&run.context, "ZAvuzevuredoNovo", p, inputs);
    EXPECT_TRUE(algo.param().kmer_sizes.empty());  // no defaults applied
    EXPECT_EQ(algo.param().min_init_tumor_lod, 3.5f);
    EXPECT_FALSE(algo.extendTrim());
    EXPECT_EQ(algo.cosmicPaths(), inputs.cosmic);
    EXPECT_EQ(algo.normalIndex(), 1);
    bool found = false;
    for (const auto& [section, defs] : algo.vcfHeader().sections) {
        if (section.rfind("PlenarixCommandLine", 0) != 0) continue;
        for (const auto& def : defs) {
            for (const std::string& a : def.attributes) {
                if (a.rfind("CommandLine=", 0) != 0) continue;
                found = true;
                EXPECT_EQ(a.find("secret"), std::string::npos) << a;
            }
        }
    }
    EXPECT_TRUE(found);
    inputs.tumorSample = "Z";
    EXPECT_EQ(testsupport::errorOf([&] { ZAvuzevuredo bad(&run.context, "ZAvuzevuredoNovo", p, inputs); }),
              "ZAvuzevuredoNovo: tumor sample SM tag \"Z\" is not present in the bam file");
}

// With given alleles only the usable given sites make regions and records:
// the planted SNV that is not given stays uncalled, a given site without
// support still gets its record when the candidate test lets TLOD 0 pass,
// and the sites with a failing FILTER or a symbolic ALT give nothing.
TEST(ZAvuzevuredoAlgo, GivenAllelesAloneAreCalled) {
    REQUIRE_AVAILABLE(testsupport::haveSamtools() && testsupport::haveProgram("bcftools") &&
                          testsupport::haveProgram("tabix"),
                      "samtools, bcftools or tabix is missing");
    GivenRun run;
    ASSERT_TRUE(run.ok) << "making the inputs failed";
    ZAvuzevuredoParam p = run.defaults();
    const std::string alt500(1, run.ref[499] == 'A' ? 'C' : 'A');
    const std::string alt650(1, run.ref[649] == 'A' ? 'C' : 'A');
    const std::string without = run.call(p, "");
    EXPECT_NE(without.find("500 " + run.ref.substr(499, 1) + " " + alt500 + " PASS"), std::string::npos)
        << without;
    EXPECT_NE(without.find("650 " + run.ref.substr(649, 1) + " " + alt650 + " PASS"), std::string::npos)
        << without;

    const std::string given = run.dir.file("given.vcf.gz");
    const std::string calls = run.call(p, given);
    EXPECT_EQ(calls.rfind("500 " + run.ref.substr(499, 1) + " " + alt500 + " PASS ", 0), 0u) << calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;

    p.min_init_tumor_lod = 0;
    const std::string all = run.call(p, given);
    ASSERT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
    EXPECT_EQ(all.substr(0, all.find('\n')),
              "300 " + run.ref.substr(299, 1) + " " + (run.ref[299] == 'A' ? "C" : "A") + " t_lod_fstar 0")
        << all;
    EXPECT_EQ(all.substr(all.find('\n') + 1, 4), "500 ") << all;
}

// The scan sums each locus's tumor terms from the bases it recorded while
// counting; with the locus trace on it walks the reads again instead. Both
// must give every step's locus records bit for bit, over read windows at any
// offset, with two kinds of alternate bases at 650.
TEST(ZAvuzevuredoActiveLoci, RecordedBasesSumAsTheTracedWalk) {
    REQUIRE_AVAILABLE(testsupport::haveSamtools(), "samtools is missing");
    testsupport::TumorNormalPair run(kModeTraversal, testsupport::TumorNormalPair::kTwoAltsAt650);
    ASSERT_TRUE(run.ok) << "making the inputs failed";
    using Stats = ZAvuzevuredo::Engine::LocusStats;
    const auto scan = [&run](bool traced) {
        if (traced) ::setenv("dbgloc", "*#64", 1);
        std::vector<std::string> args{"ZAvuzevuredo", "--tumor_sample", "T", "--normal_sample", "N",
                                      run.dir.file(traced ? "traced.vcf.gz" : "plain.vcf.gz")};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;
        opterr = 0;
        ZAvuzevuredo algo(&run.context, int(args.size()), argv.data());
        std::vector<std::pair<std::vector<Stats>, std::vector<int32_t>>> steps;
        run.runShard(algo, [](Algo::Engine&) {}, [&steps](Algo::Engine& engine) {
            const auto& e = dynamic_cast<ZAvuzevuredo::Engine&>(engine);
            steps.emplace_back(e.locusStats(), e.locusStatus());
        });
        ::unsetenv("dbgloc");
        return steps;
    };
    const auto plain = scan(false);
    const auto traced = scan(true);
    ASSERT_EQ(plain.size(), traced.size());
    int active = 0;
    for (size_t k = 0; k < plain.size(); ++k) {
        ASSERT_EQ(plain[k].first.size(), traced[k].first.size()) << "step " << k;
        EXPECT_EQ(plain[k].second, traced[k].second) << "step " << k;
        for (size_t i = 0; i < plain[k].first.size(); ++i) {
            const Stats& a = plain[k].first[i];
            const Stats& b = traced[k].first[i];
            EXPECT_EQ(a.tumorRef, b.tumorRef) << k << " " << i;
            EXPECT_EQ(a.tumorAlt, b.tumorAlt) << k << " " << i;
            EXPECT_EQ(a.tumorLog10Alt, b.tumorLog10Alt) << k << " " << i;
            EXPECT_EQ(a.tumorLog10Ref, b.tumorLog10Ref) << k << " " << i;
            active += plain[k].second[i] == 0;
        }
    }
    EXPECT_GE(active, 2);  // the two planted sites
}

// ZAvuzevuredo keeps an insertion at either end of a read realigned to its
// haplotype as an insertion, where the germline callers clip it: in the
// debug lines of the realigned reads over the planted insertion, the reads
// that end with it and those that begin with it (aligned with it
// soft-clipped) take it as I.
TEST(ZAvuzevuredoRealign, EndInsertionsStayInsertions) {
    REQUIRE_AVAILABLE(testsupport::haveSamtools() && testsupport::haveProgram("bcftools"),
                      "samtools or bcftools is missing");
    testsupport::TumorNormalPair run(kModeTraversal, testsupport::TumorNormalPair::kInsertionAt650);
    ASSERT_TRUE(run.ok) << "making the inputs failed";
    const std::string out = run.dir.file("realign.vcf.gz");
    std::vector<std::string> args{
        "ZAvuzevuredo", "--tumor_sample", "T", "--normal_sample", "N", out};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 1;
    opterr = 0;
    // The region's reads as realigned, with their likelihoods.
    ::setenv("dbgloc", "chr1:645-655#16", 1);
    ZAvuzevuredo algo(&run.context, int(args.size()), argv.data());
    ::unsetenv("dbgloc");
    testing::internal::CaptureStderr();
    run.runShard(algo);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string calls =
        testsupport::checkedCapture("bcftools query -f '%POS %REF %ALT %FILTER\\n' " + quote(out));
    const std::string ref = run.ref.substr(649, 1);
    EXPECT_NE(calls.find("650 " + ref + " " + ref + run.inserted + " PASS\n"), std::string::npos)
        << calls;
    // "R<index> <name>\t<start>\t<length>\t<CIGAR>\t<sample>\t<likelihoods>"
    const std::regex line("\nR\\d+ (end|begin)[12]\t(\\d+)\t(\\d+)\t(\\w+)\tT\t");
    int seen = 0;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it, ++seen) {
        const std::smatch& m = *it;
        const std::string kept = std::to_string(std::stoi(m[3]) - 3) + "M";
        if (m[1] == "end") {
            EXPECT_EQ(m[4].str(), kept + "3I") << m.str();
        } else {
            EXPECT_EQ(m[2].str(), "651") << m.str();
            EXPECT_EQ(m[4].str(), "3I" + kept) << m.str();
        }
    }
    EXPECT_EQ(seen, 4) << err;
}

}  // namespace

}  // namespace plx
