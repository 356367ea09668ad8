// The driver writing CRAM: ReadWriter's output read back by samtools and
// by our reader, tags included, on a generated BAM and on BAMs of
// htslib-test's SAM files, in both written versions and under a matrix of
// options; records whose stored form readers used to change (no SEQ, MD and
// NM they would rebuild otherwise, deletions past a contig's end) and slices
// of several references, also in files that embed their references; the
// same file whatever the thread count, the same records whatever the shard
// size; its .crai and .bai against samtools' and through our reader; and
// every refused option, record readers could not give back, or failing
// output.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "readdata/bam/readwriter.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cramhandle/cramhandle_fixtures.h"
#include "support/commit.h"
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
    Input generatedMd;  // the same with MD and NM on every read samtools calmd tags
    Input oneContig;    // its reads on ctg1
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
        generatedMd = {"generated, MD and NM", dir.file("in.md.bam"), made.fasta};
        if (run(env + "samtools calmd -b " + quote(generated.bam) + " " + quote(made.fasta) + " >" +
                quote(generatedMd.bam) + " 2>/dev/null && samtools index " + quote(generatedMd.bam)) != 0) {
            return;
        }
        oneContig = {"generated, one contig", dir.file("in.one.bam"), made.fasta};
        if (run(env + "samtools view -b -o " + quote(oneContig.bam) + " " + quote(generatedMd.bam) +
                " ctg1 && samtools index " + quote(oneContig.bam)) != 0) {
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

// samtools view: one normalised line per record, every tag kept.
std::vector<std::string> view(const std::string& args) {
    return cramhandletest::normalisedLines(
        checkedCapture(CramOutputData::get().env + "samtools view --no-PG " + args));
}

::testing::AssertionResult sameLines(const std::vector<std::string>& ours, const std::vector<std::string>& want) {
    if (ours == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ours.size() << " lines, want " << want.size() << "; "
                                         << cramhandletest::firstDifference(ours, want);
}

// Records read back from a CRAM against the ones written, every field and
// tag. CRAM readers make MD and NM for a mapped read with bases that has
// none: only those are set aside.
::testing::AssertionResult sameRecords(std::vector<std::string> got, const std::vector<std::string>& want) {
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        std::vector<std::string> made;
        for (const char* tag : {"MD", "NM"}) {
            if (want[i].find(std::string("\t") + tag + ":") == std::string::npos) made.push_back(tag);
        }
        if (!made.empty()) got[i] = cramtest::normaliseSamLine(got[i], made);
    }
    return sameLines(got, want);
}

// The records of a CRAM as our reader gives them: the driver copies it
// to a BAM in folder (env: settings of the run, such as the index form).
std::vector<std::string> ourView(const std::string& folder, const std::string& cram, const std::string& fasta,
                                 const std::string& args = "", const std::string& env = "");

// What samtools and our reader read back from out, against the records of
// want (a BAM), tags included.
void expectSameRecords(const std::string& out, const std::string& fasta, const std::string& want) {
    EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0) << out;
    const std::vector<std::string> records = view(quote(want));
    EXPECT_TRUE(sameRecords(view("-T " + quote(fasta) + " " + quote(out)), records)) << "samtools";
    EXPECT_TRUE(sameRecords(ourView("readback", out, fasta), records)) << "our reader";
}

void expectSameRecords(const std::string& out, const Input& in) {
    expectSameRecords(out, in.fasta, in.bam);
}

