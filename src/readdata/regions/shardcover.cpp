#include "readdata/regions/shardcover.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/errorformat.h"

namespace plx {

// ---- sets of ranges ----

void joinRanges(std::vector<Range>& ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    size_t kept = 0;
    for (const Range& range : ranges) {
        if (range.start >= range.end) continue;
        if (kept > 0 && ranges[kept - 1].end >= range.start) {
            ranges[kept - 1].end = std::max(ranges[kept - 1].end, range.end);
        } else {
            ranges[kept++] = range;
        }
    }
    ranges.resize(kept);
}

void joinRanges(RangeMap& map) {
    for (auto it = map.begin(); it != map.end();) {
        joinRanges(it->second);
        it = it->second.empty() ? map.erase(it) : std::next(it);
    }
}

std::vector<Range> rangesWithout(const std::vector<Range>& from, const std::vector<Range>& minus) {
    std::vector<Range> left;
    auto cut = minus.begin();
    for (const Range& range : from) {
        Locus at = range.start;
        while (cut != minus.end() && cut->end <= at) ++cut;
        for (auto c = cut; c != minus.end() && c->start < range.end; ++c) {
            if (c->start > at) left.push_back(Range{at, c->start});
            at = std::max(at, c->end);
        }
        if (at < range.end) left.push_back(Range{at, range.end});
    }
    return left;
}

std::vector<Range> rangesWithin(const std::vector<Range>& from, const std::vector<Range>& within) {
    std::vector<Range> both;
    auto first = within.begin();
    for (const Range& range : from) {
        while (first != within.end() && first->end <= range.start) ++first;
        for (auto w = first; w != within.end() && w->start < range.end; ++w) {
            const Locus start = std::max(range.start, w->start);
            const Locus end = std::min(range.end, w->end);
            if (start < end) both.push_back(Range{start, end});
        }
    }
    return both;
}

RangeMap rangesOf(const ShardMap& shards) {
    RangeMap map;
    for (const auto& [contig, intervals] : shards) {
        std::vector<Range>& ranges = map[contig];
        for (const Interval& interval : intervals) {
            // The unplaced reads are one stretch, whatever the range says.
            if (contig == kNoCoor) {
                ranges.push_back(Range{0, 1});
            } else {
                ranges.push_back(Range{interval.start, interval.end});
            }
        }
    }
    joinRanges(map);
    return map;
}

namespace {

// Contig ranks of a contig order; "NO_COOR" ranks after every contig.
class ContigOrder {
  public:
    explicit ContigOrder(const std::vector<Contig>& contigs) {
        for (const Contig& contig : contigs) {
            if (contig.name == kNoCoor) continue;
            if (!ranks_.emplace(contig.name, int32_t(names_.size())).second) continue;
            names_.push_back(contig.name);
            lengths_.push_back(contig.length);
        }
    }
    bool known() const { return !names_.empty(); }
    int32_t size() const { return int32_t(names_.size()); }
    // -1 for a contig the order lacks.
    int32_t rank(std::string_view contig) const {
        if (contig == kNoCoor) return size();
        const auto found = ranks_.find(contig);
        return found == ranks_.end() ? -1 : found->second;
    }
    const std::string& name(int32_t rank) const {
        static const std::string noCoor(kNoCoor);
        return rank < size() ? names_[size_t(rank)] : noCoor;
    }
    Locus length(int32_t rank) const {
        return rank < size() ? lengths_[size_t(rank)] : Locus(1);
    }

