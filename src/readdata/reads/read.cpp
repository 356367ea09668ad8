/*
 * Represents aligned reads in memory, with CIGAR walks, BAM output, comparison, flag printing and
 * the extraction of mate pairs from lists. setFromBam points a read's name, CIGAR and qualities
 * into the data of a BAM record; BAMRead keeps that data in a buffer of its own, so code that
 * moves the buffer has to call setFromBam again. Behind the record data lies room for the decoded
 * bases, which the first call of bases() fills. Reads without BI/BD values share one default text
 * until addDefaultIndelQuals gives them fields of their own.
 */
#include "readdata/reads/read.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/alloc.h"
#include "base/settings.h"
#include "readdata/bam/cigar.h"
#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

// The default indel qualities live in one reserved address range as long as
// the longest possible read; only the prefix that reads have asked for is
// filled (and so committed). Growing never moves the text, so a pointer handed
// out stays valid and the same for all reads.
class DefaultIndelQuals {
  public:
    // MAP_NORESERVE keeps the 2 GiB range from being charged as memory up front. Anonymous pages
    // start as zeros, and that supplies the NUL behind the filled part.
    DefaultIndelQuals() {
        void* p = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throwOutOfMemory();
        text = static_cast<char*>(p);
        grow(4096);
    }
    ~DefaultIndelQuals() { munmap(text, kReserve); }

    // Returns text that is at least length long, usually longer, so callers must go by the read's
    // length and not by strlen. The acquire load pairs with the release store in grow: a thread
    // that sees the new size also sees the bytes.
    const char* get(int length) {
        const size_t need = size_t(std::max(length, 0));
        if (filled.load(std::memory_order_acquire) < need) grow(need);
        return text;
    }

  private:
    // Past the largest int32 length, so the text stays NUL-terminated.
    static constexpr size_t kReserve = size_t(1) << 31;

    void grow(size_t need) {
        std::lock_guard<std::mutex> lock(growing);
        // Read again under the lock, as another thread may have grown the text while this one
        // waited.
        const size_t have = filled.load(std::memory_order_relaxed);
        if (have >= need) return;
        // At least doubles, so that slowly rising lengths do not refill each time: from 4096, a
        // need of 5000 gives 8192 and a need of 10000 gives 10000. The last byte of the range is
        // never written.
        const size_t want = std::min(std::max(need, 2 * have), kReserve - 1);
        // Readers only look below `have`: the bytes written here are new.
        std::memset(text + have, 'N', want - have);
        filled.store(want, std::memory_order_release);
    }

    char* text = nullptr;
    std::atomic<size_t> filled{0};
    std::mutex growing;
};

// Built on first use, which C++ makes thread-safe for a local static.
DefaultIndelQuals& sharedIndelQuals() {
    static DefaultIndelQuals quals;
    return quals;
}

// BAMRead::basesState_.
enum : uint8_t { kBasesPacked, kBasesDecoding, kBasesDecoded };

// The setting is looked up once, at the first call; later changes to it have no effect.
bool printFlaggedReads() {
    static const bool on = settingIsSet(Setting::kPrintFlaggedReads);
    return on;
}

// A hard clip gives 0, which nextBlock skips, since it covers neither read bases nor reference.
// Skipped regions and padding fall under kBlockOther.
uint32_t blockType(uint32_t op) {
    switch (op) {
        case kCigarMatch:
        case kCigarEqual:
        case kCigarDiff:
            return kBlockMatch;
        case kCigarIns:
            return kBlockInsertion;
        case kCigarDel:
            return kBlockDeletion;
        case kCigarSoftClip:
            return kBlockSoftClip;
        case kCigarHardClip:
            return 0;
        default:
            return kBlockOther;
    }
}

// The BI/BD value of a record: the type byte of a Z field with that tag.
const uint8_t* findIndelQualTag(const BamRecord* rec, const char* tag) {
    const uint8_t* p = bam_aux_find(rec, tag);
    return p && *p == 'Z' ? p : nullptr;
}

