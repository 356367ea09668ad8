// CoverageMetrics counting: the engine counts the bases of every read group at
// each position of a step, writes the per-locus lines of its shard to a
// temporary file and fills the shard's histograms; the merger appends the
// shard files in order and gathers the histograms per traversal interval.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/metrics/coveragemetrics.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/system.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"

namespace plx {

namespace {

// Turns aligned reads into per-locus depths, text lines and histograms, shard by shard.
// beginRegion clears the state and opens the shard's file; processReads fills counts_ per read
// group for one step, from single reads and from overlapping mates, and tallyStep then folds those
// counts into partitions, lines and stats_. endRegion closes the file and moves stats_ into a
// result, which processResult appends to the output and merges by interval. Results must reach
// processResult in output order, because it appends them as they come and closes an interval as
// soon as a different one appears.
constexpr std::array<uint8_t, 256> kBaseCodes = [] {
    std::array<uint8_t, 256> codes{};
    // Unknown letters share code 4 with N. Counters are stored one place higher than the code,
    // because count[0] is the depth: A goes to count[1], N to count[5] and D to count[6].
    for (auto& c : codes) c = 4;
    const char letters[] = "ACGTND";
    for (uint8_t i = 0; i < 6; ++i) {
        codes[uint8_t(letters[i])] = i;
        codes[uint8_t(letters[i] - 'A' + 'a')] = i;
    }
    return codes;
}();

// Tells which reference letters make a locus countable when includeRefN is off; N and the
// ambiguity letters stay false.
constexpr std::array<bool, 256> kACGT = [] {
    std::array<bool, 256> acgt{};
    for (char c : {'A', 'C', 'G', 'T', 'a', 'c', 'g', 't'}) acgt[uint8_t(c)] = true;
    return acgt;
}();

// Flags of the reads left out of the counts: unmapped, secondary, QC
// failure, duplicate.
constexpr uint32_t kExcludedFlags = 0x704;
// Reference bases fetched on each side of a step.
constexpr Locus kReferencePadding = 200;
// Per-locus lines are gathered to about this size before a write.
constexpr size_t kLineFlush = 1 << 16;
// Average depths below this are formatted once per engine and type.
constexpr int64_t kAverageMemo = 4096;

// Collects the digits from the last to the first and then copies them in reverse. Twenty digits
// hold the largest 64-bit value, and the do loop makes 0 come out as "0". No terminator is
// written; the return value is the end of the text.
char* putUnsigned(char* p, uint64_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = digits[--n];
    return p;
}

// Decimal texts of the depths most loci have, padded to 4 bytes so that
// one fixed-size copy writes any of them.
struct SmallNumbers {
    static constexpr int kCount = 1000;
    char text[kCount][4];
    uint8_t length[kCount];
};

constexpr SmallNumbers kSmallNumbers = [] {
    SmallNumbers t{};
    for (int v = 0; v < SmallNumbers::kCount; ++v) {
        char digits[4] = {};
        int n = 0;
        // The test n == 0 lets the value 0 produce one digit. For 305 the digits arrive as 5, 0, 3
        // and the next loop turns them round.
        for (int x = v; n == 0 || x > 0; x /= 10) digits[n++] = char('0' + x % 10);
        for (int k = 0; k < n; ++k) t.text[v][k] = digits[n - 1 - k];
        t.length[v] = uint8_t(n);
    }
    return t;
}();

// Writes 4 bytes at p whatever the number's length: callers leave room.
char* putSigned(char* p, int64_t v) {
    // As an unsigned number a negative v is huge, so this one comparison rejects both negative
    // values and those of 1000 or more.
    if (uint64_t(v) < uint64_t(SmallNumbers::kCount)) {
        std::memcpy(p, kSmallNumbers.text[v], 4);
        return p + kSmallNumbers.length[v];
    }
    if (v < 0) {
        *p++ = '-';
        // Negating in unsigned arithmetic is defined for the smallest int64_t as well, whose
        // magnitude does not fit the signed type.
        return putUnsigned(p, uint64_t(0) - uint64_t(v));
    }
    return putUnsigned(p, uint64_t(v));
}

struct AppendResult {
    enum { kNone, kRead, kWrite } failed = kNone;
    int error = 0;
};

// Appends the whole file behind descriptor in to out. The shard files of a
// whole genome add up to hundreds of MB, all passing the merger thread: the
// kernel copies them without the round trip through our buffers where it
// can, else they go through a buffer.
AppendResult appendFile(int in, FILE* out) {
    AppendResult result;
    // sendfile writes to the descriptor behind the stream's back, so text still in the stream's
    // buffer must go out first or it would land after the shard's lines.
    if (std::fflush(out) != 0) {
        result.failed = AppendResult::kWrite;
        result.error = errno;
        return result;
    }
    // A failure of sendfile leaves the rest to the buffered copy, which
    // tells a failed read from a failed write.
    const int to = ::fileno(out);
    for (;;) {
        // With a null offset the call moves the file position of in itself, so the buffered loop
        // below goes on exactly where the kernel copy stopped. The size is only an upper limit per
        // call; the loop runs until 0 reports the end of the file.
        const ssize_t n = ::sendfile(to, in, nullptr, size_t(1) << 30);
        if (n > 0) continue;
        if (n == 0) return result;
        if (errno != EINTR) break;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return result;
        if (n < 0) {
            // An interrupted read has delivered nothing and is simply tried again.
            if (errno == EINTR) continue;
            result.failed = AppendResult::kRead;
            result.error = errno;
            return result;
        }
        if (std::fwrite(buffer, 1, size_t(n), out) != size_t(n)) {
            result.failed = AppendResult::kWrite;
            result.error = errno;
            return result;
        }
    }
}

// The 1-based position of consecutive loci as text: counting up in decimal
// costs less than formatting every position anew.
class DecimalCounter {
  public:
    // digits_ holds exactly size_ characters without a terminator, so users must take text() and
    // size() together.
    explicit DecimalCounter(uint64_t value) : value_(value) {
        char* end = putUnsigned(digits_, value);
        size_ = size_t(end - digits_);
    }
    // Moves to value (not below the current one).
    void advanceTo(uint64_t value) {
        while (value_ < value) increment();
    }
    const char* text() const { return digits_; }
    size_t size() const { return size_; }

