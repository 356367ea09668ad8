#include "stats/cbs/segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"

namespace plx {
namespace {

#define REQUIRE_DNACOPY()                                                                        \
    REQUIRE_AVAILABLE(testsupport::run("Rscript -e 'suppressMessages(library(DNAcopy))' >/dev/null 2>&1") == 0, \
                      "Rscript with DNAcopy is missing")

// Targets of 200 bases, 100 apart, on the given contigs (count each).
struct TargetSet {
    std::deque<std::string> contigs;
    std::deque<IntervalEntry> entries;
    std::vector<const IntervalEntry*> list;

    void add(const std::string& contig, int count) {
        const char* name = contigs.emplace_back(contig).c_str();
        for (int i = 0; i < count; ++i) {
            IntervalEntry& e = entries.emplace_back();
            e.contig = name;
            e.start = 1000 + 300 * i;
            e.end = e.start + 200;
            e.name = contig + "_" + std::to_string(i);
            list.push_back(&e);
        }
    }
};

// Deterministic normal noise (Box-Muller on a 64-bit LCG).
std::vector<double> noise(int n, double sd, uint64_t seed) {
    std::vector<double> out(n);
    auto uniform = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(seed >> 11) + 0.5) / 9007199254740992.0;
    };
    for (double& v : out) v = sd * std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform());
    return out;
}

std::vector<int> breakpoints(const Segments& s) {
    std::vector<int> out;
    for (const auto& seg : s.segments) out.push_back(seg->end);
    return out;
}

std::vector<int> segment(const TargetSet& t, const std::vector<double>& values, int nperm = 10000) {
    Segments s(t.list, values.data());
    s.setParameters(2, nperm, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    s.prepare(true, false);
    s.segmentAll();
    return breakpoints(s);
}

// DNAcopy's ends of segments (cumulative target counts) for the same values
// and settings.
std::vector<int> dnacopyBreakpoints(const std::vector<std::string>& contigs, const std::vector<double>& values) {
    testsupport::TempDir dir;
    std::ostringstream table;
    table.precision(17);
    table << "chrom\tpos\tvalue\n";
    for (size_t i = 0; i < values.size(); ++i) table << contigs[i] << "\t" << i + 1 << "\t" << values[i] << "\n";
    testsupport::writeFile(dir.file("v.tsv"), table.str());
    testsupport::writeFile(dir.file("seg.R"), R"(
suppressMessages(library(DNAcopy))
args <- commandArgs(TRUE)
d <- read.delim(args[1], colClasses = c("character", "numeric", "numeric"))
set.seed(25)
cna <- smooth.CNA(CNA(d$value, d$chrom, d$pos, data.type = "logratio", presorted = TRUE))
s <- segment(cna, alpha = 0.01, nperm = 10000, min.width = 2, kmax = 25, nmin = 200, eta = 0.05,
             trim = 0.025, verbose = 0)
# Segments in the input's contig order.
o <- s$output
o <- o[order(match(o$chrom, unique(d$chrom)), o$loc.start), ]
cat(cumsum(o$num.mark), "\n")
)");
    std::istringstream in(testsupport::checkedCapture("Rscript " + dir.file("seg.R") + " " + dir.file("v.tsv")));
    std::vector<int> out;
    for (int v; in >> v;) out.push_back(v);
    return out;
}

TEST(Segments, BoundaryTableMatchesDnacopy) {
    REQUIRE_DNACOPY();
    const std::string out = testsupport::checkedCapture(
        "Rscript -e 'suppressMessages(library(DNAcopy)); cat(getbdry(0.05, 10000, 101), \"\\n\")'");
    std::istringstream in(out);
    std::vector<int> expected;
    for (int v; in >> v;) expected.push_back(v);
    ASSERT_EQ(expected.size(), 5151u);
    auto table = boundaryTable(10000, 0.01, 0.05);
    ASSERT_EQ(table->size(), expected.size());
    // A few boundaries where the stopping level lies within rounding of a
    // hypergeometric tail fall one permutation apart (11 of 5151 here).
    int differ = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR((*table)[i], expected[i], 1) << "entry " << i;
        differ += (*table)[i] != expected[i];
    }
    EXPECT_LE(differ, 12);
    // Cached per setting: the same object again, another for other settings.
    EXPECT_EQ(boundaryTable(10000, 0.01, 0.05), table);
    EXPECT_EQ(boundaryTable(1000, 0.01, 0.05)->size(), 66u);
}

