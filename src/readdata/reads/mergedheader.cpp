/*
 * Combines the headers of several BAM inputs into one contig list, per-file index tables, read
 * groups, samples and the lines an output header takes over. build fills these in two passes,
 * contigs first and header text second, and prints problems as it meets them before failing once
 * at the end. checkContigs may then sort the contigs into reference order and rewrites the index
 * tables to match, so contig indices taken before it can become stale. readGroupOf and
 * getContigIndex are lookups in the finished tables. reorderContigs applies the same reference
 * ordering to a contig list that belongs to no merged header.
 */
#include "readdata/reads/mergedheader.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unordered_set>

#include "base/errorformat.h"
#include "base/parse.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/headerbuilder.h"

namespace plx {

namespace {

using TagMap = std::map<std::string, std::string>;

// Returns a pointer into the map, so a missing tag (null) can be told from an empty one, and the
// result is valid only while that entry exists.
const std::string* findTag(const TagMap& tags, const char* key) {
    auto it = tags.find(key);
    return it == tags.end() ? nullptr : &it->second;
}

// Treats a missing tag and an empty one alike, which the AH comparison in build relies on.
std::string tagOrEmpty(const TagMap& tags, const char* key) {
    const std::string* v = findTag(tags, key);
    return v ? *v : std::string();
}

// What the build learns of one read-group ID across the inputs.
struct ReadGroupDefinition {
    std::string line;
    // Tags of the first input that carries the ID, without PG; later inputs are compared with
    // these.
    TagMap tags;
    std::vector<std::string> paths;  // inputs carrying the ID, in input order
    // Counted only in strict mode, where a differing definition is an error.
    int conflicts = 0;
    // Counted only when not strict; the source of the number in "-dup-N".
    int renames = 0;
    std::map<TagMap, std::string> newIds;  // a conflicting tag set -> its new ID
};

// Contig name -> reference index, then checks presence and length. false
// after printing the problem of every contig.
bool checkAgainstReference(const std::vector<Contig>& contigs,
                           const std::map<std::string, int32_t>& refIndex,
                           const std::vector<Contig>& reference, bool dropMissing,
                           std::vector<bool>* dropped) {
    // The loop goes on after a problem so that one run reports them all.
    bool ok = true;
    for (size_t k = 0; k < contigs.size(); ++k) {
        const Contig& c = contigs[k];
        auto it = refIndex.find(c.name);
        if (it == refIndex.end()) {
            // dropped is written only in this branch, so a caller that passes dropMissing = false
            // may pass null for it. A length mismatch is an error in either mode.
            if (dropMissing) {
                std::fprintf(stderr,
                             "Contig %s from the bam files is not present in the reference\n",
                             c.name.c_str());
                (*dropped)[k] = true;
            } else {
                PLX_PRINT_ERROR("Contig %s from the bam files is not present in the reference\n",
                                c.name.c_str());
                ok = false;
            }
        } else if (reference[size_t(it->second)].length != c.length) {
            PLX_PRINT_ERROR("Contig %s has different size in the bam files than in the reference\n",
                            c.name.c_str());
            ok = false;
        }
    }
    return ok;
}

std::map<std::string, int32_t> referenceIndex(const std::vector<Contig>& reference) {
    std::map<std::string, int32_t> index;
    // emplace keeps the first position if the reference repeats a name.
    for (size_t k = 0; k < reference.size(); ++k) index.emplace(reference[k].name, int32_t(k));
    return index;
}

}  // namespace

// The members start out empty and the assignment fills them, so the list of what is copied exists
// in one place.
MergedBamHeader::MergedBamHeader(const MergedBamHeader& other) {
    *this = other;
}

// The members are copied by hand because the read groups point back to their header. A member
// added to the class must be added here too, or copies will silently lack it. The input handles
// are copied as pointers, so both objects refer to the same open files.
MergedBamHeader& MergedBamHeader::operator=(const MergedBamHeader& other) {
    if (this == &other) return *this;
    inputs = other.inputs;
    fileTidOf = other.fileTidOf;
    fileContigNames = other.fileContigNames;
    contigIndex = other.contigIndex;
    contigs = other.contigs;
    sqM5 = other.sqM5;
    sqRecords = other.sqRecords;
    readGroupIds = other.readGroupIds;
    readGroups = other.readGroups;
    // The copied entries still point to other; without this they would dangle once other is
    // destroyed.
    for (ReadGroupInfo& rg : readGroups) rg.header = this;
    rgLines = other.rgLines;
    pgLines = other.pgLines;
    coLines = other.coLines;
    otherLines = other.otherLines;
    pgLinesByInput = other.pgLinesByInput;
    sampleIndex = other.sampleIndex;
    samples = other.samples;
    rgRenames = other.rgRenames;
    return *this;
}

MergedBamHeader::~MergedBamHeader() = default;

// Expects a newly constructed object: the per-file tables are reset, but contigs, samples, read
// groups and lines are appended to what is there. Errors only set failed, so that the problems of
// all inputs are printed before the throw at the end, which leaves the object partly filled.
void MergedBamHeader::build(const std::vector<BAMHandle*>& handles, bool strict) {
    inputs = handles;
    const size_t n = inputs.size();
    bool failed = false;

    // First pass: the contigs.
    std::vector<const BamHeader*> headers(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        BAMHandle* input = inputs[i];
        try {
            headers[i] = input->getHeader();
        } catch (const std::exception&) {
            headers[i] = nullptr;  // reported below like any unreadable header
        }
        // An input without a readable header stays null in headers. Both later loops skip it and
        // its tables stay empty, which checkContigs uses to recognise it.
        if (!headers[i]) {
            PLX_PRINT_ERROR("Cannot read header from BAM file %s\n", input->path.c_str());
            failed = true;
            continue;
        }
        const BamHeader* h = headers[i];
        for (int32_t k = 0; k < h->n_targets; ++k) {
            const std::string name = h->target_name[k];
            // A new name gets the next free index, so the merged contigs are in order of first
            // appearance until checkContigs sorts them.
            auto [it, added] = contigIndex.emplace(name, int32_t(contigs.size()));
            if (added) {
                contigs.push_back(Contig{name, 0, h->target_len[k]});
            } else if (contigs[size_t(it->second)].length != h->target_len[k]) {
                PLX_PRINT_ERROR("Incompatible contig length (%s) among input BAM files\n",
                                name.c_str());
                failed = true;
                Contig& c = contigs[size_t(it->second)];
                // The build has already failed here; keeping the longer length just lets the
                // remaining inputs be checked too.
                c.length = std::max(c.length, h->target_len[k]);
            }
        }
    }
    // These tables are sized only now because fileTidOf needs the final number of merged contigs.
    fileTidOf.assign(n, {});
    fileContigNames.assign(n, {});
    readGroupIds.assign(n, {});
    rgRenames.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
        if (!headers[i]) continue;
        const BamHeader* h = headers[i];
        // fileTidOf maps a merged index to the index in this file, with -1 for a contig the file
        // lacks. If the merged list is A, B, C and the file lists C, A, the row becomes {1, -1,
        // 0}. fileContigNames keeps the file's own order so that the row can be rebuilt after a
        // sort.
        fileTidOf[i].assign(contigs.size(), -1);
        fileContigNames[i].resize(size_t(h->n_targets));
        for (int32_t k = 0; k < h->n_targets; ++k) {
            fileTidOf[i][size_t(contigIndex.at(h->target_name[k]))] = k;
            fileContigNames[i][size_t(k)] = h->target_name[k];
        }
    }

