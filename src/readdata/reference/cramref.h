// The reference-region cache behind CRAM reading and writing: one CramRef per
// FASTA handle, shared by every CRAM file opened with it, handing out counted
// pointers into cached regions; and the M5 checksums of a header's @SQ lines.
// Errors throw std::runtime_error; addReferenceChecksums returns -1 instead.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace plx {

class FAHandle;
struct cram_fd;
struct sam_header;

// One cached region.
struct CramRefEntry {
    int32_t wholeContig = 0;  // the region is the whole contig
    int32_t contig = 0;       // order in the FASTA index
    int32_t refcount = 0;     // pointers handed out and not yet released
    int32_t start = 0;        // 0-based
    int32_t end = 0;          // one past the last base
    std::unique_ptr<char[]> bases;
};

struct CramRefStats {
    int64_t gets = 0;
    int64_t getLen = 0;
    int64_t reads = 0;
    int64_t readLen = 0;
    int64_t purges = 0;
};

// Read from the environment at start-up (and again by loadSettings).
struct CramRefSettings {
    int32_t cacheSize = 16;         // a purge runs above this many regions
    int32_t cacheLenMin = 16384;    // least bases fetched on a miss
    int32_t cacheTotalLenMax = 0;   // a purge runs above, and stops at, this many bases
    int32_t dumpStat = 0;           // print the statistics table at exit
};

class CramRef {
  public:
    // The registered cache of fasta, made on first use (not owning fasta).
    static CramRef* forReference(FAHandle* fasta);
    // Destroys the registered cache of fasta, if any; the handle's destructor
    // calls it, after every CRAM handle using the cache is gone.
    static void forget(FAHandle* fasta);
    // An unregistered cache over its own copy of other's FASTA handle.
    static std::unique_ptr<CramRef> privateCopy(const CramRef& other);

    CramRef(FAHandle* fasta, bool ownsFasta);
    CramRef(const CramRef&) = delete;
    CramRef& operator=(const CramRef&) = delete;
    // Adds the counters to the statistics table; regions still referenced
    // are reported on standard error and freed anyway.
    ~CramRef();

    // Bases [start, end) of contig, 0-based: a pointer to the base at start,
    // valid until released; null when the FASTA yields nothing there.
    const char* get(const char* contig, int start, int end);
    // Gives back one pointer from get; null does nothing.
    void release(const char* p);

    FAHandle* fasta() const { return fasta_; }
    CramRefStats stats() const;
    int64_t total() const;
    size_t cachedRegions() const;

    static void loadSettings();
    static const CramRefSettings& settings();
    // The statistics table of destroyed caches, by FASTA path.
    static void printStats(FILE* out);

  private:
    using Key = std::tuple<int32_t, int32_t, int32_t>;  // contig, start, end

    void purge();
    void dropEntry(CramRefEntry* e);

    CramRefStats counters;
    std::map<Key, std::unique_ptr<CramRefEntry>> cache;
    std::multimap<const char*, CramRefEntry*> handedOut;
    FAHandle* fasta_;
    bool ownsFasta;
    int64_t total_ = 0;
    mutable std::mutex mutex;
};

// Sets the M5 tag of every @SQ line of h lacking one (and UR when the file
// names its reference), reading the references through the file's provider
// on a private pool. 0, or -1 after printing why.
int addReferenceChecksums(cram_fd* fd, sam_header* h);

}  // namespace plx
