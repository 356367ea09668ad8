// VOrez stage 3: per candidate position the tumor and normal pileups are
// cleaned of overlapping mates and every alternate base is scored (allele
// fraction LODs, contamination model, normal and tumor genotypes, strand and
// read-position statistics) into failure reasons; the best allele goes to the
// call-stats table and the VCF.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/vorez/vorez.h"
#include "base/errorformat.h"
#include "readdata/reads/read.h"

namespace plx {

using vorez::kBaseIndex;
using vorez::kBaseLetters;
using vorez::kGenotypes;
using vorez::PileupEntry;

namespace {

// Bit i here goes with kFailureNames[i] in appendFailureNames, so adding or moving a reason means
// changing both, along with kFailureReasons.
enum : uint32_t {
    kFstarTumorLod = 0x1,
    kNearbyGapEvents = 0x2,
    kPossibleContamination = 0x4,
    kGermlineRisk = 0x8,
    kNormalLod = 0x10,
    kAltAlleleInNormal = 0x20,
    kClusteredReadPosition = 0x40,
    kStrandArtifact = 0x80,
    kPoorMappingMapq0 = 0x100,
    kPoorMappingAltMapq = 0x200,
    kSeenInPanel = 0x400,
    kTriallelicSite = 0x800,
};

// Every bit of the mask must be set. A mask of 0 therefore accepts each entry, which dumpPileup
// relies on to print the uncleaned pileup.
bool matches(const PileupEntry& e, uint32_t mask) {
    return (e.flags & mask) == mask;
}

// The title is used as the printf format and must hold exactly one %d for the position. Lines are
// sorted as text, so two dumps can be compared even when the pileups are in different orders.
void dumpPileup(const char* title, int64_t position, const std::vector<PileupEntry>& pileup,
                uint32_t mask) {
    std::fprintf(stderr, title, int(position));
    std::vector<std::string> lines;
    char buffer[512];
    for (const PileupEntry& e : pileup) {
        if (!matches(e, mask)) continue;
        std::snprintf(buffer, sizeof buffer, "%s %c %d %c\n", e.read->name, kBaseLetters[e.base],
                      int(e.quality), (e.read->flag & 0x10) ? 'N' : 'P');
        lines.emplace_back(buffer);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) std::fputs(line.c_str(), stderr);
    std::fprintf(stderr, "Total cnt = %lu\n", (unsigned long)lines.size());
}

// Appends to whatever the string already holds, lowest bit first, and adds nothing for 0. With
// failures 0x41 and ';' it writes name 0, a semicolon and name 6.
void appendFailureNames(std::string& out, uint32_t failures, char separator) {
    bool first = true;
    for (int i = 0; i < kFailureReasons; ++i) {
        if (!(failures & (1u << i))) continue;
        if (!first) out += separator;
        out += kFailureNames[i];
        first = false;
    }
}

}  // namespace

// Leaves at most one entry with kKept per read name, so a fragment whose mates overlap here is
// counted once. Entries are only flagged, never removed, because the later masks decide who sees
// them. When the bases agree, the higher quality wins and a tie keeps the earlier entry. When they
// differ, both are dropped, unless preferNonRef is set, which lets the non-reference one win.
void VOrez::Engine::zorarOverlappingMates(std::vector<PileupEntry>& pileup, int ref,
                                          bool preferNonRef) {
    const size_t n = pileup.size();
    mateOrder_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Each entry starts as kept, so a name that occurs once needs no further work.
        pileup[i].flags |= PileupEntry::kKept;
        mateOrder_[i] = uint32_t(i);
    }
    // Equal names side by side, each group in pileup order.
    std::sort(mateOrder_.begin(), mateOrder_.end(), [&](uint32_t a, uint32_t b) {
        // std::sort is not stable; the index as second key fixes the order within a name, and with
        // it which mate wins a tie.
        const int c = std::strcmp(pileup[a].read->name, pileup[b].read->name);
        return c != 0 ? c < 0 : a < b;
    });
    // A read without a base here gets 4, outside the four letters. Two such mates agree with each
    // other, and one disagrees with a mate that shows a base.
    auto baseOf = [](const PileupEntry& e) { return (e.flags & PileupEntry::kHasBase) ? int(e.base) : 4; };
    int64_t survivor = -1;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t idx = mateOrder_[k];
        if (k == 0 || std::strcmp(pileup[mateOrder_[k - 1]].read->name, pileup[idx].read->name) != 0) {
            survivor = idx;
            continue;
        }
        // Reached after a disagreeing pair was dropped: a third entry of the same name has nothing
        // left to compete with and starts as the new survivor.
        if (survivor < 0) {
            survivor = idx;
            continue;
        }
        PileupEntry& e = pileup[idx];
        PileupEntry& s = pileup[size_t(survivor)];
        if (baseOf(e) == baseOf(s)) {
            if (e.quality > s.quality) {
                s.flags &= ~PileupEntry::kKept;
                survivor = idx;
            } else {
                e.flags &= ~PileupEntry::kKept;
            }
        } else if (!preferNonRef) {
            e.flags &= ~PileupEntry::kKept;
            s.flags &= ~PileupEntry::kKept;
            survivor = -1;
        } else if (baseOf(e) == ref) {
            // The newcomer shows the reference, so the differing survivor stays. In the branch
            // below the newcomer is not reference and replaces the survivor, even if that one is
            // non-reference too.
            e.flags &= ~PileupEntry::kKept;
        } else {
            s.flags &= ~PileupEntry::kKept;
            survivor = idx;
        }
    }
}

