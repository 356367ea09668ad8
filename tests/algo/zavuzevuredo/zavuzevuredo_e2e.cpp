// ZAvuzevuredo through the driver on a small generated tumor/normal pair:
// the option and set-up messages, the usage text, the VCF header against
// its golden file (read back by bcftools), the area-information output and
// the merge of partial files against bcftools concat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;
using testsupport::readFile;
using testsupport::writeFile;

// One instance serves all tests in the process: the first get() builds the inputs, and later calls
// return the same object. Every test also writes its outputs into the same directory, so output
// names must not clash with an input or with a file another test counts.
class Data {
  public:
    static Data& get() {
        static Data data;
        return data;
    }
    testsupport::TempDir dir;
    // Becomes true only when the whole indexing command at the end of the constructor returns 0,
    // so an early return or a failed tool leaves it false.
    bool ok = false;

  private:
    Data() {
        if (!testsupport::haveSamtools() || !testsupport::haveProgram("bcftools") ||
            !testsupport::haveProgram("tabix")) {
            // REQUIRE_DATA checks for these tools before it looks at ok, so a missing tool is
            // reported as such and not as failed data.
            return;
        }
        // The seed and the order of the draws fix the reference, since the standard defines the
        // output of mt19937. An expected value such as 2300_A_G below rests on the base drawn for
        // that position, so changing the seed, the lengths or the contig order changes it.
        std::mt19937 rng(3);
        std::string fasta;
        std::vector<std::string> ref;
        // The lengths are repeated as literals in the SAM and VCF headers below and must be
        // changed there too.
        for (const auto& [contig, length] : {std::pair<const char*, int>{"chr1", 3000}, {"chr2", 2000}}) {
            std::string seq(size_t(length), 'A');
            for (char& c : seq) c = "ACGT"[rng() % 4];
            fasta += std::string(">") + contig + "\n" + seq + "\n";
            ref.push_back(seq);
        }
        writeFile(dir.file("ref.fa"), fasta);
        // Builds a SAM text of 100-base reads, one every 37 bases, that copy the reference
        // exactly, so these inputs hold no variant. The read groups take turns, and n runs on
        // across both contigs, which keeps the read names unique: 79 reads on chr1 and then 52 on
        // chr2.
        auto sam = [&](const std::vector<std::pair<std::string, std::string>>& groups) {
            std::string text = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:2000\n";
            for (const auto& [id, sm] : groups) text += "@RG\tID:" + id + "\tSM:" + sm + "\n";
            int n = 0;
            for (int c = 0; c < 2; ++c) {
                for (int pos = 0; pos + 100 < int(ref[size_t(c)].size()); pos += 37) {
                    const auto& group = groups[size_t(n) % groups.size()].first;
                    // SAM positions are 1-based while pos is an index, hence pos + 1.
                    text += "r" + std::to_string(n++) + "\t0\tchr" + std::to_string(c + 1) + "\t" +
                            std::to_string(pos + 1) + "\t60\t100M\t*\t0\t0\t" +
                            ref[size_t(c)].substr(size_t(pos), 100) + "\t" + std::string(100, 'I') +
                            "\tRG:Z:" + group + "\n";
                }
            }
            return text;
        };
        // Two read groups share the sample name T, so the tumor is found by its SM tag over
        // several IDs and gets two reads of every three.
        writeFile(dir.file("tn.sam"), sam({{"T1", "T"}, {"T2", "T"}, {"N1", "N"}}));
        // Deep reads of chr1 (a read every 5 bases, tumor and normal in turn)
        // with a somatic SNV at 1500 on every second tumor read over it, two
        // at 2300 and 2303 on the same tumor reads, and a germline one at 800
        // on every second read of both samples.
        {
            std::string text = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:2000\n"
                               "@RG\tID:T1\tSM:T\n@RG\tID:N1\tSM:N\n";
            // Even n is tumor and odd n is normal, so each sample has a read every 10 bases. The
            // counters count only the reads that cover a site.
            int n = 0, tumorOver = 0, germline[2] = {0, 0};
            for (int pos = 0; pos + 100 <= 3000; pos += 5, ++n) {
                std::string bases = ref[0].substr(size_t(pos), 100);
                const bool tumor = n % 2 == 0;
                // Changes the base at a 0-based site in every second read that covers it and
                // qualifies. For site 1499 the tumor reads start at 1400, 1410, ..., 1490: ten
                // reads, of which the first, third, fifth, seventh and ninth are changed, an
                // allele fraction of 0.5. Those have n = 280, 284, ..., so all five lie on the
                // forward strand.
                auto plant = [&](int site, int& count, bool onThisRead) {
                    if (pos > site || pos + 100 <= site || !onThisRead) return;
                    if (count++ % 2 == 0) {
                        char& b = bases[size_t(site - pos)];
                        // The new base differs from the old one whatever that was, so the site is
                        // a mismatch for any reference.
                        b = b == 'A' ? 'C' : 'A';
                    }
                };
                plant(1499, tumorOver, tumor);
                // Two more 3 bases apart on every second tumor read.
                if (tumor && n % 4 == 0) {
                    // The read at 2200 reaches only site 2299 and the one at 2300 only site 2302,
                    // while those at 2220, 2240, 2260 and 2280 carry both changes and so tie the
                    // two together.
                    for (const int site : {2299, 2302}) {
                        if (pos > site || pos + 100 <= site) continue;
                        char& b = bases[size_t(site - pos)];
                        b = b == 'G' ? 'T' : 'G';
                    }
                }
                // Each sample needs its own counter. Tumor and normal reads alternate, so with one
                // shared counter every second read would be a tumor read and the germline variant
                // would look somatic.
                plant(799, germline[tumor ? 0 : 1], true);
                // Over four reads the order is tumor forward, normal forward, tumor reverse,
                // normal reverse, so both samples have both strands. SAM stores a reverse read's
                // bases in reference direction, so they need no complement.
                text += "s" + std::to_string(n) + "\t" + (n % 4 < 2 ? "0" : "16") + "\tchr1\t" +
                        std::to_string(pos + 1) + "\t60\t100M\t*\t0\t0\t" + bases + "\t" +
                        std::string(100, 'I') + "\tRG:Z:" + (tumor ? "T1" : "N1") + "\n";
            }
            writeFile(dir.file("som.sam"), text);
        }
        // One long active run: a somatic SNV every 25 bases of chr1 from 300
        // to 1900 on every second tumor read over it (all of them on the same
        // reads), so that a run of regions crosses several shards of 400.
        {
            std::string text = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:2000\n"
                               "@RG\tID:T1\tSM:T\n@RG\tID:N1\tSM:N\n";
            int n = 0;
            for (int pos = 0; pos + 100 <= 3000; pos += 5, ++n) {
                std::string bases = ref[0].substr(size_t(pos), 100);
                const bool tumor = n % 2 == 0;
                if (tumor && n % 4 == 0) {
                    // The sites are 300, 325, ..., 1875, which are positions 301 to 1876 in a VCF.
                    // A 100-base read covers four of them, so neighbouring sites are always joined
                    // by reads.
                    for (int site = 300; site < 1900; site += 25) {
                        if (site < pos || site >= pos + 100) continue;
                        char& b = bases[size_t(site - pos)];
                        b = b == 'T' ? 'C' : 'T';
                    }
                }
                text += "u" + std::to_string(n) + "\t" + (n % 4 < 2 ? "0" : "16") + "\tchr1\t" +
                        std::to_string(pos + 1) + "\t60\t100M\t*\t0\t0\t" + bases + "\t" +
                        std::string(100, 'I') + "\tRG:Z:" + (tumor ? "T1" : "N1") + "\n";
            }
            writeFile(dir.file("run.sam"), text);
        }
        writeFile(dir.file("t.sam"), sam({{"T1", "T"}}));
        writeFile(dir.file("x.sam"), sam({{"T1", "T"}, {"N1", "N"}, {"X1", "X"}}));
        // The record is at position 10, so its REF must be the base at index 9 to agree with the
        // reference.
        writeFile(dir.file("known.vcf"),
                  "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=2000>\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\t.\t" +
                      std::string(1, ref[0][9]) + "\tN\t.\t.\t.\n");
        // The same site on a chr1 of another genome's length.
        writeFile(dir.file("other.vcf"),
                  "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=248956422>\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\t.\t" +
                      std::string(1, ref[0][9]) + "\tN\t.\t.\t.\n");
        // The exit inside the loop is needed because a shell loop returns the status of its last
        // round only; without it a failure on an earlier file would go unseen.
        ok = testsupport::run("cd " + quote(dir.path) +
                              " && bgzip -f known.vcf && tabix -p vcf known.vcf.gz"
                              " && bgzip -f other.vcf && tabix -p vcf other.vcf.gz"
                              " && samtools faidx ref.fa && for f in tn t x som run; do"
                              " samtools sort -o $f.bam $f.sam 2>/dev/null && samtools index $f.bam"
                              " || exit 1; done") == 0;
    }
};

