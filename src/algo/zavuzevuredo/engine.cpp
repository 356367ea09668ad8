// The ZAvuzevuredo engine: the frame of each shard (window, reader clones,
// the shard's temporary VCF and area file) and the read-versus-haplotype
// likelihoods of a region on the task pool.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/hapcall/readlikelihoods.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/zavuzevuredo/region.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"
#include "readdata/regions/interval.h"

namespace plx {

namespace {

// The scan runs this far behind each step, so that every read covering a
// scanned locus has been seen.
constexpr uint32_t kScanLag = 100;
// Clips of at most this many read bases are not scored.
constexpr int32_t kMaxUnscoredBases = 29;
// Regions are padded by this much for their reads and reference.
constexpr Locus kRegionPadding = 100;
// A run that goes on past the window is followed this far at a time.
constexpr Locus kScanPastStep = 1000;

}  // namespace

// Marks reads not to be scored by writing kExcludedRead into the first cell of their row, and
// flags the others in clipStatus. The caller must have sized both arrays already, with at least
// one haplotype, or that first cell does not exist. Returns the number of reads kept.
size_t markReadsForLikelihood(const std::vector<ReadClip>& clips, int32_t normalIndex,
                              int32_t minMapQual, uint32_t exclusionMask, size_t nHaps,
                              std::vector<int>& clipStatus, std::vector<double>& likelihoods) {
    size_t kept = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& clip = clips[r];
        const Read& read = *clip.read;
        const bool normal =
            normalIndex >= 0 && read.readGroup && read.readGroup->sampleIndex == normalIndex;
        // The length rule holds for normal reads too. A clip from 10 to 39 has 29 bases and is
        // left out, one from 10 to 40 is scored.
        bool excluded = clip.qend - clip.qbeg <= kMaxUnscoredBases;
        // Mapping quality and flags are held only against reads that are not from the normal. With
        // a negative normalIndex that means all reads.
        if (!normal) {
            excluded = excluded || read.mapq < minMapQual || (read.flagWord() & exclusionMask) != 0;
        }
        if (excluded) {
            likelihoods[r * nHaps] = kExcludedRead;
        } else {
            clipStatus[r] |= CLIP_PASS_BASE_FILTER;
            ++kept;
        }
    }
    return kept;
}

// Fills likelihoods with one row per read and one column per haplotype and returns the number of
// jobs the scoring was split into. Reads are marked first, so that excluded rows are already set
// when scoreReads receives the matrix.
size_t tumorNormalLikelihoods(const PairHMM& hmm, const std::vector<ReadClip>& clips,
                              const std::vector<Allele>& haplotypes, int32_t normalIndex,
                              int32_t minMapQual, int64_t chunkCells, thread_coop* pool,
                              int debugIndex, std::vector<int>& clipStatus,
                              std::vector<double>& likelihoods, const PairHmmTrace* trace,
                              bool screenTumor) {
    const size_t nReads = clips.size();
    const size_t nHaps = haplotypes.size();
    clipStatus.assign(nReads, 0);
    likelihoods.assign(nReads * nHaps, 0.0);
    // Both outputs are already sized and cleared here, so a caller with no reads or no haplotypes
    // still gets valid, empty or zeroed arrays.
    if (nReads == 0 || nHaps == 0) return 0;
    // Reads whose mate maps elsewhere are left out of the tumor's scoring.
    if (screenTumor) {
        markReadsForLikelihood(clips, normalIndex, minMapQual, uint32_t(badMate) << 16, nHaps,
                               clipStatus, likelihoods);
    } else {
        // A minimum of 0 and an empty mask leave clip length as the only reason to exclude a read.
        markReadsForLikelihood(clips, normalIndex, 0, 0, nHaps, clipStatus, likelihoods);
    }
    // A missing trace gives flags of 0, and every later use of trace sits behind a flag test, so
    // the null pointer is never followed.
    const int32_t flags = trace ? trace->flags : 0;
    if (flags & 16) {
        std::fputs("reads after filtering:\n", trace->out);
        for (size_t r = 0; r < nReads; ++r) {
            // The first cell of the row is enough to tell an excluded read, as only that cell is
            // marked.
            if (std::isnan(likelihoods[r * nHaps])) continue;
            const ReadClip& clip = clips[r];
            dumpReadClip(trace->out, int(r), *clip.read, clip.rbeg, clip.qbeg, clip.qend,
                         clip.read->quals(), trace->normalIndex);
        }
    }
    if (flags & 8) {
        std::fprintf(trace->out, "+%s:%u-%u R%luxH%lu\n", trace->region->contig,
                     unsigned(trace->region->start), unsigned(trace->region->end),
                     static_cast<unsigned long>(nReads), static_cast<unsigned long>(nHaps));
        debugIndex = -1;
    }
    const size_t jobs = scoreReads(hmm, clips, haplotypes, likelihoods, chunkCells, pool, debugIndex);
    if ((flags & 8) && jobs > 0) {
        std::fprintf(trace->out, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n",
                     trace->region->contig, unsigned(trace->region->start),
                     unsigned(trace->region->end), static_cast<unsigned long>(nReads),
                     static_cast<unsigned long>(nHaps), static_cast<unsigned long>(jobs));
    }
    return jobs;
}

