// The Genotyper pileup: per window, every sample's table rows summed by
// reference position, with the bases and deletions counted there. The two
// reads of an overlapping diploid pair are scored jointly, one fragment.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>

#include "algo/genotyper/genotyper.h"
#include "algo/genotyper/likelihoodrow.h"
#include "base/alloc.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"

namespace plx {

void Genotyper::Engine::allocLikelihoodBuffers(int32_t length) {
    const size_t rowLength = size_t(lookup->rowLength);
    const size_t samples = size_t(samples_);
    if (capacity_ < length) {
        pileup_.reset();
        counts_ = nullptr;
        const size_t bytes =
            (rowLength * samples * sizeof(double) + sizeof(PositionCounts)) * size_t(length);
        void* block = nullptr;
        if (posix_memalign(&block, 16, bytes) != 0) throwOutOfMemory();
        pileup_ =
            std::unique_ptr<double[], void (*)(void*)>(static_cast<double*>(block), std::free);
        capacity_ = length;
        counts_ = reinterpret_cast<PositionCounts*>(pileup_.get() +
                                                    samples * size_t(capacity_) * rowLength);
    }
    if (length <= 0) return;
    for (size_t s = 0; s < samples; ++s)
        std::memset(likelihoodRow(int32_t(s), 0), 0, size_t(length) * rowLength * sizeof(double));
    std::memset(counts_, 0, size_t(length) * sizeof(PositionCounts));
}

namespace {

bool isReferenceN(char c) {
    return c == 'N' || c == 'n';
}

// The read's output sample, or -1 when it has none.
int32_t sampleOf(const Read& read, int32_t samples) {
    const int32_t s = read.readGroup ? read.readGroup->sampleIndex : -1;
    return s >= 0 && s < samples ? s : -1;
}

// One match or deletion block of a read, the part left to pile up.
struct Block {
    int32_t refBegin = 0, refEnd = 0, queryBegin = 0;
};

// What the block walks need of the engine for one window.
struct Pileup {
    const Genotyper::Lookup& lookup;
    Genotyper::Engine& engine;
    const char* ref;  // reference base at the window start
    Locus start;
    // Quality 0 carries no information: a single base of it adds no row, as
    // in the pair rows, even with min_base_qual 0.
    int32_t minQual;

    // The per-base loops keep everything they read in locals: the count
    // increments would otherwise make the compiler reload the engine's and
    // the lookup's fields after every base. A base's effective quality is
    // min(mapping quality, base quality).
    void addBlockEvidence(Read& read, int32_t sample, const Block& block) {
        const int32_t n = block.refEnd - block.refBegin;
        if (n <= 0) return;
        const int32_t x0 = block.refBegin - int32_t(start);
        const char* refBases = ref + x0;
        const char* bases = read.bases() + block.queryBegin;
        const uint8_t* quals = read.quals() + block.queryBegin;
        const int32_t mapq = read.mapq;
        const int32_t minQ = minQual;
        const int32_t rowLength = lookup.rowLength;
        const double* const* single = lookup.single.data();
        double* row = engine.likelihoodRow(sample, x0);
        Genotyper::PositionCounts* count = &engine.counts(x0);
        for (int32_t j = 0; j < n; ++j, row += rowLength) {
            if (isReferenceN(refBases[j])) continue;
            const uint8_t b = kGenotyperBaseCode[uint8_t(bases[j])];
            const int32_t q = std::min<int32_t>(mapq, quals[j]);
            if (b <= 3 && q >= minQ) addLikelihoodRow(row, single[size_t(q) * 4 + b], rowLength);
            ++count[j].bases;
        }
    }

    void countBlockDeletions(const AlignmentBlockIter& it) {
        for (int32_t i = it.refBegin; i < it.refEnd; ++i) {
            const int32_t x = i - int32_t(start);
            if (!isReferenceN(ref[x])) ++engine.counts(x).deletions;
        }
    }

