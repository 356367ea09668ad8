// The SV detection run on evidence files with the reference and the two
// BAMs open, as Corsinth's done step calls it: the end-to-end tests' harness.
//
//   svdetect_run DATA.vcf.gz MATE.vcf.gz OUT.vcf.gz REF.fa TUMOR.bam NORMAL.bam
//                THREADS [pairend_mode=N] [sv_min_read_support=N]
// THREADS 0 runs without a pool. Samples are "T" (tumor) and "N" (normal).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/svdetect.h"
#include "base/cleanup.h"
#include "base/coop.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "support/runcommit.h"

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr, "usage: svdetect_run DATA MATE OUT REF.fa TUMOR.bam NORMAL.bam THREADS "
                             "[pairend_mode=N] [sv_min_read_support=N]\n");
        return 2;
    }
    try {
        plx::TNsvParams param;
        for (int i = 8; i < argc; ++i) {
            const char* eq = std::strchr(argv[i], '=');
            const std::string key(argv[i], eq ? size_t(eq - argv[i]) : std::strlen(argv[i]));
            const int value = eq ? std::atoi(eq + 1) : 0;
            if (key == "pairend_mode") {
                param.pairend_mode = value;
            } else if (key == "sv_min_read_support") {
                param.sv_min_read_support = value;
            } else {
                std::fprintf(stderr, "svdetect_run: unknown parameter %s\n", argv[i]);
                return 2;
            }
        }
        plx::FAHandle reference(argv[4]);
        std::vector<plx::Contig> contigs;
        std::map<std::string, int> indexOf;
        reference.getContigs(contigs, indexOf);
        auto tumor = plx::openBAMHandle(argv[5], nullptr, true);
        auto normal = plx::openBAMHandle(argv[6], nullptr, true);
        plx::ReadCache reads({tumor.get(), normal.get()});
        const auto t = reads.mergedHeader->sampleIndex.find("T");
        const int32_t tumorId = t == reads.mergedHeader->sampleIndex.end() ? -1 : t->second;
        const int threads = std::atoi(argv[7]);
        std::unique_ptr<plx::thread_coop> pool;
        if (threads > 0) {
            pool = std::make_unique<plx::thread_coop>();
            for (int i = 1; i < threads; ++i) pool->addThread([] {});
        }
        const std::string out = argv[3];
        plx::RunSVDetection("TNsv", pool.get(), argv[1], argv[2], out, param, {"N", "T"}, nullptr,
                            argv[4], "", {}, contigs, false, &reference, &reads, tumorId, param,
                            out.substr(0, out.rfind('/') + 1));
        if (pool) pool->shutdown();
        // The end of the run: the output takes its name.
        if (!commitRunOutputs("svdetect_run")) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "svdetect_run: %s\n", e.what());
        plx::removeEverythingCreated();
        return 1;
    }
    return 0;
}
