#include "readdata/vcf/vcfsort.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <queue>
#include <stdexcept>
#include <string_view>

#include "base/check.h"
#include "base/cleanup.h"
#include "base/coop.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/tempfile.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfindexer.h"
#include "readdata/vcf/vcfinput.h"
#include "readdata/vcf/vcfwriter.h"

namespace plx {

namespace {

// One data line as the chunk sorter and the merger hold it.
struct SortRecord {
    int32_t rank;
    int32_t pos;     // POS as written
    int32_t length;  // bytes, newline included
    const char* line;
};

// POS as a signed 32-bit integer: optional sign and digits, wrapping like
// the conversion of a long.
int32_t readPos(const char* p, const char* end) {
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    uint64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) value = value * 10 + uint64_t(*p - '0');
    return int32_t(uint32_t(negative ? 0 - value : value));
}

// Contig rank, then POS, then the line's bytes (equal to comparing the
// NUL-terminated texts: a newline ends every line and no line holds a NUL).
int compareRecords(const SortRecord& a, const SortRecord& b) {
    if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
    if (a.pos != b.pos) return a.pos < b.pos ? -1 : 1;
    const int c = std::memcmp(a.line, b.line, size_t(std::min(a.length, b.length)));
    if (c != 0) return c;
    return a.length == b.length ? 0 : a.length < b.length ? -1 : 1;
}

ContigRanks rankContigs(const std::vector<Contig>& contigs) {
    ContigRanks ranks;
    // A name listed twice keeps its last position.
    for (size_t i = 0; i < contigs.size(); ++i) ranks[contigs[i].name] = int32_t(i);
    return ranks;
}

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

[[noreturn]] void formatError(const std::string& path) {
    throwUntranslated<std::runtime_error>("VcfHandle: " + path +
                                          " is in incorrect format or corrupted");
}

// One sorted input of the merger, read in batches of whole lines kept in an
// arena; a line that does not fit is held back for the next batch. The file
// closes at its end and, when reopen is set and it can seek, after every
// batch, to be opened again where it was left: a merge of many inputs then
// holds one descriptor for them all.
class VcfHandle {
  public:
    static constexpr size_t kArenaSize = 524288;

    struct Record : SortRecord {
        uint32_t start, end;  // the interval indexed for the line
        int32_t lineNumber;
    };

    VcfHandle(const std::string& path, const ContigRanks& ranks, bool reopen)
        : path(path), ranks_(ranks), arena_(kArenaSize) {
        open();
        // A pipe is read once: it stays open.
        reopen_ = reopen && handle_->size() >= 0;
        fill();
    }
    VcfHandle(const VcfHandle&) = delete;
    VcfHandle& operator=(const VcfHandle&) = delete;
    virtual ~VcfHandle() = default;

    // Null once the input is exhausted.
    const Record* current() const { return next_ < records_.size() ? &records_[next_] : nullptr; }

    // Valid only until the next advance.
    bool advance() {
        if (++next_ < records_.size()) return true;
        return fill();
    }

    const std::string path;

  private:
    void open() {
        handle_ = openVcfInput(path.c_str());
        if (!handle_) {
            const int err = errno;
            throwUntranslated<std::runtime_error>("VcfHandle: Cannot not open file " + path + ", " +
                                                  std::strerror(err));
        }
    }

