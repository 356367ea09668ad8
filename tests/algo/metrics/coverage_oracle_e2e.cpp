// CoverageMetrics through the driver: the per-locus depths against samtools
// depth (all reads, and each sample's read groups alone), the mean depth of
// overlapping mates against mosdepth, the same files whatever the threads,
// shards and steps, the option errors, and the per-locus line layout on a
// hand-made BAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::capture;
using testsupport::quote;

// driver() changes directory before it runs this, so a relative path would be looked up from the
// run's directory.
const std::string kDriver = DRIVER;

// The coverage data directory, made here when the fixtures did not run (a
// test program started by hand); empty when it cannot be made.
std::string dataDir() {
    const std::string dir = PLX_COVERAGE_DATA;
    // The generator's output is thrown away and only its exit status is judged, so an empty result
    // is the caller's one sign of failure.
    const std::string cmd = "python3 " + quote(PLX_COVERAGE_GENERATOR) + " --if-missing " +
                            quote(PLX_METRICS_DATA) + " " + quote(dir) + " >/dev/null 2>&1";
    return testsupport::run(cmd) == 0 ? dir : "";
}

// This is a macro because it declares the constant named by its argument in the test's own scope.
// It expands to several statements, so it cannot be the body of an if without braces.
#define REQUIRE_DATA(dir)                                                                    \
    REQUIRE_SAMTOOLS();                                                                      \
    REQUIRE_PROGRAM("wgsim");                                                                \
    REQUIRE_PROGRAM("bwa");                                                                  \
    REQUIRE_PROGRAM("bedtools");                                                             \
    const std::string dir = dataDir();                                                       \
    REQUIRE_AVAILABLE(!dir.empty(), "the coverage data set could not be made")

// Runs the driver in dir; its standard error, with the exit status in
// *status.
std::string driver(const std::string& dir, const std::string& args, int* status) {
    // The order of the redirections matters: standard error is first tied to the captured pipe,
    // then standard output alone is dropped. Swapped, both would go to /dev/null and the log would
    // be empty. If cd fails the driver does not run, and the status is that of cd.
    return capture("cd " + quote(dir) + " && " + kDriver + " " + args + " 2>&1 >/dev/null", status);
}

// The driver run must succeed.
void runDriver(const std::string& dir, const std::string& args) {
    // A failed ASSERT here returns from this helper only, not from the test. Callers that cannot
    // go on without the output check HasFatalFailure() afterwards.
    int status = -1;
    const std::string log = driver(dir, args, &status);
    ASSERT_EQ(status, 0) << args << "\n" << log;
}

// Contig name -> its bases, upper case.
std::map<std::string, std::string> readFasta(const std::string& path) {
    std::map<std::string, std::string> contigs;
    const std::string text = testsupport::readFile(path);
    // The pointer stays valid while contigs are added, because inserting into a std::map does not
    // move its elements. It is null until the first header, so text before that is skipped.
    std::string* current = nullptr;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text[at] == '>') {
            // The name ends at the first blank: ">chr1 text" gives "chr1". The min with end covers
            // a header that closes the file without a newline, where the search finds nothing.
            const size_t name = text.find_first_of(" \t\n", at);
            current = &contigs[text.substr(at + 1, std::min(name, end) - at - 1)];
            current->reserve(1 << 20);
        } else if (current) {
            for (size_t i = at; i < end; ++i)
                current->push_back(char(std::toupper(static_cast<unsigned char>(text[i]))));
        }
        // Steps over the newline. On a last line without one this lands past the size, which ends
        // the loop.
        at = end + 1;
    }
    return contigs;
}

