// The VOrez engine: per step the reads, reference and annotation records,
// then three stages that narrow the positions (base counts and the allele
// fraction gate, the initial tumor LOD, per-position pileups) and the wiggle
// values of every covered position.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

#include "algo/vcall/readclip.h"
#include "algo/vorez/vorez.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "readdata/bam/cigar.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"

namespace plx {

using vorez::kBaseIndex;
using vorez::PileupEntry;

namespace {

// Unmapped, secondary, QC-failed, duplicate and mapping quality 255 reads.
constexpr uint32_t kExcludedReads = 0x40704;
// Reference kept on either side of the step for the context and noise tests.
constexpr int64_t kRefPadding = 350;
// Pileup storage beyond this many entries is released after the step.
constexpr size_t kPileupKeep = 1000;

// BAM packs the operation in the low 4 bits of a CIGAR word: 1 is an insertion, 2 a deletion.
// Skipped reference regions do not count.
bool hasIndel(const Read& read) {
    for (int32_t i = 0; i < read.cigarCount; ++i) {
        const uint32_t op = read.cigar[i] & 0xf;
        if (op == 1 || op == 2) return true;
    }
    return false;
}

}  // namespace

// Picks which mate speaks for a position covered by an overlapping pair: 1, 2, or 0 for neither.
// Bases are 0 to 3, and 4 or more means the mate has none there. Equal bases take the higher
// quality, with a tie going to mate 1. With preferNonRef and ref 0, bases 0 and 2 choose mate 2;
// without it the disagreement discards both.
int overlapMateChoice(int b1, int q1, bool del1, int b2, int q2, bool del2, int ref,
                      bool preferNonRef) {
    const bool has1 = b1 < 4, has2 = b2 < 4;
    if (has1 && has2) {
        if (b1 == b2) return q2 > q1 ? 2 : 1;
        if (!preferNonRef) return 0;
        return b2 == ref ? 1 : 2;
    }
    if (has1) return del2 ? 0 : 1;
    if (has2) return (!del1 || (preferNonRef && b2 != ref)) ? 2 : 0;
    return 0;
}


// Prints one tab-separated line in SAM column order, with positions made 1-based and qualities as
// character codes offset by 33.
void dumpRead(std::FILE* out, const Read& read, const char* contig) {
    Read& r = const_cast<Read&>(read);
    std::fprintf(out, "%s\t%d\t%s\t%d\t", read.name, int(read.flag), contig, int(read.pos + 1));
    std::fprintf(out, "%d\t%s\t", int(read.mapq), read.getCigarString().c_str());
    std::fprintf(out, "%s\t%d\t%d\t", contig, int(read.matePos + 1), int(read.insertSize));
    std::fwrite(r.bases(), 1, size_t(read.length), out);
    std::fputc('\t', out);
    const uint8_t* quals = r.quals();
    for (int32_t i = 0; i < read.length; ++i) std::fputc(char(quals[i] + 33), out);
    std::fputc('\n', out);
}

VOrez::Engine::Engine(AlgoContext* context, VOrez* algo)
    : Algo::Engine(context, algo), owner_(algo), s_(algo->s_) {
    if (algo->dbsnp_) dbsnp_ = std::make_unique<VCFCache>(*algo->dbsnp_);
    for (const auto& c : algo->cosmic_) cosmic_.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& p : algo->pon_) pon_.push_back(std::make_unique<VCFCache>(*p));
    if (algo->writer_) writer_ = algo->writer_->clone();
}

// Only files of a region that never got through endRegion are still open here; endRegion nulls
// each handle as it takes it over.
VOrez::Engine::~Engine() {
    for (std::FILE*& f : temp_) {
        if (f) std::fclose(f);
        f = nullptr;
    }
}

// A read without a read group, or from a sample other than the tumor, is handled as normal.
bool VOrez::Engine::isTumor(const Read& read) const {
    return read.readGroup && read.readGroup->sampleIndex == owner_->tumorIndex_;
}

// The part of the step this read may contribute to, narrowed by clampToFragment. It can be empty,
// so callers test begin against end before using it as an index.
VOrez::Engine::Span VOrez::Engine::windowOf(const Read& read) const {
    Locus b = Locus(stepStart_), e = Locus(stepEnd_);
    clampToFragment(read, b, e);
    return {int32_t(b), int32_t(e)};
}

