// The variant-calling engine end to end: the test driver's pileup caller runs
// on a generated reference with planted SNPs and simulated reads (one
// single-sample and one three-sample BAM); its VCF and gVCF outputs are read
// back with bcftools and tabix, compared across thread counts and shard
// sizes, and checked against bcftools' own calls and allele counts.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/annotator.h"
#include "base/version.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;
using testsupport::readFile;
using testsupport::writeFile;

// Samples are addressed by index: index 0 is S1, the one sample of single.bam, and indexes 0 to 2
// match the sample columns 9 to 11 of the multi-sample VCF.
constexpr int kSamples = 3;
const char* const kSampleNames[kSamples] = {"S1", "S2", "S3"};

// One substitution placed in the reference. The contig field is an index into CallData::contigs,
// and sites are stored in contig and position order because generate() walks them that way.
struct PlantedSite {
    size_t contig;
    int pos;  // 0-based
    char ref;
    char alt;
    // Copies of the ALT per sample: 0 is hom-ref, 1 het and 2 hom-alt. This is the truth that the
    // genotype test checks calls against.
    int altCopies[kSamples];
    // Counted while the reads of single.bam are simulated. The genotype test passes over sites
    // with fewer than 20, where sampling noise can hide a het.
    int singleDepth = 0;  // reads over it in single.bam, duplicates aside
};

// Both programs are needed: bcftools reads and recomputes the records, tabix reads the indexes. A
// zero status from the shell means the program was found and ran.
bool haveBcftools() {
    return std::system("bcftools --version >/dev/null 2>&1") == 0 &&
           std::system("tabix --version >/dev/null 2>&1") == 0;
}

// Reference, planted sites and both BAMs, generated once for all tests.
class CallData {
  public:
    // The function-local static builds the data on first use and hands the same object to later
    // tests. The private constructor keeps other code from generating a second set.
    static CallData& get() {
        static CallData data;
        return data;
    }

    std::string file(const std::string& name) const { return dir.file(name); }

    testsupport::TempDir dir;
    // The order matters: it sets the contig indexes used by reference, sites and the haplotypes,
    // the order of the @SQ lines, and so the order that tabix -l is expected to print.
    std::vector<std::pair<std::string, int>> contigs = {{"chr1", 90000}, {"chr2", 45000}};
    // Unmodified sequences, one per contig in the order of contigs. The ALT bases go into
    // per-sample copies, not in here.
    std::vector<std::string> reference;
    std::vector<PlantedSite> sites;
    // Stays false when a tool is missing as well as when generation failed. REQUIRE_DATA tests for
    // the tools first to tell the two apart.
    bool ok = false;
    // Filled by call(), so tests that share an output run the driver once for it. Failures are
    // stored too.
    std::map<std::string, bool> runs;  // output name -> the run succeeded

  private:
    // The order of the conditions matters: generate() runs samtools, so it is reached only after
    // the tools were found.
    CallData() { ok = testsupport::haveSamtools() && haveBcftools() && generate(); }