bool isACGT(char c) {
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

// Sample -> its read-group IDs, from the BAM header.
std::map<std::string, std::vector<std::string>> readGroupsBySample(const std::string& bam) {
    // The map keeps the samples in name order, and DepthsEqualSamtoolsDepth takes its order of
    // samtools columns from it.
    std::map<std::string, std::vector<std::string>> samples;
    for (const std::string& line : testsupport::lines(capture("samtools view -H " + quote(bam)))) {
        // rfind with position 0 can match only at the start, so it is a prefix test that does not
        // search the rest of the line.
        if (line.rfind("@RG\t", 0) != 0) continue;
        std::string id, sm;
        for (const std::string& field : testsupport::splitTabs(line)) {
            if (field.rfind("ID:", 0) == 0) id = field.substr(3);
            if (field.rfind("SM:", 0) == 0) sm = field.substr(3);
        }
        samples[sm].push_back(id);
    }
    return samples;
}

// The tab-separated cells of a line, as views into it.
std::vector<std::string_view> cellsOf(std::string_view line) {
    // The views are valid only as long as the text behind line. An empty line gives one empty
    // cell, and a tab at the end gives an empty last cell.
    std::vector<std::string_view> cells;
    for (size_t from = 0;;) {
        const size_t tab = line.find('\t', from);
        cells.push_back(line.substr(from, tab == std::string_view::npos ? tab : tab - from));
        if (tab == std::string_view::npos) return cells;
        from = tab + 1;
    }
}

// The lines of a whole file, as views into text.
std::vector<std::string_view> linesOf(const std::string& text) {
    // A newline at the end of the text adds no empty line, and an empty text gives no lines. The
    // text must outlive the result.
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        lines.push_back(rest.substr(0, newline));
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return lines;
}

// Compares the per-locus table at ours with samtools depth over the same
// reads: samtools' first column is the whole input's depth, then one column
// per named sample. Every A/C/G/T position must have our line with those
// depths; other positions none.
void expectSamtoolsDepths(const std::string& ours, const std::string& samtools,
                          const std::vector<std::string>& samples,
                          const std::map<std::string, std::string>& reference) {
    // Both texts are kept for the whole function because the lines and cells below are views into
    // them. The loop walks samtools' lines, which cover every position, and next follows in our
    // table, moving on only when our line is for the same counted position.
    const std::string tableText = testsupport::readFile(ours);
    const std::string depthText = testsupport::readFile(samtools);
    const std::vector<std::string_view> table = linesOf(tableText);
    ASSERT_FALSE(table.empty()) << ours;
    const std::vector<std::string_view> names = cellsOf(table[0]);
    ASSERT_GE(names.size(), 2u);
    ASSERT_EQ(names[1], "Total_Depth");
    // Columns are found by header name, so our table may order its samples differently from the
    // samtools inputs.
    std::vector<size_t> columns;  // our column of each sample
    for (const std::string& sample : samples) {
        size_t c = 0;
        while (c < names.size() && names[c] != sample + "_Depth") ++c;
        ASSERT_LT(c, names.size()) << sample << " has no column in " << table[0];
        columns.push_back(c);
    }

    int64_t positions = 0, mismatches = 0, covered = 0;
    std::string firstMismatches;
    // Each mismatch is counted, but only the first five are described, so a table that is wrong
    // throughout still gives a short message.
    auto note = [&](const std::string& text) {
        if (++mismatches <= 5) firstMismatches += text + "\n";
    };
    size_t next = 1;  // our next line
    std::string_view contig;
    const std::string* bases = nullptr;
    // Plain scans without allocations: the tables have a million lines.
    std::vector<std::string_view> f(samples.size() + 3), cells(names.size() + 1);
    // Returns the number of cells, or out.size() + 1 when the line has more than fit. With three
    // samples f has room for 6: a line of 6 cells returns 6, a line of 7 or more returns 7. A
    // short line leaves old views in the remaining slots, so the count must be checked before the
    // cells are used.
    auto split = [](std::string_view line, std::vector<std::string_view>& out) {
        size_t n = 0, from = 0;
        for (; n < out.size(); ++n) {
            const size_t tab = line.find('\t', from);
            out[n] = line.substr(from, tab == std::string_view::npos ? tab : tab - from);
            if (tab == std::string_view::npos) return n + 1;
            from = tab + 1;
        }
        return n + 1;  // more cells than room
    };
    std::string_view rest = depthText;
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        const std::string_view theirs = rest.substr(0, newline);
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        ASSERT_EQ(split(theirs, f), samples.size() + 3) << theirs;
        // The reference is looked up only when the contig name changes, not for each of the lines.
        if (f[0] != contig) {
            contig = f[0];
            const auto ref = reference.find(std::string(contig));
            ASSERT_NE(ref, reference.end()) << contig;
            bases = &ref->second;
        }
        size_t pos = 0;
        // samtools prints 1-based positions, so the base is at pos - 1 below.
        for (char c : f[1]) pos = pos * 10 + size_t(c - '0');
        const std::string_view line = next < table.size() ? table[next] : std::string_view();
        // The length test comes first and keeps the later indexes in range; it also turns down the
        // empty view used once our table has run out. For "chr1:7\t4" the colon is at 4, the
        // position at 5 and the tab at 6. Without the tab test "chr1:70" would pass for position
        // 7.
        const bool ourLine = line.size() > contig.size() + f[1].size() + 1 &&
                             line.substr(0, contig.size()) == contig && line[contig.size()] == ':' &&
                             line.substr(contig.size() + 1, f[1].size()) == f[1] &&
                             line[contig.size() + 1 + f[1].size()] == '\t';
        const bool counted = pos >= 1 && pos <= bases->size() && isACGT((*bases)[pos - 1]);
        // next stays where it is here. If we have a line at such a position, it blocks the later
        // ones too, so the first message noted shows where the tables part.
        if (!counted) {
            if (ourLine) note("a line at non-ACGT position " + std::string(theirs));
            continue;
        }
        ++positions;
        if (!ourLine) {
            // next is not advanced, so our line is held for the position it belongs to and one
            // missing line counts as one mismatch.
            note("no line for " + std::string(theirs));
            continue;
        }
        // The line must have as many cells as the header. Depths are compared as text; f[2] is the
        // depth of the whole input and f[3 + i] that of sample i.
        bool same = split(line, cells) == names.size() && cells[1] == f[2];
        for (size_t i = 0; same && i < samples.size(); ++i) same = cells[columns[i]] == f[3 + i];
        if (!same) note("ours " + std::string(line) + " | samtools " + std::string(theirs));
        if (f[2] != "0") ++covered;
        ++next;
    }
    // next began at 1 to pass the header, so it equals the table's size exactly when each of our
    // lines found its position.
    EXPECT_EQ(next, table.size()) << "lines beyond samtools' positions";
    EXPECT_EQ(mismatches, 0) << firstMismatches;
    // The comparison is not empty.
    EXPECT_GT(positions, 900000);
    // Over half the positions must have reads, or the agreement could be mostly zeros against
    // zeros.
    EXPECT_GT(covered, positions / 2);
}

