#include "readdata/vcf/partialfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <stdexcept>
#include <tuple>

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

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::string& PartialExtent::place(const std::string& name, std::string_view contig, int32_t rank,
                                  int64_t pos, std::string_view text, int64_t lineNumber) {
    const auto unsorted = [&] {
        if (lineNumber > 0) {
            PLX_THROW(std::runtime_error, "%s: partial file %s is not sorted at %s:%lld, line %lld\n",
                      name, path, contig, static_cast<long long>(pos),
                      static_cast<long long>(lineNumber));
        }
        PLX_THROW(std::runtime_error, "%s: partial file %s is not sorted at %s:%lld\n", name, path,
                  contig, static_cast<long long>(pos));
    };
    bool samePos = false;
    if (contigs.empty() || contigs.back() != contig) {
        const bool backwards =
            !contigs.empty() &&
            (rank >= 0 ? rank < lastRank_
                       : std::find(contigs.begin(), contigs.end(), contig) != contigs.end());
        if (backwards) unsorted();
        if (contigs.empty()) {
            firstPos = pos;
            firstLines.assign(1, std::string(text));
        }
        contigs.emplace_back(contig);
        lastRank_ = rank;
    } else if (pos < lastPos) {
        unsorted();
    } else {
        samePos = pos == lastPos;
    }
    // Several records at one position are fine (split alleles, other ALTs);
    // the same line twice is a record duplicated.
    if (!samePos) atLastPos_ = 0;
    for (size_t i = 0; i < atLastPos_; ++i) {
        if (linesAtLastPos_[i] != text) continue;
        if (lineNumber > 0) {
            PLX_THROW(std::runtime_error,
                      "%s: partial file %s holds the record at %s:%lld twice, line %lld\n", name,
                      path, contig, static_cast<long long>(pos), static_cast<long long>(lineNumber));
        }
        PLX_THROW(std::runtime_error, "%s: partial file %s holds the record at %s:%lld twice\n",
                  name, path, contig, static_cast<long long>(pos));
    }
    // Every record so far lies at the first position: this one too.
    if (samePos && contigs.size() == 1 && pos == firstPos && firstLines.size() == atLastPos_) {
        firstLines.emplace_back(text);
    }
    if (atLastPos_ == linesAtLastPos_.size()) linesAtLastPos_.emplace_back();
    lastPos = pos;
    return linesAtLastPos_[atLastPos_++];
}

void PartialExtent::add(const std::string& name, std::string_view contig, int32_t rank, int64_t pos,
                        std::string_view line, int64_t lineNumber) {
    const std::string_view text = withoutLineEnd(line);
    place(name, contig, rank, pos, text, lineNumber).assign(text);
}

void PartialExtent::take(const std::string& name, std::string_view contig, int32_t rank,
                         int64_t pos, std::string& line, int64_t lineNumber) {
    line.resize(withoutLineEnd(line).size());
    place(name, contig, rank, pos, line, lineNumber).swap(line);
}

void PartialExtent::setLast(int64_t pos, std::span<const std::string> lines) {
    lastPos = pos;
    if (linesAtLastPos_.size() < lines.size()) linesAtLastPos_.resize(lines.size());
    std::copy(lines.begin(), lines.end(), linesAtLastPos_.begin());
    atLastPos_ = lines.size();
}

std::string sharedVcfVariant(std::string_view a, std::string_view b) {
    // CHROM, POS, ID, REF and ALT; none of an edge line.
    const auto columns = [](std::string_view line, std::string_view(&out)[5]) {
        if (line.starts_with('#')) return false;
        for (std::string_view& column : out) {
            const size_t tab = line.find('\t');
            column = line.substr(0, tab);
            if (tab == std::string_view::npos) return &column == &out[4];
            line.remove_prefix(tab + 1);
        }
        return true;
    };
    std::string_view x[5], y[5];
    if (!columns(a, x) || !columns(b, y) || x[0] != y[0] || x[1] != y[1] || x[3] != y[3]) return {};
    const auto alleles = [](std::string_view alt) {
        std::vector<std::string_view> list;
        for (size_t at = 0; at <= alt.size();) {
            size_t comma = alt.find(',', at);
            if (comma == std::string_view::npos) comma = alt.size();
            const std::string_view allele = alt.substr(at, comma - at);
            // A gVCF's "<NON_REF>" stands beside every record.
            if (!allele.empty() && allele != "." && !allele.starts_with('<'))
                list.push_back(allele);
            at = comma + 1;
        }
        return list;
    };
    const std::vector<std::string_view> ys = alleles(y[4]);
    for (std::string_view allele : alleles(x[4])) {
        if (std::find(ys.begin(), ys.end(), allele) != ys.end()) {
            return std::string(x[3]) + ">" + std::string(allele);
        }
    }
    return {};
}

