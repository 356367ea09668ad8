#include "readdata/vcf/partialfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <stdexcept>

#include "base/errorformat.h"
#include "readdata/io/bgzfhandle.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/lineio.h"
#include "readdata/vcf/tabix.h"
#include "readdata/vcf/vcfindexer.h"
#include "readdata/vcf/vcfwriter.h"

namespace plx {

namespace {

// Contig rank, then position.
struct Place {
    int32_t rank;
    int64_t pos;
    bool operator<(const Place& o) const { return rank != o.rank ? rank < o.rank : pos < o.pos; }
    bool operator==(const Place& o) const { return rank == o.rank && pos == o.pos; }
};

// Ranks for the contigs of parts that carry no contig list: each part's
// record order puts its contigs in order; among contigs that no part
// relates, the first mentioned comes first.
std::map<std::string, int32_t> inferContigRanks(const std::string& name,
                                                const std::vector<PartialExtent>& parts) {
    std::vector<std::string> mentioned;
    std::map<std::string, size_t> node;
    std::map<std::pair<size_t, size_t>, size_t> edge;  // (from, to) -> the part that shows it
    for (size_t p = 0; p < parts.size(); ++p) {
        const std::vector<std::string>& contigs = parts[p].contigs;
        for (size_t i = 0; i < contigs.size(); ++i) {
            if (node.emplace(contigs[i], mentioned.size()).second) mentioned.push_back(contigs[i]);
            if (i == 0) continue;
            const size_t from = node[contigs[i - 1]], to = node[contigs[i]];
            const auto opposite = edge.find({to, from});
            if (opposite != edge.end()) {
                PLX_THROW(std::runtime_error,
                          "%s: partial files %s and %s put contigs %s and %s in opposite "
                          "orders\n",
                          name, parts[opposite->second].path, parts[p].path, contigs[i - 1],
                          contigs[i]);
            }
            edge.emplace(std::pair{from, to}, p);
        }
    }
    std::vector<std::vector<size_t>> after(mentioned.size());
    std::vector<int> before(mentioned.size(), 0);
    for (const auto& [fromTo, part] : edge) {
        after[fromTo.first].push_back(fromTo.second);
        ++before[fromTo.second];
    }
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
    for (size_t i = 0; i < mentioned.size(); ++i) {
        if (before[i] == 0) ready.push(i);
    }
    std::map<std::string, int32_t> ranks;
    while (!ready.empty()) {
        const size_t i = ready.top();
        ready.pop();
        ranks.emplace(mentioned[i], int32_t(ranks.size()));
        for (size_t j : after[i]) {
            if (--before[j] == 0) ready.push(j);
        }
    }
    if (ranks.size() < mentioned.size()) {
        // A cycle through three or more contigs: name a part on it.
        for (const auto& [fromTo, part] : edge) {
            if (!ranks.count(mentioned[fromTo.first]) && !ranks.count(mentioned[fromTo.second])) {
                PLX_THROW(std::runtime_error,
                          "%s: partial file %s puts contig %s before %s, against the order of "
                          "the other partial files\n",
                          name, parts[part].path, mentioned[fromTo.first],
                          mentioned[fromTo.second]);
            }
        }
    }
    return ranks;
}

// CHROM and POS of a data line; false when it has no such columns.
bool recordPlace(std::string_view line, std::string_view& contig, int64_t& pos) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) return false;
    contig = line.substr(0, tab);
    const char* first = line.data() + tab + 1;
    const char* last = line.data() + line.size();
    const auto [end, ec] = std::from_chars(first, last, pos);
    return ec == std::errc() && end != first && end < last && (*end == '\t' || *end == '\n');
}

bool hasCommandLineOf(const VCFHeader& header, const std::string& algo) {
    return header.sections.count("PlenarixCommandLine." + algo) != 0;
}

