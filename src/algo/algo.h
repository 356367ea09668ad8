// The algo framework: every analysis the driver runs is an Algo built from
// its own command-line segment by a builder found by name in a registry. In
// the execute phase every walker thread owns one Engine per algo, feeds it
// one shard at a time and hands one Result per shard to the merger, which
// gives the results back to the algo in genome order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/contig.h"
#include "readdata/regions/interval.h"

namespace plx {

class FAHandle;
class OptionTable;
class ReadCache;
struct ShardRecord;
class thread_coop;
class Algo;

// Run modes.
enum : int32_t {
    kModeTraversal = 0,
    kModeSharded = 1,
    kModeNonTraversal = 2,
    kModeHelp = 31,
};

// "traversal", "sharded traversal", "non-traversal" for modes 0 to 2.
extern const char* const modeNames[3];

// One unit of traversal; also one traversal entry (seq 0, the whole entry).
struct Shard {
    const char* contig = nullptr;  // a contig name or "NO_COOR"
    uint32_t start = 0;
    uint32_t end = 0;
    int32_t ordinal = 0;  // index of the traversal interval it was cut from
    int32_t seq = 0;      // 0-based, unique, in cutting order
    const Interval* interval = nullptr;
};

// The lowest start of the reads a step window beginning at stepStart owns: a
// read belongs to the window holding its start, and at the start of a
// traversal interval also the reads beginning before it, except those the
// previous interval of the same contig owns. Each read is so handled once.
uint32_t readStartLowerBound(const Shard& shard, uint32_t stepStart);

// What an algo or engine sees of the run. The driver owns one; every walker
// its own copy with its own reference copy and read-cache clone.
struct AlgoContext {
    int32_t mode = kModeTraversal;
    Shard shard;
    const Contig* contig = nullptr;
    FAHandle* reference = nullptr;
    ReadCache* reads = nullptr;
    IntervalList* intervals = nullptr;
    // What a sharded run's partial files record of its shards
    // (readdata/regions/shardcover.h); null in every other mode.
    std::shared_ptr<const ShardRecord> shardRecord;
    // The intervalsDigest (readdata/regions/shardcover.h) of a traversal
    // restricted by --interval alone, which its partial files record; empty
    // in every other run.
    std::string intervalsDigest;
    // The run's traversal, its --shard ranges aside, takes the unplaced
    // reads ("NO_COOR"): neither --skip_no_coor nor an interval list that
    // leaves them out was given. A sharded run takes them only in a job
    // given --shard NO_COOR.
    bool takesUnplacedReads = false;
    // argv[0] and the global options, up to the first "--algo".
    std::string commandLine;
    std::string tempDir;  // empty: temporary files go next to the outputs
    thread_coop* pool = nullptr;
    // Ends the run when an output of the algo would overwrite a file the run
    // reads (Algo::checkOutputsNow); null: nothing is checked.
    std::function<void(const Algo&)> checkOutputs;
};

// A file an algo reads besides the driver's inputs, with what it is to the
// algo (its option, say: "--dbsnp file"), for the messages that name it.
struct AlgoInput {
    std::string kind;
    std::string path;
};

// A file an algo writes besides its outputs under a name given through an
// option rather than one made from an output's (an index named with
// output_index_file): what it is ("index") and the output it belongs to,
// for the messages that name it.
struct NamedOutput {
    std::string kind;
    std::string path;
    std::string output;
};

class Algo {
  public:
    class Result {
      public:
        virtual ~Result() = default;
        // Bytes the result holds; asked when handed in and when merged, and
        // must answer the same both times.
        virtual int64_t memoryEstimate() const { return 1024; }
    };

    class Engine {
      public:
        Engine(AlgoContext* context, Algo* algo) : context(context), algo(algo) {}
        Engine(const Engine&) = delete;
        Engine& operator=(const Engine&) = delete;
        virtual ~Engine() = default;

        // start/end := the shard's.
        virtual void beginRegion();
        // One step window [start, end) of the shard; the engine may lower
        // its start to keep reads available.
        virtual void processReads(uint32_t start, uint32_t end) = 0;
        // After each batch of unmapped reads of a "NO_COOR" shard.
        virtual void processNoCoor() {}
        // Ends the shard; null: nothing to merge.
        virtual std::unique_ptr<Result> endRegion() = 0;

        // The per-shard temporary name of file: "_<seq>" inserted before its
        // last keep characters, made unique in the run's temporary directory.
        std::string tempfile(const std::string& file, int keep) const;

        AlgoContext* context;
        Algo* algo;
        // Reads overlapping [start, end) must stay in the read window.
        uint32_t start = 0;
        uint32_t end = 0;
    };

    Algo(AlgoContext* context, std::string name) : context(context), name(std::move(name)) {}
    Algo(const Algo&) = delete;
    Algo& operator=(const Algo&) = delete;
    virtual ~Algo() = default;

