// The algo "ReadWriter": rewrites the run's reads (after the driver's read
// filters) to one BAM or CRAM output. Every engine writes its current shard to a
// temporary file of its own, made when the shard's first read comes; the
// merger appends those files in shard order through the sharded writer,
// which also merges their index data. A shard without reads has no file and
// no result. Algos that write reads derive from it and reuse its init, done,
// result handling and engine.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/bam/parallelbamwriter.h"
#include "readdata/bam/readwriter.h"

namespace plx {

class Read;
class OptionBindings;
struct OptionSpec;

class ReadWriterAlgo : public Algo {
  public:
    // One shard's temporary file and its index data.
    class Result : public Algo::Result, public ParallelReadWriter::Result {};

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, ReadWriterAlgo* algo);
        ~Engine() override;

        // Writes the reads starting in the window, each read exactly once.
        void processReads(uint32_t start, uint32_t end) override;
        // Writes every read of the current unmapped batch.
        void processNoCoor() override;
        // Closes the shard's file: its path and index data are the result;
        // null when the shard wrote nothing.
        std::unique_ptr<Algo::Result> endRegion() override;
        // The first record of a shard opens the writer on a new temporary
        // file for it.
        virtual void write(BamRecord* record);

        // Null when the algo has no output path.
        std::unique_ptr<ReadWriter> writer;

      protected:
        ReadWriterAlgo* owner() const { return static_cast<ReadWriterAlgo*>(algo); }
        // Writes reads in list order, each from its own record when it lends
        // one, else converted.
        void writeReads(const std::list<Read*>& batch, int64_t from);

        BamRecord record{};  // reused for every read that is converted
        std::list<Read*> reads;
        bool shardOpen = false;  // the writer holds the current shard's file
    };

    // Reads with any of these flag bits are not written: RW_SIMU_FILTER,
    // read once at start-up (0 when unset).
    static const int32_t flagMask;

    // For the algos that derive from it: traversal only, nothing parsed.
    ReadWriterAlgo(AlgoContext* context, std::string name);
    // "ReadWriter [options] output"; throws std::invalid_argument for bad
    // options and arguments. In help mode prints the usage instead.
    ReadWriterAlgo(AlgoContext* context, int argc, char** argv);
    ~ReadWriterAlgo() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* engineContext) override;
    bool ignoresNoCoor() const override { return false; }
    // Whenever it has an output.
    bool rewritesReads() const override { return !outputPath.empty(); }
    // "output file size": the output's size in bytes.
    void collectStats(std::map<std::string, std::vector<std::string>>& stats) override;
    std::vector<std::string> outputs() const override;
    std::vector<NamedOutput> namedOutputs() const override;

    // The output options of every read-writing algo (bam_compression,
    // output_format, cram_write_options), ended by a null row.
    static const OptionSpec* outputOptions();
    // Binds them; checkLevel: bam_compression must be a level from 0 to 9.
    void bindOutputOptions(OptionBindings& bindings, bool checkLevel);
    // The driver's command line, " --algo" and each argument of the algo's
    // segment: the @PG command line of read-writing algos.
    static std::string segmentCommandLine(const AlgoContext* context, int argc, char** argv);
    // An engine's shard writer; null when the algo has no output path.
    std::unique_ptr<ReadWriter> newShardWriter(AlgoContext* engineContext) const;

    struct FreeHeader {
        void operator()(BamHeader* header) const;
    };

    std::unique_ptr<BamHeader, FreeHeader> outputHeader;  // from init to done
    // The driver's command line and this algo's segment, for the @PG record.
    std::string programCommandLine;
    std::string outputPath;    // empty: nothing is written
    std::string outputFormat;  // "bam" or "cram" after init
    std::map<std::string, std::string> writeOptions;
    std::unique_ptr<ParallelReadWriter> writer;
};

}  // namespace plx
