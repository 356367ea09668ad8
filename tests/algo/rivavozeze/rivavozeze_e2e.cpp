// The Rivavozeze end to end through the driver, on the assembly probe's
// simulated data (a repeat-rich reference, planted variants, 30x bwa reads):
// the VCF, gVCF and haplotype BAM outputs read back by bcftools and samtools,
// compared across thread counts and shard sizes, gVCF blocks tiling the
// traversed bases, the gVCF calls equal to the variant-mode calls, every
// given site emitted in given mode and its header declaring what its records
// use. The Brevalt on the same data: its output across thread counts and
// shard sizes, and its calls with the Rivavozeze's settings against the
// Rivavozeze's. Both callers' output across thread counts and shard sizes on
// junction data too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;

// A stretch of the probe genome: a few dozen planted variants, small enough
// for the sanitizer builds.
const std::string kInterval = "chrA:1-12000";

bool haveTools() {
    return testsupport::haveSamtools() && testsupport::haveProgram("bcftools") &&
           testsupport::haveProgram("tabix");
}

#define REQUIRE_TOOLS() REQUIRE_AVAILABLE(haveTools(), "samtools, bcftools or tabix is missing")

std::string data(const std::string& name) { return std::string(PLX_PROBE_DATA) + "/" + name; }

// The inputs of a run: a data directory (ref.fa, reads.bam) and the
// traversed interval.
struct DataSet {
    std::string dir;
    std::string interval;
};

const DataSet kProbe{PLX_PROBE_DATA, kInterval};
// bench/germline/junctions.py's default data around a transposition: reads
// of 150 bases, many soft-clipped far past their aligned ends.
const DataSet kJunctions{PLX_JUNCTION_DATA, "chr1:18001-30000"};

class Runs {
  public:
    static Runs& get() {
        static Runs runs;
        return runs;
    }
    std::string file(const std::string& name) const { return dir.file(name); }

    // One driver run over the data set's interval; the outputs land in the run directory.
    // Runs once per output name.
    bool call(const std::string& global, const std::string& options, const std::string& output,
              const std::string& algo = "Rivavozeze", const DataSet& set = kProbe) {
        auto found = done.find(output);
        if (found != done.end()) return found->second;
        const std::string command = quote(DRIVER) + " " + global + " -r " +
                                    quote(set.dir + "/ref.fa") + " -i " +
                                    quote(set.dir + "/reads.bam") + " --interval " + set.interval +
                                    " --algo " + algo + " " + options + " " + quote(file(output)) +
                                    " 2>" + quote(file(output + ".log")) + " >/dev/null";
        const bool ok = testsupport::run(command) == 0;
        EXPECT_TRUE(ok) << command << "\n" << testsupport::readFile(file(output + ".log"));
        done[output] = ok;
        return ok;
    }

    testsupport::TempDir dir;

  private:
    std::map<std::string, bool> done;
};

std::string shell(const std::string& command) { return testsupport::checkedCapture(command); }

// The records as bcftools reads them, with the header lines but the one
// naming the command line (threads, shard size, date).
std::string body(const std::string& output) {
    std::string out;
    for (const std::string& line :
         testsupport::lines(shell("bcftools view " + quote(Runs::get().file(output))))) {
        if (line.rfind("##PlenarixCommandLine", 0) == 0 || line.rfind("##bcftools", 0) == 0) {
            continue;
        }
        out += line + "\n";
    }
    return out;
}

using Site = std::tuple<std::string, int, std::string, std::string>;

// The normalised (split, left-aligned) non-reference calls of an output:
// records with a GT holding an ALT copy, gVCF's <NON_REF> left out.
std::set<Site> calls(const std::string& output, double minQual) {
    const std::string path = quote(Runs::get().file(output));
    std::set<Site> out;
    const std::string text =
        shell("bcftools norm -m -any -f " + quote(data("ref.fa")) + " " + path +
              " 2>/dev/null | bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%QUAL\\t[%GT]\\n'");
    for (const std::string& line : testsupport::lines(text)) {
        const auto cols = testsupport::splitTabs(line);
        if (cols.size() != 6 || cols[3] == "<NON_REF>" || cols[3] == ".") continue;
        if (cols[5].find_first_not_of("0/|.") == std::string::npos) continue;
        if (cols[4] != "." && std::stod(cols[4]) < minQual) continue;
        out.emplace(cols[0], std::stoi(cols[1]), cols[2], cols[3]);
    }
    return out;
}

