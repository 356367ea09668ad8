// TNsv: the evidence stage of the tumor/normal structural-variant caller.
// Every engine writes, per shard, abnormal read pairs and tumor soft-clip
// breakpoints checked against normal reads into two temporary files; the
// algo feeds them in shard order to two external sorters that write the
// sorted, indexed ".mat.vcf.gz" and ".data.vcf.gz" evidence files. Built from
// its own command line (hidden algo "TNsv") or embedded in another algo.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>

#include "algo/algo.h"

namespace plx {

class Read;
class VcfSorter;
struct SvEvidenceScratch;

class TNsv : public Algo {
  public:
    // The parameter block of the whole SV caller; the evidence stage reads
    // max_locus_gap, min_read_support, min_mut_len, init_min_read_support,
    // min_mapQ, syn_mode, MinGap and MaxGap, the detection run the rest.
    struct OncoSVAlgoParam {
        int32_t max_locus_gap = 0;
        int32_t min_read_support = 3;
        int32_t max_seq_padding = 150;
        int32_t min_mut_len = 10;
        int32_t init_min_read_support = 1;
        int32_t gaptolinit = 20;
        int32_t MinSVSize = 150;
        int32_t MaxSVSize = 1000000;
        int32_t MinMutLen = 40;
        int32_t MinReadSupport = 8;
        int32_t InitMinMutLen = 70;
        int32_t InitMinReadSupport = 5;
        int32_t minMatchLen = 40;
        int32_t minReadPairSupport = 10;
        int32_t isize_margin = 500;
        int32_t min_mapQ = 6;
        int32_t syn_mode = 0;
        int32_t MinGap = -500;
        int32_t MaxGap = 1000;
        int32_t pairend_mode = 1;
        int32_t sv_min_read_support = -1000;  // below -999: chosen from the evidence
        bool min_mapQ_given = false;
        bool MaxSVSize_given = false;
        bool MinSVSize_given = false;
        std::string sv_type;
    };

    struct Result : public Algo::Result {
        std::string dataPath, matePath;
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, TNsv* tnsv);
        ~Engine() override;
        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

        TNsv* tnsv;
        std::string dataPath, matePath;
        std::FILE* dataFile = nullptr;
        std::FILE* mateFile = nullptr;
        uint32_t regionStart = 0, regionEnd = 0, fetchStart = 0, fetchEnd = 0;

      private:
        std::FILE* openShardFile(const std::string& evidencePath, std::string& path);
        void closeShardFile(std::FILE*& file, const std::string& path);
        uint32_t widenedEnd_ = 0;
        std::list<Read*> reads_;
        std::unique_ptr<SvEvidenceScratch> scratch_;
    };

    TNsv(AlgoContext* context, int argc, char** argv);
    // Embedded: strings are normal sample, tumor sample, output path, data
    // and mate evidence paths (empty: temporary names).
    TNsv(AlgoContext* context, const char* name, const OncoSVAlgoParam& param,
         const std::string strings[5]);
    ~TNsv() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    std::vector<std::string> outputs() const override;

    OncoSVAlgoParam param;
    std::string tumorSample, normalSample;
    int32_t tumorSampleId = -1, normalSampleId = -1;
    std::string outputPath;
    std::string mateTmpOutput, dataTmpOutput;
    // After done: where the evidence files are until the run's commit, each
    // with its index beside it (VcfSorter::writtenPath); what reads them
    // back within the run opens these.
    std::string mateWrittenPath, dataWrittenPath;
    std::unique_ptr<VcfSorter> dataSorter, mateSorter;

  private:
    void checkSamples();
    void feed(VcfSorter* sorter, const std::string& path);
};

using TNsvParams = TNsv::OncoSVAlgoParam;

// Corsinth's hook for the parameter block; does nothing.
void nop(TNsvParams* params);

}  // namespace plx
