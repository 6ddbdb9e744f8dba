#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace vorlik {

// A log split at each line feed once its trailing line feeds are dropped, as views into it. An
// empty log gives one empty line; callers that mean "no output" check for that first.
std::vector<std::string_view> splitLogLines(std::string_view log);

// Prints `lines` straight to standard output, indented by eight spaces and dimmed.
void printLogLines(Env& env, std::span<const std::string_view> lines);

}  // namespace vorlik
