/*
 * Checks the writer that puts haplotypes and the reads assigned to them into a BAM, first through
 * its mapping quality rule and then through whole files. A hand-built region supplies haplotypes,
 * clips and a likelihood table, and its view is what the writer is given. Shard writers are
 * constructed from the output writer, take regions in ascending order and are closed before the
 * output writer merges their files. Final files are inspected only after close and commitOutputs,
 * mostly by reading samtools' text output back into columns. Positions are 0-based in the fixtures
 * and 1-based in that text.
 */
#include "algo/rivavozeze/hapbamwriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/bam_fixtures.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using namespace testsupport;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Both markers are NaN, so no comparison can tell them apart; only the sign bit does. Code that
// handles these rows must keep the sign.
const double kExcluded = -std::numeric_limits<double>::quiet_NaN();
const double kPoor = std::numeric_limits<double>::quiet_NaN();

// The expected quality is ten times the gap between the best and second-best value, rounded and
// capped at 255: -1 against -1.26 gives 2.6, so 3, and -1 against -40 gives 390, so 255. The
// second argument, 37, is the read's own quality and comes back only for the excluded row.
TEST(HapBamMappingQuality, FromLikelihoodRow) {
    // Asserted first because the cases below mean something only if the two NaNs really differ in
    // sign.
    ASSERT_TRUE(std::signbit(kExcluded));
    ASSERT_FALSE(std::signbit(kPoor));
    struct Case {
        std::vector<double> row;
        int expected;
    } cases[] = {
        {{kExcluded, -1}, 37},  // excluded: its own
        {{kPoor, -1}, 0},       // poorly modelled
        {{-5, -1}, 40},         // best anywhere in the row
        {{-1, -3, -2}, 10},     // against the second best, not the last
        {{-1.0, -1.26}, 3},     // rounded
        {{-2, -2}, 0},          // a tie
        {{-1}, 255},            // one haplotype: no second best
        {{-1, -40}, 255},       // margin beyond the 8-bit field
        {{-kInf, -kInf}, 0},    // nothing models it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(int(hapBamMappingQuality(c.row, 37)), c.expected) << c.row[0];
    }
}

// A read over its own data, as a region's clips point at.
struct TestRead : Read {
    // The inherited pointers are aimed at this object's own strings and vectors, so the members
    // are filled before their addresses are taken. A copied or moved read could still point into
    // the old object, which is why the tests keep reads behind unique_ptr.
    TestRead(const std::string& readName, int32_t at, const std::string& text, Cigar ops,
             uint8_t quality, uint16_t samFlag = 0) {
        nameText = readName;
        baseText = text;
        qualText.assign(text.size(), 30);
        ops_ = std::move(ops);
        name = nameText.c_str();
        bases_ = baseText.data();
        quals_ = qualText.data();
        length = int32_t(text.size());
        mapq = quality;
        flag = samFlag;
        tid = 0;
        mateTid = 0;
        pos = at;
        matePos = at + 100;
        insertSize = 150;
        cigar = ops_.data();
        cigarCount = int32_t(ops_.size());
        // Soft clips and insertions use no reference: 4S21M at 1001 ends at 1022.
        end = int32_t(at + cigarReferenceLength(ops_));
    }
    std::string nameText, baseText;
    std::vector<uint8_t> qualText;
    Cigar ops_;
};

// The clip's part of a read, aligned as one match; stands in for the
// restriction of region calling.
std::unique_ptr<Read> restrict(const ReadClip& clip) {
    const Read& r = *clip.read;
    // Counted in read bases, so r1's clip from 4 to 25 becomes a 21M read placed at rbeg.
    const int32_t n = clip.qend - clip.qbeg;
    auto out = std::make_unique<TestRead>(
        r.name, int32_t(clip.rbeg), std::string(r.bases_ + clip.qbeg, size_t(n)),
        Cigar{cigarElement(uint32_t(n), kCigarMatch)}, r.mapq, r.flag);
    // The constructor sets contig 0, so the ids are copied over; the merge test has reads on
    // contig 1.
    out->tid = r.tid;
    out->mateTid = r.mateTid;
    return out;
}

