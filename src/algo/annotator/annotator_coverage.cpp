/*
 * Computes depth, mapping quality and quality-by-depth values for a variant record from a pileup,
 * from read clips with per-allele rows, or, with neither, from the raw sums of a merged record.
 * CoverageAnnotator::annotate gathers the samples' AD first, then the reads or merged sums, and
 * last divides the quality by the depth. The steps share one local CoverageCounts, so the const
 * annotator keeps nothing between sites. AD has to come first because reads are counted only for
 * samples without an AD sum. gVCF mode writes sums of squares, which can be added across inputs,
 * where plain mode writes roots, which cannot.
 */
#include "algo/annotator/annotator_coverage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace plx {

namespace {

// The annotators receive this table as a bare pointer, so its length shows only in the closing row
// of nulls; new entries go above that row.
const AnnotationDef coverageDefinitions[] = {
    {kAnnotationInfo, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {kAnnotationInfo, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {kAnnotationInfo, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {kAnnotationInfo, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {kAnnotationInfo, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {kAnnotationInfo, "AS_RAW_MQ", "1", "String",
     "\"Allele-specific raw data for RMS mapping quality\""},
    {kAnnotationInfo, "AS_QD", "A", "Float",
     "\"Allele-specific variant Confidence/Quality by Depth\""},
    {kAnnotationFormat, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationDef mqZeroDefinitions[] = {
    {kAnnotationInfo, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

TemplateAnnotatorBuilder<CoverageAnnotator> coverageBuilder(coverageDefinitions);
TemplateAnnotatorBuilder<MQZeroAnnotator> mqZeroBuilder(mqZeroDefinitions);

constexpr int kMapqUnavailable = 255;

// Decimal, read as far as it is valid.
int parseDecimal(const std::string& text) {
    // strtol yields 0 when no digits lead, so a missing value "." counts as 0.
    return int(std::strtol(text.c_str(), nullptr, 10));
}

// Calls f(read) for every pileup read whose window, narrowed to its fragment,
// holds the site.
template <class F>
void forEachPileupReadAt(const AnnotationContext& ctx, F&& f) {
    for (Read* read : *ctx.pileup) {
        // Leaving the loop here is correct only while the pileup is sorted by start; in an
        // unsorted one, later reads over the site would be lost.
        if (read->pos > int64_t(ctx.pos)) break;  // sorted by start
        if (read->end <= int64_t(ctx.pos)) continue;
        // The window is half-open, [beg, end), and clampToFragment changes both ends in place. The
        // test against the site is therefore repeated below: a read can span the site and still
        // lose it once narrowed.
        Locus beg = Locus(read->pos), end = Locus(read->end);
        clampToFragment(*read, beg, end);
        if (beg <= ctx.pos && ctx.pos < end) f(read);
    }
}

// Copies are stored per allele, REF first, and their sum is the ploidy: {2, 0} is homozygous REF,
// {1, 1} is not. An empty list counts as homozygous REF, which keeps such samples out of the QD
// depth.
bool isHomozygousRef(const std::vector<int>& called) {
    int ploidy = 0;
    for (int c : called) ploidy += c;
    return called.empty() || called[0] == ploidy;
}

// Per-site counters of CoverageAnnotator::annotate.
struct CoverageCounts {
    // Per sample: AD sum (>= 0), or -1 - k for k reads counted; -1 unknown.
    std::vector<int> depth;
    // Indexed by written allele: REF at 0, then the ALTs of nonzero length. alleleSumOfSquares has
    // a slot for zero-length ALTs too, so the two indexes drift apart after the first such ALT.
    std::vector<int> adTotals;             // per written AD value
    std::vector<int> informativeADTotals;  // samples with >= 2 non-REF reads
    int qdDepth = 0;
    int readCount = 0;
    int usableCount = 0;  // mapping quality known (not 255)
    int64_t sumOfSquares = 0;
    std::vector<int64_t> alleleSumOfSquares;  // per allele, full list
};

// Samples without genotype likelihoods count as uncalled. s must be a valid index into the
// likelihoods, which is why countReadDepth checks its range first.
bool hasCall(const AnnotationContext& ctx, size_t s) {
    return !(*ctx.likelihoods)[s].gl.empty();
}

// A read of a called non-hom-REF sample whose depth comes from reads.
void countReadDepth(const AnnotationContext& ctx, const Read* read, CoverageCounts& counts) {
    int s = readSampleIndex(read);
    if (s < 0 || size_t(s) >= counts.depth.size() || !hasCall(ctx, size_t(s))) return;
    // Only negative entries are counted down, so an AD sum is never touched. Three reads take an
    // unknown depth from -1 to -4, which annotate decodes as -1 - (-4) = 3.
    if (!isHomozygousRef(ctx.calledGenotypes[size_t(s)]) && counts.depth[size_t(s)] < 0)
        --counts.depth[size_t(s)];
}

void addToTotals(std::vector<int>& totals, const std::vector<int>& ad) {
    // The first sample fixes the number of alleles; a later AD list that is longer or shorter is
    // added only over the shared part.
    if (totals.empty()) totals.assign(ad.size(), 0);
    for (size_t i = 0; i < ad.size() && i < totals.size(); ++i) totals[i] += ad[i];
}

// Average length of the called ALT copies in units of 3 bases, at least 1:
// long indels spread their evidence over more reads than a SNP.
double qdLengthFactor(const AnnotationContext& ctx) {
    const std::vector<Allele>& alts = *ctx.alts;
    const Allele& ref = *ctx.ref;
    double weightedLength = 0;
    int64_t copies = 0;
    for (size_t j = 0; j < alts.size(); ++j) {
        const Allele& alt = alts[j];
        if (alt.length == 0) continue;
        int64_t n = 0;
        for (size_t s = 0; s < ctx.calledGenotypes.size(); ++s)
            if (hasCall(ctx, s) && ctx.calledGenotypes[s].size() > j + 1)
                n += ctx.calledGenotypes[s][j + 1];
        // An indel weighs its length difference. Alleles of equal length weigh their number of
        // mismatching bases, so a SNP weighs 1.
        int length = std::abs(ref.length - alt.length);
        if (length == 0)
            for (int32_t i = 0; i < ref.length; ++i) length += ref.bases[i] != alt.bases[i];
        // Each ALT is weighted by its called copies. A 12-base insertion with two copies and a SNP
        // with one give (24 + 1) / 3 = 8.33 bases on average, hence a factor of 2.78; a lone SNP
        // gives 0.33, raised to 1.
        weightedLength += double(length) * double(n);
        copies += n;
    }
    // Without a called ALT copy there is no average to take, and the depth stays unscaled.
    if (copies == 0) return 1;
    return std::max(1.0, weightedLength / double(copies) / 3);
}

// MQ and AS_MQ, or in gVCF mode their raw sums. mqDepth divides the sum of
// squares; negative: MQ is not computed.
void writeMappingQuality(const Annotator& an, VCFRecord& record, const AnnotationContext& ctx,
                         const CoverageCounts& counts, int64_t mqDepth) {
    const std::vector<Allele>& alts = *ctx.alts;
    // The raw forms are undivided sums, so mqDepth is not used in this mode.
    if (an.gvcf) {
        an.addInfoFloat(record, "RAW_MQ", double(counts.sumOfSquares));
        if (!an.hasInfo("AS_RAW_MQ")) return;
        ASSumRawData<double> raw("AS_RAW_MQ", 1);
        // The REF sum leads the list, followed by the ALTs of nonzero length in record order.
        raw.values.push_back(double(counts.alleleSumOfSquares[0]));
        for (size_t j = 0; j < alts.size(); ++j)
            if (alts[j].length != 0) raw.values.push_back(double(counts.alleleSumOfSquares[j + 1]));
        std::string key, value;
        if (raw.format(key, value)) an.addInfo(record, "AS_RAW_MQ", "%s", value.c_str());
        return;
    }
    // Two reads of mapping quality 60 and 0 give sqrt(3600 / 2) = 42.43. A depth of zero writes 0
    // and avoids the division.
    if (mqDepth >= 0)
        an.addInfoFloat(record, "MQ",
                        mqDepth ? std::sqrt(double(counts.sumOfSquares) / double(mqDepth)) : 0.0);
    // Without any AD there is no per-allele depth to divide by, so AS_MQ is left out altogether.
    if (counts.adTotals.empty()) return;
    size_t k = 0;
    for (size_t j = 0; j < alts.size(); ++j) {
        if (alts[j].length == 0) continue;
        // k follows the written alleles and j the full list. If the second of three ALTs has
        // length zero, the third reads adTotals[2] but alleleSumOfSquares[3].
        ++k;
        int total = k < counts.adTotals.size() ? counts.adTotals[k] : 0;
        an.addInfoFloat(record, "AS_MQ",
                        total ? std::sqrt(double(counts.alleleSumOfSquares[j + 1]) / total) : 0.0);
    }
}

// A merged record of joint genotyping: the sums come back from the raw
// values, and the depth of hom-REF samples, which the inputs' reference
// blocks counted at their minimum, is taken out of the total. Returns the
// total depth, -1 when MQ is not to be recomputed.
int64_t readMergedSums(const Annotator& an, VCFRecord& record, const AnnotationContext& ctx,
                       CoverageCounts& counts) {
    const std::vector<std::string>& samples = ctx.header->samples;
    int64_t totalDepth = -1;
    {
        const std::vector<std::string>& dp = record.getInfo("DP");
        const std::vector<std::string>& rawMq = record.getInfo("RAW_MQ");
        // An MQ already in the record, or a missing DP or RAW_MQ, leaves the total at -1, and the
        // caller then writes no MQ.
        if (record.getInfo("MQ").empty() && !dp.empty() && !rawMq.empty()) {
            totalDepth = parseDecimal(dp[0]);
            counts.sumOfSquares = int64_t(std::strtod(rawMq[0].c_str(), nullptr));
        }
    }
    // Removed only now, after its value has been parsed; the raw form does not stay in the joint
    // record.
    record.removeInfo("RAW_MQ");

    const std::vector<std::string>& asRawMq = record.getInfo("AS_RAW_MQ");
    if (an.hasInfo("AS_MQ") && !asRawMq.empty()) {
        const size_t nAlleles = counts.alleleSumOfSquares.size();
        // The identity map keeps each value at its own allele index while the text is accumulated.
        std::vector<int> identity(nAlleles);
        for (size_t i = 0; i < nAlleles; ++i) identity[i] = int(i);
        ASSumRawData<double> sums("AS_RAW_MQ", 1);
        sums.accumulate(identity, asRawMq[0].data(), asRawMq[0].size());
        for (size_t i = 0; i < nAlleles && i < sums.values.size(); ++i)
            counts.alleleSumOfSquares[i] = std::llround(sums.values[i]);
    }
    record.removeInfo("AS_RAW_MQ");

    for (size_t s = 0; s < samples.size(); ++s) {
        const char* name = samples[s].c_str();
        if (!hasCall(ctx, s)) continue;
        if (isHomozygousRef(ctx.calledGenotypes[s]) && totalDepth >= 0) {
            // With DP 100 and two homozygous REF samples of MIN_DP 30 and 20, a depth of 50
            // remains; a RAW_MQ of 180000 then gives an MQ of sqrt(3600) = 60.
            const std::vector<std::string>& minDp = record.getFormat(name, "MIN_DP");
            if (!minDp.empty()) totalDepth -= parseDecimal(minDp[0]);
        } else if (counts.depth[s] < 0) {
            const std::vector<std::string>& dp = record.getFormat(name, "DP");
            // Uses the same encoding as counted reads: a DP of 12 moves -1 to -13, which annotate
            // reads back as 12.
            if (!dp.empty()) counts.depth[s] -= parseDecimal(dp[0]);
        }
    }
    // MIN_DP has to outlive the loop above, which still reads it, and is then dropped for every
    // sample.
    for (const std::string& name : samples) record.removeFormat(name.c_str(), "MIN_DP");
    return totalDepth;
}

}  // namespace

// Chooses how a value is combined across inputs: DP and RAW_MQ are summed and AS_RAW_MQ is summed
// per allele. QD and AS_QD have no raw form because annotate derives them again from the joint
// quality and depth. The remaining keys take a median.
std::unique_ptr<Annotator::RawData> CoverageAnnotator::createRawData(const char* key) {
    if (!std::strcmp(key, "DP") || !std::strcmp(key, "RAW_MQ"))
        return std::make_unique<SumRawData>(key);
    if (!std::strcmp(key, "AS_RAW_MQ")) return std::make_unique<ASSumRawData<double>>(key, 1);
    if (!std::strcmp(key, "QD") || !std::strcmp(key, "AS_QD")) return nullptr;
    return std::make_unique<MedianRawData>(key);
}

void CoverageAnnotator::addHeaderLines(VCFHeader& header) {
    auto replace = [this](const char* from, const char* to) {
        // A name is swapped only if it was requested, so no statistic appears unasked.
        if (infoNames.erase(from)) infoNames.insert(to);
    };
    if (gvcf) {
        if (infoNames.count("DP")) formatNames.insert("MIN_DP");
        replace("MQ", "RAW_MQ");
        replace("AS_MQ", "AS_RAW_MQ");
    } else {
        if (formatNames.erase("MIN_DP")) infoNames.insert("QD");
        replace("RAW_MQ", "MQ");
        replace("AS_RAW_MQ", "AS_MQ");
    }
    // The base class runs last so that it sees the names as swapped.
    Annotator::addHeaderLines(header);
}

void CoverageAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
    const std::vector<std::string>& samples = ctx.header->samples;
    const std::vector<Allele>& alts = *ctx.alts;
    const size_t nAlleles = alts.size() + 1;

    CoverageCounts counts;
    // -1 marks every depth as unknown until AD, counted reads or a merged DP replaces it.
    counts.depth.assign(samples.size(), -1);
    counts.alleleSumOfSquares.assign(nAlleles, 0);

    // AD of the called samples; only samples with two or more non-REF reads
    // count towards QD's depth, so that one stray read does not dilute it.
    std::vector<int> ad;
    for (size_t s = 0; s < samples.size(); ++s) {
        if (!hasCall(ctx, s)) continue;
        const std::vector<std::string>& adText = record.getFormat(samples[s].c_str(), "AD");
        if (adText.empty()) continue;
        ad.clear();
        int sum = 0;
        for (const std::string& v : adText) {
            ad.push_back(parseDecimal(v));
            sum += ad.back();
        }
        addToTotals(counts.adTotals, ad);
        // adTotals above takes in homozygous REF samples, whereas the depth behind QD does not.
        if (isHomozygousRef(ctx.calledGenotypes[s])) continue;
        counts.depth[s] = sum;
        // AD 20,1 has one non-REF read and is passed over; AD 20,2 adds 22 to the QD depth.
        if (sum - ad[0] > 1) {
            addToTotals(counts.informativeADTotals, ad);
            counts.qdDepth += sum;
        }
    }
    if (!gvcf && !counts.informativeADTotals.empty() && ctx.alleleCounts) {
        const AlleleCountResult& ac = *ctx.alleleCounts;
        const std::vector<int>& totals = counts.informativeADTotals;
        size_t k = 0;
        for (size_t j = 0; j < alts.size(); ++j) {
            if (alts[j].length == 0) continue;
            ++k;
            if (k >= totals.size()) break;
            // With fewer than two per-allele values, the site-wide log10PosteriorAC0 serves for
            // the ALT; an index past the end of the list gives NaN.
            double absent = ac.log10PAlleleAbsent.size() < 2   ? ac.log10PosteriorAC0
                            : j < ac.log10PAlleleAbsent.size() ? ac.log10PAlleleAbsent[j]
                                                               : std::nan("");
            // A zero denominator prints as an infinity or NaN.
            addInfo(record, "AS_QD", "%.2f", -10 * absent / double(totals[0] + totals[k]));
        }
    }

    auto countMapq = [&counts](const Read* read) {
        // Such a read still counts towards DP, but neither its square nor its count enters MQ.
        if (read->mapq == kMapqUnavailable) return false;
        ++counts.usableCount;
        counts.sumOfSquares += int64_t(read->mapq) * read->mapq;
        return true;
    };
    if (ctx.pileup) {
        forEachPileupReadAt(ctx, [&](const Read* read) {
            countMapq(read);
            ++counts.readCount;
            countReadDepth(ctx, read, counts);
        });
        // Ends before DP, MQ and QD are written; an AS_QD from above stays in the record.
        if (counts.readCount == 0) return;
        addInfoInt(record, "DP", counts.readCount);
        writeMappingQuality(*this, record, ctx, counts, counts.usableCount);
    } else if (ctx.clips) {
        const std::vector<ReadClip>& clips = *ctx.clips;
        for (size_t i = 0; i < clips.size(); ++i) {
            const double* row = ctx.readRow(i);
            if (!isInformativeRow(row)) continue;
            const Read* read = clips[i].read;
            if (countMapq(read)) {
                double gap = 0;
                int a = bestAllele(alts, row, gap);
                // A read whose best allele leads by 0.2 or less is credited to no allele, though
                // it still counts in DP and MQ.
                if (a >= 0 && gap > 0.2)
                    counts.alleleSumOfSquares[size_t(a)] += int64_t(read->mapq) * read->mapq;
            }
            ++counts.readCount;
            countReadDepth(ctx, read, counts);
        }
        addInfoInt(record, "DP", counts.readCount);
        writeMappingQuality(*this, record, ctx, counts, counts.usableCount);
    } else {
        // The merged DP stays as it is.
        int64_t totalDepth = readMergedSums(*this, record, ctx, counts);
        writeMappingQuality(*this, record, ctx, counts, totalDepth);
    }

    // Used when no sample had two non-REF reads. Depths of both encodings are added: 12 from AD
    // and -4 from reads make 12 + 3 = 15.
    if (counts.qdDepth == 0)
        for (int d : counts.depth) counts.qdDepth += d >= 0 ? d : -1 - d;
    if (counts.qdDepth > 0 && ctx.alleleTypeMask != 0) {
        double factor = 1;
        // Pure SNP sites and sites lacking either the pileup or the clips keep a factor of 1.
        if (ctx.pileup && ctx.clips && ctx.alleleTypeMask != kAlleleSNP)
            factor = qdLengthFactor(ctx);
        addInfoFloat(record, "QD", ctx.qual / (counts.qdDepth * factor));
    }
}

void MQZeroAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
    int reads = 0, zero = 0;
    if (ctx.alleleTypeMask <= kAlleleSNP && ctx.pileup) {
        forEachPileupReadAt(ctx, [&](const Read* read) {
            ++reads;
            zero += read->mapq == 0;
        });
    } else if (ctx.clips) {
        const std::vector<ReadClip>& clips = *ctx.clips;
        for (size_t i = 0; i < clips.size(); ++i) {
            if (!isInformativeRow(ctx.readRow(i))) continue;
            ++reads;
            zero += clips[i].read->mapq == 0;
        }
    }
    // MQ0 is written as 0 when reads were seen and none had quality 0, and is left out when no
    // read was seen.
    if (reads > 0) addInfoInt(record, "MQ0", zero);
}

std::unique_ptr<Annotator::RawData> MQZeroAnnotator::createRawData(const char* key) {
    return std::make_unique<SumRawData>(key);
}

}  // namespace plx
