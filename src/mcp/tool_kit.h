#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/app_commands.h"
#include "core/terminal.h"
#include "mcp/call_env.h"
#include "mcp/deploy_runs.h"
#include "mcp/server.h"
#include "util/errors.h"
#include "util/json.h"

// What the tool files share: schema pieces, result shapes, typed reads of a call's arguments and
// the Env a call runs in.
namespace vorlik {

// ---- schemas

Json stringProp(std::string_view description);
Json boolProp(std::string_view description);
Json intProp(std::string_view description, int64_t min, int64_t max);
// A closed object schema: nothing but `properties`, `required` among them.
Json objectSchema(Json properties, std::vector<std::string> required = {});
// The arguments every tool on an app takes, and the destructive and secret switches.
const Json& appProp();
const Json& pathProp();
const Json& confirmProp();
const Json& revealProp();
// An object of string values, name to value.
Json stringMap();
// The {env} result of the environment and database tools.
Json envOutput();
// One line of a step report, as entryJson writes it.
Json findingSchema();

// A tool's listing with every annotation set; openWorld always, as every tool reaches the
// control plane. `run` is set by addTool.
ToolDef tool(std::string name, std::string title, std::string description, Json input, Json output,
             bool readOnly, bool destructive, bool idempotent);
// Appends `def`, running `run`, to `tools`.
void addTool(std::vector<ToolDef>& tools, ToolDef def, std::function<Json(ToolCall&)> run);

// ---- results

// The failed result of `e` with its exit status, worded for an agent with its remedy in `next`.
Json failureOf(const Error& e);
// The refusal of a destructive call without confirm: what it would have done, with `target`'s
// members (the folder and app it would have acted on).
Json needsConfirm(std::string_view what, Json target = Json::object());
// `doc` (an object; another value is wrapped as {value}) naming the folder and, when known, the
// app a call acted on.
Json withTarget(Json doc, const std::string& folder, const std::string& app);
// failureOf naming the folder and app the call acted on.
Json failureAt(const Error& e, const std::string& folder, const std::string& app);
// The output schema of a tool on one app: `properties` and the folder and app it acted on.
Json appOutput(Json properties, std::vector<std::string> required = {});

// ---- arguments

// A call's arguments read by type; the server has checked them against the tool's schema, so
// a value of another type only reads as absent.
class ToolArgs {
 public:
  explicit ToolArgs(const Json& args) : args_(args) {}
  // The string, or "" when absent.
  std::string text(std::string_view key) const;
  // The boolean, or false when absent.
  bool flag(std::string_view key) const;
  // The integer, or `fallback` when absent.
  int64_t integer(std::string_view key, int64_t fallback) const;
  // The array of strings, or none when absent.
  std::vector<std::string> strings(std::string_view key) const;
  // The value of `key`, or `fallback` when absent.
  Json value(std::string_view key, Json fallback) const;
  // `reveal: true`: secrets shown as they are.
  bool revealed() const { return flag("reveal"); }

