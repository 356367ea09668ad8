// The ".idx" index of plain-text record files: per contig either fixed-width
// bins holding the offset of their first record, or intervals of up to 600
// records in a balanced search tree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/genomeindex.h"

namespace plx {

// A contig index that can be stored in a ".idx" block.
class ChrIndex : public GenomeIndex::ContigIndex {
  public:
    using ContigIndex::ContigIndex;

    // Widens the bins on save while few records fall in each.
    virtual void compact(double /*threshold*/) {}
    // One block of the file; false on a short read or a corrupt block.
    virtual bool load(FILE* in) = 0;
    virtual bool save(FILE* out) const = 0;
};

// Entry i is the offset of the first record starting in bin firstBin + i or
// later; finish() closes the vector with the end offset.
class LinearChrIndex : public ChrIndex {
  public:
    LinearChrIndex(const std::string& name, int32_t binWidth);

    bool query(uint32_t start, uint32_t end, std::vector<BamIndexChunk>& chunks) override;
    void finish() override;
    void add(uint32_t start, uint32_t stop, int64_t offset) override;
    void add(const ContigIndex& ci, const BlockMap& map) override;
    void trimFront(int n, int64_t offset) override;
    void compact(double threshold) override;
    bool load(FILE* in) override;
    bool save(FILE* out) const override;

    int32_t firstBin = 0;
    int32_t binWidth;
    int32_t longestFeature = 0;
    std::vector<int64_t> bins;
};

// Runs of up to 600 consecutive records, each with its position range and
// byte range, kept in an AVL tree ordered by (start, end, offsets).
class IntervalTreeChrIndex : public ChrIndex {
  public:
    static constexpr int32_t kRecordsPerInterval = 600;

    struct Interval {
        uint32_t start = 0;
        uint32_t end = 0;
        uint32_t maxEnd = 0;  // greatest end in the subtree
        int32_t count = 0;    // records collected
        int64_t beginOffset = 0;
        int64_t endOffset = 0;
    };

    explicit IntervalTreeChrIndex(const std::string& name);
    ~IntervalTreeChrIndex() override;

    bool query(uint32_t start, uint32_t end, std::vector<BamIndexChunk>& chunks) override;
    void init(int64_t offset) override;
    void finish() override;
    void add(uint32_t start, uint32_t stop, int64_t offset) override;
    void add(const ContigIndex& ci, const BlockMap& map) override;
    void trimFront(int n, int64_t offset) override;
    bool load(FILE* in) override;
    bool save(FILE* out) const override;

    // Recomputes every subtree's greatest end, bottom-up.
    void updateMaxEnd();
    size_t size() const;
    // Copies of the tree's intervals in tree order.
    std::vector<Interval> intervals() const;

    // Collects the records being added; not in the tree.
    Interval open;

  private:
    void insert(const Interval& interval);

    struct Tree;
    std::unique_ptr<Tree> tree_;
};

class LinearIndex : public GenomeIndex {
  public:
    static constexpr int32_t kMagic = 0x58444954;  // "TIDX"
    static constexpr int32_t kLinear = 1;
    static constexpr int32_t kIntervalTree = 2;
    static constexpr int32_t kVersion = 3;
    static constexpr int32_t kDictionaryFlag = 0x8000;

    struct Header {
        int32_t magic = kMagic;
        int32_t type = kLinear;
        int32_t version = kVersion;
        std::string path;
        int64_t fileSize = 0;
        int64_t modTime = 0;  // milliseconds
        std::string checksum;
        int32_t flags = 0;
        // "DICT:" + contig name carries the contig's length.
        std::vector<std::pair<std::string, std::string>> properties;
    };

    explicit LinearIndex(const GenomeIndex::Param& param);
    ~LinearIndex() override;

    std::unique_ptr<GenomeIndex> cloneEmpty() const override;
    std::unique_ptr<ContigIndex> newContigIndex(const char* name) const override;
    bool load(const char* dataPath) override;
    bool saveAs(const char* dataPath, const char* writtenPath, const char* indexPath) override;
    std::string indexPathOf(const char* dataPath) const override {
        return std::string(dataPath) + ".idx";
    }

    // The type of new indexes: VCF_INDEX_TYPE when it is 1 or 2, else 1; read
    // once per process.
    static int32_t defaultType();

    Header header;
    int32_t binWidth;
    double threshold;

  private:
    bool loadIndices(FILE* in, const std::string& idxPath);
};

}  // namespace plx
