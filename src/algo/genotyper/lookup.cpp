// The Genotyper's SNP likelihood tables: for every base quality and observed
// base (and, for diploid samples, every pair of overlapping mates' bases) the
// log10 likelihood of the observation under each genotype over A, C, G, T.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "algo/genotyper/genotyper.h"
#include "base/alloc.h"
#include "base/errorformat.h"
#include "base/profile.h"

namespace plx {

namespace {

constexpr int kQualities = 256;
constexpr size_t kSingleRows = size_t(kQualities) * 4;
constexpr size_t kPairRows = size_t(kQualities) * kQualities * 4 * 4;
constexpr size_t kHugePage = size_t(2) << 20;

// Tables above this size are refused: pooled samples of ploidy in the tens
// need a few MiB, ploidy 2 about 80 MiB; the limit is reached near ploidy 140.
constexpr double kMaxLookupBytes = 4.0 * 1024 * 1024 * 1024;

// Bytes of the rows and row pointers of a ploidy, as a double so that no
// ploidy overflows it.
double lookupBytes(int32_t ploidy) {
    const double p = ploidy;
    double genotypes = (p + 1) * (p + 2) * (p + 3) / 6;
    genotypes += std::fmod(genotypes, 2.0);
    const double rows = double(kSingleRows) + (ploidy == 2 ? double(kPairRows) : 0.0);
    return rows * genotypes * sizeof(double) + rows * sizeof(double*);
}

[[noreturn]] void refusePloidy(int32_t ploidy, double bytes) {
    std::string text = "Genotyper: invalid ploidy " + std::to_string(ploidy);
    if (bytes > 0) {
        char size[64];
        std::snprintf(size, sizeof size, " (the tables would need %.3g GiB)",
                      bytes / (1024.0 * 1024 * 1024));
        text += size;
    }
    throwUntranslated<std::invalid_argument>(text);
}

// Probabilities of reading base j from true base l at each quality: the
// right base with 1 - e, each wrong one with e / 3, e = 10^(-q/10).
struct ReadErrors {
    double right[kQualities];
    double wrong[kQualities];

