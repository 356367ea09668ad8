// The assembly task on hand-made regions: which assemblers run by mode and
// depth, given alleles (their haplotypes and the trimmed region), and the
// priority order of the debug listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/localassembler.h"
#include "algo/haplotype/cigar.h"
#include "algo/rivavozeze/brevalt.h"
#include "algo/rivavozeze/rivavozeze.h"
#include "support/testreads.h"

namespace plx {
namespace {

constexpr Locus kPaddedStart = 1000;
constexpr Locus kLength = 400;

// A random reference window [1000, 1400), active [1100, 1300), with reads
// tiling it from the reference and, when planted, from a SNP haplotype.
struct TaskFixture {
    Rivavozeze::Param param;
    AssemblyMetrics metrics;
    std::string reference;
    std::vector<std::unique_ptr<testsupport::TextRead>> reads;
    std::unique_ptr<Rivavozeze::AssemblyTask> task;

    explicit TaskFixture(uint32_t seed) {
        std::mt19937 rng(seed);
        for (Locus i = 0; i < kLength; ++i) reference += "ACGT"[rng() % 4];
        param.outputAssembleMetric = true;
        task = std::make_unique<Rivavozeze::AssemblyTask>(&param, &metrics);
        task->active = Interval{"chr1", kPaddedStart + 100, kPaddedStart + 300};
        task->padded = Interval{"chr1", kPaddedStart, kPaddedStart + kLength};
        task->refBases.assign(reference.begin(), reference.end());
        task->activity.assign(kLength, 0.0);
    }
    std::string snpHaplotype() const {
        std::string v = reference;
        v[200] = v[200] == 'A' ? 'C' : 'A';
        return v;
    }
    void addReads(const std::string& from, int32_t count) {
        constexpr int32_t kReadLength = 100;
        const int32_t last = int32_t(from.size()) - kReadLength;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t start = last * i / (count - 1);
            auto read = std::make_unique<testsupport::TextRead>(
                int32_t(kPaddedStart) + start, "100M", from.substr(size_t(start), kReadLength));
            read->mapq = 60;
            ReadClip clip;
            clip.read = read.get();
            clip.qend = kReadLength;
            clip.rbeg = clip.alignBeg = Locus(read->pos);
            clip.rend = clip.alignEnd = Locus(read->end);
            task->clips.push_back(clip);
            reads.push_back(std::move(read));
        }
    }
    // A given allele at reference position pos; the texts must outlive the task.
    void give(Locus pos, const std::string& ref, const std::string& alt) {
        const std::string& r = task->givenBases.emplace_back(ref);
        const std::string& a = task->givenBases.emplace_back(alt);
        task->given[pos].push_back(Rivavozeze::VarMapEntry{
            -1, Allele{r.data(), int32_t(r.size()), 0}, Allele{a.data(), int32_t(a.size()), 0},
            r.size() != a.size()});
    }
    bool hasHaplotypeWith(uint32_t op) const {
        for (const auto& h : task->haplotypes) {
            for (uint32_t e : h->cigar)
                if (cigarOp(e) == op) return true;
        }
        return false;
    }
};

// The longest insertion or deletion element over the haplotypes, reported
// above 100 bases.
TEST(AssemblyTask, LongIndelWarningText) {
    struct Case {
        std::vector<std::string> cigars;
        const char* contig;
        const char* line;
    };
    const Case cases[] = {
        {{"10M101D10M"}, "chr1", "WARN : detect long indel len = 101 at chr1:1000-1400\n"},
        {{"10M100D10M"}, "chr1", ""},
        {{"20M", "5M100I5M", "5M60D5M"}, "chr1", ""},
        {{"20M", "5M60D5M", "5M120I5M"},
         "chr1",
         "WARN : detect long indel len = 120 at chr1:1000-1400\n"},
        {{"10M101D10M"}, nullptr, "WARN : detect long indel len = 101 at unmapped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigars.back());
        std::vector<std::unique_ptr<Haplotype>> haplotypes;
        for (const std::string& cigar : c.cigars) {
            haplotypes.push_back(std::make_unique<Haplotype>());
            haplotypes.back()->cigar = parseCigarString(cigar);
        }
        char* buffer = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buffer, &size);
        warnLongIndel(out, haplotypes, Interval{c.contig, kPaddedStart, kPaddedStart + kLength});
        std::fclose(out);
        EXPECT_EQ(std::string(buffer, size), c.line);
        std::free(buffer);
    }
}

// Only the Brevalt warns, and only for a region in its dbgloc list: reads
// of a haplotype with a 101-base deletion (not for 100 bases).
TEST(AssemblyTask, LongIndelWarningFromAssembly) {
    MultiKmerAssembler::initParameters(10, 2, 0.25, 1e-9, 100.0);
    struct Case {
        const CallerDialect* dialect;
        const char* dbgloc;
        int32_t deleted;
        bool warns;
    } cases[] = {
        {&Brevalt::dialect, "chr1#1", 101, true},
        {&Brevalt::dialect, "chr1#1", 100, false},
        {&Brevalt::dialect, nullptr, 101, false},
        {&Rivavozeze::dialect, "chr1#1", 101, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.deleted) + (c.dbgloc ? " listed " : " ") +
                     (c.dialect == &Brevalt::dialect ? "Brevalt" : "Rivavozeze"));
        TaskFixture f(4);
        f.task->dialect = c.dialect;
        std::string deletion = f.reference;
        deletion.erase(150, size_t(c.deleted));
        f.addReads(f.reference, 30);
        f.addReads(deletion, 30);
        f.param.assembleMode = 0;
        f.task->depth = 60;
        if (c.dbgloc) c.dialect->debugLocations->parse(c.dbgloc, {});
        testing::internal::CaptureStderr();
        f.task->assemble();
        const std::string text = testing::internal::GetCapturedStderr();
        *c.dialect->debugLocations = DebugLocations();
        const std::string line =
            "WARN : detect long indel len = " + std::to_string(c.deleted) + " at chr1:1000-1400\n";
        EXPECT_EQ(text.find(line) != std::string::npos, c.warns) << text.substr(0, 2000);
        EXPECT_EQ(text.find("WARN : detect long indel") != std::string::npos, c.warns);
    }
}