// Step signals, with and without the hybrid test (long contigs), against
// DNAcopy's segment() of the smoothed values.
TEST(Segments, StepSignalsMatchDnacopy) {
    REQUIRE_DNACOPY();
    struct Case {
        std::vector<std::pair<int, double>> steps;  // (length, level) per block
        double sd;
    };
    const std::vector<Case> cases = {
        {{{60, 0}, {30, 0.58}, {60, 0}}, 0.2},
        {{{100, 0}, {60, -1}, {90, 0}, {50, 0.58}, {100, 0}}, 0.25},   // long: hybrid test
        {{{80, 0}, {5, 1.2}, {80, 0}}, 0.15},                           // a short middle arc
        {{{40, 0.3}, {40, -0.3}}, 0.2},
        {{{120, 0}}, 0.3},                                              // nothing to find
    };
    uint64_t seed = 1;
    for (const Case& c : cases) {
        TargetSet t;
        std::vector<double> values;
        std::vector<std::string> contigs;
        int total = 0;
        for (auto [length, level] : c.steps) total += length;
        t.add("chr1", total);
        for (auto [length, level] : c.steps)
            for (int i = 0; i < length; ++i) values.push_back(level);
        const std::vector<double> e = noise(total, c.sd, seed++);
        for (int i = 0; i < total; ++i) values[i] += e[i];
        contigs.assign(total, "chr1");
        EXPECT_EQ(segment(t, values), dnacopyBreakpoints(contigs, values)) << "case " << seed - 1;
    }
}

