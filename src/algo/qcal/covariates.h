// Base-quality recalibration covariates: the static tables, the counting and
// table cell, the settings record and the context and cycle key encodings that
// counting and table application must compute identically. Errors: the
// fixed cycle and platform texts as std::invalid_argument.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace plx {

// The tables of a recalibration table file, in file order.
inline constexpr std::array<const char*, 5> kQualCalTableNames = {
    "Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};

// Read-group key prefixes: by platform unit, else by read-group ID.
inline constexpr const char* kReadGroupKeyPrefixPU = "PU";
inline constexpr const char* kReadGroupKeyPrefixRG = "RG";

// Platform ids. 0..3 read in discrete cycles, 5..9 in flows; -1 means the
// read group is not recalibrated.
enum QualCalPlatform : int32_t {
    kPlatformNone = -1,
    kPlatformIllumina = 0,
    kPlatformSOLiD = 1,
    kPlatformPacBio = 2,
    kPlatformCompleteGenomics = 3,
    kPlatformLS454 = 5,
    kPlatformIonTorrent = 6,
    kPlatformCapillary = 8,
    kPlatformHelicos = 9,
};

struct PlatformName {
    const char* name;
    int32_t id;
};

// In ascending byte order of the names: matching takes the first name found.
inline constexpr std::array<PlatformName, 12> kQualCalPlatforms = {{
    {"454", kPlatformLS454},
    {"CAPILLARY", kPlatformCapillary},
    {"COMPLETE", kPlatformCompleteGenomics},
    {"COMPLETE_GENOMICS", kPlatformCompleteGenomics},
    {"HELICOS", kPlatformHelicos},
    {"ILLUMINA", kPlatformIllumina},
    {"IONTORRENT", kPlatformIonTorrent},
    {"LS454", kPlatformLS454},
    {"PACBIO", kPlatformPacBio},
    {"SLX", kPlatformIllumina},
    {"SOLEXA", kPlatformIllumina},
    {"SOLID", kPlatformSOLiD},
}};

// Base code: A/a/'*' 0, C/c 1, G/g 2, T/t 3, anything else 4 (no base).
extern const std::array<uint8_t, 256> kQualCalBaseCode;
// A<->T and C<->G in either case (to upper case); other bytes map to themselves.
extern const std::array<char, 256> kQualCalComplement;

// Recalibration events (ReadQualCal::MUTATION keeps these values); the
// per-read-group data of (read group r, event e) sits at slot r * 3 + e.
struct RecalEvent {
    enum MUTATION : int32_t { kMismatch = 0, kInsertion = 1, kDeletion = 2 };
    static constexpr int32_t kCount = 3;
};
inline constexpr const char* kRecalEventLetters = "MID";
inline constexpr const char* kQualCalBaseLetters = "ACGT";

// Entry d: log10(0.9 * exp(-2 d^2)), the prior of a quality d bins away.
extern const std::array<double, 41> kQualityPrior;
// Entry Q: -Q / 10 and log10(1 - 10^(-Q/10)) (entry 0 minus infinity).
extern const std::array<double, 61> kLog10Error;
extern const std::array<double, 61> kLog10Correct;

// One counting or table cell; partial table files store it raw.
struct QCalDataUnit {
    double estimatedQReported = 0.0;
    double empiricalQuality = -1.0;  // -1: not computed
    uint64_t observations = 0;
    uint64_t errors = 0;  // fixed point, 24 fractional bits
};
static_assert(sizeof(QCalDataUnit) == 32, "partial table files store 32-byte cells");

// The settings of recalibration, in the order of the "Arguments" table; the
// field names are that table's keys.
struct RecalArguments {
    int32_t maxQuality = 93;
    std::string binary_tag_name;
    std::vector<std::string> covariate;
    std::string default_platform;
    uint8_t deletions_default_quality = 45;
    std::string force_platform;
    int32_t indels_context_size = 3;
    uint8_t insertions_default_quality = 45;
    uint8_t low_quality_tail = 2;
    int32_t maximum_cycle_value = 500;
    int32_t mismatches_context_size = 2;
    uint8_t mismatches_default_quality = 255;  // the file's -1
    bool no_standard_covs = false;
    int32_t quantizing_levels = 16;
    double prior = -1.0;
    bool run_without_dbsnp = false;
    int32_t min_qual = 6;
    int32_t quantizedFlag = 0;
    uint8_t contextTailQuality = 2;
};

// "PU" + pu when pu is given, else "RG" + rgName.
std::string readGroupKey(const char* rgName, const char* pu);

// Id of the first platform name found in the upper-cased pl; -1 for none or null.
int32_t platformIdOf(const char* pl);

// 4^k: the context key of a base without context.
constexpr int32_t noContextKey(int32_t k) {
    return int32_t(1) << (2 * k);
}

// keys[p] for the l bases of a read: its k bases in the direction of
// sequencing (oldest in the lowest two bits), or 4^k outside the region
// between the first and last base of quality above tailQuality and where a
// window holds a base of code 4. 1 <= k <= 15.
void computeContextKeys(const char* bases, const uint8_t* quals, int32_t l, int32_t k, bool reverse,
                        uint8_t tailQuality, int32_t* keys);

// Cycle c -> c - cycleMin inside [cycleMin, cycleMax], else the missing key
// cycleMax - cycleMin + 1 (1 for an empty range).
inline int32_t missingCycleKey(int32_t cycleMin, int32_t cycleMax) {
    return cycleMax < cycleMin ? 1 : cycleMax - cycleMin + 1;
}
inline int32_t cycleKey(int32_t c, int32_t cycleMin, int32_t cycleMax) {
    return c >= cycleMin && c <= cycleMax ? c - cycleMin : missingCycleKey(cycleMin, cycleMax);
}

// 4 * m keys: first-of-pair forward (cycles 1..m), first-of-pair reverse
// (m..1), second-of-pair forward (-1..-m), second-of-pair reverse (-m..-1).
void buildCycleKeyTable(int32_t m, int32_t cycleMin, int32_t cycleMax, std::vector<int32_t>& table);

// Mismatch and indel cycle keys of the l bases of a read (flow platforms give
// both the same keys). table and m as buildCycleKeyTable made them. Throws
// std::invalid_argument for a discrete-platform read longer than m and for an
// unknown platform id.
void computeCycleKeys(const char* bases, int32_t l, int32_t platformId, bool second, bool reverse,
                      int32_t cycleMin, int32_t cycleMax, const int32_t* table, int32_t m,
                      int32_t* mismatchKeys, int32_t* indelKeys);

struct EmpiricalQuality {
    double quality;  // capped at maxQuality
    double uncapped;
};

// The most probable quality in 0..60 given observations, errors (already
// divided by 2^24) and a prior quality.
EmpiricalQuality estimateEmpiricalQuality(int64_t observations, int32_t maxQuality, double prior,
                                          double errors);

}  // namespace plx
