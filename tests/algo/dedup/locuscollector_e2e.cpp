// LocusCollector through the driver: the score file of a generated BAM (far,
// cross-contig and mate-unmapped pairs, names with ';') passes bgzip -t,
// answers tabix region queries and holds exactly the lines an independent
// selection from samtools view text gives; option errors name what is wrong.
#include <gtest/gtest.h>

#include <string>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::capture;
using testsupport::quote;

const std::string kScript = std::string(PLX_DEDUP_TEST_SOURCE) + "/score_selection.py";

// The score lines without header and ordinal (which follows the step
// windows), sorted.
std::string normalisedLines(const std::string& command) {
    // The loop leaves i at the fifth ';' of column 8, and the subfield before it, the ordinal,
    // becomes '.'. For "a;b;c;d;17;x;y" i runs 2, 4, 6, 8, 11 and the result is "a;b;c;d;.;x;y".
    // The tail is copied as text rather than split, so a ';' inside a name there survives.
    return capture(command +
                   " | grep -v '^#' | awk -F'\\t' 'BEGIN{OFS=\"\\t\"}{i=0;for(k=1;k<=5;k++)"
                   "i=index(substr($8,i+1),\";\")+i; split($8,a,\";\");"
                   "$8=a[1]\";\"a[2]\";\"a[3]\";\"a[4]\";.;\"substr($8,i+1); print}' | LC_ALL=C sort");
}

}  // namespace

TEST(LocusCollectorRun, ScoreFileEqualsAnIndependentSelection) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    testsupport::TempDir dir;
    const std::string bam = dir.file("in.bam");
    ASSERT_EQ(testsupport::run("python3 " + quote(kScript) + " generate 7 | samtools sort -o " +
                               quote(bam) + " - 2>/dev/null && samtools index " + quote(bam)),
              0);
    // Sorted in the C locale like normalisedLines, because the two texts are compared as whole
    // strings and any other collation would order them differently.
    const std::string expected = capture("samtools view -h " + quote(bam) + " | python3 " +
                                         quote(kScript) + " select 600 0 | LC_ALL=C sort");
    // The exit status of the selection is not captured, so its size stands in: without this an
    // empty expectation could match an empty score file.
    ASSERT_GT(expected.size(), 1000u);
    // Compressed and plain, one thread and several: the same lines.
    for (const char* name : {"score.txt.gz", "score.txt"}) {
        for (const char* threads : {"1", "3"}) {
            const std::string out = dir.file(name);
            // Starts at -1 so that a status left unset cannot pass for success.
            int status = -1;
            capture(std::string(DRIVER) + " -t " + threads + " -i " + quote(bam) +
                        " --algo LocusCollector --score_info_reduce 0 " + quote(out) + " 2>&1",
                    &status);
            ASSERT_EQ(status, 0) << name << " " << threads;
            const bool gz = std::string(name).ends_with(".gz");
            EXPECT_EQ(normalisedLines((gz ? "zcat " : "cat ") + quote(out)), expected) << name;
            // The remaining checks need BGZF blocks and a tabix index, so they apply to the .gz
            // output alone.
            if (!gz) continue;
            EXPECT_EQ(testsupport::run("bgzip -t " + quote(out)), 0);
            // A region query returns exactly the lines filed inside it.
            const std::string region = capture("tabix " + quote(out) + " chr2:20001-60000 | wc -l");
            // Tabix regions are 1-based and include both ends, hence >= and <= on the position
            // column.
            const std::string inside = capture(
                "zcat " + quote(out) +
                " | awk -F'\\t' '$1==\"chr2\" && $2>=20001 && $2<=60000' | wc -l");
            EXPECT_EQ(region, inside);
            // Two empty answers would also be equal; this makes sure the region really holds
            // lines.
            EXPECT_NE(inside, "0\n");
        }
    }
}

TEST(LocusCollectorRun, RefusesBadOptionsAndArguments) {
    REQUIRE_SAMTOOLS();
    testsupport::TempDir dir;
    const std::string bam = dir.file("in.bam");
    ASSERT_EQ(testsupport::run("python3 " + quote(kScript) + " generate 3 | samtools sort -o " +
                               quote(bam) + " - 2>/dev/null && samtools index " + quote(bam)),
              0);
    const std::string run = std::string(DRIVER) + " -i " + quote(bam) + " --algo LocusCollector ";
    // Each args string is pasted into a shell command, so the quoted '' arrives as an empty
    // argument and its message shows two spaces where the value would stand. 12x has a number
    // followed by junk, and 99999999999 does not fit in 32 bits.
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"--bogus 1 out.txt", "LocusCollector: unknown option"},
        {"--readahead 12x out.txt", "invalid value 12x for option --readahead"},
        {"--pair_start_dist_thr 99999999999 out.txt", "invalid value 99999999999 for option --pair_start_dist_thr"},
        {"--block_size 0 out.txt", "invalid value 0 for option --block_size"},
        {"--score_info_reduce '' out.txt", "invalid value  for option --score_info_reduce"},
        {"--fun dedup out.txt", "LocusCollector: unknown function dedup"},
        {"", "LocusCollector: missing output file"},
        {"a.txt b.txt", "LocusCollector: extra argument after output"},
        {quote(dir.file("no/such/dir.txt")), "LocusCollector: cannot open file " + dir.file("no/such/dir.txt")},
    };
    for (const auto& c : cases) {
        int status = -1;
        // Runs inside the temporary directory because the output names in the table are relative.
        const std::string err = capture("cd " + quote(dir.path) + " && " + run + c.args + " 2>&1", &status);
        // Exactly 1 is asked for, not just any failure, so that an end by a signal does not count
        // as a refusal.
        EXPECT_EQ(status, 1) << c.args << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << ": " << err;
    }
    int status = -1;
    // The interval is an option of the driver and has to come before --algo, so this case cannot
    // use the table, whose arguments all follow the algo's name.
    const std::string err = capture(std::string(DRIVER) + " -i " + quote(bam) +
                                        " --interval chr1:1-1000 --algo LocusCollector out.txt 2>&1",
                                    &status);
    EXPECT_NE(err.find("LocusCollector: interval not supported."), std::string::npos) << err;
    EXPECT_EQ(status, 1);
}

}  // namespace plx
