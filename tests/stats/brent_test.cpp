#include "stats/brent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

struct Case {
    const char* python;  // the same function for scipy
    std::function<double(double)> f;
    bool minimise;
    double lo, hi, start;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"(x - 2) ** 2", [](double x) { return (x - 2) * (x - 2); }, true, 0, 5, 4.5},
        {"-(7 * math.log(x) + 3 * math.log(1 - x))",
         [](double x) { return -(7 * std::log(x) + 3 * std::log(1 - x)); }, true, 0.001, 0.999,
         0.5},
        {"math.cos(x)", [](double x) { return std::cos(x); }, true, 6, 0, 1},
        {"x ** 4 - 3 * x ** 3 + 2", [](double x) { return std::pow(x, 4) - 3 * std::pow(x, 3) + 2; },
         true, -1, 4, 0.5},
        // maximised: scipy minimises the negation
        {"-math.sin(x)", [](double x) { return std::sin(x); }, false, 0, 3, 0.2},
        {"-(40 * math.log(x) - x * 10)", [](double x) { return 40 * std::log(x) - 10 * x; },
         false, 0.5, 100, 50},
    };
    return table;
}

// The minima (maxima) agree with scipy's bounded Brent search within the
// tolerance, and the value returned is f at the point, never negated.
TEST(BrentOptimizer, AgreesWithScipy) {
    std::string python;
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
        if (python.empty() &&
            testsupport::run(std::string(candidate) + " -c 'import scipy' 2>/dev/null") == 0)
            python = candidate;
    }
    REQUIRE_AVAILABLE(!python.empty(), "python3-scipy is missing");
    std::string script =
        "import math\nfrom scipy.optimize import minimize_scalar\n";
    for (const Case& c : cases()) {
        script += "print(minimize_scalar(lambda x: " + std::string(c.python) + ", bounds=(" +
                  std::to_string(std::min(c.lo, c.hi)) + ", " +
                  std::to_string(std::max(c.lo, c.hi)) +
                  "), method='bounded', options={'xatol': 1e-9}).x)\n";
    }
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("oracle.py"), script);
    std::istringstream out(testsupport::checkedCapture(python + " " + dir.file("oracle.py")));
    const BrentOptimizer optimizer;
    for (const Case& c : cases()) {
        double expected = NAN;
        ASSERT_TRUE(out >> expected) << c.python;
        const BrentOptimizer::Point p = optimizer.optimize(c.f, c.minimise, c.lo, c.hi, c.start);
        const double tolerance = 2 * (optimizer.relativeTolerance * std::fabs(expected) +
                                      optimizer.absoluteTolerance);
        EXPECT_NEAR(p.x, expected, tolerance) << c.python;
        EXPECT_EQ(p.value, c.f(p.x)) << c.python;
    }
}

TEST(BrentOptimizer, LimitsAndEdges) {
    const auto square = [](double x) { return (x - 2) * (x - 2); };
    // An interval narrower than the tolerance returns the start untouched.
    int calls = 0;
    const BrentOptimizer::Point narrow =
        BrentOptimizer().optimize([&](double x) { ++calls; return square(x); }, true, 1.0, 1.003,
                                  1.001);
    EXPECT_EQ(narrow.x, 1.001);
    EXPECT_EQ(calls, 1);
    // The iteration limit ends the search without an error, with the best
    // point seen; one evaluation per iteration plus the start.
    calls = 0;
    const BrentOptimizer::Point capped =
        BrentOptimizer(3, 1e-12, 1e-12).optimize([&](double x) { ++calls; return square(x); },
                                                 true, 0, 100, 90);
    EXPECT_EQ(calls, 4);
    EXPECT_LT(capped.value, square(90));
    // Maximising with a start at the optimum edge stays inside the bounds.
    const BrentOptimizer::Point edge =
        BrentOptimizer().optimize([](double x) { return x; }, false, 0, 1, 0.5);
    EXPECT_NEAR(edge.x, 1, 0.01);
    EXPECT_LE(edge.x, 1);
    EXPECT_THROW(BrentOptimizer().optimize({}, true, 0, 1, 0.5), std::bad_function_call);
}

TEST(BrentOptimizer, OneUlpComparison) {
    EXPECT_TRUE(withinOneUlp(0.0, -0.0));
    EXPECT_TRUE(withinOneUlp(1.0, std::nextafter(1.0, 2.0)));
    EXPECT_FALSE(withinOneUlp(1.0, std::nextafter(std::nextafter(1.0, 2.0), 2.0)));
    EXPECT_TRUE(withinOneUlp(-0.0, std::nextafter(0.0, 1.0)));
    EXPECT_TRUE(withinOneUlp(std::nextafter(0.0, -1.0), std::nextafter(0.0, 1.0)) == false);
}

}  // namespace

}  // namespace plx
