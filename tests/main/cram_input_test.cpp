// The driver reading a CRAM input: ReadWriter writes the records of the BAM
// the CRAM was made from (MD and NM, which CRAM reading adds, aside), and
// the records samtools reads from its CRAMs (template lengths it leaves to
// be computed, reads past a contig's end, MD and NM over reference N, an
// embedded consensus, more CIGAR operations than BAM's n_cigar holds); a
// CRAM input without a reference is refused before anything is read, and
// inputs it cannot read end the run with the reason as its last line.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "readdata/cramhandle/cramhandle_fixtures.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using namespace testsupport;

TEST(DriverCramInput, ReadWriterWritesTheSourceRecords) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const cramhandletest::GeneratedCram made = cramhandletest::generateCram(dir, "3.0");
    ASSERT_FALSE(made.cram.empty()) << "samtools could not make the CRAM";
    // The driver wants a read group: the source gets one, then its CRAM.
    const std::string bam = dir.file("rg.bam"), cram = dir.file("rg.cram");
    ASSERT_EQ(run(cramtest::offlineSamtoolsEnv(dir) + "samtools addreplacerg -r 'ID:g1\tSM:s1' -o " + quote(bam) +
                  " " + quote(made.bam) + " && samtools view -C -T " + quote(made.fasta) +
                  " --output-fmt-option seqs_per_slice=300 -o " + quote(cram) + " " + quote(bam) +
                  " && samtools index " + quote(cram)),
              0);
    const std::string out = dir.file("out.bam");
    const std::string err = dir.file("stderr.txt");
    int status = -1;
    capture("cd " + quote(dir.path) + " && " + quote(DRIVER) + " -t 8 -r " + quote(made.fasta) + " -i " +
                quote(cram) + " --algo ReadWriter " + quote(out) + " 2>" + quote(err),
            &status);
    ASSERT_EQ(status, 0) << readFile(err);
    auto view = [&](const std::string& bam) {
        std::vector<std::string> out;
        for (const std::string& l : lines(checkedCapture("samtools view " + quote(bam)))) {
            out.push_back(cramtest::normaliseSamLine(l, {"MD", "NM"}));
        }
        return out;
    };
    const std::vector<std::string> ours = view(out), want = view(bam);
    EXPECT_EQ(ours.size(), want.size());
    EXPECT_TRUE(ours == want) << cramhandletest::firstDifference(ours, want);

    capture("cd " + quote(dir.path) + " && " + quote(DRIVER) + " -t 8 -i " + quote(cram) +
                " --algo ReadWriter nothing.bam 2>" + quote(err),
            &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(readFile(err).find("cram input needs reference"), std::string::npos) << readFile(err);
}

// The pieces of text between separators.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string f; std::getline(in, f, separator);) out.push_back(f);
    return out;
}

std::string randomBases(std::mt19937& rng, int n) {
    std::string s(size_t(n), 'A');
    for (char& c : s) c = "ACGT"[rng() & 3];
    return s;
}

// SAM text (with its header) of records on a seeded two-contig reference,
// made into a sorted BAM, and the CRAMs samtools writes of it.
class SamtoolsCrams {
  public:
    explicit SamtoolsCrams(int chr1Length = 5000) : env(cramtest::offlineSamtoolsEnv(dir)), chr1Length(chr1Length) {}

    // A stretch of chr1 written over its random bases: 1-based start, letters.
    struct Patch {
        int pos;
        std::string letters;
    };
    // chr1 of chr1Length and chr2 of 3000 bases; the bases of chr1.
    std::string reference(std::mt19937& rng, const std::vector<Patch>& patches = {}) {
        chr1 = randomBases(rng, chr1Length);
        for (const Patch& p : patches) chr1.replace(size_t(p.pos - 1), p.letters.size(), p.letters);
        chr2 = randomBases(rng, 3000);
        fasta = dir.file("ref.fa");
        writeFile(fasta, ">chr1\n" + chr1 + "\n>chr2\n" + chr2 + "\n");
        EXPECT_EQ(run("samtools faidx " + quote(fasta)), 0);
        return chr1;
    }
    void records(const std::string& body) {
        writeFile(dir.file("in.sam"), "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" + std::to_string(chr1Length) +
                                          "\n@SQ\tSN:chr2\tLN:3000\n@RG\tID:g1\tSM:s1\n" + body);
        bam = dir.file("in.bam");
        EXPECT_EQ(run("samtools sort -o " + quote(bam) + " " + quote(dir.file("in.sam")) +
                      " 2>/dev/null && samtools index " + quote(bam)),
                  0);
    }

