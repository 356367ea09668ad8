// VCF outputs written from many shards in genome order, with the ".tbi" or
// ".idx" index built while writing. Worker threads write each shard through a
// clone into a temporary file; the merger thread appends the shards (whole
// compressed blocks copied unchanged) and re-bases their index entries.
//
// A main writer on a regular file writes the data and its index under
// hidden sibling names, which close hands to the run's commit
// (base/cleanup.h): both take their final names with the run's other
// outputs. A temporary of the run (makeTempFile) is written in place and
// its index beside it, recorded as the run's own. A writer destroyed before
// a successful close removes its unfinished files, so a failed run leaves
// nothing under the output's names and an earlier output stays as it was.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/contig.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/genomeindex.h"
#include "readdata/vcf/gvcf.h"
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

    // name prefixes every message (the owning algo's name).
    explicit VCFWriter(const std::string& name);
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;
    // Closes nothing that the owner did not close: an output still open is
    // discarded, and a main writer's unfinished file is removed.
    virtual ~VCFWriter();

    // Copies ci's records from src to the end of the output and re-bases
    // ci's entries into the open contig index.
    virtual void copy(IOHandle* src, const GenomeIndex::ContigIndex& ci);
    // Appends one shard in genome order; a null r (or one without ci) ends
    // the open contig.
    virtual void add(Result* r, IOHandle* src);
    // An unopened writer for one worker thread sharing this one's index.
    virtual std::unique_ptr<VCFWriter> clone();
    virtual void open(const char* path);
    // Ends the open contig and closes the output; a main writer then saves
    // the index and stages both for the run's commit. Every failure throws.
    virtual void close();
    virtual void beginContig(const char* contig);
    // Moves the finished contig index into r, for a clone's merger.
    virtual void endContig(Result* r);
    // Appends a complete VCF file that the run wrote itself with its index
    // (a sorter's group file), through that index.
    void merge(const char* path);
    // Appends one contig of a partial file of a merge (readdata/vcf/
    // partialfiles.h): r's records lie in its index's range of src, which
    // read errors name as partial file partPath.
    void appendPart(Result* r, IOHandle* src, const std::string& partPath);
    // A new contig index of the output's kind.
    std::unique_ptr<GenomeIndex::ContigIndex> newContigIndex(const char* contig) const;
    virtual void writeHeader(const VCFHeader& header);

    // Opens the shard file with the output's kind of handle and appends it;
    // the caller unlinks it.
    void addTempFile(Result* r, const char* tempPath);

    // Index parameters, set by the owner before open.
    void setParam(const GenomeIndex::Param& param);
    // The output's contig list, given to a main writer's index after open
    // and before the first contig begins.
    void setContigs(const std::vector<Contig>& contigs);
    // A direct writer's end of a contig: its finished index goes to the
    // output's index.
    void endContig();

    // What a record writer prints into the open contig. Each write returns
    // false when the output reports an error afterwards, which the caller
    // raises with errorText(). A record is indexed over [pos, end) with the
    // output's offset after it.
    [[nodiscard]] bool writeRecord(const VCFRecord& record,
                                   const std::vector<std::string>& samples);
    // A ready data line (newline included), indexed over [start, end).
    [[nodiscard]] bool writeLine(const char* text, size_t length, uint32_t start, uint32_t end);
    // Text outside any record, such as a comment line: not indexed.
    [[nodiscard]] bool writeLine(const char* text, size_t length);
    // The output's error text.
    const char* errorText();

    bool isOpen() const { return output != nullptr; }
    const std::string& outputPath() const { return path; }
    // Where the data is until the run's commit, its index beside it under
    // the index's usual suffix: what reads the output back within the run
    // opens. The output's path when written in place.
    const std::string& writtenPath() const { return writtenPath_; }

  protected:
    friend class VCFSplitWriter;

    void initClone(VCFWriter& clone) const;
    // Finishes current and hands it to index when it holds a record or
    // keepAll is set; otherwise drops it.
    void retireCurrent();
    // close in two steps, so that several outputs can be completed before
    // any of them is staged: the data and its index are closed and
    // written, then staged for the run's commit.
    void finishOutput();
    // Throws, naming the file, when a final name cannot be taken.
    void checkCommit() const;
    void stageForCommit();
    // The output's offset; a failure to tell it throws.
    int64_t outputOffset();
    // Reads the header lines at the start of file (whole lines, however
    // long), copying them to the output when asked, and leaves file at the
    // first other line, whose offset it returns. stopAtBlocks: a "#FGQB"
    // line is not a header line.
    int64_t passHeader(IOHandle* file, const char* filePath, bool copyLines, bool stopAtBlocks);
    // An index without records takes the kind and contigs of a merged file's.
    void replaceEmptyIndex(const GenomeIndex& loaded);
    // copy for a source of the other compression: record by record, each
    // indexed as it is written.
    void copyLines(IOHandle* src, const GenomeIndex::ContigIndex& ci);

    std::string name;
    std::string path;
    // What is being appended, for read errors: a run's own shard file, or
    // the partial file that merge or appendPart appends.
    std::string source = "temp file";
    std::unique_ptr<IOHandle> output;
    GenomeIndex* index = nullptr;  // owned by a main writer, shared by clones
    std::unique_ptr<GenomeIndex::ContigIndex> current;
    GenomeIndex::Param param{"vcf", false, false, false};

  private:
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

    IOHandle* prototype = nullptr;  // a clone's: the main writer's output
    bool isClone = false;
    std::unique_ptr<GenomeIndex> ownIndex_;
    // Where a main writer's data goes until the run's commit renames it to
    // path.
    std::string partPath_;
    std::string indexPath_;
    std::string indexPartPath_;  // the index's hidden name until stageForCommit
    std::string writtenPath_;
    std::string line_;
    // A partial file may come in the other compression; a shard never does.
    bool appendingPart_ = false;
};

