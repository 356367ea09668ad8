// The CRAM reference cache, its registry and statistics, the hooks it
// installs in the CRAM library, and the M5 checksums of written headers.
#include "readdata/reference/cramref.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/settings.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_ref_hooks.h"
#include "readdata/cram/sam_header.h"
#include "readdata/reference/fahandle.h"

namespace plx {

namespace {

// Read by get, release and purge without a lock of its own, so settings may be reloaded only while
// no cache is in use. It is defined ahead of gInstalled, whose initialiser fills it.
CramRefSettings gSettings;

// Registered caches by FASTA handle; a handle's destructor forgets its
// cache. Caches of handles still alive at exit outlive the map.
struct Registry {
    // Guards the map alone; the contents of a cache are under that cache's own mutex.
    std::mutex mutex;
    std::map<FAHandle*, CramRef*> caches;
};

// Counters of destroyed caches by FASTA path; printed at exit on request.
struct StatsTable {
    std::mutex mutex;
    std::map<std::string, CramRefStats> byPath;
    ~StatsTable() {
        // printStats comes back to this object through statsTable() and locks its mutex. Both
        // still exist while the destructor body runs.
        if (gSettings.dumpStat != 0) CramRef::printStats(stderr);
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

StatsTable& statsTable() {
    static StatsTable t;
    return t;
}

// The range goes through unchanged, so the library must already pass the zero-based, end-exclusive
// one that get expects. Exceptions of get go through to the library's caller as well.
const char* hookGet(CramRef* r, const char* contig, int start, int end) {
    return r->get(contig, start, end);
}

void hookRelease(CramRef* r, const char* p) {
    r->release(p);
}

// The value is not read; initialising it is what loads the settings and installs the hooks during
// static initialisation.
const bool gInstalled = [] {
    CramRef::loadSettings();
    // Built before any cache can be destroyed, so destroyed after them.
    statsTable();
    registry();
    cramInstallRefHooks(CramRefHooks{hookGet, hookRelease, addReferenceChecksums});
    return true;
}();

}  // namespace

void CramRef::loadSettings() {
    struct Row {
        Setting setting;
        int32_t* value;
    };
    // Starts from the struct's defaults, so a setting that is absent falls back to its default and
    // not to the value of an earlier load.
    CramRefSettings s;
    const Row rows[] = {
        {Setting::kCRAMRefCacheSize, &s.cacheSize},
        {Setting::kCRAMRefCacheLenMin, &s.cacheLenMin},
        {Setting::kCRAMRefCacheTotalLenMax, &s.cacheTotalLenMax},
        {Setting::kCRAMDumpstat, &s.dumpStat},
    };
    for (const Row& row : rows) {
        if (const char* text = settingValue(row.setting)) parseInt(text, row.value);
    }
    gSettings = s;
}

const CramRefSettings& CramRef::settings() {
    return gSettings;
}

// The lock covers both lookup and creation, so threads asking for the same handle share one cache.
// The registry owns the result, which stays valid until forget is called for the handle.
CramRef* CramRef::forReference(FAHandle* fasta) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    CramRef*& slot = reg.caches[fasta];
    if (!slot) slot = new CramRef(fasta, false);
    return slot;
}

// Does nothing for a handle that was never registered, such as the one inside a private copy. The
// cache is deleted with the registry locked, and its destructor then locks the statistics table,
// so no code may take these two locks in the opposite order.
void CramRef::forget(FAHandle* fasta) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.caches.find(fasta);
    if (it == reg.caches.end()) return;
    delete it->second;
    reg.caches.erase(it);
}

// Gives the caller a cache with its own handle, lock and counters, starting empty, so that it
// never waits for users of the other one. The other cache must have a FASTA handle, which is
// copied here.
std::unique_ptr<CramRef> CramRef::privateCopy(const CramRef& other) {
    auto copy = std::make_unique<FAHandle>(*other.fasta_);
    // The handle stays with its unique_ptr until the cache exists; if construction throws, it is
    // still freed once.
    auto r = std::make_unique<CramRef>(copy.get(), true);
    copy.release();  // owned by r from here
    return r;
}

CramRef::CramRef(FAHandle* fasta, bool ownsFasta) : fasta_(fasta), ownsFasta(ownsFasta) {}

// Adds the counters to the totals of the FASTA path. That must come before the handle is deleted,
// because the path is read from it. The cache's own mutex is not taken, so no other thread may
// still be using it.
CramRef::~CramRef() {
    {
        StatsTable& table = statsTable();
        std::lock_guard lock(table.mutex);
        CramRefStats& s = table.byPath[fasta_ ? fasta_->path : std::string()];
        s.gets += counters.gets;
        s.getLen += counters.getLen;
        s.reads += counters.reads;
        s.readLen += counters.readLen;
        s.purges += counters.purges;
    }
    if (ownsFasta) delete fasta_;
    for (const auto& [key, e] : cache) {
        // A region still in use is reported and then freed all the same, which leaves the pointers
        // its users hold dangling.
        if (e->refcount > 0)
            fprintf(stderr, "ref %d:%d-%d refcnt %d\n", e->contig, e->start, e->end, e->refcount);
    }
    cache.clear();
    handedOut.clear();
}

// Returns a pointer to the base at start, from a cached region that covers the request or from one
// read now. A successful call must be matched by one release of that exact pointer. An unknown
// contig or a missing FASTA throws, while a bad range or a short read gives null and leaves
// nothing to release.
const char* CramRef::get(const char* contig, int start, int end) {
    if (!fasta_) PLX_THROW(std::runtime_error, "CramRef: Missing reference\n");
    auto found = fasta_->index->entries.find(contig);
    if (found == fasta_->index->entries.end())
        PLX_THROW(std::runtime_error, "CramRef: Unknow reference %s\n", contig);
    const int32_t id = found->second.index;
    const int64_t contigLength = found->second.length;
    if (start < 0 || end < start) return nullptr;

    static ProfileCounter* counter = getProfileCounter("CramRef::get");
    ProfileTimer timer(counter);
    // Held during the FASTA read too, so threads sharing a cache wait for each other's reads.
    std::lock_guard lock(mutex);
    counters.gets += 1;
    counters.getLen += end - start;

    CramRefEntry* entry = nullptr;
    // Keys sort by contig, start, end, so the scan begins at the contig's first region and can
    // stop at the first one starting after the request. With 0-100 and 50-400 cached, a request
    // for 60-200 passes over the first and takes the second.
    for (auto it = cache.lower_bound(Key{id, INT32_MIN, INT32_MIN});
         it != cache.end() && std::get<0>(it->first) == id && std::get<1>(it->first) <= start; ++it) {
        if (std::get<2>(it->first) >= end) {
            entry = it->second.get();
            break;
        }
    }
    if (!entry) {
        // Must come before the lookup below, since purge could erase the idle region it finds, and
        // before the insertion, while the new region has no user to protect it.
        if (cache.size() > size_t(std::max(gSettings.cacheSize, 0)) ||
            total_ > gSettings.cacheTotalLenMax)
            purge();
        // Small requests are widened so that neighbouring ones hit the cache, then cut at the
        // contig's end. With a minimum of 1000 and a contig of 900, a request for 200-300 reads
        // 200-900. A later one for 200-950 fails the scan, as 900 is below 950, but gives the same
        // key and finds that region.
        int64_t size = std::max<int64_t>(int64_t(end) - start, gSettings.cacheLenMin);
        size = std::min(size, std::max<int64_t>(contigLength - start, 0));
        // A request reaching past the contig's end never hits the region
        // clamped to it; take that region again rather than a second copy.
        auto same = cache.find(Key{id, start, int32_t(start + size)});
        if (same != cache.end()) {
            entry = same->second.get();
        } else {
            // The request starts at or beyond the contig's end.
            if (size <= 0) return nullptr;
            auto bases = std::make_unique_for_overwrite<char[]>(size_t(size));
            const int got = fasta_->fetch(contig, Locus(start), Locus(start + size), bases.get());
            // Short of the requested bases (a truncated FASTA): the caller
            // would read past what came back.
            if (got <= 0 || got < std::min<int64_t>(end, contigLength) - start) return nullptr;
            // The read may be shorter than the widened size and still cover the request. The
            // region is then recorded with the length that came back, so later hits stay inside
            // the buffer.
            size = got;
            counters.reads += 1;
            counters.readLen += size;
            auto e = std::make_unique<CramRefEntry>();
            // Can be true only for a region starting at 0. release uses it to free the region
            // after its last user.
            e->wholeContig = size == contigLength;
            e->contig = id;
            e->start = start;
            e->end = int32_t(start + size);
            e->bases = std::move(bases);
            entry = e.get();
            total_ += size;
            cache[Key{id, e->start, e->end}] = std::move(e);
        }
    }
    // Counts calls, not threads: two gets of one region need two releases before it can be
    // dropped.
    entry->refcount += 1;
    const char* result = entry->bases.get() + (start - entry->start);
    handedOut.emplace(result, entry);
    return result;
}

void CramRef::release(const char* p) {
    // Null is accepted, so the result of a failed get may be passed on unchecked.
    if (!p) return;
    std::lock_guard lock(mutex);
    auto it = handedOut.find(p);
    if (it == handedOut.end()) {
        char text[32];
        snprintf(text, sizeof text, "%p", static_cast<const void*>(p));
        PLX_THROW(std::runtime_error, "CramRef: Try to release unknown ref ptr %p\n", text);
    }
    CramRefEntry* e = it->second;
    handedOut.erase(it);
    e->refcount -= 1;
    // Whole contigs are read once per use, never kept.
    if (e->wholeContig && e->refcount == 0) dropEntry(e);
    // Tests the number of regions alone; the total length is tested in get before the next read.
    if (cache.size() > size_t(std::max(gSettings.cacheSize, 0))) purge();
}

// The caller must hold the mutex. Drops idle regions in key order, not by age, and stops once the
// total length is within its limit, so a call made for the count alone removes one region. With a
// limit of 100 and a total of 150, idle regions of 30, 40 and 50 lose the first two: 120, then 80.
void CramRef::purge() {
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->second->refcount > 0) {
            ++it;
            continue;
        }
        total_ -= it->second->end - it->second->start;
        it = cache.erase(it);
        counters.purges += 1;
        if (total_ <= gSettings.cacheTotalLenMax) break;
    }
}

