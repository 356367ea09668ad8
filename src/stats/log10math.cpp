/*
 * Keeps precomputed log10 tables in double and float, and computes sums, normalisations and
 * binomial terms in log10 space. The double tables are built first because the float build copies
 * part of them. Growing lengthens only the integer and factorial tables, under one mutex, and
 * belongs in the init phase. Lookups take no lock and compute the value directly when the argument
 * lies beyond the table, so growing is optional. The binomial functions rest on the factorial
 * lookups and pass on their NaN for arguments out of range.
 */
#include "stats/log10math.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace plx {

namespace {

constexpr int kStartupLog10Entries = 201;
// Steps of 0.0001 up to a difference of 8, where the correction is down to about 4e-9.
constexpr int kSumCorrectionEntries = 80001;
constexpr int kPhredEntries = 128;
constexpr int kQualPairMax = 254;
// One entry for each pair with 0 <= b <= a <= 254: 255 * 256 / 2 = 32640.
constexpr int kQualPairEntries = (kQualPairMax + 1) * (kQualPairMax + 2) / 2;
constexpr double kLog10OfE = 0.4342944819032518;

// Lengthens both tables to n entries, for the arguments 0 to n - 1, and keeps what is already
// there. A smaller n does nothing, so the tables never shrink.
template <typename T>
void growTables(Log10Tables<T>& tables, int n) {
    size_t c = tables.log10Values.size();
    if (n <= 0 || c >= static_cast<size_t>(n)) return;
    tables.log10Values.resize(n);
    tables.log10Factorials.resize(n);
    if (c == 0) {
        tables.log10Values[0] = -std::numeric_limits<T>::infinity();
        // 0! = 1 has log10 0. The loop must start at 1, or the -infinity of log10(0) would run
        // through all the sums.
        tables.log10Factorials[0] = 0;
        if (n <= 1) return;
        c = 1;
    }
    for (size_t i = c; i < static_cast<size_t>(n); ++i) {
        tables.log10Values[i] = static_cast<T>(std::log10(static_cast<double>(i)));
        tables.log10Factorials[i] = tables.log10Factorials[i - 1] + tables.log10Values[i];
    }
}

// What to add to the larger of two log10 values i * 0.0001 apart to get the log10 of their sum;
// for i = 0 that is log10(2) = 0.301.
double sumCorrection(int i) {
    return std::log10(std::pow(10, static_cast<double>(-i) * 0.0001) + 1.0);
}

// Gives 1 - (10^(-a/10) + 10^(-b/10)), with the sum taken in log10 space from the larger term;
// expects a >= b. a = 20 and b = 10 give 1 - 0.11 = 0.89.
double qualPairNoError(int a, int b) {
    double l = static_cast<double>(b) * (-0.1);
    // Beyond 80 the smaller error probability is below double resolution.
    if (a - b <= 80)
        l += std::log10(std::pow(10, static_cast<double>(1000 * (b - a)) * 0.0001) + 1.0);
    double e = std::pow(10, l);
    // The cap at 1 keeps log1p in its domain: a = b = 0 has e = 2 and yields 0.
    return std::pow(10, std::log1p(-std::min(e, 1.0)) * 0.43429448190325176);
}

// Reads the first element unchecked, so callers deal with an empty range before.
template <typename T>
T maxOf(const T* first, const T* last) {
    T m = *first;
    for (const T* p = first + 1; p < last; ++p)
        if (*p > m) m = *p;
    return m;
}

// Shifts by the maximum before leaving log space: two values of -400 would underflow to 0 as
// powers, while here s is 2 and the result -399.7. An empty range counts as log10(0).
template <typename T>
T sumLog10(const T* first, const T* last) {
    if (first >= last) return -std::numeric_limits<T>::infinity();
    T m = maxOf(first, last);
    // All values are -infinity here, and subtracting m would give NaN.
    if (m < -std::numeric_limits<T>::max()) return m;
    T s = 0;
    for (const T* p = first; p < last; ++p) s += std::pow(T(10), *p - m);
    return std::log10(s) + m;
}

// Works in place; an empty range stays as it is. subtractMaxOnly takes precedence and makes the
// largest value 0. Otherwise the powers sum to 1: {-1, -1} becomes {0.5, 0.5}, or {-0.301, -0.301}
// with keepLog10.
template <typename T>
void normalize(T* first, T* last, bool keepLog10, bool subtractMaxOnly) {
    if (first >= last) return;
    T m = maxOf<T>(first, last);
    if (subtractMaxOnly) {
        for (T* p = first; p < last; ++p) *p -= m;
        return;
    }
    T s = 0;
    for (T* p = first; p < last; ++p) s += std::pow(T(10), *p - m);
    T total = m + std::log10(s);
    for (T* p = first; p < last; ++p) *p = keepLog10 ? *p - total : std::pow(T(10), *p - total);
}

// lgamma_r: plain lgamma writes the global signgam, a race on worker threads.
double lgammaLog10Factorial(int n) {
    int sign;
    return lgamma_r(static_cast<double>(n) + 1, &sign) * kLog10OfE;
}

// Forces both tables before main, double first.
[[maybe_unused]] const bool kTablesBuilt =
    (log10math_detail::doubleTables(), log10math_detail::floatTables(), true);

}  // namespace

