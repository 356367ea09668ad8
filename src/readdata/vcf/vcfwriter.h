// VCF outputs written from many shards in genome order, with the ".tbi" or
// ".idx" index built while writing. Worker threads write each shard through a
// clone into a temporary file; the merger thread appends the shards (whole
// compressed blocks copied unchanged) and re-bases their index entries.
//
// A main writer on a regular file writes under a hidden sibling name and
// renames it to the output path only once the stream closed cleanly; the
// index is saved after that. A writer destroyed before a successful close
// removes its unfinished file, so a failed run leaves nothing under the
// output path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/genomeindex.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

class VCFWriter {
  public:
    // One shard's output as it travels to the merger.
    struct Result {
        virtual ~Result() = default;
        std::unique_ptr<GenomeIndex::ContigIndex> ci;
    };

    // Indexes one record as it leaves scope, also when printing it threw:
    // [start, end) with the output's offset after the record.
    class IndexGuard {
      public:
        IndexGuard(VCFWriter* writer, uint32_t start, uint32_t end)
            : writer_(writer), start_(start), end_(end) {}
        IndexGuard(const IndexGuard&) = delete;
        IndexGuard& operator=(const IndexGuard&) = delete;
        ~IndexGuard();

      private:
        VCFWriter* writer_;
        uint32_t start_, end_;
    };

    // name prefixes every message (the owning algo's name).
    explicit VCFWriter(const std::string& name);
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;
    // Closes nothing that the owner did not close: an output still open is
    // discarded, and a main writer's unfinished file is removed.
    virtual ~VCFWriter();

    // Copies ci's records from src to the end of the output and re-bases
    // ci's entries into current.
    virtual void copy(IOHandle* src, const GenomeIndex::ContigIndex& ci);
    // Appends one shard in genome order; a null r (or one without ci) ends
    // the open contig.
    virtual void add(Result* r, IOHandle* src);
    // An unopened writer for one worker thread sharing this one's index.
    virtual std::unique_ptr<VCFWriter> clone();
    virtual void open(const char* path);
    // Ends the open contig and closes the output; a main writer then moves
    // it to its path and saves the index. Every failure throws.
    virtual void close();
    virtual void beginContig(const char* contig);
    // Moves the finished contig index into r; a direct writer then gives it
    // to index itself.
    virtual void endContig(Result* r);
    // Appends a complete, indexed VCF file.
    virtual void merge(const char* path);
    virtual void writeHeader(const VCFHeader& header);

    // Opens the shard file with the output's kind of handle and appends it;
    // the caller unlinks it.
    void addTempFile(Result* r, const char* tempPath);

    std::string name;
    std::string path;
    std::unique_ptr<IOHandle> output;
    IOHandle* prototype = nullptr;  // a clone's: the main writer's output
    GenomeIndex* index = nullptr;   // owned by a main writer, shared by clones
    std::unique_ptr<GenomeIndex::ContigIndex> current;
    GenomeIndex::Param param{"vcf", false, false, false};
    bool isClone = false;

  protected:
    friend class VCFSplitWriter;

    void initClone(VCFWriter& clone) const;
    // Finishes current and hands it to index when it holds a record or
    // keepAll is set; otherwise drops it.
    void retireCurrent();
    // The output's offset; a failure to tell it throws.
    int64_t outputOffset();
    // Reads the header lines at the start of file (whole lines, however
    // long), copying them to the output when asked, and leaves file at the
    // first other line, whose offset it returns. stopAtBlocks: a "#FGQB"
    // line is not a header line.
    int64_t passHeader(IOHandle* file, const char* filePath, bool copyLines, bool stopAtBlocks);
    // An index without records takes the kind and contigs of a merged file's.
    void replaceEmptyIndex(const GenomeIndex& loaded);

    std::unique_ptr<GenomeIndex> ownIndex_;
    // Where a main writer's data goes until close renames it to path.
    std::string partPath_;
    std::string line_;
};

// The writer of gVCF outputs: joins the reference blocks at shard edges.
// With keepAll set the output is one part of a distributed run whose edge
// blocks stay as "#FGQB" lines for merge to join later.
class GVCFWriter : public VCFWriter {
  public:
    // A shard's first block precedes every record of its file; its last one
    // is still open at the shard's end. Either may be empty.
    struct Result : VCFWriter::Result {
        GQBlock first;
        GQBlock last;
    };

    explicit GVCFWriter(const std::string& name);

    // r is taken as a GVCFWriter::Result; any other (or none) ends the output.
    void add(VCFWriter::Result* r, IOHandle* src) override;
    // Clones are plain GVCFWriter objects, also those of a VCFSplitWriter.
    std::unique_ptr<VCFWriter> clone() override;
    // Appends one part of a distributed run, or a complete gVCF.
    void merge(const char* path) override;

    // Prints block and resets it at its end. Mode 0: a record; 1: a trailing
    // "#FGQB" line; -1: a leading "#FGQB" line, after which current begins.
    void emitBlock(GQBlock& block, int mode);

    // The block that ended the output so far; it may still grow.
    GQBlock pending;
    // The open contig of a part still lacks its leading "#FGQB" line.
    bool needStart = false;

  private:
    // emitBlock with the contig named, for the trailing line of a contig
    // whose index was handed over already.
    void printBlock(GQBlock& block, int mode, const std::string& contig);
    // Drops the records at the head of src that the pending block already
    // covers; cuts the pending block at the first record that stays.
    void dropCoveredHead(GenomeIndex::ContigIndex& ci, GQBlock& first, IOHandle* src);
    // The offset of a part file being merged; a failure to tell it throws.
    int64_t tellPart(IOHandle* file, const char* partPath);

    VCFRecord blockRecord_;
};

// Spreads the sample columns of a call set over one output per sample group
// next to a sites-only main output; lines are linked by the INFO key RECID.
// Output split by sample holds plain VCF only: gVCF edge blocks would reach
// the sites-only output whole, so results whose blocks cover positions are
// refused.
class VCFSplitWriter : public GVCFWriter {
  public:
    // Flag on the sampleGroup entry of a group's last sample column.
    static constexpr int32_t kLastColumn = 0x40000000;

    explicit VCFSplitWriter(const std::string& name);
    ~VCFSplitWriter() override;

    using VCFWriter::open;
    // The main output on path and one output per group: key the group's
    // path, value its sample indices (0-based, header order).
    void open(const char* path, const std::map<std::string, std::vector<int>>& groups);
    // Refuses a result whose blocks cover positions, then appends it as
    // plain VCF.
    void add(VCFWriter::Result* r, IOHandle* src) override;
    void copy(IOHandle* src, const GenomeIndex::ContigIndex& ci) override;
    void close() override;
    // Sites-only to the main output, each group's samples to its output.
    void writeHeader(const VCFHeader& header) override;

    std::vector<std::string> groupPaths;
    std::vector<int32_t> sampleGroup;
    std::vector<std::unique_ptr<VCFWriter>> groupWriters;
    int32_t recordCounter = 0;

  private:
    std::vector<char> splitBuffer_;
};

}  // namespace plx
