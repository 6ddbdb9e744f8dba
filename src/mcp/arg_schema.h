#pragma once

#include <optional>
#include <string>

#include "util/json.h"

namespace vorlik {

// The first way `args` breaks `schema` ("argument \"replicas\" must be at most 1000"); nullopt
// when they fit. Knows the keywords the tool schemas use.
std::optional<std::string> checkArguments(const Json& schema, const Json& args);

}  // namespace vorlik
