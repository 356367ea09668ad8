// CRAM index loading (.crai or slice-addressed .bai), queries, the build of
// both files from an existing CRAM, and the .crai to .bai conversion.
#include "readdata/cramhandle/cramindex.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/settings.h"
#include "base/tempfile.h"
#include "readdata/bam/bamindex.h"
#include "readdata/cram/cram_api.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cramhandle/cramimpl.h"
#include "readdata/io/iohandle.h"

namespace plx {

namespace {

// cram_index_crai_first, read once: the .crai wins over the .bai unless 0.
bool craiFirst() {
    static const bool first = [] {
        const char* v = settingValue(Setting::kCRAMIndexCraiFirst);
        return !v || std::strtol(v, nullptr, 10) != 0;
    }();
    return first;
}

constexpr char kCraiSuffix[] = ".crai";

// An empty .bai of nTargets references for slices, written explicitly (a
// failure must raise).
std::unique_ptr<BamIndex> newSliceBai(const char* baiPath, int nTargets) {
    auto index = std::make_unique<BamIndex>(baiPath, static_cast<const BamHeader*>(nullptr));
    index->writeOnDestroy = 0;
    index->n_ref = std::max(nTargets, 0);
    index->bins.assign(size_t(index->n_ref), BamIndex::BinMap());
    index->linear.assign(size_t(index->n_ref), std::vector<uint64_t>());
    return index;
}

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A zlib error as text: the system's when zlib reports one.
std::string gzErrorText(gzFile gz, int error) {
    int code = Z_OK;
    const char* msg = gz ? gzerror(gz, &code) : nullptr;
    if (code == Z_ERRNO || !msg || !*msg) return std::strerror(error ? error : EIO);
    return msg;
}

// The loaded entries in file order: a reference's entries nest by
// containment in the order they came, so a pre-order walk restores it; the
// unplaced slot (0) comes last, as unplaced slices do in the file.
void collectEntries(const cram_index_node* node, std::vector<const cram_index_node*>& out) {
    for (int i = 0; i < node->nslice; ++i) {
        out.push_back(&node->e[i]);
        collectEntries(&node->e[i], out);
    }
}

}  // namespace

CramIndex::CramIndex(const char* path, FAHandle* reference, const char* modeText)
    : BamIndexBase(path), mode(int(std::strtol(modeText ? modeText : "0", nullptr, 10))) {
    if (mode > 1) {
        // Index files go beside the data, where nothing can be written.
        if (isRemotePath(path)) {
            PLX_THROW(std::invalid_argument, "Cannot write an index beside remote file %s\n", path);
        }
        buildCramIndexFiles(path, reference);
    }

    const std::string crai = std::string(path) + kCraiSuffix;
    const std::string baiPath = std::string(path) + ".bai";
    auto loadCrai = [&] {
        if (cram_api_index_load(&craiEntries, &craiCount, path) < 0) {
            PLX_THROW(std::invalid_argument, "Failed to load index file %s\n", crai);
        }
        indexFile = crai;
    };
    if (craiFirst() && pathExists(crai.c_str())) {
        loadCrai();
    } else if (pathExists(baiPath.c_str())) {
        auto index = std::make_unique<BamIndex>(path, 0);
        index->load(path);
        index->dump(stderr);
        indexFile = index->indexFile;
        bai = std::move(index);
    } else if (pathExists(crai.c_str())) {
        loadCrai();
    } else {
        PLX_THROW(std::invalid_argument, "Failed to find index file for %s, either .crai or .bai\n",
                  path);
    }
}

CramIndex::~CramIndex() {
    cram_api_index_free(craiEntries, craiCount);
}

std::vector<cram_slice_address> CramIndex::craiSlices() const {
    std::vector<const cram_index_node*> entries;
    for (int slot = 0; slot < craiCount; ++slot) collectEntries(&craiEntries[slot], entries);
    std::vector<cram_slice_address> out;
    out.reserve(entries.size());
    for (const cram_index_node* e : entries) {
        out.push_back({e->offset, e->slice, e->refid, e->start, e->end - e->start + 1});
    }
    return out;
}

void CramIndex::checkCovers(cram_fd* fd, int64_t dataStart) const {
    std::vector<cram_slice_address> slices;
    const int walked = cram_file_slices(fd, dataStart, &slices);
    if (walked < 0) {
        raiseKnownCramCause(fd, path);
        PLX_THROW(std::runtime_error, "Failed to read cram file %s: %s", path, cram_api_strerror(fd));
    }
    if (walked == 0) checkNames(slices);
    // The walk and the index find a region's reads only in the order the
    // header gives. The slices' own headers tell it, and the .crai's lines
    // also for slices of several references, which samtools writes of reads
    // that break the order, and for a remote file, which is not walked.
    if (cram_check_slice_order(fd, slices) != 0 || (craiEntries && cram_check_slice_order(fd, craiSlices()) != 0)) {
        raiseKnownCramCause(fd, path);
    }
}

void CramIndex::checkNames(const std::vector<cram_slice_address>& slices) const {
    const int64_t size = getFileSize(path.c_str());
    const auto before = [](const cram_slice_address& a, const cram_slice_address& b) {
        return a.container != b.container ? a.container < b.container : a.landmark < b.landmark;
    };
    auto inFile = [&](const cram_slice_address& a) {
        return std::binary_search(slices.begin(), slices.end(), a, before);
    };
    auto namesNoSlice = [&](const cram_slice_address& a) {
        if (a.container >= size) {
            PLX_THROW(std::invalid_argument,
                      "Index file %s does not describe %s: it names container offset %lld, past the end of the "
                      "file (%lld bytes)",
                      indexFile, path, (long long)a.container, (long long)size);
        }
        PLX_THROW(std::invalid_argument,
                  "Index file %s does not describe %s: it names container offset %lld, slice offset %d, where "
                  "the file has no slice",
                  indexFile, path, (long long)a.container, a.landmark);
    };
    if (craiEntries) {
        std::vector<cram_slice_address> named = craiSlices();
        std::sort(named.begin(), named.end(), before);
        for (const cram_slice_address& a : named) {
            if (!inFile(a)) namesNoSlice(a);
        }
        for (const cram_slice_address& a : slices) {
            if (!std::binary_search(named.begin(), named.end(), a, before)) {
                PLX_THROW(std::invalid_argument,
                          "Index file %s does not describe %s: it lacks the slice at container offset %lld, "
                          "slice offset %d",
                          indexFile, path, (long long)a.container, a.landmark);
            }
        }
        return;
    }
    if (!bai) return;
    // A .bai addresses slices by number within their container.
    std::map<int64_t, int32_t> counts;
    for (const cram_slice_address& a : slices) ++counts[a.container];
    auto check = [&](uint64_t v) {
        const int64_t container = int64_t(v >> 16);
        const int32_t number = int32_t(v & 0xffff);
        // Offset 0 stands for the start of the data.
        if (container == 0) return;
        const auto it = counts.find(container);
        if (it != counts.end() && number < it->second) return;
        PLX_THROW(std::invalid_argument,
                  "Index file %s does not describe %s: it addresses slice %d of container offset %lld, where "
                  "the file has no slice",
                  indexFile, path, number, (long long)container);
    };
    for (const BamIndex::BinMap& map : bai->bins) {
        for (const auto& [bin, chunks] : map) {
            // The pseudo-bin's second pair holds counts.
            const size_t n = bin == BamIndex::kMetaBin ? std::min<size_t>(chunks.size(), 1) : chunks.size();
            for (size_t k = 0; k < n; ++k) {
                check(chunks[k].begin);
                check(chunks[k].end);
            }
        }
    }
    for (const std::vector<uint64_t>& offsets : bai->linear) {
        for (uint64_t v : offsets) check(v);
    }
}

UnplacedReads CramIndex::unplacedReads() const {
    if (craiEntries) {
        // Slot 0 holds the slices of unplaced reads.
        const bool some = craiCount > 0 && craiEntries[0].nslice > 0;
        return some ? UnplacedReads{UnplacedReads::Told::kSome, 0}
                    : UnplacedReads{UnplacedReads::Told::kCount, 0};
    }
    if (bai && bai->n_no_coor > 0) return {UnplacedReads::Told::kSome, 0};
    return {};
}

int CramIndex::query(int tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) {
    auto* answer = dynamic_cast<IndexQueryResult*>(result);
    if (!answer) return 1;
    if (craiEntries) {
        // Unplaced slices all start at 0: asking before that finds the first.
        const int pos = tid < 0 ? -2 : int(std::min<uint32_t>(beg, INT32_MAX - 1));
        answer->entry = cram_api_index_query(craiEntries, craiCount, tid < 0 ? -1 : tid, pos, nullptr);
        // Every slice of the reference ends before pos: nothing lies there,
        // and a slice of several references would be decoded for nothing.
        // Nested entries lie within the top-level ones.
        if (answer->entry && tid >= 0 && answer->entry->end <= pos) {
            const cram_index_node& top = craiEntries[tid + 1];
            if (std::all_of(top.e, top.e + top.nslice,
                            [&](const cram_index_node& e) { return e.end <= pos; }))
                answer->entry = nullptr;
        }
        return answer->entry ? 0 : 1;
    }
    if (!bai) return 1;
    if (tid >= 0) return bai->query(tid, beg, end, answer->chunks);
    // Where the last placed slices end; without any, the data's start (0).
    const int64_t v = bai->lastMappedOffset(false).first;
    const uint64_t at = v < 0 ? 0 : uint64_t(v);
    answer->chunks.push_back({at, at});
    return 0;
}

void makeBaiFromCrai(const char* craiPath, const char* baiPath, int nTargets) {
    const size_t len = std::strlen(craiPath);
    const size_t suffix = sizeof kCraiSuffix - 1;
    if (len <= suffix || std::strcmp(craiPath + len - suffix, kCraiSuffix) != 0) {
        PLX_THROW(std::invalid_argument, "Invalid cram index file name %s\n", craiPath);
    }
    const std::string cramPath(craiPath, len - suffix);
    cram_index_node* entries = nullptr;
    int count = 0;
    if (cram_api_index_load(&entries, &count, cramPath.c_str()) < 0) {
        PLX_THROW(std::invalid_argument, "Failed to load index file %s\n", craiPath);
    }
    struct Free {
        cram_index_node* e;
        int n;
        ~Free() { cram_api_index_free(e, n); }
    } owned{entries, count};

    std::vector<const cram_index_node*> ordered;
    for (int slot = 1; slot < count; ++slot) collectEntries(&entries[slot], ordered);
    if (count > 0) collectEntries(&entries[0], ordered);

    std::unique_ptr<BamIndex> index = newSliceBai(baiPath, nTargets);
    bool outOfRange = false;
    {
        SliceBaiBuilder builder(*index);
        for (const cram_index_node* e : ordered) {
            if (e->refid >= index->n_ref) {
                PLX_THROW(std::invalid_argument, "Failed to load index file %s\n", craiPath);
            }
            // 0-based [start0, start0 + span); an empty span still covers
            // its first base.
            const int start0 = std::max(e->start - 1, -1);
            const int end0 = std::max(e->end, start0 + 1);
            // Unplaced slices come last; the .bai counts them.
            if (builder.add(e->refid, start0, end0, e->offset, e->slice) == -2) {
                outOfRange = true;
                break;
            }
        }
        builder.finish();
    }
    if (outOfRange) {
        PLX_PRINT_ERROR("Read alignments are out of range for bam index. Skip generating %s\n", baiPath);
        return;
    }
    index->write(baiPath);
}

// ---- SliceBaiBuilder ----

int SliceBaiBuilder::add(int tid, int beg, int end, int64_t containerOffset, int32_t sliceOffset) {
    if (containerOffset != prevContainer) {
        prevContainer = containerOffset;
        prevSliceOffset = sliceOffset;
        sliceNumber = 0;
    } else if (sliceOffset != prevSliceOffset) {
        prevSliceOffset = sliceOffset;
        ++sliceNumber;
    }
    // A virtual offset holds 16 bits of slice number and 48 of offset.
    if (sliceNumber > 0xffff || containerOffset < 0 || containerOffset >= (int64_t(1) << 48)) {
        return -2;
    }
    lastOffset = (uint64_t(containerOffset) << 16) + sliceNumber;
    // The unplaced slices are counted into the index's n_no_coor: readers
    // of the .bai learn from it that the file holds unplaced reads.
    if (!helper) helper = std::make_unique<BamIndexHelper>(index, lastOffset, true);
    return helper->add(tid, beg, end, 0, lastOffset, nullptr) == -2 ? -2 : 0;
}

void SliceBaiBuilder::finish() {
    if (!helper) return;
    helper->finish(lastOffset, false);
    helper.reset();
}

// ---- CramIndexHelper ----

CramIndexHelper::CramIndexHelper(const std::string& outPath, int nTargets, const char* indexPath)
    : outPath(outPath), nTargets(nTargets) {
    if (!indexPath) {
        craiPath = outPath + kCraiSuffix;
        baiPath = outPath + ".bai";
    } else if (endsWith(indexPath, ".bai")) {
        baiPath = indexPath;
    } else if (endsWith(indexPath, kCraiSuffix)) {
        craiPath = indexPath;
    } else if (*indexPath) {
        PLX_THROW(std::invalid_argument, "Invalid cram index file name %s\n", indexPath);
    }
    // Beside /dev/stdout, say: nothing is made in /dev or /proc.
    for (std::string* index : {&craiPath, &baiPath}) {
        if (!index->empty() && warnNoIndex(*index, outPath)) index->clear();
    }

    try {
        if (!craiPath.empty()) {
            // A device is written in place; a file under a hidden name.
            int raw = -1;
            errno = 0;
            if (writesInPlace(craiPath.c_str())) {
                raw = ::open(craiPath.c_str(), O_WRONLY | O_CLOEXEC);
            } else {
                craiPart = createPartFile(craiPath);
                if (!craiPart.empty()) raw = ::open(craiPart.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            }
            const int error = errno;
            crai = raw >= 0 ? gzdopen(raw, "wb") : nullptr;
            if (!crai) {
                if (raw >= 0) ::close(raw);
                PLX_THROW(std::runtime_error, "Failed to open file %s, %s\n", craiPath,
                          error ? std::strerror(error) : " Out of memory");
            }
        }
        if (!baiPath.empty()) {
            bai = newSliceBai(baiPath.c_str(), nTargets);
            baiBuilder = std::make_unique<SliceBaiBuilder>(*bai);
        }
    } catch (...) {
        abandon();
        throw;
    }
}

CramIndexHelper::~CramIndexHelper() {
    abandon();
}

void CramIndexHelper::merge_one(BamIndexBaseHelper*, int, uint64_t, bool) {
    throwUntranslated<std::runtime_error>("CramIndexHelper::merge_one not implemented");
}

void CramIndexHelper::merge(BamIndexBaseHelper*, uint64_t) {
    throwUntranslated<std::runtime_error>("CramIndexHelper::merge not implemented");
}

void CramIndexHelper::addEntry(const CramIndexEntry& e) {
    queue.push_back(e);
    if (queue.size() >= kBatch) flush();
}

void CramIndexHelper::writeCraiLine(const CramIndexEntry& e) {
    char line[128];
    const int n = cram_index_format_line(line, sizeof line, e.tid, e.start + 1, e.span,
                                         e.containerOffset, e.sliceOffset, e.sliceSize);
    errno = 0;
    if (n < 0 || gzwrite(crai, line, unsigned(n)) != n) {
        PLX_THROW(std::runtime_error, "Failed to write to file %s, %s\n", craiPath,
                  gzErrorText(crai, errno));
    }
}

void CramIndexHelper::dropBai() {
    baiBuilder.reset();
    bai.reset();
    PLX_PRINT_ERROR("Read alignments are out of range for bam index. Skip generating %s\n",
                    baiPath.c_str());
    baiPath.clear();
}

void CramIndexHelper::flush() {
    for (const CramIndexEntry& e : queue) {
        if (crai) writeCraiLine(e);
        if (!baiBuilder) continue;
        if (e.tid >= nTargets) {
            PLX_THROW(std::runtime_error, "Failed to write to file %s, %s\n", baiPath,
                      "slice of an unknown reference");
        }
        const int beg = std::max(e.start, -1);
        const int end = std::max(e.start + e.span, beg + 1);
        if (baiBuilder->add(e.tid, beg, end, e.containerOffset, e.sliceOffset) == -2) dropBai();
    }
    queue.clear();
}

void CramIndexHelper::finish() {
    if (finished) return;
    flush();
    if (crai) {
        gzFile_s* done = crai;
        crai = nullptr;
        errno = 0;
        const int rc = gzclose_w(done);
        if (rc != Z_OK) {
            PLX_THROW(std::runtime_error, "Failed to write to file %s, %s\n", craiPath,
                      rc == Z_ERRNO ? std::strerror(errno ? errno : EIO) : zError(rc));
        }
    }
    if (baiBuilder) {
        baiBuilder->finish();
        baiBuilder.reset();
        if (!writesInPlace(baiPath.c_str())) {
            baiPart = createPartFile(baiPath);
            if (baiPart.empty()) {
                PLX_THROW(std::runtime_error, "Failed to open file %s, %s\n", baiPath,
                          std::strerror(errno));
            }
        }
        bai->write(baiPart.empty() ? baiPath.c_str() : baiPart.c_str());
        bai.reset();
    }
    finished = true;
}

void CramIndexHelper::commit(const std::string& dataPart, const std::string& dataPath) {
    finish();
    std::string from, to;
    const auto failed = [&](int err) {
        PLX_THROW(std::runtime_error, "Failed to rename %s to %s: %s\n", from, to,
                  std::strerror(err));
    };
    // Every name is checked before any part is staged: a refused one is
    // reported here, by the writer.
    using Names = std::pair<const std::string*, const std::string*>;
    for (auto [part, path] :
         {Names{&dataPart, &dataPath}, Names{&craiPart, &craiPath}, Names{&baiPart, &baiPath}}) {
        if (const int err = renameRefused(*part, *path)) {
            from = *part;
            to = *path;
            failed(err);
        }
    }
    // The .bai first, then the .crai with the data, all in one commit.
    if (const int err = stageIntoPlace("", "", baiPart, baiPath, &from, &to)) failed(err);
    baiPart.clear();
    if (const int err = stageIntoPlace(dataPart, dataPath, craiPart, craiPath, &from, &to)) {
        failed(err);
    }
    craiPart.clear();
}

void CramIndexHelper::abandon() noexcept {
    if (crai) gzclose_w(crai);
    crai = nullptr;
    baiBuilder.reset();
    bai.reset();
    queue.clear();
    for (std::string* part : {&craiPart, &baiPart}) {
        if (!part->empty()) removeCreated(*part);
        part->clear();
    }
}

}  // namespace plx
