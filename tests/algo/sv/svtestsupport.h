// Helpers of the SV evidence tests: a whole temporary stream, the two
// samples' read groups and the evidence lines of one step.
#pragma once

#include <cstdio>
#include <list>
#include <string>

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

}  // namespace svtest
}  // namespace plx