// The CommandLine value of the algo's command-line line, without its quotes.
// The header keeps attributes as split at every comma, also inside quotes:
// the value's pieces are joined again.
std::string recordedCommandLine(const VCFHeader& header, const std::string& algo) {
    const auto section = header.sections.find("PlenarixCommandLine." + algo);
    if (section == header.sections.end() || section->second.empty()) return {};
    constexpr std::string_view kKey = "CommandLine=";
    const std::vector<std::string>& attributes = section->second.front().attributes;
    auto piece = std::find_if(attributes.begin(), attributes.end(),
                              [&](const std::string& a) { return a.starts_with(kKey); });
    if (piece == attributes.end()) return {};
    std::string value = piece->substr(kKey.size());
    if (!value.starts_with('"')) return value;
    while ((value.size() < 2 || !value.ends_with('"')) && ++piece != attributes.end()) {
        value += ',';
        value += *piece;
    }
    if (value.size() < 2 || !value.ends_with('"')) return {};
    return value.substr(1, value.size() - 2);
}

}  // namespace

void PartialExtent::add(const std::string& name, std::string_view contig, int32_t rank, int64_t pos,
                        std::string_view line) {
    bool samePos = false;
    if (contigs.empty() || contigs.back() != contig) {
        const bool backwards =
            !contigs.empty() &&
            (rank >= 0 ? rank < lastRank_
                       : std::find(contigs.begin(), contigs.end(), contig) != contigs.end());
        if (backwards) {
            PLX_THROW(std::runtime_error, "%s: partial file %s is not sorted at %s:%lld\n", name,
                      path, contig, static_cast<long long>(pos));
        }
        if (contigs.empty()) {
            firstPos = pos;
            firstLine.assign(line);
        }
        contigs.emplace_back(contig);
        lastRank_ = rank;
    } else if (pos < lastPos) {
        PLX_THROW(std::runtime_error, "%s: partial file %s is not sorted at %s:%lld\n", name, path,
                  contig, static_cast<long long>(pos));
    } else {
        samePos = pos == lastPos;
    }
    // Several records at one position are fine (split alleles, other ALTs);
    // the same line twice is a record duplicated.
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (!samePos) atLastPos_ = 0;
    for (size_t i = 0; i < atLastPos_; ++i) {
        if (linesAtLastPos_[i] == text) {
            PLX_THROW(std::runtime_error, "%s: partial file %s holds the record at %s:%lld twice\n",
                      name, path, contig, static_cast<long long>(pos));
        }
    }
    if (atLastPos_ == linesAtLastPos_.size()) linesAtLastPos_.emplace_back();
    linesAtLastPos_[atLastPos_++].assign(text);
    lastPos = pos;
    lastLine.assign(line);
}

std::vector<size_t> orderPartials(const std::string& name, const std::vector<PartialExtent>& parts,
                                  const std::vector<std::string>& contigOrder) {
    std::map<std::string, int32_t> ranks;
    if (contigOrder.empty()) {
        ranks = inferContigRanks(name, parts);
    } else {
        for (const std::string& contig : contigOrder) ranks.emplace(contig, int32_t(ranks.size()));
    }
    const auto rankOf = [&ranks](const std::string& contig) {
        const auto it = ranks.find(contig);
        return it == ranks.end() ? int32_t(-1) : it->second;
    };
    std::vector<size_t> filled;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].empty()) filled.push_back(i);
    }
    const auto first = [&](size_t i) {
        return Place{rankOf(parts[i].contigs.front()), parts[i].firstPos};
    };
    const auto last = [&](size_t i) {
        return Place{rankOf(parts[i].contigs.back()), parts[i].lastPos};
    };
    std::stable_sort(filled.begin(), filled.end(),
                     [&](size_t a, size_t b) { return first(a) < first(b); });
    for (size_t k = 1; k < filled.size(); ++k) {
        const PartialExtent& before = parts[filled[k - 1]];
        const PartialExtent& part = parts[filled[k]];
        const Place end = last(filled[k - 1]), start = first(filled[k]);
        if (start < end || (start == end && part.firstLine == before.lastLine)) {
            PLX_THROW(std::runtime_error, "%s: partial files %s and %s overlap at %s:%lld\n", name,
                      before.path, part.path, part.contigs.front(), static_cast<long long>(part.firstPos));
        }
    }
    // Parts without records stay where they were given; the others fill
    // the remaining places in genome order.
    std::vector<size_t> order(parts.size());
    size_t next = 0;
    for (size_t i = 0; i < parts.size(); ++i) order[i] = parts[i].empty() ? i : filled[next++];
    return order;
}