  private:
    // Trailing nines become zeros and the digit before them goes up by one: 1299 turns into 1300.
    // If nothing but nines was there, as in 999, the zeros move one place right and a leading 1
    // gives 1000.
    void increment() {
        ++value_;
        size_t k = size_;
        while (k > 0 && digits_[k - 1] == '9') digits_[--k] = '0';
        if (k > 0) {
            ++digits_[k - 1];
            return;
        }
        // 9...9 + 1: one digit more.
        std::memmove(digits_ + 1, digits_, size_);
        digits_[0] = '1';
        ++size_;
    }

    uint64_t value_;
    char digits_[24];
    size_t size_;
};

// Both limits are inclusive.
bool within(int32_t value, int32_t low, int32_t high) {
    return value >= low && value <= high;
}

}  // namespace

int baseCode(uint8_t base) {
    return kBaseCodes[base];
}

// One partition type's share of the engine: the per-position partition
// counts, the shard's histograms per partition, the locus-rank histograms
// and the formatted average depths.
struct CoverageMetrics::Engine::TypeCounts {
    int32_t type = 0;
    // Points into the algo's own maps, as does slots, so those maps must stay unchanged while the
    // engine lives. Entry g of slots is the partition index of read group g.
    const std::vector<PartitionKey>* keys = nullptr;
    const std::vector<int32_t>* slots = nullptr;  // by read group
    std::vector<LocusCounts> locus;               // by partition, one position
    std::vector<PartitionCoverage> cover;         // empty until the first position
    std::vector<DepthHistogram> ranks;
    std::vector<int64_t> depths;
    std::vector<std::string> averages;  // by locus depth; empty: not formatted yet
};

// Sizes the per-locus buffers once per partition type; the tallies of a region are created later,
// at its first counted locus.
CoverageMetrics::Engine::Engine(AlgoContext* context, CoverageMetrics* algo)
    : Algo::Engine(context, algo), metrics_(algo) {
    for (int32_t type : algo->partitionTypes) {
        TypeCounts t;
        t.type = type;
        t.keys = &algo->partitions.at(type);
        t.slots = &algo->partitionSlots_.at(type);
        t.locus.resize(t.keys->size());
        t.depths.resize(t.keys->size());
        types_.push_back(std::move(t));
    }
}

CoverageMetrics::Engine::~Engine() {
    // A failed run leaves the file to the clean-up of created paths.
    if (shard_) std::fclose(shard_);
}

void CoverageMetrics::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    stats_.clear();
    for (TypeCounts& t : types_) {
        t.cover.clear();
        t.ranks.clear();
    }
    shardFile_.clear();
    // Without per-locus output the file name stays empty, which is how processResult knows there
    // is nothing to append.
    if (metrics_->omitBaseOutput) return;

