/*
 * Composes the header of an alignment output from a builder and the merged input header behind it.
 * addProgramRecord first has mergeInputPrograms fold the inputs' @PG records into pgLines,
 * programIds and chainEnds, then hangs the new program's record on the chain ends. buildBamHeader
 * reads the builder without changing it, lays out the text in a C++ string and copies it with the
 * contigs into C-allocated memory. Program records therefore have to be added before the header is
 * built.
 */
#include "readdata/reads/headerbuilder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "base/alloc.h"
#include "base/errorformat.h"
#include "base/parse.h"
#include "base/version.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

using TagMap = std::map<std::string, std::string>;

constexpr const char* kDefaultHdLine = "@HD\tVN:1.5\tSO:coordinate";

// The whole line is split at tabs, so its leading "@PG" field may land in the map as a key of its
// own. Erasing it keeps it from being written back as a tag.
TagMap parseHeaderLine(const std::string& line, const char* typeKey) {
    TagMap tags;
    parseKeyValueMap(line.c_str(), "\t", ":", tags);
    tags.erase(typeKey);
    return tags;
}

const std::vector<std::string>& orDefault(const std::vector<std::string>& lines,
                                          const MergedBamHeader* input,
                                          std::vector<std::string> MergedBamHeader::*member) {
    // The function returns a reference, so the empty fallback has to outlive the call. The result
    // otherwise refers into lines or input and is valid only as long as they are.
    static const std::vector<std::string> none;
    if (!lines.empty()) return lines;
    return input ? input->*member : none;
}

// Program lines of a builder to which no record was added: IDs repeated
// across lines get "-k" suffixes; every line comes out reformatted.
std::vector<std::string> deduplicateProgramLines(const std::vector<std::string>& lines) {
    // The map sorts by ID, so order remembers the sequence in which IDs first appear, and the
    // output follows that.
    std::vector<std::string> order;
    std::map<std::string, std::vector<TagMap>> groups;
    for (const std::string& line : lines) {
        TagMap tags = parseHeaderLine(line, "@PG");
        auto id = tags.find("ID");
        // A line without an ID cannot be grouped and is left out of the result.
        if (id == tags.end()) continue;
        std::vector<TagMap>& group = groups[id->second];
        if (group.empty()) order.push_back(id->second);
        group.push_back(std::move(tags));
    }
    std::vector<std::string> out;
    std::string line;
    for (const std::string& id : order) {
        std::vector<TagMap>& group = groups[id];
        for (size_t k = 0; k < group.size(); ++k) {
            // The first line of a group keeps its ID and k numbers the repeats: three lines with
            // ID X come out as X, X-1 and X-2.
            if (k > 0) {
                const std::string suffix = "-" + std::to_string(k);
                std::string candidate = id + suffix;
                while (groups.count(candidate)) candidate += suffix;
                group[k]["ID"] = candidate;
            }
            out.push_back(formatProgramLine(line, group[k]));
        }
    }
    return out;
}

struct ProgramRecord {
    // Holds the tags with the ID and PP of the record's own input; new IDs are put into a copy
    // when the lines are written.
    TagMap tags;
    ProgramRecord* parent = nullptr;  // the record its PP names, same input
    int32_t referenced = 0;           // records of the same input naming it in PP
};

