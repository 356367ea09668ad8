// One-dimensional optimisation by Brent's method (golden section with
// parabolic steps), for maximum-likelihood estimates and density modes.
// Nothing throws except an empty function object (std::bad_function_call).
#pragma once

#include <functional>

namespace plx {

class BrentOptimizer {
  public:
    struct Point {
        double x;
        double value;  // f(x), never negated
    };

    BrentOptimizer(int maxIterations = 1000, double relativeTolerance = 0.001,
                   double absoluteTolerance = 0.001)
        : maxIterations(maxIterations),
          relativeTolerance(relativeTolerance),
          absoluteTolerance(absoluteTolerance) {}
    virtual ~BrentOptimizer() = default;

    // The best point found on [min(lo, hi), max(lo, hi)] starting from start;
    // reaching the iteration limit returns the best point so far.
    Point optimize(const std::function<double(double)>& f, bool minimise, double lo, double hi,
                   double start) const;

    int maxIterations;
    double relativeTolerance;
    double absoluteTolerance;
};

// True when the two doubles are at most one unit in the last place apart
// (+0 and -0 count as equal).
bool withinOneUlp(double a, double b);

}  // namespace plx
