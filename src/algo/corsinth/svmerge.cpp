#include "algo/corsinth/svmerge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

#include "algo/algo.h"
#include "algo/partialvcfs.h"
#include "algo/sv/svdetect.h"
#include "base/errorformat.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/lineio.h"
#include "readdata/vcf/partialfiles.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfsort.h"
#include "readdata/vcf/vcfwriter.h"

namespace plx {

namespace {

struct IndexSuffix {
    const char* extension;
    const char* index;
};

constexpr IndexSuffix kIndexSuffixes[] = {
    {".bam", ".bai"}, {".cram", ".crai"}, {".cram", ".bai"},
    {".vcf", ".idx"}, {".gvcf", ".idx"},  {".gz", ".tbi"},
};

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Longer lines than this (newline included) are refused.
constexpr size_t kMaxLineLength = 65535;

// One input of the merge read line by line through one fixed buffer.
class LineInput {
  public:
    LineInput(const std::string& path, const std::string& name) : path_(path), name_(name) {
        handle_ = openIOHandle(path.c_str(), "r");
        if (!handle_) {
            const int err = errno;
            PLX_THROW(std::runtime_error, "Failed to open file %s, %s\n", path, std::strerror(err));
        }
        buffer_.resize(kMaxLineLength + 1);
    }

    void readHeader(VCFHeader& header) {
        header.read(handle_.get());
        checkStream();
    }

    // The next data line, newline included (one is added to a last line
    // without it); false at the end of the input.
    bool next(std::string_view& line) {
        for (;;) {
            const ssize_t got = handle_->read_until(buffer_.data(), buffer_.size(), '\n');
            if (got < 0) throwReadError();
            if (got == 0) {
                checkStream();
                return false;
            }
            size_t length = size_t(got);
            if (length > kMaxLineLength) {
                PLX_THROW(std::runtime_error,
                          "Corrupted vcf file %s: a line is longer than %d bytes\n", path_,
                          int(kMaxLineLength));
            }
            if (buffer_[length - 1] != '\n') buffer_[length++] = '\n';
            if (buffer_[0] == '#' || length == 1) continue;
            line = std::string_view(buffer_.data(), length);
            return true;
        }
    }

    const std::string& path() const { return path_; }

  private:
    void checkStream() {
        if (handle_->error()) throwReadError();
    }

    [[noreturn]] void throwReadError() {
        PLX_THROW(std::runtime_error, "%s: Failed to read file %s: %s\n", name_, path_,
                  handle_->strerror());
    }

    std::string path_;
    const std::string& name_;
    std::unique_ptr<IOHandle> handle_;
    std::vector<char> buffer_;
};

// One data line of either input during the merge.
struct MergedVcfRecord {
    std::string line;  // as read, newline included
    int32_t rank = -1;
    uint32_t start = 0;
    uint32_t end = 0;
    SVMaskRange mask;
};

// Parses a copy of line into record's position fields (and, for an SV, its
// mask); false when the record's FILTER is neither "PASS" nor ".".
class RecordParser {
  public:
    RecordParser(const ContigRanks& ranks, int32_t maskExt) : ranks_(ranks), maskExt_(maskExt) {}

    bool parse(std::string_view line, const std::string& path, bool sv, MergedVcfRecord& record) {
        scratch_.assign(line.data(), line.size());
        scratch_.back() = '\0';  // the newline
        char* text = scratch_.data();
        VCFRecordView view;
        if (const int failed = parseVcfLine(view, text)) {
            if (failed == kVcfLineTooFewColumns) {
                PLX_THROW(std::runtime_error, "Corrupted vcf file %s\n", path);
            }
            const char* pos = text + std::strlen(text) + 1;
            if (failed == kVcfLineBadPos) {
                PLX_THROW(std::runtime_error,
                          "Corrupted vcf file %s: record %s:%s has a POS that is not a whole "
                          "number from 1\n",
                          path, text, pos);
            }
            PLX_THROW(std::runtime_error,
                      "Corrupted vcf file %s: record %s:%s has an END below its POS\n", path, text,
                      pos);
        }
        const auto rank = ranks_.find(std::string_view(view.chrom()));
        if (rank == ranks_.end()) {
            PLX_THROW(std::runtime_error,
                      "Corrupted vcf file %s: record %s:%u is on a contig that is not in the "
                      "reference\n",
                      path, view.chrom(), view.pos + 1);
        }
        record.rank = rank->second;
        record.start = view.pos;
        record.end = view.end;
        if (!sv) return true;
        const char* filter = view.column(VCFRecordView::kFilter);
        if (std::strcmp(filter, "PASS") != 0 && std::strcmp(filter, ".") != 0) return false;
        record.mask = computeSVMaskRange(view, maskExt_);
        return true;
    }

