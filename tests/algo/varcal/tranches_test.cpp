// Tranches cut from hand-made sites, the tranches file written and read
// back, and the reader's refusals.
#include "algo/varcal/tranches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/varcal/variantdatum.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using ::testing::HasSubstr;
using testsupport::TempDir;

// Rows are filled by position, so swapping two of the bools would still compile and silently
// change every test. A row with snp false is an indel and counts as neither transition nor
// transversion in the Ti/Tv ratios.
struct Site {
    double lod;
    bool known, truth, snp, ti;
};

// Owns the sites; data() points at them in input order.
class TranchesSites {
  public:
    explicit TranchesSites(const std::vector<Site>& sites) {
        for (const Site& s : sites) {
            auto d = std::make_unique<VariantDatum>();
            d->lod = s.lod;
            d->known = s.known;
            d->truth = s.truth;
            d->snp = s.snp;
            d->ti = s.ti;
            // The raw pointer must be taken before d is moved from. It stays valid while owned_
            // grows, because growth moves the unique_ptrs and not the objects they point to.
            pointers_.push_back(d.get());
            owned_.push_back(std::move(d));
        }
    }
    // Returns the member by reference, so a test can pass its address on to
    // TruthSensitivityMetric. The pointers are good only while this object lives.
    const std::vector<Datum*>& data() const { return pointers_; }

  private:
    std::vector<std::unique_ptr<VariantDatum>> owned_;
    std::vector<Datum*> pointers_;
};

// Takes the tranches over, so that a failing expectation leaks nothing.
std::vector<std::unique_ptr<Tranche>> own(std::vector<Tranche*> tranches) {
    std::vector<std::unique_ptr<Tranche>> owned;
    for (Tranche* t : tranches) owned.emplace_back(t);
    return owned;
}

// Borrowed pointers in the same order, for writeTranches; the owning vector must outlive their
// use.
std::vector<Tranche*> raw(const std::vector<std::unique_ptr<Tranche>>& owned) {
    std::vector<Tranche*> out;
    for (const auto& t : owned) out.push_back(t.get());
    return out;
}

// Compared byte for byte with written files and also put in front of hand-made rows, so it has to
// agree with both the writer and the reader.
const char* const kHeader =
    "# Variant quality score tranches file\n"
    "# Version number 5\n"
    "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
    "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";

// lod, known, truth, snp, ti. Two sites tie at 0.5.
const std::vector<Site> kSites = {
    {0.5, false, true, false, false},   // novel indel, truth
    {4.0, true, false, false, false},   // known indel
    {-3.0, false, false, true, false},  // novel transversion
    {2.0, true, true, true, true},      // known transition, truth
    {0.5, true, false, true, false},    // known transversion
    {-1.0, true, true, true, true},     // known transition, truth
    {3.0, false, false, true, true},    // novel transition
};

TEST(Tranches, CutsEachTargetAndWritesTheRows) {
    TranchesSites sites(kSites);
    // A copy of the pointers in input order, to show that ranking the sites by lod does not
    // reorder the caller's vector.
    const std::vector<Datum*> before = sites.data();
    // Out of order; -5 reaches no running value and makes no tranche.
    auto tranches = own(vqsr::createTranches(sites.data(), {30, 100, -5, 0, 99.9, 90}, 1));
    EXPECT_EQ(sites.data(), before);

    ASSERT_EQ(tranches.size(), 5u);
    // Tranches come back by ascending target whatever the order asked for, so 100 is last. Its
    // threshold is 0, which the lowest site already meets, so all seven sites are in it.
    const Tranche& all = *tranches[4];
    EXPECT_EQ(all.name, "anonymous");
    EXPECT_EQ(all.targetTruthSensitivity, 100.0);
    EXPECT_EQ(all.minVQSLod, -3.0);
    EXPECT_EQ(all.numKnown + all.numNovel, 7);
    EXPECT_EQ(all.callsAtTruthSites, all.accessibleTruthSites);
    EXPECT_EQ(all.model, 1);

    TempDir dir;
    const std::string path = dir.file("snp.tranches");
    vqsr::writeTranches(raw(tranches), path.c_str());
    testsupport::commitOutputs();
    // Sites tied with the cut are included: at 0.5 both tied sites count, giving 3 known and 2
    // novel. The novel ones are an indel and a transition, so with no transversion the ratio is 0;
    // an indel counted as a transversion would make it 1. Filter names are built from the previous
    // row's target and the row's own, starting at 0.00, and not from the name "anonymous".
    EXPECT_EQ(testsupport::readFile(path),
              std::string(kHeader) +
                  "0.00,1,1,0.0000,0.0000,3.0000,VQSRTrancheSNP0.00to0.00,SNP,3,0,0.0000\n"
                  "30.00,1,1,0.0000,0.0000,3.0000,VQSRTrancheSNP0.00to30.00,SNP,3,0,0.0000\n"
                  "90.00,3,2,1.0000,0.0000,0.5000,VQSRTrancheSNP30.00to90.00,SNP,3,2,0.6667\n"
                  "99.90,3,2,1.0000,0.0000,0.5000,VQSRTrancheSNP90.00to99.90,SNP,3,2,0.6667\n"
                  "100.00,4,3,2.0000,1.0000,-3.0000,VQSRTrancheSNP99.90to100.00,SNP,3,3,1.0000\n");
}

