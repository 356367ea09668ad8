// The realignment stage's pieces: junction matching against used
// junctions, reading the aligner's SAM text, the lines of point hits, and
// running the user's command.
#include "algo/sv/svrealign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "svtestsupport.h"

namespace plx {
namespace {

class Realign : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/svrealign XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        out.create(dir + "/out.txt");
        out.normalColumn = false;
        state = CandidateState{&out,    &junctions, &groups,   &map,      &count,    &caches, &prefixes,
                               &lists[0], &lists[1], &lists[2], &lists[3], 150,       1000000};
    }
    void TearDown() override {
        if (out.file) out.close();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    std::string random(size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    }
    PointMtStruct point(char side, uint32_t pos, size_t left = 30, size_t right = 30) {
        PointMtStruct p;
        p.side = side;
        p.pos = pos;
        p.endPos = pos + 1;
        p.support = 10;
        p.mapqSum = 600;
        packPointBases(p, random(left), random(right), arena);
        return p;
    }
    std::string sam(const std::vector<std::string>& lines) {
        const std::string path = dir + "/in.sam";
        std::ofstream f(path);
        f << "@HD\tVN:1.6\n";
        for (const std::string& l : lines) f << l << "\n";
        return path;
    }
    static std::string samLine(const std::string& name, int flag, const std::string& rname, int pos) {
        return name + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) +
               "\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII";
    }
    std::string text() {
        out.close();
        std::ifstream f(out.path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string dir;
    SVText out;
    std::vector<ReportedJunction> junctions;
    std::vector<PMUGroup> groups;
    PointMap map;
    uint32_t count = 0;
    std::vector<CoverageFileCache> caches;
    std::vector<std::string> prefixes;
    std::vector<SVRealignRecord> lists[4];
    CandidateState state;
    PackedSeqArena arena;
    std::mt19937 rng{166};
};

TEST_F(Realign, JunctionOverlap) {
    const std::string s = random(50);
    // Offsets 20 and 21: no match at the breakpoints' shift, one at the next.
    EXPECT_TRUE(junctionOverlapMatch({s, 20}, {s, 21}));
    EXPECT_FALSE(junctionOverlapMatch({s, 20}, {random(50), 20}));
    // Both junctions at their sequence ends: no shift to try, and no
    // endless search either.
    EXPECT_FALSE(junctionOverlapMatch({s, 50}, {s, 50}));
}

TEST_F(Realign, SamLoading) {
    map["chr1"] = {point('R', 10000), point('R', 20000), point('R', 30000)};
    RealignPoints points;
    for (PointMtStruct& p : map["chr1"]) points["chr1"].push_back(&p);
    HitRecords hits;
    hits["chr1"].resize(3);
    lists[0].push_back(SVRealignRecord{});  // IS
    lists[0][0].contig = "chr1";
    lists[0][0].posA = 100;
    lists[0][0].posB = 5000;
    lists[0][0].realignEnd = 1;
    lists[3].push_back(SVRealignRecord{});  // DD
    lists[3][0].posA = 1;
    lists[3][0].posB = 2;
    const std::string path = sam({
        samLine("RS_chr1_0", 0, "chr2", 10), samLine("RS_chr1_0", 0, "chr1", 15000),
        samLine("RS_chr1_1", 0, "chr1", 19000), samLine("RS_chr1_1", 16, "chr1", 21000),
        samLine("RS_chr1_2", 4, "chr1", 30100), samLine("XX_chr1_0", 0, "chr1", 1),
        samLine("IS_chr1_0", 16, "chr1", 6000), samLine("DD_L_0", 4, "chr1", 100),
        samLine("DD_R_0", 0, "chr1", 9000),
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadRealignedHits(path, points, state, hits, 1000000), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unrecognized SV prefix: XX"),
              std::string::npos);
    EXPECT_EQ(hits["chr1"][0].contig, "chr1");  // its own contig replaces another
    EXPECT_EQ(hits["chr1"][0].pos, 15000);
    EXPECT_EQ(hits["chr1"][1].pos, 19000);  // equal distance: the first stays
    EXPECT_EQ(hits["chr1"][2].pos, INT32_MAX);  // unmapped
    EXPECT_EQ(lists[0][0].posA, 100);  // a reverse IS read is ignored
    EXPECT_EQ(lists[3][0].posA, 1);  // no L position: unchanged
    EXPECT_EQ(lists[3][0].posB, 2);

    // Malformed lines end the reading.
    for (const std::string& bad : {std::string("RS_chr1_0\t0\tchr1\t5\t60\t10M\t*\t0\t0\tACGT"),
                                   samLine("RS_0", 0, "chr1", 5)}) {
        hits["chr1"][2] = HitRecord{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(loadRealignedHits(sam({bad, samLine("RS_chr1_2", 0, "chr1", 30100)}), points, state,
                                    hits, 1000000),
                  -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.find("Wrong line from: ") != std::string::npos ||
                    err.find("Wrong Qname:") != std::string::npos)
            << err;
        EXPECT_EQ(hits["chr1"][2].pos, INT32_MAX);
    }
    // A contig name holding '_' still names its points.
    map["chr1_alt"] = {point('R', 500)};
    points["chr1_alt"] = {&map["chr1_alt"][0]};
    hits["chr1_alt"].resize(1);
    EXPECT_EQ(loadRealignedHits(sam({samLine("RS_chr1_alt_0", 0, "chr1_alt", 900)}), points, state,
                                hits, 1000000),
              0);
    EXPECT_EQ(hits["chr1_alt"][0].pos, 900);
}

// The two sequences of a two-ended inversion record come back as "ID_L_n"
// and "ID_R_n" reads; an R read pairs with an L read of its record on its
// strand and contig. Without coverage files the pair closest together wins
// while it is closer than the record's own ends.
TEST_F(Realign, TwoEndedInversionsPairByDistance) {
    lists[1].resize(2);
    for (SVRealignRecord& r : lists[1]) {
        r.contig = "chr1";
        r.seq = random(60);
        r.seq2 = random(60);
        r.junction = r.junction2 = 30;
    }
    lists[1][0].posA = 2000, lists[1][0].posB = 3001;
    lists[1][1].posA = 5000, lists[1][1].posB = 6000;
    // Junction positions: forward POS + junction, reverse POS + 60 - junction.
    const std::string path = sam({
        samLine("ID_L_0", 0, "chr1", 1470),   // 1500
        samLine("ID_L_0", 0, "chr1", 1870),   // 1900, closer to the R read
        samLine("ID_L_0", 16, "chr1", 5070),  // 5100, reverse: not for a forward R read
        samLine("ID_L_0", 0, "chr2", 2400),   // another contig
        samLine("ID_R_0", 0, "chr1", 2470),   // 2500
        samLine("ID_L_1", 16, "chr1", 5470),  // 5500; record 0's L reads are gone
        samLine("ID_R_1", 16, "chr1", 4970),  // 5000, reverse: the R read starts the span
    });
    HitRecords hits;
    EXPECT_EQ(loadRealignedHits(path, {}, state, hits, 1000000), 0);
    const SVRealignRecord &r0 = lists[1][0], &r1 = lists[1][1];
    EXPECT_EQ(r0.posA, 1900);
    EXPECT_EQ(r0.posB, 2500);
    EXPECT_EQ(r1.posA, 5000);
    EXPECT_EQ(r1.posB, 5500);
    // No pair closer than the record's own ends: unchanged.
    lists[1][0].posA = 2000, lists[1][0].posB = 2100;
    EXPECT_EQ(loadRealignedHits(sam({samLine("ID_L_0", 0, "chr1", 1470), samLine("ID_R_0", 0, "chr1", 2470)}),
                                {}, state, hits, 1000000),
              0);
    EXPECT_EQ(lists[1][0].posA, 2000);
    EXPECT_EQ(lists[1][0].posB, 2100);
}

// With a normal and a tumor coverage file an L read is kept where the
// tumor/normal depth ratio is lowest, and an R read pairs with it when its
// own ratio is below the record's and the two ratios add up to less than
// any pair before.
TEST_F(Realign, TwoEndedInversionsPairByCoverage) {
    prefixes = {dir + "/n", dir + "/t"};
    svtest::writeCoverage(prefixes[0], "chr1", std::vector<uint32_t>(8000, 10));
    std::vector<uint32_t> tumor(8000, 10);
    for (uint32_t p = 1450; p < 1550; ++p) tumor[p - 1] = 5;
    for (uint32_t p = 2450; p < 2550; ++p) tumor[p - 1] = 5;
    for (uint32_t p = 2850; p < 2950; ++p) tumor[p - 1] = 8;
    svtest::writeCoverage(prefixes[1], "chr1", tumor);
    lists[1].resize(1);
    SVRealignRecord& r = lists[1][0];
    r.contig = "chr1";
    r.seq = random(60);
    r.seq2 = random(60);
    r.junction = r.junction2 = 30;
    r.posA = 2000, r.posB = 3001;
    r.ratioA = r.ratioB = 1.0f;
    r.covA = r.covB = {10, 10};
    const std::string path = sam({
        samLine("ID_L_0", 0, "chr1", 1870),  // 1900: ratio 1, no better than the record's
        samLine("ID_L_0", 0, "chr1", 1470),  // 1500: ratio 0.5, kept
        samLine("ID_R_0", 0, "chr1", 2470),  // 2500: 0.5, pairs (0.5 + 0.5 < 2)
        samLine("ID_R_0", 0, "chr1", 2870),  // 2900: 0.8, no better pair (0.5 + 0.8)
        samLine("ID_R_0", 0, "chr1", 3470),  // 3500: 1, not below the record's ratio
        samLine("ID_R_0", 16, "chr1", 900),  // reverse: no reverse L read to pair with
    });
    HitRecords hits;
    EXPECT_EQ(loadRealignedHits(path, {}, state, hits, 1000000), 0);
    EXPECT_EQ(r.posA, 1500);
    EXPECT_EQ(r.posB, 2500);
    EXPECT_EQ(r.realignEnd, 1);
    EXPECT_EQ(r.covA, (std::vector<float>{10, 5}));
    EXPECT_EQ(r.covB, (std::vector<float>{10, 5}));
}

TEST_F(Realign, HitLines) {
    const struct {
        char side;
        uint32_t pos;
        size_t left;
        std::string hitContig;
        int32_t hit;
        bool fusions;
        std::string line;  // CHROM, POS, ALT and END of the expected line; empty: none
    } cases[] = {
        {'R', 10000, 30, "chr1", 12000, false, "chr1\t10000\t<DEL>\tEND=12000"},
        {'R', 10000, 30, "chr1", 9000, false, "chr1\t9000\t<DUP>\tEND=10000"},
        {'L', 10000, 30, "chr1", 9000, false, "chr1\t9030\t<DEL>\tEND=10000"},
        {'R', 10000, 30, "chr1", 10100, false, ""},
        {'R', 10000, 30, "chr2", 500, false, ""},
        {'R', 10000, 30, "chr2", 500, true, "chr1\t10030\tchr2:500"},
    };
    out.close();
    int files = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        map.clear();
        map["chr1"] = {point(c.side, c.pos, c.left)};
        RealignPoints points{{"chr1", {&map["chr1"][0]}}};
        HitRecords hits;
        hits["chr1"].resize(1);
        hits["chr1"][0].contig = c.hitContig;
        hits["chr1"][0].pos = c.hit;
        out.create(dir + "/hits" + std::to_string(files++) + ".txt");
        reportHitRecords(points, hits, state, c.fusions);
        const std::string t = text();
        EXPECT_FALSE(map["chr1"][0].alive);
        if (c.line.empty()) {
            EXPECT_EQ(t, "");
            continue;
        }
        std::istringstream fields(c.line);
        for (std::string f; std::getline(fields, f, '\t');) EXPECT_NE(t.find(f), std::string::npos) << t;
        if (c.fusions) {
            // Both contigs get a line naming the other.
            EXPECT_NE(t.find("\nchr2\t500\t"), std::string::npos) << t;
            EXPECT_NE(t.find("chr1:10030"), std::string::npos) << t;
        }
    }
    // A contig without hit records: one message, its points stay.
    map["chr3"] = {point('R', 100)};
    RealignPoints points{{"chr3", {&map["chr3"][0]}}};
    HitRecords none;
    out.create(dir + "/none.txt");
    testing::internal::CaptureStderr();
    reportHitRecords(points, none, state, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to find hit record for chr3\n");
    EXPECT_TRUE(map["chr3"][0].alive);
}

// The command is the user's shell text; paths with blanks and ';' stay
// parameters; a failing command throws and writes no realigned call.
TEST_F(Realign, CommandRun) {
    map["chr1"] = {point('R', 10000)};
    RealignSettings settings;
    settings.reference = dir + "/ref; touch " + dir + "/pwned.fa";
    settings.prefix = dir + "/scratch x;y";
    // A stand-in aligner: one hit for the point, 3000 bases on.
    const std::string fake = dir + "/fake aligner.sh";
    {
        std::ofstream f(fake);
        f << "cat >/dev/null\nprintf 'RS_chr1_0\\t0\\tchr1\\t13000\\t60\\t10M\\t*\\t0\\t0\\t"
             "ACGTACGTAC\\tIIIIIIIIII\\n'\n";
    }
    const std::string command = "sh '" + fake + "'";
    settings.command = command.c_str();
    testing::internal::CaptureStderr();
    realignCandidates(state, settings);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(access((dir + "/pwned.fa").c_str(), F_OK), -1);
    for (const char* suffix : {".fq", ".sam"})
        EXPECT_EQ(access((settings.prefix + suffix).c_str(), F_OK), -1) << suffix;
    const std::string t = text();
    EXPECT_EQ(t.find("chr1\t10000\t."), 0u) << t;
    EXPECT_NE(t.find("<DEL>"), std::string::npos) << t;

    // A command that fails fails the stage, before any realigned call.
    const struct {
        const char* command;
        const char* message;
    } failures[] = {
        {"false", "Error in realigning: exit status 1"},
        {"sh -c 'exit 3'", "Error in realigning: exit status 3"},
        {"kill -KILL $$;", "Error in realigning: killed by signal 9"},
    };
    for (const auto& f : failures) {
        map["chr1"] = {point('R', 10000)};
        out.create(dir + "/failed.txt");
        settings.command = f.command;
        try {
            realignCandidates(state, settings);
            ADD_FAILURE() << f.command << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(text(), "");
        std::remove(out.path.c_str());
        EXPECT_TRUE(map["chr1"][0].alive);
        for (const char* suffix : {".fq", ".sam"})
            EXPECT_EQ(access((settings.prefix + suffix).c_str(), F_OK), -1) << f.command << suffix;
    }
    // Files that exist already are not taken over.
    std::fclose(std::fopen((settings.prefix + ".sam").c_str(), "w"));
    out.create(dir + "/taken.txt");
    EXPECT_THROW(realignCandidates(state, settings), std::runtime_error);
}

}  // namespace
}  // namespace plx