void DistinctFiles::add(const std::string& path) {
    struct stat st {};
    const bool local = path.find("://") == std::string::npos && ::stat(path.c_str(), &st) == 0;
    const std::string* seen = nullptr;
    if (local) {
        const auto [at, fresh] =
            local_.emplace(std::pair{uint64_t(st.st_dev), uint64_t(st.st_ino)}, path);
        if (!fresh) seen = &at->second;
    } else {
        const auto [at, fresh] = remote_.emplace(path, path);
        if (!fresh) seen = &at->second;
    }
    if (seen) {
        PLX_THROW(std::runtime_error, "%s: partial files %s and %s are the same file\n", name_,
                  *seen, path);
    }
}

void PartialHeaders::add(const std::string& path, const VCFHeader& header) {
    files_.add(path);
    std::vector<Contig> contigs = headerContigs(header);
    if (firstPath_.empty()) {
        firstPath_ = path;
        contigs_ = std::move(contigs);
        samples_ = header.samples;
        return;
    }
    const bool sameContigs = std::equal(
        contigs.begin(), contigs.end(), contigs_.begin(), contigs_.end(),
        [](const Contig& a, const Contig& b) { return a.name == b.name && a.length == b.length; });
    if (!sameContigs) {
        PLX_THROW(std::runtime_error,
                  "%s: partial file %s is on another reference than %s: its contig lines "
                  "differ\n",
                  name_, path, firstPath_);
    }
    if (header.samples != samples_) {
        PLX_THROW(std::runtime_error, "%s: partial file %s has other samples than %s\n", name_,
                  path, firstPath_);
    }
}

void refuseEmptyPartial(const std::string& name, const std::string& path, IOHandle* file) {
    std::string line;
    if (file->seek(0, SEEK_SET) == 0 && readLine(file, line) == 0) {
        PLX_THROW(std::runtime_error, "%s: partial file %s is empty\n", name, path);
    }
}

void refuseTruncatedPartial(const std::string& name, const std::string& path, IOHandle* file) {
    auto* compressed = dynamic_cast<BGZFHandle*>(file);
    if (compressed && compressed->hasEOFBlock() == 0) {
        refuseEmptyPartial(name, path, file);
        PLX_THROW(std::runtime_error,
                  "%s: partial file %s is truncated: it has no BGZF end-of-file block\n", name,
                  path);
    }
}

std::unique_ptr<IOHandle> openPartialFile(const std::string& name, const std::string& path) {
    // The stored bytes decide: the opener would take a ".gz" name for BGZF.
    uint8_t head[BGZFHandle::kHeaderSize];
    ssize_t got = 0;
    {
        std::unique_ptr<IOHandle> probe = openRawIOHandle(path.c_str(), "r");
        if (!probe) return nullptr;
        got = probe->read(head, sizeof head);
        if (got < 0) {
            const int err = probe->error() ? probe->error() : EIO;
            PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, path,
                      std::strerror(err));
        }
    }
    std::unique_ptr<IOHandle> raw = openRawIOHandle(path.c_str(), "r");
    if (!raw) return nullptr;
    if (got == ssize_t(sizeof head) && std::memcmp(head, BGZFHandle::kEOFBlock, 16) == 0) {
        return std::make_unique<BGZFHandle>(std::move(raw));
    }
    if (got >= 2 && head[0] == 0x1f && head[1] == 0x8b) {
        PLX_THROW(std::runtime_error,
                  "%s: partial file %s is compressed with gzip but not in BGZF blocks\n", name,
                  path);
    }
    return raw;
}

