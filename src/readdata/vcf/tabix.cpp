/*
 * Builds, merges, queries, saves and loads tabix indexes, which map positions of a contig to
 * offsets in a sorted data file. Records reach an Index in file order; each is filed under the
 * smallest bin that holds it, and a linear array keeps one offset per window, which query uses to
 * drop chunks lying too early. saveAs compacts the contig indexes and writes them through BGZF,
 * and load reads them back in the same order. With lazyLoad only each contig's place in the .tbi
 * stays in memory: getContigIndex reads the contig back and releaseContigIndex frees it, counted
 * by refcnt under the mutex.
 */
#include "readdata/vcf/tabix.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/check.h"
#include "base/errorformat.h"
#include "readdata/io/bgzfhandle.h"

namespace plx {

namespace {

constexpr int kLevels = 6;
// Bin widths grow by three bits a level, from 2^14 up to 2^29, so each bin above the finest level
// covers eight bins of the level below.
constexpr int kFinestShift = 14;
constexpr int kTopShift = 29;

// First bin number of the level whose bins are 2^shift wide.
constexpr uint32_t firstBin(int shift) {
    // The levels above hold 1 + 8 + 64 + ... bins, a sum of the form (8^k - 1) / 7: shift 29 gives
    // 0, shift 26 gives 1, shift 17 gives 585 and shift 14 gives 4681.
    return ((1u << (kTopShift - shift)) - 1) / 7;
}

// Shifting byte by byte writes the low byte first whatever the host's byte order: 0x01020304 goes
// out as 04 03 02 01. get reverses it.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int k = 0; k < 8; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

uint64_t get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | p[k];
    return v;
}

// A short read counts as a failure. A read of nothing succeeds without touching the handle, so buf
// may be the null data() of an empty vector.
bool readExactly(IOHandle* in, void* buf, size_t n) {
    return n == 0 || in->read(buf, n) == ssize_t(n);
}

// v changes only on success. A stored count with its top bit set comes out negative, which is how
// the readers of bins, chunks and linear entries refuse it.
bool read32(IOHandle* in, int32_t& v) {
    uint8_t b[4];
    if (!readExactly(in, b, 4)) return false;
    v = int32_t(uint32_t(get(b, 4)));
    return true;
}

// What a failed stream reports; a stream that merely ended has no error.
const char* streamError(IOHandle& io) {
    return io.error() ? io.strerror() : "file truncated";
}

// saveAs copies the numbers unchanged into the file header; name is only matched, ignoring case,
// by presetFor.
struct Preset {
    const char* name;
    int32_t format, seq, begin, end, meta;
};

constexpr Preset kPresets[] = {
    {"sam", 1, 3, 4, 4, 64},
    {"vcf", 2, 1, 2, 2, 35},
    {"bed", 0x10000, 1, 2, 3, 35},
    {"gff", 0, 1, 4, 5, 35},
};

// The column preset and whether the data is BGZF, from the data path's base
// name and the format parameter.
Preset presetFor(const std::string& dataPath, const std::string& format, bool& bgzf) {
    // Only the base name is searched for dots, so that "runs.v2/calls" counts as having no
    // extension and falls back to vcf.
    const size_t slash = dataPath.rfind('/');
    const std::string base = slash == std::string::npos ? dataPath : dataPath.substr(slash + 1);
    const size_t dot = base.rfind('.');
    // A format that is given wins over the extension, but "gz" still decides bgzf. With no format,
    // "x.g.vcf.gz" gives vcf and true, "calls.gz" vcf and true, and "x.bed" bed and false.
    std::string name = format;
    bgzf = false;
    if (dot == std::string::npos) {
        if (name.empty()) name = "vcf";
    } else if (base.compare(dot + 1, std::string::npos, "gz") == 0) {
        bgzf = true;
        const std::string cut = base.substr(0, dot);
        const size_t inner = cut.rfind('.');
        if (name.empty()) name = inner == std::string::npos ? "vcf" : cut.substr(inner + 1);
    } else if (name.empty()) {
        name = base.substr(dot + 1);
    }
    for (const Preset& p : kPresets) {
        if (strcasecmp(p.name, name.c_str()) == 0) return p;
    }
    // An unknown name is no error here: the caller gets a preset of zeros.
    return Preset{"", 0, 0, 0, 0, 0};
}

}  // namespace

// ---- Tabix::Index ----

