// Het-site counts, test and files.
#include "algo/tncnv/hetsite.h"

#include <algorithm>
#include <boost/math/distributions/binomial.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "base/errorformat.h"
#include "base/tempfile.h"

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

int writeHetSites(const std::string& path, const std::vector<HetSite>& sites) {
    PartOutput out;
    if (!out.open(path)) return errno;
    std::fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", out.file());
    for (const HetSite& s : sites) {
        std::fprintf(out.file(), "%s\t%u\t%d\t%d\n", s.contig.c_str(), s.position + 1, s.refCount,
                     s.altCount);
    }
    return out.close();
}

namespace {

// A field as messages show it: without the line end, and cut short, since a
// damaged file can hold a field of any length.
std::string shown(std::string_view field) {
    while (!field.empty() && std::isspace(static_cast<unsigned char>(field.back()))) field.remove_suffix(1);
    if (field.size() <= 40) return std::string(field);
    return std::string(field.substr(0, 40)) + "...";
}

// A whole unsigned number in [min, max] in the given base (0: from its
// prefix), trailing white space allowed (the last field keeps the line end).
bool parseWhole(const char* text, int base, unsigned long long min, unsigned long long max,
                unsigned long long* value) {
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, base);
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0' || errno == ERANGE || v < min || v > max) return false;
    *value = v;
    return true;
}

}  // namespace

std::vector<HetSite> readTumorPileup(const char* path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path, "r"), &std::fclose);
    if (!f) {
        PLX_THROW(std::invalid_argument, "Failed to open tumor pileup file %s: %s", path,
                  std::strerror(errno));
    }
    std::vector<HetSite> sites;
    // The models take a contig's sites as one run in position order: a
    // contig that comes back, or a position that goes back, would be
    // modelled wrongly.
    std::unordered_set<std::string> finished;
    char* line = nullptr;
    size_t room = 0;
    std::unique_ptr<char*, void (*)(char**)> owner(&line, [](char** p) { std::free(*p); });
    std::vector<char*> fields;
    long lineNumber = 0;
    while (getline(&line, &room, f.get()) > 0) {
        ++lineNumber;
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
        if (fields.size() < 4) {
            PLX_THROW(std::runtime_error,
                      "Ill-formed tumor pileup file %s, line %ld: %d tab-separated fields, 4 expected "
                      "(CONTIG, POSITION, REF_COUNT, ALT_COUNT)",
                      path, lineNumber, int(fields.size()));
        }
        unsigned long long position = 0, ref = 0, alt = 0;
        if (!parseWhole(fields[1], 0, 1, UINT32_MAX, &position)) {
            PLX_THROW(std::runtime_error,
                      "Ill-formed tumor pileup file %s, line %ld: POSITION %s is not a whole number "
                      "from 1 to 4294967295",
                      path, lineNumber, shown(fields[1]));
        }
        if (!parseWhole(fields[2], 10, 0, INT32_MAX, &ref) || !parseWhole(fields[3], 10, 0, INT32_MAX, &alt)) {
            PLX_THROW(std::runtime_error,
                      "Ill-formed tumor pileup file %s, line %ld: counts %s and %s are not both whole "
                      "numbers from 0 to 2147483647",
                      path, lineNumber, shown(fields[2]), shown(fields[3]));
        }
        HetSite s;
        s.contig = fields[0];
        s.position = uint32_t(position - 1);
        s.refCount = int32_t(ref);
        s.altCount = int32_t(alt);
        if (!sites.empty()) {
            const HetSite& last = sites.back();
            if (last.contig != s.contig) {
                finished.insert(last.contig);
                if (finished.count(s.contig)) {
                    PLX_THROW(std::runtime_error,
                              "Tumor pileup file %s, line %ld: contig %s comes back after contig %s; "
                              "the sites of a contig must be in one run of lines",
                              path, lineNumber, shown(s.contig), shown(last.contig));
                }
            } else if (s.position <= last.position) {
                PLX_THROW(std::runtime_error,
                          "Tumor pileup file %s, line %ld: position %u of contig %s is not after the "
                          "position %u of the line before; the sites must be sorted by position, "
                          "each once",
                          path, lineNumber, s.position + 1, shown(s.contig), last.position + 1);
            }
        }
        sites.push_back(std::move(s));
    }
    if (std::ferror(f.get())) {
        PLX_THROW(std::runtime_error, "Failed to read tumor pileup file %s: %s", path,
                  std::strerror(errno));
    }
    if (sites.empty()) PLX_THROW(std::runtime_error, "Tumor pileup file %s has no sites", path);
    return sites;
}

}  // namespace plx
