// Line input and output of the VCF layer on IOHandle streams: whole lines
// read however long they are, and the buffered formatter of data lines and
// "#FGQB" lines. Errors stay in the handle, as with any IOHandle call.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"

namespace plx {

// One whole line, newline included when there is one: 1, 0 at the end of
// the data, -1 on a read error.
inline int readLine(IOHandle* handle, std::string& line) {
    line.clear();
    char piece[4096];
    for (;;) {
        const ssize_t got = handle->read_until(piece, sizeof piece, '\n');
        if (got < 0) return -1;
        if (got == 0) break;
        line.append(piece, size_t(got));
        if (piece[got - 1] == '\n') break;
    }
    return line.empty() ? 0 : 1;
}

// Gathers one output line in a stack buffer and hands it to the handle in
// one piece: a virtual write per field would dominate the cost of a short
// record, and nothing is allocated per line.
class LineWriter {
  public:
    explicit LineWriter(IOHandle* handle) : handle_(handle) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void put(char c) {
        if (used_ == kSize) flush();
        buf_[used_++] = c;
    }
    void put(const char* text, size_t n) {
        if (n == 0) return;  // text may then be null
        if (n > kSize - used_) {
            flush();
            if (n >= kSize) {
                handle_->write(text, n);
                return;
            }
        }
        std::memcpy(buf_ + used_, text, n);
        used_ += n;
    }
    void put(const std::string& text) { put(text.data(), text.size()); }
    void putText(const char* text) { put(text, std::strlen(text)); }
    template <class Int>
    void putInt(Int value) {
        char* at = room(24);
        used_ = size_t(std::to_chars(at, at + 24, value).ptr - buf_);
    }
    // "%4.2f": with two decimals every finite value is at least four
    // characters wide, so only the infinities are padded.
    void putQual(double value) {
        if (std::isfinite(value)) {
            char* at = room(kSize);
            auto r = std::to_chars(at, buf_ + kSize, value, std::chars_format::fixed, 2);
            if (r.ec == std::errc()) {
                used_ = size_t(r.ptr - buf_);
                return;
            }
        }
        char text[512];
        const int n = std::snprintf(text, sizeof text, "%4.2f", value);
        put(text, size_t(std::min(n, int(sizeof text) - 1)));
    }
    // The values joined with ','.
    void putValues(const std::vector<std::string>& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) put(',');
            put(values[i]);
        }
    }
    void flush() {
        if (used_) handle_->write(buf_, used_);
        used_ = 0;
    }

  private:
    static constexpr size_t kSize = 4096;

    // At least n free bytes at the returned position (n <= kSize).
    char* room(size_t n) {
        if (kSize - used_ < n) flush();
        return buf_ + used_;
    }

    IOHandle* handle_;
    size_t used_ = 0;
    char buf_[kSize];
};

}  // namespace plx