    shardFile_ = tempfile(metrics_->outputPath, 0);
    // In the run's temporary directory the name was just made for us;
    // without one it must not exist yet.
    const AlgoContext* run = algo->context ? algo->context : context;
    const bool made = !run->tempDir.empty();
    // O_EXCL makes the open fail if the name already exists, and O_NOFOLLOW makes it fail if the
    // last path component is a symbolic link. Within the temporary directory the existing file is
    // opened and emptied instead.
    const int fd = ::open(shardFile_.c_str(),
                          O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (made ? O_TRUNC : O_CREAT | O_EXCL),
                          0600);
    // Registered only where this call created the file, and before fdopen, so that a failure there
    // still leaves the path known to the clean-up.
    if (fd >= 0 && !made) registerCreated(shardFile_);
    shard_ = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!shard_) {
        // errno is saved before close, which may overwrite it.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throwUntranslated<std::runtime_error>(algo->name + ": Cannot open file " + shardFile_ +
                                              ", " + std::strerror(err));
    }
}

std::unique_ptr<Algo::Result> CoverageMetrics::Engine::endRegion() {
    // Buffered lines may reach the file only at the close, so an error here means that the shard's
    // text is incomplete and the region must fail.
    if (const int err = closeWrittenStream(shard_)) {
        PLX_THROW(std::runtime_error, "Failed to close file %s: %s\n", shardFile_, std::strerror(err));
    }
    auto result = std::make_unique<Result>();
    result->shardFile = shardFile_;
    shardFile_.clear();
    for (TypeCounts& t : types_) {
        // A type gets an entry only if the region had at least one counted locus. Element j of
        // cover belongs to key j, an order that both vectors share.
        if (!t.cover.empty()) {
            auto& inner = stats_.partitions[t.type];
            for (size_t j = 0; j < t.cover.size(); ++j)
                inner.emplace((*t.keys)[j], std::move(t.cover[j]));
            t.cover.clear();
        }
        if (!t.ranks.empty()) {
            stats_.ranks[t.type] = std::move(t.ranks);
            t.ranks.clear();
        }
    }
    result->stats = std::move(stats_);
    stats_.clear();
    return result;
}

void CoverageMetrics::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    static ProfileCounter* const fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* const fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* const overlapCounter = getProfileCounter("find_overlaps");
    static ProfileCounter* const docCounter = getProfileCounter("doc");

    counts_.resize(metrics_->readGroupKeys.size());
    // Resets one slot per locus for each read group; slot i stands for position stepStart + i.
    for (auto& groupCounts : counts_) groupCounts.assign(stepEnd - stepStart, LocusCounts());
    // Set from the full step before any early return and before stepEnd is cut to the reference,
    // so a step without reference bases still moves start on.
    start = stepEnd;
    if (stepEnd <= stepStart) return;

    {
        ProfileTimer timer(fetchRefCounter);
        // The left padding stops at position 0: a step from 150 has its buffer start at 0, one
        // from 1000 at 800. The right end is added in 64 bits so that it cannot wrap.
        const Locus bufferStart = stepStart >= kReferencePadding ? stepStart - kReferencePadding : 0;
        const Locus bufferEnd =
            Locus(std::min<uint64_t>(uint64_t(stepEnd) + kReferencePadding, UINT32_MAX));
        reference_.resize(bufferEnd - bufferStart);
        const int n = context->reference && context->shard.contig
                          ? context->reference->fetch(context->shard.contig, bufferStart,
                                                      bufferEnd, reference_.data())
                          : -1;
        // Without reference bases the step ends here and adds no loci, lines or histogram entries.
        if (n <= 0) return;
        reference_.resize(size_t(n));
        // The fetch may return fewer bases than asked for. With a buffer start of 800 and 300
        // bases the step ends at 1100 at the latest, so tallyStep does not read past the buffer.
        stepEnd = std::min(stepEnd, bufferStart + Locus(n));
        if (stepEnd <= stepStart) return;
        stepReference_ = reference_.data() + (stepStart - bufferStart);
    }
    {
        ProfileTimer timer(fetchCounter);
        singles_.clear();
        context->reads->getReads(stepStart, stepEnd, kExcludedFlags, singles_);
    }
    {
        ProfileTimer timer(overlapCounter);
        pairs_.clear();
        // With countType 0 all reads stay in singles_, and both mates count where they overlap.
        // Otherwise the overlapping pairs are taken out first, so that no read is counted by both
        // of the calls below.
        if (metrics_->countType != 0) moveOverlappingPairs(singles_, pairs_);
    }
    ProfileTimer timer(docCounter);
    countSingleReads(singles_, stepStart, stepEnd);
    countOverlappingPairs(pairs_, stepStart, stepEnd);
    tallyStep(stepStart, stepEnd);
}