// Bytes before the data so that the CIGAR after a name of this length is
// 4-aligned and Read::cigar can be indexed directly.
size_t namePad(uint8_t lQname) {
    // With a 10-byte name the pad is 2, so the name starts at offset 2 and the CIGAR at offset 12.
    // The outer modulo turns 4 into 0 for lengths that already fit.
    return (4 - lQname % 4) % 4;
}

void reserveOutput(BamRecord* out, int64_t size) {
    if (out->data && out->m_data >= size) return;
    // Freed rather than reallocated because the old content is not needed. Pointer and size are
    // cleared first, so out never refers to freed memory if the allocation throws.
    std::free(out->data);
    out->data = nullptr;
    out->m_data = 0;
    out->data = static_cast<uint8_t*>(checkedMalloc(size_t(size)));
    out->m_data = int32_t(size);
}

// Writes the highest bit first and a dash for a clear bit. Word 0x5 with count 12 gives nine
// dashes, flagLegend[2], a dash and flagLegend[0].
std::string flagLetters(uint32_t word, int count) {
    std::string s(size_t(count), '-');
    for (int k = 0; k < count; ++k) {
        const int bit = count - 1 - k;
        if (word >> bit & 1) s[size_t(k)] = flagLegend[bit];
    }
    return s;
}

// Indexed by bit number, like flagLegend. Entries 16 to 20 describe the extended flags; the null
// entries are left out of the printed legend.
const char* const kFlagDescriptions[21] = {
    "paired",    "Proper pair", "unmap",     "mate Unmap", "reverse", "mate Reverse",
    "read1",     "read2",       "secondary", "QC failure", "dup",     "Supplementary",
    nullptr,     nullptr,       nullptr,     nullptr,      "badMate", "malFormed",
    "Nomapqual", "zeromapqual", "badCigar"};

// Moves the two reads of a name from `from` to `to`, the earlier one first.
void movePair(std::list<Read*>& from, std::list<Read*>& to, std::list<Read*>::iterator first,
              std::list<Read*>::iterator second) {
    // Splicing relinks the list nodes without copying, so iterators stay valid but now belong to
    // the other list.
    to.splice(to.end(), from, first);
    to.splice(to.end(), from, second);
}

}  // namespace

// Set once a 21-letter flag text has been made, so that printFlagLegend knows to explain the
// extended letters too.
std::atomic<int> extendedFlagsSeen{0};

const char* defaultIndelQuals(int length) {
    return sharedIndelQuals().get(length);
}

// --- Read ---

char* Read::bases() {
    return bases_;
}

uint8_t* Read::quals() {
    return quals_;
}

const char* Read::insertionQuals() {
    return defaultIndelQuals(length);
}

const char* Read::deletionQuals() {
    return defaultIndelQuals(length);
}

// Does nothing here, as a plain Read has no auxiliary fields to append to; BAMRead overrides it.
void Read::addDefaultIndelQuals() {}

// Builds the record from the fields alone, without auxiliary tags. The core goes in before the
// CIGAR, bases and qualities because their places in the data are computed from the lengths it
// holds.
void Read::toBam(BamRecord* out) {
    const size_t nameLen = std::strlen(name) + 1;
    // A read without reference bases is binned as covering its first base,
    // as BAM writers do.
    const BAMCore core{.tid = tid,
                       .pos = pos,
                       .end = std::max(end, pos + 1),
                       .mapq = mapq,
                       .flag = flag,
                       .mtid = mateTid,
                       .mpos = matePos,
                       .isize = insertSize,
                       .lQname = int(nameLen),
                       .nCigar = cigarCount,
                       .lQseq = length,
                       .lAux = 0};
    reserveOutput(out, bam_core_data_length(core));
    bam_set_core(out, core);
    std::memcpy(out->data, name, nameLen);
    for (int k = 0; k < cigarCount; ++k) bam_cigar_set_word(bam_get_cigar(out), k, cigar[k]);
    if (length > 0) {
        bam_set_seq_string(out, bases(), false);
        std::memcpy(bam_get_qual(out), quals(), size_t(length));
    }
}

