// Base alignment quality per read, as recalibration counting runs it: reads
// of 100 to 150 bases with substitutions and small indels against their
// reference window (aligned span and 3 bases each side). Prints reads per
// second of BaseAlignQuality::computeBaq, single-threaded, and, when built
// with htslib, of its probaln_glocal on the same reads and the ratio.
//
// usage: baq_bench [reads [repetitions [ours|htslib]]]   (default 20000 reads,
// 5 repetitions, both)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algo/qcal/baq.h"
#include "benchsupport.h"

#ifdef PLX_BENCH_HTSLIB
#include <htslib/hts.h>
#endif

using namespace plx;

namespace {

// A simulated read with the stretch of reference it is aligned to. bases and quals have equal
// length, and quals holds plain quality values, not ASCII characters offset by 33.
struct BenchRead {
    std::string window, bases;
    std::vector<uint8_t> quals;
};

// Walks a random source sequence with index k while building each read, so the window can be cut
// from the same source afterwards. The fixed seed makes repeated runs time the same reads.
std::vector<BenchRead> makeReads(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<BenchRead> reads(static_cast<size_t>(n));
    for (BenchRead& r : reads) {
        const int length = uni(100, 150);
        // The 40 spare bases cover the 3 flanking bases on each side and leave 34 for deletions to
        // skip.
        std::string source(size_t(length + 40), 'A');
        for (char& c : source) c = "ACGT"[uni(0, 3)];
        int k = 3;
        while (int(r.bases.size()) < length) {
            // Out of 1000 rolls, 0-1 delete, 2-3 insert, 4-13 draw a random base, which may equal
            // the source base, and the rest copy the source.
            const int roll = uni(0, 999);
            if (roll < 2) {
                k += uni(1, 4);  // deletion
            } else if (roll < 4) {
                r.bases.append(size_t(uni(1, 3)), "ACGT"[uni(0, 3)]);  // insertion
            } else {
                r.bases += roll < 14 ? "ACGT"[uni(0, 3)] : source[size_t(k)];
                ++k;
            }
        }
        // An insertion near the end can overshoot: 99 bases plus 3 inserted make 102, cut back
        // here to a length of 100.
        r.bases.resize(size_t(length));
        // k is one past the last source base consumed. A 100-base read without indels ends at k =
        // 103, giving a window of 106: 3 + 100 + 3.
        r.window = source.substr(0, size_t(k + 3));
        r.quals.resize(size_t(length));
        for (uint8_t& q : r.quals) q = uint8_t(uni(10, 41));
    }
    return reads;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    // Anything but "ours" or "htslib", including no argument, runs both where both are built.
    const std::string only = argc > 3 ? argv[3] : "";
    const std::vector<BenchRead> reads = makeReads(n, 12345);
    // Reads have at most 150 bases, so 200 entries hold one result per base. Both timed loops
    // reuse baq, keeping allocation out of the timing.
    std::vector<int32_t> state(200);
    std::vector<uint8_t> baq(200);
    long checksum = 0;

    const double total = double(n) * repetitions;
    double ours = 0.;
    BaseAlignQuality model;
    if (only != "htslib") {
        ours = seconds([&] {
            for (int rep = 0; rep < repetitions; ++rep)
                for (const BenchRead& r : reads) {
                    model.computeBaq(r.window.data(), int(r.window.size()), r.bases.data(),
                                     int(r.bases.size()), r.quals.data(), state.data(), baq.data());
                    // Using a result of each call, and printing the sum at the end, keeps the
                    // optimiser from dropping the work.
                    checksum += baq[0];
                }
        });
        std::printf("computeBaq     %10.0f reads/s  (%.2f us per read)\n", total / ours,
                    ours / total * 1e6);
    }

#ifdef PLX_BENCH_HTSLIB
    if (only == "ours") {
        std::printf("(checksum %ld)\n", checksum);
        return 0;
    }
    // htslib takes base codes and reads qualities as given; the conversion is
    // done before timing.
    std::vector<std::vector<uint8_t>> refCodes, queryCodes, floored;
    auto codes = [](const std::string& s) {
        std::vector<uint8_t> c(s.size());
        for (size_t i = 0; i < s.size(); ++i)
            c[i] = uint8_t(s[i] == 'A' ? 0 : s[i] == 'C' ? 1 : s[i] == 'G' ? 2 : 3);
        return c;
    };
    for (const BenchRead& r : reads) {
        refCodes.push_back(codes(r.window));
        queryCodes.push_back(codes(r.bases));
        // Qualities are copied unchanged, despite the name.
        floored.push_back(r.quals);
    }
    // Same gap parameters and band width as computeBaq, so the two timings are comparable.
    const probaln_par_t par = {float(BaseAlignQuality::kGapOpen),
                               float(BaseAlignQuality::kGapExtend), BaseAlignQuality::kBandWidth};
    std::vector<int> hstate(200);
    const double peer = seconds([&] {
        for (int rep = 0; rep < repetitions; ++rep)
            for (size_t i = 0; i < reads.size(); ++i) {
                probaln_glocal(refCodes[i].data(), int(refCodes[i].size()), queryCodes[i].data(),
                               int(queryCodes[i].size()), floored[i].data(), &par, hstate.data(),
                               baq.data());
                checksum += baq[0];
            }
    });
    std::printf("probaln_glocal %10.0f reads/s  (%.2f us per read)\n", total / peer,
                peer / total * 1e6);
    // ours stays 0 when computeBaq was skipped, which also avoids a division by zero. Above 1
    // means computeBaq is faster: 3 s against 1.5 s prints 2.00.
    if (ours > 0.) std::printf("ratio          %10.2f x\n", peer / ours);
#endif
    std::printf("(checksum %ld)\n", checksum);
    return 0;
}
