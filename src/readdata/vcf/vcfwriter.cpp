/*
 * Writes VCF text to one output together with its genome index, and joins shard results from
 * temporary or partial files into that output. A contig index is opened at the current output
 * offset, grows with each indexed record or copied range, and is handed to the genome index when
 * the contig changes or the output is finished. Output files are normally written under hidden
 * names and staged for the run's commit after data and index are complete. The gVCF writer also
 * joins reference blocks at shard edges, and the split writer divides record columns between a
 * main output and one output per sample group.
 */
#include "readdata/vcf/vcfwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/cleanup.h"
#include "base/errorformat.h"
#include "base/tempfile.h"
#include "readdata/io/bgzfhandle.h"
#include "readdata/vcf/lineio.h"
#include "readdata/vcf/vcfindexer.h"

namespace plx {

namespace {

// The sample column of the records made from reference blocks.
const std::vector<std::string>& blockSamples() {
    // One vector supplies both the sample name put into the block record and the column list used
    // to write it, so the two agree.
    static const std::vector<std::string> samples{"samples"};
    return samples;
}

// Lends a contig index of a loaded index to a Result for the time of one
// add and, when an owner is given, hands it back however add ends.
class LentContigIndex {
  public:
    // The Result must not hold an index of its own at this point, because reset would delete it.
    LentContigIndex(GenomeIndex* owner, GenomeIndex::ContigIndex* ci, VCFWriter::Result& r)
        : owner_(owner), ci_(ci), r_(r) {
        r_.ci.reset(ci);
    }
    // Uses release and not reset: the unique_ptr in the Result never owned the index, and deleting
    // it here would leave the loaded index with a dangling pointer.
    ~LentContigIndex() {
        (void)r_.ci.release();
        if (owner_) owner_->releaseContigIndex(ci_);
    }
    // A copy would release the Result and hand the same index back a second time.
    LentContigIndex(const LentContigIndex&) = delete;
    LentContigIndex& operator=(const LentContigIndex&) = delete;

  private:
    GenomeIndex* owner_;
    GenomeIndex::ContigIndex* ci_;
    VCFWriter::Result& r_;
};

// Names a partial file as the source of read errors while in scope.
class PartialSource {
  public:
    PartialSource(std::string& source, const char* partPath) : source_(source) {
        source_ = std::string("partial file ") + partPath;
    }
    // Puts back fixed text, not the value found at construction, so these scopes must not nest.
    ~PartialSource() { source_ = "temp file"; }
    PartialSource(const PartialSource&) = delete;
    PartialSource& operator=(const PartialSource&) = delete;

  private:
    // Borrowed: the string has to outlive this object.
    std::string& source_;
};

}  // namespace

// ---- VCFWriter ----

VCFWriter::IndexGuard::~IndexGuard() {
    // Runs when the guard leaves scope, after the record's bytes are written, so the offset given
    // to the index is the end of the record. With no contig open the record is written but not
    // indexed.
    if (writer_->current && writer_->output) {
        writer_->current->add(start_, end_, writer_->output->seek(0, SEEK_CUR));
    }
}

VCFWriter::VCFWriter(const std::string& name) : name(name) {}

VCFWriter::~VCFWriter() {
    // Only a failed run gets here with an open output: what was written is
    // incomplete and must not stay behind.
    output.reset();
    // Staging clears both paths, so what is still set here was never handed to the commit.
    for (const std::string* part : {&partPath_, &indexPartPath_}) {
        if (!part->empty()) removeCreated(*part);
    }
}

// The clone borrows both the output handle and the index, so they must stay alive while the clone
// uses them. Before open has run, prototype is null and the clone opens its file with openIOHandle
// instead.
void VCFWriter::initClone(VCFWriter& clone) const {
    clone.param = param;
    clone.prototype = output.get();
    clone.index = index;
    clone.isClone = true;
}

std::unique_ptr<VCFWriter> VCFWriter::clone() {
    auto writer = std::make_unique<VCFWriter>(name);
    initClone(*writer);
    return writer;
}

// Chooses among three ways to write: a clone opens the given path itself, a path that is written
// in place is opened directly, and any other goes to a hidden part file. Only a writer that is not
// a clone creates an index, so setParam has to come first.
void VCFWriter::open(const char* outputPath) {
    PLX_ASSERT(!output);
    path = outputPath;
    if (isClone) {
        output = prototype ? prototype->open(outputPath, "w") : openIOHandle(outputPath, "w");
    } else if (writesInPlace(outputPath)) {
        output = openIOHandle(outputPath, "w");
    } else {
        partPath_ = createPartFile(path);
        if (!partPath_.empty()) {
            output = openIOHandle(partPath_.c_str(), "w");
            if (!output) {
                // Removing the part file may change errno, and the message below needs the reason
                // the open failed.
                const int err = errno;
                removeCreated(partPath_);
                partPath_.clear();
                errno = err;
            }
        }
    }
    if (!output) {
        const int err = errno;
        PLX_THROW(std::runtime_error, "%s: Failed to open output file %s: %s\n", name, path,
                  std::strerror(err));
    }
    // Where the bytes really are until the commit: the part file if there is one, else the path
    // itself.
    writtenPath_ = partPath_.empty() ? path : partPath_;
    if (!isClone) {
        ownIndex_ = createGenomeIndex(outputPath, param);
        index = ownIndex_.get();
        // Said before the run reads anything; finishOutput then writes none.
        warnNoIndex(ownIndex_->indexPathOf(outputPath), path);
    }
}

// A seek by zero from the current position serves as "tell". For BGZF the result is a virtual
// offset, with the block's position above the low 16 bits and the position inside the block in
// them.
int64_t VCFWriter::outputOffset() {
    const int64_t offset = output->seek(0, SEEK_CUR);
    if (offset < 0) {
        PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", name, path,
                  output->strerror());
    }
    return offset;
}

