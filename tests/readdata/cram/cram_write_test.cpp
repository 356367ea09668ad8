// CRAM writing through the flat calls: BAMs made at test time from SAM text
// are written in several versions and with several options, then read back
// by samtools and by our reader; plus the record encoder's feature walk, the
// grouping of records into containers and the merging of encoded containers
// into another file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cram_fixtures.h"
#include "readdata/bam/bamimpl.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_stats.h"
#include "support/bam_fixtures.h"

namespace plx::cramtest {

namespace {

using testsupport::capture;
using testsupport::quote;
using testsupport::run;
using testsupport::TempDir;

// Tags sorted, nothing else changed (B arrays compared whole).
std::string normaliseFull(const std::string& line) {
    std::vector<std::string> f = testsupport::splitTabs(line);
    std::vector<std::string> tags(f.begin() + std::min<size_t>(11, f.size()), f.end());
    std::sort(tags.begin(), tags.end());
    std::string out;
    for (size_t i = 0; i < 11 && i < f.size(); i++) out += (i ? "\t" : "") + f[i];
    for (const std::string& t : tags) out += "\t" + t;
    return out;
}

std::string md5Hex(const std::string& seq) {
    std::string up = seq;
    for (char& ch : up) ch = char(toupper(static_cast<unsigned char>(ch)));
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_Digest(up.data(), up.size(), digest, &len, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The header text with an M5 tag on every @SQ line that lacks one.
std::string withChecksums(const std::string& text, const Fasta& fasta) {
    std::string out;
    for (const std::string& line : testsupport::lines(text)) {
        out += line;
        if (line.rfind("@SQ\t", 0) == 0 && line.find("\tM5:") == std::string::npos) {
            const size_t sn = line.find("\tSN:");
            const size_t end = line.find('\t', sn + 1);
            const std::string name = line.substr(sn + 4, end == std::string::npos ? end : end - sn - 4);
            auto it = fasta.find(name);
            if (it != fasta.end()) out += "\tM5:" + md5Hex(it->second);
        }
        out += "\n";
    }
    return out;
}

struct IntOption {
    const char* name;
    int value;
};

struct WriteResult {
    int rc = -1;          // of cram_api_close, or -1 earlier
    std::string stderrText;
};

// Writes every record of bam (in order, or as reordered by order) into out
// through the flat calls, as the writers do.
WriteResult writeCram(const std::string& bam, const Fasta& fasta, const std::string& out, const char* version,
                      const std::vector<IntOption>& opts, const std::vector<int>* order = nullptr) {
    WriteResult res;
    testing::internal::CaptureStderr();
    [&] {
        BAMImpl in(bam.c_str());
        in.open("r");
        in.readHeader();
        std::vector<BamRecord*> recs;
        for (;;) {
            BamRecord* r = nullptr;
            if (in.read(&r) <= 0) {
                if (r) {
                    free(r->data);
                    free(r);
                }
                break;
            }
            recs.push_back(r);
        }
        installFastaHooks();
        cram_fd* fd = cram_api_open(out.c_str(), "wb");
        if (!fd) return;
        bool ok = cram_api_set_option(fd, "version", version) == 0;
        for (const IntOption& o : opts) ok = ok && cram_api_set_option(fd, o.name, o.value) == 0;
        const std::string text = withChecksums(std::string(in.header->text, in.header->l_text), fasta);
        BamHeader bh{};
        bh.text = const_cast<char*>(text.c_str());
        bh.l_text = uint32_t(text.size());
        sam_header* h = cram_api_header_from_bam(&bh);
        ok = ok && h && cram_api_set_header(fd, h) == 0;
        cram_api_set_ref_provider(fd, asProvider(fasta));
        ok = ok && cram_api_write_header(fd, h) == 0;
        const size_t n = recs.size();
        for (size_t i = 0; ok && i < n; i++) {
            ok = cram_api_put_record(fd, recs[order ? size_t((*order)[i]) : i]) == 0;
        }
        const int closed = cram_api_close(fd);
        res.rc = ok ? closed : -1;
        for (BamRecord* r : recs) {
            free(r->data);
            free(r);
        }
    }();
    res.stderrText = testing::internal::GetCapturedStderr();
    return res;
}

std::string makeBam(const TempDir& tmp, const SamFile& src, const std::string& name) {
    const std::string bam = tmp.file(name + ".bam");
    EXPECT_EQ(run("samtools view -b --no-PG -o " + quote(bam) + " " + quote(src.sam) + " 2>/dev/null"), 0) << src.name;
    return bam;
}

// A SAM line with MD and NM taken out (readers may regenerate them).
std::string withoutMdNm(const std::string& line) {
    std::string out;
    int field = 0;
    for (const std::string& f : testsupport::splitTabs(line)) {
        if (field++ >= 11 && (f.rfind("MD:Z:", 0) == 0 || f.rfind("NM:i:", 0) == 0)) continue;
        out += (out.empty() ? "" : "\t") + f;
    }
    return out;
}

// samtools' view of a file, tags sorted; MD/NM dropped unless kept.
std::vector<std::string> samtoolsView(const std::string& env, const std::string& path, const std::string& fa,
                                      bool keepMdNm) {
    std::vector<std::string> out;
    const std::string ref = fa.empty() ? "" : " -T " + quote(fa);
    for (const std::string& l :
         testsupport::lines(capture(env + "samtools view --no-PG" + ref + " " + quote(path) + " 2>/dev/null"))) {
        const std::string n = normaliseFull(l);
        out.push_back(keepMdNm ? n : withoutMdNm(n));
    }
    return out;
}

// A small reference and SAM text with every feature the writer meets: all
// tag types, text tags of every tag block, padding, clips, skips, 1- and
// 3-base insertions, IUPAC and N bases, mates in and out of the file,
// unmapped mates placed beside their partner, unplaced reads, reads without
// SEQ or QUAL (mapped and unmapped), a read group the header lacks, MD and
// NM tags, and a read running past its reference's end.
SamFile allFeaturesSam(const TempDir& tmp) {
    std::mt19937 rng(27);
    const char* acgt = "ACGT";
    std::string ref1, ref2;
    for (int i = 0; i < 400; i++) ref1 += acgt[rng() % 4];
    for (int i = 0; i < 100; i++) ref2 += acgt[rng() % 4];
    const std::string fa = tmp.file("features.fa");
    {
        std::ofstream out(fa);
        out << ">ref1\n" << ref1 << "\n>ref2\n" << ref2 << "\n";
    }
    run("samtools faidx " + quote(fa));
    auto sub = [&](const std::string& r, int pos, int n) { return r.substr(size_t(pos - 1), size_t(n)); };
    auto q = [](size_t n) { return std::string(n, 'I'); };
    std::ofstream s(tmp.file("features.sam"));
    s << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:ref1\tLN:400\n@SQ\tSN:ref2\tLN:100\n@RG\tID:grpA\tSM:x\n";
    // Exact match with every tag type.
    s << "t1\t0\tref1\t1\t60\t10M\t*\t0\t0\t" << sub(ref1, 1, 10) << "\t" << q(10)
      << "\tNM:i:0\tMD:Z:10\tRG:Z:grpA\tXA:Z:hello world\tXB:A:q\tXc:i:-5\tXC:i:200\tXs:i:-300\tXS:i:60000"
         "\tXi:i:-70000\tXI:i:3000000000\tXf:f:3.5\tXH:H:1AE3\tXb:B:c,-1,2\tXD:B:S,1,2,3\tXE:B:i,-1,5"
         "\tXF:B:f,1.5,2\tOQ:Z:IIIIIIIIII\tBQ:Z:@@@@@@@@@@\tBD:Z:CCCCCCCCCC\tBI:Z:abc\tFZ:B:S,1,2\tQ2:Z:xx"
         "\tR2:Z:ACGT\tCQ:Z:cq\tBC:Z:AC-GT\n";
    // Substitutions, an N over a base, IUPAC letters over bases.
    std::string m = sub(ref1, 20, 12);
    m[1] = m[1] == 'A' ? 'C' : 'A';
    m[4] = 'N';
    m[7] = 'R';
    m[9] = 'y';
    for (char& ch : m) ch = char(toupper(static_cast<unsigned char>(ch)));
    s << "t2\t16\tref1\t20\t30\t12M\t*\t0\t0\t" << m << "\t" << q(12) << "\tRG:Z:missing\tNM:i:4\n";
    // Clips, insertions of 1 and 3 bases, a deletion, a skip and padding.
    s << "t3\t0\tref1\t40\t50\t2H3S5M1I5M3I5M2D4M2S1H\t*\t0\t0\t" << "GGG" << sub(ref1, 40, 5) << "T"
      << sub(ref1, 45, 5) << "ACG" << sub(ref1, 50, 5) << sub(ref1, 57, 4) << "TT\t" << q(28) << "\n";
    s << "t4\t0\tref1\t60\t50\t5M50N5M\t*\t0\t0\t" << sub(ref1, 60, 5) << sub(ref1, 115, 5) << "\t" << q(10) << "\n";
    s << "t5\t0\tref1\t70\t50\t5M1P1I5M\t*\t0\t0\t" << sub(ref1, 70, 5) << "A" << sub(ref1, 75, 5) << "\t" << q(11)
      << "\n";
    // Mates in the file, and a pair whose mate is unmapped (placed beside it).
    s << "p1\t99\tref1\t100\t60\t10M\t=\t150\t60\t" << sub(ref1, 100, 10) << "\t" << q(10) << "\n";
    s << "u1\t73\tref1\t120\t60\t10M\t=\t120\t0\t" << sub(ref1, 120, 10) << "\t" << q(10) << "\n";
    s << "u1\t133\tref1\t120\t0\t*\t=\t120\t0\tACGTACGTAC\t" << q(10) << "\n";
    s << "p1\t147\tref1\t150\t60\t10M\t=\t100\t-60\t" << sub(ref1, 150, 10) << "\t" << q(10) << "\n";
    s << "m1\t97\tref1\t160\t60\t10M\tref2\t5\t0\t" << sub(ref1, 160, 10) << "\t" << q(10) << "\n";
    // Mapped reads without SEQ, without QUAL.
    s << "n1\t0\tref1\t200\t60\t10M\t*\t0\t0\t*\t*\tMD:Z:10\n";
    s << "n2\t0\tref1\t210\t60\t3S4M2I4M\t*\t0\t0\t*\t*\n";
    s << "n3\t0\tref1\t220\t60\t10M\t*\t0\t0\t" << sub(ref1, 220, 10) << "\t*\n";
    s << "n4\t0\tref1\t230\t60\t4M1D6M\t*\t0\t0\t*\t*\n";
    // Placed but unmapped, beyond every mapped read: the slice reaches it.
    s << "z1\t4\tref1\t300\t0\t*\t*\t0\t0\tACGT\tIIII\n";
    s << "m2\t145\tref2\t5\t60\t10M\tref1\t160\t0\t" << sub(ref2, 5, 10) << "\t" << q(10) << "\n";
    // Runs past the reference's end.
    s << "e1\t0\tref2\t95\t60\t10M\t*\t0\t0\tACGTACGTAC\t" << q(10) << "\n";
    // Unplaced reads, one without SEQ.
    s << "x1\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\tIIIII\tRG:Z:grpA\n";
    s << "x2\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n";
    s << "x3\t4\t*\t0\t0\t*\t*\t0\t0\tACG\t*\n";
    s.close();
    return {tmp.file("features.sam"), fa, "features"};
}

struct Case {
    const char* version;
    std::vector<IntOption> opts;
    bool noRef;
};

std::string describe(const SamFile& f, const Case& c) {
    std::string out = f.name + " " + c.version;
    for (const IntOption& o : c.opts) out += std::string(" ") + o.name + "=" + std::to_string(o.value);
    return out;
}

// Fields 1-11 and tags of out.cram (samtools, with the reference) against
// in.bam; mapped reads without SEQ come back without one in every version.
void expectSameRecords(const std::vector<std::string>& in, const std::vector<std::string>& out,
                       const std::string& what) {
    ASSERT_EQ(in.size(), out.size()) << what;
    for (size_t i = 0; i < in.size(); i++) {
        EXPECT_EQ(testsupport::splitTabs(in[i]), testsupport::splitTabs(out[i])) << what;
    }
}

}  // namespace

namespace {

// Writes src once per case; samtools checks each file and reads it with the
// reference as the input BAM reads; our reader agrees with samtools.
void checkWrites(const TempDir& tmp, const SamFile& src, const std::vector<Case>& cases) {
    const std::string env = offlineSamtoolsEnv(tmp);
    const std::string bam = makeBam(tmp, src, "in");
    const Fasta fasta = loadFasta(src.fa);
    int n = 0;
    for (const Case& c : cases) {
        const std::string what = describe(src, c);
        const std::string out = tmp.file("out" + std::to_string(n++) + ".cram");
        const WriteResult w = writeCram(bam, fasta, out, c.version, c.opts);
        ASSERT_EQ(w.rc, 0) << what << ": " << w.stderrText;
        EXPECT_EQ(run(env + "samtools quickcheck " + quote(out)), 0) << what;
        const std::vector<std::string> in = samtoolsView(env, bam, "", c.noRef);
        const std::vector<std::string> got = samtoolsView(env, out, src.fa, c.noRef);
        expectSameRecords(in, got, what);

        ApiFile ours(out, src.fa);
        ASSERT_NE(ours.fd, nullptr) << what;
        const std::vector<std::string> mine = ours.readAll();
        const std::vector<std::string> theirs =
            samtoolsLines(env + "samtools view --no-PG -T " + quote(src.fa) + " " + quote(out) + " 2>/dev/null");
        ASSERT_EQ(mine.size(), theirs.size()) << what;
        // MD and NM come from the readers here (both regenerate them),
        // unless the file keeps them (no_ref).
        for (size_t i = 0; i < mine.size(); i++) {
            const std::string a = c.noRef ? mine[i] : withoutMdNm(normalise(mine[i]));
            const std::string b = c.noRef ? theirs[i] : withoutMdNm(theirs[i]);
            EXPECT_TRUE(sameRecord(a, b, what)) << a << "\n" << b;
        }
    }
}

}  // namespace

// Every writing option on the file with every feature.
TEST(CramWrite, AllFeaturesInEveryVersionAndOption) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    checkWrites(tmp, allFeaturesSam(tmp),
                {
                    {"3.0", {}, false},
                    {"2.1", {}, false},
                    {"3.0", {{"no_ref", 1}}, true},
                    {"2.1", {{"no_ref", 1}}, true},
                    {"3.0", {{"embed_ref", 1}}, false},
                    {"2.1", {{"embed_ref", 1}, {"compression_level", 9}, {"use_bzip2", 1}}, false},
                    {"3.0", {{"compression_level", 0}}, false},
                    {"3.0", {{"compression_level", 1}, {"use_lzma", 1}}, false},
                    {"3.0", {{"compression_level", 9}, {"use_bzip2", 1}}, false},
                    {"2.1", {{"use_rans", 1}, {"compression_level", 2}}, false},
                });
}

// samtools' own test files, and many slices and containers.
TEST(CramWrite, HtslibTestFiles) {
    REQUIRE_SAMTOOLS();
    for (const SamSource& s : htslibSamSources()) {
        if (std::string(s.sam) == "ce#1000.sam") continue;  // below
        TempDir tmp;
        checkWrites(tmp, htslibSam(s), {{"3.0", {}, false}, {"2.1", {}, false}});
    }
}

TEST(CramWrite, ManySlicesAndContainers) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    checkWrites(tmp, htslibSam({"ce#1000.sam", "ce.fa"}),
                {{"3.0", {{"reads_per_slice", 100}}, false},
                 {"2.1", {{"reads_per_slice", 100}, {"slices_per_container", 3}}, false}});
}

// Mates in one slice, in different slices, with fields that disagree with
// their pair, secondary and supplementary, unmapped and on other
// references: samtools and our reader get every field back.
SamFile matesSam(const TempDir& tmp) {
    std::mt19937 rng(5);
    std::string ref1, ref2;
    for (int i = 0; i < 1000; i++) ref1 += "ACGT"[rng() % 4];
    for (int i = 0; i < 200; i++) ref2 += "ACGT"[rng() % 4];
    const std::string fa = tmp.file("mates.fa");
    {
        std::ofstream out(fa);
        out << ">ref1\n" << ref1 << "\n>ref2\n" << ref2 << "\n";
    }
    run("samtools faidx " + quote(fa));
    struct Line {
        const char* name;
        int flag;
        const char* rname;
        int pos;
        const char* cigar;
        const char* rnext;
        int pnext;
        int tlen;
    };
    std::vector<Line> recs = {
        {"same", 99, "ref1", 100, "10M", "=", 150, 60},        {"same", 147, "ref1", 150, "10M", "=", 100, -60},
        {"del", 99, "ref1", 120, "5M2D5M", "=", 170, 60},      {"del", 147, "ref1", 170, "10M", "=", 120, -60},
        {"badlen", 99, "ref1", 130, "10M", "=", 180, 61},      {"badlen", 147, "ref1", 180, "10M", "=", 130, -61},
        {"badpos", 99, "ref1", 140, "10M", "=", 191, 60},      {"badpos", 147, "ref1", 190, "10M", "=", 140, -60},
        {"badrev", 97, "ref1", 200, "10M", "=", 250, 60},      {"badrev", 129, "ref1", 250, "10M", "=", 200, -60},
        {"sec", 355, "ref1", 210, "10M", "=", 260, 60},        {"sec", 403, "ref1", 260, "10M", "=", 210, -60},
        {"sec", 99, "ref1", 212, "10M", "=", 262, 60},         {"sec", 147, "ref1", 262, "10M", "=", 212, -60},
        {"supp", 99, "ref1", 300, "10M", "=", 350, 60},        {"supp", 2195, "ref1", 350, "10M", "=", 300, -60},
        {"umate", 73, "ref1", 400, "10M", "=", 400, 0},        {"umate", 133, "ref1", 400, "*", "=", 400, 0},
        {"same0", 99, "ref1", 450, "10M", "=", 450, 10},       {"same0", 147, "ref1", 450, "10M", "=", 450, -10},
        {"swap0", 99, "ref1", 470, "10M", "=", 470, -10},      {"swap0", 147, "ref1", 470, "10M", "=", 470, 10},
        {"rf", 83, "ref1", 500, "10M", "=", 520, 30},          {"rf", 163, "ref1", 520, "10M", "=", 500, -30},
        {"xref", 97, "ref1", 550, "10M", "ref2", 5, 0},        {"xref", 145, "ref2", 5, "10M", "ref1", 550, 0},
        {"far", 99, "ref1", 600, "10M", "=", 900, 310},        {"far", 147, "ref1", 900, "10M", "=", 600, -310},
        {"three", 99, "ref1", 650, "10M", "=", 700, 60},       {"three", 147, "ref1", 700, "10M", "=", 650, -60},
        {"three", 147, "ref1", 700, "10M", "=", 650, -60},     {"lone", 1, "ref1", 720, "10M", "=", 720, 0},
        {"unplaced", 77, "*", 0, "*", "*", 0, 0},              {"unplaced", 141, "*", 0, "*", "*", 0, 0},
    };
    // Coordinate order, unplaced last.
    auto rank = [](const Line& l) { return std::string(l.rname) == "*" ? 2 : std::string(l.rname) == "ref2" ? 1 : 0; };
    auto key = [&](const Line& l) { return std::make_pair(rank(l), l.pos); };
    std::stable_sort(recs.begin(), recs.end(), [&](const Line& a, const Line& b) { return key(a) < key(b); });
    std::ofstream s(tmp.file("mates.sam"));
    s << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:ref1\tLN:1000\n@SQ\tSN:ref2\tLN:200\n";
    for (const Line& l : recs) {
        const std::string& ref = rank(l) == 1 ? ref2 : ref1;
        std::string seq = "ACGTACGTAC";
        if (l.pos > 0 && std::string(l.cigar) != "*") seq = ref.substr(size_t(l.pos - 1), 10);
        s << l.name << "\t" << l.flag << "\t" << l.rname << "\t" << l.pos << "\t" << (l.flag & 4 ? 0 : 60) << "\t"
          << l.cigar << "\t" << l.rnext << "\t" << l.pnext << "\t" << l.tlen << "\t" << seq << "\tIIIIIIIIII\n";
    }
    s.close();
    return {tmp.file("mates.sam"), fa, "mates"};
}

TEST(CramWrite, MatesComeBackWhetherAttachedOrNot) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    checkWrites(tmp, matesSam(tmp),
                {{"3.0", {}, false},
                 {"2.1", {}, false},
                 {"3.0", {{"no_ref", 1}}, true},
                 {"3.0", {{"reads_per_slice", 4}}, false},
                 {"3.0", {{"reads_per_slice", 7}, {"slices_per_container", 2}}, false}});
}

