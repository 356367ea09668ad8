/*
 * Decides read by read what is passed on or dropped, by SAM flags, by mapping quality or by how
 * little of a soft-clipped read is left unclipped, and holds the name-to-builder map through which
 * filters are created. A builder makes a filter with its defaults and hands the option text to
 * init, which splits it into pairs, checks the values and fills the fields that filter reads
 * later. Options must therefore be settled before reads flow, since filter takes no lock. The flag
 * filter also keeps its parsed entries, so that derive can replay them on another base mask.
 */
#include "readdata/reads/readfilter.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/errorformat.h"
#include "base/parse.h"

namespace plx {

// ---- base and registry ----

bool ReadFilter::init(const char*) {
    // The default for a filter without options: any text is accepted and ignored.
    return true;
}

bool ReadFilter::needsIndelQuals(const ReadGroupInfo*) const {
    return false;
}

void ReadFilter::printUsage() const {}

std::map<std::string, ReadFilterBuilder*>& readFilterRegistry() {
    // Built on first use, so the builders of any unit may register before
    // main whatever the order of static initialisation.
    static std::map<std::string, ReadFilterBuilder*> registry;
    return registry;
}

void registerReadFilter(const std::string& name, ReadFilterBuilder* builder) {
    // The map has no lock, so registration belongs to static initialisation, before threads look
    // names up.
    readFilterRegistry()[name] = builder;
}

namespace {

// A numeric option value: a whole base-10 integer (leading zeros are not
// octal) in [min, max]. Otherwise prints why, naming the filter, the option
// and the value, and returns false leaving *out alone.
bool decimalOption(const ReadFilter& filter, const std::string& key, const std::string& value,
                   int32_t min, int32_t max, int32_t* out) {
    const char* text = value.c_str();
    // Steps over one sign so that the check below sees the first digit. It rejects what strtoll
    // alone would let through: leading blanks, and an empty value, which would otherwise read as
    // 0.
    const char* digits = text + (*text == '-' || *text == '+');
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good value
    // look out of range.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (*digits < '0' || *digits > '9' || *end != '\0') {
        PLX_PRINT_ERROR("%s: Invalid %s value %s\n", filter.name.c_str(), key.c_str(),
                        value.c_str());
        return false;
    }
    if (errno == ERANGE || v < min || v > max) {
        PLX_PRINT_ERROR("%s: %s val %s is out of range [%s, %s]\n", filter.name.c_str(),
                        key.c_str(), value.c_str(), std::to_string(min).c_str(),
                        std::to_string(max).c_str());
        return false;
    }
    *out = int32_t(v);
    return true;
}

}  // namespace

// ---- FlagFilter ----

const FlagName flagNameTable[12] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
};

Read* FlagFilter::filter(Read* read) const {
    // One shared bit is enough for a hit. In drop mode a hit drops the read; in pass mode a miss
    // does. With mask 0 nothing hits, so drop mode passes every read and pass mode passes none.
    const bool hit = (read->flagWord() & mask) != 0;
    return hit != dropMode ? read : nullptr;
}

