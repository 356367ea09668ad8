// Reports the pair-HMM engine choice of the processor it runs on, for the
// selection tests that run it under an emulated older processor.
//
// usage: phmm_select_tool [name...]
// Prints "default <name>", then "select ok primary twin|no-twin" or
// "select error <message>" for the calling thread's selection (which reads
// `phmm`), then "<name> ok" or "<name> error <message>" per named engine.
#include <cstdio>
#include <exception>
#include <memory>

#include "algo/pairhmm/pairhmm_engine.h"
#include "base/cpuid.h"

using namespace plx;

int main(int argc, char** argv) {
    std::printf("default %s\n", defaultPairHMMEngineName(cpuFeatures()));
    try {
        selectPairHMMEngines();
        std::printf("select ok %s\n", threadPairHMMDoubleEngine() ? "twin" : "no-twin");
    } catch (const std::exception& e) {
        std::printf("select error %s\n", e.what());
    }
    for (int a = 1; a < argc; ++a) {
        try {
            std::unique_ptr<PairHMM::Engine> engine(createPairHMMEngine(argv[a]));
            std::printf("%s ok\n", argv[a]);
        } catch (const std::exception& e) {
            std::printf("%s error %s\n", argv[a], e.what());
        }
    }
    return 0;
}