// Works through the step locus by locus: sums the read groups to the locus depth, folds them into
// the partitions of each type, writes the line if there is a shard file, and adds the depths to
// the histograms. It must run after both counting passes, since it takes counts_ as final.
void CoverageMetrics::Engine::tallyStep(Locus stepStart, Locus stepEnd) {
    const CoverageMetrics& m = *metrics_;
    const DepthBins& bins = m.bins;
    const size_t groups = counts_.size();
    const bool writeLines = shard_ != nullptr;
    const bool baseCounts = m.printBaseCounts;

    // The longest line: position, depth, averages, and per partition its
    // depth with the optional base counts (7 numbers of 11 characters).
    const char* contig = context->shard.contig ? context->shard.contig : "";
    const size_t contigLength = std::strlen(contig);
    size_t longest = contigLength + 64;
    for (const TypeCounts& t : types_) longest += 32 + t.keys->size() * (baseCounts ? 120 : 16);
    size_t used = 0;
    // A new line starts only while used is below kLineFlush, so room for one longest line beyond
    // that is enough. The slack in the estimate also covers the fixed 4-byte copy of putSigned.
    if (writeLines && line_.size() < kLineFlush + longest) line_.resize(kLineFlush + longest);

    DecimalCounter position(uint64_t(stepStart) + 1);
    for (Locus p = stepStart; p < stepEnd; ++p) {
        const size_t i = p - stepStart;
        // A skipped locus gets no line and enters neither the locus count nor a histogram. The
        // position text catches up at the next written line.
        if (!m.includeRefN && !kACGT[uint8_t(stepReference_[i])]) continue;

        int64_t depth = 0;
        for (size_t g = 0; g < groups; ++g) depth += counts_[g][i].count[0];
        ++stats_.loci;
        stats_.totalDepth += depth;

        for (TypeCounts& t : types_) {
            if (!baseCounts && t.locus.size() == 1) {
                // One partition holds every read group: its depth is the
                // locus depth, and only the depth is read.
                t.locus[0].count[0] = int32_t(depth);
                continue;
            }
            // The counts below are added up, so what the previous locus left must be cleared
            // first.
            std::fill(t.locus.begin(), t.locus.end(), LocusCounts());
            const int32_t* slots = t.slots->data();
            if (baseCounts) {
                for (size_t g = 0; g < groups; ++g) {
                    const LocusCounts& c = counts_[g][i];
                    // Several read groups may share one slot, which is what merges them into a
                    // partition.
                    LocusCounts& into = t.locus[size_t(slots[g])];
                    for (int k = 0; k < 7; ++k) into.count[k] += c.count[k];
                }
            } else {
                for (size_t g = 0; g < groups; ++g)
                    t.locus[size_t(slots[g])].count[0] += counts_[g][i].count[0];
            }
        }

        if (writeLines) {
            char* line = line_.data() + used;
            char* out = line;
            std::memcpy(out, contig, contigLength);
            out += contigLength;
            *out++ = ':';
            // p is 0-based and the printed position 1-based: locus 99 is written as 100.
            position.advanceTo(p + 1);
            std::memcpy(out, position.text(), position.size());
            out += position.size();
            *out++ = '\t';
            out = putSigned(out, depth);
            // The averages of all types come before the first partition column, so the types are
            // walked twice in the same order.
            for (TypeCounts& t : types_) out = putAverage(out, t, depth);
            for (const TypeCounts& t : types_) {
                for (const LocusCounts& c : t.locus) {
                    *out++ = '\t';
                    out = putSigned(out, c.count[0]);
                    if (!baseCounts) continue;
                    *out++ = '\t';
                    for (int k = 0; k < 5; ++k) {
                        *out++ = "ACGTN"[k];
                        *out++ = ':';
                        // The offset of 1 skips the depth in count[0]. A depth of 4 with three A
                        // and one T gives "A:3 C:0 G:0 T:1 N:0 ".
                        out = putSigned(out, c.count[k + 1]);
                        *out++ = ' ';
                    }
                    if (m.includeDel) {
                        *out++ = 'D';
                        *out++ = ':';
                        out = putSigned(out, c.count[6]);
                    }
                }
            }
            *out++ = '\n';
            used += size_t(out - line);
            // Only whole lines are in the buffer at this point, so each write ends at a line end.
            if (used >= kLineFlush) {
                std::fwrite(line_.data(), 1, used, shard_);
                used = 0;
            }
        }

        for (TypeCounts& t : types_) {
            const size_t n = t.locus.size();
            if (n == 0) continue;
            // Created at the first counted locus, so a region without any leaves cover empty and
            // endRegion adds no entry for the type.
            if (t.cover.empty()) {
                t.cover.resize(n);
                for (PartitionCoverage& c : t.cover) {
                    c.bins = &bins;
                    c.counts.assign(bins.bounds.size(), 0);
                }
            }
            for (size_t j = 0; j < n; ++j) {
                const int32_t d = t.locus[j].count[0];
                PartitionCoverage& c = t.cover[j];
                ++c.counts[size_t(bins.bin(d))];
                ++c.loci;
                c.totalDepth += d;
                // A copy is kept because the sort below reorders it, while locus must stay in
                // partition order.
                t.depths[j] = d;
            }
            if (m.omitLocusStat) continue;
            if (t.ranks.empty()) {
                t.ranks.resize(n);
                for (DepthHistogram& h : t.ranks) {
                    h.bins = &bins;
                    h.counts.assign(bins.bounds.size(), 0);
                }
            }
            if (n > 1) std::sort(t.depths.begin(), t.depths.end());
            // Element j takes the (j+1)-th largest depth.
            for (size_t j = 0; j < n; ++j) {
                DepthHistogram& h = t.ranks[j];
                // For depths 5, 20 and 10 the sorted list is 5, 10, 20, so rank 0 records 20, rank
                // 1 records 10 and rank 2 records 5. The histogram of rank j thus tells at how
                // many loci at least j + 1 partitions reach a given depth.
                ++h.counts[size_t(bins.bin(t.depths[n - 1 - j]))];
                ++h.loci;
            }
        }
    }
    if (writeLines && used) std::fwrite(line_.data(), 1, used, shard_);
}