  private:
    const ContigRanks& ranks_;
    int32_t maskExt_;
    std::string scratch_;
};

bool overlaps(const MergedVcfRecord& small, const MergedVcfRecord* sv) {
    return sv && sv->rank == small.rank && int64_t(sv->mask.end) > int64_t(small.start) &&
           int64_t(sv->mask.start) < int64_t(small.end);
}

// Writes the records in order, one index piece per contig.
class MergedOutput {
  public:
    MergedOutput(VCFWriter& writer, const std::string& name, const std::vector<Contig>& contigs)
        : writer_(writer), name_(name), contigs_(contigs) {}

    void write(const MergedVcfRecord& record) { write(record.line, record); }

    void write(std::string_view line, const MergedVcfRecord& record) {
        if (record.rank != rank_) {
            if (rank_ >= 0) writer_.endContig();
            writer_.beginContig(contigs_[size_t(record.rank)].name.c_str());
            rank_ = record.rank;
        }
        if (!writer_.writeLine(line.data(), line.size(), record.start, record.end)) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", name_,
                      writer_.outputPath(), writer_.errorText());
        }
    }

    void finish() {
        if (rank_ >= 0) writer_.endContig();
        rank_ = -1;
    }

  private:
    VCFWriter& writer_;
    const std::string& name_;
    const std::vector<Contig>& contigs_;
    int32_t rank_ = -1;
};

// Reads the header of a partial evidence file and refuses the file when it
// is cut short or its first record is not a line of the kind merged: clip
// breakpoint lines (data) begin their INFO column with "end=", abnormal pair
// lines (mate) with "AR=". A file without records may be of either kind.
void readEvidenceHeader(int32_t kind, const std::string& path, const std::string& name,
                        VCFHeader& header) {
    std::unique_ptr<IOHandle> handle = openIOHandle(path.c_str(), "r");
    if (!handle) {
        const int err = errno;
        PLX_THROW(std::runtime_error, "Failed to open file %s: %s", path, std::strerror(err));
    }
    refuseTruncatedPartial(name, path, handle.get());
    header.read(handle.get());
    // The first record.
    std::string line;
    int got;
    do {
        got = readLine(handle.get(), line);
    } while (got > 0 && line[0] == '#');
    if (handle->error() || got < 0) {
        PLX_THROW(std::runtime_error, "Failed to read file %s: %s", path, handle->strerror());
    }
    if (got == 0) {
        // A part without records still has its header.
        refuseEmptyPartial(name, path, handle.get());
        return;
    }
    std::string_view info(line);
    for (int column = 0; column < 7; ++column) {
        const size_t tab = info.find('\t');
        info = tab == std::string_view::npos ? std::string_view() : info.substr(tab + 1);
    }
    const bool data = kind == kSVMergeData;
    if (!info.starts_with(data ? "end=" : "AR=")) {
        PLX_THROW(std::runtime_error, "%s: partial file %s is not a %s evidence file\n", name, path,
                  data ? "data" : "mate");
    }
}

}  // namespace

int removeFileAndIndex(const std::string& path) {
    if (std::remove(path.c_str()) != 0) return -1;
    for (const IndexSuffix& rule : kIndexSuffixes) {
        if (endsWith(path, rule.extension) && std::remove((path + rule.index).c_str()) != 0)
            return -1;
    }
    return 0;
}

