// The parts of the Genotyper's indel discovery and indel calling that need no
// engine: candidate counting and selection over a window's reads, candidate
// haplotypes, genotype likelihoods from read rows and the VCF allele form.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "algo/genotyper/genotyper.h"

namespace plx {

using IndelCandidateKey = Genotyper::CandidateKey;
using IndelKeyCounts = std::map<IndelCandidateKey, int32_t, Genotyper::CandidateKeyLess>;

// ALT third field of a discovered candidate: it starts one base after its
// anchor. Only the sign bit is read.
inline constexpr int32_t kIndelAfterAnchor = INT32_MIN;
// Selection: anchors this far from the ends of the fetched reference (the
// haplotype windows need the room), and the reads a key needs.
inline constexpr Locus kIndelAnchorMargin = 80;
inline constexpr int32_t kMinIndelSupport = 5;
// Sites with more genotypes than this are skipped: a high ploidy with many
// candidates would otherwise need billions of likelihoods.
inline constexpr int64_t kMaxIndelGenotypes = 100000;

// What discovery reads and writes of one window.
struct IndelDiscoveryWindow {
    Locus start = 0, end = 0;
    const char* ref = nullptr;  // reference [refStart, refEnd), upper case
    Locus refStart = 0, refEnd = 0;
    int32_t samples = 0;
    int32_t minMapQual = 0;
    // (coverage, events) per window position for one sample; zero on entry,
    // left zero.
    int32_t* scratch = nullptr;
    // Insertion (bases) and deletion (deletions) events per window position
    // over all samples; zero on entry, left zero.
    Genotyper::PositionCounts* events = nullptr;
};

// Fills out with the selected candidates of the window, anchor by anchor.
void discoverIndelCandidates(const std::list<Read*>& reads, const IndelDiscoveryWindow& window,
                             std::map<Locus, std::vector<IndelCandidateKey>>& out);

// Counts an insertion that ends the read's usable part (it may be cut
// short) against the insertion keys already at its anchor.
void countReadEndInsertion(IndelKeyCounts& keys, const Allele& emptyRef, const Allele& inserted);

// Appends to out[a] the keys of the anchors that qualify; events are per
// window position from start.
void selectIndelCandidates(const std::map<Locus, IndelKeyCounts>& found,
                           const Genotyper::PositionCounts* events, Locus start, Locus refEnd,
                           std::map<Locus, std::vector<IndelCandidateKey>>& out);

// One haplotype per candidate at x into bytes; alts get the haplotype, its
// length and |ALT| - |REF|, sorted by haplotype bytes when sort is set.
// False when a candidate reaches past refEnd.
bool buildIndelHaplotypes(const std::vector<IndelCandidateKey>& candidates, Locus x,
                          const char* ref, Locus refStart, Locus refEnd, bool sort,
                          std::vector<char>& bytes, std::vector<Allele>& alts);

// Turns the haplotype alts of non-zero length into VCF alleles at x and
// returns the REF, which spans the longest deletion of those alts (of all
// alts with allAlts): every ALT carries the same trailing reference bases.
Allele convertIndelAlleles(std::vector<Allele>& alts, bool allAlts, Locus x, const char* ref,
                           Locus refStart);

// Genotypes of ploidy over nAlleles alleles, or cap + 1 when there are more.
int64_t cappedGenotypeCount(int nAlleles, int ploidy, int64_t cap);

// One sample's log10 genotype likelihoods in VCF order from the rows
// (nAlleles values each) of its scored reads, rounded to 0.1 below the best.
void indelGenotypeLikelihoods(const std::vector<const double*>& rows, int nAlleles, int ploidy,
                              std::vector<double>& gl);

}  // namespace plx