// Needs tumorDepth and normalDepth to be final, so it runs after the counting loop. Both normal
// powers are stored for the call-stats table, but only the one matching the germline risk of the
// site enters the combined power, and only if there is a normal sample.
void VOrez::Engine::computePowers(VOrezCandidate& c) const {
    c.tumorPower = owner_->tumorPower_.power(int(c.tumorDepth));
    c.normalPowerNsp = owner_->normalPower_.power(int(c.normalDepth));
    c.normalPowerWsp = owner_->dbsnpNormalPower_.power(int(c.normalDepth));
    c.normalPower = c.locus.germlineRisk() ? c.normalPowerWsp : c.normalPowerNsp;
    c.power = s_.normalSample.empty() ? c.tumorPower : c.tumorPower * c.normalPower;
}

// Works through the loci whose status is still 0. For each one it cleans both pileups, gathers the
// counts shared by all alleles, scores the four bases in turn, and then picks one allele to emit.
// Gates set bits in an allele's status and take it out of the choice; failures only mark an allele
// that can still be written as rejected. The pileups are changed in place: flags in both, and the
// order of the tumor one.
void VOrez::Engine::evaluateCandidates() {
    const vorez::QualityTables& tables = *owner_->tables_;
    const vorez::VarAlleleDiploidModelWithCache& het = *owner_->hetModel_;
    const double fc = owner_->contamination_;
    const bool outAll = s_.outAllLocus;
    const bool hasNormal = !s_.normalSample.empty();
    const size_t n = loci_.size();
    for (size_t i = 0; i < n; ++i) {
        if (status_[i] != 0) continue;
        const VOrezLocus& locus = loci_[i];
        const int64_t p = locus.position;
        const int ref = kBaseIndex[uint8_t(locus.refBase)];
        std::vector<PileupEntry>& tumor = tumorPileups_[size_t(prefix2_[i])];
        std::vector<PileupEntry>& normal = normalPileups_[size_t(prefix2_[i])];
        const int dbg = locus.debugLevel;

        // The tumor drops both mates when they disagree, unless detectPon is set. The normal keeps
        // the non-reference mate, so a trace of the alternate base there still counts against the
        // call.
        zorarOverlappingMates(tumor, ref, s_.detectPon);
        zorarOverlappingMates(normal, ref, true);

        VOrezCandidate c;
        c.locus = locus;
        // Earlier results are copied first, so an allele that leaves the scoring loop early still
        // carries its status, fraction and LOD.
        for (int k = 0; k < 4; ++k) {
            c.alleles[k].status = locus.alleleStatus[k];
            c.alleles[k].tumorF = locus.alleleFrac[k];
            c.alleles[k].initTLod = locus.initLod[k];
        }
        for (const PileupEntry& e : tumor) {
            if (!(e.flags & PileupEntry::kKept)) continue;
            // Only kept entries count, so overlapping mates add one event and not two. A read with
            // no base here counts as a deletion, and one read may add to both counters.
            if (e.flags & PileupEntry::kNearInsertion) ++c.tumorInsertions;
            if (!(e.flags & PileupEntry::kHasBase) || (e.flags & PileupEntry::kNearDeletion)) ++c.tumorDeletions;
        }
        if (dbg & 1) {
            std::fprintf(stderr, "c tumor ins reads at %d\n", int(p));
            for (const PileupEntry& e : tumor) {
                if ((e.flags & PileupEntry::kKept) && (e.flags & PileupEntry::kNearInsertion)) {
                    dumpRead(stderr, *e.read, context->shard.contig);
                }
            }
            std::fprintf(stderr, "c tumor del reads at %d\n", int(p));
            for (const PileupEntry& e : tumor) {
                if ((e.flags & PileupEntry::kKept) &&
                    (!(e.flags & PileupEntry::kHasBase) || (e.flags & PileupEntry::kNearDeletion))) {
                    dumpRead(stderr, *e.read, context->shard.contig);
                }
            }
            dumpPileup("c org tumor pileup at %d\n", p, tumor, 0);
            dumpPileup("c noOverlapPileup tumor pileup at %d\n", p, tumor, PileupEntry::kKept);
            dumpPileup("c qualityScoreFilteredPileup tumor pileup at %d\n", p, tumor, vorez::kQualityPassing);
            dumpPileup("c qualityScoreFilteredPileup normal pileup at %d\n", p, normal, vorez::kQualityPassing);
            dumpPileup("c final tumor pileup at %d\n", p, tumor, vorez::kFinalBasic);
            dumpPileup("c final normal pileup at %d\n", p, normal, vorez::kFinalBasic);
            // Without kKept in the mask, the strand dumps list both mates of an overlapping pair.
            const uint32_t strandBase = vorez::kFinalBasic & ~PileupEntry::kKept;
            dumpPileup("c finalPileupPositiveStrand tumor pileup at %d\n", p, tumor,
                       strandBase | PileupEntry::kForward);
            dumpPileup("c finalPileupNegativeStrand tumor pileup at %d\n", p, tumor,
                       strandBase | PileupEntry::kReverse);
            dumpPileup("c finalPileupPositiveStrand normal pileup at %d\n", p, normal,
                       strandBase | PileupEntry::kForward);
            dumpPileup("c finalPileupNegativeStrand normal pileup at %d\n", p, normal,
                       strandBase | PileupEntry::kReverse);
        }

        // Normal first, then tumor.
        for (int side = 1; side >= 0; --side) {
            const std::vector<PileupEntry>& pileup = side == 0 ? tumor : normal;
            for (const PileupEntry& e : pileup) {
                if (!matches(e, vorez::kKeptWithBase)) continue;
                ++c.keptWithBase[side];
                if (!matches(e, vorez::kQualityPassing)) continue;
                ++c.totalReads;
                ++c.qualityPassing[side];
                const bool mapped = e.flags & PileupEntry::kMapped;
                if (!mapped) {
                    ++c.mapQ0Reads;
                    ++c.qualityPassingMapq0[side];
                }
                // The normal base counts are taken before the mapped test, so they include reads
                // without kMapped and can add up to more than normalDepth. The tumor's
                // high-quality counts need a mapped read and a quality of at least 14.
                if (side == 1) {
                    ++c.normalCount;
                    ++c.normalBase[e.base];
                    c.normalSum[e.base] += e.quality;
                } else if (mapped && e.quality > 13) {
                    ++c.tumorHqCount;
                    ++c.tumorHqBase[e.base];
                    c.tumorHqSum[e.base] += e.quality;
                }
                if (!mapped) continue;
                if (side == 0) {
                    ++c.tumorDepth;
                    c.tumorQ20 += e.quality >= 20;
                } else {
                    ++c.normalDepth;
                    c.normalQ20 += e.quality >= 20;
                }
                if (!(e.flags & PileupEntry::kClean)) ++c.noisyFinalBasic[side];
            }
        }

        // Descending quality is what makes the contamination loop below keep the best alternate
        // reads, so this must come before the allele loop. The remaining keys settle ties, which
        // also fixes the order in which floating-point likelihoods are added up.
        std::sort(tumor.begin(), tumor.end(), [](const PileupEntry& a, const PileupEntry& b) {
            if (a.quality != b.quality) return a.quality > b.quality;
            if (a.base != b.base) return a.base < b.base;
            if (a.read->mapq != b.read->mapq) return a.read->mapq > b.read->mapq;
            return a.order < b.order;
        });
        const uint64_t finalBasicCount = c.tumorDepth;

        for (int k = 0; k < 4; ++k) {
            VOrezAllele& a = c.alleles[k];
            // Bits 2 and 4 belong to the gates below and are decided afresh; other bits stay. An
            // allele left with exactly 1 is not scored at all.
            a.status &= ~(2 | 4);
            a.altLetter = kBaseLetters[k];
            if (a.status == 1) continue;
            uint64_t refCount = 0, altCount = 0;
            for (const PileupEntry& e : tumor) {
                if (!matches(e, vorez::kFinalBasic)) continue;
                refCount += e.base == ref;
                altCount += e.base == k;
            }
            // With neither reference nor alternate reads there is no fraction to compute, so the
            // allele is set aside before the division. In this and the following gates,
            // outAllLocus lets the allele go on and leaves its status bit unset.
            if (refCount + altCount == 0 && !outAll) {
                a.status = 2;
                continue;
            }
            // Other bases are left out of the denominator: 3 alternate, 9 reference and 2 other
            // reads give 3 / 12 = 0.25.
            a.tumorF = double(altCount) / double(refCount + altCount);
            if (dbg & 1) std::fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", locus.refBase, a.altLetter, a.tumorF);
            if (a.tumorF < s_.minTumorAlleleFrac && !outAll) {
                a.status |= 2;
                continue;
            }
            // A provisional score that serves the next gate. For alleles that pass, the diploid
            // model further down overwrites it.
            a.initTLod = vorez::alleleFractionLod(tumor, vorez::kFinalBasic, ref, k, a.tumorF, tables);
            if (dbg & 1) {
                std::fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", locus.refBase,
                             a.altLetter, a.tumorF, a.initTLod);
            }
            if (a.initTLod < s_.minInitTumorLod && !outAll) {
                a.status |= 4;
                continue;
            }
            // At least one kept, mapped tumor read must show this base with a quality above 13;
            // otherwise the allele rests on weak bases alone.
            if (c.tumorHqBase[k] == 0 && !outAll) {
                a.status |= 0x10;
                continue;
            }

            // The contamination model: only a share f_c of the alternate reads
            // (the best ones) may be the variant, the rest count as reference.
            const int64_t readsToKeep = int64_t(double(finalBasicCount) * fc);
            // When the contamination estimate exceeds the fraction seen, the model is built for
            // the seen fraction instead: fc 0.02 with tumorF 0.01 uses 0.01. Otherwise the shared
            // model serves. The reference may point at lowModel, which therefore has to live as
            // long as the loop that uses it.
            const bool ownModel = fc > a.tumorF;
            const vorez::VarAlleleDiploidModel lowModel(ownModel ? a.tumorF : 0.0);
            const vorez::DiploidLikelihoodModel& model =
                ownModel ? static_cast<const vorez::DiploidLikelihoodModel&>(lowModel)
                         : *owner_->contaminationModel_;
            if (dbg & 2) {
                std::fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n",
                             int(p), a.altLetter, int(readsToKeep));
            }
            double values[kGenotypes] = {};
            int64_t kept = 0;
            for (const PileupEntry& e : tumor) {
                if (!matches(e, vorez::kFinalBasic)) continue;
                int b = e.base;
                if (b == k) {
                    // Entries come in descending quality, so the first readsToKeep alternates are
                    // the best ones. Later ones are scored as reference with their own quality
                    // rather than skipped, which keeps the depth unchanged.
                    if (kept < readsToKeep) {
                        ++kept;
                    } else {
                        b = ref;
                    }
                }
                model.addBase(ref, b, e.quality, values);
                if (dbg & 2) {
                    std::fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n",
                                 kBaseLetters[b], int(e.quality), int(e.read->mapq), int(kept));
                    for (double v : values) std::fprintf(stderr, "%.6f ", v);
                    std::fputc('\n', stderr);
                }
            }
            double gl[3] = {};
            vorez::refAltGenotypeLikelihoods(values, ref, k, gl);
            // gl holds reference, heterozygous and homozygous alternate, in that order. A positive
            // value means the reads that contamination could supply already favour the variant
            // over the reference.
            a.contaminantLod = gl[1] - gl[0];

            a.nAltCount = c.normalBase[k];
            a.nRefCount = c.normalBase[ref];
            a.nAltSum = c.normalSum[k];
            a.nRefSum = c.normalSum[ref];
            // The fraction never falls below minNormalAlleleFrac, even with no alternate read. The
            // test for zero also avoids dividing 0 by 0 in an empty normal.
            a.normalF = std::max(double(s_.minNormalAlleleFrac),
                                 a.nAltCount == 0 ? 0.0
                                                  : double(a.nAltCount) / double(a.nAltCount + a.nRefCount));

            // The same array held the contamination likelihoods and has to be cleared before the
            // normal is added up.
            std::fill(values, values + kGenotypes, 0.0);
            for (const PileupEntry& e : normal) {
                if (matches(e, vorez::kQualityPassing)) het.addBase(ref, e.base, e.quality, values);
            }
            double best = values[0];
            a.normalBestGenotype = 0;
            for (int g = 0; g < kGenotypes; ++g) {
                // Values within 1e-8 count as equal and the later genotype wins, so two equal
                // leaders at 0 and 1 give 1. best is never lowered, so a run of near ties cannot
                // drift downwards.
                if (values[g] >= best - 1e-8) {
                    a.normalBestGenotype = g;
                    if (!(values[g] < best)) best = values[g];
                }
            }
            vorez::refAltGenotypeLikelihoods(values, ref, k, gl);
            // Reference against the two alternate genotypes together; a high value means the
            // normal shows no sign of the variant.
            a.initNLod = gl[0] - vorez::mixedLogSum(gl[1], gl[2]);
            if (dbg & 2) {
                std::fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", gl[0], gl[1], gl[2],
                             a.initNLod);
            }

            std::fill(values, values + kGenotypes, 0.0);
            uint64_t count[4] = {}, sum[4] = {}, forward[4] = {}, reverse[4] = {};
            uint64_t finalCount = 0, forwardCount = 0, reverseCount = 0;
            // The three masks are tested independently, so the strand tallies need not add up to
            // finalCount.
            for (const PileupEntry& e : tumor) {
                if (matches(e, vorez::kFinal)) {
                    het.addBase(ref, e.base, e.quality, values);
                    ++finalCount;
                    ++count[e.base];
                    sum[e.base] += e.quality;
                }
                if (matches(e, vorez::kForwardMask)) {
                    ++forwardCount;
                    ++forward[e.base];
                }
                if (matches(e, vorez::kReverseMask)) {
                    ++reverseCount;
                    ++reverse[e.base];
                }
            }
            vorez::refAltGenotypeLikelihoods(values, ref, k, gl);
            // Replaces the provisional score. This is the value that ranks the alleles against
            // each other below, whereas tLodFstar is the one held against minTumorLod.
            a.initTLod = vorez::mixedLogSum(gl[1], gl[2]) - gl[0];
            if (dbg & 2) std::fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", int(p), a.altLetter, a.initTLod);
            if (finalCount == 0 && !outAll) {
                a.status |= 8;
                continue;
            }
            a.finalTumorDepth = finalCount;
            a.tAltCount = count[k];
            a.tRefCount = count[ref];
            a.tAltSum = sum[k];
            a.tRefSum = sum[ref];
            // The fraction is recomputed from the kFinal reads. The contamination step above used
            // the earlier, wider one, so the order of these steps matters.
            a.tumorF = a.tAltCount == 0 ? 0.0 : double(a.tAltCount) / double(a.tAltCount + a.tRefCount);
            a.forwardFraction = forward[k] == 0 ? 0.0 : double(forward[k]) / double(forward[k] + forward[ref]);
            a.reverseFraction = reverse[k] == 0 ? 0.0 : double(reverse[k]) / double(reverse[k] + reverse[ref]);
            // Each LOD is evaluated at the fraction seen in its own set of reads: all final reads,
            // forward only, reverse only.
            a.tLodFstar = vorez::alleleFractionLod(tumor, vorez::kFinal, ref, k, a.tumorF, tables);
            a.tLodFstarForward =
                vorez::alleleFractionLod(tumor, vorez::kForwardMask, ref, k, a.forwardFraction, tables);
            a.tLodFstarReverse =
                vorez::alleleFractionLod(tumor, vorez::kReverseMask, ref, k, a.reverseFraction, tables);
            // The order is reference forward, reference reverse, alternate forward, alternate
            // reverse, as printed in the call-stats table.
            a.strandBias[0] = forward[ref];
            a.strandBias[1] = reverse[ref];
            a.strandBias[2] = forward[k];
            a.strandBias[3] = reverse[k];
            // The strands are crossed on purpose of the test below: the power for a
            // positive-strand artifact comes from the reverse depth, since it asks whether the
            // reverse reads could have shown a real variant. Keep the pairing in step with the
            // kStrandArtifact condition.
            a.powerPositiveArtifact = owner_->strandPower_.power(int(reverseCount), a.tumorF);
            a.powerNegativeArtifact = owner_->strandPower_.power(int(forwardCount), a.tumorF);

            forwardOffsets_.clear();
            reverseOffsets_.clear();
            for (const PileupEntry& e : tumor) {
                if (!matches(e, vorez::kFinal)) continue;
                if (e.base == ref) a.tRefMaxMapq = std::max(a.tRefMaxMapq, e.read->mapq);
                if (e.base != k) continue;
                a.tAltMaxMapq = std::max(a.tAltMaxMapq, e.read->mapq);
                // Distances of the site from both ends of the aligned read, in reference
                // coordinates. A read with pos 100 and end 200 at site 110 gives 10 and 89; the -1
                // is there because end lies one past the last base.
                forwardOffsets_.push_back(p - e.read->pos);
                reverseOffsets_.push_back(int64_t(e.read->end) - 1 - p);
            }
            std::tie(a.fpirMedian, a.fpirMad) = vorez::medianAndMad(forwardOffsets_, madScratch_);
            std::tie(a.rpirMedian, a.rpirMad) = vorez::medianAndMad(reverseOffsets_, madScratch_);
            if (dbg & 1) {
                std::fprintf(stderr, "c forwardOffset at locus %d alt %c \n", int(p), a.altLetter);
                for (int64_t v : forwardOffsets_) std::fprintf(stderr, "%lu ", (unsigned long)v);
                std::fprintf(stderr, "\nc reverseOffset at locus %d alt %c \n", int(p), a.altLetter);
                for (int64_t v : reverseOffsets_) std::fprintf(stderr, "%lu ", (unsigned long)v);
                std::fputc('\n', stderr);
            }

            a.tumorLodMargin = a.tLodFstar - s_.minTumorLod;
            if (a.tLodFstar < s_.minTumorLod) a.failures |= kFstarTumorLod;
            // With detectPon the normal, mapping, strand and position filters do not apply, so
            // apart from the tumor LOD only the triallelic mark can still be added.
            if (s_.detectPon) continue;
            // These counts belong to the site, so either kind of event reaching maxIndel marks
            // each allele that gets this far.
            if (c.tumorDeletions >= s_.maxIndel || c.tumorInsertions >= s_.maxIndel) {
                a.failures |= kNearbyGapEvents;
            }
            // The contaminant LOD raises the bar. With a minimum of 6 and a contaminant LOD of
            // 2.5, tLodFstar must be above 8.5. A negative one counts as 0, and equality fails
            // here although it passes the plain threshold above.
            if (fc > 0 && a.tLodFstar <= s_.minTumorLod + std::max(a.contaminantLod, 0.0)) {
                a.failures |= kPossibleContamination;
            }
            if (hasNormal) {
                const bool dbsnp = locus.flags & VOrezLocus::kDbsnp;
                // The margin feeds the quality in the VCF and picks its threshold by the dbSNP
                // flag alone, while kGermlineRisk depends on germlineRisk(). kNormalLod is tested
                // whatever the site is.
                a.normalLodMargin = a.initNLod - (dbsnp ? double(s_.minDbsnpNormalLod) : s_.minNormalLod);
                if (locus.germlineRisk() && a.initNLod < s_.minDbsnpNormalLod) a.failures |= kGermlineRisk;
                if (a.initNLod < s_.minNormalLod) a.failures |= kNormalLod;
            }
            // Many alternate reads or a high fraction is not enough: their summed quality must
            // also exceed maxNormalAltQsum, so a few poor bases in the normal do not reject a
            // call.
            if ((a.nAltCount >= uint64_t(s_.maxNormalAltCnt) || a.normalF >= s_.maxNormalAltFrac) &&
                a.nAltSum > uint64_t(s_.maxNormalAltQsum)) {
                a.failures |= kAltAlleleInNormal;
            }
            // Median and spread must both be small on the same side, meaning that the alternate
            // bases pile up at one distance near a read end. The empty tests keep an allele
            // without alternate reads out of the comparison.
            if ((!forwardOffsets_.empty() && a.fpirMedian <= s_.minPirMedian && a.fpirMad <= s_.minPirMad) ||
                (!reverseOffsets_.empty() && a.rpirMedian <= s_.minPirMedian && a.rpirMad <= s_.minPirMad)) {
                a.failures |= kClusteredReadPosition;
            }
            if (a.tAltMaxMapq < s_.maxAltMapq) a.failures |= kPoorMappingAltMapq;
            // A weak LOD on one strand counts only where that strand was deep enough to have shown
            // the variant; at low power its absence says nothing.
            if ((a.powerNegativeArtifact >= s_.minStrandBiasPower && a.tLodFstarForward < s_.minStrandBiasLod) ||
                (a.powerPositiveArtifact >= s_.minStrandBiasPower && a.tLodFstarReverse < s_.minStrandBiasLod)) {
                a.failures |= kStrandArtifact;
            }
            // Judged over tumor and normal reads together, so the outcome is the same for each
            // allele scored at the site.
            if (c.totalReads > 0 && float(c.mapQ0Reads) / float(c.totalReads) >= s_.maxMapq0Frac) {
                a.failures |= kPoorMappingMapq0;
            }
            // Being in the panel rejects the allele only if the site is not in COSMIC as well; a
            // known cancer site is exempt.
            if ((locus.flags & (VOrezLocus::kPanel | VOrezLocus::kCosmic)) == VOrezLocus::kPanel) {
                a.failures |= kSeenInPanel;
            }
        }

        int best = -1, triallelic = 0;
        bool powersDone = false;
        char contextText[8];
        for (int k = 0; k < 4; ++k) {
            const VOrezAllele& a = c.alleles[k];
            if (a.status != 0) continue;
            if (dbg & 1) {
                std::fprintf(stderr, "candidate score = %.6f\n", a.initTLod);
                buildContext(p, contextText);
                writeCallStatsLine(stderr, context->shard.contig, contextText, s_, s_.contaminationFrac, c, a);
            }
            if (s_.outAllAllele) {
                if (temp_[kCallStatsSlot]) {
                    // The powers depend on the depths of the site and not on the allele, so one
                    // computation serves all the lines.
                    if (!powersDone) computePowers(c);
                    powersDone = true;
                    buildContext(p, contextText);
                    writeCallStatsLine(temp_[kCallStatsSlot], context->shard.contig, contextText, s_,
                                       s_.contaminationFrac, c, a);
                }
                continue;
            }
            // Alleles are counted by tLodFstar but ranked by initTLod, and a tie goes to the later
            // base.
            if (a.tLodFstar >= s_.minTumorLod) ++triallelic;
            if (best < 0 || a.initTLod >= c.alleles[best].initTLod) best = k;
        }
        // With outAllAllele the lines were already written above, so neither the choice of a best
        // allele nor the VCF record follows.
        if (s_.outAllAllele || best < 0) continue;
        // Must come before the failure test below, so that a triallelic site is held back under
        // outOnlyPass. The mark goes to all four alleles, the chosen one included.
        if (triallelic > 1) {
            for (VOrezAllele& a : c.alleles) a.failures |= kTriallelicSite;
        }
        const VOrezAllele& chosen = c.alleles[best];
        if (chosen.failures != 0 && s_.outOnlyPass) continue;
        computePowers(c);
        const bool germline = c.locus.germlineRisk();
        // A site at germline risk asks for more normal reads: tumor depth 20 and normal depth 10
        // are covered at an ordinary site but not there, where 19 are needed.
        const bool covered = c.tumorDepth >= 14 &&
                             (!hasNormal || c.normalDepth >= (germline ? 19u : 8u));
        c.covered = covered;
        emitCandidate(c, chosen);
        if (dbg & 1) {
            buildContext(p, contextText);
            writeCallStatsLine(stderr, context->shard.contig, contextText, s_, s_.contaminationFrac, c, chosen);
        }
    }
}

