/*
 * Turns the read clips of one region into haplotypes: it tallies alleles per position, sorts the
 * variable positions into features and single features, chooses an allele for each feature, and
 * spells each choice out over the reference. With fewer than two features the choices are simply
 * listed; with more, reads link the features into scaffolds, whose colours supply the choices.
 * Haplotypes gather in a local set and are sorted before the caller's set is touched.
 * buildFeatureHaplotype does the spelling and relies on both feature lists being in position
 * order.
 */
#include "algo/featureassembler/featureassembler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/haplotype/paddedalignment.h"
#include "base/errorformat.h"
#include "base/logger.h"

namespace plx {

namespace {

const Logger featureGraphLogger("FeatureGraphAssembler");

// The integer part of score x 1000000, saturated at the int64 range (NaN 0).
int64_t priorityScore(double score) {
    // Scores closer than about a millionth can tie: 2.5 and 2.5000004 both give 2500000. The two
    // bounds lie just inside the int64 range, because converting a double beyond that range is
    // undefined in C++.
    const double v = score * 1000000.0;
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return int64_t(v);
}

// Extends the last element when it has the same op, so that neighbouring reference stretches and
// one-base alleles form one run. The length sits above the four op bits, hence the shift: 3M
// followed by 1M becomes 4M.
void appendElement(Cigar& cigar, uint32_t op, uint32_t length) {
    if (!cigar.empty() && cigarOp(cigar.back()) == op) {
        cigar.back() += length << 4;
    } else {
        cigar.push_back(cigarElement(length, op));
    }
}

// --- trace texts (debug bit 4) ---

void printAlleleCounts(const char* label, const std::string& contig, const PositionAlleles& p) {
    std::fprintf(stderr, "%s at %s:%u(%c,%d) ", label, contig.c_str(), unsigned(p.pos), p.refBase,
                 p.depth);
    for (const PositionAlleleCount& a : p.alleles) {
        if (a.allele.empty()) {
            std::fprintf(stderr, "-(%d) ", a.count);
        } else {
            std::fprintf(stderr, "%s(%d) ", a.allele.c_str(), a.count);
        }
    }
    std::fputc('\n', stderr);
}

void printExtensions(const char* which, const std::string& contig, Locus anchor,
                     const std::vector<SoftClipExtension>& groups) {
    for (const SoftClipExtension& g : groups) {
        std::fprintf(stderr, "%s softclip at %s:%u %s generates ", which, contig.c_str(),
                     unsigned(anchor), g.sequence.c_str());
        for (const PlacedAllele& a : g.alleles)
            std::fprintf(stderr, "%d:%s ", a.pos, a.allele.c_str());
        std::fputc('\n', stderr);
    }
}

}  // namespace

// Has to stay a strict ordering, because assemble sorts with it. By the time bytes are compared
// the lengths are equal, so one length serves both sides, and the zero test keeps memcmp away from
// the bases of empty haplotypes.
bool compareHaplotypePriority(const Haplotype& a, const Haplotype& b) {
    if (a.isRef != b.isRef) return a.isRef;
    const int64_t sa = priorityScore(a.score), sb = priorityScore(b.score);
    if (sa != sb) return sa > sb;
    if (a.length != b.length) return a.length < b.length;
    return a.length > 0 && std::memcmp(a.bases, b.bases, a.length) < 0;
}

std::unique_ptr<Haplotype> buildFeatureHaplotype(const std::vector<PositionAlleles>& features,
                                                 const std::vector<int32_t>& alleles,
                                                 const std::vector<PositionAlleles>& singleFeatures,
                                                 Locus regionStart, Locus regionEnd,
                                                 const char* refBases, bool alignHaplotypes) {
    std::string bases;
    Cigar cigar;
    // selectFeatures lists only non-reference alleles as single features, and all of them are
    // applied below, so having one already rules out the reference sequence.
    bool isRef = singleFeatures.empty();
    // The first reference position not yet written; the region before it is already in bases and
    // cigar.
    Locus b = regionStart;
    // Writes the reference up to p, then the allele in place of p's own base. With b at 100, p at
    // 103 and allele TTA, it adds three reference bases as 3M, then TTA as 2I1M, because inserted
    // bases come before the base they are joined to, and b becomes 104. An empty allele adds no
    // bases, only 1D. Positions must increase from call to call, or reference bases would be
    // written twice.
    auto apply = [&](Locus p, const std::string& allele) {
        if (p > b) {
            bases.append(refBases + (b - regionStart), p - b);
            appendElement(cigar, kCigarMatch, p - b);
        }
        if (allele.empty()) {
            appendElement(cigar, kCigarDel, 1);
        } else {
            bases += allele;
            if (allele.size() > 1) appendElement(cigar, kCigarIns, uint32_t(allele.size() - 1));
            appendElement(cigar, kCigarMatch, 1);
        }
        b = p + 1;
    };
    // Both lists are in position order; merge them.
    size_t f = 0, s = 0;
    // Leaves f on the next feature with a chosen allele, or at the end. A negative or absent entry
    // is passed over, so that position keeps its reference base through the copying in apply.
    auto nextFeature = [&] {
        while (f < features.size() && (f >= alleles.size() || alleles[f] < 0)) ++f;
    };
    nextFeature();
    while (f < features.size() || s < singleFeatures.size()) {
        const bool takeFeature = f < features.size() && (s == singleFeatures.size() ||
                                                         features[f].pos <= singleFeatures[s].pos);
        // selectFeatures puts a position in at most one of the lists. A shared position therefore
        // means the lists do not belong together, and applying both alleles would spell that
        // position twice.
        if (takeFeature && s < singleFeatures.size() && features[f].pos == singleFeatures[s].pos)
            throwUntranslated<std::runtime_error>("p_scaffold == p_singleFeature");
        if (takeFeature) {
            const PositionAlleles& feature = features[f];
            const std::string& allele = feature.alleles[size_t(alleles[f])].allele;
            if (allele.size() != 1 || allele[0] != feature.refBase) isRef = false;
            apply(feature.pos, allele);
            ++f;
            nextFeature();
        } else {
            apply(singleFeatures[s].pos, singleFeatures[s].alleles[0].allele);
            ++s;
        }
    }
    // The reference after the last allele. When no allele was applied, this copies the whole
    // region as a single match run.
    if (regionEnd > b) {
        bases.append(refBases + (b - regionStart), regionEnd - b);
        appendElement(cigar, kCigarMatch, regionEnd - b);
    }

    auto h = std::make_unique<Haplotype>();
    h->bases = copyBases(bases.data(), bases.size());
    h->ownsBases = true;
    h->length = bases.size();
    h->isRef = isRef;
    h->cigar = std::move(cigar);
    if (alignHaplotypes) {
        // A haplotype the padded alignment cannot place keeps its built CIGAR.
        Cigar aligned;
        if (alignToReferencePadded(refBases, int32_t(regionEnd - regionStart), h->bases,
                                   int32_t(h->length), aligned))
            h->cigar = std::move(aligned);
    }
    return h;
}

void FeatureGraphAssembler::assemble(const Haplotype& referenceHaplotype,
                                     const std::vector<ReadClip>& clips,
                                     AssemblyResultSet& result) const {
    const FeatureGraphParams& p = *params;
    const bool trace = debugFlags & 4;
    AssemblyResultSet local;
    local.add(&referenceHaplotype);
    const Locus regionStart = Locus(referenceHaplotype.location.start);
    const Locus regionEnd = Locus(referenceHaplotype.location.stop);
    const char* refBases = referenceHaplotype.bases;
    const std::string& contig = referenceHaplotype.location.contig;

    std::vector<PositionAlleles> positions;
    std::vector<SoftClipTally> softClips;
    collectPositionAlleles(regionStart, regionEnd, clips, refBases, positions, softClips,
                           p.minBaseQual, p.extendSoftClips, p.minClipLength, p.minMapQual);
    std::vector<SoftClipExtensions> extensions;
    // Without soft-clip extension the vector stays empty; buildScaffolds gets the same flag and
    // then never indexes it.
    if (p.extendSoftClips)
        placeSoftClipAlleles(regionStart, regionEnd, refBases, softClips, positions, extensions,
                             p.softClipScoreThreshold);
    std::vector<PositionAlleles> features, singleFeatures;
    selectFeatures(positions, features, singleFeatures, p);

    if (trace) {
        if (p.extendSoftClips) {
            for (size_t i = 0; i < extensions.size(); ++i) {
                printExtensions("leading", contig, regionStart + Locus(i), extensions[i].leading);
                printExtensions("trailing", contig, regionStart + Locus(i), extensions[i].trailing);
            }
        }
        for (const PositionAlleles& f : features) printAlleleCounts("Features", contig, f);
        for (const PositionAlleles& f : singleFeatures)
            printAlleleCounts("Single Features", contig, f);
    }

    // Builds one haplotype from an allele index per feature and fills in the score and location
    // that buildFeatureHaplotype leaves open.
    auto emit = [&](const std::vector<int32_t>& alleles, double score) {
        std::unique_ptr<Haplotype> h = buildFeatureHaplotype(
            features, alleles, singleFeatures, regionStart, regionEnd, refBases, p.alignHaplotypes);
        h->score = score;
        h->location = GenomeLoc{0, int32_t(regionStart), int32_t(regionEnd), contig};
        if (trace) std::fprintf(stderr, "haplotype: %s \n", h->toString(true).c_str());
        local.add(h.get());
    };
    // No position offers a choice, so the single haplotype is the reference with the single
    // features applied.
    if (features.empty()) {
        emit({}, 0);
    } else if (features.size() == 1) {
        // One feature needs no linking: each of its alleles gives a haplotype. All score 0, so the
        // reference flag, length and bases decide their order.
        for (size_t j = 0; j < features[0].alleles.size(); ++j) emit({int32_t(j)}, 0);
    } else {
        ScaffoldCounts scaffolds;
        buildScaffolds(regionStart, regionEnd, clips, p.minBaseQual, features, extensions,
                       scaffolds, p.minScaffoldSupport, p.extendSoftClips, p.minClipLength,
                       p.minMapQual);
        if (trace)
            for (const auto& [scaffold, count] : scaffolds)
                std::fprintf(stderr, "%s(%d)\n", scaffoldText(scaffold, features).c_str(), count);
        std::vector<Colour> colours = colourScaffolds(scaffolds, features, p.maxHaplotypes);
        // Has to come before fillUndecided. An undecided entry fits any scaffold, but once filled
        // it could conflict with one, and the printed counts would change.
        if (debugFlags != 0) printColourCoverage(scaffolds, colours, features, contig);
        fillUndecided(colours, features);
        // The weight is the number of reads merged into the colour, so better supported haplotypes
        // are offered earlier.
        for (const Colour& c : colours) emit(c.alleles, c.weight);
        if (trace)
            featureGraphLogger.log(kLogInfo, "%lu features, %lu scaffolds, %lu colors",
                                   (unsigned long)features.size(), (unsigned long)scaffolds.size(),
                                   (unsigned long)colours.size());
    }

    if (trace) std::fprintf(stderr, "total haplotype: %d \n", int(local.haplotypes.size()));
    // These pointers lead into local.haplotypes, which must stay unchanged until the loop below
    // has passed them on. The stable sort keeps ties in the order they were added.
    std::vector<const Haplotype*> ordered;
    ordered.reserve(local.haplotypes.size());
    for (const auto& h : local.haplotypes) ordered.push_back(h.get());
    std::stable_sort(ordered.begin(), ordered.end(), [](const Haplotype* a, const Haplotype* b) {
        return compareHaplotypePriority(*a, *b);
    });
    for (const Haplotype* h : ordered) result.add(h);
    if (trace) {
        // Counts and lists all that result holds, including anything it held before this call.
        std::fprintf(stderr, "select %d haplotypes\n", int(result.haplotypes.size()));
        for (size_t i = 0; i < result.haplotypes.size(); ++i)
            std::fprintf(stderr, "haplotype %d : %s \n", int(i),
                         result.haplotypes[i]->toString(true).c_str());
    }
}

}  // namespace plx