namespace {

bool isGvcfHeader(const VCFHeader& header) {
    const auto alt = header.sections.find("ALT");
    if (alt != header.sections.end()) {
        for (const VCFHeader::Definition& d : alt->second) {
            if (d.id == "NON_REF") return true;
        }
    }
    return std::any_of(header.metaLines.begin(), header.metaLines.end(),
                       [](const std::string& m) { return m.starts_with("GVCFBlock"); });
}

// The value of the header's shard record line; empty without one.
std::string shardRecordOf(const VCFHeader& header) {
    const std::string key = std::string(kShardRecordKey) + "=";
    for (const std::string& m : header.metaLines) {
        if (m.starts_with(key)) return m.substr(key.size());
    }
    return {};
}

std::unique_ptr<IOHandle> openPartialOrThrow(const std::string& name, const std::string& path) {
    std::unique_ptr<IOHandle> file = openPartialFile(name, path);
    if (!file) {
        const int err = errno;
        PLX_THROW(std::runtime_error, "%s: Failed to open file %s, %s\n", name, path,
                  std::strerror(err));
    }
    return file;
}

// The rank of a contig in the order of the headers' contig lines.
using ContigRanks = std::map<std::string, int32_t, std::less<>>;

// The rank of the contig of a record of partial file path; a contig the
// header does not list is refused.
int32_t headerRank(const ContigRanks& ranks, const std::string& name, const std::string& path,
                   std::string_view contig) {
    const auto rank = ranks.find(contig);
    if (rank == ranks.end()) {
        PLX_THROW(std::runtime_error,
                  "%s: partial file %s has a record on contig %s, which its header does not "
                  "list\n",
                  name, path, contig);
    }
    return rank->second;
}

}  // namespace

PartialVcfSet orderPartialVcfs(const std::string& name, const std::vector<std::string>& paths) {
    PartialHeaders headers(name);
    std::vector<std::string> commandLines, shardRecords;
    std::vector<PartialExtent> parts;
    parts.reserve(paths.size());
    ContigRanks ranks;
    std::string line;
    bool gvcf = false;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        std::unique_ptr<IOHandle> file = openPartialOrThrow(name, path);
        refuseTruncatedPartial(name, path, file.get());
        VCFHeader header;
        header.read(file.get());
        if (file->error()) {
            PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, path,
                      file->strerror());
        }
        if (!hasCommandLineOf(header, name)) {
            refuseEmptyPartial(name, path, file.get());
            PLX_THROW(std::runtime_error, "%s: partial file %s was not written by %s\n", name, path,
                      name);
        }
        headers.add(path, header);
        // A gVCF's reference blocks in a VCF, or a VCF's stretch without
        // blocks in a gVCF, would make a file of neither kind.
        const bool fileGvcf = isGvcfHeader(header);
        if (i == 0) {
            gvcf = fileGvcf;
        } else if (fileGvcf != gvcf) {
            PLX_THROW(std::runtime_error, "%s: partial file %s is a %s file, but %s is a %s file\n",
                      name, path, fileGvcf ? "gVCF" : "VCF", paths.front(), gvcf ? "gVCF" : "VCF");
        }
        commandLines.push_back(recordedCommandLine(header, name));
        shardRecords.push_back(shardRecordOf(header));
        if (ranks.empty()) {
            for (const Contig& contig : headers.contigs()) {
                ranks.emplace(contig.name, int32_t(ranks.size()));
            }
        }
        // Only where the file begins: its records are checked as they are
        // appended.
        PartialExtent& part = parts.emplace_back(path);
        for (int got; (got = readLine(file.get(), line)) != 0;) {
            if (got < 0) {
                PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, path,
                          file->strerror());
            }
            std::string_view contig;
            int64_t pos = 0;
            // A part's "#FGQB" edge lines place it too: one of reference
            // blocks alone has no record.
            if (isGQBlockLine(line)) {
                size_t at = 0;
                for (int tabs = 0; tabs < 4 && at != std::string::npos; ++tabs) {
                    at = line.find('\t', at + 1);
                }
                if (at == std::string::npos || !recordPlace(std::string_view(line).substr(at + 1), contig, pos)) {
                    PLX_THROW(std::runtime_error, "%s: Invalid FGQB line format in file %s\n", name,
                              path);
                }
            } else if (line[0] == '#') {
                continue;
            } else if (!recordPlace(line, contig, pos)) {
                PLX_THROW(std::runtime_error, "%s: partial file %s: record %d is malformed\n", name,
                          path, 1);
            }
            part.add(name, contig, headerRank(ranks, name, path, contig), pos, line);
            break;
        }
    }
    std::vector<std::string> contigOrder;
    for (const Contig& contig : headers.contigs()) contigOrder.push_back(contig.name);
    PartialVcfSet ordered;
    for (size_t i : orderPartials(name, parts, contigOrder)) {
        ordered.paths.push_back(paths[i]);
        ordered.commandLines.push_back(commandLines[i]);
        ordered.shardRecords.push_back(shardRecords[i]);
    }
    ordered.contigs = headers.contigs();
    ordered.gvcf = gvcf;
    return ordered;
}

