// Padded haplotype alignment: the framed pair aligned by the prefix aligner
// (or the plain one after a complex result) or by the anchored aligner in a
// workspace, then cut, completed and left-aligned.
#include "algo/haplotype/paddedalignment.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/errorformat.h"

namespace plx {

namespace {

// Aligns a haplotype to a reference window by framing both with the same pad, so that the ends
// have matching bases to hold on to. Both entry points reject lengths that cannot be framed,
// answer an empty sequence with a single deletion, and otherwise hand the framed CIGAR to finish,
// which decides success and turns it into one for the bare window. One entry point allocates its
// buffers per call; the other borrows them from a workspace that prepareAlignmentWorkspace must
// first have laid out for the same window length, and its matrices carry rows from one call to the
// next.
constexpr int32_t kPad = int32_t(alignmentPad.size());

bool hasSoftClip(const Cigar& cigar) {
    return std::any_of(cigar.begin(), cigar.end(),
                       [](uint32_t e) { return cigarOp(e) == kCigarSoftClip; });
}

// The aligned framed pair, checked, cut back to the sequence, completed to
// the window and left-aligned.
bool finish(const SWAlignmentResult& result, const char* ref, int32_t refLen, const char* seq,
            int32_t seqLen, Cigar& cigar) {
    // An offset or a clip means the framed pair was not aligned from its first base or not in
    // full; cigar is then left untrimmed.
    if (result.alignmentOffset >= 1 || hasSoftClip(cigar)) return false;
    // In framed coordinates the sequence starts at kPad and the end is inclusive: 5 bases occupy
    // kPad to kPad + 4.
    trimCigar(cigar, kPad, kPad + seqLen - 1);
    const int64_t covered = cigarReferenceLength(cigar);
    // A sequence running past the window's end cannot be placed in it.
    if (covered > refLen) return false;
    if (covered < refLen) {
        const uint32_t missing = uint32_t(refLen - covered);
        // Extending a final deletion avoids two adjacent ones: with 2 bases missing, 8M1D becomes
        // 8M3D, while 8M becomes 8M2D.
        if (!cigar.empty() && cigarOp(cigar.back()) == kCigarDel)
            cigar.back() = cigarElement(cigarLength(cigar.back()) + missing, kCigarDel);
        else
            cigar.push_back(cigarElement(missing, kCigarDel));
    }
    leftAlignCigarSequentially(cigar, ref, refLen, seq, seqLen, 0, 0, cigar);
    return true;
}

void checkLengths(int32_t refLen, int32_t seqLen) {
    // The pads are subtracted from the limit because adding them to a length near INT32_MAX would
    // overflow before the comparison.
    if (refLen < 0 || seqLen < 0 || refLen > INT32_MAX - 2 * kPad || seqLen > INT32_MAX - 2 * kPad)
        PLX_THROW(std::invalid_argument,
                  "padded alignment: window of %d and haplotype of %d bases cannot be framed",
                  refLen, seqLen);
}

// Needs length + 2 * kPad writable bytes at out; no NUL is written.
void frame(char* out, const char* bases, int32_t length) {
    std::memcpy(out, alignmentPad.data(), size_t(kPad));
    std::memcpy(out + kPad, bases, size_t(length));
    std::memcpy(out + kPad + length, alignmentPad.data(), size_t(kPad));
}

// Expects a cleared cigar: a window of 10 bases gives 10D, an empty window leaves it empty.
void setEmptySequence(Cigar& cigar, int32_t refLen) {
    if (refLen > 0) cigar.push_back(cigarElement(uint32_t(refLen), kCigarDel));
}

}  // namespace

bool alignToReferencePadded(const char* ref, int32_t refLen, const char* seq, int32_t seqLen,
                            Cigar& cigar) {
    cigar.clear();
    checkLengths(refLen, seqLen);
    if (seqLen == 0) {
        setEmptySequence(cigar, refLen);
        return true;
    }
    std::string paddedRef(size_t(refLen) + 2 * kPad, '\0'),
        paddedSeq(size_t(seqLen) + 2 * kPad, '\0');
    frame(paddedRef.data(), ref, refLen);
    frame(paddedSeq.data(), seq, seqLen);
    const int32_t n = refLen + 2 * kPad, m = seqLen + 2 * kPad;

    SMITHWATERMAN::SWPairwiseAlignmentPrefix prefix(SOFTCLIP, true, false, true);
    SWAlignmentResult result(cigar);
    prefix.align(result, paddedRef.data(), n, paddedSeq.data(), m, kDefaultSWParameters);
    // Tested before the element count, so a clipped or shifted result fails at once and is not
    // retried with the plain aligner.
    if (result.alignmentOffset >= 1 || hasSoftClip(cigar)) return false;
    // A peeled alignment of several pieces is redone as a whole.
    if (cigar.size() >= 4) {
        // The count includes the framed ends: 20M2D30M has 3 elements and is kept, 20M2D10M1I20M
        // has 5 and is redone. Both results write into the same cigar, hence the clearing.
        cigar.clear();
        SWAlignmentResult whole(cigar);
        SMITHWATERMAN::SWPairwiseAlignment plain(false, SOFTCLIP);
        plain.align(whole, paddedRef.data(), n, paddedSeq.data(), m, kDefaultSWParameters);
        return finish(whole, ref, refLen, seq, seqLen, cigar);
    }
    return finish(result, ref, refLen, seq, seqLen, cigar);
}

size_t alignmentWorkspaceBytes(int32_t refLen, int32_t maxLen) {
    checkLengths(refLen, maxLen);
    // In 64 bits: at the sizes of long windows the byte count passes 2^32.
    const int64_t columns = int64_t(refLen) + 2 * kPad + 1, rows = int64_t(maxLen) + 2 * kPad + 1;
    const int64_t cells = columns * rows;
    if (cells > INT32_MAX)
        PLX_THROW(std::invalid_argument,
                  "padded alignment: a workspace for a window of %d and haplotypes of %d bases "
                  "has %lld cells, more than the aligner indexes",
                  refLen, maxLen, (long long)cells);
    const int64_t wide = std::max(columns, rows);
    // Must equal what prepareAlignmentWorkspace hands out: eleven int32 matrices and one byte
    // matrix make 45 bytes per cell, three int32 vectors make 12 per entry, and the rest is the
    // two framed sequences.
    return size_t(45 * cells + 12 * wide + refLen + maxLen + 4 * kPad);
}

void prepareAlignmentWorkspace(AlignmentWorkspace& ws, int32_t refLen, int32_t maxLen) {
    // Throws before ws is touched, so a rejected size leaves an earlier preparation intact.
    const size_t need = alignmentWorkspaceBytes(refLen, maxLen);
    if (ws.capacity < need) {
        // The old block is released first so that both are never held together; with capacity at
        // 0, a failed allocation is not mistaken for a usable block.
        ws.block.reset();
        ws.capacity = 0;
        const size_t grown = need + need / 2;
        // Rounded up to whole 8-byte words: a need of 1000 grows to 1500 bytes, held in 188 words.
        ws.block.reset(new uint64_t[(grown + 7) / 8]);
        ws.capacity = grown;
    }
    const size_t columns = size_t(refLen) + 2 * kPad + 1, rows = size_t(maxLen) + 2 * kPad + 1;
    const size_t cells = columns * rows, wide = std::max(columns, rows);
    char* at = reinterpret_cast<char*>(ws.block.get());
    auto take = [&at](size_t bytes) {
        char* p = at;
        at += bytes;
        return p;
    };
    // The int32 areas are all taken before the byte areas, which keeps them aligned without
    // padding.
    auto matrix = [&] { return reinterpret_cast<int32_t*>(take(cells * sizeof(int32_t))); };
    auto vector = [&] { return reinterpret_cast<int32_t*>(take(wide * sizeof(int32_t))); };
    SWAnchorMatrices& mx = ws.matrices;
    mx.forwardScore = matrix();
    mx.forwardInsertionScore = matrix();
    mx.forwardInsertionLength = matrix();
    mx.candidateScores = vector();
    mx.forwardTrace = matrix();
    mx.replayScore = matrix();
    mx.backwardScore = matrix();
    mx.backwardTrace = matrix();
    mx.backwardInsertionScore = matrix();
    mx.backwardInsertionLength = matrix();
    mx.backwardChoice = matrix();
    mx.replayTrace = matrix();
    mx.candidateCells = vector();
    mx.candidateCodes = vector();
    mx.candidateCapacity = wide;
    mx.replayFlags = reinterpret_cast<uint8_t*>(take(cells));
    ws.paddedReference = take(size_t(refLen) + 2 * kPad);
    ws.paddedSequence = take(size_t(maxLen) + 2 * kPad);
    ws.refLen = refLen;
    ws.maxLen = maxLen;

    // The matrices have one row and one column more than the framed lengths, which are what is
    // passed here.
    startAnchorBatch(mx, int32_t(columns - 1), int32_t(rows - 1));
    // The block is not zeroed: row 0 of the traces and insertion lengths,
    // never used but read alongside their scores, and row 1 of the backward
    // insertion scores are.
    std::fill_n(mx.backwardInsertionScore + columns, columns, 0);
    for (int32_t* row0 : {mx.backwardTrace, mx.backwardChoice, mx.forwardInsertionLength,
                          mx.backwardInsertionLength})
        std::fill_n(row0, columns, 0);
}

bool alignToReferencePaddedInWorkspace(const char* ref, int32_t refLen, const char* seq,
                                       int32_t seqLen, int32_t forwardValid, int32_t anchorRow,
                                       int32_t backwardValid, int32_t backwardNeeded,
                                       int32_t maxLen, Cigar& cigar, AlignmentWorkspace& ws) {
    cigar.clear();
    checkLengths(refLen, seqLen);
    // Returns before the workspace is checked or written, so the rows left by the previous call
    // stay as they were.
    if (seqLen == 0) {
        setEmptySequence(cigar, refLen);
        return true;
    }
    // The window length must match exactly because it sets the row width of the matrices; maxLen
    // is only an upper bound and may be smaller than prepared.
    if (ws.refLen != refLen || maxLen > ws.maxLen || seqLen > maxLen)
        PLX_THROW(std::invalid_argument,
                  "padded alignment: a haplotype of %d bases (at most %d) in a workspace "
                  "prepared for a window of %d and haplotypes of %d bases, window %d",
                  seqLen, maxLen, ws.refLen, ws.maxLen, refLen);
    frame(ws.paddedReference, ref, refLen);
    frame(ws.paddedSequence, seq, seqLen);
    // The aligner is new for each call; what passes between calls lives in ws.matrices.
    SMITHWATERMAN::SWPairwiseAlignment aligner(false, SOFTCLIP);
    SWAlignmentResult result(cigar);
    aligner.alignAroundAnchor(result, ws.paddedReference, refLen + 2 * kPad, ws.paddedSequence,
                              seqLen + 2 * kPad, kDefaultSWParameters, ws.matrices, forwardValid,
                              anchorRow, backwardValid, backwardNeeded);
    return finish(result, ref, refLen, seq, seqLen, cigar);
}

}  // namespace plx