Log10Tables<double> log10math_detail::buildDoubleTables() {
    Log10Tables<double> t;
    growTables(t, kStartupLog10Entries);
    t.log10SumCorrection.resize(kSumCorrectionEntries);
    for (int i = 0; i < kSumCorrectionEntries; ++i) t.log10SumCorrection[i] = sumCorrection(i);
    t.phredErrorProb.resize(kPhredEntries);
    for (int q = 0; q < kPhredEntries; ++q)
        t.phredErrorProb[q] = std::pow(10, static_cast<double>(-q) / 10.0);
    t.qualPairNoErrorProb.resize(kQualPairEntries);
    // Row a starts at a * (a + 1) / 2, so the pair (3, 1) is entry 7. The larger value must come
    // first.
    for (int a = 0; a <= kQualPairMax; ++a)
        for (int b = 0; b <= a; ++b)
            t.qualPairNoErrorProb[a * (a + 1) / 2 + b] = qualPairNoError(a, b);
    return t;
}

Log10Tables<float> log10math_detail::buildFloatTables() {
    // The double-derived entries are the double tables' values rounded.
    const Log10Tables<double>& d = doubleTables();
    Log10Tables<float> t;
    // The factorials are summed in float here, so they need not equal the rounded double entries.
    growTables(t, kStartupLog10Entries);
    t.log10SumCorrection.assign(d.log10SumCorrection.begin(), d.log10SumCorrection.end());
    t.phredErrorProb.resize(kPhredEntries);
    for (int q = 0; q < kPhredEntries; ++q)
        t.phredErrorProb[q] = std::pow(10.0f, static_cast<float>(-q) / 10.0f);
    t.qualPairNoErrorProb.assign(d.qualPairNoErrorProb.begin(), d.qualPairNoErrorProb.end());
    return t;
}

const Log10TableRefs<double>& log10TableRefs() {
    static const Log10TableRefs<double> refs = [] {
        const Log10Tables<double>& t = log10math_detail::doubleTables();
        return Log10TableRefs<double>{t.qualPairNoErrorProb, t.phredErrorProb, kQualPairMax,
                                      t.log10Factorials, t.log10Values};
    }();
    return refs;
}

const Log10TableRefs<float>& log10TableRefsf() {
    static const Log10TableRefs<float> refs = [] {
        const Log10Tables<float>& t = log10math_detail::floatTables();
        return Log10TableRefs<float>{t.qualPairNoErrorProb, t.phredErrorProb, kQualPairMax,
                                     t.log10Factorials, t.log10Values};
    }();
    return refs;
}

// The init tasks of several algos may grow the tables at once. Readers take
// no lock: they run only in the execute phase, after every init has ended,
// so no reader sees a vector while it reallocates.
static std::mutex& growMutex() {
    static std::mutex mutex;
    return mutex;
}

// The float tables do not grow along; growLog10Cachesf takes the same mutex for them.
void growLog10Caches(int n) {
    std::lock_guard<std::mutex> lock(growMutex());
    growTables(log10math_detail::doubleTables(), n);
}
void growLog10Cachesf(int n) {
    std::lock_guard<std::mutex> lock(growMutex());
    growTables(log10math_detail::floatTables(), n);
}

double log10SumLog10(const double* first, const double* last) {
    return sumLog10(first, last);
}
// from and to bound a half-open range; from == to gives -infinity.
double log10SumLog10(const std::vector<double>& values, int from, int to) {
    return sumLog10(values.data() + from, values.data() + to);
}
double log10SumLog10(const std::vector<double>& values, int from) {
    return sumLog10(values.data() + from, values.data() + values.size());
}
float log10SumLog10f(const float* first, const float* last) {
    return sumLog10(first, last);
}
float log10SumLog10f(const std::vector<float>& values, int from, int to) {
    return sumLog10(values.data() + from, values.data() + to);
}
float log10SumLog10f(const std::vector<float>& values, int from) {
    return sumLog10(values.data() + from, values.data() + values.size());
}