  private:
    std::map<std::string, int32_t, std::less<>> ranks_;
    std::vector<std::string> names_;
    std::vector<Locus> lengths_;
};

// A whole contig by its name, anything else as an interval string.
std::string rangeText(const std::string& contig, Locus start, Locus end, Locus length) {
    if (contig == kNoCoor || (start == 0 && (end == length || end == kContigEnd))) return contig;
    return formatInterval(Interval{contig.c_str(), start, end});
}

// The parts of the joined ranges of from that the joined ranges of minus
// leave.
RangeMap withoutRanges(const RangeMap& from, const RangeMap& minus) {
    RangeMap left;
    for (const auto& [contig, ranges] : from) {
        const auto found = minus.find(contig);
        left[contig] = found == minus.end() ? ranges : rangesWithout(ranges, found->second);
    }
    joinRanges(left);
    return left;
}

// The pieces of a span on each contig it reaches. Without an order only
// the two contigs it starts and ends on are known.
void addSpanPieces(const std::pair<GenomePoint, GenomePoint>& span, const ContigOrder& order,
                   RangeMap& out) {
    const auto& [from, to] = span;
    const int32_t a = order.rank(from.contig), b = order.rank(to.contig);
    if (from.contig == to.contig) {
        out[from.contig].push_back(Range{from.pos, to.pos});
        return;
    }
    if (a < 0 || b < 0 || a >= order.size() || b >= order.size()) {
        out[from.contig].push_back(Range{from.pos, kContigEnd});
        out[to.contig].push_back(Range{0, to.pos});
        return;
    }
    if (b < a) return;
    out[from.contig].push_back(Range{from.pos, order.length(a)});
    for (int32_t r = a + 1; r < b; ++r) out[order.name(r)].push_back(Range{0, order.length(r)});
    out[to.contig].push_back(Range{0, to.pos});
}

// Pieces of a contig in contig order, back into spans: a piece that ends
// its contig continues into one that starts the next.
std::vector<std::pair<GenomePoint, GenomePoint>> spansOfPieces(const RangeMap& pieces,
                                                               const ContigOrder& order) {
    std::vector<std::pair<GenomePoint, GenomePoint>> spans;
    std::vector<std::pair<int32_t, const std::string*>> contigs;
    for (const auto& [contig, ranges] : pieces) {
        contigs.emplace_back(order.known() ? order.rank(contig) : -1, &contig);
    }
    std::stable_sort(contigs.begin(), contigs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    int32_t lastRank = -2;
    for (const auto& [rank, contig] : contigs) {
        for (const Range& range : pieces.find(*contig)->second) {
            const bool continues = !spans.empty() && rank >= 0 && lastRank >= 0 &&
                                   rank == lastRank + 1 &&
                                   range.start == 0 &&
                                   spans.back().second.pos == order.length(lastRank) &&
                                   spans.back().second.contig == order.name(lastRank);
            if (continues) {
                spans.back().second = GenomePoint{*contig, range.end};
            } else {
                spans.emplace_back(GenomePoint{*contig, range.start},
                                   GenomePoint{*contig, range.end});
            }
        }
        lastRank = rank;
    }
    return spans;
}

// (rank, position) in genome order.
struct Place {
    int32_t rank;
    Locus pos;
    bool operator<(const Place& o) const { return rank != o.rank ? rank < o.rank : pos < o.pos; }
};

// Each range of ranges widened over the stretches beside it where work
// holds nothing, in the order of order; without an order, within its own
// contig only.
std::vector<std::pair<GenomePoint, GenomePoint>> spansOfWork(const RangeMap& ranges,
                                                             const RangeMap& work,
                                                             const ContigOrder& order) {
    // Work and ranges on contigs of the order, or each contig on its own.
    struct Piece {
        Place from, to;
    };
    RangeMap pieces;
    const auto widen = [](int32_t rank, const Range& range, const std::vector<Piece>& busy,
                          Place genomeStart, Place genomeEnd) {
        Place from{rank, range.start}, to{rank, range.end};
        Place before = genomeStart, after = genomeEnd;
        for (const Piece& piece : busy) {
            // Work reaching into the range stops the widening at its edge.
            if (piece.from < from) before = std::max(before, std::min(piece.to, from));
            if (to < piece.to) after = std::min(after, std::max(piece.from, to));
        }
        return std::pair{before, after};
    };
    if (order.known()) {
        std::vector<Piece> busy;
        for (const auto& [contig, list] : work) {
            const int32_t rank = order.rank(contig);
            if (rank < 0 || rank >= order.size()) continue;
            for (const Range& range : list) {
                const Locus end = std::min(range.end, order.length(rank));
                if (range.start < end) busy.push_back(Piece{{rank, range.start}, {rank, end}});
            }
        }
        const Place genomeStart{0, 0};
        const Place genomeEnd{order.size() - 1, order.length(order.size() - 1)};
        for (const auto& [contig, list] : ranges) {
            const int32_t rank = order.rank(contig);
            if (rank < 0 || rank >= order.size()) continue;
            for (const Range& range : list) {
                const auto [before, after] = widen(rank, range, busy, genomeStart, genomeEnd);
                addSpanPieces({GenomePoint{order.name(before.rank), before.pos},
                               GenomePoint{order.name(after.rank), after.pos}},
                              order, pieces);
            }
        }
    } else {
        for (const auto& [contig, list] : ranges) {
            if (contig == kNoCoor) continue;
            std::vector<Piece> busy;
            const auto found = work.find(contig);
            if (found != work.end()) {
                for (const Range& range : found->second) {
                    if (range.start < range.end) busy.push_back(Piece{{0, range.start}, {0, range.end}});
                }
            }
            for (const Range& range : list) {
                const auto [before, after] =
                    widen(0, range, busy, Place{0, 0}, Place{0, kContigEnd});
                pieces[contig].push_back(Range{before.pos, after.pos});
            }
        }
    }
    joinRanges(pieces);
    return spansOfPieces(pieces, order);
}

bool parseLocus(std::string_view text, Locus& out) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > kContigEnd) return false;
    out = Locus(value);
    return true;
}

// "contig:number", split at the last ':'.
bool parseNamedNumber(std::string_view text, std::string& name, Locus& number) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    name.assign(text.substr(0, colon));
    return parseLocus(text.substr(colon + 1), number);
}

std::vector<std::string_view> splitList(std::string_view text) {
    std::vector<std::string_view> items;
    if (text.empty()) return items;
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        items.push_back(text.substr(at, comma == std::string_view::npos ? comma : comma - at));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return items;
}

// Calls take(value) for each "--<option> V" or "--<option>=V" among the
// driver's own options of a command line (those before the first "--algo"),
// in order; a flag that ends the line has no value. The number of times the
// option is given, or -1 as soon as take returns false.
template <class Take>
int forEachDriverOption(std::string_view commandLine, std::string_view option, Take&& take) {
    const std::string flag = "--" + std::string(option);
    int given = 0;
    bool valueNext = false;
    for (size_t at = 0; at < commandLine.size();) {
        size_t blank = commandLine.find(' ', at);
        if (blank == std::string_view::npos) blank = commandLine.size();
        const std::string_view word = commandLine.substr(at, blank - at);
        at = blank + 1;
        if (word.empty()) continue;
        if (valueNext) {
            valueNext = false;
            if (!take(word)) return -1;
        } else if (word == "--algo" || word == "--") {
            break;
        } else if (word == flag) {
            valueNext = true;
            ++given;
        } else if (word.starts_with(flag) && word.size() > flag.size() && word[flag.size()] == '=') {
            ++given;
            if (!take(word.substr(flag.size() + 1))) return -1;
        }
    }
    return given;
}

// The last value of the driver's option on a command line; empty when absent.
std::string driverOptionValue(std::string_view commandLine, std::string_view option) {
    std::string value;
    forEachDriverOption(commandLine, option, [&value](std::string_view v) {
        value.assign(v);
        return true;
    });
    return value;
}

