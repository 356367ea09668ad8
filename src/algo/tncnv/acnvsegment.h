// One segment of the list that joins the copy-number segments of a CNV
// result with the SNP segments of the het sites: a genomic range with the run
// of copy-number targets and the run of het sites inside it. The lists the
// ranges index (and the copy-number signal) belong to their segmentations,
// which outlive every segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/regions/interval.h"

namespace plx {

// A segment of one segmentation: a half-open index range into an ordered
// target list; values is the copy-number signal over that list (null for
// het-site targets, which cover one base each).
struct SegmentRun {
    std::string contig;
    int32_t first = 0;
    int32_t end = 0;
    const std::vector<const IntervalEntry*>* targets = nullptr;
    const double* values = nullptr;
};

struct ACNVSegment {
    // The targets of cn and the sites of snp (either may be null) that
    // overlap [start, end).
    ACNVSegment(std::string contig, uint32_t start, uint32_t end, const SegmentRun* cn,
                const SegmentRun* snp);

    // Shrinks the range to the extent of its targets, widened to its sites;
    // length stays.
    void trim();

    std::string contig;
    uint32_t start = 0;
    uint32_t end = 0;
    int32_t length = 0;
    const std::vector<const IntervalEntry*>* targetList = nullptr;
    const double* targetValues = nullptr;
    const std::vector<const IntervalEntry*>* siteList = nullptr;
    int32_t numTargets = 0;
    int32_t numSnps = 0;
    int32_t firstTarget = -1, endTarget = -1;
    int32_t firstSnp = -1, endSnp = -1;
};

// left's start to right's end with both runs joined; throws
// std::runtime_error when they lie on different contigs.
ACNVSegment mergeSegments(const ACNVSegment& left, const ACNVSegment& right);

}  // namespace plx