// This has to be a macro: ASSERT_TRUE returns from the function it stands in, and from a helper
// function it would leave only the helper while the test went on without data.
#define REQUIRE_DATA()                                                                       \
    do {                                                                                     \
        REQUIRE_AVAILABLE(testsupport::haveSamtools() && testsupport::haveProgram("bcftools") && \
                              testsupport::haveProgram("tabix"),                             \
                          "samtools, bcftools or tabix is missing");                         \
        ASSERT_TRUE(Data::get().ok) << "generating the test data failed";                    \
    } while (0)

// Commands run inside the data directory, so tests can use bare file names, and the messages that
// quote a path can be compared as fixed text.
std::string inData(const std::string& command) {
    return "cd " + quote(Data::get().dir.path) + " && " + command;
}

// Runs the driver with its stdout dropped and returns its exit status. The arguments go to the
// shell unquoted, so it splits them and a case can pass an empty value as ''. The stderr file is
// overwritten by each call, and err is replaced, not appended to.
int driver(const std::string& args, std::string* err = nullptr) {
    const std::string errFile = Data::get().dir.file("last.stderr");
    const int status =
        testsupport::run(inData(quote(DRIVER) + " " + args + " >/dev/null 2>" + quote(errFile)));
    if (err) *err = readFile(errFile);
    return status;
}

