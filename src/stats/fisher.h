// Fisher's exact test on 2x2 tables of counts {a, b, c, d} (rows {a, b} and
// {c, d}), as the strand-bias annotators use it. Nothing throws.
#pragma once

namespace plx {

// Probability of the 2x2 table under the hypergeometric distribution of its
// margins.
double hypergeometricProb(const int table[4]);
// Two-sided p-value of Fisher's exact test. A table of more than twice
// *targetSize reads is first scaled to *targetSize (in place).
double fisherExactTest(const int* targetSize, int table[4]);

}  // namespace plx
