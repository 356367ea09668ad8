// PLACEHOLDER: the engine's traversal and active regions (replaced by its owner).
#include <stdexcept>

#include "algo/pairhmm/pairhmm.h"
#include "algo/rivavozeze/hapbamwriter.h"
#include "algo/rivavozeze/rivavozeze.h"
#include "base/errorformat.h"

namespace plx {

Rivavozeze::Engine::Engine(AlgoContext* context, Rivavozeze* algo)
    : VariantCallAlgo::Engine(context, algo),
      Rivavozeze::Param(algo->param),
      rivavozeze(algo),
      pairHMM(algo->pairHMM.get()),
      baseTable(algo->baseTable.get()) {}
Rivavozeze::Engine::~Engine() = default;
void Rivavozeze::Engine::beginRegion() { PLX_THROW(std::logic_error, "not built yet"); }
void Rivavozeze::Engine::processReads(uint32_t, uint32_t) {
    PLX_THROW(std::logic_error, "not built yet");
}
std::unique_ptr<Algo::Result> Rivavozeze::Engine::endRegion() {
    PLX_THROW(std::logic_error, "not built yet");
}
void Rivavozeze::Engine::writeRecord(VCFRecord& record) {
    VariantCallAlgo::Engine::writeRecord(record);
}

}  // namespace plx
