// The expression language: values on both evaluation paths for one record,
// the parse errors and every binding message.
#include "algo/varmodel/varexpr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/varmodel/modelfeatures.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

VCFHeader varexprMakeHeader() {
    VCFHeader h;
    h.addInfo("DP", "1", "Integer", "\"d\"");
    h.addInfo("TLOD", "1", "Float", "\"t\"");
    h.addInfo("AF", "A", "Float", "\"a\"");
    h.addInfo("AD", "R", "Integer", "\"a\"");
    h.addInfo("PAIR", "2", "Integer", "\"p\"");
    h.addInfo("DB", "0", "Flag", "\"f\"");
    h.addInfo("NAME", "1", "String", "\"s\"");
    h.addFormat("AD", "R", "Integer", "\"a\"");
    h.addFormat("DP", "1", "Integer", "\"d\"");
    h.addFormat("GT", "1", "String", "\"g\"");
    h.addSample("TUMOR");
    h.addSample("NORMAL");
    return h;
}

// One line parsed in place, and its converted record.
struct Line {
    explicit Line(const VCFHeader& header, std::string text) : buffer(std::move(text)) {
        buffer.push_back('\0');
        EXPECT_EQ(parseVcfLine(view, buffer.data()), 0);
        recordFromView(view, header, record);
    }
    std::string buffer;
    VCFRecordView view;
    VCFRecord record;
};

const char kLine[] =
    "1\t100\t.\tA\tG\t.\tPASS\tDP=9;TLOD=2.5;AF=.;AD=3,4;DB;PAIR=5,6;DP=10\t"
    "GT:AD:DP\t0/1:7,8:15:99\t0/0:1,2:3";

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(VariantExpression, ValuesAgreeOnBothPaths) {
    struct Case {
        const char* text;
        double view;
        double record;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"DP", 10, 10},  // the later DP entry wins
        {"DP+1", 11, 11},
        {"AF[1]", kNaN, kNaN},
        {"AF", 0, 0},
        {"AD", 7, 7},
        {"AD[1]", 4, 4},
        {"AD[2]", kNaN, kNaN},
        {"PAIR[1]", 6, 6},
        {"AD<0>[1]-AD<1>[1]", 6, 6},
        {"AD<1>", 3, 3},
        {"DP<0>", 15, 15},  // the extra value 99 has no key
        {"TLOD/(DP+1)", 2.5 / 11, 2.5 / 11},
        {"TLOD/0", 0.5, 0.5},
        {"0/0", 0.5, 0.5},
        {"nan/0", 0.5, 0.5},
        {"1/-0", 0.5, 0.5},
        {"1/nan", kNaN, kNaN},
        {"-1", -1, -1},
        {"- 1", -1, -1},
        {"-(1)", -1, -1},
        {"--1", 1, 1},
        {"2*-3", -6, -6},
        {"2-1-1", 0, 0},
        {"8/2/2", 2, 2},
        {"1+2*3", 7, 7},
        {"(1+2)*3", 9, 9},
        {" \t7 %\n4 ", 3, 3},
        {"-7%4", -3, -3},
        {"7%-4", 3, 3},
        {"7.5%2", 1.5, 1.5},
        {"5%0", 0.5, 0.5},
        {"nan%2", kNaN, kNaN},
        {"inf", inf, inf},
        {"-INFINITY", -inf, -inf},
        {".5+5.+1e1+2E-1", 15.7, 15.7},
        {"+DP", 10, 10},
        {"QUAL", 0, 0},
        {"QUAL[3]", 0, 0},
        {"_x_", kNaN, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        VCFHeader h = varexprMakeHeader();
        h.addInfo("_x_", "1", "Float", "\"x\"");
        Line l(h, kLine);
        VariantExpression e(h, {text});
        std::vector<double> out;
        EXPECT_TRUE(e.evaluator()->evaluate(&l.view, &out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(std::fabs(out[0] - c.view) < 1e-12 || same(out[0], c.view)) << out[0];
        EXPECT_TRUE(e.evaluator()->evaluate(&l.record, &out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(std::fabs(out[0] - c.record) < 1e-12 || same(out[0], c.record)) << out[0];
    }
}

// An empty value, or an empty last piece, at the end of a sample column
// that another column follows: the line path reads no further than the
// piece, as the record path reads the piece alone.
TEST(VariantExpression, EmptyPiecesReadZeroOnBothPaths) {
    struct Case {
        const char* samples;  // FORMAT and the two sample columns
        const char* text;
        double value;
    };
    // The next column starts with a number, which the line path must not
    // take for the empty piece.
    const Case cases[] = {
        {"DP:AD\t4:3,\t7:5,6", "AD<0>", 3},    {"DP:AD\t4:3,\t7:5,6", "AD<0>[1]", 0},
        {"DP:AD\t4:3,\t7:5,6", "AD<1>[1]", 6}, {"AD:DP\t3,4:\t5,6:7", "DP<0>", 0},
        {"AD:DP\t3,4:\t5,6:7", "DP<1>", 7},    {"DP:AD\t:3,4\t7:5,6", "DP<0>", 0},
        {"DP:AD\t4:3, \t7:5,6", "AD<0>", 3},   {"DP:AD\t4: ,2\t7:5,6", "AD<0>[0]", 0},
    };
    const VCFHeader header = varexprMakeHeader();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.samples) + " " + c.text);
        Line l(header, std::string("1\t100\t.\tA\tG\t.\tPASS\tDP=9\t") + c.samples);
        VariantExpression e(header, {c.text});
        std::vector<double> out;
        e.evaluator()->evaluate(&l.view, &out);
        EXPECT_EQ(out.at(0), c.value);
        e.evaluator()->evaluate(&l.record, &out);
        EXPECT_EQ(out.at(0), c.value);
    }
}

TEST(VariantExpression, QualAndAbsentFieldsAndListOrder) {
    const VCFHeader header = varexprMakeHeader();
    // QUAL "." reads 0 on a view; a record without QUAL gives NaN.
    VCFRecord bare;
    VariantExpression q(header, {"QUAL"});
    std::vector<double> out;
    q.evaluator()->evaluate(&bare, &out);
    EXPECT_TRUE(std::isnan(out[0]));

    // Two expressions, one value slot for DP; a sites-only line's last
    // entry read in full; DP absent is NaN and so is DP+1.
    Line sites(header, "1\t5\t.\tA\tAT\t30\t.\tTLOD=12.25");
    VariantExpression two(header, {"TLOD", "TLOD*2", "DP+1", "QUAL"});
    for (bool onView : {true, false}) {
        if (onView) {
            two.evaluator()->evaluate(&sites.view, &out);
        } else {
            two.evaluator()->evaluate(&sites.record, &out);
        }
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0], 12.25);
        EXPECT_EQ(out[1], 24.5);
        EXPECT_TRUE(std::isnan(out[2]));
        EXPECT_EQ(out[3], 30);
    }
}

