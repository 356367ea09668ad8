// The pair-HMM engines: two storage layouts (HR haplotype-major, worked
// column by column; RH read-major, worked row by row) in float and double,
// scalar and vectorised, and the per-thread choice among them.
//
// Probabilities are scaled by S = 2^120 so that float cells stay in range.
// Every start and end state is worth S/H (H the largest haplotype the grids
// hold); the result corrects this to S/L for the haplotype scored.
// Between compute calls of one read the engine keeps the forward columns of
// the previous haplotype's prefix and the backward columns of its suffix:
// a haplotype sharing either reuses them.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/pairhmm/pairhmm.h"

namespace plx {

namespace pairhmm_detail {

// S, S/H and log10(S) in one precision (log10 of S taken in that precision).
template <typename T>
struct Scale {
    static const T value;
    static const T log10Value;
};
template <>
const float Scale<float>::value;
template <>
const float Scale<float>::log10Value;
template <>
const double Scale<double>::value;
template <>
const double Scale<double>::log10Value;

// Split of one compute call: b forward columns and s backward suffix columns
// reused, forward columns b+1..f and suffix columns s+1..e computed.
struct Split {
    int b, s, f, e;
};

// What both engine layouts keep: the six (maxReadLen+1) x (maxHapLen+1) grids
// of forward and backward cells, then per-position arrays, in one 16-byte
// aligned block, and the reuse state of the previous compute call.
template <typename T>
class EngineGrids : public PairHMM::Engine {
  protected:
    // Sizes everything for reads up to maxReadLen and haplotypes up to
    // maxHapLen, with perPosition arrays of maxReadLen values after the
    // grids (pm and px are the first two); returns the third array.
    T* layoutGrids(int maxReadLen, int maxHapLen, int scratchBytes, int perPosition);

  public:
    std::vector<unsigned char> storage_;
    int R_ = 0, H_ = 0;
    int forwardValid_ = 0, backwardValid_ = 0, prevLen_ = 0;
    const char* prevHap_ = nullptr;
    T *fm_ = nullptr, *fx_ = nullptr, *fy_ = nullptr;
    T *bm_ = nullptr, *bx_ = nullptr, *by_ = nullptr;
    T *pm_ = nullptr, *px_ = nullptr;
};

extern template class EngineGrids<float>;
extern template class EngineGrids<double>;

}  // namespace pairhmm_detail

template <typename T>
class EngineHR : public pairhmm_detail::EngineGrids<T> {
  public:
    void resize(int maxReadLen, int maxHapLen, int scratchBytes) override;
    void setReadPosition(int readLen, int k, uint8_t baseQual, uint8_t insGOP, uint8_t delGOP,
                         uint8_t gcp) override;
    void setReadPositions(int readLen, const uint8_t* baseQuals, const uint8_t* insGOPs,
                          const uint8_t* delGOPs, uint8_t gcp) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                   bool debug) override;

  protected:
    // Forward columns [from, to], each from the one before (recording
    // fx(n, j-1)); backward suffix columns [from, to], each from c - 1.
    using Columns = void (*)(EngineHR&, int n, const char* r, const char* h, int L, int from,
                             int to);
    double run(int n, const char* r, int L, const char* h, bool debug, Columns forward,
               Columns backward);

  public:
    // A read's set-up besides its per-position values: column 0 of the
    // backward grids and of the forward insertion columns, and no haplotype
    // to reuse.
    void startRead(int readLen);
    // Sets the backward end row (row n of bm, read by the column kernels as
    // bm(n, c - 1)) across every column unless it holds already. The strip
    // kernels never read it.
    void writeEndRow(int n);

    // Kernels: the scalar ones, and the vectorised ones defined with their
    // instruction sets.
    static void forwardColumns(EngineHR&, int n, const char* r, const char* h, int L, int from,
                               int to);
    static void backwardColumns(EngineHR&, int n, const char* r, const char* h, int L, int from,
                                int to);

    T* fmAt(int i, int j) { return fm_ + size_t(j) * (R_ + 1) + i; }
    T* fyAt(int i, int j) { return fy_ + size_t(j) * (R_ + 1) + i; }
    T* bmAt(int i, int c) { return bm_ + size_t(c) * (R_ + 1) + i; }
    T* byAt(int i, int c) { return by_ + size_t(c) * (R_ + 1) + i; }