// Writes three bases on each side of the site, an 'x' for the site itself and a closing zero,
// which fills all 8 bytes. A place before the contig start becomes '-', one outside the loaded
// window 'N'. Site 1 in a window from 0 that begins ACGTA gives --AxGTA.
void referenceContext(int64_t position, int64_t windowStart, const std::vector<char>& window,
                      char out[8]) {
    for (int d = -3; d <= 3; ++d) {
        const int64_t x = position + d;
        char ch;
        if (d == 0) {
            ch = 'x';
        } else if (x < 0) {
            ch = '-';
        } else if (x < windowStart || size_t(x - windowStart) >= window.size()) {
            ch = 'N';
        } else {
            ch = window[size_t(x - windowStart)];
        }
        out[d + 3] = ch;
    }
    out[7] = '\0';
}

void VOrez::Engine::buildContext(int64_t position, char out[8]) const {
    referenceContext(position, refStart_, ref_, out);
}

// Both outputs are optional and independent. The powers and the covered flag must already be set
// in the candidate, because the call-stats line prints them.
void VOrez::Engine::emitCandidate(const VOrezCandidate& c, const VOrezAllele& allele) {
    if (temp_[kCallStatsSlot]) {
        char contextText[8];
        buildContext(c.locus.position, contextText);
        writeCallStatsLine(temp_[kCallStatsSlot], context->shard.contig, contextText, s_,
                           s_.contaminationFrac, c, allele);
    }
    if (writer_ && writer_->isOpen()) writeVcfRecord(c, allele);
}

