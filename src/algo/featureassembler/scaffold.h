// Scaffolds and colouring of features: every read gives a scaffold (the
// allele it shows at each feature); identical scaffolds are counted, rare
// ones dropped, and the scaffolds are coloured greedily into a few
// consistent allele combinations, the haplotypes of the feature assembler.
// A colouring that contradicts itself throws std::runtime_error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/featureassembler/softclipextend.h"

namespace plx {

// Per feature (in feature order) the index of the allele a read shows there,
// -1 where it shows none the feature lists.
using Scaffold = std::vector<int32_t>;

// Entry by entry; -1 above every allele index. Scaffolds thus come grouped
// by their first decided feature, in feature order.
struct ScaffoldLess {
    bool operator()(const Scaffold& a, const Scaffold& b) const;
};

using ScaffoldCounts = std::map<Scaffold, int32_t, ScaffoldLess>;

// A scaffold prepared for colouring: its decided features lie in [first, last).
struct ScaffoldSpan {
    Scaffold alleles;
    int32_t count = 0;
    int32_t first = 0;
    int32_t last = 0;
};

// One candidate haplotype: an allele index per feature (-1 undecided) and
// the reads merged into it.
struct Colour {
    std::vector<int32_t> alleles;
    double weight = 0;
};

// Counts the scaffolds of the clips' reads over [regionStart, regionEnd)
// (consecutive clips of one read make one scaffold) and drops those seen
// fewer than minScaffoldSupport times.
void buildScaffolds(Locus regionStart, Locus regionEnd, const std::vector<ReadClip>& clips,
                    int32_t minBaseQual, const std::vector<PositionAlleles>& features,
                    const std::vector<SoftClipExtensions>& extensions,
                    ScaffoldCounts& scaffoldCounts, int32_t minScaffoldSupport,
                    bool extendSoftClips, int32_t minClipLength, int32_t minMapQual);

// Sets the scaffold's entry of the feature at position (featureAt maps
// region offsets to feature indexes, -1 for none) when it lists allele.
void setScaffoldAllele(Scaffold& scaffold, const std::vector<int32_t>& featureAt,
                       const std::vector<PositionAlleles>& features, Locus regionStart,
                       Locus position, std::string_view allele);

// The spans of the scaffolds, in map order.
std::vector<ScaffoldSpan> scaffoldSpans(const ScaffoldCounts& scaffoldCounts);

// Greedy colouring: each scaffold joins the heaviest colour it does not
// contradict or opens one; the heaviest maxHaplotypes colours (compared as
// unsigned: negative keeps all) come back, heaviest first.
std::vector<Colour> colourScaffolds(const ScaffoldCounts& scaffoldCounts,
                                    const std::vector<PositionAlleles>& features,
                                    int32_t maxHaplotypes);

// Gives every undecided colour entry its feature's fallback allele: the
// last listed allele with a positive count other than the first, else the
// first.
void fillUndecided(std::vector<Colour>& colours, const std::vector<PositionAlleles>& features);

// The debug report of the reads each feature allele gets through the
// colours, written to stderr.
void printColourCoverage(const ScaffoldCounts& scaffoldCounts, const std::vector<Colour>& colours,
                         const std::vector<PositionAlleles>& features, const std::string& contig);

// "i:pos_allele+" per decided feature, "-" for the empty allele.
std::string scaffoldText(const Scaffold& scaffold, const std::vector<PositionAlleles>& features);

}  // namespace plx
