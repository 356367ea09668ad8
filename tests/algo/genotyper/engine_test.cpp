// The Genotyper engine: SNP calls from hand-made pileup rows, the deletion
// share that keeps a position from being called, and the given-alleles
// sites (filtering, trimming, window narrowing, REF-only records, the
// records of one position taken together).
#include <getopt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/genotyper/genotyper.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"
#include "readdata/reads/readcache.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;
using testsupport::TempDir;
using testsupport::writeFile;

// What a written record showed.
struct Written {
    uint32_t pos = 0;
    std::string ref;
    std::string alts;  // comma-joined
    bool hasQual = false;
    std::string gt;  // first sample's
    std::string pl;  // first sample's
};

class TestEngine : public Genotyper::Engine {
  public:
    using Genotyper::Engine::Engine;

    void writeRecord(VCFRecord& record) override {
        Written w;
        w.pos = record.pos;
        w.ref.assign(record.ref.bases, size_t(record.ref.length));
        for (const Allele& a : record.alts) {
            if (!w.alts.empty()) w.alts += ",";
            w.alts += a.isSymbolic() ? symbolicAlleleTexts[uint8_t(a.bases[0])]
                                     : std::string(a.bases, size_t(a.length));
        }
        w.hasQual = !std::isnan(record.qual);
        if (!record.formats.empty()) {
            const auto& sample = record.formats.begin()->second;
            if (auto gt = sample.find("GT"); gt != sample.end() && !gt->second.empty())
                w.gt = gt->second[0];
            if (auto pl = sample.find("PL"); pl != sample.end() && !pl->second.empty())
                w.pl = pl->second[0];
        }
        written.push_back(w);
    }

    std::vector<Written> written;
};

class ProbeAlgo : public Genotyper {
  public:
    using Genotyper::Genotyper;
    using VariantCallAlgo::header;
};

// A 400-base seeded reference "chr1" with A at 100, 200 and 300, a BAM of
// the given SAM records (one read group, sample "s1") and the engine of
// "Genotyper args... out.vcf".
class Fixture {
  public:
    Fixture(std::vector<std::string> args, const std::string& samRecords,
            const std::string& givenVcf = "") {
        std::mt19937 rng(5);
        for (int i = 0; i < 400; ++i) reference += "ACGT"[rng() % 4];
        for (int p : {100, 200, 300}) reference[size_t(p)] = 'A';
        writeFile(dir.file("ref.fa"), ">chr1\n" + reference + "\n");
        writeFile(dir.file("ref.fa.fai"), "chr1\t400\t6\t400\t401\n");
        writeFile(dir.file("in.sam"),
                  "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n"
                  "@RG\tID:rg\tSM:s1\n" +
                      samRecords);
        ok = testsupport::run(
                 "cd " + quote(dir.path) +
                 " && samtools sort -o in.bam in.sam 2>/dev/null && samtools index in.bam") == 0;
        if (!givenVcf.empty()) {
            writeFile(dir.file("given.vcf"),
                      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=400>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                          givenVcf);
            ok = ok && testsupport::run("cd " + quote(dir.path) +
                                        " && bgzip -f given.vcf && tabix -p vcf given.vcf.gz") == 0;
            args.insert(args.begin(), {"--given", dir.file("given.vcf.gz")});
        }
        if (!ok) return;
        fa = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
        bam = openBAMHandle(dir.file("in.bam").c_str(), nullptr, true);
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bam.get()});
        context.reference = fa.get();
        context.reads = cache.get();
        args.insert(args.begin(), "Genotyper");
        args.push_back(dir.file("out.vcf"));
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;
        opterr = 0;
        algo = std::make_unique<ProbeAlgo>(&context, int(args.size()), argv.data());

        contig = Contig{"chr1", 0, 400};
        interval = Interval{"chr1", 0, 400};
        engineContext = context;
        engineContext.contig = &contig;
        engineContext.shard = Shard{"chr1", 0, 400, 0, 0, &interval};
        engine = std::make_unique<TestEngine>(&engineContext, algo.get());
        engine->beginRegion();
        cache->setContig("chr1");
        cache->advance(0, 400);
    }

    // The reference in the engine's buffer as the window [0, 400).
    void holdReference() {
        engine->refBuffer.assign(reference.begin(), reference.end());
        engine->refStart = 0;
        engine->refEnd = 400;
        engine->refWindow = engine->refBuffer.data();
    }

    TempDir dir;
    bool ok = false;
    std::string reference;
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<BAMHandle> bam;
    std::unique_ptr<ReadCache> cache;
    AlgoContext context;
    AlgoContext engineContext;
    Contig contig;
    Interval interval;
    std::unique_ptr<ProbeAlgo> algo;
    std::unique_ptr<TestEngine> engine;
};

