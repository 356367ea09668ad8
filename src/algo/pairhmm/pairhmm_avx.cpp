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
void requireAVX() {
    if (!cpuFeatures().avx)
        throwUntranslated<std::runtime_error>("AVX instructions are not supported");
}
}  // namespace

template <typename T>
EngineHRAVX<T>::EngineHRAVX() {
    requireAVX();
}

template <typename T>
EngineRHAVX<T>::EngineRHAVX() {
    requireAVX();
}

// Reads longer than the 8 lanes of the AVX kernels take the AVX-512 path
// where there is one; shorter reads keep the kernels that equal the scalar
// engine exactly.
template <>
double EngineHRAVX<float>::compute(int readLen, const char* readBases, int hapLen,
                                   const char* hapBases, bool debug) {
    FlushToZeroScope ftz;
    static const bool wide = pairhmm_detail::hrFloatWideUsable();
    if (wide && readLen > AVXFloat::W)
        return pairhmm_detail::hrFloatWideRun(*this, readLen, readBases, hapLen, hapBases, debug);
    return run(readLen, readBases, hapLen, hapBases, debug, &hrForwardColumns<AVXFloat>,
               &hrBackwardColumns<AVXFloat>);
}

template <>
double EngineHRAVX<double>::compute(int readLen, const char* readBases, int hapLen,
                                    const char* hapBases, bool debug) {
    FlushToZeroScope ftz;
    return run(readLen, readBases, hapLen, hapBases, debug, &hrForwardColumns<AVXDouble>,
               &hrBackwardColumns<AVXDouble>);
}

template <>
double EngineRHAVX<float>::compute(int readLen, const char* readBases, int hapLen,
                                   const char* hapBases, bool debug) {
    FlushToZeroScope ftz;
    return run(readLen, readBases, hapLen, hapBases, debug, &rhForwardRow<AVXFloat>,
               &rhBackwardRow<AVXFloat>);
}

template <>
double EngineRHAVX<double>::compute(int readLen, const char* readBases, int hapLen,
                                    const char* hapBases, bool debug) {
    FlushToZeroScope ftz;
    return run(readLen, readBases, hapLen, hapBases, debug, &rhForwardRow<AVXDouble>,
               &rhBackwardRow<AVXDouble>);
}

template class EngineHRAVX<float>;
template class EngineHRAVX<double>;
template class EngineRHAVX<float>;
template class EngineRHAVX<double>;

}  // namespace plx