namespace {

// One partial file read line by line for the merge: each contig's records,
// and the reference blocks of its "#FGQB" lines, become one section that
// the writer appends from a second handle on the file.
class PartialAppender {
  public:
    PartialAppender(const std::string& name, const PartialVcfSet& set, VCFWriter& writer)
        : name_(name), writer_(writer) {
        for (const Contig& contig : set.contigs) ranks_.emplace(contig.name, int32_t(ranks_.size()));
    }

    // Appends the file; header: its header lines go to the output, the shard
    // record line given record as value.
    void append(const std::string& path, bool header, const std::string& record);

  private:
    [[noreturn]] void invalidLayout(const std::string& contig) const {
        PLX_THROW(std::runtime_error, "%s: Invalid layout of gVCF part %s at contig %s\n", name_,
                  path_, contig);
    }
    [[noreturn]] void readFailed(IOHandle* file) const {
        PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name_, path_,
                  file->strerror());
    }
    int64_t tell(IOHandle* file) const {
        const int64_t at = file->seek(0, SEEK_CUR);
        if (at < 0) readFailed(file);
        return at;
    }
    int32_t rankOf(std::string_view contig) const { return headerRank(ranks_, name_, path_, contig); }
    void passHeader(IOHandle* file, bool copy, const std::string& record);
    void refuseIndexPastData(IOHandle* file);
    void beginSection(std::string_view contig);
    void endSection(IOHandle* copySource);

    const std::string& name_;
    VCFWriter& writer_;
    ContigRanks ranks_;
    std::string path_;
    std::string line_;

    // The open section.
    bool open_ = false;
    std::string contig_;
    int32_t rank_ = -1;
    std::unique_ptr<GenomeIndex::ContigIndex> ci_;
    GQBlock blocks_[2];
    int blockLines_ = 0;
    bool leading_ = false;   // its first block line precedes its records
    bool trailing_ = false;  // a block line follows its records
    Locus lastStart_ = 0;    // where its last record starts

    // The last record appended, for the file after it.
    std::string lastPath_;
    std::string lastLine_;
    int32_t lastRank_ = -1;
    int64_t lastPos_ = 0;
    // The present file's records at its last position, lines taken over
    // rather than copied: the first atPos_ count.
    std::vector<std::string> linesAtPos_;
    size_t atPos_ = 0;
    int32_t recordRank_ = -1;
    int64_t recordPos_ = 0;
    int64_t records_ = 0;  // of the present file
};

void PartialAppender::passHeader(IOHandle* file, bool copy, const std::string& record) {
    const std::string key = "##" + std::string(kShardRecordKey) + "=";
    const auto write = [&](const std::string& text) {
        if (!writer_.writeLine(text.data(), text.size())) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", name_,
                      writer_.outputPath(), writer_.errorText());
        }
    };
    bool recorded = false;
    for (;;) {
        const int64_t at = tell(file);
        const int got = readLine(file, line_);
        if (got < 0) readFailed(file);
        if (got == 0) return;
        if (line_[0] != '#' || isGQBlockLine(line_)) {
            if (file->seek(at, SEEK_SET) < 0) readFailed(file);
            return;
        }
        if (!copy) continue;
        if (line_.starts_with(key)) {
            if (record.empty() || recorded) continue;
            line_ = key + record + "\n";
            recorded = true;
        } else if (line_.starts_with("#CHROM") && !record.empty() && !recorded) {
            // A file of an earlier release has no such line: the merged
            // file records its ranges all the same, last of the meta lines.
            write(key + record + "\n");
            recorded = true;
        }
        write(line_);
    }
}