std::vector<size_t> orderPartials(const std::string& name, const std::vector<PartialExtent>& parts,
                                  const std::vector<std::string>& contigOrder,
                                  const SharedRecord& shared) {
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
    const auto check = [&](size_t b, size_t p) {
        const PartialExtent& before = parts[b];
        const PartialExtent& part = parts[p];
        const Place end = last(b), start = first(p);
        const std::span<const std::string> ending = before.lastLines();
        const auto sameLine = [&] {
            return std::any_of(
                part.firstLines.begin(), part.firstLines.end(), [&](const std::string& line) {
                    return std::find(ending.begin(), ending.end(), line) != ending.end();
                });
        };
        // Records of one variant in two files, whatever their annotations:
        // two jobs called it, each from the reads it saw.
        if (start == end && shared && before.path != part.path) {
            for (const std::string& line : part.firstLines) {
                for (const std::string& other : ending) {
                    const std::string common = shared(other, line);
                    if (common.empty()) continue;
                    PLX_THROW(std::runtime_error,
                              "%s: partial files %s and %s overlap at %s:%lld: both hold a record "
                              "of the variant %s\n",
                              name, before.path, part.path, part.contigs.front(),
                              static_cast<long long>(part.firstPos), common);
                }
            }
        }
        if (!(start < end || (start == end && sameLine()))) return;
        const bool known = before.rangeKnown && part.rangeKnown;
        const bool apart = known && before.contigs.front() == part.contigs.front() &&
                           (part.rangeStart >= before.rangeEnd || before.rangeStart >= part.rangeEnd);
        // Marks of where a run stopped, inside what another run called past
        // its range's end, join nothing twice. Only known ranges can show
        // them to be a run of the same range again.
        if ((apart || !known) && (before.marksOnly || part.marksOnly)) return;
        if (apart && before.lastPos > int64_t(before.rangeEnd)) {
            PLX_THROW(std::runtime_error,
                      "%s: partial files %s and %s overlap at %s:%lld: %s covers %s and holds "
                      "records up to %s:%lld, past its end, where %s covers %s\n",
                      name, before.path, part.path, part.contigs.front(),
                      static_cast<long long>(part.firstPos), before.path, before.covers,
                      before.contigs.back(), static_cast<long long>(before.lastPos), part.path,
                      part.covers);
        }
        if (!before.covers.empty() && !part.covers.empty()) {
            PLX_THROW(std::runtime_error,
                      "%s: partial files %s and %s overlap at %s:%lld: %s covers %s and %s "
                      "covers %s\n",
                      name, before.path, part.path, part.contigs.front(),
                      static_cast<long long>(part.firstPos), before.path, before.covers,
                      part.path, part.covers);
        }
        PLX_THROW(std::runtime_error, "%s: partial files %s and %s overlap at %s:%lld\n", name,
                  before.path, part.path, part.contigs.front(), static_cast<long long>(part.firstPos));
    };
    // Records run on past their range's end, so the part that reaches
    // furthest may lie before the one just before: each part is held to
    // both.
    size_t reach = 0;
    for (size_t k = 1; k < filled.size(); ++k) {
        check(filled[reach], filled[k]);
        if (reach != k - 1) check(filled[k - 1], filled[k]);
        if (!(last(filled[k]) < last(filled[reach]))) reach = k;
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
    std::unique_ptr<IOHandle> raw = openRawIOHandle(path.c_str(), "r");
    if (!raw) return nullptr;
    uint8_t head[BGZFHandle::kHeaderSize];
    const ssize_t got = raw->read(head, sizeof head);
    if (got < 0) {
        const int err = raw->error() ? raw->error() : EIO;
        PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, path,
                  std::strerror(err));
    }
    const bool bgzf = got == ssize_t(sizeof head) && std::memcmp(head, BGZFHandle::kEOFBlock, 16) == 0;
    // The block reader sizes the buffer anew, which drops what was read
    // ahead: that goes first, and the file is read again from its start.
    if ((bgzf && raw->setBufferSize(BGZFHandle::kBlockSize) != 0) || raw->seek(0, SEEK_SET) != 0) {
        const int err = raw->error() ? raw->error() : ESPIPE;
        PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, path,
                  std::strerror(err));
    }
    if (bgzf) return std::make_unique<BGZFHandle>(std::move(raw));
    if (got >= 2 && head[0] == 0x1f && head[1] == 0x8b) {
        PLX_THROW(std::runtime_error,
                  "%s: partial file %s is compressed with gzip but not in BGZF blocks\n", name,
                  path);
    }
    return raw;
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

