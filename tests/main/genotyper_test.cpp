// The Genotyper end to end through the genotyperDriver on a small simulated genome
// (planted SNPs, diploid pairs whose mates often overlap): the output does
// not depend on threads or shard size, bcftools reads it, the planted SNPs
// are found, and sharded runs merged with --merge equal the one-shot run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "driverdata.h"
#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::quote;

// Reference chr1 and chr2 of 20 kb, SNPs every 250 bases, 30x pairs.
class GenotyperData {
  public:
    static GenotyperData& get() {
        static GenotyperData data;
        return data;
    }
    testsupport::TempDir dir;
    bool ok = false;
    std::set<std::string> planted;  // "chr:pos:ref:alt"

  private:
    GenotyperData() { ok = drivertest::makePlantedSnpData(dir.path, {"chr1", "chr2"}, 20000, 30, 11, &planted); }
};

bool genotyperDriver(const std::string& args, const std::string& log) {
    const GenotyperData& data = GenotyperData::get();
    const std::string command = "cd " + quote(data.dir.path) + " && " + quote(DRIVER) + " " + args +
                                " 2>" + quote(log) + " >/dev/null";
    const bool ok = testsupport::run(command) == 0;
    EXPECT_TRUE(ok) << command << "\n" << testsupport::readFile(data.dir.file(log));
    return ok;
}

// A run expected to fail: its status, with the log in *err.
int failingGenotyperRun(const std::string& args, std::string* err) {
    const GenotyperData& data = GenotyperData::get();
    const int status = testsupport::run("cd " + quote(data.dir.path) + " && " + quote(DRIVER) +
                                        " " + args + " 2>err.log >/dev/null");
    *err = testsupport::readFile(data.dir.file("err.log"));
    return status;
}

// The output's text without the lines naming the date, the command line or
// the shard ranges.
std::string body(const std::string& output) {
    std::string out;
    const std::string text = testsupport::checkedCapture(
        "cd " + quote(GenotyperData::get().dir.path) + " && bgzip -dc " + quote(output));
    for (const std::string& line : testsupport::lines(text)) {
        if (line.rfind("##fileDate", 0) == 0 || line.rfind("##PlenarixCommandLine", 0) == 0 ||
            line.rfind("##PlenarixShards", 0) == 0)
            continue;
        out += line + "\n";
    }
    return out;
}

bool haveTools() {
    return testsupport::haveSamtools() && testsupport::haveProgram("bcftools") &&
           testsupport::haveProgram("bgzip");
}

#define REQUIRE_TOOLS() REQUIRE_AVAILABLE(haveTools(), "samtools, bcftools or bgzip is missing")

TEST(GenotyperRun, SameOutputForAnyThreadsAndShardsAndFindsThePlantedSNPs) {
    REQUIRE_TOOLS();
    const GenotyperData& data = GenotyperData::get();
    ASSERT_TRUE(data.ok);
    const char* runs[] = {"-t 1",
                          "-t 2",
                          "-t 8",
                          "-t 8 --traverse_param 1000000/1000",
                          "-t 8 --traverse_param 100000/1000",
                          "-t 3 --traverse_param 3000/700"};
    std::string first;
    for (size_t i = 0; i < std::size(runs); ++i) {
        const std::string output = "run" + std::to_string(i) + ".vcf.gz";
        ASSERT_TRUE(genotyperDriver(std::string(runs[i]) + " -r ref.fa -i in.bam --algo Genotyper " + output,
                           output + ".log"));
        const std::string text = body(output);
        if (first.empty()) {
            first = text;
        } else {
            EXPECT_TRUE(text == first) << runs[i] << " differs from " << runs[0];
        }
    }
    const std::string sites =
        testsupport::checkedCapture("cd " + quote(data.dir.path) +
                                    " && bcftools view -H run0.vcf.gz | wc -l && bcftools query -f "
                                    "'%CHROM:%POS:%REF:%ALT\\t%QUAL\\t[%GT]\\n' "
                                    "run0.vcf.gz");
    std::set<std::string> called;
    int wrongGenotypes = 0;
    const std::vector<std::string> lines = testsupport::lines(sites);
    ASSERT_FALSE(lines.empty());
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto cols = testsupport::splitTabs(lines[i]);
        ASSERT_EQ(cols.size(), 3u) << lines[i];
        called.insert(cols[0]);
        if (!data.planted.count(cols[0])) continue;
        const std::string pos = cols[0].substr(cols[0].find(':') + 1);
        const int p = std::stoi(pos) - 1;
        const bool hom = ((p - 200) / 250) % 3 == 0;
        if (cols[2] != (hom ? "1/1" : "0/1")) ++wrongGenotypes;
    }
    EXPECT_EQ(std::stoul(lines[0]), lines.size() - 1);
    int found = 0;
    for (const std::string& site : data.planted) found += int(called.count(site));
    EXPECT_GE(found, int(data.planted.size()) * 95 / 100) << found << " of " << data.planted.size();
    EXPECT_LE(called.size() - size_t(found), size_t(3)) << "false positives";
    EXPECT_LE(wrongGenotypes, 3);
}

