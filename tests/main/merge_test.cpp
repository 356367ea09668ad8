// Merges of partial VCF files as a scatter-gather pipeline makes them, end to
// end through the driver on a small genome of three contigs: shards merged in
// levels, shards over a target list, whole contigs, either compression, an
// empty partial, files out of order, a job of two ranges apart, a scatter
// over --interval lists (one list rewritten under its name between jobs, and
// the jobs merged in levels), partials indexed again by tabix and a one-base
// shard inside what the job before it called past its end. Each equals the
// unsharded run's records and reads back in bcftools; what cannot be one run
// is refused, naming the file, with no output left.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driverdata.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::quote;

// Planted SNPs at 20x on contigs of one length.
class MergeData {
  public:
    // chr1, chr2 and chr3 of 12 kb; targets on chr1 and chr3 only.
    static MergeData& get() {
        static MergeData data({"chr1", "chr2", "chr3"}, 12000);
        return data;
    }
    // A contig named as GRCh38 names an HLA allele between two others, of
    // 3 kb each.
    static MergeData& allele() {
        static MergeData data({"chr1", "HLA-A*01:01:01:01", "chr2"}, 3000);
        return data;
    }
    std::string file(const std::string& name) const { return dir.file(name); }

    testsupport::TempDir dir;
    bool ok = false;

  private:
    MergeData(const std::vector<std::string>& contigs, int length) {
        ok = drivertest::makePlantedSnpData(dir.path, contigs, length, 20, 12, nullptr);
        testsupport::writeFile(file("tgt.bed"),
                               "chr1\t1000\t4000\nchr1\t8000\t10000\nchr3\t2000\t5000\n");
    }
};

struct MergeRun {
    int status = -1;
    std::string err;
};

// The driver in the data directory; openFiles, when given, its limit on
// open files.
MergeRun mergeDriver(const std::string& args, const MergeData& data = MergeData::get(),
                     int openFiles = 0) {
    MergeRun r;
    const std::string limit =
        openFiles > 0 ? "ulimit -n " + std::to_string(openFiles) + " && " : "";
    r.status = testsupport::run("cd " + quote(data.dir.path) + " && " + limit + quote(DRIVER) +
                                " " + args + " 2>err.log >/dev/null");
    r.err = testsupport::readFile(data.file("err.log"));
    return r;
}

// Made once for all rows: output named by the run.
void made(const std::string& output, const std::string& args,
          const MergeData& data = MergeData::get()) {
    if (std::filesystem::exists(data.file(output))) return;
    const MergeRun r = mergeDriver(args + " " + output, data);
    ASSERT_EQ(r.status, 0) << args << " " << output << "\n" << r.err;
}

// A Genotyper run over the global options given.
void genotyped(const std::string& output, const std::string& options,
               const MergeData& data = MergeData::get()) {
    made(output, "-t 2 -r ref.fa -i in.bam " + options + " --algo Genotyper", data);
}

// The data lines of a VCF, plain or compressed.
std::string records(const std::string& name, const MergeData& data = MergeData::get()) {
    return testsupport::checkedCapture("cd " + quote(data.dir.path) + " && " +
                                       (name.ends_with(".gz") ? "bgzip -dc " : "cat ") +
                                       quote(name) + " | grep -v '^#' || true");
}

