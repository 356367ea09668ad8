// --qual_cal and QualCalFilter end to end: the qualcalDriver rewrites the qualities
// of the read groups its tables know, exactly as the table applied to each
// read on its own does, and refuses tables it cannot load or that disagree.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/qcal/readqualcal.h"
#include "readdata/reads/mergedheader.h"
#include "support/bam_fixtures.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;

// Each test runs the driver through a shell in the directory of one shared data set, then reads
// the output BAM back as text keyed by read name. The data are made on the first
// QualCalData::get(), so a test asserts ok before it runs the driver. Expected qualities come from
// two sources: the first test applies the table in this process to the records of in.bam, the
// second works them out from the input text alone. The last test looks only at the exit status,
// the end of standard error and the absence of an output file.
const std::string kTableA = std::string(PLX_TEST_DATA) + "/qualcal/rga.table.txt";
const std::string kTableB = std::string(PLX_TEST_DATA) + "/qualcal/rgb.table.txt";

// A reference and a sorted BAM of two ILLUMINA read groups, rgA and rgB; every
// other read carries BI/BD, and some qualities lie below the tables'
// minimum quality 6.
class QualCalData {
  public:
    // The function-local static builds the data once per process, on the first call; later tests
    // reuse the same directory, so their output files need names of their own.
    static QualCalData& get() {
        static QualCalData data;
        return data;
    }
    testsupport::TempDir dir;
    bool ok = false;

  private:
    QualCalData() {
        // With a fixed seed the reference and the reads are the same on each run. All draws come
        // from this one generator, so an added or removed draw changes everything generated after
        // it.
        std::mt19937 random(7);
        std::string ref(6000, 'A');
        for (char& b : ref) b = "ACGT"[random() % 4];
        testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
        std::string sam =
            "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:6000\n"
            "@RG\tID:rgA\tSM:s\tPL:ILLUMINA\n@RG\tID:rgB\tSM:s\tPL:ILLUMINA\n";
        // Makes n characters of Phred+33 text with qualities from lo to lo + span - 1:
        // text(length, 8, 33) gives 8 to 40, text(length, 40, 6) gives 40 to 45.
        const auto text = [&](int n, int lo, int span) {
            std::string s;
            for (int i = 0; i < n; ++i) s += char(33 + lo + int(random() % uint32_t(span)));
            return s;
        };
        // Forward, reverse, first of a pair, and second of a pair on the reverse strand, taken in
        // turn by k % 4.
        const int flags[] = {0, 16, 1 | 64, 1 | 128 | 16};
        for (int k = 0; k < 300; ++k) {
            const int length = 30 + int(random() % 60);
            // The 1-based start is at most 6000 - length, so a read never runs past the reference:
            // with length 80 the last possible start is 5920, and the read ends at 5999.
            const int pos = 1 + int(random() % uint32_t(6000 - length));
            std::string quals = text(length, 8, 33);
            // The other qualities start at 8, so each read has exactly one low one, between 2 and
            // 5. Read 7 gets quality 5 at offset 7.
            quals[size_t(k % length)] = char(33 + 2 + k % 4);  // below the minimum
            // The bases are copied from the reference at pos, so the single M operation is a true
            // match. About two reads in three go to rgA.
            sam += "r" + std::to_string(k) + "\t" + std::to_string(flags[k % 4]) + "\tchr1\t" +
                   std::to_string(pos) + "\t60\t" + std::to_string(length) + "M\t*\t0\t0\t" +
                   ref.substr(size_t(pos - 1), size_t(length)) + "\t" + quals +
                   "\tRG:Z:" + (random() % 3 ? "rgA" : "rgB");
            // Odd k also selects the flags 16 and 145, so the reads with BI/BD are the
            // reverse-strand ones.
            if (k % 2) sam += "\tBI:Z:" + text(length, 40, 6) + "\tBD:Z:" + text(length, 40, 6);
            sam += "\n";
        }
        testsupport::writeFile(dir.file("in.sam"), sam);
        // The chain stops at the first command that fails, so ok is true only when the reference
        // index, the sorted BAM and its index were all made.
        ok = testsupport::run("cd " + quote(dir.path) +
                              " && samtools faidx ref.fa && samtools sort -o in.bam in.sam "
                              "2>/dev/null && samtools index in.bam") == 0;
    }
};

