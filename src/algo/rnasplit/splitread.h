// RNA reads split at their splice gaps (N) into one record per exon piece,
// and pieces whose end hangs a few mismatching bases over a junction that
// another read jumps clipped back. Pieces keep their read's unclipped start
// and end (soft and hard clips counted) by means of hard clips.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/bam/bamrecord.h"

namespace plx {

class BAMRead;

// Builds the reads of pieces; keeps the reads of dropped pieces and its
// scratch buffers for reuse, so that a step in steady state allocates
// nothing. One per engine.
class PieceMaker {
  public:
    PieceMaker() = default;
    PieceMaker(const PieceMaker&) = delete;
    PieceMaker& operator=(const PieceMaker&) = delete;
    ~PieceMaker();

    // A read like source (name, flag, contigs, mapping quality, mate
    // fields, aux data), at pos with the CIGAR words of cigar and the bases
    // and qualities [queryStart, queryStart + queryLength) of source; in
    // source's read group, input index 0. Throws when the record cannot be
    // built.
    std::unique_ptr<BAMRead> build(BAMRead& source, int64_t pos, const std::vector<uint32_t>& cigar,
                                   int64_t queryStart, int64_t queryLength);
    // Keeps a read no longer needed for a later build.
    void recycle(std::unique_ptr<BAMRead> read);

    std::vector<uint32_t> cigar;  // scratch for the CIGAR under construction

  private:
    BamRecord record_{};
    std::vector<std::unique_ptr<BAMRead>> spare_;
};

// One piece under way: the cached input read itself, or a read made here
// and owned by the piece.
struct ReadPiece {
    BAMRead* read = nullptr;
    int32_t softStart = 0;         // position less the leading soft clip
    int32_t softEnd = 0;           // alignment end plus the trailing soft clip
    int32_t clampStart = 0;        // where the piece is to start after clipping
    int32_t clampEnd = 0;          // where it is to end
    std::unique_ptr<BAMRead> own;  // set when the piece made its read

    bool owned() const { return own != nullptr; }
    // A piece over a cached read.
    void init(BAMRead* cached);
    // A piece over a read made for it.
    void init(std::unique_ptr<BAMRead> made);
    // Narrows the clamp to [low, high), then applies it.
    void clampTo(int32_t low, int32_t high, PieceMaker& maker);
    // Replaces the read by its clipped form when clipping changes it.
    void apply(PieceMaker& maker);
    // The read cut to the clamp, or null when it stays as it is (clamp
    // unchanged or empty, or nothing aligned would remain).
    std::unique_ptr<BAMRead> clip(PieceMaker& maker) const;

  private:
    void setPositions();
};

// The reference range [start, end) of one N operation.
struct Junction {
    int32_t start = 0;
    int32_t end = 0;
    friend bool operator==(const Junction&, const Junction&) = default;
    friend auto operator<=>(const Junction&, const Junction&) = default;
};

// Finds the pieces of a step that overhang a junction recorded in the same
// step and clips their mismatching overhangs. Every junction meets every
// piece exactly once, whichever arrives first.
class OverhangFixer {
  public:
    explicit OverhangFixer(PieceMaker& maker) : maker_(maker) {}

    // Empties junctions and pieces and takes the step's settings and
    // reference bases (upper case) covering [refStart, refEnd).
    void reset(int32_t maxBases, int32_t maxMismatches, const char* reference, int32_t refStart,
               int32_t refEnd);
    // Records [start, end) once; a new junction is checked against every
    // queued piece.
    void addJunction(int32_t start, int32_t end);
    // Checks the piece against the recorded junctions near it, then queues
    // it.
    void addPiece(ReadPiece piece);
    // Clips the piece when it overhangs the junction by at most maxBases
    // (and half its read) and the overhang mismatches the reference.
    void checkOverhang(const Junction& junction, ReadPiece& piece);

    size_t junctionCount() const { return byStart_.size(); }

    int32_t maxBases = 40;
    int32_t maxMismatches = 1;
    const char* reference = nullptr;
    int32_t refStart = 0;
    int32_t refEnd = 0;
    std::vector<ReadPiece> pieces;  // in arrival order

  private:
    PieceMaker& maker_;
    // Sorted by (start, end), and by (end, start): the lookups of a piece
    // by junction start and by junction end.
    std::vector<Junction> byStart_;
    std::vector<Junction> byEnd_;
    std::vector<Junction> near_;  // scratch of addPiece
};

// The read restricted to its CIGAR operations [from, to), with hard clips
// that keep the read's unclipped start and end.
std::unique_ptr<BAMRead> makePiece(BAMRead& read, int from, int to, PieceMaker& maker);

// Splits read at its N operations. Pieces overlapping [winStart, winEnd) go
// to the fixer with the junctions there, or to the end of out without one;
// a read without N is handed on whole.
void splitRead(BAMRead* read, std::vector<ReadPiece>& out, int64_t winStart, int64_t winEnd,
               OverhangFixer* fixer, PieceMaker& maker);

// Whether the CIGAR aligns at least one base (M, = or X).
bool alignsBases(const uint32_t* cigar, int count);

}  // namespace plx
