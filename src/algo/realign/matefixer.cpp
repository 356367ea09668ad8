// The realigner's emission order and mate fixing: a sorted buffer of reads
// that a later read may still move before, mates paired by name, mate fields
// rewritten on both, and output limited to the shard's own reads.
#include "algo/realign/matefixer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/realign/alignedread.h"
#include "base/alloc.h"
#include "base/check.h"
#include "base/errorformat.h"
#include "readdata/reads/read.h"

namespace plx {

namespace {

constexpr uint16_t kPaired = 0x1;
constexpr uint16_t kUnmapped = 0x4;
constexpr uint16_t kMateUnmapped = 0x8;
constexpr uint16_t kReverse = 0x10;
constexpr uint16_t kSecondary = 0x100;

// Tests the record's flag word, so the answer holds whatever placement the entry carries: an
// unmapped read may still have a position, taken from its mate.
bool unmapped(const BamRecord* r) {
    return r->flag & kUnmapped;
}

std::string cigarText(const BamRecord* r) {
    std::vector<uint32_t> ops(r->n_cigar);
    for (int k = 0; k < r->n_cigar; ++k) ops[size_t(k)] = bam_cigar_word(bam_get_cigar(r), k);
    return cigarToString(int(ops.size()), ops.data());
}

// Bin of a read placed at pos with the reference span of other's CIGAR (one
// base when it has none).
uint16_t binAt(int32_t pos, const BamRecord* shape) {
    // A CIGAR with no reference-consuming operation, such as all soft clips, gives span 0 and is
    // widened to one base below, so the interval passed to bam_reg2bin is never empty.
    const int64_t span =
        shape->n_cigar ? cigarReferenceLength(bam_get_cigar(shape), shape->n_cigar) : 1;
    return uint16_t(bam_reg2bin(pos, int64_t(pos) + std::max<int64_t>(span, 1)));
}

// The 5' end: the last aligned base of a reverse read, else its start.
int64_t fivePrimeEnd(const BamRecord* r) {
    // bam_cigar_ref_end is one past the last aligned base, hence the minus one. A reverse read at
    // 100 with 50M ends at 150 and yields 149. Clipped bases don't count.
    return (r->flag & kReverse) ? int64_t(bam_cigar_ref_end(r)) - 1 : int64_t(r->pos);
}

// Bytes of CIGAR, packed bases and qualities, which follow each other.
int64_t bodyLength(const BamRecord* r) {
    // Bases are packed two to a byte and rounded up: one CIGAR operation and 101 bases give 4 + 51
    // + 101 = 156. The ordering's final memcmp relies on this being the exact length.
    return 4 * int64_t(r->n_cigar) + (int64_t(r->l_qseq) + 1) / 2 + r->l_qseq;
}

// Decides whether a read's name is registered to wait for its mate, and whether its mate position
// can hold back emission. It reads the record's own fields, not the entry's. An unmapped mate
// skips the contig test, and the insert size is widened first so that taking the absolute value
// can't overflow.
bool movablePair(const BamRecord* r, int32_t maxInsertSize) {
    if (!(r->flag & kPaired)) return false;
    if ((r->flag & kUnmapped) && (r->flag & kMateUnmapped)) return false;
    if (!(r->flag & kMateUnmapped) && r->mtid != r->tid) return false;
    return std::abs(int64_t(r->isize)) <= maxInsertSize;
}

char tf(bool b) {
    return b ? 't' : 'f';
}

void appendOrThrow(BamRecord* r, const char* tag, char type, int len, const void* value) {
    if (bam_aux_append(r, tag, type, len, value) != 0)
        PLX_THROW(std::runtime_error, "Realigner: out of memory for the %s tag of read %s\n", tag,
                  bam_get_qname(r));
}

}  // namespace

// Placement fields are copied out of the record so that mate fixing can change them while the
// record stays as it was until writeOut applies them.
MateFixEntry::MateFixEntry(BamRecord* record)
    : record(record),
      pos(record->pos),
      matePos(record->mpos),
      insertSize(record->isize),
      bin(record->bin) {}

// The delegated constructor reads the record while owned still holds it; only then does ownership
// pass to the entry. isModified makes eraseUnmodifiedMates keep the read's name after a forced
// flush.
MateFixEntry::MateFixEntry(OwnedBamRecord owned) : MateFixEntry(owned.get()) {
    owned.release();
    isModified = true;
    ownsRecord = true;
}

// When lending succeeds, record points at the lent member inside this same object, so the entry
// must stay at one address. The placement is read at the end because either branch settles the
// final record.
MateFixEntry::MateFixEntry(Read& read) : record(&lent) {
    if (!read.lendBam(&lent)) {
        // A record with a PG tag, or a read without one: converted.
        auto* own = static_cast<BamRecord*>(checkedCalloc(1, sizeof(BamRecord)));
        read.toBam(own);
        record = own;
        ownsRecord = true;
    }
    pos = record->pos;
    matePos = record->mpos;
    insertSize = record->isize;
    bin = record->bin;
}

MateFixEntry::~MateFixEntry() {
    if (ownsRecord) bam_record_destroy(record);
}

// Replaces a lent record with a private copy, and does nothing when the entry already owns one.
// Pointers taken earlier from record keep pointing at the lent one.
void MateFixEntry::ownRecord() {
    if (ownsRecord) return;
    BamRecord* copy = bam_record_dup(record);
    if (!copy) throwOutOfMemory();
    record = copy;
    ownsRecord = true;
}

// Works out both entries' mate fields from the records, leaving the records unchanged. It alters
// ordering keys (pos, matePos, insertSize, bin), so neither entry may be in bamOutputBuff during
// the call.
void MateFixEntry::setMateInfo(MateFixEntry& m, MateFixEntry& r) {
    const BamRecord* p = m.record;
    const BamRecord* q = r.record;
    m.mateInfoChanged = true;
    r.mateInfoChanged = true;
    const bool pUnmapped = unmapped(p);
    const bool qUnmapped = unmapped(q);
    // With both reads unmapped the positions stay as they are; noMateMapq makes writeOut drop MQ
    // without adding a new one.
    if (pUnmapped && qUnmapped) {
        m.noMateMapq = true;
        r.noMateMapq = true;
    } else if (pUnmapped) {
        // The unmapped read goes where its mate is.
        m.pos = q->pos;
        m.matePos = q->pos;
        r.matePos = q->pos;
        m.bin = binAt(q->pos, p);
        m.mateCigar = cigarText(q);
        m.mateMapq = q->mapq;
        // The mapped read's mate has no alignment to describe, so no mate CIGAR is set for it here
        // and its MQ is left out.
        r.noMateMapq = true;
    } else if (qUnmapped) {
        r.pos = p->pos;
        r.matePos = p->pos;
        m.matePos = p->pos;
        r.bin = binAt(p->pos, q);
        r.mateCigar = cigarText(p);
        r.mateMapq = p->mapq;
        m.noMateMapq = true;
    } else {
        m.matePos = q->pos;
        r.matePos = p->pos;
        m.mateCigar = cigarText(q);
        r.mateCigar = cigarText(p);
        m.mateMapq = q->mapq;
        r.mateMapq = p->mapq;
    }
    if (!pUnmapped && !qUnmapped && p->tid == q->tid) {
        const int64_t d = fivePrimeEnd(p);
        const int64_t t = fivePrimeEnd(q);
        // The distance counts both end bases and takes the sign of the direction. 5' ends at 100
        // and 299 give 200 for m and -200 for r; swapped they give -200 and 200. Equal ends give 1
        // and -1, never 0.
        const int64_t b = t >= d ? t - d + 1 : t - d - 1;
        m.insertSize = int32_t(b);
        r.insertSize = int32_t(-b);
    } else {
        m.insertSize = 0;
        r.insertSize = 0;
    }
}

// Position, mate position, insert size and bin come from the entry, everything else from the
// record. Changing one of these while an entry is buffered would corrupt the container's order, so
// it must be taken out first.
bool MateFixEntryOrder::operator()(const MateFixEntry* a, const MateFixEntry* b) const {
    const BamRecord* x = a->record;
    const BamRecord* y = b->record;
    // The unsigned comparison turns a contig index of -1 into the largest value, so reads without
    // a contig sort last.
    if (x->tid != y->tid) return uint32_t(x->tid) < uint32_t(y->tid);
    if (a->pos != b->pos) return a->pos < b->pos;
    const bool xr = x->flag & kReverse, yr = y->flag & kReverse;
    if (xr != yr) return !xr;
    if (const int c = std::strcmp(bam_get_qname(x), bam_get_qname(y)); c != 0) return c < 0;
    if (x->flag != y->flag) return x->flag < y->flag;
    if (x->mapq != y->mapq) return x->mapq < y->mapq;
    if (x->mtid != y->mtid) return uint32_t(x->mtid) < uint32_t(y->mtid);
    if (a->matePos != b->matePos) return a->matePos < b->matePos;
    if (a->insertSize != b->insertSize) return a->insertSize < b->insertSize;
    if (a->bin != b->bin) return a->bin < b->bin;
    const int64_t xn = bodyLength(x), yn = bodyLength(y);
    if (xn != yn) return xn < yn;
    // Lengths are equal here, so the comparison stays within both bodies. Tags take no part, so
    // two distinct entries can still compare equivalent.
    return std::memcmp(bam_get_cigar(x), bam_get_cigar(y), size_t(xn)) < 0;
}

void dumpMateFixEntry(FILE* file, const MateFixEntry& entry, bool withTags) {
    // The record's own text with the entry's placement in its columns.
    BamRecord shown = *entry.record;
    shown.pos = entry.pos;
    shown.mpos = entry.matePos;
    shown.isize = entry.insertSize;
    dumpBamRecord(file, &shown, withTags);
}

RealignMateFixer::RealignMateFixer(AlgoContext* context, WriteRecord write, int32_t maxInsertSize,
                                   int32_t maxMove, int32_t maxRecords)
    : maxInsertSize(maxInsertSize),
      maxMove(maxMove),
      maxRecords(maxRecords),
      context(context),
      write(std::move(write)) {}

RealignMateFixer::~RealignMateFixer() {
    // Frees the entries first. The scratch record is a member, so only its data buffer is released
    // afterwards.
    reset(0);
    std::free(scratch.data);
}

// Each entry is owned by either bamOutputBuff or written, never both, so it is deleted once.
// forMateMatching only points at entries and is just cleared. Reads placed before start are then
// refused by addRead.
void RealignMateFixer::reset(int32_t start) {
    for (MateFixEntry* e : bamOutputBuff) delete e;
    bamOutputBuff.clear();
    for (MateFixEntry* e : written) delete e;
    written.clear();
    forMateMatching.clear();
    lastMateFixLoc = start;
    addCount = 0;
    lastFlushedPos = -1;
}

void RealignMateFixer::trace(const char* what, const MateFixEntry& entry, const char* after) {
    std::fputs(what, traceFile);
    dumpMateFixEntry(traceFile, entry, false);
    std::fputs(after, traceFile);
}

bool RealignMateFixer::buffered(const MateFixEntry* entry) const {
    auto [first, last] = bamOutputBuff.equal_range(const_cast<MateFixEntry*>(entry));
    return std::find(first, last, entry) != last;
}

// Equivalent entries can coexist, so the key only narrows the range and the pointer picks the
// entry. Call it before changing any ordering key, or the lookup misses and the assertion fails.
void RealignMateFixer::unbuffer(MateFixEntry* entry) {
    auto [first, last] = bamOutputBuff.equal_range(entry);
    auto it = std::find(first, last, entry);
    PLX_ASSERT(it != last);
    bamOutputBuff.erase(it);
}

// Ends the wait for a mate. An entry already written was being kept only for this and is deleted;
// a buffered one still belongs to the buffer. Pointers to a written entry are invalid after the
// call.
void RealignMateFixer::eraseMateMatch(std::string_view name) {
    auto it = forMateMatching.find(name);
    if (it == forMateMatching.end()) return;
    MateFixEntry* e = it->second;
    forMateMatching.erase(it);
    if (written.erase(e)) delete e;
}

// Runs right after a forced flush, when the named entries have all moved to written, so dropping a
// name also frees its entry. Modified reads stay, so a mate arriving later can still take its
// fields from them.
void RealignMateFixer::eraseUnmodifiedMates() {
    for (auto it = forMateMatching.begin(); it != forMateMatching.end();) {
        MateFixEntry* e = it->second;
        if (e->isModified) {
            ++it;
            continue;
        }
        if (traceFile) std::fprintf(traceFile, "forMateMatching.erase (B): %s\n", it->first.c_str());
        it = forMateMatching.erase(it);
        if (written.erase(e)) delete e;
    }
}

// Takes a read through refusal, forced flush, mate pairing, buffering and periodic emission, in
// that order. The new entry enters the buffer only after pairing, since setMateInfo may change its
// ordering keys.
void RealignMateFixer::addRead(std::unique_ptr<MateFixEntry> entry, bool canFlush) {
    MateFixEntry* e = entry.get();
    const BamRecord* rec = e->record;
    if (traceFile) {
        std::fputs("addRead for read:", traceFile);
        dumpBamRecord(traceFile, rec, false);
        std::fprintf(traceFile, "\n isModified:%c canFlush:%c\n", tf(e->isModified), tf(canFlush));
    }

    // As unsigned, a position of -1 is the largest value, so unplaced reads pass. A read exactly
    // at lastMateFixLoc is accepted too.
    if (uint32_t(e->pos) < uint32_t(lastMateFixLoc)) {
        // Reads before the shard were written by the previous one; a read
        // of the shard itself would be lost.
        if (context && e->pos >= 0 && uint32_t(e->pos) >= context->shard.start &&
            uint32_t(e->pos) < context->shard.end) {
            PLX_THROW(std::logic_error,
                      "Realigner: internal error: read %s at %s:%d comes after reads up to "
                      "position %d were written\n",
                      bam_get_qname(rec), context->shard.contig, e->pos + 1, lastMateFixLoc + 1);
        }
        return;
    }

    // A zero insert-size bound switches off buffering and mate fixing: reads go straight to
    // writeOut in arrival order.
    if (maxInsertSize == 0) {
        lastMateFixLoc = e->pos;
        writeOut(entry.release());
        return;
    }

    if (canFlush && bamOutputBuff.size() >= size_t(maxRecords)) {
        // The buffer is emptied before writing, because writeOut may delete entries that would
        // otherwise still be in it. Iterating held keeps the sorted order.
        auto held = std::move(bamOutputBuff);
        bamOutputBuff.clear();
        int32_t lastPos = -1;
        for (MateFixEntry* f : held) {
            if (traceFile) trace("flush read:", *f, "\n");
            // Read before writeOut, which may free f.
            lastPos = f->pos;
            writeOut(f);
        }
        if (lastPos != -1) lastFlushedPos = lastPos;
        eraseUnmodifiedMates();
    }

    // Keeps paired reads that are neither secondary (0x100) nor supplementary (0x800). Flag 0x63
    // masks to 0x1 and passes; 0x863 masks to 0x801 and is skipped.
    if ((rec->flag & 0x901) == kPaired) {
        const std::string_view name = bam_get_qname(rec);
        auto found = forMateMatching.find(name);
        if (found != forMateMatching.end()) {
            MateFixEntry* m = found->second;
            if (traceFile) {
                trace("mate read:", *m, "");
                std::fprintf(traceFile, "\n isModified:%c\n", tf(m->isModified));
            }
            const bool thisMapped = !unmapped(rec);
            const bool mateMapped = !unmapped(m->record);
            // A named entry sits either in the buffer or in written, so absence from written means
            // it can still be changed before output.
            const bool mateBuffered = !written.count(m);
            bool doNotFixMates = false;
            bool reQueueMate = false;
            // A mapped read is always fixed, even against a mate already written, since its own
            // fields still benefit. An unmapped read is fixed only with a mapped mate that is
            // still buffered. Two unmapped reads are left alone.
            if (thisMapped) {
                reQueueMate = !mateMapped;
            } else if (mateMapped) {
                doNotFixMates = !mateBuffered;
            } else {
                doNotFixMates = true;
            }
            if (traceFile) std::fprintf(traceFile, "doNotFixMates:%c\n", tf(doNotFixMates));
            if (!doNotFixMates) {
                // The mate's ordering keys change: it leaves the buffer while
                // they do.
                const bool takenOut = mateBuffered;
                if (takenOut) {
                    unbuffer(m);
                    // An unmapped mate is about to take this read's position and may therefore
                    // wait longer in the buffer, so it gets its own copy of the record.
                    if (reQueueMate) m->ownRecord();
                }
                if (traceFile) std::fprintf(traceFile, "reQueueMate:%c\n", tf(reQueueMate && takenOut));
                MateFixEntry::setMateInfo(*m, *e);
                if (takenOut) {
                    bamOutputBuff.insert(m);
                    if (traceFile && reQueueMate) trace("insert mate to bamOutputBuff:", *m, "\n");
                }
            }
            if (traceFile) std::fprintf(traceFile, "forMateMatching.erase (C): %s\n", name.data());
            // The pair is finished. This may delete m, so m must not be used below.
            eraseMateMatch(name);
        } else if (movablePair(rec, maxInsertSize)) {
            forMateMatching.emplace(name, e);
            if (traceFile) std::fprintf(traceFile, "forMateMatching add (D): %s\n", name.data());
        }
    }

    bamOutputBuff.insert(entry.release());
    if (traceFile) trace("insert read to bamOutputBuff:", *e, "\n");

    ++addCount;
    if (addCount % 1000 == 0) {
        // Reads that no later read can move before are written.
        const int64_t p = e->record->pos;
        while (!bamOutputBuff.empty()) {
            MateFixEntry* f = *bamOutputBuff.begin();
            // With maxMove 200 and p 10000, a read at 9600 is held (9600 + 400 >= 10000) and one
            // at 9599 may go, unless it is a movable pair whose mate lies at 9600 or later. The
            // loop stops at the first held read instead of skipping it, so output stays sorted.
            if ((movablePair(f->record, maxInsertSize) && int64_t(f->matePos) + 2 * maxMove >= p) ||
                int64_t(f->pos) + 2 * maxMove >= p) {
                if (traceFile) trace("stop emit read:", *f, "\n");
                break;
            }
            // Dropping the name first makes writeOut free the entry instead of keeping it for a
            // mate.
            if (!(f->record->flag & kSecondary)) {
                const std::string_view name = bam_get_qname(f->record);
                if (forMateMatching.find(name) != forMateMatching.end()) {
                    if (traceFile)
                        std::fprintf(traceFile, "forMateMatching.erase (E): %s\n", name.data());
                    eraseMateMatch(name);
                }
            }
            if (traceFile) trace("emit read:", *f, "\n");
            // The position is saved and the entry removed from the buffer before writeOut, which
            // may delete it. From here on addRead refuses reads placed earlier.
            lastMateFixLoc = f->pos;
            bamOutputBuff.erase(bamOutputBuff.begin());
            writeOut(f);
        }
    }
    if (traceFile) std::fputs("Done add Read\n", traceFile);
}

// Takes ownership of e. It either moves to written to wait for its mate or is freed on return, on
// early exits and exceptions as well. Callers must already have removed it from the buffer.
void RealignMateFixer::writeOut(MateFixEntry* e) {
    std::unique_ptr<MateFixEntry> freed;
    // Only paired reads are ever named there.
    bool kept = false;
    if (e->record->flag & kPaired) {
        auto named = forMateMatching.find(std::string_view(bam_get_qname(e->record)));
        // The pointer is compared as well as the name, because another record of the same template
        // may be the one registered.
        kept = named != forMateMatching.end() && named->second == e;
    }
    if (kept) {
        // Its mate may still come: the record must outlive the read cache's.
        written.insert(e);
        e->ownRecord();
    } else {
        freed.reset(e);
    }

    const Shard& shard = context->shard;
    // Ownership is settled before this test, so a read outside the shard can still serve as a mate
    // without being output. The range is half-open: for a shard of 1000 to 2000, position 1999 is
    // written and 2000 is not.
    if (e->pos < 0 || uint32_t(e->pos) < shard.start || uint32_t(e->pos) >= shard.end) return;
    if (traceFile) trace("writeOut read:", *e, "\n");

    // The read cache's record is never changed: a lent one is rewritten in
    // a copy when it needs an edit.
    BamRecord* out = e->record;
    const bool hasPg = bam_aux_find(out, "PG") != nullptr;
    if (!e->ownsRecord && (e->mateInfoChanged || hasPg)) {
        if (!bam_record_copy(&scratch, e->record)) throwOutOfMemory();
        out = &scratch;
    }
    if (e->mateInfoChanged) {
        out->pos = e->pos;
        out->mpos = e->matePos;
        out->isize = e->insertSize;
        out->bin = e->bin;
        // The old tag goes before the new one is appended, so the record never carries two. An
        // empty mateCigar leaves it without MC. MQ below is handled the same way, and each tag is
        // looked up afresh because edits can shift the data.
        if (uint8_t* mc = bam_aux_find(out, "MC")) bam_aux_delete(out, mc);
        if (!e->mateCigar.empty())
            appendOrThrow(out, "MC", 'Z', int(e->mateCigar.size() + 1), e->mateCigar.c_str());
        if (uint8_t* mq = bam_aux_find(out, "MQ")) bam_aux_delete(out, mq);
        if (!e->noMateMapq) appendOrThrow(out, "MQ", 'C', 1, &e->mateMapq);
    }
    // PG is removed even from reads whose mate fields did not change, which is why hasPg alone
    // also forces the scratch copy.
    if (hasPg) bam_aux_remove_pg(out);
    write(out);
}

// Writes what is left in sorted order. Entries still named in forMateMatching move to written and
// stay allocated until their name is erased or reset runs.
void RealignMateFixer::flushAtShardEnd() {
    if (traceFile) std::fputs("flush at shard end\n", traceFile);
    auto held = std::move(bamOutputBuff);
    bamOutputBuff.clear();
    for (MateFixEntry* e : held) {
        if (traceFile) trace("flush read:", *e, "\n");
        writeOut(e);
    }
}

}  // namespace plx
