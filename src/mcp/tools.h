#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/call_env.h"
#include "mcp/server.h"
#include "util/errors.h"

namespace vorlik {

// Every tool the server offers, in listing order, each running against `host`.
std::vector<ToolDef> vorlikTools(const ToolHost& host);

// The tools a server started with these options serves: only the read-only ones under
// `readOnly`, only those named in `names` when it is not empty. An unknown name is an error, and
// so is a name that `readOnly` leaves out.
Result<std::vector<ToolDef>> selectTools(std::vector<ToolDef> tools, bool readOnly,
                                         std::span<const std::string> names);

// The short text that tells an agent what the `offered` tools are for; a `refusal` (why this
// build must not act) comes first.
std::string serverInstructions(std::span<const ToolDef> offered, std::string_view refusal = {});

}  // namespace vorlik
