/*
 * Checks that training, scoring and culprit finding give equal numbers, with no tolerance, however
 * many threads share the work. A run rebuilds the same planted points, generator and models from
 * fixed seeds, then gathers scores, means and culprits in one Outcome. The test takes a run
 * without a pool as its reference and compares pools of zero, one and four threads with it. It
 * then confirms that chunk size and the consistent setting do alter the scores.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/coop.h"
#include "planted.h"
#include "stats/javarandom.h"
#include "stats/mixture/gaussian.h"
#include "stats/mixture/gaussianmixture.h"

namespace plx {

namespace {

struct Outcome {
    std::vector<double> positive, lod, means;
    std::vector<int> culprits;
    // Compares doubles exactly, so a single differing bit pattern of a nonzero score fails, and a
    // NaN makes two outcomes unequal.
    bool operator==(const Outcome&) const = default;
};

// The owner's whole road: train both models, score, find culprits.
Outcome run(thread_coop* pool, int partsize, int consistent) {
    planted::Data points = planted::draw({{0.4, {-1.5, 1.0, 0.0}, {0.5, 0.4, 0.6}},
                                          {0.6, {1.5, -1.0, 1.0}, {0.7, 0.5, 0.3}}},
                                         700, 99);
    // Every seventh point lacks its second annotation: evaluation draws.
    for (size_t i = 0; i < points.data.size(); i += 7) points.data[i]->missing = {false, true, false};
    planted::Data negative = planted::draw({{1.0, {0.0, 3.0, -2.0}, {1.0, 1.0, 1.0}}}, 150, 5);
    JavaUtil::Random random(47382911);
    MixtureParam param;
    param.partsize = partsize;
    param.consistent = consistent;
    // Both models share one generator, so reordering these constructions or the train calls can
    // change the numbers.
    GaussianMixtureModel good(3, 3, param, &random);
    GaussianMixtureModel bad(2, 3, param, &random);
    good.pool = bad.pool = pool;
    good.train(points.data);
    good.evaluateData(points.data, false);
    bad.train(negative.data);
    Outcome out;
    // Copied now because the contrastive evaluation below writes over the same lod fields.
    for (const Datum* d : points.data) out.positive.push_back(d->lod);
    bad.evaluateData(points.data, true);
    findCulprit(points.data, &good, &bad);
    EXPECT_TRUE(good.converged && bad.converged);
    for (const Datum* d : points.data) {
        out.lod.push_back(d->lod);
        out.culprits.push_back(d->culprit);
    }
    for (const auto* g : good.gaussians) out.means.insert(out.means.end(), g->mu.begin(), g->mu.end());
    return out;
}

// The numbers depend on the seed and the chunk size only.
TEST(GaussianMixtureModelConcurrency, SameNumbersForEveryThreadCount) {
    thread_coop none;
    thread_coop one;
    one.addThread([] {});
    thread_coop four;
    for (int t = 0; t < 4; ++t) four.addThread([] {});
    for (int consistent : {0, 1}) {
        // For 700 points, 64 gives eleven chunks, the last with 60 points, while 1000 puts them
        // all in one.
        for (int partsize : {64, 1000}) {
            const Outcome inline_ = run(nullptr, partsize, consistent);
            EXPECT_TRUE(run(&none, partsize, consistent) == inline_) << partsize;
            EXPECT_TRUE(run(&one, partsize, consistent) == inline_) << partsize;
            EXPECT_TRUE(run(&four, partsize, consistent) == inline_) << partsize;
        }
    }
    // The chunk size changes the evaluation's generators, and so the draws
    // of the missing values.
    EXPECT_FALSE(run(nullptr, 64, 0).lod == run(nullptr, 1000, 0).lod);
    EXPECT_FALSE(run(nullptr, 64, 0).lod == run(nullptr, 64, 1).lod);
    one.shutdown();
    four.shutdown();
}

}  // namespace

}  // namespace plx
