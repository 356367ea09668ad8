// The read source of every algo: all alignment inputs of a run merged per
// contig into one stream in record order, turned into filtered reads and kept
// in a window that slides forward along the contig. The owner is built over
// the opened inputs; each walker thread works on its own clone.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/contig.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/qualtransform.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readfilter.h"

namespace plx {

class FAHandle;

class ReadCache {
  public:
    // Builds the merged header of the inputs (strict read groups); its errors
    // propagate. The chain starts with the cache's own QualTransform.
    explicit ReadCache(const std::vector<BAMHandle*>& inputs);
    // An empty clone-like cache: no header, no filters, no inputs.
    ReadCache();
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;
    virtual ~ReadCache();

    // A cache over second handles on the same inputs for another thread,
    // sharing the header and the filter objects. reference goes to CRAM
    // handles.
    virtual std::unique_ptr<ReadCache> clone(FAHandle* reference);

    // Appended to the chain in order; not owned.
    void addFilters(const std::vector<ReadFilter*>& filters);
    // The merged header's record of the contig, or null (window emptied) for
    // a null or unknown name. Selecting the current contig keeps the window.
    const Contig* setContig(const char* name);
    // Loads the reads overlapping [low, high); a backward move clears first.
    void advance(Locus low, Locus high);
    // The advances that follow on the current contig stay below end: remote
    // inputs fetch nothing past the reads they need.
    void limitFetch(Locus end);
    // Appends the cached reads overlapping [beg, end) that pass mask; the
    // size of out, or 0 with out untouched when the range lies outside the
    // window. Evicts the reads it walks over that end before the window.
    size_t getReads(Locus beg, Locus end, uint32_t mask, std::list<Read*>& out);
    // Appends every cached read sharing no bit with mask; the size of out.
    size_t getAllReads(uint32_t mask, std::list<Read*>& out);
    // Replaces the window with the next at most n unplaced reads; how many
    // records were loaded, 0 at the end.
    int fillUnmapped(int n);
    uint64_t indexedReadCount() const;
    // What each input's index tells of its unplaced reads, in input order,
    // with the input's path (BAMHandle::unplacedReads).
    struct InputUnplacedReads {
        std::string path;
        UnplacedReads reads;
    };
    std::vector<InputUnplacedReads> unplacedReads() const;

    // A read that an input places at or past the end of its contig, where
    // no traversal of the contig reaches.
    struct ReadPastEnd {
        size_t input;  // input index
        std::string name;
        Locus pos;  // 0-based
    };
    // The inputs whose reads firstReadPastEnd looks at.
    enum class Inputs { kLocal, kRemote };
    // The first read placed at or past the end of contig (a merged contig
    // number), mapped or not, of the first input in input order of the kind
    // asked that holds one; each input answers through its index, a region
    // query of [length, max). Remote inputs are asked by the walker that has
    // just traversed the contig's end, so that the query reads what that
    // traversal fetched.
    std::optional<ReadPastEnd> firstReadPastEnd(int32_t contig, Inputs which);
    // The contigs (merged numbers) whose end a run that rewrites reads
    // traverses: a read placed at or past the end of one would be lost. The
    // inputs that meet such a read only as they decode it (CRAM: its index
    // stops at the contig's end) refuse it then. Clones made after share
    // them.
    void refuseReadsPastEnds(const std::vector<int32_t>& contigs);
    bool refusesReadsPastEnd(int32_t contig) const {
        return contig >= 0 && size_t(contig) < pastEndContigs_.size() &&
               pastEndContigs_[size_t(contig)];
    }
    // Whether a filter of the chain needs BI/BD values for the group.
    bool needsIndelQuals(const ReadGroupInfo* readGroup) const;

    // Records turned into reads since the fetch states were made, kept or
    // not; the walker reads it for its per-shard figures.
    uint64_t loadedReadCount = 0;
    // The merged header of the inputs: owned by the owner, shared by clones.
    MergedBamHeader* mergedHeader = nullptr;
    // The first filter of the chain, bound to the --qual_cal tables by the
    // driver: owned by the owner, shared by clones; null in an empty cache.
    QualTransform* qualTransform = nullptr;

    // Read-only views of the window and the set-up.
    int32_t curContig() const { return curContig_; }  // -1: none selected
    Locus windowStart() const { return windowStart_; }
    Locus filledEnd() const { return filledEnd_; }  // 0: nothing loaded
    const std::list<Read*>& windowReads() const { return windowReads_; }
    bool isClone() const { return isClone_; }
    // A clone's own handle per input (index = input index); empty in the owner.
    const std::vector<std::unique_ptr<BAMHandle>>& ownHandles() const { return ownHandles_; }
    // Flag filters derived per mask met so far.
    const std::map<uint32_t, std::vector<std::unique_ptr<FlagFilter>>>& derivedFlagFilters() const {
        return derivedFlagFilters_;
    }

  private:
    int32_t curContig_ = -1;
    Locus windowStart_ = 0;
    Locus filledEnd_ = 0;
    std::list<Read*> windowReads_;  // owned, in load order
    std::vector<std::shared_ptr<BAMHandle::FetchState>> fetchStates_;
    std::vector<std::unique_ptr<BAMHandle>> ownHandles_;
    bool isClone_ = false;
    std::vector<ReadFilter*> filterChain_;
    std::map<uint32_t, std::vector<std::unique_ptr<FlagFilter>>> derivedFlagFilters_;

    BAMHandle* inputHandle(size_t input) const;
    void initFetchStates();
    void fill(Locus from, Locus to, Locus minStart);
    // Loads the current records of the merged iterators, at most limit of
    // them (negative: no limit); the count taken.
    int64_t mergeInputs(int64_t limit, bool checkWindow, Locus from);
    void loadRead(const BamRecord* record, int input);
    Read* applyFilters(Read* read);
    const std::vector<std::unique_ptr<FlagFilter>>* flagFiltersFor(uint32_t mask);
    bool isFlagFiltered(Read* read, uint32_t mask,
                        const std::vector<std::unique_ptr<FlagFilter>>* derived);
    // Ends a read the cache owns: kept for reuse when it is a plain BAM read.
    void release(Read* read);
    void clear();

    std::unique_ptr<MergedBamHeader> ownHeader_;
    std::unique_ptr<QualTransform> ownTransform_;
    // Input indices of the iterators with a record, as a heap.
    std::vector<int> heap_;
    // Per input: whether its iterator takes part in the current merge.
    std::vector<char> active_;
    // Evicted reads and list nodes, reused by later loads: at high depth
    // allocation was most of the cost of a fill.
    static constexpr size_t kMaxSpareReads = 16384;
    struct LastGroup {
        std::string id;
        ReadGroupInfo* group = nullptr;
        bool indelQuals = false;
        // Every group of the input met so far, keyed by the header's own ID
        // text: inputs whose groups interleave look up without allocating.
        ReadNameMap<std::pair<ReadGroupInfo*, bool>> known;
    };
    std::vector<LastGroup> lastGroups_;  // per input
    std::vector<char> pastEndContigs_;   // by merged contig: refusesReadsPastEnd
    std::vector<BAMRead*> spareReads_;
    std::list<Read*> spareNodes_;
};

}  // namespace plx
