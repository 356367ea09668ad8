// The SSE4.1 engines.
#include <immintrin.h>

#include <algorithm>
#include <stdexcept>

#include "base/cpuid.h"
#include "base/errorformat.h"

#define PLX_PHMM_TARGET __attribute__((target("sse4.1")))
#include "algo/pairhmm/pairhmm_simd.h"

namespace plx {

namespace {
// Checked at run time, because the target attribute lets this code be built for, and started on, a
// CPU without SSE4.1.
void requireSSE41() {
    if (!cpuFeatures().sse41)
        throwUntranslated<std::runtime_error>("SSE4.1 instructions are not supported");
}
}  // namespace

template <typename T>
EngineHRSSE<T>::EngineHRSSE() {
    // A throw here leaves no engine object, so compute runs without testing the CPU again.
    requireSSE41();
}

template <typename T>
EngineRHSSE<T>::EngineRHSSE() {
    requireSSE41();
}

template <>
double EngineHRSSE<float>::compute(int readLen, const char* readBases, int hapLen,
                                   const char* hapBases, bool debug) {
    // Lives until run has returned or thrown, so it spans both the forward and the backward
    // kernel.
    FlushToZeroScope ftz;
    return run(readLen, readBases, hapLen, hapBases, debug, &hrForwardColumns<SSEFloat>,
               &hrBackwardColumns<SSEFloat>);
}

template <>
double EngineHRSSE<double>::compute(int readLen, const char* readBases, int hapLen,
                                    const char* hapBases, bool debug) {
    FlushToZeroScope ftz;
    return run(readLen, readBases, hapLen, hapBases, debug, &hrForwardColumns<SSEDouble>,
               &hrBackwardColumns<SSEDouble>);
}

template <>
double EngineRHSSE<float>::compute(int readLen, const char* readBases, int hapLen,
                                   const char* hapBases, bool debug) {
    FlushToZeroScope ftz;
    // This engine hands run row kernels, where EngineHRSSE hands it column kernels.
    return run(readLen, readBases, hapLen, hapBases, debug, &rhForwardRow<SSEFloat>,
               &rhBackwardRow<SSEFloat>);
}

template <>
double EngineRHSSE<double>::compute(int readLen, const char* readBases, int hapLen,
                                    const char* hapBases, bool debug) {
    FlushToZeroScope ftz;
    return run(readLen, readBases, hapLen, hapBases, debug, &rhForwardRow<SSEDouble>,
               &rhBackwardRow<SSEDouble>);
}

// The constructor templates are defined only in this source, so other sources link against these
// instantiations.
template class EngineHRSSE<float>;
template class EngineHRSSE<double>;
template class EngineRHSSE<float>;
template class EngineRHSSE<double>;

}  // namespace plx