// Takes pointers into rec and copies no text, so rec's data must stay in place as long as the read
// uses it. Dropping bases_ is part of this: decoded bases belong to the earlier data.
void Read::setFromBam(BamRecord* rec) {
    tid = rec->tid;
    pos = rec->pos;
    mateTid = rec->mtid;
    matePos = rec->mpos;
    insertSize = rec->isize;
    mapq = rec->mapq;
    flag = rec->flag;
    end = rec->n_cigar ? bam_cigar_ref_end(rec) : rec->pos + 1;
    length = rec->l_qseq;
    cigarCount = rec->n_cigar;
    name = bam_get_qname(rec);
    cigar = reinterpret_cast<const uint32_t*>(bam_get_cigar(rec));
    quals_ = bam_get_qual(rec);
    bases_ = nullptr;

    extFlags = 0;
    // 0x1 is "paired" and 0x8 "mate unmapped": flag 0x1 with a mate on another contig sets
    // badMate, flag 0x9 does not.
    if ((flag & 0x9) == 0x1 && mateTid != tid) extFlags |= badMate;
    if (mapq == 255) {
        extFlags |= Nomapqual;
    } else if (mapq == 0) {
        extFlags |= zeromapqual;
    }
    if (extFlags && !(flag & kBAMFlagUnmapped) && printFlaggedReads()) {
        extendedFlagsSeen.store(1, std::memory_order_relaxed);
        std::fprintf(stderr, "%s\t%d\t%d\t%s\n", name, tid, pos,
                     flagLetters(flagWord(), 21).c_str());
    }
}

std::string Read::getCigarString() const {
    return cigarToString(cigarCount, cigar);
}

// Gives the half-open query range for the reference range [from, to), clipped to the read, or
// false when they do not overlap. For 10M at position 100 and the range 103 to 106, qbeg is 3 and
// qend 6. One forward-moving cursor serves both ends, so from must not lie after to.
bool Read::getAlignment(Locus from, Locus to, int& qbeg, int& qend) const {
    const Locus start = Locus(pos);
    if (start >= to || Locus(end) <= from) return false;
    CigarCursor c(cigar, cigarCount, start);
    // An insertion or soft clip just before the range begin stays out; one
    // just after the range end is included.
    const int64_t first = std::max(from, start);
    c.advanceToRef(first);
    qbeg = int(c.queryAt(first));
    const int64_t last = std::min(Locus(end), to);
    c.advanceToRef(last);
    qend = int(c.queryAt(last));
    return true;
}

// Clips the window to the read and sets refEnd to the read's start, because nextBlock begins each
// operation where the last one ended.
void Read::beginBlocks(AlignmentBlockIter& it, Locus from, Locus to, uint32_t typeMask) const {
    it = AlignmentBlockIter{};
    it.windowBegin = int32_t(std::max(Locus(pos), from));
    it.windowEnd = int32_t(std::min(to, Locus(end)));
    it.typeMask = typeMask;
    it.refEnd = pos;
}

