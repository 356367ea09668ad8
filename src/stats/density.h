// Summaries of posterior sample lists and of likelihood curves: the Gaussian
// kernel density and its mode, and the step width from a curve's curvature.
#pragma once

#include <functional>
#include <vector>

namespace plx {

// The Gaussian kernel density estimate at x with the given bandwidth.
double kernelDensity(double x, const std::vector<double>& samples, double bandwidth);

// The mode of the kernel density (Silverman's bandwidth); the mean when the
// samples do not spread. An empty list gives NaN.
double kdeMode(const std::vector<double>& samples);

// The standard deviation of the normal curve with f's curvature at x (f a
// log density); |x| / 10 where f is not concave.
double curvatureWidth(const std::function<double(double)>& f, double x);

}  // namespace plx
