/*
 * Seeks one iterator per input to the selected contig, merges their records through a heap and
 * keeps the filtered reads in a list that the cache owns. Control runs from setContig to advance,
 * which calls fill, mergeInputs and loadRead in turn; getReads then hands out pointers into the
 * window. Input indices line up across the handles, fetch states and per-input group caches. Reads
 * and list nodes that leave the window go to spare pools, which loadRead draws on before it
 * allocates.
 */
#include "readdata/reads/readcache.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <tuple>
#include <typeinfo>

#include "base/errorformat.h"
#include "base/settings.h"
#include "readdata/io/iohandle.h"

namespace plx {

namespace {

// Operator tuning, read once at start-up: a set but empty or non-numeric
// value gives 0.
uint32_t envSetting(Setting setting, uint32_t fallback) {
    const char* value = settingValue(setting);
    // Parsing stops at the first non-digit, so "8k" gives 8, and a negative number wraps to a
    // large unsigned one.
    return value ? uint32_t(std::strtol(value, nullptr, 10)) : fallback;
}

// Fills end at least this far past the filled end.
const uint32_t MIN_FILL_SIZE = envSetting(Setting::kMinFillSize, 0);
// Gaps shorter than this are read through sequentially instead of seeking.
const uint32_t MIN_SKIP_DIST = envSetting(Setting::kMinSkipDist, 8192);

}  // namespace

// The header has to be built first: the QualTransform binds to it, and initFetchStates takes the
// list of inputs from it.
ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs)
    : ownHeader_(std::make_unique<MergedBamHeader>()) {
    ownHeader_->build(inputs, true);
    mergedHeader = ownHeader_.get();
    isClone_ = false;
    ownTransform_ = std::make_unique<QualTransform>(mergedHeader);
    qualTransform = ownTransform_.get();
    filterChain_.push_back(qualTransform);
    initFetchStates();
}

// Has no fetch states yet; clone calls initFetchStates once the handles are in place.
ReadCache::ReadCache() : isClone_(true) {}

ReadCache::~ReadCache() {
    // Runs before the spares are deleted, because it moves window reads into that pool, and before
    // the handles go, because it updates their counters.
    clear();
    for (BAMRead* read : spareReads_) delete read;
    // Fetch states read through the handles, so they go first.
    fetchStates_.clear();
    ownHandles_.clear();
}

// ownHandles_ must be filled in the header's input order, since both branches take the same index.
BAMHandle* ReadCache::inputHandle(size_t input) const {
    return isClone_ ? ownHandles_[input].get() : mergedHeader->inputs[input];
}

void ReadCache::initFetchStates() {
    curContig_ = -1;
    loadedReadCount = 0;
    fetchStates_.clear();
    lastGroups_.assign(mergedHeader ? mergedHeader->inputs.size() : 0, LastGroup{});
    if (!mergedHeader) return;
    for (size_t i = 0; i < mergedHeader->inputs.size(); ++i) {
        fetchStates_.push_back(
            std::shared_ptr<BAMHandle::FetchState>(inputHandle(i)->newFetchState()));
    }
}

// The copy holds plain pointers to the header and filters, so the owner of each must outlive it.
// Window, spare pools and derived flag filters start empty.
std::unique_ptr<ReadCache> ReadCache::clone(FAHandle* reference) {
    auto copy = std::make_unique<ReadCache>();
    copy->isClone_ = true;
    copy->mergedHeader = mergedHeader;
    copy->qualTransform = qualTransform;
    copy->filterChain_ = filterChain_;
    copy->pastEndContigs_ = pastEndContigs_;
    if (mergedHeader) {
        for (BAMHandle* input : mergedHeader->inputs) {
            std::unique_ptr<BAMHandle> handle = input->clone();
            // Only CRAM decoding needs the walker's own reference.
            if (reference && !handle->isBAM()) handle->setReference(reference);
            copy->ownHandles_.push_back(std::move(handle));
        }
    }
    // Has to follow the loop above: in a clone inputHandle indexes ownHandles_.
    copy->initFetchStates();
    return copy;
}

void ReadCache::addFilters(const std::vector<ReadFilter*>& filters) {
    filterChain_.insert(filterChain_.end(), filters.begin(), filters.end());
    // The chain decides which groups need indel qualities.
    for (LastGroup& last : lastGroups_) {
        // A null group sends the next record of this input through the lookup again, where
        // needsIndelQuals runs over the longer chain.
        last.group = nullptr;
        last.known.clear();
    }
}

