// The AVX engines.
#include <immintrin.h>

#include <algorithm>
#include <stdexcept>

#include "base/cpuid.h"
#include "base/errorformat.h"

#define PLX_PHMM_AVX
#define PLX_PHMM_TARGET __attribute__((target("avx")))
#include "algo/pairhmm/pairhmm_simd.h"

namespace plx {

namespace {
void requireAvx() {
    if (!cpuFeatures().avx) throwUntranslated<std::runtime_error>("AVX instructions are not supported");
}
}  // namespace

template <typename T>
EngineHRAVX<T>::EngineHRAVX() {
    requireAvx();
}

template <typename T>
EngineRHAVX<T>::EngineRHAVX() {
    requireAvx();
}

template <>
double EngineHRAVX<float>::compute(int readLen, const char* readBases, int hapLen,
                                   const char* hapBases, bool debug) {
    FlushToZeroScope ftz;
    return run(readLen, readBases, hapLen, hapBases, debug, &hrForwardColumns<AvxFloat>,
               &hrBackwardColumns<AvxFloat>);
}

template <>
double EngineHRAVX<double>::compute(int readLen, const char* readBases, int hapLen,
                                    const char* hapBases, bool debug) {
    FlushToZeroScope ftz;
    return run(readLen, readBases, hapLen, hapBases, debug, &hrForwardColumns<AvxDouble>,
               &hrBackwardColumns<AvxDouble>);
}

template <>
double EngineRHAVX<float>::compute(int readLen, const char* readBases, int hapLen,
                                   const char* hapBases, bool debug) {
    FlushToZeroScope ftz;
    return run(readLen, readBases, hapLen, hapBases, debug, &rhForwardRow<AvxFloat>,
               &rhBackwardRow<AvxFloat>);
}

template <>
double EngineRHAVX<double>::compute(int readLen, const char* readBases, int hapLen,
                                    const char* hapBases, bool debug) {
    FlushToZeroScope ftz;
    return run(readLen, readBases, hapLen, hapBases, debug, &rhForwardRow<AvxDouble>,
               &rhBackwardRow<AvxDouble>);
}

template class EngineHRAVX<float>;
template class EngineHRAVX<double>;
template class EngineRHAVX<float>;
template class EngineRHAVX<double>;

}  // namespace plx