// Writes a tab and the depth divided by the number of partitions, with two decimals: depth 10 over
// 4 partitions gives "2.50". Texts for depths below kAverageMemo are kept per type, because the
// divisor is fixed for a type and the same depths come back at many loci.
char* CoverageMetrics::Engine::putAverage(char* out, TypeCounts& t, int64_t depth) {
    *out++ = '\t';
    const size_t n = t.keys->size();
    if (n <= 1) {
        // An exact quotient: the depth itself, or 0 for a type without
        // partitions.
        out = putSigned(out, n ? depth : 0);
        std::memcpy(out, ".00", 3);
        return out + 3;
    }
    if (depth >= 0 && depth < kAverageMemo) {
        if (t.averages.empty()) t.averages.resize(size_t(kAverageMemo));
        std::string& text = t.averages[size_t(depth)];
        if (text.empty()) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%.2f", double(depth) / double(n));
            text = buffer;
        }
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    }
    const int written = std::snprintf(out, 40, "%.2f", double(depth) / double(n));
    return out + written;
}

// Returns null for a read without a read group or with an index outside counts_; callers leave
// such reads out.
std::vector<LocusCounts>* CoverageMetrics::Engine::countsOf(const Read& read) {
    if (!read.readGroup) return nullptr;
    const int32_t index = read.readGroup->index;
    if (index < 0 || size_t(index) >= counts_.size()) return nullptr;
    return &counts_[size_t(index)];
}

// Takes both limits as inclusive, like the base quality test.
bool CoverageMetrics::Engine::mapQualityPasses(const Read& read) const {
    return within(read.mapq, metrics_->minMapQual, metrics_->maxMapQual);
}