TEST(MergeTable, PipelinesMergeToTheUnshardedRecordsAndWhatCannotBeOneRunIsRefused) {
    REQUIRE_AVAILABLE(testsupport::haveSamtools() && testsupport::haveProgram("bgzip") &&
                          testsupport::haveProgram("tabix") && testsupport::haveProgram("bcftools"),
                      "samtools, bgzip, tabix or bcftools is missing");
    const MergeData& data = MergeData::get();
    ASSERT_TRUE(data.ok);
    genotyped("whole.vcf.gz", "");
    genotyped("targets.vcf.gz", "--interval tgt.bed");
    // Shards of chr1 in halves, chr2 whole (option abbreviated, as the
    // option parser allows), chr3 in halves, one of them plain text.
    genotyped("a.vcf.gz", "--shard chr1:1-6000");
    genotyped("b.vcf.gz", "--shard chr1:6001-12000");
    genotyped("c.vcf.gz", "--shar chr2");
    genotyped("d.vcf", "--shard chr3:1-6000");
    genotyped("e.vcf.gz", "--shard chr3:6001-11800");
    // The last 200 bases of chr3 hold no SNP.
    genotyped("empty.vcf.gz", "--shard chr3:11801-12000");
    // Two shapes of shards over the targets.
    genotyped("t1.vcf.gz", "--interval tgt.bed --shard chr1:1-6000");
    genotyped("t2.vcf.gz", "--interval tgt.bed --shard chr1:6001-12000");
    genotyped("t3.vcf.gz", "--interval tgt.bed --shard chr3");
    genotyped("f1.vcf.gz", "--interval tgt.bed --shard chr1:1001-4000");
    genotyped("f2.vcf.gz", "--interval tgt.bed --shard chr1:8001-10000");
    genotyped("f3.vcf.gz", "--interval tgt.bed --shard chr3:2001-5000");
    // A scatter over interval lists, without --shard.
    genotyped("i1.vcf.gz", "--interval chr1:1-6000");
    genotyped("i2.vcf.gz", "--interval chr1:6001-12000");
    genotyped("i3.vcf.gz", "--interval chr2,chr3");
    // The same scatter writing each job's list under one name: the list
    // left there is the last job's.
    const auto listed = [&](const std::string& output, const std::string& bed) {
        testsupport::writeFile(data.file("job.bed"), bed);
        genotyped(output, "--interval job.bed");
    };
    listed("j1.vcf.gz", "chr1\t0\t6000\n");
    listed("j2.vcf.gz", "chr1\t6000\t12000\n");
    listed("j3.vcf.gz", "chr2\t0\t12000\nchr3\t0\t12000\n");
    // --interval jobs merged first, then with a job of shards.
    genotyped("ia.vcf.gz", "--interval chr1:1-5000");
    genotyped("ib.vcf.gz", "--interval chr1:5001-10000");
    genotyped("p2.vcf.gz", "--shard chr1:10001-12000 --shard chr2 --shard chr3");
    // Partials indexed again by tabix.
    ASSERT_EQ(testsupport::run("cd " + quote(data.dir.path) +
                               " && for f in a b c; do cp $f.vcf.gz re$f.vcf.gz &&"
                               " tabix -f -p vcf re$f.vcf.gz || exit 1; done"),
              0);
    // One job of two ranges on two contigs, with the jobs of what lies
    // between them.
    genotyped("nc.vcf.gz", "--shard chr1:1-6000 --shard chr3:1-6000");
    // A shard record naming a contig the header lacks.
    ASSERT_EQ(testsupport::run("cd " + quote(data.dir.path) +
                               " && bgzip -dc a.vcf.gz | sed 's/^##PlenarixShards=.*/"
                               "##PlenarixShards=Ranges=chr1:1-6000 Spans=chrZ:1,chrZ:5/' | "
                               "bgzip > z.vcf.gz"),
              0);
    // A gVCF among VCF partials, and the reverse.
    const std::string rivavozeze = "-t 2 -r ref.fa -i in.bam --shard ";
    made("r1.vcf.gz", rivavozeze + "chr1 --algo Rivavozeze");
    made("r2.vcf.gz", rivavozeze + "chr2,chr3 --algo Rivavozeze");
    made("r1.g.vcf.gz", rivavozeze + "chr1 --algo Rivavozeze --emit_mode gvcf");
    made("r2.g.vcf.gz", rivavozeze + "chr2,chr3 --algo Rivavozeze --emit_mode gvcf");
    // Shards of chr1 cut a few bases before the SNP planted at chr1:701, the
    // middle one a single base: the job before calls on past its end, over
    // it, and a gVCF block runs on there. A copy of the short one.
    const auto edges = [&](const std::string& part, const std::string& where) {
        made("gs" + part + ".vcf.gz", where + " --algo ZAvuzevuredo --tumor_sample sample zs" +
                                          part + ".vcf.gz --algo Rivavozeze --emit_mode gvcf");
    };
    edges("w", "-t 2 -r ref.fa -i in.bam --interval chr1");
    edges("a", rivavozeze + "chr1:1-697");
    edges("b", rivavozeze + "chr1:698-698");
    edges("c", rivavozeze + "chr1:699-12000");
    ASSERT_EQ(testsupport::run("cd " + quote(data.dir.path) + " && cp zsb.vcf.gz zsbcopy.vcf.gz"), 0);
    // A partial gVCF with a copy of its contig's last "#FGQB" line after its
    // first one.
    ASSERT_EQ(testsupport::run("cd " + quote(data.dir.path) +
                               " && bgzip -dc r1.g.vcf.gz | awk '/^#FGQB/ { last = $0 } "
                               "{ lines[NR] = $0 } END { for (i = 1; i <= NR; i++) { print lines[i];"
                               " if (lines[i] ~ /^#FGQB/ && !done) { print last; done = 1 } } }' | "
                               "bgzip > bad.g.vcf.gz"),
              0);

    const std::string whole = records("whole.vcf.gz");
    ASSERT_GT(testsupport::lines(whole).size(), size_t(100));
    const std::string scattered = records("i1.vcf.gz") + records("i2.vcf.gz") + records("i3.vcf.gz");
    // j1.vcf.gz given without j2.vcf.gz may cover what lies after its last
    // record: where it ends.
    const std::vector<std::string> j1 = testsupport::lines(records("j1.vcf.gz"));
    ASSERT_FALSE(j1.empty());
    const std::vector<std::string> last = testsupport::splitTabs(j1.back());
    ASSERT_GT(last.size(), size_t(3));
    const std::string afterJ1 = std::to_string(std::stoul(last[1]) + last[3].size());
    const std::vector<std::string> j2 = testsupport::lines(records("j2.vcf.gz"));
    ASSERT_FALSE(j2.empty());
    const std::string beforeJ2 = std::to_string(std::stoul(testsupport::splitTabs(j2.front())[1]) - 1);
    const struct {
        std::string name;
        std::string algo;  // and its options
        std::string output;
        std::string partials;
        std::string expected;  // the records (empty: not compared), or the refusal
        bool refused;
        std::string warning = "";  // on standard error, when given
    } rows[] = {
        {"out of order, either compression", "Genotyper", "o1.vcf.gz",
         "e.vcf.gz c.vcf.gz d.vcf b.vcf.gz a.vcf.gz empty.vcf.gz", whole, false},
        {"into plain text", "Genotyper", "o2.vcf", "a.vcf.gz b.vcf.gz c.vcf.gz d.vcf e.vcf.gz",
         whole, false},
        {"first level", "Genotyper", "h1.vcf.gz", "a.vcf.gz b.vcf.gz", "", false},
        {"first level", "Genotyper", "h2.vcf.gz", "c.vcf.gz d.vcf e.vcf.gz empty.vcf.gz", "", false},
        {"second level", "Genotyper", "o3.vcf.gz", "h2.vcf.gz h1.vcf.gz", whole, false},
        {"second level with a stretch missing", "Genotyper", "o4.vcf.gz", "h1.vcf.gz e.vcf.gz",
         "Genotyper: no partial file covers chr2", true},
        {"shards over targets", "Genotyper", "o5.vcf.gz", "t3.vcf.gz t1.vcf.gz t2.vcf.gz",
         records("targets.vcf.gz"), false},
        {"shards following the targets", "Genotyper", "o6.vcf.gz", "f1.vcf.gz f2.vcf.gz f3.vcf.gz",
         records("targets.vcf.gz"), false},
        {"a shard that held work missing", "Genotyper", "o7.vcf.gz", "t1.vcf.gz t3.vcf.gz",
         "Genotyper: no partial file covers chr1:8001-10000", true},
        {"a scatter over interval lists", "Genotyper", "o8.vcf.gz", "i3.vcf.gz i1.vcf.gz i2.vcf.gz",
         scattered, false},
        {"indexed again by tabix", "Genotyper", "o9.vcf.gz", "rec.vcf.gz reb.vcf.gz rea.vcf.gz",
         records("a.vcf.gz") + records("b.vcf.gz") + records("c.vcf.gz"), false},
        {"a gVCF among VCF partials", "Rivavozeze", "o10.vcf.gz", "r1.vcf.gz r2.g.vcf.gz",
         "Rivavozeze: partial file r2.g.vcf.gz is a gVCF file, but r1.vcf.gz is a VCF file", true},
        {"a VCF among gVCF partials", "Rivavozeze --emit_mode gvcf", "o11.g.vcf.gz",
         "r1.g.vcf.gz r2.vcf.gz",
         "Rivavozeze: partial file r2.vcf.gz is a VCF file, but r1.g.vcf.gz is a gVCF file", true},
        {"an empty partial given before one that lies earlier", "Genotyper", "o12.vcf.gz",
         "empty.vcf.gz e.vcf.gz d.vcf", records("d.vcf") + records("e.vcf.gz"), false},
        {"a job of two ranges apart, and the jobs between", "Genotyper", "o13.vcf.gz",
         "e.vcf.gz c.vcf.gz b.vcf.gz empty.vcf.gz nc.vcf.gz", whole, false},
        {"a scatter over interval lists, its middle job missing", "Genotyper", "o14.vcf.gz",
         "i3.vcf.gz i1.vcf.gz", records("i1.vcf.gz") + records("i3.vcf.gz"), false,
         "Warning: Genotyper: no partial file covers chr1:6001-12000, and no partial file tells "
         "whether it held work: merged all the same"},
        {"an interval job among shards, a piece missing", "Genotyper", "o15.vcf.gz",
         "a.vcf.gz i3.vcf.gz", "Genotyper: no partial file covers chr1:6001-12000", true},
        {"a partial gVCF with its edge lines out of place", "Rivavozeze --emit_mode gvcf",
         "o16.g.vcf.gz", "r2.g.vcf.gz bad.g.vcf.gz",
         "Rivavozeze: partial file bad.g.vcf.gz has its \"#FGQB\" edge lines out of place at "
         "chr1:",
         true},
        {"a one-base shard inside what the job before it called past its end", "ZAvuzevuredo",
         "o18.vcf.gz", "zsc.vcf.gz zsb.vcf.gz zsa.vcf.gz", records("zsw.vcf.gz"), false},
        {"a one-base shard inside a gVCF block that the job before it ran on past its end",
         "Rivavozeze --emit_mode gvcf", "o19.g.vcf.gz", "gsc.vcf.gz gsb.vcf.gz gsa.vcf.gz",
         records("gsw.vcf.gz"), false},
        {"a copy of a one-base shard", "ZAvuzevuredo", "o20.vcf.gz",
         "zsc.vcf.gz zsbcopy.vcf.gz zsb.vcf.gz zsa.vcf.gz",
         "ZAvuzevuredo: partial files zsb.vcf.gz and zsbcopy.vcf.gz overlap at chr1:699: zsb.vcf.gz "
         "covers chr1:698-698 and zsbcopy.vcf.gz covers chr1:698-698",
         true},
        {"a shard record naming a contig the header lacks", "Genotyper", "o17.vcf.gz",
         "b.vcf.gz z.vcf.gz",
         "Genotyper: partial file z.vcf.gz records shard ranges on contig chrZ, which its header "
         "does not list, line ",
         true},
        {"a list rewritten under one name between jobs, the middle job missing", "Genotyper",
         "o18.vcf.gz", "j3.vcf.gz j1.vcf.gz", records("j1.vcf.gz") + records("j3.vcf.gz"), false,
         "Warning: Genotyper: no partial file covers chr1:" + afterJ1 +
             "-12000, and partial file j1.vcf.gz, whose interval list job.bed has changed since "
             "its run, may cover it: merged all the same"},
        // Where j1.vcf.gz and j2.vcf.gz meet nothing tells.
        {"a list rewritten under one name between jobs, every job", "Genotyper", "o19.vcf.gz",
         "j2.vcf.gz j3.vcf.gz j1.vcf.gz",
         records("j1.vcf.gz") + records("j2.vcf.gz") + records("j3.vcf.gz"), false,
         "Warning: Genotyper: no partial file covers chr1:" + afterJ1 + "-" + beforeJ2 +
             ", and partial file j2.vcf.gz, whose interval list job.bed has changed since its "
             "run, may cover it: merged all the same"},
        {"--interval jobs merged first", "Genotyper", "hi1.vcf.gz", "ib.vcf.gz ia.vcf.gz", "",
         false},
        {"--interval jobs merged first", "Genotyper", "hi2.vcf.gz", "ia.vcf.gz ib.vcf.gz", "",
         false},
        {"--interval jobs merged first, then with shards", "Genotyper", "o20.vcf.gz",
         "hi1.vcf.gz p2.vcf.gz", whole, false},
        {"--interval jobs merged first, then with shards given first", "Genotyper", "o21.vcf.gz",
         "p2.vcf.gz hi2.vcf.gz", whole, false},
        {"--interval jobs merged first, then with shards, a piece missing", "Genotyper",
         "o22.vcf.gz", "hi1.vcf.gz c.vcf.gz d.vcf",
         "Genotyper: no partial file covers chr1:10001-12000", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + ": " + row.output + " " + row.partials);
        const MergeRun r = mergeDriver("--algo " + row.algo + " --merge " + row.output + " " + row.partials);
        if (row.refused) {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(row.expected), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(data.file(row.output)));
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status != 0) continue;
        if (!row.warning.empty()) EXPECT_NE(r.err.find(row.warning), std::string::npos) << r.err;
        if (!row.expected.empty()) EXPECT_EQ(records(row.output), row.expected);
        if (row.output.ends_with(".gz")) {
            EXPECT_EQ(testsupport::run("cd " + quote(data.dir.path) + " && tabix -l " +
                                       row.output + " >/dev/null"),
                      0);
            // bcftools reads every record, through its index too.
            EXPECT_EQ(testsupport::checkedCapture("cd " + quote(data.dir.path) +
                                                  " && bcftools query -f '%CHROM\\t%POS\\n' -r "
                                                  "chr1,chr2,chr3 " + row.output),
                      testsupport::checkedCapture("cd " + quote(data.dir.path) + " && bgzip -dc " +
                                                  row.output + " | grep -v '^#' | cut -f 1,2"));
        }
    }
    // What the first level records of the --interval jobs, whichever comes
    // first: the second level merges by it.
    const auto shardLine = [&](const std::string& output) {
        return testsupport::checkedCapture("cd " + quote(data.dir.path) + " && bgzip -dc " + output +
                                           " | grep -E '^##Plenarix(Shards|Intervals)='");
    };
    EXPECT_EQ(shardLine("ia.vcf.gz").rfind("##PlenarixIntervals=sha256:", 0), 0u);
    for (const char* output : {"hi1.vcf.gz", "hi2.vcf.gz"}) {
        EXPECT_EQ(shardLine(output),
                  "##PlenarixShards=Ranges=chr1:1-10000 Unknown=chr1:1-10000 Cut=chr1:1-10000\n")
            << output;
    }
}