// samtools depth -aa (with -J when withDeletions) of bam and of each sample's
// read groups of it, one column each, into dir/name.
std::string samtoolsDepth(const std::string& dir, const std::string& bam,
                          const std::vector<std::string>& samples,
                          const std::map<std::string, std::vector<std::string>>& groups,
                          bool withDeletions, const std::string& name) {
    // The whole BAM is named first, which makes its depth the third column of samtools' output, as
    // expectSamtoolsDepths expects. The sample columns follow in the order of samples.
    std::string inputs = quote(bam);
    for (const std::string& sample : samples) {
        const std::string ids = dir + "/" + sample + ".rg";
        std::string text;
        for (const std::string& id : groups.at(sample)) text += id + "\n";
        testsupport::writeFile(ids, text);
        const std::string part = dir + "/" + sample + ".bam";
        // The second call of a test reuses the BAMs the first one split off. They are named by
        // sample alone, so one dir must serve one input BAM.
        if (!std::filesystem::exists(part)) {
            EXPECT_EQ(testsupport::run("samtools view -b -R " + quote(ids) + " -o " + quote(part) +
                                       " " + quote(bam)),
                      0);
        }
        inputs += " " + quote(part);
    }
    const std::string out = dir + "/" + name;
    // With -aa samtools prints every position of every contig, those of depth 0 included. Without
    // that, uncovered positions would be missing from the walk and our lines there would not match
    // up.
    EXPECT_EQ(testsupport::run("samtools depth -aa " + std::string(withDeletions ? "-J " : "") +
                               "-o " + quote(out) + " " + inputs),
              0);
    return out;
}

