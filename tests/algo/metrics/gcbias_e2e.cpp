// GCBias through the driver on a small seeded genome and read set: windows
// and read starts per GC bin against a direct count over the FASTA, reports
// identical for any thread count, shard and step size, and a run without
// mapped reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::capture;
using testsupport::quote;

// DRIVER is a macro that the build must define as the path of the program under test.
const std::string kDriver = DRIVER;
constexpr int kWindow = 100;
// A stretch of c1 where no read starts: its steps still count windows.
constexpr int64_t kNoReadsFrom = 3000;
// Exclusive end: no read starts at a position in [3000, 4500). A read that starts just before 3000
// may still reach into the stretch.
constexpr int64_t kNoReadsTo = 4500;

// A contig's place in the genome vector is the index that SamRead::contig refers to.
struct Contig {
    std::string name;
    std::string bases;
};

// Stretches of 10-90% GC with N runs of 1 to 8 bases; a contig shorter
// than a window.
std::vector<Contig> makeGenome(std::mt19937& rng) {
    // The lengths 6000, 1530 and 90 are chosen against the window of 100: the second is no
    // multiple of it, and the third holds no window at all.
    std::vector<Contig> genome = {{"c1", ""}, {"c2", ""}, {"c3", ""}};
    const size_t lengths[] = {6000, 1530, 90};
    for (size_t c = 0; c < genome.size(); ++c) {
        std::string& s = genome[c].bases;
        while (s.size() < lengths[c]) {
            // Only raw generator output with a modulus is used. The sequence of std::mt19937 is
            // fixed by the C++ standard while that of the library's distributions is not, so a
            // seed gives the same genome everywhere.
            const double gc = 0.1 + 0.8 * double(rng() % 1000) / 1000;
            const size_t stretch = 50 + rng() % 400;
            for (size_t k = 0; k < stretch && s.size() < lengths[c]; ++k) {
                const bool strong = double(rng() % 1000) / 1000 < gc;
                s += strong ? "CG"[rng() % 2] : "AT"[rng() % 2];
            }
            // After about one stretch in three comes an N run, cut to the room that is left so the
            // contig never exceeds its length.
            if (rng() % 3 == 0) s.append(std::min<size_t>(1 + rng() % 8, lengths[c] - s.size()), 'N');
        }
        s.resize(lengths[c]);
    }
    // Windows over exactly 4 N (counted) and 5 N (excluded).
    std::string& c1 = genome[0].bases;
    // Removes the random N around the two planted runs. Windows that touch them start between 901
    // and 2004 and end by 2103, all inside 800 to 2199, so such a window holds no N but the
    // planted ones.
    for (size_t k = 800; k < 2200; ++k)
        if (c1[k] == 'N') c1[k] = 'A';
    c1.replace(1000, 4, "NNNN");
    // The windows starting at 1905 to 2000 hold all five N and drop out; their neighbours hold
    // four at most and count.
    c1.replace(2000, 5, "NNNNN");
    return genome;
}

// The bin of the window starting at i, -1 when excluded or when the window
// reaches the contig's last base.
int windowBin(const std::string& contig, int64_t i) {
    // On the contig of 1530 bases the last start that counts is 1429: 1429 + 100 = 1529 is still
    // below the size, 1530 is not. The contig of 90 bases has no valid start.
    if (i < 0 || i + kWindow >= int64_t(contig.size())) return -1;
    int gc = 0, n = 0;
    for (int64_t k = i; k < i + kWindow; ++k) {
        gc += contig[size_t(k)] == 'C' || contig[size_t(k)] == 'G';
        n += contig[size_t(k)] == 'N';
    }
    // With 100 bases per window the G and C count is already the percentage. N bases stay in the
    // denominator: a window with 4 N and 48 G or C is in bin 48.
    return n > 4 ? -1 : std::min(gc, 100);
}

