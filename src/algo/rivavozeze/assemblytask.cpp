// The assembly task: the candidate haplotypes of one active region from
// local and/or feature assembly and the given alleles, trimmed to the span
// of their variants. Runs as a pool job and writes only its own task (and,
// under the metrics mutex, the engine's histograms).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "algo/hapcall/assemblystages.h"
#include "algo/kmergraph/readsequencelist.h"
#include "algo/rivavozeze/rivavozeze.h"
#include "base/logger.h"

namespace plx {

Rivavozeze::AssemblyTask::~AssemblyTask() = default;

void Rivavozeze::AssemblyTask::assemble() {
    state = kAssembled;
    if (active.start >= active.end) return;
    // A window the reference could not give is left without haplotypes.
    if (refBases.empty()) return;

    const Logger& logger = *dialect->logger;
    const int32_t level = dialect->debugLocations->levelFor(padded);
    std::unique_lock<std::mutex> debugLock;
    if (level > 0) {
        debugLock = std::unique_lock<std::mutex>(*dialect->debugMutex);
        std::fprintf(stderr, "@%s:%u-%u ", active.contig, active.start + 1, active.end);
        std::fprintf(stderr, "%s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        if (level & 2) dumpReadClips(stderr, clips);
    }
    FILE* const trace = (level & 4) ? stderr : nullptr;

    Haplotype ref;
    makeReferenceHaplotype(padded, refBases, ref);
    const Locus paddedEnd = Locus(ref.location.stop);
    if (trace) {
        std::fprintf(stderr, "extened active region %s:%u-%u\n", padded.contig, padded.start + 1, paddedEnd);
        std::fputs("refHaplotype : ", stderr);
        ref.dump(stderr, ref, false);
        std::fputs("\n", stderr);
    }

    const AssemblerChoice choice =
        chooseAssemblers(param->assembleMode, !given.empty(), depth, param->resampleDepth);
    if (trace) {
        logger.log(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig,
                   int(padded.start), int(paddedEnd), static_cast<unsigned long>(clips.size()),
                   choice.feature ? 't' : 'f', choice.local ? 't' : 'f');
    }

    GivenHaplotypes givenHaplotypes;
    buildGivenHaplotypes(given, ref, givenHaplotypes);

    AssemblyResultSet result;
    if (choice.local) {
        LocalAssemblySettings settings;
        settings.multiKmer = choice.multiKmer;
        settings.minBaseQual = param->assemblyMinBaseQual;
        settings.pruneFactor = param->pruneFactor;
        settings.kmerSizes = &param->kmerSizes;
        settings.cleanNocallBase = param->cleanNocallBase;
        settings.expectDepth = param->expectDcovMK;
        settings.depth = depth;
        settings.debugLevel = level;
        const std::unique_ptr<GRAPH::ReadSequenceList> list =
            runLocalAssembly(settings, clips, ref, givenHaplotypes.list, activity, trace, result);
        // The debug lock is held whenever level > 0.
        if (level > 0 && dialect->warnLongIndels) warnLongIndel(stderr, result.haplotypes, padded);
        if (param->outputAssembleMetric) addAssemblyMetrics(*list, result);
        if (trace) {
            logger.log(kLogInfo, "after local assembler, got %d haplotypes on %s:%d-%d",
                       int(result.haplotypes.size()), padded.contig, int(padded.start), int(paddedEnd));
            traceLocalAssembly(stderr, *list, result, ref);
        }
    }

    if (choice.feature || (choice.featureWhenFew && result.haplotypes.size() < 2)) {
        runFeatureAssembly(param->featureGraph, level, ref, clips, result);
        if (trace) {
            logger.log(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d",
                       int(result.haplotypes.size()), padded.contig, int(padded.start), int(paddedEnd));
        }
    }
    if (trace) traceAssembledHaplotypes(stderr, result, ref);

    const TrimSettings settings{150, 20, given.empty() ? 25 : 300, choice.multiKmer,
                                dialect->widenByDeletions};
    const TrimmedRegion cut =
        trimToVariants(settings, active, ref, result, givenHaplotypes.events, gvcf != 0, trace, haplotypes);
    trimmed = cut.trimmed;
    trimmedPadded = cut.padded;

    if (level > 0 && !haplotypes.empty()) {
        std::fprintf(stderr, "#%s:%u-%u R%d H%d\n", trimmed.contig, trimmed.start + 1, trimmed.end,
                     int(clips.size()), int(haplotypes.size()));
    }
    // The given-allele haplotypes, their buffer and the result set go with
    // this scope; the trimmer made the task's own copies.
}

void Rivavozeze::AssemblyTask::addAssemblyMetrics(const GRAPH::ReadSequenceList& list,
                                                  const AssemblyResultSet& result) {
    const int64_t unmatched = countUnmatchedSequences(list, result);
    const size_t n = list.sequences.size();
    std::lock_guard<std::mutex> lock(*dialect->metricsMutex);
    metrics->orgHcnt[std::min<size_t>(result.haplotypes.size(), 128)] += 1;
    if (n > 0) metrics->unmatchedReadRatio[size_t(unmatched * 100 / int64_t(n))] += 1;
}

}  // namespace plx
