// The reference-confidence stage: per-position genotype likelihoods under a
// reference-versus-any-alternate model and read depths, accumulated from the
// clips of a stretch and capped by the reads that could show a small indel,
// for the gVCF reference blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <vector>

#include "algo/hapcall/pileup.h"
#include "algo/vcall/readclip.h"
#include "readdata/reads/read.h"

namespace plx {

// The indel test of one aligned block: read and quals start at the block's
// first read base and hold readLength bases up to the clip's end; reference
// starts at the block's first reference base and holds referenceLength bases
// up to the window end. informative[k] (n entries) becomes -1 unless the
// alignment as given has a strictly smaller mismatch-quality sum from k on
// than the read shifted by 1 to 10 bases either way; the last 10 comparable
// positions are never informative. scratch is reused.
void isIndelInformative(const char* read, const uint8_t* quals, int32_t readLength,
                        const char* reference, int32_t referenceLength, int32_t n,
                        int32_t* informative, std::vector<int32_t>& scratch);

// What the reference confidence counts.
struct RefConfidenceSettings {
    int32_t ploidy = 2;
    int32_t minMapQual = 20;
    // Over (extended flags << 16 | SAM flag) of the reads left out.
    uint32_t readExclusionMask = 0;
    // Output samples; reads of a later sample count for the last.
    size_t samples = 1;
};

// Adds the clips' evidence on [from, to) to the rows, depths and
// indel-informative counts of pile at offset position - base (pile holds
// at least to - base positions), then caps the first sample's rows by its
// informative reads. reference holds the bases from base on, windowEnd
// bounds those the indel test reads.
void accumulateConfidence(Locus from, Locus to, Locus base, const char* reference, Locus windowEnd,
                          std::span<const ReadClip> clips, const RefConfidenceSettings& settings,
                          const BaseLikelihoodTable& table, PileupBuffers& pile);

// How far the clips and reference of a stretch ending at windowEnd must
// reach for the indel test of every base of its reads: past each read's
// aligned end by its unaligned bases and the test's shifts, within the
// contig.
Locus indelTestEnd(const std::list<Read*>& reads, Locus windowEnd, Locus contigLength);

}  // namespace plx