// The records of one site and its first sample's genotype, as written.
std::set<std::string> siteGenotypes(const std::string& output) {
    const std::string text =
        shell("bcftools query -f '%CHROM %POS %REF %ALT [%GT]\n' " +
              quote(Runs::get().file(output)));
    const std::vector<std::string> lines = testsupport::lines(text);
    return std::set<std::string>(lines.begin(), lines.end());
}

// The same records whatever the thread count and shard size, each site
// once and in order.
void expectThreadIndependent(const std::string& algo, const std::string& prefix,
                             const DataSet& set = kProbe) {
    Runs& runs = Runs::get();
    const struct {
        const char* global;
        const char* name;
    } cases[] = {
        {"-t 1 --traverse_param 1000000", "t1"},
        {"-t 2 --traverse_param 3000", "t2_3k"},
        {"-t 8 --traverse_param 3000", "t8_3k"},
        {"-t 8 --traverse_param 1000", "t8_1k"},
        // Shards whose step windows fall between those of the others.
        {"-t 4 --traverse_param 2345", "t4_2345"},
    };
    for (const char* kind : {".vcf.gz", ".g.vcf.gz"}) {
        SCOPED_TRACE(algo + kind);
        const std::string options = std::string(kind) == ".g.vcf.gz" ? "--emit_mode gvcf" : "";
        std::string first;
        for (const auto& c : cases) {
            const std::string output = prefix + c.name + kind;
            ASSERT_TRUE(runs.call(c.global, options, output, algo, set));
            const std::string text = body(output);
            if (first.empty()) {
                first = text;
            } else {
                EXPECT_TRUE(text == first) << output << " differs from the first run";
            }
        }
        // Sorted, each site once: tabix indexes only sorted files, and the
        // shard seams must not repeat a record.
        std::set<std::pair<std::string, std::string>> seen;
        int records = 0;
        for (const std::string& line :
             testsupport::lines(shell("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' " +
                                      quote(runs.file(prefix + "t8_1k" + kind))))) {
            EXPECT_TRUE(seen.emplace(line, "").second) << "repeated record " << line;
            ++records;
        }
        EXPECT_GT(records, 10) << kind;
        EXPECT_EQ(testsupport::run("tabix -f -p vcf " + quote(runs.file(prefix + "t8_1k" + kind)) +
                                   " 2>/dev/null"),
                  0);
    }
}

TEST(RivavozezeRun, OutputDoesNotDependOnThreadsOrShardSize) {
    REQUIRE_TOOLS();
    expectThreadIndependent("Rivavozeze", "");
}

// With phasing on in variant mode too: the record buffer and the graph
// phaser in every mode.
TEST(BrevaltRun, OutputDoesNotDependOnThreadsOrShardSize) {
    REQUIRE_TOOLS();
    expectThreadIndependent("Brevalt", "brevalt_");
    EXPECT_NE(body("brevalt_t8_3k.vcf.gz").find("##FORMAT=<ID=PGT"), std::string::npos);
}

bool haveJunctionData() {
    return ::access((kJunctions.dir + "/reads.bam").c_str(), R_OK) == 0;
}

#define REQUIRE_JUNCTION_DATA() \
    REQUIRE_AVAILABLE(haveJunctionData(), "no junction data (dwgsim or bwa is missing)")

// Soft clips reaching far past the reads' aligned ends, and reads longer
// than the margin of a reference stretch.
TEST(RivavozezeRun, OutputDoesNotDependOnThreadsOrShardSizeOnJunctions) {
    REQUIRE_TOOLS();
    REQUIRE_JUNCTION_DATA();
    expectThreadIndependent("Rivavozeze", "junctions_", kJunctions);
}

TEST(BrevaltRun, OutputDoesNotDependOnThreadsOrShardSizeOnJunctions) {
    REQUIRE_TOOLS();
    REQUIRE_JUNCTION_DATA();
    expectThreadIndependent("Brevalt", "brevalt_junctions_", kJunctions);
}

