#include "stats/cnvmath/debuglevel.h"

namespace plx {

int cnvDebugLevel = 0;

}  // namespace plx
