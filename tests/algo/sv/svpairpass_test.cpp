// The read-pair pass of ClusterPairs over a BAM and an abnormal-pair
// evidence file written here: which reads count, each pair once, and on
// which side of its mate a pair looks for the mate's point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/clusterpairs.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/readwriter.h"
#include "readdata/bam/samhandle.h"
#include "readdata/reads/readcache.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfsort.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

const char kSamHeader[] =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:20000\n"
    "@RG\tID:t\tSM:T\n@RG\tID:n\tSM:N\n";

struct End {
    const char* contig;
    int pos;  // 0-based
    bool reverse;
};

class PairPassTest : public ::testing::Test {
  protected:
    std::string random(size_t n) {
        std::string s(n, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    }
    static std::string rc(const std::string& s) { return reverseComplementString(s); }

    PointMtStruct& point(const char* contig, char side, uint32_t pos, const std::string& alt,
                         const std::string& ref) {
        PointMtStruct p;
        p.side = side;
        p.pos = pos;
        p.endPos = pos + 1;
        p.support = 6;
        p.mapqSum = 360;
        p.depth = 12;
        packPointBases(p, alt, ref, arena);
        points[contig].push_back(p);
        return points[contig].back();
    }

    // Both reads of a pair, and the evidence line of each, keyed by its
    // mate's position as the evidence collection writes it; copies more
    // lines for the first read's mate.
    void pair(const std::string& name, End a, End b, bool tumor, int copies = 1) {
        const bool sameStrand = a.reverse == b.reverse;
        const int flagA = 0x41 | (a.reverse ? 0x10 : 0) | (b.reverse ? 0x20 : 0);
        const int flagB = 0x81 | (b.reverse ? 0x10 : 0) | (a.reverse ? 0x20 : 0);
        auto sam = [&](const End& e, const End& mate, int flag) {
            sams.push_back(name + "\t" + std::to_string(flag) + "\t" + e.contig + "\t" +
                           std::to_string(e.pos + 1) + "\t60\t100M\t" + mate.contig + "\t" +
                           std::to_string(mate.pos + 1) + "\t0\t" + std::string(100, 'C') + "\t" +
                           std::string(100, 'I') + "\tRG:Z:" + (tumor ? "t" : "n"));
        };
        auto record = [&](const End& e, const End& mate, int flag) {
            return std::string(mate.contig) + "\t" + std::to_string(mate.pos + 1) + "\t" + name +
                   "\t*\t*\t" + std::to_string(flag) + "\t*\tAR=" + (sameStrand ? "1" : "0") +
                   ";TN=" + (tumor ? "1" : "0") + ";OR=" + (e.reverse ? "0" : "1") +
                   ";aprrname=" + e.contig + ";aprpos=" + std::to_string(e.pos) +
                   ";aprmapq=60;aprend=" + std::to_string(e.pos + 100);
        };
        sam(a, b, flagA);
        sam(b, a, flagB);
        // The record found at a's position is the one written for b.
        for (int k = 0; k < copies; ++k) evidenceLines.push_back(record(b, a, flagB));
        evidenceLines.push_back(record(a, b, flagA));
    }

    // Runs the pass over a sorted, indexed BAM and evidence file of what
    // pair() made.
    PairPassOutput runPass(IntervalGroups& intervals) {
        std::sort(sams.begin(), sams.end(), [](const std::string& x, const std::string& y) {
            auto key = [](const std::string& l) {
                const size_t f = l.find('\t'), g = l.find('\t', f + 1), h = l.find('\t', g + 1);
                return std::make_pair(l.substr(g + 1, h - g - 1),
                                      std::atoi(l.c_str() + h + 1));
            };
            return key(x) < key(y);
        });
        const std::string bamPath = scratch.file("reads.bam");
        {
            std::unique_ptr<SamHeader> header = parseSamHeaderText(kSamHeader, sizeof kSamHeader - 1);
            BamWriter writer("unused", {}, -1);
            writer.open(bamPath.c_str(), header->bamHeader, true, true);
            auto* rec = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
            for (std::string line : sams) {
                line += '\n';
                EXPECT_EQ(parseSamRecord(header.get(), line.data(), rec), 1) << line;
                writer.write(rec);
            }
            std::free(rec->data);
            std::free(rec);
            writer.close();
        }
        const std::string text = scratch.file("mates.txt"), matePath = scratch.file("mates.vcf.gz");
        std::FILE* f = std::fopen(text.c_str(), "w");
        std::fputs("##fileformat=VCFv4.1\n", f);
        for (const Contig& c : contigs)
            std::fprintf(f, "##contig=<ID=%s,length=%u>\n", c.name.c_str(), c.length);
        std::fputs("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n", f);
        for (const std::string& l : evidenceLines) std::fprintf(f, "%s\n", l.c_str());
        std::fclose(f);
        sortVcfFiles("test", contigs, {text}, matePath.c_str(), scratch.path, nullptr, nullptr);
        testsupport::commitOutputs();

        input = openBAMHandle(bamPath.c_str(), nullptr, true);
        reads = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()});
        evidence = std::make_unique<VCFCache>(matePath.c_str());
        seedLen = seedPoints(points, ids, 10, 40, 2, seeded, index);
        in.evidence = evidence.get();
        in.reads = reads.get();
        in.contigs = &contigs;
        in.points = &points;
        in.groups = &groups;
        in.contigIds = &ids;
        in.intervals = &intervals;
        in.maxRangeLen = 1000;
        in.tumorSampleIndex = reads->mergedHeader->sampleIndex.at("T");
        return runReadPairPass(in, seeded, index, seedLen);
    }

    testsupport::TempDir scratch;
    std::mt19937 rng{122};
    PackedSeqArena arena;
    PointMap points;
    std::vector<PMUGroup> groups;
    std::map<std::string, int32_t> ids{{"chr1", 0}, {"chr2", 1}};
    std::vector<Contig> contigs{{"chr1", 0, 20000}, {"chr2", 0, 20000}};
    std::vector<std::string> sams, evidenceLines;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> reads;
    std::unique_ptr<VCFCache> evidence;
    std::vector<PointMtStruct*> seeded;
    SeedIndex index;
    unsigned seedLen = 0;
    ClusterPairsInputs in;
};

