// Pair-HMM throughput per engine on a haplotype caller's typical region:
// 100 reads of 150 bases against 16 haplotypes of 300 bases. Prints cell
// updates per second (GCUPS: read length x haplotype length per pair) for
// every engine this processor runs (nominal cells: columns reused between
// sorted haplotypes count as updated), on the wall clock and per core (the
// thread's CPU time), and the AVX float engine's speed-up per core over the
// SSE4.1 float engine of the same layout and over the scalar float engines.
// "fhravx/avx2" and "fhravx/avx" run that engine with its strip path capped
// at AVX2, or with the 8-lane kernels alone, as on processors without
// AVX-512 or without AVX2; the defaults include those this processor runs.
//
// usage: pairhmm_bench [repetitions [engine...]]   (default 200, all engines)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmm_engine.h"
#include "base/cpuid.h"

using namespace plx;

namespace {

constexpr int kReads = 100, kHaps = 16, kReadLen = 150, kHapLen = 300;

class BenchRead : public Read {
  public:
    BenchRead(std::string b, std::vector<uint8_t> q) : text(std::move(b)), qualData(std::move(q)) {
        name = "bench";
        bases_ = text.data();
        quals_ = qualData.data();
        length = int32_t(text.size());
        mapq = 60;
    }
    std::string text;
    std::vector<uint8_t> qualData;
};

struct Region {
    std::vector<std::string> hapText;
    std::vector<Allele> haps;
    std::vector<std::unique_ptr<BenchRead>> reads;
    std::vector<ReadClip> clips;
};

// Haplotypes: the reference and 15 variants of it (SNVs and small indels,
// trimmed or padded back to 300 bases); reads: 150-base pieces of them
// with a few sequencing errors.
Region makeRegion(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> base(0, 3), pos(0, kHapLen - 1), qual(20, 40);
    Region g;
    std::string ref(kHapLen, 'A');
    for (char& c : ref) c = "ACGT"[base(rng)];
    g.hapText.push_back(ref);
    for (int h = 1; h < kHaps; ++h) {
        std::string v = ref;
        for (int k = 0; k < 1 + h % 3; ++k) {
            const int at = pos(rng);
            switch (base(rng)) {
                case 0:
                    v.insert(size_t(at), 2, "ACGT"[base(rng)]);
                    break;
                case 1:
                    v.erase(size_t(at), 3);
                    break;
                default:
                    v[size_t(at) % v.size()] = "ACGT"[base(rng)];
            }
        }
        v.resize(kHapLen, 'C');
        g.hapText.push_back(v);
    }
    for (const std::string& h : g.hapText)
        g.haps.push_back({h.data(), int32_t(h.size()), int32_t(&h == &g.hapText[0])});
    std::uniform_int_distribution<int> start(0, kHapLen - kReadLen), which(0, kHaps - 1);
    for (int r = 0; r < kReads; ++r) {
        std::string s = g.hapText[size_t(which(rng))].substr(size_t(start(rng)), kReadLen);
        for (int e = 0; e < 2; ++e) s[size_t(pos(rng)) % s.size()] = "ACGT"[base(rng)];
        std::vector<uint8_t> q(kReadLen);
        for (auto& x : q) x = uint8_t(qual(rng));
        g.reads.push_back(std::make_unique<BenchRead>(s, q));
        ReadClip c;
        c.read = g.reads.back().get();
        c.qend = kReadLen;
        g.clips.push_back(c);
    }
    return g;
}

using pairhmm_detail::HRStripPath;

// An engine name, and the strip path after a '/' ("avx2", "avx": none).
struct Choice {
    std::string engine;
    HRStripPath path = HRStripPath::avx512;
};

Choice parseChoice(const std::string& name) {
    const size_t slash = name.find('/');
    if (slash == std::string::npos) return {name};
    const std::string path = name.substr(slash + 1);
    if (path != "avx2" && path != "avx") {
        std::fprintf(stderr, "pairhmm_bench: unknown strip path in %s\n", name.c_str());
        std::exit(2);
    }
    return {name.substr(0, slash), path == "avx2" ? HRStripPath::avx2 : HRStripPath::none};
}

bool runnable(const std::string& name) {
    const Choice c = parseChoice(name);
    if (c.engine != name) {
        // Capped at the path the processor would take anyway: no new figure.
        return c.engine == "fhravx" && cpuFeatures().avx && c.path < pairhmm_detail::hrStripPath();
    }
    if (name.ends_with("avx")) return cpuFeatures().avx;
    if (name.ends_with("sse")) return cpuFeatures().sse41;
    return true;
}

double threadCPUSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Timing {
    double wall, cpu;
};

// Wall and thread CPU seconds for reps passes over the region on one thread
// with engine name. CPU time keeps a busy machine's waits for a core out of
// the per-core rate.
Timing timeEngine(const std::string& name, const Region& g, int reps) {
    const Choice c = parseChoice(name);
    setenv("phmm", c.engine.c_str(), 1);
    pairhmm_detail::limitHRStripPath(c.path);
    Timing seconds{0, 0};
    std::thread t([&] {
        const PairHMM hmm(1);
        std::vector<double> m(size_t(kReads) * kHaps);
        hmm.calcLikelihoods(g.clips, g.haps, m.data(), 0, kReads, 0);  // warm-up
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = threadCPUSeconds();
        for (int r = 0; r < reps; ++r) {
            std::fill(m.begin(), m.end(), 0.0);
            hmm.calcLikelihoods(g.clips, g.haps, m.data(), 0, kReads, 0);
        }
        seconds.cpu = threadCPUSeconds() - c0;
        seconds.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    t.join();
    unsetenv("phmm");
    pairhmm_detail::limitHRStripPath(HRStripPath::avx512);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 200;
    const Region g = makeRegion(20261212);
    const double cells = double(kReads) * kHaps * kReadLen * kHapLen * reps;
    std::map<std::string, double> gcups;
    std::printf("engine\tseconds\tcpu_seconds\tGCUPS\tGCUPS_per_core\n");
    std::vector<std::string> names(argv + std::min(argc, 2), argv + argc);
    if (names.empty()) {
        names = {"frh",    "fhr",    "drh",    "dhr",         "frhsse",     "fhrsse", "drhsse",
                 "dhrsse", "frhavx", "fhravx", "fhravx/avx2", "fhravx/avx", "drhavx", "dhravx"};
    }
    for (const std::string& name : names) {
        if (!runnable(name)) continue;
        const Timing s = timeEngine(name, g, reps);
        gcups[name] = cells / s.cpu / 1e9;
        std::printf("%s\t%.3f\t%.3f\t%.3f\t%.3f\n", name.c_str(), s.wall, s.cpu,
                    cells / s.wall / 1e9, gcups[name]);
    }
    if (gcups.count("fhravx")) {
        for (const char* other : {"fhrsse", "fhr", "frh"}) {
            if (gcups.count(other))
                std::printf("speed-up fhravx over %s: %.2fx\n", other,
                            gcups["fhravx"] / gcups[other]);
        }
    }
    if (gcups.count("fhravx/avx2") && gcups.count("fhravx/avx"))
        std::printf("speed-up fhravx/avx2 over fhravx/avx: %.2fx\n",
                    gcups["fhravx/avx2"] / gcups["fhravx/avx"]);
    return 0;
}