    bool generate() {
        // The fixed seed repeats the same engine sequence on each run. All draws below share this
        // one engine, so adding, removing or reordering a draw changes the data that follows it.
        std::mt19937 random(20261212);
        // Gives 0 to n - 1, so n must be positive. The remainder is taken unsigned, which keeps
        // the result from going negative.
        const auto uniform = [&](int n) { return int(random() % uint32_t(n)); };
        std::string fa;
        for (const auto& [name, length] : contigs) {
            std::string seq(size_t(length), 'A');
            for (char& b : seq) b = "ACGT"[uniform(4)];
            fa += ">" + name + "\n";
            // samtools faidx needs lines of equal length within a sequence, the last one excepted.
            // The substr call cuts a short last line by itself.
            for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
            reference.push_back(std::move(seq));
        }
        // The header test expects assembly=hg19 in the contig lines, and this file name is the one
        // place in the generated reference and reads where hg19 appears.
        writeFile(file("ref_hg19.fa"), fa);

        // Sites about every 400 bases; per sample hom-ref, het or hom-alt.
        // haplotypes[sample][copy][contig]
        std::vector<std::vector<std::vector<std::string>>> haplotypes(
            kSamples, std::vector<std::vector<std::string>>(2, reference));
        for (size_t c = 0; c < contigs.size(); ++c) {
            // The first site lies at 150 to 449 and each step is 100 to 699 bases. Sites are thus
            // at least 100 apart, so a read of 100 bases covers at most one. The margin of 150 at
            // both ends lets reads cover a site from all 100 possible starts.
            for (int pos = 150 + uniform(300); pos < contigs[c].second - 150;
                 pos += 100 + uniform(600)) {
                PlantedSite site{c, pos, reference[c][size_t(pos)], 0, {}};
                // Redraws until the base differs from REF, since an ALT equal to REF would plant
                // nothing.
                do site.alt = "ACGT"[uniform(4)];
                while (site.alt == site.ref);
                for (int s = 0; s < kSamples; ++s) {
                    const int draw = uniform(20);
                    // Of the 20 equally likely draws, 0 to 4 give hom-ref (25%), 5 to 13 het (45%)
                    // and 14 to 19 hom-alt (30%).
                    site.altCopies[s] = draw < 5 ? 0 : draw < 14 ? 1 : 2;
                    // A hom-alt sample takes two turns and marks copy 0, then copy 1. A het takes
                    // one turn, and a hom-ref sample none.
                    for (int copy = 0; copy < site.altCopies[s]; ++copy) {
                        // het sites carry the ALT on a random copy
                        const int h = site.altCopies[s] == 2 ? copy : uniform(2);
                        haplotypes[size_t(s)][size_t(h)][c][size_t(pos)] = site.alt;
                    }
                }
                // Stored even when no sample drew an ALT, so users of sites must look at altCopies
                // for their sample.
                sites.push_back(site);
            }
        }

        // The header says unsorted because simulate() emits reads at random positions. samtools
        // sort orders them later, by the @SQ order given here.
        const std::string sq = [&] {
            std::string h = "@HD\tVN:1.6\tSO:unsorted\n";
            for (const auto& [name, length] : contigs) {
                h += "@SQ\tSN:" + name + "\tLN:" + std::to_string(length) + "\n";
            }
            return h;
        }();
        // Shared by all simulate() calls, so read names are unique across both SAM files. Reads of
        // one name would look like mates or repeats.
        int serial = 0;
        // Reads of length 100 at uniform positions, qualities 20..40 with
        // errors drawn at those rates, random strand, a few duplicates.
        const auto simulate = [&](int sample, const std::string& group, int depth,
                                  int mapqZeroPercent, bool countDepth) {
            std::string body;
            for (size_t c = 0; c < contigs.size(); ++c) {
                const int length = contigs[c].second;
                // Number of reads that gives the wanted mean depth: depth 30 on the 90000 bases of
                // chr1 makes 27000 reads of 100 bases.
                const int count = depth * length / 100;
                for (int i = 0; i < count; ++i) {
                    // The last possible start is length - 100, so the read ends within the contig
                    // and its 100M alignment is valid.
                    const int pos = uniform(length - 100 + 1);
                    // Each read comes from either copy with equal chance, which is why a het site
                    // shows the ALT in about half of its reads.
                    const int copy = uniform(2);
                    std::string seq =
                        haplotypes[size_t(sample)][size_t(copy)][c].substr(size_t(pos), 100);
                    std::string qual(100, 'I');
                    for (size_t k = 0; k < seq.size(); ++k) {
                        const int q = 20 + uniform(21);
                        // Phred+33 text: quality 20 becomes '5' and quality 40 becomes 'I'.
                        qual[k] = char(33 + q);
                        // The chance of an error is the one the quality states, 0.01 at 20 and
                        // 0.0001 at 40, so a caller that trusts base qualities sees data that fits
                        // them.
                        if (std::uniform_real_distribution<double>(0, 1)(random) <
                            std::pow(10.0, -q / 10.0)) {
                            char b;
                            // An error has to change the base, so the present one is redrawn.
                            do b = "ACGT"[uniform(4)];
                            while (b == seq[k]);
                            seq[k] = b;
                        }
                    }
                    // Flag 16 marks the reverse strand. SAM stores the sequence in reference
                    // direction for both strands, so the bases need no reverse complement.
                    int flag = uniform(2) ? 16 : 0;
                    // Flag 1024 marks a duplicate, set on about one read in 100. The read is
                    // written like the others but left out of singleDepth.
                    if (uniform(100) == 0) flag |= 1024;
                    // With a percentage of 2, draws 0 and 1 give mapping quality 0. With 0 percent
                    // no draw does, and all reads get 60.
                    const int mapq = uniform(100) < mapqZeroPercent ? 0 : 60;
                    if (countDepth && !(flag & 1024)) {
                        for (PlantedSite& site : sites) {
                            // The read covers the half-open range from pos to pos + 100. A read at
                            // 500 counts for sites 500 to 599, not for 600.
                            if (site.contig == c && site.pos >= pos && site.pos < pos + 100) {
                                ++site.singleDepth;
                            }
                        }
                    }
                    // The SAM position is 1-based, hence pos + 1. The reads are unpaired, so the
                    // mate columns hold the empty values *, 0 and 0. The RG tag ties the read to
                    // its sample through the @RG line.
                    body += "r" + std::to_string(serial++) + "\t" + std::to_string(flag) + "\t" +
                            contigs[c].first + "\t" + std::to_string(pos + 1) + "\t" +
                            std::to_string(mapq) + "\t100M\t*\t0\t0\t" + seq + "\t" + qual +
                            "\tRG:Z:" + group + "\n";
                }
            }
            return body;
        };

        // Depth 30 and no reads of mapping quality 0. This is the call that fills singleDepth, so
        // the depths describe single.bam alone.
        writeFile(file("single.sam"),
                  sq + "@RG\tID:rgA\tSM:S1\n" + simulate(0, "rgA", 30, 0, true));
        // S1's reads come in two read groups.
        std::string multi = sq;
        // rg1 and rg1b name the same SM, so their reads must end up in one S1 column. The tests
        // expect S1, S2 and S3 as the samples of this input.
        multi +=
            "@RG\tID:rg1\tSM:S1\n@RG\tID:rg1b\tSM:S1\n@RG\tID:rg2\tSM:S2\n@RG\tID:rg3\tSM:S3\n";
        // The two groups of S1 have depth 6 each, so all three samples reach a mean of 12. About
        // 2% of these reads have mapping quality 0, and their depth is not counted.
        multi += simulate(0, "rg1", 6, 2, false) + simulate(0, "rg1b", 6, 2, false) +
                 simulate(1, "rg2", 12, 2, false) + simulate(2, "rg3", 12, 2, false);
        writeFile(file("multi.sam"), multi);
        // Without the exit in the loop, its status would be that of the last file, and a failed
        // sort of single.sam would go unnoticed. The result becomes CallData::ok.
        return testsupport::run("cd " + quote(dir.path) +
                                " && samtools faidx ref_hg19.fa"
                                " && for f in single multi; do samtools sort -o $f.bam $f.sam "
                                "2>/dev/null && samtools index $f.bam || exit 1; done") == 0;
    }
};

// A macro rather than a function, because a failed ASSERT leaves only the function it stands in,
// and here that has to be the test itself. The do-while makes it one statement that takes a
// semicolon.
#define REQUIRE_DATA()                                                        \
    do {                                                                      \
        REQUIRE_AVAILABLE(testsupport::haveSamtools() && haveBcftools(),      \
                          "samtools, bcftools or tabix is missing");          \
        ASSERT_TRUE(CallData::get().ok) << "generating the test data failed"; \
    } while (0)

// Standard output of a shell command run in the data directory, which must
// succeed.
std::string shell(const std::string& command) {
    return testsupport::checkedCapture("cd " + quote(CallData::get().dir.path) + " && " + command);
}

// The driver's command line without the program: the global options, then the
// caller with its options and output.
std::string callerArgs(const std::string& global, const std::string& options,
                       const std::string& output) {
    // Empty options must not leave a second space. The header test compares this text character by
    // character with the recorded command line, and the driver receives split words, not the
    // spaces between them.
    return global + " --algo PileupCallerTest" + (options.empty() ? "" : " " + options) + " " +
           output;
}

