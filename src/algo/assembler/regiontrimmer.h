// Trimming of an assembled active region to the span of its variants: the
// trimmed and extended active regions, and the haplotypes cut to the latter.
// Trimming never throws for one bad haplotype: it drops it, and says why
// through the "Trimmer" logger when given a debug stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/haplotype/haplotype.h"

namespace plx {

struct TrimSettings {
    int32_t indelPadding = 150;   // around a span holding an indel or soft clip
    int32_t snpPadding = 20;      // around a span of SNPs only
    int32_t maxSpanExtension = 25;  // reach of the span beyond the active region
    // Keep the extended region from ending inside or next to an indel.
    bool extendOverIndels = false;
    // Widen the cut by the largest deletion total of one haplotype.
    bool widenByDeletions = false;
};

// Trims activeRegion to the variants of haplotypes (against refHaplotype,
// which is one of them) and of extraEvents. padding bounds how far the
// extended region reaches past the trimmed one. The cut haplotypes, each
// distinct sequence once (the first in list order wins), are appended to
// trimmed in (length, bases) order. Without any event nothing is written:
// the region has no variants. With emitRefConfidence the trimmed region is
// the variant span itself. debug, when not null, receives the trace.
void trimActiveRegion(TrimSettings settings, const GenomeLoc& activeRegion, int32_t padding,
                      const Haplotype& refHaplotype,
                      const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                      const std::vector<Event>& extraEvents, GenomeLoc& trimmedActiveRegion,
                      GenomeLoc& extendedActiveRegion,
                      std::vector<std::unique_ptr<Haplotype>>& trimmed, bool emitRefConfidence,
                      FILE* debug);

// trimActiveRegion without extra events.
void trimActiveRegionSimple(TrimSettings settings, const GenomeLoc& activeRegion, int32_t padding,
                            const Haplotype& refHaplotype,
                            const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                            GenomeLoc& trimmedActiveRegion, GenomeLoc& extendedActiveRegion,
                            std::vector<std::unique_ptr<Haplotype>>& trimmed,
                            bool emitRefConfidence, FILE* debug);

// The haplotype's CIGAR cut to the reference range [from, to), taken
// relative to its start; firstBase and endBase receive the range of its
// bases the cut keeps. Throws std::runtime_error for an op other than M, I,
// D, S, = and X, and when the range's bases cannot be placed.
Cigar cutCigarToReference(const Cigar& cigar, int64_t from, int64_t to, int64_t& firstBase,
                          int64_t& endBase);

}  // namespace plx
