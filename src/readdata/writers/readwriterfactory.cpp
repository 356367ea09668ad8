// Writer choice by output format and the option values the writers take
// themselves, checked here so that a typo fails before anything is written.
#include "readdata/writers/readwriterfactory.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "base/errorformat.h"
#include "readdata/cramhandle/cramimpl.h"
#include "readdata/cramhandle/cramwriter.h"

namespace plx {

namespace {

// Turns an output format name and the algo's option map into a ready-made writer. The two
// factories take the same route: the format picks the BAM or CRAM branch, the compression level is
// parsed, and for CRAM a copy of the map is split into what the writer takes itself and what the
// file gets. Each of these checks runs before a writer is constructed, and a bad value leaves as
// std::invalid_argument with the path in its message. Nothing here keeps state between calls.
enum class OutputFormat { kBAM, kCRAM };

// The path serves only the message. An empty format matches neither name and throws, so there is
// no default format.
OutputFormat outputFormat(const std::string& path, const std::string& format) {
    if (strcasecmp(format.c_str(), "bam") == 0) return OutputFormat::kBAM;
    if (strcasecmp(format.c_str(), "cram") == 0) return OutputFormat::kCRAM;
    PLX_THROW(std::invalid_argument, "%s: Invalid %s value %s\n", path, "output format", format);
}

// A whole decimal number; raises naming the option otherwise.
long long decimalOption(const std::string& path, const char* key, const std::string& value) {
    const char* text = value.c_str();
    char* end = nullptr;
    // strtoll sets errno on failure but does not clear it on success, so a stale ERANGE from
    // earlier code would reject a good number.
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    // Three failures are told apart from success here: no digits at all (an empty value), leftover
    // text such as the "x" of "5x", and a number beyond long long, which strtoll clamps instead of
    // refusing.
    if (end == text || *end != '\0' || errno == ERANGE) {
        PLX_THROW(std::invalid_argument, "%s: Invalid %s value %s\n", path, key, value);
    }
    return number;
}

// bam_compression as a decimal integer; -1 (the default) when absent.
int compressionLevel(const std::string& path, const std::map<std::string, std::string>& options) {
    auto it = options.find("bam_compression");
    if (it == options.end()) return -1;
    const long long level = decimalOption(path, "bam_compression", it->second);
    // A given "-1" is refused too, so a returned -1 can only mean that the option was absent.
    if (level < 0 || level > 9) {
        PLX_THROW(std::invalid_argument, "%s: bam_compression %s is outside 0-9\n", path,
                  it->second);
    }
    return int(level);
}

// bases_per_container: a whole number from 1; raises naming where it was
// given otherwise.
int64_t baseLimit(const std::string& where, const std::string& value) {
    const long long limit = decimalOption(where, "bases_per_container", value);
    if (limit < 1) {
        PLX_THROW(std::invalid_argument, "%s: Invalid %s value %s\n", where, "bases_per_container", value);
    }
    return limit;
}

// The CRAM writers' own options, taken out of the map handed to the file.
struct CramWriterOptions {
    std::map<std::string, std::string> fileOptions;
    int64_t baseLimit = CramWriter::kDefaultBaseLimit;
    std::optional<std::string> indexPath;  // absent: the default .crai and .bai
};

CramWriterOptions cramWriterOptions(const std::string& path,
                                    const std::map<std::string, std::string>& options) {
    CramWriterOptions out;
    // Works on a copy, so the caller's map keeps the keys that are erased below.
    out.fileOptions = options;
    if (auto it = out.fileOptions.find("bases_per_container"); it != out.fileOptions.end()) {
        // The value must be read before the erase, which invalidates the iterator and the string
        // it refers to.
        out.baseLimit = baseLimit(path, it->second);
        out.fileOptions.erase(it);
    }
    if (auto it = out.fileOptions.find("output_index_file"); it != out.fileOptions.end()) {
        // An empty value is kept as a set optional, distinct from an absent key.
        out.indexPath = it->second;
        out.fileOptions.erase(it);
    }
    return out;
}

}  // namespace

void checkCramWriteOptionValues(const std::map<std::string, std::string>& options) {
    if (auto it = options.find("bases_per_container"); it != options.end()) {
        // Only the throw matters, the parsed limit is dropped. The option's name stands where the
        // factories pass a path, since no output is involved yet.
        baseLimit("cram_write_options", it->second);
    }
    checkCramWriteOptions(options);
}

std::unique_ptr<ReadWriter> newReadWriter(const std::string& path, FAHandle* reference,
                                          const std::map<std::string, std::string>& options,
                                          const std::string& format) {
    const OutputFormat kind = outputFormat(path, format);
    const int level = compressionLevel(path, options);
    // The BAM writer receives the map whole, so CRAM keys in it are not looked at here.
    if (kind == OutputFormat::kBAM) return std::make_unique<BamWriter>(path, options, level);
    CramWriterOptions cram = cramWriterOptions(path, options);
    return std::make_unique<CramWriter>(path, cram.fileOptions, level, reference, cram.baseLimit,
                                        cram.indexPath);
}

std::unique_ptr<ParallelReadWriter> newParallelReadWriter(
    const std::string& path, FAHandle* reference, const std::map<std::string, std::string>& options,
    const std::string& format, const std::string& tempDir) {
    const OutputFormat kind = outputFormat(path, format);
    const int level = compressionLevel(path, options);
    if (kind == OutputFormat::kBAM) {
        // The temporary directory goes to the BAM writer alone.
        return std::make_unique<ParallelBamWriter>(path, options, level, tempDir);
    }
    CramWriterOptions cram = cramWriterOptions(path, options);
    return std::make_unique<ParallelCramWriter>(path, cram.fileOptions, level, reference,
                                                cram.indexPath);
}

}  // namespace plx
