// Truth-sensitivity tranches of recalibrated sites and the tranches file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plx {

struct Datum;

// 0 NON_VARIANT, 1 SNP, 2 INDEL, 3 BOTH, 4 MNP; "" otherwise.
std::string variantTypeName(int code);

struct Tranche {
    std::string name;
    double targetTruthSensitivity;
    double minVQSLod;
    double knownTiTv;
    double novelTiTv;
    int32_t numKnown;
    int32_t numNovel;
    int32_t model;
    int32_t accessibleTruthSites;
    int32_t callsAtTruthSites;

    // Throws on a target outside [0, 100].
    Tranche(std::string name, double targetTruthSensitivity, double minVQSLod, double knownTiTv,
            double novelTiTv, int32_t numKnown, int32_t numNovel, int32_t model,
            int32_t accessibleTruthSites, int32_t callsAtTruthSites);
};

// A running selection metric over data sorted by ascending lod.
class SelectionMetric {
  public:
    SelectionMetric(std::string name, const std::vector<Datum*>* data)
        : name(std::move(name)), runningMetric(data->size(), 0.0), data(data) {}
    SelectionMetric(const SelectionMetric&) = delete;
    SelectionMetric& operator=(const SelectionMetric&) = delete;
    virtual ~SelectionMetric() = default;

    // The metric value a target percentage requires.
    virtual double metricThreshold(double target) const = 0;
    virtual void computeRunningMetric() = 0;
    virtual double runningMetricAt(int index) const { return runningMetric[size_t(index)]; }

    std::string name;
    std::vector<double> runningMetric;
    const std::vector<Datum*>* data;  // not owned
};

// One minus the share of truth sites at or above each index: never
// decreasing, 0 at index 0 when there is a truth site, NaN when there is none.
class TruthSensitivityMetric : public SelectionMetric {
  public:
    TruthSensitivityMetric(const std::vector<Datum*>* data, int32_t truthSiteCount)
        : SelectionMetric("TruthSensitivity", data), truthSiteCount(truthSiteCount) {}

    double metricThreshold(double target) const override;
    void computeRunningMetric() override;

    int32_t truthSiteCount;
};

namespace vqsr {

// `data` are VariantDatum objects; returned in ascending target order, owned
// by the caller.
std::vector<Tranche*> createTranches(const std::vector<Datum*>& data,
                                     const std::vector<double>& targets, int model);
void writeTranches(const std::vector<Tranche*>& tranches, const char* path);
// Descending target order, owned by the caller.
std::vector<Tranche*> readTranches(const char* path);

}  // namespace vqsr

}  // namespace plx