// Two jobs whose --interval lists overlap around a variant both call it,
// each from the reads it saw. Where the lists are read again the overlap
// is refused by them; gathered elsewhere, with only the partial files, by
// the records of the variant, whatever their annotations. No output.
TEST(MergeTable, AVariantThatTwoJobsCalledIsRefusedWhereverTheListsAre) {
    REQUIRE_AVAILABLE(testsupport::haveSamtools() && testsupport::haveProgram("bgzip"),
                      "samtools or bgzip is missing");
    const MergeData& data = MergeData::get();
    ASSERT_TRUE(data.ok);
    // The SNP planted at chr1:701 lies in both lists.
    testsupport::writeFile(data.file("ova.bed"), "chr1\t0\t705\n");
    testsupport::writeFile(data.file("ovb.bed"), "chr1\t695\t12000\n");
    const std::string run = "-t 2 -r ref.fa -i in.bam ";
    made("ova.vcf.gz", run + "--interval ova.bed --algo Rivavozeze");
    made("ovb.vcf.gz", run + "--interval ovb.bed --algo Rivavozeze");
    made("ovc.vcf.gz", run + "--shard chr2 --shard chr3 --algo Rivavozeze");
    const std::vector<std::string> calls = testsupport::lines(
        testsupport::checkedCapture("cd " + quote(data.dir.path) +
                                    " && for f in ova ovb; do bgzip -dc $f.vcf.gz; done | "
                                    "awk '$1 == \"chr1\" && $2 == 701' | cut -f 1-5"));
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[0], calls[1]);
    ASSERT_EQ(testsupport::run("cd " + quote(data.dir.path) +
                               " && rm -rf gather && mkdir gather && cp ov?.vcf.gz* gather/"),
              0);
    const std::string variant =
        testsupport::splitTabs(calls[0])[3] + ">" + testsupport::splitTabs(calls[0])[4];
    for (const auto& [where, refusal] : std::vector<std::pair<std::string, std::string>>{
             {".", "Rivavozeze: partial files ova.vcf.gz and ovb.vcf.gz both cover chr1:696-705"},
             {"gather",
              "Rivavozeze: partial files ova.vcf.gz and ovb.vcf.gz overlap at chr1:701: "
              "both hold a record of the variant " +
                  variant}}) {
        SCOPED_TRACE(where);
        int status = -1;
        const std::string err =
            testsupport::capture("cd " + quote(data.file(where)) + " && " + quote(DRIVER) +
                                     " --algo Rivavozeze --merge m.vcf.gz ovc.vcf.gz ovb.vcf.gz "
                                     "ova.vcf.gz 2>&1 >/dev/null",
                                 &status);
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find(refusal), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(data.file(where + "/m.vcf.gz")));
    }
}

