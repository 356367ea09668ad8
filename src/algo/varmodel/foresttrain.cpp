// Forest training with OpenCV's random trees: one tree per call, merged
// through their YAML texts.
#include "algo/varmodel/foresttrain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>
#include <stdexcept>
#include <utility>

#include "base/errorformat.h"

namespace plx {

namespace {

// Fisher-Yates from the front. It draws from the process-wide rand(), so the result depends on
// srand() and on every earlier draw; calling the users of this function in another order changes
// their results.
void shuffleWithRand(std::vector<int>& v) {
    for (size_t i = 1; i < v.size(); ++i) {
        const size_t j = size_t(std::rand()) % (i + 1);
        std::swap(v[i], v[j]);
    }
}

void copyNode(const cv::FileNode& node, cv::FileStorage& out, const std::string& name,
              const std::string& parentName);

// A stored matrix is written back as one, so that it keeps its type.
bool isMatrix(const cv::FileNode& node) {
    return node.isMap() && !node["dt"].empty() && !node["data"].empty() && !node["rows"].empty();
}

// Recursive copy of one node into the open storage. Elements of a sequence have no name of their
// own and pass an empty one, while parentName tells them which sequence they sit in.
void copyNode(const cv::FileNode& node, cv::FileStorage& out, const std::string& name,
              const std::string& parentName) {
    // A node without a value is dropped together with its name, since a key written alone would
    // take the next value written as its own.
    if (node.empty() && !node.isMap() && !node.isSeq()) return;
    if (isMatrix(node)) {
        cv::Mat m;
        node >> m;
        if (!name.empty()) out << name;
        out << m;
        return;
    }
    if (!name.empty()) out << name;
    if (node.isInt()) {
        out << int(node);
    } else if (node.isReal()) {
        out << double(node);
    } else if (node.isString()) {
        out << std::string(node);
    } else if (node.isSeq()) {
        // Flow style, here and for the maps inside "splits", puts short lists on one line. It
        // changes the layout of the text, not the values read back.
        const bool flow = name == "in" || name == "not_in" || name == "var_type";
        out << (flow ? "[:" : "[");
        for (const cv::FileNode& child : node) copyNode(child, out, std::string(), name);
        out << "]";
    } else if (node.isMap()) {
        out << (parentName == "splits" ? "{:" : "{");
        for (const cv::FileNode& child : node) copyNode(child, out, child.name(), std::string());
        out << "}";
    }
}

// Accepts both stored forms, a matrix or a plain sequence. An absent node gives an empty vector,
// which mergeForests() relies on when importance was not calculated.
std::vector<float> readFloats(const cv::FileNode& node) {
    std::vector<float> values;
    if (isMatrix(node)) {
        cv::Mat m;
        node >> m;
        // The float iterators below need CV_32F elements, whatever type was stored.
        m.convertTo(m, CV_32F);
        values.assign(m.begin<float>(), m.end<float>());
    } else if (node.isSeq()) {
        node >> values;
    }
    return values;
}

}  // namespace

RowSplit splitRows(int n, float trainingPercentage) {
    std::vector<int> order(size_t(std::max(n, 0)));
    for (int i = 0; i < n; ++i) order[size_t(i)] = i;
    shuffleWithRand(order);
    RowSplit split;
    int k = 0;
    int m = 0;
    // Exactly 1 selects the split without a test set: 10 rows give 8 for training and 2 for
    // validation.
    if (trainingPercentage == 1.0f) {
        k = int(std::ceil(double(n) * 0.8));
        m = n - k;
    } else {
        // 10 rows at 0.5 give k = 5 and m = 2, which leaves 3 for the test set: an odd remainder
        // favours test. The percentage must lie between 0 and 1, or k leaves the range of order.
        k = int(std::ceil(float(n) * trainingPercentage));
        m = (n - k) / 2;
    }
    split.training.assign(order.begin(), order.begin() + k);
    split.validation.assign(order.begin() + k, order.begin() + k + m);
    split.test.assign(order.begin() + k + m, order.end());
    return split;
}

int activeVarCount(int nactiveVars, int features) {
    // 10 features give 4, the square root 3.16 rounded up.
    return nactiveVars > 0 ? nactiveVars : int(std::ceil(std::sqrt(double(features))));
}

bool rebalance(std::vector<int>& training, const std::vector<int>& labels, float p) {
    // Widening p to double decides the borders: 0.2f is slightly above 0.2 and does not rebalance,
    // while 0.8f is slightly above 0.8 and does.
    if (!(double(p) < 0.2 || double(p) > 0.8)) return false;
    std::vector<int> positives;
    std::vector<int> negatives;
    for (int row : training) (labels[size_t(row)] == 1 ? positives : negatives).push_back(row);
    std::vector<int>& larger = positives.size() < negatives.size() ? negatives : positives;
    const std::vector<int>& smaller = &larger == &negatives ? positives : negatives;
    // With 90 negatives and 10 positives, 20 negatives are kept and training ends with 30 rows. A
    // larger side that is already within twice the smaller keeps all its rows.
    const size_t keep = std::min(larger.size(), 2 * smaller.size());
    // Shuffled before the cut, so that the rows kept are a random sample and not the first ones in
    // training order.
    shuffleWithRand(larger);
    training.assign(larger.begin(), larger.begin() + ptrdiff_t(keep));
    training.insert(training.end(), smaller.begin(), smaller.end());
    return true;
}

// The seeds are successive draws of one generator, so a larger count extends the list without
// changing the seeds, and thus the trees, before it.
std::vector<int> treeSeeds(int seed, size_t count) {
    cv::RNG rng{static_cast<uint64_t>(static_cast<int64_t>(seed))};
    std::vector<int> seeds(count);
    for (int& s : seeds) s = int(unsigned(rng));
    return seeds;
}

std::string trainOneTree(const FeatureMatrix& data, const std::vector<int>& training,
                         const ForestParams& params, int nactive, int seed) {
    std::vector<int> order(training);
    cv::RNG rng{static_cast<uint64_t>(static_cast<int64_t>(seed))};
    // Fisher-Yates from the back with a local generator, so other threads cannot disturb it.
    // uniform() excludes its upper bound, which keeps the index within 0 to i - 1.
    for (size_t i = order.size(); i > 1; --i) {
        std::swap(order[i - 1], order[size_t(rng.uniform(0, int(i)))]);
    }
    // The rows are gathered in that order rather than passed as a sample
    // index: OpenCV 4.6 bounds a sample index by the subset's size, so an
    // index past it fails.
    const int n = int(order.size());
    cv::Mat samples(n, data.cols, CV_32F);
    cv::Mat responses(n, 1, CV_32F);
    for (int i = 0; i < n; ++i) {
        const size_t row = size_t(order[size_t(i)]);
        float* to = samples.ptr<float>(i);
        // The row offset is multiplied as size_t, so a large matrix does not overflow int.
        const double* from = data.values.data() + row * size_t(data.cols);
        for (int j = 0; j < data.cols; ++j) {
            // OpenCV recognises an absent value by its own marker and not by NaN, so each NaN is
            // translated.
            to[j] = std::isnan(from[j]) ? cv::ml::TrainData::missingValue() : float(from[j]);
        }
        responses.at<float>(i) = float(data.labels[row]);
    }
    // One entry per feature and a last one for the response. A categorical response makes the
    // forest classify; an ordered one would make it a regression.
    cv::Mat varType(data.cols + 1, 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
    varType.at<uchar>(data.cols) = cv::ml::VAR_CATEGORICAL;

    // The library also draws from the calling thread's generator: seeded
    // here, a tree depends on its seed, not on the thread that trains it.
    cv::setRNGSeed(seed);
    cv::Ptr<cv::ml::RTrees> forest = cv::ml::RTrees::create();
    bool trained = false;
    try {
        forest->setMaxDepth(params.maxDepth);
        forest->setMinSampleCount(params.minSampleCount);
        forest->setRegressionAccuracy(params.regressionAccuracy);
        forest->setMaxCategories(params.maxCategories);
        forest->setCalculateVarImportance(params.calVarImportance);
        forest->setActiveVarCount(nactive);
        // The count of 1 stops the forest after a single tree. With MAX_ITER alone set,
        // forestAccuracy is passed along but is not a stopping test.
        forest->setTermCriteria(
            cv::TermCriteria(cv::TermCriteria::MAX_ITER, 1, double(params.forestAccuracy)));
        trained = forest->train(cv::ml::TrainData::create(samples, cv::ml::ROW_SAMPLE, responses,
                                                          cv::noArray(), cv::noArray(),
                                                          cv::noArray(), varType));
    } catch (const cv::Exception& e) {
        PLX_THROW(std::runtime_error, "Failed to train model: %s", e.what());
    }
    if (!trained) PLX_THROW(std::runtime_error, "Failed to train model");
    cv::FileStorage fs(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    // write() adds its keys to the map that is open, so the forest needs this enclosing one;
    // mergeForests() later finds it as the first top-level node.
    fs << "my_model" << "{";
    forest->write(fs);
    fs << "}";
    return fs.releaseAndGetString();
}

// Settings are copied from the first text alone, so all texts must come from trainings with the
// same parameters and features.
std::string mergeForests(std::vector<std::string>& texts) {
    cv::FileStorage out(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    int treeTotal = 0;
    double errorTotal = 0;
    std::vector<double> importance;
    for (size_t t = 0; t < texts.size(); ++t) {
        cv::FileStorage in(texts[t], cv::FileStorage::READ | cv::FileStorage::MEMORY);
        const cv::FileNode forest = in.getFirstTopLevelNode();
        const int trees = int(forest["ntrees"]);
        treeTotal += trees;
        // Weighted by tree count: one tree with error 0.2 and three with 0.4 give (0.2 + 1.2) / 4
        // = 0.35. Importance is averaged the same way.
        errorTotal += double(forest["oob_error"]) * trees;
        const std::vector<float> values = readFloats(forest["var_importance"]);
        importance.resize(std::max(importance.size(), values.size()));
        for (size_t k = 0; k < values.size(); ++k) importance[k] += double(values[k]) * trees;
        if (t == 0) {
            out << forest.name() << "{";
            for (const cv::FileNode& child : forest) {
                const std::string name = child.name();
                // These four depend on all the texts. The trees are gathered in the sequence
                // opened below, and the other three are written once the totals are known.
                if (name == "trees" || name == "ntrees" || name == "oob_error" ||
                    name == "var_importance") {
                    continue;
                }
                copyNode(child, out, name, forest.name());
            }
            // The sequence stays open across the loop, so each later text just appends its trees;
            // nothing else may be written to out until it is closed.
            out << "trees" << "[";
        }
        for (const cv::FileNode& tree : forest["trees"]) copyNode(tree, out, std::string(), "trees");
        in.release();
        // Swapping with an empty string gives the memory back at once, so the input texts shrink
        // as the merged one grows. The reader is released first.
        std::string().swap(texts[t]);
    }
    out << "]";
    if (!texts.empty()) {
        std::vector<float> mean(importance.size());
        for (size_t k = 0; k < mean.size(); ++k) mean[k] = float(importance[k] / treeTotal);
        out << "oob_error" << (treeTotal ? errorTotal / treeTotal : 0.0);
        if (!mean.empty()) out << "var_importance" << mean;
        out << "ntrees" << treeTotal;
        out << "}";
    }
    return out.releaseAndGetString();
}

std::vector<float> candidateCutoffs() {
    std::vector<float> cutoffs;
    // The running value is rounded to float at each step, and the bound is tested in double. Other
    // arithmetic could shift the cutoffs or change how many there are.
    for (float t = 0.02f; double(t) <= 0.98; t = float(double(t) + 0.02)) cutoffs.push_back(t);
    return cutoffs;
}

CutoffCounts countAtCutoff(const std::vector<float>& probabilities, const std::vector<int>& truth,
                           float cutoff) {
    CutoffCounts counts;
    for (size_t i = 0; i < probabilities.size(); ++i) {
        // A probability equal to the cutoff counts as negative. truth must hold 0 or 1 and be at
        // least as long as probabilities.
        const int predicted = probabilities[i] > cutoff ? 1 : 0;
        if (predicted == truth[i]) {
            ++(predicted ? counts.tp : counts.tn);
        } else {
            ++(predicted ? counts.fp : counts.fn);
        }
    }
    return counts;
}

// With 8 of 10 positives and 9 of 10 negatives right, this is 0.8 + 0.9 - 1 = 0.7. The casts come
// before the divisions, which would otherwise be integer ones.
float youdenIndex(const CutoffCounts& c) {
    const float sensitivity = float(c.tp) / float(c.tp + c.fn);
    const float specificity = float(c.tn) / float(c.tn + c.fp);
    return sensitivity + specificity - 1;
}

float bestCutoff(const std::vector<float>& cutoffs, const std::vector<float>& performance) {
    float best = 0;
    float bestPerformance = 0;
    for (size_t i = 0; i < cutoffs.size() && i < performance.size(); ++i) {
        // NaN fails this comparison, so a cutoff without a defined performance is passed over. The
        // strict test keeps the earlier of two equal ones.
        if (performance[i] > bestPerformance) {
            best = cutoffs[i];
            bestPerformance = performance[i];
        }
    }
    return best;
}

}  // namespace plx