void PartialAppender::refuseIndexPastData(IOHandle* file) {
    // The records come from the file alone, but an index beside it that
    // points past its blocks shows a file cut short at a block's end.
    auto* compressed = dynamic_cast<BGZFHandle*>(file);
    const std::string indexPath = path_ + ".tbi";
    if (!compressed || isRemotePath(path_.c_str()) || ::access(indexPath.c_str(), R_OK) != 0) return;
    const int64_t blocksEnd = compressed->size() - BGZFHandle::kEOFBlockSize;
    Tabix index(GenomeIndex::Param{});
    if (blocksEnd < 0 || !index.load(path_.c_str())) return;
    for (const Contig& contig : index.contigs) {
        GenomeIndex::ContigIndex* ci = index.getContigIndex(contig.name.c_str());
        if (!ci) continue;
        const int64_t end = ci->end;
        index.releaseContigIndex(ci);
        if ((end >> 16) > blocksEnd || ((end >> 16) == blocksEnd && (end & 0xffff) != 0)) {
            PLX_THROW(std::runtime_error,
                      "%s: partial file %s is truncated: its index %s reaches past its data\n",
                      name_, path_, indexPath);
        }
    }
}

void PartialAppender::beginSection(std::string_view contig) {
    const int32_t rank = rankOf(contig);
    // Records that go back are refused with their place as they are read;
    // this is a block line that does.
    if (rank <= rank_) {
        PLX_THROW(std::runtime_error, "%s: partial file %s is not sorted at contig %s\n", name_,
                  path_, contig);
    }
    open_ = true;
    contig_.assign(contig);
    rank_ = rank;
    ci_ = writer_.newContigIndex(contig_.c_str());
    blockLines_ = 0;
    leading_ = trailing_ = false;
}

void PartialAppender::endSection(IOHandle* copySource) {
    if (!open_) return;
    open_ = false;
    GVCFWriter::Result r;
    if (ci_->count > 0) {
        // Without a leading line nothing joins the first record; without a
        // trailing one nothing follows the last: an empty block where the
        // last record starts, after the blocks before the records and before
        // every record of a file that continues the contig.
        if (leading_) r.first.swap(blocks_[0]);
        if (trailing_) {
            r.last.swap(blocks_[leading_ ? 1 : 0]);
        } else {
            r.last.reset(lastStart_);
        }
    } else if (blockLines_ == 1) {
        // The one line is the block that continues.
        r.last.swap(blocks_[0]);
    } else {
        r.first.swap(blocks_[0]);
        r.last.swap(blocks_[1]);
    }
    ci_->finish();
    r.ci = std::move(ci_);
    writer_.appendPart(&r, copySource, path_);
}

