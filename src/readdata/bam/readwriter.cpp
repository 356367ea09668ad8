#include "readdata/bam/readwriter.h"

#include <cstdio>
#include <stdexcept>

#include "base/coop.h"
#include "base/errorformat.h"
#include "readdata/bam/bamimpl.h"

namespace plx {

namespace {

// Block size word and core in front of a record's variable part.
constexpr size_t kRecordHead = 36;
// Resolved pending entries are cut from the front of the list in batches.
constexpr size_t kPendingCompaction = 4096;

}  // namespace

// ---- ReadWriter ----

ReadWriter::ReadWriter(const std::string& outputPath,
                       const std::map<std::string, std::string>& options, int level)
    : outputPath(outputPath), level(level), options(options) {}

ReadWriter::~ReadWriter() = default;

// ---- createBamOutput and mergeIndexData ----

void createBamOutput(const char* path, BamHeader* header, bool writeHeader, int level,
                     std::unique_ptr<BAMImpl>& out, const char* indexPath,
                     std::unique_ptr<BamIndex>& index, std::unique_ptr<BamIndexHelper>& builder,
                     bool buildIndex) {
    builder.reset();
    index.reset();
    out.reset();
    auto bam = std::make_unique<BAMImpl>(path);
    char mode[16] = "w";
    if (level >= 0) std::snprintf(mode, sizeof mode, "w%d", level);
    bam->open(mode);
    out = std::move(bam);
    if (!header || !writeHeader) return;

    // The header is lent: the handle must not free it.
    out->setHeader(header);
    try {
        out->writeHeader();
    } catch (...) {
        out->setHeader(nullptr);
        throw;
    }
    out->setHeader(nullptr);
    if (!buildIndex) return;

    if (!checkBamIndexRange(header)) {
        PLX_THROW(std::runtime_error, "Failed to create bam index, contig length out of range\n");
    }
    index = std::make_unique<BamIndex>(indexPath, header);
    builder = std::make_unique<BamIndexHelper>(*index, uint64_t(out->tell()), true);
}

void mergeIndexData(BamIndexHelper* builder, BamIndexData* data, int64_t shift) {
    if (!builder || !data) return;
    if (data->shardHelper) {
        builder->merge_one(data->shardHelper.get(), data->shardHelper->firstTid, uint64_t(shift),
                           true);
        return;
    }
    for (const BamIndexEntry& e : data->readyEntries) {
        if (builder->add(e.tid, e.beg, e.end, e.flag, uint64_t(e.voffset + shift), nullptr) == -2) {
            PLX_THROW(std::runtime_error, "Failed to add read to bam index\n");
        }
    }
}

// ---- BamWriter ----

BamWriter::BamWriter(const std::string& outputPath,
                     const std::map<std::string, std::string>& options, int level)
    : ReadWriter(outputPath, options, level) {}

BamWriter::~BamWriter() {
    abandon();
}

void BamWriter::open(const char* path, BamHeader* hdr, bool withHeader, bool withIndex) {
    // A file still open is finished first.
    if (handle) close();
    currentPath = path ? path : outputPath;
    header = hdr;
    writeHeader = withHeader;
    buildIndex = withIndex;
    std::string indexPath = currentPath + ".bai";
    if (writeHeader && buildIndex) {
        auto named = options.find("output_index_file");
        if (named != options.end()) {
            indexPath = named->second;
        } else if (currentPath == "-") {
            // Standard output has no name to put an index beside.
            buildIndex = false;
        }
    }
    // A complete file without header gets no index to fill.
    if (writeHeader && !header) buildIndex = false;

    pool = nullptr;
    pendingEntries.clear();
    pendingHead = 0;
    indexData.readyEntries.clear();
    indexData.shardHelper.reset();
    indexFailed = false;
    data.reset();  // a previous shard's data that nobody took
    createBamOutput(currentPath.c_str(), header, writeHeader, level, handle, indexPath.c_str(),
                    index, ownBuilder, buildIndex);
}

int BamWriter::write(BamRecord* record) {
    if (!handle)
        PLX_THROW(std::runtime_error, "Failed to write to %s: %s\n", currentPath, "not open");
    if (buildIndex && !indexFailed) queueIndexEntry(record);
    const int written = handle->write(record);
    // Blocks that reached the file meanwhile made their entries final.
    if (!indexData.readyEntries.empty()) flushIndexEntries();
    return written;
}

void BamWriter::queueIndexEntry(const BamRecord* record) {
    BGZFHandle& stream = *handle->bgzf;
    // The record writer begins a record that does not fit into what is left
    // of the current block in a new block. Beginning it here already makes
    // the offset taken below the record's own, for records of any size.
    if (stream.flushIfFull(size_t(record->data_len) + kRecordHead) != 0) {
        PLX_THROW(std::runtime_error, "Failed to write to %s: %s\n", currentPath,
                  stream.strerror());
    }
    // A record without reference span covers its first base.
    int32_t end = record->n_cigar ? bam_cigar_ref_end(record) : record->pos + 1;
    if (end <= record->pos) end = record->pos + 1;
    BamIndexEntry entry{record->tid, record->pos, end, record->flag, 0};
    if (pool) {
        // The block's file offset is known once it is written.
        entry.voffset = stream.pendingOffset();
        pendingEntries.push_back(entry);
        return;
    }
    entry.voffset = stream.virtualOffset();
    addEntry(entry, bam_get_qname(record));
}

void BamWriter::blockWrittenHook(void* writer, uint64_t block, int64_t fileOffset) {
    static_cast<BamWriter*>(writer)->onBlockWritten(block, fileOffset);
}

void BamWriter::onBlockWritten(uint64_t block, int64_t fileOffset) {
    // Runs inside the stream: it must not raise, so entries are only moved
    // here and given to the builder by the next write or close.
    if (!buildIndex) return;
    while (pendingHead < pendingEntries.size()) {
        BamIndexEntry& e = pendingEntries[pendingHead];
        const int64_t pending = -e.voffset;
        if (uint64_t(pending >> 16) != block) break;
        e.voffset = (fileOffset << 16) + (pending & 0xffff);
        indexData.readyEntries.push_back(e);
        ++pendingHead;
    }
    if (pendingHead == pendingEntries.size()) {
        pendingEntries.clear();
        pendingHead = 0;
    } else if (pendingHead >= kPendingCompaction && pendingHead * 2 >= pendingEntries.size()) {
        pendingEntries.erase(pendingEntries.begin(), pendingEntries.begin() + long(pendingHead));
        pendingHead = 0;
    }
}

void BamWriter::flushIndexEntries() {
    std::vector<BamIndexEntry>& ready = indexData.readyEntries;
    if (!indexFailed) {
        for (const BamIndexEntry& e : ready) addEntry(e, nullptr);
    }
    ready.clear();
}

void BamWriter::addEntry(const BamIndexEntry& entry, const char* readName) {
    BamIndexHelper* builder = ownBuilder.get();
    if (!builder) {
        if (!indexData.shardHelper) {
            indexData.shardHelper = std::make_unique<BamIndexHelper>(entry.tid, entry.beg);
        }
        builder = indexData.shardHelper.get();
        // A shard builder covers one contig (or the unplaced reads).
        if (entry.tid >= 0 && entry.tid != builder->firstTid) {
            indexFailed = true;
            PLX_THROW(std::runtime_error, "Shard %s holds reads of more than one contig\n",
                      currentPath);
        }
    }
    int added;
    try {
        added = builder->add(entry.tid, entry.beg, entry.end, entry.flag, uint64_t(entry.voffset),
                             readName);
    } catch (...) {
        indexFailed = true;
        throw;
    }
    if (added == -2) {
        indexFailed = true;
        PLX_THROW(std::runtime_error, "Failed to add read to bam index\n");
    }
}

void BamWriter::setThreads(thread_coop* threads) {
    if (!handle) return;
    resolvePending();
    // A pool without threads of its own would compress inline anyway.
    if (!threads || threads->threadCount() == 0) return;
    handle->setThreadPool(threads, &BamWriter::blockWrittenHook, this);
    pool = threads;
}

void BamWriter::resolvePending() {
    if (!pool) return;
    pool = nullptr;
    // Writes every block still being compressed, each reported first.
    handle->setThreadPool(nullptr, nullptr, nullptr);
    // Left: the entries of the current block, never handed to the pool,
    // which goes to the file where the stream now stands.
    if (pendingHead < pendingEntries.size()) {
        const uint64_t block = uint64_t((-pendingEntries[pendingHead].voffset) >> 16);
        onBlockWritten(block, handle->tell() >> 16);
    }
}

void BamWriter::close() {
    if (!handle) return;
    try {
        resolvePending();
        flushIndexEntries();
        handle->flush();
        const int64_t endOffset = handle->tell();
        if (buildIndex && !indexFailed && !ownBuilder && indexData.shardHelper) {
            indexData.shardHelper->finish(uint64_t(endOffset), true);
        }
        handle->close();
        handle.reset();
        if (buildIndex && ownBuilder) {
            // The last chunks end where the end-of-file block begins, as in
            // an index built by reading the file and in samtools' own.
            if (!indexFailed) ownBuilder->finish(uint64_t(endOffset), false);
            ownBuilder.reset();  // stores the unplaced count in the index
            std::unique_ptr<BamIndex> finished = std::move(index);
            finished->writeOnDestroy = 0;
            // Written here, not by the destructor, so that a failure is raised.
            if (!indexFailed) finished->write(finished->path.c_str());
        } else if (buildIndex && !indexFailed) {
            auto shard = std::make_unique<BamIndexData>();
            shard->readyEntries.swap(indexData.readyEntries);
            shard->shardHelper = std::move(indexData.shardHelper);
            data = std::move(shard);
        }
    } catch (...) {
        abandon();
        throw;
    }
    abandon();
}

void BamWriter::abandon() noexcept {
    // A builder stores its counts into the index: it goes first.
    ownBuilder.reset();
    if (index) index->writeOnDestroy = 0;
    index.reset();
    if (handle) {
        try {
            handle->setThreadPool(nullptr, nullptr, nullptr);
        } catch (...) {
            // The stream's failure is reported again when it is closed.
        }
        handle.reset();
    }
    pool = nullptr;
    pendingEntries.clear();
    pendingHead = 0;
    indexData.readyEntries.clear();
    indexData.shardHelper.reset();
}

}  // namespace plx
