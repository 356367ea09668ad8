// The Zorar algo as built from its command line: option and argument errors
// with their texts, the readahead/readbehind defaults, the mode a command
// line selects and the library table built from the read groups.
#include "algo/dedup/zorar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;

// The name and length are repeated in the ##contig line that emptyScoreFile writes, so a change
// here needs the same change there.
const char* const kContigs = "@SQ\tSN:chr1\tLN:100000\n";

// A sorted, indexed BAM of two reads with the given header lines.
std::string makeBam(const testsupport::TempDir& dir, const std::string& name,
                    const std::string& headerLines) {
    // headerLines goes in between the @SQ line and the records, so each line in it must end with
    // its own newline. The result is the BAM's path, or "" when a samtools step fails.
    const std::string sam = dir.file(name + ".sam");
    const std::string bam = dir.file(name + ".bam");
    // samtools view converts without sorting, so the records must already stand in coordinate
    // order (100, then 200) for the index step to accept them. Flags 0 and 16 give one forward and
    // one reverse read.
    testsupport::writeFile(sam,
                           std::string("@HD\tVN:1.6\tSO:coordinate\n") + kContigs + headerLines +
                               "r1\t0\tchr1\t100\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n"
                               "r2\t16\tchr1\t200\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n");
    if (testsupport::run("samtools view -b -o " + quote(bam) + " " + quote(sam) +
                         " && samtools index " + quote(bam)) != 0) {
        return "";
    }
    return bam;
}

// A score file without lines, BGZF-compressed and tabix-indexed.
std::string emptyScoreFile(const testsupport::TempDir& dir) {
    const std::string path = dir.file("score.txt.gz");
    // The column header line is enough: the tests here build a Zorar without running reads through
    // it, so no score is looked up.
    testsupport::writeFile(dir.file("score.txt"),
                           "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    // bgzip -c leaves score.txt in place and writes the compressed copy to path. tabix needs that
    // BGZF form and puts its index beside it.
    if (testsupport::run("bgzip -c " + quote(dir.file("score.txt")) + " > " + quote(path) +
                         " && tabix -p vcf " + quote(path)) != 0) {
        return "";
    }
    return path;
}

// The driver's side of a run over one BAM.
struct ZorarRun {
    // cache is built from the raw pointer of input, and context points to cache. Members are
    // destroyed in reverse order, so this order keeps each one alive until its user is gone.
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext context;

    explicit ZorarRun(const std::string& bam, int32_t mode = kModeTraversal) {
        context.mode = mode;
        context.commandLine = "driver";
        // An empty path gives a run without reads: input and cache stay null and the command line
        // stays "driver". The merge tests use this, and so does the library test, which sets its
        // own reads.
        if (bam.empty()) return;
        input = openBAMHandle(bam.c_str(), nullptr, true);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
        context.reads = cache.get();
        context.commandLine += " -i " + bam;
    }

    // Takes the arguments without the algo name and by value, since the vector is extended and its
    // strings are handed out as writable char pointers. Those pointers are valid only until build
    // returns.
    std::unique_ptr<Zorar> build(std::vector<std::string> args) {
        args.insert(args.begin(), "Zorar");
        // The pointers are collected after the insert above, because inserting moves the strings
        // and would leave earlier pointers stale.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // The array ends with a null pointer as main's argv does. It is not counted in the argc
        // passed below, which is args.size().
        argv.push_back(nullptr);
        // optind is global to the process, so without the reset a second build would start parsing
        // where the previous one stopped.
        optind = 1;  // as the driver does before every algo
        return std::make_unique<Zorar>(&context, int(args.size()), argv.data());
    }
};

// What building throws: its type's name and text, "" when nothing.
std::string failureOf(ZorarRun& run, const std::vector<std::string>& args) {
    // The type's name is part of the result, so a case also pins which exception is thrown. The
    // two types are unrelated siblings, so the order of the handlers does not matter; an exception
    // of another type passes through and fails the test.
    try {
        run.build(args);
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
    return "";
}

// Holds one BAM with a single read group of library A and one score file without records, made
// anew for each test in its own directory.
class ZorarBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SAMTOOLS();
        REQUIRE_PROGRAM("bgzip");
        REQUIRE_PROGRAM("tabix");
        bam = makeBam(dir, "in", "@RG\tID:g1\tSM:s\tLB:A\n");
        score = emptyScoreFile(dir);
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on both
        // paths being usable.
        ASSERT_FALSE(bam.empty());
        ASSERT_FALSE(score.empty());
    }

    testsupport::TempDir dir;
    std::string bam;
    std::string score;
};

}  // namespace

