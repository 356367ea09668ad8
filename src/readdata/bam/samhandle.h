// Reading alignments from SAM text into plain BamRecords and BamHeaders. A
// stand-alone reader (not a BAMHandle): one thread reads one handle, while
// parseSamRecord may run in many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "readdata/bam/bamrecord.h"

namespace plx {

// A reference of a SAM header's dictionary.
struct SAMReference {
    uint32_t length;
    int32_t index;
};

// SAM header names hash as h = h * 131 + byte (h starting at 0).
struct SAMNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept;
};

// A parsed SAM header: the BamHeader (references in @SQ order and the whole
// text) and a dictionary from reference name to its length and index.
struct SamHeader {
    SamHeader() = default;
    ~SamHeader();
    SamHeader(const SamHeader&) = delete;
    SamHeader& operator=(const SamHeader&) = delete;

    BamHeader* bamHeader = nullptr;  // owned; malloc'ed as the BAM layer expects
    std::unordered_map<std::string, SAMReference, SAMNameHash, std::equal_to<>> names;
};

// The dictionary entry of name, or null.
const SAMReference* samNameLookup(const SamHeader* header, std::string_view name);

// Parses header text (lines of "@.."); @SQ lines give the references. A
// duplicated name is reported and skipped. Raises std::runtime_error on an
// @SQ line that is malformed or lacks SN or LN.
std::unique_ptr<SamHeader> parseSamHeaderText(const char* text, size_t length);

// Parses one newline-terminated SAM line (trailing newlines are cut off in
// place) into record against header (null: no references). 1 on success;
// -2 on a parse error, printed with the line, record then holding the fields
// completed so far. Warnings are printed and parsing goes on.
int parseSamRecord(const SamHeader* header, char* line, BamRecord* record);

class SAMHandle {
  public:
    // Nothing is opened; "-" stands for standard input.
    explicit SAMHandle(const char* path);
    ~SAMHandle();
    SAMHandle(const SAMHandle&) = delete;
    SAMHandle& operator=(const SAMHandle&) = delete;

    // mode must be "r". Raises std::runtime_error when the file cannot be
    // opened.
    void open(const char* mode);
    // Reads the header at the current position unless one is current; 0.
    int readHeader();
    // 1 record read (allocated zeroed when *record is null), -1 end of input,
    // -2 parse error. Headers met in mid-stream are taken as readLine does,
    // except that a changed header text becomes current without a stop.
    int read(BamRecord** record);
    // The next record line with its newline, NUL-terminated (valid until the
    // next call), and its length; null at the end of input, or when a header
    // with a new text was met in mid-stream (that header is current then).
    // Raises std::runtime_error when that header has other references.
    char* readLine(int* length);
    void close();

    FILE* file = nullptr;
    char* line = nullptr;  // grown by getline
    size_t lineCapacity = 0;
    int32_t lineLength = 0;  // 0: no line pending; negative: end of input
    std::string path;
    std::mutex mutex;             // guards header and headerCache
    SamHeader* header = nullptr;  // current header, owned by headerCache
    struct CachedHeader {
        std::unique_ptr<SamHeader> header;
        int32_t references;
    };
    std::map<const BamHeader*, CachedHeader> headerCache;

  private:
    bool fetchLine();
    std::unique_ptr<SamHeader> readHeaderLines();
    // Takes a header met in mid-stream: true when it replaced the current
    // one (text changed), false when it was dropped or became the first.
    bool takeHeader(std::unique_ptr<SamHeader> next);
    char* nextRecordLine(int* length, bool stopAtNewHeader);
    void enterHeader(std::unique_ptr<SamHeader> h);
    void releaseHeader(SamHeader* h);
};

}  // namespace plx