void CramRef::dropEntry(CramRefEntry* e) {
    // Done before the erase, which frees the entry. The caller must hold the mutex, and the
    // refcount must be 0.
    total_ -= e->end - e->start;
    cache.erase(Key{e->contig, e->start, e->end});
}

CramRefStats CramRef::stats() const {
    std::lock_guard lock(mutex);
    return counters;
}

int64_t CramRef::total() const {
    std::lock_guard lock(mutex);
    return total_;
}

size_t CramRef::cachedRegions() const {
    std::lock_guard lock(mutex);
    return cache.size();
}

// Covers destroyed caches; the counters of a live one are added when it is destroyed.
void CramRef::printStats(FILE* out) {
    StatsTable& table = statsTable();
    std::lock_guard lock(table.mutex);
    for (const auto& [path, s] : table.byPath) {
        fprintf(out, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n",
                long(s.gets), long(s.getLen), long(s.reads), long(s.readLen), long(s.purges),
                path.c_str());
    }
}

// ---- M5 checksums of a header's references

namespace {

constexpr int kChecksumGroups = 16;
// Bases hashed at a time, so a long contig is not asked for in a single region.
constexpr int64_t kChecksumPiece = 4194304;

// One per header reference. The index is used for both the header's references and the file's
// reference list, so the two must be in the same order.
struct ChecksumWork {
    cram_fd* fd = nullptr;
    sam_header* h = nullptr;
    char m5[33] = {};
    int32_t index = 0;
    int32_t status = 0;  // 0 not computed, 1 computed, -1 failed
};

// A half-open range of work items for one thread. The ranges do not overlap, so the threads write
// their results without a lock.
struct ChecksumGroup {
    ChecksumWork* work = nullptr;
    int32_t first = 0;
    int32_t end = 0;
    CramRef* cache = nullptr;       // private; null without a provider
    std::string error;              // the first failure's message
};

// MD5 of reference w.index read in pieces through cache (the file's own
// provider when null). Exceptions of the provider propagate.
void computeChecksum(ChecksumWork& w, CramRef* cache) {
    w.status = 0;
    const int64_t length = w.fd->refs->entries[w.index].length;
    // Frees the context on the early returns and when the provider throws.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        w.status = -1;
        return;
    }
    for (int64_t g = 0; g < length; g += kChecksumPiece) {
        const int64_t stop = std::min(g + kChecksumPiece, length);
        // This call counts from 1 and includes the end, hence g + 1 with stop unchanged. A length
        // of 10000000 is read as 1-4194304, 4194305-8388608 and 8388609-10000000.
        const char* p = cram_get_ref_region(w.fd, cache, w.index, int(g + 1), int(stop));
        if (!p) {
            w.status = -1;
            return;
        }
        const int ok = EVP_DigestUpdate(ctx.get(), p, size_t(stop - g));
        // Released before the hash result is tested, so a failure leaves no region in use.
        cram_release_ref_region(w.fd, cache, p);
        if (ok != 1) {
            w.status = -1;
            return;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1 || n != 16) {
        w.status = -1;
        return;
    }
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < 16; i++) {
        w.m5[2 * i] = hex[digest[i] >> 4];
        w.m5[2 * i + 1] = hex[digest[i] & 15];
    }
    w.m5[32] = '\0';
    w.status = 1;
}