// One SAM record before formatting. pos is zero-based and samText adds the 1. span is the number
// of reference bases covered, not the read length, and must agree with cigar: 20M2I28M has 50
// bases and span 48. Empty bases are written as *.
struct SamRead {
    std::string name;
    int flag;
    int contig;  // -1: unplaced
    int64_t pos;
    std::string cigar;
    int span;
    std::string bases;
    std::string group;
};

// GC percentages run from 0 to 100 inclusive, hence 101 bins. The braces zero the arrays, so a bin
// that nothing falls into compares as 0.
struct Expected {
    std::array<int64_t, 101> windows{};
    std::array<int64_t, 101> starts{};
    int64_t clusters = 0;
    int64_t aligned = 0;
};

// What the All Reads / ALL category must hold, counted directly.
Expected expectedCounts(const std::vector<Contig>& genome, const std::vector<SamRead>& reads) {
    Expected e;
    for (const Contig& c : genome) {
        // Starts at 1 because the window at position 0 is not counted, in line with the reads
        // below, whose window must start at 1 or later.
        for (int64_t i = 1; i < int64_t(c.bases.size()); ++i) {
            const int bin = windowBin(c.bases, i);
            if (bin >= 0) ++e.windows[size_t(bin)];
        }
    }
    for (const SamRead& r : reads) {
        if (r.bases.empty()) continue;
        // A cluster is an unpaired read or a first mate. This comes before the test for unmapped
        // reads, as those count as clusters too. Duplicates and secondary alignments are not
        // filtered out.
        if (!(r.flag & 1) || (r.flag & 0x40)) ++e.clusters;
        if (r.flag & 4) continue;
        ++e.aligned;
        // A forward read at 10 uses window 11. A reverse read uses the window 100 before its end:
        // at 51 with span 50 that is 51 + 50 - 100 = 1, which counts, and at 50 it is 0, which
        // does not.
        const int64_t ws = (r.flag & 0x10) ? r.pos + r.span - kWindow : r.pos + 1;
        if (ws < 1) continue;
        const int bin = windowBin(genome[size_t(r.contig)].bases, ws);
        if (bin >= 0) ++e.starts[size_t(bin)];
    }
    return e;
}

std::string samText(const std::vector<Contig>& genome, const std::vector<SamRead>& reads) {
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n";
    for (const Contig& c : genome)
        sam += "@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.bases.size()) + "\n";
    // The three groups differ in what they lack: rg2 has no platform unit and rg3 no library
    // either. rg2 and rg3 share sample s2, and rg1 and rg2 share library l1, so categories must
    // join groups.
    sam += "@RG\tID:rg1\tSM:s1\tLB:l1\tPU:p1\n@RG\tID:rg2\tSM:s2\tLB:l1\n@RG\tID:rg3\tSM:s2\n";
    for (const SamRead& r : reads) {
        // Placement depends on the contig and not on the unmapped flag: an unmapped mate may still
        // carry its partner's position. An unplaced read gets * and position 0.
        const bool placed = r.contig >= 0;
        sam += r.name + "\t" + std::to_string(r.flag) + "\t" +
               (placed ? genome[size_t(r.contig)].name : "*") + "\t" +
               std::to_string(placed ? r.pos + 1 : 0) + "\t" + (r.flag & 4 ? "0" : "60") + "\t" +
               r.cigar + "\t*\t0\t0\t" + (r.bases.empty() ? "*" : r.bases) + "\t" +
               (r.bases.empty() ? "*" : std::string(r.bases.size(), 'I')) + "\tRG:Z:" + r.group +
               "\n";
    }
    return sam;
}