TEST_F(ZorarBuild, RefusesBadOptionsAndArgumentsWithTheirTexts) {
    const std::string out = dir.file("out.bam");
    // A name file path with the separators of the filter parameters.
    const std::string odd = dir.file("a,b=c|d.txt");
    // The bounds are those of int32_t: 3000000000 is refused for exceeding 2147483647, while 12x,
    // 0x10, 1.5 and the empty string are refused for not being plain decimal integers.
    const std::string range = " (an integer from -2147483648 to 2147483647)\n";
    // The texts are compared whole, including the final newline that only some of them have.
    // Neither odd nor x.db is ever written: two name files therefore reach the open failure, which
    // lists them joined by "|", while the conflicts with other options are reported without an
    // open failure.
    const struct {
        std::vector<std::string> args;
        std::string failure;
    } cases[] = {
        {{"--score_info", score, "--bogus", out}, "invalid_argument: Zorar: unknown option"},
        {{"--score_info", score, "--readahead", "12x", out},
         "invalid_argument: Error: Zorar: invalid value 12x for option --readahead" + range},
        {{"--score_info", score, "--readbehind", "", out},
         "invalid_argument: Error: Zorar: invalid value  for option --readbehind" + range},
        {{"--score_info", score, "--pair_start_dist_thr", "3000000000", out},
         "invalid_argument: Error: Zorar: invalid value 3000000000 for option "
         "--pair_start_dist_thr" +
             range},
        {{"--score_info", score, "--optical_dup_pix_dist", "0x10", out},
         "invalid_argument: Error: Zorar: invalid value 0x10 for option --optical_dup_pix_dist" +
             range},
        {{"--score_info", score, "--clip", "1.5", out},
         "invalid_argument: Error: Zorar: invalid value 1.5 for option --clip" + range},
        {{"--score_info", score, "--bam_compression", "10", out},
         "invalid_argument: Error: Zorar: invalid value 10 for option --bam_compression (an "
         "integer from 0 to 9)\n"},
        {{"--score_info", score, "--fun", "dedup", out},
         "invalid_argument: Zorar: unknown function dedup"},
        {{"--score_info", score}, "invalid_argument: Zorar: missing output file"},
        {{"--score_info", score, out, out}, "invalid_argument: Zorar: extra argument after output"},
        {{"--score_info", score, ""}, "invalid_argument: Error: Zorar: empty output file name"},
        {{"--merge", "m.txt", "p.txt"},
         "invalid_argument: Zorar: --merge must not have input reference or bam files"},
        {{"--score_info", score, "--dup_read_name", odd, out},
         "invalid_argument: Zorar: --score_info and --dup_read_name are exclusive\n"},
        {{"--dup_read_name", odd, "--dup_read_name", dir.file("x.db"), out},
         "invalid_argument: Zorar: Cannot open files " + odd + "|" + dir.file("x.db")},
        {{out}, "invalid_argument: Zorar: missing score_info file"},
        {{"--score_info", score, "--fun", "fixmate", "--output_dup_read_name",
          dir.file("names.txt")},
         "invalid_argument: Error: Zorar: --output_dup_read_name cannot be combined with --fun "
         "fixmate"},
        {{"--output_dup_read_name", "--dup_read_name", odd, dir.file("names.txt")},
         "invalid_argument: Error: Zorar: --output_dup_read_name cannot be combined with "
         "--dup_read_name"},
        {{"--score_info", score, "--output_dup_read_name", dir.file("no/such/names.txt")},
         "runtime_error: Zorar: cannot open file " + dir.file("no/such/names.txt") +
             ", No such file or directory"},
        // An input that cannot be opened is refused as the set-up's.
        {{"--score_info", dir.file("missing.txt.gz"), out},
         "invalid_argument: Error: Failed to open vcf file " + dir.file("missing.txt.gz") + "\n"},
    };
    // One run serves all the cases, so a refused build must leave the context fit for the next
    // one.
    ZorarRun run(bam);
    for (const auto& c : cases) {
        // The conditional yields a temporary string, which the reference keeps alive to the end of
        // the loop body.
        const std::string& last = c.args.empty() ? std::string() : c.args.back();
        EXPECT_EQ(failureOf(run, c.args), c.failure) << last;
    }

    // Traversal mode without reads is refused even though the score file and the output are given.
    ZorarRun noReads("");
    EXPECT_EQ(failureOf(noReads, {"--score_info", score, out}),
              "invalid_argument: Zorar: missing bam input");
    // --merge is accepted only outside traversal mode, as the table's merge case shows. Here the
    // mode is right, but the one name given is the merged output, which leaves no partial files.
    ZorarRun merge("", kModeNonTraversal);
    EXPECT_EQ(failureOf(merge, {"--merge", dir.file("m.txt")}),
              "invalid_argument: Zorar: no partial files for merge");
}

