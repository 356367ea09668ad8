/*
 * Builds, loads, checks, queries, writes and compares BAI indexes, which map regions of a contig
 * to virtual file offsets in a BAM file. BamIndex keeps two tables per contig: bins, which map a
 * bin number to chunks of offsets, and linear, which gives the lowest offset for each fixed
 * window. BamIndexHelper fills these tables from reads arriving in coordinate order, either
 * straight into a BamIndex or into tables of its own that merge_one and merge later shift and
 * join. A helper needs its add calls first and finish last, because the final chunk stays open
 * until then. After load, the tables come from parse and pass checkOffsets; query then picks bins
 * with regionBins and prunes their chunks with regionStart.
 */
#include "readdata/bam/bamindex.h"

#include <errno.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/check.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/settings.h"
#include "readdata/io/iohandle.h"

namespace plx {

namespace {

constexpr uint64_t kUnset = BamIndexHelper::kUnset;
constexpr int kMetaBin = BamIndex::kMetaBin;
constexpr int kWindowShift = BamIndex::kWindowShift;

// Any value, even empty, stops the builders from producing the pseudo-bin;
// read at start-up.
const bool disableMetaBin = settingIsSet(Setting::kDisableBAMMaxBin);

// The static makes the setting count as it stood at the first call; later changes have no effect.
// The same holds for the two functions below.
bool dumpAdds() {
    static const bool on = settingIsSet(Setting::kBAMIndexDump);
    return on;
}

bool cramOffsets() {
    static const bool on = settingIsSet(Setting::kCRAMIndexPrint);
    return on;
}

bool compareAll() {
    static const bool on = settingIsSet(Setting::kBAMIndexCmpPrintAll);
    return on;
}

uint32_t get32(const uint8_t* p) {
    // Each byte is widened to uint32_t before the shift. As a plain byte it would promote to int,
    // and a top byte of 128 or more shifted by 24 would not fit. Going byte by byte also keeps the
    // result independent of host byte order and alignment.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t get64(const uint8_t* p) {
    return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32;
}

// Least significant byte first, the order get32 expects: 0x01020304 is stored as 04 03 02 01.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, uint32_t(v));
    put32(out, uint32_t(v >> 32));
}

// A bounded cursor over the bytes of an index file: every count read from
// the file is checked against the bytes left before anything is sized by it.
class IndexReader {
  public:
    IndexReader(const std::vector<uint8_t>& data, const char* name) : data(data), name(name) {}

    // Throws with the current position, so callers check before they advance pos; the offset in
    // the message is then where the missing bytes were expected.
    [[noreturn]] void truncated() const {
        PLX_THROW(std::runtime_error,
                  "Failed to read index file %s, corrupted/truncated file at offset %ld\n", name,
                  long(pos));
    }
    size_t left() const { return data.size() - pos; }
    uint32_t u32() {
        if (left() < 4) truncated();
        uint32_t v = get32(data.data() + pos);
        pos += 4;
        return v;
    }
    uint64_t u64() {
        if (left() < 8) truncated();
        uint64_t v = get64(data.data() + pos);
        pos += 8;
        return v;
    }
    // A count of items of at least itemBytes each, all still to come.
    size_t count(size_t itemBytes) {
        // The count is signed in the file, so a negative one is refused before the cast to size_t
        // would turn it into a huge number. Dividing what is left, instead of multiplying n,
        // avoids overflow: with 40 bytes left and items of 16 bytes, a count of 2 passes and 3 is
        // refused.
        const int32_t n = int32_t(u32());
        if (n < 0 || size_t(n) > left() / itemBytes) truncated();
        return size_t(n);
    }

    // Held by reference, as name is by pointer: both must outlive the reader.
    const std::vector<uint8_t>& data;
    const char* name;
    size_t pos = 0;
};

// Reads what is left of a handle's data.
bool readAll(IOHandle* io, std::vector<uint8_t>& data) {
    // The size is a hint: a special file may claim any.
    const int64_t size = io->size();
    // Reserving only saves reallocations; the loop below reads to the real end whatever size was
    // reported. Sizes of 1 GiB and up are not reserved in advance.
    if (size > 0 && size < (int64_t(1) << 30)) data.reserve(size_t(size));
    uint8_t piece[65536];
    for (;;) {
        const ssize_t got = io->read(piece, sizeof piece);
        // On a read error, data keeps the bytes read so far, so the caller has to look at the
        // result before using it.
        if (got < 0) return false;
        if (got == 0) return true;
        data.insert(data.end(), piece, piece + got);
    }
}

// An index written before its file was last changed may not describe it.
// Whole seconds, as samtools compares: files written or copied together in
// one second (an index built right after its BAM, a checkout) are not told
// apart by write order.
void warnIfOlder(const std::string& indexPath, const char* bamPath) {
    // Remote objects carry no local modification times.
    if (isRemotePath(bamPath) || isRemotePath(indexPath.c_str())) return;
    struct stat index, bam;
    // If either file cannot be examined there is nothing to compare, and the check ends silently;
    // it is only advisory.
    if (::stat(indexPath.c_str(), &index) != 0 || ::stat(bamPath, &bam) != 0) return;
    if (index.st_mtim.tv_sec < bam.st_mtim.tv_sec) {
        std::fprintf(stderr, "Warning: index file %s is older than %s\n", indexPath.c_str(),
                     bamPath);
    }
}

// The reg2bins rule: for each level, the first and last bin that may hold
// reads overlapping [beg, end).
struct BinRange {
    int first, last;
};

// Fills out with one range per level, from the whole-contig bin 0 down to the smallest bins, and
// returns how many were filled. For [100000, 200000) the last base is 199999, which gives bins 0,
// 1, 9, 73, 585 to 586 (100000 >> 17 is 0, 199999 >> 17 is 1) and 4687 to 4693 (windows 6 to 12).
// An empty region gives 0 ranges.
int regionBins(uint32_t beg, uint32_t end, BinRange out[6]) {
    if (beg >= end) return 0;
    // The binning scheme covers 2^29 bases, so a larger end, such as one meaning "to the end of
    // the contig", is cut there. Without the cut, a level's range would run into the bin numbers
    // of the next level.
    const uint32_t last = std::min<uint32_t>(end, 1u << 29) - 1;
    out[0] = {0, 0};
    int n = 1;
    static constexpr struct {
        int offset, shift;
    } kLevels[] = {{1, 26}, {9, 23}, {73, 20}, {585, 17}, {4681, 14}};
    for (const auto& level : kLevels) {
        // Happens when beg itself lies past 2^29: the capped last base is then before beg and the
        // level has no bin to offer.
        if ((beg >> level.shift) > (last >> level.shift)) continue;
        out[n++] = {level.offset + int(beg >> level.shift),
                    level.offset + int(last >> level.shift)};
    }
    return n;
}

// A virtual offset holds the position of a compressed block in its upper bits and the position
// inside the unpacked block in its low 16. In the split form, 327680010 prints as 5000/10, since
// 5000 * 65536 is 327680000.
void printOffsetLine(FILE* out, const char* indent, uint64_t v) {
    if (cramOffsets()) {
        std::fprintf(out, "%s%lld/%d\n", indent, (long long)(v >> 16), int(v & 0xFFFF));
    } else {
        std::fprintf(out, "%s%lld\n", indent, (long long)v);
    }
}

// compare() tolerates one constant shift of all offsets (the same reads
// written at another place of a file): the first pair compared fixes it.
class OffsetShift {
  public:
    // With a first pair of 5000 and 3000 the shift becomes 2000, and a later pair of 7000 and 5000
    // matches while 7000 and 5001 does not. Unsigned subtraction wraps, so it works equally when b
    // is the larger side.
    bool matches(uint64_t a, uint64_t b) {
        if (!known) {
            shift = a - b;
            known = true;
        }
        return a - b == shift;
    }