TEST(Tranches, MakesNoTrancheWithoutDataOrTruth) {
    TranchesSites none({});
    EXPECT_TRUE(vqsr::createTranches(none.data(), {90, 100}, 1).empty());

    // Sites exist, but with no truth site there is no sensitivity to measure, so even target 0
    // yields nothing.
    TranchesSites noTruth({{1.0, true, false, true, true}, {2.0, false, false, true, false}});
    EXPECT_TRUE(vqsr::createTranches(noTruth.data(), {0, 90, 100}, 2).empty());

    TempDir dir;
    const std::string path = dir.file("empty.tranches");
    // An empty list still produces a file with the full header, which the reader accepts as
    // holding no tranches.
    vqsr::writeTranches({}, path.c_str());
    testsupport::commitOutputs();
    EXPECT_EQ(testsupport::readFile(path), kHeader);
}

TEST(Tranches, TargetZeroNeedsASiteAboveTheLastTruthSite) {
    // The highest lod is a truth site: no tranche for 0, all truth sites for 100.
    TranchesSites allTruth({{1.0, false, true, true, true}, {2.0, true, true, true, false}});
    // Ranked by lod the shares are 0 and 0.5. Target 0 needs 1, which is never reached; target 100
    // needs 0 and cuts at the lower site, lod 1.
    auto tranches = own(vqsr::createTranches(allTruth.data(), {0, 100}, 3));
    ASSERT_EQ(tranches.size(), 1u);
    EXPECT_EQ(tranches[0]->targetTruthSensitivity, 100.0);
    EXPECT_EQ(tranches[0]->minVQSLod, 1.0);
    EXPECT_EQ(tranches[0]->callsAtTruthSites, 2);
    EXPECT_EQ(tranches[0]->accessibleTruthSites, 2);
    // Known transversion only: Ti/Tv 0; novel transition only: 0.
    EXPECT_EQ(tranches[0]->knownTiTv, 0.0);
    // One transition over no transversions: a zero denominator gives 0, not infinity.
    EXPECT_EQ(tranches[0]->novelTiTv, 0.0);
}

TEST(Tranches, TargetAboveOneHundredIsRefused) {
    TranchesSites sites({{1.0, false, true, true, true}});
    try {
        // The valid 90 comes along to show that one bad target fails the whole call. Should
        // nothing be thrown, own() still frees the result.
        own(vqsr::createTranches(sites.data(), {90, 100.5}, 1));
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Target false discovery rate(FDS) is unreasonable 100.500000");
    }
    // NaN compares false with everything, so a plain "greater than 100" test would let it through;
    // the constructor has to refuse it too.
    EXPECT_THROW(Tranche("t", std::nan(""), 0.5, 0, 0, 1, 1, 1, 1, 1), std::invalid_argument);
}

TEST(Tranches, TruthSensitivityMetricRunsFromTheTop) {
    TranchesSites sites({{0, false, true, true, true},
                 {1, false, false, true, true},
                 {2, false, true, true, true},
                 {3, false, false, true, true}});
    // The sites are listed by ascending lod, and 2 is the number of truth sites among them, the
    // denominator of the metric.
    TruthSensitivityMetric metric(&sites.data(), 2);
    EXPECT_EQ(metric.name, "TruthSensitivity");
    metric.computeRunningMetric();
    // Each entry is the share of truth sites before that index, the site itself not counted: 0/2,
    // 1/2, 1/2, 2/2. runningMetric is read only after computeRunningMetric has filled it.
    EXPECT_EQ(metric.runningMetric, (std::vector<double>{0.0, 0.5, 0.5, 1.0}));
    // 1 - 90/100 is not exactly 0.1 in binary, hence the tolerant comparison.
    EXPECT_DOUBLE_EQ(metric.metricThreshold(90), 0.1);
}

TEST(Tranches, VariantTypeNames) {
    // Entry code + 1 belongs to code, so the first and last entries cover the out-of-range codes
    // -1 and 5, which give an empty name.
    const std::vector<std::string> expected = {"",     "NON_VARIANT", "SNP", "INDEL",
                                               "BOTH", "MNP",         ""};
    for (int code = -1; code <= 5; ++code) EXPECT_EQ(variantTypeName(code), expected[code + 1]);
}