// With the Rivavozeze's assembly mode, assembly base quality, clip flags
// and no phasing the Brevalt differs only by its activity spread cap and
// its deletion widening in trimming: (nearly) the same sites and genotypes.
TEST(BrevaltRun, WithRivavozezeSettingsAgreesWithRivavozeze) {
    REQUIRE_TOOLS();
    Runs& runs = Runs::get();
    const std::string global = "-t 8 --traverse_param 3000";
    ASSERT_TRUE(runs.call(global, "", "t8_3k.vcf.gz"));
    ASSERT_TRUE(runs.call(global,
                          "--assemble_mode 1 --min_base_qual_asm 10 --trim_adaptor --phasing 0",
                          "brevalt_as_rivavozeze.vcf.gz", "Brevalt"));
    const std::set<std::string> a = siteGenotypes("t8_3k.vcf.gz");
    const std::set<std::string> b = siteGenotypes("brevalt_as_rivavozeze.vcf.gz");
    size_t shared = 0;
    for (const std::string& site : a) shared += b.count(site);
    const double jaccard = double(shared) / double(a.size() + b.size() - shared);
    std::string differing;
    for (const std::string& site : a)
        if (!b.count(site)) differing += "Rivavozeze only: " + site + "\n";
    for (const std::string& site : b)
        if (!a.count(site)) differing += "Brevalt only: " + site + "\n";
    EXPECT_GT(a.size(), 10u);
    EXPECT_GE(jaccard, 0.99) << differing;
    std::printf("Jaccard %.4f over %zu sites\n%s", jaccard, a.size() + b.size() - shared,
                differing.c_str());
}

// Every traversed base exactly once: POS..END of consecutive records tile
// the interval.
TEST(RivavozezeRun, GVCFTilesTheIntervalAndHoldsTheVariantCalls) {
    REQUIRE_TOOLS();
    Runs& runs = Runs::get();
    ASSERT_TRUE(runs.call("-t 8 --traverse_param 3000", "--emit_mode gvcf", "t8_3k.g.vcf.gz"));
    ASSERT_TRUE(runs.call("-t 8 --traverse_param 3000", "", "t8_3k.vcf.gz"));
    int last = 0;
    for (const std::string& line :
         testsupport::lines(shell("bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\t%REF\\n' " +
                                  quote(runs.file("t8_3k.g.vcf.gz"))))) {
        const auto cols = testsupport::splitTabs(line);
        ASSERT_EQ(cols.size(), 4u) << line;
        ASSERT_EQ(cols[0], "chrA");
        const int pos = std::stoi(cols[1]);
        const int end = cols[2] == "." ? pos + int(cols[3].size()) - 1 : std::stoi(cols[2]);
        // A deletion's REF reaches over the next record's start.
        ASSERT_LE(pos, last + 1) << "gap before " << line;
        if (cols[2] != ".") {
            ASSERT_EQ(pos, last + 1) << "overlap at " << line;
        }
        last = std::max(last, end);
    }
    EXPECT_EQ(last, 12000);

    // The gVCF's confident non-reference calls are the variant-mode calls.
    const std::set<Site> variant = calls("t8_3k.vcf.gz", 30.0);
    const std::set<Site> gvcf = calls("t8_3k.g.vcf.gz", 30.0);
    EXPECT_GT(variant.size(), 10u);
    EXPECT_EQ(gvcf, variant);
}

// The planted variants of the interval's contig as a given-alleles file,
// with a SNP at 2000 that no read shows (the reference base changed, A to
// C, C to G, ...), made once; empty when it cannot be made.
std::string givenFile() {
    static const std::string given = [] {
        const std::string path = Runs::get().file("given.vcf.gz");
        const std::string contig = kInterval.substr(0, kInterval.find(':'));
        const std::string truth = quote(data("truth.vcf"));
        const std::string base = "b=$(samtools faidx " + quote(data("ref.fa")) + " " + contig +
                                 ":2000-2000 | tail -n 1)";
        const std::string absent = "printf '" + contig +
                                   "\\t2000\\t.\\t%s\\t%s\\t.\\tPASS\\t.\\tGT\\t0/1\\n' $b "
                                   "$(echo $b | tr ACGT CGTA)";
        const bool made = testsupport::run(base + " && { bcftools view -h " + truth +
                                           " && bcftools view -H -t " + contig + " " + truth +
                                           " && " + absent + "; } | bcftools sort -Oz -o " +
                                           quote(path) + " && tabix -f -p vcf " + quote(path)) == 0;
        return made ? path : std::string();
    }();
    return given;
}