// The interval list a partial file's command line names, loaded, widened
// and joined as the driver does, its contigs read against contigs; false
// when it cannot be, or when it does not read as the intervals of digest
// (when given) did: changed then says so.
bool loadRecordedIntervals(const std::string& commandLine, const std::vector<Contig>& contigs,
                           const ContigOrder& order, const std::string& digest, RangeMap& work,
                           std::string& list, bool& changed) {
    changed = false;
    list = driverOptionValue(commandLine, "interval");
    if (list.empty()) return true;
    IntervalList intervals;
    const ContigLengths lengths = contigLengthsOf(contigs);
    if (::access(list.c_str(), R_OK) == 0) {
        // The list's reader says why it cannot; the warning then says what
        // follows.
        if (!intervals.load(list.c_str(), lengths)) return false;
    } else {
        // Interval strings, as the driver would read them; a list file no
        // longer there reads as a contig the run did not have.
        if (list.find('/') != std::string::npos || !intervals.parse(list.c_str(), lengths))
            return false;
        for (const auto& [contig, index] : intervals.contigIndex) {
            if (order.known() && order.rank(contig) < 0) return false;
        }
    }
    int padding = 0;
    const std::string paddingText = driverOptionValue(commandLine, "interval_padding");
    if (!paddingText.empty()) padding = std::atoi(paddingText.c_str());
    intervals.pad(padding);
    intervals.merge();
    ShardMap map;
    intervals.toShardMap(map);
    // A list rewritten under its name between the jobs of a scatter reads
    // as another job's.
    if (!digest.empty() && intervalsDigest(map) != digest) {
        changed = true;
        return false;
    }
    work = rangesOf(map);
    return true;
}

// The ranges of map on the contigs of order, cut to their lengths, and the
// unplaced reads' (all of them without an order).
RangeMap rangesOnContigs(const RangeMap& map, const ContigOrder& order) {
    if (!order.known()) return map;
    RangeMap kept;
    for (const auto& [contig, ranges] : map) {
        const int32_t rank = order.rank(contig);
        if (rank < 0) continue;
        if (rank == order.size()) {
            kept[contig] = ranges;
            continue;
        }
        for (const Range& range : ranges) {
            const Locus end = std::min(range.end, order.length(rank));
            if (range.start < end) kept[contig].push_back(Range{range.start, end});
        }
    }
    return kept;
}

// Where the reads begin that the windows of each range take, work being
// a run's interval list on the contigs of its order, joined: from the end
// of the list's work before the range's first (the range's start where
// that work runs over it, 0 without any on the contig) to the end of its
// last, as the traversal hands a window the reads of its interval.
RangeMap readStartsOfWork(const RangeMap& ranges, const RangeMap& work) {
    RangeMap starts;
    for (const auto& [contig, list] : ranges) {
        const auto found = work.find(contig);
        if (contig == kNoCoor || found == work.end()) continue;
        const std::vector<Range>& pieces = found->second;
        for (const Range& range : list) {
            const auto first =
                std::upper_bound(pieces.begin(), pieces.end(), range.start,
                                 [](Locus pos, const Range& piece) { return pos < piece.end; });
            if (first == pieces.end() || first->start >= range.end) continue;
            const auto after =
                std::lower_bound(first, pieces.end(), range.end,
                                 [](const Range& piece, Locus pos) { return piece.start < pos; });
            Locus from = range.start;
            if (first->start >= range.start)
                from = first == pieces.begin() ? 0 : std::prev(first)->end;
            starts[contig].push_back(Range{from, std::min(std::prev(after)->end, range.end)});
        }
    }
    joinRanges(starts);
    return starts;
}

}  // namespace

ShardRecord shardRecordOfRun(const ShardMap& shards, const ShardMap* work,
                             const std::vector<Contig>& contigs, bool withContigs) {
    const ContigOrder order(contigs);
    ShardRecord record;
    for (const auto& [contig, ranges] : rangesOf(shards)) {
        const int32_t rank = order.rank(contig);
        // Contigs the run does not have are not traversed.
        if (order.known() && rank < 0) continue;
        std::vector<Range>& kept = record.ranges[contig];
        for (Range range : ranges) {
            if (rank >= 0) range.end = std::min(range.end, order.length(rank));
            kept.push_back(range);
        }
    }
    joinRanges(record.ranges);
    if (work) {
        const RangeMap listed = rangesOf(*work);
        record.spans = spansOfWork(record.ranges, listed, order);
        record.readStarts = readStartsOfWork(record.ranges, rangesOnContigs(listed, order));
    }
    if (withContigs) {
        for (const Contig& contig : contigs) {
            if (contig.name != kNoCoor) record.contigs.push_back(contig);
        }
    }
    return record;
}

