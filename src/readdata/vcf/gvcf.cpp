/*
 * Sorts GQ values into bands, stores reference blocks as one-line text and settles what happens
 * where two blocks meet. The text is read back a byte at a time, with one look-ahead byte handed
 * from codec to codec. At shard edges the joiner keeps a pending block, drops records that it
 * already covers and calls mergeGQBlock, which leaves the finished part in its first argument and
 * the part that may still grow in its second. A contig goes through beginContig, pairs of
 * beginShard and endShard, then endContig or endPart.
 */
#include "readdata/vcf/gvcf.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

#include "base/check.h"
#include "base/errorformat.h"
#include "readdata/vcf/lineio.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

// ---- GQ bands ----

bool parseGQBands(std::vector<int32_t>& bands, const char* text) {
    bands.clear();
    if (text) {
        std::string list(text);
        size_t from = 0;
        for (;;) {
            const size_t comma = list.find(',', from);
            const std::string item =
                list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            // A lone number is a single bound, and a range without a step advances by 1. The upper
            // end of a range is not itself a bound: "1-4,10-30/10" gives 1, 2, 3, 10, 20 and then
            // INT32_MAX.
            int low = 0, high = 0, step = 1;
            const int n = std::sscanf(item.c_str(), "%d-%d/%d", &low, &high, &step);
            if (n < 1) return false;
            // 64-bit: a bound near INT32_MAX must not wrap.
            const int64_t end = n == 1 ? int64_t(low) + 1 : int64_t(high);
            const int32_t last = bands.empty() ? 0 : bands.back();
            // Bounds must rise strictly across the whole list, because findGQBand searches them by
            // bisection. last starts at 0, so a first bound of 0 or below is refused too; the
            // lowest band begins at 0 without being listed.
            if (low <= last || low >= end || step <= 0) return false;
            for (int64_t b = low; b < end; b += step) bands.push_back(int32_t(b));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    }
    if (bands.empty() || bands.back() != INT32_MAX) bands.push_back(INT32_MAX);
    return true;
}

void findGQBand(const std::vector<int32_t>& bounds, int32_t gq, int32_t& low, int32_t& high) {
    // upper_bound finds the first bound greater than gq, so a gq equal to a bound belongs to the
    // band that starts there. With bounds 1, 2, 3, 10, 20, INT32_MAX a gq of 12 gives [10, 20) and
    // 0 gives [0, 1).
    auto above = std::upper_bound(bounds.begin(), bounds.end(), gq);
    high = above == bounds.end() ? INT32_MAX : *above;
    low = above == bounds.begin() ? 0 : *(above - 1);
}

// ---- blocks ----

namespace {

// The next byte, or -1 at the end of input or on a read error.
int nextByte(IOHandle* handle) {
    unsigned char c;
    return handle->read(&c, 1) == 1 ? c : -1;
}

// Equal neighbours collapse into value, x and count, joined by plus signs: 30, 30, 30, 28 becomes
// 30x3+28. An empty list still gets its tab, which readRunList needs to find the end of the field.
void writeRuns(LineWriter& out, const std::vector<int>& list) {
    for (size_t i = 0; i < list.size();) {
        size_t j = i + 1;
        while (j < list.size() && list[j] == list[i]) ++j;
        if (i) out.put('+');
        out.putInt(list[i]);
        if (j - i > 1) {
            out.put('x');
            out.putInt(j - i);
        }
        i = j;
    }
    out.put('\t');
}

}  // namespace

bool isGQBlockLine(std::string_view line) {
    return line.compare(0, 6, "#FGQB\t") == 0;
}

int readSignedInt(IOHandle* handle, int& ch) {
    // On return ch holds the byte that ended the number, which callers test as the separator. A
    // field without digits yields 0; the base decoder relies on this, since a base that occurs
    // once carries no number.
    if (ch == 0) ch = nextByte(handle);
    bool negative = false;
    if (ch == '+' || ch == '-') {
        negative = ch == '-';
        ch = nextByte(handle);
    }
    // Unsigned accumulation wraps instead of overflowing, so a start above
    // 2^31 still comes back with its bits intact.
    uint32_t value = 0;
    while (ch >= '0' && ch <= '9') {
        value = value * 10 + uint32_t(ch - '0');
        ch = nextByte(handle);
    }
    return int(negative ? 0u - value : value);
}

void writeRunList(IOHandle* handle, const std::vector<int>& list) {
    LineWriter out(handle);
    writeRuns(out, list);
    out.flush();
}

bool readRunList(IOHandle* handle, std::vector<int>& list) {
    const size_t n = list.size();
    size_t filled = 0;
    int ch = nextByte(handle);
    while (ch != -1 && ch != '\t') {
        const int value = readSignedInt(handle, ch);
        int count = 1;
        if (ch == 'x') {
            // The x is used up: 0 makes the next call fetch a fresh byte instead of taking the x
            // as the start of the count.
            ch = 0;
            count = readSignedInt(handle, ch);
        }
        // The room left is checked before filling, so a corrupt count cannot write past the list.
        // filled stays at or below n, which keeps the subtraction from wrapping.
        if (count < 0 || size_t(count) > n - filled) return false;
        std::fill_n(list.begin() + ptrdiff_t(filled), count, value);
        filled += size_t(count);
        if (ch != '+') break;
        ch = nextByte(handle);
    }
    return ch == '\t' && filled == n;
}

void GQBlock::reset(uint32_t p) {
    bandLow = bandHigh = -1;
    start = end = p;
    minPL.clear();
    gq.clear();
    dp.clear();
    bases.clear();
}

void GQBlock::swap(GQBlock& other) {
    std::swap(bandLow, other.bandLow);
    std::swap(bandHigh, other.bandHigh);
    std::swap(start, other.start);
    std::swap(end, other.end);
    minPL.swap(other.minPL);
    gq.swap(other.gq);
    dp.swap(other.dp);
    bases.swap(other.bases);
}

bool GQBlock::write(IOHandle* handle, const char* contig) const {
    LineWriter out(handle);
    out.put("#FGQB\t", 6);
    // The length is written signed so that a mark survives the round trip: start 100 and end 90
    // give -10, and read adds that to the start modulo 2^32 to reach 90 again.
    out.putInt(int32_t(end - start));
    out.put('\t');
    out.putInt(bandLow);
    out.put('\t');
    out.putInt(bandHigh);
    out.put('\t');
    out.putText(contig);
    out.put('\t');
    out.putInt(uint32_t(start + 1));
    out.put('\t');
    // A base is followed by the number of its further repeats, not by its run length: AAAC becomes
    // A2C.
    for (size_t i = 0; i < bases.size();) {
        size_t j = i + 1;
        while (j < bases.size() && bases[j] == bases[i]) ++j;
        out.put(bases[i]);
        if (j - i > 1) out.putInt(j - i - 1);
        i = j;
    }
    out.put('\t');
    writeRuns(out, dp);
    writeRuns(out, gq);
    for (size_t i = 0; i < minPL.size(); ++i) {
        if (i) out.put(',');
        out.putInt(minPL[i]);
    }
    out.put('\n');
    out.flush();
    return handle->error() == 0;
}

bool GQBlock::read(IOHandle* handle, char* contig, int contigSize) {
    const int64_t offset = handle->seek(0, SEEK_CUR);
    char tag[6];
    const ssize_t got = handle->read_until(tag, sizeof tag, '\t');
    if (got != ssize_t(sizeof tag) || std::memcmp(tag, "#FGQB\t", sizeof tag) != 0) {
        handle->seek(offset, SEEK_SET);
        reset(end);
        if (contigSize > 0) contig[0] = '\0';
        return true;
    }

    int ch = 0;
    const int length = readSignedInt(handle, ch);
    if (ch != '\t') return false;
    ch = 0;
    bandLow = readSignedInt(handle, ch);
    if (ch != '\t') return false;
    ch = 0;
    bandHigh = readSignedInt(handle, ch);
    if (ch != '\t') return false;

    if (contigSize < 2) return false;
    // One byte of the buffer is held back, and the stored tab is then replaced by the terminator.
    // A name too long for the buffer shows as a last byte that is not a tab.
    const ssize_t nameBytes = handle->read_until(contig, size_t(contigSize - 1), '\t');
    if (nameBytes <= 0 || contig[nameBytes - 1] != '\t') return false;
    contig[nameBytes - 1] = '\0';
    // A newline inside a field means the line was cut short; reading on
    // would take the next line for the rest of this one.
    if (std::memchr(contig, '\n', size_t(nameBytes - 1))) return false;

    ch = 0;
    start = uint32_t(readSignedInt(handle, ch)) - 1;
    if (ch != '\t') return false;
    end = start + uint32_t(length);
    const size_t n = length > 0 ? size_t(length) : 0;

    // The bases fill the list as they are decoded rather than after one
    // resize to the stated length, so a corrupt length cannot reserve memory
    // the line does not back.
    bases.clear();
    ch = nextByte(handle);
    while (ch != '\t' && ch != -1) {
        if (ch == '\n') return false;
        const char base = char(ch);
        ch = 0;
        const int count = readSignedInt(handle, ch);
        // The stored count is one less than the run, hence the + 1, done in 64 bits so that it
        // cannot wrap. Once the list is full the room left is 0 and one more base fails the line.
        if (count < 0 || uint64_t(count) + 1 > n - bases.size()) return false;
        bases.insert(bases.end(), size_t(count) + 1, base);
    }
    if (ch != '\t' || bases.size() != n) return false;

    dp.assign(n, 0);
    gq.assign(n, 0);
    if (!readRunList(handle, dp) || !readRunList(handle, gq)) return false;

    minPL.clear();
    ch = nextByte(handle);
    // A block without likelihoods ends right after the tab; without this test the loop would store
    // a likelihood of 0 for it.
    if (ch == '\n') return true;
    for (;;) {
        minPL.push_back(readSignedInt(handle, ch));
        if (ch != ',') break;
        ch = 0;
    }
    return ch == '\n';
}

// Compares the two ranges as they stood on entry and handles marks before real blocks. On return
// b1 holds what is finished, possibly just an empty block, and b2 holds what the next neighbour
// may still extend or cut. Where b1's content has to stay open, it moves to b2 and b1 is left
// empty at e2.
void mergeGQBlock(GQBlock& b1, GQBlock& b2) {
    const uint32_t s1 = b1.start, e1 = b1.end, s2 = b2.start, e2 = b2.end;
    // b1 becomes an empty block at e2 and b2 takes b1's former content.
    auto resetAndSwap = [&] {
        b2.reset(e2);
        b1.swap(b2);
    };
    auto cutB1AtE2 = [&] {
        const size_t n = size_t(e2 - s1);
        b1.gq.resize(n);
        b1.dp.resize(n);
        b1.bases.resize(n);
        b1.end = e2;
    };
    auto trimB2To = [&](uint32_t p) {
        const auto drop = [&](auto& list) {
            list.erase(list.begin(),
                       list.begin() + ptrdiff_t(std::min<size_t>(p - s2, list.size())));
        };
        drop(b2.gq);
        drop(b2.dp);
        drop(b2.bases);
        b2.start = p;
    };

    // b2 is a mark. A real b1 that ends before e2 is left as it is, one that reaches e2 is cut
    // there, and one that starts beyond e2 becomes the open part while the mark is dropped.
    if (s2 > e2) {
        if (s1 > e1) {
            if (e1 < e2 && s1 < s2) return;
            resetAndSwap();
        } else if (s1 <= e2 && e1 < e2) {
            return;
        } else if (s1 <= e2) {
            cutB1AtE2();
        } else {
            resetAndSwap();
        }
        return;
    }
    // b1 is a mark that reaches to s1. A b2 wholly before that point is dropped and the mark
    // carries on in its place; a b2 that straddles it loses its head.
    if (s1 > e1) {
        if (e2 <= s1) {
            resetAndSwap();
        } else if (s1 >= s2) {
            trimB2To(s1);
        }
        return;
    }
    if (e2 <= s1) {
        resetAndSwap();
        return;
    }
    // The later block's end wins: with b1 at [100, 200) and b2 at [120, 150), b1 is cut to [100,
    // 150) and stays open, and b2's own values are discarded.
    if (e2 <= e1) {
        cutB1AtE2();
        resetAndSwap();
        return;
    }
    if (e1 < s2) return;  // a gap between the blocks
    if (b1.bandLow != b2.bandLow) {
        // Blocks of different bands stay separate. The overlap belongs to b1, so b2 now starts at
        // e1 and loses its first e1 - s2 entries.
        trimB2To(e1);
        return;
    }
    if (b1.minPL.size() != b2.minPL.size()) {
        PLX_THROW(std::runtime_error,
                  "Cannot join gVCF reference blocks at %u with %d and %d genotype likelihoods: "
                  "they come from runs of different ploidy\n",
                  e1 + 1, int(b1.minPL.size()), int(b2.minPL.size()));
    }
    // Positions that both blocks cover keep b1's values. With b1 at [100, 200) and b2 at [190,
    // 250) the first 10 entries of b2 are skipped and 50 are appended, so the lists match the
    // range again.
    const auto append = [&](auto& to, const auto& from) {
        to.insert(to.end(), from.begin() + ptrdiff_t(std::min<size_t>(e1 - s2, from.size())),
                  from.end());
    };
    append(b1.gq, b2.gq);
    append(b1.dp, b2.dp);
    append(b1.bases, b2.bases);
    for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
    b1.end = e2;
    resetAndSwap();
}

// ---- the record form ----

namespace {

void appendIntValue(std::vector<std::string>& values, int value) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    values.emplace_back(buf, size_t(r.ptr - buf));
}

}  // namespace