std::vector<std::string> ourView(const std::string& folder, const std::string& cram, const std::string& fasta,
                                 const std::string& args, const std::string& env) {
    const std::string back = CramOutputData::get().dir.file(folder + "/back.bam");
    const Outcome r = driver(folder, "-t 4 " + args + " -r " + quote(fasta) + " -i " + quote(cram) +
                                         " --algo ReadWriter " + quote(back),
                             env);
    EXPECT_EQ(r.status, 0) << r.err;
    return view(quote(back));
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
    EXPECT_TRUE(sameRecords(view("-T " + quote(in.fasta) + " " + quote(out) + regions),
                            view(quote(in.bam) + regions)));

    // Our reader through our .bai, in shards that seek.
    EXPECT_TRUE(sameRecords(ourView("t8-back", out, in.fasta, "--traverse_param 5000/500", "cram_index_crai_first=0"),
                            view(quote(in.bam))));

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
        EXPECT_TRUE(sameRecords(view("-T " + quote(in.fasta) + " " + quote(out) + regions), want));

        const std::string copy = data.dir.file(std::string(c.folder) + "/copy.cram");
        std::filesystem::copy_file(out, copy, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(run("samtools index " + quote(copy)), 0);
        EXPECT_EQ(checkedCapture("gzip -dc " + quote(out + ".crai")), checkedCapture("gzip -dc " + quote(copy + ".crai")));
    }
}

// A reference with ambiguity codes (R at amb1:1011 and 2011, Y at 1506) and
// a run of N (amb1:1600-1609), and BAMs of records on it whose stored form
// CRAM readers could not rebuild, each with a read group.
class TaggedData {
  public:
    static const TaggedData& get() {
        static TaggedData data;
        return data;
    }

    std::string fasta;
    Input noSeq;      // secondary and supplementary records without SEQ
    Input stale;      // MD and NM that do not fit the read, or on an unmapped read
    Input ambiguous;  // MD naming the base an aligner chose for a code; reads over N and past the end
    Input pastEnd;    // deletions at and past amb2's end, with MD and NM where readers need them
    Input deletionPastEnd;  // a deletion past amb2's end without MD
    Input noCigar;          // a mapped read without CIGAR
    Input noSpan;           // mapped reads without reference span or bases
    bool ok = false;