TEST(Segments, SegmentationRules) {
    TargetSet t;
    t.add("chrB", 3);
    t.add("chrA", 60);
    t.add("chrC", 1);
    std::vector<double> values = noise(64, 0.1, 9);
    for (int i = 3 + 20; i < 3 + 40; ++i) values[i] += 2;  // a strong gain on chrA
    Segments s(t.list, values.data());
    s.setParameters(2, 1000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    s.prepare(true, false);
    // The single target of chrC keeps its value.
    EXPECT_EQ(s.values[63], values[63]);
    s.segmentAll();
    // chrB (3 targets) is shorter than twice the width: never split; the
    // gain needs no permutation (b >= 7, both sides >= 10). Target order kept.
    EXPECT_EQ(breakpoints(s), (std::vector<int>{3, 23, 43, 63, 64}));
    EXPECT_EQ(s.segments[2]->contig, "chrA");
    EXPECT_NEAR(std::log2(s.segments[2]->mean), 2, 0.1);

    // Reruns are identical, also of a second object.
    Segments again(t.list, values.data());
    again.setParameters(2, 1000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    again.prepare(true, false);
    again.segmentAll();
    EXPECT_EQ(breakpoints(again), breakpoints(s));

    // A flat signal's statistic is at most 0.01: no split, whatever alpha.
    TargetSet flat;
    flat.add("chr1", 30);
    std::vector<double> constant(30, 0.5);
    Segments f(flat.list, constant.data());
    f.setParameters(2, 100, 25, 200, "", 0.2, 0.05, 0.025, 0.05, 3);
    f.prepare(false, false);
    f.segmentAll();
    EXPECT_EQ(breakpoints(f), std::vector<int>{30});

    // An edge of one target is never significant.
    const double x[] = {5, 0, 0, 0, 0};
    EXPECT_EQ(f.edgePValue(1, 4, x), 1);
    EXPECT_EQ(f.edgePValue(4, 1, x), 1);
}

// Each segmentation draws from its own generator: a segmentation before it,
// in this thread or another, does not change its permutations.
TEST(Segments, SegmentationsAreIndependent) {
    TargetSet t;
    t.add("chr1", 120);
    std::vector<double> values = noise(120, 0.2, 17);
    for (int i = 50; i < 58; ++i) values[i] += 0.45;  // a weak, short step the permutations decide
    auto run = [&](const std::vector<double>& v) {
        Segments s(t.list, v.data());
        s.setParameters(2, 1000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
        s.prepare(true, false);
        s.segmentAll();
        return breakpoints(s);
    };
    const std::vector<int> alone = run(values);
    std::vector<int> other;
    std::thread neighbour([&] { other = run(noise(120, 0.3, 18)); });
    run(noise(120, 0.25, 19));
    neighbour.join();
    EXPECT_EQ(run(values), alone);

    // A borderline edge p-value comes out the same after another object drew.
    const std::vector<double> edge = noise(40, 1, 23);
    Segments first(t.list, values.data()), second(t.list, values.data());
    first.setParameters(2, 1000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    second.setParameters(2, 1000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    const double p = first.edgePValue(12, 28, edge.data());
    EXPECT_GT(p, 0.05);
    EXPECT_LT(p, 0.95);
    Segments fresh(t.list, values.data());
    fresh.setParameters(2, 1000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    second.edgePValue(12, 28, edge.data());
    EXPECT_EQ(fresh.edgePValue(12, 28, edge.data()), p);
}

TEST(Segments, UndoSplits) {
    TargetSet t;
    t.add("chr1", 90);
    std::vector<double> values = noise(90, 0.1, 3);
    for (int i = 30; i < 60; ++i) values[i] += 0.2;  // a weak step
    for (const char* mode : {"", "prune", "sdundo"}) {
        Segments s(t.list, values.data());
        s.setParameters(2, 1000, 25, 200, mode, 0.01, 0.05, 0.025, 0.05, 3);
        s.prepare(false, false);
        s.segmentAll();
        // The step is found, then undone by the SD rule (0.2 < 3 SD) but
        // kept by pruning (merging raises the error far above 5%).
        EXPECT_EQ(breakpoints(s), std::string(mode) == "sdundo" ? std::vector<int>{90}
                                                                 : (std::vector<int>{30, 60, 90}))
            << mode;
    }
}

TEST(Segments, CallsAndNeutralMerge) {
    TargetSet t;
    t.add("chr1", 40);
    t.add("chr2", 20);
    std::vector<double> values = noise(60, 0.05, 5);
    for (int i = 10; i < 20; ++i) values[i] += 0.58;
    for (int i = 45; i < 55; ++i) values[i] -= 1;
    Segments s(t.list, values.data());
    s.setParameters(2, 1000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    s.prepare(true, false);
    s.segmentAll();
    s.callSegments(0.1, 2);
    std::vector<int> calls;
    for (const auto& seg : s.segments) calls.push_back(seg->call);
    EXPECT_EQ(breakpoints(s), (std::vector<int>{10, 20, 40, 45, 55, 60}));
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 0, 0, -1, 0}));

    // Neutral neighbours of one contig merge; across contigs they do not.
    s.segments[4]->call = 0;
    s.mergeNeutralSegments();
    EXPECT_EQ(breakpoints(s), (std::vector<int>{10, 20, 40, 60}));
    EXPECT_EQ(s.segments[3]->n, 20);

    // No segment below the cutoff: the threshold is zero, every positive
    // ratio a gain and every negative one a loss.
    s.callSegments(-5, 2);
    for (const auto& seg : s.segments) EXPECT_EQ(seg->call, std::log2(seg->mean) > 0 ? 1 : -1);
}

}  // namespace
}  // namespace plx