// Runs the caller once per output name; true when it succeeded.
bool call(const std::string& global, const std::string& options, const std::string& output) {
    CallData& data = CallData::get();
    auto found = data.runs.find(output);
    // The lookup goes by output name alone, not by arguments. A later call with a known name gets
    // the files and the result of the first run, whatever options it passes.
    if (found != data.runs.end()) return found->second;
    const std::string err = data.file(output + ".stderr");
    const int status =
        testsupport::run("cd " + quote(data.dir.path) + " && " + quote(DRIVER_VCALL) + " " +
                         callerArgs(global, options, output) + " 2>" + quote(err) + " >/dev/null");
    const bool ok = status == 0;
    // EXPECT records the failure along with the driver's messages and goes on, so the result is
    // still stored and returned. The ASSERT_TRUE around call() is what stops the test.
    EXPECT_TRUE(ok) << output << ": status " << status << "\n" << readFile(err);
    data.runs[output] = ok;
    return ok;
}

// The decompressed text of a VCF output.
std::string text(const std::string& output) {
    // Works for the block-compressed .gz outputs, since these are a series of ordinary gzip
    // members.
    return shell("gzip -dc " + quote(output));
}

// Keeps the order of the file, which the band checks depend on. The #CHROM line has a single # and
// is left out.
std::vector<std::string> headerLines(const std::string& output) {
    std::vector<std::string> out;
    for (std::string& line : testsupport::lines(text(output))) {
        if (line.rfind("##", 0) == 0) out.push_back(std::move(line));
    }
    return out;
}

// Compares whole lines, so an extra field or a different order within a header line counts as
// missing.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

int recordCount(const std::string& output) {
    // grep prints 0 but exits with status 1 when no line matches. The "|| true" turns an output
    // without records into the number 0 instead of a failed command.
    return std::stoi(shell("gzip -dc " + quote(output) + " | grep -vc '^#' || true"));
}

// The names are relative because the driver is started in the data directory. The same text is
// expected back in the command-line header.
const std::string kSingle = "-r ref_hg19.fa -i single.bam";
const std::string kMulti = "-r ref_hg19.fa -i multi.bam";

TEST(PileupCallerRun, TheCallerIsNotListed) {
    // The driver runs without arguments to print its usage. capture() is used here rather than
    // checkedCapture(), as the exit status is not what this test is about.
    const std::string usage = testsupport::capture(quote(DRIVER_VCALL) + " 2>&1");
    const size_t list = usage.find("Available algos:\n");
    ASSERT_NE(list, std::string::npos) << usage;
    // Finding a known entry behind the heading shows that the list is filled in, so the missing
    // caller below is not just the result of an empty list.
    EXPECT_NE(usage.find("  ReadWriter\n", list), std::string::npos) << usage;
    EXPECT_EQ(usage.find("PileupCallerTest"), std::string::npos) << usage;
}

