/*
 * Checks that scoring on several threads changes no result. Reads cut from three haplotypes are
 * scored once by a single thread into one matrix, then by four threads at once into another
 * through the same const PairHMM, and the two matrices are compared cell by cell.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/pairhmm/pairhmm.h"

namespace plx {

namespace {

class TestRead : public Read {
  public:
    TestRead(std::string b, uint8_t q) : text(std::move(b)), qualData(text.size(), q) {
        name = "r";
        // These point into the object's own buffers, so a copied or moved read could dangle; the
        // test holds reads by unique_ptr.
        bases_ = text.data();
        quals_ = qualData.data();
        length = int32_t(text.size());
        mapq = 60;
    }
    // Must stay declared before qualData, whose initializer takes its size.
    std::string text;
    std::vector<uint8_t> qualData;
};

// Threads scoring disjoint row ranges on one PairHMM, each with its own
// engines, fill the matrix exactly as one thread does.
TEST(PairHMMConcurrencyTest, RowRangesOnManyThreads) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> base(0, 3), len(20, 120), start(0, 40);
    std::string ref(200, 'A');
    for (char& c : ref) c = "ACGT"[base(rng)];
    std::vector<std::string> hapText{ref, ref.substr(0, 100) + "T" + ref.substr(101),
                                     ref.substr(0, 60) + ref.substr(63)};
    std::vector<Allele> haps;
    for (const std::string& h : hapText) haps.push_back({h.data(), int32_t(h.size()), 0});
    haps[0].tail = 1;
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    for (int i = 0; i < 64; ++i) {
        // Start 40 plus length 120 ends at 160, inside even the 197-base deletion haplotype, so no
        // read is cut short.
        std::string r = hapText[size_t(i) % 3].substr(size_t(start(rng)), size_t(len(rng)));
        r[r.size() / 3] = "ACGT"[base(rng)];
        reads.push_back(std::make_unique<TestRead>(r, uint8_t(20 + i % 20)));
        ReadClip c;
        c.read = reads.back().get();
        c.qend = reads.back()->length;
        clips.push_back(c);
    }
    const PairHMM hmm(2);
    const size_t cells = clips.size() * haps.size();
    std::vector<double> serial(cells, 0.0), parallel(cells, 0.0);
    std::thread([&] { hmm.calcLikelihoods(clips, haps, serial.data(), 0, 64, 0); }).join();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                hmm.calcLikelihoods(clips, haps, parallel.data(), t * 16, t * 16 + 16, 0);
        });
    }
    for (auto& w : workers) w.join();
    for (size_t c = 0; c < cells; ++c) {
        // NaN compares unequal even to itself, so it needs its own check.
        if (std::isnan(serial[c])) {
            EXPECT_TRUE(std::isnan(parallel[c])) << c;
        } else {
            EXPECT_EQ(parallel[c], serial[c]) << c;
        }
    }
}

}  // namespace

}  // namespace plx
