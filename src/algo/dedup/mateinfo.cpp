/*
 * Turns the score-file lines of one window into a sorted table in which a read finds the line of
 * its mate. load parses the lines, copies their names into reusable blocks, then sorts the entries
 * and drops repeated ones. lookup searches that table by position, key and name, so it depends on
 * load having put it in order, even when load ends with an exception.
 */
#include "algo/dedup/mateinfo.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/dedup/scorefile.h"
#include "base/errorformat.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

constexpr size_t kNameBlockSize = size_t(1) << 20;

}  // namespace

int32_t mateInfoKey(const char* name, size_t length, uint32_t bit) {
    uint32_t h = 0;
    // The cast to signed char makes bytes above 127 count as negative on every platform. For "AB"
    // h is 65 * 131 + 66 = 8581, and with bit 1 the key is 17163.
    for (size_t i = 0; i < length; ++i) h = h * 131u + uint32_t(int32_t(static_cast<signed char>(name[i])));
    return int32_t((h << 1) | bit);
}

MateInfoByVcf::~MateInfoByVcf() = default;

const char* MateInfoByVcf::storeName(const char* name, size_t length) {
    // The blocks of earlier loads are filled again before any is added.
    while (block_ < blocks_.size() && blockUsed_ + length + 1 > blockSizes_[block_]) {
        // The rest of the block stays unused for this load, as a name must lie in one piece.
        ++block_;
        blockUsed_ = 0;
    }
    if (block_ == blocks_.size()) {
        // A name longer than a block gets a block of its own size.
        const size_t size = std::max(kNameBlockSize, length + 1);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        blockSizes_.push_back(size);
        blockUsed_ = 0;
    }
    // Growing blocks_ moves only the owning pointers, not the arrays, so names handed out earlier
    // keep their address.
    char* at = blocks_[block_].get() + blockUsed_;
    std::memcpy(at, name, length);
    at[length] = '\0';
    blockUsed_ += length + 1;
    return at;
}

void MateInfoByVcf::load(const std::vector<const VCFRecordView*>& records,
                         const std::vector<Source>& sources) {
    entries_.clear();
    // Starting again at the first block overwrites the names of the previous load, which is why
    // the entries pointing at them are cleared first.
    block_ = 0;
    blockUsed_ = 0;
    const auto before = [](const Entry& a, const Entry& b) {
        if (a.pos != b.pos) return a.pos < b.pos;
        if (a.key != b.key) return a.key < b.key;
        // Different names can share a key, so the name itself has the last word.
        return std::strcmp(a.name, b.name) < 0;
    };
    // Runs on every way out of the parsing loop, since lookup's binary search needs sorted entries
    // after a failure too.
    const auto finish = [&] {
        // Stable, so that of equal entries the first line's comes first
        // and stays.
        std::stable_sort(entries_.begin(), entries_.end(), before);
        entries_.erase(std::unique(entries_.begin(), entries_.end(),
                                   [&](const Entry& a, const Entry& b) {
                                       return !before(a, b) && !before(b, a);
                                   }),
                       entries_.end());
    };
    ScoreInfoEntry line;
    // Declared outside the try block so that the handler knows which record failed.
    size_t at = 0;
    try {
        for (; at < records.size(); ++at) {
            const VCFRecordView* view = records[at];
            parseScoreLine(*view, line);
            Entry entry;
            entry.name = storeName(line.name, line.nameLength);
            entry.pos = view->pos;
            // The bit is 0 for a line of a first-in-pair read and lookup asks with 1 for such a
            // read, so a read finds its mate's line and not its own.
            entry.key = mateInfoKey(line.name, line.nameLength, (line.flagWord & 0x40) ? 0 : 1);
            entry.record.alignEnd = line.alignEnd;
            entry.record.unclippedPos = line.unclippedPos;
            entry.record.flagWord = line.flagWord;
            entry.record.score = line.score;
            entry.record.ordinal = line.ordinal;
            entries_.push_back(entry);
        }
    } catch (const std::runtime_error& e) {
        finish();
        // The fixed text stays first; where the line is follows.
        std::string text = e.what();
        text += " (";
        for (const Source& source : sources) {
            // The first source whose end lies beyond the record is its file: with ends 10 and 25,
            // record 12 came from the second. Without sources only the position is given.
            if (at < source.end) {
                text += source.path;
                text += ", ";
                break;
            }
        }
        const VCFRecordView* view = records[at];
        text += "line at ";
        text += view->chrom();
        text += ':';
        // Turns the 0-based position into a 1-based one, in 64 bits so that the largest value does
        // not wrap.
        text += std::to_string(uint64_t(view->pos) + 1);
        text += ')';
        throwUntranslated<std::runtime_error>(text);
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

const MateInfoRecord* MateInfoByVcf::lookup(const Read* read) const {
    Entry probe;
    probe.pos = uint32_t(read->pos);
    probe.key = mateInfoKey(read->name, std::strlen(read->name), (read->flag >> 6) & 1u);
    probe.name = read->name;
    // The comparison must match the order that load sorts by.
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), probe,
                                     [](const Entry& a, const Entry& b) {
                                         if (a.pos != b.pos) return a.pos < b.pos;
                                         if (a.key != b.key) return a.key < b.key;
                                         return std::strcmp(a.name, b.name) < 0;
                                     });
    // lower_bound gives the first entry not below the probe, which may belong to another read, so
    // all three fields are checked.
    if (it == entries_.end() || it->pos != probe.pos || it->key != probe.key ||
        std::strcmp(it->name, probe.name) != 0)
        return nullptr;
    return &it->record;
}

}  // namespace plx
