// Error-format catalogue: every error and warning text of the program is a
// printf-style format registered at the place that reports it. The catalogue
// maps a format to its numbered message when it has one; otherwise the text
// becomes "Error: " followed by the format.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plx {

// Registry of use-site formats, filled by static initialisation.
bool registerErrorFormat(const char* fmt);
std::vector<const char*> registeredErrorFormats();

namespace errorformat_detail {
template <class Site>
struct Registration {
    static inline const bool done = registerErrorFormat(Site::text());
};
}  // namespace errorformat_detail

// Registers the literal format of this use site (before main, whether or not
// the site ever runs) and translates it.
#define PLX_ERRFMT(fmt)                                         \
    ([]() noexcept -> const char* {                             \
        struct Site {                                           \
            static constexpr const char* text() { return fmt; } \
        };                                                      \
        (void)::plx::errorformat_detail::Registration<Site>::done;   \
        return translateErrorFormat(fmt);                       \
    }())

// One argument of a catalogued message; keeps boost::format out of headers.
class ErrorArg {
  public:
    enum Kind { kSigned, kUnsigned, kDouble, kText };
    ErrorArg(char v) : kind_(kSigned), i_(v) {}
    ErrorArg(int v) : kind_(kSigned), i_(v) {}
    ErrorArg(long v) : kind_(kSigned), i_(v) {}
    ErrorArg(long long v) : kind_(kSigned), i_(v) {}
    ErrorArg(unsigned v) : kind_(kUnsigned), u_(v) {}
    ErrorArg(unsigned long v) : kind_(kUnsigned), u_(v) {}
    ErrorArg(unsigned long long v) : kind_(kUnsigned), u_(v) {}
    ErrorArg(double v) : kind_(kDouble), d_(v) {}
    ErrorArg(const char* v) : kind_(kText), s_(v ? v : "(null)") {}
    ErrorArg(const std::string& v) : kind_(kText), s_(v) {}
    ErrorArg(std::string_view v) : kind_(kText), s_(v) {}

    Kind kind() const { return kind_; }
    long long asSigned() const { return i_; }
    unsigned long long asUnsigned() const { return u_; }
    double asDouble() const { return d_; }
    std::string_view asText() const { return s_; }

  private:
    Kind kind_;
    union {
        long long i_;
        unsigned long long u_;
        double d_;
    };
    std::string_view s_;
};

// Fills a translated format boost::format-style (printf directives, one
// argument per directive). Surplus or missing arguments are not an error.
std::string fillErrorFormat(const char* translated, std::initializer_list<ErrorArg> args);

// Throws Exc with the translated and filled message of a registered format.
#define PLX_THROW(Exc, fmt, ...) throw Exc(::plx::fillErrorFormat(PLX_ERRFMT(fmt), {__VA_ARGS__}))

// A few texts are part of the interface and are thrown exactly as they stand,
// built at run time, without translation: an algo's option errors (its name,
// then ": unknown option"), parameter refusals, the sorter's and the record
// cache's fixed texts. Everything else goes through PLX_THROW.
template <class Exc>
[[noreturn]] void throwUntranslated(const std::string& text) {
    throw Exc(text);
}

// Prints a registered format to standard error, printf-style.
#define PLX_PRINT_ERROR(fmt, ...) std::fprintf(stderr, PLX_ERRFMT(fmt) __VA_OPT__(, ) __VA_ARGS__)

// The catalogue proper: numbered messages and the use counts of the
// registered formats.
class ErrorCatalogue {
  public:
    // Hash h = h * 131 + c over the bytes taken as signed chars.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept;
    };

    // Message text (after ") ") -> whole numbered entry.
    std::unordered_map<std::string, const char*, TextHash, std::equal_to<>> numbered;
    // Format text -> number of registered use sites with that text.
    std::unordered_map<std::string, int, TextHash, std::equal_to<>> useCounts;

    // The catalogued entry for fmt, or null.
    const char* lookup(const char* fmt) const;
};

// list: null-terminated "N) message" texts; formats: the registered use sites.
void buildErrorCatalogue(ErrorCatalogue& catalogue, const char* const* list,
                         const std::vector<const char*>& formats);

// The numbered entry for fmt, else "Error: <fmt>" in the calling thread's
// buffer (valid until the thread's next default translation).
const char* translateErrorFormat(const char* fmt);
const char* translateErrorFormat(const ErrorCatalogue& catalogue, const char* fmt);

// The table behind --query_error_format.
void printErrorCatalogue(const ErrorCatalogue& catalogue, FILE* out);
void printErrorFormats(FILE* out);

}  // namespace plx