// Writes one tab-separated line per read, with the position counted from 1 and qualities as
// characters offset by 33, as in FASTQ. A quality of 30 prints as '?'. A null quals drops the last
// column, and any read not from the normal is shown as 'T'.
void dumpReadClip(FILE* out, int index, const Read& read, Locus refStart, int32_t qbeg,
                  int32_t qend, const uint8_t* quals, int32_t normalIndex) {
    const bool normal =
        normalIndex >= 0 && read.readGroup && read.readGroup->sampleIndex == normalIndex;
    std::fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", index, normal ? 'N' : 'T', read.name,
                 unsigned(refStart + 1), int(read.mapq), int(read.flagWord()));
    const char* bases = const_cast<Read&>(read).bases();
    // The clip is a slice of the read with no terminator of its own, so it is written by length.
    std::fwrite(bases + qbeg, 1, size_t(qend - qbeg), out);
    if (quals) {
        std::fputc('\t', out);
        for (int32_t q = qbeg; q < qend; ++q) std::fputc(quals[q] + 33, out);
    }
    std::fputc('\n', out);
}

ZAvuzevuredo::Engine::Engine(AlgoContext* context, ZAvuzevuredo* algo)
    : VariantCallAlgo::Engine(context, algo), algo_(algo), param_(algo->param_) {
    // Each engine holds its own copies of the VCF readers, because beginRegion sets them to the
    // contig of that engine's shard.
    if (algo->snpDb_) snpDb_ = std::make_unique<VCFCache>(*algo->snpDb_);
    for (const auto& c : algo->cosmic_) cosmic_.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& p : algo->pon_) pon_.push_back(std::make_unique<VCFCache>(*p));
}

// area_ is still set only if endRegion did not get to take the file over. What was written is then
// incomplete, so it is closed and deleted.
ZAvuzevuredo::Engine::~Engine() {
    if (area_) {
        std::fclose(area_);
        removeCreated(areaPath_);
    }
}

// Gives the loci to scan for one step, at most three ranges that join without gap or overlap. Take
// a shard from 1000 to 2000 with a window from 800 to 2900. The step 1000 to 1500 yields 800-900
// and 900-1400, and the last step 1500 to 2000 yields 1400-1900 and 1900-2900.
ZAvuzevuredo::Engine::ScanRanges ZAvuzevuredo::Engine::scanRanges(
    uint32_t start, uint32_t end, uint32_t shardStart, uint32_t shardEnd, uint32_t windowStart,
    uint32_t windowEnd) {
    ScanRanges ranges;
    auto add = [&ranges](uint32_t b, uint32_t e) {
        if (b >= e) return;
        ranges.begin[ranges.count] = b;
        ranges.end[ranges.count] = e;
        ++ranges.count;
    };
    // The values are unsigned, so near the start of a contig the lag is cut to 0 instead of
    // wrapping round to a huge position.
    const uint32_t lo = start > kScanLag ? start - kScanLag : 0;
    const uint32_t hi = end > kScanLag ? end - kScanLag : 0;
    if (start == shardStart && lo > windowStart) add(windowStart, lo);
    add(lo, hi);
    if (end == shardEnd && hi < windowEnd) add(hi, windowEnd);
    return ranges;
}

// Sets up the shard's window, profile, reader contigs and area file. The extension is at least the
// scan lag, so the window always reaches back to where the first lagged step begins, or to 0.
void ZAvuzevuredo::Engine::beginRegion() {
    VariantCallAlgo::Engine::beginRegion();
    const Shard& shard = context->shard;
    profile_.reset(shard.interval ? shard.interval->start : shard.start);
    const uint32_t extension = std::max<uint32_t>(kScanLag, profile_.maxExtension());
    windowStart_ = shard.start > extension ? shard.start - extension : 0;
    uint32_t limit = shard.interval ? uint32_t(shard.interval->end) : shard.end;
    if (context->contig) limit = std::min(limit, uint32_t(context->contig->length));
    // Added in 64 bits so that a shard ending near the 32-bit limit cannot wrap before the minimum
    // is taken.
    windowEnd_ = uint32_t(std::min(uint64_t(shard.end) + extension + 600, uint64_t(limit)));
    // An empty previous region. scanPastWindow tests for start below end, so it does not follow a
    // run before one has been cut.
    prevRegionStart_ = prevRegionEnd_ = shard.start;
    pendingStart_ = windowStart_;
    quietFrom_ = 0;
    depthDeque_.reset(windowStart_, param_.resample_read_len);
    // The reads of the whole window stay available to the lagging scan, and
    // so do those over the padding of a region cut at its end.
    start = windowStart_;
    end = std::max(end, readsEnd(windowEnd_));
    const char* contig = shard.interval ? shard.interval->contig : shard.contig;
    if (contig) {
        if (snpDb_) snpDb_->setContig(contig);
        for (auto& c : cosmic_) c->setContig(contig);
        for (auto& p : pon_) p->setContig(contig);
    }
    if (!algo_->areaInfoPath_.empty()) {
        areaPath_ = tempfile(algo_->areaInfoPath_, 0);
        area_ = fopenForWriting(areaPath_, "w");
        if (!area_) {
            // Saved at once, since building the message may itself change errno.
            const int err = errno;
            throwUntranslated<std::runtime_error>("Failed to open areainfo file " + areaPath_ +
                                                  ": " + std::strerror(err));
        }
    }
}

