// The activity stage: per-position genotype likelihoods of the reference
// against any alternative from the pileup of a window, and from them how
// likely a variant starts at each position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "algo/hapcall/pileup.h"
#include "algo/vcall/genotype.h"
#include "readdata/reads/read.h"

namespace plx {

// What the pileup counts.
struct PileupSettings {
    int32_t ploidy = 2;
    int32_t minBaseQual = 10;
    int32_t minMapQual = 20;
};

// Adds the reads' bases over [from, to) to pile (reset for the window
// beforehand): depth, the likelihood rows of the read's sample (reads of no
// sample among the first `samples` are left out), kDisagrees, and at bases
// next to a soft clip the mean soft-clip length. reference holds the bases
// of [from, to).
void accumulatePileup(Locus from, Locus to, const char* reference, const std::list<Read*>& reads,
                      size_t samples, const PileupSettings& settings,
                      const BaseLikelihoodTable& table, PileupBuffers& pile);

// QUAL of the any-alternative site whose per-sample records are given, and
// whether it passes (> 0).
using ActivityQual =
    std::function<int(const std::vector<GenotypeLikelihoods>& records, double& qual)>;

// The activity and soft-clip spread of [from, to) from pile, whose
// kDisagrees bits it clears: -0.0 where nothing disagrees, the probability
// of a variant where the site passes, else minus its QUAL. records (one per
// sample) are reused.
void pileupActivity(Locus from, Locus to, int32_t ploidy, const ActivityQual& qualOf,
                    PileupBuffers& pile, std::vector<GenotypeLikelihoods>& records,
                    double* activity, int32_t* spread);

}  // namespace plx
