// External sort of VCF-shaped text lines (CHROM, a 1-based POS, then any
// columns, separated by tabs) arriving unsorted from many streams, into one
// sorted output with its index: BGZF with a ".tbi" when the output path ends
// in ".gz", else plain text with an ".idx". Order: contig rank in the given
// contig list, POS as a signed 32-bit integer, then the line's bytes; lines
// of other contigs are dropped. Memory is bounded by the chunk size: lines
// are spilled unsorted to chunk files per group of consecutive contigs, and
// each group sorts and merges its chunks on its own task at the end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/contig.h"
#include "readdata/vcf/vcfheader.h"

namespace plx {

class thread_coop;
class VCFWriter;

// Contig name -> rank in the caller's contig list.
using ContigRanks = std::map<std::string, int32_t, std::less<>>;

class VcfSorter {
  public:
    // contigs is borrowed and must outlive the sorter. maxRecords lines per
    // chunk file, nGroups groups of consecutive contigs.
    VcfSorter(const std::string& name, const std::vector<Contig>& contigs,
              const std::string& output, int maxRecords, int nGroups);
    VcfSorter(const VcfSorter&) = delete;
    VcfSorter& operator=(const VcfSorter&) = delete;
    // Drops an unfinished output: only close writes it.
    virtual ~VcfSorter();

    // The output's header; without one, a header listing the contigs.
    virtual void setHeader(const VCFHeader& h);
    virtual void addStream(FILE* stream);
    virtual void addFile(const char* path);
    // Writes the sorted output and its index, staged for the run's commit
    // (base/cleanup.h); the sorter then holds nothing.
    virtual void finish();
    virtual void close();
    // After finish: where the output is until the run's commit, for reading
    // it back within the run (VCFWriter::writtenPath).
    const std::string& writtenPath() const { return writtenPath_; }
    // Gives up: removes the chunk files, so that nothing is written, not
    // even by the destructor.
    void discard() { discardChunks(); }

    // Set by the owner after construction: the pool for the group tasks
    // (null: finish in the calling thread) and the directory of the
    // temporary files (empty: the output's, under unique names).
    thread_coop* pool = nullptr;
    std::string tmpDir;

  private:
    struct Chunk {
        FILE* file = nullptr;  // open while it is being filled
        std::string path;
        int32_t count = 0;
    };

    void mergeGroup(int group, VCFWriter* writer);
    std::string tempDirectory() const;
    void closeChunk(Chunk& chunk);
    // After a failure: closes and removes every chunk file left.
    void discardChunks();

    std::string name;
    const std::vector<Contig>& contigs;
    std::string output;
    std::vector<std::vector<Chunk>> groups;
    std::vector<int32_t> contigGroup;
    ContigRanks contigRank;
    int32_t maxRecords;
    std::unique_ptr<VCFHeader> header;
    std::mutex mutex;
    int32_t nextGroup = 0;  // the group whose turn it is to append
    std::condition_variable turn;
    char* lineBuffer = nullptr;  // getdelim's, kept across streams
    size_t lineCapacity = 0;
    std::string writtenPath_;
};

// Sorts the files into output with 1000000 lines per chunk and 256 groups;
// the header is the given one or, when null, the first input's.
void sortVcfFiles(const std::string& name, const std::vector<Contig>& contigs,
                  const std::vector<std::string>& inputs, const char* output,
                  const std::string& tmpDir, const VCFHeader* header, thread_coop* pool);

// k-way merge of already sorted files into one indexed output, with the
// given header or, when null, the first input's. Lines of contigs missing
// from the list are dropped; a data line without a REF column is refused.
// refuseRepeats: a line that another input holds too, or that one input
// holds twice, is refused, naming the inputs (partial files of disjoint
// shards never share a line, and a shard writes each line once). Past a
// few inputs, each is open only while a batch of its lines is read.
void VcfFileMerger(const std::string& name, const std::vector<Contig>& contigs,
                   const std::vector<std::string>& inputs, const char* output,
                   const VCFHeader* header, bool refuseRepeats = false);

// Sorts the chunk file at path (a temporary of the run), dropping lines of
// unknown contigs, into a new temporary beside it, and removes path: the
// new file's path.
std::string sortChunkFile(const std::string& name, const std::string& path,
                          const ContigRanks& contigRank);

// Reads the header of a VCF file (plain or BGZF).
void readVcfHeaderFile(const char* path, VCFHeader& header);

}  // namespace plx
