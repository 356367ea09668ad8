#include "readdata/bam/bamimpl.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/alloc.h"
#include "base/errorformat.h"
#include "readdata/io/iohandle.h"

namespace plx {

// Records and headers are read and written in host order.
static_assert(std::endian::native == std::endian::little, "BAM I/O assumes a little-endian host");

namespace {

constexpr char kBAMMagic[4] = {'B', 'A', 'M', '\1'};
constexpr int kCoreSize = 32;
// Block size word plus core: the smallest record there is.
constexpr int kBamRecordHead = 4 + kCoreSize;
// Lengths read from the file above this are filled piece by piece, so that
// a corrupt length ends at the end of the data instead of in an allocation
// of its size.
constexpr int64_t kEagerBytes = int64_t(1) << 24;

struct FreeHeader {
    void operator()(BamHeader* h) const {
        bam_header_clear(h);
        std::free(h);
    }
};
using HeaderPtr = std::unique_ptr<BamHeader, FreeHeader>;

struct FreeRecord {
    void operator()(BamRecord* r) const {
        if (r) std::free(r->data);
        std::free(r);
    }
};
using RecordPtr = std::unique_ptr<BamRecord, FreeRecord>;

struct FreeBytes {
    void operator()(void* p) const { std::free(p); }
};
using BytesPtr = std::unique_ptr<char, FreeBytes>;

inline int32_t loadI32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

BamRecord* newRecord() {
    return static_cast<BamRecord*>(checkedCalloc(1, sizeof(BamRecord)));
}

void freeRecord(BamRecord* r) {
    FreeRecord()(r);
}

// The read name for messages, cut at the data that is there.
std::string bamRecordName(const BamRecord* r) {
    const size_t room = size_t(std::max(0, std::min<int32_t>(r->l_qname, r->data_len)));
    const char* name = reinterpret_cast<const char*>(r->data);
    return room ? std::string(name, strnlen(name, room)) : std::string();
}

// A byte of a file for a message: itself when printable.
std::string printable(uint8_t c) {
    if (std::isprint(c)) return std::string(1, char(c));
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(c));
    return hex;
}

[[noreturn]] void throwTruncated(const std::string& path) {
    PLX_THROW(std::runtime_error, "Failed to read %s: %s\n", path, "corrupted or truncated");
}

// Reads exactly n bytes of the header: short reads and errors raise.
void readHeaderBytes(BGZFHandle& in, const std::string& path, void* buf, size_t n) {
    const ssize_t got = in.read(buf, n);
    if (got == ssize_t(n)) return;
    if (got < 0) PLX_THROW(std::runtime_error, "Failed to read %s: %s\n", path, in.strerror());
    throwTruncated(path);
}

// n bytes followed by one NUL, in a buffer that grows with the data that
// actually arrives.
BytesPtr readHeaderString(BGZFHandle& in, const std::string& path, uint32_t n) {
    size_t cap = size_t(std::min<int64_t>(n, kEagerBytes));
    BytesPtr buf(static_cast<char*>(checkedMalloc(cap + 1)));
    size_t have = 0;
    while (have < n) {
        if (have == cap) {
            cap = std::min<size_t>(n, cap * 2);
            char* grown = static_cast<char*>(checkedRealloc(buf.get(), cap + 1));
            (void)buf.release();
            buf.reset(grown);
        }
        readHeaderBytes(in, path, buf.get() + have, cap - have);
        have = cap;
    }
    buf.get()[n] = '\0';
    return buf;
}

// Every line of the header text up to its first NUL (the text may be
// padded with NULs) must be a SAM header line: '@', a two-letter record
// type, then a tab or the end of the line.
void checkHeaderText(const char* text, const std::string& path) {
    int lineNumber = 0;
    for (const char* line = text; *line;) {
        ++lineNumber;
        const char* newline = std::strchr(line, '\n');
        const size_t length = newline ? size_t(newline - line) : std::strlen(line);
        const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)); };
        if (length < 3 || line[0] != '@' || !letter(line[1]) || !letter(line[2]) ||
            (length > 3 && line[3] != '\t')) {
            PLX_THROW(std::runtime_error,
                      "Invalid BAM header from file %s: line %d is no SAM header line: \"%s\"\n",
                      path, lineNumber, std::string(line, std::min<size_t>(length, 40)));
        }
        if (!newline) break;
        line = newline + 1;
    }
}

