/*
 * Exercises a buffer of per-position values that slides along a sequence: reset places its base
 * and window, assign writes a stretch, advance drops what lies behind, and minWindowMean or
 * copyRange reads back. Ranges are half-open, and the base plus the size gives the end of what is
 * held. Depths are held as unsigned integers and reduced to their smallest window mean, which is
 * checked against a slow recomputation. Activities are doubles that come back negated.
 */
#include "algo/hapcall/positionaldeque.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace plx {
namespace {

TEST(DepthDeque, WindowBelowOneIsRefused) {
    for (int32_t w : {0, -1, std::numeric_limits<int32_t>::min()}) {
        PositionalDeque<uint32_t> depth;
        try {
            depth.reset(100, w);
            ADD_FAILURE() << w;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("resample_read_len " + std::to_string(w)),
                      std::string::npos)
                << e.what();
        }
    }
    PositionalDeque<uint32_t> depth;
    depth.reset(100, 1);
    const uint32_t values[] = {3, 5};
    depth.assign(100, 102, values);
    EXPECT_EQ(depth.minWindowMean(100, 102).mean, 3u);
}

TEST(DepthDeque, ResetCentresTheFirstWindow) {
    PositionalDeque<uint32_t> depth;
    depth.reset(10, 5);
    EXPECT_EQ(depth.base(), 8u);
    // Half the window is 2, so 1 - 2 would fall below zero; the base stops at 0 instead of
    // wrapping round.
    depth.reset(1, 5);
    EXPECT_EQ(depth.base(), 0u);
}

TEST(DepthDeque, AssignMakesTheValuesEndAtTo) {
    PositionalDeque<uint32_t> depth;
    depth.reset(12, 4);  // base 10
    const uint32_t a[] = {1, 2, 3};
    depth.assign(15, 18, a);  // 10..14 become zeros
    // The end moves to 18 and the base stays at 10, so 8 values are held: five zeros, then 1, 2,
    // 3.
    EXPECT_EQ(depth.size(), 8u);
    const uint32_t b[] = {7};
    depth.assign(12, 13, b);  // drops 13..17
    EXPECT_EQ(depth.size(), 3u);
    const uint32_t c[] = {9, 9, 9, 9, 9, 9};
    depth.assign(10, 16, c);
    // The query reaches far past both ends and is cut to the centres that fit, 12 to 14. Each
    // window of four sums to 36, and (4 + 36 - 1) / 4 gives 9.
    EXPECT_EQ(depth.minWindowMean(0, 100).mean, 9u);
}

TEST(DepthDeque, AdvanceKeepsHalfAWindowBehind) {
    PositionalDeque<uint32_t> depth;
    depth.reset(10, 6);  // base 7
    std::vector<uint32_t> v(20, 1);
    depth.assign(7, 27, v.data());
    depth.advance(9);  // 9 - 3 = 6 is below the base
    EXPECT_EQ(depth.base(), 7u);
    EXPECT_EQ(depth.size(), 20u);
    depth.advance(2);  // below the half window
    EXPECT_EQ(depth.base(), 7u);
    depth.advance(15);
    EXPECT_EQ(depth.base(), 12u);
    EXPECT_EQ(depth.size(), 15u);
    depth.advance(1000);  // past everything held
    EXPECT_EQ(depth.base(), 997u);
    EXPECT_EQ(depth.size(), 0u);
}

// The smallest window sum over the centres [from, to] that fit, window by
// window; false when fewer than two centres fit (no mean then).
bool slowMinSum(const std::vector<uint32_t>& v, uint32_t base, uint32_t w, uint32_t from,
                uint32_t to, uint64_t& best) {
    const uint64_t h = w / 2;
    // With exactly w values only one window fits, which already counts as no mean.
    if (v.size() <= w) return false;
    // The last window starts at base + size - w, and its centre lies h further on. The bound to is
    // itself a usable centre here, unlike the end of a half-open range.
    const uint64_t last = std::min<uint64_t>(to, base + v.size() - w + h);
    const uint64_t first = std::max<uint64_t>(from, base + h);
    if (first >= last) return false;
    best = std::numeric_limits<uint64_t>::max();
    for (uint64_t c = first; c <= last; ++c) {
        const uint64_t s = c - h - base;
        best = std::min<uint64_t>(
            best, std::accumulate(v.begin() + long(s), v.begin() + long(s + w), uint64_t(0)));
    }
    return true;
}

