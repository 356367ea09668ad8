/*
 * Checks indel calling stage by stage, from choosing candidates in hand-made reads to the records
 * an engine writes. The discovery tests expand compact read specs into reads and compare the
 * chosen sites and alleles as text. The calling tests feed fixed alleles and likelihood rows
 * straight to the helpers for haplotypes, VCF alleles, genotype likelihoods and the genotype
 * limit. The engine tests set up a Genotyper around a small reference and run candidate search and
 * calling on it. Alleles and windows hold plain pointers into strings and vectors owned elsewhere,
 * so those buffers must outlive the calls that use them.
 */
#include "algo/genotyper/indelcandidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <getopt.h>

#include <random>

#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "support/testreads.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::TextRead;

// An Allele is a pointer and a length, with no terminator to rely on; the copy stays valid when
// the buffer behind it is rewritten.
std::string text(const Allele& a) { return std::string(a.bases, size_t(a.length)); }

// A reference of 400 bases without runs, so that every event has one place.
std::string makeReference() {
    std::string ref;
    // Twenty repeats of 20 bases give exactly 400, so the base at position p is unit[p % 20]: 150
    // and 151 are C and T, which is why deleting them reads "149:CT>".
    const char* unit = "ACGTTGCAAGCTCGATCAGT";
    while (ref.size() < 400) ref += unit;
    return ref;
}

// A read at start of 60 mapping quality in sample 0, whose matched bases are
// the reference's and whose insertions take the next piece of inserted.
std::unique_ptr<TextRead> makeRead(const std::string& ref, int32_t start, const std::string& cigar,
                                   const std::string& inserted, ReadGroupInfo* group) {
    // The probe only gets the CIGAR parsed into ops. The real read takes its bases at
    // construction, and those follow from walking the ops first.
    TextRead probe(start, cigar);
    std::string bases;
    size_t ins = 0;
    int32_t r = start;
    for (uint32_t w : probe.ops) {
        const uint32_t n = cigarLength(w);
        switch (cigarOp(w)) {
            case kCigarMatch:
                bases += ref.substr(size_t(r), n);
                r += int32_t(n);
                break;
            case kCigarIns:
                bases += inserted.substr(ins, n);
                ins += n;
                break;
            case kCigarDel:
                r += int32_t(n);
                break;
            default:
                // Soft clips land here: they need bases in the read but use no reference, so r
                // stays put. "10M2I3S" gives 10 reference bases, 2 inserted ones and AAA.
                bases += std::string(n, 'A');
        }
    }
    auto read = std::make_unique<TextRead>(start, cigar, bases);
    read->mapq = 60;
    read->readGroup = group;
    return read;
}

// A group of identical reads, so that copies sets the evidence count directly. {140, "10M2D10M",
// "", 5} means five reads matching 140..149, deleting 150..151 and matching 152..161.
struct ReadSpec {
    int32_t start;
    const char* cigar;
    const char* inserted;
    int copies;
};

struct DiscoveryCase {
    const char* name;
    std::vector<ReadSpec> reads;
    // "anchor:REF>ALT" in output order.
    std::vector<std::string> expected;
};

