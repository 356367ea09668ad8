// The recalibration table file: five tab-separated tables written from the
// counting cells of an AlignQualBase, with the quantization that fills the
// "Quantized" table. Open failures are std::invalid_argument, write failures
// std::runtime_error, both naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plx {

class AlignQualBase;

// Writes the table file, or with sharded the partial table file, of counts to
// path; an empty path writes nothing. Stores the empirical qualities it
// computes in the quality cells.
void writeRecalTable(AlignQualBase& counts, const std::string& path, bool sharded);

// An output file of recalibration, created or truncated, written through a
// buffer. Open failures throw OpenError, write and close failures
// std::runtime_error, each naming the file; the destructor closes without
// reporting (call close() where the error matters).
class RecalOutputFile {
  public:
    enum class OpenError { kInvalidArgument, kRuntimeError };
    RecalOutputFile(const std::string& path, OpenError openError);
    ~RecalOutputFile();
    RecalOutputFile(const RecalOutputFile&) = delete;
    RecalOutputFile& operator=(const RecalOutputFile&) = delete;

    void write(const void* data, size_t size);
    void text(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Flushes and closes.
    void close();

  private:
    void flush();

    std::string path_;
    int fd_;
    std::string buffer_;
};

// The quantized value of every quality 0..maxQuality from the histogram of
// empirical qualities (maxQuality + 1 entries): neighbouring bins merge by
// least penalty until at most levels remain. Throws std::invalid_argument
// for levels below 1.
std::vector<uint8_t> quantizeQualities(const std::vector<uint64_t>& histogram, int32_t levels,
                                       int32_t floor, int32_t maxQuality);

}  // namespace plx
