// The TNModelTrain algo: the parameter file, the record feed of the
// engines, forest training per class, cutoffs, the tuning report and the
// model file.
#include "algo/varmodel/tnmodeltrainalgo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "algo/optiontable.h"
#include "algo/varmodel/modelseal.h"
#include "algo/varmodel/tnmodel.h"
#include "base/coop.h"
#include "base/errorformat.h"
#include "base/tempfile.h"
#include "readdata/http/textutil.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace plx {

namespace {

// Trains one random forest per variant class from pairs of truth and input VCFs, then writes a
// sealed model file and, on request, a tuning report. The constructor reads the parameter file,
// opens the sources and both outputs, and builds the model that gathers rows. Engines collect
// labelled rows per shard on their own clones, and processResult appends them to the shared model.
// Once the shards are merged, done checks the labels, trains class by class into forests_, and
// saves. The sources must be complete before the model is built, since it keeps a pointer to them.
TemplateAlgoBuilder<TNModelTrainAlgo> tnModelTrainBuilder("TNModelTrain", "TNModelTrain");

const OptionSpec kTrainOptions[] = {
    {"param", 1, 'p', "Model Parameter File"},
    {"seed", 1, 's', "RandomTrees Seed"},
    {nullptr, 0, 0, nullptr},
};

// Rows scored per pool task when choosing cutoffs.
constexpr size_t kScoreBatch = 2048;
// The forest library reserves room for 2^depth nodes for every tree it
// trains (160 MB of address space at depth 20, 4 GB at 25, where it stops
// deepening), one tree per pool thread at a time.
constexpr double kMaxTreeDepth = 20;
// Every tree is trained and held until the forest is merged; forests need
// hundreds.
constexpr double kMaxTrees = 10000;

// A missing key leaves the field at its default. A value of the wrong type makes get throw a JSON
// exception, which readParameterFile turns into its own error.
template <class T>
void readKey(const nlohmann::json& object, const char* key, T& field) {
    if (object.is_object() && object.contains(key)) field = object[key].get<T>();
}

// Writes the whole text to an output opened by openOutput and gives it its
// name; 0, or the errno.
int commitText(PartOutput& out, const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), out.file()) != text.size()) return errno;
    return out.close();
}

// Opens an output written aside (PartOutput); 0, or the errno. A directory
// under the name would refuse the final rename: EISDIR now.
int openOutput(PartOutput& out, const std::string& path) {
    struct stat st {};
    // A path that does not exist yet makes stat fail, which is no error here: the open that
    // follows decides.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
    return out.open(path) ? 0 : errno;
}

// Runs the tasks on the pool, or here without one; the first failure is
// rethrown once all are done.
void runAll(thread_coop* pool, std::vector<std::function<void()>>& tasks) {
    // Run here, the tasks go in order, and one that throws ends the loop with its exception going
    // straight to the caller.
    if (!pool || pool->threadCount() == 0) {
        for (auto& task : tasks) task();
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(tasks.size());
    for (auto& task : tasks) futures.push_back(pool->submit(task));
    // The tasks hold references to the caller's locals, so this must not return while one of them
    // is still running.
    pool->waitAll(futures.begin(), futures.end());
}

}  // namespace

