// The driver writing CRAM: ReadWriter's output checked with samtools on a
// generated BAM and on BAMs of htslib-test's SAM files, in both written
// versions and under a matrix of options; the same file whatever the
// thread count, the same records whatever the shard size; its .crai and
// .bai against samtools' and through our reader; and every refused option
// or failing output.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "readdata/cramhandle/cramhandle_fixtures.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using namespace testsupport;

// An input BAM (with an @RG, as the driver wants) and its reference.
struct Input {
    std::string name;
    std::string bam;
    std::string fasta;
};

// Made once: the generated BAM and the htslib-test ones.
class CramOutputData {
  public:
    static CramOutputData& get() {
        static CramOutputData data;
        return data;
    }

    TempDir dir;
    std::string env;  // samtools offline
    Input generated;
    std::vector<Input> htslib;
    bool ok = false;

  private:
    CramOutputData() {
        if (!haveSamtools()) return;
        env = cramtest::offlineSamtoolsEnv(dir);
        const cramhandletest::GeneratedCram made = cramhandletest::generateCram(dir, "3.0", 3000);
        if (made.bam.empty()) return;
        generated = {"generated", dir.file("in.bam"), made.fasta};
        if (run(env + "samtools addreplacerg -r 'ID:g1\tSM:s1' -o " + quote(generated.bam) + " " +
                quote(made.bam) + " && samtools index " + quote(generated.bam)) != 0) {
            return;
        }
        int n = 0;
        for (const cramtest::SamSource& s : cramtest::htslibSamSources()) {
            const std::string stem = "h" + std::to_string(n++);
            Input in{s.sam, dir.file(stem + ".bam"), dir.file(stem + ".fa")};
            std::filesystem::copy_file(cramtest::kHtsData + s.fa, in.fasta);
            // A read group for every read, which the driver wants: the
            // file's first one, else a new one.
            std::string text, group;
            // samtools takes a last read group named UNKNOWN for a
            // placeholder and drops it on reading: it is renamed.
            for (std::string l : lines(readFile(cramtest::kHtsData + s.sam))) {
                if (l.rfind("@RG\tID:UNKNOWN\t", 0) == 0) l.replace(7, 7, "unknown");
                if (l.rfind("@RG\tID:", 0) == 0 && group.empty()) group = l.substr(7, l.find('\t', 7) - 7);
                if (l.empty() || l[0] == '@') {
                    text += l + "\n";
                    continue;
                }
                if (group.empty()) {
                    group = "g1";
                    text += "@RG\tID:g1\tSM:s1\n";
                }
                text += l + (l.find("\tRG:Z:") == std::string::npos ? "\tRG:Z:" + group : "") + "\n";
            }
            writeFile(dir.file(stem + ".sam"), text);
            if (run(env + "samtools faidx " + quote(in.fasta) + " && samtools sort -o " + quote(in.bam) +
                    " " + quote(dir.file(stem + ".sam")) + " 2>/dev/null && samtools index " +
                    quote(in.bam)) != 0) {
                ADD_FAILURE() << "could not make a BAM of " << s.sam;
                continue;
            }
            htslib.push_back(in);
        }
        ok = true;
    }
};

#define REQUIRE_DATA()                                                                        \
    do {                                                                                      \
        REQUIRE_SAMTOOLS();                                                                   \
        ASSERT_TRUE(CramOutputData::get().ok) << "generating the test data failed";           \
    } while (0)

struct Outcome {
    int status = -1;
    std::string err;
};

// The driver in folder (made when missing) of the data directory.
Outcome driver(const std::string& folder, const std::string& args, const std::string& env = "") {
    const CramOutputData& data = CramOutputData::get();
    const std::string where = data.dir.file(folder);
    std::filesystem::create_directories(where);
    const std::string err = data.dir.file(folder + ".stderr");
    Outcome o;
    capture("cd " + quote(where) + " && " + data.env + env + " " + quote(DRIVER) + " " + args + " >/dev/null 2>" +
                quote(err),
            &o.status);
    o.err = readFile(err);
    return o;
}

