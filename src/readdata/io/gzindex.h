// Random access by line number into a gzip-compressed text (one member or
// several, BGZF included) through access points: each holds what resuming
// decompression at a deflate block boundary needs. Points are kept in
// memory and in a point file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"

namespace plx {

class GzipIndex {
  public:
    static constexpr int kWindowSize = 32768;
    static constexpr int64_t kDefaultSpan = 400000;

    // Stored packed, little-endian, in this order: kPointSize bytes.
    struct Point {
        int64_t out = 0;              // uncompressed bytes before the point
        int64_t in = 0;               // compressed bytes before it
        int32_t bits = 0;             // bits of byte in - 1 that belong to the next block
        int64_t line = 0;             // line ends before it
        uint8_t window[kWindowSize];  // last uncompressed bytes, oldest first
    };
    static constexpr size_t kPointSize = 8 + 8 + 4 + 8 + kWindowSize;

    // Receives extracted bytes; lineEnd tells whether the piece ends a line.
    class Sink {
      public:
        virtual ~Sink() = default;
        virtual void write(const char* data, size_t length, bool lineEnd) = 0;
    };

    // source is borrowed (the raw compressed bytes, not a decompressing
    // handle). With build, creates the point file at path; otherwise reads
    // its points. A span of 0 or less means kDefaultSpan lines. Throws
    // std::runtime_error when the point file cannot be opened or read.
    GzipIndex(IOHandle* source, const std::string& path, bool build, int64_t span);
    // Closes; a failure there ends the process.
    ~GzipIndex();
    GzipIndex(const GzipIndex&) = delete;
    GzipIndex& operator=(const GzipIndex&) = delete;

    // Inflates the whole source, adding a point at least every span lines:
    // the number of points. Throws std::runtime_error on bad data or I/O.
    size_t build();
    // Lines first (0-based) to first + count - 1, all from first when count
    // is negative: the number of lines passed to sink. Throws
    // std::runtime_error on bad data or I/O.
    int64_t extract(Sink& sink, int64_t first, int64_t count);
    // Keeps the point and appends it to an open point file.
    void addPoint(std::unique_ptr<Point> point);
    // Closes the point file (throws when that fails) and frees the points.
    void close();
    // Every point in line order.
    void dump(FILE* out) const;

    const std::vector<std::unique_ptr<Point>>& points() const { return points_; }

  private:
    IOHandle* source_;
    std::string path_;
    FILE* file_ = nullptr;
    int64_t span_ = kDefaultSpan;
    std::vector<std::unique_ptr<Point>> points_;
    std::map<int64_t, Point*> byLine_;
};

// The text of a zlib status code ("" for 0 and unknown codes).
const char* zlibStatusText(int status);

}  // namespace plx
