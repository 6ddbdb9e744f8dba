#pragma once

#include <span>
#include <string>

#include "core/env.h"

namespace vorlik {

// `vorlik mcp [-read-only] [-tools a,b,c]`: serves the Model Context Protocol on standard input
// and output until the input ends or SIGTERM arrives; `install` and `remove` edit an agent's
// configuration. Returns the exit status.
Status runMcp(Env& env, std::span<const std::string> args);

// The text `vorlik mcp -h` prints.
std::string mcpHelpText();

}  // namespace vorlik
