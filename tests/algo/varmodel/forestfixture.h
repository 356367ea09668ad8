// Small random forests for the model tests, trained with OpenCV, stored the
// way model descriptions hold them, and a probability computed by walking
// the stored trees (independently of the model's own vote count).
#pragma once

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>
#include <string>
#include <vector>

namespace plx::testforest {

// rows: one feature row per sample (NaN: missing); labels 0 or 1.
inline cv::Ptr<cv::ml::RTrees> train(const std::vector<std::vector<double>>& rows,
                                     const std::vector<int>& labels, int trees, int depth) {
    const int n = int(rows.size());
    const int m = n ? int(rows[0].size()) : 0;
    cv::Mat samples(n, m, CV_32F);
    cv::Mat responses(n, 1, CV_32S);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < m; ++j) {
            const double v = rows[size_t(i)][size_t(j)];
            samples.at<float>(i, j) = std::isnan(v) ? cv::ml::TrainData::missingValue() : float(v);
        }
        responses.at<int>(i) = labels[size_t(i)];
    }
    cv::Mat varType(m + 1, 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
    varType.at<uchar>(m) = cv::ml::VAR_CATEGORICAL;
    cv::theRNG().state = 12345;
    auto forest = cv::ml::RTrees::create();
    forest->setMaxDepth(depth);
    forest->setMinSampleCount(2);
    forest->setActiveVarCount(0);
    forest->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER, trees, 0));
    forest->train(cv::ml::TrainData::create(samples, cv::ml::ROW_SAMPLE, responses, cv::noArray(),
                                            cv::noArray(), cv::noArray(), varType));
    return forest;
}

// The forest as YAML under "my_model".
inline std::string yaml(const cv::Ptr<cv::ml::RTrees>& forest) {
    cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    fs << "my_model" << "{";
    forest->write(fs);
    fs << "}";
    return fs.releaseAndGetString();
}

// The per-feature values a forest substitutes for missing ones, stored with
// it when it was trained on missing values; empty otherwise.
inline std::vector<float> missingSubstitutes(const std::string& yamlText) {
    cv::FileStorage fs(yamlText, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    std::vector<float> subst;
    fs["my_model"]["missing_subst"] >> subst;
    return subst;
}

// The share of trees whose leaf is class 1, walking each stored tree from
// its root: a missing value takes the forest's substitute, or without one
// the node's default direction.
inline double walkProbability(const cv::Ptr<cv::ml::RTrees>& forest, const std::vector<float>& subst,
                              const std::vector<double>& row) {
    const auto& roots = forest->getRoots();
    const auto& nodes = forest->getNodes();
    const auto& splits = forest->getSplits();
    int positive = 0;
    for (int root : roots) {
        int at = root;
        while (nodes[size_t(at)].split >= 0) {
            const auto& node = nodes[size_t(at)];
            const auto& split = splits[size_t(node.split)];
            double v = row[size_t(split.varIdx)];
            if (std::isnan(v)) {
                if (subst.empty()) {
                    at = node.defaultDir < 0 ? node.left : node.right;
                    continue;
                }
                v = subst[size_t(split.varIdx)];
            }
            at = float(v) <= split.c ? node.left : node.right;
        }
        if (nodes[size_t(at)].value == 1) ++positive;
    }
    return roots.empty() ? 0 : double(positive) / double(roots.size());
}

}  // namespace plx::testforest
