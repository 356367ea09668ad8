/*
 * Checks a profile that smooths per-position activity with a kernel and hands out the runs above a
 * threshold as half-open regions. A profile is given its start by reset, fed consecutive stretches
 * by add, emptied by popRegion and finally closed by closeAt, which releases the runs held back
 * for data still to come. regionsOf runs that sequence for the tests that compare whole region
 * lists; others take the steps singly to look at the state between them. The last test needs no
 * profile: it cuts a region to a list of intervals.
 */
#include "algo/hapcall/activityprofile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace plx {
namespace {

using Region = std::pair<Locus, Locus>;
constexpr double T = ActivityProfile::kActiveThreshold;

// Feeds activity[i] (spread[i]) of positions from + i in chunks of the given
// size, taking the regions ready after each chunk as an engine does, then
// closes at the data end and takes the rest.
std::vector<Region> regionsOf(ActivityProfile& profile, Locus from,
                              const std::vector<double>& activity,
                              const std::vector<int32_t>& spread, size_t chunk, uint32_t minSize,
                              uint32_t maxSize) {
    // The profile must already be reset, and chunk must not be 0 for a non-empty series, or i
    // would never advance. activity and spread are read in parallel and need the same length.
    std::vector<Region> out;
    Locus start = 0;
    Locus end = 0;
    const auto take = [&] {
        while (profile.popRegion(start, end, minSize, maxSize)) out.emplace_back(start, end);
    };
    for (size_t i = 0; i < activity.size(); i += chunk) {
        const size_t n = std::min(chunk, activity.size() - i);
        profile.add(from + Locus(i), from + Locus(i + n), activity.data() + i, spread.data() + i);
        take();
    }
    // Closing has to come before the last take: runs near the end are held back until then,
    // because later data could still change them.
    profile.closeAt(from + Locus(activity.size()));
    take();
    return out;
}

std::vector<Region> regionsOf(ActivityProfile& profile, Locus from,
                              const std::vector<double>& activity, uint32_t maxSize) {
    return regionsOf(profile, from, activity, std::vector<int32_t>(activity.size(), 0),
                     activity.size(), 50, maxSize);
}

TEST(ActivityProfile, Kernel) {
    // The values fit a Gaussian of sigma 17 scaled so that both sides sum to 1: k[50] = k[0] *
    // exp(-2500 / 578), about 0.0235 * 0.0132 = 0.00031. Only offsets 0 to 50 are stored, which is
    // why the sum below counts each entry but the first twice.
    ActivityProfile engineProfile(50, 17.0, 1e-5);
    const std::vector<double>& k = engineProfile.kernel();
    ASSERT_EQ(k.size(), 51u);
    EXPECT_NEAR(k[0], 0.023537, 1e-6);
    EXPECT_NEAR(k[50], 0.000311, 1e-6);
    EXPECT_EQ(engineProfile.maxExtension(), 100u);
    double sum = k[0];
    for (size_t i = 1; i < k.size(); ++i) sum += 2 * k[i];
    EXPECT_NEAR(sum, 1.0, 1e-12);

    // Narrowed to the last entry of at least the minimum.
    ActivityProfile narrow(50, 17.0, 0.01);
    ASSERT_FALSE(narrow.kernel().empty());
    EXPECT_LT(narrow.kernel().size(), 51u);
    EXPECT_GE(narrow.kernel().back(), 0.01);
    // The extension is the kernel's radius, size - 1, plus 50: 50 + 50 for the full kernel, and
    // just 50 for the empty one below.
    EXPECT_EQ(narrow.maxExtension(), narrow.kernel().size() + 49);

    ActivityProfile none(0, 17.0, 1e-5);
    EXPECT_TRUE(none.kernel().empty());
    EXPECT_EQ(none.maxExtension(), 50u);
}

TEST(ActivityProfile, NothingBeforeMaxSizeIsFinal) {
    ActivityProfile profile(50, 17.0, 1e-5);
    profile.reset(0);
    std::vector<double> a(400, 0.0);
    std::vector<int32_t> s(400, 0);
    a[100] = 1.0;
    profile.add(0, 400, a.data(), s.data());
    // The run around 100 would be 63 to 138, yet it is held back: no more than 300 positions are
    // ready, which does not exceed the maxSize of 300.
    ASSERT_LE(profile.readyUntil(), 300u);
    // Starting from 9 shows that a failed call still writes both outputs.
    Locus start = 9;
    Locus end = 9;
    EXPECT_FALSE(profile.popRegion(start, end, 50, 300));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 0u);
}

