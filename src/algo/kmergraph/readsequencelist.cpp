// Cutting read clips into the segments the graph builders thread.
#include "algo/kmergraph/readsequencelist.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>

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

// A base that read segments may hold: not 'N', its quality a signed byte.
bool goodBase(char base, uint8_t qual, int32_t minQual) {
    return base != 'N' && int32_t(static_cast<int8_t>(qual)) >= minQual;
}

// The first index from i on that is not good (an 'N' or a quality below
// minQual, at most 127), else n. Most read segments run for the whole read:
// sixteen bases are tested at a time.
int64_t goodRunEnd(const char* bases, const uint8_t* q, int64_t i, int64_t n, int32_t minQual) {
#if defined(__SSE2__)
    const __m128i unknown = _mm_set1_epi8('N');
    const __m128i lowest = _mm_set1_epi8(int8_t(std::max<int32_t>(minQual, INT8_MIN)));
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + i));
        const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        const __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(b, unknown), _mm_cmpgt_epi8(lowest, qs));
        const int mask = _mm_movemask_epi8(bad);
        if (mask != 0) return i + __builtin_ctz(unsigned(mask));
    }
#endif
    while (i < n && goodBase(bases[i], q[i], minQual)) ++i;
    return i;
}

}  // namespace

void ReadSequenceList::addSequence(const char* name, const char* sample, const char* bases,
                                   int32_t start, int32_t stop, int32_t weight, bool isRef) {
    sequences.push_back(ReadSequence{sample, SequenceForKmers{name, bases, start, stop, weight, isRef}});
}

void ReadSequenceList::addRead(Read* read, int32_t start, int32_t end, const uint8_t* quals) {
    const int64_t n = int64_t(end) - start;
    // No signed byte reaches a threshold above 127.
    if (n <= 0 || minBaseQual > INT8_MAX) return;
    const char* bases = read->bases() + start;
    const uint8_t* q = quals + start;
    const int32_t minQual = minBaseQual;
    const auto good = [&](int64_t i) { return goodBase(bases[i], q[i], minQual); };
    const char* sample = nullptr;
    for (int64_t i = 0; i < n;) {
        int64_t j = i;
        while (j < n && !good(j)) ++j;
        if (j == n) break;
        const int64_t e = goodRunEnd(bases, q, j + 1, n, minQual);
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