// Callers whose grep may rightly match nothing add "|| true", because grep then returns 1 and the
// command would count as failed.
std::string shell(const std::string& command) {
    return testsupport::checkedCapture(inData(command));
}

// Both samples of tn.bam are named because the driver refuses a file with a sample left unused, as
// one of the cases below shows.
const std::string kPair = "-r ref.fa -i tn.bam --algo ZAvuzevuredo --tumor_sample T --normal_sample N";

TEST(ZAvuzevuredoRun, OptionAndSetUpMessages) {
    REQUIRE_DATA();
    struct Case {
        std::string args;
        // The text has to occur somewhere in stderr. A closing newline in it also pins the end of
        // the message, as for the empty k-mer list, where nothing may follow the space.
        const char* message;  // null: the run succeeds
    };
    // Several cases sit on both sides of a limit: min_base_qual takes 255 and refuses 256 and -1.
    // The k-mer list 0x20,010, is accepted with its hexadecimal and octal numbers and its trailing
    // comma, but an empty item between two commas is refused, and the message then shows the list
    // without its leading plus.
    const Case cases[] = {
        {kPair + " --kmer_sizes 10x o.vcf", "ZAvuzevuredo: kmer size list 10x"},
        {kPair + " --kmer_sizes +10,,25 o.vcf", "ZAvuzevuredo: kmer size list 10,,25"},
        {kPair + " --kmer_sizes 0 o.vcf", "ZAvuzevuredo: kmer size list 0"},
        {kPair + " --kmer_sizes '' o.vcf", "ZAvuzevuredo: kmer size list \n"},
        {kPair + " --kmer_sizes 0x20,010, o.vcf", nullptr},
        {kPair + " --min_base_qual 255 o.vcf", nullptr},
        {kPair + " --min_base_qual 256 o.vcf", "ZAvuzevuredo: invalid min_base_qual 256"},
        {kPair + " --min_base_qual -1 o.vcf", "ZAvuzevuredo: invalid min_base_qual -1"},
        {kPair + " --fg_min_base_qual 300 o.vcf", "ZAvuzevuredo: invalid fg_min_base_qual 300"},
        {kPair + " --pcr_indel_model Conservative o.vcf", nullptr},
        {kPair + " --pcr_indel_model bold o.vcf", "ZAvuzevuredo: invalid PCR indel model bold"},
        {kPair + " --no_such_option 1 o.vcf", "ZAvuzevuredo: unknown option"},
        {kPair, "ZAvuzevuredo: missing output file"},
        {kPair + " a.vcf b.vcf", "ZAvuzevuredo: extra argument after output"},
        {"-i tn.bam --algo ZAvuzevuredo --tumor_sample T o.vcf", "ZAvuzevuredo: missing reference\n"},
        {"-r ref.fa --algo ZAvuzevuredo --tumor_sample T o.vcf", "ZAvuzevuredo: missing bam input"},
        // Every COSMIC and panel path is opened, not only the last.
        {kPair + " --cosmic missing1.vcf.gz --cosmic known.vcf.gz o.vcf", "missing1.vcf.gz"},
        {kPair + " --pon missing2.vcf.gz --pon known.vcf.gz o.vcf", "missing2.vcf.gz"},
        {kPair + " -d known.vcf.gz --cosmic known.vcf.gz --cosmic known.vcf.gz --pon known.vcf.gz o.vcf",
         nullptr},
        // Side inputs of another genome.
        {kPair + " --pon known.vcf.gz --pon other.vcf.gz o.vcf",
         "ZAvuzevuredo: Contigs in vcf other.vcf.gz are not compatible with reference"},
        {kPair + " --cosmic other.vcf.gz o.vcf",
         "ZAvuzevuredo: Contigs in vcf other.vcf.gz are not compatible with reference"},
        // One, two and three samples.
        {"-r ref.fa -i t.bam --algo ZAvuzevuredo --tumor_sample T --normal_sample N o.vcf",
         "ZAvuzevuredo: normal sample SM tag \"N\" is not present in the bam file"},
        {"-r ref.fa -i t.bam --algo ZAvuzevuredo --tumor_sample T o.vcf", nullptr},
        {"-r ref.fa -i t.bam --algo ZAvuzevuredo --detect_pon o.vcf", nullptr},
        {"-r ref.fa -i tn.bam --algo ZAvuzevuredo --tumor_sample Z --normal_sample N o.vcf",
         "ZAvuzevuredo: tumor sample SM tag \"Z\" is not present in the bam file"},
        {"-r ref.fa -i tn.bam --algo ZAvuzevuredo --tumor_sample T --normal_sample T o.vcf",
         "ZAvuzevuredo: tumor and normal sample have the same SM tag \"T\""},
        {"-r ref.fa -i tn.bam --algo ZAvuzevuredo --detect_pon o.vcf",
         "ZAvuzevuredo: multiple tumor sample id"},
        {"-r ref.fa -i tn.bam --algo ZAvuzevuredo --tumor_sample T o.vcf",
         "ZAvuzevuredo: the input bam file has SM tags that are not being used"},
        {"-r ref.fa -i x.bam --algo ZAvuzevuredo --tumor_sample T --normal_sample N o.vcf",
         "ZAvuzevuredo: the input bam file has SM tags that are not being used"},
        {kPair + " --area_info no/such/dir/a.txt o.vcf",
         "ZAvuzevuredo: failed to create area info file. no/such/dir/a.txt: "
         "No such file or directory"},
        // Merge mode.
        {"-r ref.fa -i tn.bam --algo ZAvuzevuredo --merge o.vcf a.vcf",
         "ZAvuzevuredo: --merge must not have input reference or bam files"},
        {"--algo ZAvuzevuredo --merge o.vcf", "ZAvuzevuredo: no partial files for merge"},
    };
    for (const Case& c : cases) {
        std::string err;
        const int status = driver(c.args, &err);
        if (!c.message) {
            EXPECT_EQ(status, 0) << c.args << "\n" << err;
        } else {
            EXPECT_NE(status, 0) << c.args;
            // A non-zero status alone could come from some other error, so the text must match as
            // well.
            EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        }
    }
}

