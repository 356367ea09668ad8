// The per-walker half of a calling algo: QUAL and ALT selection, complete
// records with genotypes, annotations, LowQual and dbSNP IDs, gVCF reference
// blocks cut by GQ bands, and one temporary VCF per shard.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/vcall/variantcallalgo.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "readdata/regions/interval.h"

namespace plx {

namespace {

// Held in firstBlock_.start while the shard has neither closed a reference block nor emitted a
// variant; any other value means the first block is settled.
constexpr uint32_t kNoBlock = UINT32_MAX;

// A VCF allele text as an Allele; "<...>" texts become their symbolic code.
Allele alleleOfText(const char* text, size_t length) {
    if (length > 2 && text[0] == '<' && text[length - 1] == '>') {
        return Allele{symbolicAllele(text, int(length)), 1, 0};
    }
    return Allele{text, int32_t(length), 0};
}

// False for an empty block and also for one whose end lies below its start, the form emitVariant
// leaves behind to mark the bases a variant covers.
bool holdsPositions(const GQBlock& block) {
    return block.start < block.end;
}

}  // namespace

VariantCallAlgo::Engine::Engine(AlgoContext* context, VariantCallAlgo* algo)
    : Algo::Engine(context, algo),
      owner(algo),
      header(&algo->header),
      callConf(algo->callConf),
      emitConf(algo->emitConf),
      emitMode(algo->emitMode),
      variantTypes(algo->variantTypes),
      annotators(&algo->annotators_),
      outputPath(algo->outputPath),
      gqBands(&algo->gqBands),
      snpPriors(algo->snpPriors),
      indelPriors(algo->indelPriors) {
    if (algo->writer) tempWriter = algo->writer->clone();
    if (algo->dbsnp_) dbsnp = std::make_unique<VCFCache>(*algo->dbsnp_);
    if (algo->givenAlleles) givenAlleles = std::make_unique<VCFCache>(*algo->givenAlleles);
}

VariantCallAlgo::Engine::~Engine() = default;

void VariantCallAlgo::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    if (tempWriter) {
        tempPath = tempfile(outputPath, 0);
        tempWriter->open(tempPath.c_str());
        tempWriter->beginContig(context->shard.contig);
    }
    firstBlock_.reset(kNoBlock);
    block_.reset(0);
    if (dbsnp) dbsnp->setContig(context->shard.contig);
    if (givenAlleles) givenAlleles->setContig(context->shard.contig);
}

std::unique_ptr<Algo::Result> VariantCallAlgo::Engine::endRegion() {
    const Shard& shard = context->shard;
    // No later shard can continue a block that ends with its interval.
    if (holdsPositions(block_) && shard.interval && shard.end == shard.interval->end) {
        flushGVCFBlock();
    }
    // Nothing was flushed and no variant was emitted, so the shard holds at most one open block.
    // That block travels as the result's last one, behind an empty first block at its start;
    // without positions both collapse to the shard's end.
    if (firstBlock_.start == kNoBlock) {
        if (holdsPositions(block_)) {
            firstBlock_.reset(block_.start);
        } else {
            block_.reset(shard.end);
            firstBlock_.reset(shard.end);
        }
    }
    auto result = std::make_unique<Result>();
    result->tempPath = tempPath;
    result->first.swap(firstBlock_);
    result->last.swap(block_);
    if (tempWriter) {
        tempWriter->endContig(result.get());
        tempWriter->close();
    }
    return result;
}

void VariantCallAlgo::Engine::writeRecord(VCFRecord& rec) {
    if (!tempWriter || !tempWriter->isOpen()) return;
    if (!tempWriter->writeRecord(rec, header->samples)) {
        std::fprintf(stderr, "%s: %s\n", tempPath.c_str(), tempWriter->errorText());
        PLX_THROW(std::runtime_error, "%s: failed to write to temp file\n", owner->name.c_str());
    }
}

// Returns log10 priors indexed by the number of ALT chromosomes, computed once per chromosome
// count and variant kind and then reused. Entry i is heterozygosity / i and entry 0 takes the
// rest. For a SNP and numChr 2 the entries are log10 of 0.9985, 0.001 and 0.0005.
const std::vector<double>& VariantCallAlgo::Engine::getPriors(int numChr, bool isSnp) {
    std::vector<double>& priors = (isSnp ? snpPriors : indelPriors)[numChr];
    if (!priors.empty()) return priors;
    const double heterozygosity = isSnp ? 0.001 : 1.25e-4;
    priors.assign(size_t(numChr) + 1, 0.0);
    double sum = 0;
    for (int i = 1; i <= numChr; ++i) {
        priors[size_t(i)] = std::log10(heterozygosity / i);
        sum += heterozygosity / i;
    }
    priors[0] = std::log10(1.0 - sum);
    if (sum > 1.0) {
        // The vector is the cached entry itself: left filled, a later call would return it as
        // valid, with the NaN that log10 of a negative number gave.
        priors.clear();
        PLX_PRINT_ERROR("The heterozygosity value is set too high, please reduce it to below %g\n",
                        heterozygosity / sum);
        PLX_THROW(std::runtime_error, "Invalid sum of priors\n");
    }
    return priors;
}

