// The imprecise-call scans of the SV detection run: inversion ends and
// facing clip pairs offered, contig by contig, to their checks.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/sv/breakendscan.h"
#include "algo/sv/inversion.h"

namespace plx {

// The inversion scans (with INV on) then the deletion/duplication scans
// (with DEL or DUP on) over every contig of state.points.
void runImpreciseScans(CandidateState& state, uint32_t types, int32_t gaptolinit);

// What the imprecise stages of one detection run keep: the coverage files,
// the junctions already used, the realignment lists and the SV count.
struct ImpreciseStages {
    explicit ImpreciseStages(const std::vector<std::string>& coveragePrefixes)
        : prefixes(coveragePrefixes), caches(coveragePrefixes.size()) {}

    // The scans over points, writing into out.
    void scan(SVText& out, PointMap& points, std::vector<PMUGroup>& groups, uint32_t types,
              int32_t gaptolinit, uint32_t minSize, uint32_t maxSize);
    // The external realignment with the user's command over what is left.
    void realign(SVText& out, PointMap& points, std::vector<PMUGroup>& groups,
                 const struct RealignSettings& settings, uint32_t minSize, uint32_t maxSize);
    CandidateState state(SVText& out, PointMap& points, std::vector<PMUGroup>& groups,
                         uint32_t minSize, uint32_t maxSize);

    std::vector<std::string> prefixes;
    std::vector<CoverageFileCache> caches;
    std::vector<ReportedJunction> reportedJunctions;
    std::vector<SVRealignRecord> listIS, listID, listDS, listDD;
    uint32_t svCount = 0;
};

}  // namespace plx