// The writer of gVCF outputs: joins the reference blocks at shard edges.
// With keepAll set the output is one part of a distributed run whose edge
// blocks stay as "#FGQB" lines for its merge to join later.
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
    // In a part of a distributed run, between two shards that are not
    // neighbours: the earlier one's range ends inside its contig (edgeBefore)
    // and, or, the later one's begins inside it. The block at such an edge
    // stays a "#FGQB" line, as at the part's own ends. Nothing otherwise.
    void breakPart(bool edgeBefore, bool edgeAfter);
    // Whether the shards appended so far reach past pos of their open
    // contig: a record starts at or after it, or a block or a variant runs
    // on past it.
    bool reachesPast(uint32_t pos) const {
        return current && (recordsReach_ > pos || joiner_.reachesPast(pos));
    }
    std::unique_ptr<VCFWriter> clone() override;

  private:
    // Prints block into the open contig and resets it at its end. Mode 0: a
    // record; 1: a trailing "#FGQB" line; -1: a leading "#FGQB" line, after
    // which current begins.
    void emitBlock(GQBlock& block, int mode);
    // emitBlock with the contig named, for the trailing line of a contig
    // whose index was handed over already.
    void printBlock(GQBlock& block, int mode, const std::string& contig);

    GQBlockJoiner joiner_;
    VCFRecord blockRecord_;
    // One past the start of the open contig's last record.
    uint32_t recordsReach_ = 0;
};

// Spreads the sample columns of a call set over one output per sample group
// next to a sites-only main output, which is this writer's own; lines are
// linked by the INFO key RECID. Output split by sample holds plain VCF only:
// gVCF edge blocks would reach the sites-only output whole, so results whose
// blocks cover positions are refused. Shards come from plain clones; parts
// of a distributed run come as the gVCF writer takes them.
class VCFSplitWriter : public VCFWriter {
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

  private:
    std::vector<std::string> groupPaths;
    std::vector<int32_t> sampleGroup;
    std::vector<std::unique_ptr<VCFWriter>> groupWriters;
    int32_t recordCounter = 0;
    std::vector<char> splitBuffer_;
};

}  // namespace plx
