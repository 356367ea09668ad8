// Option tables: the driver and every algo declare their options as rows,
// parse their slice of the command line with getopt_long and print the
// option lines of their usage texts from the same rows.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace plx {

class OptionBindings;
class ReadFilter;

// Error texts that many algos share; each follows the algo name.
namespace optiontext {
inline constexpr char kMissingOutput[] = ": missing output file";
inline constexpr char kExtraArgument[] = ": extra argument after output";
inline constexpr char kMissingBam[] = ": missing bam input";
inline constexpr char kMissingReference[] = ": missing reference";
inline constexpr char kMissingReferenceAndBam[] = ": missing reference and bam input";
inline constexpr char kUnknownOption[] = ": unknown option";
// Followed by the scanner's character; WgsMetricsAlgo has always written
// the unspaced form.
inline constexpr char kInvalidOption[] = ": invalid option ";
inline constexpr char kInvalidOptionUnspaced[] = ": invalid option";
// Followed by the sample name and a closing double quote.
inline constexpr char kSameTumorAndNormal[] = ": tumor and normal sample have the same SM tag \"";
}  // namespace optiontext

// The driver part of an algo's usage line.
inline constexpr char kDriverReadsAndReference[] = "-i input.bam -r reference.fasta [driver_options]";
inline constexpr char kDriverReads[] = "-i input.bam [driver_options]";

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
    // The rows of several static tables, in this order.
    explicit OptionTable(std::initializer_list<const OptionSpec*> tables) { addOptions(tables); }
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    // Rows up to the first null name.
    void addOptions(const OptionSpec* rows);
    // Several static tables, in this order.
    void addOptions(std::initializer_list<const OptionSpec*> tables);
    void addOption(const OptionSpec& row);
    // The next parse rebuilds the scanner arrays and restarts at argument 1.
    void invalidate();
    // getopt_long over the rows: a row's short letter, 0 for a row without
    // one (see rows[*longIndex]), '?' for an unknown option or a missing
    // argument, -1 at the end (positional arguments are then
    // argv[optind..argc)).
    int parse(int argc, char** argv, int* longIndex);
    // Every option through its row's binding (a row without one is accepted
    // and does nothing); an option not in the table or a missing argument
    // goes to the bindings' unknown handler. The positional arguments are
    // then argv[optind..argc).
    void parse(int argc, char** argv, const OptionBindings& bindings);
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

// What an algo's option rows do with their values, by long name; a row with
// a short letter is bound by its long name too. Value errors are
// std::invalid_argument texts that start with the algo name.
class OptionBindings {
  public:
    using Action = std::function<void(const char* value)>;

    explicit OptionBindings(std::string algo);
    OptionBindings(const OptionBindings&) = delete;
    OptionBindings& operator=(const OptionBindings&) = delete;

    OptionBindings& on(const char* option, Action action);
    // field = true.
    OptionBindings& flag(const char* option, bool& field);
    // field |= bits.
    OptionBindings& setBits(const char* option, int32_t& field, int32_t bits);
    // field = value.
    OptionBindings& text(const char* option, std::string& field);
    // The value appended to field.
    OptionBindings& list(const char* option, std::vector<std::string>& field);
    // strtod, unchecked.
    OptionBindings& real(const char* option, double& field);
    // strtol in base 10, unchecked, kept in 32 bits.
    OptionBindings& number(const char* option, int32_t& field);
    // strtol in base 10 within [min, max], else "<algo>: invalid <option> <value>".
    OptionBindings& bounded(const char* option, int32_t& field, long min, long max);
    // A whole base-10 integer in [min, max] (integerOption).
    OptionBindings& integer(const char* option, int32_t& field, int64_t min, int64_t max);
    // The index of the value among names (in any case), else failText and
    // the value.
    OptionBindings& choice(const char* option, int32_t& field, std::span<const char* const> names,
                           const char* failText);
    // An unknown option or a missing argument, with the scanner's
    // character; by default "<algo>: unknown option".
    OptionBindings& whenUnknown(std::function<void(int c)> handler);
    // The same as "<algo><text><character>".
    OptionBindings& whenUnknown(const char* text);

    // std::invalid_argument "<algo><text>".
    [[noreturn]] void fail(const std::string& text) const;
    const Action* find(const char* option) const;
    void unknown(int c) const;

    const std::string algo;

  private:
    std::vector<std::pair<const char*, Action>> actions_;
    std::function<void(int)> unknown_;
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
// An algo option's value as a real number in [min, max] (no NaN, nothing
// after the number); anything else throws std::invalid_argument naming the
// algo, the option and the value.
double realOption(const std::string& algo, const char* option, const char* value, double min,
                  double max);

}  // namespace plx
