/*
 * Reads the records of a VCF file by contig and position through its index, and keeps the recent
 * ones in memory for overlap queries. A caller selects a contig with setContig, asks fetch for a
 * range, then takes the overlapping views from getOverlapping; fetch calls fill when the range
 * runs past what was read. Record text lives in a linked list of blocks and window_ holds views
 * pointing into it, so views and blocks must be dropped together. Released default-size blocks go
 * to a per-thread pool. Copies share the source's index but read through a handle of their own.
 * The remaining code opens and checks the input, reads header and edge lines, and compares contigs
 * with the reference.
 */
#include "readdata/vcf/vcfcache.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>

#include "base/check.h"
#include "base/clonecounters.h"
#include "base/errorformat.h"
#include "base/inputrefused.h"
#include "base/settings.h"
#include "readdata/io/bgzfhandle.h"
#include "readdata/vcf/lineio.h"
#include "readdata/vcf/tabix.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfinput.h"

namespace plx {

// ---------------------------------------------------------------------------
// Line views

namespace {

// Bases are read whatever their case (callers on a soft-masked reference
// write REF and ALT in its case), so they are upper-cased in place once,
// here. The text of a symbolic allele and a breakend's mate position
// ("<DEL>", "t[chr2:3041[") is a name, kept as written.
void upperCaseBases(char* text) {
    // inName is set between an opening '<', '[' or ']' and its closing character, and a ',' ends
    // it for the next allele. "t[chr2:3041[,acg" becomes "T[chr2:3041[,ACG".
    bool inName = false;
    char close = 0;
    for (char* c = text; *c != '\0'; ++c) {
        if (*c == ',') {
            inName = false;
        } else if (inName) {
            inName = *c != close;
        } else if (*c == '<' || *c == '[' || *c == ']') {
            inName = true;
            close = *c == '<' ? '>' : *c;
        } else if (*c >= 'a' && *c <= 'z') {
            *c = char(*c - ('a' - 'A'));
        }
    }
}

}  // namespace

// Splits the line in place by writing NUL over TABs; the view then holds pointers and offsets into
// the caller's buffer, which must outlive it and not move. Returns 0, or a nonzero code that
// throwLineError turns into a message. A failed parse leaves the line partly split.
int parseVcfLine(VCFRecordView& view, char* line) {
    char* tab = std::strchr(line, '\t');
    if (!tab) return -1;
    *tab = '\0';
    view.line = line;
    char* posText = tab + 1;
    tab = std::strchr(posText, '\t');
    if (!tab) return -1;
    *tab = '\0';
    // POS is a whole number from 1: a POS 0 would wrap to the last locus
    // and every window after it would see the record.
    if (*posText == '\0') return kVcfLineBadPos;
    uint64_t pos = 0;
    for (const char* p = posText; *p; ++p) {
        if (*p < '0' || *p > '9') return kVcfLineBadPos;
        pos = pos * 10 + uint64_t(*p - '0');
        // Tested after every digit, so that a long run of digits is refused before it can overflow
        // the 64-bit sum.
        if (pos > uint64_t(std::numeric_limits<int32_t>::max())) return kVcfLineBadPos;
    }
    if (pos == 0) return kVcfLineBadPos;
    // Positions are 0-based from here on: POS 101 is stored as 100.
    view.pos = uint32_t(pos - 1);

    // Each column's offset follows the TAB that ends the one before; once a
    // column has no TAB, the rest are empty texts at the line's end.
    view.columns[VCFRecordView::kId] = uint32_t(tab + 1 - line);
    int c = VCFRecordView::kId + 1;
    // The last column is not cut at its TABs: the sample texts stay one string, which
    // VCFFieldIterator::init walks TAB by TAB.
    for (; c < VCFRecordView::kColumns; ++c) {
        char* previous = line + view.columns[c - 1];
        tab = std::strchr(previous, '\t');
        if (!tab) {
            // The offset of the line's final NUL, so that a missing column reads as an empty
            // string and needs no test by the users of the view.
            const uint32_t lineEnd = uint32_t(previous + std::strlen(previous) - line);
            for (; c < VCFRecordView::kColumns; ++c) view.columns[c] = lineEnd;
            break;
        }
        *tab = '\0';
        view.columns[c] = uint32_t(tab + 1 - line);
    }

    // Must follow the split, because upperCaseBases runs to the NUL that now ends the column.
    upperCaseBases(line + view.columns[VCFRecordView::kRef]);
    upperCaseBases(line + view.columns[VCFRecordView::kAlt]);

    // END counts only as a whole key: at the start of INFO or after a ';'.
    const char* info = line + view.columns[VCFRecordView::kInfo];
    // A key that merely ends in these letters does not count: in "CIEND=0,5;END=200" the first hit
    // is preceded by 'I' and passed over, the second by ';' and used.
    for (const char* at = info; (at = std::strstr(at, "END=")) != nullptr; at += 4) {
        if (at == info || at[-1] == ';') {
            // END below POS (a missing or unreadable value included) would
            // make a record that ends before it starts.
            const long end = std::strtol(at + 4, nullptr, 10);
            // END is 1-based and inclusive, which makes it the exclusive end in 0-based terms.
            // With POS 101 (pos 100), END=101 gives the one-base range [100, 101), while END=100
            // is refused.
            if (end <= long(view.pos) || end > std::numeric_limits<int32_t>::max())
                return kVcfLineEndBeforePos;
            view.end = uint32_t(end);
            return 0;
        }
    }
    // Without END the record covers its REF text: POS 101 with REF "ACG" gives [100, 103).
    view.end = view.pos + uint32_t(std::strlen(line + view.columns[VCFRecordView::kRef]));
    return 0;
}

// A negative sample walks the key=value pairs of INFO; otherwise the keys come from FORMAT and the
// values from the sample's column, walked in step. It ends by calling next, so the first field is
// already current on return, and a count of -1 means there is none.
void VCFFieldIterator::init(const VCFRecordView* v, int s) {
    view = v;
    sample = s;
    count = 0;
    keyLength = valueLength = 0;
    if (sample < 0) {
        key = value = v->column(VCFRecordView::kInfo);
        columnEnd = nullptr;
    } else {
        key = v->column(VCFRecordView::kFormat);
        const char* at = v->column(VCFRecordView::kSamples);
        for (int i = 0; i < sample; ++i) {
            const char* tab = std::strchr(at, '\t');
            if (!tab) {
                // The line has fewer sample columns than asked for: the iterator is at its end
                // from the start.
                count = -1;
                return;
            }
            at = tab + 1;
        }
        value = at;
        const char* tab = std::strchr(at, '\t');
        columnEnd = tab ? tab : at + std::strlen(at);
    }
    next();
}

// Moves on from the end of the current field, using the lengths set by the previous call. The
// count is 0 during the call from init, which is why a separator is skipped only when it is above
// 0.
void VCFFieldIterator::next() {
    if (count < 0) return;
    if (sample < 0) {
        const char* at = value + valueLength;
        if (*at == '\t' || *at == '\0') {
            count = -1;
            return;
        }
        if (count > 0 && *at == ';') ++at;
        const char* pairEnd = at + std::strcspn(at, ";\t");
        const char* eq = static_cast<const char*>(std::memchr(at, '=', size_t(pairEnd - at)));
        key = at;
        // For "DP=10;DB" the first call gives DP with value "10". The second finds no '=' before
        // the pair's end and gives DB with an empty value placed at that end, which is where the
        // next call looks for the separator.
        if (eq) {
            keyLength = int32_t(eq - at);
            value = eq + 1;
            valueLength = int32_t(pairEnd - value);
        } else {
            keyLength = int32_t(pairEnd - at);
            value = pairEnd;
            valueLength = 0;
        }
    } else {
        const char* at = key + keyLength;
        if (*at == '\t' || *at == '\0') {
            count = -1;
            return;
        }
        if (count > 0 && *at == ':') ++at;
        key = at;
        keyLength = int32_t(std::strcspn(at, ":\t"));
        // Values past the last one of a short sample column are empty.
        const char* v = value + valueLength;
        // With FORMAT "GT:DP:GQ" and the sample "0/1:12", GT is "0/1" and DP is "12". For GQ, v
        // already equals columnEnd, so no ':' is skipped and the value has length 0 instead of
        // running into the next sample.
        if (count > 0 && v < columnEnd && *v == ':') ++v;
        const char* colon = static_cast<const char*>(std::memchr(v, ':', size_t(columnEnd - v)));
        value = v;
        valueLength = int32_t((colon ? colon : columnEnd) - v);
    }
    ++count;
}

// ---------------------------------------------------------------------------
// Settings, blocks and the per-thread pool

uint32_t parseSizeValue(const char* text, uint32_t fallback) {
    if (!text) return fallback;
    char* rest = nullptr;
    long long value = std::strtoll(text, &rest, 10);
    // Covers zero and negative numbers as well as text without leading digits, for which strtoll
    // returns 0.
    if (value <= 0) return fallback;
    if (*rest != '\0') {
        // Nothing may follow the suffix letter: "64KB" gives the fallback, not 64 KB.
        if (rest[1] != '\0') return fallback;
        switch (std::toupper(static_cast<unsigned char>(*rest))) {
            case 'K':
                value = value > (1LL << 40) ? (1LL << 40) : value << 10;
                break;
            case 'M':
                value = value > (1LL << 40) ? (1LL << 40) : value << 20;
                break;
            case 'G':
                value = value > (1LL << 40) ? (1LL << 40) : value << 30;
                break;
            default:
                return fallback;
        }
    }
    // Saturated rather than wrapped, so that a huge setting never becomes 0.
    return uint32_t(std::min<long long>(value, std::numeric_limits<uint32_t>::max()));
}

// The header of one allocation whose remaining bytes hold record lines, back to back and split by
// parseVcfLine. Blocks must not be moved or freed while window_ has views into their text.
struct VCFCache::Block {
    Block* next;
    uint32_t used;      // bytes of the complete records kept in it
    uint32_t capacity;  // block size minus this header
    uint32_t minPos;
    // The largest end of the kept records. fetch releases a block once this is at or below the new
    // start; it begins at 0 and minPos at the maximum, so the first kept record sets both.
    uint32_t maxEnd;

