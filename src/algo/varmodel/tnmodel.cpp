// TNModel: the model description (JSON), its forests (OpenCV random trees
// stored as YAML) and the scoring of records.
#include "algo/varmodel/tnmodel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>
#include <string_view>
#include <utility>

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
cv::Ptr<cv::ml::RTrees> readForest(const std::string& text, const char* className,
                                   std::vector<float>& missingSubst) {
    // The library's YAML reader loops forever on some damaged texts whose
    // root is a sequence: the text must open as the library writes a forest,
    // a map under "my_model" at the left margin.
    constexpr std::string_view kForestStart = "%YAML:1.0\n---\nmy_model:";
    if (text.compare(0, kForestStart.size(), kForestStart) != 0) {
        PLX_THROW(std::runtime_error,
                  "The model of class %s holds no usable random-forest classifier: its text does "
                  "not begin as a stored forest",
                  className);
    }
    cv::Ptr<cv::ml::RTrees> forest;
    try {
        cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        const cv::FileNode node = fs["my_model"];
        std::vector<int> varType;
        std::vector<int> varIdx;
        // The library's current format only (the one training writes): its
        // reader of older ones indexes tables a damaged file leaves out.
        bool sound =
            !node.empty() && node.isMap() && node["format"].isInt() && int(node["format"]) == 3;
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
            node["missing_subst"] >> missingSubst;
            sound = missingSubst.empty() || int(missingSubst.size()) >= features;
        }
        if (sound) {
            forest = cv::ml::RTrees::create();
            forest->read(node);
        }
    } catch (const cv::Exception& e) {
        // The library's own words, without its source location.
        PLX_THROW(std::runtime_error,
                  "The model of class %s holds no usable random-forest classifier: %s", className,
                  e.err);
    }
    if (!forest || !forest->isTrained() || !forest->isClassifier()) {
        PLX_THROW(std::runtime_error,
                  "The model of class %s holds no usable random-forest classifier", className);
    }
    return forest;
}

}  // namespace

// A forest laid out for scoring: the trees' nodes in one array, walked the
// way the library walks them (a missing value, the library's missingValue,
// takes the forest's substitute, or without one the node's default
// direction). Four trees are walked side by side, without branches, so that
// their node loads overlap; a leaf points at itself.
struct FlatForest {
    struct Node {
        float threshold;
        int32_t var;
        int32_t left;
        int32_t right;
    };
    static constexpr size_t kLanes = 4;

    std::vector<Node> nodes;
    std::vector<uint8_t> positive;     // per node: a leaf of class 1
    std::vector<uint8_t> missingLeft;  // per node: the default direction is left
    std::vector<int32_t> roots;        // padded to whole groups with a positive-free leaf
    std::vector<int32_t> groupDepth;   // per group of kLanes trees: the deepest
    std::vector<float> missingSubst;
    size_t trees = 0;

    // Throws when a tree points outside itself.
    void build(const cv::ml::RTrees& forest, std::vector<float> subst, const char* className) {
        const auto& from = forest.getNodes();
        const auto& splits = forest.getSplits();
        const int32_t count = int32_t(from.size());
        bool sound = count > 0;
        for (int32_t i = 0; sound && i < count; ++i) {
            const auto& n = from[size_t(i)];
            Node node{0, 0, i, i};
            if (n.split >= 0) {
                // Children follow their parent in the library's layout, so
                // a walk always ends.
                sound = n.split < int32_t(splits.size()) && n.left > i && n.left < count &&
                        n.right > i && n.right < count;
                if (!sound) break;
                node = Node{splits[size_t(n.split)].c, splits[size_t(n.split)].varIdx, n.left,
                            n.right};
            }
            nodes.push_back(node);
            positive.push_back(n.split < 0 && n.value == 1);
            missingLeft.push_back(n.defaultDir < 0);
        }
        for (int root : forest.getRoots()) {
            sound = sound && root >= 0 && root < count;
            roots.push_back(root);
        }
        if (!sound || roots.empty()) {
            PLX_THROW(std::runtime_error,
                      "The model of class %s holds no usable random-forest classifier", className);
        }
        trees = roots.size();
        // Padding lanes sit on a leaf of class 0 that nothing else uses.
        nodes.push_back(Node{0, 0, count, count});
        positive.push_back(0);
        missingLeft.push_back(0);
        while (roots.size() % kLanes) roots.push_back(count);
        for (size_t g = 0; g < roots.size(); g += kLanes) {
            int32_t deepest = 0;
            for (size_t k = 0; k < kLanes; ++k) deepest = std::max(deepest, depth(roots[g + k]));
            groupDepth.push_back(deepest);
        }
        missingSubst = std::move(subst);
    }

    int32_t depth(int32_t root) const {
        std::vector<std::pair<int32_t, int32_t>> todo{{root, 0}};
        int32_t deepest = 0;
        while (!todo.empty()) {
            const auto [i, d] = todo.back();
            todo.pop_back();
            deepest = std::max(deepest, d);
            const Node& n = nodes[size_t(i)];
            if (n.left != i) {
                todo.emplace_back(n.left, d + 1);
                todo.emplace_back(n.right, d + 1);
            }
        }
        return deepest;
    }

