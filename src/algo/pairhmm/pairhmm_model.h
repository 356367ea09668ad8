// The error models of the pair-HMM: how a read's qualities become the gap
// and base priors of each position, one model per kind of caller.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"

namespace plx {

// Pileup caller: gap-opens from the BI/BD tags, or from homopolymer runs.
class IndelModel : public PairHMM::Model {
  public:
    IndelModel(int gop, int gcp);
    bool setParams(const std::map<std::string, double>& params) override;
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;

    // Gap-open quality by homopolymer run length (0..19).
    std::vector<uint8_t> homopolymerGOP;
    uint8_t indelGOP;
    uint8_t indelGCP;
};

// Haplotype callers: PCR caps on gap-opens in tandem repeats, a mapping
// quality cap on base qualities and a floor on a read's likelihood spread.
class HaploModel : public PairHMM::Model {
  public:
    explicit HaploModel(int pcrModel);
    bool setParams(const std::map<std::string, double>& params) override;
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finishRead(const ReadClip& clip, double* row, int nHaps, int refIndex) const override;

    int32_t pcrModel;
    double pcrErrorRate;
    std::vector<uint8_t> pcrCaps;  // gap-open cap by repeat count 0..20; empty: no cap
    uint8_t constantGCP = 10;
    uint8_t mapQualCap = 0;  // 0: the read's own mapping quality
    uint8_t baseQualThresh = 18;
    double log10MismapRate = -4.5;
    double maxErrorRatePerBase = 0.02;
    double maxErrorsForRead = 2;
    double log10QualPerBase = -4;
    int32_t filterPoorlyModeledRead = 1;
};

// Tumor/normal caller: one haplotype model per side, chosen by read sample.
class TumorNormalModel : public PairHMM::Model {
  public:
    TumorNormalModel(int pcrModel, int sampleIndex);
    // "normal:" and "tumor:" prefixes address one side; other names both.
    bool setParams(const std::map<std::string, double>& params) override;
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finishRead(const ReadClip& clip, double* row, int nHaps, int refIndex) const override;

    const HaploModel& modelOf(const ReadClip& clip) const;

    int32_t normalSampleIndex;
    HaploModel tumor;
    HaploModel normal;
};

// Gap-open caps of the PCR indel model for a rate factor; empty when <= 0.
std::vector<uint8_t> makePcrCapTable(double rate);

}  // namespace plx
