// The sequences one assembly builds its graphs from: the reference, given
// alleles and the usable segments of the region's reads, in insertion order.
// The list points at bases its caller keeps alive.
#pragma once

#include <cstdint>
#include <vector>

namespace plx {

class Read;

// One sequence as the graph builders read it: bases[start, stop) is used,
// and every transition threaded from it adds weight to the graph.
struct SequenceForKmers {
    const char* name;
    const char* bases;
    int32_t start;
    int32_t stop;  // exclusive
    int32_t weight;
    bool isRef;
};

// A sequence with its sample key. Builders group sequences by the key's
// identity (one pointer per sample) and print it as the sample's name.
struct ReadSequence {
    const char* sample;
    SequenceForKmers sequence;
};

namespace GRAPH {

class ReadSequenceList {
  public:
    ReadSequenceList(int32_t minLength, int32_t minBaseQual)
        : minLength(minLength), minBaseQual(minBaseQual) {}

    // Appends one sequence; the read-segment counters stay as they are.
    void addSequence(const char* name, const char* sample, const char* bases, int32_t start,
                     int32_t stop, int32_t weight, bool isRef);
    // Appends every maximal run of read->bases()[start, end) free of 'N' and
    // of qualities below minBaseQual (signed bytes; quals is indexed like the
    // bases) that is at least minLength long, as offsets from start, weight
    // 1, keyed by the read's sample.
    void addRead(Read* read, int32_t start, int32_t end, const uint8_t* quals);

    int32_t minLength;    // shortest read segment kept
    int32_t minBaseQual;  // lowest quality inside a read segment
    int32_t maxLength = 0;
    int64_t totalLength = 0;
    int32_t segmentCount = 0;
    std::vector<ReadSequence> sequences;
};

// The sample key of reads without a sample.
extern const char* const kNoSampleKey;

}  // namespace GRAPH
}  // namespace plx
