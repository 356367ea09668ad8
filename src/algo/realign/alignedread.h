// One read carried through indel realignment: its soft clips and mismatch
// scores, the new start and CIGAR it gets on the chosen consensus, whether
// that placement is accepted, and the rewritten record (OC, OP, NM; MD
// dropped). Also the realigner's debug text forms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/bam/cigar.h"

namespace plx {

class Read;
struct Consensus;

class AlignedRead {
  public:
    AlignedRead(Read* read, int32_t lead, int32_t trail);
    virtual ~AlignedRead();
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;

    // Bases of the read without its soft-clipped ends.
    int32_t clippedLength() const;
    // newCigar := the read's CIGAR between its leading and trailing clips.
    void stripClips();
    // newCigar := cigar inside the read's own clip elements.
    void setCigarKeepingClips(const Cigar& cigar);
    // New start and CIGAR for clipped bases lying at index of c's text;
    // false (nothing changed) for a consensus CIGAR of another shape.
    bool placeOnConsensus(const Consensus& c, int32_t leftMostIndex, int32_t index);
    // Whether the new alignment is taken: a changed CIGAR moved at most
    // maxMove bases. Frees a record built before.
    bool commit(int32_t maxMove);
    void computeEditDistance(const std::string& reference, int32_t leftMostIndex);
    // The realigned record, built once; with detach the caller owns it.
    BamRecord* buildRecord(bool detach);

    Read* read;                 // the read cache's
    int32_t lead;               // leading soft-clip bases
    int32_t trail;              // trailing soft-clip bases
    OwnedBamRecord record;      // once built
    int32_t editDistance = 0;   // NM of the new alignment
    int32_t ns = -1;            // new 0-based start; -1 unchanged
    Cigar newCigar;             // empty: unchanged
    int32_t realignedMappingQual;
    int32_t mismatchScore = 0;  // clipped bases at the read's position
    int32_t alignedScore = 0;   // aligned blocks as the CIGAR places them
    // The clipped bases as base codes and their qualities, taken once so
    // that scoring tasks on other threads only read them.
    std::vector<uint8_t> clippedCodes;
    const uint8_t* clippedQuals = nullptr;
};

// "*" for no elements, else "%d%c" per element; no newline.
void printCigar(FILE* file, int count, const uint32_t* elements);
inline void printCigar(FILE* file, const Cigar& cigar) {
    printCigar(file, int(cigar.size()), cigar.data());
}
// SAM-like one-line dumps of the realigner's traces; only dumpAlignedRead
// ends its line.
void dumpBamRecord(FILE* file, const BamRecord* record, bool withTags);
void dumpAlignedRead(FILE* file, const AlignedRead& read);
void printConsensus(FILE* file, const Consensus& c);

}  // namespace plx
