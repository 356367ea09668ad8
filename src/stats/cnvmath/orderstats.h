// Order statistics of the copy-number units: k-th smallest element by
// quickselect, median, percentile and sample standard deviation. An empty
// range throws std::invalid_argument.
#pragma once

#include <vector>

namespace plx {

// The value that would stand at position k of a[lo, hiExclusive) sorted
// ascending; the range is reordered. NaN when a pivot drawn is NaN.
double selectKth(double* a, int lo, int hiExclusive, int k);

// inPlace false works on a copy; true may reorder a.
double median(double* a, int n, bool inPlace);
double median(const double* a, int n);
double median(const std::vector<double>& values);

// Linear interpolation at (n + 1) p / 100, clamped to the smallest and the
// largest value.
double percentile(double* a, int n, bool inPlace, double p);
double percentile(const std::vector<double>& values, int n, double p);

// Sample standard deviation (n - 1 denominator): 0/0 for fewer than two values.
double standardDeviation(const double* a, int n);

}  // namespace plx
