// Haplotype-stage throughput on a haplotype caller's typical region: a
// 300-base window with 64 candidate haplotypes (a few SNPs and one indel
// each, half of them offered twice) and 1000 reads of 150 bases placed
// through them. Prints nanoseconds per call of getEvents, the sequential
// left-alignment, the result set's add and the CIGAR composition.
//
// usage: haplotype_bench [repetitions]   (default 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algo/haplotype/cigar.h"
#include "algo/haplotype/haplotype.h"

using namespace plx;

namespace {

constexpr int kWindow = 300, kHaps = 64, kReads = 1000, kReadLen = 150;

struct Region {
    std::string refBases;
    Haplotype ref;
    std::vector<std::string> hapBases;
    std::vector<Haplotype> haps = std::vector<Haplotype>(kHaps);
    std::vector<Cigar> readCigars;
    std::vector<int32_t> readStarts;
    std::vector<int> readHap;
};

// Region sizes are fixed; everything is built once so the timed loops only
// run the operations.
void build(Region& r) {
    std::mt19937 rng(7);
    const auto pick = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    for (int i = 0; i < kWindow; ++i) r.refBases += "ACGT"[pick(0, 3)];
    // A run where indels have room to move.
    for (int i = 140; i < 160; ++i) r.refBases[i] = 'A';
    r.ref.bases = r.refBases.c_str();
    r.ref.length = kWindow;
    r.ref.location = {0, 100000, 100000 + kWindow, "chr1"};
    r.ref.isRef = true;
    r.ref.cigar = {cigarElement(kWindow, kCigarMatch)};
    r.hapBases.resize(kHaps);
    for (int h = 0; h < kHaps; ++h) {
        std::string s = r.refBases;
        for (int k = 0; k < 3; ++k) s[pick(0, kWindow - 1)] = "ACGT"[pick(0, 3)];
        const int len = pick(1, 4);
        Cigar cigar;
        // The indel at the run's right end, as an aligner may place it.
        if (h % 2) {
            s.insert(160, std::string(len, 'A'));
            cigar = {cigarElement(160, kCigarMatch), cigarElement(len, kCigarIns),
                     cigarElement(kWindow - 160, kCigarMatch)};
        } else {
            s.erase(160 - len, len);
            cigar = {cigarElement(160 - len, kCigarMatch), cigarElement(len, kCigarDel),
                     cigarElement(kWindow - 160, kCigarMatch)};
        }
        r.hapBases[h] = s;
        Haplotype& hap = r.haps[h];
        hap.bases = r.hapBases[h].c_str();
        hap.length = s.size();
        hap.location = r.ref.location;
        hap.cigar = cigar;
    }
    for (int i = 0; i < kReads; ++i) {
        const int h = pick(0, kHaps - 1);
        r.readHap.push_back(h);
        r.readStarts.push_back(pick(0, int(r.haps[h].length) - kReadLen));
        if (i % 4 == 0) {
            r.readCigars.push_back({cigarElement(70, kCigarMatch), cigarElement(2, kCigarDel),
                                    cigarElement(80, kCigarMatch)});
        } else {
            r.readCigars.push_back({cigarElement(kReadLen, kCigarMatch)});
        }
    }
}

template <class F>
double nsPerCall(int repetitions, long callsPerRepetition, F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int rep = 0; rep < repetitions; ++rep) f();
    const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
    return d.count() / (double(repetitions) * double(callsPerRepetition));
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 2000;
    Region r;
    build(r);
    long sink = 0;

    std::vector<Event> events;
    events.reserve(64);
    const double events_ns = nsPerCall(repetitions, kHaps, [&] {
        for (const Haplotype& h : r.haps) {
            events.clear();
            h.getEvents(r.ref, events);
            sink += long(events.size());
        }
    });

    Cigar aligned;
    const double align_ns = nsPerCall(repetitions, kHaps, [&] {
        for (const Haplotype& h : r.haps) {
            leftAlignCigarSequentially(h.cigar, r.ref.bases, kWindow, h.bases, int64_t(h.length), 0,
                                       0, aligned);
            sink += long(aligned.size());
        }
    });

    const double add_ns = nsPerCall(repetitions, 2 * kHaps, [&] {
        AssemblyResultSet set;
        for (int pass = 0; pass < 2; ++pass) {
            for (const Haplotype& h : r.haps) sink += set.add(&h);
        }
    });

    Cigar lifted;
    const double lift_ns = nsPerCall(repetitions, kReads, [&] {
        for (int i = 0; i < kReads; ++i) {
            sink += liftCigarToReference(lifted, r.haps[r.readHap[i]].cigar, r.readCigars[i],
                                         r.readStarts[i]);
        }
    });

    std::printf("%-28s %10s\n", "operation", "ns/call");
    std::printf("%-28s %10.1f\n", "getEvents", events_ns);
    std::printf("%-28s %10.1f\n", "leftAlignCigarSequentially", align_ns);
    std::printf("%-28s %10.1f\n", "AssemblyResultSet::add", add_ns);
    std::printf("%-28s %10.1f\n", "liftCigarToReference", lift_ns);
    std::printf("(checksum %ld)\n", sink);
    return 0;
}