    char* text() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

using Block = VCFCache::Block;
static_assert(sizeof(Block) == 24, "a block's text starts 24 bytes in");

constexpr uint32_t kBuiltInBlockSize = 16384;
constexpr uint32_t kDefaultMaxRecordSize = 16u << 20;
constexpr uint32_t kDefaultMinSkip = 2000;
// Room for the header and a view beside some text (readFirstRecord shares
// the size).
constexpr uint32_t kSmallestBlockSize = 256;

// The values are fixed at first use for the whole process. The pool depends on this, since it
// treats its blocks as being of one default size.
struct Settings {
    uint32_t maxRecordSize = kDefaultMaxRecordSize;
    uint32_t blockSize = kBuiltInBlockSize;
    uint32_t minSkip = kDefaultMinSkip;
    bool dumpStat = false;
};

// Read on first use; the function-local static makes concurrent first
// constructions safe.
const Settings& settings() {
    static const Settings values = [] {
        Settings s;
        s.maxRecordSize =
            parseSizeValue(settingValue(Setting::kMaxVCFRecordSize), kDefaultMaxRecordSize);
        // The lower limit leaves room for text after the block header, and after the view that
        // readFirstRecord places at the front of a buffer of this size.
        s.blockSize =
            std::max(parseSizeValue(settingValue(Setting::kVCFCacheBlocksize), kBuiltInBlockSize),
                     kSmallestBlockSize);
        s.minSkip = parseSizeValue(settingValue(Setting::kVCFCacheMinskip), kDefaultMinSkip);
        s.dumpStat = settingIsSet(Setting::kVCFCacheDumpstat);
        return s;
    }();
    return values;
}

// Counts default-size blocks taken from the heap, not those reused from a pool, over all threads.
std::atomic<uint64_t> defaultBlocksEverAllocated{0};

Block* newBlock(uint32_t size) {
    return static_cast<Block*>(::operator new(size));
}

void deleteBlock(Block* block) {
    ::operator delete(block);
}

// The thread's free list of default-size blocks. Its blocks are freed when
// the thread ends; a block released after that is freed at once.
struct BlockPool {
    Block* head = nullptr;
    // Known so that clearWindow can join a whole list to the pool without walking it. Head and
    // tail are either both null or both set.
    Block* tail = nullptr;
    int32_t count = 0;
    ~BlockPool();
};

// A plain bool has no destructor, so it can still be read while the thread is ending and blockPool
// has already been destroyed. Caches that outlive the pool learn from it to free their blocks
// directly.
thread_local bool poolGone = false;
thread_local BlockPool blockPool;

BlockPool::~BlockPool() {
    poolGone = true;
    while (head) {
        Block* next = head->next;
        deleteBlock(head);
        head = next;
    }
}

BlockPool* threadPool() {
    return poolGone ? nullptr : &blockPool;
}

}  // namespace

uint32_t VCFCache::maxRecordSize() {
    return settings().maxRecordSize;
}

uint32_t VCFCache::defaultBlockSize() {
    return settings().blockSize;
}

uint32_t VCFCache::minSkip() {
    return settings().minSkip;
}

uint64_t VCFCache::defaultBlocksAllocated() {
    return defaultBlocksEverAllocated.load(std::memory_order_relaxed);
}

// Hands out an empty, unlinked block. A nonzero blockSize_ means blocks larger than the default,
// which come from the heap; with 0 the thread's pool is tried first. The block joins the cache's
// list only through appendBlock.
VCFCache::Block* VCFCache::allocBlock() {
    uint32_t size = blockSize_;
    Block* block = nullptr;
    if (size) {
        block = newBlock(size);
        stats_.maxBlockSize = std::max<uint64_t>(stats_.maxBlockSize, size);
    } else {
        size = defaultBlockSize();
        BlockPool* pool = threadPool();
        if (pool && pool->head) {
            block = pool->head;
            pool->head = block->next;
            if (!pool->head) pool->tail = nullptr;
            --pool->count;
        } else {
            block = newBlock(size);
            defaultBlocksEverAllocated.fetch_add(1, std::memory_order_relaxed);
        }
    }
    block->next = nullptr;
    block->used = 0;
    // The header is reset in full because a pooled block still carries the values of its last use.
    block->capacity = size - uint32_t(sizeof(Block));
    block->minPos = std::numeric_limits<uint32_t>::max();
    block->maxEnd = 0;
    return block;
}

// Frees a block or puts it at the head of the pool. The caller must already have unlinked it and
// dropped the views into it, since next is overwritten here.
void VCFCache::releaseBlock(Block* block) {
    BlockPool* pool = threadPool();
    // Capacity is the size less the 24-byte header. At a default of 16384 an ordinary block has
    // 16360 and is pooled, while a doubled one has 32744 and is freed.
    if (block->capacity > defaultBlockSize() || !pool) {
        deleteBlock(block);
        return;
    }
    block->next = pool->head;
    pool->head = block;
    if (!pool->tail) pool->tail = block;
    ++pool->count;
}

void VCFCache::appendBlock(Block* block) {
    block->next = nullptr;
    if (blocksTail_) {
        blocksTail_->next = block;
    } else {
        blocksHead_ = block;
    }
    blocksTail_ = block;
    ++blockCount_;
}

// Gives up the blocks and the views into them together. It leaves low_, high_ and continuing_
// alone, so callers that change position set those themselves.
void VCFCache::clearWindow() {
    stats_.maxBlocksHeld = std::max<uint64_t>(stats_.maxBlocksHeld, uint64_t(blockCount_));
    BlockPool* pool = threadPool();
    // blockSize_ is 0 only while no larger block has been in use. Once fill has raised it, the
    // list may mix sizes, so each block goes through releaseBlock.
    if (blocksHead_ && blockSize_ == 0 && pool) {
        // All default-size: the whole list joins the pool in one step.
        if (pool->tail) {
            pool->tail->next = blocksHead_;
        } else {
            pool->head = blocksHead_;
        }
        pool->tail = blocksTail_;
        pool->count += blockCount_;
    } else {
        while (blocksHead_) {
            Block* next = blocksHead_->next;
            releaseBlock(blocksHead_);
            blocksHead_ = next;
        }
    }
    blocksHead_ = blocksTail_ = nullptr;
    blockCount_ = 0;
    // Records read ahead that no request ever reached.
    for (auto it = window_.rbegin(); it != window_.rend() && it->pos >= high_; ++it) {
        ++stats_.dropped;
    }
    window_.clear();
}

// ---------------------------------------------------------------------------
// The cache

VCFCache::VCFCache(const char* path, const GenomeIndex::Param& param) : path_(path) {
    (void)settings();
    (void)threadPool();
    const InputOpening opening;
    // Every refusal here is of the input as given, met while it is opened.
    handle_ = openVcfInput(path);
    if (!handle_) PLX_THROW(InputRefused, "Failed to open vcf file %s\n", path_);

    char head[1024];
    // One byte is held back for the NUL that sscanf needs. The handle is left beyond this text, so
    // later readers seek to their own starting point.
    const ssize_t got = handle_->read(head, sizeof head - 1);
    if (got < 0) {
        PLX_THROW(InputRefused, "Failed to read vcf file %s: %s\n", path_, handle_->strerror());
    }
    if (got == 0) PLX_THROW(InputRefused, "Empty vcf file %s\n", path_);
    head[got] = '\0';
    refuseBcf(head, size_t(got));
    int major = 0, minor = 0;
    // Both numbers must be present: "##fileformat=VCFv4.2" gives 4 and 2, while "VCFv4" alone is
    // refused.
    if (std::sscanf(head, "##fileformat=VCFv%d.%d", &major, &minor) < 2) {
        PLX_THROW(InputRefused, "Unrecognized format for vcf file %s\n", path_);
    }
    if (major != 4) {
        PLX_THROW(InputRefused, "Unsupported format v%d.%d for vcf file %s\n", major, minor, path_);
    }

    // Compressed data is indexed by tabix whatever its name ends in.
    const bool compressed = dynamic_cast<const BGZFHandle*>(handle_.get()) != nullptr;
    // An .idx beside compressed data still takes precedence; in its absence Tabix is chosen
    // without looking at the name.
    ownedIndex_ = compressed && !pathExists((path_ + ".idx").c_str())
                      ? std::make_unique<Tabix>(param)
                      : createGenomeIndex(path, param);
    // Comes after the index object is made, which knows the path to look for, and before load, so
    // that a missing file gets the more helpful message.
    requireIndex();
    if (!ownedIndex_->load(path)) {
        PLX_THROW(InputRefused, "Failed to load index for %s\n", path_);
    }
    index_ = ownedIndex_.get();
    checkIndexWithinFile();
}

// BCF, BGZF-compressed or not, begins with "BCF" (the handle decodes
// compressed data whatever the name).
void VCFCache::refuseBcf(const char* head, size_t length) const {
    if (length >= 3 && std::memcmp(head, "BCF", 3) == 0) {
        PLX_THROW(InputRefused,
                  "Unsupported format BCF for vcf file %s: write it as a bgzip-compressed vcf "
                  "(bcftools view -Oz) and index that with tabix -p vcf\n",
                  path_);
    }
}

// Only a .tbi (compressed files) or a .idx beside the file is read: a
// missing one is named with what makes it, before the index kind's own
// complaint of a file it cannot open.
void VCFCache::requireIndex() const {
    const std::string indexPath = ownedIndex_->indexPathOf(path_.c_str());
    if (pathExists(indexPath.c_str())) return;
    if (!dynamic_cast<const BGZFHandle*>(handle_.get())) {
        PLX_THROW(InputRefused,
                  "Missing index for vcf file %s: a plain vcf file is read with its index %s; "
                  "compress it with bgzip and index it with tabix -p vcf\n",
                  path_, indexPath);
    }
    if (pathExists((path_ + ".csi").c_str())) {
        PLX_THROW(InputRefused,
                  "Missing index for vcf file %s: its .csi index is not read; make its index %s "
                  "with tabix -p vcf\n",
                  path_, indexPath);
    }
    PLX_THROW(InputRefused, "Missing index for vcf file %s: make its index %s with tabix -p vcf\n",
              path_, indexPath);
}

// An index that points past the end of the data means the file was cut
// short or damaged (or the index is another file's): said while the inputs
// are opened, rather than as a failed seek in the middle of a walk.
void VCFCache::checkIndexWithinFile() const {
    const int64_t size = handle_->size();
    // A negative size means that it is not known, and the check is left out.
    if (size < 0) return;
    // BGZF offsets hold the block's file offset in their upper 48 bits.
    const int shift = dynamic_cast<const BGZFHandle*>(handle_.get()) ? 16 : 0;
    for (const auto& [name, ci] : index_->indices) {
        // A contig without an index, or with an empty range, has no offsets to compare.
        if (!ci || ci->begin >= ci->end) continue;
        // For BGZF a begin of 1000 * 65536 + 20 means byte 20 of the block at file offset 1000, so
        // 1000 is compared with the size. Plain files use the offset as it is.
        const int64_t first = int64_t(uint64_t(ci->begin) >> shift);
        // An end may fall just past the last block.
        const int64_t last = int64_t(uint64_t(ci->end) >> shift);
        // A record has to begin inside the file, but the end may equal its size: in a file of 5000
        // bytes an end at 5000 passes and one at 5001 is refused.
        if (first < size && last <= size) continue;
        PLX_THROW(InputRefused,
                  "Truncated or damaged vcf file %s: its index %s has records of contig %s past "
                  "the end of the file (%ld bytes)\n",
                  path_, index_->indexPathOf(path_.c_str()), name, long(size));
    }
}

// The copy borrows the index and, for its counters, the statistics of the source, so the source
// must outlive it. It takes over the block size that the source has already grown to, but none of
// its window.
VCFCache::VCFCache(const VCFCache& other)
    : path_(other.path_),
      index_(other.index_),
      sharedIndex_(true),
      parentStats_(const_cast<Statistics*>(&other.stats_)),
      blockSize_(other.blockSize_) {
    (void)threadPool();
    // fill continues from the position of the handle, so two caches cannot read through the same
    // one.
    handle_ = other.handle_->clone();
    if (!handle_) PLX_THROW(std::runtime_error, "Failed to open vcf file %s\n", path_);
}

VCFCache::Statistics& VCFCache::Statistics::operator+=(const Statistics& o) {
    fills += o.fills;
    seeks += o.seeks;
    records += o.records;
    skipped += o.skipped;
    dropped += o.dropped;
    fetched += o.fetched;
    // High-water marks combine as a maximum, where the other counters add up.
    maxBlocksHeld = std::max(maxBlocksHeld, o.maxBlocksHeld);
    maxBlockSize = std::max(maxBlockSize, o.maxBlockSize);
    return *this;
}

VCFCache::~VCFCache() {
    // Runs first because it still updates the counters for dropped records and held blocks, which
    // are reported below.
    clearWindow();
    // The contig's index must be released while the index that holds it still exists, hence before
    // ownedIndex_ is reset.
    if (contigIndex_) index_->releaseContigIndex(contigIndex_);
    handle_.reset();
    ownedIndex_.reset();
    if (!settings().dumpStat) return;
    // A copy adds its counters to its source and prints nothing; the line is printed by a cache
    // that has no source.
    if (parentStats_) {
        addToSourceCounters(*parentStats_, stats_);
        return;
    }
    std::lock_guard<std::mutex> lock(cloneCounterMutex());
    // allocBlock records the size of larger blocks only, so the default size is brought in here.
    stats_.maxBlockSize = std::max<uint64_t>(stats_.maxBlockSize, defaultBlockSize());
    std::fprintf(stderr,
                 "stat: %lu/%lu fills/seeks %lu/%lu/%lu/%lu records/skipped/dropped/fetched "
                 "%lu/%lu/%lu cbs/cbn/cbz %s\n",
                 (unsigned long)stats_.fills, (unsigned long)stats_.seeks,
                 (unsigned long)stats_.records, (unsigned long)stats_.skipped,
                 (unsigned long)stats_.dropped, (unsigned long)stats_.fetched,
                 (unsigned long)stats_.maxBlockSize, (unsigned long)stats_.maxBlocksHeld,
                 (unsigned long)defaultBlocksAllocated(), path_.c_str());
}

// Selects the contig for later fetches and empties the window, unless it is the one already
// selected. With a null name no contig is selected, and fill then reads nothing.
void VCFCache::setContig(const char* name) {
    GenomeIndex::ContigIndex* ci = name ? index_->getContigIndex(name) : nullptr;
    if (ci == contigIndex_) {
        // getContigIndex counted one more user, and this cache already holds the contig once, so
        // the extra hold is given back.
        if (ci) index_->releaseContigIndex(ci);
        return;
    }
    clearWindow();
    // A high_ of 0 stands for nothing read yet: the next fetch cannot take itself for a
    // continuation and starts from its own start.
    low_ = high_ = 0;
    continuing_ = false;
    // The new one is held before the old one goes, so that a lazily loaded
    // index never evicts a contig selected again.
    GenomeIndex::ContigIndex* previous = contigIndex_;
    contigIndex_ = ci;
    if (previous) index_->releaseContigIndex(previous);
}

// Makes the window hold the contig's records that overlap [start, end). It is cheap when starts do
// not decrease: blocks behind the start go, and reading resumes where it stopped. A start below
// low_ throws the window away, because records ending before low_ may have been skipped or
// released.
void VCFCache::fetch(Locus start, Locus end) {
    Locus readPos = 0;
    if (start < low_) {
        clearWindow();
        low_ = start;
        high_ = 0;
        continuing_ = false;
    } else {
        if (start > low_) {
            stats_.maxBlocksHeld = std::max<uint64_t>(stats_.maxBlocksHeld, uint64_t(blockCount_));
            // Works on whole blocks from the front and stops at the first that still reaches past
            // start. Records that end earlier may therefore remain in the window; getOverlapping
            // filters them out.
            while (blocksHead_ && blocksHead_->maxEnd <= start) {
                Block* gone = blocksHead_;
                blocksHead_ = gone->next;
                if (!blocksHead_) blocksTail_ = nullptr;
                releaseBlock(gone);
                --blockCount_;
            }
            // Views are in block order: those ahead of the first kept
            // block's text pointed into released blocks.
            if (!blocksHead_) {
                window_.clear();
            } else {
                const char* text = blocksHead_->text();
                while (!window_.empty() && (window_.front().line < text ||
                                            window_.front().line >= text + blocksHead_->used)) {
                    window_.pop_front();
                }
            }
            low_ = start;
        }
        readPos = high_;
    }
    // The window already covers the range, so the file is not touched.
    if (readPos >= end) return;
    // Reading on is preferred to an index lookup for short gaps. With high_ 10000 and a minimum
    // skip of 2000, a start of 11500 continues from 10000, while 12500 goes through the index. The
    // sum is taken in 64 bits so that it cannot wrap.
    const bool nearby = readPos != 0 && uint64_t(start) < uint64_t(readPos) + minSkip();
    fill(nearby ? readPos : start, end, readPos);
    // The last record read may start beyond end. Further records at that same position may still
    // be unread, so high_ stops at its pos and not after it: a request reaching past that pos
    // reads on.
    high_ = window_.empty() ? end : std::max(end, window_.back().pos);
}

// Looks only at the window, so fetch must have covered the range first. The pointers refer to
// elements of window_ and hold until a later fetch or setContig drops them.
void VCFCache::getOverlapping(Locus start, Locus end, std::vector<const VCFRecordView*>& out) {
    for (const VCFRecordView& view : window_) {
        // Views are in file order, which is by position, so nothing after this one can start
        // before end.
        if (view.pos >= end) break;
        if (view.end > start) {
            out.push_back(&view);
            ++stats_.fetched;
        }
    }
}

void VCFCache::seekTo(int64_t offset) {
    if (handle_->seek(offset, SEEK_SET) < 0) throwReadError();
    ++stats_.seeks;
}

// Has to be called with the line as parseVcfLine left it, since the contig and POS are quoted from
// the split text.
void VCFCache::throwLineError(int failure, const char* line) {
    // Handled first: such a line may have no terminated POS to quote.
    if (failure == kVcfLineTooFewColumns) {
        PLX_THROW(std::runtime_error, "Corrupted vcf file %s\n", path_);
    }
    // CHROM and POS are NUL-terminated texts once the line is parsed.
    const char* chrom = line;
    const char* pos = line + std::strlen(line) + 1;
    if (failure == kVcfLineBadPos) {
        PLX_THROW(
            std::runtime_error,
            "Corrupted vcf file %s: record %s:%s has a POS that is not a whole number from 1\n",
            path_, chrom, pos);
    }
    PLX_THROW(std::runtime_error, "Corrupted vcf file %s: record %s:%s has an END below its POS\n",
              path_, chrom, pos);
}

// Returns, in file order, the contig's "#FGQB" lines as edge items and its records merged into
// runs between them. How much of the file is read depends on the reading mode and on where the
// index places the contig.
std::vector<GvcfEdgeItem> VCFCache::readEdgeItems(const char* contig, EdgeReading reading) {
    std::vector<GvcfEdgeItem> items;
    std::string line;
    std::vector<char> name(1024);
    // Appends the items of [from, to); at most recordLimit records (-1: all).
    const auto scan = [&](int64_t from, int64_t to, int recordLimit) {
        if (handle_->seek(from, SEEK_SET) < 0) throwReadError();
        for (int records = 0; recordLimit < 0 || records < recordLimit;) {
            const int64_t at = handle_->seek(0, SEEK_CUR);
            if (at < 0) throwReadError();
            if (at >= to) break;
            GvcfEdgeItem edge;
            edge.edge = true;
            if (!edge.block.read(handle_.get(), name.data(), int(name.size()))) {
                PLX_THROW(std::runtime_error,
                          "Corrupted vcf file %s: a \"#FGQB\" line cannot be read\n", path_);
            }
            // An empty name means that no such line stood here; the line is then read below as a
            // header line or record.
            if (name[0] != '\0') {
                if (std::strcmp(name.data(), contig) == 0) items.push_back(std::move(edge));
                continue;
            }
            const int got = readLine(handle_.get(), line);
            if (got < 0) throwReadError();
            if (got == 0) break;
            if (line[0] == '#') continue;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            VCFRecordView view;
            if (const int failed = parseVcfLine(view, line.data()))
                throwLineError(failed, line.data());
            if (std::strcmp(line.c_str(), contig) != 0) continue;
            // Counts this contig's records only, so lines of other contigs do not use up the
            // limit.
            ++records;
            // A run lasts until the next edge: records [100, 150) and [150, 180) with no edge
            // between them become one run [100, 180).
            if (items.empty() || items.back().edge) {
                GvcfEdgeItem run;
                run.start = view.pos;
                run.end = view.end;
                items.push_back(std::move(run));
            } else {
                // An earlier record may reach further than a later one, so the end is kept as a
                // maximum.
                items.back().end = std::max(items.back().end, view.end);
            }
        }
    };

    const GenomeIndex::ContigIndex* own = index_->getContigIndex(contig);
    // The index gives no place for a contig without records, but it may still have edge lines
    // anywhere, so the whole file is scanned.
    if (!own || own->count <= 0) {
        if (own) index_->releaseContigIndex(const_cast<GenomeIndex::ContigIndex*>(own));
        scan(0, INT64_MAX, -1);
        return items;
    }
    // The stretch of the file around the contig's records, found from where
    // the other contigs' records lie.
    const int64_t begin = own->begin, end = own->end;
    index_->releaseContigIndex(const_cast<GenomeIndex::ContigIndex*>(own));
    // Suppose the contig lies at offsets 600 to 850, with neighbours at 0 to 500 and 900 to 1200.
    // Then before is 500 and next is 900, and edge lines in both gaps are found. The defaults
    // reach to the start and the end of the file.
    int64_t before = 0, next = INT64_MAX;
    for (const auto& [other, ci] : index_->indices) {
        if (!ci || ci->count <= 0 || ci->name == contig) continue;
        if (ci->end <= begin) before = std::max(before, ci->end);
        if (ci->begin >= end) next = std::min(next, ci->begin);
    }
    switch (reading) {
        case EdgeReading::kLeading:
            scan(before, begin, -1);
            break;
        case EdgeReading::kEnds:
            scan(before, begin, -1);
            // One record is enough to put a run between the leading and the trailing edges; that
            // run spans just this record, not the whole contig.
            scan(begin, end, 1);
            scan(end, next, -1);
            break;
        case EdgeReading::kWhole:
            scan(before, next, -1);
            break;
    }
    return items;
}

void VCFCache::throwReadError() {
    PLX_THROW(std::runtime_error, "Failed to read vcf file %s, %s\n", path_, handle_->strerror());
}

// Reads records into blocks until one starts at or after to, or the contig's data ends. If from
// equals readPos and the last fill left off in mid-contig, it continues at the handle's position;
// otherwise it clears the window, asks the index and seeks. Records ending at or before low_ are
// read but not kept.
void VCFCache::fill(Locus from, Locus to, Locus readPos) {
    if (!contigIndex_) return;
    ++stats_.fills;
    int64_t p = handle_->seek(0, SEEK_CUR);
    // The first line of a continuation must not lie before what was read.
    bool checkOrder = false;
    if (continuing_ && from == readPos) {
        // A continuation needs no index query: one chunk from here to the contig's end is enough,
        // and the loop stops on position.
        chunks_.assign(1, BamIndexChunk{uint64_t(p), uint64_t(contigIndex_->end)});
        checkOrder = true;
    } else {
        continuing_ = false;
        clearWindow();
        chunks_.clear();
        // No chunks means no records in the range. continuing_ stays false, so the next fill
        // queries the index again.
        if (!contigIndex_->query(from, to, chunks_) || chunks_.empty()) return;
        p = int64_t(chunks_[0].begin);
        seekTo(p);
    }

    // Remembered because this block is already in the list: appending it again would link it
    // twice, and releasing it would leave its views dangling.
    Block* const tailAtStart = blocksTail_;
    // The tail that the fill continued stays; an empty block goes back.
    auto retire = [&](Block* block) {
        if (block == tailAtStart) return;
        if (block->used == 0) {
            releaseBlock(block);
        } else {
            appendBlock(block);
        }
    };
    auto truncated = [&]() {
        throwUntranslated<std::runtime_error>("Truncated vcf file " + path_);
    };

    const char* const contig = contigIndex_->name.c_str();
    size_t chunk = 0;
    Locus last = from;
    bool firstPass = true;
    bool ended = false;
    Block* current = nullptr;
    try {
        while (!ended && last < to && chunk < chunks_.size()) {
            // The first pass goes on filling the tail block. When no room is left there, the inner
            // loop does not run and the next pass allocates a new block.
            current = firstPass && blocksTail_ ? blocksTail_ : allocBlock();
            firstPass = false;
            char* write = current->text() + current->used;
            int64_t room = int64_t(current->capacity) - current->used - 1;
            // The bytes of an unfinished line already in the current block, directly before write.
            uint32_t partial = 0;
            while (room >= 1 && last < to) {
                // p moves forward only after a parsed record, so this detects that the last record
                // reached the end of its chunk.
                if (chunks_[chunk].end <= uint64_t(p)) {
                    while (chunk < chunks_.size() && chunks_[chunk].end <= uint64_t(p)) ++chunk;
                    if (chunk == chunks_.size()) {
                        ended = true;
                        break;
                    }
                    if (uint64_t(p) < chunks_[chunk].begin) {
                        p = int64_t(chunks_[chunk].begin);
                        seekTo(p);
                    }
                }
                const ssize_t got = handle_->read_until(write, size_t(room), '\n');
                if (got < 0) throwReadError();
                if (got == 0) {
                    // The file ends where the index still has records: it
                    // was cut short.
                    if (partial || uint64_t(handle_->seek(0, SEEK_CUR)) < chunks_[chunk].end)
                        truncated();
                    ended = true;
                    break;
                }
                if (write[got - 1] != '\n') {
                    // The read stopped before a newline with room to spare, so the file ends in
                    // the middle of a line.
                    if (got < room) truncated();
                    // A line reaching past the indexed data: index and file
                    // disagree.
                    if (uint64_t(handle_->seek(0, SEEK_CUR)) >= chunks_[chunk].end) {
                        PLX_THROW(std::runtime_error, "Corrupted index for %s\n", path_);
                    }
                    // A line that does not fit behind other records first moves to a fresh block.
                    // Only when it overflows a block of its own does the size double, up to
                    // maxRecordSize, and it stays raised for later blocks.
                    if (current->used == 0) {
                        const uint32_t size = blockSize_ ? blockSize_ : defaultBlockSize();
                        if (size >= maxRecordSize()) {
                            PLX_THROW(std::runtime_error,
                                      "Cannot handle vcf lines longer than %ld in file %s\n",
                                      long(room), path_);
                        }
                        blockSize_ =
                            uint32_t(std::min<uint64_t>(2 * uint64_t(size), maxRecordSize()));
                    }
                    Block* next = allocBlock();
                    // The beginning of the line is carried over so that its text is contiguous. A
                    // 20000-byte line first fills 16359 bytes of a 16384-byte block; these are
                    // copied into a 32768-byte one, which has room for 16384 more, and the
                    // remaining 3641 follow.
                    std::memcpy(next->text(), write - partial, partial + size_t(got));
                    retire(current);
                    current = next;
                    partial += uint32_t(got);
                    write = current->text() + partial;
                    room = int64_t(current->capacity) - partial - 1;
                    continue;
                }

                write[got - 1] = '\0';
                char* line = write - partial;
                const uint32_t length = partial + uint32_t(got);  // with its NUL
                partial = 0;
                // Where the next read goes when this line is not kept.
                auto discard = [&]() {
                    write = line;
                    room = int64_t(current->capacity) - (line - current->text()) - 1;
                };
                if (line[0] == '#') {
                    discard();
                    continue;
                }
                ++stats_.records;
                VCFRecordView view;
                if (const int failed = parseVcfLine(view, line)) throwLineError(failed, line);
                // Compares the CHROM text, which the parse has just ended with NUL: a record of
                // another contig here means the index does not fit the file.
                if (std::strcmp(line, contig) != 0) {
                    PLX_THROW(std::runtime_error, "Corrupted index for %s\n", path_);
                }
                // The first record after a seek. If it already starts at or after to, the range is
                // empty. The record is not kept and continuing_ stays false, so a later fill seeks
                // back to it instead of reading on behind it.
                if (!continuing_) {
                    if (view.pos >= to) {
                        ++stats_.dropped;
                        ended = true;
                        break;
                    }
                    // The query was needed only to find the starting point; from the first record
                    // on, reading is sequential up to the contig's end.
                    chunks_.assign(1, BamIndexChunk{uint64_t(p), uint64_t(contigIndex_->end)});
                    chunk = 0;
                    continuing_ = true;
                } else if (checkOrder && view.end <= last) {
                    PLX_THROW(std::runtime_error, "Unsorted vcf file %s\n", path_);
                }
                checkOrder = false;
                last = view.pos;
                p = handle_->seek(0, SEEK_CUR);
                // Requests below low_ start afresh in fetch, so a record that ends at or before it
                // cannot be asked for from this window. Its space is reused by the next line.
                if (view.end > low_) {
                    current->minPos = std::min(current->minPos, view.pos);
                    current->maxEnd = std::max(current->maxEnd, view.end);
                    window_.push_back(view);
                    // Moving used past the line is what keeps it; until then the next read may
                    // overwrite its bytes.
                    current->used = uint32_t(line - current->text()) + length;
                    write = current->text() + current->used;
                    room = int64_t(current->capacity) - current->used - 1;
                } else {
                    ++stats_.skipped;
                    discard();
                }
            }
            retire(current);
            current = nullptr;
        }
    } catch (...) {
        // Kept views may point into the current block: it joins the list.
        if (current) retire(current);
        throw;
    }
}

// ---------------------------------------------------------------------------
// Header and contigs

void VCFCache::readHeader(VCFHeader& header) {
    // The position is put back afterwards, since a continuing fill picks up from wherever the
    // handle stands.
    const int64_t at = handle_->seek(0, SEEK_CUR);
    handle_->seek(0, SEEK_SET);
    header.read(handle_.get());
    handle_->seek(at, SEEK_SET);
}

// Returns the first record after the header, or null when there is none. The view is built at the
// front of buffer with its text behind it, so it is valid only while the caller leaves the buffer
// alone.
const VCFRecordView* VCFCache::readFirstRecord(VCFHeader& header, std::vector<char>& buffer) {
    const int64_t at = handle_->seek(0, SEEK_CUR);
    handle_->seek(0, SEEK_SET);
    header.read(handle_.get());
    int64_t lineStart = handle_->seek(0, SEEK_CUR);
    const VCFRecordView* result = nullptr;
    uint64_t size = defaultBlockSize();
    for (;;) {
        if (size > maxRecordSize()) break;
        buffer.resize(size);
        char* text = buffer.data() + sizeof(VCFRecordView);
        const size_t room = size - sizeof(VCFRecordView) - 1;
        const ssize_t got = handle_->read_until(text, room, '\n');
        if (got < 0) throwReadError();
        if (got == 0) break;
        if (text[got - 1] != '\n') {
            if (size_t(got) < room) PLX_THROW(std::runtime_error, "Truncated vcf file %s\n", path_);
            if (size >= maxRecordSize()) {
                PLX_THROW(std::runtime_error,
                          "Cannot handle vcf lines longer than %ld in file %s\n", long(room),
                          path_);
            }
            // The line is read again from its beginning into the doubled buffer, so lineStart has
            // to follow every skipped '#' line.
            handle_->seek(lineStart, SEEK_SET);
            size = std::min<uint64_t>(2 * size, maxRecordSize());
            continue;
        }
        text[got - 1] = '\0';
        if (text[0] == '#') {
            lineStart = handle_->seek(0, SEEK_CUR);
            continue;
        }
        VCFRecordView* view = new (buffer.data()) VCFRecordView;
        if (const int failed = parseVcfLine(*view, text)) throwLineError(failed, text);
        result = view;
        break;
    }
    handle_->seek(at, SEEK_SET);
    return result;
}

// Chooses the header's contig group that shares the most names with the index; on a tie the first
// in the map's order stays. The result points into groups, which must outlive it, and is null when
// there are no groups.
const std::vector<Contig>* selectAssembly(
    const std::vector<Contig>& indexContigs,
    const std::map<std::string, std::vector<Contig>>& groups) {
    if (groups.empty()) return nullptr;
    if (groups.size() == 1) return &groups.begin()->second;
    std::set<std::string_view> names;
    for (const Contig& contig : indexContigs) names.insert(contig.name);
    const std::vector<Contig>* best = nullptr;
    size_t bestCount = 0;
    for (const auto& [assembly, group] : groups) {
        size_t count = 0;
        for (const Contig& contig : group) count += names.count(contig.name);
        if (!best || count > bestCount) {
            best = &group;
            bestCount = count;
        }
    }
    return best;
}

// Fills in contig lengths from the header when the index has none, judged by its first contig. A
// copy returns the list as it is, because the index it shares belongs to its source.
const std::vector<Contig>& VCFCache::getContigs() {
    std::vector<Contig>& contigs = index_->contigs;
    if (sharedIndex_ || contigs.empty() || contigs.front().length != 0) return contigs;
    VCFHeader header;
    readHeader(header);
    const auto groups = header.getContigsByAssembly();
    const std::vector<Contig>* group = selectAssembly(contigs, groups);
    if (!group) return contigs;
    std::map<std::string_view, Locus> lengths;
    // The views and group point into groups, which therefore stays in scope until the lengths are
    // applied. For a repeated name, emplace keeps the first length.
    for (const Contig& contig : *group) lengths.emplace(contig.name, contig.length);
    std::vector<Contig> updated = contigs;
    for (Contig& contig : updated) {
        auto it = lengths.find(contig.name);
        // Contigs that the header does not declare keep the length they had.
        if (it != lengths.end()) contig.length = it->second;
    }
    index_->setContigs(updated);
    return index_->contigs;
}

bool VCFCache::checkContigs(const std::vector<Contig>& reference,
                            const std::map<std::string, int>& referenceIndex, bool reportMissing) {
    VCFHeader header;
    readHeader(header);
    return checkHeaderContigs(header, reference, referenceIndex, reportMissing);
}

// Returns false when a declared contig differs in size from the reference or, with reportMissing,
// when contigs are missing from it. Each problem is printed and the check goes on, so one run
// shows them all.
bool VCFCache::checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& reference,
                                  const std::map<std::string, int>& referenceIndex,
                                  bool reportMissing) {
    const auto groups = header.getContigsByAssembly();
    const std::vector<Contig>* group = selectAssembly(index_->contigs, groups);
    // Records on a contig that the header does not declare are as lost as
    // those on a declared one, which the loop below names.
    bool mismatch = reportMissing && !checkRecordContigs(referenceIndex, group);
    // Without declared contigs the result rests on the record check alone.
    if (!group) return !mismatch;
    size_t matched = 0;
    for (const Contig& contig : *group) {
        auto it = referenceIndex.find(contig.name);
        if (it != referenceIndex.end()) {
            // A declared length of 0xFFFFFFFF is not compared, and such a contig counts as matched
            // by name.
            if (contig.length != 0xFFFFFFFFu && contig.length != reference[it->second].length) {
                std::fprintf(stderr,
                             "Contig %s has a different size in the vcf file %s than in the "
                             "reference\n",
                             contig.name.c_str(), path_.c_str());
                mismatch = true;
            } else {
                ++matched;
            }
        } else if (reportMissing) {
            reportMissingContig(contig.name);
            mismatch = true;
        }
    }
    // This is a warning only and does not change the result: without reportMissing, a file that
    // shares no contig name with the reference still passes.
    if (!group->empty() && matched == 0) {
        std::fprintf(stderr,
                     "Warning: Contigs in the vcf file %s do not match any contigs in the "
                     "reference\n",
                     path_.c_str());
    }
    return !mismatch;
}