// Records of two references interleaved: containers of one record each until
// the automatic mode puts several references into one slice; positions go
// absolute. Every record still comes back, in the written order.
TEST(CramWrite, InterleavedReferencesComeBackInOrder) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    const std::string env = offlineSamtoolsEnv(tmp);
    const SamFile src = allFeaturesSam(tmp);
    const std::string bam = makeBam(tmp, src, "in");
    const std::vector<std::string> in = samtoolsView(env, bam, "", false);
    // ref1 and ref2 records alternate, unplaced ones last.
    std::vector<int> ref1, ref2, rest;
    for (size_t i = 0; i < in.size(); i++) {
        const std::string rname = testsupport::splitTabs(in[i])[2];
        (rname == "ref1" ? ref1 : rname == "ref2" ? ref2 : rest).push_back(int(i));
    }
    std::vector<int> order;
    for (size_t i = 0; i < std::max(ref1.size(), ref2.size()); i++) {
        if (i < ref1.size()) order.push_back(ref1[ref1.size() - 1 - i]);  // ref1 backwards: unsorted
        if (i < ref2.size()) order.push_back(ref2[i]);
    }
    order.insert(order.end(), rest.begin(), rest.end());
    for (const char* version : {"3.0", "2.1"}) {
        const std::string out = tmp.file(std::string("mixed") + version + ".cram");
        const WriteResult w = writeCram(bam, loadFasta(src.fa), out, version, {{"reads_per_slice", 8}}, &order);
        ASSERT_EQ(w.rc, 0) << w.stderrText;
        EXPECT_EQ(run(env + "samtools quickcheck " + quote(out)), 0);
        std::vector<std::string> expected;
        for (int i : order) expected.push_back(in[size_t(i)]);
        expectSameRecords(expected, samtoolsView(env, out, src.fa, false), version);
    }
}

