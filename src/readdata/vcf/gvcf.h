// gVCF reference blocks: the GQ bands that cut them, the block with its
// one-line "#FGQB" form used inside shard and part files, and the joining of
// blocks across the edges of shards and of the parts of a distributed run,
// which the gVCF writer drives. The line codec reports through its results;
// joining throws std::runtime_error naming the writer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/io/iohandle.h"
#include "readdata/vcf/genomeindex.h"

namespace plx {

// ---- GQ bands ----

// "low-high/step,..." into ascending bounds ending with INT32_MAX; a null
// text gives that bound alone. False on a bad list.
bool parseGQBands(std::vector<int32_t>& bands, const char* text);
// The band [low, high) of the bounds that holds gq; the lowest band starts
// at 0.
void findGQBand(const std::vector<int32_t>& bounds, int32_t gq, int32_t& low, int32_t& high);

// ---- blocks ----

// One gVCF reference block: a run of positions whose GQ lies in
// [bandLow, bandHigh). A block whose start lies after its end is a boundary
// mark between shards. VCFRecord::fromGQBlock gives its record form.
struct GQBlock {
    int32_t bandLow = -1;
    int32_t bandHigh = -1;
    uint32_t start = 0;
    uint32_t end = 0;
    std::vector<int32_t> minPL;  // per genotype, the smallest PL seen
    std::vector<int32_t> gq;     // one per position from start
    std::vector<int32_t> dp;
    std::vector<char> bases;

    // Bands -1, start = end = p, lists emptied.
    void reset(uint32_t p);
    void swap(GQBlock& other);
    // One "#FGQB" line; true when the handle reports no error afterwards.
    bool write(IOHandle* handle, const char* contig) const;
    // Reads a "#FGQB" line at the handle's position. No such line: true with
    // the block reset at its end, an empty contig and the handle unmoved.
    // False for a malformed line.
    bool read(IOHandle* handle, char* contig, int contigSize);
};

// Joins or cuts two neighbouring blocks, b1 the earlier. Throws
// std::runtime_error when a join would mix blocks of different ploidy.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);

// Whether a line (or its start) is a "#FGQB" line rather than a header line.
bool isGQBlockLine(std::string_view line);

// The "#FGQB" field codecs. ch is the one-byte look-ahead (0: none read yet,
// -1: end of input).
int readSignedInt(IOHandle* handle, int& ch);
void writeRunList(IOHandle* handle, const std::vector<int>& list);
// The list has its final size; false when the runs do not fill it exactly.
bool readRunList(IOHandle* handle, std::vector<int>& list);

// ---- the edges of a partial file ----

// One piece of a contig's stretch of a partial gVCF, in file order: an
// edge line (a block cut at a shard range's end, the only block of a
// contig, or a mark of where the run's calls stopped), or a run of records
// between two.
struct GvcfEdgeItem {
    bool edge = false;
    GQBlock block;       // the edge line's
    uint32_t start = 0;  // records: the first one's start
    uint32_t end = 0;    // records: the furthest end

    // Where the item ends: a mark's furthest point, a block's or records' end.
    uint32_t reach() const { return edge ? std::max(block.start, block.end) : end; }
    // An edge line that holds positions of a block.
    bool holdsBlock() const { return edge && block.start < block.end; }
};

// The data line that a gVCF writer prints for a finished block of sample's,
// without its line end.
std::string gqBlockRecordLine(GQBlock block, const std::string& contig, const std::string& sample);

// ---- joining at shard and part edges ----

// How the writer prints a finished block, which it then resets at its end.
// Mode 0: a record; -1: a leading "#FGQB" line, after which the open
// contig's indexed range begins; 1: a trailing "#FGQB" line.
using PrintGQBlock = std::function<void(GQBlock& block, int mode)>;

// The joining of reference blocks across the edges of shards appended in
// genome order. The block that ends the output so far stays pending: the
// next shard's first block may continue it, so a block is printed only once
// nothing can extend it. In a part of a distributed run (whose edge blocks
// stay "#FGQB" lines for a later merge) every contig with records begins
// with a leading line.
class GQBlockJoiner {
  public:
    GQBlockJoiner() { pending_.reset(0); }

    // A contig begins, or the output ends: nothing is pending. partContig: a
    // contig of a part, which owes its leading line.
    void beginContig(bool partContig);
    // The open contig ends: the pending block is printed as a record, or as
    // the leading line its contig still owes.
    void endContig(const PrintGQBlock& print);
    // A part ends: its pending block becomes the part's trailing line.
    void endPart(const PrintGQBlock& print) { print(pending_, 1); }
    // One of a part's ranges ends inside its contig: as at the part's own
    // ends, its pending block becomes a trailing line, and the next range
    // begins with a leading line, so that the merge can join both with the
    // blocks of the files between.
    void endRange(const PrintGQBlock& print) {
        print(pending_, 1);
        needStart_ = true;
    }
    // The next of a part's ranges begins inside its contig, after a stretch
    // the part does not cover: it begins with a leading line.
    void beginRange() { needStart_ = true; }
    bool holdsPositions() const { return pending_.start < pending_.end; }
    // Whether what ends the output so far (a block, or the mark of a
    // variant) reaches past pos.
    bool reachesPast(uint32_t pos) const { return std::max(pending_.start, pending_.end) > pos; }

    // One shard of the open contig: its records lie in ci's range of src,
    // between its first and last blocks. Drops the records at their head
    // that the pending block already covers (ci shrinks to the rest), joins
    // the edge blocks with the pending one and prints what is final. The
    // caller then copies ci's records and calls endShard. name prefixes the
    // errors, source names src in them ("temp file", "partial file <path>").
    void beginShard(GenomeIndex::ContigIndex& ci, GQBlock& first, GQBlock& last, IOHandle* src,
                    const std::string& name, const std::string& source, const PrintGQBlock& print);
    // After the shard's records its last block is the pending one.
    void endShard(GQBlock& last) { pending_.swap(last); }

  private:
    void dropCoveredHead(GenomeIndex::ContigIndex& ci, GQBlock& first, IOHandle* src,
                         const std::string& name, const std::string& source);
    void printFinal(const PrintGQBlock& print);

    GQBlock pending_;
    bool needStart_ = false;
    std::string line_;
};

}  // namespace plx
