// Variant classes, feature-list text and the conversion of input lines.
#include "algo/varmodel/modelfeatures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {
namespace {

// Turns literal VCF lines into records and checks variant classes, feature-list splitting and
// converted values against them. The constructor parses its own copy of the text through a
// writable pointer into view, then fills record from view and the header. The buffer is declared
// first, so it is built before view and record and destroyed after them.
struct Converted {
    Converted(const VCFHeader& header, std::string text) : buffer(std::move(text)) {
        buffer.push_back('\0');
        EXPECT_EQ(parseVcfLine(view, buffer.data()), 0);
        recordFromView(view, header, record);
    }
    std::string buffer;
    VCFRecordView view;
    VCFRecord record;
};

// The order of the calls counts: the first genotype column is read as T and the second as N.
VCFHeader twoSamples() {
    VCFHeader h;
    h.addSample("T");
    h.addSample("N");
    return h;
}

TEST(ModelFeatures, VariantClassByFirstAlt) {
    // Only a one-base change gives 0; AC to GT has equal lengths and still gives 1. The first ALT
    // decides, so T,GT gives 0 and GT,T gives 1.
    const VCFHeader header = twoSamples();
    const struct {
        const char* ref;
        const char* alt;
        int expected;
    } cases[] = {{"A", "G", 0}, {"A", "AT", 1}, {"AC", "GT", 1},
                 {"A", ".", 1}, {"A", "T,GT", 0}, {"A", "GT,T", 1}};
    for (const auto& c : cases) {
        Converted r(header, std::string("1\t10\t.\t") + c.ref + "\t" + c.alt + "\t5\tPASS\t.");
        EXPECT_EQ(variantClassIndex(r.record), c.expected) << c.ref << " " << c.alt;
    }
}

TEST(ModelFeatures, SplitFeatureList) {
    EXPECT_EQ(splitFeatureList("a,b"), (std::vector<std::string>{"a", "b"}));
    // An empty name between commas is kept, while a trailing comma adds none.
    EXPECT_EQ(splitFeatureList("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(splitFeatureList("a,b,"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(splitFeatureList("").empty());
}

TEST(ModelFeatures, ConversionKeepsValuesAsWritten) {
    const VCFHeader header = twoSamples();
    Converted r(header,
                "2\t7\trs1\tA\tC,<DEL>\t.\tq10;lowDP\tDB;DP=7;AF=0.1,0.2;X=;DP=8\t"
                "GT:AD\t0/1:3,4:extra\t0/0:5,0\t1/1:9,9");
    EXPECT_EQ(r.record.chrom, "2");
    // POS 7 is stored zero-based as 6.
    EXPECT_EQ(r.record.pos, 6u);
    EXPECT_EQ(r.record.id, "rs1");
    EXPECT_EQ(r.record.qual, 0);  // "." reads 0
    EXPECT_EQ(r.record.filters, (std::vector<std::string>{"q10", "lowDP"}));
    ASSERT_EQ(r.record.alts.size(), 2u);
    EXPECT_EQ(std::string(r.record.alts[1].bases, size_t(r.record.alts[1].length)), "<DEL>");
    EXPECT_TRUE(r.record.info.count("DB") && r.record.info.at("DB").empty());
    // With nothing after it, the equals sign stays part of the key.
    EXPECT_TRUE(r.record.info.count("X=") && r.record.info.at("X=").empty());
    // DP occurs twice, as 7 and 8; the later value wins.
    EXPECT_EQ(r.record.getInfo("DP"), (std::vector<std::string>{"8"}));
    EXPECT_EQ(r.record.getInfo("AF"), (std::vector<std::string>{"0.1", "0.2"}));
    // FORMAT names two fields, so the third one, "extra", is ignored.
    EXPECT_EQ(r.record.getFormat("T", "AD"), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(r.record.getFormat("N", "AD"), (std::vector<std::string>{"5", "0"}));
    EXPECT_EQ(r.record.formats.size(), 2u);  // the third column has no sample

    Converted pass(header, "1\t10\t.\tA\tG\t5\tPASS\t.");
    EXPECT_TRUE(pass.record.filters.empty());
    EXPECT_TRUE(pass.record.info.empty());
}

}  // namespace
}  // namespace plx
