// Base alignment quality for recalibration counting: a banded glocal pair-HMM
// (the read end to end, the reference window locally) that gives each read
// base its most probable aligned position and the Phred-scaled probability
// that it is wrong, and the spreading of a read's error events over the
// blocks of bases whose alignment is uncertain. Throws only std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plx {

// Normalised alignment operation codes of a read part, as counting hands
// them in (an array of codes and one of lengths).
enum BAQOp : int32_t {
    kBAQOpRefGap = -1,  // a gap in the reference between two aligned blocks
    kBAQOpAligned = 1,  // M, = and X
    kBAQOpInsertion = 2,
    kBAQOpDeletion = 4,
    kBAQOpSoftClip = 16,
};

class BaseAlignQuality {
  public:
    static constexpr double kGapOpen = 1e-4;  // Phred 40
    static constexpr double kGapExtend = 0.1;
    static constexpr int kBandWidth = 7;
    static constexpr int kMinBaseQuality = 4;
    static constexpr double kInsertionEmission = 0.25;
    // Qualities above it are read as it in the emission table.
    static constexpr int kMaxEmissionQuality = 93;

    BaseAlignQuality();
    // A copy takes the parameters; its work buffers start empty.
    BaseAlignQuality(const BaseAlignQuality& other);
    BaseAlignQuality& operator=(const BaseAlignQuality& other);
    ~BaseAlignQuality();

    // Aligns query[0, lq) with qualities qual against ref[0, lr) and writes
    // per query base its state code ((reference offset) * 4 + 0 for a match,
    // + 1 for an insertion; -1 when no state has any probability) and its
    // BAQ (4..100, or 99 for a value above 100). Bases are letters; anything
    // but A, C, G, T in either case counts as N. lr and lq must be >= 1.
    void computeBaq(const char* ref, int lr, const char* query, int lq, const uint8_t* qual,
                    int32_t* state, uint8_t* baq);

    // The fractional errors of a read part of L bases with qualities quals:
    // ops/lengths (nOps entries, BAQOp codes) are its alignment, starting at
    // reference offset firstAlignedOffset of the window ref[0, lr); the query
    // [queryStart, queryEnd) is the part from its first aligned or inserted
    // base to the end of its last one; events[e] holds the 0/1 flags of event
    // e (0 mismatch, 1 insertion, 2 deletion) per base. Returns true when the
    // read is refused (refusedFlags or windowPastEnd set, an empty or
    // one-base query, an unknown operation); otherwise errors(e) holds L
    // fractional errors per event until the next call.
    bool fractionalErrors(const char* ref, int lr, const char* bases, const uint8_t* quals, int L,
                          const int32_t* ops, const int32_t* lengths, int nOps,
                          int firstAlignedOffset, int queryStart, int queryEnd,
                          const int32_t* const events[3], bool refusedFlags, bool windowPastEnd);
    const double* errors(int event) const { return errors_[event]; }

    // The BAQ of a base whose best state holds `best` of its row's posterior
    // mass `sum`: Phred-scaled, above 100 (a certain base included) 99, at
    // least 4; 4 for a row without mass.
    static uint8_t baqOfPosterior(double best, double sum);

  private:
    // {bases differ, bases equal} per quality 0..93.
    double emission_[kMaxEmissionQuality + 1][2];

    // Reusable work space, 8-byte aligned, grown only.
    template <class T>
    struct Buffer {
        T* p = nullptr;
        size_t capacity = 0;
        T* reserve(size_t n);
        ~Buffer();
    };
    Buffer<double> forward_;   // M and I per band cell, every row
    Buffer<double> backward_;  // M and I per band cell, two rows
    Buffer<double> rowWork_;   // deletion rows of the forward pass, scale factors
    Buffer<uint8_t> refCode_;  // window base codes, 1-based with a pad after
    Buffer<int32_t> state_;    // per read base
    Buffer<uint8_t> baq_;
    Buffer<double> errorSpace_;
    double* errors_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace plx
