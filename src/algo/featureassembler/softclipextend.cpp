#include "algo/featureassembler/softclipextend.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "algo/haplotype/cigar.h"
#include "algo/smithwaterman/smithwaterman.h"
#include "base/errorformat.h"

namespace plx {

namespace {

// Scores of the soft-clip alignments: a mismatch costs two matches, so a
// clip that does not continue the reference falls below the threshold.
constexpr SWParameters kSoftClipSWParameters{25, -50, -110, -6};

// A string joins the longest (then byte-wise smallest) longer string of the
// tally it is a prefix of; strings of equal length never merge.
SoftClipReads groupSoftClips(const SoftClipReads& tally) {
    SoftClipReads groups;
    for (const auto& [s, reads] : tally) {
        auto into = groups.end();
        for (auto g = groups.begin(); g != groups.end(); ++g) {
            if (g->first.size() > s.size() && g->first.compare(0, s.size(), s) == 0) {
                into = g;
                break;
            }
        }
        if (into == groups.end()) {
            groups.emplace(s, reads);
        } else {
            into->second.insert(into->second.end(), reads.begin(), reads.end());
        }
    }
    return groups;
}

// Lays the alleles of one aligned group. A leading group was aligned on
// reversed sequences from the anchor leftwards, so its CIGAR is walked from
// the last element and its clip bases from the last character; an inserted
// run joins the base before it.
void layAlleles(const std::vector<uint32_t>& cigar, const std::string& clip, bool leading,
                Locus anchor, Locus regionStart, const char* refBases, int32_t weight,
                std::vector<PositionAlleles>& positions, SoftClipExtension& ext) {
    const int64_t refLen = cigarReferenceLength(cigar);
    int64_t pos = leading ? int64_t(anchor) - refLen : int64_t(anchor);
    const int64_t n = int64_t(clip.size());
    int64_t next = 0;  // clip bases used, in read order
    auto clipBase = [&]() { return leading ? clip[size_t(n - 1 - next++)] : clip[size_t(next++)]; };
    int64_t x = -1;
    std::string cur;
    auto commit = [&] {
        if (x < 0) return;
        positions[size_t(x - int64_t(regionStart))].add(cur, weight);
        ext.alleles.push_back({int32_t(x), cur});
    };
    const size_t count = cigar.size();
    for (size_t c = 0; c < count; ++c) {
        const uint32_t e = cigar[leading ? count - 1 - c : c];
        const uint32_t op = cigarOp(e);
        const int64_t len = cigarLength(e);
        if (op == kCigarMatch || op == kCigarDel) {
            for (int64_t k = 0; k < len; ++k) {
                commit();
                cur.clear();
                x = pos;
                if (op == kCigarMatch) cur += clipBase();
                ++pos;
            }
        } else if (op == kCigarIns) {
            if (x < 0) {
                if (pos > int64_t(regionStart)) {
                    x = pos - 1;
                    cur.assign(1, refBases[x - int64_t(regionStart)]);
                } else {
                    x = pos;
                    cur.clear();
                }
            }
            for (int64_t k = 0; k < len; ++k) cur += clipBase();
        } else {
            throwUntranslated<std::runtime_error>("invalid cigar op ");
        }
    }
    commit();
    if (leading && pos != int64_t(anchor)) throwUntranslated<std::runtime_error>("pos != s + i");
}

}  // namespace

void placeSoftClipAlleles(Locus regionStart, Locus regionEnd, const char* refBases,
                          const std::vector<SoftClipTally>& softClips,
                          std::vector<PositionAlleles>& positions,
                          std::vector<SoftClipExtensions>& extensions,
                          int32_t softClipScoreThreshold) {
    extensions.clear();
    if (regionEnd <= regionStart) return;
    const size_t n = regionEnd - regionStart;
    extensions.resize(n);
    std::string refRev(refBases, n);
    std::reverse(refRev.begin(), refRev.end());
    std::vector<uint32_t> cigar;
    for (size_t i = 0; i < n; ++i) {
        const Locus anchor = regionStart + Locus(i);
        for (const bool leading : {true, false}) {
            const SoftClipReads& tally = leading ? softClips[i].leading : softClips[i].trailing;
            if (tally.empty()) continue;
            std::vector<SoftClipExtension>& out =
                leading ? extensions[i].leading : extensions[i].trailing;
            for (auto& [seq, reads] : groupSoftClips(tally)) {
                SoftClipExtension& ext = out.emplace_back();
                ext.sequence = seq;
                ext.reads = reads;
                std::sort(ext.reads.begin(), ext.reads.end(), std::less<const Read*>());
                const char* ref = leading ? refRev.data() + (n - i) : refBases + i;
                const int32_t refLen = int32_t(leading ? i : n - i);
                cigar.clear();
                SWAlignmentResult result(cigar);
                SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath aligner(false, GAP_AT_START);
                aligner.align(result, ref, refLen, seq.data(), int32_t(seq.size()),
                              kSoftClipSWParameters);
                if (cigar.empty() ||
                    int64_t(result.score) < int64_t(softClipScoreThreshold) * int64_t(seq.size()))
                    continue;
                layAlleles(cigar, seq, leading, anchor, regionStart, refBases,
                           int32_t(ext.reads.size()), positions, ext);
            }
        }
    }
}

}  // namespace plx
