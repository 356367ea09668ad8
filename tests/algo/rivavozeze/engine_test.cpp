// The Rivavozeze engine's pieces: cutting regions by the traversal
// intervals; the activity spread of the two callers' engines.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "algo/rivavozeze/enginefixture.h"
#include "algo/rivavozeze/rivavozeze.h"

namespace plx {
namespace {

std::string piecesText(const std::vector<Interval>& pieces) {
    std::string text;
    for (const Interval& p : pieces) {
        text += std::string(p.contig) + ":" + std::to_string(p.start) + "-" + std::to_string(p.end) + " ";
    }
    return text;
}

TEST(SplitByIntervals, PiecesInTheShardsAndEarlierEntries) {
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

// A soft-clip spread of 80 reaches 80 positions either side in the
// Rivavozeze's profile (its cap is maxExtension, 100) and 50 in the
// Brevalt's; the kernel adds its radius of 50 to both.
TEST(EngineActivity, SoftClipSpreadCapByCaller) {
    for (const auto& [caller, spread] : {std::pair<const char*, Locus>{"Rivavozeze", 80},
                                         std::pair<const char*, Locus>{"Brevalt", 50}}) {
        SCOPED_TRACE(caller);
        testsupport::EngineFixture f("variant", {}, caller);
        ActivityProfile& profile = f.engine->profile;
        profile.reset(0);
        const Locus p = 1000;
        const double activity[] = {1.0};
        const int32_t clipSpread[] = {80};
        profile.add(p, p + 1, activity, clipSpread);
        const Locus reach = spread + 50;
        EXPECT_GT(profile.valueAt(p - reach), 0.0);
        EXPECT_EQ(profile.valueAt(p - reach - 1), 0.0);
        EXPECT_GT(profile.valueAt(p + reach), 0.0);
        EXPECT_EQ(profile.valueAt(p + reach + 1), 0.0);
    }
}

}  // namespace
}  // namespace plx