    // Second pass: the header text.
    std::map<std::string, ReadGroupDefinition> definitions;
    std::vector<std::string> idOrder;  // IDs in order of first appearance
    std::vector<std::string> lines;
    for (size_t i = 0; i < n; ++i) {
        if (!headers[i]) continue;
        const char* path = inputs[i]->path.c_str();
        const BamHeader* h = headers[i];
        lines.clear();
        // The copy is bounded by l_text and supplies the terminating NUL that c_str() promises, so
        // the text itself need not have one. A NUL inside the text ends it early.
        if (h->text) splitString(std::string(h->text, h->l_text).c_str(), "\n", lines);
        bool haveHd = false;
        bool haveRG = false;
        bool reportedSqWithoutSn = false;
        for (const std::string& line : lines) {
            // Lines that do not start with "@" or have no tab are ignored. For "@RG\tID:x" the tab
            // is at 3, so the type is the two characters after "@".
            const size_t tab = line.find('\t');
            if (line.empty() || line[0] != '@' || tab == std::string::npos) continue;
            const std::string type = line.substr(1, tab - 1);
            TagMap tags;
            parseKeyValueMap(line.c_str() + tab + 1, "\t", ":", tags);

            if (type == "HD") {
                haveHd = true;
                const std::string* so = findTag(tags, "SO");
                // A missing SO fails just like a different sort order.
                if (!so || *so != "coordinate") {
                    PLX_PRINT_ERROR("BAM file %s is not sorted by coordinate\n", path);
                    failed = true;
                }
            } else if (type == "SQ") {
                const std::string* sn = findTag(tags, "SN");
                if (!sn) {
                    // The message appears once per file, but such a line fails the build
                    // regardless.
                    if (!reportedSqWithoutSn) {
                        PLX_PRINT_ERROR("BAM file %s does not have SN at one @SQ line\n", path);
                        reportedSqWithoutSn = true;
                    }
                    failed = true;
                    continue;
                }
                if (const std::string* m5 = findTag(tags, "M5")) {
                    // The first M5 seen for a name is the one later inputs must match. A line
                    // without M5 is not compared, so it neither sets nor contradicts the value.
                    auto [it, added] = sqM5.emplace(*sn, *m5);
                    if (!added && it->second != *m5) {
                        PLX_PRINT_ERROR(
                            "BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous input "
                            "files\n",
                            path, sn->c_str(), m5->c_str(), it->second.c_str());
                        failed = true;
                    }
                }
                SqRecord& sq = sqRecords[*sn];
                // A record just created by the lookup above has an empty line, which marks the
                // first @SQ line for this name. Later ones must agree on AH, where a missing tag
                // equals an empty one.
                if (sq.line.empty()) {
                    sq.line = line;
                } else if (tagOrEmpty(sq.tags, "AH") != tagOrEmpty(tags, "AH")) {
                    PLX_PRINT_ERROR(
                        "Inconsistent AH tag in @SQ lines for SN:%s in the input headers\n",
                        sn->c_str());
                    failed = true;
                }
                // insert does not overwrite, so the first value of a tag wins and later lines only
                // add tags not seen before, such as an M5 that the first input lacked.
                for (const auto& tag : tags) sq.tags.insert(tag);
            } else if (type == "RG") {
                haveRG = true;
                std::string text = line;
                // PG is taken out before definitions are compared, so read groups that differ only
                // in PG count as the same. The line is reformatted only in that case; otherwise it
                // keeps its original tag order.
                if (tags.erase("PG")) formatHeaderLine(text, "RG", tags);
                const std::string* idTag = findTag(tags, "ID");
                if (!idTag) {
                    PLX_PRINT_ERROR("Readgroup from %s does not have ID\n", path);
                    failed = true;
                    continue;
                }
                const std::string id = *idTag;
                // readGroups has one entry per input and ID, not one per ID, and this map leads
                // from the file's ID to its entry. The index is handed out before the entry
                // exists, so nothing between here and the push_back may skip the line.
                auto [idIt, added] = readGroupIds[i].emplace(id, int32_t(readGroups.size()));
                if (!added) {
                    PLX_PRINT_ERROR("Readgroup %s occurred more than once in BAM file %s\n",
                                    id.c_str(), path);
                    failed = true;
                    continue;
                }
                ReadGroupInfo rg;
                rg.id = id;
                rg.tags = tags;
                rg.index = int32_t(readGroups.size());
                rg.header = this;
                rg.platform = tagOrEmpty(tags, "PL");
                rg.center = tagOrEmpty(tags, "CN");
                rg.library = tagOrEmpty(tags, "LB");
                rg.platformUnit = tagOrEmpty(tags, "PU");
                if (const std::string* sm = findTag(tags, "SM")) {
                    auto [smIt, newSample] = sampleIndex.emplace(*sm, int32_t(samples.size()));
                    if (newSample) samples.push_back(*sm);
                    rg.sample = *sm;
                    rg.sampleIndex = smIt->second;
                } else {
                    // A missing SM marks the build as failed but does not leave the loop, because
                    // the index given out above still needs its entry.
                    PLX_PRINT_ERROR("Readgroup %s from BAM file %s has no SM tag\n", id.c_str(),
                                    path);
                    failed = true;
                }
                readGroups.push_back(std::move(rg));

                // definitions spans the inputs, unlike readGroupIds: the first input with the ID
                // sets the definition and contributes its @RG line unchanged in ID.
                auto [defIt, firstLine] = definitions.try_emplace(id);
                ReadGroupDefinition& def = defIt->second;
                def.paths.push_back(inputs[i]->path);
                if (firstLine) {
                    def.line = text;
                    def.tags = tags;
                    idOrder.push_back(id);
                    rgLines.push_back(text);
                } else if (tags != def.tags) {
                    if (strict) {
                        ++def.conflicts;
                        failed = true;
                    } else {
                        // The tag set is the key, so inputs that share a differing definition also
                        // share its new ID. If three inputs define x with tags T, U, U, the output
                        // gets lines for x and x-dup-1, and rgRenames maps x to x-dup-1 for the
                        // second and third input. A fourth with tags V would get x-dup-2.
                        auto [newIt, fresh] = def.newIds.try_emplace(tags);
                        if (fresh) {
                            // Large enough for "-dup-" (5 characters), an int of up to 11 and the
                            // NUL.
                            char suffix[32];
                            std::snprintf(suffix, sizeof suffix, "-dup-%d", ++def.renames);
                            newIt->second = id + suffix;
                            TagMap renamed = tags;
                            renamed["ID"] = newIt->second;
                            std::string renamedLine;
                            rgLines.push_back(formatHeaderLine(renamedLine, "RG", renamed));
                        }
                        // The rename is recorded per input because the same ID stays unchanged for
                        // inputs that match the first definition. The ReadGroupInfo entry keeps
                        // the ID used in its file.
                        rgRenames[i][id] = newIt->second;
                    }
                }
            } else if (type == "PG") {
                // Stored twice for different uses: pgLines is the plain list that loses its
                // duplicates below, while pgLinesByInput keeps the origin, without which an ID or
                // PP could not be resolved within its own file.
                pgLines.push_back(line);
                pgLinesByInput.emplace_back(line, int32_t(i));
            } else if (type == "CO") {
                coLines.push_back(line);
            } else {
                otherLines.push_back(line);
            }
        }
        if (!haveHd) {
            PLX_PRINT_ERROR("The header line (@HD) is missing in BAM file %s\n", path);
            failed = true;
        }
        if (strict && !haveRG) {
            PLX_PRINT_ERROR("There is no readgroup (@RG) in BAM file %s\n", path);
            failed = true;
        }
    }

