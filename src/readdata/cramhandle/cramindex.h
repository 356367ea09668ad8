// The index of a CRAM input: its .crai, or a .bai whose virtual offsets
// address slices ((container offset << 16) + slice number in the container),
// and the conversion of a .crai into such a .bai. Errors raise.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/bam/bamhandle.h"
#include "readdata/io/indexchunk.h"

namespace plx {

class BamIndex;
class FAHandle;
struct cram_index_node;

class CramIndex : public BamIndexBase {
  public:
    class IndexQueryResult : public BamIndexBase::IndexQueryResult {
      public:
        cram_index_node* entry = nullptr;  // a .crai entry; belongs to the index
        std::vector<BamIndexChunk> chunks;  // from a .bai, in CRAM virtual offsets
    };

    // Loads the .crai or the .bai of the CRAM at path (mode "0": one must
    // exist). A mode above 1 builds both from the file first, which decodes
    // it with reference.
    CramIndex(const char* path, FAHandle* reference, const char* mode);
    ~CramIndex() override;
    CramIndex(const CramIndex&) = delete;
    CramIndex& operator=(const CramIndex&) = delete;

    // 0 when something was found. A .crai answers with the first slice
    // covering beg; a .bai with the chunks from beg on (end is the caller's,
    // who passes the contig's end). For tid < 0, where the unplaced reads
    // begin; a .bai chunk at offset 0 means the start of the data.
    int query(int tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) override;

    bool hasCrai() const { return craiEntries != nullptr; }

    int mode = 0;
    int craiCount = 0;
    cram_index_node* craiEntries = nullptr;  // owned
    std::unique_ptr<BamIndex> bai;
};

// Writes baiPath, the .bai of the CRAM whose .crai (a name ending in
// ".crai") is craiPath, for nTargets references. Slices beyond what a .bai
// can address leave the .bai unwritten, with a message.
void makeBaiFromCrai(const char* craiPath, const char* baiPath, int nTargets);

}  // namespace plx