// SAM records of n reads [from, from + 30) matching the reference except
// for base at site (a deletion of it when base is '-').
std::string reads(const std::string& reference, int n, int from, int site, char base,
                  const std::string& name) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string seq = reference.substr(size_t(from), 30);
        std::string cigar = "30M";
        if (base == '-') {
            seq = reference.substr(size_t(from), size_t(site - from)) +
                  reference.substr(size_t(site + 1), size_t(from + 29 - site));
            cigar = std::to_string(site - from) + "M1D" + std::to_string(from + 29 - site) + "M";
        } else {
            seq[size_t(site - from)] = base;
        }
        out += name + std::to_string(i) + "\t0\tchr1\t" + std::to_string(from + 1) + "\t60\t" +
               cigar + "\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), '?') + "\tRG:Z:rg\n";
    }
    return out;
}

std::string summary(const std::vector<Written>& records) {
    std::string out;
    for (const Written& w : records) {
        out += std::to_string(w.pos) + ":" + w.ref + ">" + (w.alts.empty() ? "." : w.alts) +
               (w.hasQual ? "" : "(noqual)") + (w.gt.empty() ? "" : " " + w.gt) + ";";
    }
    return out;
}

// A dummy read so that the read cache opens; it lies away from the sites.
const char kFarRead[] = "far\t0\tchr1\t361\t60\t10M\t*\t0\t0\tACGTACGTAC\t??????????\tRG:Z:rg\n";

TEST(GenotyperEngine, CallsSnpsFromHandMadeRows) {
    REQUIRE_SAMTOOLS();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        char ref;
        // Row values by genotype number; the rest of the row is filler.
        std::vector<double> row;
        double filler;
        const char* alts;     // chosen ALTs
        const char* written;  // summary of the records; null: the core's choice
    };
    const Case cases[] = {
        // Diploid tie of AA and AC at REF A: the homozygous reference wins.
        {"diploid tie", {}, 'A', {-1, -1}, -5, "", ""},
        {"diploid tie of AA and CC at C", {}, 'C', {-1, -5, -1}, -5, "", ""},
        // Ploidy 3: the earliest of tied genotypes, the reference has no
        // priority: AAA before AAC, and AAA before CCC at REF C.
        {"ploidy 3 tie", {"--ploidy", "3"}, 'A', {-1, -1}, -5, "", ""},
        {"ploidy 3 tie at C", {"--ploidy", "3"}, 'C', {-1, -5, -5, -1}, -5, "A", nullptr},
        {"earliest of two ALT genotypes", {}, 'A', {-5, -1, -5, -1}, -5, "C", nullptr},
        // All homozygous reference in confident mode: the placeholder ALT.
        {"placeholder for A", {"--emit_mode", "confident"}, 'A', {0}, -30, "C", nullptr},
        {"placeholder for G",
         {"--emit_mode", "confident"},
         'G',
         {-30, -30, -30, -30, -30, 0},
         -30,
         "A",
         nullptr},
        {"haploid", {"--ploidy", "1"}, 'A', {-30, -30, -30, 0}, -30, "T", "50:A>T 1;"},
        {"diploid het", {}, 'A', {-20, -20, -20, 0}, -20, "G", "50:A>G 0/1;"},
        {"diploid two ALTs",
         {},
         'A',
         {-20, -20, -20, -20, -20, -20, -20, -20, 0},
         -20,
         "G,T",
         "50:A>G,T 1/2;"},
        // No sample with data: nothing, except in mode all.
        {"no data", {"--emit_mode", "confident"}, 'A', {}, 0, "", ""},
        {"no data, all", {"--emit_mode", "all"}, 'A', {}, 0, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.args, kFarRead);
        ASSERT_TRUE(f.ok);
        f.holdReference();
        f.engine->refBuffer[50] = c.ref;
        f.engine->allocLikelihoodBuffers(400);
        const Genotyper::Lookup& lookup = f.algo->lookup();
        double* row = f.engine->likelihoodRow(0, 50);
        const int32_t genotypes = int32_t(genotypeCount(4, lookup.ploidy));
        if (!c.row.empty()) {
            for (int32_t g = 0; g < genotypes; ++g) {
                row[g] = g < int32_t(c.row.size()) ? c.row[size_t(g)] : c.filler;
            }
        }
        std::list<Read*> none;
        f.engine->calcSnp(50, 0, 400, none);
        std::string alts;
        for (const Allele& a : f.engine->alts)
            alts += (alts.empty() ? "" : ",") + std::string(a.bases, 1);
        EXPECT_EQ(alts, c.alts);
        if (c.written) {
            EXPECT_EQ(summary(f.engine->written), c.written);
        }
    }
}