TNModelTrainAlgo::TNModelTrainAlgo(AlgoContext* context, int argc, char** argv)
    : Algo(context, argv[0]), forests_(kVariantClassCount) {
    supportedModes = int32_t(1) << kModeTraversal;
    OptionTable options({kTrainOptions});
    if (helpRequested()) {
        std::fprintf(stderr,
                     "Usage for %s: \n driver -r reference.fasta [driver_options] \\\n"
                     "        --algo %s [algo_options]  \\\n"
                     "        --param/-p modelParam.json \n\n",
                     name.c_str(), name.c_str());
        options.printUsage(stderr, ("Options for " + name + ":").c_str());
        // In help mode model_ stays null and no parameter file is read; init and done test for
        // that.
        return;
    }

    OptionBindings bindings(name);
    bindings.text("param", paramPath);
    bindings.number("seed", seed);
    bindings.whenUnknown([this](int) {
        throwUntranslated<std::invalid_argument>(name + ": unkown option");
    });
    options.parse(argc, argv, bindings);
    if (optind < argc) throwUntranslated<std::invalid_argument>(name + ": extra argument");
    if (!context->reference)
        throwUntranslated<std::invalid_argument>(name + optiontext::kMissingReference);
    if (paramPath.empty())
        throwUntranslated<std::invalid_argument>(name + ": no param file available");

    readParameterFile();
    // Has to follow readParameterFile: the model sizes its truth memory from sources_, compiles
    // the features against their headers and keeps the address of the vector.
    model_ = std::make_unique<TNModelTrain>(&sources_, snpFeatures, indelFeatures);

    // Everything the done phase needs is checked now, not after hours of
    // training: the certificate that seals the model and both outputs, which
    // are written aside and take their names only when complete.
    try {
        checkSealingKey();
    } catch (const ModelSealError& e) {
        PLX_THROW(std::invalid_argument, "%s: Cannot seal the model file %s: %s", name, modelPath,
                  citedError(e));
    }
    // No output may replace a file the run reads.
    checkOutputsNow();
    if (tuning) {
        if (const int err = openOutput(tuningOut_, tuningPath)) {
            PLX_THROW(std::invalid_argument, "%s: Cannot open the tuning report %s: %s", name,
                      tuningPath, std::strerror(err));
        }
    } else {
        tuningText_.setstate(std::ios::badbit);  // no report: writes are dropped
    }
    if (const int err = openOutput(modelOut_, modelPath)) {
        PLX_THROW(std::invalid_argument, "%s: Cannot write the model file %s: %s", name, modelPath,
                  std::strerror(err));
    }

    std::srand(1024);
    // One list holds the seeds of every class: tree t of class c takes entry c * maxTrees + t.
    // With 100 trees per class, tree 5 of class 1 uses seed 105. The size depends on maxTrees, so
    // the parameter file must have been read.
    treeSeeds_ = treeSeeds(seed, size_t(params.maxTrees) * kVariantClassCount);
}

