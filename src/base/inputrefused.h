// The refusal of an input in a form the program does not read (BCF, a VCF
// without the index its reader needs) or cannot open: an input problem, and
// a set-up error wherever it is met before the traversal, an algo's init
// included (status 1).
#pragma once

#include <stdexcept>

namespace plx {

class InputRefused : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace plx