void VCFWriter::writeHeader(const VCFHeader& header) {
    PLX_ASSERT(output);
    // Writing sorts the INFO and FORMAT definitions; the caller's header
    // stays as it is.
    VCFHeader text(header);
    text.write(output.get());
    if (output->error()) {
        PLX_THROW(std::runtime_error, "%s: Failed to write vcf header to file %s, %s\n", name, path,
                  output->strerror());
    }
}

// The contig's range begins at the present output offset, so the header must already be written.
void VCFWriter::beginContig(const char* contig) {
    PLX_ASSERT(output && index);
    current = index->newContigIndex(contig);
    current->init(outputOffset());
}

// Hands the finished contig index to the caller, who passes it with the written file to another
// writer's add. If no contig was open, r->ci ends up null.
void VCFWriter::endContig(Result* r) {
    PLX_ASSERT(r);
    if (current) current->finish();
    r->ci = std::move(current);
}

// For a writer that fills its own output directly: the finished contig index goes straight into
// the genome index.
void VCFWriter::endContig() {
    Result r;
    endContig(&r);
    if (r.ci) index->addContigIndex(std::move(r.ci));
}

// Must precede open, which builds the index from these parameters.
void VCFWriter::setParam(const GenomeIndex::Param& indexParam) {
    PLX_ASSERT(!output);
    param = indexParam;
}

void VCFWriter::setContigs(const std::vector<Contig>& contigs) {
    PLX_ASSERT(index);
    index->setContigs(contigs);
}

// The return value is computed before the guard is destroyed, so it reports on the write alone;
// the guard then adds the range from pos to end to the open contig.
bool VCFWriter::writeRecord(const VCFRecord& record, const std::vector<std::string>& samples) {
    PLX_ASSERT(output);
    IndexGuard guard(this, record.pos, record.end);
    record.write(output.get(), samples);
    return output->error() == 0;
}

bool VCFWriter::writeLine(const char* text, size_t length, uint32_t start, uint32_t end) {
    PLX_ASSERT(output);
    IndexGuard guard(this, start, end);
    return output->write(text, length) == ssize_t(length) && output->error() == 0;
}

// Writes without a guard, so the open contig index does not learn of these bytes.
bool VCFWriter::writeLine(const char* text, size_t length) {
    PLX_ASSERT(output);
    return output->write(text, length) == ssize_t(length) && output->error() == 0;
}

const char* VCFWriter::errorText() {
    return output ? output->strerror() : "";
}

// Closes the open contig. One without records is dropped, unless keepAll asks for empty contigs to
// be kept in the index as well.
void VCFWriter::retireCurrent() {
    if (!current) return;
    current->finish();
    if (current->count > 0 || param.keepAll) {
        index->addContigIndex(std::move(current));
    } else {
        current.reset();
    }
}

// Appends one shard; shards of one contig that follow each other share one contig index. For
// results chr1, chr1, chr2, null: the first opens chr1, the second extends it, the third retires
// chr1 and opens chr2, and the null retires chr2. A shard with no records still opens its contig
// but copies nothing.
void VCFWriter::add(Result* r, IOHandle* src) {
    GenomeIndex::ContigIndex* ci = r ? r->ci.get() : nullptr;
    if (ci && current && current->name == ci->name) {
        if (ci->count > 0) copy(src, *ci);
        return;
    }
    retireCurrent();
    if (!ci) return;
    current = index->newContigIndex(ci->name.c_str());
    current->init(outputOffset());
    if (ci->count > 0) copy(src, *ci);
}

// Moves the range from ci.begin to ci.end without parsing its lines. The map filled by copyFrom
// relates source offsets to output offsets, which lets the shard's index entries be added to the
// current contig index.
void VCFWriter::copy(IOHandle* src, const GenomeIndex::ContigIndex& ci) {
    PLX_ASSERT(current);
    // Blocks copy only between streams of one kind.
    if (appendingPart_ && (dynamic_cast<BGZFHandle*>(src) != nullptr) !=
                              (dynamic_cast<BGZFHandle*>(output.get()) != nullptr)) {
        copyLines(src, ci);
        return;
    }
    BlockMap map;
    const int rc = output->copyFrom(src, ci.begin, ci.end, &map);
    // The negative codes are told apart so that the message names the right side: -1 is a format
    // mismatch, -2 a read error with the source's text, any other a write error with the output's
    // text.
    if (rc == -1) PLX_THROW(std::runtime_error, "%s: Incompatible temp file format\n", name);
    if (rc == -2) {
        PLX_THROW(std::runtime_error, "%s: Failed to read from %s, %s\n", name, source,
                  src->strerror());
    }
    if (rc < 0) {
        PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", name, path,
                  output->strerror());
    }
    current->add(ci, map);
}

