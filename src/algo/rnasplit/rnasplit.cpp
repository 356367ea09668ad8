// RNASplitReadsAtJunction: construction, the per-step splitting and writing,
// the merge of the step counts and the histogram files.
#include "algo/rnasplit/rnasplit.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "algo/optiontable.h"
#include "base/alloc.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/tempfile.h"
#include "readdata/bam/mdnm.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readcache.h"
#include "readdata/reference/fahandle.h"

namespace plx {

namespace {

// Rows after the output options of ReadWriterAlgo; only those with help
// text are listed.
const OptionSpec kOptions[] = {
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"splices_hist", 1, 0, nullptr},
    {"reads_hist", 1, 0, nullptr},
    {"reassign_mapq", 1, 0, "Set mapq mapping as mapq_from:mapq_to"},
    {"ignore_overhang", 0, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", 1, 0, "Maximum bases in overhang, no clip if > (default: 40)"},
    {"overhang_max_mismatches", 1, 0, "Maximum mismatches in overhang, clip if > (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<RNASplitReadsAtJunction> rnaSplitBuilder("RNASplitReadsAtJunction",
                                                             "RNASplitReadsAtJunction");

// One integer of a mapping "from:to" up to its end; false when there is none.
bool parseMapqNumber(const char*& text, long long& value) {
    // strtoll returns 0 for text without digits, so the scan first makes sure that a digit follows
    // the optional blanks and a single sign. Without it, ":60" would read as mapping from 0.
    const char* digits = text;
    while (*digits == ' ' || *digits == '\t') ++digits;
    if (*digits == '-' || *digits == '+') ++digits;
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    // strtoll sets errno only on a range error and never clears it, so an old ERANGE would spoil a
    // good number.
    errno = 0;
    value = std::strtoll(text, &end, 10);
    if (errno == ERANGE) value = LLONG_MAX;  // out of range all the same
    // Leaves text on the first character after the number, where the caller looks for the colon or
    // the end.
    text = end;
    return true;
}

// The records a step writes are compared as written: the read's contigs
// and flag over its own record.
BamRecord recordView(const BAMRead& read) {
    // Works on a copy of the record, so the comparison leaves the read itself unchanged.
    BamRecord view = read.record;
    view.tid = read.tid;
    view.mtid = read.mateTid;
    view.flag = read.flag;
    return view;
}

// Written under a part and staged: an earlier histogram stays as it was
// until the run's commit.
void writeHistogramFile(const std::string& algo, const std::string& path,
                        const StepCounts& counts) {
    PartOutput out;
    if (!out.open(path)) {
        // Saved first, because building the message can change errno.
        const int err = errno;
        throwUntranslated<std::invalid_argument>(algo + ": cannot open file " + path + ": " +
                                                 std::strerror(err));
    }
    writeStepHistogram(counts, out.file());
    // ferror reports an fprintf that failed earlier, and fflush forces out what is still buffered,
    // so a full disk shows up here and not as a short histogram.
    if (std::ferror(out.file()) || std::fflush(out.file()) != 0) {
        PLX_THROW(std::runtime_error, "%s: Failed to write to file %s: %s\n", algo, path,
                  std::strerror(errno));
    }
    if (const int err = out.close()) {
        PLX_THROW(std::runtime_error, "%s: Failed to close file %s: %s\n", algo, path,
                  std::strerror(err));
    }
}

}  // namespace

// Writes one line per bin: the bin's lower bound and the number of steps in it. The width follows
// from the largest figure and gives at most 40 bins. For a largest figure of 437, q is 447 / 20 =
// 22, which the loop turns into q 2 and scale 10; the width is then 2 * 10 = 20, and 437 / 20 + 1
// = 22 bins run from 0 to 420.
void writeStepHistogram(const StepCounts& counts, FILE* out) {
    // rbegin() below needs at least one entry. Without counts the histogram file is still created,
    // but stays empty.
    if (counts.empty()) return;
    const int64_t largest = std::max<int64_t>(counts.rbegin()->first, 0);
    int64_t q = (largest + 10) / 20;
    int64_t scale = 1;
    // Reduces q to its leading digit, so it is a valid index into the ten widths, and keeps the
    // dropped powers of ten in scale.
    while (q >= 10) {
        q /= 10;
        scale *= 10;
    }
    // Below ten the rule would give width 0: single figures get bins of one.
    static const int64_t kWidths[10] = {1, 1, 2, 5, 5, 5, 10, 10, 10, 10};
    const int64_t width = kWidths[q] * scale;
    std::vector<int64_t> bins(size_t(largest / width + 1), 0);
    // A negative figure has no bin; cast to size_t it would index far outside the vector.
    for (const auto& [figure, steps] : counts)
        if (figure >= 0) bins[size_t(figure / width)] += steps;
    // Empty bins are printed too, with a count of 0, so the lower bounds advance evenly.
    for (size_t j = 0; j < bins.size(); ++j)
        std::fprintf(out, "%lld %lld\n", static_cast<long long>(int64_t(j) * width),
                     static_cast<long long>(bins[j]));
}

// Reads "from:to", so "255:60" gives from 255 and to 60. Both outputs are set only after all
// checks have passed; on an exception they keep their old values.
void parseMapqMapping(const std::string& algo, const char* text, int32_t& from, int32_t& to) {
    long long a = 0, b = 0;
    const char* p = text;
    // The order matters: each parseMapqNumber moves p on, and *p++ steps over the colon. The last
    // test refuses trailing text such as "255:60x".
    if (!parseMapqNumber(p, a) || *p++ != ':' || !parseMapqNumber(p, b) || *p != '\0') {
        throwUntranslated<std::invalid_argument>(
            algo + ": invalid reassign_mapq value, \"from:to\" expected");
    }
    // Also catches numbers too large or too small for long long, which parseMapqNumber turns into
    // LLONG_MAX. What passes fits the uint8_t that processReads stores.
    if (a < 0 || a > 255 || b < 0 || b > 255)
        throwUntranslated<std::invalid_argument>(algo + ": invalid mapq values, [0,255] expected");
    from = int32_t(a);
    to = int32_t(b);
}

RNASplitReadsAtJunction::RNASplitReadsAtJunction(AlgoContext* context, int argc, char** argv)
    : ReadWriterAlgo(context, argv[0]) {
    programCommandLine = segmentCommandLine(context, argc, argv);

    OptionTable options({outputOptions(), kOptions});
    // When help was printed the constructor stops here, with no options parsed and no output path
    // set.
    if (printHelp(options, kDriverReadsAndReference,
                  "--reassign_mapq 255:60 [algo_options] \\\n         output.bam"))
        return;

    OptionBindings bindings(name);
    bindOutputOptions(bindings, true);
    bindings.integer("readahead", readahead, 0, INT32_MAX)
        .integer("readbehind", readbehind, 0, INT32_MAX)
        .text("splices_hist", splicesHistPath)
        .text("reads_hist", readsHistPath)
        .on("reassign_mapq",
            [this](const char* value) { parseMapqMapping(name, value, mapqFrom, mapqTo); })
        .flag("ignore_overhang", ignoreOverhang)
        .integer("overhang_max_bases", overhangMaxBases, 0, INT32_MAX)
        .integer("overhang_max_mismatches", overhangMaxMismatches, 0, INT32_MAX);
    // Has to run before optind is used below, since parsing moves optind to the first argument
    // that is not an option.
    options.parse(argc, argv, bindings);

    const char* output = outputArgument(argc, argv, optind);
    // An empty path would make a run that writes nothing and says so nowhere.
    if (output[0] == '\0') PLX_THROW(std::invalid_argument, "%s: empty output file name", name);
    outputPath = output;
    supportedModes =
        int32_t(1) << kModeTraversal | int32_t(1) << kModeSharded | int32_t(1) << kModeNonTraversal;

    requireReferenceAndReads();
}

RNASplitReadsAtJunction::~RNASplitReadsAtJunction() = default;

// The base class's files, plus each histogram whose path was given.
std::vector<std::string> RNASplitReadsAtJunction::outputs() const {
    std::vector<std::string> files = ReadWriterAlgo::outputs();
    for (const std::string* path : {&readsHistPath, &splicesHistPath})
        if (!path->empty()) files.push_back(*path);
    return files;
}

std::unique_ptr<Algo::Engine> RNASplitReadsAtJunction::createEngine(AlgoContext* engineContext) {
    auto engine = std::make_unique<Engine>(engineContext, this);
    engine->writer = newShardWriter(engineContext);
    return engine;
}

// Adds one shard's step counts to the totals, then hands the shard's file to the base class.
// Counts are summed figure by figure, so the totals do not depend on the order in which shards
// arrive.
void RNASplitReadsAtJunction::processResult(const Shard* shard,
                                            std::unique_ptr<Algo::Result> result) {
    // A null result fails this cast as well and ends in the same exception.
    auto* split = dynamic_cast<Result*>(result.get());
    if (!split) {
        PLX_THROW(std::logic_error, "%s: a shard result of another algo", name);
    }
    for (const auto& [figure, steps] : split->readsPerStep) readsPerStep[figure] += steps;
    for (const auto& [figure, steps] : split->splicesPerStep) splicesPerStep[figure] += steps;
    // Comes last because the move gives the result away, and split points into it. A shard without
    // a file contributes its counts only.
    if (split->hasShardFile) ReadWriterAlgo::processResult(shard, std::move(result));
}

// The base class finishes the read output first; if that throws, no histogram is written. The two
// maxima go to stderr even when no histogram was asked for.
void RNASplitReadsAtJunction::done() {
    ReadWriterAlgo::done();
    // The map is ordered by figure, so its last key is the largest.
    const auto largest = [](const StepCounts& counts) {
        return counts.empty() ? 0 : counts.rbegin()->first;
    };
    std::fprintf(stderr, "max reads per step %d\n", largest(readsPerStep));
    std::fprintf(stderr, "max splices per step %d\n", largest(splicesPerStep));
    if (!readsHistPath.empty()) writeHistogramFile(name, readsHistPath, readsPerStep);
    if (!splicesHistPath.empty()) writeHistogramFile(name, splicesHistPath, splicesPerStep);
}

// --- Engine ---

RNASplitReadsAtJunction::Engine::Engine(AlgoContext* context, RNASplitReadsAtJunction* algo)
    : ReadWriterAlgo::Engine(context, algo) {}

// Hands the remaining pieces back to the maker and resets the fixer to an empty window without a
// reference pointer.
RNASplitReadsAtJunction::Engine::~Engine() {
    dropPieces(pieces);
    fixer.reset(0, 0, nullptr, 0, 0);
}

// Returns what each piece owns to the maker, then empties the list. Pointers to these pieces
// dangle afterwards, so a list such as sorted has to be cleared as well.
void RNASplitReadsAtJunction::Engine::dropPieces(std::vector<ReadPiece>& list) {
    for (ReadPiece& piece : list) maker.recycle(std::move(piece.own));
    list.clear();
}

void RNASplitReadsAtJunction::Engine::beginRegion() {
    ReadWriterAlgo::Engine::beginRegion();
    const RNASplitReadsAtJunction* owner = splitter();
    // The window keeps every read a later step of the shard fetches again.
    const int64_t behind = std::max<int64_t>(owner->readbehind, 2 * int64_t(owner->readahead));
    // Computed in 64 bits and clamped at 0, as an unsigned subtraction would wrap near the
    // contig's start. With a readahead of 300, a readbehind of 0 and a shard from 1000, the window
    // starts at 400.
    start = uint32_t(std::max<int64_t>(int64_t(context->shard.start) - behind, 0));
    end = uint32_t(std::min<int64_t>(int64_t(context->shard.end) + owner->readahead, UINT32_MAX));
    // endRegion copies these counts into the shard's result, so counts left from an earlier shard
    // would be added to the totals twice.
    readsPerStep.clear();
    splicesPerStep.clear();
}

// Splits the reads around one step and writes the records that start in [low, high). That range
// trails the step by the readahead, so the reads and junctions beyond its end are known before
// anything in it is written.
void RNASplitReadsAtJunction::Engine::processReads(uint32_t stepStart, uint32_t stepEnd) {
    const RNASplitReadsAtJunction* owner = splitter();
    const int64_t ahead = owner->readahead;
    const int64_t behind = std::max<int64_t>(owner->readbehind, 2 * ahead);
    // The next step has its low at stepEnd - ahead and fetches reads from one readahead before
    // that, hence at least twice the readahead is kept.
    start = uint32_t(std::max<int64_t>(int64_t(stepEnd) - behind, 0));
    if (!context->reads || !context->reference) return;

    const Shard& shard = context->shard;
    // With a readahead of 300 and a shard [1000, 5000), step 1000-2000 writes 1000 to 1700, step
    // 2000-3000 writes 1700 to 2700, and a last step 4000-5000 writes 3700 to 5000. The ranges
    // join without gap or overlap.
    const int64_t low = std::max<int64_t>(int64_t(stepStart) - ahead, shard.start);
    // Never below low: at an interval start the step also writes what lies
    // before it.
    const int64_t high =
        stepEnd == shard.end ? int64_t(stepEnd) : std::max<int64_t>(int64_t(stepEnd) - ahead, low);

    static ProfileCounter* const fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* const fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* const calcCounter = getProfileCounter("calc");
    static ProfileCounter* const splitCounter = getProfileCounter("splitReads");
    static ProfileCounter* const writeCounter = getProfileCounter("write");
    {
        ProfileTimer timer(fetchRefCounter);
        // The reference reaches one readahead further on each side than the read fetch below, to
        // cover reads that stick out of that range.
        int64_t from = std::max<int64_t>(low - 2 * ahead, 0);
        int64_t to = high + 2 * ahead;
        if (context->contig) to = std::min<int64_t>(to, context->contig->length);
        // The fixer takes the window's bounds as int32_t.
        if (to > INT32_MAX) to = INT32_MAX;
        if (to <= from) return;
        refBases.resize(size_t(to - from));
        const int fetched =
            context->reference->fetch(shard.contig, uint32_t(from), uint32_t(to), refBases.data());
        if (fetched < 0) {
            PLX_THROW(std::runtime_error, "%s: Failed to read the reference at %s:%ld-%ld\n",
                      algo->name, shard.contig, long(from), long(to));
        }
        if (fetched == 0) return;
        // The window ends after the bases really fetched, which may be fewer than refBases has
        // room for.
        refStart = from;
        refEnd = from + fetched;
    }
    stepReads.clear();
    {
        ProfileTimer timer(fetchCounter);
        context->reads->getReads(uint32_t(std::max<int64_t>(low - ahead, 0)),
                                 uint32_t(std::min<int64_t>(high + ahead, UINT32_MAX)), 0,
                                 stepReads);
    }

    ProfileTimer calcTimer(calcCounter);
    // Only the first step of a traversal interval writes what starts before
    // the interval: with steps shorter than the readahead, later steps
    // begin their writing at the interval start too and would repeat it.
    const int64_t lb =
        int64_t(stepStart) == low ? int64_t(readStartLowerBound(shard, stepStart)) : low;
    {
        ProfileTimer timer(splitCounter);
        // Fills sorted with pointers into pieces, so pieces must stay untouched until the writing
        // is done.
        splitStep(low, high, stepReads, sorted);
    }
    {
        ProfileTimer timer(writeCounter);
        for (const ReadPiece* piece : sorted) {
            BAMRead* read = piece->read;
            // Neighbouring steps fetch and split many of the same reads. A record is written by
            // the step whose range holds its start, which keeps it from being written twice.
            if (read->pos < lb || read->pos >= high || read->end < low) continue;
            BamRecord* out = &record;
            BamRecord lent;
            // A piece or a clipped read is another alignment than its read's:
            // the MD and NM it took over describe the whole read.
            if (piece->owned() &&
                (bam_aux_find(&read->record, "MD") || bam_aux_find(&read->record, "NM"))) {
                read->toBam(&record);
                refreshPieceMdNm(*read);
            } else if (read->lendBam(&lent)) {
                out = &lent;
            } else {
                read->toBam(&record);
            }
            if (int32_t(out->mapq) == owner->mapqFrom) out->mapq = uint8_t(owner->mapqTo);
            write(out);
        }
    }
    // Cleared before the pieces it points to.
    sorted.clear();
    dropPieces(pieces);
    stepReads.clear();
}

// Recomputes MD and NM in the member record, which must already hold this piece as toBam built it.
void RNASplitReadsAtJunction::Engine::refreshPieceMdNm(const BAMRead& read) {
    const int64_t from = read.pos;
    int64_t to = read.end;
    if (context->contig) to = std::min<int64_t>(to, context->contig->length);
    const char* ref = refBases.data();
    int64_t available = 0;
    if (from >= refStart && to <= refEnd) {
        // The window's first base is at refStart: for a window from 400, a piece at 1000 begins
        // 600 bases in.
        ref += from - refStart;
        available = refEnd - from;
    } else if (to > from) {
        // A piece longer than the step's reference window (long exons, or
        // reads begun before a traversal interval) has its own.
        mdRef.resize(size_t(to - from));
        const int fetched = context->reference->fetch(context->shard.contig, uint32_t(from),
                                                      uint32_t(to), mdRef.data());
        if (fetched < 0) {
            PLX_THROW(std::runtime_error, "%s: Failed to read the reference at %s:%ld-%ld\n",
                      algo->name, context->shard.contig, long(from), long(to));
        }
        ref = mdRef.data();
        // A fetch may return fewer bases than asked, so refreshMdNm is told how many there are.
        available = fetched;
    }
    if (refreshMdNm(&record, ref, available, mdText) != 0) throwOutOfMemory();
}

// Splits all reads, joins the pieces the fixer holds to the others, and leaves in out, sorted,
// pointers to those that touch [low, high). The pointers lead into the member pieces and last
// until its next dropPieces.
void RNASplitReadsAtJunction::Engine::splitStep(int64_t low, int64_t high,
                                                const std::list<Read*>& reads,
                                                std::vector<const ReadPiece*>& out) {
    const RNASplitReadsAtJunction* owner = splitter();
    const int64_t ahead = owner->readahead;
    // The fixer is given a pointer into refBases, so that buffer must not be resized while the
    // fixer works on this step.
    fixer.reset(owner->overhangMaxBases, owner->overhangMaxMismatches, refBases.data(),
                int32_t(refStart), int32_t(refEnd));
    const int64_t winStart = std::max<int64_t>(low - ahead, 0), winEnd = high + ahead;
    // With ignore_overhang, splitRead gets a null fixer and the step is counted under 0 reads.
    OverhangFixer* active = owner->ignoreOverhang ? nullptr : &fixer;
    dropPieces(pieces);
    for (Read* read : reads) {
        // The read cache makes BAM reads; the exact type is the cheap test.
        auto* bamRead = typeid(*read) == typeid(BAMRead) ? static_cast<BAMRead*>(read)
                                                         : dynamic_cast<BAMRead*>(read);
        if (!bamRead) {
            PLX_THROW(std::logic_error, "%s: read %s is not a BAM read", algo->name, read->name);
        }
        splitRead(bamRead, pieces, winStart, winEnd, active, maker);
    }
    // Both counts are taken before the fixer's pieces are moved out and cleared below.
    ++readsPerStep[active ? int32_t(fixer.pieces.size()) : 0];
    ++splicesPerStep[int32_t(fixer.junctionCount())];
    // All pieces are in the vector before the next loop takes their addresses; a later push_back
    // could reallocate it and break the pointers in out.
    for (ReadPiece& piece : fixer.pieces) pieces.push_back(std::move(piece));
    fixer.pieces.clear();

    out.clear();
    for (ReadPiece& piece : pieces) {
        // Has to come before position, end and CIGAR are looked at, as the tests below judge the
        // piece as it will be written.
        piece.apply(maker);
        const BAMRead* read = piece.read;
        // A piece made here that aligns no base (from a CIGAR that starts or
        // ends with N, or has nothing aligned between two) is left out.
        const bool dropped = piece.owned() && !alignsBases(read->cigar, read->cigarCount);
        // Keeps a piece that overlaps [low, high). One with pos equal to end covers no base and
        // would fail the overlap test at low itself, so it counts when it lies at low or later.
        if (!dropped && read->pos < high &&
            (read->end > low || (read->end == read->pos && read->pos >= low))) {
            out.push_back(&piece);
        } else {
            // Only the owned read is given back early; the entry stays in pieces, so the addresses
            // already in out remain valid.
            maker.recycle(std::move(piece.own));
        }
    }
    // Stable, so pieces that compare equal keep the order in which they were made.
    std::stable_sort(out.begin(), out.end(), [](const ReadPiece* a, const ReadPiece* b) {
        const BamRecord ra = recordView(*a->read), rb = recordView(*b->read);
        return bam_record_compare_full(&ra, &rb, 4) < 0;
    });
}

// Wraps the base class's shard result together with the step counts. hasShardFile is set only when
// the base returned a result, which tells processResult whether there is a file to pass on; the
// counts travel either way.
std::unique_ptr<Algo::Result> RNASplitReadsAtJunction::Engine::endRegion() {
    std::unique_ptr<Algo::Result> written = ReadWriterAlgo::Engine::endRegion();
    auto result = std::make_unique<Result>();
    if (written) {
        auto* shardFile = static_cast<ReadWriterAlgo::Result*>(written.get());
        result->path = std::move(shardFile->path);
        result->data = std::move(shardFile->data);
        result->hasShardFile = true;
    }
    result->readsPerStep = readsPerStep;
    result->splicesPerStep = splicesPerStep;
    return result;
}

}  // namespace plx
