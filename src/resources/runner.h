#pragma once

#include <optional>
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

// One request of a resource verb: its method and path, and whether it sends the fields.
struct ResourceCall {
  std::string method;
  std::string path;
  bool takesFields = false;
};
// The path of item `id` of `row`: one segment below the kind's path, whatever `id` holds.
Result<std::string> resourceItemPath(const Resource& row, const std::string& id);
// The request generic verb `v` of `row` sends (on item `id` for get, update and delete); the
// caller has checked that `row` has it.
Result<ResourceCall> verbCall(const Resource& row, Verb v, const std::string& id);
// The request action `a` of `row` sends on item `id`.
Result<ResourceCall> actionCall(const Resource& row, const Action& a, const std::string& id);
// Sends `c` in the run's project, with `fields` when it takes them: the answer's body.
Result<std::string> sendResourceCall(Env& env, const ResourceCall& c, const Json* fields);

// A request sent as given, and its answer whatever its status.
struct RawRequest {
  std::string method;
  std::string path;
  std::optional<std::string> body;
};
struct RawAnswer {
  int status = 0;
  std::string body;
};
// Sends `r` in the run's project; only a failure to get an answer is an error.
Result<RawAnswer> sendRaw(Env& env, const RawRequest& r);
// The error an answer of 400 or more to `r` is, naming the request; none below 400.
Status rawAnswerError(const RawRequest& r, const RawAnswer& a);

// `vorlik api METHOD PATH [fields]`.
Status runRawAPI(Env& env, std::span<const std::string> args);

}  // namespace vorlik
