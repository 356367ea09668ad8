// Detection power of the somatic callers: the least alternate read count
// whose allele-fraction LOD reaches a threshold at a depth, and the chance
// of seeing that many, tabulated by depth for the tumor, the normal and the
// strand-bias test. Built once by an algo, read by every engine without
// locks.
#pragma once

#include <utility>
#include <vector>

namespace plx {

// The least alternate count k reaching LOD threshold at depth n, and the
// interpolation share; k = -1 when none does.
std::pair<int, double> findMinAltReads(int n, double error, double contamination, double threshold);
double tumorDetectionPower(int n, int k, double share, double error, double alleleFrac,
                           double smoothing);
double normalDetectionPower(int n, double error, double threshold);

class TumorPowerTable {
  public:
    void init(int size, double error, double contamination, double threshold, double alleleFrac,
              bool smoothing);
    double power(int n) const;

  private:
    double error_ = 0, contamination_ = 0, threshold_ = 0, alleleFrac_ = 0, smoothing_ = 0;
    std::vector<double> powers_;
};

class StrandPowerTable {
  public:
    void init(int size, double error, double contamination, double threshold, double smoothing);
    // At observed allele fraction x.
    double power(int n, double x) const;

  private:
    double error_ = 0, contamination_ = 0, threshold_ = 0, smoothing_ = 0;
    std::vector<std::pair<int, double>> minAlt_;
};

class NormalPowerTable {
  public:
    void init(int size, double error, double threshold);
    double power(int n) const;

  private:
    double error_ = 0, threshold_ = 0;
    std::vector<double> powers_;
};

}  // namespace plx
