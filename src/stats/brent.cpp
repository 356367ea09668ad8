// Brent's method on -f when maximising; the points kept and the order of the
// comparisons decide which of equal values is returned, so they follow one
// fixed rule: a later point replaces an earlier only when strictly better.
#include "stats/brent.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace plx {

namespace {
// The single-precision value of (3 - sqrt 5) / 2, widened.
constexpr double kGolden = 0.3819659948348999;

// Maps a double to an integer that rises with it, so neighbouring doubles differ by exactly 1,
// also across zero: the smallest positive value gives 1, both zeros 0, the smallest negative value
// -1.
int64_t signMagnitude(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    const int64_t magnitude = int64_t(b & 0x7fffffffffffffffULL);
    return (b >> 63) ? -magnitude : magnitude;
}

struct Candidate {
    double x;
    double fx;  // as minimised (negated when maximising)
};

// The first unless the second is strictly better.
const Candidate& better(const Candidate& a, const Candidate& b) { return b.fx < a.fx ? b : a; }
}  // namespace

bool withinOneUlp(double a, double b) {
    const int64_t d = signMagnitude(a) - signMagnitude(b);
    return d >= -1 && d <= 1;
}

// Keeps a bracket [a, b] around x, the lowest point so far, and shrinks it by parabolic or golden
// steps. The points that steer the search (x, w, v) are kept apart from the candidate that is
// returned, because the two treat ties differently.
BrentOptimizer::Point BrentOptimizer::optimize(const std::function<double(double)>& f,
                                               bool minimise, double lo, double hi,
                                               double start) const {
    const double sign = minimise ? 1.0 : -1.0;
    double a = std::min(lo, hi);
    double b = std::max(lo, hi);
    double x = start, v = start, w = start;
    // d is the latest step and e the one before it; with e at zero the first step is a golden one.
    double d = 0, e = 0;
    double fx = sign * f(start);
    double fv = fx, fw = fx;

    Candidate current{x, fx};
    Candidate previous{};
    bool hasPrevious = false;
    Candidate best = current;
    auto result = [&]() {
        const Candidate& c = hasPrevious ? better(best, better(previous, current))
                                         : better(best, current);
        return Point{c.x, sign * c.fx};
    };

    int iterations = 0;
    for (;;) {
        const double m = 0.5 * (a + b);
        const double tol1 = relativeTolerance * std::fabs(x) + absoluteTolerance;
        const double tol2 = 2 * tol1;
        // True once the farther end of the bracket is within tol2 of x.
        if (std::fabs(x - m) <= tol2 - 0.5 * (b - a)) return result();

        bool golden = true;
        if (std::fabs(e) > tol1) {
            // Fits a parabola through x, w and v; its vertex is x + p / q. For (t - 2)^2 with x =
            // 1, w = 0, v = 4: r = -3, q = 9, p = -24, then q = 24 and p = 24, a step of 1 to the
            // minimum at 2.
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            if (q > 0) p = -p;
            else q = -q;
            r = e;
            e = d;
            // The step must land inside the bracket and be shorter than half the step before last.
            // Coinciding points give q = 0, which fails the strict comparisons, so the division is
            // not reached.
            if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
                d = p / q;
                const double u = x + d;
                // Too close to an end, so a minimal step towards the middle replaces it.
                if (u - a < tol2 || b - u < tol2) d = x <= m ? tol1 : -tol1;
                golden = false;
            }
        }
        if (golden) {
            e = x < m ? b - x : a - x;
            d = kGolden * e;
        }
        // Points nearer to x than tol1 are not evaluated.
        const double u = std::fabs(d) < tol1 ? (d >= 0 ? x + tol1 : x - tol1) : x + d;
        const double fu = sign * f(u);

        previous = current;
        hasPrevious = true;
        current = Candidate{u, fu};
        best = better(best, better(previous, current));

        // On a tie the search moves on to u, while best keeps the earlier point.
        if (fu <= fx) {
            if (u < x) b = x;
            else a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x) a = u;
            else b = u;
            // While w still coincides with x it carries no information of its own, so u takes its
            // place even when worse.
            if (fu <= fw || withinOneUlp(w, x)) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || withinOneUlp(v, x) || withinOneUlp(v, w)) {
                v = u;
                fv = fu;
            }
        }
        // Counted after the evaluation: a limit of 1 still calls f twice, at start and at one
        // further point.
        if (++iterations >= maxIterations) return result();
    }
}

}  // namespace plx
