#include "readdata/vcf/partialfiles.h"

#include <sys/stat.h>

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

PartialVcfSet orderPartialVcfs(const std::string& name, const std::vector<std::string>& paths) {
    PartialHeaders headers(name);
    std::vector<std::string> commandLines;
    std::vector<PartialExtent> parts;
    parts.reserve(paths.size());
    std::map<std::string, int32_t, std::less<>> ranks;
    std::string line;
    for (const std::string& path : paths) {
        std::unique_ptr<IOHandle> file = openIOHandle(path.c_str(), "r");
        if (!file) {
            const int err = errno;
            PLX_THROW(std::runtime_error, "%s: Failed to open file %s, %s\n", name, path,
                      std::strerror(err));
        }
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
        commandLines.push_back(recordedCommandLine(header, name));
        if (ranks.empty()) {
            for (const Contig& contig : headers.contigs()) {
                ranks.emplace(contig.name, int32_t(ranks.size()));
            }
        }
        PartialExtent& part = parts.emplace_back(path);
        int got;
        for (int number = 1; (got = readLine(file.get(), line)) > 0; ++number) {
            // "#FGQB" lines: the edge blocks of a part.
            if (line[0] == '#') continue;
            std::string_view contig;
            int64_t pos = 0;
            if (!recordPlace(line, contig, pos)) {
                PLX_THROW(std::runtime_error, "%s: partial file %s: record %d is malformed\n", name,
                          path, number);
            }
            const auto rank = ranks.find(contig);
            if (rank == ranks.end()) {
                PLX_THROW(std::runtime_error,
                          "%s: partial file %s has a record on contig %s, which its header does "
                          "not list\n",
                          name, path, contig);
            }
            part.add(name, contig, rank->second, pos, line);
        }
        if (got < 0) {
            PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, path,
                      file->strerror());
        }
    }
    std::vector<std::string> contigOrder;
    for (const Contig& contig : headers.contigs()) contigOrder.push_back(contig.name);
    PartialVcfSet ordered;
    for (size_t i : orderPartials(name, parts, contigOrder)) {
        ordered.paths.push_back(paths[i]);
        ordered.commandLines.push_back(commandLines[i]);
    }
    ordered.contigs = headers.contigs();
    return ordered;
}

}  // namespace plx
