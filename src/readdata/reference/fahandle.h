// Random access to the bases of a FASTA reference through its .fai index.
// The handle that loads the index owns it; per-thread copies share it
// read-only and each read the file through their own stream. Also the check
// of a VCF's contigs against the reference.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/contig.h"

namespace plx {

class IOHandle;

// One row of a .fai index.
struct FaiEntry {
    int32_t index = 0;  // row number: the contig's order in the reference
    uint32_t length = 0;
    uint32_t basesPerLine = 0;
    uint32_t bytesPerLine = 0;  // line terminator included (2 more for CR-LF)
    uint64_t offset = 0;        // file offset of the contig's first base
};

// A loaded .fai index; immutable once loaded.
struct FaiIndex {
    std::vector<std::string> names;  // in row order
    std::map<std::string, FaiEntry, std::less<>> entries;
};

// Appends the rows of faiPath to index. The first malformed or duplicate
// row stops the reading. 0, or -1 after printing the reason.
int loadFaiIndex(FaiIndex& index, const char* faiPath);

// Writes one row per entry, in name order. 0, or -1 after printing the
// reason.
int writeFaiIndex(const FaiIndex& index, const char* path);

class FAHandle {
  public:
    // Opens the FASTA, checks what precedes its first record and loads the
    // index beside it (path.fai, else path with its extension replaced by
    // .fai). Throws std::invalid_argument on any failure, including a
    // compressed FASTA.
    explicit FAHandle(const char* path);
    // The copy for another thread: shares the index, reads through a clone
    // of the other's stream. Destroy copies before the handle that loaded
    // the index.
    FAHandle(const FAHandle& other);
    FAHandle& operator=(const FAHandle&) = delete;
    ~FAHandle();

    // Copies the bases [beg, min(end, length)) of contig into buf, upper-
    // cased, without a terminating NUL. Returns the number stored, 0 for an
    // empty range, -1 for an unknown contig. A seek, read or truncation
    // failure throws std::runtime_error naming the file: bases missing from
    // the reference must end the run, not shorten its outputs. So do bytes
    // that show the index does not fit the file (naming the contig too): a
    // line end or '>' among the bases, a base where a line end belongs, or
    // (for a fetch from the contig's start) an offset not right after a line
    // end. The handle stays usable after a failure.
    int fetch(const char* contig, Locus beg, Locus end, char* buf);

    // Appends each contig of the index, in row order, whose name is not yet
    // a key of indexOf; indexOf maps it to its position in contigs.
    void getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& indexOf) const;

    bool isClone() const { return !ownedIndex; }

    const std::string path;
    const FaiIndex* index = nullptr;  // shared by every copy; set once

  private:
    static constexpr size_t kChunkSize = 4096;

    std::unique_ptr<FaiIndex> ownedIndex;  // null in copies
    std::unique_ptr<IOHandle> handle;
    char scratch[kChunkSize];
};

// True without a reference; otherwise opens path through a temporary cache
// (its errors propagate) and checks its contig lines against the reference.
bool checkVcfContigs(FAHandle* reference, const char* path, bool reportMissing);
// As checkVcfContigs without reportMissing, but false also when a contig that
// holds records is not in the reference: for a file whose every record the
// algo must read.
bool checkVcfRecordContigs(FAHandle* reference, const char* path);

}  // namespace plx