struct QualcalOutcome {
    int status = -1;
    std::string err;
};

// The shell starts in the data directory, so relative names in args, outputs included, refer to
// files there. args goes into the command as it is; callers quote their own paths. Each call
// overwrites stderr.txt, which is why it is read back before returning.
QualcalOutcome qualcalDriver(const std::string& args) {
    const QualCalData& data = QualCalData::get();
    QualcalOutcome o;
    testsupport::capture("cd " + quote(data.dir.path) + " && " + quote(DRIVER) +
                             " -r ref.fa -i in.bam " + args + " 2>stderr.txt",
                         &o.status);
    o.err = testsupport::readFile(data.dir.file("stderr.txt"));
    return o;
}

// Per read name: its samtools view line split at tabs.
std::map<std::string, std::vector<std::string>> viewByName(const std::string& bam) {
    std::map<std::string, std::vector<std::string>> out;
    const std::string text = testsupport::checkedCapture(
        "cd " + quote(QualCalData::get().dir.path) + " && samtools view " + bam);
    for (const std::string& line : testsupport::lines(text)) {
        std::vector<std::string> f = testsupport::splitTabs(line);
        // A repeated name would replace the earlier line. The generated names r0 to r299 are
        // unique, so the size of the map is the number of reads.
        out[f[0]] = f;
    }
    return out;
}

std::string tag(const std::vector<std::string>& fields, const std::string& name) {
    for (size_t i = 11; i < fields.size(); ++i)
        if (fields[i].rfind(name + ":Z:", 0) == 0) return fields[i].substr(5);
    return "<none>";
}

}  // namespace

TEST(QualCalRun, TablesRewriteTheQualitiesOfTheirReadGroups) {
    REQUIRE_SAMTOOLS();
    ASSERT_TRUE(QualCalData::get().ok);
    const QualCalData& data = QualCalData::get();
    const QualcalOutcome one = qualcalDriver("-t 1 --qual_cal " + quote(kTableA) + " --algo ReadWriter one.bam");
    ASSERT_EQ(one.status, 0) << one.err;
    // The same table with eight threads and another --traverse_param; the records must equal those
    // of the single-threaded run, field by field.
    const QualcalOutcome many = qualcalDriver("-t 8 --traverse_param 500/50 --qual_cal " + quote(kTableA) +
                                " --algo ReadWriter many.bam");
    ASSERT_EQ(many.status, 0) << many.err;
    const auto in = viewByName("in.bam");
    const auto out = viewByName("one.bam");
    EXPECT_EQ(viewByName("many.bam"), out);
    ASSERT_EQ(out.size(), in.size());

    // What the table makes of each read on its own.
    ReadQualCal table(kTableA, false);
    table.init(true);
    table.delayed_init(nullptr);
    ReadGroupInfo rgA;
    rgA.id = "rgA";
    rgA.index = 0;
    // The group index is looked up by read group name and platform, as given in the header's @RG
    // line; the assertion below stops the test before a failed lookup could be used as an index.
    const QualCalBinding binding{0, table.getReadGroupIndex("rgA", "ILLUMINA")};
    ASSERT_GE(binding.groupIndex, 0);
    bamtest::BamContents contents = bamtest::readBam(data.dir.file("in.bam"));

    int changed = 0;
    for (const bamtest::RecordPtr& rec : contents.records) {
        const std::string name = bam_get_qname(rec.get());
        SCOPED_TRACE(name);
        const std::vector<std::string>& before = in.at(name);
        // at() throws for a missing name. As both maps have the same size, finding each input name
        // here also means the output has no extra ones.
        const std::vector<std::string>& after = out.at(name);
        if (tag(before, "RG") == "rgB") {
            EXPECT_EQ(after, before);  // no table knows rgB
            continue;
        }
        // The first ten columns, name to sequence, must stay as they were; the qualities are
        // column index 10 and are compared below.
        EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 10),
                  std::vector<std::string>(before.begin(), before.begin() + 10));
        BAMRead read(rec.get(), &rgA, true, 0);
        std::string bi = read.insertionQuals(), bd = read.deletionQuals();
        // The call changes the qualities inside the record and the two strings in place, so what
        // is read from them afterwards is the expected output.
        ASSERT_EQ(table.recalibrateRead(read, read.quals(), bi.data(), bd.data(), binding), 1);
        std::string quals;
        // The record holds plain quality values, while samtools view prints them with 33 added.
        for (int i = 0; i < read.length; ++i) quals += char(read.quals()[i] + 33);
        EXPECT_EQ(after[10], quals);
        EXPECT_EQ(tag(after, "BI"), bi);
        EXPECT_EQ(tag(after, "BD"), bd);
        // Together with the comparison of the BI tag above, this shows that a read which came
        // without BI has one in the output.
        if (tag(before, "BI") == "<none>") {
            EXPECT_NE(bi, "<none>");
        }
        changed += after[10] != before[10];
        // Below the minimum quality nothing changes.
        for (size_t i = 0; i < before[10].size(); ++i) {
            // The character 38 is quality 5 and must stay; 39, quality 6, is the first that may
            // change.
            if (before[10][i] < 33 + 6) {
                EXPECT_EQ(after[10][i], before[10][i]) << i;
            }
        }
    }
    // The comparisons above would also pass if neither side changed anything; this count rules
    // that out.
    EXPECT_GT(changed, 100);
}

