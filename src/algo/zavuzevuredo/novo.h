// ZAvuzevuredoNovo: the small-variant stage of Corsinth. A ZAvuzevuredo
// built from a ready parameter block whose region call measures every
// candidate on two read classes (high-confidence evidence and all evidence
// whatever its mapping quality), writes one record per passing allele with
// depth, high-confidence counts and Fisher p-values, and in syn modes
// screens and filters them by the per-class syn thresholds.
#pragma once

#include <string>

#include "algo/zavuzevuredo/novostats.h"
#include "algo/zavuzevuredo/zavuzevuredo.h"

namespace plx {

class ZAvuzevuredoNovo : public ZAvuzevuredo {
  public:
    using Param = ZAvuzevuredoNovoParam;

    class Engine : public ZAvuzevuredo::Engine {
      public:
        Engine(AlgoContext* context, ZAvuzevuredoNovo* algo);
        void beginRegion() override;

      protected:
        void callRegion(RegionData& region, const CallInput& in, const AreaInfo& tumorArea,
                        const AreaInfo& normalArea, int32_t& phased) override;
        bool screenTumorReads() const override;

      private:
        ZAvuzevuredoNovo* novo_;
        Param novoParam_;
    };

    // tmpOutput names the small-variant output when inputs.output is empty:
    // init then makes a unique file from it.
    ZAvuzevuredoNovo(AlgoContext* context, const char* name, const Param& param,
                     const Inputs& inputs, const std::string& tmpOutput);
    ~ZAvuzevuredoNovo() override;

    void init() override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* context) override;
    void addHeaderLines() override;

    const Param& novoParam() const { return novoParam_; }
    const std::string& output() const { return outputPath; }

  private:
    Param novoParam_;
    std::string tmpOutput_;
};

}  // namespace plx
