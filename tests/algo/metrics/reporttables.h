// Reading metrics reports back in the oracle tests: the tab-separated tables
// of a report (ours or Picard's), cells looked up by column name.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx::metricstest {

// A title line's column names and the rows below it. Trailing tabs give an
// empty last column, which lookups by name never ask for.
struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;

    std::map<std::string, std::string> row(size_t i) const {
        std::map<std::string, std::string> out;
        for (size_t c = 0; c < columns.size() && c < rows[i].size(); ++c) out[columns[c]] = rows[i][c];
        return out;
    }
    bool has(const std::string& column) const {
        for (const std::string& c : columns) {
            if (c == column) return true;
        }
        return false;
    }
    std::string at(size_t row, const std::string& column) const {
        for (size_t c = 0; c < columns.size(); ++c) {
            if (columns[c] == column && row < rows.size() && c < rows[row].size()) return rows[row][c];
        }
        ADD_FAILURE() << "no column " << column << " in row " << row;
        return "";
    }
};

// The tables of a report: "#" lines skipped, tables separated by empty
// lines, each a title line and its rows.
inline std::vector<Table> tablesOf(const std::string& path) {
    std::vector<Table> tables;
    bool open = false;
    for (const std::string& line : testsupport::lines(testsupport::readFile(path))) {
        if (!line.empty() && line[0] == '#') continue;
        if (line.empty()) {
            open = false;
            continue;
        }
        if (!open) {
            tables.push_back({testsupport::splitTabs(line), {}});
            open = true;
        } else {
            tables.back().rows.push_back(testsupport::splitTabs(line));
        }
    }
    return tables;
}

// The table whose first column is named first; an empty table (and a
// failure) when there is none.
inline Table tableOf(const std::string& path, const std::string& first) {
    for (Table& t : tablesOf(path)) {
        if (!t.columns.empty() && t.columns[0] == first) return t;
    }
    ADD_FAILURE() << "no table starting with " << first << " in " << path;
    return {};
}

// A cell or a command's output as a number; a failure when it is none.
inline double number(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    while (*end == '\n') ++end;
    EXPECT_TRUE(!text.empty() && *end == '\0') << "not a number: '" << text << "'";
    return v;
}

}  // namespace plx::metricstest