    // Two mates' bases over [from, to), scored as one fragment.
    void addJointEvidence(Read& first, int32_t firstQuery, Read& second, int32_t secondQuery,
                          int32_t sample, int32_t from, int32_t to) {
        const int32_t n = to - from;
        if (n <= 0) return;
        const int32_t x0 = from - int32_t(start);
        const char* refBases = ref + x0;
        const char* bases1 = first.bases() + firstQuery;
        const char* bases2 = second.bases() + secondQuery;
        const uint8_t* quals1 = first.quals() + firstQuery;
        const uint8_t* quals2 = second.quals() + secondQuery;
        const int32_t mapq1 = first.mapq, mapq2 = second.mapq;
        const int32_t minQ = minQual, minBaseQual = lookup.minBaseQual;
        const int32_t rowLength = lookup.rowLength;
        const double* const* single = lookup.single.data();
        const double* const* pair = lookup.pair.data();
        double* row = engine.likelihoodRow(sample, x0);
        Genotyper::PositionCounts* count = &engine.counts(x0);
        for (int32_t j = 0; j < n; ++j, row += rowLength) {
            if (isReferenceN(refBases[j])) continue;
            const uint8_t b1 = kGenotyperBaseCode[uint8_t(bases1[j])];
            const uint8_t b2 = kGenotyperBaseCode[uint8_t(bases2[j])];
            int32_t q1 = std::min<int32_t>(mapq1, quals1[j]);
            int32_t q2 = std::min<int32_t>(mapq2, quals2[j]);
            if (q1 < minBaseQual) q1 = 0;
            if (q2 < minBaseQual) q2 = 0;
            if (b1 <= 3 && b2 <= 3) {
                // Both below the minimum: the row is 0, nothing to add.
                if (q1 > 0 || q2 > 0)
                    addLikelihoodRow(
                        row, pair[((size_t(q1) * 256 + size_t(q2)) * 4 + b1) * 4 + b2], rowLength);
            } else if (b1 <= 3) {
                if (q1 >= minQ) addLikelihoodRow(row, single[size_t(q1) * 4 + b1], rowLength);
            } else if (b2 <= 3) {
                if (q2 >= minQ) addLikelihoodRow(row, single[size_t(q2) * 4 + b2], rowLength);
            }
            count[j].bases += 2;
        }
    }
};

constexpr uint32_t kPileupBlocks = kBlockMatch | kBlockDeletion;

// A read's block stream over its clipped window: next match block, with the
// deletion blocks before it counted on the way.
struct MateBlocks {
    Read* read;
    AlignmentBlockIter it;
    Block block;
    bool more = false;

    MateBlocks(Read* r, Locus start, Locus end) : read(r) {
        Locus begin = start;
        clampToFragment(*read, begin, end);
        more = begin < end;
        if (more) read->beginBlocks(it, begin, end, kPileupBlocks);
    }

    void advance(Pileup& pileup) {
        while (more && (more = read->nextBlock(it))) {
            if (it.type == kBlockDeletion) {
                pileup.countBlockDeletions(it);
                continue;
            }
            block = {it.refBegin, it.refEnd, it.queryBegin};
            return;
        }
    }
};

}  // namespace

void Genotyper::Engine::addSingleReads(const std::list<Read*>& reads, Locus start, Locus end) {
    Pileup pileup{*lookup, *this, refWindow, start, std::max(lookup->minBaseQual, 1)};
    for (Read* read : reads) {
        const int32_t sample = sampleOf(*read, samples_);
        if (sample < 0) continue;
        MateBlocks blocks(read, start, end);
        for (blocks.advance(pileup); blocks.more; blocks.advance(pileup))
            pileup.addBlockEvidence(*read, sample, blocks.block);
    }
}

void Genotyper::Engine::addReadPair(const std::list<Read*>& pairs, Locus start, Locus end) {
    Pileup pileup{*lookup, *this, refWindow, start, std::max(lookup->minBaseQual, 1)};
    for (auto p = pairs.begin(); p != pairs.end(); ++p) {
        Read* first = *p;
        if (++p == pairs.end()) break;
        Read* second = *p;
        const int32_t sample = sampleOf(*first, samples_);
        if (sample < 0) continue;

        MateBlocks a(first, start, end), b(second, start, end);
        a.advance(pileup);
        b.advance(pileup);
        while (a.more || b.more) {
            if (!b.more || (a.more && a.block.refEnd <= b.block.refBegin)) {
                pileup.addBlockEvidence(*first, sample, a.block);
                a.advance(pileup);
                continue;
            }
            if (!a.more || b.block.refEnd <= a.block.refBegin) {
                pileup.addBlockEvidence(*second, sample, b.block);
                b.advance(pileup);
                continue;
            }
            // Overlapping blocks: the lead of the earlier one alone, then the
            // shared span jointly.
            const int32_t from = std::max(a.block.refBegin, b.block.refBegin);
            const int32_t to = std::min(a.block.refEnd, b.block.refEnd);
            if (a.block.refBegin < from)
                pileup.addBlockEvidence(*first, sample,
                                        {a.block.refBegin, from, a.block.queryBegin});
            if (b.block.refBegin < from)
                pileup.addBlockEvidence(*second, sample,
                                        {b.block.refBegin, from, b.block.queryBegin});
            pileup.addJointEvidence(*first, a.block.queryBegin + (from - a.block.refBegin), *second,
                                    b.block.queryBegin + (from - b.block.refBegin), sample, from,
                                    to);
            for (MateBlocks* m : {&a, &b}) {
                m->block.queryBegin += to - m->block.refBegin;
                m->block.refBegin = to;
                if (m->block.refBegin == m->block.refEnd) m->advance(pileup);
            }
        }
    }
}

}  // namespace plx