void PartialAppender::append(const std::string& path, bool header, const std::string& record) {
    path_ = path;
    records_ = 0;
    rank_ = -1;
    std::unique_ptr<IOHandle> file = openPartialOrThrow(name_, path);
    std::unique_ptr<IOHandle> copySource = openPartialOrThrow(name_, path);
    passHeader(file.get(), header, record);

    atPos_ = 0;
    char blockContig[1024];
    // Where the next line begins: one look at the position a line.
    int64_t next = tell(file.get());
    for (;;) {
        const int64_t at = next;
        const int got = readLine(file.get(), line_);
        if (got < 0) readFailed(file.get());
        if (got == 0) break;
        next = tell(file.get());
        if (isGQBlockLine(line_)) {
            GQBlock block;
            if (file->seek(at, SEEK_SET) < 0) readFailed(file.get());
            if (!block.read(file.get(), blockContig, sizeof blockContig) || blockContig[0] == '\0' ||
                file->seek(next, SEEK_SET) < 0) {
                PLX_THROW(std::runtime_error, "%s: Invalid FGQB line format in file %s\n", name_,
                          path);
            }
            if (!open_ || contig_ != blockContig) {
                endSection(copySource.get());
                beginSection(blockContig);
                leading_ = true;
            } else if (ci_->count > 0) {
                if (trailing_) invalidLayout(contig_);
                trailing_ = true;
            } else if (blockLines_ == 2) {
                invalidLayout(contig_);
            }
            blocks_[blockLines_++].swap(block);
            continue;
        }
        if (line_[0] == '#') {
            PLX_THROW(std::runtime_error, "%s: partial file %s has a header line among its records\n",
                      name_, path);
        }
        if (line_.back() != '\n') {
            PLX_THROW(std::runtime_error,
                      "%s: partial file %s is truncated: its last line has no line end\n", name_,
                      path);
        }
        VCFLineSpan span;
        if (!parseVCFLineSpan(line_.data(), line_.size(), span) || span.pos < 1) {
            PLX_THROW(std::runtime_error, "%s: partial file %s: record %lld is malformed\n", name_,
                      path, static_cast<long long>(records_ + 1));
        }
        // Contigs change seldom: the rank is looked up only when one does.
        const bool sameContig = open_ && contig_ == span.chrom;
        const int32_t rank = sameContig ? rank_ : rankOf(span.chrom);
        if (records_ > 0 && (rank < recordRank_ || (rank == recordRank_ && span.pos < recordPos_))) {
            PLX_THROW(std::runtime_error, "%s: partial file %s is not sorted at %s:%lld\n", name_,
                      path, span.chrom, static_cast<long long>(span.pos));
        }
        // Several records at one position are fine (split alleles, other
        // ALTs); the same line twice is a record duplicated.
        if (records_ == 0 || rank != recordRank_ || span.pos != recordPos_) atPos_ = 0;
        for (size_t i = 0; i < atPos_; ++i) {
            if (linesAtPos_[i] == line_) {
                PLX_THROW(std::runtime_error, "%s: partial file %s holds the record at %s:%lld twice\n",
                          name_, path, span.chrom, static_cast<long long>(span.pos));
            }
        }
        if (records_ == 0 && !lastPath_.empty()) {
            // The files are in the order of their first records: one that
            // starts before the last record of the one before overlaps it.
            const bool before = rank != lastRank_ ? rank < lastRank_ : span.pos < lastPos_;
            if (before || (rank == lastRank_ && span.pos == lastPos_ && line_ == lastLine_)) {
                PLX_THROW(std::runtime_error, "%s: partial files %s and %s overlap at %s:%lld\n",
                          name_, lastPath_, path, span.chrom, static_cast<long long>(span.pos));
            }
        }
        if (!sameContig) {
            endSection(copySource.get());
            beginSection(span.chrom);
        } else if (trailing_) {
            invalidLayout(contig_);
        }
        if (ci_->count == 0) ci_->init(at);
        ci_->add(span.start, span.end, next);
        lastStart_ = span.start;
        recordRank_ = rank;
        recordPos_ = span.pos;
        ++records_;
        // span points into the line: it is given away last.
        if (atPos_ == linesAtPos_.size()) linesAtPos_.emplace_back();
        linesAtPos_[atPos_++].swap(line_);
    }
    endSection(copySource.get());
    refuseIndexPastData(file.get());
    if (records_ > 0) {
        lastPath_ = path;
        lastRank_ = recordRank_;
        lastPos_ = recordPos_;
        lastLine_ = linesAtPos_[atPos_ - 1];
    }
}

}  // namespace

void appendPartialVcfs(const std::string& name, const PartialVcfSet& set,
                       const std::string& shardRecord, VCFWriter& writer, bool headerWritten) {
    writer.setContigs(set.contigs);
    PartialAppender appender(name, set, writer);
    for (size_t i = 0; i < set.paths.size(); ++i) {
        appender.append(set.paths[i], i == 0 && !headerWritten, shardRecord);
    }
}

}  // namespace plx