TEST(TranchesFile, ReadsBackWhatWasWritten) {
    std::vector<std::unique_ptr<Tranche>> written;
    // After the name the arguments are target, minVQSLod, known and novel Ti/Tv, known and novel
    // counts, model, accessible truth sites and calls at truth sites. The fractions survive four
    // printed decimals exactly, so the values read back can be compared with EXPECT_EQ.
    written.push_back(std::make_unique<Tranche>("x", 99.0, -1.25, 2.5, 1.75, 10, 20, 3, 40, 30));
    // No accessible truth sites: the writer prints a sensitivity of 0.0000 instead of dividing 0
    // by 0.
    written.push_back(std::make_unique<Tranche>("y", 90.0, 0.5, 2.0, 0.0, 5, 6, 3, 0, 0));
    written.push_back(std::make_unique<Tranche>("z", 100.0, -7.0, 3.0, 1.0, 11, 22, 3, 40, 40));
    TempDir dir;
    const std::string path = dir.file("both.tranches");
    vqsr::writeTranches(raw(written), path.c_str());
    testsupport::commitOutputs();
    EXPECT_EQ(
        testsupport::readFile(path),
        std::string(kHeader) +
            "90.00,5,6,2.0000,0.0000,0.5000,VQSRTrancheBOTH0.00to90.00,BOTH,0,0,0.0000\n"
            "99.00,10,20,2.5000,1.7500,-1.2500,VQSRTrancheBOTH90.00to99.00,BOTH,40,30,0.7500\n"
            "100.00,11,22,3.0000,1.0000,-7.0000,VQSRTrancheBOTH99.00to100.00,BOTH,40,40,"
            "1.0000\n");

    auto read = own(vqsr::readTranches(path.c_str()));
    ASSERT_EQ(read.size(), 3u);
    // The writer sorts by ascending target and the reader returns descending, so the order here is
    // 100, 99, 90. The names x, y and z are not stored; what comes back is the generated filter
    // name.
    const std::vector<const Tranche*> expected = {written[2].get(), written[0].get(),
                                                  written[1].get()};
    const std::vector<std::string> names = {"VQSRTrancheBOTH99.00to100.00",
                                            "VQSRTrancheBOTH90.00to99.00",
                                            "VQSRTrancheBOTH0.00to90.00"};
    for (size_t i = 0; i < read.size(); ++i) {
        const Tranche& got = *read[i];
        const Tranche& want = *expected[i];
        EXPECT_EQ(got.name, names[i]);
        EXPECT_EQ(got.targetTruthSensitivity, want.targetTruthSensitivity);
        EXPECT_EQ(got.minVQSLod, want.minVQSLod);
        EXPECT_EQ(got.knownTiTv, want.knownTiTv);
        EXPECT_EQ(got.novelTiTv, want.novelTiTv);
        EXPECT_EQ(got.numKnown, want.numKnown);
        EXPECT_EQ(got.numNovel, want.numNovel);
        EXPECT_EQ(got.model, 3);
        EXPECT_EQ(got.accessibleTruthSites, want.accessibleTruthSites);
        EXPECT_EQ(got.callsAtTruthSites, want.callsAtTruthSites);
    }
}

TEST(TranchesFile, ReaderAcceptsCommentsAndAnyCaseOfTheModel) {
    TempDir dir;
    const std::string path = dir.file("t.tranches");
    testsupport::writeFile(path, std::string(kHeader) + "# more\n");
    EXPECT_TRUE(vqsr::readTranches(path.c_str()).empty());

    // The last row has no newline and must still be read. The sensitivity 9.9 disagrees with 3 of
    // 4 and is accepted, so that column is not checked against the counts.
    testsupport::writeFile(path, std::string(kHeader) +
                                     "90.00,1,2,0.1,0.2,0.3,F1,snp,4,3,9.9\n"
                                     "99.00,1,2,0.1,0.2,0.3,F2,Indel,4,3,9.9");
    auto read = own(vqsr::readTranches(path.c_str()));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0]->name, "F2");
    EXPECT_EQ(read[0]->model, 2);
    EXPECT_EQ(read[1]->name, "F1");
    EXPECT_EQ(read[1]->model, 1);
}

