// Per-read metrics: every read of the traversal is shown once to one
// accumulator per metric type; the per-shard accumulators are added up in
// genome order on the merger thread and each run total prints its tables
// into the algo's single tab-separated report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/contig.h"
#include "base/tempfile.h"

namespace plx {

class BAMRead;
class Read;

// One accumulator of one metric type, for one shard or the whole run. It
// points at the settings of the factory that made it.
class ReadMetrics {
  public:
    virtual ~ReadMetrics() = default;
    // Counts one read; reference holds the bases from refStart on (NUL where
    // there is no reference).
    virtual void handleRead(BAMRead& read, const std::string& reference, Locus refStart) = 0;
    // What the engine calls; mate is the read's overlapping mate of the same
    // step, or null. The base ignores it.
    virtual void handleReadWithMate(BAMRead& read, const BAMRead* mate, const std::string& reference,
                                    Locus refStart) {
        (void)mate;
        handleRead(read, reference, refStart);
    }
    // Adds an accumulator made by the same factory; another type throws
    // std::bad_cast.
    virtual void merge(const ReadMetrics& other) = 0;
    virtual void reset() = 0;
    // Derives the report values; once, just before output.
    virtual void finalize() = 0;
    virtual int getTypeCount() const = 0;
    // One title line per table, appended.
    virtual void getTitles(std::vector<std::string>& titles) const = 0;
    // One list of rows per table, appended.
    virtual void getLines(std::vector<std::vector<std::string>>& lines) const = 0;
    virtual int64_t getReadCount() const = 0;
};

// Holds the settings of one accumulator type and makes zeroed accumulators.
class ReadMetricsFactory {
  public:
    virtual ~ReadMetricsFactory() = default;
    virtual std::unique_ptr<ReadMetrics> create() const = 0;
    // Whether its accumulators look at the mate handleReadWithMate passes;
    // pairing the mates of every step costs a hash per read.
    virtual bool usesMates() const { return false; }
};

class ReadMetricsAlgo : public Algo {
  public:
    class Result : public Algo::Result {
      public:
        std::vector<std::unique_ptr<ReadMetrics>> metrics;  // factory order
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, ReadMetricsAlgo* algo);

        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        void processNoCoor() override;
        std::unique_ptr<Algo::Result> endRegion() override;
        // Shows every read of reads to every accumulator with the reference
        // of [refStart, refEnd); nothing for an empty list or span.
        virtual void processReadList(std::list<Read*>& reads, Locus refStart, Locus stepEnd,
                                     Locus refEnd);

      protected:
        // Fetches [from, to) of the shard's contig into reference_ (NUL
        // filled); the number of bases stored, negative on a failed fetch.
        int fetchReference(Locus from, Locus to);

        // The current shard's accumulators; empty between shards.
        std::vector<std::unique_ptr<ReadMetrics>> metrics;
        // A read's overlapping mate within the current step, both ways.
        std::map<const Read*, const BAMRead*> mates;
        const std::vector<std::unique_ptr<ReadMetricsFactory>>* factories;
        std::string reference_;

      private:
        std::list<Read*> reads_;
        std::list<Read*> pairs_;
        bool usesMates_ = false;
    };

    // Traversal mode only; path, stream and lists empty.
    ReadMetricsAlgo(AlgoContext* context, std::string name);
    ~ReadMetricsAlgo() override;

    // Writes every run total's tables, then closes the report.
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    bool ignoresNoCoor() const override { return false; }
    std::vector<std::string> outputs() const override;
    // Adds one shard's accumulators into the run totals.
    virtual void mergeResult(std::unique_ptr<Algo::Result> result);

    std::string outputPath;
    FILE* output = nullptr;
    std::vector<std::unique_ptr<ReadMetrics>> metrics;
    std::vector<std::unique_ptr<ReadMetricsFactory>> factories;

    // "#PlenarixCommandLine: ", the driver command line, " --algo" and each
    // argument of the segment after a blank, with credentials in URLs
    // redacted; also the header of metrics algos built on Algo directly.
    static std::string headerLine(const AlgoContext& context, int argc, char** argv);
    static std::string headerLine(const AlgoContext& context, const std::string& algoPart);

  protected:
    // The positional-argument and input checks every metrics algo makes:
    // exactly one positional argument (argv[first]), a reference and reads.
    void requireOutputAndInputs(int argc, char** argv, int first) const;
    // A report for path, written under a hidden part name until
    // closeReport gives it the final one (a failed run leaves the path as it
    // was); throws std::invalid_argument errorPrefix + "cannot open file
    // <path>, <system error>".
    FILE* openReport(const std::string& path, const std::string& errorPrefix = "");
    // The set-up of an algo whose segment is its name and the report path,
    // nothing else: in help mode prints usage (a format taking the name
    // twice) and answers false; otherwise checks the arguments and inputs,
    // opens the report and writes its header line.
    bool openPlainReport(int argc, char** argv, const char* usage);
    // Closes file and renames it to path; a failure throws the "Failed to
    // close file" error.
    void closeReport(FILE*& file, const std::string& path);
    // The factory and its run total.
    void addFactory(std::unique_ptr<ReadMetricsFactory> factory);

  private:
    // Each open report by its stream.
    std::map<const FILE*, PartOutput> reportParts;
};

}  // namespace plx
