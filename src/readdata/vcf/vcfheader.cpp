/*
 * Parses the "#" lines at the head of a VCF into sample names, definitions grouped by section
 * name, and free-form meta lines, and lets callers query, edit, merge and write them back.
 * VCFHeader::read fills these three containers and leaves the handle at the first data line. The
 * editing calls work on the containers directly, and those that add a definition replace an
 * earlier one with the same ID. The format line and the column line are not stored; write produces
 * both anew. Look-ups return pointers into the containers, so a change to the header can
 * invalidate them.
 */
#include "readdata/vcf/vcfheader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string_view>

#include "base/version.h"

namespace plx {

namespace {

constexpr char kColumnLine[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
constexpr size_t kColumnLineLength = sizeof kColumnLine - 1;  // 38
constexpr char kFormatColumn[] = "\tFORMAT\t";
constexpr size_t kFormatColumnLength = sizeof kFormatColumn - 1;  // 8

// The description carries its own quotation marks, because write prints attribute texts exactly as
// they are stored.
struct StandardDefinition {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

constexpr StandardDefinition kStandardFormats[] = {
    {"AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer",
     "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

// No INFO row is standard yet; the look-up is kept symmetric with FORMAT.
constexpr StandardDefinition kStandardInfos[] = {{nullptr, nullptr, nullptr, nullptr}};

// Returns the first row with this ID, or null. Rows with a null id are skipped before strcmp sees
// them, so a table may consist of a placeholder row.
const StandardDefinition* findStandard(const StandardDefinition* begin,
                                       const StandardDefinition* end, const char* id) {
    for (const StandardDefinition* d = begin; d != end; ++d) {
        if (d->id && std::strcmp(d->id, id) == 0) return d;
    }
    return nullptr;
}

// One whole line, '\n' included when the input has it, however long it is.
// 0 at the end of input, negative on a read error; a line cut short by an
// error is not returned.
ssize_t readHeaderLine(IOHandle* handle, std::string& line) {
    // Each round takes at most 4095 bytes, so a line of 5000 bytes needs at least two. A piece
    // without a final newline means either that the line goes on or that the input ends; the next
    // round tells which, and a last line without a newline is still returned.
    constexpr size_t kPiece = 4095;
    char piece[kPiece + 1];
    line.clear();
    for (;;) {
        const ssize_t n = handle->read_until(piece, kPiece, '\n');
        if (n < 0) return n;
        if (n == 0) return ssize_t(line.size());
        line.append(piece, size_t(n));
        if (piece[n - 1] == '\n') return ssize_t(line.size());
    }
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Finds the definition by ID, or appends one, then sets its attributes from key and value pointers
// up to a null. A null id counts as the empty ID. An existing definition keeps its place in the
// section.
void addDefinitionV(VCFHeader& header, const char* section, const char* id, va_list args) {
    std::vector<VCFHeader::Definition>& defs = header.sections[section];
    const std::string_view wanted(id ? id : "");
    VCFHeader::Definition* def = nullptr;
    for (VCFHeader::Definition& d : defs) {
        if (d.id == wanted) {
            def = &d;
            break;
        }
    }
    if (!def) {
        defs.emplace_back();
        def = &defs.back();
        def->id = wanted;
    }
    // The new list replaces the old one entirely; attributes that the caller does not pass are
    // lost, not merged.
    def->attributes.clear();
    for (;;) {
        const char* key = va_arg(args, const char*);
        if (!key) break;
        const char* value = va_arg(args, const char*);
        // A null value also ends the list, and its key is dropped with it.
        if (!value) break;
        std::string attribute(key);
        attribute += '=';
        attribute += value;
        def->attributes.push_back(std::move(attribute));
    }
}

// Looks at the first definition with this ID. True means that the definition exists; an output
// stays null when its attribute is missing, so callers must check each one. The texts belong to
// the header, and a quoted description keeps its quotation marks.
bool getDefinitionFields(const std::map<std::string, std::vector<VCFHeader::Definition>>& sections,
                         const char* section, const char* id, const char*& number,
                         const char*& type, const char*& description) {
    number = type = description = nullptr;
    auto it = sections.find(section);
    if (it == sections.end()) return false;
    for (const VCFHeader::Definition& d : it->second) {
        if (d.id != id) continue;
        for (const std::string& a : d.attributes) {
            if (startsWith(a, "Number=")) {
                number = a.c_str() + 7;
            } else if (startsWith(a, "Type=")) {
                type = a.c_str() + 5;
            } else if (startsWith(a, "Description=")) {
                description = a.c_str() + 12;
            }
        }
        return true;
    }
    return false;
}

}  // namespace

void VCFHeader::read(IOHandle* handle) {
    metaLines.clear();
    samples.clear();
    sections.clear();
    // Holds the offset of the line about to be read. The first data line can be recognised only
    // after it has been consumed, and this offset is what lets the handle go back in front of it.
    int64_t pos = handle->seek(0, SEEK_CUR);
    std::string line;
    for (;;) {
        if (readHeaderLine(handle, line) <= 0) return;
        if (line[0] != '#') {
            handle->seek(pos, SEEK_SET);
            return;
        }
        pos = handle->seek(0, SEEK_CUR);

        // Matches a column line that has something after FORMAT. One that ends at INFO or at
        // FORMAT has no samples; it falls through and is skipped below because its second
        // character is not "#".
        if (line.size() >= kColumnLineLength + kFormatColumnLength &&
            line.compare(0, kColumnLineLength, kColumnLine) == 0 &&
            line.compare(kColumnLineLength, kFormatColumnLength, kFormatColumn) == 0) {
            // The line was read whole, so a sample name of any length stays
            // in one piece. A CR of a CR LF ending is not part of the name.
            size_t lineEnd = line.size();
            if (lineEnd > 0 && line[lineEnd - 1] == '\n') --lineEnd;
            if (lineEnd > 0 && line[lineEnd - 1] == '\r') --lineEnd;
            // Empty names between TABs are kept, so a name's index in samples stays equal to the
            // index of its sample column.
            size_t at = kColumnLineLength + kFormatColumnLength;
            for (;;) {
                const size_t tab = line.find('\t', at);
                if (tab == std::string::npos || tab >= lineEnd) {
                    samples.emplace_back(line, at, lineEnd - at);
                    break;
                }
                samples.emplace_back(line, at, tab - at);
                at = tab + 1;
            }
            continue;
        }

        size_t length = line.size();
        // The trailing characters must go before the test for a closing ">", which looks at the
        // last character of the line.
        while (length > 0 &&
               (line[length - 1] == '\r' || line[length - 1] == '\t' || line[length - 1] == '\n'))
            --length;
        line.resize(length);
        if (length < 2 || line[1] != '#') continue;

        const size_t eq = line.find('=');
        // The first two characters are known to be "#", so eq is at least 2 when found and eq - 2
        // cannot wrap. For "##INFO=<ID=DP,Number=1>" eq is 6, the text runs from 8 up to 22, the
        // first comma is at 13, the ID becomes "DP" and "Number=1" is the one attribute.
        if (eq != std::string::npos && eq + 1 < length && line[eq + 1] == '<' &&
            line[length - 1] == '>') {
            Definition def;
            const size_t textBegin = eq + 2;
            const size_t textEnd = length - 1;
            // A line with nothing between the brackets still adds a definition, with an empty ID
            // and no attributes.
            if (textEnd > textBegin) {
                size_t at = textBegin;
                for (;;) {
                    // Commas inside quotes split too: a description "a, b" is stored as two
                    // attributes. Because write joins attributes with a comma and nothing else,
                    // the text comes out unchanged.
                    size_t comma = line.find(',', at);
                    if (comma == std::string::npos || comma > textEnd) comma = textEnd;
                    if (line.compare(at, 3, "ID=") == 0 && comma - at >= 3) {
                        def.id.assign(line, at + 3, comma - at - 3);
                    } else {
                        def.attributes.emplace_back(line, at, comma - at);
                    }
                    if (comma == textEnd) break;
                    at = comma + 1;
                }
            }
            sections[line.substr(2, eq - 2)].push_back(std::move(def));
        } else if (eq != std::string::npos && line.compare(2, eq - 2, "fileformat") == 0) {
            // Dropped because write puts its own format line first; keeping it would give the
            // output two.
            continue;
        } else {
            metaLines.emplace_back(line, 2);
        }
    }
}

// Emits sections in the order of the map's keys, then the meta lines, then the column line, all
// gathered into one text for a single write call.
void VCFHeader::write(IOHandle* handle) {
    std::string text = "##fileformat=VCFv4.2\n";
    for (auto& [name, defs] : sections) {
        if (name == "INFO" || name == "FORMAT") {
            // Sorts the header's own vectors, so a cursor or pointer obtained from findDefinition
            // for INFO or FORMAT may stand at another definition afterwards. Other sections,
            // contig among them, keep their order. The sort is stable, so definitions sharing an
            // ID stay in sequence.
            std::stable_sort(defs.begin(), defs.end(),
                             [](const Definition& a, const Definition& b) { return a.id < b.id; });
        }
        for (const Definition& d : defs) {
            text += "##";
            text += name;
            text += "=<ID=";
            text += d.id;
            for (const std::string& a : d.attributes) {
                text += ',';
                text += a;
            }
            text += ">\n";
        }
    }
    for (const std::string& m : metaLines) {
        text += "##";
        text += m;
        text += '\n';
    }
    text += kColumnLine;
    // The FORMAT column is written only together with sample columns.
    if (!samples.empty()) {
        text += "\tFORMAT";
        for (const std::string& s : samples) {
            text += '\t';
            text += s;
        }
    }
    text += '\n';
    handle->write(text.data(), text.size());
}

// Appends without looking for the key; to replace an entry, call removeMeta first.
void VCFHeader::addMeta(const char* key, const char* value) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s=%s", key, value);
    metaLines.emplace_back(buf);
}

void VCFHeader::removeMeta(const char* key) {
    const size_t n = std::strlen(key);
    std::erase_if(metaLines, [&](const std::string& m) {
        // Requiring "=" right after the key keeps a key from matching a longer one that begins
        // with it.
        return m.size() > n && m[n] == '=' && m.compare(0, n, key) == 0;
    });
}

// Start with cursor at 0 and pass it back unchanged to get the next match. With a key the result
// is the text after "="; with a null key it is each whole entry in turn. Null means that no
// further entry matches.
const char* VCFHeader::getMeta(const char* key, size_t& cursor) const {
    if (!key) {
        if (cursor >= metaLines.size()) return nullptr;
        return metaLines[cursor++].c_str();
    }
    const size_t n = std::strlen(key);
    for (; cursor < metaLines.size(); ++cursor) {
        const std::string& m = metaLines[cursor];
        if (m.size() > n && m[n] == '=' && m.compare(0, n, key) == 0) {
            ++cursor;
            return m.c_str() + n + 1;
        }
    }
    return nullptr;
}

void VCFHeader::addSample(const char* name) {
    samples.emplace_back(name);
}

bool VCFHeader::uniquifySamples() {
    // Counts of the names as read; texts given to earlier repeats are not
    // taken into account, nor names further down the list.
    std::map<std::string, size_t> met;
    char suffix[24];
    for (std::string& sample : samples) {
        // c is the number of times this name was met before, so the first occurrence keeps its
        // name and the second tries ":1".
        size_t c = met[sample]++;
        if (c == 0) continue;
        std::string candidate;
        for (;;) {
            std::snprintf(suffix, sizeof suffix, ":%lu", static_cast<unsigned long>(c));
            candidate = sample + suffix;
            // Skips a candidate that was itself read as a name: A, A:1, A gives c = 1 for the last
            // one, "A:1" is taken, and it becomes "A:2". The bound on c ends the search at the
            // latest when c + 1 reaches the number of samples.
            if (!met.count(candidate) || c + 1 >= samples.size()) break;
            ++c;
        }
        sample = std::move(candidate);
    }
    // met has one entry per distinct name as read, so fewer entries than samples means that at
    // least one was renamed.
    return met.size() < samples.size();
}

// The variable arguments are const char* keys and values in pairs, closed by a null of pointer
// type. A plain 0 would be passed as an int, which va_arg must not read as a pointer.
void VCFHeader::addDefinition(const char* section, const char* id, ...) {
    va_list args;
    va_start(args, id);
    addDefinitionV(*this, section, id, args);
    va_end(args);
}


// The section name and the ID both come from algoName, so a second call for the same name replaces
// the first entry. Version and date get their quotation marks here; commandLine is stored as
// given.
void VCFHeader::addCommandLine(const std::string& algoName, const std::string& commandLine) {
    const std::string section = "PlenarixCommandLine." + algoName;
    const std::string version = std::string("\"") + kReleaseIdentifier + "\"";
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The date text ends in a literal Z, so the time has to be broken down as UTC, not local time.
    gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "\"%FT%TZ\"", &utc);
    addDefinition(section.c_str(), algoName.c_str(), "Version", version.c_str(), "Date", date,
                  "CommandLine", commandLine.c_str(), static_cast<const char*>(nullptr));
}
void VCFHeader::addInfo(const char* id, const char* number, const char* type,
                        const char* description) {
    addDefinition("INFO", id, "Number", number, "Type", type, "Description", description,
                  static_cast<const char*>(nullptr));
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type,
                          const char* description) {
    addDefinition("FORMAT", id, "Number", number, "Type", type, "Description", description,
                  static_cast<const char*>(nullptr));
}

// An ID outside the table adds nothing. A known one overwrites the header's current definition of
// that ID.
void VCFHeader::addStandardFormat(const char* id) {
    const StandardDefinition* d =
        findStandard(std::begin(kStandardFormats), std::end(kStandardFormats), id);
    if (d) addFormat(d->id, d->number, d->type, d->description);
}

void VCFHeader::addStandardInfo(const char* id) {
    const StandardDefinition* d =
        findStandard(std::begin(kStandardInfos), std::end(kStandardInfos), id);
    if (d) addInfo(d->id, d->number, d->type, d->description);
}

// A null id removes the whole section. A section left empty is erased as well, so later look-ups
// find it absent.
void VCFHeader::removeDefinition(const char* section, const char* id) {
    auto it = sections.find(section);
    if (it == sections.end()) return;
    if (id) {
        std::erase_if(it->second, [id](const Definition& d) { return d.id == id; });
    } else {
        it->second.clear();
    }
    if (it->second.empty()) sections.erase(it);
}

void VCFHeader::removeInfo(const char* id) {
    removeDefinition("INFO", id);
}

void VCFHeader::removeFormat(const char* id) {
    removeDefinition("FORMAT", id);
}

// The cursor works as in getMeta, with a null id stepping through every definition. The result can
// be modified in place, but adding to or removing from the section may invalidate it.
VCFHeader::Definition* VCFHeader::findDefinition(const char* section, const char* id,
                                                 size_t& cursor) {
    auto it = sections.find(section);
    if (it == sections.end()) return nullptr;
    std::vector<Definition>& defs = it->second;
    if (!id) {
        if (cursor >= defs.size()) return nullptr;
        return &defs[cursor++];
    }
    for (; cursor < defs.size(); ++cursor) {
        if (defs[cursor].id == id) return &defs[cursor++];
    }
    return nullptr;
}

bool VCFHeader::getInfo(const char* id, const char*& number, const char*& type,
                        const char*& description) const {
    return getDefinitionFields(sections, "INFO", id, number, type, description);
}

bool VCFHeader::getFormat(const char* id, const char*& number, const char*& type,
                          const char*& description) const {
    return getDefinitionFields(sections, "FORMAT", id, number, type, description);
}

// Appends the other header's samples, then the meta lines and definitions that this one lacks.
// Definitions are compared by ID alone, and this header's version stays when both have one.
// sampleMap gives each of the other's samples its index here: with two samples present and three
// added it is 2, 3, 4.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleMap) {
    const size_t otherSamples = other.samples.size();
    sampleMap.assign(otherSamples, -1);
    for (size_t i = 0; i < otherSamples; ++i) {
        sampleMap[i] = int(samples.size());
        samples.push_back(other.samples[i]);
    }

    std::set<std::string_view> known(metaLines.begin(), metaLines.end());
    // known holds views into metaLines, and growing that vector could move the strings under them.
    // New lines are therefore collected here and inserted once the set is no longer consulted.
    std::vector<std::string> added;
    for (const std::string& m : other.metaLines) {
        if (known.insert(m).second) added.push_back(m);
    }
    metaLines.insert(metaLines.end(), added.begin(), added.end());

    for (const auto& [name, otherDefs] : other.sections) {
        std::vector<Definition>& defs = sections[name];
        for (const Definition& d : otherDefs) {
            const bool present = std::any_of(defs.begin(), defs.end(),
                                             [&](const Definition& x) { return x.id == d.id; });
            if (present) continue;
            // A contig that this header does not declare ends the merge. Samples, meta lines and
            // the sections ordered before "contig" have been added by then, so false leaves a
            // partly merged header.
            if (name == "contig") return false;
            defs.push_back(d);
        }
    }
    return true;
}

std::map<std::string, std::vector<Contig>> VCFHeader::getContigsByAssembly() const {
    std::map<std::string, std::vector<Contig>> out;
    auto it = sections.find("contig");
    if (it == sections.end()) return out;
    // Declared outside the loop, so a contig line without an assembly attribute joins the group of
    // the line before it. Lines ahead of the first such attribute go under the empty name.
    std::string assembly;
    for (const Definition& d : it->second) {
        Contig contig;
        contig.name = d.id;
        contig.start = 0;
        // Stands for an unknown length and remains when the line has no length attribute.
        contig.length = 0xFFFFFFFFu;
        for (const std::string& a : d.attributes) {
            if (startsWith(a, "length=")) {
                // A length beyond 32 bits cannot be a Locus: it reads as
                // unknown rather than wrapping to a wrong small length.
                const unsigned long long length = std::strtoull(a.c_str() + 7, nullptr, 10);
                contig.length = length >= 0xFFFFFFFFull ? 0xFFFFFFFFu : Locus(length);
            } else if (startsWith(a, "assembly=")) {
                assembly.assign(a, 9);
            }
        }
        out[assembly].push_back(std::move(contig));
    }
    return out;
}

// Returns each contig name once, in the order of the header's lines. When a name occurs under
// several assemblies, emplace keeps the first one met, which is the one whose assembly name sorts
// first, not the one declared first.
std::vector<Contig> headerContigs(const VCFHeader& header) {
    std::map<std::string, Contig> byName;
    for (const auto& [assembly, contigs] : header.getContigsByAssembly()) {
        for (const Contig& contig : contigs) byName.emplace(contig.name, contig);
    }
    std::vector<Contig> ordered;
    const auto section = header.sections.find("contig");
    if (section == header.sections.end()) return ordered;
    std::set<std::string> seen;
    for (const VCFHeader::Definition& d : section->second) {
        if (!seen.insert(d.id).second) continue;
        // The look-up cannot fail: byName was built from these same definitions, under the same
        // IDs.
        ordered.push_back(byName.at(d.id));
    }
    return ordered;
}

bool isVcfFile(const char* path) {
    std::unique_ptr<IOHandle> handle = openIOHandle(path, "r");
    if (!handle) return false;
    // Exactly the 12 characters of "##fileformat", without a terminator, hence memcmp. A file that
    // yields fewer bytes is not taken for a VCF.
    char buf[12];
    const ssize_t n = handle->read(buf, sizeof buf);
    handle->close();
    return n == ssize_t(sizeof buf) && std::memcmp(buf, "##fileformat", sizeof buf) == 0;
}

}  // namespace plx
