// One-dimensional slice sampling (stepping out by doubling, then shrinkage)
// and the exponential variates it draws its slice levels from. The random
// draws happen in a fixed order, so a seed fixes a whole chain.
#pragma once

#include <functional>
#include <vector>

#include "stats/javarandom.h"

namespace plx {

// q_k = sum_{i=1..k} (ln 2)^i / i!, until an entry reaches 1 or 19 exist.
// Built once and never changed, so concurrent samplers share it safely.
const std::vector<double>& exponentialTable();

// An exponential variate of the given mean (Ahrens and Dieter's algorithm SA).
double exponentialSample(double mean, Lcg48Random& rng);

// One update of x for the density proportional to exp(logDensity) on
// (lo, hi); width is the initial slice width.
double sliceSample(Lcg48Random& rng, const std::function<double(double)>& logDensity, double lo,
                   double hi, double x, double width);

}  // namespace plx