// Two sharded runs merged with --merge give the one-shot output.
TEST(GenotyperRun, MergedShardsEqualTheOneShotRun) {
    REQUIRE_TOOLS();
    const GenotyperData& data = GenotyperData::get();
    ASSERT_TRUE(data.ok);
    ASSERT_TRUE(
        genotyperDriver("-t 4 -r ref.fa -i in.bam --algo Genotyper --emit_mode confident whole.vcf.gz",
               "whole.log"));
    ASSERT_TRUE(genotyperDriver(
        "-t 4 -r ref.fa -i in.bam --shard chr1:1-12345 --algo Genotyper --emit_mode confident "
        "part1.vcf.gz",
        "part1.log"));
    ASSERT_TRUE(
        genotyperDriver("-t 4 -r ref.fa -i in.bam --shard chr1:12346-20000,chr2 --algo Genotyper "
               "--emit_mode confident part2.vcf.gz",
               "part2.log"));
    ASSERT_TRUE(
        genotyperDriver("--algo Genotyper --merge merged.vcf.gz part1.vcf.gz part2.vcf.gz", "merge.log"));
    EXPECT_TRUE(body("merged.vcf.gz") == body("whole.vcf.gz"));
    EXPECT_GT(testsupport::lines(body("whole.vcf.gz")).size(), size_t(100));
}

