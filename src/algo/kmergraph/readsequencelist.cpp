// Cutting read clips into the segments the graph builders thread.
#include "algo/kmergraph/readsequencelist.h"

#include "readdata/reads/mergedheader.h"
#include "readdata/reads/read.h"

namespace plx::GRAPH {

const char* const kNoSampleKey = "";

namespace {

// One pointer per sample name, so that read groups of one sample form one
// sample; a read group outside a header keys by its own name text.
const char* sampleKeyOf(const Read& read) {
    const ReadGroupInfo* group = read.readGroup;
    if (!group) return kNoSampleKey;
    if (group->header && group->sampleIndex >= 0 &&
        size_t(group->sampleIndex) < group->header->samples.size())
        return group->header->samples[size_t(group->sampleIndex)].c_str();
    return group->sample.c_str();
}

}  // namespace

void ReadSequenceList::addSequence(const char* name, const char* sample, const char* bases,
                                   int32_t start, int32_t stop, int32_t weight, bool isRef) {
    sequences.push_back(ReadSequence{sample, SequenceForKmers{name, bases, start, stop, weight, isRef}});
}

void ReadSequenceList::addRead(Read* read, int32_t start, int32_t end, const uint8_t* quals) {
    const int64_t n = int64_t(end) - start;
    if (n <= 0) return;
    const char* bases = read->bases() + start;
    const uint8_t* q = quals + start;
    const auto good = [&](int64_t i) {
        return bases[i] != 'N' && int32_t(static_cast<int8_t>(q[i])) >= minBaseQual;
    };
    const char* sample = nullptr;
    for (int64_t i = 0; i < n;) {
        int64_t j = i;
        while (j < n && !good(j)) ++j;
        if (j == n) break;
        int64_t e = j + 1;
        while (e < n && good(e)) ++e;
        const int64_t len = e - j;
        if (len >= minLength) {
            if (!sample) sample = sampleKeyOf(*read);
            addSequence(read->name, sample, bases, int32_t(j), int32_t(e), 1, false);
            ++segmentCount;
            if (len > maxLength) maxLength = int32_t(len);
            totalLength += len;
        }
        i = e + 1;
    }
}

}  // namespace plx::GRAPH
