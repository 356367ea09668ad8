/*
 * Recalibrates read qualities in place and parses the user option that asks for it. setTables
 * resolves the read groups of the merged header to tables and stores the result in bindings_ under
 * the merged read-group index; filter then looks up the binding of a read's group and hands the
 * quality arrays to that table. setTables has to run before reads flow, since until then the
 * bindings hold their defaults and filter changes nothing. On the option side, init parses and
 * checks the text, and applySettings later passes the values that were given on to a table.
 */
#include "readdata/reads/qualtransform.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/errorformat.h"
#include "base/parse.h"
#include "readdata/reads/mergedheader.h"

namespace plx {

namespace {

// The highest static level: the table's quantization map has 254 entries.
constexpr int32_t kMaxLevel = 253;

// A writable indel-quality array of the read, or null when there is none to
// write: the shared default text of reads without BI/BD is the same memory
// for every read, and a BI/BD value shorter than the read would be overrun.
char* ownIndelQuals(const char* quals, int32_t length) {
    // The default text starts at one address whatever length is asked for, so comparing pointers
    // is enough.
    if (quals == defaultIndelQuals(length)) return nullptr;
    // A negative length counts as 0 here; cast directly to size_t it would become a huge number.
    if (std::strlen(quals) < size_t(std::max(length, 0))) return nullptr;
    // A BAM read's BI/BD value lies in the read's own record buffer, which
    // the read hands out read-only only because most callers must not edit
    // it; the transform is the one place that rewrites it.
    return const_cast<char*>(quals);
}

// "%s: Invalid %s value %s\n" unless text is a whole base-10 integer within
// int32 (leading zeros are not octal).
bool readInt32(const ReadFilter& filter, const std::string& key, const std::string& text,
               int32_t* out) {
    // Steps over one sign to look at the first digit, because strtoll accepts leading blanks and
    // gives 0 for empty text. "+7" passes; "", "-", " 7" and "7x" are refused.
    const char* digits = text.c_str() + (text[0] == '-' || text[0] == '+');
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an ERANGE left from earlier would reject a good
    // number.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*digits < '0' || *digits > '9' || *end != '\0' || errno == ERANGE || v < INT32_MIN ||
        v > INT32_MAX) {
        PLX_PRINT_ERROR("%s: Invalid %s value %s\n", filter.name.c_str(), key.c_str(),
                        text.c_str());
        return false;
    }
    *out = int32_t(v);
    return true;
}

}  // namespace

// ---- QualTransform ----

QualTransform::QualTransform(const MergedBamHeader* header)
    : ReadFilter("QualTransform"),
      bindings_(header ? header->readGroups.size() : 0),
      header_(header) {}

// Looks a read group up twice: by ID alone to find its table, then with the platform text in the
// chosen table, since that second call also records the platform there. flags runs parallel to
// tables, and entries it lacks count as 0, meaning base and indel qualities. The tables are kept
// as plain pointers and have to outlive their use here.
void QualTransform::setTables(const std::vector<QualCalTable*>& tables,
                              const std::vector<int32_t>& flags) {
    tables_ = tables;
    flags_ = flags;
    flags_.resize(tables_.size(), 0);
    bindings_.resize(header_ ? header_->readGroups.size() : 0);
    if (!header_) return;
    int errors = 0;
    int bound = 0;
    for (const ReadGroupInfo& group : header_->readGroups) {
        // Stored under group.index, as filter looks it up that way; the index must lie within
        // readGroups.
        QualCalBinding& e = bindings_[size_t(group.index)];
        e.tableIndex = -1;
        if (group.id.empty() || group.platform.empty() || tables_.empty()) {
            e.groupIndex = -1;
            continue;
        }
        // The search goes on after a match so that conflicts are found. If tables 0 and 2 both
        // know the group, one error is printed and tableIndex ends as 2.
        for (size_t k = 0; k < tables_.size(); ++k) {
            if (tables_[k]->getReadGroupIndex(group.id.c_str(), nullptr) < 0) continue;
            if (e.tableIndex >= 0) {
                std::fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n",
                             group.id.c_str());
                ++errors;
            }
            // The last table that knows the read group wins.
            e.tableIndex = int32_t(k);
        }
        if (e.tableIndex < 0) {
            e.groupIndex = -1;
            continue;
        }
        e.groupIndex = tables_[size_t(e.tableIndex)]->getReadGroupIndex(group.id.c_str(),
                                                                        group.platform.c_str());
        if (e.groupIndex < 0) {
            std::fprintf(
                stderr,
                "Warning: read group %s has an unknown platform %s, quality correction will not "
                "be applied\n",
                group.id.c_str(), group.platform.c_str());
            // Clears tableIndex too: filter tests that field alone, so a groupIndex of -1 by
            // itself would still send reads to the table.
            e = QualCalBinding{};
        } else {
            ++bound;
        }
    }
    // Thrown after the loop, so that the conflicts of all read groups are printed first.
    if (errors > 0) PLX_THROW(std::invalid_argument, "Conflicting QualCal tables");
    if (bound == 0) {
        std::fputs("Warning: none of the QualCal tables is applicable to the input BAM files\n",
                   stderr);
    }
}