// A partial file cut short at a BGZF block boundary reads as a whole,
// shorter file: the merge refuses it, naming it, whether it was indexed
// again or kept its index; one given an end-of-file block again is named by
// the index that reaches past its blocks.
TEST(GenotyperRun, MergeRefusesAPartialFileCutShort) {
    REQUIRE_TOOLS();
    REQUIRE_PROGRAM("python3");
    REQUIRE_PROGRAM("tabix");
    const GenotyperData& data = GenotyperData::get();
    ASSERT_TRUE(data.ok);
    ASSERT_TRUE(
        genotyperDriver("-t 4 -r ref.fa -i in.bam --shard chr1:1-12345 --algo Genotyper "
                        "cut_a.vcf.gz",
                        "cut_a.log"));
    ASSERT_TRUE(
        genotyperDriver("-t 4 -r ref.fa -i in.bam --shard chr1:12346-20000,chr2 "
                        "--algo Genotyper cut_b.vcf.gz",
                        "cut_b.log"));
    // The header block and the block of chr1's records, then, when asked,
    // the end-of-file block: chr2's records are gone.
    const std::string cut =
        "python3 -c 'import struct,sys; d=open(\"cut_b.vcf.gz\",\"rb\").read(); o=0\n"
        "for _ in range(2): o+=struct.unpack(\"<H\",d[o+16:o+18])[0]+1\n"
        "open(sys.argv[1],\"wb\").write(d[:o]+(d[-28:] if sys.argv[2]==\"1\" else b\"\"))' ";
    const std::string truncated = " is truncated: it has no BGZF end-of-file block";
    const struct {
        std::string file;
        std::string damage;  // made from the file's name
        std::string message;
    } cases[] = {
        {"cut1.vcf.gz", cut + "cut1.vcf.gz 0 && tabix -f -p vcf cut1.vcf.gz",
         "Genotyper: partial file cut1.vcf.gz" + truncated},
        {"cut2.vcf.gz", cut + "cut2.vcf.gz 0 && cp cut_b.vcf.gz.tbi cut2.vcf.gz.tbi",
         "Genotyper: partial file cut2.vcf.gz" + truncated},
        {"cut3.vcf.gz", cut + "cut3.vcf.gz 1 && cp cut_b.vcf.gz.tbi cut3.vcf.gz.tbi",
         "Genotyper: partial file cut3.vcf.gz is truncated: its index cut3.vcf.gz.tbi reaches past "
         "its data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(
            testsupport::run("cd " + quote(data.dir.path) + " && (" + c.damage + ") 2>/dev/null"),
            0);
        std::string err;
        EXPECT_NE(
            failingGenotyperRun("--algo Genotyper --merge cut.vcf.gz cut_a.vcf.gz " + c.file, &err),
            0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(data.dir.file("cut.vcf.gz")));
    }
}

