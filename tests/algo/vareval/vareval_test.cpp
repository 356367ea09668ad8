// The pieces of VariantEvaluator below the driver: what a site reads of its
// record, genotype codes, match levels, the walk over strata and the merge
// of summary cells with different sample counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "algo/vareval/evaluators.h"
#include "algo/vareval/vareval.h"
#include "algo/vareval/variantsite.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

// Parsed lines that stay alive for the test.
struct Records {
    const VCFRecordView* add(const std::string& refAlt, const std::string& samples) {
        std::string& text = lines.emplace_back("chr1\t100\t.\t" + refAlt + "\t50\tPASS\t.");
        if (!samples.empty()) text += "\t" + samples;
        VCFRecordView& view = views.emplace_back();
        EXPECT_EQ(parseVcfLine(view, text.data()), 0) << text;
        return &view;
    }
    VariantSite site(const std::string& refAlt, const std::string& samples = "GT\t0/1") {
        VariantSite s;
        s.init(add(refAlt, samples), 0);
        return s;
    }

    std::deque<std::string> lines;
    std::deque<VCFRecordView> views;
};

TEST(VariantSite, ClassesAllelesAndGenotypes) {
    const struct {
        const char* refAlt;
        const char* samples;
        int type, altCount;
        const char* alt;
        int samplesSeen, hets, homVars, homRefs, noCalls;
    } rows[] = {
        {"A\tG", "GT\t0/1", 1, 1, "G", 1, 1, 0, 0, 0},
        {"A\t.", "GT\t0/0", 0, 0, ".", 1, 0, 0, 1, 0},
        {"A\tA", "GT\t0/1", 0, 1, "A", 1, 1, 0, 0, 0},  // ALT = REF: counted, no class
        {"A\tC,AT", "GT\t1/2", 3, 2, "C", 1, 1, 0, 0, 0},
        {"A\t<NON_REF>", "GT\t0/0", 8, 1, nullptr, 1, 0, 0, 1, 0},
        // Breakends, paired or single, are no indels.
        {"C\tC[chr2:3041[", "GT\t0/1", 8, 1, "C[chr2:3041[", 1, 1, 0, 0, 0},
        {"C\t]chr2:3040]C", "GT\t0/1", 8, 1, "]chr2:3040]C", 1, 1, 0, 0, 0},
        {"C\tC.", "GT\t0/1", 8, 1, "C.", 1, 1, 0, 0, 0},
        {"C\t.C", "GT\t0/1", 8, 1, ".C", 1, 1, 0, 0, 0},
        {"A\tAT,<DEL>", "GT\t1/2", 10, 2, "AT", 1, 1, 0, 0, 0},
        {"AC\tGT", "GT\t1|1", 4, 1, "GT", 1, 0, 1, 0, 0},
        {"A\tG,.", "GT\t0/1", 1, 1, "G", 1, 1, 0, 0, 0},
        {"AT\tA", "", 2, 1, "A", 1, 0, 0, 0, 0},  // sites only: one unreadable code
        {"A\tG", "GT:DP\t0/1:3\t1|1:4\t./.:0\t0/0:9\t1:2\t.|.", 1, 1, "G", 6, 1, 1, 1, 2},
    };
    Records records;
    for (const auto& row : rows) {
        const VariantSite s = records.site(row.refAlt, row.samples);
        SCOPED_TRACE(row.refAlt + std::string(" ") + row.samples);
        EXPECT_EQ(s.type, row.type);
        EXPECT_EQ(s.altCount, row.altCount);
        if (row.alt) {
            EXPECT_EQ(std::string(s.alt.bases, size_t(s.alt.length)), row.alt);
        } else {
            EXPECT_TRUE(s.alt.isSymbolic());
            EXPECT_EQ(std::string(symbolicAlleleTexts[uint8_t(s.alt.bases[0])]), "<NON_REF>");
        }
        EXPECT_EQ(s.samples, row.samplesSeen);
        EXPECT_EQ(s.hets, row.hets);
        EXPECT_EQ(s.homVars, row.homVars);
        EXPECT_EQ(s.homRefs, row.homRefs);
        EXPECT_EQ(s.noCalls, row.noCalls);
    }
}

