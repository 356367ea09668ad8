// PLACEHOLDER: region calling (replaced by its owner).
#include <stdexcept>

#include "algo/rivavozeze/rivavozeze.h"
#include "base/errorformat.h"

namespace plx {

void Rivavozeze::Engine::calcRegion(AssemblyTask*) { PLX_THROW(std::logic_error, "not built yet"); }

}  // namespace plx