const Contig* ReadCache::setContig(const char* name) {
    const int32_t c = mergedHeader ? mergedHeader->getContigIndex(name) : -1;
    if (c < 0) {
        curContig_ = -1;
        clear();
        return nullptr;
    }
    if (c != curContig_) {
        clear();
        curContig_ = c;
    }
    return &mergedHeader->contigs[size_t(c)];
}

// Moves the window and loads only what lies past filledEnd_. With filledEnd_ 10000, a skip
// distance of 8192 and a fill size of 0, advance(12000, 13000) reads on from 10000, since 12000 <
// 18192, while advance(20000, 21000) starts at 20000.
void ReadCache::advance(Locus low, Locus high) {
    // Reads before windowStart_ may have been evicted, so a backward move cannot reuse the window.
    // Clearing zeroes filledEnd_, which makes the fill below start at low.
    if (low < windowStart_) clear();
    const Locus b = filledEnd_;
    // Set before the fill, because mergeInputs compares records with the new start to skip those
    // that end before it.
    windowStart_ = low;
    if (b >= high) return;
    const Locus to = std::max<Locus>(high, b + MIN_FILL_SIZE);
    const Locus from = (b != 0 && low < b + MIN_SKIP_DIST) ? b : low;
    fill(from, to, b);
    filledEnd_ = to;
}

void ReadCache::limitFetch(Locus end) {
    if (curContig_ < 0) return;
    for (size_t i = 0; i < fetchStates_.size(); ++i) {
        const int32_t fileTid = mergedHeader->fileTidOf[i][size_t(curContig_)];
        // Fetch states work in the file's own contig numbers and int positions, hence the
        // translated tid and the clamp.
        if (fileTid >= 0) fetchStates_[i]->limitFetch(fileTid, int(std::min<Locus>(end, INT32_MAX)));
    }
}

void ReadCache::fill(Locus from, Locus to, Locus minStart) {
    if (curContig_ < 0 || fetchStates_.empty()) return;
    // An input left at 0 may still hold a record from an earlier seek, such as one made by
    // firstReadPastEnd; the flag keeps it out of the merge.
    active_.assign(fetchStates_.size(), 0);
    for (size_t i = 0; i < fetchStates_.size(); ++i) {
        // An input that lacks the contig takes no part.
        const int32_t fileTid = mergedHeader->fileTidOf[i][size_t(curContig_)];
        if (fileTid < 0) continue;
        fetchStates_[i]->seek(fileTid, int(from), int(to), int(minStart));
        active_[i] = 1;
    }
    mergeInputs(-1, true, from);
}

// Returns the records consumed, including those skipped as ending before the window, so the count
// can exceed the number of reads added.
int64_t ReadCache::mergeInputs(int64_t limit, bool checkWindow, Locus from) {
    Locus p = from;
    int64_t taken = 0;
    // Takes the current record of input i, then moves its iterator on.
    auto take = [&](int i) {
        BAMHandle::FetchState& state = *fetchStates_[size_t(i)];
        const BamRecord* rec = state.record;
        bool load = true;
        // Matters when a gap is read through. With the window at 12000 and from at 10000, a record
        // covering 10500 to 10650 is skipped, and one covering 11950 to 12100 is loaded and sets p
        // to 11950. Once a loaded record starts at 12000 or later the test stops, since later
        // records in sorted order start no earlier.
        if (checkWindow && p < windowStart_) {
            const Locus end = Locus(rec->n_cigar ? bam_cigar_ref_end(rec) : rec->pos + 1);
            if (end <= windowStart_) {
                ++inputHandle(size_t(i))->counters.skipped;
                load = false;
            } else {
                p = std::max(p, Locus(rec->pos));
            }
        }
        if (load) loadRead(rec, i);
        ++taken;
        // Comes after the load, because rec points at the iterator's current record.
        state.advance();
    };

    if (fetchStates_.size() == 1) {
        if (!active_[0]) return 0;
        while (fetchStates_[0]->record && (limit < 0 || taken < limit)) take(0);
        return taken;
    }
    // Later records sink: the heap's top is the record that comes first,
    // the lower input first between equal records.
    auto after = [this](int a, int b) {
        const int c = bam_record_compare(fetchStates_[size_t(a)]->record,
                                         fetchStates_[size_t(b)]->record, true, 0);
        return c != 0 ? c > 0 : a > b;
    };
    heap_.clear();
    for (size_t i = 0; i < fetchStates_.size(); ++i) {
        if (active_[i] && fetchStates_[i]->record) heap_.push_back(int(i));
    }
    std::make_heap(heap_.begin(), heap_.end(), after);
    while (!heap_.empty() && (limit < 0 || taken < limit)) {
        // The input leaves the heap before its record changes: the comparator reads the records
        // through the fetch states, so advancing an input still inside would break the heap order.
        std::pop_heap(heap_.begin(), heap_.end(), after);
        const int i = heap_.back();
        heap_.pop_back();
        take(i);
        // An exhausted input stays out, as the comparator needs a record for each index in the
        // heap.
        if (fetchStates_[size_t(i)]->record) {
            heap_.push_back(i);
            std::push_heap(heap_.begin(), heap_.end(), after);
        }
    }
    return taken;
}