// Runs discovery over the whole reference as one window with one sample and returns the candidates
// as text. Anchors come out ascending because the result is a std::map.
std::vector<std::string> discover(const std::vector<ReadSpec>& specs) {
    static const std::string ref = makeReference();
    ReadGroupInfo group;
    group.sampleIndex = 0;
    std::vector<std::unique_ptr<TextRead>> owned;
    // The list holds bare pointers; owned keeps the reads alive until the function returns.
    std::list<Read*> reads;
    for (const ReadSpec& spec : specs) {
        for (int i = 0; i < spec.copies; ++i) {
            owned.push_back(makeRead(ref, spec.start, spec.cigar, spec.inserted, &group));
            reads.push_back(owned.back().get());
        }
    }
    const Locus length = Locus(ref.size());
    // Two ints per window position, all zero on entry.
    std::vector<int32_t> scratch(2 * length, 0);
    std::vector<Genotyper::PositionCounts> events(length, Genotyper::PositionCounts{0, 0});
    IndelDiscoveryWindow w;
    w.start = 0;
    w.end = length;
    w.ref = ref.data();
    w.refStart = 0;
    w.refEnd = length;
    w.samples = 1;
    w.minMapQual = 17;
    w.scratch = scratch.data();
    w.events = events.data();
    std::map<Locus, std::vector<IndelCandidateKey>> out;
    discoverIndelCandidates(reads, w, out);

    // Discovery borrows both buffers and must hand them back all zero, or counts from one window
    // would leak into the next that reuses them.
    for (int32_t v : scratch) EXPECT_EQ(v, 0) << "scratch left dirty";
    for (const auto& e : events) EXPECT_TRUE(e.bases == 0 && e.deletions == 0) << "events left dirty";
    std::vector<std::string> got;
    for (const auto& [a, keys] : out) {
        for (const auto& [r, alt] : keys) {
            // A negative tail marks an allele that starts after the anchor. Given alleles have
            // tail 0 and include the anchor base.
            EXPECT_LT(alt.tail, 0) << "discovered candidates carry the marker";
            got.push_back(std::to_string(a) + ":" + text(r) + ">" + text(alt));
        }
    }
    return got;
}

}  // namespace

// The cases sit on both sides of each limit. With refEnd 400 the anchors 80 to 319 pass, while 79
// and 320 fail. Five reads suffice where four do not, but with 16 plain reads over the same site
// they are 5 of 21, under a quarter. In the two read-end cases four full insertions plus one cut
// short by the read's end make the needed five.
TEST(IndelDiscovery, SelectsByCountAnchorAndBases) {
    const std::vector<DiscoveryCase> cases = {
        {"four reads are not enough", {{140, "10M2D10M", "", 4}}, {}},
        {"five reads make a candidate", {{140, "10M2D10M", "", 5}}, {"149:CT>"}},
        {"anchor 79 is too close to the start", {{70, "10M2D10M", "", 5}}, {}},
        {"anchor 80 is far enough", {{71, "10M2D10M", "", 5}}, {"80:CG>"}},
        {"anchor refEnd - 80 is too close to the end", {{311, "10M1D10M", "", 5}}, {}},
        {"anchor refEnd - 81 is far enough", {{310, "10M1D10M", "", 5}}, {"319:A>"}},
        {"an inserted N is never selected", {{140, "10M3I10M", "ACN", 5}}, {}},
        {"an insertion after a deletion is skipped",
         {{140, "10M2D3I10M", "GGC", 5}},
         {"149:CT>"}},
        {"an insertion before a deletion counts", {{140, "10M3I2D10M", "GGC", 5}},
         {"149:>GGC", "149:CT>"}},
        {"an insertion at the start of the read is ignored", {{150, "3I10M", "GGC", 5}}, {}},
        {"a read-end insertion extends a longer candidate",
         {{140, "10M4I10M", "ACGT", 4}, {140, "10M2I3S", "AC", 1}},
         {"149:>ACGT"}},
        {"a read-end insertion takes over a shorter candidate",
         {{140, "10M1I10M", "A", 4}, {140, "10M2I3S", "AC", 1}},
         {"149:>AC"}},
        {"a quarter of the covering reads must show the event",
         {{140, "10M2D10M", "", 5}, {130, "40M", "", 16}},
         {}},
    };
    for (const DiscoveryCase& c : cases) EXPECT_EQ(discover(c.reads), c.expected) << c.name;
}

