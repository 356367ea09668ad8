#include "algo/partialvcfs.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "algo/algo.h"
#include "base/errorformat.h"
#include "readdata/regions/shardcover.h"
#include "readdata/vcf/partialfiles.h"
#include "readdata/vcf/vcfwriter.h"

namespace plx {

namespace {

// Refuses a shard record that cannot be read, or that names a contig the
// file's header does not list, naming the file and the line.
void refuseBadRecord(const std::string& name, const PartialVcfFiles::Header& file,
                     const ShardRecord* record) {
    if (!record) {
        PLX_THROW(std::runtime_error,
                  "%s: partial file %s records shard ranges that cannot be read, line %lld\n",
                  name, file.path, static_cast<long long>(file.shardRecordLine));
    }
    for (const std::string& contig : contigsNamed(*record)) {
        if (contig == kNoCoor) continue;
        const bool listed = std::any_of(file.contigs.begin(), file.contigs.end(),
                                        [&](const Contig& c) { return c.name == contig; });
        if (listed) continue;
        PLX_THROW(std::runtime_error,
                  "%s: partial file %s records shard ranges on contig %s, which its header does "
                  "not list, line %lld\n",
                  name, file.path, contig, static_cast<long long>(file.shardRecordLine));
    }
}

}  // namespace

PartialVcfMerge::PartialVcfMerge(const std::string& name, const std::vector<std::string>& paths,
                                 bool regionCalls)
    : name_(name), given_(paths), regionCalls_(regionCalls) {}

VCFHeader PartialVcfMerge::firstHeader() const {
    VCFHeader header;
    if (given_.empty()) return header;
    header.read(openPartialOrThrow(name_, given_.front()).get());
    return header;
}

void PartialVcfMerge::appendTo(VCFWriter& writer,
                               const std::function<void(VCFHeader&)>& writeHeader) {
    const size_t n = given_.size();
    // What each file records, and what it covers as far as can be told.
    std::vector<ShardRecord> recorded(n);
    std::vector<PartialCover> covers(n);
    std::vector<ShardRecord> covered(n);
    std::vector<bool> known(n, false);
    size_t next = 0;
    PartialVcfFiles files(
        name_, given_, writer, [&](const PartialVcfFiles::Header& file) {
            const size_t i = next++;
            PartialCover& cover = covers[i];
            cover.path = file.path;
            if (file.shardRecord.empty()) {
                // A file of an earlier release, or of a run restricted by
                // --interval alone, records its command line; the latter the
                // digest of the intervals it read too.
                cover.commandLine = file.commandLine;
                size_t cursor = 0;
                const char* digest =
                    file.header.getMeta(std::string(kIntervalsDigestKey).c_str(), cursor);
                if (digest) cover.intervalsDigest = digest;
            } else if (file.shardRecord != kUnknownShards) {
                // A merged file of files that did not all record their
                // ranges records "unknown": it is known by its records.
                refuseBadRecord(name_, file,
                                parseShardRecord(file.shardRecord, recorded[i]) ? &recorded[i]
                                                                                 : nullptr);
                cover.record = &recorded[i];
            }
            known[i] = coverOfPartial(name_, cover, file.contigs, covered[i]);
            std::vector<PartialRange> ranges;
            if (!known[i]) return ranges;
            for (const auto& [contig, list] : covered[i].ranges) {
                if (contig == kNoCoor) continue;
                for (const Range& range : list) ranges.push_back({contig, range.start, range.end});
            }
            return ranges;
        });
    // A file whose ranges cannot be told is known by where its lines lie.
    for (size_t i = 0; i < n; ++i) {
        std::pair<std::string, uint32_t> first, last;
        if (!known[i] && files.extent(given_[i], first, last)) {
            covers[i].records = {GenomePoint{first.first, first.second},
                                 GenomePoint{last.first, last.second}};
        }
    }
    // Overlaps are the records' to show: ranges that overlap without
    // records in common join nothing twice.
    const std::vector<UnjudgedStretch> unjudged =
        refuseShardGaps(name_, covers, files.contigs(), false, regionCalls_);
    // A missing piece first: files that overlap beside it may be what
    // stands in its place.
    files.order();
    warnUnjudged(name_, unjudged);
    ordered_ = files.paths();

    // The output records what they all cover, whichever comes first, so
    // that it merges again by that; "unknown" when that of some file cannot
    // be told.
    std::string record;
    if (n > 0 && std::all_of(known.begin(), known.end(), [](bool k) { return k; })) {
        std::vector<const ShardRecord*> joined;
        for (const ShardRecord& r : covered) joined.push_back(&r);
        ShardRecord all = joinShardRecords(joined, files.contigs());
        // A VCF names its contigs in its own header lines.
        all.contigs.clear();
        record = formatShardRecord(all);
    } else if (n > 0) {
        record = kUnknownShards;
    }
    if (writeHeader) {
        VCFHeader header = files.header();
        header.removeMeta(std::string(kIntervalsDigestKey).c_str());
        header.removeMeta(std::string(kShardRecordKey).c_str());
        if (!record.empty()) header.metaLines.push_back(std::string(kShardRecordKey) + "=" + record);
        writeHeader(header);
    }
    files.appendTo(writer, record, bool(writeHeader));
}

void addShardRecord(VCFHeader& header, const AlgoContext* context) {
    if (!context) return;
    if (!context->intervalsDigest.empty()) {
        header.removeMeta(std::string(kIntervalsDigestKey).c_str());
        header.metaLines.push_back(std::string(kIntervalsDigestKey) + "=" +
                                   context->intervalsDigest);
    }
    if (!context->shardRecord) return;
    // A VCF names its contigs in its own header lines, and its merge counts
    // no reads.
    ShardRecord record = *context->shardRecord;
    record.contigs.clear();
    record.readStarts.reset();
    header.removeMeta(std::string(kShardRecordKey).c_str());
    header.metaLines.push_back(std::string(kShardRecordKey) + "=" + formatShardRecord(record));
}

}  // namespace plx
