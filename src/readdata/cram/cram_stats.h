// Value histograms of a container's numeric data series, counted while its
// records are converted and read once to pick each series' encoding
// (EXTERNAL, BETA or HUFFMAN) and that encoding's parameters.
#pragma once

#include <cstdint>

namespace plx {

struct cram_fd;
struct cram_stats_map;

struct cram_stats {
    int32_t freqs[1024];     // counts of the values 0-1023
    cram_stats_map* others;  // every other value (negatives too); null until needed
    int32_t nsamp;           // values added minus values removed
    int32_t nvals;           // distinct values, set by cram_stats_encoding
};

// Zeroed; null when memory runs out.
cram_stats* cram_stats_create();
void cram_stats_free(cram_stats* st);

// Counts a value outside 0-1023 (the overflow map); use cram_stats_add.
int cram_stats_add_other(cram_stats* st, int32_t value);

// Counting never fails for lack of memory silently: an allocation failure in
// the overflow map returns -1 (0 otherwise). Values 0-1023, nearly all of
// them, cost one increment.
inline int cram_stats_add(cram_stats* st, int32_t value) {
    if (static_cast<uint32_t>(value) < 1024) {
        st->nsamp++;
        st->freqs[value]++;
        return 0;
    }
    return cram_stats_add_other(st, value);
}
// Takes one occurrence out; an absent value outside 0-1023 prints "Failed to
// remove val %d from cram_stats\n" and leaves the histogram as it was.
void cram_stats_del(cram_stats* st, int32_t value);

// E_EXTERNAL, E_HUFFMAN or E_BETA (cram_encoding); sets nvals.
int32_t cram_stats_encoding(cram_fd* fd, cram_stats* st);

// Every held value with a non-zero count: 0-1023 ascending, then the others
// in the map's order. The callback returns 0 to go on.
int cram_stats_for_each(const cram_stats* st, int (*fn)(int32_t value, int32_t count, void* arg),
                        void* arg);

// Prints the histogram to standard error (debugging aid).
void cram_stats_dump(const cram_stats* st);

}  // namespace plx