// A position is called only while deletions are at most 5% of its reads.
TEST(GenotyperEngine, DeletionShareDecidesWhetherToCall) {
    REQUIRE_SAMTOOLS();
    std::string ref;
    {
        Fixture probe({}, kFarRead);
        ASSERT_TRUE(probe.ok);
        ref = probe.reference;
    }
    const std::string sam = reads(ref, 10, 85, 100, 'T', "a") + reads(ref, 1, 85, 100, '-', "ad") +
                            reads(ref, 19, 185, 200, 'T', "b") + reads(ref, 1, 185, 200, '-', "bd");
    Fixture f({}, sam);
    ASSERT_TRUE(f.ok);
    f.engine->processReads(0, 400);
    EXPECT_EQ(summary(f.engine->written), "200:A>T 1/1;");
    EXPECT_EQ(f.engine->start, 400u);
}

TEST(GenotyperEngine, GivenSites) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    const std::string given =
        "chr1\t51\t.\tG\tT\t.\tLowQual\t.\n"     // skipped
        "chr1\t101\t.\tACG\tATG\t.\tPASS\t.\n"   // C>T at 101 (0-based)
        "chr1\t102\t.\tC\tA\t.\t.\t.\n"          // the same position adds its ALT
        "chr1\t102\t.\tC\tT\t.\t.\t.\n"          // but not one it holds
        "chr1\t151\t.\tC\t<NON_REF>\t.\t.\t.\n"  // a site without ALT
        "chr1\t151\t.\tC\t.\t.\t.\t.\n"          // nor here
        "chr1\t201\t.\tA\tAT\t.\t.\t.\n";        // an indel: only with indels called
    struct Case {
        std::vector<std::string> args;
        Locus from, to;
        Locus narrowedFrom, narrowedTo;
        const char* snps;   // position:REF>ALT of givenSnps
        const char* sites;  // positions of givenSites
        const char* indels;
    };
    const Case cases[] = {
        {{}, 0, 400, 101, 201, "101:C>T:C>A;", "150;", ""},
        {{"--var_type", "both"}, 0, 400, 101, 201, "101:C>T:C>A;", "150;", "200:A>AT;"},
        {{"--var_type", "indel"}, 0, 400, 101, 201, "", "150;", "200:A>AT;"},
        {{}, 120, 400, 150, 201, "", "150;", ""},
        {{}, 0, 60, 0, 60, "", "", ""},  // only the LowQual record: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " " + (c.args.empty() ? "" : c.args[1]));
        Fixture f(c.args, kFarRead, given);
        ASSERT_TRUE(f.ok);
        Locus from = c.from, to = c.to;
        const bool any = f.engine->loadGivenAlleles(from, to);
        EXPECT_EQ(any, c.narrowedFrom != c.from || c.narrowedTo != c.to);
        if (any) {
            EXPECT_EQ(from, c.narrowedFrom);
            EXPECT_EQ(to, c.narrowedTo);
        }
        const auto text = [](const std::map<Locus, std::vector<Genotyper::CandidateKey>>& map,
                             bool withAlleles) {
            std::string out;
            for (const auto& [p, keys] : map) {
                out += std::to_string(p);
                if (withAlleles) {
                    for (const auto& [r, a] : keys) {
                        out += ":" + std::string(r.bases, size_t(r.length)) + ">" +
                               std::string(a.bases, size_t(a.length));
                    }
                }
                out += ";";
            }
            return out;
        };
        EXPECT_EQ(text(f.engine->givenSnps, true), c.snps);
        EXPECT_EQ(text(f.engine->indelCandidates, true), c.indels);
        EXPECT_EQ(text(f.engine->givenSites, false), c.sites);
    }
}