    bool fill() {
        records_.clear();
        next_ = 0;
        used_ = 0;
        if (!handle_ && !atEnd_) {
            open();
            if (handle_->seek(resumeAt_, SEEK_SET) < 0) {
                PLX_THROW(std::runtime_error, "Failed to read file %s: %s", path,
                          handle_->strerror());
            }
        }
        if (held_.size()) {
            take(held_.data(), held_.size(), heldLine_);
            held_.clear();
        }
        while (!atEnd_) {
            const size_t room = arena_.size() - used_;
            if (room < 2) break;
            // One byte stays free for the newline of a last line without one.
            const ssize_t got = handle_->read_until(arena_.data() + used_, room - 1, '\n');
            if (got < 0) break;
            if (got == 0) {
                atEnd_ = true;
                break;
            }
            ++lineNumber_;
            size_t length = size_t(got);
            if (arena_[used_ + length - 1] != '\n') {
                if (length == room - 1) {
                    // The line goes on beyond the arena: read it whole.
                    held_.assign(arena_.data() + used_, arena_.data() + used_ + length);
                    if (!readRest()) break;
                    if (!records_.empty()) {
                        heldLine_ = lineNumber_;
                        break;
                    }
                    take(held_.data(), held_.size(), lineNumber_);
                    held_.clear();
                    continue;
                }
                arena_[used_ + length++] = '\n';
            }
            keep(length, lineNumber_);
        }
        if (handle_ && handle_->error())
            throwUntranslated<std::runtime_error>(std::string("VcfHandle: ") + handle_->strerror());
        if (atEnd_) {
            handle_.reset();
        } else if (reopen_) {
            resumeAt_ = handle_->seek(0, SEEK_CUR);
            if (resumeAt_ >= 0) handle_.reset();
        }
        if (!records_.empty()) {
            // The next batch's first record is checked against this one.
            lastLine_.assign(records_.back().line, size_t(records_.back().length));
            lastOfBatch_ = records_.back();
            lastOfBatch_.line = lastLine_.data();
        } else {
            // Exhausted: give the buffers back.
            std::vector<char>().swap(arena_);
            std::vector<Record>().swap(records_);
            std::vector<char>().swap(held_);
        }
        return !records_.empty();
    }

    // Appends the rest of a held-back line, ending it with a newline.
    bool readRest() {
        for (;;) {
            const size_t have = held_.size();
            held_.resize(have + 65536);
            const ssize_t got = handle_->read_until(held_.data() + have, 65536, '\n');
            if (got < 0) return false;
            held_.resize(have + size_t(got));
            if (got == 0) break;
            if (held_.back() == '\n') return true;
        }
        held_.push_back('\n');
        atEnd_ = true;
        return true;
    }

    // Copies a whole line to the arena (only into an empty one, which then
    // grows as needed) and keeps it.
    void take(const char* line, size_t length, int32_t number) {
        if (arena_.size() < length) arena_.resize(length);
        std::memcpy(arena_.data(), line, length);
        keep(length, number);
    }

    // Parses the line at used_ and keeps it when it is a record.
    void keep(size_t length, int32_t number) {
        const char* line = arena_.data() + used_;
        if (line[0] == '#') return;
        const char* end = line + length;
        const char* tab = static_cast<const char*>(std::memchr(line, '\t', length));
        if (!tab) formatError(path);
        const auto rank = ranks_.find(std::string_view(line, size_t(tab - line)));
        if (rank == ranks_.end()) return;
        VCFLineSpan span;
        if (!parseVCFLineSpan(line, length, span)) formatError(path);

        Record r;
        r.rank = rank->second;
        r.pos = readPos(tab + 1, end);
        r.length = int32_t(length);
        r.line = line;
        // Starts follow the sort order, so they never decrease; every line
        // covers at least one base, so that appending copies all of them.
        r.start = r.pos > 0 ? uint32_t(r.pos - 1) : 0;
        r.end = std::max(span.end, r.start + 1);
        r.lineNumber = number;
        // Sorted inputs merge into a sorted output; any other would break
        // the output's index.
        const SortRecord& previous = records_.empty() ? lastOfBatch_ : records_.back();
        if (previous.line && compareRecords(r, previous) < 0) {
            const std::string contig(line, size_t(tab - line));
            PLX_THROW(std::runtime_error, "Input file %s is not sorted at line %d (%s:%d)\n", path,
                      number, contig, r.pos);
        }
        records_.push_back(r);
        used_ += length;
    }

    std::unique_ptr<IOHandle> handle_;  // null while closed between batches
    bool reopen_ = false;
    int64_t resumeAt_ = 0;  // where the next batch begins
    const ContigRanks& ranks_;
    std::vector<char> arena_;
    std::vector<Record> records_;
    size_t next_ = 0;
    size_t used_ = 0;
    std::vector<char> held_;
    int32_t heldLine_ = 0;
    SortRecord lastOfBatch_{0, 0, 0, nullptr};
    std::string lastLine_;
    int32_t lineNumber_ = 0;
    bool atEnd_ = false;
};

}  // namespace