TEST(VariantExpression, FailuresCarryTheirMessages) {
    const VCFHeader header = varexprMakeHeader();
    struct Case {
        std::vector<std::string> texts;
        const char* message;  // the end of what()
        bool expectation;
    };
    const Case cases[] = {
        {{"DP+"}, "", true},
        {{"--DP"}, "", true},
        {{"(DP"}, "", true},
        {{"AD<"}, "", true},
        {{"AD<0"}, "", true},
        {{"AD["}, "", true},
        {{"AD[x]"}, "", true},
        {{"AD<4294967296>"}, "", true},
        {{"DP*"}, "", true},
        {{"INFOX"}, "Failed to parse expression INFOX", false},
        {{"DP DP"}, "Failed to parse expression DP DP", false},
        {{""}, "Failed to parse expression ", false},
        {{"DP)"}, "Failed to parse expression DP)", false},
        {{"1e"}, "Failed to parse expression 1e", false},
        {{"DP", "XX"}, "Unknown info field XX", false},
        {{"AD<0>[0]+ZZ<0>"}, "Unknown genotype field ZZ", false},
        {{"AD<2>"}, "Invalid sample index 2", false},
        {{"NAME"}, "Non-numeric field NAME", false},
        {{"DB"}, "Non-numeric field DB", false},
        {{"GT<0>"}, "Non-numeric field GT", false},
        {{"DP[0]"}, "Subscript for scalar field DP", false},
        {{"DP<1>[0]"}, "Subscript for scalar field DP", false},
        {{"PAIR[2]"}, "Subscript out of bound for array field PAIR", false},
        // Key order decides which of two bad references is reported:
        // no sample before a sample, then by name.
        {{"ZZ<0>+YY"}, "Unknown info field YY", false},
        {{"YB+YA"}, "Unknown info field YA", false},
        // Long texts are echoed cut, with their length.
        {{"1+" + std::string(400000, 'x') + ")"}, "xxx... (400003 characters)", false},
        {{std::string(1000, 'Z')}, "ZZZ... (1000 characters)", false},
        // Nesting deeper than the parser takes.
        {{std::string(300, '(') + "1" + std::string(300, ')')},
         "Failed to parse expression (((",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.back());
        try {
            VariantExpression e(header, c.texts);
            ADD_FAILURE() << "compiled";
        } catch (const ExpectationError& e) {
            EXPECT_TRUE(c.expectation) << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.expectation) << e.what();
            const std::string what = e.what();
            const std::string want = c.message;
            if (want.size() > 3 && want.compare(want.size() - 3, 3, "(((") == 0) {
                EXPECT_NE(what.find(want), std::string::npos) << what;
            } else {
                ASSERT_GE(what.size(), want.size()) << what;
                EXPECT_EQ(what.substr(what.size() - want.size()), want) << what;
            }
        }
    }
}

TEST(VariantExpression, DeepRightNestingEvaluates) {
    const VCFHeader header = varexprMakeHeader();
    std::string text = "1";
    for (int i = 0; i < 200; ++i) text = "1+(" + text + ")";
    VariantExpression e(header, {text});
    VCFRecord r;
    std::vector<double> out;
    e.evaluator()->evaluate(&r, &out);
    EXPECT_EQ(out[0], 201);
}

}  // namespace
}  // namespace plx
