// The CRAM handle: the CRAM library's open file behind BAMHandle, its region
// iterator, and the opener that openBAMHandle reaches through its hook.
#include "readdata/cramhandle/cramimpl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/alloc.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/profile.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_codes.h"
#include "readdata/cramhandle/cramindex.h"
#include "readdata/reference/cramref.h"

namespace plx {

namespace {

void freeRecord(BamRecord* r) {
    if (!r) return;
    std::free(r->data);
    std::free(r);
}

void freeBamHeader(BamHeader* h) {
    if (!h) return;
    bam_header_clear(h);
    std::free(h);
}

const char* systemErrorOr(int error, const char* otherwise) {
    return error ? std::strerror(error) : otherwise;
}

// A reference in a message: its name, or its number when the header has none.
std::string contigText(cram_fd* fd, int id) {
    const char* name = cram_api_ref_name(fd, id);
    return name ? std::string(name) : "reference #" + std::to_string(id);
}

// A 1-based place: contig:pos, or the unplaced reads.
std::string placeText(cram_fd* fd, int id, int pos) {
    return id < 0 ? std::string("the unplaced reads") : contigText(fd, id) + ":" + std::to_string(pos);
}

// Where a container or slice header says its reads lie.
std::string rangeText(cram_fd* fd, int id, int start, int span) {
    if (id == -2) return "several references";
    if (id == -1) return "the unplaced reads";
    const int64_t last = int64_t(start) + span - 1;
    return contigText(fd, id) + ":" + std::to_string(start) + (last > start ? "-" + std::to_string(last) : "");
}

// The reference end a window test uses: a record without reference span
// covers its first base.
int32_t referenceEnd(const BamRecord* r) {
    const int32_t end = r->n_cigar ? bam_cigar_ref_end(r) : r->pos + 1;
    return end > r->pos ? end : r->pos + 1;
}

// What a value may be: any integer (the read options, as the library takes
// them), 0 or 1, a count from 1, a level from 0 to 9, a verbosity from 0,
// any text, the CRAM versions the writer writes, compressor names joined by
// "+"; the CRAM writers' own keys are checked by them.
enum class OptionKind { kInteger, kFlag, kCount, kLevel, kVerbosity, kText, kVersion, kCompressor, kWriters };

struct OptionKey {
    const char* name;
    OptionKind kind;
};

// In the order they are applied.
constexpr OptionKey kWriteKeys[] = {
    {"verbose", OptionKind::kVerbosity},
    {"prefix", OptionKind::kText},
    {"reads_per_slice", OptionKind::kCount},
    {"slices_per_container", OptionKind::kCount},
    {"bases_per_container", OptionKind::kWriters},
    {"embed_ref", OptionKind::kFlag},
    {"no_ref", OptionKind::kFlag},
    {"compressor", OptionKind::kCompressor},
    {"version", OptionKind::kVersion},
    {"multi_ref_per_slice", OptionKind::kFlag},
    {"compression_level", OptionKind::kLevel},
};
constexpr OptionKey kReadKeys[] = {
    {"verbose", OptionKind::kInteger},
    {"decode_md", OptionKind::kInteger},
    {"ignore_md5", OptionKind::kInteger},
    {"ignore_crc32", OptionKind::kInteger},
};
constexpr const char* kCompressors[] = {"gzip", "bzip2", "lzma", "rans"};
// 1.0 is read, never written.
constexpr const char* kWrittenVersions[] = {"2.0", "2.1", "3.0"};

// The value as given, an empty one taken as "1" where a number or a name
// is meant (a flag alone turns it on).
std::string effectiveValue(OptionKind kind, const std::string& value) {
    const bool needsText = kind == OptionKind::kVersion || kind == OptionKind::kCompressor;
    return value.empty() && !needsText ? "1" : value;
}

// Raises naming list, key and value when the value is not one the option
// means.
void checkValue(const char* list, const std::string& key, OptionKind kind, const std::string& value) {
    auto refuse = [&](const std::string& shown) {
        PLX_THROW(std::invalid_argument, "%s: Invalid %s value %s\n", list, key, shown);
    };
    if (value.empty() && kind == OptionKind::kVersion) {
        PLX_THROW(std::invalid_argument, "%s: Empty %s value\n", list, key);
    }
    int32_t number = 0;
    const bool isNumber = parseInt(value.c_str(), &number) == 0;
    switch (kind) {
        case OptionKind::kInteger:
            if (!isNumber) refuse(value);
            return;
        case OptionKind::kFlag:
            if (!isNumber || (number != 0 && number != 1)) refuse(value);
            return;
        case OptionKind::kCount:
            if (!isNumber || number < 1) refuse(value);
            return;
        case OptionKind::kLevel:
            if (!isNumber || number < 0 || number > 9) refuse(value);
            return;
        case OptionKind::kVerbosity:
            if (!isNumber || number < 0) refuse(value);
            return;
        case OptionKind::kVersion:
            if (std::find(std::begin(kWrittenVersions), std::end(kWrittenVersions), value) ==
                std::end(kWrittenVersions))
                refuse(value);
            return;
        case OptionKind::kCompressor: {
            // Every name between the "+" signs, none of them empty; a "+"
            // at the end adds nothing, and no name at all leaves gzip.
            for (size_t from = 0; from < value.size();) {
                const size_t plus = value.find('+', from);
                const std::string name = value.substr(from, plus == std::string::npos ? plus : plus - from);
                if (name.empty()) refuse(value);
                if (std::find(std::begin(kCompressors), std::end(kCompressors), name) == std::end(kCompressors))
                    refuse(name);
                if (plus == std::string::npos) return;
                from = plus + 1;
            }
            return;
        }
        case OptionKind::kText:
        case OptionKind::kWriters:
            return;
    }
}

// Accepted in both modes; BGZF compression does not apply to CRAM.
constexpr char kIgnoredKey[] = "bam_compression";

void printOptionUsage(bool writing) {
    std::fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n",
                 writing ? "write" : "read");
    if (!writing) {
        std::fprintf(stderr, "\t%s\n", "decode_md");
        return;
    }
    for (const char* key : {"compressor", "multi_ref_per_slice"}) std::fprintf(stderr, "\t%s\n", key);
    std::fprintf(stderr, "\n\tcompressor: gzip (default), bzip2, lzma, rans\n");
    std::fprintf(stderr,
                 "\tmulti_ref_per_slice: 1 writes slices of several references (reference id -2 in the "
                 "slice, each read naming its own), indexed per reference\n");
}

}  // namespace