SVMaskRange computeSVMaskRange(const VCFRecordView& view, int32_t ext) {
    int64_t start = view.pos;
    int64_t end = view.end;
    const char* info = view.column(VCFRecordView::kInfo);
    if (std::strstr(info, "IMPRECISE")) {
        if (const char* cipos = std::strstr(info, "CIPOS=")) {
            start = std::max<int64_t>(start + std::strtol(cipos + 6, nullptr, 10), 0);
        }
        if (const char* ciend = std::strstr(info, "CIEND=")) {
            // The upper bound: the value after the ',' of this field.
            const char* value = ciend + 6;
            const size_t fieldLength = std::strcspn(value, ";");
            const char* comma = static_cast<const char*>(std::memchr(value, ',', fieldLength));
            if (comma) end = std::max<int64_t>(end + std::strtol(comma + 1, nullptr, 10), 0);
        }
    }
    const int64_t maxPos = std::numeric_limits<int32_t>::max();
    SVMaskRange mask;
    mask.start = int32_t(std::min(start > ext ? start - ext : 0, maxPos));
    mask.end = int32_t(std::min(end + ext, maxPos));
    return mask;
}

std::string intermediateFile(const std::string& tempDir, const std::string& outputPath,
                             const std::string& file, int keep) {
    // Without a temporary directory Algo::tempfile would return the name
    // itself: a file the user keeps beside the output, such as an earlier
    // "<output>_sv.vcf.gz", would be overwritten and then removed.
    std::string dir = tempDir;
    if (dir.empty()) {
        const size_t slash = outputPath.rfind('/');
        dir = slash == std::string::npos ? "." : outputPath.substr(0, std::max<size_t>(slash, 1));
    }
    return Algo::tempfile(dir, file, keep);
}

std::string runSVStage(const SVStageRun& run) {
    std::vector<std::string> pileupNames;
    if (run.outputPileup) pileupNames = {"sv_normal_pileup", "sv_tumor_pileup"};

    const std::string svVcfPath =
        intermediateFile(run.tempDir, run.outputPath, run.outputPath + "_sv.vcf.gz", 7);
    const std::string scratchName =
        intermediateFile(run.tempDir, run.outputPath, svVcfPath + "_map_tmp", 0);

    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    if (run.reference) run.reference->getContigs(contigs, contigIndex);

    RunSVDetection(run.name, run.pool, run.dataEvidencePath, run.mateEvidencePath, svVcfPath,
                   run.param, run.samples, run.mapCommand,
                   run.reference ? run.reference->path.c_str() : nullptr, scratchName, pileupNames,
                   contigs, run.debug, run.reference, run.reads, run.tumorSampleId, run.stageParam,
                   run.tempDir);
    return svVcfPath;
}

