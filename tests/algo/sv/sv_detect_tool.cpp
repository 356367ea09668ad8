// Runs the SV detection run on two evidence files with chosen parameters,
// for the end-to-end tests.
//
//   sv_detect_tool DATA MATE OUT REF.fa THREADS [syn_mode=N] [pairend_mode=N] [sv_type=LIST]
//                  [pileup=PREFIX]... [map_cmd=CMD] [scratch=PATH] [debug]
//   sv_detect_tool coverage CONTIG A B PREFIX...
//     prints the mean of each prefix's coverage file over [A, B), then the
//     tumor/normal ratio, one per line
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "algo/sv/bpcoverage.h"
#include "algo/sv/svdetect.h"
#include "base/cleanup.h"
#include "base/coop.h"
#include "readdata/reference/fahandle.h"
#include "support/runcommit.h"

// The first argument picks the mode: the literal word "coverage" prints means and a ratio,
// anything else is taken as DATA of a detection run. The exit status is 2 for a malformed command
// line, 1 for an exception or a commit that fails, and 0 otherwise.
int main(int argc, char** argv) {
    // CONTIG, A and B make argc 5, so the prefix list built from argv + 5 is empty when no prefix
    // follows.
    if (argc >= 5 && std::strcmp(argv[1], "coverage") == 0) {
        const std::vector<std::string> prefixes(argv + 5, argv + argc);
        std::vector<plx::CoverageFileCache> caches;
        try {
            const std::vector<float> means =
                plx::meanWindowCoverage(caches, prefixes, uint32_t(std::strtoul(argv[3], nullptr, 10)),
                                        uint32_t(std::strtoul(argv[4], nullptr, 10)), argv[2]);
            for (float m : means) std::printf("%.6g\n", double(m));
            std::printf("%.6g\n", double(plx::coverageRatio(means)));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sv_detect_tool: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    if (argc < 6) {
        std::fprintf(stderr, "usage: sv_detect_tool DATA MATE OUT REF.fa THREADS [key=value]...\n");
        return 2;
    }
    std::vector<plx::Contig> contigs;
    std::ifstream fai(std::string(argv[4]) + ".fai");
    // The index lists name and length first on each line; getline drops the remaining columns so
    // that the next extraction starts at a name.
    for (std::string name, rest; fai >> name;) {
        plx::Contig c;
        c.name = name;
        fai >> c.length;
        std::getline(fai, rest);
        contigs.push_back(c);
    }
    plx::TNsvParams param;
    std::vector<std::string> pileups;
    std::string mapCmd, scratch;
    bool debug = false;
    for (int k = 6; k < argc; ++k) {
        const std::string a = argv[k];
        // Only the first '=' splits, so a map_cmd value may hold more of them. Without one, find
        // gives npos, the whole argument becomes the key and the value is empty, which is how the
        // bare word debug is matched.
        const size_t eq = a.find('=');
        const std::string key = a.substr(0, eq), value = eq == std::string::npos ? "" : a.substr(eq + 1);
        if (key == "syn_mode") param.syn_mode = std::atoi(value.c_str());
        else if (key == "pairend_mode") param.pairend_mode = std::atoi(value.c_str());
        else if (key == "sv_type") param.sv_type = value;
        else if (key == "pileup") pileups.push_back(value);
        else if (key == "map_cmd") mapCmd = value;
        else if (key == "scratch") scratch = value;
        else if (key == "debug") debug = true;
        else {
            std::fprintf(stderr, "sv_detect_tool: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    try {
        plx::thread_coop pool;
        // Counting starts at 1, so THREADS 4 adds three threads to the pool and THREADS 1 adds
        // none.
        for (int i = 1; i < std::atoi(argv[5]); ++i) pool.addThread([] {});
        const std::string out = argv[3];
        plx::FAHandle reference(argv[4]);
        // An empty map_cmd is passed as a null pointer, not as an empty string. The last argument
        // is the directory of OUT with its slash: "a/b.vcf" gives "a/", and a name without a slash
        // gives "", because npos + 1 wraps to 0.
        plx::RunSVDetection("TNsv", &pool, argv[1], argv[2], out, param, {"N", "T"},
                            mapCmd.empty() ? nullptr : mapCmd.c_str(), argv[4], scratch, pileups,
                            contigs, debug, &reference, nullptr, 0, param,
                            out.substr(0, out.rfind('/') + 1));
        pool.shutdown();
        // The end of the run: the output takes its name.
        if (!commitRunOutputs("sv_detect_tool")) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sv_detect_tool: %s\n", e.what());
        plx::removeEverythingCreated();
        return 1;
    }
    return 0;
}