// Total depth with and without deletions, and each sample's depth, at every
// A/C/G/T position of the whole genome.
TEST(CoverageOracle, DepthsEqualSamtoolsDepth) {
    REQUIRE_DATA(data);
    testsupport::TempDir dir;
    const std::string bam = data + "/all.bam";
    const auto groups = readGroupsBySample(bam);
    ASSERT_EQ(groups.size(), 3u);
    std::vector<std::string> samples;
    // This one order names both the samtools inputs and the columns looked for in our table.
    for (const auto& [sample, ids] : groups) samples.push_back(sample);
    const auto reference = readFasta(data + "/ref.fa");

    const std::string common = "-r " + quote(data + "/ref.fa") + " -i " + quote(bam);
    // The two runs differ in threads and shard sizes as well as in deletions, so both settings are
    // held against samtools.
    runDriver(dir.path, common + " -t 8 --algo CoverageMetrics --omit_locus_stat plain.txt");
    runDriver(dir.path, common + " -t 3 --traverse_param 200000/3000 --algo CoverageMetrics "
                                 "--include_del --omit_sample_stat deletions.txt");
    if (HasFatalFailure()) return;

    SCOPED_TRACE("without deletions");
    expectSamtoolsDepths(dir.file("plain.txt"),
                         samtoolsDepth(dir.path, bam, samples, groups, false, "depth.txt"), samples,
                         reference);
    // The big tables of the first comparison go before the second is made. The BAMs of the samples
    // stay, as the next samtoolsDepth call uses them.
    std::filesystem::remove(dir.file("plain.txt"));
    std::filesystem::remove(dir.file("depth.txt"));
    SCOPED_TRACE("with deletions");
    expectSamtoolsDepths(dir.file("deletions.txt"),
                         samtoolsDepth(dir.path, bam, samples, groups, true, "depth_J.txt"),
                         samples, reference);
}

// Mates that overlap count once with count_type 1, as mosdepth counts them.
TEST(CoverageOracle, MeanOfOverlappingMatesEqualsMosdepth) {
    REQUIRE_DATA(data);
    REQUIRE_PROGRAM("mosdepth");
    testsupport::TempDir dir;
    const std::string bam = data + "/nfree.bam";
    runDriver(dir.path, "-r " + quote(data + "/nfree.fa") + " -i " + quote(bam) +
                            " -t 4 --algo CoverageMetrics --count_type 1 --omit_base_output out.txt");
    // The prefix m decides the name of the summary read below, and -n leaves out mosdepth's
    // per-base output.
    ASSERT_EQ(testsupport::run("cd " + quote(dir.path) + " && mosdepth -n m " + quote(bam)), 0);

    // Starting at -1 makes a missing Total row fail the comparison rather than pass as a depth of
    // zero.
    double ours = -1;
    for (const std::string& line : testsupport::lines(testsupport::readFile(dir.file("out.txt.sample_summary")))) {
        const auto cells = testsupport::splitTabs(line);
        if (cells.size() >= 3 && cells[0] == "Total") ours = std::stod(cells[2]);
    }
    double theirs = -1;
    for (const std::string& line : testsupport::lines(testsupport::readFile(dir.file("m.mosdepth.summary.txt")))) {
        // mosdepth's summary gives contig, length, bases and mean, so its mean is cell 3, while
        // ours is cell 2 of the sample summary.
        const auto cells = testsupport::splitTabs(line);
        if (cells.size() >= 4 && cells[0] == "total") theirs = std::stod(cells[3]);
    }
    ASSERT_GT(theirs, 10.0);
    // Both means are printed with two decimals, so each can be off by 0.005 and the two by 0.01.
    // The 1e-9 absorbs the floating-point error of subtracting the parsed values.
    EXPECT_NEAR(ours, theirs, 0.01 + 1e-9);

    // Counting each mate on its own gives visibly more: the overlaps matter.
    runDriver(dir.path, "-r " + quote(data + "/nfree.fa") + " -i " + quote(bam) +
                            " --algo CoverageMetrics --omit_base_output both.txt");
    double both = -1;
    for (const std::string& line : testsupport::lines(testsupport::readFile(dir.file("both.txt.sample_summary")))) {
        const auto cells = testsupport::splitTabs(line);
        if (cells.size() >= 3 && cells[0] == "Total") both = std::stod(cells[2]);
    }
    EXPECT_GT(both, theirs + 1.0);
}

