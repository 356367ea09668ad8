// Order and arguments of the pairing stages.
#include "algo/sv/pairingstages.h"

#include <cstdio>

#include "algo/sv/clusterpairs.h"
#include "algo/sv/svlines.h"
#include "base/profile.h"
#include "base/system.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

// Runs the pairing stages in sequence and carries their results from one to the next.
// pairBreakends must come before pairInsertionsAndReads, because it assigns intervals_ as a whole
// and fills breakends_, and the second method adds to the former and hands both to ClusterPairs.
// The constructor stores the caller's inputs by reference and puts the addresses of score_ and
// callMaps_ into settings_, so the inputs must outlive the object and the object must stay where
// it was built.
PairingStages::PairingStages(const PairingStageInputs& in)
    : checkpoint(getWallTime()), in_(in), score_(QualScore::standard()),
      intervals_(makeIntervalGroups()) {
    settings_.pairendMode = in.param->pairend_mode;
    settings_.score = &score_;
    settings_.callMaps = &callMaps_;
    settings_.out = in.text;
    settings_.groups = in.groups;
    settings_.contigs = in.numbered;
}

void PairingStages::pairBreakends() {
    const TNsvParams& param = *in_.param;
    // The same k cuts the junction seeds and goes to the second stage below; the two must agree or
    // the k-mers could not be compared.
    const unsigned k = junctionSeedLength(param.minMatchLen);
    JunctionSeeds seeds = setJunctionSeeds(*in_.points, param.minMatchLen, k, in_.minReadSupport);
    if (in_.debug) {
        std::fprintf(stderr, "Elapsed time in preparation %g seconds; KmerSize = %u; ",
                     getWallTime() - checkpoint, k);
        svMemoryLine("After setassem: ");
        checkpoint = getWallTime();
    }
    SecondStage stage;
    // The stage borrows the seeds from this function's local, so it must finish before the
    // function returns.
    stage.seeded = &seeds.seeded;
    stage.groups = in_.groups;
    stage.contigIds = in_.contigIds;
    stage.minSupport = in_.minReadSupport;
    stage.minMatchLen = uint32_t(param.minMatchLen);
    stage.k = k;
    stage.minSVSize = uint32_t(param.MinSVSize);
    stage.totalPairs = seeds.totalPairs;
    stage.out = &breakends_;
    {
        static ProfileCounter* const counter = getProfileCounter("BRNTrav");
        ProfileTimer timer(counter);
        runSecondStage(stage, in_.pool);
    }
    static ProfileCounter* const resolveCounter = getProfileCounter("BRNResol1");
    ProfileTimer timer(resolveCounter);
    // This replaces the whole interval set, while the insertion step later works on the set left
    // here.
    intervals_ = generateBreakendIntervals(breakends_, settings_, maxSpan_);
}

void PairingStages::pairInsertionsAndReads() {
    const TNsvParams& param = *in_.param;
    {
        static ProfileCounter* const counter = getProfileCounter("INSTrav");
        ProfileTimer timer(counter);
        pairInsertions(*in_.points, *in_.groups, *in_.contigIds, in_.minReadSupport, insertions_);
    }
    generateInsertionIntervals(insertions_, settings_, intervals_, maxSpan_);
    if (in_.debug) svMemoryLine("After INS pairng: ");
    // Without pairend_mode the work ends with the insertion step, and the mate file is never
    // opened.
    if (!param.pairend_mode) return;

    // The time printed runs from the last reset of checkpoint, so after pairBreakends it covers
    // the second stage, the breakend intervals and the insertion pairing.
    if (in_.debug) {
        std::fprintf(stderr, "Cluster pairs\nElapsed time before clustering %g seconds; ",
                     getWallTime() - checkpoint);
        svMemoryLine("After INS pairng: ");
        checkpoint = getWallTime();
    }
    // ClusterPairs gets a pointer to this local, which therefore has to live until the call
    // returns.
    VCFCache mates(in_.matePath.c_str());
    ClusterPairsInputs cp;
    cp.pool = in_.pool;
    cp.evidence = &mates;
    cp.reads = in_.reads;
    cp.contigs = in_.numbered;
    cp.points = in_.points;
    cp.bndEnabled = (in_.types & kSvFus) != 0;
    cp.groups = in_.groups;
    cp.isizeMargin = param.isize_margin;
    cp.minSVSize = uint32_t(param.MinSVSize);
    cp.maxSVSize = uint32_t(in_.maxSVSize);
    cp.minMatchLen = uint32_t(param.minMatchLen);
    // More than a million well supported points raise the seed minimum from 2 to 5; exactly
    // 1000000 still gives 2.
    cp.seedMinSupport = in_.wellSupported > 1000000 ? 5 : 2;
    cp.minGap = param.MinGap;
    cp.maxGap = param.MaxGap;
    cp.score = &score_;
    cp.callMaps = &callMaps_;
    cp.out = in_.text;
    cp.contigIds = in_.contigIds;
    cp.reference = in_.reference;
    cp.breakends = &breakends_;
    cp.insertions = &insertions_;
    cp.intervals = &intervals_;
    cp.maxRangeLen = maxSpan_;
    cp.minReadPairSupport = uint32_t(param.minReadPairSupport);
    cp.tumorSampleIndex = in_.tumorSampleId;
    cp.minMapq = in_.stageParam->min_mapQ;
    cp.verbose = in_.debug;
    {
        static ProfileCounter* const counter = getProfileCounter("DCResolve");
        ProfileTimer timer(counter);
        ClusterPairs(cp);
    }
    if (in_.debug)
        std::fprintf(stderr, "Elapsed time during clustering %g seconds; \n", getWallTime() - checkpoint);
}

}  // namespace plx