void readVcfHeaderFile(const char* path, VCFHeader& header) {
    std::unique_ptr<IOHandle> handle = openVcfInput(path);
    if (!handle) {
        const int err = errno;
        PLX_THROW(std::runtime_error, "Failed to open file %s: %s", path, std::strerror(err));
    }
    header.read(handle.get());
    if (handle->error()) {
        PLX_THROW(std::runtime_error, "Failed to read file %s: %s", path, handle->strerror());
    }
    handle->close();
}

void VcfFileMerger(const std::string& name, const std::vector<Contig>& contigs,
                   const std::vector<std::string>& inputs, const char* output,
                   const VCFHeader* header, bool refuseRepeats) {
    const ContigRanks ranks = rankContigs(contigs);
    // Up to a few inputs stay open throughout; more are read a batch at a
    // time, so that the descriptors do not grow with the inputs.
    constexpr size_t kOpenInputs = 16;
    const bool reopen = inputs.size() > kOpenInputs;
    std::vector<std::unique_ptr<VcfHandle>> handles;
    handles.reserve(inputs.size());
    for (const std::string& input : inputs)
        handles.push_back(std::make_unique<VcfHandle>(input, ranks, reopen));

    VCFWriter writer(name);
    writer.open(output);
    writer.setContigs(contigs);
    if (header) {
        writer.writeHeader(*header);
    } else {
        VCFHeader first;
        if (!inputs.empty()) readVcfHeaderFile(inputs.front().c_str(), first);
        writer.writeHeader(first);
    }

    auto later = [](const VcfHandle* a, const VcfHandle* b) {
        return compareRecords(*b->current(), *a->current()) < 0;
    };
    std::priority_queue<VcfHandle*, std::vector<VcfHandle*>, decltype(later)> queue(later);
    for (auto& handle : handles) {
        if (handle->current()) queue.push(handle.get());
    }

    int32_t rank = -1;
    // The line written last and its input: equal lines leave the queue one
    // after the other, since the order ends with the line's bytes.
    std::string previous;
    const VcfHandle* previousFrom = nullptr;
    while (!queue.empty()) {
        VcfHandle* handle = queue.top();
        queue.pop();
        const VcfHandle::Record& r = *handle->current();
        if (refuseRepeats) {
            const std::string_view line(r.line, size_t(r.length));
            if (previousFrom && previousFrom != handle && line == previous) {
                PLX_THROW(std::runtime_error,
                          "%s: partial files %s and %s hold the same record at %s:%d\n", name,
                          previousFrom->path, handle->path, contigs[size_t(r.rank)].name, r.pos);
            }
            if (previousFrom == handle && line == previous) {
                PLX_THROW(std::runtime_error,
                          "%s: partial file %s holds the record at %s:%d twice\n", name,
                          handle->path, contigs[size_t(r.rank)].name, r.pos);
            }
            previous.assign(line);
            previousFrom = handle;
        }
        if (r.rank != rank) {
            if (rank >= 0) writer.endContig();
            writer.beginContig(contigs[size_t(r.rank)].name.c_str());
            rank = r.rank;
        }
        if (!writer.writeLine(r.line, size_t(r.length), r.start, r.end)) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", "VcfFileMerger",
                      output, writer.errorText());
        }
        if (handle->advance()) queue.push(handle);
    }
    if (rank >= 0) writer.endContig();
    writer.close();
}