// Every file of a run, by name, with its contents.
std::map<std::string, std::string> filesOf(const std::string& dir) {
    std::map<std::string, std::string> files;
    // The iterator does not go into subdirectories. Any regular file left in the run's directory
    // shows up in the map, temporary ones too.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file())
            files[entry.path().filename().string()] = testsupport::readFile(entry.path().string());
    }
    return files;
}

// The per-locus table and every report are the same whatever the threads,
// shard and step sizes; intervals span shards, and the shard files leave
// nothing behind.
TEST(CoverageOracle, SameFilesWhateverThreadsAndShards) {
    REQUIRE_DATA(data);
    testsupport::TempDir dir;
    // BED is 0-based and half-open, so these are 40000, 1000, 200 and 120000 positions, 161200
    // together. The first and last are longer than the shards of the later runs and get cut by
    // them. The file lies outside the run directories and so is not among the files compared.
    testsupport::writeFile(dir.file("intervals.bed"),
                           "chr1\t0\t40000\nchr1\t60000\t61000\nchr2\t100\t300\nchr3\t0\t120000\n");
    const std::string common =
        "-r " + quote(data + "/ref.fa") + " -i " + quote(data + "/all.bam") + " --interval " +
        quote(dir.file("intervals.bed"));
    const std::string algo = " --algo CoverageMetrics --partition sample --partition library "
                             "--count_type 2 --gene_list " +
                             quote(data + "/genes.txt") + " --cov_thresh 5 --cov_thresh 30 out.txt";
    // The first entry is the baseline, with one thread and default shards. The others are compared
    // with it, so its place in the list matters.
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"t1", "-t 1"},
        {"t2", "-t 2 --traverse_param 7000/333"},
        {"t8", "-t 8 --traverse_param 25000/1000"},
    };
    std::map<std::string, std::string> first;
    for (const auto& [name, options] : runs) {
        const std::string runDir = dir.file(name);
        std::filesystem::create_directories(runDir);
        runDriver(runDir, common + " " + options + algo);
        if (HasFatalFailure()) return;
        const auto files = filesOf(runDir);
        // An empty map marks the baseline run, which is checked on its own and then kept in
        // memory; its directory can stay, as each run has another.
        if (first.empty()) {
            first = files;
            std::set<std::string> names;
            for (const auto& [file, text] : files) names.insert(file);
            // The per-locus table and seven reports for each of the two partitions make 15 files.
            // Comparing the whole set also catches shard files that were not removed.
            const std::set<std::string> expected = {
                "out.txt",
                "out.txt.library_cumulative_coverage_counts",
                "out.txt.library_cumulative_coverage_proportions",
                "out.txt.library_gene_summary",
                "out.txt.library_interval_statistics",
                "out.txt.library_interval_summary",
                "out.txt.library_statistics",
                "out.txt.library_summary",
                "out.txt.sample_cumulative_coverage_counts",
                "out.txt.sample_cumulative_coverage_proportions",
                "out.txt.sample_gene_summary",
                "out.txt.sample_interval_statistics",
                "out.txt.sample_interval_summary",
                "out.txt.sample_statistics",
                "out.txt.sample_summary",
            };
            EXPECT_EQ(names, expected);
            // One row per interval, the positions of the intervals, minus Ns.
            EXPECT_EQ(testsupport::lines(files.at("out.txt.sample_interval_summary")).size(), 5u);
            // Of the 161200 positions in the intervals those with an N have no line, so the bound
            // is set somewhat lower.
            EXPECT_GT(testsupport::lines(files.at("out.txt")).size(), 150000u);
            continue;
        }
        // Equal counts together with finding each baseline file below mean that the names are the
        // same.
        ASSERT_EQ(files.size(), first.size()) << name;
        for (const auto& [file, text] : first) {
            const auto other = files.find(file);
            ASSERT_NE(other, files.end()) << name << ": " << file;
            // Comparing inside EXPECT_TRUE keeps a failure from printing both files, which can
            // have over 150000 lines.
            EXPECT_TRUE(other->second == text) << name << ": " << file << " differs";
        }
        std::filesystem::remove_all(runDir);
    }
}

