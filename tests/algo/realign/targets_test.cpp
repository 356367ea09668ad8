// Realignment targets from hand-made reads (a small BAM read through the read
// cache) and known sites (a tabix-indexed VCF): which loci become events and
// how events merge into targets.
#include "algo/realign/targets.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "readdata/regions/interval.h"
#include "readdata/reads/readcache.h"
#include "readdata/vcf/vcfcache.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;

constexpr Locus kTargetsContigLength = 10000;

// One SAM record on chr1 with bases of the CIGAR's query length.
struct SamRead {
    std::string name;
    int flag = 0;
    int pos = 1;  // 1-based
    int mapq = 60;
    std::string cigar;
    int matePos = 0;  // 1-based; 0 none
    int tlen = 0;
};

int queryLength(const std::string& cigar) {
    int n = 0, len = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            len = len * 10 + (c - '0');
            continue;
        }
        if (c == 'M' || c == 'I' || c == 'S' || c == '=' || c == 'X') n += len;
        len = 0;
    }
    return n;
}

// The targets one scan of [0, 3000) finds, as text: per target
// "start-stop type far known points".
class TargetScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SAMTOOLS();
        REQUIRE_PROGRAM("bgzip");
        REQUIRE_PROGRAM("tabix");
    }

    std::string scanText(const std::vector<SamRead>& reads, const std::string& vcfLines,
                         const std::vector<Interval>* intervals = nullptr) {
        const std::string bam = makeBam(reads);
        auto input = openBAMHandle(bam.c_str(), nullptr, true);
        ReadCache cache(std::vector<BAMHandle*>{input.get()});
        cache.setContig("chr1");
        cache.advance(0, kTargetsContigLength);

        std::unique_ptr<VCFCache> known;
        TargetScan scan;
        scan.contig = "chr1";
        scan.shardStart = 0;
        scan.shardEnd = kTargetsContigLength;
        scan.reads = &cache;
        if (!vcfLines.empty()) {
            known = std::make_unique<VCFCache>(makeVcf(vcfLines).c_str());
            known->setContig("chr1");
            known->fetch(0, 3000);
            scan.knownSites.push_back(known.get());
        }
        scan.hasIntervalList = intervals != nullptr;
        scan.contigIntervals = intervals;

        std::vector<LocusMark> marks;
        std::vector<TargetEvent> pending;
        execCreateTarget(scan, 0, 3000, marks, pending);
        return describe(pending);
    }

    static std::string describe(const std::vector<TargetEvent>& targets) {
        std::ostringstream out;
        for (const TargetEvent& t : targets) {
            out << t.start << '-' << t.stop << " t" << t.type << " f" << t.farestPos
                << (t.known ? " k" : "") << " p";
            for (int32_t p : t.pointLoci) out << ',' << p;
            out << ';';
        }
        return out.str();
    }

    std::string makeBam(const std::vector<SamRead>& reads) {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" +
                          std::to_string(kTargetsContigLength) + "\n@RG\tID:g1\tSM:s\tPL:ILLUMINA\n";
        for (const SamRead& r : reads) {
            const int n = queryLength(r.cigar);
            sam += r.name + '\t' + std::to_string(r.flag) + "\tchr1\t" + std::to_string(r.pos) +
                   '\t' + std::to_string(r.mapq) + '\t' + r.cigar + '\t' +
                   (r.matePos ? "=" : "*") + '\t' + std::to_string(r.matePos) + '\t' +
                   std::to_string(r.tlen) + '\t' + std::string(size_t(n), 'A') + '\t' +
                   std::string(size_t(n), 'I') + "\tRG:Z:g1\n";
        }
        const std::string path = dir.file("reads" + std::to_string(++serial) + ".bam");
        testsupport::writeFile(path + ".sam", sam);
        EXPECT_EQ(testsupport::run("samtools sort -o " + quote(path) + " " + quote(path + ".sam") +
                                   " 2>/dev/null && samtools index " + quote(path)),
                  0);
        return path;
    }

    std::string makeVcf(const std::string& lines) {
        const std::string path = dir.file("known" + std::to_string(++serial) + ".vcf");
        testsupport::writeFile(path,
                               "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=10000>\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                   lines);
        EXPECT_EQ(testsupport::run("bgzip -f " + quote(path) + " && tabix -p vcf " +
                                   quote(path + ".gz")),
                  0);
        return path + ".gz";
    }

    testsupport::TempDir dir;
    int serial = 0;
};

}  // namespace

