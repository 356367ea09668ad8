// Order and arguments of the default-mode candidate stages.
#include "algo/sv/defaultstages.h"

#include <cstdio>

#include "algo/sv/breakendscan.h"
#include "algo/sv/clusterpairs.h"
#include "algo/sv/intervals.h"
#include "algo/sv/qualscore.h"
#include "algo/sv/svlines.h"
#include "base/profile.h"
#include "base/system.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

// Chains the stages through local state: breakend pairing fills the breakend candidates, insertion
// pairing fills the insertion candidates, and both interval generators work on one interval set
// and one maximum span. When paired-end mode is on, ClusterPairs receives pointers to all of these
// together with the call position maps that the generators were also given. The order is therefore
// fixed, since each step reads what the previous ones left. The shared objects live on this stack
// frame, so no stage may keep a pointer to them after it returns.
void runDefaultStages(const DefaultStageInputs& in) {
    const TNsvParams& param = *in.param;
    const QualScore score = QualScore::standard();
    CallPositionMaps callMaps;
    IntervalGroups intervals = makeIntervalGroups();
    BreakendCandidateMap breakends;
    InsertionCandidateMap insertions;
    Locus maxSpan = 0;

    IntervalSettings settings;
    settings.pairendMode = param.pairend_mode;
    settings.score = &score;
    settings.callMaps = &callMaps;
    settings.out = in.text;
    settings.groups = in.groups;
    settings.contigs = in.numbered;

    double checkpoint = getWallTime();
    // With the kSvFus bit off, the breakend map stays empty and the intervals stay as
    // makeIntervalGroups built them, so the later steps still get valid objects.
    if (in.types & kSvFus) {
        const unsigned k = junctionSeedLength(param.minMatchLen);
        JunctionSeeds seeds = setJunctionSeeds(*in.points, param.minMatchLen, k, in.minReadSupport);
        if (in.debug) {
            std::fprintf(stderr, "Elapsed time in preparation %g seconds; KmerSize = %u; ",
                         getWallTime() - checkpoint, k);
            svMemoryLine("After setassem: ");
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
        {
            static ProfileCounter* const counter = getProfileCounter("BRNTrav");
            ProfileTimer timer(counter);
            // The inner block ends the traversal timer here, so that the resolution below is
            // charged to its own counter.
            runSecondStage(stage, in.pool);
        }
        static ProfileCounter* const resolveCounter = getProfileCounter("BRNResol1");
        ProfileTimer timer(resolveCounter);
        // This assignment replaces the whole interval set, so it has to come before the insertion
        // intervals are generated into the same object.
        intervals = generateBreakendIntervals(breakends, settings, maxSpan);
    }
    if (in.debug) {
        svMemoryLine("After BND pairng: ");
        std::fprintf(stderr, "Elapsed time in BND pairing %g seconds; \n\r", getWallTime() - checkpoint);
        checkpoint = getWallTime();
    }

    {
        static ProfileCounter* const counter = getProfileCounter("INSTrav");
        ProfileTimer timer(counter);
        pairInsertions(*in.points, *in.groups, *in.contigIds, in.minReadSupport, insertions);
    }
    generateInsertionIntervals(insertions, settings, intervals, maxSpan);
    if (in.debug) svMemoryLine("After INS pairng: ");
    // Without paired-end mode the work ends here. The generators saw the same flag through
    // settings.pairendMode, so both places must keep using one parameter.
    if (!param.pairend_mode) return;

    if (in.debug) {
        std::fprintf(stderr, "Cluster pairs\nElapsed time before clustering %g seconds; ",
                     getWallTime() - checkpoint);
        svMemoryLine("After INS pairng: ");
        checkpoint = getWallTime();
    }
    VCFCache mates(in.matePath.c_str());
    ClusterPairsInputs cp;
    cp.pool = in.pool;
    cp.evidence = &mates;
    cp.reads = in.reads;
    cp.contigs = in.numbered;
    cp.points = in.points;
    cp.bndEnabled = (in.types & kSvFus) != 0;
    cp.groups = in.groups;
    cp.isizeMargin = param.isize_margin;
    cp.minSVSize = uint32_t(param.MinSVSize);
    cp.maxSVSize = uint32_t(in.maxSVSize);
    cp.minMatchLen = uint32_t(param.minMatchLen);
    // Inputs with very many well supported points demand more support per seed: 1,000,001 such
    // points give 5, while exactly 1,000,000 still give 2.
    cp.seedMinSupport = in.wellSupported > 1000000 ? 5 : 2;
    cp.minGap = param.MinGap;
    cp.maxGap = param.MaxGap;
    cp.score = &score;
    cp.callMaps = &callMaps;
    cp.out = in.text;
    cp.contigIds = in.contigIds;
    cp.reference = in.reference;
    cp.breakends = &breakends;
    cp.insertions = &insertions;
    cp.intervals = &intervals;
    // The span handed to both interval generators becomes the range limit of the read-pair pass,
    // so it must be read after the two have run.
    cp.maxRangeLen = maxSpan;
    cp.minReadPairSupport = uint32_t(param.minReadPairSupport);
    cp.tumorSampleIndex = in.tumorSampleId;
    cp.minMapq = in.stageParam->min_mapQ;
    cp.verbose = in.debug;
    {
        static ProfileCounter* const counter = getProfileCounter("DCResolve");
        ProfileTimer timer(counter);
        ClusterPairs(cp);
    }
    if (in.debug)
        std::fprintf(stderr, "Elapsed time during clustering %g seconds; \n", getWallTime() - checkpoint);
}

}  // namespace plx