sam_header_line* sqLine(const ChecksumWork& w) {
    const char* name = w.h->ref[w.index].name;
    return name ? sam_header_find_line(w.h, "SQ", "SN", name) : nullptr;
}

// Start function of one pool thread; nothing may escape it.
void checksumGroup(ChecksumGroup& g) {
    for (int32_t i = g.first; i < g.end; i++) {
        ChecksumWork& w = g.work[i];
        try {
            sam_header_line* line = sqLine(w);
            // The threads only look things up in the shared header. Tags are written later, by
            // addSequenceChecksum on one thread.
            if (!line || sam_header_find_tag(w.h, line, "M5")) continue;
            computeChecksum(w, g.cache);
        } catch (const std::exception& e) {
            // A failure is noted and the loop goes on with the next reference.
            w.status = -1;
            if (g.error.empty()) g.error = e.what();
        }
    }
}

int addSequenceChecksum(ChecksumWork& w) {
    sam_header_line* line = sqLine(w);
    if (!line) return -1;
    if (!sam_header_find_tag(w.h, line, "M5")) {
        // Some references may belong to no group. With 17 of one base each the target is 1, so 16
        // groups close after one reference each and the last one is computed here through the
        // file's own provider.
        if (w.status == 0) {
            computeChecksum(w, nullptr);
            if (w.status < 0) return -1;
        }
        if (w.status < 0 || sam_header_set_tag(w.h, line, "M5", w.m5) != 0) return -1;
    }
    const char* path = w.fd->ref_fn;
    if (!path) return 0;
    std::string ur;
    char cwd[4096];
    // A relative path is made absolute when the result fits in 4095 characters: ref.fa in /data
    // becomes /data/ref.fa. Otherwise the path is stored as given, cut at 4095. This happens
    // whether or not M5 was already present.
    if (path[0] != '/' && getcwd(cwd, sizeof cwd) && strlen(cwd) + 1 + strlen(path) <= 4095)
        ur = std::string(cwd) + "/" + path;
    else
        ur.assign(path, strnlen(path, 4095));
    return sam_header_set_tag(w.h, line, "UR", ur.c_str()) != 0 ? -1 : 0;
}

}  // namespace