TEST(AssemblyTask, EmptyRegionOnlySetsTheState) {
    TaskFixture f(1);
    f.addReads(f.snpHaplotype(), 20);
    f.task->active = Interval{"chr1", 1200, 1200};
    f.task->assemble();
    EXPECT_EQ(f.task->state, Rivavozeze::AssemblyTask::kAssembled);
    EXPECT_TRUE(f.task->haplotypes.empty());
    EXPECT_EQ(f.metrics.orgHcnt[1] + f.metrics.orgHcnt[2], 0);
}

// Local assembly shows in the histogram of assembled haplotypes; a SNP
// haplotype found without it came from the feature assembler.
TEST(AssemblyTask, AssemblersByModeAndDepth) {
    MultiKmerAssembler::initParameters(10, 2, 0.25, 1e-9, 100.0);
    struct Case {
        int32_t mode;
        int32_t depth;
        bool local;
        bool calls;  // a variant haplotype reaches calling
    } cases[] = {
        {0, 30, true, true},     // local only
        {1, 30, true, true},     // shallow: local
        {1, 20000, false, true}, // deep: feature only
        {2, 30, false, true},    // feature only
        {3, 30, true, true},     // both
        {9, 30, true, true},     // multi-k-mer, shallow
        {5, 30, false, false},   // no assembler
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode * 100000 + c.depth);
        TaskFixture f(2);
        f.addReads(f.reference, 20);
        f.addReads(f.snpHaplotype(), 20);
        f.param.assembleMode = c.mode;
        f.task->depth = c.depth;
        f.task->assemble();
        int64_t assembled = 0;
        for (int64_t n : f.metrics.orgHcnt) assembled += n;
        EXPECT_EQ(assembled, c.local ? 1 : 0);
        EXPECT_EQ(f.task->haplotypes.size(), c.calls ? 2u : 0u);
        if (c.calls) {
            EXPECT_LE(f.task->trimmed.start, kPaddedStart + 200);
            EXPECT_GT(f.task->trimmed.end, kPaddedStart + 200);
            EXPECT_GE(f.task->trimmed.start, f.task->active.start);
            EXPECT_LE(f.task->trimmed.end, f.task->active.end);
        }
    }
}