bool FlagFilter::init(const char* options) {
    if (options == nullptr) return true;
    // A second init replaces the earlier entries instead of adding to them. With null options they
    // stay as they were.
    entries.clear();
    bool ok = true;
    std::vector<std::pair<std::string, std::string>> pairs;
    // A list rather than a map, because drop and pass may repeat and their order matters:
    // drop=DUP,pass=DUP ends with DUP kept, the reverse order with DUP dropped.
    parseKeyValueList(options, ",", "=", pairs);
    for (const auto& [key, value] : pairs) {
        if (key != "pass" && key != "drop") {
            PLX_PRINT_ERROR("%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
            continue;
        }
        std::vector<std::string> pieces;
        splitString(value.c_str(), "+", pieces);
        if (pieces.empty()) {
            PLX_PRINT_ERROR("%s: Empty %s\n", name.c_str(), key.c_str());
            ok = false;
        }
        uint32_t bits = 0;
        for (const std::string& piece : pieces) {
            if (piece == "all") {
                if (pieces.size() > 1) {
                    PLX_PRINT_ERROR("%s: \"all\" cannot be combined with other flags with \"+\"\n",
                                    name.c_str());
                    ok = false;
                } else {
                    bits = 0xFFF;
                }
                continue;
            }
            uint32_t number = 0;
            const int rc = parseUInt(piece.c_str(), &number);
            // Numbers from 0x80000000 up are refused. The flag names are tried only when parseUInt
            // reports EINVAL, so a number refused for another reason goes straight to the error
            // message.
            bool known = rc == 0 && number < 0x80000000u;
            if (rc == EINVAL) {
                for (const FlagName& flag : flagNameTable) {
                    if (strcasecmp(flag.name, piece.c_str()) == 0) {
                        number = flag.bit;
                        known = true;
                        break;
                    }
                }
            }
            if (!known) {
                PLX_PRINT_ERROR("%s: Unknown bam flag value %s\n", name.c_str(), piece.c_str());
                ok = false;
                continue;
            }
            bits |= number;
        }
        // Bits above the 12 flags are cut off, so 4095 means the same as "all". The entry is
        // stored even after an error, with the pieces that were understood; the false result is
        // what tells the caller to refuse the filter.
        entries.push_back({key == "pass", int32_t(bits & 0xFFF)});
    }
    computeMode(0, dropMode, mask);
    return ok;
}

// Replays the entries in order, starting in drop mode with baseMask. An entry that agrees with the
// mode adds its bits to the mask and an opposing one takes them out: base 0x704 with pass=DUP
// gives 0x304, still dropping. After drop=all the mode is pass with an empty mask, and a following
// pass=DUP+UNMAP makes the mask 0x404, so just reads with one of those flags survive.
void FlagFilter::computeMode(uint32_t baseMask, bool& drop, uint32_t& result) const {
    drop = true;
    result = baseMask;
    for (const Entry& e : entries) {
        const uint32_t bits = uint32_t(e.mask);
        if (bits == 0xFFF) {
            // Every flag: the entry decides the mode and later entries make
            // the exceptions.
            drop = e.isPass;
            result = 0;
        } else if (drop != e.isPass) {
            result |= bits;
        } else {
            result &= ~bits;
        }
    }
}

// Starts from baseMask and the stored entries, not from this filter's own mask, which init
// computed from base 0. One parsed filter can so serve several base masks without being changed.
std::unique_ptr<FlagFilter> FlagFilter::derive(uint32_t baseMask) const {
    auto derived = std::make_unique<FlagFilter>();
    computeMode(baseMask, derived->dropMode, derived->mask);
    return derived;
}

void FlagFilter::printUsage() const {
    std::fprintf(stderr, "%s option:\n", name.c_str());
    std::fprintf(stderr, "\n\t--read_filter %s,drop=xxx,pass=yyy\n\n", name.c_str());
    std::fputs(
        "\tFlagFilter option supports any combinations of drop and pass,\n"
        "\tseparated by ',', while drop/pass value could be 'all' or \n"
        "\tcombination of bam flags separated by '+'.\n"
        "\tbam flag can be abbreviation (case-insensitive) or bits as: \n\n",
        stderr);
    std::fprintf(stderr, "\t%*s\tflag\tdescr\n", 16, "abbr");
    std::fputs("\t--------------------------------------------------------------------\n", stderr);
    // Printed from the table that init searches, so the help and the accepted names cannot drift
    // apart.
    for (const FlagName& flag : flagNameTable) {
        std::fprintf(stderr, "\t%*s\t0x%x\t%s\n", 16, flag.name, flag.bit, flag.description);
    }
    std::fputs("\n", stderr);
}

// ---- MapQualFilter ----

Read* MapQualFilter::filter(Read* read) const {
    // The limit itself passes: with the default of 10, quality 9 is dropped and 10 is kept.
    return int32_t(read->mapq) < min_map_qual ? nullptr : read;
}

bool MapQualFilter::init(const char* options) {
    if (options == nullptr) return true;
    // Errors are collected rather than returned at once, so one run reports each bad option. In
    // the loop the check stands left of "&& ok" for the same reason: the other way round, it would
    // be skipped after a first error.
    bool ok = true;
    std::map<std::string, std::string> pairs;
    parseKeyValueMap(options, ",", "=", pairs);
    for (const auto& [key, value] : pairs) {
        if (key == "min_map_qual") {
            // Mapping qualities are one byte.
            ok = decimalOption(*this, key, value, 0, 255, &min_map_qual) && ok;
        } else {
            PLX_PRINT_ERROR("%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

void MapQualFilter::printUsage() const {
    std::fprintf(stderr, "%s option:\n", name.c_str());
    std::fprintf(stderr, "\n\t--read_filter %s,min_map_qual=INT\n", name.c_str());
    std::fputs("\n", stderr);
}

// ---- OverclippingFilter ----

Read* OverclippingFilter::filter(Read* read) const {
    int leading = 0, trailing = 0;
    read->countSoftClips(leading, trailing, 0);
    // Enough unclipped bases keep the read however it is clipped. With the defaults, a 100-base
    // read clipped by 40 and 35 leaves 25, under 30, and is dropped because both ends are clipped.
    // Clipped by 75 at one end it also leaves 25, but is dropped only if count_both_ends is false.
    // A short read without clips is kept either way.
    if (read->length - leading - trailing >= min_align_len) return read;
    const int ends = (leading > 0) + (trailing > 0);
    const bool drop = count_both_ends ? ends == 2 : ends > 0;
    return drop ? nullptr : read;
}

bool OverclippingFilter::init(const char* options) {
    if (options == nullptr) return true;
    bool ok = true;
    std::map<std::string, std::string> pairs;
    parseKeyValueMap(options, ",", "=", pairs);
    for (const auto& [key, value] : pairs) {
        if (key == "min_align_len") {
            ok = decimalOption(*this, key, value, 0, INT32_MAX, &min_align_len) && ok;
        } else if (key == "count_both_ends") {
            if (parseBool(value.c_str(), &count_both_ends) != 0) {
                PLX_PRINT_ERROR("%s: Unknown count_both_ends val %s\n", name.c_str(),
                                value.c_str());
                ok = false;
            }
        } else {
            PLX_PRINT_ERROR("%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

void OverclippingFilter::printUsage() const {
    std::fprintf(stderr, "%s option:\n", name.c_str());
    std::fprintf(stderr, "\n\t--read_filter %s,min_align_len=INT,count_both_ends=true/false\n",
                 name.c_str());
    std::fputs("\n", stderr);
}

// Constructing these objects is what registers the filters. The registry keeps their addresses, so
// they must stay static.
static TemplateReadFilterBuilder<MapQualFilter> mapQualFilterBuilder("MapQualFilter");
static TemplateReadFilterBuilder<OverclippingFilter> overclippingFilterBuilder(
    "OverclippingFilter");

}  // namespace plx
