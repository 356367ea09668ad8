/*
 * Counts how variant records from evaluation files line up with records from comparison files and
 * prints the counts as tab-separated tables. The constructor reads the options, creates one
 * VCFCache per track and opens the report; init then builds the stratifiers and modules and sizes
 * the cell array, so it must run before engines are created. An engine groups the records of each
 * window by position, pairs them and counts into its own cells. endRegion hands these cells over,
 * processResult folds them into total, and done prints total. All of them share one cell layout:
 * combination index times module count plus module index.
 */
#include "algo/vareval/vareval.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/optiontable.h"
#include "algo/vareval/evaluators.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"

namespace plx {

namespace {

TemplateAlgoBuilder<VariantEvaluator> variantEvaluatorBuilder("VariantEvaluator", "__INTERNAL__");

const OptionSpec kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"known", 1, 'k', "Known variants file"},
    {"comp", 1, 0, "Comparison file"},
    {"eval", 1, 0, "Evaluation file (required)"},
    {"name", 1, 0, "Track name for the next comp or eval file"},
    {nullptr, 0, 0, nullptr},
};

// The comp tracks whose records count as known: dbSNP and the --known file.
constexpr char kDbsnpTrack[] = "dbsnp";
constexpr char kKnownTrack[] = "known";

// The array must end in nullptr, which is what stops the loop.
std::vector<std::string> makeStringList(const char* const* texts) {
    std::vector<std::string> list;
    for (; *texts; ++texts) list.emplace_back(*texts);
    return list;
}

const char* const kExpressionStates[] = {"none", nullptr};
const char* const kNoveltyStates[] = {"all", "known", "novel", nullptr};
// These values index kNoveltyStates and the Novelty mask, so both lists must keep the same order.
enum { kAll, kKnown, kNovel };

// One state per track: the pair's track of one side.
class TrackStratifier : public VariantEvaluator::Stratifier {
  public:
    TrackStratifier(const char* name, std::vector<std::string> states, bool comp)
        : name_(name), states_(std::move(states)), comp_(comp) {}

    const char* name() const override { return name_; }
    const std::vector<std::string>& states() const override { return states_; }
    void stratify(const SitePair& pair, std::vector<bool>& mask) const override {
        mask.assign(states_.size(), false);
        // The track is read even when that side has no record: evaluatePosition gives the empty
        // side the number of the track being compared. Without comp tracks that number is 0, which
        // selects the single placeholder state.
        mask[size_t(comp_ ? pair.comp.track : pair.eval.track)] = true;
    }

  private:
    const char* name_;
    std::vector<std::string> states_;
    bool comp_;
};

class JexlExpression : public VariantEvaluator::Stratifier {
  public:
    const char* name() const override { return "JexlExpression"; }
    const std::vector<std::string>& states() const override {
        static const std::vector<std::string> states = makeStringList(kExpressionStates);
        return states;
    }
    void stratify(const SitePair&, std::vector<bool>& mask) const override {
        // There is one state and every pair is in it, so this stratifier adds a report column
        // without multiplying the cells.
        mask.assign(states().size(), true);
    }
};

// Puts a pair in two states at once: "all", and either "known" or "novel".
class Novelty : public VariantEvaluator::Stratifier {
  public:
    explicit Novelty(const std::set<int32_t>* known) : known_(known) {}

    const char* name() const override { return "Novelty"; }
    const std::vector<std::string>& states() const override {
        static const std::vector<std::string> states = makeStringList(kNoveltyStates);
        return states;
    }
    void stratify(const SitePair& pair, std::vector<bool>& mask) const override {
        mask.assign(states().size(), true);
        // Known needs a record on both sides and a comp track from the known set. Such a pair gets
        // the mask {true, true, false}; any other gets {true, false, true}. A comp record without
        // an eval partner is therefore novel even when its track is dbsnp.
        const bool known =
            pair.eval.record && pair.comp.record && known_->count(pair.comp.track) > 0;
        mask[known ? kNovel : kKnown] = false;
    }

