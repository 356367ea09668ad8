// Mate information for duplicate marking: what the score file says about the
// mates of the current window's reads whose mates lie outside it. Loading
// throws the score file's format errors (std::runtime_error); a mate that is
// not held is no error, the lookup returns null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plx {

class Read;
struct VCFRecordView;

// What a lookup returns: the facts of a read's mate.
struct MateInfoRecord {
    int32_t alignEnd = 0;      // 0-based, exclusive
    int32_t unclippedPos = 0;  // unclipped 5' position, 0-based
    int32_t flagWord = 0;      // (extended flags << 16) | SAM flag
    int32_t score = 0;         // duplicate score
    int32_t ordinal = 0;       // the writer's ordinal
};

class MateInfoBase {
  public:
    virtual ~MateInfoBase() = default;
    // The record of read's mate, or null; valid until the next load.
    virtual const MateInfoRecord* lookup(const Read* read) const = 0;
};

// The key of a name with a pair bit: (h << 1) | bit, h = h * 131 + c over the
// name's bytes as signed chars, in 32-bit wrapping arithmetic.
int32_t mateInfoKey(const char* name, size_t length, uint32_t bit);

// The records of one window, loaded from score-file lines.
class MateInfoByVcf : public MateInfoBase {
  public:
    MateInfoByVcf() = default;
    MateInfoByVcf(const MateInfoByVcf&) = delete;
    MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;
    ~MateInfoByVcf() override;

    // Replaces the content by the lines of records (the score-file lines
    // overlapping the window, in reader order). Of lines with the same
    // position, key and name the first is kept. Throws the score file's
    // format errors followed by " (file, line at CHROM:POS)"; what was
    // loaded before the failing line stays. sources, when given, say which
    // file each record came from: the records before sources[k].end and
    // after the previous entry's end were read from sources[k].path.
    struct Source {
        size_t end;
        const char* path;
    };
    void load(const std::vector<const VCFRecordView*>& records,
              const std::vector<Source>& sources = {});
    // The line filed at read's position under read's name with bit 1 when
    // the read is first in pair (0x40): the line of its mate.
    const MateInfoRecord* lookup(const Read* read) const override;

    size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        uint32_t pos;
        int32_t key;
        const char* name;  // NUL-terminated, in the name store
        MateInfoRecord record;
    };

    // Copies a name into the store: 1 MiB blocks, emptied all at once by
    // load and kept for the next one (a load per step would otherwise
    // allocate afresh at every step).
    const char* storeName(const char* name, size_t length);

    std::vector<Entry> entries_;  // ordered by position, key, name
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<size_t> blockSizes_;
    size_t block_ = 0;      // the block being filled
    size_t blockUsed_ = 0;  // in blocks_[block_]
};

}  // namespace plx