int32_t readHeaderInt(BGZFHandle& in, const std::string& path) {
    uint8_t word[4];
    readHeaderBytes(in, path, word, 4);
    return loadI32(word);
}

}  // namespace

// ---- BAMImpl ----

BAMImpl::BAMImpl(const char* path) : BAMHandle(path, "BAM") {}

BAMImpl::~BAMImpl() {
    freeHeader();
    std::string error;
    if (closeStream(error) != 0) {
        PLX_PRINT_ERROR("Failed to write to %s: %s\n", path.c_str(), error.c_str());
    }
}

void BAMImpl::open(const char* mode) {
    auto stream = std::make_unique<BGZFHandle>();
    if (stream->reopen(path.c_str(), mode) != 0) {
        PLX_THROW(std::runtime_error, "Failed to open %s: %s\n", path, stream->strerror());
    }
    stream->setBlockCache(true);
    // A file cut between blocks reads cleanly to where it was cut.
    if (!stream->writing() && stream->hasEOFBlock() == 0) {
        std::fprintf(stderr, "Warning: BAM file %s has no end-of-file marker: it may be truncated\n",
                     path.c_str());
    }
    // The header mostly fits its first block: a remote input fetches that
    // first, not a whole window that region reads would not use.
    if (!stream->writing()) stream->limitFetch(0);
    bgzf = std::move(stream);
}

int BAMImpl::closeStream(std::string& error) {
    if (!bgzf) return 0;
    // A reader's earlier failures were raised when they happened.
    const bool writing = bgzf->writing();
    const bool failed = bgzf->close() != 0 && writing;
    if (failed) error = bgzf->strerror();
    bgzf.reset();
    return failed ? -1 : 0;
}

int BAMImpl::close() {
    std::string error;
    if (closeStream(error) != 0)
        PLX_THROW(std::runtime_error, "Failed to write to %s: %s\n", path, error);
    return 0;
}

std::unique_ptr<BAMHandle> BAMImpl::clone() {
    if (!bgzf) return nullptr;
    if (bgzf->writing()) {
        PLX_THROW(std::runtime_error, "Failed to re-open %s: %s\n", path, "open for writing");
    }
    std::unique_ptr<IOHandle> stream = bgzf->clone();
    if (!stream || stream->error() != 0) {
        const char* why = stream ? stream->strerror() : bgzf->strerror();
        PLX_THROW(std::runtime_error, "Failed to re-open %s: %s\n", path, why);
    }
    auto copy = std::make_unique<BAMImpl>(path.c_str());
    copy->bgzf.reset(static_cast<BGZFHandle*>(stream.release()));
    copy->index = index;
    copy->parent = &counters;
    return copy;
}

void BAMImpl::setThreadPool(thread_coop* pool, BlockWrittenFn blockWritten, void* userData) {
    if (!bgzf) return;
    if (bgzf->setThreadPool(pool, blockWritten, userData) != 0) {
        PLX_THROW(std::runtime_error, "Failed to write to %s: %s\n", path, bgzf->strerror());
    }
}

std::unique_ptr<BAMHandle::FetchState> BAMImpl::newFetchState() {
    return std::make_unique<FetchState>(this);
}

