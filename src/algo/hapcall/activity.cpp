// The activity stage: the pileup likelihoods of a window and the activity
// from them.
#include "algo/hapcall/activity.h"

#include <algorithm>
#include <cmath>

#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

// Fixed is the allele count when known at compile time (3: diploid), else 0.
template <size_t Fixed>
void accumulateReads(Locus from, Locus to, const char* reference, const std::list<Read*>& reads,
                     size_t samples, const PileupSettings& settings,
                     const BaseLikelihoodTable& table, PileupBuffers& pile) {
    // One entry per genotype, ploidy + 1. pileupActivity applies the same floor of 2, so both work
    // with the same row length.
    const size_t alleles = Fixed != 0 ? Fixed : size_t(std::max(settings.ploidy, 2)) + 1;
    const int32_t minBaseQual = settings.minBaseQual;
    constexpr uint32_t kEdgeTypes = kBlockSoftClip | kBlockInsertion | kBlockDeletion;
    const auto addForward = [&](double* row, const double* values) {
        for (size_t k = 0; k < alleles; ++k) row[k] += values[k];
    };
    // Mirrored, for evidence against the reference: in a diploid row the values a, b, c are added
    // as c, b, a.
    const auto addBackward = [&](double* row, const double* values) {
        for (size_t k = 0; k < alleles; ++k) row[k] += values[alleles - 1 - k];
    };

    AlignmentBlockIter it;
    for (Read* read : reads) {
        if (read->mapq < settings.minMapQual) continue;
        const int32_t sample = read->readGroup ? read->readGroup->sampleIndex : -1;
        if (sample < 0 || size_t(sample) >= samples) continue;

        // The counted span; a short fragment's mates are not counted twice.
        int64_t s = std::max<int64_t>(read->pos, from);
        int64_t t = std::min<int64_t>(read->end, to);
        // Applies to pairs with both mates mapped, on opposite strands, and an insert size of 1 to
        // 100. A reverse read then starts no earlier than its mate, and a forward read stops at
        // pos + insertSize: one spanning 1000 to 1100 with insert size 80 counts up to 1080.
        if ((read->flag & 0x1) && !(read->flag & 0xC) && read->insertSize > 0 &&
            read->insertSize <= 100 && bool(read->flag & 0x10) != bool(read->flag & 0x20)) {
            if (read->flag & 0x10) {
                if (int64_t(read->matePos) + 1 < read->end) s = std::max<int64_t>(s, read->matePos);
            } else if (int64_t(read->pos) <= int64_t(read->matePos) + read->insertSize) {
                t = std::min<int64_t>(t, int64_t(read->pos) + read->insertSize);
            }
        }
        if (s >= t) continue;
        // Depth covers the whole span, deleted and low-quality positions included. It shares its
        // word with the kDisagrees bit.
        for (int64_t p = s; p < t; ++p) ++pile.evidence[size_t(p - from)];

        const char* bases = read->bases();
        const uint8_t* quals = read->quals();
        int softClips = -1;  // counted when first needed
        read->beginBlocks(it, Locus(s), Locus(t), kBlockMatch | kBlockDeletion);
        while (read->nextBlock(it)) {
            if (it.type == kBlockDeletion) {
                // A deleted position has no base quality and counts as quality 30, so this is the
                // same test as for bases below: 30 must exceed minBaseQual.
                if (minBaseQual > 29) continue;
                const double* values = table[257 + 30];
                for (int32_t p = it.refBegin; p < it.refEnd; ++p) {
                    addBackward(pile.row(size_t(sample), size_t(p) - from), values);
                    pile.evidence[size_t(p) - from] |= PileupBuffers::kDisagrees;
                }
                continue;
            }
            // Only match and deletion blocks are asked for, so insertions and soft clips show up
            // just as neighbours of a match block.
            const bool edgeBefore = (it.prevType & kEdgeTypes) != 0;
            const bool edgeAfter = (it.nextType & kEdgeTypes) != 0;
            for (int32_t p = it.refBegin, q = it.queryBegin; p < it.refEnd; ++p, ++q) {
                const uint8_t qual = quals[q];
                if (qual <= minBaseQual) continue;
                const size_t offset = size_t(p) - from;
                const bool first = p == it.refBegin && edgeBefore;
                const bool last = p + 1 == it.refEnd && edgeAfter;
                double* row = pile.row(size_t(sample), offset);
                // A base touching a clip or indel counts as disagreeing even when it equals the
                // reference. If a block over [100, 150) is followed by an insertion, 149 carries
                // the evidence for it, as inserted bases have no reference position of their own.
                if (!first && !last && bases[q] == reference[offset]) {
                    addForward(row, table[257 + size_t(qual)]);
                    continue;
                }
                addBackward(row, table[257 + size_t(qual)]);
                pile.evidence[offset] |= PileupBuffers::kDisagrees;
                if ((first && it.prevType == kBlockSoftClip) ||
                    (last && it.nextType == kBlockSoftClip)) {
                    if (softClips < 0) {
                        int leading = 0, trailing = 0;
                        read->countSoftClips(leading, trailing, 29);
                        softClips = leading + trailing;
                    }
                    int32_t& count = pile.clipCount[offset];
                    double& mean = pile.clipMeanLength[offset];
                    // Running mean: lengths 20 and then 10 give 20, then 20 + (10 - 20) / 2 = 15.
                    // The count goes up first, so the divisor is never 0.
                    count += 1;
                    mean += (softClips - mean) / count;
                }
            }
        }
    }
}

}  // namespace

