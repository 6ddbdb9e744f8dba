#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/env.h"
#include "resources/catalogue.h"
#include "util/json.h"

namespace vorlik {

// Runs one resource command: a verb of `row` with its arguments.
Status runResource(Env& env, std::span<const std::string> args, const Resource& row);

// The help screen of a resource kind.
std::string resourceHelp(const Resource& row);
void printResourceHelp(Env& env, const Resource& row);

// key=value arguments (dotted keys one level deep), or a single "-" (JSON
// from standard input) or "@file", as a JSON object.
Result<Json> parseFields(Env& env, std::span<const std::string> args);

// The JSON value a command-line text stands for.
Json coerce(std::string_view text);

// `vorlik api METHOD PATH [fields]`.
Status runRawAPI(Env& env, std::span<const std::string> args);

}  // namespace vorlik