// The slow path of copy: each line is read, its span parsed, and written again. The shard's own
// index entries cannot be used here, because offsets differ between the two kinds of stream, so
// writeLine indexes each line anew.
void VCFWriter::copyLines(IOHandle* src, const GenomeIndex::ContigIndex& ci) {
    const auto readFailed = [&] {
        PLX_THROW(std::runtime_error, "%s: Failed to read from %s, %s\n", name, source,
                  src->strerror());
    };
    if (src->seek(ci.begin, SEEK_SET) < 0) readFailed();
    for (;;) {
        // Taken before each read, so that a line starting at or after ci.end is left alone.
        const int64_t at = src->seek(0, SEEK_CUR);
        if (at < 0) readFailed();
        if (at >= ci.end) break;
        const int got = readLine(src, line_);
        if (got < 0) readFailed();
        if (got == 0) break;
        VCFLineSpan span;
        if (!parseVCFLineSpan(line_.data(), line_.size(), span)) {
            PLX_THROW(std::runtime_error, "%s: Invalid record in %s\n", name, source);
        }
        if (!writeLine(line_.data(), line_.size(), span.start, span.end)) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", name, path,
                      output->strerror());
        }
    }
}

// Like add, but with appendingPart_ set, which lets copy fall back to copying by lines when one
// file is BGZF and the other is not. The flag is cleared on failure too, or later temporary files
// would take that path as well.
void VCFWriter::appendPart(Result* r, IOHandle* src, const std::string& partPath) {
    PLX_ASSERT(output && !isClone);
    const PartialSource named(source, partPath.c_str());
    appendingPart_ = true;
    try {
        add(r, src);
    } catch (...) {
        appendingPart_ = false;
        throw;
    }
    appendingPart_ = false;
}

std::unique_ptr<GenomeIndex::ContigIndex> VCFWriter::newContigIndex(const char* contig) const {
    PLX_ASSERT(index);
    return index->newContigIndex(contig);
}

// Opens the file through the output's own handle when there is one, since block copying needs both
// streams to be of one kind. The handle closes on return, so add has to finish all its reading
// before that.
void VCFWriter::addTempFile(Result* r, const char* tempPath) {
    std::unique_ptr<IOHandle> handle =
        output ? output->open(tempPath, "r") : openIOHandle(tempPath, "r");
    if (!handle) {
        const int err = errno;
        PLX_THROW(std::runtime_error, "%s: Failed to open temp file %s, %s\n", name, tempPath,
                  std::strerror(err));
    }
    add(r, handle.get());
}

// Reads past the leading '#' lines, copying them to the output if asked, and returns the offset of
// the first line after them with the file positioned there. With stopAtBlocks, reference block
// lines, which also start with '#', end the header. A file of header lines alone gives its end
// offset.
int64_t VCFWriter::passHeader(IOHandle* file, const char* filePath, bool copyLines,
                              bool stopAtBlocks) {
    // Whole lines: a piece of a long header line must neither be taken for
    // a data line nor be cut.
    for (;;) {
        const int64_t at = file->seek(0, SEEK_CUR);
        const int got = readLine(file, line_);
        if (got < 0) {
            PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, filePath,
                      file->strerror());
        }
        if (got == 0) return at;
        if (line_[0] != '#' || (stopAtBlocks && isGQBlockLine(line_))) {
            // The line is already consumed, so the file goes back to its start for the caller to
            // read it again.
            if (file->seek(at, SEEK_SET) < 0) {
                PLX_THROW(std::runtime_error, "%s: Failed to read file %s, %s\n", name, filePath,
                          file->strerror());
            }
            return at;
        }
        if (copyLines && output->write(line_.data(), line_.size()) != ssize_t(line_.size())) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", name, path,
                      output->strerror());
        }
    }
}

// Lets the first merged file decide the kind of index. Once the index holds anything it is kept,
// since replacing it would lose what was added.
void VCFWriter::replaceEmptyIndex(const GenomeIndex& loaded) {
    if (index->total != 0) return;
    ownIndex_ = loaded.cloneEmpty();
    // The output's column preset stays the writer's: without it an output
    // named other than "*.vcf.gz" would get a ".tbi" with no columns.
    ownIndex_->format = param.format;
    index = ownIndex_.get();
}

// Appends a complete indexed file contig by contig, in the order of its index's contig list. A
// file whose index is empty is left out altogether, its header included.
void VCFWriter::merge(const char* mergedPath) {
    PLX_ASSERT(output && !isClone);
    std::unique_ptr<GenomeIndex> loaded = createGenomeIndex(mergedPath, param);
    if (!loaded->load(mergedPath)) {
        PLX_THROW(std::runtime_error, "%s: Failed to load index for file %s\n", name, mergedPath);
    }
    if (loaded->total == 0) return;
    replaceEmptyIndex(*loaded);
    const PartialSource named(source, mergedPath);
    std::unique_ptr<IOHandle> file = output->open(mergedPath, "r");
    if (!file) PLX_THROW(std::runtime_error, "%s: Failed to open file %s\n", name, mergedPath);
    // Only an output that is still empty takes the merged file's header; later files give their
    // records alone.
    if (outputOffset() == 0) passHeader(file.get(), mergedPath, true, false);

    Result r;
    for (const Contig& contig : loaded->contigs) {
        GenomeIndex::ContigIndex* ci = loaded->getContigIndex(contig.name.c_str());
        if (!ci) continue;
        // Declared inside the loop, so the contig index is taken back from r before the next one
        // is lent, even if add throws.
        LentContigIndex lent(loaded.get(), ci, r);
        if (ci->count != 0) add(&r, file.get());
    }
}

