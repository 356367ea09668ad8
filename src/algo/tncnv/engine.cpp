// The het-site pileup of one walker: base counts of tumour and normal at
// the targeted positions of each step window, then the normal's test.
#include <algorithm>
#include <list>

#include "algo/tncnv/tncnv.h"
#include "base/profile.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"

namespace plx {

namespace {
// Unmapped, secondary, duplicate and supplementary reads stay out.
constexpr uint32_t kExcludedReads = 0xD04;
}  // namespace

// Counts A, C, G, T and other bases per targeted position for a normal and a tumour sample, and
// turns the counts into site lists. For each window processReads takes the reference, lets
// markTargets build the mask, sorts read bases into the two count arrays by sample, and tests the
// normal. The sites pile up in result_ over the windows until endRegion hands them over. The
// target cursor is shared state that only moves forward, so the windows of a contig have to come
// in rising order.
TNcnv::Engine::Engine(AlgoContext* context, TNcnv* algo)
    : Algo::Engine(context, algo), owner_(algo), result_(std::make_unique<Result>()) {}

// The cursor and the contig name are cleared together, so the next window searches its contig's
// targets from the first one.
void TNcnv::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    cursor_ = 0;
    cachedContig_.clear();
}

// Fills the mask, one byte per position of [from, to), and tells whether any position is set. It
// relies on targets sorted by start. With targets [100, 200) and [250, 300) and the window [150,
// 260), entries 0 to 49 and 100 to 109 become 1 and cursor_ ends at 1.
bool TNcnv::Engine::markTargets(const std::vector<IntervalEntry>& targets, uint32_t from,
                                uint32_t to) {
    static ProfileCounter* const counter = getProfileCounter("initial_location");
    ProfileTimer timer(counter);
    targeted_.assign(to - from, 0);
    bool any = false;
    for (uint32_t i = cursor_; i < targets.size(); ++i) {
        const IntervalEntry& t = targets[i];
        if (t.start >= to) break;
        // The cursor stays on the last target that starts before the window's end, not past it,
        // because that target may reach into the next window.
        cursor_ = i;
        if (t.end > from) {
            const uint32_t lo = std::max<uint32_t>(t.start, from);
            const uint32_t hi = std::min<uint32_t>(t.end, to);
            for (uint32_t p = lo; p < hi; ++p) targeted_[p - from] = 1;
            any = any || lo < hi;
        }
    }
    return any;
}

void TNcnv::Engine::processReads(uint32_t from, uint32_t to) {
    // Set before the early returns, so a window without reads, reference or targets still counts
    // as done.
    start = to;
    if (owner_->noReads_ || from >= to) return;
    const char* contig = context->shard.contig;
    {
        static ProfileCounter* const counter = getProfileCounter("fetch_ref");
        ProfileTimer timer(counter);
        reference_.resize(to - from);
        const int got = context->reference->fetch(contig, from, to, reference_.data());
        if (got <= 0) return;
        // A short fetch shrinks the window, so the mask, the counts and the site loop never go
        // past the reference bases at hand; start keeps the full window's end.
        to = from + uint32_t(got);
    }
    const auto found = owner_->targetsByContig_.find(contig);
    if (found == owner_->targetsByContig_.end()) return;
    if (cachedContig_ != contig) {
        cachedContig_ = contig;
        cursor_ = 0;
    }
    if (!markTargets(found->second, from, to)) return;
    std::list<Read*> reads;
    context->reads->getReads(from, to, kExcludedReads, reads);

    static ProfileCounter* const counter = getProfileCounter("find_interval");
    ProfileTimer timer(counter);
    const size_t width = to - from;
    tumorCounts_.assign(width * 5, 0);
    normalCounts_.assign(width * 5, 0);
    const Settings& s = owner_->s_;
    AlignmentBlockIter it;
    for (Read* read : reads) {
        if (read->length == 0 || read->end <= read->pos) continue;
        // A read without a read group has no sample: it counts for neither.
        if (!read->readGroup) continue;
        const std::string& sample = read->readGroup->sample;
        std::vector<int32_t>* counts = sample == s.normalSample  ? &normalCounts_
                                       : sample == s.tumorSample ? &tumorCounts_
                                                                 : nullptr;
        if (!counts || read->mapq < s.minMapQual) continue;
        // Clipping to the window matters because p - from indexes arrays of only width entries.
        const int64_t lo = std::max<int64_t>(read->pos, from);
        const int64_t hi = std::min<int64_t>(read->end, to);
        if (lo >= hi) continue;
        read->beginBlocks(it, Locus(lo), Locus(hi), kBlockMatch);
        const char* bases = nullptr;
        const uint8_t* quals = nullptr;
        while (read->nextBlock(it)) {
            if (it.type != kBlockMatch) continue;
            // Bases and qualities are fetched at the first match block, so a read without one in
            // the window never asks for them.
            if (!bases) {
                bases = read->bases();
                quals = read->quals();
            }
            for (int32_t p = it.refBegin; p < it.refEnd; ++p) {
                const size_t j = size_t(p) - from;
                if (!targeted_[j]) continue;
                const int32_t offset = it.queryBegin + p - it.refBegin;
                if (quals[offset] < s.minBaseQual) continue;
                ++(*counts)[j * 5 + size_t(hetBaseSlot(bases[offset]))];
            }
        }
    }
    for (size_t j = 0; j < width; ++j) {
        if (!targeted_[j]) continue;
        const auto normal = siteAlleleCounts(&normalCounts_[j * 5], reference_[j], true, s.het);
        // A normal that passes has 0 < k < n, so its two counts cannot both be 0, and (0, 0) means
        // rejected. With the default thresholds, 10 A and 9 G over reference A give (10, 9).
        if (normal.first == 0 && normal.second == 0) continue;
        const uint32_t position = from + uint32_t(j);
        result_->normalSites.push_back({cachedContig_, position, normal.first, normal.second});
        // The tumour is not tested, since allelic imbalance is what it may show. It can still have
        // too few bases, so normalSites may hold positions that tumorSites lacks.
        const auto tumor = siteAlleleCounts(&tumorCounts_[j * 5], reference_[j], false, s.het);
        if (tumor.first != 0 || tumor.second != 0) {
            result_->tumorSites.push_back({cachedContig_, position, tumor.first, tumor.second});
        }
    }
}

// A fresh Result replaces the one moved out, so processReads can go on appending through result_.
std::unique_ptr<Algo::Result> TNcnv::Engine::endRegion() {
    auto out = std::move(result_);
    result_ = std::make_unique<Result>();
    return out;
}

}  // namespace plx