// Advances by CIGAR operations until one matches the mask and touches the window. refEnd, queryEnd
// and nextIndex are the point to resume from, so callers must leave them alone between calls. The
// loop test is <= so that an insertion exactly at the window end is still seen.
bool Read::nextBlock(AlignmentBlockIter& it) const {
    while (it.nextIndex < cigarCount && it.refEnd <= it.windowEnd) {
        CigarCursor c(cigar, cigarCount, it.refEnd, it.queryEnd, it.nextIndex);
        const uint32_t op = c.op();
        const bool readBases = c.movesQuery();
        it.nextType = 0;
        it.refBegin = it.refEnd;
        it.queryBegin = it.queryEnd;
        it.prevType = it.type;
        it.opLetter = cigarLetter(op);
        it.type = blockType(op);
        c.next();
        it.refEnd = int32_t(c.ref());
        it.queryEnd = int32_t(c.query());
        it.nextIndex = c.index();
        if (it.type == 0 || !(it.type & it.typeMask)) continue;
        if (it.refEnd < it.windowBegin) continue;
        // Drops an operation that covers reference and ends where the window begins. An insertion
        // at that point has refEnd equal to refBegin and is kept.
        if (it.refEnd == it.windowBegin && it.refEnd > it.refBegin) continue;
        if (it.refBegin < it.windowBegin) {
            // Query positions shift only if the operation reads bases. For 10M at 100 and the
            // window 103 to 106, queryBegin goes from 0 to 3 and queryEnd from 10 to 6; a deletion
            // keeps its query position.
            if (readBases) it.queryBegin += it.windowBegin - it.refBegin;
            it.refBegin = it.windowBegin;
            it.prevType = it.type;  // cut at the window begin
        }
        if (it.refEnd > it.windowEnd) {
            if (readBases) it.queryEnd -= it.refEnd - it.windowEnd;
            it.refEnd = it.windowEnd;
            it.nextType = it.type;  // cut at the window end
            // Ends the walk: refEnd is no longer an operation boundary, so resuming from it would
            // misplace what follows.
            it.nextIndex = cigarCount;
        } else if (!c.done()) {
            const uint32_t next = blockType(c.op());
            // A hard clip has type 0, which would look like the end of the CIGAR, so it is
            // reported as kBlockOther.
            it.nextType = next ? next : kBlockOther;
        }
        // Nothing may be left after cutting, as when a match starts exactly at the window end;
        // such empty blocks are not returned.
        if (it.refEnd > it.refBegin || it.queryEnd > it.queryBegin) return true;
    }
    return false;
}

// Counts the soft-clipped bases of quality minQual or more at each end. In 5S90M5S that looks at
// query positions 0 to 4 and 95 to 99.
void Read::countSoftClips(int& leading, int& trailing, uint8_t minQual) {
    // The leading clip ends at the first operation other than S or H; the
    // trailing one is what follows the last such operation.
    int lead = 0;
    CigarCursor c(*this);
    for (; !c.done() && c.isClip(); c.next())
        if (c.op() == kCigarSoftClip) lead += int(c.len());
    int trail = int(CigarCursor(*this).trailingSoftClip());
    // A CIGAR of clips only: both walks see the same bases.
    lead = std::min(lead, length);
    // The CIGAR may claim more bases than are stored, for instance when the sequence is absent and
    // length is 0; the limit keeps the loops inside the quality array.
    trail = std::min(trail, length);
    const uint8_t* q = quals();
    leading = trailing = 0;
    for (int i = 0; i < lead; ++i) leading += q[i] >= minQual;
    for (int i = length - trail; i < length; ++i) trailing += q[i] >= minQual;
}

// --- BAMRead ---

BAMRead::BAMRead(const BamRecord* rec, ReadGroupInfo* group, bool addIndelQuals, int input) {
    reset(rec, group, addIndelQuals, input);
}

// Copies rec into the read's buffer, which is reused when large enough. rec must not be this
// read's own record, because allocate may free that buffer before it copies.
void BAMRead::reset(const BamRecord* rec, ReadGroupInfo* group, bool addIndelQuals, int input) {
    readGroup = group;
    inputIndex = input;
    insertionQualOffset = 0;
    deletionQualOffset = 0;
    const int64_t len = std::max(rec->l_qseq, 0);
    if (!addIndelQuals) {
        allocate(rec, int64_t(rec->data_len) + len);
    } else {
        const uint8_t* bi = findIndelQualTag(rec, "BI");
        const uint8_t* bd = findIndelQualTag(rec, "BD");
        const int missing = !bi + !bd;
        // A missing tag takes len + 4 bytes: two for the name, one for the type, the text and its
        // NUL. With 300 data bytes, 100 bases and both tags missing the sum is 300 + 100 + 208 =
        // 608, where the plain 100 is room for decoded bases.
        allocate(rec, int64_t(rec->data_len) + len + missing * (len + 4));
        // Kept as an offset, so it holds for the copy as well as for rec and survives a move of
        // the buffer. 0 can stand for "not known" because the data starts with the name.
        if (bi) insertionQualOffset = int32_t(bi + 1 - rec->data);
        if (bd) deletionQualOffset = int32_t(bd + 1 - rec->data);
        if (!bi) appendIndelQuals("BI", insertionQualOffset);
        if (!bd) appendIndelQuals("BD", deletionQualOffset);
    }
    setFromBam(&record);
    basesState_.store(kBasesPacked, std::memory_order_relaxed);
}

