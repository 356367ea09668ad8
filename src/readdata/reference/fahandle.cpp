#include "readdata/reference/fahandle.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "base/errorformat.h"
#include "readdata/reference/cramref.h"
#include "readdata/io/bgzfhandle.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// A byte that cannot stand inside a line of bases: a line end or the start
// of the next record.
inline bool isLineByte(char c) {
    return c == '\n' || c == '\r' || c == '>';
}

// Copies n bases, clearing bit 5 of every byte (lower-case letters become
// upper-case), a word at a time. False when a line end or '>' was among
// them: the index's line layout or offset does not fit the file. Those
// bytes lie below 0x40, as bases never do, so the copy only notes whether
// any byte is that low (three operations a word) and looks closer then.
bool copyUpper(char* dst, const char* src, size_t n) {
    constexpr uint64_t kMask = 0xDFDFDFDFDFDFDFDFull;
    uint64_t low = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, src + i, 8);
        low |= (w - kOnes * 0x40) & ~w;
        w &= kMask;
        std::memcpy(dst + i, &w, 8);
    }
    bool lowTail = false;
    for (; i < n; ++i) {
        lowTail |= static_cast<unsigned char>(src[i]) < 0x40;
        dst[i] = char(src[i] & 0xDF);
    }
    if (!(low & kHighs) && !lowTail) return true;
    return std::none_of(src, src + n, isLineByte);
}

// What the bytes read show of an index that does not fit the file.
enum class Mismatch { kLineEndInBases, kBaseAtLineEnd, kOffsetAfterHeader };

[[noreturn]] void throwMismatch(const std::string& path, const char* contig, Mismatch what) {
    switch (what) {
        case Mismatch::kLineEndInBases:
            PLX_THROW(std::runtime_error,
                      "FASTA file %s does not match its index at contig %s: a line end or '>' "
                      "where the index puts bases\n",
                      path, contig);
        case Mismatch::kBaseAtLineEnd:
            PLX_THROW(std::runtime_error,
                      "FASTA file %s does not match its index at contig %s: a base where the "
                      "index puts a line end\n",
                      path, contig);
        case Mismatch::kOffsetAfterHeader:
            break;
    }
    PLX_THROW(std::runtime_error,
              "FASTA file %s does not match its index at contig %s: the first base does not "
              "follow a header line\n",
              path, contig);
}

// File offset of base x of a contig. Done in 64 bits so that a contig over
// 4 GiB of file bytes still addresses correctly.
uint64_t basePosition(const FaiEntry& e, Locus x) {
    return e.offset + x % e.basesPerLine + uint64_t(x / e.basesPerLine) * e.bytesPerLine;
}

// Skips blank lines and ';' comments up to the first '>' line. Throws on
// anything else; the handle stays after the lines read.
void checkHeader(IOHandle* handle, const char* path) {
    char buf[1024];
    int line = 0;
    for (;;) {
        ssize_t n = handle->read_until(buf, sizeof buf - 1, '\n');
        if (n <= 0) return;
        ++line;
        const unsigned char first = static_cast<unsigned char>(buf[0]);
        if (first == '>') return;
        if (first == '\n') continue;
        if (first == '\r' && n > 1 && buf[1] == '\n') continue;
        if (first == ';') {
            bool ended = buf[n - 1] == '\n';
            for (int piece = 0; !ended && piece < 10; ++piece) {
                n = handle->read_until(buf, sizeof buf - 1, '\n');
                if (n <= 0) break;
                ended = buf[n - 1] == '\n';
            }
            if (ended) continue;
            PLX_PRINT_ERROR("FASTA: Comment too long at line %d in %s\n", line, path);
            PLX_THROW(std::invalid_argument, "Invalid input file");
        }
        // The .fai offsets of a gzip or BGZF file address compressed bytes;
        // reading them as text would give wrong bases.
        if (line == 1 && n > 1 && first == 0x1f && static_cast<unsigned char>(buf[1]) == 0x8b) {
            PLX_THROW(std::invalid_argument,
                      "Compressed FASTA file %s is not supported; use it uncompressed with its "
                      ".fai index\n",
                      path);
        }
        PLX_PRINT_ERROR("FASTA: Invalid header at line %d in %s\n", line, path);
        PLX_THROW(std::invalid_argument, "Invalid input file");
    }
}