    // samtools' CRAM of the records under options (comma-separated), and
    // the records as samtools reads them; the driver reads the same, every
    // field and tag.
    std::vector<std::string> expectDriverReadsAsSamtools(const std::string& options) {
        const std::string cram = dir.file("in.cram");
        std::string args;
        for (const std::string& o : split(options, ',')) args += " --output-fmt-option " + o;
        if (run(env + "samtools view -C -T " + quote(fasta) + args + " -o " + quote(cram) + " " + quote(bam) +
                " && samtools index " + quote(cram)) != 0) {
            ADD_FAILURE() << "samtools could not write " << options;
            return {};
        }
        const std::vector<std::string> theirs = cramhandletest::normalisedLines(
            checkedCapture(env + "samtools view -T " + quote(fasta) + " " + quote(cram)));
        const std::string out = dir.file("out.bam"), err = dir.file("stderr.txt");
        std::filesystem::remove(out);
        int status = -1;
        capture("cd " + quote(dir.path) + " && " + env + quote(DRIVER) + " -t 2 -r " + quote(fasta) + " -i " +
                    quote(cram) + " --algo ReadWriter " + quote(out) + " 2>" + quote(err),
                &status);
        EXPECT_EQ(status, 0) << readFile(err);
        const std::vector<std::string> ours =
            cramhandletest::normalisedLines(checkedCapture("samtools view " + quote(out)));
        EXPECT_TRUE(ours == theirs) << cramhandletest::firstDifference(ours, theirs);
        return theirs;
    }

    // The driver's CRAM of input (a BAM or CRAM) as samtools reads it.
    std::vector<std::string> samtoolsReadsDriverCram(const std::string& input) {
        const std::string out = dir.file("out.cram"), err = dir.file("stderr.txt");
        std::filesystem::remove(out);
        int status = -1;
        capture("cd " + quote(dir.path) + " && " + env + quote(DRIVER) + " -t 2 -r " + quote(fasta) + " -i " +
                    quote(input) + " --algo ReadWriter " + quote(out) + " 2>" + quote(err),
                &status);
        EXPECT_EQ(status, 0) << readFile(err);
        return cramhandletest::normalisedLines(
            checkedCapture(env + "samtools view -T " + quote(fasta) + " " + quote(out)));
    }

    TempDir dir;
    std::string env;
    int chr1Length;
    std::string fasta, bam, chr1, chr2;
};