std::string sortChunkFile(const std::string& name, const std::string& path,
                          const ContigRanks& contigRank) {
    static constexpr size_t kArenaSize = 1048576;
    FILE* in = std::fopen(path.c_str(), "r");
    if (!in) {
        const int err = errno;
        throwUntranslated<std::invalid_argument>(name + ": Cannot not open file " + path + ", " +
                                                 std::strerror(err));
    }

    std::vector<std::unique_ptr<char[]>> arenas;
    size_t arenaRoom = 0;
    char* arenaAt = nullptr;
    std::vector<SortRecord> records;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t got;
    while ((got = ::getdelim(&line, &capacity, '\n', in)) > 0) {
        if (line[0] == '#') continue;
        const size_t length = size_t(got);
        const char* tab = static_cast<const char*>(std::memchr(line, '\t', length));
        if (!tab) {
            std::free(line);
            std::fclose(in);
            throwUntranslated<std::runtime_error>(name + ": " + path +
                                                  " is in incorrect format or corrupted");
        }
        const auto rank = contigRank.find(std::string_view(line, size_t(tab - line)));
        if (rank == contigRank.end()) continue;
        // Room for a newline that a last line may lack, and a NUL.
        const size_t need = length + 2;
        if (need > arenaRoom) {
            const size_t size = std::max(kArenaSize, need);
            arenas.push_back(std::unique_ptr<char[]>(new char[size]));
            arenaAt = arenas.back().get();
            arenaRoom = size;
        }
        std::memcpy(arenaAt, line, length);
        size_t stored = length;
        if (arenaAt[stored - 1] != '\n') arenaAt[stored++] = '\n';
        arenaAt[stored] = '\0';
        records.push_back(
            SortRecord{rank->second, readPos(tab + 1, line + length), int32_t(stored), arenaAt});
        arenaAt += stored + 1;
        arenaRoom -= stored + 1;
    }
    std::free(line);
    const bool readFailed = std::ferror(in);
    const int readErr = errno;
    std::fclose(in);
    if (readFailed) {
        PLX_THROW(std::runtime_error, "Failed to read file %s: %s", path, std::strerror(readErr));
    }

    std::sort(records.begin(), records.end(),
              [](const SortRecord& a, const SortRecord& b) { return compareRecords(a, b) < 0; });

    // A temporary of its own beside the chunk, made and recorded like the
    // chunk: a failed run removes it, and no other file is ever replaced.
    const size_t slash = path.rfind('/');
    const std::string sortedPath =
        makeTempFile(slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1)),
                     path + ".sorted", 0);
    FILE* out = fopenForWriting(sortedPath, "w");
    if (!out) {
        const int err = errno;
        removeCreated(sortedPath);
        throwUntranslated<std::invalid_argument>(name + ": Cannot not open file " + sortedPath +
                                                 ", " + std::strerror(err));
    }
    for (const SortRecord& r : records) {
        if (std::fwrite(r.line, 1, size_t(r.length), out) != size_t(r.length)) {
            const int err = errno;
            std::fclose(out);
            removeCreated(sortedPath);
            PLX_THROW(std::runtime_error, "Failed to write to file %s: %s\n", sortedPath,
                      std::strerror(err));
        }
    }
    if (std::fclose(out) != 0) {
        const int err = errno;
        removeCreated(sortedPath);
        PLX_THROW(std::runtime_error, "Failed to close file %s: %s\n", sortedPath,
                  std::strerror(err));
    }
    removeCreated(path);
    return sortedPath;
}

VcfSorter::VcfSorter(const std::string& name, const std::vector<Contig>& contigs,
                     const std::string& output, int maxRecords, int nGroups)
    : name(name),
      contigs(contigs),
      output(output),
      contigRank(rankContigs(contigs)),
      maxRecords(maxRecords) {
    PLX_ASSERT(maxRecords > 0 && nGroups > 0);
    // The first n mod g groups take one contig more than the others.
    const int n = int(contigs.size());
    const int q = n / nGroups, r = n % nGroups;
    contigGroup.resize(size_t(n));
    for (int group = 0, rank = 0; group < nGroups && rank < n; ++group) {
        for (int k = q + (group < r ? 1 : 0); k > 0; --k) contigGroup[size_t(rank++)] = group;
    }
    groups.resize(size_t(nGroups));
}

std::string VcfSorter::tempDirectory() const {
    if (!tmpDir.empty()) return tmpDir;
    // Unique names beside the output, never the output's own name with a
    // suffix: such a file may be the user's.
    const size_t slash = output.rfind('/');
    return slash == std::string::npos ? "." : output.substr(0, std::max<size_t>(slash, 1));
}

