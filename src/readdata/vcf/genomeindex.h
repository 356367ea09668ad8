// The index of a record file (VCF text, plain or BGZF): per contig, the
// stretches of the file holding the records that overlap a range. Two kinds:
// the ".idx" LinearIndex of plain files and the ".tbi" Tabix of BGZF files.
// Writers build it while they write and re-base the entries of appended
// shards; readers load it once and share it between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/indexchunk.h"
#include "base/contig.h"
#include "readdata/io/iohandle.h"

namespace plx {

class GenomeIndex {
  public:
    struct Param {
        // Column preset of a written ".tbi" ("vcf"); readers leave it empty.
        std::string format;
        // Contigs without records are kept and nothing is compacted on save.
        bool keepAll = false;
        // Wide ".idx" bins; lazily loaded ".tbi" contigs compacted on first use.
        bool coarse = false;
        // A ".tbi" reads a contig's bins only when first asked for.
        bool lazyLoad = false;
    };

    class ContigIndex {
      public:
        explicit ContigIndex(const std::string& name) : name(name) {}
        ContigIndex(const ContigIndex&) = delete;
        ContigIndex& operator=(const ContigIndex&) = delete;
        virtual ~ContigIndex() = default;

        // Appends the sorted, merged stretches holding every record that
        // overlaps [start, end); whether there is anything to read.
        virtual bool query(uint32_t start, uint32_t end, std::vector<BamIndexChunk>& chunks) = 0;
        // Once, before the first add: where the contig's records begin.
        virtual void init(int64_t offset) { begin = end = offset; }
        virtual void finish() {}
        // One record [start, stop), written up to offset; starts never
        // decrease within a contig.
        virtual void add(uint32_t start, uint32_t stop, int64_t offset) = 0;
        // Appends a finished shard index of the same kind and contig whose
        // bytes were just copied to this contig's file with map.
        virtual void add(const ContigIndex& ci, const BlockMap& map) = 0;
        // Drops the first n records, which occupy the bytes up to offset.
        virtual void trimFront(int n, int64_t offset) = 0;

        std::string name;
        int64_t begin = 0;
        int64_t end = 0;
        uint32_t pos = 0;  // start of the last record added
        int32_t count = 0;
    };

    explicit GenomeIndex(const Param& param)
        : format(param.format),
          keepAll(param.keepAll),
          coarse(param.coarse),
          lazyLoad(param.lazyLoad) {}
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;
    virtual ~GenomeIndex() = default;

    // Same kind, contig list and kind settings; default flags.
    virtual std::unique_ptr<GenomeIndex> cloneEmpty() const = 0;
    virtual std::unique_ptr<ContigIndex> newContigIndex(const char* name) const = 0;
    // dataPath is the indexed file; each kind appends its own suffix. Both
    // print their own message and return false on failure.
    virtual bool load(const char* dataPath) = 0;
    bool save(const char* dataPath) {
        return saveAs(dataPath, dataPath, indexPathOf(dataPath).c_str());
    }
    // save to indexPath, for data that lies at writtenPath until it is
    // renamed to dataPath (which names it in the index).
    virtual bool saveAs(const char* dataPath, const char* writtenPath, const char* indexPath) = 0;
    // dataPath with the kind's suffix.
    virtual std::string indexPathOf(const char* dataPath) const = 0;
    // Borrowed until the matching releaseContigIndex; null for an unknown
    // contig or one without records. Safe from any thread.
    virtual ContigIndex* getContigIndex(const char* name);
    virtual void releaseContigIndex(ContigIndex* ci);

    // Replaces the contig list; names not yet known get no index.
    void setContigs(const std::vector<Contig>& list);
    // Takes a finished contig index; an unknown name is appended to the
    // contig list with length 0.
    void addContigIndex(std::unique_ptr<ContigIndex> ci);

    std::string format;
    bool keepAll = false;
    bool coarse = false;
    bool lazyLoad = false;
    std::vector<Contig> contigs;
    // A null value is a known contig without an index.
    std::map<std::string, std::unique_ptr<ContigIndex>> indices;
    int32_t total = 0;
};

// A new, empty, unloaded index of the kind that fits path: an existing
// ".idx" or ".tbi" beside it decides, else ".gz" gets a Tabix and anything
// else a LinearIndex.
std::unique_ptr<GenomeIndex> createGenomeIndex(const char* path, const GenomeIndex::Param& param);

// Maps the offsets of an appended shard index onto the output: through the
// copy's BlockMap, or by the plain displacement receiverEnd - shardBegin when
// the map is empty. Keeps the current map segment, so that ascending offsets
// cost no look-up.
class OffsetRebaser {
  public:
    OffsetRebaser(const BlockMap& map, int64_t shardBegin, int64_t receiverEnd);
    int64_t operator()(int64_t offset);

  private:
    const BlockMap& map_;
    int64_t delta_ = 0;
    int64_t low_ = 0, high_ = 0;  // the current segment [low_, high_)
};

}  // namespace plx
