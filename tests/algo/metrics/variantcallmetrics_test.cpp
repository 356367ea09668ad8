// Variant-call metrics on hand-written VCF lines: allele classes, genotype
// classes, allele depths, what one record adds to the call-set and sample
// counts, the derived values and the printed rows.
#include "algo/metrics/variantcallmetrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "readdata/vcf/vcfcache.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// One data line parsed in place; the text lives with the view.
struct Line {
    // Copies the text because the parser is handed a writable pointer. The expectation inside
    // doesn't stop the test, so after a failed parse it goes on with whatever the view then holds.
    explicit Line(const std::string& text) : buffer(text.begin(), text.end()) {
        // The iterator range leaves out the string's own terminator. It has to be added before
        // data() is taken, since push_back may reallocate and leave an earlier pointer dangling.
        buffer.push_back('\0');
        // 0 means the line parsed. EXPECT is used because ASSERT returns from the enclosing
        // function with a value-less return, which a constructor doesn't allow.
        EXPECT_EQ(parseVcfLine(view, buffer.data()), 0) << text;
    }
    // Has to stay alive and unchanged while the view is in use, since the text is parsed in place.
    std::vector<char> buffer;
    VCFRecordView view;
};

// A line at chr1:100 with the given columns from REF on.
std::string record(const std::string& ref, const std::string& alt, const std::string& rest = "50\tPASS\t.") {
    // With the default rest this gives the eight fixed columns and no FORMAT: record("A", "G") is
    // chr1, 100, ".", A, G, 50, PASS, ".". Tests append FORMAT and samples themselves.
    return "chr1\t100\t.\t" + ref + "\t" + alt + "\t" + rest;
}

// Every count by its column or counter name; derived values left out.
std::map<std::string, double> countsOf(const VariantCallCounts& c) {
    // Integer and floating counters share one double-valued map. Small whole numbers are exact in
    // a double, so the maps can be compared with plain equality.
    return {{"TOTAL_SNPS", double(c.totalSnps)},
            {"NUM_IN_DB_SNP", double(c.numInDbSnp)},
            {"FILTERED_SNPS", double(c.filteredSnps)},
            {"TOTAL_INDELS", double(c.totalIndels)},
            {"FILTERED_INDELS", double(c.filteredIndels)},
            {"NUM_IN_DB_SNP_INDELS", double(c.numInDbSnpIndels)},
            {"TOTAL_MULTIALLELIC_SNPS", c.totalMultiallelicSnps},
            {"NUM_IN_DB_SNP_MULTIALLELIC", c.numInDbSnpMultiallelic},
            {"TOTAL_COMPLEX_INDELS", c.totalComplexIndels},
            {"NUM_IN_DB_SNP_COMPLEX_INDELS", c.numInDbSnpComplexIndels},
            {"NUM_SINGLETONS", double(c.numSingletons)},
            {"refAlleleDepth", double(c.refAlleleDepth)},
            {"altAlleleDepth", double(c.altAlleleDepth)},
            {"novelDeletions", double(c.novelDeletions)},
            {"novelInsertions", double(c.novelInsertions)},
            {"novelTransitions", double(c.novelTransitions)},
            {"novelTransversions", double(c.novelTransversions)},
            {"dbSnpDeletions", double(c.dbSnpDeletions)},
            {"dbSnpInsertions", double(c.dbSnpInsertions)},
            {"dbSnpTransitions", double(c.dbSnpTransitions)},
            {"dbSnpTransversions", double(c.dbSnpTransversions)}};
}

std::map<std::string, double> countsOf(const SampleCallCounts& c) {
    // The cast selects the overload for the shared counts. Without it the call would pick this
    // same function again and recurse without end.
    auto counts = countsOf(static_cast<const VariantCallCounts&>(c));
    counts["hetCount"] = double(c.hetCount);
    counts["homVarCount"] = double(c.homVarCount);
    return counts;
}

