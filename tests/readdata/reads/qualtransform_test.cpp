/*
 * Checks how recalibration tables are bound to the read groups of a merged header, how a bound
 * read then has its base and indel qualities rewritten, and how the filter's option string is
 * parsed and handed to a table. A fake table records the settings and calls it receives, so a test
 * can see which arrays and which binding arrived. The transform tests build a header, construct a
 * transform on it, usually call setTables, and only then filter reads. Transforms and reads hold
 * plain pointers into the header, so it has to outlive them. Messages are compared as stderr text
 * captured around the call that prints them.
 */
#include "readdata/reads/qualtransform.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/reads/mergedheader.h"
#include "support/bam_fixtures.h"
#include "support/testreads.h"

namespace plx {

using namespace bamtest;

namespace {

// A table that knows some read groups (ID -> index) and platforms, records
// the settings it is given, and recalibrates by adding 1 to every base
// quality and writing 'a' + i into the indel arrays it receives.
class FakeTable : public QualCalTable {
  public:
    std::map<std::string, int32_t> groups;
    std::set<std::string> platforms = {"ILLUMINA"};
    // The settings are optionals so that a setting never passed can be told from one passed as 0
    // or false.
    std::optional<std::vector<int32_t>> levels;
    std::optional<bool> roundingDown;
    std::optional<double> prior;
    std::optional<int32_t> minQual;
    struct Call {
        bool ins = false, del = false;
        QualCalBinding binding;
    };
    // Mutable because recalibrateRead is const in the interface but has to log its calls here.
    mutable std::vector<Call> calls;