// Works in three stages: the required paths and features, then the optional presets, and last the
// opening of the VCFs. Contigs are checked before a cache is created, and the presets are bounded
// before anything is sized by them. Problems leave as invalid_argument, so a bad file stops the
// run in the constructor.
void TNModelTrainAlgo::readParameterFile() {
    std::string text;
    if (const int err = readFileBytes(paramPath, text)) {
        PLX_THROW(std::invalid_argument, "%s: Cannot read the parameter file %s: %s", name,
                  paramPath, std::strerror(err));
    }
    std::string truthList, inputList;
    try {
        const nlohmann::json root = nlohmann::json::parse(text);
        const bool object = root.is_object();
        if (!object || !root.contains("TruthVCF") || !root.contains("InputVCF")) {
            throwUntranslated<std::invalid_argument>(
                "Missing required inputs in Model Parameters File.");
        }
        truthList = root["TruthVCF"].get<std::string>();
        inputList = root["InputVCF"].get<std::string>();
        // The two lists are matched by position: the first truth path belongs with the first input
        // path, so their order in the file matters.
        truthPaths = splitAtChar(truthList, ',');
        inputPaths = splitAtChar(inputList, ',');
        if (truthPaths.size() != inputPaths.size()) {
            throwUntranslated<std::invalid_argument>(
                name + ": Number of thruth VCF files do not match number of training VCF files.");
        }
        for (size_t i = 0; i < truthPaths.size(); ++i) {
            for (const std::string* path : {&truthPaths[i], &inputPaths[i]}) {
                if (!checkVcfContigs(context->reference, path->c_str(), true)) {
                    throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + *path +
                                                             " are not compatible with reference");
                }
            }
        }
        if (!root.contains("Model_Params_File")) {
            throwUntranslated<std::invalid_argument>(
                name + ": Please provide a path to output model file by adding Model_Params_File.");
        }
        modelPath = root["Model_Params_File"].get<std::string>();
        if (root.contains("Tuning_Info")) {
            tuningPath = root["Tuning_Info"].get<std::string>();
            tuning = true;
        }
        if (root.contains("Features")) {
            // A common list serves both classes and takes precedence: FeaturesSNP and
            // FeaturesINDEL are not looked at when it is present.
            snpFeatures = indelFeatures = splitAtChar(root["Features"].get<std::string>(), ',');
        } else if (root.contains("FeaturesINDEL") && root.contains("FeaturesSNP")) {
            // Both lists are needed here; giving just one of them ends in the error below.
            indelFeatures = splitAtChar(root["FeaturesINDEL"].get<std::string>(), ',');
            snpFeatures = splitAtChar(root["FeaturesSNP"].get<std::string>(), ',');
        } else {
            throwUntranslated<std::invalid_argument>(
                name + ": Features should be specified in Model Parameters File.");
        }
        if (root.contains("Preset_Params")) {
            const nlohmann::json& preset = root["Preset_Params"];
            // Integers are read whole and truncated, then bounded: a value
            // that sizes memory or time, or that the forest library refuses,
            // is refused here.
            const auto integer = [&](const char* key, int& field, double low, double high,
                                     const char* why) {
                // An absent key keeps the default, and so does a Preset_Params that is not an
                // object.
                if (!preset.is_object() || !preset.contains(key)) return;
                // Truncation comes before the bounds: with a limit of 20, 20.9 becomes 20 and
                // passes, while 0.9 becomes 0 and is refused when the minimum is 1.
                const double value = std::trunc(preset[key].get<double>());
                if (!(value >= low && value <= high)) {
                    PLX_THROW(std::invalid_argument,
                              "%s: %s is %s in the parameter file %s: it must be from %.0f to "
                              "%.0f%s",
                              name, key, preset[key].dump(), paramPath, low, high, why);
                }
                field = int(value);
            };
            integer("max_depth", params.maxDepth, 1, kMaxTreeDepth,
                    " (the forest library reserves memory for every node a tree of that depth "
                    "could have)");
            integer("min_sample_count", params.minSampleCount, 1, INT32_MAX, "");
            readKey(preset, "regression_accuracy", params.regressionAccuracy);
            // Written as a negated comparison so that NaN is refused as well; infinity needs its
            // own test.
            if (!(params.regressionAccuracy >= 0) || std::isinf(params.regressionAccuracy)) {
                PLX_THROW(std::invalid_argument,
                          "%s: regression_accuracy is %s in the parameter file %s: it must be a "
                          "number of 0 or more",
                          name, preset["regression_accuracy"].dump(), paramPath);
            }
            readKey(preset, "use_surrogates", params.useSurrogates);
            integer("max_categories", params.maxCategories, 2, INT32_MAX, "");
            readKey(preset, "cal_var_importance", params.calVarImportance);
            // Every int is let through, since trainClass passes the value to activeVarCount
            // together with the real number of columns.
            integer("nactive_vars", params.nactiveVars, INT32_MIN, INT32_MAX, "");
            integer("max_num_of_tree_in_the_forest", params.maxTrees, 1, kMaxTrees,
                    " (each tree is trained and held in memory)");
            readKey(preset, "forest_accuracy", params.forestAccuracy);
            readKey(preset, "Training_Percentage", params.trainingPercentage);
            // Unlike the bounded integers, a value outside (0, 1] is not refused but replaced:
            // both 0 and 80 become 1.
            if (params.trainingPercentage <= 0 || params.trainingPercentage > 1) {
                params.trainingPercentage = 1.0f;
            }
        }
    } catch (const nlohmann::json::exception& e) {
        // Wrong value types arrive here as well as syntax errors. The invalid_argument throws
        // inside the block are no JSON exceptions and pass through with their own text.
        PLX_THROW(std::invalid_argument, "%s: The parameter file %s is not usable: %s", name,
                  paramPath, e.what());
    }

    // An empty list would fail only when the model is written.
    for (int c = 0; c < kVariantClassCount; ++c) {
        if ((c == 0 ? snpFeatures : indelFeatures).empty()) {
            PLX_THROW(std::invalid_argument, "%s: The feature list of class %s is empty", name,
                      kVariantClassNames[c]);
        }
    }

    for (size_t i = 0; i < truthPaths.size(); ++i) {
        // Truth goes first, so pair i lands at 2i and its input at 2i+1, the numbering that
        // TNModelTrain and the engine's tags use. Pair 1 therefore gives sources 2 and 3.
        for (int truth = 1; truth >= 0; --truth) {
            const std::string& path = truth ? truthPaths[i] : inputPaths[i];
            auto cache = std::make_unique<VCFCache>(path.c_str());
            auto header = std::make_unique<VCFHeader>();
            cache->readHeader(*header);
            // The raw pointers remain valid after the moves below: the vectors take over the
            // unique_ptrs, while the cache and header objects stay where they are on the heap.
            sources_.push_back(TrainingSource{cache.get(), header.get(), truth});
            headers_.push_back(std::move(header));
            (truth ? truthCaches_ : inputCaches_).push_back(std::move(cache));
        }
    }
}