// Sets up the block walk for the part of the read within the step and returns false if nothing is
// left to count.
bool CoverageMetrics::Engine::beginWindow(const Read& read, AlignmentBlockIter& it,
                                          Locus stepStart, Locus stepEnd) const {
    read.beginBlocks(it, stepStart, stepEnd, kBlockMatch | kBlockDeletion);
    // A read reaching past the other end of a short fragment (adapter read
    // through) counts only within the fragment.
    const int32_t isize = read.insertSize;
    const bool reverse = (read.flag & 0x10) != 0;
    const bool mateReverse = (read.flag & 0x20) != 0;
    // The mask 0xD with value 1 asks for a paired read that is mapped and whose mate is mapped.
    // The strands must also differ, since the fragment end is worked out from mates that face each
    // other.
    if (isize != 0 && isize <= 100 && (read.flag & 0xD) == 0x1 && reverse != mateReverse) {
        if (reverse) {
            if (int64_t(read.matePos) + 1 < read.end)
                it.windowBegin = std::max(it.windowBegin, read.matePos);
        } else if (int64_t(read.pos) <= int64_t(read.matePos) + isize) {
            // A forward read at 100 with its mate at 100 and an insert size of 60 gets a window
            // end of 160, so its bases aligned from 160 on are left out.
            const int64_t fragmentEnd = int64_t(read.pos) + std::abs(int64_t(isize));
            if (fragmentEnd < it.windowEnd) it.windowEnd = int32_t(fragmentEnd);
        }
    }
    return it.windowBegin < it.windowEnd;
}

// Tests the mapping quality before the block walk is set up, so failing reads cost little. Matches
// and deletions both come out of nextBlock, and countReadBases tells them apart.
void CoverageMetrics::Engine::countSingleReads(std::list<Read*>& reads, Locus stepStart,
                                               Locus stepEnd) {
    AlignmentBlockIter it;
    for (const Read* read : reads) {
        if (!mapQualityPasses(*read)) continue;
        std::vector<LocusCounts>* counts = countsOf(*read);
        if (!counts || !beginWindow(*read, it, stepStart, stepEnd)) continue;
        while (read->nextBlock(it)) countReadBases(*read, it, stepStart, it.refBegin, it.refEnd, *counts);
    }
}

// Mates stand next to each other in the list and are taken two at a time. Their blocks are walked
// together in reference order, so that positions covered by aligned bases of both mates count at
// most once.
void CoverageMetrics::Engine::countOverlappingPairs(std::list<Read*>& pairs, Locus stepStart,
                                                    Locus stepEnd) {
    for (auto at = pairs.begin(); at != pairs.end();) {
        const Read& a = **at++;
        // A last entry without a partner is not counted.
        if (at == pairs.end()) break;
        const Read& b = **at++;
        std::vector<LocusCounts>* countsA = countsOf(a);
        std::vector<LocusCounts>* countsB = countsOf(b);
        if (!countsA || !countsB) continue;
        AlignmentBlockIter ia, ib;
        // hasA and hasB mean that the iterator holds a block still to be counted; the loop ends
        // when both mates have run out.
        bool hasA = beginWindow(a, ia, stepStart, stepEnd) && a.nextBlock(ia);
        bool hasB = beginWindow(b, ib, stepStart, stepEnd) && b.nextBlock(ib);
        auto whole = [&](const Read& r, AlignmentBlockIter& it, std::vector<LocusCounts>& counts) {
            countReadBases(r, it, stepStart, it.refBegin, it.refEnd, counts);
            return r.nextBlock(it);
        };
        while (hasA || hasB) {
            // Deletions are counted whole for their own mate, as are the blocks left over once the
            // other mate has no more. Past the two tests here, both current blocks are matches.
            if (hasA && (ia.type != kBlockMatch || !hasB)) {
                hasA = whole(a, ia, *countsA);
                continue;
            }
            if (!hasA || ib.type != kBlockMatch) {
                hasB = whole(b, ib, *countsB);
                continue;
            }
            // The blocks do not overlap, so the earlier one is finished alone while the other
            // waits for the next round.
            if (ia.refEnd <= ib.refBegin) {
                hasA = whole(a, ia, *countsA);
                continue;
            }
            if (ib.refEnd <= ia.refBegin) {
                hasB = whole(b, ib, *countsB);
                continue;
            }
            // With A on [100, 150) and B on [120, 170) the shared part is [120, 150). A counts 100
            // to 119 alone, the shared part is counted jointly, and B goes on from 150 with its
            // read offset moved by 30.
            const int32_t s = std::max(ia.refBegin, ib.refBegin);
            const int32_t e = std::min(ia.refEnd, ib.refEnd);
            if (ia.refBegin < s) countReadBases(a, ia, stepStart, ia.refBegin, s, *countsA);
            if (ib.refBegin < s) countReadBases(b, ib, stepStart, ib.refBegin, s, *countsB);
            // Here the first mate alone supplies the shared bases, and the second mate's letters
            // and qualities are not looked at. The other branch compares the two letters.
            if (metrics_->countType == 1 || a.pos == b.pos) {
                countReadBases(a, ia, stepStart, s, e, *countsA);
            } else {
                countAgreeingMateBases(a, b, ia, ib, stepStart, s, e, *countsA, *countsB);
            }
            // Both blocks go on from e; their read offsets move with them.
            ia.queryBegin += e - ia.refBegin;
            ia.refBegin = e;
            ib.queryBegin += e - ib.refBegin;
            ib.refBegin = e;
            // e is the end of at least one of the two blocks, so each round uses up a block and
            // the loop ends.
            if (ia.refBegin >= ia.refEnd) hasA = a.nextBlock(ia);
            if (ib.refBegin >= ib.refEnd) hasB = b.nextBlock(ib);
        }
    }
}

