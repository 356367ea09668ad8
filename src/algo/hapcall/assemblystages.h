// The assembly of one active region into candidate haplotypes, step by
// step: which assemblers run, the reference and given-allele haplotypes,
// the local (read-threading or multi-k-mer) and feature assemblies, and the
// trimming of the region and haplotypes to the span of their variants; with
// the debug listings of the steps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "algo/assembler/regiontrimmer.h"
#include "algo/featureassembler/featureparams.h"
#include "algo/haplotype/paddedalignment.h"
#include "algo/hapcall/varmap.h"
#include "algo/haplotype/haplotype.h"
#include "algo/vcall/readclip.h"
#include "readdata/regions/interval.h"

namespace plx {

namespace GRAPH {
class ReadSequenceList;
}

// The assemblers a region runs.
struct AssemblerChoice {
    bool local = false;
    bool feature = false;
    // The feature assembler also runs when the local one found fewer than
    // two haplotypes.
    bool featureWhenFew = false;
    bool multiKmer = false;  // the local assembler is the multi-k-mer one
};

// By assemble_mode (bit 8: multi-k-mer; 0 local, 1 and 4 local below
// resampleDepth and feature above it, 4 also feature when local finds too
// few, 2 feature, 3 both); a region with given alleles is assembled
// locally.
AssemblerChoice chooseAssemblers(int32_t mode, bool hasGiven, int32_t depth, int32_t resampleDepth);

// The reference haplotype of padded over bases (as fetched: shorter only
// where the reference is), which it points into.
void makeReferenceHaplotype(const Interval& padded, std::span<const char> bases, Haplotype& ref);

// The haplotypes of the given alleles that fit in the reference
// haplotype's window, one per allele over a buffer of their own, and the
// events that keep them inside the trimmed region (a site without a usable
// ALT holds its place with a reference event).
struct GivenHaplotypes {
    std::vector<char> buffer;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;
    std::vector<const Haplotype*> list;  // of haplotypes
    std::vector<Event> events;
};
void buildGivenHaplotypes(const VarMap& given, const Haplotype& ref, GivenHaplotypes& out);

struct LocalAssemblySettings {
    bool multiKmer = false;
    int32_t minBaseQual = 10;
    int32_t pruneFactor = 2;
    const std::vector<int32_t>* kmerSizes = nullptr;  // not empty
    // Multi-k-mer only: no-call base cleaning, the depth the clips are
    // thinned to, the region's depth.
    bool cleanNocallBase = false;
    int32_t expectDepth = 1000;
    int32_t depth = 0;
    int32_t debugLevel = 0;
};

// The calling thread's haplotype-alignment workspace for the local
// assemblers, kept from region to region: it only grows, so a thread sizes
// it a few times instead of mapping and freeing it per region.
AlignmentWorkspace& threadAlignmentWorkspace();

// The local assembly of the clips into result; returns the sequence list
// it assembled. activity (of the reference haplotype's window) weighs the
// multi-k-mer assembler's positions.
std::unique_ptr<GRAPH::ReadSequenceList> runLocalAssembly(const LocalAssemblySettings& settings,
                                                          const std::vector<ReadClip>& clips,
                                                          const Haplotype& ref,
                                                          const std::vector<const Haplotype*>& given,
                                                          const std::vector<double>& activity,
                                                          FILE* trace, AssemblyResultSet& result);

// The feature graph assembly of the clips, added to result.
void runFeatureAssembly(const FeatureGraphParams& params, int32_t debugLevel, const Haplotype& ref,
                        const std::vector<ReadClip>& clips, AssemblyResultSet& result);

// The sequences of list that no haplotype of result contains.
int64_t countUnmatchedSequences(const GRAPH::ReadSequenceList& list, const AssemblyResultSet& result);

// The trimmed region and the padded one around it.
struct TrimmedRegion {
    Interval trimmed;
    Interval padded;
};

// Trims active and the haplotypes of result (and the given events) to the
// span of their variants; the cut haplotypes go to haplotypes. Without a
// reference haplotype in result (nothing assembled) ref stands for it.
TrimmedRegion trimToVariants(const TrimSettings& settings, const Interval& active,
                             const Haplotype& ref, const AssemblyResultSet& result,
                             const std::vector<Event>& givenEvents, bool gvcf, FILE* trace,
                             std::vector<std::unique_ptr<Haplotype>>& haplotypes);

// The debug listings.
//
// The read-clip dump of a debug region, one line per clip: index, read name,
// 1-based start, the kept bases and their (mate-adjusted) qualities + 33.
void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips);
// Every sequence of list with the haplotypes (index, offset) that contain
// it, the unmatched count, and the haplotypes ranked by the sequences they
// cover.
void traceLocalAssembly(FILE* out, const GRAPH::ReadSequenceList& list,
                        const AssemblyResultSet& result, const Haplotype& ref);
// The assembled haplotypes in compareHaplotypePriority order.
void traceAssembledHaplotypes(FILE* out, const AssemblyResultSet& result, const Haplotype& ref);
// The line a debug region writes for an assembled insertion or deletion
// element longer than 100 bases (the longest over haplotypes); none when
// there is no such element.
void warnLongIndel(FILE* out, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                   const Interval& padded);
// Order of the assembly debug listing: reference first, then higher score
// (to 1e-6), then shorter, then bytewise.
bool compareHaplotypePriority(const Haplotype* a, const Haplotype* b);

}  // namespace plx
