/*
 * Builds, joins, saves and loads ".idx" files, which map positions on a contig to byte offsets in
 * a data file. LinearIndex keeps the header and one index per contig, either fixed-width bins with
 * an offset each or a balanced tree of intervals with byte ranges. Records are added in order of
 * start, each with the offset where it ends, so the previous end is where the next record begins.
 * finish has to close a contig index before it is queried or saved. Saving writes the header, the
 * properties and then one block per contig, and loading reads them in the same order.
 */
#include "readdata/vcf/linearindex.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/intrusive/avltree.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <tuple>
#include <typeinfo>

#include "base/check.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/settings.h"
#include "readdata/io/iohandle.h"

namespace plx {

namespace {

// ".idx" files are little-endian whatever the host.
bool writeBytes(FILE* out, const void* data, size_t n) {
    return std::fwrite(data, 1, n, out) == n;
}

bool writeInt32(FILE* out, int32_t value) {
    unsigned char b[4];
    // Shifting instead of copying memory gives the same bytes on any host, lowest first: 8000,
    // which is 0x1F40, is written as 40 1F 00 00.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(uint32_t(value) >> (8 * i));
    return writeBytes(out, b, sizeof b);
}

bool writeInt64(FILE* out, int64_t value) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(uint64_t(value) >> (8 * i));
    return writeBytes(out, b, sizeof b);
}

bool writeCString(FILE* out, const std::string& text) {
    // The + 1 writes the terminating zero byte, which is what readCString stops at.
    return writeBytes(out, text.c_str(), text.size() + 1);
}

bool readInt32(FILE* in, int32_t& value) {
    unsigned char b[4];
    if (std::fread(b, 1, sizeof b, in) != sizeof b) return false;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
    value = static_cast<int32_t>(v);
    return true;
}

bool readInt64(FILE* in, int64_t& value) {
    unsigned char b[8];
    if (std::fread(b, 1, sizeof b, in) != sizeof b) return false;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    value = static_cast<int64_t>(v);
    return true;
}

bool readCString(FILE* in, std::string& text) {
    text.clear();
    for (;;) {
        // getc_unlocked skips the stream's lock, so no other thread may use the stream during the
        // call. Input that ends before the zero byte counts as a failure, even if some text was
        // read.
        const int c = getc_unlocked(in);
        if (c == EOF) return false;
        if (c == 0) return true;
        text.push_back(static_cast<char>(c));
    }
}

// Why a read or write on the stream stopped.
const char* streamFailure(FILE* stream) {
    // A stream error may leave errno at 0, in which case EIO stands in so that the message does
    // not report success. When neither flag is set the bytes were read but their values were
    // refused.
    if (std::ferror(stream)) return std::strerror(errno ? errno : EIO);
    if (std::feof(stream)) return "file truncated";
    return "file corrupted";
}

bool startsWithDict(const std::string& key) {
    return key.compare(0, 5, "DICT:") == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// LinearChrIndex

LinearChrIndex::LinearChrIndex(const std::string& name, int32_t binWidth)
    : ChrIndex(name), binWidth(binWidth) {}

// Returns one chunk that runs from the bin of the earliest record that could overlap to the end of
// the contig. The query's end is not used, so the reader has to stop by itself once records start
// beyond it. With bins of 8000, a longest record of 5000 and a start of 20000, the search begins
// at 15000, which is bin 1.
bool LinearChrIndex::query(uint32_t start, uint32_t, std::vector<BamIndexChunk>& chunks) {
    if (bins.empty()) return false;
    // A record starting up to longestFeature before start may still reach it.
    const int64_t from = std::max<int64_t>(0, int64_t(start) - longestFeature);
    const int64_t b = from / binWidth - firstBin;
    if (b >= int64_t(bins.size())) return false;
    // A query before the first stored bin gives a negative b and starts at the first entry. The
    // last entry is the closing offset from finish, so a b that lands on it yields an empty range
    // and false.
    const int64_t first = bins[size_t(std::max<int64_t>(b, 0))];
    const int64_t last = bins.back();
    if (first >= last) return false;
    chunks.push_back({uint64_t(first), uint64_t(last)});
    return true;
}

void LinearChrIndex::finish() {
    // The closing entry marks where the last bin's records stop. Call this once, after the last
    // add: without it query would take the last bin's start for the end and miss that bin's
    // records.
    bins.push_back(end);
}

void LinearChrIndex::add(uint32_t start, uint32_t stop, int64_t offset) {
    // Records have to arrive in order of start, since an entry is the offset of the first record
    // in its bin and is not revisited.
    PLX_ASSERT(start >= pos);
    const int64_t length = stop > start ? int64_t(stop - start) : 0;
    longestFeature =
        int32_t(std::min<int64_t>(INT32_MAX, std::max<int64_t>(longestFeature, length)));
    const int32_t bin = int32_t(start / uint32_t(binWidth));
    // end still holds the offset where the previous record stopped, which is where this one
    // begins, so it has to be used before it is overwritten below. With bins of 8000, records at
    // 1000 and 30000 create bin 0 and then bins 1 to 3, which all point at the second record.
    if (bins.empty()) {
        firstBin = bin;
        bins.push_back(end);
    } else if (bin - firstBin + 1 > int64_t(bins.size())) {
        // Bins without a record start at the next record.
        bins.resize(size_t(bin - firstBin + 1), end);
    }
    end = offset;
    pos = start;
    ++count;
}

// Appends the index of a later shard, which must be finished, as the - 1 below leaves out its
// closing entry. A bin that both indexes have keeps this index's entry, because its records come
// first in the file.
void LinearChrIndex::add(const ContigIndex& ci, const BlockMap& map) {
    const auto& shard = dynamic_cast<const LinearChrIndex&>(ci);
    if (count == 0)
        binWidth = shard.binWidth;
    else
        PLX_ASSERT(binWidth == shard.binWidth);
    OffsetRebaser rebase(map, shard.begin, end);
    count += shard.count;
    longestFeature = std::max(longestFeature, shard.longestFeature);
    // Bins this index lacks take the shard's entries; the shard's closing
    // end entry is left for finish().
    const int64_t i0 = int64_t(bins.size()) + firstBin;
    // i0 and i1 are absolute bin numbers. If this index covers bins 0 to 2 and the shard has
    // firstBin 2 and four entries, i0 is 3 and i1 is 5, so bins 3 and 4 are taken from shard
    // entries 1 and 2.
    const int64_t i1 = int64_t(shard.bins.size()) + shard.firstBin - 1;
    if (i0 < i1) {
        bins.resize(size_t(i1 - firstBin));
        for (int64_t k = i0; k < i1; ++k) {
            // Bins in a gap before the shard's first bin point at the shard's first record.
            const size_t from = k < shard.firstBin ? 0 : size_t(k - shard.firstBin);
            bins[size_t(k - firstBin)] = rebase(shard.bins[from]);
        }
    }
    end = rebase(shard.end);
}

void LinearChrIndex::trimFront(int n, int64_t offset) {
    count -= n;
    // Bins are not removed, because an entry's index is its position on the contig; those that
    // pointed into the dropped head now point at the first byte kept. With offset 400, the entries
    // 100, 250, 400, 900 become 400, 400, 400, 900. Entries do not decrease, so the loop can stop
    // early.
    for (int64_t& entry : bins) {
        if (entry >= offset) break;
        entry = offset;
    }
    begin = offset;
}

// Widens bins by a whole factor when even the fullest one is small. The factor is threshold times
// the mean bytes per record, divided by the bytes of the largest bin: with threshold 100, 1000
// records in 1000000 bytes and a largest bin of 20000 bytes it is 5, so a width of 8000 becomes
// 40000. The closing entry must already be there, since the last bin's size is measured against
// it.
void LinearChrIndex::compact(double threshold) {
    if (bins.size() < 2 || binWidth == 128000) return;
    int64_t largest = 0;
    for (size_t i = 1; i < bins.size(); ++i) largest = std::max(largest, bins[i] - bins[i - 1]);
    if (largest <= 0 || count <= 0) return;
    double factor = std::floor(threshold * double(bins.back() - bins.front()) /
                               (double(largest) * double(count)));
    // The widened bins must still have an int32 width.
    factor = std::min(factor, std::floor(double(INT32_MAX) / binWidth));
    // A threshold of 0 gives a factor of 0 and leaves the bins as they are.
    if (!(factor > 1)) return;
    const int64_t f = int64_t(factor);
    // The old bins are counted from position 0, not from firstBin, so that wide bins start at
    // multiples of the new width. With firstBin 3, nine entries and a factor of 5 there are 11 old
    // bins and 3 wide ones, taken from entries 0, 2 and 7, and then the closing entry.
    const int64_t total = int64_t(bins.size()) - 1 + firstBin;
    const int64_t n = (total + f - 1) / f;
    std::vector<int64_t> wide(size_t(n) + 1);
    for (int64_t j = 0; j < n; ++j)
        wide[size_t(j)] = bins[size_t(std::max<int64_t>(0, j * f - firstBin))];
    wide[size_t(n)] = bins.back();
    bins = std::move(wide);
    binWidth = int32_t(binWidth * f);
    // The bins before the old first bin are now spelled out in the list.
    firstBin = 0;
}

bool LinearChrIndex::save(FILE* out) const {
    // An unfinished index is saved as if finish() had closed it.
    const size_t entries = bins.empty() ? 1 : bins.size();
    // The file has no field for firstBin, so the bins before it are written out as repeats of the
    // first entry. With firstBin 2 and three entries the count is 4 and five offsets follow: the
    // first entry three times, then the other two.
    const int32_t binCount = int32_t(entries - 1) + (bins.empty() ? 0 : firstBin);
    if (!writeCString(out, name) || !writeInt32(out, binWidth) || !writeInt32(out, binCount) ||
        !writeInt32(out, longestFeature) || !writeInt32(out, 0) || !writeInt32(out, count))
        return false;
    for (int32_t j = 0; j <= binCount; ++j) {
        const int64_t entry = bins.empty() ? end : bins[size_t(std::max(0, j - firstBin))];
        if (!writeInt64(out, entry)) return false;
    }
    return true;
}

bool LinearChrIndex::load(FILE* in) {
    int32_t binCount = 0, reserved = 0;
    if (!readCString(in, name) || !readInt32(in, binWidth) || !readInt32(in, binCount) ||
        !readInt32(in, longestFeature) || !readInt32(in, reserved) || !readInt32(in, count))
        return false;
    // query divides by the width, so a width of zero or less is refused here.
    if (binWidth <= 0 || binCount < 0 || longestFeature < 0) return false;
    // Grown as the offsets arrive, so that a corrupt count cannot claim more
    // memory than the file holds.
    bins.clear();
    const size_t wanted = size_t(binCount) + 1;
    while (bins.size() < wanted) {
        const size_t at = bins.size();
        bins.resize(std::min(wanted, at + (size_t(1) << 16)));
        for (size_t i = at; i < bins.size(); ++i)
            if (!readInt64(in, bins[i])) return false;
    }
    // The file lists bins from position 0, so nothing is skipped at the front.
    firstBin = 0;
    begin = bins.front();
    end = bins.back();
    return true;
}

// ---------------------------------------------------------------------------
// IntervalTreeChrIndex

namespace {

namespace bi = boost::intrusive;

// Joins an interval with the links of the tree in one object. The tree does not own its nodes:
// insert allocates them, and whatever removes one has to delete it.
struct IntervalNode : IntervalTreeChrIndex::Interval, bi::avl_set_base_hook<> {
    explicit IntervalNode(const IntervalTreeChrIndex::Interval& interval) : Interval(interval) {}
};

// Start decides the order, which lets collect stop early. The offsets come last, so intervals with
// the same start and end are kept in file order.
struct IntervalOrder {
    bool operator()(const IntervalNode& a, const IntervalNode& b) const {
        return std::tie(a.start, a.end, a.beginOffset, a.endOffset) <
               std::tie(b.start, b.end, b.beginOffset, b.endOffset);
    }
};

using IntervalAvlTree =
    bi::avltree<IntervalNode, bi::compare<IntervalOrder>, bi::constant_time_size<true>>;
using NodeTraits = IntervalAvlTree::node_traits;
using NodePtr = NodeTraits::node_ptr;
using ValueTraits = IntervalAvlTree::value_traits;

IntervalNode* valueOf(NodePtr node) {
    return ValueTraits::to_value_ptr(node);
}

// Works from the leaves up: a node's value is the largest end among itself and both subtrees. The
// 0 for an absent child cannot win over a real end. The recursion goes no deeper than the height
// of the balanced tree.
uint32_t fixMaxEnd(NodePtr node) {
    if (!node) return 0;
    IntervalNode* value = valueOf(node);
    value->maxEnd = std::max({value->end, fixMaxEnd(NodeTraits::get_left(node)),
                              fixMaxEnd(NodeTraits::get_right(node))});
    return value->maxEnd;
}

// In-order from node; false once a node starts at or beyond end.
bool collect(NodePtr node, uint32_t start, uint32_t end, bool prune,
             std::vector<BamIndexChunk>& chunks) {
    if (!node) return true;
    const IntervalNode* value = valueOf(node);
    // No interval below this node reaches past start, so the subtree is skipped. The result is
    // still true, because nodes further right may overlap.
    if (prune && value->maxEnd <= start) return true;
    if (!collect(NodeTraits::get_left(node), start, end, prune, chunks)) return false;
    // Nodes are visited by rising start, so the remaining ones start at or beyond end too, and
    // false ends the whole walk.
    if (value->start >= end) return false;
    if (value->end > start && value->beginOffset < value->endOffset)
        chunks.push_back({uint64_t(value->beginOffset), uint64_t(value->endOffset)});
    return collect(NodeTraits::get_right(node), start, end, prune, chunks);
}

}  // namespace

struct IntervalTreeChrIndex::Tree {
    // Clearing an intrusive tree only unlinks its nodes, so each one is deleted explicitly.
    ~Tree() { nodes.clear_and_dispose(std::default_delete<IntervalNode>()); }

    IntervalAvlTree nodes;
    // Subtree ends hold only after updateMaxEnd; inserts and removals
    // rotate nodes, so until then queries walk without pruning.
    bool maxEndValid = true;
};

IntervalTreeChrIndex::IntervalTreeChrIndex(const std::string& name)
    : ChrIndex(name), tree_(std::make_unique<Tree>()) {}

// Defined where Tree is a complete type, which unique_ptr needs in order to delete it.
IntervalTreeChrIndex::~IntervalTreeChrIndex() = default;

void IntervalTreeChrIndex::insert(const Interval& interval) {
    auto node = std::make_unique<IntervalNode>(interval);
    node->maxEnd = node->end;
    // Intervals with equal keys are both kept. The tree takes over the node from the unique_ptr,
    // and from here on it is freed only through a disposer.
    tree_->nodes.insert_equal(*node.release());
    tree_->maxEndValid = false;
}

size_t IntervalTreeChrIndex::size() const {
    return tree_->nodes.size();
}

std::vector<IntervalTreeChrIndex::Interval> IntervalTreeChrIndex::intervals() const {
    std::vector<Interval> out;
    out.reserve(tree_->nodes.size());
    for (const IntervalNode& node : tree_->nodes) out.push_back(node);
    return out;
}

void IntervalTreeChrIndex::updateMaxEnd() {
    // The parent link of the header node is the root, and it is null for an empty tree.
    fixMaxEnd(NodeTraits::get_parent(tree_->nodes.header_ptr()));
    tree_->maxEndValid = true;
}

bool IntervalTreeChrIndex::query(uint32_t start, uint32_t end, std::vector<BamIndexChunk>& chunks) {
    const size_t before = chunks.size();
    collect(NodeTraits::get_parent(tree_->nodes.header_ptr()), start, end, tree_->maxEndValid,
            chunks);
    // The result tells whether this query found anything, not whether chunks is empty, since the
    // caller may pass a list that already has entries.
    if (chunks.size() == before) return false;
    mergeChunks(chunks, 0);
    return true;
}

void IntervalTreeChrIndex::init(int64_t offset) {
    begin = end = offset;
    open.beginOffset = open.endOffset = offset;
    open.count = 0;
}

// Moves the open interval into the tree and starts an empty one at its end. A second call in a row
// changes nothing, so add can call it too.
void IntervalTreeChrIndex::finish() {
    // An interval without records has an empty byte range: nothing to keep.
    if (open.count > 0) insert(open);
    open.count = 0;
    open.beginOffset = open.endOffset;
}

void IntervalTreeChrIndex::add(uint32_t start, uint32_t stop, int64_t offset) {
    PLX_ASSERT(start >= pos);
    // The file stores an interval's byte size as int32.
    if (open.count > 0 && offset - open.beginOffset > INT32_MAX) finish();
    if (open.count == 0) {
        open.start = start;
        open.end = stop;
        // The new interval begins where the previous record stopped, because offset is the end of
        // the record being added.
        open.beginOffset = end;
    } else {
        // A long record earlier in the interval may reach further than the
        // last one.
        open.end = std::max(open.end, stop);
    }
    open.endOffset = offset;
    end = offset;
    pos = start;
    ++count;
    if (++open.count >= kRecordsPerInterval) finish();
}

void IntervalTreeChrIndex::add(const ContigIndex& ci, const BlockMap& map) {
    const auto& shard = dynamic_cast<const IntervalTreeChrIndex&>(ci);
    OffsetRebaser rebase(map, shard.begin, end);
    // Records added here directly stay ahead of the appended ones.
    finish();
    auto append = [&](const Interval& interval) {
        open = interval;
        open.beginOffset = rebase(interval.beginOffset);
        open.endOffset = rebase(interval.endOffset);
        insert(open);
    };
    for (const IntervalNode& node : shard.tree_->nodes) append(node);
    // The shard is const and cannot be finished here, so its open interval is appended as if it
    // had been closed.
    if (shard.open.count > 0) append(shard.open);
    count += shard.count;
    end = rebase(shard.end);
    open.count = 0;
    // Later records start a fresh interval at the end of the appended shard.
    open.beginOffset = open.endOffset = end;
}

// Deletes the intervals that lie wholly before offset and shortens the one that spans it. A
// shortened interval keeps its start and end positions, so it may claim more of the contig than
// its remaining records cover, but it still includes them all.
void IntervalTreeChrIndex::trimFront(int n, int64_t offset) {
    count -= n;
    IntervalAvlTree& nodes = tree_->nodes;
    for (auto it = nodes.begin(); it != nodes.end();) {
        if (it->endOffset <= offset) {
            it = nodes.erase_and_dispose(it, std::default_delete<IntervalNode>());
            // Erasing rebalances the tree, so the stored subtree ends can no longer be used for
            // pruning.
            tree_->maxEndValid = false;
            continue;
        }
        if (it->beginOffset >= offset) break;
        it->beginOffset = offset;
        ++it;
    }
    // The open interval is not in the tree and gets the same treatment separately.
    if (open.endOffset <= offset) {
        open.count = 0;
        open.beginOffset = open.endOffset = offset;
    } else if (open.beginOffset < offset) {
        open.beginOffset = offset;
    }
    begin = offset;
}

// Writes only the intervals in the tree, so finish has to have moved the open one there. Positions
// become 1-based and inclusive: [999, 2500) is stored as 1000 and 2500.
bool IntervalTreeChrIndex::save(FILE* out) const {
    if (!writeCString(out, name) || !writeInt32(out, int32_t(tree_->nodes.size()))) return false;
    for (const IntervalNode& node : tree_->nodes) {
        const int64_t bytes = node.endOffset - node.beginOffset;
        if (bytes < 0 || bytes > INT32_MAX) return false;
        if (!writeInt32(out, int32_t(node.start + 1)) || !writeInt32(out, int32_t(node.end)) ||
            !writeInt64(out, node.beginOffset) || !writeInt32(out, int32_t(bytes)))
            return false;
    }
    return true;
}

bool IntervalTreeChrIndex::load(FILE* in) {
    int32_t n = 0;
    if (!readCString(in, name) || !readInt32(in, n) || n < 0) return false;
    tree_->nodes.clear_and_dispose(std::default_delete<IntervalNode>());
    begin = INT64_MAX;
    end = 0;
    for (int32_t k = 0; k < n; ++k) {
        int32_t start1 = 0, stop = 0, bytes = 0;
        int64_t from = 0;
        if (!readInt32(in, start1) || !readInt32(in, stop) || !readInt64(in, from) ||
            !readInt32(in, bytes) || bytes < 0)
            return false;
        Interval interval;
        interval.start = uint32_t(start1) - 1;
        interval.end = uint32_t(stop);
        interval.beginOffset = from;
        interval.endOffset = from + bytes;
        insert(interval);
        begin = std::min(begin, interval.beginOffset);
        end = std::max(end, interval.endOffset);
    }
    // The file holds no record counts per interval, so after a load count is the number of
    // intervals.
    count = n;
    // The inserts above switched pruning off; filling in the subtree ends switches it on again for
    // queries.
    updateMaxEnd();
    return true;
}

// ---------------------------------------------------------------------------
// LinearIndex

int32_t LinearIndex::defaultType() {
    // The setting is read on the first call and the result is kept, so later changes to it have no
    // effect. A missing, unreadable or unknown value gives the linear type.
    static const int32_t type = [] {
        const char* text = settingValue(Setting::kVCFIndexType);
        int32_t value = 0;
        if (text && parseInt(text, &value) == 0 && (value == kLinear || value == kIntervalTree))
            return value;
        return kLinear;
    }();
    return type;
}

// The coarse width is the one that compact leaves alone, and keepAll sets the threshold to 0,
// which also stops bins from being widened.
LinearIndex::LinearIndex(const GenomeIndex::Param& param)
    : GenomeIndex(param),
      binWidth(param.coarse ? 128000 : 8000),
      threshold(param.keepAll ? 0 : 100) {
    header.type = defaultType();
}

LinearIndex::~LinearIndex() = default;

std::unique_ptr<GenomeIndex> LinearIndex::cloneEmpty() const {
    auto copy = std::make_unique<LinearIndex>(GenomeIndex::Param{});
    copy->setContigs(contigs);
    copy->header = header;
    copy->threshold = threshold;
    copy->binWidth = binWidth;
    // Contig indexes may have another width than this object, since load takes it from the file.
    // The copy uses the first one found, because LinearChrIndex::add insists on equal widths once
    // an index has records.
    if (header.type == kLinear) {
        for (const auto& [name, ci] : indices) {
            if (const auto* linear = dynamic_cast<const LinearChrIndex*>(ci.get())) {
                copy->binWidth = linear->binWidth;
                break;
            }
        }
    }
    return copy;
}

std::unique_ptr<GenomeIndex::ContigIndex> LinearIndex::newContigIndex(const char* name) const {
    const std::string contig = name ? name : "";
    if (header.type == kIntervalTree) return std::make_unique<IntervalTreeChrIndex>(contig);
    return std::make_unique<LinearChrIndex>(contig, binWidth);
}

// Takes size and time from writtenPath but records dataPath, so the index can be written before
// the data file gets its final name. Contig indexes are compacted in place, which means that
// saving changes them.
bool LinearIndex::saveAs(const char* dataPath, const char* writtenPath, const char* indexPath) {
    // A rename keeps the size and the modification time.
    struct stat st;
    if (::stat(writtenPath, &st) != 0) {
        std::perror(writtenPath);
        return false;
    }
    header.path = dataPath;
    header.fileSize = st.st_size;
    header.modTime = int64_t(st.st_mtime) * 1000;
    header.flags = 0;
    header.version = kVersion;

    auto& props = header.properties;
    // Contig entries are rebuilt from contigs, so old ones are removed first; otherwise a second
    // save or a loaded header would list them twice.
    props.erase(std::remove_if(props.begin(), props.end(),
                               [](const auto& p) { return startsWithDict(p.first); }),
                props.end());
    for (const Contig& contig : contigs)
        props.emplace_back("DICT:" + contig.name, std::to_string(contig.length));

    std::vector<const ChrIndex*> blocks;
    for (const Contig& contig : contigs) {
        auto it = indices.find(contig.name);
        // A contig from the dictionary may have no index at all, and then gets no block.
        if (it == indices.end() || !it->second) continue;
        auto* ci = dynamic_cast<ChrIndex*>(it->second.get());
        // A contig index of another kind cannot be written here.
        PLX_ASSERT(ci);
        ci->compact(threshold);
        blocks.push_back(ci);
    }

    const std::string idxPath = indexPath;
    FILE* out = fopenForWriting(idxPath, "wb");
    if (!out) {
        std::fprintf(stderr, "Failed to create index file %s: %s\n", idxPath.c_str(),
                     std::strerror(errno));
        return false;
    }
    // A half-written index must not be found beside the data later.
    auto fail = [&](const char* fmt) {
        // The reason is taken from the stream, so it has to be printed before the stream is
        // closed.
        std::fprintf(stderr, fmt, idxPath.c_str(), streamFailure(out));
        std::fclose(out);
        std::remove(idxPath.c_str());
        return false;
    };

    bool ok = writeInt32(out, header.magic) && writeInt32(out, header.type) &&
              writeInt32(out, header.version) && writeCString(out, header.path) &&
              writeInt64(out, header.fileSize) && writeInt64(out, header.modTime) &&
              writeCString(out, header.checksum) && writeInt32(out, header.flags) &&
              writeInt32(out, int32_t(props.size()));
    for (size_t i = 0; ok && i < props.size(); ++i)
        ok = writeCString(out, props[i].first) && writeCString(out, props[i].second);
    if (!ok) return fail("Failed to save header to index file %s: %s\n");

    ok = writeInt32(out, int32_t(blocks.size()));
    for (size_t i = 0; ok && i < blocks.size(); ++i) ok = blocks[i]->save(out);
    if (!ok) return fail("Failed to save indices to index file %s: %s\n");

    // Buffered bytes may only reach the disk here, so a full disk can show up as a failed close.
    // The stream is gone by then, and errno gives the reason.
    if (std::fclose(out) != 0) {
        PLX_PRINT_ERROR("Failed to close file %s: %s\n", idxPath.c_str(), std::strerror(errno));
        std::remove(idxPath.c_str());
        return false;
    }
    return true;
}

bool LinearIndex::load(const char* dataPath) {
    const std::string idxPath = std::string(dataPath) + ".idx";
    // Read whole through the opener, so that a remote index is read like a
    // local one; the parsers below take a stream.
    std::unique_ptr<IOHandle> io = openIOHandle(idxPath.c_str(), "r");
    if (!io) {
        std::fprintf(stderr, "Failed to open index file %s: %s\n", idxPath.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::string bytes;
    char piece[65536];
    ssize_t got;
    while ((got = io->read(piece, sizeof piece)) > 0) bytes.append(piece, size_t(got));
    if (got < 0) {
        std::fprintf(stderr, "Failed to read index file %s: %s\n", idxPath.c_str(), io->strerror());
        return false;
    }
    io.reset();
    if (bytes.empty()) {
        std::fprintf(stderr, "Failed to load header from index file %s: %s\n", idxPath.c_str(),
                     "file truncated");
        return false;
    }
    FILE* in = fmemopen(bytes.data(), bytes.size(), "rb");
    if (!in) {
        std::fprintf(stderr, "Failed to read index file %s: %s\n", idxPath.c_str(),
                     std::strerror(errno));
        return false;
    }
    // The stream reads straight from bytes, which is declared earlier and so outlives it.
    std::unique_ptr<FILE, int (*)(FILE*)> closer(in, std::fclose);

    Header h;
    if (!readInt32(in, h.magic)) {
        std::fprintf(stderr, "Failed to load header from index file %s: %s\n", idxPath.c_str(),
                     streamFailure(in));
        return false;
    }
    if (h.magic != kMagic) {
        std::fprintf(stderr, "File %s is not an index file\n", idxPath.c_str());
        return false;
    }
    bool ok = readInt32(in, h.type) && readInt32(in, h.version) && readCString(in, h.path) &&
              readInt64(in, h.fileSize) && readInt64(in, h.modTime) &&
              readCString(in, h.checksum) && readInt32(in, h.flags);
    // Older headers can hold the contig dictionary as names with int32 lengths, announced by a
    // flag. It is turned into "DICT:" properties, so the code below deals with one form.
    if (ok && h.version < 3) {
        if (h.flags & kDictionaryFlag) {
            int32_t n = 0;
            ok = readInt32(in, n) && n >= 0;
            for (int32_t k = 0; ok && k < n; ++k) {
                std::string contig;
                int32_t length = 0;
                ok = readCString(in, contig) && readInt32(in, length);
                if (ok) h.properties.emplace_back("DICT:" + contig, std::to_string(length));
            }
            h.flags &= ~kDictionaryFlag;
            h.version = kVersion;
        }
    } else if (ok) {
        int32_t n = 0;
        ok = readInt32(in, n) && n >= 0;
        for (int32_t k = 0; ok && k < n; ++k) {
            std::string key, value;
            ok = readCString(in, key) && readCString(in, value);
            if (ok) h.properties.emplace_back(std::move(key), std::move(value));
        }
    }
    if (!ok) {
        std::fprintf(stderr, "Failed to load header from index file %s: %s\n", idxPath.c_str(),
                     streamFailure(in));
        return false;
    }
    if (h.type != kLinear && h.type != kIntervalTree) {
        std::fprintf(stderr, "File %s is not an index file\n", idxPath.c_str());
        return false;
    }

    // A remote object has a size but no local modification time.
    struct stat st {};
    const bool remote = isRemotePath(dataPath);
    int64_t dataSize = -1;
    if (remote) {
        dataSize = getFileSize(dataPath);
    } else if (::stat(dataPath, &st) == 0) {
        dataSize = int64_t(st.st_size);
    }
    if (dataSize < 0) {
        std::perror(dataPath);
        return false;
    }
    // A data file of another size makes the stored offsets meaningless, so the index is refused.
    if (dataSize != h.fileSize) {
        std::fprintf(stderr, "File size mismatch in index header %s\n", idxPath.c_str());
        return false;
    }
    if (!remote && h.modTime > int64_t(st.st_mtime) * 1000)
        std::fprintf(stderr, "Warning: outdated index file %s\n", idxPath.c_str());

    header = std::move(h);
    for (const auto& [key, value] : header.properties) {
        if (!startsWithDict(key)) continue;
        // The entry is made without an index, which loadIndices fills in if the file has a block
        // for that contig. "DICT:chr1" gives the name chr1.
        auto [it, inserted] = indices.try_emplace(key.substr(5));
        if (inserted)
            contigs.push_back(
                Contig{it->first, 0, Locus(std::strtoll(value.c_str(), nullptr, 10))});
    }
    return loadIndices(in, idxPath);
}

bool LinearIndex::loadIndices(FILE* in, const std::string& idxPath) {
    auto fail = [&] {
        std::fprintf(stderr, "%s: %s\n", idxPath.c_str(), streamFailure(in));
        return false;
    };
    int32_t n = 0;
    if (!readInt32(in, n) || n < 0) return fail();
    int64_t sum = 0;
    for (int32_t k = 0; k < n; ++k) {
        std::unique_ptr<ChrIndex> ci;
        if (header.type == kIntervalTree)
            ci = std::make_unique<IntervalTreeChrIndex>(std::string());
        else
            ci = std::make_unique<LinearChrIndex>(std::string(), binWidth);
        if (!ci->load(in)) return fail();
        auto [it, inserted] = indices.try_emplace(ci->name);
        // A contig that the dictionary lacks is added after the others with a length of 0.
        if (inserted) contigs.push_back(Contig{ci->name, 0, 0});
        // A contig named by two blocks: the file is corrupt.
        if (it->second) return fail();
        sum += ci->count;
        it->second = std::move(ci);
    }
    total = int32_t(sum);
    return true;
}

}  // namespace plx