TEST(QualCalRun, QualCalFilterAppliesItsOwnSettings) {
    REQUIRE_SAMTOOLS();
    ASSERT_TRUE(QualCalData::get().ok);
    // One static level: every recalibrated base quality above 5 becomes 30;
    // indel=false leaves BI/BD alone.
    const QualcalOutcome o = qualcalDriver("--read_filter QualCalFilter,table=" + quote(kTableA) +
                             ",levels=30,indel=false --algo ReadWriter filtered.bam");
    ASSERT_EQ(o.status, 0) << o.err;
    const auto in = viewByName("in.bam");
    const auto out = viewByName("filtered.bam");
    ASSERT_EQ(out.size(), in.size());
    for (const auto& [name, before] : in) {
        SCOPED_TRACE(name);
        const std::vector<std::string>& after = out.at(name);
        if (tag(before, "RG") == "rgB") {
            EXPECT_EQ(after, before);
            continue;
        }
        // Needs no table: quality 5, '&', stays, while 6 and above become 30, '?'.
        std::string want = before[10];
        for (char& c : want)
            if (c >= 33 + 6) c = char(33 + 30);
        EXPECT_EQ(after[10], want);
        EXPECT_EQ(tag(after, "BI"), tag(before, "BI"));
        EXPECT_EQ(tag(after, "BD"), tag(before, "BD"));
    }
}

TEST(QualCalRun, TablesThatCannotBeUsedEndTheSetUp) {
    REQUIRE_SAMTOOLS();
    ASSERT_TRUE(QualCalData::get().ok);
    // The shell removes these quotes before the driver sees the path, so the expected message of
    // the last case uses the plain kTableA.
    const std::string a = quote(kTableA);
    const std::string conflict =
        "Error: read group rgA is in more than one QualCal tables\n"
        "Error: Conflicting QualCal tables\n";
    const struct {
        std::string args;
        std::string err;  // the end of standard error
    } cases[] = {
        {"--qual_cal nowhere.txt", "Error: QualCal failed to load table file nowhere.txt\n"},
        {"--qual_cal ref.fa", "Error: QualCal failed to load table file ref.fa\n"},
        {"--qual_cal " + a + " --qual_cal " + quote(kTableB) + " --qual_cal " + a, conflict},
        {"--qual_cal " + a + " --read_filter QualCalFilter,table=" + a, conflict},
        {"--read_filter QualCalFilter,table=" + a + ",levels=300",
         "Invalid read filter string \"QualCalFilter,table=" + kTableA + ",levels=300\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const QualcalOutcome o = qualcalDriver(c.args + " --algo ReadWriter failed.bam");
        EXPECT_EQ(o.status, 1);
        // Checked first because the subtraction below is unsigned and would wrap around on a
        // shorter text.
        ASSERT_GE(o.err.size(), c.err.size()) << o.err;
        EXPECT_EQ(o.err.substr(o.err.size() - c.err.size()), c.err) << o.err;
        // test -e exits with 1 for a missing file: a refused set-up must not leave even an empty
        // output.
        EXPECT_EQ(testsupport::run("test -e " + quote(QualCalData::get().dir.file("failed.bam"))),
                  1);
    }
}

}  // namespace plx