TEST(PileupCallerRun, OutputsAreReadableAndTheirHeaderLinesExact) {
    REQUIRE_DATA();
    const CallData& data = CallData::get();
    // Kept in a variable because the expected command line is rebuilt from it further down. Both
    // must be the same text.
    const std::string global = kSingle + " -t 1";
    ASSERT_TRUE(call(global, "", "single_t1.vcf.gz"));
    ASSERT_TRUE(call(global, "--emit_mode gvcf", "single_t1.g.vcf.gz"));
    // Emitting from confidence 10 lets through calls between 10 and 30, the ones that should carry
    // LowQual.
    ASSERT_TRUE(call(kMulti + " -t 4", "--emit_conf 10", "multi.vcf.gz"));
    ASSERT_TRUE(call(kSingle + " -t 2 --interval chr2:1-5000",
                     "--emit_mode gvcf --gq_bands 10-20/5", "bands.g.vcf.gz"));

    for (const char* output : {"single_t1.vcf.gz", "single_t1.g.vcf.gz", "multi.vcf.gz"}) {
        SCOPED_TRACE(output);
        EXPECT_GT(recordCount(output), 100);
        // bcftools reads every record, and tabix the index.
        EXPECT_EQ(std::stoi(shell("bcftools view -H " + std::string(output) + " | wc -l")),
                  recordCount(output));
        EXPECT_EQ(shell("tabix -l " + std::string(output)), "chr1\nchr2\n");

        const std::vector<std::string> lines = headerLines(output);
        for (const auto& [name, length] : data.contigs) {
            EXPECT_TRUE(hasLine(lines, "##contig=<ID=" + name +
                                           ",length=" + std::to_string(length) + ",assembly=hg19>"))
                << name;
        }
        EXPECT_TRUE(hasLine(lines, "##reference=file://ref_hg19.fa"));
    }

    // A reference path of any length is written whole.
    const std::string deep = data.file(std::string(120, 'd') + "/" + std::string(120, 'e'));
    // Links to the reference and its index avoid a second copy. The two directory names of 120
    // characters make a path of more than 240, while each stays within the usual limit of 255 for
    // one name.
    ASSERT_EQ(testsupport::run(
                  "mkdir -p " + quote(deep) + " && ln -sf " + quote(data.file("ref_hg19.fa")) +
                  " " + quote(deep + "/ref_hg19.fa") + " && ln -sf " +
                  quote(data.file("ref_hg19.fa.fai")) + " " + quote(deep + "/ref_hg19.fa.fai")),
              0);
    ASSERT_TRUE(call("-r " + quote(deep + "/ref_hg19.fa") + " -i single.bam --interval chr2:1-2000",
                     "", "deep.vcf.gz"));
    EXPECT_TRUE(hasLine(headerLines("deep.vcf.gz"), "##reference=file://" + deep + "/ref_hg19.fa"));

    // The command line exactly as given, behind the release and the run's
    // UTC time.
    const std::vector<std::string> plain = headerLines("single_t1.vcf.gz");
    // The expected line is this prefix, 20 characters of time, and the suffix. The time cannot be
    // known in advance, so it is checked for its shape only.
    const std::string prefix =
        "##PlenarixCommandLine.PileupCallerTest=<ID=PileupCallerTest,Version=\"" +
        std::string(kReleaseIdentifier) + "\",Date=\"";
    const std::string suffix = "\",CommandLine=\"" + std::string(DRIVER_VCALL) + " " +
                               callerArgs(global, "", "single_t1.vcf.gz") + "\">";
    int commandLines = 0;
    for (const std::string& line : plain) {
        // Matches without the dot and the algorithm name, so a command line recorded under another
        // name would be counted as well and break the count of one below.
        if (line.rfind("##PlenarixCommandLine", 0) != 0) continue;
        ++commandLines;
        // The length is checked first and ends the test when wrong. The substr calls after it can
        // then rely on their offsets, and no extra text fits between the parts.
        ASSERT_EQ(line.size(), prefix.size() + 20 + suffix.size()) << line;
        EXPECT_EQ(line.substr(0, prefix.size()), prefix);
        EXPECT_EQ(line.substr(prefix.size() + 20), suffix);
        // The run's UTC time.
        const std::string date = line.substr(prefix.size(), 20);
        const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
        // A 'd' in the shape stands for a digit, other characters for themselves. The cast to
        // uint8_t is needed because isdigit is undefined for negative char values.
        for (size_t k = 0; k < shape.size(); ++k) {
            EXPECT_TRUE(shape[k] == 'd' ? std::isdigit(uint8_t(date[k])) != 0 : date[k] == shape[k])
                << date;
        }
    }
    EXPECT_EQ(commandLines, 1);

    // LowQual only when calls below the call confidence can be emitted.
    const std::string lowQual = "##FILTER=<ID=LowQual,Description=\"Low quality\">";
    EXPECT_FALSE(hasLine(plain, lowQual));
    EXPECT_TRUE(hasLine(headerLines("multi.vcf.gz"), lowQual));
    int lowQualRecords = 0;
    for (const std::string& line :
         testsupport::lines(shell("bcftools query -f '%QUAL\\t%FILTER\\n' multi.vcf.gz"))) {
        const auto cols = testsupport::splitTabs(line);
        ASSERT_EQ(cols.size(), 2u) << line;
        // The expected rule: a QUAL of 29.9 has LowQual in its FILTER column, and a QUAL of 30 or
        // more has a dot.
        const bool low = std::stod(cols[0]) < 30.0;
        lowQualRecords += low;
        EXPECT_EQ(cols[1], low ? "LowQual" : ".") << line;
    }
    // Without at least one such record the loop above would pass while testing half of the rule.
    EXPECT_GT(lowQualRecords, 0);

    // The gVCF definitions and the default bands: one line per band.
    const std::vector<std::string> gvcf = headerLines("single_t1.g.vcf.gz");
    EXPECT_TRUE(hasLine(gvcf,
                        "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative "
                        "allele at this location\">"));
    EXPECT_TRUE(hasLine(
        gvcf,
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">"));
    // END belongs to the gVCF blocks, so a plain VCF must not define it.
    EXPECT_FALSE(hasLine(plain,
                         "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of "
                         "the interval\">"));
    std::vector<std::string> bands;
    for (const std::string& line : gvcf) {
        if (line.rfind("##GVCFBlock", 0) == 0) bands.push_back(line);
    }
    // Sixty bands come before 60-70, which fits one for each GQ from 0 to 59. With 60-70 itself
    // and four more, the last one from 99 upwards, that makes 65.
    ASSERT_EQ(bands.size(), 65u);
    EXPECT_EQ(bands.front(), "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)");
    EXPECT_EQ(bands[60], "##GVCFBlock60-70=minGQ=60(inclusive),maxGQ=70(exclusive)");
    EXPECT_EQ(bands.back(),
              "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)");
    bands.clear();
    for (const std::string& line : headerLines("bands.g.vcf.gz")) {
        if (line.rfind("##GVCFBlock", 0) == 0) bands.push_back(line);
    }
    // The option 10-20/5 gives the lower bounds 10 and 15, while 20 starts no band. A band from 0
    // to 10 is expected before them, and the last one is open up to the largest int, so all GQ
    // values are covered.
    EXPECT_EQ(bands, (std::vector<std::string>{
                         "##GVCFBlock0-10=minGQ=0(inclusive),maxGQ=10(exclusive)",
                         "##GVCFBlock10-15=minGQ=10(inclusive),maxGQ=15(exclusive)",
                         "##GVCFBlock15-2147483647=minGQ=15(inclusive),maxGQ=2147483647(exclusive)",
                     }));
}

// Each contig's records as [POS, END] (1-based, inclusive) must cover
// [1, last] without gap or overlap.
void expectTiles(const std::string& output, const std::map<std::string, int>& expectedEnds) {
    // Last covered position per contig. A contig seen for the first time starts at 0, so its first
    // record has to be at position 1.
    std::map<std::string, int> reached;
    int records = 0;
    for (const std::string& line : testsupport::lines(
             shell("bcftools query -f '%CHROM\\t%POS\\t%INFO/END\\t%REF\\n' " + output))) {
        const auto cols = testsupport::splitTabs(line);
        ASSERT_EQ(cols.size(), 4u) << line;
        const int pos = std::stoi(cols[1]);
        // Blocks state their END. Other records cover their REF bases: position 100 with REF ACG
        // ends at 102.
        const int end = cols[2] == "." ? pos + int(cols[3].size()) - 1 : std::stoi(cols[2]);
        int& last = reached[cols[0]];
        // Equality catches both errors: a larger position means a gap, a smaller one an overlap.
        // The ASSERT leaves this helper only; the calling test is marked as failed but continues.
        ASSERT_EQ(pos, last + 1) << output << ": " << line;
        ASSERT_GE(end, pos) << line;
        last = end;
        ++records;
    }
    // Comparing whole maps also finds a contig without records, and one that should not be in the
    // output.
    EXPECT_EQ(reached, expectedEnds) << output;
    EXPECT_GT(records, 10) << output;
}

TEST(PileupCallerRun, GVCFRecordsTileEveryContig) {
    REQUIRE_DATA();
    const CallData& data = CallData::get();
    std::map<std::string, int> whole;
    for (const auto& [name, length] : data.contigs) whole[name] = length;
    ASSERT_TRUE(call(kSingle + " -t 1", "--emit_mode gvcf", "single_t1.g.vcf.gz"));
    expectTiles("single_t1.g.vcf.gz", whole);
    // Small shards: blocks are joined across every shard edge.
    ASSERT_TRUE(call(kSingle + " -t 8 --traverse_param 20000", "--emit_mode gvcf",
                     "single_t8_20k.g.vcf.gz"));
    expectTiles("single_t8_20k.g.vcf.gz", whole);
    ASSERT_TRUE(call(kSingle + " -t 2 --interval chr2:1-5000",
                     "--emit_mode gvcf --gq_bands 10-20/5", "bands.g.vcf.gz"));
    // With an interval the records must end exactly at 5000, and chr1 must not appear at all.
    expectTiles("bands.g.vcf.gz", {{"chr2", 5000}});
}