TNModelTrainAlgo::~TNModelTrainAlgo() = default;

std::vector<std::string> TNModelTrainAlgo::outputs() const {
    std::vector<std::string> files;
    if (!modelPath.empty()) files.push_back(modelPath);
    if (tuning) files.push_back(tuningPath);
    return files;
}

std::vector<AlgoInput> TNModelTrainAlgo::inputs() const {
    std::vector<AlgoInput> files;
    if (!paramPath.empty()) files.push_back({"--param file", paramPath});
    for (const std::string& path : truthPaths) files.push_back({"TruthVCF file", path});
    for (const std::string& path : inputPaths) files.push_back({"InputVCF file", path});
    return files;
}

// Empties the shared model's rows before shards are merged into it; there is no model in help
// mode.
void TNModelTrainAlgo::init() {
    Algo::init();
    if (model_) model_->resetShard();
}

std::unique_ptr<Algo::Engine> TNModelTrainAlgo::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

// A result of another type is ignored. Rows are appended in the order of the calls, and the later
// split is given just the row count, so this order influences which records end up in training.
void TNModelTrainAlgo::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    auto* shardResult = dynamic_cast<Result*>(result.get());
    if (!shardResult) return;
    model_->mergeResult(shardResult->rows.get());
}

void TNModelTrainAlgo::done() {
    if (!model_) return;  // help mode
    // Every class needs rows of both labels; say so before any training.
    for (int c = 0; c < kVariantClassCount; ++c) {
        const ClassSamples& samples = model_->samples(c);
        if (samples.rows.empty()) {
            PLX_THROW(std::runtime_error, "%s: The input VCFs hold no record of class %s", name,
                      kVariantClassNames[c]);
        }
        const size_t positives = size_t(std::count(samples.labels.begin(), samples.labels.end(), 1));
        // Either extreme means a single label: 0 positives of 500 is reported as label 0, 500 of
        // 500 as label 1.
        if (positives == 0 || positives == samples.labels.size()) {
            PLX_THROW(std::runtime_error,
                      "%s: Every record of class %s is labelled %d: training needs true and false "
                      "calls",
                      name, kVariantClassNames[c], positives ? 1 : 0);
        }
    }
    for (int c = 0; c < kVariantClassCount; ++c) {
        std::fprintf(stderr, "Start building %s Model.\n", kVariantClassNames[c]);
        trainClass(c);
    }
    // The report is committed before the model, so if writing it fails the exception leaves the
    // model file uncommitted.
    if (tuning) {
        if (const int err = commitText(tuningOut_, tuningText_.str())) {
            PLX_THROW(std::runtime_error, "%s: Failed to write the tuning report %s: %s", name,
                      tuningPath, std::strerror(err));
        }
    }
    saveModel();
}

