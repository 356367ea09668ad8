// The per-thread pair-HMM engines: the factory by name and the default
// choice from what the processor reports. Kept apart from the front end so
// that it builds with the engines alone.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "algo/pairhmm/pairhmm_engine.h"
#include "base/cpuid.h"
#include "base/errorformat.h"
#include "base/settings.h"

namespace plx {

namespace {

// A thread's engines live as long as the thread (for pool threads, the
// process).
struct ThreadEngines {
    std::unique_ptr<PairHMM::Engine> primary;
    std::unique_ptr<PairHMM::Engine> twin;
};
thread_local ThreadEngines threadEngines;

}  // namespace

PairHMM::Engine* createPairHMMEngine(const char* name) {
    const std::string_view n = name ? name : "";
    if (n == "frh") return new EngineRH<float>();
    if (n == "drh") return new EngineRH<double>();
    if (n == "fhr") return new EngineHR<float>();
    if (n == "dhr") return new EngineHR<double>();
    if (n == "frhsse") return new EngineRHSSE<float>();
    if (n == "drhsse") return new EngineRHSSE<double>();
    if (n == "fhrsse") return new EngineHRSSE<float>();
    if (n == "dhrsse") return new EngineHRSSE<double>();
    if (n == "frhavx") return new EngineRHAVX<float>();
    if (n == "drhavx") return new EngineRHAVX<double>();
    if (n == "fhravx") return new EngineHRAVX<float>();
    if (n == "dhravx") return new EngineHRAVX<double>();
    PLX_THROW(std::runtime_error, "Unknown pair-HMM engine \"%s\"", n);
}

const char* defaultPairHMMEngineName(const CPUFeatures& cpu) {
    if (cpu.avx) return "fhravx";
    if (cpu.sse41) return "frhsse";
    return "frh";
}

void selectPairHMMEngines() {
    ThreadEngines& t = threadEngines;
    if (t.primary) return;
    const char* env = settingValue(Setting::kPHMM);
    const std::string name = env ? env : defaultPairHMMEngineName(cpuFeatures());
    std::unique_ptr<PairHMM::Engine> primary(createPairHMMEngine(name.c_str()));
    std::unique_ptr<PairHMM::Engine> twin;
    if (name[0] != 'd') twin.reset(createPairHMMEngine(("d" + name.substr(1)).c_str()));
    t.primary = std::move(primary);
    t.twin = std::move(twin);
}

PairHMM::Engine* threadPairHMMEngine() {
    return threadEngines.primary.get();
}

PairHMM::Engine* threadPairHMMDoubleEngine() {
    return threadEngines.twin.get();
}

}  // namespace plx