void ReadCache::loadRead(const BamRecord* record, int input) {
    // Records come in runs of one read group: look the group up only when
    // the RG text changes.
    LastGroup& last = lastGroups_[size_t(input)];
    const char* id = bam_aux_to_string(bam_aux_find(record, "RG"));
    if (!id || !last.group || last.id != id) {
        const auto known = id ? last.known.find(id) : last.known.end();
        if (known != last.known.end()) {
            std::tie(last.group, last.indelQuals) = known->second;
        } else {
            last.group = mergedHeader->readGroupOf(record, input);
            last.indelQuals = needsIndelQuals(last.group);
            if (id) {
                const auto& ids = mergedHeader->readGroupIds[size_t(input)];
                // The map stores only the pointer, so the key must be the header's text; id points
                // into the current record and would not last.
                const auto key = ids.find(id);
                if (key != ids.end())
                    last.known.emplace(key->first.c_str(), std::pair(last.group, last.indelQuals));
            }
        }
        if (id) last.id = id;
    }
    ReadGroupInfo* readGroup = last.group;
    const bool indelQuals = last.indelQuals;
    Read* read;
    if (spareReads_.empty()) {
        read = new BAMRead(record, readGroup, indelQuals, input);
    } else {
        BAMRead* spare = spareReads_.back();
        spareReads_.pop_back();
        try {
            spare->reset(record, readGroup, indelQuals, input);
        } catch (...) {
            // The spare has already left the pool and nothing else owns it, so it is freed here
            // before the error goes on.
            delete spare;
            throw;
        }
        read = spare;
    }
    if (curContig_ >= 0) {
        // Into merged contig numbers.
        const int32_t t = read->tid;
        int32_t m = read->mateTid;
        const int32_t c = curContig_;
        if (m == t) {
            if (t < 0) read->flag &= uint16_t(~kBAMFlagMateUnmapped);
            m = c;
        } else {
            // Contig numbers can differ between file and merged header, so a mate elsewhere is
            // translated by name. The case above needs no lookup, as the mate shares the read's
            // contig.
            const std::vector<std::string>& names = mergedHeader->fileContigNames[size_t(input)];
            const int32_t d = (m >= 0 && size_t(m) < names.size())
                                  ? mergedHeader->getContigIndex(names[size_t(m)].c_str())
                                  : -1;
            if (d >= 0) {
                m = d;
            } else if (m >= 0) {
                // Copied for the message, because release may delete the read.
                const std::string name = read->name;
                const int32_t pos = read->pos;
                release(read);
                PLX_THROW(std::runtime_error,
                          "Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam "
                          "file %s\n",
                          name.c_str(), mergedHeader->contigs[size_t(c)].name.c_str(), pos + 1, m,
                          mergedHeader->inputs[size_t(input)]->path.c_str());
            } else if (m != -1) {
                // Reached for mate numbers below -1, such as -2; a plain -1 passes through with
                // its flag untouched.
                read->flag |= kBAMFlagMateUnmapped;
                m = -1;
            }
        }
        read->tid = c;
        read->mateTid = m;
    }
    if (Read* kept = applyFilters(read)) {
        if (spareNodes_.empty()) {
            windowReads_.push_back(kept);
        } else {
            // Moves a spare node over without allocating, then overwrites the stale pointer it
            // carries.
            windowReads_.splice(windowReads_.end(), spareNodes_, spareNodes_.begin());
            windowReads_.back() = kept;
        }
    }
    ++loadedReadCount;
}