  private:
    TaggedData() {
        const CramOutputData& data = CramOutputData::get();
        std::mt19937 rng(41);
        std::string amb1, amb2;
        for (int i = 0; i < 3000; ++i) amb1 += "ACGT"[rng() & 3];
        for (int i = 0; i < 1000; ++i) amb2 += "ACGT"[rng() & 3];
        amb1[1011 - 1] = 'R';
        amb1[1506 - 1] = 'Y';
        amb1[2011 - 1] = 'R';
        amb1.replace(1600 - 1, 10, 10, 'N');
        fasta = data.dir.file("amb.fa");
        writeFile(fasta, ">amb1\n" + amb1 + "\n>amb2\n" + amb2 + "\n");
        if (run("samtools faidx " + quote(fasta)) != 0) return;

        auto ref = [&](int pos, int n) { return amb1.substr(size_t(pos - 1), size_t(n)); };
        auto bases = [](std::mt19937& random, int n) {
            std::string out(size_t(n), 'A');
            for (char& c : out) c = "ACGT"[random() & 3];
            return out;
        };
        auto with = [](std::string bases, int at, char base) {
            bases[size_t(at)] = base;
            return bases;
        };
        auto line = [](const std::string& name, int flag, const std::string& contig, int pos,
                       const std::string& cigar, const std::string& seq, const std::string& tags) {
            const std::string qual = seq == "*" ? "*" : std::string(seq.size(), 'I');
            const std::string mapq = (flag & 4) ? "\t0\t" : "\t60\t";
            return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + mapq +
                   cigar + "\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:g1" + (tags.empty() ? "" : "\t" + tags) +
                   "\n";
        };
        auto make = [&](const std::string& name, const std::string& records) {
            Input in{name, data.dir.file(name + ".bam"), fasta};
            const std::string sam = data.dir.file(name + ".sam");
            writeFile(sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:amb1\tLN:3000\n@SQ\tSN:amb2\tLN:1000\n"
                           "@RG\tID:g1\tSM:s1\n" + records);
            if (run("samtools sort -o " + quote(in.bam) + " " + quote(sam) + " 2>/dev/null && samtools index " +
                    quote(in.bam)) != 0) {
                return Input{};
            }
            return in;
        };
        const std::string plain = ref(101, 30);
        noSeq = make("noseq", line("p1", 0, "amb1", 101, "30M", plain, "NM:i:0\tMD:Z:30") +
                                  line("s1", 256, "amb1", 101, "30M", "*", "NM:i:0\tMD:Z:30") +
                                  line("s2", 2048, "amb1", 111, "10H20M", "*", "NM:i:1\tMD:Z:5A14") +
                                  line("s3", 256, "amb1", 121, "20M", "*", "") +
                                  line("s4", 2048, "amb1", 131, "5S15M", "ACGTA" + ref(131, 15), "NM:i:0\tMD:Z:15"));
        const std::string off = with(plain, 10, plain[10] == 'A' ? 'C' : 'A');
        stale = make("stale", line("t1", 0, "amb1", 101, "30M", plain, "NM:i:5\tMD:Z:30") +
                                  line("t2", 0, "amb1", 101, "30M", off, "NM:i:0\tMD:Z:30") +
                                  line("t3", 0, "amb1", 101, "30M", off,
                                       "NM:i:3\tMD:Z:10" + std::string(1, plain[10]) + "19") +
                                  line("t4", 0, "amb1", 201, "15M2D15M", ref(201, 15) + ref(218, 15),
                                       "NM:i:2\tMD:Z:32") +
                                  line("t5", 0, "amb1", 301, "30M", ref(301, 30), "NM:i:0\tMD:Z:30") +
                                  // Readers make no MD or NM for an unmapped read.
                                  line("u1", 4, "*", 0, "*", "ACGTACGTAC", "NM:i:2\tMD:Z:10"));
        // An aligner names the base it put in place of a code (A for R,
        // C for Y), where CRAM readers name the code.
        const std::string overR = ref(1001, 30);
        ambiguous = make(
            "ambiguous",
            line("b1", 0, "amb1", 1001, "30M", with(overR, 10, 'A'), "NM:i:0\tMD:Z:30") +
                line("b2", 0, "amb1", 1001, "30M", with(overR, 10, 'G'), "NM:i:1\tMD:Z:10A19") +
                line("b3", 0, "amb1", 1501, "5M1D25M", ref(1501, 5) + ref(1507, 25), "NM:i:1\tMD:Z:5^C25") +
                line("b4", 0, "amb1", 2001, "30M", with(ref(2001, 30), 10, 'A'), "NM:i:1\tMD:Z:10R19") +
                line("b5", 0, "amb1", 401, "30M", with(ref(401, 30), 5, ref(406, 1) == "A" ? 'T' : 'A'),
                     "NM:i:1\tMD:Z:5" + ref(406, 1) + "24") +
                // N on the reference's N: samtools counts it as a difference.
                line("n1", 0, "amb1", 1591, "30M", ref(1591, 30), "NM:i:10\tMD:Z:9N0N0N0N0N0N0N0N0N0N11") +
                line("e1", 0, "amb2", 991, "20M", amb2.substr(990) + "ACGTACGTAC", "NM:i:0\tMD:Z:10"));
        // On amb2 (1000 bases): deletions starting after its end, on its
        // last base, and ending on it; an insertion at it.
        const std::string end2 = amb2.substr(950);
        pastEnd = make("pastend",
                       line("d1", 0, "amb2", 951, "60M2D40M", end2 + bases(rng, 50), "MD:Z:50\tNM:i:2") +
                           line("d2", 0, "amb2", 951, "49M2D51M", end2.substr(0, 49) + bases(rng, 51),
                                "MD:Z:49^" + amb2.substr(999) + "N0\tNM:i:2") +
                           line("d3", 0, "amb2", 951, "48M2D52M", end2.substr(0, 48) + bases(rng, 52), "") +
                           line("d4", 0, "amb2", 991, "10M5I10M", amb2.substr(990) + bases(rng, 15), "") +
                           line("d5", 0, "amb2", 901, "30M", amb2.substr(900, 30), ""));
        deletionPastEnd = make("delpastend", line("x1", 0, "amb2", 901, "30M", amb2.substr(900, 30), "") +
                                                 line("x2", 0, "amb2", 951, "49M2D51M",
                                                      end2.substr(0, 49) + bases(rng, 51), "NM:i:2"));
        // samtools stores a read without CIGAR unmapped: the flag is taken
        // back in a copy written by our BAM writer.
        auto mapped = [&](const Input& from, const std::string& name) {
            if (from.bam.empty()) return Input{};
            Input in{name, data.dir.file(name + ".bam"), fasta};
            bamtest::BamContents c = bamtest::readBam(from.bam);
            BamWriter writer(in.bam, {}, -1);
            writer.open(nullptr, c.header.get(), true, true);
            for (const bamtest::RecordPtr& r : c.records) {
                if (r->n_cigar == 0 && r->tid >= 0) r->flag &= uint16_t(~kBAMFlagUnmapped);
                writer.write(r.get());
            }
            writer.close();
            commitOutputs();
            return in;
        };
        noCigar = mapped(make("nocigar0", line("m0", 0, "amb1", 101, "30M", plain, "") +
                                              line("m1", 0, "amb1", 111, "*", plain.substr(0, 20), "")),
                         "nocigar");
        // Mapped reads without reference span or bases: hard clips alone,
        // no CIGAR; amb2 holds nothing else.
        noSpan = mapped(make("nospan0", line("h1", 16, "amb1", 4, "10H", "*", "") +
                                            line("h2", 0, "amb1", 101, "30M", plain, "") +
                                            line("h3", 0, "amb2", 5, "10H", "*", "") +
                                            line("h4", 0, "amb2", 11, "*", "*", "")),
                        "nospan");
        ok = !noSeq.bam.empty() && !stale.bam.empty() && !ambiguous.bam.empty() && !pastEnd.bam.empty() &&
             !deletionPastEnd.bam.empty() && !noCigar.bam.empty() && !noSpan.bam.empty();
    }
};