TEST(ZAvuzevuredoRun, UsageListsRowsWithHelpOnly) {
    REQUIRE_DATA();
    int status = 0;
    // The malformed k-mer list is there on purpose: stderr is merged into the captured text, so a
    // complaint about the list printed ahead of the usage would break the prefix check below.
    const std::string help =
        testsupport::capture(quote(DRIVER) + " --help --algo ZAvuzevuredo --kmer_sizes 10x 2>&1", &status);
    EXPECT_EQ(help.rfind("Usage for ZAvuzevuredo:\n  driver -i input.bam -r reference.fasta "
                         "[driver_options] \\\n",
                         0),
              0u)
        << help;
    // Each search starts where the previous one matched, so the rows must appear in this order and
    // not merely be present.
    size_t at = 0;
    for (const char* row : {"--min_base_qual", "--pcr_indel_model", "--phasing", "--prune_factor",
                            "--normal_sample", "--tumor_sample", "--dbsnp", "--cosmic", "--pon",
                            "--detect_pon", "--min_init_tumor_lod", "--min_init_normal_lod",
                            "--min_tumor_lod", "--min_normal_lod", "--min_dbsnp_normal_lod",
                            "--tumor_contamination_frac", "--normal_contamination_frac",
                            "--filter_clustered_read_position", "--min_pir_median", "--min_pir_mad",
                            "--filter_strand_bias", "--min_strand_bias_lod",
                            "--min_strand_bias_power"}) {
        const size_t found = help.find(row, at);
        ASSERT_NE(found, std::string::npos) << row << "\n" << help;
        at = found;
    }
    // Since kmer_sizes was given on the command line, this also requires that the usage text does
    // not echo the arguments.
    for (const char* hidden : {"phmm_chunk_size", "kmer_sizes", "area_info", "--merge", "fg_",
                               "max_normal_alt_cnt", "output_original_names"}) {
        EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
    }
}

