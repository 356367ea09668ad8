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
struct ShardRecord;

// Every line of the table file's headers starts with this.
inline constexpr char kRecalTableTag[] = "#:PLENARIX_QCAL_TABLE";

// Writes the table file, or with sharded the partial table file (recording
// record when there is one), of counts to path; an empty path writes
// nothing. Stores the empirical qualities it computes in the quality cells.
void writeRecalTable(AlignQualBase& counts, const std::string& path, bool sharded,
                     const ShardRecord* record = nullptr);

// An output file of recalibration, written through a buffer under a part
// (base/tempfile.h) that close stages for the run's commit, so that an
// earlier file stays as it was until then. Open failures throw OpenError,
// write and close failures std::runtime_error, each naming the file; the
// destructor closes without reporting and removes the part (call close()
// where the error matters).
class RecalOutputFile {
  public:
    enum class OpenError { kInvalidArgument, kRuntimeError };
    RecalOutputFile(const std::string& path, OpenError openError);
    ~RecalOutputFile();
    RecalOutputFile(const RecalOutputFile&) = delete;
    RecalOutputFile& operator=(const RecalOutputFile&) = delete;

    void write(const void* data, size_t size);
    void text(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Flushes, closes and stages.
    void close();

  private:
    void flush();

    std::string path_;
    std::string part_;  // empty when written in place
    int fd_ = -1;
    std::string buffer_;
};

// The quantized value of every quality 0..maxQuality from the histogram of
// empirical qualities (maxQuality + 1 entries): neighbouring bins merge by
// least penalty until at most levels remain. Throws std::invalid_argument
// for levels below 1.
std::vector<uint8_t> quantizeQualities(const std::vector<uint64_t>& histogram, int32_t levels,
                                       int32_t floor, int32_t maxQuality);

}  // namespace plx