void raiseKnownCramCause(cram_fd* fd, const std::string& path) {
    if (const int method = cram_api_later_codec(fd)) {
        PLX_THROW(std::runtime_error,
                  "CRAM file %s uses a CRAM 3.1 codec (block compression method %d), which this system "
                  "does not read\n",
                  path, method);
    }
    const char* contig = nullptr;
    int first = 0, last = 0;
    if (cram_api_reference_mismatch(fd, &contig, &first, &last)) {
        PLX_THROW(std::runtime_error,
                  "CRAM file %s: md5sum reference mismatch for %s:%d-%d: the reference is not the one "
                  "the file was written with\n",
                  path, contig, first, last);
    }
    if (const cram_order_fault* f = cram_api_unsorted(fd)) {
        const std::string at = placeText(fd, f->ref, f->pos), before = placeText(fd, f->prev_ref, f->prev_pos);
        if (f->name[0]) {
            PLX_THROW(std::runtime_error,
                      "CRAM file %s is not sorted by coordinate, as its header says: read %s at %s comes "
                      "after %s",
                      path, f->name, at, before);
        }
        PLX_THROW(std::runtime_error,
                  "CRAM file %s is not sorted by coordinate, as its header says: the slice at container "
                  "offset %lld, slice offset %d (%s) comes after one at %s",
                  path, (long long)f->container, f->landmark, at, before);
    }
    if (const cram_past_end_fault* f = cram_api_past_end(fd)) {
        refuseReadPastEnd(path, f->name, contigText(fd, f->ref), uint32_t(f->pos - 1), f->length);
    }
    if (const cram_container_fault* f = cram_api_bad_container(fd)) {
        PLX_THROW(std::runtime_error,
                  "CRAM file %s is damaged: the header of the container at byte offset %lld gives %s, but "
                  "its slice at slice offset %d holds %s",
                  path, (long long)f->offset, rangeText(fd, f->ref, f->start, f->span), f->landmark,
                  rangeText(fd, f->slice_ref, f->slice_start, f->slice_span));
    }
}

