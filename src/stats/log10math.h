// Arithmetic on probabilities held as base-10 logarithms, and the process-wide
// tables behind it: log10 of small integers and factorials, the correction
// term of table-driven log10 sums, and the Phred error probabilities the
// pair-HMM reads per position. Every operation has a float twin (suffix f)
// that reads and grows the float tables. Nothing throws: invalid arguments
// yield NaN.
#pragma once

#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

namespace plx {

template <typename T>
struct Log10Tables {
    std::vector<T> log10Values;         // log10 i; entry 0 is -infinity
    std::vector<T> log10Factorials;     // log10 i!, a running sum of log10Values
    std::vector<T> log10SumCorrection;  // log10(1 + 10^(-i/10000)), i = 0..80000
    std::vector<T> phredErrorProb;      // 10^(-q/10), q = 0..127
    // 1 - min(1, 10^(-a/10) + 10^(-b/10)) for 0 <= b <= a <= 254, at a(a+1)/2 + b
    std::vector<T> qualPairNoErrorProb;
};

// What readers of one precision's tables hold. References, not pointers into
// the storage: growLog10Caches may reallocate log10Values and log10Factorials.
template <typename T>
struct Log10TableRefs {
    const std::vector<T>& qualPairNoErrorProb;
    const std::vector<T>& phredErrorProb;
    int qualPairMax;  // largest Phred value covered by qualPairNoErrorProb
    const std::vector<T>& log10Factorials;
    const std::vector<T>& log10Values;
};

const Log10TableRefs<double>& log10TableRefs();
const Log10TableRefs<float>& log10TableRefsf();

namespace log10math_detail {
Log10Tables<double> buildDoubleTables();
Log10Tables<float> buildFloatTables();

// Built on first use so that static initialisers of other files may call any
// operation; log10math.cpp forces both (double first) before main.
inline Log10Tables<double>& doubleTables() {
    static Log10Tables<double> tables = buildDoubleTables();
    return tables;
}
inline Log10Tables<float>& floatTables() {
    static Log10Tables<float> tables = buildFloatTables();
    return tables;
}

// Index into log10SumCorrection of a difference 0 <= d < 8.
inline int sumCorrectionIndex(double d) {
    double t = d * 10000.0;
    return t > 0 ? static_cast<int>(t + 0.5) : static_cast<int>(t - 0.5);
}
}  // namespace log10math_detail

// Grows the log10Values and log10Factorials tables to at least n entries.
// Growth is serialised (several init tasks may grow at once); readers take
// no lock, so call it during set-up only, before any thread reads the tables.
void growLog10Caches(int n);
void growLog10Cachesf(int n);

// Exact log10 of the sum of 10^x over [first, last); -infinity when empty.
double log10SumLog10(const double* first, const double* last);
double log10SumLog10(const std::vector<double>& values, int from, int to);
double log10SumLog10(const std::vector<double>& values, int from);
float log10SumLog10f(const float* first, const float* last);
float log10SumLog10f(const std::vector<float>& values, int from, int to);
float log10SumLog10f(const std::vector<float>& values, int from);

// log10(10^a + 10^b) by one table read (step 1e-4 in |a - b|, exact beyond 8).
inline double approximateLog10SumLog10(double a, double b) {
    double small = a, large = b;
    if (a > b) std::swap(small, large);
    if (small < -DBL_MAX || large < -DBL_MAX) return large;
    double d = large - small;
    if (d >= 8.0) return large;
    // NaN arguments or two +infinity leave no valid index.
    if (!(d >= 0.0)) return small + large;
    return large + log10math_detail::doubleTables()
                       .log10SumCorrection[log10math_detail::sumCorrectionIndex(d)];
}
inline double approximateLog10SumLog10(double a, double b, double c) {
    return approximateLog10SumLog10(a, approximateLog10SumLog10(b, c));
}
inline float approximateLog10SumLog10f(float a, float b) {
    float small = a, large = b;
    if (a > b) std::swap(small, large);
    if (small < -FLT_MAX || large < -FLT_MAX) return large;
    float d = large - small;
    if (d >= 8.0f) return large;
    if (!(d >= 0.0f)) return small + large;
    return large + log10math_detail::floatTables()
                       .log10SumCorrection[log10math_detail::sumCorrectionIndex(d)];
}
inline float approximateLog10SumLog10f(float a, float b, float c) {
    return approximateLog10SumLog10f(a, approximateLog10SumLog10f(b, c));
}

// Rewrites [first, last) in place: x - max with subtractMaxOnly; otherwise
// x - S (keepLog10) or 10^(x - S), S being the log10 of the range's sum.
void normalizeFromLog10(double* first, double* last, bool keepLog10, bool subtractMaxOnly);
void normalizeFromLog10(std::vector<double>& values, bool keepLog10, bool subtractMaxOnly);
void normalizeFromLog10f(float* first, float* last, bool keepLog10, bool subtractMaxOnly);
void normalizeFromLog10f(std::vector<float>& values, bool keepLog10, bool subtractMaxOnly);

double log10Int(int n);
double log10Factorial(int n);
double log10BinomialCoefficient(int n, int k);
// log10 of binom(n, k) p^k (1-p)^(n-k) with p = 10^log10p; NaN for log10p > 1e-18.
double log10BinomialProbability(int n, int k, double log10p);

float log10Intf(int n);
float log10Factorialf(int n);
float log10BinomialCoefficientf(int n, int k);
float log10BinomialProbabilityf(int n, int k, float log10p);

}  // namespace plx