// A read of the reference at pos with the CIGAR's shape and a few errors.
SamRead alignedRead(std::mt19937& rng, const std::vector<Contig>& genome, int contig, int64_t pos,
                    int flag, const std::string& cigar, int span, int serial) {
    static const char* const kGroups[] = {"rg1", "rg2", "rg3"};
    const std::string& ref = genome[size_t(contig)].bases;
    std::string bases;
    if (cigar == "1M") {
        bases = ref.substr(size_t(pos), 1);
    } else if (cigar == "20M2I28M") {
        // The two inserted bases have no reference counterpart, so the read takes 20 + 28 = 48
        // bases of the reference.
        bases = ref.substr(size_t(pos), 20) + "TT" + ref.substr(size_t(pos) + 20, 28);
    } else if (cigar == "25M3D25M") {
        // Leaves out the three deleted reference bases: 25 + 3 + 25 = 53 are spanned, 50 are read.
        bases = ref.substr(size_t(pos), 25) + ref.substr(size_t(pos) + 28, 25);
    } else {
        // Takes 50M reads as they are. For the CIGAR * the span is 0 and the bases stay empty, so
        // the caller has to fill them in.
        bases = ref.substr(size_t(pos), size_t(span));
    }
    for (char& b : bases) {
        if (b == 'N') b = 'A';
        // About one base in fifty is redrawn from all four letters, so some of the draws leave it
        // as it was.
        if (rng() % 50 == 0) b = "ACGT"[rng() % 4];
    }
    return {"r" + std::to_string(serial), flag, contig, pos, cigar, span, bases, kGroups[rng() % 3]};
}

std::vector<SamRead> makeReads(std::mt19937& rng, const std::vector<Contig>& genome) {
    struct Shape {
        const char* cigar;
        int span;
    };
    const Shape shapes[] = {{"50M", 50}, {"20M2I28M", 48}, {"25M3D25M", 53}, {"1M", 1}};
    // Forward, reverse, first and second mates whose partner is unmapped, a reverse first mate,
    // duplicates on both strands and a secondary alignment.
    const int flags[] = {0, 16, 0x41 | 0x8, 0x81 | 0x8, 0x41 | 0x8 | 0x10, 0x400, 0x410, 0x100};
    std::vector<SamRead> reads;
    int serial = 0;
    for (int c = 0; c < int(genome.size()); ++c) {
        const int64_t length = int64_t(genome[size_t(c)].bases.size());
        for (int k = 0; k < int(length) / 8; ++k) {
            const Shape& shape = shapes[rng() % 4];
            // Keeps the unsigned modulus below from wrapping around on a contig shorter than the
            // read.
            if (shape.span > length) continue;
            // The + 1 lets a read end exactly on the last base and keeps the modulus at 1 or more
            // when the read is as long as the contig.
            const int64_t pos = int64_t(rng() % uint64_t(length - shape.span + 1));
            if (c == 0 && pos >= kNoReadsFrom && pos < kNoReadsTo) continue;
            reads.push_back(alignedRead(rng, genome, c, pos, flags[rng() % 8], shape.cigar,
                                        shape.span, ++serial));
        }
        // On the last position of steps of 100 and of the contig, at its
        // start, and reverse reads ending at 100 and 101.
        for (int64_t pos = 99; pos < length; pos += 100)
            if (c != 0 || pos < kNoReadsFrom || pos >= kNoReadsTo)
                reads.push_back(alignedRead(rng, genome, c, pos, 0, "1M", 1, ++serial));
        // Its window would start behind the contig, so the read counts as aligned but starts in no
        // window.
        reads.push_back(alignedRead(rng, genome, c, length - 1, 0, "1M", 1, ++serial));
        reads.push_back(alignedRead(rng, genome, c, 0, 0, "50M", 50, ++serial));
        // The second of these reads ends at 101, so the contig of 90 bases cannot hold them.
        if (length >= 101) {
            reads.push_back(alignedRead(rng, genome, c, 50, 16, "50M", 50, ++serial));
            reads.push_back(alignedRead(rng, genome, c, 51, 16, "50M", 50, ++serial));
        }
        // Unmapped mates placed beside their reads.
        SamRead first = alignedRead(rng, genome, c, length / 2, 0x45, "*", 0, ++serial);
        // The unmapped record came back without bases, and one without bases would count nowhere,
        // not even as a cluster.
        first.bases = "ACGTACGTAC";
        reads.push_back(first);
        SamRead second = first;
        second.name = "r" + std::to_string(++serial);
        // Paired, unmapped, second mate: neither a cluster nor aligned, while the first mate adds
        // one cluster.
        second.flag = 0x85;
        reads.push_back(second);
    }
    // Unplaced reads: a fragment and a pair.
    for (int flag : {0x4, 0x4D, 0x8D})
        reads.push_back({"u" + std::to_string(++serial), flag, -1, 0, "*", 0, "ACGTACGTAC", "rg1"});
    return reads;
}

