#pragma once

#include "core/env.h"
#include "util/errors.h"
#include "util/flags.h"

namespace vorlik {

// Parses a command's flags from `args`; -h prints the flag listing on standard error. True when
// the command goes on, false when it was only asked for help, which is then printed.
Result<bool> parseCommandFlags(Env& env, FlagSet& flags, Args args);

}  // namespace vorlik
