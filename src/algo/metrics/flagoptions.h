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

// Binds option to target through setFlag.
inline OptionBindings& trueOrFalse(OptionBindings& bindings, const char* option, bool& target) {
    return bindings.on(option, [&bindings, option, &target](const char* value) {
        setFlag(bindings.algo, option, value, target);
    });
}

// Parses the options of argv into the bools flags names (option, target);
// the positional arguments are then argv[optind..argc). getopt permutes argv:
// take the header line first.
inline void parseFlagOptions(const std::string& name, const OptionSpec* rows, int argc, char** argv,
                             std::initializer_list<std::pair<const char*, bool*>> flags) {
    OptionTable options({rows});
    OptionBindings bindings(name);
    for (const auto& [option, target] : flags) trueOrFalse(bindings, option, *target);
    options.parse(argc, argv, bindings);
}

}  // namespace plx::metricsflags
