// The done phase proper: the good and the bad model, the scores, and the
// three files written from them.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/varcal/recalfile.h"
#include "algo/varcal/tranches.h"
#include "algo/varcal/varcal.h"
#include "base/errorformat.h"
#include "base/profile.h"
#include "base/tempfile.h"
#include "readdata/reference/fahandle.h"
#include "stats/javarandom.h"
#include "stats/mixture/gaussianmixture.h"

namespace plx {

// Shuffles in place, front to back: element i changes places with one drawn from 0 to i, itself
// included. The modulus keeps j within that range even if the product were to round up to i + 1.
// Lists of zero or one element draw nothing from the generator.
void shuffleSites(std::vector<Datum*>& list, JavaUtil::Random& random) {
    for (size_t i = 1; i < list.size(); ++i) {
        const size_t j = size_t(std::trunc(random.nextDouble() * double(i + 1))) % (i + 1);
        std::swap(list[i], list[j]);
    }
}

void VarCal::makeTranches(const std::vector<Datum*>& sites) {
    // Without targets from the caller these four percentages apply, and they stay in the member
    // afterwards.
    if (targets.empty()) targets = {100.0, 99.9, 99.0, 90.0};
    static ProfileCounter* const counter = getProfileCounter("vqsr::createTranches");
    ProfileTimer timer(counter);
    std::vector<std::unique_ptr<Tranche>> owned;
    // createTranches hands over raw pointers. The unique_ptr list takes them on, so they are freed
    // on return and when writing throws; the second list only borrows them for writeTranches.
    for (Tranche* t : vqsr::createTranches(sites, targets, varTypeMask)) owned.emplace_back(t);
    std::vector<Tranche*> tranches;
    for (const auto& t : owned) tranches.push_back(t.get());
    vqsr::writeTranches(tranches, tranchesPath.c_str());
}

void VarCal::writeRecalFile(const std::vector<Datum*>& sites) {
    RecalFileInfo info;
    info.algoName = name;
    info.path = outputPath;
    info.referencePath = context->reference ? context->reference->path : std::string();
    info.commandLine = commandLine;
    // Only a pointer to the member is passed, which is enough as the call below ends before
    // contigs can change.
    info.contigs = &contigs;
    // normalizeData has reordered this list by now, and culprit is an index into the new order.
    info.annotations = annotations;
    // The qualification is needed: inside this method the plain name finds the member, not the
    // free function.
    plx::writeRecalFile(info, sites);
}

void VarCal::writePlotFile(const std::vector<Datum*>& sample, GaussianMixtureModel& good,
                           GaussianMixtureModel& bad) {
    PlotFileInfo info;
    info.algoName = name;
    info.path = plotPath;
    info.varTypeText = varTypeText;
    info.annotations = annotations;
    info.maxMq = param.max_mq;
    info.badLodThresh = param.bad_lod_thresh;
    info.steps = plot_simu_steps;
    // The lambda holds references to both models, so they must live until the plot is written. The
    // good model scores first, and the bad model then goes over the same grid with the contrastive
    // flag set.
    info.scoreGrid = [&good, &bad](std::vector<Datum*>& grid) {
        good.evaluateData(grid, false);
        bad.evaluateData(grid, true);
    };
    info.denormalize = [this](const std::vector<Datum*>& sites) { denormalize(sites); };
    plx::writePlotFile(info, sample);
}

// The order of the steps matters: each uses what the one before left in data, such as flags,
// normalised values or scores. normalizeData and the shuffles also draw from the one generator, so
// adding, dropping or moving a draw changes the results that follow for the same seed.
void VarCal::recalibrate() {
    static ProfileCounter* const counter = getProfileCounter("vqsr::recalibrate");
    ProfileTimer timer(counter);

    if (!plotPath.empty()) {
        // An unwritable plot file fails before the models are trained. The
        // file is written aside (writePlotFile): the probe leaves nothing
        // under its name.
        PartOutput probe;
        if (!probe.open(plotPath)) {
            throwUntranslated<std::invalid_argument>("cannot open file " + plotPath + ", " +
                                                     std::strerror(errno));
        }
    }

    if (data.empty()) {
        // Nothing to train on: an empty recalibration would pass every
        // record of the call set it is applied to.
        PLX_THROW(std::runtime_error,
                  "%s: could not find training data: %s holds no record of var_type %s whose "
                  "FILTER passes or is ignored. Nothing was recalibrated\n",
                  name, inputPath, varTypeText);
    }

    // normalizeData overwrites missing values with random numbers, so the flags must be set while
    // those values are still NaN.
    setMissingFlags();
    {
        static ProfileCounter* const normalizeCounter = getProfileCounter("vqsr::normalizeData");
        ProfileTimer normalizeTimer(normalizeCounter);
        normalizeData(random.get());
    }

    std::vector<Datum*> all;
    std::vector<Datum*> positive;
    for (VariantDatum& site : data) {
        // The lists hold pointers into data, so data must not grow or be reordered until the end
        // of this method.
        all.push_back(&site);
        // The outlier flag comes from normalizeData, so this selection can't be made earlier.
        if (site.training && !site.outlier) positive.push_back(&site);
    }
    std::fprintf(stderr, "positive training data size %lu%s\n",
                 static_cast<unsigned long>(positive.size()),
                 positive.size() < size_t(std::max(param.min_training_variants, 0))
                     ? " (Warning: too few training variant sites!)"
                     : "");

    const int dimensions = int(data.front().x.size());
    auto good = std::make_unique<GaussianMixtureModel>(param.max_gaussians, dimensions, param,
                                                       random.get());
    good->pool = context->pool;
    {
        static ProfileCounter* const goodCounter = getProfileCounter("vqsr::trainGoodModel");
        ProfileTimer goodTimer(goodCounter);
        good->train(positive);
        // Every site is scored here, aggregate ones included, because the negative set below is
        // chosen by these scores.
        good->evaluateData(all, false);
    }
    all.clear();

    std::vector<Datum*> negative;
    // Picks the worst-scored sites for the bad model and refills the list without the aggregate
    // sites. Those can thus train both models but are neither given a final score nor written. A
    // site with a score that isn't finite, or an outlier, never enters the negative set.
    for (VariantDatum& site : data) {
        if (!site.outlier && std::isfinite(site.lod) && site.lod < param.bad_lod_thresh) {
            site.bad = true;
            negative.push_back(&site);
        }
        if (!site.aggre) all.push_back(&site);
    }
    std::fprintf(stderr, "negative training data size %lu\n",
                 static_cast<unsigned long>(negative.size()));

    auto bad = std::make_unique<GaussianMixtureModel>(
        std::min(param.max_neg_gaussians, param.max_gaussians), dimensions, param, random.get());
    bad->pool = context->pool;
    {
        static ProfileCounter* const badCounter = getProfileCounter("vqsr::trainBadModel");
        ProfileTimer badTimer(badCounter);
        bad->train(negative);
        bad->evaluateData(all, true);
    }

    if (!good->converged || !bad->converged) {
        // A failed model is a failed run: nothing is written and the status
        // says so, so that a pipeline does not go on to apply missing files.
        throwUntranslated<std::runtime_error>("VarCal failed");
    }

    // The recalibration file prints the culprit of each site, so it must be known before the file
    // is written.
    findCulprit(all, good.get(), bad.get());
    writeRecalFile(all);
    makeTranches(all);

    std::vector<Datum*> other;
    for (VariantDatum& site : data) {
        if (!site.training && !site.bad && !site.outlier) other.push_back(&site);
    }
    shuffleSites(other, *random);
    shuffleSites(positive, *random);
    shuffleSites(negative, *random);
    std::vector<Datum*> sample;
    const size_t perList = size_t(std::max(plot_sample_size, 0));
    for (const std::vector<Datum*>* list : {&other, &positive, &negative}) {
        // After the shuffle the first entries are a random choice without repeats. A list shorter
        // than perList is taken whole, and a negative sample size takes nothing.
        sample.insert(sample.end(), list->begin(), list->begin() + std::min(perList, list->size()));
    }
    // Places in data: the pointers point into one array.
    const auto place = [this](const Datum* d) {
        return static_cast<const VariantDatum*>(d) - data.data();
    };
    // A training site with a low score is in both the positive and the negative list and may be
    // drawn twice. Sorting by place brings the copies together for unique to drop; otherwise
    // writePlotFile would denormalise that site twice and print wrong values.
    std::sort(sample.begin(), sample.end(),
              [&](const Datum* a, const Datum* b) { return place(a) < place(b); });
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    shuffleSites(sample, *random);

    // This comes last because it turns the x values of the sampled sites back into input units,
    // and those sites are elements of data.
    if (!plotPath.empty()) writePlotFile(sample, *good, *bad);
    bad.reset();
    good.reset();
}

}  // namespace plx