// Same tags apart from ID and PP, and the same ancestry record by record,
// make the same record. Tags are compared at the first key (in ascending
// order) where the two differ; the record lacking that key sorts first. That
// keeps the order strict and weak, so records with different tag sets never
// merge.
bool programRecordLess(const ProgramRecord* a, const ProgramRecord* b) {
    // ID and PP are names that mean something only inside one input, so they take no part in the
    // comparison. What PP stands for is compared through parent instead.
    auto skip = [](const TagMap& tags, TagMap::const_iterator it) {
        while (it != tags.end() && (it->first == "ID" || it->first == "PP")) ++it;
        return it;
    };
    // Each round compares one generation and then steps to both parents. It ends only because
    // mergeInputPrograms rejects PP cycles before it sets any parent.
    for (;;) {
        auto ia = skip(a->tags, a->tags.begin());
        auto ib = skip(b->tags, b->tags.begin());
        for (;;) {
            const bool endA = ia == a->tags.end();
            const bool endB = ib == b->tags.end();
            if (endA && endB) break;
            // With a = {CL, PN} and b = {PN}, CL sorts before PN, so b lacks a tag of a and sorts
            // first: the result is false here, and true on the next line when the arguments are
            // swapped.
            if (endB || (!endA && ia->first < ib->first)) return false;  // b lacks a's tag
            if (endA || ib->first < ia->first) return true;              // a lacks b's tag
            if (ia->second != ib->second) return ia->second < ib->second;
            ia = skip(a->tags, ++ia);
            ib = skip(b->tags, ++ib);
        }
        // With equal tags, the record whose ancestry ends first sorts first. If both end here the
        // records are equivalent and the result is false, as a strict order requires.
        if (!a->parent) return b->parent != nullptr;
        if (!b->parent) return false;
        a = a->parent;
        b = b->parent;
    }
}

struct ProgramRecordLess {
    bool operator()(const ProgramRecord* a, const ProgramRecord* b) const {
        return programRecordLess(a, b);
    }
};

using RecordsById = std::map<std::string, ProgramRecord*>;

// Whether following PP from start takes more than n steps (a cycle does).
bool pgChainExceeds(const RecordsById& records, const std::string& start, int n) {
    // n is the number of records that may still be visited. If A and B name each other, a start at
    // B with n = 2 visits B, then A, and returns true at n = 0. If B has no PP, the same start
    // stops at B and returns false.
    if (n <= 0) return true;
    auto it = records.find(start);
    // An unknown ID just ends the chain here; the caller reports a PP without a target before it
    // asks for cycles.
    if (it == records.end()) return false;
    auto pp = it->second->tags.find("PP");
    if (pp == it->second->tags.end()) return false;
    return pgChainExceeds(records, pp->second, n - 1);
}

