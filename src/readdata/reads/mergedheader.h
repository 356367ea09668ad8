// The merged header of a run's alignment inputs: one contig numbering for all
// reads in memory, the read groups of every input with their samples, and the
// header lines output headers are composed from. Building it validates the
// inputs before any read is loaded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/contig.h"

namespace plx {

class BAMHandle;
class MergedBamHeader;
struct BamRecord;

// One read-group line of one input; every read points at one.
struct ReadGroupInfo {
    std::string id;
    std::map<std::string, std::string> tags;  // all tags of the line but PG
    std::string sample;                       // SM; empty when absent
    std::string platform;                     // PL
    std::string center;                       // CN
    std::string library;                      // LB
    std::string platformUnit;                 // PU
    int32_t index = -1;                       // position in readGroups
    int32_t sampleIndex = -1;                 // position in samples; -1 without SM
    MergedBamHeader* header = nullptr;        // the owner
};

// What the inputs say of one contig: the first @SQ line seen, and the union
// of the tags of all its @SQ lines (the first value of a tag wins).
struct SqRecord {
    std::string line;
    std::map<std::string, std::string> tags;
};

class MergedBamHeader {
  public:
    MergedBamHeader() = default;
    // Copies re-point their read groups at themselves.
    MergedBamHeader(const MergedBamHeader& other);
    MergedBamHeader& operator=(const MergedBamHeader& other);
    ~MergedBamHeader();

    // Fills an empty header from the inputs' headers (read when a handle has
    // none yet). Prints every problem of every input, then throws
    // std::runtime_error when there was any. strict: each input needs read
    // groups, and one ID must mean the same read group in every input.
    void build(const std::vector<BAMHandle*>& inputs, bool strict);

    // Checks the merged contigs against the reference (presence and length;
    // with !allowUnordered also each input's order) and puts them into
    // reference order. 0, or -1 after printing why; on a missing or resized
    // contig the header is left unchanged.
    int32_t checkContigs(const std::vector<Contig>& reference, bool allowUnordered);

    // The read group of a record of input `input`; throws std::runtime_error
    // when the record has no RG text field or one the input's header lacks.
    const ReadGroupInfo* readGroupOf(const BamRecord* record, int input) const;
    ReadGroupInfo* readGroupOf(const BamRecord* record, int input) {
        return const_cast<ReadGroupInfo*>(std::as_const(*this).readGroupOf(record, input));
    }

    // The merged index of a contig; -1 for null or an unknown name.
    int32_t getContigIndex(const char* name) const;

    std::vector<BAMHandle*> inputs;  // not owned
    // Per input: merged contig index -> the input's contig number, or -1.
    std::vector<std::vector<int32_t>> fileTidOf;
    // Per input: the input's contig number -> its name.
    std::vector<std::vector<std::string>> fileContigNames;
    std::map<std::string, int32_t> contigIndex;
    std::vector<Contig> contigs;
    std::map<std::string, std::string> sqM5;  // SN -> first M5 seen
    std::map<std::string, SqRecord> sqRecords;
    // Per input: its read-group ID -> index into readGroups.
    std::vector<std::map<std::string, int32_t>> readGroupIds;
    std::vector<ReadGroupInfo> readGroups;
    std::vector<std::string> rgLines;
    std::vector<std::string> pgLines;
    std::vector<std::string> coLines;
    std::vector<std::string> otherLines;
    // Each @PG line with the index of its input, in reading order.
    std::vector<std::pair<std::string, int32_t>> pgLinesByInput;
    std::map<std::string, int32_t> sampleIndex;
    std::vector<std::string> samples;  // in order of first appearance
    // Per input, non-strict builds only: a read-group ID -> its new ID.
    std::vector<std::map<std::string, std::string>> rgRenames;
};

// Removes every string equal to an earlier one, keeping first occurrences in
// order.
void removeDuplicateLines(std::vector<std::string>& lines);

// Puts contigs into reference order. A contig missing from the reference
// fails, or with dropMissing is reported and left out; a length mismatch
// fails. 0, or -1 with contigs unchanged.
int reorderContigs(std::vector<Contig>& contigs, const std::vector<Contig>& reference,
                   bool dropMissing);

}  // namespace plx
