// The recalibration VCF read back by bcftools, tabix and our own indexed
// reader, and the plot file on a small sample with a stand-in model.
#include "algo/varcal/recalfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/varcal/variantdatum.h"
#include "readdata/vcf/genomeindex.h"
#include "readdata/vcf/vcfcache.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using ::testing::HasSubstr;
using testsupport::TempDir;

// RecalFileInfo keeps a pointer to this list, so it has static storage and outlives each info
// built from it. The third number is the length printed in the contig header lines.
const std::vector<Contig> kContigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}, {"chr3", 0, 300}};

// Owns the sites; data() points at them in list order.
class Sites {
  public:
    // Each site is allocated on its own, so growth of owned_ moves just the smart pointers.
    // References returned earlier and the addresses in pointers_ stay valid while more sites are
    // added.
    VariantDatum& add() {
        owned_.push_back(std::make_unique<VariantDatum>());
        pointers_.push_back(owned_.back().get());
        return *owned_.back();
    }
    const std::vector<Datum*>& data() const { return pointers_; }

  private:
    std::vector<std::unique_ptr<VariantDatum>> owned_;
    // Non-owning, in the element type the writers take; the entries are valid as long as this
    // Sites object lives.
    std::vector<Datum*> pointers_;
};

// The position is 0-based and the file is 1-based: position 99 with refLength 3 becomes POS 100
// and END 102, which is position + refLength. The culprit is an index into info.annotations, and
// -1 comes out as NULL. The site is returned so that a caller can still set its alleles.
VariantDatum& addSite(Sites& sites, int32_t contigId, int32_t position, int32_t refLength,
                      double lod, int32_t culprit, bool bad, bool training) {
    VariantDatum& d = sites.add();
    d.contigId = contigId;
    d.position = position;
    d.refLength = refLength;
    d.lod = lod;
    d.culprit = culprit;
    d.bad = bad;
    d.training = training;
    return d;
}

RecalFileInfo recalInfo(const std::string& path) {
    RecalFileInfo info;
    info.algoName = "VarCal";
    info.path = path;
    info.referencePath = "/data/human_g1k_v37.fasta";
    // The string brings its own double quotes, and the expected header shows a single pair around
    // the command line.
    info.commandLine = "\"driver -r /data/human_g1k_v37.fasta --algo VarCal out\"";
    info.contigs = &kContigs;
    info.annotations = {"QD", "MQ"};
    return info;
}

// Two records at one position on chr1 (a 3-base REF, then one base whose
// culprit is NULL), each with its alleles, one on chr2 whose alleles are not
// known; chr3 holds none.
void addThreeSites(Sites& sites) {
    // Culprit 1 selects MQ, and lod 1.23456 is rounded to 1.2346. Both flags are set, so the
    // record must carry both the negative and the positive training flag. The alleles string holds
    // REF and ALT with a tab between them.
    addSite(sites, 0, 99, 3, 1.23456, 1, true, true).alleles = "CAG\tC,CAGG";
    addSite(sites, 0, 99, 1, -0.5, -1, false, false).alleles = "C\tT";
    // With no alleles set, the record falls back to REF N and ALT <VQSR>. The lod -12.00004 rounds
    // to -12.0000 at four decimals.
    addSite(sites, 1, 9, 1, -12.00004, 0, false, true);
}

// INFO keys stand in a fixed order: END, the flags that apply, VQSLOD, culprit. The two chr1
// records share a position and keep the order in which the sites were added.
const char* const kRecords =
    "chr1\t100\t.\tCAG\tC,CAGG\t.\t.\tEND=102;NEGATIVE_TRAIN_SITE;POSITIVE_TRAIN_SITE;"
    "VQSLOD=1.2346;culprit=MQ\n"
    "chr1\t100\t.\tC\tT\t.\t.\tEND=100;VQSLOD=-0.5000;culprit=NULL\n"
    "chr2\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;POSITIVE_TRAIN_SITE;VQSLOD=-12.0000;culprit=QD\n";

// The b37 assembly is not set in the info; it follows from the v37 in the reference path. Contigs
// are listed from the info and not from the records, so chr3 appears although it has no site.
std::string expectedHeader() {
    return "##fileformat=VCFv4.2\n"
           "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
           "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"This variant was used "
           "to build the negative training set of bad variants\">\n"
           "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"This variant was used "
           "to build the positive training set of good variants\">\n"
           "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds ratio of being a true "
           "variant versus being false under the trained gaussian mixture model\">\n"
           "##INFO=<ID=culprit,Number=1,Type=String,Description=\"The annotation which was the "
           "worst performing in the Gaussian mixture model, likely the reason why the variant "
           "was filtered out\">\n"
           "##PlenarixCommandLine.VarCal=<ID=VarCal,Version=\"1.0\",Date=\"DATE\","
           "CommandLine=\"driver -r /data/human_g1k_v37.fasta --algo VarCal out\">\n"
           "##contig=<ID=chr1,length=1000,assembly=b37>\n"
           "##contig=<ID=chr2,length=500,assembly=b37>\n"
           "##contig=<ID=chr3,length=300,assembly=b37>\n"
           "##reference=file:///data/human_g1k_v37.fasta\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
}