// Pairs whose template lengths a CRAM may leave to be computed from the
// mates, in every layout, under samtools' write options that attach mates
// (and some that do not): the driver reads each record as samtools reads
// it, and samtools the length SAM defines (leftmost to rightmost mapped
// base, positive for the leftmost segment, on a tie for the first).
TEST(DriverCramInput, TemplateLengthsAreSamtools) {
    REQUIRE_SAMTOOLS();
    SamtoolsCrams crams;
    std::mt19937 rng(92);
    crams.reference(rng);

    struct Mate {
        int flag;
        std::string contig;
        int pos;
        std::string cigar;
        int length;  // of SEQ
    };
    struct Pair {
        std::string name;
        Mate a, b;
        int tlen;  // of a; b has -tlen
    };
    const std::vector<Pair> pairs = {
        {"fr", {99, "chr1", 100, "100M", 100}, {147, "chr1", 300, "100M", 100}, 300},
        {"rf", {83, "chr1", 1000, "100M", 100}, {163, "chr1", 1200, "100M", 100}, 300},
        {"contained", {99, "chr1", 1500, "100M", 100}, {147, "chr1", 1520, "50M", 50}, 100},
        {"same-start", {147, "chr1", 2000, "60M", 60}, {99, "chr1", 2000, "100M", 100}, -100},
        {"same-span", {163, "chr1", 2100, "100M", 100}, {83, "chr1", 2100, "100M", 100}, -100},
        {"overlapping", {99, "chr1", 2500, "100M", 100}, {147, "chr1", 2550, "100M", 100}, 150},
        {"clipped", {99, "chr1", 3000, "10S90M", 100}, {147, "chr1", 3150, "90M10S", 100}, 240},
        {"clipped-rf", {83, "chr1", 3300, "5S95M", 100}, {163, "chr1", 3320, "20S80M", 100}, 100},
        {"indels", {99, "chr1", 3500, "40M5D60M", 100}, {147, "chr1", 3600, "50M10I40M", 100}, 190},
        {"two-contigs", {97, "chr1", 3800, "100M", 100}, {145, "chr2", 100, "100M", 100}, 0},
        {"mate-unmapped", {73, "chr1", 4000, "100M", 100}, {133, "chr1", 4000, "*", 100}, 0},
        {"first-unmapped", {69, "chr1", 4100, "*", 100}, {137, "chr1", 4100, "100M", 100}, 0},
    };
    auto line = [&](const std::string& name, const Mate& m, const Mate& mate, int tlen) {
        const std::string next = mate.contig == m.contig ? "=" : mate.contig;
        return name + "\t" + std::to_string(m.flag) + "\t" + m.contig + "\t" + std::to_string(m.pos) + "\t" +
               ((m.flag & 4) ? "0" : "60") + "\t" + m.cigar + "\t" + next + "\t" + std::to_string(mate.pos) + "\t" +
               std::to_string(tlen) + "\t" + randomBases(rng, m.length) + "\t" +
               std::string(size_t(m.length), 'I') + "\tRG:Z:g1\n";
    };
    // By flag, contig and position (names may be dropped): the length SAM defines.
    std::map<std::string, int> want;
    auto key = [](const std::string& flag, const std::string& contig, const std::string& pos) {
        return flag + " " + contig + ":" + pos;
    };
    std::string sam;
    for (const Pair& p : pairs) {
        sam += line(p.name, p.a, p.b, p.tlen) + line(p.name, p.b, p.a, -p.tlen);
        want[key(std::to_string(p.a.flag), p.a.contig, std::to_string(p.a.pos))] = p.tlen;
        want[key(std::to_string(p.b.flag), p.b.contig, std::to_string(p.b.pos))] = -p.tlen;
    }
    crams.records(sam);

    // Names dropped, slices of several references, no reference, an
    // embedded one, slices too small to hold both mates, and options
    // combined (xz at level 9 asks more memory of a decoder than most).
    for (const std::string options :
         {"version=3.0", "version=2.1", "lossy_names=1", "multi_seq_per_slice=1", "no_ref=1", "embed_ref=1",
          "version=2.1,lossy_names=1", "seqs_per_slice=3", "use_lzma=1,level=9,embed_ref=1",
          "version=2.1,no_ref=1,multi_seq_per_slice=1,seqs_per_slice=3,use_bzip2=1"}) {
        SCOPED_TRACE(options);
        const std::vector<std::string> theirs = crams.expectDriverReadsAsSamtools(options);
        EXPECT_EQ(theirs.size(), 2 * pairs.size());
        for (const std::string& l : theirs) {
            const std::vector<std::string> f = split(l, '\t');
            ASSERT_GT(f.size(), 8u);
            EXPECT_EQ(std::to_string(want.at(key(f[1], f[2], f[3]))), f[8]) << l;
        }
    }
}

// Reads past chr1's end, without MD and NM, whose MD and NM readers make
// from the bases there are (none past the end), and reads with a deletion
// past it that carry both: the driver reads them as samtools does.
TEST(DriverCramInput, ReadsPastTheContigEndAreSamtools) {
    REQUIRE_SAMTOOLS();
    SamtoolsCrams crams;
    std::mt19937 rng(93);
    const std::string chr1 = crams.reference(rng);
    auto line = [&](const std::string& name, int pos, const std::string& cigar, const std::string& seq,
                    const std::string& tags) {
        return name + "\t0\tchr1\t" + std::to_string(pos) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" +
               std::string(seq.size(), 'I') + "\tRG:Z:g1" + tags + "\n";
    };
    // chr1 from 1-based pos on, n bases, then random ones past its end.
    auto from = [&](int pos, int n, int past) { return chr1.substr(size_t(pos - 1), size_t(n)) + randomBases(rng, past); };
    crams.records(line("over", 4991, "20M", from(4991, 10, 10), "") +
                  line("over-clipped", 4995, "3S10M", randomBases(rng, 3) + from(4995, 6, 4), "") +
                  line("over-insertion", 4991, "10M5I10M", from(4991, 10, 15), "") +
                  line("over-skip", 4951, "40M100N60M", from(4951, 40, 60), "") +
                  line("over-mismatches", 4991, "20M", randomBases(rng, 20), "") +
                  line("deletion-at-end", 4951, "48M2D52M", from(4951, 48, 52), "") +
                  line("deletion-past-end", 4951, "49M2D51M", from(4951, 49, 51),
                       "\tMD:Z:49^" + chr1.substr(4999) + "N0\tNM:i:2") +
                  line("deletion-after-end", 4951, "60M2D40M", from(4951, 50, 50), "\tMD:Z:50\tNM:i:2"));
    for (const std::string options : {"version=3.0", "version=2.1", "no_ref=1", "embed_ref=1"}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(crams.expectDriverReadsAsSamtools(options).size(), 8u);
    }
}

