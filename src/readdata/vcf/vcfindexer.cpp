/*
 * Builds the genome index of a VCF-shaped text file in one pass, over the file itself or over a
 * copy made on the way. A LineSource hides whether lines come from an IOHandle or a C stream,
 * parseVCFLineSpan() turns a data line into a contig range, and indexVcfFile() adds that range
 * with its file offset to the index of the open contig. This relies on sorted input: a contig's
 * lines stand together and their starts do not fall, otherwise the run ends with an exception. The
 * index is saved last, once the input is used up and the output is closed.
 */
#include "readdata/vcf/vcfindexer.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errorformat.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/genomeindex.h"
#include "readdata/vcf/vcfheader.h"

namespace plx {

namespace {

// Optional sign and decimal digits, up to the first other byte; saturates.
int64_t parseDecimal(const char* p, const char* end) {
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        // Digits are dropped once the value reaches 2^40, so it stays below about 1.1e13 and
        // cannot overflow. That is still far above UINT32_MAX, so clampLocus() gives the same
        // result as for the full number.
        if (value < (int64_t(1) << 40)) value = value * 10 + (*p - '0');
    }
    return negative ? -value : value;
}

uint32_t clampLocus(int64_t v) {
    return v < 0 ? 0 : v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

const char* findTab(const char* p, const char* end) {
    return static_cast<const char*>(std::memchr(p, '\t', size_t(end - p)));
}

// Whole lines of any length, newline included.
class LineSource {
  public:
    virtual ~LineSource() = default;
    // The line's length (data points at it until the next call), 0 at the
    // end, -1 on a read failure.
    virtual ssize_t next(const char*& data) = 0;
    virtual const char* errorText() = 0;
};

// Reuses one buffer for all lines and borrows the handle, which has to outlive this object.
class HandleLines : public LineSource {
  public:
    explicit HandleLines(IOHandle* handle) : handle_(handle), buffer_(16384) {}

    ssize_t next(const char*& data) override {
        size_t length = 0;
        for (;;) {
            // A line longer than the free room arrives in pieces: the buffer doubles, say from
            // 16384 to 32768 bytes, and the next read continues at length behind the part already
            // held.
            if (buffer_.size() - length < 2) buffer_.resize(buffer_.size() * 2);
            const ssize_t got =
                handle_->read_until(buffer_.data() + length, buffer_.size() - length, '\n');
            if (got < 0) return -1;
            // Nothing more to read: a last line without a newline is still returned, and
            // indexVcfFile() rejects it.
            if (got == 0) break;
            length += size_t(got);
            if (buffer_[length - 1] == '\n') break;
        }
        // Set only after the loop, because a resize may have moved the buffer.
        data = buffer_.data();
        return ssize_t(length);
    }
    const char* errorText() override { return handle_->strerror(); }

  private:
    IOHandle* handle_;
    std::vector<char> buffer_;
};

// getdelim allocates and grows buffer_, hence the free in the destructor. The stream belongs to
// the caller and is not closed here.
class StreamLines : public LineSource {
  public:
    explicit StreamLines(FILE* stream) : stream_(stream) {}
    ~StreamLines() override { std::free(buffer_); }

    ssize_t next(const char*& data) override {
        errno = 0;
        const ssize_t got = ::getdelim(&buffer_, &capacity_, '\n', stream_);
        // getdelim returns -1 both at the end and on an error; the stream's error flag tells them
        // apart.
        if (got < 0) return std::ferror(stream_) ? -1 : 0;
        data = buffer_;
        return got;
    }
    const char* errorText() override { return std::strerror(errno ? errno : EIO); }

  private:
    FILE* stream_;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
};

[[noreturn]] void notSorted(const char* input, int line, std::string_view chrom, uint32_t start) {
    const std::string contig(chrom);
    PLX_THROW(std::runtime_error, "Input file %s is not sorted at line %d (%s:%d)\n", input, line,
              contig, (long long)start + 1);
}

}  // namespace

bool parseVCFLineSpan(const char* line, size_t length, VCFLineSpan& span) {
    const char* end = line + length;
    while (end > line && (end[-1] == '\n' || end[-1] == '\r')) --end;
    const char* tab1 = findTab(line, end);
    if (!tab1) return false;
    const char* tab2 = findTab(tab1 + 1, end);
    if (!tab2) return false;
    const char* tab3 = findTab(tab2 + 1, end);
    if (!tab3) return false;
    const char* ref = tab3 + 1;
    const char* refEnd = findTab(ref, end);
    if (!refEnd) refEnd = end;

    span.chrom = std::string_view(line, size_t(tab1 - line));
    span.pos = parseDecimal(tab1 + 1, tab2);
    // POS 100 with REF ACG gives start 99 and end 102.
    span.start = span.pos > 0 ? clampLocus(span.pos - 1) : 0;
    span.end = clampLocus(int64_t(span.start) + (refEnd - ref));

    // INFO, the eighth column, follows the tabs after ALT, QUAL and FILTER;
    // END= counts at its start or after a ';'.
    const char* info = refEnd;
    // refEnd is the tab before ALT. Three rounds step over ALT, QUAL and FILTER to the tab before
    // INFO; a line that stops earlier keeps the end taken from REF.
    for (int column = 5; column < 8 && info < end; ++column) {
        info = findTab(info + 1, end);
        if (!info) return true;
    }
    if (info >= end) return true;
    ++info;
    const char* infoEnd = findTab(info, end);
    if (!infoEnd) infoEnd = end;
    // Key by key: the bytes inside a value are never looked at.
    for (const char* p = info; infoEnd - p >= 4;) {
        // With DP=8;END=150 the first key fails the test, the jump past the semicolon lands on
        // END= and the end becomes 150. CIEND= does not match, since the comparison starts at the
        // first byte of a key.
        if (std::memcmp(p, "END=", 4) == 0) {
            // END is 1-based and inclusive, which is the same number as a 0-based exclusive end,
            // so nothing is subtracted.
            span.end = clampLocus(parseDecimal(p + 4, infoEnd));
            break;
        }
        const void* semicolon = std::memchr(p, ';', size_t(infoEnd - p));
        if (!semicolon) break;
        p = static_cast<const char*>(semicolon) + 1;
    }
    return true;
}

void indexVcfFile(const char* input, const char* output, FILE* stream) {
    const char* inputName = input ? input : "-";
    std::unique_ptr<IOHandle> in;
    std::unique_ptr<IOHandle> out;
    std::unique_ptr<LineSource> lines;

    auto openInput = [&]() {
        in = openIOHandle(inputName, "r");
        if (!in) {
            const int err = errno;
            PLX_THROW(std::runtime_error, "Failed to open file %s, %s\n", inputName,
                      std::strerror(err));
        }
        lines = std::make_unique<HandleLines>(in.get());
    };

    VCFHeader header;
    if (!output) {
        // The index would go beside the input, where nothing can be written.
        if (isRemotePath(inputName)) {
            PLX_THROW(std::runtime_error, "Cannot write an index beside remote file %s\n",
                      inputName);
        }
        openInput();
        header.read(in.get());
        // Reading the header left the handle at the first data line. Going back to the top lets
        // the loop below count header lines too, so line numbers in messages match the file.
        if (in->seek(0, SEEK_SET) < 0) {
            PLX_THROW(std::runtime_error, "Failed to read from file %s, %s\n", inputName,
                      in->strerror());
        }
    } else {
        out = openIOHandle(output, "w");
        if (!out) {
            const int err = errno;
            PLX_THROW(std::runtime_error, "Failed to create file %s, %s\n", output,
                      std::strerror(err));
        }
        // A given stream wins over the name, which then serves only for messages.
        if (stream) {
            lines = std::make_unique<StreamLines>(stream);
        } else if (std::strcmp(inputName, "-") == 0) {
            lines = std::make_unique<StreamLines>(stdin);
        } else {
            openInput();
        }
    }

    const char* indexedPath = output ? output : inputName;
    const GenomeIndex::Param param{"vcf", false, false, false};
    std::unique_ptr<GenomeIndex> index = createGenomeIndex(indexedPath, param);
    // Offsets must refer to the file being indexed: the copy when there is one, otherwise the
    // input.
    IOHandle* positioned = out ? out.get() : in.get();

    std::unique_ptr<GenomeIndex::ContigIndex> contig;
    std::set<std::string, std::less<>> closedContigs;
    uint32_t lastStart = 0;
    bool seenData = false;
    int lineNumber = 0;
    int64_t offset = positioned->seek(0, SEEK_CUR);  // after the previous line

    // The name is recorded before the index takes over the object.
    auto closeContig = [&]() {
        contig->finish();
        closedContigs.insert(contig->name);
        index->addContigIndex(std::move(contig));
    };

    const char* data = nullptr;
    ssize_t length;
    while ((length = lines->next(data)) > 0) {
        ++lineNumber;
        // The copy comes first so that the offset taken further down lies behind this line in the
        // output. A line rejected below has therefore already been written.
        if (out && out->write(data, size_t(length)) != length) {
            PLX_THROW(std::runtime_error, "Failed to write to file %s, %s\n", output,
                      out->strerror());
        }
        if (data[length - 1] != '\n') {
            PLX_THROW(std::runtime_error, "Truncated file %s\n", inputName);
        }
        // Such lines are counted and move the offset on, wherever they stand, but add nothing to
        // the index.
        if (data[0] == '#') {
            offset = positioned->seek(0, SEEK_CUR);
            continue;
        }

        VCFLineSpan span;
        if (!parseVCFLineSpan(data, size_t(length), span)) {
            PLX_THROW(std::runtime_error, "Too few fields at line %d\n", lineNumber);
        }

        // When copying, the header is parsed only now: the source may be a pipe, which cannot be
        // rewound, so the header is read back from the output.
        if (!seenData) {
            seenData = true;
            if (out) {
                // The header is what has been copied so far.
                std::unique_ptr<IOHandle> copy;
                // Without the flush the second handle could miss buffered lines. The current data
                // line is among those written, but header.read() stops in front of it.
                if (out->flush() >= 0) copy = out->open(output, "r");
                if (!copy) {
                    const int err = errno;
                    PLX_THROW(std::runtime_error, "Failed to open file %s, %s\n", output,
                              std::strerror(err));
                }
                header.read(copy.get());
            }
            // The first assembly, in name order, that lists the contig.
            for (const auto& [assembly, list] : header.getContigsByAssembly()) {
                bool listed = false;
                // Only the contig of the first data line chooses the list; if no assembly has it,
                // setContigs() is not called.
                for (const Contig& c : list) listed = listed || c.name == span.chrom;
                if (listed) {
                    index->setContigs(list);
                    break;
                }
            }
        }

        if (!contig || contig->name != span.chrom) {
            if (contig) closeContig();
            // A contig that comes back after another one is out of order.
            if (closedContigs.count(span.chrom)) {
                notSorted(inputName, lineNumber, span.chrom, span.start);
            }
            const std::string name(span.chrom);
            contig = index->newContigIndex(name.c_str());
            // Here offset is still the start of this line; it moves past the line further down, so
            // init() has to come first.
            contig->init(offset);
            lastStart = 0;
        }

        offset = positioned->seek(0, SEEK_CUR);
        // An empty span, as from an END at or below start, is left out of both the index and the
        // order check. Equal starts are accepted.
        if (span.start < span.end) {
            if (span.start < lastStart) notSorted(inputName, lineNumber, span.chrom, span.start);
            contig->add(span.start, span.end, offset);
            lastStart = span.start;
        }
    }
    if (length < 0) {
        PLX_THROW(std::runtime_error, "Failed to read from file %s, %s\n", inputName,
                  lines->errorText());
    }
    if (contig) closeContig();

    // Closing may still have to write buffered data, so its result counts as a write error.
    if (out && out->close() < 0) {
        PLX_THROW(std::runtime_error, "Failed to write to file %s, %s\n", output, out->strerror());
    }
    if (!index->save(indexedPath)) PLX_THROW(std::runtime_error, "Failed to save index");
}

}  // namespace plx
