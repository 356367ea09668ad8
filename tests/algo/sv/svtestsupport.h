// Helpers of the SV tests: a whole temporary stream, the two samples' read
// groups, the evidence lines of one step and breakpoint coverage files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "algo/sv/evidence.h"
#include "readdata/reads/mergedheader.h"

namespace plx {
namespace svtest {

inline std::string readAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
}

// Read groups of the tumor (sample 0) and the normal (sample 1).
struct Samples {
    ReadGroupInfo tumor, normal;
    Samples() {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
    }
};

// Evidence of one step over [0, 100000) of chr1: the data lines, and the
// mate lines into mateLines when given.
inline std::string dataLines(const std::list<Read*>& reads, TNsv::OncoSVAlgoParam param = {},
                             thread_coop* pool = nullptr, std::string* mateLines = nullptr) {
    std::FILE* data = std::tmpfile();
    std::FILE* mate = std::tmpfile();
    SvEvidenceScratch scratch;
    SvEvidenceStep step{"chr1", 0, 100000, 0, 100000, &param, 0, data, mate, nullptr, pool};
    collectSvEvidence(step, reads, scratch);
    std::string out = readAll(data);
    if (mateLines) *mateLines = readAll(mate);
    std::fclose(data);
    std::fclose(mate);
    return out;
}

// A breakpoint coverage file prefix_contig.bpu of the counts (u32
// little-endian), plus extra trailing bytes.
inline void writeCoverage(const std::string& prefix, const std::string& contig,
                          const std::vector<uint32_t>& counts, int extra = 0) {
    std::FILE* f = std::fopen((prefix + "_" + contig + ".bpu").c_str(), "wb");
    for (uint32_t c : counts) {
        const unsigned char b[4] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
        std::fwrite(b, 1, 4, f);
    }
    for (int k = 0; k < extra; ++k) std::fputc(0xFF, f);
    std::fclose(f);
}

}  // namespace svtest
}  // namespace plx