Tabix::Index::~Index() {
    // A lazily loaded contig still in use would leave its reader dangling.
    PLX_ASSERT(refcnt == 0);
}

// Tries the finest level first and returns the first bin that holds both the start and the last
// base; bin 0 takes what no other level can. For [100000, 140000) the ends differ at shift 14 (6
// and 8) and at shift 17 (0 and 1) but agree at shift 20, giving bin 73. end must be greater than
// start, or end - 1 falls before start or wraps.
uint32_t Tabix::binOf(uint32_t start, uint32_t end) {
    const uint32_t last = end - 1;
    for (int shift = kFinestShift; shift < kTopShift; shift += 3) {
        if (start >> shift == last >> shift) return firstBin(shift) + (start >> shift);
    }
    return 0;
}

// offset is where the record ends in the data file. Its beginning is taken to be the end of the
// record before, so records must come in file order, none left out, and with starts that never go
// down.
void Tabix::Index::add(uint32_t start, uint32_t stop, int64_t offset) {
    // Bins stop at 2^29: such a record would get a bin no query visits, so
    // it is refused rather than silently lost from the index.
    if (start >= kMaxPosition) {
        PLX_THROW(std::runtime_error,
                  "Record at %s:%u lies beyond position 536870912, the limit of a tabix index\n",
                  name, start + 1);
    }
    PLX_ASSERT(start >= pos);
    // An empty record still occupies its start; an end past the limit is
    // clipped, which keeps it in every bin a query can reach.
    if (stop <= start) stop = start + 1;
    stop = std::min(stop, kMaxPosition);

    // Must be taken before end moves on to offset below.
    const int64_t recordBegin = end;
    // A window's entry is the beginning of the first record that reaches that window or a later
    // one, so windows in a gap get the record after the gap. A first record at [100000, 140000)
    // sets linearStart to 6 and fills windows 6, 7 and 8.
    const int64_t lastWindow = int64_t((stop - 1) >> kWindowShift);
    if (linear.empty()) linearStart = int32_t(start >> kWindowShift);
    while (lastWindow - linearStart >= int64_t(linear.size())) linear.push_back(recordBegin);

    const uint32_t bin = binOf(start, stop);
    // Consecutive records of one bin share a chunk, which just grows. The pointer stays good while
    // other bins are added, since std::map does not move its nodes; code that erases bins must
    // look it up again. The emptiness test matters because trimFront can leave a bin without
    // chunks.
    if (bin == lastBin && lastChunks && !lastChunks->empty()) {
        lastChunks->back().end = uint64_t(offset);
    } else {
        Chunks& chunks = bins[bin];
        chunks.push_back({uint64_t(recordBegin), uint64_t(offset)});
        lastBin = bin;
        lastChunks = &chunks;
    }
    end = offset;
    pos = start;
    ++count;
}

// Appends the index of a shard whose records follow this index's own, turning its offsets into
// offsets of the joined file. ci must be a Tabix index, or the cast throws std::bad_cast.
void Tabix::Index::add(const ContigIndex& ci, const BlockMap& map) {
    const Index& shard = dynamic_cast<const Index&>(ci);
    OffsetRebaser rebase(map, shard.begin, end);
    count += shard.count;
    if (!shard.linear.empty()) {
        // Windows this index has already keep their entries, since its records come first. With
        // windows 0 to 4 here and a shard starting at window 7, windows 5 and 6 take the shard's
        // first entry, as does window 7 itself.
        const int64_t shardLast = int64_t(shard.linearStart) + int64_t(shard.linear.size()) - 1;
        for (int64_t w = int64_t(linearStart) + int64_t(linear.size()); w <= shardLast; ++w) {
            const int64_t j = std::max<int64_t>(0, w - shard.linearStart);
            linear.push_back(rebase(shard.linear[size_t(j)]));
        }
    }
    for (const auto& [bin, chunks] : shard.bins) {
        Chunks& into = bins[bin];
        for (const BamIndexChunk& c : chunks) {
            into.push_back({uint64_t(rebase(int64_t(c.begin))), uint64_t(rebase(int64_t(c.end)))});
        }
    }
    // Comes after the other offsets are converted, because rebase was built from the old end.
    end = rebase(shard.end);
    if (bins.empty()) {
        lastBin = kNoBin;
        lastChunks = nullptr;
    } else {
        // The memo now names the highest-numbered bin, not necessarily that of the last record. A
        // following record of that bin lengthens its last chunk, across any records of other bins
        // in between.
        lastBin = bins.rbegin()->first;
        lastChunks = &bins.rbegin()->second;
    }
}