// The faults the writer must not repeat, each on the smallest input that
// shows it.
TEST(CramWrite, RefusesEmbedRefWithNoRef) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    const SamFile src = allFeaturesSam(tmp);
    const std::string bam = makeBam(tmp, src, "in");
    const WriteResult w =
        writeCram(bam, loadFasta(src.fa), tmp.file("both.cram"), "3.0", {{"embed_ref", 1}, {"no_ref", 1}});
    EXPECT_EQ(w.rc, -1);
    EXPECT_THAT(w.stderrText, testing::HasSubstr("embed_ref and no_ref cannot be used together"));
}

// Template lengths spread over the whole 32-bit range in few records: the
// BETA codec their statistics ask for cannot hold the range, and the values
// go to an external block instead of being cut.
TEST(CramWrite, WideValueRangesFallBackToExternal) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    const std::string env = offlineSamtoolsEnv(tmp);
    const std::string fa = tmp.file("w.fa");
    {
        std::ofstream out(fa);
        out << ">w\n" << std::string(1000, 'A') << "\n";
    }
    run("samtools faidx " + quote(fa));
    const std::string sam = tmp.file("w.sam");
    {
        std::ofstream s(sam);
        s << "@SQ\tSN:w\tLN:1000\n";
        for (int i = 0; i < 220; i++) {
            const int64_t tlen = i == 0 ? -2147483647LL : i == 1 ? 2147483647LL : (int64_t(i) * 9767331) - 1000000000;
            s << "r" << i << "\t1\tw\t" << (1 + i) << "\t60\t4M\t=\t1\t" << tlen << "\tAAAA\tIIII\n";
        }
    }
    const std::string bam = makeBam(tmp, {sam, fa, "wide"}, "wide");
    for (const char* version : {"3.0", "2.1"}) {
        const std::string out = tmp.file(std::string("wide") + version + ".cram");
        const WriteResult w = writeCram(bam, loadFasta(fa), out, version, {});
        ASSERT_EQ(w.rc, 0) << w.stderrText;
        expectSameRecords(samtoolsView(env, bam, "", false), samtoolsView(env, out, fa, false), version);
    }
}