    // rgLines needs no such pass, since a line was added there only for a new ID or a new
    // differing tag set.
    removeDuplicateLines(pgLines);
    removeDuplicateLines(coLines);
    removeDuplicateLines(otherLines);
    for (const std::string& id : idOrder) {
        const ReadGroupDefinition& def = definitions.at(id);
        // Only strict mode counts conflicts. The message names every input that carries the ID,
        // including those that agree with the first definition.
        if (def.conflicts == 0) continue;
        std::string paths;
        for (const std::string& p : def.paths) paths += (paths.empty() ? "" : ", ") + p;
        std::fprintf(stderr,
                     "Readgroup %s with different attributes is present in multiple bam files:  "
                     "%s.\n",
                     id.c_str(), paths.c_str());
    }
    if (failed) PLX_THROW(std::runtime_error, "Invalid input BAM files");
}

int32_t MergedBamHeader::checkContigs(const std::vector<Contig>& reference, bool allowUnordered) {
    const std::map<std::string, int32_t> refIndex = referenceIndex(reference);
    // A return here leaves the object unchanged. A -1 for wrong order comes later, when contigs
    // and tables have already been rewritten.
    if (!checkAgainstReference(contigs, refIndex, reference, false, nullptr)) return -1;

    // The check above guarantees that the names are in refIndex, so at() cannot throw during the
    // sort.
    std::sort(contigs.begin(), contigs.end(), [&](const Contig& a, const Contig& b) {
        return refIndex.at(a.name) < refIndex.at(b.name);
    });
    // The index must follow the new order before the rows below are rebuilt, as they take the
    // merged positions from it.
    for (size_t j = 0; j < contigs.size(); ++j) contigIndex[contigs[j].name] = int32_t(j);

    int32_t result = 0;
    for (size_t i = 0; i < fileTidOf.size(); ++i) {
        if (fileTidOf[i].empty() && fileContigNames[i].empty()) continue;  // unreadable input
        fileTidOf[i].assign(contigs.size(), -1);
        // previous starts below any valid index, so the first contig passes. Gaps are fine, steps
        // back are not: a file whose contigs sit at merged positions 0, 2, 3 is in order, while 0,
        // 2, 1 is reported at the third. The row is completed either way.
        int32_t previous = -1;
        for (size_t k = 0; k < fileContigNames[i].size(); ++k) {
            const int32_t j = contigIndex.at(fileContigNames[i][k]);
            fileTidOf[i][size_t(j)] = int32_t(k);
            if (j < previous && !allowUnordered) {
                std::fprintf(stderr,
                             "Contigs in bam file %s are not in the same order as the reference "
                             "contigs. The input bam file need be sorted in the reference order.\n",
                             inputs[i]->path.c_str());
                result = -1;
            }
            previous = j;
        }
    }
    return result;
}

