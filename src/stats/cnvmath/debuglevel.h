// The copy-number debug level: set once by the CNV algo's option parsing,
// then only read; 1 turns on the extra logs, 2 also the permutation traces.
#pragma once

namespace plx {

extern int cnvDebugLevel;

}  // namespace plx