TEST_F(ZorarBuild, ReadaheadAndReadbehindDefaults) {
    // A readahead of zero or less becomes 600, and a readbehind of zero or less becomes twice the
    // final readahead. So 100 gives 200 with the options in either order, -5 with 50 gives 600 and
    // 50, and 2000000000 would give 4000000000, which is capped at 2147483647.
    const struct {
        std::vector<std::string> options;
        int32_t readahead;
        int32_t readbehind;
    } cases[] = {
        {{}, 600, 1200},
        {{"--readahead", "0"}, 600, 1200},
        {{"--readahead", "100"}, 100, 200},
        {{"--readahead", "100", "--readbehind", "0"}, 100, 200},
        {{"--readbehind", "0", "--readahead", "100"}, 100, 200},
        {{"--readahead", "-5", "--readbehind", "50"}, 600, 50},
        {{"--readbehind", "-1"}, 600, 1200},
        {{"--readahead", "2000000000"}, 2000000000, 2147483647},
    };
    ZorarRun run(bam);
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--score_info", score, dir.file("out.bam")});
        auto zorar = run.build(args);
        ASSERT_NE(zorar->params, nullptr);
        EXPECT_EQ(zorar->params->readahead, c.readahead) << testing::PrintToString(c.options);
        EXPECT_EQ(zorar->params->readbehind, c.readbehind) << testing::PrintToString(c.options);
    }
}

TEST_F(ZorarBuild, CommandLineSelectsTheMode) {
    const std::string out = dir.file("out.bam");
    const std::string names = dir.file("names.txt");
    // The file must exist for the --dup_read_name build below, which reads it. The same path later
    // serves as the output of --output_dup_read_name, so that build has to come after.
    testsupport::writeFile(names, "r1\n");
    ZorarRun run(bam);

    auto marking = run.build({"--score_info", score, "--metrics", dir.file("m.txt"), out});
    EXPECT_EQ(marking->mode, kZorarMark);
    EXPECT_EQ(marking->fixmate, 0);
    EXPECT_EQ(marking->outputPath, out);
    // With --metrics and no --optical_dup_pix_dist the distance is 100.
    EXPECT_EQ(marking->opticalDupPixDist, 100);
    EXPECT_EQ(marking->scoreReaders.size(), 1u);
    // The recorded line is the context's text, then " --algo Zorar", then the arguments in the
    // order given.
    EXPECT_EQ(marking->commandLine, "driver -i " + bam + " --algo Zorar --score_info " + score +
                                        " --metrics " + dir.file("m.txt") + " " + out);
    // What the metrics file will show has no credentials.
    run.context.commandLine += " -i https://user:pw@host/b.bam";
    auto remote = run.build({"--score_info", score, "--metrics", dir.file("m.txt"), out});
    EXPECT_EQ(remote->commandLine, "driver -i " + bam + " -i https://***@host/b.bam --algo Zorar --score_info " +
                                       score + " --metrics " + dir.file("m.txt") + " " + out);
    run.context.commandLine = "driver -i " + bam;

    // Without metrics no optical duplicates are looked for.
    auto noMetrics = run.build({"--score_info", score, "--score_info", score, out});
    EXPECT_EQ(noMetrics->opticalDupPixDist, -1);
    // Each --score_info adds a reader, even when the same path is repeated.
    EXPECT_EQ(noMetrics->scoreReaders.size(), 2u);

    auto fixing = run.build({"--score_info", score, "--fun", "fixmate", out});
    EXPECT_EQ(fixing->mode, kZorarFixMate);
    EXPECT_EQ(fixing->fixmate, 1);

    // dup_read_name wins over fun.
    auto byName = run.build({"--fun", "fixmate", "--dup_read_name", names, "--rmdup", out});
    // The name file replaces the scores here, so no --score_info is needed; in the other marking
    // modes its absence is an error.
    EXPECT_EQ(byName->mode, kZorarByName);
    EXPECT_TRUE(byName->rmdup);
    EXPECT_TRUE(byName->scoreReaders.empty());
    EXPECT_EQ(byName->nameFilters.size(), 1u);

    auto nameOutput = run.build({"--score_info", score, "--output_dup_read_name", names});
    // --output_dup_read_name is a flag without a value: the positional output argument becomes the
    // name file's path, which is why outputPath stays empty.
    EXPECT_EQ(nameOutput->duplicateNamePath, names);
    EXPECT_TRUE(nameOutput->outputPath.empty());
    EXPECT_NE(nameOutput->duplicateNameText, nullptr);
    EXPECT_EQ(nameOutput->params->nameTieBreak, 1);
    EXPECT_TRUE(nameOutput->outputs() == std::vector<std::string>{names});
    nameOutput->done();

    // A merge reads the partial files at construction; no reads needed.
    ZorarRun merge("", kModeNonTraversal);
    // Only the fact of a failure is checked, not its text. The mode is right and a partial file is
    // named, so what remains to fail is that absent.txt does not exist.
    EXPECT_NE(failureOf(merge, {"--merge", dir.file("m.txt"), dir.file("absent.txt")}), "");
}

