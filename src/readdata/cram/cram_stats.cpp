// Value histograms of a container's data series: the array of small values,
// the overflow map of the rest, and the codec-kind decision.
#include "readdata/cram/cram_stats.h"

#include <cstdio>
#include <limits>
#include <new>
#include <unordered_map>

#include "base/check.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_fd.h"

namespace plx {

struct cram_stats_map {
    std::unordered_map<int32_t, int32_t> counts;
};

namespace {

// Above this many values a series goes to an external block; up to it the
// values are bit-packed in the core block.
constexpr int32_t kMaxBitPackedValues = 256;
// From this many distinct values on, a fixed-width code beats HUFFMAN.
constexpr int32_t kMinBetaValues = 200;

}  // namespace

cram_stats* cram_stats_create() {
    return new (std::nothrow) cram_stats();
}

void cram_stats_free(cram_stats* st) {
    if (!st) return;
    delete st->others;
    delete st;
}

int cram_stats_add_other(cram_stats* st, int32_t value) {
    try {
        if (!st->others) st->others = new cram_stats_map();
        st->others->counts[value]++;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    st->nsamp++;
    return 0;
}

void cram_stats_del(cram_stats* st, int32_t value) {
    if (static_cast<uint32_t>(value) < 1024) {
        // Removing a value never added is a fault of the encoder itself.
        PLX_ASSERT(st->freqs[value] > 0);
        st->freqs[value]--;
        st->nsamp--;
        return;
    }
    if (st->others) {
        auto it = st->others->counts.find(value);
        if (it != st->others->counts.end()) {
            if (--it->second == 0) st->others->counts.erase(it);
            st->nsamp--;
            return;
        }
    }
    fprintf(stderr, "Failed to remove val %d from cram_stats\n", value);
}

int cram_stats_for_each(const cram_stats* st, int (*fn)(int32_t value, int32_t count, void* arg), void* arg) {
    for (int32_t v = 0; v < 1024; v++) {
        if (st->freqs[v] != 0) {
            if (const int r = fn(v, st->freqs[v], arg)) return r;
        }
    }
    if (st->others) {
        for (const auto& [v, n] : st->others->counts) {
            if (n != 0) {
                if (const int r = fn(v, n, arg)) return r;
            }
        }
    }
    return 0;
}

int32_t cram_stats_encoding(cram_fd* fd, cram_stats* st) {
    struct Walk {
        int32_t nvals = 0;
        int64_t total = 0;
        int32_t min = std::numeric_limits<int32_t>::max();
        int32_t max = std::numeric_limits<int32_t>::min();
    } w;
    cram_stats_for_each(
        st,
        [](int32_t v, int32_t n, void* arg) {
            auto* w = static_cast<Walk*>(arg);
            w->nvals++;
            w->total += n;
            if (v < w->min) w->min = v;
            if (v > w->max) w->max = v;
            return 0;
        },
        &w);
    st->nvals = w.nvals;
    PLX_ASSERT(w.total == st->nsamp);

    if (w.nvals < 2) return E_HUFFMAN;
    if (fd && fd->verbose > 1) {
        fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%d\n", w.min, w.max, w.nvals, int(w.total));
    }
    if (st->nsamp > kMaxBitPackedValues) return E_EXTERNAL;
    if (w.nvals >= kMinBetaValues) return E_BETA;
    return E_HUFFMAN;
}

void cram_stats_dump(const cram_stats* st) {
    fprintf(stderr, "cram_stats:\n");
    cram_stats_for_each(
        st,
        [](int32_t v, int32_t n, void*) {
            fprintf(stderr, "\t%d\t%d\n", v, n);
            return 0;
        },
        nullptr);
}

}  // namespace plx