void VCFRecord::fromGQBlock(GQBlock& block, const char* chromName, const char* sample) {
    PLX_ASSERT(block.start < block.end && !block.bases.empty() && !block.dp.empty());
    clear();
    chrom = chromName;
    pos = block.start;
    end = block.end;
    ref = Allele{block.bases.data(), 1, 0};
    alts.push_back(nonRefAllele);
    // The 0-based exclusive end is the same number as the 1-based last position that END states:
    // [99, 150) covers 100 to 150.
    appendInfoInt("END", int(block.end));

    // Sorting in place puts the smallest depth first and the median in the middle, but it breaks
    // the link between entry and position, so the block cannot be joined afterwards. For an even
    // count the upper middle is taken: 10, 12, 15, 20 gives 15.
    std::sort(block.dp.begin(), block.dp.end());
    std::sort(block.gq.begin(), block.gq.end());
    std::map<std::string, std::vector<std::string>>& f = formats[sample];
    appendIntValue(f["MIN_DP"], block.dp.front());
    appendIntValue(f["DP"], block.dp[block.dp.size() / 2]);

    const size_t genotypes = block.minPL.size();
    if (genotypes < 2) {
        // With fewer than two likelihoods no genotype can be preferred over
        // another: the call is missing and neither GQ nor a PL of the wrong
        // arity is printed (the depths still are).
        f["GT"].emplace_back(".");
        return;
    }
    std::vector<std::string>& pl = f["PL"];
    int32_t smallest = block.minPL[0];
    int32_t second = INT32_MAX;
    for (size_t i = 0; i < genotypes; ++i) {
        const int32_t v = block.minPL[i];
        appendIntValue(pl, v);
        // The first value only seeds smallest; compared with itself it would become its own
        // runner-up and could force GQ to 0.
        if (i == 0) continue;
        if (v < smallest) {
            second = smallest;
            smallest = v;
        } else if (v < second) {
            second = v;
        }
    }
    std::string& gt = f["GT"].emplace_back();
    // One 0 is printed for each likelihood after the first, with slashes between: three
    // likelihoods give 0/0, two give 0. The early return above keeps this size from wrapping below
    // zero.
    gt.reserve(2 * genotypes - 3);
    for (size_t i = 1; i < genotypes; ++i) {
        if (i > 1) gt += '/';
        gt += '0';
    }
    // GQ is the gap between the two smallest likelihoods, capped at 99: 0, 45, 300 gives 45, and
    // 0, 120, 1800 gives 99.
    appendIntValue(f["GQ"], int(std::min<int64_t>(int64_t(second) - smallest, 99)));
}