void VOrez::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    if (context->contig) end = std::min(end, context->contig->length);
    windowEnd_ = end;
    const char* contig = context->shard.contig;
    if (dbsnp_) dbsnp_->setContig(contig);
    for (auto& c : cosmic_) c->setContig(contig);
    for (auto& p : pon_) p->setContig(contig);
    for (int slot = 0; slot < kSlots; ++slot) {
        tempPaths_[slot].clear();
        const std::string& path = owner_->outputPaths_[slot];
        // A slot without an output path keeps a null handle, which the writing code takes as not
        // requested.
        if (path.empty()) continue;
        tempPaths_[slot] = tempfile(path, 0);
        if (slot == kVcfSlot) {
            writer_->open(tempPaths_[slot].c_str());
            writer_->beginContig(contig);
            continue;
        }
        temp_[slot] = fopenForWriting(tempPaths_[slot], "w");
        if (!temp_[slot]) {
            std::perror(tempPaths_[slot].c_str());
            throwUntranslated<std::runtime_error>(owner_->name + ": failed to open temp file");
        }
    }
    noCoverage_ = true;
    firstContig_ = lastContig_ = contig;
    firstPosition_ = nextWiggle_ = 0;
}

// Hands the temporary paths and the wiggle range to the result. The first value of a shard has no
// fixedStep line in its file, so firstPosition is what tells where that run begins.
std::unique_ptr<Algo::Result> VOrez::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    for (int slot = 0; slot < kSlots; ++slot) result->tempPaths[slot] = tempPaths_[slot];
    result->firstContig = firstContig_;
    result->firstPosition = firstPosition_;
    result->lastContig = lastContig_;
    result->nextPosition = nextWiggle_;
    result->noCoverage = noCoverage_;
    if (writer_ && writer_->isOpen()) {
        writer_->endContig(result.get());
        writer_->close();
    }
    // All handles are closed before an error is raised. The result of fclose matters because
    // buffered output may fail only when it is flushed there.
    int failed = -1;
    for (int slot = 0; slot < kSlots; ++slot) {
        std::FILE* f = temp_[slot];
        temp_[slot] = nullptr;
        if (f && std::fclose(f) != 0 && failed < 0) {
            std::perror(tempPaths_[slot].c_str());
            failed = slot;
        }
    }
    if (failed >= 0) throwUntranslated<std::runtime_error>(owner_->name + ": failed to close tmp file");
    return result;
}

int32_t VOrez::Engine::debugLevelAt(int64_t position) const {
    return owner_->debug_.levelAt(context->shard.contig, position);
}