// ---- CRAMImpl ----

CRAMImpl::CRAMImpl(const char* path) : BAMHandle(path, "CRAM") {}

CRAMImpl::~CRAMImpl() {
    try {
        close();
    } catch (const std::exception& e) {
        // A destructor cannot raise: the failure is reported here.
        std::fputs(e.what(), stderr);
    }
    freeHeader();
}

void CRAMImpl::open(const char* mode) {
    errno = 0;
    fd = cram_api_open(path.c_str(), mode);
    flags = uint8_t((flags & ~kModeBits) | (mode[0] != 'r' ? 1 : 0));
    if (!fd) {
        PLX_THROW(std::runtime_error, "Failed to open cram file %s: %s\n", path,
                  systemErrorOr(errno, "corrupted or truncated file"));
    }
    if (cram_api_set_option(fd, "slices_per_container", 10) != 0) {
        PLX_THROW(std::runtime_error, "Failed to set cram option %s = %s\n", "slices_per_container",
                  "10");
    }
    if (writing()) return;
    dataStart = cram_api_tell(fd);
    // Read through an index, a file cut short could lose its last records
    // without a word, whatever the index says.
    if (cram_api_has_eof_marker(fd) == 0) {
        PLX_THROW(std::runtime_error, "CRAM file %s has no end-of-file marker: it was cut short", path);
    }
}

int CRAMImpl::close() {
    cramRef = nullptr;
    if (fd) {
        errno = 0;
        const int rc = cram_api_close(fd);
        const int error = errno;
        fd = nullptr;
        if (rc != 0) {
            PLX_THROW(std::runtime_error, "Failed to write to cram file %s: %s\n", path,
                      systemErrorOr(error, "cram write error"));
        }
    }
    freeOwnedHeader();
    return 0;
}

void CRAMImpl::abandon() noexcept {
    cramRef = nullptr;
    if (fd) cram_api_close(fd);
    fd = nullptr;
    freeOwnedHeader();
}

void CRAMImpl::freeOwnedHeader() {
    if (flags & kOwnsHeader) {
        freeBamHeader(header);
        header = nullptr;
        flags &= uint8_t(~kOwnsHeader);
    }
}

void CRAMImpl::setReference(FAHandle* fasta) {
    BAMHandle::setReference(fasta);
    if (!fasta) return;
    if (!fd) PLX_THROW(std::runtime_error, "Failed to open cram file %s: %s\n", path, "not open");
    cramRef = CramRef::forReference(fasta);
    cram_api_set_ref_provider(fd, cramRef);
}

bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
    const bool w = writing();
    const char* listName = w ? "cram_write_options" : "cram_read_options";
    const OptionKey* keys = w ? kWriteKeys : kReadKeys;
    const size_t nKeys = w ? std::size(kWriteKeys) : std::size(kReadKeys);
    auto allowed = [&](const std::string& key) {
        if (key == kIgnoredKey) return true;
        for (size_t k = 0; k < nKeys; ++k) {
            if (key == keys[k].name) return true;
        }
        return false;
    };

    std::string unknown;
    for (const auto& [key, value] : options) {
        if (allowed(key)) continue;
        if (!unknown.empty()) unknown += ", ";
        unknown += key;
    }
    if (!unknown.empty()) {
        printOptionUsage(w);
        PLX_THROW(std::invalid_argument, "%s: Unknown option keys: %s\n", listName, unknown);
    }

    // Every value is checked before any is set: a refused map sets nothing.
    if (w) {
        checkCramWriteOptions(options);
    } else {
        for (size_t k = 0; k < nKeys; ++k) {
            auto it = options.find(keys[k].name);
            if (it != options.end())
                checkValue(listName, it->first, keys[k].kind, effectiveValue(keys[k].kind, it->second));
        }
    }
    auto invalid = [&](const std::string& key, const std::string& value) {
        PLX_THROW(std::invalid_argument, "%s: Invalid %s value %s\n", listName, key, value);
    };
    for (size_t k = 0; k < nKeys; ++k) {
        auto it = options.find(keys[k].name);
        if (it == options.end()) continue;
        const std::string& key = it->first;
        const std::string value = effectiveValue(keys[k].kind, it->second);
        switch (keys[k].kind) {
            case OptionKind::kCompressor: {
                std::vector<std::string> names;
                splitString(value.c_str(), "+", names);
                for (const std::string& name : names) {
                    if (name == "gzip") continue;
                    const char* option = name == "bzip2" ? "use_bzip2" : name == "lzma" ? "use_lzma" : "use_rans";
                    if (cram_api_set_option(fd, option, 1) < 0) invalid(key, name);
                }
                break;
            }
            case OptionKind::kText:
            case OptionKind::kVersion:
                if (cram_api_set_option(fd, key.c_str(), value.c_str()) < 0) invalid(key, value);
                break;
            case OptionKind::kWriters:
                // The CRAM writers take it out of the map: the file does not know it.
                invalid(key, value);
                break;
            default: {
                int32_t number = 0;
                if (parseInt(value.c_str(), &number) != 0 ||
                    cram_api_set_option(fd, key.c_str(), int(number)) < 0) {
                    invalid(key, value);
                }
                break;
            }
        }
    }
    return true;
}

void checkCramWriteOptions(const std::map<std::string, std::string>& options) {
    const char* list = "cram_write_options";
    for (const OptionKey& k : kWriteKeys) {
        auto it = options.find(k.name);
        if (it != options.end()) checkValue(list, it->first, k.kind, effectiveValue(k.kind, it->second));
    }
    // A file without reference has nothing to embed.
    auto on = [&](const char* key) {
        auto it = options.find(key);
        int32_t number = 0;
        return it != options.end() &&
               parseInt(effectiveValue(OptionKind::kFlag, it->second).c_str(), &number) == 0 && number == 1;
    };
    if (on("embed_ref") && on("no_ref")) {
        PLX_THROW(std::invalid_argument, "%s: Invalid %s value %s: no_ref leaves nothing to embed\n", list,
                  "embed_ref", options.at("embed_ref").empty() ? "1" : options.at("embed_ref"));
    }
}

std::unique_ptr<BAMHandle> CRAMImpl::clone() {
    if (!fd) return nullptr;
    auto copy = std::make_unique<CRAMImpl>(path.c_str());
    copy->fd = cram_api_dup(fd, path.c_str());
    if (!copy->fd) {
        PLX_THROW(std::runtime_error, "Failed to clone cram file %s: %s\n", path,
                  cram_api_strerror(fd));
    }
    copy->flags = uint8_t(kClone | (flags & kModeBits));
    copy->index = index;
    copy->parent = &counters;
    copy->dataStart = dataStart;
    return copy;
}

void CRAMImpl::refuseReadsPastEnd(const std::vector<int32_t>& tids) {
    if (!fd) return;
    for (const int32_t tid : tids) cram_api_refuse_past_end(fd, tid);
}

std::unique_ptr<BAMHandle::FetchState> CRAMImpl::newFetchState() {
    return std::make_unique<FetchState>(this);
}