TEST(ActivityProfile, OneActivityGivesOneRegionAroundIt) {
    const Locus p = 1000;
    for (const double x : {1.0, 0.05}) {
        ActivityProfile profile(50, 17.0, 1e-5);
        profile.reset(900);
        std::vector<double> a(600, 0.0);
        a[p - 900] = x;
        const std::vector<Region> regions = regionsOf(profile, 900, a, 300);
        if (x == 1.0) {
            // k[37] is about 0.0022 and k[38] about 0.0019, with the threshold between them, so 37
            // positions on each side of p are active and the half-open end is p + 38.
            EXPECT_EQ(regions, (std::vector<Region>{{p - 37, p + 38}}));
        } else {
            EXPECT_TRUE(regions.empty());  // peak 0.05 * 0.023537 stays below the threshold
        }
    }
}

TEST(ActivityProfile, ZeroOrNegativeActivityAndTheProfileStart) {
    ActivityProfile profile(50, 17.0, 1e-5);
    profile.reset(1000);
    const double a[] = {0.0, -1.0, -0.0};
    const int32_t s[] = {0, 40, 0};
    // The data starts 100 past the reset position, and the skipped part reads as 0. The -1.0 with
    // spread 40 could reach 1101 + 40 + 50 = 1191, so the loop up to 1200 would notice if it were
    // added.
    profile.add(1100, 1103, a, s);
    for (Locus q = 1000; q < 1200; ++q) EXPECT_EQ(profile.valueAt(q), 0.0) << q;

    profile.addSmoothed(1010, 1.0);  // within R of the start: nothing below it
    EXPECT_EQ(profile.valueAt(999), 0.0);
    EXPECT_DOUBLE_EQ(profile.valueAt(1000), profile.kernel()[10]);
    EXPECT_DOUBLE_EQ(profile.valueAt(1060), profile.kernel()[50]);
    EXPECT_EQ(profile.valueAt(1061), 0.0);
}

TEST(ActivityProfile, SpreadIsCappedByTheSpreadFlag) {
    struct Case {
        bool spread;
        int32_t given;
        Locus reach;  // the spread kept, then the kernel's radius
    };
    // maxExtension is 100 here: 80 is capped only with the flag cleared.
    const Case cases[] = {
        {true, 1000, 100 + 50}, {false, 1000, 50 + 50}, {true, 80, 80 + 50}, {false, 80, 50 + 50}};
    for (const auto& [spread, given, reach] : cases) {
        SCOPED_TRACE(std::to_string(given) + (spread ? " flag set" : " flag cleared"));
        ActivityProfile profile(50, 17.0, 1e-5);
        profile.setSpread(spread);
        profile.reset(0);
        const Locus p = 1000;
        const double a[] = {0.5};
        const int32_t s[] = {given};
        profile.add(p, p + 1, a, s);
        // Non-zero at the exact reach and zero one step further pins the cap: in the first case
        // 850 and 1150 are reached, 849 and 1151 are not.
        EXPECT_GT(profile.valueAt(p - reach), 0.0);
        EXPECT_EQ(profile.valueAt(p - reach - 1), 0.0);
        EXPECT_GT(profile.valueAt(p + reach), 0.0);
        EXPECT_EQ(profile.valueAt(p + reach + 1), 0.0);
    }
    // No spread below position 0.
    ActivityProfile plain(0, 17.0, 1e-5);
    plain.reset(0);
    const double a[] = {0.5};
    const int32_t s[] = {3};
    plain.add(1, 2, a, s);
    // Each position within the spread gets the full 0.5, not a share of it. Position 1 with spread
    // 3 spans -2 to 4, clipped to 0 to 4.
    EXPECT_EQ(plain.valueAt(0), 0.5);
    EXPECT_EQ(plain.valueAt(4), 0.5);
    EXPECT_EQ(plain.valueAt(5), 0.0);
}