  private:
    // Not owned: points at the algo's knownCompTracks, which must outlive this object.
    const std::set<int32_t>* known_;
};

}  // namespace

// --- combinations ---

VariantEvaluator::StrataIterator::StrataIterator(
    const std::vector<std::vector<std::string>>& stateLists)
    : masks_(&ownMasks_) {
    // masks_ points at this object's own member here, so a copied iterator would read the masks of
    // its source.
    for (const auto& list : stateLists) ownMasks_.emplace_back(list.size(), true);
}

VariantEvaluator::StrataIterator::StrataIterator(const std::vector<std::vector<bool>>* masks)
    : masks_(masks) {}

// Treats the states as digits of a number whose bases are the mask sizes. With sizes 2, 1, 1, 3
// and states 1, 0, 0, 2 the index grows 1, 1, 1, 5. writeReport undoes this with divisions, so the
// two must change together.
int32_t VariantEvaluator::StrataIterator::flatIndex() const {
    int32_t index = 0;
    for (size_t s = 0; s < masks_->size(); ++s)
        index = index * int32_t((*masks_)[s].size()) + states_[s];
    return index;
}

// Restarts the walk from the masks as they are now, so one iterator can be used again after the
// masks change. They must then stay unchanged until next() returns -1.
int32_t VariantEvaluator::StrataIterator::first() {
    states_.assign(masks_->size(), 0);
    index_ = -1;
    for (size_t s = 0; s < masks_->size(); ++s) {
        const auto& mask = (*masks_)[s];
        const auto allowed = std::find(mask.begin(), mask.end(), true);
        // A stratifier with no allowed state rules out every combination; index_ is still -1, so a
        // following next() also returns -1.
        if (allowed == mask.end()) return index_;
        states_[s] = int32_t(allowed - mask.begin());
    }
    index_ = flatIndex();
    return index_;
}

// Works like an odometer that skips forbidden states. With mask sizes 1, 1, 1, 3 and a last mask
// of {true, false, true}, first() gives 0, next() gives 2 and then -1.
int32_t VariantEvaluator::StrataIterator::next() {
    if (index_ < 0) return index_;
    // Advance the last stratifier first; one that runs out starts again at
    // its first allowed state and the one before it moves on.
    for (size_t s = masks_->size(); s-- > 0;) {
        const auto& mask = (*masks_)[s];
        int32_t state = states_[s] + 1;
        while (state < int32_t(mask.size()) && !mask[size_t(state)]) ++state;
        if (state < int32_t(mask.size())) {
            states_[s] = state;
            index_ = flatIndex();
            return index_;
        }
        // The search succeeds because first() found an allowed state in every mask before index_
        // became non-negative.
        states_[s] = int32_t(std::find(mask.begin(), mask.end(), true) - mask.begin());
    }
    index_ = -1;
    return index_;
}

// --- the algo ---