namespace {

// Narrows [from, to) of an aligned block to the positions whose read offsets
// exist and whose counts lie in the step's vector.
bool clampBlock(const Read& read, const AlignmentBlockIter& block, Locus stepStart, size_t slots,
                Locus& from, Locus& to, bool readBases) {
    from = std::max(from, stepStart);
    // The sum is taken in 64 bits and capped, so a step near the top of the position range does
    // not wrap.
    to = std::min<Locus>(to, Locus(std::min<uint64_t>(uint64_t(stepStart) + slots, UINT32_MAX)));
    if (readBases) {
        if (int64_t(from) < int64_t(block.refBegin)) from = Locus(block.refBegin);
        // The reference position at which the read's bases run out: a block at 500 that starts at
        // read offset 90 of a 100-base read ends at 510 at the latest.
        const int64_t last = int64_t(block.refBegin) + (int64_t(read.length) - block.queryBegin);
        if (last < int64_t(to)) to = last > 0 ? Locus(last) : 0;
    }
    return from < to;
}

}  // namespace

void CoverageMetrics::Engine::countReadBases(const Read& read, const AlignmentBlockIter& block,
                                             Locus stepStart, Locus from, Locus to,
                                             std::vector<LocusCounts>& counts) {
    // The mapping quality is tested again here because the pair walk calls this without having
    // checked it.
    if (from >= to || !mapQualityPasses(read)) return;
    const CoverageMetrics& m = *metrics_;
    if (block.type == kBlockDeletion) {
        if (m.ignoreDelSites || !clampBlock(read, block, stepStart, counts.size(), from, to, false))
            return;
        // A deleted base is always tallied in count[6], but adds to the depth only with
        // includeDel. It has no base quality, so the base quality limits do not apply.
        const int32_t depth = m.includeDel ? 1 : 0;
        for (Locus x = from; x < to; ++x) {
            LocusCounts& c = counts[x - stepStart];
            ++c.count[6];
            c.count[0] += depth;
        }
        return;
    }
    if (!clampBlock(read, block, stepStart, counts.size(), from, to, true)) return;
    Read& r = const_cast<Read&>(read);  // bases are decoded on first use
    const uint8_t* quals = r.quals();
    // Matches advance read and reference alike: a block at 1000 with read offset 5 has offset 15
    // at position 1010.
    int64_t offset = block.queryBegin + (int64_t(from) - block.refBegin);
    if (!m.printBaseCounts) {
        // Only the depth is reported: the bases need not be decoded, which
        // costs more than the counting.
        for (Locus x = from; x < to; ++x, ++offset) {
            if (within(quals[offset], m.minBaseQual, m.maxBaseQual)) ++counts[x - stepStart].count[0];
        }
        return;
    }
    const char* bases = r.bases();
    for (Locus x = from; x < to; ++x, ++offset) {
        if (!within(quals[offset], m.minBaseQual, m.maxBaseQual)) continue;
        LocusCounts& c = counts[x - stepStart];
        ++c.count[kBaseCodes[uint8_t(bases[offset])] + 1];
        ++c.count[0];
    }
}