    // Grids column by column; fx_[j] holds fx(n, j).
    using Grids = pairhmm_detail::EngineGrids<T>;
    using Grids::storage_, Grids::R_, Grids::H_, Grids::forwardValid_, Grids::backwardValid_,
        Grids::prevLen_, Grids::prevHap_, Grids::fm_, Grids::fx_, Grids::fy_, Grids::bm_,
        Grids::bx_, Grids::by_, Grids::pm_, Grids::px_, Grids::scratch_;
    T *mm_ = nullptr, *im_ = nullptr, *mx_ = nullptr, *xx_ = nullptr, *my_ = nullptr,
      *yy_ = nullptr;
    // The read length whose end row bm holds across every column; -1 none.
    // Computes write rows 0..n-1 only, so it holds for the next read of the
    // same length.
    int endRow_ = -1;
    // Suffix column 0 of bm and by holds the read's: it depends on the read
    // only, and no compute writes column 0 otherwise.
    bool columnZeroSet_ = false;
};

template <typename T>
class EngineRH : public pairhmm_detail::EngineGrids<T> {
  public:
    void resize(int maxReadLen, int maxHapLen, int scratchBytes) override;
    void setReadPosition(int readLen, int k, uint8_t baseQual, uint8_t insGOP, uint8_t delGOP,
                         uint8_t gcp) override;
    void setReadPositions(int readLen, const uint8_t* baseQuals, const uint8_t* insGOPs,
                          const uint8_t* delGOPs, uint8_t gcp) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                   bool debug) override;

  protected:
    // Forward row i over columns [from, to]; backward row i (n-1..0) over
    // suffix columns [from, to].
    using ForwardRow = void (*)(EngineRH&, int n, const char* r, const char* h, int i, int from,
                                int to);
    using BackwardRow = void (*)(EngineRH&, int n, const char* r, const char* h, int L, int i,
                                 int from, int to);
    double run(int n, const char* r, int L, const char* h, bool debug, ForwardRow forward,
               BackwardRow backward);

  public:
    static void forwardRow(EngineRH&, int n, const char* r, const char* h, int i, int from, int to);
    static void backwardRow(EngineRH&, int n, const char* r, const char* h, int L, int i, int from,
                            int to);

    // Forward cell (i, j); backward cell (i, suffix c) of a read of n bases.
    size_t fwd(int i, int j) const { return size_t(i) * (H_ + 1) + j; }
    size_t bwd(int n, int i, int c) const { return size_t(n - i) * (H_ + 1) + c; }

    // Grids row by row; fx_ and bx_ row 0: the rolling insertion rows.
    using Grids = pairhmm_detail::EngineGrids<T>;
    using Grids::storage_, Grids::R_, Grids::H_, Grids::forwardValid_, Grids::backwardValid_,
        Grids::prevLen_, Grids::prevHap_, Grids::fm_, Grids::fx_, Grids::fy_, Grids::bm_,
        Grids::bx_, Grids::by_, Grids::pm_, Grids::px_, Grids::scratch_;
    T* trans_ = nullptr;  // per position: mm, im, mx, xx, my, yy
};

extern template class EngineHR<float>;
extern template class EngineHR<double>;
extern template class EngineRH<float>;
extern template class EngineRH<double>;