// Processes one step [from, to). status_ carries each position through the stages: 0 is still
// open, 1 has a reference base that is not one of the four, 2 had no allele pass the fraction
// gate, 4 had none pass the initial LOD. Later stages work only on positions still at 0, and
// prefix1_ and prefix2_ count them.
void VOrez::Engine::processReads(uint32_t from, uint32_t to) {
    static ProfileCounter* const execCounter = getProfileCounter("Engine_exec");
    static ProfileCounter* const fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* const fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* const fetchDbCounter = getProfileCounter("fetch_db");
    static ProfileCounter* const fetchVcfCounter = getProfileCounter("fetch_vcf");
    static ProfileCounter* const overlapCounter = getProfileCounter("find_overlaps");
    static ProfileCounter* const stage1Counter = getProfileCounter("stage1");
    static ProfileCounter* const stage2Counter = getProfileCounter("stage2");
    static ProfileCounter* const stage3Counter = getProfileCounter("stage3");
    ProfileTimer execTimer(execCounter);

    // The last step fetches reads up to windowEnd_, which can lie below the shard's end after the
    // contig clamp and even at or below from; then no reads are fetched.
    const Locus fetchEnd = to == context->shard.end ? windowEnd_ : to;
    // Set before the early returns, so the engine moves on also when the step has nothing to do.
    start = to;
    if (from >= to) return;
    stepStart_ = int32_t(from);
    stepEnd_ = int32_t(to);
    const char* contig = context->shard.contig;

    std::list<Read*> reads;
    {
        ProfileTimer timer(fetchCounter);
        if (fetchEnd > from) context->reads->getReads(from, fetchEnd, kExcludedReads, reads);
    }
    if (reads.empty() && !s_.outAllLocus) return;

    {
        ProfileTimer timer(fetchRefCounter);
        // For a step from 1000 to 1200 this loads 650 to 1550, 900 bases; near the contig start it
        // begins at 0. The buffer is filled with N first, so a base that fetch does not write
        // reads as N.
        refStart_ = int64_t(from) < kRefPadding ? 0 : int64_t(from) - kRefPadding;
        ref_.assign(size_t(int64_t(to) - refStart_ + kRefPadding), 'N');
        context->reference->fetch(contig, Locus(refStart_), Locus(int64_t(to) + kRefPadding),
                                  ref_.data());
    }
    {
        ProfileTimer timer(fetchDbCounter);
        for (auto& list : events_) list.clear();
        if (dbsnp_) {
            dbsnp_->fetch(from, to);
            dbsnp_->getOverlapping(from, to, events_[0]);
        }
        for (auto& c : cosmic_) {
            c->fetch(from, to);
            c->getOverlapping(from, to, events_[1]);
        }
        for (auto& p : pon_) {
            p->fetch(from, to);
            p->getOverlapping(from, to, events_[2]);
        }
    }

    const size_t n = to - from;
    loci_.assign(n, VOrezLocus{});
    status_.assign(n, 0);
    // With n + 1 entries, entry b minus entry a is the number of open positions in [a, b), so a
    // read's whole window can be ruled out with one comparison.
    prefix1_.assign(n + 1, 0);
    prefix2_.assign(n + 1, 0);
    const bool debugStep = owner_->debug_.levelIn(contig, from, to) != 0;
    for (size_t i = 0; i < n; ++i) {
        VOrezLocus& locus = loci_[i];
        locus.position = int64_t(from) + int64_t(i);
        locus.refBase = ref_[size_t(locus.position - refStart_)];
        if (kBaseIndex[uint8_t(locus.refBase)] > 3) status_[i] = 1;
        if (debugStep) {
            locus.debugLevel = debugLevelAt(locus.position);
            if (locus.debugLevel) {
                std::fprintf(stderr, "debugLevel=%d at %s:%lu\n", locus.debugLevel, contig,
                             (unsigned long)locus.position);
            }
        }
    }
    {
        ProfileTimer timer(fetchVcfCounter);
        static const char* const kEventNames[3] = {"dbsnp", "cosmic", "pon"};
        for (int kind = 0; kind < 3; ++kind) {
            for (const VCFRecordView* record : events_[kind]) {
                // A record can overlap the step and yet start before it; it then has no locus
                // here, and the subtraction below would give an invalid index.
                if (record->pos < from || record->pos >= to) continue;
                VOrezLocus& locus = loci_[record->pos - from];
                // Bit 0 is dbSNP, bit 1 COSMIC, bit 2 the panel, in the order of events_. For the
                // ID and the panel record the first one at a position wins.
                locus.flags |= 1u << kind;
                if (kind == 0 && !locus.dbsnpId) locus.dbsnpId = record->column(VCFRecordView::kId);
                if (kind == 2 && !locus.panel) locus.panel = record;
                if (locus.debugLevel & 1) {
                    std::fprintf(stderr, "%s event %s:%d-%d\n", kEventNames[kind], record->chrom(),
                                 int(record->pos), int(record->end));
                }
            }
        }
    }

    std::list<Read*> singles;
    std::list<Read*> pairs;
    {
        ProfileTimer timer(overlapCounter);
        // The full list in reads is kept because the pileup stage takes both mates; the pairs,
        // with mates next to each other, move out of the copy.
        singles = reads;
        moveOverlappingPairsByAlignment(singles, pairs);
    }
    if (owner_->debug_.levelIn(contig, from, to) & 4) {
        std::fprintf(stderr, "single reads in %s:%d-%d %lu\n", contig, int(from), int(to),
                     (unsigned long)singles.size());
        int ordinal = 0;
        for (const Read* read : singles) {
            std::fprintf(stderr, "%d\t", ordinal++);
            dumpRead(stderr, *read, contig);
        }
        std::fprintf(stderr, "overlaps reads in %s:%d-%d %lu\n", contig, int(from), int(to),
                     (unsigned long)pairs.size());
        ordinal = 0;
        for (const Read* read : pairs) {
            std::fprintf(stderr, "%d\t", ordinal++);
            dumpRead(stderr, *read, contig);
        }
    }
    // resize leaves values of the previous step in place; each pair resets bases and deletions
    // over its own range before it is recorded.
    for (int m = 0; m < 2; ++m) {
        mateBase_[m].resize(n);
        mateQual_[m].resize(n);
        mateDel_[m].resize(n);
    }
    {
        ProfileTimer timer(stage1Counter);
        countSingleReads(singles);
        countOverlappingPairs(pairs);
        selectAlleleCandidates();
    }
    // The wiggle values of the step are already written by now, so returning here loses none of
    // them.
    if (prefix1_[n] == 0) return;
    {
        ProfileTimer timer(stage2Counter);
        accumulateInitLodSingle(singles);
        accumulateInitLodPairs(pairs);
        selectInitLodCandidates();
    }
    const size_t candidates = size_t(prefix2_[n]);
    if (candidates == 0) return;
    ProfileTimer timer(stage3Counter);
    if (tumorPileups_.size() < candidates) {
        tumorPileups_.resize(candidates);
        normalPileups_.resize(candidates);
    }
    for (size_t i = 0; i < candidates; ++i) {
        tumorPileups_[i].clear();
        normalPileups_[i].clear();
    }
    buildPileups(reads);
    evaluateCandidates();
    for (size_t i = 0; i < candidates; ++i) {
        for (auto* list : {&tumorPileups_[i], &normalPileups_[i]}) {
            if (list->size() > kPileupKeep) {
                // clear would keep the memory of a very deep position; swapping with an empty
                // vector releases it.
                std::vector<PileupEntry>().swap(*list);
            } else {
                list->clear();
            }
        }
    }
}