std::unique_ptr<Haplotype> hapbamwriterMakeHaplotype(int32_t start, const std::string& bases,
                                         const std::string& cigar, bool isRef) {
    auto h = std::make_unique<Haplotype>();
    // The characters belong to the caller's string, hence the copy and the ownership flag.
    h->bases = copyBases(bases.data(), bases.size());
    h->ownsBases = true;
    h->length = bases.size();
    h->cigar = parseCigarString(cigar);
    h->isRef = isRef;
    // The end follows the CIGAR, not the number of bases: 10M2I20M has 32 bases but spans 30
    // positions, so both haplotypes of a region share the same bounds.
    h->location = {0, start, int32_t(start + cigarReferenceLength(h->cigar)), "chr1"};
    return h;
}

// One region: reference and one alternate haplotype (a 2-base insertion
// after 10 bases) over [start, start + 30), and three reads.
struct HapbamwriterRegion {
    explicit HapbamwriterRegion(int32_t start) {
        const std::string ref30 = "ACGTACGTACGTTGCATGCATGCAAACCCG";
        const std::string alt = ref30.substr(0, 10) + "GG" + ref30.substr(10);
        ref = hapbamwriterMakeHaplotype(start, ref30, "30M", true);
        haps.push_back(hapbamwriterMakeHaplotype(start, ref30, "30M", true));
        haps.push_back(hapbamwriterMakeHaplotype(start, alt, "10M2I20M", false));
        // Realigned to the alternate; excluded and kept; poorly modelled.
        reads.push_back(std::make_unique<TestRead>("r0", start + 2, alt.substr(2, 20),
                                                   parseCigarString("8M2I10M"), 50));
        reads.push_back(std::make_unique<TestRead>("r1", start + 1, ref30.substr(0, 25),
                                                   parseCigarString("4S21M"), 37, 16));
        reads.push_back(std::make_unique<TestRead>("r2", start + 5, ref30.substr(5, 20),
                                                   parseCigarString("20M"), 44));
        clips.resize(3);
        for (size_t i = 0; i < 3; ++i) {
            clips[i].read = reads[i].get();
            clips[i].qbeg = 0;
            clips[i].qend = reads[i]->length;
            // For r1 this is already the first base after the soft clip, since pos does not count
            // clipped bases. Moving qbeg to 4 below therefore needs no change to rbeg.
            clips[i].rbeg = Locus(reads[i]->pos);
            clips[i].rend = Locus(reads[i]->end);
        }
        // r1 keeps only its aligned part: 3 clipped bases less at the front.
        clips[1].qbeg = 4;
        clips[1].qend = 25;
        // One row per read, one column per haplotype. r0 has a gap of 8 and so gets quality 80, r1
        // is excluded and keeps its 37, and r2 is poorly modelled and gets 0.
        likelihoods = {-9, -1, kExcluded, -2, kPoor, -1};
        for (const auto& h : haps) hapList.push_back(h.get());
    }

    // The result holds raw pointers into this object, so the region must outlive its use.
    HapBamRegion view() const {
        HapBamRegion r;
        // Set 5 past the region start; the flush thresholds in the holding test are counted from
        // this value, not from the start.
        r.activeStart = ref->location.start + 5;
        r.reference = ref.get();
        r.haplotypes = hapList;
        r.clips = clips;
        r.best = best;
        r.likelihoods = likelihoods.data();
        r.restrictToClip = restrict;
        return r;
    }

    std::unique_ptr<Haplotype> ref;
    std::vector<std::unique_ptr<Haplotype>> haps;
    std::vector<const Haplotype*> hapList;
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    // Index of the haplotype each read is realigned to, parallel to reads. A -1 means none: the
    // read keeps its place and its tags show H-1.
    std::vector<int32_t> best{1, -1, -1};
    std::vector<double> likelihoods;
};

// Ownership is released, so whoever receives the pointer takes it over. The second contig is there
// for the merge test.
BamHeader* testHeader() {
    const std::string text =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n"
        "@RG\tID:grp1\tSM:sample1\n";
    return bamtest::makeHeader({{"chr1", 100000}, {"chr2", 100000}}, text).release();
}