BAMRead::~BAMRead() {
    std::free(buffer_);
}

void BAMRead::allocate(const BamRecord* rec, int64_t capacity) {
    if (capacity > INT32_MAX) throwOutOfMemory();
    const size_t pad = namePad(rec->l_qname);
    const size_t need = pad + size_t(std::max<int64_t>(capacity, 1));
    if (!buffer_ || bufferSize_ < need) {
        std::free(buffer_);
        // Cleared before the allocation, so that the destructor does not free the old buffer again
        // if it throws.
        buffer_ = nullptr;
        bufferSize_ = 0;
        buffer_ = static_cast<uint8_t*>(checkedMalloc(need));
        bufferSize_ = need;
    }
    record = *rec;
    // The struct copy above also took over rec's data pointer; from here on the record refers to
    // the read's own buffer.
    record.data = buffer_ + pad;
    record.m_data = int32_t(std::min<size_t>(bufferSize_ - pad, INT32_MAX));
    if (rec->data_len > 0) std::memcpy(record.data, rec->data, size_t(rec->data_len));
}

// Appends tag:Z:NNN... at the data end; the room must be there.
void BAMRead::appendIndelQuals(const char* tag, int32_t& offset) {
    const int32_t len = std::max(record.l_qseq, 0);
    uint8_t* p = record.data + record.data_len;
    p[0] = uint8_t(tag[0]);
    p[1] = uint8_t(tag[1]);
    p[2] = 'Z';
    std::memset(p + 3, 'N', size_t(len));
    p[3 + len] = 0;
    // With 300 data bytes and 100 bases the text starts at 303 and data_len becomes 404. This
    // overwrites the place of decoded bases, so callers set the state back to packed afterwards.
    offset = record.data_len + 3;
    record.l_aux += len + 4;
    record.data_len += len + 4;
}

char* BAMRead::bases() {
    if (basesState_.load(std::memory_order_acquire) != kBasesDecoded) decodeBases();
    return bases_;
}

// The thread that wins the exchange decodes into the room behind the record data; the others wait.
// bases_ is written before the release store, so a thread that reads kBasesDecoded with acquire
// also sees the pointer and the text. No byte is reserved for a NUL, so readers must go by length.
void BAMRead::decodeBases() {
    uint8_t state = kBasesPacked;
    if (basesState_.compare_exchange_strong(state, kBasesDecoding, std::memory_order_acquire)) {
        char* out = reinterpret_cast<char*>(record.data + record.data_len);
        bam_get_seq_string(&record, out, false);
        bases_ = out;
        basesState_.store(kBasesDecoded, std::memory_order_release);
        return;
    }
    // Another thread is decoding them: one read's worth, soon done.
    while (basesState_.load(std::memory_order_acquire) != kBasesDecoded) std::this_thread::yield();
}

// Without a stored offset the tags are searched on each call, and reads that lack the tag get the
// shared default text, which must not be written to.
const char* BAMRead::insertionQuals() {
    if (insertionQualOffset)
        return reinterpret_cast<const char*>(record.data + insertionQualOffset);
    if (const uint8_t* p = findIndelQualTag(&record, "BI"))
        return reinterpret_cast<const char*>(p + 1);
    return defaultIndelQuals(length);
}

const char* BAMRead::deletionQuals() {
    if (deletionQualOffset) return reinterpret_cast<const char*>(record.data + deletionQualOffset);
    if (const uint8_t* p = findIndelQualTag(&record, "BD"))
        return reinterpret_cast<const char*>(p + 1);
    return defaultIndelQuals(length);
}