namespace {

// A record's list of ranges: interval strings, "contig:S-" to the contig's
// end, comma-separated.
void appendRanges(std::string& text, const RangeMap& map) {
    bool first = true;
    for (const auto& [contig, ranges] : map) {
        for (const Range& range : ranges) {
            if (!first) text += ',';
            first = false;
            if (contig == kNoCoor) {
                text += contig;
            } else if (range.end == kContigEnd) {
                text += contig + ":" + std::to_string(uint64_t(range.start) + 1) + "-";
            } else {
                text += formatInterval(Interval{contig.c_str(), range.start, range.end});
            }
        }
    }
}

// The reverse, joined; false for text that is no such list.
bool parseRanges(std::string_view text, RangeMap& out) {
    for (std::string_view item : splitList(text)) {
        if (item == kNoCoor) {
            out[std::string(kNoCoor)].push_back(Range{0, 1});
            continue;
        }
        // "contig:S-E", or "contig:S-" to the contig's end.
        const size_t colon = item.rfind(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const std::string_view range = item.substr(colon + 1);
        const size_t dash = range.find('-');
        Range parsed{0, kContigEnd};
        if (dash == std::string_view::npos || !parseLocus(range.substr(0, dash), parsed.start) ||
            parsed.start == 0 ||
            (dash + 1 < range.size() && !parseLocus(range.substr(dash + 1), parsed.end)) ||
            parsed.end < parsed.start) {
            return false;
        }
        --parsed.start;
        out[std::string(item.substr(0, colon))].push_back(parsed);
    }
    joinRanges(out);
    return true;
}

}  // namespace

std::string formatShardRecord(const ShardRecord& record) {
    std::string text = "Ranges=";
    appendRanges(text, record.ranges);
    if (!record.spans.empty()) {
        text += " Spans=";
        for (size_t i = 0; i < record.spans.size(); ++i) {
            const auto& [from, to] = record.spans[i];
            if (i > 0) text += ',';
            text += from.contig + ":" + std::to_string(uint64_t(from.pos) + 1) + "," + to.contig +
                    ":" + std::to_string(to.pos);
        }
    }
    if (!record.unknown.empty()) {
        text += " Unknown=";
        appendRanges(text, record.unknown);
    }
    if (!record.cut.empty()) {
        text += " Cut=";
        appendRanges(text, record.cut);
    }
    if (record.readStarts) {
        text += " Reads=";
        appendRanges(text, *record.readStarts);
    }
    if (!record.contigs.empty()) {
        text += " Contigs=";
        for (size_t i = 0; i < record.contigs.size(); ++i) {
            if (i > 0) text += ',';
            text += record.contigs[i].name + ":" + std::to_string(record.contigs[i].length);
        }
    }
    return text;
}

bool parseShardRecord(std::string_view text, ShardRecord& out) {
    out = ShardRecord{};
    bool sawRanges = false;
    for (size_t at = 0; at <= text.size();) {
        size_t blank = text.find(' ', at);
        if (blank == std::string_view::npos) blank = text.size();
        const std::string_view field = text.substr(at, blank - at);
        at = blank + 1;
        if (field.empty()) continue;
        if (field.starts_with("Ranges=")) {
            if (!parseRanges(field.substr(7), out.ranges)) return false;
            sawRanges = true;
        } else if (field.starts_with("Unknown=")) {
            if (!parseRanges(field.substr(8), out.unknown)) return false;
        } else if (field.starts_with("Cut=")) {
            if (!parseRanges(field.substr(4), out.cut)) return false;
        } else if (field.starts_with("Reads=")) {
            if (!parseRanges(field.substr(6), out.readStarts.emplace())) return false;
        } else if (field.starts_with("Spans=")) {
            const std::vector<std::string_view> points = splitList(field.substr(6));
            if (points.size() % 2 != 0) return false;
            for (size_t i = 0; i < points.size(); i += 2) {
                GenomePoint from, to;
                if (!parseNamedNumber(points[i], from.contig, from.pos) || from.pos == 0 ||
                    !parseNamedNumber(points[i + 1], to.contig, to.pos)) {
                    return false;
                }
                --from.pos;
                out.spans.emplace_back(std::move(from), std::move(to));
            }
        } else if (field.starts_with("Contigs=")) {
            for (std::string_view item : splitList(field.substr(8))) {
                Contig contig;
                if (!parseNamedNumber(item, contig.name, contig.length)) return false;
                out.contigs.push_back(std::move(contig));
            }
        } else {
            return false;
        }
    }
    if (!sawRanges) return false;
    // Work is unknown, and calls cut, in some of its own ranges.
    if (!withoutRanges(out.unknown, out.ranges).empty()) return false;
    if (!withoutRanges(out.cut, out.ranges).empty()) return false;
    // The reads of a range end where its work does, inside it.
    if (out.readStarts) {
        RangeMap ends;
        for (const auto& [contig, list] : *out.readStarts) {
            for (const Range& range : list) ends[contig].push_back(Range{range.end - 1, range.end});
        }
        if (!withoutRanges(ends, out.ranges).empty()) return false;
    }
    // A record that lists its contigs names no other.
    if (!out.contigs.empty()) {
        const ContigOrder order(out.contigs);
        for (const std::string& contig : contigsNamed(out)) {
            if (order.rank(contig) < 0) return false;
        }
    }
    return true;
}

std::string intervalsDigest(const ShardMap& intervals) {
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                     EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    // One line "contig\tstart\tend\n" a joined range, contigs in name order.
    std::string line;
    for (const auto& [contig, ranges] : rangesOf(intervals)) {
        for (const Range& range : ranges) {
            if (!ok) break;
            line.assign(contig);
            line += '\t';
            line += std::to_string(range.start);
            line += '\t';
            line += std::to_string(range.end);
            line += '\n';
            ok = EVP_DigestUpdate(context.get(), line.data(), line.size()) == 1;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        PLX_THROW(std::runtime_error, "Failed to compute the digest of the interval list\n");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "sha256:";
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

RangeMap coveredStretches(const ShardRecord& record, const std::vector<Contig>& contigs) {
    const ContigOrder order(contigs);
    RangeMap covered = record.ranges;
    covered.erase(std::string(kNoCoor));
    for (const auto& span : record.spans) addSpanPieces(span, order, covered);
    joinRanges(covered);
    return rangesOnContigs(covered, order);
}

std::vector<std::string> contigsNamed(const ShardRecord& record) {
    std::vector<std::string> names;
    for (const auto& [contig, ranges] : record.ranges) names.push_back(contig);
    if (record.readStarts) {
        for (const auto& [contig, ranges] : *record.readStarts) names.push_back(contig);
    }
    for (const auto& [from, to] : record.spans) {
        names.push_back(from.contig);
        names.push_back(to.contig);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

ShardRecord joinShardRecords(const std::vector<const ShardRecord*>& records,
                             const std::vector<Contig>& contigs) {
    ShardRecord joined;
    for (const ShardRecord* record : records) {
        if (joined.contigs.empty()) joined.contigs = record->contigs;
    }
    const ContigOrder order(contigs.empty() ? joined.contigs : contigs);
    bool anySpans = false;
    RangeMap spanPieces;
    const auto add = [](RangeMap& into, const RangeMap& from) {
        for (const auto& [contig, ranges] : from) {
            std::vector<Range>& list = into[contig];
            list.insert(list.end(), ranges.begin(), ranges.end());
        }
    };
    for (const ShardRecord* record : records) {
        add(joined.ranges, record->ranges);
        add(joined.unknown, record->unknown);
        add(joined.cut, record->cut);
        anySpans = anySpans || !record->spans.empty();
    }
    joinRanges(joined.ranges);
    joinRanges(joined.unknown);
    joinRanges(joined.cut);
    if (anySpans) {
        // A record without spans widens nothing: its spans are its ranges,
        // but for those where its work is unknown.
        for (const ShardRecord* record : records) {
            if (record->spans.empty()) {
                for (const auto& [contig, ranges] :
                     withoutRanges(record->ranges, record->unknown)) {
                    if (contig == kNoCoor) continue;
                    std::vector<Range>& into = spanPieces[contig];
                    into.insert(into.end(), ranges.begin(), ranges.end());
                }
            }
            for (const auto& span : record->spans) addSpanPieces(span, order, spanPieces);
        }
        joinRanges(spanPieces);
        joined.spans = spansOfPieces(spanPieces, order);
    }
    return joined;
}

int recordedShards(std::string_view commandLine, const std::vector<Contig>& contigs,
                   ShardMap& out) {
    const ContigLengths lengths = contigLengthsOf(contigs);
    return forEachDriverOption(commandLine, "shard", [&](std::string_view value) {
        std::string text(value);
        return parseShardSpec(text.data(), lengths, out);
    });
}

int recordedShardsOfPartial(const std::string& name, const std::string& path,
                            std::string_view commandLine, const std::vector<Contig>& contigs,
                            ShardMap& out) {
    const int found = recordedShards(commandLine, contigs, out);
    if (found < 0) {
        PLX_THROW(std::runtime_error,
                  "%s: partial file %s records a --shard value that is no range\n", name, path);
    }
    return found;
}

void refuseOtherReference(const std::string& name, const std::string& path,
                          const ShardRecord& record, const std::string& firstPath,
                          const ShardRecord& first) {
    const bool same = std::equal(record.contigs.begin(), record.contigs.end(),
                                 first.contigs.begin(), first.contigs.end(),
                                 [](const Contig& a, const Contig& b) {
                                     return a.name == b.name && a.length == b.length;
                                 });
    if (!same) {
        PLX_THROW(std::runtime_error,
                  "%s: partial file %s is on another reference than %s: the contigs it records "
                  "differ\n",
                  name, path, firstPath);
    }
}

bool coverOfPartial(const std::string& name, const PartialCover& file,
                    const std::vector<Contig>& contigs, ShardRecord& out, UnreadList* unread) {
    out = ShardRecord{};
    if (unread) *unread = UnreadList{};
    if (file.record) {
        out = *file.record;
        return true;
    }
    const ContigOrder order(contigs);
    ShardMap shards;
    const int found = recordedShardsOfPartial(name, file.path, file.commandLine, contigs, shards);
    RangeMap work;
    std::string list;
    bool changed = false;
    const bool listRead = loadRecordedIntervals(file.commandLine, contigs, order,
                                                file.intervalsDigest, work, list, changed);
    if (!listRead && unread) *unread = UnreadList{list, changed};
    if (found > 0) {
        out.ranges = rangesOnContigs(rangesOf(shards), order);
        if (!listRead) {
            out.unknown = out.ranges;
        } else if (!list.empty()) {
            out.spans = spansOfWork(out.ranges, work, order);
        }
        return true;
    }
    // A run restricted by its interval list alone covered the list, and
    // tells nothing of the work of the other runs.
    if (list.empty() || !listRead) return false;
    work.erase(std::string(kNoCoor));
    out.ranges = rangesOnContigs(work, order);
    out.unknown = out.ranges;
    out.cut = out.ranges;
    return !out.ranges.empty();
}

namespace {

// How a partial file of a merge counts in the gap check.
struct Judged {
    bool rangesKnown = false;
    UnreadList list;
};

}  // namespace

std::vector<UnjudgedStretch> refuseShardGaps(const std::string& name,
                                             const std::vector<PartialCover>& files,
                                             const std::vector<Contig>& contigs,
                                             bool refuseOverlaps, bool regionCalls) {
    std::vector<Contig> orderList = contigs;
    for (const PartialCover& file : files) {
        if (!orderList.empty()) break;
        if (file.record) orderList = file.record->contigs;
    }
    const ContigOrder order(orderList);
    const bool ordered = order.known();

    // The contigs of the files when there is no order: any order will do,
    // no stretch across contigs is looked at.
    std::map<std::string, int32_t, std::less<>> looseRanks;
    const auto rankOf = [&](const std::string& contig) -> int32_t {
        if (ordered) return order.rank(contig);
        return looseRanks.emplace(contig, int32_t(looseRanks.size())).first->second;
    };
    const auto lengthOf = [&](int32_t rank) { return ordered ? order.length(rank) : kContigEnd; };

    std::vector<Judged> judged(files.size());
    // What each file covers where its calls go on at its edges as a sharded
    // run's do, and where they stop at them (cut).
    std::vector<RangeMap> covered(files.size()), coveredCut(files.size());
    // The spans of the files whose ranges are known: where their runs had
    // no work beside them.
    std::vector<std::vector<std::pair<GenomePoint, GenomePoint>>> spansOf(files.size());
    RangeMap excusedByName;
    // Where a run with an interval list shows work: beside its spans, at
    // the first position after one and the last before it (the position
    // given there is the span's start).
    std::vector<std::pair<std::string, Locus>> workAfter, workBefore;
    bool workEverywhere = false;
    UnreadList listGone;
    // A file whose ranges cannot be told and that holds no records may
    // cover any stretch.
    const PartialCover* coversAnything = nullptr;
    for (size_t i = 0; i < files.size(); ++i) {
        ShardRecord record;
        Judged& j = judged[i];
        j.rangesKnown = coverOfPartial(name, files[i], orderList, record, &j.list);
        if (listGone.path.empty() && j.rangesKnown) listGone = j.list;
        if (!j.rangesKnown) {
            // Such files come of runs restricted by an interval list whose
            // ranges are lost: where their records lie, their calls stop.
            if (files[i].records) {
                const auto& [first, last] = *files[i].records;
                addSpanPieces({first, last}, order, coveredCut[i]);
                joinRanges(coveredCut[i]);
            } else if (!coversAnything) {
                coversAnything = &files[i];
            }
            continue;
        }
        covered[i] = withoutRanges(record.ranges, record.cut);
        coveredCut[i] = record.cut;
        spansOf[i] = record.spans;
        if (withoutRanges(record.ranges, record.unknown).empty()) {
            // Its spans, when it has any, still show where its own runs had
            // no work.
            for (const auto& span : record.spans) addSpanPieces(span, order, excusedByName);
            continue;
        }
        if (record.spans.empty()) {
            workEverywhere = true;
            continue;
        }
        for (const auto& span : record.spans) {
            addSpanPieces(span, order, excusedByName);
            const auto& [from, to] = span;
            workAfter.emplace_back(to.contig, to.pos);
            workBefore.emplace_back(from.contig, from.pos);
        }
    }

    struct Piece {
        int32_t rank;
        Locus start, end;
        size_t part;
        bool cut;
    };
    std::vector<Piece> pieces;
    for (size_t part = 0; part < files.size(); ++part) {
        for (const bool cut : {false, true}) {
            for (const auto& [contig, ranges] : (cut ? coveredCut : covered)[part]) {
                const int32_t rank = rankOf(contig);
                // Ranges on contigs the order lacks are left out.
                if (rank < 0) continue;
                const Locus length = lengthOf(rank);
                for (const Range& range : ranges) {
                    const Locus end = std::min(range.end, length);
                    if (range.start < end)
                        pieces.push_back(Piece{rank, range.start, end, part, cut});
                }
            }
        }
    }
    std::map<int32_t, std::vector<Range>> excused;
    joinRanges(excusedByName);
    for (const auto& [contig, ranges] : excusedByName) {
        const int32_t rank = rankOf(contig);
        if (rank >= 0) excused[rank] = ranges;
    }
    // The work shown beside spans as (rank, position), across a contig's end
    // with an order; none beyond the genome's ends.
    std::vector<std::pair<int32_t, Locus>> work;
    for (const auto& [contig, pos] : workAfter) {
        int32_t rank = rankOf(contig);
        if (rank < 0) continue;
        Locus at = pos;
        if (at >= lengthOf(rank)) {
            if (!ordered || rank + 1 >= order.size()) continue;
            ++rank;
            at = 0;
        }
        work.emplace_back(rank, at);
    }
    for (const auto& [contig, pos] : workBefore) {
        int32_t rank = rankOf(contig);
        if (rank < 0) continue;
        if (pos > 0) {
            work.emplace_back(rank, pos - 1);
        } else if (ordered && rank > 0 && rank < order.size()) {
            work.emplace_back(rank - 1, lengthOf(rank - 1) - 1);
        }
    }
    std::vector<std::string> looseNames;
    if (!ordered) {
        looseNames.resize(looseRanks.size());
        for (const auto& [contig, rank] : looseRanks) looseNames[size_t(rank)] = contig;
    }
    std::vector<UnjudgedStretch> unjudged;
    if (pieces.empty()) return unjudged;
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        return a.rank != b.rank     ? a.rank < b.rank
               : a.start != b.start ? a.start < b.start
                                    : a.end < b.end;
    });

    const auto contigName = [&](int32_t rank) -> const std::string& {
        return ordered ? order.name(rank) : looseNames[size_t(rank)];
    };
    const auto shownToHoldWork = [&](int32_t rank, Locus start, Locus end) {
        if (workEverywhere) return true;
        return std::any_of(work.begin(), work.end(), [&](const auto& at) {
            return at.first == rank && at.second >= start && at.second < end;
        });
    };
    // A stretch no file covers between the pieces of files before and after:
    // each part of it that held work is refused, or warned about where that
    // cannot be told.
    const auto gap = [&](int32_t rank, Locus start, Locus end, size_t before, size_t after) {
        std::vector<Range> held;
        Locus at = start;
        const auto found = excused.find(rank);
        if (found != excused.end()) {
            for (const Range& free : found->second) {
                if (free.end <= at) continue;
                if (free.start >= end) break;
                if (free.start > at) held.push_back(Range{at, free.start});
                at = std::max(at, free.end);
                if (at >= end) break;
            }
        }
        if (at < end) held.push_back(Range{at, end});
        for (const Range& piece : held) {
            const std::string stretch =
                rangeText(contigName(rank), piece.start, piece.end, lengthOf(rank));
            const PartialCover* mayCover = coversAnything;
            if (!judged[before].rangesKnown) mayCover = &files[before];
            if (!judged[after].rangesKnown) mayCover = &files[after];
            if (mayCover) {
                const UnreadList& list = judged[size_t(mayCover - files.data())].list;
                const std::string why =
                    list.changed ? ", whose interval list " + list.path + " has changed since its run,"
                                 : ", which records no ranges,";
                unjudged.push_back({stretch, "partial file " + mayCover->path + why + " may cover it"});
            } else if (shownToHoldWork(rank, piece.start, piece.end)) {
                PLX_THROW(std::runtime_error, "%s: no partial file covers %s\n", name, stretch);
            } else if (!listGone.path.empty()) {
                unjudged.push_back(
                    {stretch, "the interval list " + listGone.path + " that the runs read " +
                                  (listGone.changed ? "has changed since, and cannot tell"
                                                    : "cannot be read to tell") +
                                  " whether it held work"});
            } else {
                unjudged.push_back({stretch, "no partial file tells whether it held work"});
            }
        }
    };
    // A sharded run's piece stops clean at its start or its end where
    // nothing can lie across that edge: at the contig's edge, or where the
    // spans of its file show no work right beside it. Elsewhere its run left
    // an active region begun before its start to the run before it, and
    // followed one begun inside it on past its end.
    using At = std::pair<int32_t, Locus>;
    const auto placeOf = [&](const GenomePoint& p) { return At{rankOf(p.contig), p.pos}; };
    // A span of p's file reaches past pos on both sides: its list held no
    // work beside an edge there.
    const auto noWorkAt = [&](const Piece& p, Locus pos) {
        const At at{p.rank, pos};
        return std::any_of(spansOf[p.part].begin(), spansOf[p.part].end(), [&](const auto& span) {
            return placeOf(span.first) < at && at < placeOf(span.second);
        });
    };
    const auto cleanStart = [&](const Piece& p) { return p.start == 0 || noWorkAt(p, p.start); };
    const auto cleanEnd = [&](const Piece& p, Locus end) {
        return end >= lengthOf(p.rank) || noWorkAt(p, end);
    };
    // The bases on either side of the seam between piece a, which reaches
    // to aEnd, and piece b; on the contig of the sharded side when they lie
    // on two.
    const auto seamText = [&](const Piece& a, Locus aEnd, const Piece& b, bool shardedAfter) {
        if (a.rank == b.rank) {
            return rangeText(contigName(a.rank), aEnd > 0 ? aEnd - 1 : 0,
                             std::min(b.start + 1, lengthOf(b.rank)), lengthOf(a.rank));
        }
        if (shardedAfter) {
            return rangeText(contigName(b.rank), 0, std::min(b.start + 1, lengthOf(b.rank)),
                             lengthOf(b.rank));
        }
        return rangeText(contigName(a.rank), aEnd > 0 ? aEnd - 1 : 0, lengthOf(a.rank),
                         lengthOf(a.rank));
    };
    // cutOne's calls stop at its edge; those of shardedOne's run do not.
    const auto refuseSeam = [&](const std::string& stretch, const std::string& before,
                                const std::string& after, bool shardedAfter,
                                const std::string& cutOne, bool cutTold,
                                const std::string& shardedOne) {
        const std::string cutRun =
            cutOne + (cutTold ? ", of a run restricted by --interval alone,"
                              : ", which records no ranges and may lie there,");
        if (shardedAfter) {
            PLX_THROW(std::runtime_error,
                      "%s: partial files %s and %s cannot be joined at %s: %s holds no call past "
                      "its interval list, and the --shard run of %s left the calls of an active "
                      "region begun before its range to the run before it\n",
                      name, before, after, stretch, cutRun, shardedOne);
        }
        PLX_THROW(std::runtime_error,
                  "%s: partial files %s and %s cannot be joined at %s: the --shard run of %s "
                  "followed the calls of an active region begun in its range on past its end, "
                  "and %s holds calls from its interval list's start\n",
                  name, before, after, stretch, shardedOne, cutRun);
    };
    // Where the piece that reaches furthest, a, meets the next file's piece
    // b, after any gap between them was judged.
    const auto judgeSeam = [&](const Piece& a, Locus aEnd, const Piece& b) {
        if (!regionCalls) return;
        const std::string& before = files[a.part].path;
        const std::string& after = files[b.part].path;
        if (a.cut && !b.cut && !cleanStart(b)) {
            refuseSeam(seamText(a, aEnd, b, true), before, after, true, before,
                       judged[a.part].rangesKnown, after);
        }
        if (!a.cut && b.cut && !cleanEnd(a, aEnd)) {
            refuseSeam(seamText(a, aEnd, b, false), before, after, false, after,
                       judged[b.part].rangesKnown, before);
        }
        // A file whose ranges cannot be told and that holds no record may
        // lie in the gap between two sharded runs' pieces.
        const bool gapBetween = a.rank != b.rank
                                    ? aEnd < lengthOf(a.rank) || b.start > 0 || b.rank > a.rank + 1
                                    : b.start > aEnd;
        if (!coversAnything || !gapBetween) return;
        const std::string& untold = coversAnything->path;
        if (!a.cut && !cleanEnd(a, aEnd)) {
            refuseSeam(seamText(a, aEnd, b, false), before, untold, false, untold, false, before);
        }
        if (!b.cut && !cleanStart(b)) {
            refuseSeam(seamText(a, aEnd, b, true), untold, after, true, untold, false, after);
        }
    };
    // A sharded run's piece b that begins among the records of a, a file
    // whose ranges cannot be told: a's list left a hole there, at whose
    // edges a's calls stop while b's run called across them.
    const auto judgeInside = [&](const Piece& a, Locus aEnd, const Piece& b) {
        if (!regionCalls || !a.cut || judged[a.part].rangesKnown || b.cut) return;
        const std::string& untold = files[a.part].path;
        const std::string& sharded = files[b.part].path;
        const Locus length = lengthOf(b.rank);
        if (!cleanStart(b)) {
            refuseSeam(rangeText(contigName(b.rank), b.start > 0 ? b.start - 1 : 0,
                                 std::min(b.start + 1, length), length),
                       untold, sharded, true, untold, false, sharded);
        }
        if (b.end < aEnd && !cleanEnd(b, b.end)) {
            refuseSeam(
                rangeText(contigName(b.rank), b.end - 1, std::min(b.end + 1, length), length),
                sharded, untold, false, untold, false, sharded);
        }
    };
    // How far the pieces so far reach, and the piece that reaches furthest.
    size_t owner = 0;
    int32_t rank = pieces.front().rank;
    Locus reached = pieces.front().end;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        const Piece& furthest = pieces[owner];
        const bool otherFile = piece.part != furthest.part;
        if (piece.rank == rank) {
            if (piece.start > reached) gap(rank, reached, piece.start, furthest.part, piece.part);
            // The ranges of one file are joined: an overlap is two files'.
            // A list of a run restricted by --interval alone that overlaps
            // another file's ranges: both called there. Where the records
            // of a file whose ranges cannot be told lie tells no list.
            const auto listed = [&](const Piece& p) { return p.cut && judged[p.part].rangesKnown; };
            if (piece.start < reached && otherFile &&
                (refuseOverlaps || listed(piece) || listed(furthest))) {
                PLX_THROW(std::runtime_error, "%s: partial files %s and %s both cover %s\n", name,
                          files[furthest.part].path, files[piece.part].path,
                          rangeText(contigName(rank), piece.start, std::min(piece.end, reached),
                                    lengthOf(rank)));
            }
            if (piece.start >= reached && otherFile) judgeSeam(furthest, reached, piece);
            if (piece.start < reached && otherFile) judgeInside(furthest, reached, piece);
            if (piece.end > reached) {
                reached = piece.end;
                owner = i;
            }
            continue;
        }
        if (ordered) {
            const Locus length = lengthOf(rank);
            if (length != kContigEnd && reached < length)
                gap(rank, reached, length, furthest.part, piece.part);
            for (int32_t between = rank + 1; between < piece.rank && between < order.size();
                 ++between) {
                gap(between, 0, lengthOf(between), furthest.part, piece.part);
            }
            if (piece.start > 0) gap(piece.rank, 0, piece.start, furthest.part, piece.part);
            if (otherFile) judgeSeam(furthest, reached, piece);
        }
        rank = piece.rank;
        reached = piece.end;
        owner = i;
    }
    return unjudged;
}

void refuseReadSeams(const std::string& name, const std::vector<PartialCover>& files,
                     const std::vector<Contig>& contigs) {
    std::vector<Contig> orderList = contigs;
    for (const PartialCover& file : files) {
        if (!orderList.empty()) break;
        if (file.record) orderList = file.record->contigs;
    }
    const ContigOrder order(orderList);
    // Per contig, where the reads of each file's runs began, or, for a range
    // whose read starts cannot be told, the range itself; each in the order
    // of the range it begins before. The ranges of the files tell which one
    // covers a place.
    struct Starts {
        Locus from, to;
        size_t file;
        Locus anchor;  // the start of the first range of the file it takes
        bool told;
    };
    std::map<std::string, std::vector<Starts>, std::less<>> byContig;
    std::vector<RangeMap> rangesOfFile(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        ShardRecord record;
        if (!coverOfPartial(name, files[i], orderList, record)) return;
        rangesOfFile[i] = record.ranges;
        const RangeMap known = withoutRanges(record.ranges, record.unknown);
        for (const auto& [contig, ranges] : withoutRanges(record.ranges, known)) {
            for (const Range& range : ranges) {
                byContig[contig].push_back(Starts{range.start, range.end, i, range.start, false});
            }
        }
        // A run without a list took the reads that begin in its ranges; one
        // with a list tells where they began, unless of an earlier release.
        const bool listed = !record.spans.empty();
        const bool told = !listed || record.readStarts;
        const RangeMap& began = listed && told ? *record.readStarts : known;
        for (const auto& [contig, list] : began) {
            const auto ranges = known.find(contig);
            if (contig == kNoCoor || ranges == known.end()) continue;
            for (const Range& stretch : list) {
                const auto first =
                    std::find_if(ranges->second.begin(), ranges->second.end(),
                                 [&](const Range& r) { return r.end > stretch.start; });
                if (first == ranges->second.end()) continue;
                byContig[contig].push_back(Starts{stretch.start, stretch.end, i,
                                                  std::max(first->start, stretch.start), told});
            }
        }
    }
    for (auto& entry : byContig) {
        // Named apart: the lambdas below take it.
        const std::string& contig = entry.first;
        std::vector<Starts>& list = entry.second;
        if (contig == kNoCoor) continue;
        const int32_t rank = order.rank(contig);
        const Locus length = rank >= 0 ? order.length(rank) : kContigEnd;
        const auto coveredBy = [&](Locus pos) -> const std::string* {
            for (size_t i = 0; i < files.size(); ++i) {
                const auto ranges = rangesOfFile[i].find(contig);
                if (ranges == rangesOfFile[i].end()) continue;
                for (const Range& range : ranges->second) {
                    if (range.start <= pos && pos < range.end) return &files[i].path;
                }
            }
            return nullptr;
        };
        const auto refuse = [&](const std::string& before, const std::string& after, Locus seam,
                                Locus from, Locus to, bool twice) {
            const std::string at =
                rangeText(contig, seam > 0 ? seam - 1 : 0, std::min(seam + 1, length), length);
            const std::string reads = rangeText(contig, from, to, length);
            if (twice) {
                PLX_THROW(std::runtime_error,
                          "%s: partial files %s and %s cannot be joined at %s: their runs' "
                          "interval lists disagree before it, and both runs counted the reads that "
                          "begin in %s and reach the work of both; give every job of a scatter "
                          "the same interval list\n",
                          name, before, after, at, reads);
            }
            PLX_THROW(std::runtime_error,
                      "%s: partial files %s and %s cannot be joined at %s: their runs' interval "
                      "lists disagree before it, and no run counted the reads that begin in %s: "
                      "the run of %s left them to work before it that the run of %s did not do; "
                      "give every job of a scatter the same interval list\n",
                      name, before, after, at, reads, after, before);
        };
        std::stable_sort(list.begin(), list.end(),
                         [](const Starts& a, const Starts& b) { return a.anchor < b.anchor; });
        // The stretch that reaches furthest since the last range that tells
        // nothing, and whether one came before.
        const Starts* last = nullptr;
        bool untold = false;
        for (const Starts& next : list) {
            if (!next.told) {
                last = nullptr;
                untold = true;
                continue;
            }
            const std::string& path = files[next.file].path;
            if (last && next.from < last->to) {
                refuse(files[last->file].path, path, next.anchor, next.from,
                       std::min(last->to, next.to), true);
            }
            // A hole: the list of this file's run shows work before it that
            // the file whose range holds that work did not do.
            const Locus reached = last ? last->to : 0;
            if ((last || !untold) && next.from > reached) {
                const std::string* other = coveredBy(next.from - 1);
                if ((!other || *other == path) && last) other = &files[last->file].path;
                // Else no file covers that work: the gap check had its say.
                if (other && *other != path) {
                    refuse(*other, path, next.anchor, reached, next.from, false);
                }
            }
            if (!last || next.to > last->to) last = &next;
        }
    }
}

void warnUnjudged(const std::string& name, const std::vector<UnjudgedStretch>& stretches) {
    // A scatter over many target lists leaves many such stretches: the
    // first few show what they are.
    constexpr size_t kNamed = 10;
    for (size_t i = 0; i < stretches.size() && i < kNamed; ++i) {
        std::fprintf(stderr, "Warning: %s: no partial file covers %s, and %s: merged all the same\n",
                     name.c_str(), stretches[i].stretch.c_str(), stretches[i].reason.c_str());
    }
    if (stretches.size() > kNamed) {
        std::fprintf(stderr,
                     "Warning: %s: %zu more stretches that no partial file covers cannot be told "
                     "to have held work or not: merged all the same\n",
                     name.c_str(), stretches.size() - kNamed);
    }
}

}  // namespace plx
