// PLACEHOLDER: the assembly task (replaced by its owner).
#include <stdexcept>

#include "algo/rivavozeze/rivavozeze.h"
#include "base/errorformat.h"

namespace plx {

Rivavozeze::AssemblyTask::~AssemblyTask() = default;
void Rivavozeze::AssemblyTask::assemble() { PLX_THROW(std::logic_error, "not built yet"); }

}  // namespace plx
