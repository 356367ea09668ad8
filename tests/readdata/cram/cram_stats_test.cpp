// Tests of the data-series value histograms: where values are counted, their
// removal, and the codec kind each histogram shape selects.
#include "readdata/cram/cram_stats.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_fd.h"

namespace plx {
namespace {

struct CramStatsDeleter {
    void operator()(cram_stats* st) const { cram_stats_free(st); }
};
using CramStatsPtr = std::unique_ptr<cram_stats, CramStatsDeleter>;

CramStatsPtr make_stats() {
    CramStatsPtr st(cram_stats_create());
    EXPECT_NE(st, nullptr);
    return st;
}

std::map<int32_t, int32_t> held(const cram_stats* st) {
    std::map<int32_t, int32_t> out;
    cram_stats_for_each(
        st,
        [](int32_t v, int32_t n, void* arg) {
            (*static_cast<std::map<int32_t, int32_t>*>(arg))[v] += n;
            return 0;
        },
        &out);
    return out;
}

TEST(CramStats, SmallValuesInArrayOthersInMap) {
    CramStatsPtr st = make_stats();
    ASSERT_EQ(st->others, nullptr);
    ASSERT_EQ(cram_stats_add(st.get(), 1023), 0);
    ASSERT_EQ(cram_stats_add(st.get(), 0), 0);
    EXPECT_EQ(st->others, nullptr);
    EXPECT_EQ(st->freqs[1023], 1);
    EXPECT_EQ(st->freqs[0], 1);
    ASSERT_EQ(cram_stats_add(st.get(), -1), 0);
    ASSERT_EQ(cram_stats_add(st.get(), 1024), 0);
    ASSERT_EQ(cram_stats_add(st.get(), INT32_MIN), 0);
    ASSERT_EQ(cram_stats_add(st.get(), 1024), 0);
    EXPECT_NE(st->others, nullptr);
    EXPECT_EQ(st->nsamp, 6);
    const std::map<int32_t, int32_t> want{{INT32_MIN, 1}, {-1, 1}, {0, 1}, {1023, 1}, {1024, 2}};
    EXPECT_EQ(held(st.get()), want);
}

TEST(CramStats, RemovalKeepsCountsAndRefusesAbsentValues) {
    CramStatsPtr st = make_stats();
    for (int32_t v : {7, 7, -5, 5000, 5000}) cram_stats_add(st.get(), v);
    cram_stats_del(st.get(), 7);
    cram_stats_del(st.get(), 5000);
    cram_stats_del(st.get(), -5);
    EXPECT_EQ(st->nsamp, 2);
    EXPECT_EQ(held(st.get()), (std::map<int32_t, int32_t>{{7, 1}, {5000, 1}}));

    // -5 left the map with its last count: a further removal is refused and
    // changes nothing.
    testing::internal::CaptureStderr();
    cram_stats_del(st.get(), -5);
    cram_stats_del(st.get(), 77777);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to remove val -5 from cram_stats\nFailed to remove val 77777 from cram_stats\n");
    EXPECT_EQ(st->nsamp, 2);
    EXPECT_EQ(held(st.get()), (std::map<int32_t, int32_t>{{7, 1}, {5000, 1}}));
    // The decision's consistency check holds after all of it.
    EXPECT_EQ(cram_stats_encoding(nullptr, st.get()), E_HUFFMAN);
    EXPECT_EQ(st->nvals, 2);
}

TEST(CramStats, RemovingAbsentSmallValueIsAProgramError) {
    CramStatsPtr st = make_stats();
    EXPECT_DEATH(cram_stats_del(st.get(), 3), "cram_stats_del");
}

TEST(CramStats, CodecKindByShape) {
    struct Case {
        const char* name;
        int nsamp;
        int distinct;
        int32_t base;  // values base, base + 1, ... cycled
        int32_t want;
    };
    const Case cases[] = {
        {"empty", 0, 0, 0, E_HUFFMAN},
        {"constant, many records", 5000, 1, 100, E_HUFFMAN},
        {"constant negative", 300, 1, -1, E_HUFFMAN},
        {"257 values of 2", 257, 2, 0, E_EXTERNAL},
        {"256 values of 2", 256, 2, 0, E_HUFFMAN},
        {"256 values of 200", 256, 200, 0, E_BETA},
        {"256 values of 199", 256, 199, 0, E_HUFFMAN},
        {"200 large values", 200, 200, 1 << 30, E_BETA},
        {"200 values across both stores", 200, 200, 900, E_BETA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CramStatsPtr st = make_stats();
        for (int i = 0; i < c.nsamp; i++) cram_stats_add(st.get(), c.base + i % c.distinct);
        EXPECT_EQ(cram_stats_encoding(nullptr, st.get()), c.want);
        EXPECT_EQ(st->nvals, c.distinct);
    }
}

TEST(CramStats, RangeLineOnlyAboveVerboseOne) {
    cram_fd fd{};
    CramStatsPtr two = make_stats();
    for (int32_t v : {-3, 2000, 2000}) cram_stats_add(two.get(), v);
    CramStatsPtr one = make_stats();
    cram_stats_add(one.get(), 4);

    fd.verbose = 1;
    testing::internal::CaptureStderr();
    cram_stats_encoding(&fd, two.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    fd.verbose = 2;
    testing::internal::CaptureStderr();
    cram_stats_encoding(&fd, two.get());
    cram_stats_encoding(&fd, one.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Range = -3..2000, nvals=2, ntot=3\n");
}

}  // namespace
}  // namespace plx