int CRAMImpl::readHeader() {
    if (!fd) {
        PLX_THROW(std::runtime_error, "Failed to read header from cram %s: %s\n", path, "not open");
    }
    sam_header* h = cram_api_get_header(fd);
    if (!h) h = cram_api_read_header(fd);
    if (!h) {
        raiseKnownCramCause(fd, path);
        PLX_THROW(std::runtime_error, "Failed to read header from cram %s: %s\n", path,
                  cram_api_strerror(fd));
    }
    BamHeader* converted = cram_api_header_to_bam(h);
    if (h != cram_api_get_header(fd)) cram_api_header_free(h);
    if (!converted) throwOutOfMemory();
    freeOwnedHeader();
    header = converted;
    flags |= kOwnsHeader;
    return 0;
}

int CRAMImpl::skipHeader() {
    BamHeader* kept = header;
    const uint8_t keptOwned = flags & kOwnsHeader;
    header = nullptr;
    flags &= uint8_t(~kOwnsHeader);
    try {
        readHeader();
    } catch (...) {
        header = kept;
        flags |= keptOwned;
        throw;
    }
    freeOwnedHeader();
    header = kept;
    flags |= keptOwned;
    return 0;
}

int CRAMImpl::writeHeader() {
    if (!fd || !header) return -1;
    sam_header* h = cram_api_header_from_bam(header);
    if (!h) return -1;
    const int rc = cram_api_write_header(fd, h);
    cram_api_header_free(h);
    return rc;
}

void CRAMImpl::setHeader(BamHeader* h) {
    if (h != header) freeOwnedHeader();
    header = h;
    if (!h || !fd) return;
    // The file keeps the parsed header, whatever the outcome.
    sam_header* parsed = cram_api_header_from_bam(h);
    if (!parsed || cram_api_set_header(fd, parsed) != 0) {
        PLX_THROW(std::runtime_error, "Failed to read header from cram %s: %s\n", path,
                  parsed ? cram_api_strerror(fd) : "malformed header text");
    }
}

int CRAMImpl::seekToUnmapped() {
    return seek(-1, -1, -1);
}

int CRAMImpl::read(BamRecord** rec) {
    if (lastSeek < 0) return 0;
    if (!fd) PLX_THROW(std::runtime_error, "Failed to read cram file %s: %s\n", path, "not open");
    if (!*rec) *rec = static_cast<BamRecord*>(checkedCalloc(1, sizeof(BamRecord)));
    if (cram_api_get_record(fd, rec) >= 0) {
        BamRecord* r = *rec;
        r->l_aux = r->data_len - 4 * int32_t(r->n_cigar) - r->l_qname - r->l_qseq -
                   (r->l_qseq + 1) / 2;
        return 56;
    }
    if (cram_api_error_flags(fd) != 0) {
        raiseKnownCramCause(fd, path);
        PLX_THROW(std::runtime_error, "Failed to read cram file %s: %s\n", path,
                  cram_api_strerror(fd));
    }
    return 0;
}

int CRAMImpl::write(BamRecord* rec) {
    if (!fd || !writing()) {
        PLX_THROW(std::runtime_error, "Failed to write to cram file %s: %s\n", path, "not open");
    }
    return cram_api_put_record(fd, rec);
}

int64_t CRAMImpl::tell() {
    return fd ? cram_api_tell(fd) : 0;
}

int CRAMImpl::flush() {
    if (!fd || !writing()) return 0;
    errno = 0;
    if (cram_api_flush(fd) < 0) {
        PLX_THROW(std::runtime_error, "Failed to write to cram file %s: %s\n", path,
                  systemErrorOr(errno, "exception"));
    }
    return 0;
}

void collectSliceEntries(CRAMImpl* cram, cram_container* c, int64_t pos,
                         std::deque<CramIndexEntry>& entries) {
    for (int i = 0;; ++i) {
        CramIndexEntry e{};
        if (cram_api_slice_info(cram->fd, c, i, &e.tid, &e.start, &e.span, &e.sliceOffset,
                                &e.sliceSize) < 0) {
            return;
        }
        e.containerOffset = pos;
        // A slice of several references is indexed once per reference.
        for (int k = 0; cram_api_slice_ref_range(cram->fd, c, i, k, &e.tid, &e.start, &e.span) == 0; ++k) {
            entries.push_back(e);
        }
    }
}