// An insertion at a read's end may be only partly seen, so it joins a candidate it agrees with. AC
// is a prefix of ACGT and raises that count from 4 to 5. A is a prefix of AC, so the key becomes
// AC and keeps A's 4 reads plus the new one. With no match it starts its own entry at 1, and
// deletions are left alone.
TEST(IndelDiscovery, ReadEndInsertionRule) {
    const char* emptyBase = "";
    const Allele empty{emptyBase, 0, 0};
    auto keyText = [](const IndelKeyCounts& keys) {
        std::string s;
        for (const auto& [k, n] : keys) s += text(k.first) + ">" + text(k.second) + "=" + std::to_string(n) + " ";
        return s;
    };
    const std::string acgt = "ACGT", a = "A", ac = "AC", ref = "GC";
    IndelKeyCounts longer{{{empty, Allele{acgt.data(), 4, 0}}, 4}, {{Allele{ref.data(), 2, 0}, empty}, 2}};
    countReadEndInsertion(longer, empty, Allele{ac.data(), 2, 0});
    EXPECT_EQ(keyText(longer), ">ACGT=5 GC>=2 ");

    IndelKeyCounts shorter{{{empty, Allele{a.data(), 1, 0}}, 4}};
    countReadEndInsertion(shorter, empty, Allele{ac.data(), 2, 0});
    EXPECT_EQ(keyText(shorter), ">AC=5 ");

    IndelKeyCounts none;
    countReadEndInsertion(none, empty, Allele{ac.data(), 2, 0});
    EXPECT_EQ(keyText(none), ">AC=1 ");
}

// Alleles pass through two forms in the same vector: buildIndelHaplotypes fills alts with whole
// haplotypes, then convertIndelAlleles rewrites them in place as VCF alleles. Each further
// conversion therefore needs a fresh build.
TEST(IndelCalling, HaplotypesAndVCFAlleles) {
    // Anchor A at 5 followed by TTT.
    const std::string ref = "CCGTCATTTCGGAC";
    const Locus x = 5;
    const std::string gg = "GG";
    const Allele empty{ref.data() + 6, 0, 0};
    const Allele ttt{ref.data() + 6, 3, 0};
    std::vector<IndelCandidateKey> discovered = {
        {empty, Allele{gg.data(), 2, kIndelAfterAnchor}},
        {ttt, Allele{ref.data(), 0, kIndelAfterAnchor}},
    };
    std::vector<char> bytes;
    std::vector<Allele> alts;
    ASSERT_TRUE(buildIndelHaplotypes(discovered, x, ref.data(), 0, Locus(ref.size()), true, bytes, alts));
    ASSERT_EQ(alts.size(), 2u);
    // Sorted by haplotype: the deletion's C after the anchor before G.
    EXPECT_EQ(text(alts[0]), "CCGTCACGGAC");
    // After the build, tail holds the length change against the reference of 14 bases: 11 - 14 =
    // -3 here, and 16 - 14 = 2 for the insertion.
    EXPECT_EQ(alts[0].tail, -3);
    EXPECT_EQ(text(alts[1]), "CCGTCAGGTTTCGGAC");
    EXPECT_EQ(alts[1].tail, 2);
    // REF has to span the longest deletion, so it is the anchor A plus TTT. The insertion must
    // then carry the same TTT after its GG to describe the same stretch.
    Allele vcfRef = convertIndelAlleles(alts, false, x, ref.data(), 0);
    EXPECT_EQ(text(vcfRef), "ATTT");
    EXPECT_EQ(text(alts[0]), "A");
    EXPECT_EQ(text(alts[1]), "AGGTTT");

    // A dropped ALT no longer widens REF, unless all ALTs are taken.
    ASSERT_TRUE(buildIndelHaplotypes(discovered, x, ref.data(), 0, Locus(ref.size()), true, bytes, alts));
    // Length 0 marks an ALT as dropped while its tail stays -3. The second argument of
    // convertIndelAlleles decides whether that deletion still counts towards REF.
    alts[0].length = 0;
    vcfRef = convertIndelAlleles(alts, false, x, ref.data(), 0);
    EXPECT_EQ(text(vcfRef), "A");
    EXPECT_EQ(text(alts[1]), "AGG");
    ASSERT_TRUE(buildIndelHaplotypes(discovered, x, ref.data(), 0, Locus(ref.size()), true, bytes, alts));
    alts[0].length = 0;
    vcfRef = convertIndelAlleles(alts, true, x, ref.data(), 0);
    EXPECT_EQ(text(vcfRef), "ATTT");
    EXPECT_EQ(text(alts[1]), "AGGTTT");

    // A given AT>A holds its first base: the T after x goes.
    const std::string given = "AT";
    const std::vector<IndelCandidateKey> givenKeys = {{Allele{given.data(), 2, 0}, Allele{given.data(), 1, 0}}};
    ASSERT_TRUE(buildIndelHaplotypes(givenKeys, x, ref.data(), 0, Locus(ref.size()), false, bytes, alts));
    EXPECT_EQ(text(alts[0]), "CCGTCATTCGGAC");
    vcfRef = convertIndelAlleles(alts, false, x, ref.data(), 0);
    EXPECT_EQ(text(vcfRef), "AT");
    EXPECT_EQ(text(alts[0]), "A");

    // A deletion reaching past the fetched reference is not called.
    EXPECT_FALSE(buildIndelHaplotypes(discovered, x, ref.data(), 0, 8, true, bytes, alts));
    // The deletion covers 6 to 8 and the reference end is exclusive, so 9 is the smallest end that
    // holds it.
    EXPECT_TRUE(buildIndelHaplotypes(discovered, x, ref.data(), 0, 9, true, bytes, alts));
}