// input must be a valid index into inputs. The search uses that input's own IDs, so equal IDs in
// two files lead to separate entries. The pointer refers into readGroups and lasts only as long as
// that vector is unchanged.
const ReadGroupInfo* MergedBamHeader::readGroupOf(const BamRecord* record, int input) const {
    const char* path = inputs[size_t(input)]->path.c_str();
    // An RG field holds text; any other type counts as no read group.
    const char* value = bam_aux_to_string(bam_aux_find(record, "RG"));
    if (!value) {
        PLX_THROW(std::runtime_error, "Read %s from %s has no readgroup\n", bam_get_qname(record),
                  path);
    }
    const std::map<std::string, int32_t>& ids = readGroupIds[size_t(input)];
    auto it = ids.find(value);
    if (it == ids.end()) {
        PLX_THROW(std::runtime_error,
                  "Read %s from %s has a readgroup %s not present in the BAM header\n",
                  bam_get_qname(record), path, value);
    }
    return &readGroups[size_t(it->second)];
}

int32_t MergedBamHeader::getContigIndex(const char* name) const {
    // A null name gives the same -1 as an unknown one; it must not reach find(), which would build
    // a std::string from it.
    if (!name) return -1;
    auto it = contigIndex.find(name);
    return it == contigIndex.end() ? -1 : it->second;
}