// The rank of a contig in the order of the headers' contig lines.
using ContigRanks = std::map<std::string, int32_t, std::less<>>;

}  // namespace


struct PartialVcfFiles::File {
    explicit File(std::string path) : path(std::move(path)), extent(this->path) {}

    std::string path;
    VCFHeader header;
    std::vector<PartialRange> ranges;
    // Every record of the file, checked in order.
    PartialExtent extent;
    size_t sections = 0;
    // In genome order, once they are ordered; kNone when none is appended.
    static constexpr size_t kNone = SIZE_MAX;
    size_t lastSection = kNone;
};

// A stretch of one file's lines on one contig (and in one of its ranges):
// a gVCF's leading "#FGQB" line, records, a trailing one. Its records lie
// in ci's range of the file.
struct PartialVcfFiles::Section {
    size_t file = 0;
    size_t inFile = 0;  // its place among the file's sections
    PartialExtent extent{""};
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    // As the gVCF writer takes a part: the block before its records and the
    // one still open after them.
    GQBlock first, last;
};

namespace {

std::string rangeText(const PartialRange& range, const std::vector<Contig>& contigs) {
    for (const Contig& contig : contigs) {
        if (contig.name == range.contig && range.start == 0 && range.end >= contig.length) {
            return range.contig;
        }
    }
    return range.contig + ":" + std::to_string(uint64_t(range.start) + 1) + "-" +
           std::to_string(range.end);
}

// The range of a file that holds a position, or the last that starts
// before it; the first of the contig before all of them; -1 on a contig
// the file has no range on.
class RangeFinder {
  public:
    explicit RangeFinder(const std::vector<PartialRange>& ranges) {
        for (size_t i = 0; i < ranges.size(); ++i) {
            byContig_[ranges[i].contig].emplace_back(ranges[i].start, int64_t(i));
        }
        for (auto& [contig, starts] : byContig_) std::sort(starts.begin(), starts.end());
    }
    // [lo, hi): the positions of the contig that the same range takes.
    int64_t at(std::string_view contig, uint32_t pos, uint32_t& lo, uint32_t& hi) const {
        lo = 0;
        hi = UINT32_MAX;
        const auto found = byContig_.find(contig);
        if (found == byContig_.end()) return -1;
        const auto& starts = found->second;
        const auto after = std::upper_bound(starts.begin(), starts.end(), pos,
                                            [](uint32_t p, const auto& s) { return p < s.first; });
        if (after != starts.end()) hi = after->first;
        if (after == starts.begin()) return starts.front().second;
        if (std::prev(after) != starts.begin()) lo = std::prev(after)->first;
        return std::prev(after)->second;
    }

  private:
    std::map<std::string, std::vector<std::pair<uint32_t, int64_t>>, std::less<>> byContig_;
};

// Reads one partial file's lines after its header into sections.
class SectionReader {
  public:
    SectionReader(const std::string& name, const ContigRanks& ranks,
                  const std::vector<Contig>& contigs, VCFWriter& writer,
                  PartialVcfFiles::File& file, size_t fileIndex,
                  std::vector<PartialVcfFiles::Section>& sections)
        : name_(name),
          ranks_(ranks),
          contigs_(contigs),
          writer_(writer),
          file_(file),
          fileIndex_(fileIndex),
          sections_(sections),
          ranges_(file.ranges) {}

    // The lines from the handle's position, the first of them line
    // firstLine of the file.
    void read(IOHandle* in, int64_t firstLine);