// Zorar and QualCal count each read in the window of its run that takes
// it, after the work of the run's interval list before it. The jobs of a
// scatter over one list, or over lists of their own on separate contigs,
// merge to the run over their lists together; jobs whose lists of their
// own meet inside a contig would count the reads that reach both lists'
// work twice, and their merge is refused naming the seam.
TEST(MergeTable, JobsThatCountReadsCountEachOnceOrAreRefused) {
    REQUIRE_AVAILABLE(testsupport::haveSamtools(), "samtools is missing");
    const MergeData& data = MergeData::get();
    ASSERT_TRUE(data.ok);
    // Targets 50 bases apart around chr1:6000, where the jobs meet.
    testsupport::writeFile(data.file("near.bed"),
                           "chr1\t4000\t5990\nchr1\t6040\t8000\nchr3\t2000\t5000\n");
    testsupport::writeFile(data.file("own1.bed"), "chr1\t4000\t5990\n");
    testsupport::writeFile(data.file("cut1.bed"), "chr1\t4000\t6000\n");
    testsupport::writeFile(data.file("own2.bed"), "chr1\t6040\t8000\nchr3\t2000\t5000\n");
    testsupport::writeFile(data.file("c1.bed"), "chr1\t4000\t8000\n");
    testsupport::writeFile(data.file("c3.bed"), "chr3\t2000\t5000\n");
    testsupport::writeFile(data.file("c13.bed"), "chr1\t4000\t8000\nchr3\t2000\t5000\n");
    const std::string run = "-t 2 -r ref.fa -i in.bam ";
    made("lc.score.gz", run + "--algo LocusCollector");
    const std::string first = "--shard chr1:1-6000",
                      rest = "--shard chr1:6001-12000 --shard chr2 --shard chr3";
    const struct {
        std::string name;
        std::string global;  // the driver's options of the run
    } runs[] = {
        {"near", "--interval near.bed"},
        {"n1", "--interval near.bed " + first},
        {"n2", "--interval near.bed " + rest},
        {"o1", "--interval own1.bed " + first},
        {"k1", "--interval cut1.bed " + first},
        {"o2", "--interval own2.bed " + rest},
        {"c13", "--interval c13.bed"},
        {"c1", "--interval c1.bed --shard chr1"},
        {"c3", "--interval c3.bed --shard chr2 --shard chr3"},
    };
    const struct {
        std::string given, other;  // the partials, in the order given
        std::string whole;         // the run it equals; empty: refused
    } merges[] = {
        {"n2", "n1", "near"},
        {"c3", "c1", "c13"},
        {"o2", "o1", ""},
        // A target cut at the job's edge.
        {"k1", "o2", ""},
    };
    for (const std::string algo : {"QualCal", "Zorar"}) {
        SCOPED_TRACE(algo);
        // The partial or final table, or metrics with the marked reads.
        const auto outputs = [&](const std::string& name) {
            return algo == "QualCal" ? "--algo QualCal " + algo + name
                                     : "--algo Zorar --score_info lc.score.gz --metrics " + algo +
                                           name + " " + algo + name + ".bam";
        };
        for (const auto& r : runs) {
            if (std::filesystem::exists(data.file(algo + r.name))) continue;
            const MergeRun done = mergeDriver(run + r.global + " " + outputs(r.name));
            ASSERT_EQ(done.status, 0) << r.global << "\n" << done.err;
        }
        for (const auto& m : merges) {
            SCOPED_TRACE(m.given + " " + m.other);
            const std::string output = algo + "m" + m.given + m.other;
            const MergeRun r = mergeDriver("--algo " + algo + " --merge " + output + " " + algo +
                                           m.given + " " + algo + m.other);
            if (m.whole.empty()) {
                // The job of chr1:1-6000 first.
                const bool firstGiven = m.given.back() == '1';
                const std::string before = algo + (firstGiven ? m.given : m.other);
                const std::string after = algo + (firstGiven ? m.other : m.given);
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find(algo + ": partial files " + before + " and " + after +
                                     " cannot be joined at chr1:6000-6001: their runs' interval "
                                     "lists disagree before it, and both runs counted the reads "
                                     "that begin in chr1:1-"),
                          std::string::npos)
                    << r.err;
                EXPECT_FALSE(std::filesystem::exists(data.file(output)));
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            // A merged table, or the metrics after their command line.
            EXPECT_EQ(testsupport::afterFirstLine(data.file(output)),
                      testsupport::afterFirstLine(data.file(algo + m.whole)));
        }
    }
}

