// Site columns and per-sample genotype fields of an emitted record, read
// from the site's AnnotationContext. The genotype decision itself lives in
// genotype.cpp; this unit adds the context: GQ statistics, called genotypes
// for the annotators, and the read-based AD and DP.
#include <algorithm>
#include <iterator>
#include <vector>

#include "algo/vcall/annotator.h"
#include "algo/vcall/genotype.h"

namespace plx {

void formatSite(const AnnotationContext& ctx, VCFRecord& record) {
    formatSite(record, ctx.contig ? ctx.contig : "", ctx.pos, *ctx.ref, *ctx.alts, ctx.qual,
               ctx.alleleTypeMask);
}

namespace {

bool isACGT(char b) {
    return b == 'A' || b == 'C' || b == 'G' || b == 'T';
}

// The read's base at pos among its match blocks, 0 when it has none there.
char baseAt(Read* read, uint32_t pos) {
    int offset = readOffsetAt(read, pos, kBlockMatch);
    return offset < 0 ? 0 : read->bases()[offset];
}

// AD and DP of every sample, filled by one walk over the site's reads.
struct ReadCounts {
    size_t nAlleles = 0;
    std::vector<int> ad;  // per sample, one counter per allele (inactive included)
    std::vector<int> dp;  // per sample

    int* sampleAD(size_t s) { return ad.data() + s * nAlleles; }
};

// The sample of a read when that sample has a call, else -1.
int calledSampleOf(const Read* read, const std::vector<GenotypeLikelihoods>& likelihoods) {
    int s = readSampleIndex(read);
    if (s < 0 || size_t(s) >= likelihoods.size() || likelihoods[size_t(s)].gl.empty()) return -1;
    return s;
}

// AD from the clips' likelihood rows. DP of a diploid sample, or of any
// sample without a pileup list, counts clips (all of them at pileup sites,
// else those supporting an allele); other samples of a pileup caller count
// the clips' A/C/G/T bases at the site.
void countFromClips(const AnnotationContext& ctx, ReadCounts& counts) {
    const std::vector<ReadClip>& clips = *ctx.clips;
    const std::vector<GenotypeLikelihoods>& likelihoods = *ctx.likelihoods;
    for (size_t i = 0; i < clips.size(); ++i) {
        int s = calledSampleOf(clips[i].read, likelihoods);
        if (s < 0) continue;
        double gap = 0;
        int a = bestActiveAllele(*ctx.alts, ctx.readRow(i), gap);
        bool supports = a >= 0 && gap > 0.2;
        if (supports) ++counts.sampleAD(size_t(s))[a];
        if (!ctx.pileup || likelihoods[size_t(s)].ploidy == 2) {
            if (ctx.pileup || supports) ++counts.dp[size_t(s)];
        } else if (isACGT(baseAt(clips[i].read, ctx.pos))) {
            ++counts.dp[size_t(s)];
        }
    }
}

// A pileup base counts for the allele starting with it; a later allele with
// the same first base takes the base.
void countFromPileup(const AnnotationContext& ctx, ReadCounts& counts) {
    int alleleOfBase[256];
    std::fill(std::begin(alleleOfBase), std::end(alleleOfBase), -1);
    alleleOfBase[uint8_t(ctx.ref->bases[0])] = 0;
    const std::vector<Allele>& alts = *ctx.alts;
    for (size_t j = 0; j < alts.size(); ++j)
        if (alts[j].bases) alleleOfBase[uint8_t(alts[j].bases[0])] = int(j + 1);

    for (Read* read : *ctx.pileup) {
        if (read->pos > int64_t(ctx.pos)) break;  // sorted by start
        if (read->end <= int64_t(ctx.pos)) continue;
        int s = calledSampleOf(read, *ctx.likelihoods);
        if (s < 0) continue;
        char b = baseAt(read, ctx.pos);
        int a = alleleOfBase[uint8_t(b)];
        if (a >= 0) ++counts.sampleAD(size_t(s))[a];
        if (isACGT(b)) ++counts.dp[size_t(s)];
    }
}

bool isHomozygousAlt(const std::vector<int>& called, const std::vector<Allele>& alts) {
    if (called.empty() || called[0] != 0) return false;
    for (size_t j = 0; j < alts.size(); ++j)
        if (alts[j].length != 0 && called[j + 1] == 2) return true;
    return false;
}

}  // namespace

void formatGenotypes(AnnotationContext& ctx, VCFRecord& record) {
    const std::vector<std::string>& samples = ctx.header->samples;
    const std::vector<Allele>& alts = *ctx.alts;
    std::vector<GenotypeLikelihoods>& likelihoods = *ctx.likelihoods;
    const bool hasReads = ctx.pileup != nullptr || ctx.clips != nullptr;

    ctx.calledGenotypes.resize(samples.size());
    for (std::vector<int>& called : ctx.calledGenotypes) called.clear();

    GenotypeIndex cursor(alts.size(), 0);
    SampleGenotypeCall call;
    GQStatistics gqStats;
    for (size_t s = 0; s < samples.size(); ++s) {
        GenotypeLikelihoods& gl = likelihoods[s];
        callSampleGenotype(gl.gl, gl.ploidy, alts, ctx.alleleTypeMask, gl.ploidy == 2 && hasReads,
                           cursor, call);
        writeSampleGenotype(record, samples[s].c_str(), gl.ploidy, alts, call);
        if (call.noCall) continue;
        ctx.calledGenotypes[s] = call.counts;
        if (call.hasGQ) gqStats.add(call.gq);
    }
    ctx.gqMean = gqStats.mean();
    ctx.gqStdDev = gqStats.stdDev();

    if (!hasReads) {
        // Joint genotyping: no reads to count. A PGT inherited from the inputs
        // must agree with a hom-ALT call.
        for (size_t s = 0; s < samples.size(); ++s) {
            if (likelihoods[s].gl.empty() || likelihoods[s].ploidy != 2) continue;
            const char* name = samples[s].c_str();
            if (record.getFormat(name, "PGT").empty()) continue;
            if (!isHomozygousAlt(ctx.calledGenotypes[s], alts)) continue;
            record.removeFormat(name, "PGT");
            record.appendFormat(name, "PGT", "%s", "1|1");
        }
        return;
    }

    ReadCounts counts;
    counts.nAlleles = alts.size() + 1;
    counts.ad.assign(samples.size() * counts.nAlleles, 0);
    counts.dp.assign(samples.size(), 0);
    if (ctx.clips) {
        countFromClips(ctx, counts);
    } else {
        countFromPileup(ctx, counts);
    }
    for (size_t s = 0; s < samples.size(); ++s) {
        if (likelihoods[s].gl.empty()) continue;
        const char* name = samples[s].c_str();
        if (ctx.alleleTypeMask != 0) {
            const int* ad = counts.sampleAD(s);
            record.appendFormatInt(name, "AD", ad[0]);
            for (size_t j = 0; j < alts.size(); ++j)
                if (alts[j].length != 0) record.appendFormatInt(name, "AD", ad[j + 1]);
        }
        record.appendFormatInt(name, "DP", counts.dp[s]);
    }
}

}  // namespace plx
