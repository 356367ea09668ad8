/*
 * Turns tables of option rows into the arrays getopt_long needs, prints them as help, and hands
 * each parsed option to an action registered under the row's name. A caller adds rows, fills an
 * OptionBindings with actions that write into its fields, and then parses; values are converted
 * inside the actions, and checked conversions throw std::invalid_argument. The getopt arrays are
 * built on the first parse after a change of rows. Parsing runs on getopt's global state, so two
 * parses must not overlap, and optind afterwards tells the caller where the remaining arguments
 * begin.
 */
#include "algo/optiontable.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/algo.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "readdata/reads/readfilter.h"

namespace plx {

namespace {

// Help texts start in this column (counted from 0).
constexpr int kHelpColumn = 24;

}  // namespace

OptionTable::OptionTable(const struct option* longOptions) {
    for (const struct option* o = longOptions; o && o->name; ++o) {
        // These rows have no help text, so they are parsed but printUsage leaves them out.
        rows.push_back({o->name, o->has_arg, char(o->val), nullptr});
    }
}

void OptionTable::addOptions(const OptionSpec* specs) {
    for (const OptionSpec* row = specs; row && row->name; ++row) rows.push_back(*row);
    // Without this a table that was already parsed would keep its old getopt arrays and not know
    // the new rows.
    invalidate();
}

void OptionTable::addOptions(std::initializer_list<const OptionSpec*> tables) {
    for (const OptionSpec* table : tables) addOptions(table);
}

void OptionTable::addOption(const OptionSpec& row) {
    rows.push_back(row);
    invalidate();
}

void OptionTable::invalidate() {
    longOptions_.clear();
    shortOptions_.clear();
}

// Returns one option per call. Only the call that builds the arrays resets the scan, so later
// calls continue through argv. A row without a short letter makes getopt_long return 0, and the
// caller then needs longIndex to tell which row it was.
int OptionTable::parse(int argc, char** argv, int* longIndex) {
    if (longOptions_.empty()) {
        for (const OptionSpec& row : rows) {
            if (row.shortName) {
                shortOptions_ += row.shortName;
                // In getopt's notation one colon marks a required argument and two an optional
                // one, so a row with letter o and a required argument adds "o:".
                if (row.has_arg == required_argument) shortOptions_ += ":";
                if (row.has_arg == optional_argument) shortOptions_ += "::";
            }
            longOptions_.push_back({row.name, row.has_arg, nullptr, row.shortName});
        }
        longOptions_.push_back({nullptr, 0, nullptr, 0});
        // 0 rather than 1: glibc then also forgets a short-option cluster it
        // was in the middle of, which may point into an argv that is gone.
        // Scanning still starts at argument 1.
        optind = 0;
    }
    return getopt_long(argc, argv, shortOptions_.c_str(), longOptions_.data(), longIndex);
}

void OptionTable::parse(int argc, char** argv, const OptionBindings& bindings) {
    int index = 0;
    for (int c; (c = parse(argc, argv, &index)) != -1;) {
        const OptionSpec* row = nullptr;
        // The index is meaningful only for a long option that returned 0. A row with a short
        // letter returns that letter for both spellings, so it is looked up by letter.
        if (c == 0) {
            row = &rows[size_t(index)];
        } else {
            const auto it = std::find_if(rows.begin(), rows.end(),
                                         [c](const OptionSpec& r) { return r.shortName == c; });
            if (it != rows.end()) row = &*it;
        }
        // getopt_long returns '?' for an unknown option and for a missing argument. If the handler
        // returns instead of throwing, parsing goes on with the next option.
        if (!row || c == '?') {
            bindings.unknown(c);
            continue;
        }
        // A row without an action is passed over silently. The text in optarg is null for options
        // that take no argument, so their actions must not read it.
        if (const OptionBindings::Action* action = bindings.find(row->name)) (*action)(optarg);
    }
}

void OptionTable::printUsage(FILE* out, const char* header) const {
    if (header) std::fprintf(out, "%s\n", header);
    for (const OptionSpec& row : rows) {
        if (!row.help) continue;
        // fprintf returns the number of characters written, which gives the column reached. Both
        // forms put 8 characters before the name, so min_base_qual ends at column 21 and gets 3
        // blanks, while include_unpaired reaches 24 and its help moves to the next line.
        int width = row.shortName ? std::fprintf(out, "  -%c, --%s", row.shortName, row.name)
                                  : std::fprintf(out, "      --%s", row.name);
        if (width >= kHelpColumn) {
            std::fputc('\n', out);
            width = 0;
        }
        std::fprintf(out, "%*s", kHelpColumn - width, "");
        // Every line of the help text, the later ones indented to the column.
        for (const char* line = row.help;;) {
            const char* newline = std::strchr(line, '\n');
            const int length = newline ? int(newline - line) : int(std::strlen(line));
            std::fprintf(out, "%.*s\n", length, line);
            if (!newline) break;
            line = newline + 1;
            std::fprintf(out, "%*s", kHelpColumn, "");
        }
    }
}

void printDriverUsage(const char* prog, const OptionTable& globalOptions) {
    std::fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", prog);
    globalOptions.printUsage(stderr, "\nOptions:");
    std::fprintf(stderr, "\nFor algo specific help information, type\n");
    std::fprintf(stderr, "    %s --help --algo <algo_name>\n", prog);
    std::fprintf(stderr, "\nAvailable algos:\n");
    for (const auto& [name, builder] : algoRegistry()) {
        if (builder->isListed()) std::fprintf(stderr, "  %s\n", name.c_str());
    }
}

// Splits at the first comma only: "Name,a,b" looks up Name and passes "a,b" to its builder.
// Without a comma the builder gets a null pointer, and with nothing after the comma an empty
// string.
std::unique_ptr<ReadFilter> createReadFilter(const char* spec) {
    const char* comma = std::strchr(spec, ',');
    const std::string name = comma ? std::string(spec, size_t(comma - spec)) : std::string(spec);
    const auto& registry = readFilterRegistry();
    const auto it = registry.find(name);
    // The driver prints the text and exits 1.
    if (it == registry.end()) throwUntranslated<std::invalid_argument>("Unknown ReadFilter name " + name);
    return it->second->create(comma ? comma + 1 : nullptr);
}

void OptionTable::printAlgoHelp(const char* name, const char* driverPart,
                                const char* algoPart) const {
    std::fprintf(stderr, "Usage for %s:\n  driver %s \\\n         --algo %s %s\n\n", name,
                 driverPart, name, algoPart);
    std::fprintf(stderr, "Options for %s:\n", name);
    printUsage(stderr, nullptr);
}

int32_t integerOption(const std::string& algo, const char* option, const char* value, int64_t min,
                      int64_t max) {
    // strtoll would skip leading blanks, so the first character after one optional sign must be a
    // digit. This also rejects an empty value, and the test of end rejects trailing text such as
    // "12x".
    const char* digits = value + (*value == '-' || *value == '+');
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(value, &end, 10);
    if (*digits < '0' || *digits > '9' || *end != '\0' || errno == ERANGE || v < min || v > max) {
        PLX_THROW(std::invalid_argument, "%s: invalid value %s for option --%s (an integer from %lld to %lld)\n",
                  algo, value, option, static_cast<long long>(min), static_cast<long long>(max));
    }
    // Lossless only if the caller's limits lie within the range of int32_t, since v is checked
    // against them alone.
    return int32_t(v);
}

double realOption(const std::string& algo, const char* option, const char* value, double min,
                  double max) {
    double v = 0;
    const int rc = parseDoubleInRange(value, min, max, &v);
    // NaN needs its own test because it compares false with both limits.
    if (rc != 0 || std::isnan(v)) {
        PLX_THROW(std::invalid_argument,
                  "%s: invalid value %s for option --%s (a number from %g to %g)\n", algo, value,
                  option, min, max);
    }
    return v;
}

OptionBindings::OptionBindings(std::string algo) : algo(std::move(algo)) {
    // The handler keeps this, as do the bounded, integer and choice actions, so the object must
    // stay at its address until parsing is over.
    unknown_ = [this](int) { fail(optiontext::kUnknownOption); };
}

OptionBindings& OptionBindings::on(const char* option, Action action) {
    // Actions for the same name are all kept, but find returns the first, so a later one has no
    // effect. The helpers below capture their fields by reference, and those must outlive the
    // parse.
    actions_.emplace_back(option, std::move(action));
    return *this;
}

OptionBindings& OptionBindings::flag(const char* option, bool& field) {
    return on(option, [&field](const char*) { field = true; });
}

OptionBindings& OptionBindings::setBits(const char* option, int32_t& field, int32_t bits) {
    return on(option, [&field, bits](const char*) { field |= bits; });
}

OptionBindings& OptionBindings::text(const char* option, std::string& field) {
    return on(option, [&field](const char* value) { field = value; });
}

OptionBindings& OptionBindings::list(const char* option, std::vector<std::string>& field) {
    return on(option, [&field](const char* value) { field.emplace_back(value); });
}

OptionBindings& OptionBindings::real(const char* option, double& field) {
    return on(option, [&field](const char* value) { field = std::strtod(value, nullptr); });
}

OptionBindings& OptionBindings::number(const char* option, int32_t& field) {
    return on(option,
              [&field](const char* value) { field = int32_t(std::strtol(value, nullptr, 10)); });
}

OptionBindings& OptionBindings::bounded(const char* option, int32_t& field, long min, long max) {
    return on(option, [this, option, &field, min, max](const char* value) {
        const long v = std::strtol(value, nullptr, 10);
        // fail throws, so a rejected value leaves the field as it was.
        if (v < min || v > max) fail(std::string(": invalid ") + option + " " + value);
        field = int32_t(v);
    });
}

OptionBindings& OptionBindings::integer(const char* option, int32_t& field, int64_t min,
                                        int64_t max) {
    return on(option, [this, option, &field, min, max](const char* value) {
        field = integerOption(algo, option, value, min, max);
    });
}

OptionBindings& OptionBindings::choice(const char* option, int32_t& field,
                                       std::span<const char* const> names, const char* failText) {
    return on(option, [this, &field, names, failText](const char* value) {
        // Ignores case and stores the position in the list: with the names low and high, HIGH
        // stores 1. The order of the names therefore defines the numbers, and the array behind the
        // span must live until parsing ends.
        const auto found = std::find_if(names.begin(), names.end(),
                                        [value](const char* n) { return !strcasecmp(n, value); });
        if (found == names.end()) fail(failText + std::string(value));
        field = int32_t(found - names.begin());
    });
}

OptionBindings& OptionBindings::whenUnknown(std::function<void(int c)> handler) {
    unknown_ = std::move(handler);
    return *this;
}

OptionBindings& OptionBindings::whenUnknown(const char* text) {
    // For an option getopt_long does not know, c is '?', so the message ends in a question mark
    // rather than in the option's name.
    return whenUnknown([this, text](int c) { fail(text + std::string(1, char(c))); });
}

void OptionBindings::fail(const std::string& text) const {
    // The text follows the algo name directly, so each message brings its own separator, as the
    // one in bounded does.
    throwUntranslated<std::invalid_argument>(algo + text);
}

const OptionBindings::Action* OptionBindings::find(const char* option) const {
    for (const auto& [name, action] : actions_) {
        // The comparison is exact, so an action must be registered under the row's full name,
        // including any trailing blank. Abbreviations on the command line have been resolved to a
        // row by then.
        if (std::strcmp(name, option) == 0) return &action;
    }
    return nullptr;
}

void OptionBindings::unknown(int c) const {
    unknown_(c);
}

}  // namespace plx