// Rows hold log10 likelihoods per allele, and the results are ordered by ALT copies and rounded to
// a tenth. The diploid het is log10((1 + 0.00001) / 2) = -0.301, giving -0.3; one ALT copy of
// three is log10(2/3) = -0.176, giving -0.2, and two are log10(1/3) = -0.477, giving -0.5.
TEST(IndelCalling, GenotypeLikelihoodsPerPloidy) {
    const double row[2] = {0.0, -5.0};
    const std::vector<const double*> rows = {row};
    struct Case {
        int ploidy;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {1, {0.0, -5.0}},
        {2, {0.0, -0.3, -5.0}},
        {3, {0.0, -0.2, -0.5, -5.0}},
    };
    for (const Case& c : cases) {
        std::vector<double> gl;
        indelGenotypeLikelihoods(rows, 2, c.ploidy, gl);
        ASSERT_EQ(gl.size(), c.expected.size()) << c.ploidy;
        for (size_t i = 0; i < gl.size(); ++i) EXPECT_NEAR(gl[i], c.expected[i], 1e-12) << c.ploidy << " " << i;
    }
    // Filled beforehand so that a call which leaves the vector untouched fails the check.
    std::vector<double> gl = {1.0};
    indelGenotypeLikelihoods({}, 2, 2, gl);
    EXPECT_TRUE(gl.empty()) << "a sample without scored reads has no likelihoods";
}

// Counts up to the limit are exact, and larger ones come back as the limit plus one, so a caller
// can tell "too many" without the true number. The largest count in the loop is 6 alleles at
// ploidy 12, 17 choose 5 = 6188.
TEST(IndelCalling, GenotypeCountCap) {
    for (int alleles = 1; alleles <= 6; ++alleles)
        for (int ploidy = 0; ploidy <= 12; ++ploidy)
            EXPECT_EQ(cappedGenotypeCount(alleles, ploidy, kMaxIndelGenotypes), genotypeCount(alleles, ploidy));
    // 20 candidates at ploidy 8: 21 + 8 - 1 choose 8 = 3,108,105 genotypes.
    EXPECT_EQ(cappedGenotypeCount(21, 8, kMaxIndelGenotypes), kMaxIndelGenotypes + 1);
    // Far beyond 64 bits, still answered.
    EXPECT_EQ(cappedGenotypeCount(60, 5000, kMaxIndelGenotypes), kMaxIndelGenotypes + 1);
    // Two alleles have ploidy + 1 genotypes, which lands these two lines exactly on either side of
    // the limit.
    EXPECT_EQ(cappedGenotypeCount(2, 99999, kMaxIndelGenotypes), 100000);
    EXPECT_EQ(cappedGenotypeCount(2, 100000, kMaxIndelGenotypes), kMaxIndelGenotypes + 1);
}

