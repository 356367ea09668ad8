// Fuzz entry point: a CNV segment file as TNcnv reads it with --cnv. The
// input is a coverage file (the tangent-normalised targets and values), a NUL
// byte and the segment file of sample "T" over those targets; without a
// readable coverage part the segments go over six fixed targets. Accepted
// segments tile the targets from the first in order; the neutral ones are
// then merged. Refusals are std::runtime_error (the coverage part:
// std::invalid_argument).
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/segmentfile.h"
#include "algo/cnv/targetweightmatrix.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return -1;
    const auto [coverage, segments] = plx::fuzz::splitAtNul(plx::fuzz::asText(data, size));
    const plx::fuzz::MemoryFile coverageFile(coverage);
    const plx::fuzz::MemoryFile segmentFile(segments);

    std::unique_ptr<plx::TargetWeightMatrix> matrix;
    try {
        matrix = plx::readCoverageFile(coverageFile.path().c_str(), true);
    } catch (const std::invalid_argument&) {
    }
    std::deque<plx::IntervalEntry> fixed;
    std::vector<const plx::IntervalEntry*> targets;
    std::vector<double> values;
    if (matrix) {
        targets = matrix->targets;
        if (matrix->cols > 0) values = matrix->column(0);
    } else {
        const char* contigs[] = {"chr1", "chr1", "chr1", "chr2", "chr2", "chrU"};
        for (int i = 0; i < 6; ++i) {
            plx::IntervalEntry& e = fixed.emplace_back();
            e.contig = contigs[i];
            e.start = plx::Locus(100 * i);
            e.end = plx::Locus(100 * i + 50);
            e.name = "t" + std::to_string(i);
            targets.push_back(&e);
        }
    }
    try {
        auto s = plx::readSegments("T", segmentFile.path().c_str(), targets, values.empty() ? nullptr : values.data());
        if (s->segments.empty()) std::abort();  // a file without segments is refused
        int next = 0;
        for (const auto& seg : s->segments) {
            if (seg->start != next || seg->end <= seg->start || seg->end > int(targets.size())) std::abort();
            next = seg->end;
        }
        s->mergeNeutralSegments();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
