// The algo "Zorar", the second pass of duplicate marking: decides the
// duplicates of every window with the score files of LocusCollector for far
// mates, writes every read once with 0x400 on duplicates (or without them
// under --rmdup), counts per library and writes the metrics file. Other
// modes: "fixmate" (mate fields corrected, nothing marked), read-name mode
// (duplicates are the reads listed in name files), duplicate-name output
// (names instead of reads) and merge (partial metrics files added up).
// Option and argument errors throw std::invalid_argument at construction.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/dedup/dupmetrics.h"
#include "algo/dedup/histogram.h"
#include "algo/dedup/markdup.h"
#include "algo/dedup/mateinfo.h"
#include "algo/readwriteralgo.h"

namespace plx {

class IOHandle;
class ReadNameFilter;
class StringMdbSet;
class VCFCache;
struct VCFRecordView;

enum ZorarMode : int32_t {
    kZorarMark = 0,     // fun "zorar"
    kZorarFixMate = 1,  // fun "fixmate"
    kZorarByName = 2,   // dup_read_name given
};

class Zorar : public ReadWriterAlgo {
  public:
    class Result : public ReadWriterAlgo::Result {
      public:
        bool hasShard = false;  // false: the engine wrote no reads for the shard
        std::vector<LibraryCounters> counters;
        std::vector<Histogram> histograms;
        std::set<std::string> duplicateNames;
    };

    class Engine : public ReadWriterAlgo::Engine {
      public:
        Engine(AlgoContext* context, Zorar* algo);
        ~Engine() override;
        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        void processNoCoor() override;
        std::unique_ptr<Algo::Result> endRegion() override;
        // Decides and writes the owned reads of the calc window [start, end).
        virtual void processWindow(uint32_t start, uint32_t end, std::list<Read*>& reads);

      private:
        Zorar* zorar() const { return static_cast<Zorar*>(algo); }
        void writeMarked(uint32_t lower, uint32_t start, uint32_t end, std::list<Read*>& reads);
        void writeFixed(uint32_t lower, uint32_t start, uint32_t end, std::list<Read*>& reads);
        void writeByName(uint32_t lower, uint32_t start, uint32_t end, std::list<Read*>& reads);

        std::list<Read*> window;
        DuplicateSet duplicates;
        std::vector<LibraryCounters> counters;
        std::vector<Histogram> histograms;
        std::set<std::string> duplicateNames;
        MateFixMap mateFixes;
        MateInfoByVcf mateInfo;
        std::vector<std::unique_ptr<VCFCache>> scoreReaders;
        // The score-file lines of the current step, in reader order; reused.
        std::vector<const VCFRecordView*> scoreRecords;
        std::vector<MateInfoByVcf::Source> scoreSources;  // which reader gave which records
    };

    // "Zorar [options] output"; in help mode prints the usage instead.
    Zorar(AlgoContext* context, int argc, char** argv);
    ~Zorar() override;

    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* engineContext) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;

    // Adds the partial metrics files up into the totals.
    virtual void mergeMetrics(int count, char** paths);
    // The read, or null when a read-name filter drops it. Safe from all
    // walkers at once.
    virtual const Read* filterReadName(const Read* read) const;

    std::string commandLine;
    std::unique_ptr<ZorarParams> params;
    ZorarMode mode = kZorarMark;
    bool rmdup = false;
    int32_t fixmate = 0;
    bool fixisize = false;
    bool merge = false;
    int32_t opticalDupPixDist = 100;
    bool opticalDupHistogram = false;

    std::map<std::string, int32_t> libraryIndex;
    std::vector<std::string> libraryNames;
    // Merged read-group index -> library; one more entry for reads without
    // a read group.
    std::vector<int32_t> libraryOfReadGroup;
    // The library of reads without a read group was added for them alone:
    // left out of the final metrics when it counted nothing.
    bool implicitLibrary = false;

    // What the partial metrics record of the inputs' unplaced reads: only
    // in a sharded run whose traversal would take them.
    std::vector<HeldUnplacedReads> heldUnplaced;
    std::vector<LibraryCounters> totals;
    std::vector<Histogram> histograms;
    std::string metricsPath;
    std::vector<std::unique_ptr<VCFCache>> scoreReaders;

    std::string duplicateNamePath;
    // Where the names are written until done stages them; empty when
    // written in place.
    std::string duplicateNamePart;
    std::unique_ptr<IOHandle> duplicateNameText;
    std::unique_ptr<StringMdbSet> duplicateNameStore;

    std::vector<std::string> dupReadNamePaths;
    std::vector<std::string> mergePartials;
    std::vector<std::unique_ptr<ReadNameFilter>> nameFilters;
};

}  // namespace plx
