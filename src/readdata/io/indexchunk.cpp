/*
 * Folds index chunks that touch or lie close together into fewer ranges, working in place.
 */
#include "readdata/io/indexchunk.h"

#include <algorithm>

namespace plx {

void mergeChunks(std::vector<BamIndexChunk>& chunks, unsigned shift) {
    if (chunks.empty()) {
        chunks.push_back({0, 0});
        return;
    }
    if (chunks.size() == 1) return;
    std::sort(chunks.begin(), chunks.end(), [](const BamIndexChunk& a, const BamIndexChunk& b) {
        const int64_t ab = int64_t(a.begin), bb = int64_t(b.begin);
        return ab != bb ? ab < bb : int64_t(a.end) < int64_t(b.end);
    });
    size_t kept = 0;
    for (size_t k = 1; k < chunks.size(); ++k) {
        BamIndexChunk& last = chunks[kept];
        // With shift 16, an end of 0x1ffff and a begin of 0x10000 both give 1, so they merge. The
        // end only grows, because a chunk contained in its predecessor must not shorten it.
        if ((int64_t(last.end) >> shift) >= (int64_t(chunks[k].begin) >> shift)) {
            if (int64_t(chunks[k].end) > int64_t(last.end)) last.end = chunks[k].end;
        } else {
            chunks[++kept] = chunks[k];
        }
    }
    chunks.resize(kept + 1);
}

}  // namespace plx
