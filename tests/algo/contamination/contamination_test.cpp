// ContaminationAssessment's parts on hand-made values: the two VCF field
// parsers, the event index, the likelihood terms against the formula, the
// trimming, the 95% interval against a direct computation of the
// posterior, and the option checks.
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/contamination/contamination.h"
#include "gtest/gtest.h"
#include "support/testsupport.h"

namespace plx {
namespace {

TEST(ContaminationParse, PopulationFrequency) {
    struct Case {
        const char* info;
        bool found;
        char major, minor;
        double frequency;
    };
    const Case cases[] = {
        {"CEU={A=0.2,G=0.8}", true, 'G', 'A', 0.2},
        // A first allele above one half changes places with the second.
        {"CEU={A=0.7,G=0.3}", true, 'A', 'G', 0.3},
        {"AF=0.1;YRI={C=0.9,T=0.1};CEU={C=0.6,T=0.4}", true, 'C', 'T', 0.4},
        // "CEU" whose next brace is not one character away: searched on.
        {"XCEUX;CEUS={A=0.1,C=0.9};CEU={G=0.3,T=0.7}", true, 'T', 'G', 0.3},
        {"YRI={A=0.2,G=0.8}", false, 0, 0, 0},
        {"CEU={A=0.2;G=0.8}", false, 0, 0, 0},   // no comma before the brace ends
        {"CEU={A0.2,G=0.8}", false, 0, 0, 0},    // no "=" before the comma
        {"CEU={A=0.2,G=0.8", false, 0, 0, 0},    // no closing brace
        {"CEU=", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        PopulationFrequency f;
        ASSERT_EQ(parsePopulationFrequency(c.info, "CEU", &f), c.found) << c.info;
        if (!c.found) continue;
        EXPECT_EQ(f.major, c.major) << c.info;
        EXPECT_EQ(f.minor, c.minor) << c.info;
        EXPECT_NEAR(f.minorFrequency, c.frequency, 1e-12) << c.info;
    }
}

TEST(ContaminationParse, HomAltGenotype) {
    struct Case {
        const char* format;
        const char* samples;
        int32_t index;
        bool hom;
    };
    const Case cases[] = {
        {"GT", "1/1", 0, true},
        {"GT:DP", "1/1:30\t0/0:20", 0, true},
        {"DP:GT", "30:1/1", 0, true},
        {"GT", "0/1\t1/1", 0, false},  // the second column is another sample
        {"GT", "0/1\t1/1", 1, true},
        {"GT", "1|1", 0, false},
        {"GT", "1/1/1", 0, false},
        {"DP", "1/1", 0, false},       // no GT key
        {"DP:GT", "30", 0, false},     // fewer values than keys
        {"GT", "1/1", 2, false},       // no such column
        {"GT", "1/1", -1, true},       // a negative index is the first column
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isHomAltGenotype(c.format, c.samples, c.index), c.hom)
            << c.format << " " << c.samples << " " << c.index;
    }
}

TEST(ContaminationEvents, CountsBeforeEachPosition) {
    SparseEvents events;
    events.build(100, 110, {101, 105, 106, 110});  // 110 is the end: kept out
    EXPECT_EQ(events.positions, (std::vector<int32_t>{101, 105, 106}));
    const uint64_t expected[] = {0, 0, 1, 1, 1, 1, 2, 3, 3, 3, 3};
    for (int p = 100; p <= 110; ++p) EXPECT_EQ(events.getEventCntBefore(p), expected[p - 100]) << p;
    EXPECT_THROW(events.getEventCntBefore(99), std::out_of_range);
    EXPECT_THROW(events.getEventCntBefore(111), std::out_of_range);
    EXPECT_THROW(events.build(100, 110, {111}), std::out_of_range);
}

TEST(ContaminationLikelihood, CachedTermsEqualTheFormulaBitForBit) {
    const int32_t bins = contaminationBins(0.1);
    ASSERT_EQ(bins, 1001);
    const double J = 0.27;
    std::mt19937 rng(5);
    std::vector<ContaminationObservation> obs;
    for (int i = 0; i < 300; ++i) {
        ContaminationObservation o;
        o.slot = uint8_t(rng() % 5);
        o.quality = uint8_t(rng() % 45);
        o.usable = rng() % 8 != 0;
        o.category = int32_t(rng() % 2);
        obs.push_back(o);
    }
    const char minor = 'G', major = 'A', letters[] = "ACGTN";
    SiteLikelihoodTerms terms;
    for (int32_t category : {0, 1}) {
        ContaminationSite site;
        site.logLikelihood.assign(size_t(bins), 0.0);
        terms.reset(J, bins);
        addSiteLikelihoods(obs, category, minor, major, terms, site);

        std::vector<double> direct(size_t(bins), 0.0);
        for (const ContaminationObservation& o : obs) {
            if (!o.usable || o.slot > 3 || o.category != category) continue;
            const char b = letters[o.slot];
            const double e = std::pow(10.0, -o.quality / 10.0);
            for (int32_t k = 0; k < bins; ++k) {
                const double f = 1 - double(k) / double(bins);
                if (b == minor) {
                    direct[size_t(k)] +=
                        std::log((1 - f) * (1 - e) + f * ((1 - e) * J + (1 - J) * e / 3));
                } else if (b == major) {
                    direct[size_t(k)] +=
                        std::log((1 - f) * e / 3 + f * (J * e / 3 + (1 - J) * (1 - e)));
                }
            }
        }
        for (int32_t k = 0; k < bins; ++k) {
            ASSERT_EQ(site.logLikelihood[size_t(k)], direct[size_t(k)]) << "bin " << k;
        }
    }
}

TEST(ContaminationEstimate, TrimmingIsStableAndBounded) {
    const auto make = [](const std::vector<double>& ps) {
        ContaminationSites sites;
        for (size_t i = 0; i < ps.size(); ++i) {
            sites.push_back(std::make_unique<ContaminationSite>());
            sites.back()->position = int32_t(i);
            sites.back()->p = ps[i];
        }
        return sites;
    };
    // 99 sites: floor(0.99) = 0 may be trimmed.
    ContaminationSites s99 = make(std::vector<double>(99, 0.99));
    EXPECT_EQ(trimSites(s99, 0.01, 0.95), 0u);
    // 199 sites: at most one, the first of equal p in input order.
    std::vector<double> ps(199, 0.1);
    ps[7] = ps[30] = 0.99;
    ContaminationSites s199 = make(ps);
    EXPECT_EQ(trimSites(s199, 0.01, 0.95), 1u);
    EXPECT_EQ(s199[0]->position, 7);
    EXPECT_EQ(s199[1]->position, 30);
    // Trimming stops at the first site below the threshold.
    std::vector<double> few(400, 0.1);
    few[3] = 0.97;
    ContaminationSites s400 = make(few);
    EXPECT_EQ(trimSites(s400, 0.01, 0.95), 1u);
}

// The 95% interval of the posterior exp(S[k] - S[m]) / sum, computed here
// without the code under test: the bins of a growing interval whose mass
// first reaches 0.95, taking the more probable neighbour each time.
TEST(ContaminationEstimate, IntervalOfANaturalLogPosterior) {
    const int32_t bins = contaminationBins(0.1);
    const double centre = 950, sigma = 12;
    std::vector<double> sums(static_cast<size_t>(bins));
    for (int32_t k = 0; k < bins; ++k) {
        sums[size_t(k)] = -(k - centre) * (k - centre) / (2 * sigma * sigma) - 1000.0;
    }
    std::vector<double> posterior;
    const ContaminationInterval r = contaminationInterval(sums, &posterior);
    EXPECT_EQ(r.best, 950u);

    std::vector<long double> direct(static_cast<size_t>(bins));
    long double total = 0;
    for (int32_t k = 0; k < bins; ++k) {
        direct[size_t(k)] = std::exp(static_cast<long double>(sums[size_t(k)] - sums[950]));
        total += direct[size_t(k)];
    }
    for (int32_t k = 0; k < bins; ++k) {
        direct[size_t(k)] /= total;
        EXPECT_NEAR(posterior[size_t(k)], double(direct[size_t(k)]), 1e-12);
    }
    long double mass = 0;
    for (size_t k = r.low; k <= r.high; ++k) mass += direct[k];
    EXPECT_GE(mass, 0.95L);
    // Minimal: without its less probable end the interval holds less.
    EXPECT_LT(mass - std::min(direct[r.low], direct[r.high]), 0.95L);
    // A normal curve: 95% lies within 1.96 sigma either side.
    EXPECT_NEAR(double(r.high - r.low), 2 * 1.96 * sigma, 2.0);
    EXPECT_NEAR(double(r.low + r.high) / 2, centre, 1.0);
}

TEST(ContaminationEstimate, IntervalEdges) {
    // The best bin holds everything: widened by one bin to the left, or to
    // the right at bin 0.
    std::vector<double> sums(11, -1e6);
    sums[5] = 0;
    ContaminationInterval r = contaminationInterval(sums);
    EXPECT_EQ(r.best, 5u);
    EXPECT_EQ(r.low, 4u);
    EXPECT_EQ(r.high, 5u);
    sums.assign(11, -1e6);
    sums[0] = 0;
    r = contaminationInterval(sums);
    EXPECT_EQ(r.low, 0u);
    EXPECT_EQ(r.high, 1u);
    // Equal sums keep the first bin as the best one; equal ends grow the
    // interval to the left first, then towards the higher end.
    sums.assign(11, -50);
    sums[10] = sums[9] = 0;
    r = contaminationInterval(sums);
    EXPECT_EQ(r.best, 9u);
    EXPECT_EQ(r.low, 8u);
    EXPECT_EQ(r.high, 10u);
}

TEST(ContaminationOptions, ValueChecks) {
    AlgoContext context;
    const auto errorOf = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "ContaminationAssessment");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;
        return testsupport::errorOf([&] {
            ContaminationAssessment algo(&context, int(argv.size() - 1), argv.data());
        });
    };
    const std::string invalid = "ContaminationAssessment: invalid value ";
    EXPECT_EQ(errorOf({"--type", "sample", "out.txt"}),
              "ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) sample");
    EXPECT_EQ(errorOf({"--bogus", "1", "out.txt"}), "ContaminationAssessment: unknown option ");
    for (const char* bad : {"0", "-0.1", "abc", "nan", "inf", "0.1x", "1e-9"}) {
        EXPECT_NE(errorOf({"--precision", bad, "out.txt"}).find(invalid + bad + " for option --precision"),
                  std::string::npos)
            << bad;
    }
    EXPECT_NE(errorOf({"--trim_frac", "1.5", "out.txt"}).find("--trim_frac"), std::string::npos);
    EXPECT_NE(errorOf({"--beta_thresh", "x", "out.txt"}).find("--beta_thresh"), std::string::npos);
    EXPECT_NE(errorOf({"--min_bq", "20x", "out.txt"}).find("--min_bq"), std::string::npos);
    // Good values pass the option checks and stop at the missing inputs.
    EXPECT_EQ(errorOf({"--type", "META", "--precision", "0.5", "--trim_frac", "0", "out.txt"}),
              "ContaminationAssessment: missing reference and bam input");
    EXPECT_EQ(errorOf({}), "ContaminationAssessment: missing output file");
    EXPECT_EQ(errorOf({"a", "b"}), "ContaminationAssessment: extra argument after output");
}

}  // namespace
}  // namespace plx
