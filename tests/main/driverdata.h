// The driver's end-to-end runs shared by the tests of this folder: the
// generated data set (reference, BAMs), runs in the foreground and in the
// background, and the checks of what a run leaves in a directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "support/testsupport.h"

namespace plx::drivertest {

using testsupport::capture;
using testsupport::quote;
using testsupport::readFile;
using testsupport::writeFile;

// What one finished command left behind. The status starts at -1, so an outcome that no run has
// filled in cannot pass for an exit status of 0.
struct DriverOutcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The generated data set, made once for all tests of the program.
class DriverData {
  public:
    static DriverData& get() {
        // A function-local static is built on the first call, so the data is generated only when a
        // test asks for it, and it lives until the program exits.
        static DriverData data;
        return data;
    }

    std::string file(const std::string& name) const { return dir.file(name); }

    // Declared ahead of ok and so constructed before the constructor's body runs, which generate()
    // relies on: it writes its files here.
    testsupport::TempDir dir;
    // False when samtools is not there or one of its commands failed; a test has to look at it
    // before using the files.
    bool ok = false;

  private:
    DriverData() { ok = generate(); }

    bool generate() {
        if (!testsupport::haveSamtools()) return false;
        std::mt19937 random(20240917);
        // chrU is in the reference only.
        const std::vector<std::pair<std::string, int>> contigs = {
            {"chr1", 120000}, {"chr2", 90000}, {"chr3", 60000}, {"chrU", 5000}};
        std::ofstream fa(file("ref.fa"));
        std::vector<std::string> bases;
        for (const auto& [name, length] : contigs) {
            std::string seq(size_t(length), 'A');
            for (char& b : seq) b = "ACGT"[random() % 4];
            fa << ">" << name << "\n";
            for (size_t i = 0; i < seq.size(); i += 60) fa << seq.substr(i, 60) << "\n";
            bases.push_back(std::move(seq));
        }
        // Closed here so that the buffered tail is on disk before samtools reads the file.
        fa.close();

        std::string header = "@HD\tVN:1.6\tSO:unsorted\n";
        // The loops stop at 3, so chrU gets neither an @SQ line nor reads.
        for (size_t c = 0; c < 3; ++c) {
            header +=
                "@SQ\tSN:" + contigs[c].first + "\tLN:" + std::to_string(contigs[c].second) + "\n";
        }
        header += "@RG\tID:grp1\tSM:sampleA\n@RG\tID:grp2\tSM:sampleA\n";
        // The reads are dealt out in turn to two halves. in.sam gets both and a.sam and b.sam one
        // each, so a and b together hold just the reads of in.
        std::string body[2];
        int serial = 0;
        const auto add = [&](const std::string& line) { body[serial++ % 2] += line; };
        const auto quals = [&](int n) {
            std::string q(size_t(n), 'I');
            // The characters run from '#' to 'J', which are Phred qualities 2 to 41.
            for (char& c : q) c = char('#' + random() % 40);
            return q;
        };
        for (size_t c = 0; c < 3; ++c) {
            const int length = contigs[c].second;
            // One read per 20 bases: 6000 on chr1, 4500 on chr2 and 3000 on chr3.
            for (int i = 0; i < length / 20; ++i) {
                const int readLength = 60 + int(random() % 61);
                std::string cigar = std::to_string(readLength) + "M";
                // The reference bases the alignment covers, which bounds the position chosen
                // below. Soft-clipped bases do not count, deleted and skipped ones do. The lengths
                // of M and S in each CIGAR must still add up to readLength, or the record would be
                // invalid.
                int span = readLength;
                switch (random() % 6) {
                    case 0:
                        cigar = "7S" + std::to_string(readLength - 7) + "M";
                        span = readLength - 7;
                        break;
                    case 1:
                        cigar = "30M4D" + std::to_string(readLength - 30) + "M";
                        span = readLength + 4;
                        break;
                    case 2:  // spliced across step and shard boundaries
                        cigar = "25M1500N" + std::to_string(readLength - 25) + "M";
                        span = readLength + 1500;
                        break;
                    default:
                        break;
                }
                // A few reads pile up on one position.
                const int pos =
                    i % 97 == 0 ? 1000 * int(c + 1) : 1 + int(random() % uint32_t(length - span));
                // SAM flag bits: 16 is the reverse strand, 1024 a duplicate, 256 a secondary
                // alignment.
                int flag = (random() % 2) ? 16 : 0;
                if (random() % 10 == 0) flag |= 1024;
                if (random() % 50 == 0) flag |= 256;
                std::string mate = "*\t0\t0";
                if (random() % 2) {
                    // 1 marks the read as paired, 64 or 128 as first or second of its pair, and 32
                    // puts the mate on the reverse strand.
                    flag |= 1 | ((random() % 2) ? 64 : 128) | ((random() % 2) ? 32 : 0);
                    const int matePos = 1 + int(random() % uint32_t(length - 200));
                    mate = "=\t" + std::to_string(matePos) + "\t" + std::to_string(matePos - pos);
                }
                std::string seq = bases[c].substr(size_t(pos - 1), size_t(readLength));
                // Only a soft-clipped read at the very end of a contig comes out short, as its
                // span is 7 less than its length. With 60 bases at position 59947 of chr3 just 54
                // are left, and 6 N fill it up to the length the CIGAR states.
                if (seq.size() < size_t(readLength)) seq.resize(size_t(readLength), 'N');
                add("r" + std::to_string(serial) + "\t" + std::to_string(flag) + "\t" +
                    contigs[c].first + "\t" + std::to_string(pos) + "\t" +
                    std::to_string(random() % 61) + "\t" + cigar + "\t" + mate + "\t" + seq + "\t" +
                    quals(readLength) + "\tRG:Z:grp" + std::to_string(1 + random() % 2) + "\n");
                if (random() % 40 == 0) {
                    // The unmapped mate, placed at this read's position.
                    add("r" + std::to_string(serial) + "m\t" + std::to_string(1 | 4 | 128) + "\t" +
                        contigs[c].first + "\t" + std::to_string(pos) + "\t0\t*\t=\t" +
                        std::to_string(pos) + "\t0\t" + seq + "\t" + quals(readLength) +
                        "\tRG:Z:grp1\n");
                }
            }
        }
        // Unmapped reads with no position, which a coordinate sort puts at the end. Every seventh,
        // 100 of the 700, carries the duplicate flag too.
        for (int i = 0; i < 700; ++i) {
            std::string seq(80, 'A');
            for (char& b : seq) b = "ACGT"[random() % 4];
            add("u" + std::to_string(i) + "\t" + std::to_string(i % 7 == 0 ? 4 | 1024 : 4) +
                "\t*\t0\t0\t*\t*\t0\t0\t" + seq + "\t" + quals(80) + "\tRG:Z:grp2\n");
        }
        writeFile(file("in.sam"), header + body[0] + body[1]);
        writeFile(file("a.sam"), header + body[0]);
        writeFile(file("b.sam"), header + body[1]);
        const std::string d = quote(dir.path);
        // The status of a shell loop is that of its last round, so without the exit a failure on
        // in or a would be lost when b succeeds.
        return testsupport::run("cd " + d +
                                " && samtools faidx ref.fa"
                                " && for f in in a b; do samtools sort -o $f.bam $f.sam 2>/dev/null"
                                " && samtools index $f.bam || exit 1; done") == 0;
    }
};

// In dir: ref.fa (with its .fai) of contigs of one length with SNPs planted
// every 250 bases (every third homozygous), and in.bam (sorted, indexed),
// coverage-fold pairs of 100-base reads from fragments of 150 to 300 bases
// with 1% sequencing errors, read group "rg" of sample "sample"; the same
// for the same seed. The planted SNPs as "chr:pos:ref:alt" into planted.
inline bool makePlantedSnpData(const std::string& dir, const std::vector<std::string>& contigs,
                               int contigLength, int coverage, unsigned seed,
                               std::set<std::string>* planted) {
    std::mt19937 random(seed);
    std::string fasta;
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n";
    for (const std::string& contig : contigs) {
        sam += "@SQ\tSN:" + contig + "\tLN:" + std::to_string(contigLength) + "\n";
    }
    sam += "@RG\tID:rg\tSM:sample\tPL:ILLUMINA\n";
    int pairIndex = 0;
    for (const std::string& contig : contigs) {
        std::string ref(size_t(contigLength), 'A');
        for (char& b : ref) b = "ACGT"[random() % 4];
        std::string haplotypes[2] = {ref, ref};
        // k counts the SNPs and p is 0-based. A contig of 1000 bases gets p = 200, 450 and 700,
        // reported as 201, 451 and 701; the last 200 bases stay free of SNPs.
        for (int p = 200, k = 0; p < contigLength - 200; p += 250, ++k) {
            // The shift is 1, 2 or 3 places in ACGT and never 0, so the alternate base always
            // differs. For G (index 2) with k = 2 it is (2 + 1 + 2) % 4 = 1, a C.
            const char altBase =
                "ACGT"[(std::string("ACGT").find(ref[size_t(p)]) + 1 + size_t(k % 3)) % 4];
            // The second haplotype carries every SNP, the first only each third one, which makes
            // those homozygous. The reference written out stays as it was.
            haplotypes[1][size_t(p)] = altBase;
            if (k % 3 == 0) haplotypes[0][size_t(p)] = altBase;
            // The set may be null when the caller has no use for the list. It is added to, not
            // cleared first.
            if (planted) {
                planted->insert(contig + ":" + std::to_string(p + 1) + ":" + ref[size_t(p)] + ":" +
                                altBase);
            }
        }
        fasta += ">" + contig + "\n" + ref + "\n";
        // A pair brings 200 bases, so 10000 bases at 30-fold need 1500 pairs. The product is
        // computed in int and must fit.
        const int pairs = contigLength * coverage / 200;
        for (int i = 0; i < pairs; ++i, ++pairIndex) {
            const int fragment = 150 + int(random() % 151);
            // The contigs must be longer than 300 bases, the longest fragment, or the modulus
            // would not be positive.
            const int start = int(random() % uint32_t(contigLength - fragment));
            // Chosen once per pair, so both reads come from the same haplotype. A heterozygous SNP
            // is thus seen in about half of the pairs.
            const std::string& hap = haplotypes[random() % 2];
            const auto read = [&](int at) {
                std::string seq = hap.substr(size_t(at), 100);
                std::string qual(100, 'I');
                for (size_t j = 0; j < seq.size(); ++j) {
                    // Phred 20 to 40, drawn independently of whether the base is then made an
                    // error.
                    qual[j] = char(33 + 20 + random() % 21);
                    if (random() % 100 == 0)
                        seq[j] = "ACGT"[(random() % 3 + 1 + std::string("ACGT").find(seq[j])) % 4];
                }
                return std::make_pair(seq, qual);
            };
            // The second read ends where the fragment ends. In a fragment shorter than 200 the two
            // reads overlap, by 50 bases at a length of 150.
            const int mate = start + fragment - 100;
            const auto [seq1, qual1] = read(start);
            const auto [seq2, qual2] = read(mate);
            const std::string name = "p" + std::to_string(pairIndex);
            // Flag 99 is a properly paired first read with its mate reversed, 147 the reversed
            // second read. SAM stores bases in reference direction, so the second read is not
            // reverse complemented.
            sam += name + "\t99\t" + contig + "\t" + std::to_string(start + 1) + "\t60\t100M\t=\t" +
                   std::to_string(mate + 1) + "\t" + std::to_string(fragment) + "\t" + seq1 + "\t" +
                   qual1 + "\tRG:Z:rg\n";
            sam += name + "\t147\t" + contig + "\t" + std::to_string(mate + 1) + "\t60\t100M\t=\t" +
                   std::to_string(start + 1) + "\t" + std::to_string(-fragment) + "\t" + seq2 + "\t" +
                   qual2 + "\tRG:Z:rg\n";
        }
    }
    writeFile(dir + "/ref.fa", fasta);
    writeFile(dir + "/in.sam", sam);
    return testsupport::run("cd " + quote(dir) +
                            " && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>/dev/null"
                            " && samtools index in.bam") == 0;
}

// The samtools check comes first because the data is also not ok without samtools. ASSERT_TRUE
// returns from the calling function, so this belongs in a test body or another function returning
// void.
#define REQUIRE_DRIVER_DATA()                                                                      \
    do {                                                                                           \
        REQUIRE_SAMTOOLS();                                                                        \
        ASSERT_TRUE(::plx::drivertest::DriverData::get().ok) << "generating the test data failed"; \
    } while (0)

// Runs a shell command in dir, its standard error kept in dir/stderr.txt.
inline DriverOutcome shellIn(const std::string& dir, const std::string& command) {
    const std::string err = dir + "/stderr.txt";
    DriverOutcome o;
    o.out = capture("cd " + quote(dir) + " && " + command + " 2>" + quote(err), &o.status);
    // Read back at once, as the next run in the same directory overwrites the file.
    o.err = readFile(err);
    return o;
}

// Runs a shell command in the data directory.
inline DriverOutcome shell(const std::string& command) {
    return shellIn(DriverData::get().dir.path, command);
}

// Runs the driver with args (a shell fragment) in the data directory.
inline DriverOutcome runDriver(const std::string& args, const std::string& env = "") {
    // env stands before the program in the shell command, so assignments such as NAME=1 hold for
    // this run alone.
    return shell(env + " " + quote(DRIVER) + " " + args);
}

// The names in dir that begin with prefix (hidden ones: "."), one a line.
inline std::string hiddenNames(const std::string& dir, const std::string& prefix = ".") {
    std::string names;
    // The iterator leaves out "." and ".." and gives names in no fixed order. A directory that
    // cannot be opened throws here.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names += name + "\n";
    }
    return names;
}