  private:
    [[noreturn]] void readFailed(IOHandle* in) const {
        PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name_, file_.path,
                  in->strerror());
    }
    int64_t tell(IOHandle* in) const {
        const int64_t at = in->seek(0, SEEK_CUR);
        if (at < 0) readFailed(in);
        return at;
    }
    // Contigs change seldom: the rank is looked up only when one does.
    int32_t rankOf(std::string_view contig) {
        if (rankKnown_ && contig == rankContig_) return rank_;
        const auto rank = ranks_.find(contig);
        if (rank == ranks_.end()) {
            PLX_THROW(std::runtime_error,
                      "%s: partial file %s has a record on contig %s, which its header does not "
                      "list, line %lld\n",
                      name_, file_.path, contig, static_cast<long long>(lineNumber_));
        }
        rankKnown_ = true;
        rankContig_.assign(contig);
        rank_ = rank->second;
        return rank_;
    }
    // The line just read (at 1-based pos1; edge: a "#FGQB" line) belongs to
    // the open section, or begins one; before the file's extent takes it.
    void place(std::string_view contig, uint32_t pos, int64_t pos1, bool edge);
    void endSection();

    const std::string& name_;
    const ContigRanks& ranks_;
    const std::vector<Contig>& contigs_;
    VCFWriter& writer_;
    PartialVcfFiles::File& file_;
    size_t fileIndex_;
    std::vector<PartialVcfFiles::Section>& sections_;
    RangeFinder ranges_;
    std::string line_;
    int64_t lineNumber_ = 0;
    bool rankKnown_ = false;
    std::string rankContig_;
    int32_t rank_ = -1;

    // The open section: the last of sections_ while open_.
    bool open_ = false;
    std::string contig_;
    int64_t range_ = -1;
    uint32_t rangeLo_ = 0, rangeHi_ = 0;  // the positions of range_
    GQBlock blocks_[2];
    int blockLines_ = 0;
    bool leading_ = false;  // its first block line precedes its records
    // It began past the range's end of the section before, which was still
    // open.
    bool spill_ = false;
    // Its trailing line ended it after records.
    bool trailed_ = false;
    Locus lastStart_ = 0;   // where its last record starts
};

void SectionReader::place(std::string_view contig, uint32_t pos, int64_t pos1, bool edge) {
    // Most lines go on in the open section.
    if (open_ && pos >= rangeLo_ && pos < rangeHi_ && contig_ == contig) return;
    // The edge line after the records of a section begun past the end of
    // the one before is the trailing line of that run, wherever it ended.
    if (edge && open_ && spill_ && contig_ == contig && blockLines_ == 0 &&
        sections_.back().ci->count > 0) {
        return;
    }
    const int64_t range = ranges_.at(contig, pos, rangeLo_, rangeHi_);
    if (open_ && contig_ == contig && range_ == range) return;
    // A file holds one section a contig, or a contig's shard range: edge
    // lines that end one and begin another there are out of place, and the
    // joining of blocks would take them for the file's own neighbours. But
    // a part of an earlier release wrote the edge lines of a range where
    // its calls ended, past the range's end, and lines of the range after
    // them lie there too: a section begun while the one before it still
    // awaited its trailing line, or one of records that its trailing line
    // ended, may hold no more than what the run of a range before called
    // there. The range's own lines come after it, a leading line first.
    if (file_.sections > 0 && contig_ == contig && range_ == range && !spill_ &&
        !(edge && trailed_)) {
        PLX_THROW(std::runtime_error,
                  "%s: partial file %s has its \"#FGQB\" edge lines out of place at %s:%lld, line "
                  "%lld\n",
                  name_, file_.path, contig, static_cast<long long>(pos1),
                  static_cast<long long>(lineNumber_));
    }
    spill_ = open_ && contig_ == contig;
    trailed_ = false;
    endSection();
    PartialVcfFiles::Section& section = sections_.emplace_back();
    section.file = fileIndex_;
    section.inFile = file_.sections++;
    section.extent.path = file_.path;
    section.extent.contigs.emplace_back(contig);
    if (range >= 0) {
        const PartialRange& covered = file_.ranges[size_t(range)];
        section.extent.covers = rangeText(covered, contigs_);
        section.extent.rangeKnown = true;
        section.extent.rangeStart = covered.start;
        section.extent.rangeEnd = covered.end;
    }
    section.ci = writer_.newContigIndex(std::string(contig).c_str());
    open_ = true;
    contig_.assign(contig);
    range_ = range;
    blockLines_ = 0;
    leading_ = false;
    // Until a record comes, the section lies where its block lines do.
    section.extent.firstPos = pos1;
    section.extent.firstLines.assign(1, std::string(withoutLineEnd(line_)));
    section.extent.setLast(pos1, section.extent.firstLines);
}

