// The haplotype BAM of the Rivavozeze (bam_output): every called region's
// haplotypes as pseudo-reads and its reads as realigned to their best
// haplotype, each record tagged with its region. Engines write sorted
// temporary BAMs; the algo's writer appends them in shard order, dropping the
// records at a seam that the previous shard wrote. Opening and writing fail as
// the BAM writer does; broken invariants of files this writer made itself are
// assertions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "algo/haplotype/haplotype.h"
#include "algo/vcall/readclip.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/readwriter.h"
#include "readdata/reads/read.h"

namespace plx {

// An assembled haplotype shown as a read "HAPLOTYPE" at the haplotype's
// place, with its CIGAR against the reference. Borrows the haplotype's bases
// and CIGAR: the haplotype must outlive it.
class HapRead : public Read {
  public:
    // prototype (the region's first clipped read) lends contig, input index
    // and read group.
    HapRead(const Haplotype& haplotype, const Read& prototype);
    ~HapRead() override = default;
};

// Mapping quality of a realigned read from its likelihood row: the read's
// own for an excluded read (negative NaN first), 0 for a read no haplotype
// models well (positive NaN first), else round(10 x (best - second best)),
// capped at 255 (also for a single haplotype, whose second best is -inf).
uint8_t hapBamMappingQuality(std::span<const double> row, uint8_t own);

// One called region as the haplotype BAM takes it.
struct HapBamRegion {
    int32_t activeStart = 0;               // the active region's start
    const Haplotype* reference = nullptr;  // names the region: its start and end
    std::span<const Haplotype* const> haplotypes;
    // After realignment: a realigned clip's read is its realigned read.
    std::span<const ReadClip> clips;
    std::span<const int32_t> best;        // per clip; -1 when not realigned
    const double* likelihoods = nullptr;  // clips x haplotypes, row-major
    // The read restricted to its clip, alignment unchanged, for a clip that
    // was not realigned.
    std::function<std::unique_ptr<Read>(const ReadClip&)> restrictToClip;
};

class HapBamWriter {
  public:
    // The algo's writer: owns header (freed with it).
    HapBamWriter(BamHeader* header, std::map<std::string, std::string> options);
    // An engine's writer: shares the algo's header, writes no index and
    // writes its held records at close.
    explicit HapBamWriter(const HapBamWriter& algoWriter);
    HapBamWriter& operator=(const HapBamWriter&) = delete;
    virtual ~HapBamWriter();

    // Opens a BAM on path with the header; the algo's writer also builds its
    // .bai index, both written under parts (base/tempfile.h).
    void open(const std::string& path);
    // Writes and frees, smallest first, every held record positioned below
    // position.
    void flush(int32_t position);
    // Holds an owned record (malloc'ed, data included) until it is written.
    void add(BamRecord* record);
    // The records of one region (nothing when it has no clips): its
    // haplotypes, then its reads, after the records far enough behind it
    // were written.
    void addRegion(const HapBamRegion& region);
    // Finishes the file (and the index of the algo's writer), which the
    // algo's writer then stages for the run's commit.
    void close();
    // Appends the temporary BAM at path to the open output, dropping its
    // leading records of regions the output already holds, then deletes it.
    void merge(const std::string& path);

    bool isOpen() const { return writer != nullptr; }
    size_t heldRecords() const { return heap.size(); }

  private:
    // A new record of read with the region tags; ZR only for readIndex >= 0.
    BamRecord* regionRecord(Read& read, const Haplotype& reference, int32_t haplotype,
                            int32_t readIndex);
    void writeTop();

    std::vector<BamRecord*> heap;  // owned; smallest record on top
    BamHeader* header = nullptr;   // owned unless engineCopy
    std::map<std::string, std::string> options;
    std::unique_ptr<ReadWriter> writer;
    bool engineCopy = false;
    // The algo's output and where it and its .bai are until close stages
    // them; empty when written in place.
    std::string path_;
    std::string indexPath_;
    std::string part_;
    std::string indexPart_;
    int32_t lastContig = -2;
    int32_t lastRegionEnd = 0;
};

}  // namespace plx