// Standard error and output of a driver run, which must succeed.
std::string drive(const std::string& args) {
    // Starts as a failure, so a status that is never filled in cannot pass for success.
    int status = -1;
    const std::string out = capture(kDriver + " " + args + " 2>&1", &status);
    // A non-fatal check, since fatal assertions need a function that returns void. The caller goes
    // on with whatever output there is.
    EXPECT_EQ(status, 0) << args << "\n" << out;
    return out;
}

class GCBiasRun : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_SAMTOOLS(); }

    // Writes the FASTA and the SAM text, then has samtools index the one and sort and index the
    // other. The BAM index needs the sorted file, so the commands are chained with &&. A failed
    // assertion here leaves only this function, not the test that called it.
    void makeInput(const std::vector<Contig>& genome, const std::vector<SamRead>& reads) {
        std::string fasta;
        for (const Contig& c : genome) {
            fasta += ">" + c.name + "\n";
            // Lines are equally long except for the last of a contig, which faidx requires.
            for (size_t k = 0; k < c.bases.size(); k += 60) fasta += c.bases.substr(k, 60) + "\n";
        }
        testsupport::writeFile(reference, fasta);
        testsupport::writeFile(dir.file("in.sam"), samText(genome, reads));
        ASSERT_EQ(testsupport::run("samtools faidx " + quote(reference) + " && samtools sort -o " +
                                   quote(bam) + " " + quote(dir.file("in.sam")) +
                                   " 2>/dev/null && samtools index " + quote(bam)),
                  0);
    }

    // Detail and summary files of one run below their header lines.
    std::pair<std::string, std::string> gcbias(const std::string& driverOptions,
                                               const std::string& algoOptions) {
        // Each run writes to the same two paths, so the contents are read back before returning
        // and callers compare strings, not files.
        const std::string detail = dir.file("gc.txt");
        const std::string summary = dir.file("gc_summary.txt");
        drive("-r " + quote(reference) + " -i " + quote(bam) + " " + driverOptions +
              " --algo GCBias " + algoOptions + " --summary " + quote(summary) + " " + quote(detail));
        return {testsupport::afterFirstLine(detail), testsupport::afterFirstLine(summary)};
    }

    // Must stay in front of the two paths: members are initialised in the order of declaration,
    // and both paths are made from dir.
    testsupport::TempDir dir;
    const std::string reference = dir.file("ref.fa");
    const std::string bam = dir.file("in.bam");
};

}  // namespace

