// The somatic call's pieces on hand-made clips: area statistics, which of
// two overlapping mates counts, contamination downsampling, tandem repeats,
// the ALT rewriting of a site, the realigned read's start and the dbSNP and
// COSMIC look-ups.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/hapcall/readrealign.h"
#include "algo/haplotype/haplotype.h"
#include "algo/hapcall/varmap.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/vcf/vcfcache.h"
#include "support/testsupport.h"

namespace plx {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

class SomaticTestRead : public Read {
  public:
    explicit SomaticTestRead(ReadGroupInfo* group, int32_t start = 100, int32_t len = 50)
        : text(size_t(len), 'A'), qualData(size_t(len), 30) {
        name = "r";
        bases_ = text.data();
        quals_ = qualData.data();
        length = len;
        mapq = 60;
        pos = start;
        end = start + len;
        readGroup = group;
    }
    std::string text;
    std::vector<uint8_t> qualData;
};

// Clips of reads of one sample group each, with their rows.
struct Reads {
    ReadGroupInfo tumor, normal;
    std::vector<std::unique_ptr<SomaticTestRead>> owned;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    std::vector<int> flags;

    Reads() {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
    }
    void add(bool isTumor, std::vector<double> row, int flag, int32_t start = 100) {
        owned.push_back(std::make_unique<SomaticTestRead>(isTumor ? &tumor : &normal, start));
        ReadClip clip;
        clip.read = owned.back().get();
        clip.qbeg = 0;
        clip.qend = clip.read->length;
        clip.rbeg = Locus(start);
        clip.rend = Locus(start + clip.read->length);
        clips.push_back(clip);
        rows.insert(rows.end(), row.begin(), row.end());
        flags.push_back(flag);
    }
};

TEST(ZAvuzevuredoArea, EntropyCountsAndTopTwo) {
    const std::vector<int32_t> order2{0, 1}, order3{0, 1, 2};
    struct Case {
        const char* what;
        std::vector<int> perHap;  // informative reads best on each haplotype
        int uninformative;
        double entropy;
        int topTwo;
    };
    const Case cases[] = {
        {"5/5", {5, 5}, 0, std::log(2.0), 10},
        {"8 and 2 uninformative", {8, 0}, 2, -0.8 * std::log(0.8) - 2 * 0.1 * std::log(0.1), 8},
        {"5/3/2", {5, 3, 2}, 0, -(0.5 * std::log(0.5) + 0.3 * std::log(0.3) + 0.2 * std::log(0.2)), 8},
    };
    for (const Case& c : cases) {
        Reads r;
        const size_t nHaps = c.perHap.size();
        for (size_t h = 0; h < nHaps; ++h) {
            for (int k = 0; k < c.perHap[h]; ++k) {
                std::vector<double> row(nHaps, -9.0);
                row[h] = -1.0;
                r.add(true, row, CLIP_PASS_BASE_FILTER | CLIP_INFORMATIVE);
            }
        }
        for (int k = 0; k < c.uninformative; ++k) {
            r.add(true, std::vector<double>(nHaps, -30.0), CLIP_PASS_BASE_FILTER);
        }
        // Not scored, and of the unselected sample: counted nowhere.
        std::vector<double> unscored(nHaps, -1.0);
        unscored[0] = std::nan("");
        r.add(true, unscored, 0);
        r.add(false, std::vector<double>(nHaps, -1.0), CLIP_PASS_BASE_FILTER | CLIP_INFORMATIVE);
        AreaInfo info;
        ASSERT_TRUE(calcAreaInfo(nHaps, nHaps == 2 ? order2 : order3, r.rows, r.clips, r.flags, 0,
                                 true, false, info))
            << c.what;
        EXPECT_NEAR(info.entropy, c.entropy, 1e-9) << c.what;
        EXPECT_EQ(info.topTwo, c.topTwo) << c.what;
        EXPECT_EQ(info.uninformative, c.uninformative) << c.what;
        EXPECT_EQ(info.total, 10) << c.what;
    }
    // An informative read that no haplotype can explain counts as
    // uninformative (it has no best haplotype), and nothing scored gives no
    // record.
    Reads r;
    r.add(true, {-kInf, -kInf}, CLIP_PASS_BASE_FILTER | CLIP_INFORMATIVE);
    r.add(true, {-1.0, -9.0}, CLIP_PASS_BASE_FILTER | CLIP_INFORMATIVE);
    AreaInfo info;
    ASSERT_TRUE(calcAreaInfo(2, order2, r.rows, r.clips, r.flags, 0, true, true, info));
    EXPECT_EQ(info.uninformative, 1);
    EXPECT_EQ(info.topTwo, 1);
    Reads none;
    none.add(true, {std::nan(""), 0.0}, 0);
    AreaInfo empty;
    EXPECT_FALSE(calcAreaInfo(2, order2, none.rows, none.clips, none.flags, 0, true, true, empty));
    EXPECT_EQ(empty.total, 0);
}

TEST(ZAvuzevuredoArea, HaplotypeOrderBreaksTiesByIndex) {
    std::vector<Haplotype> haps(5);
    const double scores[] = {-3.0, -1.0, -3.0, -1.0, -3.0};
    std::vector<const Haplotype*> list;
    for (size_t h = 0; h < haps.size(); ++h) {
        haps[h].score = scores[h];
        list.push_back(&haps[h]);
    }
    EXPECT_EQ(haplotypeOrder(list), (std::vector<int32_t>{1, 3, 0, 2, 4}));
}

TEST(ZAvuzevuredoOverlap, OneMateOfAPairCounts) {
    const int kept = CLIP_KEPT;
    struct Case {
        const char* what;
        bool tumor;
        std::vector<double> first, second;
        int32_t secondStart;  // 100 covers the locus 120
        bool firstCounts, secondCounts;
    };
    const Case cases[] = {
        {"tumor mates disagree", true, {-0.1, -5}, {-5, -0.1}, 100, false, false},
        {"normal mates disagree, second ALT", false, {-0.1, -5}, {-5, -0.1}, 100, false, true},
        {"normal mates disagree, first ALT", false, {-5, -0.1}, {-0.1, -5}, 100, true, false},
        {"agree, second higher", true, {-0.5, -5}, {-0.1, -5}, 100, false, true},
        {"agree, first higher", true, {-0.1, -5}, {-0.5, -5}, 100, true, false},
        {"agree, tie keeps the later", false, {-0.1, -5}, {-0.1, -5}, 100, false, true},
        {"second misses the locus", true, {-0.1, -5}, {-5, -0.1}, 130, true, true},
    };
    for (const Case& c : cases) {
        Reads r;
        r.add(c.tumor, c.first, kept);
        r.add(c.tumor, c.second, kept, c.secondStart);
        std::vector<int> links{1, 0};
        removeOverlappingMates(120, r.clips, r.rows, 2, 0, links, r.flags);
        EXPECT_EQ((r.flags[0] & CLIP_ALLELE_PASS_OVERLAP) != 0, c.firstCounts) << c.what;
        EXPECT_EQ((r.flags[1] & CLIP_ALLELE_PASS_OVERLAP) != 0, c.secondCounts) << c.what;
        EXPECT_EQ(links, (std::vector<int>{1, 0})) << c.what;
    }
    // Only the second mate informative: it counts, and the links are restored.
    Reads r;
    r.add(true, {-0.1, -5}, 0);
    r.add(true, {-5, -0.1}, kept);
    std::vector<int> links{1, 0};
    removeOverlappingMates(120, r.clips, r.rows, 2, 0, links, r.flags);
    EXPECT_EQ(r.flags[0] & CLIP_ALLELE_PASS_OVERLAP, 0);
    EXPECT_NE(r.flags[1] & CLIP_ALLELE_PASS_OVERLAP, 0);
    EXPECT_EQ(links, (std::vector<int>{1, 0}));
}

TEST(ZAvuzevuredoContamination, RemovesTheMinorityAlleleTheSameWayEveryRun) {
    EXPECT_EQ(contaminationScore({40, 10}, 50), 10);
    EXPECT_EQ(contaminationScore({35, 5}, 40), 5);
    const std::vector<std::pair<std::string, int>> alleles{{"A", 0}, {"C", 1}};
    auto run = [&](double fraction, int mode, int refReads, int altReads) {
        Reads r;
        for (int k = 0; k < refReads + altReads; ++k) {
            // Interleaved so that removal order matters.
            const bool alt = k % 5 == 4 && altReads > 0;
            r.add(true, alt ? std::vector<double>{-5, -0.1} : std::vector<double>{-0.1, -5}, 7);
        }
        r.add(true, {-0.1, -0.2}, 7);  // no clear allele: always stays
        r.add(false, {-5, -0.1}, 7);   // the other sample: untouched
        contaminationDownsample(r.clips, r.flags, 7, true, 0, fraction, mode, r.rows, alleles);
        return r.flags;
    };
    for (const int mode : {1, 0}) {
        const std::vector<int> flags = run(0.2, mode, 40, 10);
        int keptRef = 0, keptAlt = 0;
        for (size_t i = 0; i < 50; ++i) {
            if (flags[i] & CLIP_KEPT) ++(i % 5 == 4 ? keptAlt : keptRef);
        }
        EXPECT_EQ(keptRef, 40) << mode;
        EXPECT_EQ(keptAlt, 0) << mode;
        EXPECT_NE(flags[50] & CLIP_KEPT, 0);
        EXPECT_EQ(flags[51] & CLIP_KEPT, 0);
        EXPECT_EQ(run(0.2, mode, 40, 10), flags);
    }
    // 9 valid reads at 0.1 remove none.
    const std::vector<int> nine = run(0.1, 1, 9, 0);
    for (size_t i = 0; i < 9; ++i) EXPECT_NE(nine[i] & CLIP_KEPT, 0);
}

TEST(ZAvuzevuredoLods, TumorAndNormalLikelihoodsOfASite) {
    const int used = CLIP_ALLELE_PASS_OVERLAP | CLIP_PASS_BASE_FILTER;
    // No tumor read supports the ALT (margins at most 0.2): fraction 0 and
    // TLOD exactly 0.
    {
        Reads r;
        r.add(true, {-0.1, -3.0}, used);
        r.add(true, {-1.0, -0.9}, used);  // margin 0.1: no support
        r.add(true, {-1.0, -0.8}, used);  // margin 0.2: none either
        SiteLikelihoods lik;
        somaticSiteLikelihoods(r.clips, r.flags, std::vector<int>(3, -1), r.rows, 2, 0, lik);
        EXPECT_EQ(lik.fraction[1], 0.0);
        EXPECT_EQ(lik.tumor[1] - lik.tumor[0], 0.0);
        EXPECT_EQ(lik.tumorCounts, (std::vector<int>{1, 0}));
    }
    // Two ALT and two REF tumor reads: fraction 1/2, and the sums by hand;
    // a normal read of mapping quality 0 and a tumor read without the
    // calling bit take no part.
    Reads r;
    r.add(true, {-0.1, -4.0}, used);
    r.add(true, {-0.1, -4.0}, used);
    r.add(true, {-4.0, -0.1}, used);
    r.add(true, {-4.0, -0.1}, used);
    r.add(true, {-4.0, -0.1}, CLIP_PASS_BASE_FILTER);
    r.add(false, {-0.1, -4.0}, used);
    r.add(false, {-4.0, -0.1}, used);
    r.owned.back()->mapq = 0;
    SiteLikelihoods lik;
    somaticSiteLikelihoods(r.clips, r.flags, std::vector<int>(7, -1), r.rows, 2, 0, lik);
    EXPECT_EQ(lik.fraction[1], 0.5);
    const double half = std::log10(0.5);
    auto sum = [](double a, double b) { return std::log10(std::pow(10, a) + std::pow(10, b)); };
    const double tlod = 2 * sum(half - 4.0, half - 0.1) + 2 * sum(half - 0.1, half - 4.0) - (2 * -0.1 + 2 * -4.0);
    EXPECT_NEAR(lik.tumor[1] - lik.tumor[0], tlod, 1e-3);
    EXPECT_NEAR(lik.normal[0] - lik.normal[1], -0.1 - (sum(-4.0, -0.1) - std::log10(2.0)), 1e-3);
    EXPECT_EQ(lik.normalCounts, (std::vector<int>{1, 1}));
}

TEST(ZAvuzevuredoRepeats, TandemRepeatCounts) {
    // Anchor C, then three AC copies and a different base in the reference.
    const char* reference = "CACACACG";
    const char* following = reference + 1;
    const int32_t followingLength = int32_t(std::strlen(following));
    struct Case {
        const char* ref;
        const char* alt;
        const char* unit;
        int refUnits, altUnits;
    };
    const Case cases[] = {
        {"C", "CAC", "AC", 3, 4},  // one copy inserted
        {"CAC", "C", "AC", 3, 2},  // one copy deleted
        {"C", "G", "", 0, 0},      // SNP
    };
    for (const Case& c : cases) {
        const TandemRepeat t = tandemRepeat({c.ref, int32_t(std::strlen(c.ref)), 0},
                                           {c.alt, int32_t(std::strlen(c.alt)), 0}, following,
                                           followingLength);
        EXPECT_EQ(t.unit, c.unit) << c.ref << ">" << c.alt;
        if (*c.unit) {
            EXPECT_EQ(t.refUnits, c.refUnits) << c.ref << ">" << c.alt;
            EXPECT_EQ(t.altUnits, c.altUnits) << c.ref << ">" << c.alt;
        }
    }
    // The shorter allele does not follow the unit: no repeat.
    const char* q = "GGGG";
    const TandemRepeat t = tandemRepeat({"TG", 2, 0}, {"TACA", 4, 0}, q, 4);
    EXPECT_EQ(t.unitLength, 0);
}

TEST(ZAvuzevuredoSites, AltsRewrittenToTheLongestRef) {
    // Reference at the site: ACGTT. A SNP (REF length 1) and a deletion of
    // two bases (REF length 3) at one position.
    const char* reference = "ACGTT";
    VarMapEntry snp{0, {reference, 1, 0}, {"G", 1, 0}, VarMapEntry::kSNPEntry};
    VarMapEntry del{1, {reference, 3, 0}, {"A", 1, 0}, VarMapEntry::kIndelEntry};
    const std::vector<VarMapEntry> entries{snp, del};
    std::vector<uint8_t> seen(3, 0);
    std::vector<char> buffer(16);
    char* cursor = buffer.data();
    SiteAlleles site;
    collectSiteAlleles(entries, reference, false, seen, cursor, site);
    EXPECT_EQ(site.maxRef, 3);
    ASSERT_EQ(site.alleles.size(), 2u);
    EXPECT_EQ(std::string(site.alleles[0].bases, size_t(site.alleles[0].length)), "GCG");
    EXPECT_EQ(site.alleles[0].tail, 2);
    EXPECT_EQ(std::string(site.alleles[1].bases, size_t(site.alleles[1].length)), "A");
    EXPECT_EQ(site.alleles[1].tail, 0);
    // The haplotype without an event here carries the REF.
    EXPECT_EQ(site.support[0], (std::vector<int32_t>{2}));
}

TEST(ZAvuzevuredoRealign, LeadingDeletionsMoveTheStart) {
    ReadGroupInfo group;
    SomaticTestRead read(&group, 100, 5);
    ReadClip clip;
    clip.read = &read;
    clip.qbeg = 0;
    clip.qend = 5;
    clip.rbeg = 100;
    clip.rend = 105;
    const Cigar cigar{cigarElement(2, kCigarDel), cigarElement(5, kCigarMatch)};
    RealignedRead realigned(clip, 200, cigar);
    EXPECT_EQ(realigned.pos, 202);
    EXPECT_EQ(realigned.getCigarString(), "5M");
    EXPECT_EQ(clip.rbeg, 202u);
    EXPECT_EQ(clip.rend, 207u);
}

// A known-sites file with its index, positioned on chr1.
std::unique_ptr<VCFCache> knownSites(testsupport::TempDir& dir, const std::string& name,
                                     const std::string& lines) {
    const std::string path = dir.file(name);
    testsupport::writeFile(path, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + lines);
    EXPECT_EQ(testsupport::run("bgzip -f '" + path + "' && tabix -p vcf '" + path + ".gz'"), 0);
    auto cache = std::make_unique<VCFCache>((path + ".gz").c_str());
    cache->setContig("chr1");
    cache->fetch(0, 1000);
    return cache;
}

// A call takes the ID and DB of the dbSNP record at its position that has
// its REF and, among its ALTs, its ALT (symbolic ones by name); a dbSNP site
// is at germline risk unless COSMIC has it too.
TEST(ZAvuzevuredoKnownSites, DbsnpAnnotationAndGermlineRisk) {
    REQUIRE_PROGRAM("tabix");
    testsupport::TempDir dir;
    auto dbsnp = knownSites(dir, "dbsnp.vcf",
                            "chr1\t99\trs0\tACGT\tA\t.\t.\t.\n"
                            "chr1\t100\trs1\tA\tG,T\t.\t.\t.\n"
                            "chr1\t200\trs2\tC\t<NON_REF>\t.\t.\t.\n"
                            "chr1\t300\trs3\tG\t<DUP>,A\t.\t.\t.\n"
                            "chr1\t400\trs4\tAT\tA\t.\t.\t.\n");
    const struct {
        Locus pos;  // 0-based
        Allele ref, alt;
        const char* id;  // empty: not annotated
    } cases[] = {
        {99, {"A", 1, 0}, {"T", 1, 0}, "rs1"},  // the second of two ALTs
        {99, {"A", 1, 0}, {"G", 1, 0}, "rs1"},
        {99, {"A", 1, 0}, {"C", 1, 0}, ""},
        {98, {"ACGT", 4, 0}, {"A", 1, 0}, "rs0"},
        {199, {"C", 1, 0}, nonRefAllele, "rs2"},
        {299, {"G", 1, 0}, {"A", 1, 0}, "rs3"},  // after an unknown symbolic ALT
        {399, {"AT", 2, 0}, {"A", 1, 0}, "rs4"},
        {399, {"A", 1, 0}, {"T", 1, 0}, ""},
    };
    for (const auto& c : cases) {
        VCFRecord record;
        record.ref = c.ref;
        record.alts = {c.alt};
        annotateKnownSite(*dbsnp, c.pos, record);
        EXPECT_EQ(record.id, c.id) << c.pos;
        EXPECT_EQ(record.info.count("DB"), c.id[0] ? 1u : 0u) << c.pos;
    }

    std::vector<std::unique_ptr<VCFCache>> cosmic;
    cosmic.push_back(knownSites(dir, "cosmic.vcf", "chr1\t300\tCOSV1\tG\tT\t.\t.\t.\n"));
    EXPECT_TRUE(knownSiteHits(dbsnp.get(), cosmic, 99).germlineRisk());
    const KnownSiteHits both = knownSiteHits(dbsnp.get(), cosmic, 299);
    EXPECT_TRUE(both.dbsnp && both.cosmic);
    EXPECT_FALSE(both.germlineRisk());
    EXPECT_FALSE(knownSiteHits(dbsnp.get(), cosmic, 149).germlineRisk());
    EXPECT_FALSE(knownSiteHits(nullptr, cosmic, 299).germlineRisk());
    EXPECT_TRUE(knownSiteHits(dbsnp.get(), {}, 299).germlineRisk());
}

}  // namespace

}  // namespace plx