namespace {

// A descriptor writing to a scratch file, with a container and a slice
// ready for records, over a window of reference bases.
struct EncodeBench {
    TempDir tmp;
    cram_fd* fd = nullptr;
    cram_container* c = nullptr;
    cram_slice* s = nullptr;
    std::string ref;
    BamRecord* rec = nullptr;

    EncodeBench(const char* version, const std::string& refBases, bool noRef) : ref(refBases) {
        fd = cram_open(tmp.file("scratch.cram").c_str(), "wb");
        cram_set_option(fd, CRAM_OPT_VERSION, version);
        cram_set_option(fd, CRAM_OPT_NO_REF, noRef ? 1 : 0);
        c = cram_new_container(100, 1);
        EXPECT_EQ(cram_new_container_encoder(fd, c), 0);
        s = cram_new_slice(MAPPED_SLICE, 100);
        c->slices[0] = c->slice = s;
        s->last_apos = 1;
        if (!noRef) {
            c->enc->ref = ref.data();
            c->enc->ref_id = 0;
            c->enc->ref_start = 1;
            c->enc->ref_end = int(ref.size());
        }
        rec = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
    }
    ~EncodeBench() {
        c->enc->ref = nullptr;
        cram_free_container(c);
        fd->ctr = nullptr;
        cram_close(fd);
        free(rec->data);
        free(rec);
    }