TEST(TranchesFile, ReaderRefusesBadRows) {
    TempDir dir;
    const std::string path = dir.file("bad.tranches");
    // The header's three lines come first: the first row is line 4.
    const auto unsupported = [&](int line, const char* what = nullptr) {
        return "Unsupported tranche file " + path + ", line " + std::to_string(line) +
               (what ? what : ": not a row of 11 comma-separated tranche fields");
    };
    const std::string good = "90.00,1,2,0.1,0.2,0.3,F1,SNP,4,3,0.75\n";
    const struct {
        const char* what;
        std::string rows;
        std::string message;
    } cases[] = {
        {"blank line", good + "\n" + good, unsupported(5)},
        {"other column header", "target,numKnown\n" + good, unsupported(4)},
        {"bad number", "90.00,x,2,0.1,0.2,0.3,F1,SNP,4,3,0.75\n", unsupported(4)},
        {"number too large", "90.00,1,2,0.1,0.2,0.3,F1,SNP,4,4294967299,0.75\n", unsupported(4)},
        {"missing column", "90.00,1,2,0.1,0.2,0.3,F1,SNP,4,3\n", unsupported(4)},
        {"empty filter name", "90.00,1,2,0.1,0.2,0.3,,SNP,4,3,0.75\n", unsupported(4)},
        {"filter name too long",
         "90.00,1,2,0.1,0.2,0.3," + std::string(256, 'F') + ",SNP,4,3,0.75\n", unsupported(4)},
        // A threshold or target that is not a finite number would filter
        // every record.
        {"nan threshold", good + "99.00,1,2,0.1,0.2,nan,F2,SNP,4,3,0.75\n",
         unsupported(5, ": minVQSLod is not a finite number")},
        {"-NaN threshold", "90.00,1,2,0.1,0.2,-NaN,F1,SNP,4,3,0.75\n",
         unsupported(4, ": minVQSLod is not a finite number")},
        {"inf threshold", good + "99.00,1,2,0.1,0.2,inf,F2,SNP,4,3,0.75\n",
         unsupported(5, ": minVQSLod is not a finite number")},
        {"-Infinity threshold", "90.00,1,2,0.1,0.2,-Infinity,F1,SNP,4,3,0.75\n",
         unsupported(4, ": minVQSLod is not a finite number")},
        {"nan target", "nan,1,2,0.1,0.2,0.3,F1,SNP,4,3,0.75\n",
         unsupported(4, ": targetTruthSensitivity is not a finite number")},
        {"-inf target", "-inf,1,2,0.1,0.2,0.3,F1,SNP,4,3,0.75\n",
         unsupported(4, ": targetTruthSensitivity is not a finite number")},
        {"model MNP", "90.00,1,2,0.1,0.2,0.3,F1,MNP,4,3,0.75\n",
         "Unsupported model=MNP in tranche file " + path},
        {"model NON_VARIANT", "90.00,1,2,0.1,0.2,0.3,F1,non_variant,4,3,0.75\n",
         "Unsupported model=non_variant in tranche file " + path},
        {"target above 100", "101,1,2,0.1,0.2,0.3,F1,SNP,4,3,0.75\n",
         "Target false discovery rate(FDS) is unreasonable 101.000000"},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(path, kHeader + c.rows);
        try {
            own(vqsr::readTranches(path.c_str()));
            // ADD_FAILURE does not leave the test, so the remaining cases still run; c.what tells
            // which one failed.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message) << c.what;
        }
    }
}

TEST(TranchesFile, UnopenableAndUnwritablePaths) {
    TempDir dir;
    // The directory "no" does not exist, so opening for writing fails just as opening for reading
    // does.
    const std::string missing = dir.file("no/such.tranches");
    try {
        vqsr::readTranches(missing.c_str());
        ADD_FAILURE() << "read: no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), "cannot open file " + missing + ", No such file or directory");
    }
    try {
        vqsr::writeTranches({}, missing.c_str());
        ADD_FAILURE() << "write: no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), "cannot open file " + missing + ", No such file or directory");
    }
    // A directory opens for reading on Linux but holds no line.
    try {
        vqsr::readTranches(dir.path.c_str());
        ADD_FAILURE() << "directory: no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), "cannot read file " + dir.path + ", Is a directory");
    }
    // The write fails on the device; the close reports it.
    std::vector<std::unique_ptr<Tranche>> one;
    // One short row is small enough to sit in the stream's buffer, so the device's error shows
    // only when closing flushes it. This failure is a runtime_error, while a path that cannot be
    // opened gives invalid_argument; neither handler would catch the other.
    one.push_back(std::make_unique<Tranche>("x", 90.0, 0.5, 2.0, 1.0, 5, 6, 1, 4, 3));
    try {
        vqsr::writeTranches(raw(one), "/dev/full");
        ADD_FAILURE() << "/dev/full: no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(),
                    HasSubstr("VarCal: Failed to close file /dev/full: No space left on device"));
    }
}

}  // namespace
}  // namespace plx