// Works in stages: parse the lines per input, validate, link parents, group equivalent records,
// choose new IDs, write the lines. The builder is touched only in the last stage, so a throw
// during validation leaves it as it was.
void mergeInputPrograms(BamHeaderBuilder& b) {
    const MergedBamHeader* input = b.inputHeader;
    if (!input) return;
    // The records are held by pointer because ids, parent and merged keep raw pointers to them,
    // which must survive growth of these vectors.
    std::vector<std::vector<std::unique_ptr<ProgramRecord>>> byInput(input->inputs.size());
    for (const auto& [line, index] : input->pgLinesByInput) {
        if (size_t(index) >= byInput.size()) byInput.resize(size_t(index) + 1);
        auto record = std::make_unique<ProgramRecord>();
        record->tags = parseHeaderLine(line, "@PG");
        byInput[size_t(index)].push_back(std::move(record));
    }

    // Every input is checked before anything is merged.
    for (size_t i = 0; i < byInput.size(); ++i) {
        const char* path = i < input->inputs.size() ? input->inputs[i]->path.c_str() : "";
        RecordsById ids;
        for (const auto& record : byInput[i]) {
            auto id = record->tags.find("ID");
            if (id == record->tags.end()) {
                PLX_THROW(std::runtime_error,
                          "BAM file %s has \"@PG\" line that doesn't contain 'ID'\n", path);
            }
            if (!ids.emplace(id->second, record.get()).second) {
                PLX_THROW(std::runtime_error,
                          "BAM file %s has duplicated \"@PG\" lines for 'ID' %s\n", path,
                          id->second);
            }
        }
        for (const auto& [id, record] : ids) {
            auto pp = record->tags.find("PP");
            if (pp == record->tags.end()) continue;
            if (!ids.count(pp->second)) {
                PLX_THROW(std::runtime_error,
                          "BAM file %s has \"@PG\" line that has invalid 'PP' %s\n", path,
                          pp->second);
            }
            // The record count is a sufficient limit: an acyclic chain that starts at some
            // record's PP can visit at most one record fewer than the input has.
            if (pgChainExceeds(ids, pp->second, int(byInput[i].size()))) {
                PLX_THROW(std::runtime_error,
                          "BAM file %s has \"@PG\" lines that contains 'PP' attributes that create "
                          "a cycle\n",
                          path);
            }
        }
        // Links are set after validation, so the at() below finds its ID, and walking up the
        // parents is known to end.
        for (const auto& record : byInput[i]) {
            auto pp = record->tags.find("PP");
            if (pp == record->tags.end()) continue;
            record->parent = ids.at(pp->second);
            ++record->parent->referenced;
        }
    }

    struct Merged {
        std::vector<std::pair<std::string, size_t>> ids;  // (ID, input) of each copy
        std::string newId;
    };
    // Keys are pointers but compare by content, so equivalent records of different inputs share
    // one entry. The key stays the first such record in input order; later copies add only their
    // ID and input.
    std::map<const ProgramRecord*, Merged, ProgramRecordLess> merged;
    for (size_t i = 0; i < byInput.size(); ++i) {
        for (const auto& record : byInput[i]) {
            merged[record.get()].ids.emplace_back(record->tags.at("ID"), i);
        }
    }

    std::set<std::string> assigned;
    for (auto& [record, entry] : merged) {
        // Sorting puts the smallest ID in front, so the preferred ID does not depend on the order
        // of the inputs.
        std::sort(entry.ids.begin(), entry.ids.end());
        const std::string& firstId = entry.ids.front().first;
        std::string base = firstId;
        std::string candidate = base;
        auto pn = record->tags.find("PN");
        // On a clash the name switches to PN, if there is one, and gets a number. With ID X
        // already assigned and PN Y, the candidates are Y_1, Y_2 and so on; without a PN they are
        // X_1, X_2.
        for (int k = 1; assigned.count(candidate); ++k) {
            if (base == firstId && pn != record->tags.end()) base = pn->second;
            candidate = base + "_" + std::to_string(k);
        }
        assigned.insert(candidate);
        entry.newId = candidate;
    }

    // The lines need a second loop because a parent may sort after its child, and its new ID must
    // be known before the child's PP is written.
    std::string line;
    for (const auto& [record, entry] : merged) {
        TagMap tags = record->tags;
        tags["ID"] = entry.newId;
        b.programIds.insert(entry.newId);
        if (record->referenced == 0) b.chainEnds.insert(entry.newId);
        // The parent was itself entered in merged, so at() finds its entry even if an equivalent
        // record of another input is the key there.
        if (record->parent) tags["PP"] = merged.at(record->parent).newId;
        b.pgLines.push_back(formatProgramLine(line, tags));
    }
}

}  // namespace

std::string& formatHeaderLine(std::string& out, const char* type, const TagMap& tags) {
    // out is overwritten, not appended to, so callers can reuse one scratch string and copy the
    // result from the returned reference.
    out = "@";
    out += type;
    auto id = tags.find("ID");
    if (id != tags.end()) out += "\tID:" + id->second;
    for (const auto& [tag, value] : tags) {
        if (tag == "ID") continue;
        out += '\t';
        out += tag;
        out += ':';
        out += value;
    }
    return out;
}

std::string& formatProgramLine(std::string& out, const TagMap& tags) {
    return formatHeaderLine(out, "PG", tags);
}

void writeHeaderLines(std::ostream& stream, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) stream << line << '\n';
}

