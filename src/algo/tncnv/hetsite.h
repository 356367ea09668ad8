// Heterozygous sites of the normal and the tumour's allele counts there: the
// per-position base counts, the binomial heterozygosity test and the het
// pileup files (header "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT", 1-based
// positions). File errors throw std::invalid_argument / std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plx {

struct HetSite {
    std::string contig;
    uint32_t position = 0;  // 0-based
    int32_t refCount = 0;
    int32_t altCount = 0;

    bool operator==(const HetSite&) const = default;
};

// Count slot of a base letter: A 0, C 1, G 2, T 3 (either case), anything else 4.
int hetBaseSlot(char base);

// Whether n counted A/C/G/T bases of which the commonest letter has k look
// heterozygous: 2 P(X <= n - k) > pThresh for X ~ Binomial(n, 1/2). No
// when k is 0, n or more than n.
bool isHeterozygous(int32_t n, int32_t k, double pThresh);

struct HetThresholds {
    int32_t minRawReads = 15;
    double pThresh = 0.05;
};

// (ref, alt) of five counts A, C, G, T, N at a position with the given
// reference base; (0, 0) when it has too few bases or, with test on, does
// not pass the heterozygosity test.
std::pair<int32_t, int32_t> siteAlleleCounts(const int32_t counts[5], char referenceBase,
                                             bool test, const HetThresholds& t);

// Writes the sites, staged for the run's commit (base/tempfile.h): 0, or
// the errno of the failed open, write or close, nothing left behind then.
int writeHetSites(const std::string& path, const std::vector<HetSite>& sites);

// The sites of a het pileup file, in file order. A contig's sites come in
// one run of lines with increasing positions; counts are whole numbers. A
// file without sites, or a line that breaks these rules, throws
// std::runtime_error naming the file and line.
std::vector<HetSite> readTumorPileup(const char* path);

}  // namespace plx