// Counts a shared position once if both mates show the same letter, and not at all if they differ.
// The count goes to the first mate's read group if its qualities pass, else to the second's if
// those pass.
void CoverageMetrics::Engine::countAgreeingMateBases(
    const Read& a, const Read& b, const AlignmentBlockIter& blockA, const AlignmentBlockIter& blockB,
    Locus stepStart, Locus from, Locus to, std::vector<LocusCounts>& countsA,
    std::vector<LocusCounts>& countsB) {
    // One passing mate is enough to go on, but the letter of the failing mate must still agree
    // with it.
    const bool okA = mapQualityPasses(a);
    const bool okB = mapQualityPasses(b);
    if (!okA && !okB) return;
    Locus fromA = from, toA = to, fromB = from, toB = to;
    if (!clampBlock(a, blockA, stepStart, countsA.size(), fromA, toA, true) ||
        !clampBlock(b, blockB, stepStart, countsB.size(), fromB, toB, true))
        return;
    // Both reads must have a base at each position compared, so only the intersection of the two
    // clamped ranges is walked; it may be empty.
    from = std::max(fromA, fromB);
    to = std::min(toA, toB);
    const CoverageMetrics& m = *metrics_;
    Read& ra = const_cast<Read&>(a);
    Read& rb = const_cast<Read&>(b);
    const char* basesA = ra.bases();
    const char* basesB = rb.bases();
    const uint8_t* qualsA = ra.quals();
    const uint8_t* qualsB = rb.quals();
    for (Locus x = from; x < to; ++x) {
        const int64_t offA = blockA.queryBegin + (int64_t(x) - blockA.refBegin);
        const int64_t offB = blockB.queryBegin + (int64_t(x) - blockB.refBegin);
        const char base = basesA[offA];
        if (base != basesB[offB]) continue;
        std::vector<LocusCounts>* into = nullptr;
        // Mapping and base quality must pass in the same mate; a good mapping of one does not make
        // up for a low base quality of the other.
        if (okA && within(qualsA[offA], m.minBaseQual, m.maxBaseQual)) {
            into = &countsA;
        } else if (okB && within(qualsB[offB], m.minBaseQual, m.maxBaseQual)) {
            into = &countsB;
        }
        if (!into) continue;
        LocusCounts& c = (*into)[x - stepStart];
        ++c.count[kBaseCodes[uint8_t(base)] + 1];
        ++c.count[0];
    }
}

// Appends the shard's lines to the output, then adds its statistics to the current interval or
// closes that interval and opens the next. The interval opened last is left open here.
void CoverageMetrics::processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    static ProfileCounter* const mergeCounter = getProfileCounter("CoverageMetrics::merge");
    ProfileTimer timer(mergeCounter);
    auto& shardResult = dynamic_cast<Result&>(*result);

    if (!shardResult.shardFile.empty()) {
        const std::string& path = shardResult.shardFile;
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            throwUntranslated<std::invalid_argument>(name + ": cannot open file " + path + ", " +
                                                     std::strerror(errno));
        }
        const AppendResult appended = appendFile(in, output);
        ::close(in);
        if (appended.failed == AppendResult::kWrite) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", name, outputPath,
                      std::strerror(appended.error));
        }
        if (appended.failed == AppendResult::kRead) {
            throwUntranslated<std::invalid_argument>(name + ": cannot read file " + path + ", " +
                                                     std::strerror(appended.error));
        }
        // Removed only after its lines have been handed on in full; the failures above throw
        // before this point and leave the file in place.
        removeCreated(path);
    }

    // A shard without a traversal interval counts as an interval of its own bounds.
    const Interval interval =
        shard->interval ? *shard->interval : Interval{shard->contig, shard->start, shard->end};
    auto sameAsCurrent = [&] {
        if (interval.start != currentInterval.start || interval.end != currentInterval.end)
            return false;
        const bool named = interval.contig != nullptr;
        if (named != (currentInterval.contig != nullptr)) return false;
        // The contig is compared as text, because equal names may lie at different addresses.
        return !named || intervalContig == interval.contig;
    };
    auto makeCurrent = [&] {
        // The name is copied and currentInterval points at the copy, so it does not depend on how
        // long the shard's interval lives.
        intervalContig = interval.contig ? interval.contig : "";
        currentInterval = Interval{interval.contig ? intervalContig.c_str() : nullptr,
                                   interval.start, interval.end};
        hasInterval = true;
    };

    if (!hasInterval) makeCurrent();
    if (sameAsCurrent()) {
        // Successive shards of one interval are added up here. An interval that came back after
        // another one would be opened anew.
        intervalStats.merge(shardResult.stats);
        return;
    }
    runStats.merge(intervalStats);
    // Must come before makeCurrent, which overwrites both the interval and its contig name.
    finishInterval(currentInterval, intervalStats);
    intervalStats = std::move(shardResult.stats);
    makeCurrent();
}

}  // namespace plx