void SectionReader::endSection() {
    if (!open_) return;
    open_ = false;
    PartialVcfFiles::Section& section = sections_.back();
    GenomeIndex::ContigIndex& ci = *section.ci;
    if (ci.count > 0) section.extent.setLast(file_.extent.lastPos, file_.extent.lastLines());
    if (ci.count > 0) {
        // Without a leading line nothing joins the first record; without a
        // trailing one nothing follows the last: an empty block where the
        // last record starts, after the blocks before the records and before
        // every record of a file that continues the contig.
        if (leading_) section.first.swap(blocks_[0]);
        const int trailing = leading_ ? 1 : 0;
        if (blockLines_ > trailing) {
            section.last.swap(blocks_[trailing]);
        } else {
            section.last.reset(lastStart_);
        }
    } else if (blockLines_ == 1) {
        // The one line is the block that continues.
        section.last.swap(blocks_[0]);
    } else {
        section.first.swap(blocks_[0]);
        section.last.swap(blocks_[1]);
    }
    // Empty blocks only: a mark whose start lies past its end tells of a
    // variant that reaches over the shard's end.
    section.extent.marksOnly = ci.count == 0 && section.first.start == section.first.end &&
                               section.last.start == section.last.end;
    ci.finish();
}

void SectionReader::read(IOHandle* in, int64_t firstLine) {
    char blockContig[1024];
    lineNumber_ = firstLine - 1;
    int64_t records = 0;
    // Where the next line begins: one look at the position a line.
    int64_t next = tell(in);
    for (;;) {
        const int64_t at = next;
        const int got = readLine(in, line_);
        if (got < 0) readFailed(in);
        if (got == 0) break;
        ++lineNumber_;
        next = tell(in);
        if (line_.back() != '\n') {
            PLX_THROW(std::runtime_error,
                      "%s: partial file %s is truncated: its last line has no line end\n", name_,
                      file_.path);
        }
        if (isGQBlockLine(line_)) {
            GQBlock block;
            if (in->seek(at, SEEK_SET) < 0) readFailed(in);
            if (!block.read(in, blockContig, sizeof blockContig) || blockContig[0] == '\0' ||
                in->seek(next, SEEK_SET) < 0) {
                PLX_THROW(std::runtime_error, "%s: Invalid FGQB line format in file %s, line %lld\n",
                          name_, file_.path, static_cast<long long>(lineNumber_));
            }
            // A boundary mark's start lies after its end. Where a block line
            // lies tells its section, not the order of the records: a
            // section's first block may stand at the shard's end.
            const uint32_t pos = std::min(block.start, block.end);
            (void)rankOf(blockContig);  // a contig the header lists
            place(blockContig, pos, int64_t(pos) + 1, true);
            // Before the section's records a block line leads it; after them
            // it ends it, and so does a second one without records between.
            GenomeIndex::ContigIndex& ci = *sections_.back().ci;
            trailed_ = ci.count > 0;
            if (blockLines_ == 0) {
                leading_ = ci.count == 0;
                blocks_[blockLines_++].swap(block);
                if (!leading_) endSection();
            } else {
                blocks_[blockLines_++].swap(block);
                endSection();
            }
            continue;
        }
        if (line_[0] == '#') {
            PLX_THROW(std::runtime_error,
                      "%s: partial file %s has a header line among its records, line %lld\n",
                      name_, file_.path, static_cast<long long>(lineNumber_));
        }
        ++records;
        VCFLineSpan span;
        if (!parseVCFLineSpan(line_.data(), line_.size(), span) || span.pos < 1) {
            PLX_THROW(std::runtime_error, "%s: partial file %s: record %lld is malformed, line %lld\n",
                      name_, file_.path, static_cast<long long>(records),
                      static_cast<long long>(lineNumber_));
        }
        const int32_t rank = rankOf(span.chrom);
        place(span.chrom, span.start, span.pos, false);
        PartialVcfFiles::Section& section = sections_.back();
        if (section.ci->count == 0) {
            section.extent.firstPos = span.pos;
            section.extent.firstLines.assign(1, std::string(withoutLineEnd(line_)));
        } else if (span.pos == section.extent.firstPos &&
                   section.extent.firstLines.size() == size_t(section.ci->count)) {
            section.extent.firstLines.emplace_back(withoutLineEnd(line_));
        }
        const int64_t pos1 = span.pos;
        const uint32_t start = span.start, end = span.end;
        // The contig is the open section's: span points into the line.
        file_.extent.take(name_, contig_, rank, pos1, line_, lineNumber_);
        GenomeIndex::ContigIndex& ci = *section.ci;
        if (ci.count == 0) ci.init(at);
        ci.add(start, end, next);
        lastStart_ = start;
    }
    endSection();
}

}  // namespace

