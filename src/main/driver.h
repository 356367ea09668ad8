// The driver: global options, run set-up and the init, execute and done
// phases over the sharded genome.
#pragma once

namespace plx {

// The process's exit status.
int driverMain(int argc, char** argv);

}  // namespace plx