void CRAMImpl::setIndex(std::unique_ptr<BamIndexBase> idx) {
    // An index that does not describe the file would lose records unseen.
    if (auto* given = dynamic_cast<CramIndex*>(idx.get()); given && fd && !writing()) {
        given->checkCovers(fd, dataStart);
    }
    BAMHandle::setIndex(std::move(idx));
    if (!fd) return;
    auto* cramIndex = dynamic_cast<CramIndex*>(index);
    if (cramIndex && cramIndex->hasCrai()) {
        cram_api_set_index(fd, cramIndex->craiEntries, cramIndex->craiCount);
    } else {
        cram_api_set_index(fd, nullptr, 0);
    }
}

UnplacedReads CRAMImpl::unplacedReads() {
    const auto* cramIndex = dynamic_cast<const CramIndex*>(index);
    return cramIndex ? cramIndex->unplacedReads() : UnplacedReads{};
}

int CRAMImpl::seek(int tid, int beg, int end) {
    static ProfileCounter* counter = getProfileCounter("CRAMImpl::seek");
    ProfileTimer timer(counter);
    auto* cramIndex = dynamic_cast<CramIndex*>(index);
    if (!cramIndex) PLX_THROW(std::runtime_error, "Index not loaded for CRAM file %s\n", path);
    if (!fd) PLX_THROW(std::runtime_error, "Failed to read cram file %s: %s\n", path, "not open");

    CramIndex::IndexQueryResult found;
    cramIndex->query(tid, uint32_t(beg), uint32_t(end), &found);
    // Nothing there: the file is not moved (a clone's stream reads a whole
    // buffer at every seek).
    if (!found.entry && found.chunks.empty()) {
        lastSeek = -1;
        return lastSeek;
    }
    // The range alone may already position the file (a .crai); the seek
    // below then finds its slice current.
    cram_api_set_range(fd, tid, beg, INT_MAX);
    if (found.entry) {
        lastSeek = cram_api_seek_to_index_entry(fd, found.entry, 1);
    } else {
        const uint64_t v = found.chunks.front().begin;
        // Offset 0 holds the file definition, never a container: it stands
        // for the start of the data.
        lastSeek = (v >> 16) == 0 ? cram_api_seek(fd, dataStart, SEEK_SET)
                                  : cram_api_seek_to_slice(fd, int64_t(v >> 16), int(v & 0xffff), 0);
    }
    if (lastSeek < 0) {
        raiseKnownCramCause(fd, path);
        PLX_THROW(std::runtime_error, "Failed to rewind cram file %s: %s\n", path,
                  cram_api_strerror(fd));
    }
    return lastSeek;
}

int CRAMImpl::buildIndex() {
    if (!fd) {
        PLX_THROW(std::runtime_error, "Failed to build index for cram %s: %s\n", path, "not open");
    }
    errno = 0;
    if (cram_api_index_build(fd, path.c_str()) != 0) {
        // An index that was not written must not leave an older one in use.
        raiseKnownCramCause(fd, path);
        PLX_THROW(std::runtime_error, "Failed to build index for cram %s: %s\n", path,
                  cram_api_strerror(fd));
    }
    return 1;
}

void buildCramIndexFiles(const char* path, FAHandle* reference) {
    int nTargets = 0;
    {
        CRAMImpl cram(path);
        cram.open("r");
        cram.setReference(reference);
        cram.readHeader();
        nTargets = cram.header->n_targets;
        cram.buildIndex();
        cram.close();
    }
    const std::string base(path);
    makeBaiFromCrai((base + ".crai").c_str(), (base + ".bai").c_str(), nTargets);
}

// ---- CRAMImpl::FetchState ----

CRAMImpl::FetchState::~FetchState() {
    freeRecord(heldRecord);
    freeRecord(record);
    freeRecord(spare);
    heldRecord = record = spare = nullptr;
}

