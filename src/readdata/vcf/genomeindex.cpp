/*
 * Keeps the contig table common to both index kinds, picks the kind for a path and shifts offsets
 * of appended shards. The contig list and the map by name are kept in step: a listed contig has a
 * map entry, which stays null until its index is added.
 */
#include "readdata/vcf/genomeindex.h"

#include <cstring>
#include <iterator>

#include "base/check.h"
#include "readdata/vcf/linearindex.h"
#include "readdata/vcf/tabix.h"

namespace plx {

GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* name) {
    if (!name) return nullptr;
    auto it = indices.find(name);
    return it == indices.end() ? nullptr : it->second.get();
}

// Nothing to release: the map keeps ownership of what getContigIndex lends.
void GenomeIndex::releaseContigIndex(ContigIndex*) {}

void GenomeIndex::setContigs(const std::vector<Contig>& list) {
    contigs = list;
    // Leaves an existing entry and its index untouched.
    for (const Contig& contig : list) indices.try_emplace(contig.name);
}

void GenomeIndex::addContigIndex(std::unique_ptr<ContigIndex> ci) {
    PLX_ASSERT(ci);
    auto [it, inserted] = indices.try_emplace(ci->name);
    if (inserted) contigs.push_back(Contig{ci->name, 0, 0});
    // Two indexes for one contig would lose the first one's records.
    PLX_ASSERT(!it->second);
    // Must come before the move, which leaves ci null.
    total += ci->count;
    it->second = std::move(ci);
}

std::unique_ptr<GenomeIndex> createGenomeIndex(const char* path, const GenomeIndex::Param& param) {
    const std::string data(path);
    if (pathExists((data + ".idx").c_str())) return std::make_unique<LinearIndex>(param);
    if (pathExists((data + ".tbi").c_str())) return std::make_unique<Tabix>(param);
    // Only the last path component counts, so "a.gz/b" gets a LinearIndex.
    const size_t slash = data.rfind('/');
    const std::string base = slash == std::string::npos ? data : data.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && base.compare(dot + 1, std::string::npos, "gz") == 0)
        return std::make_unique<Tabix>(param);
    return std::make_unique<LinearIndex>(param);
}

OffsetRebaser::OffsetRebaser(const BlockMap& map, int64_t shardBegin, int64_t receiverEnd)
    : map_(map) {
    if (map.empty()) {
        delta_ = receiverEnd - shardBegin;
        low_ = INT64_MIN;
        high_ = INT64_MAX;
    }
}

// With map {100: 1000, 200: 1500}, offset 150 takes key 100 and shift 900, giving 1050; the
// segment [100, 200) is then reused until an offset leaves it.
int64_t OffsetRebaser::operator()(int64_t offset) {
    if (offset >= low_ && offset < high_) return offset + delta_;
    // The greatest key not above the offset; an offset below every key (the
    // copy starts at the first key, so none should come) uses the first.
    auto next = map_.upper_bound(offset);
    auto at = next == map_.begin() ? next : std::prev(next);
    delta_ = at->second - at->first;
    low_ = next == map_.begin() ? INT64_MIN : at->first;
    high_ = next == map_.end() ? INT64_MAX : next->first;
    return offset + delta_;
}

}  // namespace plx
