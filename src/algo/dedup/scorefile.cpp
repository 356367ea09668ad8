/*
 * Writes the score lines of one step's reads and parses such lines back. writeScoreInfo makes a
 * candidate of every read, sorts the candidates by duplicate key so that equal keys become
 * neighbours, then selects and prints in that order. parseScoreLine checks where the line ends and
 * passes its INFO column to parseScoreInfo. Writer and parser must agree on the field order, with
 * the name last because it may itself contain the separator.
 */
#include "algo/dedup/scorefile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/algo.h"
#include "base/errorformat.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

constexpr uint32_t kExcludeAll = 0x900;    // secondary, supplementary
constexpr uint32_t kExcludePairs = 0x90C;  // also unmapped, mate unmapped
constexpr int32_t kMinScoredQuality = 15;

const char* headerContigName(const MergedBamHeader* header, int32_t tid) {
    // The sign is tested before the cast, which would turn -1 into a huge index. The name returned
    // below belongs to the header.
    if (!header || tid < 0 || size_t(tid) >= header->contigs.size()) return nullptr;
    return header->contigs[size_t(tid)].name.c_str();
}

// The ordinal is left out: it only orders reads that share a key.
bool sameKey(const ScoreCandidate& a, const ScoreCandidate& b) {
    return a.unclippedPos == b.unclippedPos && a.mateContig == b.mateContig &&
           a.orientation == b.orientation;
}

[[noreturn]] void formatChanged() {
    throwUntranslated<std::runtime_error>(
        "Zorar: score_info format changed. Please rerun algo LocusCollector.");
}

[[noreturn]] void corrupted() {
    throwUntranslated<std::runtime_error>(
        "Zorar: score info file is in incorrect format or corrupted");
}

// A whole base-10 int32 in [begin, end); false for anything else.
bool parseField(const char* begin, const char* end, int32_t* out) {
    const char* p = begin;
    if (p < end && (*p == '-' || *p == '+')) ++p;
    // Rejects an empty field and a lone sign.
    if (p == end) return false;
    int64_t value = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        // Lets 2147483648 through so that "-2147483648" can be read; the check after the sign is
        // applied rejects the positive one. Stopping here also keeps value far from overflowing 64
        // bits.
        if (value > int64_t(INT32_MAX) + 1) return false;
    }
    if (*begin == '-') value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    *out = int32_t(value);
    return true;
}

}  // namespace

const char* contigName(const MergedBamHeader* header, const Read* read) {
    if (auto* bamRead = dynamic_cast<const BAMRead*>(read)) return bamRead->getContigName();
    return headerContigName(header, read->tid);
}

const char* mateContigName(const MergedBamHeader* header, const Read* read) {
    if (auto* bamRead = dynamic_cast<const BAMRead*>(read)) return bamRead->getMateContigName();
    return headerContigName(header, read->mateTid);
}

// Qualities 10, 15 and 30 give 45; a read of length 0 gives 0.
int32_t readScore(Read* read) {
    const uint8_t* quals = read->quals();
    int32_t score = 0;
    for (int32_t i = 0; i < read->length; ++i) {
        if (quals[i] >= kMinScoredQuality) score += quals[i];
    }
    return score;
}

// Reverse with end 200 and 5 bases clipped: 199 + 5 = 204. Forward at 100 with 3 clipped: 97.
// Forward at 2 with 5 clipped wraps to 4294967293. Without clip both counts stay 0.
uint32_t unclippedFivePrime(Read* read, bool clip) {
    int leading = 0, trailing = 0;
    if (clip) read->countSoftClips(leading, trailing, 0);
    if (read->flag & 0x10) return uint32_t(read->end - 1) + uint32_t(trailing);
    return uint32_t(read->pos) - uint32_t(leading);
}

