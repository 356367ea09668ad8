// The "plenarix" scripting module: Context and Read types.
#include "algo/python/scriptmodule.h"