struct Columns {
    std::string name, contig, cigar, zh, zr;
    int flag = 0, pos = 0, mapq = 0;
};

// Splits each line on white space: eleven fixed columns, then tags in whatever order they come. A
// missing tag leaves its field empty, which is how haplotype records show that they have no ZR.
std::vector<Columns> viewRecords(const std::string& bam) {
    std::vector<Columns> out;
    for (const std::string& line : lines(checkedCapture("samtools view " + quote(bam)))) {
        std::istringstream in(line);
        Columns c;
        std::string rnext, pnext, tlen, seq, qual, tag;
        in >> c.name >> c.flag >> c.contig >> c.pos >> c.mapq >> c.cigar >> rnext >> pnext >>
            tlen >> seq >> qual;
        while (in >> tag) {
            if (tag.rfind("ZH:Z:", 0) == 0) c.zh = tag.substr(5);
            if (tag.rfind("ZR:Z:", 0) == 0) c.zr = tag.substr(5);
        }
        out.push_back(c);
    }
    return out;
}

// An engine's temporary file holding the given regions.
std::string writeShard(const HapBamWriter& algoWriter, const TempDir& dir, const std::string& name,
                       const std::vector<const HapbamwriterRegion*>& regions) {
    HapBamWriter engine(algoWriter);
    const std::string path = dir.file(name);
    engine.open(path);
    for (const HapbamwriterRegion* r : regions) engine.addRegion(r->view());
    engine.close();
    // Closing has to write out whatever was still held back for sorting.
    EXPECT_EQ(engine.heldRecords(), 0u);
    return path;
}

TEST(HapBamWriter, RegionRecordsPassSamtools) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    HapBamWriter out(testHeader(), {});
    const HapbamwriterRegion region(1000);
    const std::string shard = writeShard(out, dir, "shard0.bam", {&region});
    EXPECT_FALSE(std::filesystem::exists(shard + ".bai"));
    EXPECT_EQ(run("samtools quickcheck " + quote(shard)), 0);

    const std::string final = dir.file("hap.bam");
    out.open(final);
    out.merge(shard);
    out.close();
    testsupport::commitOutputs();
    EXPECT_FALSE(std::filesystem::exists(shard));
    EXPECT_TRUE(std::filesystem::exists(final + ".bai"));
    EXPECT_EQ(run("samtools quickcheck " + quote(final)), 0);
    EXPECT_NE(checkedCapture("samtools view -H " + quote(final)).find("@RG\tID:grp1\tSM:sample1"),
              std::string::npos);
    // Our index answers a region query as samtools reads it.
    EXPECT_EQ(checkedCapture("samtools view -c " + quote(final) + " chr1:1010-1011"), "5\n");

    const std::vector<Columns> got = viewRecords(final);
    // Must stop the test on failure, because the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), 5u);
    // Sorted: position, then forward before reverse, then name.
    struct Want {
        // ZH joins the region's bounds and the haplotype index, and ZR adds the read's index
        // within the region. The two haplotypes tie on position, strand and name, and are expected
        // in list order.
        const char* name;
        int flag, pos, mapq;
        const char* cigar;
        const char* zh;
        const char* zr;
    } want[] = {
        {"HAPLOTYPE", 64, 1001, 60, "30M", "A1000_1030_H0", ""},
        {"HAPLOTYPE", 64, 1001, 60, "10M2I20M", "A1000_1030_H1", ""},
        {"r1", 16, 1002, 37, "21M", "A1000_1030_H-1", "A1000_1030_H-1_R1"},
        {"r0", 0, 1003, 80, "8M2I10M", "A1000_1030_H1", "A1000_1030_H1_R0"},
        {"r2", 0, 1006, 0, "20M", "A1000_1030_H-1", "A1000_1030_H-1_R2"},
    };
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].flag, want[i].flag);
        EXPECT_EQ(got[i].contig, "chr1");
        EXPECT_EQ(got[i].pos, want[i].pos);
        EXPECT_EQ(got[i].mapq, want[i].mapq);
        EXPECT_EQ(got[i].cigar, want[i].cigar);
        EXPECT_EQ(got[i].zh, want[i].zh);
        EXPECT_EQ(got[i].zr, want[i].zr);
    }
}