TEST(ZorarLibraries, OnePerLibraryNameAndOneForReadsWithoutReadGroup) {
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    testsupport::TempDir dir;
    const std::string score = emptyScoreFile(dir);
    ASSERT_FALSE(score.empty());
    const struct {
        std::vector<std::string> libraries;  // LB of each read group in merged order
        // Library names in order of first appearance, followed by "" if no read group has already
        // brought it in.
        std::vector<std::string> names;
        // One entry per read group plus a last one for reads without a read group. For A, "", A,
        // Lib 2 the groups map to 0, 1, 0, 2 and the last entry is 1, the "" library; for A, B the
        // last entry is 2, the library added for it.
        std::vector<int32_t> libraryOfReadGroup;
        // True when the "" library was added only for reads without a read group, false when a
        // read group without LB already supplied it.
        bool implicit;
    } cases[] = {
        // Read groups without LB share the "" library, which also takes the
        // reads without a read group.
        {{"A", "", "A", "Lib 2"}, {"A", "", "Lib 2"}, {0, 1, 0, 2, 1}, false},
        {{"A", "B"}, {"A", "B", ""}, {0, 1, 2}, true},
        {{}, {""}, {0}, true},
    };
    for (const auto& c : cases) {
        MergedBamHeader header;
        for (const std::string& library : c.libraries) {
            ReadGroupInfo group;
            group.id = "g" + std::to_string(header.readGroups.size());
            group.library = library;
            // Taken before the push_back, so the size equals the group's position in the merged
            // list.
            group.index = int32_t(header.readGroups.size());
            header.readGroups.push_back(group);
        }
        ZorarRun run("");
        // A cache without inputs is enough, because the library table needs only the merged
        // header. zorar is declared after header and cache, so it is destroyed before them.
        ReadCache cache;
        cache.mergedHeader = &header;
        run.context.reads = &cache;
        auto zorar = run.build({"--score_info", score, dir.file("out.bam")});
        const std::string label = testing::PrintToString(c.libraries);
        EXPECT_EQ(zorar->libraryNames, c.names) << label;
        EXPECT_EQ(zorar->libraryOfReadGroup, c.libraryOfReadGroup) << label;
        EXPECT_EQ(zorar->implicitLibrary, c.implicit) << label;
        // Totals and histograms have one slot per library, and libraryIndex below is the inverse
        // of libraryNames; at() throws if a name is absent, which also fails the test.
        EXPECT_EQ(zorar->totals.size(), c.names.size());
        EXPECT_EQ(zorar->histograms.size(), c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i)
            EXPECT_EQ(zorar->libraryIndex.at(c.names[i]), int32_t(i));
    }
}

}  // namespace plx