  private:
    bool known = false;
    uint64_t shift = 0;
};

}  // namespace

// ---- chunk lists ----

bool checkBamIndexRange(const BamHeader* header) {
    // A missing header or one without contigs has nothing out of range and counts as fitting.
    if (!header || header->n_targets <= 0) return true;
    bool fits = true;
    // The loop goes on after a misfit so that each contig that is too long gets its own message.
    for (int32_t k = 0; k < header->n_targets; ++k) {
        if (header->target_len[k] > BamIndex::kMaxIndexedLength) {
            PLX_PRINT_ERROR("Contig %s length %u is out of range for bam index\n",
                            header->target_name[k], header->target_len[k]);
            fits = false;
        }
    }
    return fits;
}

// ---- BamIndex ----

BamIndex::BamIndex(const char* path, int mode) : BamIndexBase(path), mode(mode) {}

BamIndex::BamIndex(const char* indexPath, const BamHeader* header)
    : BamIndexBase(indexPath), writeOnDestroy(1), n_ref(header ? header->n_targets : 0) {
    // Both tables need exactly n_ref entries before a BamIndexHelper is attached, because its
    // constructor asserts this.
    bins.resize(size_t(n_ref));
    linear.resize(size_t(n_ref));
}

BamIndex::~BamIndex() {
    // A status of -2 means that reads did not fit the index, so an error is printed in place of
    // writing an incomplete file. With other non-zero values nothing is written or said.
    if (status == -2) {
        PLX_PRINT_ERROR("Read alignments are out of range for bam index. Skip generating %s\n",
                        path.c_str());
    } else if (writeOnDestroy && status == 0) {
        try {
            write(path.c_str());
        } catch (const std::exception& e) {
            // A destructor cannot raise: the message goes to standard error.
            const size_t n = std::strlen(e.what());
            std::fputs(e.what(), stderr);
            if (n == 0 || e.what()[n - 1] != '\n') std::fputc('\n', stderr);
        }
    }
}

int BamIndex::query(int tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) {
    auto* chunkResult = dynamic_cast<IndexQueryResult*>(result);
    // The base class interface takes a general result type; this index can only fill its own, so
    // another type is a caller's error and stops here.
    PLX_ASSERT(chunkResult != nullptr);
    return query(tid, beg, end, chunkResult->chunks);
}

