// The haplotype BAM writer: region records, the sorted hold of an engine's
// writer, and the seam-aware merge of the shards' temporary files.
#include "algo/rivavozeze/hapbamwriter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/alloc.h"
#include "base/check.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/tempfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/writers/readwriterfactory.h"

namespace plx {

namespace {

// Records are written only once a region starts this far past them, so that
// overlapping neighbours still sort in.
constexpr int32_t kFlushDistance = 100;

struct RecordFree {
    void operator()(BamRecord* r) const noexcept {
        if (!r) return;
        std::free(r->data);
        std::free(r);
    }
};
using RecordPtr = std::unique_ptr<BamRecord, RecordFree>;

// The heap keeps the smallest record on top.
bool laterRecord(const BamRecord* a, const BamRecord* b) {
    return bam_record_compare(a, b, false, 0) > 0;
}

void appendTag(BamRecord* record, const char* tag, const char* text) {
    if (bam_aux_append(record, tag, 'Z', int(std::strlen(text)) + 1, text) != 0) {
        PLX_THROW(std::runtime_error, "Failed to add the %s tag to a haplotype BAM record: %s", tag,
                  "out of memory");
    }
}

// The "ZH" text of a record from this writer, checked as the merge needs it.
const char* regionTag(const BamRecord* record) {
    const uint8_t* tagAI = bam_aux_find(record, "ZH");
    PLX_ASSERT(tagAI);
    const char* aiStr = bam_aux_to_string(tagAI);
    PLX_ASSERT(aiStr);
    PLX_ASSERT(*aiStr == 'A');
    PLX_ASSERT(std::strchr(aiStr, '_') != nullptr);
    return aiStr;
}

}  // namespace

HapRead::HapRead(const Haplotype& haplotype, const Read& prototype) {
    name = "HAPLOTYPE";
    length = int32_t(haplotype.length);
    // Read's fields are writable for the reads that own their data; this one
    // only lends the haplotype's bases to toBam.
    bases_ = const_cast<char*>(haplotype.bases);
    quals_ = reinterpret_cast<uint8_t*>(const_cast<char*>(defaultIndelQuals(length)));
    mapq = 60;
    extFlags = 0;
    flag = 64;
    tid = prototype.tid;
    mateTid = prototype.mateTid;
    pos = haplotype.location.start;
    end = haplotype.location.stop;
    matePos = haplotype.location.start;
    insertSize = 0;
    cigar = haplotype.cigar.data();
    cigarCount = int32_t(haplotype.cigar.size());
    inputIndex = prototype.inputIndex;
    readGroup = prototype.readGroup;
}

uint8_t hapBamMappingQuality(std::span<const double> row, uint8_t own) {
    if (row.empty()) return own;
    if (std::isnan(row[0])) return std::signbit(row[0]) ? own : 0;
    double best = -std::numeric_limits<double>::infinity();
    double second = best;
    for (double v : row) {
        if (v > best) {
            second = best;
            best = v;
        } else if (v > second) {
            second = v;
        }
    }
    const double q = std::round(10 * (best - second));
    // No finite best (all -inf) leaves no evidence; a lone haplotype or a
    // large margin saturates the 8-bit field.
    if (!(q >= 0)) return 0;
    return q >= 255 ? 255 : uint8_t(q);
}

HapBamWriter::HapBamWriter(BamHeader* header, std::map<std::string, std::string> options)
    : header(header), options(std::move(options)) {}

HapBamWriter::HapBamWriter(const HapBamWriter& algoWriter)
    : header(algoWriter.header), options(algoWriter.options), engineCopy(true) {}

HapBamWriter::~HapBamWriter() {
    for (BamRecord* r : heap) RecordFree()(r);
    // Closing is the owner's job; an unfinished file is only dropped.
    writer.reset();
    for (const std::string* part : {&part_, &indexPart_}) {
        if (!part->empty()) removeCreated(*part);
    }
    if (!engineCopy && header) {
        bam_header_clear(header);
        std::free(header);
    }
}

void HapBamWriter::open(const std::string& path) {
    // The factory reads "bam_compression" from its own copy of the options.
    std::unique_ptr<ReadWriter> opened = newReadWriter(path, nullptr, options, "bam");
    std::string written = path;
    bool withIndex = !engineCopy;
    // The output and its index are written under parts that close stages
    // for the run's commit; an engine's file is a temporary, written in place.
    if (!engineCopy && !writesInPlace(path.c_str())) {
        path_ = path;
        indexPath_ = path + ".bai";
        part_ = createPartFile(path);
        if (!part_.empty()) indexPart_ = createIndexPart(part_, path, indexPath_);
        if (indexPart_.empty()) {
            PLX_THROW(std::runtime_error, "Failed to open file %s: %s\n",
                      part_.empty() ? path : indexPath_, std::strerror(errno));
        }
        opened->options["output_index_file"] = indexPart_;
        written = part_;
    } else if (!engineCopy) {
        // Written in place (a pipe, a device): its index is hidden all the
        // same, so that it takes its name in the run's commit and an earlier
        // one stays until then; none is made in /dev or /proc.
        path_ = path;
        indexPath_ = path + ".bai";
        if (warnNoIndex(indexPath_, path)) {
            indexPath_.clear();
            withIndex = false;
        } else if (!writesInPlace(indexPath_.c_str())) {
            indexPart_ = createPartFile(indexPath_);
            if (indexPart_.empty()) {
                PLX_THROW(std::runtime_error, "Failed to open file %s: %s\n", indexPath_,
                          std::strerror(errno));
            }
            opened->options["output_index_file"] = indexPart_;
        }
    }
    opened->open(written.c_str(), header, true, withIndex);
    writer = std::move(opened);
    lastContig = -2;
}

void HapBamWriter::writeTop() {
    std::pop_heap(heap.begin(), heap.end(), laterRecord);
    RecordPtr record(heap.back());
    heap.pop_back();
    writer->write(record.get());
}

void HapBamWriter::flush(int32_t position) {
    while (!heap.empty() && heap.front()->pos < position) writeTop();
}

void HapBamWriter::add(BamRecord* record) {
    RecordPtr held(record);
    heap.push_back(record);
    held.release();
    std::push_heap(heap.begin(), heap.end(), laterRecord);
}

BamRecord* HapBamWriter::regionRecord(Read& read, const Haplotype& reference, int32_t haplotype,
                                      int32_t readIndex) {
    RecordPtr record(static_cast<BamRecord*>(checkedCalloc(1, sizeof(BamRecord))));
    read.toBam(record.get());
    PLX_ASSERT(record->pos >= reference.location.start);
    // Fits: two 10-digit numbers, two indexes and the letters.
    char text[64];
    const unsigned start = unsigned(reference.location.start);
    const unsigned stop = unsigned(reference.location.stop);
    std::snprintf(text, sizeof text, "A%u_%u_H%d", start, stop, haplotype);
    appendTag(record.get(), "ZH", text);
    if (readIndex >= 0) {
        std::snprintf(text, sizeof text, "A%u_%u_H%d_R%d", start, stop, haplotype, readIndex);
        appendTag(record.get(), "ZR", text);
    }
    return record.release();
}

void HapBamWriter::addRegion(const HapBamRegion& region) {
    if (region.clips.empty()) return;
    PLX_ASSERT(region.reference != nullptr);
    PLX_ASSERT(region.best.size() == region.clips.size());
    flush(std::max(region.activeStart - kFlushDistance, 0));

    const Haplotype& reference = *region.reference;
    const Read& prototype = *region.clips.front().read;
    for (size_t i = 0; i < region.haplotypes.size(); ++i) {
        HapRead read(*region.haplotypes[i], prototype);
        add(regionRecord(read, reference, int32_t(i), -1));
    }

    const size_t nHaps = region.haplotypes.size();
    for (size_t i = 0; i < region.clips.size(); ++i) {
        const ReadClip& clip = region.clips[i];
        const int32_t b = region.best[i];
        std::unique_ptr<Read> restricted;
        Read* read = clip.read;
        if (b < 0) {
            restricted = region.restrictToClip(clip);
            read = restricted.get();
        }
        RecordPtr record(regionRecord(*read, reference, b, int32_t(i)));
        if (region.likelihoods && nHaps > 0) {
            const std::span<const double> row(region.likelihoods + i * nHaps, nHaps);
            record->mapq = hapBamMappingQuality(row, record->mapq);
        }
        add(record.release());
    }
}

void HapBamWriter::close() {
    PLX_ASSERT(writer != nullptr);
    if (engineCopy) {
        while (!heap.empty()) writeTop();
    }
    writer->close();
    writer.reset();
    if (part_.empty() && indexPart_.empty()) return;
    std::string failedPart, failedPath;
    if (const int err =
            stageIntoPlace(part_, path_, indexPart_, indexPath_, &failedPart, &failedPath)) {
        PLX_THROW(std::runtime_error, "Failed to close file %s: %s\n", failedPath,
                  std::strerror(err));
    }
    part_.clear();
    indexPart_.clear();
}

void HapBamWriter::merge(const std::string& path) {
    PLX_ASSERT(writer != nullptr);
    std::unique_ptr<BAMHandle> input = openBAMHandle(path.c_str(), nullptr, false);
    input->readHeader();

    // Owned before the first read: an empty or cut file must not leak it.
    RecordPtr record(static_cast<BamRecord*>(checkedCalloc(1, sizeof(BamRecord))));
    BamRecord* raw = record.get();
    bool checking = true;
    bool any = false;
    while (input->read(&raw) > 0) {
        any = true;
        if (checking && record->tid == lastContig) {
            const long regionStart = std::strtol(regionTag(record.get()) + 1, nullptr, 10);
            // The previous shard wrote this region already.
            if (lastRegionEnd > regionStart) continue;
            checking = false;
        }
        writer->write(record.get());
    }
    if (any) {
        const char* tag = regionTag(record.get());
        lastContig = record->tid;
        lastRegionEnd = int32_t(std::strtol(std::strchr(tag, '_') + 1, nullptr, 10));
    }
    input->close();
    // A leftover file lies in the run's temporary directory, which goes anyway.
    (void)::unlink(path.c_str());
}

}  // namespace plx
