// What the assembly benchmarks share: a seeded active region (a random
// reference window and reads drawn from it and from one variant haplotype, a
// SNP and a deletion, with substitution errors) and a wall-clock timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct BenchRegion {
    std::string ref;
    std::vector<std::string> reads;  // every other one from the variant haplotype
};

struct BenchRegionShape {
    int refLength = 300, reads = 100, readLength = 150;
    int snpAt = 100, deletionAt = 200, deletionLength = 3;
    double errorRate = 0.01;
};

inline BenchRegion makeBenchRegion(uint32_t seed, const BenchRegionShape& s) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> base(0, 3), start(0, s.refLength - s.readLength);
    std::uniform_real_distribution<double> unit(0, 1);
    BenchRegion g;
    g.ref.resize(size_t(s.refLength));
    for (char& c : g.ref) c = "ACGT"[base(rng)];
    std::string alt = g.ref;
    alt[size_t(s.snpAt)] = alt[size_t(s.snpAt)] == 'A' ? 'C' : 'A';
    alt.erase(size_t(s.deletionAt), size_t(s.deletionLength));
    for (int r = 0; r < s.reads; ++r) {
        const std::string& hap = r % 2 ? alt : g.ref;
        const int from = std::min(start(rng), int(hap.size()) - s.readLength);
        std::string read = hap.substr(size_t(from), size_t(s.readLength));
        for (char& c : read)
            if (unit(rng) < s.errorRate) c = "ACGT"[base(rng)];
        g.reads.push_back(std::move(read));
    }
    return g;
}

// Wall-clock seconds f takes.
template <class F>
double seconds(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