// Scores the site and returns the number of ALTs above emitThreshold, -1 for a reference call to
// be emitted, or 0 for no record. It fills the shared alleleCounts, which emitVariant later passes
// to the annotators, so the two calls belong to the same site. With no sample likelihoods it
// returns 0 and leaves qual untouched.
int VariantCallAlgo::Engine::calcQual(std::vector<Allele>& alts,
                                      const std::vector<GenotypeLikelihoods>& likelihoods,
                                      double& qual, int mode, bool isSnp, double callThreshold,
                                      double emitThreshold) {
    int numChr = 0;
    int ploidy = -1;
    bool samePloidy = true;
    for (const GenotypeLikelihoods& sample : likelihoods) {
        if (sample.gl.empty()) continue;
        numChr += sample.ploidy;
        if (ploidy < 0) {
            ploidy = sample.ploidy;
        } else if (sample.ploidy != ploidy) {
            samePloidy = false;
        }
    }
    if (numChr == 0) return 0;
    const std::vector<double>& priors = getPriors(numChr, isSnp);
    if (samePloidy && ploidy == 2) {
        BiAllelicDiploidACModel::compute(int(alts.size()), likelihoods, priors, alleleCounts);
    } else {
        BiAllelicACModel::compute(int(alts.size()), likelihoods, priors, alleleCounts);
    }

    int passing = 0;
    for (size_t i = 0; i < alts.size(); ++i) {
        const double phred = -10.0 * alleleCounts.log10PAlleleAbsent[i];
        if (phred > emitThreshold) {
            ++passing;
        } else if (mode != kEmitGVCF && !givenAlleles) {
            // Length 0 marks the ALT as dropped while the indexes of the others stay aligned with
            // alleleCounts. gVCF mode and given alleles keep failing ALTs intact.
            alts[i].length = 0;
        }
    }
    double siteQual = -10.0 * alleleCounts.log10PosteriorAC0;
    // Without a passing ALT the QUAL is the confidence of a reference call.
    if (passing == 0 && !givenAlleles) siteQual = -10.0 * alleleCounts.log10PosteriorACgt0;
    qual = siteQual;

    // Emit-all mode skips the thresholds; otherwise reaching the lower of the two is enough. When
    // no ALT passed, only the confident and emit-all modes turn the site into a reference record.
    if (mode == kEmitAll || siteQual >= callThreshold || siteQual >= emitThreshold) {
        if (passing > 0) return passing;
        return mode == kEmitConfident || mode == kEmitAll ? -1 : 0;
    }
    return 0;
}

void VariantCallAlgo::Engine::emitVariant(uint32_t pos, const Allele& ref,
                                          const std::vector<Allele>& alts,
                                          std::vector<GenotypeLikelihoods>& likelihoods,
                                          const std::list<Read*>* pileup, double qual,
                                          const std::vector<ReadClip>* clips,
                                          const double* readLikelihoods) {
    // The open reference block ends before the variant. Blocks are written
    // through the same record, so this comes before the variant is formatted.
    if (holdsPositions(block_)) {
        flushGVCFBlock();
    } else if (firstBlock_.start == kNoBlock) {
        // A variant ahead of any reference block settles the first block as empty, so that later
        // blocks are written here and not held back.
        firstBlock_.reset(pos);
    }

    AnnotationContext ctx;
    ctx.pos = pos;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.qual = qual;
    ctx.likelihoods = &likelihoods;
    ctx.pileup = pileup;
    ctx.clips = clips;
    ctx.readLikelihoods = readLikelihoods;
    ctx.alleleTypeMask = alleleTypeMask(ref, alts);
    ctx.alleleCounts = &alleleCounts;
    ctx.header = header;
    ctx.contig = context->shard.contig;
    {
        static ProfileCounter* annotateCounter = getProfileCounter("annotate");
        ProfileTimer timer(annotateCounter);
        formatSite(ctx, record);
        formatGenotypes(ctx, record);
        for (const Annotator* annotator : *annotators) annotator->annotate(record, ctx);
    }
    if (callConf > qual) record.addFilter("LowQual");

    // The loop relies on ascending positions. A record that lies behind this variant is nulled in
    // the list, so later variants skip it; one ahead ends the search and stays for them.
    for (const VCFRecordView*& known : dbsnpRecords) {
        if (!known) continue;
        if (known->pos > pos) break;
        if (known->pos < pos) {
            known = nullptr;
            continue;
        }
        const char* refText = known->column(VCFRecordView::kRef);
        if (!(alleleOfText(refText, std::strlen(refText)) == ref)) continue;
        const char* altText = known->column(VCFRecordView::kAlt);
        bool hit = false;
        forEachField(altText, std::strlen(altText), ',', [&](const char* piece, size_t length) {
            if (length > 0 && findAllele(alts, alleleOfText(piece, length)) >= 0) hit = true;
            return !hit;
        });
        if (hit) {
            record.id = known->column(VCFRecordView::kId);
            record.setInfoFlag("DB", true);
            break;
        }
    }

    writeRecord(record);
    // The variant covers [POS, POS + REF length): no block may take them.
    block_.end = pos;
    // End below start records the covered span for addRefConfidence. A variant at 100 with a REF
    // of 3 bases gives end 100 and start 103, so the next reference position taken is 103 or
    // later.
    block_.start = pos + uint32_t(ref.length);
    record.clear();
}