void CRAMImpl::FetchState::park(BamRecord*& rec) {
    if (!rec) return;
    if (spare) {
        freeRecord(rec);
    } else {
        spare = rec;
    }
    rec = nullptr;
}

void CRAMImpl::FetchState::clearRecord() {
    park(heldRecord);
    if (tid >= 0) {
        heldRecord = record;
        record = nullptr;
    } else {
        park(record);
    }
}

void CRAMImpl::FetchState::seek(int tid, int beg, int end, int minStart) {
    auto* h = dynamic_cast<CRAMImpl*>(handle);
    if (!h) return;
    Counters& c = h->counters;
    ++c.fills;
    const int64_t p0 = h->tell();

    int rc = 0;
    bool repositioned = false;
    if (tid < 0) {
        ++c.seeks;
        if (!positioned || this->tid >= 0) {
            rc = h->seekToUnmapped();
            repositioned = true;
        }
    } else if (positioned && !record && tid == this->tid && this->end == minStart &&
               minStart == beg) {
        // Exactly the next window: read on (a held record comes first).
    } else if (positioned && !record && tid == this->tid && this->end <= beg && minStart >= beg &&
               beg > 0 && cram_api_rewind_slice(h->fd, tid, beg - 1) != 0) {
        // Only when nothing starting before beg is wanted: an earlier slice
        // may hold reads reaching into the window. The slice restarted
        // begins before beg, so no read starting at beg lies in an earlier
        // one.
        h->lastSeek = 0;  // the slice is there again, whatever the last seek found
        repositioned = true;
        ++c.seeks;
    } else {
        auto* cramIndex = dynamic_cast<CramIndex*>(h->index);
        const int e = cramIndex && !cramIndex->hasCrai() ? INT_MAX : end;
        rc = h->seek(tid, beg, e);
        repositioned = true;
        ++c.seeks;
    }
    if (h->tell() != p0) ++c.fseeks;

    if (repositioned) {
        // What was read before belongs to another place of the file.
        park(record);
        park(heldRecord);
    }
    (void)rc;  // a seek that found nothing reads as an empty window
    positioned = true;
    this->tid = tid;
    this->beg = beg;
    this->end = end;
    this->minStart = minStart;
    // Among the unplaced reads a repeated seek stays on the current record.
    if (tid >= 0 || repositioned) advance();
}

bool CRAMImpl::FetchState::nextInRegion() {
    auto* h = static_cast<CRAMImpl*>(handle);
    Counters& c = h->counters;
    for (;;) {
        if (heldRecord) {
            // Read before, past an earlier window, and counted dropped there.
            park(record);
            record = heldRecord;
            heldRecord = nullptr;
            --c.dropped;
        } else {
            if (!record) std::swap(record, spare);
            if (h->read(&record) < 1) {
                park(record);  // holds the last record delivered, not a new one
                return false;
            }
            ++c.records;
        }
        const BamRecord* r = record;
        if (tid < 0) {
            if (r->tid < 0) return true;
            ++c.skipped;
            continue;
        }
        if (r->tid < 0 || r->tid > tid) {
            ++c.dropped;
            return false;
        }
        if (r->tid < tid) {
            ++c.skipped;
            continue;
        }
        if (r->pos >= end) {
            ++c.dropped;
            return false;
        }
        if (referenceEnd(r) <= beg || r->pos < minStart) {
            ++c.skipped;
            continue;
        }
        return true;
    }
}

// ---- the opener's CRAM branch ----

namespace {

std::unique_ptr<BAMHandle> openCramInput(const char* path, FAHandle* reference, bool loadIndex) {
    auto handle = std::make_unique<CRAMImpl>(path);
    handle->open("r");
    if (!reference) PLX_THROW(std::invalid_argument, "cram input needs reference");
    handle->setReference(reference);
    if (loadIndex) handle->setIndex(std::make_unique<CramIndex>(path, reference, "0"));
    return handle;
}

const bool cramInputInstalled = [] {
    installCramInputHooks({cram_api_is_cram, openCramInput});
    return true;
}();

}  // namespace

}  // namespace plx
