// One read carried through indel realignment and the text forms of its debug traces.
#include "algo/realign/alignedread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/realign/consensus.h"
#include "algo/realign/realignbase.h"
#include "base/alloc.h"
#include "readdata/bam/cigar.h"
#include "readdata/reads/read.h"

namespace plx {

namespace {

// S, H and P: elements that place no base on the reference.
bool isClipOp(uint32_t op) {
    return op == kCigarSoftClip || op == kCigarHardClip || op == kCigarPad;
}

// The record only refuses a field when memory is short.
void appendAux(BamRecord* rec, const char* tag, char type, int len, const void* value) {
    if (bam_aux_append(rec, tag, type, len, value) != 0) throwOutOfMemory();
}

}  // namespace

// The codes and qualities cover just the bases between lead and trail, so index 0 in both is the
// first base after the leading soft clip. The qualities are not copied: clippedQuals points into
// the read, which must outlive this object, and stays null when the clips leave no base.
AlignedRead::AlignedRead(Read* read, int32_t lead, int32_t trail)
    : read(read), lead(lead), trail(trail), realignedMappingQual(read->mapq) {
    const int32_t n = clippedLength();
    clippedCodes.resize(size_t(n));
    if (n > 0) {
        const char* bases = read->bases() + lead;
        for (int32_t i = 0; i < n; ++i)
            clippedCodes[size_t(i)] = realign::baseCode[uint8_t(bases[i])];
        clippedQuals = read->quals() + lead;
    }
}

AlignedRead::~AlignedRead() = default;

int32_t AlignedRead::clippedLength() const {
    // Clips that add up to more than the read leave nothing: length 10 with lead 6 and trail 6
    // gives 0, not -2.
    return std::max(0, read->length - lead - trail);
}

void AlignedRead::stripClips() {
    // For 2H3S90M5S the first loop passes 2H and 3S and the second copies 90M, stopping at the
    // next clip element. A CIGAR made up of clips alone leaves newCigar empty, which the other
    // methods read as unchanged.
    newCigar.clear();
    int k = 0;
    while (k < read->cigarCount && isClipOp(cigarOp(read->cigar[k]))) ++k;
    for (; k < read->cigarCount && !isClipOp(cigarOp(read->cigar[k])); ++k)
        newCigar.push_back(read->cigar[k]);
}

void AlignedRead::setCigarKeepingClips(const Cigar& cigar) {
    // Hard clips and padding are kept as well as soft clips: dropping them
    // would lose where the read's clipped ends were.
    const uint32_t* ops = read->cigar;
    const int count = read->cigarCount;
    int first = 0;
    while (first < count && isClipOp(cigarOp(ops[first]))) ++first;
    // This overwrites newCigar before cigar is read, so cigar must not be newCigar itself. A read
    // with 3S47M given 20M2D27M ends up with 3S20M2D27M.
    newCigar.assign(ops, ops + first);
    newCigar.insert(newCigar.end(), cigar.begin(), cigar.end());
    // The search for trailing clips starts where the leading ones ended, so a CIGAR of clips alone
    // has them copied once and not twice.
    int tail = first;
    while (tail < count && !isClipOp(cigarOp(ops[tail]))) ++tail;
    for (; tail < count && isClipOp(cigarOp(ops[tail])); ++tail) newCigar.push_back(ops[tail]);
}

bool AlignedRead::placeOnConsensus(const Consensus& c, int32_t leftMostIndex, int32_t index) {
    const int32_t n = clippedLength();
    if (c.cigar.size() == 1) {
        // A consensus CIGAR of one element has no indel to carry over, so the clipped bases become
        // a single match at that index.
        ns = leftMostIndex + index;
        setCigarKeepingClips({cigarElement(uint32_t(n), kCigarMatch)});
        return true;
    }
    if (c.cigar.size() < 2) return false;
    // The first two elements decide the shape: an insertion then a match, or a match then an
    // indel. Elements after them are not checked.
    const uint32_t op0 = cigarOp(c.cigar[0]), op1 = cigarOp(c.cigar[1]);
    uint32_t indelOp;
    int32_t indelLength, leading;
    if (op0 == kCigarIns && op1 == kCigarMatch) {
        indelOp = kCigarIns;
        indelLength = int32_t(cigarLength(c.cigar[0]));
        leading = 0;
    } else if (op0 == kCigarMatch && isIndelOp(op1)) {
        indelOp = op1;
        indelLength = int32_t(cigarLength(c.cigar[1]));
        leading = int32_t(cigarLength(c.cigar[0]));
    } else {
        return false;
    }
    const int32_t q = c.refOffset + leading;  // where the indel sits on the consensus
    // Used for insertions alone, since deleted bases take no room in the consensus text. With
    // 30M4I66M and refOffset 0, q is 30 and e is 34; a read of 20 bases at index 20 ends at 40 and
    // becomes 10M4I6M. With 4D in place of 4I it becomes 10M4D10M.
    const int32_t e = q + indelLength;
    const int32_t readEnd = index + n;
    const bool insertion = indelOp == kCigarIns;
    Cigar ops;
    if (index >= q) {
        if (!insertion || index >= e) {
            // The read lies wholly behind the indel. The empty newCigar makes commit refuse it, so
            // it keeps its own alignment, while true lets the caller go on to the next read.
            newCigar.clear();
            return true;
        }
        if (readEnd < e) {
            setCigarKeepingClips({cigarElement(uint32_t(n), kCigarIns)});
            return true;
        }
        // The read starts within the inserted bases, which have no reference position, so its
        // start is the reference base that follows them. At index 32 with q 30 and e 34 it gets 2I
        // and then matches from leftMostIndex + 30.
        ns = leftMostIndex + q;
        ops.push_back(cigarElement(uint32_t(e - index), kCigarIns));
    } else {
        ns = leftMostIndex + index;
        if (q >= readEnd) {
            newCigar.clear();
            return true;
        }
        ops.push_back(cigarElement(uint32_t(q - index), kCigarMatch));
        // The read ends within the insertion, so just the inserted bases it holds are written:
        // from index 20 to 32 with q 30 it gets 10M2I.
        if (insertion && readEnd < e) {
            ops.push_back(cigarElement(uint32_t(readEnd - q), kCigarIns));
            setCigarKeepingClips(ops);
            return true;
        }
        ops.push_back(cigarElement(uint32_t(indelLength), indelOp));
    }
    // A deletion uses up no read bases and is left out of the count. A read that ends exactly with
    // the insertion has none remaining, and then no match of length 0 is added.
    int32_t remainder = n;
    for (uint32_t w : ops)
        if (cigarOp(w) != kCigarDel) remainder -= int32_t(cigarLength(w));
    if (remainder > 0) ops.push_back(cigarElement(uint32_t(remainder), kCigarMatch));
    setCigarKeepingClips(ops);
    return true;
}

bool AlignedRead::commit(int32_t maxMove) {
    record.reset();
    if (newCigar.empty()) return false;
    // The CIGAR has to differ: the same CIGAR at another start is refused too.
    if (newCigar.size() == size_t(read->cigarCount) &&
        std::equal(newCigar.begin(), newCigar.end(), read->cigar)) {
        return false;
    }
    if (ns == -1) {
        ns = read->pos;
        return true;
    }
    // The limit holds in both directions, and the subtraction runs in 64 bits so that it cannot
    // overflow.
    return std::abs(int64_t(ns) - read->pos) <= maxMove;
}

// Adds up differing bases and the lengths of insertions and inner deletions: 10M2I8M with one
// differing base gives 3. Read offsets count from the first base of the whole read, so newCigar
// must still hold its soft clips, as setCigarKeepingClips leaves it.
void AlignedRead::computeEditDistance(const std::string& reference, int32_t leftMostIndex) {
    editDistance = 0;
    if (newCigar.empty()) return;
    const char* bases = read->bases();
    const int64_t textLength = int64_t(reference.size());
    int64_t refIndex = int64_t(ns == -1 ? read->pos : ns) - leftMostIndex;
    int64_t readIndex = 0;
    const size_t last = newCigar.size() - 1;
    for (size_t k = 0; k < newCigar.size(); ++k) {
        const uint32_t op = cigarOp(newCigar[k]);
        const int64_t len = cigarLength(newCigar[k]);
        if (isAlignedOp(op)) {
            for (int64_t i = 0; i < len; ++i, ++refIndex, ++readIndex) {
                // Bases outside the fetched reference cost nothing, but the loop still steps both
                // indexes past them.
                if (refIndex < 0 || refIndex >= textLength || readIndex >= read->length) continue;
                if (bases[readIndex] != reference[size_t(refIndex)]) ++editDistance;
            }
        } else if (op == kCigarIns) {
            editDistance += int32_t(len);
            readIndex += len;
        } else if (op == kCigarDel) {
            // A deletion at either end of the CIGAR is not counted, yet it still moves the
            // reference index.
            if (k != 0 && k != last) editDistance += int32_t(len);
            refIndex += len;
        } else if (op == kCigarSoftClip) {
            readIndex += len;
        }
    }
}

BamRecord* AlignedRead::buildRecord(bool detach) {
    // Detaching empties record, so a later call builds a new one and does not return the record
    // given away.
    if (!record) {
        // The read's own record first: its contig numbers and flag as the
        // merged input has them, without PG.
        OwnedBamRecord base(static_cast<BamRecord*>(checkedCalloc(1, sizeof(BamRecord))));
        read->toBam(base.get());
        if (newCigar.empty()) {
            record = std::move(base);
        } else {
            const int32_t pos = ns == -1 ? base->pos : ns;
            BAMCore core{.tid = base->tid,
                         .pos = pos,
                         .end = pos,
                         .mapq = uint8_t(realignedMappingQual),
                         .flag = base->flag,
                         .mtid = base->mtid,
                         .mpos = base->mpos,
                         .isize = base->isize,
                         .lQname = base->l_qname,
                         .nCigar = int(newCigar.size()),
                         .lQseq = base->l_qseq,
                         .lAux = base->l_aux};
            core.end += int32_t(cigarReferenceLength(newCigar));
            // A CIGAR without reference bases is binned as covering one.
            core.end = std::max(core.end, pos + 1);
            OwnedBamRecord out(static_cast<BamRecord*>(checkedCalloc(1, sizeof(BamRecord))));
            const int64_t need = bam_core_data_length(core);
            if (need > INT32_MAX || !bam_reserve_data(out.get(), need)) throwOutOfMemory();
            // The lengths in the core decide where each variable field lies, so it must be set
            // before the bam_get_ calls below take pointers into out.
            bam_set_core(out.get(), core);
            std::memcpy(bam_get_qname(out.get()), bam_get_qname(base.get()), base->l_qname);
            for (size_t k = 0; k < newCigar.size(); ++k)
                bam_cigar_set_word(bam_get_cigar(out.get()), int(k), newCigar[k]);
            // Bases are packed two to a byte: five bases take three bytes.
            const size_t seqBytes = size_t(base->l_qseq + 1) / 2;
            std::memcpy(bam_get_seq(out.get()), bam_get_seq(base.get()), seqBytes);
            std::memcpy(bam_get_qual(out.get()), bam_get_qual(base.get()), size_t(base->l_qseq));
            std::memcpy(bam_get_aux(out.get()), bam_get_aux(base.get()), size_t(base->l_aux));

            BamRecord* rec = out.get();
            bam_aux_delete(rec, bam_aux_find(rec, "OC"));
            const std::string oldCigar = cigarToString(read->cigarCount, read->cigar);
            // The length counts the closing NUL, which is part of a Z field. An OC from the input
            // was removed just before, so the record holds one.
            appendAux(rec, "OC", 'Z', int(oldCigar.size() + 1), oldCigar.c_str());
            // A read that keeps its start gets no new OP, and one from the input stays. The value
            // is 1-based, like positions in SAM text.
            if (read->pos != pos) {
                bam_aux_delete(rec, bam_aux_find(rec, "OP"));
                const int32_t oldPos = read->pos + 1;
                appendAux(rec, "OP", 'i', 4, &oldPos);
            }
            // MD spells out the old alignment's differences and is not worked out again, so
            // keeping it would contradict the new CIGAR.
            bam_aux_delete(rec, bam_aux_find(rec, "MD"));
            // NM is rewritten just where the input had it. The value comes from
            // computeEditDistance, which must have run by now; up to 255 it is stored in one byte,
            // above that in four.
            if (uint8_t* nm = bam_aux_find(rec, "NM")) {
                bam_aux_delete(rec, nm);
                if (editDistance >= 0 && editDistance < 256) {
                    const uint8_t value = uint8_t(editDistance);
                    appendAux(rec, "NM", 'C', 1, &value);
                } else {
                    appendAux(rec, "NM", 'i', 4, &editDistance);
                }
            }
            record = std::move(out);
        }
    }
    return detach ? record.release() : record.get();
}

void printCigar(FILE* file, int count, const uint32_t* elements) {
    std::fputs(count == 0 ? "*" : cigarToString(count, elements).c_str(), file);
}

void dumpBamRecord(FILE* file, const BamRecord* record, bool withTags) {
    std::fprintf(file, "%s\t%d\t%d\t%d\t%d\t", bam_get_qname(record), int(record->flag),
                 record->tid, record->pos + 1, int(record->mapq));
    std::vector<uint32_t> cigar(record->n_cigar);
    for (int k = 0; k < record->n_cigar; ++k)
        cigar[size_t(k)] = bam_cigar_word(bam_get_cigar(record), k);
    printCigar(file, cigar);
    std::fputs("\t", file);
    // Two unset contig numbers are equal as well, so they also print as an equals sign.
    if (record->mtid == record->tid) {
        std::fputs("=", file);
    } else {
        std::fprintf(file, "%d", record->mtid);
    }
    std::fprintf(file, "\t%d\t%d\t", record->mpos + 1, record->isize);
    const int32_t length = std::max(record->l_qseq, 0);
    std::string text(size_t(length), 'N');
    bam_get_seq_string(record, text.data(), false);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fputs("\t", file);
    const uint8_t* quals = bam_get_qual(record);
    // The buffer of the bases is reused. Adding 33 gives the printable form SAM uses: quality 30
    // prints as a question mark.
    for (int32_t i = 0; i < length; ++i) text[size_t(i)] = char(quals[i] + 33);
    std::fwrite(text.data(), 1, text.size(), file);
    if (withTags) {
        std::vector<uint8_t*> fields;
        bam_aux_list(record, fields);
        char buf[2048];
        for (const uint8_t* tag : fields) {
            bam_aux_format(buf, sizeof buf, tag);
            std::fprintf(file, "\t%s", buf);
        }
        std::fflush(file);
    }
}

void dumpAlignedRead(FILE* file, const AlignedRead& r) {
    const Read* read = r.read;
    // The new start wins over the read's own, and both print 1-based; a read without a position
    // prints -1.
    const int start = r.ns != -1 ? r.ns + 1 : read->pos != -1 ? read->pos + 1 : -1;
    std::fprintf(file, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t", start,
                 r.mismatchScore, r.alignedScore, r.realignedMappingQual);
    std::fprintf(file, "%s\t", read->name);
    Read* mutableRead = r.read;
    std::fwrite(mutableRead->bases(), 1, size_t(std::max(read->length, 0)), file);
    std::fputs("\t", file);
    const uint8_t* quals = mutableRead->quals();
    for (int32_t i = 0; i < read->length; ++i) std::fputc(quals[i] + 33, file);
    std::fputs("\t", file);
    if (r.newCigar.empty()) {
        printCigar(file, read->cigarCount, read->cigar);
    } else {
        printCigar(file, r.newCigar);
    }
    std::fputs("\n", file);
}

void printConsensus(FILE* file, const Consensus& c) {
    std::fprintf(file, "Consensus(%d:%s:", c.refOffset, c.bases.c_str());
    printCigar(file, c.cigar);
    std::fprintf(file, ":%d)", c.totalScore);
}

}  // namespace plx