// The output text without the command-line header line, which names the
// thread count and shard size, and with it the run's date.
std::string withoutCommandLine(const std::string& output) {
    std::string out;
    for (const std::string& line : testsupport::lines(text(output))) {
        if (line.rfind("##PlenarixCommandLine.", 0) != 0) out += line + "\n";
    }
    return out;
}

TEST(PileupCallerRun, OutputDoesNotDependOnThreadsOrShardSize) {
    REQUIRE_DATA();
    // One or eight threads, combined with shards longer than both contigs or of 20000 bases, which
    // cut the 90000 bases of chr1 several times. The first row provides the text that the others
    // are compared to.
    const struct {
        const char* global;
        const char* suffix;
    } runs[] = {
        {" -t 1 --traverse_param 1000000", "t1"},
        {" -t 8 --traverse_param 1000000", "t8"},
        {" -t 8 --traverse_param 20000", "t8_20k"},
        {" -t 1 --traverse_param 20000", "t1_20k"},
    };
    for (const char* kind : {".vcf.gz", ".g.vcf.gz"}) {
        const std::string options = std::string(kind) == ".g.vcf.gz" ? "--emit_mode gvcf" : "";
        std::string first;
        for (const auto& run : runs) {
            const std::string output = std::string("single_") + run.suffix + kind;
            ASSERT_TRUE(call(kSingle + run.global, options, output));
            const std::string body = withoutCommandLine(output);
            // The first text is the reference for the later runs. The size check guards against a
            // comparison in which all outputs are empty.
            if (first.empty()) {
                first = body;
                EXPECT_GT(body.size(), 1000u);
            } else {
                // Compared as a bool, so a difference prints the output's name. EXPECT_EQ would
                // print both complete files.
                EXPECT_TRUE(body == first) << output << " differs from the first run";
            }
        }
    }
}

// GT with '/' separators; a site missing from the calls is hom-ref.
std::map<std::string, std::string> genotypes(const std::string& query) {
    std::map<std::string, std::string> out;
    for (const std::string& line : testsupport::lines(query)) {
        auto cols = testsupport::splitTabs(line);
        // Drops lines that do not have the four columns CHROM, POS, ALT and GT.
        if (cols.size() != 4) continue;
        std::string gt = cols[3];
        // Phasing is not compared, so 0|1 and 0/1 count as equal. A line chr1, 500, G, 0|1 becomes
        // the key chr1:500 with the value "0/1 G", while 0/0 gets no ALT and so equals the value
        // assumed for a missing site.
        for (char& c : gt) c = c == '|' ? '/' : c;
        // A genotype with ALT copies names its ALT.
        out[cols[0] + ":" + cols[1]] =
            gt + (gt.find('1') != std::string::npos ? " " + cols[2] : "");
    }
    return out;
}

TEST(PileupCallerRun, GenotypesAgreeWithBcftoolsAtPlantedSites) {
    REQUIRE_DATA();
    const CallData& data = CallData::get();
    ASSERT_TRUE(call(kSingle + " -t 1", "", "single_t1.vcf.gz"));
    // The doubled backslashes leave \t and \n for bcftools to interpret, and the single quotes
    // keep the shell from touching the format.
    const std::string format = "-f '%CHROM\\t%POS\\t%ALT\\t[%GT]\\n'";
    const auto ours = genotypes(shell("bcftools query " + format + " single_t1.vcf.gz"));
    const auto theirs =
        genotypes(shell("bcftools mpileup -f ref_hg19.fa single.bam 2>/dev/null"
                        " | bcftools call -mv 2>/dev/null | bcftools query " +
                        format));
    int compared = 0, agreed = 0, true_ = 0;
    std::string differences;
    for (const PlantedSite& site : data.sites) {
        // Looks at S1, the sample in single.bam, and only where it has an ALT. Sites with fewer
        // than 20 reads are left out, as either caller may miss them by chance.
        if (site.altCopies[0] == 0 || site.singleDepth < 20) continue;
        const std::string key =
            data.contigs[site.contig].first + ":" + std::to_string(site.pos + 1);
        const auto o = ours.find(key);
        const auto t = theirs.find(key);
        // Both callers list variants here, so an absent site counts as 0/0. A planted site missed
        // by both is an agreement, but not a true call.
        const std::string our = o == ours.end() ? "0/0" : o->second;
        const std::string their = t == theirs.end() ? "0/0" : t->second;
        ++compared;
        agreed += our == their;
        // Truth in the text form of genotypes(): a het with ALT G is "0/1 G", a hom-alt "1/1 G". A
        // wrong ALT base therefore counts as wrong too.
        true_ += our == (site.altCopies[0] == 1 ? "0/1 " : "1/1 ") + std::string(1, site.alt);
        if (our != their) differences += key + ": ours " + our + ", bcftools " + their + "\n";
    }
    ASSERT_GT(compared, 200);
    // Integer arithmetic rounds the limit down: of 250 compared sites at least 247 must agree.
    EXPECT_GE(agreed, compared * 99 / 100) << agreed << " of " << compared << "\n" << differences;
    // The calls are right, not only alike.
    EXPECT_GE(true_, compared * 95 / 100) << true_ << " of " << compared;
}