void VOrez::Engine::countBase(VOrezLocus& locus, bool tumor, int base, int qual) {
    if (base > 3) return;
    const vorez::QualityTables& t = *owner_->tables_;
    if (tumor) {
        locus.tumorCounts[base] += t.passesMinBaseQual[qual];
        locus.tumorQ20 += t.isQ20[qual];
    } else {
        locus.normalDepth += t.passesMinBaseQual[qual];
        locus.normalQ20 += t.isQ20[qual];
    }
}

void VOrez::Engine::countSingleReads(const std::list<Read*>& singles) {
    const vorez::QualityTables& t = *owner_->tables_;
    VOrezLocus* loci = loci_.data() - stepStart_;
    for (Read* read : singles) {
        const Span w = windowOf(*read);
        if (w.begin >= w.end) continue;
        const bool tumor = isTumor(*read);
        // A read of mapping quality 0 still marks its positions as touched, which can give them
        // wiggle values, but adds nothing to depths or alleles.
        const bool counted = read->mapq > 0;
        const char* bases = read->bases();
        const uint8_t* quals = read->quals();
        AlignmentBlockIter it;
        read->beginBlocks(it, Locus(w.begin), Locus(w.end), kBlockMatch);
        while (read->nextBlock(it)) {
            const char* b = bases + it.queryBegin;
            const uint8_t* q = quals + it.queryBegin;
            VOrezLocus* locus = loci + it.refBegin;
            const int32_t len = it.refEnd - it.refBegin;
            if (!counted) {
                for (int32_t j = 0; j < len; ++j) locus[j].flags |= VOrezLocus::kTouched;
                continue;
            }
            for (int32_t j = 0; j < len; ++j) {
                VOrezLocus& l = locus[j];
                l.flags |= VOrezLocus::kTouched;
                const uint8_t base = kBaseIndex[uint8_t(b[j])];
                if (base > 3) continue;
                const uint8_t qual = q[j];
                if (tumor) {
                    l.tumorCounts[base] += t.passesMinBaseQual[qual];
                    l.tumorQ20 += t.isQ20[qual];
                } else {
                    l.normalDepth += t.passesMinBaseQual[qual];
                    l.normalQ20 += t.isQ20[qual];
                }
            }
        }
        // Deleted positions are touched without being counted, so they can get wiggle values too.
        // Reads without an indel skip the second walk.
        if (!hasIndel(*read)) continue;
        read->beginBlocks(it, Locus(w.begin), Locus(w.end), kBlockDeletion);
        while (read->nextBlock(it)) {
            for (int32_t x = it.refBegin; x < it.refEnd; ++x) loci[x].flags |= VOrezLocus::kTouched;
        }
    }
}

// Spreads one mate over the step: base index, quality and deletion flag per reference position in
// the arrays of its slot. The caller must have reset bases to 4 and deletions to 0 over the pair's
// range. Qualities need no reset, as they are used only where a base was recorded.
void VOrez::Engine::recordMate(const Read& read, int slot, bool withDeletions, bool markTouched) {
    const Span w = windowOf(read);
    if (w.begin >= w.end) return;
    Read& r = const_cast<Read&>(read);
    const char* bases = r.bases();
    const uint8_t* quals = r.quals();
    uint8_t* mb = mateBase_[slot].data() - stepStart_;
    uint8_t* mq = mateQual_[slot].data() - stepStart_;
    uint8_t* md = mateDel_[slot].data() - stepStart_;
    VOrezLocus* loci = loci_.data() - stepStart_;
    AlignmentBlockIter it;
    read.beginBlocks(it, Locus(w.begin), Locus(w.end),
                     kBlockMatch | (withDeletions ? kBlockDeletion : 0u));
    while (read.nextBlock(it)) {
        if (it.type == kBlockDeletion) {
            for (int32_t x = it.refBegin; x < it.refEnd; ++x) {
                md[x] = 1;
                if (markTouched) loci[x].flags |= VOrezLocus::kTouched;
            }
            continue;
        }
        for (int32_t x = it.refBegin, qi = it.queryBegin; x < it.refEnd; ++x, ++qi) {
            mb[x] = kBaseIndex[uint8_t(bases[qi])];
            mq[x] = quals[qi];
            if (markTouched) loci[x].flags |= VOrezLocus::kTouched;
        }
    }
}

