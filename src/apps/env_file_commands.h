#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

// `vorlik env import FILE|- [-prune]`, `env pull [FILE|-]` and `env diff FILE|-`: the app's
// environment against a dotenv file. Nothing when the first argument is none of these words,
// which leaves it to `vorlik env`.
std::optional<Status> runEnvFileWord(Env& env, std::span<const std::string> args);

}  // namespace vorlik