TEST_F(TargetScanTest, KnownSitesMarkTheirLoci) {
    const SamRead cover{"c", 0, 91, 60, "50M"};  // covers 90..139
    const struct {
        const char* what;
        std::vector<SamRead> reads;
        std::string vcf;
        std::string targets;
    } cases[] = {
        {"a known SNP without reads makes no event", {}, "chr1\t101\ts1\tA\tG\t.\t.\t.\n", ""},
        {"a read over the SNP gives its locus an end", {cover}, "chr1\t101\ts1\tA\tG\t.\t.\t.\n",
         "-1--1 t1 f140 p,100;"},
        {"a known deletion makes one target without reads",
         {},
         "chr1\t101\td1\tACG\tA\t.\t.\t.\n",
         "100-102 t2 f103 k p;"},
        {"a known insertion ends one past its locus", {}, "chr1\t101\ti1\tA\tAT\t.\t.\t.\n",
         "100-101 t2 f101 k p;"},
        {"a multi-allelic insertion has no insertion flag",
         {},
         "chr1\t101\ti2\tA\tAT,ATT\t.\t.\t.\n",
         "100-100 t2 f101 k p;"},
        {"a symbolic allele is ignored", {cover}, "chr1\t101\tsv\tA\t<DEL>\t.\t.\t.\n", ""},
        {"a breakend is ignored", {cover}, "chr1\t101\tbnd\tA\tA]chr1:500]\t.\t.\t.\n", ""},
        {"a SNP mixed with an indel marks point, indel and known",
         {},
         "chr1\t101\tm1\tAC\tGT,A\t.\t.\t.\n",
         "100-101 t3 f102 k p,100,101;"},
        {"an equal-length substitution only extends indels",
         {},
         "chr1\t101\td1\tACG\tA\t.\t.\t.\nchr1\t101\tx1\tACGT\tTTTT\t.\t.\t.\n",
         "100-102 t2 f104 k p;"},
    };
    for (const auto& c : cases) EXPECT_EQ(scanText(c.reads, c.vcf), c.targets) << c.what;
}

TEST_F(TargetScanTest, ReadsMarkTheirIndels) {
    const struct {
        const char* what;
        std::vector<SamRead> reads;
        std::string targets;
    } cases[] = {
        {"a deletion reaches to the read's end", {{"a", 0, 1001, 60, "20M2D30M"}},
         "1020-1021 t2 f1052 p;"},
        {"an insertion marks the locus before it", {{"a", 0, 1001, 60, "10M2I10M"}},
         "1009-1010 t2 f1020 p;"},
        {"two deletions 5 apart with reads over both merge",
         {{"a", 0, 1001, 60, "20M2D30M"}, {"b", 0, 1001, 60, "27M1D30M"}},
         "1020-1027 t2 f1058 p;"},
        {"deletions beyond each other's reads stay apart",
         {{"a", 0, 1001, 60, "20M2D10M"}, {"b", 0, 1101, 60, "20M2D10M"}},
         "1020-1021 t2 f1032 p;1120-1121 t2 f1132 p;"},
        {"mapping quality 0 leaves no mark", {{"a", 0, 1001, 0, "20M2D30M"}}, ""},
        {"mapping quality 255 leaves no mark", {{"a", 0, 1001, 255, "20M2D30M"}}, ""},
        {"a duplicate leaves no mark", {{"a", 1024, 1001, 60, "20M2D30M"}}, ""},
        {"a secondary alignment leaves no mark", {{"a", 256, 1001, 60, "20M2D30M"}}, ""},
        {"a short fragment's read marks nothing past the fragment",
         {{"a", 99, 2001, 60, "90M1D10M", 2011, 80}},
         ""},
        {"inside the fragment it marks", {{"a", 99, 2001, 60, "30M1D70M", 2011, 80}},
         "2030-2030 t2 f2101 p;"},
        {"a longer fragment is not narrowed", {{"a", 99, 2001, 60, "90M1D10M", 2011, 300}},
         "2090-2090 t2 f2101 p;"},
    };
    for (const auto& c : cases) EXPECT_EQ(scanText(c.reads, ""), c.targets) << c.what;
}