// Flattens the class's rows into one matrix, splits the row numbers, rebalances the training part
// if needed and grows the trees in parallel. The merged forest is then scored on the validation
// rows to pick the cutoff, and on the test rows just for the report. It expects at least one row
// and both labels, which done has checked, and leaves its outcome in forests_[c] for saveModel.
void TNModelTrainAlgo::trainClass(int c) {
    const ClassSamples& samples = model_->samples(c);
    FeatureMatrix data;
    data.rows = int(samples.rows.size());
    // The width comes from the first row and has to hold for the others: values is flat, and row r
    // starts at r * cols when evaluateCutoffs reads it back.
    data.cols = int(samples.rows.front().size());
    data.values.reserve(size_t(data.rows) * size_t(data.cols));
    for (const std::vector<double>& row : samples.rows) {
        data.values.insert(data.values.end(), row.begin(), row.end());
    }
    data.labels.assign(samples.labels.begin(), samples.labels.end());
    const int n = data.rows;
    const int positives = int(std::count(data.labels.begin(), data.labels.end(), 1));
    const int nactive = activeVarCount(params.nactiveVars, data.cols);

    RowSplit split = splitRows(n, params.trainingPercentage);
    const float p = float(double(positives) / double(n));
    // The share is taken over all rows of the class, not just the training part: 150 positives of
    // 1000 give 0.15 and trigger it. At the edges float rounding decides: 0.2f is slightly above
    // 0.2, so exactly 20% does not trigger, while 0.8f is slightly above 0.8, so exactly 80% does.
    if (double(p) < 0.2 || double(p) > 0.8) {
        report() << "WARNING: The input data are highly imbalanced." << " Positive cases percentage is: "
                 << p << " This might lead to prediction failure."
                 << " The software will rebalance the training sample." << '\n';
        // Only the training rows are changed; validation and test keep the mix the split gave
        // them, so the cutoff is judged on unaltered rows.
        rebalance(split.training, data.labels, p);
        int pos = 0;
        for (int row : split.training) pos += data.labels[size_t(row)] == 1;
        report() << "REBALANCE: positive cases-" << pos << " | negative cases-"
                 << int(split.training.size()) - pos << " | total-" << split.training.size()
                 << '\n';
    }

    const int trees = params.maxTrees;
    report() << "Params used:" << " max depth: " << params.maxDepth << ", "
             << "min sample count: " << params.minSampleCount << ", "
             << "regression accuracy: " << params.regressionAccuracy << ", "
             << "use surrogates: " << (params.useSurrogates ? 1 : 0) << ", "
             << "max categories: " << params.maxCategories << ", "
             << "cal var importance: " << (params.calVarImportance ? 1 : 0) << ", "
             << "nactive vars: " << nactive << ", "
             << "max num of tree in the forest: " << trees << ", "
             << "forest accuracy: " << params.forestAccuracy << ", "
             << "training sample number: " << split.training.size() << ", " << '\n'
             << "Dimension of X " << n << "," << data.cols << '\n'
             << "Dimension of Y " << n << "," << 1 << '\n';

    // One tree per task, each seeded by its own seed: the forest is the
    // same whatever the number of threads.
    std::vector<std::string> texts(static_cast<size_t>(trees));
    progress_ = 0;
    // Progress is printed about every tenth of the trees, rounded up: 25 trees give a step of 3,
    // so the marks are 3, 6, 9 and so on to 24, and finally 25.
    nextMark_ = int(std::ceil(trees * 0.1));
    std::vector<std::function<void()>> tasks;
    for (int t = 0; t < trees; ++t) {
        tasks.push_back([this, &data, &split, &texts, nactive, trees, c, t] {
            // A task writes just its own slot of the presized vector, so this needs no lock, and
            // the texts stay in tree order whichever task ends first.
            texts[size_t(t)] = trainOneTree(data, split.training, params, nactive,
                                            treeSeeds_[size_t(c * trees + t)]);
            // Guards progress_ and nextMark_, which the tasks share. It is taken after the
            // training, so that trees still grow in parallel.
            std::lock_guard<std::mutex> lock(progressMutex_);
            ++progress_;
            if (progress_ >= nextMark_) {
                std::fprintf(stderr, "progress %d%% \n",
                             int(std::ceil(progress_ * 100.0 / trees)));
                // The cap makes the last mark fall on the final tree: with 25 trees, 24 + 3 would
                // be 27 and 100% would not be printed.
                nextMark_ = std::min(trees, nextMark_ + int(std::ceil(trees * 0.1)));
                if (progress_ >= trees) nextMark_ = trees + 1;
            }
        });
    }
    // Must be finished before the merge, which reads every slot of texts.
    runAll(context->pool, tasks);

    ClassForest& forest = forests_[size_t(c)];
    forest.yaml = mergeForests(texts);
    // The scorer is built from the same merged text that saveModel stores, so the cutoff is chosen
    // for the forest that is saved.
    forest.scorer = std::make_unique<ForestScorer>(forest.yaml, kVariantClassNames[c]);
    // Also serves as the JSON key under which saveModel puts the forest.
    forest.modelType = "RF";

    const std::vector<float> cutoffs = candidateCutoffs();
    std::vector<float> performance;
    evaluateCutoffs(forest, data, split.validation, cutoffs, &performance);
    // Relies on performance holding one value per cutoff, in the same order.
    forest.cutoff = bestCutoff(cutoffs, performance);
    // The test rows are scored at the chosen cutoff alone, and the outcome does not flow back into
    // the choice.
    if (!split.test.empty()) {
        report() << "Testing data performance:-------" << '\n';
        // evaluateCutoffs appends through the pointer without testing it, so a vector is needed
        // even where its values are not.
        std::vector<float> unused;
        evaluateCutoffs(forest, data, split.test, {forest.cutoff}, &unused);
    }
    report() << "*******Best cutoff chosen is " << forest.cutoff << '\n';
}

