// The tumor/normal annotators only name their keys, so that the caller can
// request them and their header lines are written; the engine fills the
// values.
#include "algo/zavuzevuredo/tnannotators.h"

#include <algorithm>
#include <cmath>

#include "algo/annotator/annotator_ranksum.h"
#include "algo/vcall/annotator.h"
#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

// Each table here ends with an all-null row, and the builders below are given the array without a
// count, so new rows go above that last one. The descriptions carry their own double quotes inside
// the string.
const AnnotationDef kPositionInReadDefs[] = {
    {kAnnotationInfo, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {kAnnotationInfo, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {kAnnotationInfo, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the "
     "tumor read and the variant\""},
    {kAnnotationInfo, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the "
     "right end of the tumor read\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The keys are repeated as string literals in addOxoGReadCounts, so a key renamed here must be
// renamed there too.
const AnnotationDef kOxoGReadCountsDefs[] = {
    {kAnnotationFormat, "ALT_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {kAnnotationFormat, "ALT_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {kAnnotationFormat, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {kAnnotationFormat, "REF_F1R2", "1", "Integer",
     "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {kAnnotationFormat, "REF_F2R1", "1", "Integer",
     "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// addPerSampleRankSums writes these keys from its own literals. It may leave out any of them for a
// sample, so a declared key is not a promise of a value.
const AnnotationDef kRankSumPerSampleDefs[] = {
    {kAnnotationFormat, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {kAnnotationFormat, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per "
     "sample\""},
    {kAnnotationFormat, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {kAnnotationFormat, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {kAnnotationFormat, "ReadPosEndDistPS", "1", "Float",
     "\"Mean distance from either end of read per sample\""},
    {kAnnotationFormat, "NBQPS", "1", "Float",
     "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The count is "." because the number of values follows the number of alleles in the record.
const AnnotationDef kBaseQualSumPerAlleleDefs[] = {
    {kAnnotationFormat, "QSS", ".", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDef kTandemRepeatDefs[] = {
    {kAnnotationInfo, "RPA", ".", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {kAnnotationInfo, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {kAnnotationInfo, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The engine writes these keys; annotating adds nothing.
class EngineFilledAnnotator : public Annotator {
  public:
    using Annotator::Annotator;
    void annotate(VCFRecord&, const AnnotationContext&) const override {}
    // Being static, this is inherited by name rather than overridden, so the five classes below
    // share it and differ only in type.
    static std::unique_ptr<Annotator::RawData> createRawData(const char* key) {
        return createMedianRawData(key);
    }
};
class PositionInReadAnnotator : public EngineFilledAnnotator {
    using EngineFilledAnnotator::EngineFilledAnnotator;
};
class OxoGReadCountsAnnotator : public EngineFilledAnnotator {
    using EngineFilledAnnotator::EngineFilledAnnotator;
};
class RankSumPerSampleAnnotator : public EngineFilledAnnotator {
    using EngineFilledAnnotator::EngineFilledAnnotator;
};
class BaseQualSumPerAlleleAnnotator : public EngineFilledAnnotator {
    using EngineFilledAnnotator::EngineFilledAnnotator;
};
class TandemRepeatAnnotator : public EngineFilledAnnotator {
    using EngineFilledAnnotator::EngineFilledAnnotator;
};

// The tables are defined above in the same source file, so they are initialized before these
// objects take them.
TemplateAnnotatorBuilder<PositionInReadAnnotator> positionInReadBuilder(kPositionInReadDefs);
TemplateAnnotatorBuilder<OxoGReadCountsAnnotator> oxoGReadCountsBuilder(kOxoGReadCountsDefs);
TemplateAnnotatorBuilder<RankSumPerSampleAnnotator> rankSumPerSampleBuilder(kRankSumPerSampleDefs);
TemplateAnnotatorBuilder<BaseQualSumPerAlleleAnnotator> baseQualSumBuilder(kBaseQualSumPerAlleleDefs);
TemplateAnnotatorBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(kTandemRepeatDefs);

// A read's status bit: it covers the event being annotated.
constexpr int kCoversEvent = 0x80;
// The best allele must beat the second by more than this.
constexpr double kMinGap = 0.2;

}  // namespace

// Finds the indices of the highest and second highest values in one pass. A value must win by more
// than the tolerance, so near ties keep the lower index, which favours the reference in column 0.
// For {-5, -1, -3} the result is {1, 2}. A missing place is -1: one value gives {0, -1}, an empty
// row {-1, -1}.
std::pair<int, int> bestTwoAlleles(const double* row, int n) {
    constexpr double kTolerance = 1e-6;
    int best = -1, second = -1;
    for (int i = 0; i < n; ++i) {
        if (best == -1 || row[i] > row[best] + kTolerance) {
            // The old best becomes the runner-up and must be saved before it is overwritten.
            second = best;
            best = i;
        } else if (second == -1 || row[i] > row[second] + kTolerance) {
            second = i;
        }
    }
    return {best, second};
}

// Counts one sample's confidently assigned paired reads by allele and pair orientation, then
// derives FOXOG. Entry i of clips and of readFlags and row i of likelihoods describe the same
// read. A row holds altCount + 1 values, the reference first, and altIndex counts from zero among
// the alternates.
void addOxoGReadCounts(VCFRecord& record, const std::vector<ReadClip>& clips,
                       const std::vector<int>& readFlags, const std::vector<double>& likelihoods,
                       int altCount, int altIndex, int sampleIndex, const std::string& sampleName,
                       bool anyMapq) {
    const char* sample = sampleName.c_str();
    int refF1R2 = 0, refF2R1 = 0, altF1R2 = 0, altF2R1 = 0;
    const size_t stride = size_t(altCount) + 1;
    for (size_t i = 0; i < clips.size(); ++i) {
        const double* row = likelihoods.data() + i * stride;
        const Read& read = *clips[i].read;
        // Comparisons with NaN are false, so a NaN in column 0 would leave the reference standing
        // as best whatever the other values are.
        if (std::isnan(row[0]) || !(readFlags[i] & kCoversEvent)) continue;
        if (!read.readGroup || read.readGroup->sampleIndex != sampleIndex) continue;
        // In SAM, 255 means the mapping quality is unavailable, so it is dropped along with 0
        // unless the caller accepts any quality.
        if (!anyMapq && (read.mapq == 0 || read.mapq == 255)) continue;
        // Orientation has meaning only for paired reads.
        if (!(read.flag & 0x1)) continue;
        const auto [best, second] = bestTwoAlleles(row, int(stride));
        // Without a runner-up there is no gap to judge, so the read is skipped. The negated
        // comparison also rejects a NaN gap.
        if (second < 0 || !(row[best] - row[second] > kMinGap)) continue;
        // True when exactly one of "reverse strand" (0x10) and "first in pair" (0x40) is set.
        // Flags 99 and 147, the two mates of one pair, both give F1R2, while 83 and 163 both give
        // F2R1.
        const bool f1r2 = ((read.flag & 0x10) != 0) != ((read.flag & 0x40) != 0);
        // A read whose best allele is some other alternate counts for neither side.
        if (best == 0) {
            ++(f1r2 ? refF1R2 : refF2R1);
        } else if (best == altIndex + 1) {
            ++(f1r2 ? altF1R2 : altF2R1);
        }
    }
    record.appendFormat(sample, "ALT_F1R2", "%d", altF1R2);
    record.appendFormat(sample, "ALT_F2R1", "%d", altF2R1);
    record.appendFormat(sample, "REF_F1R2", "%d", refF1R2);
    record.appendFormat(sample, "REF_F2R1", "%d", refF2R1);
    const int alt = altF1R2 + altF2R1;
    const bool substitution = record.ref.length == 1 && !record.alts.empty() &&
                              record.alts[0].length + record.alts[0].tail == 1;
    // The test on alt also guards the division below.
    if (alt > 0 && substitution) {
        const char ref = record.ref.bases[0];
        // The reference base picks which orientation is the numerator. With 3 F1R2 and 1 F2R1
        // alternate reads, reference C gives 0.250 and reference G gives 0.750.
        const int oxo = (ref == 'A' || ref == 'C') ? altF2R1 : altF1R2;
        record.appendFormat(sample, "FOXOG", "%.3f", double(oxo) / double(alt));
    } else {
        // A dot is the VCF missing value, so the key is present either way.
        record.appendFormat(sample, "FOXOG", ".");
    }
}

// Sorts one sample's reads into reference (0) and alternate (1) groups, collects four measures for
// each and writes their rank sums and two means. The inputs are laid out as in addOxoGReadCounts,
// but unpaired reads are accepted here.
void addPerSampleRankSums(VCFRecord& record, const std::vector<ReadClip>& clips,
                          const std::vector<int>& readFlags, const std::vector<double>& likelihoods,
                          int altCount, int altIndex, int sampleIndex, const std::string& sampleName,
                          bool anyMapq) {
    // Per-thread scratch: called for every sample of every record.
    thread_local std::vector<int> baseQual[2], clipping[2], mapQual[2], readPos[2];
    // The lists outlive the call, so values from the previous sample would leak in without this.
    // Clearing keeps their capacity.
    for (int g = 0; g < 2; ++g) {
        baseQual[g].clear();
        clipping[g].clear();
        mapQual[g].clear();
        readPos[g].clear();
    }
    int64_t endDistanceSum = 0, neighbourSum = 0;
    int readCount = 0, neighbourCount = 0;
    const int32_t start = int32_t(record.pos);
    const size_t stride = size_t(altCount) + 1;
    for (size_t i = 0; i < clips.size(); ++i) {
        const double* row = likelihoods.data() + i * stride;
        const ReadClip& clip = clips[i];
        Read& read = *clip.read;
        if (std::isnan(row[0]) || !(readFlags[i] & kCoversEvent)) continue;
        if (!read.readGroup || read.readGroup->sampleIndex != sampleIndex) continue;
        if (!anyMapq && (read.mapq == 0 || read.mapq == 255)) continue;
        const auto [best, second] = bestTwoAlleles(row, int(stride));
        // Unlike in addOxoGReadCounts, a read with no runner-up is kept: with a single allele
        // there is nothing to confuse it with.
        if (best < 0 || (second >= 0 && !(row[best] - row[second] > kMinGap))) continue;
        if (best != 0 && best != altIndex + 1) continue;
        const int g = best == 0 ? 0 : 1;
        // Counts the read bases outside qbeg to qend: length 150 with 5 and 140 gives 15. It is
        // pushed before the position is looked up, so this list can be longer than the other
        // three.
        clipping[g].push_back(read.length - (clip.qend - clip.qbeg));

        // The bases past a short fragment's mate are adapter, not genome.
        Locus from = Locus(read.pos), to = Locus(read.end);
        clampToFragment(read, from, to);
        AlignmentBlockIter it;
        // Matches and deletions are the blocks that span reference positions, so one of them must
        // hold the start.
        read.beginBlocks(it, from, to, kBlockMatch | kBlockDeletion);
        int32_t offset = -1;
        while (read.nextBlock(it)) {
            if (start < it.refBegin || start >= it.refEnd) continue;
            // A deletion has no base at the start, so the base just before it stands in. A match
            // block beginning at reference 1000 and query 20 maps start 1007 to offset 27.
            offset = it.type == kBlockDeletion ? it.queryBegin - 1
                                                : it.queryBegin + (start - it.refBegin);
            break;
        }
        // Catches both a start that no block covered and a deletion with no base before it.
        if (offset < 0 || offset >= read.length) continue;
        const uint8_t* quals = read.quals();
        baseQual[g].push_back(quals[offset]);
        mapQual[g].push_back(read.mapq);
        // Distance to the nearer end: in a read of 100 bases, offset 30 gives 30 and offset 80
        // gives 19.
        const int32_t distance = offset < read.length / 2 ? offset : read.length - 1 - offset;
        readPos[g].push_back(distance);
        endDistanceSum += distance;
        ++readCount;
        if (g == 1) {
            // The window is the base itself and up to five on each side, cut at the read ends:
            // offset 2 in a long read covers 0 to 7, eight bases. The count must use the same
            // bounds as the loop. Alternate reads alone contribute.
            const int32_t last = std::min(read.length - 1, offset + 5);
            for (int32_t k = std::max(0, offset - 5); k <= last; ++k) neighbourSum += quals[k];
            neighbourCount += last - std::max(0, offset - 5) + 1;
        }
    }
    const char* sample = sampleName.c_str();
    // ALT ranked against REF, the continuity correction towards REF.
    const int direction = -1;
    const std::pair<const char*, std::vector<int>*> sums[] = {
        {"BaseQRankSumPS", baseQual}, {"ClippingRankSumPS", clipping},
        {"MQRankSumPS", mapQual}, {"ReadPosRankSumPS", readPos}};
    for (const auto& [key, lists] : sums) {
        const double z = rankSumZ(&direction, lists[1], lists[0]);
        // When the statistic is NaN the key is left out, not written as missing.
        if (!std::isnan(z)) record.appendFormat(sample, key, "%.3f", z);
    }
    if (readCount != 0) {
        record.appendFormat(sample, "ReadPosEndDistPS", "%.3f", double(endDistanceSum) / readCount);
    }
    // The mean is taken over bases, so a read with a truncated window weighs less.
    if (neighbourCount != 0) {
        record.appendFormat(sample, "NBQPS", "%.3f", double(neighbourSum) / neighbourCount);
    }
}

// Returns the length of the shortest unit whose whole copies make up s, or n if there is none. For
// "ATATAT" length 1 fails at once and length 2 matches throughout, giving 2. An empty string gives
// 0.
int shortestRepeatUnit(const char* s, int n) {
    for (int i = 1; i <= n / 2; ++i) {
        // A unit must fit a whole number of times: "ATATA" matches itself shifted by 2, yet gives
        // 5.
        if (n % i != 0) continue;
        int k = 0;
        while (k < n - i && s[k] == s[k + i]) ++k;
        if (k == n - i) return i;
    }
    return n;
}

}  // namespace plx
