// Het-site counts, test and files.
#include "algo/tncnv/hetsite.h"

#include <algorithm>
#include <boost/math/distributions/binomial.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "base/errorformat.h"

namespace plx {

int hetBaseSlot(char base) {
    switch (base) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        default: return 4;
    }
}

bool isHeterozygous(int32_t n, int32_t k, double pThresh) {
    // k above n (an N count beyond A + C + G + T) is outside the
    // distribution's domain: such a position is not a het site.
    if (k <= 0 || k >= n) return false;
    const boost::math::binomial_distribution<double> binomial(n, 0.5);
    return 2 * boost::math::cdf(binomial, double(n - k)) > pThresh;
}

std::pair<int32_t, int32_t> siteAlleleCounts(const int32_t counts[5], char referenceBase,
                                             bool test, const HetThresholds& t) {
    const int32_t n = counts[0] + counts[1] + counts[2] + counts[3];
    if (n + counts[4] < t.minRawReads) return {0, 0};
    const int32_t r = counts[hetBaseSlot(referenceBase)];
    const int32_t k = *std::max_element(counts, counts + 5);
    if (test && !isHeterozygous(n, k, t.pThresh)) return {0, 0};
    return {r, n - r};
}

void writeHetSites(const std::string& path, const std::vector<HetSite>& sites) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!f) PLX_THROW(std::runtime_error, "Failed to open file %s: %s", path, std::strerror(errno));
    std::fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", f.get());
    for (const HetSite& s : sites) {
        std::fprintf(f.get(), "%s\t%u\t%d\t%d\n", s.contig.c_str(), s.position + 1, s.refCount,
                     s.altCount);
    }
    const bool failed = std::ferror(f.get()) != 0;
    if (std::fclose(f.release()) != 0 || failed) {
        PLX_THROW(std::runtime_error, "Failed to write to file %s: %s", path, std::strerror(errno));
    }
}

std::vector<HetSite> readTumorPileup(const char* path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path, "r"), &std::fclose);
    if (!f) PLX_THROW(std::invalid_argument, "Failed to open tumor pileup file.");
    std::vector<HetSite> sites;
    std::unordered_set<std::string> finished;  // contigs whose run of lines ended
    char* line = nullptr;
    size_t room = 0;
    std::unique_ptr<char*, void (*)(char**)> owner(&line, [](char** p) { std::free(*p); });
    std::vector<char*> fields;
    while (getline(&line, &room, f.get()) > 0) {
        if (line[0] == '\0' || line[0] == '#' || std::strncmp(line, "CONTIG", 6) == 0) continue;
        // Runs of tabs are one separator; the line end stays in the last field.
        fields.clear();
        for (char* p = line; *p;) {
            while (*p == '\t') ++p;
            if (!*p) break;
            fields.push_back(p);
            while (*p && *p != '\t') ++p;
            if (*p) *p++ = '\0';
        }
        if (fields.size() < 4) PLX_THROW(std::runtime_error, "Ill-formed tumor pileup file.");
        HetSite s;
        s.contig = fields[0];
        s.position = uint32_t(std::stoul(fields[1], nullptr, 0) - 1);
        s.refCount = int32_t(std::strtol(fields[2], nullptr, 10));
        s.altCount = int32_t(std::strtol(fields[3], nullptr, 10));
        // The models take a contig's sites as one run: a contig that comes
        // back after another would be read wrongly.
        if (!sites.empty() && sites.back().contig != s.contig) {
            finished.insert(sites.back().contig);
            if (finished.count(s.contig)) {
                PLX_THROW(std::runtime_error,
                          "Tumor pileup file %s: the sites of contig %s are not in one run of lines",
                          path, s.contig);
            }
        }
        sites.push_back(std::move(s));
    }
    return sites;
}

}  // namespace plx