// Appends the chunks that may hold reads overlapping [beg, end), sorted and joined. Returns 1 for
// a negative tid or an end before beg. A contig the index does not know and an empty region both
// return 0 and add nothing. The chunks are candidates: reads in them still have to be tested
// against the region.
int BamIndex::query(int tid, uint32_t beg, uint32_t end, std::vector<BamIndexChunk>& chunks) const {
    if (end < beg || tid < 0) return 1;
    if (size_t(tid) >= bins.size() || size_t(tid) >= linear.size()) return 0;
    BinRange ranges[6];
    const int nRanges = regionBins(beg, end, ranges);
    if (nRanges == 0) return 0;

    const uint64_t minOffset = regionStart(tid, beg);

    // The caller's vector may already hold chunks. All the sorting and joining below starts at
    // this position, so those earlier entries stay untouched.
    const size_t before = chunks.size();
    const BinMap& map = bins[size_t(tid)];
    for (int r = 0; r < nRanges; ++r) {
        // The map is ordered by bin number, so lower_bound finds the first stored bin of the range
        // and the walk visits only bins that exist.
        for (auto it = map.lower_bound(ranges[r].first);
             it != map.end() && it->first <= ranges[r].last; ++it) {
            for (const BamIndexChunk& c : it->second) {
                // A chunk that ends before minOffset holds only reads placed before the first one
                // that reaches the region's window. This matters most for the large bins, which
                // collect reads from far outside the region.
                if (c.end >= minOffset) chunks.push_back(c);
            }
        }
    }
    if (chunks.size() == before) return 0;

    auto first = chunks.begin() + std::ptrdiff_t(before);
    std::sort(first, chunks.end(), [](const BamIndexChunk& a, const BamIndexChunk& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    // Drop chunks inside an earlier one, then join overlapping or touching
    // ones.
    size_t kept = before;
    for (size_t k = before + 1; k < chunks.size(); ++k) {
        // After this pass the ends rise strictly, so the joining pass can take the later end
        // without a comparison. For {10,50} {20,30} {40,80} {90,95}, this pass drops {20,30} and
        // the next one yields {10,80} {90,95}.
        if (chunks[k].end > chunks[kept].end) chunks[++kept] = chunks[k];
    }
    chunks.resize(kept + 1);
    kept = before;
    for (size_t k = before + 1; k < chunks.size(); ++k) {
        if (chunks[kept].end >= chunks[k].begin) {
            chunks[kept].end = chunks[k].end;
        } else {
            chunks[++kept] = chunks[k];
        }
    }
    chunks.resize(kept + 1);
    return 0;
}

void BamIndex::buildAndWrite(const char* bamPath, const char* indexPath) {
    static ProfileCounter* counter = getProfileCounter("bam_index_build");
    ProfileTimer timer(counter);
    build(bamPath);
    // Nothing can be written beside a remote file: the index stays in memory.
    if (!isRemotePath(indexPath)) write(indexPath);
}

// Mode 0 requires an existing index and throws without one, mode 1 builds one when none can be
// opened, and 2 or more always rebuilds. For x.bam the names tried are x.bam.bai and then x.bai;
// the suffix is matched in any letter case.
int BamIndex::load(const char* bamPath, int64_t bamSize) {
    std::string candidates[2];
    int nCandidates = 0;
    candidates[nCandidates++] = std::string(bamPath) + ".bai";
    const size_t len = std::strlen(bamPath);
    if (len > 4 && strcasecmp(bamPath + len - 4, ".bam") == 0) {
        candidates[nCandidates++] = std::string(bamPath, len - 4) + ".bai";
    }

    if (mode >= 2) {
        // A forced rebuild goes to the first name, the one a later load looks for first, so an old
        // index under the second name cannot hide it.
        buildAndWrite(bamPath, candidates[0].c_str());
        return 0;
    }

    std::unique_ptr<IOHandle> io;
    const std::string* tried = nullptr;
    int openError = 0;
    for (int k = 0; k < nCandidates && !io; ++k) {
        tried = &candidates[k];
        struct stat info;
        if (!isRemotePath(tried->c_str()) && ::stat(tried->c_str(), &info) == 0 &&
            S_ISDIR(info.st_mode)) {
            openError = EISDIR;  // opens, but reads as nothing sensible
        } else {
            io = openIOHandle(tried->c_str(), "r");
            if (!io) openError = errno;
        }
        // A candidate that is there but cannot be read is not passed over.
        if (!io && openError != ENOENT) {
            // With building allowed, the search stops at the unreadable candidate, and tried still
            // names it: the new index is then written to that path.
            if (mode != 0) break;
            PLX_THROW(std::invalid_argument, "Failed to open index file %s for %s: %s\n", *tried,
                      bamPath, std::strerror(openError));
        }
    }
    if (!io) {
        if (mode == 0) {
            const std::string names =
                nCandidates > 1 ? candidates[0] + " or " + candidates[1] : candidates[0];
            PLX_THROW(std::invalid_argument, "No index %s for %s\n", names, bamPath);
        }
        PLX_PRINT_ERROR("Fail to load index file %s. Build the index file automatically\n",
                        tried->c_str());
        // When no candidate exists, tried is the last name of the list, so for x.bam the new index
        // becomes x.bai.
        buildAndWrite(bamPath, tried->c_str());
        return 0;
    }

    std::vector<uint8_t> data;
    const bool complete = readAll(io.get(), data);
    io->close();
    // The reader is made only to raise the usual message; nothing has been parsed, so the offset
    // it reports is 0.
    if (!complete) IndexReader(data, tried->c_str()).truncated();
    indexFile = *tried;
    parse(data, tried->c_str());
    // Has to follow parse, which fills the tables examined here. A caller that already knows the
    // size passes it; a negative bamSize has it looked up.
    checkOffsets(bamSize >= 0 ? bamSize : getFileSize(bamPath));
    warnIfOlder(indexFile, bamPath);
    return 0;
}

// Holds the block part of each offset (v >> 16) against the size of the BAM file, which catches an
// index that belongs to another or a longer file. In a file of 1000 bytes, a chunk may end at
// block 1000 but must not begin there.
void BamIndex::checkOffsets(int64_t bamSize) const {
    if (bamSize < 0) return;  // not a local file: nothing to hold them to
    const uint64_t limit = uint64_t(bamSize);
    auto fail = [&](int tid, const char* what) {
        PLX_THROW(std::runtime_error, "Corrupt index file %s: %s of contig %d in %s (%ld bytes)\n",
                  indexFile, what, tid, path, long(bamSize));
    };
    for (int i = 0; i < n_ref; ++i) {
        for (const auto& [bin, chunks] : bins[size_t(i)]) {
            // The pseudo-bin's second pair holds counts, not offsets.
            const size_t offsets = bin == kMetaBin ? std::min<size_t>(chunks.size(), 1) : chunks.size();
            for (size_t k = 0; k < offsets; ++k) {
                const BamIndexChunk& c = chunks[k];
                if (c.begin > c.end) fail(i, "a chunk ending before it begins");
                // An end may fall just past the last block.
                if ((c.begin >> 16) >= limit || (c.end >> 16) > limit) {
                    fail(i, "a chunk beyond the end of the file");
                }
            }
        }
        for (uint64_t v : linear[size_t(i)]) {
            // Zero is let through in the linear index whatever the size, because it also marks a
            // window without reads.
            if ((v >> 16) >= limit && v != 0) fail(i, "a linear index offset beyond the end of the file");
        }
    }
}

void BamIndex::parse(const std::vector<uint8_t>& data, const char* name) {
    IndexReader in(data, name);
    if (in.left() < 4) in.truncated();
    // The length check above comes first because memcmp reads four bytes whatever the size of
    // data.
    if (std::memcmp(data.data(), "BAI\1", 4) != 0) {
        PLX_THROW(std::invalid_argument, "Incorrect bam index file format for file %s\n", name);
    }
    in.pos = 4;
    // Every reference takes at least its two counts.
    const size_t nRef = in.count(8);
    n_ref = int(nRef);
    bins.assign(nRef, BinMap());
    linear.assign(nRef, std::vector<uint64_t>());
    for (size_t i = 0; i < nRef; ++i) {
        BinMap& map = bins[i];
        // The item size given to count is the smallest a bin can take: its number and its chunk
        // count, 4 bytes each. The 16 for chunks and 8 for windows are exact sizes, so the resizes
        // below never exceed what the file can still supply.
        const size_t nBin = in.count(8);
        for (size_t b = 0; b < nBin; ++b) {
            const int32_t bin = int32_t(in.u32());
            const size_t nChunk = in.count(16);
            std::vector<BamIndexChunk> chunks(nChunk);
            for (BamIndexChunk& c : chunks) {
                c.begin = in.u64();
                c.end = in.u64();
            }
            // If a bin number occurs twice in one contig, the later entry replaces the earlier
            // one.
            map[bin] = std::move(chunks);
        }
        const size_t nIntv = in.count(8);
        std::vector<uint64_t>& lin = linear[i];
        lin.resize(nIntv);
        for (uint64_t& v : lin) v = in.u64();
    }
    // The count of reads without coordinates is an optional trailer. hasNoCoorCount lets a stored
    // 0 be told from a count that is absent.
    hasNoCoorCount = in.left() >= 8;
    n_no_coor = hasNoCoorCount ? in.u64() : 0;
}

// Fills the tables from one pass over a coordinate-sorted BAM file. Placed reads go through
// BamIndexHelper; the unplaced ones at the end are only counted. Returns 1 when there is no
// header, and throws on contigs that are too long, on unsorted reads and on failed adds.
int BamIndex::build(const char* bamPath) {
    std::unique_ptr<BAMHandle> bam = openBAMHandle(bamPath, nullptr, false);
    bam->readHeader();
    const BamHeader* header = bam->header;
    if (!header) return 1;
    if (!checkBamIndexRange(header)) {
        PLX_THROW(std::runtime_error, "Failed to create bam index, contig length out of range\n");
    }
    n_ref = header->n_targets;
    n_no_coor = 0;
    // The tables must have their final size before the helper below is made, since it keeps raw
    // pointers into them.
    bins.assign(size_t(n_ref), BinMap());
    linear.assign(size_t(n_ref), std::vector<uint64_t>());

    // The record and its data buffer are separate malloc blocks, so both need free, data first
    // because its pointer lives in the record.
    struct RecordFree {
        void operator()(BamRecord* r) const noexcept {
            std::free(r->data);
            std::free(r);
        }
    };
    BamRecord* raw = nullptr;
    std::unique_ptr<BamRecord, RecordFree> rec;
    auto next = [&]() {
        const int got = bam->read(&raw);
        // The first read supplies the record, and rec takes ownership of it then. Later reads hand
        // the same raw pointer back in, so it must not be given to rec again.
        if (raw && !rec) rec.reset(raw);
        return got > 0;
    };

    {
        // The position right after the header is the start of the first record. From here on,
        // offset is taken before each read, so that it names where a record starts.
        uint64_t offset = uint64_t(bam->tell());
        // The helper also counts unplaced reads, but storeNoCoor is false, so its destructor does
        // not overwrite n_no_coor, which this method keeps itself.
        BamIndexHelper helper(*this, offset, false);
        bool unplaced = false;
        while (next()) {
            const BamRecord* r = rec.get();
            if (r->tid >= n_ref) PLX_THROW(std::runtime_error, "Corrupted bam file %s\n", bamPath);
            // A record without reference span covers its first base.
            int32_t end = r->n_cigar ? bam_cigar_ref_end(r) : r->pos + 1;
            if (end <= r->pos) end = r->pos + 1;
            const int added = helper.add(r->tid, r->pos, end, r->flag, offset, bam_get_qname(r));
            if (added == -2) PLX_THROW(std::runtime_error, "Failed to add read to bam index\n");
            // add returns -1 on reaching the first unplaced read. Sorted files keep these at the
            // end, so the second loop below only counts them and treats a placed one as
            // corruption.
            if (added == -1) {
                ++n_no_coor;
                unplaced = true;
                break;
            }
            offset = uint64_t(bam->tell());
        }
        // After a normal end, offset is the end of the last record. After the break it is still
        // the start of the first unplaced record, because the line that advances it was skipped.
        // Both are where the placed reads end.
        helper.finish(offset, false);
        if (unplaced) {
            while (next()) {
                if (rec->tid >= 0)
                    PLX_THROW(std::runtime_error, "Corrupted bam file %s\n", bamPath);
                ++n_no_coor;
            }
        }
    }
    bam->close();
    return 0;
}

// Serializes the whole index in memory before the file is opened, so the output is one single
// write. Numbers are little-endian, and bins come in the ascending order of the map.
int BamIndex::write(const char* indexPath) {
    std::vector<uint8_t> out;
    out.insert(out.end(), {'B', 'A', 'I', 1});
    put32(out, uint32_t(n_ref));
    for (int i = 0; i < n_ref; ++i) {
        const BinMap& map = bins[size_t(i)];
        // Empty bins are skipped in the loop below, so the stored count must leave them out too; a
        // reader would otherwise lose its place in the file.
        const auto filled = std::count_if(map.begin(), map.end(),
                                          [](const auto& kv) { return !kv.second.empty(); });
        put32(out, uint32_t(filled));
        for (const auto& [bin, chunks] : map) {
            if (chunks.empty()) continue;
            put32(out, uint32_t(bin));
            put32(out, uint32_t(chunks.size()));
            for (const BamIndexChunk& c : chunks) {
                put64(out, c.begin);
                put64(out, c.end);
            }
        }
        const std::vector<uint64_t>& lin = linear[size_t(i)];
        put32(out, uint32_t(lin.size()));
        for (uint64_t v : lin) put64(out, v);
    }
    put64(out, n_no_coor);

    std::unique_ptr<IOHandle> io = openIOHandle(indexPath, "w");
    if (!io) {
        PLX_THROW(std::invalid_argument, "Failed to create index file %s, %s", indexPath,
                  std::strerror(errno));
    }
    const bool written = io->write(out.data(), out.size()) == ssize_t(out.size());
    // close stands first so that it runs even after a short write, and because buffered data may
    // fail only at this point.
    if (io->close() != 0 || !written) {
        PLX_THROW(std::runtime_error, "Failed to write to index file %s, %s", indexPath,
                  io->strerror());
    }
    return 0;
}

// Gives a lower bound for the offsets of reads overlapping beg or anything after it. A result of 0
// means that nothing is known and the caller must not prune.
uint64_t BamIndex::regionStart(int tid, uint32_t beg) const {
    if (tid < 0 || size_t(tid) >= linear.size()) return 0;
    const std::vector<uint64_t>& lin = linear[size_t(tid)];
    if (lin.empty()) return 0;
    const size_t window = beg >> kWindowShift;
    // The linear index stops at the last window that holds reads. A position past it uses the last
    // entry, which is still a valid lower bound, only a less tight one.
    uint64_t minOffset = lin[std::min(window, lin.size() - 1)];
    if (minOffset == 0) {
        // Windows without reads may hold 0: the nearest earlier entry
        // still bounds the region from below.
        for (size_t w = std::min(window, lin.size()); w-- > 0;) {
            if (lin[w] != 0) {
                minOffset = lin[w];
                break;
            }
        }
    }
    return minOffset;
}

// Gives an offset at or before which all records starting before pos have begun, drawn from the
// bins and the linear index of tid and, failing those, from the contigs that follow. Returns 0
// when nothing is found.
uint64_t BamIndex::offsetPast(int tid, uint32_t pos) const {
    // Every record of a bin that begins at or past pos starts there, so it
    // lies past every record that starts before pos. At each level the
    // first such bin holds the earliest of them.
    static constexpr struct {
        int32_t offset, shift;
    } kLevels[] = {{1, 26}, {9, 23}, {73, 20}, {585, 17}, {4681, 14}};
    auto firstBegin = [](const std::vector<BamIndexChunk>& chunks) {
        uint64_t first = UINT64_MAX;
        for (const BamIndexChunk& c : chunks) first = std::min(first, c.begin);
        return first;
    };
    uint64_t past = UINT64_MAX;
    if (tid >= 0 && size_t(tid) < bins.size()) {
        const BinMap& map = bins[size_t(tid)];
        for (const auto& level : kLevels) {
            const int64_t size = int64_t(1) << level.shift;
            // Rounds up to the first bin that begins at or past pos. For pos 100000 at the
            // 16384-base level, (100000 + 16383) / 16384 is 7, so the search starts at bin 4688,
            // which begins at base 114688. Rounding down would admit a bin with records from
            // before pos.
            const int64_t first = level.offset + (int64_t(pos) + size - 1) / size;
            const int64_t last = level.offset + (((int64_t(1) << 29) - 1) >> level.shift);
            // When pos is near the end of the covered range, rounding up can leave the level, and
            // the number would belong to a bin of the next one.
            if (first > last) continue;
            const auto it = map.lower_bound(int32_t(first));
            if (it != map.end() && it->first <= last) past = std::min(past, firstBegin(it->second));
        }
    }
    // The first window wholly past pos: the earliest record overlapping it
    // is, for reads shorter than the gap, one that starts past pos.
    if (tid >= 0 && size_t(tid) < linear.size()) {
        const std::vector<uint64_t>& lin = linear[size_t(tid)];
        for (size_t w = (size_t(pos) + (1u << kWindowShift) - 1) >> kWindowShift; w < lin.size(); ++w) {
            if (lin[w] != 0) {
                past = std::min(past, lin[w]);
                break;
            }
        }
    }
    // Nothing past pos on tid: the next contig's records come next.
    for (size_t t = size_t(std::max(tid, -1) + 1); past == UINT64_MAX && t < bins.size(); ++t) {
        for (const auto& [bin, chunks] : bins[t])
            if (bin != kMetaBin) past = std::min(past, firstBegin(chunks));
    }
    return past == UINT64_MAX ? 0 : past;
}

// Looks from the last contig backwards for one with bins. The flag is true when the offset is the
// end stored in the pseudo-bin, and also for the -1 that means no contig has bins. It is false
// when the offset was worked out from the chunks. With excludeMeta the result is the largest
// beginning of a bin's last chunk, not an end.
std::pair<int64_t, bool> BamIndex::lastMappedOffset(bool excludeMeta) const {
    for (int i = n_ref - 1; i >= 0; --i) {
        const BinMap& map = bins[size_t(i)];
        if (map.empty()) continue;
        if (!excludeMeta) {
            auto meta = map.find(kMetaBin);
            if (meta != map.end() && !meta->second.empty()) {
                return {int64_t(meta->second[0].end), true};
            }
        }
        uint64_t best = 0;
        for (const auto& [bin, chunks] : map) {
            if (chunks.empty() || bin == kMetaBin) continue;
            best = std::max(best, excludeMeta ? chunks.back().begin : chunks.back().end);
        }
        return {int64_t(best), false};
    }
    return {-1, true};
}

// Adds the mapped and unmapped counts, which the pseudo-bin stores as the begin and end of its
// second pair. Contigs without that bin add nothing, so an index built without pseudo-bins yields
// only the unplaced reads.
uint64_t BamIndex::indexedReadCount() const {
    uint64_t count = n_no_coor;
    for (const BinMap& map : bins) {
        auto meta = map.find(kMetaBin);
        if (meta != map.end() && meta->second.size() >= 2) {
            count += meta->second[1].begin + meta->second[1].end;
        }
    }
    return count;
}

// Returns -1 when the count is unknown, either for a tid out of range or for a contig without a
// usable pseudo-bin. A 0 is thus a real count.
int64_t BamIndex::contigReadCount(int tid) const {
    if (tid < 0 || tid >= n_ref) return -1;
    const BinMap& map = bins[size_t(tid)];
    auto meta = map.find(kMetaBin);
    if (meta == map.end() || meta->second.size() < 2) return -1;
    const uint64_t count = meta->second[1].begin + meta->second[1].end;
    return count > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(count);
}

void BamIndex::dump(FILE* out) const {
    if (!settingIsSet(Setting::kBAMIndexPrint)) return;
    static const char kIndent[] = "    ";
    static const char kDeepIndent[] = "        ";
    std::fprintf(out, "n = %d\n", n_ref);
    for (int i = 0; i < n_ref; ++i) {
        const BinMap& map = bins[size_t(i)];
        std::fprintf(out, "i = %d\n", i);
        std::fprintf(out, "%simap[%d].size = %d\n", kIndent, i, int(map.size()));
        for (const auto& [bin, chunks] : map) {
            std::fprintf(out, "%skey = %d value = \n", kDeepIndent, bin);
            for (const BamIndexChunk& c : chunks) {
                if (cramOffsets()) {
                    std::fprintf(out, "%s%lld/%d %lld/%d\n", kDeepIndent,
                                 (long long)(c.begin >> 16), int(c.begin & 0xFFFF),
                                 (long long)(c.end >> 16), int(c.end & 0xFFFF));
                } else {
                    std::fprintf(out, "%s%lld %lld\n", kDeepIndent, (long long)c.begin,
                                 (long long)c.end);
                }
            }
        }
        const std::vector<uint64_t>& lin = linear[size_t(i)];
        std::fprintf(out, "%slmap[%d].size() = %d\n", kIndent, i, int(lin.size()));
        for (uint64_t v : lin) printOffsetLine(out, kDeepIndent, v);
    }
}

// Returns 1 for equal indexes and 0 otherwise, printing this index with "<" and the other with
// ">". It stops at the first difference unless the print-all setting is on. A differing number of
// contigs always ends it, since the tables could not be paired.
int BamIndex::compare(const BamIndex& other, FILE* out) const {
    OffsetShift shift;
    using ul = unsigned long;
    if (n_ref != other.n_ref) {
        std::fprintf(out, "< contigs size %d\n", n_ref);
        std::fprintf(out, "> contigs size %d\n", other.n_ref);
        return 0;
    }
    bool equal = true;
    const bool all = compareAll();
    // After a difference was printed: false when the comparison stops.
    auto differ = [&]() {
        equal = false;
        return all;
    };

    for (int i = 0; i < n_ref; ++i) {
        const BinMap& a = bins[size_t(i)];
        const BinMap& b = other.bins[size_t(i)];
        if (a.size() != b.size()) {
            std::fprintf(out, "< imap[%d] size %lu\n", i, ul(a.size()));
            std::fprintf(out, "> imap[%d] size %lu\n", i, ul(b.size()));
            if (!differ()) return 0;
        }
        // Bins are paired by their place in the ordered maps, not by number. One additional bin on
        // either side therefore shows up as a key difference in the pairs that follow it.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end(); ++ia, ++ib) {
            if (ia->first != ib->first) {
                std::fprintf(out, "< imap[%d] key %d\n", i, ia->first);
                std::fprintf(out, "> imap[%d] key %d\n", i, ib->first);
                if (!differ()) return 0;
                continue;
            }
            const int bin = ia->first;
            // The pseudo-bin's contents are left out: its counts do not move with the file
            // position and would not fit the constant shift.
            if (bin == kMetaBin) continue;
            const std::vector<BamIndexChunk>& ca = ia->second;
            const std::vector<BamIndexChunk>& cb = ib->second;
            if (ca.size() != cb.size()) {
                std::fprintf(out, "< imap[%d][%d] size %lu\n", i, bin, ul(ca.size()));
                std::fprintf(out, "> imap[%d][%d] size %lu\n", i, bin, ul(cb.size()));
                if (!differ()) return 0;
            }
            for (size_t k = 0; k < std::min(ca.size(), cb.size()); ++k) {
                if (!shift.matches(ca[k].begin, cb[k].begin) ||
                    !shift.matches(ca[k].end, cb[k].end)) {
                    std::fprintf(out, "< imap[%d][%d][%d] %lu %lu\n", i, bin, int(k),
                                 ul(ca[k].begin), ul(ca[k].end));
                    std::fprintf(out, "> imap[%d][%d][%d] %lu %lu\n", i, bin, int(k),
                                 ul(cb[k].begin), ul(cb[k].end));
                    if (!differ()) return 0;
                }
            }
        }
        const std::vector<uint64_t>& la = linear[size_t(i)];
        const std::vector<uint64_t>& lb = other.linear[size_t(i)];
        if (la.size() != lb.size()) {
            std::fprintf(out, "< lmap[%d] size %lu\n", i, ul(la.size()));
            std::fprintf(out, "> lmap[%d] size %lu\n", i, ul(lb.size()));
            if (!differ()) return 0;
        }
        for (size_t w = 0; w < std::min(la.size(), lb.size()); ++w) {
            // Two zeros both mean a window without reads. Passing them to matches could fix the
            // shift at 0, or fail against a shift already known.
            if ((la[w] != 0 || lb[w] != 0) && !shift.matches(la[w], lb[w])) {
                std::fprintf(out, "< lmap[%d][%d] %lu\n", i, int(w), ul(la[w]));
                std::fprintf(out, "> lmap[%d][%d] %lu\n", i, int(w), ul(lb[w]));
                if (!differ()) return 0;
            }
        }
    }
    if (n_no_coor != other.n_no_coor) {
        std::fprintf(out, "< no_coor %lu\n", ul(n_no_coor));
        std::fprintf(out, "> no_coor %lu\n", ul(other.n_no_coor));
        equal = false;
    }
    return equal ? 1 : 0;
}

// ---- BamIndexHelper ----

BamIndexHelper::BamIndexHelper(BamIndex& index, uint64_t startOffset, bool storeNoCoor)
    : refCount(index.n_ref),
      saveOffset(startOffset),
      refBeginOffset(startOffset),
      refEndOffset(startOffset),
      noCoorCount(index.n_no_coor),
      noCoorTarget(storeNoCoor ? &index.n_no_coor : nullptr),
      bins(index.bins.data()),
      linear(index.linear.data()) {
    // The helper writes through raw pointers into the index's own vectors, so the index must
    // outlive it and neither vector may be resized in the meantime.
    PLX_ASSERT(index.bins.size() == size_t(index.n_ref) &&
               index.linear.size() == size_t(index.n_ref));
}

// Makes a helper with tables of its own for a single contig, to be merged later. posBase is
// firstPos rounded down to a window boundary, so the linear table starts near the first read
// instead of at base 0; merge_one adds the base back.
BamIndexHelper::BamIndexHelper(int firstTid, int firstPos)
    : firstTid(firstTid),
      refCount(1),
      posBase(firstPos < 0 ? 0 : firstPos & ~((1 << kWindowShift) - 1)),
      ownBins(1),
      ownLinear(1) {
    bins = ownBins.data();
    linear = ownLinear.data();
}

BamIndexHelper::~BamIndexHelper() {
    // The count started from the value in the index, so this stores the full total. The index
    // shows it only once the helper is gone.
    if (noCoorTarget) *noCoorTarget = noCoorCount;
}

// Slots are counted from firstTid: a helper made for contig 7 keeps it in slot 0.
BamIndex::BinMap& BamIndexHelper::binsOf(int tid) {
    PLX_ASSERT(tid >= firstTid && tid - firstTid < refCount);
    return bins[tid - firstTid];
}

std::vector<uint64_t>& BamIndexHelper::linearOf(int tid) {
    PLX_ASSERT(tid >= firstTid && tid - firstTid < refCount);
    return linear[tid - firstTid];
}

// Takes the next read, covering [beg, end) and starting at voffset. Returns 0 for a placed read,
// -2 when the range does not fit the index, and -1 when an unplaced read opens a new bin, at which
// point the chunk before it is closed. Reads out of order throw.
int BamIndexHelper::add(int tid, int beg, int end, int flag, uint64_t voffset,
                        const char* readName) {
    if (dumpAdds()) {
        std::fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, beg, end, flag, (long long)voffset);
    }
    if (!readName) readName = "";
    const int bin = bam_reg2bin(beg, end) & 0xFFFF;
    // Comes before the helper's state is touched, so a read refused with -2 leaves the tables and
    // counts as they were.
    if (bin > BamIndex::kMaxBin) {
        PLX_PRINT_ERROR(
            "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n", readName,
            tid, unsigned(beg + 1), unsigned(end));
        return -2;
    }
    if (tid < 0) {
        ++noCoorCount;
        if (firstUnplacedOffset == kUnset) firstUnplacedOffset = voffset;
    }

    if (tid > lastTid || (tid < 0 && lastTid >= 0)) {
        lastTid = tid;
        // No bin number is -1, so this forces the branch below that closes the open chunk, even if
        // the new contig starts in the same bin as the old one ended.
        lastBin = -1;
        firstBin = bin;
    } else if (uint32_t(tid) != uint32_t(lastTid)) {
        PLX_THROW(std::runtime_error, "Read %s is not sorted: refID %d > refID %d\n", readName,
                  lastTid, tid);
    } else {
        if (tid >= 0 && lastPos > beg) {
            PLX_THROW(std::runtime_error, "Read %s is not sorted: %u > %u on refID %d\n", readName,
                      unsigned(lastPos), unsigned(beg), tid);
        }
        if (firstBin == -1) firstBin = bin;
    }

    if (tid >= 0) {
        // Placed reads, unmapped ones included, mark the windows they cover.
        std::vector<uint64_t>& v = linearOf(tid);
        const int64_t w0 = std::max<int64_t>(0, (int64_t(beg) - posBase) >> kWindowShift);
        // end is exclusive, so the last base covered is end - 1. With windows of W bases, a read
        // over [W - 1, W + 1) marks windows 0 and 1. The lower limit of w0 gives each read at
        // least one window.
        const int64_t w1 = std::max<int64_t>(w0, (int64_t(end) - 1 - posBase) >> kWindowShift);
        if (size_t(w1) >= v.size()) v.resize(size_t(w1) + 1, kUnset);
        for (int64_t w = w0; w <= w1; ++w) {
            // Reads arrive in file order, so the first to touch a window has its smallest offset
            // and later ones must not replace it.
            if (v[size_t(w)] == kUnset) v[size_t(w)] = voffset;
        }
    }

    // A chunk is a run of consecutive reads in one bin and ends where the next read starts. With
    // bins 4681, 4681, 585 at offsets 100, 200, 300, the third read stores {100, 300} in bin 4681
    // and opens a chunk for 585 at 300.
    if (bin != lastBin) {
        if (saveBin != -1 && saveTid >= 0)
            binsOf(saveTid)[saveBin].push_back({saveOffset, voffset});
        if (lastBin == -1 && saveTid >= 0) {
            // The previous reference ends here.
            refEndOffset = voffset;
            if (!disableMetaBin) {
                binsOf(saveTid)[kMetaBin] = {{refBeginOffset, voffset},
                                             {mappedCount, unmappedCount}};
            }
            mappedCount = unmappedCount = 0;
            refBeginOffset = voffset;
        }
        saveOffset = voffset;
        lastBin = saveBin = bin;
        saveTid = tid;
        // Leaves before the mapped and unmapped counts, which belong to a contig, and before
        // lastPos changes.
        if (tid < 0) return -1;
    }
    if (flag & kBAMFlagUnmapped) {
        ++unmappedCount;
    } else {
        ++mappedCount;
    }
    lastPos = beg;
    return 0;
}