 private:
  const Json& args_;
};

// The confirm gate of a destructive change: `run` only when the call does not need confirming
// (`needed` false) or says `confirm: true`; otherwise the needsConfirm refusal saying `what`.
Json confirmedOr(const ToolCall& call, bool needed, std::string_view what,
                 const std::function<Json()>& run);

// ---- the Env of a call

// The folder a call acts in: `path` read against the workspace, as a real path inside it.
Result<std::string> callFolder(const ToolHost& host, const Json& args);

// Sets the call's own `app` and `project` as -app and -project; a call that names its own
// `path` drops the server's defaults for them, so its folder's link decides.
void applyCallTarget(Env& env, const Json& args);

// Runs `body(env, folder)` in a fresh Env for the call, in the folder its `path` names; a bad
// `path` is an argument error.
template <typename F>
Json inFolder(const ToolHost& host, ToolCall& call, F&& body) {
  auto folder = callFolder(host, call.arguments);
  if (!folder) {
    return toolArgumentError(folder.error().text());
  }
  CallScope scope(host, call, *folder);
  return body(scope.env(), *folder);
}

// inFolder for a tool that is not on one app: what `body` computes is the result, a failure the
// failed result.
template <typename F>
Json inCall(const ToolHost& host, ToolCall& call, F&& body) {
  return inFolder(host, call, [&](Env& env, const std::string&) {
    applyCallTarget(env, call.arguments);
    Result<Json> r = body(env);
    if (!r) {
      return failureOf(r.error());
    }
    return toolResult(std::move(*r));
  });
}

// How a tool on one app acts.
struct AppCallRules {
  // Holds the app's lock while it runs.
  bool writes = false;
  // Set: the call needs confirm: true, and without it is refused saying this.
  std::string confirm{};
};

// inFolder for a tool on one app: the app is resolved once (see applyCallTarget), a confirm
// refusal and every result and failure name it and the folder, and a writing call waits for
// the other writes to that app. `body(env, appId)` computes the result.
template <typename F>
Json onApp(const ToolHost& host, ToolCall& call, const AppCallRules& rules, F&& body) {
  return inFolder(host, call, [&](Env& env, const std::string& folder) {
    applyCallTarget(env, call.arguments);
    auto id = resolveApp(env);
    if (!id) {
      return failureAt(id.error(), folder, "");
    }
    // Resolved once: the requests of the body need no second look-up.
    env.options.appOverride = *id;
    if (!rules.confirm.empty() && !ToolArgs(call.arguments).flag("confirm")) {
      return needsConfirm(rules.confirm + " of app " + *id, Json{{"folder", folder}, {"app", *id}});
    }
    std::optional<std::unique_lock<std::timed_mutex>> held;
    if (rules.writes) {
      held = host.locks->lock("app " + *id, call.cancel);
      if (!held) {
        return failureAt(Error("cancelled"), folder, *id);
      }
    }
    Result<Json> r = body(env, *id);
    if (!r) {
      return failureAt(r.error(), folder, *id);
    }
    return toolResult(withTarget(std::move(*r), folder, *id));
  });
}

// ---- the control plane

// An answer's body as JSON: null when empty, the text itself when it is not JSON.
Json decodedBody(const std::string& body);
// METHOD `path` of the control plane, the answer decoded.
Result<Json> request(Env& env, std::string_view method, const std::string& path,
                     const Json* body = nullptr);
// The request context of app `id`: the project in force, the app set.
Result<ProjectConfig> appContext(Env& env, const std::string& id);
// Environment values as "***" unless `reveal`.
Json maskedEnv(const std::map<std::string, std::string>& env, bool reveal);

// ---- runs: deploy and redeploy, waited for or followed with deploy_status

// The `wait` argument: true unless the call says false.
bool waits(const Json& args);
// The input property `wait` of the tools that start a run.
Json waitProp();
// The input property `timeout`, and the watch's deadline a call's `timeout` asks for (none when
// it gives none).
Json timeoutProp();
std::optional<std::chrono::nanoseconds> watchTimeout(const Json& args);
// The output schema of deploy and redeploy: a waiting call's result (ok only when live, the
// outcome, its cause …) or a run started without waiting ({outcome: "detached", run}), with the
// members of `extra`.
Json runResultSchema(Json extra);
// A run that ended `o` without an error of its own though not confirmed live (no ready replica,
// a URL that never answered well): the error, exit status and remedy -strict gives it, naming
// the outcome. Anything else is left as it is.
void failUnconfirmed(Outcome o, std::string_view why, int& exitCode, std::string& error,
                     std::string& next);
// A run's error and remedy as the command line words them, told in the tools' words (see
// agentFailure); nothing when there is no error.
void inAgentWords(int exitCode, std::string& error, std::string& next);
// `r`, a result with structured content, marked as an error unless its outcome is live or
// detached.
Json markedByOutcome(Json r);
// The findings of a step report, as a deploy result lists them.
Json findingsJson(const std::vector<Entry>& entries);

// What a run started without waiting does on its own thread, in an Env of its own (see
// startedRun).
using RunBody = std::function<void(Env& env, RunRecord& record)>;

// Starts `body` on a thread of the server's for the call's `folder`: an Env of its own with the
// call's arguments, the record's observer in force and `lockKey` held, as a waiting call would.
// Answers once the control plane accepted the build or rollout: {outcome: "detached", app_id,
// name, run}. A run that ended before that answers what a waiting call would; a cancelled call
// cancels its run.
Result<Json> startedRun(const ToolHost& host, ToolCall& call, const std::string& folder,
                        RunKind kind, std::string lockKey, RunBody body);

// ---- the tool groups, each appending its tools in listing order

// whoami, doctor, deploy and deploy_status.
void addRunTools(std::vector<ToolDef>& tools, const ToolHost& host);
// status, logs, app_url, the environment, scale, redeploy and the domains.
void addAppTools(std::vector<ToolDef>& tools, const ToolHost& host);
// The databases, the resource catalogue and the raw API.
void addResourceTools(std::vector<ToolDef>& tools, const ToolHost& host);

}  // namespace vorlik
