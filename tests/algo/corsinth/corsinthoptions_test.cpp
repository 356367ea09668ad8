// Corsinth's options: defaults, syn mode and its tables, detectors, run
// modes and every option message.
#include "algo/corsinth/corsinthoptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"

namespace plx {
namespace {

// The syn tables and syndbgmode belong to the whole process, not to one parse. Resetting them both
// before and after each test keeps the results independent of the order in which tests run.
class CorsinthOptions : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("syndbgmode");
        resetSynTables();
    }
    void TearDown() override {
        unsetenv("syndbgmode");
        resetSynTables();
    }

    // argv = "Corsinth" followed by args; the strings stay alive for the
    // pointers the settings keep.
    CorsinthSettings parse(std::vector<std::string> args, int32_t mode = kModeTraversal) {
        // Replaces the strings of the previous parse, so pointers held by earlier settings must
        // not be read after this.
        storage_ = std::move(args);
        storage_.insert(storage_.begin(), "Corsinth");
        argv_.clear();
        for (std::string& s : storage_) argv_.push_back(s.data());
        argv_.push_back(nullptr);
        // The getopt position is not reset here although many tests parse several times, so the
        // parser has to begin at the first argument on its own. The driver text is what later
        // appears at the front of the recorded command line.
        return parseCorsinthOptions(mode, "driver -t 2", int(storage_.size()), argv_.data());
    }
    // The message of the exception the arguments raise, "" when none.
    std::string failure(std::vector<std::string> args, int32_t mode = kModeTraversal) {
        try {
            // The settings are thrown away, but a parse that succeeds can still change the shared
            // syn tables.
            parse(std::move(args), mode);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

  private:
    std::vector<std::string> storage_;
    std::vector<char*> argv_;
};

TEST_F(CorsinthOptions, DefaultsOfATraversalRun) {
    const CorsinthSettings s = parse({"out.vcf.gz"});
    const ZAvuzevuredoNovoParam& p = s.param;
    EXPECT_EQ(p.pcr_indel_model, 3);
    EXPECT_EQ(p.min_base_qual, 10);
    EXPECT_EQ(p.min_base_qual2, 10);
    EXPECT_EQ(p.min_map_qual, 20);
    EXPECT_EQ(p.max_normal_alt_cnt, 1);
    EXPECT_EQ(p.min_tumor_allele_frac, 1e-5f);
    EXPECT_EQ(p.filter_t_alt_frac, 0.015);
    EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25}));
    // The default is a float widened to double. 2.2f is not exactly 2.2, so comparing with the
    // plain double 2.2 would fail.
    EXPECT_EQ(p.min_normal_lod, double(2.2f));
    EXPECT_FALSE(p.flag(ZAvuzevuredoParam::kFilterStrContraction));
    EXPECT_FALSE(p.flag(ZAvuzevuredoParam::kNoMapqCap));
    EXPECT_TRUE(p.per_sample_rank_sums);
    EXPECT_EQ(p.syn_mode, 0);
    EXPECT_EQ(p.high_conf_factor, 0.5);
    EXPECT_EQ(p.normal_frac_floor, 0.2);
    EXPECT_EQ(s.sv_mask_ext, 0);
    // With both detectors on, a traversal run does not send the small variants to the user's path.
    // They go to the name ending in _pre.vcf.gz, and the output field stays empty.
    EXPECT_EQ(s.inputs.output, "");
    EXPECT_EQ(s.tmpOutput, "out.vcf.gz_pre.vcf.gz");
    EXPECT_EQ(s.svStrings[2], "out.vcf.gz_sv.data");
    EXPECT_EQ(s.svPaths[0], "");
    EXPECT_FALSE(s.svDisabled || s.snvDisabled || s.svSolver);
    // The recorded command line is the driver text, then --algo and the argument vector, all
    // inside one pair of double quotes.
    EXPECT_EQ(s.inputs.commandLine, "\"driver -t 2 --algo Corsinth out.vcf.gz\"");
    EXPECT_EQ(s.sv.min_mapQ, 6);
    // This default cannot be given on the command line: --min_isize, which sets the field, refuses
    // negative values.
    EXPECT_EQ(s.sv.MinGap, -500);
    EXPECT_EQ(s.sv.MaxGap, 1000);
    EXPECT_EQ(s.sv.syn_mode, 0);
    // The _given flags tell a default from a value the user typed, even when the two are equal.
    EXPECT_FALSE(s.sv.min_mapQ_given);
    EXPECT_EQ(corsinthOptionRows().size(), size_t(kCorsinthOptionRows));
}