// Option errors: the driver refuses the run with the algo's message.
TEST(CoverageOracle, OptionErrors) {
    REQUIRE_DATA(data);
    testsupport::TempDir dir;
    const std::string common =
        "-r " + quote(data + "/nfree.fa") + " -i " + quote(data + "/nfree.bam") + " --algo CoverageMetrics ";
    // Each message need only occur somewhere in the log, but letter for letter, so "readdgroup"
    // must stay as the program spells it. For equal histogram bounds only the algo's name is
    // looked for.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--no_such_option out.txt", "CoverageMetrics: unknown option"},
        {"--partition sample,lane out.txt", "CoverageMetrics: unknown partition sample,lane"},
        {"--partition readgroup,library out.txt",
         "CoverageMetrics: unsupported partition readgroup,library, readdgroup cannot combine with "
         "the others"},
        {"--histogram_scale Linear out.txt", "CoverageMetrics: unknown histogram_scale Linear"},
        {"--min_base_qual twenty out.txt", "CoverageMetrics: invalid value twenty for option --min_base_qual"},
        {"--count_type 1x out.txt", "CoverageMetrics: invalid value 1x for option --count_type"},
        {"--histogram_low 10 --histogram_high 10 out.txt", "CoverageMetrics"},
        {"--gene_list " + quote(dir.file("none.txt")) + " out.txt",
         "CoverageMetrics: failed to load " + dir.file("none.txt")},
        {"", "CoverageMetrics: missing output file"},
        {"a.txt b.txt", "CoverageMetrics: extra argument after output"},
    };
    for (const auto& [args, message] : cases) {
        int status = -1;
        const std::string log = driver(dir.path, common + args, &status);
        // The status must be exactly 1, so a run that ends with another nonzero status fails the
        // test.
        EXPECT_EQ(status, 1) << args << "\n" << log;
        EXPECT_NE(log.find(message), std::string::npos) << args << "\n" << log;
    }
}

// A hand-made BAM: base counts per partition, deletions, reference Ns.
class HandMade : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SAMTOOLS();
        // 0-based 20 is N.
        const std::string contig = "AAAAAAAAAACCCCCCCCCCNGGGGGGGGG";
        // Ten A, ten C, one N and nine G make 30 bases, which must agree with the LN:30 of the SAM
        // header.
        testsupport::writeFile(dir.file("ref.fa"), ">c1\n" + contig + "\n");
        // Group g2 has no LB field, which gives the library column named s2_lb_null in the test
        // below.
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:30\n"
                          "@RG\tID:g1\tSM:s1\tLB:l1\n@RG\tID:g2\tSM:s2\n";
        // Positions are passed 0-based and written 1-based, as SAM wants. The reads are forward
        // and unpaired, with mapping quality 60 and each base at quality 'I', Phred 40.
        auto add = [&](const std::string& name, int pos, const std::string& cigar,
                       const std::string& bases, const std::string& group) {
            sam += name + "\t0\tc1\t" + std::to_string(pos + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" +
                   bases + "\t" + std::string(bases.size(), 'I') + "\tRG:Z:" + group + "\n";
        };
        // Over 0-based 6: three A bases of g1 and one deletion of g2; one
        // read of g1 over the N.
        add("a", 0, "10M", contig.substr(0, 10), "g1");
        add("b", 1, "10M", contig.substr(1, 10), "g1");
        // From 0-based 2, 3M covers 2 to 4, 2D covers 5 and 6, and 5M covers 7 to 11. The bases
        // therefore skip two letters of the contig, and the read has 8 bases over a span of 10.
        add("c", 2, "3M2D5M", contig.substr(2, 3) + contig.substr(7, 5), "g2");
        add("d", 3, "10M", contig.substr(3, 10), "g1");
        add("e", 15, "10M", contig.substr(15, 10), "g1");
        testsupport::writeFile(dir.file("in.sam"), sam);
        ASSERT_EQ(testsupport::run("cd " + quote(dir.path) +
                                   " && samtools faidx ref.fa && samtools sort -o in.bam in.sam "
                                   "2>/dev/null && samtools index in.bam"),
                  0);
    }

    // Each call writes out.txt anew in the same directory, so reports read later come from the
    // last call.
    std::vector<std::string> table(const std::string& algoOptions) {
        runDriver(dir.path, "-r ref.fa -i in.bam --algo CoverageMetrics " + algoOptions + " out.txt");
        return testsupport::lines(testsupport::readFile(dir.file("out.txt")));
    }

    testsupport::TempDir dir;
};

