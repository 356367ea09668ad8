// Rows of the Genotyper's likelihood tables recomputed by lookup_recompute.py
// from the error model alone, for the lookup and pileup tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx::testsupport {

// One row per request line ("single PLOIDY Q B" or "pair Q1 Q2 B1 B2").
inline std::vector<std::vector<double>> recomputeRows(const std::string& requests) {
    TempDir work;
    writeFile(work.file("requests"), requests);
    const std::string output = checkedCapture("python3 " + quote(PLX_GENOTYPER_RECOMPUTE) + " < " +
                                              quote(work.file("requests")));
    std::vector<std::vector<double>> rows;
    for (const std::string& line : lines(output)) {
        std::istringstream words(line);
        std::vector<double>& row = rows.emplace_back();
        for (std::string w; words >> w;) row.push_back(std::strtod(w.c_str(), nullptr));
    }
    return rows;
}

}  // namespace plx::testsupport
