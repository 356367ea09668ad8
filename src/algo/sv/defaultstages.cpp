// Order and arguments of the default-mode candidate stages.
#include "algo/sv/defaultstages.h"

#include <cstdio>

#include "algo/sv/breakendscan.h"
#include "algo/sv/intervals.h"
#include "algo/sv/qualscore.h"
#include "base/profile.h"
#include "base/system.h"

namespace plx {

namespace {

void memoryLine(const char* prefix) {
    std::fprintf(stderr, "%sCurrent mem: %d; peak mem: %d\n", prefix, int(getCurrentRss() >> 20),
                 int(getPeakRss() >> 20));
}

}  // namespace

void runDefaultStages(const DefaultStageInputs& in) {
    const TNsvParams& param = *in.param;
    const QualScore score = QualScore::standard();
    CallPositionMaps callMaps;
    IntervalGroups intervals = makeIntervalGroups();
    BreakendCandidateMap breakends;
    InsertionCandidateMap insertions;
    Locus maxSpan = 0;
    int insertionNumber = 0;

    IntervalSettings settings;
    settings.pairendMode = param.pairend_mode;
    settings.score = &score;
    settings.callMaps = &callMaps;
    settings.out = in.text;
    settings.reference = in.reference;
    settings.groups = in.groups;
    settings.contigs = in.numbered;

    double checkpoint = getWallTime();
    if (in.types & kSvFus) {
        const unsigned k = junctionSeedLength(param.minMatchLen);
        JunctionSeeds seeds = setJunctionSeeds(*in.points, param.minMatchLen, k, in.minReadSupport);
        if (in.debug) {
            std::fprintf(stderr, "Elapsed time in preparation %g seconds; KmerSize = %u; ",
                         getWallTime() - checkpoint, k);
            memoryLine("After setassem: ");
            checkpoint = getWallTime();
        }
        SecondStage stage;
        stage.seeded = &seeds.seeded;
        stage.groups = in.groups;
        stage.contigIds = in.contigIds;
        stage.minSupport = in.minReadSupport;
        stage.minMatchLen = uint32_t(param.minMatchLen);
        stage.k = k;
        stage.minSVSize = uint32_t(param.MinSVSize);
        stage.totalPairs = seeds.totalPairs;
        stage.out = &breakends;
        runSecondStage(stage, in.pool);
        intervals = generateBreakendIntervals(breakends, settings, maxSpan);
    }
    if (in.debug) {
        memoryLine("After BND pairng: ");
        std::fprintf(stderr, "Elapsed time in BND pairing %g seconds; \n\r", getWallTime() - checkpoint);
        checkpoint = getWallTime();
    }

    pairInsertions(*in.points, *in.groups, *in.contigIds, in.minReadSupport, insertions);
    generateInsertionIntervals(insertions, settings, intervals, insertionNumber, maxSpan);
    if (in.debug) memoryLine("After INS pairng: ");
}

}  // namespace plx