    // The supported-mode check; algos that override it call it first.
    virtual void init();
    virtual void done() {}
    // One shard's non-null result, in genome order, on the merger thread.
    virtual void processResult(const Shard* shard, std::unique_ptr<Result> result) = 0;
    virtual std::unique_ptr<Engine> createEngine(AlgoContext* context) = 0;
    virtual void destroyEngine(std::unique_ptr<Engine> engine) { engine.reset(); }
    // True: the algo has no use for unmapped reads.
    virtual bool ignoresNoCoor() const { return true; }
    // True: the algo writes the reads it traverses to an output, where each
    // read of the inputs is expected. The driver then refuses inputs with a
    // read placed past its contig's end, which no traversal reaches.
    virtual bool rewritesReads() const { return false; }
    virtual void collectStats(std::map<std::string, std::vector<std::string>>& stats) {
        (void)stats;
    }
    // The files the algo writes, standard output aside. The driver refuses
    // a file named twice, tries each one before the run starts, and makes
    // the run's temporary directory beside the first.
    virtual std::vector<std::string> outputs() const { return {}; }
    // The files its writers put under names given through options. With the
    // outputs and the indexes beside them they make the list of every name
    // the run commits, which the driver checks before the run starts.
    virtual std::vector<NamedOutput> namedOutputs() const { return {}; }
    // The files the algo reads besides the driver's inputs: known sites,
    // panels, call sets, tables, partial files to merge and the like. No
    // output of the run, of this algo or another, may overwrite one of them
    // or an index beside it.
    virtual std::vector<AlgoInput> inputs() const { return {}; }
    // The driver checks the outputs against the files the run reads once
    // every algo is built; an algo that writes while it is built (a merge of
    // partial files) calls this first, its outputs and inputs declared.
    void checkOutputsNow() const;
    // How many input files each engine keeps open while it walks (the
    // driver checks the descriptor limit against them before the run).
    virtual size_t filesPerEngine() const { return 0; }

    // The run's temporary file for file: with an empty tempDir the name
    // itself; otherwise tempDir/<base name> with six unique characters
    // before the last keep characters, created exclusively. Throws when the
    // file cannot be created.
    static std::string tempfile(const std::string& tempDir, const std::string& file, int keep);

    // In help mode: marks it supported; true when the constructor is to
    // print its help and stop.
    bool helpRequested();
    // The same, printing the usage of options (OptionTable::printAlgoHelp).
    bool printHelp(const OptionTable& options, const char* driverPart, const char* algoPart);
    // The one output argument argv[first]: "<name>: missing output file"
    // without it, "<name>: extra argument after output" when more follow and
    // extraAllowed is false.
    const char* outputArgument(int argc, char** argv, int first, bool extraAllowed = false) const;
    // "<name>: missing reference and bam input", "<name>: missing reference"
    // or "<name>: missing bam input" for what the context lacks.
    void requireReferenceAndReads() const;
    // "<name>: missing bam input" without reads.
    void requireReads() const;
    // The reference's contigs, among which the algo's own interval strings
    // and lists read as --interval reads them; none without a reference,
    // where the text alone says.
    ContigLengths referenceContigs() const;

    AlgoContext* context;  // the driver's; not owned
    std::string name;
    std::string groupTag;
    // Bit m: mode m is supported; bit 31: built in help mode.
    int32_t supportedModes = 0;
    // Set by done: a run that otherwise succeeds ends with this status once
    // every algo is done (the first non-zero one in command-line order).
    int32_t exitStatus = 0;
};

class AlgoBuilder {
  public:
    virtual ~AlgoBuilder() = default;
    // Null after printing a message when the algo cannot be built; throws
    // std::invalid_argument for bad options.
    virtual std::unique_ptr<Algo> create(AlgoContext* context, int argc, char** argv) = 0;
    virtual bool isListed() const { return true; }
    // Lets go of what the builder keeps for the whole process, such as an
    // embedded interpreter; see teardownAlgoBuilders.
    virtual void teardown() {}
};

// Name -> builder, byte-wise name order; filled before main by the static
// builder objects of the algo units.
std::map<std::string, AlgoBuilder*>& algoRegistry();
// A second builder under one name replaces the first.
void registerAlgo(const std::string& name, AlgoBuilder* builder);
// Every registered builder's teardown, once each. The driver calls it after
// deleting its algos, on every path that returns from it: static
// destructors run too late for some of what builders hold.
void teardownAlgoBuilders();

// The builder of algo class X, constructed as X(context, argc, argv).
template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
  public:
    TemplateAlgoBuilder(const char* name, const char* tag) : tag_(tag ? tag : "") {
        registerAlgo(name, this);
    }

    std::unique_ptr<Algo> create(AlgoContext* context, int argc, char** argv) override {
        auto algo = std::make_unique<X>(context, argc, argv);
        algo->groupTag = tag_;
        return algo;
    }

    // Tags beginning with '_' hide the algo from the usage list.
    bool isListed() const override { return tag_.empty() || tag_[0] != '_'; }

  private:
    std::string tag_;
};

// The algo named argv[0]; null after "Unknown algo %s\n" when there is none.
std::unique_ptr<Algo> createAlgo(AlgoContext* context, int argc, char** argv);

}  // namespace plx
