// PLACEHOLDER: reference confidence (replaced by its owner).
#include <stdexcept>

#include "algo/rivavozeze/rivavozeze.h"
#include "base/errorformat.h"

namespace plx {

bool Rivavozeze::Engine::fetchStretch(const Interval&, std::list<Read*>&) {
    PLX_THROW(std::logic_error, "not built yet");
}

}  // namespace plx