// Scans the step's lagged ranges, lets processRegions work on the new activity, and then moves the
// start of the reads still needed. The scan has to come first, because the last lines depend on
// the regions left pending.
void ZAvuzevuredo::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    const Shard& shard = context->shard;
    const ScanRanges ranges =
        scanRanges(stepStart, stepEnd, shard.start, shard.end, windowStart_, windowEnd_);
    for (int k = 0; k < ranges.count; ++k) findActiveLoci(ranges.begin[k], ranges.end[k]);
    processRegions();
    // The next step scans from here on, and regions not yet cut or called
    // need their padding.
    const uint32_t next = stepEnd > kScanLag ? stepEnd - kScanLag : 0;
    // The earliest need wins. With a step end of 1500 the next scan starts at 1400; if a region is
    // pending from 1350 and the oldest task is padded from 1200, reads are kept from 1200.
    Locus keep = std::min(next, pendingStart_);
    if (!regionTasks_.empty()) keep = std::min(keep, regionTasks_.oldest().padded.start);
    // start only moves forward.
    start = std::max(start, keep);
}

// Pads the end for reads but stays within the contig when its length is known. The sum is 64 bits
// wide so it cannot wrap.
Locus ZAvuzevuredo::Engine::readsEnd(Locus dataEnd) const {
    const uint64_t padded = uint64_t(dataEnd) + kRegionPadding;
    const uint64_t limit = context->contig ? uint64_t(context->contig->length) : padded;
    return Locus(std::min(padded, limit));
}

// Keeps scanning beyond the window while a run that began in this shard is still open, so the run
// is completed here.
void ZAvuzevuredo::Engine::scanPastWindow() {
    const Shard& shard = context->shard;
    ReadCache* const reads = context->reads;
    Locus limit = shard.interval ? shard.interval->end : shard.end;
    if (context->contig) limit = std::min<Locus>(limit, context->contig->length);
    // The last run cut begins in this shard, and the profile may still
    // continue it: the next shard skips every piece of it.
    const auto ownedRunGoesOn = [&] {
        return prevRegionStart_ >= shard.start && prevRegionStart_ < shard.end &&
               prevRegionStart_ < prevRegionEnd_ && quietFrom_ <= prevRegionEnd_;
    };
    // Each round moves windowEnd_ up to next, which is greater as long as the limit is not
    // reached, so the loop ends at the limit at the latest.
    while (reads && windowEnd_ < limit && ownedRunGoesOn()) {
        const Locus next = Locus(std::min<uint64_t>(uint64_t(windowEnd_) + kScanPastStep, limit));
        const Locus high = readsEnd(next);
        reads->limitFetch(high);
        // Passing the cache's present start keeps the reads already held, and only the end of the
        // window moves on.
        reads->advance(reads->windowStart(), high);
        findActiveLoci(windowEnd_, next);
        windowEnd_ = next;
        processRegions();
    }
}

// Finishes the shard in a fixed order: follow the open run, close the profile at the interval's
// end, process what that releases, and finish the remaining regions. Only then is the area file
// closed and the result built.
std::unique_ptr<Algo::Result> ZAvuzevuredo::Engine::endRegion() {
    const Shard& shard = context->shard;
    scanPastWindow();
    profile_.closeAt(shard.interval ? shard.interval->end : shard.end);
    processRegions();
    finishRegions(true);
    auto result = std::make_unique<ZAvuzevuredo::Result>();
    if (area_) {
        std::FILE* file = area_;
        // Cleared before closing, so that the destructor neither closes the file again nor deletes
        // one that has been handed to the result.
        area_ = nullptr;
        if (std::ferror(file) != 0 || std::fclose(file) != 0) {
            const int error = errno;
            removeCreated(areaPath_);
            PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", algo_->name,
                      areaPath_, std::strerror(error));
        }
        result->areaPath = areaPath_;
    }
    result->calls = VariantCallAlgo::Engine::endRegion();
    return result;
}

}  // namespace plx
