/*
 * Turns counts of forward and reverse reads into strand-bias statistics for a variant record.
 * annotate picks one of three sources: the bases of a pileup, the per-allele rows of read clips,
 * or raw counts already in the record's text. Each path sums sample tables into one table for the
 * odds ratio, which takes samples with at least one counted read, and into Fisher tables, which
 * take samples with more than two. addHeaderLines swaps the requested names between final
 * statistics and raw counts, depending on the mode.
 */
#include "algo/annotator/annotator_strandbias.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stats/fisher.h"

namespace plx {

namespace {

const AnnotationDef strandBiasTable[] = {
    {kAnnotationInfo, "FS", "1", "Float",
     "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {kAnnotationInfo, "SOR", "1", "Float",
     "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {kAnnotationInfo, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {kAnnotationInfo, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {kAnnotationInfo, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {kAnnotationFormat, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand "
     "bias\""},
    {kAnnotationFormat, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including "
     "reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

TemplateAnnotatorBuilder<StrandBiasAnnotator> strandBiasBuilder(strandBiasTable);

// Minimum log10 likelihood gap for a read to count for its best allele.
constexpr double kInformativeGap = 0.2;

int strandOf(const Read* read) {
    return (read->flag & 0x10) ? 1 : 0;
}

int tableTotal(const int t[4]) {
    return t[0] + t[1] + t[2] + t[3];
}

void addTable(int to[4], const int from[4]) {
    for (int i = 0; i < 4; ++i) to[i] += from[i];
}

// Allele 0 is REF and always active; allele j is alts[j - 1], and an ALT of length 0 is left out.
bool isActive(const AnnotationContext& ctx, size_t allele) {
    return allele == 0 || (*ctx.alts)[allele - 1].length != 0;
}

// Per-sample scratch of the clip walk, reused so that records allocate
// nothing once the largest allele count was seen.
struct ClipScratch {
    // Two cells per allele, forward then reverse: sac and asb are reset for each sample, totals
    // gathers asb over the samples.
    std::vector<int> sac, asb, totals;
};

}  // namespace

// Raising each cell by one keeps the divisors above zero, and r + 1 / r gives the same value when
// the strands are swapped. {10, 10, 10, 0} becomes {11, 11, 11, 1}: r = 1/11, the REF ratio is 1,
// the ALT ratio 1/11, and the result is ln(122) = 4.804. A caller that still needs its counts must
// pass a copy.
double strandOddsRatio(int t[4]) {
    for (int i = 0; i < 4; ++i) ++t[i];
    // Pileup tables are not scaled: the products can outgrow 32 bits.
    const int64_t a = t[0], c = t[1], d = t[2], b = t[3];
    const double r = double(a * b) / double(c * d);
    const double refRatio = double(std::min(a, c)) / double(std::max(a, c));
    const double altRatio = double(std::min(b, d)) / double(std::max(b, d));
    return std::log((r + 1 / r) * refRatio / altRatio);
}

double phredFisherScore(double p) {
    const double fs = -10 * std::log10(p);
    return fs > 0 ? fs : 0.0;
}

std::unique_ptr<Annotator::RawData> StrandBiasAnnotator::createRawData(const char* key) {
    if (std::strcmp(key, "AS_SB_TABLE") == 0) return std::make_unique<ASSumRawData<int>>(key, 2);
    return createMedianRawData(key);
}

void StrandBiasAnnotator::addHeaderLines(VCFHeader& header) {
    if (gvcf) {
        // The erase counts are added rather than joined with ||, which would stop after the first
        // hit and leave the second name in the set.
        if (infoNames.erase("FS") + infoNames.erase("SOR") != 0) formatNames.insert("SB");
        if (infoNames.erase("AS_FS") + infoNames.erase("AS_SOR") != 0)
            infoNames.insert("AS_SB_TABLE");
    } else {
        if (formatNames.erase("SB") != 0) infoNames.insert({"FS", "SOR"});
        if (infoNames.erase("AS_SB_TABLE") != 0) infoNames.insert({"AS_FS", "AS_SOR"});
    }
    Annotator::addHeaderLines(header);
}

void StrandBiasAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
    if (ctx.alleleTypeMask == 1 && ctx.pileup)
        annotatePileup(record, ctx);
    else if (ctx.clips)
        annotateClips(record, ctx);
    else
        annotateMerged(record, ctx);
}

// Takes the plain p-value; the Phred scaling happens here, so callers must not scale it first.
void StrandBiasAnnotator::writeStatistics(VCFRecord& record, double p, double sor) const {
    addInfo(record, "FS", "%.3f", phredFisherScore(p));
    addInfo(record, "SOR", "%.3f", sor);
}

void StrandBiasAnnotator::writeAlleleSpecific(VCFRecord& record, const AnnotationContext& ctx,
                                              const int* counts, size_t countSize) const {
    // Merged text can hold fewer counts than there are alleles, so an index past the end yields 0.
    auto count = [&](size_t i) { return i < countSize ? counts[i] : 0; };
    for (size_t j = 1; j < ctx.alleleCount(); ++j) {
        if (!isActive(ctx, j)) continue;
        // Allele j has its cells at 2j and 2j + 1, so ALT 2 uses 4 and 5. The tables are separate
        // because strandOddsRatio adds one to the cells it is given, which would distort the
        // Fisher test.
        int sorTable[4] = {count(0), count(1), count(2 * j), count(2 * j + 1)};
        int fsTable[4] = {count(0), count(1), count(2 * j), count(2 * j + 1)};
        const double sor = strandOddsRatio(sorTable);
        const double fs = phredFisherScore(fisherExactTest(&fisherTargetSize, fsTable));
        addInfo(record, "AS_FS", "%.3f", fs);
        addInfo(record, "AS_SOR", "%.3f", sor);
    }
}

void StrandBiasAnnotator::annotatePileup(VCFRecord& record, const AnnotationContext& ctx) const {
    int sorTable[4] = {}, fsTableA[4] = {}, fsTableB[4] = {};
    // Counts reads over the site before the quality filters, so a site whose reads all fail them
    // still gets statistics; its empty table has an SOR of ln 2 = 0.693.
    int readsSeen = 0;
    const char refBase = ctx.ref->bases[0];
    const int64_t pos = ctx.pos;
    for (size_t s = 0; s < ctx.header->samples.size(); ++s) {
        int a[4] = {}, b[4] = {};
        for (Read* read : *ctx.pileup) {
            // Relies on the pileup being sorted by start: no later read can cover pos.
            if (read->pos > pos) break;
            if (read->end <= pos || readSampleIndex(read) != int(s)) continue;
            ++readsSeen;
            // Mapping quality 255 means unavailable in SAM, so it is dropped along with 0.
            if (read->mapq < 1 || read->mapq > 254) continue;
            const int offset = readOffsetAt(read, ctx.pos, kBlockMatch);
            if (offset < 0) continue;
            const int q = read->quals()[offset];
            if (q <= 5) continue;
            const char base = read->bases()[offset];
            int row = -1;
            if (base == refBase) {
                row = 0;
            } else {
                for (const Allele& alt : *ctx.alts) {
                    if (alt.length != 0 && alt.bases[0] == base) {
                        row = 2;
                        break;
                    }
                }
            }
            if (row < 0) continue;
            const int cell = row + strandOf(read);
            ++a[cell];
            // The stricter table needs both qualities above 16: mapping quality 60 with base
            // quality 16 counts in a only, with 17 in both.
            if (std::min(int(read->mapq), q) > 16) ++b[cell];
        }
        if (tableTotal(a) > 0) addTable(sorTable, a);
        if (tableTotal(a) > 2) addTable(fsTableA, a);
        if (tableTotal(b) > 2) addTable(fsTableB, b);
    }
    if (readsSeen == 0) return;
    const double pB = fisherExactTest(&fisherTargetSize, fsTableB);
    const double pA = fisherExactTest(&fisherTargetSize, fsTableA);
    // The larger p-value is reported, so bias must show in both tables to score high: 0.001 and
    // 0.05 give FS 13.010.
    writeStatistics(record, std::max(pB, pA), strandOddsRatio(sorTable));
}

void StrandBiasAnnotator::annotateClips(VCFRecord& record, const AnnotationContext& ctx) const {
    // One buffer set per thread, so parallel calls do not share counts; assign clears the old
    // values but keeps the capacity.
    thread_local ClipScratch scratch;
    const size_t alleles = ctx.alleleCount();
    std::vector<int>& sac = scratch.sac;
    std::vector<int>& asb = scratch.asb;
    std::vector<int>& totals = scratch.totals;
    totals.assign(2 * alleles, 0);
    int sorTable[4] = {}, fsTable[4] = {};
    int clipsSeen = 0;
    const std::vector<ReadClip>& clips = *ctx.clips;
    for (size_t s = 0; s < ctx.header->samples.size(); ++s) {
        sac.assign(2 * alleles, 0);
        asb.assign(2 * alleles, 0);
        int sb[4] = {};
        for (size_t i = 0; i < clips.size(); ++i) {
            if (readSampleIndex(clips[i].read) != int(s)) continue;
            ++clipsSeen;
            const double* row = ctx.readRow(i);
            const int strand = strandOf(clips[i].read);
            double gap = 0;
            // Both picks share gap, so each count is tested right after its own pick. SAC follows
            // this one, while SB and the allele-specific tables follow the second.
            const int active = bestActiveAllele(*ctx.alts, row, gap);
            if (active >= 0 && gap > kInformativeGap) ++sac[2 * size_t(active) + size_t(strand)];
            const int best = bestAllele(*ctx.alts, row, gap);
            if (best >= 0 && gap > kInformativeGap) {
                // SB pools all ALTs while asb keeps them apart: a reverse read for allele 2 goes
                // to sb[3] and asb[5].
                ++sb[(best == 0 ? 0 : 2) + strand];
                ++asb[2 * size_t(best) + size_t(strand)];
            }
        }
        const char* sample = ctx.header->samples[s].c_str();
        if (hasFormat("SAC")) {
            for (size_t j = 0; j < alleles; ++j) {
                if (!isActive(ctx, j)) continue;
                record.appendFormatInt(sample, "SAC", sac[2 * j]);
                record.appendFormatInt(sample, "SAC", sac[2 * j + 1]);
            }
        }
        if (hasFormat("SB")) {
            for (int cell : sb) record.appendFormatInt(sample, "SB", cell);
        }
        if (tableTotal(sb) > 0) addTable(sorTable, sb);
        if (tableTotal(sb) > 2) addTable(fsTable, sb);
        int asbTotal = 0;
        for (int v : asb) asbTotal += v;
        // Each counted read adds one to both sb and asb, so totals covers the same samples as
        // fsTable.
        if (asbTotal > 2) {
            for (size_t k = 0; k < totals.size(); ++k) totals[k] += asb[k];
        }
    }
    // Requested SAC and SB values were already appended per sample, zeros included; this return
    // withholds just the INFO values.
    if (clipsSeen == 0) return;
    const double p = fisherExactTest(&fisherTargetSize, fsTable);
    const double sor = strandOddsRatio(sorTable);
    if (!gvcf && (hasInfo("AS_FS") || hasInfo("AS_SOR")))
        writeAlleleSpecific(record, ctx, totals.data(), totals.size());
    if (gvcf && hasInfo("AS_SB_TABLE")) {
        ASSumRawData<int> raw("AS_SB_TABLE", 2);
        // The REF pair goes first. An inactive ALT leaves no gap, so with ALT 1 inactive the pair
        // of ALT 2 follows directly.
        raw.values.push_back(totals[0]);
        raw.values.push_back(totals[1]);
        for (size_t j = 1; j < alleles; ++j) {
            if (!isActive(ctx, j)) continue;
            raw.values.push_back(totals[2 * j]);
            raw.values.push_back(totals[2 * j + 1]);
        }
        std::string key, value;
        if (raw.format(key, value)) addInfo(record, "AS_SB_TABLE", "%s", value.c_str());
    }
    writeStatistics(record, p, sor);
}

void StrandBiasAnnotator::annotateMerged(VCFRecord& record, const AnnotationContext& ctx) const {
    if (hasInfo("AS_FS") || hasInfo("AS_SOR")) {
        const std::vector<std::string>& raw = record.getInfo("AS_SB_TABLE");
        if (!raw.empty()) {
            ASSumRawData<int> merged("AS_SB_TABLE", 2);
            // The alleles in the text are taken to be in the record's own order, so each maps to
            // itself.
            std::vector<int> identity(ctx.alleleCount());
            for (size_t i = 0; i < identity.size(); ++i) identity[i] = int(i);
            // Malformed text contributes what could be read.
            merged.accumulate(identity, raw[0].data(), raw[0].size());
            // Old values are removed once raw counts can replace them; without raw text they stay.
            record.removeInfo("AS_FS");
            record.removeInfo("AS_SOR");
            writeAlleleSpecific(record, ctx, merged.values.data(), merged.values.size());
        }
    }
    record.removeInfo("AS_SB_TABLE");

    int sorTable[4] = {}, fsTable[4] = {};
    bool anySB = false;
    for (size_t s = 0; s < ctx.header->samples.size(); ++s) {
        const char* sample = ctx.header->samples[s].c_str();
        // A sample without likelihoods does not count towards the tables, yet its SB is removed
        // below like the others.
        const bool called =
            ctx.likelihoods && s < ctx.likelihoods->size() && !(*ctx.likelihoods)[s].gl.empty();
        const std::vector<std::string>& sb = record.getFormat(sample, "SB");
        if (called && !sb.empty()) {
            int t[4] = {};
            // Fields that fail to parse keep their 0: "3,4" gives {3, 4, 0, 0}.
            std::sscanf(sb[0].c_str(), "%d,%d,%d,%d", &t[0], &t[1], &t[2], &t[3]);
            if (tableTotal(t) > 0) addTable(sorTable, t);
            if (tableTotal(t) > 2) addTable(fsTable, t);
            anySB = true;
        }
        record.removeFormat(sample, "SB");
    }
    // With no usable SB the existing FS and SOR are kept.
    if (!anySB) return;
    record.removeInfo("FS");
    record.removeInfo("SOR");
    const double p = fisherExactTest(&fisherTargetSize, fsTable);
    writeStatistics(record, p, strandOddsRatio(sorTable));
}

}  // namespace plx
