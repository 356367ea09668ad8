// Training rows and labels, the row split and rebalancing, the merged
// forest and the cutoff search.
#include "algo/varmodel/tnmodeltrain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/varmodel/foresttrain.h"
#include "algo/varmodel/tnmodel.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace plx {
namespace {

// One pair (truth at source 0, input at 1) over INFO DP.
struct Pair {
    // The sources point at header and the model is given the address of sources. The members are
    // therefore declared in this order, destroyed in reverse, and a Pair has to stay where it was
    // built.
    VCFHeader header;
    std::vector<TrainingSource> sources;
    std::unique_ptr<TNModelTrain> model;
    // Holds the text of every record fed so far, so that it outlives the call to add. When the
    // outer vector grows it moves the inner ones, which keeps their characters at the same
    // address.
    std::vector<std::vector<char>> lines;

    Pair() {
        header.addInfo("DP", "1", "Integer", "\"d\"");
        sources = {TrainingSource{nullptr, &header, 1}, TrainingSource{nullptr, &header, 0}};
        // The classes get lists of different length, DP for class 0 and DP*2, DP for class 1. A
        // row built with the wrong list then shows by its width as well as its values.
        model = std::make_unique<TNModelTrain>(&sources, std::vector<std::string>{"DP"},
                                               std::vector<std::string>{"DP*2", "DP"});
    }
    // "chrom pos ref alt" handed to the model as source s.
    void add(VariantModel& m, int s, const char* chrom, int pos, const char* ref, const char* alt) {
        // DP is set to the position, so a feature value tells which record a row came from:
        // position 10 gives {10} in class 0 and {20, 10} in class 1.
        std::string text = std::string(chrom) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" +
                           alt + "\t.\tPASS\tDP=" + std::to_string(pos);
        lines.emplace_back(text.begin(), text.end());
        lines.back().push_back('\0');
        VCFRecordView view;
        // A failed ASSERT returns from add only, so the record is not fed but the calling test
        // carries on.
        ASSERT_EQ(parseVcfLine(view, lines.back().data()), 0);
        m.addSourceRecord(s, &view);
    }
};

TEST(TNModelTrain, LabelsAndClasses) {
    struct Record {
        int source;
        const char* chrom;
        int pos;
        const char* ref;
        const char* alt;
    };
    struct Case {
        const char* what;
        std::vector<Record> records;  // in feed order; the last is the input record
        int label;
        int variantClass;
    };
    // A label of 1 needs a remembered truth record with the same contig, position, REF and ALT
    // column. "G" against "G,T" therefore gives 0, although the alleles overlap. Several truth
    // records can stand at one start, and each of them can match: the SNP A to G is found although
    // A to T came after it, and the deletion is found although a SNP came before it.
    const Case cases[] = {
        {"no truth before it", {{1, "c1", 10, "A", "G"}}, 0, 0},
        {"same variant", {{0, "c1", 10, "A", "G"}, {1, "c1", 10, "A", "G"}}, 1, 0},
        {"other ALT column; classed by its first ALT",
         {{0, "c1", 10, "A", "G"}, {1, "c1", 10, "A", "G,T"}}, 0, 0},
        {"ALT dot is no allele", {{0, "c1", 10, "A", "."}, {1, "c1", 10, "A", "."}}, 1, 1},
        {"same coordinates on another contig", {{0, "c2", 10, "A", "G"}, {1, "c1", 10, "A", "G"}},
         0, 0},
        {"the first of two truth records at one position and end",
         {{0, "c1", 10, "A", "G"}, {0, "c1", 10, "A", "T"}, {1, "c1", 10, "A", "G"}}, 1, 0},
        {"deletion beside a truth SNP at its start",
         {{0, "c1", 10, "A", "G"}, {0, "c1", 10, "ACT", "A"}, {1, "c1", 10, "ACT", "A"}}, 1, 1},
        {"a truth record that ended before", {{0, "c1", 10, "A", "G"}, {1, "c1", 11, "A", "G"}}, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair;
        for (const Record& r : c.records) pair.add(*pair.model, r.source, r.chrom, r.pos, r.ref, r.alt);
        const ClassSamples& got = pair.model->samples(c.variantClass);
        // One row in total is expected however many truth records were fed: those are only
        // remembered, and the input record alone makes a row.
        ASSERT_EQ(got.labels.size(), 1u);
        EXPECT_EQ(got.labels[0], c.label);
        const double dp = c.records.back().pos;
        // For position 10 this is {10} in class 0 and {20, 10} in class 1, in the order of the
        // feature lists given to the constructor.
        const std::vector<double> want =
            c.variantClass == 0 ? std::vector<double>{dp} : std::vector<double>{2 * dp, dp};
        EXPECT_EQ(got.rows[0], want);
        // The record must land in one class only, so the other has to be empty.
        EXPECT_TRUE(pair.model->samples(1 - c.variantClass).rows.empty());
    }
}

TEST(TNModelTrain, ShardsKeepTruthAndMergeInOrder) {
    Pair pair;
    auto clone = pair.model->clone();
    // REF is two bases long, so this truth record covers positions 10 and 11 and still overlaps an
    // input record at 11.
    pair.add(*clone, 0, "c1", 10, "AC", "A");
    // The reset stands between the truth record and the input, so the match further down can
    // succeed only if remembered truth survives the start of a shard.
    clone->resetShard();
    pair.add(*clone, 1, "c1", 11, "A", "T");   // SNP over the remembered deletion: no match
    pair.add(*clone, 1, "c1", 10, "AC", "A");  // the deletion, after a shard start: matches
    // Taking a result also empties the clone's rows. The second result then holds position 12
    // alone; otherwise the rows of the first would be merged twice and the label count below would
    // be wrong.
    auto first = clone->takeResult();
    pair.add(*clone, 1, "c1", 12, "A", "G");
    auto second = clone->takeResult();

    // A null result and, further down, an empty one must add nothing. The expected counts are
    // those of first and second alone.
    pair.model->mergeResult(nullptr);
    pair.model->mergeResult(first.get());
    pair.model->mergeResult(second.get());
    TNModelTrain::Result empty;
    pair.model->mergeResult(&empty);
    const ClassSamples& snp = pair.model->samples(0);
    EXPECT_EQ(std::vector<int>(snp.labels.begin(), snp.labels.end()), (std::vector<int>{0, 0}));
    // Rows follow the order of the merge calls, 11 from the first result and then 12 from the
    // second.
    EXPECT_EQ(snp.rows[0][0], 11);
    EXPECT_EQ(snp.rows[1][0], 12);
    ASSERT_EQ(pair.model->samples(1).labels.size(), 1u);
    EXPECT_EQ(pair.model->samples(1).labels[0], 1);
}

TEST(ForestTrain, SplitsAndRebalancing) {
    // Fixes the sequence of std::rand. The checks on sizes and on the sorted union do not depend
    // on which rows are drawn.
    std::srand(1024);
    // Even at a fraction of 1.0 validation keeps its two rows of ten, so training gets 8 and not
    // 10, and nothing is left for testing. At 0.5 the ten rows divide into 5, 2 and 3.
    RowSplit all = splitRows(10, 1.0f);
    EXPECT_EQ(all.training.size(), 8u);
    EXPECT_EQ(all.validation.size(), 2u);
    EXPECT_TRUE(all.test.empty());
    RowSplit half = splitRows(10, 0.5f);
    EXPECT_EQ(half.training.size(), 5u);
    EXPECT_EQ(half.validation.size(), 2u);
    EXPECT_EQ(half.test.size(), 3u);
    // Joined and sorted, the three parts must give 0 to 9 again: no row is lost and none is in two
    // parts.
    std::vector<int> rows = half.training;
    rows.insert(rows.end(), half.validation.begin(), half.validation.end());
    rows.insert(rows.end(), half.test.begin(), half.test.end());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    struct Case {
        int positives;
        int negatives;
        bool rebalanced;
        int keptPositives;
        int keptNegatives;
    };
    // The larger side is cut to twice the smaller: 90 against 10 becomes 20 against 10, and 8
    // against 2 becomes 4 against 2. A positive share of 0.2 is left alone. With no positives,
    // twice zero is zero, so the set comes out empty and still counts as rebalanced.
    const Case cases[] = {{90, 10, true, 20, 10}, {10, 90, true, 10, 20}, {2, 8, false, 2, 8},
                          {8, 2, true, 4, 2}, {0, 10, true, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.positives);
        std::vector<int> labels;
        std::vector<int> training;
        for (int i = 0; i < c.positives + c.negatives; ++i) {
            labels.push_back(i < c.positives ? 1 : 0);
            training.push_back(i);
        }
        // The share is passed as a float. Both float(0.2) and float(0.8) lie slightly above the
        // decimal value, which matters when a share is compared with a bound.
        const float p = float(double(c.positives) / double(labels.size()));
        EXPECT_EQ(rebalance(training, labels, p), c.rebalanced);
        int pos = 0;
        // Labels are 0 or 1, so their sum is the number of positives kept.
        for (int r : training) pos += labels[size_t(r)];
        EXPECT_EQ(pos, c.keptPositives);
        EXPECT_EQ(int(training.size()) - pos, c.keptNegatives);
        // The cut larger side comes first, the smaller side whole after it.
        if (c.rebalanced && !training.empty()) {
            // Checking the first and the last row is enough to tell which side leads. The case
            // that ends up empty is kept out, as it has neither.
            const int larger = c.positives > c.negatives ? 1 : 0;
            EXPECT_EQ(labels[size_t(training.front())], larger);
            EXPECT_EQ(labels[size_t(training.back())], 1 - larger);
        }
    }
    // A count of -1 lets the function choose from the number of features, here 4 of 10; a positive
    // count is used as given.
    EXPECT_EQ(activeVarCount(-1, 10), 4);
    EXPECT_EQ(activeVarCount(3, 10), 3);
}

TEST(ForestTrain, Cutoffs) {
    const std::vector<float> cutoffs = candidateCutoffs();
    // Steps of 0.02 starting at 0.02 give 49 values short of 0.98. The last is checked against
    // bounds because it must stay below 0.98, while the float nearest to 0.98 lies slightly above
    // it.
    ASSERT_EQ(cutoffs.size(), 49u);
    EXPECT_EQ(cutoffs.front(), 0.02f);
    EXPECT_LT(cutoffs.back(), 0.98);
    EXPECT_GT(cutoffs.back(), 0.98 - 0.0001);

    // A probability equal to the cutoff predicts 0.
    const CutoffCounts k = countAtCutoff({0.5f, 0.7f, 0.2f, 0.9f}, {1, 1, 0, 0}, 0.5f);
    // Traced at 0.5: 0.5 with label 1 is missed (fn), 0.7 with label 1 is found (tp), 0.2 with
    // label 0 is left out (tn) and 0.9 with label 0 is wrongly called (fp).
    EXPECT_EQ(k.tp, 1u);
    EXPECT_EQ(k.fn, 1u);
    EXPECT_EQ(k.tn, 1u);
    EXPECT_EQ(k.fp, 1u);
    // Half of the positives and half of the negatives are right: 0.5 + 0.5 - 1 = 0, no better than
    // chance.
    EXPECT_FLOAT_EQ(youdenIndex(k), 0);

    // Ties go to the lowest cutoff; NaN and 0 never win.
    const float nan = std::nanf("");
    // 0.6 is reached at cutoffs 0.2 and 0.3. The later one is no improvement, so 0.2 stays, and
    // the NaN at 0.4 does not displace it.
    EXPECT_EQ(bestCutoff({0.1f, 0.2f, 0.3f, 0.4f}, {0.2f, 0.6f, 0.6f, nan}), 0.2f);
    // A result of 0 means that no cutoff won; it is not one of the candidates, which start at
    // 0.02.
    EXPECT_EQ(bestCutoff({0.1f, 0.2f}, {nan, nan}), 0);
    EXPECT_EQ(bestCutoff({0.1f, 0.2f}, {0, -0.5f}), 0);
    // No positive rows: every performance is NaN.
    EXPECT_TRUE(std::isnan(youdenIndex(countAtCutoff({0.3f, 0.8f}, {0, 0}, 0.5f))));
}

// The merged forest votes, for every row, the mean of its one-tree forests.
TEST(ForestTrain, MergedForestVotesAsItsTrees) {
    FeatureMatrix data;
    data.rows = 300;
    data.cols = 3;
    std::srand(7);
    for (int i = 0; i < data.rows; ++i) {
        const int label = i % 3 == 0;
        data.labels.push_back(label);
        for (int j = 0; j < data.cols; ++j) {
            // Drawn before the test for a missing cell, so a blanked cell uses up a random number
            // too and the values after it do not shift.
            const double noise = double(std::rand() % 1000) / 100.0;
            // A positive row is raised by 2, 4 and 6 in its three columns over noise from 0 to
            // 9.99. The classes overlap, which gives the trees room to disagree. A cell is missing
            // where i % 17 equals its column, so row 17 lacks column 0 and row 18 column 1.
            data.values.push_back(i % 17 == j ? std::nan("") : noise + label * (j + 1) * 2.0);
        }
    }
    std::vector<int> training;
    // Rows 240 to 299 stay out of training and are the ones voted on below.
    for (int i = 0; i < 240; ++i) training.push_back(i);
    ForestParams params;
    params.maxDepth = 6;
    const std::vector<int> seeds = treeSeeds(2046, 7);
    EXPECT_EQ(seeds, treeSeeds(2046, 7));
    std::vector<std::string> texts;
    for (int seed : seeds) texts.push_back(trainOneTree(data, training, params, 2, seed));
    // The same seed must give the same text to the last character, and another seed a different
    // tree. Without the second check the merged forest could consist of seven copies.
    EXPECT_EQ(texts[0], trainOneTree(data, training, params, 2, seeds[0]));
    EXPECT_NE(texts[0], texts[1]);
    std::vector<std::unique_ptr<ForestScorer>> trees;
    for (const std::string& t : texts) trees.push_back(std::make_unique<ForestScorer>(t, "SNP"));
    const std::string merged = mergeForests(texts);
    // The merged text must state the new number of trees, one for each of the 7 seeds, and not the
    // 1 of the forests it was made from.
    EXPECT_NE(merged.find("ntrees: 7"), std::string::npos);
    ForestScorer forest(merged, "SNP");
    std::vector<float> sample;
    int between = 0;
    for (int i = 240; i < data.rows; ++i) {
        // The values lie row after row, three to a row, so row i starts at i * 3.
        const double* row = data.values.data() + size_t(i) * 3;
        double votes = 0;
        // A forest of one tree answers 0 or 1, so the sum counts votes: 3 of 7 trees give 3/7,
        // which the merged forest must give as well.
        for (const auto& tree : trees) votes += tree->probability(row, 3, sample);
        const double p = forest.probability(row, 3, sample);
        EXPECT_DOUBLE_EQ(p, votes / double(trees.size())) << "row " << i;
        // Counts the rows on which the trees split. If they agreed everywhere, a merge that kept a
        // single tree would pass the comparison too.
        between += p > 0 && p < 1;
    }
    EXPECT_GT(between, 0);  // the trees do not all agree
}

}  // namespace
}  // namespace plx
