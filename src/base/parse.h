// Option-value parsers and text splitters.
//
// The number parsers never throw and never print. They return 0 on success,
// EINVAL (22) when the text is not a number and ERANGE (34) when the number is
// out of range, leaving a defined value in the destination; the caller picks
// the message.
//
// Integer texts choose their base C-style: "0x"/"0X" hexadecimal, a leading
// "0" octal, decimal otherwise (leading blanks and signs are passed over when
// choosing). The whole text must be the number: anything after it other than
// white space makes the text invalid, so "08" and "12abc" are rejected rather
// than read as 0 and 12.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace plx {

// On EINVAL *out is unchanged; on ERANGE it holds INT32_MIN or INT32_MAX,
// whichever is nearer.
int parseInt(const char* text, int32_t* out);
// On EINVAL *out is unchanged; on ERANGE it holds the violated bound.
int parseIntInRange(const char* text, const int32_t& min, const int32_t& max, int32_t* out);
// On EINVAL *out is unchanged; on ERANGE it holds UINT32_MAX (negative texts
// wrap to huge values and land there too).
int parseUInt(const char* text, uint32_t* out);
// On EINVAL *out is unchanged; on ERANGE it holds the violated bound (a
// negative text violates the upper one).
int parseUIntInRange(const char* text, const uint32_t& min, const uint32_t& max, uint32_t* out);
// On EINVAL *out is 0; on ERANGE it holds INT64_MIN or INT64_MAX.
int parseLong(const char* text, int64_t* out);
// On EINVAL *out is 0; on ERANGE it holds the violated bound.
int parseLongInRange(const char* text, const int64_t& min, const int64_t& max, int64_t* out);
// On EINVAL *out is 0; on ERANGE it holds UINT64_MAX for an overflow and 0
// for a value with the top bit set other than all ones (taken as negative).
int parseULong(const char* text, uint64_t* out);
// As parseULong, storing the violated bound; a top-bit value stores min.
int parseULongInRange(const char* text, const uint64_t& min, const uint64_t& max, uint64_t* out);

// Any strtod text. On EINVAL *out is 0.0. Overflows and infinities store
// -DBL_MAX or +DBL_MAX and an underflow to zero stores 0, each with ERANGE.
// NaN is accepted as is.
int parseDouble(const char* text, double* out);
// As parseDouble; a value outside [min, max] (or an overflow or underflow
// clamped into it) stores the violated bound with ERANGE.
int parseDoubleInRange(const char* text, const double& min, const double& max, double* out);

// "true" or "false" in any letter case; anything else is EINVAL and leaves
// *out unchanged.
int parseBool(const char* text, bool* out);

// Separators are non-empty strings. The list and map forms append to their
// container without clearing it.

// Text before and after the first sep; without one, the whole text and "".
void splitOnce(const char* text, const char* sep, std::string& first, std::string& second);
// *first = text. At the first sep, overwrites its first character with a NUL,
// points *second behind it and returns its length; without one *second is
// null and 0 is returned.
size_t splitOnceInPlace(char* text, const char* sep, char** first, char** second);

// The pieces between separators, empty ones included, except that a trailing
// empty piece is dropped: "a,,b," gives a, "", b and "" gives nothing.
void splitString(const char* text, const char* sep, std::vector<std::string>& out);
// As splitString, cutting text with NULs and storing pointers into it.
void splitStringInPlace(char* text, const char* sep, std::vector<char*>& out);

// Pieces as splitString, each split once at kvSep; a piece without kvSep is a
// key with an empty value. In the map a later key replaces an earlier one; the
// list keeps every pair in order.
void parseKeyValueMap(const char* text, const char* pieceSep, const char* kvSep,
                      std::map<std::string, std::string>& out);
void parseKeyValueList(const char* text, const char* pieceSep, const char* kvSep,
                       std::vector<std::pair<std::string, std::string>>& out);

}  // namespace plx