// Gives the read BI and BD values of its own. Growing the buffer can move it, so pointers taken
// earlier from name, cigar, quals() or bases() become invalid. setFromBam renews them and also
// reloads fields such as tid and flag from the record, so edits to those belong after this call.
// No other thread may use the read meanwhile.
void BAMRead::addDefaultIndelQuals() {
    if (insertionQualOffset && deletionQualOffset) return;
    // A record read without the indel qualities may still carry them: use
    // those rather than append a second field of the same tag.
    if (!insertionQualOffset) {
        if (const uint8_t* p = findIndelQualTag(&record, "BI"))
            insertionQualOffset = int32_t(p + 1 - record.data);
    }
    if (!deletionQualOffset) {
        if (const uint8_t* p = findIndelQualTag(&record, "BD"))
            deletionQualOffset = int32_t(p + 1 - record.data);
    }
    const int missing = !insertionQualOffset + !deletionQualOffset;
    if (missing == 0) return;
    const int64_t len = std::max(record.l_qseq, 0);
    // Includes len bytes for decoding the bases again behind the new fields.
    const int64_t need = int64_t(record.data_len) + missing * (len + 4) + len;
    if (need > INT32_MAX) throwOutOfMemory();
    if (record.m_data < need) {
        const size_t pad = namePad(record.l_qname);
        auto* buffer = static_cast<uint8_t*>(checkedRealloc(buffer_, pad + size_t(need)));
        buffer_ = buffer;
        bufferSize_ = pad + size_t(need);
        record.data = buffer + pad;
        record.m_data = int32_t(need);
    }
    if (!insertionQualOffset) appendIndelQuals("BI", insertionQualOffset);
    if (!deletionQualOffset) appendIndelQuals("BD", deletionQualOffset);
    // The fields took the room of any bases decoded before.
    setFromBam(&record);
    basesState_.store(kBasesPacked, std::memory_order_relaxed);
}

namespace {

// tid indexes the contigs of the merged header. A missing group or header, a negative tid (no
// contig) and one past the list give null.
const char* mergedContigName(const ReadGroupInfo* group, int32_t tid) {
    if (!group || !group->header || tid < 0) return nullptr;
    const std::vector<Contig>& contigs = group->header->contigs;
    return size_t(tid) < contigs.size() ? contigs[size_t(tid)].name.c_str() : nullptr;
}

}  // namespace

const char* BAMRead::getContigName() const {
    return mergedContigName(readGroup, tid);
}

const char* BAMRead::getMateContigName() const {
    return mergedContigName(readGroup, mateTid);
}

// Copies the stored record but takes tid, mate tid and flag from the read's fields, so changes
// made to those reach the output. Other fields, such as pos and mapq, come from the record.
void BAMRead::toBam(BamRecord* out) {
    reserveOutput(out, record.data_len);
    const int32_t capacity = out->m_data;
    uint8_t* data = out->data;
    *out = record;
    // The struct copy replaced out's own buffer and capacity; putting them back keeps the two
    // records from sharing memory.
    out->data = data;
    out->m_data = capacity;
    out->tid = tid;
    out->mtid = mateTid;
    out->flag = flag;
    if (record.data_len > 0) std::memcpy(out->data, record.data, size_t(record.data_len));
    bam_aux_remove_pg(out);
}

// --- small operations ---

int compareReads(const Read* a, const Read* b) {
    // Orders forward reads before reverse ones, then by name, flag, mapping quality and mate
    // fields; 0 means equal in all of these. Mate positions and insert sizes are compared rather
    // than subtracted, since a difference could overflow.
    const int strandA = a->flag & kBAMFlagReverse, strandB = b->flag & kBAMFlagReverse;
    if (strandA != strandB) return strandA ? 1 : -1;
    if (int c = std::strcmp(a->name, b->name)) return c;
    if (a->flag != b->flag) return int(a->flag) - int(b->flag);
    if (a->mapq != b->mapq) return int(a->mapq) - int(b->mapq);
    if (a->mateTid != b->mateTid) return a->mateTid < b->mateTid ? -1 : 1;
    if (a->matePos != b->matePos) return a->matePos < b->matePos ? -1 : 1;
    if (a->insertSize != b->insertSize) return a->insertSize < b->insertSize ? -1 : 1;
    return 0;
}