// Builds the whole record in line_, a member that is cleared for each record so its storage can be
// reused, and hands it over in one write. The moreInfoInVcf setting adds the quality, the reason
// names and extra fields; a record without failures adds the somatic ones.
void VOrez::Engine::writeVcfRecord(const VOrezCandidate& c, const VOrezAllele& a) {
    const bool pass = a.failures == 0;
    const bool hasNormal = !s_.normalSample.empty();
    const bool more = s_.moreInfoInVcf;
    const int64_t p = c.locus.position;
    char buffer[256];
    std::string& line = line_;
    line.clear();
    line += context->shard.contig;
    std::snprintf(buffer, sizeof buffer, "\t%ld\t", long(p + 1));
    line += buffer;
    // A site flagged as dbSNP but without an identifier falls back to the dot.
    line += (c.locus.flags & VOrezLocus::kDbsnp) && c.locus.dbsnpId ? c.locus.dbsnpId : ".";
    line += '\t';
    line += c.locus.refBase;
    line += '\t';
    line += a.altLetter;
    line += '\t';
    if (more) {
        // The margins become error odds b and nc, and x is the resulting error probability on the
        // phred scale. A tumor margin of 2 without a normal gives b = 0.01, x = 0.0099 and quality
        // 20.04; adding a normal margin of 2 lowers it to 17.08.
        const double b = std::pow(10.0, -a.tumorLodMargin);
        const double nc = std::pow(10.0, -a.normalLodMargin);
        const double x = hasNormal ? (b + nc) / (b + 1 + nc) : b / (1 + b);
        std::snprintf(buffer, sizeof buffer, "%.2f", -10 * std::log10(x));
        line += buffer;
    } else {
        line += '.';
    }
    line += '\t';
    if (pass) {
        line += "PASS";
    } else if (more) {
        appendFailureNames(line, a.failures, ';');
    } else {
        line += "REJECT";
    }
    line += '\t';
    const size_t infoStart = line.size();
    // The separator depends on whether anything follows infoStart, so the first entry gets none.
    // The same comparison below writes a dot when no entry was added.
    auto info = [&](const char* text) {
        if (line.size() > infoStart) line += ';';
        line += text;
    };
    if (c.locus.flags & VOrezLocus::kDbsnp) info("DB");
    if (more) {
        std::snprintf(buffer, sizeof buffer, "NLOD=%.2f", a.initNLod);
        info(buffer);
    }
    if (pass) info("SOMATIC");
    if (more) {
        std::snprintf(buffer, sizeof buffer, "TLOD=%.2f", a.tLodFstar);
        info(buffer);
    }
    if (pass) info("VT=SNP");
    if (line.size() == infoStart) line += '.';
    // The keys must stay in step with the values below: the three extra ratios come from moreInfo
    // and SS from the pass suffix, in this order and under the same conditions for both samples.
    line += "\tGT:AD:BQ:DP:FA";
    if (more) line += ":RLOWBQ:RMAPQ0:RSC";
    if (pass) line += ":SS";
    auto ratio = [](uint64_t num, uint64_t den) { return den ? float(num) / float(den) : 0.0f; };
    // Gives the share of kept bases that failed the quality filter, the share of passing reads
    // without kMapped, and the share of the depth not flagged kClean. An empty denominator yields
    // 0.
    auto moreInfo = [&](int side, uint64_t depth) {
        if (!more) return;
        std::snprintf(buffer, sizeof buffer, ":%0.3f:%0.3f:%0.3f",
                      double(ratio(c.keptWithBase[side] - c.qualityPassing[side], c.keptWithBase[side])),
                      double(ratio(c.qualityPassingMapq0[side], c.qualityPassing[side])),
                      double(ratio(c.noisyFinalBasic[side], depth)));
        line += buffer;
    };
    // The tumor sample.
    std::snprintf(buffer, sizeof buffer, "\t0/1:%lu,%lu:", (unsigned long)a.tRefCount,
                  (unsigned long)a.tAltCount);
    line += buffer;
    if (a.tAltCount > 0) {
        // Integer division drops the remainder: a quality sum of 95 over 3 reads prints 31.
        std::snprintf(buffer, sizeof buffer, "%lu", (unsigned long)(a.tAltSum / a.tAltCount));
        line += buffer;
    } else {
        line += '.';
    }
    std::snprintf(buffer, sizeof buffer, ":%lu:%0.3f", (unsigned long)a.finalTumorDepth, a.tumorF);
    line += buffer;
    moreInfo(0, c.tumorDepth);
    if (pass) line += ":2";
    if (hasNormal) {
        // The normal's genotype is fixed at 0/0 and its mean base quality left as a dot. The
        // allele counts include reads without kMapped while the depth does not, so the counts may
        // add up to more than the depth.
        std::snprintf(buffer, sizeof buffer, "\t0/0:%lu,%lu:.:%lu:%0.3f", (unsigned long)a.nRefCount,
                      (unsigned long)a.nAltCount, (unsigned long)c.normalDepth, a.normalF);
        line += buffer;
        moreInfo(1, c.normalDepth);
        if (pass) line += ":0";
    }
    line += '\n';
    // The text carries the 1-based position, but the writer gets the zero-based half-open range
    // from p to p + 1. A failed write prints the writer's own message first, then throws and ends
    // the run over the loci.
    if (!writer_->writeLine(line.data(), line.size(), uint32_t(p), uint32_t(p + 1))) {
        std::fprintf(stderr, "%s: %s\n", tempPaths_[kVcfSlot].c_str(), writer_->errorText());
        PLX_THROW(std::runtime_error, "%s: failed to write to temp file\n", owner_->name);
    }
}