void BamIndexHelper::finish(uint64_t endOffset, bool partial) {
    if (endOffset != kUnset || partial) {
        // Unplaced reads follow the placed ones, so where the first of them starts is a closer end
        // for the last chunk than endOffset.
        const uint64_t e = firstUnplacedOffset != kUnset ? firstUnplacedOffset : endOffset;
        if (saveTid >= 0) {
            BamIndex::BinMap& map = binsOf(saveTid);
            map[saveBin].push_back({saveOffset, e});
            if (!disableMetaBin)
                map[kMetaBin] = {{refBeginOffset, e}, {mappedCount, unmappedCount}};
        } else if (lastTid >= 0 && !disableMetaBin) {
            // Reads that arrived through merge_one: their last chunk and
            // reference end where the file's placed reads end.
            BamIndex::BinMap& map = binsOf(lastTid);
            auto last = map.find(lastBin);
            if (last != map.end() && !last->second.empty()) last->second.back().end = e;
            auto meta = map.find(kMetaBin);
            if (meta != map.end() && !meta->second.empty()) meta->second[0].end = e;
        }
    }
    // A partial helper keeps its unset marks and separate chunks. merge_one then has to be called
    // with otherUnfinished true, so that it recognizes those marks.
    if (partial) return;

    for (int i = 0; i < refCount; ++i) {
        for (auto& [bin, chunks] : bins[i]) {
            if (bin == kMetaBin) continue;
            if (chunks.empty()) {
                chunks.push_back({0, 0});
                continue;
            }
            // Chunks that meet inside one compressed block are read together.
            size_t kept = 0;
            for (size_t k = 1; k < chunks.size(); ++k) {
                // If one chunk ends at 5000/10 and the next begins at 5000/80, both need block
                // 5000, so {1000/0, 5000/10} and {5000/80, 9000/0} become {1000/0, 9000/0}.
                if (chunks[kept].end >> 16 == chunks[k].begin >> 16) {
                    chunks[kept].end = chunks[k].end;
                } else {
                    chunks[++kept] = chunks[k];
                }
            }
            chunks.resize(kept + 1);
        }
        std::vector<uint64_t>& v = linear[i];
        for (size_t w = 0; w < v.size(); ++w) {
            // Going forwards lets a value carry over a whole run of gaps: {unset, 70, unset,
            // unset, 90} becomes {0, 70, 70, 70, 90}. An earlier window's offset is still a lower
            // bound for a later one.
            if (v[w] == kUnset) v[w] = w == 0 ? 0 : v[w - 1];
        }
    }
}