TEST_F(CorsinthOptions, OptionsReachTheirFields) {
    const CorsinthSettings s =
        parse({"--min_map_qual", "30", "--min_maq_sv", "9", "--MinSVSize", "200", "--min_isize",
               "300", "--normal_sample", "N", "--tumor_sample", "T", "-d", "db.vcf", "--cosmic",
               "c1", "--cosmic", "c2", "--pcr_indel_model", "hostile", "--kmer_sizes", "+30",
               "--no_mapq_cap", "1", "--min_tumor_lod", "7.1", "--phasing", "0", "--ann_entropy",
               "--sv_map_cmd", "bwa mem", "--MinMutLen", "anything", "out.vcf"});
    EXPECT_EQ(s.param.min_map_qual, 30);
    EXPECT_EQ(s.sv.min_mapQ, 9);  // min_maq_sv wins
    EXPECT_TRUE(s.sv.min_mapQ_given);
    EXPECT_EQ(s.sv.MinSVSize, 200);
    EXPECT_TRUE(s.sv.MinSVSize_given);
    EXPECT_FALSE(s.sv.MaxSVSize_given);
    // The option is called min_isize but lands in MinGap, replacing the default of -500.
    EXPECT_EQ(s.sv.MinGap, 300);
    EXPECT_EQ(s.inputs.normalSample, "N");
    // One option fills two places: the small-variant inputs and the string list of the SV side
    // both need the sample names.
    EXPECT_EQ(s.svStrings[0], "N");
    EXPECT_EQ(s.svStrings[1], "T");
    EXPECT_EQ(s.inputs.dbsnp, "db.vcf");
    // A repeated --cosmic replaces the earlier value, so the list holds c2 alone.
    EXPECT_EQ(s.inputs.cosmic, std::vector<std::string>{"c2"});
    EXPECT_EQ(s.param.pcr_indel_model, 1);
    // A leading plus adds to the default list: 10 and 25 stay and 30 follows. Without the plus, as
    // in the last check of this test, the list is replaced.
    EXPECT_EQ(s.param.kmer_sizes, (std::vector<int32_t>{10, 25, 30}));
    EXPECT_TRUE(s.param.flag(ZAvuzevuredoParam::kNoMapqCap));
    EXPECT_EQ(s.param.min_tumor_lod, 7.1f);
    EXPECT_FALSE(s.param.phasing);
    EXPECT_TRUE(s.param.ann_entropy);
    // This has to be read before the next parse, which replaces the argument strings that the
    // settings may still point into.
    EXPECT_STREQ(s.sv_map_cmd, "bwa mem");
    // Sizes may be written in hexadecimal: 0x23 is 2 * 16 + 3 = 35.
    EXPECT_EQ(parse({"--kmer_sizes", "15,0x23", "o"}).param.kmer_sizes,
              (std::vector<int32_t>{15, 35}));
}