void accumulatePileup(Locus from, Locus to, const char* reference, const std::list<Read*>& reads,
                      size_t samples, const PileupSettings& settings,
                      const BaseLikelihoodTable& table, PileupBuffers& pile) {
    // The diploid case, nearly every call, with its row length known.
    if (std::max(settings.ploidy, 2) == 2) {
        accumulateReads<3>(from, to, reference, reads, samples, settings, table, pile);
    } else {
        accumulateReads<0>(from, to, reference, reads, samples, settings, table, pile);
    }
}

void pileupActivity(Locus from, Locus to, int32_t ploidy, const ActivityQual& qualOf,
                    PileupBuffers& pile, std::vector<GenotypeLikelihoods>& records,
                    double* activity, int32_t* spread) {
    const int32_t ploidyAtLeast2 = std::max(ploidy, 2);
    const size_t alleles = size_t(ploidyAtLeast2) + 1;
    for (Locus p = from; p < to; ++p) {
        const size_t i = p - from;
        uint32_t& evidence = pile.evidence[i];
        // Without disagreement the genotype step is skipped. -0.0 is not above 0, so
        // ActivityProfile::add passes over the position.
        if (!(evidence & PileupBuffers::kDisagrees)) {
            activity[i] = -0.0;
            spread[i] = 0;
            continue;
        }
        evidence &= ~PileupBuffers::kDisagrees;
        bool any = false;
        for (size_t s = 0; s < records.size(); ++s) {
            GenotypeLikelihoods& record = records[s];
            const double* values = pile.row(s, i);
            // A first entry of exactly 0 is taken as a row nothing was added to. The gl must be
            // cleared because records still holds the values of the previous position.
            if (values[0] == 0) {
                record.gl.clear();
                continue;
            }
            any = true;
            const double m = *std::max_element(values, values + alleles);
            record.ploidy = ploidyAtLeast2;
            record.gl.resize(alleles);
            // Shifted so that the best genotype is 0, and rounded to one decimal: a value 2.34
            // below the best becomes -2.3.
            for (size_t k = 0; k < alleles; ++k)
                record.gl[k] = std::round((values[k] - m) * -10.0) * -0.1;
        }
        const double clipLength = pile.clipMeanLength[i];
        spread[i] = 0;
        if (!any) {
            activity[i] = -0.0;
            continue;
        }
        double qual = 0;
        if (qualOf(records, qual) > 0) {
            // Turns a Phred-scaled QUAL into a probability: 10 gives 0.9, 30 gives 0.999.
            activity[i] = 1.0 - std::pow(10.0, -qual / 10.0);
            // A mean clip length of 6 or less leaves the spread at 0; above that the fraction is
            // dropped, 12.7 to 12.
            if (clipLength > 6.0) spread[i] = int32_t(clipLength);
        } else {
            activity[i] = -qual;
        }
    }
}

}  // namespace plx