// A given SNP is called whenever SNPs are, whatever else its position
// holds, split or joined: beside a deletion only the modes that call both
// keep them together; an MNP beside it hides nothing.
TEST(GenotyperEngine, GivenSnpsBesideIndelsAndMnps) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    const std::string given =
        "chr1\t101\t.\tTT\tCT\t.\t.\t.\n"  // a SNP and a deletion, split
        "chr1\t101\t.\tTT\tT\t.\t.\t.\n"
        "chr1\t151\t.\tTT\tCT,T\t.\t.\t.\n"  // joined
        "chr1\t201\t.\tTT\tCT\t.\t.\t.\n"    // a SNP and an MNP, split
        "chr1\t201\t.\tTT\tCA\t.\t.\t.\n"
        "chr1\t251\t.\tTT\tCT,CA\t.\t.\t.\n"  // joined
        "chr1\t301\t.\tGA\tGC,G\t.\t.\t.\n"   // the SNP a base after the deletion's anchor
        "chr1\t351\t.\tca\tcg\t.\t.\t.\n";    // lower case reads as upper
    const struct {
        const char* varType;
        const char* snps;
        const char* indels;
    } cases[] = {
        {"snp", "100:T>C;150:T>C;200:T>C;250:T>C;301:A>C;351:A>G;", ""},
        {"both", "200:T>C;250:T>C;351:A>G;", "100:T>C:TT>T;150:TT>CT:TT>T;300:GA>GC:GA>G;"},
        {"indel", "", "100:T>C:TT>T;150:TT>CT:TT>T;300:GA>GC:GA>G;"},
    };
    const auto text = [](const std::map<Locus, std::vector<Genotyper::CandidateKey>>& map) {
        std::string out;
        for (const auto& [p, keys] : map) {
            out += std::to_string(p);
            for (const auto& [r, a] : keys) {
                out += ":" + std::string(r.bases, size_t(r.length)) + ">" +
                       std::string(a.bases, size_t(a.length));
            }
            out += ";";
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.varType);
        Fixture f({"--var_type", c.varType}, kFarRead, given);
        ASSERT_TRUE(f.ok);
        Locus from = 0, to = 400;
        ASSERT_TRUE(f.engine->loadGivenAlleles(from, to));
        EXPECT_EQ(from, 100u);
        EXPECT_EQ(to, 352u);
        EXPECT_EQ(text(f.engine->givenSnps), c.snps);
        EXPECT_EQ(text(f.engine->indelCandidates), c.indels);
        EXPECT_TRUE(f.engine->givenSites.empty());
    }
}

// With emit_mode all only the given positions get records: the SNP with its
// given ALT, the sites without ALT REF-only.
TEST(GenotyperEngine, GivenSitesInModeAll) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    std::string ref;
    {
        Fixture probe({}, kFarRead);
        ASSERT_TRUE(probe.ok);
        ref = probe.reference;
    }
    const std::string given =
        "chr1\t101\t.\tA\tT\t.\tPASS\t.\n"
        "chr1\t151\t.\t" +
        ref.substr(150, 1) +
        "\t<NON_REF>\t.\t.\t.\n"
        "chr1\t301\t.\tA\tC\t.\t.\t.\n";
    Fixture f({"--emit_mode", "all"}, reads(ref, 12, 85, 100, 'T', "a"), given);
    ASSERT_TRUE(f.ok);
    f.engine->processReads(0, 400);
    EXPECT_EQ(summary(f.engine->written),
              "100:A>T 1/1;150:" + ref.substr(150, 1) + ">.(noqual) ./.;300:A>C(noqual) ./.;");
}

// A position that is both a given site without ALT and a given indel is the
// indel's (here without reads, so nothing is written); the given indels after
// it are still called.
TEST(GenotyperEngine, GivenIndelsAfterASiteWithoutALT) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    std::string ref;
    {
        Fixture probe({}, kFarRead);
        ASSERT_TRUE(probe.ok);
        ref = probe.reference;
    }
    const std::string given = "chr1\t151\t.\t" + ref.substr(150, 1) + "\t<NON_REF>\t.\t.\t.\n" +
                              "chr1\t151\t.\t" + ref.substr(150, 2) + "\t" + ref.substr(150, 1) +
                              "\t.\t.\t.\n" + "chr1\t200\t.\t" + ref.substr(199, 2) + "\t" +
                              ref.substr(199, 1) + "\t.\t.\t.\n";
    Fixture f({"--var_type", "indel"}, reads(ref, 12, 185, 200, '-', "d"), given);
    ASSERT_TRUE(f.ok);
    f.engine->processReads(0, 400);
    EXPECT_EQ(summary(f.engine->written),
              "199:" + ref.substr(199, 2) + ">" + ref.substr(199, 1) + " 1/1;");
}

