// Smith-Waterman fill throughput on 300 x 300 problems (a haplotype against
// its reference window: similar sequences with a few substitutions and
// indels). Prints matrix cells per second of the scalar fill (with its
// traceback matrix) and of the vectorised fill's kernels (SSE2 to AVX-512),
// per core (the thread's CPU time), then the whole SWPairwiseAlignment::align
// (vectorised fill and traceback) per pair, the anchored aligner's fills by
// kernel (every forward and every backward row of a pair, cells counted once
// per direction), and the anchored aligner on a
// sorted batch of 64 flanked haplotypes of one 300-base window, reusing the
// rows neighbours share against starting every haplotype afresh (cells are
// the whole window times the haplotype for both).
//
// usage: smithwaterman_bench [pairs [repetitions]]   (default 200, 20)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "algo/smithwaterman/smithwaterman.h"
#include "algo/smithwaterman/swkernels.h"
#include "base/cpuid.h"
#include "support/swanchorbuffers.h"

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

// matrices: the matrices a fill call computes.
template <class Fill>
void report(const char* name, const std::vector<Pair>& pairs, int repetitions, Fill fill,
            int matrices = 1) {
    double cells = 0;
    const double start = threadSeconds();
    for (int r = 0; r < repetitions; ++r)
        for (const Pair& p : pairs) {
            fill(p);
            cells += double(matrices) * double(p.ref.size()) * double(p.alt.size());
        }
    const double seconds = threadSeconds() - start;
    std::printf("%-28s %8.3f Gcells/s per core  (%.0f pairs/s)\n", name, cells / seconds * 1e-9,
                double(pairs.size()) * repetitions / seconds);
}

// A window and 64 sorted haplotypes of it, each with one to three
// substitutions or short indels, all framed by the flank text; with the rows
// each call may reuse and must leave for the next.
struct Batch {
    std::string ref;
    std::vector<std::string> alts;
    std::vector<SWAnchorRows> rows;
    size_t maxLength = 0;
};

Batch makeBatch(uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::string window;
    for (int32_t i = 0; i < kLength; ++i) window += "ACGT"[pick(0, 3)];
    Batch batch;
    const std::string flank = kSWFlankText;
    batch.ref = flank + window + flank;
    while (batch.alts.size() < 64) {
        std::string h = window;
        for (int k = pick(1, 3); k > 0; --k) {
            const size_t at = size_t(pick(0, kLength - 10));
            switch (pick(0, 2)) {
                case 0:
                    h[at] = "ACGT"[pick(0, 3)];
                    break;
                case 1:
                    h.insert(at, std::string(size_t(pick(1, 6)), "ACGT"[pick(0, 3)]));
                    break;
                default:
                    h.erase(at, size_t(pick(1, 6)));
                    break;
            }
        }
        batch.alts.push_back(flank + h + flank);
        std::sort(batch.alts.begin(), batch.alts.end());
        batch.alts.erase(std::unique(batch.alts.begin(), batch.alts.end()), batch.alts.end());
    }
    batch.rows = planAnchorRows(batch.alts);
    for (const std::string& a : batch.alts) batch.maxLength = std::max(batch.maxLength, a.size());
    return batch;
}