// chr2 ...y|x... chr1: an L point A on chr1 at 5000 (x anchored, y clipped)
// and an R point B on chr2 at 7001 (y anchored, x clipped); pairs of a
// reverse read after A and a forward mate before B join them. chr2 ...|rc(p q)
// joined to chr1 p|q: L points A2 on chr1 at 12000 and B2 on chr2 at 15000;
// pairs of two reverse reads join them. Decoys on chr2, whose sequences
// match A and A2 as well, sit within reach of the mates on the other side.
TEST_F(PairPassTest, PairsAndTheirPoints) {
    const std::string x = random(40), y = random(40), p = random(40), q = random(40);
    points["chr1"].reserve(2);  // the references below stay valid
    points["chr2"].reserve(4);
    PointMtStruct& a = point("chr1", 'L', 5000, y, x);
    PointMtStruct& a2 = point("chr1", 'L', 12000, p, q);
    point("chr2", 'L', 6700, rc(x), rc(y));  // decoy of A
    PointMtStruct& b = point("chr2", 'R', 7001, x, y);
    PointMtStruct& b2 = point("chr2", 'L', 15000, rc(q), rc(p));
    point("chr2", 'R', 15200, q, p);  // decoy of A2

    // Opposite strands: three tumor pairs, one normal pair, and a tumor pair
    // whose read has two evidence records at its position (not used).
    for (int i = 0; i < 3; ++i)
        pair("t" + std::to_string(i), {"chr1", 5100 + 5 * i, true}, {"chr2", 6800 + 5 * i, false}, true);
    pair("n0", {"chr1", 5120, true}, {"chr2", 6820, false}, false);
    pair("twice", {"chr1", 5130, true}, {"chr2", 6830, false}, true, 2);
    // Same strand: two tumor pairs.
    for (int i = 0; i < 2; ++i)
        pair("s" + std::to_string(i), {"chr1", 12100 + 5 * i, true}, {"chr2", 15100 + 5 * i, true}, true);

    // An earlier candidate whose interval holds the opposite-strand pairs:
    // reverse reads at [4900, 5600) of chr1 with mates at [6500, 7100) of
    // chr2. Its mirror on chr2 would count the same pairs from their other
    // read, which the pass does not use.
    BNDIndex earlier, mirror;
    earlier.contigB = 1;
    mirror.contigA = 1;
    IntervalGroups intervals = makeIntervalGroups();
    intervals[0][0][0][4900].push_back(RPRangeStruct{5600, 6500, 7100, &earlier});
    intervals[0][1][1][6500].push_back(RPRangeStruct{7100, 4900, 5600, &mirror});

    const PairPassOutput found = runPass(intervals);
    EXPECT_EQ(earlier.tumorPairs, 3u);
    EXPECT_EQ(earlier.normalPairs, 1u);
    EXPECT_EQ(mirror.tumorPairs + mirror.normalPairs, 0u);
    // Every candidate hangs at its read-side point on chr1: the mates' reads
    // on chr2 are not walked a second time.
    ASSERT_EQ(found.breakends.size(), 1u);
    const auto& byPos = found.breakends.at("chr1");
    ASSERT_EQ(byPos.size(), 2u);
    const auto& joined = byPos.at(5000);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0]->pointA, &a);
    EXPECT_EQ(joined[0]->pointB, &b);  // opposite strands: the mate's other side
    EXPECT_EQ(joined[0]->tumorPairs, 3u);
    EXPECT_EQ(joined[0]->normalPairs, 1u);
    const auto& same = byPos.at(12000);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0]->pointA, &a2);
    EXPECT_EQ(same[0]->pointB, &b2);  // same strand: the mate's own side
    EXPECT_EQ(same[0]->tumorPairs, 2u);
    EXPECT_EQ(same[0]->normalPairs, 0u);
}

}  // namespace
}  // namespace plx