TEST_F(HandMade, BaseCountsDeletionsAndNs) {
    std::vector<std::string> lines = table("--print_base_counts --include_del");
    // The size is asserted because fixed indexes follow. Up to position 20 a line's index is its
    // position; after the N it is one less, so lines[21] is c1:22.
    ASSERT_EQ(lines.size(), 30u);  // a header, then every position but the N
    EXPECT_EQ(lines[0],
              "Locus\tTotal_Depth\tsample_Average_Depth\ts1_Depth\ts1_base_counts\ts2_Depth\t"
              "s2_base_counts");
    // Reads a, b and d give the three A of s1, and the deletion of c counts as depth 1 for s2. The
    // average is the total over the two samples, 4 / 2.
    EXPECT_EQ(lines[7], "c1:7\t4\t2.00\t3\tA:3 C:0 G:0 T:0 N:0 D:0\t1\tA:0 C:0 G:0 T:0 N:0 D:1");
    EXPECT_EQ(lines[12], "c1:12\t2\t1.00\t1\tA:0 C:1 G:0 T:0 N:0 D:0\t1\tA:0 C:1 G:0 T:0 N:0 D:0");
    EXPECT_EQ(lines[20], "c1:20\t1\t0.50\t1\tA:0 C:1 G:0 T:0 N:0 D:0\t0\tA:0 C:0 G:0 T:0 N:0 D:0");
    EXPECT_EQ(lines[21], "c1:22\t1\t0.50\t1\tA:0 C:0 G:1 T:0 N:0 D:0\t0\tA:0 C:0 G:0 T:0 N:0 D:0");
    // No read reaches the last base, yet it has a line with zeros.
    EXPECT_EQ(lines[29], "c1:30\t0\t0.00\t0\tA:0 C:0 G:0 T:0 N:0 D:0\t0\tA:0 C:0 G:0 T:0 N:0 D:0");

    // Without include_del the deletion is no depth, and its count is not
    // printed; with include_ref_N the N has its line.
    lines = table("--print_base_counts --include_ref_N --partition library");
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_EQ(lines[0],
              "Locus\tTotal_Depth\tlibrary_Average_Depth\ts2_lb_null_Depth\ts2_lb_null_base_counts\t"
              "s1_lb_l1_Depth\ts1_lb_l1_base_counts");
    // Leaving out the deletion lowers the total from 4 to 3 and the average to 3 / 2. The D field
    // is gone, but the blank after N:0 remains.
    EXPECT_EQ(lines[7], "c1:7\t3\t1.50\t0\tA:0 C:0 G:0 T:0 N:0 \t3\tA:3 C:0 G:0 T:0 N:0 ");
    // With the N included no position is skipped, so index and position agree to the end. Read e
    // has its own N there, which counts as depth 1.
    EXPECT_EQ(lines[21], "c1:21\t1\t0.50\t0\tA:0 C:0 G:0 T:0 N:0 \t1\tA:0 C:0 G:0 T:0 N:1 ");

    // Without per-locus output the table stays empty and no shard file is
    // left behind.
    lines = table("--omit_base_output --ignore_del_sites");
    EXPECT_TRUE(lines.empty());
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        const std::string name = entry.path().filename().string();
        // The reports begin with "out.txt." and so pass both prefix tests.
        EXPECT_NE(name.rfind("out.txt_", 0), 0u) << name;
        EXPECT_NE(name.rfind(".out.txt", 0), 0u) << name;
    }
    // These reports come from the last run, which had neither include_del nor include_ref_N. The
    // means are 39 / 29 = 1.34, 8 / 29 = 0.28 and 47 / 29 = 1.62. The newline at the start of each
    // searched text ties it to the beginning of a row.
    const std::string summary = testsupport::readFile(dir.file("out.txt.sample_summary"));
    // s1: 10 + 10 + 10 + 9 bases (not the one over the N), s2: 8; 29
    // counted positions.
    EXPECT_NE(summary.find("\ns1\t39\t1.34\t"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\ns2\t8\t0.28\t"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\nTotal\t47\t1.62\tN/A\tN/A\tN/A\n"), std::string::npos) << summary;
}

}  // namespace

}  // namespace plx