// Mapped reads without reference span or bases (hard clips, zero-length
// operations), alone at one position of chr2, whose slice then covers no
// base: the driver reads them as samtools does. (samtools' 2.x files give such reads
// an MD and NM of nothing.)
TEST(DriverCramInput, ReadsWithoutReferenceSpanAreSamtools) {
    REQUIRE_SAMTOOLS();
    SamtoolsCrams crams;
    std::mt19937 rng(94);
    const std::string chr1 = crams.reference(rng);
    auto line = [](const std::string& name, int flag, const std::string& contig, int pos, const std::string& cigar,
                   const std::string& seq) {
        return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t1\t" + cigar +
               "\t*\t0\t0\t" + seq + "\t*\tRG:Z:g1\n";
    };
    crams.records(line("clips", 16, "chr1", 4, "10H", "*") + line("aligned", 0, "chr1", 101, "30M", chr1.substr(100, 30)) +
                  line("clips-zero", 16, "chr2", 4, "5H0M5H", "*") + line("zero-clip", 16, "chr2", 4, "0H", "*") +
                  line("zero-deletion", 0, "chr2", 4, "0D", "*"));
    for (const std::string options : {"version=3.0", "no_ref=1", "multi_seq_per_slice=1"}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(crams.expectDriverReadsAsSamtools(options).size(), 5u);
    }
}

// A reference with N (chr1:401-420 and 701-705), ambiguity codes
// (511-520), lower case (601-620); reads over them with N and other bases,
// clipped, with deletions, insertions and skips: MD and NM made by the
// reader are samtools' (a reference N is a difference, even under an N).
TEST(DriverCramInput, MdAndNmOverReferenceNAreSamtools) {
    REQUIRE_SAMTOOLS();
    SamtoolsCrams crams;
    std::mt19937 rng(95);
    const std::string chr1 = crams.reference(rng, {{401, std::string(20, 'N')},
                                                   {511, "RYKMSWBDHV"},
                                                   {701, std::string(5, 'N')}});
    // The reference written again with chr1:601-620 in lower case.
    std::string text = readFile(crams.fasta);
    const size_t at = text.find('\n') + 1 + 600;
    for (size_t k = at; k < at + 20; k++) text[k] = char(std::tolower(text[k]));
    writeFile(crams.fasta, text);
    ASSERT_EQ(run("rm -f " + quote(crams.fasta + ".fai") + " && samtools faidx " + quote(crams.fasta)), 0);

    auto ref = [&](int pos, int n) { return chr1.substr(size_t(pos - 1), size_t(n)); };
    auto line = [](const std::string& name, int pos, const std::string& cigar, const std::string& seq) {
        return name + "\t0\tchr1\t" + std::to_string(pos) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t*\tRG:Z:g1\n";
    };
    std::string readN = ref(101, 20);
    readN.replace(4, 5, "NNNNN");
    std::string lowerMis = ref(596, 20);
    lowerMis[7] = lowerMis[7] == 'A' ? 'C' : 'A';
    crams.records(line("read-n", 101, "20M", readN) + line("ref-n", 391, "20M", ref(391, 10) + randomBases(rng, 10)) +
                  line("both-n", 391, "20M", ref(391, 10) + std::string(10, 'N')) +
                  line("mixed-n", 391, "20M", ref(391, 10) + "NANCNGNTNN") +
                  line("code-a", 506, "20M", ref(506, 5) + std::string(10, 'A') + ref(521, 5)) +
                  line("code-same", 506, "20M", ref(506, 20)) +
                  line("code-n", 506, "20M", ref(506, 5) + std::string(10, 'N') + ref(521, 5)) +
                  line("read-code", 151, "10M", ref(151, 3) + "RYK" + ref(157, 4)) +
                  line("lower", 596, "20M", ref(596, 20)) + line("lower-mismatch", 596, "20M", lowerMis) +
                  line("lower-n", 612, "20M", std::string(20, 'N')) +
                  line("clip-n", 396, "5S15M", "NNNNN" + ref(401, 15)) +
                  line("n-clip", 386, "15M5S", ref(386, 15) + "NNNNN") +
                  line("deletion-n", 391, "8M5D12M", ref(391, 8) + std::string(12, 'N')) +
                  line("insertion-n", 396, "5M3I5M", ref(396, 5) + std::string(8, 'N')) +
                  line("skip-n", 391, "5M20N5M", ref(391, 5) + ref(416, 5)) +
                  line("short-n", 695, "20M", ref(695, 20)) +
                  line("short-n-bases", 695, "20M", ref(695, 5) + "ACGTA" + ref(706, 10)));
    for (const std::string options : {"version=3.0", "version=2.1", "embed_ref=1", "store_md=1", "store_nm=1"}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(crams.expectDriverReadsAsSamtools(options).size(), 18u);
    }
}