void normalizeFromLog10(double* first, double* last, bool keepLog10, bool subtractMaxOnly) {
    normalize(first, last, keepLog10, subtractMaxOnly);
}
void normalizeFromLog10(std::vector<double>& values, bool keepLog10, bool subtractMaxOnly) {
    normalize(values.data(), values.data() + values.size(), keepLog10, subtractMaxOnly);
}
void normalizeFromLog10f(float* first, float* last, bool keepLog10, bool subtractMaxOnly) {
    normalize(first, last, keepLog10, subtractMaxOnly);
}
void normalizeFromLog10f(std::vector<float>& values, bool keepLog10, bool subtractMaxOnly) {
    normalize(values.data(), values.data() + values.size(), keepLog10, subtractMaxOnly);
}

double log10Int(int n) {
    if (n < 0) return std::numeric_limits<double>::quiet_NaN();
    const std::vector<double>& values = log10math_detail::doubleTables().log10Values;
    if (static_cast<size_t>(n) < values.size()) return values[n];
    // The same expression filled the table, so a value does not depend on how far the table has
    // grown.
    return std::log10(static_cast<double>(n));
}

float log10Intf(int n) {
    if (n < 0) return std::numeric_limits<float>::quiet_NaN();
    const std::vector<float>& values = log10math_detail::floatTables().log10Values;
    if (static_cast<size_t>(n) < values.size()) return values[n];
    return static_cast<float>(std::log10(static_cast<double>(n)));
}

double log10Factorial(int n) {
    if (n < 0) return std::numeric_limits<double>::quiet_NaN();
    const std::vector<double>& factorials = log10math_detail::doubleTables().log10Factorials;
    if (static_cast<size_t>(n) < factorials.size()) return factorials[n];
    // Beyond the table the value comes from lgamma and not from a running sum, so its last digits
    // can change once the table grows past n.
    return lgammaLog10Factorial(n);
}

float log10Factorialf(int n) {
    if (n < 0) return std::numeric_limits<float>::quiet_NaN();
    const std::vector<float>& factorials = log10math_detail::floatTables().log10Factorials;
    if (static_cast<size_t>(n) < factorials.size()) return factorials[n];
    return static_cast<float>(lgammaLog10Factorial(n));
}

double log10BinomialCoefficient(int n, int k) {
    if (n < 0 || k < 0 || n < k) return std::numeric_limits<double>::quiet_NaN();
    // C(4, 2): log10(24) - 2 * log10(2) = log10(6) = 0.778.
    return (log10Factorial(n) - log10Factorial(k)) - log10Factorial(n - k);
}

float log10BinomialCoefficientf(int n, int k) {
    if (n < 0 || k < 0 || n < k) return std::numeric_limits<float>::quiet_NaN();
    return (log10Factorialf(n) - log10Factorialf(k)) - log10Factorialf(n - k);
}

double log10BinomialProbability(int n, int k, double log10p) {
    // A log10 above 0 means a probability above 1; values up to 1e-18 still pass.
    if (log10p > 1e-18) return std::numeric_limits<double>::quiet_NaN();
    double coefficient = log10BinomialCoefficient(n, k);
    if (std::isnan(coefficient)) return coefficient;
    double q = log10p > 0 ? 0.0 : std::log10(1 - std::pow(10, log10p));
    // A factor raised to the power 0 is 1, even when its log10 is -infinity
    // (p = 0 with k = 0, p = 1 with k = n): never 0 * -infinity.
    double result = k == 0 ? coefficient : coefficient + k * log10p;
    if (n == k) return result;
    // n = 2, k = 1, p = 0.5: 0.301 - 0.301 - 0.301 = -0.301, the log10 of 0.5.
    return result + (n - k) * q;
}

float log10BinomialProbabilityf(int n, int k, float log10p) {
    double widened = log10p;
    if (widened > 1e-18) return std::numeric_limits<float>::quiet_NaN();
    float coefficient = log10BinomialCoefficientf(n, k);
    if (std::isnan(coefficient)) return coefficient;
    // 1 - p is taken in double, since in float it would be exactly 1 for a p such as 1e-9; only
    // the log is rounded to float.
    float q = widened > 0 ? 0.0f : static_cast<float>(std::log10(1 - std::pow(10, widened)));
    float result = k == 0 ? coefficient : coefficient + static_cast<float>(k) * log10p;
    if (n == k) return result;
    return result + static_cast<float>(n - k) * q;
}

}  // namespace plx