TEST(RivavozezeRun, GivenModeEmitsEveryGivenSite) {
    REQUIRE_TOOLS();
    Runs& runs = Runs::get();
    const std::string given = givenFile();
    ASSERT_FALSE(given.empty());
    ASSERT_TRUE(runs.call("-t 8", "--given " + quote(given), "given.out.vcf.gz"));
    std::set<std::pair<std::string, int>> emitted;
    for (const std::string& line : testsupport::lines(shell(
             "bcftools query -f '%CHROM\\t%POS\\n' " + quote(runs.file("given.out.vcf.gz"))))) {
        const auto cols = testsupport::splitTabs(line);
        emitted.emplace(cols[0], std::stoi(cols[1]));
    }
    int sites = 0;
    for (const std::string& line : testsupport::lines(
             shell("bcftools query -r " + kInterval + " -f '%CHROM\\t%POS\\n' " + quote(given)))) {
        const auto cols = testsupport::splitTabs(line);
        ++sites;
        EXPECT_TRUE(emitted.count({cols[0], std::stoi(cols[1])})) << "given site missing: " << line;
    }
    EXPECT_GT(sites, 5);
}

// Whatever the emit mode, the header of given-mode calls declares every
// FILTER, INFO and FORMAT key the records use: bcftools reads them without
// a warning. Given sites are written whatever their QUAL, LowQual ones too.
TEST(RivavozezeRun, GivenModeHeaderDeclaresWhatItsRecordsUse) {
    REQUIRE_TOOLS();
    Runs& runs = Runs::get();
    const std::string given = givenFile();
    ASSERT_FALSE(given.empty());
    int lowQual = 0;
    for (const std::string mode : {"variant", "confident", "all"}) {
        SCOPED_TRACE(mode);
        const std::string output =
            mode == "variant" ? "given.out.vcf.gz" : "given." + mode + ".vcf.gz";
        const std::string emit = mode == "variant" ? "" : " --emit_mode " + mode;
        ASSERT_TRUE(runs.call("-t 8", "--given " + quote(given) + emit, output));
        EXPECT_EQ(shell("bcftools view " + quote(runs.file(output)) + " 2>&1 >/dev/null"), "");
        lowQual += int(testsupport::lines(shell("bcftools view -H -i 'FILTER=\"LowQual\"' " +
                                                quote(runs.file(output))))
                           .size());
    }
    EXPECT_GT(lowQual, 0);
}

// The haplotype BAM: valid, sorted across shard seams, each region's
// haplotypes once, the same for any thread count and shard size.
TEST(RivavozezeRun, HaplotypeBamIsSortedAndThreadIndependent) {
    REQUIRE_TOOLS();
    Runs& runs = Runs::get();
    std::string first;
    for (const char* threads : {"1", "8"}) {
        const std::string bam = runs.file(std::string("haps_t") + threads + ".bam");
        const std::string shards = std::string(threads) == "1" ? "1000000" : "3000";
        ASSERT_TRUE(runs.call(std::string("-t ") + threads + " --traverse_param " + shards,
                              "--bam_output " + quote(bam),
                              std::string("bam_t") + threads + ".vcf.gz"));
        ASSERT_EQ(testsupport::run("samtools quickcheck " + quote(bam)), 0) << bam;
        const std::string records = shell("samtools view " + quote(bam));
        int lastPos = 0;
        std::set<std::string> haplotypes;
        int count = 0;
        for (const std::string& line : testsupport::lines(records)) {
            const auto cols = testsupport::splitTabs(line);
            ASSERT_GE(cols.size(), 11u);
            const int pos = std::stoi(cols[3]);
            EXPECT_GE(pos, lastPos) << "out of order: " << line;
            lastPos = pos;
            ++count;
            if (cols[0] != "HAPLOTYPE") continue;
            // A haplotype is its region tag, place and bases.
            std::string tags;
            for (size_t c = 11; c < cols.size(); ++c) tags += cols[c] + " ";
            EXPECT_TRUE(haplotypes.insert(cols[3] + " " + cols[9] + " " + tags).second)
                << "haplotype written twice: " << line;
        }
        EXPECT_GT(haplotypes.size(), 5u);
        EXPECT_GT(count, 100);
        if (first.empty()) {
            first = records;
        } else {
            EXPECT_TRUE(records == first) << "the haplotype BAM depends on the thread count";
        }
    }
}

}  // namespace

}  // namespace plx
