// Option tables: the driver and every algo declare their options as rows,
// parse their slice of the command line with getopt_long and print the
// option lines of their usage texts from the same rows.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace plx {

class ReadFilter;

struct OptionSpec {
    const char* name;  // without dashes; null ends a static table
    int has_arg;       // 0 none, 1 required, 2 optional
    char shortName;    // 0: none
    const char* help;  // null: accepted but not printed
};

class OptionTable {
  public:
    OptionTable() = default;
    // One row per record up to the first null name, without help texts.
    explicit OptionTable(const struct option* longOptions);
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    // Rows up to the first null name.
    void addOptions(const OptionSpec* rows);
    void addOption(const OptionSpec& row);
    // The next parse rebuilds the scanner arrays and restarts at argument 1.
    void invalidate();
    // getopt_long over the rows: a row's short letter, 0 for a row without
    // one (see rows[*longIndex]), '?' for an unknown option or a missing
    // argument, -1 at the end (positional arguments are then
    // argv[optind..argc)).
    int parse(int argc, char** argv, int* longIndex);
    // The header line (when not null), then every row with help text, help
    // starting in column 24.
    void printUsage(FILE* out, const char* header) const;
    // An algo's help on standard error: "Usage for <name>:", the command
    // line "driver <driverPart> \ --algo <name> <algoPart>", a blank line,
    // then "Options for <name>:" and the option rows.
    void printAlgoHelp(const char* name, const char* driverPart, const char* algoPart) const;

    std::vector<OptionSpec> rows;

  private:
    std::string shortOptions_;
    std::vector<struct option> longOptions_;  // empty: not built
};

// The driver usage on standard error, with the listed algos.
void printDriverUsage(const char* prog, const OptionTable& globalOptions);

// "Name[,params]" through the read-filter registry; the filter, or null when
// the builder refused the parameters. An unknown name throws
// std::invalid_argument "Unknown ReadFilter name <name>".
std::unique_ptr<ReadFilter> createReadFilter(const char* spec);

// An algo option's value as a whole base-10 integer in [min, max]; anything
// else throws std::invalid_argument naming the algo, the option and the value.
int32_t integerOption(const std::string& algo, const char* option, const char* value, int64_t min,
                      int64_t max);

}  // namespace plx