// The non-zero counts, for messages and comparisons.
template <class Counts>
std::map<std::string, double> nonZero(const Counts& c) {
    // The argument's static type picks the countsOf overload, so het and hom-var counts appear for
    // samples but not for the call set. Because whole maps are compared, a count that moved
    // unexpectedly fails a test just as a missing one does, and an expected {} means that nothing
    // was counted.
    std::map<std::string, double> out;
    for (const auto& [key, value] : countsOf(c)) {
        if (value != 0) out[key] = value;
    }
    return out;
}

using Expected = std::map<std::string, double>;

}  // namespace

TEST(VariantCallMetrics, ClassifiesAlleles) {
    struct Case {
        std::string ref, alt;
        // The flags of all ALT entries or-ed together: "G,AT" gives SNP and indel at once. 0 means
        // that no entry is a variant.
        int32_t classes;
        // Number of entries left in alts. A lone "." or an entry equal to REF still takes a place
        // although it sets no flag.
        size_t entries;
    } cases[] = {
        {"A", "G", kAlleleSnp, 1},
        {"A", "G,T", kAlleleSnp, 2},
        {"A", "AT", kAlleleIndel, 1},
        {"AT", "A", kAlleleIndel, 1},
        {"AT", "GC", kAlleleMnp, 1},
        {"AT", "ACG", kAlleleIndel, 1},
        {"A", "AT,ATT", kAlleleIndel, 2},
        {"A", "G,AT", kAlleleSnp | kAlleleIndel, 2},
        {"A", "<DEL>", kAlleleOther, 1},
        {"A", "G,<*>", kAlleleSnp | kAlleleOther, 2},
        {"A", "A]2:100]", kAlleleOther, 1},
        {"A", "[2:100[A", kAlleleOther, 1},
        // Single breakends are no indels, though their length differs.
        {"G", "G.", kAlleleOther, 1},
        {"G", ".G", kAlleleOther, 1},
        {"A", ".", 0, 1},
        {"A", "A", 0, 1},  // an entry equal to REF is no variant
        {"A", "<>", kAlleleIndel, 1},  // too short to be symbolic
        // An empty ALT (a missing column) is no allele.
        {"A", "", 0, 0},
    };
    // Reused over all cases, so the size check also shows that each call replaces the earlier
    // list: "A,<DEL>" expects one entry right after a case with two. The elements are views and
    // own no text, so they are looked at only while their line lives.
    std::vector<std::string_view> alts;
    for (const Case& c : cases) {
        const Line line(record(c.ref, c.alt));
        EXPECT_EQ(classifyAlleles(line.view, alts), c.classes) << c.ref << " " << c.alt;
        EXPECT_EQ(alts.size(), c.entries) << c.ref << " " << c.alt;
    }
    // A line cut after POS has empty REF and ALT columns.
    const Line cut("chr1\t100\t");
    EXPECT_EQ(classifyAlleles(cut.view, alts), 0);
}

