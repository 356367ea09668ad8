#include "algo/vcall/phaser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plx {

namespace {

using Rows = std::vector<std::vector<int32_t>>;
using Strings = std::vector<std::string>;

const Allele kG{"G", 1, 0};
const Allele kT{"T", 1, 0};
const Allele kC{"C", 1, 0};
const char* const kSample = "NA1";

// One emitted record and what the caller tells the phaser about it.
struct Site {
    uint32_t pos;  // 0-based
    const char* gt;
    std::vector<Allele> alts;
    Rows allelehaps;
};

// Haplotypes 0..n-1 with haplotype ref marked as the reference.
std::vector<Allele> haplotypes(int n, int ref) {
    std::vector<Allele> haps(n, Allele{"ACGTACGT", 8, 0});
    if (ref >= 0) haps[ref].tail = 1;
    return haps;
}

// Feeds the sites in order as a caller does (append, then add), phases the
// sample and returns per record "PID PGT", or "" when neither was written.
template <class P>
Strings runPhaser(const std::vector<Allele>& haps, const std::vector<Site>& sites) {
    std::vector<VCFRecord> records;
    P phaser(haps, records);
    for (const Site& site : sites) {
        VCFRecord r;
        r.chrom = "chr1";
        r.pos = site.pos;
        r.ref = Allele{"A", 1, 0};
        r.alts = site.alts;
        r.appendFormat(kSample, "GT", "%s", site.gt);
        records.push_back(std::move(r));
        phaser.add(site.alts, site.allelehaps);
    }
    phaser.phase(kSample);
    Strings out;
    for (const VCFRecord& r : records) {
        const Strings& pid = r.getFormat(kSample, "PID");
        const Strings& pgt = r.getFormat(kSample, "PGT");
        std::string text;
        if (!pid.empty() || !pgt.empty()) {
            for (const auto& v : pid) text += v;
            text += ' ';
            for (const auto& v : pgt) text += v;
        }
        out.push_back(text);
    }
    return out;
}

struct PhaserCase {
    const char* name;
    int nHaps;
    int refHap;
    std::vector<Site> sites;
    Strings expected;
};

class GraphPhaserCases : public testing::TestWithParam<PhaserCase> {};

TEST_P(GraphPhaserCases, WritesPidAndPgt) {
    const PhaserCase& c = GetParam();
    EXPECT_EQ(c.expected, runPhaser<GraphPhaser>(haplotypes(c.nHaps, c.refHap), c.sites));
}

// Haplotype 0 is the reference unless stated; positions are 0-based.
INSTANTIATE_TEST_SUITE_P(
    Table, GraphPhaserCases,
    testing::Values(
        PhaserCase{"OneVariant", 2, 0, {{99, "0/1", {kG}, {{0}, {1}}}}, {""}},
        // R and H (ALT at both): chosen list R, H.
        PhaserCase{"SameHaplotype",
                   2,
                   0,
                   {{99, "0/1", {kG}, {{0}, {1}}}, {199, "1|0", {kT}, {{0}, {1}}}},
                   {"100_200 0|1", "100_200 0|1"}},
        // R, H1 (first ALT), H2 (second ALT): b = H1 + H2, reversed H2, H1.
        PhaserCase{"Trans",
                   3,
                   0,
                   {{99, "0/1", {kG}, {{0, 2}, {1}}}, {199, "0/1", {kT}, {{0, 1}, {2}}}},
                   {"100_200 0|1", "100_200 1|0"}},
        // All four combinations of two bi-allelic sites: singular.
        PhaserCase{"DependentHaplotypes",
                   4,
                   0,
                   {{99, "0/1", {kG}, {{0, 2}, {1, 3}}}, {199, "0/1", {kT}, {{0, 1}, {2, 3}}}},
                   {"", ""}},
        PhaserCase{"HomAlt",
                   2,
                   0,
                   {{99, "1/1", {kG}, {{0}, {1}}}, {199, "1/1", {kT}, {{0}, {1}}}},
                   {"100_200 1|1", "100_200 1|1"}},
        // Three variants: the PID spans the first and last; the middle one
        // is carried by neither chosen haplotype's ALT.
        PhaserCase{"ThreeVariants",
                   3,
                   0,
                   {{99, "0/1", {kG}, {{0, 2}, {1}}},
                    {149, "0/0", {kC}, {{0, 1}, {2}}},
                    {199, "0/1", {kT}, {{0, 2}, {1}}}},
                   {"100_200 0|1", "100_200 0|0", "100_200 0|1"}},
        // Haplotype 2 carries <NON_REF> at the first site: no allele there,
        // so its PGT entry is missing there.
        PhaserCase{
            "NonRefCarrier",
            3,
            0,
            {{99, "0", {kG, nonRefAllele}, {{0}, {1}, {2}}}, {199, "0/1", {kT}, {{0}, {1, 2}}}},
            {"100_200 0", "100_200 0|1"}},
        // A dropped ALT takes no allele number: the G is allele 1.
        PhaserCase{
            "DroppedAltSkipped",
            3,
            0,
            {{99, "0/1", {emptyAllele, kG}, {{0}, {2}, {1}}}, {199, "0/1", {kT}, {{0, 2}, {1}}}},
            {"100_200 0|1", "100_200 0|1"}},
        // 0/1 then 0/0 asks for half a haplotype: no whole-haplotype sum.
        PhaserCase{"NotASumOfHaplotypes",
                   2,
                   0,
                   {{99, "0/1", {kG}, {{0}, {1}}}, {199, "0/0", {kT}, {{0}, {1}}}},
                   {"", ""}},
        // A GT piece without digits counts as allele 0.
        PhaserCase{"MissingCallsReadAsRef",
                   2,
                   0,
                   {{99, "./.", {kG}, {{0}, {1}}}, {199, "0/0", {kT}, {{0}, {1}}}},
                   {"100_200 0|0", "100_200 0|0"}}),
    [](const testing::TestParamInfo<PhaserCase>& info) { return info.param.name; });

TEST(GraphPhaserTest, PhasesTheNamedSampleOnly) {
    std::vector<Allele> haps = haplotypes(3, 0);
    std::vector<VCFRecord> records;
    GraphPhaser phaser(haps, records);
    const char* gts[2][2] = {{"0/1", "0/0"}, {"0/1", "0/1"}};
    for (int v = 0; v < 2; ++v) {
        VCFRecord r;
        r.pos = 10 * (v + 1);
        r.alts = {kG};
        r.appendFormat("other", "GT", "%s", gts[v][0]);
        r.appendFormat(kSample, "GT", "%s", gts[v][1]);
        records.push_back(std::move(r));
        phaser.add(records.back().alts, v == 0 ? Rows{{0, 2}, {1}} : Rows{{0, 1}, {2}});
    }
    phaser.phase(kSample);
    // The other sample's genotypes would give "0|1" then "1|0".
    EXPECT_EQ(Strings{"11_21"}, records[0].getFormat(kSample, "PID"));
    EXPECT_EQ(Strings{"0|0"}, records[0].getFormat(kSample, "PGT"));
    EXPECT_EQ(Strings{"0|1"}, records[1].getFormat(kSample, "PGT"));
    EXPECT_TRUE(records[0].getFormat("other", "PID").empty());
}

struct SolveCase {
    const char* name;
    Rows paths;
    std::vector<int32_t> b;
    int result;
    std::vector<int32_t> x;  // checked when result is 1
};

class SolveCases : public testing::TestWithParam<SolveCase> {};

TEST_P(SolveCases, Solves) {
    const SolveCase& c = GetParam();
    std::vector<int32_t> x;
    EXPECT_EQ(c.result, GraphPhaser::solve(c.paths, c.b, x));
    if (c.result == 1) {
        EXPECT_EQ(c.x, x);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SolveCases,
    testing::Values(
        SolveCase{
            "ExactSum", {{0, 1, 1, 0}, {1, 0, 0, 1}, {1, 0, 1, 0}}, {1, 1, 1, 1}, 1, {1, 1, 0}},
        SolveCase{"Multiplicity", {{0, 1, 0, 1}, {1, 0, 1, 0}}, {0, 2, 0, 2}, 1, {2, 0}},
        SolveCase{"Singular",
                  {{0, 1, 0, 1}, {0, 1, 1, 0}, {1, 0, 0, 1}, {1, 0, 1, 0}},
                  {1, 1, 1, 1},
                  0,
                  {}},
        // x = (1, -1) solves it exactly but is not a count.
        SolveCase{"Negative", {{1, 1}, {1, 0}}, {0, 1}, 2, {}},
        // Least squares gives (0.5, 1.5), rounded (1, 2): a remainder.
        SolveCase{"Fractional", {{0, 1, 0, 1}, {1, 0, 1, 0}}, {1, 1, 2, 0}, 2, {}}),
    [](const testing::TestParamInfo<SolveCase>& info) { return info.param.name; });

TEST(GraphPhaserDeathTest, BrokenCallerPromisesAbort) {
    std::vector<Allele> haps = haplotypes(2, 0);
    auto addOne = [&](const Rows& allelehaps, const char* gt) {
        std::vector<VCFRecord> records;
        GraphPhaser phaser(haps, records);
        for (int v = 0; v < 2; ++v) {
            records.emplace_back();
            if (gt) records.back().appendFormat(kSample, "GT", "%s", gt);
            phaser.add({kG}, allelehaps);
        }
        phaser.phase(kSample);
    };
    EXPECT_DEATH(addOne({{0}, {1}, {}}, "0/1"), "alts.size\\(\\) \\+ 1\\) >= allelehaps.size");
    EXPECT_DEATH(addOne({{0}, {2}}, "0/1"), "hidx < \\(int\\)hap_var_allele.size");
    EXPECT_DEATH(addOne({{0, 1}, {1}}, "0/1"), "hap_var_allele\\[i\\].size\\(\\) == vars.size");
    EXPECT_DEATH(addOne({{0}, {1}}, nullptr), "gts.size\\(\\) == 1");
}

class BuggyPhaserCases : public testing::TestWithParam<PhaserCase> {};

TEST_P(BuggyPhaserCases, WritesPidAndPgt) {
    const PhaserCase& c = GetParam();
    EXPECT_EQ(c.expected, runPhaser<BuggyPhaser>(haplotypes(c.nHaps, c.refHap), c.sites));
}

// The GT never matters to this phaser; every record has REF A.
INSTANTIATE_TEST_SUITE_P(
    Table, BuggyPhaserCases,
    testing::Values(
        PhaserCase{"SameHaplotype",
                   3,
                   0,
                   {{99, "0/1", {kG}, {{0, 2}, {1}}}, {199, "1/1", {kT}, {{0, 2}, {1}}}},
                   {"100_A_G 0|1", "100_A_G 0|1"}},
        PhaserCase{"Complementary",
                   3,
                   0,
                   {{99, "0/1", {kG}, {{0, 2}, {1}}}, {199, "0/1", {kT}, {{0, 1}, {2}}}},
                   {"100_A_G 0|1", "100_A_G 1|0"}},
        // Carried by every non-reference haplotype: links with anything.
        PhaserCase{"AllButReference",
                   3,
                   0,
                   {{99, "0/1", {kG}, {{0}, {1, 2}}}, {199, "0/1", {kT}, {{0, 1}, {2}}}},
                   {"100_A_G 0|1", "100_A_G 0|1"}},
        // With the reference at index 1, haplotype 0 is the probe.
        PhaserCase{"ReferenceNotFirst",
                   3,
                   1,
                   {{99, "0/1", {kG}, {{1, 2}, {0}}}, {199, "0/1", {kT}, {{0, 1}, {2}}}},
                   {"100_A_G 0|1", "100_A_G 1|0"}},
        // (0, 2) and (1, 2) link, (0, 1) does not: the region stays unphased.
        PhaserCase{"Conflict",
                   4,
                   0,
                   {{99, "0/1", {kG}, {{0, 1, 3}, {2}}},
                    {149, "0/1", {kC}, {{0, 1, 2}, {3}}},
                    {199, "0/1", {kT}, {{0}, {1, 2, 3}}}},
                   {"", "", ""}},
        PhaserCase{"OneVariant", 2, 0, {{99, "0/1", {kG}, {{0}, {1}}}}, {""}},
        // Unrelated carrier sets: no link.
        PhaserCase{"Unlinked",
                   4,
                   0,
                   {{99, "0/1", {kG}, {{0, 2, 3}, {1}}}, {199, "0/1", {kT}, {{0, 1, 3}, {2}}}},
                   {"", ""}},
        // Multi-allelic and ALT-less variants are skipped; <NON_REF> and
        // dropped ALTs do not count.
        PhaserCase{"OnlyBiallelicRecorded",
                   3,
                   0,
                   {{99, "1/2", {kG, kT}, {{0}, {1}, {2}}},
                    {119, "0/0", {nonRefAllele}, {{0, 1, 2}, {}}},
                    {149, "0/1", {kC, nonRefAllele}, {{0, 2}, {1}, {}}},
                    {199, "0/1", {emptyAllele, kT}, {{0, 2}, {}, {1}}}},
                   {"", "", "150_A_C 0|1", "150_A_C 0|1"}},
        // Two groups, each with its own PID.
        PhaserCase{"TwoGroups",
                   4,
                   0,
                   {{99, "0/1", {kG}, {{0, 2, 3}, {1}}},
                    {149, "0/1", {kC}, {{0, 1, 3}, {2}}},
                    {199, "0/1", {kT}, {{0, 2, 3}, {1}}},
                    {249, "0/1", {kG}, {{0, 1, 3}, {2}}}},
                   {"100_A_G 0|1", "150_A_C 0|1", "100_A_G 0|1", "150_A_C 0|1"}}),
    [](const testing::TestParamInfo<PhaserCase>& info) { return info.param.name; });

// The phased length counts the grouped variants of every phase() call
// (tumor and normal); an unphased region adds nothing.
TEST(BuggyPhaserTest, PhasedLengthCountsGroupedVariantsOfEveryCall) {
    const std::vector<Allele> haps = haplotypes(4, 0);
    auto phasedAfterTwoSamples = [&](const std::vector<Rows>& carriers) {
        std::vector<VCFRecord> records;
        BuggyPhaser phaser(haps, records);
        for (size_t v = 0; v < carriers.size(); ++v) {
            VCFRecord r;
            r.pos = uint32_t(100 + 50 * v);
            r.ref = Allele{"A", 1, 0};
            r.alts = {kG};
            records.push_back(std::move(r));
            phaser.add(records.back().alts, carriers[v]);
        }
        phaser.phase("T");
        phaser.phase("N");
        return phaser.phasedLength();
    };
    // Two linked, one unlinked: 2 per sample.
    EXPECT_EQ(4, phasedAfterTwoSamples({{{0, 2, 3}, {1}}, {{0, 2, 3}, {1}}, {{0, 1, 3}, {2}}}));
    EXPECT_EQ(0, phasedAfterTwoSamples({{{0, 1, 3}, {2}}, {{0, 1, 2}, {3}}, {{0}, {1, 2, 3}}}));
    EXPECT_EQ(0, phasedAfterTwoSamples({{{0}, {1}}}));
}

}  // namespace

}  // namespace plx