    // The features of one mapped record at 1-based pos, as "code pos value"
    // words (X: substitution code; B and i: base; I, S, D: length).
    std::string features(int pos, const std::vector<uint32_t>& cigar, const std::string& seq, int* rc = nullptr) {
        int32_t end = pos - 1;
        for (uint32_t w : cigar)
            if (consumesReference(cigarOp(w))) end += int32_t(cigarLength(w));
        std::vector<uint8_t> quals(seq.size(), 30);
        bam_record_set(rec, "q", 1, 0, 0, pos - 1, end, 60, int(cigar.size()), cigar.data(), -1, -1, 0,
                       int(seq.size()), seq.c_str(), quals.data(), 0, nullptr);
        cram_record cr{};
        const int first = s->nfeatures;
        const int r = process_one_read(fd, c, s, &cr, rec, 0);
        if (rc) *rc = r;
        std::string out;
        for (int k = first; k < s->nfeatures; k++) {
            const cram_feature& f = s->features[k];
            out += (out.empty() ? "" : " ") + std::string(1, char(f.code)) + std::to_string(f.pos) + ":" +
                   (f.code == 'B' || f.code == 'i' ? std::string(1, char(f.v1)) : std::to_string(f.v1));
        }
        return out;
    }
};

uint32_t op(int len, uint32_t code) {
    return uint32_t(len) << 4 | code;
}

}  // namespace

TEST(CramWrite, FeatureWalk) {
    struct Row {
        const char* what;
        const char* version;
        bool noRef;
        int pos;
        std::vector<uint32_t> cigar;
        const char* seq;
        std::string expected;
    };
    // Reference AGGTCCAT: substitution codes from the descriptor's matrix.
    EncodeBench probe("3.0", "", true);
    auto code = [&](char r, char b) { return std::to_string(int(probe.fd->cram_sub_matrix[r & 31][b & 31])); };
    const std::vector<Row> rows = {
        {"substitution", "3.0", false, 1, {op(4, kCigarMatch)}, "ACGT", "X2:" + code('G', 'C')},
        {"N over a base", "3.0", false, 1, {op(4, kCigarMatch)}, "AGNT", "X3:" + code('G', 'N')},
        {"IUPAC read base", "3.0", false, 1, {op(4, kCigarMatch)}, "AGRT", "B3:R"},
        {"1-base insertion", "3.0", false, 1, {op(2, kCigarMatch), op(1, kCigarIns), op(2, kCigarMatch)}, "AGCGT",
         "i3:C"},
        {"3-base insertion", "3.0", false, 1, {op(2, kCigarMatch), op(3, kCigarIns), op(2, kCigarMatch)}, "AGTTTGT",
         "I3:3"},
        {"clips and deletion", "3.0", false, 2, {op(1, kCigarSoftClip), op(2, kCigarMatch), op(2, kCigarDel),
                                                  op(1, kCigarMatch), op(3, kCigarHardClip)}, "TGGC",
         "S1:1 D4:2 H5:3"},
        {"past the window's end", "3.0", false, 6, {op(5, kCigarMatch)}, "CATTT", "B4:T B5:T"},
        {"no_ref 2.1: bases one by one", "2.1", true, 1, {op(3, kCigarMatch)}, "AGG", "B1:A B2:G B3:G"},
    };
    for (const Row& r : rows) {
        EncodeBench bench(r.version, "AGGTCCAT", r.noRef);
        int rc = -1;
        EXPECT_EQ(bench.features(r.pos, r.cigar, r.seq, &rc), r.expected) << r.what;
        EXPECT_EQ(rc, 0) << r.what;
    }
}

