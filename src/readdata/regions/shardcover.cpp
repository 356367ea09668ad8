#include "readdata/regions/shardcover.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "base/errorformat.h"

namespace plx {

namespace {

constexpr std::string_view kNoCoor = "NO_COOR";

// [start, end) of one file's range on the contig of rank rank.
struct Piece {
    int32_t rank;
    Locus start, end;
    size_t part;
};

// A whole contig by its name, anything else as an interval string.
std::string rangeText(const std::string& contig, Locus start, Locus end, Locus length) {
    if (contig == kNoCoor || (start == 0 && (end == length || end == kContigEnd))) return contig;
    return formatInterval(Interval{contig.c_str(), start, end});
}

}  // namespace

int recordedShards(std::string_view commandLine, ShardMap& out) {
    int found = 0;
    bool valueNext = false;
    for (size_t at = 0; at < commandLine.size();) {
        size_t blank = commandLine.find(' ', at);
        if (blank == std::string_view::npos) blank = commandLine.size();
        const std::string_view word = commandLine.substr(at, blank - at);
        at = blank + 1;
        if (word.empty()) continue;
        std::string_view value;
        if (valueNext) {
            value = word;
            valueNext = false;
        } else if (word == "--algo" || word == "--") {
            break;
        } else if (word == "--shard") {
            valueNext = true;
            ++found;
            continue;
        } else if (word.starts_with("--shard=")) {
            value = word.substr(8);
            ++found;
        } else {
            continue;
        }
        std::string text(value);
        if (!parseShardSpec(text.data(), out)) return -1;
    }
    return found;
}

void refuseShardGaps(const std::string& name, const std::vector<std::string>& paths,
                     const std::vector<std::string>& commandLines,
                     const std::vector<Contig>& contigs, bool refuseOverlaps) {
    std::vector<ShardMap> ranges(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const int found = recordedShards(commandLines[i], ranges[i]);
        if (found < 0) {
            PLX_THROW(std::runtime_error,
                      "%s: partial file %s records a --shard value that is no range\n", name,
                      paths[i]);
        }
        // A file made by hand or by another run than a sharded one.
        if (found == 0) return;
        normalizeShards(ranges[i]);
    }

    const bool ordered = !contigs.empty();
    std::map<std::string, int32_t, std::less<>> ranks;
    std::vector<std::string> names;
    std::vector<Locus> lengths;
    for (const Contig& contig : contigs) {
        if (!ranks.emplace(contig.name, int32_t(names.size())).second) continue;
        names.push_back(contig.name);
        lengths.push_back(contig.length);
    }
    const int32_t noCoorRank = int32_t(names.size());
    std::vector<Piece> pieces;
    for (size_t part = 0; part < ranges.size(); ++part) {
        for (const auto& [contig, intervals] : ranges[part]) {
            int32_t rank;
            if (ordered) {
                const auto found = ranks.find(contig);
                if (found != ranks.end()) {
                    rank = found->second;
                } else if (contig == kNoCoor) {
                    rank = noCoorRank;
                } else {
                    continue;
                }
            } else {
                // Any order will do: no stretch across contigs is looked at.
                rank = ranks.emplace(contig, int32_t(names.size())).first->second;
                if (size_t(rank) == names.size()) {
                    names.push_back(contig);
                    lengths.push_back(kContigEnd);
                }
            }
            const Locus length = size_t(rank) < lengths.size() ? lengths[size_t(rank)] : kContigEnd;
            for (const Interval& interval : intervals) {
                // The unplaced reads are one stretch, whatever the range says.
                const Locus start = contig == kNoCoor ? 0 : interval.start;
                const Locus end = contig == kNoCoor ? 1 : std::min(interval.end, length);
                if (start < end) pieces.push_back(Piece{rank, start, end, part});
            }
        }
    }
    if (pieces.empty()) return;
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        return a.rank != b.rank     ? a.rank < b.rank
               : a.start != b.start ? a.start < b.start
                                    : a.end < b.end;
    });

    const auto contigName = [&](int32_t rank) -> std::string {
        return rank < int32_t(names.size()) ? names[size_t(rank)] : std::string(kNoCoor);
    };
    const auto contigLength = [&](int32_t rank) {
        return rank < int32_t(lengths.size()) ? lengths[size_t(rank)] : kContigEnd;
    };
    const auto gap = [&](int32_t rank, Locus start, Locus end) {
        PLX_THROW(std::runtime_error, "%s: no partial file covers %s\n", name,
                  rangeText(contigName(rank), start, end, contigLength(rank)));
    };
    // How far the pieces so far reach, and the file of the piece that
    // reaches furthest.
    int32_t rank = pieces.front().rank;
    Locus reached = pieces.front().end;
    size_t owner = pieces.front().part;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        if (piece.rank == rank) {
            if (piece.start > reached) gap(rank, reached, piece.start);
            // The ranges of one file are joined: an overlap is two files'.
            if (refuseOverlaps && piece.start < reached) {
                PLX_THROW(std::runtime_error, "%s: partial files %s and %s both cover %s\n", name,
                          paths[owner], paths[piece.part],
                          rangeText(contigName(rank), piece.start, std::min(piece.end, reached),
                                    contigLength(rank)));
            }
            if (piece.end > reached) {
                reached = piece.end;
                owner = piece.part;
            }
            continue;
        }
        if (ordered) {
            const Locus length = contigLength(rank);
            if (length != kContigEnd && reached < length) gap(rank, reached, length);
            if (rank + 1 < piece.rank && rank + 1 < noCoorRank) {
                gap(rank + 1, 0, contigLength(rank + 1));
            }
            if (piece.start > 0) gap(piece.rank, 0, piece.start);
        }
        rank = piece.rank;
        reached = piece.end;
        owner = piece.part;
    }
}

}  // namespace plx
