// Option handling shared by the metrics algos whose options take "true" or
// "false".
#pragma once

#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "algo/optiontable.h"
#include "base/errorformat.h"

namespace plx::metricsflags {

// target from an option value that must be exactly "true" or "false".
inline void setFlag(const std::string& name, const std::string& key, const char* value, bool& target) {
    if (std::strcmp(value, "true") == 0) {
        target = true;
    } else if (std::strcmp(value, "false") == 0) {
        target = false;
    } else {
        throwUntranslated<std::invalid_argument>(name + ": set true or false for argument " + key);
    }
}

// The help text of an algo whose segment is its options and reportName.
inline void printFlagHelp(const std::string& name, const OptionSpec* rows, const char* reportName) {
    OptionTable options;
    options.addOptions(rows);
    options.printAlgoHelp(name.c_str(), "-i input.bam -r reference.fasta [driver_options]", reportName);
}

// Parses the options of argv into the bools flags names (option, target);
// the positional arguments are then argv[optind..argc). getopt permutes argv:
// take the header line first.
inline void parseFlagOptions(const std::string& name, const OptionSpec* rows, int argc, char** argv,
                             std::initializer_list<std::pair<const char*, bool*>> flags) {
    OptionTable options;
    options.addOptions(rows);
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throwUntranslated<std::invalid_argument>(name + ": unknown option");
        const char* key = options.rows[size_t(index)].name;
        for (const auto& [option, target] : flags) {
            if (std::strcmp(option, key) != 0) continue;
            setFlag(name, key, optarg, *target);
        }
    }
}

}  // namespace plx::metricsflags