TEST(VariantCallMetrics, ParsesGenotypesAndAlleleDepths) {
    struct Case {
        std::string format, samples;
        // One class per sample column. Two different allele numbers make a het even when neither
        // is the reference, as in 1/2; two equal non-zero ones, as in 2/2, make a hom-var.
        std::vector<GenotypeClass> genotypes;
        // One list per sample column, where an empty list means no depths, unlike a list holding
        // zeros. Depths don't simply follow the genotype class: "./.:3,4" gives none, while
        // "./1:1,2", also a no-call, keeps 1 and 2.
        std::vector<std::vector<int32_t>> depths;
    } cases[] = {
        {"GT:AD", "0/0:5,0\t0|1:3,4\t1/1:0,7", {kHomRef, kHet, kHomVar}, {{5, 0}, {3, 4}, {0, 7}}},
        // Only the first two allele numbers count; haploid calls are no calls.
        {"GT", "1/2\t0/1/2\t1\t2/2", {kHet, kHet, kNoCall, kHomVar}, {{}, {}, {}, {}}},
        {"GT:AD", "./.:3,4\t.|.\t./1:1,2\t1/.:1,2\t:1,1", {kNoCall, kNoCall, kNoCall, kNoCall, kNoCall},
         {{}, {}, {1, 2}, {1, 2}, {1, 1}}},
        // AD found by exact key anywhere in FORMAT; a dot reads 0; missing or
        // empty values give no depths.
        {"GT:ADX:AD", "0/1:9:.,5\t0/1:9\t0/1:9:\t0/1:9:12", {kHet, kHet, kHet, kHet}, {{0, 5}, {}, {}, {12}}},
        {"GT:DP", "0/1:4", {kHet}, {{}}},
        // A sites-only line: one empty column.
        {"", "", {kNoCall}, {{}}},
    };
    // Both vectors carry over from case to case, so the comparisons also fail if a parser appends
    // to old results instead of replacing them.
    std::vector<GenotypeClass> genotypes;
    std::vector<std::vector<int32_t>> depths;
    for (const Case& c : cases) {
        // An empty format must add no tabs at all. Appending the empty strings would still create
        // a FORMAT and a sample column, and the line would no longer be sites-only.
        const std::string text = c.format.empty() ? record("A", "G")
                                                  : record("A", "G") + "\t" + c.format + "\t" + c.samples;
        const Line line(text);
        parseGenotypes(line.view, genotypes);
        EXPECT_EQ(genotypes, c.genotypes) << c.samples;
        parseAlleleDepths(line.view, depths);
        EXPECT_EQ(depths, c.depths) << c.format << " " << c.samples;
    }
}