std::vector<std::string> view(const std::string& args, const std::vector<std::string>& drop = {"MD", "NM"}) {
    return cramhandletest::normalisedLines(
        checkedCapture(CramOutputData::get().env + "samtools view --no-PG " + args), drop);
}

::testing::AssertionResult sameLines(const std::vector<std::string>& ours, const std::vector<std::string>& want) {
    if (ours == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ours.size() << " lines, want " << want.size() << "; "
                                         << cramhandletest::firstDifference(ours, want);
}

// What samtools reads back from out, against the input's records (MD and
// NM aside: CRAM readers make them).
void expectSameRecords(const std::string& out, const Input& in, const std::string& expected = "") {
    EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0) << out;
    EXPECT_TRUE(sameLines(view("-T " + quote(in.fasta) + " " + quote(out)),
                          expected.empty() ? view(quote(in.bam)) : view(expected)));
}

TEST(DriverCramOutput, VersionsAndOptionsGiveTheInputsRecords) {
    REQUIRE_DATA();
    const CramOutputData& data = CramOutputData::get();
    // Plain 3.0 and 2.1 are the other tests' default and htslib-test runs.
    // lzma runs at its lightest presets: the higher ones allocate hundreds
    // of megabytes per block, which the address sanitizer makes slow.
    const std::vector<std::string> options = {
        "version=2.1,compressor=bzip2,compression_level=0,reads_per_slice=100",
        "version=3.0,compressor=bzip2+lzma,compression_level=1",
        "version=3.0,compressor=rans,compression_level=1,bases_per_container=1000000",
        "version=3.0,no_ref=1,compressor=bzip2,compression_level=9",
        "version=2.1,no_ref=1,compressor=lzma,compression_level=2",
        "version=3.0,embed_ref=1,compression_level=5,reads_per_slice=100",
    };
    int n = 0;
    for (const std::string& o : options) {
        SCOPED_TRACE(o);
        const std::string out = data.dir.file("v" + std::to_string(n++) + ".cram");
        const Outcome r = driver("matrix", "-t 4 -r " + quote(data.generated.fasta) + " -i " +
                                               quote(data.generated.bam) + " --algo ReadWriter --cram_write_options " +
                                               o + " " + quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        expectSameRecords(out, data.generated);
    }
}

// htslib-test's files: every tag type, padding, clips, skips, unmapped
// mates, reads without SEQ or QUAL.
TEST(DriverCramOutput, HtslibTestFilesInBothVersions) {
    REQUIRE_DATA();
    const CramOutputData& data = CramOutputData::get();
    int n = 0;
    for (const Input& in : data.htslib) {
        for (const char* version : {"3.0", "2.1"}) {
            SCOPED_TRACE(in.name + " " + version);
            const std::string out = data.dir.file("h" + std::to_string(n++) + ".cram");
            const Outcome r = driver("htslib", "-t 2 -r " + quote(in.fasta) + " -i " + quote(in.bam) +
                                                   " --algo ReadWriter --cram_write_options version=" + version +
                                                   " " + quote(out));
            ASSERT_EQ(r.status, 0) << r.err;
            expectSameRecords(out, in);
        }
    }
}

// 1, 2 and 8 threads write the same bytes but the @PG line's thread count;
// two shard sizes the same records. The .crai equals samtools' index of the
// file, regions equal the input's, our reader agrees through our .bai, and
// the @SQ M5 tags are samtools dict's.
TEST(DriverCramOutput, SchedulingIndexAndReadBack) {
    REQUIRE_DATA();
    const CramOutputData& data = CramOutputData::get();
    const Input& in = data.generated;
    const std::string run3 = " -r " + quote(in.fasta) + " -i " + quote(in.bam) +
                             " --algo ReadWriter --cram_write_options reads_per_slice=200 out.cram";
    for (const char* threads : {"1", "2", "8"}) {
        const Outcome r = driver(std::string("t") + threads, std::string("-t ") + threads + run3);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string one = readFile(data.dir.file("t1/out.cram"));
    for (const char* other : {"t2", "t8"}) {
        SCOPED_TRACE(other);
        const std::string bytes = readFile(data.dir.file(std::string(other) + "/out.cram"));
        ASSERT_EQ(bytes.size(), one.size());
        size_t differing = 0;
        for (size_t i = 0; i < bytes.size(); ++i) differing += bytes[i] != one[i];
        EXPECT_LE(differing, 1u);  // the digit of "-t N"
        EXPECT_EQ(readFile(data.dir.file(std::string(other) + "/out.cram.crai")),
                  readFile(data.dir.file("t1/out.cram.crai")));
    }
    const std::string out = data.dir.file("t8/out.cram");
    expectSameRecords(out, in);
    for (const char* shards : {"--traverse_param 100000/1000", "--traverse_param 3000/200"}) {
        SCOPED_TRACE(shards);
        const Outcome r = driver("shards", std::string("-t 4 ") + shards + run3);
        ASSERT_EQ(r.status, 0) << r.err;
        expectSameRecords(data.dir.file("shards/out.cram"), in);
    }

    // The .crai of samtools index on a copy.
    const std::string copy = data.dir.file("copy.cram");
    std::filesystem::copy_file(out, copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(run("samtools index " + quote(copy)), 0);
    EXPECT_EQ(checkedCapture("gzip -dc " + quote(out + ".crai")), checkedCapture("gzip -dc " + quote(copy + ".crai")));

    // Regions, samtools through our .crai (given each region separately,
    // samtools prints them one after the other).
    std::mt19937 rng(11);
    std::string regions;
    for (int i = 0; i < 80; ++i) {
        const cramhandletest::GeneratedContig& c =
            cramhandletest::generatedContigs()[rng() % cramhandletest::generatedContigs().size()];
        const int beg = 1 + int(rng() % unsigned(c.length));
        const int len = i % 10 == 0 ? c.length : 1 + int(rng() % 5000u);
        regions += std::string(" ") + c.name + ":" + std::to_string(beg) + "-" + std::to_string(beg + len);
    }
    regions += " '*'";
    EXPECT_TRUE(sameLines(view("-T " + quote(in.fasta) + " " + quote(out) + regions),
                          view(quote(in.bam) + regions)));

    // Our reader through our .bai, in shards that seek.
    const Outcome back = driver("t8", "-t 4 --traverse_param 5000/500 -r " + quote(in.fasta) +
                                          " -i out.cram --algo ReadWriter back.bam",
                                "cram_index_crai_first=0");
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(sameLines(view(quote(data.dir.file("t8/back.bam"))), view(quote(in.bam))));

    // @SQ M5 tags.
    auto m5 = [](const std::string& header) {
        std::vector<std::string> out;
        for (const std::string& l : lines(header)) {
            const size_t at = l.find("M5:");
            if (l.rfind("@SQ", 0) == 0 && at != std::string::npos) out.push_back(l.substr(at, 35));
        }
        return out;
    };
    const std::vector<std::string> ours = m5(checkedCapture("samtools view -H " + quote(out)));
    EXPECT_EQ(ours.size(), cramhandletest::generatedContigs().size());
    EXPECT_EQ(ours, m5(checkedCapture("samtools dict " + quote(in.fasta))));
}

// Small shards, each with containers of its own, joined into one file:
// regions across the shard edges read through our .crai equal the input's,
// and samtools' index of the file equals ours.
TEST(DriverCramOutput, RegionsAcrossShardEdges) {
    REQUIRE_DATA();
    const CramOutputData& data = CramOutputData::get();
    const Input& in = data.generated;
    struct Case {
        const char* folder;
        int shard;
        int readsPerSlice;
    };
    const std::vector<Case> cases = {{"edges-small", 3000, 200}, {"edges-wide", 50000, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string shard = std::to_string(c.shard);
        const Outcome r = driver(c.folder, "-t 4 --traverse_param " + shard + "/200 -r " + quote(in.fasta) +
                                               " -i " + quote(in.bam) +
                                               " --algo ReadWriter --cram_write_options reads_per_slice=" +
                                               std::to_string(c.readsPerSlice) + " out.cram");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = data.dir.file(std::string(c.folder) + "/out.cram");
        expectSameRecords(out, in);

        // 40 bases either side of every edge, where a slice ends or begins.
        std::string regions;
        for (const cramhandletest::GeneratedContig& g : cramhandletest::generatedContigs()) {
            for (int edge = c.shard; edge < g.length; edge += c.shard) {
                regions += std::string(" ") + g.name + ":" + std::to_string(edge - 40) + "-" + std::to_string(edge + 40);
            }
        }
        const std::vector<std::string> want = view(quote(in.bam) + regions);
        EXPECT_GT(want.size(), 20u);
        EXPECT_TRUE(sameLines(view("-T " + quote(in.fasta) + " " + quote(out) + regions), want));

        const std::string copy = data.dir.file(std::string(c.folder) + "/copy.cram");
        std::filesystem::copy_file(out, copy, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(run("samtools index " + quote(copy)), 0);
        EXPECT_EQ(checkedCapture("gzip -dc " + quote(out + ".crai")), checkedCapture("gzip -dc " + quote(copy + ".crai")));
    }
}

TEST(DriverCramOutput, RefusedOptionsAndFailingWrites) {
    REQUIRE_DATA();
    const CramOutputData& data = CramOutputData::get();
    const std::string io = " -i " + quote(data.generated.bam) + " --algo ReadWriter ";
    const std::string withRef = "-r " + quote(data.generated.fasta) + io;
    struct Case {
        std::string args;
        std::string err;  // a part of standard error
        std::string err2 = "";
    };
    const std::vector<Case> cases = {
        {withRef + "--output_format sam out.cram", "ReadWriter: Invalid output_format sam"},
        {withRef + "--bam_compression x out.cram", "out.cram: Invalid bam_compression value x"},
        {withRef + "--cram_write_options bases_per_container=lots out.cram",
         "out.cram: Invalid bases_per_container value lots"},
        {withRef + "--cram_write_options colour=blue out.cram", "cram_write_options: Unknown option keys: colour",
         "supported cram write options as key/value pairs"},
        {withRef + "--cram_write_options compressor=gzip2 out.cram",
         "cram_write_options: Invalid compressor value gzip2"},
        {withRef + "--cram_write_options version=2.5 out.cram", "cram_write_options: Invalid version value 2.5"},
        {withRef + "--cram_write_options version=1.0 out.cram", "cram_write_options: Invalid version value 1.0"},
        {withRef + "--cram_write_options compression_level=12 out.cram",
         "cram_write_options: Invalid compression_level value 12"},
        {withRef + "--cram_write_options embed_ref=1,no_ref=1 out.cram",
         "cram_write_options: Invalid embed_ref value 1: no_ref leaves nothing to embed"},
        {withRef + "--cram_write_options output_index_file=x.idx out.cram", "Invalid cram index file name x.idx"},
        {io + "out.cram", "CramWriter: cram output requires reference"},
        {withRef + "--output_format cram --cram_write_options output_index_file= /dev/full",
         "Failed to write to cram file /dev/full: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = driver("errors", "-t 2 " + c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (!c.err2.empty()) {
            EXPECT_NE(r.err.find(c.err2), std::string::npos) << r.err;
        }
        // Nothing is left behind under the output's names.
        EXPECT_FALSE(std::filesystem::exists(data.dir.file("errors/out.cram")));
        EXPECT_FALSE(std::filesystem::exists(data.dir.file("errors/out.cram.crai")));
    }
}

}  // namespace
}  // namespace plx