void VCFWriter::close() {
    finishOutput();
    stageForCommit();
}

// Completes data and index but gives neither its final name, so that a caller with several outputs
// can finish them all before staging the first. The order matters: the last contig is retired
// while the index is still in place, then the data is closed, then the index is saved.
void VCFWriter::finishOutput() {
    if (output) {
        // A null result retires the last contig. The call is virtual, so the gVCF writer also
        // writes the blocks it still holds.
        if (!isClone) add(nullptr, nullptr);
        const int rc = output->close();
        if (rc < 0) {
            // Copied before the throw, because the text comes from the output handle, which the
            // unwinding may destroy.
            const std::string reason = output->strerror();
            PLX_THROW(std::runtime_error, "%s: Failed to close output file %s, %s\n", name, path,
                      reason);
        }
        output.reset();
    }
    if (!isClone && ownIndex_) {
        // Moved into a local first, so a second call saves nothing more and the index is freed
        // however this ends.
        std::unique_ptr<GenomeIndex> saved = std::move(ownIndex_);
        index = nullptr;
        // Named after the final path, not the hidden one, because this is the name the index takes
        // in the commit.
        indexPath_ = saved->indexPathOf(path.c_str());
        // Beside /dev/stdout, say: nothing is made in /dev or /proc.
        if (writesNoIndex(indexPath_)) {
            indexPath_.clear();
            return;
        }
        std::string target = indexPath_;
        if (!writesInPlace(indexPath_.c_str())) {
            if (!partPath_.empty()) {
                // Beside hidden data the index is hidden too, under the
                // data's hidden name with the index's suffix: the two take
                // their final names together in the run's commit.
                indexPartPath_ = createIndexPart(partPath_, path, indexPath_);
                target = indexPartPath_;
            } else if (isRecorded(path)) {
                // The index of a temporary is the run's own file as well:
                // written where it is and removed with the run's files.
                target = createRecorded([&]() -> std::string {
                    // O_EXCL refuses a file that already exists, so the run never records, and
                    // later removes, a file it did not create. The descriptor is closed at once;
                    // only the path is needed.
                    const int fd =
                        ::open(indexPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                    if (fd < 0) return {};
                    ::close(fd);
                    return indexPath_;
                });
            } else {
                // Beside data written in place (a pipe, a device) the index
                // is hidden all the same, so that it takes its name in the
                // run's commit and an earlier one stays until then.
                indexPartPath_ = createPartFile(indexPath_);
                target = indexPartPath_;
            }
            // An empty target means that the file could not be created, with errno still telling
            // why.
            if (target.empty()) {
                const int err = errno;
                PLX_THROW(std::runtime_error, "%s: Failed to open output file %s, %s\n", name,
                          indexPath_, std::strerror(err));
            }
        }
        // The data has not been renamed yet, so saveAs gets both its final path and the path where
        // it can be found now.
        const std::string& written = partPath_.empty() ? path : partPath_;
        if (!saved->saveAs(path.c_str(), written.c_str(), target.c_str())) {
            PLX_THROW(std::runtime_error, "%s: failed to save index for file %s\n", name, path);
        }
    }
}

// Checks data and index separately from staging, so the split writer can learn of a refusal from
// each of its outputs before the first is staged.
void VCFWriter::checkCommit() const {
    for (const auto& [part, final] :
         {std::pair{&partPath_, &path}, {&indexPartPath_, &indexPath_}}) {
        if (const int err = renameRefused(*part, *final)) {
            PLX_THROW(std::runtime_error, "%s: Failed to close output file %s, %s\n", name, *final,
                      std::strerror(err));
        }
    }
}

// Does nothing when there are no hidden files, as for clones and for output and index both written
// in place.
void VCFWriter::stageForCommit() {
    if (partPath_.empty() && indexPartPath_.empty()) return;
    std::string from, to;
    if (const int err = stageIntoPlace(partPath_, path, indexPartPath_, indexPath_, &from, &to)) {
        PLX_THROW(std::runtime_error, "%s: Failed to close output file %s, %s\n", name, to,
                  std::strerror(err));
    }
    // From here the files belong to the commit; with the paths cleared, the destructor no longer
    // removes them.
    partPath_.clear();
    indexPartPath_.clear();
}

// ---- GVCFWriter ----

GVCFWriter::GVCFWriter(const std::string& name) : VCFWriter(name) {}

// Overridden so that a clone is again a gVCF writer and not a plain one.
std::unique_ptr<VCFWriter> GVCFWriter::clone() {
    auto writer = std::make_unique<GVCFWriter>(name);
    initClone(*writer);
    return writer;
}

void GVCFWriter::emitBlock(GQBlock& block, int mode) {
    PLX_ASSERT(current);
    printBlock(block, mode, current->name);
}

// Mode 0 writes the block as an ordinary record, which enters the index; an empty block prints
// nothing. Other modes write the block's own line, which is not indexed. The contig is a parameter
// because a part's trailing line is printed after current has been moved into the index.
void GVCFWriter::printBlock(GQBlock& block, int mode, const std::string& contig) {
    if (mode == 0) {
        if (block.start < block.end) {
            PLX_ASSERT(current);
            blockRecord_.fromGQBlock(block, contig.c_str(), blockSamples()[0].c_str());
            if (!writeRecord(blockRecord_, blockSamples())) {
                PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", name, path,
                          output->strerror());
            }
        }
    } else {
        if (!block.write(output.get(), contig.c_str())) {
            PLX_THROW(std::runtime_error, "%s: Failed to write to file %s, %s\n", name, path,
                      output->strerror());
        }
        // A contig's first leading line lies before its indexed range; one
        // of a later range of a part lies among its records.
        if (mode < 0 && current->count == 0) current->init(outputOffset());
    }
    // The block is left empty, starting where it ended, even when nothing was printed.
    block.reset(block.end);
}