TEST_F(CorsinthOptions, SynModeAndItsTables) {
    EXPECT_EQ(synThresholds(kSynSnv)[0], 16.8);
    EXPECT_EQ(synThresholds(kSynSnvChrx)[6], 40.0);
    EXPECT_EQ(synThresholds(kSynIndel)[13], 3.5);
    EXPECT_EQ(synThresholds(kSynIndelChrx)[10], 0.0);
    EXPECT_EQ(synThresholds(kSynIndel)[15], 0.0);

    // Without syn mode a syn option is accepted and changes nothing.
    parse({"--snv:syn_max_pv", "0.5", "o"});
    // Entry 4 of the snv table is the one that snv:syn_max_pv sets. It keeps 0.0075 rather than
    // taking 0.5.
    EXPECT_EQ(synThresholds(kSynSnv)[4], 0.0075);

    CorsinthSettings s = parse({"--syn_mode", "--indel:chrx:syn_cluster_min_ed", "3.25", "o"});
    // The bare --syn_mode switch selects level 4; other levels are reached through syndbgmode.
    EXPECT_EQ(s.param.syn_mode, 4);
    EXPECT_EQ(s.sv_mask_ext, 1000);
    // Syn mode lowers the default of 20 to 6, for both the small-variant and the SV side.
    EXPECT_EQ(s.param.min_map_qual, 6);
    EXPECT_EQ(s.sv.min_mapQ, 6);
    EXPECT_EQ(s.sv.syn_mode, 1);
    EXPECT_EQ(s.param.assemble_mode, 4);
    EXPECT_EQ(s.param.max_error_per_read, 3.0);
    EXPECT_EQ(s.param.pcr_indel_model, 0);
    EXPECT_TRUE(s.param.flag(ZAvuzevuredoParam::kNoMapqCap));
    EXPECT_TRUE(s.param.flag(ZAvuzevuredoParam::kIgnoreNormalLodLoc));
    // The prefix of the option picks the table: indel:chrx goes to the chrX indel table, where
    // entry 10 was 0.0 before.
    EXPECT_EQ(synThresholds(kSynIndelChrx)[10], 3.25);
    // A segment that fails leaves the tables as they were.
    EXPECT_NE(failure({"--syn_mode", "--snv:syn_max_pv", "0.25", "--phasing", "2", "o"}), "");
    // The 0.25 came before the bad phasing value, so it had been read by the time the parse
    // failed. Table changes may therefore take effect only once the whole parse has succeeded.
    EXPECT_EQ(synThresholds(kSynSnv)[4], 0.0075);

    // Explicit options override the syn settings.
    s = parse({"--syn_mode", "--min_map_qual", "20", "--pcr_indel_model", "AGGRESSIVE", "o"});
    EXPECT_EQ(s.param.min_map_qual, 20);
    // Without --min_maq_sv, an explicit --min_map_qual sets the SV threshold too. With both given,
    // the SV option wins, as the 30 and 9 in the test above show.
    EXPECT_EQ(s.sv.min_mapQ, 20);
    EXPECT_EQ(s.param.pcr_indel_model, 2);

    // The variable turns syn mode on without any option. At level 2 assemble_mode is 4, as at
    // level 4, but sv_mask_ext stays 0 instead of becoming 1000.
    setenv("syndbgmode", "2", 1);
    s = parse({"o"});
    EXPECT_EQ(s.param.syn_mode, 2);
    EXPECT_EQ(s.sv_mask_ext, 0);
    EXPECT_EQ(s.param.assemble_mode, 4);
    EXPECT_EQ(parse({"--sv_mask_ext", "50", "o"}).sv_mask_ext, 50);
    // The variable also beats the switch: a value of 0 turns syn mode off although --syn_mode is
    // given, and assemble_mode goes back to 1.
    setenv("syndbgmode", "0", 1);
    s = parse({"--syn_mode", "o"});
    EXPECT_EQ(s.param.syn_mode, 0);
    EXPECT_EQ(s.param.assemble_mode, 1);
    setenv("syndbgmode", "5", 1);
    EXPECT_EQ(failure({"o"}), "Error: Corsinth: syndbgmode val 5 is out of range [0, 4]\n");

    // Equal numbers give an snv class and different ones an indel class. The chrX tables apply
    // only when the whole name is X, in either case and with or without chr, so chrX_random and X1
    // use the ordinary tables.
    EXPECT_EQ(synClassOf("chrX", 1, 1), kSynSnvChrx);
    EXPECT_EQ(synClassOf("x", 1, 2), kSynIndelChrx);
    EXPECT_EQ(synClassOf("chrX_random", 1, 1), kSynSnv);
    EXPECT_EQ(synClassOf("X1", 1, 2), kSynIndel);
}