int addReferenceChecksums(cram_fd* fd, sam_header* h) {
    const int n = h->nref;
    cram_ref_list* refs = fd->refs;
    if (!refs || !refs->entries || refs->count < n) {
        fprintf(stderr, "CRAM header references are missing from the file's reference list\n");
        return -1;
    }
    std::vector<ChecksumWork> work(static_cast<size_t>(n));
    int64_t sum = 0;
    for (int i = 0; i < n; i++) {
        work[size_t(i)].fd = fd;
        work[size_t(i)].h = h;
        work[size_t(i)].index = i;
        sum += refs->entries[i].length;
    }
    // At least 1, because with a target of 0 even an empty reference would close a group.
    const int64_t target = std::max<int64_t>(sum / kChecksumGroups, 1);

    std::vector<ChecksumGroup> groups(kChecksumGroups);
    // Declared outside the try block so that the caches outlive the pool, whose threads use them
    // through raw pointers.
    std::vector<std::unique_ptr<CramRef>> caches;
    CramRef* provider = refs->provider;
    std::string error;
    try {
        auto privateCache = [&]() -> CramRef* {
            if (!provider) return nullptr;
            caches.push_back(CramRef::privateCopy(*provider));
            return caches.back().get();
        };
        int closed = 0;
        int32_t first = 0;
        int64_t filled = 0;
        for (int i = 0; i < n && closed < kChecksumGroups; i++) {
            filled += refs->entries[i].length;
            // A group closes with the reference that brings it to the target. At a target of 100,
            // lengths 60 and 50 share a group of 110.
            if (filled >= target) {
                groups[size_t(closed++)] = ChecksumGroup{work.data(), first, i + 1, privateCache(), {}};
                first = i + 1;
                filled = 0;
            }
        }
        if (closed < kChecksumGroups) groups[size_t(closed++)] = ChecksumGroup{work.data(), first, n, privateCache(), {}};
        for (; closed < kChecksumGroups; closed++)
            groups[size_t(closed)] = ChecksumGroup{work.data(), n, n, nullptr, {}};

        thread_coop pool;
        // The threads hold references to the elements, so groups must not be resized from here on.
        for (ChecksumGroup& g : groups) pool.addThread([&g] { checksumGroup(g); });
        // The results are read without a lock below, so the workers must have ended by then.
        pool.shutdown();
        for (const ChecksumGroup& g : groups) {
            if (error.empty()) error = g.error;
        }
    } catch (const std::exception& e) {
        // Copying the FASTA handle for a private cache failed.
        fprintf(stderr, "%s\n", e.what());
        return -1;
    }
    int rc = 0;
    // One thread in header order, because this changes the header. It stops at the first failure,
    // and tags already written stay.
    for (ChecksumWork& w : work) {
        try {
            if (addSequenceChecksum(w) < 0) {
                rc = -1;
                break;
            }
        } catch (const std::exception& e) {
            if (error.empty()) error = e.what();
            rc = -1;
            break;
        }
    }
    if (rc < 0 && !error.empty()) fprintf(stderr, "%s\n", error.c_str());
    return rc;
}

}  // namespace plx
