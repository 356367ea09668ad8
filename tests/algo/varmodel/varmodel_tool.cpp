// Test-only companion of the variant model's script tests:
//   eval <plain.vcf> <expressions.txt>   one line per expression: "ERR\t<message>" or
//                                        "OK" and per record "<view value>|<record value>"
//   open <model file>                     prints the model's opened description
//   train <rows.tsv> <out prefix> [trees depth]
//                                        trains one small forest per class from rows
//                                        ("#SNP\t<features>", "#INDEL\t<features>", then
//                                        "<class>\t<label>\t<values...>"), writes
//                                        <prefix>.json (the description), <prefix>.model
//                                        (sealed) and <prefix>.probs (one probability per row,
//                                        by walking the trees)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "algo/varmodel/modelfeatures.h"
#include "algo/varmodel/modelseal.h"
#include "algo/varmodel/varexpr.h"
#include "base/cleanup.h"
#include "forestfixture.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfcache.h"
#include "support/runcommit.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

using namespace plx;

namespace {

// Seventeen significant digits are enough for a double to survive the trip to text and back, so a
// script can compare printed values exactly. The longest such text is about 24 characters, well
// within the buffer.
std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Reads the same path twice: the header through an IOHandle, then the record lines as plain text.
// Returns 2 when the file cannot be opened or a line does not parse, whereas a failing expression
// costs only its own output line.
int evalCommand(const std::string& vcf, const std::string& expressions) {
    VCFHeader header;
    {
        std::unique_ptr<IOHandle> handle = openIOHandle(vcf.c_str(), "r");
        if (!handle) return 2;
        header.read(handle.get());
    }
    std::vector<std::string> lines;
    std::ifstream in(vcf);
    for (std::string line; std::getline(in, line);) {
        // The added '\0' ends the line inside the string's own size, since parseVcfLine gets a
        // bare pointer and no length. All lines are collected before the first parse, so the
        // buffers handed to it no longer move.
        if (!line.empty() && line[0] != '#') lines.push_back(line + '\0');
    }
    std::vector<VCFRecordView> views(lines.size());
    std::vector<VCFRecord> records(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (parseVcfLine(views[i], lines[i].data()) != 0) return 2;
        recordFromView(views[i], header, records[i]);
    }
    std::ifstream texts(expressions);
    // Blank lines are not skipped: an empty text is compiled as well and gives its own ERR line,
    // which keeps output line n matched to expression n.
    for (std::string text; std::getline(texts, text);) {
        try {
            VariantExpression e(header, {text});
            // Written only after the constructor has returned, so an expression that fails to
            // compile yields a line that starts with ERR.
            std::cout << "OK";
            std::vector<double> a, b;
            for (size_t i = 0; i < lines.size(); ++i) {
                e.evaluator()->evaluate(&views[i], &a);
                e.evaluator()->evaluate(&records[i], &b);
                std::cout << '\t' << number(a[0]) << '|' << number(b[0]);
            }
            std::cout << '\n';
        } catch (const std::exception& err) {
            std::cout << "ERR\t" << err.what() << '\n';
        }
    }
    return 0;
}

// Takes what is left of the line once the caller has read class and label. strtod turns "nan" into
// NaN and an empty field into 0, so "1", "", "3" between tabs gives 1, 0, 3.
std::vector<double> parseRow(std::istringstream& fields) {
    std::vector<double> row;
    for (std::string f; std::getline(fields, f, '\t');) row.push_back(std::strtod(f.c_str(), nullptr));
    return row;
}

// Splits the rows by class, trains one forest for each, and puts both into a single description.
// The class number in a row is used directly as an array index, so it must lie in
// 0..kVariantClassCount-1.
int trainCommand(const std::string& rowsPath, const std::string& prefix, int trees, int depth) {
    std::ifstream in(rowsPath);
    std::string features[kVariantClassCount];
    std::vector<std::vector<double>> rows[kVariantClassCount];
    std::vector<int> labels[kVariantClassCount];
    // Remembers the input order as (class, index within class), because training regroups the
    // rows. Rows of classes 0, 1, 0 give (0,0), (1,0), (0,1).
    std::vector<std::pair<int, size_t>> order;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string first;
        std::getline(fields, first, '\t');
        if (first[0] == '#') {
            std::string text;
            // Without a delimiter this takes the whole rest of the line, so the tabs between
            // feature names stay in the text.
            std::getline(fields, text);
            features[first == "#SNP" ? 0 : 1] = text;
            continue;
        }
        const int c = std::stoi(first);
        std::string label;
        std::getline(fields, label, '\t');
        // Must come before the push_back into rows: the size at this point is the index the new
        // row will get.
        order.emplace_back(c, rows[c].size());
        labels[c].push_back(std::stoi(label));
        rows[c].push_back(parseRow(fields));
    }
    nlohmann::json description;
    cv::Ptr<cv::ml::RTrees> forests[kVariantClassCount];
    std::vector<float> subst[kVariantClassCount];
    for (int c = 0; c < kVariantClassCount; ++c) {
        forests[c] = testforest::train(rows[c], labels[c], trees, depth);
        auto& node = description["Models"][kVariantClassNames[c]];
        node["cutoff"] = 0.5;
        node["ModelType"] = "RF";
        node["RF"] = testforest::yaml(forests[c]);
        // Derived from the YAML text stored in the description, so the walk below uses the
        // substitutes of the very model that is written.
        subst[c] = testforest::missingSubstitutes(node["RF"].get<std::string>());
        node["Features"] = features[c];
    }
    const std::string text = description.dump();
    // The temporary stream is closed at the end of the statement, so the description is on disk
    // before the model file is written from the same text.
    std::ofstream(prefix + ".json") << text;
    writeModelFile(prefix + ".model", text);
    // The end of the run: the model file takes its name.
    if (!commitRunOutputs("varmodel_tool")) return 1;
    // Opened only after the commit has succeeded; a failed commit leaves no new probabilities
    // behind.
    std::ofstream probs(prefix + ".probs");
    for (const auto& [c, i] : order) {
        probs << number(testforest::walkProbability(forests[c], subst[c], rows[c][i])) << '\n';
    }
    return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 for an exception or a failed commit, 2 for wrong usage or eval
// input that cannot be opened or parsed.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "eval" && argc == 4) return evalCommand(argv[2], argv[3]);
        if (command == "open" && argc == 3) {
            std::string text = readSealedModelFile(argv[2]);
            openModelText(text);
            // Printing comes last, so a model that fails to open puts nothing on stdout.
            std::cout << text;
            return 0;
        }
        if (command == "train" && argc == 4) return trainCommand(argv[2], argv[3], 25, 6);
        if (command == "train" && argc == 6) {
            return trainCommand(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        removeEverythingCreated();
        return 1;
    }
    std::cerr << "usage: varmodel_tool eval <vcf> <expressions> | train <rows.tsv> <prefix>\n";
    return 2;
}
