#include "base/parse.h"

#include <strings.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace plx {

namespace {

// The base strtol would guess with base 0, except that leading signs and
// blanks in any number and order are passed over first.
int chooseBase(const char* text) {
    while (*text == '-' || *text == '+' || std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return 16;
    if (text[0] == '0') return 8;
    return 10;
}

// Trailing blanks are tolerated: values cut from lines or padded lists often
// keep them, and they cannot change the number.
bool onlySpaceLeft(const char* end) {
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    return *end == '\0';
}

// 0, EINVAL when the text is not exactly one number, or ERANGE when the
// conversion failed (*value then holds its saturated result or 0).
template <class T>
int convertInteger(const char* text, T* value) {
    static_assert(sizeof(T) == sizeof(long long));
    if (text == nullptr) return EINVAL;
    int base = chooseBase(text);
    char* end = nullptr;
    errno = 0;
    T v;
    if constexpr (std::is_signed_v<T>) {
        v = std::strtoll(text, &end, base);
    } else {
        v = std::strtoull(text, &end, base);
    }
    int err = errno;
    if (end == text || !onlySpaceLeft(end)) return EINVAL;
    *value = v;
    return err != 0 ? ERANGE : 0;
}

// Stores v clamped into [lo, hi]; ERANGE when the conversion already failed
// or the value had to be clamped.
template <class Wide, class Out>
int storeClamped(int rc, Wide v, Wide lo, Wide hi, Out* out) {
    Wide c = v < lo ? lo : (v > hi ? hi : v);
    *out = static_cast<Out>(c);
    return rc == ERANGE || c != v ? ERANGE : 0;
}

// As convertInteger; infinities become -DBL_MAX or +DBL_MAX and an underflow
// to zero becomes 0, both with ERANGE.
int convertDouble(const char* text, double* value) {
    if (text == nullptr) return EINVAL;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    int err = errno;
    if (end == text || !onlySpaceLeft(end)) return EINVAL;
    if (std::isinf(v)) {
        *value = v < 0 ? -DBL_MAX : DBL_MAX;
        return ERANGE;
    }
    if (err == ERANGE && v == 0) {
        *value = 0;
        return ERANGE;
    }
    *value = v;  // subnormal results are kept although strtod flags them
    return 0;
}

constexpr uint64_t kTopBit = uint64_t(1) << 63;

}  // namespace

int parseInt(const char* text, int32_t* out) {
    int64_t v = 0;
    int rc = convertInteger(text, &v);
    if (rc == EINVAL) return rc;
    return storeClamped<int64_t>(rc, v, INT32_MIN, INT32_MAX, out);
}

int parseIntInRange(const char* text, const int32_t& min, const int32_t& max, int32_t* out) {
    int64_t v = 0;
    int rc = convertInteger(text, &v);
    if (rc == EINVAL) return rc;
    return storeClamped<int64_t>(rc, v, min, max, out);
}

int parseUInt(const char* text, uint32_t* out) {
    uint64_t v = 0;
    int rc = convertInteger(text, &v);
    if (rc == EINVAL) return rc;
    return storeClamped<uint64_t>(rc, v, 0, UINT32_MAX, out);
}

int parseUIntInRange(const char* text, const uint32_t& min, const uint32_t& max, uint32_t* out) {
    uint64_t v = 0;
    int rc = convertInteger(text, &v);
    if (rc == EINVAL) return rc;
    return storeClamped<uint64_t>(rc, v, min, max, out);
}

int parseLong(const char* text, int64_t* out) {
    int64_t v = 0;
    int rc = convertInteger(text, &v);
    *out = rc == EINVAL ? 0 : v;
    return rc;
}

int parseLongInRange(const char* text, const int64_t& min, const int64_t& max, int64_t* out) {
    int64_t v = 0;
    int rc = convertInteger(text, &v);
    if (rc == EINVAL) {
        *out = 0;
        return rc;
    }
    return storeClamped<int64_t>(rc, v, min, max, out);
}

int parseULong(const char* text, uint64_t* out) {
    uint64_t v = 0;
    int rc = convertInteger(text, &v);
    if (rc != 0) {
        *out = rc == EINVAL ? 0 : v;
        return rc;
    }
    // strtoull wraps negative texts; all ones ("-1" or the real maximum) is
    // the one such value let through.
    if ((v & kTopBit) && v != UINT64_MAX) {
        *out = 0;
        return ERANGE;
    }
    *out = v;
    return 0;
}

int parseULongInRange(const char* text, const uint64_t& min, const uint64_t& max, uint64_t* out) {
    uint64_t v = 0;
    int rc = convertInteger(text, &v);
    if (rc == EINVAL) {
        *out = 0;
        return rc;
    }
    if (rc == 0 && (v & kTopBit) && v != UINT64_MAX) {
        *out = min;
        return ERANGE;
    }
    return storeClamped<uint64_t>(rc, v, min, max, out);
}

int parseDouble(const char* text, double* out) {
    double v = 0;
    int rc = convertDouble(text, &v);
    *out = rc == EINVAL ? 0.0 : v;
    return rc;
}

int parseDoubleInRange(const char* text, const double& min, const double& max, double* out) {
    double v = 0;
    int rc = convertDouble(text, &v);
    if (rc == EINVAL) {
        *out = 0.0;
        return rc;
    }
    // Written as comparisons so that NaN passes through untouched.
    if (v < min) {
        *out = min;
        return ERANGE;
    }
    if (v > max) {
        *out = max;
        return ERANGE;
    }
    *out = v;
    return rc;
}

int parseBool(const char* text, bool* out) {
    if (text == nullptr) return EINVAL;
    if (strcasecmp(text, "true") == 0) {
        *out = true;
    } else if (strcasecmp(text, "false") == 0) {
        *out = false;
    } else {
        return EINVAL;
    }
    return 0;
}

void splitOnce(const char* text, const char* sep, std::string& first, std::string& second) {
    const char* hit = std::strstr(text, sep);
    if (hit == nullptr) {
        first.assign(text);
        second.clear();
        return;
    }
    first.assign(text, hit - text);
    second.assign(hit + std::strlen(sep));
}

size_t splitOnceInPlace(char* text, const char* sep, char** first, char** second) {
    *first = text;
    char* hit = std::strstr(text, sep);
    if (hit == nullptr) {
        *second = nullptr;
        return 0;
    }
    size_t sepLen = std::strlen(sep);
    *hit = '\0';
    *second = hit + sepLen;
    return sepLen;
}

namespace {

// Calls emit(start, length) for every piece between separators; a trailing
// empty piece is not emitted.
template <class Emit>
void forEachPiece(const char* text, const char* sep, Emit emit) {
    assert(*sep != '\0');
    size_t sepLen = std::strlen(sep);
    const char* pos = text;
    while (const char* hit = std::strstr(pos, sep)) {
        emit(pos, size_t(hit - pos));
        pos = hit + sepLen;
    }
    if (*pos != '\0') emit(pos, std::strlen(pos));
}

}  // namespace

void splitString(const char* text, const char* sep, std::vector<std::string>& out) {
    forEachPiece(text, sep, [&](const char* p, size_t n) { out.emplace_back(p, n); });
}

void splitStringInPlace(char* text, const char* sep, std::vector<char*>& out) {
    assert(*sep != '\0');
    size_t sepLen = std::strlen(sep);
    char* pos = text;
    while (char* hit = std::strstr(pos, sep)) {
        *hit = '\0';
        out.push_back(pos);
        pos = hit + sepLen;
    }
    if (*pos != '\0') out.push_back(pos);
}

void parseKeyValueMap(const char* text, const char* pieceSep, const char* kvSep,
                      std::map<std::string, std::string>& out) {
    std::string piece, key, value;
    forEachPiece(text, pieceSep, [&](const char* p, size_t n) {
        piece.assign(p, n);
        splitOnce(piece.c_str(), kvSep, key, value);
        out[key] = value;
    });
}

void parseKeyValueList(const char* text, const char* pieceSep, const char* kvSep,
                       std::vector<std::pair<std::string, std::string>>& out) {
    std::string piece, key, value;
    forEachPiece(text, pieceSep, [&](const char* p, size_t n) {
        piece.assign(p, n);
        splitOnce(piece.c_str(), kvSep, key, value);
        out.emplace_back(key, value);
    });
}

}  // namespace plx
