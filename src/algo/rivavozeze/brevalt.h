// The Brevalt: the Rivavozeze's machinery (activity, assembly, pair-HMM,
// region calling, reference confidence, haplotype BAM) with its own
// defaults and options: chosen variant types (var_type), soft clips kept
// for single-breakend alleles, a chimeric-read filter that follows the
// variant types, a separate assembly base quality and graph phasing in
// every emit mode. Its engine, assembly task and VarMap are the
// Rivavozeze's, run with the Brevalt's dialect. Option errors are
// invalid-argument exceptions "Brevalt: <what>".
#pragma once

#include <cstdint>
#include <mutex>

#include "algo/rivavozeze/rivavozeze.h"

namespace plx {

class Brevalt : public Rivavozeze {
  public:
    Brevalt(AlgoContext* context, int argc, char** argv);

    // The Brevalt's own dbgloc list and locks, apart from the Rivavozeze's.
    static int32_t debugLevelFor(const Interval& region);
    static std::mutex metricsMutex;
    static std::mutex debugMutex;
    static DebugLocations debugLocations;
    static const CallerDialect dialect;

    // The option block's values before the options are read.
    static Param defaults();
};

}  // namespace plx