namespace pairhmm_detail {
// The anti-diagonal strip paths of `EngineHRAVX<float>` for reads longer
// than its 8 lanes: AVX-512 (pairhmm_avx512.cpp) and AVX2 with FMA
// (pairhmm_avx2.cpp); each says whether this processor and its operating
// system run it, and does one compute on it. Both give the same values.
bool hrFloatWideUsable();
bool hrFloatAVX2Usable();

// The read as the AVX2 strips load it: each per-position value split into
// its even and its odd positions, so that a vector holds every other row of
// a strip step, and padded with values that keep the cells above and below
// the read at their edge values, so that no step needs masks; and the
// read's bases with room around them. Made from the engine's arrays at the
// first compute of a read on the AVX2 path.
struct ParityRows {
    std::vector<float> values;
    std::vector<char> bases;
    std::vector<int32_t> codes;  // the read's base codes, laid out as one array
    int half = 0;                // floats per array of one parity
    bool current = false;        // values hold the engine's read
};
void resizeParityRows(ParityRows& rows, int maxReadLen);
double hrFloatAVX2Run(EngineHR<float>& g, ParityRows& rows, int n, const char* r, int L,
                      const char* h, bool debug);

// The read as the AVX-512 strips load it: padded as ParityRows, without the
// parity split (a step's 16 rows are 16 consecutive positions), and its
// bases and their match codes with room around them. The values are set
// with the read where it will take the AVX-512 path (the engine's arrays
// then made from them only if another path runs), else made from the
// engine's arrays at its first compute on that path; the bases at the
// read's first compute on that path.
struct PaddedRows {
    std::vector<float> values;
    std::vector<char> bases;
    std::vector<uint8_t> codes;
    int stride = 0;              // floats from one array to the next
    int length = 0;              // the read's positions in values
    bool coded = false;          // every read byte has a code
    bool constantGap = false;    // im, xx and yy the same at every position
    bool valuesCurrent = false;  // values hold the engine's read
    bool basesCurrent = false;   // bases and codes hold the read's
};
void resizePaddedRows(PaddedRows& rows, int maxReadLen);
// The read's values straight into the padded rows, as setReadPositions
// computes them.
void setPaddedRows(PaddedRows& rows, int readLen, const uint8_t* baseQuals, const uint8_t* insGOPs,
                   const uint8_t* delGOPs, uint8_t gcp);
// The engine's per-position arrays from the padded rows.
void copyPaddedRowsToEngine(const PaddedRows& rows, EngineHR<float>& g);
double hrFloatWideRun(EngineHR<float>& g, PaddedRows& rows, int n, const char* r, int L,
                      const char* h, bool debug);

enum class HRStripPath { none, avx2, avx512 };
// The strip path `EngineHRAVX<float>` takes: the best this processor runs,
// at most the limit.
HRStripPath hrStripPath();
// Caps the strip path for the whole process (benches and tests compare the
// paths on one processor); HRStripPath::avx512 lifts the cap.
void limitHRStripPath(HRStripPath most);
}  // namespace pairhmm_detail

// Vectorised engines: same storage and per-position values as their base,
// own compute. Constructors throw std::runtime_error when the processor
// cannot run them, and switch the calling thread to flush-to-zero.
template <typename T>
class EngineHRSSE : public EngineHR<T> {
  public:
    EngineHRSSE();
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                   bool debug) override;
};
template <typename T>
class EngineRHSSE : public EngineRH<T> {
  public:
    EngineRHSSE();
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                   bool debug) override;
};
template <typename T>
class EngineHRAVX : public EngineHR<T> {
  public:
    EngineHRAVX();
    void resize(int maxReadLen, int maxHapLen, int scratchBytes) override;
    void setReadPosition(int readLen, int k, uint8_t baseQual, uint8_t insGOP, uint8_t delGOP,
                         uint8_t gcp) override;
    void setReadPositions(int readLen, const uint8_t* baseQuals, const uint8_t* insGOPs,
                          const uint8_t* delGOPs, uint8_t gcp) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                   bool debug) override;

  private:
    pairhmm_detail::ParityRows parityRows_;  // float only
    pairhmm_detail::PaddedRows paddedRows_;  // float only
    bool arraysStale_ = false;               // the read's values are in paddedRows_ only
};
template <typename T>
class EngineRHAVX : public EngineRH<T> {
  public:
    EngineRHAVX();
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                   bool debug) override;
};

// A new engine for one of the twelve names ("frh", "dhravx", ...).
PairHMM::Engine* createPairHMMEngine(const char* name);
struct CPUFeatures;
// The engine name a processor supports best: "fhravx", "frhsse" or "frh".
const char* defaultPairHMMEngineName(const CPUFeatures& cpu);
// Fills the calling thread's engines (from `phmm`, else the processor) when
// it has none yet.
void selectPairHMMEngines();
// The calling thread's engines; the double one is null for a double primary.
PairHMM::Engine* threadPairHMMEngine();
PairHMM::Engine* threadPairHMMDoubleEngine();

}  // namespace plx