// samtools' CRAMs with the consensus of their reads embedded as the
// reference (embed_ref=2): records that had no MD or NM, some of either
// (samtools marks which in a cF tag that readers take away), a cF tag of
// the input's own, reads over N, past chr2's end and with a deletion past
// it, reads agreeing with each other but not the reference, an unmapped
// read. The driver reads them as samtools does.
TEST(DriverCramInput, EmbeddedConsensusIsSamtools) {
    REQUIRE_SAMTOOLS();
    SamtoolsCrams crams;
    std::mt19937 rng(96);
    const std::string chr1 = crams.reference(rng, {{401, std::string(20, 'N')}});
    const std::string& chr2 = crams.chr2;
    auto ref = [&](int pos, int n) { return chr1.substr(size_t(pos - 1), size_t(n)); };
    auto line = [](const std::string& name, int flag, const std::string& contig, int pos, const std::string& cigar,
                   const std::string& seq, const std::string& tags) {
        return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t60\t" + cigar +
               "\t*\t0\t0\t" + seq + "\t*\tRG:Z:g1" + tags + "\n";
    };
    // 50 bases from pos with base 11 changed: its MD and NM.
    auto changed = [&](int pos) { std::string s = ref(pos, 50); s[10] = s[10] == 'A' ? 'C' : 'A'; return s; };
    auto md = [&](int pos) { return "\tMD:Z:10" + ref(pos + 10, 1) + "39"; };
    const std::string nm = "\tNM:i:1";
    crams.records(line("equal", 0, "chr1", 1001, "50M", ref(1001, 50), "") +
                  line("md-nm", 0, "chr1", 1101, "50M", changed(1101), md(1101) + nm) +
                  line("md", 0, "chr1", 1201, "50M", changed(1201), md(1201)) +
                  line("nm", 0, "chr1", 1301, "50M", changed(1301), nm) +
                  line("own-cf", 0, "chr1", 1401, "50M", changed(1401), md(1401) + nm + "\tcF:i:1") +
                  line("own-cf-text", 0, "chr1", 1451, "50M", changed(1451), "\tcF:Z:kept") +
                  line("alt1", 0, "chr1", 1501, "50M", changed(1501), md(1501) + nm) +
                  line("alt2", 16, "chr1", 1501, "50M", changed(1501), "") +
                  line("over-n", 0, "chr1", 391, "20M", ref(391, 10) + std::string(10, 'N'), "") +
                  line("past-end", 0, "chr2", 2991, "20M", chr2.substr(2990) + randomBases(rng, 10), "") +
                  line("past-end-n", 0, "chr2", 2991, "20M", chr2.substr(2990) + std::string(10, 'N'), "") +
                  line("deletion-past-end", 0, "chr2", 2971, "30M5D", chr2.substr(2970), "") +
                  line("unmapped", 4, "*", 0, "*", randomBases(rng, 30), ""));
    for (const std::string options : {"embed_ref=2", "embed_ref=2,version=2.1", "embed_ref=2,bases_per_slice=100",
                                      "embed_ref=2,seqs_per_slice=3"}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(crams.expectDriverReadsAsSamtools(options).size(), 13u);
    }
}

// A read of 65,536 CIGAR operations (one more than BAM's n_cigar holds),
// one of 65,535, and one of 65,536 without SEQ: the driver reads samtools'
// CRAMs of them as samtools does (in BAM, the operations go to CG), and
// samtools reads the driver's CRAMs, of samtools' CRAM and of the BAM, as
// it reads its own.
TEST(DriverCramInput, ReadsOfManyCigarOperationsAreSamtools) {
    REQUIRE_SAMTOOLS();
    SamtoolsCrams crams(70000);
    std::mt19937 rng(97);
    const std::string chr1 = crams.reference(rng);
    std::string cigar, limit, bases;
    for (int k = 0; k < 32767; k++) {
        cigar += "1M1D";
        bases += chr1[size_t(2 * k)];
    }
    bases += chr1[2 * 32767];
    limit = cigar + "1M";
    cigar += "1M1I";
    auto line = [](const std::string& name, int pos, const std::string& cigar, const std::string& seq) {
        return name + "\t0\tchr1\t" + std::to_string(pos) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t*\tRG:Z:g1\n";
    };
    crams.records(line("ops-65536", 1, cigar, bases + "A") + line("ops-65535", 2, limit, bases) +
                  line("no-seq", 3, cigar, "*"));
    auto same = [](const std::vector<std::string>& ours, const std::vector<std::string>& want) {
        if (ours == want) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << cramhandletest::firstDifference(ours, want);
    };
    std::vector<std::string> theirs;
    for (const std::string options : {"version=2.1", "version=3.0"}) {
        SCOPED_TRACE(options);
        theirs = crams.expectDriverReadsAsSamtools(options);
        EXPECT_EQ(theirs.size(), 3u);
        EXPECT_TRUE(same(crams.samtoolsReadsDriverCram(crams.dir.file("in.cram")), theirs));
    }
    // The driver writes 3.0: its CRAM of the BAM against samtools' 3.0 one
    // (2.x has no form for a record without SEQ).
    EXPECT_TRUE(same(crams.samtoolsReadsDriverCram(crams.bam), theirs));
}