// The written header without the lines that name the run or its files;
// bcftools must read it (it rewrites the PASS line, so the text is ours).
std::string stableHeader(const std::string& vcf) {
    shell("bcftools view -h " + vcf + " >/dev/null");
    // The #CHROM line passes the first grep too, so the sample columns and their order are part of
    // the comparison. The golden files must leave out the same two kinds of line.
    return shell("bgzip -dc " + vcf +
                 " | grep '^#' | grep -v -e '^##PlenarixCommandLine' -e '^##reference='");
}

TEST(ZAvuzevuredoRun, HeaderEqualsGoldenFile) {
    REQUIRE_DATA();
    std::string err;
    ASSERT_EQ(driver(kPair + " h1.vcf.gz", &err), 0) << err;
    EXPECT_EQ(stableHeader("h1.vcf.gz"), readFile(std::string(GOLDEN_DIR) + "/header.vcf"));
    // The header follows the options, so a run with phasing off and other filters has a golden
    // file of its own.
    ASSERT_EQ(driver(kPair + " --phasing 0 --filter_clustered_read_position 1 --filter_strand_bias 3"
                             " --filter_str_contraction 2 h2.vcf.gz",
                     &err),
              0)
        << err;
    EXPECT_EQ(stableHeader("h2.vcf.gz"), readFile(std::string(GOLDEN_DIR) + "/header_filters.vcf"));
    // Tumor only: one sample column; the command line is redacted.
    ASSERT_EQ(driver("-r ref.fa -i t.bam --algo ZAvuzevuredo --tumor_sample T h3.vcf", &err), 0)
        << err;
    EXPECT_EQ(shell("bcftools query -l h3.vcf"), "T\n");
    // stableHeader drops this line from the golden comparison, so it is checked here.
    EXPECT_NE(shell("grep '^##PlenarixCommandLine' h3.vcf").find("--tumor_sample T"),
              std::string::npos);
}

TEST(ZAvuzevuredoRun, AreaInfoFileIsCompleteAfterTheRun) {
    REQUIRE_DATA();
    std::string err;
    ASSERT_EQ(driver("-t 2 " + kPair + " --area_info area.txt a.vcf.gz", &err), 0) << err;
    // The reads of tn.bam copy the reference, so there is no region to report and the finished
    // file holds its heading line alone.
    EXPECT_EQ(readFile(Data::get().dir.file("area.txt")),
              "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
              "poor_read_ratio\tentropy\thap_cnt\tphase_span\n");
    // No hidden part or shard file is left behind.
    EXPECT_EQ(shell("ls -a | grep -c area || true"), "1\n");
}

