// Corsinth's option layer: the option rows, the parameter blocks of its
// small-variant and structural-variant stages and the checks between
// options; the syn tables and the bounded parsers are the small-variant
// stage's. Building the stages from
// these settings is the algo's job.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algo/optiontable.h"
#include "algo/sv/tnsv.h"
#include "algo/zavuzevuredo/novostats.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"

namespace plx {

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