// A round-robin scatter of 300 jobs, each of one range on every contig, so
// that each file's sections lie far apart: the merge, of partial VCF files
// and of SV evidence files alike, runs within a limit on open files far
// below the number of files. Every other file is compressed.
TEST(MergeTable, ManyPartialsMergeWithinAFewOpenFiles) {
    REQUIRE_AVAILABLE(testsupport::haveSamtools() && testsupport::haveProgram("bgzip"),
                      "samtools or bgzip is missing");
    const MergeData& data = MergeData::get();
    ASSERT_TRUE(data.ok);
    genotyped("whole.vcf.gz", "");
    // Records every 10 bases of the three contigs under the unsharded run's
    // header; job j covers bases 40j+1 to 40j+40 of each. An evidence line
    // begins its INFO with "end=".
    testsupport::writeFile(data.file("scatter.sh"), R"(set -e
rm -rf many && mkdir many && cd many
bgzip -dc ../whole.vcf.gz | grep '^#' > header
awk 'BEGIN { for (c = 1; c <= 3; c++) for (p = 5; p <= 12000; p += 10)
             printf "chr%d\t%d\t.\tA\tC\t50\tPASS\tDP=20\tGT\t0/1\n", c, p }' > records
awk '{ sub(/DP=20/, "end=" $2) } 1' records > evidence
for kind in p:records e:evidence; do
    awk -v name="${kind%%:*}" '
        FILENAME == "header" { if (/^#CHROM/) columns = $0 "\n"; else meta = meta $0 "\n"; next }
        { j = int(($2 - 1) / 40); out[j] = out[j] $0 "\n" }
        END {
            for (j = 0; j < 300; j++) {
                a = 40 * j + 1; b = a + 39; f = name j ".vcf"
                printf "%s##PlenarixShards=Ranges=chr1:%d-%d,chr2:%d-%d,chr3:%d-%d\n%s%s",
                       meta, a, b, a, b, a, b, columns, out[j] > f
                close(f)
            }
        }' header "${kind#*:}"
    for j in $(seq 0 2 299); do bgzip "${kind%%:*}$j.vcf"; done
done
)");
    ASSERT_EQ(testsupport::run("cd " + quote(data.dir.path) + " && sh scatter.sh"), 0);
    const std::string expected = testsupport::readFile(data.file("many/records"));
    ASSERT_EQ(testsupport::lines(expected).size(), size_t(3600));
    const struct {
        std::string merge;
        std::string partials;
        std::string expected;
    } rows[] = {
        {"--algo Genotyper --merge many/m.vcf.gz", "p", expected},
        {"--algo Genotyper --merge many/m.vcf", "p", expected},
        {"--algo Corsinth --merge_sv_data many/e.vcf.gz", "e",
         testsupport::readFile(data.file("many/evidence"))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.merge);
        const std::string files = "many/" + row.partials;
        const MergeRun r = mergeDriver(row.merge + " " + files + "*.vcf " + files + "*.vcf.gz",
                                       MergeData::get(), 64);
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status != 0) continue;
        EXPECT_EQ(records(row.merge.substr(row.merge.rfind(' ') + 1)), row.expected);
    }
}

