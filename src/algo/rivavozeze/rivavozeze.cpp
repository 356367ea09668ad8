// PLACEHOLDER: the algo and its options (replaced by its owner).
#include "algo/rivavozeze/rivavozeze.h"

#include <stdexcept>

#include "algo/pairhmm/pairhmm.h"
#include "algo/rivavozeze/hapbamwriter.h"
#include "base/errorformat.h"

namespace plx {

std::mutex Rivavozeze::metricsMutex;
std::mutex Rivavozeze::debugMutex;
DebugLocations Rivavozeze::debugLocations;

Rivavozeze::Rivavozeze(AlgoContext* context, int argc, char** argv)
    : VariantCallAlgo(context, argv[0]) {
    (void)argc;
    PLX_THROW(std::logic_error, "not built yet");
}
Rivavozeze::~Rivavozeze() = default;
void Rivavozeze::init() { PLX_THROW(std::logic_error, "not built yet"); }
void Rivavozeze::done() { PLX_THROW(std::logic_error, "not built yet"); }
void Rivavozeze::processResult(const Shard*, std::unique_ptr<Algo::Result>) {
    PLX_THROW(std::logic_error, "not built yet");
}
std::unique_ptr<Algo::Engine> Rivavozeze::createEngine(AlgoContext* engineContext) {
    return std::make_unique<Engine>(engineContext, this);
}
std::vector<std::string> Rivavozeze::outputs() const { return VariantCallAlgo::outputs(); }
int32_t Rivavozeze::debugLevelFor(const Interval& region) { return debugLocations.levelFor(region); }
int32_t DebugLocations::levelFor(const Interval&) const { return 0; }
BaseLikelihoodTable::BaseLikelihoodTable(int32_t ploidy) : ploidy_(ploidy) {}

}  // namespace plx
