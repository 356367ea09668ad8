// DAROdovov's remapping of one input record onto a site's merged alleles:
// the allele map, PL remapping at ploidies 1 to 3 checked against a brute
// force over sorted allele multisets, AD/SAC/DP/carried fields, the per-sample
// spanning-alt choice, the allele ranking and the length checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/darodovov/darodovov.h"

namespace plx {

namespace {

using Event = DAROdovov::Event;
using GenotypeAttr = DAROdovov::GenotypeAttr;

// One data line parsed in place; not movable, the view points into text.
struct Record {
    std::string text;
    VCFRecordView view;

    explicit Record(std::string line) : text(std::move(line)) {
        EXPECT_EQ(parseVcfLine(view, text.data()), 0);
    }
    Record(const Record&) = delete;
};

std::unique_ptr<Record> record(const std::string& ref, const std::string& alt,
                               const std::string& format, const std::vector<std::string>& samples) {
    std::string line = "chr1\t100\t.\t" + ref + "\t" + alt + "\t.\t.\t.\t" + format;
    for (const std::string& s : samples) line += "\t" + s;
    return std::make_unique<Record>(line);
}

constexpr int32_t kDropped = -100;

// The event as the engine leaves it: merged indices per alt, kDropped for an
// alt not used at the site.
Event event(const Record& r, const std::vector<int32_t>& indices) {
    Event e;
    e.assign(&r.view);
    EXPECT_EQ(e.alts.size(), indices.size());
    for (size_t j = 0; j < indices.size() && j < e.alts.size(); ++j) {
        if (indices[j] == kDropped) {
            e.alts[j].allele.length = 0;
        } else {
            e.alts[j].index = indices[j];
        }
    }
    return e;
}

// Genotypes of the ploidy over nAlleles alleles as sorted multisets in VCF
// order: ordered by the largest allele, then the next largest, and so on.
std::vector<std::vector<int>> genotypes(int nAlleles, int ploidy) {
    std::vector<std::vector<int>> all;
    std::vector<int> g(size_t(ploidy), 0);
    auto fill = [&](auto& self, int at, int from) -> void {
        if (at == ploidy) {
            all.push_back(g);
            return;
        }
        for (int a = from; a < nAlleles; ++a) {
            g[size_t(at)] = a;
            self(self, at + 1, a);
        }
    };
    fill(fill, 0, 0);
    std::sort(all.begin(), all.end(), [](const std::vector<int>& x, const std::vector<int>& y) {
        return std::lexicographical_compare(x.rbegin(), x.rend(), y.rbegin(), y.rend());
    });
    return all;
}

// What the merged likelihoods must be: each merged genotype reads the PL of
// the input genotype its alleles map to.
std::vector<double> bruteForce(const std::vector<int32_t>& pl, int nAlts, int ploidy,
                               const std::vector<int32_t>& alleleMap) {
    const auto input = genotypes(nAlts + 1, ploidy);
    std::vector<double> gl;
    for (const std::vector<int>& merged : genotypes(int(alleleMap.size()), ploidy)) {
        std::vector<int> mapped;
        for (int a : merged) mapped.push_back(alleleMap[size_t(a)]);
        std::sort(mapped.begin(), mapped.end());
        const auto at = std::find(input.begin(), input.end(), mapped);
        EXPECT_NE(at, input.end());
        gl.push_back(-0.1 * pl[size_t(at - input.begin())]);
    }
    return gl;
}

std::string join(const std::vector<int32_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

std::string gtOfPloidy(int ploidy) {
    std::string gt = "0";
    for (int i = 1; i < ploidy; ++i) gt += "/1";
    return gt;
}

// Merged likelihoods of plain PLs.
std::vector<double> scaled(const std::vector<int32_t>& pl) {
    std::vector<double> gl;
    for (int32_t v : pl) gl.push_back(-0.1 * v);
    return gl;
}

// Distinct PLs so any misplaced value shows.
std::vector<int32_t> distinctPLs(size_t count) {
    std::vector<int32_t> pl;
    for (size_t i = 0; i < count; ++i) pl.push_back(int32_t(7 * i + (i % 3)));
    return pl;
}

struct Merge {
    std::vector<int32_t> alleleMap;
    std::vector<int32_t> scratch;
    std::vector<GenotypeLikelihoods> likelihoods;
    std::vector<GenotypeAttr> attributes;

    // Builds the map and merges an input whose columns feed samples 0, 1, ...
    void run(const Event& e, int nMergedAlts, size_t samples) {
        likelihoods.assign(samples, GenotypeLikelihoods{0, 2, {}});
        attributes.assign(samples, GenotypeAttr{});
        std::vector<int32_t> sampleMap;
        for (size_t s = 0; s < samples; ++s) sampleMap.push_back(int32_t(s));
        buildAlleleMap(e, nMergedAlts, alleleMap);
        mergeGenotypes(e, sampleMap, alleleMap, scratch, likelihoods, attributes);
    }
};

TEST(DARRemapTest, EventTakesRefAndAltColumn) {
    auto r = record("ACG", "A,<NON_REF>,*,<*:DEL>,TT", "GT", {"0/1"});
    Event e;
    e.assign(&r->view);
    EXPECT_EQ(std::string(e.ref, size_t(e.refLength)), "ACG");
    ASSERT_EQ(e.alts.size(), 5u);
    EXPECT_EQ(std::string(e.alts[0].allele.bases, 1), "A");
    EXPECT_TRUE(e.alts[1].allele == nonRefAllele);
    EXPECT_TRUE(e.alts[2].allele == starAllele);
    EXPECT_FALSE(e.alts[2].allele.isSymbolic());
    EXPECT_TRUE(e.alts[3].allele.isSymbolic());
    EXPECT_EQ(e.alts[3].allele.bases[0], 4);
    EXPECT_EQ(std::string(e.alts[4].allele.bases, size_t(e.alts[4].allele.length)), "TT");
    for (const auto& alt : e.alts) EXPECT_EQ(alt.index, -1);

    // A lone "." gives no alts; reassigning keeps nothing of the last record.
    auto none = record("C", ".", "GT", {"0/0"});
    e.assign(&none->view);
    EXPECT_TRUE(e.alts.empty());
    EXPECT_EQ(e.refLength, 1);
    e.assign(nullptr);
    EXPECT_EQ(e.record, nullptr);
    EXPECT_TRUE(e.alts.empty());
    EXPECT_EQ(e.refLength, 0);
}

TEST(DARRemapTest, GenotypePloidy) {
    struct Case {
        const char* gt;
        int32_t plCount;
        int32_t nAlts;
        int32_t ploidy;
    } cases[] = {
        {"0/1", 3, 1, 2},
        {"0|1", 99, 1, 2},
        {"1", 2, 1, 1},
        {"0/0/1", 4, 1, 3},
        // An allele is called: the GT counts.
        {"./1", 2, 1, 2},
        // Nothing called: the ploidy whose genotype count is the PL count.
        {".", 3, 1, 2},
        {"./.", 2, 1, 1},
        {".", 4, 1, 3},
        {".", 6, 2, 2},
        {".", 10, 2, 3},
        {"", 3, 1, 2},
        // No PL, no ploidy with 5 genotypes over 3 alleles, or REF alone
        // (every ploidy fits): the GT's own count.
        {"./.", 0, 1, 2},
        {".", 5, 2, 1},
        {"./.", 1, 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(genotypePloidy(c.gt, int32_t(std::strlen(c.gt)), c.plCount, c.nAlts), c.ploidy)
            << c.gt << " with " << c.plCount << " PLs over " << c.nAlts << " ALTs";
    }
}

// Allele maps of the usual inputs, and the likelihoods at ploidies 1, 2 and 3
// against the brute force.
TEST(DARRemapTest, AlleleMapsAndLikelihoods) {
    struct Case {
        const char* what;
        const char* alt;
        std::vector<int32_t> indices;
        int nMergedAlts;
        std::vector<int32_t> map;
    } cases[] = {
        // Merged {A, G}; the input has A and <NON_REF>: G reads <NON_REF>.
        {"A and NON_REF", "A,<NON_REF>", {1, 0}, 2, {0, 1, 2}},
        {"reference block", "<NON_REF>", {0}, 1, {0, 1}},
        {"no NON_REF", "A", {1}, 2, {0, 1, 0}},
        {"reordered", "G,A,<NON_REF>", {2, 1, 0}, 3, {0, 2, 1, 3}},
        {"dropped alt", "G,A,<NON_REF>", {kDropped, 1, 0}, 2, {0, 2, 3}},
    };
    for (const Case& c : cases) {
        const int nAlts = int(c.indices.size());
        for (int ploidy = 1; ploidy <= 3; ++ploidy) {
            SCOPED_TRACE(std::string(c.what) + ", ploidy " + std::to_string(ploidy));
            const std::vector<int32_t> pl = distinctPLs(genotypes(nAlts + 1, ploidy).size());
            auto r = record("C", c.alt, "GT:PL", {gtOfPloidy(ploidy) + ":" + join(pl)});
            Event e = event(*r, c.indices);
            Merge merge;
            merge.run(e, c.nMergedAlts, 1);
            EXPECT_EQ(merge.alleleMap, c.map);
            const GenotypeLikelihoods& l = merge.likelihoods[0];
            EXPECT_EQ(l.ploidy, ploidy);
            EXPECT_EQ(l.gl.size(), genotypes(c.nMergedAlts + 1, ploidy).size());
            EXPECT_EQ(l.gl, bruteForce(pl, nAlts, ploidy, c.map));
        }
    }

    // The six diploid genotypes of merged {A, G} spelled out: 0/0, 0/A, A/A,
    // 0/G, A/G, G/G take 0/0, 0/A, A/A, 0/N, A/N, N/N.
    auto r = record("C", "A,<NON_REF>", "GT:PL", {"0/1:0,10,20,30,40,50"});
    Merge merge;
    merge.run(event(*r, {1, 0}), 2, 1);
    EXPECT_EQ(merge.likelihoods[0].gl, scaled({0, 10, 20, 30, 40, 50}));

    // Without <NON_REF>, G reads the REF side: 0/G is 0/0, A/G is 0/A, G/G 0/0.
    auto plain = record("C", "A", "GT:PL", {"0/1:0,10,20"});
    merge.run(event(*plain, {1}), 2, 1);
    EXPECT_EQ(merge.likelihoods[0].gl, scaled({0, 10, 20, 0, 10, 0}));
}

// DP, MIN_DP, AD, SAC and the carried fields of one sample, and the
// likelihoods' ploidy when the GT calls nothing.
TEST(DARRemapTest, SampleAttributes) {
    using Extra = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        const char* format;
        const char* sample;
        std::vector<int32_t> ad;
        std::vector<int32_t> sac;
        int32_t dp;
        Extra extra;
        int32_t ploidy;
        size_t gl;
    } cases[] = {
        // Input A,<NON_REF> onto merged {A, G}: AD and SAC follow the map [0,1,2].
        {"all fields",
         "GT:AD:DP:GQ:PL:SAC:XX",
         "0/1:5,3,1:9:40:0,10,20,30,40,50:3,2,2,1,1,0:ab,c",
         {5, 3, 1},
         {3, 2, 2, 1, 1, 0},
         9,
         {{"XX", "ab,c"}},
         2,
         6},
        {"AD and SAC missing",
         "GT:AD:DP:PL:SAC",
         "0/1:.:7:0,10,20,30,40,50:.",
         {0, 0, 0},
         {0, 0, 0, 0, 0, 0},
         7,
         {},
         2,
         6},
        {"MIN_DP over DP",
         "GT:MIN_DP:DP:PL",
         "0/0:4:12:0,10,20,30,40,50",
         {},
         {},
         4,
         {{"MIN_DP", "4"}},
         2,
         6},
        {"MIN_DP missing",
         "GT:DP:MIN_DP:PL:YY",
         "0/0:12:.:0,10,20,30,40,50:.",
         {},
         {},
         12,
         {},
         2,
         6},
        {"DP missing", "GT:DP:PL", "0/0:.:0,10,20,30,40,50", {}, {}, 0, {}, 2, 6},
        {"short column", "GT:PL:AD:DP", "0/0:0,10,20,30,40,50", {}, {}, 0, {}, 2, 6},
        // A GT calling nothing takes its ploidy from the PL count.
        {"GT . diploid", "GT:PL", ".:0,10,20,30,40,50", {}, {}, 0, {}, 2, 6},
        {"GT . haploid", "GT:PL", ".:0,10,20", {}, {}, 0, {}, 1, 3},
        {"GT . no PL", "GT:DP", "./.:3", {}, {}, 3, {}, 2, 0},
        {"PL missing", "GT:PL", "0/1:.", {}, {}, 0, {}, 2, 0},
        {"PL before GT", "PL:GT", "0,10,20,30,40,50:0/1", {}, {}, 0, {}, 2, 0},
        // Without GT the sample keeps the ploidy it was given (a no-call).
        {"no GT", "PL:DP", "0,10,20,30,40,50:5", {}, {}, 5, {}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = record("C", "A,<NON_REF>", c.format, {c.sample});
        Merge merge;
        merge.run(event(*r, {1, 0}), 2, 1);
        const GenotypeAttr& a = merge.attributes[0];
        EXPECT_EQ(a.ad, c.ad);
        EXPECT_EQ(a.sac, c.sac);
        EXPECT_EQ(a.dp, c.dp);
        EXPECT_EQ(a.extra, c.extra);
        EXPECT_EQ(merge.likelihoods[0].ploidy, c.ploidy);
        EXPECT_EQ(merge.likelihoods[0].gl.size(), c.gl);
    }

    // A reference block against merged {T}: the block's PLs times -0.1, no
    // AD, depth from MIN_DP.
    auto block = record("C", "<NON_REF>", "GT:DP:GQ:MIN_DP:PL", {"0/0:30:60:25:0,60,900"});
    Merge merge;
    merge.run(event(*block, {0}), 1, 1);
    EXPECT_EQ(merge.likelihoods[0].gl, scaled({0, 60, 900}));
    EXPECT_TRUE(merge.attributes[0].ad.empty());
    EXPECT_EQ(merge.attributes[0].dp, 25);
}

// Two deletions spanning the site in one input: each sample maps "*" to the
// one whose homozygote has the lower PL, and its AD and SAC follow.
TEST(DARRemapTest, SpanningAltChosenPerSample) {
    // Merged {T, *}; the input started before the site: A and AG span it.
    const std::vector<int32_t> plFirst = {50, 40, 0, 30, 10, 20, 60, 70, 80, 90};
    const std::vector<int32_t> plSecond = {50, 40, 30, 30, 10, 5, 60, 70, 80, 90};
    const std::vector<int32_t> plTie = {50, 40, 7, 30, 10, 7, 60, 70, 80, 90};
    auto r = record("AGGT", "A,AG,<NON_REF>", "GT:AD:PL:SAC",
                    {"1/1:1,2,3,4:" + join(plFirst) + ":1,2,3,4,5,6,7,8",
                     "2/2:1,2,3,4:" + join(plSecond) + ":1,2,3,4,5,6,7,8", "./.:1,2,3,4",
                     "1/2:1,2,3,4:" + join(plTie) + ":1,2,3,4,5,6,7,8"});
    Event e = event(*r, {-1, -1, 0});
    Merge merge;
    merge.run(e, 2, 4);
    EXPECT_EQ(merge.likelihoods[0].gl, bruteForce(plFirst, 3, 2, {0, 3, 1}));
    EXPECT_EQ(merge.likelihoods[1].gl, bruteForce(plSecond, 3, 2, {0, 3, 2}));
    EXPECT_EQ(merge.likelihoods[3].gl, bruteForce(plTie, 3, 2, {0, 3, 1}));
    EXPECT_EQ(merge.attributes[0].ad, (std::vector<int32_t>{1, 4, 2}));
    EXPECT_EQ(merge.attributes[1].ad, (std::vector<int32_t>{1, 4, 3}));
    EXPECT_EQ(merge.attributes[3].ad, (std::vector<int32_t>{1, 4, 2}));
    EXPECT_EQ(merge.attributes[0].sac, (std::vector<int32_t>{1, 2, 7, 8, 3, 4}));
    EXPECT_EQ(merge.attributes[1].sac, (std::vector<int32_t>{1, 2, 7, 8, 5, 6}));
    // Without PL there is no choice: the first spanning alt, not the one of
    // the sample before.
    EXPECT_TRUE(merge.likelihoods[2].gl.empty());
    EXPECT_EQ(merge.attributes[2].ad, (std::vector<int32_t>{1, 4, 2}));

    // The same choice feeds the sums: sample two's support goes to "*".
    std::vector<int32_t> sums(3, 0), scratch;
    sumLikelihoods(e, {-1, 0, -1, -1}, sums, scratch);
    EXPECT_EQ(sums, (std::vector<int32_t>{0, 0, 5 - 50}));
}

TEST(DARRemapTest, SumsOfSupport) {
    struct Case {
        const char* what;
        const char* alt;
        std::vector<int32_t> indices;
        const char* sample;
        int nMergedAlts;
        std::vector<int32_t> sums;
    } cases[] = {
        // Best non-REF genotype A/A beats 0/0 by 30.
        {"hom alt", "A,<NON_REF>", {1, 0}, "1/1:40,20,10,50,50,50", 2, {0, -30, 0}},
        // <NON_REF> stands for G, the first merged ALT the input lacks.
        {"NON_REF stands for G", "A,<NON_REF>", {1, 0}, "0/2:40,50,50,20,50,5", 2, {0, 0, -35}},
        {"het counts both", "A,<NON_REF>", {1, 0}, "1/2:40,50,50,50,0,50", 2, {0, -40, -40}},
        // Every merged ALT is the input's: genotypes with <NON_REF> are out.
        {"NON_REF excluded", "A,<NON_REF>", {1, 0}, "0/2:40,35,50,0,0,0", 1, {0, -5}},
        {"equal to REF adds nothing", "A,<NON_REF>", {1, 0}, "0/1:10,10,20,30,30,30", 2, {0, 0, 0}},
        {"no PL", "A,<NON_REF>", {1, 0}, "0/1:.", 2, {0, 0, 0}},
        {"GT . takes PL ploidy", "A", {1}, ".:30,20,0", 1, {0, -30}},
        {"haploid", "A,C", {2, 1}, "1:30,20,0", 2, {0, -30, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = record("C", c.alt, "GT:PL", {c.sample});
        Event e = event(*r, c.indices);
        std::vector<int32_t> sums(size_t(c.nMergedAlts + 1), 0), scratch;
        sumLikelihoods(e, {0}, sums, scratch);
        EXPECT_EQ(sums, c.sums);
    }
}

// Ranking across inputs keeps the best supported ALTs, the earlier on ties,
// and renumbers the inputs' alts.
TEST(DARRemapTest, AlleleLimit) {
    Allele a{"A", 1, 0}, g{"G", 1, 0}, t{"T", 1, 0};
    // Input 1 supports G, input 2 A, equally; input 3 T weakly.
    auto r1 = record("C", "G,<NON_REF>", "GT:PL", {"1/1:30,20,0,50,50,50"});
    auto r2 = record("C", "A,<NON_REF>", "GT:PL", {"1/1:30,20,0,50,50,50"});
    auto r3 = record("C", "T", "GT:PL", {"0/1:30,25,40", "0/0:0,10,20"});
    struct Case {
        int32_t keep;
        std::vector<Allele> kept;
        std::vector<int32_t> index1, index2, index3;
    } cases[] = {
        {1, {g}, {1, 0}, {-1, 0}, {-1}},  // tie between G and A: G comes first
        {2, {g, a}, {1, 0}, {2, 0}, {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        std::vector<Event> events;
        events.push_back(event(*r1, {1, 0}));
        events.push_back(event(*r2, {2, 0}));
        events.push_back(Event{});
        events.push_back(event(*r3, {3}));
        std::vector<Allele> merged = {g, a, t};
        std::vector<int32_t> sums, scratch;
        limitAlleles(merged, events, {{0}, {1}, {}, {2, 3}}, c.keep, sums, scratch);
        EXPECT_EQ(sums, (std::vector<int32_t>{0, -30, -30, -5}));
        EXPECT_EQ(merged, c.kept);
        const std::vector<int32_t>* expected[] = {&c.index1, &c.index2, nullptr, &c.index3};
        for (size_t i : {0u, 1u, 3u}) {
            for (size_t j = 0; j < events[i].alts.size(); ++j) {
                const auto& alt = events[i].alts[j];
                EXPECT_EQ(alt.index, (*expected[i])[j]) << "input " << i << " alt " << j;
                EXPECT_EQ(alt.allele.length == 0, alt.index == -1) << "input " << i << " alt " << j;
            }
        }
    }

    // Dropping the last merged allele "*" ends the live spanning alts.
    auto snp = record("C", "A,G,<NON_REF>", "GT:PL", {"1/2:30,20,10,20,0,10,50,50,50,50"});
    auto del = record("CGG", "C,<NON_REF>", "GT:PL", {"0/1:10,0,30,50,50,50"});
    std::vector<Event> events;
    events.push_back(event(*snp, {1, 2, 0}));
    events.push_back(event(*del, {-1, 0}));
    std::vector<Allele> merged = {a, g, starAllele};
    std::vector<int32_t> sums, scratch;
    limitAlleles(merged, events, {{0}, {1}}, 2, sums, scratch);
    EXPECT_EQ(merged, (std::vector<Allele>{a, g}));
    EXPECT_EQ(events[1].alts[0].allele.length, 0);
    EXPECT_FALSE(events[1].alts[0].liveSpanning());
    EXPECT_EQ(events[1].alts[1].index, 0);
}

// Length and PL value errors name the sample column.
TEST(DARRemapTest, LengthErrors) {
    struct Case {
        const char* sample;
        const char* message;
        bool summed;  // the sums read PL too
    } cases[] = {
        {"0/1:0,10:1,2,3:1,2,3,4,5,6", "PL holds 2 values, 6 expected", true},
        {"0/1/1:0,10,20,30,40,50:1,2,3:1,2,3,4,5,6", "PL holds 6 values, 10 expected", true},
        {"0/1:0,10,20,30,40,50:1,2:1,2,3,4,5,6", "AD holds 2 values, 3 expected", false},
        {"0/1:0,10,20,30,40,50:1,2,3,4:1,2,3,4,5,6", "AD holds 4 values, 3 expected", false},
        {"0/1:0,10,20,30,40,50:1,2,3:1,2,3,4,5", "SAC holds 5 values, 6 expected", false},
        // PL values are whole numbers in [0, 2^31).
        {"0/1:0,x,20,30,40,50:1,2,3:1,2,3,4,5,6", "PL value x is not an integer", true},
        {"0/1:0,1.5,20,30,40,50:1,2,3:1,2,3,4,5,6", "PL value 1.5 is not an integer", true},
        {"0/1:0,,20,30,40,50:1,2,3:1,2,3,4,5,6", "PL value  is not an integer", true},
        {"0/1:0,10,20,30,40,2147483648:1,2,3:1,2,3,4,5,6", "PL value 2147483648 is out of range",
         true},
        {"0/1:0,-10,20,30,40,50:1,2,3:1,2,3,4,5,6", "PL value -10 is out of range", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        auto r = record("C", "A,<NON_REF>", "GT:PL:AD:SAC", {"0/0:.:.:.", c.sample});
        Event e = event(*r, {1, 0});
        Merge merge;
        try {
            merge.run(e, 2, 2);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(std::string("sample column 2: ") + c.message),
                      std::string::npos)
                << error.what();
        }
        std::vector<int32_t> sums(3, 0), scratch;
        if (c.summed) {
            EXPECT_THROW(sumLikelihoods(e, {0, 1}, sums, scratch), std::runtime_error);
        } else {
            EXPECT_NO_THROW(sumLikelihoods(e, {0, 1}, sums, scratch));
        }
    }
}

// Records whose sample columns do not fit a header of two samples.
TEST(DARRemapTest, SampleColumnsMatchTheHeader) {
    const struct {
        std::string columns;  // FORMAT and the sample columns
        const char* message;  // null: accepted
    } cases[] = {
        {"GT:PL\t0/0:0,1,2\t0/1:1,0,2", nullptr},
        {"GT:PL:DP\t0/0\t./.", nullptr},  // trailing fields may be left out
        {"GT:PL\t0/0:0,1,2", "record has 1 sample columns, the header 2"},
        {"GT:PL", "record has 0 sample columns, the header 2"},
        {"", "record has no FORMAT column, the header has 2 samples"},
        {"GT:PL\t0/0:0,1,2\t0/1:1,0,2\t0/0:0,1,2",
         "record has more sample columns than the header's 2"},
        {"GT:PL\t\t0/1:1,0,2", "sample column 1 is empty"},
        {"GT:PL\t0/0:0,1,2\t0/1:1,0,2:7", "sample column 2: 3 values for the 2 keys of FORMAT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        std::string line = "chr1\t100\t.\tC\tA\t.\t.\t.";
        if (!c.columns.empty()) line += "\t" + c.columns;
        Record r(line);
        if (!c.message) {
            EXPECT_NO_THROW(checkSampleColumns(r.view, 2));
            continue;
        }
        try {
            checkSampleColumns(r.view, 2);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Error: ") + c.message);
        }
    }
}

}  // namespace

}  // namespace plx
