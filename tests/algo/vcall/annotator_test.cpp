/*
 * Tests what annotators share: the registries that lead from an INFO or FORMAT name to a builder,
 * the header and INFO writers, and the free functions that judge likelihood rows and reads.
 * Builders enter the registries when they are constructed, so the two file-level ones are in place
 * before the tests look names up. An annotator comes from a builder or is made directly, then
 * receives its requested names, and must have them before its writers are called because they skip
 * other names. The read functions are checked against small hand-made alignments and likelihood
 * rows.
 */
#include "algo/vcall/annotator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "algo/annotator/annotator_count.h"
#include "readdata/reads/mergedheader.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

// A do-nothing annotator: these tests exercise only the base class.
class PlainAnnotator : public Annotator {
  public:
    PlainAnnotator(const AnnotationDef* table, bool gvcf) : Annotator(table, gvcf) {}
    void annotate(VCFRecord&, const AnnotationContext&) const override {}
    // Backs the builder's own createRawData, which the registry test expects to be non-null; the
    // built-in count annotators give null there.
    static std::unique_ptr<Annotator::RawData> createRawData(const char* key) {
        return std::make_unique<SumRawData>(key);
    }
};

// The row of kind 0 with null strings ends the table. Annotators receive a bare pointer without a
// length, so a table must have this row.
const AnnotationDef kFirstDefs[] = {
    {kAnnotationInfo, "TEST_FRAMEWORK_A", "1", "Integer", "\"first A\""},
    {kAnnotationFormat, "TEST_FRAMEWORK_F", "1", "Integer", "\"first F\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// Shares just the INFO name with the first table, so TEST_FRAMEWORK_F has to stay with the first
// builder.
const AnnotationDef kSecondDefs[] = {
    {kAnnotationInfo, "TEST_FRAMEWORK_A", "1", "Float", "\"second A\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};
// Constructed in this order: the second takes over TEST_FRAMEWORK_A.
TemplateAnnotatorBuilder<PlainAnnotator> firstBuilder(kFirstDefs);
// Has to stay below firstBuilder: namespace-scope objects of one file are constructed from top to
// bottom, and the last registration of a name wins.
TemplateAnnotatorBuilder<PlainAnnotator> secondBuilder(kSecondDefs);

TEST(AnnotatorRegistryTest, LaterBuilderReplacesEarlierUnderSameName) {
    EXPECT_EQ(findInfoAnnotator("TEST_FRAMEWORK_A"), &secondBuilder);
    EXPECT_EQ(findFormatAnnotator("TEST_FRAMEWORK_F"), &firstBuilder);
    // Each kind has its own registry; names are exact.
    EXPECT_EQ(findFormatAnnotator("TEST_FRAMEWORK_A"), nullptr);
    EXPECT_EQ(findInfoAnnotator("TEST_FRAMEWORK_F"), nullptr);
    EXPECT_EQ(findInfoAnnotator("test_framework_a"), nullptr);
    EXPECT_EQ(infoAnnotatorRegistry().at("TEST_FRAMEWORK_A"), &secondBuilder);
    EXPECT_EQ(formatAnnotatorRegistry().at("TEST_FRAMEWORK_F"), &firstBuilder);

    // The flag and the table pointer reach the new annotator unchanged, while its list of
    // requested names starts out empty and is left for the caller to fill.
    std::unique_ptr<Annotator> a = secondBuilder.create(true);
    EXPECT_TRUE(a->gvcf);
    EXPECT_EQ(a->table, kSecondDefs);
    EXPECT_TRUE(a->infoNames.empty());
    std::unique_ptr<Annotator::RawData> raw = secondBuilder.createRawData("TEST_FRAMEWORK_A");
    ASSERT_NE(raw, nullptr);
}

TEST(AnnotatorRegistryTest, BuiltInCountNamesFindTheirAnnotators) {
    enum Owner { alleleCount, gqStat, inbreeding };
    struct Case {
        const char* name;
        Owner owner;
        const char* number;
        const char* type;
    };
    const Case cases[] = {
        {"AN", alleleCount, "1", "Integer"},
        {"AC", alleleCount, "A", "Integer"},
        {"AF", alleleCount, "A", "Float"},
        {"MLEAC", alleleCount, "A", "Integer"},
        {"MLEAF", alleleCount, "A", "Float"},
        {"CCC", gqStat, "1", "Integer"},
        {"NCC", gqStat, "1", "Integer"},
        {"GQ_MEAN", gqStat, "1", "Float"},
        {"GQ_STDDEV", gqStat, "1", "Float"},
        {"InbreedingCoeff", inbreeding, "1", "Float"},
        {"AS_InbreedingCoeff", inbreeding, "A", "Float"},
        {"ExcessHet", inbreeding, "1", "Float"},
    };
    for (const Case& c : cases) {
        AnnotatorBuilder* b = findInfoAnnotator(c.name);
        ASSERT_NE(b, nullptr) << c.name;
        EXPECT_EQ(findFormatAnnotator(c.name), nullptr) << c.name;
        EXPECT_EQ(b->createRawData(c.name), nullptr) << c.name;
        // Inbreeding rows are created with the gvcf flag set and the others without, so both
        // values pass through create.
        std::unique_ptr<Annotator> a = b->create(c.owner == inbreeding);
        // The builder hands back a base pointer, so the concrete class can only be told by a cast
        // at run time.
        const bool rightClass =
            c.owner == alleleCount ? dynamic_cast<AlleleCountAnnotator*>(a.get()) != nullptr
            : c.owner == gqStat    ? dynamic_cast<GQStatAnnotator*>(a.get()) != nullptr
                                   : dynamic_cast<InbreedingAnnotator*>(a.get()) != nullptr;
        EXPECT_TRUE(rightClass) << c.name;

        // Only the requested name of the table gets a header line.
        a->infoNames = {c.name};
        VCFHeader header;
        a->addHeaderLines(header);
        const char *number, *type, *description;
        // Stops the test on failure, because the three pointers have no initial value and the
        // checks below read through them.
        ASSERT_TRUE(header.getInfo(c.name, number, type, description)) << c.name;
        EXPECT_STREQ(number, c.number) << c.name;
        EXPECT_STREQ(type, c.type) << c.name;
        // The quotes are part of the stored description, not added on output.
        EXPECT_EQ(description[0], '"') << c.name;
        EXPECT_EQ(header.sections.at("INFO").size(), 1u) << c.name;
    }
    std::unique_ptr<Annotator> a = findInfoAnnotator("AF")->create(false);
    a->infoNames = {"AF"};
    VCFHeader header;
    a->addHeaderLines(header);
    const char *number, *type, *description;
    ASSERT_TRUE(header.getInfo("AF", number, type, description));
    EXPECT_STREQ(description,
                 "\"Allele frequency, for each ALT allele, in the same order as listed\"");
}

const AnnotationDef kCoverageLikeDefs[] = {
    {kAnnotationInfo, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {kAnnotationInfo, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {kAnnotationFormat, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Three fates are checked. DP is in the table and requested, so the table's text replaces the
// inherited one. RAW_MQ and MIN_DP are in the table but not requested, so their inherited lines
// go. OTHER and GT are unknown to the table and stay as they were.
TEST(AnnotatorBaseTest, HeaderLinesDropInheritedDefinitionsOfUnrequestedNames) {
    VCFHeader header;
    header.addInfo("RAW_MQ", "1", "Float", "\"inherited\"");
    header.addInfo("DP", "1", "Integer", "\"inherited depth\"");
    header.addInfo("OTHER", "1", "Integer", "\"kept\"");
    header.addFormat("MIN_DP", "1", "Integer", "\"inherited\"");
    header.addFormat("GT", "1", "String", "\"Genotype\"");

    PlainAnnotator a(kCoverageLikeDefs, false);
    a.infoNames = {"DP"};
    a.addHeaderLines(header);

    const char *number, *type, *description;
    EXPECT_FALSE(header.getInfo("RAW_MQ", number, type, description));
    ASSERT_TRUE(header.getInfo("DP", number, type, description));
    EXPECT_STREQ(description, "\"Combined depth across samples\"");
    ASSERT_TRUE(header.getInfo("OTHER", number, type, description));
    EXPECT_STREQ(description, "\"kept\"");
    EXPECT_FALSE(header.getFormat("MIN_DP", number, type, description));
    EXPECT_TRUE(header.getFormat("GT", number, type, description));

    // A FORMAT name goes to the FORMAT section only.
    a.formatNames = {"MIN_DP"};
    // The first call removed MIN_DP from this header; running again on the same header brings in
    // the table's own definition.
    a.addHeaderLines(header);
    ASSERT_TRUE(header.getFormat("MIN_DP", number, type, description));
    EXPECT_STREQ(description, "\"Minimum DP observed within the GVCF block\"");
    EXPECT_FALSE(header.getInfo("MIN_DP", number, type, description));
}

TEST(AnnotatorBaseTest, InfoWritersOnlyWriteRequestedNames) {
    PlainAnnotator a(kCoverageLikeDefs, false);
    // X is not in the table but is requested, and RAW_MQ is the reverse. The writers therefore
    // have to go by this list and not by the table.
    a.infoNames = {"DP", "X"};
    VCFRecord record;
    a.addInfo(record, "DP", "%d", 7);
    a.addInfo(record, "DP", "%.3f", 0.5);
    a.addInfo(record, "RAW_MQ", "%d", 1);
    a.addInfoInt(record, "X", 12);
    a.addInfoFloat(record, "X", 1.005);
    a.addInfoInt(record, "Y", 1);
    a.addInfoFloat(record, "Y", 1.0);
    // Writing a name twice appends a second value instead of replacing the first.
    EXPECT_EQ(record.getInfo("DP"), (std::vector<std::string>{"7", "0.500"}));
    // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
    EXPECT_EQ(record.getInfo("X"), (std::vector<std::string>{"12", "1.00"}));
    EXPECT_EQ(record.info.count("RAW_MQ"), 0u);
    EXPECT_EQ(record.info.count("Y"), 0u);
    EXPECT_TRUE(a.hasInfo("X"));
    EXPECT_FALSE(a.hasInfo("RAW_MQ"));
    EXPECT_FALSE(a.hasFormat("DP"));
}

Allele active(const char* bases) {
    return Allele{bases, int32_t(std::strlen(bases)), 0};
}
// Zero length is what makes an ALT inactive; it keeps its column in the likelihood row, so later
// alleles do not shift.
const Allele kInactive{"", 0, 0};

TEST(SharedReadRoutinesTest, BestAlleleTable) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<Allele> alts;
        std::vector<double> row;
        // Positions in the row: 0 is REF and i is alts[i - 1]. The value -1 means that there is no
        // usable best allele.
        int best, bestActive;
        // Distance from the best value to the runner-up, first over all alleles and then over
        // active ones. For {-2, -0.5, -1} with the first ALT inactive, all alleles give -0.5 - -1
        // = 0.5, while the active ones give -1 - -2 = 1.
        double gap, gapActive;
    };
    const Case cases[] = {
        // Ties: the first of equal maxima wins with gap 0.
        {{active("C"), active("G")}, {-1, -0.5, -0.5}, 1, 1, 0, 0},
        {{active("C")}, {-0.1, -2}, 0, 0, 1.9, 1.9},
        {{active("C")}, {-3, -1}, 1, 1, 2, 2},
        // An inactive ALT holding the maximum: -1 over all alleles, skipped
        // among the active ones.
        {{kInactive, active("G")}, {-2, -0.5, -1}, -1, 2, 0.5, 1},
        {{active("C"), kInactive}, {-2, -1, -0.9}, -1, 1, 0.1, 1},
        // A row whose REF entry is any NaN has no best allele.
        {{active("C")}, {nan, -1}, -1, -1, 0, 0},
        {{active("C")}, {-nan, -1}, -1, -1, 0, 0},
        // A lone active allele: the runner-up stays at negative infinity.
        {{kInactive}, {-1, 0}, -1, 0, 1, inf},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // No row expects 123, so a gap that is never stored is noticed.
        double gap = 123;
        EXPECT_EQ(bestAllele(c.alts, c.row.data(), gap), c.best) << i;
        // For a NaN row just the returned index is checked; the zeros in the table are fillers.
        if (!std::isnan(c.row[0])) {
            EXPECT_DOUBLE_EQ(gap, c.gap) << i;
        }
        gap = 123;
        EXPECT_EQ(bestActiveAllele(c.alts, c.row.data(), gap), c.bestActive) << i;
        if (!std::isnan(c.row[0])) {
            EXPECT_DOUBLE_EQ(gap, c.gapActive) << i;
        }
    }
}

TEST(SharedReadRoutinesTest, InformativeRowsAreThoseWithoutPositiveNaN) {
    const double positiveNaN = std::numeric_limits<double>::quiet_NaN();
    const double negativeNaN = -positiveNaN;
    // NaN compares unequal to everything, itself included, so the sign bit is the one way to
    // confirm that the two inputs really differ. Without that the expectations below would prove
    // nothing.
    ASSERT_FALSE(std::signbit(positiveNaN));
    ASSERT_TRUE(std::signbit(negativeNaN));
    const double rows[][2] = {{positiveNaN, 0}, {negativeNaN, 0}, {-1.5, 0}, {0, 0}};
    EXPECT_FALSE(isInformativeRow(rows[0]));
    EXPECT_TRUE(isInformativeRow(rows[1]));
    EXPECT_TRUE(isInformativeRow(rows[2]));
    EXPECT_TRUE(isInformativeRow(rows[3]));
}

// A read with the query length of its CIGAR, on contig 0, mated as given.
class TestRead : public testsupport::TextRead {
  public:
    // The defaults describe a read without a mate; passing a mate position also places the mate on
    // contig 0.
    TestRead(int32_t start, const std::string& cigarText, uint16_t flags = 0,
             int32_t matePosition = -1, int32_t insert = 0)
        : TextRead(start, cigarText) {
        tid = 0;
        flag = flags;
        if (matePosition >= 0) mateTid = 0;
        matePos = matePosition;
        insertSize = insert;
    }
};

TEST(SharedReadRoutinesTest, ReadOffsetAtWalksBlocks) {
    // Soft clip 0-2, match ref 100-105 (read 2-7), deletion ref 105-107,
    // match ref 107-110 (read 7-10), insertion (read 10), match ref 110-114
    // (read 11-15).
    TestRead read(100, "2S5M2D3M1I4M");
    const uint32_t match = kBlockMatch, withDel = kBlockMatch | kBlockDeletion;
    struct Case {
        uint32_t pos, mask;
        int offset;
    };
    // Position 107 gives 7 because the 2 clipped and 5 matched bases come before it and the
    // deletion uses no read bases. Position 110 gives 11, since the inserted base takes offset 10.
    // Inside the deletion the result is the offset of the next read base, 7, but only if the mask
    // admits deletions. Block ends are exclusive, so 114 lies outside.
    const Case cases[] = {
        {99, match, -1},           {100, match, 2},   {104, match, 6},    {105, match, -1},
        {105, withDel, 7},         {106, withDel, 7}, {107, match, 7},    {109, withDel, 9},
        {110, match, 11},          {113, match, 14},  {114, withDel, -1}, {105, kBlockDeletion, 7},
        {100, kBlockDeletion, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readOffsetAt(&read, c.pos, c.mask), c.offset) << c.pos << " mask " << c.mask;

    // A forward read of a 12-base fragment: bases past the mate's end are
    // adapter and have no offset.
    TestRead shortInsert(100, "2S5M2D3M1I4M", 0x1 | 0x20, 102, 12);
    // The fragment covers 100 to 111, as 100 + 12 = 112 is excluded. Position 112 thus has no
    // offset here, although the same alignment without a mate gives 13.
    EXPECT_EQ(readOffsetAt(&shortInsert, 112, match), -1);
    EXPECT_EQ(readOffsetAt(&shortInsert, 111, match), 12);
    EXPECT_EQ(readOffsetAt(&read, 112, match), 13);
    // The reverse mate of a short insert starts counting at the mate start.
    TestRead reverseMate(100, "2S5M2D3M1I4M", 0x1 | 0x10, 103, -12);
    // The read's own match block covers 102, at offset 4, but the position lies before the mate
    // start. Counting begins at 103, which is 2 clipped bases plus 3.
    EXPECT_EQ(readOffsetAt(&reverseMate, 102, match), -1);
    EXPECT_EQ(readOffsetAt(&reverseMate, 103, match), 5);
}

TEST(SharedReadRoutinesTest, SampleIndexComesFromTheReadGroup) {
    ReadGroupInfo group;
    group.sampleIndex = 3;
    TestRead read(0, "4M");
    // A read without a group and a group whose sample index is -1 give the same answer, so callers
    // cannot tell the two apart.
    EXPECT_EQ(readSampleIndex(&read), -1);
    read.readGroup = &group;
    EXPECT_EQ(readSampleIndex(&read), 3);
    // The read points at the group, so a later change to the group shows up in the next lookup.
    group.sampleIndex = -1;
    EXPECT_EQ(readSampleIndex(&read), -1);
}

}  // namespace

}  // namespace plx