// Long texts compared with a short report: the first line that differs.
inline ::testing::AssertionResult sameText(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    const std::vector<std::string> a = testsupport::lines(got), b = testsupport::lines(want);
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return ::testing::AssertionFailure()
           << a.size() << " lines, want " << b.size() << "; line " << i + 1 << " is\n  "
           << (i < a.size() ? a[i] : "(none)") << "\nwant\n  " << (i < b.size() ? b[i] : "(none)");
}

// The driver started in the background in dir, standard error to errPath.
inline pid_t startDriver(const std::string& dir, const std::vector<std::string>& args,
                         const std::string& errPath) {
    // Built before the fork, since a child of a threaded process should not allocate memory before
    // exec. The pointers refer to the strings in args, and execv needs the null at the end.
    std::vector<char*> argv{const_cast<char*>(DRIVER)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the chdir, so a relative errPath is taken from the test's own directory,
        // while relative paths in args are resolved in dir.
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and static destructors copied from the test process. The
        // parent sees 127, the shell's status for a command that could not be run.
        if (::chdir(dir.c_str()) != 0 || err < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        // As a terminal's shell starts it, whatever the test's own were.
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(DRIVER, argv.data());
        ::_exit(127);
    }
    // The child is not waited for here: the caller has to reap it, and gets -1 if the fork failed.
    return pid;
}

// The first entry of dir whose name begins with prefix; empty when none.
inline std::string entryStartingWith(const std::string& dir, const std::string& prefix) {
    std::error_code ec;
    // With the error code, a directory that cannot be opened yields no entries and so the empty
    // string. The order is not fixed, so the prefix should fit one entry only.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) return entry.path().string();
    }
    return "";
}

}  // namespace plx::drivertest
