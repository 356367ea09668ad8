// The raw, mergeable annotation values of gVCF records and how the values of
// several inputs combine.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/vcall/annotator.h"
#include "base/check.h"

namespace plx {

namespace {

// strtol/strtod need a terminated text; pieces are short, so a stack copy
// serves all but pathological ones.
template <class Parse>
bool parseWhole(const char* text, size_t len, Parse&& parse) {
    // Texts under 64 bytes leave room for the terminator in the stack copy, and longer ones go to
    // the heap string.
    char small[64];
    std::string large;
    const char* copy;
    if (len < sizeof small) {
        std::memcpy(small, text, len);
        small[len] = '\0';
        copy = small;
    } else {
        large.assign(text, len);
        copy = large.c_str();
    }
    char* end = nullptr;
    parse(copy, &end);
    // Both parsers stop at the first character they cannot use, so "12x" leaves end short of the
    // full length and is rejected. An empty text counts as wholly consumed and parses as 0.
    return end == copy + len;
}

// Piece `index` of text cut at sep, as forEachField would pass it.
bool findPiece(const char* text, size_t len, char sep, int index, const char*& piece,
               size_t& pieceLen) {
    int k = 0;
    bool found = false;
    forEachField(text, len, sep, [&](const char* p, size_t l) {
        // Returning false from the callback ends the walk at the wanted piece. A negative index
        // would match the first piece, so callers skip negative map entries beforehand.
        if (k++ < index) return true;
        piece = p;
        pieceLen = l;
        found = true;
        return false;
    });
    return found;
}

// -1 nothing yet, 1 every text so far all digits, 0 once any was not.
void updateIntegralState(int& state, const char* text, size_t len) {
    // Zero is sticky: once one text held a sign, point or exponent, later digit-only texts cannot
    // bring the integer format back.
    if (state == 0) return;
    for (size_t i = len; i-- > 0;) {
        if (text[i] < '0' || text[i] > '9') {
            state = 0;
            return;
        }
        state = 1;
    }
}

// An integral result prints without decimals, anything else with three: 7 gives "7" or "7.000".
std::string formatNumber(double v, bool integral) {
    char buf[64];
    if (integral)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    else
        std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// The overloads of appendNumber and parseNumber let the ASSumRawData templates pick integer or
// three-decimal text by element type alone.
void appendNumber(std::string& out, int v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld", long(v));
    out += buf;
}

void appendNumber(std::string& out, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    out += buf;
}

bool parseNumber(const char* text, size_t len, int& v) {
    long l;
    if (!parseRawInt(text, len, l)) return false;
    v = int(l);
    return true;
}

bool parseNumber(const char* text, size_t len, double& v) {
    return parseRawDouble(text, len, v);
}

}  // namespace

bool parseRawInt(const char* text, size_t len, long& value) {
    return parseWhole(text, len,
                      [&](const char* s, char** end) { value = std::strtol(s, end, 0); });
}

bool parseRawDouble(const char* text, size_t len, double& value) {
    return parseWhole(text, len, [&](const char* s, char** end) { value = std::strtod(s, end); });
}

void SumRawData::reset() {
    state = -1;
    sum = 0;
}

// The allele map is ignored because the value is one number for the whole site. Inputs "3" and "4"
// format as "7", while "3" and "4.0" format as "7.000". A text that fails to parse changes neither
// sum nor state.
bool SumRawData::accumulate(const std::vector<int>&, const char* text, size_t len) {
    double v;
    if (!parseRawDouble(text, len, v)) return false;
    sum += v;
    updateIntegralState(state, text, len);
    return true;
}

bool SumRawData::format(std::string& outKey, std::string& value) {
    if (state == -1) return false;
    outKey = key;
    value = formatNumber(sum, state == 1);
    return true;
}

void MedianRawData::reset() {
    state = -1;
    values.clear();
}

bool MedianRawData::accumulate(const std::vector<int>&, const char* text, size_t len) {
    double v;
    if (!parseRawDouble(text, len, v)) return false;
    values.push_back(v);
    updateIntegralState(state, text, len);
    return true;
}

bool MedianRawData::format(std::string& outKey, std::string& value) {
    if (values.empty()) return false;
    std::sort(values.begin(), values.end());
    outKey = key;
    // With an even count this takes the upper of the two middle values, without averaging: 1, 2,
    // 3, 4 gives index 2, hence 3.
    value = formatNumber(values[values.size() / 2], state != 0);
    return true;
}

// Entry i of amap names the '|' piece of the input that belongs to output allele i, negative when
// the input lacks that allele. With dim 2, amap {0, 2} and text "1,2|3,4|5,6", values grows by 1,
// 2, 5, 6. On failure, sums already added stay in place.
template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int>& amap, const char* text, size_t len) {
    const size_t width = size_t(dim);
    for (size_t i = 0; i < amap.size(); ++i) {
        if (amap[i] < 0) continue;
        // Allocated only once some allele maps to an input piece, so format can tell from an empty
        // vector that nothing was collected. From then on every amap must have the same size.
        if (values.empty()) values.assign(width * amap.size(), T(0));
        PLX_ASSERT(values.size() == width * amap.size());
        const char* piece;
        size_t pieceLen;
        if (!findPiece(text, len, '|', amap[i], piece, pieceLen)) return false;
        size_t k = 0;
        const bool ok = forEachField(piece, pieceLen, ',', [&](const char* p, size_t l) {
            T v;
            // Surplus numbers are refused here, before they could spill into the next allele's
            // slots; too few are caught after the walk.
            if (k >= width || !parseNumber(p, l, v)) return false;
            values[width * i + k++] += v;
            return true;
        });
        if (!ok || k < width) return false;
    }
    return true;
}

template <class T>
bool ASSumRawData<T>::format(std::string& outKey, std::string& value) {
    if (values.empty()) return false;
    outKey = key;
    value.clear();
    for (size_t i = 0; i < values.size(); ++i) {
        // A new allele starts at each multiple of dim, so with dim 2 four values come out as
        // "1,2|5,6".
        if (i > 0) value += i % size_t(dim) == 0 ? '|' : ',';
        appendNumber(value, values[i]);
    }
    return true;
}

// The member templates are defined in this source file, so the two element types in use are
// instantiated here for other units to link against.
template class ASSumRawData<int>;
template class ASSumRawData<double>;

// Keys and the number of maps survive a reset with their counts at zero, which is why format has
// to leave out zero counts.
void ASKVRawData::reset() {
    for (auto& m : maps)
        for (auto& kv : m) kv.second = 0;
}

bool ASKVRawData::accumulate(const std::vector<int>& amap, const char* text, size_t len) {
    if (amap.empty()) return true;
    if (maps.size() < amap.size()) maps.resize(amap.size());
    for (size_t i = 0; i < amap.size(); ++i) {
        if (amap[i] < 0) continue;
        const char* piece;
        size_t pieceLen;
        if (!findPiece(text, len, '|', amap[i], piece, pieceLen)) return false;
        bool haveValue = false;
        int v = 0;
        const bool ok = forEachField(piece, pieceLen, ',', [&](const char* p, size_t l) {
            int n;
            if (!parseNumber(p, l, n)) return false;
            // Fields alternate between value and count: "30,2,31,1" adds 2 under key 30 and 1
            // under key 31. A value left without its count makes the whole call fail after the
            // walk.
            if (!haveValue) {
                v = n;
            } else {
                maps[i][v] += n;
            }
            haveValue = !haveValue;
            return true;
        });
        if (!ok || haveValue) return false;
    }
    return true;
}

bool ASKVRawData::format(std::string& outKey, std::string& value) {
    if (maps.empty()) return false;
    outKey = key;
    value.clear();
    for (size_t i = 0; i < maps.size(); ++i) {
        // The separator is written even when an allele has no counts, so the position of each
        // piece still identifies its allele.
        if (i > 0) value += '|';
        bool first = true;
        for (const auto& [v, count] : maps[i]) {
            if (count == 0) continue;
            if (!first) value += ',';
            first = false;
            appendNumber(value, v);
            value += ',';
            appendNumber(value, count);
        }
    }
    return true;
}

std::unique_ptr<Annotator::RawData> createMedianRawData(const char* key) {
    return std::make_unique<MedianRawData>(key);
}

}  // namespace plx