// Keeps the first of equal lines and their order, compacting in place. For a, b, a, c the second a
// is skipped, c moves into slot 2 and the size becomes 3.
void removeDuplicateLines(std::vector<std::string>& lines) {
    std::unordered_set<std::string> seen;
    size_t kept = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
        if (!seen.insert(lines[k]).second) continue;
        // seen has its own copy of the text, so moving the line away does not affect later
        // comparisons. The test avoids moving a string onto itself.
        if (kept != k) lines[kept] = std::move(lines[k]);
        ++kept;
    }
    lines.resize(kept);
}

int reorderContigs(std::vector<Contig>& contigs, const std::vector<Contig>& reference,
                   bool dropMissing) {
    const std::map<std::string, int32_t> refIndex = referenceIndex(reference);
    std::vector<bool> dropped(contigs.size(), false);
    // On -1 the caller's contigs are untouched, because the result is assembled in kept and
    // assigned only at the end.
    if (!checkAgainstReference(contigs, refIndex, reference, dropMissing, &dropped)) return -1;
    std::vector<Contig> kept;
    for (size_t k = 0; k < contigs.size(); ++k) {
        // Contigs missing from the reference have to go before the sort, whose at() would throw on
        // them.
        if (!dropped[k]) kept.push_back(contigs[k]);
    }
    // The sort is stable so that entries with the same name, which this list may contain, keep
    // their relative order.
    std::stable_sort(kept.begin(), kept.end(), [&](const Contig& a, const Contig& b) {
        return refIndex.at(a.name) < refIndex.at(b.name);
    });
    contigs = std::move(kept);
    return 0;
}

}  // namespace plx
