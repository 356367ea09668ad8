/*
 * Turns an option string or a list of paths into include and exclude name sets, and decides for a
 * read whether it passes, is dropped or comes back re-flagged. Both init and addNameFiles collect
 * their sets in a local Targets and hand them over with keep, also after a reported error. Sets
 * are appended, so repeated calls add up. Exclude sets are consulted before include sets, so a
 * name listed in both counts as excluded.
 */
#include "algo/dedup/readnamefilter.h"

#include <strings.h>

#include <cstdlib>
#include <map>

#include "base/errorformat.h"
#include "base/parse.h"
#include "readdata/bam/bamrecord.h"

namespace plx {

// The sets one init or addNameFiles call builds, [0] include, [1] exclude;
// inline names and text files of one target share one in-memory set.
struct ReadNameFilter::Targets {
    std::vector<std::unique_ptr<StringSetBase>> lists[2];
    StringHashSet* shared[2] = {nullptr, nullptr};

    // Created on first use, so a target without inline names or text files gets no set. The raw
    // pointer stays valid when the list grows or keep moves its entries, because only the owning
    // pointers move.
    StringHashSet& hashSet(bool exclude) {
        StringHashSet*& set = shared[exclude];
        if (!set) {
            auto created = std::make_unique<StringHashSet>();
            set = created.get();
            lists[exclude].push_back(std::move(created));
        }
        return *set;
    }
};

namespace {

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

bool ReadNameFilter::loadFiles(const std::vector<std::string>& paths, Targets& targets,
                               bool exclude) {
    for (const std::string& path : paths) {
        if (endsWith(path, ".db")) {
            // The constructor opens the store and may throw; the sets gathered so far in this call
            // are then released with Targets and never reach keep.
            targets.lists[exclude].push_back(std::make_unique<StringMdbSet>(path, "r"));
            continue;
        }
        std::string why;
        const NameFileStatus status = loadNameFile(path.c_str(), targets.hashSet(exclude), &why);
        if (status == NameFileStatus::kOpenFailed) {
            PLX_PRINT_ERROR("%s: Failed to open file %s, %s\n", name.c_str(), path.c_str(),
                            why.c_str());
            return false;
        }
        if (status == NameFileStatus::kReadFailed) {
            // Part of the file is loaded: the listed reads would slip through.
            PLX_PRINT_ERROR("%s: Failed to read file %s, %s\n", name.c_str(), path.c_str(),
                            why.c_str());
            return false;
        }
    }
    return true;
}

// Leaves null pointers behind in targets, so it has to be the last use of them.
void ReadNameFilter::keep(Targets& targets) {
    for (auto& set : targets.lists[0]) includeSets.push_back(std::move(set));
    for (auto& set : targets.lists[1]) excludeSets.push_back(std::move(set));
}

bool ReadNameFilter::addNameFiles(const std::vector<std::string>& paths, bool exclude) {
    Targets targets;
    const bool ok = loadFiles(paths, targets, exclude);
    keep(targets);
    return ok;
}

bool ReadNameFilter::init(const char* options) {
    if (options == nullptr) return true;
    bool ok = true;
    Targets targets;
    std::vector<std::string> groups;
    splitString(options, ";", groups);
    // The exclude choice starts afresh in each group while the sets span all groups:
    // "exclude=true,read_name=a;read_name=b" excludes a and includes b.
    for (const std::string& group : groups) {
        std::map<std::string, std::string> pairs;
        parseKeyValueMap(group.c_str(), ",", "=", pairs);
        // Keys in byte order: "include" comes after "exclude" and decides.
        bool exclude = false;
        // The flags get a pass of their own because the names below need the final value of
        // exclude, wherever it stood in the group.
        for (const auto& [key, value] : pairs) {
            if (key == "include" || key == "exclude") {
                const bool isTrue = strcasecmp(value.c_str(), "true") == 0;
                if (!isTrue && strcasecmp(value.c_str(), "false") != 0) {
                    PLX_PRINT_ERROR("%s: Invalid %s value %s\n", name.c_str(), key.c_str(),
                                    value.c_str());
                    ok = false;
                    continue;
                }
                // exclude=true and include=false both give true; exclude=false and include=true
                // both give false.
                exclude = (key == "exclude") == isTrue;
            } else if (key == "mark_dup") {
                // Applies to the whole filter, not only to the names of this group.
                markFlags = 0x400;
            }
        }
        for (const auto& [key, value] : pairs) {
            if (key == "include" || key == "exclude" || key == "mark_dup") continue;
            if (key != "read_name" && key != "read_name_file") {
                PLX_PRINT_ERROR("%s: Unknown option %s\n", name.c_str(), key.c_str());
                ok = false;
                continue;
            }
            std::vector<std::string> pieces;
            splitString(value.c_str(), "|", pieces);
            if (pieces.empty()) {
                PLX_PRINT_ERROR("%s: Empty %s param\n", name.c_str(), key.c_str());
                ok = false;
            }
            if (key == "read_name") {
                StringHashSet& set = targets.hashSet(exclude);
                for (const std::string& piece : pieces) set.add(piece.c_str());
            } else {
                // loadFiles stands left of && so that it still runs, and prints its errors, after
                // an earlier failure.
                ok = loadFiles(pieces, targets, exclude) && ok;
            }
        }
    }
    keep(targets);
    return ok;
}

Read* ReadNameFilter::filter(Read* read) const {
    for (const auto& set : excludeSets) {
        // The first exclude set holding the name settles the result; a re-flagged read is not
        // checked against the include sets.
        if (!set->contains(read->name)) continue;
        if (markFlags == 0) return nullptr;
        BamRecord record{};
        read->toBam(&record);
        // Or-ing keeps the other bits: 0x63 becomes 0x463.
        record.flag |= markFlags;
        // Releases record.data on leaving the block, also if constructing the BAMRead throws.
        struct FreeData {
            BamRecord* r;
            ~FreeData() { std::free(r->data); }
        } freeData{&record};
        // A new object, not the argument; the original read is not deleted here.
        return new BAMRead(&record, read->readGroup, false, read->inputIndex);
    }
    if (includeSets.empty()) return read;
    for (const auto& set : includeSets) {
        if (set->contains(read->name)) return read;
    }
    return nullptr;
}

}  // namespace plx
