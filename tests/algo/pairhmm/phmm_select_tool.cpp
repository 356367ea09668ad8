// Reports the pair-HMM engine choice of the processor it runs on, for the
// selection tests that run it under an emulated older processor.
//
// usage: phmm_select_tool [name | vector=scalar ...]
// Prints "default <name>" and "strip <path>" (the strip path of "fhravx":
// none, avx2 or avx512), then "select ok primary twin|no-twin" or
// "select error <message>" for the calling thread's selection (which reads
// `phmm`), then "<name> ok" or "<name> error <message>" per named engine.
// A pair vector=scalar scores reads of 1 to 150 bases against runs of
// haplotypes with both engines and prints "<pair> agree" when every value is
// within 1e-5 of the scalar one (or both are the same infinity), else the
// first value that is not.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm_engine.h"
#include "base/cpuid.h"

using namespace plx;

namespace {

// Both engines over reads against haplotypes sharing prefixes and suffixes,
// scored in a row so that each reuses what the one before left.
void compareEngines(const std::string& pair) {
    const size_t eq = pair.find('=');
    std::unique_ptr<PairHMM::Engine> vec(createPairHMMEngine(pair.substr(0, eq).c_str()));
    std::unique_ptr<PairHMM::Engine> scalar(createPairHMMEngine(pair.substr(eq + 1).c_str()));
    std::mt19937 rng(17);
    auto bases = [&](int len) {
        std::string b(size_t(len), 'A');
        for (char& c : b) c = "ACGTACGTACGTACGTN"[rng() % 17];
        return b;
    };
    const std::string hap = bases(200);
    std::vector<std::string> haps{hap};
    for (int at : {3, 15, 16, 17, 33, 90, 150, 199}) {
        std::string h = hap;
        h[size_t(at)] = h[size_t(at)] == 'C' ? 'G' : 'C';
        haps.push_back(h);
        haps.push_back(h.substr(0, size_t(at) + 20));
        haps.push_back(h.substr(0, 40) + h);
    }
    const unsigned csr = _mm_getcsr();
    for (int n : {1, 8, 9, 16, 17, 31, 64, 150}) {
        std::string r = hap.substr(20, size_t(n));
        if (n > 4) r[size_t(n) / 3] = 'T';
        for (PairHMM::Engine* e : {vec.get(), scalar.get()}) {
            e->resize(n, 260, n);
            for (int k = 0; k < n; ++k)
                e->setReadPosition(n, k, uint8_t(10 + k % 31), uint8_t(40 + k % 5), 45, 10);
        }
        for (size_t k = 0; k < haps.size(); ++k) {
            const std::string& h = haps[k];
            const double v = vec->compute(n, r.data(), int(h.size()), h.data(), false);
            // The scalar engine in the vector kernels' flush-to-zero mode.
            _mm_setcsr(csr | 0x8000);
            const double s = scalar->compute(n, r.data(), int(h.size()), h.data(), false);
            _mm_setcsr(csr);
            const bool ok = v == s || std::fabs(v - s) <= 1e-5 * std::fabs(s);
            if (!ok) {
                std::printf("%s differ read %d haplotype %zu: %.17g %.17g\n", pair.c_str(), n, k, v,
                            s);
                return;
            }
        }
    }
    std::printf("%s agree\n", pair.c_str());
}

const char* stripPathName() {
    switch (pairhmm_detail::hrStripPath()) {
        case pairhmm_detail::HRStripPath::avx512:
            return "avx512";
        case pairhmm_detail::HRStripPath::avx2:
            return "avx2";
        case pairhmm_detail::HRStripPath::none:
            break;
    }
    return "none";
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("default %s\n", defaultPairHMMEngineName(cpuFeatures()));
    std::printf("strip %s\n", stripPathName());
    try {
        selectPairHMMEngines();
        std::printf("select ok %s\n", threadPairHMMDoubleEngine() ? "twin" : "no-twin");
    } catch (const std::exception& e) {
        std::printf("select error %s\n", e.what());
    }
    for (int a = 1; a < argc; ++a) {
        try {
            if (std::string(argv[a]).find('=') != std::string::npos) {
                compareEngines(argv[a]);
                continue;
            }
            std::unique_ptr<PairHMM::Engine> engine(createPairHMMEngine(argv[a]));
            std::printf("%s ok\n", argv[a]);
        } catch (const std::exception& e) {
            std::printf("%s error %s\n", argv[a], e.what());
        }
    }
    return 0;
}