namespace {

// The header lines of a partial file end at its first other line or its
// first "#FGQB" line. Reads them from the start; the handle is left at the
// first line after them, whose number it returns. recordLine: the number of
// the shard record line, 0 without one.
int64_t readHeaderLines(const std::string& name, const std::string& path, IOHandle* in,
                        VCFHeader& header, int64_t& recordLine) {
    const auto readFailed = [&] {
        PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, path,
                  in->strerror());
    };
    const std::string key = "##" + std::string(kShardRecordKey) + "=";
    std::string line;
    int64_t lines = 0;
    int64_t end = 0;
    recordLine = 0;
    for (;;) {
        end = in->seek(0, SEEK_CUR);
        if (end < 0) readFailed();
        const int got = readLine(in, line);
        if (got < 0) readFailed();
        if (got == 0 || line[0] != '#' || isGQBlockLine(line)) break;
        ++lines;
        if (recordLine == 0 && line.starts_with(key)) recordLine = lines;
    }
    // The header's reader would take "#FGQB" lines for comments.
    if (in->seek(0, SEEK_SET) != 0) readFailed();
    header.read(in);
    if (in->error()) readFailed();
    if (in->seek(end, SEEK_SET) < 0) readFailed();
    return lines + 1;
}

// Refuses a partial file whose index points past its blocks: the records
// come from the file alone, but such an index shows a file cut short at a
// block's end.
void refuseIndexPastData(const std::string& name, const std::string& path, IOHandle* in) {
    auto* compressed = dynamic_cast<BGZFHandle*>(in);
    const std::string indexPath = path + ".tbi";
    if (!compressed || isRemotePath(path.c_str()) || ::access(indexPath.c_str(), R_OK) != 0) return;
    const int64_t blocksEnd = compressed->size() - BGZFHandle::kEOFBlockSize;
    Tabix index(GenomeIndex::Param{});
    if (blocksEnd < 0 || !index.load(path.c_str())) return;
    for (const Contig& contig : index.contigs) {
        GenomeIndex::ContigIndex* ci = index.getContigIndex(contig.name.c_str());
        if (!ci) continue;
        const int64_t end = ci->end;
        index.releaseContigIndex(ci);
        if ((end >> 16) > blocksEnd || ((end >> 16) == blocksEnd && (end & 0xffff) != 0)) {
            PLX_THROW(std::runtime_error,
                      "%s: partial file %s is truncated: its index %s reaches past its data\n",
                      name, path, indexPath);
        }
    }
}

// Copies the header lines of a partial file to writer, the shard record
// line given record as value (dropped when that is empty; added last of the
// meta lines to a file of an earlier release, which has none), without the
// digest line of its intervals: that was its run's alone.
void copyHeader(const std::string& name, const std::string& path, IOHandle* in, VCFWriter& writer,
                const std::string& record) {
    const std::string key = "##" + std::string(kShardRecordKey) + "=";
    const std::string digestKey = "##" + std::string(kIntervalsDigestKey) + "=";
    const auto write = [&](const std::string& text) {
        if (!writer.writeLine(text.data(), text.size())) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", name,
                      writer.outputPath(), writer.errorText());
        }
    };
    const auto readFailed = [&] {
        PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, path,
                  in->strerror());
    };
    if (in->seek(0, SEEK_SET) != 0) readFailed();
    std::string line;
    bool recorded = false;
    for (;;) {
        const int got = readLine(in, line);
        if (got < 0) readFailed();
        if (got == 0 || line[0] != '#' || isGQBlockLine(line)) return;
        if (line.starts_with(digestKey)) continue;
        if (line.starts_with(key)) {
            if (record.empty() || recorded) continue;
            line = key + record + "\n";
            recorded = true;
        } else if (line.starts_with("#CHROM") && !record.empty() && !recorded) {
            write(key + record + "\n");
            recorded = true;
        }
        write(line);
    }
}

}  // namespace