    ReadErrors() {
        for (int q = 0; q < kQualities; ++q) {
            const double e = std::pow(10.0, -q / 10.0);
            right[q] = 1 - e;
            wrong[q] = e / 3;
        }
    }
    double read(int q, int j, int l) const { return j == l ? right[q] : wrong[q]; }
};

// Probability that true allele k enters sequencing as base l: ploidy 2 adds
// a library error, other ploidies none.
struct LibraryErrors {
    double same = 1, other = 0;
    explicit LibraryErrors(int32_t ploidy) {
        if (ploidy == 2) {
            same = 0.9999;
            other = 0.0001 / 3;
        }
    }
    double turn(int k, int l) const { return k == l ? same : other; }
};

}  // namespace

// A C G T -> 0 1 2 3 (rows of 32 byte values), everything else 4.
const uint8_t kGenotyperBaseCode[256] = {
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
};

void Genotyper::initLookup(Lookup& lookup, const Param& param) {
    static ProfileCounter* const counter = getProfileCounter("init_lookup");
    ProfileTimer timer(counter);

    const int32_t ploidy = param.ploidy;
    if (ploidy < 1) refusePloidy(ploidy, 0);
    const double bytes = lookupBytes(ploidy);
    if (bytes > kMaxLookupBytes) refusePloidy(ploidy, bytes);

    // Below the limit every count fits 32 bits.
    const int64_t genotypes = genotypeCount(4, ploidy);
    const int32_t rowLength = int32_t(genotypes + (genotypes & 1));
    const bool diploid = ploidy == 2;
    const size_t rowCount = kSingleRows + (diploid ? kPairRows : 0);
    const size_t rowBytes = size_t(rowLength) * sizeof(double);

    lookup.ploidy = ploidy;
    lookup.rowLength = rowLength;
    lookup.minBaseQual = param.minBaseQual;
    // Huge pages where the system has them: the diploid block is written
    // once, and faulting it in 4 KiB pages costs more than filling it.
    const size_t blockBytes = rowCount * rowBytes;
    const size_t alignment = blockBytes >= kHugePage ? kHugePage : 16;
    void* block = nullptr;
    if (posix_memalign(&block, alignment, blockBytes) != 0) throwOutOfMemory();
    if (alignment == kHugePage) madvise(block, blockBytes, MADV_HUGEPAGE);
    lookup.rows =
        std::unique_ptr<double[], void (*)(void*)>(static_cast<double*>(block), std::free);
    double* rows = lookup.rows.get();

    // Allele counts of every genotype, in VCF order over A, C, G, T.
    std::vector<std::array<int32_t, 4>> counts;
    counts.reserve(size_t(genotypes));
    for (GenotypeIndex g(3, ploidy); g.index >= 0; g.next())
        counts.push_back({g.counts[0], g.counts[1], g.counts[2], g.counts[3]});

    const ReadErrors reads;
    const LibraryErrors library(ploidy);
    const double log10Ploidy = std::log10(double(ploidy));

    // row[g] = log10(sum over k of c_k(g) * A_k) - log10(p).
    const auto fillRow = [&](double* row, const double allele[4]) {
        for (size_t g = 0; g < counts.size(); ++g) {
            const auto& c = counts[g];
            const double sum =
                c[0] * allele[0] + c[1] * allele[1] + c[2] * allele[2] + c[3] * allele[3];
            row[g] = std::log10(sum) - log10Ploidy;
        }
        for (size_t g = counts.size(); g < size_t(rowLength); ++g) row[g] = 0;
    };

    lookup.single.assign(kSingleRows, nullptr);
    for (int q = 0; q < kQualities; ++q) {
        for (int j = 0; j < 4; ++j) {
            double allele[4];
            for (int k = 0; k < 4; ++k) {
                allele[k] = 0;
                for (int l = 0; l < 4; ++l) allele[k] += library.turn(k, l) * reads.read(q, j, l);
            }
            double* row = rows + (size_t(q) * 4 + size_t(j)) * size_t(rowLength);
            fillRow(row, allele);
            lookup.single[size_t(q) * 4 + size_t(j)] = row;
        }
    }

    lookup.pair.clear();
    if (!diploid) return;
    // Both mates' reads of one fragment: A_k = sum over l of P(l | k) F1(l)
    // F2(l), a mate of quality 0 contributing nothing (F = 1). The model
    // treats all bases alike, so for one pair of qualities every row is a
    // relabelling of the row of mates reading (A, A) or (A, C): two rows of
    // logarithms per quality pair instead of sixteen.
    const auto diploidIndex = [](int a, int b) {
        return a < b ? b * (b + 1) / 2 + a : a * (a + 1) / 2 + b;
    };
    lookup.pair.assign(kPairRows, nullptr);
    double* row = rows + kSingleRows * size_t(rowLength);
    for (int q1 = 0; q1 < kQualities; ++q1) {
        for (int q2 = 0; q2 < kQualities; ++q2) {
            // [0]: the mates read the same base, [1]: different bases.
            double canonical[2][10] = {};
            // Both of quality 0: no information, exactly 0 rather than
            // rounding noise that would make an empty row look informative.
            if (q1 > 0 || q2 > 0) {
                for (int different = 0; different < 2; ++different) {
                    double both[4];
                    for (int l = 0; l < 4; ++l)
                        both[l] = (q1 > 0 ? reads.read(q1, 0, l) : 1.0) *
                                  (q2 > 0 ? reads.read(q2, different, l) : 1.0);
                    double allele[4];
                    for (int k = 0; k < 4; ++k)
                        allele[k] = library.turn(k, 0) * both[0] + library.turn(k, 1) * both[1] +
                                    library.turn(k, 2) * both[2] + library.turn(k, 3) * both[3];
                    fillRow(canonical[different], allele);
                }
            }
            for (int j1 = 0; j1 < 4; ++j1) {
                for (int j2 = 0; j2 < 4; ++j2, row += rowLength) {
                    lookup
                        .pair[((size_t(q1) * 256 + size_t(q2)) * 4 + size_t(j1)) * 4 + size_t(j2)] =
                        row;
                    // Base j1 takes the place of A, j2 that of C, the others
                    // follow in order.
                    int label[4];
                    label[j1] = 0;
                    if (j2 != j1) label[j2] = 1;
                    for (int l = 0, next = j2 != j1 ? 2 : 1; l < 4; ++l)
                        if (l != j1 && l != j2) label[l] = next++;
                    const double* from = canonical[j2 != j1];
                    for (int b = 0; b < 4; ++b)
                        for (int a = 0; a <= b; ++a)
                            row[diploidIndex(a, b)] = from[diploidIndex(label[a], label[b])];
                }
            }
        }
    }
}

}  // namespace plx