TEST_F(TargetScanTest, IntervalsLimitTheEvents) {
    const std::vector<SamRead> reads = {{"a", 0, 1001, 60, "20M2D30M"},
                                        {"b", 0, 2001, 60, "20M2D30M"}};
    const std::vector<Interval> second = {{"chr1", 1500, 2021}};
    EXPECT_EQ(scanText(reads, "", &second), "2020-2020 t2 f2052 p;");
    const std::vector<Interval> elsewhere = {{"chr1", 5000, 6000}};
    EXPECT_EQ(scanText(reads, "", &elsewhere), "");
}

// Points close after each other stretch the target's span; a point far from
// the last one, or an indel, does not.
TEST(TargetEventTest, AbsorbStretchesOverClosePoints) {
    auto point = [](uint32_t locus) {
        return TargetEvent("chr1", locus, locus, int32_t(locus + 50), TargetEvent::kPointType, false);
    };
    TargetEvent target = point(100);
    EXPECT_FALSE(target.isRealignable());
    EXPECT_EQ(target.cleaningStart(), 100u);
    target.absorb(point(109));
    EXPECT_EQ(target.start, 100);
    EXPECT_EQ(target.stop, 109);
    EXPECT_EQ(target.farestPos, 159);
    EXPECT_TRUE(target.isRealignable());
    target.absorb(point(119));  // 10 after the last point
    EXPECT_EQ(target.stop, 109);
    EXPECT_EQ(target.farestPos, 159);
    EXPECT_EQ(target.pointLoci, (std::vector<int32_t>{100, 109, 119}));

    TargetEvent indel("chr1", 200, 201, 260, TargetEvent::kIndelType, true);
    EXPECT_EQ(indel.start, 200);
    EXPECT_EQ(indel.stop, 201);
    indel.absorb(point(205));  // no earlier point: the span stays
    EXPECT_EQ(indel.stop, 201);
    indel.absorb(point(208));
    EXPECT_EQ(indel.start, 200);
    EXPECT_EQ(indel.stop, 208);
    EXPECT_TRUE(indel.known);
    indel.absorb(TargetEvent("chr1", 700, 700, 760, TargetEvent::kIndelType, false));
    EXPECT_EQ(indel.stop, 700);
    EXPECT_FALSE(indel.isRealignable());  // 500 or more apart
    EXPECT_EQ(indel.cleaningStart(), 200u);
}

TEST(TargetEventTest, ClassifiesVariants) {
    const struct {
        const char* ref;
        std::vector<std::string> alts;
        int cls;
    } cases[] = {
        {"A", {"G"}, 1},        {"A", {"G", "T"}, 1},     {"AC", {"GT"}, 2},
        {"A", {"AT"}, 3},       {"ACG", {"A"}, 3},        {"A", {"G", "AT"}, 4},
        {"A", {"<DEL>"}, 5},    {"A", {"A]chr1:5]"}, 5},  {"A", {".A"}, 5},
        {"A", {"A."}, 5},       {"A", {}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyVariant(c.ref, int(std::string(c.ref).size()), c.alts), c.cls)
            << c.ref << " " << (c.alts.empty() ? "" : c.alts[0]);
    }
}

}  // namespace plx