// Without a kernel the values are the activities, so runs and dips are
// exact.
TEST(ActivityProfile, RunsAreCutAtTheirDeepestDipPastMinSize) {
    struct Case {
        const char* name;
        std::vector<std::pair<Locus, double>> runs;  // (length, value) pieces from 100 on
        std::vector<Region> expected;
    };
    // minSize is 50 and maxSize 120 here. A dip stays with the piece before it: at offset 60 it is
    // position 160, so the cut falls at 161. minSize limits where a run may be cut, not how short
    // a region may be, as the runs of 10 and 20 show. The 0.001 between those is below the
    // threshold and ends a run, while 0.1 does not.
    const std::vector<Case> cases = {
        {"exactly maxSize, with a dip, whole", {{60, 0.5}, {1, 0.1}, {59, 0.5}}, {{100, 220}}},
        {"longer: cut at the dip", {{60, 0.5}, {1, 0.1}, {99, 0.5}}, {{100, 161}, {161, 260}}},
        {"a dip before minSize is no cut",
         {{30, 0.5}, {1, 0.1}, {129, 0.5}},
         {{100, 220}, {220, 260}}},
        {"deepest dip wins",
         {{55, 0.5}, {1, 0.2}, {20, 0.5}, {1, 0.1}, {83, 0.5}},
         {{100, 177}, {177, 260}}},
        {"no dip: cut at maxSize", {{250, 0.5}}, {{100, 220}, {220, 340}, {340, 350}}},
        {"separate runs", {{10, 0.5}, {5, 0.001}, {20, 0.3}}, {{100, 110}, {115, 135}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> a(100, 0.0);
        for (const auto& [n, v] : c.runs) a.insert(a.end(), n, v);
        a.insert(a.end(), 100, 0.0);
        ActivityProfile profile(0, 17.0, 1e-5);
        profile.reset(0);
        EXPECT_EQ(regionsOf(profile, 0, a, 120), c.expected);
    }
}

TEST(ActivityProfile, CloseAtReturnsTheRunsLeftUpToTheDataEnd) {
    ActivityProfile profile(50, 17.0, 1e-5);
    profile.reset(0);
    std::vector<double> a(2000, 0.0);
    std::vector<int32_t> s(2000, 0);
    a[1000] = 1.0;
    a[1990] = 1.0;
    profile.add(0, 2000, a.data(), s.data());
    Locus start = 0;
    Locus end = 0;
    ASSERT_TRUE(profile.popRegion(start, end, 50, 300));
    EXPECT_EQ(Region(start, end), Region(963, 1038));
    EXPECT_FALSE(profile.popRegion(start, end, 50, 300));
    profile.closeAt(1995);
    ASSERT_TRUE(profile.popRegion(start, end, 50, 300));
    EXPECT_EQ(Region(start, end), Region(1953, 1995));  // cut at the data end
    EXPECT_FALSE(profile.popRegion(start, end, 50, 300));
}

// Regions of a random activity series with bursts and soft-clip spreads:
// ordered, disjoint, within the size limits, covering exactly the positions
// whose final smoothed value is active, and the same however it is fed.
TEST(ActivityProfile, RegionsDoNotDependOnTheFeedingChunks) {
    std::mt19937 rng(11102);
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const Locus from = 5000;
        const size_t n = 6000;
        std::vector<double> a(n, -0.0);
        std::vector<int32_t> s(n, 0);
        for (size_t i = 0; i < n;) {
            const size_t burst = 1 + rng() % 200;
            const bool active = rng() % 3 == 0;
            for (size_t k = i; k < std::min(n, i + burst); ++k) {
                if (active && rng() % 4 != 0) a[k] = double(rng() % 1000) / 1000.0;
                if (active && rng() % 20 == 0) s[k] = int32_t(rng() % 160);
            }
            i += burst;
        }
        const uint32_t maxSize = 100 + rng() % 250;

        // The final smoothed values, added in the same order.
        ActivityProfile whole(50, 17.0, 1e-5);
        // This profile takes one add and no pops and supplies the reference values. The order of
        // additions matters because rounding could otherwise tip a value near the threshold.
        whole.reset(from);
        whole.add(from, from + Locus(n), a.data(), s.data());
        std::vector<double> smoothed(n);
        for (size_t i = 0; i < n; ++i) smoothed[i] = whole.valueAt(from + Locus(i));

        std::vector<Region> first;
        // The full length comes first because its regions are what the other chunk sizes are
        // compared with; the check for an empty list keeps them from agreeing on nothing.
        for (const size_t chunk : {n, size_t(1), size_t(37), size_t(100), size_t(999)}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            ActivityProfile profile(50, 17.0, 1e-5);
            profile.reset(from);
            const std::vector<Region> regions = regionsOf(profile, from, a, s, chunk, 50, maxSize);
            if (chunk == n) {
                first = regions;
                ASSERT_FALSE(regions.empty());
            } else {
                EXPECT_EQ(regions, first);
            }
        }
        std::vector<bool> covered(n, false);
        Locus previousEnd = from;
        for (const auto& [start, end] : first) {
            // Equality is allowed, since a run cut for its length gives touching regions. No lower
            // size limit is checked, because short runs are returned too.
            EXPECT_GE(start, previousEnd);
            EXPECT_LT(start, end);
            EXPECT_LE(end - start, maxSize);
            EXPECT_LE(end, from + n);
            for (Locus q = start; q < end; ++q) {
                EXPECT_GT(smoothed[q - from], T) << q;
                covered[q - from] = true;
            }
            previousEnd = end;
        }
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(covered[i], smoothed[i] > T) << from + i;
    }
}

std::string piecesText(const std::vector<Interval>& pieces) {
    std::string text;
    for (const Interval& p : pieces) {
        text += std::string(p.contig) + ":" + std::to_string(p.start) + "-" + std::to_string(p.end) + " ";
    }
    return text;
}

TEST(SplitByIntervals, PiecesInTheShardsAndEarlierEntries) {
    // Only the entry at the index and earlier ones are used: index 1 finds nothing for chr2
    // although entry 3 overlaps it, and -1 leaves no entry. Pieces still come out in ascending
    // order, and each entry's share is cut separately: 350-700 gives 350-400 from entry 1, then
    // 500-600 and 600-700 from entry 2.
    const Interval entries[] = {
        {"chr1", 0, 100}, {"chr1", 150, 400}, {"chr1", 500, 1000}, {"chr2", 0, 500}};
    struct Case {
        int32_t index;
        Interval region;
        uint32_t maxLength;
        const char* expected;
    } cases[] = {
        {-1, {"chr1", 50, 300}, 1000, ""},
        {1, {"chr2", 50, 300}, 1000, ""},        // another contig
        {1, {"chr1", 400, 450}, 1000, ""},       // starts at the entry's end
        {1, {"chr1", 50, 300}, 1000, "chr1:50-100 chr1:150-300 "},
        {2, {"chr1", 350, 700}, 100, "chr1:350-400 chr1:500-600 chr1:600-700 "},
        {2, {"chr1", 10, 120}, 1000, "chr1:10-100 "},  // nothing in the later entries
        {3, {"chr2", 0, 250}, 100, "chr2:0-100 chr2:100-200 chr2:200-250 "},  // not back into chr1
        {0, {"chr1", 0, 100}, 0, ""},            // no piece can be cut
        {0, {"chr1", 30, 30}, 10, ""},
    };
    for (const Case& c : cases) {
        std::vector<Interval> out;
        splitByIntervals(c.index, entries, c.region, c.maxLength, out);
        EXPECT_EQ(piecesText(out), c.expected)
            << c.index << " " << c.region.contig << ":" << c.region.start << "-" << c.region.end;
    }
}

}  // namespace
}  // namespace plx