// What one record adds, for the call set and for each of two samples.
TEST(VariantCallMetrics, CountsOneRecord) {
    struct Case {
        std::string what;
        std::string line;  // from REF on; FORMAT GT:AD and two samples follow
        // Stand for the result of the dbSNP lookup, one flag per variant type. The record's own
        // class decides which one matters: a deletion with only the SNP flag set stays novel.
        bool inDbSnpSnp, inDbSnpIndel;
        // The summary takes a record once, however many samples carry it, while each sample takes
        // it only if it carries a variant. Depths in the summary are the sums over het samples:
        // with 1/1:0,6 and 0/1:2,2 only 2 and 2 are added. A singleton needs a single het carrier;
        // a lone 1/1, as in the "first bases differ" case, is none.
        Expected summary, first, second;
    } cases[] = {
        {"novel het/hom-ref transition", "A\tG\t50\tPASS\t.\tGT:AD\t0/1:3,4\t0/0:9,0", false, false,
         {{"TOTAL_SNPS", 1}, {"novelTransitions", 1}, {"NUM_SINGLETONS", 1}, {"refAlleleDepth", 3}, {"altAlleleDepth", 4}},
         {{"TOTAL_SNPS", 1}, {"novelTransitions", 1}, {"NUM_SINGLETONS", 1}, {"refAlleleDepth", 3}, {"altAlleleDepth", 4},
          {"hetCount", 1}},
         {}},
        {"known transversion, FILTER dot", "C\tA\t50\t.\t.\tGT:AD\t1/1:0,6\t0/1:2,2", true, false,
         {{"TOTAL_SNPS", 1}, {"NUM_IN_DB_SNP", 1}, {"dbSnpTransversions", 1}, {"refAlleleDepth", 2}, {"altAlleleDepth", 2}},
         {{"TOTAL_SNPS", 1}, {"NUM_IN_DB_SNP", 1}, {"dbSnpTransversions", 1}, {"homVarCount", 1}},
         {{"TOTAL_SNPS", 1}, {"NUM_IN_DB_SNP", 1}, {"dbSnpTransversions", 1}, {"refAlleleDepth", 2}, {"altAlleleDepth", 2},
          {"hetCount", 1}}},
        // Bases of either case: a/g is a transition.
        {"lower-case transition", "a\tg\t50\tPASS\t.\tGT:AD\t1/1\t1/1", false, false,
         {{"TOTAL_SNPS", 1}, {"novelTransitions", 1}},
         {{"TOTAL_SNPS", 1}, {"novelTransitions", 1}, {"homVarCount", 1}},
         {{"TOTAL_SNPS", 1}, {"novelTransitions", 1}, {"homVarCount", 1}}},
        {"every sample hom-ref: nothing, not even filtered", "A\tG\t50\tLowQual\t.\tGT:AD\t0/0\t0/0", true, false,
         {}, {}, {}},
        {"a no-call among hom-refs: counted without carriers", "A\tG\t50\tPASS\t.\tGT:AD\t./.\t0/0", false, false,
         {{"TOTAL_SNPS", 1}, {"novelTransitions", 1}}, {}, {}},
        {"filtered SNP", "A\tG\t50\tLowQual\t.\tGT:AD\t0/1:3,4\t0/0", false, false,
         {{"FILTERED_SNPS", 1}}, {{"FILTERED_SNPS", 1}}, {}},
        {"empty FILTER is filtered", "A\tT\t50\t\t.\tGT:AD\t0/0\t1/1", false, false,
         {{"FILTERED_SNPS", 1}}, {}, {{"FILTERED_SNPS", 1}}},
        {"filtered multi-allelic SNP", "A\tG,T\t50\tq10\t.\tGT:AD\t1/2\t0/0", false, false,
         {{"FILTERED_SNPS", 1}}, {{"FILTERED_SNPS", 1}}, {}},
        {"filtered deletion", "CAT\tC\t50\tLowQual\t.\tGT:AD\t0/1\t1/1", false, true,
         {{"FILTERED_INDELS", 1}}, {{"FILTERED_INDELS", 1}}, {{"FILTERED_INDELS", 1}}},
        {"filtered MNP: nothing", "AT\tGC\t50\tLowQual\t.\tGT:AD\t0/1\t0/0", false, false, {}, {}, {}},
        {"multi-allelic SNP in dbSNP", "A\tG,T\t50\tPASS\t.\tGT:AD\t1/2:1,2,3\t0/1:4,5,0", true, false,
         {{"TOTAL_MULTIALLELIC_SNPS", 1}, {"NUM_IN_DB_SNP_MULTIALLELIC", 1}},
         {{"TOTAL_MULTIALLELIC_SNPS", 1}, {"NUM_IN_DB_SNP_MULTIALLELIC", 1}, {"hetCount", 1}},
         {{"TOTAL_MULTIALLELIC_SNPS", 1}, {"NUM_IN_DB_SNP_MULTIALLELIC", 1}, {"hetCount", 1}}},
        {"known simple insertion", "A\tAT\t50\tPASS\t.\tGT:AD\t0/1\t0/0", false, true,
         {{"TOTAL_INDELS", 1}, {"NUM_IN_DB_SNP_INDELS", 1}, {"dbSnpInsertions", 1}, {"NUM_SINGLETONS", 1}},
         {{"TOTAL_INDELS", 1}, {"NUM_IN_DB_SNP_INDELS", 1}, {"dbSnpInsertions", 1}, {"NUM_SINGLETONS", 1},
          {"hetCount", 1}},
         {}},
        {"novel simple deletion, a SNP in dbSNP does not count", "AT\tA\t50\tPASS\t.\tGT:AD\t1/1\t0/1", true, false,
         {{"TOTAL_INDELS", 1}, {"novelDeletions", 1}},
         {{"TOTAL_INDELS", 1}, {"novelDeletions", 1}, {"homVarCount", 1}},
         {{"TOTAL_INDELS", 1}, {"novelDeletions", 1}, {"hetCount", 1}}},
        {"complex indel", "AT\tACG\t50\tPASS\t.\tGT:AD\t0/1\t0/0", false, true,
         {{"TOTAL_COMPLEX_INDELS", 1}, {"NUM_IN_DB_SNP_COMPLEX_INDELS", 1}, {"NUM_SINGLETONS", 1}},
         {{"TOTAL_COMPLEX_INDELS", 1}, {"NUM_IN_DB_SNP_COMPLEX_INDELS", 1}, {"NUM_SINGLETONS", 1}, {"hetCount", 1}},
         {}},
        {"two insertions: complex", "A\tAT,ATT\t50\tPASS\t.\tGT:AD\t1/2\t1/1", false, false,
         {{"TOTAL_COMPLEX_INDELS", 1}},
         {{"TOTAL_COMPLEX_INDELS", 1}, {"hetCount", 1}},
         {{"TOTAL_COMPLEX_INDELS", 1}, {"homVarCount", 1}}},
        {"first bases differ: complex", "A\tTC\t50\tPASS\t.\tGT:AD\t0/0\t1/1", false, false,
         {{"TOTAL_COMPLEX_INDELS", 1}}, {}, {{"TOTAL_COMPLEX_INDELS", 1}, {"homVarCount", 1}}},
        // Classes beyond SNP and indel count for genotypes and singletons only.
        {"MNP", "AT\tGC\t50\tPASS\t.\tGT:AD\t0/1\t0/0", false, false,
         {{"NUM_SINGLETONS", 1}}, {{"NUM_SINGLETONS", 1}, {"hetCount", 1}}, {}},
        {"symbolic deletion", "A\t<DEL>\t50\tPASS\tEND=500\tGT:AD\t1/1\t0/1", false, true,
         {}, {{"homVarCount", 1}}, {{"hetCount", 1}}},
        {"breakend", "A\tA]chr2:100]\t50\tPASS\t.\tGT:AD\t0/1\t0/0", false, false,
         {{"NUM_SINGLETONS", 1}}, {{"NUM_SINGLETONS", 1}, {"hetCount", 1}}, {}},
        {"SNP and indel alleles", "A\tG,AT\t50\tPASS\t.\tGT:AD\t1/2\t0/1", true, true,
         {}, {{"hetCount", 1}}, {{"hetCount", 1}}},
        {"ALT dot: not counted", "A\t.\t50\tPASS\t.\tGT:AD\t0/1\t1/1", false, false, {}, {}, {}},
        // Allele depths: het samples with two values only; 0/1:.,5 adds 0 and 5.
        {"depths of het samples", "G\tA\t50\tPASS\t.\tGT:AD\t0/1:.,5\t0/1:7", false, false,
         {{"TOTAL_SNPS", 1}, {"novelTransitions", 1}, {"altAlleleDepth", 5}},
         {{"TOTAL_SNPS", 1}, {"novelTransitions", 1}, {"altAlleleDepth", 5}, {"hetCount", 1}},
         {{"TOTAL_SNPS", 1}, {"novelTransitions", 1}, {"hetCount", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh counter for each case, so that the compared counts come from one record alone.
        // The arguments are the number of samples and the file name used in errors.
        VariantCallCounter counter(2, "calls.vcf");
        const Line line("chr1\t100\t.\t" + c.line);
        counter.handleRecord(line.view, c.inDbSnpSnp, c.inDbSnpIndel);
        EXPECT_EQ(nonZero(counter.summary), c.summary);
        EXPECT_EQ(nonZero(counter.samples[0]), c.first);
        EXPECT_EQ(nonZero(counter.samples[1]), c.second);
    }
}

// Sites-only records count for the call set; a record with more sample
// columns than the header has is an error naming the file and the record.
TEST(VariantCallMetrics, SampleColumnsAgainstTheHeader) {
    // With no samples there are no genotypes to be all hom-ref, so the rule that skips such
    // records must not drop these.
    VariantCallCounter sitesOnly(0, "sites.vcf");
    for (const char* text : {"chr1\t100\t.\tA\tG\t50\tPASS\t.", "chr1\t120\t.\tA\tAT\t50\t.\tDP=3",
                             "chr1\t130\t.\tA\tC\t50\tLowQual\t."}) {
        const Line line(text);
        sitesOnly.handleRecord(line.view, false, false);
    }
    // Totals over the three records: the SNP at 100 and the insertion at 120, whose FILTER dot
    // passes, are counted in full, while the LowQual one at 130 adds only to the filtered SNPs.
    EXPECT_EQ(nonZero(sitesOnly.summary),
              (Expected{{"TOTAL_SNPS", 1}, {"novelTransitions", 1}, {"TOTAL_INDELS", 1}, {"novelInsertions", 1},
                        {"FILTERED_SNPS", 1}}));

    VariantCallCounter two(2, "calls.vcf");
    // One sample column against two in the header is accepted. The one present is counted as
    // usual, and the 0/1 is still a singleton.
    const Line fewer("chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1");
    two.handleRecord(fewer.view, false, false);
    EXPECT_EQ(nonZero(two.samples[0]), (Expected{{"TOTAL_SNPS", 1}, {"novelTransitions", 1}, {"NUM_SINGLETONS", 1},
                                                 {"hetCount", 1}}));
    // Uses another contig and position than the record before, so that the error can match only if
    // it names the offending record.
    const Line more("chr2\t2345\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\t1/1");
    const std::string error = testsupport::errorOf([&] { two.handleRecord(more.view, false, false); });
    EXPECT_NE(error.find("calls.vcf"), std::string::npos) << error;
    EXPECT_NE(error.find("chr2:2345"), std::string::npos) << error;
    EXPECT_NE(error.find("3 sample columns"), std::string::npos) << error;
    // The limit holds for a header without samples too, where a single sample column would already
    // be too many.
    const Line extra("chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\t0/0\t1/1");
    EXPECT_THROW(sitesOnly.handleRecord(extra.view, false, false), std::runtime_error);
}

TEST(VariantCallMetrics, DerivesAndPrintsRows) {
    SampleCallCounts c;
    c.totalSnps = 3;
    c.numInDbSnp = 1;
    c.dbSnpTransitions = 5;
    c.dbSnpTransversions = 2;
    c.totalIndels = 4;
    c.numInDbSnpIndels = 3;
    c.novelInsertions = 1;  // no novel deletions: the ratio stays 0
    c.dbSnpInsertions = 2;
    c.dbSnpDeletions = 1;
    // Large enough to show the number format: doubled to 2000000 it prints as 2e+06, with the six
    // significant digits of a floating value.
    c.totalMultiallelicSnps = 1000000;
    c.totalComplexIndels = 2;
    c.refAlleleDepth = 1;
    c.altAlleleDepth = 2;
    c.numSingletons = 7;
    c.hetCount = 5;
    c.homVarCount = 2;
    // Merging an equal copy doubles each raw count, which makes the expected values easy to
    // derive.
    SampleCallCounts other = c;
    c.merge(other);
    // Has to follow the merge, as the derived values are worked out from the summed counts: novel
    // SNPs are 6 - 2 = 4 and novel indels 8 - 6 = 2.
    c.finalize();
    EXPECT_EQ(c.totalSnps, 6);
    EXPECT_EQ(c.hetCount, 10);
    EXPECT_EQ(c.novelSnps, 4);
    // Divides in float like the stored value; a double quotient of 2 / 6 would not compare equal
    // to it.
    EXPECT_EQ(c.pctDbSnp, float(2) / float(6));
    EXPECT_EQ(c.novelIndels, 2);
    // After the name comes het to hom-var, 10 / 4 = 2.5. Further on, the dbSNP transition ratio is
    // 10 / 4 = 2.5, the known indel share 6 / 8 = 0.75, the dbSNP insertion ratio 4 / 2 = 2 and
    // the reference bias 2 / (2 + 4) = 0.333333. The row ends in a tab after the singletons.
    EXPECT_EQ(c.formatDetailRow("s1"),
              "s1\t2.5\t6\t2\t4\t0\t0.333333\t2.5\t0\t8\t2\t0\t0.75\t6\t2\t0\t2e+06\t0\t4\t0\t0.333333\t14\t");

    // With nothing counted every denominator is zero, and each ratio must print as 0 rather than
    // nan. The summary row has twenty cells, two fewer than a detail row, which starts with the
    // sample name and the het to hom-var ratio.
    VariantCallCounts empty;
    empty.finalize();
    EXPECT_EQ(empty.formatSummaryRow(), "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t");
}

}  // namespace plx