// A planted somatic SNV is called and passes; a germline one seen in the
// normal is not; two 3 bases apart are one phased pair of clustered
// events; the area line of a region holds consistent columns; the same for
// 1 and 3 threads and small shards.
TEST(ZAvuzevuredoRun, SomaticSnvCalledWithItsAreaLine) {
    REQUIRE_DATA();
    std::string err;
    const std::string pair = "-r ref.fa -i som.bam --algo ZAvuzevuredo --tumor_sample T --normal_sample N";
    ASSERT_EQ(driver("-t 1 " + pair + " --area_info som1.txt som1.vcf.gz", &err), 0) << err;
    ASSERT_EQ(driver("-t 3 --traverse_param 400 " + pair + " --area_info som3.txt som3.vcf.gz", &err),
              0)
        << err;
    const std::string calls = shell(
        "bcftools query -f '%CHROM:%POS %REF>%ALT %FILTER [%GT:%AF ]%INFO/ECNT\\n' som1.vcf.gz");
    // The text up to the second space is the site with its alleles. The REF is taken from the
    // reference, not from the calls. Records are in position order, so a call at the germline site
    // 800 would come first and fail here.
    EXPECT_EQ(calls.substr(0, calls.find(' ', calls.find(' ') + 1)),
              "chr1:1500 " + shell("samtools faidx ref.fa chr1:1500-1500 | tail -1 | tr -d '\\n'") +
                  ">" + shell("bcftools query -r chr1:1500 -f '%ALT' som1.vcf.gz"))
        << calls;
    // Five of the ten tumor reads over the site carry the planted base, hence 0.5.
    EXPECT_NE(calls.find(" PASS 0/1:0.5"), std::string::npos) << calls;
    // The normal has no alternate read, and the closing 1 is ECNT, a single event in its region.
    EXPECT_NE(calls.find(" 0/0:0 1\n"), std::string::npos) << calls;
    // The three records are 1500, 2300 and 2303.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 3) << calls;
    const std::string pair2 = shell(
        "bcftools query -i 'POS>2000' -f '%POS %FILTER %INFO/ECNT %INFO/MIN_ED %INFO/MAX_ED "
        "[%PGT:%PID ]\\n' som1.vcf.gz");
    // Both distances are 2303 - 2300 = 3. The two records share the phase ID built from the first
    // of them, and it is printed once for each sample.
    EXPECT_EQ(pair2,
              "2300 clustered_events 2 3 3 0|1:2300_A_G 0|1:2300_A_G \n"
              "2303 clustered_events 2 3 3 0|1:2300_A_G 0|1:2300_A_G \n");
    // Only the records are compared, because the headers hold the command lines, which differ.
    EXPECT_EQ(shell("bcftools view -H som1.vcf.gz"), shell("bcftools view -H som3.vcf.gz"));

    const std::string area = readFile(Data::get().dir.file("som1.txt"));
    EXPECT_EQ(area, readFile(Data::get().dir.file("som3.txt")));
    std::vector<std::vector<std::string>> lines;
    // Splits the lines after the heading into fields. Where no tab is left, find returns npos, the
    // minimum picks the newline, and f moves past end, which stops the inner loop: "a<tab>b" gives
    // a, then b. The last line must end in a newline as well.
    for (size_t at = area.find('\n') + 1; at < area.size();) {
        const size_t end = area.find('\n', at);
        std::vector<std::string> fields;
        for (size_t f = at; f <= end;) {
            const size_t tab = std::min(area.find('\t', f), end);
            fields.push_back(area.substr(f, tab - f));
            f = tab + 1;
        }
        lines.push_back(fields);
        at = end + 1;
    }
    ASSERT_FALSE(lines.empty()) << area;
    const std::vector<std::string>* site = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        ASSERT_EQ(l.size(), 11u) << area;
        if (i > 0) {
            // Comparing starts is enough, since all reads of som.bam lie on chr1. The strict order
            // also rules out a region written twice, by two shards.
            EXPECT_LT(std::stoi(lines[i - 1][1]), std::stoi(l[1])) << area;
        }
        if (std::stoi(l[1]) <= 1500 && 1500 <= std::stoi(l[2])) site = &l;
        // The phased pair counts twice (tumor and normal), the others none.
        const bool phased = std::stoi(l[1]) <= 2300 && 2303 <= std::stoi(l[2]);
        EXPECT_EQ(l[10], phased ? "4" : "0") << area;
    }
    ASSERT_NE(site, nullptr) << area;
    // Every read is a perfect match of one of the two haplotypes: all are
    // informative and all are on the top two.
    const std::vector<std::string>& l = *site;
    const int total = std::stoi(l[3]);
    EXPECT_GT(total, 20);
    EXPECT_EQ(std::stoi(l[4]), total);
    EXPECT_EQ(l[5], "0");
    EXPECT_EQ(l[6], "1.000000");
    EXPECT_EQ(l[7], "0.000000");
    EXPECT_EQ(l[9], "2");
    const double entropy = std::stod(l[8]);
    // Entropy is zero when all reads fall on one haplotype, so a positive value needs reads on
    // both. With two haplotypes it is at most ln 2, about 0.693147, reached at an even split; the
    // small margin covers rounding in the printed number.
    EXPECT_GT(entropy, 0.0);
    EXPECT_LE(entropy, std::log(2.0) + 1e-6);
}

