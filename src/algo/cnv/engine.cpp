// Per-target read counting of the CNV algo: each read is counted in the
// window where it starts, once for every target it overlaps.
#include <cstring>
#include <list>

#include "algo/cnv/cnv.h"
#include "base/profile.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"

namespace plx {

// Counts into a map of its own, so engines running side by side do not share counts;
// CNV::processResult() merges the maps. The index maps are copied from the CNV object, so init()
// must have filled them before an engine is made.
class CNV::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, CNV* cnv)
        : Algo::Engine(ctx, cnv),
          numSamples_(static_cast<int>(cnv->numSamples)),
          sampleIndex_(cnv->sampleIndex),
          targetIndex_(cnv->targetIndex) {}

    void beginRegion() override {
        Algo::Engine::beginRegion();
        counts_.clear();
        cursor_ = 0;
        cursorContig_ = nullptr;
    }

    void processReads(uint32_t from, uint32_t to) override;

    std::unique_ptr<Algo::Result> endRegion() override {
        return std::make_unique<CNV::Result>(std::move(counts_));
    }

private:
    CNV::Counts counts_;
    int numSamples_;
    // Index of the first target that can still overlap a coming read, kept from one window to the
    // next within a region.
    unsigned cursor_ = 0;
    const char* cursorContig_ = nullptr;
    std::vector<char> reference_;
    std::map<std::string, int> sampleIndex_;
    std::map<std::string, int> targetIndex_;
};

void CNV::Engine::processReads(uint32_t from, uint32_t to) {
    static ProfileCounter* const fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* const locationCounter = getProfileCounter("initial_location");
    static ProfileCounter* const findCounter = getProfileCounter("find_interval");
    // Set ahead of the early returns, so a window without reads or targets still counts as done.
    start = to;
    const CNV* cnv = static_cast<const CNV*>(algo);
    if (cnv->noReadInput || from >= to) return;
    int fetched;
    {
        ProfileTimer timer(fetchRefCounter);
        reference_.resize(to - from);
        fetched = context->reference->fetch(context->shard.contig, from, to, reference_.data());
    }
    if (fetched <= 0) return;
    std::list<Read*> reads;
    context->reads->getReads(from, from + static_cast<uint32_t>(fetched), 0x404, reads);
    const std::vector<IntervalEntry>* targets = cnv->targetsOfContig(context->shard.contig);
    if (!targets || targets->empty()) return;
    if (!cursorContig_ || std::strcmp(cursorContig_, context->shard.contig) != 0) {
        cursorContig_ = context->shard.contig;
        cursor_ = 0;
    }
    const unsigned last = static_cast<unsigned>(targets->size()) - 1;
    {
        ProfileTimer timer(locationCounter);
        // Skips targets that end before the window. It stops at the last one, so cursor_ remains a
        // valid index.
        if (cursor_ < targets->size() && from >= (*targets)[cursor_].end) {
            while (cursor_ < last && (*targets)[cursor_].end <= from) ++cursor_;
        }
    }
    ProfileTimer timer(findCounter);
    for (const Read* read : reads) {
        if (read->length == 0 || read->pos == read->end) continue;
        // Reads without a read group, or of a group without a sample, have
        // no column.
        if (!read->readGroup) continue;
        auto sample = sampleIndex_.find(read->readGroup->sample);
        if (sample == sampleIndex_.end()) continue;
        // Such a read belongs to an earlier window: in window 1000-2000, a read at 990-1090 is
        // skipped, which prevents counting it twice.
        if (read->pos < static_cast<int32_t>(from)) continue;
        const Locus pos = static_cast<Locus>(read->pos), readEnd = static_cast<Locus>(read->end);
        for (unsigned i = cursor_; i < targets->size(); ++i) {
            const IntervalEntry& t = (*targets)[i];
            // Ends are exclusive, so a read at 100-200 does not overlap a target at 200-300; it
            // takes the branch below, which ends the search because later targets start further
            // on.
            if (pos < t.end && readEnd > t.start) {
                auto row = targetIndex_.find(t.name);
                if (row != targetIndex_.end()) {
                    std::vector<int>& counts = counts_[row->second];
                    // A row is created at its first hit, with a zero for each sample.
                    if (counts.empty()) counts.assign(numSamples_, 0);
                    ++counts[sample->second];
                }
            } else if (readEnd <= t.start) {
                break;
            }
            // Moving on for good relies on reads coming by rising position and on targets being
            // sorted without overlaps.
            if (pos > t.end && cursor_ < last) ++cursor_;
        }
    }
}

std::unique_ptr<Algo::Engine> CNV::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

}  // namespace plx
