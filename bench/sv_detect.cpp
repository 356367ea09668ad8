// Runs the SV detection run on two evidence files with the default
// parameters, the reference and both BAMs open: timed by sv.sh. Prints the
// number of point pairs the second stage weighs ("pairs: N").
//
//   sv_detect DATA.vcf.gz MATE.vcf.gz OUT.vcf.gz REF.fa TUMOR.bam NORMAL.bam THREADS
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/breakendscan.h"
#include "algo/sv/svdetect.h"
#include "base/cleanup.h"
#include "base/coop.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "support/runcommit.h"

namespace {

// The second stage's pair count for the default parameters.
unsigned long long secondStagePairs(const char* dataPath, const std::vector<plx::Contig>& contigs) {
    plx::VCFCache evidence(dataPath);
    plx::PackedSeqArena arena;
    plx::PointMap points;
    plx::loadBreakpoints(evidence, contigs, false, 6.0f, arena, points);
    const int32_t minSupport = plx::autoMinReadSupport(points, nullptr);
    const plx::TNsvParams param;
    return plx::setJunctionSeeds(points, param.minMatchLen, plx::junctionSeedLength(param.minMatchLen),
                                 minSupport)
        .totalPairs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: sv_detect DATA.vcf.gz MATE.vcf.gz OUT.vcf.gz REF.fa TUMOR.bam "
                             "NORMAL.bam THREADS\n");
        return 2;
    }
    try {
        plx::FAHandle reference(argv[4]);
        std::vector<plx::Contig> contigs;
        std::map<std::string, int> indexOf;
        reference.getContigs(contigs, indexOf);
        auto tumor = plx::openBAMHandle(argv[5], nullptr, true);
        auto normal = plx::openBAMHandle(argv[6], nullptr, true);
        plx::ReadCache reads({tumor.get(), normal.get()});
        const auto t = reads.mergedHeader->sampleIndex.find("T");
        const int32_t tumorId = t == reads.mergedHeader->sampleIndex.end() ? -1 : t->second;
        plx::thread_coop pool;
        for (int i = 1; i < std::atoi(argv[7]); ++i) pool.addThread([] {});
        const plx::TNsvParams param;
        const std::string out = argv[3];
        plx::RunSVDetection("TNsv", &pool, argv[1], argv[2], out, param, {"N", "T"}, nullptr, argv[4],
                            "", {}, contigs, false, &reference, &reads, tumorId, param,
                            out.substr(0, out.rfind('/') + 1));
        pool.shutdown();
        std::printf("pairs: %llu\n", secondStagePairs(argv[1], contigs));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sv_detect: %s\n", e.what());
        plx::removeEverythingCreated();
        return 1;
    }
    return commitRunOutputs("sv_detect") ? 0 : 1;
}