// A CRAM 3.1 file whose blocks use a codec of 3.1, a CRAM read with a
// reference other than the one it was written with, indexes that do not
// describe their file and a file cut short: the run ends with one line
// naming the file (and the index) and the reason, not with a damaged file
// or with records left out.
TEST(DriverCramInput, UnreadableInputsEndWithTheirReason) {
    REQUIRE_SAMTOOLS();
    TempDir dir;
    const cramhandletest::GeneratedCram made = cramhandletest::generateCram(dir, "3.0", 2000);
    ASSERT_FALSE(made.cram.empty()) << "samtools could not make the CRAM";
    const std::string env = cramtest::offlineSamtoolsEnv(dir);
    const std::string bam = dir.file("rg.bam"), v30 = dir.file("v30.cram"), v31 = dir.file("v31.cram");
    ASSERT_EQ(run(env + "samtools addreplacerg -r 'ID:g1\tSM:s1' -o " + quote(bam) + " " + quote(made.bam) +
                  " && samtools view -C -T " + quote(made.fasta) + " -o " + quote(v30) + " " + quote(bam) +
                  " && samtools index " + quote(v30) + " && samtools view -C -T " + quote(made.fasta) +
                  " --output-fmt-option version=3.1 -o " + quote(v31) + " " + quote(bam) +
                  " 2>/dev/null && samtools index " + quote(v31)),
              0);
    // One base of ctg1 changed where its reads lie.
    std::string fasta = readFile(made.fasta);
    const size_t base = fasta.find('\n') + 1 + 61 * 10;
    fasta[base] = fasta[base] == 'A' ? 'C' : 'A';
    const std::string changed = dir.file("changed.fa");
    writeFile(changed, fasta);
    ASSERT_EQ(run("samtools faidx " + quote(changed)), 0);

    // Indexes that do not describe their file: an empty .crai, one cut to
    // its first 3 lines, one whose offsets point past the file, a .bai of
    // another file; and a CRAM cut short with an empty .crai.
    const std::string whole = readFile(v30);
    const std::string crai = v30 + ".crai";
    // bytes as name, with the output of command as its index (suffix).
    auto copy = [&](const std::string& name, const std::string& bytes, const std::string& command,
                    const std::string& suffix = ".crai") {
        const std::string path = dir.file(name);
        writeFile(path, bytes);
        EXPECT_EQ(run(command + " >" + quote(path + suffix)), 0);
        return path;
    };
    const std::string empty = copy("empty.cram", whole, "printf '' | gzip");
    const std::string three = copy("three.cram", whole, "gzip -dc " + quote(crai) + " | head -3 | gzip");
    ASSERT_GT(lines(checkedCapture("gzip -dc " + quote(crai))).size(), 3u);
    const std::string past = copy("past.cram", whole,
                                  "gzip -dc " + quote(crai) + " | awk 'BEGIN {OFS=\"\\t\"} {$4 += " +
                                      std::to_string(whole.size()) + "; print}' | gzip");
    const std::string cut = copy("cut.cram", whole.substr(0, whole.size() / 2), "printf '' | gzip");
    // Half the reads in another file, whose offsets all fall inside this one.
    const std::string other = dir.file("other.cram"), half = dir.file("half.bam");
    ASSERT_EQ(run("samtools view -b -s 7.5 -o " + quote(half) + " " + quote(bam) + " && samtools index " + quote(half) +
                  " && cd " + quote(dir.path) + " && " + quote(DRIVER) + " -r " + quote(made.fasta) + " -i " +
                  quote(half) + " --algo ReadWriter --cram_write_options reads_per_slice=50 " + quote(other) +
                  " >/dev/null 2>&1"),
              0);
    ASSERT_LT(std::filesystem::file_size(other), whole.size());
    const std::string staleBai = copy("stalebai.cram", whole, "cat " + quote(other + ".bai"), ".bai");

    struct Case {
        std::string what;
        std::string cram;
        std::string fasta;
        std::string begins;  // the last line of standard error
        std::string ends;
    };
    auto notDescribed = [](const std::string& cram, const std::string& index, const std::string& reason) {
        return "Error: Index file " + cram + index + " does not describe " + cram + ": " + reason;
    };
    const std::vector<Case> cases = {
        {"CRAM 3.1 codec", v31, made.fasta,
         "Error: CRAM file " + v31 + " uses a CRAM 3.1 codec (block compression method ",
         "), which this system does not read"},
        {"another reference", v30, changed, "Error: CRAM file " + v30 + ": md5sum reference mismatch for ctg1:",
         ": the reference is not the one the file was written with"},
        {"empty .crai", empty, made.fasta,
         notDescribed(empty, ".crai", "it lacks the slice at container offset "), ""},
        {".crai cut to 3 lines", three, made.fasta,
         notDescribed(three, ".crai", "it lacks the slice at container offset "), ""},
        {".crai past the file", past, made.fasta, notDescribed(past, ".crai", "it names container offset "),
         ", past the end of the file (" + std::to_string(whole.size()) + " bytes)"},
        {".bai of another file", staleBai, made.fasta,
         notDescribed(staleBai, ".bai", "it addresses slice "), ", where the file has no slice"},
        {"cut short, empty .crai", cut, made.fasta,
         "Error: CRAM file " + cut + " has no end-of-file marker: it was cut short", "cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = dir.file("stderr.txt");
        int status = -1;
        capture("cd " + quote(dir.path) + " && " + quote(DRIVER) + " -t 4 -r " + quote(c.fasta) + " -i " +
                    quote(c.cram) + " --algo ReadWriter out.bam 2>" + quote(err),
                &status);
        EXPECT_NE(status, 0);
        const std::string text = readFile(err);
        const std::vector<std::string> printed = lines(text);
        ASSERT_FALSE(printed.empty());
        const std::string& last = printed.back();
        EXPECT_EQ(last.rfind(c.begins, 0), 0u) << text;
        EXPECT_TRUE(last.size() >= c.ends.size() && last.compare(last.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
            << text;
        for (const char* damage : {"corrupted or truncated", "failed to decode slice", "Unsupported CRAM block"}) {
            EXPECT_EQ(text.find(damage), std::string::npos) << text;
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.bam")));
    }
}


// CRAMs that region reads would lose reads of at exit 0, where samtools
// reads every one from the whole file (as each case checks): a slice said
// to be sorted whose reads are not, a reference coming back after another
// (one read a slice), the containers of two references swapped (the file
// reindexed by samtools), and a 2.1 container whose header's reference id
// has one bit flipped (with the old and with a rebuilt .crai). Whatever the
// threads and shards, the run ends with no output and a last line naming
// the file and the read or the container: status 1 when opening the input
// finds it, 255 when a walker meets it. The same reads in order read as
// samtools reads them.
TEST(DriverCramInput, InputsThatWouldLoseReadsAreRefused) {
    REQUIRE_SAMTOOLS();
    SamtoolsCrams crams(8000);
    std::mt19937 rng(98);
    const std::string chr1 = crams.reference(rng);
    // samtools' CRAM of 50-base reads at the places given, as they stand,
    // under a header that says they are sorted, with samtools' .crai.
    auto cramOf = [&](const std::string& name, const std::vector<std::pair<std::string, int>>& reads,
                      const std::string& options) {
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:8000\n@SQ\tSN:chr2\tLN:3000\n"
                          "@RG\tID:g1\tSM:s1\n";
        for (size_t k = 0; k < reads.size(); ++k) {
            const auto& [contig, pos] = reads[k];
            const std::string& bases = contig == "chr1" ? chr1 : crams.chr2;
            sam += "r" + std::to_string(k) + "\t0\t" + contig + "\t" + std::to_string(pos) + "\t60\t50M\t*\t0\t0\t" +
                   bases.substr(size_t(pos - 1), 50) + "\t*\tRG:Z:g1\n";
        }
        writeFile(crams.dir.file(name + ".sam"), sam);
        const std::string cram = crams.dir.file(name + ".cram");
        std::string args;
        for (const std::string& o : split(options, ',')) args += " --output-fmt-option " + o;
        EXPECT_EQ(run(crams.env + "samtools view -C -T " + quote(crams.fasta) + args + " -o " + quote(cram) + " " +
                      quote(crams.dir.file(name + ".sam")) + " && samtools index " + quote(cram)),
                  0);
        return cram;
    };
    // Six containers of chr1 (four reads each), one of chr2.
    std::vector<std::pair<std::string, int>> sorted;
    for (int k = 0; k < 24; ++k) sorted.emplace_back("chr1", 101 + 300 * k);
    for (int k = 0; k < 4; ++k) sorted.emplace_back("chr2", 101 + 300 * k);
    const std::string oneRef = "seqs_per_slice=4,multi_seq_per_slice=0";

    const std::string inSlice = cramOf("in-slice", {{"chr1", 4079}, {"chr1", 32}, {"chr1", 7596}}, "");
    // samtools writes the read that comes back in a slice of several
    // references: its .crai line places it.
    const std::string back =
        cramOf("back", {{"chr1", 14}, {"chr1", 15}, {"chr2", 17}, {"chr1", 2400}}, "seqs_per_slice=1");
    const cramtest::ContainerAt fourth = cramtest::containerPlaces(back).at(3);
    const std::string swapped = cramOf("swapped", sorted, oneRef);
    writeFile(swapped, cramtest::swapContainers(swapped, 5, 6));
    ASSERT_EQ(run("samtools index " + quote(swapped)), 0);
    const cramtest::ContainerAt moved = cramtest::containerPlaces(swapped).at(6);  // chr1 from 6101
    const std::string damaged = cramOf("damaged", sorted, oneRef + ",version=2.1");
    const cramtest::ContainerAt second = cramtest::containerPlaces(damaged).at(1);  // chr1:1301-2250
    std::string bytes = readFile(damaged);
    char& refId = bytes[size_t(second.offset + cramtest::kContainerRefIdByte)];
    ASSERT_EQ(refId, 0);
    refId ^= 1;  // chr1 becomes chr2
    writeFile(damaged, bytes);
    const std::string rebuilt = crams.dir.file("rebuilt.cram");
    writeFile(rebuilt, bytes);
    ASSERT_EQ(run("samtools index " + quote(rebuilt)), 0);
    const std::string inOrder = cramOf("in-order", sorted, "seqs_per_slice=4");

    const std::string unsorted = " is not sorted by coordinate, as its header says: ";
    auto sliceAfter = [&](const cramtest::ContainerAt& c, const std::string& at, const std::string& after) {
        return unsorted + "the slice at container offset " + std::to_string(c.offset) + ", slice offset " +
               std::to_string(c.landmarks.at(0)) + " (" + at + ") comes after one at " + after;
    };
    const std::string misplaced = " is damaged: the header of the container at byte offset " +
                                  std::to_string(second.offset) +
                                  " gives chr2:1301-2250, but its slice at slice offset " +
                                  std::to_string(second.landmarks.at(0)) + " holds chr1:1301-2250";
    struct Case {
        std::string what, cram;
        std::string refused;  // follows "Error: CRAM file <cram>"; empty: read as samtools reads it
        int status;
        size_t reads;  // samtools reads them all
    };
    const std::vector<Case> cases = {
        {"a slice's reads out of order", inSlice, unsorted + "read r1 at chr1:32 comes after chr1:4079", 255, 3},
        {"a reference coming back", back, sliceAfter(fourth, "chr1:2400", "chr2:17"), 1, 4},
        {"containers swapped", swapped, sliceAfter(moved, "chr1:6101", "chr2:101"), 1, 28},
        {"a container naming another reference", damaged, misplaced, 1, 28},
        {"the same, its .crai rebuilt", rebuilt, misplaced, 1, 28},
        {"in order", inOrder, "", 0, 28},
    };
    const std::vector<std::string> runs = {"-t 1", "-t 4", "-t 4 --shard chr1:1-4000", "-t 2 --shard chr1:4001-8000"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> theirs = cramhandletest::normalisedLines(
            checkedCapture(crams.env + "samtools view -T " + quote(crams.fasta) + " " + quote(c.cram)));
        EXPECT_EQ(theirs.size(), c.reads);
        for (const std::string& options : runs) {
            SCOPED_TRACE(options);
            const std::string out = crams.dir.file("out.bam"), err = crams.dir.file("stderr.txt");
            std::filesystem::remove(out);
            int status = -1;
            capture("cd " + quote(crams.dir.path) + " && " + crams.env + quote(DRIVER) + " " + options + " -r " +
                        quote(crams.fasta) + " -i " + quote(c.cram) + " --algo ReadWriter " + quote(out) + " 2>" +
                        quote(err),
                    &status);
            EXPECT_EQ(status, c.status) << readFile(err);
            if (c.refused.empty()) {
                if (options.find("--shard") != std::string::npos) continue;
                const std::vector<std::string> ours =
                    cramhandletest::normalisedLines(checkedCapture("samtools view " + quote(out)));
                EXPECT_TRUE(ours == theirs) << cramhandletest::firstDifference(ours, theirs);
                continue;
            }
            const std::vector<std::string> printed = lines(readFile(err));
            ASSERT_FALSE(printed.empty());
            EXPECT_EQ(printed.back(), "Error: CRAM file " + c.cram + c.refused);
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
}

}  // namespace
}  // namespace plx