TEST(PileupCallerRun, AlleleCountsAgreeWithBcftoolsFillTags) {
    REQUIRE_DATA();
    ASSERT_TRUE(call(kMulti + " -t 4", "--emit_conf 10", "multi.vcf.gz"));
    const std::string format = "-f '%CHROM\\t%POS\\t%INFO/AN\\t%INFO/AC\\t%INFO/AF\\n'";
    const auto ours = testsupport::lines(shell("bcftools query " + format + " multi.vcf.gz"));
    // The plugin recomputes AN, AC and AF from the genotypes in our own file. The comparison shows
    // whether the written INFO values match the written genotypes, not whether the calls are
    // right.
    const auto filled = testsupport::lines(
        shell("bcftools +fill-tags multi.vcf.gz -- -t AN,AC,AF | bcftools query " + format));
    ASSERT_EQ(ours.size(), filled.size());
    ASSERT_GT(ours.size(), 100u);
    std::set<std::string> counts;
    // Both lists come from the same file in the same order, so they can be compared line by line.
    // The position check in the loop confirms it.
    for (size_t i = 0; i < ours.size(); ++i) {
        const auto a = testsupport::splitTabs(ours[i]);
        const auto b = testsupport::splitTabs(filled[i]);
        ASSERT_EQ(a.size(), 5u) << ours[i];
        ASSERT_EQ(b.size(), 5u) << filled[i];
        EXPECT_EQ(a[0] + a[1], b[0] + b[1]);
        EXPECT_EQ(a[2], b[2]) << "AN at " << ours[i];
        EXPECT_EQ(a[3], b[3]) << "AC at " << ours[i];
        // The tolerance allows for rounding in the text: 0.167 for 1/6 differs from 0.166667 by
        // 0.00033. The conversion stops at a comma, so with several ALTs the first frequency is
        // compared.
        EXPECT_NEAR(std::stod(a[4]), std::stod(b[4]), 0.0005) << "AF at " << ours[i];
        // Collects pairs of AN and AC, such as 6/1, to see how varied the tested sites are.
        counts.insert(a[2] + "/" + a[3]);
    }
    // Sites with missing samples and every allele count show up.
    EXPECT_GE(counts.size(), 6u);
}

// INFO text into key -> value ("" for a flag).
std::map<std::string, std::string> infoFields(const std::string& column) {
    std::map<std::string, std::string> out;
    std::stringstream in(column);
    for (std::string field; std::getline(in, field, ';');) {
        const size_t eq = field.find('=');
        // "DP=30;DB" gives DP with 30 and DB with an empty value. Without a '=', the position is
        // npos and the first substr takes the whole field. A repeated key keeps its last value.
        out[field.substr(0, eq)] = eq == std::string::npos ? "" : field.substr(eq + 1);
    }
    return out;
}

// Empty pieces in the middle are kept, one after a final separator is not: "a,,b" gives three
// pieces, "a," gives one and empty text none.
std::vector<std::string> splitAt(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string piece; std::getline(in, piece, sep);) out.push_back(piece);
    return out;
}

// CHROM:POS -> the columns of every record of a VCF output.
std::map<std::string, std::vector<std::string>> recordsByPosition(const std::string& output) {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& line : testsupport::lines(text(output))) {
        if (line.empty() || line[0] == '#') continue;
        auto cols = testsupport::splitTabs(line);
        // std::move is only a cast here. The columns are moved by the assignment, after the key
        // was built from them. A second record at the same position replaces the first.
        out[cols[0] + ":" + cols[1]] = std::move(cols);
    }
    return out;
}

TEST(PileupCallerRun, DbsnpIdsMarkKnownSites) {
    REQUIRE_DATA();
    const CallData& data = CallData::get();
    ASSERT_TRUE(call(kMulti + " -t 4", "--emit_conf 10", "multi.vcf.gz"));
    const auto whole = recordsByPosition("multi.vcf.gz");

    // Every third called site is known, half of them with another ALT.
    std::string dbsnp = "##fileformat=VCFv4.2\n";
    for (const auto& [name, length] : data.contigs) {
        dbsnp += "##contig=<ID=" + name + ",length=" + std::to_string(length) + ">\n";
    }
    dbsnp += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::map<std::string, std::string> expectedIds;
    int serial = 0;
    for (const auto& [key, cols] : whole) {
        // Takes entries 0, 3, 6 and so on. The map is ordered by text, where chr1:1000 comes
        // before chr1:200, so these are not neighbours on the contig.
        if (serial++ % 3 != 0) continue;
        // The counter has already been raised and is 1, 4, 7, 10 for the chosen entries, so its
        // parity alternates between them. The known IDs become rs1, rs4, rs7, with rs4 and rs10
        // listing the called ALT.
        const bool same = serial % 2 == 0;
        const std::string other = cols[4] == "A" ? "C" : "A";
        const std::string id = "rs" + std::to_string(serial);
        // For a match, the called ALT stands behind another one, so the annotation must look past
        // the first ALT of a dbSNP record to find it.
        dbsnp += cols[0] + "\t" + cols[1] + "\t" + id + "\t" + cols[3] + "\t" +
                 (same ? other + "," + cols[4] : other) + "\t.\t.\t.\n";
        if (same) expectedIds[key] = id;
    }
    writeFile(CallData::get().file("dbsnp.vcf"), dbsnp);
    // The records were written in text order of their keys, and tabix needs them sorted by
    // position. The -Oz option writes the block-compressed form that can be indexed.
    shell("bcftools sort -Oz -o dbsnp.vcf.gz dbsnp.vcf 2>/dev/null && tabix -p vcf dbsnp.vcf.gz");
    ASSERT_TRUE(call(kMulti + " -t 4", "--emit_conf 10 --dbsnp dbsnp.vcf.gz", "known.vcf.gz"));
    const auto known = recordsByPosition("known.vcf.gz");
    // The known sites may add IDs and the DB flag, but must not change which sites are called.
    ASSERT_EQ(known.size(), whole.size());
    ASSERT_GT(expectedIds.size(), 20u);
    for (const auto& [key, cols] : known) {
        // A known position with a different ALT is not in expectedIds, so it must keep the dot as
        // its ID and have no DB flag.
        const auto id = expectedIds.find(key);
        EXPECT_EQ(cols[2], id == expectedIds.end() ? "." : id->second) << key;
        EXPECT_EQ(infoFields(cols[7]).count("DB"), id == expectedIds.end() ? 0u : 1u) << key;
    }
}