TEST_F(CorsinthOptions, DetectorsAndRunModes) {
    // Detector options act in order, so a later enable cancels an earlier disable.
    CorsinthSettings s = parse({"--disable_detector", "sv", "--enable_detector", "sv", "o"});
    EXPECT_FALSE(s.svDisabled);
    s = parse({"--disable_detector", "SNV_INDEL", "o"});
    EXPECT_TRUE(s.snvDisabled);
    // given disables the SV detector only after the checks.
    s = parse({"--given", "g.vcf", "--disable_detector", "snv_indel", "o"});
    // Both detectors end up off without an error here, whereas naming both in --disable_detector
    // is refused. Moving the effect of --given ahead of that check would make this command fail.
    EXPECT_TRUE(s.snvDisabled && s.svDisabled);
    EXPECT_EQ(s.inputs.givenAlleles, "g.vcf");
    EXPECT_EQ(s.inputs.output, "o");
    EXPECT_EQ(s.svPaths[0], "o");

    // In sharded mode the small variants go straight to the output path, so there is no temporary
    // name. The SV paths hold the output, the data file and the mate file, in that order.
    s = parse({"--sv_data_tmp_output", "d", "--sv_mate_tmp_output", "m", "o"}, kModeSharded);
    EXPECT_EQ(s.inputs.output, "o");
    EXPECT_EQ(s.svPaths[0], "o");
    EXPECT_EQ(s.svPaths[1], "d");
    EXPECT_EQ(s.svPaths[2], "m");
    EXPECT_EQ(s.tmpOutput, "");
    s = parse({"--disable_detector", "sv", "o"}, kModeSharded);
    EXPECT_EQ(s.inputs.output, "o");

    s = parse({"--sv_solver", "--pre_output", "p", "--sv_data_tmp_output", "d",
               "--sv_mate_tmp_output", "m", "o"});
    EXPECT_TRUE(s.svSolver);
    // For a solver run the first SV path is the --pre_output file, not the final output as in the
    // other modes.
    EXPECT_EQ(s.svPaths[0], "p");
    EXPECT_EQ(s.svPaths[2], "m");

    // In a merge run the first plain argument is the output and the rest are the partial files, in
    // the order given.
    s = parse({"--merge_sv_data", "o", "a", "b"}, kModeNonTraversal);
    EXPECT_EQ(s.mergeMode, CorsinthSettings::kMergeSvData);
    EXPECT_EQ(s.partialFiles, (std::vector<std::string>{"a", "b"}));
}

TEST_F(CorsinthOptions, ErrorMessages) {
    struct Case {
        std::vector<std::string> args;
        // The mode is part of the case, since it decides which check applies: --merge is refused
        // for its inputs in a traversal run, and for having no partial files without traversal.
        int32_t mode;
        std::string message;
    };
    // Messages are compared whole, including the line feed that some end with and others lack. The
    // unknown option message ends in a space and does not name the option.
    const Case cases[] = {
        {{"--no_such", "o"}, kModeTraversal, "Corsinth: unknown option "},
        {{"--disable_detector", "sv,snv_indel", "o"}, kModeTraversal,
         "Corsinth: sv and snv_indel detectors cannot be both disabled\n"},
        {{"--disable_detector", "sv", "--sv_solver", "o"}, kModeTraversal,
         "Corsinth: Cannot run --sv_solver when --disable_sv is on\n"},
        {{"--disable_detector", "indel", "o"}, kModeTraversal,
         "Error: Corsinth: Unknown detector indel\n"},
        {{"--pcr_indel_model", "wild", "o"}, kModeTraversal,
         "Corsinth: invalid PCR indel model wild"},
        {{"--kmer_sizes", "+15x", "o"}, kModeTraversal, "Corsinth: kmer size list 15x"},
        {{}, kModeTraversal, "Corsinth: missing output file"},
        {{"o", "p"}, kModeTraversal, "Corsinth: extra argument after output"},
        {{"--merge", "o", "p"}, kModeTraversal,
         "Corsinth: --merge must not have input reference or bam files"},
        {{"--merge", "o"}, kModeNonTraversal, "Corsinth: no partial files for merge"},
        {{"--sv_solver", "o"}, kModeSharded, "Corsinth: --sv_solver and sharded mode are exclusive"},
        {{"--sv_solver", "--pre_output", "p", "o"}, kModeTraversal,
         "Corsinth: --sv_solver requires options --pre_output --sv_data_tmp_output "
         "--sv_mate_tmp_output"},
        {{"--pre_output", "p", "o"}, kModeSharded,
         "Corsinth: sharded mode doesn't need --pre_output\n"},
        {{"--sv_data_tmp_output", "d", "o"}, kModeSharded,
         "Corsinth: sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output\n"},
        {{"--min_isize", "-300", "o"}, kModeTraversal,
         "Error: Corsinth: min_isize val -300 is not an integer >= 0\n"},
        {{"--min_base_qual", "256", "o"}, kModeTraversal,
         "Error: Corsinth: min_base_qual val 256 is out of range [0, 255]\n"},
        {{"--phasing", "abc", "o"}, kModeTraversal, "Error: Corsinth: Invalid phasing value abc\n"},
        {{"--min_normal_lod", "-1", "o"}, kModeTraversal,
         "Error: Corsinth: min_normal_lod val -1 is not a double >= 0.000000\n"},
        {{"--fg_min_snp_ratio", "1.5", "o"}, kModeTraversal,
         "Error: Corsinth: fg_min_snp_ratio val 1.5 is out of range [0.000000, 1.000000]\n"},
        {{"--sv_mask_ext", "-1", "o"}, kModeTraversal,
         "Error: Corsinth: sv_mask_ext val -1 is not an integer >= 0\n"},
        {{"--syn_mode", "--snv:syn_max_pv", "x", "o"}, kModeTraversal,
         "Error: Corsinth: Invalid snv:syn_max_pv value x\n"},
    };
    for (const Case& c : cases) {
        // Every case goes through a fresh parse, so an earlier failure must leave nothing behind
        // that changes a later one. The arguments are printed because the cases have no names.
        EXPECT_EQ(failure(c.args, c.mode), c.message) << ::testing::PrintToString(c.args);
    }
}

