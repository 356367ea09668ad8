/*
 * Turns error formats into message texts and prints a table of the formats in use. Static
 * initialisers add the format of each use site to a mutex-guarded registry. A translation looks
 * its format up among the numbered messages and otherwise prefixes it in a per-thread buffer;
 * fillErrorFormat then inserts the arguments. The table is built from a snapshot of the registry,
 * which gives it the use counts that the translation catalogue lacks.
 */
#include "base/errorformat.h"

#include <strings.h>

#include <algorithm>
#include <boost/format.hpp>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/settings.h"

namespace plx {

namespace {

// The numbered messages compiled into the program ("N) text"); empty for now.
const char* const kNumberedMessages[] = {nullptr};

// Covers the "Error: " prefix and the closing NUL, so at most 4088 characters of a format survive
// translation.
constexpr size_t kTranslationBufferSize = 4096;

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

// A function-local static, because registrations come from static initialisers of different source
// files in no fixed order; a namespace-scope vector might not be constructed yet.
std::vector<const char*>& formatRegistry() {
    static std::vector<const char*> formats;
    return formats;
}

const ErrorCatalogue& processCatalogue() {
    static const ErrorCatalogue catalogue = [] {
        ErrorCatalogue c;
        buildErrorCatalogue(c, kNumberedMessages, {});
        return c;
    }();
    return catalogue;
}

// Built with the first translation of the first static initialiser at the
// latest; forcing it here keeps translation free of one-time work later.
[[maybe_unused]] const ErrorCatalogue& forceCatalogue = processCatalogue();

// Texts differing only in letter case count as equal, so a group keeps whichever was inserted
// first.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

// After pass i, row[j] is the edit distance between the first i characters of a and the first j of
// b. For "ab" and "b" the row goes 0 1, 1 1, 2 1, giving 1.
size_t levenshtein(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1] ? 1 : 0)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Read once, so later changes of the setting have no effect. Text that is not a number gives 0,
// which prints no neighbours.
int nearestMessageCount() {
    static const int count = [] {
        const char* v = settingValue(Setting::kMatchErrorFormatTop);
        return v ? std::atoi(v) : 1;
    }();
    return count;
}

}  // namespace

// Stores the pointer, not a copy, so fmt must stay valid as long as the registry is read.
bool registerErrorFormat(const char* fmt) {
    std::lock_guard<std::mutex> lock(registryMutex());
    formatRegistry().push_back(fmt);
    return true;
}

std::vector<const char*> registeredErrorFormats() {
    std::lock_guard<std::mutex> lock(registryMutex());
    return formatRegistry();
}

// "ab" gives 97 * 131 + 98 = 12805. The signed char cast keeps bytes from 0x80 up negative even
// where plain char is unsigned.
size_t ErrorCatalogue::TextHash::operator()(std::string_view s) const noexcept {
    uint64_t h = 0;
    for (char c : s)
        h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    return static_cast<size_t>(h);
}

const char* ErrorCatalogue::lookup(const char* fmt) const {
    if (numbered.empty()) return nullptr;
    auto it = numbered.find(std::string_view(fmt));
    return it == numbered.end() ? nullptr : it->second;
}

void buildErrorCatalogue(ErrorCatalogue& catalogue, const char* const* list,
                         const std::vector<const char*>& formats) {
    for (; *list; ++list) {
        const char* paren = std::strchr(*list, ')');
        if (!paren) continue;
        // The message starts after ") "; an entry ending at ")" has an empty text.
        const char* text = paren[1] ? paren + 2 : paren + 1;
        // "12) bad %s" is stored under "bad %s"; a later entry with the same text replaces it.
        catalogue.numbered[std::string(text)] = *list;
    }
    for (const char* f : formats) ++catalogue.useCounts[std::string(f)];
}

const char* translateErrorFormat(const ErrorCatalogue& catalogue, const char* fmt) {
    if (const char* entry = catalogue.lookup(fmt)) return entry;
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer.reset(new char[kTranslationBufferSize]);
    // The format is passed as an argument, so its own directives stay unexpanded for the later
    // fill.
    std::snprintf(buffer.get(), kTranslationBufferSize, "Error: %s", fmt);
    return buffer.get();
}

const char* translateErrorFormat(const char* fmt) {
    return translateErrorFormat(processCatalogue(), fmt);
}

std::string fillErrorFormat(const char* translated, std::initializer_list<ErrorArg> args) {
    boost::format f(translated);
    f.exceptions(boost::io::all_error_bits ^
                 (boost::io::too_many_args_bit | boost::io::too_few_args_bit));
    for (const ErrorArg& a : args) {
        switch (a.kind()) {
            case ErrorArg::kSigned:
                f % a.asSigned();
                break;
            case ErrorArg::kUnsigned:
                f % a.asUnsigned();
                break;
            case ErrorArg::kDouble:
                f % a.asDouble();
                break;
            case ErrorArg::kText:
                f % a.asText();
                break;
        }
    }
    return f.str();
}

void printErrorCatalogue(const ErrorCatalogue& catalogue, FILE* out) {
    using Group = std::set<std::string, CaseInsensitiveLess>;
    std::map<long, Group> groups;
    for (const auto& [text, entry] : catalogue.numbered) {
        const char* digit = entry;
        while (*digit && (*digit < '0' || *digit > '9')) ++digit;
        long number = *digit ? std::strtol(digit, nullptr, 10) : -1;
        groups[number].insert(text);
    }

    std::vector<std::pair<int, const std::string*>> byCount;
    for (const auto& [text, count] : catalogue.useCounts) byCount.emplace_back(count, &text);
    // The set below reorders the texts, so the counts only decide which of several case variants
    // is inserted first and kept.
    std::stable_sort(byCount.begin(), byCount.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Group& uncatalogued = groups[-1];
    for (const auto& [count, text] : byCount) {
        if (!catalogue.numbered.count(*text)) uncatalogued.insert(*text);
    }

    for (const auto& [number, texts] : groups) {
        if (number < 0) continue;
        for (const std::string& t : texts) std::fprintf(out, "%ld\t%s", number, t.c_str());
    }

    const size_t top = static_cast<size_t>(std::max(0, nearestMessageCount()));
    for (const std::string& t : uncatalogued) {
        std::fprintf(out, "%d\t%s", -1, t.c_str());
        std::map<size_t, const std::string*> nearest;
        for (const auto& [message, entry] : catalogue.numbered) {
            // Keyed by distance: among equally distant messages the last one visited stays, and
            // the farthest are dropped beyond top.
            nearest[levenshtein(t, message)] = &message;
            while (nearest.size() > top) nearest.erase(std::prev(nearest.end()));
        }
        for (const auto& [distance, message] : nearest)
            std::fprintf(out, "???\t%s", message->c_str());
    }
}

void printErrorFormats(FILE* out) {
    ErrorCatalogue catalogue;
    buildErrorCatalogue(catalogue, kNumberedMessages, registeredErrorFormats());
    printErrorCatalogue(catalogue, out);
}

}  // namespace plx