// Records whose stored form CRAM readers used to change, and slices of
// several references: the driver writes each input as BAM and as CRAM in
// one run, and samtools and our reader give the BAM's records back from
// the CRAM, tags included.
TEST(DriverCramOutput, RecordsComeBackWithTheirTags) {
    REQUIRE_DATA();
    const CramOutputData& data = CramOutputData::get();
    const TaggedData& tagged = TaggedData::get();
    ASSERT_TRUE(tagged.ok) << "generating the tagged inputs failed";
    struct Case {
        std::string what;
        const Input& in;
        std::string options;  // --cram_write_options
        std::string args = "-t 2";
    };
    const std::vector<Case> cases = {
        {"no SEQ, 2.1", tagged.noSeq, "version=2.1"},
        {"no SEQ, 3.0", tagged.noSeq, "version=3.0"},
        {"stale MD and NM", tagged.stale, "version=2.1"},
        {"MD of an ambiguity code", tagged.ambiguous, "version=3.0"},
        {"slices of several references", data.generatedMd, "multi_ref_per_slice=1,reads_per_slice=200",
         "-t 4 --traverse_param 50000/200"},
        // No reference can be embedded in a slice of several.
        {"embedded references, slices of several, 3.0", data.generatedMd,
         "version=3.0,embed_ref=1,multi_ref_per_slice=1,reads_per_slice=200", "-t 4 --traverse_param 50000/200"},
        {"embedded references, slices of several, 2.1", data.generatedMd,
         "version=2.1,embed_ref=1,multi_ref_per_slice=1"},
        {"embedded references, slices of several, one contig", data.oneContig,
         "embed_ref=1,multi_ref_per_slice=1,reads_per_slice=300"},
        {"deletions at and past the end, 3.0", tagged.pastEnd, "version=3.0"},
        {"deletions at and past the end, 2.1", tagged.pastEnd, "version=2.1"},
        {"no reference span, 3.0", tagged.noSpan, "version=3.0"},
        {"no reference span, 2.1", tagged.noSpan, "version=2.1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "tags" + std::to_string(n++);
        const Outcome r = driver(folder, c.args + " -r " + quote(c.in.fasta) + " -i " + quote(c.in.bam) +
                                             " --algo ReadWriter out.bam --algo ReadWriter --cram_write_options " +
                                             c.options + " out.cram");
        ASSERT_EQ(r.status, 0) << r.err;
        expectSameRecords(data.dir.file(folder + "/out.cram"), c.in.fasta, data.dir.file(folder + "/out.bam"));
    }
}

// Data containers of a CRAM file: their reference ids.
std::vector<int> containerReferences(const std::string& path) {
    std::vector<int> out;
    cram_fd* fd = cram_open(path.c_str(), "rb");
    if (!fd) return out;
    while (cram_container* c = cram_read_container(fd)) {
        if (!cram_container_is_eof(c)) out.push_back(c->ref_seq_id);
        fseeko(fd->fp, c->file_position + int64_t(c->offset) + c->length, SEEK_SET);
        cram_free_container(c);
    }
    cram_close(fd);
    return out;
}

// multi_ref_per_slice=1, one file or shards: every container is one of
// several references, the .crai equals samtools' index of the file, and
// regions read through it (samtools) and through it and the .bai (our
// reader, in shards that seek) equal the input's.
TEST(DriverCramOutput, SlicesOfSeveralReferencesAreIndexedPerReference) {
    REQUIRE_DATA();
    const CramOutputData& data = CramOutputData::get();
    const Input& in = data.generatedMd;
    for (const std::string threads : {"-t 1", "-t 4 --traverse_param 20000/200"}) {
        SCOPED_TRACE(threads);
        const std::string folder = threads == "-t 1" ? "multi1" : "multi4";
        const Outcome r = driver(folder, threads + " -r " + quote(in.fasta) + " -i " + quote(in.bam) +
                                             " --algo ReadWriter --cram_write_options "
                                             "multi_ref_per_slice=1,reads_per_slice=100 out.cram");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = data.dir.file(folder + "/out.cram");
        const std::vector<int> refs = containerReferences(out);
        EXPECT_GT(refs.size(), 4u);
        EXPECT_EQ(std::count(refs.begin(), refs.end(), -2), std::ptrdiff_t(refs.size()));

        const std::string copy = data.dir.file(folder + "/copy.cram");
        std::filesystem::copy_file(out, copy, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(run("samtools index " + quote(copy)), 0);
        EXPECT_EQ(checkedCapture("gzip -dc " + quote(out + ".crai")),
                  checkedCapture("gzip -dc " + quote(copy + ".crai")));

        std::mt19937 rng(17);
        std::string regions;
        for (int i = 0; i < 40; ++i) {
            const cramhandletest::GeneratedContig& c =
                cramhandletest::generatedContigs()[rng() % cramhandletest::generatedContigs().size()];
            const int beg = 1 + int(rng() % unsigned(c.length));
            regions += std::string(" ") + c.name + ":" + std::to_string(beg) + "-" +
                       std::to_string(beg + 1 + int(rng() % 3000u));
        }
        regions += " '*'";
        EXPECT_TRUE(sameRecords(view("-T " + quote(in.fasta) + " " + quote(out) + regions),
                                view(quote(in.bam) + regions)));
        const std::vector<std::string> want = view(quote(in.bam));
        for (const char* craiFirst : {"1", "0"}) {
            SCOPED_TRACE(craiFirst);
            EXPECT_TRUE(sameRecords(ourView(folder + "-back" + craiFirst, out, in.fasta, "--traverse_param 5000/500",
                                            std::string("cram_index_crai_first=") + craiFirst),
                                    want));
        }
    }
}

TEST(DriverCramOutput, RefusedOptionsAndFailingWrites) {
    REQUIRE_DATA();
    const CramOutputData& data = CramOutputData::get();
    const TaggedData& tagged = TaggedData::get();
    ASSERT_TRUE(tagged.ok) << "generating the tagged inputs failed";
    // Records CRAM readers could not give back: nothing of the run is kept.
    auto unstorable = [&](const Input& in) {
        return "-r " + quote(in.fasta) + " -i " + quote(in.bam) + " --algo ReadWriter out.bam --algo ReadWriter out.cram";
    };
    const std::string io = " -i " + quote(data.generated.bam) + " --algo ReadWriter ";
    const std::string withRef = "-r " + quote(data.generated.fasta) + io;
    struct Case {
        std::string args;
        std::string err;  // a part of standard error
        std::string err2 = "";
        int status = 0;  // 1: refused before the run starts; 0: any failure
    };
    // A write option's value outside what the option means is refused while
    // the options are read, naming it: exit status 1, before the run starts.
    auto refusedValue = [&](const std::string& options, const std::string& err) {
        return Case{withRef + "--cram_write_options " + options + " out.cram", "cram_write_options: " + err, "", 1};
    };
    const std::vector<Case> cases = {
        {withRef + "--output_format sam out.cram", "ReadWriter: Invalid output_format sam"},
        {withRef + "--bam_compression x out.cram", "out.cram: Invalid bam_compression value x"},
        refusedValue("bases_per_container=lots", "Invalid bases_per_container value lots"),
        {withRef + "--cram_write_options colour=blue out.cram", "cram_write_options: Unknown option keys: colour",
         "supported cram write options as key/value pairs"},
        refusedValue("compressor=gzip2", "Invalid compressor value gzip2"),
        refusedValue("compressor=rans++", "Invalid compressor value rans++"),
        refusedValue("version=2.5", "Invalid version value 2.5"),
        refusedValue("version=1.0", "Invalid version value 1.0"),
        refusedValue("version=2.1.1", "Invalid version value 2.1.1"),
        refusedValue("compression_level=12", "Invalid compression_level value 12"),
        refusedValue("embed_ref=1,no_ref=1", "Invalid embed_ref value 1: no_ref leaves nothing to embed"),
        refusedValue("embed_ref=-1", "Invalid embed_ref value -1"),
        refusedValue("no_ref=2", "Invalid no_ref value 2"),
        refusedValue("multi_ref_per_slice=2", "Invalid multi_ref_per_slice value 2"),
        refusedValue("reads_per_slice=0", "Invalid reads_per_slice value 0"),
        refusedValue("slices_per_container=-1", "Invalid slices_per_container value -1"),
        {withRef + "--cram_write_options output_index_file=x.idx out.cram", "Invalid cram index file name x.idx"},
        {io + "out.cram", "CramWriter: cram output requires reference"},
        {withRef + "--output_format cram --cram_write_options output_index_file= /dev/full",
         "Failed to write to cram file /dev/full: No space left on device"},
        {unstorable(tagged.deletionPastEnd),
         "Error: Failed to write to cram file out.cram: read x2 has a deletion past the end of its reference and "
         "lacks MD or NM, without which CRAM readers cannot decode it"},
        {unstorable(tagged.noCigar),
         "Error: Failed to write to cram file out.cram: read m1 is mapped but has no CIGAR, which CRAM readers give "
         "back unmapped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = driver("errors", "-t 2 " + c.args);
        EXPECT_NE(r.status, 0);
        if (c.status != 0) {
            EXPECT_EQ(r.status, c.status);
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (!c.err2.empty()) {
            EXPECT_NE(r.err.find(c.err2), std::string::npos) << r.err;
        }
        // Nothing is left behind under the output's names.
        for (const char* name : {"out.cram", "out.cram.crai", "out.cram.bai", "out.bam"}) {
            EXPECT_FALSE(std::filesystem::exists(data.dir.file(std::string("errors/") + name))) << name;
        }
    }
}

}  // namespace
}  // namespace plx