namespace {

// Records the engine writes: site, REF, ALTs and the first sample's GT.
struct CapturingEngine : Genotyper::Engine {
    using Genotyper::Engine::Engine;
    // Stores the record as text such as "199 REF ALT, 1/1", with a comma after each ALT and the
    // 0-based position.
    void writeRecord(VCFRecord& record) override {
        std::string line = std::to_string(record.pos) + " " + text(record.ref) + " ";
        for (const Allele& a : record.alts) line += text(a) + ",";
        if (!record.formats.empty()) {
            const auto& sample = record.formats.begin()->second;
            if (auto gt = sample.find("GT"); gt != sample.end() && !gt->second.empty())
                line += " " + gt->second[0];
        }
        written.push_back(line);
        VariantCallAlgo::Engine::writeRecord(record);
    }
    std::vector<std::string> written;
};

// The using-declaration makes header public, so the fixture can name the output sample without a
// real BAM header.
struct ProbeGenotyper : Genotyper {
    using Genotyper::Genotyper;
    using VariantCallAlgo::header;
};

// A Genotyper engine calling indels over a 400-base seeded reference "chr1"
// held whole in its buffer, with one output sample.
class IndelEngineFixture {
  public:
    explicit IndelEngineFixture(std::vector<std::string> extra = {}) {
        // mt19937 yields the same sequence for a seed on every platform, and the plain modulo
        // keeps it so, where a library distribution could differ.
        std::mt19937 rng(7);
        for (int i = 0; i < 400; ++i) reference += "ACGT"[rng() % 4];
        const std::string fasta = dir.file("ref.fa");
        testsupport::writeFile(fasta, ">chr1\n" + reference + "\n");
        // Index fields: name, 400 bases, sequence starting at byte 6 after ">chr1" and its
        // newline, 400 bases and 401 bytes per line.
        testsupport::writeFile(fasta + ".fai", "chr1\t400\t6\t400\t401\n");
        fa = std::make_unique<FAHandle>(fasta.c_str());
        bam = openBAMHandle(PLX_TEST_DATA "/small.bam", nullptr, true);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam.get()});
        context.reference = fa.get();
        context.reads = cache.get();

        std::vector<std::string> args{"Genotyper", "--var_type", "indel"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir.file("out.vcf"));
        // The pointers lead into the strings of args, so args must not change from here until the
        // constructor has read them.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // getopt keeps its position in globals; without this reset, a second Genotyper in the same
        // process would start parsing where the first stopped.
        optind = 1;
        opterr = 0;
        algo = std::make_unique<ProbeGenotyper>(&context, int(args.size()), argv.data());
        algo->header.samples.assign(1, "S1");
        algo->init();

        contig = Contig{"chr1", 0, 400};
        interval = Interval{"chr1", 0, 400};
        engineContext = context;
        engineContext.contig = &contig;
        engineContext.shard = Shard{"chr1", 0, 400, 0, 0, &interval};
        engine = std::make_unique<CapturingEngine>(&engineContext, algo.get());
        // The qualified call runs the base class version without virtual dispatch. The reference
        // window is then set by hand below, and the destructor closes the region through the same
        // base class.
        engine->VariantCallAlgo::Engine::beginRegion();
        engine->refBuffer.assign(reference.begin(), reference.end());
        engine->refStart = 0;
        engine->refEnd = 400;
        // Taken after the assign, which may move the buffer.
        engine->refWindow = engine->refBuffer.data();
        engine->allocLikelihoodBuffers(400);
        group.sampleIndex = 0;
    }

    ~IndelEngineFixture() {
        if (engine) engine->VariantCallAlgo::Engine::endRegion();
    }

    // copies reads at starts 150, 153, ... with the CIGAR made by cigarAt(start).
    void addReads(int copies, const std::function<std::string(int32_t)>& cigarAt,
                  const std::string& inserted = "") {
        for (int i = 0; i < copies; ++i) {
            // Twelve copies start at 150 to 183, so each one begins before position 200 and the
            // deletion falls at a different offset in every read.
            const int32_t start = 150 + 3 * i;
            owned.push_back(makeRead(reference, start, cigarAt(start), inserted, &group));
            reads.push_back(owned.back().get());
        }
    }

    testsupport::TempDir dir;
    std::string reference;
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadCache> cache;
    AlgoContext context;
    AlgoContext engineContext;
    Contig contig;
    Interval interval;
    std::unique_ptr<ProbeGenotyper> algo;
    std::unique_ptr<CapturingEngine> engine;
    ReadGroupInfo group;
    std::vector<std::unique_ptr<TextRead>> owned;
    std::list<Read*> reads;
};

