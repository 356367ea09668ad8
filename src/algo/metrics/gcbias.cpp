// GC bias metrics: the sliding-window GC table of the engine, the per-category
// counts, their finalisation and the detail and summary files.
#include "algo/metrics/gcbias.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "algo/metrics/metricsreads.h"
#include "algo/optiontable.h"
#include "base/check.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"

namespace plx {

// Builds a GC table of sliding reference windows and tallies, per accumulation category, how many
// windows and how many read starts fall in each GC percentage. The algo constructor fixes the
// categories and indexes read groups against them, then hands both to the metric through the
// factory's settings. For each step the engine extends its table, passes each read to countRead
// with a view of that table, and adds the step's windows to every category. Metrics combine by
// merge; finalize then derives the report rows, so it has to run before getLines or
// getSummaryLines.
const std::string kLevelAllReads = "ALL_READS";
const std::string kLevelSample = "SAMPLE";
const std::string kLevelLibrary = "LIBRARY";
const std::string kLevelReadGroup = "READ_GROUP";

namespace {

using namespace metricsreads;

// The names must match those bound in the GCBias constructor, and the null row ends the table.
const OptionSpec kGcBiasOptions[] = {
    {"summary", 1, 0, "GCBias summary metrics file"},
    {"accum_level", 1, 0, "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}"},
    {"also_ignore_duplicates", 0, 0, "output metrics when only unique reads are used"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias", "Metrics");

const char kAllReadsValue[] = "All Reads";
const char kUnknown[] = "unknown";

const std::string& orUnknown(const std::string& value) {
    // Static, because a reference to it is returned and must outlive the call.
    static const std::string unknown = kUnknown;
    return value.empty() ? unknown : value;
}

// The value a read group has at a level other than all reads.
const std::string& groupValue(const std::string& level, const ReadGroupInfo* group) {
    static const std::string unknown = kUnknown;
    if (!group) return unknown;
    if (level == kLevelSample) return orUnknown(group->sample);
    if (level == kLevelLibrary) return orUnknown(group->library);
    // Any level other than sample or library ends up here, so callers must sort out ALL_READS
    // first, as buildCategories and categoryMatches do. The result refers into group or to a
    // static string, and stays valid as long as the group does.
    if (!group->platformUnit.empty()) return group->platformUnit;
    return orUnknown(group->id);
}

// A formatted row, however long: names are not cut.
std::string formatRow(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatRow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf, which just measures, consumes args; the second pass needs its own copy,
    // taken beforehand.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A formatting error gives a negative n and so an empty row.
    std::string row(size_t(std::max(n, 0)), '\0');
    // The extra byte is the terminating null, which lands on the string's own terminator.
    std::vsnprintf(row.data(), row.size() + 1, format, again);
    va_end(again);
    return row;
}

const char* levelLabel(const std::string& level) {
    if (level == kLevelSample) return "Sample";
    if (level == kLevelLibrary) return "Library";
    if (level == kLevelReadGroup) return "Read Group";
    return "All Reads";
}

// The SAMPLE, LIBRARY and READ_GROUP columns of a category.
struct LabelColumns {
    const char* sample = "";
    const char* library = "";
    const char* readGroup = "";
};

LabelColumns labelColumns(const AccumulationCategory& category) {
    LabelColumns columns;
    if (category.level == kLevelSample) columns.sample = category.value.c_str();
    if (category.level == kLevelLibrary) columns.library = category.value.c_str();
    if (category.level == kLevelReadGroup) columns.readGroup = category.value.c_str();
    return columns;
}

// A null contig counts as well, and is tested first because strcmp needs a real string.
// processReadList builds no windows for such a shard.
bool isNoCoor(const Shard& shard) {
    return !shard.contig || std::strcmp(shard.contig, "NO_COOR") == 0;
}

}  // namespace

// --- categories ---

std::vector<AccumulationCategory> buildCategories(const std::vector<ReadGroupInfo>& groups,
                                                  const std::set<std::string>& levels,
                                                  bool alsoIgnoreDuplicates) {
    std::vector<AccumulationCategory> categories;
    // The position in this vector is the category's identity: the counts of GCBiasMetric and the
    // index lists of GCBiasSettings both use it.
    auto add = [&](const std::string& level, const std::string& value) {
        categories.push_back({level, false, value});
        if (alsoIgnoreDuplicates) categories.push_back({level, true, value});
    };
    // Added whether or not levels names it.
    add(kLevelAllReads, kAllReadsValue);
    // Fixed order whatever the order of the option's items.
    for (const std::string* level : {&kLevelSample, &kLevelLibrary, &kLevelReadGroup}) {
        if (!levels.count(*level)) continue;
        std::set<std::string> seen;
        for (const ReadGroupInfo& group : groups) {
            const std::string& value = groupValue(*level, &group);
            // Groups sharing a value give one category, at the first group's place. With samples
            // A, B, A and duplicates also ignored, the indices are 0 and 1 for all reads, 2 and 3
            // for A, 4 and 5 for B.
            if (seen.insert(value).second) add(*level, value);
        }
    }
    return categories;
}

bool categoryMatches(const AccumulationCategory& category, const ReadGroupInfo* group) {
    if (category.level == kLevelAllReads) return true;
    if (category.level != kLevelSample && category.level != kLevelLibrary &&
        category.level != kLevelReadGroup)
        return false;
    // A null group has the value "unknown", so a read without a group joins a sample, library or
    // read group category just when some header group produced that same value. Otherwise it
    // counts under all reads alone.
    return groupValue(category.level, group) == category.value;
}

// Precomputes the matches countRead looks up. Needs categories to be set beforehand: while it is
// null, the lists stay empty and reads found through them are counted nowhere.
void GCBiasSettings::indexReadGroups(const std::vector<ReadGroupInfo>& groups) {
    categoriesOfGroup.assign(groups.size(), {});
    categoriesWithoutGroup.clear();
    // Remembered so that countRead can tell whether a group's index refers to this list; an index
    // from another header would select the wrong categories.
    indexedHeader = groups.empty() ? nullptr : groups.front().header;
    if (!categories) return;
    for (size_t c = 0; c < categories->size(); ++c) {
        for (size_t g = 0; g < groups.size(); ++g)
            if (categoryMatches((*categories)[c], &groups[g])) categoriesOfGroup[g].push_back(int32_t(c));
        if (categoryMatches((*categories)[c], nullptr)) categoriesWithoutGroup.push_back(int32_t(c));
    }
}

// --- accumulator ---

GCBiasMetric::GCBiasMetric(const GCBiasSettings* settings) : settings_(settings) {
    // The sizes are fixed here, so the category list must be complete before a metric is created
    // and must not change afterwards.
    const size_t n = settings->categories ? settings->categories->size() : 0;
    counts_.resize(n);
    finalized_.assign(n, 0);
}

void GCBiasMetric::handleRead(BAMRead& read, const std::string& reference, Locus refStart) {
    (void)read;
    (void)reference;
    (void)refStart;
    // This signature has no room for the window table, without which a read can't be given a GC
    // bin.
    throwUntranslated<std::runtime_error>("Not support handleRead in GCBiasMetric");
}

// Adds raw counts and leaves derived rows alone, so merging has to be finished before finalize.
// Both metrics must have been built for the same category list, as counts are paired by index; a
// metric of another type makes the cast throw.
void GCBiasMetric::merge(const ReadMetrics& other) {
    const auto& from = dynamic_cast<const GCBiasMetric&>(other);
    PLX_ASSERT(from.counts_.size() == counts_.size());
    for (size_t c = 0; c < counts_.size(); ++c) {
        GCBiasCounts& to = counts_[c];
        const GCBiasCounts& add = from.counts_[c];
        to.totalClusters += add.totalClusters;
        to.alignedReads += add.alignedReads;
        for (int b = 0; b < kGcBins; ++b) {
            to.windows[size_t(b)] += add.windows[size_t(b)];
            to.readStarts[size_t(b)] += add.readStarts[size_t(b)];
            to.bases[size_t(b)] += add.bases[size_t(b)];
            to.errors[size_t(b)] += add.errors[size_t(b)];
        }
    }
}

// Dropping the rows along with the counts matters, since finalize skips a category that still has
// rows.
void GCBiasMetric::reset() {
    for (GCBiasCounts& counts : counts_) counts = GCBiasCounts{};
    std::fill(finalized_.begin(), finalized_.end(), 0);
}

// Windows depend on the reference and not on reads, so every category gets the same numbers, the
// duplicate-free ones included.
void GCBiasMetric::addWindows(const std::array<int64_t, kGcBins>& windows) {
    for (GCBiasCounts& counts : counts_)
        for (size_t b = 0; b < size_t(kGcBins); ++b) counts.windows[b] += windows[b];
}

// Picks the read's categories, finds one GC bin for the read, then updates each category. The bin
// comes from the window at the read's start as sequenced, hence the strand-dependent position.
void GCBiasMetric::countRead(Read& read, const std::string& reference, Locus refStart,
                             const GCWindowTable& table) {
    if (read.length <= 0) return;
    const std::vector<int32_t>* matching = &settings_->categoriesWithoutGroup;
    const ReadGroupInfo* group = read.readGroup;
    if (group) {
        // The precomputed list applies when the group comes from the indexed header and its index
        // is in range.
        if (group->header == settings_->indexedHeader && group->index >= 0 &&
            size_t(group->index) < settings_->categoriesOfGroup.size()) {
            matching = &settings_->categoriesOfGroup[size_t(group->index)];
        } else {
            // A group the settings were not indexed for: match by name.
            static thread_local std::vector<int32_t> scratch;
            scratch.clear();
            for (size_t c = 0; c < settings_->categories->size(); ++c)
                if (categoryMatches((*settings_->categories)[c], group)) scratch.push_back(int32_t(c));
            matching = &scratch;
        }
    }

    const uint16_t flag = read.flag;
    const bool duplicate = flag & kDuplicate;
    // A pair counts as one cluster, through its first read; an unpaired read is a cluster by
    // itself.
    const bool cluster = !(flag & kPaired) || (flag & kFirstOfPair);
    const bool unmapped = flag & kUnmapped;
    int32_t bin = -1;
    if (!unmapped) {
        // With windows of 100, a forward read at pos 249 and a reverse read with end 350 both look
        // up window 250.
        const int64_t windowStart = (flag & kReverse) ? int64_t(read.end) - settings_->windowSize
                                                      : int64_t(read.pos) + 1;
        // Starts below 1 get no bin, matching computeWindows, which doesn't count window 0 either.
        if (windowStart >= 1) bin = table.binAt(windowStart);
    }
    int errors = -1;  // computed for the first category that needs it
    const auto& categories = *settings_->categories;
    for (const int32_t c : *matching) {
        // Skipped before any counter is touched, so duplicates are missing from the clusters and
        // aligned reads of these categories too.
        if (duplicate && categories[size_t(c)].uniqueOnly) continue;
        GCBiasCounts& counts = counts_[size_t(c)];
        counts.totalClusters += cluster;
        // Unmapped reads add to the clusters and to nothing else.
        if (unmapped) continue;
        ++counts.alignedReads;
        // A read whose window is excluded or outside the table still counts as aligned, but adds
        // no start, bases or errors.
        if (bin < 0) continue;
        // The result is never negative, so -1 can mark it as not yet computed; the comparison then
        // runs at most once per read.
        if (errors < 0) errors = countMismatchesWithInsDel(&read, reference, refStart, settings_->bisulfite);
        ++counts.readStarts[size_t(bin)];
        counts.bases[size_t(bin)] += read.length;
        counts.errors[size_t(bin)] += errors;
    }
}

// Turns counts into detail rows, dropouts and range coverages. mean is the read starts per window
// over all bins, the level that normalized values are relative to.
void GCBiasMetric::finalize() {
    for (size_t c = 0; c < counts_.size(); ++c) {
        GCBiasCounts& counts = counts_[c];
        // Existing rows mean the category is done, so a repeated call changes nothing; counts
        // added in between would not show up either.
        if (!counts.rows.empty()) continue;
        int64_t totalWindows = 0, totalReads = 0;
        for (size_t b = 0; b < size_t(kGcBins); ++b) {
            totalWindows += counts.windows[b];
            totalReads += counts.readStarts[b];
        }
        // Without binned reads there is no mean to divide by. The category stays unfinalized and
        // appears in neither report.
        if (totalReads == 0) continue;
        // Read starts land only in bins that have windows, so totalWindows > 0.
        const double mean = double(totalReads) / double(totalWindows);
        counts.atDropout = counts.gcDropout = 0;
        for (size_t b = 0; b < size_t(kGcBins); ++b) {
            if (counts.windows[b] <= 0) continue;
            GCBiasDetailRow row;
            row.gc = int32_t(b);
            row.windows = counts.windows[b];
            row.readStarts = counts.readStarts[b];
            // A bin with errors also has bases, because countRead adds a positive read length
            // along with them. Without errors the quality stays 0.
            if (counts.errors[b] != 0) {
                const double rate = double(counts.errors[b]) / double(counts.bases[b]);
                // The error rate on the Phred scale: 5 errors in 500 bases give a rate of 0.01 and
                // a quality of 20.
                row.meanBaseQuality = int32_t(std::lround(-10.0 * std::log10(std::max(rate, 1e-20))));
            }
            // With 1000 windows and 500 starts in total, mean is 0.5. A bin with 100 windows and
            // 64 starts then has coverage 0.64 / 0.5 = 1.28 and an error bar of 8 / 100 / 0.5 =
            // 0.16.
            row.normalizedCoverage = (double(row.readStarts) / double(row.windows)) / mean;
            row.errorBarWidth = std::sqrt(double(row.readStarts)) / double(row.windows) / mean;
            // The bin's share of windows minus its share of starts, in percentage points. 100 of
            // 1000 windows but 25 of 500 starts give 10 - 5 = 5.
            const double x = (double(row.windows) / double(totalWindows) -
                              double(row.readStarts) / double(totalReads)) * 100;
            // Bins with more than their share add nothing, so surpluses don't cancel shortfalls.
            // Bin 50 goes into both sums.
            if (x > 0) {
                if (row.gc <= 50) counts.atDropout += x;
                if (row.gc >= 50) counts.gcDropout += x;
            }
            counts.rows.push_back(row);
        }
        // Each range runs up to the next entry, exclusive. Ending with kGcBins puts bin 100 into
        // the last range.
        static constexpr int kRangeStart[] = {0, 20, 40, 60, 80, kGcBins};
        for (size_t r = 0; r < counts.gcNc.size(); ++r) {
            int64_t reads = 0, windows = 0;
            for (int b = kRangeStart[r]; b < kRangeStart[r + 1]; ++b) {
                if (counts.windows[size_t(b)] <= 0) continue;
                reads += counts.readStarts[size_t(b)];
                windows += counts.windows[size_t(b)];
            }
            // Pools the range's bins before dividing, so bins with many windows weigh more than in
            // an average of the rows. 150 starts in 200 windows at mean 0.5 give 1.5.
            counts.gcNc[r] = windows > 0 ? double(reads) / (double(windows) * mean) : 0;
        }
        finalized_[c] = 1;
    }
}

void GCBiasMetric::getTitles(std::vector<std::string>& titles) const {
    titles.push_back(
        "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\t"
        "NORMALIZED_COVERAGE\tERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP\t");
}

// Appends a single block of rows, in line with the type count of 1 and the single title. The
// fields must keep the order of getTitles, down to the trailing tab.
void GCBiasMetric::getLines(std::vector<std::vector<std::string>>& lines) const {
    std::vector<std::string> rows;
    const auto& categories = *settings_->categories;
    for (size_t c = 0; c < counts_.size(); ++c) {
        if (!finalized_[c]) continue;
        const AccumulationCategory& category = categories[c];
        const LabelColumns columns = labelColumns(category);
        for (const GCBiasDetailRow& row : counts_[c].rows) {
            rows.push_back(formatRow("%s\t%s\t%d\t%ld\t%ld\t%d\t%lf\t%lf\t%s\t%s\t%s\t",
                                     levelLabel(category.level), category.uniqueOnly ? "UNIQUE" : "ALL",
                                     row.gc, long(row.windows), long(row.readStarts),
                                     row.meanBaseQuality, row.normalizedCoverage, row.errorBarWidth,
                                     columns.sample, columns.library, columns.readGroup));
        }
    }
    lines.push_back(std::move(rows));
}

void GCBiasMetric::getSummaryTitle(std::string& title) const {
    title =
        "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\t"
        "GC_DROPOUT\tGC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\t"
        "LIBRARY\tREAD_GROUP\t";
}

void GCBiasMetric::getSummaryLines(std::vector<std::string>& lines) const {
    lines.clear();
    const auto& categories = *settings_->categories;
    for (size_t c = 0; c < counts_.size(); ++c) {
        if (!finalized_[c]) continue;
        const AccumulationCategory& category = categories[c];
        const GCBiasCounts& counts = counts_[c];
        const LabelColumns columns = labelColumns(category);
        // The order must match getSummaryTitle; the long casts are what %ld expects.
        lines.push_back(formatRow(
            "%s\t%s\t%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%s\t%s\t%s\t",
            levelLabel(category.level), category.uniqueOnly ? "UNIQUE" : "ALL",
            settings_->windowSize, long(counts.totalClusters), long(counts.alignedReads),
            counts.atDropout, counts.gcDropout, counts.gcNc[0], counts.gcNc[1], counts.gcNc[2],
            counts.gcNc[3], counts.gcNc[4], columns.sample, columns.library, columns.readGroup));
    }
}

std::unique_ptr<ReadMetrics> GCBiasMetricMetricBuilder::create() const {
    // The metric keeps a pointer to these settings, so the builder must outlive every metric it
    // creates.
    return std::make_unique<GCBiasMetric>(&settings_);
}

int countMismatchesWithInsDel(const Read* read, const std::string& reference, Locus refStart,
                              bool bisulfite) {
    const Locus refLimit = refStart + Locus(reference.size());
    // The span is cut to what reference covers, because refBegin is later turned into an index by
    // subtracting refStart. Negative positions are raised to 0 before the conversion to Locus.
    const Locus from = std::max(Locus(std::max(read->pos, 0)), refStart);
    const Locus to = std::min(Locus(std::max(read->end, 0)), refLimit);
    const bool reverse = read->flag & kReverse;
    // A malformed read may claim more bases than it holds: compare only
    // those it has.
    const char* bases = read->length > 0 ? const_cast<Read*>(read)->bases() : nullptr;
    const int32_t length = read->length;
    int count = 0;
    AlignmentBlockIter it;
    read->beginBlocks(it, from, to, kBlockMatch | kBlockInsertion | kBlockDeletion);
    while (read->nextBlock(it)) {
        if (it.type == kBlockInsertion) {
            // Insertions and deletions count with their full length, not as one event each.
            count += it.queryEnd - it.queryBegin;
        } else if (it.type == kBlockDeletion) {
            count += it.refEnd - it.refBegin;
        } else if (it.type == kBlockMatch) {
            // The second bound is the bases the read has left. For a read without bases it leaves
            // n at 0 or below, so the null pointer is not read.
            const int32_t n = std::min(it.refEnd - it.refBegin, length - it.queryBegin);
            if (n <= 0) continue;
            const char* ref = reference.data() + (Locus(it.refBegin) - refStart);
            const char* read = bases + it.queryBegin;
            // Most blocks match byte for byte; only others need case
            // folding and the bisulfite rule.
            int differing = 0;
            for (int32_t k = 0; k < n; ++k) differing += ref[k] != read[k];
            if (differing == 0) continue;
            for (int32_t k = 0; k < n; ++k) {
                char r = ref[k];
                char q = read[k];
                if (r == q) continue;
                // Folds lower case to upper: 'a' is 0x61 and becomes 0x41, 'A'.
                if (r >= '[') r = char(r - 0x20);
                if (q >= '[') q = char(q - 0x20);
                if (r == q) continue;
                // Bisulfite treatment makes unmethylated C read as T, seen as G to A on the
                // reverse strand, so these differences are not errors.
                if (bisulfite && ((!reverse && r == 'C' && q == 'T') || (reverse && r == 'G' && q == 'A')))
                    continue;
                ++count;
            }
        }
    }
    return count;
}

// --- algo ---

GCBias::GCBias(AlgoContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
    GCBiasSettings settings;
    OptionTable options({kGcBiasOptions});
    // When help was printed, nothing is opened and no factory is added; the engine constructor
    // allows for that.
    if (printHelp(options, kDriverReadsAndReference,
                  "--summary gc_summary.txt gc_metrics.txt"))
        return;
    // Taken before the parse, which may reorder argv.
    const std::string header = headerLine(*context, argc, argv);

    OptionBindings bindings(name);
    bindings.whenUnknown(optiontext::kInvalidOption)
        .text("summary", summaryPath)
        .on("accum_level",
            [&](const char* value) {
                std::set<std::string> levels;
                const std::string list = value;
                // Splits at commas: "SAMPLE,LIBRARY" gives two items. The last item has no comma
                // after it, and npos as the length then takes the rest of the string.
                for (size_t from = 0;;) {
                    const size_t comma = list.find(',', from);
                    levels.insert(
                        list.substr(from, comma == std::string::npos ? comma : comma - from));
                    if (comma == std::string::npos) break;
                    from = comma + 1;
                }
                // Replaces the whole set, so the default is dropped and a repeated option
                // overrides the earlier one.
                settings.accumulationLevels = std::move(levels);
            })
        .flag("also_ignore_duplicates", settings.alsoIgnoreDuplicates);
    options.parse(argc, argv, bindings);
    requireOutputAndInputs(argc, argv, optind);
    // Checked before either report is opened, so a missing option leaves no output behind.
    if (summaryPath.empty())
        throwUntranslated<std::invalid_argument>(name + ": missing option --summary");
    outputPath = argv[optind];
    output = openReport(outputPath);
    summary = openReport(summaryPath);
    std::fprintf(output, "%s\n", header.c_str());
    std::fprintf(summary, "%s\n", header.c_str());

    const std::vector<ReadGroupInfo>& groups = context->reads->mergedHeader->readGroups;
    categories = buildCategories(groups, settings.accumulationLevels, settings.alsoIgnoreDuplicates);
    // Points at the algo's own member, which stays put when settings is moved into the factory.
    // The order is fixed: build the categories, set the pointer, index the groups, then move.
    settings.categories = &categories;
    settings.indexReadGroups(groups);
    addFactory(std::make_unique<GCBiasMetricMetricBuilder>(std::move(settings)));
}

// The summary is a report of the base, which closes it.
GCBias::~GCBias() = default;

std::vector<std::string> GCBias::outputs() const {
    std::vector<std::string> files = ReadMetricsAlgo::outputs();
    if (!summaryPath.empty()) files.push_back(summaryPath);
    return files;
}

std::unique_ptr<Algo::Engine> GCBias::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

void GCBias::done() {
    // The static cast relies on the factory added in the constructor being the first one. finalize
    // has to precede getSummaryLines, which skips unfinalized categories.
    if (!metrics.empty()) {
        auto& total = static_cast<GCBiasMetric&>(*metrics.front());
        total.finalize();
        std::string title;
        total.getSummaryTitle(title);
        std::vector<std::string> rows;
        total.getSummaryLines(rows);
        if (summary) {
            std::fprintf(summary, "%s\n", title.c_str());
            for (const std::string& row : rows) std::fprintf(summary, "%s\n", row.c_str());
            std::fputc('\n', summary);
        }
    }
    closeReport(summary, summaryPath);
    ReadMetricsAlgo::done();
}

// --- engine ---

GCBias::Engine::Engine(AlgoContext* context, GCBias* algo)
    : ReadMetricsAlgo::Engine(context, algo), windowSize_(100) {
    // There is no factory after a help run; the 100 from the initializer stays in that case.
    if (!algo->factories.empty())
        windowSize_ = static_cast<const GCBiasMetricMetricBuilder&>(*algo->factories.front())
                          .settings()
                          .windowSize;
}

void GCBias::Engine::beginRegion() {
    if (context->mode != kModeHelp) ReadMetricsAlgo::Engine::beginRegion();
    // The sliding window restarts at every shard.
    table_.clear();
    tableOffset_ = 0;
    state_ = WindowState{};
    firstCall_ = true;
    windows_.fill(0);
}

// Slides one base at a time, updating the N and G/C counts by the base that enters and the one
// that leaves instead of recounting the window. This requires from to continue where the previous
// call stopped, unless state_.restart is set. refStart is the position of the first character of
// reference_.
void GCBias::Engine::computeWindows(Locus from, Locus to, Locus refStart) {
    const Locus w = Locus(windowSize_);
    // A window must end before the last fetched base; past that (the
    // contig's end) it is excluded rather than left unset.
    const Locus fetchedEnd = refStart + Locus(reference_.size());
    // With windows of 100 and bases fetched for 1000 to 1499, limit is 1400 and the last computed
    // window starts at 1399.
    const Locus limit = std::max(from, std::min(to, fetchedEnd > w ? fetchedEnd - w : 0));
    // The table also covers windows outside the shard, for reads that need them. Counting just the
    // shard's own keeps neighbouring shards from counting the same window twice.
    const Locus countFrom = std::max<Locus>(context->shard.start, 1);
    const Locus countTo = context->shard.end;
    const char* ref = reference_.data();
    int32_t* bins = table_.data();
    WindowState& s = state_;
    for (Locus i = from; i < limit; ++i) {
        const size_t at = i - refStart;
        if (s.restart) {
            s.restart = false;
            s.nCount = s.gcCount = 0;
            for (size_t k = at; k < at + w; ++k) {
                const char b = ref[k];
                s.gcCount += b == 'C' || b == 'G';
                s.nCount += b == 'N';
            }
        } else {
            const char in = ref[at + w - 1];
            // firstBase is still the first base of the previous window, the one now leaving.
            s.gcCount += (in == 'C' || in == 'G') - (s.firstBase == 'C' || s.firstBase == 'G');
            s.nCount += (in == 'N') - (s.firstBase == 'N');
        }
        // Kept in the state because the next call's reference_ may begin after this base.
        s.firstBase = ref[at];
        int32_t bin = -1;
        // Ns stay in the denominator. The division rounds down; at a window size of 100 the bin
        // equals the number of G and C bases.
        if (s.nCount <= 4) bin = std::min<int32_t>(100, int32_t(100 * int64_t(s.gcCount) / int64_t(w)));
        bins[i - tableOffset_] = bin;
        if (bin >= 0 && i >= countFrom && i < countTo) ++windows_[size_t(bin)];
    }
    if (limit < to) {
        for (Locus i = limit; i < to; ++i) bins[i - tableOffset_] = -1;
        // The running counts stopped at limit, so a later window can't be derived from them.
        s.restart = true;
    }
}

void GCBias::Engine::processReadList(std::list<Read*>& reads, Locus refStart, Locus stepEnd,
                                     Locus refEnd) {
    if (metrics.empty()) return;
    auto& accumulator = static_cast<GCBiasMetric&>(*metrics.front());
    const Locus w = Locus(windowSize_);
    const bool hasWindows = context->reference && !isNoCoor(context->shard);

    if (hasWindows) {
        // Table span [s, e]: e is one past the step so that a read starting
        // on its last position finds its window.
        const Locus e = std::max(stepEnd, refEnd) + 1;
        // Starts one window early because a reverse read looks up end - w, which can lie before
        // refStart.
        Locus s = refStart >= w ? refStart - w : 0;
        if (firstCall_) {
            // At an interval's first step the bound may lie far before the
            // shard: only the shard's windows and the reads' are needed.
            Locus low = Locus(context->shard.start);
            for (const Read* read : reads) low = std::min(low, Locus(std::max(read->pos, 0)));
            // For a shard starting at 1000000 with no earlier reads and windows of 100, the table
            // begins at 999900 even if refStart is 0.
            s = std::max(s, low >= w ? low - w : 0);
        }
        const Locus oldEnd = tableOffset_ + Locus(table_.size());
        if (!firstCall_ && s > oldEnd) state_.restart = true;
        Locus computeFrom = s;
        // The new span overlaps or touches the table: keep the common part and compute the rest. A
        // table over [900, 1601) moved to s = 1400 and e = 2101 drops 500 entries, keeps 201 and
        // computes from 1601 on.
        if (!firstCall_ && s <= oldEnd && s >= tableOffset_) {
            computeFrom = oldEnd;
            table_.erase(table_.begin(), table_.begin() + ptrdiff_t(s - tableOffset_));
        } else {
            table_.clear();
            state_.restart = true;
        }
        tableOffset_ = s;
        firstCall_ = false;
        // The maximum guards the kept entries when the step ends before the table does; nothing is
        // computed then.
        table_.resize(size_t(std::max(e, computeFrom) - s), -1);

        // Goes w beyond e, since the last window starts just before e and needs its bases.
        const int fetched = fetchReference(s, e + w);
        if (fetched < 0) {
            throwUntranslated<std::runtime_error>(std::string("cannot fetch ref in contig ") +
                                                  context->shard.contig);
        }
        // Near the contig's end fewer bases come back. computeWindows takes the size of reference_
        // as the fetched end, so the size must be the real one.
        if (size_t(fetched) < reference_.size()) reference_.resize(size_t(fetched));
        if (computeFrom < e) computeWindows(computeFrom, e, s);
    } else {
        // With an empty table binAt gives -1 for every read, so countRead adds clusters and
        // aligned reads and never compares bases.
        reference_.assign(1, '\0');
        table_.clear();
        tableOffset_ = 0;
    }

    {
        static ProfileCounter* const counter = getProfileCounter("gc_handle");
        ProfileTimer timer(counter);
        // A view into table_, valid only until the table is next changed, hence taken after all
        // resizing.
        const GCWindowTable table{table_.data(), table_.size(), tableOffset_};
        const Locus referenceStart = hasWindows ? tableOffset_ : 0;
        for (Read* read : reads) accumulator.countRead(*read, reference_, referenceStart, table);
    }
    // Handed over once per step and then cleared; leaving the counts in place would add them again
    // at the next step.
    accumulator.addWindows(windows_);
    windows_.fill(0);
}

}  // namespace plx