// Scores each given row once, in parallel, and then counts at every cutoff from the stored
// probabilities, so extra cutoffs cost no further forest runs. It appends one Youden value per
// cutoff to performance without clearing it; callers pass an empty vector.
void TNModelTrainAlgo::evaluateCutoffs(const ClassForest& forest, const FeatureMatrix& data,
                                       const std::vector<int>& rows,
                                       const std::vector<float>& cutoffs,
                                       std::vector<float>* performance) {
    std::vector<float> probabilities(rows.size());
    std::vector<int> truth(rows.size());
    std::vector<std::function<void()>> tasks;
    // 5000 rows make three tasks: 0 to 2047, 2048 to 4095 and 4096 to 4999. No rows make no tasks.
    for (size_t first = 0; first < rows.size(); first += kScoreBatch) {
        const size_t last = std::min(rows.size(), first + kScoreBatch);
        // first and last are captured by value because they change or go out of scope before a
        // pooled task may run; the rest outlives runAll.
        tasks.push_back([&, first, last] {
            // A buffer per task, so that threads do not share it. The scorer itself is shared, so
            // probability must allow concurrent calls.
            std::vector<float> sample;
            for (size_t i = first; i < last; ++i) {
                const size_t row = size_t(rows[i]);
                probabilities[i] = float(forest.scorer->probability(
                    data.values.data() + row * size_t(data.cols), size_t(data.cols), sample));
                // Stored at i, not at row, so that it lines up with probabilities for the
                // counting.
                truth[i] = data.labels[row];
            }
        });
    }
    runAll(context->pool, tasks);

    std::ostream& out = report();
    for (float cutoff : cutoffs) {
        const CutoffCounts k = countAtCutoff(probabilities, truth, cutoff);
        const float value = youdenIndex(k);
        performance->push_back(value);
        out << "============prediction: TP " << k.tp << ", TN " << k.tn << ", FP " << k.fp
            << ", FN " << k.fn << '\n'
            << "============cutoff is  " << cutoff << '\n'
            << "============performance is " << value << '\n';
        // TP 80, FP 20, FN 10 and TN 90 give precision 0.8 and recall 0.889 for label 1, and 0.9
        // and 0.818 for label 0. An empty denominator yields 0/0, a NaN that is merely printed:
        // the value used for choosing the cutoff has already been stored.
        const float precision1 = float(k.tp) / float(k.tp + k.fp);
        const float recall1 = float(k.tp) / float(k.tp + k.fn);
        const float precision0 = float(k.tn) / float(k.tn + k.fn);
        const float recall0 = float(k.tn) / float(k.tn + k.fp);
        out << "1-PRECISION " << precision1 << std::endl
            << "1-RECALL " << recall1 << std::endl
            << "1-Fscore " << 2 * recall1 * precision1 / (recall1 + precision1) << std::endl
            << "0-PRECISION " << precision0 << std::endl
            << "0-RECALL " << recall0 << std::endl
            << "0-Fscore " << 2 * recall0 * precision0 / (recall0 + precision0) << std::endl;
    }
}

