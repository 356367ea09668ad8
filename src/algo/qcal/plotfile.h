// The recalibration plot file: the rows of up to three table files, per read
// group, covariate value and event, as comma-separated counts and qualities.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace plx {

class ReadQualCal;

// Writes the plot file of the tables {path, label}, in order, staged for the
// run's commit (base/tempfile.h). Open and write failures are
// std::runtime_error; a table that fails to load throws its
// std::invalid_argument.
void writePlotFile(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& tables);
// The rows of one table loaded in raw mode.
void writeRecalPlot(ReadQualCal& table, FILE* out, const std::string& label);

}  // namespace plx