// Appends a shard as the base add does, with the joiner handling the reference blocks at its
// edges. The shard's first block goes to the joiner before the records are copied and its last one
// after, so that a block crossing an edge can be written between two shards' records. Held blocks
// are flushed before the contig index is finished, since those printed as records must still enter
// it.
void GVCFWriter::add(VCFWriter::Result* r, IOHandle* src) {
    auto* shard = dynamic_cast<Result*>(r);
    GenomeIndex::ContigIndex* ci = shard ? shard->ci.get() : nullptr;
    const PrintGQBlock print = [this](GQBlock& block, int mode) { emitBlock(block, mode); };
    if (!ci || !current || current->name != ci->name) {
        const bool ending = !ci;
        // At the end of a part written with keepAll the last block is not flushed as a record; it
        // is left for endPart below.
        if (!(ending && param.keepAll)) {
            if (current) {
                joiner_.endContig(print);
            } else {
                PLX_ASSERT(!joiner_.holdsPositions());
            }
        }
        if (current) {
            if (current->count > 0 || param.keepAll) {
                // Copied because the move on the next lines leaves current null, while the
                // trailing line still needs the name.
                const std::string contig = current->name;
                current->finish();
                index->addContigIndex(std::move(current));
                // A part's trailing line follows its last indexed range.
                if (ending && param.keepAll) {
                    joiner_.endPart(
                        [&](GQBlock& block, int mode) { printBlock(block, mode, contig); });
                }
            } else {
                current.reset();
            }
        }
        joiner_.beginContig(!ending && param.keepAll);
        recordsReach_ = 0;
        if (ending) return;
        current = index->newContigIndex(ci->name.c_str());
        current->init(outputOffset());
    }
    joiner_.beginShard(*ci, shard->first, shard->last, src, name, source, print);
    if (ci->count > 0) {
        copy(src, *ci);
        // One past the furthest ci->pos seen in this contig. If it stands at 500, a shard whose
        // pos is 300 leaves it there and one whose pos is 799 raises it to 800.
        recordsReach_ = std::max(recordsReach_, ci->pos + 1);
    }
    joiner_.endShard(shard->last);
}

// Has an effect only in a part with an open contig. When both edges are given, the one before
// wins.
void GVCFWriter::breakPart(bool edgeBefore, bool edgeAfter) {
    if (!param.keepAll || !current) return;
    if (edgeBefore) {
        joiner_.endRange([this](GQBlock& block, int mode) { emitBlock(block, mode); });
    } else if (edgeAfter) {
        joiner_.beginRange();
    }
}

// ---- VCFSplitWriter ----

VCFSplitWriter::VCFSplitWriter(const std::string& name) : VCFWriter(name) {}

VCFSplitWriter::~VCFSplitWriter() = default;

// Opens the main output and one plain writer per group, numbered in the map's path order, and
// builds the table from sample to group. For groups "a" {0, 2} and "b" {1}, the table reads:
// sample 0 in group 0, sample 1 in group 1 and last, sample 2 in group 0 and last. Samples in no
// group stay at -1.
void VCFSplitWriter::open(const char* outputPath,
                          const std::map<std::string, std::vector<int>>& groups) {
    VCFWriter::open(outputPath);
    int32_t group = 0;
    for (const auto& [groupPath, samples] : groups) {
        auto writer = std::make_unique<VCFWriter>(name);
        writer->open(groupPath.c_str());
        groupWriters.push_back(std::move(writer));
        int last = -1;
        for (int sample : samples) {
            PLX_ASSERT(sample >= 0);
            if (sampleGroup.size() < size_t(sample) + 1) sampleGroup.resize(size_t(sample) + 1, -1);
            // A sample belongs to one group only.
            PLX_ASSERT(sampleGroup[size_t(sample)] < 0);
            sampleGroup[size_t(sample)] = group;
            last = std::max(last, sample);
        }
        // Marks the group's highest sample, after which its output line ends. Readers of the table
        // must mask this bit off to get the group number.
        if (last >= 0) sampleGroup[size_t(last)] |= kLastColumn;
        groupPaths.push_back(groupPath);
        ++group;
    }
    recordCounter = 0;
}

