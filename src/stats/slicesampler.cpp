// The slice sampler draws, in this order: one exponential variate for the
// slice level, one offset for the initial interval, one boolean per doubling
// and one double per proposal.
#include "stats/slicesampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plx {

namespace {
constexpr double kLn2 = 0.6931471805599453;
constexpr double kEdge = 1e-10;
constexpr int kMaxDoublings = 16;
constexpr int kMaxProposals = 100;

std::vector<double> buildExponentialTable() {
    std::vector<double> q;
    double sum = 0;
    double factorial = 1;
    for (int k = 1;; ++k) {
        factorial *= k;
        sum += std::pow(kLn2, k) / factorial;
        q.push_back(sum);
        // The sum tends to e^(ln 2) - 1 = 1, but rounding may leave it just below 1; the size
        // limit then ends the loop.
        if (sum >= 1.0 || q.size() == 19) break;
    }
    return q;
}
}  // namespace

const std::vector<double>& exponentialTable() {
    static const std::vector<double> table = buildExponentialTable();
    return table;
}

double exponentialSample(double mean, Lcg48Random& rng) {
    const std::vector<double>& q = exponentialTable();
    double u = rng.nextDouble();
    double a = 0;
    // Each doubling of u adds one ln 2 to the result. With u = 0.3, one pass gives u = 0.6 and a =
    // 0.693; 2 * 0.6 - 1 = 0.2 is at most ln 2, so the sample is mean * 0.893.
    while (u < 0.5) {
        a += q[0];
        u *= 2;
    }
    u = 2 * u - 1;
    if (u <= q[0]) return mean * (a + u);
    double umin = rng.nextDouble();
    for (size_t i = 1; i < q.size(); ++i) {
        umin = std::min(umin, rng.nextDouble());
        if (u <= q[i]) break;
    }
    return mean * (a + umin * q[0]);
}

double sliceSample(Lcg48Random& rng, const std::function<double(double)>& logDensity, double lo,
                   double hi, double x, double width) {
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    const double x0 = std::min(hi - kEdge, std::max(lo + kEdge, x));
    // Subtracting an exponential variate of mean 1 equals taking the log of a uniform height under
    // the density at x0, without leaving log space.
    const double level = logDensity(x0) - exponentialSample(1.0, rng);

    double left = x0 - rng.nextDouble() * width;
    double right = left + width;
    // An end on or beyond a bound counts as minus infinity: it asks for no more doubling, and
    // logDensity is not called there.
    double fLeft = left > lo ? logDensity(left) : kNone;
    double fRight = right < hi ? logDensity(right) : kNone;
    for (int i = 0; i < kMaxDoublings && (fLeft > level || fRight > level); ++i) {
        if (rng.nextBoolean()) {
            left -= right - left;
            fLeft = left > lo ? logDensity(left) : kNone;
        } else {
            right += right - left;
            fRight = right < hi ? logDensity(right) : kNone;
        }
    }

    double x1 = left + rng.nextDouble() * (right - left);
    for (int i = 0; i < kMaxProposals; ++i) {
        if (x1 > lo && x1 < hi && logDensity(x1) > level) break;
        // A rejected point becomes the end on its own side of x0, so x0 stays inside the shrinking
        // interval.
        if (x1 < x0) left = x1;
        else right = x1;
        x1 = left + rng.nextDouble() * (right - left);
    }
    return std::min(hi - kEdge, std::max(lo + kEdge, x1));
}

}  // namespace plx