// Mates stand next to each other in the list, and a last read without a partner is dropped. Each
// position counts at most once per pair, by the mate overlapMateChoice picks.
void VOrez::Engine::countOverlappingPairs(const std::list<Read*>& pairs) {
    VOrezLocus* loci = loci_.data() - stepStart_;
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* mates[2];
        mates[0] = *it++;
        if (it == pairs.end()) break;
        mates[1] = *it++;
        const bool tumor = isTumor(*mates[0]);
        // When the mates disagree, the normal takes the non-reference base. The tumor does so only
        // under detectPon and otherwise counts neither.
        const bool preferNonRef = tumor ? s_.detectPon : true;
        const int32_t from = std::max(stepStart_, std::min(mates[0]->pos, mates[1]->pos));
        const int32_t to = std::min(stepEnd_, std::max(mates[0]->end, mates[1]->end));
        if (from >= to) continue;
        for (int m = 0; m < 2; ++m) {
            std::fill(mateBase_[m].begin() + (from - stepStart_), mateBase_[m].begin() + (to - stepStart_), 4);
            std::fill(mateDel_[m].begin() + (from - stepStart_), mateDel_[m].begin() + (to - stepStart_), 0);
            recordMate(*mates[m], m, !tumor || hasIndel(*mates[m]), true);
        }
        const uint8_t* b1 = mateBase_[0].data() - stepStart_;
        const uint8_t* b2 = mateBase_[1].data() - stepStart_;
        const uint8_t* q1 = mateQual_[0].data() - stepStart_;
        const uint8_t* q2 = mateQual_[1].data() - stepStart_;
        const uint8_t* d1 = mateDel_[0].data() - stepStart_;
        const uint8_t* d2 = mateDel_[1].data() - stepStart_;
        for (int32_t x = from; x < to; ++x) {
            const int ref = kBaseIndex[uint8_t(loci[x].refBase)];
            const int chosen = overlapMateChoice(b1[x], q1[x], d1[x], b2[x], q2[x], d2[x], ref, preferNonRef);
            // If the chosen mate has mapping quality 0 the position is left uncounted; the other
            // mate does not step in.
            if (chosen == 0 || mates[chosen - 1]->mapq == 0) continue;
            if (chosen == 1) {
                countBase(loci[x], tumor, b1[x], q1[x]);
            } else {
                countBase(loci[x], tumor, b2[x], q2[x]);
            }
        }
    }
}

void VOrez::Engine::selectAlleleCandidates() {
    const size_t n = loci_.size();
    const bool noNormal = s_.normalSample.empty();
    for (size_t i = 0; i < n; ++i) {
        if (status_[i] == 0) {
            VOrezLocus& locus = loci_[i];
            const uint64_t* c = locus.tumorCounts;
            locus.tumorDepth = c[0] + c[1] + c[2] + c[3];
            const bool germline = locus.germlineRisk();
            const bool tumorCovered = locus.tumorDepth >= 14;
            // Covered means at least 14 tumor bases plus, when there is a normal sample, at least
            // 8 normal bases, or 19 where germlineRisk holds.
            const bool normalCovered = locus.normalDepth >= (germline ? 19u : 8u);
            if (tumorCovered && (noNormal || normalCovered)) locus.flags |= VOrezLocus::kCovered;
            if (locus.debugLevel) {
                std::fprintf(stderr,
                             "tumor_final_depth=%lu normal_final_depth=%lu isTumorCovered=%c "
                             "isNormalCovered=%c isGermline=%c noNormal=%c covered=%c\n",
                             (unsigned long)locus.tumorDepth, (unsigned long)locus.normalDepth,
                             tumorCovered ? 't' : 'f', normalCovered ? 't' : 'f',
                             germline ? 't' : 'f', noNormal ? 't' : 'f',
                             (locus.flags & VOrezLocus::kCovered) ? 't' : 'f');
            }
            // Runs before the gate, so touched positions get wiggle values even when no allele
            // passes. Positions with status 1 get none.
            if (locus.flags & VOrezLocus::kTouched) writeWiggleValues(locus);
            const int ref = kBaseIndex[uint8_t(locus.refBase)];
            bool open = false;
            for (int x = 0; x < 4; ++x) {
                if (x == ref) {
                    // 1 closes the reference allele itself; 2 and 4 mark alleles stopped by the
                    // fraction and by the initial LOD.
                    locus.alleleStatus[x] = 1;
                    continue;
                }
                // Other alternative bases stay out of the denominator: 3 bases of x and 57 of the
                // reference give 0.05, whatever else was seen. Without either base the fraction is
                // 0.
                const uint64_t sum = c[x] + c[ref];
                const double f = sum ? double(c[x]) / double(sum) : 0.0;
                locus.alleleFrac[x] = f;
                if (f < s_.minTumorAlleleFrac && !s_.outAllLocus) {
                    locus.alleleStatus[x] = 2;
                } else {
                    open = true;
                }
            }
            if (!open) status_[i] = 2;
        }
        prefix1_[i + 1] = prefix1_[i] + (status_[i] == 0);
    }
}

