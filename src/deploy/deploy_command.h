#pragma once

#include "core/env.h"
#include "deploy/deploy.h"
#include "util/errors.h"
#include "util/flags.h"

namespace vorlik {

// Reads the words of `deploy [-name NAME] [-project ID]` and `deploy all [-project ID]`, with
// the flags -strict, -detach, -timeout, -health and -events. A malformed -timeout or -health is
// a usage error (exit status 2).
Result<ParsedArgs<DeployOptions>> parseDeployArgs(Args args);
// `deploy` and `deploy all`.
Status runDeployCommand(Env& env, Args args);

}  // namespace vorlik