// The header as bcftools prints it: with its PASS filter line.
std::string bcftoolsHeader() {
    std::string header = expectedHeader();
    // The first newline ends the fileformat line, so the filter line becomes the second line of
    // the header.
    header.insert(header.find('\n') + 1, "##FILTER=<ID=PASS,Description=\"All filters passed\">\n");
    return header;
}

// The text with the header's date, which must be UTC, replaced by DATE.
std::string maskDate(const std::string& text) {
    // The pattern demands the trailing Z. A date in another form is left unmasked, and the header
    // comparison then fails.
    static const std::regex date("Date=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"");
    return std::regex_replace(text, date, "Date=\"DATE\"");
}

// The region is passed to the shell unquoted, which also lets a caller give an option such as -l
// in its place.
std::string tabix(const std::string& path, const std::string& region) {
    return testsupport::checkedCapture("tabix " + testsupport::quote(path) + " " + region);
}

TEST(RecalFile, PlainTextWithLinearIndex) {
    TempDir dir;
    const std::string path = dir.file("recal.vcf");
    Sites sites;
    addThreeSites(sites);
    writeRecalFile(recalInfo(path), sites.data());
    // In these tests outputs are read back after this call, so keep it between the writer and the
    // first read.
    testsupport::commitOutputs();
    EXPECT_EQ(maskDate(testsupport::readFile(path)), expectedHeader() + kRecords);
    ASSERT_TRUE(std::filesystem::exists(path + ".idx"));

    // Our indexed reader finds the records through the ".idx".
    VCFCache cache(path.c_str());
    std::vector<const VCFRecordView*> found;
    cache.setContig("chr1");
    // Ranges here are 0-based and half-open. Base 100 lies in the first record's [99, 102) but not
    // in the second's [99, 100), so exactly one of the two chr1 records must come back.
    cache.fetch(100, 101);
    cache.getOverlapping(100, 101, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->pos, 99u);
    EXPECT_EQ(found[0]->end, 102u);
    // Emptied so that the count below covers chr2 alone.
    found.clear();
    cache.setContig("chr2");
    cache.fetch(0, 500);
    cache.getOverlapping(0, 500, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->pos, 9u);
}

TEST(RecalFile, LongCulpritNameIsWrittenWhole) {
    TempDir dir;
    const std::string path = dir.file("long.vcf");
    RecalFileInfo info = recalInfo(path);
    // A line buffer of fixed size below this length would cut the record, so the whole line is
    // compared up to its newline.
    const std::string name(2000, 'C');
    info.annotations = {name};
    Sites sites;
    addSite(sites, 0, 9, 1, 0.25, 0, false, true);
    writeRecalFile(info, sites.data());
    testsupport::commitOutputs();
    const std::string text = testsupport::readFile(path);
    EXPECT_NE(text.find("chr1\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;POSITIVE_TRAIN_SITE;VQSLOD=0.2500;"
                        "culprit=" +
                        name + "\n"),
              std::string::npos);
}

TEST(RecalFile, CompressedWithTabixIndexReadByBcftoolsAndTabix) {
    REQUIRE_PROGRAM("bcftools");
    REQUIRE_PROGRAM("tabix");
    TempDir dir;
    const std::string path = dir.file("recal.vcf.gz");
    Sites sites;
    addThreeSites(sites);
    writeRecalFile(recalInfo(path), sites.data());
    testsupport::commitOutputs();
    ASSERT_TRUE(std::filesystem::exists(path + ".tbi"));
    // The ending of the path picks the index: .tbi for .vcf.gz, .idx for plain .vcf.
    EXPECT_FALSE(std::filesystem::exists(path + ".idx"));
    const std::string head = testsupport::readFile(path).substr(0, 16);
    // Stops the test here on a short file, since substr at offset 12 throws when the string is
    // shorter than that.
    ASSERT_EQ(head.size(), 16u);
    // gzip with the BGZF extra field "BC".
    EXPECT_EQ(head.substr(0, 4), std::string("\x1f\x8b\x08\x04", 4));
    // The fixed gzip header takes 10 bytes and the extra field's length 2 more, so the first
    // subfield's identifier starts at offset 12.
    EXPECT_EQ(head.substr(12, 2), "BC");

    const std::string quoted = testsupport::quote(path);
    // Without --no-version bcftools would add its own version and command lines to the header.
    EXPECT_EQ(maskDate(testsupport::checkedCapture("bcftools view --no-version -h " + quoted)),
              bcftoolsHeader());
    // bcftools parses the values rather than echoing the text: -0.5000 prints as -0.5, a flag that
    // is set prints as 1 and an absent one as a dot.
    EXPECT_EQ(testsupport::checkedCapture(
                  "bcftools query -f '%CHROM %POS %END %VQSLOD %culprit %NEGATIVE_TRAIN_SITE "
                  "%POSITIVE_TRAIN_SITE\\n' " +
                  quoted),
              "chr1 100 102 1.2346 MQ 1 1\n"
              "chr1 100 100 -0.5 NULL . .\n"
              "chr2 10 10 -12 QD . 1\n");
    // Lists the contigs known to the index; chr3 has no record and so must not appear.
    EXPECT_EQ(tabix(path, "-l"), "chr1\nchr2\n");
    const std::vector<std::string> records = testsupport::lines(kRecords);
    // END counts: position 101 lies only inside the 3-base REF.
    EXPECT_EQ(tabix(path, "chr1:101-101"), records[0] + "\n");
    // Both chr1 records cover position 100, and they come back in file order.
    EXPECT_EQ(tabix(path, "chr1:100-100"), records[0] + "\n" + records[1] + "\n");
    EXPECT_EQ(tabix(path, "chr2:5-20"), records[2] + "\n");
    EXPECT_EQ(tabix(path, "chr3"), "");
}

TEST(RecalFile, NoSiteGivesTheHeaderAndAnIndexWithoutContigs) {
    TempDir dir;
    for (const char* name : {"empty.vcf", "empty.vcf.gz"}) {
        const std::string path = dir.file(name);
        writeRecalFile(recalInfo(path), {});
        testsupport::commitOutputs();
        std::unique_ptr<GenomeIndex> index = createGenomeIndex(path.c_str(), GenomeIndex::Param());
        ASSERT_TRUE(index->load(path.c_str())) << name;
        EXPECT_EQ(index->total, 0) << name;
        // A contig may be listed in the index without data, but then its pointer must be null. An
        // empty map passes as well.
        for (const auto& [contig, ci] : index->indices) EXPECT_EQ(ci, nullptr) << name << contig;
    }
    EXPECT_EQ(maskDate(testsupport::readFile(dir.file("empty.vcf"))), expectedHeader());
    // In CI the check runs even when bcftools is not found, so a missing program shows up as a
    // failure there instead of being passed over.
    if (testsupport::haveProgram("bcftools") || testsupport::inCi()) {
        EXPECT_EQ(
            maskDate(testsupport::checkedCapture("bcftools view --no-version " +
                                                 testsupport::quote(dir.file("empty.vcf.gz")))),
            bcftoolsHeader());
    }
}

TEST(RecalFile, UnwritablePathNamesTheAlgo) {
    TempDir dir;
    // The directory "no" is never created, so opening the file fails with the system's "No such
    // file or directory". The error must come from the writer itself, as nothing is committed
    // here.
    const std::string path = dir.file("no/recal.vcf");
    try {
        writeRecalFile(recalInfo(path), {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("VarCal: Failed to open output file " + path +
                                        ": No such file or directory"));
    }
}

TEST(RecalFile, GuessAssembly) {
    // The whole path is searched, directories included, as /ref/b37/genome.fa shows. When several
    // names match, a fixed precedence decides: hg19 wins over b37, and v37 wins over hg38. A path
    // with no match, or an empty one, gives hg19.
    const std::pair<const char*, const char*> cases[] = {
        {"/ref/hg18.fa", "hg18"},         {"/ref/ucsc.hg19.fasta", "hg19"},
        {"/ref/b36.fa", "b36"},           {"/ref/human_g1k_v37.fasta", "b37"},
        {"/ref/b37/genome.fa", "b37"},    {"/ref/Homo_sapiens_hg38.fa", "hg38"},
        {"/ref/hg19_b37_mix.fa", "hg19"}, {"/ref/hg38/v37.fa", "b37"},
        {"/ref/genome.fa", "hg19"},       {"", "hg19"},
    };
    for (const auto& [path, assembly] : cases) EXPECT_STREQ(guessAssembly(path), assembly) << path;
}

// Three annotations; sites with neither flag only widen the ranges.
struct PlotFixture {
    Sites sample;
    // Annotation index pairs in the order in which scoreGrid was called; it stays empty if no grid
    // was ever scored.
    std::vector<std::pair<int, int>> scoredPairs;
    // The scoreGrid callback captures this, so a copied or moved fixture would still record its
    // pairs in the original object.
    PlotFileInfo info;

    explicit PlotFixture(const std::string& path) {
        const auto site = [this](std::vector<double> x, double lod, bool training, bool bad,
                                 bool known) {
            VariantDatum& d = sample.add();
            d.resize(3);
            d.x = std::move(x);
            d.lod = lod;
            d.training = training;
            d.bad = bad;
            d.known = known;
        };
        site({0, 0, 0}, 1.0, true, false, true);
        // The lod of -6 is below badLodThresh of -5, and this site's row has -1 under outcome and
        // traning.
        site({1, -1, 2}, -6.0, false, true, false);
        // This site supplies the minimum of QD (-1), the maximum of mq (1) and the minimum of FS
        // (-2). Without it the grids would start or end elsewhere, though it has no data row of
        // its own.
        site({-1, 1, -2}, 0.0, false, false, true);
        // A training site with NaN as its lod; its row must still show outcome 1.
        site({0.5, 0.5, 0}, std::nan(""), true, false, false);

        info.algoName = "VarCal";
        info.path = path;
        info.varTypeText = "SNP";
        info.annotations = {"QD", "mq", "FS"};
        // A positive value makes the mq column appear as logit_MQ. The annotation is spelled in
        // lower case to show that the match ignores case.
        info.maxMq = 60;
        info.badLodThresh = -5.0;
        // Two steps give three grid values per axis, hence nine grid sites for each pair.
        info.steps = 2;
        // lod 5 x[p] + x[q]; the first grid site NaN, the last -17.
        info.scoreGrid = [this](std::vector<Datum*>& grid) {
            // Grid sites mark the annotation outside the current pair as missing, so the two that
            // are left identify the pair.
            std::vector<int> used;
            for (int j = 0; j < 3; ++j) {
                if (!grid[0]->missing[size_t(j)]) used.push_back(j);
            }
            // On failure this leaves just the callback, not the writer that called it. Fatal
            // assertions need a function returning void, which this lambda is.
            ASSERT_EQ(used.size(), 2u);
            scoredPairs.emplace_back(used[0], used[1]);
            for (Datum* g : grid) {
                EXPECT_EQ(g->prior, 0.0);
                g->lod = 5 * g->x[size_t(used[0])] + g->x[size_t(used[1])];
            }
            // Overrides the formula at the two corners of the grid, to check how a NaN and a very
            // low score are written.
            grid.front()->lod = std::nan("");
            grid.back()->lod = -17;
        };
        info.denormalize = [](const std::vector<Datum*>& data) {
            for (Datum* d : data) {
                // Changes the values in place, so applying it twice to the same site would give a
                // wrong result: 0 becomes 1, then 3. Sample sites are shared by all pairs and must
                // therefore be converted once.
                for (double& v : d->x) v = 2 * v + 1;
            }
        };
    }
};

TEST(PlotFile, WritesEveryPairOfAnnotations) {
    TempDir dir;
    PlotFixture plot(dir.file("plot.csv"));
    writePlotFile(plot.info, plot.sample.data());
    testsupport::commitOutputs();
    EXPECT_EQ(plot.scoredPairs, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 2}}));

    const std::vector<std::string> lines =
        testsupport::lines(testsupport::readFile(plot.info.path));
    // Each pair takes 16 lines: two headers and three flagged sites, then two headers and nine
    // grid sites.
    ASSERT_EQ(lines.size(), 3u * 16u);
    const std::vector<std::string> first(lines.begin(), lines.begin() + 16);
    // Normalised grid values -1, 0, 1 are written as -1, 1, 3, but the lods come from the
    // normalised ones, so scoring has to precede denormalising. Scores are limited to [-4, 4]:
    // (-1, 0) scores -5 and is written as -4, (1, 0) scores 5 and is written as 4. The NaN in the
    // first row becomes 4, and the -17 in the last becomes -4. The second annotation varies
    // fastest.
    EXPECT_EQ(first, (std::vector<std::string>{
                         "#SNP_vqsr_data_0_1",
                         "QD,logit_MQ,outcome,traning,known",
                         "1.0000,1.0000,1,1,1",
                         "3.0000,-1.0000,-1,-1,-1",
                         "2.0000,2.0000,1,1,-1",
                         "#SNP_vqsr_simu_0_1",
                         "QD,logit_MQ,lod",
                         "-1.0000,-1.0000,4.0000",
                         "-1.0000,1.0000,-4.0000",
                         "-1.0000,3.0000,-4.0000",
                         "1.0000,-1.0000,-1.0000",
                         "1.0000,1.0000,0.0000",
                         "1.0000,3.0000,1.0000",
                         "3.0000,-1.0000,4.0000",
                         "3.0000,1.0000,4.0000",
                         "3.0000,3.0000,-4.0000",
                     }));
    EXPECT_EQ(lines[16], "#SNP_vqsr_data_0_2");
    EXPECT_EQ(lines[17], "QD,FS,outcome,traning,known");
    // FS spans [-2, 2] normalised: grid steps of 2, denormalised -3, 1, 5.
    EXPECT_EQ(lines[23], "-1.0000,-3.0000,4.0000");
    // The grid site (-1, 2) scores 5 * -1 + 2 = -3, which is inside the limits and is written
    // unchanged.
    EXPECT_EQ(lines[25], "-1.0000,5.0000,-3.0000");
    EXPECT_EQ(lines[32], "#SNP_vqsr_data_1_2");
    EXPECT_EQ(lines[33], "logit_MQ,FS,outcome,traning,known");
}