std::string flagsToString(uint32_t word) {
    // Extended flags start at bit 16, so a smaller word needs just the 12 standard letters.
    // 0x10001 gives 21 letters, with bit 16 at index 4 and bit 0 at index 20.
    if (word < 0x10000) return flagLetters(word, 12);
    extendedFlagsSeen.store(1, std::memory_order_relaxed);
    return flagLetters(word, 21);
}

std::string flagsToString(const Read& read) {
    if (!read.extFlags) return flagLetters(read.flag, 12);
    extendedFlagsSeen.store(1, std::memory_order_relaxed);
    return flagLetters(read.flagWord(), 21);
}

// Call it after the flags have been printed, as the length of the legend depends on whether
// extended letters came up.
void printFlagLegend() {
    std::fputs("-------------------------\n", stderr);
    std::fputs("flag desc\n", stderr);
    const int shown = extendedFlagsSeen.load(std::memory_order_relaxed) ? 21 : 12;
    for (int k = 0; k < shown; ++k) {
        if (kFlagDescriptions[k])
            std::fprintf(stderr, "%c: %s\n", flagLegend[k], kFlagDescriptions[k]);
    }
}

// Moves pairs by what the reads say of their mates: a read takes part if its mate starts before
// the read's own end. A read at 100 to 200 with its mate at 150 qualifies, with its mate at 200 it
// does not. Reads left without a partner stay in from.
void moveOverlappingPairs(std::list<Read*>& from, std::list<Read*>& to) {
    ReadNameMap<std::list<Read*>::iterator> seen(kReadNameMapBuckets);
    for (auto it = from.begin(); it != from.end();) {
        const Read* r = *it;
        // Steps on before any splice; otherwise the loop would follow the moved node into the
        // other list.
        auto current = it++;
        if (r->matePos == -1 || r->matePos >= r->end) continue;
        auto [at, fresh] = seen.emplace(r->name, current);
        if (fresh) continue;
        const auto first = at->second;
        // Forgets the name, so that a third read with it starts a new pair.
        seen.erase(at);
        movePair(from, to, first, current);
    }
}

// Tests the alignments themselves instead of the mate fields. Comparing only the later read's
// start with the earlier one's end relies on from being in position order. With reads of one name
// at 100-200, 250-350 and 300-400, the second replaces the first in the map and pairs with the
// third; the first stays in from.
void moveOverlappingPairsByAlignment(std::list<Read*>& from, std::list<Read*>& to) {
    ReadNameMap<std::list<Read*>::iterator> seen(kReadNameMapBuckets);
    for (auto it = from.begin(); it != from.end();) {
        const Read* r = *it;
        auto current = it++;
        if (!(r->flag & 0x1)) continue;
        auto [at, fresh] = seen.emplace(r->name, current);
        if (fresh) continue;
        if (r->pos >= (*at->second)->end) {  // no overlap: the later read waits for its own mate
            at->second = current;
            continue;
        }
        const auto first = at->second;
        seen.erase(at);
        movePair(from, to, first, current);
    }
}

// Pairs reads by name wherever they lie. Unpaired reads and those with a bit of mask set stay in
// from, and so does a partner whose mate was left out. mask is tested against flagWord(), so it
// can name extended flags as well.
void moveCompletePairs(std::list<Read*>& from, std::list<Read*>& to, uint32_t mask) {
    // Sized for the list up front: growing from a few buckets rehashes often.
    ReadNameMap<std::list<Read*>::iterator> seen(std::max(kReadNameMapBuckets, from.size()));
    for (auto it = from.begin(); it != from.end();) {
        const Read* r = *it;
        auto current = it++;
        if (!(r->flag & 0x1) || (r->flagWord() & mask)) continue;
        auto [at, fresh] = seen.emplace(r->name, current);
        if (fresh) continue;
        const auto first = at->second;
        seen.erase(at);
        movePair(from, to, first, current);
    }
}

}  // namespace plx