TEST(DepthDeque, MinWindowMean) {
    PositionalDeque<uint32_t> depth;
    depth.reset(104, 8);  // base 100
    std::vector<uint32_t> v(8, 5);
    depth.assign(100, 108, v.data());
    EXPECT_EQ(depth.minWindowMean(100, 108).mean, 0u);  // w values held: no mean

    // A region of one base inside a deeper stretch gets the mean around it.
    const std::vector<uint32_t> values = {10, 10, 10, 10, 10, 10, 10, 10,
                                          1,  30, 30, 30, 30, 30, 30, 30};
    depth.assign(100, 116, values.data());
    const WindowMean one = depth.minWindowMean(110, 111);  // windows [106,114) and [107,115)
    // The windows sum to 171 and 191. The smaller is divided rounding up: (171 + 7) / 8 is 22,
    // remainder 2.
    EXPECT_EQ(one.mean, (10 + 10 + 1 + 30 * 5 + 7) / 8u);
    EXPECT_EQ(one.remainder, (10 + 10 + 1 + 30 * 5 + 7) % 8u);

    // Against the window-by-window minimum on random depths.
    std::mt19937 rng(102);
    for (int trial = 0; trial < 200; ++trial) {
        const uint32_t w = 1 + rng() % 12;
        const uint32_t base = 1000;
        // Lengths run from 0 to 39, so empty input and input shorter than the window are covered
        // too.
        std::vector<uint32_t> d(rng() % 40);
        for (uint32_t& x : d) x = rng() % 4 == 0 ? 0 : rng() % 60;
        PositionalDeque<uint32_t> q;
        // Adding w / 2 cancels the centring in reset, so the base is exactly 1000 and matches the
        // one given to slowMinSum.
        q.reset(base + w / 2, int32_t(w));
        q.assign(base, base + uint32_t(d.size()), d.data());
        const uint32_t from = base - 5 + rng() % 50;
        const uint32_t to = from + rng() % 20;
        uint64_t g = 0;
        const bool any = slowMinSum(d, base, w, from, to, g);
        const WindowMean got = q.minWindowMean(from, to);
        SCOPED_TRACE("w " + std::to_string(w) + " n " + std::to_string(d.size()) + " [" +
                     std::to_string(from) + "," + std::to_string(to) + "]");
        EXPECT_EQ(got.mean, any ? (w + g - 1) / w : 0u);
        if (any) {
            // The remainder belongs to the rounded-up division, so an exact multiple of w leaves w
            // - 1, not 0.
            EXPECT_EQ(got.remainder, (w + g - 1) % w);
        }
    }
}

TEST(ActivityDeque, StoresNegatedAndCopiesZerosWhereNothingIsHeld) {
    PositionalDeque<double> activity;
    activity.reset(50);
    const double a[] = {0.5, -0.25, 1.0};
    activity.assign(52, 55, a);
    std::vector<double> out = {7};
    activity.copyRange(48, 57, out);
    // Positions 48 and 49 lie before the base, 50 and 51 are the gap filled by assign, and 55 and
    // 56 lie past the end. The earlier content of out is replaced, not appended to.
    EXPECT_EQ(out, (std::vector<double>{0, 0, 0, 0, -0.5, 0.25, -1.0, 0, 0}));
    activity.copyRange(60, 60, out);
    EXPECT_TRUE(out.empty());
    // Reset without a window keeps nothing behind, so the base becomes 53 itself and position 52
    // then reads as zero.
    activity.advance(53);
    activity.copyRange(52, 55, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0.25, -1.0}));
    activity.advance(10);  // below the base: unchanged
    EXPECT_EQ(activity.base(), 53u);
    activity.advance(100);
    EXPECT_EQ(activity.base(), 100u);
    EXPECT_EQ(activity.size(), 0u);
}

}  // namespace
}  // namespace plx