TEST(AssemblyTask, ModeFourAddsFeatureAssemblyWhenLocalFindsOnlyTheReference) {
    TaskFixture f(3);
    // k-mers longer than the reads: the graphs hold the reference only.
    f.addReads(f.reference, 20);
    f.addReads(f.snpHaplotype(), 20);
    f.param.kmerSizes = {150};
    f.param.assembleMode = 0;
    f.task->depth = 40;
    f.task->assemble();
    EXPECT_TRUE(f.task->haplotypes.empty());

    TaskFixture g(3);
    g.addReads(g.reference, 20);
    g.addReads(g.snpHaplotype(), 20);
    g.param.kmerSizes = {150};
    g.param.assembleMode = 4;
    g.task->depth = 40;
    g.task->assemble();
    EXPECT_EQ(g.metrics.orgHcnt[1], 1);  // local assembly: the reference only
    EXPECT_EQ(g.task->haplotypes.size(), 2u);
}

TEST(AssemblyTask, GivenInsertionIsAssembledAndKeptByTheTrimming) {
    TaskFixture f(4);
    f.addReads(f.reference, 20);  // no read supports the allele
    f.param.assembleMode = 5;     // given alleles assemble whatever the mode
    f.task->depth = 20;
    const Locus pos = kPaddedStart + 150;
    f.give(pos, f.reference.substr(150, 1), f.reference.substr(150, 1) + "TTG");
    f.task->assemble();
    EXPECT_GT(f.metrics.orgHcnt[1] + f.metrics.orgHcnt[2] + f.metrics.orgHcnt[3], 0);
    EXPECT_TRUE(f.hasHaplotypeWith(kCigarIns));
    EXPECT_LE(f.task->trimmed.start, pos);
    EXPECT_GT(f.task->trimmed.end, pos);
    EXPECT_LE(f.task->trimmedPadded.start, f.task->trimmed.start);
    EXPECT_GE(f.task->trimmedPadded.end, f.task->trimmed.end);
}

TEST(AssemblyTask, GivenAlleleRunningPastThePaddedEndMakesNoHaplotype) {
    TaskFixture f(5);
    f.addReads(f.reference, 20);
    f.task->depth = 20;
    // REF of three bases from the window's last base on.
    f.give(kPaddedStart + kLength - 1, f.reference.substr(kLength - 1) + "AA", "A");
    f.task->assemble();
    EXPECT_EQ(f.task->state, Rivavozeze::AssemblyTask::kAssembled);
    EXPECT_TRUE(f.task->haplotypes.empty());
}

TEST(CompareHaplotypePriority, ReferenceScoreLengthBases) {
    const auto make = [](const char* bases, double score, bool isRef = false) {
        auto h = std::make_unique<Haplotype>();
        h->bases = bases;
        h->length = std::char_traits<char>::length(bases);
        h->score = score;
        h->isRef = isRef;
        return h;
    };
    const char* shared = "ACGT";
    struct Case {
        std::unique_ptr<Haplotype> a, b;
        bool aFirst, bFirst;
    } cases[] = {
        {make("ACGTACGT", 0, true), make("AC", 1e9), true, false},
        // 3000 and 2999 reads: beyond 32 bits once multiplied by 1e6.
        {make("ACGTACGT", 3000.0), make("AC", 2999.0), true, false},
        {make("ACGTACGT", 5000.0), make("AC", 4000.0), true, false},
        // Equal to the sixth decimal: the shorter, then the smaller bases.
        {make("ACGTACGT", 1.0000001), make("AC", 1.0000004), false, true},
        {make("ACGA", 2.0), make("ACGT", 2.0), true, false},
        {make(shared, 2.0), make(shared, 2.0), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a->sequence());
        EXPECT_EQ(compareHaplotypePriority(c.a.get(), c.b.get()), c.aFirst);
        EXPECT_EQ(compareHaplotypePriority(c.b.get(), c.a.get()), c.bFirst);
        EXPECT_FALSE(compareHaplotypePriority(c.a.get(), c.a.get()));
    }
}

}  // namespace
}  // namespace plx
