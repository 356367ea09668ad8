// TNModel: the model description (JSON), its forests (OpenCV random trees
// stored as YAML) and the scoring of records.
#include "algo/varmodel/tnmodel.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/varmodel/modelseal.h"
#include "base/errorformat.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

namespace {

// The forest stored under "my_model". The description is outside input
// (anyone with the certificate can seal one): a forest that is not a trained
// classifier over ordered features, or whose trees point outside themselves,
// would fail or read out of bounds on every record, so it is refused here.
cv::Ptr<cv::ml::RTrees> readForest(const std::string& text, const char* className) {
    cv::Ptr<cv::ml::RTrees> forest;
    {
        cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        const cv::FileNode node = fs["my_model"];
        std::vector<int> varType;
        std::vector<int> varIdx;
        bool sound = !node.empty() && node.isMap();
        if (sound) {
            node["var_type"] >> varType;
            node["var_idx"] >> varIdx;
        }
        // Every feature ordered, the response (last) categorical; the
        // library indexes its tables with the split variables unchecked.
        sound = sound && varType.size() >= 2 && varType.back() == cv::ml::VAR_CATEGORICAL;
        for (size_t i = 0; sound && i + 1 < varType.size(); ++i) {
            sound = varType[i] == cv::ml::VAR_ORDERED;
        }
        const int features = int(varType.size()) - 1;
        // Features are used whole and in order.
        for (size_t i = 0; sound && i < varIdx.size(); ++i) sound = varIdx[i] == int(i);
        sound = sound && (varIdx.empty() || int(varIdx.size()) == features);
        const cv::FileNode trees = sound ? node["trees"] : cv::FileNode();
        sound = sound && trees.isSeq() && trees.size() > 0;
        for (auto tree = trees.begin(); sound && tree != trees.end(); ++tree) {
            const cv::FileNode nodes = (*tree)["nodes"];
            sound = nodes.isSeq() && nodes.size() > 0;
            for (auto n = nodes.begin(); sound && n != nodes.end(); ++n) {
                const cv::FileNode splits = (*n)["splits"];
                for (auto split = splits.begin(); sound && split != splits.end(); ++split) {
                    const cv::FileNode var = (*split)["var"];
                    sound = var.isInt() && int(var) >= 0 && int(var) < features;
                }
            }
        }
        if (sound) {
            forest = cv::ml::RTrees::create();
            forest->read(node);
        }
    }
    if (!forest || !forest->isTrained() || !forest->isClassifier()) {
        PLX_THROW(std::runtime_error,
                  "The model of class %s holds no usable random-forest classifier", className);
    }
    return forest;
}

}  // namespace

struct TNModel::ClassModel {
    cv::Ptr<cv::ml::RTrees> forest;
    std::vector<std::string> features;
    float cutoff = 0;
    std::string modelType = "RF";
};

TNModel::TNModel(const std::vector<ModelSource>* sources) : sources_(sources) {
    for (int c = 0; c < kVariantClassCount; ++c) classes_.push_back(std::make_unique<ClassModel>());
}

TNModel::~TNModel() = default;

bool TNModel::load(const std::string& path) {
    std::string text = readSealedModelFile(path);
    openModelText(text);
    buildFromDescription(text);
    return true;
}

void TNModel::buildFromDescription(const std::string& description) {
    nlohmann::json root = nlohmann::json::parse(description);
    for (int c = 0; c < kVariantClassCount; ++c) {
        const char* className = kVariantClassNames[c];
        nlohmann::json& node = root["Models"][className];
        if (node.is_null()) node = nlohmann::json::object();
        ClassModel& model = *classes_[size_t(c)];
        model.cutoff = float(node["cutoff"].get<double>());
        model.modelType = node.contains("ModelType") ? node["ModelType"].get<std::string>() : "RF";
        model.features = splitFeatureList(node.contains("Features")
                                              ? node["Features"].get<std::string>()
                                              : root["Features"].get<std::string>());
        const std::string forestText = node[model.modelType].get<std::string>();
        model.forest = readForest(forestText, className);
        if (model.forest->getVarCount() != int(model.features.size())) {
            PLX_THROW(std::runtime_error,
                      "The model of class %s takes %d features but lists %d", className,
                      model.forest->getVarCount(), int(model.features.size()));
        }
    }
    expressions_.clear();
    for (const ModelSource& source : *sources_) {
        for (int c = 0; c < kVariantClassCount; ++c) {
            try {
                expressions_.push_back(std::make_unique<VariantExpression>(
                    *source.header, classes_[size_t(c)]->features));
            } catch (const std::runtime_error& e) {
                throwUntranslated<std::runtime_error>(
                    std::string(e.what()) +
                    ". Please use Plenarix Corsinth tumor/normal vcf as input.");
            }
        }
    }
}

double TNModel::probability(int variantClass, const std::vector<double>& row,
                            std::vector<float>& sample) const {
    const ClassModel& model = *classes_[size_t(variantClass)];
    sample.resize(row.size());
    for (size_t i = 0; i < row.size(); ++i) {
        sample[i] = std::isnan(row[i]) ? cv::ml::TrainData::missingValue() : float(row[i]);
    }
    cv::Mat votes;
    model.forest->getVotes(cv::Mat(1, int(sample.size()), CV_32F, sample.data()), votes, 0);
    // Row 0 holds the class labels, row 1 each class's votes.
    double total = 0;
    double positive = 0;
    for (int j = 0; j < votes.cols; ++j) {
        const double n = votes.at<int>(1, j);
        total += n;
        if (votes.at<int>(0, j) == 1) positive = n;
    }
    return total > 0 ? positive / total : 0;
}

void TNModel::toRecord(const VCFRecordView& view, VCFRecord& out) const {
    recordFromView(view, *(*sources_)[0].header, out);
}

void TNModel::predict(const VCFRecordView& view, VCFRecord& out, Scratch& scratch) const {
    toRecord(view, out);
    const int c = variantClassIndex(out);
    expressions_[size_t(c)]->evaluator()->evaluate(&out, &scratch.row, scratch.expression);
    const double p = probability(c, scratch.row, scratch.sample);
    out.appendInfoFloat("ML_PROB", p);
    if (p > double(classes_[size_t(c)]->cutoff)) {
        if (out.filters.empty()) out.addFilter("PASS");
    } else {
        out.addFilter("MLrejected");
    }
}

float TNModel::cutoff(int variantClass) const { return classes_[size_t(variantClass)]->cutoff; }

const std::vector<std::string>& TNModel::features(int variantClass) const {
    return classes_[size_t(variantClass)]->features;
}

}  // namespace plx
