/*
 * Chooses an error model at construction and uses it to score reads against haplotypes on the
 * calling thread's engines. For each read the model loads the qualities into the engine, the
 * engine scores the haplotypes in sorted order, and the model then gets the finished row. Very
 * small results are recomputed on a second engine when the thread has one. The object itself holds
 * only the model, while engines and the sort buffer belong to the thread.
 */
#include "algo/pairhmm/pairhmm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "algo/pairhmm/pairhmm_engine.h"
#include "algo/pairhmm/pairhmm_model.h"

namespace plx {

PairHMM::PairHMM(int gop, int gcp) : model_(std::make_unique<IndelModel>(gop, gcp)) {}

PairHMM::PairHMM(int pcrModel) : model_(std::make_unique<HaploModel>(pcrModel)) {}

PairHMM::PairHMM(TumorNormal, int pcrModel, int sampleIndex)
    : model_(std::make_unique<TumorNormalModel>(pcrModel, sampleIndex)) {}

PairHMM::~PairHMM() = default;

bool PairHMM::setParams(const std::map<std::string, double>& params) {
    return model_->setParams(params);
}

namespace {

// Below this a float result has lost precision to underflow.
constexpr double kFloatUnderflowLog10 = -64.12;

// Byte order, with a prefix ahead of its extensions: ACG, ACGT, AG. The length decides only when
// the common bytes are equal.
bool hapLess(const Allele& a, const Allele& b) {
    const int common = std::min(a.length, b.length);
    const int c = std::memcmp(a.bases, b.bases, size_t(common));
    return c != 0 ? c < 0 : a.length < b.length;
}

void printHaplotypeLine(const Allele& hap) {
    std::string line = hap.tail ? "REF\t" : "HAP\t";
    line.append(hap.bases, size_t(hap.length));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void PairHMM::calcLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& haps,
                              double* matrix, unsigned first, unsigned last, int debug) const {
    const int nHaps = int(haps.size());
    int maxReadLen = 0;
    for (unsigned i = first; i < last; ++i)
        maxReadLen = std::max(maxReadLen, reads[i].qend - reads[i].qbeg);
    int maxHapLen = 0, refIndex = -1;
    for (int h = 0; h < nHaps; ++h) {
        maxHapLen = std::max(maxHapLen, haps[h].length);
        if (haps[h].tail) refIndex = h;
    }
    // Sorted so that consecutive haplotypes share prefixes the engine reuses.
    thread_local std::vector<int> order;
    // The buffer keeps its capacity between calls on a thread, so its old contents are overwritten
    // here. Only indices are sorted; results still land in the caller's column order through
    // row[h].
    order.resize(size_t(nHaps));
    for (int h = 0; h < nHaps; ++h) order[h] = h;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return hapLess(haps[a], haps[b]); });

    if (!threadPairHMMEngine()) selectPairHMMEngines();
    Engine& engine = *threadPairHMMEngine();
    Engine* twin = threadPairHMMDoubleEngine();
    const int scratch = model_->scratchSize(maxReadLen);
    engine.resize(maxReadLen, maxHapLen, scratch);

    for (unsigned i = first; i < last; ++i) {
        double* row = matrix + size_t(i) * nHaps;
        if (std::isnan(row[0])) continue;
        const ReadClip& clip = reads[i];
        // With 3 haplotypes, debug 8 means cell 7: 7 / 3 selects read 2, and 7 = 2 * 3 + 1 selects
        // haplotype 1.
        const bool readDebug = debug < 0 || (debug > 0 && unsigned(debug - 1) / nHaps == i);
        model_->prepareRead(clip, engine, readDebug);
        const int n = clip.qend - clip.qbeg;
        const char* bases = clip.read->bases() + clip.qbeg;
        for (int h : order) {
            const Allele& hap = haps[h];
            if (debug < 0 || (debug > 0 && unsigned(debug - 1) == i * unsigned(nHaps) + h))
                printHaplotypeLine(hap);
            double value = engine.compute(n, bases, hap.length, hap.bases, readDebug);
            // The second engine has not seen this read, so it is sized and prepared before it
            // computes. Without one, the float value stands.
            if (kFloatUnderflowLog10 > value && twin) {
                twin->resize(maxReadLen, maxHapLen, scratch);
                model_->prepareRead(clip, *twin, readDebug);
                value = twin->compute(n, bases, hap.length, hap.bases, readDebug);
            }
            row[h] = value;
        }
        model_->finishRead(clip, row, nHaps, refIndex);
    }
}

}  // namespace plx