VariantEvaluator::VariantEvaluator(AlgoContext* context, int argc, char** argv)
    : Algo(context, argv[0]) {
    supportedModes = int32_t(1) << kModeTraversal;
    OptionTable options({kOptions});
    // Help mode leaves the constructor here with outputPath empty; init, done and outputs test for
    // that.
    if (printHelp(options, "-r reference.fasta [driver_options]",
                  "[algo_options] --eval eval.vcf report.txt"))
        return;

    // The maps sort tracks by name, so track numbers follow the names and not the command line:
    // tracks b and a become 1 and 0. A track name given again replaces the earlier path.
    std::map<std::string, std::string> compMap;
    std::map<std::string, std::string> evalMap;
    std::set<std::string> knownNames;
    // Stays set until the next --name; while it is empty, files go under "comp" or "eval".
    std::string trackName;
    const auto checkContigs = [this](const char* path, bool strict) {
        if (!checkVcfContigs(this->context->reference, path, strict)) {
            throwUntranslated<std::invalid_argument>(name + ": Contigs in vcf " + path +
                                                     " are not compatible with reference");
        }
    };
    OptionBindings bindings(name);
    bindings
        .on("dbsnp",
            [&](const char* value) {
                compMap[kDbsnpTrack] = value;
                checkContigs(value, false);
            })
        .on("known",
            [&](const char* value) {
                knownNames.insert(value);
                compMap[kKnownTrack] = value;
                checkContigs(value, false);
            })
        .on("comp",
            [&](const char* value) {
                compMap[trackName.empty() ? "comp" : trackName] = value;
                checkContigs(value, true);
            })
        .on("eval",
            [&](const char* value) {
                evalMap[trackName.empty() ? "eval" : trackName] = value;
                checkContigs(value, true);
            })
        .on("name", [&](const char* value) { trackName = value; });
    options.parse(argc, argv, bindings);

    outputPath = outputArgument(argc, argv, optind);
    if (!context->reference)
        throwUntranslated<std::invalid_argument>(name + optiontext::kMissingReference);
    if (evalMap.empty())
        throwUntranslated<std::invalid_argument>(name + ": no evaluation track");

    // compNames, compPaths and later compCaches run in parallel, and a track's number is its
    // position in them. The known set stores that number, so the size is taken before the name is
    // appended.
    for (const auto& [track, path] : compMap) {
        if (track == kDbsnpTrack || track == kKnownTrack || knownNames.count(track))
            knownCompTracks.insert(int32_t(compNames.size()));
        compNames.push_back(track);
        compPaths.push_back(path);
    }
    for (const auto& [track, path] : evalMap) {
        evalNames.push_back(track);
        evalPaths.push_back(path);
    }
    // These caches serve as the originals from which each engine copies its own.
    for (const std::string& path : evalPaths)
        evalCaches.push_back(std::make_unique<VCFCache>(path.c_str()));
    for (const std::string& path : compPaths)
        compCaches.push_back(std::make_unique<VCFCache>(path.c_str()));

    // The report is opened now, under a hidden name until it is complete:
    // an unwritable path ends the set-up, not the run after its traversal.
    if (!report_.open(outputPath)) {
        // errno is saved first because building the message could change it.
        const int err = errno;
        throwUntranslated<std::invalid_argument>(name + ": failed to open output file " +
                                                 outputPath + ": " + std::strerror(err));
    }
}

VariantEvaluator::~VariantEvaluator() = default;

std::vector<std::string> VariantEvaluator::outputs() const {
    if (outputPath.empty()) return {};
    return {outputPath};
}

std::vector<AlgoInput> VariantEvaluator::inputs() const {
    std::vector<AlgoInput> files;
    for (const std::string& path : evalPaths) files.push_back({"--eval file", path});
    for (size_t i = 0; i < compPaths.size(); ++i) {
        const std::string& track = compNames[i];
        files.push_back({track == kDbsnpTrack   ? "--dbsnp file"
                         : track == kKnownTrack ? "--known file"
                                                : "--comp file",
                         compPaths[i]});
    }
    return files;
}

size_t VariantEvaluator::filesPerEngine() const {
    return evalPaths.size() + compPaths.size();
}