// The main output gets a header without samples. Each group gets its own sample names in the order
// of the input header, which is also the order in which copy writes their columns.
void VCFSplitWriter::writeHeader(const VCFHeader& header) {
    VCFHeader sites(header);
    sites.samples.clear();
    VCFWriter::writeHeader(sites);
    for (size_t g = 0; g < groupWriters.size(); ++g) {
        VCFHeader part(header);
        part.samples.clear();
        for (size_t s = 0; s < header.samples.size() && s < sampleGroup.size(); ++s) {
            if (sampleGroup[s] >= 0 && size_t(sampleGroup[s] & ~kLastColumn) == g) {
                part.samples.push_back(header.samples[s]);
            }
        }
        groupWriters[g]->writeHeader(part);
    }
}

void VCFSplitWriter::add(VCFWriter::Result* r, IOHandle* src) {
    // A reference block at a shard edge is printed whole into the main
    // output: it cannot be split, so gVCF is refused before anything of the
    // shard is written. A block whose start lies past its end is only the
    // mark of a variant reaching over the shard's end and holds nothing.
    if (auto* shard = dynamic_cast<GVCFWriter::Result*>(r)) {
        if (shard->first.start < shard->first.end || shard->last.start < shard->last.end) {
            PLX_THROW(std::runtime_error, "%s: Output split by sample cannot hold gVCF blocks\n",
                      name);
        }
    }
    VCFWriter::add(r, src);
}

namespace {

// The streaming state of one split: where in which line the text stands.
struct SplitState {
    // All of this lives across reads: a line longer than the buffer arrives in pieces, and a cut
    // may fall inside any field.
    bool inLine = false;
    bool headerLine = false;
    int column = 0;
    std::string chrom;
    std::string posText;
    uint32_t pos = 0;
    uint32_t refLength = 0;
    // INFO: bytes seen, a lone leading '.' held back, and the END search.
    size_t infoLength = 0;
    bool infoDotHeld = false;
    int endKeyMatched = 0;  // bytes of "END=" matched at a key start; -1 inside a key
    bool inEndValue = false;
    int endDigits = 0;
    uint64_t endValue = 0;
    bool endFound = false;
    // One flag per group: set once the group's last sample column has ended its line.
    std::vector<char> groupEnded;

    void beginLine(size_t groups) {
        inLine = true;
        column = 0;
        chrom.clear();
        posText.clear();
        pos = 0;
        refLength = 0;
        infoLength = 0;
        infoDotHeld = false;
        endKeyMatched = 0;
        inEndValue = false;
        endDigits = 0;
        endValue = 0;
        endFound = false;
        groupEnded.assign(groups, 0);
    }

    // Follows the INFO bytes looking for END= at a key start; its digits
    // count when a ';', a tab or a newline follows them.
    void scanInfo(const char* text, size_t n) {
        static const char kKey[] = "END=";
        for (size_t i = 0; i < n && !endFound; ++i) {
            const char c = text[i];
            if (inEndValue) {
                if (c >= '0' && c <= '9') {
                    // Held at UINT32_MAX so that a long run of digits cannot wrap around to a
                    // small end; the product still fits 64 bits.
                    endValue = std::min<uint64_t>(endValue * 10 + uint64_t(c - '0'), UINT32_MAX);
                    ++endDigits;
                    continue;
                }
                inEndValue = false;
                if (c == ';' && endDigits > 0) {
                    endFound = true;
                    continue;
                }
                // A value that is not a plain number is given up: "END=12x" is skipped up to the
                // next ';', where a new key may start.
                endKeyMatched = c == ';' ? 0 : -1;
            } else if (endKeyMatched >= 0) {
                if (c == kKey[endKeyMatched]) {
                    if (++endKeyMatched == 4) {
                        inEndValue = true;
                        endDigits = 0;
                        endValue = 0;
                    }
                } else {
                    // A mismatch rules out the whole key. In "XEND=5;END=120;" the X sets -1, the
                    // ';' starts over, and only 120 is taken.
                    endKeyMatched = c == ';' ? 0 : -1;
                }
            } else if (c == ';') {
                endKeyMatched = 0;
            }
        }
    }

    // Accepts an END that closes the INFO column, as in "DP=3;END=120", where no ';' follows the
    // digits.
    void endInfo() {
        if (inEndValue && endDigits > 0) endFound = true;
        inEndValue = false;
    }
};

// Ten digits are enough for the 32-bit range, and the length limit keeps the 64-bit sum from
// overflowing. 4294967295 is accepted; 4294967296 and an empty text are refused.
bool parsePos(const std::string& text, uint32_t& pos) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint64_t(c - '0');
    }
    if (value > UINT32_MAX) return false;
    pos = uint32_t(value);
    return true;
}

}  // namespace