// Takes the first n records off the index, offset being where the first one kept begins; the
// caller must pass a matching pair. With offset 500, a chunk [100, 400) goes and [450, 700)
// becomes [500, 700). Emptied bins stay in the map, so lastChunks remains valid.
void Tabix::Index::trimFront(int n, int64_t offset) {
    count -= n;
    for (int64_t& entry : linear) {
        // Entries never go down from window to window, so the first one at or past offset ends the
        // work.
        if (entry >= offset) break;
        entry = offset;
    }
    for (auto& [bin, chunks] : bins) {
        std::erase_if(chunks,
                      [offset](const BamIndexChunk& c) { return int64_t(c.end) <= offset; });
        if (!chunks.empty() && int64_t(chunks.front().begin) <= offset) {
            chunks.front().begin = uint64_t(offset);
        }
    }
    begin = offset;
}

// Appends to chunks the stretches of the file that may hold records overlapping [start, stop), and
// returns whether it found any. What chunks held before stays in front, untouched. The stretches
// can also hold records outside the range, since a bin is wider than what it holds.
bool Tabix::Index::query(uint32_t start, uint32_t stop, std::vector<BamIndexChunk>& chunks) {
    // No record starts beyond the limit (add refuses them), and bin numbers
    // past it would run into the next level's.
    stop = std::min(stop, kMaxPosition);
    if (bins.empty() || stop <= start) return false;

    uint64_t minOffset = 0;
    if (!linear.empty()) {
        // A start before the first window uses the first entry, and one past the last window the
        // last entry. No record overlapping start begins before that offset, so chunks ending at
        // or before it are skipped below.
        const int64_t w = int64_t(start >> kWindowShift) - linearStart;
        const int64_t at = std::clamp<int64_t>(w, 0, int64_t(linear.size()) - 1);
        minOffset = uint64_t(linear[size_t(at)]);
    }

    const size_t had = chunks.size();
    for (int shift = kTopShift; shift >= kFinestShift; shift -= 3) {
        const uint32_t first = firstBin(shift);
        // Bins of one level are numbered by position, so those touching the range are neighbours
        // in the ordered map, and absent ones cost nothing.
        auto it = bins.lower_bound(first + (start >> shift));
        const auto last = bins.upper_bound(first + ((stop - 1) >> shift));
        for (; it != last; ++it) {
            for (const BamIndexChunk& c : it->second) {
                if (c.end > minOffset) chunks.push_back(c);
            }
        }
    }
    if (chunks.size() == had) return false;
    if (had == 0) {
        mergeChunks(chunks, 0);
    } else {
        // The new chunks are merged on their own, so that they never run together with those the
        // caller had.
        std::vector<BamIndexChunk> found(chunks.begin() + ptrdiff_t(had), chunks.end());
        chunks.resize(had);
        mergeChunks(found, 0);
        chunks.insert(chunks.end(), found.begin(), found.end());
    }
    return true;
}

// Moves the chunks of bins that span less than minSpan of the file into their parent bins, giving
// fewer bins at the price of less exact queries. Working from the finest level up lets a parent
// that is still small move up in turn. A minSpan of 0, which keepAll sets, turns this off.
void Tabix::Index::compact(int64_t minSpan, bool bgzf) {
    if (bins.size() <= 1 || minSpan == 0) return;
    bool removed = false;
    for (int shift = kFinestShift; shift < kTopShift; shift += 3) {
        const uint32_t first = firstBin(shift);
        auto it = bins.lower_bound(first);
        // A level's last bin is 8 * first: 4681 to 37448 for the finest.
        while (it != bins.end() && it->first <= 8 * first) {
            Chunks& chunks = it->second;
            if (!chunks.empty()) {
                const int64_t from = int64_t(chunks.front().begin);
                const int64_t to = int64_t(chunks.back().end);
                // The upper bits of a BGZF virtual offset are the block's address in the
                // compressed file, so the span is in compressed bytes; plain offsets are
                // subtracted as they are.
                const int64_t span = bgzf ? (to >> 16) - (from >> 16) : to - from;
                if (span >= minSpan) {
                    ++it;
                    continue;
                }
                // Bin 4690 has parent 586. The parent's number lies below this level's, so
                // creating it neither disturbs the iterator nor adds a bin to this pass.
                Chunks& parent = bins[(it->first - 1) >> 3];
                parent.insert(parent.end(), chunks.begin(), chunks.end());
                mergeChunks(parent, bgzf ? 16 : 0);
            }
            it = bins.erase(it);
            removed = true;
        }
    }
    if (!removed) return;
    for (auto& [bin, chunks] : bins) chunks.shrink_to_fit();
    // The remembered bin may have been erased, which would leave lastChunks dangling.
    auto memo = bins.find(lastBin);
    lastChunks = memo == bins.end() ? nullptr : &memo->second;
    if (!lastChunks) lastBin = kNoBin;
}