// Needs the track lists from the constructor, and must finish before an Engine is built, since
// that sizes its masks by the stratifier count.
void VariantEvaluator::init() {
    Algo::init();
    if (outputPath.empty()) return;  // help mode
    // Without a comp track every pair goes under one CompRod state, so that
    // the eval records are still counted.
    std::vector<std::string> compStates = compNames;
    if (compStates.empty()) compStates.emplace_back(kNoCompTrack);
    // The order of these four sets both the flat index, with Novelty varying fastest, and the
    // order of the report's columns.
    stratifiers.push_back(std::make_unique<TrackStratifier>("CompRod", compStates, true));
    stratifiers.push_back(std::make_unique<TrackStratifier>("EvalRod", evalNames, false));
    stratifiers.push_back(std::make_unique<JexlExpression>());
    stratifiers.push_back(std::make_unique<Novelty>(&knownCompTracks));
    // The modules get the address of the locus count and not its value, because processResult is
    // still to add the shards' loci to it.
    evaluators = makeEvaluators(&total.processedLoci);
    int32_t combinations = 1;
    for (const auto& stratifier : stratifiers) {
        stateLists.push_back(stratifier->states());
        combinations *= int32_t(stateLists.back().size());
    }
    // Two comp tracks and one eval track give 2 * 1 * 1 * 3 = 6 combinations; with eight modules
    // that makes 48 cells, all null until something is counted.
    cellCount = combinations * int32_t(evaluators.size());
    total.cells.resize(size_t(cellCount));
}

std::unique_ptr<Algo::Engine> VariantEvaluator::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}

// Takes over the shard's counters and adds its loci. A null result, or one of another type, is
// ignored.
void VariantEvaluator::processResult(const Shard*, std::unique_ptr<Algo::Result> result) {
    auto* shard = dynamic_cast<Result*>(result.get());
    if (!shard) return;
    total.processedLoci += shard->processedLoci;
    const size_t modules = evaluators.size();
    for (size_t i = 0; i < shard->cells.size() && i < total.cells.size(); ++i) {
        Cell& from = shard->cells[i];
        if (!from) continue;
        Cell& into = total.cells[i];
        if (!into) {
            // The first shard to fill a cell gives its counters away; merge is left for the case
            // where both sides hold some.
            into = std::move(from);
        } else {
            // The remainder picks the module that created the counters: with eight modules, cell
            // 19 is combination 2 of module 3.
            evaluators[i % modules]->merge(into, from);
            from.reset();
        }
    }
}

// Goes over the combinations twice per module, because the table header states the number of rows
// before the rows themselves. Both passes must skip the same empty cells.
void VariantEvaluator::writeReport(FILE* out) const {
    const size_t modules = evaluators.size();
    std::fprintf(out, "#:GATKReport.v1.1:%zu\n", modules);
    for (size_t q = 0; q < modules; ++q) {
        const Evaluator& module = *evaluators[q];
        const std::vector<Column>& columns = module.columns();
        int rows = 0;
        StrataIterator combos(stateLists);
        for (int32_t i = combos.first(); i >= 0; i = combos.next()) {
            if (total.cells[size_t(i) * modules + q]) rows += module.rowsPerCell();
        }
        // The leading 1 is the column that repeats the module name in every row.
        std::fprintf(out, "#:GATKTable:%d:%d:", int(1 + stratifiers.size() + columns.size()), rows);
        // Prints the text "%s" itself, as the declared format of the module name and stratifier
        // columns.
        for (size_t s = 0; s < 1 + stratifiers.size(); ++s) std::fprintf(out, "%s:", "%s");
        for (const Column& column : columns) std::fprintf(out, "%s:", column.format);
        std::fprintf(out, ";\n");
        std::fprintf(out, "#:GATKTable:%s:%s\n", module.name(), module.description());
        std::fprintf(out, "%s", module.name());
        for (const auto& stratifier : stratifiers) std::fprintf(out, "\t%s", stratifier->name());
        for (const Column& column : columns) std::fprintf(out, "\t%s", column.name);
        std::fprintf(out, "\n");

        std::vector<int32_t> state(stratifiers.size());
        for (int32_t i = combos.first(); i >= 0; i = combos.next()) {
            const Cell& cell = total.cells[size_t(i) * modules + q];
            // A combination in which this module counted nothing gets no row; a table may have
            // headers only.
            if (!cell) continue;
            // Splits the index back into states, last stratifier first. With sizes 2, 1, 1, 3
            // index 5 gives 5 % 3 = 2, then 1 remains, giving 0, 0 and 1: states 1, 0, 0, 2.
            int32_t rest = i;
            for (size_t s = stratifiers.size(); s-- > 0;) {
                const int32_t size = int32_t(stateLists[s].size());
                state[s] = rest % size;
                rest /= size;
            }
            for (int r = 0; r < module.rowsPerCell(); ++r) {
                std::fprintf(out, "%s", module.name());
                for (size_t s = 0; s < stratifiers.size(); ++s)
                    std::fprintf(out, "\t%s", stateLists[s][size_t(state[s])].c_str());
                module.printRow(out, *cell, r);
                std::fprintf(out, "\n");
            }
        }
        std::fprintf(out, "\n");
    }
}

