// The pieces of training one variant class's forest: the row split, the
// rebalancing of an imbalanced training set, one-tree forests trained with
// OpenCV and merged into one, and the cutoff search.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plx {

struct ForestParams {
    int maxDepth = 15;
    int minSampleCount = 5;
    float regressionAccuracy = 0;
    // Kept for the parameter file; OpenCV 4 has no surrogate splits, so
    // training never uses them.
    bool useSurrogates = true;
    int maxCategories = 10;
    bool calVarImportance = true;
    int nactiveVars = -1;  // 0 or less: ceil(sqrt(features))
    int maxTrees = 100;
    float forestAccuracy = 0.0005f;
    float trainingPercentage = 1.0f;
};

// A class's rows: values row-major, NaN where a feature is absent.
struct FeatureMatrix {
    int rows = 0;
    int cols = 0;
    std::vector<double> values;
    std::vector<int> labels;
};

struct RowSplit {
    std::vector<int> training;
    std::vector<int> validation;
    std::vector<int> test;
};

// Rows 0..n-1 shuffled with rand(), then split: at a percentage of exactly
// 1 the first ceil(0.8 n) train and the rest validate; otherwise
// ceil(n * percentage) train and the rest is halved into validation and test.
RowSplit splitRows(int n, float trainingPercentage);

// The features each split draws from when nactiveVars is 0 or less.
int activeVarCount(int nactiveVars, int features);

// When the positive fraction p of all labels is below 0.2 or above 0.8
// (p held as a float): the larger side of the training rows is shuffled with
// rand() and cut to twice the smaller, put first. Returns whether it did.
bool rebalance(std::vector<int>& training, const std::vector<int>& labels, float p);

// The per-tree seeds drawn from OpenCV's generator seeded with seed.
std::vector<int> treeSeeds(int seed, size_t count);

// One forest of one tree over the training rows, their order permuted with
// a generator seeded by seed (OpenCV restarts the forest's own generator on
// every training, so the order is what makes trees differ), with the
// calling thread's OpenCV generator seeded by seed too. Its YAML text under
// "my_model". Throws std::runtime_error "Failed to train model".
std::string trainOneTree(const FeatureMatrix& data, const std::vector<int>& training,
                         const ForestParams& params, int nactive, int seed);

// One forest holding the trees of every text in order; "ntrees" is their
// count, "oob_error" and "var_importance" their means. Empties the texts.
std::string mergeForests(std::vector<std::string>& texts);

// 0.02, 0.04, ... while at most 0.98: 49 values.
std::vector<float> candidateCutoffs();

struct CutoffCounts {
    unsigned tp = 0, tn = 0, fp = 0, fn = 0;
};
// Predicted positive when the probability is above the cutoff.
CutoffCounts countAtCutoff(const std::vector<float>& probabilities,
                           const std::vector<int>& truth, float cutoff);
// Sensitivity plus specificity minus one; NaN without positives or negatives.
float youdenIndex(const CutoffCounts& counts);
// The first cutoff whose performance is above all before it and above 0;
// 0 when none is.
float bestCutoff(const std::vector<float>& cutoffs, const std::vector<float>& performance);

}  // namespace plx
