// The model description, scoring and filters, and TNModelApply's counters.
#include "algo/varmodel/tnmodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "algo/varmodel/modelseal.h"
#include "algo/varmodel/variantmodel.h"
#include "forestfixture.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

// Declares DP and TLOD and no other INFO field, so a test that scores a further field has to add
// it first, and a feature list naming an undeclared one fails the build.
VCFHeader makeHeader() {
    VCFHeader h;
    h.addInfo("DP", "1", "Integer", "\"d\"");
    h.addInfo("TLOD", "1", "Float", "\"t\"");
    h.addSample("T");
    return h;
}

// A one-feature forest: DP above 10 is a true call; trees all agree.
std::string dpForest() {
    // Rows run from DP=0 to DP=39, one value each. Labels are 0 for the 11 rows up to DP=10 and 1
    // for the 29 rows above, so a single threshold between 10 and 11 separates them. Scores of 30,
    // 20, 2 and 1 in the tests lie clearly on one side.
    std::vector<std::vector<double>> rows;
    std::vector<int> labels;
    for (int dp = 0; dp < 40; ++dp) {
        rows.push_back({double(dp)});
        labels.push_back(dp > 10 ? 1 : 0);
    }
    return testforest::yaml(testforest::train(rows, labels, 9, 3));
}

// Gives a usable description that tests copy and then damage in one place. Both classes carry the
// same forest, so when a test breaks one class the other stays usable and the error can be traced
// to the edit.
nlohmann::json description(const std::string& forest) {
    nlohmann::json d;
    for (const char* c : {"SNP", "INDEL"}) {
        d["Models"][c] = {{"cutoff", 0.5}, {"ModelType", "RF"}, {"RF", forest}, {"Features", "DP"}};
    }
    return d;
}

// What predict left in the output record, flattened to text so that a case table can hold the
// expected values as literals.
struct Scored {
    std::string filters;
    std::string mlProb;
};

Scored score(const TNModel& model, const std::string& text) {
    // The parser takes a writable, NUL-terminated buffer, so the literal is copied first. The copy
    // is declared ahead of the view and lives until predict has returned.
    std::string buffer = text;
    buffer.push_back('\0');
    VCFRecordView view;
    EXPECT_EQ(parseVcfLine(view, buffer.data()), 0);
    VCFRecord out;
    TNModel::Scratch scratch;
    model.predict(view, out, scratch);
    Scored s;
    // The separator goes in only once something has been collected: filters lowq, x and MLrejected
    // become "lowq;x;MLrejected", with no leading semicolon.
    for (const std::string& f : out.filters) s.filters += (s.filters.empty() ? "" : ";") + f;
    const auto& p = out.getInfo("ML_PROB");
    // Exactly one value is expected. With none or several, mlProb stays empty and the comparison
    // in the caller fails instead of reading past the values.
    if (p.size() == 1) s.mlProb = p[0];
    return s;
}