    // Gives -1 both for an unknown ID and for a known ID whose platform is outside the set. A null
    // platform skips the second check: with rg4 mapped to 2, "FOO" gives -1 while null gives 2.
    int32_t getReadGroupIndex(const char* rgName, const char* pl) override {
        const auto it = groups.find(rgName);
        if (it == groups.end()) return -1;
        if (pl && !platforms.count(pl)) return -1;
        return it->second;
    }
    void setQuantizationLevels(const std::vector<int32_t>& l) override { levels = l; }
    void setRoundingDown(bool v) override { roundingDown = v; }
    void setPrior(double v) override { prior = v; }
    void setMinQual(int32_t v) override { minQual = v; }
    // Writes read.length characters into each indel array that is not null, so the caller must
    // pass arrays at least that long, or null. The fixed pattern makes a rewritten array easy to
    // recognise: ten bases give "abcdefghij" for insertions and "ABCDEFGHIJ" for deletions, and a
    // quality of 30 becomes 31.
    int recalibrateRead(const Read& read, uint8_t* quals, char* ins, char* del,
                        const QualCalBinding& binding) const override {
        calls.push_back({ins != nullptr, del != nullptr, binding});
        for (int32_t i = 0; i < read.length; ++i) {
            quals[i] = uint8_t(quals[i] + 1);
            if (ins) ins[i] = char('a' + i);
            if (del) del[i] = char('A' + i);
        }
        return 1;
    }
};

// Read groups rg1..rg4 at merged indexes 0..3; rg3 has no platform.
std::unique_ptr<MergedBamHeader> fourGroups() {
    auto h = std::make_unique<MergedBamHeader>();
    // The empty string is a read group without a platform, and FOO is one that FakeTable does not
    // list. The two lead to different outcomes when tables are bound: silence for the first, a
    // warning for the second.
    const char* platforms[] = {"ILLUMINA", "ILLUMINA", "", "FOO"};
    for (int i = 0; i < 4; ++i) {
        ReadGroupInfo g;
        g.id = "rg" + std::to_string(i + 1);
        g.platform = platforms[i];
        // The index equals the position in readGroups, and the transform's bindings are read by
        // that same position, so bindings()[1] belongs to rg2.
        g.index = i;
        h->readGroups.push_back(g);
    }
    return h;
}

// Joins the bindings in read-group order so that one string comparison covers the whole header.
// {1,5} means table 1 and group 5 within that table; {-1,-1} means unbound.
std::string bindingsOf(const QualTransform& t) {
    std::string s;
    for (const QualCalBinding& b : t.bindings())
        s += "{" + std::to_string(b.tableIndex) + "," + std::to_string(b.groupIndex) + "}";
    return s;
}

RecordPtr makeRecord10(const std::vector<uint8_t>& aux = {}) {
    const std::string bases = "ACGTACGTAC";
    const std::vector<uint8_t> quals(10, 30);
    // A CIGAR word keeps the length above the low four bits and the operation in them. M is 0, so
    // 10 << 4 is 10M.
    const uint32_t cigar = 10u << 4;
    RecordPtr r = newRecord();
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
    // function has to return the record.
    EXPECT_EQ(bam_record_set(r.get(), "r1", 2, 0, 0, 100, 110, 60, 1, &cigar, -1, -1, 0, 10,
                             bases.c_str(), quals.data(), int(aux.size()), aux.data()),
              0);
    return r;
}

std::string auxText(const BamRecord* r, const char* tag) {
    const uint8_t* p = bam_aux_find(r, tag);
    return p && *p == 'Z' ? std::string(reinterpret_cast<const char*>(p + 1)) : "<none>";
}

}  // namespace

TEST(QualTransform, WithoutTablesLeavesReadsAlone) {
    auto header = fourGroups();
    QualTransform transform(header.get());
    EXPECT_EQ(transform.name, "QualTransform");
    // Bindings exist, all unbound, from construction on, so their number matches the header even
    // before setTables is called.
    EXPECT_EQ(bindingsOf(transform), "{-1,-1}{-1,-1}{-1,-1}{-1,-1}");
    testing::internal::CaptureStderr();
    // Empty lists are not an error: the call warns once and leaves the transform usable, with
    // filter handing back the same read unchanged.
    transform.setTables({}, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: none of the QualCal tables is applicable to the input BAM files\n");

    RecordPtr rec = makeRecord10();
    BAMRead read(rec.get(), &header->readGroups[0], false, 0);
    EXPECT_EQ(transform.filter(&read), &read);
    EXPECT_EQ(std::vector<uint8_t>(read.quals(), read.quals() + 10), std::vector<uint8_t>(10, 30));
    EXPECT_EQ(auxText(&read.record, "BI"), "<none>");
    // A null read group is a permitted argument and needs no indel qualities.
    EXPECT_FALSE(transform.needsIndelQuals(nullptr));
    for (const ReadGroupInfo& g : header->readGroups) EXPECT_FALSE(transform.needsIndelQuals(&g));
}

TEST(QualTransform, BindsReadGroupsToTables) {
    auto header = fourGroups();
    FakeTable a, b;
    a.groups = {{"rg1", 0}, {"rg3", 1}};
    b.groups = {{"rg2", 5}, {"rg4", 2}};
    QualTransform transform(header.get());
    testing::internal::CaptureStderr();
    // The flags run parallel to the tables: a gets 0, which includes indel qualities, and b gets
    // base qualities only. The flag follows the binding, so rg1 needs indel qualities and rg2 does
    // not.
    transform.setTables({&a, &b}, {0, QualTransform::kBaseQualsOnly});
    // rg3 has no platform: unbound silently; rg4's platform is not one of b's.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: read group rg4 has an unknown platform FOO, quality correction will not "
              "be applied\n");
    // The second number is the table's own index for the group, not the merged one: rg2 sits at
    // merged index 1 but is group 5 in table b.
    EXPECT_EQ(bindingsOf(transform), "{0,0}{1,5}{-1,-1}{-1,-1}");
    EXPECT_TRUE(transform.needsIndelQuals(&header->readGroups[0]));
    EXPECT_FALSE(transform.needsIndelQuals(&header->readGroups[1]));  // base qualities only
    EXPECT_FALSE(transform.needsIndelQuals(&header->readGroups[2]));
    EXPECT_FALSE(transform.needsIndelQuals(&header->readGroups[3]));

    // A read group that two tables know: one error line, the last table
    // wins, and the set-up fails.
    FakeTable c;
    c.groups = {{"rg2", 7}};
    QualTransform conflicting(header.get());
    testing::internal::CaptureStderr();
    // Caught by hand so that the message can be checked and the object inspected after the throw.
    try {
        // Both b and c know rg2. The rg4 warning is expected after the rg2 error, so the pass over
        // the read groups has to go on past the conflict and throw only later.
        conflicting.setTables({&a, &b, &c}, {0, 0, 0});
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Conflicting QualCal tables"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: read group rg2 is in more than one QualCal tables\n"
              "Warning: read group rg4 has an unknown platform FOO, quality correction will not "
              "be applied\n");
    // The bindings stay readable after the failure and show c's entry {2,7}, not b's {1,5}.
    EXPECT_EQ(conflicting.bindings()[1].tableIndex, 2);
    EXPECT_EQ(conflicting.bindings()[1].groupIndex, 7);
}

// Both transforms share one table, so its call log grows through the blocks below. The sizes and
// positions checked in the log depend on the order of the blocks.
TEST(QualTransform, RewritesQualitiesInPlace) {
    auto header = fourGroups();
    FakeTable table;
    table.groups = {{"rg1", 3}, {"rg2", 4}};
    QualTransform transform(header.get());
    transform.setTables({&table}, {0});
    QualTransform baseOnly(header.get());
    baseOnly.setTables({&table}, {QualTransform::kBaseQualsOnly});
    // A copy of the default text, compared again further down: a write through a read's pointer to
    // the shared default would change it for other reads too.
    const std::string defaults(defaultIndelQuals(10), 10);

    // Base qualities only: no indel arrays, none added.
    {
        RecordPtr rec = makeRecord10();
        BAMRead read(rec.get(), &header->readGroups[1], false, 0);
        EXPECT_EQ(baseOnly.filter(&read), &read);
        // Stops the test here when the count is wrong, since the next lines index into the log.
        ASSERT_EQ(table.calls.size(), 1u);
        EXPECT_FALSE(table.calls[0].ins || table.calls[0].del);
        EXPECT_EQ(table.calls[0].binding.groupIndex, 4);
        EXPECT_EQ(read.quals()[0], 31);
        EXPECT_EQ(auxText(&read.record, "BI"), "<none>");
    }
    // Flag 0 on a read without BI/BD: 'N' values are added, rewritten, and
    // written out.
    {
        RecordPtr rec = makeRecord10();
        BAMRead read(rec.get(), &header->readGroups[0], false, 0);
        EXPECT_EQ(transform.filter(&read), &read);
        ASSERT_EQ(table.calls.size(), 2u);
        EXPECT_TRUE(table.calls[1].ins && table.calls[1].del);
        // 3 is the table's index for rg1, whose merged index is 0.
        EXPECT_EQ(table.calls[1].binding.groupIndex, 3);
        RecordPtr out = newRecord();
        read.toBam(out.get());
        EXPECT_EQ(auxText(out.get(), "BI"), "abcdefghij");
        EXPECT_EQ(auxText(out.get(), "BD"), "ABCDEFGHIJ");
        EXPECT_EQ(bam_get_qual(out.get())[9], 31);
    }
    // A record's own BI/BD are rewritten; one shorter than the read is not
    // written past its end.
    {
        // BI holds ten characters and BD only two for a ten-base read. The table writes one
        // character per base, so BD must arrive as null while BI is still passed, and its "55"
        // stays as it was.
        const std::vector<uint8_t> aux = {'B', 'I', 'Z', '5', '5', '5', '5', '5', '5', '5',
                                          '5', '5', '5', 0,   'B', 'D', 'Z', '5', '5', 0};
        RecordPtr rec = makeRecord10(aux);
        BAMRead read(rec.get(), &header->readGroups[0], false, 0);
        transform.filter(&read);
        EXPECT_TRUE(table.calls.back().ins);
        EXPECT_FALSE(table.calls.back().del);
        EXPECT_EQ(auxText(&read.record, "BI"), "abcdefghij");
        EXPECT_EQ(auxText(&read.record, "BD"), "55");
    }
    // A read without its own indel arrays keeps the shared text, untouched.
    {
        testsupport::TextRead read(100, "10M");
        read.readGroup = &header->readGroups[0];
        transform.filter(&read);
        EXPECT_FALSE(table.calls.back().ins || table.calls.back().del);
        EXPECT_EQ(read.qualData[0], 31);
    }
    EXPECT_EQ(std::string(defaultIndelQuals(10), 10), defaults);
    // Unbound and group-less reads never reach the table.
    const size_t before = table.calls.size();
    RecordPtr rec = makeRecord10();
    BAMRead unbound(rec.get(), &header->readGroups[2], false, 0);
    BAMRead noGroup(rec.get(), nullptr, false, 0);
    transform.filter(&unbound);
    transform.filter(&noGroup);
    EXPECT_EQ(table.calls.size(), before);
    EXPECT_EQ(unbound.quals()[0], 30);
}

TEST(QualCalFilter, Options) {
    // One option string with its expected outcome. An empty settings text means the fields are not
    // compared; messages must match the number of lines printed as well as their content.
    struct Case {
        const char* options;  // null: none
        bool ok;
        std::string settings;  // table|prior|min_qual|levels|flag|rounding_down|given keys
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {nullptr, true, "|0|0||0|1|", {}},
        {"prior=1e-3", false, "", {"QualCalFilter: missing param table\n"}},
        {"table=t.txt", true, "t.txt|0|0||0|1|", {}},
        {"table=t.txt,indel=FALSE", true, "t.txt|0|0||1|1|indel", {}},
        {"table=t,indel=True", true, "t|0|0||0|1|indel", {}},
        {"table=t,indel=maybe", false, "", {"QualCalFilter: Unknown indel val maybe\n"}},
        {"table=t,levels=10/20/", true, "t|0|0|10/20/|0|1|levels", {}},
        {"table=t,levels=253", true, "t|0|0|253/|0|1|levels", {}},
        {"table=t,levels=10/20/-5",
         false,
         "t|0|0|10/20/|0|1|levels",
         {"QualCalFilter: Negative level -5\n"}},
        {"table=t,levels=300", false, "", {"QualCalFilter: Level 300 above 253\n"}},
        {"table=t,levels=1x/0x10",
         false,
         "",
         {"QualCalFilter: Invalid levels value 1x\n",
          "QualCalFilter: Invalid levels value 0x10\n"}},
        {"table=t,rounding_down=False", true, "t|0|0||0|0|rounding_down", {}},
        {"table=t,rounding_down=yes", false, "", {"QualCalFilter: Unknown rounding val yes\n"}},
        {"table=t,prior=2.5,min_qual=7", true, "t|2.5|7||0|1|min_qual,prior", {}},
        {"table=t,prior=abc,min_qual=7x",
         false,
         "",
         {"QualCalFilter: Invalid prior value abc\n",
          "QualCalFilter: Invalid min_qual value 7x\n"}},
        {"table=t,foo=1", false, "", {"QualCalFilter: Unknown param foo\n"}},
    };
    // at() throws for a name that is not registered, so a missing registration fails the test
    // here.
    ReadFilterBuilder* builder = readFilterRegistry().at("QualCalFilter");
    EXPECT_TRUE(builder->isListed());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(none)");
        // A new filter for each case, so that nothing parsed from one option string carries over
        // into the next.
        QualCalFilter filter;
        testing::internal::CaptureStderr();
        EXPECT_EQ(filter.init(c.options), c.ok);
        const std::string err = testing::internal::GetCapturedStderr();
        // Comparing the counts catches an extra message that the search by content below would
        // miss.
        EXPECT_EQ(lines(err).size(), c.messages.size()) << err;
        for (const std::string& m : c.messages) EXPECT_NE(err.find(m), std::string::npos) << err;
        // The registered builder agrees.
        testing::internal::CaptureStderr();
        EXPECT_EQ(builder->create(c.options) != nullptr, c.ok);
        testing::internal::GetCapturedStderr();
        // Rejected strings usually have no settings to compare. The one with level -5 does: 10 and
        // 20, read before the bad value, stay in the list.
        if (c.settings.empty()) continue;
        std::ostringstream s;
        s << filter.table << "|" << filter.prior << "|" << filter.min_qual << "|";
        // Each level is followed by a slash, so 10 and 20 appear as "10/20/" and an empty list as
        // nothing.
        for (int32_t l : filter.levels) s << l << "/";
        // The table flag is 1 for indel=FALSE and 0 when indel is true or not given.
        s << "|" << filter.tableFlag() << "|" << filter.rounding_down << "|";
        std::string keys;
        // The keys are expected in sorted order whatever the order given: "prior=2.5,min_qual=7"
        // yields "min_qual,prior". The table name is not among them.
        for (const auto& [key, value] : filter.options) keys += (keys.empty() ? "" : ",") + key;
        EXPECT_EQ(s.str() + keys, c.settings);
    }
}

TEST(QualCalFilter, AppliesOnlyGivenSettings) {
    QualCalFilter onlyMinQual;
    ASSERT_TRUE(onlyMinQual.init("table=t,min_qual=12"));
    FakeTable a;
    onlyMinQual.applySettings(&a);
    EXPECT_EQ(a.minQual, 12);
    // An option that was not given must not reach the table, not even with the filter's default
    // value, or it would override the table's own setting.
    EXPECT_FALSE(a.levels || a.roundingDown || a.prior);

    QualCalFilter all;
    ASSERT_TRUE(all.init("table=t,levels=10/20,rounding_down=false,prior=0.5,min_qual=3"));
    FakeTable b;
    all.applySettings(&b);
    EXPECT_EQ(b.levels, (std::vector<int32_t>{10, 20}));
    // An empty optional never equals a value, so this fails when the setting was not passed, and
    // not only when it is true.
    EXPECT_EQ(b.roundingDown, false);
    EXPECT_EQ(b.prior, 0.5);
    EXPECT_EQ(b.minQual, 3);

    testing::internal::CaptureStderr();
    all.printUsage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "QualCalFilter option:\n\n\t--read_filter "
              "QualCalFilter,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
              "rounding_down=true/false\n\n");
}

}  // namespace plx
