// Shared set-up of the BAM reading and writing tests: the committed and
// generated fixtures, the sample BAMs of the Debian test packages, and
// samtools as the oracle.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "readdata/bamimpl.h"

namespace bamtest {

// Oracle-based checks must not pass silently in CI when samtools is missing.
#define REQUIRE_SAMTOOLS()                         \
    do {                                           \
        if (!::bamtest::haveSamtools()) {          \
            const char* ci = std::getenv("CI");    \
            if (ci && std::string(ci) == "true") { \
                FAIL() << "samtools is missing";   \
            }                                      \
            GTEST_SKIP() << "samtools is missing"; \
        }                                          \
    } while (0)

inline bool haveSamtools() {
    return std::system("samtools --version >/dev/null 2>&1") == 0;
}

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Exit status of a shell command.
inline int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output of a shell command; status receives its exit status.
inline std::string capture(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    const int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bam.XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

// The record a handle reads into, freed at the end of the scope.
struct HeldRecord {
    BamRecord* rec = nullptr;
    HeldRecord() = default;
    HeldRecord(const HeldRecord&) = delete;
    HeldRecord& operator=(const HeldRecord&) = delete;
    ~HeldRecord() {
        if (rec) std::free(rec->data);
        std::free(rec);
    }
    BamRecord* operator->() const { return rec; }
    operator BamRecord*() const { return rec; }
};

inline std::string smallBam() {
    return std::string(PLX_TEST_DATA) + "/small.bam";
}

// The BAM files of the Debian test packages.
inline std::vector<std::string> packageBams() {
    std::vector<std::string> out;
    for (const char* dir : {"/usr/share/htslib-test", "/usr/share/samtools/test"}) {
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) continue;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".bam") out.push_back(it->path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A link to bam in dir with a fresh .bai beside it made by samtools; empty
// when samtools cannot index it (unsorted or unreadable).
inline std::string indexedCopy(const TempDir& dir, const std::string& bam, int serial) {
    const std::string link = dir.file("in" + std::to_string(serial) + ".bam");
    std::filesystem::create_symlink(std::filesystem::absolute(bam), link);
    if (run("samtools index " + quote(link) + " 2>/dev/null") != 0) return "";
    return link;
}

// A sorted, indexed BAM of several contigs made from seeded reads: piles at
// one position that span compressed blocks, skips across index windows,
// reads of zero reference length, placed unmapped mates and unplaced reads.
inline std::string generateMediumBam(const TempDir& dir, int reads = 30000, unsigned seed = 11) {
    struct Contig {
        const char* name;
        int length;
        int share;  // per mille of the reads
    };
    const Contig contigs[] = {{"ctg1", 300000, 300},
                              {"ctg2", 80000, 150},
                              {"ctgEmpty", 1000, 0},
                              {"ctg3", 5000, 50},
                              {"ctg4", 1200000, 490}};
    const std::string sam = dir.file("medium.sam");
    std::ofstream out(sam);
    out << "@HD\tVN:1.6\tSO:unsorted\n";
    for (const Contig& c : contigs) out << "@SQ\tSN:" << c.name << "\tLN:" << c.length << "\n";
    std::mt19937 rng(seed);
    auto bases = [&](int n) {
        std::string s(size_t(n), 'A');
        for (char& b : s) b = "ACGT"[rng() & 3];
        return s;
    };
    auto quals = [&](int n) {
        std::string s(size_t(n), 'F');
        for (char& q : s) q = char('#' + rng() % 40);
        return s;
    };
    int serial = 0;
    for (const Contig& c : contigs) {
        const int count = reads * c.share / 1000;
        const int pile = c.length / 3;
        for (int k = 0; k < count; ++k) {
            const int len = 50 + int(rng() % 101);
            std::string cigar = std::to_string(len) + "M";
            int span = len;
            switch (rng() % 10) {
                case 0: {
                    const int gap = int(1 + rng() % 60000);
                    cigar = std::to_string(len / 2) + "M" + std::to_string(gap) + "N" +
                            std::to_string(len - len / 2) + "M";
                    span = len + gap;
                    break;
                }
                case 1:
                    cigar = std::to_string(len) + "I";  // no reference bases
                    span = 0;
                    break;
                case 2:
                    cigar = "3S" + std::to_string(len - 6) + "M2D3S";
                    span = len - 4;
                    break;
                default:
                    break;
            }
            if (span >= c.length) {
                cigar = std::to_string(len) + "M";
                span = len;
            }
            int pos = k % 10 == 3 ? pile : int(rng() % unsigned(c.length - std::max(span, 1) + 1));
            if (k == 0) pos = 0;
            const std::string name = "m" + std::to_string(++serial);
            const int flag = (rng() & 1) ? 16 : 0;
            out << name << '\t' << flag << '\t' << c.name << '\t' << pos + 1 << '\t' << rng() % 61
                << '\t' << cigar << "\t*\t0\t0\t" << bases(len) << '\t' << quals(len)
                << "\tXA:i:" << k << "\tXB:Z:" << bases(int(rng() % 20)) << '\n';
            if (k % 50 == 7) {
                out << name << "u\t4\t" << c.name << '\t' << pos + 1 << "\t0\t*\t*\t0\t0\t"
                    << bases(len) << '\t' << quals(len) << '\n';
            }
        }
    }
    for (int k = 0; k < 200; ++k) {
        const int len = 50 + int(rng() % 101);
        out << "unplaced" << k << "\t4\t*\t0\t0\t*\t*\t0\t0\t" << bases(len) << '\t' << quals(len)
            << '\n';
    }
    out.close();
    const std::string bam = dir.file("medium.bam");
    if (run("samtools sort --no-PG -o " + quote(bam) + " " + quote(sam) + " 2>/dev/null") != 0 ||
        run("samtools index " + quote(bam)) != 0) {
        return "";
    }
    std::filesystem::remove(sam);
    return bam;
}

// The first eleven SAM columns of a record, as samtools view prints them.
inline std::string samColumns(const BamRecord* r, const BamHeader* h) {
    auto refName = [&](int tid) -> std::string {
        if (tid < 0) return "*";
        if (h && tid < h->n_targets) return h->target_name[tid];
        return "?";
    };
    std::string s = bam_get_qname(r);
    s += '\t' + std::to_string(r->flag) + '\t' + refName(r->tid) + '\t' +
         std::to_string(r->pos + 1) + '\t' + std::to_string(r->mapq) + '\t';
    if (r->n_cigar == 0) s += '*';
    for (int k = 0; k < r->n_cigar; ++k) {
        const uint32_t w = bam_cigar_word(bam_get_cigar(r), k);
        s += std::to_string(bam_cigar_len(w)) + kBamCigarLetters[bam_cigar_op(w)];
    }
    s += '\t';
    s += r->mtid < 0 ? "*" : r->mtid == r->tid ? "=" : refName(r->mtid);
    s += '\t' + std::to_string(r->mpos + 1) + '\t' + std::to_string(r->isize) + '\t';
    if (r->l_qseq == 0) s += '*';
    for (int i = 0; i < r->l_qseq; ++i) s += kBamSeqLetters[bam_seq_code(bam_get_seq(r), i)];
    s += '\t';
    const uint8_t* q = bam_get_qual(r);
    if (r->l_qseq == 0 || q[0] == 0xFF) {
        s += '*';
    } else {
        for (int i = 0; i < r->l_qseq; ++i) s += char(q[i] + 33);
    }
    return s;
}

// Name, flag and 1-based position: what the region tests compare.
inline std::string recordKey(const BamRecord* r) {
    return std::string(bam_get_qname(r)) + '\t' + std::to_string(r->flag) + '\t' +
           std::to_string(r->pos + 1);
}

}  // namespace bamtest
