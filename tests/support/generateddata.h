// End-to-end tests over a data set that a generator script makes once per
// test run (a fixture test calls it with --if-missing), and driver runs
// whose exit status and standard error they check.
#pragma once

#include <string>

#include "support/testsupport.h"

namespace plx::testsupport {

struct GeneratedData {
    std::string python;     // an interpreter with the generator's modules
    std::string generator;  // the script: GENERATOR [--if-missing] DIR, and its checks
    std::string dir;

    std::string file(const std::string& name) const { return dir + "/" + name; }

    // The generator called with args, as a shell command.
    std::string script(const std::string& args) const {
        return python + " " + quote(generator) + " " + args;
    }

    // The data set, made here when the fixture test did not run.
    bool available() const {
        return run(script("--if-missing " + quote(dir)) + " >/dev/null 2>&1") == 0;
    }
};

struct DriverRun {
    int status = -1;
    std::string err;
};

// Runs a shell command (a driver command line) in dir, its standard error
// kept in dir/stderr.txt.
inline DriverRun runIn(const std::string& dir, const std::string& command) {
    DriverRun r;
    const std::string errPath = dir + "/stderr.txt";
    r.status = run("cd " + quote(dir) + " && " + command + " 2>" + quote(errPath));
    r.err = readFile(errPath);
    return r;
}

}  // namespace plx::testsupport