// Adds this base's LOD term to each allele still open, using the fraction from the first stage.
// The base counts for all open alleles, not just the one it matches.
void VOrez::Engine::addInitLodBase(VOrezLocus& locus, int base, int qual) {
    const int ref = kBaseIndex[uint8_t(locus.refBase)];
    const double e = owner_->tables_->errorProbability[qual];
    for (int x = 0; x < 4; ++x) {
        if (locus.alleleStatus[x] != 0) continue;
        locus.initLod[x] += vorez::alleleFractionLodTerm(ref, x, base, locus.alleleFrac[x], e);
    }
}

// Applies the first stage's filters again, mapping quality above 0 and the minimum base quality,
// so the LOD uses the same tumor bases as the allele fraction.
void VOrez::Engine::accumulateInitLodSingle(const std::list<Read*>& singles) {
    const vorez::QualityTables& t = *owner_->tables_;
    for (Read* read : singles) {
        if (!isTumor(*read) || read->mapq == 0) continue;
        const Span w = windowOf(*read);
        if (w.begin >= w.end) continue;
        if (prefix1_[size_t(w.end - stepStart_)] == prefix1_[size_t(w.begin - stepStart_)]) continue;
        const char* bases = read->bases();
        const uint8_t* quals = read->quals();
        AlignmentBlockIter it;
        read->beginBlocks(it, Locus(w.begin), Locus(w.end), kBlockMatch);
        while (read->nextBlock(it)) {
            for (int32_t x = it.refBegin, qi = it.queryBegin; x < it.refEnd; ++x, ++qi) {
                const size_t i = size_t(x - stepStart_);
                if (status_[i] != 0) continue;
                const uint8_t b = kBaseIndex[uint8_t(bases[qi])];
                if (b < 4 && t.passesMinBaseQual[quals[qi]]) addInitLodBase(loci_[i], b, quals[qi]);
            }
        }
    }
}

void VOrez::Engine::accumulateInitLodPairs(const std::list<Read*>& pairs) {
    const vorez::QualityTables& t = *owner_->tables_;
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* mates[2];
        mates[0] = *it++;
        if (it == pairs.end()) break;
        mates[1] = *it++;
        if (!isTumor(*mates[0])) continue;
        const int32_t from = std::max(stepStart_, std::min(mates[0]->pos, mates[1]->pos));
        const int32_t to = std::min(stepEnd_, std::max(mates[0]->end, mates[1]->end));
        if (from >= to) continue;
        if (prefix1_[size_t(to - stepStart_)] == prefix1_[size_t(from - stepStart_)]) continue;
        for (int m = 0; m < 2; ++m) {
            std::fill(mateBase_[m].begin() + (from - stepStart_), mateBase_[m].begin() + (to - stepStart_), 4);
            std::fill(mateDel_[m].begin() + (from - stepStart_), mateDel_[m].begin() + (to - stepStart_), 0);
            // The touched marks were set in the first stage and the wiggle values are written, so
            // none are needed here.
            recordMate(*mates[m], m, true, false);
        }
        const uint8_t* b1 = mateBase_[0].data() - stepStart_;
        const uint8_t* b2 = mateBase_[1].data() - stepStart_;
        const uint8_t* q1 = mateQual_[0].data() - stepStart_;
        const uint8_t* q2 = mateQual_[1].data() - stepStart_;
        const uint8_t* d1 = mateDel_[0].data() - stepStart_;
        const uint8_t* d2 = mateDel_[1].data() - stepStart_;
        for (int32_t x = from; x < to; ++x) {
            const size_t i = size_t(x - stepStart_);
            if (status_[i] != 0) continue;
            VOrezLocus& locus = loci_[i];
            const int ref = kBaseIndex[uint8_t(locus.refBase)];
            // detectPon is also what the first stage passes for tumor pairs, so both stages pick
            // the same mate; a difference would make the LOD disagree with the allele fraction.
            const int chosen = overlapMateChoice(b1[x], q1[x], d1[x], b2[x], q2[x], d2[x], ref, s_.detectPon);
            if (chosen == 0 || mates[chosen - 1]->mapq == 0) continue;
            const int b = chosen == 1 ? b1[x] : b2[x];
            const int q = chosen == 1 ? q1[x] : q2[x];
            if (t.passesMinBaseQual[q]) addInitLodBase(locus, b, q);
        }
    }
}

