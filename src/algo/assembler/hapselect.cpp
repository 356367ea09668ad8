// Haplotype ranking by the read sequences each one alone contains, and the
// even thinning of a region's read clips.
#include "algo/assembler/hapselect.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/check.h"

namespace plx {

namespace {

// One bit per (read sequence, haplotype), a row of words per read sequence.
class CoverMatrix {
  public:
    CoverMatrix(size_t reads, size_t haps) : words_((haps + 63) / 64), bits_(reads * words_, 0) {}

    void set(size_t r, size_t h) { bits_[r * words_ + h / 64] |= uint64_t(1) << (h % 64); }
    bool test(size_t r, size_t h) const { return bits_[r * words_ + h / 64] >> (h % 64) & 1; }
    // The lowest haplotype covering r among those marked in mask; mask has
    // one word per haplotype word. -1 when none.
    int64_t firstIn(size_t r, const std::vector<uint64_t>& mask) const {
        for (size_t w = 0; w < words_; ++w)
            if (const uint64_t hits = bits_[r * words_ + w] & mask[w])
                return int64_t(w * 64 + size_t(__builtin_ctzll(hits)));
        return -1;
    }
    size_t words() const { return words_; }

  private:
    size_t words_;
    std::vector<uint64_t> bits_;
};

bool contains(std::string_view hap, std::string_view read) {
    if (read.size() > hap.size()) return false;
    return ::memmem(hap.data(), hap.size(), read.data(), read.size()) != nullptr;
}

}  // namespace

void evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                  std::vector<HapCoverInfo>& out) {
    out.clear();
    const size_t nR = reads.sequences.size(), nH = haps.size();
    std::vector<std::string_view> hapBases(haps.begin(), haps.end());

    CoverMatrix covers(nR, nH);
    std::vector<int32_t> readCovCnt(nR, 0), coverCount(nH, 0);
    for (size_t r = 0; r < nR; ++r) {
        const SequenceForKmers& s = reads.sequences[r].sequence;
        const std::string_view read(s.bases + s.start, size_t(s.stop - s.start));
        for (size_t h = 0; h < nH; ++h) {
            if (!contains(hapBases[h], read)) continue;
            covers.set(r, h);
            ++readCovCnt[r];
            ++coverCount[h];
        }
    }

    std::vector<uint64_t> running(covers.words(), 0);
    for (size_t h = 0; h < nH; ++h) running[h / 64] |= uint64_t(1) << (h % 64);
    std::vector<int32_t> initialUnique(nH, 0);
    for (size_t r = 0; r < nR; ++r)
        if (readCovCnt[r] == 1) ++initialUnique[size_t(covers.firstIn(r, running))];
    std::vector<int32_t> unique = initialUnique;

    std::vector<bool> removed(nH, false);
    out.reserve(nH);
    for (size_t round = 0; round < nH; ++round) {
        size_t worst = nH;
        for (size_t h = 0; h < nH; ++h) {
            if (removed[h]) continue;
            if (worst == nH || unique[h] < unique[worst] ||
                (unique[h] == unique[worst] && coverCount[h] < coverCount[worst]))
                worst = h;
        }
        removed[worst] = true;
        running[worst / 64] &= ~(uint64_t(1) << (worst % 64));
        out.push_back({int32_t(worst), coverCount[worst], initialUnique[worst], unique[worst], 0});
        for (size_t r = 0; r < nR; ++r) {
            if (!covers.test(r, worst)) continue;
            if (--readCovCnt[r] == 1) ++unique[size_t(covers.firstIn(r, running))];
        }
    }
    PLX_ASSERT(out.size() == nH);
    for (size_t r = 0; r < nR; ++r) PLX_ASSERT(readCovCnt[r] < 2);

    std::reverse(out.begin(), out.end());
    int32_t sum = 0;
    for (HapCoverInfo& info : out) info.cumulativeUniqueCount = sum += info.uniqueCount;
}

namespace {

// The minimal-standard generator, started afresh for every shuffled bin so
// that results do not depend on the standard library.
class MinimalStandardDraws {
  public:
    // Uniform over [0, range): draws below the largest multiple of range
    // that fits the generator's span are kept and scaled down.
    uint32_t below(uint32_t range) {
        const uint64_t bucket = uint64_t(2147483645) / range;  // (2^31 - 3) / range
        uint64_t x;
        do {
            state_ = state_ * 16807 % 2147483647;
            x = state_ - 1;
        } while (x >= uint64_t(range) * bucket);
        return uint32_t(x / bucket);
    }

  private:
    uint64_t state_ = 1;
};

}  // namespace

void resampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out,
                       int32_t refLength, int32_t depth) {
    out.clear();
    if (clips.empty()) return;
    uint32_t minPos = UINT32_MAX;
    int32_t maxLen = 0;
    for (const ReadClip& c : clips) {
        minPos = std::min(minPos, uint32_t(c.read->pos));
        maxLen = std::max(maxLen, c.read->length);
    }
    if (maxLen == 0) return;

    // In 64 bits: deep targets over long regions pass 2^31.
    const int64_t span = int64_t(refLength) + maxLen;
    const int64_t target = int64_t(depth) * span / maxLen;
    if (span <= 0 || target >= int64_t(clips.size())) {
        out = clips;
        return;
    }
    out.reserve(size_t(target));

    // Bins by start as one index array ordered by bin, clip order kept
    // within a bin.
    std::vector<uint32_t> binOf(clips.size()), offset(size_t(span) + 1, 0);
    for (size_t i = 0; i < clips.size(); ++i) {
        const int64_t b = int64_t(uint32_t(clips[i].read->pos)) - int64_t(minPos);
        binOf[i] = uint32_t(std::clamp<int64_t>(b, 0, span - 1));
        ++offset[binOf[i] + 1];
    }
    std::vector<uint32_t> counts(offset.begin() + 1, offset.end());
    for (size_t b = 0; b < size_t(span); ++b) offset[b + 1] += offset[b];
    std::vector<uint32_t> order(clips.size()), fill(offset.begin(), offset.end() - 1);
    for (size_t i = 0; i < clips.size(); ++i) order[fill[binOf[i]]++] = uint32_t(i);

    // Water-filling: the largest cap that the bins below it leave room for.
    std::sort(counts.begin(), counts.end());
    int64_t n = span, remaining = target, cap = 0;
    for (uint32_t c : counts) {
        cap = remaining / n;
        if (c >= cap) break;
        remaining -= c;
        if (--n == 0) break;
    }
    // A target below one clip per bin would otherwise leave no clip at all.
    cap = std::max<int64_t>(cap, 1);

    for (size_t b = 0; b < size_t(span); ++b) {
        uint32_t* first = order.data() + offset[b];
        const uint32_t size = offset[b + 1] - offset[b];
        uint32_t take = size;
        if (size > cap) {
            MinimalStandardDraws draws;
            for (uint32_t i = 1; i < size; ++i) std::swap(first[i], first[draws.below(i + 1)]);
            take = uint32_t(cap);
        }
        for (uint32_t i = 0; i < take; ++i) out.push_back(clips[first[i]]);
    }
}

}  // namespace plx
