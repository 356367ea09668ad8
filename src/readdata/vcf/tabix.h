// The ".tbi" index of BGZF-compressed record files: the published tabix
// format with the SAM/BAM binning scheme and a 16 kb linear index.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/vcf/genomeindex.h"

namespace plx {

class BGZFHandle;

class Tabix : public GenomeIndex {
  public:
    // Bins cannot place a position at or beyond 2^29.
    static constexpr uint32_t kMaxPosition = 1u << 29;
    static constexpr int kWindowShift = 14;  // linear windows of 16 kb
    // The pseudo-bin of per-contig metadata in indexes written by others.
    static constexpr uint32_t kMetaBin = 37450;
    // Lazily loaded contigs with `coarse` are compacted to this span on use.
    static constexpr int64_t kCoarseSpan = 262144;

    // The nine int32 at the head of a ".tbi", in file order.
    struct Header {
        static constexpr int32_t kMagic = 0x01494254;  // "TBI\1"
        int32_t magic = kMagic;
        int32_t contigCount = 0;
        int32_t format = 0;
        int32_t seqColumn = 0;
        int32_t beginColumn = 0;
        int32_t endColumn = 0;
        int32_t meta = 0;
        int32_t skip = 0;
        int32_t namesLength = 0;
    };

    class Index : public GenomeIndex::ContigIndex {
      public:
        using Chunks = std::vector<BamIndexChunk>;
        static constexpr uint32_t kNoBin = UINT32_MAX;

        explicit Index(const std::string& name) : ContigIndex(name) {}
        ~Index() override;

        bool query(uint32_t start, uint32_t end, std::vector<BamIndexChunk>& chunks) override;
        // Refuses a record starting at or beyond 2^29 with std::runtime_error.
        void add(uint32_t start, uint32_t stop, int64_t offset) override;
        void add(const ContigIndex& ci, const BlockMap& map) override;
        void trimFront(int n, int64_t offset) override;

        // Moves the chunks of bins narrower than minSpan into their parents
        // (spans in compressed bytes when bgzf); nothing when minSpan is 0.
        void compact(int64_t minSpan, bool bgzf);
        // Bins and linear index as stored after the names: replaces what a
        // read bin held and widens begin, end and count. False on a short or
        // failed read.
        bool read(IOHandle* in);
        // The stored form of the bins and linear index, appended to out.
        void serialize(std::vector<uint8_t>& out) const;
        // Frees bins and linear index; the next user reloads them.
        void evict();

        int32_t refcnt = 0;       // users in lazy mode
        int32_t linearStart = 0;  // window of linear[0]; -1 when evicted
        int64_t filePos = -1;     // where the bins begin in the ".tbi"
        std::vector<int64_t> linear;
        std::map<uint32_t, Chunks> bins;

      private:
        uint32_t lastBin = kNoBin;
        Chunks* lastChunks = nullptr;
    };

    explicit Tabix(const GenomeIndex::Param& param);
    ~Tabix() override;

    std::unique_ptr<GenomeIndex> cloneEmpty() const override;
    std::unique_ptr<ContigIndex> newContigIndex(const char* name) const override;
    bool load(const char* dataPath) override;
    bool saveAs(const char* dataPath, const char* writtenPath, const char* indexPath) override;
    std::string indexPathOf(const char* dataPath) const override {
        return std::string(dataPath) + ".tbi";
    }
    // Lazy mode: counted, reloading on the first user (throws
    // std::runtime_error when the reload fails) and evicting after the last.
    ContigIndex* getContigIndex(const char* name) override;
    void releaseContigIndex(ContigIndex* ci) override;

    // The smallest bin holding [start, end): six levels, 14-bit finest shift.
    static uint32_t binOf(uint32_t start, uint32_t end);

    Header header;
    int64_t trailer = 0;
    int64_t minSpan = 65536;  // compaction on save; 0 keeps every bin

  private:
    // The names, then the contig data of every name read, in file order.
    // False with why set, or left empty for a failed or short read.
    bool loadIndices(BGZFHandle& in, std::string& why);

    std::mutex mutex;
    std::string tbiPath;
    std::unique_ptr<BGZFHandle> stream;  // lazy reloads, under mutex
};

}  // namespace plx