// Builds one node per class under "Models" with the cutoff, the model type, the forest text and
// the feature list, then has modelFileText turn the JSON into the file's content. The forests must
// have been trained, as the cutoff and text come from forests_.
void TNModelTrainAlgo::saveModel() {
    nlohmann::json description;
    for (int c = 0; c < kVariantClassCount; ++c) {
        const ClassForest& forest = forests_[size_t(c)];
        nlohmann::json& node = description["Models"][kVariantClassNames[c]];
        node["cutoff"] = double(forest.cutoff);
        node["ModelType"] = forest.modelType;
        node[forest.modelType] = forest.yaml;
        std::string features;
        // The order is kept because it is also the column order the trees were trained on.
        for (const std::string& f : c == 0 ? snpFeatures : indelFeatures) features += f + ",";
        // Removes the trailing comma: "a,b," becomes "a,b". The string is not empty here, since
        // readParameterFile refuses an empty feature list.
        features.pop_back();
        node["Features"] = features;
    }
    if (const int err = commitText(modelOut_, modelFileText(description.dump()))) {
        PLX_THROW(std::runtime_error, "Failed to write the model file %s: %s", modelPath,
                  std::strerror(err));
    }
}

// --- engine ---

TNModelTrainAlgo::Engine::Engine(AlgoContext* context, TNModelTrainAlgo* algo)
    : Algo::Engine(context, algo), owner_(algo) {
    // The engine gets cache objects of its own, because it sets contigs and fetches windows
    // independently of other engines. Truth and input caches were added in pairs, so one index
    // serves both lists.
    for (size_t i = 0; i < algo->truthCaches_.size(); ++i) {
        truth_.push_back(std::make_unique<VCFCache>(*algo->truthCaches_[i]));
        input_.push_back(std::make_unique<VCFCache>(*algo->inputCaches_[i]));
    }
    // The clone shares the compiled expressions with the algo's model but has its own rows, so
    // engines can add records without locking.
    model_ = algo->model_->clone();
}

TNModelTrainAlgo::Engine::~Engine() = default;

// Points the caches at the shard's contig before the first fetch and drops leftover rows, so that
// endRegion returns just this shard's.
void TNModelTrainAlgo::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    const char* contig = context->shard.contig;
    for (auto& cache : input_) cache->setContig(contig);
    for (auto& cache : truth_) cache->setContig(contig);
    model_->resetShard();
}

// For one window, gathers the truth and input records of each pair, sorts them together by
// position and feeds them to the model. Pairs are handled one after another, which is fine because
// the model keeps a separate truth memory per pair.
void TNModelTrainAlgo::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    start = stepEnd;  // no reads are kept
    for (size_t i = 0; i < truth_.size(); ++i) {
        tagged_.clear();
        views_.clear();
        truth_[i]->fetch(stepStart, stepEnd);
        truth_[i]->getOverlapping(stepStart, stepEnd, views_);
        // Truth records wherever they overlap, so that the truth memory is
        // current from the first window of a shard on.
        for (const VCFRecordView* v : views_) tagged_.push_back({v, int(2 * i)});
        // tagged_ already holds the truth pointers, so the list can be reused for the input
        // records.
        views_.clear();
        input_[i]->fetch(stepStart, stepEnd);
        input_[i]->getOverlapping(stepStart, stepEnd, views_);
        // Input records only in the window they start in: one row each.
        for (const VCFRecordView* v : views_) {
            // In a window from 1000 to 2000, an input record spanning 990 to 1010 overlaps but is
            // skipped, as it belongs to the window holding 990. Without the test it would add a
            // second row.
            if (v->pos >= stepStart) tagged_.push_back({v, int(2 * i + 1)});
        }
        // Position comes first because the model forgets truth records that end before the current
        // one. On an equal span the lower source number wins, so the truth record is remembered
        // before the input record is labelled: source 0 at 100 to 101 precedes source 1 there. The
        // stable sort keeps complete ties in the order they were gathered.
        std::stable_sort(tagged_.begin(), tagged_.end(), [](const Tagged& a, const Tagged& b) {
            if (a.view->pos != b.view->pos) return a.view->pos < b.view->pos;
            if (a.view->end != b.view->end) return a.view->end < b.view->end;
            return a.source < b.source;
        });
        for (const Tagged& t : tagged_) model_->addSourceRecord(t.source, t.view);
    }
}

// Moves the shard's rows out of the engine's model, which is left empty for the next region;
// processResult later copies them into the algo's model.
std::unique_ptr<Algo::Result> TNModelTrainAlgo::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    result->rows = model_->takeResult();
    return result;
}

}  // namespace plx