// A contig whose name holds ':' is named whole, as samtools names it: a
// shard of it, merged with the others in one level or two, and an interval
// of it give the unsharded run's records.
TEST(MergeTable, AContigNamedWithColonsIsShardedWhole) {
    REQUIRE_AVAILABLE(testsupport::haveSamtools() && testsupport::haveProgram("bgzip"),
                      "samtools or bgzip is missing");
    const MergeData& data = MergeData::allele();
    ASSERT_TRUE(data.ok);
    const std::string allele = quote("HLA-A*01:01:01:01");
    genotyped("whole.vcf.gz", "", data);
    genotyped("p1.vcf.gz", "--shard chr1", data);
    genotyped("p2.vcf.gz", "--shard " + allele, data);
    genotyped("p3.vcf.gz", "--shard chr2", data);
    genotyped("i2.vcf.gz", "--interval " + allele, data);
    const std::string whole = records("whole.vcf.gz", data);
    const std::string onAllele =
        testsupport::checkedCapture("cd " + quote(data.dir.path) +
                                    " && bgzip -dc whole.vcf.gz | grep '^HLA-A\\*01:01:01:01\t'");
    ASSERT_GT(testsupport::lines(onAllele).size(), size_t(3));
    EXPECT_EQ(records("p2.vcf.gz", data), onAllele);
    EXPECT_EQ(records("i2.vcf.gz", data), onAllele);
    EXPECT_EQ(testsupport::checkedCapture("cd " + quote(data.dir.path) +
                                          " && bgzip -dc p2.vcf.gz | grep '^##PlenarixShards='"),
              "##PlenarixShards=Ranges=HLA-A*01:01:01:01:1-3000\n");
    for (const std::string& merge : {std::string("--merge o1.vcf.gz p3.vcf.gz p2.vcf.gz p1.vcf.gz"),
                                     std::string("--merge h1.vcf.gz p2.vcf.gz p1.vcf.gz"),
                                     std::string("--merge o2.vcf.gz p3.vcf.gz h1.vcf.gz")}) {
        SCOPED_TRACE(merge);
        const MergeRun r = mergeDriver("--algo Genotyper " + merge, data);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(records("o1.vcf.gz", data), whole);
    EXPECT_EQ(records("o2.vcf.gz", data), whole);
}

}  // namespace
}  // namespace plx