VcfSorter::~VcfSorter() {
    // Only close writes the output: one dropped before is unfinished.
    discardChunks();
    std::free(lineBuffer);
}

void VcfSorter::setHeader(const VCFHeader& h) {
    header = std::make_unique<VCFHeader>(h);
}

void VcfSorter::addStream(FILE* stream) {
    // A finished sorter holds no groups to file records into.
    PLX_ASSERT(!groups.empty());
    ssize_t got;
    errno = 0;
    while ((got = ::getdelim(&lineBuffer, &lineCapacity, '\n', stream)) > 0) {
        const char* line = lineBuffer;
        const size_t length = size_t(got);
        if (line[0] == '#') continue;
        const char* tab = static_cast<const char*>(std::memchr(line, '\t', length));
        if (!tab) continue;
        const auto rank = contigRank.find(std::string_view(line, size_t(tab - line)));
        if (rank == contigRank.end()) continue;

        const int group = contigGroup[size_t(rank->second)];
        std::vector<Chunk>& chunks = groups[size_t(group)];
        if (chunks.empty() || chunks.back().count >= maxRecords) {
            if (!chunks.empty()) closeChunk(chunks.back());
            chunks.emplace_back();
        }
        Chunk& chunk = chunks.back();
        if (!chunk.file) {
            char chunkName[4096];
            std::snprintf(chunkName, sizeof chunkName, "%s_tmp_%d_%d", output.c_str(), group,
                          int(chunks.size() - 1));
            chunk.path = makeTempFile(tempDirectory(), chunkName, 0);
            chunk.file = fopenForWriting(chunk.path, "w");
            if (!chunk.file) {
                const int err = errno;
                throwUntranslated<std::runtime_error>(name + ": Cannot not open file " +
                                                      chunk.path + ", " + std::strerror(err));
            }
        }
        // A last line without a newline gets one, so that lines never join.
        if (std::fwrite(line, 1, length, chunk.file) != length ||
            (line[length - 1] != '\n' && std::fputc('\n', chunk.file) == EOF)) {
            const int err = errno;
            PLX_THROW(std::runtime_error, "Failed to write to file %s: %s\n", chunk.path,
                      std::strerror(err));
        }
        ++chunk.count;
    }
    if (std::ferror(stream)) {
        const int err = errno;
        PLX_THROW(std::runtime_error, "%s: Failed to read input stream, %s\n", name,
                  std::strerror(err));
    }
    // Write failures of the open chunks surface here rather than at finish.
    for (std::vector<Chunk>& chunks : groups) {
        if (chunks.empty() || !chunks.back().file || std::fflush(chunks.back().file) == 0) continue;
        const int err = errno;
        PLX_THROW(std::runtime_error, "Failed to write to file %s: %s\n", chunks.back().path,
                  std::strerror(err));
    }
}

void VcfSorter::addFile(const char* path) {
    FILE* stream = std::fopen(path, "r");
    if (!stream) {
        const int err = errno;
        throwUntranslated<std::runtime_error>(name + ": Cannot not open file " + path + ", " +
                                              std::strerror(err));
    }
    try {
        addStream(stream);
    } catch (...) {
        std::fclose(stream);
        throw;
    }
    std::fclose(stream);
}

void VcfSorter::closeChunk(Chunk& chunk) {
    if (!chunk.file) return;
    const int rc = std::fclose(chunk.file);
    chunk.file = nullptr;
    if (rc != 0) {
        const int err = errno;
        PLX_THROW(std::runtime_error, "Failed to close file %s: %s\n", chunk.path,
                  std::strerror(err));
    }
}

void VcfSorter::discardChunks() {
    for (std::vector<Chunk>& chunks : groups) {
        for (Chunk& chunk : chunks) {
            if (chunk.file) std::fclose(chunk.file);
            chunk.file = nullptr;
            if (!chunk.path.empty()) removeCreated(chunk.path);
        }
    }
    groups.clear();
}