// A run of active regions longer than a shard's window is called whole by
// the shard in which it begins and skipped by the others: small shards
// give the same records as one shard, at any thread count, and so do its
// regions assembled on a pool of 8 in one shard.
TEST(ZAvuzevuredoRun, RunAcrossShardsCalledOnce) {
    REQUIRE_DATA();
    std::string err;
    const std::string pair = "-r ref.fa -i run.bam --algo ZAvuzevuredo --tumor_sample T --normal_sample N";
    ASSERT_EQ(driver("-t 1 " + pair + " run1.vcf.gz", &err), 0) << err;
    // This output of a single thread with default shards is the reference for all runs below.
    const std::string whole = shell("bcftools query -f '%POS %REF %ALT %FILTER\\n' run1.vcf.gz");
    // Records from the start of the run to its end.
    EXPECT_EQ(whole.substr(0, 4), "301 ") << whole;
    // The newline in front makes 1876 a whole POS at the start of a line and not part of another
    // number.
    EXPECT_NE(whole.find("\n1876 "), std::string::npos) << whole;
    for (const char* args :
         {"-t 8", "-t 3 --traverse_param 400", "-t 2 --traverse_param 700/300"}) {
        ASSERT_EQ(driver(std::string(args) + " " + pair + " runs.vcf.gz", &err), 0) << err;
        EXPECT_EQ(shell("bcftools query -f '%POS %REF %ALT %FILTER\\n' runs.vcf.gz"), whole) << args;
    }
}

