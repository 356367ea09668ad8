// Read-versus-haplotype log10 likelihoods under a three-state pair hidden
// Markov model. One PairHMM per algo owns the error model that turns a read
// into per-position qualities; the dynamic programming runs on engines that
// belong to the calling thread, so one PairHMM serves every worker at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/readclip.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfrecord.h"

namespace plx {

class PairHMM {
  public:
    // One thread's dynamic-programming engine. Calling order per read:
    // resize (once per call of the front end), setReadPosition for k = 0..n-1
    // or setReadPositions once, then compute for each haplotype. compute
    // reuses the columns a haplotype shares with the previous one, whose
    // bases the caller keeps alive.
    class Engine {
      public:
        virtual ~Engine() = default;
        virtual void resize(int maxReadLen, int maxHapLen, int scratchBytes) = 0;
        virtual void setReadPosition(int readLen, int k, uint8_t baseQual, uint8_t insGOP,
                                     uint8_t delGOP, uint8_t gcp) = 0;
        // Every position of a read at once, with one gap-continuation
        // quality for all: the same as setReadPosition for k = 0..readLen-1.
        // The models call this, once per read.
        virtual void setReadPositions(int readLen, const uint8_t* baseQuals, const uint8_t* insGOPs,
                                      const uint8_t* delGOPs, uint8_t gcp) {
            for (int k = 0; k < readLen; ++k)
                setReadPosition(readLen, k, baseQuals[k], insGOPs[k], delGOPs[k], gcp);
        }
        // log10 likelihood of the read whose positions were set; requires
        // 1 <= readLen <= maxReadLen and 1 <= hapLen <= maxHapLen.
        virtual double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                               bool debug) = 0;

        // Per-read byte strings of the model, sized by resize.
        std::vector<uint8_t>& scratch() { return scratch_; }

      protected:
        std::vector<uint8_t> scratch_;
    };

    // Turns a read clip into per-position qualities and may adjust the
    // read's row once every haplotype was scored. Read-only while scoring.
    class Model {
      public:
        // True when every parameter present was accepted; refusals are
        // printed and leave the field as it was.
        virtual bool setParams(const std::map<std::string, double>& params);
        virtual ~Model() = default;
        virtual int scratchSize(int maxReadLen) const { return maxReadLen; }
        virtual void prepareRead(const ReadClip& clip, Engine& engine, bool debug) const = 0;
        virtual void finishRead(const ReadClip& clip, double* row, int nHaps, int refIndex) const;
    };

    // Indel model for the pileup caller.
    PairHMM(int gop, int gcp);
    // Haplotype model for PCR indel model index 0..3.
    explicit PairHMM(int pcrModel);
    // Tumor/normal model: reads of sample sampleIndex use the normal model.
    // The tag keeps it apart from the indel model's two integers.
    struct TumorNormal {};
    PairHMM(TumorNormal, int pcrModel, int sampleIndex);
    virtual ~PairHMM();
    PairHMM(const PairHMM&) = delete;
    PairHMM& operator=(const PairHMM&) = delete;

    bool setParams(const std::map<std::string, double>& params);

    // Fills rows [first, last) of the reads x haplotypes matrix (row-major,
    // columns in list order) with log10 likelihoods. A row whose first cell
    // is NaN on entry is skipped; the model may set it to NaN to mark a
    // poorly modelled read. A haplotype whose tail is non-zero is the
    // reference (the last such one). debug < 0 dumps everything, d > 0 the
    // read of cell d - 1 and that cell's haplotype line.
    void calcLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& haps,
                         double* matrix, unsigned first, unsigned last, int debug) const;

    const Model& model() const { return *model_; }

  private:
    std::unique_ptr<Model> model_;
};

// Writes the debug line of a read clip with the qualities and indel strings
// the model used (all taken from the clip's first base on).
void dumpPairHMMRead(const ReadClip& clip, const uint8_t* quals, const char* insQuals,
                     const char* delQuals);

}  // namespace plx