TEST_F(CorsinthOptions, ContigCheckOfDbsnp) {
    std::vector<std::string> checked;
    std::vector<std::string> args = {"Corsinth", "--dbsnp", "db.vcf", "o"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    try {
        // The last parameter is a callback that is given the path of a VCF and answers whether its
        // contigs fit the reference. Returning false forces the error without needing a real file.
        parseCorsinthOptions(kModeTraversal, "driver", 4, argv.data(), [&](const std::string& p) {
            checked.push_back(p);
            return false;
        });
        // Reached only if no exception came. FAIL records the failure and returns, so the checks
        // below are skipped.
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Corsinth: Contigs in vcf db.vcf are not compatible with reference");
    }
    // The path was handed over exactly once and unchanged.
    EXPECT_EQ(checked, std::vector<std::string>{"db.vcf"});
}

TEST_F(CorsinthOptions, HelpListsOnlyRowsWithHelpText) {
    ::testing::internal::CaptureStderr();
    // Help mode returns before options are judged: the unknown option raises nothing and the
    // missing output file is not reported. Capturing has to start before this call, as the text
    // goes to stderr.
    const CorsinthSettings s = parse({"--no_such_option_is_read"}, kModeHelp);
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.help);
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // text begins with the usage lines.
    EXPECT_EQ(text.rfind("Usage for Corsinth:\n  driver -i input.bam -r reference.fasta "
                         "[driver_options] \\\n         --algo Corsinth [algo_options] "
                         "output.vcf[.gz]\n\nOptions for Corsinth:\n",
                         0),
              0u);
    const char* listed[] = {"normal_sample", "tumor_sample", "min_base_qual", "pcr_indel_model",
                            "phasing", "prune_factor", "dbsnp", "cosmic", "pon",
                            "min_init_tumor_lod", "min_init_normal_lod", "min_tumor_lod",
                            "min_normal_lod", "min_dbsnp_normal_lod", "tumor_contamination_frac",
                            "normal_contamination_frac", "given", "sv_mask_ext", "sv_map_cmd"};
    size_t at = 0;
    for (const char* name : listed) {
        // Each search starts at the previous hit, so the order of the options is checked as well
        // as their presence. The dashes matter: without them, a name could match inside a longer
        // one or in a description.
        const size_t found = text.find(std::string("--") + name, at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
    for (const char* hidden : {"max_locus_gap", "syn_mode", "merge", "snv:syn_max_pv"}) {
        // Here the names are searched without dashes, so even a description that uses the word
        // merge would fail this check.
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    }
}

}  // namespace
}  // namespace plx