    // row: the features, missing ones as missingValue; substitutes go in place.
    double probability(float* row, size_t features) const {
        const float missing = cv::ml::TrainData::missingValue();
        bool anyMissing = false;
        for (size_t j = 0; j < features; ++j) {
            if (row[j] != missing) continue;
            if (missingSubst.empty()) {
                anyMissing = true;
            } else {
                row[j] = missingSubst[j];
            }
        }
        const Node* node = nodes.data();
        int32_t votes = 0;
        for (size_t g = 0; g < groupDepth.size(); ++g) {
            int32_t at[kLanes];
            for (size_t k = 0; k < kLanes; ++k) at[k] = roots[g * kLanes + k];
            for (int32_t d = 0; d < groupDepth[g]; ++d) {
                for (size_t k = 0; k < kLanes; ++k) {
                    const Node& n = node[at[k]];
                    const float v = row[n.var];
                    bool left = v <= n.threshold;
                    if (anyMissing && v == missing) left = missingLeft[size_t(at[k])];
                    at[k] = left ? n.left : n.right;
                }
            }
            for (size_t k = 0; k < kLanes; ++k) votes += positive[size_t(at[k])];
        }
        return double(votes) / double(trees);
    }
};

ForestScorer::ForestScorer(const std::string& yaml, const char* className)
    : forest_(std::make_unique<FlatForest>()) {
    std::vector<float> missingSubst;
    const cv::Ptr<cv::ml::RTrees> forest = readForest(yaml, className, missingSubst);
    features_ = forest->getVarCount();
    forest_->build(*forest, std::move(missingSubst), className);
}

ForestScorer::~ForestScorer() = default;

double ForestScorer::probability(const double* row, size_t count,
                                 std::vector<float>& sample) const {
    sample.resize(count);
    for (size_t i = 0; i < count; ++i) {
        sample[i] = std::isnan(row[i]) ? cv::ml::TrainData::missingValue() : float(row[i]);
    }
    return forest_->probability(sample.data(), sample.size());
}

struct TNModel::ClassModel {
    FlatForest forest;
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
    try {
        openModelText(text);
    } catch (const ModelSealError& e) {
        PLX_THROW(ModelSealError, "Cannot open the model file %s: %s", path, citedError(e));
    }
    try {
        readDescription(text);
    } catch (const std::exception& e) {
        PLX_THROW(std::runtime_error, "The model file %s holds no usable model description: %s",
                  path, citedError(e));
    }
    std::string().swap(text);
    compileFeatures();
    return true;
}

void TNModel::buildFromDescription(const std::string& description) {
    readDescription(description);
    compileFeatures();
}

namespace {

// A description nests four levels and holds a few dozen values, its forests
// as text; the limits are far above any model's and refuse a document that
// only a parser's worst case would cost, before its values take memory.
constexpr int kMaxDescriptionNesting = 64;
constexpr int64_t kMaxDescriptionValues = 100000;

// One pass over the text, strings skipped: the nesting and the number of
// containers and of separators between values, about as many as the values.
void checkDescriptionShape(const std::string& description) {
    int depth = 0;
    int64_t values = 0;
    bool inString = false;
    for (size_t i = 0; i < description.size(); ++i) {
        const char c = description[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '{':
            case '[':
                if (++depth > kMaxDescriptionNesting) {
                    PLX_THROW(std::runtime_error,
                              "The model description nests deeper than %d levels: it is no model",
                              kMaxDescriptionNesting);
                }
                ++values;
                break;
            case '}':
            case ']':
                --depth;
                break;
            case ',':
                ++values;
                break;
            default:
                break;
        }
        if (values > kMaxDescriptionValues) {
            PLX_THROW(std::runtime_error,
                      "The model description holds more than %ld values: it is no model",
                      long(kMaxDescriptionValues));
        }
    }
}

}  // namespace

void TNModel::readDescription(const std::string& description) {
    checkDescriptionShape(description);
    // No callback: the callback parser's end of each object scans its
    // parent, quadratic in a long array.
    nlohmann::json root = nlohmann::json::parse(description);
    for (int c = 0; c < kVariantClassCount; ++c) {
        const char* className = kVariantClassNames[c];
        nlohmann::json& node = root["Models"][className];
        if (node.is_null()) node = nlohmann::json::object();
        ClassModel& model = *classes_[size_t(c)];
        model.cutoff = float(node["cutoff"].get<double>());
        model.modelType = node.contains("ModelType") ? node["ModelType"].get<std::string>() : "RF";
        model.features =
            splitFeatureList(node.contains("Features") ? node["Features"].get<std::string>()
                                                       : root["Features"].get<std::string>());
        const std::string forestText = node[model.modelType].get<std::string>();
        std::vector<float> missingSubst;
        const cv::Ptr<cv::ml::RTrees> forest = readForest(forestText, className, missingSubst);
        if (forest->getVarCount() != int(model.features.size())) {
            PLX_THROW(std::runtime_error, "The model of class %s takes %d features but lists %d",
                      className, forest->getVarCount(), int(model.features.size()));
        }
        model.forest = FlatForest();
        model.forest.build(*forest, std::move(missingSubst), className);
    }
}

void TNModel::compileFeatures() {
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
    return model.forest.probability(sample.data(), sample.size());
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

float TNModel::cutoff(int variantClass) const {
    return classes_[size_t(variantClass)]->cutoff;
}

const std::vector<std::string>& TNModel::features(int variantClass) const {
    return classes_[size_t(variantClass)]->features;
}

}  // namespace plx