// Extends the open reference block over [begin, end), cutting it wherever GQ leaves the band. The
// arrays start at begin, with ploidy + 1 likelihoods per position. Positions already in the block
// or under a variant are skipped, so overlapping calls do not count twice.
uint32_t VariantCallAlgo::Engine::addRefConfidence(uint32_t begin, uint32_t end, const char* bases,
                                                   const int32_t* depths, const double* likelihoods,
                                                   int ploidy) {
    const size_t stride = size_t(ploidy) + 1;
    uint32_t p = begin;
    if (block_.end < block_.start) {
        const uint32_t covered = block_.start;
        if (covered >= end) return block_.end;
        block_.end = covered;
        if (covered < begin) {
            block_.start = begin;
        } else {
            // With covered 103 and begin 101, two positions are skipped and the block starts at
            // 103.
            p = covered;
        }
    } else {
        if (block_.end >= end) return block_.end;
        if (block_.end < begin) {
            if (holdsPositions(block_)) flushGVCFBlock();
            block_.start = begin;
        } else {
            p = block_.end;
        }
    }
    const size_t skipped = p - begin;
    bases += skipped;
    depths += skipped;
    likelihoods += skipped * stride;

    for (; p < end; ++p, ++bases, ++depths, likelihoods += stride) {
        double best = -INFINITY, second = -INFINITY;
        for (size_t j = 0; j < stride; ++j) {
            const double v = likelihoods[j];
            if (v > best) {
                second = best;
                best = v;
            } else if (v > second) {
                second = v;
            }
        }
        const double gap = -10.0 * (second - best);
        // A best of 0 and a second best of -2.5 give GQ 25. Equal best values give 0, and so does
        // the NaN that results when all likelihoods are minus infinity, since both comparisons
        // fail on it.
        const int32_t gq = gap > 99.0 ? 99 : gap >= 0.0 ? int32_t(gap) : 0;

        // The band is half-open, so a GQ equal to bandHigh starts a new block. The old block must
        // get its end at p before the flush, which writes it as it stands.
        if (gq < block_.bandLow || gq >= block_.bandHigh) {
            block_.end = p;
            if (holdsPositions(block_)) flushGVCFBlock();
            findGQBand(*gqBands, gq, block_.bandLow, block_.bandHigh);
            block_.start = p;
        }
        block_.gq.push_back(gq);
        block_.dp.push_back(*depths);
        block_.bases.push_back(*bases);
        if (block_.minPL.empty()) block_.minPL.assign(stride, INT32_MAX);
        for (size_t j = 0; j < stride; ++j) {
            const double pl = std::round(-10.0 * (likelihoods[j] - best));
            // The range test also rejects infinity and NaN, whose conversion to int32_t would be
            // undefined; such an entry keeps INT32_MAX.
            if (pl < 2147483647.0 && pl < block_.minPL[j]) block_.minPL[j] = int32_t(pl);
        }
    }
    block_.end = end;
    return end;
}

void VariantCallAlgo::Engine::flushGVCFBlock() {
    // Saved first, because the swap below replaces block_ with the contents of firstBlock_.
    const uint32_t blockEnd = block_.end;
    if (firstBlock_.start == kNoBlock) {
        // Held back: the output writer joins it with the previous shard's.
        firstBlock_.swap(block_);
    } else {
        const char* sample = header->samples.empty() ? "" : header->samples.front().c_str();
        record.fromGQBlock(block_, context->shard.contig, sample);
        writeRecord(record);
        // The record is shared with emitVariant, which fills it without clearing it first.
        record.clear();
    }
    block_.reset(blockEnd);
}

}  // namespace plx