// Appends a one-contig piece to contig tid, adding shift to its offsets to turn them into
// positions in the joined file. Pieces must come in file order. A negative tid merges only the
// unplaced reads: their count and, if none is known yet, the first offset.
void BamIndexHelper::merge_one(BamIndexBaseHelper* otherBase, int tid, uint64_t shift,
                               bool otherUnfinished) {
    auto* other = dynamic_cast<BamIndexHelper*>(otherBase);
    PLX_ASSERT(other != nullptr && other->refCount >= 1);
    noCoorCount += other->noCoorCount;
    if (tid < 0) {
        if (firstUnplacedOffset == kUnset && other->firstUnplacedOffset != kUnset) {
            firstUnplacedOffset = other->firstUnplacedOffset + shift;
        }
        return;
    }

    if (tid > lastTid) {
        lastTid = tid;
        // The new contig has no open chunk, so the joining step below must not match.
        lastBin = -1;
    } else if (uint32_t(lastTid) > uint32_t(tid)) {
        PLX_THROW(std::runtime_error, "Reads are not sorted: refID %d > refID %d\n", lastTid, tid);
    } else if (lastPos > other->lastPos) {
        PLX_THROW(std::runtime_error, "Reads are not sorted: %u > %u on refID %d\n",
                  unsigned(lastPos), unsigned(other->lastPos), tid);
    }

    const std::vector<uint64_t>& from = other->linear[0];
    std::vector<uint64_t>& to = linearOf(tid);
    PLX_ASSERT(other->posBase >= 0);
    const size_t base = size_t(other->posBase) >> kWindowShift;
    if (to.size() < base + from.size()) to.resize(base + from.size(), kUnset);
    // A finished piece has had its gaps filled, and 0 remains only where no read came before. An
    // unfinished piece still carries kUnset, which must not have shift added to it.
    const uint64_t otherUnsetMark = otherUnfinished ? kUnset : 0;
    for (size_t k = 0; k < from.size(); ++k) {
        // Entries already set come from earlier pieces, whose offsets are smaller, so they stay.
        if (to[base + k] == kUnset && from[k] != otherUnsetMark) to[base + k] = from[k] + shift;
    }

    BamIndex::BinMap& map = binsOf(tid);
    for (const auto& [bin, chunks] : other->bins[0]) {
        std::vector<BamIndexChunk> moved = chunks;
        if (bin == kMetaBin) {
            // The second pair holds counts.
            if (!moved.empty()) {
                moved[0].begin += shift;
                moved[0].end += shift;
            }
        } else {
            for (BamIndexChunk& c : moved) {
                c.begin += shift;
                c.end += shift;
            }
        }
        auto here = map.find(bin);
        if (bin == kMetaBin && here != map.end() && here->second.size() >= 2 && moved.size() >= 2) {
            // The ranges adjoin, so only the end moves, while the counts add up. {100, 500} with
            // counts {10, 1} and a shifted piece {500, 900} with counts {7, 2} give {100, 900} and
            // {17, 3}.
            here->second[0].end = moved[0].end;
            here->second[1].begin += moved[1].begin;
            here->second[1].end += moved[1].end;
            continue;
        }
        std::vector<BamIndexChunk>& to = map[bin];
        auto from = moved.begin();
        // Joins only if the earlier piece ended in the very bin where this one starts. {100, 500}
        // followed by a shifted {500, 650} then becomes {100, 650}, the same single chunk that one
        // pass over the reads would give.
        if (bin == lastBin && bin == other->firstBin && !to.empty() && !moved.empty()) {
            // The chunk open at the end of the previous piece goes on in this
            // one.
            to.back().end = moved.front().end;
            ++from;
        }
        to.insert(to.end(), from, moved.end());
    }
    // Must follow the loop, which still compares against the bin the previous piece ended in. The
    // next merge_one call joins and checks order against these values.
    lastBin = other->lastBin;
    lastPos = other->lastPos;
}

// Merges a helper that may span several contigs by copying each non-empty one into a one-contig
// piece for merge_one; other itself keeps its tables. It must have been finished in full, since
// its gaps are read as 0, and its windows are taken to count from the start of the contig.
void BamIndexHelper::merge(BamIndexBaseHelper* otherBase, uint64_t shift) {
    auto* other = dynamic_cast<BamIndexHelper*>(otherBase);
    PLX_ASSERT(other != nullptr);
    for (int i = 0; i < other->refCount; ++i) {
        if (other->bins[i].empty()) continue;
        const int tid = other->firstTid + i;
        BamIndexHelper piece(tid, 0);
        piece.ownBins[0] = other->bins[i];
        piece.ownLinear[0] = other->linear[i];
        piece.lastPos = other->lastPos;
        merge_one(&piece, tid, shift, false);
    }
    // The pieces are not given the count of unplaced reads, so it is passed on once here, with the
    // offset of the first one.
    if (other->noCoorCount != 0) merge_one(other, -1, shift, false);
}

}  // namespace plx