// Reads what serialize writes. It adds to count and widens begin and end, so the caller must
// prepare these, and it leaves linearStart alone, though the entries read count from window 0.
// False means a short read or a negative count.
bool Tabix::Index::read(IOHandle* in) {
    int32_t binCount = 0;
    if (!read32(in, binCount) || binCount < 0) return false;
    std::vector<uint8_t> raw;
    for (int32_t k = 0; k < binCount; ++k) {
        uint8_t head[8];
        if (!readExactly(in, head, 8)) return false;
        const uint32_t bin = uint32_t(get(head, 4));
        const int32_t n = int32_t(uint32_t(get(head + 4, 4)));
        if (n < 0) return false;
        raw.resize(size_t(n) * 16);
        if (!readExactly(in, raw.data(), raw.size())) return false;
        // The pseudo-bin other writers add holds the contig's offset range
        // and its record counts, not chunks: taken as chunks it would make
        // begin a record count and inflate count.
        if (bin == kMetaBin) continue;
        Chunks& chunks = bins[bin];
        chunks.clear();
        chunks.reserve(size_t(n));
        for (int32_t c = 0; c < n; ++c) {
            const BamIndexChunk chunk{get(&raw[size_t(c) * 16], 8),
                                      get(&raw[size_t(c) * 16 + 8], 8)};
            begin = std::min(begin, int64_t(chunk.begin));
            end = std::max(end, int64_t(chunk.end));
            chunks.push_back(chunk);
        }
        // A file lists chunks, not records, so after loading count is a number of chunks.
        count += n;
    }
    int32_t n = 0;
    if (!read32(in, n) || n < 0) return false;
    raw.resize(size_t(n) * 8);
    if (!readExactly(in, raw.data(), raw.size())) return false;
    linear.resize(size_t(n));
    for (int32_t k = 0; k < n; ++k) linear[size_t(k)] = int64_t(get(&raw[size_t(k) * 8], 8));
    return true;
}

void Tabix::Index::serialize(std::vector<uint8_t>& out) const {
    put32(out, uint32_t(bins.size()));
    for (const auto& [bin, chunks] : bins) {
        put32(out, bin);
        put32(out, uint32_t(chunks.size()));
        for (const BamIndexChunk& c : chunks) {
            put64(out, c.begin);
            put64(out, c.end);
        }
    }
    // The file's linear array starts at window 0, so the windows before linearStart repeat the
    // first entry: with linearStart 6 and 3 entries, 9 are written, the first 7 alike.
    const int64_t start = std::max(linearStart, 0);
    const int64_t n = linear.empty() ? 0 : int64_t(linear.size()) + start;
    put32(out, uint32_t(n));
    for (int64_t j = 0; j < n; ++j)
        put64(out, uint64_t(linear[size_t(std::max<int64_t>(0, j - start))]));
}

// Swapping with empty containers gives the memory back, which clear would not do for the vector.
// linearStart -1 marks the index as not loaded for getContigIndex; filePos stays, so that it can
// be read again.
void Tabix::Index::evict() {
    std::map<uint32_t, Chunks>().swap(bins);
    std::vector<int64_t>().swap(linear);
    linearStart = -1;
    lastBin = kNoBin;
    lastChunks = nullptr;
}

// ---- Tabix ----

Tabix::Tabix(const GenomeIndex::Param& param)
    : GenomeIndex(param), minSpan(param.keepAll ? 0 : 65536) {}

Tabix::~Tabix() {
    if (stream) stream->close();
}

std::unique_ptr<GenomeIndex> Tabix::cloneEmpty() const {
    auto clone = std::make_unique<Tabix>(GenomeIndex::Param{});
    clone->setContigs(contigs);
    clone->header = header;
    clone->minSpan = minSpan;
    return clone;
}