void reportBatch(const char* name, const Batch& batch, int repetitions, bool reuse) {
    testsupport::SWAnchorBuffers mx(int32_t(batch.ref.size()), int32_t(batch.maxLength), 0);
    const SMITHWATERMAN::SWPairwiseAlignment aligner(false, SOFTCLIP);
    std::vector<uint32_t> cigar;
    double cells = 0;
    long long sink = 0;
    const double start = threadSeconds();
    for (int rep = 0; rep < repetitions; ++rep) {
        for (size_t k = 0; k < batch.alts.size(); ++k) {
            const std::string& a = batch.alts[k];
            const SWAnchorRows& r = batch.rows[k];
            cigar.clear();
            SWAlignmentResult result(cigar);
            aligner.alignAroundAnchor(result, batch.ref.data(), int32_t(batch.ref.size()), a.data(),
                                      int32_t(a.size()), kDefaultSWParameters, mx.view,
                                      reuse ? r.validForwardRows : 0, r.anchorRow,
                                      reuse ? r.validBackwardRows : 1, r.neededBackwardRows);
            sink += result.score;
            cells += double(batch.ref.size()) * double(a.size());
        }
    }
    const double seconds = threadSeconds() - start;
    std::printf("%-28s %8.3f Gcells/s per core  (%.0f haplotypes/s, checksum %lld)\n", name,
                cells / seconds * 1e-9, double(batch.alts.size()) * repetitions / seconds, sink);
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
    if (swkernel::vectorAVX2Usable()) {
        report("vectorised fill, AVX2", pairs, repetitions, [&](const Pair& p) {
            swkernel::fillVectorAVX2(mx, p.ref.data(), kLength, p.alt.data(), kLength, params,
                                     SOFTCLIP);
            sink += *last;
        });
    }
    if (swkernel::vectorAVX512Usable()) {
        report("vectorised fill, AVX-512", pairs, repetitions, [&](const Pair& p) {
            swkernel::fillVectorAVX512(mx, p.ref.data(), kLength, p.alt.data(), kLength, params,
                                       SOFTCLIP);
            sink += *last;
        });
    }
    testsupport::SWAnchorBuffers anchor(kLength, kLength, 0);
    const int32_t* anchorLast = anchor.B.data() + anchor.B.size() - 1;
    auto anchorFill = [&](const Pair& p) {
        swkernel::fillAnchorForward(anchor.view, p.ref.data(), kLength, p.alt.data(), 1, kLength,
                                    params);
        swkernel::fillAnchorBackward(anchor.view, p.ref.data(), kLength, p.alt.data(), kLength, 1,
                                     kLength, params);
        sink += *anchorLast;
    };
    using swkernel::AnchorFillKernel;
    const std::pair<AnchorFillKernel, const char*> anchorKernels[] = {
        {AnchorFillKernel::kScalar, "anchored fills, scalar"},
        {AnchorFillKernel::kAVX2, "anchored fills, AVX2"},
        {AnchorFillKernel::kAVX512, "anchored fills, AVX-512"}};
    for (const auto& [kernel, name] : anchorKernels) {
        swkernel::capAnchorFillKernel(kernel);
        if (swkernel::anchorFillKernel() == kernel) report(name, pairs, repetitions, anchorFill, 2);
    }
    swkernel::capAnchorFillKernel(AnchorFillKernel::kAVX512);

    SMITHWATERMAN::SWPairwiseAlignment aligner(false, SOFTCLIP);
    std::vector<uint32_t> cigar;
    report("align (fill and traceback)", pairs, repetitions, [&](const Pair& p) {
        cigar.clear();
        SWAlignmentResult result(cigar);
        aligner.align(result, p.ref.data(), kLength, p.alt.data(), kLength, params);
        sink += result.score;
    });
    std::printf("(checksum %lld)\n", sink);

    const Batch batch = makeBatch(20240612);
    reportBatch("anchored batch, from scratch", batch, repetitions, false);
    reportBatch("anchored batch, rows reused", batch, repetitions, true);
    std::vector<uint32_t> batchCigar;
    double cells = 0;
    const double start = threadSeconds();
    for (int rep = 0; rep < repetitions; ++rep)
        for (const std::string& a : batch.alts) {
            batchCigar.clear();
            SWAlignmentResult result(batchCigar);
            aligner.align(result, batch.ref.data(), int32_t(batch.ref.size()), a.data(),
                          int32_t(a.size()), params);
            sink += result.score;
            cells += double(batch.ref.size()) * double(a.size());
        }
    std::printf("%-28s %8.3f Gcells/s per core\n", "same batch, plain align",
                cells / (threadSeconds() - start) * 1e-9);
    return 0;
}