// ---- the edges of a partial file ----

namespace {

// Collects what a writer gives it in a string: the record form of a block,
// printed by the same code as the file's own records.
class TextSink : public IOHandle {
  public:
    explicit TextSink(std::string& text) : text_(text) {}
    std::unique_ptr<IOHandle> clone() override { return nullptr; }
    std::unique_ptr<IOHandle> open(const char*, const char*) override { return nullptr; }
    int close() override { return 0; }
    ssize_t read(void*, size_t) override { return -1; }
    ssize_t write(const void* buf, size_t n) override {
        text_.append(static_cast<const char*>(buf), n);
        return ssize_t(n);
    }
    int64_t seek(int64_t, int) override { return int64_t(text_.size()); }
    ssize_t read_until(void*, size_t, char) override { return -1; }
    int flush() override { return 0; }

  private:
    std::string& text_;
};

}  // namespace

// The block is taken by value because fromGQBlock sorts its lists, which must not disturb the
// caller's block.
std::string gqBlockRecordLine(GQBlock block, const std::string& contig, const std::string& sample) {
    VCFRecord record;
    record.fromGQBlock(block, contig.c_str(), sample.c_str());
    std::string text;
    TextSink sink(text);
    record.write(&sink, {sample});
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// ---- joining at shard and part edges ----

void GQBlockJoiner::beginContig(bool partContig) {
    pending_.reset(0);
    needStart_ = partContig;
}

void GQBlockJoiner::endContig(const PrintGQBlock& print) {
    // The only block of a part's contig may continue the block that ends the
    // part before: a leading line lets the merge join them.
    print(pending_, needStart_ && holdsPositions() ? -1 : 0);
    needStart_ = false;
}

void GQBlockJoiner::printFinal(const PrintGQBlock& print) {
    // Empty blocks and marks are not printed here, and a leading line that is still owed stays
    // owed.
    if (!holdsPositions()) return;
    print(pending_, needStart_ ? -1 : 0);
    needStart_ = false;
}

// Runs two joins in file order: the pending block with the shard's first block, then the open part
// of that with its last block. ci.count is read again after the head is dropped, since trimFront
// may have lowered it. On return last holds the open block, which endShard takes over once the
// records are copied.
void GQBlockJoiner::beginShard(GenomeIndex::ContigIndex& ci, GQBlock& first, GQBlock& last,
                               IOHandle* src, const std::string& name, const std::string& source,
                               const PrintGQBlock& print) {
    if (ci.count != 0 && (first.end <= pending_.start || first.end <= pending_.end)) {
        dropCoveredHead(ci, first, src, name, source);
    }
    // What mergeGQBlock leaves in its first argument is final.
    mergeGQBlock(pending_, first);
    printFinal(print);
    pending_.swap(first);
    // Records lie between the first block and the last: an empty last block
    // no later than the first's end is the mark of a file without a
    // trailing line, whose last records start there, and does not carry
    // the first block on past them.
    if (ci.count > 0 && last.start == last.end && last.start <= pending_.end) printFinal(print);
    mergeGQBlock(pending_, last);
    printFinal(print);
    // Every contig of a part that has records starts with a leading line.
    if (ci.count > 0 && needStart_) {
        // This also prints a pending block that holds no positions, because the line has to come
        // before the records about to be copied.
        print(pending_, -1);
        needStart_ = false;
    }
}

// Scans lines from the shard's start until one has to stay, then leaves src at the first line kept
// and ci covering the rest. The first block is covered as well, so it ends up empty at the start
// of the last record looked at, or at its own end if there was none.
void GQBlockJoiner::dropCoveredHead(GenomeIndex::ContigIndex& ci, GQBlock& first, IOHandle* src,
                                    const std::string& name, const std::string& source) {
    GQBlock& p = pending_;
    if (src->seek(ci.begin, SEEK_SET) < 0) {
        PLX_THROW(std::runtime_error, "%s: Failed to read from %s, %s\n", name, source,
                  src->strerror());
    }
    int dropped = 0;
    int64_t keepFrom = ci.begin;
    for (;;) {
        if (src->seek(0, SEEK_CUR) >= ci.end) break;
        const int got = readLine(src, line_);
        if (got < 0) {
            PLX_THROW(std::runtime_error, "%s: Failed to read from %s, %s\n", name, source,
                      src->strerror());
        }
        if (got == 0) break;
        size_t length = line_.size();
        while (length > 0 && (line_[length - 1] == '\n' || line_[length - 1] == '\r')) --length;
        // CHROM, POS, ID, REF, ALT, QUAL, FILTER, INFO.
        const char* field[8];
        size_t fieldLength[8];
        int fields = 0;
        for (size_t at = 0; fields < 8;) {
            const size_t tab = line_.find('\t', at);
            const size_t stop = tab == std::string::npos || tab > length ? length : tab;
            field[fields] = line_.data() + at;
            fieldLength[fields++] = stop - at;
            if (stop == length) break;
            at = stop + 1;
        }
        if (fields < 4) {
            keepFrom = src->seek(0, SEEK_CUR);
            continue;
        }
        if (ci.name.compare(0, std::string::npos, field[0], fieldLength[0]) != 0) break;
        const uint32_t pos = uint32_t(std::strtoul(field[1], nullptr, 10)) - 1;
        uint32_t end = pos + uint32_t(fieldLength[3]);
        bool hasEnd = false;
        if (fields == 8) {
            const std::string_view info(field[7], fieldLength[7]);
            for (size_t key = 0; key < info.size();) {
                // The key has to stand at the start of an INFO entry, so CIEND= does not match.
                // Its value replaces the end derived from the length of REF.
                if (info.compare(key, 4, "END=") == 0) {
                    end = uint32_t(std::strtoul(info.data() + key + 4, nullptr, 10));
                    hasEnd = true;
                    break;
                }
                const size_t semicolon = info.find(';', key);
                if (semicolon == std::string_view::npos) break;
                key = semicolon + 1;
            }
        }
        first.end = pos;
        if (pos >= p.start) {
            // The first record that stays: the pending block stops before it.
            if (pos < p.end) {
                p.end = pos;
                p.gq.resize(pos - p.start);
                p.dp.resize(pos - p.start);
                p.bases.resize(pos - p.start);
            }
            break;
        }
        // A record that starts before a real pending block is covered and goes. A mark has its
        // start after its end, and a record between the two goes only if its END lies at or before
        // the mark's start: with start 200 and end 150, a record at 170 with END=190 is dropped,
        // one without END stays.
        if (pos <= p.end || (hasEnd && end <= p.start)) {
            ++dropped;
            keepFrom = src->seek(0, SEEK_CUR);
            continue;
        }
        // This record stays, so the mark is drawn back to where it starts.
        p.start = pos;
        break;
    }
    if (src->seek(keepFrom, SEEK_SET) < 0) {
        PLX_THROW(std::runtime_error, "%s: Failed to read from %s, %s\n", name, source,
                  src->strerror());
    }
    ci.trimFront(dropped, keepFrom);
    first.reset(first.end);
}

}  // namespace plx
