/*
 * Creates the BAM writers from a format name and a map of string options. Both factory functions
 * check the format name first, then turn the compression option into a number and hand it to the
 * writer with the path and the options. Either check throws std::invalid_argument before a writer
 * is constructed.
 */
#include "readdata/bam/readwriterfactory.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "base/errorformat.h"

namespace plx {

namespace {

enum class OutputFormat { kBAM };

// Case is ignored, so "BAM" and "bam" are the same. "cram" throws like an unknown name and differs
// only in its message.
OutputFormat outputFormat(const std::string& path, const std::string& format) {
    if (strcasecmp(format.c_str(), "bam") == 0) return OutputFormat::kBAM;
    if (strcasecmp(format.c_str(), "cram") == 0) {
        PLX_THROW(std::invalid_argument, "%s: CRAM output is not supported yet\n", path);
    }
    PLX_THROW(std::invalid_argument, "%s: Invalid %s value %s\n", path, "output format", format);
}

// bam_compression as a decimal integer; -1 (the default) when absent.
int compressionLevel(const std::string& path, const std::map<std::string, std::string>& options) {
    auto it = options.find("bam_compression");
    if (it == options.end()) return -1;
    const char* text = it->second.c_str();
    char* end = nullptr;
    // strtol reports overflow through errno and leaves it alone on success, so an old ERANGE would
    // be mistaken for a new one.
    errno = 0;
    const long level = std::strtol(text, &end, 10);
    // An empty value leaves end at text, and "6x" leaves it at the x.
    if (end == text || *end != '\0' || errno == ERANGE || level < INT_MIN || level > INT_MAX) {
        PLX_THROW(std::invalid_argument, "%s: Invalid %s value %s\n", path, "bam_compression",
                  it->second);
    }
    // An explicit "-1" fails here; the default is reached only by leaving the option out.
    if (level < 0 || level > 9) {
        PLX_THROW(std::invalid_argument, "%s: bam_compression %s is outside 0-9\n", path,
                  it->second);
    }
    return int(level);
}

}  // namespace

std::unique_ptr<ReadWriter> newReadWriter(const std::string& path, FAHandle* /*reference*/,
                                          const std::map<std::string, std::string>& options,
                                          const std::string& format) {
    // Called for its exception; the result is not needed while there is one format.
    outputFormat(path, format);
    return std::make_unique<BamWriter>(path, options, compressionLevel(path, options));
}

std::unique_ptr<ParallelReadWriter> newParallelReadWriter(
    const std::string& path, FAHandle* /*reference*/,
    const std::map<std::string, std::string>& options, const std::string& format,
    const std::string& tempDir) {
    outputFormat(path, format);
    return std::make_unique<ParallelBamWriter>(path, options, compressionLevel(path, options),
                                               tempDir);
}

}  // namespace plx