TEST(PileupCallerRun, OutputsSplitBySampleHoldTheirSamplesColumns) {
    REQUIRE_DATA();
    ASSERT_TRUE(call(kMulti + " -t 4", "--emit_conf 10", "multi.vcf.gz"));
    const auto whole = recordsByPosition("multi.vcf.gz");
    // One sites-only output and one per group, linked by RECID.
    writeFile(CallData::get().file("groups.txt"),
              "# group\tsamples\nfirst.vcf.gz\tS1\nrest.vcf.gz\tS3\n\tS2\n");
    // In the group file the last line has an empty output name and continues the group above it.
    // So rest.vcf.gz gets S3 and S2, listed in the opposite order to the header.
    ASSERT_TRUE(
        call(kMulti + " -t 4", "--emit_conf 10 --split_by_sample groups.txt", "split.vcf.gz"));
    EXPECT_EQ(shell("bcftools query -l split.vcf.gz"), "");
    EXPECT_EQ(shell("bcftools query -l first.vcf.gz"), "S1\n");
    // Columns keep the header's sample order, whatever the group's.
    EXPECT_EQ(shell("bcftools query -l rest.vcf.gz"), "S2\nS3\n");
    const auto sites = recordsByPosition("split.vcf.gz");
    EXPECT_EQ(sites.size(), whole.size());
    int checked = 0;
    // Column numbers of the samples in the unsplit output, counted from 0: the nine fixed columns
    // end at 8, S1 is 9, S2 is 10 and S3 is 11.
    for (const auto& [file, columns] : std::map<std::string, std::vector<size_t>>{
             {"first.vcf.gz", {9}}, {"rest.vcf.gz", {10, 11}}}) {
        for (const auto& [key, cols] : recordsByPosition(file)) {
            const auto site = sites.find(key);
            const auto all = whole.find(key);
            ASSERT_TRUE(site != sites.end() && all != whole.end()) << file << " " << key;
            // The RECID in a group's record must be that of the sites-only record at the same
            // position, as it is what ties the separate files together.
            EXPECT_EQ(infoFields(cols[7]).at("RECID"), infoFields(site->second[7]).at("RECID"));
            ASSERT_EQ(cols.size(), 9 + columns.size()) << key;
            for (size_t i = 0; i < columns.size(); ++i) {
                // Sample columns are compared as text with the unsplit run, so splitting may not
                // change a value or a field's place.
                EXPECT_EQ(cols[9 + i], all->second[columns[i]]) << file << " " << key;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
}

TEST(PileupCallerRun, AnOutputTakesItsNameOnlyWhenEveryFileOfItIsComplete) {
    REQUIRE_DATA();
    const std::string dir = CallData::get().file("blocked");
    writeFile(CallData::get().file("blocked_groups.txt"),
              "blocked/a.vcf.gz\tS1\nblocked/b.vcf.gz\tS2\tS3\n");
    // One failing run: what is put in the way, how the driver is called and what it must report.
    struct Case {
        const char* prepare;  // in an empty directory
        const char* input;
        const char* options;
        const char* output;
        const char* message;  // a part of standard error naming the file
    };
    // A directory under the index's name blocks that file, since a file cannot replace a
    // directory. The first two cases differ in the index they need: .tbi for .vcf.gz and .idx for
    // .vcf.
    for (const Case& c : std::vector<Case>{
             {"echo earlier > out.vcf.gz && mkdir out.vcf.gz.tbi", "single.bam", "", "out.vcf.gz",
              "out.vcf.gz.tbi, Is a directory"},
             {"echo earlier > out.vcf && mkdir out.vcf.idx", "single.bam", "", "out.vcf",
              "out.vcf.idx, Is a directory"},
             // One group's output cannot take its name: none of them does.
             {"mkdir b.vcf.gz.tbi", "multi.bam", "--split_by_sample blocked_groups.txt",
              "out.vcf.gz", "b.vcf.gz.tbi, Is a directory"},
         }) {
        SCOPED_TRACE(c.prepare);
        // Each case starts from an empty directory, so files left by the previous one cannot
        // appear in the listing.
        ASSERT_EQ(testsupport::run("rm -rf " + quote(dir) + " && mkdir " + quote(dir) + " && cd " +
                                   quote(dir) + " && " + c.prepare),
                  0);
        // The -A option also lists hidden names, so a leftover temporary file would show up in the
        // comparison after the run.
        const std::string before = testsupport::capture("ls -A " + quote(dir));
        const std::string err = CallData::get().file("blocked.stderr");
        // Runs the driver directly, because call() would report the expected failure as a test
        // failure.
        const int status = testsupport::run(
            "cd " + quote(CallData::get().dir.path) + " && " + quote(DRIVER_VCALL) + " " +
            callerArgs(std::string("-t 4 -r ref_hg19.fa -i ") + c.input, c.options,
                       std::string("blocked/") + c.output) +
            " 2>" + quote(err));
        EXPECT_EQ(status, 255) << readFile(err);
        EXPECT_NE(readFile(err).find(c.message), std::string::npos) << readFile(err);
        // The earlier files stay as they were, and nothing else is left.
        EXPECT_EQ(testsupport::capture("ls -A " + quote(dir)), before);
        // The listing shows names only, so the content is read too. In the first two cases cat
        // also meets the index directory and fails, and in the third no out file exists; "|| true"
        // accepts both.
        EXPECT_EQ(testsupport::capture("cd " + quote(dir) + " && cat out.* 2>/dev/null || true"),
                  std::string(c.prepare).rfind("echo", 0) == 0 ? "earlier\n" : "");
    }
}

// Joint genotyping of one single-sample gVCF: every variant record's INFO
// values go through the raw-value objects of their builders, and the
// plain-mode annotators finish the merged record without reads. What they
// recompute must equal what a plain run wrote from the reads.
TEST(PileupCallerRun, RawGVCFAnnotationsMergeToThePlainValues) {
    REQUIRE_DATA();
    const struct {
        const char* options;
        const char* name;
        std::vector<std::string> keys;  // recomputed from raw values
    } modes[] = {
        // A pileup site writes no per-sample strand table, so no FS or SOR.
        {"", "pileup", {"DP", "MQ", "MQ0", "BaseQRankSum", "MQRankSum", "ReadPosRankSum"}},
        {"--read_clips",
         "clips",
         {"DP", "MQ", "MQ0", "FS", "SOR", "BaseQRankSum", "ClippingRankSum", "MQRankSum",
          "ReadPosRankSum"}},
    };
    // The annotators that take part in a merge; allele counts and genotype
    // statistics are recomputed from the genotypes instead.
    const std::vector<std::string> requested = {"DP",           "MQ",
                                                "MQ0",          "QD",
                                                "FS",           "SOR",
                                                "BaseQRankSum", "ClippingRankSum",
                                                "MQRankSum",    "ReadPosRankSum"};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        const std::string plainOut = std::string("raw_") + mode.name + ".vcf.gz";
        const std::string gvcfOut = std::string("raw_") + mode.name + ".g.vcf.gz";
        ASSERT_TRUE(call(kSingle + " -t 4", mode.options, plainOut));
        ASSERT_TRUE(
            call(kSingle + " -t 4", std::string(mode.options) + " --emit_mode gvcf", gvcfOut));

        // Position to INFO values of the plain run, the values that the merged records must
        // reproduce.
        std::map<std::string, std::map<std::string, std::string>> plain;
        for (const std::string& line : testsupport::lines(text(plainOut))) {
            if (line.empty() || line[0] == '#') continue;
            const auto cols = testsupport::splitTabs(line);
            plain[cols[0] + ":" + cols[1]] = infoFields(cols[7]);
        }

        VCFHeader header;
        header.addSample("S1");
        std::map<AnnotatorBuilder*, std::unique_ptr<Annotator>> annotators;
        for (const std::string& name : requested) {
            AnnotatorBuilder* builder = findInfoAnnotator(name);
            ASSERT_NE(builder, nullptr) << name;
            // Several names may share a builder. The reference into the map yields one annotator
            // per builder, created at the first name and given the later names as well.
            std::unique_ptr<Annotator>& annotator = annotators[builder];
            if (!annotator) annotator = builder->create(false);
            annotator->infoNames.insert(name);
        }
        // Done after the loop, when each annotator holds all of its requested names.
        for (auto& entry : annotators) entry.second->addHeaderLines(header);

        std::map<std::string, int> compared;
        for (const std::string& line : testsupport::lines(text(gvcfOut))) {
            if (line.empty() || line[0] == '#') continue;
            const auto cols = testsupport::splitTabs(line);
            ASSERT_EQ(cols.size(), 10u) << line;
            const auto info = infoFields(cols[7]);
            // Records with an END are reference blocks and have no variant annotations to merge.
            if (info.count("END")) continue;
            const auto found = plain.find(cols[0] + ":" + cols[1]);
            // The gVCF may hold variant records that the plain run did not emit, and there is
            // nothing to compare them with.
            if (found == plain.end()) continue;

            // The merged record's site and genotype: those of the input.
            const std::vector<std::string> altTexts = splitAt(cols[4], ',');
            std::vector<Allele> alts;
            for (const std::string& t : altTexts) {
                // Symbolic alleles such as <NON_REF> are passed through symbolicAllele() with
                // length 1. Other alleles use their text and its length. That text belongs to
                // altTexts, which lives to the end of this loop turn, as long as the alleles do.
                alts.push_back(t[0] == '<' ? Allele{symbolicAllele(t.c_str(), int(t.size())), 1, 0}
                                           : Allele{t.c_str(), int32_t(t.size()), 0});
            }
            const Allele ref{cols[3].c_str(), int32_t(cols[3].size()), 0};
            const std::vector<std::string> formatKeys = splitAt(cols[8], ':');
            const std::vector<std::string> values = splitAt(cols[9], ':');
            std::map<std::string, std::string> sample;
            // Bounded by both lists, because VCF allows trailing sample fields to be left out.
            for (size_t k = 0; k < formatKeys.size() && k < values.size(); ++k) {
                sample[formatKeys[k]] = values[k];
            }
            std::vector<GenotypeLikelihoods> likelihoods(1);
            likelihoods[0].ploidy = 2;
            for (const std::string& pl : splitAt(sample["PL"], ',')) {
                // PL is -10 times the log10 likelihood, so a PL of 30 becomes -3.0. The
                // missing-field case gives empty text, no pieces and an empty list.
                likelihoods[0].gl.push_back(-std::stod(pl) / 10.0);
            }
            AnnotationContext ctx;
            // The text position is 1-based, the context's is 0-based.
            ctx.pos = uint32_t(std::stoul(cols[1]) - 1);
            ctx.ref = &ref;
            ctx.alts = &alts;
            ctx.qual = std::stod(cols[5]);
            ctx.likelihoods = &likelihoods;
            ctx.alleleTypeMask = alleleTypeMask(ref, alts);
            ctx.header = &header;
            ctx.contig = cols[0].c_str();
            VCFRecord record;
            formatSite(ctx, record);
            formatGenotypes(ctx, record);

            // Maps each allele index of the input to that of the merged record, REF included. With
            // one input both are the same: two ALTs give 0, 1, 2.
            std::vector<int> identity(alts.size() + 1);
            for (size_t i = 0; i < identity.size(); ++i) identity[i] = int(i);
            for (const auto& [key, value] : info) {
                AnnotatorBuilder* builder = findInfoAnnotator(key);
                std::unique_ptr<Annotator::RawData> raw = builder
                                                              ? builder->createRawData(key.c_str())
                                                              : createMedianRawData(key.c_str());
                // Keys without a raw-value object are not merged here and are skipped.
                if (!raw) continue;
                EXPECT_TRUE(raw->accumulate(identity, value.data(), value.size())) << key;
                std::string mergedKey, merged;
                ASSERT_TRUE(raw->format(mergedKey, merged)) << key;
                EXPECT_EQ(mergedKey, key);
                // The old value is removed first so that the key does not appear twice. The "%s"
                // keeps a percent sign in the merged text from being read as a format.
                record.removeInfo(mergedKey.c_str());
                record.appendInfo(mergedKey.c_str(), "%s", merged.c_str());
            }
            // Must come before annotate(), which has no reads here and can take strand counts only
            // from the record.
            if (sample.count("SB")) record.appendFormat("S1", "SB", "%s", sample["SB"].c_str());
            for (auto& entry : annotators) entry.second->annotate(record, ctx);

            for (const std::string& key : mode.keys) {
                const auto want = found->second.find(key);
                // A key may be missing at a site of the plain run, as when a rank sum has nothing
                // to compare. The counts checked after the loop ensure that this does not skip
                // nearly everything.
                if (want == found->second.end()) continue;
                std::string got;
                // Values are joined with commas again to match the INFO text of the plain run, so
                // the comparison is exact down to the number of digits.
                for (const std::string& v : record.getInfo(key.c_str())) {
                    got += (got.empty() ? "" : ",") + v;
                }
                EXPECT_EQ(got, want->second) << key << " at " << found->first;
                ++compared[key];
            }
        }
        for (const std::string& key : mode.keys) EXPECT_GT(compared[key], 100) << key;
    }
}

}  // namespace

}  // namespace plx