PartialVcfFiles::PartialVcfFiles(const std::string& name, const std::vector<std::string>& paths,
                                 VCFWriter& writer, const RangesOf& rangesOf)
    : name_(name) {
    PartialHeaders headers(name);
    ContigRanks ranks;
    bool gvcf = false;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        File& file = *files_.emplace_back(std::make_unique<File>(path));
        std::unique_ptr<IOHandle> in = openPartialOrThrow(name, path);
        refuseTruncatedPartial(name, path, in.get());
        int64_t recordLine = 0;
        const int64_t firstLine = readHeaderLines(name, path, in.get(), file.header, recordLine);
        if (!hasCommandLineOf(file.header, name)) {
            refuseEmptyPartial(name, path, in.get());
            PLX_THROW(std::runtime_error, "%s: partial file %s was not written by %s\n", name, path,
                      name);
        }
        headers.add(path, file.header);
        // A gVCF's reference blocks in a VCF, or a VCF's stretch without
        // blocks in a gVCF, would make a file of neither kind.
        const bool fileGvcf = isGvcfHeader(file.header);
        if (i == 0) {
            gvcf = fileGvcf;
            contigs_ = headers.contigs();
            for (const Contig& contig : contigs_) ranks.emplace(contig.name, int32_t(ranks.size()));
        } else if (fileGvcf != gvcf) {
            PLX_THROW(std::runtime_error, "%s: partial file %s is a %s file, but %s is a %s file\n",
                      name, path, fileGvcf ? "gVCF" : "VCF", paths.front(), gvcf ? "gVCF" : "VCF");
        }
        file.ranges = rangesOf(Header{path, file.header, contigs_,
                                      recordedCommandLine(file.header, name),
                                      shardRecordOf(file.header), recordLine});
        SectionReader(name, ranks, contigs_, writer, file, i, sections_).read(in.get(), firstLine);
        refuseIndexPastData(name, path, in.get());
    }
}