void mergeSVOutputs(const SVOutputMerge& merge) {
    LineInput small(merge.smallVcfPath, merge.name);
    LineInput svs(merge.svVcfPath, merge.name);

    // Until close the output is a hidden part file, removed when the merge
    // fails.
    VCFWriter writer(merge.name);
    writer.open(merge.outputPath.c_str());

    VCFHeader header, svHeader;
    small.readHeader(header);
    svs.readHeader(svHeader);
    // The SV calls have the same sample columns: their names are not added.
    svHeader.samples.clear();
    std::vector<int> sampleMap;
    (void)header.merge(svHeader, sampleMap);

    std::vector<Contig> contigs;
    if (merge.reference) {
        std::map<std::string, int> indexOf;
        merge.reference->getContigs(contigs, indexOf);
    } else {
        contigs = headerContigs(header);
    }
    ContigRanks ranks;
    for (size_t i = 0; i < contigs.size(); ++i) ranks.emplace(contigs[i].name, int32_t(i));
    if (!contigs.empty()) writer.setContigs(contigs);
    writer.writeHeader(header);

    RecordParser parser(ranks, merge.maskExt);
    std::deque<MergedVcfRecord> pending;
    std::string_view line;
    while (svs.next(line)) {
        MergedVcfRecord record;
        if (!parser.parse(line, svs.path(), true, record)) continue;
        record.line.assign(line);
        pending.push_back(std::move(record));
    }
    std::stable_sort(pending.begin(), pending.end(),
                     [](const MergedVcfRecord& a, const MergedVcfRecord& b) {
                         return a.rank != b.rank ? a.rank < b.rank : a.start < b.start;
                     });

    MergedOutput output(writer, merge.name, contigs);
    const bool masking = merge.maskExt != 0;
    // Written SVs stay in the deque's front part: last and the one before.
    std::deque<MergedVcfRecord> written;
    const MergedVcfRecord* last = nullptr;
    const MergedVcfRecord* beforeLast = nullptr;
    auto writeSV = [&]() {
        output.write(pending.front());
        written.push_back(std::move(pending.front()));
        pending.pop_front();
        if (written.size() > 2) written.pop_front();
        last = &written.back();
        beforeLast = written.size() > 1 ? &written.front() : nullptr;
    };

    MergedVcfRecord smallRecord;
    std::string_view smallLine;
    int32_t smallRank = -1;
    uint32_t smallStart = 0;
    auto nextSmall = [&]() {
        if (!small.next(smallLine)) return false;
        parser.parse(smallLine, small.path(), false, smallRecord);
        // Out of order records would break the masking and the index.
        if (smallRecord.rank < smallRank ||
            (smallRecord.rank == smallRank && smallRecord.start < smallStart)) {
            PLX_THROW(std::runtime_error, "Unsorted vcf file %s\n", small.path());
        }
        smallRank = smallRecord.rank;
        smallStart = smallRecord.start;
        return true;
    };

    bool haveSmall = nextSmall();
    while (haveSmall && !pending.empty()) {
        const MergedVcfRecord& sv = pending.front();
        const bool smallFirst = smallRecord.rank < sv.rank ||
                                (smallRecord.rank == sv.rank && smallRecord.start < sv.start);
        if (!smallFirst) {
            writeSV();
            continue;
        }
        if (!(masking && (overlaps(smallRecord, last) || overlaps(smallRecord, &sv)))) {
            output.write(smallLine, smallRecord);
        }
        haveSmall = nextSmall();
    }
    while (!pending.empty()) writeSV();
    for (; haveSmall; haveSmall = nextSmall()) {
        if (!(masking && (overlaps(smallRecord, last) || overlaps(smallRecord, beforeLast)))) {
            output.write(smallLine, smallRecord);
        }
    }
    output.finish();
    writer.close();

    if (merge.keepTmpOutput) return;
    // Removal failures leave a file behind, nothing worse.
    if (!merge.smallVcfGiven && !merge.smallVcfPath.empty()) removeFileAndIndex(merge.smallVcfPath);
    removeFileAndIndex(merge.svVcfPath);
    if (!merge.dataEvidenceGiven && !merge.dataEvidencePath.empty()) {
        removeFileAndIndex(merge.dataEvidencePath);
    }
    if (!merge.mateEvidenceGiven && !merge.mateEvidencePath.empty()) {
        removeFileAndIndex(merge.mateEvidencePath);
    }
}

void mergeSVPartialFiles(int32_t kind, const std::vector<std::string>& paths,
                         const std::string& outputPath, const std::string& name) {
    if (paths.empty()) {
        PLX_THROW(std::invalid_argument, "%s: no partial files for merge\n", name);
    }
    if (kind == kSVMergeVcf) {
        // The small variants come of active regions.
        PartialVcfMerge merge(name, paths, true);
        GVCFWriter writer(name);
        writer.open(outputPath.c_str());
        merge.appendTo(writer);
        writer.close();
        return;
    }
    if (kind != kSVMergeData && kind != kSVMergeMate) {
        PLX_THROW(std::invalid_argument, "%s: unknown merge kind %d\n", name, kind);
    }
    // The k-way merge needs no order of the files; it refuses a line that
    // two of them hold, the mark of a file given twice or of overlapping
    // shards.
    PartialHeaders headers(name);
    size_t assemblies = 0;
    for (const std::string& path : paths) {
        VCFHeader header;
        readEvidenceHeader(kind, path, name, header);
        if (assemblies == 0) assemblies = header.getContigsByAssembly().size();
        headers.add(path, header);
    }
    std::fprintf(stderr, "hdr contig set size %d\n", int(assemblies));
    // Every contig of the header, whatever assembly its line names: lines
    // of a contig left out would be dropped from the merged evidence.
    const std::vector<Contig>& contigs = headers.contigs();
    if (contigs.empty()) {
        PLX_THROW(std::runtime_error, "%s: no contig lines in the header of file %s\n", name,
                  paths.front());
    }
    VcfFileMerger(name, contigs, paths, outputPath.c_str(), nullptr, true);
}

}  // namespace plx