void writeScoreInfo(const AlgoContext& context, uint32_t low, uint32_t high,
                    const std::list<Read*>& reads, const ScoreInfoParams& params, FILE* out,
                    int32_t includeAll, std::vector<ScoreCandidate>* scratch) {
    std::vector<ScoreCandidate> own;
    // A caller's scratch keeps its capacity between steps; its old contents are cleared, and the
    // read pointers left in it are only good while those reads live.
    std::vector<ScoreCandidate>& candidates = scratch ? *scratch : own;
    candidates.clear();
    const MergedBamHeader* header = context.reads ? context.reads->mergedHeader : nullptr;
    int32_t ordinal = 0;
    // No read is filtered yet: one that gets no line itself can still be the neighbour that earns
    // another its line, and ordinals count places in the full list.
    for (Read* read : reads) {
        const char* mateName = mateContigName(header, read);
        const int32_t mateContig = header ? header->getContigIndex(mateName) : -1;
        const int32_t orientation = ((read->flag & 0x10) ? 1 : 0) + ((read->flag & 0x20) ? 2 : 0);
        candidates.push_back({read, unclippedFivePrime(read, true), mateContig, orientation, ++ordinal});
    }
    // Equal keys end up adjacent, which the neighbour test below relies on. The ordinal makes the
    // order total, so the output does not depend on how std::sort treats ties.
    std::sort(candidates.begin(), candidates.end(), [](const ScoreCandidate& a, const ScoreCandidate& b) {
        if (a.unclippedPos != b.unclippedPos) return a.unclippedPos < b.unclippedPos;
        if (a.orientation != b.orientation) return a.orientation < b.orientation;
        if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
        return a.ordinal < b.ordinal;
    });

    const uint32_t exclude = includeAll ? kExcludeAll : kExcludePairs;
    const bool reduce = !includeAll && params.scoreInfoReduce != 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const ScoreCandidate& c = candidates[i];
        Read* read = c.read;
        if (read->flagWord() & exclude) continue;
        if (!(read->flag & 0x1)) continue;
        // A missing contig on either side counts as the same contig, so the distance test applies
        // to it too.
        const bool sameContig = read->tid == read->mateTid || read->tid < 0 || read->mateTid < 0;
        // Widened to 64 bits so the difference cannot overflow. With a threshold of 600, mates 599
        // apart are skipped and mates 600 apart are kept.
        if (sameContig && std::llabs(int64_t(read->pos) - read->matePos) < params.pairStartDistThr)
            continue;
        // The sign needs its own test: position -2 becomes 4294967294 and would pass below a high
        // of 4294967295.
        if (uint32_t(read->pos) < low || uint32_t(read->pos) >= high || read->pos < 0) continue;
        // A read alone at its key can never be a duplicate.
        if (reduce && !(i > 0 && sameKey(candidates[i - 1], c)) &&
            !(i + 1 < candidates.size() && sameKey(candidates[i + 1], c)))
            continue;
        const char* mateName = mateContigName(header, read);
        if (!mateName) continue;
        // matePos is 0-based and the column 1-based, hence the + 1. The unclipped position is
        // printed signed, so a wrapped 4294967293 is written as -3, which parseField accepts.
        std::fprintf(out, "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s\n", mateName,
                     uint32_t(read->matePos) + 1, int32_t(c.unclippedPos), read->end, readScore(read),
                     int32_t(read->flagWord()), c.ordinal, read->name);
    }
}

void parseScoreInfo(const char* info, ScoreInfoEntry& entry) {
    // The numbers come first and never hold a ';', so the name is whatever
    // follows the fifth one: read names may contain ';'.
    const char* fieldStart[6];
    // In "97;200;45;99;3;r;1" the scan stops at the fifth ';', leaving "r;1" as the name.
    fieldStart[0] = info;
    int separators = 0;
    for (const char* p = info; *p && separators < 5; ++p) {
        if (*p == ';') fieldStart[++separators] = p + 1;
    }
    if (separators < 4) corrupted();
    // Four numbers and a name, or five and nothing: the earlier form.
    if (separators == 4 || *fieldStart[5] == '\0') formatChanged();
    int32_t* const numbers[5] = {&entry.unclippedPos, &entry.alignEnd, &entry.score,
                                 &entry.flagWord, &entry.ordinal};
    for (int i = 0; i < 5; ++i) {
        // The next field's start minus one is the ';' itself, so it serves as the exclusive end.
        // Fields before a bad one have already been written to entry when this throws.
        if (!parseField(fieldStart[i], fieldStart[i + 1] - 1, numbers[i])) corrupted();
    }
    // Points into info without copying, so the entry must not outlive that buffer.
    entry.name = fieldStart[5];
    entry.nameLength = std::strlen(fieldStart[5]);
}

void parseScoreLine(const VCFRecordView& view, ScoreInfoEntry& entry) {
    // The writer ends every line with INFO: a TAB after it means the line
    // is not one of ours, and its name could be read wrong.
    const char* info = view.column(VCFRecordView::kInfo);
    // Passes only when the FORMAT pointer falls on the NUL that ends INFO.
    if (view.column(VCFRecordView::kFormat) != info + std::strlen(info)) corrupted();
    parseScoreInfo(info, entry);
}

}  // namespace plx