// Splits the shard's lines as they stream by. With record counter 7 and a group holding only
// sample 0, a line chr1, 100, ., A, G, 50, PASS, DP=3, GT, 0/1, 1/1 gives the main output its
// first seven columns and "RECID=7;DP=3". The group gets chr1, 100, five "." columns, "RECID=7",
// GT and 0/1.
void VCFSplitWriter::copy(IOHandle* src, const GenomeIndex::ContigIndex& ci) {
    PLX_ASSERT(current);
    // The shard must belong to the contig the writer has open.
    PLX_ASSERT(ci.name == current->name);
    // The group writers follow the main writer's contig: a new contig retires the old index in
    // each, and a further shard of the same contig extends the open one.
    for (auto& writer : groupWriters) {
        if (writer->current && writer->current->name != ci.name) writer->retireCurrent();
        if (!writer->current) {
            writer->current = writer->index->newContigIndex(ci.name.c_str());
            writer->current->init(writer->outputOffset());
        }
    }

    IOHandle* sites = output.get();
    auto toGroups = [&](const char* text, size_t n) {
        for (auto& writer : groupWriters) writer->output->write(text, n);
    };
    auto toGroup = [&](size_t g, const char* text, size_t n) {
        groupWriters[g]->output->write(text, n);
    };

    SplitState state;
    char link[32];  // "RECID=%d;"
    size_t linkLength = 0;
    bool corrupt = false;
    bool readFailed = false;
    const bool blocked = dynamic_cast<BGZFHandle*>(src) != nullptr;
    static constexpr size_t kBufferSize = 65536;
    if (splitBuffer_.size() < kBufferSize) splitBuffer_.resize(kBufferSize);
    char* buffer = splitBuffer_.data();

    // Called at each tab or newline. It completes the column, passes the delimiter on to the
    // outputs that carry this column, and on a newline indexes the record.
    auto endField = [&](char delimiter) {
        const char delim[1] = {delimiter};
        const int column = state.column;
        if (column == 0) {
            PLX_ASSERT(ci.name == state.chrom);
            sites->write(delim, 1);
            toGroups(delim, 1);
            if (delimiter != '\t') {
                PLX_PRINT_ERROR("%s: corrupted temp file, no POS column at record %d\n",
                                name.c_str(), recordCounter);
                corrupt = true;
                return;
            }
        } else if (column == 1) {
            if (delimiter != '\t' || !parsePos(state.posText, state.pos)) {
                PLX_PRINT_ERROR("%s: corrupted temp file, invalid POS column at record %d\n",
                                name.c_str(), recordCounter);
                corrupt = true;
                return;
            }
            sites->write(delim, 1);
            toGroups(delim, 1);
            // Built once per record and written to all outputs, so that a main line and its group
            // lines can be matched by number.
            linkLength = size_t(std::snprintf(link, sizeof link, "RECID=%d;", recordCounter));
        } else if (column < 7) {
            sites->write(delim, 1);
            const char missing[2] = {'.', delimiter};
            toGroups(missing, 2);
        } else if (column == 7) {
            state.endInfo();
            if (state.infoDotHeld) {
                // INFO was "." alone, so the link replaces it, without its trailing ';'.
                sites->write(link, linkLength - 1);
            } else if (state.infoLength == 0) {
                sites->write(link, linkLength);
            }
            // The main line ends here whatever the delimiter was: FORMAT and sample columns go to
            // the groups only.
            sites->write("\n", 1);
            toGroups(link, linkLength - 1);
            toGroups(delim, 1);
        } else if (column == 8) {
            toGroups(delim, 1);
        } else {
            const size_t sample = size_t(column - 9);
            if (sample < sampleGroup.size() && sampleGroup[sample] >= 0) {
                const size_t g = size_t(sampleGroup[sample] & ~kLastColumn);
                // The tab after a group's last sample becomes a newline. With samples 0 and 2 in
                // one group and 1 in another, the second group's line ends after sample 1, while
                // the first goes on to sample 2.
                const char out = sampleGroup[sample] & kLastColumn ? '\n' : delimiter;
                toGroup(g, &out, 1);
                if (out == '\n') state.groupEnded[g] = 1;
            }
        }
        if (delimiter == '\n') {
            // Group lines not ended by their last sample column (a record
            // with fewer columns than the header) still end here.
            if (column > 8) {
                // Up to column 8 the newline already went to all groups as the delimiter; adding
                // one there would leave empty lines.
                for (size_t g = 0; g < groupWriters.size(); ++g) {
                    if (!state.groupEnded[g]) toGroup(g, "\n", 1);
                }
            }
            // Turns the 1-based POS into a zero-based, half-open range: POS 100 with a REF of 3
            // bases gives 99 to 102. With END=120 the range is 99 to 120.
            const uint32_t start = state.pos > 0 ? state.pos - 1 : 0;
            const uint32_t end =
                state.endFound ? uint32_t(state.endValue) : start + state.refLength;
            // Taken after the newline is written, as the index expects the offset where the record
            // ends. The main and group outputs hold different amounts of text, so each uses its
            // own offset.
            current->add(start, end, sites->seek(0, SEEK_CUR));
            for (auto& writer : groupWriters) {
                writer->current->add(start, end, writer->output->seek(0, SEEK_CUR));
            }
            // Runs on across shards and contigs and starts again only in open, so a number occurs
            // once per output.
            ++recordCounter;
            state.inLine = false;
        } else {
            ++state.column;
        }
    };

    // May be called several times for one column when a read ends inside it. That is why it
    // appends and adds up, and leaves what needs the whole field to endField.
    auto fieldText = [&](const char* text, size_t n) {
        switch (state.column) {
            case 0:
                state.chrom.append(text, n);
                sites->write(text, n);
                toGroups(text, n);
                break;
            case 1:
                state.posText.append(text, n);
                sites->write(text, n);
                toGroups(text, n);
                break;
            case 7: {
                state.scanInfo(text, n);
                const size_t seen = state.infoLength;
                state.infoLength += n;
                if (seen == 0 && n == 1 && text[0] == '.') {
                    // "." alone leaves the link without its ';'.
                    state.infoDotHeld = true;
                    break;
                }
                // The link goes before the first INFO byte. If a held "." turns out to begin a
                // longer value, link and dot are written now, ahead of the rest.
                if (seen == 0 || state.infoDotHeld) sites->write(link, linkLength);
                if (state.infoDotHeld) {
                    sites->write(".", 1);
                    state.infoDotHeld = false;
                }
                sites->write(text, n);
                break;
            }
            case 8:
                toGroups(text, n);
                break;
            default:
                if (state.column < 7) {
                    if (state.column == 3) state.refLength += uint32_t(n);
                    sites->write(text, n);
                } else {
                    const size_t sample = size_t(state.column - 9);
                    if (sample < sampleGroup.size() && sampleGroup[sample] >= 0) {
                        toGroup(size_t(sampleGroup[sample] & ~kLastColumn), text, n);
                    }
                }
        }
    };

    if (src->seek(ci.begin, SEEK_SET) < 0) readFailed = true;
    int64_t at = ci.begin;
    while (!readFailed && !corrupt && at < ci.end) {
        // Never past the range: exactly for plain text, and for BGZF when its
        // end lies in the block being read (reads stop at newlines anyway).
        size_t want = kBufferSize - 1;
        if (!blocked) {
            // With the range ending at 1000 and the position at 900, at most 100 bytes are asked
            // for.
            want = size_t(std::min<int64_t>(int64_t(want), ci.end - at));
        } else if ((at >> 16) == (ci.end >> 16)) {
            // Only the low 16 bits count when both offsets lie in one block: from 200 to 700
            // inside it, at most 500 bytes are read.
            want = size_t(std::min<int64_t>(int64_t(want), (ci.end & 0xffff) - (at & 0xffff)));
        }
        const ssize_t got = src->read_until(buffer, want, '\n');
        // End of file counts as a failure too, since the loop runs only while the range still has
        // bytes to give.
        if (got <= 0) {
            readFailed = true;
            break;
        }
        const char* text = buffer;
        const char* stop = buffer + got;
        while (text < stop && !corrupt) {
            if (!state.inLine) {
                state.beginLine(groupWriters.size());
                state.headerLine = *text == '#';
            }
            if (state.headerLine) {
                // Header lines inside a range go whole to the main output.
                const char* nl =
                    static_cast<const char*>(std::memchr(text, '\n', size_t(stop - text)));
                const char* upto = nl ? nl + 1 : stop;
                sites->write(text, size_t(upto - text));
                if (nl) state.inLine = false;
                text = upto;
                continue;
            }
            const char* delimiter = text;
            while (delimiter < stop && *delimiter != '\t' && *delimiter != '\n') ++delimiter;
            if (delimiter > text) fieldText(text, size_t(delimiter - text));
            // The field goes on in the next read; state keeps the column and what has been
            // gathered.
            if (delimiter == stop) break;
            endField(*delimiter);
            text = delimiter + 1;
        }
        at = src->seek(0, SEEK_CUR);
    }

    bool failed = corrupt;
    // A range that stops in the middle of a line is reported as truncated, even if no read failed.
    if (!corrupt && (readFailed || state.inLine)) {
        PLX_PRINT_ERROR("%s: Failed to read from %s, %s\n", name.c_str(), source.c_str(),
                        src->error() ? src->strerror() : "truncated");
        failed = true;
    }
    // The writes above ignore their results, so this is where a failed one is noticed. All failing
    // outputs are reported before the single exception is thrown.
    for (size_t g = 0; g < groupWriters.size(); ++g) {
        IOHandle* out = groupWriters[g]->output.get();
        if (out->error()) {
            PLX_PRINT_ERROR("%s: Failed to write to file %s, %s\n", name.c_str(),
                            groupPaths[g].c_str(), out->strerror());
            failed = true;
        }
    }
    if (sites->error()) {
        PLX_PRINT_ERROR("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(),
                        sites->strerror());
        failed = true;
    }
    if (failed) PLX_THROW(std::runtime_error, "%s: Error splitting output", name);
}

void VCFSplitWriter::close() {
    // Every output is complete, and can take its final name, before the
    // first is staged.
    finishOutput();
    for (auto& writer : groupWriters) writer->finishOutput();
    checkCommit();
    for (auto& writer : groupWriters) writer->checkCommit();
    stageForCommit();
    for (auto& writer : groupWriters) writer->stageForCommit();
    // Destroyed only after staging has cleared their hidden paths, so their destructors remove
    // nothing.
    groupWriters.clear();
    groupPaths.clear();
    sampleGroup.clear();
}

}  // namespace plx