void VariantEvaluator::done() {
    if (outputPath.empty()) return;  // help mode
    writeReport(report_.file());
    // A failed write is reported like a failed close.
    if (const int err = report_.close()) {
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", name, outputPath,
                  std::strerror(err));
    }
    // Engine constructors copy these lists, so no engine may be created after this point.
    evalCaches.clear();
    compCaches.clear();
}

// --- engine ---

VariantEvaluator::Engine::Engine(AlgoContext* context, VariantEvaluator* algo)
    : Algo::Engine(context, algo), evaluator_(algo) {
    // Each engine works on its own copies because setContig and fetch tie a cache to the shard
    // being read.
    for (const auto& cache : algo->evalCaches) evalCaches_.push_back(std::make_unique<VCFCache>(*cache));
    for (const auto& cache : algo->compCaches) compCaches_.push_back(std::make_unique<VCFCache>(*cache));
    masks_.resize(algo->stratifiers.size());
}

VariantEvaluator::Engine::~Engine() = default;

void VariantEvaluator::Engine::beginRegion() {
    Algo::Engine::beginRegion();
    for (auto& cache : evalCaches_) cache->setContig(context->shard.contig);
    for (auto& cache : compCaches_) cache->setContig(context->shard.contig);
    processedLoci_ = 0;
    cells_.clear();
    // The clear before it matters: resize alone would keep old counters, while now every cell
    // starts null.
    cells_.resize(size_t(evaluator_->cellCount));
}

void VariantEvaluator::Engine::readTrack(VCFCache& cache, int32_t track, bool comp, uint32_t start,
                                         uint32_t end) {
    views_.clear();
    cache.fetch(start, end);
    // The overlap query can also return records that only reach into the window; the loop keeps
    // those with start <= pos < end, so adjoining windows do not count a record twice.
    cache.getOverlapping(start, end, views_);
    for (const VCFRecordView* view : views_) {
        // Records that start before the window belong to an earlier one.
        if (view->pos < start || view->pos >= end) continue;
        Entry& entry = entries_.emplace_back();
        entry.pos = view->pos;
        // The position in reading order, kept because sorting moves the entries.
        entry.order = uint32_t(entries_.size() - 1);
        entry.comp = comp;
        entry.site.init(view, track);
    }
}

void VariantEvaluator::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    start = stepEnd;  // no reads are kept
    entries_.clear();
    {
        static ProfileCounter* const counter = getProfileCounter("fetch");
        ProfileTimer timer(counter);
        // Eval tracks are read before comp tracks so that their order numbers are smaller, which
        // the sort relies on for ties.
        for (size_t e = 0; e < evalCaches_.size(); ++e)
            readTrack(*evalCaches_[e], int32_t(e), false, stepStart, stepEnd);
        for (size_t c = 0; c < compCaches_.size(); ++c)
            readTrack(*compCaches_[c], int32_t(c), true, stepStart, stepEnd);
    }
    {
        static ProfileCounter* const counter = getProfileCounter("eval");
        ProfileTimer timer(counter);
        // By position; at one position the eval records come first, each
        // kind in track order and then file order.
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            // std::sort does not keep equal elements in order, so the reading order breaks ties
            // and makes the result repeatable.
            return a.pos != b.pos ? a.pos < b.pos : a.order < b.order;
        });
        for (size_t first = 0; first < entries_.size();) {
            // [first, last) becomes the run of entries that share one position.
            size_t last = first + 1;
            while (last < entries_.size() && entries_[last].pos == entries_[first].pos) ++last;
            evaluatePosition(first, last);
            first = last;
        }
    }
    // Counts every position of the window, with or without records.
    processedLoci_ += stepEnd - stepStart;
}

