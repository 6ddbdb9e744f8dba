// What deploy and redeploy share: the result's shape and outcome, and runs started without
// waiting.
#include <utility>

#include "core/exit_codes.h"
#include "core/outcome.h"
#include "mcp/agent_words.h"
#include "mcp/tool_kit.h"

namespace vorlik {
namespace {

constexpr Outcome kOutcomes[] = {Outcome::Live,        Outcome::Detached, Outcome::BuildFailed,
                                 Outcome::Crashed,     Outcome::NotReady, Outcome::UrlError,
                                 Outcome::NoAnswer,    Outcome::NoUrl,    Outcome::StillBuilding,
                                 Outcome::Interrupted, Outcome::Failed};

// Holds the observer in force on an Env for as long as it lives.
class ObservedBy {
 public:
  ObservedBy(Env& env, const RunObserver* observer) : env_(env), saved_(env.observer) {
    env.observer = observer;
  }
  ~ObservedBy() { env_.observer = saved_; }
  ObservedBy(const ObservedBy&) = delete;
  ObservedBy& operator=(const ObservedBy&) = delete;

 private:
  Env& env_;
  const RunObserver* saved_;
};

// The body of a run started without waiting, on the run's own thread.
void runAlone(const ToolHost& host, const Json& args, const std::string& folder,
              const std::string& lockKey, RunRecord& record, const CancelToken& cancel,
              const RunBody& body) {
  ToolCall own{.arguments = args, .cancel = cancel};
  CallScope scope(host, own, folder);
  applyCallTarget(scope.env(), args);
  auto held = host.locks->lock(lockKey, cancel);
  if (!held) {
    record.finish(Outcome::Interrupted,
                  Json{{"ok", false},
                       {"outcome", std::string(outcomeName(Outcome::Interrupted))},
                       {"app_id", ""},
                       {"name", ""},
                       {"error", "cancelled before it started"},
                       {"folder", folder}});
    return;
  }
  ObservedBy observed(scope.env(), record.observer());
  body(scope.env(), record);
}

}  // namespace

bool waits(const Json& args) {
  auto w = args.find("wait");
  return w == args.end() || !w->is_boolean() || w->get<bool>();
}

Json waitProp() {
  return boolProp(
      "Wait until the app is confirmed live (default true). false: answer as soon as the "
      "platform accepted the build, with a `run` handle to follow it with deploy_status");
}

Json timeoutProp() {
  return intProp(
      "Seconds the whole watch (build, rollout and URL) may take, when shorter than its own "
      "limits; reaching it ends as still_building or not_ready",
      1, 86400);
}

std::optional<std::chrono::nanoseconds> watchTimeout(const Json& args) {
  int64_t seconds = ToolArgs(args).integer("timeout", 0);
  if (seconds <= 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

Json runResultSchema(Json extra) {
  Json names = Json::array();
  for (Outcome o : kOutcomes) {
    names.push_back(std::string(outcomeName(o)));
  }
  Json props{{"ok", boolProp("True only when the app is confirmed live")},
             {"outcome", {{"type", "string"}, {"enum", std::move(names)}}},
             {"cause", stringProp("The known failure cause the run matched; empty when none did")},
             {"exit_code", {{"type", "integer"}}},
             {"app_id", {{"type", "string"}}},
             {"name", {{"type", "string"}}},
             {"url", {{"type", "string"}}},
             {"error", {{"type", "string"}}},
             {"next", {{"type", "string"}}},
             {"findings", {{"type", "array"}, {"items", findingSchema()}}},
             {"log_tail", {{"type", "array"}, {"items", {{"type", "string"}}}}},
             {"run", stringProp("wait: false: the handle deploy_status follows the run by")}};
  for (auto& [key, value] : extra.items()) {
    props[key] = value;
  }
  return objectSchema(std::move(props), {"outcome", "app_id", "name", "folder"});
}

void failUnconfirmed(Outcome o, std::string_view why, int& exitCode, std::string& error,
                     std::string& next) {
  if (!error.empty()) {
    return;
  }
  if (Status err = strictStatus(o, why, std::nullopt)) {
    exitCode = exitCodeFor(err);
    error = err->text();
    next = remedyFor(exitCode);
  }
}

void inAgentWords(int exitCode, std::string& error, std::string& next) {
  if (error.empty()) {
    return;
  }
  AgentFailure told = agentFailure(error, exitCode);
  error = std::move(told.error);
  next = std::move(told.next);
}

Json markedByOutcome(Json r) {
  auto content = r.find("structuredContent");
  if (content == r.end() || !content->is_object()) {
    return r;
  }
  auto named = content->find("outcome");
  auto outcome = named != content->end() && named->is_string()
                     ? outcomeNamed(named->get<std::string>())
                     : std::nullopt;
  r["isError"] = !outcome || !outcomeConfirmed(*outcome);
  return r;
}

Json findingsJson(const std::vector<Entry>& entries) {
  Json out = Json::array();
  for (const Entry& e : entries) {
    out.push_back(Json(entryJson(e)));
  }
  return out;
}

Result<Json> startedRun(const ToolHost& host, ToolCall& call, const std::string& folder,
                        RunKind kind, std::string lockKey, RunBody body) {
  auto handle = newRunHandle(host.randomBytes);
  if (!handle) {
    return std::unexpected(handle.error());
  }
  auto record = std::make_shared<RunRecord>(kind, folder);
  bool started =
      host.runs->start(*handle, record,
                       [&host, args = call.arguments, folder, lockKey = std::move(lockKey),
                        body = std::move(body)](RunRecord& r, const CancelToken& cancel) {
                         runAlone(host, args, folder, lockKey, r, cancel, body);
                       });
  if (!started) {
    return errorf("the server is ending; no run starts any more");
  }
  switch (record->awaitStart(call.cancel)) {
    case RunStart::Cancelled:
      host.runs->cancel(*handle);
      return errorf("cancelled");
    case RunStart::Ended:
      return record->result();
    case RunStart::Accepted:
      break;
  }
  return Json{{"outcome", std::string(outcomeName(Outcome::Detached))},
              {"app_id", record->appID()},
              {"name", record->name()},
              {"run", *handle},
              {"folder", folder}};
}

}  // namespace vorlik
