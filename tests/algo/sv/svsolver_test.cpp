// SVSolver's pieces: the low-complexity test, reference offsets along a
// CIGAR, and the joining of breakends by haplotype overlap.
#include "algo/sv/svsolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/vcfsort.h"
#include "support/commit.h"
#include "support/testsupport.h"
#include "svsolverfixture.h"

namespace plx {
namespace {

// The rows sit on either side of the limits. A run of one base fails with 19 copies and passes
// with 20. For the unit ACGTTG, three copies plus the A of a fourth pass, while the same 18 bases
// followed by C fail.
TEST_F(SVSolverTest, LowComplexity) {
    const struct {
        std::string s;
        bool low;
    } cases[] = {
        {std::string(10, 'X'), false},
        {"ACACACACACACACACACACGT", true},                  // unit 2 over 20 bases
        {std::string(19, 'A') + "CGTTGCAGT", false},       // 19 copies of A only
        {std::string(20, 'A') + "CGT", true},
        {"ACGTTACGTTACGTTACGTTACG", true},                 // unit 5
        {"ACGTTGACGTTGACGTTGA", true},                     // unit 6: the partial last unit counts
        {"ACGTTGACGTTGACGTTGC", false},
        {"AA", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SVSolver::isLowComplexity(c.s), c.low) << c.s;
}

// Both calls need only the solver's types, no solver object. N maps to itself and R swaps with Y,
// while lower-case letters and X all turn into '='.
TEST_F(SVSolverTest, ComplementAndReferenceOffsets) {
    EXPECT_EQ(SVSolver::reverseComplement("ACGTNRY"), "RYNACGT");
    EXPECT_EQ(SVSolver::reverseComplement("acgX"), "====");
    const struct {
        std::string cigar;
        // n counts haplotype bases beyond the soft clip, and offset is the signed reference
        // distance they cover. With 5S10M3D10M, n = 12 takes 10M, crosses 3D and takes 2 more,
        // giving 15; n = 40 stops at the alignment's end, 10 + 3 + 10 = 23. Orientation 1 reads
        // the CIGAR from its right end and counts down, hence -15. Inserted bases use up n without
        // moving: after 4I, n = 6 leaves 2.
        int orientation, n, offset;
    } cases[] = {
        {"5S10M3D10M", 0, 4, 4},    {"5S10M3D10M", 0, 12, 15}, {"5S10M3D10M", 0, 0, 0},
        {"5S10M3D10M", 0, 40, 23},  {"10M3D10M5S", 1, 12, -15}, {"5S4I10M", 0, 2, 0},
        {"5S4I10M", 0, 6, 2},       {"", 0, 5, 0},              {"12Q", 0, 5, 0},
    };
    for (const auto& c : cases) {
        SVSolver::Breakend b;
        b.cigar = c.cigar;
        b.orientation = c.orientation;
        EXPECT_EQ(b.refOffset(c.n), c.offset) << c.cigar << " " << c.n;
    }
}

// All three pairs share one solver, so the single expected adjacency also shows that the second
// and third pairs were turned down and that no haplotype joined across pairs.
TEST_F(SVSolverTest, JoiningCases) {
    auto s = solver();
    // Two anchor-only breakends on different contigs, reverse complements.
    const std::string x = randomBases(25);
    s->breakends.emplace(breakend("chr1", 100, "A.", SVSolver::reverseComplement(x)), nullptr);
    s->breakends.emplace(breakend("chr2", 200, ".C", x), nullptr);
    // The same, but a mismatch before either end.
    std::string y = randomBases(25);
    std::string yMate = y;
    // The swap guarantees a different base whatever was drawn. The 22 bases after index 2 still
    // agree, so a seed of 20 can hit; the pair is refused because the agreement breaks off before
    // either haplotype ends.
    yMate[2] = yMate[2] == 'A' ? 'C' : 'A';
    s->breakends.emplace(breakend("chr3", 100, "A.", SVSolver::reverseComplement(y)), nullptr);
    s->breakends.emplace(breakend("chr4", 200, ".C", yMate), nullptr);
    // Joining the reference again at the same locus.
    const std::string z = randomBases(25);
    // Orientation 1 at 99 and orientation 0 at 100 are direct neighbours on the reference. With
    // both reference offsets 0, 100 + 2 * 0 equals 0 + 99 + 1, the condition under which a join
    // only restores the reference.
    s->breakends.emplace(breakend("chr5", 99, "A.", SVSolver::reverseComplement(z)), nullptr);
    s->breakends.emplace(breakend("chr5", 100, ".C", z), nullptr);
    s->solve();
    ASSERT_EQ(s->adjacencies.size(), 1u);
    const SVSolver::Adjacency& a = s->adjacencies[0];
    EXPECT_EQ(a.overlap, 25);
    EXPECT_EQ(a.offset, 25);
    EXPECT_EQ(a.refOffset1, 0);
    EXPECT_EQ(a.refOffset2, 0);
    EXPECT_EQ(a.b1->contig, "chr1");
    EXPECT_EQ(a.b2->contig, "chr2");
    // The map's value is the address of the element in adjacencies, not a copy, so these checks
    // compare pointers.
    EXPECT_EQ(mate(*s, "chr1"), &a);
    EXPECT_EQ(mate(*s, "chr2"), &a);
    EXPECT_EQ(mate(*s, "chr3"), nullptr);
    // Breakend positions count from 0 and ALT text from 1, so 200 is written as 201 and 100 as
    // 101.
    EXPECT_EQ(s->formatMateAlt(a, *a.b1), std::string(1, x[24]) + "[chr2:201[");
    EXPECT_EQ(s->formatMateAlt(a, *a.b2), "]chr1:101]" + std::string(1, x[0]));
}

TEST_F(SVSolverTest, GreedyPairing) {
    // P-Q overlap by 40, P-R by 30: P and Q pair, R stays alone.
    {
        auto s = solver();
        const std::string p = randomBases(40);
        s->breakends.emplace(breakend("chr1", 10, ".A", p), nullptr);
        s->breakends.emplace(breakend("chr2", 10, ".A", SVSolver::reverseComplement(p)), nullptr);
        s->breakends.emplace(breakend("chr3", 10, ".A", SVSolver::reverseComplement(p.substr(0, 30))),
                             nullptr);
        s->solve();
        // Both overlaps stay listed, longest first, though only the first becomes a pair: a
        // breakend already taken is not linked again, and the losing adjacency is not removed.
        ASSERT_EQ(s->adjacencies.size(), 2u);
        EXPECT_EQ(s->adjacencies[0].overlap, 40);
        EXPECT_EQ(s->adjacencies[1].overlap, 30);
        EXPECT_EQ(mate(*s, "chr1"), &s->adjacencies[0]);
        EXPECT_EQ(mate(*s, "chr2"), &s->adjacencies[0]);
        EXPECT_EQ(mate(*s, "chr3"), nullptr);
    }
    // Equal overlaps: the adjacency whose first breakend sorts first wins.
    {
        auto s = solver();
        const std::string p = randomBases(30);
        // chr2 goes in before chr1, so the result must come from the sort order of the breakends
        // and not from the order of insertion.
        s->breakends.emplace(breakend("chr2", 10, ".A", p), nullptr);
        s->breakends.emplace(breakend("chr1", 10, ".A", p), nullptr);
        s->breakends.emplace(breakend("chr3", 10, ".A", SVSolver::reverseComplement(p)), nullptr);
        s->solve();
        ASSERT_EQ(s->adjacencies.size(), 2u);
        EXPECT_NE(mate(*s, "chr1"), nullptr);
        EXPECT_EQ(mate(*s, "chr1"), mate(*s, "chr3"));
        EXPECT_EQ(mate(*s, "chr2"), nullptr);
    }
}

// The search as a plain scan of every later breakend's window, position by
// position: the seed lookup must find the same adjacencies in the same order.
std::vector<SVSolver::Adjacency> scanAll(const SVSolver& s) {
    std::vector<SVSolver::Adjacency> out;
    // The seed is never longer than min_match, since an overlap of just that length must still
    // contain it: min_match 12 gives a seed of 12, min_match 25 one of 20.
    const int seedLen = int(std::min<int64_t>(s.minMatch, 20));
    for (auto it1 = s.breakends.begin(); it1 != s.breakends.end(); ++it1) {
        const SVSolver::Breakend& b1 = it1->first;
        const int ins1 = b1.insertedLength(), len1 = int(b1.hap.size());
        // The seed ends at the breakend if there are enough inserted bases, else it runs past it
        // by o bases. For a seed of 20, 25 inserted bases give l1 = 20, o = 0, g = 5, and 5 give
        // l1 = 5, o = 15, g = 0.
        const int l1 = std::min(seedLen, ins1), o = seedLen - l1, g = ins1 - l1;
        const std::string query =
            SVSolver::reverseComplement(b1.hap.substr(size_t(g), size_t(seedLen)));
        // Starting at it1 tests a breakend against itself too, and visits each pair of breakends
        // once, with the earlier one as b1.
        for (auto it2 = it1; it2 != s.breakends.end(); ++it2) {
            const SVSolver::Breakend& b2 = it2->first;
            const int ins2 = b2.insertedLength(), len2 = int(b2.hap.size());
            const int m = int(std::min<int64_t>(s.maxOverlap + ins2, len2));
            // The window is widened by o on the left and its last start is held at 0 or above,
            // even if max_overlap is negative. With a seed of 20, limits 30 and 50, o = 15, ins2 =
            // 40 and len2 = 100: e = 10, from = 0, m = 90, to = 95, so x runs from 0 to 75.
            const int e = int(ins2 - std::min<int64_t>(ins2, s.maxInsertion));
            const int from = e - std::min(e, o), to = std::min(m - std::min(m, o) + seedLen, len2);
            for (int x = from; x + seedLen <= to; ++x) {
                if (b2.hap.compare(size_t(x), size_t(seedLen), query) != 0) continue;
                // A hit fixes i + j, because one haplotype is read backwards. The walk starts
                // afresh at the first pair on that diagonal, not at the seed, so bases ahead of
                // the seed are checked too. With g = 0, seed 20, x = 5 and len1 = 25, it starts at
                // j = 0, i = 24.
                int j = std::max(0, g + seedLen + x - len1), i = std::min(len1, g + seedLen + x) - 1;
                // Taken before the walk moves i and j, this is the full length of the diagonal; it
                // counts only if the walk gets to the end.
                const int overlap = std::min(i + 1, len2 - j);
                while (j < len2 && i >= 0 &&
                       b2.hap[size_t(j)] == SVSolver::complementBase(b1.hap[size_t(i)])) {
                    ++j;
                    --i;
                }
                if ((j < len2 && i >= 0) || overlap < s.minMatch) continue;
                // An ALT of one anchor base, a dot and the inserted bases is two longer than its
                // insertion, so the 4 cancels both twos and the offset is what remains after both
                // insertions. For two bare ALTs and 25 matched bases: 0 + 25 + 4 - 2 - 2 = 25.
                SVSolver::Adjacency a{overlap, (i + 1) + j + 4 - int(b1.alt.size()) - int(b2.alt.size()), 0, 0,
                                      &b1, &b2};
                if (a.offset > 0) {
                    a.refOffset1 = b1.refOffset(a.offset);
                    a.refOffset2 = b2.refOffset(a.offset);
                }
                // The term 2 * orientation makes the test work whichever side sorts first: 99 and
                // 100 give 100 = 100, and the reverse gives 99 + 2 = 100 + 1. The break drops the
                // remaining hits of this b2 as well, not just this one.
                if (b1.contig == b2.contig && b1.orientation != b2.orientation &&
                    a.refOffset1 == -a.refOffset2 &&
                    int64_t(b2.pos) + 2 * b2.orientation == int64_t(a.refOffset1) + b1.pos + 1)
                    break;
                out.push_back(a);
            }
        }
    }
    return out;
}

// Repetitive haplotypes cut from a few sources and their reverse complements,
// with inserted bases of 0 to 40, CIGARs and neighbouring positions, so that
// windows hold several seed hits, walks end early and mates re-join the
// reference; searched under several settings.
TEST_F(SVSolverTest, SeedLookupMatchesScan) {
    std::vector<std::string> sources;
    for (int k = 0; k < 4; ++k) {
        const std::string unit = randomBases(7 + k);
        std::string src;
        while (src.size() < 200) src += unit;
        // The changed bases, N and lower-case a among them, interrupt the repeats so that some
        // seed hits lead to walks that fail.
        for (int n = 0; n < 12; ++n) src[rng_() % src.size()] = "ACGTNa"[rng_() % 6];
        sources.push_back(src);
        sources.push_back(SVSolver::reverseComplement(src));
    }
    const char* cigars[] = {"", "10M", "5S20M3D15M", "12M4I30M", "3S40M"};
    struct Setting {
        const char* minMatch;
        const char* maxInsertion;
        const char* maxOverlap;
    };
    // The settings cover seeds cut to 12 and 8, a min_match above the seed length, and negative
    // limits that exercise the clamping of the window.
    for (const Setting& setting : {Setting{"20", "30", "50"}, Setting{"12", "5", "20"},
                                   Setting{"25", "0", "200"}, Setting{"8", "-3", "-5"}}) {
        SCOPED_TRACE(setting.minMatch + std::string(" ") + setting.maxInsertion + " " + setting.maxOverlap);
        auto s = solver({"--min_match", setting.minMatch, "--max_insertion", setting.maxInsertion,
                         "--max_overlap", setting.maxOverlap});
        for (int k = 0; k < 300; ++k) {
            const std::string& src = sources[rng_() % sources.size()];
            // Lengths run from 25 to 124. The lower bound exceeds the longest seed, and the upper
            // one stays below the 200 bases of a source, so the modulus in the next statement is
            // never zero.
            const size_t length = 25 + rng_() % 100;
            const std::string cut = src.substr(rng_() % (src.size() - length), length);
            const size_t ins = std::min<size_t>(rng_() % 41, cut.size());
            const bool left = rng_() % 2;
            const std::string alt = left ? "A" + cut.substr(0, ins) + "." : "." + cut.substr(0, ins) + "C";
            // One draw per statement: argument order is the compiler's.
            const uint32_t pos = uint32_t(rng_() % 40);
            const char* cigar = cigars[rng_() % 5];
            SVSolver::Breakend b = breakend(k % 3 ? "chr1" : "chr2", pos, alt, cut, cigar);
            b.altIndex = k;  // neighbours share positions
            s->breakends.emplace(std::move(b), nullptr);
        }
        const std::vector<SVSolver::Adjacency> expected = scanAll(*s);
        EXPECT_GT(expected.size(), 2u);
        // Order matters here as well as content. Breakends are compared by address, which works
        // because both lists point at the keys of the same map.
        auto same = [](const std::vector<SVSolver::Adjacency>& a, const std::vector<SVSolver::Adjacency>& b) {
            if (a.size() != b.size()) return false;
            for (size_t k = 0; k < a.size(); ++k)
                if (a[k].overlap != b[k].overlap || a[k].offset != b[k].offset ||
                    a[k].refOffset1 != b[k].refOffset1 || a[k].refOffset2 != b[k].refOffset2 ||
                    a[k].b1 != b[k].b1 || a[k].b2 != b[k].b2)
                    return false;
            return true;
        };
        std::vector<SVSolver::Adjacency> found;
        s->solveChunk(found, s->breakends.cbegin(), s->breakends.cend());
        EXPECT_TRUE(same(found, expected));
        // A chunk from the middle, from a breakend that joins: its first
        // breakends against the rest.
        ASSERT_FALSE(expected.empty());
        SVSolver::BreakendMap::const_iterator first = s->breakends.find(*expected[expected.size() / 2].b1);
        ASSERT_NE(first, s->breakends.cend());
        // The chunk is at most 50 breakends and stops short of the end, because last is
        // dereferenced below to get its key.
        auto last = std::next(first, std::min<ptrdiff_t>(50, std::distance(first, s->breakends.cend()) - 1));
        std::vector<SVSolver::Adjacency> part, expectedPart;
        s->solveChunk(part, first, last);
        // The half-open range limits b1 alone; b2 may lie beyond last, as a chunk is searched
        // against all later breakends.
        for (const SVSolver::Adjacency& a : expected)
            if (!s->breakends.key_comp()(*a.b1, first->first) && s->breakends.key_comp()(*a.b1, last->first))
                expectedPart.push_back(a);
        EXPECT_FALSE(expectedPart.empty());
        EXPECT_TRUE(same(part, expectedPart));
    }
}

// An input from another reference is refused before any work, naming it:
// a contig the reference lacks, or one of another length.
TEST_F(SVSolverTest, InputOfAnotherReference) {
    const struct {
        const char* contigLines;
        // The %s stands for the path of the vcf, filled in before the comparison.
        const char* message;  // on standard error; empty: accepted
    } cases[] = {
        {"##contig=<ID=chr1,length=10>\n", ""},
        {"##contig=<ID=chr1,length=10>\n##contig=<ID=chrX,length=10>\n",
         "Contig chrX from the vcf file %s is not present in the reference"},
        {"##contig=<ID=chr1,length=11>\n",
         "Contig chr1 has a different size in the vcf file %s than in the reference"},
    };
    const std::string text = dir_ + "/in.txt", path = dir_ + "/in.vcf.gz";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contigLines);
        std::FILE* f = std::fopen(text.c_str(), "w");
        std::fprintf(f, "##fileformat=VCFv4.2\n%s#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                        "chr1\t2\t.\tC\tC.\t50\tPASS\t.\n",
                     c.contigLines);
        std::fclose(f);
        std::remove(path.c_str());
        sortVcfFiles("test", {{"chr1", 0, 10}}, {text}, path.c_str(), dir_, nullptr, nullptr);
        testsupport::commitOutputs();
        std::unique_ptr<SVSolver> s = solver({"--vcf", path});
        // The capture has to be closed on both paths below, since googletest allows one stderr
        // capture at a time and the next row opens another.
        testing::internal::CaptureStderr();
        try {
            s->init();
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(*c.message, '\0') << "accepted: " << err;
        } catch (const std::invalid_argument& e) {
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(*c.message, '\0') << e.what();
            // The exception has the same text for both mismatches; only standard error names the
            // contig.
            EXPECT_EQ(std::string(e.what()),
                      "SVSolver: Contigs in vcf " + path + " are not compatible with reference");
            char want[512];
            std::snprintf(want, sizeof want, c.message, path.c_str());
            EXPECT_NE(err.find(want), std::string::npos) << err;
        }
    }
    // The fixture's rmdir works only on an empty directory, so the test removes what it made.
    for (const std::string& made : {text, path, path + ".tbi"}) std::remove(made.c_str());
}

// A record on a contig that neither the header nor the reference has is
// refused as the run starts, as a declared one is, naming the file and the
// contig.
TEST_F(SVSolverTest, ARecordOnAContigTheReferenceLacks) {
    const std::string text = dir_ + "/z.txt", path = dir_ + "/z.vcf.gz";
    std::FILE* f = std::fopen(text.c_str(), "w");
    std::fputs("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=10>\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
               "chr1\t2\t.\tC\tC.\t50\tPASS\t.\n"
               "chrZ\t3\t.\tA\t.A\t50\tPASS\t.\n",
               f);
    std::fclose(f);
    std::remove(path.c_str());
    // chrZ is in the contig list given to the sort but not in the header lines, so only its record
    // can give it away.
    sortVcfFiles("test", {{"chr1", 0, 10}, {"chrZ", 1, 10}}, {text}, path.c_str(), dir_, nullptr,
                 nullptr);
    testsupport::commitOutputs();
    std::unique_ptr<SVSolver> s = solver({"--vcf", path});
    testing::internal::CaptureStderr();
    const std::string what = testsupport::errorOf([&] { s->init(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contig chrZ from the vcf file " + path + " is not present in the reference\n");
    EXPECT_EQ(what, "SVSolver: Contigs in vcf " + path + " are not compatible with reference");
    for (const std::string& made : {text, path, path + ".tbi"}) std::remove(made.c_str());
}

TEST_F(SVSolverTest, OptionErrors) {
    EXPECT_THROW(solver({"--min_match", "0"}), std::invalid_argument);
    std::string name = "SVSolver", out = "out.vcf";
    char* argv[] = {name.data(), out.data(), nullptr};
    // getopt keeps its position in a global, which an earlier parse has moved on.
    optind = 1;
    try {
        SVSolver s(&context_, 2, argv);
        FAIL() << "no input accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SVSolver: missing input vcf");
    }
}

}  // namespace
}  // namespace plx