// Takes over the read. A filter may return it, a replacement or null; in the last two cases the
// read passed in is released here, so a filter must not free it.
Read* ReadCache::applyFilters(Read* read) {
    for (ReadFilter* filter : filterChain_) {
        // Placed reads meet the flag filters only through query masks.
        if (read->tid >= 0 && dynamic_cast<FlagFilter*>(filter)) continue;
        Read* r = filter->filter(read);
        if (r != read) release(read);
        if (!r) return nullptr;
        read = r;
    }
    return read;
}

const std::vector<std::unique_ptr<FlagFilter>>* ReadCache::flagFiltersFor(uint32_t mask) {
    auto entry = derivedFlagFilters_.find(mask);
    if (entry == derivedFlagFilters_.end()) {
        for (ReadFilter* filter : filterChain_) {
            if (auto* flagFilter = dynamic_cast<FlagFilter*>(filter)) {
                // Indexing creates the entry, so a chain without flag filters leaves none and the
                // second find below yields null. Map entries do not move, so the returned pointer
                // survives later masks.
                derivedFlagFilters_[mask].push_back(flagFilter->derive(mask & 0xFFF));
            }
        }
        entry = derivedFlagFilters_.find(mask);
        if (entry == derivedFlagFilters_.end()) return nullptr;
    }
    return &entry->second;
}

bool ReadCache::isFlagFiltered(Read* read, uint32_t mask,
                               const std::vector<std::unique_ptr<FlagFilter>>* derived) {
    if (!derived) return (read->flagWord() & mask) != 0;
    // The derived filters were given only the low 12 bits, so the higher ones are tested here.
    // With mask 0x10400, a read with badMate has bit 0x10000 set and is rejected at once, while
    // 0x400 is left to the derived filters.
    if (read->flagWord() & mask & 0xFFFFF000u) return true;
    for (const std::unique_ptr<FlagFilter>& filter : *derived) {
        if (!filter->filter(read)) return true;
    }
    return false;
}

// Pointers handed out for this read go stale: a pooled object becomes another record's read at a
// later load.
void ReadCache::release(Read* read) {
    // Only plain BAM reads are recycled; the pool never outgrows the largest
    // window seen, capped so one deep spot does not pin memory for the run.
    if (typeid(*read) == typeid(BAMRead) && spareReads_.size() < kMaxSpareReads) {
        spareReads_.push_back(static_cast<BAMRead*>(read));
    } else {
        delete read;
    }
}

size_t ReadCache::getReads(Locus beg, Locus end, uint32_t mask, std::list<Read*>& out) {
    if (windowStart_ >= end || filledEnd_ <= beg) return 0;
    const std::vector<std::unique_ptr<FlagFilter>>* derived = flagFiltersFor(mask);
    for (auto it = windowReads_.begin(); it != windowReads_.end();) {
        Read* read = *it;
        // A read without reference length covers one base.
        const Locus e = Locus(read->end) + (read->end == read->pos ? 1 : 0);
        if (e <= windowStart_) {
            release(read);
            // Taken before the splice, after which the iterator walks spareNodes_ instead of the
            // window.
            auto next = std::next(it);
            spareNodes_.splice(spareNodes_.end(), windowReads_, it);
            it = next;
            continue;
        }
        // Reads are loaded in start order, so none after this one can overlap the range. Expired
        // reads further on wait for a later call.
        if (Locus(read->pos) >= end) break;
        if (e > beg && !isFlagFiltered(read, mask, derived)) {
            out.push_back(read);
            ++inputHandle(size_t(read->inputIndex))->counters.fetched;
        }
        ++it;
    }
    return out.size();
}

size_t ReadCache::getAllReads(uint32_t mask, std::list<Read*>& out) {
    for (Read* read : windowReads_) {
        // A plain bit test is enough for unplaced reads, which met the flag filters in
        // applyFilters.
        if (read->flagWord() & mask) continue;
        out.push_back(read);
        ++inputHandle(size_t(read->inputIndex))->counters.fetched;
    }
    return out.size();
}

