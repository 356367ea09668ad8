// Runs the SV detection run on two evidence files with the default
// parameters: timed by sv.sh.
//
//   sv_detect DATA.vcf.gz MATE.vcf.gz OUT.vcf.gz REF.fa.fai THREADS
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "algo/sv/svdetect.h"
#include "base/coop.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: sv_detect DATA.vcf.gz MATE.vcf.gz OUT.vcf.gz REF.fa.fai THREADS\n");
        return 2;
    }
    std::vector<plx::Contig> contigs;
    std::ifstream fai(argv[4]);
    for (std::string name, rest; fai >> name;) {
        plx::Contig c;
        c.name = name;
        fai >> c.length;
        std::getline(fai, rest);
        contigs.push_back(c);
    }
    if (contigs.empty()) {
        std::fprintf(stderr, "sv_detect: no contigs in %s\n", argv[4]);
        return 1;
    }
    try {
        plx::thread_coop pool;
        for (int i = 1; i < std::atoi(argv[5]); ++i) pool.addThread([] {});
        const plx::TNsvParams param;
        const std::string out = argv[3];
        plx::RunSVDetection("TNsv", &pool, argv[1], argv[2], out, param, {"N", "T"}, nullptr, "",
                            "", {}, contigs, false, nullptr, nullptr, 0, param,
                            out.substr(0, out.rfind('/') + 1));
        pool.shutdown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sv_detect: %s\n", e.what());
        return 1;
    }
    return 0;
}
