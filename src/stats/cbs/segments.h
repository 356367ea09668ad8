// Circular binary segmentation of one sample's signal over an ordered target
// list: per contig the maximal two-sample arc statistic, a permutation test
// with sequential stopping boundaries (and, for long segments, a tail
// probability and short arcs), recursion on the parts, optional undoing of
// weak splits, and the gain/loss calls of the segments. Each Segments draws
// from its own generator, so concurrent segmentations do not interfere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "readdata/regions/interval.h"
#include "stats/cnvmath/mtrandom.h"

namespace plx {

struct CbsSettings {
    int minWidth = 2;
    double alpha = 0.01;
    int nperm = 10000;
    std::string method = "hybrid";
    int kmax = 25;
    int nmin = 200;
    double eta = 0.05;
    double trim = 0.025;
    double undoPrune = 0.05;
    int undoSD = 3;
};

class Segments;

// One segment: a range of the owner's targets with its working values.
struct CnvSegment {
    CnvSegment(std::string contig, int start, int end, Segments* owner, const double* values);

    // Re-copies the working values from the owner unless only the end shrinks.
    void setRange(int newStart, int newEnd);

    std::string contig;
    Segments* owner;
    int start, end, n;
    double statistic = -1;
    double tss = 0;
    std::vector<double> values;
    double mean = 0;
    double sum = 0;
    double median = 0;
    bool hybrid = false;
    double delta = 0;
    int call = 0;  // 1 gain, -1 loss, 0 neutral
};

using SegmentList = std::vector<std::unique_ptr<CnvSegment>>;

class Segments {
public:
    // values may be null (a segment file read back without signal).
    Segments(const std::vector<const IntervalEntry*>& targets, const double* values);
    virtual ~Segments() = default;

    void setParameters(int minWidth, int nperm, int kmax, int nmin, const std::string& undoSplits,
                       double alpha, double eta, double trim, double undoPrune, double undoSD);
    // Optional log2 transform (values <= 0 are dropped with their targets),
    // outlier smoothing, robust SD and the boundary table.
    void prepare(bool smooth, bool logTransform);
    void segmentAll();
    void callSegments(double outlierCutoff, double neutralThreshold);
    // Joins neighbouring neutral segments of one contig.
    void mergeNeutralSegments();

    // The statistics and tests of one segment, exposed for their tests.
    std::unique_ptr<CnvSegment> maxStatistic(CnvSegment& s) const;
    double maxShortArcStatistic(const CnvSegment& s) const;
    double edgePValue(int left, int right, const double* values);
    SegmentList segmentRecursively(std::unique_ptr<CnvSegment> s);
    void prune(SegmentList& list) const;
    void sdUndo(SegmentList& list) const;

    int n;
    std::vector<const IntervalEntry*> targets;
    const double* sourceValues;
    std::vector<double> values;
    std::string name = "CNV";
    CbsSettings settings;
    int outlierSDScale = 4, smoothSDScale = 2, smoothRegion = 10;
    double robustSD = 0;
    std::string undoSplits;
    SegmentList segments;
    struct ContigRun {
        std::string contig;
        int count;
    };
    std::vector<ContigRun> contigRuns;
    MTRandom random{25};

private:
    void smoothOutliers();
    bool significant(CnvSegment& s, const CnvSegment& best, double b);
    std::shared_ptr<const std::vector<int>> boundary_;
};

// Robust standard deviation of the successive differences, trimmed by t.
double robustStandardDeviation(const double* values, int n, double trim);

// The sequential stopping boundaries for (nperm, alpha, eta), built once per
// setting and shared: m(m+1)/2 entries, m = floor(nperm alpha) + 1.
std::shared_ptr<const std::vector<int>> boundaryTable(int nperm, double alpha, double eta);

// Tail probability of the maximal statistic b over segments of n values.
double tailProbability(double b, int n, double delta, int gridSize = 100, double tolerance = 1e-6);

}  // namespace plx