// The .fai beside path: path.fai, else path with its last extension
// replaced by .fai.
std::string findIndexPath(const char* path) {
    std::string fai = std::string(path) + ".fai";
    if (pathExists(fai.c_str())) return fai;
    const char* dot = std::strrchr(path, '.');
    if (!dot) PLX_THROW(std::invalid_argument, "Failed to find FASTA index file for %s\n", path);
    if (std::strcmp(dot, ".fai") == 0) {
        PLX_THROW(std::invalid_argument, "FASTA input %s is an index file\n", path);
    }
    if (dot - path >= 1024) {
        PLX_THROW(std::invalid_argument, "Failed to find FASTA index file for %s\n", path);
    }
    fai.assign(path, dot - path);
    fai += ".fai";
    if (!pathExists(fai.c_str())) {
        PLX_THROW(std::invalid_argument, "Failed to find FASTA index file for %s\n", path);
    }
    return fai;
}

// The row's name: what precedes the TAB, up to the first character that is
// not a printable non-space one.
std::string_view rowName(const char* line, const char* tab) {
    const char* end = line;
    while (end<tab&& * end> ' ' && *end < 0x7f) ++end;
    return std::string_view(line, end - line);
}

}  // namespace

int loadFaiIndex(FaiIndex& index, const char* faiPath) {
    std::unique_ptr<IOHandle> in = openIOHandle(faiPath, "r");
    if (!in) {
        PLX_PRINT_ERROR("Failed to open FASTA index file %s: %s\n", faiPath, std::strerror(errno));
        return -1;
    }
    char buf[4096];
    int line = 0;
    bool failed = false;
    for (;;) {
        const ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
        if (n <= 0) break;
        buf[n] = '\0';
        ++line;
        const char* tab = std::strchr(buf, '\t');
        FaiEntry entry;
        // A row of positive length needs a usable line layout: fetch
        // divides by bases per line and never expects fewer bytes than
        // bases on a line.
        if (!tab ||
            std::sscanf(tab + 1, "%" SCNu32 "%" SCNu64 "%" SCNu32 "%" SCNu32, &entry.length,
                        &entry.offset, &entry.basesPerLine, &entry.bytesPerLine) < 4 ||
            (entry.length > 0 &&
             (entry.basesPerLine == 0 || entry.bytesPerLine < entry.basesPerLine))) {
            PLX_PRINT_ERROR("FASTA: Malformed index entry at line %d\n", line);
            failed = true;
            break;
        }
        const std::string_view name = rowName(buf, tab);
        if (index.entries.find(name) != index.entries.end()) {
            PLX_PRINT_ERROR("FASTA: Duplicate index entry at line %d\n", line);
            failed = true;
            break;
        }
        entry.index = static_cast<int32_t>(index.names.size());
        index.entries.emplace(name, entry);
        index.names.emplace_back(name);
    }
    if (in->close() != 0) {
        PLX_PRINT_ERROR("Failed to close file %s: %s\n", faiPath, in->strerror());
        return -1;
    }
    return failed ? -1 : 0;
}