// The records at one position are genotyped together, as the one record
// they were split from (bcftools norm -m-) would be, in whatever order they
// come: every given allele is scored, none is lost to an earlier record or
// to a record without ALT.
TEST(GenotyperEngine, GivenRecordsAtOnePositionWhateverTheSplitAndOrder) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PROGRAM("bgzip");
    REQUIRE_PROGRAM("tabix");
    std::string ref;
    {
        Fixture probe({}, kFarRead);
        ASSERT_TRUE(probe.ok);
        ref = probe.reference;
    }
    // A het A>T at 100 (0-based; 1-based 101); at 200 a het deletion of
    // the A after the anchor at 199.
    const std::string snpReads =
        reads(ref, 10, 85, 100, 'T', "t") + reads(ref, 10, 85, 100, 'A', "r");
    const std::string delReads =
        reads(ref, 12, 185, 200, '-', "d") + reads(ref, 12, 185, 200, 'A', "k");
    const std::string anchor = ref.substr(199, 1);
    const std::string other = anchor == "G" ? "C" : "G";  // a SNP ALT at the anchor
    const auto line = [](int pos, const std::string& r, const std::string& alts) {
        return "chr1\t" + std::to_string(pos) + "\t.\t" + r + "\t" + alts + "\t.\t.\t.\n";
    };
    const std::string del = line(200, anchor + "A", anchor);
    const std::string snpAtAnchor = line(200, anchor, other);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string sam;
        std::string joined;               // the one record
        std::vector<std::string> splits;  // the same alleles, split and ordered
        std::string written;              // what the joined record gives
    };
    const Case cases[] = {
        {"two ALTs",
         {},
         snpReads,
         line(101, "A", "C,T"),
         {line(101, "A", "C") + line(101, "A", "T"),
          // An ALT given twice counts once.
          line(101, "A", "C") + line(101, "A", "T") + line(101, "A", "C")},
         "100:A>C,T 0/2;"},
        {"two ALTs, other order",
         {},
         snpReads,
         line(101, "A", "T,C"),
         {line(101, "A", "T") + line(101, "A", "C")},
         "100:A>T,C 0/1;"},
        // A record without a usable ALT does not hide the one that has one.
        {"beside a <NON_REF> record",
         {},
         snpReads,
         line(101, "A", "T,<NON_REF>"),
         {line(101, "A", "T") + line(101, "A", "<NON_REF>"),
          line(101, "A", "<NON_REF>") + line(101, "A", "T")},
         "100:A>T 0/1;"},
        // A SNP split from an indel is scored with it, as in the joined record.
        {"a deletion and a SNP at its anchor",
         {"--var_type", "both"},
         delReads,
         line(200, anchor + "A", anchor + "," + other + "A"),
         {del + snpAtAnchor},
         "199:" + anchor + "A>" + anchor + "," + other + "A 0/1;"},
        {"a SNP at the anchor of a deletion",
         {"--var_type", "both"},
         delReads,
         line(200, anchor + "A", other + "A," + anchor),
         {snpAtAnchor + del},
         "199:" + anchor + "A>" + other + "A," + anchor + " 0/2;"},
        // Calling SNPs only, the SNP is genotyped as when given alone.
        {"a SNP beside a deletion, SNPs only",
         {},
         reads(ref, 10, 185, 199, other[0], "s") + reads(ref, 10, 185, 199, anchor[0], "r"),
         line(200, anchor + "A", other + "A," + anchor),
         {snpAtAnchor + del, del + snpAtAnchor, snpAtAnchor},
         "199:" + anchor + ">" + other + " 0/1;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture joined(c.args, c.sam, c.joined);
        ASSERT_TRUE(joined.ok);
        joined.engine->processReads(0, 400);
        const std::string expected = summary(joined.engine->written);
        EXPECT_EQ(expected, c.written);
        for (const std::string& split : c.splits) {
            SCOPED_TRACE(split);
            Fixture f(c.args, c.sam, split);
            ASSERT_TRUE(f.ok);
            f.engine->processReads(0, 400);
            EXPECT_EQ(summary(f.engine->written), expected);
        }
    }
}

}  // namespace

}  // namespace plx