BamHeader* BAMImpl::parseHeader() {
    if (!bgzf) PLX_THROW(std::runtime_error, "Failed to read %s: %s\n", path, "not open");
    BGZFHandle& in = *bgzf;
    if (in.seek(0, SEEK_SET) != 0) {
        PLX_THROW(std::runtime_error, "Failed to rewind %s: %s\n", path, in.strerror());
    }
    char magic[4];
    const ssize_t got = in.read(magic, 4);
    if (got < 0) PLX_THROW(std::runtime_error, "Failed to read %s: %s\n", path, in.strerror());
    if (got != 4 || std::memcmp(magic, kBAMMagic, 4) != 0) {
        PLX_THROW(std::runtime_error, "Invalid BAM header from file %s\n", path);
    }

    HeaderPtr h(static_cast<BamHeader*>(checkedCalloc(1, sizeof(BamHeader))));
    const int32_t textLength = readHeaderInt(in, path);
    if (textLength < 0) PLX_THROW(std::runtime_error, "Invalid BAM header from file %s\n", path);
    h->text = readHeaderString(in, path, uint32_t(textLength)).release();
    h->l_text = uint32_t(textLength);
    checkHeaderText(h->text, path);

    const int32_t nTargets = readHeaderInt(in, path);
    if (nTargets < 0) PLX_THROW(std::runtime_error, "Invalid BAM header from file %s\n", path);
    // Filled as references arrive: a corrupt count ends at the end of the data.
    std::vector<BytesPtr> names;
    std::vector<uint32_t> lengths;
    const size_t expected = size_t(std::min<int64_t>(nTargets, 1 << 16));
    names.reserve(expected);
    lengths.reserve(expected);
    for (int32_t k = 0; k < nTargets; ++k) {
        const int32_t nameLength = readHeaderInt(in, path);
        if (nameLength <= 0)
            PLX_THROW(std::runtime_error, "Invalid BAM header from file %s\n", path);
        BytesPtr name = readHeaderString(in, path, uint32_t(nameLength));
        if (name.get()[nameLength - 1] != '\0') {
            PLX_THROW(std::runtime_error, "Invalid BAM header from file %s\n", path);
        }
        names.push_back(std::move(name));
        lengths.push_back(uint32_t(readHeaderInt(in, path)));
    }
    if (in.error() != 0)
        PLX_THROW(std::runtime_error, "Failed to read %s: %s\n", path, in.strerror());

    const size_t n = std::max<size_t>(names.size(), 1);
    h->target_name = static_cast<char**>(checkedCalloc(n, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(checkedCalloc(n, sizeof(uint32_t)));
    h->n_targets = nTargets;
    for (size_t k = 0; k < names.size(); ++k) {
        h->target_name[k] = names[k].release();
        h->target_len[k] = lengths[k];
    }
    return h.release();
}

int BAMImpl::readHeader() {
    BamHeader* h = parseHeader();
    freeHeader();
    header = h;
    return 0;
}

int BAMImpl::skipHeader() {
    HeaderPtr skipped(parseHeader());
    return 0;
}

int BAMImpl::writeHeader() {
    if (!bgzf || !header) {
        PLX_THROW(std::runtime_error, "Failed to write to %s: %s\n", path,
                  bgzf ? "no header" : "not open");
    }
    BGZFHandle& out = *bgzf;
    bool ok = out.write(kBAMMagic, 4) == 4;
    uint8_t word[4];
    auto put32 = [&](uint32_t v) {
        store32(word, v);
        ok = ok && out.write(word, 4) == 4;
    };
    put32(header->l_text);
    if (header->l_text > 0) {
        if (header->text) {
            ok = ok && out.write(header->text, header->l_text) == ssize_t(header->l_text);
        } else {
            // A length without text: written as NULs, as it would be read.
            static const char zeros[256] = {};
            for (uint32_t left = header->l_text; ok && left > 0;) {
                const uint32_t piece = std::min<uint32_t>(left, sizeof zeros);
                ok = out.write(zeros, piece) == ssize_t(piece);
                left -= piece;
            }
        }
    }
    put32(uint32_t(header->n_targets));
    for (int32_t k = 0; k < header->n_targets; ++k) {
        const char* name =
            header->target_name && header->target_name[k] ? header->target_name[k] : "";
        const size_t size = std::strlen(name) + 1;
        put32(uint32_t(size));
        ok = ok && out.write(name, size) == ssize_t(size);
        put32(header->target_len ? header->target_len[k] : 0);
    }
    // The first record starts a block of its own.
    if (!ok || out.flush() != 0) {
        PLX_THROW(std::runtime_error, "Failed to write to %s: %s\n", path, out.strerror());
    }
    return 0;
}

std::string BAMImpl::where() const {
    const auto* bai = dynamic_cast<const BamIndex*>(index);
    if (jumpOffset < 0 || !bai) return path;
    return path + " (read from offset " + std::to_string(jumpOffset >> 16) + "/" +
           std::to_string(jumpOffset & 0xffff) + " given by index file " + bai->indexFile + ")";
}

int BAMImpl::read(BamRecord** rec) {
    if (!bgzf) PLX_THROW(std::runtime_error, "Failed to read %s: %s\n", path, "not open");
    if (!*rec) *rec = newRecord();
    BamRecord* r = *rec;

    // A record is at least its block size and core, so one read of both
    // tells the clean end from a cut.
    uint8_t head[kBamRecordHead];
    const ssize_t got = bgzf->read(head, kBamRecordHead);
    if (got == 0) return 0;
    if (got != kBamRecordHead) throwTruncated(where());
    const int32_t blockSize = loadI32(head);
    if (blockSize < kCoreSize) {
        PLX_THROW(std::runtime_error, "Corrupt bam: record block size %d below 32 in bam file %s\n",
                  blockSize, where());
    }
    const uint8_t* core = head + 4;
    const uint32_t binMqNl = uint32_t(loadI32(core + 8));
    const uint32_t flagNc = uint32_t(loadI32(core + 12));
    r->tid = loadI32(core);
    r->pos = loadI32(core + 4);
    r->l_qname = uint8_t(binMqNl);
    r->mapq = uint8_t(binMqNl >> 8);
    r->bin = uint16_t(binMqNl >> 16);
    r->n_cigar = uint16_t(flagNc);
    r->flag = uint16_t(flagNc >> 16);
    r->l_qseq = loadI32(core + 16);
    r->mtid = loadI32(core + 20);
    r->mpos = loadI32(core + 24);
    r->isize = loadI32(core + 28);

    const int32_t dataLength = blockSize - kCoreSize;
    r->data_len = 0;
    for (int64_t have = 0; have < dataLength;) {
        const int64_t piece = std::min<int64_t>(dataLength - have, std::max(have, kEagerBytes));
        if (have + piece > r->m_data && !bam_reserve_data(r, have + piece)) throwOutOfMemory();
        if (bgzf->read(r->data + have, size_t(piece)) != piece) throwTruncated(where());
        have += piece;
    }
    r->data_len = dataLength;

    const int64_t aux = int64_t(dataLength) - r->l_qname - 4 * int64_t(r->n_cigar) -
                        (int64_t(r->l_qseq) + 1) / 2 - r->l_qseq;
    if (r->l_qname == 0 || r->l_qseq < 0 || aux < 0) {
        PLX_THROW(std::runtime_error,
                  "Corrupt bam: read %s has field lengths beyond its block size in bam file %s\n",
                  bamRecordName(r), where());
    }
    r->l_aux = int32_t(aux);
    const uint8_t* field = nullptr;
    switch (bam_aux_check(r, &field)) {
        case AuxDamage::kNone:
            break;
        case AuxDamage::kUnknownArrayType:
            PLX_THROW(std::runtime_error,
                      "Corrupt bam: read %s has an aux array of unknown type '%s' in bam file %s\n",
                      bamRecordName(r), std::string(1, char(field[3])), where());
        case AuxDamage::kUnknownType:
            PLX_THROW(std::runtime_error,
                      "Corrupt bam: read %s has aux field %s of unknown type '%s' in bam file %s\n",
                      bamRecordName(r), std::string(reinterpret_cast<const char*>(field), 2),
                      printable(field[2]), where());
        case AuxDamage::kCutShort:
            PLX_THROW(std::runtime_error,
                      "Corrupt bam: read %s has aux data cut short by the end of the record in "
                      "bam file %s\n",
                      bamRecordName(r), where());
    }
    // A mapped read's CIGAR must account for every base it has.
    if (!(r->flag & kBAMFlagUnmapped) && r->l_qseq > 0 && r->n_cigar > 0) {
        const int64_t queryLength = cigarQueryLength(bam_get_cigar(r), r->n_cigar);
        if (queryLength != r->l_qseq) {
            PLX_THROW(std::runtime_error,
                      "Corrupt bam: read %s has a CIGAR of %ld query bases but %d bases in bam "
                      "file %s\n",
                      bamRecordName(r), long(queryLength), r->l_qseq, where());
        }
    }

    // References beyond the header would index past its name array later;
    // the mate's reference is held to the same bound.
    const int32_t nTargets = header ? header->n_targets : INT32_MAX;
    if (r->tid < -1 || r->tid >= nTargets) {
        PLX_THROW(std::runtime_error,
                  "Corrupt bam: read %s has out of bound tid %d in bam file %s\n", bamRecordName(r),
                  r->tid, where());
    }
    if (r->mtid < -1 || r->mtid >= nTargets) {
        PLX_THROW(std::runtime_error,
                  "Corrupt bam: read %s has out of bound mate tid %d in bam file %s\n",
                  bamRecordName(r), r->mtid, where());
    }
    // What is left to check is the name's terminating NUL.
    if (!isValidRecord(r)) {
        PLX_THROW(std::runtime_error,
                  "Corrupt bam: read %s has a name without its terminating NUL in bam file %s\n",
                  bamRecordName(r), where());
    }
    return blockSize + 4;
}

int BAMImpl::writeRawRecord(const BamRecord* core, int dataLen, const uint8_t* data) {
    if (!bgzf || dataLen < 0 || dataLen > INT32_MAX - kBamRecordHead) return -1;
    // Begin no record in a block that cannot hold it.
    if (bgzf->flushIfFull(size_t(dataLen) + kBamRecordHead) != 0) return -1;
    uint8_t head[kBamRecordHead];
    store32(head, uint32_t(dataLen + kCoreSize));
    store32(head + 4, uint32_t(core->tid));
    store32(head + 8, uint32_t(core->pos));
    store32(head + 12, uint32_t(core->bin) << 16 | uint32_t(core->mapq) << 8 | core->l_qname);
    store32(head + 16, uint32_t(core->flag) << 16 | core->n_cigar);
    store32(head + 20, uint32_t(core->l_qseq));
    store32(head + 24, uint32_t(core->mtid));
    store32(head + 28, uint32_t(core->mpos));
    store32(head + 32, uint32_t(core->isize));
    if (bgzf->write(head, kBamRecordHead) != kBamRecordHead) return -1;
    if (dataLen > 0 && bgzf->write(data, size_t(dataLen)) != dataLen) return -1;
    if (bgzf->error() != 0) return -1;
    return dataLen + kBamRecordHead;
}

int BAMImpl::write(BamRecord* rec) {
    const int written = writeRawRecord(rec, rec->data_len, rec->data);
    if (written < 0) {
        PLX_THROW(std::runtime_error, "Failed to write to %s: %s\n", path,
                  bgzf ? bgzf->strerror() : "not open");
    }
    return written;
}

int64_t BAMImpl::tell() {
    return bgzf ? bgzf->seek(0, SEEK_CUR) : 0;
}

int BAMImpl::flush() {
    if (bgzf && bgzf->flush() != 0) {
        PLX_THROW(std::runtime_error, "Failed to write to %s: %s\n", path, bgzf->strerror());
    }
    return 0;
}

void BAMImpl::setIndex(std::unique_ptr<BamIndexBase> idx) {
    BAMHandle::setIndex(std::move(idx));
    if (header && !checkBamIndexRange(header)) {
        PLX_THROW(std::runtime_error,
                  "Failed to create bam index for BAM file %s, contig length out of range\n", path);
    }
}

int64_t BAMImpl::indexedReadCount() {
    const auto* bai = dynamic_cast<const BamIndex*>(index);
    return bai ? int64_t(bai->indexedReadCount()) : 0;
}

UnplacedReads BAMImpl::unplacedReads() {
    const auto* bai = dynamic_cast<const BamIndex*>(index);
    if (!bai || !bai->hasNoCoorCount) return {};
    return {UnplacedReads::Told::kCount, bai->n_no_coor};
}

int BAMImpl::seekToUnmapped() {
    const auto* bai = dynamic_cast<const BamIndex*>(index);
    if (!bai || !bgzf) return -1;
    const auto [offset, fromMeta] = bai->lastMappedOffset(false);
    if (fromMeta) {
        // No reference holds reads: the unplaced ones follow the header.
        if (offset == -1) return skipHeader();
        jumpOffset = offset;
        return int(bgzf->seek(offset, SEEK_SET));
    }
    jumpOffset = offset;
    // Without the metadata bin, offset is the last chunk end of the last
    // reference with reads; what lies between it and the first unplaced
    // record is walked.
    if (bgzf->seek(offset, SEEK_SET) != 0) return -1;
    RecordPtr scratch(newRecord());
    BamRecord* r = scratch.get();
    int64_t before = tell();
    while (read(&r) > 0) {
        if (r->tid < 0) break;
        before = tell();
    }
    return int(bgzf->seek(before, SEEK_SET));
}

// ---- BAMImpl::FetchState ----

BAMImpl::FetchState::FetchState(BAMImpl* handle) : BAMHandle::FetchState(handle) {}

BAMImpl::FetchState::~FetchState() {
    BAMHandle::FetchState::clearRecord();
    freeRecord(spare);
}

void BAMImpl::FetchState::clearRecord() {
    if (!record) return;
    if (spare) {
        freeRecord(record);
    } else {
        spare = record;
    }
    record = nullptr;
}

void BAMImpl::FetchState::takeSpare() {
    if (!record && spare) {
        record = spare;
        spare = nullptr;
    }
}

bool BAMImpl::FetchState::nextSequential() {
    takeSpare();
    if (BAMHandle::FetchState::nextSequential()) {
        if (unplacedWalked >= 0) ++unplacedWalked;
        return true;
    }
    // The end of the file: every unplaced read the index counts came by.
    const auto* bai = dynamic_cast<const BamIndex*>(handle->index);
    if (unplacedWalked >= 0 && bai && bai->hasNoCoorCount &&
        uint64_t(unplacedWalked) < bai->n_no_coor) {
        PLX_THROW(std::runtime_error,
                  "Index file %s is damaged or does not belong to %s: it counts %lu reads "
                  "without coordinate, the file holds %ld after the offset it gives\n",
                  bai->indexFile, handle->path, (unsigned long)bai->n_no_coor,
                  long(unplacedWalked));
    }
    unplacedWalked = -1;
    return false;
}

void BAMImpl::FetchState::checkContigWalk(bool pastTheReads) {
    if (walked < 0) return;
    const BamHeader* header = handle->header;
    const auto* bai = dynamic_cast<const BamIndex*>(handle->index);
    if (!header || !bai || tid >= header->n_targets) {
        walked = -1;
        return;
    }
    if (int64_t(end) < int64_t(header->target_len[tid])) return;  // more windows to come
    const int64_t count = walked;
    walked = -1;
    // Only a walk that reached the end of the contig's reads says anything.
    if (!pastTheReads) return;
    const int64_t indexed = bai->contigReadCount(tid);
    if (indexed > count) {
        PLX_THROW(std::runtime_error,
                  "Index file %s is damaged or does not belong to %s: it counts %ld reads on %s, "
                  "the walk of the whole contig found %ld\n",
                  bai->indexFile, handle->path, long(indexed), header->target_name[tid],
                  long(count));
    }
}

void BAMImpl::FetchState::seek(int tid, int beg, int end, int minStart) {
    if (!handle) return;
    BAMImpl* h = impl();
    auto* bai = dynamic_cast<BamIndex*>(h->index);
    if (!bai) PLX_THROW(std::runtime_error, "Index not loaded for BAM file %s\n", h->path);
    ++h->counters.fills;

    if (tid < 0) {
        // Already among the unplaced records: stay, so that none is skipped.
        if (this->tid >= 0) {
            if (h->seekToUnmapped() < 0) {
                PLX_THROW(std::runtime_error, "Cannot skip to unmapped reads for BAM file %s\n",
                          h->where());
            }
            unplacedWalked = 0;
            // The unplaced records run to the end of the file.
            h->bgzf->limitFetch(-1);
            if (!nextSequential()) clearRecord();
        }
        this->tid = tid;
        this->beg = this->end = this->minStart = 0;
        chunkIndex = -1;
        return;
    }

    // Reads are counted along windows that follow each other from the start
    // of the contig: a walk of the whole contig must find what the index
    // counts.
    const bool follows = tid == this->tid && minStart == this->end && beg == minStart;
    walked = follows ? walked : beg <= 0 && minStart <= 0 ? 0 : -1;
    if (follows && resumeOffset > 0) {
        // The window right after the last one: read on from its last record.
        chunks.assign(1, BamIndexChunk{uint64_t(resumeOffset), UINT64_MAX});
    } else {
        chunks.clear();
        // A reference the index does not know holds no reads.
        if (tid < bai->n_ref)
            bai->query(tid, uint32_t(std::max(beg, 0)), uint32_t(std::max(end, 0)), chunks);
        // A chunk of a large bin may begin far before the region: the
        // records there end before it, and a remote input need not fetch them.
        const uint64_t from = bai->regionStart(tid, uint32_t(std::max(beg, 0)));
        for (BamIndexChunk& c : chunks) c.begin = std::max(c.begin, std::min(from, c.end));
        resumeOffset = 0;
    }
    this->tid = tid;
    this->beg = beg;
    this->end = end;
    this->minStart = minStart;
    chunkIndex = -1;
    if (!nextChunk()) clearRecord();
}

void BAMImpl::FetchState::limitFetch(int tid, int end) {
    BAMImpl* h = impl();
    const auto* bai = dynamic_cast<const BamIndex*>(h->index);
    if (!bai || !h->bgzf) return;
    const uint64_t past = bai->offsetPast(tid, uint32_t(std::max(end, 0)));
    h->bgzf->limitFetch(past > 0 ? int64_t(past) : -1);
}

bool BAMImpl::FetchState::nextChunk() {
    if (chunkIndex + 1 >= int32_t(chunks.size())) {
        chunkIndex = int32_t(chunks.size());
        checkContigWalk(true);
        return false;
    }
    ++chunkIndex;
    BAMImpl* h = impl();
    ++h->counters.seeks;
    const int64_t blockBefore = h->tell() >> 16;
    const uint64_t begin = chunks[size_t(chunkIndex)].begin;
    h->jumpOffset = int64_t(begin);
    if (h->bgzf->seek(int64_t(begin), SEEK_SET) != 0) {
        PLX_THROW(std::runtime_error, "Failed to set file offset %ld for %s\n", long(begin >> 16),
                  h->path);
    }
    if ((h->tell() >> 16) != blockBefore) ++h->counters.fseeks;
    return nextInRegion();
}

bool BAMImpl::FetchState::nextInRegion() {
    if (chunkIndex < 0 || chunkIndex >= int32_t(chunks.size())) return false;
    BAMImpl* h = impl();
    Counters& c = h->counters;
    takeSpare();
    for (;;) {
        if (uint64_t(h->tell()) >= chunks[size_t(chunkIndex)].end) {
            if (record && record->pos >= end) {
                ++c.dropped;
                checkContigWalk(false);
                return false;
            }
            return nextChunk();
        }
        if (h->read(&record) == 0) {
            checkContigWalk(true);
            return false;
        }
        ++c.records;
        const BamRecord* r = record;
        if (r->tid > tid || r->tid < 0) {
            ++c.dropped;
            checkContigWalk(true);
            return false;
        }
        if (r->tid < tid) {
            ++c.skipped;
            continue;
        }
        int32_t refEnd = r->n_cigar ? bam_cigar_ref_end(r) : r->pos + 1;
        if (refEnd == r->pos) refEnd = r->pos + 1;
        if (r->pos >= end) {
            ++c.dropped;
            checkContigWalk(false);
            return false;
        }
        if (refEnd <= beg || r->pos < minStart) {
            ++c.skipped;
            continue;
        }
        // A record starting inside the region: what follows in this chunk
        // covers the rest, later chunks hold nothing new.
        if (r->pos >= beg) chunks.resize(size_t(chunkIndex) + 1);
        resumeOffset = h->tell();
        if (walked >= 0) ++walked;
        return true;
    }
}

// ---- format recognition and the opener ----

bool isBamFile(const char* path) {
    if (!isBGZFFile(path)) return false;
    BGZFHandle in;
    if (in.reopen(path, "r") != 0) return false;
    char magic[4];
    return in.read(magic, 4) == 4 && std::memcmp(magic, kBAMMagic, 4) == 0;
}

namespace {

CramInputHooks& cramInput() {
    static CramInputHooks hooks{nullptr, nullptr};
    return hooks;
}

// Without the CRAM layer linked in, a CRAM input is still named as such
// rather than failing as a broken BAM.
bool looksLikeCram(const char* path) {
    std::unique_ptr<IOHandle> in = openRawIOHandle(path, "r");
    if (!in) return false;
    char magic[4];
    // Only the magic is fetched; a remote handle then goes to the BAM reader.
    in->limitFetch(sizeof magic);
    const ssize_t got = in->read(magic, sizeof magic);
    in->limitFetch(-1);
    if (got >= 0 && isRemotePath(path) && in->seek(0, SEEK_SET) == 0)
        keepForNextOpen(path, std::move(in));
    return got == 4 && std::memcmp(magic, "CRAM", 4) == 0;
}

}  // namespace

void installCramInputHooks(const CramInputHooks& hooks) {
    cramInput() = hooks;
}

std::unique_ptr<BAMHandle> openBAMHandle(const char* path, FAHandle* reference, bool loadIndex) {
    const InputOpening opening;
    const CramInputHooks& cram = cramInput();
    if (cram.isCram && cram.open) {
        if (cram.isCram(path)) return cram.open(path, reference, loadIndex);
    } else if (std::strcmp(path, "-") != 0 && looksLikeCram(path)) {
        PLX_THROW(std::runtime_error, "Failed to open %s: %s\n", path,
                  "this program was built without CRAM input");
    }
    // Inputs that are no BAM are named before their index is looked for.
    struct stat info;
    if (std::strcmp(path, "-") != 0 && !isRemotePath(path) && ::stat(path, &info) == 0 &&
        S_ISDIR(info.st_mode)) {
        PLX_THROW(std::invalid_argument, "%s: is a directory\n", path);
    }
    auto handle = std::make_unique<BAMImpl>(path);
    handle->open("r");
    if (loadIndex) {
        char magic[4];
        const ssize_t got = handle->bgzf->read(magic, 4);
        // A failed read (a remote object that stops answering) is no format error.
        const bool ioFailed = got < 0 && (handle->bgzf->error() & BGZFHandle::kIOError);
        if (ioFailed || (got == 4 && handle->bgzf->seek(0, SEEK_SET) != 0)) {
            PLX_THROW(std::runtime_error, "Failed to read %s: %s\n", path,
                      handle->bgzf->strerror());
        }
        if (got != 4 || std::memcmp(magic, kBAMMagic, 4) != 0) {
            PLX_THROW(std::invalid_argument, "%s: not a BAM file\n", path);
        }
        auto index = std::make_unique<BamIndex>(path, 0);
        index->load(path, handle->bgzf->size());
        index->dump(stderr);
        handle->setIndex(std::move(index));
    }
    return handle;
}

}  // namespace plx