// 2 bases deleted after position 199, in reads of 100 bases.
std::string deletionAt200(int32_t start) {
    // Start must be below 200 to leave matched bases ahead of the deletion: 150 gives "50M2D50M",
    // 183 gives "17M2D83M".
    return std::to_string(200 - start) + "M2D" + std::to_string(100 - (200 - start)) + "M";
}

}  // namespace

TEST(IndelEngine, CallsDiscoveredAndGivenDeletions) {
    IndelEngineFixture f;
    f.addReads(12, deletionAt200);
    f.engine->findIndelCandidates(f.reads, 0, 400);
    ASSERT_EQ(f.engine->indelCandidates.size(), 1u);
    ASSERT_EQ(f.engine->indelCandidates.count(199), 1u);
    f.engine->calcIndel(199, 0, 400, f.reads);
    // REF is the anchor base at 199 plus the two deleted bases, ALT the anchor alone. Every read
    // shows the deletion, hence 1/1.
    const std::string expected =
        "199 " + f.reference.substr(199, 3) + " " + f.reference.substr(199, 1) + ", 1/1";
    ASSERT_EQ(f.engine->written, std::vector<std::string>{expected});

    // The same deletion given as VCF alleles that hold their first base.
    f.engine->indelCandidates.clear();
    const Allele ref{f.engine->refBuffer.data() + 199, 3, 0};
    const Allele alt{f.engine->refBuffer.data() + 199, 1, 0};
    f.engine->indelCandidates[199].push_back({ref, alt});
    f.engine->calcIndel(199, 0, 400, f.reads);
    EXPECT_EQ(f.engine->written, (std::vector<std::string>{expected, expected}));
}

TEST(IndelEngine, SkipsSitesWithTooManyGenotypes) {
    IndelEngineFixture f({"--ploidy", "8"});
    f.addReads(12, deletionAt200);
    // Static because the engine's candidates keep pointers into it, and the engine is destroyed
    // after the locals declared here.
    static const std::string bases = "ACGTACGTACGTACGTACGTACGT";
    auto insertions = [&](int n) {
        std::vector<IndelCandidateKey> keys;
        const Allele empty{f.engine->refBuffer.data() + 200, 0, 0};
        // Four start offsets times lengths 1 to 5 make up to 20 distinct insertions; the last, i =
        // 19, takes 5 bases from offset 3.
        for (int i = 0; i < n; ++i) keys.push_back({empty, Allele{bases.data() + i % 4, 1 + i / 4, kIndelAfterAnchor}});
        return keys;
    };
    // 3 candidates at ploidy 8: 165 genotypes, called.
    f.engine->indelCandidates[199] = insertions(3);
    testing::internal::CaptureStderr();
    f.engine->calcIndel(199, 0, 400, f.reads);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // 20 candidates: 3,108,105 genotypes, skipped with a warning.
    f.engine->indelCandidates[199] = insertions(20);
    // Only the change matters here, as the first call may already have written a record.
    const size_t before = f.engine->written.size();
    testing::internal::CaptureStderr();
    f.engine->calcIndel(199, 0, 400, f.reads);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.engine->written.size(), before);
    // The warning counts positions from 1, so anchor 199 appears as 200.
    EXPECT_NE(warning.find("chr1:200"), std::string::npos) << warning;
    EXPECT_NE(warning.find("20 candidates"), std::string::npos) << warning;
}

}  // namespace plx