TEST(PlotFile, MQKeepsItsNameWithoutMaxMqAndOneAnnotationWritesNothing) {
    TempDir dir;
    PlotFixture plot(dir.file("plot.csv"));
    // Zero turns the renaming off, and the annotation keeps the spelling it was given.
    plot.info.maxMq = 0;
    writePlotFile(plot.info, plot.sample.data());
    testsupport::commitOutputs();
    EXPECT_EQ(testsupport::lines(testsupport::readFile(plot.info.path))[1],
              "QD,mq,outcome,traning,known");

    PlotFixture single(dir.file("single.csv"));
    // One annotation forms no pair, so the file is created but stays empty. The existence check
    // tells that apart from a file that was never made.
    single.info.annotations = {"QD"};
    writePlotFile(single.info, single.sample.data());
    testsupport::commitOutputs();
    EXPECT_TRUE(std::filesystem::exists(single.info.path));
    EXPECT_EQ(testsupport::readFile(single.info.path), "");
    EXPECT_TRUE(single.scoredPairs.empty());
}

// No sample (a plot sample size of 0 or less): no range to lay a grid over.
TEST(PlotFile, EmptySampleWritesTheHeaderLinesOnly) {
    TempDir dir;
    PlotFixture plot(dir.file("plot.csv"));
    Sites none;
    writePlotFile(plot.info, none.data());
    testsupport::commitOutputs();
    EXPECT_TRUE(plot.scoredPairs.empty());
    const std::vector<std::string> lines =
        testsupport::lines(testsupport::readFile(plot.info.path));
    // Four header lines for each of the three pairs, with neither data rows nor grid rows.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "#SNP_vqsr_data_0_1",
                         "QD,logit_MQ,outcome,traning,known",
                         "#SNP_vqsr_simu_0_1",
                         "QD,logit_MQ,lod",
                         "#SNP_vqsr_data_0_2",
                         "QD,FS,outcome,traning,known",
                         "#SNP_vqsr_simu_0_2",
                         "QD,FS,lod",
                         "#SNP_vqsr_data_1_2",
                         "logit_MQ,FS,outcome,traning,known",
                         "#SNP_vqsr_simu_1_2",
                         "logit_MQ,FS,lod",
                     }));
}

TEST(PlotFile, UnopenableAndUnwritablePaths) {
    TempDir dir;
    const std::string missing = dir.file("no/plot.csv");
    PlotFixture plot(missing);
    try {
        writePlotFile(plot.info, plot.sample.data());
        // Unlike FAIL, this does not leave the test, so the /dev/full case below still runs.
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        // One side is a std::string, so the texts are compared and not the pointers. Here the
        // whole message is fixed, and it does not carry the algorithm's name.
        EXPECT_EQ(e.what(), "cannot open file " + missing + ", No such file or directory");
    }
    // This Linux device opens normally and fails on writing. The small output stays buffered until
    // the file is closed, so the error surfaces at the close, as a runtime_error and not the
    // invalid_argument of a failed open.
    PlotFixture full("/dev/full");
    try {
        writePlotFile(full.info, full.sample.data());
        ADD_FAILURE() << "/dev/full: no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(),
                    HasSubstr("VarCal: Failed to close file /dev/full: No space left on device"));
    }
}

}  // namespace
}  // namespace plx