int writeFaiIndex(const FaiIndex& index, const char* path) {
    std::unique_ptr<IOHandle> out = openIOHandle(path, "w");
    if (!out) {
        PLX_PRINT_ERROR("Failed to create FASTA index file %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    for (const auto& [name, e] : index.entries) {
        out->printf("%s\t%" PRIu32 "\t%" PRIu64 "\t%" PRIu32 "\t%" PRIu32 "\n", name.c_str(),
                    e.length, e.offset, e.basesPerLine, e.bytesPerLine);
    }
    if (out->close() != 0) {
        PLX_PRINT_ERROR("Failed to close file %s: %s\n", path, out->strerror());
        return -1;
    }
    return 0;
}

FAHandle::FAHandle(const char* path) : path(path) {
    const InputOpening opening;
    handle = openIOHandle(path, "r");
    if (!handle) {
        PLX_THROW(std::invalid_argument, "Failed to open FASTA file %s: %s\n", path,
                  std::strerror(errno));
    }
    if (dynamic_cast<BGZFHandle*>(handle.get())) {
        PLX_THROW(std::invalid_argument,
                  "Compressed FASTA file %s is not supported; use it uncompressed with its "
                  ".fai index\n",
                  path);
    }
    checkHeader(handle.get(), path);
    const std::string faiPath = findIndexPath(path);
    ownedIndex = std::make_unique<FaiIndex>();
    index = ownedIndex.get();
    if (loadFaiIndex(*ownedIndex, faiPath.c_str()) != 0) {
        PLX_THROW(std::invalid_argument, "Invalid input file %s", faiPath);
    }
}

FAHandle::FAHandle(const FAHandle& other)
    : path(other.path),
      index(other.index),
      handle(other.handle ? other.handle->clone() : nullptr) {}

FAHandle::~FAHandle() {
    // The reference cache registered for this handle dies with it: a handle
    // made later at the same address must not find it.
    CramRef::forget(this);
}

int FAHandle::fetch(const char* contig, Locus beg, Locus end, char* buf) {
    const auto it = index->entries.find(std::string_view(contig));
    if (it == index->entries.end()) return -1;
    const FaiEntry& e = it->second;
    if (beg >= end || beg >= e.length) return 0;
    const Locus stop = std::min(end, e.length);
    const size_t want = stop - beg;
    if (!handle) {
        // A copy whose stream could not be cloned.
        PLX_THROW(std::runtime_error, "Failed to read FASTA file %s: %s", path,
                  std::strerror(EBADF));
    }

    const uint64_t first = basePosition(e, beg);
    const uint64_t last = basePosition(e, stop);
    // A fetch from the contig's start also reads the byte before it, which
    // ends the header line when the offset is right.
    const uint64_t from = beg == 0 ? first - 1 : first;
    if (beg == 0 && first == 0) throwMismatch(path, contig, Mismatch::kOffsetAfterHeader);
    if (handle->seek(0, SEEK_CUR) != int64_t(from) && handle->seek(from, SEEK_SET) < 0) {
        PLX_THROW(std::runtime_error, "Failed to seek to contig %s:%u in FASTA file %s: %s", contig,
                  beg, path, handle->strerror());
    }
    if (beg == 0) {
        const ssize_t got = handle->read(scratch, 1);
        if (got < 0) {
            PLX_THROW(std::runtime_error, "Failed to read FASTA file %s: %s", path,
                      handle->strerror());
        }
        if (got == 1 && scratch[0] != '\n')
            throwMismatch(path, contig, Mismatch::kOffsetAfterHeader);
    }

    // Walk the bytes line segment by line segment: column is the offset
    // within the current line, bases below basesPerLine, terminators above.
    uint32_t column = beg % e.basesPerLine;
    uint64_t position = first;
    size_t stored = 0;
    while (position < last && stored < want) {
        const ssize_t got = handle->read(scratch, std::min<uint64_t>(last - position, kChunkSize));
        if (got < 0) {
            PLX_THROW(std::runtime_error, "Failed to read FASTA file %s: %s", path,
                      handle->strerror());
        }
        if (got == 0) break;
        position += got;
        const char* p = scratch;
        size_t left = got;
        while (left > 0 && stored < want) {
            if (column < e.basesPerLine) {
                const size_t n = std::min({size_t(e.basesPerLine - column), left, want - stored});
                if (!copyUpper(buf + stored, p, n))
                    throwMismatch(path, contig, Mismatch::kLineEndInBases);
                stored += n;
                p += n;
                left -= n;
                column += n;
            } else {
                // Where the index puts a line end, the file must have one.
                const size_t n = std::min(size_t(e.bytesPerLine - column), left);
                for (size_t i = 0; i < n; ++i)
                    if (p[i] != '\n' && p[i] != '\r')
                        throwMismatch(path, contig, Mismatch::kBaseAtLineEnd);
                p += n;
                left -= n;
                column += n;
            }
            if (column == e.bytesPerLine) column = 0;
        }
    }
    if (stored < want) {
        PLX_THROW(std::runtime_error, "Truncated contig %s in FASTA file %s", contig, path);
    }
    return int(want);
}

void FAHandle::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& indexOf) const {
    for (const std::string& name : index->names) {
        if (indexOf.count(name)) continue;
        indexOf.emplace(name, int(contigs.size()));
        contigs.push_back(Contig{name, 0, index->entries.find(name)->second.length});
    }
}

bool checkVcfContigs(FAHandle* reference, const char* path, bool reportMissing) {
    if (!reference) return true;
    std::vector<Contig> contigs;
    std::map<std::string, int> indexOf;
    reference->getContigs(contigs, indexOf);
    VCFCache cache(path, GenomeIndex::Param());
    return cache.checkContigs(contigs, indexOf, reportMissing);
}

bool checkVcfRecordContigs(FAHandle* reference, const char* path) {
    if (!reference) return true;
    std::vector<Contig> contigs;
    std::map<std::string, int> indexOf;
    reference->getContigs(contigs, indexOf);
    VCFCache cache(path, GenomeIndex::Param());
    const bool lines = cache.checkContigs(contigs, indexOf, false);
    const bool records = cache.checkRecordContigs(indexOf);
    return lines && records;
}

}  // namespace plx