BamHeader* buildBamHeader(const BamHeaderBuilder& b) {
    const MergedBamHeader* input = b.inputHeader;
    static const std::vector<Contig> noContigs;
    const std::vector<Contig>& contigs = !b.contigs.empty() ? b.contigs
                                         : input            ? input->contigs
                                                            : noContigs;

    std::ostringstream text;
    text << (b.hdLine.empty() ? kDefaultHdLine : b.hdLine) << '\n';
    for (const Contig& c : contigs) {
        text << "@SQ\tSN:" << c.name << "\tLN:" << c.length;
        // The extra @SQ tags come from the inputs by contig name, even when the builder supplies
        // its own contigs. SN and LN are skipped because they were just written from the contig.
        if (input) {
            auto sq = input->sqRecords.find(c.name);
            if (sq != input->sqRecords.end()) {
                for (const auto& [tag, value] : sq->second.tags) {
                    if (tag != "SN" && tag != "LN") text << '\t' << tag << ':' << value;
                }
            }
        }
        text << '\n';
    }
    writeHeaderLines(text, orDefault(b.rgLines, input, &MergedBamHeader::rgLines));
    // An empty programIds means addProgramRecord placed nothing, so the lines were put into
    // pgLines directly and may repeat IDs. Lines it did place already have their IDs and PP links
    // settled and go out unchanged.
    if (b.programIds.empty() && b.pgLines.size() >= 2) {
        writeHeaderLines(text, deduplicateProgramLines(b.pgLines));
    } else {
        writeHeaderLines(text, b.pgLines);
    }
    writeHeaderLines(text, orDefault(b.coLines, input, &MergedBamHeader::coLines));
    writeHeaderLines(text, orDefault(b.otherLines, input, &MergedBamHeader::otherLines));
    const std::string composed = text.str();

    auto* h = static_cast<BamHeader*>(checkedCalloc(1, sizeof(BamHeader)));
    h->n_targets = int32_t(contigs.size());
    // The extra element keeps the requested size above zero. For a header without contigs calloc
    // could otherwise return null, which would be taken for a failed allocation.
    h->target_name = static_cast<char**>(std::calloc(contigs.size() + 1, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::calloc(contigs.size() + 1, sizeof(uint32_t)));
    h->text = static_cast<char*>(std::malloc(composed.size() + 1));
    // Failures are gathered in one flag so that a single place releases the partly filled header.
    // The loop stops at the first name that cannot be copied.
    bool complete = h->target_name && h->target_len && h->text;
    for (size_t k = 0; complete && k < contigs.size(); ++k) {
        h->target_name[k] = strdup(contigs[k].name.c_str());
        h->target_len[k] = contigs[k].length;
        complete = h->target_name[k] != nullptr;
    }
    if (!complete) {
        bam_header_clear(h);
        std::free(h);
        throwOutOfMemory();
    }
    // The copy includes the terminating NUL, but l_text does not count it.
    std::memcpy(h->text, composed.c_str(), composed.size() + 1);
    h->l_text = uint32_t(composed.size());
    return h;
}

void addProgramRecord(BamHeaderBuilder& b, const std::string& id, const std::string& commandLine,
                      const std::string& programName) {
    // An empty pgLines marks the first call. Lines put there beforehand suppress the merge, and
    // chainEnds then stays as the caller left it.
    if (b.pgLines.empty()) mergeInputPrograms(b);

    TagMap tags;
    tags["PN"] = programName.empty() ? id : programName;
    tags["VN"] = kReleaseIdentifier;
    tags["CL"] = commandLine;
    // n is not reset between chain ends. With id X unused and three ends, the records become X,
    // X_1 and X_2, each with its own end in PP and the same PN, VN and CL.
    int n = 0;
    std::string line;
    for (const std::string& end : b.chainEnds) {
        std::string newId = id;
        while (b.programIds.count(newId)) newId = id + "_" + std::to_string(++n);
        b.programIds.insert(newId);
        tags["ID"] = newId;
        tags["PP"] = end;
        b.pgLines.push_back(formatProgramLine(line, tags));
    }
}

}  // namespace plx
