#include "readdata/reads/readfilter.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/errorformat.h"
#include "base/parse.h"

namespace plx {

// ---- base and registry ----

bool ReadFilter::init(const char*) {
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
    readFilterRegistry()[name] = builder;
}

namespace {

// Option values read as base-10 integers; anything that is not a number
// reads as 0.
int32_t decimalOption(const std::string& text) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return int32_t(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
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
    const bool hit = (read->flagWord() & mask) != 0;
    return hit != dropMode ? read : nullptr;
}

bool FlagFilter::init(const char* options) {
    if (options == nullptr) return true;
    entries.clear();
    bool ok = true;
    std::vector<std::pair<std::string, std::string>> pairs;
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
        entries.push_back({key == "pass", int32_t(bits & 0xFFF)});
    }
    computeMode(0, dropMode, mask);
    return ok;
}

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
    for (const FlagName& flag : flagNameTable) {
        std::fprintf(stderr, "\t%*s\t0x%x\t%s\n", 16, flag.name, flag.bit, flag.description);
    }
    std::fputs("\n", stderr);
}

// ---- MapQualFilter ----

Read* MapQualFilter::filter(Read* read) const {
    return int32_t(read->mapq) < min_map_qual ? nullptr : read;
}

bool MapQualFilter::init(const char* options) {
    if (options == nullptr) return true;
    bool ok = true;
    std::map<std::string, std::string> pairs;
    parseKeyValueMap(options, ",", "=", pairs);
    for (const auto& [key, value] : pairs) {
        if (key == "min_map_qual") {
            min_map_qual = decimalOption(value);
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
            min_align_len = decimalOption(value);
            if (min_align_len < 0) {
                PLX_PRINT_ERROR("%s: min_align_len need be non-negative\n", name.c_str());
                ok = false;
            }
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

static TemplateReadFilterBuilder<MapQualFilter> mapQualFilterBuilder("MapQualFilter");
static TemplateReadFilterBuilder<OverclippingFilter> overclippingFilterBuilder(
    "OverclippingFilter");

}  // namespace plx