TEST_F(GCBiasRun, CountsMatchADirectCountAndDoNotDependOnShardsStepsOrThreads) {
    // One generator feeds the genome and then the reads, so any added or dropped draw changes all
    // the data after it.
    std::mt19937 rng(28);
    const std::vector<Contig> genome = makeGenome(rng);
    const std::vector<SamRead> reads = makeReads(rng, genome);
    makeInput(genome, reads);

    // The empty item between the commas and the order of the levels are deliberate: neither may
    // show in the output. The last option adds the UNIQUE rows.
    const std::string levels = "--accum_level LIBRARY,,SAMPLE,READ_GROUP --also_ignore_duplicates";
    const auto [detail, summary] = gcbias("", levels);

    const Expected expected = expectedCounts(genome, reads);
    // Zeroed, so a bin without a row in the report is compared as 0 and a missing row shows up as
    // a difference.
    std::array<int64_t, 101> windows{}, starts{};
    for (const std::string& line : testsupport::lines(detail)) {
        const std::vector<std::string> f = testsupport::splitTabs(line);
        // Passes over the title row, blank lines and the other categories; fields 2 to 4 are the
        // GC bin, its windows and its read starts.
        if (f.size() < 5 || f[0] != "All Reads" || f[1] != "ALL") continue;
        const size_t bin = size_t(std::stoi(f[2]));
        windows[bin] = std::stoll(f[3]);
        starts[bin] = std::stoll(f[4]);
    }
    EXPECT_EQ(windows, expected.windows);
    EXPECT_EQ(starts, expected.starts);
    const std::string allReads = "All Reads\tALL\t100\t" + std::to_string(expected.clusters) + "\t" +
                                 std::to_string(expected.aligned) + "\t";
    // The first line break ends the title row, so equal positions mean that the All Reads row
    // comes directly after it.
    EXPECT_EQ(summary.find("\n" + allReads), summary.find('\n')) << summary;
    // Samples first whatever the option's order; rg3 has no library.
    for (const char* row : {"\nSample\tALL\t", "\nSample\tUNIQUE\t", "\nLibrary\tALL\t",
                            "\nRead Group\tUNIQUE\t"})
        EXPECT_NE(summary.find(row), std::string::npos) << row << "\n" << summary;
    // Both rows exist whatever the order, so the order is checked by position: the sample row has
    // to come before the library row.
    EXPECT_LT(summary.find("\ts2\t\t\t"), summary.find("\t\tl1\t\t")) << summary;
    EXPECT_NE(summary.find("\t\tunknown\t\t"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\t\t\tp1\t"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\t\t\trg2\t"), std::string::npos) << summary;

    // The sizes are uneven on purpose: 700 and 333 do not divide the length of c1, steps of 1 and
    // 37 cut through windows, and 100000 is larger than any of the contigs.
    for (const char* options : {"-t 3 --traverse_param 1000/100", "-t 2 --traverse_param 700/1",
                                "--traverse_param 333/37", "-t 4 --traverse_param 100000/5000"}) {
        const auto [otherDetail, otherSummary] = gcbias(options, levels);
        EXPECT_EQ(otherDetail, detail) << options;
        EXPECT_EQ(otherSummary, summary) << options;
    }
}

TEST_F(GCBiasRun, WithoutMappedReadsBothFilesHoldOnlyTheirTitles) {
    std::mt19937 rng(5);
    const std::vector<Contig> genome = makeGenome(rng);
    std::vector<SamRead> reads;
    for (int flag : {0x4, 0x4D, 0x8D})
        reads.push_back({"u" + std::to_string(flag), flag, -1, 0, "*", 0, "ACGTACGTAC", "rg1"});
    makeInput(genome, reads);
    const auto [detail, summary] = gcbias("-t 2", "--accum_level SAMPLE");
    // The genome still has windows, but without aligned reads no row is printed, not even for All
    // Reads. What is left is the title row, with its closing tab, and a blank line.
    EXPECT_EQ(detail,
              "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\t"
              "NORMALIZED_COVERAGE\tERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP\t\n\n");
    EXPECT_EQ(summary,
              "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\t"
              "AT_DROPOUT\tGC_DROPOUT\tGC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\t"
              "GC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP\t\n\n");

    // Both files are outputs of the run: one path for both is refused.
    const std::string same = dir.file("same.txt");
    // Starts as success, the opposite of drive(), because this run has to fail.
    int status = 0;
    const std::string out = capture(kDriver + " -r " + quote(reference) + " -i " + quote(bam) +
                                        " --algo GCBias --summary " + quote(same) + " " + quote(same) +
                                        " 2>&1",
                                    &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("named more than once"), std::string::npos) << out;
}

}  // namespace plx