// A read without a read group, with an index outside bindings_, or with an unbound group passes
// through unchanged. The method only reads the transform's own state; what it changes belongs to
// the read.
Read* QualTransform::filter(Read* read) const {
    const ReadGroupInfo* group = read->readGroup;
    if (!group || group->index < 0 || size_t(group->index) >= bindings_.size()) return read;
    const QualCalBinding& e = bindings_[size_t(group->index)];
    if (e.tableIndex < 0 || size_t(e.tableIndex) >= tables_.size()) return read;
    const QualCalTable* table = tables_[size_t(e.tableIndex)];
    // Leaves before addDefaultIndelQuals, so these reads are spared the growth of their buffer by
    // BI/BD fields nobody rewrites.
    if (flags_[size_t(e.tableIndex)] & kBaseQualsOnly) {
        table->recalibrateRead(*read, read->quals(), nullptr, nullptr, e);
        return read;
    }
    // May move the read's buffer: the quality pointers are taken after it.
    read->addDefaultIndelQuals();
    char* ins = ownIndelQuals(read->insertionQuals(), read->length);
    char* del = ownIndelQuals(read->deletionQuals(), read->length);
    table->recalibrateRead(*read, read->quals(), ins, del, e);
    return read;
}

// Makes the same tests as filter, so the answer is true for just those read groups whose reads
// filter would give indel qualities.
bool QualTransform::needsIndelQuals(const ReadGroupInfo* readGroup) const {
    if (!readGroup || readGroup->index < 0 || size_t(readGroup->index) >= bindings_.size())
        return false;
    const int32_t k = bindings_[size_t(readGroup->index)].tableIndex;
    if (k < 0 || size_t(k) >= tables_.size()) return false;
    return (flags_[size_t(k)] & kBaseQualsOnly) == 0;
}

// ---- QualCalFilter ----

bool QualCalFilter::init(const char* text) {
    // Null text succeeds and leaves the settings as they are; any other text starts with no
    // options and no levels.
    if (text == nullptr) return true;
    options.clear();
    levels.clear();
    parseKeyValueMap(text, ",", "=", options);
    const auto found = options.find("table");
    if (found == options.end()) {
        PLX_PRINT_ERROR("%s: missing param table\n", name.c_str());
        return false;
    }
    table = found->second;
    // Taken out so that the loop below does not report it as unknown, and so that options holds
    // just the settings applySettings asks about.
    options.erase(found);

    // Checking goes on after a bad value, so one run reports the problems of all options.
    bool ok = true;
    for (const auto& [key, value] : options) {
        if (key == "prior") {
            char* end = nullptr;
            errno = 0;
            const double v = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || errno == ERANGE) {
                PLX_PRINT_ERROR("%s: Invalid %s value %s\n", name.c_str(), key.c_str(),
                                value.c_str());
                ok = false;
            } else {
                prior = v;
            }
        } else if (key == "min_qual") {
            // readInt32 stands on the left of && so that it still runs, and prints, when an
            // earlier option has failed.
            ok = readInt32(*this, key, value, &min_qual) && ok;
        } else if (key == "indel") {
            if (strcasecmp(value.c_str(), "false") == 0) {
                baseOnly = true;
            } else if (strcasecmp(value.c_str(), "true") == 0) {
                baseOnly = false;
            } else {
                PLX_PRINT_ERROR("%s: Unknown indel val %s\n", name.c_str(), value.c_str());
                ok = false;
            }
        } else if (key == "levels") {
            std::vector<std::string> pieces;
            splitString(value.c_str(), "/", pieces);
            // Levels keep the order given. For "10/300/20" the loop stores 10 and 20, reports 300
            // and makes init fail.
            for (const std::string& piece : pieces) {
                int32_t level = 0;
                if (!readInt32(*this, key, piece, &level)) {
                    ok = false;
                } else if (level < 0) {
                    PLX_PRINT_ERROR("%s: Negative level %s\n", name.c_str(), piece.c_str());
                    ok = false;
                } else if (level > kMaxLevel) {
                    PLX_PRINT_ERROR("%s: Level %s above 253\n", name.c_str(), piece.c_str());
                    ok = false;
                } else {
                    levels.push_back(level);
                }
            }
        } else if (key == "rounding_down") {
            if (parseBool(value.c_str(), &rounding_down) != 0) {
                PLX_PRINT_ERROR("%s: Unknown rounding val %s\n", name.c_str(), value.c_str());
                ok = false;
            }
        } else {
            PLX_PRINT_ERROR("%s: Unknown param %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

void QualCalFilter::printUsage() const {
    std::fprintf(stderr, "%s option:\n", name.c_str());
    std::fprintf(stderr,
                 "\n\t--read_filter "
                 "%s,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,rounding_down=true/"
                 "false\n",
                 name.c_str());
    std::fputs("\n", stderr);
}

// A setting the user did not give is not passed on, so the table keeps its own value instead of
// this class's default. The indel option is absent here because it reaches the transform through
// tableFlag.
void QualCalFilter::applySettings(QualCalTable* target) const {
    if (!levels.empty()) target->setQuantizationLevels(levels);
    if (options.count("rounding_down")) target->setRoundingDown(rounding_down);
    if (options.count("prior")) target->setPrior(prior);
    if (options.count("min_qual")) target->setMinQual(min_qual);
}

static TemplateReadFilterBuilder<QualCalFilter> qualCalFilterBuilder("QualCalFilter");

}  // namespace plx
