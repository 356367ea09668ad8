// CoverageMetrics set-up: options, the read-group attribute tables and the
// partitions they form, the gene records and the per-locus table's header;
// also the names of partitions and report files.
#include "algo/metrics/coveragemetrics.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/errorformat.h"
#include "base/tempfile.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/readcache.h"
#include "readdata/regions/refseq.h"

namespace plx {

namespace {

TemplateAlgoBuilder<CoverageMetrics> builder("CoverageMetrics", "Metrics");

// The second field is 1 for entries that are bound to a value in the constructor and 0 for those
// bound as flags. The names must match the ones given to the bindings there, and the entry with a
// null name closes the table. An entry without help text is still bound like the others.
const OptionSpec kCoverageOptions[] = {
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: -1)"},
    {"max_map_qual", 1, 0, "Maximum mapping quality (default: 2147483647)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: -1)"},
    {"max_base_qual", 1, 0, "Maximum base quality (default: 127)"},
    {"count_type", 1, 0, "Count type for overlapping reads (default: 0)"},
    {"gene_list", 1, 0, "Gene list file"},
    {"overlapping_transcript_count_multiple", 0, 0, nullptr},
    {"print_base_counts", 0, 0, "Print base counts to per-locus output"},
    {"omit_base_output", 0, 0, "Skip output at each base"},
    {"omit_locus_stat", 0, 0, "Skip statistics per locus"},
    {"omit_interval_stat", 0, 0, "Skip statistics per interval"},
    {"omit_sample_stat", 0, 0, "Skip statistics per sample"},
    {"include_ref_N", 0, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", 0, 0, "Ignore sites in deletions"},
    {"include_del", 0, 0, "Include deletions. Also add deletion counts"},
    {"partition", 1, 0,
     "Partition: readgroup or comma separated combination of\nsample, platform, library, "
     "center\n(default: sample)"},
    {"cov_thresh", 1, 0, "Percent coverage threshold in statistics"},
    {"histogram_low", 1, 0, "Histogram lowest depth (default: 1)"},
    {"histogram_high", 1, 0, "Histogram highest depth (default: 500)"},
    {"histogram_bin_count", 1, 0, "Histogram bin count for depth (default: 499)"},
    {"histogram_scale", 1, 0, "Histogram bin value scale: log or linear (default: log)"},
    {nullptr, 0, 0, nullptr},
};

// Attribute names and labels, in bit order.
const char* const kTypeNames[kPartitionKinds] = {"sample", "readgroup", "library", "platform",
                                                 "center"};
// The position in each of these arrays is the attribute's bit number in a partition mask, so the
// arrays must be reordered or extended together.
const char* const kLabels[kPartitionKinds] = {"sm", "rg", "lb", "pl", "cn"};
// The read-group header tag of each attribute, in bit order.
const char* const kTags[kPartitionKinds] = {"SM", "ID", "LB", "PL", "CN"};

// The depth lookup is indexed by depth up to histogram_high and bins are
// 16-bit: keep both within what a table of that kind holds.
constexpr int64_t kMaxHistogramDepth = 1000000;
constexpr int64_t kMaxBinCount = 32765;

// The read group's value of attribute k, or null when its record lacks it.
const std::string* attributeOf(const ReadGroupInfo& rg, int k) {
    // The read group's own identifier is a field of the record rather than an entry in its tags,
    // so bit 1 is answered before the tag lookup.
    if (k == 1) return &rg.id;
    const auto it = rg.tags.find(kTags[k]);
    return it == rg.tags.end() ? nullptr : &it->second;
}

}  // namespace

// Joins the names of the set bits in bit order, whatever order the user typed them in: mask 5 has
// bits 0 and 2 set and gives "sample_library". The result goes into both column titles and report
// file names.
std::string CoverageMetrics::partitionTypeName(int32_t mask) {
    std::string name;
    for (int k = 0; k < kPartitionKinds; ++k) {
        if (!(mask & (1 << k))) continue;
        if (!name.empty()) name += '_';
        name += kTypeNames[k];
    }
    return name;
}

// Builds the name of one partition from the stored attribute indexes. With sample S1 and library
// L1, a type selecting only the library gives "S1_lb_L1", while a type selecting only the sample
// gives just "S1".
std::string CoverageMetrics::partitionValueName(const PartitionKey& key) const {
    auto valueOf = [&](int k) -> const std::string& {
        // Static because the lambda returns a reference, which has to outlive the call. An absent
        // key, a negative index or one past the end of the value table all come out as "null".
        static const std::string null = "null";
        const int32_t index = key.key ? key.key->index[k] : -1;
        if (index < 0 || size_t(index) >= values[k].size()) return null;
        return values[k][size_t(index)];
    };
    // The sample leads whatever the type selects.
    std::string name = valueOf(0);
    // Starts at 1 since the sample, bit 0, has already been written without a label.
    for (int k = 1; k < kPartitionKinds; ++k) {
        if (!(key.type & (1 << k))) continue;
        name += '_';
        name += kLabels[k];
        name += '_';
        name += valueOf(k);
    }
    return name;
}

// With output path "out", type 5 and suffix "x", this gives "out.sample_library_x".
std::string CoverageMetrics::reportPath(int32_t type, const char* suffix) const {
    return outputPath + "." + partitionTypeName(type) + "_" + suffix;
}

// Turns one option value into a mask and adds it to the set, so "sample,library" inserts 1 | 4 =
// 5. Returns 0 on success, -1 for an unknown word and -2 for a forbidden combination; on either
// failure the set is left unchanged. Repeating a word, or giving the same combination in a second
// option, has no further effect.
int CoverageMetrics::parsePartitionOption(const char* value, std::set<int32_t>& types) {
    std::vector<std::string> words;
    const std::string text = value;
    size_t from = 0;
    for (size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
        words.push_back(text.substr(from, comma - from));
    // Takes the last word, which no comma follows. A trailing comma adds nothing, but an empty
    // word between two commas is kept and then rejected as unknown.
    if (from < text.size()) words.push_back(text.substr(from));

    int32_t mask = 0;
    for (const std::string& word : words) {
        int k = 0;
        while (k < kPartitionKinds && word != kTypeNames[k]) ++k;
        if (k == kPartitionKinds) return -1;
        mask |= 1 << k;
    }
    // The readgroup attribute is accepted only on its own: "readgroup,sample" has a bit outside
    // the readgroup mask and returns -2.
    if ((mask & kPartitionReadGroup) && (mask & ~kPartitionReadGroup)) return -2;
    types.insert(mask);
    return 0;
}

// The steps depend on their order: parse the options, fill in defaults, build the read-group
// tables, create the gene records from the partitions, then open the report and write its header.
CoverageMetrics::CoverageMetrics(AlgoContext* context, int argc, char** argv)
    : Algo(context, argv[0]) {
    supportedModes = int32_t(1) << kModeTraversal;
    options_.addOptions(kCoverageOptions);
    // After printing help the constructor stops here, with no output path set, so outputs() then
    // returns an empty list.
    if (printHelp(options_, kDriverReadsAndReference, "[algo_options] depth")) return;

    std::set<int32_t> types;
    bool thresholdGiven = false;
    OptionBindings bindings(name);
    // Each cov_thresh adds another threshold instead of replacing the previous one. The flag
    // records that at least one was given, which keeps the default from being applied later.
    auto threshold = [&](const char* value) {
        thresholds.push_back(integerOption(name, "cov_thresh", value, 0, INT32_MAX));
        thresholdGiven = true;
    };
    bindings.integer("min_map_qual", minMapQual, -1, INT32_MAX)
        .integer("max_map_qual", maxMapQual, -1, INT32_MAX)
        .integer("min_base_qual", minBaseQual, -1, INT32_MAX)
        .integer("max_base_qual", maxBaseQual, -1, INT32_MAX)
        .integer("count_type", countType, 0, 2)
        .on("gene_list",
            [this](const char* value) {
                // Loaded into a local object first, so the member takes over only a list that
                // loaded successfully. The path is kept for inputs() to report.
                auto list = std::make_unique<RefSeq>();
                if (!list->load(value))
                    throwUntranslated<std::invalid_argument>(name + ": failed to load " + value);
                genes = std::move(list);
                geneListPath = value;
            })
        .flag("overlapping_transcript_count_multiple", overlappingTranscriptCountMultiple)
        .flag("print_base_counts", printBaseCounts)
        .flag("omit_base_output", omitBaseOutput)
        .flag("omit_locus_stat", omitLocusStat)
        .flag("omit_interval_stat", omitIntervalStat)
        .flag("omit_sample_stat", omitSampleStat)
        .flag("include_ref_N", includeRefN)
        .flag("ignore_del_sites", ignoreDelSites)
        .flag("include_del", includeDel)
        .on("partition",
            [&](const char* value) {
                const int rc = parsePartitionOption(value, types);
                if (rc == -1)
                    throwUntranslated<std::invalid_argument>(name + ": unknown partition " + value);
                if (rc == -2) {
                    throwUntranslated<std::invalid_argument>(
                        name + ": unsupported partition " + value +
                        ", readdgroup cannot combine with the others");
                }
            })
        .on("cov_thresh", threshold)
        .integer("histogram_low", bins.low, 0, kMaxHistogramDepth - 1)
        .integer("histogram_high", bins.high, 1, kMaxHistogramDepth)
        .integer("histogram_bin_count", bins.binCount, 1, kMaxBinCount)
        .on("histogram_scale", [this](const char* value) {
            if (std::strcmp(value, "linear") == 0) {
                bins.logScale = false;
            } else if (std::strcmp(value, "log") == 0) {
                bins.logScale = true;
            } else {
                throwUntranslated<std::invalid_argument>(name + ": unknown histogram_scale " +
                                                         value);
            }
        });
    options_.parse(argc, argv, bindings);
    partitionTypes = types;
    // Has to wait until parsing ends, because the low and high depths, the bin count and the scale
    // may be given in any order.
    bins.build(name);

    // Relies on optind, so it must come after the options have been parsed.
    outputPath = outputArgument(argc, argv, optind);
    requireReferenceAndReads();

    if (!thresholdGiven) thresholds = {15};
    if (partitionTypes.empty()) partitionTypes = {kPartitionSample};

    // Needs the final set of partition types, hence after the default above. The gene records and
    // the header below both iterate over the partitions it fills.
    buildReadGroupTables();

    if (genes) {
        const auto& list = genes->genesById();
        // Record 0 is kept for "UNKNOWN", so gene i of the list sits at i + 1; a list of three
        // genes makes four records.
        geneStats.resize(list.size() + 1);
        geneStats[0].gene = "UNKNOWN";
        for (size_t i = 0; i < list.size(); ++i) geneStats[i + 1].gene = list[i]->name.c_str();
        // Every record, including the unknown one, gets an entry for every partition up front, so
        // a partition is present even if nothing is ever counted in it.
        for (GeneCoverage& record : geneStats) {
            for (const auto& [type, keys] : partitions) {
                auto& entries = record.partitions[type];
                for (const PartitionKey& key : keys) entries.emplace(key, PartitionCoverage());
            }
        }
    }

    // Opened only after the options and tables are done, so an error in those steps never reaches
    // the report.
    if (!outputReport.open(outputPath)) {
        throwUntranslated<std::invalid_argument>(name + ": cannot open file " + outputPath + ", " +
                                                 std::strerror(errno));
    }
    output = outputReport.file();
    // Average columns for all types come first, then the columns of each partition. For type
    // sample with partitions A and B and base counts on, the titles after Total_Depth are
    // sample_Average_Depth, A_Depth, A_base_counts, B_Depth, B_base_counts. Rows have to follow
    // the same order.
    if (!omitBaseOutput) {
        std::string header = "Locus\tTotal_Depth";
        for (int32_t type : partitionTypes) header += "\t" + partitionTypeName(type) + "_Average_Depth";
        for (const auto& [type, keys] : partitions) {
            for (const PartitionKey& key : keys) {
                const std::string value = partitionValueName(key);
                header += "\t" + value + "_Depth";
                if (printBaseCounts) header += "\t" + value + "_base_counts";
            }
        }
        header += '\n';
        std::fputs(header.c_str(), output);
    }
}

// Works in three passes: number the distinct attribute values, express each read group as indexes
// into them, then group the read groups into partitions for each type.
void CoverageMetrics::buildReadGroupTables() {
    // Gives the reference below something to bind to when there is no merged header; the tables
    // then come out empty.
    static const std::vector<ReadGroupInfo> none;
    const MergedBamHeader* header = context->reads->mergedHeader;
    const std::vector<ReadGroupInfo>& groups = header ? header->readGroups : none;
    for (const ReadGroupInfo& rg : groups) {
        for (int k = 0; k < kPartitionKinds; ++k) {
            // A new value takes the current table size as its index, and emplace ignores one
            // already present. Samples A, B, A therefore give A = 0 and B = 1. A missing attribute
            // adds nothing.
            if (const std::string* value = attributeOf(rg, k))
                names[k].emplace(*value, int32_t(names[k].size()));
        }
    }
    for (int k = 0; k < kPartitionKinds; ++k) {
        // Inverts the map into a table from index to value. It is sized first because the map is
        // not necessarily walked in index order.
        values[k].assign(names[k].size(), std::string());
        for (const auto& [value, i] : names[k]) values[k][size_t(i)] = value;
    }

    // Indexed by merged index, which is the position in the vector.
    readGroupKeys.assign(groups.size(), ReadGroupKey());
    for (size_t g = 0; g < groups.size(); ++g) {
        for (int k = 0; k < kPartitionKinds; ++k) {
            // The lookup cannot fail, as the first pass entered every value that occurs. An
            // attribute the read group lacks keeps the index set by the default key.
            if (const std::string* value = attributeOf(groups[g], k))
                readGroupKeys[g].index[k] = names[k].at(*value);
        }
    }

    // The distinct partitions of every type, and each read group's slot
    // among them, so that counting needs no lookup per position.
    partitionSlots_.clear();
    for (int32_t type : partitionTypes) {
        std::map<PartitionKey, int32_t> distinct;
        // These keys hold pointers into readGroupKeys, and they are copied into the partitions and
        // the gene records. That vector must not be resized or reassigned while they are in use.
        for (const ReadGroupKey& key : readGroupKeys) distinct.emplace(PartitionKey{&key, type}, 0);
        std::vector<PartitionKey>& keys = partitions[type];
        keys.clear();
        // Slots are numbered in the map's order as the keys are appended, so slot s always refers
        // to keys[s].
        for (auto& [key, slot] : distinct) {
            slot = int32_t(keys.size());
            keys.push_back(key);
        }
        // Indexed by read group. If read groups 0, 1 and 2 have samples A, B and A, and A sorts
        // first, the slots for type sample are 0, 1, 0.
        std::vector<int32_t>& slots = partitionSlots_[type];
        slots.resize(readGroupKeys.size());
        for (size_t g = 0; g < readGroupKeys.size(); ++g)
            slots[g] = distinct.at(PartitionKey{&readGroupKeys[g], type});
    }
}

// A run that failed before done closes its reports and leaves no part of
// them.
CoverageMetrics::~CoverageMetrics() = default;

// Lists the gene file only if one was loaded, since the path is set only after a successful load.
std::vector<AlgoInput> CoverageMetrics::inputs() const {
    if (geneListPath.empty()) return {};
    return {{"--gene_list file", geneListPath}};
}

std::vector<std::string> CoverageMetrics::outputs() const {
    if (outputPath.empty()) return {};
    return {outputPath};
}

// The engine receives its own context and a plain pointer to this object, which must stay alive
// for as long as the engine uses it.
std::unique_ptr<Algo::Engine> CoverageMetrics::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

}  // namespace plx