bool VCFCache::checkRecordContigs(const std::map<std::string, int>& referenceIndex) {
    return checkRecordContigs(referenceIndex, nullptr);
}

// Finds contigs that have records but are absent from the reference. Names in reported still make
// the result false but are not printed here, because the caller prints them itself; a null
// reported prints every one.
bool VCFCache::checkRecordContigs(const std::map<std::string, int>& referenceIndex,
                                  const std::vector<Contig>* reported) {
    bool missing = false;
    for (const Contig& contig : index_->contigs) {
        if (referenceIndex.count(contig.name)) continue;
        // Only a contig with an index holds records.
        const auto at = index_->indices.find(contig.name);
        if (at == index_->indices.end() || !at->second) continue;
        missing = true;
        if (reported && std::any_of(reported->begin(), reported->end(),
                                    [&](const Contig& c) { return c.name == contig.name; }))
            continue;
        reportMissingContig(contig.name);
    }
    return !missing;
}

void VCFCache::reportMissingContig(const std::string& name) const {
    std::fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n",
                 name.c_str(), path_.c_str());
}

// Takes the smallest power of two above size, if that exceeds the default block size. At a default
// of 16384, a size of 16384 gives 32768, while 16383 gives 16384 and so 0, which means pooled
// default blocks.
void VCFCache::setCacheBlockSize(unsigned int size) {
    // Setting blockSize_ to 0 while larger blocks are held would make clearWindow put them into
    // the default-size pool.
    PLX_ASSERT(blocksHead_ == nullptr);
    uint64_t power = 1;
    while (power <= size) power <<= 1;
    blockSize_ = power > defaultBlockSize() ? uint32_t(std::min<uint64_t>(power, UINT32_MAX)) : 0;
}

}  // namespace plx