// Prints one tab-separated row; the column order is fixed by the sequence of calls, so a new field
// has to be placed with that in mind. A null stream makes it do nothing.
void writeCallStatsLine(std::FILE* out, const char* contig, const char* context,
                        const VOrez::Settings& s, double contaminationFrac, const VOrezCandidate& c,
                        const VOrezAllele& a) {
    if (!out) return;
    const VOrezLocus& l = c.locus;
    // The combined case has to be tested first, or a site with both flags would be reported as
    // COSMIC alone.
    const char* dbsnpClass = (l.flags & VOrezLocus::kDbsnp) && (l.flags & VOrezLocus::kCosmic) ? "DBSNP+COSMIC"
                             : (l.flags & VOrezLocus::kCosmic)                                 ? "COSMIC"
                             : (l.flags & VOrezLocus::kDbsnp)                                  ? "DBSNP"
                                                                                               : "NOVEL";
    using UL = unsigned long;
    std::fprintf(out, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t", contig, int(l.position + 1), context,
                 l.refBase, a.altLetter, s.tumorSample.c_str(),
                 s.normalSample.empty() ? "none" : s.normalSample.c_str(), 0, dbsnpClass);
    std::fprintf(out, "%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t", c.covered ? "COVERED" : "UNCOVERED",
                 c.power, c.tumorPower, c.normalPower, c.normalPowerNsp, c.normalPowerWsp,
                 UL(c.totalReads));
    std::fprintf(out, "%lu\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", UL(c.mapQ0Reads), a.initTLod,
                 a.tLodFstar, a.tLodFstarForward, a.tLodFstarReverse, a.tumorF, contaminationFrac,
                 a.contaminantLod);
    std::fprintf(out, "%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t", UL(c.tumorQ20), UL(a.tRefCount),
                 UL(a.tAltCount), UL(a.tRefSum), UL(a.tAltSum), int(a.tRefMaxMapq), int(a.tAltMaxMapq),
                 int(c.tumorInsertions), int(c.tumorDeletions));
    const char* gt = vorez::kGenotypeAlleles[a.normalBestGenotype];
    std::fprintf(out, "%c%c\t%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t%.6f\t", gt[0], gt[1], a.initNLod,
                 a.normalF, UL(c.normalQ20), UL(a.nRefCount), UL(a.nAltCount), UL(a.nRefSum),
                 UL(a.nAltSum), a.powerPositiveArtifact);
    std::fprintf(out, "%.6f\t(%lu,%lu,%lu,%lu)\t", a.powerNegativeArtifact, UL(a.strandBias[0]),
                 UL(a.strandBias[1]), UL(a.strandBias[2]), UL(a.strandBias[3]));
    for (const auto& [median, mad] : {std::pair{a.fpirMedian, a.fpirMad}, std::pair{a.rpirMedian, a.rpirMad}}) {
        // A negative median stands for no offsets, since a read covering the site cannot lie at a
        // negative distance; both columns then read n/a, which keeps the number of columns the
        // same.
        if (median < 0) {
            std::fputs("n/a\tn/a\t", out);
        } else {
            std::fprintf(out, "%.6f\t%.6f\t", median, mad);
        }
    }
    std::fprintf(out, "%d\t", observedInNormalsCount(l.panel));
    std::string names;
    // Commas separate the reasons here, unlike the semicolons in the VCF. Without failures the
    // column is empty and the verdict is KEEP.
    appendFailureNames(names, a.failures, ',');
    std::fprintf(out, "%s\t%s\n", names.c_str(), a.failures ? "REJECT" : "KEEP");
}

}  // namespace plx