void VOrez::Engine::selectInitLodCandidates() {
    const size_t n = loci_.size();
    for (size_t i = 0; i < n; ++i) {
        if (status_[i] == 0) {
            VOrezLocus& locus = loci_[i];
            bool open = false;
            for (int x = 0; x < 4; ++x) {
                if (locus.alleleStatus[x] != 0) continue;
                if (locus.initLod[x] < s_.minInitTumorLod && !s_.outAllLocus) {
                    locus.alleleStatus[x] = 4;
                } else {
                    open = true;
                }
            }
            if (!open) status_[i] = 4;
        }
        // Only open positions advance the count, so prefix2_[i] is also the pileup slot of an open
        // position i. Statuses 2, 0, 4, 0 give 0, 0, 1, 1, 2: position 1 uses slot 0 and position
        // 3 slot 1.
        prefix2_[i + 1] = prefix2_[i] + (status_[i] == 0);
    }
}

void VOrez::Engine::markIndelNeighbourhood(const Read& read) {
    indelMarks_.assign(size_t(read.length), 0);
    int64_t c = 0;
    for (int32_t i = 0; i < read.cigarCount; ++i) {
        const uint32_t op = read.cigar[i] & 0xf;
        const int64_t len = read.cigar[i] >> 4;
        if (op == 1 || op == 2) {
            // For 50M2D50M the marks cover read offsets 45 to 55 with value 2; an insertion would
            // leave 1. The range is cut to the read, and where two neighbourhoods meet the first
            // mark stays.
            const uint8_t mark = op == 2 ? 2 : 1;
            const int64_t lo = std::max<int64_t>(0, c - 5);
            const int64_t hi = std::min<int64_t>(read.length - 1, c + 5);
            for (int64_t j = lo; j <= hi; ++j) {
                if (!indelMarks_[size_t(j)]) indelMarks_[size_t(j)] = mark;
            }
        }
        c += len;
    }
}

// Decides whether a read is denied the kClean flag: by its XT tag, by clipping, or by mismatches
// against the reference. An empty read is noisy as well.
bool VOrez::Engine::isNoisyRead(const Read& read) {
    if (const auto* bam = dynamic_cast<const BAMRead*>(&read)) {
        const uint8_t* xt = bam_aux_find(&bam->record, "XT");
        if (xt && xt[0] == 'A' && xt[1] == 'M') return true;
    }
    if (read.length == 0) return true;
    int64_t total = 0, clipped = 0;
    for (int32_t i = 0; i < read.cigarCount; ++i) {
        const int64_t len = read.cigar[i] >> 4;
        total += len;
        // Operation 4 is a soft clip. 30S70M has a clipped fraction of 0.3, and reaching
        // maxReadClipFrac is enough to be noisy.
        if ((read.cigar[i] & 0xf) == 4) clipped += len;
    }
    if (total != 0 && float(clipped) / float(total) >= s_.maxReadClipFrac) return true;
    Read& r = const_cast<Read&>(read);
    const char* bases = r.bases();
    const uint8_t* quals = r.quals();
    const int64_t refEnd = refStart_ + int64_t(ref_.size());
    int64_t mismatch = 0;
    AlignmentBlockIter it;
    // Mismatches are looked for only where the padded reference is loaded, so a long read reaching
    // past the padding is judged on part of its bases.
    read.beginBlocks(it, Locus(refStart_), Locus(refEnd), kBlockMatch);
    while (read.nextBlock(it)) {
        for (int32_t x = it.refBegin, qi = it.queryBegin; x < it.refEnd; ++x, ++qi) {
            if (bases[qi] != ref_[size_t(x - refStart_)]) mismatch += quals[qi];
        }
    }
    // The sum is of base qualities, not of mismatches: three mismatches at quality 35 give 105 and
    // make the read noisy, three at 33 give 99 and do not.
    return mismatch > 100;
}

