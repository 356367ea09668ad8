// Truth-sensitivity tranches of recalibrated sites and the tranches file.
#pragma once

#include <cstdint>
#include <string>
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