// Compares every eval track with every comp track separately, so an eval record is counted once
// per comp track.
void VariantEvaluator::Engine::evaluatePosition(size_t first, size_t last) {
    const int32_t evalTracks = int32_t(evalCaches_.size());
    // With no comp track, one pass per eval track without comp records.
    const int32_t compTracks = std::max<int32_t>(1, int32_t(compCaches_.size()));
    for (int32_t e = 0; e < evalTracks; ++e) {
        for (int32_t c = 0; c < compTracks; ++c) {
            evalPairs_.clear();
            compPairs_.clear();
            for (size_t i = first; i < last; ++i) {
                const Entry& entry = entries_[i];
                if (entry.site.track != (entry.comp ? c : e)) continue;
                SitePair& pair = (entry.comp ? compPairs_ : evalPairs_).emplace_back();
                if (entry.comp) {
                    // The missing side keeps a null record but a real track number, which
                    // TrackStratifier needs.
                    pair.eval.init(nullptr, e);
                    pair.comp = entry.site;
                } else {
                    pair.eval = entry.site;
                    pair.comp.init(nullptr, c);
                }
            }
            if (evalPairs_.empty() && compPairs_.empty()) continue;
            for (SitePair& pair : evalPairs_) {
                // Picks one partner per eval record: the first match of any grade, replaced only
                // by the first match of grade 2. With grades 1, 2, 2 the second comp record wins.
                int best = 0;
                for (SitePair& comp : compPairs_) {
                    const int m = pair.eval.match(comp.comp);
                    if (m == 0) continue;
                    if ((m == 2 && best < 2) || !pair.comp.record) pair.comp = comp.comp;
                    best = std::max(best, m);
                    // Set for every matching comp record, even one not chosen as partner. Later
                    // only the presence of this record is tested, so it does not matter which eval
                    // record is stored last.
                    comp.eval = pair.eval;  // the comp record is matched
                }
            }
            // All eval records count, matched or not, while comp records count only when
            // unmatched, so a match is not counted twice. Two eval and three comp records with a
            // single match between them give 2 + 2 = 4 pairs.
            for (const SitePair& pair : evalPairs_) count(pair);
            for (const SitePair& pair : compPairs_) {
                if (!pair.eval.record) count(pair);
            }
        }
    }
}

void VariantEvaluator::Engine::count(const SitePair& pair) {
    const auto& stratifiers = evaluator_->stratifiers;
    // Refills masks_, which combinations_ reads through its pointer, so this must come before
    // first().
    for (size_t s = 0; s < stratifiers.size(); ++s) stratifiers[s]->stratify(pair, masks_[s]);
    const auto& modules = evaluator_->evaluators;
    // One state each for CompRod, EvalRod and JexlExpression and two for Novelty mean a pair is
    // counted in two combinations.
    for (int32_t i = combinations_.first(); i >= 0; i = combinations_.next()) {
        for (size_t q = 0; q < modules.size(); ++q)
            modules[q]->update(cells_[size_t(i) * modules.size() + q], pair);
    }
}

// Gives the cells away and leaves the engine with none, so beginRegion must run before the next
// processReads.
std::unique_ptr<Algo::Result> VariantEvaluator::Engine::endRegion() {
    auto result = std::make_unique<Result>();
    result->processedLoci = processedLoci_;
    result->cells = std::move(cells_);
    cells_.clear();
    processedLoci_ = 0;
    return result;
}

}  // namespace plx