// Gives each remaining position one entry per read with a base or deletion there, in separate
// tumor and normal lists. Low mapping or base quality does not keep a read out; it only leaves the
// matching flag unset. Overlapping mates are not reduced to one here.
void VOrez::Engine::buildPileups(const std::list<Read*>& reads) {
    const vorez::QualityTables& t = *owner_->tables_;
    for (Read* read : reads) {
        const Span w = windowOf(*read);
        if (w.begin >= w.end) continue;
        if (prefix2_[size_t(w.end - stepStart_)] == prefix2_[size_t(w.begin - stepStart_)]) continue;
        const bool tumor = isTumor(*read);
        const bool noisy = isNoisyRead(*read);
        // Without this flag indelMarks_ may still describe an earlier read, so it is looked up
        // only when marks is set.
        const bool marks = tumor && hasIndel(*read);
        if (marks) markIndelNeighbourhood(*read);
        uint32_t common = (tumor ? uint32_t(PileupEntry::kTumor) : 0u) |
                          ((read->flag & 0x10) ? uint32_t(PileupEntry::kReverse) : uint32_t(PileupEntry::kForward));
        if (read->mapq > 0) common |= PileupEntry::kMapped;
        if (!noisy) common |= PileupEntry::kClean;
        auto& pileups = tumor ? tumorPileups_ : normalPileups_;
        const char* bases = read->bases();
        const uint8_t* quals = read->quals();
        AlignmentBlockIter it;
        read->beginBlocks(it, Locus(w.begin), Locus(w.end), kBlockMatch | kBlockDeletion);
        while (read->nextBlock(it)) {
            const bool deletion = it.type == kBlockDeletion;
            for (int32_t x = it.refBegin, qi = it.queryBegin; x < it.refEnd; ++x) {
                const size_t i = size_t(x - stepStart_);
                const int32_t offset = qi;
                if (!deletion) ++qi;
                if (status_[i] != 0) continue;
                std::vector<PileupEntry>& pileup = pileups[size_t(prefix2_[i])];
                PileupEntry e;
                e.read = read;
                e.order = uint32_t(pileup.size());
                if (deletion) {
                    // A deletion has no base of its own: kHasBase stays unset and base 0 is just
                    // filler. The error probability 1e-6 matches quality 60.
                    e.flags = common;
                    e.base = 0;
                    e.quality = 60;
                    e.errorProbability = 1e-6;
                } else {
                    const uint8_t b = kBaseIndex[uint8_t(bases[offset])];
                    // Such a base leaves no entry at all, unlike one of low quality.
                    if (b > 3) continue;
                    const uint8_t q = quals[offset];
                    e.flags = common | PileupEntry::kHasBase;
                    if (t.passesMinBaseQual[q]) e.flags |= PileupEntry::kQualityOk;
                    if (marks) {
                        const uint8_t m = indelMarks_[size_t(offset)];
                        if (m == 2) e.flags |= PileupEntry::kNearDeletion;
                        if (m == 1) e.flags |= PileupEntry::kNearInsertion;
                    }
                    e.base = b;
                    e.quality = q;
                    e.errorProbability = t.errorProbability[q];
                }
                pileup.push_back(e);
            }
        }
    }
}

// Appends one line per position to each open wiggle file. Positions 10, 11 and 15 as the first
// three of a shard give no header for 10, only firstPosition_; none for 11, which nextWiggle_
// expects; and a fixedStep line with start 16 for 15, as wiggle positions are 1-based.
// verboseWiggle writes that line for every position after the first.
void VOrez::Engine::writeWiggleValues(const VOrezLocus& locus) {
    const int32_t position = int32_t(locus.position);
    if (noCoverage_) {
        noCoverage_ = false;
        firstPosition_ = position;
    } else if (position != nextWiggle_ || s_.verboseWiggle) {
        for (int slot = kStdCovSlot; slot < kSlots; ++slot) {
            if (temp_[slot]) {
                std::fprintf(temp_[slot], "fixedStep chrom=%s start=%d step=1\n",
                             context->shard.contig, position + 1);
            }
        }
    }
    if (temp_[kStdCovSlot]) {
        // Each requested file gets exactly one line per call; a skipped one would shift all later
        // values of its run.
        std::fputs((locus.flags & VOrezLocus::kCovered) ? "1\n" : "0\n", temp_[kStdCovSlot]);
    }
    if (temp_[kQ20CovSlot]) {
        std::fputs(locus.tumorQ20 >= 20 && locus.normalQ20 >= 20 ? "1\n" : "0\n",
                   temp_[kQ20CovSlot]);
    }
    if (temp_[kPowerSlot]) {
        double power = owner_->tumorPower_.power(int(locus.tumorDepth));
        // Power is the product of the tumor and normal parts, with the dbSNP table where
        // germlineRisk holds; 0.9 and 0.8 give 0.720000. Without a normal sample the tumor part
        // stands alone.
        if (!s_.normalSample.empty()) {
            const auto& table = locus.germlineRisk() ? owner_->dbsnpNormalPower_ : owner_->normalPower_;
            power *= table.power(int(locus.normalDepth));
        }
        std::fprintf(temp_[kPowerSlot], "%.6f\n", power);
    }
    if (temp_[kTumorDepthSlot]) {
        std::fprintf(temp_[kTumorDepthSlot], "%lu\n", (unsigned long)locus.tumorDepth);
    }
    if (temp_[kNormalDepthSlot]) {
        std::fprintf(temp_[kNormalDepthSlot], "%lu\n", (unsigned long)locus.normalDepth);
    }
    nextWiggle_ = position + 1;
}

}  // namespace plx