void PartialVcfFiles::order() {
    ContigRanks ranks;
    for (const Contig& contig : contigs_) ranks.emplace(contig.name, int32_t(ranks.size()));
    const std::string& name = name_;

    // Files by where they begin: their first section, else their first
    // range, else nowhere; then by name, whatever the order given.
    std::vector<std::pair<int32_t, int64_t>> firstPlace(files_.size(), {INT32_MAX, INT64_MAX});
    for (const Section& section : sections_) {
        if (section.inFile != 0) continue;
        firstPlace[section.file] = {ranks.find(section.extent.contigs.front())->second,
                                    section.extent.firstPos};
    }
    for (size_t i = 0; i < files_.size(); ++i) {
        const File& file = *files_[i];
        if (file.sections > 0 || file.ranges.empty()) continue;
        const auto rank = ranks.find(file.ranges.front().contig);
        if (rank != ranks.end()) firstPlace[i] = {rank->second, int64_t(file.ranges.front().start) + 1};
    }
    std::vector<size_t> fileOrder(files_.size());
    for (size_t i = 0; i < fileOrder.size(); ++i) fileOrder[i] = i;
    std::sort(fileOrder.begin(), fileOrder.end(), [&](size_t a, size_t b) {
        return firstPlace[a] != firstPlace[b] ? firstPlace[a] < firstPlace[b]
                                              : files_[a]->path < files_[b]->path;
    });
    std::vector<size_t> fileRank(files_.size());
    for (size_t k = 0; k < fileOrder.size(); ++k) fileRank[fileOrder[k]] = k;

    // Sections by where they begin and end; at one place, those of the file
    // that begins first come first, a file's own in its order.
    std::vector<size_t> sectionOrder(sections_.size());
    for (size_t i = 0; i < sectionOrder.size(); ++i) sectionOrder[i] = i;
    const auto rankOf = [&](const Section& s) { return ranks.find(s.extent.contigs.front())->second; };
    std::sort(sectionOrder.begin(), sectionOrder.end(), [&](size_t a, size_t b) {
        const Section& x = sections_[a];
        const Section& y = sections_[b];
        return std::tuple(rankOf(x), x.extent.firstPos, x.extent.lastPos, fileRank[x.file], x.inFile) <
               std::tuple(rankOf(y), y.extent.firstPos, y.extent.lastPos, fileRank[y.file], y.inFile);
    });
    std::vector<PartialExtent> extents;
    extents.reserve(sectionOrder.size());
    for (size_t i : sectionOrder) extents.push_back(sections_[i].extent);
    std::vector<std::string> contigOrder;
    for (const Contig& contig : contigs_) contigOrder.push_back(contig.name);
    // Refuses two files that overlap.
    const std::vector<size_t> checked = orderPartials(name, extents, contigOrder, sharedVcfVariant);
    first_ = checked.empty() ? (fileOrder.empty() ? 0 : fileOrder.front())
                             : sections_[sectionOrder[checked.front()]].file;
    std::vector<Section> ordered;
    ordered.reserve(sections_.size());
    for (size_t k : checked) {
        // Marks alone add nothing, and inside a block that the run before
        // ran on past its end they would cut it.
        if (sections_[sectionOrder[k]].extent.marksOnly) continue;
        ordered.push_back(std::move(sections_[sectionOrder[k]]));
    }
    sections_ = std::move(ordered);
    for (size_t k = 0; k < sections_.size(); ++k) files_[sections_[k].file]->lastSection = k;

    for (size_t i : fileOrder) ordered_.push_back(files_[i]->path);
    sorted_ = true;
}

PartialVcfFiles::~PartialVcfFiles() = default;

const VCFHeader& PartialVcfFiles::header() {
    static const VCFHeader none;
    if (!sorted_) order();
    return files_.empty() ? none : files_[first_]->header;
}

bool PartialVcfFiles::extent(const std::string& path, std::pair<std::string, uint32_t>& first,
                             std::pair<std::string, uint32_t>& last) const {
    for (const auto& file : files_) {
        if (file->path != path || file->extent.empty()) continue;
        first = {file->extent.contigs.front(), uint32_t(file->extent.firstPos - 1)};
        last = {file->extent.contigs.back(), uint32_t(file->extent.lastPos)};
        return true;
    }
    return false;
}

void PartialVcfFiles::appendTo(VCFWriter& writer, const std::string& shardRecord,
                               bool headerWritten) {
    if (!sorted_) order();
    writer.setContigs(contigs_);
    // The sections of a scatter's many jobs come round in turn: the files
    // used last stay open and any other is opened again at its section,
    // which its index finds, so that a merge of any number of files holds
    // a few descriptors.
    constexpr size_t kOpenFiles = 8;
    // By file, the one used last at the back.
    std::vector<std::pair<size_t, std::unique_ptr<IOHandle>>> open;
    const auto isFile = [](size_t i) { return [i](const auto& o) { return o.first == i; }; };
    const auto handleOf = [&](size_t i) {
        const auto at = std::find_if(open.begin(), open.end(), isFile(i));
        if (at == open.end()) {
            if (open.size() == kOpenFiles) open.erase(open.begin());
            open.emplace_back(i, openPartialOrThrow(name_, files_[i]->path));
        } else {
            std::rotate(at, at + 1, open.end());
        }
        return open.back().second.get();
    };
    const auto done = [&](size_t i) { std::erase_if(open, isFile(i)); };
    if (!headerWritten && !files_.empty()) {
        copyHeader(name_, files_[first_]->path, handleOf(first_), writer, shardRecord);
        if (files_[first_]->lastSection == File::kNone) done(first_);
    }
    for (size_t k = 0; k < sections_.size(); ++k) {
        Section& section = sections_[k];
        GVCFWriter::Result r;
        r.ci = std::move(section.ci);
        r.first.swap(section.first);
        r.last.swap(section.last);
        writer.appendPart(&r, handleOf(section.file), files_[section.file]->path);
        if (files_[section.file]->lastSection == k) done(section.file);
    }
}
}  // namespace plx
