// Reading the breakpoint coverage files.
#include "algo/sv/bpcoverage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/errorformat.h"

namespace plx {

namespace {

// Averages windows of per-position counts read from one binary file per contig. A query passes
// from coverageAround to meanWindowCoverage, which pairs each prefix with its own cache, and on to
// meanCoverage, which gets an open handle from lookup and reads just the part of the window the
// file holds. Handles stay open until the cache is destroyed, and every query moves the handle's
// file position and reuses one buffer.
std::string coveragePath(const std::string& prefix, const std::string& contig) {
    return prefix + "_" + contig + ".bpu";
}

[[noreturn]] void processFailed(const std::string& path, int err) {
    PLX_THROW(std::runtime_error, "Failed to process coverage file %s: %s\n", path,
              std::strerror(err));
}

}  // namespace

CoverageFileCache::~CoverageFileCache() {
    for (auto& [contig, entry] : entries_)
        if (entry.file) std::fclose(entry.file);
}

const CoverageFileEntry& CoverageFileCache::lookup(const std::string& prefix,
                                                   const std::string& contig) {
    // The key is the contig alone, so one cache must be asked with the same prefix each time.
    // Absent files are remembered too, and one created later goes unnoticed.
    auto it = entries_.find(contig);
    if (it != entries_.end()) return it->second;
    // Contig names come from input headers: they must name a file here.
    if (contig.find('/') != std::string::npos || contig == "..") {
        PLX_THROW(std::runtime_error, "Failed to process coverage file %s: %s\n",
                  coveragePath(prefix, contig), "the contig name is not a file name");
    }
    const std::string path = coveragePath(prefix, contig);
    CoverageFileEntry entry;
    if (::access(path.c_str(), F_OK) == 0) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) processFailed(path, errno);
        if (std::fseek(f, 0, SEEK_END) != 0) {
            // Saved first, because fclose may overwrite errno.
            const int err = errno;
            std::fclose(f);
            processFailed(path, err);
        }
        entry.size = std::ftell(f);
        entry.file = f;
    }
    return entries_.emplace(contig, entry).first->second;
}

float CoverageFileCache::meanCoverage(const std::string& prefix, uint32_t start, uint32_t end,
                                      const std::string& contig) {
    const CoverageFileEntry& entry = lookup(prefix, contig);
    const uint64_t held = uint64_t(entry.size) / 4;
    if (start >= end || !entry.file || uint64_t(std::max(start, 1u)) > held) return 0.0f;
    const uint64_t first = std::max(start, 1u);
    // Position 1 sits at byte 0. With 100 counts held, the window [90, 120) seeks to byte 356 and
    // reads 11 counts, for positions 90 to 100, yet the sum is still divided by 30.
    const uint64_t stop = std::min<uint64_t>(end, held + 1);
    const size_t count = size_t(stop - first);
    if (std::fseek(entry.file, long((first - 1) * 4), SEEK_SET) != 0)
        processFailed(coveragePath(prefix, contig), errno);
    buffer_.resize(count);
    if (std::fread(buffer_.data(), 4, count, entry.file) != count) {
        PLX_THROW(std::runtime_error,
                  "Failed to read coverage file %s, corrupted/truncated file at offset %ld\n",
                  coveragePath(prefix, contig), long(std::ftell(entry.file)));
    }
    uint32_t sum = 0;
    for (uint32_t v : buffer_) {
        // Building the value from bytes gives the same count on hosts of either byte order.
        const auto* b = reinterpret_cast<const uint8_t*>(&v);
        sum += uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    return float(sum) / float(end - start);
}

std::vector<float> meanWindowCoverage(std::vector<CoverageFileCache>& caches,
                                      const std::vector<std::string>& prefixes, uint32_t a,
                                      uint32_t b, const std::string& contig) {
    std::vector<float> means(prefixes.size(), -1.0f);
    // Cache k serves prefix k, so callers must keep the prefixes in the same order between calls;
    // shrinking the list closes the files of the dropped caches.
    caches.resize(prefixes.size());
    for (size_t k = 0; k < prefixes.size(); ++k)
        means[k] = caches[k].meanCoverage(prefixes[k], std::min(a, b), std::max(a, b), contig);
    return means;
}

std::vector<float> coverageAround(std::vector<CoverageFileCache>& caches,
                                  const std::vector<std::string>& prefixes, uint32_t pos,
                                  const std::string& contig) {
    // Below 50 the unsigned subtraction would wrap to a huge start and leave the window empty.
    return meanWindowCoverage(caches, prefixes, pos < 50 ? 0 : pos - 50, pos + 50, contig);
}

float coverageRatio(const std::vector<float>& means) {
    if (means.size() != 2 || means[0] == 0.0f) return -1.0f;
    return means[1] / means[0];
}

}  // namespace plx