// A debug region prints the strand test's counts per strand and the
// powers; the fraction of each strand is its alt count over ref + alt.
TEST(ZAvuzevuredoRun, StrandTestDebugLines) {
    REQUIRE_DATA();
    // The order of the redirections matters: stderr is first sent to the pipe and only then is
    // stdout dropped; the other way round both would be lost. grep keeps the first line and the
    // four after it, the five lines that the pattern must match in full.
    const std::string err = shell(
        "dbgloc=chr1:1500-1500 " + quote(DRIVER) +
        " -t 1 -r ref.fa -i som.bam --algo ZAvuzevuredo --tumor_sample T --normal_sample N"
        " --filter_strand_bias 1 sb.vcf.gz 2>&1 >/dev/null | grep -A4 '^tumorLOD_FWD' || true");
    const std::regex lines(
        "tumorLOD_FWD depth=(\\d+)\nref_cnt=(\\d+) alt_cnt=(\\d+) af=(\\d\\.\\d{6})\n"
        "tumorLOD_REV depth=(\\d+)\nref_cnt=(\\d+) alt_cnt=(\\d+) af=(\\d\\.\\d{6})\n"
        "AF=(0\\.\\d{6}) tumorSBpower_fwd=\\d\\.\\d{6} tumorSBpower_rev=\\d\\.\\d{6}\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, lines)) << err;
    int alts = 0, refs = 0;
    for (int s = 0; s < 2; ++s) {
        // Each strand fills four groups of the pattern, so the forward one uses 1 to 4 and the
        // reverse one 5 to 8; group 9 is the overall fraction.
        const int depth = std::stoi(m[1 + 4 * s]), ref = std::stoi(m[2 + 4 * s]), alt = std::stoi(m[3 + 4 * s]);
        // The depth may exceed the two counts together, but never fall below them.
        EXPECT_LE(ref + alt, depth) << err;
        char af[16];
        std::snprintf(af, sizeof af, "%f", double(alt) / (ref + alt));
        // The fractions are compared as printed text, so the formatting here must keep six
        // decimals like the debug line.
        EXPECT_EQ(m[4 + 4 * s].str(), af) << err;
        alts += alt;
        refs += ref;
    }
    char total[16];
    // The overall fraction pools the counts and is not the mean of the two strands: 1 of 2 and 0
    // of 8 would give 0.1, not 0.25.
    std::snprintf(total, sizeof total, "%.6f", double(alts) / (refs + alts));
    EXPECT_EQ(m[9].str(), total) << err;
    // bcftools query fails on a tag that the header does not declare, so this needs both the
    // declaration and a record at the site.
    const std::string info = shell("bcftools query -r chr1:1500 -f '%INFO/TUMOR_SB_POWER_FWD' sb.vcf.gz");
    EXPECT_FALSE(info.empty());
}

TEST(ZAvuzevuredoRun, MergeOfPartialFilesEqualsBcftoolsConcat) {
    REQUIRE_DATA();
    std::string err;
    for (const char* part : {"chr1", "chr2"}) {
        ASSERT_EQ(driver(std::string("-r ref.fa -i tn.bam --shard ") + part +
                             " --algo ZAvuzevuredo --tumor_sample T --normal_sample N part_" + part +
                             ".vcf.gz",
                         &err),
                  0)
            << err;
    }
    // Records in each part, as a later stage will write them.
    const std::string header = shell("bcftools view -h part_chr1.vcf.gz");
    // The columns are FORMAT and the two samples, where 3 alternate reads of 5 + 3 give 0.375. The
    // INFO texts below already end in a tab, so substr(1) drops the one in front here.
    const std::string columns = "\tGT:AD:AF\t0/1:5,3:0.375\t0/0:9,0:0\n";
    writeFile(Data::get().dir.file("p1.vcf"),
              header + "chr1\t120\t.\tA\tC\t.\tPASS\tTLOD=8.1\t" + columns.substr(1) +
                  "chr1\t2500\t.\tG\tGT\t.\tstr_contraction\tTLOD=7.2\t" + columns.substr(1));
    writeFile(Data::get().dir.file("p2.vcf"),
              header + "chr2\t77\t.\tT\tA\t.\tt_lod_fstar\tTLOD=3.3\t" + columns.substr(1));
    shell("for p in p1 p2; do bgzip -f $p.vcf && tabix -p vcf $p.vcf.gz; done");
    // In merge mode the first name is the output and the rest are the parts. The reference and BAM
    // options are left out because the driver refuses them together with --merge.
    ASSERT_EQ(driver("--algo ZAvuzevuredo --merge merged.vcf.gz p1.vcf.gz p2.vcf.gz", &err), 0) << err;
    EXPECT_EQ(shell("bcftools view -H merged.vcf.gz"),
              shell("bcftools concat p1.vcf.gz p2.vcf.gz 2>/dev/null | bcftools view -H"));
    // Two empty outputs would also be equal above, so the count shows that the records of both
    // parts arrived.
    EXPECT_EQ(shell("bcftools view -H merged.vcf.gz | wc -l"), "3\n");
    // Given in reverse, the parts are joined in genome order all the same;
    // a part given twice is refused.
    ASSERT_EQ(driver("--algo ZAvuzevuredo --merge reversed.vcf.gz p2.vcf.gz p1.vcf.gz", &err), 0) << err;
    EXPECT_EQ(shell("bcftools view -H reversed.vcf.gz"), shell("bcftools view -H merged.vcf.gz"));
    // A query by contig needs an index, and none is built here for this file, so the merge must
    // have written it.
    EXPECT_EQ(shell("tabix reversed.vcf.gz chr1 | cut -f2"), "120\n2500\n");
    // The repeated part is not next to its first mention, so comparing neighbours in the argument
    // list would not find it.
    EXPECT_NE(driver("--algo ZAvuzevuredo --merge twice.vcf.gz p1.vcf.gz p2.vcf.gz p1.vcf.gz", &err), 0);
    EXPECT_NE(err.find("ZAvuzevuredo: partial files p1.vcf.gz and p1.vcf.gz are the same file"),
              std::string::npos)
        << err;
    // The refusal must leave nothing behind, neither an output nor a hidden partial file.
    EXPECT_EQ(shell("ls -a | grep twice || true"), "");
}

}  // namespace

}  // namespace plx
