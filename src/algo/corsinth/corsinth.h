// Corsinth: somatic small variants and structural-variant evidence of a
// tumor/normal pair in one traversal. Every walker engine drives the
// small-variant engine of a ZAvuzevuredoNovo and an embedded TNsv evidence
// engine over the same shard; the algo hands each shard's two results on
// and at the end finishes both stages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/corsinth/corsinthoptions.h"
#include "algo/sv/tnsv.h"
#include "algo/zavuzevuredo/novo.h"

namespace plx {

class Corsinth : public Algo {
  public:
    // One shard's parts; either may be null.
    class Result : public Algo::Result {
      public:
        std::unique_ptr<Algo::Result> small;  // a ZAvuzevuredo::Result
        std::unique_ptr<Algo::Result> sv;     // a TNsv::Result
    };

    class Engine : public Algo::Engine {
      public:
        Engine(AlgoContext* context, Corsinth* algo);
        ~Engine() override;
        void beginRegion() override;
        void processReads(uint32_t start, uint32_t end) override;
        std::unique_ptr<Algo::Result> endRegion() override;

        bool hasSmallEngine() const { return small_ != nullptr; }
        bool hasSvEngine() const { return sv_ != nullptr; }

      private:
        std::unique_ptr<Algo::Engine> small_;  // ZAvuzevuredoNovo::Engine
        std::unique_ptr<Algo::Engine> sv_;     // TNsv::Engine
        bool svSolver_;
    };

    Corsinth(AlgoContext* context, int argc, char** argv);
    ~Corsinth() override;

    void init() override;
    void done() override;
    void processResult(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    void collectStats(std::map<std::string, std::vector<std::string>>& stats) override;
    std::vector<std::string> outputs() const override;
    std::vector<AlgoInput> inputs() const override;

    const CorsinthSettings& settings() const { return settings_; }
    ZAvuzevuredoNovo* smallStage() const { return small_.get(); }
    TNsv* svStage() const { return sv_.get(); }
    // Set by done from the finished stages: where each file is until the
    // run's commit.
    const std::string& smallVcfPath() const { return smallVcfPath_; }
    const std::string& svDataPath() const { return svDataPath_; }
    const std::string& svMatePath() const { return svMatePath_; }
    // What the SV calling stage takes from the evidence stage.
    const TNsvParams& svStageParams() const { return svStageParams_; }
    int32_t svTumorId() const { return svTumorId_; }
    bool svStageWanted() const { return svStageWanted_; }

  private:
    CorsinthSettings settings_;
    std::unique_ptr<ZAvuzevuredoNovo> small_;
    std::unique_ptr<TNsv> sv_;
    std::string smallVcfPath_;
    std::string svDataPath_, svMatePath_;
    TNsvParams svStageParams_;
    int32_t svTumorId_ = -1;
    bool svStageWanted_ = false;
};

}  // namespace plx