std::unique_ptr<GenomeIndex::ContigIndex> Tabix::newContigIndex(const char* name) const {
    return std::make_unique<Index>(name);
}

// Returns false, with a message on stderr, when any step fails. dataPath is not opened: its name
// alone picks the column preset and tells how offsets are measured. The contig indexes are
// compacted in place, so later queries on this object see the coarser bins too.
bool Tabix::saveAs(const char* dataPath, const char* writtenPath, const char* indexPath) {
    (void)writtenPath;  // a .tbi records nothing of the file itself
    const std::string path = indexPath;
    BGZFHandle out;
    if (out.reopen(path.c_str(), "w") != 0) {
        std::fprintf(stderr, "Failed to create tabix file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }

    bool bgzf = false;
    const Preset preset = presetFor(dataPath, format, bgzf);
    std::vector<const Index*> written;
    int64_t namesLength = 0;
    for (const Contig& contig : contigs) {
        auto it = indices.find(contig.name);
        // Contigs without an index are left out of the file, names included, so contigCount can be
        // smaller than contigs.
        if (it == indices.end() || !it->second) continue;
        auto* ci = static_cast<Index*>(it->second.get());
        ci->compact(minSpan, bgzf);
        written.push_back(ci);
        // The extra byte is the zero that ends each name.
        namesLength += int64_t(contig.name.size()) + 1;
    }
    header = Header{Header::kMagic,      int32_t(written.size()),
                    preset.format,       preset.seq,
                    preset.begin,        preset.end,
                    preset.meta,         0,
                    int32_t(namesLength)};

    std::vector<uint8_t> bytes;
    for (int32_t v :
         {header.magic, header.contigCount, header.format, header.seqColumn, header.beginColumn,
          header.endColumn, header.meta, header.skip, header.namesLength}) {
        put32(bytes, uint32_t(v));
    }
    if (out.write(bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        std::fprintf(stderr, "Failed to save header to tabix file %s: %s\n", path.c_str(),
                     streamError(out));
        return false;
    }

    bytes.clear();
    // Names and indexes go out in the same order, the only thing that ties one to the other when
    // they are read.
    for (const Index* ci : written) {
        bytes.insert(bytes.end(), ci->name.begin(), ci->name.end());
        bytes.push_back(0);
    }
    for (const Index* ci : written) {
        // Written contig by contig so that a large index needs no second copy.
        ci->serialize(bytes);
        if (out.write(bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
            std::fprintf(stderr, "Failed to save indices to tabix file %s: %s\n", path.c_str(),
                         streamError(out));
            return false;
        }
        bytes.clear();
    }
    if (!bytes.empty() && out.write(bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        std::fprintf(stderr, "Failed to save indices to tabix file %s: %s\n", path.c_str(),
                     streamError(out));
        return false;
    }

    bytes.clear();
    put64(bytes, uint64_t(trailer));
    if (out.write(bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        std::fprintf(stderr, "Failed to save trailer to tabix file %s: %s\n", path.c_str(),
                     streamError(out));
        return false;
    }
    // A write can fail as late as the close, so success is reported only after it.
    if (out.close() != 0) {
        std::fprintf(stderr, "Failed to write to file %s: %s\n", path.c_str(), streamError(out));
        return false;
    }
    return true;
}

bool Tabix::load(const char* dataPath) {
    const std::string path = std::string(dataPath) + ".tbi";
    BGZFHandle in;
    if (in.reopen(path.c_str(), "r") != 0) {
        std::fprintf(stderr, "Failed to open tabix file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    uint8_t magic[4];
    if (!readExactly(&in, magic, 4) || get(magic, 4) != uint32_t(Header::kMagic)) {
        std::fprintf(stderr, "File %s is not a tabix file\n", path.c_str());
        return false;
    }
    header.magic = Header::kMagic;
    for (int32_t* v : {&header.contigCount, &header.format, &header.seqColumn, &header.beginColumn,
                       &header.endColumn, &header.meta, &header.skip, &header.namesLength}) {
        if (!read32(&in, *v)) {
            std::fprintf(stderr, "Failed to load header from tabix file %s: %s\n", path.c_str(),
                         streamError(in));
            return false;
        }
    }
    std::string why;
    if (!loadIndices(in, why)) {
        std::fprintf(stderr, "Failed to load indices from tabix file %s: %s\n", path.c_str(),
                     why.empty() ? streamError(in) : why.c_str());
        return false;
    }

    uint8_t tail[8];
    const ssize_t got = in.read(tail, 8);
    // The trailer is optional: a file that ends before it loads with trailer 0, and only a read
    // error fails.
    if (got < 8 && in.error()) {
        std::fprintf(stderr, "Failed to load trailer from tabix file %s: %s\n", path.c_str(),
                     streamError(in));
        return false;
    }
    trailer = got == 8 ? int64_t(get(tail, 8)) : 0;

    if (lazyLoad) {
        // The handle used so far closes with this function, so reloading contigs later needs one
        // of its own that stays open.
        auto reload = std::make_unique<BGZFHandle>();
        if (reload->reopen(path.c_str(), "r") != 0) {
            std::fprintf(stderr, "Failed to open tabix file %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return false;
        }
        stream = std::move(reload);
        tbiPath = path;
    }
    return true;
}

// Reads the contig names, then one index for each in the same order. why is filled only for a name
// listed twice; after other failures load reports the stream's error.
bool Tabix::loadIndices(BGZFHandle& in, std::string& why) {
    std::vector<Index*> order;
    if (header.contigCount > 0 && header.namesLength > 0) {
        int64_t consumed = 0;
        while (int32_t(order.size()) < header.contigCount && consumed < header.namesLength) {
            std::string name;
            for (;;) {
                uint8_t c;
                if (!readExactly(&in, &c, 1) || c == 0xFF) return false;
                ++consumed;
                if (c == 0) break;
                name.push_back(char(c));
            }
            auto [it, inserted] = indices.try_emplace(name);
            if (!inserted && it->second) {
                // One index per contig: a second one would hide the first.
                why = "contig " + name + " is listed twice";
                return false;
            }
            // Known names are listed already (setContigs lists every key).
            if (inserted) contigs.push_back(Contig{name, 0, 0});
            auto ci = std::make_unique<Index>(name);
            // read takes the minimum of begin and each chunk's start, so it has to start from the
            // largest value.
            ci->begin = INT64_MAX;
            order.push_back(ci.get());
            it->second = std::move(ci);
        }
        if (consumed != header.namesLength) return false;
    }
    total = 0;
    for (Index* ci : order) {
        // Must be noted before reading, as getContigIndex seeks back to it. The format has no
        // table of these places, so even with lazyLoad every index is read through once to reach
        // the next, then evicted.
        ci->filePos = in.virtualOffset();
        if (!ci->read(&in)) return false;
        total += ci->count;
        if (lazyLoad) ci->evict();
    }
    return true;
}

// Without lazyLoad this is a plain lookup that counts nothing. Otherwise each non-null result must
// be given back through releaseContigIndex; the lock covers both the count and the one stream that
// all contigs share.
GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* name) {
    ContigIndex* found = GenomeIndex::getContigIndex(name);
    if (!lazyLoad || !found) return found;
    auto* ci = static_cast<Index*>(found);
    std::lock_guard<std::mutex> lock(mutex);
    // An index already in use is in memory, and returning here also keeps compact from changing
    // its bins under another holder.
    if (ci->refcnt++ > 0) return ci;
    if (ci->linearStart == -1) {
        // read adds to count, so what the last load left must go first; begin and end can stay, as
        // the same chunks give the same bounds.
        ci->count = 0;
        ci->linearStart = 0;
        if (!stream || stream->seek(ci->filePos, SEEK_SET) < 0 || !ci->read(stream.get())) {
            // Drops whatever was read in part and takes back the reference, so the next call tries
            // again and the destructor's check on refcnt holds.
            ci->evict();
            ci->refcnt = 0;
            const char* why = stream ? streamError(*stream) : "no open stream";
            PLX_THROW(std::runtime_error, "Failed to reload index for %s from file %s, %s\n",
                      ci->name, tbiPath, why);
        }
    }
    if (coarse) ci->compact(kCoarseSpan, true);
    return ci;
}

void Tabix::releaseContigIndex(ContigIndex* found) {
    if (!lazyLoad || !found) return;
    auto* ci = static_cast<Index*>(found);
    std::lock_guard<std::mutex> lock(mutex);
    // A release without its get is a caller's bug.
    PLX_ASSERT(ci->refcnt > 0);
    // The last holder's release frees the bins and linear entries, so nothing that points into
    // them may be used afterwards.
    if (--ci->refcnt <= 0) ci->evict();
}

}  // namespace plx