void VcfSorter::finish() {
    static ProfileCounter* const counter = getProfileCounter("vcfmerge");
    ProfileTimer timer(counter);
    try {
        auto writer = std::make_unique<VCFWriter>(name);
        writer->open(output.c_str());
        writer->setContigs(contigs);
        if (header) {
            writer->writeHeader(*header);
        } else {
            VCFHeader listing;
            for (const Contig& contig : contigs) {
                char length[16];
                std::snprintf(length, sizeof length, "%d", int(contig.length));
                listing.addDefinition("contig", contig.name.c_str(), "length", length, "assembly",
                                      "unknown", nullptr);
            }
            writer->writeHeader(listing);
        }
        for (std::vector<Chunk>& chunks : groups) {
            for (Chunk& chunk : chunks) closeChunk(chunk);
        }

        nextGroup = 0;
        VCFWriter* out = writer.get();
        if (pool) {
            std::vector<std::future<void>> tasks;
            tasks.reserve(groups.size());
            for (size_t g = 0; g < groups.size(); ++g) {
                tasks.push_back(pool->submit([this, g, out] { mergeGroup(int(g), out); }));
            }
            pool->waitAll(tasks.begin(), tasks.end());
        } else {
            for (size_t g = 0; g < groups.size(); ++g) mergeGroup(int(g), out);
        }
        writer->close();
        writtenPath_ = writer->writtenPath();
    } catch (...) {
        discardChunks();
        throw;
    }
    groups.clear();
}

void VcfSorter::close() {
    if (!groups.empty()) finish();
    header.reset();
}

void VcfSorter::mergeGroup(int group, VCFWriter* writer) {
    std::exception_ptr failure;
    std::string groupPath;
    std::string appended;  // the file the output receives
    int64_t lines = 0;
    try {
        std::vector<std::string> chunkPaths;
        for (Chunk& chunk : groups[size_t(group)]) {
            chunk.path = sortChunkFile(name, chunk.path, contigRank);
            chunkPaths.push_back(chunk.path);
            lines += chunk.count;
        }
        const std::string groupName = output + "_tmp_" + std::to_string(group);
        if (lines > 0) {
            // A compressed output receives a BGZF group file with its ".tbi":
            // every record is indexed, so that the append copies them all. A
            // temporary is written where it is and read back at once.
            const bool compressed = endsWith(output, ".gz");
            groupPath = makeTempFile(tempDirectory(), groupName + (compressed ? ".gz" : ""),
                                     compressed ? 3 : 0);
            appended = groupPath;
            VcfFileMerger(name, contigs, chunkPaths, appended.c_str(), nullptr);
        }
        for (const std::string& path : chunkPaths) removeCreated(path);
    } catch (...) {
        failure = std::current_exception();
    }

    // A failed group still passes its turn, so that no later group waits
    // forever.
    std::unique_lock<std::mutex> lock(mutex);
    turn.wait(lock, [&] { return nextGroup >= group; });
    if (!failure && !appended.empty()) {
        try {
            writer->merge(appended.c_str());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    ++nextGroup;
    turn.notify_all();
    lock.unlock();

    if (!groupPath.empty()) {
        removeCreated(groupPath);
        for (const char* suffix : {".idx", ".tbi"}) removeCreated(groupPath + suffix);
    }
    if (failure) std::rethrow_exception(failure);
}

void sortVcfFiles(const std::string& name, const std::vector<Contig>& contigs,
                  const std::vector<std::string>& inputs, const char* output,
                  const std::string& tmpDir, const VCFHeader* header, thread_coop* pool) {
    VcfSorter sorter(name, contigs, output, 1000000, 256);
    sorter.pool = pool;
    sorter.tmpDir = tmpDir;
    if (header) {
        sorter.setHeader(*header);
    } else if (!inputs.empty()) {
        VCFHeader first;
        readVcfHeaderFile(inputs.front().c_str(), first);
        sorter.setHeader(first);
    }
    for (const std::string& input : inputs) sorter.addFile(input.c_str());
    sorter.close();
}

}  // namespace plx