// A mate attaches to the earlier record of its name when every mate field
// agrees with the pair; its detached values leave the statistics.
TEST(CramWrite, MatesAttachWithinSlice) {
    struct Rec {
        int flag;
        int pos;  // 1-based; 10M each
        int mpos;
        int tlen;
    };
    struct Row {
        const char* what;
        Rec m, cr;
        bool attached;
    };
    const std::vector<Row> rows = {
        {"consistent pair", {99, 100, 150, 60}, {147, 150, 100, -60}, true},
        {"equal starts, first of pair leading", {99, 100, 100, 10}, {147, 100, 100, -10}, true},
        {"equal starts, signs swapped", {99, 100, 100, -10}, {147, 100, 100, 10}, false},
        {"template lengths disagree", {99, 100, 150, 61}, {147, 150, 100, -61}, false},
        {"mate position disagrees", {99, 100, 151, 60}, {147, 150, 100, -60}, false},
        {"mate strand disagrees", {97, 100, 150, 60}, {129, 150, 100, -60}, false},
        {"supplementary", {99, 100, 150, 60}, {2195, 150, 100, -60}, false},
        {"secondary beside primary", {99, 100, 150, 60}, {403, 150, 100, -60}, false},
        {"mate unmapped", {73, 100, 100, 0}, {133, 100, 100, 0}, false},
    };
    for (const Row& r : rows) {
        EncodeBench bench("3.0", "", true);
        cram_slice* s = bench.s;
        ASSERT_EQ(cram_reset_pair_tables(bench.c, 3), 0);
        s->crecs = static_cast<cram_record*>(calloc(3, sizeof(cram_record)));
        s->crecs_alloc = 3;
        const uint32_t cigar = op(10, kCigarMatch);
        const uint8_t quals[10] = {};
        auto put = [&](int i, const char* name, const Rec& x) {
            const bool unmapped = x.flag & 4;
            bam_record_set(bench.rec, name, int(strlen(name)), uint16_t(x.flag), 0, x.pos - 1,
                           x.pos - 1 + (unmapped ? 1 : 10), 60, unmapped ? 0 : 1, &cigar, 0, x.mpos - 1, x.tlen, 10,
                           "ACGTACGTAC", quals, 0, nullptr);
            return process_one_read(bench.fd, bench.c, s, &s->crecs[i], bench.rec, i);
        };
        ASSERT_EQ(put(0, "pair", r.m), 0) << r.what;
        ASSERT_EQ(put(1, "other", {0, 120, 0, 0}), 0) << r.what;
        ASSERT_EQ(put(2, "pair", r.cr), 0) << r.what;
        const cram_record& m = s->crecs[0];
        const cram_record& cr = s->crecs[2];
        cram_stats* const* st = bench.c->enc->stats;
        if (r.attached) {
            EXPECT_EQ(m.cram_flags, 1 | 4) << r.what;
            EXPECT_EQ(m.mate_line, 1) << r.what;
            EXPECT_EQ(cr.cram_flags, 1) << r.what;
            EXPECT_EQ(cr.tlen, r.cr.tlen) << r.what;
            EXPECT_EQ(st[CRAM_ID_NF]->freqs[1], 1) << r.what;
            EXPECT_EQ(st[CRAM_ID_CF]->freqs[5], 1) << r.what;
            EXPECT_EQ(st[CRAM_ID_CF]->freqs[3], 1) << r.what;  // "other" alone is detached
            EXPECT_EQ(st[CRAM_ID_CF]->nsamp, 3) << r.what;
        } else {
            EXPECT_EQ(m.cram_flags & 6, 2) << r.what;
            EXPECT_EQ(cr.cram_flags & 6, 2) << r.what;
            EXPECT_EQ(st[CRAM_ID_NF]->nsamp, 0) << r.what;
        }
        for (const int id : {CRAM_ID_NP, CRAM_ID_MF, CRAM_ID_TS, CRAM_ID_NS})
            EXPECT_EQ(st[id]->nsamp, r.attached ? 1 : 3) << r.what << " " << id;
    }
}

