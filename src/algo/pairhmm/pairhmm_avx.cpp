// The AVX engines.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <type_traits>

#include "base/cpuid.h"
#include "base/errorformat.h"

#define PLX_PHMM_AVX
#define PLX_PHMM_TARGET __attribute__((target("avx")))
#include "algo/pairhmm/pairhmm_simd.h"

namespace plx {

namespace {
// Called from the constructors, so an engine cannot be constructed on a processor without AVX and
// compute need not test again.
void requireAVX() {
    if (!cpuFeatures().avx)
        throwUntranslated<std::runtime_error>("AVX instructions are not supported");
}
}  // namespace

template <typename T>
EngineHRAVX<T>::EngineHRAVX() {
    requireAVX();
}

// The float engine also sizes the two row layouts of its strip paths. Clearing arraysStale_ keeps
// a later compute from copying back rows set before the resize.
template <typename T>
void EngineHRAVX<T>::resize(int maxReadLen, int maxHapLen, int scratchBytes) {
    EngineHR<T>::resize(maxReadLen, maxHapLen, scratchBytes);
    if constexpr (std::is_same_v<T, float>) {
        pairhmm_detail::resizeParityRows(parityRows_, maxReadLen);
        pairhmm_detail::resizePaddedRows(paddedRows_, maxReadLen);
        arraysStale_ = false;
    }
}

template <typename T>
void EngineHRAVX<T>::setReadPosition(int readLen, int k, uint8_t baseQual, uint8_t insGOP,
                                     uint8_t delGOP, uint8_t gcp) {
    EngineHR<T>::setReadPosition(readLen, k, baseQual, insGOP, delGOP, gcp);
    if constexpr (std::is_same_v<T, float>) {
        // The engine's arrays now hold the newest values, so both copies are marked outdated and
        // compute has nothing to copy back.
        parityRows_.current = false;
        paddedRows_.valuesCurrent = paddedRows_.basesCurrent = false;
        arraysStale_ = false;
    }
}

// Stores a read where the expected compute path will look for it. With 8 lanes, a float read of 8
// bases goes to the engine's arrays, while one of 9 goes only to the padded rows if the AVX-512
// path is chosen. An empty float read changes nothing.
template <typename T>
void EngineHRAVX<T>::setReadPositions(int readLen, const uint8_t* baseQuals, const uint8_t* insGOPs,
                                      const uint8_t* delGOPs, uint8_t gcp) {
    if constexpr (std::is_same_v<T, float>) {
        if (readLen <= 0) return;
        parityRows_.current = false;
        paddedRows_.basesCurrent = false;
        // A read for the AVX-512 strips sets their padded rows alone.
        arraysStale_ = readLen > AVXFloat::W &&
                       pairhmm_detail::hrStripPath() == pairhmm_detail::HRStripPath::avx512;
        if (arraysStale_) {
            pairhmm_detail::setPaddedRows(paddedRows_, readLen, baseQuals, insGOPs, delGOPs, gcp);
            // This branch returns before the base class's setReadPositions, so the read is started
            // here.
            this->startRead(readLen);
            return;
        }
        paddedRows_.valuesCurrent = false;
    }
    EngineHR<T>::setReadPositions(readLen, baseQuals, insGOPs, delGOPs, gcp);
}

template <typename T>
EngineRHAVX<T>::EngineRHAVX() {
    requireAVX();
}

namespace pairhmm_detail {

namespace {
// Starts at the widest path, which means no limit.
std::atomic<HRStripPath> stripLimit{HRStripPath::avx512};
}  // namespace

// Processor support is tested once, on the first call, but the limit is read every time, so a
// change takes effect on the next call. A limit of avx2 on an AVX-512 processor gives avx2 if that
// is usable, else none. The comparison relies on the enumerators being ordered from none to
// avx512.
HRStripPath hrStripPath() {
    static const bool wide = hrFloatWideUsable(), avx2 = hrFloatAVX2Usable();
    const HRStripPath limit = stripLimit.load(std::memory_order_relaxed);
    if (wide && limit == HRStripPath::avx512) return HRStripPath::avx512;
    if (avx2 && limit >= HRStripPath::avx2) return HRStripPath::avx2;
    return HRStripPath::none;
}

void limitHRStripPath(HRStripPath most) {
    // Relaxed order is enough because no other data is published through this value.
    stripLimit.store(most, std::memory_order_relaxed);
}

}  // namespace pairhmm_detail

// Reads longer than the 8 lanes of the AVX kernels take a strip path where
// there is one; shorter reads keep the kernels that equal the scalar engine
// exactly.
template <>
double EngineHRAVX<float>::compute(int readLen, const char* readBases, int hapLen,
                                   const char* hapBases, bool debug) {
    using namespace pairhmm_detail;
    FlushToZeroScope ftz;
    const HRStripPath path = readLen > AVXFloat::W ? hrStripPath() : HRStripPath::none;
    // A read set up for the AVX-512 strips has its values in their rows
    // only; the other paths read the engine's arrays.
    if (path != HRStripPath::avx512 && arraysStale_) {
        // The path is chosen again here, so it can differ from the one setReadPositions saw if the
        // limit was lowered in between. The values are then copied back once, and later haplotypes
        // of the read find the arrays filled.
        copyPaddedRowsToEngine(paddedRows_, *this);
        arraysStale_ = false;
    }
    switch (path) {
        case HRStripPath::avx512:
            return hrFloatWideRun(*this, paddedRows_, readLen, readBases, hapLen, hapBases, debug);
        case HRStripPath::avx2:
            return hrFloatAVX2Run(*this, parityRows_, readLen, readBases, hapLen, hapBases, debug);
        case HRStripPath::none:
            break;
    }
    // Reached by reads of at most 8 bases and by longer ones when no strip path is available.
    return run(readLen, readBases, hapLen, hapBases, debug, &hrForwardColumns<AVXFloat>,
               &hrBackwardColumns<AVXFloat>);
}

// Needs no stale check: the double engine never sets arraysStale_, and its values are in the
// engine's arrays.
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

// The member templates are defined in this source file, so these instantiations provide them to
// other files. They must follow the compute specializations, which have to be declared before
// anything instantiates them.
template class EngineHRAVX<float>;
template class EngineHRAVX<double>;
template class EngineRHAVX<float>;
template class EngineRHAVX<double>;

}  // namespace plx