TEST(VariantSite, GenotypeCodes) {
    const struct {
        const char* column;
        int code;
    } rows[] = {
        {"0/1", 3}, {"1/0:5", 3}, {"1|2", 3},  {"1|1", 2},  {"2/2:9", 2}, {"0/0", 1},
        {"./.", 0}, {".|.:3", 0}, {"1", -1},   {"./1", -1}, {"0:5", -1},  {"", -1},
        {"0\t1/1", -1},  // haploid: the next column is not its second allele
    };
    for (const auto& row : rows) EXPECT_EQ(genotypeCode(row.column), row.code) << row.column;
}

TEST(VariantSite, MatchAndConcordance) {
    const struct {
        const char* eval;
        const char* comp;
        int match;
        bool concordant;
    } rows[] = {
        {"A\tG", "A\tG", 2, true},
        {"A\tG", "A\tT", 1, false},   // same class, other allele
        {"A\tG", "G\tA", 1, true},    // REF and ALT swapped
        {"A\tG", "A\tAT", 0, false},  // SNP against indel
        {"A\t.", "A\tAT", 1, false},  // no class matches weakly
        {"AT\tA", "ATT\tA", 1, false},
        {"A\tG,T", "A\tG,T,C", 2, true},
        {"A\tG,T", "A\tG,C", 2, false},
    };
    Records records;
    for (const auto& row : rows) {
        const VariantSite eval = records.site(row.eval);
        const VariantSite comp = records.site(row.comp);
        EXPECT_EQ(eval.match(comp), row.match) << row.eval << " / " << row.comp;
        EXPECT_EQ(eval.concordant(comp), row.concordant) << row.eval << " / " << row.comp;
    }
}

TEST(StrataIterator, WalksTheAllowedCombinationsInIndexOrder) {
    std::vector<std::vector<bool>> masks = {{true, false, true}, {true}, {false, true}};
    VariantEvaluator::StrataIterator it(&masks);
    std::vector<int32_t> seen;
    for (int32_t i = it.first(); i >= 0; i = it.next()) seen.push_back(i);
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 5}));

    masks[1] = {false};
    EXPECT_EQ(it.first(), -1);
    masks[1] = {};
    EXPECT_EQ(it.first(), -1);

    VariantEvaluator::StrataIterator all(std::vector<std::vector<std::string>>{{"a", "b"}, {"x", "y", "z"}});
    seen.clear();
    for (int32_t i = all.first(); i >= 0; i = all.next()) seen.push_back(i);
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
}

// The printed row of a cell.
std::string row(const VariantEvaluator::Evaluator& module, const VariantEvaluator::Evaluation& cell) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    module.printRow(out, cell, 0);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

// Cells built from records with two and with three samples merge into one
// of three samples, whichever way round; the sample with an unreadable
// genotype adds nothing to its entries.
TEST(VariantSummary, MergesCellsOfDifferentSampleCounts) {
    const uint64_t loci = 1000;
    const EvaluatorList modules = makeEvaluators(&loci);
    const VariantEvaluator::Evaluator& summary = *modules[7];
    ASSERT_STREQ(summary.name(), "VariantSummary");
    Records records;
    SitePair two, three;
    two.eval.init(records.add("A\tG", "GT:DP\t0/1:5\t1/1:7"), 0);
    three.eval.init(records.add("A\tC", "GT\t0/1\t1\t0/1"), 0);

    std::string printed[2];
    for (int order = 0; order < 2; ++order) {
        VariantEvaluator::Cell small, large;
        summary.update(small, two);
        summary.update(large, three);
        if (order) {
            summary.merge(small, large);
            printed[order] = row(summary, *small);
        } else {
            summary.merge(large, small);
            printed[order] = row(summary, *large);
        }
    }
    EXPECT_EQ(printed[0], printed[1]);
    // nSamples 3; 2 SNPs, Ti/Tv 1/1; per sample (2 + 1 + 1) / 3 SNPs, DP
    // only for the record that has it: 2 / 3.
    EXPECT_EQ(printed[0], "\t3\t1000\t2\t1.00\t100.00\t1\t0.67\t0.7\t0\t100.00\t0\t0.0\t0\t100.00\t0");
}

}  // namespace

}  // namespace plx