// A partial file holding a record twice would double it in the merge: the
// file is refused, named with the record's position. Other records at a
// position that one already holds are merged.
TEST(GenotyperRun, MergeRefusesARecordTwiceInOnePartialFile) {
    REQUIRE_TOOLS();
    REQUIRE_PROGRAM("tabix");
    const GenotyperData& data = GenotyperData::get();
    ASSERT_TRUE(data.ok);
    ASSERT_TRUE(
        genotyperDriver("-t 4 -r ref.fa -i in.bam --shard chr1:1-12345 --algo Genotyper "
                        "dup_a.vcf.gz",
                        "dup_a.log"));
    ASSERT_TRUE(
        genotyperDriver("-t 4 -r ref.fa -i in.bam --shard chr1:12346-20000,chr2 "
                        "--algo Genotyper dup_b.vcf.gz",
                        "dup_b.log"));
    const std::vector<std::string> records = testsupport::lines(testsupport::checkedCapture(
        "cd " + quote(data.dir.path) + " && bgzip -dc dup_b.vcf.gz | grep -v '^#' | cut -f1,2"));
    ASSERT_GT(records.size(), size_t(10));
    const auto place = [&](size_t i) {
        const std::vector<std::string> columns = testsupport::splitTabs(records[i]);
        return columns[0] + ":" + columns[1];
    };
    const auto dataLines = [&](const std::string& file) {
        size_t n = 0;
        for (const std::string& line : testsupport::lines(body(file))) n += line[0] != '#';
        return n;
    };
    // Rewrites dup_b.vcf.gz's lines through awk into file, indexed.
    const auto rewrite = [](const std::string& program, const std::string& file) {
        return "bgzip -dc dup_b.vcf.gz | awk -F '\\t' -v OFS='\\t' '" + program + "' | bgzip > " +
               file + " && tabix -p vcf " + file;
    };
    const struct {
        std::string file;
        std::string make;
        std::string message;  // empty: merged
    } cases[] = {
        {"twice.vcf.gz", rewrite("/^#/ { print; next } { print; print }", "twice.vcf.gz"),
         "partial file twice.vcf.gz holds the record at " + place(0) + " twice"},
        {"fifth.vcf.gz", rewrite("!/^#/ && ++n == 5 { print } { print }", "fifth.vcf.gz"),
         "partial file fifth.vcf.gz holds the record at " + place(4) + " twice"},
        // The fifth record with another ALT beside it, as split alleles are.
        {"split.vcf.gz",
         rewrite("{ print } !/^#/ && ++n == 5 { for (i = 1; i <= 4; ++i) { b = substr(\"ACGT\", "
                 "i, 1); if (b != $4 && b != $5) break } $5 = b; print }",
                 "split.vcf.gz"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(testsupport::run("cd " + quote(data.dir.path) + " && rm -f dup.vcf.gz* && (" +
                                   c.make + ") 2>/dev/null"),
                  0);
        std::string err;
        const int status =
            failingGenotyperRun("--algo Genotyper --merge dup.vcf.gz dup_a.vcf.gz " + c.file, &err);
        if (c.message.empty()) {
            EXPECT_EQ(status, 0) << err;
            EXPECT_EQ(dataLines("dup.vcf.gz"), dataLines("dup_a.vcf.gz") + records.size() + 1);
            continue;
        }
        EXPECT_NE(status, 0);
        EXPECT_NE(err.find("Genotyper: " + c.message), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(data.dir.file("dup.vcf.gz")));
    }
}

// The partial files record the --shard ranges they were made for: a merge
// whose files leave a stretch between their first range and their last
// uncovered is refused, naming the stretch, in whatever order the files
// come. What lies past the last range cannot be told missing.
TEST(GenotyperRun, MergeRefusesAMissingPartialFile) {
    REQUIRE_TOOLS();
    const GenotyperData& data = GenotyperData::get();
    ASSERT_TRUE(data.ok);
    const char* shards[] = {"--shard chr1:1-7000", "--shard chr1:7001-14000",
                            "--shard chr1:14001-20000 --shard chr2", "--shard=chr2"};
    for (size_t i = 0; i < std::size(shards); ++i) {
        const std::string n = std::to_string(i + 1);
        ASSERT_TRUE(genotyperDriver("-t 4 -r ref.fa -i in.bam " + std::string(shards[i]) +
                                        " --algo Genotyper gap" + n + ".vcf.gz",
                                    "gap" + n + ".log"));
    }
    const struct {
        std::vector<int> parts;
        std::string missing;  // empty: merged
    } cases[] = {
        {{1, 3}, "chr1:7001-14000"},
        {{3, 1}, "chr1:7001-14000"},
        {{1, 2, 4}, "chr1:14001-20000"},
        {{4, 1}, "chr1:7001-20000"},
        {{3, 2, 1}, ""},
        {{1, 2}, ""},
    };
    for (const auto& c : cases) {
        std::string given;
        for (int part : c.parts) given += " gap" + std::to_string(part) + ".vcf.gz";
        SCOPED_TRACE(given);
        ASSERT_EQ(testsupport::run("cd " + quote(data.dir.path) + " && rm -f gap.vcf.gz*"), 0);
        std::string err;
        const int status = failingGenotyperRun("--algo Genotyper --merge gap.vcf.gz" + given, &err);
        if (c.missing.empty()) {
            EXPECT_EQ(status, 0) << err;
            // Joined in genome order, whatever the order given.
            std::vector<int> inOrder = c.parts;
            std::sort(inOrder.begin(), inOrder.end());
            const auto records = [&](const std::string& files) {
                return testsupport::checkedCapture("cd " + quote(data.dir.path) + " && for f in" +
                                                   files +
                                                   "; do bgzip -dc $f | grep -v '^#'; done");
            };
            std::string parts;
            for (int part : inOrder) parts += " gap" + std::to_string(part) + ".vcf.gz";
            EXPECT_EQ(records(" gap.vcf.gz"), records(parts));
            continue;
        }
        EXPECT_NE(status, 0);
        EXPECT_NE(err.find("Genotyper: no partial file covers " + c.missing), std::string::npos)
            << err;
        EXPECT_FALSE(std::filesystem::exists(data.dir.file("gap.vcf.gz")));
    }
}

}  // namespace

}  // namespace plx