// Turns the outcome of a build into text: the exception's message on failure, "built" on success.
// Tests can then compare either outcome in one expression.
std::string buildError(const nlohmann::json& d, const VCFHeader& header) {
    // The model is handed the address of this vector, and the vector holds the address of the
    // header, so sources is declared before the model and destroyed after it.
    std::vector<ModelSource> sources{{&header}};
    TNModel model(&sources);
    try {
        model.buildFromDescription(d.dump());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "built";
}

TEST(TNModel, ScoresAndFilters) {
    const VCFHeader header = makeHeader();
    std::vector<ModelSource> sources{{&header}};
    TNModel model(&sources);
    model.buildFromDescription(description(dpForest()).dump());
    // Between them the rows cover both outcomes for a plain PASS and for a record with filters of
    // its own. A rejected PASS is replaced by MLrejected, whereas lowq;x is kept and MLrejected is
    // appended. An accepted record keeps lowq, so a good score does not clear earlier filters. The
    // probability is compared as text with two decimals.
    const struct {
        const char* line;
        const char* filters;
        const char* prob;
    } cases[] = {
        {"1\t5\t.\tA\tG\t9\tPASS\tDP=30", "PASS", "1.00"},
        {"1\t5\t.\tA\tG\t9\tPASS\tDP=2", "MLrejected", "0.00"},
        {"1\t5\t.\tA\tGT\t9\tlowq\tDP=30", "lowq", "1.00"},
        {"1\t5\t.\tA\tG,GT\t9\tlowq;x\tDP=1", "lowq;x;MLrejected", "0.00"},
    };
    for (const auto& c : cases) {
        const Scored s = score(model, c.line);
        EXPECT_EQ(s.filters, c.filters) << c.line;
        EXPECT_EQ(s.mlProb, c.prob) << c.line;
    }
}

// The model's own walk of its trees gives the library's vote share, with
// and without missing values among the training rows.
TEST(TNModel, ProbabilityIsTheLibrarysVoteShare) {
    // The rows below have three columns, and makeHeader declares only two of the fields that will
    // name them.
    VCFHeader header = makeHeader();
    header.addInfo("NLOD", "1", "Float", "\"n\"");
    std::vector<ModelSource> sources{{&header}};
    // A fixed seed repeats the same rows on every run, so a failure reported for some i can be
    // reproduced.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uniform(-5, 5);
    for (const bool withMissing : {false, true}) {
        std::vector<std::vector<double>> rows;
        std::vector<int> labels;
        for (int i = 0; i < 400; ++i) {
            std::vector<double> row{uniform(rng), uniform(rng), uniform(rng)};
            // Every seventh row loses one value, and the column rotates with i: row 0 loses column
            // 0, row 7 column 1, row 14 column 2.
            if (withMissing && i % 7 == 0) row[size_t(i % 3)] = std::nan("");
            // The label is taken after the value was blanked. A NaN in column 0 or 1 makes the sum
            // NaN and the comparison false, so such a row is labelled 0; a NaN in column 2 leaves
            // the label to the other two.
            labels.push_back(row[0] + 0.5 * row[1] > 0 ? 1 : 0);
            rows.push_back(row);
        }
        const auto forest = testforest::train(rows, labels, 30, 6);
        auto d = description(testforest::yaml(forest));
        // The list must name as many features as the forest takes, here three, in the order of the
        // row's columns.
        for (const char* c : {"SNP", "INDEL"}) d["Models"][c]["Features"] = "DP,TLOD,NLOD";
        TNModel model(&sources);
        model.buildFromDescription(d.dump());
        std::vector<float> sample;
        for (int i = 0; i < 300; ++i) {
            std::vector<double> row{uniform(rng), uniform(rng), uniform(rng)};
            // Samples have gaps in both rounds, so a forest trained on complete rows is also asked
            // about missing values. Here every fourth sample loses one: sample 4 loses column 1,
            // sample 8 column 2.
            if (i % 4 == 0) row[size_t(i % 3)] = std::nan("");
            // The two sides mark a gap differently: the model takes NaN, the library its own
            // missing value. The same row is therefore converted for the library and passed
            // unchanged to the model.
            std::vector<float> x;
            for (double v : row)
                x.push_back(std::isnan(v) ? cv::ml::TrainData::missingValue() : float(v));
            cv::Mat votes;
            // For one sample the library returns two rows: the class labels in row 0 and the
            // number of trees voting for each in row 1.
            forest->getVotes(cv::Mat(1, 3, CV_32F, x.data()), votes, 0);
            double positive = 0, total = 0;
            for (int j = 0; j < votes.cols; ++j) {
                total += votes.at<int>(1, j);
                // The positive column is found by its label, not by its position. If no column is
                // labelled 1, positive stays 0 and so does the share.
                if (votes.at<int>(0, j) == 1) positive = votes.at<int>(1, j);
            }
            // The comparison is exact, with no tolerance: both sides must come to the same
            // quotient of whole tree counts, such as 18/30. Both classes hold the same forest, so
            // asking for class 0 is enough.
            EXPECT_EQ(model.probability(0, row, sample), positive / total)
                << withMissing << " " << i;
        }
    }
}

TEST(TNModel, CutoffIsStrict) {
    const VCFHeader header = makeHeader();
    std::vector<ModelSource> sources{{&header}};
    auto d = description(dpForest());
    // A score has to exceed the cutoff, not just reach it. With p = 1, cutoff 1.0 rejects the
    // record and 0.99 lets it pass. The input's FILTER is a dot, so the second case also shows
    // that an accepted record without filters is written as PASS.
    for (const auto& [cutoff, filter] : {std::pair{1.0, "MLrejected"}, std::pair{0.99, "PASS"}}) {
        // Only the SNP cutoff is changed, because the scored record, A to G, is of that class.
        d["Models"]["SNP"]["cutoff"] = cutoff;
        TNModel model(&sources);
        model.buildFromDescription(d.dump());
        // Every tree says yes: p is exactly 1.
        EXPECT_EQ(score(model, "1\t5\t.\tA\tG\t9\t.\tDP=20").filters, filter) << cutoff;
    }
}

TEST(TNModel, DescriptionVariantsAndErrors) {
    const VCFHeader header = makeHeader();
    const std::string forest = dpForest();
    auto d = description(forest);

    // ModelType names the member that holds the forest; its absence means "RF".
    d["Models"]["SNP"].erase("ModelType");
    // The forest moves to a member called "Other" and "RF" is erased, so the build can succeed
    // only by following ModelType.
    d["Models"]["INDEL"]["ModelType"] = "Other";
    d["Models"]["INDEL"]["Other"] = forest;
    d["Models"]["INDEL"].erase("RF");
    // A class without features takes the top-level list.
    d["Models"]["INDEL"].erase("Features");
    // One name suffices for the INDEL forest, which takes one feature. SNP keeps its own list, so
    // both ways of finding the features are used in one build.
    d["Features"] = "TLOD";
    EXPECT_EQ(buildError(d, header), "built");

    // The size check comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the tail.
    const auto endsWith = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Starts from d, whose INDEL class has no list of its own. Without the top-level list there is
    // nothing to fall back on, and the lookup yields null.
    auto noFeatures = d;
    noFeatures.erase("Features");
    EXPECT_NE(buildError(noFeatures, header).find("type must be string, but is null"),
              std::string::npos);
    // The cutoff has no default: a class without one fails the build.
    auto noCutoff = description(forest);
    noCutoff["Models"]["SNP"].erase("cutoff");
    EXPECT_NE(buildError(noCutoff, header).find("type must be number, but is null"),
              std::string::npos);
    auto badModels = description(forest);
    badModels["Models"] = nlohmann::json::array();
    EXPECT_NE(buildError(badModels, header).find("cannot use operator[] with"), std::string::npos);
    auto unknown = description(forest);
    // The forest set beside it is usable and takes one feature, so the unknown name is the only
    // thing that can fail this build.
    unknown["Models"]["INDEL"]["Features"] = "NOPE";
    unknown["Models"]["INDEL"]["RF"] = dpForest();
    EXPECT_TRUE(endsWith(buildError(unknown, header),
                         "Unknown info field NOPE. Please use Plenarix Corsinth tumor/normal vcf "
                         "as input."))
        << buildError(unknown, header);
    // The forest must take as many features as the class lists.
    auto twoFeatures = description(forest);
    twoFeatures["Models"]["SNP"]["Features"] = "DP,TLOD";
    EXPECT_NE(buildError(twoFeatures, header).find("takes 1 features but lists 2"),
              std::string::npos);
    // Forests that are not one, or whose splits name a feature it does not take.
    const std::string unusable = "holds no usable random-forest classifier";
    auto notForest = description(forest);
    // Well-formed YAML with no forest in it, so the refusal comes from the content and not from
    // the syntax.
    notForest["Models"]["SNP"]["RF"] = "%YAML:1.0\nmy_model: 3\n";
    EXPECT_NE(buildError(notForest, header).find(unusable), std::string::npos);
    std::string hostile = forest;
    // The position is asserted before it is used, since replace with npos would throw and end the
    // test with an unrelated message.
    const size_t var = hostile.find("var:0");
    ASSERT_NE(var, std::string::npos);
    // The forest takes one feature, so 0 is the only valid index and 1 is the first one out of
    // range.
    hostile.replace(var, 5, "var:1");
    auto badSplit = description(forest);
    badSplit["Models"]["SNP"]["RF"] = hostile;
    EXPECT_NE(buildError(badSplit, header).find(unusable), std::string::npos);
    // The position still fits, because the previous replacement was as long as the text it
    // replaced. This covers the other end of the range, a negative index.
    hostile.replace(var, 5, "var:-1");
    badSplit["Models"]["SNP"]["RF"] = hostile;
    EXPECT_NE(buildError(badSplit, header).find(unusable), std::string::npos);
    // Texts the library's reader crashes or hangs on: an older format without
    // its tables, and a root that is a sequence.
    std::string older = forest;
    // Works on a fresh copy of the forest, without the split edits above, so only the format
    // number and the removed table differ.
    older.replace(older.find("format: 3"), 9, "format: 2");
    const size_t varIdx = older.find("   var_idx:");
    // Erases through the newline, so that no blank line is left in the middle of the YAML.
    older.erase(varIdx, older.find('\n', varIdx) + 1 - varIdx);
    for (const std::string& text :
         {older, std::string("%YAML:1.0\n   - 1\n  0   -\n      b: 1\n")}) {
        auto damaged = description(forest);
        damaged["Models"]["SNP"]["RF"] = text;
        EXPECT_NE(buildError(damaged, header).find(unusable), std::string::npos) << text;
    }
    try {
        std::vector<ModelSource> sources{{&header}};
        TNModel model(&sources);
        model.buildFromDescription("{not json");
        ADD_FAILURE();
    } catch (const std::exception& e) {  // the JSON library's parse error
        EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos);
    }
}