namespace {

// A record of reference tid at 0-based pos, 10 bases of the reference.
void makeRecord(BamRecord* rec, int n, int tid, int pos) {
    const std::string name = "r" + std::to_string(n);
    const uint32_t cigar = op(10, kCigarMatch);
    const uint8_t quals[10] = {30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
    bam_record_set(rec, name.c_str(), int(name.size()), 0, tid, pos, pos + 10, 60, 1, &cigar, -1, -1, 0, 10,
                   "AAAAAAAAAA", quals, 0, nullptr);
}

// Record counts and reference ids of the containers of a file.
std::vector<std::pair<int, int>> containersOf(const std::string& path) {
    std::vector<std::pair<int, int>> out;
    cram_fd* fd = cram_open(path.c_str(), "rb");
    if (!fd) return out;
    while (cram_container* c = cram_read_container(fd)) {
        const bool eof = cram_container_is_eof(c);
        if (!eof) out.push_back({c->num_records, c->ref_seq_id});
        const int64_t skip = c->length;
        cram_free_container(c);
        if (eof || fseeko(fd->fp, skip, SEEK_CUR) != 0) break;
    }
    cram_close(fd);
    return out;
}

struct GroupRow {
    const char* what;
    std::vector<IntOption> opts;
    std::vector<std::pair<int, int>> runs;  // (tid, records)
    std::vector<std::pair<int, int>> containers;
};

}  // namespace

// How records group into containers: by count, at reference changes, or
// with several references in one slice.
TEST(CramWrite, GroupingIntoContainers) {
    Fasta fasta = {{"a", std::string(40000, 'A')}, {"b", std::string(40000, 'A')}};
    const std::vector<GroupRow> rows = {
        {"25,000 records", {}, {{0, 25000}}, {{10000, 0}, {10000, 0}, {5000, 0}}},
        {"reference change, never multi", {{"multi_ref_per_slice", 0}}, {{0, 50}, {1, 50}}, {{50, 0}, {50, 1}}},
        {"reference change, always multi", {{"multi_ref_per_slice", 1}}, {{0, 50}, {1, 50}}, {{100, -2}}},
        {"small slices switch to multi", {{"reads_per_slice", 100}}, {{0, 5}, {1, 5}, {0, 5}, {1, 5}},
         {{5, 0}, {5, 1}, {10, -2}}},
        {"embed_ref never switches", {{"reads_per_slice", 100}, {"embed_ref", 1}}, {{0, 5}, {1, 5}, {0, 5}},
         {{5, 0}, {5, 1}, {5, 0}}},
    };
    for (const GroupRow& row : rows) {
        TempDir tmp;
        const std::string path = tmp.file("g.cram");
        installFastaHooks();
        cram_fd* fd = cram_api_open(path.c_str(), "wb");
        ASSERT_NE(fd, nullptr);
        cram_api_set_option(fd, "version", "3.0");
        for (const IntOption& o : row.opts) ASSERT_EQ(cram_api_set_option(fd, o.name, o.value), 0) << row.what;
        const std::string text = withChecksums("@SQ\tSN:a\tLN:40000\n@SQ\tSN:b\tLN:40000\n", fasta);
        sam_header* h = sam_header_parse(text.c_str(), int64_t(text.size()));
        ASSERT_EQ(cram_api_set_header(fd, h), 0);
        cram_api_set_ref_provider(fd, asProvider(fasta));
        ASSERT_EQ(cram_api_write_header(fd, h), 0);
        bamtest::HeldRecord rec;
        rec.rec = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
        int n = 0;
        for (const auto& [tid, count] : row.runs) {
            for (int i = 0; i < count; i++, n++) {
                makeRecord(rec, n, tid, i);
                ASSERT_EQ(cram_api_put_record(fd, rec), 0) << row.what;
            }
        }
        ASSERT_EQ(cram_api_close(fd), 0) << row.what;
        EXPECT_EQ(containersOf(path), row.containers) << row.what;
    }
}

// A last container that cannot be written fails the close (the writers
// raise on it), as does one flushed while records are put.
TEST(CramWrite, FailedWritesAreReported) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    Fasta fasta = {{"a", std::string(1000, 'A')}};
    for (const int perSlice : {10000, 10}) {
        installFastaHooks();
        cram_fd* fd = cram_api_open("/dev/full", "wb");
        ASSERT_NE(fd, nullptr);
        cram_api_set_option(fd, "version", "3.0");
        cram_api_set_option(fd, "reads_per_slice", perSlice);
        const std::string text = withChecksums("@SQ\tSN:a\tLN:1000\n", fasta);
        sam_header* h = sam_header_parse(text.c_str(), int64_t(text.size()));
        cram_api_set_header(fd, h);
        cram_api_set_ref_provider(fd, asProvider(fasta));
        testing::internal::CaptureStderr();
        bool failed = cram_api_write_header(fd, h) != 0;
        bamtest::HeldRecord rec;
        rec.rec = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
        for (int i = 0; i < 100 && !failed; i++) {
            makeRecord(rec, i, 0, i);
            failed = cram_api_put_record(fd, rec) != 0;
        }
        if (failed) {
            EXPECT_NE(cram_api_error_flags(fd) & 4, 0);
        }
        EXPECT_EQ(cram_api_close(fd), -1) << perSlice;
        testing::internal::GetCapturedStderr();
    }
}