int ReadCache::fillUnmapped(int n) {
    for (Read* read : windowReads_) release(read);
    spareNodes_.splice(spareNodes_.end(), windowReads_);
    for (const std::shared_ptr<BAMHandle::FetchState>& state : fetchStates_)
        state->seek(-1, 0, 0, 0);
    // A negative n must stop here, since mergeInputs would take it as no limit and load
    // everything.
    if (fetchStates_.empty() || n <= 0) return 0;
    active_.assign(fetchStates_.size(), 1);
    return int(mergeInputs(n, false, 0));
}

uint64_t ReadCache::indexedReadCount() const {
    uint64_t total = 0;
    if (!mergedHeader) return 0;
    for (size_t i = 0; i < mergedHeader->inputs.size(); ++i) {
        const int64_t count = inputHandle(i)->indexedReadCount();
        // Skipping counts below zero keeps them from wrapping the unsigned total.
        if (count > 0) total += uint64_t(count);
    }
    return total;
}

std::vector<ReadCache::InputUnplacedReads> ReadCache::unplacedReads() const {
    std::vector<InputUnplacedReads> out;
    if (!mergedHeader) return out;
    for (size_t i = 0; i < mergedHeader->inputs.size(); ++i) {
        BAMHandle* input = inputHandle(i);
        out.push_back({input->path, input->unplacedReads()});
    }
    return out;
}

std::optional<ReadCache::ReadPastEnd> ReadCache::firstReadPastEnd(int32_t contig, Inputs which) {
    if (!mergedHeader || contig < 0 || size_t(contig) >= mergedHeader->contigs.size()) return {};
    const Locus length = mergedHeader->contigs[size_t(contig)].length;
    // Past INT32_MAX no record can lie.
    if (length > Locus(INT32_MAX)) return {};
    for (size_t i = 0; i < fetchStates_.size(); ++i) {
        const int32_t fileTid = mergedHeader->fileTidOf[i][size_t(contig)];
        const bool remote = isRemotePath(inputHandle(i)->path.c_str());
        if (fileTid < 0 || remote != (which == Inputs::kRemote)) continue;
        BAMHandle::FetchState& state = *fetchStates_[i];
        // Positions are 0-based: on a contig of length 1000 the last valid start is 999, so the
        // query begins at 1000. The seek moves the iterator away from the window, which does no
        // harm to later fills as they seek again.
        state.seek(fileTid, int(length), INT32_MAX, int(length));
        if (const BamRecord* rec = state.record)
            return ReadPastEnd{i, bam_get_qname(rec), Locus(rec->pos)};
    }
    return {};
}

void ReadCache::refuseReadsPastEnds(const std::vector<int32_t>& contigs) {
    if (!mergedHeader) return;
    // Each call replaces the earlier set. Numbers outside the header are ignored, both here and
    // when tids are gathered per input.
    pastEndContigs_.assign(mergedHeader->contigs.size(), 0);
    for (const int32_t c : contigs) {
        if (c >= 0 && size_t(c) < pastEndContigs_.size()) pastEndContigs_[size_t(c)] = 1;
    }
    for (size_t i = 0; i < mergedHeader->inputs.size(); ++i) {
        std::vector<int32_t> tids;
        for (const int32_t c : contigs) {
            const int32_t tid = c >= 0 && size_t(c) < mergedHeader->fileTidOf[i].size()
                                    ? mergedHeader->fileTidOf[i][size_t(c)]
                                    : -1;
            if (tid >= 0) tids.push_back(tid);
        }
        if (!tids.empty()) inputHandle(i)->refuseReadsPastEnd(tids);
    }
}

bool ReadCache::needsIndelQuals(const ReadGroupInfo* readGroup) const {
    for (const ReadFilter* filter : filterChain_) {
        // One filter in need is enough; loadRead caches the answer per group, so this does not run
        // for each read.
        if (filter->needsIndelQuals(readGroup)) return true;
    }
    return false;
}

void ReadCache::clear() {
    for (Read* read : windowReads_) {
        // Has to be tested before filledEnd_ is zeroed below, or every read with a position of 0
        // or more would count as dropped.
        if (Locus(read->pos) >= filledEnd_)
            ++inputHandle(size_t(read->inputIndex))->counters.dropped;
        release(read);
    }
    spareNodes_.splice(spareNodes_.end(), windowReads_);
    filledEnd_ = 0;
    windowStart_ = 0;
}

}  // namespace plx
