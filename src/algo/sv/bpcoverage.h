// Per-contig breakpoint coverage files of the SV detection run: a prefix,
// "_", the contig name and ".bpu", holding one little-endian u32 read count
// per 1-based position and nothing else. The run only reads them, to compare
// tumor and normal depth around a candidate breakpoint.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace plx {

struct CoverageFileEntry {
    int64_t size = 0;          // bytes
    std::FILE* file = nullptr;  // null: no such file
};

// The open coverage files of one prefix, by contig; used by one thread only.
class CoverageFileCache {
  public:
    CoverageFileCache() = default;
    CoverageFileCache(CoverageFileCache&& other) noexcept : entries_(std::move(other.entries_)) {}
    CoverageFileCache(const CoverageFileCache&) = delete;
    CoverageFileCache& operator=(const CoverageFileCache&) = delete;
    ~CoverageFileCache();

    // Opens the contig's file on first use; an absent file is {0, null}.
    // A contig name that would leave the working directory throws.
    const CoverageFileEntry& lookup(const std::string& prefix, const std::string& contig);
    // Mean depth over [start, end); positions the file lacks count as 0.
    float meanCoverage(const std::string& prefix, uint32_t start, uint32_t end,
                       const std::string& contig);

  private:
    std::map<std::string, CoverageFileEntry> entries_;
    std::vector<uint32_t> buffer_;
};

// One mean per prefix over [min(a, b), max(a, b)); empty without prefixes.
std::vector<float> meanWindowCoverage(std::vector<CoverageFileCache>& caches,
                                      const std::vector<std::string>& prefixes, uint32_t a,
                                      uint32_t b, const std::string& contig);
// The means over [pos - 50, pos + 50), the start 0 below position 50.
std::vector<float> coverageAround(std::vector<CoverageFileCache>& caches,
                                  const std::vector<std::string>& prefixes, uint32_t pos,
                                  const std::string& contig);
// Tumor over normal for a normal and a tumor mean; -1 otherwise, and also
// when the normal mean is 0 (no normal depth, no ratio).
float coverageRatio(const std::vector<float>& means);

}  // namespace plx