TEST(HapBamWriter, HoldsRecordsUntilLaterRegionsPassThem) {
    TempDir dir;
    HapBamWriter out(testHeader(), {});
    HapBamWriter engine(out);
    engine.open(dir.file("shard.bam"));
    HapbamwriterRegion empty(500);
    // The haplotypes stay in place, so this shows that they are not written either when no read is
    // clipped to the region.
    empty.clips.clear();
    empty.best.clear();
    engine.addRegion(empty.view());
    EXPECT_EQ(engine.heldRecords(), 0u);  // no clips: nothing

    const HapbamwriterRegion first(1000), near(1090), far(1150);
    engine.addRegion(first.view());
    EXPECT_EQ(engine.heldRecords(), 5u);
    engine.addRegion(near.view());  // flushes below 995: nothing yet
    EXPECT_EQ(engine.heldRecords(), 10u);
    // The threshold is activeStart less 100, here 1155 - 100 = 1055. The first region's records
    // start between 1000 and 1005 and leave, those of near start at 1090 or later and stay, so
    // five go as five arrive.
    engine.addRegion(far.view());  // flushes below 1055: the first region
    EXPECT_EQ(engine.heldRecords(), 10u);
    engine.close();
    EXPECT_EQ(engine.heldRecords(), 0u);
}

TEST(HapBamWriter, MergeDropsRegionsThePreviousShardWrote) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    HapBamWriter out(testHeader(), {});
    const HapbamwriterRegion a(1000), b(1020), c(1050);
    // Its start lies below everything merged before it, so dropping by position without regard to
    // contig would lose it.
    HapbamwriterRegion other(50);  // chr2
    // Only the reads change contig, while the haplotypes' location still says chr1. The count of
    // five on chr2 thus also expects haplotype records to follow their reads' contig.
    for (auto& r : other.reads) r->tid = r->mateTid = 1;
    // The first shard ends with region b [1020, 1050); the second repeats b,
    // then goes on with c, which starts at b's end; the third, on another
    // contig, comes whole. A shard without regions between them changes
    // nothing.
    const std::string s0 = writeShard(out, dir, "s0.bam", {&a, &b});
    const std::string none = writeShard(out, dir, "none.bam", {});
    const std::string s1 = writeShard(out, dir, "s1.bam", {&b, &c});
    const std::string s2 = writeShard(out, dir, "s2.bam", {&other});

    const std::string final = dir.file("hap.bam");
    out.open(final);
    // The empty shard sits between the two that share region b, so merging it must not forget
    // where s0 ended. If b were not dropped from s1, it would count 10.
    for (const std::string& s : {s0, none, s1, s2}) out.merge(s);
    out.close();
    testsupport::commitOutputs();
    EXPECT_EQ(run("samtools quickcheck " + quote(final)), 0);

    std::vector<std::string> regions;
    int lastPos = 0;
    std::string lastContig;
    for (const Columns& col : viewRecords(final)) {
        // Order is compared within a contig only, as positions start again on chr2.
        if (col.contig == lastContig) {
            EXPECT_GE(col.pos, lastPos) << col.name;
        }
        lastContig = col.contig;
        lastPos = col.pos;
        // Cutting at _H turns both A1020_1050_H1 and A1020_1050_H-1 into A1020_1050, so reads and
        // haplotypes of a region count together.
        regions.push_back(col.contig + ":" + col.zh.substr(0, col.zh.find("_H")));
    }
    // Every region's five records once.
    const std::vector<std::string>& seen = regions;
    auto count = [&](const std::string& r) { return std::count(seen.begin(), seen.end(), r); };
    EXPECT_EQ(count("chr1:A1000_1030"), 5);
    EXPECT_EQ(count("chr1:A1020_1050"), 5);
    EXPECT_EQ(count("chr1:A1050_1080"), 5);
    EXPECT_EQ(count("chr2:A50_80"), 5);
    // Four regions of five records; the total also rules out records under some other key.
    EXPECT_EQ(seen.size(), 20u) << checkedCapture("samtools view " + quote(final));
}

}  // namespace
}  // namespace plx
