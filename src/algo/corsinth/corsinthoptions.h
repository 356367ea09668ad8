// Corsinth's option layer: the option rows, the parameter blocks of its
// small-variant and structural-variant stages, the process-wide syn
// threshold tables and the checks between options. Building the stages from
// these settings is the algo's job.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algo/optiontable.h"
#include "algo/sv/tnsv.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"

namespace plx {

// The small-variant stage's parameters: ZAvuzevuredo's, three statistics
// constants no option sets, and the syn mode (0 off, 1 to 4 on).
struct ZAvuzevuredoNovoParam : ZAvuzevuredoParam {
    double hcFactor = 0.5;
    double tumorFractionFloor = 0.0;
    double normalFractionFloor = 0.2;
    int32_t synMode = 0;
};

// Syn threshold tables: one per variant class, 14 values used of 16, in
// suffix order. Written only while a Corsinth is constructed, read by the
// region call afterwards without locks.
enum SynClass : int { kSynSnv = 0, kSynSnvChrX = 1, kSynIndel = 2, kSynIndelChrX = 3 };
inline constexpr int kSynClasses = 4;
inline constexpr int kSynThresholds = 14;
extern const char* const kSynClassPrefixes[kSynClasses];
extern const char* const kSynSuffixes[kSynThresholds];
using SynTable = double[16];
SynTable* synTables();  // kSynClasses tables
// Back to the starting values (a new run in the same process, tests).
void resetSynTables();
// The table of a record: chrx for the contigs named exactly X, x, chrX or
// chrx; snv when REF and the first ALT have the same length.
SynClass synClass(const std::string& contig, bool sameLength);

// Range-checked option values; the messages start with the algo name.
// Not a number: std::runtime_error "<algo>: Invalid <option> value <v>\n";
// out of range: std::runtime_error "<algo>: <option> val <v> is <reason>\n".
int parseIntOption(const std::string& value, const std::string& option, const char* algo,
                   const int& low, const int& high);
double parseDoubleOption(const std::string& value, const std::string& option, const char* algo,
                         const double& low, const double& high);

// The option rows in table order (141 of them).
inline constexpr int kCorsinthOptionRows = 141;
const std::vector<OptionSpec>& corsinthOptionRows();

// Everything a Corsinth is built from.
struct CorsinthSettings {
    enum MergeMode : int32_t { kNoMerge = 0, kMerge = 1, kMergeSvData = 2, kMergeSvMate = 3 };

    bool help = false;  // help mode: usage printed, nothing else set
    std::string output;
    // Handed to the structural-variant stage of the run: small-variant
    // output, data and mate temporary paths (filled by the run mode).
    std::string svPaths[3];
    int32_t sv_mask_ext = 1000;
    const char* sv_map_cmd = nullptr;  // points into argv
    bool output_sv_pileup = false;
    bool sv_debug = false;
    int32_t mergeMode = kNoMerge;
    std::vector<std::string> partialFiles;  // merge: the arguments after the output
    bool svSolver = false;
    bool svDisabled = false;
    bool snvDisabled = false;
    bool keepTmpOutput = false;

    ZAvuzevuredoNovoParam param;
    // Small-variant files and samples (output: pre_output; givenAlleles:
    // the given option).
    ZAvuzevuredo::Inputs inputs;
    // The small-variant output when inputs.output is empty.
    std::string tmpOutput;

    TNsvParams sv;
    // Normal sample, tumor sample, data path, data and mate temporary
    // paths, and one left empty.
    std::string svStrings[6];

    // Option name -> argument (into argv; null for flags); the last
    // occurrence wins.
    std::map<std::string, const char*> options;
};

// Parses an argument segment (argv[0] the algo name) for a context in
// `mode` (kModeTraversal, ...). driverCommandLine goes into the header's
// command line. dbsnpCompatible, when set, checks a dbSNP path against the
// reference. In help mode prints the usage and returns help set. Throws
// std::invalid_argument or std::runtime_error with the algo's messages.
CorsinthSettings parseCorsinthOptions(
    int32_t mode, const std::string& driverCommandLine, int argc, char** argv,
    const std::function<bool(const std::string&)>& dbsnpCompatible = nullptr);

}  // namespace plx
