// Reads every record of a BAM (or, given its reference, a CRAM) through our
// alignment handle, so that bench/bam_read.sh and bench/cram_read.sh can
// time it against samtools on the same file. Prints the number of records;
// failures print the error and exit 1.
//
//   bam_read [-@threads] [-r ref.fa] in.bam|in.cram
//   bam_read --sam reads seed > out.sam
//   bam_read --fasta reads seed ref.fa
//   bam_read --sam reads seed ref.fa > out.sam
//
// One thread reads the file in order. More threads read it the way the
// driver's workers do: each with its own clone of the handle (and its own
// copy of the reference), walking consecutive 1000-base windows of genome
// segments taken from a shared counter through the index, and one of them
// the unplaced reads at the end. --sam writes seeded, coordinate-sorted SAM
// to turn into the test file; with a FASTA path the reads' bases come from
// the seeded reference that --fasta (same reads and seed) writes there, as a
// CRAM with a reference wants.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bam/bamimpl.h"
#include "readdata/reference/fahandle.h"

using namespace plx;

namespace {

constexpr int kWindow = 1000;
constexpr int kSegment = 4 << 20;
// Keeps the decoding of the in-order read from being optimised away.
volatile int64_t spanSink;

int64_t readInOrder(const char* path, FAHandle* reference) {
    std::unique_ptr<BAMHandle> bam = openBAMHandle(path, reference, false);
    bam->readHeader();
    BamRecord* rec = nullptr;
    int64_t count = 0, span = 0;
    while (bam->read(&rec) > 0) {
        ++count;
        // Decode as far as a region reader does: the reference end.
        span += bam_cigar_ref_end(rec) - rec->pos;
    }
    if (rec) std::free(rec->data);
    std::free(rec);
    spanSink = span;
    return count;
}

int64_t readInWindows(const char* path, int threads, FAHandle* reference) {
    std::unique_ptr<BAMHandle> bam = openBAMHandle(path, reference, true);
    bam->readHeader();
    const BamHeader* h = bam->header;
    struct Segment {
        int tid, beg, end;
    };
    std::vector<Segment> segments;
    for (int tid = 0; tid < h->n_targets; ++tid) {
        const int length = int(std::min<uint32_t>(h->target_len[tid], 1u << 29));
        for (int beg = 0; beg < length; beg += kSegment) {
            segments.push_back({tid, beg, std::min(length, beg + kSegment)});
        }
    }
    std::atomic<size_t> next{0};
    std::atomic<int64_t> total{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto work = [&](bool unplaced) {
        try {
            std::unique_ptr<FAHandle> fasta = reference ? std::make_unique<FAHandle>(*reference) : nullptr;
            std::unique_ptr<BAMHandle> clone = bam->clone();
            if (fasta) clone->setReference(fasta.get());
            std::unique_ptr<BAMHandle::FetchState> it = clone->newFetchState();
            int64_t count = 0;
            if (unplaced) {
                for (it->seek(-1, 0, 0, 0); it->record; it->advance()) ++count;
            }
            for (size_t k; (k = next.fetch_add(1)) < segments.size();) {
                const Segment& s = segments[k];
                for (int prevEnd = s.beg; prevEnd < s.end; prevEnd += kWindow) {
                    const int end = std::min(s.end, prevEnd + kWindow);
                    for (it->seek(s.tid, prevEnd, end, prevEnd); it->record; it->advance()) {
                        ++count;
                    }
                }
            }
            total += count;
        } catch (...) {
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(work, t == 0);
    for (std::thread& t : workers) t.join();
    if (failure) std::rethrow_exception(failure);
    return total;
}

// Reads of 150 bases on eight contigs of 100 Mb, at rising positions, with
// qualities in runs and a few clips and indels; then one unplaced read in a
// hundred. With fastaPath the contigs are 12 bases per read (1 Mb to
// 100 Mb) and each read copies its bases from its place with about one
// substitution in a hundred; fastaOnly writes those contigs there instead.
void writeSam(int64_t reads, unsigned seed, const char* fastaPath, bool fastaOnly) {
    std::mt19937_64 rng(seed);
    const int contigs = 8;
    const int length = fastaPath ? int(std::clamp<int64_t>(reads * 12, 1000000, 100000000)) : 100000000;
    if (!fastaOnly) {
        std::printf("@HD\tVN:1.6\tSO:coordinate\n");
        for (int c = 1; c <= contigs; ++c) std::printf("@SQ\tSN:chr%d\tLN:%d\n", c, length);
        std::printf("@RG\tID:lane1\tSM:bench\n");
    }
    std::string reference(1 << 20, 'A');
    for (char& b : reference) b = "ACGT"[rng() & 3];
    std::vector<std::string> genome;
    if (fastaPath) {
        for (int c = 1; c <= contigs; ++c) {
            genome.emplace_back(size_t(length), 'A');
            for (char& b : genome.back()) b = "ACGT"[rng() & 3];
        }
    }
    if (fastaOnly) {
        FILE* fa = std::fopen(fastaPath, "w");
        if (!fa) {
            std::perror(fastaPath);
            std::exit(1);
        }
        for (int c = 1; c <= contigs; ++c) {
            std::fprintf(fa, ">chr%d\n", c);
            for (int at = 0; at < length; at += 60) {
                std::fwrite(genome[size_t(c - 1)].data() + at, 1, size_t(std::min(60, length - at)), fa);
                std::fputc('\n', fa);
            }
        }
        if (std::fclose(fa) != 0) {
            std::perror(fastaPath);
            std::exit(1);
        }
        return;
    }
    std::string quality(1 << 20, 'F');
    int q = 30;
    for (char& c : quality) {
        if (rng() % 10 < 3) q = std::max(2, std::min(40, q + int(rng() % 7) - 3));
        c = char(33 + q);
    }
    const int64_t placed = reads - reads / 100;
    const int64_t perContig = placed / contigs;
    const double step = double(length - 400) / double(perContig);
    std::string line;
    line.reserve(1024);
    for (int64_t k = 0; k < reads; ++k) {
        const bool isPlaced = k < perContig * contigs;
        const int contig = isPlaced ? int(k / perContig) + 1 : 0;
        const int pos = isPlaced ? 1 + int(double(k % perContig) * step) : 0;
        const size_t at = rng() % (reference.size() - 160), qat = rng() % (quality.size() - 160);
        const char* cigar = "150M";
        switch (rng() % 20) {
            case 0:
                cigar = "5S145M";
                break;
            case 1:
                cigar = "70M2I78M";
                break;
            case 2:
                cigar = "80M3D70M";
                break;
            default:
                break;
        }
        char head[256];
        if (isPlaced) {
            const unsigned flag = (rng() & 1) ? 99 : 147;
            std::snprintf(head, sizeof head, "HX%u:%u:%u\t%u\tchr%d\t%d\t60\t%s\t=\t%d\t%d\t",
                          unsigned(rng() % 8), unsigned(rng() % 30000), unsigned(k), flag, contig,
                          pos, cigar, pos + 200, flag == 99 ? 350 : -350);
        } else {
            std::snprintf(head, sizeof head, "HX%u:%u:%u\t4\t*\t0\t0\t*\t*\t0\t0\t",
                          unsigned(rng() % 8), unsigned(rng() % 30000), unsigned(k));
        }
        line.assign(head);
        if (isPlaced && fastaPath) {
            // The read's bases from its place, clipped and indel bases aside.
            const std::string& g = genome[size_t(contig - 1)];
            std::string bases = g.substr(size_t(pos - 1), 153);
            if (cigar[1] == 'S') bases = reference.substr(at, 5) + bases.substr(0, 145);
            if (cigar[3] == 'I') bases = bases.substr(0, 70) + "TT" + bases.substr(70, 78);
            if (cigar[3] == 'D') bases = bases.substr(0, 80) + bases.substr(83, 70);
            bases.resize(150);
            for (char& b : bases) {
                if (rng() % 100 == 0) b = "ACGT"[rng() & 3];
            }
            line += bases;
        } else {
            line.append(reference, at, 150);
        }
        line += '\t';
        line.append(quality, qat, 150);
        line += "\tRG:Z:lane1\tNM:i:";
        line += char('0' + rng() % 4);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool fasta = argc == 5 && std::strcmp(argv[1], "--fasta") == 0;
    if (fasta || ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--sam") == 0)) {
        writeSam(std::atoll(argv[2]), unsigned(std::strtoul(argv[3], nullptr, 10)),
                 argc == 5 ? argv[4] : nullptr, fasta);
        return 0;
    }
    int threads = 1;
    int arg = 1;
    // "-@ N" or "-@N".
    if (arg < argc && std::strncmp(argv[arg], "-@", 2) == 0) {
        const char* value = argv[arg][2] ? argv[arg] + 2 : arg + 1 < argc ? argv[++arg] : "1";
        threads = std::max(1, std::atoi(value));
        ++arg;
    }
    const char* referencePath = nullptr;
    if (arg + 1 < argc && std::strcmp(argv[arg], "-r") == 0) {
        referencePath = argv[arg + 1];
        arg += 2;
    }
    if (arg != argc - 1) {
        std::fprintf(stderr, "usage: bam_read [-@ threads] [-r ref.fa] in.bam|in.cram | bam_read --sam reads seed [ref.fa] | bam_read --fasta reads seed ref.fa\n");
        return 2;
    }
    try {
        const char* path = argv[arg];
        std::unique_ptr<FAHandle> reference =
            referencePath ? std::make_unique<FAHandle>(referencePath) : nullptr;
        const int64_t count = threads == 1 ? readInOrder(path, reference.get())
                                           : readInWindows(path, threads, reference.get());
        std::printf("%lld\n", (long long)count);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
    return 0;
}