// Loading names the model file in every failure of opening or reading its
// description; a description nested deeper than any model is refused as it
// is parsed.
TEST(TNModel, LoadFailuresNameTheFile) {
    const VCFHeader header = makeHeader();
    std::vector<ModelSource> sources{{&header}};
    testsupport::TempDir dir;
    const std::string path = dir.file("m.model");
    // Each call makes a new model and reads whatever is at path at that moment, so nothing carries
    // over from the previous case.
    const auto loadError = [&] {
        TNModel model(&sources);
        return testsupport::errorOf([&] { model.load(path); });
    };
    // A case sets either file or description. The message is matched as a part of the error, so it
    // can stop where the JSON library's own wording begins to vary.
    struct Case {
        const char* what;
        std::string file;  // written raw; empty: a description sealed instead
        std::string description;
        std::string message;
    };
    nlohmann::json deep = description(dpForest());
    nlohmann::json nested = nlohmann::json::array();
    // json::array is spelled out because braces around a single json value may copy it instead of
    // wrapping it. A hundred wraps, the innermost array and the enclosing object make 102 levels,
    // well past the limit of 64.
    for (int i = 0; i < 100; ++i) nested = nlohmann::json::array({nested});
    // Everything else in this description is usable, so the depth alone causes the refusal.
    deep["x"] = nested;
    // An array of 100,001 empty objects: read in time linear in its size,
    // then refused by its count.
    std::string many = "[";
    for (int i = 0; i <= 100000; ++i) many += i ? ",{}" : "{}";
    many += "]";
    const Case cases[] = {
        {"not sealed", "##Created on 2020-1-1 by Plenarix Inc \nAAAA\n", "",
         "Cannot open the model file " + path + ": EVP SealInit failed in decryption"},
        {"not JSON", "", "{not json",
         "The model file " + path +
             " holds no usable model description: [json.exception.parse_error"},
        {"no forest", "", R"({"Models": {"SNP": {"cutoff": 0.5, "RF": "x", "Features": "DP"}}})",
         "The model file " + path +
             " holds no usable model description: The model of class SNP "
             "holds no usable random-forest classifier"},
        {"nested", "", deep.dump(),
         "The model file " + path +
             " holds no usable model description: The model description "
             "nests deeper than 64 levels: it is no model"},
        {"many values", "", many,
         "The model file " + path +
             " holds no usable model description: The model description "
             "holds more than 100000 values: it is no model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file.empty()) {
            // The sealed file has to be committed before it stands under path for loadError to
            // read; the raw case writes to path directly.
            writeModelFile(path, c.description);
            testsupport::commitOutputs();
        } else {
            testsupport::writeFile(path, c.file);
        }
        const std::string what = loadError();
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
    // Brackets and separators inside texts are no values.
    nlohmann::json noted = description(dpForest());
    // If counted as structure, the 200,000 commas would pass the limit of 100,000 values and the
    // 100 brackets the limit of 64 levels. The quote is escaped by dump, so a scan that took it
    // for the end of the text would go on to see the brace as structure.
    noted["note"] = std::string(200000, ',') + std::string(100, '[') + "\"{";
    writeModelFile(path, noted.dump());
    testsupport::commitOutputs();
    EXPECT_EQ(loadError(), "(no error)");
}

TEST(TNModelApply, SummaryAfterMerging) {
    const VCFHeader header = makeHeader();
    std::vector<ModelSource> sources{{&header}};
    TNModel model(&sources);
    TNModelApply apply(&sources, &model);
    EXPECT_EQ(apply.summary(),
              "Total predicted positive cases: 0, out of total 0 records. The rate is 0.000000");
    // The counts are added before the rate is taken: 3 + 1 positives out of 4 + 4 records give 4/8
    // = 0.5.
    TNModelApply::Result a, b;
    a.positives = 3;
    a.total = 4;
    b.positives = 1;
    b.total = 4;
    apply.mergeResult(&a);
    apply.mergeResult(&b);
    EXPECT_EQ(apply.summary(),
              "Total predicted positive cases: 4, out of total 8 records. The rate is 0.500000");
    // Merging a result without records differs from merging nothing: the rate becomes 0/0. Only
    // "nan" is searched for, because its sign may be printed too.
    TNModelApply empty(&sources, &model);
    TNModelApply::Result none;
    empty.mergeResult(&none);
    EXPECT_NE(empty.summary().find("nan"), std::string::npos);
}

}  // namespace
}  // namespace plx
