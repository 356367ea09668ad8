// A read's alignment lifted through its haplotype onto the reference. The
// CIGAR unit itself is readdata/bam/cigar.h.
#pragma once

#include <cstdint>

#include "readdata/bam/cigar.h"

namespace plx {

// Turns readToHap (the read aligned to a haplotype, its first aligned base
// at haplotype position hapStart) into the read's alignment to the reference
// through hapToRef, appending to out. Returns the read's first aligned
// reference position relative to the haplotype's reference start.
int32_t composeCigarThroughHaplotype(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out,
                                     int32_t hapStart);

// The callers' form: out is replaced by the read's CIGAR against the
// reference; returns the read's start offset from the haplotype's start.
int32_t liftCigarToReference(Cigar& out, const Cigar& hapToRef, const Cigar& readToHap,
                             int32_t hapStart);

}  // namespace plx
