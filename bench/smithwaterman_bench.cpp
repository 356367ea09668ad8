// Smith-Waterman fill throughput on 300 x 300 problems (a haplotype against
// its reference window: similar sequences with a few substitutions and
// indels). Prints matrix cells per second of the scalar fill (with its
// traceback matrix) and of the vectorised fill's SSE2 and SSE4.1 kernels,
// per core (the thread's CPU time), then the whole SWPairwiseAlignment::align
// (vectorised fill and traceback) per pair.
//
// usage: smithwaterman_bench [pairs [repetitions]]   (default 200, 20)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "algo/smithwaterman/smithwaterman.h"
#include "algo/smithwaterman/swkernels.h"
#include "base/cpuid.h"

using namespace plx;

namespace {

constexpr int32_t kLength = 300;

double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Pair {
    std::string ref, alt;
};

std::vector<Pair> makePairs(int32_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> base(0, 3), percent(0, 999);
    std::vector<Pair> pairs;
    for (int32_t k = 0; k < count; ++k) {
        Pair p;
        for (int32_t i = 0; i < kLength; ++i) p.ref += "ACGT"[base(rng)];
        for (char c : p.ref) {
            const int roll = percent(rng);
            if (roll < 5) continue;                     // deletion
            if (roll < 10) p.alt += "ACGT"[base(rng)];  // insertion
            p.alt += roll < 25 ? "ACGT"[base(rng)] : c;
        }
        p.alt.resize(kLength, 'A');
        pairs.push_back(std::move(p));
    }
    return pairs;
}

template <class Fill>
void report(const char* name, const std::vector<Pair>& pairs, int repetitions, Fill fill) {
    double cells = 0;
    const double start = threadSeconds();
    for (int r = 0; r < repetitions; ++r)
        for (const Pair& p : pairs) {
            fill(p);
            cells += double(p.ref.size()) * double(p.alt.size());
        }
    const double seconds = threadSeconds() - start;
    std::printf("%-28s %8.3f Gcells/s per core  (%.0f pairs/s)\n", name, cells / seconds * 1e-9,
                double(pairs.size()) * repetitions / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t count = argc > 1 ? std::atoi(argv[1]) : 200;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::vector<Pair> pairs = makePairs(count, 20240611);
    const SWParameters& params = kDefaultSWParameters;
    long long sink = 0;

    std::vector<int32_t> H(size_t(kLength + 1) * (kLength + 1)), T(H.size());
    report("scalar fill", pairs, repetitions, [&](const Pair& p) {
        swkernel::fillScalar(swkernel::ScalarFill::kPlain, H.data(), T.data(), p.ref.data(),
                             kLength, p.alt.data(), kLength, params, SOFTCLIP);
        sink += H.back();
    });

    std::vector<int32_t> block(swkernel::vectorBlockEntries(kLength, kLength));
    const swkernel::VectorMatrices mx = swkernel::layoutVectorBlock(block.data(), kLength, kLength);
    const int32_t* last = mx.H + size_t(kLength) * mx.stride + kLength;
    report("vectorised fill, SSE2", pairs, repetitions, [&](const Pair& p) {
        swkernel::fillVectorSSE2(mx, p.ref.data(), kLength, p.alt.data(), kLength, params,
                                 SOFTCLIP);
        sink += *last;
    });
    if (cpuFeatures().sse41) {
        report("vectorised fill, SSE4.1", pairs, repetitions, [&](const Pair& p) {
            swkernel::fillVectorSSE41(mx, p.ref.data(), kLength, p.alt.data(), kLength, params,
                                      SOFTCLIP);
            sink += *last;
        });
    }
    SMITHWATERMAN::SWPairwiseAlignment aligner(false, SOFTCLIP);
    std::vector<uint32_t> cigar;
    report("align (fill and traceback)", pairs, repetitions, [&](const Pair& p) {
        cigar.clear();
        SWAlignmentResult result(cigar);
        aligner.align(result, p.ref.data(), kLength, p.alt.data(), kLength, params);
        sink += result.score;
    });
    std::printf("(checksum %lld)\n", sink);
    return 0;
}