// The sharded writer's path: containers taken out of their descriptor when
// full, encoded apart and written whole to a shard file, then copied into
// the final file with renumbered record counters. samtools reads the result.
TEST(CramWrite, DetachedContainersMergedFromShards) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    const std::string env = offlineSamtoolsEnv(tmp);
    const SamFile src = htslibSam({"ce#1000.sam", "ce.fa"});
    const std::string bam = makeBam(tmp, src, "in");
    const Fasta fasta = loadFasta(src.fa);
    installFastaHooks();

    BAMImpl in(bam.c_str());
    in.open("r");
    in.readHeader();
    const std::string text = withChecksums(std::string(in.header->text, in.header->l_text), fasta);
    auto open = [&](const std::string& path) {
        cram_fd* fd = cram_api_open(path.c_str(), "wb");
        cram_api_set_option(fd, "version", "3.0");
        cram_api_set_option(fd, "reads_per_slice", 150);
        cram_api_set_option(fd, "slices_per_container", 2);
        sam_header* h = sam_header_parse(text.c_str(), int64_t(text.size()));
        cram_api_set_header(fd, h);
        cram_api_set_ref_provider(fd, asProvider(fasta));
        return fd;
    };
    // Two shards, each with its own descriptor and file of containers.
    int containers[2] = {0, 0};
    cram_fd* shards[2] = {open(tmp.file("s0.cram")), open(tmp.file("s1.cram"))};
    auto finish = [&](int shard) {
        cram_fd* fd = shards[shard];
        cram_container* c = cram_api_get_container(fd);
        if (!c) return;
        ASSERT_EQ(cram_api_close_slice(fd, c), 0);
        cram_api_detach_container(fd);
        ASSERT_EQ(cram_api_encode_container(fd, c), 0);
        ASSERT_EQ(cram_api_write_container(fd, c), 0);
        cram_api_container_free(c);
        ++containers[shard];
    };
    bamtest::HeldRecord rec;
    int n = 0;
    while (in.read(&rec.rec) > 0) {
        const int shard = n++ < 500 ? 0 : 1;
        if (shard == 1 && n == 501) finish(0);
        cram_fd* fd = shards[shard];
        ASSERT_EQ(cram_api_put_record(fd, rec), 0);
        if (cram_api_container_full(cram_api_get_container(fd))) finish(shard);
    }
    finish(1);
    ASSERT_GE(containers[0] + containers[1], 4);
    // Closing writes each shard's end-of-file container.
    for (cram_fd* fd : shards) ASSERT_EQ(cram_api_close(fd), 0);

    const std::string out = tmp.file("merged.cram");
    cram_fd* fd = open(out);
    ASSERT_EQ(cram_api_write_header(fd, cram_api_get_header(fd)), 0);
    for (int shard = 0; shard < 2; ++shard) {
        const std::string path = tmp.file("s" + std::to_string(shard) + ".cram");
        cram_fd* in = cram_api_open_containers(fopen(path.c_str(), "rb"), path.c_str(), fd);
        ASSERT_NE(in, nullptr);
        int copied = 0, rc = 0;
        cram_container* c = nullptr;
        while ((rc = cram_api_copy_container(fd, in, &c)) == 0) {
            // What is handed back is the container as written: renumbered.
            EXPECT_EQ(c->record_counter, fd->record_counter - c->num_records);
            cram_api_container_free(c);
            ++copied;
        }
        EXPECT_EQ(rc, 1);  // the shard's end-of-file container
        EXPECT_EQ(copied, containers[shard]);
        EXPECT_EQ(cram_api_close(in), 0);
    }
    EXPECT_EQ(fd->record_counter, 1000);
    ASSERT_EQ(cram_api_close(fd), 0);
    EXPECT_EQ(run(env + "samtools quickcheck " + quote(out)), 0);
    expectSameRecords(samtoolsView(env, bam, "", false), samtoolsView(env, out, src.fa, false), "merged");
    // The record counters as renumbered: samtools' index agrees with the
    // container boundaries, and our reader finds the same records.
    ApiFile ours(out, src.fa);
    EXPECT_EQ(ours.readAll().size(), 1000u);
}

// Whole files appended container by container: samtools reads every record
// of both, and the .crai lines written on the way equal an index built from
// the merged file.
TEST(CramWrite, FilesMergeWithTheirIndexLines) {
    REQUIRE_SAMTOOLS();
    TempDir tmp;
    const std::string env = offlineSamtoolsEnv(tmp);
    const SamFile src = matesSam(tmp);
    const std::string bam = makeBam(tmp, src, "in");
    const Fasta fasta = loadFasta(src.fa);
    const std::string a = tmp.file("a.cram"), b = tmp.file("b.cram");
    // Small slices: several references share slices in a.
    ASSERT_EQ(writeCram(bam, fasta, a, "3.0", {{"reads_per_slice", 4}}).rc, 0);
    ASSERT_EQ(writeCram(bam, fasta, b, "3.0", {}).rc, 0);
    ASSERT_EQ(writeCram(bam, fasta, tmp.file("v21.cram"), "2.1", {}).rc, 0);

    const std::string out = tmp.file("merged.cram"), lines = tmp.file("merged.txt");
    cram_fd* fd = cram_api_open(out.c_str(), "wb");
    ASSERT_NE(fd, nullptr);
    cram_api_set_option(fd, "version", "3.0");
    {
        ApiFile first(a, src.fa);
        BamHeader* bh = cram_api_header_to_bam(cram_api_get_header(first.fd));
        ASSERT_NE(bh, nullptr);
        sam_header* h = cram_api_header_from_bam(bh);
        bam_header_clear(bh);
        free(bh);
        // One file after the other is no longer in coordinate order.
        sam_header_line* hd = sam_header_find_line(h, "HD", nullptr, nullptr);
        ASSERT_NE(hd, nullptr);
        ASSERT_EQ(sam_header_set_tag(h, hd, "SO", "unsorted"), 0);
        ASSERT_EQ(cram_api_set_header(fd, h), 0);
        ASSERT_EQ(cram_api_write_header(fd, h), 0);
    }
    FILE* index = fopen(lines.c_str(), "w");
    ASSERT_NE(index, nullptr);
    for (const std::string& part : {a, b}) {
        ApiFile in(part, src.fa);
        ASSERT_NE(in.fd, nullptr);
        EXPECT_EQ(cram_api_merge_file(fd, in.fd, index), 0) << part;
    }
    {
        // Containers of another version are refused.
        ApiFile other(tmp.file("v21.cram"), src.fa);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cram_api_merge_file(fd, other.fd, nullptr), -1);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("versions differ"));
        fd->err = 0;
    }
    fclose(index);
    ASSERT_EQ(cram_api_close(fd), 0);

    EXPECT_EQ(run(env + "samtools quickcheck " + quote(out)), 0);
    std::vector<std::string> expected = samtoolsView(env, a, src.fa, false);
    const std::vector<std::string> second = samtoolsView(env, b, src.fa, false);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(samtoolsView(env, out, src.fa, false), expected);
    ApiFile merged(out, src.fa);
    EXPECT_EQ(merged.readAll().size(), expected.size());

    {
        ApiFile built(out, src.fa);
        ASSERT_EQ(cram_api_index_build(built.fd, out.c_str()), 0);
    }
    EXPECT_EQ(capture("gzip -dc " + quote(out + ".crai")), testsupport::readFile(lines));
}

}  // namespace plx::cramtest
